"""The CSV and XLSX exporters, the export namespaces and the write API."""

from __future__ import annotations

import asyncio
import inspect
import os
import threading

import openpyxl
import pytest

import tesra.exporters as exporters
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TranslationStatus
from tesra.exporters.csv import _export_csv, export_csv
from tesra.exporters.xlsx import _export_xlsx, export_xlsx
from tesra.io.atomic import AsyncExportCancelled
from tesra.parsers.csv.extraction import CsvExtractor
from tesra.parsers.xlsx.extraction import XlsxExtractor


def document(units=(), **header):
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", "fr")
    return BaseStructure(data=dict(units), **header)


UNITS = [
    ("a", Data(source="Hello, \"world\"\nagain", target="Salut", status=TranslationStatus.TRANSLATED)),
    ("b", Data(source="=1+1", target="ünï")),
]


def leftovers(directory):
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


def sheet_rows(path):
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["Sheet1"]
    return [list(row) for row in book["Sheet1"].iter_rows(values_only=True)]


# --- CSV ----------------------------------------------------------------------


def test_csv_bytes(tmp_path):
    path = tmp_path / "out" / "t.csv"
    export_csv(document(UNITS), path)
    assert path.read_bytes() == (
        "id,source,target,status,comment\r\n"
        'a,"Hello, ""world""\nagain",Salut,translated,\r\n'
        "b,'=1+1,ünï,,\r\n"
    ).encode("utf-8")


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, b"id,source,target,status,comment\r\n"),
        ({"write_header": False}, b""),
        ({"column_order": ("source", "source")}, b"source,source\r\n"),
    ],
)
def test_csv_without_units(tmp_path, options, expected):
    path = tmp_path / "t.csv"
    path.write_bytes(b"old")
    export_csv(document(), path, **options)
    assert path.read_bytes() == expected


def test_csv_single_empty_field_is_quoted(tmp_path):
    path = tmp_path / "t.csv"
    export_csv(
        document([("a", Data(source=""))]), path, write_header=False, include_id=False,
        include_status=False, include_comment=False, include_target=False,
    )
    assert path.read_bytes() == b'""\r\n'


def test_csv_round_trip_keeps_translations(tmp_path):
    """A table written without locales reads back with its translations."""
    path = tmp_path / "t.csv"
    export_csv(document(UNITS, target_locale=""), path)
    back = dict(CsvExtractor(str(path)).extract())
    assert back["a"].source == UNITS[0][1].source and back["a"].target == "Salut"
    assert back["b"].target == "ünï" and back["a"].status is TranslationStatus.TRANSLATED


# (text, the cell written for it): cells a spreadsheet would run get an
# apostrophe, and so do texts whose apostrophes end in such a character.
GUARDED = [
    ("=1+1", "'=1+1"), ("+49 30", "'+49 30"), ("-5", "'-5"), ("@SUM(A1)", "'@SUM(A1)"),
    ("\tx", "'\tx"), ("\rx", "'\rx"), ("'=x", "''=x"), ("''+x", "'''+x"),
    ("'Tis", "'Tis"), ("'", "'"), ("a=b", "a=b"), ("x-", "x-"),
]


@pytest.mark.parametrize("text, cell", GUARDED)
def test_csv_formula_guard_reads_back_exactly(tmp_path, text, cell):
    import csv

    path = tmp_path / "t.csv"
    export_csv(document([(text, Data(source=text, target=text))]), path)
    with open(path, newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))
    assert rows[1][:3] == [cell, cell, cell]
    back = list(CsvExtractor(str(path)).extract())
    assert [(unit_id, unit.source, unit.target) for unit_id, unit in back] == [(text, text, text)]


@pytest.mark.parametrize("escape_formulas", [True, False], ids=["guarded", "raw"])
def test_csv_cells_with_line_breaks_are_quoted(tmp_path, escape_formulas):
    """Every cell holding CR or LF is quoted, so no reader starts a record inside it."""
    import re

    texts = ["x\r=cmd|' /C calc'!A0", "one\ntwo", "\r", "end\r\n"]
    path = tmp_path / "t.csv"
    export_csv(document([(str(n), Data(source=t, target=t)) for n, t in enumerate(texts)]), path,
               escape_formulas=escape_formulas)
    text = path.read_bytes().decode("utf-8")
    outside = re.sub(r'"(?:[^"]|"")*"', "", text)
    assert "\r" not in outside.replace("\r\n", "") and outside.count("\r\n") == len(texts) + 1
    back = list(CsvExtractor(str(path)).extract())
    assert [unit.target for _, unit in back] == texts


