"""The translation-memory handle and the work behind it: schema setup and
migration, source-locale partitions, the placeholder reindex, and the bulk
load through staging tables filled by COPY."""

from __future__ import annotations

import asyncio
import json
import operator
import re
import time
from collections.abc import Coroutine, Iterable, Iterator
from typing import Any, Protocol, TypeVar

from psycopg import sql
from psycopg.types.json import Jsonb
from tqdm import tqdm

from tesra.core.checks import check_bool, check_str, expected_type_error, shown, type_label
from tesra.core.logger import logger
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.db.connection import WriterReaderPool
from tesra.db.matching import PLACEHOLDER_INDEX_VERSION, match_key
from tesra.db.models import LoadStats, SerializedUnit
from tesra.db.queries import (
    COUNT_MAPPED_UNITS_QUERY,
    DELETE_DUPLICATE_STAGED_UNITS_QUERY,
    DELETE_MAPPED_COMMENTS_QUERY,
    DELETE_MAPPED_PARTS_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    DELETE_MAPPED_TAGS_QUERY,
    INSERT_COMMENTS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_TAGS_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    UPSERT_UNITS_QUERY,
)
from tesra.db.runner import LoopThread, refuse_in_running_loop
from tesra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CREATE_TEMP_COMMENTS,
    CREATE_TEMP_PARTS,
    CREATE_TEMP_TAGS,
    CREATE_TEMP_UNIT_MAP,
    CREATE_TEMP_UNITS,
    CURRENT_VERSION,
    MIGRATIONS,
    partition_name_for_locale,
    schema_for_partitioning,
)
from tesra.db.serialization import iter_serialized_units

__all__ = ["TranslationMemory"]

T = TypeVar("T")
_T_co = TypeVar("_T_co", covariant=True)

_DEFAULT_REINDEX_BATCH_BYTES = 16 * 1024 * 1024
_MAX_REINDEX_SOURCE_BYTES = 64 * 1024 * 1024
_DEFAULT_REINDEX_BATCH_SIZE = 1000
_DEFAULT_LOAD_BATCH_BYTES = 16 * 1024 * 1024
_DEFAULT_LOAD_BATCH_SIZE = 5000

# Measures JSON columns for the batch estimate; the rows are written by COPY.
_COMPACT_JSON_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))

_FETCH_PLACEHOLDER_REINDEX_BATCH = """
SELECT id::text, source_locale, octet_length(source_text)
FROM translation_units
WHERE placeholder_index_version < 1
ORDER BY source_locale, id
LIMIT %s
FOR UPDATE;
"""

_FETCH_PLACEHOLDER_REINDEX_SOURCES = """
SELECT target.id::text, target.source_locale, target.source_text
FROM unnest(
    %s::uuid[],
    %s::text[]
) WITH ORDINALITY AS requested(id, source_locale, position)
JOIN translation_units AS target
  ON target.id = requested.id
 AND target.source_locale = requested.source_locale
ORDER BY requested.position;
"""

_UPDATE_PLACEHOLDER_REINDEX_BATCH = """
UPDATE translation_units AS target
SET
    source_match_text = incoming.source_match_text,
    placeholder_signature = incoming.placeholder_signature,
    placeholder_index_version = %s
FROM unnest(
    %s::uuid[],
    %s::text[],
    %s::text[],
    %s::text[]
) AS incoming(id, source_locale, source_match_text, placeholder_signature)
WHERE target.id = incoming.id
  AND target.source_locale = incoming.source_locale;
"""

