"""CSV files read into units through the shared tabular frame.

The file is UTF-8 (a leading byte-order mark is skipped), read with the
standard CSV dialect and no newline translation, so quoted fields keep their
line breaks exactly.
"""

from __future__ import annotations

import csv
from collections.abc import Iterator
from typing import TextIO

from tesra.parsers.tabular_extraction import ExtractItem, TabularExtractor, TargetExtractRow
from tesra.tabular import _prepend

__all__ = ["CsvExtractor", "ExtractItem", "TargetExtractRow", "_prepend"]


# A physical line longer than this is refused rather than read whole into
# memory (a field is capped far lower by the CSV reader's own field limit).
_MAX_LINE_CHARACTERS = 64 * 1024 * 1024


def _bounded_lines(stream: TextIO) -> Iterator[str]:
    readline = stream.readline
    limit = _MAX_LINE_CHARACTERS
    while True:
        line = readline(limit + 1)
        if not line:
            return
        if len(line) > limit:
            raise ValueError(f"CSV line exceeds {limit} characters")
        yield line


class CsvExtractor(TabularExtractor):
    """One CSV file as a table of units."""

    _format_label = "csv"

    def _rows(self) -> Iterator[list]:
        with open(self.filepath, encoding="utf-8-sig", newline="") as stream:
            yield from csv.reader(_bounded_lines(stream))