def test_csv_raw_text_on_request(tmp_path):
    path = tmp_path / "t.csv"
    export_csv(document(UNITS[1:]), path, escape_formulas=False, column_order=("=id", "source"))
    assert path.read_bytes() == b"=id,source\r\n,=1+1\r\n"
    with pytest.raises(TypeError, match="bool object expected; got int"):
        export_csv(document(UNITS), path, escape_formulas=1)


@pytest.mark.parametrize("writer", [_export_csv, _export_xlsx])
def test_set_cancellation_leaves_nothing(tmp_path, writer):
    event = threading.Event()
    event.set()
    for units in ((), UNITS):
        with pytest.raises(AsyncExportCancelled):
            writer(
                document(units), tmp_path / "t.out", header_style="generic", write_header=True,
                source_column_name="", target_column_name="", include_id=True,
                include_status=True, include_comment=True, include_target=True,
                column_order=(), resolve_placeholders=True, cancellation=event,
            )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("export", [export_csv, export_xlsx])
def test_failure_closes_the_stream_and_keeps_the_target(tmp_path, export):
    closed = []

    def items():
        try:
            yield UNITS[0]
            yield ("bad", "not a unit")
        finally:
            closed.append(True)

    path = tmp_path / "t.out"
    path.write_bytes(b"old")
    stream = StreamingStructure(source_locale="en", target_locale="fr", items=items())
    with pytest.raises(TypeError):
        export(stream, path)
    assert closed == [True] and path.read_bytes() == b"old" and leftovers(tmp_path) == []


def test_async_cancellation_removes_the_temporary(tmp_path):
    started = threading.Event()
    release = threading.Event()

    def slow():
        for n in range(1000):
            if n == 1:
                started.set()
                release.wait(5)
            yield f"u{n}", Data(source="x")

    stream = StreamingStructure(source_locale="en", target_locale=None, items=slow())

    async def run():
        task = asyncio.ensure_future(exporters.async_.csv(stream, tmp_path / "t.csv"))
        while not started.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert os.listdir(tmp_path) == []


# --- XLSX ---------------------------------------------------------------------


def test_xlsx_cells_are_text_and_read_back(tmp_path):
    path = tmp_path / "dir" / "t.xlsx"
    export_xlsx(document(UNITS), path)
    rows = sheet_rows(path)
    assert rows[0] == ["id", "source", "target", "status", "comment"]
    assert rows[2][:3] == ["b", "=1+1", "ünï"]  # stays text, never a formula
    back = dict(XlsxExtractor(str(path)).extract())
    assert back["a"].source == UNITS[0][1].source and back["a"].target == "Salut"
    assert leftovers(path.parent) == []


@pytest.mark.parametrize(
    "units, options, expected",
    [
        ((), {}, [["id", "source", "target", "status", "comment"]]),
        ((), {"write_header": False}, []),
        (UNITS[1:], {"write_header": False, "column_order": ("source", "id")}, [["=1+1", "b"]]),
    ],
)
def test_xlsx_header_options(tmp_path, units, options, expected):
    path = tmp_path / "t.xlsx"
    export_xlsx(document(units), path, **options)
    assert sheet_rows(path) == expected


HEADER_ONLY_MEMBERS = [
    "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
    "xl/worksheets/sheet1.xml",
]
WIDE_HEADER = tuple(f"c{n}" for n in range(27)) + ('a&b<c>"d',)
WIDE_CELLS = "".join(
    f'<c r="{ref}1" t="inlineStr"><is><t>{text}</t></is></c>'
    for ref, text in [
        *((chr(65 + n), f"c{n}") for n in range(26)), ("AA", "c26"), ("AB", 'a&amp;b&lt;c&gt;"d'),
    ]
)