_SELECT_SCHEMA_VERSION = "SELECT value FROM _tesra_meta WHERE key = 'schema_version'"
_SELECT_PARTITIONED = "SELECT value FROM _tesra_meta WHERE key = 'partitioned'"
_UPSERT_NEW_SCHEMA_META = """
INSERT INTO _tesra_meta (key, value) VALUES
    ('schema_version', %s),
    ('created_at', now()::text),
    ('partitioned', %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
"""
_UPSERT_SCHEMA_VERSION = """
INSERT INTO _tesra_meta (key, value)
VALUES ('schema_version', %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
"""
_CREATE_PARTITION = "CREATE TABLE IF NOT EXISTS {} PARTITION OF translation_units FOR VALUES IN ({})"
_UPSERT_PARTITION_META = """
INSERT INTO _tesra_meta (key, value)
VALUES (%s, %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value
"""
# The planner's statistics of the stored table are refreshed while a long
# load grows it: taken before the load, they would describe a table a
# fraction of its size (or an empty new partition), and lookups of staged
# units would be planned as scans of the whole table for every batch.
_ANALYZE_TABLE = "ANALYZE (SKIP_LOCKED) {}"
_TABLE_ROWS = "SELECT reltuples::bigint FROM pg_class WHERE oid = %s::regclass"
_VERSION_TEXT_RE = re.compile(r"\s*[+-]?[0-9]+\s*")

_TRUNCATE_STAGING = (
    "TRUNCATE tmp_tesra_units, tmp_tesra_tags, tmp_tesra_parts, tmp_tesra_comments, tmp_tesra_unit_map"
)

# The merge, in order. The staged units are analyzed first (temporary tables
# never are by themselves) so that the planner knows the batch it joins.
_MERGE_STATEMENTS = (
    "ANALYZE tmp_tesra_units",
    DELETE_DUPLICATE_STAGED_UNITS_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    UPSERT_UNITS_QUERY,
    DELETE_MAPPED_TAGS_QUERY,
    DELETE_MAPPED_PARTS_QUERY,
    DELETE_MAPPED_COMMENTS_QUERY,
    INSERT_TAGS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_COMMENTS_QUERY,
)


class _AsyncContext(Protocol[_T_co]):
    """An object usable in ``async with`` that gives a ``_T_co``."""

    async def __aenter__(self) -> _T_co: ...

    async def __aexit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> Any: ...


def _check_count(value: object) -> int:
    if type(value) is bool or not isinstance(value, int):
        raise expected_type_error("int", value)
    return value


def _check_document(document: object) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise expected_type_error(
            f"{type_label(BaseStructure)} or {type_label(StreamingStructure)}", document
        )


# --- placeholder reindex batches ---------------------------------------------


def _bounded_reindex_keys(rows: list[Any], max_batch_bytes: int) -> tuple[list[str], list[str]]:
    """The ids and locales of the longest prefix of ``rows`` within the byte
    budget; the first row is always taken."""
    ids: list[str] = []
    locales: list[str] = []
    total = 0
    for row in rows:
        row_id, locale, size = str(row[0]), str(row[1]), int(row[2])
        if size > _MAX_REINDEX_SOURCE_BYTES:
            raise ValueError(
                f"translation-memory source '{row_id}' is {size} bytes; "
                f"the placeholder index limit is {_MAX_REINDEX_SOURCE_BYTES}"
            )
        if ids and total + size > max_batch_bytes:
            break
        ids.append(row_id)
        locales.append(locale)
        total += size
    return ids, locales


def _canonicalize_reindex_batch(
    rows: list[tuple[str, str, str]],
) -> tuple[list[str], list[str], list[str], list[str]]:
    """The match keys of a batch's sources; touches no database, so it can
    run on a worker thread."""
    ids: list[str] = []
    locales: list[str] = []
    match_texts: list[str] = []
    signatures: list[str] = []
    for row in rows:
        if type(row) is not tuple or len(row) != 3 or not all(isinstance(v, str) for v in row):
            raise TypeError("reindex rows must be (id, source locale, source text) triples of str")
        text, signature = match_key(row[2])
        ids.append(row[0])
        locales.append(row[1])
        match_texts.append(text)
        signatures.append(signature)
    return ids, locales, match_texts, signatures


# --- load batching and the COPY size estimate --------------------------------


def _text_bytes(value: str | None) -> int:
    if value is None:
        return 2
    return len(value) if value.isascii() else len(value.encode("utf-8"))


def _integer_bytes(value: int | None) -> int:
    if value is None:
        return 2
    return len(str(value))


def _json_bytes(value: dict[str, Any]) -> int:
    if not value:
        return 2
    text = _COMPACT_JSON_ENCODER.encode(value)
    return len(text) if text.isascii() else len(text.encode("utf-8"))


