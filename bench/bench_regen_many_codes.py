"""Regeneration of units holding many inline codes each.

An XLIFF 1.2 original of a few units, each of N codes (pairs wrapping a
word, pairs of two markers, standalone codes), read into a document whose
translations are all changed (every code kept, in the order of the source
or reversed, which a translator's tool may give), then regenerated from
it; beside it the same original regenerated from itself, unchanged. The
time per unit at 500, 1,000, 2,000 and 4,000 codes shows whether the work
grows with the codes (about 2x for 2x) or with their square (4x). The TMX
writer's time for the reversed translation is shown alike.

    python bench/bench_regen_many_codes.py [--units 20] [--rounds 3] [--codes 500,1000,2000,4000]
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import tempfile
import time

import tesra
from tesra.parse.write import regen

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="a.html" source-language="en" target-language="de" datatype="html"><body>\n')


def pieces(count: int) -> list[str]:
    """``count`` codes as pieces of a source, each with a word."""
    out = []
    n = 0
    while n < count:
        kind = n % 3
        if kind == 0 and n + 2 <= count:
            out.append(f'<g id="{n + 1}" ctype="bold">w{n}</g> ')
            n += 2
        elif kind == 1 and n + 2 <= count:
            out.append(f'<bx id="{n + 1}"/>w{n}<ex id="{n + 2}" rid="{n + 1}"/> ')
            n += 2
        else:
            out.append(f'w{n}<x id="{n + 1}"/> ')
            n += 1
    return out


def write_original(path: pathlib.Path, units: int, codes: int) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write(HEAD)
        for u in range(units):
            source = "".join(pieces(codes))
            out.write(f'<trans-unit id="u{u}"><source>{source}</source><target>{source}</target></trans-unit>\n')
        out.write("</body></file></xliff>\n")


def write_translation(original: pathlib.Path, path: pathlib.Path, units: int, codes: int, reverse: bool) -> None:
    """The original with each target's pieces changed (and reversed)."""
    with path.open("w", encoding="utf-8") as out:
        out.write(HEAD)
        for u in range(units):
            source = pieces(codes)
            target = [piece.replace(">w", ">neu").replace(" w", " neu") for piece in source]
            if reverse:
                target.reverse()
            out.write(f'<trans-unit id="u{u}"><source>{"".join(source)}</source>'
                      f'<target>{"".join(target)}</target></trans-unit>\n')
        out.write("</body></file></xliff>\n")


def best(rounds: int, fn) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--codes", default="500,1000,2000,4000")
    arguments = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-many-codes-"))
    try:
        print(f"{'codes':>6s} {'unchanged ms/unit':>18s} {'changed ms/unit':>16s} {'reversed ms/unit':>17s}"
              f" {'write.tmx reversed ms/unit':>27s}")
        for codes in (int(each) for each in arguments.codes.split(",")):
            original = work / f"original-{codes}.xlf"
            write_original(original, arguments.units, codes)
            output = str(work / "out.xlf")
            figures = []
            own = tesra.parse.file(str(original))
            figures.append(best(arguments.rounds, lambda: regen.xliff(own, str(original), output)))
            for reverse in (False, True):
                path = work / f"translation-{codes}-{reverse}.xlf"
                write_translation(original, path, arguments.units, codes, reverse)
                document = tesra.parse.file(str(path))
                figures.append(best(arguments.rounds, lambda: regen.xliff(document, str(original), output)))
            figures.append(best(arguments.rounds, lambda: tesra.write.tmx(document, str(work / "out.tmx"))))
            print(f"{codes:>6d} " + " ".join(f"{1000 * figure / arguments.units:>{width}.2f}" for figure, width in
                                            zip(figures, (18, 16, 17, 27))), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
