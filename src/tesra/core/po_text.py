"""What a gettext catalogue cannot carry in its texts.

A compiled catalogue ends every text at U+0000 and joins a message's
context to its msgid with U+0004: gettext's tools cut a text at its first
NUL (a comment's too, written raw or escaped) and refuse a string that holds
U+0004. A PO writer refuses both rather than write a catalogue that loses
text or does not compile; a comment, a flag or a reference may hold U+0004.
"""

from __future__ import annotations

from tesra.core.errors import TextRefused

__all__ = ["check_po_comment", "check_po_string"]


def _refused(field: str, character: str, unit_id: str | None) -> TextRefused:
    return TextRefused(f"PO {field} contains U+{ord(character):04X}, which a PO catalogue cannot carry", unit_id)


def check_po_string(value: str, field: str, unit_id: str | None = None) -> None:
    """Refuse a string (msgctxt, msgid, msgstr, a previous field, a header field) holding U+0000 or U+0004."""
    if "\x00" in value:
        raise _refused(field, "\x00", unit_id)
    if "\x04" in value:
        raise _refused(field, "\x04", unit_id)


def check_po_comment(value: str, field: str, unit_id: str | None = None) -> None:
    """Refuse a comment, flag or reference holding U+0000."""
    if "\x00" in value:
        raise _refused(field, "\x00", unit_id)