def _boolean_bytes(value: bool) -> int:
    return 1


class _StagedTable:
    """One staging table as the load fills it: the COPY statement, the row
    values in column order, and the estimate of a row's COPY text (one byte
    per column for separators and the line end, plus each value's size)."""

    __slots__ = ("copy", "values", "sizes", "json_columns")

    def __init__(self, table: str, columns: tuple[tuple[str, Any], ...], extra: tuple[str, ...] = ()) -> None:
        names = [name for name, _ in columns]
        self.copy = f"COPY {table} ({', '.join(names + list(extra))}) FROM STDIN"
        self.values = operator.attrgetter(*names)
        self.sizes = tuple(size for _, size in columns)
        self.json_columns = tuple(i for i, (_, size) in enumerate(columns) if size is _json_bytes)

    def row_bytes(self, row: Any) -> int:
        return len(self.sizes) + sum(size(value) for size, value in zip(self.sizes, self.values(row)))

    def row(self, record: Any, *extra: Any) -> list[Any]:
        values = list(self.values(record))
        for index in self.json_columns:
            values[index] = Jsonb(values[index])
        values.extend(extra)
        return values


_UNITS = _StagedTable(
    "tmp_tesra_units",
    (
        ("load_id", _text_bytes),
        ("id", _text_bytes),
        ("unit_key", _text_bytes),
        ("source_text", _text_bytes),
        ("source_match_text", _text_bytes),
        ("placeholder_signature", _text_bytes),
        ("placeholder_index_version", _integer_bytes),
        ("target_text", _text_bytes),
        ("source_locale", _text_bytes),
        ("target_locale", _text_bytes),
        ("status", _text_bytes),
        ("previous_source", _text_bytes),
        ("next_source", _text_bytes),
        ("project", _text_bytes),
        ("domain", _text_bytes),
        ("usage_count", _integer_bytes),
        ("plural_variant", _text_bytes),
        ("plural_count", _integer_bytes),
        ("plural_category", _text_bytes),
        ("extensions", _json_bytes),
    ),
)
_TAGS = _StagedTable(
    "tmp_tesra_tags",
    (
        ("load_id", _text_bytes),
        ("source_locale", _text_bytes),
        ("tag_id", _text_bytes),
        ("tag_type", _text_bytes),
        ("position", _integer_bytes),
        ("tag_order", _integer_bytes),
        ("attribute_data", _text_bytes),
        ("pair_id", _text_bytes),
        ("original_name", _text_bytes),
        ("original_text", _text_bytes),
        ("attributes", _json_bytes),
        ("is_source", _boolean_bytes),
    ),
)
_PARTS = _StagedTable(
    "tmp_tesra_parts",
    (
        ("load_id", _text_bytes),
        ("source_locale", _text_bytes),
        ("is_source", _boolean_bytes),
        ("position", _integer_bytes),
        ("part_type", _text_bytes),
        ("value", _text_bytes),
    ),
)
# A staged comment also carries its place in the unit's list, so that
# comments come back in the order they were loaded in.
_COMMENTS = _StagedTable(
    "tmp_tesra_comments",
    (
        ("load_id", _text_bytes),
        ("source_locale", _text_bytes),
        ("context", _text_bytes),
        ("timestamp", _text_bytes),
        ("context_key", _text_bytes),
        ("system", _text_bytes),
        ("project", _text_bytes),
        ("creator_id", _text_bytes),
        ("extensions", _json_bytes),
    ),
    extra=("position",),
)
_COPY_UNITS, _COPY_TAGS, _COPY_PARTS, _COPY_COMMENTS = (t.copy for t in (_UNITS, _TAGS, _PARTS, _COMMENTS))
_unit_row_bytes = _UNITS.row_bytes
_tag_row_bytes = _TAGS.row_bytes
_part_row_bytes = _PARTS.row_bytes
_comment_row_bytes = _COMMENTS.row_bytes


def _serialized_unit_bytes(item: SerializedUnit) -> int:
    total = _unit_row_bytes(item.unit)
    for tag in item.tags:
        total += _tag_row_bytes(tag)
    for part in item.parts:
        total += _part_row_bytes(part)
    for comment in item.comments:
        total += _comment_row_bytes(comment)
    return total


