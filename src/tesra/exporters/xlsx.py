"""Documents written as XLSX: one sheet "Sheet1", every cell a text.

The workbook writer streams rows to disk (constant memory) and every value
is written as a string, so a cell such as "=1+1" stays text and never
becomes a formula. A document without units is written as a fixed minimal
package of five members holding at most the header row, with no styles,
properties or timestamps of its own. A table that does not fit a worksheet (rows, columns or
a cell longer than a cell can hold) is refused with an error instead of
being cut short.
"""

from __future__ import annotations

import itertools
import os
import re
import zipfile
from collections.abc import Iterable, Iterator
from typing import Any

from tesra.core.checks import check_int, check_str, path_text, shown
from tesra.data.structure import StreamingStructure
from tesra.exporters._tabular import records, table_exporters
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import FILE_BUFFER_BYTES
from tesra.io.temporaries import PrivateDirectory
from tesra.tabular import TabularExportOptions, encode_cell_escapes

__all__ = ["export_xlsx", "export_xlsx_async"]

_MAX_ROWS = 1048576
_MAX_COLUMNS = 16384
_MAX_CELL_CHARACTERS = 32767


def _check_cell_length(row: int, column: int, value: str) -> None:
    if len(value) > _MAX_CELL_CHARACTERS:
        raise ValueError(
            f"XLSX cell in row {row + 1}, column {column + 1} holds {len(value)} characters; "
            f"a worksheet cell holds at most {_MAX_CELL_CHARACTERS}"
        )


# Characters a cell's XML cannot hold, written as "_xHHHH_" escapes.
_UNWRITABLE_RE = re.compile("[\x00-\x08\x0b-\x1f\ufffe\uffff]")


def _cell_xml_text(text: str) -> str:
    """A cell's text as the sheet's XML holds it. The workbook library
    escapes an underscore only where its own non-overlapping search finds
    an escape, so "_x0041_x0042_" would read back as "_x0041B"; the sheet
    uses the rule every other writer of cell text uses, overlaps included."""
    text = encode_cell_escapes(text)
    if _UNWRITABLE_RE.search(text) is None:
        return text
    return _UNWRITABLE_RE.sub(lambda found: f"_x{ord(found.group()):04X}_", text)


def _write_row(sheet: Any, row: int, values: list[str]) -> None:
    if row >= _MAX_ROWS:
        raise ValueError(f"XLSX export exceeds the worksheet limit of {_MAX_ROWS} rows")
    for column, value in enumerate(values):
        _check_cell_length(row, column, value)
        if value:
            if not value.isascii():
                # The workbook encodes a row only when the next one begins;
                # a text it cannot encode must fail with its own unit in hand.
                value.encode("utf-8")
            sheet.write_string(row, column, value)


# The header-only package: five members, every one a single line of XML.
_XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
_MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_PACKAGE_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
_DOCUMENT_RELS_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
_HEADER_ONLY_MEMBERS = (
    (
        "[Content_Types].xml",
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType='
        '"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType='
        '"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        "</Types>",
    ),
    (
        "_rels/.rels",
        f'<Relationships xmlns="{_PACKAGE_RELS_NS}">'
        f'<Relationship Id="rId1" Type="{_DOCUMENT_RELS_NS}/officeDocument" Target="xl/workbook.xml"/>'
        "</Relationships>",
    ),
    (
        "xl/workbook.xml",
        f'<workbook xmlns="{_MAIN_NS}" xmlns:r="{_DOCUMENT_RELS_NS}">'
        '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>',
    ),
    (
        "xl/_rels/workbook.xml.rels",
        f'<Relationships xmlns="{_PACKAGE_RELS_NS}">'
        f'<Relationship Id="rId1" Type="{_DOCUMENT_RELS_NS}/worksheet" Target="worksheets/sheet1.xml"/>'
        "</Relationships>",
    ),
)
_SHEET_OPENING = f'<worksheet xmlns="{_MAIN_NS}"><sheetData><row r="1">'
_SHEET_CLOSING = "</row></sheetData></worksheet>"


_CONTROL_CHARACTER_RE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f]")


