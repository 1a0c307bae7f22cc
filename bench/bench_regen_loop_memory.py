"""Memory of one process that regenerates file after file.

A worker that converts a corpus regenerates many originals in one process.
For a TMX, an XLIFF 1.2, a PO and a JSON original of N units (shaped as
``bench_regen`` writes them), each round regenerates every original twice:
from its translated document read from the native text format, and from
the gettext catalogue written from it. Prints, every quarter of the rounds,
the resident memory, the objects the cyclic collector tracks and the full
collections so far, then what a last ``gc.collect()`` still finds. The goal:
memory and tracked objects flat after the first round, and the last
collection finding next to nothing (a reference cycle a regeneration leaves
is collected in time, not kept until some full collection).

    python bench/bench_regen_loop_memory.py [--units 2000] [--rounds 40]
"""

from __future__ import annotations

import argparse
import gc
import json
import logging
import os
import pathlib
import shutil
import tempfile
import time

import bench_regen

import tesra
from tesra.parse.write import regen


def _rss_mb() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def _cases(work: pathlib.Path, count: int) -> list[tuple]:
    """(regenerator, original, translated document, catalogue) of each format."""
    cases = []
    for kind in ("tmx", "xliff", "po"):
        original = work / f"original.{kind}"
        bench_regen.WRITERS[kind](original, count)
        translated = work / f"translated-{kind}.tesra"
        bench_regen.write_translated(kind, original, translated)
        catalogue = work / f"catalogue-{kind}.po"
        tesra.write.po(tesra.parse.tesra(str(translated), progress=False), str(catalogue))
        cases.append((getattr(regen, kind), original, translated, catalogue))
    original = work / "original.json"
    original.write_text(json.dumps({f"key{n}": f"Hello {{name}}, line {n}" for n in range(count)}), encoding="utf-8")
    document = tesra.parse.file(str(original))
    document.target_locale = "fr"
    for unit in document.data.values():
        unit.target = "Neu " + unit.source
    translated, catalogue = work / "translated-json.tesra", work / "catalogue-json.po"
    tesra.write.tesra(document, str(translated))
    tesra.write.po(document, str(catalogue))
    cases.append((regen.json_i18n, original, translated, catalogue))
    return cases


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=2_000)
    parser.add_argument("--rounds", type=int, default=40)
    arguments = parser.parse_args()
    logging.disable(logging.WARNING)  # the originals' units left are told every round
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-regen-loop-"))
    try:
        cases = _cases(work, arguments.units)
        gc.collect()
        fulls = gc.get_stats()[-1]["collections"]
        print(f"start      rss {_rss_mb():7.1f} MB  tracked {len(gc.get_objects()):>9,d}")
        start = time.perf_counter()
        for done in range(1, arguments.rounds + 1):
            for regenerate, original, translated, catalogue in cases:
                output = str(work / f"output{original.suffix}")
                regenerate(tesra.parse.tesra(str(translated), progress=False), str(original), output)
                regenerate(tesra.parse.po(str(catalogue), progress=False), str(original), output)
            if done % max(1, arguments.rounds // 4) == 0:
                print(f"round {done:4d} rss {_rss_mb():7.1f} MB  tracked {len(gc.get_objects()):>9,d}  "
                      f"full collections {gc.get_stats()[-1]['collections'] - fulls}", flush=True)
        elapsed = time.perf_counter() - start
        print(f"{arguments.rounds * len(cases) * 2} regenerations in {elapsed:.1f} s; "
              f"a last gc.collect() finds {gc.collect():,d} objects")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
