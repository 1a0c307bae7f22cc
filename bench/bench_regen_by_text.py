"""Streamed regeneration of an original whose records are found by their text.

A TMX without ``tuid``s knows its units by their place, and an XLIFF whose
ids were given by place names another unit under each id once its units
moved: each record then finds its unit by its source text, read ahead into
the on-disk spool. For N units, a translated document is written once, and
the original is regenerated from its stream in three shapes, interleaved,
best of R: in its own order, shuffled (TMX) and with every source moved
one id on (XLIFF). The ratio of each shape to the same file in order is the
figure to watch (goal: within 2x).

    python bench/bench_regen_by_text.py [--units 20000] [--rounds 3] [--formats tmx,xliff]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import random
import tempfile
import time

import tesra
from tesra.parse.write import regen

WORDS = ("Open", "the", "file", "menu", "and", "choose", "Save", "as", "to", "keep", "a", "copy")


def _source(n: int) -> str:
    text = " ".join(WORDS[(n + k) % len(WORDS)] for k in range(6 + n % 7)) + f" {n}."
    if n % 10 == 7:
        return f'Press <bpt i="1">&lt;b&gt;</bpt>{text}<ept i="1">&lt;/b&gt;</ept>'
    return text


def _xliff_source(n: int) -> str:
    text = " ".join(WORDS[(n + k) % len(WORDS)] for k in range(6 + n % 7)) + f" {n}."
    return f'Press <g id="1">{text}</g>' if n % 10 == 7 else text


def write_tmx(path: pathlib.Path, order: list[int]) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
                  'creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" srclang="en" '
                  'o-tmf="t"/><body>\n')
        for n in order:
            out.write(f'<tu><tuv xml:lang="en"><seg>{_source(n)}</seg></tuv><tuv xml:lang="fr"><seg>old</seg>'
                      "</tuv></tu>\n")
        out.write("</body></tmx>\n")


def write_xliff(path: pathlib.Path, order: list[int]) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                  'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a" source-language="en" '
                  'target-language="fr" datatype="plaintext"><body>\n')
        for number, n in enumerate(order, 1):
            out.write(f'<trans-unit id="{number}"><source>{_xliff_source(n)}</source><target>old</target>'
                      "</trans-unit>\n")
        out.write("</body></file></xliff>\n")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--formats", default="tmx,xliff")
    args = parser.parse_args()
    logging.getLogger("tesra").setLevel(logging.ERROR)
    in_order = list(range(args.units))
    shuffled = in_order[:]
    random.Random(7).shuffle(shuffled)
    moved = in_order[1:] + in_order[:1]
    with tempfile.TemporaryDirectory() as folder:
        base = pathlib.Path(folder)
        for kind in args.formats.split(","):
            write, options = (write_tmx, {"target_language": "fr"}) if kind == "tmx" else (write_xliff, {})
            original = base / f"original.{kind}"
            write(original, in_order)
            document = getattr(tesra.parse, kind)(str(original), progress=False, **options)
            for unit in document.data.values():
                unit.target = "new " + unit.source
            translated = base / f"translated.{kind}"
            getattr(tesra.write, kind)(document, str(translated))
            del document
            shapes = {"in order": original}
            other = base / f"other.{kind}"
            write(other, shuffled if kind == "tmx" else moved)
            shapes["shuffled" if kind == "tmx" else "ids moved"] = other
            best = dict.fromkeys(shapes, float("inf"))
            for _ in range(args.rounds):
                for name, path in shapes.items():
                    stream = getattr(tesra.stream, kind)(str(translated), **options)
                    start = time.perf_counter()
                    getattr(regen, kind)(stream, str(path), str(base / f"out.{kind}"), target_locale="fr")
                    best[name] = min(best[name], time.perf_counter() - start)
            first = best["in order"]
            for name, seconds in best.items():
                print(f"{kind} {args.units} units, streamed, {name}: {seconds:.2f} s ({seconds / first:.2f}x)")


if __name__ == "__main__":
    main()
