"""An XML original rewritten by splicing translations into its own bytes.

The engine's scanner reads the original once and tells, record by record,
the byte ranges where translations go (a ``seg``'s or ``target``'s
content, the end of an empty one, the place of a new target); the caller
says what to write in each, and every other byte of the original is copied
as it stands: its declaration, layout, quoting, references and empty
elements stay exactly as written.

The scanner's offsets count the UTF-8 the XML tokenizer reads. A document
in another encoding (UTF-16 with its byte-order mark, or one its
declaration names) is decoded here the same way, the ranges copied from
that text and written back in the document's encoding; characters it
cannot carry are written as character references. Translations take the
original's line end (CR LF when its first line ends so).
"""

from __future__ import annotations

import codecs
import importlib
import os
from collections.abc import Callable, Iterator
from typing import IO, Any

from tesra.core.checks import path_text, shown
from tesra.core.errors import naming_file
from tesra.exporters.regen.xml_rewrite import declared_encoding
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import first_line_end, open_regular_file

__all__ = ["Splice", "escape_text", "range_text", "record_sources", "spliced_output"]

_BATCH = 512
_READ_BYTES = 262144
# What Splice.text reads of a UTF-8 original at once.
_AHEAD_BYTES = 65536
# A hold (Splice.hold) over this much output is given up.
_HOLD_BYTES = 1 << 26
# Bytes of the stream looked at for the original's line end.
_HEAD_BYTES = 65536
_ESCAPED = ("&", "<", ">", "\r")


def escape_text(value: str) -> str:
    """``value`` as element content, escaped as the XML writer escapes it."""
    if "&" in value:
        value = value.replace("&", "&amp;")
    if "<" in value:
        value = value.replace("<", "&lt;")
    if ">" in value:
        value = value.replace(">", "&gt;")
    if "\r" in value:
        value = value.replace("\r", "&#13;")
    return value


def range_text(fd: int, start: int, end: int) -> str | None:
    """The content [start, end) of the UTF-8 file ``fd`` (offsets of its
    bytes), or None where there is none."""
    if start >= end:
        return None
    return os.pread(fd, end - start, start).decode("utf-8", "surrogatepass")


class _Utf8Source:
    """The UTF-8 stream of a transcoded original, read forward."""

    __slots__ = ("_raw", "_decoder", "_buffer", "_done")

    def __init__(self, raw: IO[bytes], codec: str, skip: int) -> None:
        raw.read(skip)
        self._raw = raw
        self._decoder = codecs.getincrementaldecoder(codec)("strict")
        self._buffer = bytearray()
        self._done = False

    def _more(self) -> bytes:
        data = self._raw.read(_READ_BYTES)
        self._done = not data
        try:
            return self._decoder.decode(data, final=self._done).encode("utf-8", "surrogatepass")
        except UnicodeDecodeError as error:
            raise ValueError(
                f"XML file {shown(self._raw.name)} could not be regenerated: its bytes do not decode "
                f"in its encoding ({error.reason})"
            ) from None

    def peek(self, size: int) -> bytes:
        """The next ``size`` bytes (fewer at the end), left to be read."""
        while len(self._buffer) < size and not self._done:
            self._buffer += self._more()
        return bytes(self._buffer[:size])

    def read(self, size: int) -> bytes:
        data = self.peek(size)
        del self._buffer[:size]
        return data

    def rest(self) -> Iterator[bytes]:
        if self._buffer:
            yield bytes(self._buffer)
            self._buffer.clear()
        while not self._done:
            yield self._more()


