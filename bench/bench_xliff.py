"""Reading an XLIFF 1.2 file: the package's reader beside a bare lxml loop and
Translate Toolkit's xliff reader.

Writes one file of N trans-units as tools write them (a resname and a
target with a state on every unit, approved="yes" on every fourth, an
inline ``g`` every tenth unit, a note every twentieth) and reads it:

- ``parse.xliff`` with the progress display and without it (one road: the
  engine builds, projects and collects every unit, inline codes and notes
  included; only the display differs);
- the reader's units alone, neither projected nor collected;
- a bare lxml ``iterparse`` loop that collects (id, source, target, state)
  and clears the tree as it goes: the floor of any host-side reader;
- Translate Toolkit's ``xlifffile`` (skipped when not installed; it comes
  with the ``bench`` extra only).

Prints units/s and the peak traced memory of each, and the ratios the reader
aims for: with the progress display no slower than the lxml loop, without
it at most half its time. N is 100,000 by default; pass another as the first
argument or in TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import gc
import importlib
import os
import tempfile
import time
import tracemalloc

from lxml import etree

from _common import units_count

NS = "urn:oasis:names:tc:xliff:document:1.2"


def write_file(path: str, n: int, markup: bool = True) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS}">\n'
                '<file original="bench.txt" source-language="en" target-language="de" '
                'datatype="plaintext"><body>\n')
        for i in range(n):
            if markup and i % 10 == 0:
                source = f'Open the <g id="1" ctype="bold">settings</g> panel {i}'
                target = f'Öffne das <g id="1" ctype="bold">Einstellungsfeld</g> {i}'
            else:
                source = f"Open the settings panel number {i} now"
                target = f"Öffne das Einstellungsfeld Nummer {i} jetzt"
            note = f"<note>shown in panel {i % 97}</note>" if markup and i % 20 == 0 else ""
            approved = ' approved="yes"' if i % 4 == 0 else ""
            f.write(f'<trans-unit id="u{i}" resname="panel.{i}"{approved}><source>{source}</source>'
                    f'<target state="translated">{target}</target>{note}</trans-unit>\n')
        f.write("</body></file></xliff>\n")


def lxml_loop(path: str) -> int:
    rows = []
    source_tag, target_tag = f"{{{NS}}}source", f"{{{NS}}}target"
    for _, unit in etree.iterparse(path, events=("end",), tag=f"{{{NS}}}trans-unit",
                                   resolve_entities=False, no_network=True):
        source = unit.find(source_tag)
        target = unit.find(target_tag)
        rows.append((
            unit.get("id"),
            "".join(source.itertext()) if source is not None else "",
            "".join(target.itertext()) if target is not None else None,
            target.get("state") if target is not None else None,
        ))
        unit.clear()
        while unit.getprevious() is not None:
            del unit.getparent()[0]
    return len(rows)


def tesra_extractor(path: str) -> int:
    return len(importlib.import_module("tesra.parse").xliff(path, progress=True).data)


def tesra_native(path: str) -> int:
    return len(importlib.import_module("tesra.parse").xliff(path, progress=False).data)


def tesra_units(path: str) -> int:
    """The reader's units alone, neither projected nor collected in a document."""
    from tesra.parsers.xliff import XliffExtractor

    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    gc.disable()
    try:
        return len(dict(extractor._extract()))
    finally:
        gc.enable()


def toolkit(path: str) -> int | None:
    try:
        from translate.storage.xliff import xlifffile
    except ImportError:
        return None
    with open(path, "rb") as f:
        store = xlifffile(f)
    return sum(1 for unit in store.units if unit.getid())


def measure(fn, path: str) -> tuple[float, int, int]:
    """(best seconds of two runs, units, peak traced bytes of a third)."""
    best = float("inf")
    count = 0
    for _ in range(2):
        start = time.perf_counter()
        count = fn(path)
        best = min(best, time.perf_counter() - start)
    tracemalloc.start()
    fn(path)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, count, peak


def run(label: str, path: str, readers) -> dict[str, float]:
    size = os.path.getsize(path) / 1e6
    print(f"{label}: {size:.1f} MB")
    results = {}
    for name, fn in readers:
        if fn is toolkit and _missing_toolkit():
            print(f"  {name:32s} skipped (not installed)")
            continue
        seconds, count, peak = measure(fn, path)
        results[name] = seconds
        print(f"  {name:32s} {count / seconds:12,.0f} units/s  {seconds:7.3f} s  "
              f"peak {peak / 1e6:8.1f} MB")
    return results


def main() -> None:
    n = units_count(100_000)
    os.environ.setdefault("TQDM_DISABLE", "1")
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as tmp:
        plain = os.path.join(tmp, "plain.xlf")
        mixed = os.path.join(tmp, "mixed.xlf")
        write_file(plain, n, markup=False)
        write_file(mixed, n)
        readers = (
            ("lxml loop", lxml_loop),
            ("tesra, progress on", tesra_extractor),
            ("tesra, progress off (native)", tesra_native),
            ("tesra units, unprojected", tesra_units),
            ("Translate Toolkit xlifffile", toolkit),
        )
        flat = run(f"{n} plain units", plain, readers)
        marked = run(f"{n} units, 10% inline codes, 5% notes", mixed, readers)
        for label, results in (("plain", flat), ("mixed", marked)):
            floor = results["lxml loop"]
            print(f"{label}: progress on / lxml loop = {results['tesra, progress on'] / floor:.2f} "
                  "(aim <= 1.0)")
            if "tesra, progress off (native)" in results:
                print(f"{label}: native / lxml loop = "
                      f"{results['tesra, progress off (native)'] / floor:.2f} (aim <= 0.5)")
            if "Translate Toolkit xlifffile" in results:
                print(f"{label}: Translate Toolkit / progress on = "
                      f"{results['Translate Toolkit xlifffile'] / results['tesra, progress on']:.2f}")


def _missing_toolkit() -> bool:
    try:
        importlib.import_module("translate.storage.xliff")
    except ImportError:
        return True
    return False


if __name__ == "__main__":
    main()
