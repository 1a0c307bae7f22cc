"""gettext catalogues as a bounded stream of entry records.

The reader is strict where a compiler of catalogues is: keywords come in
their order ([msgctxt] msgid [msgid_plural], then msgstr or msgstr[0],
msgstr[1], ...), a message ends at a blank line or where the next one
begins, a message without its msgstr (a cut file) is refused, and a line it
does not understand ends the stream with an error quoting it; every fault
names the file and line. LF, CR LF and a lone CR each end a line (a lone
CR inside a quoted string is text). Every
physical line, entry and repeated comment field has a hard limit. Input is
UTF-8 whatever the header's charset says. Units, locales and modes are the
extractor's business; this module knows only entries.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

from tesra.core.checks import expected_type_error, shown

__all__ = ["PoEntryRecord", "decode_po_string", "iter_po_entries", "metadata_from_header", "metadata_pairs"]

_MAX_PO_LINE_BYTES = 1048576
_MAX_PO_ENTRY_BYTES = 16777216
_MAX_PO_ENTRY_LINES = 65536
_MAX_REPEATED_FIELDS = 65536

# White space as catalogues mean it: the Unicode White_Space characters, not
# every character Python calls a space (the separators U+001C to U+001F are text).
_WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
_PLURAL_FIELD = re.compile(r"msgstr\[\+?([0-9]+)\]")
# A header field's ends lose white space and the line breaks a writer puts on
# one line as spaces, so a field reads the same before and after it is written.
_FIELD_EDGE = _WHITE_SPACE + "\x1c\x1d\x1e"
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


def decode_po_string(value: str) -> str:
    """The text of a keyword's or continuation's value: one quoted literal,
    or several separated by white space (joined); white space may follow the
    last one. Numeric escapes stand for bytes of the UTF-8 text."""
    value = value.strip(_WHITE_SPACE)
    if not value.startswith('"'):
        raise ValueError(f"Invalid PO string literal: {shown(value)}")
    last = len(value) - 1
    if last > 0 and value.find('"', 1) == last and value.find("\\", 1) < 0:
        return value[1:-1]
    # Most escaped texts are one literal of one-character escapes only.
    if _SIMPLE_LITERAL.fullmatch(value) is not None:
        return _unescape_simple(value[1:-1])
    out: list[str] = []
    position = 0
    while True:
        position = _WHITE_RUN.match(value, _decode_literal(value, position, out)).end()
        if position == len(value):
            break
        if value[position] != '"':
            raise ValueError(f"Invalid PO string literal: {shown(value)}")
    return "".join(out)


_QUOTE_OR_BACKSLASH = re.compile(r'["\\]')
_SIMPLE_LITERAL = re.compile(r'"[^"\\]*(?:\\[abfnrtv\\"][^"\\]*)*"')
_SIMPLE_REPLACEMENTS = tuple(("\\" + marker, text) for marker, text in _ESCAPES.items() if marker != "\\")


def _unescape_simple(body: str) -> str:
    """The text of a literal's body whose escapes are all one character.
    Escaped backslashes are cut out first (left to right, as escapes are
    read): every backslash left then starts an escape of its own."""
    if "\\\\" in body:
        return "\\".join(map(_unescape_simple, body.split("\\\\")))
    for escape, text in _SIMPLE_REPLACEMENTS:
        if escape in body:
            body = body.replace(escape, text)
    return body


_WHITE_RUN = re.compile(f"[{_WHITE_SPACE}]*")


def _decode_literal(value: str, position: int, out: list[str]) -> int:
    """Appends the text of the literal whose opening quote is at ``position``
    to ``out``; returns the index after its closing quote."""
    append = out.append
    length = len(value)
    i = position + 1
    escaped = bytearray()  # a run of numeric escapes, decoded together
    while True:
        match = _QUOTE_OR_BACKSLASH.search(value, i)
        if match is None:
            raise ValueError(f"Invalid PO string literal: {shown(value)}")
        stop = match.start()
        if stop > i or value[stop] == '"':
            if escaped:
                append(_escaped_text(escaped))
                escaped = bytearray()
            append(value[i:stop])
        i = stop + 1
        if value[stop] == '"':
            return i
        if i >= length:
            raise ValueError("PO string ends with an escape prefix")
        char = value[i]
        i += 1
        mapped = _ESCAPES.get(char)
        if mapped is not None:
            if escaped:
                append(_escaped_text(escaped))
                escaped = bytearray()
            append(mapped)
            continue
        if char in _OCTAL:
            end = i
            while end < length and end < i + 2 and value[end] in _OCTAL:
                end += 1
            digits, start = value[i - 1 : end], i - 2
        elif char == "x":
            end = i
            while end < length and value[end] in _HEX:
                end += 1
            if end == i:
                raise ValueError("PO hexadecimal escape has no digits")
            digits, start = value[i:end], i - 2
        else:
            # Anything else is not an escape at all: a misspelt one would
            # otherwise change the text without a word.
            raise ValueError(f"Invalid PO escape: {shown(value[i - 2 : i])}")
        significant = digits.lstrip("0")
        # Compared before conversion so a huge run of digits costs no bignum work.
        byte = int(significant or "0", 8 if char in _OCTAL else 16) if len(significant) <= 3 else 256
        if byte > 0xFF:
            raise ValueError(f"PO escape is not one byte: {shown(value[start:end])}")
        escaped.append(byte)
        i = end


def _escaped_text(escaped: bytearray) -> str:
    try:
        return escaped.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("PO escapes do not form valid UTF-8") from None


# --- header metadata -----------------------------------------------------------


def metadata_pairs(entry: PoEntryRecord) -> list[tuple[str, str]]:
    """The header entry's translation as (key, value) fields in file order;
    a field given twice counts with its first value, as the catalogue
    checker and the C runtime read it (so a Plural-Forms' count and rule
    come from one line). Fields end at line feeds only."""
    if not isinstance(entry, PoEntryRecord):
        raise expected_type_error("PoEntryRecord", entry)
    pairs: list[tuple[str, str]] = []
    seen: set[str] = set()
    text = entry.msgstr
    for line in text.removesuffix("\n").split("\n") if text else ():
        key, colon, value = line.removesuffix("\r").partition(":")
        if colon:
            key = key.strip(_FIELD_EDGE)
            if key not in seen:
                seen.add(key)
                pairs.append((key, value.strip(_FIELD_EDGE)))
    return pairs


def metadata_from_header(entry: PoEntryRecord) -> dict[str, str]:
    """The header entry's fields by key; a repeated key keeps its first value."""
    return dict(metadata_pairs(entry))


