"""Writing a gettext catalogue with ``export_po`` beside polib building and
saving the same catalogue.

N units (100,000 by default; pass another as the first argument or in
TESRA_BENCH_UNITS), a tenth of them plural (two variants each). The exporter
reads a streamed document, so its peak memory shows what the spool keeps; it
is measured at N and at 4N to show it stays flat. Each run is in a child
process of its own; peak memory is the child's maximum resident set growth.

Then the public ``write.po`` (the engine builds and renders the entries of
a document held in memory, the host its header) beside the engine's own
conversion writer (``export_base_po``) on the same in-memory document of N
units, interleaved, best of several rounds: write.po aims at no more than
1.5x the time.
"""

from __future__ import annotations

import multiprocessing
import os
import resource
import tempfile
import time

from _common import interleaved_best, units_count

from tesra.data.structure import (
    BaseStructure, Data, Plural, PluralCategory, StreamingStructure, TranslationStatus,
)


def _units(n: int):
    for index in range(n):
        if index % 10 == 0:
            yield f"n{index}[0]", Data(
                source=f"{index} file", target=f"{index} Datei", status=TranslationStatus.TRANSLATED,
                plural=Plural(variant=f"{index} files", category=PluralCategory.ONE),
            )
            yield f"n{index}[1]", Data(
                source=f"{index} files", target=f"{index} Dateien", status=TranslationStatus.TRANSLATED,
                plural=Plural(variant=f"{index} files", category=PluralCategory.OTHER),
            )
        else:
            yield f"m{index}", Data(
                source=f"Message number {index}", target=f"Nachricht Nummer {index}",
                status=TranslationStatus.TRANSLATED,
            )


def _export(n: int, path: str) -> None:
    from tesra.exporters.po import export_po

    export_po(StreamingStructure(source_locale="en", target_locale="de", items=_units(n)), path)


def _polib(n: int, path: str) -> None:
    import polib

    catalogue = polib.POFile()
    catalogue.metadata = {"Content-Type": "text/plain; charset=UTF-8", "Language": "de",
                          "Plural-Forms": "nplurals=2; plural=(n != 1);"}
    for index in range(n):
        if index % 10 == 0:
            catalogue.append(polib.POEntry(
                msgid=f"{index} file", msgid_plural=f"{index} files",
                msgstr_plural={0: f"{index} Datei", 1: f"{index} Dateien"},
            ))
        else:
            catalogue.append(polib.POEntry(msgid=f"Message number {index}", msgstr=f"Nachricht Nummer {index}"))
    catalogue.save(path)


def _child(name: str, n: int, path: str, queue) -> None:
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    (_export if name == "export_po" else _polib)(n, path)
    seconds = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    queue.put((seconds, peak_kib))


def _measure(name: str, n: int, path: str) -> tuple[float, float]:
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    process = context.Process(target=_child, args=(name, n, path, queue))
    process.start()
    seconds, peak_kib = queue.get()
    process.join()
    return seconds, peak_kib / 1024


def main() -> None:
    n = units_count(100_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-po-export-") as tmp:
        path = os.path.join(tmp, "de.po")
        results = {}
        for name, count in (("export_po", n), ("polib", n), ("export_po", 4 * n), ("polib", 4 * n)):
            results[(name, count)] = seconds, mib = _measure(name, count, path)
            print(f"{name:10s} {count:>9,} units {seconds:8.3f} s  {count / seconds:10,.0f} units/s  peak +{mib:7.1f} MiB")
        ours, theirs = results[("export_po", n)], results[("polib", n)]
        print(f"export_po / polib at {n:,}: {ours[0] / theirs[0]:.2f}x the time, {ours[1] / max(theirs[1], 0.1):.2f}x the peak memory")
        grown = results[("export_po", 4 * n)][1] / max(ours[1], 0.1)
        print(f"export_po peak memory at 4x the units: {grown:.2f}x")
        _host_beside_engine(n, tmp)


def _host_beside_engine(n: int, tmp: str) -> None:
    from tesra import _tesra_native as native
    from tesra import write

    document = BaseStructure(source_locale="en", target_locale="de", data=dict(_units(n)))
    host_path, engine_path = os.path.join(tmp, "host.po"), os.path.join(tmp, "engine.po")
    best = interleaved_best({
        "write.po": lambda: write.po(document, host_path),
        "export_base_po": lambda: native.export_base_po(document, engine_path),
    }, 3)
    for name, seconds in best.items():
        print(f"{name:15s} {len(document.data):>9,} units {seconds:8.3f} s")
    print(f"write.po / export_base_po: {best['write.po'] / best['export_base_po']:.2f}x the time (goal <= 1.5x)")


if __name__ == "__main__":
    main()
