"""The CSV and XLSX extractors and the workbook preflight."""

from __future__ import annotations

import asyncio
import datetime
import zipfile

import pytest

from tesra.io import zip_package
from tesra.data.structure import TranslationStatus
from tesra.parsers.csv.extraction import CsvExtractor
from tesra.parsers.xlsx import extraction as xlsx
from tesra.parsers.xlsx.extraction import XlsxExtractor
from tesra.tabular import build_import_options


def units(extractor):
    return list(extractor.extract())


# --- CSV --------------------------------------------------------------------

DIALECT = (
    b"\xef\xbb\xbfid,source,target,status,comment,note\r\n"
    b'1,"a, ""quoted""\nline",Salut,Translated,  keep  ,x\n'
    b"\r\n"
    b',short\r'
    b'2,last,,,,\r\n'
)


def test_csv_dialect_fixture(write_csv):
    extractor = CsvExtractor(write_csv(DIALECT))
    got = units(extractor)
    assert [unit_id for unit_id, _ in got] == ["1", "csv:1", "csv:2", "2"]
    first = got[0][1]
    assert first.source == 'a, "quoted"\nline' and first.target == "Salut"
    assert first.status is TranslationStatus.TRANSLATED
    assert first.comments[0].context == "keep" and first.extensions == {"note": "x"}
    # A blank line is a unit with an empty source; a short row lacks its cells.
    assert got[1][1].source == "" and got[2][1].source == "short" and got[2][1].target is None
    assert extractor.layout.id_column == 0  # the byte-order mark is not part of "id"
    assert extractor.target_locale == "" and extractor.target_locales == ()


@pytest.mark.parametrize("content", [b"", b"\xef\xbb\xbf"])
def test_empty_csv(write_csv, content):
    extractor = CsvExtractor(write_csv(content))
    assert units(extractor) == [] and extractor.layout is None
    assert extractor.extract_targets() == {}


def test_header_only_sets_the_header_fields(write_csv):
    extractor = CsvExtractor(write_csv("en,fr,de\n"))
    assert units(extractor) == []
    assert extractor.source_locale == "en" and extractor.target_locales == ("fr", "de")
    assert extractor.extract_targets() == {"fr": {}, "de": {}}


def test_header_modes_and_row_numbering(write_csv):
    path = write_csv("source,target\nHello,Bonjour\n")
    assert [u for u, _ in units(CsvExtractor(path))] == ["csv:0"]
    as_data = CsvExtractor(path, options=build_import_options(include_header_as_data=True))
    assert [(u, d.source) for u, d in units(as_data)] == [("csv:0", "source"), ("csv:1", "Hello")]
    absent = CsvExtractor(path, options=build_import_options(header_mode="absent"))
    assert [d.source for _, d in units(absent)] == ["source", "Hello"]
    with pytest.raises(ValueError, match=r"^'.*table\.csv': CSV header row is required but file is empty$"):
        units(CsvExtractor(write_csv("\nx\n"), options=build_import_options(header_mode="present")))


def test_locales_from_the_file_name(write_csv):
    path = write_csv("a,b\n", name="en-fr.csv")
    inferred = CsvExtractor(path, "", "de")
    assert (inferred.source_locale, inferred.target_locale) == ("en", "de")
    given = CsvExtractor(path, "it")
    assert (given.source_locale, given.target_locale) == ("it", None)
    assert CsvExtractor(path).target_language == "fr"


def test_multi_target_rows_and_targets(write_csv):
    path = write_csv("id,en,fr,de\nk,Hi,Salut,\nk,Hey,Coucou,Hallo\nj,Yo\n")
    extractor = CsvExtractor(path)
    got = units(extractor)
    assert extractor.target_locale is None and extractor.target_locales == ("fr", "de")
    assert got[0][1].targets["de"].text is None and got[0][1].target is None
    rows = list(extractor.extract_target_rows())
    assert [list(row) for row in rows] == [["fr", "de"]] * 3
    assert rows[2]["fr"][1].target is None
    targets = extractor.extract_targets()
    assert list(targets["fr"]) == ["k", "j"] and targets["fr"]["k"].target == "Coucou"


def test_update_layout_target_fields(write_csv):
    extractor = CsvExtractor(write_csv("en,fr,de\n"))
    units(extractor)
    layout = extractor.layout
    extractor._update_layout(layout, "pt_BR")
    assert (extractor.target_locales, extractor.target_languages) == (("pt_BR",), ("pt",))
    extractor._update_layout(layout, None)
    assert extractor.target_locales == ("fr", "de") and extractor.target_language is None


