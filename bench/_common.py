"""What the benchmarks share."""

from __future__ import annotations

import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import time

# TesraWriter's header arguments after the path.
HEADER = ("en", None, ("fr",), "0.1", "bench", "", "en", None, ("fr",), {})


def units_count(default: int) -> int:
    """Units to run: the first command-line argument, else TESRA_BENCH_UNITS, else default."""
    if len(sys.argv) > 1:
        return int(sys.argv[1])
    return int(os.environ.get("TESRA_BENCH_UNITS", str(default)))


def best_of(rounds: int, fn) -> float:
    """The shortest of ``rounds`` timed runs of ``fn``, in seconds."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def interleaved_best(runs: dict, rounds: int) -> dict[str, float]:
    """The shortest time of each of ``runs`` (name: callable) over ``rounds``
    rounds that each run every one once, so that a busy spell of the machine
    weighs on all of them alike."""
    best = {name: float("inf") for name in runs}
    for _ in range(rounds):
        for name, fn in runs.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def best_child_run(script: str, args: list[str], optional: bool = False, rounds: int = 3) -> dict | None:
    """The fastest of ``rounds`` runs of ``script`` in a child process of its
    own, each printing one JSON object with "seconds" as its last line.

    With ``optional``, a child that misses a module it imports gives None
    (a comparison that is not installed)."""
    best = None
    for _ in range(rounds):
        result = subprocess.run([sys.executable, script, *args], capture_output=True, text=True)
        if result.returncode != 0:
            if optional and "ModuleNotFoundError" in result.stderr:
                return None
            raise SystemExit(f"{' '.join(args)} failed:\n{result.stderr[-2000:]}")
        run = json.loads(result.stdout.strip().splitlines()[-1])
        if best is None or run["seconds"] < best["seconds"]:
            best = run
    return best


# For a child script of best_child_run: ``measure(read)`` runs ``read`` once
# and prints how long it took, whether it read or refused its input, and how
# much the peak memory grew meanwhile.
MEASURE = r"""
import json, resource, time


def measure(read):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        read()
        outcome = "read"
    except ValueError:
        outcome = "refused"
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": elapsed, "outcome": outcome, "grown_kib": peak - before}))
"""


def pg_server_module():
    """The private PostgreSQL server helper of the translation-memory tests."""
    path = pathlib.Path(__file__).resolve().parent.parent / "tests" / "tm" / "pgserver.py"
    spec = importlib.util.spec_from_file_location("tesra_bench_pgserver", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
