"""Input format detection of files (suffix first) and of payloads (content only)."""

from __future__ import annotations

import io
import json
import os
import zipfile

import pytest

from tesra import convert, format_detection, parse, stream
from tesra.format_detection import TesraInputFormat as F
from tesra.format_detection import detect_format, detect_format_from_bytes
from tesra.logic import Tesra

CONTENT_TYPES = "[Content_Types].xml"
DOCX_TYPES = b'<Types><Override ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'
PPTX_TYPES = b'<Types><Override ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>'
MACRO_TYPES = b'<Types><Override ContentType="application/vnd.ms-word.document.macroEnabled.main+xml"/></Types>'
NATIVE_JSON = {"source_locale": "en", "target_locale": None, "data": {"u1": {"source": "Hi"}}}


def zip_bytes(entries: dict[str, bytes]) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries.items():
            archive.writestr(name, content)
    return buffer.getvalue()


def test_enumeration_members_and_values():
    assert [(m.name, m.value) for m in F] == [
        ("TESRA", "tesra"), ("TMX", "tmx"), ("XLIFF", "xliff"), ("TESRA_JSON", "tesra_json"),
        ("CSV", "csv"), ("XLSX", "xlsx"), ("DOCX", "docx"), ("PPTX", "pptx"),
        ("HTML", "html"), ("PO", "po"), ("JSON_I18N", "json_i18n"), ("IDML", "idml"),
    ]  # fmt: skip
    assert str(F.TESRA_JSON) == "tesra_json"


# --- files ----------------------------------------------------------------

FILE_CASES = [
    # name, content (None: the file does not exist), expected member
    ("Notes.TESRA", None, F.TESRA),
    ("messages.PO", None, F.PO),
    ("template.pot", None, F.PO),
    ("page.htm", None, F.HTML),
    ("table.csv", None, F.CSV),
    ("book.idml", None, F.IDML),
    ("missing.json", None, F.JSON_I18N),
    ("missing.xlsx", None, F.XLSX),
    ("notzip.docx", b"plain text", F.DOCX),
    ("nul\0.json", None, F.JSON_I18N),
    ("nul\0.pptx", None, F.PPTX),
    ("noext", b"# a comment\n\n   \n@tesra 1\ndocument {}\n", F.TESRA),
    ("crlf.txt", b"#c\r\n\r\n@tesra 1 \r\n", F.TESRA),
    ("upper.xml", b'<?xml version="1.0"?><TMX xmlns="urn:x" version="1.4"/>', F.TMX),
    ("doc.xlf", b"<xliff version='1.2'><file/></xliff>", F.XLIFF),
    ("page.xhtml", b"<html><body/></html>", F.HTML),
]


@pytest.mark.parametrize(("name", "content", "expected"), FILE_CASES)
def test_detect_format_file(tmp_path, name, content, expected):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    result = detect_format(str(path))
    assert result is expected
    assert detect_format(path) is expected


JSON_FILE_CASES = [
    ("i18n.json", b'{"hello": "Hallo", "n": {"a": "b"}}', F.JSON_I18N),
    ("native.json", json.dumps(NATIVE_JSON).encode(), F.TESRA_JSON),
    ("magic.json", b"@tesra 1\n", F.TESRA),
    ("bom.json", b"\xef\xbb\xbf" + json.dumps(NATIVE_JSON).encode(), F.TESRA_JSON),
    ("bad.json", b'{"source_locale": "en", "data": {', F.JSON_I18N),
    ("latin1.json", b'{"source_locale": "\xe9", "data": {}}', F.JSON_I18N),
    # Native members only, "format_version" with "data": native, if broken.
    ("versioned.json", b'{"format_version": "0.1", "data": {"a": "x"}}', F.TESRA_JSON),
    ("other-member.json", b'{"format_version": "0.1", "data": {"a": "x"}, "app": "y"}', F.JSON_I18N),
    ("unversioned.json", b'{"target_locale": "fr", "data": {"u": {"source": "x"}}}', F.JSON_I18N),
    ("flat.json", b'{"source_locale": "Source language", "data": "Data"}', F.JSON_I18N),
    ("versioned-flat.json", b'{"source_locale": "en", "format_version": "0.1", "data": "x"}', F.TESRA_JSON),
]


@pytest.mark.parametrize(("name", "content", "expected"), JSON_FILE_CASES)
def test_detect_format_json_file(tmp_path, name, content, expected):
    test_detect_format_file(tmp_path, name, content, expected)


