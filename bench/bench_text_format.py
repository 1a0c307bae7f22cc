"""Throughput of the native text format against JSON lines, side by side.

Writes N units (short texts, one per-locale target) through ``TesraWriter``
and reads them back through ``TesraReader.read_batch``; and writes and reads
the same units as JSON lines with the standard ``json`` module (Data -> dict
-> line, and line -> dict -> Data), so both sides start from and end with
host ``Data``. The JSON reader hands its units out in batches of the same
size as the native one and keeps each batch until the next, as a batch
reader's caller does: the host's cyclic collector then sees the same live
objects on both sides.

Each round runs the four in turn (native and JSON alternating, the order
flipped every round) so that a busy machine weighs on both alike. The report
gives each side's best time, the ratio of the best times, and the range of
the ratio over the rounds. It also times the native read's parsing alone (a
target batch for a locale no unit has: every unit is parsed and projected,
nothing is built), which runs on the reader's worker thread during a read.

N is 1,000,000 by default; pass a smaller one as the first argument or in
TESRA_BENCH_UNITS for a quick run. Rounds: TESRA_BENCH_ROUNDS (default 5).

``--public [N]`` times the public calls instead, at 100,000 units by
default: ``tesra.write.tesra`` of a document against JSON lines written from
the same document's units, and ``tesra.parse.tesra`` (progress shown, as by
default) against JSON lines read into a unit mapping; interleaved, best of
the rounds. ``--once STEP N DIR`` runs one such step alone in this process
(STEP: write-tesra, write-json, read-tesra, read-json; the write steps build
the document first, the read steps read DIR's file left by a write step),
for timing a fresh process per run including the import, as in::

    farm-bench -n 7 --vs 'python bench/bench_text_format.py --once read-json 100000 /tmp/t' \
        -- python bench/bench_text_format.py --once read-tesra 100000 /tmp/t
"""

from __future__ import annotations

import json
import os
import tempfile
import time

from _common import HEADER, interleaved_best, units_count
from tesra._tesra_native import TesraReader, TesraWriter
from tesra.data.structure import Data, TargetData, TranslationStatus

POOL = 1024  # distinct unit objects, cycled under distinct ids
BATCH = 1024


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


def main() -> None:
    n = units_count(1000000)
    rounds = int(os.environ.get("TESRA_BENCH_ROUNDS", "5"))
    pool = make_pool()
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as tmp:
        native_path = os.path.join(tmp, "units.tesra")
        json_path = os.path.join(tmp, "units.jsonl")

        def write_native() -> None:
            w = TesraWriter(native_path, *HEADER)
            for i in range(n):
                w.write(f"u{i}", pool[i % POOL])
            w.close()

        def write_json() -> None:
            with open(json_path, "w", encoding="utf-8") as f:
                for i in range(n):
                    f.write(to_json(f"u{i}", pool[i % POOL]))
                    f.write("\n")

        def read_native() -> None:
            r = TesraReader(native_path)
            count = 0
            while batch := r.read_batch(BATCH):
                count += len(batch)
            r.close()
            assert count == n, count

        def read_json() -> None:
            count = 0
            batch: list[tuple[str, Data]] = []
            with open(json_path, encoding="utf-8") as f:
                for line in f:
                    batch.append(from_json(line))
                    if len(batch) == BATCH:
                        count += len(batch)
                        batch = []  # the previous batch lives until here
            count += len(batch)
            assert count == n, count

        def parse_native() -> None:
            r = TesraReader(native_path)
            assert r.read_target_batch("zz", None, False, BATCH) == []
            r.close()

        def timed(fn) -> float:
            start = time.perf_counter()
            fn()
            return time.perf_counter() - start

        times: dict[str, list[float]] = {k: [] for k in ("wn", "wj", "rn", "rj", "parse")}
        for round_ in range(rounds):
            pairs = [("wn", write_native), ("wj", write_json), ("rn", read_native), ("rj", read_json)]
            if round_ % 2:
                pairs = [pairs[1], pairs[0], pairs[3], pairs[2]]
            for key, fn in pairs:
                times[key].append(timed(fn))
            times["parse"].append(timed(parse_native))
        size_n = os.path.getsize(native_path)
        size_j = os.path.getsize(json_path)

    def line(label: str, key: str, size: int) -> None:
        best = min(times[key])
        print(f"{label:<40} best {best:7.2f} s {size / best / 1e6:8.1f} MB/s {n / best:12,.0f} units/s")

    def ratio(label: str, native: str, other: str) -> None:
        per_round = [o / s for s, o in zip(times[native], times[other])]
        best = min(times[other]) / min(times[native])
        print(f"{label}: native / JSON lines speed {best:5.2f}x (best times); "
              f"per round {min(per_round):.2f}x .. {max(per_round):.2f}x")

    print(f"units: {n:,}   rounds: {rounds}   native file {size_n / 1e6:.1f} MB   "
          f"JSON lines file {size_j / 1e6:.1f} MB")
    line("TesraWriter.write", "wn", size_n)
    line("json.dumps lines (Data -> line)", "wj", size_j)
    line("TesraReader.read_batch", "rn", size_n)
    line("json.loads lines (line -> Data, batched)", "rj", size_j)
    line("native parse only (no host objects)", "parse", size_n)
    ratio("write", "wn", "wj")
    ratio("read ", "rn", "rj")


