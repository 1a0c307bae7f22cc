"""The bulk load on a real server: the merge, the regressions, the handle."""

import asyncio
import logging
import threading
import time
from collections import defaultdict

import psycopg
import pytest
from psycopg.rows import class_row

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
)
from tesra.data.tag_types import TieData, TieType
from tesra.database import connect, connect_sync
from tesra.db import queries
from tesra.db.schema import earlier_partition_name_for_locale, partition_name_for_locale
from tesra.db.models import CommentFetchRow, PartFetchRow, TagFetchRow, UnitFetchRow, UnitWithChildren
from tesra.db.serialization import deserialize_unit


def doc(*units, target="de"):
    return BaseStructure("en", target, {key: data for key, data in units})


def rows(database, columns="unit_key, source_text, target_text, usage_count"):
    with database.owner() as conn:
        return conn.execute(f"SELECT {columns} FROM translation_units ORDER BY unit_key, target_text").fetchall()


def read_back(database, source="en", target="de"):
    """The stored units of a locale pair, rebuilt through the lookup statements."""
    with database.owner() as conn:
        units = conn.cursor(row_factory=class_row(UnitFetchRow)).execute(
            queries.FETCH_UNITS_QUERY, (source, target)
        ).fetchall()
        ids = [u.id for u in units]
        children = {}
        for name, query, cls in (
            ("tags", queries.FETCH_TAGS_FOR_UNITS_QUERY, TagFetchRow),
            ("parts", queries.FETCH_PARTS_FOR_UNITS_QUERY, PartFetchRow),
            ("comments", queries.FETCH_COMMENTS_FOR_UNITS_QUERY, CommentFetchRow),
        ):
            grouped = defaultdict(list)
            for row in conn.cursor(row_factory=class_row(cls)).execute(query, (ids,)):
                grouped[row.unit_id].append(row)
            children[name] = grouped
    return [
        deserialize_unit(UnitWithChildren(u, children["tags"][u.id], children["parts"][u.id], children["comments"][u.id]))
        for u in units
    ]


def load(memory, document, **options):
    return memory.load_sync(document, progress=False, **options)


def test_merge(database, memory):
    unit = Data("Hello", target="Hallo", previous_context=AdjacentContext(source="Before"))
    first = load(memory, doc(("u1", unit)))
    assert (first.units_read, first.units_written) == (1, 1)
    (stored_id,) = rows(database, "id")[0]

    load(memory, doc(("u1", unit)))  # the same unit again: usage rises, no row added
    load(memory, doc(("renamed", Data("HELLO", target="Hallo", previous_context=AdjacentContext(source="BEFORE")))))
    assert rows(database, "id, unit_key, source_text, usage_count") == [(stored_id, "renamed", "HELLO", 2)]

    load(memory, doc(("u1", Data("Hello", target="Hallo!", previous_context=AdjacentContext(source="Before")))))
    load(memory, doc(("u1", Data("Hello", previous_context=AdjacentContext(source="Before")))))
    assert rows(database) == [("renamed", "HELLO", "Hallo", 2), ("u1", "Hello", "Hallo!", 0), ("u1", "Hello", None, 0)]


def test_untranslated_units_merge_by_key(database, memory):
    load(memory, doc(("k", Data("Open")), target=None))
    load(memory, doc(("other", Data("Open", extensions={"x": "1"})), target=None))
    load(memory, doc(("k", Data("OPEN")), target=None))
    assert rows(database, "unit_key, source_text, source_match_text, usage_count") == [
        ("k", "Open", "open", 1),
        ("other", "Open", "open", 0),
    ]


def test_in_batch_repeats_and_the_server_s_letter_case(database, memory):
    # Python lower-cases the final sigma differently from the server; the two
    # sources are one unit for the stored hash, so they must merge, not abort.
    stats = load(
        memory,
        doc(("a", Data("ΟΔΟΣ", target="street")), ("b", Data("οδοσ", target="street")), ("c", Data("ΟΔΟΣ", target="street"))),
    )
    assert (stats.units_read, stats.units_written) == (3, 1)
    assert rows(database) == [("a", "ΟΔΟΣ", "street", 0)]
    same_in_batches = load(memory, doc(("a", Data("x", target="y")), ("b", Data("x", target="y"))), batch_size=1)
    assert same_in_batches.units_written == 2 and rows(database)[1] == ("b", "x", "y", 1)


