"""HTML made to defeat the reader: one element with a great many attributes,
one paragraph with a great many inline elements, blocks nested past the
parser's depth. Each is read at two sizes, each in a child process of its own
so that its peak memory is its own. All are refused; the time should grow
with the input at most (about 4x for 4x) and the peak memory stay small,
since the refusal comes while the offending element is read, before its tree
is built.

Then a page that is read whole: 60,000 and 240,000 elements outside every
block the reader reads (``<div class="c"><span>x</span> y</div>``, 2.2 and
8.9 MB), read and regenerated with its one unit translated, after a warm-up
on a small page. The peak memory should not grow with the page: the reader
and the writer keep the open elements and the open block, never the page
read so far.

    python bench/bench_html_limits.py [SMALL_KB]
"""

from __future__ import annotations

import sys

from _common import MEASURE, best_child_run

CHILD = MEASURE + r"""
import os, sys, tempfile
from tesra import parse
shape, size = sys.argv[1], int(sys.argv[2])
if shape == "attributes":  # about 10 bytes an attribute
    html = "<p " + " ".join(f"a{i}=x" for i in range(size // 10)) + ">t</p>"
elif shape == "inline":  # 8 bytes an inline element
    html = "<p>" + "<b>x</b>" * (size // 8) + "</p>"
else:  # 12 bytes a level
    html = "<blockquote>" * (size // 12) + "x"
with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "page.html")
    with open(path, "w") as handle:
        handle.write(html)
    measure(lambda: parse.html(path, progress=False))
"""

OUTSIDE_CHILD = MEASURE + r"""
import logging, os, sys, tempfile
from tesra import parse

logging.disable(logging.WARNING)
ELEMENT = '<div class="c"><span>x</span> y</div>'


def read_and_regenerate(directory, elements):
    path = os.path.join(directory, f"page-{elements}.html")
    with open(path, "w") as handle:
        handle.write("<html><body><p>Hello</p>")
        for _ in range(elements // 1000):
            handle.write(ELEMENT * 1000)
        handle.write("</body></html>")
    document = parse.html(path, progress=False)
    for unit in document.data.values():
        unit.target = "Hallo"
    parse.write.regen.html(document, path, os.path.join(directory, "out.html"))


with tempfile.TemporaryDirectory() as directory:
    read_and_regenerate(directory, 1000)
    measure(lambda: read_and_regenerate(directory, int(sys.argv[1])))
"""


def main() -> None:
    small = int(float(sys.argv[1]) * 1e3) if len(sys.argv) > 1 else 1_000_000
    sizes = (small, 4 * small)
    print(f"{'shape':11s} {'bytes':>11s} {'outcome':>8s} {'seconds':>9s} {'peak growth':>12s}  time ratio")
    for shape in ("attributes", "inline", "nested"):
        runs = [best_child_run("-c", [CHILD, shape, str(size)], rounds=2) for size in sizes]
        for size, run in zip(sizes, runs):
            ratio = "" if run is runs[0] else f"{run['seconds'] / runs[0]['seconds']:.1f}x for 4x"
            print(f"{shape:11s} {size:>11,d} {run['outcome']:>8s} {run['seconds']:>9.3f}"
                  f" {run['grown_kib'] / 1024:>9.1f} MiB  {ratio}")
    print(f"\n{'elements outside blocks':23s} {'seconds':>9s} {'peak growth':>12s}  time ratio")
    runs = [best_child_run("-c", [OUTSIDE_CHILD, str(count)], rounds=2) for count in (60_000, 240_000)]
    for count, run in zip((60_000, 240_000), runs):
        ratio = "" if run is runs[0] else f"{run['seconds'] / runs[0]['seconds']:.1f}x for 4x"
        print(f"{count:>23,d} {run['seconds']:>9.3f} {run['grown_kib'] / 1024:>9.1f} MiB  {ratio}")


if __name__ == "__main__":
    main()
