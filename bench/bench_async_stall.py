"""How long the event loop stalls while each asynchronous writer,
regenerator and conversion runs.

Writes the inputs once at N units (first argument or TESRA_BENCH_UNITS,
300,000 by default): a TMX file and a gettext catalogue (the generators of
``bench_tmx`` and ``bench_po``), a CSV table and an XLSX workbook, and a
native JSON document. The TMX file and the catalogue are also read into
documents. Then runs every coroutine form of ``tesra.async_.write`` (on the
TMX document, and the TMX, XLIFF, CSV and PO writers on the catalogue's
document too), every asynchronous regenerator but the office ones (the
TMX file and the catalogue, and an XLIFF, CSV, XLSX, JSON i18n and HTML
original written from the TMX document, each regenerated with the
document it was written from) and of ``tesra.async_.convert`` (the documents dropped
first: a conversion holds none), each on a fresh event loop beside a
heartbeat that sleeps 10 ms at a time, and prints the route's time and the
loop's longest stall: how much later than asked a heartbeat woke. Every
route runs once on a few units first, so that the modules it imports on
first use are loaded before it is timed (an import compiles its module, in
one step, where no bytecode cache is kept). The goal
is a stall under 50 ms on every route, whatever the work takes. A machine
busy with other work stretches every stall: run it on a quiet one.

A long stall that comes only now and then (a full collection of the
cyclic collector over the documents the process holds, say) depends on
what the process did before: ``--fresh RUNS`` runs the routes RUNS times
each at 100,000 and at 300,000 units, every run in a fresh process of its
own, and prints every run's figures.

    bench_async_stall.py [N] [--only REGEX] [--fresh RUNS]
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import gc
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_po import write_catalogue  # noqa: E402
from bench_tmx import write_tmx  # noqa: E402

import tesra  # noqa: E402

BEAT = 0.010
GOAL = 0.050


async def _with_heartbeat(work) -> float:
    """The longest lateness of a 10 ms heartbeat while ``work`` is awaited."""
    longest = 0.0
    done = asyncio.Event()

    async def beat() -> None:
        nonlocal longest
        while not done.is_set():
            start = time.perf_counter()
            await asyncio.sleep(BEAT)
            longest = max(longest, time.perf_counter() - start - BEAT)

    beating = asyncio.create_task(beat())
    await asyncio.sleep(0)
    try:
        await work()
    finally:
        done.set()
        await beating
    return longest


def _inputs(directory: str, n: int) -> dict:
    paths = {name: os.path.join(directory, name) for name in ("in.tmx", "in.po", "in.csv", "in.xlsx", "in.json")}
    write_tmx(paths["in.tmx"], n)
    write_catalogue(paths["in.po"], n)
    with open(paths["in.csv"], "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["id", "source", "target"])
        writer.writerows([f"u{i}", f"Open the settings panel number {i}", f"Öffnen Sie Feld {i}"] for i in range(n))
    tmx = tesra.parse.tmx(paths["in.tmx"], progress=False)
    tesra.write.xlsx(tmx, paths["in.xlsx"])
    tesra.Tesra(tmx).output(paths["in.json"])
    # The originals the regenerators rewrite: each written from the TMX
    # document, so its units find their translations there.
    for name, suffix in _ORIGINALS:
        paths[f"original.{suffix}"] = os.path.join(directory, f"original.{suffix}")
        getattr(tesra.write, name)(tmx, paths[f"original.{suffix}"])
    return {"paths": paths, "tmx": tmx, "po": tesra.parse.po(paths["in.po"], progress=False)}


_ORIGINALS = (("xliff", "xlf"), ("csv", "csv"), ("xlsx", "xlsx"), ("json_i18n", "json"), ("html", "html"))


def _routes(inputs: dict, out: str) -> dict:
    paths, write, convert = inputs["paths"], tesra.async_.write, tesra.async_.convert
    routes = {}
    writers = (("csv", "csv"), ("tmx", "tmx"), ("xliff", "xlf"), ("po", "po"), ("json", "json"),
               ("json_i18n", "json"), ("tesra", "tesra"), ("xlsx", "xlsx"), ("html", "html"))
    for read, names in (("tmx", writers), ("po", writers[:4])):
        for name, suffix in names:
            routes[f"write.{name} ({read.upper()})"] = (lambda read=read, name=name, suffix=suffix: getattr(
                write, name)(inputs[read], os.path.join(out, f"{read}-out.{suffix}")))
    regen = tesra.parse.write.regen
    regenerated = [("tmx", paths["in.tmx"], "tmx"), ("po", paths["in.po"], "po")]
    regenerated += [(suffix if name != "json_i18n" else name, paths[f"original.{suffix}"], suffix)
                    for name, suffix in _ORIGINALS]
    for name, original, suffix in regenerated:
        read = "po" if name == "po" else "tmx"
        routes[f"regen.{'xliff' if name == 'xlf' else name}_async"] = (lambda read=read, name=name, original=original, suffix=suffix: getattr(
            regen, f"{'xliff' if name == 'xlf' else name}_async")(
                inputs[read], original, os.path.join(out, f"regen-{name}.{suffix}")))
    tmx = paths["in.tmx"]
    routes.update({
        "convert.tmx_to_xliff": lambda: convert.tmx_to_xliff(tmx, os.path.join(out, "c.xlf")),
        "convert.tmx_to_tmx": lambda: convert.tmx_to_tmx(tmx, os.path.join(out, "c.tmx")),
        "convert.tmx_to_csv": lambda: convert.tmx_to_csv(tmx, os.path.join(out, "c.csv")),
        "convert.tmx_to_json": lambda: convert.tmx_to_json(tmx, os.path.join(out, "c.jsonl")),
        "convert.csv_to_xliff": lambda: convert.csv_to_xliff(
            paths["in.csv"], os.path.join(out, "csv.xlf"), source_locale="en", target_locale="de", progress=False),
        "convert.xlsx_to_xliff": lambda: convert.xlsx_to_xliff(
            paths["in.xlsx"], os.path.join(out, "xlsx.xlf"), source_locale="en", target_locale="de",
            progress=False),
        "convert.xliff_from_json": lambda: convert.xliff_from_json(paths["in.json"], os.path.join(out, "j.xlf")),
        "convert.tmx_from_json": lambda: convert.tmx_from_json(paths["in.json"], os.path.join(out, "j.tmx")),
    })
    return routes


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int,
                        default=int(os.environ.get("TESRA_BENCH_UNITS", "300000")))
    parser.add_argument("--only", default="")
    parser.add_argument("--fresh", type=int, default=0)
    args = parser.parse_args()
    if args.fresh:
        _fresh_runs(args.fresh, args.only)
        return
    with tempfile.TemporaryDirectory(prefix="tesra-bench-stall-") as directory:
        warm = os.path.join(directory, "warm")
        os.mkdir(warm)
        for route in _routes(_inputs(warm, 10), warm).values():
            asyncio.run(route())
        inputs = _inputs(directory, args.units)
        print(f"{args.units:,} units; goal: the loop's longest stall under {GOAL * 1000:.0f} ms")
        for label, route in _routes(inputs, directory).items():
            if label.startswith("convert.") and "tmx" in inputs:
                # A conversion holds no document: neither do the others.
                del inputs["tmx"], inputs["po"]
                gc.collect()
            if not re.search(args.only, label):
                continue
            start = time.perf_counter()
            stall = asyncio.run(_with_heartbeat(route))
            seconds = time.perf_counter() - start
            mark = "met" if stall < GOAL else "MISSED"
            print(f"{label:28s} {seconds:7.2f} s   longest stall {stall * 1000:8.1f} ms  {mark}", flush=True)


FRESH_SIZES = (100_000, 300_000)


def _fresh_runs(runs: int, only: str) -> None:
    """Each size's routes ``runs`` times, each time in a new process."""
    print(f"{runs} fresh processes at each of {', '.join(f'{n:,}' for n in FRESH_SIZES)} units")
    for units in FRESH_SIZES:
        for run in range(1, runs + 1):
            result = subprocess.run(
                [sys.executable, os.path.abspath(__file__), str(units), "--only", only],
                capture_output=True, text=True, check=True,
            )
            for line in result.stdout.splitlines():
                if "goal:" not in line:
                    print(f"{units:>9,d} #{run}  {line}", flush=True)


if __name__ == "__main__":
    main()
