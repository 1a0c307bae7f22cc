"""regen.po of a catalogue whose messages recur in several contexts, from a
translation that keeps no context (as another tool's XLIFF of it does).

Every entry is found by its message alone, and a message of several
contexts is weighed once for all its entries: whether its translations
agree, and as many as its entries. Half the messages recur, in 2 to 50
contexts; half of those have one translation for every context, the rest
one each. With ``--one-message``, the catalogue is one message in every
context, translated alike for all: each entry takes the next unit of the
message that no entry took. With ``--ids-by-message``, a unit of a message
without context is named by its message, as the catalogue's reader names
its entry: a stream gives such units straight to their entries, never
spooling them, while the entries in contexts look their message up. The
original is regenerated whole and streamed at N and 10N entries, best of R;
the time at 10N over the time at N shows whether it stays linear (goal:
about 10x).

    python bench/bench_regen_po_contexts.py [--entries 4000] [--rounds 3] [--one-message] [--ids-by-message]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import random
import tempfile
import time
from xml.sax.saxutils import escape

import tesra
from tesra.parse.write import regen

HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'


def _entries(count: int, one_message: bool = False) -> list[tuple[str | None, str, str]]:
    """(context, message, translation) of ``count`` entries."""
    if one_message:
        return [(f"context {k}", "Message", "Message traduit") for k in range(count)]
    rnd = random.Random(count)
    entries: list[tuple[str | None, str, str]] = []
    group = 0
    while len(entries) < count:
        message = f"Message {group}"
        if group % 2:
            agree = group % 4 == 1
            for k in range(rnd.randint(2, 50)):
                entries.append((f"context {k}", message, f"Message {group}" + ("" if agree else f" ({k})")))
        else:
            entries.append((None, message, f"Message {group} traduit"))
        group += 1
    return entries[:count]


def _write(work: pathlib.Path, count: int, one_message: bool,
           ids_by_message: bool = False) -> tuple[pathlib.Path, pathlib.Path]:
    entries = _entries(count, one_message)
    original = work / f"original-{count}.po"
    original.write_text(HEADER + "".join(
        (f'\nmsgctxt "{context}"\n' if context else "\n") + f'msgid "{message}"\nmsgstr ""\n'
        for context, message, _ in entries), encoding="utf-8")
    translation = work / f"translation-{count}.xlf"
    units = "".join(f'<trans-unit id="{escape(message) if ids_by_message and context is None else n}">'
                    f"<source>{escape(message)}</source><target>{escape(text)}</target></trans-unit>"
                    for n, (context, message, text) in enumerate(entries))
    translation.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                           'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="po" '
                           f'source-language="en" target-language="fr"><body>{units}</body></file></xliff>\n',
                           encoding="utf-8")
    return original, translation


def _best(rounds: int, run) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--entries", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--one-message", action="store_true")
    parser.add_argument("--ids-by-message", action="store_true")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # the entries left are told; not the figure here
    with tempfile.TemporaryDirectory() as directory:
        work = pathlib.Path(directory)
        times: dict[tuple[str, int], float] = {}
        for count in (args.entries, args.entries * 10):
            original, translation = _write(work, count, args.one_message, args.ids_by_message)
            output = str(work / "out.po")
            whole = tesra.parse.file(str(translation))
            times["whole", count] = _best(args.rounds, lambda: regen.po(whole, str(original), output))
            times["streamed", count] = _best(
                args.rounds, lambda: regen.po(tesra.stream.file(str(translation)), str(original), output))
        for route in ("whole", "streamed"):
            small, large = times[route, args.entries], times[route, args.entries * 10]
            print(f"{route:9} {args.entries:>8} entries {small:8.3f} s   {args.entries * 10:>8} entries "
                  f"{large:8.3f} s   ratio {large / small:5.1f}x")


if __name__ == "__main__":
    main()
