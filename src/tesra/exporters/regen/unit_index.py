"""Where a regeneration finds the units of a translation by their keys: the
index that a look-up decides by, never holding a unit itself.

A unit is found by its id, by its text key (what its source says, as the
look-up spells it) and by a second key (another spelling of it). A whole
document is indexed in one pass over its units, when first asked
(``WholeIndex``). A stream's units read ahead are indexed by the place
each was read at as they are held (``StreamKeys``): the most recent in
memory under the keys themselves, the others, once the units go to the
spool's database, in a table of their own beside the units, under the keys'
hashes (a unit met there is of the key's hash, its key to be compared).
Which unit of a key a record takes is the look-up's (``provider``); where
each unit is held, the store's (``unit_store``).

A stream that can be read again can have the keys of all its units marked
at once (``stream_key_marks``): a key none of them has is then answered
without reading ahead.
"""

from __future__ import annotations

import bisect
import collections
import heapq
import itertools
import sys
from collections.abc import Callable, Hashable, Iterator
from typing import Any

from tesra.data.structure import Data
from tesra.data.targets import check_extract_item, close_iterator
from tesra.io.atomic import raise_if_cancelled

__all__ = [
    "KEYED_VIEW",
    "KEY_TABLES",
    "MARK_BYTES",
    "StreamKeys",
    "WholeIndex",
    "holds_key",
    "key_marked",
    "rows_of_hash",
    "stream_key_marks",
    "whole_under",
]

# A spooled id's (or key hash's) mark in a byte table of this size (a power
# of two): an id whose byte is unmarked was never spooled, told without
# asking the spool.
MARK_BYTES = 1 << 20
# What the index holds for a unit in memory besides its id and keys: its
# entries in the window's lists and indexes.
_ENTRY_BYTES = 400
# The stream's keys are marked in a table of this many bits (4 MiB), three for
# each key: a key whose three bits are not all set is held by no unit. A key
# no unit has is taken for a marked one (and the rest of the stream read
# ahead for it, as before) about once in twenty million at twenty thousand
# units, once in twenty thousand at two hundred thousand. (A byte a hash,
# as the spool's marks, would do so once in thirty at twenty thousand.)
_KEY_MARK_BITS = 1 << 25
# The keys of the units the spool's database holds, by place.
KEY_TABLES = (
    "CREATE TABLE keys (copy INTEGER PRIMARY KEY, id TEXT NOT NULL, key INTEGER, loose INTEGER)",
    # A unit's keys told by its id from the index alone.
    "CREATE INDEX keys_by_id ON keys (id, copy, key, loose)",
    "CREATE INDEX keys_by_key ON keys (key)",
    "CREATE INDEX keys_by_loose ON keys (loose) WHERE loose IS NOT NULL",
)
# The units of a store's database read with their keys, as a spool that
# holds both in one table (a stream's record) is read.
KEYED_VIEW = ("CREATE VIEW keyed AS SELECT keys.copy AS copy, keys.id AS id, units.unit AS unit, keys.key AS key,"
              " keys.loose AS loose FROM keys JOIN units ON units.copy = keys.copy")


def _add_copy(copies: dict[Any, int | list[int]], key: Hashable, copy: int) -> None:
    """Notes ``copy`` under ``key`` in a window's index, after those held."""
    held = copies.setdefault(key, copy)
    if held is not copy:
        if type(held) is int:
            copies[key] = [held, copy]
        else:
            held.append(copy)  # type: ignore[union-attr]


def _insert_copy(copies: dict[Any, int | list[int]], key: Hashable, copy: int) -> None:
    """``_add_copy`` of a copy that may come before those held under ``key``: kept in order."""
    held = copies.get(key)
    if held is None:
        copies[key] = copy
    elif type(held) is int:
        copies[key] = sorted((held, copy))
    else:
        bisect.insort(held, copy)  # type: ignore[arg-type]


def _drop_first(copies: dict[Any, int | list[int]], dropped: collections.Counter) -> None:
    """Lets go of the first ``dropped[key]`` copies held under each key."""
    for key, count in dropped.items():
        held = copies[key]
        if type(held) is int:
            del copies[key]
            continue
        rest = held[count:]  # type: ignore[index]
        if not rest:
            del copies[key]
        else:
            copies[key] = rest[0] if len(rest) == 1 else rest


