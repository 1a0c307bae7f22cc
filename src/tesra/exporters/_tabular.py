"""What the CSV and XLSX writers share: argument checks, preparation, records.

Both writers prepare the document, build the export options and the column
names, then turn each unit into one record (``tabular.export_record``),
testing the cancellation event before each unit.
"""

from __future__ import annotations

from collections.abc import Iterator
import functools
import inspect
from collections.abc import Callable
from typing import Any, Protocol

from tesra.core.checks import check_bool, check_str, check_tuple, expected_type_error, path_text
from tesra.core.errors import refused_text_errors
from tesra.core.collector import collector_paused
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.export_projection import prepare_export_document
from tesra.core.forwarding import checked, checked_coroutine
from tesra.core.write_arguments import WRITE_CHECKS
from tesra.core.write_signatures import table as _table_signature
from tesra.io.atomic import raise_if_cancelled, run_cancellable_export
from tesra.tabular import (
    Structure,
    TabularExportOptions,
    build_export_options,
    export_fieldnames,
    record_builder,
    iter_items,
)
from tesra.data.targets import close_iterator

__all__ = ["table_exporters", "records", "close_iterator"]

STRUCTURE_LABEL = (
    "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"
)


class _Closable(Protocol):
    def close(self) -> None: ...


def check_document(document: object) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise expected_type_error(STRUCTURE_LABEL, document)


def check_table_arguments(
    document: object, header_style: object, write_header: object, source_column_name: object,
    target_column_name: object, include_id: object, include_status: object,
    include_comment: object, include_target: object, column_order: object,
    resolve_placeholders: object,
) -> None:
    """The writers' type checks, in parameter order."""
    check_document(document)
    check_str(header_style)
    check_bool(write_header)
    check_str(source_column_name)
    check_str(target_column_name)
    for flag in (include_id, include_status, include_comment, include_target):
        check_bool(flag)
    check_tuple(column_order)
    check_bool(resolve_placeholders)


def prepare_table(
    document: Structure, resolve_placeholders: bool, **table_options: Any
) -> tuple[StreamingStructure, TabularExportOptions, list[str]]:
    """The prepared document, the options and the column names of one export."""
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
    try:
        options = build_export_options(**table_options)
        fieldnames = export_fieldnames(prepared, options)
    except BaseException:
        close_iterator(prepared.items)
        raise
    return prepared, options, fieldnames


def _check_item(item: object) -> tuple[str, Data]:
    if type(item) is tuple and len(item) == 2 and isinstance(item[0], str) and type(item[1]) is Data:
        return item  # type: ignore[return-value]
    raise expected_type_error("tuple[str, tesra.data.structure.Data]", item)


def records(
    document: StreamingStructure, items: Iterator, fieldnames: list[str],
    options: TabularExportOptions, cancellation: Any,
) -> Iterator[dict[str, str]]:
    """One record per unit, the cancellation event tested before each."""
    build = record_builder(document, fieldnames, options)
    for item in items:
        unit_id, unit = _check_item(item)
        raise_if_cancelled(cancellation)
        yield build(unit_id, unit)


def table_items(document: StreamingStructure) -> Iterator:
    return iter(iter_items(document))


# What a format supplies: write the records of ``items`` to ``filepath``;
# the format's own options (those of its signature beyond the table options)
# follow as keywords.
TableWriter = Callable[..., None]

_TABLE_OPTIONS = (
    "header_style", "write_header", "source_column_name", "target_column_name", "include_id",
    "include_status", "include_comment", "include_target", "column_order",
)


def _export_table(
    writer: TableWriter, document: Structure, filepath: Any, *, cancellation: Any,
    resolve_placeholders: bool, **options: Any,
) -> None:
    """Prepare, name the columns, hand the units to ``writer``, close the source."""
    table_options = {name: options.pop(name) for name in _TABLE_OPTIONS}
    check_table_arguments(
        document, *(table_options[name] for name in _TABLE_OPTIONS), resolve_placeholders
    )
    for name, value in options.items():
        WRITE_CHECKS[name](value)
    # A unit its preparation refuses is told with the file and the unit.
    with refused_text_errors(path_text(filepath)), collector_paused():
        prepared, table, fieldnames = prepare_table(document, resolve_placeholders, **table_options)
        items = table_items(prepared)
        try:
            raise_if_cancelled(cancellation)
            writer(prepared, items, fieldnames, table, filepath, cancellation, **options)
        finally:
            close_iterator(items)


def table_exporters(word: str, writer: TableWriter, stub: Any = _table_signature) -> tuple[Any, Any, Any]:
    """The blocking exporter, its coroutine and the private writer of one table format.

    ``stub`` gives the parameters (the table's, by default); its docstring,
    when it has one beyond the table's, documents the format's own options.
    The private writer takes every option as a required keyword plus the
    cancellation event; the coroutine runs it on a worker thread.
    """
    private = functools.partial(_export_table, writer)

    def export(document: Any, filepath: Any, **options: Any) -> None:
        private(document, filepath, cancellation=None, **options)

    async def export_async(document: Any, filepath: Any, **options: Any) -> None:
        await run_cancellable_export(
            lambda cancellation: private(document, filepath, cancellation=cancellation, **options)
        )

    signature = inspect.signature(stub)
    # The stub's docstring past its first line documents the format's own options.
    own = inspect.cleandoc(stub.__doc__ or "").partition("\n\n")[2]
    own = "\n\n" + own if own else ""
    for function, suffix, what in (
        (export, "", "Write the document as one {} file, replacing ``filepath`` whole."),
        (export_async, "_async", "As export_{}, on a worker thread; cancelling the await leaves no file."),
    ):
        function.__signature__ = signature  # type: ignore[attr-defined]
        function.__name__ = function.__qualname__ = f"export_{word}{suffix}"
        function.__module__ = f"tesra.exporters.{word}"
        function.__doc__ = what.format(word.upper() if not suffix else word) + own
    return checked(WRITE_CHECKS)(export), checked_coroutine(WRITE_CHECKS)(export_async), private
