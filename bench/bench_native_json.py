"""Throughput of the native JSON document against a whole-file JSON load.

Writes N units (short texts, one per-locale target) with
``write_document_json``, then reads them back with ``stream_tesra_json``
(header pass, then unit by unit, building ``Data``); compares the read with
``json.load`` of the same file, which holds the whole document in memory,
without and with building the ``Data`` records: the floor a reader that
streams must approach.
Also writes the units as JSON lines (``encode_lines``). Prints units/s and
the ratios.

N is 200,000 by default; pass another as the first argument or in
TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
import types

from _common import best_of, units_count
from tesra.data.structure import BaseStructure, Data, TargetData, TranslationStatus
from tesra.io.json import decode_unit, write_document_json
from tesra.io.legacy_json_stream import stream_tesra_json
from tesra.io.stream_json import encode_lines

try:
    import tesra.export_projection  # noqa: F401
except ImportError:  # preparation not built yet: units pass through as they are
    stub = types.ModuleType("tesra.export_projection")
    stub.prepare_export_data = lambda data, *, resolve_placeholders: data
    sys.modules["tesra.export_projection"] = stub


def main() -> None:
    count = units_count(200_000)
    units = {
        f"unit-{i}": Data(
            f"Open the settings panel {i}",
            None,
            {"fr": TargetData(f"Ouvrir le panneau des réglages {i}", TranslationStatus.TRANSLATED)},
        )
        for i in range(count)
    }
    document = BaseStructure("en", "fr", units, ("fr",))
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as directory:
        path = os.path.join(directory, "doc.json")
        write = best_of(3, lambda: write_document_json(document, path, resolve_placeholders=True))
        size = os.path.getsize(path) / 1e6

        def stream() -> None:
            read = sum(1 for _ in stream_tesra_json(path).items)
            assert read == count

        def load() -> None:
            with open(path, encoding="utf-8") as handle:
                assert len(json.load(handle)["data"]) == count

        def load_and_build() -> None:
            with open(path, encoding="utf-8") as handle:
                data = json.load(handle)["data"]
            assert sum(1 for key, value in data.items() if decode_unit(key, value)) == count

        streamed = best_of(3, stream)
        loaded = best_of(3, load)
        built = best_of(3, load_and_build)
        pairs = list(units.items())
        lines = best_of(3, lambda: encode_lines(pairs, ("source", "target")))

    print(f"{count} units, {size:.1f} MB")
    print(f"write_document_json  {count / write:>10,.0f} units/s")
    print(f"stream_tesra_json    {count / streamed:>10,.0f} units/s  (Data built, bounded memory)")
    print(f"json.load whole file {count / loaded:>10,.0f} units/s  (dicts only, whole file in memory)")
    print(f"json.load + Data     {count / built:>10,.0f} units/s  (whole file in memory)")
    print(f"  streamed read / whole load: {loaded / streamed:.2f}; / whole load + Data: {built / streamed:.2f}")
    print(f"JSON lines encoding  {count / lines:>10,.0f} units/s")


if __name__ == "__main__":
    main()