class Splice:
    """The records of an original and the output they are spliced into."""

    __slots__ = (
        "_scanner", "_source", "_out", "_position", "_codec", "_text_codec", "_crlf", "_pending", "_path",
        "_cancellation", "_handed_over", "_ended", "_window", "_kept", "_held", "_ahead",
    )

    def __init__(self, scanner: Any, source: Any, out: IO[bytes], codecs_used: tuple[str, str] | None,
                 crlf: bool, first: list, path: str, cancellation: Any) -> None:
        self._scanner = scanner
        self._source = source
        self._out = out
        self._position = 0
        # The codec the original's bytes are copied back in, and the one
        # translations are written in: its declared encoding's strict form,
        # which a reader of the declaration reads back.
        self._codec, self._text_codec = codecs_used or (None, None)
        self._crlf = crlf
        self._pending = first
        self._ended = not first
        self._path = path
        self._cancellation = cancellation
        self._handed_over = False
        # The offset and the bytes of what the place being built was read with.
        self._window: tuple[int, bytes] = (0, b"")
        # A transcoded original's range kept by put_built, and its text.
        self._kept: tuple[int, int, str | None] = (0, 0, None)
        # A UTF-8 original's bytes read by ``text`` ahead of the copy, and
        # their offset.
        self._ahead: tuple[int, bytes] = (0, b"")
        # The hold: the output it holds back, and the length there of the
        # original's bytes its release may replace.
        self._held: tuple[_HeldOutput, int] | None = None

    def records(self) -> Iterator[tuple[str, int, str, list]]:
        """(raw id, file position, language, spots) of each record, in document order;
        a spot is (label, start, end, before, after, prefix, unit id, identity)."""
        if self._handed_over:
            return
        batch, self._pending = self._pending, []
        while not self._ended:
            yield from batch
            if self._cancellation is not None:
                raise_if_cancelled(self._cancellation)
            with naming_file(self._path):
                batch = self._scanner.next_records(_BATCH)
            self._ended = not batch

    def first_records(self) -> list[tuple[str, int, str, list]]:
        """The records of the first batch, read when the splice was opened."""
        batch, self._pending = self._pending, []
        return batch

    @property
    def source_locale(self) -> str | None:
        """With the reader beside: the source language it has read so far."""
        return self._scanner.source_locale

    def put(self, start: int, end: int, text: str) -> None:
        """Writes the original up to ``start``, then ``text`` (markup, LF line
        ends) in place of the bytes up to ``end``."""
        self.put_built(start, end, lambda _original: text)

    def put_built(self, start: int, end: int, build: Callable[[str], str | None],
                  keep: tuple[int, int] | None = None) -> None:
        """``put`` of the text ``build`` makes of the original's own content
        in the range; None leaves the original's bytes as they are. The
        range ``keep`` of the original, between the last place and
        ``start`` or after ``end`` (a TMX source variant after the target),
        can be asked for by ``text`` here and (until another is kept)
        later."""
        ahead = None  # a transcoded original's range after the place, read ahead
        if keep is not None and not self._position <= keep[0] < keep[1] <= start:
            if self._codec is not None and end <= keep[0] < keep[1]:
                ahead = keep
            keep = None  # none, or passed already (kept then, if ever)
        first = start if keep is None else keep[0]
        if first - self._position > _READ_BYTES:
            self._copy_to(first)
        base = self._position
        data = self._source.read(end - base)
        copied = start - base
        self._position = end
        self._window = (base, data)
        if keep is not None and self._codec is not None:
            self._kept = (*keep, self.text(*keep))
        elif ahead is not None:
            after = self._source.peek(ahead[1] - end)[ahead[0] - end:]
            self._kept = (*ahead, after.decode("utf-8", "surrogatepass") if after else None)
        text = build(data[copied:].decode("utf-8", "surrogatepass"))
        self._window = (0, b"")
        if text is None:
            self._out.write(self._copied(data))
            return
        if self._crlf:
            text = text.replace("\n", "\r\n")
        if self._codec is None:
            self._out.write(data[:copied] + text.encode("utf-8"))
        else:
            self._out.write(self._copied(data[:copied]) + text.encode(self._text_codec, "xmlcharrefreplace"))

    def more_records(self, n: int) -> list[tuple[str, int, str, list]]:
        """The next ``n`` records at most (none at the end), as ``records``
        gives them."""
        if self._ended:
            return []
        with naming_file(self._path):
            batch = self._scanner.next_records(n)
        self._ended = not batch
        return batch

    def hold(self, start: int, end: int) -> None:
        """Holds the output from the original's ``start`` on (copied up to it
        first) until ``release``, which may put another text in place of the
        original's bytes [start, end). A hold over many megabytes is given
        up: the output is written out as it stands."""
        self._copy_to(start)
        original = self.text(start, end) or ""
        length = len(self._copied(original.encode("utf-8", "surrogatepass")))
        self._held = (_HeldOutput(self._out), length)
        self._out = self._held[0]

    @property
    def transcoded(self) -> bool:
        """Whether the original is not in UTF-8: its text is at hand only
        while ``put_built`` builds a place, or before it is copied."""
        return self._codec is not None

    @property
    def holding(self) -> bool:
        return self._held is not None

    def release(self, text: str | None = None) -> None:
        """Ends the hold, ``text`` in place of the bytes it may replace."""
        if self._held is None:
            return
        held, length = self._held
        self._out, self._held = held.out, None
        data = held.data()
        if data is None:
            return  # given up
        if text is not None:
            data = (text.encode("utf-8") if self._codec is None else text.encode(self._text_codec,
                                                                                  "xmlcharrefreplace")) + data[length:]
        self._out.write(data)

    def text(self, start: int, end: int) -> str | None:
        """The original's content [start, end) (offsets of its UTF-8 text):
        of an original in UTF-8, any; else what ``put_built`` keeps while it
        builds a place, or what is not yet copied. None where there is none."""
        base, data = self._window
        if start >= end:
            return None
        if (start, end) == self._kept[:2]:
            return self._kept[2]
        if start >= base and end - base <= len(data):
            return data[start - base:end - base].decode("utf-8", "surrogatepass")
        if self._codec is None:
            # A piece at a time: the ranges asked for follow one another.
            at, ahead = self._ahead
            if not at <= start or end - at > len(ahead):
                at, ahead = start, os.pread(self._source.fileno(), max(_AHEAD_BYTES, end - start), start)
                self._ahead = (at, ahead)
            return ahead[start - at:end - at].decode("utf-8", "surrogatepass")
        if start >= self._position:
            # Not yet copied: looked at ahead, left to be read.
            ahead = self._source.peek(end - self._position)[start - self._position:]
            return ahead.decode("utf-8", "surrogatepass") if ahead else None
        return None

    def _copy_to(self, start: int) -> None:
        """Copies the original up to ``start`` a piece at a time: what stands
        between two places (a processing instruction, a comment) may be of
        any length."""
        decoder = None if self._codec is None else codecs.getincrementaldecoder("utf-8")("surrogatepass")
        while self._position < start:
            data = self._source.read(min(_READ_BYTES, start - self._position))
            if not data:
                break
            self._position += len(data)
            self._out.write(data if decoder is None else decoder.decode(data).encode(self._codec, "xmlcharrefreplace"))

    def _copied(self, data: bytes) -> bytes:
        if self._codec is None:
            return data
        return data.decode("utf-8", "surrogatepass").encode(self._codec, "xmlcharrefreplace")

    def hand_over(self) -> tuple[Any, int, int, bool, int] | None:
        """(scanner, original's descriptor, output's descriptor, CR LF line
        ends, position) for the engine to write the rest of the output
        itself, from the scanner's next record on; the output is flushed and
        this splice writes nothing more. None for a transcoded original,
        whose text is decoded here."""
        if self._codec is not None or self._pending or self._ended or self._held is not None:
            return None
        self._out.flush()
        self._handed_over = True
        return self._scanner, self._source.fileno(), self._out.fileno(), self._crlf, self._position

    def finish(self) -> None:
        """Writes the rest of the original."""
        self.release()
        if self._handed_over:
            return
        source = self._source
        if self._codec is None:
            while data := source.read(_READ_BYTES):
                self._out.write(data)
            return
        for data in source.rest():
            self._out.write(self._copied(data))


