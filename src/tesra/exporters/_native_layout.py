"""The engine's road for the TMX and XLIFF writers.

The engine writes a document in these writers' own layout, byte for byte,
reading each unit straight from its record (``_write_interchange_layout``).
A unit it does not write itself (one whose preparation or values need the
host, or that holds something only the XML library may judge) comes back
here: ``render`` gives its markup from the host writer's own code, with the
host's errors and log messages. The output is the engine's safe file:
written beside the target and put in its place only when complete.
"""

from __future__ import annotations

import io
from functools import partial
from collections.abc import Callable, Iterator
from typing import Any

from lxml import etree

from tesra.core.checks import expected_type_error, path_text
from tesra.core.collector import collector_paused
from tesra.core.errors import (
    TextRefused, descriptor_errors, encode_error, hold_unit, refused_text_errors, unit_in_hand,
    xml_writer_errors,
)
from tesra.data.structure import BaseStructure, Data, StreamingStructure, UnitMap
from tesra.data.targets import check_extract_item, close_iterator
from tesra.export_projection import item_preparer, unit_preparer
from tesra.exporters._segments import MarkupBatch, XmlWriter
from tesra.io.atomic import raise_if_cancelled

__all__ = ["captured_markup", "engine_export", "source_export"]

# What a host renderer is handed: the unit's id, its prepared unit, the
# position of its item and the id the engine gave it (XLIFF; None when the
# engine left that to the host), and the engine's unique-id function.
Render = Callable[[str, Data, int, "str | None", Any], str]


def captured_markup(
    write: Callable[[XmlWriter, MarkupBatch], None], root: str, nsmap: dict | None = None
) -> str:
    """What ``write`` writes inside an element ``root`` (with ``nsmap``
    declared there), as the text it would add to a file written by the
    incremental XML writer."""
    buffer = io.BytesIO()
    with etree.xmlfile(buffer, encoding="UTF-8") as xf:
        with xf.element(root, nsmap=nsmap):
            xf.flush()
            start = buffer.tell()
            batch = MarkupBatch(xf, buffer)
            write(xf, batch)
            batch.flush()
            xf.flush()
            markup = buffer.getvalue()[start:]
    return markup.decode("utf-8")


def engine_export(
    document: object, filepath: object, output_format: str, resolve_placeholders: bool,
    render: Render, datatype: Callable[[str, Data], str] | None = None, cancellation: Any = None,
) -> bool:
    """Write ``document`` through the engine; False, before anything is read
    or written, when the host writer must write it. A ``cancellation`` token
    is tested before each unit and after the last (``AsyncExportCancelled``,
    with no file left)."""
    if type(document) is BaseStructure:
        data = document.data
        # The engine walks a dict itself; any other mapping through its items.
        units: Any = data if type(data) is dict or type(data) is UnitMap else data.items()
    elif type(document) is StreamingStructure:
        units = _Opened(document)
    else:
        return False
    path = path_text(filepath)
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    if "\0" in path:
        return False  # the host's own error for it
    from tesra._tesra_native import _write_interchange_layout

    prepare_unit = unit_preparer(resolve_placeholders)
    engine_prepare = _engine_preparer(resolve_placeholders)

    def prepared(item: object) -> tuple[str, Data]:
        unit_id, unit = check_extract_item(item)
        # A text that cannot be written is this unit's.
        hold_unit(unit_id)
        try:
            return unit_id, prepare_unit(unit)
        except ValueError as exc:
            # Told with the output and the unit, as the host road tells it.
            if isinstance(exc, (TextRefused, UnicodeError)):
                raise
            raise TextRefused(str(exc), unit_id) from exc

    def fallback(item: object, position: int, unit_id: str | None, unique: Any) -> str:
        return render(*prepared(item), position, unit_id, unique)

    def first_datatype(item: object) -> str:
        assert datatype is not None
        return datatype(*prepared(item))

    try:
        # A failure of the system told as the host writer's file tells it.
        with refused_text_errors(path), xml_writer_errors(path), descriptor_errors(path):
            count = _write_interchange_layout(
                document, units, path, output_format, engine_prepare, fallback, first_datatype,
                None if cancellation is None else partial(raise_if_cancelled, cancellation),
            )
    except UnicodeEncodeError as exc:
        # A text no output can hold (a lone surrogate), told as the host's
        # safe output tells it: with the output and the unit in hand.
        raise encode_error(path, exc, unit_in_hand()) from exc
    finally:
        if type(units) is _Opened:
            units.close()
    return count is not None


def source_export(
    document: object, filepath: object, output_format: str, resolve_placeholders: bool, cancellation: Any = None
) -> bool:
    """Whether the engine wrote the document from its source, as TMX or
    XLIFF, its placeholders resolved: a stream no unit was read from by
    converting its file, a document read from a PO catalogue with its PO
    data (entries, flags, contexts, plural forms, header) as a stream of the
    catalogue is written. False, with nothing written, for any other
    document and one the engine declines. The blocking and the asynchronous
    writers both offer it, so both give the same bytes; a ``cancellation``
    is tested between the engine's batches (``AsyncExportCancelled``, with
    no file left)."""
    if not resolve_placeholders:
        return False
    check = None if cancellation is None else partial(raise_if_cancelled, cancellation)
    if type(document) is StreamingStructure:
        from tesra.parsers.interchange import try_native_interchange_export

        return try_native_interchange_export(document, filepath, output_format, check=check) is not None
    return _po_catalogue_export(document, filepath, output_format, check)


def _po_catalogue_export(document: object, filepath: object, output_format: str, check: Any) -> bool:
    if type(document) is not BaseStructure:
        return False
    input_format = document.extensions.get("input_format")
    if input_format is not None and not isinstance(input_format, str):
        raise expected_type_error("str or None", input_format)
    if input_format != "po":
        return False
    from tesra.parsers.interchange import try_native_base_po_interchange_export

    # Reading a unit fills its lazy fields: a full collection meanwhile
    # would walk the whole document, holding up every thread.
    with collector_paused():
        return try_native_base_po_interchange_export(
            document, filepath, output_format, check, prepare=item_preparer()
        ) is not None


def _engine_preparer(resolve_placeholders: bool) -> Callable[[Data], Data | None]:
    from tesra.placeholders import _export_preparer

    return _export_preparer(resolve_placeholders)


class _Opened:
    """A streamed document's items, opened only when the engine starts on
    them and closed after it (as the host writer closes them)."""

    __slots__ = ("_document", "_items")

    def __init__(self, document: StreamingStructure) -> None:
        self._document = document
        self._items: Iterator | None = None

    def __iter__(self) -> Iterator:
        if self._items is None:
            self._items = iter(self._document.items)
        return self._items

    def close(self) -> None:
        if self._items is not None:
            close_iterator(self._items)
