"""Documents written as XLSX: one sheet "Sheet1", every cell a text.

The workbook writer streams rows to disk (constant memory) and every value
is written as a string, so a cell such as "=1+1" stays text and never
becomes a formula. A table that does not fit a worksheet (rows, columns or
a cell longer than a cell can hold) is refused with an error instead of
being cut short.
"""

from __future__ import annotations

from typing import Any

import os
from collections.abc import Iterator

from tesra.data.structure import StreamingStructure
from tesra.exporters._tabular import records, table_exporters
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.tabular import TabularExportOptions

__all__ = ["export_xlsx", "export_xlsx_async"]

_MAX_ROWS = 1048576
_MAX_COLUMNS = 16384
_MAX_CELL_CHARACTERS = 32767


def _write_row(sheet: Any, row: int, values: list[str]) -> None:
    if row >= _MAX_ROWS:
        raise ValueError(f"XLSX export exceeds the worksheet limit of {_MAX_ROWS} rows")
    for column, value in enumerate(values):
        if len(value) > _MAX_CELL_CHARACTERS:
            raise ValueError(
                f"XLSX cell in row {row + 1}, column {column + 1} holds {len(value)} characters; "
                f"a worksheet cell holds at most {_MAX_CELL_CHARACTERS}"
            )
        if value:
            if not value.isascii():
                # The workbook encodes a row only when the next one begins;
                # a text it cannot encode must fail with its own unit in hand.
                value.encode("utf-8")
            sheet.write_string(row, column, value)


def _write_xlsx(
    document: StreamingStructure, items: Iterator, fieldnames: list,
    options: TabularExportOptions, filepath: Any, cancellation: Any,
) -> None:
    if len(fieldnames) > _MAX_COLUMNS:
        raise ValueError(
            f"XLSX export has {len(fieldnames)} columns; a worksheet holds at most {_MAX_COLUMNS}"
        )
    import xlsxwriter

    with atomic_output_path(filepath, "wb", cancellation=cancellation) as handle:
        # The workbook writer writes the temporary by name; the atomic output
        # then syncs it and moves it over the target.
        workbook = xlsxwriter.Workbook(
            handle.name,
            {"constant_memory": True, "strings_to_formulas": False,
             "strings_to_numbers": False, "strings_to_urls": False},
        )
        try:
            sheet = workbook.add_worksheet("Sheet1")
            row = 0
            if options.write_header:
                _write_row(sheet, row, fieldnames)
                row += 1
            for record in records(document, items, fieldnames, options, cancellation):
                _write_row(sheet, row, [record[name] for name in fieldnames])
                row += 1
            raise_if_cancelled(cancellation)
        except BaseException:
            _discard_workbook(workbook)
            raise
        workbook.close()


def _discard_workbook(workbook: Any) -> None:
    """Drop the workbook's own temporary files without writing the package."""
    try:
        workbook.fileclosed = True
        for sheet in workbook.worksheets():
            handle = getattr(sheet, "row_data_fh", None)
            if handle is not None and not handle.closed:
                handle.close()
            name = getattr(sheet, "row_data_filename", None)
            if name:
                try:
                    os.unlink(name)
                except OSError:
                    pass
    except Exception:
        pass


export_xlsx, export_xlsx_async, _export_xlsx = table_exporters("xlsx", _write_xlsx)
