"""Host side of the native engine's TMX, XLIFF and PO readers and fast paths.

The readers: what the package expects of a native reader object, opening
one, and streaming its records in batches while owning the reader's close.

The item source: a streamed TMX, XLIFF or PO document carries a
``NativeInterchangeItems`` that hands its units through unchanged but
remembers the source file, so that an export to TMX or XLIFF made before any
unit was read, with the header unchanged, can be a native file-to-file
conversion.

The fast paths: whole reads, conversions and exports handed to the native
engine. Each returns the engine's result or declines with None, and its
caller then runs its host reader or writer. Only None is a decline: errors
of the engine always reach the caller. The engine's exports are safe outputs
of their own (a private temporary put in place only when complete), so a
declined or failed export leaves the target as it was.

The native module is loaded at the first call that needs it, never when this
module is imported, so the rest of the package works where it is missing.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import importlib
import os
import re
from collections.abc import Callable, Generator, Iterator
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Protocol, TypeAlias

from tesra.core.checks import (
    check_bool,
    check_int,
    check_optional_str,
    check_str,
    expected_type_error,
    path_text,
)
from tesra.core.errors import content_error, encode_error, engine_unit_refusal, first_unwritable_unit, naming_file
from tesra.core.streams import units_again
from tesra.core.tmx_variants import DroppedVariants
from tesra.core.untranslated import FormsLeftOut
from tesra.data.structure import BaseStructure, Data, StreamingStructure

__all__ = [
    "NativeRecord",
    "NativeHeaderReader",
    "NativeReader",
    "NativePoReader",
    "open_native_reader",
    "open_native_po_reader",
    "iter_native_records",
    "iter_native_tmx_units",
    "NativeTmxItem",
    "iter_native_po_records",
    "native_backend_version",
    "NativeDocumentSnapshot",
    "NativeInterchangeItems",
    "NativeFileSource",
    "attach_native_items",
    "native_file_source",
    "try_native_interchange_export",
    "try_native_materialize",
    "try_native_po_materialize",
    "convert_native_path",
    "try_native_base_export",
    "try_native_base_po_interchange_export",
    "try_native_base_po_export",
]

_DEFAULT_BATCH_SIZE = 256

# complex flag, unit id, source, legacy target, (locale, text) targets,
# status word, extensions, and for a complex unit its XML element as bytes.
NativeRecord: TypeAlias = tuple[
    bool, str, str, "str | None", "list[tuple[str, str]]", str, "dict[str, str]", "bytes | None"
]
ExtractItem: TypeAlias = tuple[str, Data]
# A TMX unit built by the engine, or one left to the host: its XML element as
# bytes and how many units without a tuid the engine built since the last one.
NativeTmxItem: TypeAlias = "tuple[str, Data] | tuple[str, Data, None] | tuple[str, bytes | None, int]"


class NativeHeaderReader(Protocol):
    """What every native reader tells of its document's header, and its close."""

    @property
    def target_locale(self) -> str | None: ...
    @property
    def source_language(self) -> str | None: ...
    @property
    def target_language(self) -> str | None: ...
    @property
    def target_locales(self) -> list[str]: ...
    @property
    def target_languages(self) -> list[str]: ...
    @property
    def export_origin(self) -> str: ...
    @property
    def export_timestamp(self) -> str: ...
    @property
    def extensions(self) -> dict[str, str]: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...


class NativeReader(NativeHeaderReader, Protocol):
    """A native TMX/XLIFF record reader."""

    @property
    def version(self) -> str: ...
    @property
    def source_locale(self) -> str | None: ...
    def read_batch(self, batch_size: int) -> list[NativeRecord]: ...
    def read_units(
        self, batch_size: int, requested_target: bool, domain: str | None, projector: Any = None
    ) -> list[NativeTmxItem]: ...


class NativePoReader(NativeHeaderReader, Protocol):
    """A native PO reader: whole units, keyed by their ids."""

    @property
    def source_locale(self) -> str: ...
    def read_batch(self, batch_size: int) -> list[ExtractItem]: ...


_native: ModuleType | None = None


def _native_module() -> ModuleType:
    global _native
    if _native is None:
        _native = importlib.import_module("tesra._tesra_native")
    return _native


