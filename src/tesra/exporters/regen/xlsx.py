"""XLSX workbooks regenerated with a document's translations.

The package is copied member by member; the worksheet the reader read is
streamed row by row, and in each row that gave a unit the target cells
become inline strings holding the translation. Every other member, the
shared-string table included, is copied as its stored bytes stand (neither
inflated nor deflated again). A sheet as spreadsheet programs write it is
spliced (``xlsx_splice``): a row without a translation goes out as its
bytes stand; any other sheet goes through the XML rewrite.

Rows find their units under the ids the XLSX reader gave them: the reader
itself reads the sheet beside the rewrite (the same cell texts, the same
sheet, the same row numbering, rows without text included), and each
``row`` element of the worksheet is paired with the reader's row of the
same number.
"""

from __future__ import annotations

import functools
import re
import zipfile
from typing import IO, Any

from lxml import etree

from tesra.core.checks import path_text, shown
from tesra.core.errors import encode_error, xml_error
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.exporters.regen.provider import UnitProvider, collector_paused_for
from tesra.exporters.regen.tables import (
    TableLookup, import_options, report_no_target_column, table_layout, target_columns_for_layout,
)
from tesra.exporters.regen.xlsx_splice import (
    MalformedSheet, SplicedRow, inline_string_cell, plain_sheet, splice_sheet, spliced_row,
)
from tesra.exporters.regen.xml_rewrite import (
    XML_NS, check_xml_text, stream_xml_rewrite_stream, xml_carries,
)
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import open_regular_file
from tesra.io.zip_package import check_member_name, copy_member_as_stored, member_info_copy, open_member
from tesra.parsers.xlsx.extraction import XlsxExtractor, iter_sheet_rows
from tesra.tabular import column_letters, column_reference_to_index, encode_cell_escapes

__all__ = ["regen_xlsx_file"]

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_ROW = "{%s}row" % SHEET_NS
_CELL = "{%s}c" % SHEET_NS
_LABEL = "XLSX"

_MAX_OUTPUT_WORKSHEET_BYTES = 4294967296
_MAX_ROW_COLUMNS = 16384
_MAX_CELL_CHARACTERS = 32767

Structure = BaseStructure | StreamingStructure

_LETTERS_RE = re.compile(r"[A-Za-z]+")
_EDGE_SPACE = re.compile(r"^\s|\s$")
_DIGITS = "0123456789"


@functools.lru_cache(maxsize=1024)
def _column_index(letters: str) -> int:
    return column_reference_to_index(letters)


def _columns_of(references: list[str | None]) -> list[int]:
    """The column of each cell of a row from its reference, numbered as the
    workbook reader numbers them (a cell without one follows the last)."""
    columns = []
    column = -1
    for reference in references:
        letters = _LETTERS_RE.match(reference or "")
        column = _column_index(letters.group(0)) if letters else column + 1
        if column >= _MAX_ROW_COLUMNS:
            raise ValueError(f"XLSX cell column exceeds the {_MAX_ROW_COLUMNS}-column worksheet limit")
        columns.append(column)
    return columns


def _cell_columns(row: Any) -> list[tuple[int, Any]]:
    """(column, cell) of each cell, numbered as the workbook reader numbers them."""
    cells = [cell for cell in row if cell.tag == _CELL]
    return list(zip(_columns_of([cell.get("r") for cell in cells]), cells))


def _ensure_cell(row: Any, column: int, row_number: int) -> Any:
    if not 0 <= column < _MAX_ROW_COLUMNS:
        raise ValueError(f"XLSX target column exceeds the {_MAX_ROW_COLUMNS}-column worksheet limit")
    cells = _cell_columns(row)
    for found, cell in cells:
        if found == column:
            return cell
    cell = etree.Element(_CELL)
    cell.set("r", f"{column_letters(column)}{row.get('r') or row_number}")
    for found, existing in cells:
        if found > column:
            existing.addprevious(cell)
            break
    else:
        if cells:
            last = cells[-1][1]
            last.addnext(cell)
            cell.tail, last.tail = last.tail, None
        else:
            row.append(cell)
    return cell


def _check_replacement(value: str, path: str) -> None:
    if len(value) > _MAX_CELL_CHARACTERS:
        raise ValueError(f"XLSX replacement exceeds Excel's {_MAX_CELL_CHARACTERS}-character limit")
    check_xml_text(value, _LABEL, path)