def _iter_load_batches(
    units: Iterable[SerializedUnit], *, batch_size: int, max_batch_bytes: int
) -> Iterator[list[SerializedUnit]]:
    """Batches of at most ``batch_size`` units and ``max_batch_bytes``
    estimated COPY bytes, in input order."""
    batch: list[SerializedUnit] = []
    total = 0
    for item in units:
        size = _serialized_unit_bytes(item)
        if size > max_batch_bytes:
            raise ValueError(
                f"translation-memory unit {shown(item.unit.unit_key)} requires {size} "
                f"serialized bytes; max_batch_bytes is {max_batch_bytes}"
            )
        if batch and (len(batch) >= batch_size or total + size > max_batch_bytes):
            yield batch
            batch = []
            total = 0
        batch.append(item)
        total += size
    if batch:
        yield batch


def _deduplicate_batch(batch: list[SerializedUnit]) -> list[SerializedUnit]:
    """The batch without exact repeats of a unit, first occurrence first.

    Units that differ only in letter case are left to the server, whose
    lower() made the stored keys: a client-side rule could disagree with it.
    """
    seen: set[tuple[Any, ...]] = set()
    kept = []
    for item in batch:
        unit = item.unit
        key = (
            unit.source_text,
            unit.target_text,
            unit.source_locale,
            unit.target_locale,
            unit.previous_source,
            unit.next_source,
        )
        if key in seen:
            continue
        seen.add(key)
        kept.append(item)
    return kept


async def _table_rows(conn: Any, table: str) -> int:
    """The planner's row count of ``table``; 0 when it was never analyzed."""
    async with conn.cursor() as cur:
        await cur.execute(_TABLE_ROWS, (table,))
        row = await cur.fetchone()
    return max(int(row[0]), 0) if row is not None else 0


async def _analyze(conn: Any, table: str) -> int:
    async with conn.cursor() as cur:
        await cur.execute(sql.SQL(_ANALYZE_TABLE).format(sql.Identifier(table)))
    return await _table_rows(conn, table)


def _parse_version(value: object) -> int:
    text = str(value)
    if _VERSION_TEXT_RE.fullmatch(text) is None:
        raise ValueError(f"stored schema_version {shown(text)} is not a decimal integer")
    return int(text)


# --- the handle --------------------------------------------------------------


