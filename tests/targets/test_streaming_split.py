"""The streaming target split: equivalence with the in-memory split, lifecycle, cleanup."""

import glob
import os
import threading

import pytest

from tesra.data import targets as tg
from tesra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.io.temporaries import temporary_directory

TS = TranslationStatus


def units():
    tie = TieData(id="1", type=TieType.BR, attributes={"k": "v"}, original_text="<br/>")
    return {
        "u1": Data(source="one", target="legacy", status=TS.DRAFT,
                   tags=Tags(target_tag_map={"1": tie}, target_parts=[TextPart("leg"), CodePart("1")]),
                   targets={"it": TargetData(text="uno", status=TS.APPROVED, meta=Meta(usage_count=2))}),
        "u2": Data(source="two", comments=[Comment(context="c")],
                   targets={"fr": TargetData(text="deux"), "es": TargetData(text="dos", status=TS.REVIEWED)}),
        "u3": Data(source="three"),
    }


def header(**kw):
    fields = {"source_locale": "en", "target_locale": "de", "target_locales": ("fr",),
              "export_origin": "test", "extensions": {"x": "1"}}
    fields.update(kw)
    return fields


def streaming(items=None, **kw):
    return StreamingStructure(items=iter(items if items is not None else units().items()), **header(**kw))


def read(document):
    return [(unit_id, unit) for unit_id, unit in document.items]


