"""File-to-file conversions: TMX to TMX, XLIFF and CSV on the native and the
host path, tables to XLIFF, native JSON documents to TMX and XLIFF, and the
quick-conversion functions that front them."""

from __future__ import annotations

import asyncio
import gc
import inspect
import os
from pathlib import Path

import pytest
from lxml import etree

import tesra
from tesra import exporters, importers, quick_parse
from tesra._routes import tmx as tmx_routes
from tesra._routes import tmx_files
from tesra.data.structure import ConversionStats
from tesra.logic import Tesra

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"

HEADER = (
    '<header srclang="en" tgtlang="de" creationtool="T" creationtoolversion="1" datatype="plaintext"'
    ' segtype="sentence" adminlang="en" o-tmf="x"/>'
)
PLAIN = (
    '<tu tuid="a"><tuv xml:lang="en"><seg>One &amp; &lt;two&gt;</seg></tuv>'
    '<tuv xml:lang="de"><seg>Eins</seg></tuv></tu>'
    '<tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv></tu>'
    '<tu tuid="c"><tuv xml:lang="en"><seg>Three</seg></tuv></tu>'
)
# The engine hands a unit with a property or an inline code to the host as
# complex, and then declines to convert the file natively.
RICH = PLAIN + (
    '<tu tuid="d"><prop type="x-domain">ui</prop><tuv xml:lang="en"><seg>Four<ph x="1">&lt;br/&gt;</ph>'
    '</seg></tuv><tuv xml:lang="de"><seg>Vier<ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>'
)

TABLE = "id,en,fr,de\nk,Hello,Bonjour,Hallo\nj,Bye,Salut,\n"


def tmx_text(body: str, header: str = HEADER) -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">{header}<body>{body}</body></tmx>\n'


@pytest.fixture
def tmx_path(write):
    def make(body: str = PLAIN, header: str = HEADER, name: str = "in.tmx") -> str:
        return str(write(name, tmx_text(body, header)))

    return make


@pytest.fixture
def native_calls(monkeypatch):
    """What the native conversion returned, call by call."""
    calls = []
    original = tmx_files.convert_native_path

    def spy(*args, **kwargs):
        result = original(*args, **kwargs)
        calls.append(result)
        return result

    monkeypatch.setattr(tmx_files, "convert_native_path", spy)
    return calls


def units(path: str) -> list:
    """(source, {locale: target}) of every unit, by the project's own readers."""
    read = importers.import_tmx if path.endswith(".tmx") else importers.import_xliff
    document = read(path, progress=False)
    # The readers keep a lone target either per locale or as the legacy target.
    return [
        (u.source, {k: t.text for k, t in u.targets.items()}
         or ({document.target_locale: u.target} if u.target is not None else {}))
        for u in document.data.values()
    ]


def file_languages(path: str) -> list:
    root = etree.parse(path).getroot()
    return [f.get("target-language") for f in root.iter(f"{{{XLIFF_NS}}}file")]


def counts(stats: ConversionStats) -> tuple:
    return (stats.units_read, stats.units_written, stats.input_bytes, stats.output_bytes)


# --- TMX conversions ---------------------------------------------------------------


@pytest.mark.parametrize("output, suffix", [("tmx", "tmx"), ("xliff", "xlf")])
def test_native_and_host_paths_write_what_reads_back_equal(tmx_path, tmp_path, xmllint, native_calls,
                                                           output, suffix):
    source = tmx_path()
    convert = getattr(importers, f"convert_tmx_to_{output}")
    native_target, host_target = str(tmp_path / f"native.{suffix}"), str(tmp_path / f"host.{suffix}")
    native = convert(source, native_target)
    assert native_calls == [3]
    host = tmx_routes.convert_tmx_on_host(source, host_target, output, None, None, 0.0)
    for stats, target in ((native, native_target), (host, host_target)):
        xmllint(target)
        assert type(stats) is ConversionStats
        assert (stats.units_read, stats.units_written) == (3, 3)
        assert (stats.input_bytes, stats.output_bytes) == (os.path.getsize(source), os.path.getsize(target))
        assert stats.seconds > 0
    assert units(native_target) == units(host_target) == [
        ("One & <two>", {"de": "Eins"}), ("Two", {"de": "Zwei"}), ("Three", {}),
    ]


