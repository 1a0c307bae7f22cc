"""TMX and XLIFF 1.2 files, CSV tables, XLSX workbooks and JSON i18n
catalogues shaped as translation tools write them.

Shared by the benchmarks and the tests that hold the engine's roads against
the host's, so that both look at the same shapes:

- TMX: every ``tu`` carries dates, authors and a usage count; one unit in
  ten has inline codes (``bpt``/``ept`` and ``ph``), three in ten a property,
  one in ten a note; the header names no target language (the units do).
- XLIFF 1.2: every unit has a ``resname``, two in ten ``approved="yes"``;
  one unit in ten has inline codes (``g`` and ``x``), three in ten a note,
  one in ten a location context group.
- CSV, XLSX and JSON i18n: see the section of their own below.
"""

from __future__ import annotations

from collections.abc import Iterator

TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
    'adminlang="en-US" o-tmf="bench" creationdate="20240101T000000Z"/><body>\n'
)
XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
    'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="app" source-language="en-US" '
    'target-language="de-DE" datatype="plaintext"><body>\n'
)


def tmx_units(n: int) -> Iterator[str]:
    for i in range(n):
        kind = i % 10
        head = (f'<tu tuid="u{i}" creationdate="20240101T000000Z" creationid="ann" '
                f'changedate="20240301T120000Z" changeid="bob" usagecount="{i % 9}">')
        extra = ""
        if kind in (0, 3, 6):
            extra += f'<prop type="x-Project">p{i % 3}</prop>'
        if kind == 5:
            extra += f"<note>checked {i}</note>"
        if kind == 7:
            source = (f'Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> on panel {i} '
                      f'<ph x="2">{{0}}</ph>')
            target = (f'Drücken Sie <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept> '
                      f'auf Feld {i} <ph x="2">{{0}}</ph>')
        else:
            source = f"Open the settings panel number {i} &amp; choose a language"
            target = f"Öffnen Sie das Einstellungsfeld Nummer {i} &amp; wählen Sie eine Sprache"
        yield (f'{head}{extra}<tuv xml:lang="en-US"><seg>{source}</seg></tuv>'
               f'<tuv xml:lang="de-DE"><seg>{target}</seg></tuv></tu>\n')


def xliff_units(n: int) -> Iterator[str]:
    for i in range(n):
        kind = i % 10
        if kind == 7:
            source = f'Press <g id="1">Save</g> on panel {i} <x id="2"/>'
            target = f'Drücken Sie <g id="1">Speichern</g> auf Feld {i} <x id="2"/>'
        else:
            source = f"Open the settings panel number {i} &amp; choose a language"
            target = f"Öffnen Sie das Einstellungsfeld Nummer {i} &amp; wählen Sie eine Sprache"
        extra = ""
        if kind in (0, 3, 6):
            extra += f"<note>checked {i}</note>"
        if kind == 5:
            extra += ('<context-group purpose="location"><context context-type="sourcefile">'
                      f'src/panel{i % 7}.c</context><context context-type="linenumber">{i}</context>'
                      "</context-group>")
        approved = ' approved="yes"' if kind in (1, 4) else ""
        yield (f'<trans-unit id="t{i}" resname="panel.{i}"{approved}><source>{source}</source>'
               f'<target state="translated">{target}</target>{extra}</trans-unit>\n')


def tmx_text(n: int) -> str:
    return TMX_HEAD + "".join(tmx_units(n)) + "</body></tmx>\n"


def xliff_text(n: int) -> str:
    return XLIFF_HEAD + "".join(xliff_units(n)) + "</body></file></xliff>\n"


