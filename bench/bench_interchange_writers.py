"""The TMX and XLIFF writers' two roads side by side, on the benchmark files
and the package's samples: every input is read, then written back as TMX
and as XLIFF through the host writer and through the engine, from the
document and from a stream of it; the files must be identical byte for
byte. Prints one line per output with its hash and the two times.

    bench_interchange_writers.py [N]

N (default 20,000, or TESRA_BENCH_UNITS) is the size of the generated
benchmark files.
"""

from __future__ import annotations

import glob
import hashlib
import os
import sys
import tempfile
import time

from _common import units_count


def _inputs(directory: str, n: int) -> list[str]:
    from bench_tmx import write_tmx, write_tool_tmx
    from bench_xliff import write_file

    paths = {
        "rich.tmx": lambda p: write_tmx(p, n, rich=True),
        "plain.tmx": lambda p: write_tmx(p, n, rich=False),
        "tool.tmx": lambda p: write_tool_tmx(p, n),
        "mixed.xlf": lambda p: write_file(p, n, markup=True),
        "plain.xlf": lambda p: write_file(p, n, markup=False),
    }
    made = []
    for name, write in paths.items():
        path = os.path.join(directory, name)
        write(path)
        made.append(path)
    samples = os.path.join(os.path.dirname(__file__), "..", "src", "tesra", "_data", "sample.*")
    return made + sorted(glob.glob(samples))


def _digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def main() -> int:
    import tesra.parse
    from tesra.data.structure import StreamingStructure
    from tesra.export_projection import prepare_export_document
    from tesra.exporters import tmx, xliff

    host = {
        "tmx": lambda doc, path: tmx._export_tmx(prepare_export_document(doc, resolve_placeholders=True), path, None),
        "xliff": lambda doc, path: xliff._export_xliff(
            prepare_export_document(doc, resolve_placeholders=True), path, False, None),
    }
    engine = {"tmx": tmx.export_tmx, "xliff": xliff.export_xliff}

    def stream_of(document):
        return StreamingStructure(
            source_locale=document.source_locale, target_locale=document.target_locale,
            items=iter(list(document.data.items())), target_locales=document.target_locales,
            export_timestamp=document.export_timestamp, extensions=dict(document.extensions))

    n = units_count(20_000)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="tesra-bench-compare-") as directory:
        for source in _inputs(directory, n):
            document = tesra.parse.file(source)
            for fmt in ("tmx", "xliff"):
                for kind in ("document", "stream"):
                    outputs, times = [], []
                    for road, write in (("host", host[fmt]), ("engine", engine[fmt])):
                        target = os.path.join(directory, f"out-{road}.{fmt}")
                        value = document if kind == "document" else stream_of(document)
                        started = time.perf_counter()
                        write(value, target)
                        times.append(time.perf_counter() - started)
                        outputs.append(_digest(target))
                    same = outputs[0] == outputs[1]
                    failures += not same
                    print(f"{os.path.basename(source):12} {fmt:5} {kind:8} {outputs[0]} "
                          f"{'same' if same else 'DIFFERS ' + outputs[1]}  host {times[0]:.3f} s  "
                          f"engine {times[1]:.3f} s", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