def _copies(held: int | list[int] | tuple) -> list[int] | tuple:
    """The copies a window's index holds under a key: one alone, or a list of them."""
    return (held,) if type(held) is int else held


def _first(row: tuple) -> Any:
    return row[0]


def rows_of_hash(connection: Any, hashed: int, loose: bool, start: int,
                 descending: bool, text: bool = True, table: str = "units",
                 columns: str = "copy, id, unit") -> Iterator[tuple]:
    """The rows (``columns``) of a spool's ``table`` whose key (or, with
    ``loose``, whose second key) has the hash ``hashed``, from copy
    ``start`` on, in the order of their copies or against it. Each key's
    index walks its rows in order, and the two walks are merged here:
    SQLite would sort every row of the key before giving the first. Without
    ``text``, no row's key has the hash (told by the spool's marks): its
    second keys alone."""
    order = "DESC" if descending else ""
    second = f"SELECT {columns} FROM {table} WHERE loose = ? AND copy >= ? ORDER BY copy {order}"
    if not text:
        return connection.execute(second, (hashed, start)) if loose else iter(())
    rows = connection.execute(
        f"SELECT {columns} FROM {table} WHERE key = ? AND copy >= ? ORDER BY copy {order}", (hashed, start))
    if not loose:
        return rows
    return heapq.merge(rows, connection.execute(second, (hashed, start)), key=_first, reverse=descending)


def holds_key(connection: Any, key_hash: int, table: str = "units") -> bool:
    """Whether a spool's ``table`` holds a unit whose text key has the hash ``key_hash``."""
    return connection.execute(f"SELECT 1 FROM {table} WHERE key = ? LIMIT 1", (key_hash,)).fetchone() is not None


class WholeIndex:
    """A whole document's ids by text key (each list led by where its
    untaken units start), by second key, and by either (``by_either``: both
    in one list, in the document's order, made when first asked), with the
    hashes of its text keys."""

    __slots__ = ("by_text", "by_loose", "text_hashes", "_by_either", "_data", "_text_key", "_loose_key")

    def __init__(self, data: dict[str, Any], text_key: Callable[[Data], Hashable],
                 loose_key: Callable[[Data], Hashable] | None) -> None:
        self._data = data
        self._text_key = text_key
        self._loose_key = loose_key
        self.by_text, self.by_loose = self._indexes(False)
        self.text_hashes = {hash(key) for key in self.by_text}
        self._by_either: dict[Hashable, list] | None = None

    @property
    def by_either(self) -> dict[Hashable, list]:
        if self._by_either is None:
            self._by_either = self._indexes(True)[0]
        return self._by_either

    def indexes(self) -> Iterator[dict[Hashable, list]]:
        """The indexes made so far whose lists are led by where their untaken units start."""
        yield self.by_text
        if self._by_either is not None:
            yield self._by_either

    def _indexes(self, either: bool) -> tuple[dict[Hashable, list], dict[Hashable, list]]:
        """The document's ids by text key, and by second key (``either``: both in the first)."""
        index: dict[Hashable, list] = {}
        by_loose: dict[Hashable, list] = {}
        loose_index = index if either else by_loose
        text_key, loose_key = self._text_key, self._loose_key
        for unit_id, unit in self._data.items():
            if type(unit) is Data:
                found = text_key(unit)
                if found is not None:
                    index.setdefault(found, [1]).append(unit_id)
                loose = None if loose_key is None else loose_key(unit)
                if loose is not None and loose != found:
                    loose_index.setdefault(loose, [1] if either else []).append(unit_id)
        return index, by_loose


def whole_under(data: dict, by_text: list | tuple, by_loose: list | tuple,
                start: int) -> Iterator[tuple[int, Hashable, str, Data]]:
    """A whole document's units under a key from the place ``start`` on, as
    (place, handle, id, unit): the ids of its text key (the list led by
    where its untaken start), then those of its second key, each reached by
    its place, never by walking the units before it (a message of thousands
    of contexts asks from every place in turn)."""
    texts = len(by_text) - 1 if by_text else 0
    for place in range(start, texts):
        unit_id = by_text[place + 1]
        yield place, unit_id, unit_id, data[unit_id]
    for place in range(max(start, texts), texts + len(by_loose)):
        unit_id = by_loose[place - texts]
        yield place, unit_id, unit_id, data[unit_id]


