"""CSV files read into units through the shared tabular frame.

The file is UTF-8 (a leading byte-order mark is skipped), read with the
standard CSV dialect and no newline translation, so quoted fields keep their
line breaks exactly. The formula guard that the CSV writer puts before a
cell (``tabular.guard_csv_cell``) is taken off every cell, so a table reads
back exactly as it was written.

Bytes that are not UTF-8 and records the CSV reader refuses reach the caller
as a ``ValueError`` naming the file and the line.
"""

from __future__ import annotations

import codecs
import csv
from collections.abc import Iterator
from typing import TextIO

from tesra.core.checks import shown
from tesra.io.inputs import open_regular_text
from tesra.parsers.tabular_extraction import ExtractItem, TabularExtractor, TargetExtractRow
from tesra.tabular import _prepend, unguard_csv_cell

__all__ = [
    "CsvExtractor", "ExtractItem", "TargetExtractRow", "_prepend", "csv_cell_texts", "iter_csv_records",
]


# A physical line longer than this is refused rather than read whole into
# memory. The CSV reader's own field limit is raised to it, so a long field
# within a line is read, not refused.
_MAX_LINE_CHARACTERS = 64 * 1024 * 1024


def _allow_fields_up_to_the_line_limit() -> None:
    # The field limit is the CSV module's one process-wide setting: raise it,
    # never lower what someone else set.
    if csv.field_size_limit() < _MAX_LINE_CHARACTERS:
        csv.field_size_limit(_MAX_LINE_CHARACTERS)


def _bounded_lines(stream: TextIO, apostrophes: list[bool]) -> Iterator[str]:
    """The physical lines of ``stream``, each bounded; ``apostrophes[0]`` is set
    when a line holds an apostrophe."""
    readline = stream.readline
    limit = _MAX_LINE_CHARACTERS
    while True:
        line = readline(limit + 1)
        if not line:
            return
        if len(line) > limit:
            raise ValueError(f"CSV line exceeds {limit} characters")
        if "'" in line:
            apostrophes[0] = True
        yield line


def _unguarded(row: list[str]) -> list[str]:
    for position, cell in enumerate(row):
        if cell[:1] == "'":
            row[position] = unguard_csv_cell(cell)
    return row


def _line_breaks(data: bytes, after_cr: bool) -> int:
    """The line ends (LF, CR LF or a lone CR) in ``data``; ``after_cr``: the byte before was CR."""
    count = data.count(b"\n") + data.count(b"\r") - data.count(b"\r\n")
    if after_cr and data[:1] == b"\n":
        count -= 1
    return count


def _first_bad_byte(path: str) -> tuple[int, int, int]:
    """(line, byte offset, byte) of the first byte of ``path`` that is not UTF-8.

    Read again only to report a decoding failure: the text stream decodes
    ahead of the line being read, so its own error cannot tell the line.
    """
    decoder = codecs.getincrementaldecoder("utf-8")()
    offset = 0
    line = 1
    after_cr = False
    with open(path, "rb") as raw:
        while True:
            chunk = raw.read(1 << 20)
            pending = len(decoder.getstate()[0])
            try:
                decoder.decode(chunk, final=not chunk)
            except UnicodeDecodeError as error:
                bad = offset - pending + error.start
                before = chunk[: max(bad - offset, 0)]
                line += _line_breaks(before, after_cr)
                return line, bad, error.object[error.start]
            if not chunk:
                return line, offset, 0
            line += _line_breaks(chunk, after_cr)
            after_cr = chunk[-1:] == b"\r"
            offset += len(chunk)


def iter_csv_records(filepath: str) -> Iterator[list[str]]:
    """The records of a CSV file with their cells as written (formula guards kept).

    The file is opened at the first record and closed when the records end
    or the iterator is closed. Regeneration reads its original through this
    same function, so it sees exactly the records the reader saw.
    """
    _allow_fields_up_to_the_line_limit()
    with open_regular_text(filepath, "utf-8-sig", "") as stream:
        apostrophes = [False]
        records = csv.reader(_bounded_lines(stream, apostrophes))
        while True:
            try:
                row = next(records, None)
            except UnicodeDecodeError:
                line, offset, byte = _first_bad_byte(filepath)
                raise ValueError(
                    f"CSV file {shown(filepath)} is not UTF-8 text: byte 0x{byte:02x} "
                    f"at offset {offset} (line {line})"
                ) from None
            except (csv.Error, ValueError) as error:
                # The CSV reader counts the lines it has taken; a line
                # refused before it took it is the next one.
                line = records.line_num + (0 if isinstance(error, csv.Error) else 1)
                raise ValueError(
                    f"CSV file {shown(filepath)} cannot be read at line {line}: {error}"
                ) from None
            if row is None:
                return
            yield row


def csv_cell_texts(record: list[str]) -> list[str]:
    """The texts of a record's cells: each formula guard taken off (a new list)."""
    return _unguarded(list(record))


class CsvExtractor(TabularExtractor):
    """One CSV file as a table of units."""

    _format_label = "csv"

    def _rows(self) -> Iterator[list]:
        for record in iter_csv_records(self.filepath):
            yield _unguarded(record)
