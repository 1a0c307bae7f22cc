"""The translation-memory handle and the work behind it: schema setup and
migration, source-locale partitions, the placeholder reindex, and the bulk
load through staging tables filled by COPY."""

from __future__ import annotations

import asyncio
import json
import operator
import re
import time
import weakref
from collections import Counter, deque
from collections.abc import Coroutine, Iterable, Iterator
from datetime import datetime
from typing import Any, Protocol, TypeVar

import psycopg
from psycopg import sql
from psycopg.rows import class_row
from psycopg.types.json import Jsonb
from tqdm import tqdm

from tesra.core.checks import check_bool, check_str, expected_type_error, shown, type_label
from tesra.core.logger import logger
from tesra.core.records import record
from tesra.data.structure import BaseStructure, Data, StreamingStructure, Tags, TargetData, TargetTags
from tesra.db.connection import WriterReaderPool
from tesra.db.locales import canonical_locale, query_text
from tesra.db.matching import (
    PLACEHOLDER_INDEX_VERSION,
    TagSignature,
    _result_order,
    match_key,
    rows_to_match_results,
    tag_rows_signature,
    tags_signature_from_tags,
)
from tesra.db.models import (
    CommentFetchRow,
    LoadStats,
    MatchInput,
    PartFetchRow,
    SerializedUnit,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)
from tesra.db.queries import (
    COUNT_MAPPED_UNITS_QUERY,
    FETCH_COMMENTS_FOR_UNITS_QUERY,
    FETCH_PARTS_FOR_UNITS_QUERY,
    FETCH_TAG_SIGNATURES_QUERY,
    FETCH_TAGS_FOR_UNITS_QUERY,
    FETCH_UNIT_BY_KEY_QUERY,
    FETCH_UNITS_BY_SOURCE_QUERY,
    FETCH_UNITS_BY_SOURCE_TARGETS_QUERY,
    FETCH_UNITS_QUERY,
    FUZZY_MATCH_QUERY,
    ICE_MATCH_QUERY,
    MATCH_QUERY,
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
    earlier_partition_name_for_locale,
    partition_name_for_locale,
    schema_for_partitioning,
)
from tesra.db.serialization import deserialize_unit, iter_serialized_units
from tesra.types.match import MatchResult

__all__ = ["TranslationMemory", "TranslationMemoryStream"]

T = TypeVar("T")
_T_co = TypeVar("_T_co", covariant=True)

_DEFAULT_REINDEX_BATCH_BYTES = 16 * 1024 * 1024
_MAX_REINDEX_SOURCE_BYTES = 64 * 1024 * 1024
_DEFAULT_REINDEX_BATCH_SIZE = 1000
_DEFAULT_LOAD_BATCH_BYTES = 16 * 1024 * 1024
_DEFAULT_LOAD_BATCH_SIZE = 5000
_DEFAULT_MATCH_LIMIT = 5
_DEFAULT_MATCH_THRESHOLD = 0.5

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
# Setup and partition creation change the schema; run by several processes at
# once they would race on the catalogs (CREATE ... IF NOT EXISTS is not safe
# against a concurrent creator), so each such transaction first takes this
# transaction-scoped advisory lock ("tesra_tm" as a 64-bit key).
_SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(8387236830016157037)"
# The partitions, by name, that could hold a locale: its current name and the
# shorter name of earlier releases, with the list value each one was made for.
_FIND_PARTITIONS = """
SELECT c.relname, pg_get_expr(c.relpartbound, c.oid)
FROM pg_inherits AS i
JOIN pg_class AS c ON c.oid = i.inhrelid
WHERE i.inhparent = 'translation_units'::regclass
  AND c.relname = ANY(%s::text[])
"""
_DEFAULT_PARTITION = "tu_default"
_DEFAULT_HOLDS_LOCALE = "SELECT EXISTS (SELECT 1 FROM tu_default WHERE source_locale = %s)"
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


# --- matching ----------------------------------------------------------------


@record
class _MatchCandidateRow:
    """A match candidate row with the keys its page was ordered by."""

    id: str
    unit_key: str
    source_text: str
    target_text: str
    status: str
    previous_source: str
    next_source: str
    score: float
    kind: str
    source_match_text: str = ""
    placeholder_signature: str = ""
    page_usage_count: int = 0
    page_updated_at: datetime | None = None


def _candidate_match_limit(limit: int) -> int:
    return limit + min(max(3 * limit, 16), 1000)


def _match_page_size(limit: int) -> int:
    return min(_candidate_match_limit(limit), 512)


