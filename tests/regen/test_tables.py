"""CSV and XLSX regeneration: target columns, the readers' row ids, the package around the sheet."""

from __future__ import annotations

import logging
import zipfile

import openpyxl
import pytest

import tesra
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.exporters.regen.tables import find_target_column, target_columns_for_layout
from tesra.parse.write import regen
from tesra.tabular import ResolvedTabularLayout, guard_csv_cell


def document(units, target_locale=None, target_locales=(), source_locale="en"):
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale, data=dict(units),
        target_locales=target_locales,
    )


def layout(targets):
    return ResolvedTabularLayout(True, False, 1, targets, 0, -1, -1, {}, "en", None, (), "en", None, ())


@pytest.mark.parametrize("targets,locale,column", [
    ({"de-DE": 2, "fr": 3}, "de", 2),
    ({"de-AT": 2, "de-DE": 3}, "de", -1),
    ({"de-AT": 2, "de-DE": 3, "": 4}, "de", 4),
    ({"de-DE": 2}, "DE_de", 2),
    ({"fr": 3}, "sv", -1),
])
def test_find_target_column(targets, locale, column):
    assert find_target_column(layout(targets), locale) == column


def test_target_columns_for_layout():
    both = layout({"de": 2, "fr": 3})
    # a column's own locale takes only its own translations; one asked for, those that extend it too
    assert target_columns_for_layout(document({}), both, None) == [("de", 2, False), ("fr", 3, False)]
    assert target_columns_for_layout(document({}, "sv"), both, None) == [("de", 2, False), ("fr", 3, False)]
    assert target_columns_for_layout(document({}, "fr"), both, None) == [("fr", 3, True)]
    assert target_columns_for_layout(document({}), both, "it") == []


def csv_run(tmp_path, text, doc, **options):
    original = tmp_path / "original.csv"
    original.write_bytes(text.encode("utf-8"))
    output = tmp_path / "output.csv"
    regen.csv(doc, str(original), str(output), **options)
    return output.read_bytes().decode("utf-8")


def test_csv_keeps_cells_and_guards_translations(tmp_path):
    original = '\ufeffid,en,fr\r\n"k1",Hello,\r\nk2,"Two\r\nlines",\'=kept\r\nk3,Untouched,x\r\n'
    doc = document({"k1": Data(source="Hello", target="=1+1"), "k2": Data(source="Two\r\nlines", target="")},
                   target_locale="fr")
    text = csv_run(tmp_path, original, doc)
    assert text == "id,en,fr\r\nk1,Hello,'=1+1\r\nk2,\"Two\r\nlines\",\r\nk3,Untouched,x\r\n"
    assert tesra.parse.file(str(tmp_path / "output.csv")).data["k1"].target == "=1+1"


def test_csv_short_rows_padded_and_lf_kept(tmp_path):
    doc = document({"csv:0": Data(source="a", target="A")}, target_locale="fr")
    assert csv_run(tmp_path, "en,fr,de\na\nb\n", doc, target_locale="fr") == "en,fr,de\na,A\nb\n"
    assert csv_run(tmp_path, "", doc) == ""


def test_csv_rows_past_a_write_batch_keep_their_order(tmp_path):
    rows = [f"k{n},Text {n}," for n in range(2500)]
    units = {f"k{n}": Data(source=f"Text {n}", target=f"T{n}") for n in range(0, 2500, 7)}
    text = csv_run(tmp_path, "id,en,fr\n" + "\n".join(rows) + "\n", document(units, "fr"))
    assert text.splitlines() == ["id,en,fr"] + [row + (f"T{n}" if n % 7 == 0 else "") for n, row in enumerate(rows)]


def test_csv_header_as_data_and_no_target_column(tmp_path):
    doc = document({"csv:0": Data(source="en", target="X"), "csv:1": Data(source="a", target="A")}, "fr")
    assert csv_run(tmp_path, "en,fr\na,\n", doc, include_header_as_data=True) == "en,X\na,A\n"
    assert csv_run(tmp_path, "en,fr\na,\n", doc, target_locale="it") == "en,fr\na,\n"


