"""Building host Data units from native records against a Python loop.

Prepares a native text file of N units (short texts, one per-locale target).
Then times, on that file:

- read: ``TesraReader.read_batch`` over the whole file, which parses every
  unit and builds its host ``Data``;
- parse only: ``read_target_batch`` for a locale no unit has, with
  ``include_missing=False``, which parses and projects every unit and builds
  nothing; read minus parse is the cost of building the host objects;
- Python loop: building the same ``Data`` units (with their ``TargetData``)
  from plain tuples of their texts, once leaving defaults to the classes and
  once giving every field, as a reader of a file must.

Prints units per second for each and the ratio of native building to the
Python loop. N is 200,000 by default (first argument or TESRA_BENCH_UNITS).
"""

from __future__ import annotations

import os
import tempfile

from _common import HEADER, best_of, units_count
from tesra._tesra_native import TesraReader, TesraWriter
from tesra.data.structure import Data, Meta, TargetData, TranslationStatus




def texts(i: int) -> tuple[str, str]:
    return f"Open the settings panel {i}", f"Ouvrir le panneau des réglages {i}"


def main() -> None:
    n = units_count(200000)
    translated = TranslationStatus.TRANSLATED
    unknown = TranslationStatus.UNKNOWN
    rows = [texts(i) for i in range(n)]
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as tmp:
        path = os.path.join(tmp, "units.tesra")
        w = TesraWriter(path, *HEADER)
        for i, (source, target) in enumerate(rows):
            w.write(f"u{i}", Data(source, None, {"fr": TargetData(target, translated)}))
        w.close()

        def read() -> None:
            r = TesraReader(path)
            count = 0
            while batch := r.read_batch(1024):
                count += len(batch)
            assert count == n
            r.close()

        def parse_only() -> None:
            r = TesraReader(path)
            assert r.read_target_batch("zz", None, False, 1024) == []
            r.close()

        def python_loop() -> None:
            units = []
            for i, (source, target) in enumerate(rows):
                units.append((f"u{i}", Data(source, None, {"fr": TargetData(target, translated)})))
                if len(units) == 1024:
                    units = []

        def python_loop_all_fields() -> None:
            # Every field given, as a reader must when the values come from a file.
            units = []
            for i, (source, target) in enumerate(rows):
                meta = Meta(None, None, None, None, None, None, None, {})
                fr = TargetData(target, translated, None, None, meta, [], {})
                unit_meta = Meta(None, None, None, None, None, None, None, {})
                data = Data(source, None, {"fr": fr}, None, None, unit_meta, unknown, [], None, None, {})
                units.append((f"u{i}", data))
                if len(units) == 1024:
                    units = []

        t_read = best_of(3, read)
        t_parse = best_of(3, parse_only)
        t_python = best_of(3, python_loop)
        t_python_all = best_of(3, python_loop_all_fields)

    t_build = max(t_read - t_parse, 1e-9)
    print(f"units: {n:,}")
    print(f"native read_batch (parse + build)    {n / t_read:12,.0f} units/s")
    print(f"native parse only                    {n / t_parse:12,.0f} units/s")
    print(f"native build of host Data            {n / t_build:12,.0f} units/s  (read minus parse)")
    print(f"Python loop building the same Data   {n / t_python:12,.0f} units/s  (defaults left to the classes)")
    print(f"Python loop, every field given       {n / t_python_all:12,.0f} units/s")
    print(f"native build / Python loop speed     {t_python / t_build:6.2f}x  (every field given: {t_python_all / t_build:.2f}x)")
    print(f"native read (all) / Python loop      {t_python / t_read:6.2f}x")


if __name__ == "__main__":
    main()
