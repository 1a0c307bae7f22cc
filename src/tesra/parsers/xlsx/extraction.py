"""XLSX workbooks read into units through the shared tabular frame.

Before the workbook reader sees a file, its ZIP directory is checked against
fixed limits (entry count, sizes, compression ratio, entry names, no
encrypted or symbolic-link entries), so a hostile package is refused before
anything is decompressed. One sheet is then read row by row, every cell
turned into text by ``tabular.cell_text``.
"""

from __future__ import annotations

import os
import stat
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any, TypeAlias

from tesra.core.checks import shown, shown_int
from tesra.parsers.tabular_extraction import ExtractItem, TabularExtractor, TargetExtractRow
from tesra.tabular import TabularImportOptions, _prepend, cell_text

__all__ = ["XlsxExtractor", "ExtractItem", "TargetExtractRow", "CellValue", "iter_sheet_rows"]

CellValue: TypeAlias = Any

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


def _validate_member_name(name: str) -> None:
    candidate = name[:-1] if name.endswith("/") else name
    parts = candidate.split("/")
    unsafe = (
        not candidate
        or len(name.encode("utf-8", "surrogatepass")) > _MAX_MEMBER_NAME_BYTES
        or name.startswith("/")
        or "\\" in name
        or "\x00" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in parts)
    )
    if unsafe:
        raise ValueError(f"unsafe XLSX ZIP entry: {_quoted(name)}")


def _quoted(name: str) -> str:
    if len(name) > 200:
        return f"{name[:200]!r}... ({len(name)} characters)"
    return repr(name)


def _preflight_workbook(path: Path) -> None:
    """Refuse a package whose ZIP directory breaks a limit; reads no member data."""
    if os.stat(path).st_size > _MAX_COMPRESSED_BYTES:
        raise ValueError("XLSX package exceeds its compressed size limit")
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        if len(infos) > _MAX_ZIP_ENTRIES:
            raise ValueError(f"XLSX package has more than {_MAX_ZIP_ENTRIES} ZIP entries")
        seen: set[str] = set()
        compressed_total = 0
        uncompressed_total = 0
        for info in infos:
            name = info.filename
            _validate_member_name(name)
            if name in seen:
                raise ValueError(f"duplicate XLSX ZIP entry: {name}")
            seen.add(name)
            if info.flag_bits & 0x1:
                raise ValueError("encrypted XLSX ZIP entries are not supported")
            if stat.S_IFMT(info.external_attr >> 16) == stat.S_IFLNK:
                raise ValueError(f"symbolic-link XLSX ZIP entry is not supported: {name}")
            size = info.file_size
            compressed = info.compress_size
            if size > _MAX_MEMBER_BYTES:
                raise ValueError(f"XLSX ZIP entry exceeds its size limit: {name}")
            if name.startswith("xl/worksheets/") and size > _MAX_WORKSHEET_BYTES:
                raise ValueError(f"XLSX worksheet exceeds its decompression limit: {name}")
            if name == "xl/sharedStrings.xml" and size > _MAX_SHARED_STRINGS_BYTES:
                raise ValueError("XLSX shared strings exceed their decompression limit")
            compressed_total += compressed
            uncompressed_total += size
            if compressed_total > _MAX_COMPRESSED_BYTES:
                raise ValueError("XLSX package exceeds its compressed size limit")
            if uncompressed_total > _MAX_UNCOMPRESSED_BYTES:
                raise ValueError("XLSX package exceeds its decompression limit")
            if size and (compressed == 0 or size / compressed > _MAX_COMPRESSION_RATIO):
                raise ValueError(f"suspicious compression ratio in XLSX ZIP entry: {name}")


def _cell_str(value: CellValue) -> str:
    return cell_text(value)


def iter_sheet_rows(filepath: str, options: TabularImportOptions) -> Iterator[list]:
    """The rows of the sheet ``options`` chooses, each a list of cell texts.

    Spreadsheet regeneration reads its original through this same function,
    so it sees exactly the rows (and the row numbering) the reader saw.
    """
    _preflight_workbook(Path(filepath))
    import openpyxl

    workbook = openpyxl.load_workbook(filepath, read_only=True, data_only=True)
    try:
        names = workbook.sheetnames
        if not names:
            return
        if options.sheet_name:
            if options.sheet_name not in names:
                raise ValueError(f"XLSX sheet {shown(options.sheet_name)} does not resolve")
            sheet = workbook[options.sheet_name]
        else:
            index = options.sheet_index
            if index < 0 or index >= len(names):
                raise ValueError(f"XLSX sheet index {shown_int(index)} does not resolve")
            sheet = workbook[names[index]]
        # The stored dimension may be wrong or hostile: read what is there,
        # without padding every row to a claimed width.
        reset = getattr(sheet, "reset_dimensions", None)
        if reset is not None:
            reset()
        rows = cells = 0
        for row in sheet.iter_rows(values_only=True):
            if not isinstance(row, (tuple, list)):
                raise TypeError(f"list object expected; got {type(row).__name__}")
            rows += 1
            cells += len(row)
            if rows > _MAX_SHEET_ROWS:
                raise ValueError(f"XLSX sheet has more than {_MAX_SHEET_ROWS} rows")
            if cells > _MAX_SHEET_CELLS:
                raise ValueError(f"XLSX sheet has more than {_MAX_SHEET_CELLS} cells")
            yield [_cell_str(value) for value in row]
    finally:
        workbook.close()


class XlsxExtractor(TabularExtractor):
    """One sheet of an XLSX workbook as a table of units."""

    _format_label = "xlsx"

    def _rows(self) -> Iterator[list]:
        return iter_sheet_rows(self.filepath, self.options)


__all__ += ["_prepend"]
