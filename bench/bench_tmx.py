"""Reading a TMX file: the TMX reader beside a bare lxml loop and Translate
Toolkit's TMX reader.

Writes one TMX file of N units (a header; plain units, one in five with an
inline code, one in seven with a property and a note) and reads it with:

- the blocking import with the progress display off (native materialisation
  of the whole file, then the projection of its units),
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


def _routes():
    import importlib.util

    if importlib.util.find_spec("tesra.importers") is None:
        return None
    from tesra import importers

    return importers if hasattr(importers, "import_tmx") else None


def run_one(name: str, path: str) -> int:
    if name == "import (progress off)":
        from tesra.parsers.interchange import try_native_materialize
        from tesra.parsers.projection import project_items
        from tesra.types.content import TagSyntax, UnsupportedTagPolicy

        routes = _routes()
        if routes is not None:
            return len(routes.import_tmx(path, progress=False).data)
        document = try_native_materialize(path, "tmx")
        if document is None:  # declined (complex units): the route reads through the extractor
            import gc

            from tesra.parsers.tmx.extraction import TmxExtractor

            gc.disable()
            return len(dict(TmxExtractor(path).extract()))
        return sum(1 for _ in project_items(
            iter(document.data.items()), include_tags=False, tag_syntax=TagSyntax.NATIVE,
            native_syntax=TagSyntax.TMX_14, unsupported_tags=UnsupportedTagPolicy.ERROR))
    if name == "import (extractor)":
        from tesra.parsers.tmx.extraction import TmxExtractor

        routes = _routes()
        if routes is not None:  # the route with the progress display, minus the bar
            return len(routes._collect_items(TmxExtractor(path).extract(), "Parsing TMX", False))
        import gc

        gc.disable()  # as the route's collection does: the units hold no cycles
        return len(dict(TmxExtractor(path).extract()))
    if name == "stream":
        from tesra.parsers.tmx.extraction import TmxExtractor

        routes = _routes()
        items = routes.stream_tmx(path).items if routes is not None else TmxExtractor(path).extract()
        return sum(1 for _ in items)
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
        path = os.path.join(tmp, "bench.tmx")
        write_tmx(path, n)
        print(f"TMX of {n} units, {os.path.getsize(path) / 1e6:.1f} MB")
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
