"""HTML made to defeat the reader: one element with a great many attributes,
one paragraph with a great many inline elements, blocks nested past the
parser's depth. Each is read at two sizes, each in a child process of its own
so that its peak memory is its own. All are refused; the time should grow
with the input at most (about 4x for 4x) and the peak memory stay small,
since the refusal comes while the offending element is read, before its tree
is built.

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


if __name__ == "__main__":
    main()