def test_reading_is_lazy_and_closes_the_file(write_csv, tmp_path):
    missing = CsvExtractor(str(tmp_path / "missing.csv"))
    items = missing.extract()
    with pytest.raises(FileNotFoundError):
        next(items)
    extractor = CsvExtractor(write_csv("source\n" + "x\n" * 10))
    items = extractor._extract()
    next(items)
    frame = items.gi_frame
    items.close()
    assert items.gi_frame is None and frame is not None


@pytest.mark.parametrize(
    "content, where",
    [
        (b"source\nok\n\xff\xfe\n", "byte 0xff at offset 10 (line 3)"),
        (b"\xef\xbb\xbfa\rb\r\nc\r\xe9x\n", "byte 0xe9 at offset 10 (line 4)"),
        (b"source\n" + b"x" * (1 << 20) + b"\nok\n\xc3", "byte 0xc3 at offset 1048587 (line 4)"),
    ],
)
def test_not_utf8_is_a_value_error_naming_file_and_line(write_csv, content, where):
    path = write_csv(content)
    with pytest.raises(ValueError) as caught:
        units(CsvExtractor(path))
    assert type(caught.value) is ValueError
    assert str(caught.value) == f"CSV file {path!r} is not UTF-8 text: {where}"


@pytest.mark.parametrize("header_mode", ["auto", "absent"])
def test_bom_before_a_first_row_of_data(write_csv, header_mode):
    options = build_import_options(header_mode=header_mode)
    got = units(CsvExtractor(write_csv(b"\xef\xbb\xbfHello,Bonjour\r\nBye,Salut\r\n"), options=options))
    assert [(u, d.source) for u, d in got] == [("csv:0", "Hello"), ("csv:1", "Bye")]


def test_a_field_far_over_the_csv_default_limit_reads(write_csv):
    big = "x" * (1 << 20)
    got = units(CsvExtractor(write_csv(f'source,fr\n"{big}",{big}\n')))
    assert [(d.source, d.target) for _, d in got] == [(big, big)]


def test_extract_async(write_csv):
    extractor = CsvExtractor(write_csv("source,fr\nHi,Salut\nYo,\n"))

    async def run():
        bridge = extractor.extract_async()
        return [item async for item in bridge]

    got = asyncio.run(run())
    assert [(u, d.source, d.target) for u, d in got] == [("csv:0", "Hi", "Salut"), ("csv:1", "Yo", None)]
    assert extractor.target_locale == "fr"


def test_constructor_type_errors(write_csv):
    with pytest.raises(TypeError):
        CsvExtractor(write_csv("a\n"), options={})
    with pytest.raises(TypeError):
        CsvExtractor(3)


# --- XLSX -------------------------------------------------------------------


def test_xlsx_rows_and_cell_text(write_xlsx):
    path = write_xlsx({
        "First": [["id", "source", "target"], [None, 1.0, True], ["k", datetime.date(2024, 1, 31), None]],
        "Second": [["source"], ["other"]],
    })
    got = units(XlsxExtractor(path))
    assert [(u, d.source, d.target) for u, d in got] == [
        ("xlsx:0", "1", "True"), ("k", "2024-01-31 00:00:00", None),
    ]
    by_name = XlsxExtractor(path, options=build_import_options(sheet_name="Second", sheet_index=0))
    assert [d.source for _, d in units(by_name)] == ["other"]
    by_index = XlsxExtractor(path, options=build_import_options(sheet_index=1))
    assert [d.source for _, d in units(by_index)] == ["other"]


@pytest.mark.parametrize(
    "options, message",
    [
        ({"sheet_index": -1}, "XLSX sheet index -1 does not resolve"),
        ({"sheet_index": 1}, "XLSX sheet index 1 does not resolve"),
        ({"sheet_name": "Nope"}, "XLSX sheet 'Nope' does not resolve"),
    ],
)
def test_xlsx_sheet_errors(write_xlsx, options, message):
    path = write_xlsx({"Only": [["source"], ["x"]]})
    with pytest.raises(ValueError) as caught:
        units(XlsxExtractor(path, options=build_import_options(**options)))
    assert str(caught.value) == message


def test_xlsx_without_sheets_yields_nothing(tmp_path, monkeypatch):
    class Book:
        sheetnames: list = []
        closed = False

        def close(self):
            Book.closed = True

    import openpyxl

    path = tmp_path / "empty.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xl/workbook.xml", "<workbook/>")
    monkeypatch.setattr(xlsx, "_load_workbook", lambda handle, shared_strings: Book())
    extractor = XlsxExtractor(str(path), options=build_import_options(sheet_index=7))
    assert units(extractor) == [] and Book.closed and extractor.layout is None


