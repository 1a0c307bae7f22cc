"""The TMX extractor over the native reader, and the parallel extraction."""

import threading

import pytest

from tesra.data.structure import Data, TranslationStatus
from tesra.parsers.tmx import parallel
from tesra.parsers.tmx.extraction import TmxExtractor
from tesra.parsers.tmx.models import TmxParseMode
from tesra.parsers.tmx.parallel import TmxParallelOptions, extract_tmx_parallel

PLAIN = {"runtime_placeholders": False, "inline_placeholders": False}


@pytest.mark.parametrize(
    "word, expected",
    [("translated", TranslationStatus.TRANSLATED), (" Translated ", TranslationStatus.TRANSLATED),
     ("bogus", TranslationStatus.UNKNOWN), ("", TranslationStatus.UNKNOWN)],
)
def test_plain_record_status(write_tmx, word, expected):
    path = write_tmx(f'<tu><prop type="x-status">{word}</prop><tuv xml:lang="en"><seg>s</seg></tuv></tu>')
    [(_, unit)] = TmxExtractor(path, mode=TmxParseMode.TEXT_WITH_STATUS).extract(**PLAIN)
    assert unit.status is expected


def test_plain_record_mapping(write_tmx):
    path = write_tmx(
        '<tu tuid="u"><tuv xml:lang="en"><seg>src</seg></tuv><tuv xml:lang="de"><seg>a</seg></tuv>'
        '<tuv xml:lang="fr"><seg></seg></tuv><tuv xml:lang="de"><seg>b</seg></tuv></tu>'
        '<tu><tuv xml:lang="en"><seg>two</seg></tuv></tu>'
    )
    [(unit_id, unit), (_, second)] = TmxExtractor(path, domain="web").extract(**PLAIN)
    assert unit_id == "u" and unit.source == "src" and unit.target is None
    assert [(k, v.text, v.status) for k, v in unit.targets.items()] == [
        ("de", "b", TranslationStatus.UNKNOWN), ("fr", None, TranslationStatus.UNKNOWN)
    ]
    assert unit.extensions == {"unit_id": "u", "domain": "web"}
    assert second.extensions == {"unit_id": "", "domain": "web"}


@pytest.mark.parametrize(
    "item",
    [("u", None, 0), ("u", b"<tesra-fragment><x/></tesra-fragment>", 0)],
)
def test_bad_host_units(item):
    with pytest.raises(ValueError):
        TmxExtractor("x.tmx")._host_read_unit(item)


def test_host_unit_numbering_counts_the_units_built_natively():
    fragment = b'<tesra-fragment><!-- c --><tu><tuv xml:lang="en"><seg>a<ph/></seg></tuv></tu></tesra-fragment>'
    extractor = TmxExtractor("x.tmx", "en")
    unit_id, unit = extractor._host_read_unit(("rec", fragment, 3))
    assert (unit_id, unit.source, extractor._generated_id) == ("rec", "a", 4)


SAMPLE = (
    '<tu tuid="1"><prop type="x-status">final</prop><tuv xml:lang="en-US"><seg>Hello <ph x="1"/></seg></tuv>'
    '<tuv xml:lang="de-DE"><seg>Hallo</seg></tuv></tu>'
    '<tu><tuv xml:lang="en-US"><seg>Two</seg></tuv><tuv xml:lang="de-DE"><seg>Zwei</seg></tuv>'
    '<tuv xml:lang="fr"><seg>Deux</seg></tuv></tu>'
)
HEADER = '<header srclang="en" creationtool="Tool" creationtoolversion="2" creationdate="T"><prop type="x-po-header-flags">f</prop></header>'


def test_extract_reads_header_and_units(write_tmx):
    extractor = TmxExtractor(write_tmx(SAMPLE, header=HEADER))
    units = list(extractor.extract(**PLAIN))
    assert [(i, u.source, list(u.targets)) for i, u in units] == [
        ("1", "Hello ", ["de-DE"]), ("auto_0", "Two", ["de-DE", "fr"])
    ]
    assert units[0][1].status is TranslationStatus.APPROVED
    assert extractor.source_locale == "en"
    assert extractor.target_locales == ("de-DE", "fr")
    assert (extractor.export_origin, extractor.export_timestamp) == ("Tool 2", "T")
    assert extractor.extensions["po_header_flags"] == extractor.extensions["property.x_po_header_flags"] == "f"
    assert extractor._native_reader.closed


def test_second_pass_keeps_the_header(write_tmx):
    # Both languages are known after the first pass; the second still reads the header.
    extractor = TmxExtractor(write_tmx(SAMPLE, header=HEADER.replace('srclang="en"', 'srclang="en" tgtlang="de-DE"')))
    first = [u.source for _, u in extractor.extract(**PLAIN)]
    second = [u.source for _, u in extractor.extract(**PLAIN)]
    assert first == second
    assert (extractor.export_origin, extractor.extensions["input_format"]) == ("Tool 2", "tmx")


