"""gettext catalogues as a bounded stream of entry records.

The reader is strict: only blank lines separate entries, every physical line,
entry and repeated comment field has a hard limit, and a line it does not
understand ends the stream with an error quoting it. Input is UTF-8 whatever
the header's charset says. Units, locales and modes are the extractor's
business; this module knows only entries.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

from tesra.core.checks import expected_type_error, shown

__all__ = ["PoEntryRecord", "iter_po_entries", "metadata_from_header", "metadata_pairs"]

_MAX_PO_LINE_BYTES = 1048576
_MAX_PO_ENTRY_BYTES = 16777216
_MAX_PO_ENTRY_LINES = 65536
_MAX_REPEATED_FIELDS = 65536

# White space as catalogues mean it: the Unicode White_Space characters, not
# every character Python calls a space (the separators U+001C to U+001F are text).
_WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
_PLURAL_FIELD = re.compile(r"msgstr\[\+?([0-9]+)\]")
_NON_WHITESPACE = re.compile(f"[^{_WHITE_SPACE}]+")
_MAX_U32 = 0xFFFFFFFF
_COMMA_FIELD = re.compile(r"[^,]+")

_BOM = b"\xef\xbb\xbf"

_ESCAPES = {
    "a": "\a",
    "b": "\b",
    "f": "\f",
    "n": "\n",
    "r": "\r",
    "t": "\t",
    "v": "\v",
    "\\": "\\",
    '"': '"',
}
_OCTAL = frozenset("01234567")
_HEX = frozenset("0123456789abcdefABCDEF")


class _Field:
    MSGCTXT = 1
    MSGID = 2
    MSGID_PLURAL = 3
    MSGSTR = 4
    MSGSTR_PLURAL = 5


@dataclass(slots=True)
class PoEntryRecord:
    """One catalogue entry as read, its literals decoded."""

    obsolete: int = 0
    msgctxt: str | None = None
    msgid: str = ""
    msgid_plural: str = ""
    msgstr: str = ""
    msgstr_plural: dict[int, str] = field(default_factory=dict)
    flags: list[str] = field(default_factory=list)
    comment: str = ""
    tcomment: str = ""
    comment_lines: list[str] = field(default_factory=list)
    tcomment_lines: list[str] = field(default_factory=list)
    occurrences: list[tuple[str, str]] = field(default_factory=list)
    previous: list[str] = field(default_factory=list)


@dataclass(slots=True)
class _PoEntryBuilder:
    obsolete: int = 0
    msgctxt: list[str] | None = None
    msgid: list[str] = field(default_factory=list)
    msgid_plural: list[str] = field(default_factory=list)
    msgstr: list[str] = field(default_factory=list)
    msgstr_plural: dict[int, list[str]] = field(default_factory=dict)
    flags: list[str] = field(default_factory=list)
    comment_lines: list[str] = field(default_factory=list)
    tcomment_lines: list[str] = field(default_factory=list)
    occurrences: list[tuple[str, str]] = field(default_factory=list)
    previous: list[str] = field(default_factory=list)

    def build(self) -> PoEntryRecord:
        return PoEntryRecord(
            obsolete=self.obsolete,
            msgctxt=None if self.msgctxt is None else "".join(self.msgctxt),
            msgid="".join(self.msgid),
            msgid_plural="".join(self.msgid_plural),
            msgstr="".join(self.msgstr),
            msgstr_plural={index: "".join(pieces) for index, pieces in self.msgstr_plural.items()},
            flags=self.flags,
            comment="\n".join(self.comment_lines),
            tcomment="\n".join(self.tcomment_lines),
            comment_lines=self.comment_lines,
            tcomment_lines=self.tcomment_lines,
            occurrences=self.occurrences,
            previous=self.previous,
        )


# --- string literals ---------------------------------------------------------


def _decode_po_string(value: str) -> str:
    """The text of one quoted literal (outer quotes included in ``value``)."""
    if len(value) < 2 or value[0] != '"' or value[-1] != '"':
        raise ValueError(f"Invalid PO string literal: {shown(value)}")
    inner = value[1:-1]
    if "\\" not in inner:
        return inner
    out: list[str] = []
    append = out.append
    length = len(inner)
    i = 0
    while i < length:
        slash = inner.find("\\", i)
        if slash < 0:
            append(inner[i:])
            break
        if slash > i:
            append(inner[i:slash])
        if slash + 1 >= length:
            raise ValueError("PO string ends with an escape prefix")
        char = inner[slash + 1]
        i = slash + 2
        mapped = _ESCAPES.get(char)
        if mapped is not None:
            append(mapped)
        elif char in _OCTAL:
            end = i
            while end < length and end < i + 2 and inner[end] in _OCTAL:
                end += 1
            append(chr(int(inner[i - 1 : end], 8)))
            i = end
        elif char == "x":
            end = i
            while end < length and inner[end] in _HEX:
                end += 1
            if end == i:
                raise ValueError("PO hexadecimal escape has no digits")
            digits = inner[i:end].lstrip("0")
            # Compared before conversion so a huge run of digits costs no bignum work.
            if len(digits) > 6 or (digits and int(digits, 16) > 0x10FFFF):
                raise ValueError(f"PO hexadecimal escape is above U+10FFFF: {shown(inner[i - 2 : end])}")
            append(chr(int(digits or "0", 16)))
            i = end
        else:
            append(char)
    return "".join(out)


# --- header metadata -----------------------------------------------------------


def metadata_pairs(entry: PoEntryRecord) -> list[tuple[str, str]]:
    """The header entry's translation as (key, value) fields in file order,
    repeated keys included. Fields end at line feeds only."""
    if not isinstance(entry, PoEntryRecord):
        raise expected_type_error("PoEntryRecord", entry)
    pairs: list[tuple[str, str]] = []
    text = entry.msgstr
    for line in text.removesuffix("\n").split("\n") if text else ():
        key, colon, value = line.removesuffix("\r").partition(":")
        if colon:
            pairs.append((key.strip(_WHITE_SPACE), value.strip(_WHITE_SPACE)))
    return pairs


def metadata_from_header(entry: PoEntryRecord) -> dict[str, str]:
    """The header entry's fields by key; a repeated key keeps its last value."""
    return dict(metadata_pairs(entry))


