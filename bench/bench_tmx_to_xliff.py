"""Converting TMX to XLIFF: the native and the host path beside their floors.

Writes TMX files with the generator of ``bench_tmx.py``: plain units (no
inline code, property or note: the native engine converts them) at N and
4N units, the rich mix of ``bench_tmx.py`` at N units (one unit in five
with inline codes, one in seven with a property and a note: the engine
declines the inline codes, so the file takes the host path), and N units as
translation tools write them (dates, usage counts, properties and a note on
every unit, no target language in the header: native, and measured through
the public ``convert.tmx_to_xliff`` as well). N is the first argument or
TESRA_BENCH_UNITS, 100,000 by default. Each file is converted to XLIFF 1.2
by:

- native: the native file-to-file conversion that ``convert_tmx_to_xliff``
  offers the file first;
- host: the same conversion's host path (the TMX stream drawn through the
  XLIFF writer), the path a declined file takes;
- lxml baseline: a bare ``iterparse`` loop over the TMX feeding lxml's
  incremental writer (``etree.xmlfile``) with one trans-unit per tu: the
  least a host-side conversion over lxml does;
- xmllint --stream: the C parser's streaming pass over the TMX, writing
  nothing (the floor for the native path);
- Translate Toolkit: its TMX store read whole, every unit copied into its
  XLIFF store, and that serialized (its nearest TMX to XLIFF conversion;
  skipped when not installed: it lives in the ``bench`` extra only);
- export_xliff only / export_tmx only: the writers alone, over the file's
  units read into a document before the clock starts (their peak memory
  holds that document, so it is not shown).

Each measurement runs in a child process of its own, best of three, with
its modules loaded before the clock starts. Memory is the child's peak
resident set, and beside it the peak of its anonymous part (heap and
stacks, sampled), which leaves out mapped files (the engine's unit-id
tables are read through small caches of their own, which count as
anonymous memory). Prints seconds and memory, then the aims as ratios:
native within 2x xmllint's time and under 64 MiB at both sizes; the host
path no slower than the lxml baseline."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

from _common import best_child_run, units_count
from bench_tmx import write_tmx

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def write_tool_tmx(path: str, n: int) -> None:
    """N units as translation tools write them: dates, a usage count, ids of
    their authors, properties and a note on every unit, and no target
    language in the header (the units name it)."""
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
                'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
                'adminlang="en-US" o-tmf="bench" creationdate="20240101T000000Z"/><body>\n')
        for i in range(n):
            f.write(f'<tu tuid="u{i}" creationdate="20240101T000000Z" creationid="ann" '
                    f'changedate="20240301T120000Z" changeid="bob" usagecount="{i % 9}" '
                    f'lastusagedate="20240302T000000Z"><prop type="x-Project">p{i % 3}</prop>'
                    f'<prop type="x-Domain">ui</prop><note>checked {i}</note>'
                    f'<tuv xml:lang="en-US"><seg>Open the settings panel number {i} and choose a language</seg></tuv>'
                    f'<tuv xml:lang="de-DE" changedate="20240301T120000Z"><seg>Öffnen Sie das Einstellungsfeld '
                    f'Nummer {i} und wählen Sie eine Sprache</seg></tuv></tu>\n')
        f.write("</body></tmx>\n")


def _lxml_baseline(source: str, target: str) -> int:
    from lxml import etree

    count = 0
    with etree.xmlfile(target, encoding="utf-8") as xf:
        xf.write_declaration()
        with xf.element("xliff", version="1.2", nsmap={None: XLIFF_NS}):
            with xf.element("file", original="bench", datatype="plaintext",
                            **{"source-language": "en", "target-language": "de"}):
                with xf.element("body"):
                    for _, tu in etree.iterparse(source, events=("end",), tag="tu",
                                                 resolve_entities=False, no_network=True):
                        texts = {tuv.get(LANG): "".join(tuv.find("seg").itertext()) for tuv in tu.iter("tuv")}
                        unit = etree.Element("trans-unit", id=tu.get("tuid"))
                        etree.SubElement(unit, "source").text = texts.get("en")
                        etree.SubElement(unit, "target").text = texts.get("de")
                        xf.write(unit)
                        count += 1
                        tu.clear()
                        while tu.getprevious() is not None:
                            del tu.getparent()[0]
    return count


def _toolkit(source: str, target: str) -> int:
    from translate.storage import tmx, xliff

    with open(source, "rb") as handle:
        store = tmx.tmxfile(handle, "en", "de")
    out = xliff.xlifffile(sourcelanguage="en", targetlanguage="de")
    for unit in store.units:
        out.addunit(out.UnitClass.buildfromunit(unit))
    with open(target, "wb") as handle:
        out.serialize(handle)
    return len(store.units)


def prepare(name: str, source: str, target: str):
    """The measured call; the modules it needs are loaded before the clock starts."""
    if name == "native":
        from tesra import _tesra_native  # noqa: F401  (the engine is loaded at first use)
        from tesra.parsers.interchange import convert_native_path

        def native() -> int:
            # What convert_tmx_to_xliff runs first; a decline would fall back to the host path.
            count = convert_native_path(source, target, "tmx", "xliff")
            if count is None:
                raise SystemExit("the native engine declined the file")
            return count

        return native
    if name == "convert.tmx_to_xliff":
        from tesra import _tesra_native, convert, importers  # noqa: F401  (importers: loaded at first use)

        tmx_to_xliff = convert.tmx_to_xliff
        return lambda: tmx_to_xliff(source, target).units_written
    if name == "host":
        from tesra import _tesra_native, exporters, importers  # noqa: F401
        from tesra._routes import tmx as tmx_routes

        # The road of the files the native conversion declines.
        return lambda: tmx_routes.convert_tmx_on_host(
            source, target, "xliff", None, None, time.perf_counter()).units_written
    if name == "lxml baseline":
        return lambda: _lxml_baseline(source, target)
    if name == "xmllint --stream":
        return lambda: subprocess.run(["xmllint", "--stream", "--noout", source], check=True) and 0
    if name == "Translate Toolkit":
        from translate.storage import tmx, xliff  # noqa: F401

        return lambda: _toolkit(source, target)
    if name in ("export_xliff only", "export_tmx only"):
        from tesra import exporters
        from tesra.data.structure import BaseStructure
        from tesra._routes.tmx import stream_tmx

        stream = stream_tmx(source, None, None)
        document = BaseStructure(
            source_locale=stream.source_locale, target_locale=stream.target_locale, data=dict(stream.items)
        )
        write = exporters.export_xliff if name == "export_xliff only" else exporters.export_tmx

        def export() -> int:
            write(document, target)
            return len(document.data)

        return export
    raise SystemExit(f"unknown converter {name}")


def measure(name: str, source: str, target: str) -> dict | None:
    return best_child_run(__file__, ["--one", name, source, target], optional=name == "Translate Toolkit")


def _rss_anon_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


def _watch_anon(stop: threading.Event, peak: list) -> None:
    """Samples the process's anonymous resident memory (heap and stacks, not
    mapped files) until ``stop`` is set."""
    while not stop.wait(0.01):
        peak.append(_rss_anon_mib())
    peak.append(_rss_anon_mib())


def _report(results: dict) -> None:
    for name, run in results.items():
        memory = ("" if run["peak_mib"] is None else
                  f"  peak {run['peak_mib']:7.1f} MiB (anonymous {run['anon_mib']:6.1f} MiB)")
        print(f"  {name:<18} {run['seconds']:8.3f} s{memory}")
    native, floor = results.get("native"), results.get("xmllint --stream")
    public = results.get("convert.tmx_to_xliff")
    if public is not None:
        print(f"  convert.tmx_to_xliff: {public['seconds'] / floor['seconds']:.2f}x xmllint --stream's time "
              f"(aim <= 2x)")
    if native is not None:
        print(f"  native: {native['seconds'] / floor['seconds']:.2f}x xmllint --stream's time (aim <= 2x), "
              f"peak {native['peak_mib']:.1f} MiB, of it {native['anon_mib']:.1f} MiB anonymous (aim < 64 MiB)")
    host, baseline = results.get("host"), results.get("lxml baseline")
    if host is not None and baseline is not None:
        print(f"  host: {host['seconds'] / baseline['seconds']:.2f}x the lxml baseline's time (aim <= 1x)"
              + (f", {host['seconds'] / native['seconds']:.1f}x the native time" if native else ""))
    elif host is not None and native is not None:
        print(f"  host: {host['seconds'] / native['seconds']:.1f}x the native time")
    toolkit = results.get("Translate Toolkit")
    if toolkit is not None:
        fastest = native or host
        print(f"  Translate Toolkit: {toolkit['seconds'] / fastest['seconds']:.1f}x the "
              f"{'native' if native else 'host'} time")


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        run = prepare(sys.argv[2], sys.argv[3], sys.argv[4])
        stop = threading.Event()
        anon = [_rss_anon_mib()]
        watcher = threading.Thread(target=_watch_anon, args=(stop, anon), daemon=True)
        watcher.start()
        start = time.perf_counter()
        count = run()
        seconds = time.perf_counter() - start
        stop.set()
        watcher.join()
        if sys.argv[2] == "xmllint --stream" or sys.argv[2].endswith(" only"):
            # A spawned child's peak includes the interpreter it was forked from: not shown.
            peak = anon_peak = None
        else:
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
            anon_peak = max(anon)
        print(json.dumps({"units": count, "seconds": seconds, "peak_mib": peak, "anon_mib": anon_peak}))
        return
    n = units_count(100_000)
    writers = ["export_xliff only", "export_tmx only"]
    everything = ["native", "xmllint --stream", "host", "lxml baseline", "Translate Toolkit", *writers]
    runs = [
        ("plain", n, everything),
        ("plain", 4 * n, ["native", "xmllint --stream"]),
        # The engine declines inline codes: this file takes the host path.
        ("rich", n, ["host", "xmllint --stream", "lxml baseline", "Translate Toolkit", *writers]),
        # Dates, properties and notes on every unit, no target language in the header: native.
        ("tool-written", n, ["convert.tmx_to_xliff", "native", "xmllint --stream", "host"]),
    ]
    with tempfile.TemporaryDirectory(prefix="tesra-bench-tmx-xliff-") as tmp:
        target = os.path.join(tmp, "out.xlf")
        for kind, size, names in runs:
            source = os.path.join(tmp, f"{kind}-{size}.tmx")
            if kind == "tool-written":
                write_tool_tmx(source, size)
            else:
                write_tmx(source, size, rich=kind == "rich")
            print(f"{kind} TMX of {size} units, {os.path.getsize(source) / 1e6:.1f} MB")
            results = {}
            for name in names:
                run = measure(name, source, target)
                if run is None:
                    print(f"  {name:<18} skipped (not installed)")
                    continue
                results[name] = run
            _report(results)
            os.remove(source)


if __name__ == "__main__":
    main()
