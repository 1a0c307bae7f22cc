"""The bulk load of a translation memory: source-locale partitions, staging
tables filled by COPY in bounded batches, and the merge of each batch.

``LoadOperations`` holds the work behind ``TranslationMemory.load``; the
handle (``tesra.db.operations``) inherits it.
"""

from __future__ import annotations

import asyncio
import json
import json.encoder
import operator
import re
import selectors
import time
from collections.abc import Callable, Coroutine, Iterable, Iterator
from typing import Any

from psycopg import sql
from psycopg.errors import UniqueViolation
from tqdm import tqdm

from tesra.core.checks import check_str, shown
from tesra.core.collector import collector_paused
from tesra.core.logger import logger
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.db.pools import WriterReaderPool
from tesra.db.index_deferral import rebuild, set_aside_if_empty
from tesra.db.locales import canonical_locale, query_text
from tesra.db.models import LoadStats, SerializedUnit, UnitInsertRow
from tesra.db.queries import (
    COUNT_MAPPED_UNITS_QUERY,
    DELETE_DUPLICATE_STAGED_UNITS_QUERY,
    DELETE_MAPPED_CHILDREN_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    INSERT_COMMENTS_QUERY,
    INSERT_NEW_UNITS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_TAGS_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    UPSERT_UNITS_QUERY,
)
from tesra.db.schema import (
    CREATE_TEMP_COMMENTS,
    CREATE_TEMP_PARTS,
    CREATE_TEMP_TAGS,
    CREATE_TEMP_UNIT_MAP,
    CREATE_TEMP_UNITS,
    SCHEMA_CHANGE_LOCK,
    earlier_partition_name_for_locale,
    partition_name_for_locale,
)
from tesra.db.serialization import UnitRows, iter_unit_rows

__all__ = ["LoadOperations"]

_DEFAULT_LOAD_BATCH_BYTES = 16 * 1024 * 1024
_DEFAULT_LOAD_BATCH_SIZE = 5000

# Measures JSON columns for the batch estimate; the rows are written by COPY.
_COMPACT_JSON_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))

_CREATE_PARTITION = "CREATE TABLE IF NOT EXISTS {} PARTITION OF translation_units FOR VALUES IN ({})"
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
# units would be planned as scans of the whole table for every batch. Only
# the columns those lookups compare are analyzed (a fifth of the cost of the
# whole row, whose long texts and jsonb cost most); an analysis of some
# columns leaves the table's count of changed rows as it is, so the server's
# own analysis of the whole table still follows the load's commit.
_ANALYZE_TABLE = (
    "ANALYZE (SKIP_LOCKED) {} "
    "(unit_key, source_hash, target_hash, context_hash, source_locale, target_locale, target_text)"
)
_TABLE_ROWS = "SELECT reltuples::bigint FROM pg_class WHERE oid = %s::regclass"

_TRUNCATE_STAGING = (
    "TRUNCATE tmp_tesra_units, tmp_tesra_tags, tmp_tesra_parts, tmp_tesra_comments, tmp_tesra_unit_map"
)

# The merge, in order. The staged units are analyzed first (temporary tables
# never are by themselves) so that the planner knows the batch it joins: its
# size, and how many of its units are untranslated, the one column whose
# values steer a plan (the lookup of stored untranslated twins); statistics
# of the other columns would cost ten times as much and steer nothing.
# They are sent as one script: one round trip per batch, not one per step.
_MERGE_STATEMENTS = (
    "ANALYZE tmp_tesra_units (target_text)",
    DELETE_DUPLICATE_STAGED_UNITS_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    UPSERT_UNITS_QUERY,
    DELETE_MAPPED_CHILDREN_QUERY,
    INSERT_TAGS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_COMMENTS_QUERY,
)


def _script(statements: tuple[str, ...]) -> str:
    return "\n".join(statement.strip().rstrip(";") + ";" for statement in statements)


