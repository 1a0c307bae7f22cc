"""Streamed regeneration of an original whose records come in another order.

A TMX without ``tuid``s knows its units by their place, and an XLIFF whose
ids were given by place names another unit under each id once its units
moved: each record then finds its unit by its source text. An XLIFF whose
units were shuffled with their ids finds each by its id. Either way the
stream of the translated document is read ahead, the units read on the way
waiting in the read-ahead window (128 MiB) and beyond it in the on-disk
spool. For each size, a translated document is written once, and the
original is regenerated from its stream in these shapes:

- TMX: in its own order; shuffled;
- XLIFF 1.2: in its own order; shuffled with their ids; shuffled with ids
  given by place (each id names another unit).

Each run is a process of its own, the shapes interleaved, best of R. It
prints the time, the ratio to the same file in order (goal: within 2x at
100,000 units), and the peak resident memory above the process's base
before the regeneration (goal: 128 MiB of the window plus up to 16 MiB of
spool pages besides what the same file in order takes).

    python bench/bench_regen_by_text.py [--units 50000,100000] [--rounds 3] [--formats tmx,xliff]
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import random
import subprocess
import sys
import tempfile
import time

WORDS = ("Open", "the", "file", "menu", "and", "choose", "Save", "as", "to", "keep", "a", "copy")


def _text(n: int) -> str:
    return " ".join(WORDS[(n + k) % len(WORDS)] for k in range(6 + n % 7)) + f" {n}."


def _source(n: int) -> str:
    text = _text(n)
    if n % 10 == 7:
        return f'Press <bpt i="1">&lt;b&gt;</bpt>{text}<ept i="1">&lt;/b&gt;</ept>'
    return text


def _xliff_source(n: int) -> str:
    text = _text(n)
    return f'Press <g id="1">{text}</g>' if n % 10 == 7 else text


def _extra(n: int) -> tuple[str, str]:
    """A tool's property on three units in ten and a note on one in ten (TMX, XLIFF)."""
    if n % 10 < 3:
        return f'<prop type="x-project">Manual {n % 17}</prop>', f"<note>Manual {n % 17}</note>"
    if n % 10 == 5:
        return f"<note>Checked by reviewer {n % 3}</note>", f"<note>Checked by reviewer {n % 3}</note>"
    return "", ""


def write_tmx(path: pathlib.Path, order: list[int]) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
                  'creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" srclang="en" '
                  'o-tmf="t"/><body>\n')
        for n in order:
            out.write(f'<tu>{_extra(n)[0]}<tuv xml:lang="en"><seg>{_source(n)}</seg></tuv><tuv xml:lang="fr">'
                      "<seg>old</seg></tuv></tu>\n")
        out.write("</body></tmx>\n")


def write_xliff(path: pathlib.Path, order: list[int], by_place: bool = True) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                  'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a" source-language="en" '
                  'target-language="fr" datatype="plaintext"><body>\n')
        for number, n in enumerate(order, 1):
            out.write(f'<trans-unit id="{number if by_place else n + 1}"><source>{_xliff_source(n)}</source>'
                      f"<target>old</target>{_extra(n)[1]}</trans-unit>\n")
        out.write("</body></file></xliff>\n")


def _rss_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def child(kind: str, translated: str, original: str, output: str) -> None:
    """One regeneration in this process: its time and peak memory above the base."""
    import tesra

    logging.getLogger("tesra").setLevel(logging.ERROR)
    options = {"target_language": "fr"} if kind == "tmx" else {}
    measure_regen(kind, getattr(tesra.stream, kind)(translated, **options), original, output)


def measure_regen(kind: str, stream: object, original: str, output: str) -> None:
    """Prints the time of one regeneration of ``stream`` and the peak memory above the base before it."""
    from tesra.parse.write import regen

    base = _rss_kib("VmRSS")
    start = time.perf_counter()
    getattr(regen, kind)(stream, original, output, target_locale="fr")
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_mib": (_rss_kib("VmHWM") - base) / 1024}))


def _run(kind: str, translated: pathlib.Path, original: pathlib.Path, output: pathlib.Path) -> dict:
    result = subprocess.run([sys.executable, __file__, "--child", kind, str(translated), str(original), str(output)],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SystemExit(result.stderr[-2000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", default="50000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--formats", default="tmx,xliff")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    import tesra

    logging.getLogger("tesra").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as folder:
        base = pathlib.Path(folder)
        for units in (int(each) for each in args.units.split(",")):
            in_order = list(range(units))
            shuffled = in_order[:]
            random.Random(7).shuffle(shuffled)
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
                shapes = {"in order": original, "shuffled": base / f"shuffled.{kind}"}
                if kind == "tmx":
                    write_tmx(shapes["shuffled"], shuffled)
                else:
                    write_xliff(shapes["shuffled"], shuffled, by_place=False)
                    shapes["ids of others"] = base / "others.xliff"
                    write_xliff(shapes["ids of others"], shuffled)
                best = {name: {"seconds": float("inf"), "peak_mib": 0.0} for name in shapes}
                for _ in range(args.rounds):
                    for name, path in shapes.items():
                        run = _run(kind, translated, path, base / f"out.{kind}")
                        best[name]["seconds"] = min(best[name]["seconds"], run["seconds"])
                        best[name]["peak_mib"] = max(best[name]["peak_mib"], run["peak_mib"])
                first = best["in order"]["seconds"]
                for name, run in best.items():
                    print(f"{kind} {units} units, streamed, {name}: {run['seconds']:.2f} s "
                          f"({run['seconds'] / first:.2f}x), peak {run['peak_mib']:.0f} MiB above the base",
                          flush=True)


if __name__ == "__main__":
    main()
