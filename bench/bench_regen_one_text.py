"""Streamed regeneration from a translation that repeats one text N times.

A record whose own key no translation holds looks at every unit of a
second key (its text without its codes; a catalogue's message without its
context): those units are counted as they are read and read again from
the spool as far as the records need them, never held together, so the
peak stays flat as N grows. For each N, a process of its own, best of R:

- ``second key``: an XLIFF of 10 records ``Save file<x id="1"/>``, a TMX of
  N units ``Save file`` (every record takes one);
- ``catalogue``: a catalogue of ``March`` in two contexts, a TMX of N units
  ``March`` saying one thing (each entry takes one).

It prints the time and the peak resident memory above the process's base
before the regeneration (goal: about the same peak at both sizes).

    python bench/bench_regen_one_text.py [--units 50000,200000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import subprocess
import sys
import tempfile

from bench_regen_by_text import measure_regen

XLIFF = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
         '<file original="a" source-language="en" target-language="fr" datatype="plaintext"><body>\n{}'
         "</body></file></xliff>\n")
TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
            'segtype="sentence" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>\n')
CATALOGUE = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'
             'msgctxt "abbrev. month"\nmsgid "March"\nmsgstr ""\n\nmsgctxt "month"\nmsgid "March"\nmsgstr ""\n')


def write_tmx(path: pathlib.Path, source: str, target: str, count: int) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write(TMX_HEAD)
        unit = f'<tu><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>\n'
        for _ in range(count):
            out.write(unit)
        out.write("</body></tmx>\n")


def child(kind: str, translated: str, original: str, output: str) -> None:
    """One regeneration in this process: its time and peak memory above the base."""
    import tesra

    logging.getLogger("tesra").setLevel(logging.ERROR)
    measure_regen(kind, tesra.stream.tmx(translated, target_language="fr"), original, output)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", default="50000,200000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    with tempfile.TemporaryDirectory() as folder:
        base = pathlib.Path(folder)
        xliff = base / "original.xliff"
        xliff.write_text(XLIFF.format("".join(
            f'<trans-unit id="r{n}"><source>Save file<x id="1"/></source></trans-unit>\n' for n in range(10))),
            encoding="utf-8")
        catalogue = base / "original.po"
        catalogue.write_text(CATALOGUE, encoding="utf-8")
        for units in (int(each) for each in args.units.split(",")):
            shapes = {"second key": ("xliff", "Save file", "Enregistrer le fichier", xliff),
                      "catalogue": ("po", "March", "mars", catalogue)}
            for name, (kind, source, target, original) in shapes.items():
                translated = base / f"{kind}.tmx"
                write_tmx(translated, source, target, units)
                best = {"seconds": float("inf"), "peak_mib": 0.0}
                for _ in range(args.rounds):
                    result = subprocess.run(
                        [sys.executable, __file__, "--child", kind, str(translated), str(original),
                         str(base / f"out.{kind}")], capture_output=True, text=True, check=False)
                    if result.returncode != 0:
                        raise SystemExit(result.stderr[-2000:])
                    run = json.loads(result.stdout.strip().splitlines()[-1])
                    best["seconds"] = min(best["seconds"], run["seconds"])
                    best["peak_mib"] = max(best["peak_mib"], run["peak_mib"])
                print(f"{name}, {units} units of one text, streamed: {best['seconds']:.2f} s, "
                      f"peak {best['peak_mib']:.0f} MiB above the base", flush=True)


if __name__ == "__main__":
    main()