# The insert of the staged units runs on its own, between the two scripts: a
# batch tries it without conflict handling first (see ``_flush_batch``).
_INSERT_STEP = _MERGE_STATEMENTS.index(UPSERT_UNITS_QUERY)
_UNTRANSLATED_STEP = _MERGE_STATEMENTS.index(UPDATE_EXISTING_UNTRANSLATED_QUERY)
_MERGE_BEFORE_INSERT = _script(_MERGE_STATEMENTS[:_INSERT_STEP])
# A batch without untranslated units has no stored untranslated twin to
# update and map, nor a lookup whose plan its statistics would steer:
# before its insert, only its in-batch repeats go.
_DEDUPLICATE = _script(_MERGE_STATEMENTS[1:_UNTRANSLATED_STEP])
_MERGE_AFTER_INSERT = _script(_MERGE_STATEMENTS[_INSERT_STEP + 1 :])
# After a batch whose every unit was inserted under its own id, no stored
# unit of it has children to replace: only the inserts of the children run,
# without the deletes, whose look for stored units costs a third of a batch.
_INSERT_CHILDREN = _script(
    tuple(s for s in _MERGE_STATEMENTS[_INSERT_STEP + 1 :] if s is not DELETE_MAPPED_CHILDREN_QUERY)
)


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
    text = _json_text(value)
    return len(text) if text.isascii() else len(text.encode("utf-8"))


def _boolean_bytes(value: bool) -> int:
    return 1


# COPY's text format: a backslash, and the tab, line feed and carriage return
# that separate fields and rows, are escaped; every other character is itself.
_COPY_ESCAPES = str.maketrans({"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"})
_NEEDS_COPY_ESCAPE = re.compile("[\\\\\t\n\r]").search
# JSON columns are sent as the estimate measures them: the server reparses
# the text into jsonb, so only the values matter, and a line whose values
# need no escape is then exactly as long as its estimate. The encoder's
# compiled core is called directly, made once: ``encode`` makes it again for
# every value, half the cost of a small one. It skips the check for cycles,
# which the values, trees the serializer has just built, cannot hold.
_encode_json = (
    json.encoder.c_make_encoder(  # type: ignore[attr-defined]
        None, _COMPACT_JSON_ENCODER.default, json.encoder.encode_basestring,  # type: ignore[attr-defined]
        None, ":", ",", False, False, True,
    )
    if json.encoder.c_make_encoder is not None  # type: ignore[attr-defined]
    else None
)


def _json_text(value: Any) -> str:
    if _encode_json is None or type(value) is not dict:
        return _COMPACT_JSON_ENCODER.encode(value)
    return "".join(_encode_json(value, 0))


def _copy_text(value: str | None) -> str:
    if value is None:
        return r"\N"
    return value.translate(_COPY_ESCAPES) if _NEEDS_COPY_ESCAPE(value) else value


def _copy_integer(value: int | None) -> str:
    return r"\N" if value is None else str(int(value))


def _copy_json(value: dict[str, Any]) -> str:
    return _copy_text(_json_text(value))


def _copy_boolean(value: bool) -> str:
    return "t" if value else "f"


# Each column's COPY text, by the measure that sizes it.
_COPY_FORMS = {
    _text_bytes: _copy_text,
    _integer_bytes: _copy_integer,
    _json_bytes: _copy_json,
    _boolean_bytes: _copy_boolean,
}


# The plain forms of the columns that are not texts, for a line written
# without escapes. Each gives the text the estimate counts for its value;
# an integer of another type than int (a bool, whose estimate counts the
# word) stops the plain line, as a missing text does.
def _plain_integer(value: int | None) -> str:
    if type(value) is int:
        return str(value)
    if value is None:
        return r"\N"
    raise TypeError("not a plain integer")


def _plain_json(value: dict[str, Any]) -> str:
    return _json_text(value) if value else "{}"


def _plain_nullable_text(value: str | None) -> str:
    return r"\N" if value is None else value


_PLAIN_FORMS = {
    _integer_bytes: _plain_integer,
    _json_bytes: _plain_json,
    _boolean_bytes: _copy_boolean,
}