@pytest.mark.parametrize("road", ["native", "host"])
def test_a_file_converted_onto_itself_counts_the_bytes_it_had(tmx_path, road):
    source = tmx_path()
    size = os.path.getsize(source)
    if road == "native":
        stats = importers.convert_tmx_to_xliff(source, source)
    else:
        stats = tmx_routes.convert_tmx_on_host(source, source, "xliff", None, None, 0.0)
    assert (stats.units_read, stats.input_bytes) == (3, size)
    assert stats.output_bytes == os.path.getsize(source) != size


NO_TARGET_HEADER = HEADER.replace(' tgtlang="de"', "")
# Units as translation tools write them: dates, usage counts, properties and notes.
TOOL_UNIT = (
    '<tu tuid="{i}" creationdate="20240101T000000Z" changedate="20240102T000000Z" usagecount="{i}"'
    ' lastusagedate="20240103T000000Z" creationid="bob" changeid="ann"><prop type="x-Project">p</prop>'
    '{extra}<note>  checked &amp; "ok" {i} </note><tuv xml:lang="en-US"><seg>Open {i} &lt;now&gt;</seg></tuv>'
    '<tuv xml:lang="DE-de" changedate="20240101T000000Z"><seg>{target}</seg></tuv></tu>'
)


MULTI_LANGUAGES = (
    '<tu tuid="a"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv>'
    '<tuv xml:lang="fr"><seg>Un</seg></tuv></tu>'
    '<tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="fr"><seg>Deux</seg></tuv></tu>'
)


def tool_units(extra: str = "", target: str = "Öffne", count: int = 3) -> str:
    return "".join(TOOL_UNIT.format(i=i, extra=extra if i % 2 else "", target=target) for i in range(count))


@pytest.mark.parametrize(
    "body, header",
    [
        (tool_units(), HEADER.replace('srclang="en" tgtlang="de"', 'srclang="en-us" tgtlang="de-de"')),
        (tool_units(), NO_TARGET_HEADER),
        (tool_units('<prop type="x-status">approved</prop><prop type="x-context">k</prop>'
                    '<prop type="x-previous-source">p</prop><prop type="x-note">n</prop>'), NO_TARGET_HEADER),
        (tool_units(target=""), NO_TARGET_HEADER),
        (tool_units().replace('tuid="1"', 'tuid="0"').replace('tuid="2" ', ""), NO_TARGET_HEADER),
        ('<tu tuid="s"><tuv xml:lang="en"><seg>alone</seg></tuv></tu>' + PLAIN, NO_TARGET_HEADER),
        (RICH, HEADER),
        (tool_units(target='E<bpt i="3">&lt;b&gt;</bpt>in<ept i="3">&lt;/b&gt;</ept>s'
                           '<it pos="begin">&lt;i&gt;</it><hi>x<ph>&amp;</ph></hi>'), NO_TARGET_HEADER),
    ],
    ids=["header-target", "no-header-target", "status-context-notes", "empty-targets", "repeated-and-missing-ids",
         "target-after-a-source-only-unit", "inline-placeholder", "inline-pairs-and-containers"],
)
def test_tool_written_tmx_converts_natively_as_the_host_does(tmx_path, tmp_path, xmllint, native_calls, body,
                                                              header):
    source = tmx_path(body, header)
    native_target, host_target = tmp_path / "native.xlf", tmp_path / "host.xlf"
    stats = importers.convert_tmx_to_xliff(source, str(native_target))
    assert native_calls == [stats.units_written] and stats.units_written > 0
    tmx_routes.convert_tmx_on_host(source, str(host_target), "xliff", None, None, 0.0)
    xmllint(native_target)
    assert native_target.read_bytes() == host_target.read_bytes()


