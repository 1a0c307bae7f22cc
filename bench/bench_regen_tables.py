"""Regeneration of CSV, XLSX and JSON i18n beside a read of the same file.

The originals are shaped as tools write them (``tool_shaped``: a CSV with
quoted fields, line breaks in cells and CR LF record ends; a workbook with
shared strings, rich-text runs, styles and three sheets; a nested JSON
catalogue with plurals and placeholders). Each is read into a document,
every unit translated, and the original regenerated from that document.
Regeneration and a read of the same original (``tesra.parse.<format>``) run
in one process, interleaved, best of N; the ratio regeneration/read is the
figure to watch (goal: within 2x), and the time at 10x the units over the
time at the smaller size shows whether regeneration stays linear (goal:
about 10x).

    python bench/bench_regen_tables.py [--units 10000] [--rounds 3] [--large] [--formats csv,xlsx,json]

``--large`` adds a run at 100x the units.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tool_shaped  # noqa: E402
from _common import interleaved_best  # noqa: E402

WRITERS = {"csv": tool_shaped.write_csv, "xlsx": tool_shaped.write_xlsx, "json": tool_shaped.write_json}
# The file suffix of each kind and the name of its reader and regeneration.
SUFFIXES = {"csv": ".csv", "xlsx": ".xlsx", "json": ".json"}
ROUTINES = {"csv": "csv", "xlsx": "xlsx", "json": "json_i18n"}
TARGET = {"csv": "de-DE", "xlsx": "de-DE", "json": "de"}


def kind_of(path: str) -> str:
    suffix = os.path.splitext(path)[1]
    return next(kind for kind, known in SUFFIXES.items() if known == suffix)


def read(kind: str, path: str):
    import tesra.parse

    return getattr(tesra.parse, ROUTINES[kind])(path, progress=False)


def translated(kind: str, path: str):
    """The original read, every unit translated into the target column or locale."""
    document = read(kind, path)
    for unit in document.data.values():
        unit.target = "Übersetzt: " + unit.source
        unit.targets.clear()
    document.target_locale = TARGET[kind]
    return document


def write_translated(kind: str, original: str, path: str) -> None:
    """The translated document of ``original`` in the native text format."""
    import tesra.write

    tesra.write.tesra(translated(kind, original), path)


def regenerate(kind: str, document, original: str, output: str) -> None:
    from tesra.parse.write import regen

    getattr(regen, ROUTINES[kind])(document, original, output)


def measure(kind: str, work: pathlib.Path, count: int, rounds: int) -> tuple[float, float]:
    original = str(work / f"original-{count}{SUFFIXES[kind]}")
    WRITERS[kind](original, count)
    document = translated(kind, original)
    output = str(work / f"out-{count}{SUFFIXES[kind]}")
    best = interleaved_best({
        "read": lambda: read(kind, original),
        "regen": lambda: regenerate(kind, document, original, output),
    }, rounds)
    del document
    os.unlink(original)
    pathlib.Path(output).unlink(missing_ok=True)
    return best["read"], best["regen"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=10_000, help="units of the smaller file (default 10000)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="also run at 100x the units")
    parser.add_argument("--formats", default="csv,xlsx,json")
    arguments = parser.parse_args()
    sizes = [arguments.units, 10 * arguments.units] + ([100 * arguments.units] if arguments.large else [])
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-regen-tables-"))
    try:
        print(f"{'format':6s} {'units':>9s} {'read s':>8s} {'regen s':>8s} {'regen/read':>10s}  regen growth")
        for kind in arguments.formats.split(","):
            first = None
            for count in sizes:
                seconds_read, made = measure(kind, work, count, arguments.rounds)
                growth = "" if first is None else f"{made / first:.1f}x for {count // sizes[0]}x"
                first = made if first is None else first
                print(f"{kind:6s} {count:>9,d} {seconds_read:>8.3f} {made:>8.3f} {made / seconds_read:>9.2f}x  "
                      f"{growth}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