def _column_letters(position: int) -> str:
    """The A1-notation letters of a zero-based column: A, ..., Z, AA, AB, ..."""
    letters = ""
    number = position + 1
    while number:
        number, rest = divmod(number - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return letters


def _inline_string_cell(column: str, row: int, value: str) -> str:
    """One inline-string cell of the header-only worksheet."""
    check_str(column)
    check_int(row)
    check_str(value)
    text = value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    # XML cannot carry these at all: written as the workbook writer writes
    # them in the cells of a workbook with units.
    text = _CONTROL_CHARACTER_RE.sub(lambda match: f"_x{ord(match.group()):04X}_", text)
    return f'<c r="{column}{row}" t="inlineStr"><is><t>{text}</t></is></c>'


def _write_header_only_xlsx(path: Any, headers: Iterable[str]) -> None:
    """The workbook of a document without units: at most one row, the headers.

    ``path`` is the file to write (a path, or a binary file open for writing).
    """
    cells = "".join(
        _inline_string_cell(_column_letters(position), 1, header)
        for position, header in enumerate(headers)
    )
    members = (*_HEADER_ONLY_MEMBERS, ("xl/worksheets/sheet1.xml", _SHEET_OPENING + cells + _SHEET_CLOSING))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members:
            archive.writestr(name, (_XML_DECLARATION + content).encode("utf-8"))


def _write_xlsx(
    document: StreamingStructure, items: Iterator, fieldnames: list,
    options: TabularExportOptions, filepath: Any, cancellation: Any,
) -> None:
    if len(fieldnames) > _MAX_COLUMNS:
        raise ValueError(
            f"XLSX export has {len(fieldnames)} columns; a worksheet holds at most {_MAX_COLUMNS}"
        )
    rows = records(document, items, fieldnames, options, cancellation)
    # A text UTF-8 cannot carry is reported by the atomic output, naming the
    # file and the unit being written.
    with atomic_output_path(filepath, "wb", cancellation=cancellation) as handle:
        first = next(rows, None)
        if first is None:
            for column, name in enumerate(fieldnames):
                _check_cell_length(0, column, name)
            _write_header_only_xlsx(handle, fieldnames if options.write_header else ())
        else:
            _write_workbook(
                handle.name, itertools.chain((first,), rows), fieldnames, options, filepath
            )
        raise_if_cancelled(cancellation)


def _write_workbook(
    path: str, rows: Iterator[dict], fieldnames: list, options: TabularExportOptions,
    filepath: Any,
) -> None:
    """The rows written by the workbook writer to ``path`` (a temporary)."""
    # The workbook writer keeps part files of its own in a temporary folder
    # and removes them only when it closes cleanly: it gets a private folder
    # that goes away on every exit, a full disk included.
    with PrivateDirectory("tesra-xlsx-export-") as scratch:
        _write_workbook_in(path, rows, fieldnames, options, filepath, scratch)


def _write_workbook_in(
    path: str, rows: Iterator[dict], fieldnames: list, options: TabularExportOptions,
    filepath: Any, scratch: str,
) -> None:
    import xlsxwriter
    from xlsxwriter.exceptions import FileCreateError, FileSizeError

    workbook = xlsxwriter.Workbook(
        path,
        {"constant_memory": True, "strings_to_formulas": False,
         "strings_to_numbers": False, "strings_to_urls": False, "tmpdir": scratch},
    )
    try:
        sheet = workbook.add_worksheet("Sheet1")
        # In constant-memory mode the sheet escapes each inline string
        # through this one method just before writing it.
        sheet._escape_control_characters = _cell_xml_text
        # The rows go to a scratch file, written as every host file is, through
        # a large buffer: a write for every few rows would keep a thread that
        # waits for the interpreter lock (an event loop) out.
        sheet.row_data_fh.close()
        sheet.row_data_fh = sheet.fh = open(  # noqa: SIM115 -- the workbook closes it
            sheet.row_data_filename, "w+", encoding="utf-8", buffering=FILE_BUFFER_BYTES
        )
        row = 0
        if options.write_header:
            _write_row(sheet, row, fieldnames)
            row += 1
        for record in rows:
            _write_row(sheet, row, [record[name] for name in fieldnames])
            row += 1
        workbook.close()
    except FileCreateError as error:
        _discard_workbook(workbook)
        cause = error.args[0] if error.args and isinstance(error.args[0], OSError) else None
        if cause is None or cause.errno is None:
            raise OSError(f"XLSX file {shown(path_text(filepath))} could not be written") from error
        raise OSError(cause.errno, cause.strerror, path_text(filepath)) from error
    except FileSizeError as error:
        _discard_workbook(workbook)
        raise ValueError(
            f"XLSX file {shown(path_text(filepath))} would exceed the 4 GiB a plain ZIP package holds"
        ) from error
    except BaseException:
        _discard_workbook(workbook)
        raise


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