def workbook(path, rows, sheets=("Sheet",)):
    book = openpyxl.Workbook()
    book.active.title = sheets[0]
    for name in sheets[1:]:
        book.create_sheet(name)
    sheet = book[sheets[-1]]
    for coordinate, value in rows.items():
        sheet[coordinate] = value
    book.save(path)


def sheet_xml(path, member="xl/worksheets/sheet1.xml"):
    with zipfile.ZipFile(path) as archive:
        return archive.read(member).decode("utf-8")


def test_xlsx_gap_rows_numeric_ids_and_inline_strings(tmp_path):
    original = tmp_path / "a.xlsx"
    workbook(original, {"A1": "id", "B1": "en", "C1": "fr", "B2": "one", "B5": "after gap",
                        "A6": 12, "B6": "number", "D6": "far", "C7": "x", "B7": "styled"})
    doc = tesra.parse.file(str(original))
    assert list(doc.data) == ["xlsx:0", "xlsx:3", "12", "xlsx:5"]
    for position, unit in enumerate(doc.data.values()):
        unit.target = f" T{position}"
    output = tmp_path / "b.xlsx"
    regen.xlsx(doc, str(original), str(output))
    back = tesra.parse.file(str(output))
    assert {k: u.target for k, u in back.data.items()} == {
        "xlsx:0": " T0", "xlsx:3": " T1", "12": " T2", "xlsx:5": " T3",
    }
    xml = sheet_xml(output)
    assert '<c r="C6" t="inlineStr"><is><t xml:space="preserve"> T2</t></is></c><c r="D6"' in xml
    with zipfile.ZipFile(original) as before, zipfile.ZipFile(output) as after:
        assert before.namelist() == after.namelist()
        for name in before.namelist():
            if name != "xl/worksheets/sheet1.xml":
                assert before.read(name) == after.read(name)


def test_xlsx_chosen_sheet_streamed_document(tmp_path):
    original = tmp_path / "a.xlsx"
    workbook(original, {"A1": "en", "B1": "de", "A2": "x", "A3": "y"}, sheets=("First", "Data"))
    units = [("xlsx:0", Data(source="x", target="X")), ("xlsx:1", Data(source="y", target="Y"))]
    doc = StreamingStructure(source_locale="en", target_locale="de", items=iter(units))
    output = tmp_path / "b.xlsx"
    regen.xlsx(doc, str(original), str(output), sheet_name="Data")
    xml = sheet_xml(output, "xl/worksheets/sheet2.xml")
    assert "<t>X</t>" in xml and "<t>Y</t>" in xml
    assert sheet_xml(output) == sheet_xml(original)


@pytest.mark.parametrize("route", ["whole", "streamed"])
def test_an_xlsx_row_whose_translation_xml_cannot_carry_is_left_and_named(tmp_path, caplog, route):
    original = tmp_path / "a.xlsx"
    workbook(original, {"A1": "en", "B1": "fr", "A2": "x", "A3": "y"})
    units = {"xlsx:0": Data(source="x", target="bad\x01"), "xlsx:1": Data(source="y", target="good")}
    read = document(units, "fr")
    if route == "streamed":
        read = StreamingStructure(source_locale="en", target_locale="fr", items=iter(list(units.items())))
    output = tmp_path / "b.xlsx"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regen.xlsx(read, str(original), str(output))
    xml = sheet_xml(output)
    assert "good" in xml and "bad" not in xml
    (told,) = [record.getMessage() for record in caplog.records if "cannot carry" in record.getMessage()]
    assert "'xlsx:0'" in told


