"""A streamed XLIFF of several target languages, its units joined as a whole read joins them.

A file of several target languages holds each unit once per language, a
``file`` element each. Read whole, the copies are one unit holding every
language's translation (``tesra.data.xliff_identity``). A stream gives them
one after another, each later language's long after the first, where a
regeneration that writes every language of a unit at its place (a TMX
unit's variants) would find only the first. So such a file is read once
ahead, told in an on-disk spool which unit takes which later copies, and
the stream then gives each unit with its copies joined, and not the copies
themselves: the units a whole read gives, in its order, in bounded memory.
A regeneration that writes each copy at a place of its own (an XLIFF
split the same way) asks for the copies as well (``copies``): each is
given at its place, under its own id, as the unit it was joined into.
A stream that cannot be read again (a generator's) is recorded in the
spool as it is read, and given from there: only one whose header names
an XLIFF of several target languages, so a stream of one language pays
nothing. A file of another format holds each unit once, every language
in it: its stream of several languages is recorded only where the
regeneration may ask for a unit again after the stream passed it
(``again``, a ``Recording`` told before the stream is read: an original
that holds each unit once per language, whose later copies take the unit
of their first), as a whole read answers it.
"""

from __future__ import annotations

import contextlib
import dataclasses
from collections.abc import Iterator
from typing import Any

from tesra.data.structure import Data, StreamingStructure
from tesra.data.targets import check_extract_item, close_iterator
from tesra.data.xliff_identity import merge_data, merge_identity
from tesra.exporters.regen.unit_store import Recording, recorded_when, spool_pickler, unpickled
from tesra.io.atomic import raise_if_cancelled

__all__ = ["joined_languages"]

_SPOOL_PREFIX = "tesra-regen-languages-"
# A unit's mark by its place in the stream.
_JOINED = 1  # a later copy of a unit, given with it
_JOINS = 2  # a unit that takes later copies
# Units read back from a recorded stream at a time.
_RECORDED_BATCH = 512


@contextlib.contextmanager
def joined_languages(document: Any, cancellation: Any = None, copies: bool = False,
                     again: Recording | None = None) -> Iterator[Any]:
    """``document`` itself, or, for a stream of an XLIFF file of several
    target languages none of whose units was read yet, a stream of its
    units joined by language (its header the whole file's), while the
    ``with`` block lasts; with ``copies``, each copy joined is given too,
    as the unit it was joined into. A stream that cannot be read again is
    read here, once, and given from the spool: of another format, only
    where ``again`` records it (``recorded_when``) before it is read, its
    units to be asked for again."""
    if type(document) is not StreamingStructure:
        yield document
        return
    from tesra.parsers.interchange import settle_stream_header

    settle_stream_header(document)
    if len(document.target_locales) < 2:
        yield document
        return
    read_again = getattr(document.items, "read_again", None)
    if document.extensions.get("input_format") != "xliff":
        # Only an XLIFF's units can be copies of one unit: another's have
        # nothing to join, and one read once is recorded only for its
        # units to be read again.
        if recorded_when(document.items, again) is not True:
            yield document
            return
        units = None
    else:
        units = None if read_again is None else read_again()
    # Read once, the stream is recorded as it is read.
    recorded = units is None
    joins = _Joins(document.items if recorded else units, cancellation, copies, recorded)
    try:
        if not joins.joined and not recorded:
            yield document
            return
        items = _JoinedItems(_RecordedItems(joins) if recorded else document.items, joins)
        try:
            yield dataclasses.replace(document, items=items)
        finally:
            items.close()
    finally:
        joins.close()