class TranslationMemory:
    """A translation memory: its pools, the pipeline flag and the layout.

    The pools belong to the event loop that opened them. Coroutines awaited
    on another loop, and the blocking ``_sync`` methods, are run on that loop
    (a handle from ``connect_sync`` keeps one in a thread of its own).
    """

    __slots__ = ("_pools", "_pipeline", "_partitioned", "_loop", "_loop_thread")

    def __init__(self, pools: WriterReaderPool, pipeline: bool) -> None:
        if type(pools) is not WriterReaderPool:
            raise expected_type_error(type_label(WriterReaderPool), pools)
        check_bool(pipeline)
        self._pools = pools
        self._pipeline = pipeline
        self._partitioned = True
        self._loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread: LoopThread | None = None

    # -- the loop the pools live on --

    def _bind_loop(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop

    def _own_loop(self, runner: LoopThread) -> None:
        self._loop = runner.loop
        self._loop_thread = runner

    def _release_loop(self) -> None:
        runner = self._loop_thread
        self._loop = None
        self._loop_thread = None
        if runner is not None:
            runner.stop()

    async def _on_own_loop(self, coro: Coroutine[Any, Any, T]) -> T:
        loop = self._loop
        if loop is None or loop is asyncio.get_running_loop():
            return await coro
        if loop.is_running():
            return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, loop))
        coro.close()
        raise RuntimeError(_DEAD_LOOP)

    def _run_sync(self, coro: Coroutine[Any, Any, T], name: str) -> T:
        refuse_in_running_loop(coro, name)
        runner = self._loop_thread
        if runner is not None:
            return runner.run(coro)
        loop = self._loop
        if loop is None:
            return asyncio.run(coro)
        if loop.is_running():
            future = asyncio.run_coroutine_threadsafe(coro, loop)
            return future.result()
        coro.close()
        raise RuntimeError(_DEAD_LOOP)

    # -- lifecycle --

    async def __aenter__(self) -> TranslationMemory:
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        await self.close()

    def setup(self, partitioned: bool = True) -> Coroutine[Any, Any, None]:
        """Create the schema, or check and migrate an existing one."""
        check_bool(partitioned)
        return self._on_own_loop(self._setup(partitioned))

    def setup_sync(self, partitioned: bool = True) -> None:
        check_bool(partitioned)
        self._run_sync(self._setup(partitioned), "setup_sync")

    def reindex_placeholders(
        self, *, batch_size: int = _DEFAULT_REINDEX_BATCH_SIZE, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> Coroutine[Any, Any, int]:
        """Recompute the stale match keys in bounded batches; gives how many."""
        _check_count(batch_size)
        _check_count(max_batch_bytes)
        return self._on_own_loop(self._reindex_placeholders(batch_size, max_batch_bytes))

    def reindex_placeholders_sync(
        self, *, batch_size: int = _DEFAULT_REINDEX_BATCH_SIZE, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> int:
        _check_count(batch_size)
        _check_count(max_batch_bytes)
        return self._run_sync(
            self._reindex_placeholders(batch_size, max_batch_bytes), "reindex_placeholders_sync"
        )

    def load(
        self,
        document: BaseStructure | StreamingStructure,
        *,
        batch_size: int = _DEFAULT_LOAD_BATCH_SIZE,
        max_batch_bytes: int = _DEFAULT_LOAD_BATCH_BYTES,
        project: str = "",
        domain: str = "",
        progress: bool = True,
    ) -> Coroutine[Any, Any, LoadStats]:
        """Load a document's units in batches, in one transaction."""
        _check_load_args(document, batch_size, max_batch_bytes, project, domain, progress)
        return self._on_own_loop(
            self._load(document, batch_size, max_batch_bytes, project, domain, progress)
        )

    def load_sync(
        self,
        document: BaseStructure | StreamingStructure,
        *,
        batch_size: int = _DEFAULT_LOAD_BATCH_SIZE,
        max_batch_bytes: int = _DEFAULT_LOAD_BATCH_BYTES,
        project: str = "",
        domain: str = "",
        progress: bool = True,
    ) -> LoadStats:
        _check_load_args(document, batch_size, max_batch_bytes, project, domain, progress)
        return self._run_sync(
            self._load(document, batch_size, max_batch_bytes, project, domain, progress), "load_sync"
        )

    async def close(self) -> None:
        """Close the pools; the handle cannot be reopened."""
        try:
            await self._on_own_loop(self._close())
        finally:
            if self._loop_thread is not None:
                self._release_loop()

    def close_sync(self) -> None:
        try:
            self._run_sync(self._close(), "close_sync")
        finally:
            if self._loop_thread is not None:
                self._release_loop()

    async def _close(self) -> None:
        logger.info("Closing database connection pools")
        await self._pools.close()

    # -- setup --

    async def _setup(self, partitioned: bool) -> None:
        logger.info("Setting up database schema (partitioned=%s)", partitioned)
        async with self._pools.writer.connection() as conn:
            async with conn.transaction(), conn.cursor() as cur:
                logger.debug("Creating database extensions")
                await cur.execute(CREATE_EXTENSIONS)
                logger.debug("Checking tesra schema metadata")
                await cur.execute(CREATE_META_TABLE)
                await cur.execute(_SELECT_SCHEMA_VERSION)
                row = await cur.fetchone()
                if row is None:
                    logger.info("Creating tesra database schema version %d", CURRENT_VERSION)
                    await cur.execute(schema_for_partitioning(partitioned))
                    await cur.execute(
                        _UPSERT_NEW_SCHEMA_META,
                        (str(CURRENT_VERSION), "true" if partitioned else "false"),
                    )
                    self._partitioned = partitioned
                else:
                    stored = _parse_version(row[0])
                    if stored > CURRENT_VERSION:
                        raise RuntimeError(
                            "Database schema is newer than this tesra version. "
                            "Upgrade tesra before using this translation memory."
                        )
                    await cur.execute(_SELECT_PARTITIONED)
                    layout_row = await cur.fetchone()
                    existing = layout_row is None or str(layout_row[0]) == "true"
                    if existing != partitioned:
                        raise RuntimeError(
                            "translation_units already exists with different partitioning. "
                            "Use the existing setup or create a fresh database."
                        )
                    self._partitioned = existing
                    for version in range(stored + 1, CURRENT_VERSION + 1):
                        migration = MIGRATIONS.get(version)
                        if migration is None:
                            raise RuntimeError(
                                f"No database migration is available for version {version}"
                            )
                        logger.info("Migrating tesra database schema to version %d", version)
                        await cur.execute(migration)
                        await cur.execute(_UPSERT_SCHEMA_VERSION, (str(version),))
        await self._reindex_placeholders(_DEFAULT_REINDEX_BATCH_SIZE, _DEFAULT_REINDEX_BATCH_BYTES)
        async with self._pools.writer.connection() as conn:
            async with conn.transaction(), conn.cursor() as cur:
                await cur.execute(CREATE_PLACEHOLDER_INDEXES)
        logger.info("Database schema ready (version %d)", CURRENT_VERSION)

    # -- placeholder reindex --

    async def _reindex_placeholders(self, batch_size: int, max_batch_bytes: int) -> int:
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if max_batch_bytes < 1:
            raise ValueError("max_batch_bytes must be at least 1")
        updated = 0
        exhausted = False
        while not exhausted:
            async with (
                self._pools.writer.connection() as conn,
                conn.transaction(),
                conn.cursor() as cur,
            ):
                await cur.execute(_FETCH_PLACEHOLDER_REINDEX_BATCH, (batch_size,))
                fetched = await cur.fetchall()
                if not fetched:
                    exhausted = True
                    continue
                ids, locales = _bounded_reindex_keys(fetched, max_batch_bytes)
                await cur.execute(_FETCH_PLACEHOLDER_REINDEX_SOURCES, (ids, locales))
                rows = [(str(r[0]), str(r[1]), str(r[2])) for r in await cur.fetchall()]
                if len(rows) != len(ids):
                    raise RuntimeError("placeholder reindex source rows changed while locked")
                ids, locales, match_texts, signatures = await asyncio.to_thread(
                    _canonicalize_reindex_batch, rows
                )
                await cur.execute(
                    _UPDATE_PLACEHOLDER_REINDEX_BATCH,
                    (PLACEHOLDER_INDEX_VERSION, ids, locales, match_texts, signatures),
                )
                updated += len(rows)
        if updated:
            logger.info("Reindexed %d translation-memory placeholder sources", updated)
        return updated

    # -- partitions and staging --

    def _ensure_partition(self, conn: Any, source_locale: str) -> Coroutine[Any, Any, None]:
        check_str(source_locale)
        return self._ensure_partition_on(conn, source_locale)

    async def _ensure_partition_on(self, conn: Any, source_locale: str) -> None:
        if not self._partitioned:
            return
        name = partition_name_for_locale(source_locale)
        logger.debug("Ensuring partition %s for source_locale=%s", name, source_locale)
        async with conn.cursor() as cur:
            await cur.execute(
                sql.SQL(_CREATE_PARTITION).format(sql.Identifier(name), sql.Literal(source_locale))
            )
            await cur.execute(_UPSERT_PARTITION_META, ("partition:" + source_locale, name))

    async def _create_temp_tables(self, conn: Any) -> None:
        async with conn.cursor() as cur:
            for statement in (
                CREATE_TEMP_UNITS,
                CREATE_TEMP_TAGS,
                CREATE_TEMP_PARTS,
                CREATE_TEMP_COMMENTS,
                CREATE_TEMP_UNIT_MAP,
            ):
                await cur.execute(statement)

    def _unit_table(self, source_locale: str) -> str:
        """The table that a load of ``source_locale`` writes its unit rows to."""
        if self._partitioned:
            return partition_name_for_locale(source_locale)
        return "translation_units"

    # -- the flush of one batch --

    async def _flush_batch(self, conn: Any, batch: list[SerializedUnit]) -> int:
        async with conn.cursor() as cur:
            await cur.execute(_TRUNCATE_STAGING)
            async with cur.copy(_UNITS.copy) as copy:
                for item in batch:
                    await copy.write_row(_UNITS.row(item.unit))
            has_tags = has_parts = has_comments = False
            for item in batch:
                has_tags = has_tags or bool(item.tags)
                has_parts = has_parts or bool(item.parts)
                has_comments = has_comments or bool(item.comments)
            if has_tags:
                async with cur.copy(_TAGS.copy) as copy:
                    for item in batch:
                        for tag in item.tags:
                            await copy.write_row(_TAGS.row(tag))
            if has_parts:
                async with cur.copy(_PARTS.copy) as copy:
                    for item in batch:
                        for part in item.parts:
                            await copy.write_row(_PARTS.row(part))
            if has_comments:
                async with cur.copy(_COMMENTS.copy) as copy:
                    for item in batch:
                        for position, comment in enumerate(item.comments):
                            await copy.write_row(_COMMENTS.row(comment, position))
            for statement in _MERGE_STATEMENTS:
                await cur.execute(statement)
            await cur.execute(COUNT_MAPPED_UNITS_QUERY)
            row = await cur.fetchone()
        if row is None:
            return 0
        count = row[0]
        return count if type(count) is int else int(str(count))

    # -- the bulk load --

    async def _load(
        self,
        document: BaseStructure | StreamingStructure,
        batch_size: int,
        max_batch_bytes: int,
        project: str,
        domain: str,
        progress: bool,
    ) -> LoadStats:
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if max_batch_bytes < 1:
            raise ValueError("max_batch_bytes must be at least 1")
        start = time.perf_counter()
        source_locale = document.source_locale
        units_read = 0
        units_written = 0
        total = len(document.data) if type(document) is BaseStructure else None
        target_locale = document.target_locale
        if not (isinstance(target_locale, str) and target_locale):
            target_locale = ",".join(document.target_locales)
        logger.info("Loading data (source_locale=%s, target_locale=%s)", source_locale, target_locale)
        serialized_units = iter_serialized_units(document, project=project, domain=domain)
        try:
            progress_units = tqdm(
                serialized_units, total=total, desc="Loading TM", unit="units", disable=not progress
            )
            try:
                async with self._pools.writer.connection() as conn:
                    # A new partition is created in a short transaction of its
                    # own: creating it locks the whole table, which must not
                    # last for the whole load.
                    async with conn.transaction():
                        await self._ensure_partition(conn, source_locale)
                    async with conn.transaction():
                        await self._create_temp_tables(conn)
                        table = self._unit_table(source_locale)
                        analyze_at = await _table_rows(conn, table)
                        for batch in _iter_load_batches(
                            progress_units, batch_size=batch_size, max_batch_bytes=max_batch_bytes
                        ):
                            units_read += len(batch)
                            deduped = _deduplicate_batch(batch)
                            logger.debug("Flushing batch of %d units", len(deduped))
                            units_written += await self._flush_batch(conn, deduped)
                            if units_written >= analyze_at:
                                # Again once the load has doubled the table.
                                analyze_at = units_written + max(
                                    await _analyze(conn, table), len(deduped)
                                )
            finally:
                progress_units.close()
        finally:
            serialized_units.close()
        stats = LoadStats(units_read, units_written, time.perf_counter() - start)
        logger.info(
            "Loaded %d units (%d written) in %.2fs", stats.units_read, stats.units_written, stats.seconds
        )
        return stats


_DEAD_LOOP = (
    "this translation memory was opened on an event loop that is no longer running; "
    "open it with connect_sync() for blocking use, or use it on the loop that opened it"
)


def _check_load_args(
    document: object, batch_size: object, max_batch_bytes: object, project: object, domain: object, progress: object
) -> None:
    _check_document(document)
    _check_count(batch_size)
    _check_count(max_batch_bytes)
    check_str(project)
    check_str(domain)
    check_bool(progress)