def _check_path(value: object) -> str | os.PathLike[str]:
    if isinstance(value, (str, os.PathLike)):
        return value  # type: ignore[return-value]
    raise expected_type_error("str or os.PathLike", value)


# --- readers ----------------------------------------------------------------


def open_native_reader(
    path: str,
    format_name: str,
    source_language: str | None = None,
    target_language: str | None = None,
    mode: str = "full",
) -> NativeReader:
    """A native TMX ("tmx") or XLIFF ("xliff") reader, its header read."""
    check_str(path)
    check_str(format_name)
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_str(mode)
    with naming_file(path):
        reader = _native_module().Reader(path, format_name, source_language, target_language, mode)
    return _NamedReader(reader, path)  # type: ignore[return-value]


def open_native_po_reader(
    path: str,
    source_locale: str | None = None,
    target_locale: str | None = None,
    mode: str = "auto",
) -> NativePoReader:
    """A native PO reader, its header entry read."""
    check_str(path)
    check_optional_str(source_locale)
    check_optional_str(target_locale)
    check_str(mode)
    with naming_file(path):
        reader = _native_module().PoReader(path, source_locale, target_locale, mode)
    return _NamedReader(reader, path)  # type: ignore[return-value]


class _NamedReader:
    """A native reader whose content errors name the file it reads (the
    engine's XML faults do not); everything else is the reader's own."""

    __slots__ = ("_reader", "_path")

    def __init__(self, reader: Any, path: str) -> None:
        self._reader = reader
        self._path = path

    def __getattr__(self, name: str) -> Any:
        return getattr(self._reader, name)

    def read_batch(self, *args: Any) -> Any:
        with naming_file(self._path):
            return self._reader.read_batch(*args)

    def read_units(self, *args: Any) -> Any:
        with naming_file(self._path):
            return self._reader.read_units(*args)

    def read_xliff_batch(self, *args: Any) -> Any:
        with naming_file(self._path):
            return self._reader.read_xliff_batch(*args)

    def read_xliff_document(self, *args: Any) -> Any:
        with naming_file(self._path):
            return self._reader.read_xliff_document(*args)

    def close(self) -> None:
        self._reader.close()


def _iter_batches(
    reader: Any, batch_size: int, read: Callable[[int], list[Any]] | None = None
) -> Iterator[Any]:
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if read is None:
        read = reader.read_batch
    try:
        while True:
            batch = read(batch_size)
            if not batch:
                return
            yield from batch
    finally:
        reader.close()


def iter_native_records(
    reader: NativeReader, batch_size: int = _DEFAULT_BATCH_SIZE
) -> Iterator[NativeRecord]:
    """The reader's records, a batch at a time; the reader is closed on every
    way out once the first record was asked for."""
    return _iter_batches(reader, check_int(batch_size))


def iter_native_tmx_units(
    reader: NativeReader,
    requested_target: bool,
    domain: str | None,
    batch_size: int = _DEFAULT_BATCH_SIZE,
    projector: Any = None,
) -> Iterator[NativeTmxItem]:
    """A TMX reader's units as the engine builds them, closed as ``iter_native_records``.

    With a native ``projector``, the units built are projected first; one
    whose projection failed comes unprojected, as (unit id, Data, None).
    """
    check_bool(requested_target)
    check_optional_str(domain)
    return _iter_batches(
        reader, check_int(batch_size), lambda n: reader.read_units(n, requested_target, domain, projector)
    )


def iter_native_po_records(
    reader: NativePoReader, batch_size: int = _DEFAULT_BATCH_SIZE
) -> Iterator[ExtractItem]:
    """The PO reader's (unit id, ``Data``) pairs, closed as ``iter_native_records``."""
    return _iter_batches(reader, check_int(batch_size))


def _check_streaming(document: object) -> StreamingStructure:
    if isinstance(document, StreamingStructure):
        return document
    raise expected_type_error("tesra.data.structure.StreamingStructure", document)


def _replace_extensions(document: StreamingStructure, entries: dict[str, str]) -> None:
    """Refill the document's own mapping, so whoever holds it sees the change."""
    extensions = document.extensions
    extensions.clear()
    extensions.update(entries)


