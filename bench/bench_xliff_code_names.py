"""XLIFF written from a TMX whose every segment holds five inline codes
(two ``bpt``/``ept`` pairs named by ``i`` and ``x``, and a ``ph`` named by
``x``), and from an XLIFF whose every segment holds five (two ``g`` pairs
and an ``x``, named by their ids): the translation's codes in the source's
order, then moved (each code of the translation stands elsewhere than its
source code, so every one takes the ids of the code it is named as). Times
the engine's writer and
the host's (``group_by_resource=True`` keeps a document on the host road, as
do a split per target locale and several documents in one file), best of
three rounds that each run every writer once, in microseconds per unit.

    bench_xliff_code_names.py [N]

N is 20,000 by default, or TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import itertools
import os
import tempfile

from _common import interleaved_best, units_count

import tesra.parse
import tesra.write

SOURCE = ('A <bpt i="1" x="1">&lt;b&gt;</bpt>bold<ept i="1">&lt;/b&gt;</ept> and <ph x="2">{{0}}</ph> '
          'then <bpt i="2" x="3">&lt;i&gt;</bpt>it {i}<ept i="2">&lt;/i&gt;</ept>')
MOVED = ('B <ph x="2">{{0}}</ph> <bpt i="2" x="3">&lt;i&gt;</bpt>it {i}<ept i="2">&lt;/i&gt;</ept> '
         '<bpt i="1" x="1">&lt;b&gt;</bpt>fett<ept i="1">&lt;/b&gt;</ept>')
XLIFF_SOURCE = 'A <g id="1" ctype="bold">bold</g> and <x id="2"/> then <g id="3">it {i}</g>'
XLIFF_MOVED = 'B <x id="2"/> <g id="3">it {i}</g> <g id="1" ctype="bold">fett</g>'

# Per format: its reader, the file's head, a unit, the file's tail, and a
# segment with its codes in order and moved.
FORMATS = {
    "TMX": (tesra.parse.tmx,
            '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence"'
            ' adminlang="en" o-tmf="b" creationtool="b" creationtoolversion="1"/><body>\n',
            '<tu tuid="u{i}"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="de"><seg>{target}</seg>'
            "</tuv></tu>\n",
            "</body></tmx>\n", SOURCE, MOVED),
    "XLIFF": (tesra.parse.xliff,
              '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file'
              ' original="b" source-language="en" target-language="de" datatype="plaintext"><body>\n',
              '<trans-unit id="u{i}"><source>{source}</source><target>{target}</target></trans-unit>\n',
              "</body></file></xliff>\n", XLIFF_SOURCE, XLIFF_MOVED),
}


def write_file(path: str, kind: str, n: int, moved: bool) -> None:
    _, head, unit, tail, in_order, elsewhere = FORMATS[kind]
    with open(path, "w", encoding="utf-8") as out:
        out.write(head)
        for i in range(n):
            source = in_order.format(i=i)
            target = elsewhere.format(i=i) if moved else source.replace("A ", "B ", 1)
            out.write(unit.format(i=i, source=source, target=target))
        out.write(tail)


def main() -> None:
    n = units_count(20_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as directory:
        out = os.path.join(directory, "out.xlf")
        for kind, moved in itertools.product(FORMATS, (False, True)):
            path = os.path.join(directory, f"codes-{moved}.{kind.lower()}")
            write_file(path, kind, n, moved)
            document = FORMATS[kind][0](path, progress=False)
            best = interleaved_best({
                "engine": lambda: tesra.write.xliff(document, out),
                "host": lambda: tesra.write.xliff(document, out, group_by_resource=True),
            }, 3)
            shape = "codes moved" if moved else "codes in order"
            print(f"{n:,} {kind:5s} units, {shape:15s} engine {best['engine'] / n * 1e6:6.1f} us/unit"
                  f"  host {best['host'] / n * 1e6:6.1f} us/unit")


if __name__ == "__main__":
    main()