def _key_bits(hashed: int) -> tuple[int, int, int]:
    """The three bits of a key's hash in a table of ``_KEY_MARK_BITS``."""
    hashed &= 0xFFFFFFFFFFFFFFFF
    first, step = hashed & 0xFFFFFFFF, (hashed >> 32) | 1
    mask = _KEY_MARK_BITS - 1
    return first & mask, (first + step) & mask, (first + 2 * step) & mask


def _mark(marks: bytearray, hashed: int) -> None:
    for bit in _key_bits(hashed):
        marks[bit >> 3] |= 1 << (bit & 7)


def key_marked(marks: bytearray, hashed: int) -> bool:
    """Whether each of the three bits of ``hashed`` is set in a stream's marks (``stream_key_marks``)."""
    for bit in _key_bits(hashed):
        if not marks[bit >> 3] >> (bit & 7) & 1:
            return False
    return True


def stream_key_marks(items: Any, text_key: Callable[[Data], Hashable],
                     loose_key: Callable[[Data], Hashable] | None, cancellation: Any,
                     unless: Hashable = None, second: bool = False) -> bytearray | None:
    """The hashes of the text key and second key of every unit of ``items``
    (a stream read again from its start, let go here), three bits each;
    None where a unit's key cannot be made, or where a unit has the key
    ``unless`` (as its text key, or with ``second`` as its second key): the
    key the look-up that asks is reading ahead for is held after all, and
    the look-up finds it by reading on (a stream in another order than its
    original, whose units are all asked for in the end)."""
    marks = bytearray(_KEY_MARK_BITS >> 3)
    try:
        for item in items:
            raise_if_cancelled(cancellation)
            unit = check_extract_item(item)[1]
            found = text_key(unit)
            if found is not None:
                if found == unless:
                    return None
                _mark(marks, hash(found))
            if loose_key is not None:
                loose = loose_key(unit)
                if loose is not None:
                    if second and loose == unless:
                        return None
                    _mark(marks, hash(loose))
    except (TypeError, ValueError):
        return None
    finally:
        close_iterator(items)
    return marks