@pytest.fixture(autouse=True)
def private_tempdir(tmp_path, monkeypatch):
    """Spools go to a directory of this test's own, so that spools of other
    processes never count as left behind."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))


def spool_dirs():
    return set(glob.glob(os.path.join(temporary_directory(), "tesra-target-split-*")))


@pytest.mark.parametrize("include_missing", [True, False])
@pytest.mark.parametrize(
    "requested",
    [(), ("de", "it", "fr", "xx"), tuple(f"x{i}" for i in range(29)) + ("it", "de", "es"),
     tuple(f"x{i}" for i in range(30)) + ("it", "de", "es")],
    ids=["discovered", "four", "32", "33"],
)
def test_streaming_split_equals_in_memory_split(late_bound, requested, include_missing):
    expected = tg.split_targets(BaseStructure(data=units(), **header()), requested, include_missing=include_missing)
    with tg.StreamingTargetSplit(streaming(), requested, include_missing=include_missing) as split:
        assert list(split) == list(expected)
        for locale, document in split.items():
            memory = expected[locale]
            assert read(document) == list(memory.data.items())
            assert (document.target_locale, document.target_locales, document.target_language,
                    document.target_languages, document.export_origin, document.extensions) == (
                memory.target_locale, memory.target_locales, memory.target_language,
                memory.target_languages, memory.export_origin, memory.extensions)


def test_spool_files_and_source_stream(late_bound):
    with tg.StreamingTargetSplit(streaming(), ("de", "fr")) as split:
        directory = os.path.dirname(split["de"].items._path)
        assert sorted(os.listdir(directory)) == ["target-0.tesra", "target-1.tesra"]
        assert os.path.basename(directory).startswith("tesra-target-split-")
        assert os.stat(directory).st_mode & 0o777 == 0o700
    empty = StreamingStructure(items=iter(units().items()), source_locale="en", target_locale=None,
                               target_languages=("de", "fr"))
    split_object = tg.StreamingTargetSplit(empty)
    with split_object as split:
        assert list(split) == ["it", "fr", "es"]
        source = split_object._source_stream()
        assert read(source) == list(units().items())
        assert (source.target_locale, source.target_language, source.target_languages) == (None, None, ())
        assert "source.tesra" in os.listdir(os.path.dirname(source.items._path))


def test_requested_spool_has_no_source(late_bound):
    split_object = tg.StreamingTargetSplit(streaming(), ("de",))
    with split_object:
        with pytest.raises(RuntimeError, match="^streaming target split has no spooled source$"):
            split_object._source_stream()


def test_requested_locale_absent_everywhere(late_bound):
    doc = dict(target_locale=None, target_locales=())
    with tg.StreamingTargetSplit(streaming(**doc), ("xx",)) as split:
        assert [unit.target for _, unit in read(split["xx"])] == [None, None, None]
    with tg.StreamingTargetSplit(streaming(**doc), ("xx",), include_missing=False) as split:
        assert read(split["xx"]) == []
        assert os.path.exists(split["xx"].items._path)


def test_items_live_only_inside_the_block(late_bound):
    before = spool_dirs()
    with tg.StreamingTargetSplit(streaming(), ("de",)) as split:
        de = split["de"]
        assert read(de) == read(de)
        path = de.items._path
    assert spool_dirs() == before
    with pytest.raises(FileNotFoundError) as raised:
        read(de)
    assert raised.value.args == (path,)


def test_stream_cut_short_by_close_raises(late_bound):
    split_object = tg.StreamingTargetSplit(streaming(), ("de",))
    split = split_object.__enter__()
    items = iter(split["de"].items)
    next(items)
    assert len(split_object._active_iterators) == 1
    split_object.close()
    with pytest.raises(RuntimeError, match="closed while its items were being read"):
        next(items)
    # A consumer that closes its stream releases the extraction at once.
    with tg.StreamingTargetSplit(streaming(), ("de",)) as split:
        items = iter(split["de"].items)
        next(items)
        items.close()
        assert split_object._active_iterators == set()


NOT_A_PAIR = [("u", Data(source="s")), ("u2", "not a unit")]
TOO_MANY = [("u", Data(source="s", targets={f"l{i}": TargetData(text="t") for i in range(257)}))]


@pytest.mark.parametrize(
    "requested, bad_items, error",
    [((), NOT_A_PAIR, TypeError), (("de",), NOT_A_PAIR, TypeError), ((), TOO_MANY, ValueError)],
)
def test_failed_spool_leaves_nothing(late_bound, requested, bad_items, error, source_cls):
    before = spool_dirs()
    source = source_cls(bad_items)
    split_object = tg.StreamingTargetSplit(StreamingStructure(items=source, **header()), requested)
    with pytest.raises(error):
        split_object.__enter__()
    assert spool_dirs() == before
    assert source.closed >= 1
    with pytest.raises(RuntimeError, match="^streaming target split cannot be reused$"):
        split_object.__enter__()


@pytest.mark.parametrize("requested", [(), ("de", "fr")])
def test_cancellation(late_bound, requested, source_cls):
    before = spool_dirs()
    event = threading.Event()
    event.set()
    source = source_cls(units().items())
    split_object = tg.StreamingTargetSplit(StreamingStructure(items=source, **header()), requested,
                                           _cancellation=event)
    with pytest.raises(late_bound.AsyncExportCancelled):
        split_object.__enter__()
    assert spool_dirs() == before
    assert source.closed >= 1
    if not requested:  # the discovery spool checks before reading anything
        assert next(source)[0] == "u1"


def test_lifecycle(late_bound):
    split_object = tg.StreamingTargetSplit(streaming(), ("de",))
    split_object.close()
    split_object.close()
    with split_object:
        with pytest.raises(RuntimeError, match="^streaming target split is already open$"):
            split_object.__enter__()
    with pytest.raises(RuntimeError, match="^streaming target split cannot be reused$"):
        split_object.__enter__()
    with pytest.raises(ValueError, match="^target locales cannot contain an empty value$"):
        tg.StreamingTargetSplit(streaming(), ("",))
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        tg.StreamingTargetSplit(streaming(), tuple(f"l{i}" for i in range(257)))
    with pytest.raises(TypeError):
        tg.StreamingTargetSplit(BaseStructure("en", None, {}))
    with pytest.raises(TypeError):
        tg.StreamingTargetSplit(streaming(), ["de"])


def test_document_method_hands_out_an_unentered_split(late_bound):
    document = streaming()
    split_object = document.split_targets(("de", "de", "fr"))
    assert isinstance(split_object, tg.StreamingTargetSplit)
    with split_object as split:
        assert list(split) == ["de", "fr"]