def _write(path: str, head: str, units: Iterator[str], tail: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(head)
        for unit in units:
            f.write(unit)
        f.write(tail)


def write_tmx(path: str, n: int) -> None:
    _write(path, TMX_HEAD, tmx_units(n), "</body></tmx>\n")


def write_xliff(path: str, n: int) -> None:
    _write(path, XLIFF_HEAD, xliff_units(n), "</body></file></xliff>\n")


# --- tables and catalogues -------------------------------------------------
#
# - CSV: a header (id, two language columns, status, comment), CR LF record
#   ends, minimal quoting; one row in five has a comma in its text, one in
#   ten a quoted word, one in ten a line break inside a cell, one in three a
#   comment; the target column empty.
# - XLSX: the workbook a spreadsheet program saves: shared strings (counted,
#   some repeated), rich-text runs in one string in ten, styles on the header
#   and on some cells, numbers beside texts, three sheets (the strings, a
#   glossary, notes), document properties, deflated members.
# - JSON i18n: a nested catalogue (screens, groups, keys) whose texts hold
#   ICU-like placeholders, plural messages and plural key pairs.

CSV_HEADER = ("id", "en-US", "de-DE", "status", "comment")


def csv_source(i: int) -> str:
    kind = i % 10
    if kind in (1, 6):
        return f"Open the settings panel {i}, then choose a language"
    if kind == 3:
        return f'Click "Save" to keep panel {i}'
    if kind == 8:
        return f"Panel {i} is ready.\r\nChoose a language to go on."
    return f"Open the settings panel number {i} and choose a language"


def _csv_field(text: str) -> str:
    if any(char in text for char in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_rows(n: int) -> Iterator[str]:
    yield ",".join(CSV_HEADER) + "\r\n"
    for i in range(n):
        comment = f"Shown on screen {i % 40}, left column" if i % 3 == 0 else ""
        status = "new" if i % 4 else "draft"
        yield ",".join(_csv_field(cell) for cell in (f"panel.{i}", csv_source(i), "", status, comment)) + "\r\n"


def write_csv(path: str, n: int) -> None:
    with open(path, "w", encoding="utf-8", newline="") as f:
        for row in csv_rows(n):
            f.write(row)


_SHEET_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
_PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
_XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
XLSX_HEADER = ("id", "en-US", "de-DE", "comment")


def _xml_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _column(index: int) -> str:
    return "ABCDEFGHIJ"[index]


class _SharedStrings:
    """The shared-string table as a spreadsheet program builds it: each
    distinct text once, in the order first used; ``rich`` texts as runs."""

    def __init__(self) -> None:
        self.positions: dict[str, int] = {}
        self.items: list[str] = []
        self.count = 0

    def add(self, text: str, rich: bool = False) -> int:
        self.count += 1
        key = ("\x00rich" if rich else "") + text
        if key not in self.positions:
            self.positions[key] = len(self.items)
            if rich:
                head, _, rest = text.partition(" ")
                self.items.append(
                    f'<si><r><rPr><b/><sz val="11"/><color theme="1"/><rFont val="Calibri"/><family val="2"/>'
                    f'<scheme val="minor"/></rPr><t>{_xml_text(head)}</t></r><r><rPr><sz val="11"/>'
                    f'<color theme="1"/><rFont val="Calibri"/><family val="2"/><scheme val="minor"/></rPr>'
                    f'<t xml:space="preserve"> {_xml_text(rest)}</t></r></si>')
            else:
                space = ' xml:space="preserve"' if text != text.strip() else ""
                self.items.append(f"<si><t{space}>{_xml_text(text)}</t></si>")
        return self.positions[key]

    def xml(self) -> str:
        return (f'{_XML_HEAD}<sst xmlns="{_SHEET_MAIN}" count="{self.count}" uniqueCount="{len(self.items)}">'
                + "".join(self.items) + "</sst>")


def _string_cell(strings: _SharedStrings, ref: str, text: str, style: int = 0, rich: bool = False) -> str:
    styled = f' s="{style}"' if style else ""
    return f'<c r="{ref}"{styled} t="s"><v>{strings.add(text, rich)}</v></c>'


def _sheet(rows: list[str], last: str, columns: str) -> str:
    return (f'{_XML_HEAD}<worksheet xmlns="{_SHEET_MAIN}" xmlns:r="{_RELS}" '
            'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" mc:Ignorable="x14ac" '
            'xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac">'
            f'<dimension ref="A1:{last}"/><sheetViews><sheetView workbookViewId="0">'
            '<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>'
            '<selection pane="bottomLeft" activeCell="A2" sqref="A2"/></sheetView></sheetViews>'
            f'<sheetFormatPr defaultRowHeight="15" x14ac:dyDescent="0.25"/><cols>{columns}</cols><sheetData>'
            + "".join(rows)
            + '</sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" '
            'footer="0.3"/></worksheet>')


def _strings_sheet(strings: _SharedStrings, n: int) -> str:
    rows = [f'<row r="1" spans="1:4" s="1" customFormat="1" x14ac:dyDescent="0.25">'
            + "".join(_string_cell(strings, f"{_column(c)}1", name, 1) for c, name in enumerate(XLSX_HEADER))
            + "</row>"]
    for i in range(n):
        r = i + 2
        kind = i % 10
        cells = [_string_cell(strings, f"A{r}", f"panel.{i}")]
        if kind == 4:
            source = "Cancel"  # repeated texts share one string
        else:
            source = f"Open the settings panel number {i} and choose a language"
        cells.append(_string_cell(strings, f"B{r}", source, 2 if kind == 2 else 0, rich=kind == 7))
        if kind == 5:
            cells.append(f'<c r="C{r}" s="3"/>')  # a styled empty target cell
        if i % 3 == 0:
            cells.append(_string_cell(strings, f"D{r}", f"Screen {i % 40}"))
        rows.append(f'<row r="{r}" spans="1:4" x14ac:dyDescent="0.25">{"".join(cells)}</row>')
    columns = ('<col min="1" max="1" width="18.7109375" customWidth="1"/>'
               '<col min="2" max="3" width="60.7109375" customWidth="1"/>'
               '<col min="4" max="4" width="24.7109375" customWidth="1"/>')
    return _sheet(rows, f"D{n + 1}", columns)


def _glossary_sheet(strings: _SharedStrings, n: int) -> str:
    terms = max(n // 100, 1)
    rows = [f'<row r="1" spans="1:3">{_string_cell(strings, "A1", "term", 1)}'
            f'{_string_cell(strings, "B1", "note", 1)}{_string_cell(strings, "C1", "uses", 1)}</row>']
    for i in range(terms):
        r = i + 2
        rows.append(f'<row r="{r}" spans="1:3">{_string_cell(strings, f"A{r}", f"term {i}")}'
                    f'{_string_cell(strings, f"B{r}", "Cancel")}<c r="C{r}" s="4"><v>{i * 3 + 0.5}</v></c></row>')
    return _sheet(rows, f"C{terms + 1}", '<col min="1" max="3" width="20.7109375" customWidth="1"/>')


def _notes_sheet(strings: _SharedStrings) -> str:
    rows = [f'<row r="1" spans="1:2">{_string_cell(strings, "A1", "Exported for translation", 1)}'
            f'<c r="B1" s="5"><v>45292</v></c></row>']
    return _sheet(rows, "B1", '<col min="1" max="1" width="40.7109375" customWidth="1"/>')


_STYLES = (
    f'{_XML_HEAD}<styleSheet xmlns="{_SHEET_MAIN}"><numFmts count="1"><numFmt numFmtId="164" '
    'formatCode="yyyy\\-mm\\-dd"/></numFmts><fonts count="2"><font><sz val="11"/><color theme="1"/>'
    '<name val="Calibri"/><family val="2"/><scheme val="minor"/></font><font><b/><sz val="11"/>'
    '<color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts>'
    '<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/>'
    '</fill><fill><patternFill patternType="solid"><fgColor rgb="FFFFFF00"/><bgColor indexed="64"/>'
    '</patternFill></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/>'
    '</border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/>'
    '</cellStyleXfs><cellXfs count="6"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
    '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>'
    '<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyAlignment="1"><alignment wrapText="1"/>'
    '</xf><xf numFmtId="0" fontId="0" fillId="2" borderId="0" xfId="0" applyFill="1"/>'
    '<xf numFmtId="2" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
    '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
    '<dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium2" '
    'defaultPivotStyle="PivotStyleLight16"/></styleSheet>'
)
_SHEET_NAMES = ("Strings", "Glossary", "Notes")


def _package_parts(strings_sheet: str, glossary: str, notes: str, shared: str) -> list[tuple[str, str]]:
    sheet_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
    overrides = "".join(f'<Override PartName="/xl/worksheets/sheet{k}.xml" ContentType="{sheet_type}"/>'
                        for k in (1, 2, 3))
    office = "application/vnd.openxmlformats-officedocument"
    content_types = (
        f'{_XML_HEAD}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/xl/workbook.xml" ContentType="{office}.spreadsheetml.sheet.main+xml"/>{overrides}'
        f'<Override PartName="/xl/styles.xml" ContentType="{office}.spreadsheetml.styles+xml"/>'
        f'<Override PartName="/xl/sharedStrings.xml" ContentType="{office}.spreadsheetml.sharedStrings+xml"/>'
        '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
        f'<Override PartName="/docProps/app.xml" ContentType="{office}.extended-properties+xml"/></Types>')
    root_rels = (
        f'{_XML_HEAD}<Relationships xmlns="{_PACKAGE_RELS}">'
        f'<Relationship Id="rId3" Type="{_RELS}/extended-properties" Target="docProps/app.xml"/>'
        '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/'
        'core-properties" Target="docProps/core.xml"/>'
        f'<Relationship Id="rId1" Type="{_RELS}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    sheets = "".join(f'<sheet name="{name}" sheetId="{k}" r:id="rId{k}"/>' for k, name in enumerate(_SHEET_NAMES, 1))
    workbook = (
        f'{_XML_HEAD}<workbook xmlns="{_SHEET_MAIN}" xmlns:r="{_RELS}"><fileVersion appName="xl" lastEdited="7" '
        'lowestEdited="7" rupBuild="27328"/><workbookPr defaultThemeVersion="166925"/><bookViews>'
        '<workbookView xWindow="-120" yWindow="-120" windowWidth="29040" windowHeight="15840"/></bookViews>'
        f'<sheets>{sheets}</sheets><calcPr calcId="191029"/></workbook>')
    book_rels = "".join(
        f'<Relationship Id="rId{k}" Type="{_RELS}/worksheet" Target="worksheets/sheet{k}.xml"/>' for k in (1, 2, 3))
    book_rels = (f'{_XML_HEAD}<Relationships xmlns="{_PACKAGE_RELS}">{book_rels}'
                 f'<Relationship Id="rId4" Type="{_RELS}/styles" Target="styles.xml"/>'
                 f'<Relationship Id="rId5" Type="{_RELS}/sharedStrings" Target="sharedStrings.xml"/></Relationships>')
    core = (
        f'{_XML_HEAD}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/'
        'core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:creator>ann</dc:creator>'
        '<cp:lastModifiedBy>bob</cp:lastModifiedBy><dcterms:created xsi:type="dcterms:W3CDTF">'
        '2024-01-01T00:00:00Z</dcterms:created><dcterms:modified xsi:type="dcterms:W3CDTF">2024-03-01T12:00:00Z'
        '</dcterms:modified></cp:coreProperties>')
    app = (f'{_XML_HEAD}<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-'
           'properties"><Application>bench</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>'
           '</Properties>')
    return [
        ("[Content_Types].xml", content_types), ("_rels/.rels", root_rels), ("docProps/app.xml", app),
        ("docProps/core.xml", core), ("xl/workbook.xml", workbook), ("xl/_rels/workbook.xml.rels", book_rels),
        ("xl/worksheets/sheet1.xml", strings_sheet), ("xl/worksheets/sheet2.xml", glossary),
        ("xl/worksheets/sheet3.xml", notes), ("xl/styles.xml", _STYLES), ("xl/sharedStrings.xml", shared),
    ]


def write_xlsx(path: str, n: int) -> None:
    import zipfile

    strings = _SharedStrings()
    main = _strings_sheet(strings, n)
    glossary = _glossary_sheet(strings, n)
    notes = _notes_sheet(strings)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as package:
        for name, text in _package_parts(main, glossary, notes, strings.xml()):
            package.writestr(zipfile.ZipInfo(name, (2024, 3, 1, 12, 0, 0)), text.encode("utf-8"),
                             compress_type=zipfile.ZIP_DEFLATED)


def json_screens(n: int) -> Iterator[tuple[str, dict]]:
    """The catalogue's top-level members, ``n`` string leaves in all besides
    each screen's title."""
    screens = max(n // 100, 1)
    per_screen = -(-n // screens)
    made = 0
    for screen in range(screens):
        body: dict = {"title": f"Screen {screen}"}
        group: dict = {}
        for k in range(per_screen):
            if made == n:
                break
            i = made
            kind = i % 10
            if kind == 2 and made + 1 < n:
                group[f"count{k}"] = {"files_one": f"{{count}} file on panel {i}",
                                      "files_other": f"{{count}} files on panel {i}"}
                made += 2
                continue
            if kind == 5:
                text = f"{{count, plural, one {{# message on panel {i}}} other {{# messages on panel {i}}}}}"
            elif kind == 8:
                text = f"Hello {{name}}, panel {i} was saved at {{time, time, short}}"
            elif kind == 9:
                text = f"<b>Panel {i}</b> is \u201cready\u201d \u2014 choose a language"
            else:
                text = f"Open the settings panel number {i} and choose a language"
            group[f"key{k}"] = text
            made += 1
            if len(group) == 10:
                body[f"group{len(body) - 1}"] = group
                group = {}
        if group:
            body[f"group{len(body) - 1}"] = group
        yield f"screen{screen}", body


def write_json(path: str, n: int) -> None:
    """Indented by two spaces, as catalogue tools write it."""
    import json

    with open(path, "w", encoding="utf-8") as f:
        f.write("{")
        first = True
        for name, body in json_screens(n):
            text = json.dumps(body, ensure_ascii=False, indent=2).replace("\n", "\n  ")
            f.write(("\n" if first else ",\n") + f"  {json.dumps(name)}: {text}")
            first = False
        f.write("\n}\n")
