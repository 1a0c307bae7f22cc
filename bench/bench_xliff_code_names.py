"""XLIFF written from a TMX whose every segment holds five inline codes
(two ``bpt``/``ept`` pairs named by ``i`` and ``x``, and a ``ph`` named by
``x``): the translation's codes in the source's order, then moved (each
code of the translation stands elsewhere than its source code, so every one
takes the ids of the code TMX names it as). Times the engine's writer and
the host's (``group_by_resource=True`` keeps a document on the host road, as
do a split per target locale and several documents in one file), best of
three rounds that each run every writer once, in microseconds per unit.

    bench_xliff_code_names.py [N]

N is 20,000 by default, or TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import os
import tempfile

from _common import interleaved_best, units_count

import tesra.parse
import tesra.write

SOURCE = ('A <bpt i="1" x="1">&lt;b&gt;</bpt>bold<ept i="1">&lt;/b&gt;</ept> and <ph x="2">{{0}}</ph> '
          'then <bpt i="2" x="3">&lt;i&gt;</bpt>it {i}<ept i="2">&lt;/i&gt;</ept>')
MOVED = ('B <ph x="2">{{0}}</ph> <bpt i="2" x="3">&lt;i&gt;</bpt>it {i}<ept i="2">&lt;/i&gt;</ept> '
         '<bpt i="1" x="1">&lt;b&gt;</bpt>fett<ept i="1">&lt;/b&gt;</ept>')


def write_tmx(path: str, n: int, moved: bool) -> None:
    with open(path, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext" '
                  'segtype="sentence" adminlang="en" o-tmf="b" creationtool="b" creationtoolversion="1"/><body>\n')
        for i in range(n):
            source = SOURCE.format(i=i)
            target = MOVED.format(i=i) if moved else source.replace("A ", "B ", 1)
            out.write(f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
                      f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>\n')
        out.write("</body></tmx>\n")


def main() -> None:
    n = units_count(20_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as directory:
        out = os.path.join(directory, "out.xlf")
        for moved in (False, True):
            path = os.path.join(directory, f"codes-{moved}.tmx")
            write_tmx(path, n, moved)
            document = tesra.parse.tmx(path, progress=False)
            best = interleaved_best({
                "engine": lambda: tesra.write.xliff(document, out),
                "host": lambda: tesra.write.xliff(document, out, group_by_resource=True),
            }, 3)
            shape = "codes moved" if moved else "codes in order"
            print(f"{n:,} units, {shape:15s} engine {best['engine'] / n * 1e6:6.1f} us/unit"
                  f"  host {best['host'] / n * 1e6:6.1f} us/unit")


if __name__ == "__main__":
    main()