def _set_inline_string(cell: Any, value: str, path: str) -> None:
    _check_replacement(value, path)
    tail = cell.tail
    reference, style = cell.get("r"), cell.get("s")
    cell.clear()
    if reference is not None:
        cell.set("r", reference)
    if style is not None:
        cell.set("s", style)
    cell.set("t", "inlineStr")
    inline = etree.SubElement(cell, "{%s}is" % SHEET_NS)
    text = etree.SubElement(inline, "{%s}t" % SHEET_NS)
    if value and _EDGE_SPACE.search(value):
        text.set("{%s}space" % XML_NS, "preserve")
    text.text = encode_cell_escapes(value)
    cell.tail = tail


class _RowPairing:
    """Pairs each ``row`` element with the reader's row of the same number."""

    def __init__(self, table_rows: Any, lookup: TableLookup | None, path: str) -> None:
        self._rows = table_rows
        self._lookup = lookup
        self._path = path
        self._counter = 1
        self._last = 0

    def _take(self) -> Any:
        item = next(self._rows, None)
        if item is None:
            raise self.mismatch()
        return item

    def mismatch(self) -> ValueError:
        return ValueError(
            f"XLSX file {shown(self._path)} could not be regenerated: its worksheet rows do not "
            "line up with the rows its reader gives"
        )

    def _refuse_duplicate_columns(
        self, references: list[str | None], row_number: str | None, columns: list[int] | None,
    ) -> None:
        # The reader keeps the last cell of a column and the rewrite would
        # fill the first: a translation would be lost without a word.
        if len(references) < 2:
            return
        if columns is not None:
            if len(set(columns)) == len(columns):
                return
        elif None not in references:
            letters = {reference.rstrip(_DIGITS).upper() for reference in references}  # type: ignore[union-attr]
            if len(letters) == len(references) and "" not in letters:
                joined = "".join(letters)
                if joined.isascii() and joined.isalpha():
                    return  # distinct plain letters: distinct columns
        seen: set[int] = set()
        for column, reference in zip(_columns_of(references) if columns is None else columns, references):
            if column in seen:
                letters = column_letters(column)
                shown_reference = reference or letters + (row_number or "")
                raise ValueError(
                    f"XLSX row contains duplicate cell column {letters} "
                    f"(cell {shown(shown_reference)}): {shown(self._path)}"
                )
            seen.add(column)

    def _replacements(
        self, references: list[str | None], number_text: str | None, columns: list[int] | None = None,
    ) -> tuple[int, list]:
        """The row's number and the (column, text) replacements of the reader's
        row paired with it; ``columns``, those of the references when known."""
        self._refuse_duplicate_columns(references, number_text, columns)
        if number_text is None:
            number = self._last + 1
        else:
            try:
                number = int(number_text)
            except ValueError:
                number = int(float(number_text))
        self._last = number
        while self._counter < number:
            self._take()
            self._counter += 1
        if self._counter > number:
            return number, []  # the reader passes over a row numbered below one already read
        self._counter += 1
        index, _, text = self._take()
        if index is None or self._lookup is None:
            return number, []
        return number, self._lookup.replacements(index, text)

    def rewrite(self, row: Any) -> None:
        """The row element rewritten in place (the XML rewrite's record)."""
        if row.tag != _ROW:
            return
        references = [cell.get("r") for cell in row.iterchildren(_CELL)]
        number, replacements = self._replacements(references, row.get("r"))
        for column, replacement in replacements:
            _set_inline_string(_ensure_cell(row, column, number), replacement, self._path)

    def splice(self, row: SplicedRow) -> bytes | None:
        """The row's new bytes, or None when it keeps its own (the splice's record)."""
        references = row.references()
        columns = _columns_of(references)
        number, replacements = self._replacements(references, row.number_text, columns)
        if not replacements:
            return None
        changes: list[tuple[int, bytes]] = []
        for column, replacement in replacements:
            if not 0 <= column < _MAX_ROW_COLUMNS:
                raise ValueError(f"XLSX target column exceeds the {_MAX_ROW_COLUMNS}-column worksheet limit")
            _check_replacement(replacement, self._path)
            if column in columns:
                where = columns.index(column)
                style = row.cell(where)[2]
                changes.append((where, inline_string_cell(references[where], style, replacement)))
            else:
                reference = f"{column_letters(column)}{row.number_text or number}"
                changes.append((-1 - column, inline_string_cell(reference, None, replacement)))
        return spliced_row(row, changes, columns)

    def finish(self) -> None:
        for index, _, text in self._rows:
            if index is not None:
                raise self.mismatch()


