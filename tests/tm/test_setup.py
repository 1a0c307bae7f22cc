"""Schema setup, migration and the placeholder reindex on a real server."""

import concurrent.futures
import logging
import threading

import pytest

import tesra.db.maintenance as maintenance
from tesra.database import connect_sync
from tesra.db.operations import _bounded_reindex_keys
from tesra.db.schema import CURRENT_VERSION

V1_SCHEMA = """
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE EXTENSION IF NOT EXISTS pgcrypto;
CREATE TABLE _tesra_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO _tesra_meta VALUES ('schema_version', '1');
CREATE TABLE translation_units (
    id UUID NOT NULL DEFAULT gen_random_uuid(),
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    previous_source TEXT NOT NULL DEFAULT '',
    next_source TEXT NOT NULL DEFAULT '',
    source_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(lower(source_text))) STORED,
    context_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(lower(source_text) || '|'
        || lower(COALESCE(previous_source, '')) || '|' || lower(COALESCE(next_source, '')))) STORED,
    project TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    plural_variant TEXT NOT NULL DEFAULT '',
    plural_count INTEGER,
    plural_category TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',
    CONSTRAINT pk_translation_units PRIMARY KEY (id, source_locale),
    CONSTRAINT uq_translation_units_dedup
        UNIQUE (source_hash, target_text, source_locale, target_locale, context_hash)
) PARTITION BY LIST (source_locale);
CREATE TABLE tu_default PARTITION OF translation_units DEFAULT;
CREATE TABLE unit_comments (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT '',
    context_key TEXT NOT NULL DEFAULT '',
    system TEXT NOT NULL DEFAULT '',
    project TEXT NOT NULL DEFAULT '',
    creator_id TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
INSERT INTO translation_units (unit_key, source_text, target_text, source_locale)
VALUES ('a', 'Delete  %d FILES?', 'Löschen', 'en'), ('b', 'Plain', NULL, 'en');
"""


@pytest.fixture
def memory(database):
    """A memory on a database that setup has not touched yet."""
    handle = connect_sync(database.uri, password=database.password, pool_size=2, min_size=0)
    try:
        yield handle
    finally:
        handle.close_sync()


def meta(database):
    with database.superuser() as conn:
        return dict(conn.execute("SELECT key, value FROM _tesra_meta").fetchall())


def relations(database):
    with database.superuser() as conn:
        return {r[0] for r in conn.execute("SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace")}


def test_setup_of_an_empty_database_and_again(database, memory, caplog):
    with caplog.at_level(logging.INFO, "tesra"):
        memory.setup_sync()
    assert [r.getMessage() for r in caplog.records] == [
        "Setting up database schema (partitioned=True)",
        f"Creating tesra database schema version {CURRENT_VERSION}",
        f"Database schema ready (version {CURRENT_VERSION})",
    ]
    first = meta(database)
    assert first["schema_version"] == str(CURRENT_VERSION) and first["partitioned"] == "true" and first["created_at"]
    assert {"tu_default", "idx_tu_match_exact", "idx_tu_placeholder_reindex", "unit_comments"} <= relations(database)
    assert memory._partitioned is True

    caplog.clear()
    with caplog.at_level(logging.INFO, "tesra"):
        memory.setup_sync(partitioned=True)
    assert [r.getMessage() for r in caplog.records] == [
        "Setting up database schema (partitioned=True)",
        f"Database schema ready (version {CURRENT_VERSION})",
    ]
    assert meta(database) == first


def test_flat_layout(database, memory):
    memory.setup_sync(False)
    assert memory._partitioned is False
    assert meta(database)["partitioned"] == "false" and "tu_default" not in relations(database)


@pytest.mark.parametrize(("created", "asked"), [(True, False), (False, True)])
def test_other_partitioning_is_refused(database, memory, created, asked):
    memory.setup_sync(created)
    before = meta(database)
    with pytest.raises(RuntimeError, match="^translation_units already exists with different partitioning"):
        memory.setup_sync(asked)
    assert meta(database) == before and memory._partitioned is created


