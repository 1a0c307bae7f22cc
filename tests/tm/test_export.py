"""Reading stored units back: by key, as documents, as a stream."""

import asyncio
import gc

import pytest

from tesra.data.structure import BaseStructure, Comment, Data, StreamingStructure, TargetData
from tesra.database import TranslationMemoryStream, connect_sync
from tesra.db.operations import _allocate_multilingual_key


@pytest.fixture
def memory(database):
    handle = connect_sync(database.uri, password=database.password, pool_size=1, min_size=0, timeout=5)
    handle.setup_sync()
    try:
        yield handle
    finally:
        handle.close_sync()


def load(memory, units, source="en", target="de"):
    memory.load_sync(BaseStructure(source, target, dict(units)), progress=False)


@pytest.mark.parametrize(
    ("source_locale", "target_locale", "expected"),
    [("", "", "fr, newest"), ("en", "", "fr, newest"), ("", "de", "de"), ("en", "de", "de"), ("en-gb", "", None)],
)
def test_unit_by_key_and_locales(memory, source_locale, target_locale, expected):
    load(memory, [("k", Data("Key", target="de"))])
    load(memory, [("k", Data("Key", target="fr, newest"))], target="fr")
    if expected is None:
        with pytest.raises(KeyError) as raised:
            memory.unit_sync("k", source_locale=source_locale, target_locale=target_locale)
        assert raised.value.args == ("k",)
    else:
        assert memory.unit_sync("k", source_locale=source_locale, target_locale=target_locale).target == expected


def test_newest_rows_prefer_the_translated_one(memory):
    load(memory, [("k", Data("Key", target="Schlüssel")), ("k2", Data("Other"))])
    # One load stamps both rows of k, the untranslated one it adds and the
    # translated one it updates, with the same time.
    items = iter([("k", Data("Key", target="Schlüssel")), ("k", Data("Key"))])
    memory.load_sync(StreamingStructure("en", "de", items), progress=False)
    assert memory.unit_sync("k").target == "Schlüssel"
    document = memory.to_document_sync(source_locale="en", target_locale="de")
    assert document.data["k"].target == "Schlüssel" and list(document.data) == ["k", "k2"]


def test_to_document(memory):
    load(memory, [("b", Data("B", target="b", comments=[Comment("one"), Comment("two")])), ("a", Data("A"))])
    document = memory.to_document_sync(source_locale="en", target_locale="de", include_tags=False)
    assert (document.source_locale, document.target_locale, document.target_locales) == ("en", "de", ())
    assert list(document.data) == ["a", "b"]
    assert [c.context for c in document.data["b"].comments] == ["one", "two"]
    empty = memory.to_document_sync(source_locale="en", target_locale="")
    assert (empty.target_locale, empty.data) == (None, {})


def test_multilingual_document(memory):
    load(memory, [("k", Data("Same", targets={"de": TargetData("de 1"), "fr": TargetData("fr")}))], target=None)
    load(memory, [("k", Data("Same", target="de 2")), ("k#2", Data("Taken"))])
    load(memory, [("k", Data("Other source", target="x"))], target="pt_BR")
    document = memory.to_multilingual_document_sync(source_locale="en")
    # One unit per identity; the identity with two German rows splits into
    # a unit per row, keyed past the stored key k#2.
    assert list(document.data) == ["k", "k#3", "k#4", "k#5", "k#2"]
    assert [list(d.targets.items()) for d in document.data.values()][1:4] == [
        [("de", TargetData("de 1"))], [("de", TargetData("de 2"))], [("fr", TargetData("fr"))]
    ]
    assert document.data["k"].source == "Other source" and document.data["k#2"].targets["de"].text is None
    assert (document.target_locales, document.target_languages) == (("pt-BR", "de", "fr"), ("pt", "de", "fr"))
    only_fr = memory.to_multilingual_document_sync(source_locale="en", target_locales=["fr"])
    assert only_fr.target_locales == ("fr",) and [d.targets["fr"].text for d in only_fr.data.values()] == ["fr"]
    with pytest.raises(TypeError):
        memory.to_multilingual_document_sync(source_locale="en", target_locales=None)


def test_multilingual_key_allocation():
    reserved, used, suffix = {"k", "k#2"}, set(), {}
    keys = [_allocate_multilingual_key("k", reserved, used, suffix) for _ in range(3)]
    assert keys == ["k", "k#3", "k#4"]


def test_stream_in_batches_and_closing(database, memory):
    load(memory, [(f"u{i:02d}", Data(f"s{i}", target="t", comments=[Comment(f"c{i}")])) for i in range(25)])

    async def read(batch_size, stop_after=None):
        items = []
        async with memory.stream(source_locale="en", target_locale="de", batch_size=batch_size) as stream:
            async for key, data in stream:
                items.append((key, data.comments[0].context))
                if len(items) == stop_after:
                    break
        return items

    items = asyncio.run(read(10))
    assert [k for k, _ in items] == [f"u{i:02d}" for i in range(25)] and items[3] == ("u03", "c3")
    assert len(asyncio.run(read(10, stop_after=3))) == 3
    # The one reader connection is back in the pool after each stream.
    assert memory.unit_sync("u01").target == "t"
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        memory.stream(source_locale="en", target_locale="de", batch_size=0)


def test_dropped_stream_gives_its_connection_back(memory):
    load(memory, [(f"u{i}", Data(f"s{i}", target="t")) for i in range(3)])

    async def drop():
        stream = memory.stream(source_locale="en", target_locale="de", batch_size=1)
        assert isinstance(stream, TranslationMemoryStream)
        await stream.__anext__()
        del stream
        gc.collect()

    asyncio.run(drop())
    # With a pool of one connection this waits forever (here: times out)
    # unless the dropped stream released its connection.
    assert memory.unit_sync("u1").target == "t"


def test_closed_stream_stops_at_once(memory):
    async def scenario():
        stream = memory.stream(source_locale="en", target_locale="de")
        await stream.aclose()
        await stream.aclose()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(scenario())
