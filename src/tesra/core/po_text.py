"""What a gettext catalogue cannot carry in its texts, and what the readers take of an entry.

A compiled catalogue ends every text at U+0000 and joins a message's
context to its msgid with U+0004: gettext's tools cut a text at its first
NUL (a comment's too, written raw or escaped) and refuse a string that holds
U+0004. A PO writer refuses both rather than write a catalogue that loses
text or does not compile; a comment, a flag or a reference may hold U+0004.

Every writer writes what the readers read: ``fit_po_entry`` gives a string
line past the readers' line limit continuation lines, and refuses any other
line past it and an entry past their bounds of lines and bytes.
"""

from __future__ import annotations

import re

from tesra.core.errors import TextRefused

__all__ = ["MAX_PO_ENTRY_BYTES", "MAX_PO_ENTRY_LINES", "MAX_PO_LINE_BYTES", "check_po_comment", "check_po_string",
           "fit_po_entry"]

# The readers' bounds: bytes of one line (its line end not counted), and
# non-blank lines and bytes (line ends counted) of one entry.
MAX_PO_LINE_BYTES = 1048576
MAX_PO_ENTRY_LINES = 65536
MAX_PO_ENTRY_BYTES = 16777216
# An entry this short fits whatever it holds.
_FITTED_ENTRY_CHARACTERS = 16384
# A string line: its marker ("#~", "#|"), its keyword and its literal.
_STRING_LINE = re.compile(r'((?:#[~|][ \t]*)?)((?:msgctxt|msgid|msgid_plural|msgstr(?:\[[0-9]+\])?)?[ \t]*)"(.*)"', re.S)
# A literal's pieces: an escape (octal of up to three digits) or a run of text.
_LITERAL_PIECE = re.compile(r'\\(?:[0-7]{1,3}|.)|[^\\]+', re.S)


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


def _utf8_size(text: str) -> int:
    return len(text) if text.isascii() else len(text.encode("utf-8"))


def _fold_string_line(line: str, size: int, unit_id: str | None) -> list[str]:
    """A string line past the line limit as lines within it."""
    match = _STRING_LINE.fullmatch(line)
    if match is None:
        raise TextRefused(f"PO line of {size} bytes exceeds the {MAX_PO_LINE_BYTES}-byte line limit", unit_id)
    marker, keyword, body = match.groups()
    lines: list[str] = []
    lead = marker + keyword
    pieces: list[str] = []
    used = _utf8_size(lead) + 2
    for piece in (m.group() for m in _LITERAL_PIECE.finditer(body)):
        while True:
            piece_size = _utf8_size(piece)
            if used + piece_size <= MAX_PO_LINE_BYTES:
                pieces.append(piece)
                used += piece_size
                break
            if piece[0] != "\\":
                # The run's head that fits, cut between two characters.
                head = piece.encode("utf-8")[: MAX_PO_LINE_BYTES - used].decode("utf-8", "ignore")
                pieces.append(head)
                piece = piece[len(head):]
            lines.append(f'{lead}"{"".join(pieces)}"')
            lead = "#~ " if marker.startswith("#~") else "#| " if marker else ""
            pieces = []
            used = _utf8_size(lead) + 2
    lines.append(f'{lead}"{"".join(pieces)}"')
    return lines


def fit_po_entry(text: str, unit_id: str | None = None) -> str:
    """``text``, an entry's lines each ended by a line feed, as the readers
    take it: a string line past the line limit continued on lines of its
    own (cut between two characters, never inside an escape). Refused
    (``TextRefused``): any other line past the limit (a comment, flags,
    references), and an entry past the readers' bounds of lines and bytes."""
    if len(text) <= _FITTED_ENTRY_CHARACTERS:
        return text
    lines = text.split("\n")
    fitted: list[str] = []
    for line in lines:
        size = _utf8_size(line) if 4 * len(line) > MAX_PO_LINE_BYTES else 0
        if size > MAX_PO_LINE_BYTES:
            fitted.extend(_fold_string_line(line, size, unit_id))
        else:
            fitted.append(line)
    count = sum(1 for line in fitted if line)
    if count > MAX_PO_ENTRY_LINES:
        raise TextRefused(f"PO entry of {count} lines exceeds the {MAX_PO_ENTRY_LINES}-line limit", unit_id)
    result = "\n".join(fitted)
    size = _utf8_size(result)
    if size > MAX_PO_ENTRY_BYTES:
        raise TextRefused(f"PO entry of {size} bytes exceeds the {MAX_PO_ENTRY_BYTES}-byte limit", unit_id)
    return result
