"""The on-disk spool of a JSON i18n export: units, targets and the merged key tree.

Units are taken in batches. A batch's rows go in with many-row statements,
and its key paths are merged into the tree in memory, from the nodes those
paths reach (fetched a level at a time), before the changes are written back
in a few statements. The tree itself never has to fit in memory, and the
export runs a few statements per batch instead of several per unit: each
statement lets the interpreter lock go, and a stream of short releases
keeps other threads (an event loop among them) waiting for it.

A unit merged later wins: a key given a value replaces a branch there (and
everything under it), and a path through a value turns it into a branch.
Members keep the order in which their node was first made.
"""

from __future__ import annotations

import functools
import json
import sqlite3
from collections.abc import Iterator

from tesra.core.checks import check_bool, expected_type_error
from tesra.core.errors import first_unwritable_unit, hold_unit
from tesra.core.locale_tags import locale_entry
from tesra.data.structure import Data, TargetData
from tesra.data.targets import target_text
from tesra.io.sqlite_spool import SqliteSpool

__all__ = ["BRANCH_NODE", "VALUE_NODE", "JsonExportSpool", "unit_path"]

_MAX_JSON_DEPTH = 256
_MAX_PATH_COMPONENT_CHARS = 67108864

BRANCH_NODE = 0
VALUE_NODE = 1
_ROOT_NODE_ID = 1
# A batch ends at this many units, path components or characters of text,
# whichever comes first: its share of the tree is held in memory.
_BATCH_UNITS = 1024
_BATCH_COMPONENTS = 16384
_BATCH_CHARS = 1 << 22
_ROWS_PER_STATEMENT = 256

_SPOOL_PREFIX = "tesra-json-i18n-export-"
_SPOOL_SCHEMA = (
    "CREATE TABLE units (sequence INTEGER PRIMARY KEY, key TEXT NOT NULL, source TEXT NOT NULL, "
    "legacy_target TEXT, default_target TEXT)",
    "CREATE TABLE targets (unit_sequence INTEGER NOT NULL, locale TEXT NOT NULL, text TEXT, "
    "PRIMARY KEY (unit_sequence, locale)) WITHOUT ROWID",
    "CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT NOT NULL, "
    "kind INTEGER NOT NULL, created_sequence INTEGER NOT NULL, unit_sequence INTEGER, "
    "UNIQUE (parent_id, name))",
    f"INSERT INTO nodes (id, parent_id, name, kind, created_sequence, unit_sequence) "
    f"VALUES ({_ROOT_NODE_ID}, NULL, '', {BRANCH_NODE}, 0, NULL)",
)

_INSERT_UNITS = "INSERT INTO units (sequence, key, source, legacy_target, default_target) VALUES "
_INSERT_TARGETS = "INSERT INTO targets (unit_sequence, locale, text) VALUES "
_INSERT_NODES = "INSERT INTO nodes (id, parent_id, name, kind, created_sequence, unit_sequence) VALUES "
# The nodes asked for, as "position id kind" triples in one row: one step
# for the whole lookup, however many nodes it finds.
_FIND_NODES = (
    "WITH wanted (position, parent_id, name) AS (VALUES {rows}) "
    "SELECT group_concat(wanted.position || ' ' || nodes.id || ' ' || nodes.kind, ' ') "
    "FROM wanted JOIN nodes ON nodes.parent_id = wanted.parent_id AND nodes.name = wanted.name"
)
_UPDATE_NODE = "UPDATE nodes SET kind = ?, unit_sequence = ? WHERE id = ?"
_DELETE_DESCENDANTS = (
    "WITH RECURSIVE descendants(id) AS (SELECT id FROM nodes WHERE parent_id = ? UNION ALL "
    "SELECT nodes.id FROM nodes JOIN descendants ON nodes.parent_id = descendants.id) "
    "DELETE FROM nodes WHERE id IN (SELECT id FROM descendants)"
)