@pytest.mark.parametrize(
    ("name", "content"),
    [
        ("missing.tmx", None),
        ("nul\0.tmx", None),
        ("resources.xml", b"<resources><p>text</p><div/></resources>"),
        ("empty", b""),
        ("long-line", b"x" * (format_detection._TESRA_MAX_LINE_BYTES + 5) + b"\n@tesra 1\n"),
    ],
)
def test_detect_format_file_undetected(tmp_path, name, content):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        detect_format(str(path))
    assert str(info.value) == f"Could not detect input format for file: {path}"


@pytest.mark.parametrize(
    ("name", "content", "expected"),
    [
        # Malformed before the root's start was reported: the first element
        # still names the format, and its reader says what is wrong.
        ("broken.tmx", b"<tmx", F.TMX),
        ("mismatch.xml", b'<?xml version="1.0"?>\n<xliff version="1.2"><file></xliff>', F.XLIFF),
        ("deep.tmx", b"<tmx>" + b"<x>" * 3000, F.TMX),
        ("attributes.xml", b"<tmx " + b" ".join(b'a%d="1"' % n for n in range(200000)) + b"/>", F.TMX),
    ],
)
def test_detect_format_malformed_xml_by_its_first_element(tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_bytes(content)
    assert detect_format(str(path)) is expected


@pytest.mark.parametrize(
    ("head", "scanned"),
    [
        (b'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">', F.TMX),
        (b"\xef\xbb\xbf<?xml version='1.1' standalone='yes' ?><TMX/>", F.TMX),
        (b"  <!-- a -> b -->\r\n<xliff xmlns='urn:x'>", F.XLIFF),
        (b'<html lang="en"><body><br/></body></html>', F.HTML),
        (b'<!DOCTYPE x [<!ENTITY e "<tmx>">]><xliff/>', F.XLIFF),
        (b'<!DOCTYPE x [<!-- "]> --><?p ]>?><!ENTITY e \'a"]>\'>]><xliff/>', F.XLIFF),
        # An entity value holding "]" or ">" before markup that names a format.
        (b'<!DOCTYPE x [<!ENTITY e "]><tmx>">]><xliff/>', F.XLIFF),
        (b"<!DOCTYPE x [<!ENTITY e '>]><tmx>'>]><xliff/>", F.XLIFF),
        (b'<?xml version="1.0" encoding="ISO-8859-1"?><tmx/>', F.TMX),
        (b"<x:tmx xmlns:x='urn:x'/>", F.TMX),
        # Starts the scan leaves to the XML library.
        (b"<tmxx/>", None),
        (b"<notes><tmx/></notes>", None),
    ],
)
def test_root_scan_agrees_with_the_xml_library(tmp_path, monkeypatch, head, scanned):
    """Whatever the byte scan decides is what the XML library decides."""
    assert format_detection._scanned_root_format(io.BytesIO(head)) is scanned
    path = tmp_path / "start.xml"
    path.write_bytes(head)
    try:
        by_scan = detect_format(str(path))
    except ValueError as exc:
        by_scan = str(exc)
    monkeypatch.setattr(format_detection, "_scanned_root_format", lambda handle: None)
    try:
        by_library = detect_format(str(path))
    except ValueError as exc:
        by_library = str(exc)
    assert by_scan == by_library


def test_detect_format_reports_the_xml_fault_of_an_unknown_document(tmp_path):
    path = tmp_path / "notes.xml"
    path.write_bytes(b"<notes><a></notes>")
    with pytest.raises(ValueError) as info:
        detect_format(str(path))
    assert str(info.value) == (
        f"Could not detect input format for file: {path} (invalid XML: Opening and ending tag "
        "mismatch: a line 1 and notes (line 1, column 19))"
    )


MAX_LINE = format_detection._TESRA_MAX_LINE_BYTES


@pytest.mark.parametrize("read_bytes", [65536, 2])
@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (b"", False),
        (b"@tesra", True),
        (b"#c\r\n\r\n  \r \n\n\n @tesra 1\n", False),
        (b"#c\r\n\r\n  \r \n\n\n\t#x\n@tesra 1\r\n", True),
        (b" \t\n@tesra", False),
        (b"#" + b"x" * (MAX_LINE - 1) + b"\n@tesra", True),
        (b"#" + b"x" * MAX_LINE + b"\n@tesra", False),
        (b" " * (MAX_LINE - 1) + b"\r\n@tesra", True),
        (b" " * MAX_LINE + b"\r\n@tesra", False),
        (b"@tesra 1" + b" " * MAX_LINE, False),
    ],
    ids=lambda value: value[:12] if isinstance(value, bytes) else str(value),
)
def test_magic_probe(tmp_path, monkeypatch, content, expected, read_bytes):
    monkeypatch.setattr(format_detection, "_MAGIC_PROBE_READ_BYTES", read_bytes)
    path = tmp_path / "f"
    path.write_bytes(content)
    assert format_detection._path_has_tesra_magic(path) is expected