def record_sources(path: str, shape: str, mismatch: str, cancellation: Any) -> Iterator[tuple[str, str, str]]:
    """(unit id, source content, prefix) of each place of the original at
    ``path``, in its order, its reader beside the scan as the splice has it
    (a TMX record's places share one: it is given once): the original read
    once more, the text of an original in another encoding decoded."""
    with open_regular_file(path) as scanned, open_regular_file(path) as raw:
        with naming_file(path):
            scanner = _native()._RegenScanner(scanned.fileno(), shape, path, mismatch)
            batch = scanner.next_records(_BATCH)
        source = None
        if scanner.transcoded:
            head = raw.read(4)
            raw.seek(0)
            bom = next((len(mark) for mark in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE) if head.startswith(mark)), 0)
            source = _Utf8Source(raw, _codec_of(scanner.encoding), bom)
        position = 0
        while batch:
            for _, file_index, _, spots in batch:
                if file_index < 0:
                    continue
                for spot in spots[:1] if shape == "tmx" else spots:
                    start, end = spot[8], spot[9]
                    if source is None:
                        text = range_text(raw.fileno(), start, end) or ""
                    elif end <= position:
                        text = ""  # a range passed already (none in document order)
                    else:
                        source.read(max(0, start - position))
                        text = source.read(end - max(start, position)).decode("utf-8", "surrogatepass")
                        position = end
                    yield spot[6], text, "" if shape == "tmx" else spot[5]
            raise_if_cancelled(cancellation)
            with naming_file(path):
                batch = scanner.next_records(_BATCH)


def record_identities(path: str, shape: str, mismatch: str,
                      cancellation: Any) -> Iterator[tuple[int, int, str, str]]:
    """(start, identity, unit id, its file's language) of each place of the XLIFF original at
    ``path``, in its order (see next_records): the original read once more
    from its start, for the copies of a unit split by target locale."""
    with open_regular_file(path) as scanned:
        with naming_file(path):
            scanner = _native()._RegenScanner(scanned.fileno(), shape, path, mismatch)
            batch = scanner.next_records(_BATCH)
        while batch:
            for _, file_index, language, spots in batch:
                if file_index >= 0:
                    for spot in spots:
                        yield spot[1], spot[7], spot[6], language
            raise_if_cancelled(cancellation)
            with naming_file(path):
                batch = scanner.next_records(_BATCH)


