"""TMX and XLIFF made to defeat the readers: one segment with a great many
inline codes, or a single code holding a great many elements. Each is read
at two sizes (100,000 and 2,000,000 elements unless given), on several
roads, each in a child process of its own so that its peak memory is its
own. All are refused; the time and the peak memory should not grow with the
input, since the refusal comes at the first code or element past the bound,
before the rest of the segment is read.

    python bench/bench_interchange_codes.py [SMALL [LARGE]]
"""

from __future__ import annotations

import sys

from _common import MEASURE, best_child_run

CHILD = MEASURE + r"""
import os, sys, tempfile
import tesra
from tesra import parse, stream
shape, road, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
TMX = ('<?xml version="1.0"?><tmx version="1.4"><header srclang="en"/><body><tu tuid="1">'
       '<tuv xml:lang="en"><seg>{}</seg></tuv><tuv xml:lang="fr"><seg>b</seg></tuv></tu></body></tmx>')
XLIFF = ('<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file'
         ' original="a" source-language="en" target-language="fr" datatype="plaintext"><body><trans-unit id="1">'
         '<source>{}</source></trans-unit></body></file></xliff>')
# The segment's markup: a piece repeated, written a thousand pieces at a
# time so that making the file costs the child no memory of its size.
template, inner, piece, suffix = {
    "tmx codes": (TMX, "", "<ph/>", "tmx"),
    "tmx markup in a code": (TMX, "<ph>|</ph>", "<sub/>", "tmx"),
    "xliff codes": (XLIFF, "", '<x id="1"/>', "xlf"),
}[shape]
head, tail = template.format(inner or "|").split("|")
with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "in." + suffix)
    with open(path, "w") as handle:
        handle.write(head)
        for _ in range(count // 1000):
            handle.write(piece * 1000)
        handle.write(tail)
    if road == "parse.file":
        measure(lambda: parse.file(path))
    elif road == "stream.file":
        measure(lambda: list(stream.file(path).items))
    else:
        measure(lambda: tesra.write.xliff(stream.file(path), os.path.join(directory, "out.xlf")))
"""


def main() -> None:
    sizes = (int(sys.argv[1]) if len(sys.argv) > 1 else 100_000, int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000)
    print(f"{'shape':21s} {'road':12s} {'elements':>10s} {'outcome':>8s} {'seconds':>8s} {'peak growth':>12s}")
    for shape in ("tmx codes", "tmx markup in a code", "xliff codes"):
        for road in ("parse.file", "stream.file", "write.xliff"):
            for size in sizes:
                run = best_child_run("-c", [CHILD, shape, road, str(size)], rounds=2)
                print(f"{shape:21s} {road:12s} {size:>10,d} {run['outcome']:>8s} {run['seconds']:>8.3f}"
                      f" {run['grown_kib'] / 1024:>9.1f} MiB")


if __name__ == "__main__":
    main()