class _BoundedWriter:
    def __init__(self, stream: IO[bytes], limit: int, label: str, cancellation: Any) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_written = 0

    def write(self, value: bytes) -> int:
        raise_if_cancelled(self._cancellation)
        if self.bytes_written + len(value) > self._limit:
            raise ValueError(f"{self._label} exceeds its output size limit")
        written = self._stream.write(value)
        self.bytes_written += len(value)
        return written

    def flush(self) -> None:
        pass


def regen_xlsx_file(
    document: Structure, original_filepath: object, output_path: object, *, target_locale: str | None,
    cancellation: Any, resolve_placeholders: bool, source_locale: str, **option_values: Any,
) -> None:
    source_path = path_text(original_filepath)
    options = import_options(option_values)
    try:
        with collector_paused_for(document):
            _regen_xlsx(document, source_path, output_path, options, target_locale, cancellation,
                        resolve_placeholders, source_locale)
    except UnicodeEncodeError as error:
        raise encode_error(path_text(output_path), error) from None


def _regen_xlsx(
    document: Structure, source_path: str, output_path: object, options: Any, target_locale: str | None,
    cancellation: Any, resolve_placeholders: bool, source_locale: str,
) -> None:
    rows = iter_sheet_rows(source_path, options, cancellation)
    try:
        raise_if_cancelled(cancellation)
        first = next(rows, None)
        member = rows.member
        with UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation) as provider:
            pairing = None
            lookup = None
            if first is not None and member is not None:
                check_member_name(member, _LABEL, 4096)
                layout = table_layout(document, first, options, source_locale, target_locale, "xlsx", source_path)
                columns = target_columns_for_layout(document, layout, target_locale)
                lookup = (TableLookup(document, provider, layout, columns, "xlsx", resolve_placeholders,
                                       xml_carries)
                          if columns else None)
                pairing = _RowPairing(XlsxExtractor.iter_rows(first, rows, layout), lookup, source_path)
            _write_package(source_path, output_path, member, pairing, cancellation)
            if lookup is not None:
                lookup.report(source_path)
            elif pairing is not None:
                report_no_target_column(source_path, document, target_locale)
    finally:
        rows.close()


def _write_package(source_path: str, output_path: object, member: str | None,
                   pairing: _RowPairing | None, cancellation: Any) -> None:
    with open_regular_file(source_path) as handle, zipfile.ZipFile(handle) as source, atomic_output_path(
        output_path, "wb", cancellation=cancellation
    ) as out, zipfile.ZipFile(out, "w", allowZip64=True) as target:
        target.comment = source.comment
        infos = source.infolist()
        if pairing is not None and member not in {info.filename for info in infos}:
            raise pairing.mismatch()
        for info in infos:
            raise_if_cancelled(cancellation)
            if pairing is None or info.filename != member:
                # Every part but the sheet goes out as its bytes stand.
                try:
                    copy_member_as_stored(handle, info, target, cancellation)
                except zipfile.BadZipFile as error:
                    raise ValueError(f"XLSX file {shown(source_path)} could not be regenerated: {error}") from None
                continue
            with open_member(source, info, _LABEL) as reader:
                spliced = plain_sheet(reader)
            label = f"XLSX worksheet {info.filename}"
            with open_member(source, info, _LABEL) as reader, target.open(
                member_info_copy(info), "w", force_zip64=True
            ) as raw_writer:
                writer = _BoundedWriter(raw_writer, _MAX_OUTPUT_WORKSHEET_BYTES, label, cancellation)
                if spliced:
                    try:
                        splice_sheet(reader, writer.write, pairing.splice)
                    except MalformedSheet as error:
                        raise ValueError(f"XLSX file {shown(source_path)} is not a readable workbook: {error}") from None
                else:
                    try:
                        stream_xml_rewrite_stream(
                            reader, writer, record_name="row", rewrite_record=pairing.rewrite,
                            cancellation=cancellation,
                        )
                    except etree.XMLSyntaxError as error:
                        raise xml_error(source_path, error) from None
            pairing.finish()