class _StagedTable:
    """One staging table as the load fills it: the COPY statement, the row
    values in column order, and the estimate of a row's COPY text (one byte
    per column for separators and the line end, plus each value's size)."""

    __slots__ = ("copy", "values", "sizes", "forms", "plain", "separators")

    def __init__(
        self,
        table: str,
        columns: tuple[tuple[str, Any], ...],
        extra: tuple[str, ...] = (),
        nullable: tuple[str, ...] = (),
    ) -> None:
        names = [name for name, _ in columns]
        self.copy = f"COPY {table} ({', '.join(names + list(extra))}) FROM STDIN"
        self.values = operator.attrgetter(*names)
        self.sizes = tuple(size for _, size in columns)
        self.forms = tuple(_COPY_FORMS[size] for _, size in columns)
        self.plain = tuple(
            (index, _plain_nullable_text if name in nullable else _PLAIN_FORMS[size])
            for index, (name, size) in enumerate(columns)
            if name in nullable or size is not _text_bytes
        )
        self.separators = len(columns) - 1 + len(extra)

    def row_bytes(self, row: Any) -> int:
        return len(self.sizes) + sum(size(value) for size, value in zip(self.sizes, self.values(row)))

    def line(self, record: Any, *extra: Any) -> str:
        """The record as one line of COPY's text format."""
        fields = [form(value) for form, value in zip(self.forms, self.values(record))]
        fields.extend(str(value) for value in extra)
        return "\t".join(fields) + "\n"

    def copy_row(self, record: Any, extra: str = "") -> tuple[bytes, int]:
        """The record's COPY line in UTF-8, with the row's estimate.

        Most rows need no escape: their values are joined as they are, and
        the line is then as long as the estimate (its separators and line end
        are the one byte per column; ``extra``, a last column of digits that
        the estimate leaves out, aside). A row whose joined line holds a
        separator, a line end or a backslash that no missing value put
        there is written and measured value by value."""
        values = self.values(record)
        fields = list(values)
        try:
            for index, form in self.plain:
                fields[index] = form(fields[index])
            line = "\t".join(fields)
        except TypeError:
            line = None
        if (
            line is not None
            and line.count("\t") + bool(extra) == self.separators
            and line.count("\\") == values.count(None)
            and "\n" not in line
            and "\r" not in line
        ):
            data = f"{line}\t{extra}\n".encode() if extra else (line + "\n").encode()
            return data, len(data) - len(extra) - bool(extra)
        text = self.line(record, extra) if extra else self.line(record)
        return text.encode(), self.row_bytes(record)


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
    nullable=("target_text",),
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


def _stored_copy(staged: _StagedTable, table: str, first: str) -> str:
    """The COPY of a staging table's lines into ``table``, its first column
    (the load id) read as ``first``."""
    columns = staged.copy.split("(", 1)[1].split(")", 1)[0].split(", ")
    return f"COPY {table} ({', '.join([first, *columns[1:]])}) FROM STDIN"


# A batch of new units goes straight into the stored tables: the unit lines
# without their load id, the children's as they are (a unit's load id is its
# row id, which their first column holds).
_COPY_STORED_UNITS = _stored_copy(_UNITS, "translation_units", "id").replace("(id, id, ", "(id, ", 1)
_COPY_STORED_TAGS = _stored_copy(_TAGS, "unit_tags", "unit_id")
_COPY_STORED_PARTS = _stored_copy(_PARTS, "segment_parts", "unit_id")
_COPY_STORED_COMMENTS = _stored_copy(_COMMENTS, "unit_comments", "unit_id")
# Every line starts with a load id: a UUID's 36 characters and a tab.
_LOAD_ID_BYTES = 36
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
    return _cut_batches(
        ((item, _serialized_unit_bytes(item), item.unit.unit_key) for item in units), batch_size, max_batch_bytes
    )


def _cut_batches(
    entries: Iterable[tuple[Any, int, str]], batch_size: int, max_batch_bytes: int
) -> Iterator[list[Any]]:
    """``_iter_load_batches`` over (element, its estimate, its unit key)
    entries: batches of the elements."""
    batch: list[Any] = []
    total = 0
    for element, size, unit_key in entries:
        if size > max_batch_bytes:
            raise ValueError(
                f"translation-memory unit {shown(unit_key)} requires {size} "
                f"serialized bytes; max_batch_bytes is {max_batch_bytes}"
            )
        if batch and (len(batch) >= batch_size or total + size > max_batch_bytes):
            yield batch
            batch = []
            total = 0
        batch.append(element)
        total += size
    if batch:
        yield batch


# What makes two units of a batch the same unit.
_DEDUPLICATION_FIELDS = (
    "source_text", "target_text", "source_locale", "target_locale", "previous_source", "next_source"
)
_DEDUPLICATION_KEY = operator.attrgetter(*_DEDUPLICATION_FIELDS)
# A unit row's values, as ``_unit_rows`` gives them, by field name.
_UNIT_FIELDS = tuple(UnitInsertRow.__dataclass_fields__)
_VALUE_AT = {name: index for index, name in enumerate(_UNIT_FIELDS)}
_VALUES_DEDUPLICATION_KEY = operator.itemgetter(*(_VALUE_AT[name] for name in _DEDUPLICATION_FIELDS))
_ID_AT, _UNIT_KEY_AT, _TARGET_AT = _VALUE_AT["id"], _VALUE_AT["unit_key"], _VALUE_AT["target_text"]


