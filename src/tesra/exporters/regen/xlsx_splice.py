"""A worksheet rewritten by splicing its bytes, row by row.

A sheet written by a spreadsheet program is one default-namespace document
whose rows are ``<row …>…</row>`` (or ``<row …/>``) with ``<c …>`` cells
inside. Such a sheet is cut at its row elements: a row that takes no
translation goes out as its bytes stand, and only in a row that does are
the target cells replaced (or added in column order) by inline strings.
No tree is built and nothing but the changed cells is written anew.

``plain_sheet`` says whether a sheet is of that shape: UTF-8, no comment,
CDATA section or document type (their text could hold what looks like a
row), no prefixed row or cell element. A sheet that is not is left to the
XML rewrite.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import IO

from tesra.tabular import encode_cell_escapes

__all__ = ["MalformedSheet", "SplicedRow", "inline_string_cell", "plain_sheet", "splice_sheet", "spliced_row"]

_READ_BYTES = 1 << 20
# A start tag of a row or a cell, quoted values taken whole (they may hold ">").
_ROW_START = re.compile(rb"""<row(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*>""")
_ROW_END = re.compile(rb"</row\s*>")
_CELL_START = re.compile(rb"""<c(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*>""")
_CELL_END = re.compile(rb"</c\s*>")
_ATTRIBUTE = re.compile(rb"""\s([\w:.-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
# The "r" attribute of a start tag, its attributes taken in order (so that
# a quoted value is never looked into).
_R_AFTER = rb"""(?:\s+[\w:.-]+\s*=\s*(?:"[^"]*"|'[^']*'))*?\s+r\s*=\s*(?:"([^"]*)"|'([^']*)')"""
_CELL_REFERENCE = re.compile(rb"<c" + _R_AFTER)
_CELL_STYLE = re.compile(rb"""<c(?:\s+[\w:.-]+\s*=\s*(?:"[^"]*"|'[^']*'))*?\s+s\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_PLAIN_REFERENCES = re.compile(rb'<c r="([^"&]*)"')
_ROW_NUMBER = re.compile(rb"<row" + _R_AFTER)
_PREFIXED = re.compile(rb"</?[A-Za-z_][\w.-]*:(?:row|c)(?=[\s/>])")
_DECLARATION = re.compile(rb"""^(?:\xef\xbb\xbf)?<\?xml[^>]*?encoding\s*=\s*["']([^"']*)["']""")
_REFERENCE = re.compile(r"&(?:#(\d+)|#x([0-9A-Fa-f]+)|(lt|gt|amp|quot|apos));")
_NAMED = {"lt": "<", "gt": ">", "amp": "&", "quot": '"', "apos": "'"}
_EDGE_SPACE = re.compile(r"^\s|\s$")


class MalformedSheet(ValueError):
    """A row or cell of the sheet does not end."""


def plain_sheet(member: IO[bytes]) -> bool:
    """True when the sheet read from ``member`` can be spliced (see above)."""
    tail = b""
    first = True
    while True:
        chunk = member.read(_READ_BYTES)
        if not chunk:
            return True
        if first:
            first = False
            if chunk[:2] in (b"\xff\xfe", b"\xfe\xff") or chunk[:1] == b"\x00" or chunk[1:2] == b"\x00":
                return False  # UTF-16
            declared = _DECLARATION.match(chunk)
            if declared is not None and declared.group(1).lower().replace(b"_", b"-") not in (b"utf-8", b"utf8"):
                return False
        # A marker cut between two chunks is found in the overlap.
        window = tail + chunk
        if b"<!" in window or ((b":row" in window or b":c" in window) and _PREFIXED.search(window) is not None):
            return False
        tail = chunk[-64:]


def _text(value: bytes) -> str:
    text = value.decode("utf-8")
    if "&" not in text:
        return text
    return _REFERENCE.sub(
        lambda found: chr(int(found.group(1))) if found.group(1) else (
            chr(int(found.group(2), 16)) if found.group(2) else _NAMED[found.group(3)]), text)


def _attributes(tag: bytes) -> dict[bytes, bytes]:
    return {name: value if value is not None else other for name, value, other in _ATTRIBUTE.findall(tag)}


def _escaped(text: str) -> bytes:
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if "\r" in text:
        text = text.replace("\r", "&#13;")
    return text.encode("utf-8")


def _quoted(text: str) -> bytes:
    return b'"' + _escaped(text).replace(b'"', b"&quot;") + b'"'


def inline_string_cell(reference: str | None, style: str | None, value: str) -> bytes:
    """A cell holding ``value`` as an inline string, with the reference and style kept."""
    parts = [b"<c"]
    if reference is not None:
        parts += [b" r=", _quoted(reference)]
    if style is not None:
        parts += [b" s=", _quoted(style)]
    space = b' xml:space="preserve"' if value and _EDGE_SPACE.search(value) else b""
    parts += [b' t="inlineStr"><is><t', space, b">", _escaped(encode_cell_escapes(value)), b"</t></is></c>"]
    return b"".join(parts)


class SplicedRow:
    """One row element's bytes, its number as written and its cells' references.

    A cell's extent and style are found only for a cell that changes: every
    row has its references checked, few cells are replaced."""

    __slots__ = ("data", "start_tag", "number_text", "_tags", "_found")

    def __init__(self, data: bytes, start_tag: bytes) -> None:
        self.data = data
        self.start_tag = start_tag
        self.number_text = _row_number_text(start_tag)
        # No element named "c" lies inside a cell: every cell start tag of
        # the row is one cell.
        self._tags = [] if start_tag.endswith(b"/>") else _CELL_START.findall(data, len(start_tag))
        self._found: dict[int, tuple[int, int, str | None]] = {}

    def references(self) -> list[str | None]:
        """The reference of each cell, in order (None for a cell without one)."""
        tags = self._tags
        # As spreadsheet programs write them: the reference first, plain.
        plain = _PLAIN_REFERENCES.findall(self.data, len(self.start_tag))
        if len(plain) == len(tags):
            return [reference.decode("utf-8") for reference in plain]
        found = []
        for tag in tags:
            reference = _CELL_REFERENCE.match(tag)
            found.append(None if reference is None else _text(_value(reference)))
        return found

    def cell(self, position: int) -> tuple[int, int, str | None]:
        """(start, end, style or None) of the cell at ``position`` in the row."""
        found = self._found.get(position)
        if found is None:
            found = self._found[position] = self._cell(position)
        return found

    def _cell(self, position: int) -> tuple[int, int, str | None]:
        data = self.data
        start = _nth_cell_start(data, len(self.start_tag), position)
        tag = self._tags[position]
        end = start + len(tag)
        if not tag.endswith(b"/>"):
            closing = _CELL_END.search(data, end)
            if closing is None:
                raise MalformedSheet("a worksheet cell is not closed")
            end = closing.end()
        style = _CELL_STYLE.match(tag)
        return start, end, None if style is None else _text(_value(style))

    @property
    def cell_count(self) -> int:
        return len(self._tags)


def _nth_cell_start(data: bytes, position: int, nth: int) -> int:
    for _ in range(nth + 1):
        found = _CELL_START.search(data, position)
        if found is None:
            raise MalformedSheet("a worksheet cell went missing")
        position = found.end()
    return found.start()


def _value(found: re.Match[bytes]) -> bytes:
    value = found.group(1)
    return value if value is not None else found.group(2)


def _row_number_text(start_tag: bytes) -> str | None:
    found = _ROW_NUMBER.match(start_tag)
    return None if found is None else _text(_value(found))


def spliced_row(row: SplicedRow, changes: list[tuple[int, bytes]], cell_columns: list[int]) -> bytes:
    """The row's bytes with ``changes`` (cell position in the row, or -1-column
    for a new cell, and the new cell's bytes) put in.

    ``cell_columns`` gives the column of each existing cell, in order: a new
    cell goes before the first cell of a higher column, else after the last.
    """
    data = row.data
    count = row.cell_count
    # (where, replaced up to, bytes): a replaced cell's extent, or the place a new cell goes
    edits: list[tuple[int, int, bytes]] = []
    for where, cell in changes:
        if where >= 0:
            start, end, _ = row.cell(where)
            edits.append((start, end, cell))
            continue
        column = -1 - where
        before = next((k for k, found in enumerate(cell_columns) if found > column), count)
        if before < count:
            at = row.cell(before)[0]
        elif count:
            at = row.cell(count - 1)[1]
        elif row.start_tag.endswith(b"/>"):
            return b"".join([row.start_tag[:-2].rstrip(), b">", cell, b"</row>"])
        else:
            at = len(row.start_tag)
        edits.append((at, at, cell))
    edits.sort(key=lambda edit: edit[0])
    pieces: list[bytes] = []
    position = 0
    for start, end, cell in edits:
        pieces += [data[position:start], cell]
        position = end
    pieces.append(data[position:])
    return b"".join(pieces)


def splice_sheet(member: IO[bytes], write: Callable[[bytes], object],
                 rewrite: Callable[[SplicedRow], bytes | None]) -> None:
    """Copy the sheet read from ``member`` to ``write``, each row handed to
    ``rewrite`` (its new bytes, or None to keep it as it stands)."""
    out: list[bytes] = []
    append = out.append
    buffer = b""
    done = False
    position = 0
    while True:
        found = _ROW_START.search(buffer, position)
        end = None
        if found is not None:
            tag = found.group()
            if tag.endswith(b"/>"):
                end = found.end()
            else:
                closing = _ROW_END.search(buffer, found.end())
                end = None if closing is None else closing.end()
        if end is None:
            if done:
                if found is not None:
                    raise MalformedSheet("a worksheet row is not closed")
                append(buffer[position:])
                write(b"".join(out))
                return
            # Keep what may start a row; read on.
            keep = found.start() if found is not None else max(buffer.rfind(b"<", position), position)
            append(buffer[position:keep])
            write(b"".join(out))
            out.clear()
            chunk = member.read(_READ_BYTES)
            done = not chunk
            buffer = buffer[keep:] + chunk
            position = 0
            continue
        start = found.start()
        if start > position:
            append(buffer[position:start])
        row = SplicedRow(buffer[start:end], tag)
        replacement = rewrite(row)
        append(row.data if replacement is None else replacement)
        position = end