def _apply_po_reader_metadata(document: StreamingStructure, reader: NativePoReader) -> None:
    _check_streaming(document)
    document.source_locale = reader.source_locale or ""  # the engine reports "no locale" as None
    document.target_locale = reader.target_locale
    document.target_locales = tuple(reader.target_locales)
    document.export_origin = reader.export_origin
    document.export_timestamp = reader.export_timestamp
    document.source_language = reader.source_language
    document.target_language = reader.target_language
    document.target_languages = tuple(reader.target_languages)
    _replace_extensions(document, reader.extensions)


def native_backend_version() -> str:
    return _native_module().backend_version()


# --- item source of streamed interchange documents --------------------------


@dataclass(frozen=True, slots=True)
class NativeDocumentSnapshot:
    """A streamed document's header, to prove it unchanged before a native export."""

    source_locale: str
    target_locale: str | None
    target_locales: tuple[str, ...]
    format_version: str
    export_origin: str
    export_timestamp: str
    source_language: str | None
    target_language: str | None
    target_languages: tuple[str, ...]
    extensions: tuple[tuple[str, Any], ...]

    @classmethod
    def from_document(cls, document: StreamingStructure) -> NativeDocumentSnapshot:
        return cls(
            document.source_locale,
            document.target_locale,
            document.target_locales,
            document.format_version,
            document.export_origin,
            document.export_timestamp,
            document.source_language,
            document.target_language,
            document.target_languages,
            tuple(sorted(document.extensions.items())),
        )

    def matches(self, document: StreamingStructure) -> bool:
        return NativeDocumentSnapshot.from_document(document) == self

    def changed_fields(self, document: StreamingStructure) -> tuple[str, ...]:
        """The names of the fields of ``document``'s header that are not as taken."""
        now = NativeDocumentSnapshot.from_document(document)
        return tuple(field.name for field in dataclasses.fields(self)
                     if getattr(now, field.name) != getattr(self, field.name))


class _ClosableIterator(Protocol):
    def __next__(self) -> ExtractItem: ...
    def close(self) -> None: ...


class _NativeStreamingExporter(Protocol):
    def export(
        self, document: StreamingStructure, target_path: str | os.PathLike[str], output_format: str,
        check: Callable[[], object] | None = None,
    ) -> int | None: ...


