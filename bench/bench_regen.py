"""Regeneration beside a read of the same file, on files shaped like a tool's.

For TMX, XLIFF 1.2 and PO an original of N units is built the way a
translation tool writes one (inline codes in some units, properties and
notes on others; a PO catalogue with plurals, comments and flags), read
into a document, every unit translated, and the translated document
written once in the native text format, as a user's translated file would
be. Then, in one process, interleaved, best of N: a read of the original
(the format's reader, ``tesra.parse.tmx`` and the like), and regeneration of
the original from the translated document (read from its file before the
clock). The ratio regeneration/read is the figure to watch (goal: within
2x), and the time at 10x the units over the time at the smaller size shows
whether regeneration stays linear (goal: about 10x). The process holds one
document at a time, so that a run of 1M units fits in memory.

    python bench/bench_regen.py [--units 10000] [--rounds 3] [--large] [--formats tmx,xliff,po] [--generator]

``--large`` adds a run at 100x the units (1M by default). ``--generator``
regenerates from a stream of the translated document's units that cannot
be read again (a generator, in the original's order) in place of the
document: the shape whose look-ups a stream must record.
"""

from __future__ import annotations

import argparse
import gc
import pathlib
import shutil
import tempfile
import time

import tesra
from tesra.data.structure import TextPart
from tesra.parse.write import regen

HEADER = '<?xml version="1.0" encoding="UTF-8"?>\n'
WORDS = ("Open", "the", "file", "menu", "and", "choose", "Save", "as", "to", "keep", "a", "copy")


def _sentence(n: int) -> str:
    return " ".join(WORDS[(n + k) % len(WORDS)] for k in range(6 + n % 7)) + f" {n}."


def write_tmx(path: pathlib.Path, count: int) -> None:
    with path.open("w", encoding="utf-8", newline="") as out:
        out.write(HEADER)
        out.write('<tmx version="1.4">\n  <header creationtool="Tool" creationtoolversion="3.2" '
                  'datatype="plaintext" segtype="sentence" adminlang="en-US" srclang="en-US" o-tmf="tm"/>\n'
                  '  <body>\n')
        for n in range(count):
            text = _sentence(n)
            extra = ""
            if n % 10 < 3:
                extra += (f'      <prop type="x-project">Manual {n % 17}</prop>\n'
                          f'      <prop type="x-client">Client {n % 5}</prop>\n')
            if n % 10 == 5:
                extra += f"      <note>Checked by reviewer {n % 3}</note>\n"
            if n % 10 == 7:
                source = (f'Press <bpt i="1">&lt;b&gt;</bpt>{text}<ept i="1">&lt;/b&gt;</ept> '
                          f'now<ph x="2">&lt;br/&gt;</ph>')
                target = f'Appuyez <bpt i="1">&lt;b&gt;</bpt>ancien<ept i="1">&lt;/b&gt;</ept>'
            else:
                source, target = text, "ancien"
            out.write(
                f'    <tu tuid="{n}" creationdate="20240101T120000Z" creationid="USER" '
                f'changedate="20240102T120000Z" changeid="USER">\n{extra}'
                f'      <tuv xml:lang="en-US">\n        <seg>{source}</seg>\n      </tuv>\n'
                f'      <tuv xml:lang="fr-FR">\n        <seg>{target}</seg>\n      </tuv>\n'
                f'    </tu>\n'
            )
        out.write("  </body>\n</tmx>\n")


def write_xliff(path: pathlib.Path, count: int) -> None:
    with path.open("w", encoding="utf-8", newline="") as out:
        out.write(HEADER)
        out.write('<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
                  '  <file original="manual.html" source-language="en-US" target-language="fr-FR" '
                  'datatype="html" tool-id="tool">\n    <header>\n      <tool tool-id="tool" tool-name="Tool"/>\n'
                  '    </header>\n    <body>\n')
        for n in range(count):
            text = _sentence(n)
            if n % 10 == 7:
                source = f'Press <g id="1">{text}</g> now<x id="2"/>'
                target = '\n        <target state="needs-translation">Appuyez <g id="1">ancien</g><x id="2"/></target>'
            else:
                source = text
                target = '\n        <target state="new">ancien</target>' if n % 2 else ""
            note = f"\n        <note from=\"dev\">Context {n % 11}</note>" if n % 10 < 3 else ""
            out.write(
                f'      <trans-unit id="tu{n}" resname="key.{n}" xml:space="preserve">\n'
                f"        <source>{source}</source>{target}{note}\n      </trans-unit>\n"
            )
        out.write("    </body>\n  </file>\n</xliff>\n")


