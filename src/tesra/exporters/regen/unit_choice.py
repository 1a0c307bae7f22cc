"""Which unit of a translation a record takes among those that fit it: the
choice a whole read and a stream make alike.

Given the candidates in the document's order (from the index, a whole
document's or a stream's) and which of them records took, each function
here decides, and only decides: it reads no document, holds no unit and
notes nothing taken. A stream asks it when the candidates it needs are
all known, a whole read at once; so both take the same unit.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Iterator
from typing import TypeVar

from tesra.core.locale_tags import RANK_SPELLING, language_key, locale_match_rank

__all__ = ["first_untaken", "language_candidates"]

Row = TypeVar("Row")


def first_untaken(rows: Iterable[Row], taken: Callable[[Row], bool]) -> tuple[Row | None, bool]:
    """(the first of ``rows`` that no record took, True); where every one
    is taken, (the last of them, False): a text the original repeats finds
    its unit again; (None, False) where there is none. ``rows`` is read
    only as far as the one chosen."""
    last = None
    for row in rows:
        if not taken(row):
            return row, True
        last = row
    return last, False


def language_candidates(units: Iterator[tuple], locale: str) -> tuple[frozenset[Hashable] | None, bool]:
    """Of the units that fit one text (``(place, ...)`` rows whose last item
    is the unit, as the look-up's ``units_under`` gives them), each holding
    its translations by language: the places of those whose language
    answers ``locale`` best, where some answer it less well (a file of
    ``pt-PT`` beside one of ``pt-BR`` for ``pt_BR``), else None; and
    whether those are only related languages, several of them (``fr-CA``
    and ``fr-BE`` for ``fr``), so that where they differ the unit is left
    for that reason. (None, False) where a unit holds a translation of no
    language, whose language cannot be told."""
    ranks: list[tuple[Hashable, int]] = []
    languages: set[str] = set()
    best = 0
    for row in units:
        targets = row[-1].targets
        if not targets:
            return None, False
        rank, tag = max((locale_match_rank(name, locale), name) for name in targets)
        ranks.append((row[0], rank))
        if rank > best:
            best = rank
            languages.clear()
        if rank == best:
            languages.add(language_key(tag))
    related = 0 < best < RANK_SPELLING and len(languages) > 1
    if all(rank == best for _, rank in ranks):
        return None, related
    return frozenset(place for place, rank in ranks if rank == best), related