def _deduplicate_batch(batch: list[SerializedUnit]) -> list[SerializedUnit]:
    """The batch without exact repeats of a unit, first occurrence first.

    Units that differ only in letter case are left to the server, whose
    lower() made the stored keys: a client-side rule could disagree with it.
    """
    return _first_of_each(batch, [_DEDUPLICATION_KEY(item.unit) for item in batch])


def _first_of_each(batch: list[Any], keys: list[tuple[Any, ...]]) -> list[Any]:
    """The elements of ``batch`` whose key (``keys``, in the same order) no
    element before them had."""
    seen: set[tuple[Any, ...]] = set()
    kept = []
    for element, key in zip(batch, keys):
        if key in seen:
            continue
        seen.add(key)
        kept.append(element)
    return kept


_UNIT_SEPARATORS = _UNITS.separators


def _unit_copy_row(values: tuple[Any, ...]) -> tuple[bytes, int]:
    """``_UNITS.copy_row`` of a unit row given as its values (in the order
    of ``UnitInsertRow``'s fields), its plain line joined field by field:
    the record, the generic row's tuple of values, its copy and its loop
    over the columns that are not texts cost a third of staging a unit. A
    row that is not plain is made into the record, which checks its values."""
    (
        load_id, row_id, unit_key, source, target, source_locale, target_locale, status, previous_source,
        next_source, project, domain, usage, plural_variant, plural_count, plural_category, extensions,
        match_text, signature, version,
    ) = values
    if (
        type(version) is int
        and type(usage) is int
        and (plural_count is None or type(plural_count) is int)
        and type(extensions) is dict
    ):
        try:
            line = "\t".join((
                load_id,
                row_id,
                unit_key,
                source,
                match_text,
                signature,
                str(version),
                r"\N" if target is None else target,
                source_locale,
                target_locale,
                status,
                previous_source,
                next_source,
                project,
                domain,
                str(usage),
                plural_variant,
                r"\N" if plural_count is None else str(plural_count),
                plural_category,
                _json_text(extensions) if extensions else "{}",
            ))
        except TypeError:
            line = None
        if (
            line is not None
            and line.count("\t") == _UNIT_SEPARATORS
            and line.count("\\") == (target is None) + (plural_count is None)
            and "\n" not in line
            and "\r" not in line
        ):
            data = (line + "\n").encode()
            return data, len(data)
    return _UNITS.copy_row(UnitInsertRow(*values))


class _StagedUnit:
    """A serialized unit (``_unit_rows``) with its rows as COPY text, made
    once: the text measures the unit for its batch and is what the batch
    sends. ``values`` are the unit row's values."""

    __slots__ = ("values", "size", "unit", "tags", "parts", "comments")

    def __init__(self, rows: UnitRows) -> None:
        values, tags, parts, comments = rows
        self.values = values
        self.unit, size = _unit_copy_row(values)
        self.tags = self.parts = self.comments = b""
        if tags:
            self.tags, more = _copy_rows(_TAGS, tags)
            size += more
        if parts:
            self.parts, more = _copy_rows(_PARTS, parts)
            size += more
        if comments:
            self.comments, more = _copy_rows(_COMMENTS, comments, numbered=True)
            size += more
        self.size = size


def _copy_rows(table: _StagedTable, records: list[Any], numbered: bool = False) -> tuple[bytes, int]:
    """Several rows of one unit as COPY text, with their estimate; numbered
    rows carry their place in the list as a last column."""
    lines = []
    total = 0
    copy_row = table.copy_row
    for position, record in enumerate(records):
        line, size = copy_row(record, str(position)) if numbered else copy_row(record)
        lines.append(line)
        total += size
    return b"".join(lines), total


def _iter_staged_batches(
    units: Iterable[UnitRows], batch_size: int, max_batch_bytes: int
) -> Iterator[list[_StagedUnit]]:
    """``_iter_load_batches`` with each unit's COPY text made as it is measured."""
    return _cut_batches(
        ((staged, staged.size, staged.values[_UNIT_KEY_AT]) for staged in map(_StagedUnit, units)),
        batch_size,
        max_batch_bytes,
    )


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