def write_po(path: pathlib.Path, count: int) -> None:
    with path.open("w", encoding="utf-8", newline="") as out:
        out.write('# French translation of the manual.\n#\nmsgid ""\nmsgstr ""\n'
                  '"Project-Id-Version: manual 1.0\\n"\n"Language: fr\\n"\n'
                  '"MIME-Version: 1.0\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
                  '"Content-Transfer-Encoding: 8bit\\n"\n'
                  '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n')
        for n in range(count):
            text = _sentence(n).replace('"', '\\"')
            lines = []
            if n % 10 < 2:
                lines.append(f"#. Shown in the toolbar {n % 9}")
            lines.append(f"#: src/ui/window.c:{n}")
            if n % 10 == 3:
                lines.append("#, c-format")
            if n % 10 == 4:
                lines.append("#, fuzzy")
            if n % 20 == 9:
                lines.append(f"msgctxt \"menu {n}\"")
            if n % 10 == 6:
                lines += [f'msgid "{n} file"', f'msgid_plural "{n} files"', 'msgstr[0] ""', 'msgstr[1] ""']
            else:
                lines += [f'msgid "{text}"', 'msgstr ""']
            out.write("\n".join(lines) + "\n\n")


WRITERS = {"tmx": write_tmx, "xliff": write_xliff, "po": write_po}


def read(kind: str, path: pathlib.Path, **options):
    return getattr(tesra.parse, kind)(str(path), progress=False, **options)


def translated(kind: str, path: pathlib.Path):
    document = read(kind, path, include_tags=True)
    for unit in document.data.values():
        unit.target = "Traduit " + unit.source
        unit.targets.clear()
        if unit.tags is not None:
            # the translation keeps the source's inline codes
            unit.tags.target_parts = [TextPart("Traduit "), *unit.tags.source_parts]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    document.target_locale = document.target_locale or "fr"
    return document


def changed_with_codes(kind: str, path: pathlib.Path):
    """The original read with its inline codes as codes (tokens in its
    texts), every translation changed and its tokens kept: a translation
    read from the original itself, whose codes are written as they stand."""
    document = read(kind, path)
    for unit in document.data.values():
        for target in unit.targets.values():
            if target.text is not None:
                target.text = "Neu " + target.text
        if unit.target is not None:
            unit.target = "Neu " + unit.target
    return document


def write_translated(kind: str, original: pathlib.Path, target: pathlib.Path, codes: bool = False) -> None:
    """The original's translated document (see ``translated``, or with
    ``codes`` ``changed_with_codes``) in the native text format."""
    document = (changed_with_codes if codes else translated)(kind, original)
    tesra.write.tesra(document, str(target))
    del document
    gc.collect()


def _timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def _generated(document):
    """The document's units as a stream that cannot be read again."""
    from tesra.data.structure import StreamingStructure

    units = list(document.data.items())
    return StreamingStructure(source_locale=document.source_locale, target_locale=document.target_locale,
                              items=(unit for unit in units))


def measure(kind: str, work: pathlib.Path, count: int, rounds: int,
            generator: bool = False) -> tuple[float, float]:
    original = work / f"original-{count}.{kind}"
    WRITERS[kind](original, count)
    translation = work / f"translated-{count}.tesra"
    write_translated(kind, original, translation)
    output = str(work / f"out-{count}.{kind}")
    regenerate = getattr(regen, kind)
    best_read = best_regen = float("inf")
    for _ in range(rounds):
        best_read = min(best_read, _timed(lambda: read(kind, original)))
        gc.collect()
        document = tesra.parse.tesra(str(translation), progress=False)
        if generator:
            document = _generated(document)
        best_regen = min(best_regen, _timed(lambda: regenerate(document, str(original), output)))
        del document
        gc.collect()
    for path in (original, translation, pathlib.Path(output)):
        path.unlink(missing_ok=True)
    return best_read, best_regen


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=10_000, help="units of the smaller file (default 10000)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="also run at 100x the units")
    parser.add_argument("--formats", default="tmx,xliff,po")
    parser.add_argument("--generator", action="store_true", help="regenerate from a stream not to be read again")
    arguments = parser.parse_args()
    sizes = [arguments.units, 10 * arguments.units] + ([100 * arguments.units] if arguments.large else [])
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-regen-"))
    try:
        print(f"{'format':6s} {'units':>9s} {'read s':>8s} {'regen s':>8s} {'regen/read':>10s}  regen growth")
        for kind in arguments.formats.split(","):
            first = None
            for count in sizes:
                read, made = measure(kind, work, count, arguments.rounds, arguments.generator)
                growth = "" if first is None else f"{made / first:.1f}x for {count // sizes[0]}x"
                first = made if first is None else first
                print(f"{kind:6s} {count:>9,d} {read:>8.3f} {made:>8.3f} {made / read:>9.2f}x  {growth}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