def test_stopping_early_closes_the_reader(write_tmx):
    extractor = TmxExtractor(write_tmx(SAMPLE))
    items = extractor.extract(**PLAIN)
    next(items)
    items.close()
    assert extractor._native_reader.closed
    extractor.close()  # nothing left to close


def test_errors_come_with_the_first_item(tmp_path, write_tmx):
    items = TmxExtractor(str(tmp_path / "missing.tmx")).extract()
    with pytest.raises(OSError):
        next(items)
    with pytest.raises(TypeError):
        TmxExtractor("x.tmx", mode="full")
    with pytest.raises(TypeError):
        TmxExtractor("x.tmx").extract(tag_syntax="native")


def test_extract_async(write_tmx):
    import asyncio

    async def collect():
        return [unit_id async for unit_id, _ in TmxExtractor(write_tmx(SAMPLE)).extract_async()]

    assert asyncio.run(collect()) == ["1", "auto_0"]


# --- parallel extraction ------------------------------------------------------------


def _snapshot(items):
    return [(unit_id, repr(unit)) for unit_id, unit in items]


@pytest.mark.parametrize(
    "options",
    [
        TmxParallelOptions(workers=2, batch_units=3),
        TmxParallelOptions(workers=4, batch_units=1, max_pending_batches=3),
        TmxParallelOptions(workers=8, max_pending_batches=1),
        TmxParallelOptions(workers=1),
        None,
    ],
)
@pytest.mark.parametrize("projection", [PLAIN, {"include_tags": True}])
def test_parallel_equals_serial(generated_tmx, options, projection):
    path = generated_tmx(60)
    serial = list(TmxExtractor(path).extract(**projection))
    if projection is PLAIN:  # the unit handed out is the one read: completed by the next form
        assert serial[3][1].plural.variant == "many 4"
    got = list(extract_tmx_parallel(path, options=options, **projection))
    assert _snapshot(got) == _snapshot(serial)


class _LazyFuture:
    def __init__(self, call):
        self._call = call

    def result(self):
        return self._call()

    def cancel(self):
        return True


class _LazyPool:
    """A pool whose workers run each batch only when its result is taken:
    the latest a real pool could, so the read-ahead window is at its widest."""

    def __init__(self, max_workers, thread_name_prefix=""):
        pass

    def submit(self, function, *args):
        return _LazyFuture(lambda: function(*args))

    def shutdown(self, wait=True, cancel_futures=False):
        pass


@pytest.mark.parametrize("projection", [PLAIN, {"include_tags": True}])
def test_parallel_plural_tracking_survives_reused_addresses(generated_tmx, monkeypatch, projection):
    # Every object at one address: the worst case of the addresses of freed
    # units being taken by the units read after them.
    monkeypatch.setattr(parallel, "id", lambda obj: 0, raising=False)
    monkeypatch.setattr(parallel, "ThreadPoolExecutor", _LazyPool)
    path = generated_tmx(60)
    serial = list(TmxExtractor(path).extract(**projection))
    options = TmxParallelOptions(workers=8, batch_units=1, max_pending_batches=8)
    got = list(extract_tmx_parallel(path, options=options, **projection))
    assert _snapshot(got) == _snapshot(serial)


def test_plural_completion_waits_for_the_first_form(generated_tmx, monkeypatch):
    # A worker that sees the first form of an entry must see it as the
    # serial reader would: not yet completed by the later form.
    seen = []
    original = parallel._project_batch

    def watching(batch, options):
        seen.extend(unit.plural.variant for _, unit in batch if unit.plural is not None)
        return original(batch, options)

    monkeypatch.setattr(parallel, "_project_batch", watching)
    path = generated_tmx(40)
    list(extract_tmx_parallel(path, options=TmxParallelOptions(workers=2, batch_units=50)))
    assert seen[0::2] == [""] * 8


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"workers": -1}, "workers must be zero \\(automatic\\) or positive"),
        ({"workers": 65}, "workers must not exceed 64"),
        ({"batch_units": 0}, "batch_units must be at least 1"),
        ({"batch_bytes": 1023}, "batch_bytes must be at least 1024"),
        ({"max_pending_batches": 0}, "max_pending_batches must be at least 1"),
    ],
)
def test_invalid_options_raise_at_the_first_request(tmp_path, fields, message):
    items = extract_tmx_parallel(str(tmp_path / "missing.tmx"), options=TmxParallelOptions(**fields))
    with pytest.raises(ValueError, match=message):
        next(items)
    TmxParallelOptions(workers=64, batch_bytes=1024).validate()


def test_resolved_workers(monkeypatch):
    for count, expected in [(16, 4), (3, 3), (1, 1), (None, 1)]:
        monkeypatch.setattr(parallel.os, "cpu_count", lambda: count)
        assert TmxParallelOptions().resolved_workers() == expected
    assert TmxParallelOptions(workers=9).resolved_workers() == 9