def test_detect_format_refuses_macro_suffix_unopened(tmp_path):
    path = tmp_path / "book.xlsm"
    with pytest.raises(ValueError, match="^Macro-enabled Office files are not supported: .*book.xlsm$"):
        detect_format(str(path))


def test_detect_format_does_not_block_on_special_files(tmp_path):
    fifo = tmp_path / "pipe.tmx"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="Could not detect input format for file"):
        detect_format(fifo)
    os.mkfifo(tmp_path / "fifo.json")
    assert detect_format(tmp_path / "fifo.json") is F.JSON_I18N
    (tmp_path / "dir.tmx").mkdir()
    with pytest.raises(ValueError, match="Could not detect input format for file"):
        detect_format(tmp_path / "dir.tmx")


def test_detect_format_argument_type():
    with pytest.raises(TypeError):
        detect_format(b"file.tmx")


OFFICE_CASES = [
    ("plain.docx", {CONTENT_TYPES: DOCX_TYPES, "word/document.xml": b"<w/>"}, F.DOCX),
    # the suffix decides the Office format; content never changes it
    ("looks-like-word.xlsx", {CONTENT_TYPES: DOCX_TYPES, "word/document.xml": b""}, F.XLSX),
    ("no-types.pptx", {"ppt/presentation.xml": b""}, F.PPTX),
]


@pytest.mark.parametrize(("name", "entries", "expected"), OFFICE_CASES)
def test_office_suffix(tmp_path, name, entries, expected):
    path = tmp_path / name
    path.write_bytes(zip_bytes(entries))
    assert detect_format(path) is expected


@pytest.mark.parametrize(
    ("entries", "message"),
    [
        ({"word/vbaProject.bin": b""}, "Macro-enabled Office files are not supported: "),
        ({"VBAPROJECT.BIN": b""}, "Macro-enabled Office files are not supported: "),
        ({CONTENT_TYPES: MACRO_TYPES}, "Macro-enabled Office files are not supported: "),
        (
            {CONTENT_TYPES: DOCX_TYPES, "[content_types].XML": DOCX_TYPES},
            "Office ZIP contains duplicate [Content_Types].xml entries",
        ),
        (
            {CONTENT_TYPES: b" " * (format_detection._ZIP_PROBE_MAX_CONTENT_TYPES_BYTES + 1)},
            "Office [Content_Types].xml exceeds the format-detection size limit",
        ),
    ],
)
def test_office_refusals(tmp_path, entries, message):
    path = tmp_path / "doc.docx"
    path.write_bytes(zip_bytes(entries))
    with pytest.raises(ValueError) as info:
        detect_format(path)
    assert type(info.value) is ValueError
    assert str(info.value).startswith(message)


def test_office_entry_limit(tmp_path, monkeypatch):
    monkeypatch.setattr(format_detection, "_ZIP_PROBE_MAX_ENTRIES", 3)
    path = tmp_path / "doc.docx"
    path.write_bytes(zip_bytes({f"e{i}": b"" for i in range(3)}))
    assert detect_format(path) is F.DOCX
    path.write_bytes(zip_bytes({f"e{i}": b"" for i in range(4)}))
    with pytest.raises(ValueError) as info:
        detect_format(path)
    assert str(info.value) == f"Office ZIP {path} exceeds the 3-entry format-detection limit"


# --- payloads ---------------------------------------------------------------

BYTES_CASES = [
    (b"# comment\n\n  \r\n@tesra 1\nanything, at all", F.TESRA),
    (b"\n\n@tesra", F.TESRA),
    (b"  @tesra 1\na,b", F.CSV),
    (b"[1, 2]", F.CSV),
    (b"PK\x03\x04truncated", None),
    (b"PK\x03\x04 truncated, msgid", F.PO),
    (b"<tmx version='1.4'><body/></tmx>", F.TMX),
    (b"<?xml version='1.0'?><XLIFF xmlns='urn:oasis:names:tc:xliff:document:1.2'/>", F.XLIFF),
    (b"<resources><string>x</string><p>text</p></resources>", F.HTML),
    (b"<!DOCTYPE html><meta charset=utf-8><br>", F.HTML),
    (b"<resources><string>msgid</string></resources>", F.PO),
    (b"<resources><string>a;b</string></resources>", F.CSV),
    (b"<resources/>", None),
    (b'msgid ""\nmsgstr ""\n', F.PO),
    (b"source\ttarget\n", F.CSV),
    (b"just words", None),
]