class StreamKeys:
    """The ids and keys of the units a stream's store holds, by the place
    each was read at: those whose units wait in the store's window in
    memory, under the keys themselves (``ids``, ``keys``; the window's lists
    run from the place ``base`` on, an id of None the place of a unit
    never held), and those whose units went to the spool's database, in its
    table of keys under their hashes (``KEY_TABLES``). ``spooled_ids`` and
    ``spilled_keys``: a byte for each hash of an id and of a key that table
    holds; one unmarked was never written there."""

    __slots__ = ("base", "last", "unit_ids", "key_of", "loose_of", "ids", "keys", "spooled_ids", "spilled_keys",
                 "loose_rows", "unheld", "_database", "_written")

    def __init__(self, database: Any) -> None:
        self.base = 1
        # The place of the last unit added.
        self.last = 0
        self.unit_ids: list[str | None] = []
        self.key_of: list[Hashable] = []
        self.loose_of: dict[int, Hashable] = {}
        self.ids: dict[str, int | list[int]] = {}
        self.keys: dict[Hashable, int | list[int]] = {}
        self.spooled_ids = bytearray(MARK_BYTES)
        self.spilled_keys = bytearray(MARK_BYTES)
        # How many units held are found under a second key as well.
        self.loose_rows = 0
        # The id the table was last found not to hold, until it grows (its owner's to note).
        self.unheld: str | None = None
        # The spool's database (``KEY_TABLES`` among its tables), made when first asked for.
        self._database = database
        # Whether the table holds anything.
        self._written = False

    @staticmethod
    def entry_bytes(unit_id: str, key: Hashable, loose: Hashable) -> int:
        """What the index holds in memory for a unit: its id, its keys and its entries."""
        size = sys.getsizeof
        return size(unit_id) + (0 if key is None else size(key)) + (0 if loose is None else size(loose)) \
            + _ENTRY_BYTES

    def add(self, place: int, unit_id: str, key: Hashable, loose: Hashable) -> None:
        """Notes the unit held at ``place`` (after every place added so far) under its id and keys."""
        if self.unit_ids:
            skipped = place - self.base - len(self.unit_ids)
            if skipped > 0:
                # Places of units never held, between two held ones.
                self.unit_ids.extend(itertools.repeat(None, skipped))
                self.key_of.extend(itertools.repeat(None, skipped))
        else:
            self.base = place
        self.last = place
        if loose is not None:
            if loose == key:
                loose = None
            else:
                self.loose_rows += 1
                self.loose_of[place] = loose
        self.unheld = None
        self.unit_ids.append(unit_id)
        self.key_of.append(key)
        # ``_add_copy``, its common case (a first copy) without a call.
        if self.ids.setdefault(unit_id, place) is not place:
            _add_copy(self.ids, unit_id, place)
        keys = self.keys
        if key is not None and keys.setdefault(key, place) is not place:
            _add_copy(keys, key, place)
        if loose is not None:
            _add_copy(keys, loose, place)

    def add_back(self, place: int, unit_id: str, key: Hashable, loose: Hashable, written: bool) -> None:
        """Notes a unit held at a place before the last one added: in the
        window's gap for it, or, with ``written`` (its unit went to the
        database at once), in the table."""
        if loose is not None and loose == key:
            loose = None
        if loose is not None:
            self.loose_rows += 1
        self.unheld = None
        if not written:
            at = place - self.base
            self.unit_ids[at] = unit_id
            self.key_of[at] = key
            if loose is not None:
                self.loose_of[place] = loose
            _insert_copy(self.ids, unit_id, place)
            if key is not None:
                _insert_copy(self.keys, key, place)
            if loose is not None:
                _insert_copy(self.keys, loose, place)
            return
        mask = MARK_BYTES - 1
        key_hash = None if key is None else hash(key)
        loose_hash = None if loose is None else hash(loose)
        self.connection.execute("INSERT OR IGNORE INTO keys (copy, id, key, loose) VALUES (?, ?, ?, ?)",
                                (place, unit_id, key_hash, loose_hash))
        self._written = True
        self.spooled_ids[hash(unit_id) & mask] = 1
        if key_hash is not None:
            self.spilled_keys[key_hash & mask] = 1
        if loose_hash is not None:
            self.spilled_keys[loose_hash & mask] = 1

    def in_window(self, place: int) -> bool:
        """Whether ``place`` is among the window's places (held there or a gap)."""
        return self.base <= place < self.base + len(self.unit_ids)

    def holds(self, place: int) -> bool:
        """Whether the unit of ``place`` is noted in the window."""
        return self.in_window(place) and self.unit_ids[place - self.base] is not None

    def first_of_id(self, unit_id: str) -> int | None:
        """The place of the first unit held of ``unit_id``, or None."""
        if self.unheld == unit_id:
            return None
        row = None
        if self.spooled_ids[hash(unit_id) & (MARK_BYTES - 1)]:
            row = self.connection.execute(
                "SELECT copy FROM keys WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
        if row is not None:
            return row[0]
        copies = self.ids.get(unit_id)
        if copies is None:
            return None
        return copies if type(copies) is int else copies[0]

    def places_of_id(self, unit_id: str) -> Iterator[int]:
        """The place of every unit held of ``unit_id``, in order."""
        if self.spooled_ids[hash(unit_id) & (MARK_BYTES - 1)]:
            for row in self.connection.execute("SELECT copy FROM keys WHERE id = ? ORDER BY copy",
                                               (unit_id,)).fetchall():
                yield row[0]
        yield from _copies(self.ids.get(unit_id, ()))

    def held_key(self, unit_id: str) -> tuple[int | None, int | None] | None:
        """The hashes of the text key and second key of the first unit held
        of ``unit_id``, told without its unit; None where none is held."""
        held = None
        if self.spooled_ids[hash(unit_id) & (MARK_BYTES - 1)]:
            held = self.connection.execute(
                "SELECT key, loose FROM keys WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
        if held is None:
            copies = self.ids.get(unit_id)
            if copies is not None:
                first = copies if type(copies) is int else copies[0]
                key, loose = self.key_of[first - self.base], self.loose_of.get(first)
                return None if key is None else hash(key), None if loose is None else hash(loose)
            self.unheld = unit_id  # not asked of the table again until it grows
        return held

    def key_at(self, place: int) -> Hashable:
        """The text key of the window's unit of ``place``."""
        return self.key_of[place - self.base]

    def id_at(self, place: int) -> str | None:
        """The id of the window's unit of ``place``."""
        return self.unit_ids[place - self.base]

    def under(self, key: Hashable, hashed: int, start: int,
              descending: bool, second: bool) -> Iterator[tuple[int, str, bool, bytes | None]]:
        """(place, id, whether under this very key, its packed unit or None)
        of each unit held under the key ``key`` (of hash ``hashed``;
        ``second``: as a second key too) from the place ``start`` on, in
        order or against it, read from the table only as far as they are
        asked for. A unit of the table is of the key's hash, its key to be
        compared: it comes with its packed unit, read with its keys
        (``KEYED_VIEW``) rather than asked of the store one by one; a unit
        in memory is the store's to give."""
        base, unit_ids = self.base, self.unit_ids
        held = _copies(self.keys.get(key, ()))
        first = bisect.bisect_left(held, start) if start else 0
        places = range(len(held) - 1, first - 1, -1) if descending else range(first, len(held))
        in_memory = ((held[at], unit_ids[held[at] - base], True, None) for at in places)
        spilled: Iterator[tuple] = iter(())
        if self.spilled_keys[hashed & (MARK_BYTES - 1)]:
            spilled = ((row[0], row[1], False, row[2]) for row in rows_of_hash(
                self.connection, hashed, second and bool(self.loose_rows), start, descending, table="keyed"))
        # The units in memory were read after every one in the table.
        if descending:
            yield from in_memory
            yield from spilled
        else:
            yield from spilled
            yield from in_memory

    def rows(self, first: int, last: int) -> Iterator[tuple[int, str, int | None, int | None]]:
        """(place, id, key hash, second key hash) of each unit held from
        ``first`` to ``last``, in order: the table's, then the window's."""
        if self._written and first < self.base:
            yield from self.connection.execute(
                "SELECT copy, id, key, loose FROM keys WHERE copy BETWEEN ? AND ? ORDER BY copy",
                (first, min(last, self.base - 1)))
        base = self.base
        start, stop = max(first - base, 0), min(last - base + 1, len(self.unit_ids))
        if start >= stop:
            return
        looses = self.loose_of
        for place, unit_id, key in zip(itertools.count(base + start), self.unit_ids[start:stop],
                                       self.key_of[start:stop]):
            if unit_id is None:
                continue  # the place of a unit never held
            loose = looses.get(place)
            yield place, unit_id, None if key is None else hash(key), None if loose is None else hash(loose)

    def spill(self, last: int | None = None) -> None:
        """Writes the window's ids and keys to the table, their units gone to
        the database: all of them, or (``last``) those up to that place."""
        ids, keys, mask = self.spooled_ids, self.spilled_keys, MARK_BYTES - 1
        last = self.last if last is None else last

        def rows() -> Iterator[tuple]:
            for row in self.rows(self.base, last):
                ids[hash(row[1]) & mask] = 1
                if row[2] is not None:
                    keys[row[2] & mask] = 1
                if row[3] is not None:
                    keys[row[3] & mask] = 1
                yield row

        self.connection.executemany("INSERT INTO keys (copy, id, key, loose) VALUES (?, ?, ?, ?)", rows())
        self._written = True
        if last >= self.last:
            self.unit_ids, self.key_of, self.loose_of = [], [], {}
            self.ids, self.keys = {}, {}
            self.base = self.last + 1
            return
        gone = last + 1 - self.base
        # The places let go are the first of each id and key they were held under.
        dropped: collections.Counter = collections.Counter(unit_id for unit_id in self.unit_ids[:gone]
                                                            if unit_id is not None)
        _drop_first(self.ids, dropped)
        dropped = collections.Counter(key for key in self.key_of[:gone] if key is not None)
        looses = self.loose_of
        for place in range(self.base, last + 1):
            loose = looses.pop(place, None)
            if loose is not None:
                dropped[loose] += 1
        _drop_first(self.keys, dropped)
        del self.unit_ids[:gone], self.key_of[:gone]
        self.base = last + 1

    @property
    def connection(self) -> Any:
        return self._database.connection

    def close(self) -> None:
        self.unit_ids, self.key_of, self.loose_of, self.ids, self.keys = [], [], {}, {}, {}
