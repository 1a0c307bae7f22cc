"""regen.po of a catalogue from the table another tool made of it (a row per
entry: its references as the location column, its message, its
translation; no context), whole and streamed.

A table's stream cannot be read again, so what a look-up by message
compares is recorded as the stream is read. The same units are also
regenerated from the library's XLIFF of them (which keeps no references),
whole and streamed (a stream that is read again from its file). A fifth of
the messages recur in two contexts told apart by the table's references
alone, which the table's routes weigh on top. The figures to watch: the
streamed table over the streamed XLIFF (goal: within 2x), and over the
whole table beside the streamed XLIFF over the whole XLIFF. Runs are
interleaved, best of R, at N and 10N entries (the time at 10N over N:
about 10x).

    python bench/bench_regen_po_from_table.py [--entries 4000] [--rounds 3] [--xlsx]
"""

from __future__ import annotations

import argparse
import csv
import logging
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tesra  # noqa: E402
from _common import interleaved_best  # noqa: E402
from tesra.parse.write import regen  # noqa: E402

HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'


def _entries(count: int) -> list[tuple[str | None, str, str, str]]:
    """(context, message, reference, translation) of ``count`` entries."""
    entries = []
    for n in range(count):
        group = n // 2 if n % 10 < 4 else n
        context = f"context {n % 2}" if n % 10 < 4 else None
        entries.append((context, f"Message number {group}", f"app/module{n % 97}.py:{n}",
                        f"Message numéro {group}" + (f" ({n % 2})" if context else "")))
    return entries


def _write(work: pathlib.Path, count: int, workbook: bool) -> tuple[pathlib.Path, pathlib.Path, pathlib.Path]:
    entries = _entries(count)
    original = work / f"original-{count}.po"
    original.write_text(HEADER + "".join(
        f"\n#: {reference}\n" + (f'msgctxt "{context}"\n' if context else "") + f'msgid "{message}"\nmsgstr ""\n'
        for context, message, reference, _ in entries), encoding="utf-8")
    rows = [["location", "source", "target"]] + [[reference, message, text]
                                                 for _, message, reference, text in entries]
    if workbook:
        import openpyxl

        table = work / f"table-{count}.xlsx"
        book = openpyxl.Workbook(write_only=True)
        sheet = book.create_sheet()
        for row in rows:
            sheet.append(row)
        book.save(table)
    else:
        table = work / f"table-{count}.csv"
        with open(table, "w", encoding="utf-8", newline="") as stream:
            csv.writer(stream).writerows(rows)
    xliff = work / f"table-{count}.xlf"
    tesra.write.xliff(tesra.parse.file(str(table)), str(xliff))
    return original, table, xliff


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--xlsx", action="store_true", help="the table as a workbook")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the entries left are told; not the figure here
    read = tesra.stream.xlsx if args.xlsx else tesra.stream.csv
    with tempfile.TemporaryDirectory() as directory:
        work = pathlib.Path(directory)
        times: dict[int, dict[str, float]] = {}
        for count in (args.entries, args.entries * 10):
            original, table, xliff = _write(work, count, args.xlsx)
            output = str(work / "out.po")
            whole_table = tesra.parse.file(str(table))
            whole_xliff = tesra.parse.file(str(xliff))
            times[count] = interleaved_best({
                "table whole": lambda: regen.po(whole_table, str(original), output),
                "table streamed": lambda: regen.po(read(str(table), "en", "fr"), str(original), output),
                "xliff whole": lambda: regen.po(whole_xliff, str(original), output),
                "xliff streamed": lambda: regen.po(tesra.stream.file(str(xliff)), str(original), output),
            }, args.rounds)
        small, large = times[args.entries], times[args.entries * 10]
        for name in small:
            print(f"{name:15} {args.entries:>7} entries {small[name]:7.3f} s   {args.entries * 10:>7} entries "
                  f"{large[name]:7.3f} s   ratio {large[name] / small[name]:5.1f}x")
        for count, figures in times.items():
            print(f"{count:>7} entries: streamed table / streamed XLIFF "
                  f"{figures['table streamed'] / figures['xliff streamed']:.2f}x;  streamed / whole: table "
                  f"{figures['table streamed'] / figures['table whole']:.2f}x, XLIFF "
                  f"{figures['xliff streamed'] / figures['xliff whole']:.2f}x")


if __name__ == "__main__":
    main()