_FLAT_DEFAULT = "SELECT key, COALESCE(NULLIF(default_target, ''), source) FROM units ORDER BY sequence"
_LOCALE_VALUE = (
    "CASE WHEN targets.unit_sequence IS NOT NULL THEN COALESCE(NULLIF(targets.text, ''), units.source) "
    "ELSE COALESCE(NULLIF(units.legacy_target, ''), units.source) END"
)
_LOCALE_JOIN = "LEFT JOIN targets ON targets.unit_sequence = units.sequence AND targets.locale = ? "
_FLAT_LOCALE = f"SELECT units.key, {_LOCALE_VALUE} FROM units {_LOCALE_JOIN}ORDER BY units.sequence"
_TREE_HEAD = (
    "WITH RECURSIVE tree (id, parent_id, name, kind, unit_sequence, depth, sort_path) AS ("
    "SELECT id, parent_id, name, kind, unit_sequence, 0, '' FROM nodes WHERE id = 1 UNION ALL "
    "SELECT child.id, child.parent_id, child.name, child.kind, child.unit_sequence, tree.depth + 1, "
    "tree.sort_path || '/' || printf('%020d', child.created_sequence) FROM nodes AS child "
    "JOIN tree ON child.parent_id = tree.id) SELECT tree.depth, tree.name, tree.kind, "
)
_TREE_UNITS = " FROM tree LEFT JOIN units ON units.sequence = tree.unit_sequence "
_TREE_TAIL = "WHERE tree.depth > 0 ORDER BY tree.sort_path"


def unit_path(key: str, unit: Data) -> tuple[str, ...]:
    """The member names under which a nested catalogue places the unit."""
    raw = unit.extensions.get("json_path")
    if raw is not None and not isinstance(raw, str):
        raise expected_type_error("str or None", raw)
    if raw:
        parsed = json.loads(raw)
        if isinstance(parsed, list) and all(isinstance(name, str) for name in parsed):
            return tuple(parsed)
    return tuple(key.split("."))


def _checked_path_chars(path: tuple[str, ...]) -> int:
    """The characters of a unit's path, once it is known to be one a catalogue can hold."""
    if not path:
        raise ValueError("JSON i18n export paths must contain at least one component")
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(f"JSON path exceeds the {_MAX_JSON_DEPTH}-level safety limit")
    lengths = list(map(len, path))
    if max(lengths) > _MAX_PATH_COMPONENT_CHARS:
        raise ValueError("JSON path component exceeds the 64-million-character safety limit")
    return sum(lengths)


@functools.lru_cache(maxsize=32)
def _values(width: int, rows: int) -> str:
    row = "(" + ", ".join("?" * width) + ")"
    return ", ".join([row] * rows)


def _insert_rows(db: sqlite3.Connection, head: str, width: int, rows: list[tuple], per_statement: int) -> None:
    for start in range(0, len(rows), per_statement):
        chunk = rows[start : start + per_statement]
        db.execute(head + _values(width, len(chunk)), [value for row in chunk for value in row])


def _find_nodes(
    db: sqlite3.Connection, wanted: list[tuple[int, str]], per_statement: int
) -> dict[tuple[int, str], tuple[int, int]]:
    """The id and kind of each (parent id, name) that is in the tree."""
    found: dict[tuple[int, str], tuple[int, int]] = {}
    for start in range(0, len(wanted), per_statement):
        chunk = wanted[start : start + per_statement]
        parameters = [value for position, pair in enumerate(chunk) for value in (position, *pair)]
        (text,) = db.execute(_FIND_NODES.format(rows=_values(3, len(chunk))), parameters).fetchone()
        numbers = list(map(int, text.split())) if text else []
        for index in range(0, len(numbers), 3):
            found[chunk[numbers[index]]] = (numbers[index + 1], numbers[index + 2])
    return found


def _first_unwritable(
    units: list[tuple], targets: list[tuple], paths: list[tuple[tuple[str, ...], int]]
) -> str | None:
    """The key of the batch's first unit holding a text that cannot be encoded."""
    texts: dict[int, list] = {row[0]: [row] for row in units}
    for row in targets:
        texts[row[0]].append(row)
    for path, sequence in paths:
        texts[sequence].append(path)
    return first_unwritable_unit((row[1], texts[row[0]]) for row in units)


