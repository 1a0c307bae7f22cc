"""Placeholder detection with raised limits on texts made to defeat it.

With every limit raised, a bracket walk may run to the end of the text, so a
text full of unclosed openings would cost the square of its length if each
walk went on its own. The engine answers such walks from a table of the text
that one backward pass fills. Each shape below is detected at two sizes, each
in a child process of its own so that its peak memory is its own; the time
should grow with the text (about 4x for 4x), and the peak memory by a small
multiple of the text (the table is 4 bytes a byte, 8 when the nesting limit
can be reached).

    python bench/bench_placeholder_limits.py [SMALL_MB]
"""

from __future__ import annotations

import sys

from _common import best_child_run

CHILD = r"""
import json, resource, sys, time
from tesra import _tesra_native as native
shape, size = sys.argv[1], int(sys.argv[2])
units = {"unclosed": "{a ", "escapes": "{\\a\"", "quotes": "{'a "}
if shape == "nested":  # three openings for each closing: one match, half the text deep
    text = "{" * (size - size // 4) + "}" * (size // 4)
else:
    text = (units[shape] * (size // len(units[shape]) + 1))[:size]
limit = 1 << 40
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
found = native.detect_placeholders(text, max_input_bytes=limit, max_occurrences=limit,
                                   max_placeholder_bytes=limit, max_nesting=limit)
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "found": len(found), "grown_kib": peak - before}))
"""


def main() -> None:
    small = int(float(sys.argv[1]) * 1e6) if len(sys.argv) > 1 else 2_000_000
    sizes = (small, 4 * small)
    print(f"{'shape':10s} {'bytes':>11s} {'seconds':>9s} {'MB/s':>8s} {'peak growth':>12s}  time ratio")
    for shape in ("unclosed", "escapes", "quotes", "nested"):
        runs = [best_child_run("-c", [CHILD, shape, str(size)], rounds=2) for size in sizes]
        for size, run in zip(sizes, runs):
            ratio = "" if run is runs[0] else f"{run['seconds'] / runs[0]['seconds']:.1f}x for 4x"
            print(f"{shape:10s} {size:>11,d} {run['seconds']:>9.3f} {size / run['seconds'] / 1e6:>8.1f}"
                  f" {run['grown_kib'] / 1024:>9.1f} MiB  {ratio}")


if __name__ == "__main__":
    main()