# --- physical lines --------------------------------------------------------------


class _LineError(ValueError):
    """A fault found on a known line (the reading loop has not counted it yet,
    or it belongs to an earlier one)."""

    def __init__(self, line: int, message: str) -> None:
        super().__init__(message)
        self.line = line


def _utf8_fault(error: UnicodeDecodeError) -> str:
    """The fault as the native engine words it."""
    if error.reason == "unexpected end of data":
        return f"incomplete utf-8 byte sequence from index {error.start}"
    return f"invalid utf-8 sequence of {error.end - error.start} bytes from index {error.start}"


_READ_SIZE = 65536
_HEADER_SCAN_BYTES = 65536
_CHARSET = re.compile(rb"charset=([A-Za-z0-9._:+-]*)")


def _declared_charset_note(path: Path) -> str:
    """What the refusal of bytes that are not UTF-8 adds for a catalogue
    whose header declares another charset (one written in it, as compilers
    take it): catalogues are read as UTF-8 whatever they declare. The
    header is the first paragraph of the file's first 64 KiB."""
    try:
        if not os.path.isfile(path):
            return ""
        with open(path, "rb") as stream:
            start = stream.read(_HEADER_SCAN_BYTES)
    except OSError:
        return ""
    header = re.split(rb"\n[ \t\r]*\n", start.lstrip(b" \t\r\n"), maxsplit=1)[0]
    found = _CHARSET.search(header)
    if found is None:
        return ""
    charset = found.group(1).decode("ascii")
    # "CHARSET": a template's placeholder, which declares none.
    if charset.lower() in ("", "utf-8", "utf8", "charset"):
        return ""
    return (
        f" (the header declares charset {charset}; catalogues are read as UTF-8:"
        " convert it with msgconv --to-code=UTF-8)"
    )

