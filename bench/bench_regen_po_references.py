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
a generator at N, 2N, 4N and 8N entries, best of R, the routes interleaved;
each size's time over N's shows whether it stays linear (goal: about 8x at
8N), and every route must write the same catalogue.

    python bench/bench_regen_po_references.py [--entries 10000] [--rounds 2] [--moved]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import random
import sys
import tempfile
from xml.sax.saxutils import escape

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tesra  # noqa: E402
from _common import interleaved_best  # noqa: E402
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--moved", action="store_true")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the entries left are told; not the figure here
    routes = ("whole", "path", "gen")
    times: dict[tuple[str, int], float] = {}
    with tempfile.TemporaryDirectory() as directory:
        work = pathlib.Path(directory)
        for count in (args.entries * 2 ** step for step in range(4)):
            original, translation = _write(work, count, args.moved)
            whole = tesra.parse.file(str(translation))
            items = list(whole.data.items())
            outputs = {route: work / f"out-{route}.po" for route in routes}
            runs = {
                "whole": lambda: regen.po(whole, str(original), str(outputs["whole"])),
                "path": lambda: regen.po(tesra.stream.file(str(translation)), str(original), str(outputs["path"])),
                "gen": lambda: regen.po(_generated(whole, items), str(original), str(outputs["gen"])),
            }
            for route, best in interleaved_best(runs, args.rounds).items():
                times[route, count] = best
            same = len({path.read_bytes() for path in outputs.values()}) == 1
            print(f"{count:>8} entries  " + "  ".join(f"{route} {times[route, count]:7.3f} s" for route in routes)
                  + f"  same output: {same}", flush=True)
    for route in routes:
        first = times[route, args.entries]
        print(f"{route:6} " + "  ".join(f"{count // args.entries}N {times[route, count] / first:5.2f}x"
                                        for (name, count) in times if name == route))


if __name__ == "__main__":
    main()
