"""The first load into an empty memory builds its indexes once, at its end.

Kept up to date row by row, the secondary indexes of ``translation_units``
(the two trigram indexes above all) and the foreign-key checks of the child
tables cost most of a load; built once over the loaded rows they cost a
fraction of that. A load that finds the memory empty therefore drops those
indexes and foreign keys at its start and creates them again, with the same
definitions and names, just before it commits. PostgreSQL's DDL is
transactional: a load that fails or is killed rolls the drops back with its
rows, and the memory is left exactly as it was.

The price is a lock: the load holds ACCESS EXCLUSIVE on the four tables
until it commits, so a concurrent match, export or load waits for it (on an
empty memory, which it would have found empty anyway). A load into a memory
that holds rows never takes that lock and keeps every index up to date: an
index rebuilt over all the stored rows would cost more than the load saves.

The keys (the primary keys and the deduplication constraint, which the
merge's conflict handling and lookups need) are never dropped; nor are the
child tables' own indexes, which are small, and which a later batch's
replacement of a unit's children looks rows up by.
"""

from __future__ import annotations

import uuid
from dataclasses import dataclass
from typing import Any

from psycopg import Rollback
from psycopg.errors import DeadlockDetected, LockNotAvailable

from tesra.core.logger import logger

__all__ = ["DeferredIndexes", "set_aside_if_empty", "rebuild"]

_TABLES = ("translation_units", "unit_tags", "segment_parts", "unit_comments")

# Whether this load may set the indexes aside: each statement of the
# transaction must see what was committed before it (the second look below
# must see the rows of a load that committed while this one waited for its
# lock), and the user must own every table it changes (a role that may only
# write rows keeps the row-by-row road).
# The units table's partitions are found through the catalogue alone:
# pg_partition_tree() would lock them before the table itself, the reverse of
# the order in which a competing load's LOCK TABLE takes them, and the two
# loads could deadlock.
_ELIGIBLE = f"""
WITH RECURSIVE _units_tree(relid) AS (
    SELECT 'translation_units'::regclass::oid
    UNION ALL
    SELECT i.inhrelid FROM pg_inherits AS i JOIN _units_tree AS t ON i.inhparent = t.relid
)
SELECT current_setting('transaction_isolation') = 'read committed'
   AND NOT EXISTS (
       SELECT 1
       FROM pg_class AS c
       WHERE (
           c.oid IN ({", ".join(f"'{table}'::regclass" for table in _TABLES[1:])})
           OR c.oid IN (SELECT relid FROM _units_tree)
       )
       AND NOT pg_has_role(c.relowner, 'USAGE')
   )
"""
_EMPTY = "SELECT " + " AND ".join(f"NOT EXISTS (SELECT 1 FROM {table})" for table in _TABLES)
_LOCK = f"LOCK TABLE {', '.join(_TABLES)} IN ACCESS EXCLUSIVE MODE"
# How long the load waits for that lock, in milliseconds, before it keeps
# the indexes instead: a session that has read the tables (one left idle in
# its transaction, say) would otherwise hold the load up indefinitely, and
# every query that comes after would queue behind the waiting lock. A lower
# lock_timeout of the server's is kept.
_LOCK_WAIT_MS = 2000
_BOUND_LOCK_WAIT = """
SELECT current_setting('lock_timeout'), set_config('lock_timeout', LEAST(NULLIF(setting::bigint, 0), %s)::text, true)
FROM pg_settings WHERE name = 'lock_timeout'
"""
_RESTORE_LOCK_WAIT = "SELECT set_config('lock_timeout', %s, true)"

