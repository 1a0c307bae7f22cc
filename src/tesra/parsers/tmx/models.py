"""Plain records of the TMX reader: the header as read, and the parse modes."""

from __future__ import annotations

from dataclasses import dataclass

from tesra.compat import StrEnum

__all__ = ["HeaderData", "TmxParseMode"]


@dataclass(slots=True)
class HeaderData:
    """A TMX ``header`` element; a missing attribute is the empty text."""

    origin: str
    timestamp: str
    srclang: str
    tgtlang: str
    extensions: dict[str, str]


class TmxParseMode(StrEnum):
    """How much of each unit is read."""

    FULL = "full"
    TEXT = "text"
    TEXT_WITH_STATUS = "text_status"