def test_closing_the_items_closes_the_workbook(write_xlsx, monkeypatch):
    closed = []
    real = xlsx._load_workbook

    def tracking(handle, shared_strings):
        book = real(handle, shared_strings)
        original = book.close
        book.close = lambda: (closed.append(True), original())
        return book

    monkeypatch.setattr(xlsx, "_load_workbook", tracking)
    items = XlsxExtractor(write_xlsx({"S": [["source"], ["a"], ["b"]]})).extract()
    next(items)
    items.close()
    assert closed == [True]


# --- the workbook preflight ---------------------------------------------------


class _FakeArchive:
    def __init__(self, infos):
        self._infos = infos

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def infolist(self):
        return self._infos


def entry(name="xl/a.xml", size=10, compressed=10, flags=0, attr=0):
    info = zipfile.ZipInfo(name)
    info.file_size, info.compress_size, info.flag_bits, info.external_attr = size, compressed, flags, attr
    return info


PREFLIGHT_CASES = [
    # entries, limit overrides, expected message (None: passes)
    ([entry()] * 0 + [entry(f"e{n}") for n in range(3)], {"_MAX_ZIP_ENTRIES": 3}, None),
    ([entry(f"e{n}") for n in range(4)], {"_MAX_ZIP_ENTRIES": 3}, "XLSX package has more than 3 ZIP entries"),
    ([entry("a", 0, 0)], {}, None),
    ([entry("a", 1, 0)], {}, "suspicious compression ratio in XLSX ZIP entry: a"),
    ([entry("a", 1000, 1)], {}, None),
    ([entry("a", 1001, 1)], {}, "suspicious compression ratio in XLSX ZIP entry: a"),
    ([entry("a", 8, 8)], {"_MAX_MEMBER_BYTES": 8}, None),
    ([entry("a", 9, 9)], {"_MAX_MEMBER_BYTES": 8}, "XLSX ZIP entry exceeds its size limit: a"),
    ([entry("xl/worksheets/s.xml", 9, 9)], {"_MAX_WORKSHEET_BYTES": 8},
     "XLSX worksheet exceeds its decompression limit: xl/worksheets/s.xml"),
    ([entry("xl/sharedStrings.xml", 9, 9)], {"_MAX_SHARED_STRINGS_BYTES": 8},
     "XLSX shared strings exceed their decompression limit"),
    ([entry("a", 5, 5), entry("b", 5, 5)], {"_MAX_UNCOMPRESSED_BYTES": 10}, None),
    ([entry("a", 5, 5), entry("b", 6, 6)], {"_MAX_UNCOMPRESSED_BYTES": 10},
     "XLSX package exceeds its decompression limit"),
    ([entry("a", 6, 6), entry("b", 6, 6)], {"_MAX_COMPRESSED_BYTES": 11},
     "XLSX package exceeds its compressed size limit"),
    ([entry("a"), entry("a")], {}, "duplicate XLSX ZIP entry: a"),
    ([entry("a"), entry("A")], {}, None),
    ([entry("a", flags=1)], {}, "encrypted XLSX ZIP entries are not supported"),
    ([entry("a", attr=0o120777 << 16)], {}, "symbolic-link XLSX ZIP entry is not supported: a"),
    ([entry("xl/")], {}, None),
    ([entry("a" * 4096)], {}, None),
    ([entry("é" * 2049)], {}, "unsafe XLSX ZIP entry: "),
]


@pytest.mark.parametrize("infos, limits, message", PREFLIGHT_CASES)
def test_preflight_table(tmp_path, monkeypatch, infos, limits, message):
    path = tmp_path / "book.xlsx"
    path.write_bytes(b"PK")
    for name, value in limits.items():
        monkeypatch.setattr(xlsx, name, value)
    monkeypatch.setattr(zip_package, "BoundedZipFile", lambda *_: _FakeArchive(infos))
    if message is None:
        xlsx._preflight_workbook(path)
    else:
        with pytest.raises(ValueError) as caught:
            xlsx._preflight_workbook(path)
        assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    "name", ["/abs.xml", "xl\\a.xml", "C:a.xml", "xl//a.xml", "xl/./a.xml", "xl/../a.xml", "a\x00b", "/"],
)
def test_unsafe_member_names(name):
    with pytest.raises(ValueError) as caught:
        xlsx._validate_member_name(name)
    assert str(caught.value) == f"unsafe XLSX ZIP entry: {name!r}"