def test_a_copy_of_new_units_that_meets_a_twin_is_merged_batch_by_batch(database, memory, monkeypatch):
    """New translated units go straight to the stored tables, many batches in
    one copy; an untranslated unit is merged on its own between two copies,
    and a twin (of a unit of an earlier batch of the same copy, in another
    letter case, or of a stored one) undoes its copy, whose batches are then
    merged one by one."""
    from tesra.db.operations import TranslationMemory

    load(memory, doc(("old", Data("Old", target="Alt", comments=[Comment("old")]))))
    flush, merged = TranslationMemory._flush_batch, []

    async def counting_flush(self, conn, batch):
        merged.append(len(batch))
        return await flush(self, conn, batch)

    monkeypatch.setattr(TranslationMemory, "_flush_batch", counting_flush)
    units = [
        ("n0", Data("New 0", target="Neu 0", comments=[Comment("n0")])),
        ("n1", Data("New 1", target="Neu 1", comments=[Comment("n1")])),
        ("u", Data("Untranslated")),
        ("n2", Data("New 2", target="Neu 2")),
        ("N1", Data("NEW 1", target="Neu 1", comments=[Comment("again")])),
        ("old", Data("OLD", target="Alt", comments=[Comment("new")])),
        ("n3", Data("New 3", target="Neu 3")),
    ]
    stats = load(memory, StreamingStructure("en", "de", iter(units)), batch_size=1)
    assert (stats.units_read, stats.units_written) == (7, 7)
    assert merged == [1, 1, 1, 1, 1]  # the untranslated unit, then the four batches of the undone copy
    assert rows(database, "unit_key, source_text, usage_count") == [
        ("N1", "NEW 1", 1), ("n0", "New 0", 0), ("n2", "New 2", 0), ("n3", "New 3", 0), ("old", "OLD", 1),
        ("u", "Untranslated", 0),
    ]
    comments = {key: [c.context for c in data.comments] for key, data in read_back(database)}
    assert comments == {"N1": ["again"], "n0": ["n0"], "n2": [], "n3": [], "old": ["new"], "u": []}


@pytest.mark.parametrize("batch_size", [5000, 1])
def test_contexts_that_join_alike_are_one_unit(database, memory, batch_size):
    # The merge key hashes source and context joined with "|", so these two
    # are one unit to it: the second is dropped from its batch, or, in a
    # batch of its own, updates the first and replaces its children.
    first = Data("Save", target="Sichern", comments=[Comment("first")],
                 previous_context=AdjacentContext(source="a|b"), next_context=AdjacentContext(source="c"))
    second = Data("SAVE", target="Sichern", comments=[Comment("second")],
                  previous_context=AdjacentContext(source="A"), next_context=AdjacentContext(source="b|C"))
    stats = load(memory, doc(("1", first), ("2", second)), batch_size=batch_size)
    stored = rows(database, "unit_key, source_text, previous_source, next_source, usage_count")
    ((key, data),) = read_back(database)
    if batch_size == 1:
        assert stats.units_written == 2 and stored == [("2", "SAVE", "A", "b|C", 1)]
        assert [c.context for c in data.comments] == ["second"]
    else:
        assert stats.units_written == 1 and stored == [("1", "Save", "a|b", "c", 0)]
        assert [c.context for c in data.comments] == ["first"]


def test_long_targets_and_signatures_are_stored(database, memory):
    long_target = "Ziel " * 2000
    many_placeholders = " ".join(f"%{i}$s" for i in range(1, 400))
    load(memory, doc(("long", Data("short", target=long_target)), ("sig", Data(many_placeholders, target="t"))))
    load(memory, doc(("long", Data("short", target=long_target))))
    with database.owner() as conn:
        signatures = conn.execute("SELECT length(placeholder_signature) FROM translation_units").fetchall()
    assert max(s for (s,) in signatures) > 3000
    assert [r[3] for r in rows(database)] == [1, 0]


def test_reload_replaces_reserved_keys_and_children(database, memory):
    plural = Data("One file", target="Eine Datei", plural=Plural("files"), comments=[Comment("a"), Comment("b")],
                  extensions={"keep": "1"})
    load(memory, doc(("p", plural)))
    load(memory, doc(("p", Data("One file", target="Eine Datei", comments=[Comment("only")]))))
    ((key, data),) = read_back(database)
    assert data.plural is None and data.extensions == {"keep": "1"}
    assert [c.context for c in data.comments] == ["only"]


