"""What the TMX and XLIFF writers share: their view of the incremental XML
writer, the line layout, and the rules for one segment's inline codes.

A segment arrives as its plain text, its part list and its tag map. The part
list is trusted only while it still spells the text; otherwise the text is
written alone, and the markup that could not be placed is reported in the
log rather than dropped without a word.
"""

from __future__ import annotations

from collections.abc import Mapping
from contextlib import AbstractContextManager
from typing import Any, Protocol

from tesra.core.checks import shown
from tesra.core.logger import logger
from tesra.data.structure import CodePart, TextPart
from tesra.types.content import legacy_parts_match_text

__all__ = ["XmlWriter", "chosen_parts", "indent", "is_close", "is_open", "report_missing_code"]


class XmlWriter(Protocol):
    """What the writers use of lxml's incremental XML writer."""

    def element(
        self, tag: str, attrs: Mapping[str, str] | None = None, **attributes: Any
    ) -> AbstractContextManager[Any]: ...

    def write(self, value: Any) -> None: ...


def indent(xf: XmlWriter, level: int) -> None:
    """A line break and two spaces per depth level, before an element that begins a line."""
    xf.write("\n" + "  " * level)


def is_open(tie_type: Any) -> bool:
    """Whether the code opens a pair (its type's text ends in ".open")."""
    return str(tie_type).endswith(".open")


def is_close(tie_type: Any) -> bool:
    """Whether the code closes a pair (its type's text ends in ".close")."""
    return str(tie_type).endswith(".close")


def chosen_parts(
    text: str, parts: list, tag_map: Mapping[str, Any], *, unit_id: str | None = None
) -> tuple[list, Mapping[str, Any]]:
    """The parts and tag map to render, or the text alone when they no longer fit.

    An empty part list is the plain text by design and is not reported; a
    non-empty list that does not spell ``text`` loses its codes, which is
    worth a warning.
    """
    if parts and legacy_parts_match_text(text, parts, tag_map):
        return parts, tag_map
    if parts and any(type(part) is CodePart for part in parts):
        logger.warning(
            "inline codes of unit %s not written: its parts no longer spell its text %s",
            shown(unit_id if unit_id is not None else "?"), shown(text),
        )
    return [TextPart(text)], {}


def report_missing_code(ref: str, *, unit_id: str | None = None) -> None:
    """Log a code reference that its tag map does not hold (the code is skipped)."""
    logger.warning(
        "inline code %s of unit %s not written: it is missing from the tag map",
        shown(ref), shown(unit_id if unit_id is not None else "?"),
    )
