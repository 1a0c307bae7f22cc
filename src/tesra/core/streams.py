"""Streams of items that close their source when they end.

A reader hands out its units as an iterator that holds a file, a spool or a
native reader open. Whatever wraps such a stream closes it once the wrapper
is exhausted, fails on an item, or is given up (closed, or dropped and
collected), so no source stays open until the collector happens to find it.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Generator, Iterable, Iterator
from typing import Any, TypeVar

from tesra.core.errors import naming_file

__all__ = ["close_iterator", "closing_map", "naming_stream"]

_Item = TypeVar("_Item")
_Result = TypeVar("_Result")


def close_iterator(items: object) -> None:
    """Close ``items`` when it can be closed (a reader's stream); else nothing."""
    close = getattr(items, "close", None)
    if close is not None:
        close()


def closing_map(items: Iterable[_Item], each: Callable[[_Item], _Result]) -> Iterator[_Result]:
    """``each(item)`` for every item of ``items``, lazily, as one stream.

    ``items`` is first iterated when the stream is, and closed (when it can
    be) as the stream ends: exhausted, failed (in ``items`` or in ``each``)
    or closed before its end, which a dropped stream is when collected.
    """
    source = iter(items)
    try:
        # A loop, not ``map``: the interpreter runs a call made from Python
        # code in place, one made from ``map`` through a new entry.
        for item in source:
            yield each(item)
    finally:
        close_iterator(source)


def _naming(items: Iterator[_Item], path: object) -> Generator[_Item, None, None]:
    try:
        with naming_file(path):
            yield from items
    finally:
        close_iterator(items)


def _named_items(items: Any, path: object) -> Any:
    if getattr(items, "gi_code", None) is _naming.__code__:
        return items  # told with its file already: a stream handed through another route
    return _naming(iter(items), path)


def naming_stream(stream: Any, source: object) -> Any:
    """``stream`` read from ``source``, whose units tell a ``ValueError``, or
    an ``OSError`` in the system's words alone, met while they are read with
    the file (as ``naming_file`` does), once however many routes hand the
    stream on: a streamed document, or an asynchronous reader of units
    (anything with ``wrap_items``).

    Any other exception (an ``OSError`` naming its file, cancellation, an
    interrupt) passes untouched. A source that is bytes or an open stream has no name to
    tell. A document's item source that offers more than iteration (a native
    export of its file) keeps its place: it is given the naming of its own
    items through its ``wrap_items``.
    """
    if not isinstance(source, (str, os.PathLike)):
        return stream
    wrap_items = getattr(stream, "wrap_items", None)
    if wrap_items is None:
        items = getattr(stream, "items", None)
        if items is None:
            return stream  # nothing read from the file
        wrap_items = getattr(items, "wrap_items", None)
        if wrap_items is None:
            stream.items = _named_items(items, source)
            return stream
    wrap_items(lambda inner: _named_items(inner, source))
    return stream


def file_stamp(path: str) -> tuple[int, int, int, int] | None:
    """What tells the file at ``path`` from another or a changed one (None:
    it cannot be read)."""
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns


def units_again(path: str, read_again: Callable[[], Any]) -> Callable[[], Iterator | None]:
    """The units of ``read_again``'s stream, while the file is the one the
    first stream was opened on (else None: another file's units would not be
    this document's)."""
    stamp = file_stamp(path)

    def units() -> Iterator | None:
        if stamp is None or file_stamp(path) != stamp:
            return None
        return read_again().items

    return units


class ItemsReadAgain:
    """A stream's units that can be read again from the start of their file
    (a regeneration that must look back for a unit its records took)."""

    __slots__ = ("_items", "_again")

    def __init__(self, items: Iterator, again: Callable[[], Iterator | None]) -> None:
        self._items = items
        self._again = again

    def __iter__(self) -> Iterator:
        # The units themselves, not a frame of this class around each one:
        # a loop over the stream pays nothing for its being readable again.
        return self._items

    def __next__(self) -> Any:
        return next(self._items)

    def read_again(self) -> Iterator | None:
        """The file's units once more from its start, in a reader of their
        own (closed by the caller), or None when the file changed."""
        return self._again()

    def wrap_items(self, wrap: Callable[[Iterator], Iterator]) -> None:
        """Read the units through ``wrap`` of them."""
        self._items = wrap(self._items)

    def close(self) -> None:
        close_iterator(self._items)