class _BoundedMatchResults:
    """The results of one lookup: up to ``limit`` applicable ones, and a
    bounded fallback of the others for the places left over."""

    __slots__ = ("_limit", "_fallback_limit", "_safe", "_fallback")

    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._fallback_limit = _candidate_match_limit(limit)
        self._safe: list[MatchResult] = []
        self._fallback: list[MatchResult] = []

    @property
    def full(self) -> bool:
        return len(self._safe) >= self._limit

    def add(self, results: Iterable[MatchResult]) -> None:
        for result in results:
            if result.can_apply:
                if len(self._safe) < self._limit:
                    self._safe.append(result)
            elif len(self._fallback) < self._fallback_limit:
                self._fallback.append(result)

    def finish(self) -> list[MatchResult]:
        ordered = sorted(self._safe + self._fallback, key=_result_order, reverse=True)
        return ordered[: self._limit]


def _check_threshold(value: object) -> float:
    if type(value) is bool or not isinstance(value, int | float):
        raise expected_type_error("float", value)
    return float(value)


def _check_match_bounds(limit: int, threshold: float) -> None:
    if limit < 1:
        raise ValueError("limit must be at least 1")
    # Written so that NaN fails too.
    if not 0.0 <= threshold <= 1.0:
        raise ValueError("threshold must be between 0.0 and 1.0")


def _required_match_value(item: dict, key: str) -> str:
    value = item.get(key)
    if type(value) is str or isinstance(value, str):
        return value
    raise ValueError(f"match input is missing '{key}'")


def _optional_match_value(item: dict, key: str) -> str:
    value = item.get(key, "")
    if type(value) is str or isinstance(value, str):
        return value
    raise TypeError(f"match input {key!r}: " + str(expected_type_error("str", value)))


_SET_TRIGRAM_THRESHOLD = "SELECT set_config('pg_trgm.similarity_threshold', %s, true)"


# --- export ------------------------------------------------------------------


def _source_tags(tags: Tags | None) -> Tags | None:
    if tags is None:
        return None
    return Tags(source_tag_map=dict(tags.source_tag_map), source_parts=list(tags.source_parts))


def _target_tags(tags: Tags | None) -> TargetTags | None:
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return None
    return TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts))


def _language_of(locale: str) -> str:
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _allocate_multilingual_key(
    unit_key: str, reserved_keys: set[str], used_keys: set[str], next_suffix: dict[str, int]
) -> str:
    if unit_key not in used_keys:
        used_keys.add(unit_key)
        return unit_key
    number = next_suffix.get(unit_key, 2)
    while True:
        candidate = f"{unit_key}#{number}"
        number += 1
        if candidate not in reserved_keys and candidate not in used_keys:
            next_suffix[unit_key] = number
            used_keys.add(candidate)
            return candidate


def _multilingual_data(children: list[UnitWithChildren], locales: list[str]) -> Data:
    _, first = deserialize_unit(children[0])
    unit = Data(
        first.source,
        previous_context=first.previous_context,
        next_context=first.next_context,
        tags=_source_tags(first.tags),
    )
    for child in children:
        _, row_unit = deserialize_unit(child)
        locale = child.unit.target_locale
        if not locale:
            unit.plural = row_unit.plural
            unit.meta = row_unit.meta
            unit.status = row_unit.status
            unit.comments = row_unit.comments
            unit.extensions = row_unit.extensions
            continue
        unit.targets[locale] = TargetData(
            row_unit.target,
            row_unit.status,
            _target_tags(row_unit.tags),
            row_unit.plural,
            row_unit.meta,
            row_unit.comments,
            row_unit.extensions,
        )
        if locale not in locales:
            locales.append(locale)
    return unit


def _check_fetch_rows(units: object) -> list[UnitFetchRow]:
    if type(units) is not list:
        raise expected_type_error("list", units)
    for unit in units:
        if type(unit) is not UnitFetchRow:
            raise expected_type_error(type_label(UnitFetchRow), unit)
    return units


_STREAM_CURSOR = "tesra_stream"


class _UnitCursor(Protocol):
    async def execute(self, query: str, params: tuple[str, str]) -> Any: ...

    def __aiter__(self) -> _UnitCursor: ...

    async def __anext__(self) -> UnitFetchRow: ...


class _UnitConnection(Protocol):
    def cursor(self, *, name: str, row_factory: Any) -> _AsyncContext[_UnitCursor]: ...