@pytest.mark.parametrize("target", ["Eine Datei", None])
@pytest.mark.parametrize("apart", [False, True])
def test_a_repeat_replaces_the_children_of_the_unit_stored_before(database, memory, target, apart):
    # The repeat comes in a later batch of the same load, or in a later load;
    # translated units merge by their key, untranslated ones by unit key.
    # It brings comments but no inline tags: the stored unit's tags and
    # segment parts go, another unit's stay.
    tie = TieData("1", TieType("b.open"), {}, "<b>")
    tags = Tags({"1": tie}, {}, [TextPart("One "), CodePart("1")], [])
    first = Data("One file", target=target, comments=[Comment("a"), Comment("b")], tags=tags)
    again = Data("One file", target=target, comments=[Comment("only")])
    other = Data("Other", comments=[Comment("kept")], tags=tags)
    if apart:
        load(memory, doc(("p", first), ("q", other)))
        load(memory, doc(("p", again)), batch_size=1)
    else:
        load(memory, StreamingStructure("en", "de", iter([("p", first), ("q", other), ("p", again)])), batch_size=1)
    stored = dict(read_back(database))
    assert {key: [c.context for c in data.comments] for key, data in stored.items()} == {"p": ["only"], "q": ["kept"]}
    assert stored["p"].tags is None
    assert stored["q"].tags is not None and list(stored["q"].tags.source_tag_map) == ["1"]


@pytest.mark.parametrize("text", ["tab\there", "line\nbreak\r\n", "back\\slash \\N \\t", "\\N", "", "Grüße ✓ \U0001F600"])
def test_text_the_staging_copy_escapes_comes_back_unchanged(database, memory, text):
    unit = Data(
        "s " + text,
        target=text or None,
        previous_context=AdjacentContext(unit_id="p", source=text),
        comments=[Comment(text), Comment("after " + text)],
        extensions={"k": text, "\\" + text: "\\"},
    )
    load(memory, doc(("u " + text, unit)))
    ((key, data),) = read_back(database)
    assert key == "u " + text and data.source == "s " + text and data.target == (text or None)
    assert data.previous_context.source == (text or None)
    assert [c.context for c in data.comments] == [text, "after " + text]
    assert data.extensions == {"k": text, "\\" + text: "\\"}


@pytest.mark.parametrize(
    "data",
    [
        Data("plain", target="schlicht", previous_context=AdjacentContext(unit_id="p", source="before")),
        Data("untranslated"),
        Data("tab\there", target="back\\slash"),
        Data("s", target="t", previous_context=AdjacentContext(source="line\nend")),
        Data("carriage\rreturn", target="t"),
        Data("s", target="\\N", extensions={"k\t": "v\\"}),
        Data("Grüße ✓", target="\U0001F600", plural=Plural("one", 3)),
        Data("s", plural=Plural("other")),
    ],
)
def test_the_unit_line_is_the_generic_row_line(data):
    from tesra.db.load import _UNIT_FIELDS, _UNITS, _unit_copy_row
    from tesra.db.serialization import serialize_unit

    unit = serialize_unit("u", data, "en", "de").unit
    assert _unit_copy_row(tuple(getattr(unit, name) for name in _UNIT_FIELDS)) == _UNITS.copy_row(unit)


def test_comments_keep_their_order(database, memory):
    comments = [Comment(f"note {i}") for i in range(12)]
    load(memory, doc(("u", Data("s", target="t", comments=comments))))
    ((_, data),) = read_back(database)
    assert [c.context for c in data.comments] == [f"note {i}" for i in range(12)]


def test_read_back_round_trip_per_locale(database, memory):
    unit = Data("Save", targets={"de": TargetData("Speichern"), "fr": TargetData("Enregistrer")})
    stats = load(memory, BaseStructure("en", None, {"save": unit}))
    assert stats.units_read == 2
    assert [(k, d.target) for k, d in read_back(database, target="fr")] == [("save", "Enregistrer")]