# One line with its end, for input holding a CR: a lone CR ends a line only
# outside a quoted string (inside one it is text, as compilers read it);
# comment lines hold no strings, but for those of obsolete entries and
# previous messages.
_CR_LINE = re.compile(
    rb"[ \t]*+#(?![~|])[^\r\n]*+(?:\r\n|\n|\r)?"
    rb'|(?:[^"\r\n]++|"(?:[^"\\\r\n]++|\\[^\r\n]|\r(?!\n))*+"?)*+(?:\r\n|\n|\r)?'
)


def _cr_lines(data: bytes) -> list[bytes]:
    return [line for line in _CR_LINE.findall(data) if line]


def _iter_physical_lines(path: Path) -> Iterator[tuple[str, int]]:
    """(text, bytes the line took) for every line; LF, CR LF and a lone CR
    each end a line, as files from every platform have them, but for a CR
    inside a quoted string."""
    with open(path, "rb") as stream:
        number = 1  # of the line being read, for the messages
        pending = b""  # the start of a line the next read continues
        while True:
            chunk = stream.read(_READ_SIZE)
            data = pending + chunk if pending else chunk
            if not data:
                return
            # The last piece may go on in the next read (a CR may be the
            # first half of a CR LF); at the end of the input it is a line.
            pieces: list[bytes] | None = None
            if b"\r" in data:
                pieces = _cr_lines(data)
                pending = pieces.pop() if chunk and pieces[-1][-1:] != b"\n" else b""
            else:
                pending = data[data.rfind(b"\n") + 1 :] if chunk else b""
            if len(pending) > _MAX_PO_LINE_BYTES + 3:
                raise _LineError(number, f"PO physical line exceeds the {_MAX_PO_LINE_BYTES}-byte content limit")
            block = data[: len(data) - len(pending)]
            lines = _whole_lines(block, number) if pieces is None else None
            if lines is not None:
                number += len(lines)
                yield from lines
                if not chunk:
                    return
                continue
            for raw in block.splitlines(keepends=True) if pieces is None else pieces:
                ending = 2 if raw.endswith(b"\r\n") else 1 if raw.endswith((b"\n", b"\r")) else 0
                content = raw[: len(raw) - ending]  # its one line end (a CR before it may be text)
                if len(content) > _MAX_PO_LINE_BYTES:
                    raise _LineError(number, f"PO physical line exceeds the {_MAX_PO_LINE_BYTES}-byte content limit")
                if number == 1 and content.startswith(_BOM):
                    content = content[3:]
                try:
                    text = content.decode("utf-8")
                except UnicodeDecodeError as error:
                    raise _LineError(
                        number, f"PO input is not valid UTF-8: {_utf8_fault(error)}{_declared_charset_note(path)}"
                    ) from None
                number += 1
                yield text, len(raw)
            if not chunk:
                return


def _whole_lines(block: bytes, number: int) -> list[tuple[str, int]] | None:
    """The lines of ``block`` (line feeds only; line ``number`` first)
    decoded at once, when they need none of the care of one line at a time:
    none can be near the length limit, no byte-order mark is to be dropped,
    and the whole is valid UTF-8. None otherwise."""
    if not block:
        return []
    if len(block) > _MAX_PO_LINE_BYTES or (number == 1 and block.startswith(_BOM)):
        return None
    try:
        text = block.decode("utf-8")
    except UnicodeDecodeError:
        return None
    lines = text.split("\n")
    if block.endswith(b"\n"):
        lines.pop()  # nothing follows the last line end
    if len(text) == len(block):  # ASCII: a character is a byte
        sizes = [len(line) + 1 for line in lines]
    else:
        sizes = [len(raw) + 1 for raw in block.split(b"\n")]
    if not block.endswith(b"\n"):
        sizes[-1] -= 1  # the last line of the input, without a line end
    return list(zip(lines, sizes))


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


