"""The check of a ``boost-format`` entry's translation on a long string of
directives, at N and 4N directives.

The message is N directives of every kind Boost's format has (``%K%``,
``%|K$+5d|``, ``%K$s``, ``%|s|``-like bars without a conversion, ``%%``,
``%t``), each numbered argument used once; the translation is the same
directives in reverse order, which the check takes. It times the check
alone (the engine's, as regen.po calls it for each checked entry) at N
and 4N, and regen.po of a catalogue of that one entry at M and 4M (a text
holds at most 4096 placeholders), best of R; the time at 4N over the time
at N shows whether it stays linear (goal: about 4x).

    python bench/bench_po_boost_format.py [--directives 100000] [--regen-directives 1000] [--rounds 5]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import tempfile

import polib
from _common import best_of

import tesra
from tesra import _tesra_native
from tesra.parse.write import regen

BOOST_FORMAT = 1 << 16  # the engine's bit of the boost-format flag
HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'


def _directives(count: int) -> list[str]:
    shapes = ["%{k}%", "%|{k}$+5d|", "%{k}$s", "%|{k}$|", "%%", "%t"]
    return [shapes[k % len(shapes)].format(k=k + 1) + " " for k in range(count)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--directives", type=int, default=100000)
    parser.add_argument("--regen-directives", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    logging.getLogger("tesra").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        times: dict[str, list[float]] = {"check": [], "regen.po": []}
        sizes = {"check": (args.directives, 4 * args.directives),
                 "regen.po": (args.regen_directives, 4 * args.regen_directives)}
        for count in sorted(set(sizes["check"] + sizes["regen.po"])):
            directives = _directives(count)
            msgid, msgstr = "".join(directives), "".join(reversed(directives))
            original, translated, output = (work / f"{name}-{count}.po" for name in ("original", "translated", "out"))
            original.write_text(HEADER + f'#, boost-format\nmsgid "{polib.escape(msgid)}"\nmsgstr ""\n',
                                encoding="utf-8")
            translated.write_text(HEADER + f'#, boost-format\nmsgid "{polib.escape(msgid)}"\n'
                                  f'msgstr "{polib.escape(msgstr)}"\n', encoding="utf-8")
            scanner = _tesra_native._PoRegenScanner(str(original), str(original), 1 << 30)
            if not scanner.formats_kept(BOOST_FORMAT, msgid, None, [(0, msgstr)]):
                raise SystemExit("the reversed directives were refused")
            if count in sizes["check"]:
                times["check"].append(best_of(args.rounds, lambda: scanner.formats_kept(
                    BOOST_FORMAT, msgid, None, [(0, msgstr)])))
            if count not in sizes["regen.po"]:
                continue
            document = tesra.parse.file(str(translated))
            times["regen.po"].append(best_of(args.rounds, lambda: regen.po(document, str(original), str(output))))
            if polib.pofile(str(output)).find(msgid).msgstr != msgstr:
                raise SystemExit("regen.po left the entry")
        for name, (small, large) in times.items():
            few, many = sizes[name]
            print(f"{name}, {few} directives: {small * 1000:.2f} ms; {many}: {large * 1000:.2f} ms "
                  f"({large / small:.1f}x for 4x the directives)", flush=True)


if __name__ == "__main__":
    main()