def test_worker_error_after_earlier_batches(generated_tmx, monkeypatch):
    original = parallel._project_batch
    calls = []
    closed = []

    def failing(batch, options):
        calls.append(threading.current_thread().name)
        if len(calls) == 3:
            raise RuntimeError("boom")
        return original(batch, options)

    monkeypatch.setattr(parallel, "_project_batch", failing)
    monkeypatch.setattr(TmxExtractor, "close", lambda self: closed.append(True))
    got = []
    with pytest.raises(RuntimeError, match="boom"):
        for pair in extract_tmx_parallel(generated_tmx(20), options=TmxParallelOptions(workers=2, batch_units=4)):
            got.append(pair)
    assert len(got) == 8 and closed == [True]
    assert all(name.startswith("tesra-tmx-project") for name in calls)


def test_closing_early_stops_reading(generated_tmx, monkeypatch):
    closed = []
    original_close = TmxExtractor.close

    def close(self):
        closed.append(self)
        original_close(self)

    monkeypatch.setattr(TmxExtractor, "close", close)
    items = extract_tmx_parallel(generated_tmx(50), options=TmxParallelOptions(workers=2, batch_units=5))
    next(items)
    items.close()
    assert len(closed) == 1 and closed[0]._native_reader.closed


def test_automatic_decision(generated_tmx, monkeypatch):
    monkeypatch.setattr(parallel.os, "cpu_count", lambda: 4)
    pools = []
    original = parallel.ThreadPoolExecutor

    def counting(*args, **kwargs):
        pools.append(kwargs)
        return original(*args, **kwargs)

    monkeypatch.setattr(parallel, "ThreadPoolExecutor", counting)
    path = generated_tmx(20)
    list(extract_tmx_parallel(path))  # short units: not worth a pool
    list(extract_tmx_parallel(path, options=TmxParallelOptions(workers=2)))
    assert pools == [{"max_workers": 2, "thread_name_prefix": "tesra-tmx-project"}]


def _unit(source, **kwargs):
    return ("id", Data(source=source, **kwargs))


def test_projection_work_threshold():
    options = parallel._ProjectionOptions(False, None, None, True, True, None)
    assert parallel._sample_warrants_parallelism([_unit("x" * 1024)] * 2, options)
    assert not parallel._sample_warrants_parallelism([_unit("x" * 1023)] * 2, options)
    assert not parallel._sample_warrants_parallelism([], options)
    off = parallel._ProjectionOptions(False, None, None, False, False, None)
    assert parallel._projection_work(_unit("x" * 5000), off) == 0


def test_estimate_counts_only_what_it_names():
    unit_id, unit = item = _unit("abc", extensions={"k": "v"})
    expected = (
        unit.__sizeof__() + unit_id.__sizeof__() + "abc".__sizeof__()
        + unit.extensions.__sizeof__() + "k".__sizeof__() + "v".__sizeof__()
        + unit.targets.__sizeof__() + unit.comments.__sizeof__()
    )
    assert parallel._estimated_item_bytes(item) == expected
    unit.status = TranslationStatus.APPROVED
    unit.meta.usage_count = 5
    assert parallel._estimated_item_bytes(item) == expected
    with pytest.raises(TypeError):
        parallel._estimated_item_bytes(("id", "not a unit"))


def test_batches_respect_both_bounds(monkeypatch):
    sizes = {"a": 300, "b": 300, "c": 424, "d": 2000, "e": 10, "f": 10}
    monkeypatch.setattr(parallel, "_estimated_item_bytes", lambda item: sizes[item[0]])
    items = [(name, None) for name in sizes]
    batches = list(parallel._iter_batches(iter(items), TmxParallelOptions(batch_bytes=1024)))
    assert [[n for n, _ in b] for b in batches] == [["a", "b", "c"], ["d"], ["e", "f"]]
    one = list(parallel._iter_batches(iter(items), TmxParallelOptions(batch_units=1)))
    assert len(one) == 6
    assert list(parallel._iter_batches(iter(()), TmxParallelOptions())) == []


def test_region_less_languages_match_their_variants_natively(write_tmx):
    path = write_tmx(
        '<tu><tuv xml:lang="en-US"><seg>Two</seg></tuv><tuv xml:lang="de-DE"><seg>Zwei</seg></tuv></tu>',
        header='<header srclang="en"/>',
    )
    extractor = TmxExtractor(path)
    [(_, unit)] = list(extractor.extract(**PLAIN))
    assert (unit.source, list(unit.targets), extractor.target_locales) == ("Two", ["de-DE"], ("de-DE",))
    [(_, unit)] = list(TmxExtractor(path, "en", "de", parse_header=False).extract(**PLAIN))
    assert (unit.source, unit.target) == ("Two", "Zwei")