class _StagedBatch:
    """One deduplicated batch as the text of the COPY into each staging table
    (``b""`` where the batch has no such rows).

    The text is made where the batch is built, in the worker thread, so that
    the event loop only sends it; it is COPY's plain text format, which the
    driver's per-row adaptation would produce value by value.
    """

    __slots__ = ("kept", "count", "on_copied", "insert_plainly", "untranslated", "stored")

    def __init__(self, batch: list[_StagedUnit]) -> None:
        self.count = len(batch)
        # Called once the batch is in the staging tables, before the merge.
        self.on_copied: Callable[[], None] | None = None
        # Whether the merge inserts the units without conflict handling first;
        # it turns false when one of them has a stored twin after all.
        self.insert_plainly = False
        self.kept = batch
        # Only untranslated units are looked up among the stored ones.
        self.untranslated = any(staged.values[_TARGET_AT] is None for staged in batch)
        # A batch of translated units only may be copied straight into the
        # stored tables (see ``_copy_span``): the texts of those COPYs.
        self.stored: tuple[bytes, bytes, bytes, bytes] | None = None
        if not self.untranslated:
            self.stored = (
                b"".join([staged.unit[_LOAD_ID_BYTES + 1 :] for staged in batch]),
                b"".join([staged.tags for staged in batch]),
                b"".join([staged.parts for staged in batch]),
                b"".join([staged.comments for staged in batch]),
            )

    def staging_texts(self) -> tuple[bytes, bytes, bytes, bytes]:
        """The texts of the COPYs into the staging tables: units, tags,
        parts, comments. Made when the batch is merged, not before: a batch
        copied straight into the stored tables never needs them."""
        batch = self.kept
        return (
            b"".join([staged.unit for staged in batch]),
            b"".join([staged.tags for staged in batch]),
            b"".join([staged.parts for staged in batch]),
            b"".join([staged.comments for staged in batch]),
        )

    def __len__(self) -> int:
        return self.count


# A span copy (``_CopySpan``) sends the unit lines of many batches in one
# COPY: a batch's lines go to the connection's buffer in pieces of this
# size, and the buffer is pushed to the server every ``_TICK_UNITS`` units
# built; a span ends after ``_SPAN_BYTES`` of lines (what a span that meets
# a stored twin sends again through the merge).
_PIECE_BYTES = 128 * 1024
_SPAN_BYTES = 16 * 1024 * 1024
_TICK_UNITS = 200


class _SpanStopped(Exception):
    """The load stopped waiting for a span copy (it was cancelled or failed)."""


class _CopySpan:
    """The batches of new translated units copied straight into the stored
    tables in one COPY of their unit lines, built and sent by one worker
    thread while the server stores them.

    The thread builds each next batch and sends the lines of the one before
    it as it goes, through the connection's own buffer (the event loop, idle
    meanwhile, is not asked to send them: it would have to win the
    interpreter from the building thread for every piece, and the server
    would wait each time). The children's lines are kept and copied after
    the units, by the event loop; so are every batch's texts, which a span
    that meets a stored twin sends again through the merge, batch by batch.
    The span ends at the end of the source, at a batch that must be merged
    (an untranslated unit) or after ``limit`` bytes of lines; ``next`` is
    the batch built past it.
    """

    def __init__(self, pgconn: Any, batches: _LoadBatches, limit: int) -> None:
        self._pgconn = pgconn
        self._batches = batches
        self._limit = limit
        self._selector: selectors.BaseSelector | None = None
        self._pending = 0
        self._stopped = False
        self.sent: list[tuple[int, tuple[bytes, bytes, bytes, bytes]]] = []
        self.count = 0
        self.size = 0
        self.next: _StagedBatch | None = None
        # The batch after the first, when it was built before the span began.
        self.queued: list[_StagedBatch | None] = []

    def run(self, batch: _StagedBatch) -> None:
        batches = self._batches
        batches.tick = self._tick
        try:
            while True:
                self._send(batch)
                following = self.queued.pop() if self.queued else batches._next()
                if following is None or following.stored is None or self.size >= self._limit:
                    self.next = following
                    return
                batch = following
        finally:
            batches.tick = None
            if self._selector is not None:
                self._selector.close()

    def stop(self) -> None:
        self._stopped = True

    def children(self) -> tuple[bytes, bytes, bytes]:
        """The texts of the COPYs of the span's tags, parts and comments."""
        return (
            b"".join([texts[1] for _, texts in self.sent]),
            b"".join([texts[2] for _, texts in self.sent]),
            b"".join([texts[3] for _, texts in self.sent]),
        )

    def _send(self, batch: _StagedBatch) -> None:
        texts = batch.stored
        assert texts is not None
        self.sent.append((batch.count, texts))
        self.count += batch.count
        self.size += len(texts[0]) + len(texts[1]) + len(texts[2]) + len(texts[3])
        # The lines of the batch before are sent first (the server is behind
        # the builder, then): the buffer holds one batch at most, and it
        # holds the whole batch while the next is built, pushed as the
        # server takes it, so that the server never waits for a batch.
        while self._pending:
            self._wait()
            self._push()
        lines = memoryview(texts[0])
        pgconn = self._pgconn
        for start in range(0, len(lines), _PIECE_BYTES):
            piece = lines[start : start + _PIECE_BYTES]
            while pgconn.put_copy_data(piece) == 0:
                self._wait()
            self._pending += len(piece)
        self._push()

    def _push(self) -> None:
        if self._pgconn.flush() == 0:
            self._pending = 0

    def _tick(self) -> None:
        if self._stopped:
            raise _SpanStopped
        if self._pending:
            self._push()

    def _wait(self) -> None:
        """Waits until the connection takes more data (the interpreter is
        released meanwhile)."""
        if self._selector is None:
            self._selector = selectors.DefaultSelector()
            self._selector.register(self._pgconn.socket, selectors.EVENT_WRITE)
        while not self._selector.select(0.1):
            if self._stopped:
                raise _SpanStopped
        if self._stopped:
            raise _SpanStopped