@pytest.mark.parametrize(
    "options, cells, rows",
    [
        ({"column_order": WIDE_HEADER}, WIDE_CELLS, [list(WIDE_HEADER)]),
        ({"write_header": False}, "", []),
    ],
)
def test_xlsx_without_units_is_the_fixed_package(tmp_path, options, cells, rows):
    import zipfile

    path = tmp_path / "t.xlsx"
    export_xlsx(document(), path, **options)
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        assert [info.filename for info in infos] == HEADER_ONLY_MEMBERS
        assert {info.compress_type for info in infos} == {zipfile.ZIP_DEFLATED}
        sheet = archive.read("xl/worksheets/sheet1.xml").decode("utf-8")
    assert sheet == (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        f'<sheetData><row r="1">{cells}</row></sheetData></worksheet>'
    )
    assert sheet_rows(path) == rows


def test_xlsx_full_disk_is_an_os_error_naming_the_target(tmp_path, monkeypatch):
    import errno

    import xlsxwriter

    def full(self):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(xlsxwriter.Workbook, "_store_workbook", full)
    path = tmp_path / "t.xlsx"
    path.write_bytes(b"old")
    with pytest.raises(OSError) as caught:
        export_xlsx(document(UNITS), path)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOSPC, str(path))
    assert path.read_bytes() == b"old" and leftovers(tmp_path) == []


@pytest.mark.parametrize("failing", ["_write_styles_file", "_write_worksheet_files"])
def test_xlsx_failure_leaves_no_part_files(tmp_path, monkeypatch, failing):
    """The workbook writer's own part files go with its private folder."""
    import errno

    from xlsxwriter.packager import Packager

    def full(self):
        raise OSError(errno.ENOSPC, "No space left on device")

    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(Packager, failing, full)
    with pytest.raises(OSError):
        export_xlsx(document(UNITS), tmp_path / "t.xlsx")
    assert os.listdir(scratch) == [] and leftovers(tmp_path) == []
    monkeypatch.undo()
    monkeypatch.setenv("TMPDIR", str(scratch))
    export_xlsx(document(UNITS), tmp_path / "t.xlsx")
    assert os.listdir(scratch) == [] and sheet_rows(tmp_path / "t.xlsx")[1][0] == "a"


@pytest.mark.parametrize(
    "limit, value, units, message",
    [
        ("_MAX_CELL_CHARACTERS", 5, [("a", Data(source="123456"))], "holds 6 characters"),
        ("_MAX_ROWS", 2, [("a", Data(source="x")), ("b", Data(source="y"))], "limit of 2 rows"),
        ("_MAX_COLUMNS", 3, [], "5 columns"),
    ],
)
def test_xlsx_limits_raise(tmp_path, monkeypatch, limit, value, units, message):
    from tesra.exporters import xlsx

    monkeypatch.setattr(xlsx, limit, value)
    path = tmp_path / "t.xlsx"
    with pytest.raises(ValueError, match=message):
        export_xlsx(document(units), path)
    assert os.listdir(tmp_path) == []


def test_xlsx_limit_is_inclusive(tmp_path, monkeypatch):
    from tesra.exporters import xlsx

    monkeypatch.setattr(xlsx, "_MAX_CELL_CHARACTERS", 7)
    export_xlsx(document([("a", Data(source="1234567"))]), tmp_path / "t.xlsx")
    assert sheet_rows(tmp_path / "t.xlsx")[1][1] == "1234567"


def test_xlsx_target_is_a_directory(tmp_path):
    (tmp_path / "t.xlsx").mkdir()
    with pytest.raises(OSError):
        export_xlsx(document(UNITS), tmp_path / "t.xlsx")
    assert leftovers(tmp_path) == []


# --- namespaces and the write API --------------------------------------------

DOC = document()


def test_export_list():
    assert len(exporters.__all__) == 50
    assert exporters.export_csv is __import__("tesra.exporters.csv", fromlist=["x"]).export_csv
    for name in ("Structure", "BaseStructure", "StreamingStructure"):
        assert hasattr(exporters, name) and name not in exporters.__all__


def _namespaces():
    from tesra.parse import write

    return [
        ("write", exporters.write), ("async_", exporters.async_), ("parse.write", write),
        ("parse.write.async_", write.async_),
    ]