def test_xlsx_refusals_leave_no_output(tmp_path):
    original = tmp_path / "a.xlsx"
    workbook(original, {"A1": "en", "B1": "fr", "A2": "x"})
    output = tmp_path / "b.xlsx"
    with pytest.raises(ValueError, match="does not resolve"):
        regen.xlsx(document({}), str(original), str(output), sheet_name="Nope")
    with pytest.raises(ValueError, match="32767"):
        regen.xlsx(document({"xlsx:0": Data(source="x", target="y" * 32768)}, "fr"), str(original), str(output))
    broken = tmp_path / "broken.xlsx"
    broken.write_bytes(b"PK\x03\x04 not a package")
    with pytest.raises(ValueError, match="broken.xlsx"):
        regen.xlsx(document({}), str(broken), str(output))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.xlsx", "broken.xlsx"]


def with_sheet_data(path, rows_xml):
    """The workbook at ``path`` with its first sheet's rows replaced by ``rows_xml``."""
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    members["xl/worksheets/sheet1.xml"] = (
        f'<worksheet xmlns="{ns}"><sheetData>{rows_xml}</sheetData></worksheet>'.encode()
    )
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def inline(reference, text):
    where = f' r="{reference}"' if reference else ""
    return f'<c{where} t="inlineStr"><is><t>{text}</t></is></c>'


HEADER_ROW = '<row r="1">' + inline("A1", "en") + inline("B1", "fr") + inline("C1", "de") + "</row>"


@pytest.mark.parametrize(
    "cells, column, cell",
    [
        (inline("A2", "x") + inline("C2", "old") + inline("C2", "older"), "C", "C2"),
        (inline("A2", "x") + inline("B2", "old") + inline("b2", "older"), "B", "b2"),
        (inline("", "x") + inline("A2", "y"), "A", "A2"),
        (inline("B2", "x") + inline("A2", "y") + inline("", "z") + inline("C2", "w"), "B", "B2"),
    ],
)
def test_xlsx_row_with_two_cells_in_one_column_is_refused(tmp_path, cells, column, cell):
    original = tmp_path / "a.xlsx"
    workbook(original, {"A1": "en"})
    with_sheet_data(original, HEADER_ROW + f'<row r="2">{cells}</row>')
    output = tmp_path / "b.xlsx"
    doc = document({"xlsx:0": Data(source="x", target="X")}, "fr")
    with pytest.raises(ValueError) as caught:
        regen.xlsx(doc, str(original), str(output))
    assert str(caught.value) == (
        f"XLSX row contains duplicate cell column {column} (cell {cell!r}): {str(original)!r}"
    )
    assert not output.exists()


def test_xlsx_duplicate_column_in_a_row_without_a_unit_is_refused_too(tmp_path):
    original = tmp_path / "a.xlsx"
    workbook(original, {"A1": "en"})
    rows = HEADER_ROW + '<row r="2">' + inline("A2", "x") + "</row>"
    with_sheet_data(original, rows + '<row r="3">' + inline("D3", "p") + inline("D3", "q") + "</row>")
    with pytest.raises(ValueError, match="duplicate cell column D"):
        regen.xlsx(document({"xlsx:0": Data(source="x", target="X")}, "fr"), str(original),
                   str(tmp_path / "b.xlsx"))
    with_sheet_data(original, rows + '<row r="3">' + inline("D3", "p") + inline("E3", "q") + "</row>")
    regen.xlsx(document({"xlsx:0": Data(source="x", target="X")}, "fr"), str(original),
               str(tmp_path / "b.xlsx"))
    assert "<t>X</t>" in sheet_xml(tmp_path / "b.xlsx")