# The indexes a load can build afterwards: neither unique nor backing a
# constraint, valid, and carrying nothing that the definition text would not
# carry over: no other tablespace, comment, clustering mark or statistics
# target of a column, neither the index nor any partition's index under it
# (nor storage options of a partition's own). A partitioned table's own
# definition reads "ON ONLY"; created without it, the index is built on every
# partition again, and the partitions' indexes are given back their names.
_PLAIN_INDEXES = """
SELECT i.indexrelid::regclass::text, quote_ident(c.relname), pg_get_indexdef(i.indexrelid)
FROM pg_index AS i
JOIN pg_class AS c ON c.oid = i.indexrelid
WHERE i.indrelid = 'translation_units'::regclass
  AND NOT i.indisunique
  AND i.indisvalid
  AND i.indisready
  AND NOT EXISTS (SELECT 1 FROM pg_constraint AS k WHERE k.conindid = i.indexrelid)
  AND NOT EXISTS (
      SELECT 1
      FROM (SELECT i.indexrelid AS relid UNION SELECT relid FROM pg_partition_tree(i.indexrelid)) AS t
      JOIN pg_class AS d ON d.oid = t.relid
      JOIN pg_index AS di ON di.indexrelid = d.oid
      WHERE d.reltablespace <> 0
         OR obj_description(d.oid, 'pg_class') IS NOT NULL
         OR d.reloptions IS DISTINCT FROM c.reloptions
         OR di.indisclustered
         OR EXISTS (
             SELECT 1 FROM pg_attribute AS a
             WHERE a.attrelid = d.oid AND a.attnum > 0 AND COALESCE(a.attstattarget, -1) >= 0
         )
  )
ORDER BY c.oid
"""
# The indexes of the partitions under each of several partitioned indexes
# (by their names, in that order): the partitioned index, then as below.
_PARTITION_INDEXES_OF = """
SELECT p.name, i.indrelid::oid, quote_ident(c.relname)
FROM unnest(%s::text[]) WITH ORDINALITY AS p(name, k)
CROSS JOIN LATERAL pg_partition_tree(p.name::regclass) AS t
JOIN pg_index AS i ON i.indexrelid = t.relid
JOIN pg_class AS c ON c.oid = i.indexrelid
WHERE t.level > 0
ORDER BY p.k, t.level, c.oid
"""
# The indexes of the partitions under a partitioned index: the table each
# belongs to, its name as it is now, its schema, the name it had.
_PARTITION_INDEXES = """
SELECT i.indrelid::oid, i.indexrelid::regclass::text, quote_ident(n.nspname), quote_ident(c.relname)
FROM pg_partition_tree(%s::regclass) AS t
JOIN pg_index AS i ON i.indexrelid = t.relid
JOIN pg_class AS c ON c.oid = i.indexrelid
JOIN pg_namespace AS n ON n.oid = c.relnamespace
WHERE t.level > 0
ORDER BY t.level, c.oid
"""
# The child tables' foreign keys to the units; validated ones only, so that
# the one validating pass at the end checks no more than was checked before.
_FOREIGN_KEYS = """
SELECT k.conrelid::regclass::text, quote_ident(k.conname), pg_get_constraintdef(k.oid)
FROM pg_constraint AS k
WHERE k.contype = 'f'
  AND k.confrelid = 'translation_units'::regclass
  AND k.conparentid = 0
  AND k.conrelid IN ('unit_tags'::regclass, 'segment_parts'::regclass, 'unit_comments'::regclass)
  AND k.convalidated
  AND obj_description(k.oid, 'pg_constraint') IS NULL
ORDER BY k.oid
"""

# While the indexes are set aside, the load keeps one index of its own whose
# predicate reads usage_count, which every update of the load raises. Without
# it, a unit that comes again in a later batch would update its row as a
# heap-only tuple (no other indexed column changes); an index built at the
# end over such a chain is usable only by transactions younger than the load,
# so a session left open anywhere on the server would keep every match from
# the indexes. No row is ever in this index: it costs a load next to nothing.
_GUARD_INDEX = "CREATE INDEX {} ON translation_units (id) WHERE usage_count < 0"

# Memory for the index builds, in kB: enough to sort a few million rows' keys
# and hold a trigram index's entries while it is built; a higher setting of
# the server is kept.
_BUILD_MEMORY_KB = 256 * 1024
_RAISE_BUILD_MEMORY = """
SELECT set_config('maintenance_work_mem', %s, true)
WHERE (SELECT setting::bigint FROM pg_settings WHERE name = 'maintenance_work_mem') < %s
"""


@dataclass(frozen=True, slots=True)
class DeferredIndexes:
    """What a load dropped and builds again before it commits: the indexes
    as (name, CREATE statement), the foreign keys as (table, name, definition),
    names as SQL identifiers."""

    indexes: tuple[tuple[str, str], ...]
    foreign_keys: tuple[tuple[str, str, str], ...]
    # By partitioned index: its partitions' indexes as (table oid, name).
    partition_index_names: tuple[tuple[str, tuple[tuple[int, str], ...]], ...] = ()
    # The load's own index that keeps its updates off heap-only chains.
    guard_index: str = ""


async def _one(cur: Any, statement: str, params: Any = None) -> Any:
    await cur.execute(statement, params)
    row = await cur.fetchone()
    return None if row is None else row[0]


