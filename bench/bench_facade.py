"""Reading a native text file through the public API: whole and streamed.

Writes N units (short texts, one per-locale target) as a native text file,
then, each in a fresh process so that peak memory is its own:

- ``Tesra.parse`` of the file (dispatch, projection, collection with the
  progress bar, the facade): units/s and peak memory;
- ``stream.file`` iterated to the end: units/s and peak memory, at N/4 and
  at N units, to show that streaming memory does not grow with the file;
- the floor: the native reader's batches alone, without projection or a
  document.

N is 1,000,000 by default; pass a smaller one as the first argument or in
TESRA_BENCH_UNITS for a quick run.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

from _common import HEADER, units_count

CHILD = r"""
import resource, sys, time
mode, path = sys.argv[1], sys.argv[2]
start = time.perf_counter()
if mode == "parse":
    from tesra import Tesra
    count = len(Tesra.parse(path).document.data)
elif mode == "stream":
    from tesra import stream
    count = sum(1 for _ in stream.file(path).items)
else:
    from tesra._tesra_native import TesraReader
    reader = TesraReader(path)
    count = 0
    while batch := reader.read_batch(4096):
        count += len(batch)
    reader.close()
seconds = time.perf_counter() - start
print(count, seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def write_file(path: str, count: int) -> None:
    from tesra._tesra_native import TesraWriter
    from tesra.data.structure import Data, TargetData, TranslationStatus

    pool = [
        Data(f"Open the settings panel {i}", None,
             {"fr": TargetData(f"Ouvrir le panneau des réglages {i}", TranslationStatus.TRANSLATED)})
        for i in range(1024)
    ]
    writer = TesraWriter(path, *HEADER)
    for index in range(count):
        writer.write(f"u{index}", pool[index % len(pool)])
    writer.close()


def run(mode: str, path: str) -> tuple[int, float, int]:
    out = subprocess.run(
        [sys.executable, "-c", CHILD, mode, path], check=True, capture_output=True, text=True
    ).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def main() -> None:
    total = units_count(1_000_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as folder:
        sizes = {"quarter": max(total // 4, 1), "full": total}
        paths = {}
        for label, count in sizes.items():
            paths[label] = os.path.join(folder, f"{label}.tesra")
            write_file(paths[label], count)
        size_mb = os.path.getsize(paths["full"]) / 1e6
        print(f"native text file: {total:,} units, {size_mb:.1f} MB")
        floor_n, floor_s, floor_kb = run("floor", paths["full"])
        parse_n, parse_s, parse_kb = run("parse", paths["full"])
        stream_q_n, stream_q_s, stream_q_kb = run("stream", paths["quarter"])
        stream_n, stream_s, stream_kb = run("stream", paths["full"])
        assert floor_n == parse_n == stream_n == total and stream_q_n == sizes["quarter"]
        print(f"native reader alone : {floor_n / floor_s:12,.0f} units/s  peak {floor_kb / 1024:8.1f} MiB")
        print(f"Tesra.parse         : {parse_n / parse_s:12,.0f} units/s  peak {parse_kb / 1024:8.1f} MiB"
              f"  ({parse_s / floor_s:.2f}x the reader's time)")
        print(f"stream.file  N/4    : {stream_q_n / stream_q_s:12,.0f} units/s  peak {stream_q_kb / 1024:8.1f} MiB")
        print(f"stream.file  N      : {stream_n / stream_s:12,.0f} units/s  peak {stream_kb / 1024:8.1f} MiB"
              f"  (peak N / peak N/4 = {stream_kb / stream_q_kb:.2f})")


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"({time.perf_counter() - start:.0f} s)")