@pytest.mark.parametrize(
    "output, body, header",
    [
        ("tmx", RICH, HEADER),
        ("tmx", tool_units(), HEADER),
        # The document reader keeps the last of two variants in one language.
        ("xliff", PLAIN.replace("<seg>Zwei</seg>", "<seg>Zwei</seg></tuv><tuv xml:lang='de'><seg>Z</seg>"),
         NO_TARGET_HEADER),
        ("xliff", PLAIN.replace("<seg>Zwei</seg>", "<seg>Zwei</seg></tuv><tuv xml:lang='de'><seg>Z</seg>"),
         HEADER),
    ],
    ids=["tmx-complex-unit", "tmx-tool-units", "xliff-repeated-language",
         "xliff-repeated-header-language"],
)
def test_rich_units_convert_natively_as_the_host_does(tmx_path, tmp_path, native_calls, output, body, header):
    source = tmx_path(body, header)
    native_target, host_target = tmp_path / f"native.{output}", tmp_path / f"host.{output}"
    stats = getattr(importers, f"convert_tmx_to_{output}")(source, str(native_target))
    assert native_calls == [stats.units_written]
    tmx_routes.convert_tmx_on_host(source, str(host_target), output, None, None, 0.0)
    assert native_target.read_bytes() == host_target.read_bytes()


@pytest.mark.parametrize(
    "output, body, header",
    [
        # One XLIFF file element per target language: the host splits the units.
        ("xliff", MULTI_LANGUAGES, NO_TARGET_HEADER),
        # PO data in properties is read across units, by the host.
        ("tmx", PLAIN.replace('<tu tuid="b">', '<tu tuid="b"><prop type="x-po-msgctxt">menu</prop>'), HEADER),
    ],
    ids=["xliff-several-languages", "tmx-po-data"],
)
def test_declined_conversion_takes_the_host_path(tmx_path, tmp_path, xmllint, native_calls, output, body,
                                                 header):
    source = tmx_path(body, header)
    target = str(tmp_path / f"out.{output}")
    stats = getattr(importers, f"convert_tmx_to_{output}")(source, target)
    assert native_calls == [None]
    xmllint(target)
    expected = units(source)
    assert stats.units_read == stats.units_written == len(expected)
    assert stats.output_bytes == os.path.getsize(target)
    assert units(target) == expected




# --- inline codes across formats ----------------------------------------------------


def tmx_codes(path) -> list:
    """Every inline element of a TMX's segments: name, the attributes that say
    which code it is, and its content."""
    return [(etree.QName(code).localname, code.get("pos"), code.get("type"), code.get("i"), code.text)
            for code in etree.parse(str(path)).iter("{*}bpt", "{*}ept", "{*}it", "{*}ph")]


IT_CODES = (
    '<tu tuid="a"><tuv xml:lang="en"><seg>a<it pos="begin" x="1" type="italic">&lt;I&gt;</it>b'
    '<it pos="end" x="2">&lt;/I&gt;</it></seg></tuv><tuv xml:lang="de"><seg>A<it pos="begin" x="1"'
    ' type="italic">&lt;I&gt;</it>B<it pos="end" x="2">&lt;/I&gt;</it></seg></tuv></tu>'
)


def xliff_on_both_roads(source: str, tmp_path, native_calls) -> Path:
    """The XLIFF the engine converts ``source`` to, checked against the host's."""
    native_target, host_target = tmp_path / "native.xlf", tmp_path / "host.xlf"
    stats = importers.convert_tmx_to_xliff(source, str(native_target))
    assert native_calls == [stats.units_written]
    tmx_routes.convert_tmx_on_host(source, str(host_target), "xliff", None, None, 0.0)
    assert native_target.read_bytes() == host_target.read_bytes()
    return native_target


