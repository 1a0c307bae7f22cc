"""Converting TMX to XLIFF: the native and the host path beside their floors.

Writes the TMX file of ``bench_tmx.py`` (plain units, one in five with
inline codes, one in seven with a property and a note) at two sizes, N and
4N units (N is the first argument or TESRA_BENCH_UNITS, 100,000 by default),
and converts it to XLIFF 1.2 with:

- native: ``convert_tmx_to_xliff``, which the native engine converts file to
  file;
- host: the same conversion's host path (the TMX stream drawn through the
  XLIFF writer), the path a file the engine declines takes;
- lxml baseline: a bare ``iterparse`` loop over the TMX feeding lxml's
  incremental writer (``etree.xmlfile``) with one trans-unit per tu: the
  least a host-side conversion over lxml does;
- xmllint --stream: the C parser's streaming pass over the TMX, writing
  nothing (the floor for the native path);
- Translate Toolkit: its TMX store read whole, every unit copied into its
  XLIFF store, and that serialized (its nearest TMX to XLIFF conversion;
  skipped when not installed: it lives in the ``bench`` extra only).

Each measurement runs in a child process of its own, best of three, so its
peak memory (maximum resident set) is its own. The host path, the baseline
and Translate Toolkit run at N only. Prints seconds and peak MiB, then the
aims as ratios: native within 2x xmllint's time and under 64 MiB at both
sizes; the host path no slower than the lxml baseline.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

from _common import best_child_run, units_count
from bench_tmx import write_tmx

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
LANG = "{http://www.w3.org/XML/1998/namespace}lang"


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
    if name == "host":
        from tesra import _tesra_native, exporters, importers, tmx_routes  # noqa: F401

        write = exporters.export_xliff
        # No output format: the native conversion is not offered, as when it declines.
        return lambda: tmx_routes._convert_tmx(source, target, None, write, None, None).units_written
    if name == "lxml baseline":
        return lambda: _lxml_baseline(source, target)
    if name == "xmllint --stream":
        return lambda: subprocess.run(["xmllint", "--stream", "--noout", source], check=True) and 0
    if name == "Translate Toolkit":
        from translate.storage import tmx, xliff  # noqa: F401

        return lambda: _toolkit(source, target)
    raise SystemExit(f"unknown converter {name}")


def measure(name: str, source: str, target: str) -> dict | None:
    return best_child_run(__file__, ["--one", name, source, target], optional=name == "Translate Toolkit")


def _report(results: dict) -> None:
    for name, run in results.items():
        print(f"  {name:<18} {run['seconds']:8.3f} s  peak {run['peak_mib']:7.1f} MiB")
    native, floor = results.get("native"), results.get("xmllint --stream")
    if native is not None:
        print(f"  native: {native['seconds'] / floor['seconds']:.2f}x xmllint --stream's time (aim <= 2x), "
              f"peak {native['peak_mib']:.1f} MiB (aim < 64 MiB)")
    host, baseline = results.get("host"), results.get("lxml baseline")
    if host is not None:
        print(f"  host: {host['seconds'] / baseline['seconds']:.2f}x the lxml baseline's time (aim <= 1x)"
              + (f", {host['seconds'] / native['seconds']:.1f}x the native time" if native else ""))
    toolkit = results.get("Translate Toolkit")
    if toolkit is not None:
        fastest = native or host
        print(f"  Translate Toolkit: {toolkit['seconds'] / fastest['seconds']:.1f}x the "
              f"{'native' if native else 'host'} time")


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        run = prepare(sys.argv[2], sys.argv[3], sys.argv[4])
        start = time.perf_counter()
        count = run()
        seconds = time.perf_counter() - start
        who = resource.RUSAGE_CHILDREN if sys.argv[2] == "xmllint --stream" else resource.RUSAGE_SELF
        peak = resource.getrusage(who).ru_maxrss / 1024
        print(json.dumps({"units": count, "seconds": seconds, "peak_mib": peak}))
        return
    n = units_count(100_000)
    everything = ["native", "xmllint --stream", "host", "lxml baseline", "Translate Toolkit"]
    runs = [
        ("plain", n, everything),
        ("plain", 4 * n, ["native", "xmllint --stream"]),
        # The engine declines inline codes and properties: this file takes the host path.
        ("rich", n, ["host", "xmllint --stream", "lxml baseline", "Translate Toolkit"]),
    ]
    with tempfile.TemporaryDirectory(prefix="tesra-bench-tmx-xliff-") as tmp:
        target = os.path.join(tmp, "out.xlf")
        for kind, size, names in runs:
            source = os.path.join(tmp, f"{kind}-{size}.tmx")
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