class _SpanBatch:
    """A batch of a span copy merged after all, from the texts it was copied
    with: each unit line is given its load id (its row id) again."""

    __slots__ = ("count", "_texts", "on_copied", "insert_plainly", "untranslated", "stored")

    def __init__(self, count: int, texts: tuple[bytes, bytes, bytes, bytes]) -> None:
        self.count = count
        self._texts = texts
        self.on_copied: Callable[[], None] | None = None
        self.insert_plainly = False
        self.untranslated = False
        self.stored = None

    def staging_texts(self) -> tuple[bytes, bytes, bytes, bytes]:
        units, tags, parts, comments = self._texts
        lines = units.split(b"\n")[:-1]
        return b"".join([line[:_LOAD_ID_BYTES] + b"\t" + line + b"\n" for line in lines]), tags, parts, comments

    def __len__(self) -> int:
        return self.count


async def _in_thread(function: Callable[[Any], None], argument: Any, stop: Callable[[], None]) -> None:
    """``function(argument)`` in a worker thread; a cancelled or failed wait
    stops it and waits it out before it is raised."""
    running = asyncio.ensure_future(asyncio.to_thread(function, argument))
    try:
        await asyncio.shield(running)
    except BaseException:
        stop()
        await _LoadBatches._settle(running)
        raise


