"""Tool-shaped TMX and XLIFF (``tool_shaped.py``) through the conversions and
the public writers of a stream, beside ``xmllint --stream`` of the input.

    bench_tool_shaped.py [N ...]

For each N (100,000 by default, or TESRA_BENCH_UNITS) writes the two files,
then times each route as a fresh process (its import included) and its
call alone within that process, best of three (TESRA_BENCH_ROUNDS), with
the child's peak resident memory, and prints both ratios to xmllint's time
over the same input. TESRA_BENCH_ROUTES, words separated by
commas, keeps the routes whose names hold one of them.
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import tempfile
import time

import tool_shaped
from _common import units_count

# name: (input, imports, the measured call)
ROUTES = {
    "convert.tmx_to_xliff": ("tmx", "import tesra.convert as c", "c.tmx_to_xliff({src!r}, {out!r}+'.xlf')"),
    "convert.tmx_to_xliff target_language": (
        "tmx", "import tesra.convert as c",
        "c.tmx_to_xliff({src!r}, {out!r}+'.xlf', source_language='en-US', target_language='de-DE')"),
    "native xliff -> tmx": (
        "xlf", "from tesra.parsers.interchange import convert_native_path as f",
        "assert f({src!r}, {out!r}+'.tmx', 'xliff', 'tmx') is not None"),
    "native tmx -> po": (
        "tmx", "from tesra.parsers.interchange import convert_native_path as f",
        "assert f({src!r}, {out!r}+'.po', 'tmx', 'po') is not None"),
    "native xliff -> po": (
        "xlf", "from tesra.parsers.interchange import convert_native_path as f",
        "assert f({src!r}, {out!r}+'.po', 'xliff', 'po') is not None"),
    "write.po(stream.file(tmx))": (
        "tmx", "import tesra, tesra.write", "tesra.write.po(tesra.stream.file({src!r}), {out!r}+'.po')"),
    "write.po(stream.file(xliff))": (
        "xlf", "import tesra, tesra.write", "tesra.write.po(tesra.stream.file({src!r}), {out!r}+'.po')"),
    "write.tmx(stream.file(xliff))": (
        "xlf", "import tesra, tesra.write", "tesra.write.tmx(tesra.stream.file({src!r}), {out!r}+'.tmx')"),
}

# The child prints the seconds of the call alone, after its imports.
CHILD = "import sys, time; {imports}; t = time.perf_counter(); {call}; print(time.perf_counter() - t)"


def child(argv: list[str]) -> tuple[float, float, float]:
    """Seconds of one fresh process, seconds of its call alone (what it
    prints, else the whole), and its peak MiB; the best of the rounds."""
    best = (float("inf"), float("inf"), 0.0)
    for _ in range(int(os.environ.get("TESRA_BENCH_ROUNDS", "3"))):
        start = time.perf_counter()
        with subprocess.Popen(argv, stdout=subprocess.PIPE, text=True) as process:
            printed = process.stdout.read().strip()
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.perf_counter() - start
        if process.returncode != 0:
            return float("nan"), float("nan"), 0.0
        call = float(printed) if printed else seconds
        best = min(best, (seconds, call, usage.ru_maxrss / 1024))
    return best


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [units_count(100_000)]
    only = os.environ.get("TESRA_BENCH_ROUTES", "")
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as directory:
        for n in sizes:
            files = {"tmx": os.path.join(directory, f"tool-{n}.tmx"), "xlf": os.path.join(directory, f"tool-{n}.xlf")}
            tool_shaped.write_tmx(files["tmx"], n)
            tool_shaped.write_xliff(files["xlf"], n)
            floors = {kind: child(["xmllint", "--stream", "--noout", path])[0] for kind, path in files.items()}
            print(f"{n} units; xmllint --stream: tmx {floors['tmx']:.2f}s, xliff {floors['xlf']:.2f}s")
            for name, (kind, imports, call) in ROUTES.items():
                if only and not any(word in name for word in only.split(",")):
                    continue
                out = os.path.join(directory, "out")
                code = CHILD.format(imports=imports, call=call.format(src=files[kind], out=out))
                seconds, inner, mib = child([sys.executable, "-c", code])
                floor = floors[kind]
                print(f"  {name:38s} process {seconds:6.2f}s {seconds / floor:5.2f}x  "
                      f"call {inner:6.2f}s {inner / floor:5.2f}x xmllint  {mib:6.1f} MiB")
            for name in os.listdir(directory):
                if name.startswith("out"):
                    os.remove(os.path.join(directory, name))


if __name__ == "__main__":
    main()
