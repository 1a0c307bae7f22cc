"""Streamed regeneration of an original that repeats one text many times.

Two shapes of a memory without ``tuid``s (its records found by their text),
each at two sizes so that the growth shows (about 2x for 2x when the work
grows with the copies, 4x with their square):

- half of the units one text, the original shuffled, regenerated from the
  stream of the translated memory in order; beside it the same original in
  its own order, the figure to match (goal: within 2x);
- an original of N copies of one text against a stream holding N / 2 of
  them (the later records take the last copy again); beside it a stream
  of all N copies, each record's own in order (goal: within 2x), and the
  document of N / 2 whole.

    python bench/bench_regen_repeated_text.py [--units 5000,10000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import random
import tempfile

import tesra
from tesra.parse.write import regen

from _common import interleaved_best

REPEATED = "Open the file menu and choose Save as to keep a copy."
HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" creationtoolversion="1" '
        'datatype="plaintext" segtype="sentence" adminlang="en" srclang="en" o-tmf="t"/><body>\n')


def write_tmx(path: pathlib.Path, sources: list[str], target: str = "old") -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write(HEAD)
        for source in sources:
            out.write(f'<tu><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg>'
                      "</tuv></tu>\n")
        out.write("</body></tmx>\n")


def translated(base: pathlib.Path, name: str, sources: list[str]) -> pathlib.Path:
    original = base / f"{name}-source.tmx"
    write_tmx(original, sources)
    document = tesra.parse.tmx(str(original), target_language="fr", progress=False)
    for number, unit in enumerate(document.data.values()):
        unit.target = f"new {number} {unit.source}"
    path = base / f"{name}-translated.tmx"
    tesra.write.tmx(document, str(path))
    return path


def streamed(document: pathlib.Path, original: pathlib.Path, out: pathlib.Path):
    return lambda: regen.tmx(tesra.stream.tmx(str(document), target_language="fr"), str(original), str(out),
                             target_locale="fr")


def whole(document: pathlib.Path, original: pathlib.Path, out: pathlib.Path):
    parsed = tesra.parse.tmx(str(document), target_language="fr", progress=False)
    return lambda: regen.tmx(parsed, str(original), str(out), target_locale="fr")


def report(shape: str, best: dict[str, float], against: str) -> None:
    for name, seconds in best.items():
        print(f"{shape}, {name}: {seconds:.2f} s ({seconds / best[against]:.2f}x {against})", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default="5000,10000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    logging.getLogger("tesra").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as folder:
        base = pathlib.Path(folder)
        out = base / "out.tmx"
        for units in (int(each) for each in args.units.split(",")):
            sources = [REPEATED if n % 2 else f"Unit {n} of the memory." for n in range(units)]
            document = translated(base, f"half-{units}", sources)
            in_order = base / f"half-{units}-in-order.tmx"
            write_tmx(in_order, sources)
            random.Random(7).shuffle(sources)
            shuffled = base / f"half-{units}-shuffled.tmx"
            write_tmx(shuffled, sources)
            best = interleaved_best({
                "in order": streamed(document, in_order, out),
                "shuffled": streamed(document, shuffled, out),
                "shuffled, whole": whole(document, shuffled, out),
            }, args.rounds)
            report(f"half one text, {units} units", best, "in order")
            document = translated(base, f"copies-{units}", [REPEATED] * (units // 2))
            every = translated(base, f"every-{units}", [REPEATED] * units)
            original = base / f"copies-{units}.tmx"
            write_tmx(original, [REPEATED] * units)
            best = interleaved_best({
                f"a stream of all {units}, in order": streamed(every, original, out),
                "streamed": streamed(document, original, out),
                "whole": whole(document, original, out),
            }, args.rounds)
            report(f"{units} copies against {units // 2}", best, f"a stream of all {units}, in order")


if __name__ == "__main__":
    main()