class _TreeBatch:
    """The key tree as one batch of paths sees and changes it.

    Holds the nodes the paths reach in the spool, and every change: new
    nodes, kinds changed, branches emptied. Emptying a branch moves an
    epoch on, and a child only counts under its parent when it was found or
    made after the parent was last emptied; what it then leaves out is gone
    from the tree, and is deleted from the spool (or never written) on
    ``write``."""

    def __init__(self, next_id: int) -> None:
        self.children: dict[tuple[int, str], int] = {}
        self.parent: dict[int, int] = {}
        self.kind: dict[int, int] = {}
        self.born: dict[int, int] = {}
        self.emptied: dict[int, int] = {}
        self.epoch = 1
        self.new: dict[int, list] = {}
        self.updates: dict[int, int | None] = {}
        self.next_id = next_id

    def load(self, db: sqlite3.Connection, paths: list[tuple[tuple[str, ...], int]], per_statement: int) -> None:
        """Fetch the spool's nodes along every path, a level at a time."""
        reached = [(_ROOT_NODE_ID, path) for path, _ in paths]
        depth = 0
        while reached:
            wanted = list(dict.fromkeys((node, path[depth]) for node, path in reached))
            found = _find_nodes(db, wanted, per_statement)
            for (parent, name), (node, kind) in found.items():
                self.children[(parent, name)] = node
                self.parent[node] = parent
                self.kind[node] = kind
                self.born[node] = 0
            depth += 1
            following = []
            for node, path in reached:
                if depth < len(path):
                    hit = found.get((node, path[depth - 1]))
                    if hit is not None and hit[1] == BRANCH_NODE:
                        following.append((hit[0], path))
            reached = following

    def _child(self, parent: int, name: str) -> int | None:
        child = self.children.get((parent, name))
        if child is None or self.born[child] <= self.emptied.get(parent, -1):
            return None
        return child

    def _set(self, node: int, kind: int, unit_sequence: int | None) -> None:
        self.kind[node] = kind
        made = self.new.get(node)
        if made is None:
            self.updates[node] = unit_sequence
        else:
            made[3], made[5] = kind, unit_sequence

    def assign(self, path: tuple[str, ...], unit_sequence: int) -> None:
        current = _ROOT_NODE_ID
        last = len(path) - 1
        for position, name in enumerate(path):
            final = position == last
            child = self._child(current, name)
            if child is None:
                child = self.next_id
                self.next_id += 1
                kind = VALUE_NODE if final else BRANCH_NODE
                # The created sequence follows the id: one counter for both.
                self.new[child] = [child, current, name, kind, child - _ROOT_NODE_ID, unit_sequence if final else None]
                self.children[(current, name)] = child
                self.parent[child] = current
                self.kind[child] = kind
                self.born[child] = self.epoch
            elif final:
                if self.kind[child] == BRANCH_NODE:
                    self.emptied[child] = self.epoch
                    self.epoch += 1
                self._set(child, VALUE_NODE, unit_sequence)
            elif self.kind[child] == VALUE_NODE:
                self._set(child, BRANCH_NODE, None)
            current = child

    def _live(self, node: int, memo: dict[int, bool]) -> bool:
        chain = []
        while node != _ROOT_NODE_ID and node not in memo:
            chain.append(node)
            node = self.parent[node]
        live = True if node == _ROOT_NODE_ID else memo[node]
        for each in reversed(chain):
            live = live and self.born[each] > self.emptied.get(self.parent[each], -1)
            memo[each] = live
        return live

    def write(self, db: sqlite3.Connection, per_statement: int) -> None:
        memo: dict[int, bool] = {}
        # Emptied branches first, so that what was made in them afterwards stays.
        emptied = [(node,) for node in self.emptied if node not in self.new]
        if emptied:
            db.executemany(_DELETE_DESCENDANTS, emptied)
        made = [tuple(row) for node, row in self.new.items() if self._live(node, memo)]
        _insert_rows(db, _INSERT_NODES, 6, made, per_statement)
        changed = [
            (self.kind[node], unit_sequence, node)
            for node, unit_sequence in self.updates.items()
            if self._live(node, memo)
        ]
        if changed:
            db.executemany(_UPDATE_NODE, changed)