def test_isolated_codes_stay_isolated_from_tmx_through_xliff(tmx_path, tmp_path, native_calls):
    native_target = xliff_on_both_roads(tmx_path(IT_CODES, NO_TARGET_HEADER), tmp_path, native_calls)
    back = tmp_path / "back.tmx"
    exporters.export_tmx(importers.import_xliff(str(native_target), progress=False), str(back))
    expected = [("it", "begin", "italic", None, "<I>"), ("it", "end", None, None, "</I>")] * 2
    assert tmx_codes(back) == expected


def xliff_codes(path) -> list:
    """Per segment, each code's id, pair and content, in the file's order."""
    return [[(code.get("id"), code.get("rid"), code.text) for code in segment
             if etree.QName(code).localname in ("bpt", "ept", "ph", "it", "bx", "ex", "x")]
            for segment in etree.parse(str(path)).iter(f"{{{XLIFF_NS}}}source", f"{{{XLIFF_NS}}}target")]


MOVED = (
    '<tu tuid="m"><tuv xml:lang="en"><seg><ph x="1">&lt;br/&gt;</ph>a <bpt i="1" x="2">&lt;b&gt;</bpt>b'
    '<ept i="1">&lt;/b&gt;</ept> <bpt i="2">&lt;i&gt;</bpt>c<ept i="2">&lt;/i&gt;</ept></seg></tuv>'
    '<tuv xml:lang="de"><seg><bpt i="2">&lt;i&gt;</bpt>C<ept i="2">&lt;/i&gt;</ept> <bpt i="1" x="2">&lt;b&gt;'
    '</bpt>B<ept i="1">&lt;/b&gt;</ept> A<ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>'
)


def test_a_translations_moved_codes_keep_their_source_ids_from_tmx_to_xliff(tmx_path, tmp_path, native_calls):
    native_target = xliff_on_both_roads(tmx_path(MOVED, NO_TARGET_HEADER), tmp_path, native_calls)
    source_codes, target_codes = xliff_codes(native_target)
    assert sorted(target_codes) == sorted(source_codes)
    assert [code[0] for code in target_codes] == ["c3", "c4", "2", "c2", "1"]  # a code's x is its id


# Paired codes whose partner is not in the segment, read from XLIFF: TMX has
# no lone bpt or ept, so each is written as an isolated code.
LONE_PAIRS = [
    pytest.param('<trans-unit id="1"><source>a<bx id="1" rid="r"/>bold</source></trans-unit>'
                 '<trans-unit id="2"><source>more<ex id="2" rid="r"/> end</source></trans-unit>',
                 [("it", "begin", None, None, None), ("it", "end", None, None, None)],
                 id="bx-ex-over-two-units"),
    pytest.param('<trans-unit id="1"><source>a<bpt id="1" ctype="bold">&lt;b&gt;</bpt>bold</source></trans-unit>',
                 [("it", "begin", "bold", None, "<b>")], id="bpt-without-ept"),
]


@pytest.mark.parametrize(("units_xml", "written"), LONE_PAIRS)
def test_a_code_without_its_partner_is_written_to_tmx_as_an_isolated_code(write, tmp_path, xmllint, units_xml,
                                                                         written):
    source = write("in.xlf", '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f"'
                             f' source-language="en" datatype="plaintext"><body>{units_xml}</body></file></xliff>')
    target = tmp_path / "out.tmx"
    exporters.export_tmx(importers.import_xliff(str(source), progress=False), str(target))
    xmllint(target)
    assert tmx_codes(target) == written
    importers.import_tmx(str(target), include_tags=True, progress=False)  # no pair left open


@pytest.mark.parametrize("target_language, languages", [(None, ["de", "fr"]), ("fr", ["fr"])])
def test_several_target_languages_to_xliff(tmx_path, tmp_path, xmllint, target_language, languages):
    source = tmx_path(MULTI_LANGUAGES, HEADER.replace(' tgtlang="de"', ""))
    target = str(tmp_path / "out.xlf")
    stats = quick_parse.tmx_to_xliff(source, target, target_language=target_language)
    assert stats.units_written == 2
    xmllint(target)
    assert file_languages(target) == languages


