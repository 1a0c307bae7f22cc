"""The result of matching a query unit against translation candidates."""

from __future__ import annotations

from tesra.core.records import record

__all__ = ["MatchResult"]


@record
class MatchResult:
    """One candidate for a query unit, with what its producer found equal."""

    unit_id: str
    score: float
    kind: str
    source_equal: bool
    tags_equal: bool
    previous_equal: bool
    next_equal: bool
    translation: str | None = None
    placeholders_reformed: bool = False
    can_apply: bool = False