class JsonExportSpool:
    """Units, targets and the merged key tree of one export run, in a private SQLite file."""

    def __init__(self, *, nested: bool, target_locales: tuple[str, ...]) -> None:
        self._nested = check_bool(nested)
        if not isinstance(target_locales, tuple):
            raise expected_type_error("tuple", target_locales)
        self._target_locales = target_locales
        self._spool = SqliteSpool(_SPOOL_PREFIX, "export.sqlite3", _SPOOL_SCHEMA)
        limit = self._spool.connection.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
        self._per_statement = {width: max(1, min(_ROWS_PER_STATEMENT, limit // width)) for width in (3, 5, 6)}
        self._unit_sequence = 0
        self._next_node_id = _ROOT_NODE_ID + 1
        self._units: list[tuple] = []
        self._targets: list[tuple] = []
        self._paths: list[tuple[tuple[str, ...], int]] = []
        self._chars = self._components = 0

    def __enter__(self) -> JsonExportSpool:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self._spool.close()

    @property
    def _db(self) -> sqlite3.Connection:
        return self._spool.connection

    def add(self, key: str, unit: Data) -> None:
        self._unit_sequence += 1
        sequence = self._unit_sequence
        source, target, default = unit.source, unit.target, target_text(unit, None)
        chars = len(key) + len(source) + len(target or "") + len(default or "")
        for locale in self._target_locales:
            entry = locale_entry(unit.targets, locale)
            if entry is None:
                continue
            if not isinstance(entry, TargetData):
                raise expected_type_error("TargetData", entry)
            self._targets.append((sequence, locale, entry.text))
            chars += len(entry.text or "")
        if self._nested:
            path = unit_path(key, unit)
            chars += _checked_path_chars(path)
            self._paths.append((path, sequence))
            self._components += len(path)
        self._units.append((sequence, key, source, target, default))
        self._chars += chars
        if len(self._units) >= _BATCH_UNITS or self._components >= _BATCH_COMPONENTS or self._chars >= _BATCH_CHARS:
            self._write_batch()

    def _write_batch(self) -> None:
        units, targets, paths = self._units, self._targets, self._paths
        self._units, self._targets, self._paths = [], [], []
        self._chars = self._components = 0
        try:
            self._write_rows(units, targets, paths)
        except UnicodeEncodeError:
            # The batch is written together: name the unit whose text it is.
            hold_unit(_first_unwritable(units, targets, paths))
            raise

    def _write_rows(self, units: list[tuple], targets: list[tuple], paths: list[tuple[tuple[str, ...], int]]) -> None:
        db = self._db
        _insert_rows(db, _INSERT_UNITS, 5, units, self._per_statement[5])
        _insert_rows(db, _INSERT_TARGETS, 3, targets, self._per_statement[3])
        if paths:
            tree = _TreeBatch(self._next_node_id)
            tree.load(db, paths, self._per_statement[3])
            for path, sequence in paths:
                tree.assign(path, sequence)
            tree.write(db, self._per_statement[6])
            self._next_node_id = tree.next_id

    def finish(self) -> None:
        self._write_batch()
        self._db.commit()

    def flat_rows(self, locale: str | None) -> Iterator[tuple[str, str]]:
        cursor = self._db.execute(_FLAT_DEFAULT) if locale is None else self._db.execute(_FLAT_LOCALE, (locale,))
        for key, value in cursor:
            yield key, value

    def nested_rows(self, locale: str | None) -> Iterator[tuple[int, str, int, str | None]]:
        if locale is None:
            value, join, parameters = "COALESCE(NULLIF(units.default_target, ''), units.source)", "", ()
        else:
            value, join, parameters = _LOCALE_VALUE, _LOCALE_JOIN, (locale,)
        cursor = self._db.execute(_TREE_HEAD + value + _TREE_UNITS + join + _TREE_TAIL, parameters)
        for depth, name, kind, text in cursor:
            yield depth, name, kind, text