@pytest.mark.parametrize(
    "bad", [Data("nul\x00", target="t"), Data("s", target="lone \udc00"), Data("s", extensions={"k": "\x00"})]
)
def test_unstorable_text_fails_the_whole_load(database, memory, bad):
    units = [(f"ok{i}", Data(f"fine {i}", target="t")) for i in range(5)] + [("broken", bad)]
    with pytest.raises(ValueError, match="'broken' cannot be stored"):
        load(memory, doc(*units), batch_size=2)
    assert rows(database) == []


def test_failing_walk_rolls_everything_back_and_closes_the_reader(database, memory):
    closed = []

    def items():
        try:
            for i in range(5):
                yield f"u{i}", Data(f"s{i}", target="t")
            raise OSError("reader failed")
        finally:
            closed.append(True)

    with pytest.raises(OSError, match="reader failed"):
        load(memory, StreamingStructure("en", "de", items()), batch_size=2)
    assert rows(database) == [] and closed == [True]


def test_load_stopped_while_the_next_batch_is_built(database, memory, monkeypatch):
    """The next batch is built in a worker thread while the server merges the
    current one (untranslated units), or while it stores the units copied
    before it (new translated units): a failing merge and a cancelled load
    both wait for it, close the source and store nothing."""
    from tesra.db.operations import TranslationMemory

    closed, building = [], threading.Event()

    def items(target=None, at=6):
        try:
            for i in range(1000):
                if i == at:
                    building.set()
                    time.sleep(0.2)  # still building when the merge fails or the load is cancelled
                yield f"u{i}", Data(f"s{i}", target=target)
        finally:
            closed.append(True)

    flush = TranslationMemory._flush_batch
    flushed = []

    async def failing_flush(self, conn, batch):
        flushed.append(len(batch))
        if len(flushed) == 2:
            raise psycopg.errors.DiskFull("no space left")
        return await flush(self, conn, batch)

    monkeypatch.setattr(TranslationMemory, "_flush_batch", failing_flush)
    with pytest.raises(psycopg.errors.DiskFull):
        load(memory, StreamingStructure("en", "de", items()), batch_size=3)
    assert rows(database) == [] and closed == [True]
    monkeypatch.setattr(TranslationMemory, "_flush_batch", flush)

    async def cancelled():
        async with await connect(database.uri, password=database.password, min_size=0) as handle:
            task = asyncio.ensure_future(
                handle.load(StreamingStructure("en", "de", items(target, at)), batch_size=3, progress=False)
            )
            await asyncio.to_thread(building.wait)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

    # The copy of new units is stopped where its thread builds a later batch.
    for target, at in ((None, 6), ("t", 30)):
        closed.clear()
        building.clear()
        asyncio.run(cancelled())
        assert rows(database) == [] and closed == [True]


def test_the_byte_bound_cuts_a_load_and_refuses_an_oversized_unit(database, memory, monkeypatch):
    from tesra.db.load import _LoadBatches, _serialized_unit_bytes
    from tesra.db.serialization import serialize_unit

    units = [(f"u{i}", Data(f"source {i}\tand a tab", target=f"Ziel {i} ✓")) for i in range(4)]
    size = _serialized_unit_bytes(serialize_unit("u0", units[0][1], "en", "de"))
    build, built = _LoadBatches._next, []

    def counting_build(self):
        batch = build(self)
        if batch is not None:
            built.append(len(batch))
        return batch

    monkeypatch.setattr(_LoadBatches, "_next", counting_build)
    assert load(memory, doc(*units), max_batch_bytes=2 * size).units_written == 4
    assert built == [2, 2]
    stored = rows(database)
    big = ("menu.title", Data("x" * 2 * size, target="t"))
    with pytest.raises(ValueError, match=r"^translation-memory unit 'menu.title' requires \d+ serialized bytes"):
        load(memory, doc(("new", Data("new", target="neu")), *units, big), max_batch_bytes=size)
    assert built[2:] == [1, 1, 1, 1] and rows(database) == stored


def test_empty_document_and_log_lines(database, memory, caplog):
    with caplog.at_level(logging.INFO, "tesra"):
        stats = load(memory, BaseStructure("en", None, {}, target_locales=("de", "fr")))
    assert (stats.units_read, stats.units_written) == (0, 0)
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Loading data (source_locale=en, target_locale=de,fr)"
    assert messages[1].startswith("Loaded 0 units (0 written) in ")