def test_csv_legacy_text_never_fills_another_locale(tmp_path):
    doc = document({"csv:0": Data(source="a", target="legacy", targets={"fr": TargetData(text="FR")})},
                   target_locales=("fr", "de"))
    assert csv_run(tmp_path, "en,fr,de\na,,old\n", doc) == "en,fr,de\na,FR,old\n"


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("resolve_placeholders", [True, False])
def test_csv_repeated_id_rows_get_their_own_units(tmp_path, streamed, resolve_placeholders):
    original = tmp_path / "in.csv"
    original.write_text("id,en,fr\nk,Hello {0} %s,\nk,Bye {0},\nj,Other,\nk,Hello {0} %s,\n")
    if streamed:
        # Units in another order than the rows, each repeated id as often as it is repeated.
        read = list(tesra.stream.file(str(original)).items)[::-1]
        for unit_id, unit in read:
            unit.target = "T " + unit.source.split()[0]
        doc = StreamingStructure(source_locale="en", target_locale="fr", items=iter(read))
    else:
        doc = tesra.parse.file(str(original))
        for unit in doc.data.values():
            unit.target = "T " + unit.source.split()[0]
    output = tmp_path / "out.csv"
    regen.csv(doc, str(original), str(output), resolve_placeholders=resolve_placeholders)
    assert output.read_text().splitlines()[1:] == [
        "k,Hello {0} %s,T Hello", "k,Bye {0},T Bye", "j,Other,T Other", "k,Hello {0} %s,T Hello",
    ]


# Translations holding line breaks: a bare CR outside quotes ends a record
# for many readers, and the next record's first cell could be a formula.
BREAKING = ["x\r=cmd|' /C calc'!A0", "one\ntwo", "three\r\nfour", "\r", "=1+1\r"]


def _unquoted(text):
    """What lies outside the quoted fields of a CSV text."""
    import re

    return re.sub(r'"(?:[^"]|"")*"', "", text)


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("translation", BREAKING)
def test_csv_translations_with_line_breaks_stay_in_their_cell(tmp_path, line_end, translation):
    import csv
    import io

    original = line_end.join(["id,en,fr", "k1,Hello,", "k2,Bye,"]) + line_end
    doc = document({"k1": Data(source="Hello", target=translation), "k2": Data(source="Bye", target="B")},
                   target_locale="fr")
    text = csv_run(tmp_path, original, doc)
    assert _unquoted(text).split(line_end) == ["id,en,fr", "k1,Hello,", "k2,Bye,B", ""]
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows == [["id", "en", "fr"], ["k1", "Hello", guard_csv_cell(translation)], ["k2", "Bye", "B"]]
    assert tesra.parse.file(str(tmp_path / "output.csv")).data["k1"].target == translation