@pytest.mark.parametrize(("data", "expected"), BYTES_CASES)
def test_detect_format_from_bytes(data, expected):
    if expected is None:
        with pytest.raises(ValueError, match="^Could not detect input format for byte input$"):
            detect_format_from_bytes(data)
    else:
        assert detect_format_from_bytes(data) is expected


@pytest.mark.parametrize("data", [b"{}", b'  {"hello": "world"}', json.dumps(NATIVE_JSON).encode()])
def test_detect_json_payload(data):
    expected = F.TESRA_JSON if b"source_locale" in data else F.JSON_I18N
    assert detect_format_from_bytes(data) is expected


@pytest.mark.parametrize("data", [b"", b" \t\r\n\x0b\x0c", b" " * 1000 + b"msgid"])
def test_detect_format_from_bytes_empty(data):
    with pytest.raises(ValueError, match="^Could not detect input format for empty byte input$"):
        detect_format_from_bytes(data)


ZIP_BYTES_CASES = [
    ({CONTENT_TYPES: DOCX_TYPES}, F.DOCX),
    ({CONTENT_TYPES: PPTX_TYPES}, F.PPTX),
    ({"xl/workbook.xml": b""}, F.XLSX),
    ({"Word/Document.xml": b""}, F.DOCX),
    ({"Stories/Story_1.xml": b"", "designmap.xml": b""}, F.IDML),
]


@pytest.mark.parametrize(("entries", "expected"), ZIP_BYTES_CASES)
def test_zip_payloads(entries, expected):
    assert detect_format_from_bytes(zip_bytes(entries)) is expected


@pytest.mark.parametrize(
    ("entries", "message"),
    [
        ({"stories/Story_1.xml": b""}, "Could not detect input format for ZIP byte input"),
        ({CONTENT_TYPES: MACRO_TYPES}, "Macro-enabled Office byte input is not supported"),
        ({"word/document.xml": b"", "word/vbaProject.bin": b""}, "Macro-enabled Office byte input is not supported"),
    ],
)
def test_zip_payload_refusals(entries, message):
    with pytest.raises(ValueError) as info:
        detect_format_from_bytes(zip_bytes(entries))
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_zip_payload_entry_limit(monkeypatch):
    monkeypatch.setattr(format_detection, "_ZIP_PROBE_MAX_ENTRIES", 2)
    assert detect_format_from_bytes(zip_bytes({"a": b"", "xl/workbook.xml": b""})) is F.XLSX
    with pytest.raises(ValueError, match="^ZIP byte input exceeds the 2-entry format-detection limit$"):
        detect_format_from_bytes(zip_bytes({"a": b"", "b": b"", "c": b""}))


def test_oversized_content_types_payload_is_not_office():
    big = zip_bytes({CONTENT_TYPES: DOCX_TYPES + b" " * format_detection._ZIP_PROBE_MAX_CONTENT_TYPES_BYTES})
    with pytest.raises(ValueError, match="ZIP byte input"):
        detect_format_from_bytes(big)


def test_detect_format_from_bytes_argument_type():
    for value in ("text", bytearray(b"msgid"), None):
        with pytest.raises(TypeError):
            detect_format_from_bytes(value)


# --- the native JSON probe -------------------------------------------------


