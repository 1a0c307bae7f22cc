"""Documents written as CSV: UTF-8, comma, minimal quoting, CR LF records.

Cells that a spreadsheet would run as formulas are guarded with a leading
apostrophe unless the caller asks for raw text (``tabular.guard_csv_cell``;
the CSV reader takes the guard off again).
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from tesra.core.write_signatures import csv_table
from tesra.data.structure import StreamingStructure
from tesra.exporters._tabular import records, table_exporters
from tesra.io.atomic import atomic_output_path
from tesra.tabular import CsvRecordWriter, TabularExportOptions, guard_csv_cell

__all__ = ["export_csv", "export_csv_async"]


def _write_csv(
    document: StreamingStructure, items: Iterator, fieldnames: list,
    options: TabularExportOptions, filepath: Any, cancellation: Any, *, escape_formulas: bool = True,
) -> None:
    # A text UTF-8 cannot carry is reported by the atomic output, naming the
    # file and the unit being written.
    with atomic_output_path(
        filepath, "w", cancellation=cancellation, encoding="utf-8", newline=""
    ) as stream:
        writer = CsvRecordWriter(stream)
        cell = guard_csv_cell if escape_formulas else _as_is
        if options.write_header:
            writer.writerow([cell(name) for name in fieldnames])
        for record in records(document, items, fieldnames, options, cancellation):
            writer.writerow([cell(record[name]) for name in fieldnames])


def _as_is(text: str) -> str:
    return text


export_csv, export_csv_async, _export_csv = table_exporters("csv", _write_csv, csv_table)
