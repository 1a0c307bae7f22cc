"""regen.tmx from a stream of a translated TMX without ``tuid``s whose
units of long segments come in another order than the original's.

``prepare`` writes, at N units, an original English-French TMX without
``tuid``s (each source 200 to 400 characters, its French an old one), its
translation in the same order, and the same translated units shuffled.
Each unit is then found by its source text: a unit read before its place
in the original waits in the stream's read-ahead window and beyond it in
the on-disk spool. ``run`` regenerates the original once from the stream
of one translation (SHAPE: in-order or shuffled) and prints the seconds of
the regeneration alone (wall and the process's CPU, a steadier figure on a
busy machine) and the process's peak resident memory; ``time``
runs each shape R times, every run a process of its own, the shapes
interleaved, and prints the median of each (every run's beside it), its
highest peak, and shuffled over in-order (goal: within 2x at 100,000
units).

    python bench/bench_regen_tmx_shuffled.py [--units 100000] [--rounds 5]   # prepare and time in a temporary DIR
    python bench/bench_regen_tmx_shuffled.py prepare DIR [--units 100000]
    python bench/bench_regen_tmx_shuffled.py run DIR SHAPE
    python bench/bench_regen_tmx_shuffled.py time DIR [--rounds 5]

The peak memory of a whole process: ``/usr/bin/time -v python
bench/bench_regen_tmx_shuffled.py run DIR SHAPE`` (its "Maximum resident
set size").
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

SHAPES = ("in-order", "shuffled")
ENGLISH = ("Step", "open", "the", "file", "menu", "and", "choose", "save", "as", "to", "keep", "a", "copy", "of",
           "each", "page", "before", "closing", "window", "settings", "export", "selected", "items", "from",
           "folder", "into", "new", "project", "when", "changes", "are", "ready")
FRENCH = ("Étape", "ouvrir", "le", "fichier", "menu", "et", "choisir", "enregistrer", "sous", "pour", "garder", "une",
          "copie", "de", "chaque", "page", "avant", "fermer", "fenêtre", "réglages", "exporter", "les",
          "éléments", "choisis", "du", "dossier", "dans", "nouveau", "projet", "quand", "modifications", "prêtes")


def _sentence(words: tuple[str, ...], n: int) -> str:
    """A text of 200 to 400 characters, different for each ``n``: its first
    word numbered, the rest of ``words``."""
    length = 200 + (n * 7919) % 201
    parts = [f"{words[0]} {n}:"]
    size = len(parts[0])
    rest = words[1:]
    k = 0
    while size < length:
        word = rest[(n * 13 + k * 17 + k * k * (1 + n % 5)) % len(rest)]
        parts.append(word)
        size += len(word) + 1
        k += 1
    text = " ".join(parts)[:length - 1]
    return text.rstrip() + "."


def _write(path: pathlib.Path, order: list[int], translated: bool) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
                  'creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" srclang="en" '
                  'o-tmf="t"/><body>\n')
        for n in order:
            target = _sentence(FRENCH, n) if translated else f"Ancienne étape {n}."
            out.write(f'<tu><tuv xml:lang="en"><seg>{escape(_sentence(ENGLISH, n))}</seg></tuv>'
                      f'<tuv xml:lang="fr"><seg>{escape(target)}</seg></tuv></tu>\n')
        out.write("</body></tmx>\n")


def prepare(work: pathlib.Path, units: int) -> None:
    work.mkdir(parents=True, exist_ok=True)
    order = list(range(units))
    _write(work / "original.tmx", order, translated=False)
    _write(work / "in-order.tmx", order, translated=True)
    random.Random(7).shuffle(order)
    _write(work / "shuffled.tmx", order, translated=True)


def run(work: pathlib.Path, shape: str) -> dict:
    """Regenerates the original from the stream of ``shape``: the seconds of
    the regeneration (wall and CPU) and the process's peak resident memory (MiB)."""
    import tesra
    from tesra.parse.write import regen

    logging.disable(logging.WARNING)
    stream = tesra.stream.tmx(str(work / f"{shape}.tmx"))
    start, cpu = time.perf_counter(), time.process_time()
    regen.tmx(stream, str(work / "original.tmx"), str(work / f"out-{shape}.tmx"))
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    with open("/proc/self/status", encoding="ascii") as status:
        peak = next(line for line in status if line.startswith("VmHWM:"))
    return {"seconds": seconds, "cpu_seconds": cpu, "peak_mib": int(peak.split()[1]) / 1024}


def _child(work: pathlib.Path, shape: str) -> dict:
    result = subprocess.run([sys.executable, __file__, "run", str(work), shape],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SystemExit(result.stderr[-2000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def time_shapes(work: pathlib.Path, rounds: int) -> None:
    """Prints the median of ``rounds`` runs of each shape, the shapes interleaved."""
    runs: dict[str, list[dict]] = {shape: [] for shape in SHAPES}
    for _ in range(rounds):
        for shape in SHAPES:
            runs[shape].append(_child(work, shape))
    figures = {shape: {"seconds": round(statistics.median(run["seconds"] for run in taken), 3),
                       "cpu_seconds": round(statistics.median(run["cpu_seconds"] for run in taken), 3),
                       "peak_mib": round(max(run["peak_mib"] for run in taken), 1),
                       "each": [round(run["seconds"], 2) for run in taken]}
               for shape, taken in runs.items()}
    same = (work / "out-in-order.tmx").read_bytes() == (work / "out-shuffled.tmx").read_bytes()
    print(json.dumps({**figures, "shuffled/in-order": round(
        figures["shuffled"]["seconds"] / figures["in-order"]["seconds"], 2), "by cpu": round(
        figures["shuffled"]["cpu_seconds"] / figures["in-order"]["cpu_seconds"], 2), "same output": same}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", nargs="?", choices=("prepare", "run", "time"))
    parser.add_argument("dir", nargs="?", type=pathlib.Path)
    parser.add_argument("shape", nargs="?", choices=SHAPES)
    parser.add_argument("--units", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if args.action is None:
        with tempfile.TemporaryDirectory() as folder:
            prepare(pathlib.Path(folder), args.units)
            time_shapes(pathlib.Path(folder), args.rounds)
    elif args.dir is None:
        sys.exit(f"{args.action} needs a directory")
    elif args.action == "prepare":
        prepare(args.dir, args.units)
    elif args.action == "run":
        if args.shape is None:
            sys.exit("run needs a shape: in-order or shuffled")
        print(json.dumps(run(args.dir, args.shape)))
    else:
        time_shapes(args.dir, args.rounds)


if __name__ == "__main__":
    main()
