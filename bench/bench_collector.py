"""What a read document costs the cyclic collector.

Every full collection walks each object the collector tracks, and a script
that still holds a document when it ends pays one at exit. For a document
read from TMX and XLIFF shaped as translation tools write them, a gettext
catalogue and the native text format, prints

- the objects the read left tracked, per unit;
- the time of a full collection with the document alive (the one at exit),
  the first and the fastest of the following ones;
- the whole process (import, read, exit) run with the document kept to the
  end and with ``del document`` before it, the medians of RUNS runs of
  each, in turn, and their difference: what the collection at exit costs
  the user's script.

    bench_collector.py [N] [--runs RUNS]

N is 100,000 by default (or TESRA_BENCH_UNITS).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

READ = """
import sys
import tesra.parse
path = sys.argv[1]
document = tesra.parse.tesra(path) if path.endswith(".tesra") else tesra.parse.file(path)
if sys.argv[2] == "del":
    del document
"""


def write_inputs(directory: str, n: int) -> list[str]:
    import bench_text_format as text
    import tool_shaped
    from bench_po import write_catalogue

    paths = [os.path.join(directory, name) for name in ("tool.tmx", "tool.xlf", "de.po", "units.tesra")]
    tool_shaped.write_tmx(paths[0], n)
    tool_shaped.write_xliff(paths[1], n)
    write_catalogue(paths[2], n)
    text.write_public(text.make_document(n), paths[3])
    return paths


def in_process(path: str) -> str:
    """Tracked objects per unit and full collections, in a child process."""
    code = f"""
import gc, sys, time
import tesra.parse
base = len(gc.get_objects())
path = {path!r}
document = tesra.parse.tesra(path) if path.endswith(".tesra") else tesra.parse.file(path)
tracked = (len(gc.get_objects()) - base) / len(document.data)
times = []
for _ in range(4):
    start = time.perf_counter(); gc.collect(); times.append(time.perf_counter() - start)
print(f"{{tracked:.2f}} tracked per unit; full collection {{times[0] * 1000:.0f}} ms, then {{min(times[1:]) * 1000:.0f}} ms")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def whole_runs(path: str, runs: int, directory: str) -> tuple[float, float]:
    """Medians of the whole process with the document kept and deleted,
    its modules read compiled, as an installed package has them."""
    env = dict(os.environ, PYTHONPYCACHEPREFIX=os.path.join(directory, "compiled"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    times: dict[str, list[float]] = {"keep": [], "del": []}
    for _ in range(runs + 1):  # the first of each compiles the modules
        for mode in times:
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", READ, path, mode], capture_output=True, check=True, env=env)
            times[mode].append(time.perf_counter() - start)
    return statistics.median(times["keep"][1:]), statistics.median(times["del"][1:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("units", nargs="?", type=int, default=int(os.environ.get("TESRA_BENCH_UNITS", "100000")))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tesra-bench-collector-") as directory:
        for path in write_inputs(directory, args.units):
            name = os.path.basename(path)
            print(f"{name:12} {in_process(path)}")
            keep, deleted = whole_runs(path, args.runs, directory)
            print(f"{'':12} whole run {keep:.3f} s kept, {deleted:.3f} s deleted: exit {keep - deleted:+.3f} s "
                  f"({keep / deleted:.2f}x)")


if __name__ == "__main__":
    main()
