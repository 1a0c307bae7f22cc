"""Reading a TMX file: the TMX reader beside a bare lxml loop and Translate
Toolkit's TMX reader.

Writes two TMX files of N units, a mixed one (one unit in five with an
inline code, one in seven with a property and a note) and a plain one (no
unit with either), and reads each with:

- the blocking import with the progress display off (the engine reads the
  whole file, projecting each unit's placeholders before it builds it),
- the blocking import through the extractor (what ``parse.tmx`` runs with the
  progress display on) and the streaming import (``stream.tmx``) drained,
- a bare ``lxml.etree.iterparse`` loop building (source, target) tuples,
- Translate Toolkit's ``tmxfile`` (skipped when not installed: it lives in
  the ``bench`` extra only).

Each reader runs in a process of its own, so its peak memory (maximum
resident set) is its own. Prints units/s and peak MiB of each and the ratios
the reader aims for: at least 10x Translate Toolkit and at most 2x the bare
loop in time. N is 100,000 by default; pass another as the first argument or
in TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import json
import os
import resource
import sys
import tempfile
import time

from _common import best_child_run, units_count


def write_tmx(path: str, n: int, rich: bool = True) -> None:
    """N units; without ``rich`` none has an inline code, a property or a note."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
                'tgtlang="de" creationtool="bench" creationtoolversion="1" datatype="plaintext" '
                'segtype="sentence" adminlang="en" o-tmf="bench"/><body>\n')
        for i in range(n):
            if rich and i % 7 == 0:
                f.write(f'<tu tuid="u{i}" changedate="20240101T000000Z"><prop type="x-domain">d{i % 5}</prop>'
                        f'<note>checked {i}</note>')
            else:
                f.write(f'<tu tuid="u{i}">')
            if rich and i % 5 == 0:
                source = f'Press <ph x="1">&lt;b&gt;</ph>Save {i}<ph x="2">&lt;/b&gt;</ph> to keep your changes'
                target = f'Drücken Sie <ph x="1">&lt;b&gt;</ph>Speichern {i}<ph x="2">&lt;/b&gt;</ph>'
            else:
                source = f"Open the settings panel number {i} and choose a language"
                target = f"Öffnen Sie das Einstellungsfeld Nummer {i} und wählen Sie eine Sprache"
            f.write(f'<tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="de"><seg>{target}</seg></tuv></tu>\n')
        f.write("</body></tmx>\n")


def write_tool_tmx(path: str, n: int) -> None:
    """N units shaped as translation tools write them: dates and a usage
    count on every unit, a property and a note on each, and no target
    language in the header."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
                'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
                'adminlang="en" o-tmf="bench" creationdate="20240101T000000Z"/><body>\n')
        for i in range(n):
            f.write(f'<tu tuid="u{i}" creationdate="20240101T{i % 24:02d}0000Z" creationid="bench" '
                    f'changedate="20240201T000000Z" changeid="bench" usagecount="{i % 9}">'
                    f'<prop type="x-project">p{i % 5}</prop><note>checked {i}</note>'
                    f'<tuv xml:lang="en" creationdate="20240101T000000Z"><seg>Open the settings panel number {i} '
                    f'and choose a language</seg></tuv><tuv xml:lang="de" creationdate="20240101T000000Z">'
                    f'<seg>Öffnen Sie das Einstellungsfeld Nummer {i} und wählen Sie eine Sprache</seg></tuv></tu>\n')
        f.write("</body></tmx>\n")


def run_one(name: str, path: str) -> int:
    if name == "import (progress off)":
        from tesra import importers

        return len(importers.import_tmx(path, progress=False).data)
    if name == "import (extractor)":
        from tesra._routes.common import _collect_items
        from tesra.parsers.tmx.extraction import TmxExtractor

        # the route with the progress display, minus the bar
        return len(_collect_items(TmxExtractor(path).extract(), "Parsing TMX", False))
    if name == "stream":
        from tesra import importers

        return sum(1 for _ in importers.stream_tmx(path).items)
    if name == "bare lxml loop":
        from lxml import etree

        pairs = []
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        for _, tu in etree.iterparse(path, events=("end",), tag="tu"):
            texts = {tuv.get(lang): "".join(tuv.find("seg").itertext()) for tuv in tu.iter("tuv")}
            pairs.append((texts.get("en"), texts.get("de")))
            tu.clear()
            while tu.getprevious() is not None:
                del tu.getparent()[0]
        return len(pairs)
    if name == "Translate Toolkit":
        from translate.storage import tmx

        with open(path, "rb") as handle:
            store = tmx.tmxfile(handle, "en", "de")
        return len([(unit.source, unit.target) for unit in store.units])
    raise SystemExit(f"unknown reader {name}")


READERS = ("import (progress off)", "import (extractor)", "stream", "bare lxml loop", "Translate Toolkit")


def measure(name: str, path: str) -> dict | None:
    return best_child_run(__file__, ["--one", name, path], optional=name == "Translate Toolkit")


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        start = time.perf_counter()
        count = run_one(sys.argv[2], sys.argv[3])
        seconds = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({"units": count, "seconds": seconds, "peak_mib": peak}))
        return
    n = units_count(100_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-tmx-") as tmp:
        for rich in (True, False):
            path = os.path.join(tmp, "bench.tmx")
            write_tmx(path, n, rich)
            kind = "mixed" if rich else "plain"
            print(f"TMX of {n} units ({kind}), {os.path.getsize(path) / 1e6:.1f} MB")
            report(path)


def report(path: str) -> None:
    results = {}
    for name in READERS:
        run = measure(name, path)
        if run is None:
            print(f"  {name:<24} skipped (not installed)")
            continue
        results[name] = run
        print(f"  {name:<24} {run['units'] / run['seconds']:>12,.0f} units/s  "
              f"{run['seconds']:7.3f} s  peak {run['peak_mib']:7.1f} MiB")
    bare = results["bare lxml loop"]["seconds"]
    toolkit = results.get("Translate Toolkit")
    for name in READERS[:3]:
        seconds = results[name]["seconds"]
        line = f"  {name}: {seconds / bare:.2f}x the bare loop's time (aim <= 2x)"
        if toolkit is not None:
            line += f", {toolkit['seconds'] / seconds:.1f}x Translate Toolkit's speed (aim >= 10x)"
        print(line)

if __name__ == "__main__":
    main()
