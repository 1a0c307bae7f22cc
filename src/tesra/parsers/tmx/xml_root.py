"""The name of an XML file's first element, read from its bytes.

The prolog before the first element (an XML declaration, comments,
processing instructions, a document type with its internal subset, white
space) may be of any length: a licence comment or a long list of entity
declarations is common. It is passed over in pieces of a fixed size, so a
prolog of any length costs the same memory, and the name is read whole.
Nothing is checked for well-formedness and no XML tree is built; a stray
character before the first element is passed over, as the XML reader will
report it.
"""

from __future__ import annotations

import codecs
import re
from collections.abc import Iterator
from typing import IO

from tesra.parsers.tmx.xml_utils import local_name, xml_head_as_utf8

__all__ = ["MAX_ROOT_NAME_BYTES", "read_root_name", "root_offset", "utf8_from_root"]

_READ_BYTES = 65536
# The XML library's own bound on a name.
MAX_ROOT_NAME_BYTES = 50000

_UTF16_BOMS = (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
_MARKUP = re.compile(rb"<")
_PI_END = re.compile(rb"\?>")
_COMMENT_END = re.compile(rb"-->")
# In a document type declaration: a quoted identifier, the internal subset,
# or the declaration's end.
_DOCTYPE_STOP = re.compile(rb"[\"'\[>]")
# In the internal subset: a comment or processing instruction (whose text may
# hold quotes or "]"), a quoted literal of a declaration, or the subset's end.
_SUBSET_STOP = re.compile(rb"<!--|<\?|[\"'\]]")
_QUOTE_ENDS = {b'"': re.compile(rb'"'), b"'": re.compile(rb"'")}
_NAME_STOP = re.compile(rb"[ \t\r\n/>]")


def _utf8_pieces(stream: IO[bytes]) -> Iterator[bytes]:
    """The stream's bytes as UTF-8, in pieces: a UTF-8 byte-order mark
    dropped, UTF-16 with a mark decoded, UTF-16 without one refused."""
    first = stream.read(_READ_BYTES)
    xml_head_as_utf8(first[:4])  # refuses UTF-16 without a byte-order mark
    if first.startswith(_UTF16_BOMS):
        decoder = codecs.getincrementaldecoder("utf-16")("ignore")
        piece = first
        while piece:
            text = decoder.decode(piece)
            if text:
                yield text.encode("utf-8")
            piece = stream.read(_READ_BYTES)
        return
    if first.startswith(codecs.BOM_UTF8):
        first = first[len(codecs.BOM_UTF8):]
    piece = first
    while piece:
        yield piece
        piece = stream.read(_READ_BYTES)


class _Window:
    """The unread part of the stream that a scan still needs."""

    __slots__ = ("_pieces", "data", "at", "dropped")

    def __init__(self, pieces: Iterator[bytes]) -> None:
        self._pieces = pieces
        self.data = b""
        self.at = 0
        self.dropped = 0  # bytes of the stream before ``data``

    def more(self) -> bool:
        """Append the next piece, dropping what lies before ``at``; false at the end."""
        piece = next(self._pieces, b"")
        if not piece:
            return False
        self.dropped += self.at
        self.data = self.data[self.at:] + piece
        self.at = 0
        return True

    def starts(self, prefix: bytes) -> bool:
        while len(self.data) - self.at < len(prefix):
            if not self.more():
                break
        return self.data.startswith(prefix, self.at)

    def find(self, pattern: re.Pattern[bytes], keep: int) -> re.Match[bytes] | None:
        """The next match at or after ``at``, with ``at`` moved to its start;
        None at the end of the stream. ``keep`` bytes at the end of a piece
        are kept for a match that runs into the next one."""
        while True:
            match = pattern.search(self.data, self.at)
            if match is not None:
                self.at = match.start()
                return match
            self.at = max(self.at, len(self.data) - keep)
            if not self.more():
                return None

    def skip_past(self, pattern: re.Pattern[bytes], keep: int) -> bool:
        match = self.find(pattern, keep)
        if match is None:
            return False
        self.at = match.end()
        return True


def _skip_doctype(window: _Window) -> bool:
    """Pass over a document type declaration from after "<!"; false at the end."""
    in_subset = False
    while True:
        match = window.find(_SUBSET_STOP if in_subset else _DOCTYPE_STOP, 3)
        if match is None:
            return False
        token = match.group()
        window.at = match.end()
        if token in _QUOTE_ENDS:
            if not window.skip_past(_QUOTE_ENDS[token], 0):
                return False
        elif token == b"<!--":
            if not window.skip_past(_COMMENT_END, 2):
                return False
        elif token == b"<?":
            if not window.skip_past(_PI_END, 1):
                return False
        elif token == b"[" or token == b"]":
            in_subset = token == b"["
        else:  # ">"
            return True


def _read_name(window: _Window) -> str:
    """The element name that starts at ``at``, read whole."""
    while True:
        match = _NAME_STOP.search(window.data, window.at)
        if match is not None:
            raw = window.data[window.at : match.start()]
            break
        if len(window.data) - window.at > MAX_ROOT_NAME_BYTES or not window.more():
            raw = window.data[window.at :]
            break
    if len(raw) > MAX_ROOT_NAME_BYTES:
        raise ValueError(f"the first element's name is longer than {MAX_ROOT_NAME_BYTES} bytes")
    name = raw.decode("utf-8", "ignore").rsplit(":", 1)[-1]
    return local_name(name).lower()


def _find_root(window: _Window) -> bool:
    """Moves ``at`` to the "<" of the first element; false when there is none."""
    while window.find(_MARKUP, 0) is not None:
        if window.starts(b"<?"):
            window.at += 2
            if not window.skip_past(_PI_END, 1):
                return False
        elif window.starts(b"<!--"):
            window.at += 4
            if not window.skip_past(_COMMENT_END, 2):
                return False
        elif window.starts(b"<!"):
            window.at += 2
            if not _skip_doctype(window):
                return False
        else:
            return True
    return False


def read_root_name(stream: IO[bytes]) -> str:
    """The lower-cased local name of the first element of the XML byte
    stream, its namespace prefix dropped; the empty text when it has none
    (or "<" is followed by a space). Reads as far as the name's end."""
    window = _Window(_utf8_pieces(stream))
    if not _find_root(window):
        return ""
    window.at += 1
    return _read_name(window)


def root_offset(stream: IO[bytes]) -> int | None:
    """The offset of the first element's "<" in a seekable byte stream read
    from its start, found in bounded memory; None when there is none or the
    stream is UTF-16 (whose offsets are not those of the bytes scanned)."""
    head = stream.read(len(codecs.BOM_UTF8))
    stream.seek(0)
    if head.startswith(_UTF16_BOMS):
        return None
    window = _Window(_utf8_pieces(stream))
    if not _find_root(window):
        return None
    bom = len(codecs.BOM_UTF8) if head == codecs.BOM_UTF8 else 0
    return bom + window.dropped + window.at


def utf8_from_root(stream: IO[bytes]) -> Iterator[bytes]:
    """The byte stream read from its start as UTF-8 (UTF-16 with a mark
    decoded), in pieces, from the first element's "<" on: the prolog is
    passed over in bounded memory. Nothing when there is no element."""
    window = _Window(_utf8_pieces(stream))
    if not _find_root(window):
        return
    yield window.data[window.at :]
    yield from window._pieces
