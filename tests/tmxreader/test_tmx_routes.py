"""The TMX import routes, their root check and the TMX conversions."""

import asyncio
import codecs
import io

import pytest

import tesra
from tesra._routes import tmx as routes, tmx_files
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parsers.interchange import NativeInterchangeItems, try_native_interchange_export
from tesra.parsers.tmx.models import TmxParseMode
from tesra.parsers.tmx.parallel import TmxParallelOptions
from tesra.parsers.tmx.xml_root import read_root_name

HEADER = '<header srclang="en" creationtool="Tool" creationtoolversion="2" creationdate="T"/>'
BODY = (
    '<tu tuid="a"><prop type="x-status">final</prop><tuv xml:lang="en"><seg>One <ph x="1"/></seg></tuv>'
    '<tuv xml:lang="de"><seg>Eins</seg></tuv></tu>'
    '<tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv>'
    '<tuv xml:lang="fr"><seg>Deux</seg></tuv></tu>'
)


LICENCE = "<!-- Licensed under the <Licence> -- see <http://example.org> > -->\n" * 100
SUBSET = "<!DOCTYPE tmx [\n" + '<!ENTITY e "<b>]>">\n<!-- ]> -->\n<?p ]>?>\n' * 200 + "]>\n"


@pytest.mark.parametrize(
    "head, found",
    [
        (b'<?xml version="1.0"?><!-- <x> --><!DOCTYPE tmx><?pi?><tmx version="1.4">', "tmx"),
        (b"<TMX>", "tmx"),
        (b"<t:tmx xmlns:t='u'>", "tmx"),
        (b"<tmxdata/>", "tmxdata"),
        (b"", ""),
        (b"<", ""),
        (b"< tmx>", ""),
        (b"<!-- <tmx>", ""),
        (b"<!-- a > b --><tmx>", "tmx"),
        (b"<!-- a > <b --><tmx>", "tmx"),
        ("<tmx>".encode("utf-16"), "tmx"),
        (codecs.BOM_UTF8 + b"<tmx>", "tmx"),
        # Past any window: a long prolog, a name read whole across reads.
        ((LICENCE + SUBSET + "<?pi " + "x" * 70_000 + "?><tmx>").encode(), "tmx"),
        (b" " * 65_530 + b"<xliff/>", "xliff"),
        (("<!--" + "x" * 200_000 + "-->\n<TMX>").encode("utf-16"), "tmx"),
    ],
)
def test_read_root_name(head, found):
    assert read_root_name(io.BytesIO(head)) == found


def test_read_root_name_refusals():
    with pytest.raises(ValueError, match="UTF-16 XML without a byte-order mark"):
        read_root_name(io.BytesIO("<?xml?><tmx/>".encode("utf-16-le")))
    with pytest.raises(ValueError, match="name is longer than 50000 bytes"):
        read_root_name(io.BytesIO(b"<" + b"t" * 50_001 + b">"))
    assert read_root_name(io.BytesIO(b"<" + b"t" * 50_000 + b">")) == "t" * 50_000


def test_root_check_messages(write_tmx, tmp_path):
    xliff = tmp_path / "a.xlf"
    xliff.write_text("<xliff/>")
    with pytest.raises(ValueError, match=r"^Expected TMX XML root in '.*a\.xlf', found 'xliff'$"):
        routes.import_tmx(str(xliff))
    # The name is never cut, wherever it starts.
    late = tmp_path / "late.tmx"
    late.write_text("<!--" + " " * 4085 + "--><xliff/>")
    with pytest.raises(ValueError, match=r"found 'xliff'$"):
        routes.stream_tmx(str(late))
    long_name = tmp_path / "long.tmx"
    long_name.write_text("<" + "x" * 60_000 + "/>")
    with pytest.raises(ValueError, match=r"^the first element's name is longer than 50000 bytes: '.*long\.tmx'$"):
        routes.import_tmx(str(long_name))
    with pytest.raises(FileNotFoundError):
        routes.import_tmx_async(str(tmp_path / "missing.tmx"))