def test_new_partition_does_not_lock_the_table_for_the_load(database, memory):
    load(memory, doc(("seed", Data("seed", target="t"))))
    probes = []

    def items():
        for i in range(4):
            if i == 2:
                # Mid-load, another session reads the table without waiting.
                with database.owner() as other:
                    other.execute("SET lock_timeout = '2s'")
                    probes.append(other.execute("SELECT count(*) FROM translation_units").fetchone()[0])
            yield f"u{i}", Data(f"s{i}", target="t")

    load(memory, StreamingStructure("pt-BR", "de", items()), batch_size=1)
    assert probes == [1]
    partition = partition_name_for_locale("pt-BR")
    with database.owner() as conn:
        assert conn.execute("SELECT value FROM _tesra_meta WHERE key = 'partition:pt-BR'").fetchone() == (partition,)
        assert conn.execute(f"SELECT count(*) FROM {partition}").fetchone() == (4,)


# Two locales of one readable form whose digests share their first 8 digits:
# under 8-digit names both were "tu_en_us_fc5192bc".
COLLIDING = ("en\u21b3\u24cbus", "en\u21e4\u2635us")


def partition_of(database, locale):
    with database.owner() as conn:
        return {
            row[0] for row in conn.execute(
                "SELECT DISTINCT tableoid::regclass::text FROM translation_units WHERE source_locale = %s", (locale,)
            )
        }


@pytest.fixture
def stored_as_given(monkeypatch):
    """Locales stored as given, as earlier releases stored them: a locale
    that is no language tag is refused now, but its partition is still
    named and found."""
    import tesra.db.locales as locales

    monkeypatch.setattr(locales, "_canonical", lambda locale: locale)


@pytest.mark.usefixtures("stored_as_given")
def test_locales_of_one_short_digest_get_partitions_of_their_own(database, memory):
    assert len({earlier_partition_name_for_locale(locale) for locale in COLLIDING}) == 1
    for locale in COLLIDING:
        load(memory, BaseStructure(locale, "de", {"u": Data(f"from {locale}", target="t")}))
    for locale in COLLIDING:
        assert partition_of(database, locale) == {partition_name_for_locale(locale)}


@pytest.mark.usefixtures("stored_as_given")
def test_partitions_of_earlier_releases_stay_in_use(database, memory):
    earlier = earlier_partition_name_for_locale("fr")
    with database.owner() as conn:
        conn.execute(f"CREATE TABLE {earlier} PARTITION OF translation_units FOR VALUES IN ('fr')")
        # The second of a colliding pair: its rows went to the default partition.
        conn.execute(
            "INSERT INTO translation_units (unit_key, source_text, target_text, source_locale, target_locale,"
            " source_match_text, placeholder_signature) VALUES ('old', 'Old', 'Alt', %s, 'de', 'old', '')", (COLLIDING[1],),
        )
    load(memory, BaseStructure("fr", "de", {"u": Data("Ouvrir", target="Öffnen")}))
    load(memory, BaseStructure(COLLIDING[1], "de", {"u": Data("New", target="Neu")}))
    assert partition_of(database, "fr") == {earlier}
    assert partition_of(database, COLLIDING[1]) == {"tu_default"}
    with database.owner() as conn:
        stored = dict(conn.execute("SELECT key, value FROM _tesra_meta WHERE key LIKE 'partition:%'").fetchall())
    assert stored == {"partition:fr": earlier, "partition:" + COLLIDING[1]: "tu_default"}


def test_a_name_taken_by_another_locale_is_refused(database, memory):
    name = partition_name_for_locale("it")
    with database.owner() as conn:
        conn.execute(f"CREATE TABLE {name} PARTITION OF translation_units FOR VALUES IN ('xx')")
    closed = []

    def items():
        # The first batch is being built while the partition is looked for:
        # the refused load waits for it and closes the source.
        try:
            time.sleep(0.2)
            yield "u", Data("Apri", target="Öffnen")
        finally:
            closed.append(True)

    with pytest.raises(RuntimeError, match=f"^partition name {name} of source locale 'it' is taken"):
        load(memory, StreamingStructure("it", "de", items()))
    assert closed == [True]


