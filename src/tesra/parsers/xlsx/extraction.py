"""XLSX workbooks read into units through the shared tabular frame.

Before the workbook reader sees a file, its ZIP directory is checked against
fixed limits (entry count, sizes, compression ratio, entry names, methods, no
encrypted or symbolic-link entries), so a hostile package is refused before
anything is decompressed; the workbook reader then reads every member through
an archive that inflates in bounded steps. One sheet is read row by row,
every cell turned into text by ``tabular.cell_text``; rows without any text
give no unit but keep their place in the numbering.

Whatever the workbook reader or the ZIP reader raise for a damaged package
reaches the caller as a ``ValueError`` naming the file.
"""

from __future__ import annotations

import os
import zipfile
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import IO, Any, TypeAlias

from tesra.core.checks import shown, shown_int
from tesra.core.errors import SpoolError
from tesra.io.inputs import open_regular_file
from tesra.io.zip_package import BoundedZipFile, PackageLimits, check_member_name, preflight_package
from tesra.parsers.tabular_extraction import ExtractItem, TabularExtractor, TargetExtractRow
from tesra.parsers.xlsx.shared_strings import MissingSharedString, _SharedStringStore
from tesra.tabular import TabularImportOptions, _prepend, cell_text, column_letters, decode_cell_escapes

__all__ = [
    "XlsxExtractor", "ExtractItem", "TargetExtractRow", "CellValue", "SheetRows", "iter_sheet_rows",
]

CellValue: TypeAlias = Any
# Given the package's bounded archive and its shared-string part (None: it
# has none), the table the workbook reader looks cells up in by subscript.
SharedStrings: TypeAlias = Callable[[zipfile.ZipFile, "zipfile.ZipInfo | None"], Any]

_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_WORKSHEET_BYTES = 536870912
_MAX_SHARED_STRINGS_BYTES = 536870912
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096
# The most rows a worksheet can have; a sheet whose row numbers run past it
# would make the reader invent empty rows without end.
_MAX_SHEET_ROWS = 1048576
# The reader pads every row up to its last cell, so one far-right cell per
# row costs thousands of cells: the cells read from one sheet are bounded too.
_MAX_SHEET_CELLS = 268435456

_LABEL = "XLSX"


def _validate_member_name(name: str) -> None:
    check_member_name(name, _LABEL, _MAX_MEMBER_NAME_BYTES)


def _check_workbook_member(info: zipfile.ZipInfo) -> None:
    name = info.filename
    size = info.file_size
    if name.startswith("xl/worksheets/") and size > _MAX_WORKSHEET_BYTES:
        raise ValueError(f"XLSX worksheet exceeds its decompression limit: {name}")
    if name == "xl/sharedStrings.xml" and size > _MAX_SHARED_STRINGS_BYTES:
        raise ValueError("XLSX shared strings exceed their decompression limit")


def _preflight_workbook(path: Path | IO[bytes]) -> None:
    """Refuse a package whose ZIP directory breaks a limit; reads no member data.

    ``path`` is the workbook's path or the workbook open for reading.
    """
    limits = PackageLimits(
        _MAX_ZIP_ENTRIES, _MAX_COMPRESSED_BYTES, _MAX_UNCOMPRESSED_BYTES, _MAX_MEMBER_BYTES,
        _MAX_COMPRESSION_RATIO, _MAX_MEMBER_NAME_BYTES,
    )
    preflight_package(path, _LABEL, limits, _check_workbook_member)


# What the workbook and ZIP readers raise for a package they cannot read: a
# missing part (KeyError), a broken reference (IndexError), bad XML (the XML
# parsers' errors are SyntaxErrors), a bad ZIP, a bad deflate stream, a cut
# file, values of the wrong kind.
_DAMAGED_PACKAGE = (
    zipfile.BadZipFile, KeyError, IndexError, SyntaxError, zlib.error, EOFError,
    AttributeError, TypeError, ValueError, OSError,
)


def _first_line(error: BaseException) -> str:
    if isinstance(error, KeyError) and error.args:
        text = str(error.args[0])
    else:
        text = str(error)
    return text.split("\n", 1)[0] or type(error).__name__


def _damaged(filepath: str, error: BaseException) -> Exception:
    """The error a caller sees for ``error`` of the readers, naming the file."""
    if isinstance(error, OSError) and error.errno is not None:
        # A failure of the file system, not of the content: of the workbook
        # (a spool's too, which is gone by now), unless it names another file.
        named = error.filename is not None and type(error) is not SpoolError
        return OSError(error.errno, error.strerror, error.filename if named else filepath)
    reason = _first_line(error)
    if error.__cause__ is not None:
        reason = f"{reason} ({_first_line(error.__cause__)})"
    return ValueError(f"XLSX file {shown(filepath)} is not a readable workbook: {reason}")


def _load_workbook(handle: Any, shared_strings: SharedStrings) -> Any:
    """The workbook of an open package file, its members read through a
    bounded archive and its cells' shared strings looked up in the table
    ``shared_strings`` makes (never read into memory)."""
    from openpyxl.reader.excel import ExcelReader
    from openpyxl.xml.constants import SHARED_STRINGS

    reader = ExcelReader(handle, read_only=True, data_only=True)
    # The reader opened the package with a plain archive (only its directory
    # has been read); every member is read through the bounded one instead.
    reader.archive.close()
    archive = reader.archive = BoundedZipFile(handle, _LABEL)

    def use_table() -> None:
        # The part the package's content types name, as the reader would read it.
        declared = reader.package.find(SHARED_STRINGS)
        info = None if declared is None else archive.getinfo(declared.PartName[1:])
        reader.shared_strings = shared_strings(archive, info)

    try:
        reader.read_strings = use_table
        reader.valid_files = archive.namelist()
        reader.read()
    except BaseException:
        archive.close()
        raise
    return reader.wb