async def _release_stream(cursor_context: Any, connection_context: Any) -> None:
    try:
        if cursor_context is not None:
            await cursor_context.__aexit__(None, None, None)
    finally:
        if connection_context is not None:
            await connection_context.__aexit__(None, None, None)


def _release_dropped_stream(loop: asyncio.AbstractEventLoop, cursor_context: Any, connection_context: Any) -> None:
    """Give back what a stream that was dropped unclosed still holds: its
    cursor, its transaction and its reader connection."""
    if loop.is_closed():
        return
    try:
        loop.call_soon_threadsafe(
            lambda: loop.create_task(_release_stream(cursor_context, connection_context))
        )
    except RuntimeError:  # the loop closed meanwhile
        pass


class TranslationMemoryStream:
    """The stored units of one locale pair, as (unit key, ``Data``) pairs,
    read in batches over a server-side cursor on one reader connection."""

    __slots__ = (
        "_memory",
        "_source_locale",
        "_target_locale",
        "_include_tags",
        "_batch_size",
        "_connection_context",
        "_connection",
        "_cursor_context",
        "_cursor",
        "_pending",
        "_closed",
        "_finalizer",
        "__weakref__",
    )

    def __init__(
        self,
        memory: TranslationMemory,
        *,
        source_locale: str,
        target_locale: str,
        include_tags: bool,
        batch_size: int,
    ) -> None:
        self._memory = memory
        self._source_locale = source_locale
        self._target_locale = target_locale
        self._include_tags = include_tags
        self._batch_size = batch_size
        self._connection_context: Any = None
        self._connection: Any = None
        self._cursor_context: Any = None
        self._cursor: Any = None
        self._pending: deque[tuple[str, Data]] = deque()
        self._closed = False
        self._finalizer: weakref.finalize | None = None

    def __aiter__(self) -> TranslationMemoryStream:
        return self

    async def __aenter__(self) -> TranslationMemoryStream:
        return self

    async def __aexit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        await self.aclose()

    async def __anext__(self) -> tuple[str, Data]:
        if self._closed:
            raise StopAsyncIteration
        if self._pending:
            return self._pending.popleft()
        return await self._memory._on_own_loop(self._next_batch())

    async def aclose(self) -> None:
        if self._closed:
            return
        self._closed = True
        if self._finalizer is not None:
            self._finalizer.detach()
            self._finalizer = None
        cursor_context, connection_context = self._cursor_context, self._connection_context
        self._cursor_context = self._connection_context = None
        self._connection = self._cursor = None
        if cursor_context is not None or connection_context is not None:
            await self._memory._on_own_loop(_release_stream(cursor_context, connection_context))

    async def _initialize(self) -> None:
        if self._cursor is not None:
            return
        connection_context = self._memory._pools.reader.connection()
        self._connection_context = connection_context
        try:
            self._connection = await connection_context.__aenter__()
        except BaseException:
            self._connection_context = None  # nothing was taken
            raise
        self._watch(None, connection_context)
        cursor_context = self._connection.cursor(name=_STREAM_CURSOR, row_factory=class_row(UnitFetchRow))
        self._cursor_context = cursor_context
        self._cursor = await cursor_context.__aenter__()
        self._watch(cursor_context, connection_context)
        await self._cursor.execute(FETCH_UNITS_QUERY, (self._source_locale, self._target_locale))

    def _watch(self, cursor_context: Any, connection_context: Any) -> None:
        """Release what the stream holds if it is dropped without a close."""
        if self._finalizer is not None:
            self._finalizer.detach()
        self._finalizer = weakref.finalize(
            self, _release_dropped_stream, asyncio.get_running_loop(), cursor_context, connection_context
        )
        self._finalizer.atexit = False

    async def _next_batch(self) -> tuple[str, Data]:
        while True:
            if self._closed:
                raise StopAsyncIteration
            if self._pending:
                return self._pending.popleft()
            await self._initialize()
            cursor, connection = self._cursor, self._connection
            if cursor is None or connection is None:
                raise StopAsyncIteration
            rows: list[UnitFetchRow] = []
            while len(rows) < self._batch_size:
                try:
                    rows.append(await cursor.__anext__())
                except StopAsyncIteration:
                    break
            if not rows:
                await self.aclose()
                raise StopAsyncIteration
            children = await self._memory._children_for_units(rows, self._include_tags, connection)
            self._pending.clear()
            for child in children:
                self._pending.append(deserialize_unit(child))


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
            return await _values_checked(coro)
        if loop.is_running():
            return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(_values_checked(coro), loop))
        coro.close()
        raise RuntimeError(_DEAD_LOOP)

    def _run_sync(self, coro: Coroutine[Any, Any, T], name: str) -> T:
        refuse_in_running_loop(coro, name)
        runner = self._loop_thread
        if runner is not None:
            return runner.run(_values_checked(coro))
        loop = self._loop
        if loop is None:
            return asyncio.run(_values_checked(coro))
        if loop.is_running():
            future = asyncio.run_coroutine_threadsafe(_values_checked(coro), loop)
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

    # -- matching --

    def match(
        self,
        *,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str = "",
        next_source: str = "",
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        source_tags: Tags | None = None,
        tag_signature: TagSignature | None = None,
        require_tags: bool = False,
    ) -> Coroutine[Any, Any, list[MatchResult]]:
        """Up to ``limit`` scored matches of one source: in-context, exact,
        then fuzzy (trigram similarity of at least ``threshold``)."""
        return self._on_own_loop(
            self._checked_match(
                source, source_locale, target_locale, previous_source, next_source, limit, threshold,
                source_tags, tag_signature, require_tags,
            )
        )

    def match_sync(
        self,
        *,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str = "",
        next_source: str = "",
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        source_tags: Tags | None = None,
        tag_signature: TagSignature | None = None,
        require_tags: bool = False,
    ) -> list[MatchResult]:
        return self._run_sync(
            self._checked_match(
                source, source_locale, target_locale, previous_source, next_source, limit, threshold,
                source_tags, tag_signature, require_tags,
            ),
            "match_sync",
        )

    def _checked_match(self, *args: Any) -> Coroutine[Any, Any, list[MatchResult]]:
        """The lookup's coroutine, its arguments' types checked at the call."""
        args = _check_match_args(*args)
        return self._match(*args)

    def match_batch(
        self,
        inputs: Iterable[MatchInput],
        *,
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        progress: bool = True,
    ) -> Coroutine[Any, Any, list[list[MatchResult]]]:
        """One result list per input, in input order; on one pipelined
        connection when the memory was connected with pipeline mode."""
        threshold = _check_batch_args(limit, threshold, progress)
        return self._on_own_loop(self._match_batch(inputs, limit, threshold, progress))

    def match_batch_sync(
        self,
        inputs: Iterable[MatchInput],
        *,
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        progress: bool = True,
    ) -> list[list[MatchResult]]:
        threshold = _check_batch_args(limit, threshold, progress)
        return self._run_sync(self._match_batch(inputs, limit, threshold, progress), "match_batch_sync")

    # -- reading units back --

    def unit(
        self, unit_key: str, *, source_locale: str = "", target_locale: str = "", include_tags: bool = True
    ) -> Coroutine[Any, Any, Data]:
        """The newest stored unit of a key (an empty locale matches any)."""
        unit_key, source_locale, target_locale = _check_unit_args(unit_key, source_locale, target_locale, include_tags)
        return self._on_own_loop(self._unit(unit_key, source_locale, target_locale, include_tags))

    def unit_sync(
        self, unit_key: str, *, source_locale: str = "", target_locale: str = "", include_tags: bool = True
    ) -> Data:
        unit_key, source_locale, target_locale = _check_unit_args(unit_key, source_locale, target_locale, include_tags)
        return self._run_sync(self._unit(unit_key, source_locale, target_locale, include_tags), "unit_sync")

    def to_document(
        self, *, source_locale: str, target_locale: str, include_tags: bool = True
    ) -> Coroutine[Any, Any, BaseStructure]:
        """Every stored unit of a locale pair, as one document."""
        _, source_locale, target_locale = _check_unit_args("", source_locale, target_locale, include_tags)
        return self._on_own_loop(self._to_document(source_locale, target_locale, include_tags))

    def to_document_sync(self, *, source_locale: str, target_locale: str, include_tags: bool = True) -> BaseStructure:
        _, source_locale, target_locale = _check_unit_args("", source_locale, target_locale, include_tags)
        return self._run_sync(self._to_document(source_locale, target_locale, include_tags), "to_document_sync")

    def to_multilingual_document(
        self, *, source_locale: str, target_locales: Iterable[str] = (), include_tags: bool = True
    ) -> Coroutine[Any, Any, BaseStructure]:
        """Every stored unit of a source locale (or of some target locales),
        the rows of one unit merged into one unit with a target per locale."""
        _, source_locale, _ = _check_unit_args("", source_locale, "", include_tags)
        return self._on_own_loop(self._to_multilingual_document(source_locale, target_locales, include_tags))

    def to_multilingual_document_sync(
        self, *, source_locale: str, target_locales: Iterable[str] = (), include_tags: bool = True
    ) -> BaseStructure:
        _, source_locale, _ = _check_unit_args("", source_locale, "", include_tags)
        return self._run_sync(
            self._to_multilingual_document(source_locale, target_locales, include_tags),
            "to_multilingual_document_sync",
        )

    def stream(
        self, *, source_locale: str, target_locale: str, include_tags: bool = True, batch_size: int = 1000
    ) -> TranslationMemoryStream:
        """The stored units of a locale pair, read batch by batch."""
        _, source_locale, target_locale = _check_unit_args("", source_locale, target_locale, include_tags)
        _check_count(batch_size)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        return TranslationMemoryStream(
            self,
            source_locale=source_locale,
            target_locale=target_locale,
            include_tags=include_tags,
            batch_size=batch_size,
        )

    async def close(self) -> None:
        """Close the pools; the handle cannot be reopened."""
        try:
            await self._on_own_loop(self._close())
        finally:
            if self._loop_thread is not None:
                self._release_loop()

    def close_sync(self) -> None:
        coro = self._close()
        # Refused inside a running loop, the handle stays usable: its loop
        # thread is stopped only once a close has run on it.
        refuse_in_running_loop(coro, "close_sync")
        try:
            self._run_sync(coro, "close_sync")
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
                await cur.execute(_SCHEMA_LOCK)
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
                await cur.execute(_SCHEMA_LOCK)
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

    # -- the match passes --

    async def _match(
        self,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str,
        next_source: str,
        limit: int,
        threshold: float,
        source_tags: Tags | None,
        tag_signature: TagSignature | None,
        require_tags: bool,
    ) -> list[MatchResult]:
        _check_match_bounds(limit, threshold)
        if tag_signature:
            signature = tag_signature
        elif source_tags is not None:
            signature = tags_signature_from_tags(source_tags)
        else:
            signature = ()
        require_context = bool(previous_source) or bool(next_source)
        logger.debug(
            "Matching source_locale=%s target_locale=%s limit=%d threshold=%.2f",
            source_locale,
            target_locale,
            limit,
            threshold,
        )
        async with self._pools.reader.connection() as conn:
            results = await self._match_results_on_connection(
                conn, source, source_locale, target_locale, previous_source, next_source, limit,
                threshold, require_context, require_tags, signature,
            )
        logger.debug("Match returned %d results", len(results))
        return results

    async def _match_results_on_connection(
        self,
        conn: Any,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str,
        next_source: str,
        limit: int,
        threshold: float,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> list[MatchResult]:
        match_text, signature = match_key(source)
        page_size = _match_page_size(limit)
        retained = _BoundedMatchResults(limit)
        async with conn.cursor() as cur:
            await cur.execute(_SET_TRIGRAM_THRESHOLD, (repr(float(threshold)),))
        scan = (
            conn, retained, page_size, source, source_locale, previous_source, next_source,
            require_context, require_tags, source_tag_signature,
        )
        if require_context:
            await self._scan_exact_match_pages(
                conn,
                (match_text, match_text, signature, source_locale, target_locale, previous_source, next_source),
                ICE_MATCH_QUERY,
                *scan[1:],
            )
        if not retained.full:
            await self._scan_exact_match_pages(
                conn,
                (
                    match_text, match_text, signature, source_locale, target_locale,
                    previous_source, next_source, require_context,
                ),
                MATCH_QUERY,
                *scan[1:],
            )
        after: tuple[Any, ...] = (None, None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(
                conn,
                FUZZY_MATCH_QUERY,
                (match_text, match_text, signature, source_locale, target_locale, threshold, *after, page_size),
            )
            if not rows:
                break
            await self._retain_match_page(conn, retained, rows, *scan[3:])
            if retained.full or len(rows) < page_size:
                break
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database fuzzy-match page is missing its ordering timestamp")
            after = (last.score, last.page_usage_count, last.page_updated_at, last.id)
        return retained.finish()

    async def _scan_exact_match_pages(
        self,
        conn: Any,
        query_params: tuple[Any, ...],
        query: str,
        retained: _BoundedMatchResults,
        page_size: int,
        source: str,
        source_locale: str,
        previous_source: str,
        next_source: str,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> None:
        after: tuple[Any, ...] = (None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(conn, query, (*query_params, *after, page_size))
            if not rows:
                return
            await self._retain_match_page(
                conn, retained, rows, source, source_locale, previous_source, next_source,
                require_context, require_tags, source_tag_signature,
            )
            if retained.full or len(rows) < page_size:
                return
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database exact-match page is missing its ordering timestamp")
            after = (last.page_usage_count, last.page_updated_at, last.id)

    async def _fetch_match_page(self, conn: Any, query: str, params: tuple[Any, ...]) -> list[_MatchCandidateRow]:
        async with conn.cursor(row_factory=class_row(_MatchCandidateRow)) as cur:
            await cur.execute(query, params, prepare=True)
            return await cur.fetchall()

    async def _retain_match_page(
        self,
        conn: Any,
        retained: _BoundedMatchResults,
        rows: list[_MatchCandidateRow],
        source: str,
        source_locale: str,
        previous_source: str,
        next_source: str,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> None:
        if require_tags:
            candidate_signatures = await self._candidate_tag_signatures_on_connection(rows, source_locale, conn)
        else:
            candidate_signatures = {}
        retained.add(
            rows_to_match_results(
                rows, source, previous_source, next_source, require_context, require_tags,
                source_tag_signature, candidate_signatures,
            )
        )

    async def _candidate_tag_signatures(self, rows: Iterable[Any], source_locale: str) -> dict[str, TagSignature]:
        async with self._pools.reader.connection() as conn:
            return await self._candidate_tag_signatures_on_connection(rows, source_locale, conn)

    async def _candidate_tag_signatures_on_connection(
        self, rows: Iterable[Any], source_locale: str, conn: Any
    ) -> dict[str, TagSignature]:
        pairs: dict[str, list[tuple[str, str]]] = {}
        for row in rows:
            pairs.setdefault(row.id, [])
        async with conn.cursor() as cur:
            await cur.execute(FETCH_TAG_SIGNATURES_QUERY, (list(pairs), source_locale))
            for unit_id, tag_type, pair_id in await cur.fetchall():
                pairs.setdefault(str(unit_id), []).append((str(tag_type), str(pair_id)))
        return {unit_id: tag_rows_signature(found) for unit_id, found in pairs.items()}

    async def _match_batch(
        self, inputs: Iterable[MatchInput], limit: int, threshold: float, progress: bool
    ) -> list[list[MatchResult]]:
        _check_match_bounds(limit, threshold)
        results: list[list[MatchResult]] = []
        input_iterator = iter(inputs)
        hinted_total = operator.length_hint(input_iterator)
        total = hinted_total if hinted_total > 0 else None
        logger.debug("Running batch match%s", f" for {hinted_total} queries" if total else "")
        if not self._pipeline:
            with tqdm(input_iterator, total=total, desc="Matching", unit="queries", disable=not progress) as bar:
                for item in bar:
                    if not isinstance(item, dict):
                        raise expected_type_error("dict", item)
                    results.append(await self._match_from_input(item, limit, threshold))
            return results
        async with self._pools.reader.connection() as conn, conn.pipeline():
            with tqdm(input_iterator, total=total, desc="Matching", unit="queries", disable=not progress) as bar:
                for item in bar:
                    if not isinstance(item, dict):
                        raise expected_type_error("dict", item)
                    results.append(await self._match_from_input_on_connection(conn, item, limit, threshold))
        return results

    async def _match_from_input(self, item: dict, limit: int, threshold: float) -> list[MatchResult]:
        source, source_locale, target_locale, previous_source, next_source = _match_input(item)
        return await self._match(
            source, source_locale, target_locale, previous_source, next_source, limit, threshold, None, None, False
        )

    async def _match_from_input_on_connection(
        self, conn: Any, item: dict, limit: int, threshold: float
    ) -> list[MatchResult]:
        source, source_locale, target_locale, previous_source, next_source = _match_input(item)
        return await self._match_results_on_connection(
            conn, source, source_locale, target_locale, previous_source, next_source, limit, threshold,
            bool(previous_source) or bool(next_source), False, (),
        )

    # -- reading units back --

    async def _children_for_units(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any = None
    ) -> list[UnitWithChildren]:
        _check_fetch_rows(units)
        check_bool(include_tags)
        if not units:
            return []
        if connection is not None:
            return await self._children_for_units_on_connection(units, include_tags, connection)
        async with self._pools.reader.connection() as conn:
            return await self._children_for_units_on_connection(units, include_tags, conn)

    async def _children_for_units_on_connection(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any
    ) -> list[UnitWithChildren]:
        _check_fetch_rows(units)
        check_bool(include_tags)
        ids = [unit.id for unit in units]
        tags: dict[str, list[TagFetchRow]] = {unit_id: [] for unit_id in ids}
        parts: dict[str, list[PartFetchRow]] = {unit_id: [] for unit_id in ids}
        comments: dict[str, list[CommentFetchRow]] = {unit_id: [] for unit_id in ids}
        fetches = [(FETCH_COMMENTS_FOR_UNITS_QUERY, CommentFetchRow, comments)]
        if include_tags:
            fetches[:0] = [(FETCH_TAGS_FOR_UNITS_QUERY, TagFetchRow, tags), (FETCH_PARTS_FOR_UNITS_QUERY, PartFetchRow, parts)]
        for query, cls, grouped in fetches:
            async with connection.cursor(row_factory=class_row(cls)) as cur:
                await cur.execute(query, (ids,))
                for row in await cur.fetchall():
                    grouped[row.unit_id].append(row)
        return [UnitWithChildren(unit, tags[unit.id], parts[unit.id], comments[unit.id]) for unit in units]

    async def _fetch_units(self, query: str, params: tuple[Any, ...]) -> list[UnitFetchRow]:
        async with self._pools.reader.connection() as conn:
            async with conn.cursor(row_factory=class_row(UnitFetchRow)) as cur:
                await cur.execute(query, params)
                return await cur.fetchall()

    async def _unit(self, unit_key: str, source_locale: str, target_locale: str, include_tags: bool) -> Data:
        rows = await self._fetch_units(
            FETCH_UNIT_BY_KEY_QUERY, (unit_key, source_locale, source_locale, target_locale, target_locale)
        )
        if not rows:
            raise KeyError(unit_key)
        (children,) = await self._children_for_units(rows[:1], include_tags)
        return deserialize_unit(children)[1]

    async def _to_document(self, source_locale: str, target_locale: str, include_tags: bool) -> BaseStructure:
        rows = await self._fetch_units(FETCH_UNITS_QUERY, (source_locale, target_locale))
        data: dict[str, Data] = {}
        for children in await self._children_for_units(rows, include_tags):
            key, unit = deserialize_unit(children)
            data[key] = unit
        return BaseStructure(source_locale=source_locale, target_locale=target_locale or None, data=data)

    async def _to_multilingual_document(
        self, source_locale: str, target_locales: Iterable[str], include_tags: bool
    ) -> BaseStructure:
        requested = tuple(
            canonical_locale(query_text(check_str(locale), "target locale")) for locale in target_locales
        )
        if requested:
            rows = await self._fetch_units(FETCH_UNITS_BY_SOURCE_TARGETS_QUERY, (source_locale, list(requested)))
        else:
            rows = await self._fetch_units(FETCH_UNITS_BY_SOURCE_QUERY, (source_locale,))
        groups: dict[tuple[str, str, str, str], list[UnitWithChildren]] = {}
        for children in await self._children_for_units(rows, include_tags):
            row = children.unit
            groups.setdefault((row.unit_key, row.source_text, row.previous_source, row.next_source), []).append(children)
        reserved_keys = {row.unit_key for row in rows}
        used_keys: set[str] = set()
        next_suffix: dict[str, int] = {}
        locales: list[str] = []
        data: dict[str, Data] = {}
        for (unit_key, *_), group in groups.items():
            counts = Counter(children.unit.target_locale for children in group)
            chunks = [[children] for children in group] if max(counts.values()) > 1 else [group]
            for chunk in chunks:
                key = _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix)
                data[key] = _multilingual_data(chunk, locales)
        return BaseStructure(
            source_locale=source_locale,
            target_locale=None,
            data=data,
            target_locales=tuple(locales),
            target_languages=tuple(_language_of(locale) for locale in locales),
        )

    # -- partitions and staging --

    def _ensure_partition(self, conn: Any, source_locale: str) -> Coroutine[Any, Any, str]:
        check_str(source_locale)
        return self._ensure_partition_on(conn, source_locale)

    async def _ensure_partition_on(self, conn: Any, source_locale: str) -> str:
        """Make sure ``source_locale`` has its partition; the table its rows go to.

        A partition an earlier release made under its shorter name is used as
        it is. A locale whose rows an earlier release left in the default
        partition (its name was taken by another locale) stays there: a new
        partition cannot be attached over rows the default already holds.
        """
        if not self._partitioned:
            return "translation_units"
        name = partition_name_for_locale(source_locale)
        earlier = earlier_partition_name_for_locale(source_locale)
        # The server writes the bound's literal plainly ('o''x'), or with an E
        # prefix where backslashes need it and standard strings are off.
        bounds = {
            "FOR VALUES IN ('" + source_locale.replace("'", "''") + "')",
            "FOR VALUES IN (" + sql.quote(source_locale) + ")",
        }
        logger.debug("Ensuring partition %s for source_locale=%s", name, source_locale)
        async with conn.cursor() as cur:
            await cur.execute(_SCHEMA_LOCK)
            await cur.execute(_FIND_PARTITIONS, ([name, earlier],))
            found = {str(row[0]): str(row[1]) for row in await cur.fetchall()}
            table = next((table for table in (earlier, name) if found.get(table) in bounds), None)
            if table is None:
                await cur.execute(_DEFAULT_HOLDS_LOCALE, (source_locale,))
                row = await cur.fetchone()
                if row is not None and row[0]:
                    table = _DEFAULT_PARTITION
            if table is None:
                if name in found:
                    raise RuntimeError(
                        f"partition name {name} of source locale {shown(source_locale)} is taken by "
                        f"another locale's partition ({found[name][:200]})"
                    )
                await cur.execute(
                    sql.SQL(_CREATE_PARTITION).format(sql.Identifier(name), sql.Literal(source_locale))
                )
                table = name
            await cur.execute(_UPSERT_PARTITION_META, ("partition:" + source_locale, table))
        return table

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
        if isinstance(source_locale, str):
            source_locale = canonical_locale(query_text(source_locale, "source locale"))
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
                        table = await self._ensure_partition(conn, source_locale)
                    async with conn.transaction():
                        await self._create_temp_tables(conn)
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


async def _values_checked(coro: Coroutine[Any, Any, T]) -> T:
    """``coro``'s result; a value the server refuses (a number out of range,
    text it cannot hold) is the caller's bad content: a ``ValueError``."""
    try:
        return await coro
    except psycopg.DataError as error:
        raise ValueError(f"the translation memory refused a value: {error}") from error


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


def _check_match_args(
    source: object,
    source_locale: object,
    target_locale: object,
    previous_source: object,
    next_source: object,
    limit: object,
    threshold: object,
    source_tags: object,
    tag_signature: object,
    require_tags: object,
) -> tuple[Any, ...]:
    """The arguments of a lookup: the locales in their stored spelling, the
    threshold as a float."""
    for text in (source, source_locale, target_locale, previous_source, next_source):
        check_str(text)
    source = query_text(source, "source")
    source_locale = canonical_locale(query_text(source_locale, "source_locale"))
    target_locale = canonical_locale(query_text(target_locale, "target_locale"))
    previous_source = query_text(previous_source, "previous_source")
    next_source = query_text(next_source, "next_source")
    _check_count(limit)
    threshold = _check_threshold(threshold)
    if source_tags is not None and type(source_tags) is not Tags:
        raise expected_type_error(f"{type_label(Tags)} or None", source_tags)
    if tag_signature is not None and type(tag_signature) is not tuple:
        raise expected_type_error("tuple or None", tag_signature)
    check_bool(require_tags)
    return (
        source, source_locale, target_locale, previous_source, next_source, limit, threshold,
        source_tags, tag_signature, require_tags,
    )


def _check_batch_args(limit: object, threshold: object, progress: object) -> float:
    _check_count(limit)
    threshold = _check_threshold(threshold)
    check_bool(progress)
    return threshold


def _check_unit_args(
    unit_key: object, source_locale: object, target_locale: object, include_tags: object
) -> tuple[str, str, str]:
    """The key and the locales of a read, the locales in their stored spelling."""
    check_str(unit_key)
    check_str(source_locale)
    check_str(target_locale)
    check_bool(include_tags)
    return (
        query_text(unit_key, "unit_key"),
        canonical_locale(query_text(source_locale, "source_locale")),
        canonical_locale(query_text(target_locale, "target_locale")),
    )


def _match_input(item: dict) -> tuple[str, str, str, str, str]:
    return (
        query_text(_required_match_value(item, "source"), "match input 'source'"),
        canonical_locale(query_text(_required_match_value(item, "source_locale"), "match input 'source_locale'")),
        canonical_locale(query_text(_required_match_value(item, "target_locale"), "match input 'target_locale'")),
        query_text(_optional_match_value(item, "previous_source"), "match input 'previous_source'"),
        query_text(_optional_match_value(item, "next_source"), "match input 'next_source'"),
    )