def test_preflight_on_real_packages(tmp_path, write_xlsx):
    """Hostile entries built in the test stop the read before the workbook opens."""
    good = write_xlsx({"S": [["source"], ["x"]]})
    xlsx._preflight_workbook(__import__("pathlib").Path(good))
    link = tmp_path / "link.xlsx"
    with zipfile.ZipFile(link, "w") as archive:
        info = zipfile.ZipInfo("xl/worksheets/sheet1.xml")
        info.external_attr = (0o120777) << 16
        archive.writestr(info, "../../etc/passwd")
    with pytest.raises(ValueError, match="symbolic-link"):
        units(XlsxExtractor(str(link)))
    bomb = tmp_path / "bomb.xlsx"
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("xl/sharedStrings.xml", b"\0" * 5_000_000)
    with pytest.raises(ValueError, match="suspicious compression ratio"):
        units(XlsxExtractor(str(bomb)))
    not_zip = tmp_path / "plain.xlsx"
    not_zip.write_text("source\nx\n")
    with pytest.raises(ValueError) as caught:
        units(XlsxExtractor(str(not_zip)))
    assert str(caught.value) == (
        f"XLSX file {str(not_zip)!r} is not a readable workbook: File is not a zip file"
    )


@pytest.mark.parametrize(
    "limit, far_cell, message",
    [("_MAX_SHEET_ROWS", (9, 1), "more than 5 rows"), ("_MAX_SHEET_CELLS", (2, 9), "more than 5 cells")],
)
def test_runaway_sheets_are_refused(tmp_path, monkeypatch, limit, far_cell, message):
    """Far-away cells make the reader invent empty cells: bounded, with an error."""
    monkeypatch.setattr(xlsx, limit, 5)
    path = tmp_path / "far.xlsx"
    import openpyxl

    book = openpyxl.Workbook()
    book.active.cell(row=1, column=1, value="source")
    book.active.cell(row=far_cell[0], column=far_cell[1], value="far")
    book.save(path)
    with pytest.raises(ValueError, match=message) as caught:
        units(XlsxExtractor(str(path)))
    assert str(caught.value).endswith(repr(str(path)))


def test_an_overlong_line_is_refused_not_loaded(write_csv, monkeypatch):
    from tesra.parsers.csv import extraction

    monkeypatch.setattr(extraction, "_MAX_LINE_CHARACTERS", 10)
    ok = write_csv('source\n"0123456\n789"\n')
    assert [d.source for _, d in units(CsvExtractor(ok))] == ["0123456\n789"]
    long = write_csv("source\n" + "x" * 11 + "\n", name="long.csv")
    with pytest.raises(ValueError, match="CSV line exceeds 10 characters"):
        units(CsvExtractor(long))


def test_wide_header_short_rows_keep_only_their_extras():
    from tesra import tabular as t

    layout = t.resolve_tabular_layout(
        ["source", "b", "a", "b"], 4, t.build_import_options(), "", None, "csv"
    )
    assert list(layout.extra_columns.items()) == [("b", 3), ("a", 2)]
    unit = t.make_tabular_data(["s", "1", "2"], 0, layout, "csv", None)[1]
    assert unit.extensions == {"a": "2"}
    unit = t.make_tabular_data(["s", "1", "2", "3"], 0, layout, "csv", None)[1]
    assert list(unit.extensions.items()) == [("b", "3"), ("a", "2")]


def test_extract_async_checks_its_options_at_the_call(write_csv):
    extractor = CsvExtractor(write_csv("source\nx\n"))
    with pytest.raises(TypeError):
        extractor.extract_async(tag_syntax="html")
    with pytest.raises(TypeError):
        extractor.extract_async(include_tags=1)


def test_sheet_rows_without_text_give_no_unit_and_keep_later_ids(tmp_path):
    """A lone cell far down a sheet gives one unit, not one per row above it."""
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["source", "fr"])
    sheet.append(["a", "A"])
    sheet.cell(row=5, column=2, value="only a target")
    sheet.cell(row=20000, column=1, value="far")
    path = tmp_path / "gaps.xlsx"
    book.save(path)
    got = [(u, d.source, d.target) for u, d in units(XlsxExtractor(str(path)))]
    assert got == [("xlsx:0", "a", "A"), ("xlsx:3", "", "only a target"), ("xlsx:19998", "far", None)]
    rows = list(XlsxExtractor(str(path)).extract_target_rows())
    assert [row["fr"][0] for row in rows] == ["xlsx:0", "xlsx:3", "xlsx:19998"]


