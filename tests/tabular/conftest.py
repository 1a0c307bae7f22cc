from __future__ import annotations

import pytest


@pytest.fixture
def write_csv(tmp_path):
    """Write bytes (or text, as UTF-8) to a CSV file and return its path text."""

    def write(content, name="table.csv"):
        path = tmp_path / name
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return str(path)

    return write


@pytest.fixture
def write_xlsx(tmp_path):
    """Write sheets of rows with openpyxl and return the workbook's path text."""

    def write(sheets, name="book.xlsx"):
        import openpyxl

        book = openpyxl.Workbook()
        book.remove(book.active)
        for title, rows in sheets.items():
            sheet = book.create_sheet(title)
            for row in rows:
                sheet.append(row)
        path = tmp_path / name
        book.save(path)
        return str(path)

    return write