class NativeInterchangeItems:
    """The units of a streamed interchange file, with a native export of the file."""

    __slots__ = (
        "_items",
        "_source_path",
        "_input_format",
        "_source_language",
        "_target_language",
        "_mode",
        "_copy_if_same",
        "_snapshot",
        "_close_source",
        "_started",
        "_closed",
        "_exporting",
        "_projection",
        "_settled",
        "_read_again",
    )

    def __init__(
        self,
        items: Iterator[ExtractItem],
        source_path: str,
        input_format: str,
        source_language: str | None,
        target_language: str | None,
        mode: str,
        copy_if_same: bool,
        snapshot: NativeDocumentSnapshot,
        close_source: Callable[[], object],
        projection: dict[str, Any] | None = None,
        read_again: Callable[[], Iterator[ExtractItem] | None] | None = None,
    ) -> None:
        self._items = items
        self._source_path = check_str(source_path)
        self._input_format = check_str(input_format)
        self._source_language = check_optional_str(source_language)
        self._target_language = check_optional_str(target_language)
        self._mode = check_str(mode)
        self._copy_if_same = check_bool(copy_if_same)
        if not isinstance(snapshot, NativeDocumentSnapshot):
            raise expected_type_error(
                "tesra.parsers.interchange.NativeDocumentSnapshot", snapshot
            )
        self._snapshot = snapshot
        if not callable(close_source):
            raise expected_type_error("callable", close_source)
        self._close_source = close_source
        self._started = False
        self._closed = False
        self._exporting = False
        self._projection = None if projection is None else dict(projection)
        self._settled = False
        self._read_again = read_again

    def __iter__(self) -> NativeInterchangeItems:
        return self

    def __next__(self) -> ExtractItem:
        if self._closed:
            raise StopIteration
        self._started = True
        try:
            return next(self._items)
        except BaseException:
            self.close()
            raise

    def read_again(self) -> Iterator[ExtractItem] | None:
        """The file's units once more from its start, in a reader of their
        own (closed by the caller), or None when they cannot be (the file
        changed since the stream was opened, or the route kept no way)."""
        return None if self._read_again is None else self._read_again()

    def wrap_items(self, wrap: Callable[[Iterator[ExtractItem]], Iterator[ExtractItem]]) -> None:
        """Read the units through ``wrap`` of them; the native export stays."""
        self._items = wrap(self._items)

    def close(self) -> None:
        """Release the wrapped items and the source, once."""
        if self._closed:
            return
        self._closed = True
        try:
            close = getattr(self._items, "close", None)
            if close is not None:
                close()
        finally:
            self._close_source()

    def export(
        self, document: StreamingStructure, target_path: str | os.PathLike[str], output_format: str,
        check: Callable[[], object] | None = None,
    ) -> int | None:
        """Convert the source file natively into ``target_path``; None when the
        units were already being read, the header changed, or the engine
        declines (then the header is refreshed from a full native pass).
        ``check`` is called between batches; what it raises stops the
        conversion with no output and closes the stream."""
        _check_streaming(document)
        _check_path(target_path)
        check_str(output_format)
        if self._started or self._closed or self._exporting:
            return None
        if not self._snapshot.matches(document):
            return None
        self._exporting = True
        try:
            count = convert_native_path(
                self._source_path,
                target_path,
                self._input_format,
                output_format,
                source_language=self._source_language,
                target_language=self._target_language,
                mode=self._mode,
                copy_if_same=self._copy_if_same and self._input_format == output_format,
                check=check,
            )
            if count is None:
                self._refresh_document_metadata(document)
                self._exporting = False
                return None
        except BaseException:
            try:
                self.close()
            finally:
                self._exporting = False
            raise
        self._exporting = False
        self.close()
        return count

    def file_source(self, document: StreamingStructure) -> NativeFileSource | None:
        """The source file as the stream reads it, for a writer that reads the
        file itself; None once units were read, with the header changed, or
        when the stream's projection is unknown. The writer closes the
        stream when it wrote the file."""
        _check_streaming(document)
        if self._started or self._closed or self._exporting or self._projection is None:
            return None
        if not self._snapshot.matches(document):
            return None
        return NativeFileSource(
            self._source_path, self._input_format, self._source_language, self._target_language,
            self._mode, dict(self._projection),
        )

    def settle_header(self, document: StreamingStructure) -> None:
        """Give a writer that reads the units itself the header of the whole
        file: an XLIFF 1.2 file names the target language of each ``file``
        element only where it starts, so the stream's header, read at the
        first one, may name one language of several; a TMX names its
        languages in its variants alone, so its stream's header names none.
        When a look at the ``file`` start tags (at the variants' languages)
        finds more than one target language, one pass of the engine over
        the file, before any unit is read, tells them all. A field the
        program set (a target locale chosen) stays as it set it."""
        _check_streaming(document)
        if self._settled or self._started or self._closed or self._exporting:
            return
        if self._input_format == "tmx":
            several = functools.partial(_may_name_several_variant_targets, self._source_path, self._source_language)
        elif self._input_format == "xliff" and str(document.extensions.get("xliff_version", "1")).startswith("1"):
            several = functools.partial(_may_name_several_targets, self._source_path)
        else:
            return
        set_fields = self._snapshot.changed_fields(document)
        if "extensions" in set_fields or not several():
            return
        kept = {name: getattr(document, name) for name in set_fields}
        self._refresh_document_metadata(document)
        # The file's own header, which a native export then proves unchanged.
        self._snapshot = NativeDocumentSnapshot.from_document(document)
        for name, value in kept.items():
            setattr(document, name, value)

    def _refresh_document_metadata(self, document: StreamingStructure) -> None:
        """The header as a full native pass over the source reports it."""
        self._settled = True
        if self._input_format == "po":
            reader = open_native_po_reader(
                self._source_path, self._source_language, self._target_language, self._mode
            )
            try:
                _drain(reader)
                _apply_po_reader_metadata(document, reader)
            finally:
                reader.close()
            return
        interchange = open_native_reader(
            self._source_path,
            self._input_format,
            self._source_language,
            self._target_language,
            self._mode,
        )
        try:
            _drain(interchange)
            document.source_locale = interchange.source_locale or ""
            document.target_locale = interchange.target_locale
            document.target_locales = tuple(interchange.target_locales)
            document.export_origin = interchange.export_origin
            document.export_timestamp = interchange.export_timestamp
            document.source_language = interchange.source_language
            document.target_language = interchange.target_language
            document.target_languages = tuple(interchange.target_languages)
            extensions = dict(interchange.extensions)
            if self._input_format == "xliff":
                extensions["xliff_version"] = interchange.version
            _replace_extensions(document, extensions)
        finally:
            interchange.close()