@pytest.mark.usefixtures("stored_as_given")
@pytest.mark.parametrize("quoted", ["o'x", "back\\slash"])
def test_locales_that_need_quoting_find_their_partition_again(database, memory, quoted):
    for text in ("one", "two"):
        load(memory, BaseStructure(quoted, "de", {text: Data(text, target=text)}))
    assert partition_of(database, quoted) == {partition_name_for_locale(quoted)}


def test_load_bounds_and_argument_types(memory):
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        load(memory, doc(), batch_size=0, max_batch_bytes=0)
    with pytest.raises(ValueError, match="^max_batch_bytes must be at least 1$"):
        load(memory, doc(), max_batch_bytes=0)
    with pytest.raises(TypeError):
        memory.load(doc(), project=None)
    with pytest.raises(TypeError):
        memory.load({"not": "a document"})


def test_staging_tables_are_made_once_per_transaction(database, memory):
    async def twice():
        async with memory._pools.writer.connection() as conn, conn.transaction():
            await memory._create_temp_tables(conn)
            await memory._create_temp_tables(conn)

    with pytest.raises(psycopg.errors.DuplicateTable):
        memory._run_sync(twice(), "test")


def test_blocking_sequence_in_one_thread(database):
    memory = connect_sync(database.uri, password=database.password, pool_size=1, min_size=0)
    memory.setup_sync(partitioned=False)
    assert memory.load_sync(doc(("u", Data("s", target="t"))), progress=False).units_written == 1
    assert [r.translation for r in memory.match_sync(source="s", source_locale="en", target_locale="de")] == ["t"]
    with database.owner() as conn:  # a flat memory makes no partitions
        assert conn.execute("SELECT count(*) FROM _tesra_meta WHERE key LIKE 'partition:%'").fetchone() == (0,)
    memory.close_sync()
    memory.close_sync()  # a second close does no harm
    with pytest.raises(Exception):
        memory.load_sync(doc(("u", Data("s", target="t"))), progress=False)


def test_a_close_refused_inside_an_event_loop_leaves_the_handle_working(database, memory):
    async def inside():
        with pytest.raises(RuntimeError, match="running event loop"):
            memory.close_sync()

    asyncio.run(inside())
    assert memory.load_sync(doc(("u", Data("s", target="t"))), progress=False).units_written == 1
    pools = memory._pools
    memory.close_sync()
    assert (pools.writer.closed, memory._loop_thread) == (True, None)


def test_blocking_handle_serves_another_event_loop(database, memory):
    async def elsewhere():
        return await memory.load(doc(("u", Data("s", target="t"))), progress=False)

    assert asyncio.run(elsewhere()).units_written == 1


def test_asynchronous_handle(database):
    async def scenario():
        async with await connect(database.uri, password=database.password, min_size=0) as memory:
            await memory.setup()
            stats = await memory.load(doc(("u", Data("s", target="t"))), progress=False)
            with pytest.raises(RuntimeError, match="running event loop"):
                memory.load_sync(doc())
            return stats, memory

    stats, memory = asyncio.run(scenario())
    assert stats.units_written == 1 and rows(database) == [("u", "s", "t", 0)]


# --- a load into an empty memory builds the indexes once, at its end ---

SCHEMA_OBJECTS = """
SELECT 'index', tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public'
UNION ALL
SELECT 'constraint', conrelid::regclass::text, conname, pg_get_constraintdef(oid) || ' ' || convalidated
FROM pg_constraint WHERE connamespace = 'public'::regnamespace
UNION ALL
SELECT 'attached', inhparent::regclass::text, inhrelid::regclass::text, '' FROM pg_inherits
UNION ALL
SELECT 'clustered', indrelid::regclass::text, indexrelid::regclass::text, '' FROM pg_index WHERE indisclustered
UNION ALL
SELECT 'statistics', attrelid::regclass::text, attname, attstattarget::text
FROM pg_attribute WHERE attstattarget >= 0 AND attrelid IN (SELECT indexrelid FROM pg_index)
ORDER BY 1, 2, 3, 4
"""


def schema_objects(database):
    with database.owner() as conn:
        return conn.execute(SCHEMA_OBJECTS).fetchall()


def units(count, fail_at=None):
    for i in range(count):
        if i == fail_at:
            raise OSError("reader failed")
        yield f"u{i}", Data(f"Open file {i}", target=f"Datei {i} öffnen", comments=[Comment(f"c{i}")])