class _LoadBatches:
    """The deduplicated batches of a load, each built in a worker thread while
    the server merges the one before it.

    Building a batch (serializing its units, measuring them, dropping exact
    repeats) is pure Python work that would otherwise leave the server idle;
    the thread runs while the event loop waits on the server. It starts once
    a batch has been copied into the staging tables (``on_copied``), so that
    it runs during the merge, one long wait: started earlier, it would hold
    the interpreter each time the event loop has the next piece of the
    COPY to send, and delay it. At most one batch is built ahead, and the
    source is only ever advanced by one thread at a time. ``close`` waits
    for a batch in the making, so that the source can be closed after it.
    A span copy (``_CopySpan``) builds its batches in its own thread, the
    source's only reader meanwhile, and gives back the one built past it.
    """

    def __init__(self, units: Iterable[UnitRows], batch_size: int, max_batch_bytes: int) -> None:
        # Called every few units while a batch is built, when set: the span
        # copy (``_CopySpan``) keeps the server fed meanwhile.
        self.tick: Callable[[], None] | None = None
        self._batches = _iter_staged_batches(self._ticking(units), batch_size, max_batch_bytes)
        self._ahead: asyncio.Future[_StagedBatch | None] | None = None
        self._last: _StagedBatch | None = None
        self.units_read = 0
        # Span copies made so far.
        self.spans = 0

    def _ticking(self, units: Iterable[UnitRows]) -> Iterator[UnitRows]:
        count = 0
        for rows in units:
            yield rows
            count += 1
            if count == _TICK_UNITS:
                count = 0
                tick = self.tick
                if tick is not None:
                    tick()

    def _next(self) -> _StagedBatch | None:
        batch = next(self._batches, None)
        if batch is None:
            return None
        self.units_read += len(batch)
        keys = [_VALUES_DEDUPLICATION_KEY(staged.values) for staged in batch]
        return _StagedBatch(_first_of_each(batch, keys))

    def _build_ahead(self) -> asyncio.Future[_StagedBatch | None]:
        return asyncio.ensure_future(asyncio.to_thread(self._next))

    def __aiter__(self) -> _LoadBatches:
        return self

    async def __anext__(self) -> _StagedBatch:
        ahead = self._ahead if self._ahead is not None else self._build_ahead()
        self._ahead = None
        try:
            batch = await asyncio.shield(ahead)
        except BaseException:
            await self._settle(ahead)
            raise
        if batch is None:
            raise StopAsyncIteration
        return self.given(batch)

    def _start_ahead(self) -> None:
        if self._ahead is None:
            self._ahead = self._build_ahead()

    def given(self, batch: _StagedBatch | None) -> _StagedBatch | None:
        """``batch`` as the next one this iteration gives (a span copy gives
        the one it built past its end this way); None at the end."""
        if batch is not None:
            batch.on_copied = self._start_ahead
            # Plain inserts until a batch meets a stored twin: from then on the
            # units are likely to repeat stored ones, and a failed try is lost work.
            batch.insert_plainly = self._last is None or self._last.insert_plainly
            self._last = batch
        return batch

    async def take_ahead(self) -> list[_StagedBatch | None]:
        """The batch built ahead, given as ``__anext__`` gives it (in a list,
        which is empty when none was being built)."""
        ahead, self._ahead = self._ahead, None
        if ahead is None:
            return []
        try:
            batch = await asyncio.shield(ahead)
        except BaseException:
            await self._settle(ahead)
            raise
        return [self.given(batch)]

    def met_twin(self) -> None:
        """Plain inserts failed on a stored twin: later batches are merged."""
        if self._last is not None:
            self._last.insert_plainly = False

    def start(self) -> None:
        """Starts building the first batch."""
        self._start_ahead()

    async def close(self) -> None:
        ahead, self._ahead = self._ahead, None
        if ahead is not None:
            await self._settle(ahead)
        self._batches.close()

    @staticmethod
    async def _settle(ahead: asyncio.Future[Any]) -> None:
        """Waits out a batch in the making (its thread cannot be stopped),
        even when the waiting task is cancelled meanwhile."""
        while not ahead.done():
            try:
                await asyncio.shield(ahead)
            except asyncio.CancelledError:
                if not ahead.done():
                    continue
            except BaseException:
                pass
        if not ahead.cancelled():
            ahead.exception()  # retrieved: a failure past the first is not logged as lost


