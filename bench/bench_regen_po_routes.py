"""regen.po by each route a document reaches it: whole, streamed from its
file, and streamed from a generator made by hand (no catalogue header, no
way to read it again).

``prepare`` writes, at N entries, an original French catalogue (singular
and plural entries, some in a context, each with a ``#:`` reference) and
its translation as a catalogue and as XLIFF (``tesra.write.xliff``). With
``--other-rule``, every entry is a plural and the translation's header
declares a rule of three forms where the original's has two, so that
each entry's forms are placed by the counts each rule sends to them (the
map worked out once for the pair of rules; the generator, which carries
no header, by the categories its forms name). ``run`` regenerates
the original once by one route; ``setup`` does all ``run`` does but the
regeneration (the translation read or opened, the PO regeneration's module
loaded); ``time`` times the routes, best of R, and prints the time of each
(and streamed over whole).

    python bench/bench_regen_po_routes.py prepare DIR [--entries 10000] [--other-rule] [--same-rule]
    python bench/bench_regen_po_routes.py run DIR ROUTE [--xliff]   # ROUTE: whole, path, gen
    python bench/bench_regen_po_routes.py setup DIR ROUTE [--xliff]
    python bench/bench_regen_po_routes.py time DIR [--rounds 3] [--xliff]
    python bench/bench_regen_po_routes.py [--entries N]   # prepared in a folder of its own, then timed

Count instructions with ``valgrind --tool=callgrind
--callgrind-out-file=/dev/null python bench/bench_regen_po_routes.py run
DIR ROUTE`` (run ``python -m compileall -q src`` first), here and on the
commit compared against; the same count of ``setup`` subtracted from it
is the regeneration's own.
"""

from __future__ import annotations

import argparse
import importlib
import json
import pathlib
import sys
import tempfile
import time

import tesra
from tesra.parse.write import regen

ORIGINAL_HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n'
)
OTHER_RULE = "nplurals=3; plural=(n==0 || n==1) ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2;"


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _entries(count: int, all_plural: bool) -> list[tuple[str | None, str, str | None]]:
    """(context, message, plural message or None) of ``count`` entries."""
    entries = []
    for n in range(count):
        context = f"menu {n % 7}" if n % 5 == 2 else None
        if all_plural or n % 4 == 1:
            entries.append((context, f"%d file of set {n}", f"%d files of set {n}"))
        else:
            entries.append((context, f"Open the file number {n} and keep a copy", None))
    return entries


def _catalogue(entries, header: str, translated: bool, forms: int) -> str:
    parts = [header]
    for n, (context, message, plural) in enumerate(entries):
        block = f"#: src/module{n % 50}.py:{n}\n"
        if context is not None:
            block += f"msgctxt {_quote(context)}\n"
        block += f"msgid {_quote(message)}\n"
        if plural is None:
            block += f"msgstr {_quote(f'Ouvrir le fichier {n}' if translated else '')}\n"
        else:
            block += f"msgid_plural {_quote(plural)}\n"
            for form in range(forms):
                block += f"msgstr[{form}] {_quote(f'%d fichier {n} forme {form}' if translated else '')}\n"
        parts.append(block + "\n")
    return "".join(parts)


def prepare(work: pathlib.Path, count: int, other_rule: bool, same_rule: bool) -> None:
    work.mkdir(parents=True, exist_ok=True)
    entries = _entries(count, other_rule or same_rule)
    (work / "original.po").write_text(_catalogue(entries, ORIGINAL_HEADER, False, 2), encoding="utf-8")
    header = ORIGINAL_HEADER if not other_rule else ORIGINAL_HEADER.replace(
        "nplurals=2; plural=(n > 1);", OTHER_RULE)
    (work / "translation.po").write_text(
        _catalogue(entries, header, True, 3 if other_rule else 2), encoding="utf-8")
    tesra.write.xliff(tesra.parse.file(str(work / "translation.po")), str(work / "translation.xlf"))


def _document(work: pathlib.Path, route: str, xliff: bool):
    translation = str(work / ("translation.xlf" if xliff else "translation.po"))
    if route == "whole":
        return tesra.parse.file(translation)
    if route == "path":
        return tesra.stream.file(translation)
    from tesra.data.structure import StreamingStructure

    read = tesra.parse.file(translation)
    return StreamingStructure(source_locale=read.source_locale, target_locale=read.target_locale,
                              items=iter(list(read.data.items())))


def run(work: pathlib.Path, route: str, xliff: bool, out: pathlib.Path | None = None) -> float:
    """Regenerates the original by ``route``; the seconds of the regeneration alone."""
    document = _document(work, route, xliff)
    out = out or work / f"out-{route}.po"
    start = time.perf_counter()
    regen.po(document, str(work / "original.po"), str(out))
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", nargs="?", choices=("prepare", "run", "setup", "time"))
    parser.add_argument("dir", nargs="?", type=pathlib.Path)
    parser.add_argument("route", nargs="?", choices=("whole", "path", "gen"))
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--other-rule", action="store_true")
    parser.add_argument("--same-rule", action="store_true")
    parser.add_argument("--xliff", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.action is None:
        # Without arguments (as ``make bench`` runs it): every route timed at N entries.
        with tempfile.TemporaryDirectory() as folder:
            prepare(pathlib.Path(folder), args.entries, args.other_rule, args.same_rule)
            _time(pathlib.Path(folder), args.rounds, args.xliff)
    elif args.dir is None:
        sys.exit(f"{args.action} needs a directory")
    elif args.action == "prepare":
        prepare(args.dir, args.entries, args.other_rule, args.same_rule)
    elif args.action in ("run", "setup"):
        if args.route is None:
            sys.exit(f"{args.action} needs a route: whole, path or gen")
        if args.action == "run":
            run(args.dir, args.route, args.xliff)
        else:
            _document(args.dir, args.route, args.xliff)
            importlib.import_module("tesra.exporters.regen.po")
    else:
        _time(args.dir, args.rounds, args.xliff)


def _time(work: pathlib.Path, rounds: int, xliff: bool) -> None:
    best = {}
    for route in ("whole", "path", "gen"):
        best[route] = min(run(work, route, xliff) for _ in range(rounds))
    outputs = {(work / f"out-{route}.po").read_bytes() for route in best}
    best["streamed/whole"] = round(best["path"] / best["whole"], 2)
    best["same output"] = len(outputs) == 1
    print(json.dumps({key: round(value, 3) if type(value) is float else value for key, value in best.items()}))


if __name__ == "__main__":
    main()
