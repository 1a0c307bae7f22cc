"""Regeneration of an original whose records take a translation that lost its codes.

A translation that came without the codes of the original's sources (a
memory of another tool, a catalogue whose id lines are gone) is paired
with a record by its text alone only where one pairing fits. The worst
shapes of that look-up, each at two sizes (goal: about 2x for 2x), whole
and streamed:

- ``differ``: N records of one text with a code of N contents, N units of
  the words alone saying different things (every record left);
- ``same``: the same, the units all saying one thing (every record takes one);
- ``repeated``: N records of one text with codes, N units of its words;
- ``tokens``: N plain records of a text after N catalogue entries of it
  holding the tokens of codes, then N entries of it without.

    python bench/bench_regen_second_key.py [--units 4000,8000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import tempfile
import time

import polib

import tesra
from tesra.parse.write import regen

XLIFF = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
         '<file original="a" source-language="en" target-language="fr" datatype="plaintext"><body>\n{}'
         "</body></file></xliff>\n")
TMX = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
       'segtype="sentence" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>\n{}'
       "</body></tmx>\n")


def write_xliff(path: pathlib.Path, sources: list[str]) -> None:
    path.write_text(XLIFF.format("".join(
        f'<trans-unit id="r{n}"><source>{source}</source></trans-unit>\n' for n, source in enumerate(sources))),
        encoding="utf-8")


def write_tmx(path: pathlib.Path, pairs: list[tuple[str, str]]) -> None:
    path.write_text(TMX.format("".join(
        f'<tu><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>\n'
        for source, target in pairs)), encoding="utf-8")


def shape(name: str, count: int, work: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """(the translation, the original) of a shape (see the module)."""
    original = work / f"{name}-{count}.xliff"
    if name == "tokens":
        source = work / f"source-{count}.xliff"
        write_xliff(source, ['<g id="1">Save</g> file'] * count + ["Save file"] * count)
        translation = work / f"{name}-{count}.po"
        tesra.write.po(tesra.parse.xliff(str(source), progress=False), str(translation), resolve_placeholders=False)
        catalogue = polib.pofile(str(translation))
        for entry in catalogue:
            entry.msgstr, entry.comment = "T " + entry.msgid, ""
        catalogue.save(str(translation))
        write_xliff(original, ["Save file"] * count)
        return translation, original
    translation = work / f"{name}-{count}.tmx"
    if name == "repeated":
        write_tmx(translation, [("Save file", "Enregistrer")] * count)
        write_xliff(original, ['Save file<x id="1"/>'] * count)
    else:
        write_tmx(translation, [(" item", "Same" if name == "same" else f"T{n}") for n in range(count)])
        write_xliff(original, [f'<ph id="1">{n}</ph> item' for n in range(count)])
    return translation, original


def regenerate(translation: pathlib.Path, original: pathlib.Path, route: str, out: pathlib.Path) -> float:
    reader = tesra.parse if route == "whole" else tesra.stream
    if translation.suffix == ".po":
        document = reader.po(str(translation))
    else:
        document = reader.tmx(str(translation), target_language="fr")
    start = time.perf_counter()
    regen.xliff(document, str(original), str(out), target_locale="fr")
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default="4000,8000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(size) for size in args.units.split(",")]
    logging.disable(logging.WARNING)  # every shape leaves or tells records
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        for name in ("differ", "same", "repeated", "tokens"):
            for route in ("whole", "streamed"):
                times = []
                for count in sizes:
                    translation, original = shape(name, count, work)
                    times.append(min(regenerate(translation, original, route, work / "out.xliff")
                                     for _ in range(args.rounds)))
                figures = "  ".join(f"{count}: {seconds:.2f} s" for count, seconds in zip(sizes, times))
                print(f"{name:9} {route:9} {figures}  growth {times[-1] / times[0]:.2f}x")


if __name__ == "__main__":
    main()