@pytest.mark.parametrize("progress", [True, False])
def test_import_tmx(write_tmx, capsys, progress):
    path = write_tmx(BODY, header=HEADER)
    document = routes.import_tmx(path, progress=progress, runtime_placeholders=False, inline_placeholders=False)
    shown = capsys.readouterr().err
    assert ("Parsing TMX: 2units" in shown) is progress
    assert type(document) is BaseStructure
    assert [(k, u.source) for k, u in document.data.items()] == [("a", "One "), ("b", "Two")]
    assert (document.source_locale, document.target_locale) == ("en", None)
    assert document.target_locales == ("de", "fr")
    assert (document.export_origin, document.export_timestamp) == ("Tool 2", "T")
    assert document.data["b"].targets["fr"].text == "Deux"


def test_import_tmx_parallel_and_streams_carry_the_header_only(write_tmx):
    path = write_tmx(BODY, header='<header srclang="en" tgtlang="de" creationtool="Tool" creationdate="T"/>')
    serial = routes.import_tmx(path, "en")
    parallel = routes.import_tmx_parallel(path, options=TmxParallelOptions(workers=2, batch_units=1))
    assert (parallel.export_origin, parallel.export_timestamp) == ("Tool", "T")
    assert [u.source for u in parallel.data.values()] == [u.source for u in serial.data.values()]
    for document in (routes.stream_tmx(path), routes.stream_tmx_parallel(path)):
        assert type(document) is StreamingStructure
        assert (document.target_locales, document.export_origin, document.export_timestamp) == (("de",), "Tool", "T")
        assert [unit_id for unit_id, _ in document.items] == ["a", "b"]


@pytest.mark.parametrize(
    "tool, generator",
    [
        ('creationtool="Tool" creationtoolversion="2"', "Tool 2"),
        ('creationtool="Foo" creationtoolversion="unknown"', "Foo unknown"),
        # a header that names no tool gives a catalogue no generator
        ('creationtool="unknown" creationtoolversion="unknown"', None),
        ('creationtoolversion="3"', None),
        ("", None),
        # a line break in the name stays in the field: no header field of its own
        ('creationtool="Foo&#10;Content-Type: text/plain; charset=ISO-8859-1" creationtoolversion="1"',
         "Foo Content-Type: text/plain; charset=ISO-8859-1 1"),
    ],
    ids=["named", "unknown version", "unknown", "version only", "none", "line break"],
)
def test_every_route_writes_the_header_date_and_generator_alike(write_tmx, tmp_path, tool, generator):
    body = '<tu tuid="a"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv></tu>'
    path = write_tmx(body, header=f'<header srclang="en" tgtlang="de" {tool} creationdate="20200101T120000Z"/>')
    tmx_routes = {
        "document": lambda target: tesra.write.tmx(tesra.parse.tmx(path), target),
        "stream": lambda target: tesra.write.tmx(tesra.stream.tmx(path), target),
        "host-stream": lambda target: tesra.write.tmx(routes.stream_tmx(path, domain="d"), target),
        "convert": lambda target: tesra.convert.tmx_to_tmx(path, target),
        "async": lambda target: asyncio.run(tesra.quick_parse.async_.tmx_to_tmx(path, target)),
    }
    for name, write in tmx_routes.items():
        write(str(tmp_path / f"{name}.tmx"))
        assert 'creationdate="20200101T120000Z"' in (tmp_path / f"{name}.tmx").read_text(encoding="utf-8"), name
    tesra.write.po(tesra.parse.tmx(path), str(tmp_path / "document.po"))
    tesra.write.po(tesra.stream.tmx(path), str(tmp_path / "stream.po"))
    catalogue = (tmp_path / "document.po").read_text(encoding="utf-8")
    assert (tmp_path / "stream.po").read_text(encoding="utf-8") == catalogue
    assert ('"X-Generator: ' in catalogue) is (generator is not None)
    if generator is not None:
        assert f'"X-Generator: {generator}\\n"' in catalogue


def test_stream_tmx_attaches_a_native_source_unless_a_domain_would_be_lost(write_tmx, tmp_path):
    path = write_tmx(BODY, header=HEADER)
    document = routes.stream_tmx(path, include_tags=True)
    assert isinstance(document.items, NativeInterchangeItems)
    assert try_native_interchange_export(document, str(tmp_path / "out.tmx"), "tmx") == 2
    stamped = routes.stream_tmx(path, domain="web")
    assert try_native_interchange_export(stamped, str(tmp_path / "out2.tmx"), "tmx") is None
    assert {u.extensions["domain"] for _, u in stamped.items} == {"web"}


