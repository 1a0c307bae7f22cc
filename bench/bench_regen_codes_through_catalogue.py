"""Regeneration of an XLIFF from a catalogue that kept no inline codes.

An XLIFF 1.2 original whose every unit holds codes of content (``%s``,
``{0}``, a bold pair's ``<b>``/``</b>``), carried through ``write.po``
(codes shown as their content) and translated, then regenerated from the
catalogue: every code is put back where its content stands. Beside it the
same regeneration from the library's XLIFF of the same translations (codes
kept), the figure to match; whole and streamed, at two sizes so that the
growth shows (about 2x for 2x). A unit of many codes of one repeated content
is timed at two counts of codes alike.

    python bench/bench_regen_codes_through_catalogue.py [--units 5000,10000] [--codes 1000,2000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import tempfile

import polib

import tesra
from tesra.parse.write import regen

from _common import interleaved_best

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>\n')
TAIL = "</body></file></xliff>\n"


def write_original(path: pathlib.Path, sources: list[str]) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write(HEAD)
        for number, source in enumerate(sources):
            out.write(f'<trans-unit id="u{number}"><source>{source}</source></trans-unit>\n')
        out.write(TAIL)


def source_of(number: int) -> str:
    return (f'Copy <ph id="1">%s</ph> to the folder <ph id="2">{{0}}</ph> as <bpt id="3">&lt;b&gt;</bpt>'
            f'copy {number}<ept id="3">&lt;/b&gt;</ept> now.')


def translations(base: pathlib.Path, original: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """The catalogue of the original translated, and the library's XLIFF of
    the same translations with every code (regenerated from it once)."""
    catalogue = base / "translated.po"
    tesra.write.po(tesra.parse.xliff(str(original), progress=False), str(catalogue))
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = "Kopiere " + entry.msgid.replace("Copy ", "").replace("now", "jetzt")
    po.save(str(catalogue))
    library = base / "translated.xlf"
    regen.xliff(tesra.parse.po(str(catalogue), progress=False), str(original), str(library))
    return library, catalogue


def runs(original: pathlib.Path, library: pathlib.Path, catalogue: pathlib.Path, out: pathlib.Path) -> dict:
    kept = tesra.parse.xliff(str(library), progress=False)
    lost = tesra.parse.po(str(catalogue), progress=False)
    return {
        "library's XLIFF, whole": lambda: regen.xliff(kept, str(original), str(out)),
        "catalogue, whole": lambda: regen.xliff(lost, str(original), str(out)),
        "library's XLIFF, streamed": lambda: regen.xliff(tesra.stream.xliff(str(library)), str(original), str(out)),
        "catalogue, streamed": lambda: regen.xliff(tesra.stream.po(str(catalogue)), str(original), str(out)),
    }


def report(shape: str, best: dict[str, float], count: int, each: str) -> None:
    for name, seconds in best.items():
        against = best[name.replace("catalogue", "library's XLIFF")]
        print(f"{shape}, {name}: {seconds:.3f} s, {seconds / count * 1e6:.1f} us a {each} "
              f"({seconds / against:.2f}x the library's XLIFF)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default="5000,10000")
    parser.add_argument("--codes", default="1000,2000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    logging.getLogger("tesra").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as folder:
        base = pathlib.Path(folder)
        out = base / "out.xlf"
        shapes = [(f"{units} units of 4 codes", [source_of(n) for n in range(units)], units, "unit")
                  for units in (int(each) for each in args.units.split(","))]
        shapes += [(f"one unit of {codes} codes of one content",
                    ["".join(f'w{n} <ph id="{n}">%s</ph> ' for n in range(1, codes + 1))], codes, "code")
                   for codes in (int(each) for each in args.codes.split(","))]
        for shape, sources, count, each in shapes:
            original = base / "original.xlf"
            write_original(original, sources)
            library, catalogue = translations(base, original)
            report(shape, interleaved_best(runs(original, library, catalogue, out), args.rounds), count, each)


if __name__ == "__main__":
    main()