def make_document(n: int):
    from tesra.data.structure import BaseStructure, UnitMap

    pool = make_pool()
    data = UnitMap()
    for i in range(n):
        data[f"u{i}"] = Data(pool[i % POOL].source, None, dict(pool[i % POOL].targets))
    return BaseStructure(source_locale="en", target_locale=None, data=data, target_locales=("fr",))


def write_public(document, path: str) -> None:
    import tesra

    tesra.write.tesra(document, path)


def write_json_document(document, path: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        for unit_id, data in document.data.items():
            f.write(to_json(unit_id, data))
            f.write("\n")


def read_public(path: str, n: int) -> None:
    import tesra

    document = tesra.parse.tesra(path)
    assert len(document.data) == n, len(document.data)


def read_json_document(path: str, n: int) -> None:
    data = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            unit_id, unit = from_json(line)
            data[unit_id] = unit
    assert len(data) == n, len(data)


def public_main(n: int) -> None:
    rounds = int(os.environ.get("TESRA_BENCH_ROUNDS", "7"))
    document = make_document(n)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as tmp:
        native_path = os.path.join(tmp, "units.tesra")
        json_path = os.path.join(tmp, "units.jsonl")
        best = interleaved_best({
            "write tesra.write.tesra": lambda: write_public(document, native_path),
            "write JSON lines": lambda: write_json_document(document, json_path),
            "read tesra.parse.tesra": lambda: read_public(native_path, n),
            "read JSON lines": lambda: read_json_document(json_path, n),
        }, rounds)
    print(f"public calls, units: {n:,}   rounds: {rounds} (interleaved, best)")
    for name, seconds in best.items():
        print(f"{name:<32} {seconds:7.3f} s {n / seconds:12,.0f} units/s")
    print(f"write: tesra.write.tesra / JSON lines speed "
          f"{best['write JSON lines'] / best['write tesra.write.tesra']:5.2f}x")
    print(f"read : tesra.parse.tesra / JSON lines speed "
          f"{best['read JSON lines'] / best['read tesra.parse.tesra']:5.2f}x")


def once(step: str, n: int, directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    native_path = os.path.join(directory, "units.tesra")
    json_path = os.path.join(directory, "units.jsonl")
    if step == "write-tesra":
        write_public(make_document(n), native_path)
    elif step == "write-json":
        write_json_document(make_document(n), json_path)
    elif step == "read-tesra":
        read_public(native_path, n)
    elif step == "read-json":
        read_json_document(json_path, n)
    else:
        raise SystemExit(f"unknown step {step!r}")


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["--once"]:
        once(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1:2] == ["--public"]:
        public_main(int(sys.argv[2]) if len(sys.argv) > 2 else 100000)
    else:
        main()