def test_tmx_to_csv_never_offers_the_native_conversion(tmx_path, tmp_path, native_calls):
    stats = importers.convert_tmx_to_csv(tmx_path(), str(tmp_path / "out.csv"))
    assert native_calls == [] and stats.units_written == 3


@pytest.mark.parametrize("name", ["tmx_to_tmx", "tmx_to_xliff", "tmx_to_csv"])
def test_tmx_conversions_through_the_quick_functions_and_their_twins(tmx_path, tmp_path, name):
    source, target = tmx_path(RICH), str(tmp_path / f"{name}.out")
    blocking = getattr(quick_parse, name)(source, target)
    awaited = asyncio.run(getattr(quick_parse.async_, name)(source, target))
    assert type(awaited) is ConversionStats
    assert counts(awaited) == counts(blocking)


def test_tmx_to_json_inside_a_running_loop_fails_and_writes_nothing(tmx_path, tmp_path, recwarn):
    async def inside():
        quick_parse.tmx_to_json(tmx_path(), tmp_path / "out.jsonl")

    with pytest.raises(RuntimeError, match="running event loop"):
        asyncio.run(inside())
    gc.collect()  # an abandoned writer coroutine would warn when it is collected
    assert not (tmp_path / "out.jsonl").exists()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


# --- atomicity -------------------------------------------------------------------------


BROKEN = RICH + '<tu tuid="e"><tuv xml:lang="en"><seg>Five</seg></tuv></tu><tu tuid="f"><tuv>'


@pytest.mark.parametrize(
    "convert",
    [
        lambda s, t: importers.convert_tmx_to_xliff(s, t),
        lambda s, t: importers.convert_tmx_to_tmx(s, t),
        lambda s, t: importers.convert_tmx_to_csv(s, t),
        lambda s, t: tmx_routes.convert_tmx_on_host(s, t, "xliff", None, None, 0.0),
        lambda s, t: tmx_routes.convert_tmx_on_host(s, t, "tmx", None, None, 0.0),
    ],
    ids=["xliff", "tmx", "csv", "xliff-host", "tmx-host"],
)
def test_failed_conversion_leaves_the_old_target(tmx_path, tmp_path, convert):
    source = tmx_path(BROKEN)
    target = tmp_path / "out" / "kept.xml"
    target.parent.mkdir()
    target.write_text("old")
    with pytest.raises(ValueError):
        convert(source, str(target))
    assert target.read_text() == "old"
    assert os.listdir(target.parent) == ["kept.xml"]


def test_failed_table_conversion_leaves_the_old_target(write, tmp_path):
    source = write("bad.csv", b"id,en,fr\nk,\xff\xfe,x\n")
    target = tmp_path / "kept.xlf"
    target.write_text("old")
    with pytest.raises(ValueError):
        importers.convert_csv_to_xliff(str(source), str(target), progress=False)
    assert target.read_text() == "old"


# --- tables to XLIFF ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "table, target_locale, languages",
    [
        (TABLE, None, ["fr", "de"]),  # several target columns, none chosen: one file element each
        (TABLE, "fr", ["fr"]),
        ("id,en\nk,Hello\nj,Bye\n", None, [None]),
    ],
    ids=["two-targets", "one-chosen", "no-target"],
)
def test_csv_to_xliff(write, tmp_path, xmllint, table, target_locale, languages):
    source = str(write("table.csv", table))
    target = str(tmp_path / "out.xlf")
    assert importers.convert_csv_to_xliff(source, target, target_locale=target_locale, progress=False) is None
    xmllint(target)
    assert file_languages(target) == languages
    document = importers.import_xliff(target, progress=False)
    assert {u.source for u in document.data.values()} == {"Hello", "Bye"}
    if target_locale == "fr":
        assert {u.source: u.target for u in document.data.values()} == {"Hello": "Bonjour", "Bye": "Salut"}


