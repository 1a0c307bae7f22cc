"""Least-recently-used caching of parsed texts with a bound on what is kept.

Parsed results are cached by their source text.  A cache of N entries alone
does not bound memory when the texts come from outside: N patterns of a
million characters each would stay pinned for the life of the process.  Texts
longer than ``max_chars`` are therefore parsed on every call and never stored;
the cache then holds at most ``maxsize * max_chars`` characters of source text
(and the proportionate parsed trees).
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import TypeVar

__all__ = ["text_lru_cache"]

_R = TypeVar("_R")


def text_lru_cache(maxsize: int, max_chars: int) -> Callable[[Callable[..., _R]], Callable[..., _R]]:
    """Cache a function whose first argument is a text, skipping long texts.

    The wrapped function keeps the thread-safe bookkeeping of
    ``functools.lru_cache``: a failing call stores nothing, and two threads
    missing the same key may both compute it.
    """

    def decorate(function: Callable[..., _R]) -> Callable[..., _R]:
        cached = functools.lru_cache(maxsize=maxsize)(function)

        @functools.wraps(function)
        def lookup(text: str, *rest: object) -> _R:
            if len(text) > max_chars:
                return function(text, *rest)
            return cached(text, *rest)

        lookup.cache_info = cached.cache_info  # type: ignore[attr-defined]
        lookup.cache_clear = cached.cache_clear  # type: ignore[attr-defined]
        return lookup

    return decorate