def test_async_routes(write_tmx):
    path = write_tmx(BODY * 3, header=HEADER)

    async def run():
        units = [unit_id async for unit_id, _ in routes.import_tmx_async(path)]
        batches = [len(b) async for b in routes.import_tmx_batches_async(path, batch_size=4)]
        seen = []

        async def callback(batch):
            seen.append([unit_id for unit_id, _ in batch])

        await routes.process_tmx_async(path, callback, batch_size=5)
        return units, batches, seen

    units, batches, seen = asyncio.run(run())
    assert len(units) == 6 and batches == [4, 2]
    assert [len(b) for b in seen] == [5, 1]


def test_batch_size_errors_come_from_the_iteration(write_tmx):
    path = write_tmx(BODY, header=HEADER)
    bridge = routes.import_tmx_batches_async(path, batch_size=0)

    async def first():
        async for _ in bridge:
            pass

    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        asyncio.run(first())


def test_process_tmx_async_closes_its_reader_when_the_callback_fails(write_tmx, monkeypatch):
    from tesra.parsers.tmx.extraction import TmxExtractor

    readers = []
    original = TmxExtractor._ensure_native_reader

    def remember(self):
        reader = original(self)
        readers.append(reader)
        return reader

    monkeypatch.setattr(TmxExtractor, "_ensure_native_reader", remember)
    path = write_tmx(BODY * 50, header=HEADER)

    async def failing(batch):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        asyncio.run(routes.process_tmx_async(path, failing, batch_size=1))
    assert readers and all(reader.closed for reader in readers)


def test_route_argument_checks(write_tmx):
    path = write_tmx(BODY)
    for call in (
        lambda: routes.import_tmx(path, mode="full"),
        lambda: routes.import_tmx(path, progress=1),
        lambda: routes.stream_tmx(path, include_tags="yes"),
        lambda: routes.import_tmx_parallel(path, options={}),
        lambda: routes.import_tmx(__import__("pathlib").Path(path)),
    ):
        with pytest.raises(TypeError):
            call()


# Plain units and one target locale: the native converter takes them.
PLAIN_BODY = (
    BODY.replace('<prop type="x-status">final</prop>', "").replace('<ph x="1"/>', "")
    .replace('<tuv xml:lang="fr"><seg>Deux</seg></tuv>', "")
)


def test_native_conversions_read_back_equal(write_tmx, tmp_path):
    path = write_tmx(PLAIN_BODY, header=HEADER.replace('srclang="en"', 'srclang="en" tgtlang="de"'))
    for function, suffix in ((tmx_files.convert_tmx_to_tmx, "tmx"), (tmx_files.convert_tmx_to_xliff, "xlf")):
        target = tmp_path / f"out.{suffix}"
        stats = function(path, str(target))
        assert (stats.units_read, stats.units_written) == (2, 2)
        assert stats.output_bytes == target.stat().st_size > 0
    again = routes.import_tmx(str(tmp_path / "out.tmx"), progress=False)
    original = routes.import_tmx(path, progress=False)
    assert [(u.source, {k: t.text for k, t in u.targets.items()}) for u in again.data.values()] == [
        (u.source, {k: t.text for k, t in u.targets.items()}) for u in original.data.values()
    ]


def test_host_conversion_counts_what_the_exporter_drew(write_tmx, tmp_path, monkeypatch):
    path = write_tmx(BODY, header=HEADER)
    drawn = []

    def exporter(document, target):
        drawn.extend(unit_id for unit_id, _ in document.items)

    monkeypatch.setattr("tesra.exporters.csv.export_csv", exporter)
    stats = routes.convert_tmx_on_host(path, str(tmp_path / "none.csv"), "csv", None, "de", 0.0)
    assert (stats.units_read, stats.units_written, stats.output_bytes) == (2, 2, 0)
    assert drawn == ["a", "b"] and stats.input_bytes > 0


def test_mode_text_reads_no_properties(write_tmx):
    path = write_tmx(BODY, header=HEADER)
    document = routes.import_tmx(path, mode=TmxParseMode.TEXT, progress=False)
    assert document.data["a"].status.value == "unknown"
