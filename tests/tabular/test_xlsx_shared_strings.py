"""The shared-string table (in memory, spooled past a bound) that XLSX reading and regeneration look cells up in."""

from __future__ import annotations

import io
import os
import sys
import threading
import zipfile

import pytest

import tesra
from tesra.data.structure import BaseStructure, Data
from tesra.parsers.xlsx import shared_strings as xlsx_strings
from tesra.parsers.xlsx.shared_strings import MissingSharedString, _SharedStringStore
from tesra.io.atomic import AsyncExportCancelled
from tesra.parse.write import regen

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    return scratch


@pytest.fixture
def spooled(monkeypatch):
    """Every entry goes to the spool: no entry is held in memory."""
    monkeypatch.setattr(xlsx_strings, "_MEMORY_ENTRIES", 0)


def table(*items):
    return f'<sst xmlns="{NS}">{"".join(items)}</sst>'.encode()


def plain(text):
    return f"<si><t>{text}</t></si>"


def archive_with(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return zipfile.ZipFile(buffer)


def store_of(data, cancellation=None):
    archive = archive_with({"xl/sharedStrings.xml": data})
    return _SharedStringStore(archive, archive.getinfo("xl/sharedStrings.xml"), cancellation)


@pytest.mark.parametrize("memory_entries", [0, 2, 1000], ids=["spooled", "spilled", "in-memory"])
def test_texts_by_position(monkeypatch, memory_entries):
    monkeypatch.setattr(xlsx_strings, "_MEMORY_ENTRIES", memory_entries)
    data = table(
        plain("abc"),
        "<si><r><t>ab</t></r><r><rPr/><t>de</t></r></si>",
        '<si><r><t>ab</t></r><rPh sb="0" eb="1"><t>xy</t></rPh></si>',
        "<si/>",
        plain(" lead &amp; trail "),
    )
    with store_of(data) as store:
        assert [store.get(n) for n in range(5)] == ["abc", "abde", "ab", "", " lead & trail "]
        assert store[1] == "abde" and store.get(5) == MissingSharedString(5)
        if memory_entries == 0:
            # The empty string takes no row.
            assert store._connection.execute("SELECT count(*) FROM strings").fetchone() == (4,)


@pytest.mark.parametrize("bound, value, held", [
    ("_MEMORY_ENTRIES", 3, 3),
    ("_MEMORY_BYTES", 3 * (8 + sys.getsizeof("s10")), 3),
    ("_MEMORY_BYTES", 10**9, 100),
], ids=["entries", "bytes", "small-table"])
def test_a_small_table_stays_in_memory_and_a_larger_one_spills_past_the_bound(
    private_tmp, monkeypatch, bound, value, held
):
    monkeypatch.setattr(xlsx_strings, bound, value)
    texts = [f"s{n + 10}" if n % 7 else "" for n in range(100)]
    with store_of(table(*(plain(text) if text else "<si/>" for text in texts))) as store:
        assert store.get(50) == texts[50]
        queries = []
        if held < len(texts):
            store._connection.set_trace_callback(queries.append)
        # Early entries, looked up again and again, out of order, come from memory.
        assert [store.get(n) for n in (2, 0, 1, 2, 0)] == [texts[n] for n in (2, 0, 1, 2, 0)] and queries == []
        assert [store.get(n) for n in range(100)] == texts and store.get(100) == MissingSharedString(100)
        assert len(store._memory) == held
        if held == len(texts):
            assert store._directory is None and os.listdir(private_tmp) == []
        else:
            # The spool holds the entries past the bound, and only those.
            rows = store._connection.execute("SELECT min(position), count(*) FROM strings").fetchone()
            assert rows == (held if texts[held] else held + 1, sum(1 for text in texts[held:] if text))
    assert os.listdir(private_tmp) == []


def test_runs_are_joined_one_at_a_time_and_stray_texts_ignored(monkeypatch):
    monkeypatch.setattr(xlsx_strings, "_MAX_CELL_CHARACTERS", 30000)
    many = "<si>" + "<r><t>ab</t></r>" * 15000 + "</si>"
    deep = "<si><r><x:e xmlns:x='urn:x'><t>de</t><x:t>no</x:t></x:e></r><t>ep</t></si>"
    with store_of(table(f"<t>stray</t>{many}{deep}<t>stray</t>")) as store:
        assert store.get(0) == "ab" * 15000 and store.get(1) == "ep"
        assert store.get(2) == MissingSharedString(2)
    with pytest.raises(ValueError, match="30000-character limit"):
        store_of(table(many + "<si>" + "<r><t>ab</t></r>" * 15001 + "</si>")).get(0)


def test_nothing_is_made_until_a_lookup_needs_it(spooled, private_tmp):
    archive = archive_with({"a.xml": b"<a/>"})
    with _SharedStringStore(archive, None, None) as store:
        assert store.get(0) == MissingSharedString(0) and store._directory is None and os.listdir(private_tmp) == []
    with store_of(table(plain("a"))) as store:
        assert store.get(-1) == MissingSharedString(-1) and not store._loaded and os.listdir(private_tmp) == []
        assert store.get(0) == "a"
        assert os.listdir(store._directory) == ["shared-strings.sqlite3"]
        assert os.path.basename(store._directory).startswith("tesra-xlsx-strings-")
    assert os.listdir(private_tmp) == []


def test_a_miss_reads_ahead_in_one_query(spooled):
    queries = []
    with store_of(table(*(plain(f"s{n}") for n in range(100)))) as store:
        store.get(0)
        store._connection.set_trace_callback(queries.append)
        assert [store.get(n) for n in range(1, 32)] == [f"s{n}" for n in range(1, 32)] and queries == []
        assert store.get(32) == "s32" and len(queries) == 1
        assert store.get(99) == "s99" and store.get(100) == MissingSharedString(100)
        assert store.get(10**30) == MissingSharedString(10**30)
        assert 100 not in store._cache and len(store._cache) <= 256


def test_cache_keeps_the_most_recently_used(spooled, monkeypatch):
    monkeypatch.setattr(xlsx_strings, "_READ_AHEAD", 1)
    queries = []
    with store_of(table(*(plain(f"s{n}") for n in range(600)))) as store:
        store.get(0)
        store._connection.set_trace_callback(queries.append)
        for n in range(1, 257):
            store.get(n)
        assert 0 not in store._cache and len(store._cache) == 256
        store.get(1)  # a hit moves it to the recent end
        queries.clear()
        assert store.get(1) == "s1" and queries == []
        for n in range(300, 555):
            store.get(n)
        assert 1 in store._cache
        store.get(555)
        assert 1 not in store._cache


@pytest.mark.parametrize(
    "limit, value, data, message",
    [
        ("_MAX_SHARED_STRINGS", 3, table(*(plain("x") for _ in range(4))),
         "XLSX sharedStrings.xml has more than 3 entries"),
        ("_MAX_CELL_CHARACTERS", 5, table(plain("123456")), "XLSX shared string exceeds Excel's 5-character limit"),
        ("_MAX_SHARED_STRINGS_XML_BYTES", 20, table(plain("x")), "XLSX sharedStrings.xml exceeds its decompression limit"),
    ],
)
def test_limits(private_tmp, monkeypatch, limit, value, data, message):
    monkeypatch.setattr(xlsx_strings, limit, value)
    store = store_of(data)
    with pytest.raises(ValueError, match=f"^{message}$"):
        store.get(0)
    assert os.listdir(private_tmp) == [] and store.get(0) == MissingSharedString(0)
    monkeypatch.setattr(xlsx_strings, limit, value + 1 if limit != "_MAX_SHARED_STRINGS_XML_BYTES" else len(data))
    with store_of(data) as store:
        assert store.get(0) in ("x", "123456")


@pytest.mark.parametrize("scan_bytes", [1, 2, 3, 5, 7, 1 << 20])
@pytest.mark.parametrize(
    "entries, texts",
    [
        ([plain("a"), "<si/>", "<si >\n<t>b</t></si>", "<si\t/>"], ["a", "", "b", ""]),
        (['<x:si xmlns:x="%s"><x:t>a</x:t></x:si>' % NS, '<x:si xmlns:x="%s"/>' % NS,
          '<long.prefix-name:si xmlns:long.prefix-name="%s"/>' % NS, "<si/>"], ["a", "", "", ""]),
    ],
)
def test_the_entry_limit_is_counted_before_the_parse(private_tmp, monkeypatch, scan_bytes, entries, texts):
    # The start tags are counted in the inflated bytes, whatever the chunk
    # boundaries cut; a table over the limit is refused before any spool.
    monkeypatch.setattr(xlsx_strings, "_SCAN_BYTES", scan_bytes)
    monkeypatch.setattr(xlsx_strings, "_MAX_SHARED_STRINGS", 4)
    with store_of(table(*entries)) as store:
        assert [store.get(n) for n in range(5)] == [*texts, MissingSharedString(4)]
    filled = []
    monkeypatch.setattr(_SharedStringStore, "_fill", lambda *args: filled.append(args))
    store = store_of(table(*entries, "<si/>"))
    with pytest.raises(ValueError, match="^XLSX sharedStrings.xml has more than 4 entries$"):
        store.get(0)
    assert filled == [] and os.listdir(private_tmp) == []


def test_a_member_shorter_than_declared_is_refused(private_tmp):
    archive = archive_with({"xl/sharedStrings.xml": table(plain("a"))})
    info = archive.getinfo("xl/sharedStrings.xml")
    info.file_size += 10
    store = _SharedStringStore(archive, info, None)
    with pytest.raises(ValueError, match="^XLSX sharedStrings.xml size does not match its directory record$"):
        store.get(0)
    assert os.listdir(private_tmp) == []


def test_cancellation_removes_the_spool(private_tmp):
    event = threading.Event()
    event.set()
    store = store_of(table(plain("a")), event)
    with pytest.raises(AsyncExportCancelled):
        store.get(0)
    assert os.listdir(private_tmp) == []
    store.close()
    store.close()
    assert store.get(0) == MissingSharedString(0)


def test_batches_of_a_thousand(spooled, monkeypatch):
    calls = []
    real = xlsx_strings._SharedStringStore._open_spool

    def open_spool(self):
        connection = real(self)

        class Counting:
            def __getattr__(self, name):
                return getattr(connection, name)

            def executemany(self, sql, rows):
                calls.append(len(rows))
                return connection.executemany(sql, rows)

        return Counting()

    monkeypatch.setattr(xlsx_strings._SharedStringStore, "_open_spool", open_spool)
    for count, batches in ((1000, [1000]), (1001, [1000, 1])):
        calls.clear()
        with store_of(table(*(plain("x") for _ in range(count)))) as store:
            assert store.get(count - 1) == "x"
        assert calls == batches


REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE = {
    "[Content_Types].xml":
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        "</Types>",
    "_rels/.rels":
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml":
        f'<workbook xmlns="{NS}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels":
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
}


def package(path, sheet_rows, strings):
    members = dict(PACKAGE)
    members["xl/worksheets/sheet1.xml"] = f'<worksheet xmlns="{NS}"><sheetData>{sheet_rows}</sheetData></worksheet>'
    members["xl/sharedStrings.xml"] = table(*(plain(text) for text in strings)).decode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def shared_workbook(path, rows):
    """A workbook whose every cell is a shared string."""
    strings: list[str] = []
    sheet = []
    for number, row in enumerate(rows, 1):
        cells = []
        for column, text in enumerate(row):
            cells.append(f'<c r="{chr(65 + column)}{number}" t="s"><v>{len(strings)}</v></c>')
            strings.append(text)
        sheet.append(f'<row r="{number}">{"".join(cells)}</row>')
    package(path, "".join(sheet), strings)


@pytest.mark.parametrize("index", ["-1", "-3", "3", "4", "99999999999999999999"])
def test_an_index_outside_the_table_is_refused_naming_the_cell(tmp_path, private_tmp, index):
    # Read and regeneration look the cell up in the same table and refuse it
    # alike; neither takes a string counted from the end nor an empty one.
    original = tmp_path / "a.xlsx"
    rows = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
            '<row r="2"><c r="A2" t="s"><v>2</v></c></row>'
            f'<row r="4"><c r="A4" t="s"><v>2</v></c><c t="s"><v>{index}</v></c></row>')
    package(original, rows, ["en", "fr", "Hello"])
    message = (f"^XLSX file {str(original)!r} is not a readable workbook: cell B4 names shared string "
               f"{int(index)}, which its shared-string table does not hold$")
    with pytest.raises(ValueError, match=message):
        tesra.parse.xlsx(str(original), progress=False)
    doc = BaseStructure(source_locale="en", target_locale="fr", data={"xlsx:0": Data(source="Hello", target="Bonjour")})
    with pytest.raises(ValueError, match=message):
        regen.xlsx(doc, str(original), str(tmp_path / "b.xlsx"))
    assert not (tmp_path / "b.xlsx").exists() and os.listdir(private_tmp) == []