def test_csv_line_breaks_read_back_with_translate_toolkit(tmp_path):
    """The system's translate-toolkit reads the regenerated rows as written."""
    import json
    import subprocess

    script = (
        "import json, sys\nfrom translate.storage import csvl10n\n"
        "units = csvl10n.csvfile(open(sys.argv[1], 'rb')).units\n"
        "print(json.dumps([[u.getlocations(), u.target] for u in units]))"
    )
    probe = subprocess.run(["/usr/bin/python3", "-c", "import translate.storage.csvl10n"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("translate-toolkit is not installed")
    doc = document({"k1": Data(source="Hello", target=BREAKING[0]), "k2": Data(source="Bye", target="B")},
                   target_locale="fr")
    csv_run(tmp_path, "id,en,fr\nk1,Hello,\nk2,Bye,\n", doc)
    result = subprocess.run(["/usr/bin/python3", "-c", script, str(tmp_path / "output.csv")],
                            capture_output=True, text=True, check=True, timeout=120)
    assert json.loads(result.stdout)[1:] == [[["k1"], BREAKING[0]], [["k2"], "B"]]


# A sheet as a spreadsheet program writes it is spliced row by row; one whose
# text could hide a row (a comment) or whose elements carry a prefix is
# rewritten as XML instead. Either way the targets read back, and a spliced
# sheet keeps every row it does not translate byte for byte.
NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
KEPT_ROW = "<row r='4' spans=\"1:2\" note=\"a>b\" ht=\"30\" customHeight=\"1\">" + inline("A4", "z") + "</row >"
SHEET_ROWS = (
    '<row r="1">' + inline("A1", "en") + inline("B1", "fr") + "</row>\n  "
    + '<row r="2" spans="1:2">\n    ' + inline("A2", "x") + "\n  </row>"
    + '<row r="3"><c r="A3" t="inlineStr"><is><t>y</t></is></c><c r="B3" s="1" t="inlineStr">'
    '<is><r><t>o</t></r><r><t>ld</t></r></is></c></row>' + KEPT_ROW
)
SHEETS = {
    "spliced": ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
                f'<worksheet xmlns="{NS}"><sheetData>\n  {SHEET_ROWS}\n</sheetData></worksheet>'),
    "spliced, no declaration": f'<worksheet xmlns="{NS}"><sheetData>{SHEET_ROWS}</sheetData></worksheet>',
    "commented": f'<worksheet xmlns="{NS}"><sheetData><!-- <row r="9"> -->{SHEET_ROWS}</sheetData></worksheet>',
    "prefixed": (f'<x:worksheet xmlns:x="{NS}"><x:sheetData>'
                 + SHEET_ROWS.replace("<row", "<x:row").replace("</row", "</x:row").replace("<c ", "<x:c ")
                 .replace("</c>", "</x:c>").replace("<is>", "<x:is>").replace("</is>", "</x:is>")
                 .replace("<t>", "<x:t>").replace("</t>", "</x:t>").replace("<r>", "<x:r>")
                 .replace("</r>", "</x:r>")
                 + "</x:sheetData></x:worksheet>"),
}


def with_sheet(path, sheet):
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    members["xl/worksheets/sheet1.xml"] = sheet.encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


@pytest.mark.parametrize("shape", SHEETS)
def test_xlsx_sheet_shapes_regenerate(tmp_path, shape):
    original, output = tmp_path / "a.xlsx", tmp_path / "b.xlsx"
    workbook(original, {"A1": "en"})
    with_sheet(original, SHEETS[shape])
    doc = tesra.parse.file(str(original))
    assert [(k, u.source) for k, u in doc.data.items()] == [("xlsx:0", "x"), ("xlsx:1", "y"), ("xlsx:2", "z")]
    doc.data["xlsx:0"].target = " X & <X>\r"
    doc.data["xlsx:1"].target = "Y"
    regen.xlsx(doc, str(original), str(output))
    back = tesra.parse.file(str(output))
    assert [(k, u.source, u.target) for k, u in back.data.items()] == [
        ("xlsx:0", "x", " X & <X>\r"), ("xlsx:1", "y", "Y"), ("xlsx:2", "z", None),
    ]
    if shape.startswith("spliced"):
        xml = sheet_xml(output)
        assert xml == SHEETS[shape].replace(
            inline("A2", "x"),
            inline("A2", "x") + '<c r="B2" t="inlineStr"><is><t xml:space="preserve"> X &amp; &lt;X&gt;&#13;</t>'
                                '</is></c>',
        ).replace('<c r="B3" s="1" t="inlineStr"><is><r><t>o</t></r><r><t>ld</t></r></is></c>',
                  '<c r="B3" s="1" t="inlineStr"><is><t>Y</t></is></c>')
        assert KEPT_ROW in xml


class _Unseekable:
    """A stream that cannot seek: a ZIP written to it puts a data descriptor after each member."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, data):
        return self._stream.write(data)

    def flush(self):
        pass


def test_xlsx_members_but_the_sheet_keep_their_stored_bytes(tmp_path):
    import io

    original, output = tmp_path / "a.xlsx", tmp_path / "b.xlsx"
    workbook(original, {"A1": "en", "B1": "fr", "A2": "x"})
    with zipfile.ZipFile(original) as archive:
        members = [(info, archive.read(info)) for info in archive.infolist()]
    buffer = io.BytesIO()
    with zipfile.ZipFile(_Unseekable(buffer), "w") as archive:
        for position, (info, data) in enumerate(members):
            method, level = [(zipfile.ZIP_STORED, None), (zipfile.ZIP_DEFLATED, 9), (zipfile.ZIP_DEFLATED, 1)][
                position % 3]
            archive.writestr(info.filename, data, compress_type=method, compresslevel=level)
        archive.writestr("xl/media/ünicode.bin", bytes(range(256)) * 64, compress_type=zipfile.ZIP_DEFLATED)
    original.write_bytes(buffer.getvalue())
    doc = document({"xlsx:0": Data(source="x", target="X")}, "fr")
    regen.xlsx(doc, str(original), str(output))
    with zipfile.ZipFile(original) as before, zipfile.ZipFile(output) as after:
        assert after.testzip() is None and before.namelist() == after.namelist()
        for old, new in zip(before.infolist(), after.infolist()):
            if old.filename != "xl/worksheets/sheet1.xml":
                kept = (old.compress_type, old.compress_size, old.CRC, old.file_size, old.date_time)
                assert kept == (new.compress_type, new.compress_size, new.CRC, new.file_size, new.date_time)
                assert before.read(old) == after.read(new)
    assert tesra.parse.file(str(output)).data["xlsx:0"].target == "X"


def test_xlsx_regenerated_opens_in_a_spreadsheet_program(tmp_path):
    """A workbook regenerated by the splice opens in LibreOffice with the translations in their cells."""
    import csv
    import os
    import shutil
    import subprocess

    if shutil.which("soffice") is None:
        pytest.skip("soffice is not installed")
    original, output = tmp_path / "a.xlsx", tmp_path / "b.xlsx"
    workbook(original, {"A1": "id", "B1": "en", "C1": "fr", "D1": "note", "A2": "k1", "B2": "Hello", "D2": "n",
                        "A3": "k2", "B3": "Bye", "C3": "old", "A4": "k3", "B4": "Kept"})
    doc = tesra.parse.file(str(original))
    doc.data["k1"].target = "Bonjour, « monde » & <b>\n2"
    doc.data["k2"].target = " Au revoir"
    regen.xlsx(doc, str(original), str(output))
    converted = tmp_path / "csv"
    result = subprocess.run(
        ["soffice", f"-env:UserInstallation=file://{tmp_path}/profile", "--headless", "--convert-to",
         "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", str(converted), str(output)],
        capture_output=True, text=True, timeout=300, env={**os.environ, "HOME": str(tmp_path)},
    )
    assert (converted / "b.csv").exists(), result.stderr.strip()[-500:]
    with open(converted / "b.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    assert rows == [["id", "en", "fr", "note"], ["k1", "Hello", "Bonjour, « monde » & <b>\n2", "n"],
                    ["k2", "Bye", " Au revoir", ""], ["k3", "Kept", "", ""]]


# --- rows matched by position: a translation only over its unit's source ------

ROWS = ["A", "B", "C", "D"]


@pytest.mark.parametrize("rows, written, changed", [
    (ROWS, ["a", "b", "c", "d"], 0),
    (["A", "B", "C", "D", "X"], ["a", "b", "c", "d", ""], 0),  # added at the end: no unit of its own
    (["X", "A", "B", "C", "D"], ["", "", "", "", ""], 4),  # added at the start: every id names the row above
    (["A", "X", "B", "C", "D"], ["a", "", "", "", ""], 3),
    (["A", "C", "D"], ["a", "", ""], 2),  # removed
    (["A", "B", "C"], ["a", "b", "c"], 0),
    (["B", "A", "C", "D"], ["", "", "c", "d"], 2),  # swapped
    (["A", "B2", "C", "D"], ["a", "", "c", "d"], 1),  # edited
    (["A", "", "C", "D"], ["a", "", "c", "d"], 1),  # emptied
    (["A", "B ", "C", "D"], ["a", "", "c", "d"], 1),  # white space alone edited
], ids=["same", "added-last", "added-first", "added-inside", "removed", "removed-last", "swapped", "edited",
        "emptied", "blank-edited"])
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_positional_rows_take_only_their_own_sources_translation(
    tmp_path, caplog, kind, streamed, rows, written, changed
):
    def table(path, texts, targets):
        cells = [("en", "fr")] + list(zip(texts, targets))
        if kind == "csv":
            path.write_text("".join(f"{source},{target}\r\n" for source, target in cells), encoding="utf-8")
        else:
            workbook(path, {f"{column}{number}": value for number, cell in enumerate(cells, 1)
                            for column, value in zip("AB", cell) if value})
        return str(path)

    translated = table(tmp_path / f"translated.{kind}", ROWS, [text.lower() for text in ROWS])
    doc = getattr(tesra.stream if streamed else tesra.parse, kind)(translated)
    original = table(tmp_path / f"original.{kind}", rows, [""] * len(rows))
    output = tmp_path / f"output.{kind}"
    with caplog.at_level(logging.WARNING):
        getattr(regen, kind)(doc, original, str(output))
    read = tesra.parse.file(str(output))
    assert [(unit.source, unit.target or "") for unit in read.data.values()] == [
        (source, target) for source, target in zip(rows, written) if source or kind == "csv"
    ]
    # Rows whose unit the document lacks, or does not translate, are told apart.
    warnings = [record.getMessage() for record in caplog.records
                if record.levelno == logging.WARNING and "had no translation in the document" not in record.getMessage()]
    if kind == "xlsx":
        changed -= rows.count("")  # a workbook row without text is no unit's row
    if changed:
        assert len(warnings) == 1 and f"{original!r}: {changed} row(s) hold another source text" in warnings[0]
    else:
        assert warnings == []


def test_an_id_row_whose_source_was_edited_keeps_its_cells(tmp_path, caplog):
    doc = document({"k1": Data(source="Hello", target="Bonjour"), "k2": Data(source="Bye", target="Salut")}, "fr")
    with caplog.at_level(logging.WARNING):
        text = csv_run(tmp_path, "id,en,fr\nk1,Hello again,old\nk2,Bye,\n", doc)
    assert text == "id,en,fr\nk1,Hello again,old\nk2,Bye,Salut\n"
    assert "1 row(s) hold another source text than their unit ('k1')" in caplog.text


# --- a table without a column for the target locale --------------------------


@pytest.mark.parametrize("rows, requested, locale", [
    ([("Hello", "")], None, "fr"),  # no header
    ([("en",), ("Hello",)], None, "fr"),  # a header naming only the source
    ([("en", "de"), ("Hello", "Hallo")], "fr", "fr"),  # a header naming another locale
    ([("en", "de"), ("Hello", "Hallo")], "it", "it"),  # the locale asked for, not the document's
], ids=["no-header", "source-only", "other-locale", "requested"])
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_a_table_without_the_target_column_is_warned_of(tmp_path, caplog, kind, rows, requested, locale):
    original = tmp_path / f"original.{kind}"
    if kind == "csv":
        original.write_text("".join(",".join(row) + "\r\n" for row in rows), encoding="utf-8")
    else:
        workbook(original, {f"{column}{number}": value for number, row in enumerate(rows, 1)
                            for column, value in zip("AB", row) if value})
    units = {unit_id: Data(source="Hello", target="Bonjour") for unit_id in ("csv:0", "xlsx:0", "csv:1", "xlsx:1")}
    output = tmp_path / f"output.{kind}"
    options = {} if requested is None else {"target_locale": requested}
    with caplog.at_level(logging.WARNING):
        getattr(regen, kind)(document(units, "fr"), str(original), str(output), **options)
    warnings = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    assert warnings == [
        f"{str(original)!r}: the table has no column for target locale {locale!r}, and no translation was written"
    ]
    assert "Bonjour" not in str(tesra.parse.file(str(output)).data)
