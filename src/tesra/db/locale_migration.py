"""The rewrite of stored locale spellings to the one the memory now keeps.

Earlier releases stored a locale as it was written, separator and all, so
one memory could hold ``en_US`` and ``en-US`` apart, each in a partition of
its own, and later ones a gettext locale with its modifier (``sr@latin``
beside ``sr-Latn``). The rewrite gives every stored locale its canonical spelling
(``tesra.db.locales``) inside the migration's transaction:

1. The stored locales are read and mapped in Python, by the very function
   loads and lookups use; nothing is done when every one is canonical.
2. Units that become one (the same merge key once their locales are
   spelled alike) are merged: the last updated one stays, with the greatest
   use count and the earliest creation time of them all, and the comments
   of the others are appended to its own. Their tags and segment parts are
   the same unit's, which the one kept has already.
3. The foreign keys of the child tables are set aside for the rewrite
   (they would refuse a change of the key they point at) and restored after
   it, checked again by the server.
4. Each source locale gets its canonical partition before its rows move
   there, and the partitions left empty are dropped.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any

from psycopg import sql

from tesra.core.logger import logger
from tesra.db.locales import rewritten_locale
from tesra.db.schema import LOCALE_MAP_TABLE

__all__ = ["canonicalize_stored_locales"]

# Both columns hold locales; the locale index makes each distinct value cheap.
_STORED_LOCALES = """
SELECT source_locale FROM translation_units GROUP BY source_locale
UNION
SELECT target_locale FROM translation_units GROUP BY target_locale
"""
_STORED_SOURCE_LOCALES = "SELECT source_locale FROM translation_units GROUP BY source_locale"
_FILL_MAP = "INSERT INTO tmp_tesra_locale_map (old, new) SELECT * FROM unnest(%s::text[], %s::text[])"

# A unit's key once its locales are canonical; only rows that have a locale
# of the map (in either spelling) can meet a moved row on it. Rows without a
# target never meet on the key (their target hash is null).
_FIND_TWINS = """
CREATE TEMP TABLE tmp_tesra_locale_twins ON COMMIT DROP AS
WITH involved AS (
    SELECT DISTINCT locale FROM tmp_tesra_locale_map, LATERAL (VALUES (old), (new)) AS v(locale)
), keyed AS (
    SELECT
        t.id,
        t.source_locale,
        row_number() OVER same_key AS rank,
        count(*) OVER same_key AS twins,
        first_value(t.id) OVER same_key AS keeper_id,
        first_value(t.source_locale) OVER same_key AS keeper_locale,
        max(t.usage_count) OVER same_key AS usage_count,
        min(t.created_at) OVER same_key AS created_at
    FROM translation_units AS t
    LEFT JOIN tmp_tesra_locale_map AS ms ON ms.old = t.source_locale
    LEFT JOIN tmp_tesra_locale_map AS mt ON mt.old = t.target_locale
    WHERE t.target_hash IS NOT NULL
      AND (t.source_locale IN (SELECT locale FROM involved)
           OR t.target_locale IN (SELECT locale FROM involved))
    WINDOW same_key AS (
        PARTITION BY t.source_hash, t.target_hash, COALESCE(ms.new, t.source_locale),
            COALESCE(mt.new, t.target_locale), t.context_hash
        ORDER BY t.updated_at DESC, (ms.old IS NULL AND mt.old IS NULL) DESC, t.id
        ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING
    )
)
SELECT * FROM keyed WHERE twins > 1;
"""

_MERGE_TWINS = """
UPDATE translation_units AS t
SET usage_count = tw.usage_count, created_at = tw.created_at
FROM tmp_tesra_locale_twins AS tw
WHERE tw.rank = 1 AND t.id = tw.id AND t.source_locale = tw.source_locale;

WITH moved AS (
    SELECT
        c.id,
        tw.keeper_id,
        tw.keeper_locale,
        row_number() OVER (
            PARTITION BY tw.keeper_id, tw.keeper_locale ORDER BY tw.rank, c.position, c.id
        ) - 1 AS n
    FROM unit_comments AS c
    JOIN tmp_tesra_locale_twins AS tw
      ON tw.rank > 1 AND c.unit_id = tw.id AND c.source_locale = tw.source_locale
), kept AS (
    SELECT k.unit_id, k.source_locale, max(k.position) + 1 AS next_position
    FROM unit_comments AS k
    JOIN tmp_tesra_locale_twins AS tw
      ON tw.rank = 1 AND k.unit_id = tw.id AND k.source_locale = tw.source_locale
    GROUP BY k.unit_id, k.source_locale
)
UPDATE unit_comments AS c
SET unit_id = moved.keeper_id,
    source_locale = moved.keeper_locale,
    position = moved.n + COALESCE(kept.next_position, 0)
FROM moved
LEFT JOIN kept ON kept.unit_id = moved.keeper_id AND kept.source_locale = moved.keeper_locale
WHERE c.id = moved.id;

