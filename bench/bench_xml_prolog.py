"""XML files whose first element comes after a hostile prolog: one comment,
or a document type whose internal subset is a long run of entity
declarations. Format detection and the TMX routes' root check pass over the
prolog in pieces; each is run at two sizes, in a child process of its own so
that its peak memory is its own. The time should grow with the input (about
4x for 4x) and the peak memory stay the same.

    python bench/bench_xml_prolog.py [SMALL_MB]
"""

from __future__ import annotations

import sys

from _common import MEASURE, best_child_run

CHILD = MEASURE + r"""
import os, sys, tempfile
from tesra._routes.common import validate_xml_root
from tesra.format_detection import detect_format
shape, size = sys.argv[1], int(sys.argv[2])
piece = b"<licence> > " * 8192 if shape == "comment" else b'<!ENTITY e "]>">\n' * 6000
with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "late.xml")
    with open(path, "wb") as handle:
        handle.write(b"<!--" if shape == "comment" else b"<!DOCTYPE tmx [")
        for _ in range(size // len(piece)):
            handle.write(piece)
        handle.write(b"-->" if shape == "comment" else b"]>")
        handle.write(b"<tmx/>")
    def run():
        assert detect_format(path) == "tmx"
        validate_xml_root(path, "tmx")
    measure(run)
"""


def main() -> None:
    small = int(float(sys.argv[1]) * 1e6) if len(sys.argv) > 1 else 32_000_000
    sizes = (small, 4 * small)
    print(f"{'prolog':8s} {'bytes':>13s} {'outcome':>8s} {'seconds':>9s} {'peak growth':>12s}  time ratio")
    for shape in ("comment", "doctype"):
        runs = [best_child_run("-c", [CHILD, shape, str(size)], rounds=2) for size in sizes]
        for size, run in zip(sizes, runs):
            ratio = "" if run is runs[0] else f"{run['seconds'] / runs[0]['seconds']:.1f}x for 4x"
            print(f"{shape:8s} {size:>13,d} {run['outcome']:>8s} {run['seconds']:>9.3f}"
                  f" {run['grown_kib'] / 1024:>9.1f} MiB  {ratio}")


if __name__ == "__main__":
    main()