@pytest.mark.parametrize("partitioned", [True, False])
def test_empty_memory_indexes_come_back_as_they_were(database, partitioned, caplog):
    memory = connect_sync(database.uri, password=database.password, pool_size=2, min_size=0)
    try:
        memory.setup_sync(partitioned=partitioned)
        load(memory, BaseStructure("en", "de", {}))  # the locale's partition, empty
        before = schema_objects(database)
        with caplog.at_level(logging.DEBUG, "tesra"):
            with pytest.raises(OSError, match="reader failed"):
                load(memory, StreamingStructure("en", "de", units(20, fail_at=13)), batch_size=4)
        assert any(r.getMessage().startswith("Empty memory: 10 indexes and 3 foreign keys") for r in caplog.records)
        assert schema_objects(database) == before and rows(database) == []

        caplog.clear()
        with caplog.at_level(logging.DEBUG, "tesra"):
            load(memory, StreamingStructure("en", "de", units(20)), batch_size=4)
            load(memory, StreamingStructure("en", "de", units(30)), batch_size=4)  # a memory with rows: row by row
        assert sum(r.getMessage().startswith("Empty memory") for r in caplog.records) == 1
        assert schema_objects(database) == before
        assert len(rows(database)) == 30 and rows(database)[0] == ("u0", "Open file 0", "Datei 0 öffnen", 1)
        assert [(k, [c.context for c in d.comments]) for k, d in read_back(database)][:2] == [("u0", ["c0"]), ("u1", ["c1"])]
        best = memory.match_sync(source="Open file 7", source_locale="en", target_locale="de")[0]
        assert (best.translation, best.score) == ("Datei 7 öffnen", 1.0)
    finally:
        memory.close_sync()


def test_loads_racing_into_an_empty_memory_both_land(database, memory):
    async def race():
        async with await connect(database.uri, password=database.password, min_size=0) as other:
            await asyncio.gather(
                memory.load(StreamingStructure("en", "de", units(30)), batch_size=3, progress=False),
                other.load(StreamingStructure("en", "de", units(40)), batch_size=3, progress=False),
            )

    load(memory, BaseStructure("en", "de", {}))
    memory._run_sync(race(), "test")
    stored = rows(database)
    assert len(stored) == 40 and sorted(count for *_, count in stored)[-30:] == [1] * 30


@pytest.mark.parametrize("code", ["40P01", "55P03"])
def test_a_lock_conflict_in_the_first_look_keeps_the_indexes(database, memory, monkeypatch, code):
    # A competing load's lock can meet the look at the empty memory (a
    # deadlock, or a lock timeout of the session): this load keeps the
    # row-by-row road instead of failing.
    from tesra.db import index_deferral

    load(memory, BaseStructure("en", "de", {}))
    with database.owner() as conn:
        conn.execute(
            "CREATE FUNCTION tesra_test_lock_conflict() RETURNS boolean LANGUAGE plpgsql AS "
            f"$$ BEGIN RAISE EXCEPTION 'in the way' USING ERRCODE = '{code}'; END $$"
        )
    monkeypatch.setattr(index_deferral, "_ELIGIBLE", "SELECT tesra_test_lock_conflict()")
    before = schema_objects(database)
    try:
        assert load(memory, StreamingStructure("en", "de", units(5))).units_written == 5
    finally:
        with database.owner() as conn:
            conn.execute("DROP FUNCTION tesra_test_lock_conflict()")
    assert schema_objects(database) == before and len(rows(database)) == 5


def test_a_role_that_only_writes_rows_loads_row_by_row(database, memory):
    load(memory, BaseStructure("en", "de", {}))
    before = schema_objects(database)
    with database.superuser() as conn:
        conn.execute(f"CREATE ROLE tesra_writer_{database.name} LOGIN PASSWORD '{database.password}'")
        conn.execute(f"GRANT ALL ON ALL TABLES IN SCHEMA public TO tesra_writer_{database.name}")
    writer = connect_sync(
        database.uri.replace("user=tesra_owner", f"user=tesra_writer_{database.name}"),
        password=database.password, min_size=0,
    )
    try:
        assert writer.load_sync(StreamingStructure("en", "de", units(5)), progress=False).units_written == 5
    finally:
        writer.close_sync()
        with database.superuser() as conn:
            conn.execute(f"DROP OWNED BY tesra_writer_{database.name}")
            conn.execute(f"DROP ROLE tesra_writer_{database.name}")
    assert schema_objects(database) == before and len(rows(database)) == 5