class LoadOperations:
    """Partitions, staging and the load, as methods of the memory handle."""

    __slots__ = ()

    _pools: WriterReaderPool
    _partitioned: bool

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
            await cur.execute(SCHEMA_CHANGE_LOCK)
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

    async def _flush_batch(self, conn: Any, batch: _StagedBatch | _SpanBatch) -> int:
        """Merges one batch through the staging tables (a batch of new
        translated units goes by ``_copy_span`` instead)."""
        async with conn.cursor() as cur:
            await cur.execute(_TRUNCATE_STAGING)
            for statement, text in zip(
                (_COPY_UNITS, _COPY_TAGS, _COPY_PARTS, _COPY_COMMENTS), batch.staging_texts()
            ):
                if text:
                    async with cur.copy(statement) as copy:
                        await copy.write(text)
            if batch.on_copied is not None:
                batch.on_copied()
            if batch.untranslated:
                await cur.execute(_MERGE_BEFORE_INSERT)
                while cur.nextset():
                    pass
                # The last step's count: staged units that updated stored twins.
                all_new = cur.rowcount == 0
            else:
                await cur.execute(_DEDUPLICATE)
                all_new = True
            if batch.insert_plainly:
                # A unit that has a stored twin fails the plain insert on the
                # merge key (the batch holds no two units with one key); the
                # insert is then undone and made again with conflict handling.
                try:
                    async with conn.transaction():
                        await cur.execute(INSERT_NEW_UNITS_QUERY)
                except UniqueViolation:
                    batch.insert_plainly = False
            if not batch.insert_plainly:
                await cur.execute(UPSERT_UNITS_QUERY)
                all_new = False
            await cur.execute(_INSERT_CHILDREN if all_new else _MERGE_AFTER_INSERT)
            await cur.execute(COUNT_MAPPED_UNITS_QUERY)
            row = await cur.fetchone()
        if row is None:
            return 0
        count = row[0]
        return count if type(count) is int else int(str(count))

    async def _copy_span(
        self, conn: Any, batch: _StagedBatch, batches: _LoadBatches
    ) -> tuple[int, _StagedBatch | None]:
        """Copies ``batch`` and the batches of new translated units after it
        straight into the stored tables (``_CopySpan``): the units written
        and the batch built past the span.

        None of the units has a stored twin, as far as the load knows: the
        copy is what the merge would come to. A twin (stored, or a unit of
        the span that differs from another only in letter case or repeats
        one of an earlier batch) fails the copy on the merge key; the copy
        is undone and its batches merged as usual, and so are the batches
        after it."""
        # The first span of a load is its first batch alone: a load that
        # repeats stored units meets a twin there, and merges from then on.
        span = _CopySpan(conn.pgconn, batches, _SPAN_BYTES if batches.spans else 0)
        batches.spans += 1
        span.queued = await batches.take_ahead()
        built: _StagedBatch | None = None
        try:
            async with conn.transaction(), conn.cursor() as cur:
                async with cur.copy(_COPY_STORED_UNITS):
                    await _in_thread(span.run, batch, span.stop)
                    built = batches.given(span.next)
                    if built is not None:
                        # The batch after it is built while the server takes
                        # the rest of the span, its children, or the merges
                        # of its batches.
                        batches._start_ahead()
                    logger.debug("Copying %d units", span.count)
                for statement, text in zip(
                    (_COPY_STORED_TAGS, _COPY_STORED_PARTS, _COPY_STORED_COMMENTS), span.children()
                ):
                    if text:
                        async with cur.copy(statement) as copy:
                            await copy.write(text)
            return span.count, built
        except UniqueViolation:
            batches.met_twin()
        written = 0
        for count, texts in span.sent:
            written += await self._flush_batch(conn, _SpanBatch(count, texts))
        return written, built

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
        # The load's own objects live until their batch is sent and hold no
        # cycles, and the document's units are dropped as they are read: the
        # collector, left running beside the batches the load keeps in
        # flight, would walk them again and again for nothing. It is paused
        # for the whole load (the event loop's other tasks included) and
        # resumed on every way out.
        with collector_paused():
            serialized_units = iter_unit_rows(document, project=project, domain=domain)
            try:
                progress_units = tqdm(
                    serialized_units, total=total, desc="Loading TM", unit="units", disable=not progress
                )
                # The first batch is built while the connection is taken and
                # the partition, the staging tables and the indexes are made
                # ready: that setup, round trips and schema changes, would
                # otherwise leave the client idle and the first batch would
                # leave the server idle after it.
                batches = _LoadBatches(progress_units, batch_size, max_batch_bytes)
                batches.start()
                try:
                    async with self._pools.writer.connection() as conn:
                        # A new partition is created in a short transaction of its
                        # own: creating it locks the whole table, which must not
                        # last for the whole load.
                        async with conn.transaction():
                            table = await self._ensure_partition(conn, source_locale)
                        async with conn.transaction():
                            await self._create_temp_tables(conn)
                            # Into an empty memory, the indexes are built once at
                            # the end; its tables stay locked until the commit, so
                            # a concurrent match or export waits for the load.
                            deferred = await set_aside_if_empty(conn)
                            analyze_at = await _table_rows(conn, table)
                            try:
                                # A batch a span copy built past its end.
                                built: _StagedBatch | None = None
                                while True:
                                    if built is not None:
                                        batch, built = built, None
                                    else:
                                        try:
                                            batch = await batches.__anext__()
                                        except StopAsyncIteration:
                                            break
                                    # Again once the load has doubled the table, and
                                    # only before a batch that looks stored units up:
                                    # the merge of translated units finds its twins
                                    # through the key's index, whatever the statistics.
                                    if batch.untranslated and units_written >= analyze_at:
                                        analyze_at = units_written + max(
                                            await _analyze(conn, table), len(batch)
                                        )
                                    if batch.stored is not None and batch.insert_plainly:
                                        written, built = await self._copy_span(conn, batch, batches)
                                        units_written += written
                                        continue
                                    logger.debug("Flushing batch of %d units", len(batch))
                                    units_written += await self._flush_batch(conn, batch)
                            finally:
                                await batches.close()
                            units_read = batches.units_read
                            if deferred is not None:
                                await rebuild(conn, deferred)
                finally:
                    try:
                        await batches.close()
                    finally:
                        progress_units.close()
            finally:
                serialized_units.close()
        stats = LoadStats(units_read, units_written, time.perf_counter() - start)
        logger.info(
            "Loaded %d units (%d written) in %.2fs", stats.units_read, stats.units_written, stats.seconds
        )
        return stats