class _HeldOutput:
    """The output a splice holds back, written through once it grows past
    ``_HOLD_BYTES``."""

    __slots__ = ("out", "_pieces", "_size")

    def __init__(self, out: IO[bytes]) -> None:
        self.out = out
        self._pieces: list[bytes] | None = []
        self._size = 0

    def write(self, data: bytes) -> None:
        if self._pieces is None:
            self.out.write(data)
            return
        self._pieces.append(data)
        self._size += len(data)
        if self._size > _HOLD_BYTES:
            self.out.write(b"".join(self._pieces))
            self._pieces = None

    def data(self) -> bytes | None:
        """What is held; None where it was written through."""
        return None if self._pieces is None else b"".join(self._pieces)


def _native() -> Any:
    return importlib.import_module("tesra._tesra_native")


def _codec_of(encoding: str) -> str:
    try:
        return codecs.lookup(encoding).name
    except LookupError:
        raise ValueError(f"XML encoding {shown(encoding)} is not supported") from None


class spliced_output:
    """``with spliced_output(source, output, shape, cancellation) as splice:``
    the scanner's records of ``source`` and the atomic output they go to
    (``output`` may be ``source``); the rest of the original is written
    when the block ends without an error. With ``mismatch`` the
    engine's reader runs beside the scan and each place comes with its
    unit's id; a record the reader's next unit is not for is a
    ``ValueError`` of that text. ``first_batch``: the records read on
    opening (``Splice.first_records``)."""

    def __init__(self, source: object, output: object, shape: str, cancellation: Any,
                 mismatch: str | None = None, first_batch: int = _BATCH) -> None:
        self._source_path = path_text(source)
        self._output = output
        self._shape = shape
        self._cancellation = cancellation
        self._mismatch = mismatch
        self._first_batch = first_batch
        self._stack: list[Any] = []
        self._splice: Splice | None = None

    def __enter__(self) -> Splice:
        path = self._source_path
        try:
            scanned = open_regular_file(path)
            self._stack.append(scanned)
            with naming_file(path):
                if self._mismatch is None:
                    scanner = _native()._RegenScanner(scanned.fileno(), self._shape)
                else:
                    scanner = _native()._RegenScanner(scanned.fileno(), self._shape, path, self._mismatch)
                first = scanner.next_records(self._first_batch)
            copied = open_regular_file(path)
            self._stack.append(copied)
            output = atomic_output_path(self._output, "wb", cancellation=self._cancellation)
            out = output.__enter__()
            self._stack.append(output)
            codec: str | None = None
            codecs_used: tuple[str, str] | None = None
            source: Any = copied
            if scanner.transcoded:
                codec = _codec_of(scanner.encoding)
                codecs_used = (codec, _declared_codec(copied) or codec)
                head = copied.read(4)
                copied.seek(0)
                bom = b""
                for mark in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE):
                    if head.startswith(mark):
                        bom = mark
                out.write(bom)
                source = _Utf8Source(copied, codec, len(bom))
            crlf = first_line_end(path, codec) == "\r\n"
            self._splice = Splice(scanner, source, out, codecs_used, crlf, first, path, self._cancellation)
            return self._splice
        except BaseException as error:
            self._close(type(error), error, error.__traceback__)
            raise

    def __exit__(self, kind: Any, error: Any, traceback: Any) -> None:
        splice, self._splice = self._splice, None
        if kind is None and splice is not None:
            try:
                for _ in splice.records():
                    pass
                splice.finish()
            except BaseException as failure:
                kind, error, traceback = type(failure), failure, failure.__traceback__
                self._close(kind, error, traceback)
                raise
        self._close(kind, error, traceback)

    def _close(self, kind: Any, error: Any, traceback: Any) -> None:
        stack, self._stack = self._stack, []
        problem = (kind, error, traceback)
        for item in reversed(stack):
            try:
                if hasattr(item, "__exit__"):
                    item.__exit__(*problem)
                else:
                    item.close()
            except BaseException as failure:
                if problem[0] is None:
                    problem = (type(failure), failure, failure.__traceback__)
        if problem[0] is not None and problem[1] is not error:
            raise problem[1]


def _declared_codec(handle: IO[bytes]) -> str | None:
    """The codec of the encoding the original's byte-order mark or
    declaration names, when this host knows it."""
    head = handle.read(_HEAD_BYTES)
    handle.seek(0)
    try:
        return codecs.lookup(declared_encoding(head)).name
    except (ValueError, LookupError):
        return None