# --- physical lines --------------------------------------------------------------


def _iter_physical_lines(path: Path) -> Iterator[tuple[str, int]]:
    with open(path, "rb") as stream:
        first = True
        while True:
            raw = stream.readline(_MAX_PO_LINE_BYTES + 3)
            if not raw:
                return
            content = raw
            if content.endswith(b"\n"):
                content = content[:-1]
                if content.endswith(b"\r"):
                    content = content[:-1]
            if len(content) > _MAX_PO_LINE_BYTES:
                raise ValueError(f"PO physical line exceeds the {_MAX_PO_LINE_BYTES}-byte content limit")
            if first:
                first = False
                if content.startswith(_BOM):
                    content = content[3:]
            yield content.decode("utf-8"), len(raw)


# --- entry fields ------------------------------------------------------------------


def _append_bounded(target: list, value: object, field_name: str) -> None:
    if len(target) >= _MAX_REPEATED_FIELDS:
        raise ValueError(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-{field_name} limit")
    target.append(value)


def _extend_flags(target: list[str], value: str) -> None:
    for match in _COMMA_FIELD.finditer(value):
        flag = match.group().strip(_WHITE_SPACE)
        if flag:
            _append_bounded(target, flag, "flag")


def _extend_occurrences(target: list[tuple[str, str]], value: str) -> None:
    for match in _NON_WHITESPACE.finditer(value):
        token = match.group()
        # "file:" is a file without a line number; a tail that is not all
        # ASCII digits ("a:b", a drive letter alone) belongs to the file name.
        path, colon, line = token.rpartition(":")
        if colon and (not line or (line.isascii() and line.isdigit())):
            _append_bounded(target, (path, line), "reference")
        else:
            _append_bounded(target, (token, ""), "reference")


def _append_field(entry: _PoEntryBuilder, field_kind: int, plural_index: int, value: str) -> None:
    if field_kind == _Field.MSGCTXT:
        if entry.msgctxt is None:
            entry.msgctxt = []
        entry.msgctxt.append(value)
    elif field_kind == _Field.MSGID:
        entry.msgid.append(value)
    elif field_kind == _Field.MSGID_PLURAL:
        entry.msgid_plural.append(value)
    elif field_kind == _Field.MSGSTR:
        entry.msgstr.append(value)
    elif field_kind == _Field.MSGSTR_PLURAL:
        entry.msgstr_plural.setdefault(plural_index, []).append(value)
    else:
        raise ValueError("PO continuation appears before a field")


# Keyword lines: (keyword, builder attribute, field kind).
_KEYWORDS = (
    ("msgctxt", "msgctxt", _Field.MSGCTXT),
    ("msgid_plural", "msgid_plural", _Field.MSGID_PLURAL),
    ("msgid", "msgid", _Field.MSGID),
    ("msgstr", "msgstr", _Field.MSGSTR),
)


def _keyword_value(line: str, keyword: str) -> str | None:
    """The text after ``keyword`` when white space follows it, left-trimmed
    only: white space after the closing quote leaves the literal invalid."""
    size = len(keyword)
    if len(line) > size and line.startswith(keyword) and line[size] in _WHITE_SPACE:
        return line[size:].lstrip(_WHITE_SPACE)
    return None


def _plural_field(line: str) -> tuple[int, str] | None:
    """The index and literal of a "msgstr[N]" line, or None when the index
    is not a 32-bit count or no literal follows."""
    match = _PLURAL_FIELD.match(line)
    if match is None:
        return None
    rest = line[match.end():].lstrip(_WHITE_SPACE)
    if not rest.startswith('"'):
        return None
    index = _plural_index(match.group(1))
    return (index, rest) if index <= _MAX_U32 else None


# Python refuses to convert longer digit runs; no real index comes close.
_MAX_INDEX_DIGITS = 4000


def _plural_index(digits: str) -> int:
    significant = digits.lstrip("0")
    if len(significant) > _MAX_INDEX_DIGITS:
        raise ValueError(f"Invalid gettext plural index: {shown(digits)}")
    return int(significant or "0")


def _check_path(path: object) -> Path:
    if isinstance(path, (str, os.PathLike)):
        return Path(path)
    raise expected_type_error("str or os.PathLike", path)


def iter_po_entries(path: str | os.PathLike[str]) -> Iterator[PoEntryRecord]:
    """The catalogue's entries in file order; the file opens at the first request."""
    return _iter_entries(_check_path(path))


def _iter_entries(path: Path) -> Iterator[PoEntryRecord]:
    lines = _iter_physical_lines(path)
    try:
        current = _PoEntryBuilder()
        field_kind = 0
        plural_index = 0
        has_fields = False
        entry_bytes = 0
        entry_lines = 0
        for line, size in lines:
            if not line.strip(_WHITE_SPACE):
                if has_fields:
                    yield current.build()
                current = _PoEntryBuilder()
                field_kind = plural_index = entry_bytes = entry_lines = 0
                has_fields = False
                continue
            entry_bytes += size
            entry_lines += 1
            if entry_bytes > _MAX_PO_ENTRY_BYTES:
                raise ValueError(f"PO entry exceeds the {_MAX_PO_ENTRY_BYTES}-byte raw-input limit")
            if entry_lines > _MAX_PO_ENTRY_LINES:
                raise ValueError(f"PO entry exceeds the {_MAX_PO_ENTRY_LINES}-line limit")
            obsolete_line = line.startswith("#~")
            if obsolete_line:
                current.obsolete = 1
                line = line[2:].lstrip(_WHITE_SPACE)
                if not line:
                    continue
            if line[0] == "#":
                marker = line[1:2]
                if marker == ",":
                    _extend_flags(current.flags, line[2:])
                elif marker == ":":
                    _extend_occurrences(current.occurrences, line[2:])
                # Comments keep their trailing white space: it may be text.
                elif marker == "|":
                    _append_bounded(current.previous, line[2:].lstrip(_WHITE_SPACE), "previous-line")
                elif marker == ".":
                    _append_bounded(current.comment_lines, line[2:].lstrip(_WHITE_SPACE), "extracted-comment")
                else:
                    _append_bounded(current.tcomment_lines, line[1:].lstrip(_WHITE_SPACE), "translator-comment")
                continue
            if line[0] == "m":
                for keyword, name, kind in _KEYWORDS:
                    value = _keyword_value(line, keyword)
                    if value is not None:
                        setattr(current, name, [_decode_po_string(value)])
                        field_kind = kind
                        has_fields = True
                        break
                else:
                    plural = _plural_field(line) if line.startswith("msgstr[") else None
                    if plural is not None:
                        plural_index = plural[0]
                        current.msgstr_plural.pop(plural_index, None)
                        current.msgstr_plural[plural_index] = [_decode_po_string(plural[1])]
                        field_kind = _Field.MSGSTR_PLURAL
                        has_fields = True
                        continue
                    if not obsolete_line:
                        raise ValueError(f"Unsupported PO syntax: {shown(line)}")
                continue
            stripped = line.strip(_WHITE_SPACE)
            if stripped.startswith('"'):
                _append_field(current, field_kind, plural_index, _decode_po_string(stripped))
                continue
            # What an obsolete line holds beyond entry syntax ("#~| ...") is
            # dropped with the entry.
            if not obsolete_line:
                raise ValueError(f"Unsupported PO syntax: {shown(line)}")
        if has_fields:
            yield current.build()
    finally:
        lines.close()