def _plural_field(line: str) -> tuple[int, str] | None:
    """The index and literal of a "msgstr[N]" line, or None when the index
    is not a 32-bit count or no literal follows."""
    match = _PLURAL_FIELD.match(line)
    if match is None:
        return None
    rest = line[match.end():].lstrip(_WHITE_SPACE)
    if rest and not rest.startswith('"'):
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


class _Entry:
    """The entry being read: its builder, the keywords seen and the limits
    counted so far."""

    __slots__ = ("builder", "field_kind", "plural_index", "keyword_line", "msgid_line", "has_plural",
                 "has_msgstr", "plain_msgstr", "entry_bytes", "entry_lines", "tail", "awaiting")

    def __init__(self, builder: _PoEntryBuilder | None = None) -> None:
        self.builder = builder if builder is not None else _PoEntryBuilder()
        self.field_kind = 0
        self.plural_index = 0
        self.keyword_line = 0
        self.msgid_line = 0
        self.has_plural = False
        self.has_msgstr = False
        self.plain_msgstr = False
        self.entry_bytes = 0
        self.entry_lines = 0
        # Comments after the msgstr: they belong to the next message when one
        # follows without a blank line, else to this one.
        self.tail: _PoEntryBuilder | None = None
        # A keyword alone on its line, whose string is still to come (only
        # blank lines may stand before it): (its line, the keyword as written).
        self.awaiting: tuple[int, str] | None = None

    def comments(self) -> _PoEntryBuilder:
        if not self.has_msgstr:
            return self.builder
        if self.tail is None:
            self.tail = _PoEntryBuilder()
        return self.tail

    def settle_tail(self) -> None:
        tail, self.tail = self.tail, None
        if tail is None:
            return
        builder = self.builder
        builder.obsolete |= tail.obsolete
        for name in ("flags", "comment_lines", "tcomment_lines", "occurrences", "previous"):
            for value in getattr(tail, name):
                _append_bounded(getattr(builder, name), value, _FIELD_NAMES[name])

    def build(self) -> PoEntryRecord:
        self.settle_tail()
        return self.builder.build()


_HYPHENATED_MARKER = "tesra-unit-id-v1:"


def _marker_broken(before: str, text: str) -> bool:
    """Whether the extracted comments ``before`` and ``text`` are one unit
    id marker of the hyphenated form broken after a hyphen, as a tool that
    wraps comments at hyphens (polib, at 78 columns) breaks a long one."""
    if not before.endswith("-") or not _HYPHENATED_MARKER.startswith(before):
        return False
    joined = before + text
    # the rest, or a further piece of the prefix broken after its next hyphen
    return joined.startswith(_HYPHENATED_MARKER) or (text.endswith("-") and _HYPHENATED_MARKER.startswith(joined))


_FIELD_NAMES = {
    "flags": "flag",
    "comment_lines": "extracted-comment",
    "tcomment_lines": "translator-comment",
    "occurrences": "reference",
    "previous": "previous-line",
}