async def set_aside_if_empty(conn: Any) -> DeferredIndexes | None:
    """Drops the indexes and foreign keys of an empty memory, inside the
    load's open transaction on ``conn``, under a lock held until it ends;
    None (nothing dropped, no lock kept) when the memory holds rows, this
    load may not change its tables, or the lock is not to be had in time.

    The first look runs in a savepoint rolled back at once, so that its
    share lock is gone before the exclusive one is asked for: two loads that
    both looked would otherwise each wait for the other's share lock.
    """
    async with conn.cursor() as cur:
        try:
            async with conn.transaction() as look:
                eligible = await _one(cur, _ELIGIBLE) and await _one(cur, _EMPTY)
                raise Rollback(look)
        except (LockNotAvailable, DeadlockDetected):
            # A competing load's lock got in the way of the look: that load
            # builds the indexes, this one keeps them.
            return None
        if not eligible:
            return None
        deferred = None
        try:
            async with conn.transaction() as claim:
                lock_timeout = await _one(cur, _BOUND_LOCK_WAIT, (_LOCK_WAIT_MS,))
                await cur.execute(_LOCK)
                await cur.execute(_RESTORE_LOCK_WAIT, (lock_timeout,))
                # Looked at again under the lock: a load that got there first
                # has committed its rows by now.
                if not await _one(cur, _EMPTY):
                    raise Rollback(claim)  # the lock goes with the savepoint
                await cur.execute(_PLAIN_INDEXES)
                indexes = [
                    (name, definition.replace(f"INDEX {quoted} ON ONLY ", f"INDEX {quoted} ON ", 1))
                    for name, quoted, definition in await cur.fetchall()
                ]
                await cur.execute(_FOREIGN_KEYS)
                foreign_keys = [tuple(row) for row in await cur.fetchall()]
                named: dict[str, list[tuple[int, str]]] = {}
                if indexes:
                    await cur.execute(_PARTITION_INDEXES_OF, ([name for name, _ in indexes],))
                    for name, table, quoted in await cur.fetchall():
                        named.setdefault(name, []).append((table, quoted))
                partition_index_names = [(name, tuple(named[name])) for name, _ in indexes if name in named]
                # The drops and the guard go to the server as one script:
                # one round trip, not one a statement.
                guard_index = f"tesra_load_{uuid.uuid4().hex}"
                await cur.execute(
                    ";\n".join([
                        *(f"DROP INDEX {name}" for name, _ in indexes),
                        *(f"ALTER TABLE {table} DROP CONSTRAINT {name}" for table, name, _ in foreign_keys),
                        _GUARD_INDEX.format(guard_index),
                    ])
                )
                deferred = DeferredIndexes(
                    tuple(indexes), tuple(foreign_keys), tuple(partition_index_names), guard_index
                )
        except (LockNotAvailable, DeadlockDetected):
            return None  # rolled back to the savepoint: no lock is kept
    if deferred is not None:
        logger.debug(
            "Empty memory: %d indexes and %d foreign keys built once at the end of the load",
            len(deferred.indexes),
            len(deferred.foreign_keys),
        )
    return deferred


async def rebuild(conn: Any, deferred: DeferredIndexes) -> None:
    """Creates again what ``set_aside_if_empty`` dropped, in the order it was
    made, and checks every loaded child row against its unit in one pass."""
    async with conn.cursor() as cur:
        await cur.execute(_RAISE_BUILD_MEMORY, (f"{_BUILD_MEMORY_KB}kB", _BUILD_MEMORY_KB))
        if deferred.guard_index:
            await cur.execute(f"DROP INDEX {deferred.guard_index}")
        partition_index_names = dict(deferred.partition_index_names)
        for name, definition in deferred.indexes:
            logger.debug("Building index %s", name)
            await cur.execute(definition)
            if name in partition_index_names:
                await _rename_partition_indexes(cur, name, partition_index_names[name])
        for table, name, definition in deferred.foreign_keys:
            logger.debug("Checking foreign key %s", name)
            await cur.execute(f"ALTER TABLE {table} ADD CONSTRAINT {name} {definition}")


async def _rename_partition_indexes(cur: Any, name: str, had: tuple[tuple[int, str], ...]) -> None:
    """Gives the partitions' indexes just built under ``name`` the names
    they had: by way of a passing name first, since a name the server gave
    one may be the name another had."""
    await cur.execute(_PARTITION_INDEXES, (name,))
    now = {table: row for table, *row in await cur.fetchall()}
    passing = []
    for table, quoted in had:
        if table in now and now[table][2] != quoted:
            current, schema, _ = now[table]
            await cur.execute(f"ALTER INDEX {current} RENAME TO tesra_renaming_{table}")
            passing.append((f"{schema}.tesra_renaming_{table}", quoted))
    for current, quoted in passing:
        await cur.execute(f"ALTER INDEX {current} RENAME TO {quoted}")
