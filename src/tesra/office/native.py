"""Streamed office units that the native engine can write to XLIFF in one pass."""

from __future__ import annotations

import importlib
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from tesra.core.checks import check_str, expected_type_error
from tesra.data.structure import StreamingStructure
from tesra.office.extract import ExtractItem, _check_pair, _close_iterator
from tesra.parsers.interchange import NativeDocumentSnapshot, _native_export

__all__ = ["NativeOfficeItems", "attach_native_office_items"]


def _check_streaming(document: object) -> StreamingStructure:
    if type(document) is StreamingStructure:
        return document  # type: ignore[return-value]
    raise expected_type_error("tesra.data.structure.StreamingStructure", document)


class NativeOfficeItems:
    """The item stream of a streamed office document, with a native XLIFF export.

    The export runs only while the stream is untouched and the document's
    header is as it was when the stream was made; otherwise it declines and
    the caller's host exporter iterates the items itself.
    """

    def __init__(self, items: Iterator[Any], snapshot: NativeDocumentSnapshot) -> None:
        if not isinstance(snapshot, NativeDocumentSnapshot):
            raise expected_type_error("tesra.parsers.interchange.NativeDocumentSnapshot", snapshot)
        self._tesra_native_office = True
        self._items = items
        self._snapshot = snapshot
        self._started = False
        self._closed = False
        self._exporting = False

    def __iter__(self) -> NativeOfficeItems:
        return self

    def __next__(self) -> ExtractItem:
        if self._closed:
            raise StopIteration
        self._started = True
        try:
            return _check_pair(next(self._items))
        except BaseException:
            self.close()
            raise

    def wrap_items(self, wrap: Any) -> None:
        """Read the units through ``wrap`` of them; the native export stays."""
        self._items = wrap(self._items)

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        _close_iterator(self._items)

    def export(self, document: Any, target_path: Any, output_format: str) -> int | None:
        _check_streaming(document)
        check_str(output_format)
        if output_format != "xliff" or self._started or self._closed or self._exporting:
            return None
        if not self._snapshot.matches(document):
            return None
        self._exporting = True
        try:
            count = _export_native_office_stream(document, target_path)
        except BaseException:
            self.close()
            raise
        finally:
            self._exporting = False
        if count is None:
            return None
        self.close()
        return count


def _export_native_office_stream(document: Any, target_path: Any) -> int | None:
    _check_streaming(document)
    native = importlib.import_module("tesra._tesra_native")
    return _native_export(
        Path(target_path),
        lambda temporary: native.export_stream_interchange(document, temporary, "xliff"),
    )


def attach_native_office_items(document: Any) -> None:
    _check_streaming(document)
    items = iter(document.items)
    document.items = NativeOfficeItems(items, NativeDocumentSnapshot.from_document(document))