def _check_keyword_order(entry: _Entry, kind: int, index: int) -> None:
    """Keywords come as [msgctxt] msgid [msgid_plural] then msgstr, or
    msgstr[N] forms after msgid_plural; out of that order they would
    overwrite or drop text."""
    builder = entry.builder
    if kind == _Field.MSGCTXT:
        if entry.msgid_line:
            raise ValueError("PO msgctxt after msgid")
        if builder.msgctxt is not None:
            raise ValueError("PO msgctxt repeated in one message")
    elif kind == _Field.MSGID:
        if entry.msgid_line:
            raise _LineError(entry.msgid_line, "PO message has no msgstr")
    elif kind == _Field.MSGID_PLURAL:
        if not entry.msgid_line:
            raise ValueError("PO msgid_plural before msgid")
        if entry.has_plural:
            raise ValueError("PO msgid_plural repeated in one message")
        if entry.has_msgstr:
            raise ValueError("PO msgid_plural after msgstr")
    elif kind == _Field.MSGSTR:
        if not entry.msgid_line:
            raise ValueError("PO msgstr before msgid")
        if entry.has_msgstr:
            raise ValueError("PO msgstr repeated in one message")
        if entry.has_plural:
            raise ValueError("PO msgstr without an index after msgid_plural")
    else:
        if not entry.msgid_line:
            raise ValueError(f"PO msgstr[{index}] before msgid")
        if not entry.has_plural:
            raise ValueError(f"PO msgstr[{index}] without msgid_plural")
        if entry.plain_msgstr:
            raise ValueError("PO msgstr repeated in one message")
        if index in builder.msgstr_plural:
            raise ValueError(f"PO msgstr[{index}] repeated in one message")
        # Forms come as msgstr[0], msgstr[1], ...: the index is what selects
        # a form, and a gap or a shuffle is not a catalogue a compiler reads.
        if index != len(builder.msgstr_plural):
            raise ValueError(f"PO msgstr[{index}] out of order; msgstr[{len(builder.msgstr_plural)}] expected")


def _without_msgstr(entry: _Entry) -> _LineError:
    if not entry.msgid_line:
        return _LineError(entry.keyword_line, "PO msgctxt has no msgid")
    return _LineError(entry.msgid_line, "PO message has no msgstr")


def _without_string(awaiting: tuple[int, str]) -> _LineError:
    return _LineError(awaiting[0], f"PO {awaiting[1]} has no string")