def _package(tmp_path, name, change, method=zipfile.ZIP_DEFLATED):
    """A small workbook with its members changed by ``change`` (a member set to None is left out)."""
    import io

    import openpyxl

    book = openpyxl.Workbook()
    book.active.append(["source", "target"])
    book.active.append(["a", "b"])
    buffer = io.BytesIO()
    book.save(buffer)
    with zipfile.ZipFile(buffer) as archive:
        members = {info.filename: archive.read(info) for info in archive.infolist()}
    members.update(change)
    path = tmp_path / name
    with zipfile.ZipFile(path, "w", method) as archive:
        for member, data in members.items():
            if data is not None:
                archive.writestr(member, data)
    return path


SHEET = b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>%s</sheetData></worksheet>'
DAMAGED = [
    # (member changes, what the message says after the file name)
    ({"xl/workbook.xml": None}, "There is no item named 'xl/workbook.xml' in the archive"),
    ({"[Content_Types].xml": b"<Types/>"}, "File contains no valid workbook part"),
    ({"xl/workbook.xml": b"<workbook"}, "Couldn't find end of Start Tag workbook"),
    ({"xl/styles.xml": b"<styleSheet"}, "Couldn't find end of Start Tag styleSheet"),
    ({"xl/worksheets/sheet1.xml": b"<worksheet><sheetData><row"}, "unclosed token"),
    ({"xl/worksheets/sheet1.xml": SHEET % b'<row r="1"><c r="A1" t="n"><v>abc</v></c></row>'},
     "invalid literal for int()"),
    ({"xl/worksheets/sheet1.xml": SHEET % b'<row r="x"><c r="!!"><v>1</v></c></row>'},
     "could not convert string to float"),
]


@pytest.mark.parametrize("change, reason", DAMAGED)
def test_damaged_packages_are_value_errors_naming_the_file(tmp_path, change, reason):
    path = _package(tmp_path, "damaged.xlsx", change)
    with pytest.raises(ValueError) as caught:
        units(XlsxExtractor(str(path)))
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(f"XLSX file {str(path)!r} is not a readable workbook: {reason}")


def test_cut_and_corrupt_packages_are_value_errors(tmp_path):
    whole = _package(tmp_path, "whole.xlsx", {}).read_bytes()
    cut = tmp_path / "cut.xlsx"
    cut.write_bytes(whole[:-30])
    at = whole.index(b"xl/worksheets/sheet1.xml") + len("xl/worksheets/sheet1.xml") + 5
    corrupt = tmp_path / "corrupt.xlsx"
    corrupt.write_bytes(whole[:at] + bytes(byte ^ 0x55 for byte in whole[at:at + 40]) + whole[at + 40:])
    for path, reason in ((cut, "File is not a zip file"), (corrupt, "Error -3 while decompressing")):
        with pytest.raises(ValueError, match="is not a readable workbook: " + reason):
            units(XlsxExtractor(str(path)))


def test_members_other_than_stored_or_deflate_are_refused_unread(tmp_path):
    path = _package(tmp_path, "bzip2.xlsx", {}, zipfile.ZIP_BZIP2)
    with pytest.raises(ValueError) as caught:
        units(XlsxExtractor(str(path)))
    assert str(caught.value).startswith(
        f"XLSX file {str(path)!r} is refused: XLSX ZIP entry uses an unsupported compression method (12;"
    )


def test_a_part_larger_than_declared_is_not_inflated_whole(tmp_path):
    """The workbook reader reads whole parts at once: the archive under it bounds each step."""
    import tracemalloc

    path = _package(tmp_path, "lying.xlsx", {"xl/styles.xml": b"<styleSheet" + b" " * 20_000_000 + b"/>"})
    raw = bytearray(path.read_bytes())
    name = b"xl/styles.xml"
    for signature, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
        at = next(
            position - name_at for position in range(len(raw))
            if raw.startswith(name, position) and raw[position - name_at:position - name_at + 4] == signature
        )
        raw[at + size_at:at + size_at + 4] = (1000).to_bytes(4, "little")
    path.write_bytes(bytes(raw))
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="Bad CRC-32"):
            units(XlsxExtractor(str(path)))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4_000_000


@pytest.mark.parametrize("extractor", [CsvExtractor, XlsxExtractor])
@pytest.mark.parametrize("kind", ["fifo", "device", "directory"])
def test_only_regular_files_are_read(tmp_path, extractor, kind):
    """A FIFO would block the reader for ever: it is refused at once, as devices are."""
    import os

    if kind == "fifo":
        path = str(tmp_path / "pipe")
        os.mkfifo(path)
    elif kind == "device":
        path = os.devnull
    else:
        path = str(tmp_path)
    with pytest.raises(OSError) as caught:
        units(extractor(path))
    assert caught.value.filename == path