def test_a_reader_in_the_way_leaves_the_indexes_in_place(database, memory, monkeypatch, caplog):
    # A session idle in a transaction that has read the table: the load does
    # not wait for it (nor make later readers queue) beyond a short bound.
    from tesra.db import index_deferral

    monkeypatch.setattr(index_deferral, "_LOCK_WAIT_MS", 100)
    load(memory, BaseStructure("en", "de", {}))
    with database.owner() as reader:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM translation_units")
        with caplog.at_level(logging.DEBUG, "tesra"):
            assert load(memory, StreamingStructure("en", "de", units(5))).units_written == 5
        reader.execute("ROLLBACK")
    assert not any(r.getMessage().startswith("Empty memory") for r in caplog.records)
    assert len(rows(database)) == 5


# A user's own indexes and the partitions' indexes come back as they were:
# odd names, expressions and predicates; partition indexes renamed (even
# swapped); one that carries what its definition would not is left in place.
PARTITION_INDEXES = """
SELECT d.oid::regclass::text FROM pg_inherits AS h JOIN pg_class AS d ON d.oid = h.inhrelid
WHERE h.inhparent = '{}'::regclass ORDER BY 1
"""

_USER_INDEXES = [
    ([], 10, False),
    (["""CREATE INDEX "Odd ""x"" ON ONLY y" ON translation_units ((lower(source_text) || '|')) WHERE project <> 'a b'"""],
     11, False),
    (["ALTER INDEX {0} RENAME TO swap", "ALTER INDEX {1} RENAME TO {0}", "ALTER INDEX swap RENAME TO {1}"], 10, True),
    (["ALTER INDEX {0} RENAME TO \"Mine's\"", "COMMENT ON INDEX {1} IS 'kept'"], 9, True),
    (["ALTER INDEX {0} SET (fillfactor = 50)"], 9, True),
    (["ALTER TABLE tu_default CLUSTER ON {0}"], 9, True),
    (["CREATE INDEX mine ON translation_units ((lower(project)))",
      "ALTER INDEX tu_default_lower_idx ALTER COLUMN 1 SET STATISTICS 500"], 10, True),
    (["CREATE INDEX mine ON translation_units ((lower(project)))",
      "ALTER INDEX mine ALTER COLUMN 1 SET STATISTICS 500"], 10, False),
]


@pytest.mark.parametrize("statements, deferred, on_partitions", _USER_INDEXES)
def test_user_indexes_come_back_as_they_were(database, statements, deferred, on_partitions, caplog):
    memory = connect_sync(database.uri, password=database.password, pool_size=2, min_size=0)
    try:
        memory.setup_sync(partitioned=True)
        load(memory, BaseStructure("en", "de", {}))  # a second partition beside the default one
        with database.owner() as conn:
            names = [row[0] for row in conn.execute(PARTITION_INDEXES.format("idx_tu_locale")).fetchall()]
            assert len(names) == 2 or not on_partitions
            for statement in statements:
                conn.execute(statement.format(*names))
        before = schema_objects(database)
        with caplog.at_level(logging.DEBUG, "tesra"):
            load(memory, StreamingStructure("en", "de", units(5)))
        assert any(r.getMessage().startswith(f"Empty memory: {deferred} indexes") for r in caplog.records)
        assert schema_objects(database) == before and len(rows(database)) == 5
    finally:
        memory.close_sync()


def test_indexes_built_at_the_end_serve_older_transactions(database, memory):
    # A unit that comes again in a later batch updates its row; were that
    # update HOT, the indexes built over the table at the end would be
    # marked unusable for every transaction older than the load (a session
    # left open anywhere on the server), and matching would scan the table.
    load(memory, BaseStructure("en", "de", {}))
    repeated = ((f"u{i}", Data(f"Same {i % 3}", target=f"Gleich {i % 3}")) for i in range(12))
    before = schema_objects(database)
    load(memory, StreamingStructure("en", "de", repeated), batch_size=4)
    with database.owner() as conn:
        assert conn.execute("SELECT indexrelid::regclass::text FROM pg_index WHERE indcheckxmin").fetchall() == []
    assert schema_objects(database) == before
    assert [count for *_, count in rows(database)] == [2, 2, 2]