@pytest.mark.parametrize(
    ("stored", "layout", "message"),
    [
        # The version is checked before the layout.
        (str(CURRENT_VERSION + 1), "false", "^Database schema is newer than this tesra version. Upgrade tesra"),
        ("0", "TRUE", "^translation_units already exists with different partitioning"),
        ("0", "true", "^No database migration is available for version 1$"),
    ],
)
def test_stored_versions_without_a_way_forward(database, memory, stored, layout, message):
    with database.owner() as conn:
        conn.execute("CREATE TABLE _tesra_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        conn.execute("INSERT INTO _tesra_meta VALUES ('schema_version', %s), ('partitioned', %s)", (stored, layout))
    with pytest.raises(RuntimeError, match=message):
        memory.setup_sync()
    assert meta(database)["schema_version"] == stored


def test_migration_from_version_1(database, memory, caplog):
    with database.owner() as conn:
        conn.execute(V1_SCHEMA)
    with pytest.raises(RuntimeError, match="different partitioning"):
        memory.setup_sync(False)
    with caplog.at_level(logging.INFO, "tesra"):
        memory.setup_sync()
    messages = [r.getMessage() for r in caplog.records]
    assert "Migrating tesra database schema to version 2" in messages
    assert "Reindexed 2 translation-memory placeholder sources" in messages
    assert meta(database)["schema_version"] == str(CURRENT_VERSION) and "partitioned" not in meta(database)
    with database.superuser() as conn:
        rows = conn.execute(
            "SELECT unit_key, source_match_text, placeholder_signature, placeholder_index_version "
            "FROM translation_units ORDER BY unit_key"
        ).fetchall()
        assert rows == [
            ("a", "delete \x1ftesra:printf:0:value:integer\x1f files?", "v1|printf:0:value:integer", 1),
            ("b", "plain", "v1|", 1),
        ]
        # Rows written by clients of the older version are stale and found again.
        conn.execute("INSERT INTO translation_units (unit_key, source_text, source_locale) VALUES ('c', 'C', 'en')")
        (definition,) = conn.execute(
            "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'uq_translation_units_dedup'"
        ).fetchone()
    assert "target_hash" in definition and "target_text" not in definition
    assert "idx_tu_match_ice" in relations(database)
    assert memory.reindex_placeholders_sync() == 1


def insert_stale(database, sources):
    with database.superuser() as conn:
        conn.execute(
            "INSERT INTO translation_units (unit_key, source_text, source_match_text, placeholder_signature, "
            "placeholder_index_version, source_locale) "
            "SELECT 'k' || n, s, '', '', 0, 'en' FROM unnest(%s::text[]) WITH ORDINALITY AS t(s, n)",
            (sources,),
        )


def record_batches(monkeypatch):
    sizes = []
    original = maintenance._canonicalize_reindex_batch

    def recording(rows):
        sizes.append(len(rows))
        return original(rows)

    monkeypatch.setattr(maintenance, "_canonicalize_reindex_batch", recording)
    return sizes


def test_reindex_batches(database, memory, monkeypatch, caplog):
    memory.setup_sync()
    insert_stale(database, [f"Row {i} %s" for i in range(2500)])
    sizes = record_batches(monkeypatch)
    with caplog.at_level(logging.INFO, "tesra"):
        assert memory.reindex_placeholders_sync() == 2500
    assert sizes == [1000, 1000, 500]
    assert [r.getMessage() for r in caplog.records] == ["Reindexed 2500 translation-memory placeholder sources"]
    assert memory.reindex_placeholders_sync() == 0


def test_reindex_byte_budget_and_limit(database, memory, monkeypatch):
    memory.setup_sync()
    insert_stale(database, ["x" * 10, "y" * 6, "z"])
    sizes = record_batches(monkeypatch)
    with database.superuser() as conn:
        # Batches go by id: the rows come in the order of their sizes, smallest first.
        conn.execute(
            "UPDATE translation_units SET id = ('00000000-0000-0000-0000-' || "
            "lpad(length(source_text)::text, 12, '0'))::uuid"
        )
    monkeypatch.setattr(maintenance, "_MAX_REINDEX_SOURCE_BYTES", 9)
    with pytest.raises(ValueError, match="^translation-memory source '.*' is 10 bytes; the placeholder index limit is 9$"):
        memory.reindex_placeholders_sync(batch_size=2, max_batch_bytes=16)
    assert sizes == [2]  # the batch of the two small rows stays committed
    monkeypatch.setattr(maintenance, "_MAX_REINDEX_SOURCE_BYTES", 64)
    assert memory.reindex_placeholders_sync(max_batch_bytes=1) == 1
    assert sizes == [2, 1]


@pytest.mark.parametrize(
    ("options", "message"),
    [({"batch_size": 0, "max_batch_bytes": 0}, "batch_size must be at least 1"), ({"max_batch_bytes": 0}, "max_batch_bytes")],
)
def test_reindex_bounds(memory, options, message):
    with pytest.raises(ValueError, match=message):
        memory.reindex_placeholders_sync(**options)


@pytest.mark.parametrize(
    ("sizes", "budget", "taken"),
    [
        ([10, 6, 1], 16, 2),
        ([5, 0, 0], 1, 1),
        ([1, 1, 1], 1, 1),
        ([67108864], 16, 1),
    ],
)
def test_bounded_reindex_keys(sizes, budget, taken):
    rows = [(f"id{i}", "en", size) for i, size in enumerate(sizes)]
    ids, locales = _bounded_reindex_keys(rows, budget)
    assert ids == [f"id{i}" for i in range(taken)] and locales == ["en"] * taken


def test_bounded_reindex_keys_tests_the_row_it_would_cut_at():
    with pytest.raises(ValueError, match="'id1' is 67108865 bytes"):
        _bounded_reindex_keys([("id0", "en", 10), ("id1", "en", 67108865)], 10)


def test_concurrent_setups_of_a_fresh_database(database):
    handles = [connect_sync(database.uri, password=database.password, pool_size=1, min_size=0) for _ in range(4)]
    barrier = threading.Barrier(len(handles))

    def setup(handle):
        barrier.wait()
        handle.setup_sync()

    try:
        with concurrent.futures.ThreadPoolExecutor(len(handles)) as pool:
            for done in [pool.submit(setup, handle) for handle in handles]:
                done.result()
    finally:
        for handle in handles:
            handle.close_sync()
    assert meta(database)["schema_version"] == str(CURRENT_VERSION)
