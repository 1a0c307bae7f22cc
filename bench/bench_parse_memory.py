"""Memory of a whole TMX document read by ``Tesra.parse``.

Writes a TMX file shaped as translation tools write them (every unit with
its tool attributes, two variants of 40-120 characters, a property on three
units in ten, a note and paired/standalone inline codes on one in ten) and
reads it, each reader in a fresh process of its own with no warm-up read:

- ``Tesra.parse`` (the facade over ``tesra.parse.file``),
- a bare ``lxml.etree.iterparse`` loop keeping (source, target) pairs.

The figure is the peak resident set of the process (its high-water mark,
VmHWM) minus the resident set after the imports (``import tesra``; lxml for
the bare loop), divided by the unit count: everything the read and the
document it leaves behind hold, native allocations included. Prints KiB per
unit of each beside the goal of at most 1.65 KiB per unit.

N is 100,000 by default; pass another as the first argument or in
TESRA_BENCH_UNITS; ``--large`` adds a run at 1,000,000 units. ``--profile``
reads the file once under tracemalloc and prints where the host allocations
that survive the read come from, by line and then by place in the units.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import tempfile

GOAL_KIB = 1.65

_WORDS = (
    "the file settings panel open save changes language project review each value order "
    "customer account window printer report number default update message server error "
    "invoice table column button select delete option field page user data"
).split()
_WORDS_DE = (
    "die Datei Einstellungen Fenster öffnen speichern Änderungen Sprache Projekt prüfen "
    "jeder Wert Auftrag Kunde Konto Drucker Bericht Nummer Standard Nachricht Server Fehler "
    "Rechnung Tabelle Spalte Schaltfläche wählen löschen Option Feld Seite Benutzer Daten"
).split()
_USERS = ("jsmith", "mmueller", "translator1", "reviewer2", "pm_anna")


def _sentence(rng: random.Random, words: tuple | list, length: int) -> str:
    out: list[str] = []
    size = 0
    while size < length:
        word = rng.choice(words)
        out.append(word)
        size += len(word) + 1
    text = " ".join(out)
    return text[0].upper() + text[1:] + "."


def _date(rng: random.Random) -> str:
    return (f"20{rng.randint(18, 24)}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
            f"T{rng.randint(0, 23):02d}{rng.randint(0, 59):02d}{rng.randint(0, 59):02d}Z")


def _with_codes(text: str, i: int, rng: random.Random) -> str:
    """The text with a bold pair and a standalone code around a middle word."""
    words = text.split(" ")
    at = max(1, len(words) // 2)
    words[at] = (f'<bpt i="1" type="bold">&lt;b&gt;</bpt>{words[at]}<ept i="1">&lt;/b&gt;</ept>')
    words.insert(1, f'<ph x="{i % 7 + 2}" type="x-var">{{{rng.randint(0, 9)}}}</ph>')
    return " ".join(words)


def write_tool_tmx(path: str, n: int) -> None:
    """N units as translation tools write them (see the module text)."""
    rng = random.Random(4321)
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n<header '
                'creationtool="bench" creationtoolversion="1.0" datatype="plaintext" '
                'segtype="sentence" adminlang="en-US" srclang="en-US" o-tmf="bench"/>\n<body>\n')
        for i in range(n):
            created, changed = _date(rng), _date(rng)
            f.write(f'<tu tuid="{i + 1}" creationdate="{created}" creationid="{rng.choice(_USERS)}" '
                    f'changedate="{changed}" changeid="{rng.choice(_USERS)}" '
                    f'usagecount="{rng.randint(0, 40)}" lastusagedate="{_date(rng)}">\n')
            if i % 10 < 3:
                f.write(f'  <prop type="x-Project">Project {i % 17}</prop>\n')
            if i % 10 == 5:
                f.write(f'  <note>Checked against the style guide, entry {i}.</note>\n')
            source = _sentence(rng, _WORDS, rng.randint(40, 120))
            target = _sentence(rng, _WORDS_DE, rng.randint(40, 120))
            if i % 10 == 7:
                source, target = _with_codes(source, i, rng), _with_codes(target, i, rng)
            f.write(f'  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>\n'
                    f'  <tuv xml:lang="de-DE"><seg>{target}</seg></tuv>\n</tu>\n')
        f.write("</body>\n</tmx>\n")


def _status_kib(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def run_one(name: str, path: str) -> dict:
    """Read ``path`` with reader ``name``; the figures of this process."""
    if name == "Tesra.parse":
        import tesra

        base = _status_kib("VmRSS")
        facade = tesra.Tesra.parse(path)
        count = len(facade.document.data)
    elif name == "bare lxml loop":
        from lxml import etree

        base = _status_kib("VmRSS")
        pairs = []
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        for _, tu in etree.iterparse(path, events=("end",), tag="tu"):
            texts = {tuv.get(lang): "".join(tuv.find("seg").itertext()) for tuv in tu.iter("tuv")}
            pairs.append((texts.get("en-US"), texts.get("de-DE")))
            tu.clear()
            while tu.getprevious() is not None:
                del tu.getparent()[0]
        count = len(pairs)
    else:
        raise SystemExit(f"unknown reader {name}")
    peak = _status_kib("VmHWM")
    return {"units": count, "base_kib": base, "peak_kib": peak,
            "kib_per_unit": (peak - base) / count}


def _graph_sizes(data: dict) -> dict[str, list[int]]:
    """Bytes and objects of the document's units by where they sit (field
    path with the record type, dict keys as ``[k]``), each object counted
    once where it is first reached: a shared str is counted at one place.
    Fields are taken as their slots hold them (a mapping or comment kept
    in compact form is counted as that tuple, not made)."""

    seen: set[int] = set()
    sizes: dict[str, list[int]] = {}

    def walk(obj: object, where: str) -> None:
        if obj is None or id(obj) in seen:
            return
        seen.add(id(obj))
        entry = sizes.setdefault(f"{where} ({type(obj).__name__})", [0, 0])
        entry[0] += sys.getsizeof(obj)
        entry[1] += 1
        layout = getattr(type(obj), "__tesra_layout__", None)
        if layout is not None:
            readers = type(obj)._tesra_slot_readers_
            for name, *_ in layout:
                try:
                    value = readers[name](obj)
                except AttributeError:
                    continue
                walk(value, f"{where}.{name}")
        elif isinstance(obj, dict):
            for key, value in obj.items():
                walk(key, f"{where}[k]")
                walk(value, f"{where}[]")
        elif isinstance(obj, (list, tuple)):
            for value in obj:
                walk(value, f"{where}[]")

    walk(data, "data")
    return sizes


def profile(path: str, top: int = 25) -> None:
    """Where the host allocations that outlive the read come from."""
    import gc
    import tracemalloc

    import tesra

    tracemalloc.start(1)
    facade = tesra.Tesra.parse(path)
    gc.collect()
    snapshot = tracemalloc.take_snapshot()
    current, peak = tracemalloc.get_traced_memory()
    count = len(facade.document.data)
    print(f"units {count}: traced now {current / 1024 / count:.3f} KiB/unit, "
          f"traced peak {peak / 1024 / count:.3f} KiB/unit")
    for stat in snapshot.statistics("lineno")[:top]:
        print(f"  {stat.size / 1024 / count:7.3f} KiB/unit {stat.count / count:6.2f}/unit  {stat.traceback}")
    tracemalloc.stop()
    sizes = _graph_sizes(facade.document.data)
    total = sum(size for size, _ in sizes.values())
    print(f"the units' object graph: {total / count:.0f} B/unit (sys.getsizeof, by place):")
    for where, (size, number) in sorted(sizes.items(), key=lambda kv: -kv[1][0])[:top]:
        print(f"  {size / count:7.1f} B/unit {number / count:6.2f}/unit  {where}")


def measure(name: str, path: str) -> dict:
    result = subprocess.run([sys.executable, __file__, "--one", name, path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{name} failed:\n{result.stderr[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def report(path: str, n: int) -> None:
    print(f"tool-shaped TMX of {n:,} units, {os.path.getsize(path) / 1e6:.1f} MB "
          f"(peak RSS minus RSS after import, per unit)")
    results = {name: measure(name, path) for name in ("Tesra.parse", "bare lxml loop")}
    for name, run in results.items():
        print(f"  {name:<16} {run['kib_per_unit']:6.2f} KiB/unit  "
              f"(peak {run['peak_kib'] / 1024:7.1f} MiB, after import {run['base_kib'] / 1024:6.1f} MiB)")
    ours = results["Tesra.parse"]["kib_per_unit"]
    bare = results["bare lxml loop"]["kib_per_unit"]
    print(f"  Tesra.parse: {ours / bare:.1f}x the bare loop, {ours / GOAL_KIB:.2f}x the goal "
          f"(aim <= {GOAL_KIB} KiB/unit)")


def main() -> None:
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--one":
        print(json.dumps(run_one(args[1], args[2])))
        return
    large = "--large" in args
    profiling = "--profile" in args
    args = [a for a in args if a not in ("--large", "--profile")]
    n = int(args[0]) if args else int(os.environ.get("TESRA_BENCH_UNITS", "100000"))
    with tempfile.TemporaryDirectory(prefix="tesra-bench-memory-") as tmp:
        for count in (n, 1_000_000) if large and n != 1_000_000 else (n,):
            path = os.path.join(tmp, f"tool-{count}.tmx")
            write_tool_tmx(path, count)
            if profiling:
                profile(path)
                return
            report(path, count)


if __name__ == "__main__":
    main()