def _cell_str(value: CellValue) -> str:
    if type(value) is str:
        return decode_cell_escapes(value)
    if type(value) is MissingSharedString:
        raise ValueError(f"names shared string {value.index}, which its shared-string table does not hold")
    return cell_text(value)


def _refused_cell(row: list | tuple, number: int, filepath: str) -> ValueError:
    """The refusal of the first cell of ``row`` (row ``number``) that gives no text."""
    for column, value in enumerate(row):
        try:
            _cell_str(value)
        except ValueError as error:
            return ValueError(
                f"XLSX file {shown(filepath)} is not a readable workbook: "
                f"cell {column_letters(column)}{number} {error}"
            )
    raise AssertionError("no cell of the row was refused")


class SheetRows:
    """The rows of the sheet ``options`` chooses, each a list of cell texts (an iterator).

    Spreadsheet regeneration reads its original through this same reader, so
    it sees exactly the rows (and the row numbering) the reader saw; once the
    first row was asked for, ``member`` names the package part the sheet was
    read from. Shared strings are looked up in an on-disk spool
    (``_SharedStringStore``), tested for ``cancellation`` while it fills. A
    package the readers cannot read raises a ``ValueError`` naming the file.
    ``close`` closes the workbook and removes the spool.
    """

    def __init__(self, filepath: str, options: TabularImportOptions, cancellation: Any = None) -> None:
        self.member: str | None = None
        self._cancellation = cancellation
        self._rows = self._read(filepath, options)

    def __iter__(self) -> SheetRows:
        return self

    def __next__(self) -> list:
        return next(self._rows)

    def close(self) -> None:
        self._rows.close()

    def _shared_strings(self, archive: zipfile.ZipFile, info: zipfile.ZipInfo | None) -> Any:
        self._store = _SharedStringStore(archive, info, self._cancellation)
        return self._store

    def _read(self, filepath: str, options: TabularImportOptions) -> Iterator[list]:
        self._store: _SharedStringStore | None = None
        try:
            with open_regular_file(filepath) as handle:
                try:
                    _preflight_workbook(handle)
                except zipfile.BadZipFile as error:
                    raise _damaged(filepath, error) from error
                except ValueError as error:
                    raise ValueError(f"XLSX file {shown(filepath)} is refused: {error}") from None
                try:
                    workbook = _load_workbook(handle, self._shared_strings)
                except _DAMAGED_PACKAGE as error:
                    raise _damaged(filepath, error) from error
                try:
                    yield from _sheet_rows(workbook, options, filepath, self)
                finally:
                    workbook.close()
        finally:
            if self._store is not None:
                self._store.close()


def iter_sheet_rows(filepath: str, options: TabularImportOptions, cancellation: Any = None) -> SheetRows:
    """The rows of the sheet ``options`` chooses, each a list of cell texts (see ``SheetRows``)."""
    return SheetRows(filepath, options, cancellation)


def _choose_sheet(workbook: Any, options: TabularImportOptions) -> Any:
    names = workbook.sheetnames
    if not names:
        return None
    if options.sheet_name:
        if options.sheet_name not in names:
            raise ValueError(f"XLSX sheet {shown(options.sheet_name)} does not resolve")
        return workbook[options.sheet_name]
    index = options.sheet_index
    if index < 0 or index >= len(names):
        raise ValueError(f"XLSX sheet index {shown_int(index)} does not resolve")
    return workbook[names[index]]


def _sheet_rows(
    workbook: Any, options: TabularImportOptions, filepath: str, reading: SheetRows
) -> Iterator[list]:
    sheet = _choose_sheet(workbook, options)
    if sheet is None:
        return
    reading.member = str(getattr(sheet, "_worksheet_path", "")).lstrip("/") or None
    try:
        # The stored dimension may be wrong or hostile: read what is there,
        # without padding every row to a claimed width.
        reset = getattr(sheet, "reset_dimensions", None)
        if reset is not None:
            reset()
        rows_read = iter(sheet.iter_rows(values_only=True))
    except _DAMAGED_PACKAGE as error:
        raise _damaged(filepath, error) from error
    rows = cells = 0
    while True:
        try:
            row = next(rows_read, None)
        except _DAMAGED_PACKAGE as error:
            raise _damaged(filepath, error) from error
        if row is None:
            return
        if not isinstance(row, (tuple, list)):
            raise TypeError(f"list object expected; got {type(row).__name__}")
        rows += 1
        cells += len(row)
        if rows > _MAX_SHEET_ROWS:
            raise ValueError(f"XLSX sheet has more than {_MAX_SHEET_ROWS} rows: {shown(filepath)}")
        if cells > _MAX_SHEET_CELLS:
            raise ValueError(f"XLSX sheet has more than {_MAX_SHEET_CELLS} cells: {shown(filepath)}")
        try:
            texts = [_cell_str(value) for value in row]
        except ValueError:
            raise _refused_cell(row, rows, filepath) from None
        yield texts


class XlsxExtractor(TabularExtractor):
    """One sheet of an XLSX workbook as a table of units."""

    _format_label = "xlsx"
    # A sheet reports every row up to its last used one: a lone cell at the
    # bottom of a sheet must not give a million empty units.
    _skips_rows_without_text = True

    def _rows(self) -> Iterator[list]:
        return iter_sheet_rows(self.filepath, self.options)


__all__ += ["_prepend"]
