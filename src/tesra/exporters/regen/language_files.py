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
"""

from __future__ import annotations

import contextlib
import dataclasses
from collections.abc import Iterator
from typing import Any

from tesra.data.structure import Data, StreamingStructure
from tesra.data.targets import check_extract_item, close_iterator
from tesra.data.xliff_identity import merge_data, merge_identity
from tesra.exporters.regen.provider import _spool_pickler, _unpickled
from tesra.io.atomic import raise_if_cancelled

__all__ = ["joined_languages"]

_SPOOL_PREFIX = "tesra-regen-languages-"
# A unit's mark by its place in the stream.
_JOINED = 1  # a later copy of a unit, given with it
_JOINS = 2  # a unit that takes later copies


@contextlib.contextmanager
def joined_languages(document: Any, cancellation: Any = None, copies: bool = False) -> Iterator[Any]:
    """``document`` itself, or, for a stream of an XLIFF file of several
    target languages that can be read again and none of whose units was
    read yet, a stream of its units joined by language (its header the
    whole file's), while the ``with`` block lasts; with ``copies``, each
    copy joined is given too, as the unit it was joined into."""
    if type(document) is not StreamingStructure:
        yield document
        return
    from tesra.parsers.interchange import settle_stream_header

    settle_stream_header(document)
    read_again = getattr(document.items, "read_again", None)
    units = None if len(document.target_locales) < 2 or read_again is None else read_again()
    if units is None:
        yield document
        return
    joins = _Joins(units, cancellation, copies)
    try:
        if not joins.joined:
            yield document
            return
        items = _JoinedItems(document.items, joins)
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

    def __init__(self, units: Iterator, cancellation: Any, copies: bool = False) -> None:
        from tesra.io.sqlite_spool import SqliteSpool

        self.marks = bytearray()
        self.joined = 0
        self.copies = copies
        self._dumps = _spool_pickler() if copies else None
        self._spool = SqliteSpool(
            _SPOOL_PREFIX, "languages.sqlite3",
            ("CREATE TABLE firsts (place INTEGER PRIMARY KEY, resource TEXT, id TEXT, source TEXT,"
             " locales TEXT, legacy INTEGER)",
             "CREATE INDEX firsts_by_id ON firsts (id)",
             "CREATE TABLE copies (place INTEGER PRIMARY KEY, first INTEGER NOT NULL, unit BLOB NOT NULL)",
             "CREATE INDEX copies_by_first ON copies (first)",
             "CREATE TABLE joined (place INTEGER PRIMARY KEY, unit BLOB NOT NULL)"),
        )
        try:
            self._read(units, cancellation)
        except BaseException:
            self.close()
            raise
        finally:
            close_iterator(units)

    def _read(self, units: Iterator, cancellation: Any) -> None:
        dumps = _spool_pickler()
        connection = self._spool.connection
        marks = self.marks
        for place, item in enumerate(units):
            raise_if_cancelled(cancellation)
            _, unit = check_extract_item(item)
            marks.append(0)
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
                marks[place] = _JOINED
                marks[first] = _JOINS
                self.joined += 1
                break
            else:
                connection.execute("INSERT INTO firsts VALUES (?, ?, ?, ?, ?, ?)",
                                   (place, identity[0], identity[1], identity[2], "\0".join(sorted(locales)),
                                    legacy))

    def join(self, place: int, unit: Data) -> None:
        """Merges into ``unit`` (at ``place``) the copies it takes, in order."""
        connection = self._spool.connection
        for (copy,) in connection.execute("SELECT unit FROM copies WHERE first = ? ORDER BY place", (place,)):
            merge_data(unit, _unpickled(copy))
        if self._dumps is not None:
            connection.execute("INSERT OR REPLACE INTO joined VALUES (?, ?)", (place, self._dumps(unit)))

    def joined_into(self, place: int) -> Data:
        """The unit the copy at ``place`` was joined into (with ``copies``),
        as ``join`` left it: that unit's place comes first."""
        (unit,) = self._spool.connection.execute(
            "SELECT joined.unit FROM copies JOIN joined ON joined.place = copies.first WHERE copies.place = ?",
            (place,)).fetchone()
        return _unpickled(unit)

    def close(self) -> None:
        self._spool.close()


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
                    return check_extract_item(item)[0], self._joins.joined_into(place)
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