def nested(depth: int) -> str:
    return "[" * depth + "]" * depth


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ('{"source_locale": "en", "data": {}}', True),
        ('{"data": {"u": {"x": [1, {"y": 2}], "source": "s", "z": 1}, "v": 5}, "source_locale": "en"}', True),
        ('{"d\\u0061ta": {}, "source_\\u006cocale": "en"}', True),
        ('{"data": {}, "other": ' + nested(100) + ', "source_locale": "en"}', True),
        ('{"data": {}, "other": ' + nested(200) + ', "source_locale": "en"}', False),
        ('{"data": {"u": {"source": 5}}, "source_locale": "en"}', False),
        ('{"data": {"u": {"target": "t"}}, "source_locale": "en"}', False),
        ('{"data": {"u": "text"}, "source_locale": "en"}', False),
        ('{"data": [], "source_locale": "en"}', False),
        ('{"source_locale": 1, "data": {}}', False),
        ('{"source_locale": "en"}', False),
        ('{"data": {}}', False),
        ("{}", False),
        ('["source_locale"]', False),
        ('{"' + "k" * 5000 + '": 1, "source_locale": "en", "data": {}}', True),
        # known after the first unit: the rest is never read
        ('{"source_locale": "en", "data": {"u": {"source": "s"}, "v": tru', True),
        # read through (data before the locale): the damage is found
        ('{"data": {"u": {"source": "s"}, "v": tru', False),
    ],
)
def test_native_json_probe(text, expected):
    assert format_detection._is_tesra_json_stream(io.StringIO(text)) is expected


def test_native_json_probe_reads_in_small_chunks():
    reads: list[int] = []

    class Recording(io.StringIO):
        def read(self, size=-1):
            reads.append(size)
            return super().read(size)

    tail = " " * 100000
    assert format_detection._is_tesra_json_stream(Recording('{"source_locale": "en", "data": {}}' + tail))
    assert max(reads) <= format_detection._JSON_PROBE_CHUNK_CHARS
    assert len(reads) == 1


# --- a root element after a long prolog ----------------------------------------

_LICENCE = "<!-- Licensed under the <Licence>; see <http://example.org> -->\n" * 80
_SUBSET = "<!DOCTYPE {root} [\n" + '<!ENTITY e "<x>]>">\n<!-- ]> -->\n' * 150 + "]>\n"
_TMX_BODY = (
    '<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en" '
    'o-tmf="t" creationtool="t" creationtoolversion="1"/><body><tu tuid="u1"><tuv xml:lang="en">'
    '<seg>Hello</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu></body></tmx>'
)
_XLIFF_BODY = (
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a" '
    'source-language="en" target-language="de" datatype="plaintext"><body><trans-unit id="u1">'
    "<source>Hello</source><target>Hallo</target></trans-unit></body></file></xliff>"
)


def _format(path):
    return "xliff" if path.suffix == ".xlf" else "tmx"


def _regenerated(path):
    from tesra.parse.write import regen

    output = path.with_name("out" + path.suffix)
    getattr(regen, _format(path))(parse.file(str(path)), str(path), str(output))
    return parse.file(str(output))


def _converted(path):
    output = path.with_name("out.xlf")
    convert.tmx_to_xliff(str(path), str(output))
    return parse.file(str(output))


_LATE_ROOT_ROUTES = {
    "parse.file": lambda path: parse.file(str(path)),
    "parse.format": lambda path: getattr(parse, _format(path))(str(path)),
    "parse.native": lambda path: getattr(parse, _format(path))(str(path), progress=False),
    "stream.format": lambda path: getattr(stream, _format(path))(str(path)),
    "stream.file": lambda path: stream.file(str(path)),
    "Tesra.parse": lambda path: Tesra.parse(str(path)).document,
    "regen": _regenerated,
    "convert": _converted,
}


@pytest.mark.parametrize("route", _LATE_ROOT_ROUTES)
@pytest.mark.parametrize("prolog", ["licence", "doctype"])
@pytest.mark.parametrize("suffix", [".tmx", ".xlf", ".xml"])
def test_a_root_after_a_long_prolog_is_read_on_every_route(tmp_path, route, prolog, suffix):
    if route == "convert" and (suffix == ".xlf" or prolog == "licence"):
        pytest.skip("no such route; a comment never stopped the engine's own reader")
    body = _XLIFF_BODY if suffix == ".xlf" else _TMX_BODY
    root = "xliff" if suffix == ".xlf" else "tmx"
    head = _LICENCE if prolog == "licence" else _SUBSET.format(root=root)
    path = tmp_path / f"late{suffix}"
    path.write_text('<?xml version="1.0" encoding="UTF-8"?>\n' + head + body, encoding="utf-8")
    assert path.stat().st_size - len(body) > 4096
    assert detect_format(path) is (F.XLIFF if root == "xliff" else F.TMX)
    document = _LATE_ROOT_ROUTES[route](path)
    units = dict(document.items) if route.startswith("stream") else document.data
    unit = units["u1"]
    assert unit.source == "Hello"
    assert "Hallo" in (unit.target, *(target.text for target in unit.targets.values()))
