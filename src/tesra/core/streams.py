"""Streams of items that close their source when they end.

A reader hands out its units as an iterator that holds a file, a spool or a
native reader open. Whatever wraps such a stream closes it once the wrapper
is exhausted, fails on an item, or is given up (closed, or dropped and
collected), so no source stays open until the collector happens to find it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import TypeVar

__all__ = ["close_iterator", "closing_map"]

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
