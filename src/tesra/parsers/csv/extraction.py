"""CSV files read into units through the shared tabular frame.

The file is UTF-8 (a leading byte-order mark is skipped), read with the
standard CSV dialect and no newline translation, so quoted fields keep their
line breaks exactly.
"""

from __future__ import annotations

import csv
from collections.abc import Iterator

from tesra.parsers.tabular_extraction import ExtractItem, TabularExtractor, TargetExtractRow
from tesra.tabular import _prepend

__all__ = ["CsvExtractor", "ExtractItem", "TargetExtractRow", "_prepend"]


class CsvExtractor(TabularExtractor):
    """One CSV file as a table of units."""

    _format_label = "csv"

    def _rows(self) -> Iterator[list]:
        with open(self.filepath, encoding="utf-8-sig", newline="") as stream:
            yield from csv.reader(stream)