def test_csv_to_xliff_writer_choice(write, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(exporters, "export_xliff", lambda d, p: calls.append(("one", d.target_locale)),
                        raising=False)
    monkeypatch.setattr(exporters, "export_xliff_targets", lambda ds, p: calls.append(("split", list(ds))),
                        raising=False)
    source = str(write("table.csv", TABLE))
    importers.convert_csv_to_xliff(source, "unused.xlf", progress=False)
    importers.convert_csv_to_xliff(source, "unused.xlf", target_locale="de", progress=False)
    assert calls == [("split", ["fr", "de"]), ("one", "de")]


def test_xlsx_to_xliff_reads_the_chosen_sheet(tmp_path, xmllint):
    import openpyxl

    book = openpyxl.Workbook()
    book.active.append(["source"])
    book.active.append(["no"])
    book.create_sheet("B").append(["id", "en", "fr"])
    book["B"].append(["k", "Hi", "Salut"])
    book.save(tmp_path / "book.xlsx")
    path, target = str(tmp_path / "book.xlsx"), str(tmp_path / "out.xlf")
    assert importers.convert_xlsx_to_xliff(path, target, sheet_name="B", progress=False) is None
    xmllint(target)
    assert units(target) == [("Hi", {"fr": "Salut"})]
    assert quick_parse.xlsx_to_xliff(path, target, progress=False) is None  # the first sheet
    assert units(target) == [("no", {})]


def test_quick_table_conversions_and_their_twins(write, tmp_path, capsys):
    source = str(write("table.csv", TABLE))
    blocking, awaited = str(tmp_path / "b.xlf"), str(tmp_path / "a.xlf")
    assert quick_parse.csv_to_xliff(source, blocking, target_locale="de") is None
    assert "Parsing CSV" in capsys.readouterr().err
    assert asyncio.run(quick_parse.async_.csv_to_xliff(source, awaited, target_locale="de", progress=False)) is None
    assert capsys.readouterr().err == ""
    assert units(awaited) == units(blocking) == [("Hello", {"de": "Hallo"}), ("Bye", {})]


# --- native JSON documents ---------------------------------------------------------------


@pytest.fixture
def json_document(tmx_path, tmp_path):
    path = tmp_path / "doc.json"
    Tesra.from_document(importers.import_tmx(tmx_path(RICH), progress=False)).output(path)
    return path


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_from_json_blocking_and_awaited(json_document, tmp_path, xmllint, tmx_path, output):
    expected = units(tmx_path(RICH))
    blocking, awaited = str(tmp_path / f"b.{output}"), tmp_path / f"a.{output}"
    assert getattr(quick_parse, f"{output}_from_json")(str(json_document), blocking) is None
    assert asyncio.run(getattr(quick_parse.async_, f"{output}_from_json")(json_document, awaited)) is None
    for target in (blocking, str(awaited)):
        xmllint(target)
        assert units(target) == expected


# --- arguments -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, t: importers.convert_csv_to_xliff(Path(s), t), "str object expected; got PosixPath"),
        (lambda s, t: importers.convert_csv_to_xliff(s, t, target_columns=["fr"]), "mapping or None"),
        (lambda s, t: importers.convert_xlsx_to_xliff(s, t, sheet_index="0"), "int object expected"),
        (lambda s, t: importers.convert_tmx_to_xliff(s, 1), "str object expected; got int"),
        (lambda s, t: quick_parse.csv_to_xliff(s, t, progress=1), "bool object expected; got int"),
        (lambda s, t: quick_parse.xlsx_to_xliff(s, t, source_locale=None), "str object expected; got NoneType"),
        (lambda s, t: quick_parse.async_.csv_to_xliff(s, t, target_locale=1), "str or None object expected"),
        (lambda s, t: quick_parse.async_.tmx_to_xliff(s, t, source_language=b"en"), "str or None object"),
    ],
)
def test_argument_types_fail_before_anything_is_touched(write, tmp_path, call, message):
    source = str(write("table.csv", TABLE))
    target = str(tmp_path / "never.xlf")
    with pytest.raises(TypeError, match=message):
        call(source, target)  # the coroutine functions raise at the call: nothing to await
    assert not os.path.exists(target)


