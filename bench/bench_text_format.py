"""Throughput of the native text format against JSON lines and the I/O floor.

Writes N units (short texts, one per-locale target) through ``TesraWriter``
and reads them back through ``TesraReader.read_batch``; then writes and reads
the same units as JSON lines with the standard ``json`` module (Data -> dict
-> line, and line -> dict -> Data, so both sides end with host ``Data``); and
reads the native file's bytes plainly in 1 MiB chunks, the floor any reader
of that file stands on. Prints MB/s and units/s of each and the ratios.

N is 1,000,000 by default; pass a smaller one as the first argument or in
TESRA_BENCH_UNITS for a quick run.
"""

from __future__ import annotations

import json
import os
import tempfile
import time

from _common import HEADER, units_count
from tesra._tesra_native import TesraReader, TesraWriter
from tesra.data.structure import Data, TargetData, TranslationStatus

POOL = 1024  # distinct unit objects, cycled under distinct ids



def make_pool() -> list[Data]:
    return [
        Data(
            f"Open the settings panel {i}",
            None,
            {"fr": TargetData(f"Ouvrir le panneau des réglages {i}", TranslationStatus.TRANSLATED)},
        )
        for i in range(POOL)
    ]


def to_json(unit_id: str, data: Data) -> str:
    target = data.targets["fr"]
    return json.dumps(
        {
            "id": unit_id,
            "source": data.source,
            "targets": {"fr": {"text": target.text, "status": target.status.value}},
        },
        ensure_ascii=False,
    )


def from_json(line: str) -> tuple[str, Data]:
    obj = json.loads(line)
    targets = {
        locale: TargetData(t["text"], TranslationStatus(t["status"])) for locale, t in obj["targets"].items()
    }
    return obj["id"], Data(obj["source"], None, targets)


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    n = units_count(1000000)
    pool = make_pool()
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as tmp:
        native_path = os.path.join(tmp, "units.tesra")
        json_path = os.path.join(tmp, "units.jsonl")

        def write_native() -> None:
            w = TesraWriter(native_path, *HEADER)
            for i in range(n):
                w.write(f"u{i}", pool[i % POOL])
            w.close()

        def read_native() -> None:
            r = TesraReader(native_path)
            count = 0
            while batch := r.read_batch(1024):
                count += len(batch)
            r.close()
            assert count == n, count

        def write_json() -> None:
            with open(json_path, "w", encoding="utf-8") as f:
                for i in range(n):
                    f.write(to_json(f"u{i}", pool[i % POOL]))
                    f.write("\n")

        def read_json() -> None:
            count = 0
            with open(json_path, encoding="utf-8") as f:
                for line in f:
                    from_json(line)
                    count += 1
            assert count == n, count

        def read_json_loads_only() -> None:
            with open(json_path, encoding="utf-8") as f:
                for line in f:
                    json.loads(line)

        def read_bytes() -> None:
            with open(native_path, "rb", buffering=0) as f:
                while f.read(1 << 20):
                    pass

        t_wn = timed(write_native)
        t_rn = timed(read_native)
        t_wj = timed(write_json)
        t_rj = timed(read_json)
        t_rjl = timed(read_json_loads_only)
        t_floor = timed(read_bytes)
        size_n = os.path.getsize(native_path)
        size_j = os.path.getsize(json_path)

    def line(label: str, seconds: float, size: int) -> None:
        print(f"{label:<34} {seconds:8.2f} s {size / seconds / 1e6:9.1f} MB/s {n / seconds:12,.0f} units/s")

    print(f"units: {n:,}   native file {size_n / 1e6:.1f} MB   JSON lines file {size_j / 1e6:.1f} MB")
    line("TesraWriter.write", t_wn, size_n)
    line("TesraReader.read_batch", t_rn, size_n)
    line("json.dumps lines (Data -> line)", t_wj, size_j)
    line("json.loads lines (line -> Data)", t_rj, size_j)
    line("json.loads lines (dicts only)", t_rjl, size_j)
    line("plain read of the native file", t_floor, size_n)
    print(f"write: native / JSON lines speed  {t_wj / t_wn:6.2f}x")
    print(f"read:  native / JSON lines speed  {t_rj / t_rn:6.2f}x  (vs dicts only {t_rjl / t_rn:.2f}x)")
    print(f"read:  native / I/O floor speed   {t_floor / t_rn:6.3f}x")


if __name__ == "__main__":
    main()
