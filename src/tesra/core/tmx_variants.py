"""What a reader of a TMX file tells when it leaves variants out.

A unit may hold a variant that names no language beside one in the source
language, or two variants of one language: the reader takes the labelled
source and the last of a language. ``DroppedVariants`` notes each such unit
and tells them when the read ends, once per kind on the ``tesra`` logger:
the file, how many units and the first of them. The host reader and the
engine's conversions (which report unit by unit) tell it in these same words.
"""

from __future__ import annotations

from collections.abc import Iterable

__all__ = ["DroppedVariants"]

# Units named in a warning; the count says how many there were.
_SHOWN = 5


class DroppedVariants:
    """The units of one TMX file whose read left variants out."""

    __slots__ = ("_filepath", "_repeated", "_repeated_first", "_unlabelled", "_unlabelled_first")

    def __init__(self, filepath: str) -> None:
        self._filepath = filepath
        self._clear()

    def _clear(self) -> None:
        self._repeated = self._unlabelled = 0
        self._repeated_first: list[str] = []
        self._unlabelled_first: list[str] = []

    def note(self, unit_id: str, unlabelled: bool, repeated: Iterable[str]) -> None:
        """One unit: whether a variant naming no language was left out, and
        the languages of which only the last variant was read."""
        if repeated:
            self._repeated += 1
            if len(self._repeated_first) < _SHOWN:
                self._repeated_first.append(f"{unit_id!r} ({', '.join(repeated)})")
        if unlabelled:
            self._unlabelled += 1
            if len(self._unlabelled_first) < _SHOWN:
                self._unlabelled_first.append(repr(unit_id))

    def report(self) -> None:
        """The warnings of what was noted since the last report (none when nothing was)."""
        if not (self._repeated or self._unlabelled):
            return
        from tesra.core.logger import logger  # a read of a sound file never loads the logging machinery

        if self._repeated:
            logger.warning(
                "TMX %r: %d unit(s) hold more than one variant in a language; the last is read (first units: %s)",
                self._filepath, self._repeated, _listed(self._repeated_first, self._repeated),
            )
        if self._unlabelled:
            logger.warning(
                "TMX %r: %d unit(s) hold a variant that names no language beside one in the source language;"
                " the variant that names no language is not read (first units: %s)",
                self._filepath, self._unlabelled, _listed(self._unlabelled_first, self._unlabelled),
            )
        self._clear()


def _listed(first: list[str], count: int) -> str:
    return ", ".join(first) + (", ..." if count > len(first) else "")