@pytest.mark.parametrize(
    "member, arguments",
    [
        ("csv", ({}, "x")),
        ("csv", (DOC, "x", {"column_order": ["id"]})),
        ("xlsx", (DOC, "x", {"write_header": 1})),
        ("xlsx", (DOC, "x", {"header_style": None})),
        ("tmx", (DOC, "x", {"resolve_placeholders": 0})),
        ("docx", (DOC, "x", {"target_locale": 5})),
        ("pptx", (DOC, "x", {"resolve_placeholders": 1})),
        ("json", (DOC, "x", {"nested": 1})),
        ("xliff", (DOC, "x", {"group_by_resource": "no"})),
        ("idml", (DOC, "x")),
    ],
)
def test_forwarders_check_types_before_anything(tmp_path, member, arguments):
    *positional, keywords = arguments if isinstance(arguments[-1], dict) else (*arguments, {})
    for label, namespace in _namespaces():
        function = getattr(namespace, member)
        with pytest.raises(TypeError):
            function(*positional, **keywords)  # the call itself raises, before any coroutine
    assert os.listdir(tmp_path) == []


def test_async_members_are_coroutine_functions():
    for _, namespace in _namespaces()[1::2]:
        for name in ("csv", "xlsx", "docx", "tesra"):
            assert inspect.iscoroutinefunction(getattr(namespace, name))
    assert inspect.iscoroutinefunction(exporters.from_json.xliff_async)


def test_write_api_writes(tmp_path):
    from tesra.parse import write

    write.csv(document(UNITS), tmp_path / "a.csv", include_comment=False)
    asyncio.run(write.async_.xlsx(document(UNITS), tmp_path / "a.xlsx", include_status=False))
    exporters.write.csv(document(UNITS), tmp_path / "b.csv", include_comment=False)
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()
    assert sheet_rows(tmp_path / "a.xlsx")[0] == ["id", "source", "target", "comment"]


def test_regen_forwarders_check_then_load(monkeypatch):
    import sys
    import types

    from tesra.parse.write import regen

    calls = []
    fake = types.ModuleType("tesra.exporters.regen")
    fake.regen_csv = lambda *a, **k: calls.append(("csv", a, k))

    async def regen_xlsx_async(*a, **k):
        calls.append(("xlsx", a, k))

    fake.regen_xlsx_async = regen_xlsx_async
    monkeypatch.setitem(sys.modules, "tesra.exporters.regen", fake)
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        regen.csv(DOC, "in", "out", target_locale=5)
    with pytest.raises(TypeError):
        regen.html(DOC, "in", "out", target_locale="fr")
    with pytest.raises(TypeError):
        regen.csv(DOC, "in", "out", "fr")
    regen.csv(DOC, "in", "out", header_mode="present")
    asyncio.run(regen.xlsx_async(DOC, "in", "out", sheet_index=2))
    assert calls[0][0] == "csv" and calls[0][2]["header_mode"] == "present"
    assert calls[0][2]["target_locale"] is None and calls[1][2]["sheet_index"] == 2


def test_write_api_loads_no_exporter_until_called():
    import subprocess
    import sys

    code = (
        "import sys, tesra.parse.write as w\n"
        "assert w.async_.__name__ == 'tesra.parse.write.async_' and w.regen\n"
        "assert 'tesra.exporters' not in sys.modules, 'loaded early'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("export, label", [(export_csv, "CSV"), (export_xlsx, "XLSX")])
@pytest.mark.parametrize("units", [[("a", Data(source="x\ud800y"))], []])
def test_a_lone_surrogate_is_a_value_error_naming_the_file(tmp_path, export, label, units):
    path = tmp_path / "t.out"
    path.write_bytes(b"old")
    with pytest.raises(ValueError) as caught:
        export(document(units), path, column_order=("source", "\udc80") if not units else ())
    unit = ", unit 'a'" if units else ""
    assert type(caught.value) is ValueError and str(caught.value).startswith(
        f"{str(path)!r}{unit}: text cannot be encoded as UTF-8: U+")
    assert path.read_bytes() == b"old" and leftovers(tmp_path) == []


def test_xlsx_header_only_control_characters_keep_the_package_readable(tmp_path):
    path = tmp_path / "t.xlsx"
    export_xlsx(document(), path, column_order=("a\x01b",))
    assert sheet_rows(path) == [["a_x0001_b"]]  # as the workbook writer writes them in cells
