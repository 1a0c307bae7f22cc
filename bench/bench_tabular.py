"""Tables: CSV and XLSX reading and writing, beside the plain libraries.

Reading a CSV table into units is set beside a bare ``csv.reader`` pass over
the same file (the floor any CSV reader pays); writing beside a bare
``csv.writer`` of the same rows. XLSX reading is set beside a bare openpyxl
read-only pass, writing beside a bare XlsxWriter constant-memory pass.
"""

from __future__ import annotations

import csv
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _common import best_of, units_count  # noqa: E402

from tesra.data.structure import BaseStructure, Data  # noqa: E402
from tesra.exporters import export_csv, export_xlsx  # noqa: E402
from tesra.parsers.csv.extraction import CsvExtractor  # noqa: E402
from tesra.parsers.xlsx.extraction import XlsxExtractor  # noqa: E402


def main() -> None:
    count = units_count(100_000)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-"))
    rows = [[f"u{n}", f"Hello world number {n}", f"Bonjour le monde {n}", "translated", ""] for n in range(count)]
    header = ["id", "en", "fr", "status", "comment"]
    table = work / "t.csv"
    with open(table, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    document = BaseStructure(
        source_locale="en", target_locale="fr",
        data={row[0]: Data(source=row[1], target=row[2]) for row in rows},
    )

    def bare_read():
        with open(table, encoding="utf-8-sig", newline="") as handle:
            for _ in csv.reader(handle):
                pass

    def read_units():
        for _ in CsvExtractor(str(table)).extract(runtime_placeholders=False, inline_placeholders=False):
            pass

    def bare_write():
        with open(work / "bare.csv", "w", encoding="utf-8", newline="") as handle:
            csv.writer(handle, lineterminator="\r\n").writerows(rows)

    def write_units():
        export_csv(document, work / "out.csv", resolve_placeholders=False)

    report("CSV read", count, best_of(3, read_units), best_of(3, bare_read), "csv.reader")
    report("CSV write", count, best_of(3, write_units), best_of(3, bare_write), "csv.writer")

    small = min(count, 20_000)
    book = work / "t.xlsx"
    part = BaseStructure(
        source_locale="en", target_locale="fr", data=dict(list(document.data.items())[:small])
    )
    export_xlsx(part, book)

    def bare_xlsx_read():
        import openpyxl

        workbook = openpyxl.load_workbook(book, read_only=True)
        for _ in workbook.worksheets[0].iter_rows(values_only=True):
            pass
        workbook.close()

    def xlsx_read():
        for _ in XlsxExtractor(str(book)).extract(runtime_placeholders=False, inline_placeholders=False):
            pass

    def bare_xlsx_write():
        import xlsxwriter

        workbook = xlsxwriter.Workbook(str(work / "bare.xlsx"), {"constant_memory": True})
        sheet = workbook.add_worksheet("Sheet1")
        for r, row in enumerate(rows[:small]):
            for c, value in enumerate(row):
                if value:
                    sheet.write_string(r, c, value)
        workbook.close()

    def xlsx_write():
        export_xlsx(part, work / "out.xlsx", resolve_placeholders=False)

    report("XLSX read", small, best_of(2, xlsx_read), best_of(2, bare_xlsx_read), "openpyxl read-only")
    report("XLSX write", small, best_of(2, xlsx_write), best_of(2, bare_xlsx_write), "XlsxWriter")


def report(what: str, count: int, ours: float, bare: float, against: str) -> None:
    print(
        f"{what}: {count} units in {ours:.3f} s ({count / ours:,.0f}/s); "
        f"bare {against} {bare:.3f} s; ratio {ours / bare:.2f}"
    )


if __name__ == "__main__":
    main()
