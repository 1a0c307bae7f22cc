"""Cost of the unit-id registry's disk table, seen through the native text format.

Every unit the native reader parses and every unit the writer renders is
registered in a ``UnitIdRegistry``. Up to 16,384 ids it is an in-memory hash
map; past that it moves to its disk table. This writes and reads a file of N
units (N = 1,000,000 by default, so the registry spills and grows three
times) and compares the per-unit rate with a file of 16,384 units, which
never leaves memory mode and is read and written N / 16,384 times over to do
the same work. The difference is what the disk table costs per id.

Pass a smaller N as the first argument or in TESRA_BENCH_UNITS for a quick run.
"""

from __future__ import annotations

import os
import tempfile
import time

from _common import HEADER, units_count
from tesra._tesra_native import TesraReader, TesraWriter
from tesra.data.structure import Data, TargetData, TranslationStatus

IN_MEMORY = 16384  # the registry's in-memory entry limit
POOL = 1024



def make_pool() -> list[Data]:
    return [
        Data(f"Open panel {i}", None, {"fr": TargetData(f"Ouvrir le panneau {i}", TranslationStatus.TRANSLATED)})
        for i in range(POOL)
    ]


def write(path: str, count: int, pool: list[Data]) -> None:
    w = TesraWriter(path, *HEADER)
    for i in range(count):
        w.write(f"unit-{i:08d}", pool[i % POOL])
    w.close()


def read(path: str, count: int) -> None:
    r = TesraReader(path)
    seen = 0
    while batch := r.read_batch(1024):
        seen += len(batch)
    r.close()
    assert seen == count, seen


def timed(fn, repeat: int = 1) -> float:
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return time.perf_counter() - start


def main() -> None:
    n = units_count(1000000)
    repeat = max(1, n // IN_MEMORY)
    pool = make_pool()
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as tmp:
        big = os.path.join(tmp, "big.tesra")
        small = os.path.join(tmp, "small.tesra")
        t_write_disk = timed(lambda: write(big, n, pool))
        t_read_disk = timed(lambda: read(big, n))
        t_write_mem = timed(lambda: write(small, IN_MEMORY, pool), repeat)
        t_read_mem = timed(lambda: read(small, IN_MEMORY), repeat)
    n_mem = IN_MEMORY * repeat

    def line(label: str, seconds: float, units: int) -> None:
        print(f"{label:<44} {seconds:8.2f} s {units / seconds:12,.0f} units/s")

    print(f"units: {n:,} (disk mode)   vs {repeat} x {IN_MEMORY:,} (memory mode)")
    line(f"TesraWriter.write, {n:,} units", t_write_disk, n)
    line(f"TesraWriter.write, {repeat} x {IN_MEMORY:,} units", t_write_mem, n_mem)
    line(f"TesraReader.read_batch, {n:,} units", t_read_disk, n)
    line(f"TesraReader.read_batch, {repeat} x {IN_MEMORY:,} units", t_read_mem, n_mem)
    for label, disk, mem in (("write", t_write_disk, t_write_mem), ("read", t_read_disk, t_read_mem)):
        extra = disk / n - mem / n_mem
        print(
            f"{label}: disk-mode / memory-mode time per unit {disk / n / (mem / n_mem):6.2f}x"
            f"   disk table cost {extra * 1e9:8.0f} ns/id"
        )


if __name__ == "__main__":
    main()
