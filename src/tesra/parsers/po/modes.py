"""The ways a gettext catalogue's msgid and msgstr become source and target."""

from __future__ import annotations

from enum import StrEnum, unique

__all__ = ["PoImportMode"]


@unique
class PoImportMode(StrEnum):
    """How a catalogue's msgid and msgstr become source and target."""

    AUTO = "auto"
    GETTEXT = "gettext"
    MSGID_AS_SOURCE = "msgid_as_source"
    SOURCE = "source"
    TARGET_AS_SOURCE = "target_as_source"
    MSGID_AS_ID = "msgid_as_id"
