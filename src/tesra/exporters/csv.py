"""Documents written as CSV: UTF-8, comma, minimal quoting, CR LF records."""

from __future__ import annotations

import csv
from typing import Any

from collections.abc import Iterator

from tesra.data.structure import StreamingStructure
from tesra.exporters._tabular import records, table_exporters
from tesra.io.atomic import atomic_output_path
from tesra.tabular import TabularExportOptions

__all__ = ["export_csv", "export_csv_async"]


def _write_csv(
    document: StreamingStructure, items: Iterator, fieldnames: list,
    options: TabularExportOptions, filepath: Any, cancellation: Any,
) -> None:
    with atomic_output_path(
        filepath, "w", cancellation=cancellation, encoding="utf-8", newline=""
    ) as stream:
        writer = csv.writer(stream, lineterminator="\r\n")
        if options.write_header:
            writer.writerow(fieldnames)
        for record in records(document, items, fieldnames, options, cancellation):
            writer.writerow([record[name] for name in fieldnames])


export_csv, export_csv_async, _export_csv = table_exporters("csv", _write_csv)