def test_reading_looks_shared_strings_up_in_the_store(tmp_path, private_tmp, monkeypatch):
    original = tmp_path / "a.xlsx"
    shared_workbook(original, [["id", "en"], ["k1", "one"], ["k2", "_x005F_x000D_ and _x0041_"]])
    seen = []
    real = _SharedStringStore.get
    monkeypatch.setattr(_SharedStringStore, "__getitem__", lambda self, index: seen.append(index) or real(self, index))
    doc = tesra.parse.xlsx(str(original), progress=False)
    assert [(key, unit.source) for key, unit in doc.data.items()] == [("k1", "one"), ("k2", "_x000D_ and A")]
    assert seen == list(range(6)) and os.listdir(private_tmp) == []


def test_regeneration_reads_shared_strings_from_the_store(tmp_path, private_tmp, monkeypatch):
    original = tmp_path / "a.xlsx"
    shared_workbook(original, [["id", "en", "fr"], ["k1", "one", "old"], ["k2", "two", "x"]])
    doc = BaseStructure(source_locale="en", target_locale="fr",
                        data={"k1": Data(source="one", target="un"), "k2": Data(source="two", target="deux")})
    output = tmp_path / "b.xlsx"
    seen = []
    real = _SharedStringStore.get
    monkeypatch.setattr(_SharedStringStore, "get", lambda self, index: seen.append(index) or real(self, index))
    monkeypatch.setattr(_SharedStringStore, "__getitem__", _SharedStringStore.get)
    regen.xlsx(doc, str(original), str(output))
    with zipfile.ZipFile(output) as archive, zipfile.ZipFile(original) as before:
        sheet = archive.read("xl/worksheets/sheet1.xml").decode()
        assert archive.read("xl/sharedStrings.xml") == before.read("xl/sharedStrings.xml")
    assert '<c r="C2" t="inlineStr"><is><t>un</t></is></c>' in sheet and "<t>deux</t>" in sheet
    assert sorted(set(seen)) == list(range(9))
    assert os.listdir(private_tmp) == []
    monkeypatch.setattr(xlsx_strings, "_MAX_SHARED_STRINGS", 2)
    with pytest.raises(ValueError, match=f"{str(original)!r}.*more than 2 entries"):
        regen.xlsx(doc, str(original), str(output := tmp_path / "c.xlsx"))
    assert not output.exists() and os.listdir(private_tmp) == []
