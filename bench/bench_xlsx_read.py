"""XLSX reading of an ordinary workbook, beside openpyxl's read-only row loop.

A workbook as a spreadsheet program saves it (every text a shared string):
N rows (100,000 by default) of four columns, an id, a source, a target and
a short note whose few values repeat, as status and comment columns do, so
that the cells look early entries of the shared-string table up again and
again, out of order. ``parse.xlsx`` reads it into units; the comparison is
a bare openpyxl read-only pass over the rows of the same file. Both run in
turn, round after round, and the best time of each is compared: the goal is
at most 1.1x. The same is measured over a workbook whose every string is
distinct (no repeats), which must not be slower.

    bench_xlsx_read.py [N]
"""

from __future__ import annotations

import pathlib
import sys
import tempfile
import zipfile
from xml.sax.saxutils import escape

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _common import interleaved_best, units_count  # noqa: E402
from bench_xlsx_shared_strings import MEMBERS, NS  # noqa: E402

# The notes' few hundred values repeat through the rows: more than a small
# cache of recent entries holds between two uses of one value.
NOTES = tuple(f"{kind} on screen {screen}" for kind in ("Button", "Menu item", "Tooltip", "Title")
              for screen in range(50))
GOAL = 1.1


def build(path: str | pathlib.Path, rows: int, repeated_notes: bool) -> None:
    """The workbook, its texts in a shared-string table as a spreadsheet
    program saves one: each distinct text once, in the order first used."""
    positions: dict[str, int] = {}

    def cell(reference: str, text: str) -> str:
        position = positions.setdefault(text, len(positions))
        return f'<c r="{reference}" t="s"><v>{position}</v></c>'

    def row(number: int, texts: tuple[str, ...]) -> str:
        return f'<row r="{number}">' + "".join(cell(f"{column}{number}", text)
                                                for column, text in zip("ABCD", texts)) + "</row>"

    sheet = [row(1, ("id", "en", "de", "note"))]
    for n in range(rows):
        note = NOTES[(n * 7) % len(NOTES)] if repeated_notes else f"Note for row {n}"
        sheet.append(row(n + 2, (f"panel.{n}", f"Open the settings panel number {n} and choose a language",
                                 f"Öffnen Sie das Einstellungsfeld Nummer {n}", note)))
    strings = "".join(f"<si><t>{escape(text)}</t></si>" for text in positions)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in MEMBERS.items():
            archive.writestr(name, text)
        archive.writestr("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{NS}"><dimension ref="A1:D{rows + 1}"/>'
                                                     f'<sheetData>{"".join(sheet)}</sheetData></worksheet>')
        archive.writestr("xl/sharedStrings.xml", f'<sst xmlns="{NS}" uniqueCount="{len(positions)}">{strings}</sst>')


def tesra_read(path: str) -> int:
    import tesra.parse

    return len(tesra.parse.xlsx(path, progress=False).data)


def openpyxl_read(path: str) -> int:
    """The bare pass: openpyxl's read-only rows of the first sheet, as values."""
    import openpyxl

    book = openpyxl.load_workbook(path, read_only=True)
    rows = sum(1 for _ in book.worksheets[0].iter_rows(values_only=True))
    book.close()
    return rows


def main() -> None:
    rows = units_count(100_000)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-"))
    for repeated, shape in ((True, "a note column of repeated values"), (False, "every string distinct")):
        path = work / "book.xlsx"
        build(path, rows, repeated)
        best = interleaved_best({"tesra": lambda: tesra_read(str(path)), "openpyxl": lambda: openpyxl_read(str(path))},
                                rounds=5)
        ratio = best["tesra"] / best["openpyxl"]
        print(
            f"parse.xlsx, {rows:,} rows of four columns, {shape}: {best['tesra']:.2f} s; "
            f"openpyxl read-only row loop {best['openpyxl']:.2f} s; ratio {ratio:.2f} "
            f"(goal at most {GOAL}: {'met' if ratio <= GOAL else 'missed'})"
        )
        path.unlink()
    work.rmdir()


if __name__ == "__main__":
    main()
