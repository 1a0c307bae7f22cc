"""Schema setup, migration and the placeholder reindex of a translation memory.

``SchemaOperations`` holds the work behind ``TranslationMemory.setup`` and
``reindex_placeholders``; the handle (``tesra.db.operations``) inherits it.
"""

from __future__ import annotations

import asyncio
import re
from collections.abc import Awaitable, Callable
from typing import Any

from tesra.core.checks import shown
from tesra.core.logger import logger
from tesra.db.pools import WriterReaderPool
from tesra.db.locale_migration import canonicalize_stored_locales
from tesra.db.matching import PLACEHOLDER_INDEX_VERSION, match_key
from tesra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CURRENT_VERSION,
    LOCALE_REWRITE_VERSIONS,
    MIGRATIONS,
    SCHEMA_CHANGE_LOCK,
    schema_for_partitioning,
)

__all__ = ["SchemaOperations"]

_DEFAULT_REINDEX_BATCH_BYTES = 16 * 1024 * 1024
_MAX_REINDEX_SOURCE_BYTES = 64 * 1024 * 1024
_DEFAULT_REINDEX_BATCH_SIZE = 1000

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
_VERSION_TEXT_RE = re.compile(r"\s*[+-]?[0-9]+\s*")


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


def _parse_version(value: object) -> int:
    text = str(value)
    if _VERSION_TEXT_RE.fullmatch(text) is None:
        raise ValueError(f"stored schema_version {shown(text)} is not a decimal integer")
    return int(text)


class SchemaOperations:
    """Setup and reindex, as methods of the memory handle."""

    __slots__ = ()

    _pools: WriterReaderPool
    _partitioned: bool
    _ensure_partition_on: Callable[[Any, str], Awaitable[str]]

    # -- setup --

    async def _setup(self, partitioned: bool) -> None:
        logger.info("Setting up database schema (partitioned=%s)", partitioned)
        async with self._pools.writer.connection() as conn:
            async with conn.transaction(), conn.cursor() as cur:
                await cur.execute(SCHEMA_CHANGE_LOCK)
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
                    # The rewrite maps every stored locale by today's rules,
                    # so one run serves every version it belongs to.
                    if LOCALE_REWRITE_VERSIONS.intersection(range(stored + 1, CURRENT_VERSION + 1)):
                        await canonicalize_stored_locales(conn, existing, self._ensure_partition_on)
        await self._reindex_placeholders(_DEFAULT_REINDEX_BATCH_SIZE, _DEFAULT_REINDEX_BATCH_BYTES)
        async with self._pools.writer.connection() as conn:
            async with conn.transaction(), conn.cursor() as cur:
                await cur.execute(SCHEMA_CHANGE_LOCK)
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
