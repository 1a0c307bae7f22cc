"""What the native text format benchmarks share."""

from __future__ import annotations

import os
import sys

# TesraWriter's header arguments after the path.
HEADER = ("en", None, ("fr",), "0.1", "bench", "", "en", None, ("fr",), {})


def units_count(default: int) -> int:
    """Units to run: the first command-line argument, else TESRA_BENCH_UNITS, else default."""
    if len(sys.argv) > 1:
        return int(sys.argv[1])
    return int(os.environ.get("TESRA_BENCH_UNITS", str(default)))
