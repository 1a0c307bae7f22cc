"""Conditions over a gettext count, simplified and written as C expressions.

A gettext plural expression sees one variable, the count n, a non-negative
integer. A condition here is a constant, a ``Test`` that ``n`` (or ``n % m``)
lies in a set of integer spans, or a ``Junction`` of conditions (all of them
or any of them). Building one folds constants, merges tests of the same term
and drops what cannot change the result, so the text written is the short
form gettext catalogues use (``n != 1`` rather than ``!(n == 1) && 1``).
"""

from __future__ import annotations

import math
from collections.abc import Iterable
from dataclasses import dataclass
from decimal import Decimal

# An inclusive span of integers; the end of an unbounded one is infinity.
Span = tuple[int, int | float]


@dataclass(frozen=True, slots=True)
class Test:
    """The count (``modulus`` None) or its remainder lies in one of ``spans``:
    sorted, disjoint, not adjacent, within the term's range, never all of it."""

    modulus: int | None
    spans: tuple[Span, ...]


@dataclass(frozen=True, slots=True)
class Junction:
    """Every part holds (``every``), or any part holds; at least two parts."""

    every: bool
    parts: tuple[Condition, ...]


Condition = bool | Test | Junction


def _top(modulus: int | None) -> int | float:
    return math.inf if modulus is None else modulus - 1


def _merged(spans: Iterable[Span]) -> list[Span]:
    merged: list[Span] = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def _complement(spans: list[Span], top: int | float) -> list[Span]:
    result: list[Span] = []
    next_start: int | float = 0
    for start, end in spans:
        if start > next_start:
            result.append((next_start, start - 1))
        if end >= top:
            return result
        next_start = end + 1
    if next_start <= top:
        result.append((next_start, top))
    return result  # type: ignore[return-value]


def _test(modulus: int | None, spans: Iterable[Span]) -> Condition:
    merged = _merged(spans)
    if not merged:
        return False
    if merged == [(0, _top(modulus))]:
        return True
    return Test(modulus, tuple(merged))


def term_test(modulus: int | None, bounds: Iterable[tuple[Decimal, Decimal]], negated: bool) -> Condition:
    """Whether n (or ``n % modulus``) lies within one of ``bounds`` (inclusive
    pairs), or, ``negated``, within none; only the integers of each pair count."""
    top = _top(modulus)
    spans = []
    for low, high in bounds:
        start = max(math.ceil(low), 0)
        end = min(math.floor(high), top)
        if start <= end:
            spans.append((start, end))
    if negated:
        spans = _complement(_merged(spans), top)
    return _test(modulus, spans)


def _join(every: bool, parts: Iterable[Condition]) -> Condition:
    # Nested junctions of the same kind flatten, tests of one term become one
    # (their spans intersected or joined), and constants fold.
    flat: list[Condition] = []
    for part in parts:
        for piece in part.parts if type(part) is Junction and part.every is every else (part,):
            if type(piece) is Test:
                for place, earlier in enumerate(flat):
                    if type(earlier) is Test and earlier.modulus == piece.modulus:
                        flat[place] = _combine(every, earlier, piece)
                        break
                else:
                    flat.append(piece)
            else:
                flat.append(piece)
    if any(part is (not every) for part in flat):
        return not every
    flat = [part for part in flat if type(part) is not bool]
    if not flat:
        return every
    if len(flat) == 1:
        return flat[0]
    return Junction(every, tuple(flat))


def all_of(parts: Iterable[Condition]) -> Condition:
    return _join(True, parts)


def any_of(parts: Iterable[Condition]) -> Condition:
    return _join(False, parts)


def _combine(every: bool, first: Test, second: Test) -> Condition:
    top = _top(first.modulus)
    if every:
        # The intersection is the complement of the joined complements.
        spans = _complement(
            _merged(_complement(list(first.spans), top) + _complement(list(second.spans), top)), top
        )
    else:
        spans = list(first.spans) + list(second.spans)
    return _test(first.modulus, spans)


def negation(condition: Condition) -> Condition:
    if type(condition) is bool:
        return not condition
    if type(condition) is Test:
        return _test(condition.modulus, _complement(list(condition.spans), _top(condition.modulus)))
    return _join(not condition.every, (negation(part) for part in condition.parts))


# --- writing ------------------------------------------------------------------

# A written condition: a comparison's text, or ("&&" or "||", its parts).
_Written = str | tuple[str, list]


def _span_comparisons(term: str, span: Span, top: int | float, inside: bool) -> _Written:
    start, end = span
    if inside:
        if start == end:
            return f"{term} == {start}"
        if start == 0:
            return f"{term} <= {end}"
        if end == top:
            # "n > 1", as catalogues write the plural of a language whose
            # singular takes 0 and 1; a remainder's upper range as a bound.
            return f"{term} > {start - 1}" if top == math.inf else f"{term} >= {start}"
        return ("&&", [f"{term} >= {start}", f"{term} <= {end}"])
    if start == end:
        return f"{term} != {start}"
    if start == 0:
        return f"{term} > {end}"
    if end == top:
        return f"{term} < {start}"
    return ("||", [f"{term} < {start}", f"{term} > {end}"])


def _count(written: _Written) -> int:
    return 1 if type(written) is str else sum(_count(part) for part in written[1])


def _written_test(test: Test) -> _Written:
    """The shorter of the two ways to write a test: the spans it holds in, or
    those it does not. Of two as short, the one of fewer spans, then the one
    naming single values ("n != 0" rather than "n > 0")."""
    term = "n" if test.modulus is None else f"n % {test.modulus}"
    top = _top(test.modulus)
    ways = []
    for inside, spans in ((True, list(test.spans)), (False, _complement(list(test.spans), top))):
        written = [_span_comparisons(term, span, top, inside) for span in spans]
        whole: _Written = written[0] if len(written) == 1 else ("||" if inside else "&&", written)
        ranges = sum(start != end for start, end in spans)
        ways.append(((_count(whole), len(spans), ranges), whole))
    return min(ways, key=lambda way: way[0])[1]


def _written(condition: Condition) -> _Written:
    if type(condition) is bool:
        return "1" if condition else "0"
    if type(condition) is Test:
        return _written_test(condition)
    return ("&&" if condition.every else "||", [_written(part) for part in condition.parts])


def _text(written: _Written, within: str | None = None) -> str:
    """The text of a written condition standing inside an ``within``
    operator: parts of the other kind get parentheses, as catalogues write
    "a && (b || c)" and "(a && b) || c"."""
    if type(written) is str:
        return written
    operator, parts = written
    text = f" {operator} ".join(_text(part, operator) for part in parts)
    return text if within is None or within == operator else f"({text})"


def expression(condition: Condition) -> str:
    """The condition as a C expression, without parentheses around it."""
    return _text(_written(condition))


def plural_expression(conditions: list[Condition]) -> str:
    """The gettext plural expression choosing form k where the k-th of
    ``conditions`` is the first that holds, and the last form where none does
    (one condition fewer than forms)."""
    if not conditions:
        return "0"
    if len(conditions) == 1:
        return "(" + expression(negation(conditions[0])) + ")"
    choices = []
    for index, condition in enumerate(conditions):
        written = _written(condition)
        # Alternatives before "?" are parenthesised, as catalogues write them.
        text = _text(written, "&&" if type(written) is tuple and written[0] == "||" else None)
        choices.append(f"{text} ? {index}")
    return "(" + " : ".join(choices) + f" : {len(conditions)})"