@dataclass(frozen=True, slots=True)
class NativeFileSource:
    """The file behind a streamed document and how the stream reads it: its
    reader's arguments and its projection options (those of ``extract``)."""

    path: str
    input_format: str
    source_language: str | None
    target_language: str | None
    mode: str
    projection: dict[str, Any]


def native_file_source(document: StreamingStructure) -> tuple[NativeFileSource, Callable[[], None]] | None:
    """The source file of a stream no unit was read from, with the stream's
    close, for a writer that reads the file itself; None otherwise."""
    _check_streaming(document)
    items = document.items
    if not isinstance(items, NativeInterchangeItems):
        return None
    source = items.file_source(document)
    return None if source is None else (source, items.close)


def settle_stream_header(document: object) -> None:
    """The whole file's header on a stream of an interchange file no unit
    was read from yet (``NativeInterchangeItems.settle_header``)."""
    if type(document) is StreamingStructure and isinstance(document.items, NativeInterchangeItems):
        document.items.settle_header(document)


# A start tag of an XLIFF ``file`` element (with any prefix), and its
# target-language attribute.
_FILE_TAG = re.compile(rb"""<(?:[\w.-]+:)?file(?=[\s/>])((?:[^>"']|"[^"]*"|'[^']*')*)>""")
_TARGET_LANGUAGE = re.compile(rb"""\starget-language\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_UTF16_MARKS = (b"\xff\xfe", b"\xfe\xff")
# The start of a ``file`` start tag, as far as its name.
_FILE_TAG_START = re.compile(rb"<(?:[\w.-]+:)?file(?:[\s/>]|\Z)")
_LOOK_BYTES = 1 << 20
_LONGEST_FILE_TAG = 1 << 22


def _pieces(path: str) -> Generator[bytes | None, int, None]:
    """The bytes of ``path`` a piece at a time, for a look at a file whose
    memory stays bounded: first its first piece (None for a file in UTF-16,
    or not of text, which is not looked at: it may name anything); then,
    each time the look sends where the bytes it has to keep start, those
    bytes with the next piece after them, so that what a piece's end cuts
    is read whole; None at the file's end."""
    with open(path, "rb") as handle:
        content = handle.read(_LOOK_BYTES)
        if content[:2] in _UTF16_MARKS or b"\0" in content[:512]:
            yield None
            return
        while True:
            keep = yield content
            piece = handle.read(_LOOK_BYTES)
            if not piece:
                yield None
                return
            content = content[keep:] + piece


def _may_name_several_targets(path: str) -> bool:
    """Whether an XLIFF file may hold ``file`` elements of more than one
    target language: a look at its bytes, a piece at a time, that may say
    yes where the file does not (a tag in a comment, a start tag too long to
    follow) but never no where it does. A file in UTF-16 is not looked at:
    it may."""
    try:
        with contextlib.closing(_pieces(path)) as pieces:
            content = next(pieces)
            if not content:
                return True
            seen: set[bytes | None] = set()
            names = _FileNames(content)
            position = names.at(0)
            while True:
                cut = -1  # where a tag that goes on past the bytes at hand starts
                # Only the last "<" may start one: a start tag holds no "<".
                last = content.rfind(b"<")
                while position >= 0:
                    start = content.rfind(b"<", max(0, position - 64), position)
                    found = _FILE_TAG.match(content, start) if start >= 0 else None
                    if found is None and start == last and start >= 0 and _FILE_TAG_START.match(content, start):
                        cut = start
                        break
                    if found is not None:
                        language = _TARGET_LANGUAGE.search(found.group(1))
                        seen.add(None if language is None else language.group(1) or language.group(2))
                        if len(seen) > 1:
                            return True
                    position = names.at(position + 4)
                # Kept: the cut tag, else what a tag whose "file" is cut may start with.
                keep = cut if cut >= 0 else max(0, len(content) - 67)
                if len(content) - keep > _LONGEST_FILE_TAG:
                    return True
                kept = len(content) - keep
                content = pieces.send(keep)
                if content is None:
                    return False
                names = _FileNames(content)
                position = names.at(0 if cut >= 0 else max(0, kept - 3))
    except (OSError, ValueError):
        return True


# The language of a TMX variant (``xml:lang``, or ``lang`` of TMX 1.1) or
# of its header's source (``srclang``), the header's ``adminlang`` passed
# over, other than those named (``(?!...)``, filled in): starting with its
# name's literal bytes, the search of a file whose languages are all known
# passes over its bytes without a match.
_VARIANT_LANGUAGE = (rb"""lang(?<!adminlang)\s*=\s*(["'])(?!(?:%s)\1)([^"'<>]*)\1""")
# Bytes kept from one piece of a file to the next: an attribute cut there is read whole.
_VARIANT_LANGUAGE_CUT = 256


def _names_only(content: bytes, position: int, known: list[bytes]) -> bool:
    """Whether every "lang" of ``content`` from ``position`` on is an
    attribute naming one of ``known`` in double quotes, told by counting
    alone: a file of one target language is passed over at the speed of
    a bytes search. Any other spelling (or the word in text) is left to
    the pattern."""
    return content.count(b"lang", position) == sum(content.count(b'lang="' + name + b'"', position) for name in known)


def _may_name_several_variant_targets(path: str, source_language: str | None) -> bool:
    """Whether a TMX file may hold variants of more than one target
    language: whether its variants and its header's source name more than
    two languages, ``source_language`` (a source chosen) among them,
    looked at a piece at a time. It may say yes where the file does not
    (a language spelt two ways, a note's), never no where it does. A file
    in UTF-16 is not looked at: it may."""
    known: list[bytes] = [] if not source_language else [source_language.encode("utf-8", "replace")]
    try:
        with contextlib.closing(_pieces(path)) as pieces:
            content = next(pieces)
            if content is None:
                return True
            position = 0
            other = re.compile(_VARIANT_LANGUAGE % b"|".join(map(re.escape, known)))
            while True:
                found = None if len(known) == 2 and _names_only(content, position, known) else \
                    other.search(content, position)
                if found is not None:
                    known.append(found.group(2))
                    if len(known) > 2:
                        return True
                    other = re.compile(_VARIANT_LANGUAGE % b"|".join(map(re.escape, known)))
                    position = found.end()
                    continue
                content = pieces.send(max(position, len(content) - _VARIANT_LANGUAGE_CUT))
                if content is None:
                    return False
                position = 0
    except (OSError, ValueError):
        return True


class _FileNames:
    """The places in ``content`` where "file" may end a tag's name (after a
    "<" or a prefix's ":"), each asked for from a place on in turn: the
    word in text (a file of sentences about files) is passed over by the
    bytes search alone, and each spelling is searched for once per place
    it is found at."""

    __slots__ = ("_content", "_next")

    def __init__(self, content: bytes) -> None:
        self._content = content
        self._next = {b"<file": -2, b":file": -2}  # where each was found last (-1: nowhere after)

    def at(self, start: int) -> int:
        """Where the next "file" from ``start`` on starts, -1 where none does
        (asked of places in their order)."""
        before = max(0, start - 1)
        best = -1
        for spelling, place in self._next.items():
            if -1 < place < before or place == -2:
                place = self._next[spelling] = self._content.find(spelling, before)
            if place >= 0 and (best < 0 or place < best):
                best = place
        return best + 1 if best >= 0 else -1


def _drain(reader: Any) -> None:
    """Read a native reader to its end: some header values are known only then."""
    while reader.read_batch(_DEFAULT_BATCH_SIZE):
        pass


def attach_native_items(
    document: StreamingStructure,
    *,
    source_path: str,
    input_format: str,
    source_language: str | None,
    target_language: str | None,
    mode: str,
    copy_if_same: bool,
    close_source: Callable[[], object],
    projection: dict[str, Any] | None = None,
    read_again: Callable[[], StreamingStructure] | None = None,
) -> None:
    """Put a native item source in place of the document's items; the header
    is snapshotted now, so fill it before attaching. ``projection`` holds the
    options the stream's units are projected with (``extract``'s);
    ``read_again`` opens the same stream of the same file anew."""
    _check_streaming(document)
    items = iter(document.items)
    snapshot = NativeDocumentSnapshot.from_document(document)
    document.items = NativeInterchangeItems(
        items,
        source_path,
        input_format,
        source_language,
        target_language,
        mode,
        copy_if_same,
        snapshot,
        close_source,
        projection,
        None if read_again is None else units_again(source_path, read_again),
    )


def try_native_interchange_export(
    document: StreamingStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    group_by_resource: bool = False,
    check: Callable[[], object] | None = None,
) -> int | None:
    """A native export of a streamed document whose item source offers one;
    None tells the caller to write the file with its host writer. A
    ``check`` (a cancellation test) is called between the engine's batches;
    what it raises stops the export with no output. An office stream's
    export, which has no such test, is not offered with one."""
    _check_streaming(document)
    _check_path(target_path)
    check_str(output_format)
    check_bool(group_by_resource)
    items = document.items
    if group_by_resource:
        return None
    if isinstance(items, NativeInterchangeItems):
        return items.export(document, target_path, output_format, check)
    if check is None and getattr(items, "_tesra_native_office", None) is True:
        count = items.export(document, target_path, output_format)
        if count is not None and type(count) is not int:
            raise expected_type_error("int or None", count)
        return count
    return None


# --- fast paths -------------------------------------------------------------


def _native_export(
    target_path: str | os.PathLike[str], write: Callable[[str], object],
    document: BaseStructure | None = None, source_path: str | os.PathLike[str] | None = None,
) -> int | None:
    """Let the engine write the whole output at ``target_path``.

    The engine's outputs are safe by themselves: it writes a private
    temporary beside the target and replaces the target only when it returns
    a unit count; when it declines (None) or fails, the target is as it was
    and no temporary is left. The engine walks ``document`` itself, so when a
    text cannot be encoded the unit is found afterwards, for the error to
    name it. A fault of a conversion's content is told with its
    ``source_path``; any other with the target.
    """
    path = path_text(target_path)
    named = path if source_path is None else source_path
    with naming_file(named):
        try:
            count = write(path)
        except UnicodeEncodeError as exc:
            unit_id = None if document is None else first_unwritable_unit(document.data.items())
            raise encode_error(path, exc, unit_id) from exc
        except ValueError as exc:
            refused = engine_unit_refusal(exc)
            if refused is None:
                raise
            raise content_error(named, str(refused), refused.unit_id) from exc
    if count is not None and type(count) is not int:
        raise expected_type_error("int or None", count)
    return count


def _check_base(document: object) -> BaseStructure:
    if isinstance(document, BaseStructure):
        return document
    raise expected_type_error("tesra.data.structure.BaseStructure", document)


def try_native_materialize(
    source_path: str | os.PathLike[str],
    input_format: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: str = "full",
    projector: Any = None,
    progress: Callable[[int], object] | None = None,
) -> BaseStructure | tuple[BaseStructure, list[str]] | None:
    """The whole TMX or XLIFF file read natively, or None when the engine declines.

    With a TMX file and a native ``projector``, its units are projected as
    they are built and the result is (document, ids of the units left
    unprojected because their projection failed), the ids in document order.
    ``progress`` is called with 0 once the file is open, then with the
    number of units built after each batch.
    """
    _check_path(source_path)
    check_str(input_format)
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_optional_str(domain)
    check_str(mode)
    with naming_file(source_path):
        result = _native_module().materialize_interchange(
            os.fspath(source_path), input_format, source_language, target_language, domain, mode, projector,
            progress,
        )
    if result is None:
        return None
    if projector is None:
        return _check_base(result)
    document, unprojected = result
    return _check_base(document), unprojected


def try_native_po_materialize(
    source_path: str | os.PathLike[str],
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    mode: str = "auto",
    projector: Any = None,
    progress: Callable[[int], object] | None = None,
) -> BaseStructure | tuple[BaseStructure, list[str]]:
    """The whole PO catalogue read natively; the engine never declines.

    With a native ``projector`` (``tesra.parsers.projection.native_projector``)
    the units are projected as they are built and the result is (document,
    ids of the units left for the host's projection). ``progress`` is called
    with the number of units built after each batch."""
    _check_path(source_path)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_str(mode)
    with naming_file(source_path):
        result = _native_module().materialize_po(
            os.fspath(source_path), source_locale or None, target_locale, mode,
            projector=projector, progress=progress,
        )
    if projector is None:
        return _check_base(result)
    document, unprojected = result
    return _check_base(document), unprojected


def convert_native_path(
    source_path: str | os.PathLike[str],
    target_path: str | os.PathLike[str],
    input_format: str,
    output_format: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    mode: str = "full",
    copy_if_same: bool = False,
    check: Callable[[], object] | None = None,
) -> int | None:
    """Convert an interchange file natively; the unit count, or None when
    declined. ``check`` is called between batches; what it raises stops the
    conversion with no output."""
    _check_path(source_path)
    _check_path(target_path)
    check_str(input_format)
    check_str(output_format)
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_str(mode)
    check_bool(copy_if_same)
    native = _native_module()
    # A TMX unit's variants the conversion leaves out are told as a read tells them.
    dropped = DroppedVariants(os.fspath(source_path)) if input_format == "tmx" else None
    # A catalogue's plural entries written fuzzy for a form they lack are told with the catalogue.
    left_out = FormsLeftOut() if output_format == "po" else None
    try:
        converted = _native_export(
            target_path,
            lambda temporary: native.convert_interchange(
                os.fspath(source_path),
                temporary,
                input_format,
                output_format,
                source_language,
                target_language,
                mode,
                copy_if_same,
                check,
                None if dropped is None else dropped.note,
                None if left_out is None else left_out.note,
            ),
            source_path=source_path,
        )
    finally:
        if dropped is not None:
            dropped.report()
    if left_out is not None and converted is not None:
        left_out.report(os.fspath(target_path))
    return converted


def _document_input_format(document: BaseStructure) -> str | None:
    input_format = document.extensions.get("input_format")
    if input_format is None or isinstance(input_format, str):
        return input_format
    raise expected_type_error("str or None", input_format)


def try_native_base_export(
    document: BaseStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    group_by_resource: bool = False,
) -> int | None:
    """Write an in-memory document as TMX or XLIFF natively; None when declined.

    A document read from a PO catalogue is offered first to the export that
    keeps its PO data."""
    _check_base(document)
    _check_path(target_path)
    check_str(output_format)
    check_bool(group_by_resource)
    if group_by_resource:
        return None
    if _document_input_format(document) == "po":
        count = try_native_base_po_interchange_export(document, target_path, output_format)
        if count is not None:
            return count
    native = _native_module()
    return _native_export(
        target_path,
        lambda temporary: native.export_base_interchange(document, temporary, output_format),
        document,
    )


def try_native_base_po_interchange_export(
    document: BaseStructure, target_path: str | os.PathLike[str], output_format: str,
    check: Callable[[], object] | None = None, prepare: Callable[[str, Data], Data | None] | None = None,
) -> int | None:
    """Write a document read from PO as TMX or XLIFF, keeping its PO data.
    ``check`` is called between entries; what it raises stops the write
    with no output. ``prepare`` gives the unit to write for each (unit id,
    unit), or None to decline the document."""
    _check_base(document)
    _check_path(target_path)
    check_str(output_format)
    native = _native_module()
    return _native_export(
        target_path,
        lambda temporary: native.export_base_po_interchange(document, temporary, output_format, check, prepare),
        document,
    )


def try_native_base_po_export(
    document: BaseStructure, target_path: str | os.PathLike[str], *, mode: str = "auto"
) -> int | None:
    """Write a document as a PO catalogue natively; None when declined."""
    _check_base(document)
    _check_path(target_path)
    check_str(mode)
    native = _native_module()
    return _native_export(
        target_path, lambda temporary: native.export_base_po(document, temporary, mode), document
    )
