"""The native text format's extractor: a thin shell over the engine's reader.

The native ``TesraReader`` does all parsing and validation; the extractor
opens it, copies its header into plain fields, pulls batches and closes it.
Every finished iteration closes the reader and the next one opens it again,
so an extractor can be read more than once, each time from the start.
"""

from __future__ import annotations

import importlib
import re
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Protocol

from tesra.core.checks import check_str, expected_type_error, shown
from tesra.data.targets import ExtractItem

if TYPE_CHECKING:
    # For the annotations alone: a whole read starts sooner without the
    # interchange formats' module.
    from tesra.parsers.async_bridge import AsyncExtractionBridge
    from tesra.parsers.interchange import NativeHeaderReader

    class NativeTesraReader(NativeHeaderReader, Protocol):
        @property
        def source_locale(self) -> str: ...
        @property
        def format_version(self) -> str: ...
        def read_batch(self, batch_size: int = ...) -> list[ExtractItem]: ...
        def read_ahead(self, batch_size: int, batches: int) -> None: ...
        def read_into(self, units: dict, batch_size: int = ...) -> tuple[int, list] | None: ...
        def read_target_batch(
            self,
            locale: str,
            legacy_locale: str | None = None,
            include_missing: bool = True,
            batch_size: int = ...,
        ) -> list[ExtractItem]: ...

__all__ = ["TesraExtractor", "ExtractItem"]

_NATIVE_BATCH_SIZE = 256
_ASYNC_BATCH_SIZE = 256


def _header_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    raise expected_type_error("str", value)


def _header_optional_text(value: Any) -> str | None:
    if value is None or isinstance(value, str):
        return value
    raise expected_type_error("str or None", value)


def _header_texts(value: Any) -> tuple[str, ...]:
    if not isinstance(value, list):
        raise expected_type_error("list", value)
    return tuple(value)


# The engine's diagnostics ("TSR005 at line 1, column 1: ...") say where in
# the file, not which file.
_DIAGNOSTIC = re.compile(r"TSR0\d\d at line \d+, column \d+: ")


@contextmanager
def _diagnostics_naming(path: str) -> Iterator[None]:
    """The engine's diagnostics for ``path`` with the file named first."""
    try:
        yield
    except (ValueError, OSError) as exc:
        if type(exc) in (ValueError, OSError) and len(exc.args) == 1 and _DIAGNOSTIC.match(str(exc)):
            raise type(exc)(f"{shown(path)}: {exc}") from None
        raise


class TesraExtractor:
    """Reads a native text file as (unit id, ``Data``) pairs."""

    def __init__(self, filepath: str, *, eager: bool = True, projector: Any = None) -> None:
        self.filepath = check_str(filepath)
        # A native placeholder projector the reader applies to each unit before
        # it builds it (``tesra.parsers.projection.native_projector``); a unit
        # whose projection failed then comes as (unit id, unit, None).
        self.projector = projector
        self.source_locale = ""
        self.target_locale: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.format_version = "0.1"
        self.export_origin = ""
        self.export_timestamp = ""
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.target_languages: tuple[str, ...] = ()
        self.extensions: dict[str, str] = {}
        self._reader: NativeTesraReader | None = None
        if eager:
            self._ensure_reader()

    def _ensure_reader(self) -> NativeTesraReader:
        reader = self._reader
        if reader is not None:
            closed = reader.closed
            if type(closed) is not bool:
                raise expected_type_error("bool", closed)
            if not closed:
                return reader
        with _diagnostics_naming(self.filepath):
            reader = self._open_reader()
        self._reader = reader
        self._sync_metadata(reader)
        return reader

    def _open_reader(self) -> NativeTesraReader:
        native = importlib.import_module("tesra._tesra_native")
        if self.projector is None:
            return native.TesraReader(self.filepath)
        return native.TesraReader(self.filepath, projector=self.projector)

    def _sync_metadata(self, reader: NativeTesraReader) -> None:
        self.source_locale = _header_text(reader.source_locale)
        self.target_locale = _header_optional_text(reader.target_locale)
        self.target_locales = _header_texts(reader.target_locales)
        self.format_version = _header_text(reader.format_version)
        self.export_origin = _header_text(reader.export_origin)
        self.export_timestamp = _header_text(reader.export_timestamp)
        self.source_language = _header_optional_text(reader.source_language)
        self.target_language = _header_optional_text(reader.target_language)
        self.target_languages = _header_texts(reader.target_languages)
        extensions = reader.extensions
        if not isinstance(extensions, dict):
            raise expected_type_error("dict", extensions)
        self.extensions = dict(extensions)

    def _batches(self, batch_size: int) -> Iterator[list[ExtractItem]]:
        reader = self._ensure_reader()
        try:
            while True:
                with _diagnostics_naming(self.filepath):
                    batch = reader.read_batch(batch_size)
                if not batch:
                    return
                yield batch
        finally:
            reader.close()

    def extract(self) -> Iterator[ExtractItem]:
        """The file's units in file order; the reader is opened at the first
        request and closed when the iteration ends, fails or is abandoned."""
        batches = self._batches(_NATIVE_BATCH_SIZE)
        try:
            for batch in batches:
                yield from batch
        finally:
            batches.close()

    def extract_batches(self, batch_size: int = _ASYNC_BATCH_SIZE) -> Iterator[list[ExtractItem]]:
        """The same units as non-empty lists of at most ``batch_size``, as the
        reader hands them over (the asynchronous reads' size by default)."""
        return self._batches(batch_size)

    def extract_into(self, units: dict, batch_size: int = _ASYNC_BATCH_SIZE) -> Iterator[tuple[int, list]]:
        """The units read into the dict ``units`` batch by batch: each step
        stores a batch's units in order up to the first one the caller must
        collect itself (an XLIFF unit without a legacy target, which may
        merge into another; one whose projection failed) and gives (the
        batch's size, the list of the batch's units from that one on). The
        reader closes as ``extract`` closes it."""
        reader = self._ensure_reader()
        try:
            while True:
                with _diagnostics_naming(self.filepath):
                    step = reader.read_into(units, batch_size)
                if step is None:
                    return
                yield step
        finally:
            reader.close()

    def read_ahead(self, batch_size: int, batches: int) -> None:
        """Start parsing up to ``batches`` batches of ``batch_size`` units now,
        on the reader's worker, for the next ``extract_into`` of that size to
        take: the caller's own work before it (loading the progress display)
        then overlaps the parsing."""
        with _diagnostics_naming(self.filepath):
            self._ensure_reader().read_ahead(batch_size, batches)

    def extract_async(self) -> AsyncExtractionBridge[ExtractItem]:
        """An asynchronous iterator of the units, read on a worker thread."""
        from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

        return AsyncExtractionBridge.from_batches(self.extract_batches)