def test_quick_modules_publish_coroutine_twins():
    blocking = [name for name in quick_parse.__all__ if name != "async_"]
    assert quick_parse.__all__[0] == "async_" and blocking == quick_parse.async_.__all__ == sorted(blocking)
    for name in blocking:
        assert inspect.signature(getattr(quick_parse, name)) == inspect.signature(getattr(quick_parse.async_, name))
        assert inspect.iscoroutinefunction(getattr(quick_parse.async_, name))
    import tesra.convert

    assert tesra.convert.csv_to_xliff is quick_parse.csv_to_xliff


@pytest.mark.parametrize("suffix", ["tmx", "xliff"])
def test_facade_output_writes_tmx_and_xliff(tmx_path, tmp_path, xmllint, suffix):
    document = Tesra.from_document(importers.import_tmx(tmx_path(RICH), progress=False))
    target = tmp_path / f"out.{suffix}"
    document.output(target)
    xmllint(target)
    assert units(str(target)) == units(tmx_path(RICH))


@pytest.mark.parametrize("source_format, output", [("xliff", "tmx"), ("xliff", "xliff"), ("tmx", "xliff"),
                                                   ("tmx", "tmx")])
def test_public_writers_hand_a_stream_to_the_engine(tmx_path, xliff_file, tmp_path, monkeypatch, source_format,
                                                    output):
    """write.tmx / write.xliff of a streamed interchange file: the engine's
    conversion, writing what the host exporter writes from the same stream
    (a TMX stream carries no header date)."""
    from tesra import stream, write
    from tesra.parsers import interchange as bridge

    header = HEADER.replace('<header ', '<header creationdate="20240101T000000Z" ')
    if output == "xliff":
        header = header.replace('srclang="en" tgtlang="de"', 'srclang="en-US" tgtlang="de-DE"')
    body = tool_units() if output == "xliff" else PLAIN
    source = str(xliff_file) if source_format == "xliff" else tmx_path(body, header)
    calls = []
    original = bridge.convert_native_path
    monkeypatch.setattr(bridge, "convert_native_path", lambda *a, **k: calls.append(original(*a, **k)) or calls[-1])
    engine, host = tmp_path / f"engine.{output}", tmp_path / f"host.{output}"
    assert getattr(write, output)(stream.file(source), engine) is None
    assert calls == [calls[0]] and None not in calls
    getattr(exporters, f"export_{output}")(stream.file(source), str(host))
    assert engine.read_bytes() == host.read_bytes()


# A unit of several target languages, with notes of its own and of its
# targets: each XLIFF file keeps the unit's notes, then its own target's.
NOTED = (
    '<tu tuid="n"><note>unit note</note><tuv xml:lang="en"><seg>Save</seg></tuv>'
    '<tuv xml:lang="fr"><note>fr note</note><seg>Sauver</seg></tuv>'
    '<tuv xml:lang="de"><note>de note</note><seg>Sichern</seg></tuv></tu>'
)


def test_several_targets_keep_the_units_notes_in_xliff(tmx_path, tmp_path):
    source = tmx_path(NOTED, HEADER.replace(' tgtlang="de"', ""))
    routes = {
        "convert": lambda out: tesra.convert.tmx_to_xliff(source, out),
        "whole": lambda out: tesra.write.xliff(tesra.parse.file(source), out),
        "stream": lambda out: tesra.write.xliff(tesra.stream.file(source), out),
        "async": lambda out: asyncio.run(tesra.async_.write.xliff(tesra.parse.file(source), out)),
    }
    written = {}
    for name, route in routes.items():
        out = tmp_path / f"{name}.xlf"
        route(str(out))
        written[name] = out.read_bytes()
    assert len(set(written.values())) == 1, written
    root = etree.fromstring(written["convert"])
    notes = {
        file.get("target-language"): [n.text for n in file.iter(f"{{{XLIFF_NS}}}note")]
        for file in root.iter(f"{{{XLIFF_NS}}}file")
    }
    assert notes == {"fr": ["unit note", "fr note"], "de": ["unit note", "de note"]}