class _Joins:
    """Which unit of a stream takes which later copies (by their places in
    it), worked out over ``units`` as a whole read merges them: the first
    unit of an identity that can take a copy (no language of it yet, no
    legacy target on either) takes it. The copies wait in a spool; with
    ``copies``, so does each unit joined, for its copies to be given as it."""

    __slots__ = ("marks", "joined", "copies", "_spool", "_dumps")

    def __init__(self, units: Iterator, cancellation: Any, copies: bool = False, recorded: bool = False) -> None:
        from tesra.io.sqlite_spool import SqliteSpool

        self.marks = bytearray()
        self.joined = 0
        self.copies = copies
        self._dumps = spool_pickler() if copies else None
        # A coroutine's regeneration reads ahead on one worker thread and
        # writes on another.
        self._spool = SqliteSpool(
            _SPOOL_PREFIX, "languages.sqlite3",
            ("CREATE TABLE firsts (place INTEGER PRIMARY KEY, resource TEXT, id TEXT, source TEXT,"
             " locales TEXT, legacy INTEGER)",
             "CREATE INDEX firsts_by_id ON firsts (id)",
             "CREATE TABLE copies (place INTEGER PRIMARY KEY, first INTEGER NOT NULL, unit BLOB NOT NULL)",
             "CREATE INDEX copies_by_first ON copies (first)",
             "CREATE TABLE joined (place INTEGER PRIMARY KEY, unit BLOB NOT NULL)",
             # A stream read once: each unit (None for a copy, which waits
             # among the copies) by its place.
             "CREATE TABLE stream (place INTEGER PRIMARY KEY, id TEXT NOT NULL, unit BLOB)"),
            any_thread=True,
        )
        try:
            self._read(units, cancellation, recorded)
        except BaseException:
            self.close()
            raise
        finally:
            close_iterator(units)

    def _read(self, units: Iterator, cancellation: Any, recorded: bool) -> None:
        dumps = spool_pickler()
        connection = self._spool.connection
        marks = self.marks
        for place, item in enumerate(units):
            raise_if_cancelled(cancellation)
            unit_id, unit = check_extract_item(item)
            marks.append(0)
            if recorded:
                connection.execute("INSERT INTO stream VALUES (?, ?, ?)", (place, unit_id, dumps(unit)))
            identity = merge_identity(unit)
            if identity is None:
                continue
            locales = set(unit.targets)
            legacy = unit.target is not None
            for first, held, first_legacy in connection.execute(
                    "SELECT place, locales, legacy FROM firsts WHERE id = ? AND resource = ? AND source = ?"
                    " ORDER BY place", (identity[1], identity[0], identity[2])):
                held = set(held.split("\0")) if held else set()
                if first_legacy or legacy or not (held or locales) or not held.isdisjoint(locales):
                    continue
                connection.execute("UPDATE firsts SET locales = ? WHERE place = ?",
                                   ("\0".join(sorted(held | locales)), first))
                connection.execute("INSERT INTO copies VALUES (?, ?, ?)",
                                   (place, first, dumps(unit)))
                if recorded:  # a copy waits among the copies
                    connection.execute("UPDATE stream SET unit = NULL WHERE place = ?", (place,))
                marks[place] = _JOINED
                marks[first] = _JOINS
                self.joined += 1
                break
            else:
                connection.execute("INSERT INTO firsts VALUES (?, ?, ?, ?, ?, ?)",
                                   (place, identity[0], identity[1], identity[2], "\0".join(sorted(locales)),
                                    legacy))

    def recorded(self, start: int, count: int) -> list[tuple[str, bytes | None]]:
        """The (id, unit or None for a copy) of the stream recorded from ``start`` on, ``count`` at most."""
        return self._spool.connection.execute(
            "SELECT id, unit FROM stream WHERE place >= ? ORDER BY place LIMIT ?", (start, count)).fetchall()

    def join(self, place: int, unit: Data) -> None:
        """Merges into ``unit`` (at ``place``) the copies it takes, in order."""
        connection = self._spool.connection
        for (copy,) in connection.execute("SELECT unit FROM copies WHERE first = ? ORDER BY place", (place,)):
            merge_data(unit, unpickled(copy))
        if self._dumps is not None:
            connection.execute("INSERT OR REPLACE INTO joined VALUES (?, ?)", (place, self._dumps(unit)))

    def joined_into(self, place: int) -> Data:
        """The unit the copy at ``place`` was joined into (with ``copies``),
        as ``join`` left it: that unit's place comes first."""
        (unit,) = self._spool.connection.execute(
            "SELECT joined.unit FROM copies JOIN joined ON joined.place = copies.first WHERE copies.place = ?",
            (place,)).fetchone()
        return unpickled(unit)

    def close(self) -> None:
        self._spool.close()


class _RecordedItems:
    """The units of a stream ``joins`` recorded as it read them, in order, a
    batch at a time; read again as often as asked while the spool lasts. A
    copy, which waits among the copies, is given as its id alone."""

    __slots__ = ("_joins", "_batch", "_next")

    def __init__(self, joins: _Joins) -> None:
        self._joins = joins
        self._batch: list[tuple[str, bytes | None]] = []
        self._next = 0  # the place of the first unit after the batch

    def __iter__(self) -> _RecordedItems:
        return self

    def __next__(self) -> tuple[str, Data | None]:
        if not self._batch:
            self._batch = self._joins.recorded(self._next, _RECORDED_BATCH)
            if not self._batch:
                raise StopIteration
            self._batch.reverse()
            self._next += len(self._batch)
        unit_id, unit = self._batch.pop()
        return unit_id, None if unit is None else unpickled(unit)

    def read_again(self) -> Iterator | None:
        return _RecordedItems(self._joins)

    def close(self) -> None:
        self._batch = []


class _JoinedItems:
    """The units of ``items`` (a stream of the file ``joins`` was read from)
    each with the copies it takes, the copies left out. Closing closes
    ``items``; the spool stays its maker's."""

    __slots__ = ("_items", "_joins", "_place")

    def __init__(self, items: Any, joins: _Joins) -> None:
        self._items = items
        self._joins = joins
        self._place = -1

    def __iter__(self) -> _JoinedItems:
        return self

    def __next__(self) -> tuple[str, Data]:
        marks = self._joins.marks
        while True:
            item = next(self._items)
            self._place += 1
            place = self._place
            mark = marks[place] if place < len(marks) else 0
            if mark == _JOINED:
                if self._joins.copies:
                    # A recorded stream gives a copy as its id alone.
                    unit_id = item[0] if type(item) is tuple and item[1] is None else check_extract_item(item)[0]
                    return unit_id, self._joins.joined_into(place)
                continue
            if mark == _JOINS:
                unit_id, unit = check_extract_item(item)
                self._joins.join(place, unit)
            return item

    def read_again(self) -> Iterator | None:
        """The joined units once more from the start (see the stream's own)."""
        read_again = getattr(self._items, "read_again", None)
        units = None if read_again is None else read_again()
        return None if units is None else _JoinedItems(units, self._joins)

    def close(self) -> None:
        close_iterator(self._items)
