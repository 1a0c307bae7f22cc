"""regen.po of a catalogue whose entries are told apart by their ``#:``
references alone: the translation keeps no context (an XLIFF with each
entry's references in a ``po-reference`` context group, as another tool
writes it), and a message of several contexts is translated differently in
each.

Every message recurs in 2 to 50 contexts, each entry at its own line. With
``--moved``, the catalogue is one message in every context: the units of
all but the first carry references of lines no entry has (a newer template
moved them) and say the same, so that every other entry shares them.
The original is regenerated whole, streamed from its path and streamed from
a generator at N, 2N, 4N and 8N entries, the median of R rounds, the routes
interleaved; each size's time over N's shows whether it stays linear (goal:
about 8x at 8N), and every route must write the same catalogue. With
``--memory``, each route also runs once more at each size in a process of
its own, and its peak memory (resident, the parse of a whole document's
translation included) is shown: a stream's must stay bounded, its units
read ahead held in the window and the spool, not in memory.

    python bench/bench_regen_po_references.py [--entries 10000] [--rounds 3] [--moved] [--memory]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tesra  # noqa: E402
from tesra.data.structure import StreamingStructure  # noqa: E402
from tesra.parse.write import regen  # noqa: E402

HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
# Where the units of a moved entry say they are.
MOVED_BY = 1_000_000


def _entries(count: int, moved: bool) -> list[tuple[str, str, str, int]]:
    """(context, message, translation, line its unit says) of ``count`` entries."""
    if moved:
        return [(f"context {k}", "Message", "Autre" if k == 0 else "Message traduit", k if k == 0 else k + MOVED_BY)
                for k in range(count)]
    rnd = random.Random(count)
    entries: list[tuple[str, str, str, int]] = []
    group = 0
    while len(entries) < count:
        for k in range(rnd.randint(2, 50)):
            entries.append((f"context {k}", f"Message {group}", f"Message {group} ({k})", len(entries)))
        group += 1
    return entries[:count]


def _write(work: pathlib.Path, count: int, moved: bool) -> tuple[pathlib.Path, pathlib.Path]:
    entries = _entries(count, moved)
    original = work / f"original-{count}.po"
    original.write_text(HEADER + "".join(
        f'\n#: src/module{n % 50}.py:{n}\nmsgctxt "{context}"\nmsgid "{message}"\nmsgstr ""\n'
        for n, (context, message, _, _) in enumerate(entries)), encoding="utf-8")
    translation = work / f"translation-{count}.xlf"
    units = "".join(
        f'<trans-unit id="{n + 3}"><source>{escape(message)}</source>'
        f'<target state="translated">{escape(text)}</target>'
        '<context-group name="po-reference" purpose="location">'
        f'<context context-type="sourcefile">src/module{n % 50}.py</context>'
        f'<context context-type="linenumber">{line}</context></context-group></trans-unit>'
        for n, (_, message, text, line) in enumerate(entries))
    translation.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                           'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="po" '
                           f'source-language="en" target-language="fr"><body>{units}</body></file></xliff>\n',
                           encoding="utf-8")
    return original, translation


def _generated(read, items: list) -> StreamingStructure:
    """A program's own stream of the units ``read`` holds: it cannot be read again."""
    return StreamingStructure(source_locale=read.source_locale, target_locale=read.target_locale,
                              items=iter(items))


def _runs(original: pathlib.Path, translation: pathlib.Path, outputs: dict[str, pathlib.Path],
          routes: tuple[str, ...]) -> dict:
    """Each route's regeneration; the translation is read whole here, before
    any is timed, only where a route of ``routes`` takes it so."""
    whole = items = None
    if "whole" in routes or "gen" in routes:
        whole = tesra.parse.file(str(translation))
        items = list(whole.data.items())
    runs = {
        "whole": lambda: regen.po(whole, str(original), str(outputs["whole"])),
        "path": lambda: regen.po(tesra.stream.file(str(translation)), str(original), str(outputs["path"])),
        "gen": lambda: regen.po(_generated(whole, items), str(original), str(outputs["gen"])),
    }
    return {route: runs[route] for route in routes}


def _peak_once(original: pathlib.Path, translation: pathlib.Path, out: pathlib.Path, route: str) -> None:
    """One route run once in this process: its peak resident memory, in MB,
    printed (the process's own high-water mark: ``ru_maxrss`` of a child
    starts from its parent's)."""
    logging.disable(logging.WARNING)
    _runs(original, translation, {route: out}, (route,))[route]()
    with open("/proc/self/status", encoding="ascii") as status:
        peak = next(line for line in status if line.startswith("VmHWM:"))
    print(int(peak.split()[1]) / 1024)


def _peak(original: pathlib.Path, translation: pathlib.Path, out: pathlib.Path, route: str) -> float:
    """The peak memory, in MB, of ``route`` run once in a process of its own."""
    run = subprocess.run([sys.executable, __file__, "--peak-once", str(original), str(translation), str(out), route],
                         capture_output=True, text=True, check=True)
    return float(run.stdout.split()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--moved", action="store_true")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--peak-once", nargs=4, metavar=("ORIGINAL", "TRANSLATION", "OUT", "ROUTE"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_once:
        original, translation, out, route = args.peak_once
        _peak_once(pathlib.Path(original), pathlib.Path(translation), pathlib.Path(out), route)
        return
    logging.disable(logging.WARNING)  # the entries left are told; not the figure here
    routes = ("whole", "path", "gen")
    times: dict[tuple[str, int], float] = {}
    with tempfile.TemporaryDirectory() as directory:
        work = pathlib.Path(directory)
        for count in (args.entries * 2 ** step for step in range(4)):
            original, translation = _write(work, count, args.moved)
            outputs = {route: work / f"out-{route}.po" for route in routes}
            runs = _runs(original, translation, outputs, routes)
            taken: dict[str, list[float]] = {route: [] for route in routes}
            for _ in range(args.rounds):
                for route, run in runs.items():
                    start = time.perf_counter()
                    run()
                    taken[route].append(time.perf_counter() - start)
            for route in routes:
                times[route, count] = statistics.median(taken[route])
            same = len({path.read_bytes() for path in outputs.values()}) == 1
            peaks = ""
            if args.memory:
                peaks = "  peak MB " + " ".join(
                    f"{route} {_peak(original, translation, outputs[route], route):.0f}" for route in routes)
            print(f"{count:>8} entries  " + "  ".join(f"{route} {times[route, count]:7.3f} s" for route in routes)
                  + f"  same output: {same}" + peaks, flush=True)
    for route in routes:
        first = times[route, args.entries]
        print(f"{route:6} " + "  ".join(f"{count // args.entries}N {times[route, count] / first:5.2f}x"
                                        for (name, count) in times if name == route))


if __name__ == "__main__":
    main()
