"""Cell text escapes of spreadsheet files: "_xHHHH_" stands for a character
(a carriage return is written "_x000D_"), "_x005F_" for an underscore that
would otherwise start one. A workbook read, written and read again, or
regenerated and read again, gives back the same texts."""

import zipfile

import pytest

import tesra
from tesra.data.structure import BaseStructure, Data
from tesra.parse.write import regen
from tesra.tabular import decode_cell_escapes, encode_cell_escapes

TEXTS = [
    "one\rtwo",
    "crlf\r\nand lf\n",
    "tab\there",
    "literal _x000D_ text",
    "_x005F_",
    "_x0041_x0042_",  # escapes that overlap
    "__x0041__",
    "_X0041_ and _x41_ are no escapes",
    "plain",
]

_SHEET = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
    '<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c><c r="B1" t="inlineStr"><is><t>en</t></is></c>'
    '<c r="C1" t="inlineStr"><is><t>fr</t></is></c></row>'
    "{rows}</sheetData></worksheet>"
)


def _workbook(path, cells):
    """A workbook as a spreadsheet program writes it, its cells' text as given (escapes and all)."""
    import openpyxl

    book = openpyxl.Workbook()
    book.save(path)
    rows = "".join(
        f'<row r="{n}"><c r="A{n}" t="inlineStr"><is><t>{n}</t></is></c>'
        f'<c r="B{n}" t="inlineStr"><is><t xml:space="preserve">{cell}</t></is></c></row>'
        for n, cell in enumerate(cells, start=2)
    )
    with zipfile.ZipFile(path) as package:
        members = {name: package.read(name) for name in package.namelist()}
    members["xl/worksheets/sheet1.xml"] = _SHEET.format(rows=rows).encode()
    with zipfile.ZipFile(path, "w") as package:
        for name, data in members.items():
            package.writestr(name, data)


def _sources(path):
    return [unit.source for unit in tesra.parse.xlsx(str(path), progress=False).data.values()]


@pytest.mark.parametrize("text", TEXTS)
def test_codec_round_trip(text):
    assert decode_cell_escapes(encode_cell_escapes(text)) == text


@pytest.mark.parametrize(("in_file", "read"), [
    ("one_x000D_two", "one\rtwo"),
    ("_x005F_x000D_", "_x000D_"),
    ("_x005f_x000d_", "_x000d_"),
    ("_X000D_", "_X000D_"),
    ("_x0D_", "_x0D_"),
    ("a_x0009_b", "a\tb"),
    ("_xD83D__xDE00_", "\U0001F600"),  # a surrogate pair, escaped a half at a time
    ("_xd83d__xde00_!", "\U0001F600!"),
    ("_x005F_xD800_", "_xD800_"),
])
def test_reader_decodes_escapes(tmp_path, in_file, read):
    path = tmp_path / "a.xlsx"
    _workbook(path, [in_file])
    assert _sources(path) == [read]


@pytest.mark.parametrize(("in_file", "half"), [
    ("a_xD800_b", "_xD800_"),
    ("_xDE00__xD83D_", "_xDE00_"),
    ("_xD83D_", "_xD83D_"),
    ("_xD83D__xD83D__xDE00_", "_xD83D_"),
])
def test_half_a_surrogate_pair_is_refused_naming_the_cell(tmp_path, in_file, half):
    path = tmp_path / "a.xlsx"
    _workbook(path, ["ok", in_file])
    message = (f"^XLSX file {str(path)!r} is not a readable workbook: cell B3 holds the escape {half}, "
               "half of a UTF-16 surrogate pair, which stands for no character$")
    with pytest.raises(ValueError, match=message):
        _sources(path)
    document = BaseStructure(source_locale="en", target_locale="fr", data={"2": Data(source="ok", target="T")})
    with pytest.raises(ValueError, match=message):
        regen.xlsx(document, str(path), str(tmp_path / "b.xlsx"))
    assert not (tmp_path / "b.xlsx").exists()


def test_write_and_regen_round_trip(tmp_path):
    original = tmp_path / "a.xlsx"
    _workbook(original, [encode_cell_escapes(text).replace("\r", "&#13;") for text in TEXTS])
    document = tesra.parse.xlsx(str(original), progress=False)
    assert _sources(original) == TEXTS

    for unit in document.data.values():
        unit.target = "T " + unit.source
    regenerated = tmp_path / "regen.xlsx"
    regen.xlsx(document, str(original), str(regenerated))
    document_again = tesra.parse.xlsx(str(regenerated), progress=False)
    assert [(u.source, u.target) for u in document_again.data.values()] == [(text, "T " + text) for text in TEXTS]

    written = tmp_path / "written.xlsx"
    tesra.write.xlsx(document, str(written))
    read_back = tesra.parse.xlsx(str(written), progress=False).data.values()
    assert [(u.source, u.target) for u in read_back] == [(text, "T " + text) for text in TEXTS]


@pytest.mark.parametrize("text", ["\x01 and \x1f", "a\ufffeb\uffff", "_x0001_\x01", "x_x0041_x0042_x0043_"])
def test_write_escapes_characters_xml_cannot_hold(tmp_path, text):
    original = tmp_path / "a.xlsx"
    _workbook(original, ["placeholder"])
    document = tesra.parse.xlsx(str(original), progress=False)
    (unit,) = document.data.values()
    unit.source = text
    written = tmp_path / "written.xlsx"
    tesra.write.xlsx(document, str(written))
    assert _sources(written) == [text]
