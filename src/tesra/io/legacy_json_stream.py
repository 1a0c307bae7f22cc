"""Reading JSON piece by piece: the incremental reader and native JSON documents.

``_JsonStreamReader`` walks one JSON text from a readable text stream without
loading it: it holds one chunk of at most 65536 characters, and every error
names the character offset from the start of the input. Values are either
captured and decoded by the standard JSON decoder (``read_value``, at most
64 MiB of UTF-8 per value), skipped with full grammar checks
(``skip_value``), or passed over by their extent only.

``stream_tesra_json`` opens a native JSON document (layout in
``tesra.io.json``): a first pass reads the header members and finds the
"data" member without decoding any unit; the units are read in a second pass,
one at a time, as the returned document's items are iterated.
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterator
from typing import IO

from tesra.core.checks import shown, expected_type_error, path_text
from tesra.core.errors import decode_error, hold_unit
from tesra.data.structure import Data, StreamingStructure
from tesra.io.inputs import open_regular_text

__all__ = ["stream_tesra_json"]

_READ_CHUNK_CHARS = 65536
_MAX_JSON_DEPTH = 256
_MAX_CAPTURE_BYTES = 67108864

_NESTING_MESSAGE = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_CAPTURE_MESSAGE = f"JSON value exceeds the {_MAX_CAPTURE_BYTES}-byte safety limit"

# ``\s`` and ``\S`` on text patterns follow the Unicode white-space test.
_NON_SPACE = re.compile(r"\S")
# The regular expressions below take whole runs in one step (possessive, so
# they never backtrack); the reader's own loop runs only at the characters
# that end a run.
# The inside of a string: anything but a quote or backslash, and escape pairs.
_STRING_BODY = re.compile(r'(?:[^"\\]++|\\.)*+', re.DOTALL)
# The same, accepting only what the JSON grammar allows.
_STRICT_STRING_BODY = re.compile(r'(?:[^"\\\x00-\x1f]++|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*+')
# Up to the next bracket or open string: other characters and whole strings.
_BRACKET_BODY = re.compile(r'(?:[^"{}\[\]]++|"(?:[^"\\]++|\\.)*+")*+', re.DOTALL)
# A member whose name needs no decoding, up to its value; and what follows a value.
_PLAIN_MEMBER = re.compile(r'[ \t\n\r]*+"([^"\\\x00-\x1f]*+)"[ \t\n\r]*+:[ \t\n\r]*+')
_MEMBER_END = re.compile(r"[ \t\n\r]*+([,}])")
_SCALAR_END = re.compile(r"[\s,\]}]")
_NON_DIGIT = re.compile(r"[^0-9]")
_SIMPLE_ESCAPES = frozenset('"\\/bfnrt')
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_CLOSER = {"{": "}", "[": "]"}
_LITERALS = {"t": "true", "f": "false", "n": "null"}
_DECODER = json.JSONDecoder()


class _Capture:
    """The text of one value as it is read, with its UTF-8 size kept in check."""

    __slots__ = ("pieces", "size")

    def __init__(self) -> None:
        self.pieces: list[str] = []
        self.size = 0

    def add(self, reader: _JsonStreamReader, piece: str) -> None:
        if not piece:
            return
        self.pieces.append(piece)
        self.size += len(piece) if piece.isascii() else len(piece.encode("utf-8", "surrogatepass"))
        if self.size > _MAX_CAPTURE_BYTES:
            reader.fail(_CAPTURE_MESSAGE)

    def text(self) -> str:
        return "".join(self.pieces)


class _JsonStreamReader:
    """A forward-only reader of one JSON text from a text stream.

    The caller opens and closes the stream. The reader holds the current
    chunk, the position in it, the offset of the chunk's first character in
    the whole input, and whether the input has ended.
    """

    __slots__ = ("stream", "buffer", "pos", "offset", "eof")

    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.buffer = ""
        self.pos = 0
        self.offset = 0
        self.eof = False

    # -- reading characters -------------------------------------------------

    def _fill(self) -> bool:
        """Make a character available at ``pos``; False at the end of input."""
        while self.pos >= len(self.buffer):
            if self.eof:
                return False
            try:
                chunk = self.stream.read(_READ_CHUNK_CHARS)
            except UnicodeDecodeError as exc:
                raise self._decode_error(exc) from exc
            if type(chunk) is not str and not isinstance(chunk, str):
                raise expected_type_error("str", chunk)
            if not chunk:
                self.eof = True
                return False
            self.offset += len(self.buffer)
            self.buffer = chunk
            self.pos = 0
        return True

    def _decode_error(self, exc: UnicodeDecodeError) -> ValueError:
        """Bytes that are not UTF-8, reported for the file they are in."""
        return decode_error(self.source_name() or "JSON input", exc)

    def source_name(self) -> str | None:
        """The file read, when the stream is one that knows its name."""
        name = getattr(self.stream, "name", None)
        return name if isinstance(name, str) else None

    def error(self, message: str) -> ValueError:
        """``message`` as a ValueError, naming the file read when it is known."""
        name = self.source_name()
        return ValueError(message if name is None else f"{shown(name)}: {message}")

    def fail(self, message: str):
        """Raise a ValueError for malformed JSON at the current position."""
        raise self.error(f"{message} at character offset {self.offset + self.pos}")

    def peek(self) -> str | None:
        if self.pos < len(self.buffer) or self._fill():
            return self.buffer[self.pos]
        return None

    def _advance_to(self, pattern: re.Pattern[str]) -> None:
        """Move to the first character ``pattern`` matches, or to the end."""
        while True:
            match = pattern.search(self.buffer, self.pos)
            if match is not None:
                self.pos = match.start()
                return
            self.pos = len(self.buffer)
            if not self._fill():
                return

    def skip_whitespace(self) -> None:
        self._advance_to(_NON_SPACE)

    def take(self) -> str:
        char = self.peek()
        if char is None:
            self.fail("Unexpected end of JSON input")
        self.pos += 1
        return char  # type: ignore[return-value]

    def expect(self, expected: str) -> None:
        self.skip_whitespace()
        char = self.take()
        if char != expected:
            self.fail(f"Expected {expected!r}, got {char!r}")

    def ensure_finished(self) -> None:
        self.skip_whitespace()
        if self.peek() is not None:
            self.fail("Extra data after the top-level JSON object")

    # -- values by extent ---------------------------------------------------

    def read_raw_value(self) -> str:
        """The undecoded text of the next value, checked only for its extent."""
        capture = _Capture()
        self._pass_value(capture)
        return capture.text()

    def _skip_raw_value(self) -> None:
        """Pass over the next value by its extent, keeping nothing."""
        self._pass_value(None)

    def _pass_value(self, capture: _Capture | None) -> None:
        self.skip_whitespace()
        char = self.peek()
        if char is None:
            self.fail("Expected a JSON value")
        if char == '"':
            self._pass_string(capture)
        elif char == "{" or char == "[":
            self._pass_brackets(capture)
        else:
            self._pass_scalar(capture)

    def _keep(self, capture: _Capture | None, piece: str) -> None:
        if capture is not None:
            capture.add(self, piece)

    def _next_chunk(self, capture: _Capture | None, start: int, message: str) -> None:
        """Keep the rest of the chunk from ``start`` and move to the next one."""
        self._keep(capture, self.buffer[start:])
        self.pos = len(self.buffer)
        if not self._fill():
            self.fail(message)

    def _pass_string(self, capture: _Capture | None) -> None:
        start = self.pos
        pos = start + 1
        while True:
            buffer = self.buffer
            pos = _STRING_BODY.match(buffer, pos).end()  # type: ignore[union-attr]
            if pos < len(buffer) and buffer[pos] == '"':
                self.pos = pos + 1
                self._keep(capture, buffer[start : pos + 1])
                return
            # The chunk ends inside the string, maybe right after a backslash
            # whose escaped character starts the next chunk.
            escaped = pos < len(buffer)
            self._next_chunk(capture, start, "Unterminated JSON string")
            start, pos = 0, 1 if escaped else 0

    def _pass_brackets(self, capture: _Capture | None, expected: list[str] | None = None) -> None:
        """Pass over an object or array; ``expected`` holds the closers of
        brackets already open (when starting inside a value)."""
        if expected is None:
            expected = []
        start = pos = self.pos
        while True:
            buffer = self.buffer
            pos = _BRACKET_BODY.match(buffer, pos).end()  # type: ignore[union-attr]
            if pos == len(buffer):
                self._next_chunk(capture, start, "Unterminated JSON value")
                start = pos = 0
                continue
            char = buffer[pos]
            if char == '"':  # a string that goes on in the next chunk
                self._keep(capture, buffer[start:pos])
                self.pos = pos
                self._pass_string(capture)
                start = pos = self.pos
                continue
            self.pos = pos
            if char == "{" or char == "[":
                expected.append(_CLOSER[char])
                if len(expected) > _MAX_JSON_DEPTH:
                    self.fail(_NESTING_MESSAGE)
            elif expected.pop() != char:
                self.fail("Mismatched JSON delimiter")
            pos += 1
            if not expected:
                self.pos = pos
                self._keep(capture, buffer[start:pos])
                return

    def _pass_scalar(self, capture: _Capture | None) -> None:
        start = self.pos
        while True:
            buffer = self.buffer
            match = _SCALAR_END.search(buffer, start)
            if match is not None:
                self.pos = match.start()
                self._keep(capture, buffer[start : self.pos])
                return
            self._keep(capture, buffer[start:])
            self.pos = len(buffer)
            if not self._fill():
                return
            start = 0

    # -- decoded values -----------------------------------------------------

    def read_value(self):
        """The next value, decoded by the standard JSON decoder."""
        raw = self.read_raw_value()
        try:
            return decode_raw_value(raw)
        except ValueError as exc:
            raise self.error(str(exc)) from None

    def _plain_member(self) -> tuple[str, object, int, bool] | None:
        """The next member of an object read whole from the current chunk.

        Gives (name, decoded value, offset of the value, whether the object
        ends after it), or None when the member is not complete in this chunk
        or is not plain JSON; the reader has then not moved, and the member
        is read (and any error reported) the careful way.
        """
        buffer = self.buffer
        head = _PLAIN_MEMBER.match(buffer, self.pos)
        if head is None:
            return None
        try:
            value, end = _DECODER.raw_decode(buffer, head.end())
        except (ValueError, RecursionError):
            return None
        tail = _MEMBER_END.match(buffer, end)
        if tail is None:
            return None
        self.pos = tail.end()
        return head.group(1), value, self.offset + head.end(), tail.group(1) == "}"

    def _enter_empty(self, closer: str) -> bool:
        """Step into the object or array at the current position; True (and
        stepped past it) when it is empty."""
        self.pos += 1
        self.skip_whitespace()
        if self.peek() == closer:
            self.pos += 1
            return True
        return False

    def _pass_object(self) -> None:
        """Pass over the object at the current position, keeping nothing.

        Members are taken whole where they are plain JSON inside one chunk,
        else by their extent only; an error inside a member is left for
        whoever decodes it.
        """
        if self._enter_empty("}"):
            return
        while True:
            member = self._plain_member()
            last = member[3] if member is not None else self._pass_member()
            if last is None:  # not shaped like a member: find the end by brackets
                self._pass_brackets(None, ["}"])
                return
            if last:
                return

    def _pass_member(self) -> bool | None:
        """One object member by its extent: True when the object ends after
        it, False when another follows, None when it is not shaped like a
        member (the reader is then somewhere inside it, outside any string)."""
        self.skip_whitespace()
        if self.peek() != '"':
            return None
        self._pass_string(None)
        self.skip_whitespace()
        if self.peek() != ":":
            return None
        self.pos += 1
        self._skip_raw_value()
        self.skip_whitespace()
        char = self.peek()
        if char == ",":
            self.pos += 1
            return False
        if char == "}":
            self.pos += 1
            return True
        return None

    def read_member_name(self) -> str:
        self.skip_whitespace()
        if self.peek() != '"':
            self.fail("Expected a JSON object member name")
        name = self.read_value()
        if type(name) is not str:
            self.fail("Expected a JSON object member name")
        return name

    # -- values checked against the grammar ----------------------------------

    def skip_value(self, depth: int = 0) -> None:
        """Consume one value, checking it fully without building it."""
        if depth > _MAX_JSON_DEPTH:
            self.fail(_NESTING_MESSAGE)
        self.skip_whitespace()
        char = self.peek()
        if char is None:
            self.fail("Expected a JSON value")
        if char == '"':
            self._skip_string()
        elif char == "{":
            self._skip_object(depth)
        elif char == "[":
            self._skip_array(depth)
        elif char == "-" or "0" <= char <= "9":  # type: ignore[operator]
            self._skip_number()
            self._check_value_end()
        elif char in _LITERALS:
            literal = _LITERALS[char]  # type: ignore[index]
            for wanted in literal:
                if self.take() != wanted:
                    self.pos -= 1
                    self.fail(f"Invalid JSON literal; expected {literal!r}")
            self._check_value_end()
        else:
            self.fail(f"Unexpected JSON character {char!r}")

    def _skip_string(self) -> None:
        char = self.peek()
        if char is None:
            self.fail("Unexpected end of JSON input")
        if char != '"':
            self.fail("Expected a JSON string")
        self.pos += 1
        while True:
            buffer = self.buffer
            self.pos = _STRICT_STRING_BODY.match(buffer, self.pos).end()  # type: ignore[union-attr]
            if self.pos == len(buffer):
                if not self._fill():
                    self.fail("Unterminated JSON string")
                continue
            char = buffer[self.pos]
            if char == '"':
                self.pos += 1
                return
            if char != "\\":
                self.fail("Unescaped control character in JSON string")
            self.pos += 1
            self._skip_escape()

    def _skip_escape(self) -> None:
        char = self.peek()
        if char is None:
            self.fail("Unterminated JSON string")
        if char in _SIMPLE_ESCAPES:
            self.pos += 1
            return
        if char != "u":
            self.fail("Invalid JSON escape")
        self.pos += 1
        for _ in range(4):
            digit = self.peek()
            if digit is None:
                self.fail("Unterminated JSON string")
            if digit not in _HEX_DIGITS:
                self.fail("Invalid JSON unicode escape")
            self.pos += 1

    def _skip_object(self, depth: int) -> None:
        if self._enter_empty("}"):
            return
        while True:
            self.skip_whitespace()
            self._skip_string()
            self.expect(":")
            self.skip_value(depth + 1)
            if self._after_member("}"):
                return

    def _skip_array(self, depth: int) -> None:
        if self._enter_empty("]"):
            return
        while True:
            self.skip_value(depth + 1)
            if self._after_member("]"):
                return

    def _after_member(self, closer: str) -> bool:
        """Consume "," (False: more follow) or ``closer`` (True: done)."""
        self.skip_whitespace()
        char = self.peek()
        if char is None:
            self.fail("Unexpected end of JSON input")
        if char == ",":
            self.pos += 1
            return False
        if char == closer:
            self.pos += 1
            return True
        if closer == "}":
            self.fail("Expected ',' or '}' in JSON object")
        self.fail("Expected ',' or ']' in JSON array")
        return True  # not reached

    def _skip_number(self) -> None:
        if self.peek() == "-":
            self.pos += 1
        char = self.peek()
        if char == "0":
            self.pos += 1
            char = self.peek()
            if char is not None and "0" <= char <= "9":
                self.fail("Leading zero in JSON number")
        elif char is not None and "1" <= char <= "9":
            self._advance_to(_NON_DIGIT)
        else:
            self.fail("Invalid JSON number")
        if self.peek() == ".":
            self.pos += 1
            char = self.peek()
            if char is None or not "0" <= char <= "9":
                self.fail("Expected digit after JSON decimal point")
            self._advance_to(_NON_DIGIT)
        char = self.peek()
        if char == "e" or char == "E":
            self.pos += 1
            char = self.peek()
            if char == "+" or char == "-":
                self.pos += 1
                char = self.peek()
            if char is None or not "0" <= char <= "9":
                self.fail("Expected digit in JSON exponent")
            self._advance_to(_NON_DIGIT)

    def _check_value_end(self) -> None:
        char = self.peek()
        if char is None or char.isspace() or char in ",]}":
            return
        self.fail("Invalid character after JSON value")


def decode_raw_value(raw: str):
    """One captured JSON value decoded; a refusal is a JSON decode error over ``raw``."""
    try:
        return _DECODER.decode(raw)
    except json.JSONDecodeError as error:
        raise json.JSONDecodeError(error.msg, raw, error.pos) from None
    except ValueError as error:  # e.g. an integer beyond the digit limit
        raise json.JSONDecodeError(str(error), raw, 0) from None


# -- native JSON documents ---------------------------------------------------


def _open_document(path: str) -> IO[str]:
    # No newline translation: offsets in errors count the file's characters.
    return open_regular_text(path, "utf-8-sig", "")


def _next_member(reader: _JsonStreamReader) -> bool:
    """After a top-level member: True when another one follows."""
    return not reader._after_member("}")


def _read_header(reader: _JsonStreamReader) -> tuple[dict, int | None]:
    """The header members of the top-level object and the ordinal of "data".

    No unit is built here, and the "data" value is checked for its extent
    only, so a broken unit is reported when the items are read.
    """
    from tesra.io.json import HEADER_FIELDS

    reader.expect("{")
    header: dict = {}
    data_ordinal = None
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.pos += 1
        return header, None
    ordinal = 0
    while True:
        name = reader.read_member_name()
        reader.expect(":")
        if name == "data":
            reader.skip_whitespace()
            if reader.peek() != "{":
                reader.fail('The "data" member of a native JSON document must be an object')
            reader._pass_object()
            data_ordinal = ordinal
        elif name in HEADER_FIELDS:
            header[name] = reader.read_value()
        else:
            reader.skip_value()
        ordinal += 1
        if not _next_member(reader):
            return header, data_ordinal


def _iter_units(path: str, data_ordinal: int | None) -> Iterator[tuple[str, Data]]:
    """The (unit id, ``Data``) pairs of the "data" object, read one by one."""
    from tesra.io.json import decode_unit

    if data_ordinal is None:
        return
    with _open_document(path) as stream:
        reader = _JsonStreamReader(stream)
        reader.expect("{")
        for _ in range(data_ordinal):
            reader.read_member_name()
            reader.expect(":")
            reader._skip_raw_value()
            reader.expect(",")
        if reader.read_member_name() != "data":
            raise ValueError(f"{path!r} changed while its units were being read")
        reader.expect(":")
        reader.expect("{")
        reader.skip_whitespace()
        if reader.peek() == "}":
            return
        while True:
            member = reader._plain_member()
            if member is None:
                unit_id = reader.read_member_name()
                reader.expect(":")
                reader.skip_whitespace()
                where = reader.offset + reader.pos
                value = reader.read_value()
                last = reader._after_member("}")
            else:
                unit_id, value, where, last = member
            hold_unit(unit_id)
            try:
                unit = decode_unit(unit_id, value, where)
            except ValueError as exc:
                raise ValueError(f"{shown(path)}: {exc}") from None
            yield unit_id, unit
            if last:
                return


def stream_tesra_json(filepath) -> StreamingStructure:
    """A native JSON document as a ``StreamingStructure`` read unit by unit.

    The header is read (and the whole top-level object checked for its
    extent) before this returns; the file is closed in between. The units
    are read when the items are iterated, in file order; the file is open
    only while they are.
    """
    from tesra.io.json import header_fields

    path = path_text(filepath)
    with _open_document(path) as stream:
        reader = _JsonStreamReader(stream)
        header, data_ordinal = _read_header(reader)
        reader.ensure_finished()
    fields = header_fields(header, shown(path))
    return StreamingStructure(items=_iter_units(path, data_ordinal), **fields)