def _iter_entries(path: Path) -> Iterator[PoEntryRecord]:
    lines = _iter_physical_lines(path)
    line_number = 0
    try:
        entry = _Entry()
        for line, size in lines:
            line_number += 1
            if not line.strip(_WHITE_SPACE):
                if entry.awaiting is not None:
                    continue
                if entry.has_msgstr:
                    yield entry.build()
                    entry = _Entry()
                elif not entry.keyword_line:
                    # Blank lines inside a message that still waits for its
                    # msgstr are only space; before any keyword they drop
                    # the comments read so far.
                    entry = _Entry()
                continue
            entry.entry_bytes += size
            entry.entry_lines += 1
            if entry.entry_bytes > _MAX_PO_ENTRY_BYTES:
                raise ValueError(f"PO entry exceeds the {_MAX_PO_ENTRY_BYTES}-byte raw-input limit")
            if entry.entry_lines > _MAX_PO_ENTRY_LINES:
                raise ValueError(f"PO entry exceeds the {_MAX_PO_ENTRY_LINES}-line limit")
            obsolete_line = line.startswith("#~")
            if obsolete_line:
                entry.comments().obsolete = 1
                line = line[2:].lstrip(_WHITE_SPACE)
                if not line:
                    continue
            if entry.awaiting is not None and not line.lstrip(_WHITE_SPACE).startswith('"'):
                raise _without_string(entry.awaiting)
            if line[0] == "#":
                target = entry.comments()
                marker = line[1:2]
                if marker == ",":
                    _extend_flags(target.flags, line[2:])
                elif marker == ":":
                    _extend_occurrences(target.occurrences, line[2:])
                # Comments keep their trailing white space: it may be text.
                elif marker == "|":
                    _append_bounded(target.previous, line[2:].lstrip(_WHITE_SPACE), "previous-line")
                elif marker == ".":
                    text = line[2:].lstrip(_WHITE_SPACE)
                    extracted = target.comment_lines
                    if extracted and _marker_broken(extracted[-1], text):
                        extracted[-1] += text
                    else:
                        _append_bounded(extracted, text, "extracted-comment")
                else:
                    _append_bounded(target.tcomment_lines, line[1:].lstrip(_WHITE_SPACE), "translator-comment")
                continue
            if line[0] == "m":
                keyword = _keyword_line(line)
                if keyword is not None:
                    kind, index, value = keyword
                    if kind in (_Field.MSGCTXT, _Field.MSGID) and entry.has_msgstr:
                        # A new message begins without a blank line: the
                        # comments since the msgstr are its own.
                        tail, entry.tail = entry.tail, None
                        yield entry.build()
                        entry = _Entry(tail)
                        entry.entry_bytes, entry.entry_lines = size, 1
                    _check_keyword_order(entry, kind, index)
                    builder = entry.builder
                    if value.strip(_WHITE_SPACE):
                        text = decode_po_string(value)
                    else:
                        text = ""
                        name = f"msgstr[{index}]" if kind == _Field.MSGSTR_PLURAL else _FIELD_NAMES_BY_KIND[kind]
                        entry.awaiting = (line_number, name)
                    if not entry.keyword_line:
                        entry.keyword_line = line_number
                    if kind == _Field.MSGSTR_PLURAL:
                        builder.msgstr_plural[index] = [text]
                        entry.plural_index = index
                        entry.has_msgstr = True
                    else:
                        setattr(builder, _FIELD_ATTRIBUTES[kind], [text])
                        if kind == _Field.MSGID:
                            entry.msgid_line = line_number
                        elif kind == _Field.MSGID_PLURAL:
                            entry.has_plural = True
                        elif kind == _Field.MSGSTR:
                            entry.has_msgstr = entry.plain_msgstr = True
                    entry.field_kind = kind
                    if entry.tail is not None:
                        entry.settle_tail()
                    continue
                if not obsolete_line:
                    raise ValueError(f"Unsupported PO syntax: {shown(line)}")
                continue
            stripped = line.strip(_WHITE_SPACE)
            if stripped.startswith('"'):
                entry.awaiting = None
                _append_field(entry.builder, entry.field_kind, entry.plural_index, decode_po_string(stripped))
                if entry.tail is not None:
                    entry.settle_tail()
                continue
            # What an obsolete line holds beyond entry syntax ("#~| ...") is
            # dropped with the entry.
            if not obsolete_line:
                raise ValueError(f"Unsupported PO syntax: {shown(line)}")
        if entry.awaiting is not None:
            raise _without_string(entry.awaiting)
        if entry.has_msgstr:
            yield entry.build()
        elif entry.keyword_line:
            # A message cut short (a truncated file) is refused, not guessed at.
            raise _without_msgstr(entry)
    except _LineError as error:
        raise ValueError(f"{path}:{error.line}: {error}") from None
    except ValueError as error:
        # Every fault names the file and the line it was found on.
        raise ValueError(f"{path}:{max(line_number, 1)}: {error}") from None
    finally:
        lines.close()


_FIELD_ATTRIBUTES = {
    _Field.MSGCTXT: "msgctxt",
    _Field.MSGID: "msgid",
    _Field.MSGID_PLURAL: "msgid_plural",
    _Field.MSGSTR: "msgstr",
}


def _keyword_line(line: str) -> tuple[int, int, str] | None:
    """(field kind, plural index, value) of a keyword line, or None."""
    match = _KEYWORD.match(line)
    if match is not None:
        return _KEYWORD_KINDS[match.group(1)], 0, line[match.end() :]
    if line.startswith("msgstr["):
        plural = _plural_field(line)
        return None if plural is None else (_Field.MSGSTR_PLURAL, plural[0], plural[1])
    return None


# A keyword is followed by white space, then its value, or ends the line
# (its value starts on the next).
_KEYWORD = re.compile(f"(msgctxt|msgid_plural|msgid|msgstr)(?:[{_WHITE_SPACE}]+|\\Z)")
_KEYWORD_KINDS = {
    "msgctxt": _Field.MSGCTXT,
    "msgid": _Field.MSGID,
    "msgid_plural": _Field.MSGID_PLURAL,
    "msgstr": _Field.MSGSTR,
}
_FIELD_NAMES_BY_KIND = {kind: name for name, kind in _KEYWORD_KINDS.items()}