DELETE FROM unit_tags AS c USING tmp_tesra_locale_twins AS tw
WHERE tw.rank > 1 AND c.unit_id = tw.id AND c.source_locale = tw.source_locale;
DELETE FROM segment_parts AS c USING tmp_tesra_locale_twins AS tw
WHERE tw.rank > 1 AND c.unit_id = tw.id AND c.source_locale = tw.source_locale;
DELETE FROM translation_units AS t USING tmp_tesra_locale_twins AS tw
WHERE tw.rank > 1 AND t.id = tw.id AND t.source_locale = tw.source_locale;
"""

# One statement for both columns: a row moved in one column only would, for
# a moment, hold a key no final row has.
_REWRITE = """
UPDATE translation_units AS t
SET source_locale = COALESCE((SELECT m.new FROM tmp_tesra_locale_map AS m WHERE m.old = t.source_locale), t.source_locale),
    target_locale = COALESCE((SELECT m.new FROM tmp_tesra_locale_map AS m WHERE m.old = t.target_locale), t.target_locale)
WHERE t.source_locale IN (SELECT old FROM tmp_tesra_locale_map)
   OR t.target_locale IN (SELECT old FROM tmp_tesra_locale_map);
UPDATE unit_tags AS c SET source_locale = m.new FROM tmp_tesra_locale_map AS m WHERE c.source_locale = m.old;
UPDATE segment_parts AS c SET source_locale = m.new FROM tmp_tesra_locale_map AS m WHERE c.source_locale = m.old;
UPDATE unit_comments AS c SET source_locale = m.new FROM tmp_tesra_locale_map AS m WHERE c.source_locale = m.old;
"""

_CHILD_FOREIGN_KEYS = """
SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid)
FROM pg_constraint
WHERE contype = 'f'
  AND confrelid = 'translation_units'::regclass
  AND conparentid = 0
ORDER BY conrelid::regclass::text, conname
"""

_PARTITIONS_OF = """
SELECT c.oid::regclass::text, pg_get_expr(c.relpartbound, c.oid)
FROM pg_inherits AS i
JOIN pg_class AS c ON c.oid = i.inhrelid
WHERE i.inhparent = 'translation_units'::regclass
"""


def _bound_values(locale: str) -> set[str]:
    """The texts the server may give the bound of ``locale``'s partition."""
    return {
        "FOR VALUES IN ('" + locale.replace("'", "''") + "')",
        "FOR VALUES IN (" + sql.quote(locale) + ")",
    }


async def canonicalize_stored_locales(
    conn: Any,
    partitioned: bool,
    ensure_partition: Callable[[Any, str], Awaitable[str]],
) -> int:
    """Rewrites every stored locale to its canonical spelling, in the open
    transaction of ``conn``; the number of spellings rewritten.

    ``ensure_partition`` makes (or finds) the partition of a source locale.
    """
    async with conn.cursor() as cur:
        await cur.execute(_STORED_LOCALES)
        stored = [str(row[0]) for row in await cur.fetchall()]
        renamed = {old: rewritten_locale(old) for old in stored}
        renamed = {old: new for old, new in renamed.items() if old != new}
        if not renamed:
            return 0
        logger.info("Rewriting %d stored locale spellings", len(renamed))
        await cur.execute(LOCALE_MAP_TABLE)
        await cur.execute(_FILL_MAP, (list(renamed), list(renamed.values())))
        await cur.execute(_FIND_TWINS)
        await cur.execute(_MERGE_TWINS)
        await cur.execute(_STORED_SOURCE_LOCALES)
        moving_sources = [str(row[0]) for row in await cur.fetchall() if str(row[0]) in renamed]
        await cur.execute(_CHILD_FOREIGN_KEYS)
        foreign_keys = [(str(r[0]), str(r[1]), str(r[2])) for r in await cur.fetchall()]
        for table, name, _ in foreign_keys:
            await cur.execute(
                sql.SQL("ALTER TABLE {} DROP CONSTRAINT {}").format(
                    sql.SQL(table), sql.Identifier(name)
                )
            )
        if partitioned:
            for new in sorted({renamed[old] for old in moving_sources}):
                await ensure_partition(conn, new)
        await cur.execute(_REWRITE)
        if partitioned:
            await _drop_emptied_partitions(cur, list(renamed))
        for table, name, definition in foreign_keys:
            await cur.execute(
                sql.SQL("ALTER TABLE {} ADD CONSTRAINT {} {}").format(
                    sql.SQL(table), sql.Identifier(name), sql.SQL(definition)
                )
            )
        await cur.execute(
            "DELETE FROM _tesra_meta WHERE key = ANY(%s::text[])",
            (["partition:" + old for old in renamed],),
        )
        await cur.execute("DROP TABLE tmp_tesra_locale_twins, tmp_tesra_locale_map")
    return len(renamed)


async def _drop_emptied_partitions(cur: Any, old_sources: list[str]) -> None:
    """Drops the partitions made for spellings no row has any longer (before
    the foreign keys come back, which would tie every partition to them)."""
    await cur.execute(_PARTITIONS_OF)
    partitions = [(str(r[0]), str(r[1])) for r in await cur.fetchall()]
    for old in old_sources:
        bounds = _bound_values(old)
        for table, bound in partitions:
            if bound not in bounds:
                continue
            await cur.execute(sql.SQL("SELECT EXISTS (SELECT 1 FROM {})").format(sql.SQL(table)))
            row = await cur.fetchone()
            if row is not None and not row[0]:
                await cur.execute(sql.SQL("DROP TABLE {}").format(sql.SQL(table)))
