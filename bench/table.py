"""Every speed goal of the package in one table, each route measured beside
its comparison in the same run.

Writes the benchmark files once (the generators of ``tool_shaped``,
``bench_tmx``, ``bench_xliff``, ``bench_po`` and ``bench_interchange``; the
conversions read TMX and XLIFF as tools write them), then measures in
rounds: every round runs each route and each comparison once, one after the
other, so that a slow spell of the machine falls on both sides of a ratio.
Each measurement runs in a child process of its own with its modules loaded
and its inputs built before the clock starts; the fastest of the rounds
counts. Comparisons whose tool is absent (``xmllint``, ``msgfmt``, polib)
are skipped with a note.

    bench_table.py [--units N] [--rounds R] [--large] [--no-tm]

N is 100,000 by default (or TESRA_BENCH_UNITS); ``--large`` adds the rows
at 1,000,000 units (native conversions, native text format, the
translation-memory load into a fresh memory and into one holding 1M
units). ``--no-tm`` leaves out the rows that need a PostgreSQL server.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass

LARGE = 1_000_000
OPTIONAL_TOOLS = {"xmllint": "xmllint", "msgfmt": "msgfmt"}


# --- the files -----------------------------------------------------------


# A format's route (its modules, their tables) loads with the first file of
# that format, at the same cost whatever the file's size; each measured read
# first reads a file this small, so that only the read itself is measured.
WARM_UP = 3


def _files(directory: str, n: int) -> dict[str, str]:
    names = {
        "tool.tmx": f"tool-{n}.tmx",
        "tool.xlf": f"tool-{n}.xlf",
        "plain.tmx": f"plain-{n}.tmx",
        "rich.tmx": f"rich-{n}.tmx",
        "plain.xlf": f"plain-{n}.xlf",
        "mixed.xlf": f"mixed-{n}.xlf",
        "de.po": f"de-{n}.po",
    }
    return {key: os.path.join(directory, name) for key, name in names.items()}


def write_files(directory: str, n: int) -> None:
    for files, count in ((_files(directory, n), n), (_files(directory, WARM_UP), WARM_UP)):
        _write_set(files, count)


def _write_set(files: dict[str, str], n: int) -> None:
    import tool_shaped
    from bench_po import write_catalogue
    from bench_tmx import write_tmx
    from bench_xliff import write_file

    tool_shaped.write_tmx(files["tool.tmx"], n)
    tool_shaped.write_xliff(files["tool.xlf"], n)
    write_tmx(files["plain.tmx"], n, rich=False)
    write_tmx(files["rich.tmx"], n, rich=True)
    write_file(files["plain.xlf"], n, markup=False)
    write_file(files["mixed.xlf"], n, markup=True)
    write_catalogue(files["de.po"], n)


# --- the measured calls (run in the child) --------------------------------


def _xmllint(path: str) -> Callable[[], int]:
    return lambda: subprocess.run(["xmllint", "--stream", "--noout", path], check=True) and 0


def _lxml_tmx(path: str) -> Callable[[], int]:
    from bench_tmx import run_one

    return lambda: run_one("bare lxml loop", path)


def _lxml_xliff(path: str) -> Callable[[], int]:
    from bench_xliff import lxml_loop

    return lambda: lxml_loop(path)


def _native_conversion(source: str, target: str, input_format: str, output_format: str):
    from tesra import _tesra_native  # noqa: F401  (loaded before the clock)
    from tesra.parsers.interchange import convert_native_path

    def convert() -> int:
        count = convert_native_path(source, target, input_format, output_format)
        if count is None:
            raise SystemExit(f"the engine declined {input_format} to {output_format}")
        return count

    return convert


def _document(path: str):
    import tesra.parse

    return tesra.parse.file(path)


def _text_format(n: int, side: str, directory: str) -> Callable[[], int]:
    from _common import HEADER
    from bench_text_format import from_json, make_pool, to_json

    from tesra._tesra_native import TesraReader, TesraWriter

    pool = make_pool()
    native_path = os.path.join(directory, f"units-{n}.tesra")
    json_path = os.path.join(directory, f"units-{n}.jsonl")

    def write_native() -> int:
        writer = TesraWriter(native_path, *HEADER)
        for i in range(n):
            writer.write(f"u{i}", pool[i % len(pool)])
        writer.close()
        return n

    def write_json() -> int:
        with open(json_path, "w", encoding="utf-8") as f:
            for i in range(n):
                f.write(to_json(f"u{i}", pool[i % len(pool)]))
                f.write("\n")
        return n

    def read_native() -> int:
        reader = TesraReader(native_path)
        count = 0
        while batch := reader.read_batch(1024):
            count += len(batch)
        reader.close()
        return count

    def read_json() -> int:
        count = 0
        batch = []
        with open(json_path, encoding="utf-8") as f:
            for line in f:
                batch.append(from_json(line))
                if len(batch) == 1024:
                    count += len(batch)
                    batch = []
        return count + len(batch)

    if side.startswith("public"):
        return _text_format_public(n, side, directory)
    chosen = {"native write": write_native, "json write": write_json,
              "native read": read_native, "json read": read_json}[side]
    if side.endswith("read"):
        (write_native if side == "native read" else write_json)()
    return chosen


def _text_format_public(n: int, side: str, directory: str) -> Callable[[], int]:
    """The public calls on a document of ``n`` units beside JSON lines of the
    same document (``bench_text_format --public``)."""
    import bench_text_format as text

    native_path = os.path.join(directory, f"public-{n}.tesra")
    json_path = os.path.join(directory, f"public-{n}.jsonl")
    # The modules of both calls are loaded before the clock, as in every row.
    small = text.make_document(10)
    text.write_public(small, native_path)
    text.read_public(native_path, 10)
    document = text.make_document(n)
    if side.endswith("read"):
        text.write_public(document, native_path)
        text.write_json_document(document, json_path)
        del document
        read = text.read_public if side == "public native read" else text.read_json_document
        path = native_path if side == "public native read" else json_path
        return lambda: read(path, n) or n
    write = text.write_public if side == "public native write" else text.write_json_document
    path = native_path if side == "public native write" else json_path
    return lambda: write(document, path) or n


def _tm(n: int, preload: int) -> Callable[[], dict]:
    """Loads ``n`` units into a memory holding ``preload`` units (loaded
    before the clock), then times fuzzy matches beside their bare query."""
    import logging

    from _common import pg_server_module
    from bench_tm_load import _units as load_units
    from bench_tm_load import copy_floor
    from bench_tm_match import _units as match_units
    from bench_tm_match import bare_latencies, match_latencies, workload

    from tesra.data.structure import StreamingStructure
    from tesra.database import connect_sync

    logging.getLogger("tesra").setLevel(logging.WARNING)

    def run() -> dict:
        pgserver = pg_server_module()
        server = pgserver.PrivateServer().start()
        try:
            name = server.create_database()
            memory = connect_sync(server.uri(name), password=pgserver.OWNER_PASSWORD, min_size=0)
            try:
                memory.setup_sync()
                if preload:
                    units = ((f"pre-{key}", data) for key, data in load_units(preload))
                    memory.load_sync(StreamingStructure("en", "de", units), progress=False)
                started = time.perf_counter()
                memory.load_sync(StreamingStructure("en", "de", load_units(n)), progress=False)
                seconds = time.perf_counter() - started
                result = {"seconds": seconds, "units": n}
                # The floor of the same rows, in the same run: a bare COPY
                # (and, into the empty memory, the index builds).
                with server.superuser(name) as conn:
                    conn.autocommit = True
                    where = "WHERE unit_key NOT LIKE 'pre-%'" if preload else ""
                    result["floor_seconds"] = copy_floor(conn, where)["floor"]
                if not preload:
                    words, queries = workload(n)
                    memory.load_sync(StreamingStructure("en", "de", match_units(n, 11, words)), progress=False)
                    with server.superuser(name) as conn:
                        conn.execute("VACUUM ANALYZE translation_units")
                    matched = match_latencies(memory, queries)
                    bare = bare_latencies(server.uri(name), pgserver.OWNER_PASSWORD, queries)
                    result["match_p50"] = statistics.median(matched)
                    result["bare_p50"] = statistics.median(bare)
            finally:
                memory.close_sync()
        finally:
            server.stop()
        return result

    return run


def prepare(name: str, directory: str, n: int) -> Callable[[], object]:
    """The call measured as ``name``; its inputs are built here, off the clock."""
    files = _files(directory, n)
    small = _files(directory, WARM_UP)
    out = os.path.join(directory, "out")
    import tesra  # noqa: F401

    if name == "convert.tmx_to_xliff":
        from tesra import convert

        return lambda: convert.tmx_to_xliff(files["tool.tmx"], out + ".xlf")
    if name == "convert.tmx_to_xliff target":
        from tesra import convert

        return lambda: convert.tmx_to_xliff(files["tool.tmx"], out + ".xlf", target_language="de")
    if name.startswith("xmllint "):
        key = name.split(" ", 1)[1]
        return _xmllint(files[key] if key in files else os.path.join(directory, key))
    if name == "native tmx->po":
        return _native_conversion(files["tool.tmx"], out + ".po", "tmx", "po")
    if name == "native xliff->po":
        return _native_conversion(files["tool.xlf"], out + ".po", "xliff", "po")
    if name == "native xliff->tmx":
        return _native_conversion(files["tool.xlf"], out + ".tmx", "xliff", "tmx")
    if name == "write.tmx(stream.file(xliff))":
        import tesra.stream
        import tesra.write

        tesra.write.tmx(tesra.stream.file(small["tool.xlf"]), out + ".tmx")
        return lambda: tesra.write.tmx(tesra.stream.file(files["tool.xlf"]), out + ".tmx")
    if name in ("parse.file mixed.xlf", "parse.file plain.xlf", "parse.file de.po"):
        import tesra.parse

        key = name.split(" ", 1)[1]
        tesra.parse.file(small[key])
        path = files[key]
        return lambda: len(tesra.parse.file(path).data)
    if name == "Tesra.parse rich.tmx":
        from tesra import Tesra

        Tesra.parse(small["rich.tmx"])
        return lambda: len(Tesra.parse(files["rich.tmx"]).document.data)
    if name in ("lxml mixed.xlf", "lxml plain.xlf"):
        return _lxml_xliff(files[name.split(" ", 1)[1]])
    if name == "lxml rich.tmx":
        return _lxml_tmx(files["rich.tmx"])
    if name == "parse.po progress off":
        import tesra.parse

        tesra.parse.po(small["de.po"], progress=False)
        return lambda: len(tesra.parse.po(files["de.po"], progress=False).data)
    if name == "msgfmt":
        return lambda: subprocess.run(["msgfmt", "-o", os.devnull, files["de.po"]], check=True) and 0
    if name == "polib":
        import polib

        return lambda: len(polib.pofile(files["de.po"]))
    if name in ("write.po", "export_base_po"):
        import tesra.write
        from tesra.parsers.interchange import try_native_base_po_export

        document = _document(files["de.po"])
        if name == "write.po":
            return lambda: tesra.write.po(document, out + ".po")
        return lambda: try_native_base_po_export(document, out + ".po")
    if name in ("write.tmx", "write.xliff"):
        import tesra.write

        document = _document(files["rich.tmx"])
        write = tesra.write.tmx if name == "write.tmx" else tesra.write.xliff
        target = out + ("-written.tmx" if name == "write.tmx" else "-written.xlf")
        return lambda: write(document, target)
    if name.startswith("text "):
        return _text_format(n, name[5:], directory)
    if name == "tm":
        return _tm(n, 0)
    if name == "tm onto 1M":
        return _tm(n, LARGE)
    raise SystemExit(f"unknown measurement {name}")


def _rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child(name: str, directory: str, n: int) -> None:
    run = prepare(name, directory, n)
    base = _rss_mib()
    start = time.perf_counter()
    outcome = run()
    seconds = time.perf_counter() - start
    result = {"seconds": seconds, "units": n,
              "grown_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - base}
    if isinstance(outcome, dict):
        result.update(outcome)
    print(json.dumps(result))


# --- the table ------------------------------------------------------------


@dataclass(frozen=True)
class Row:
    label: str
    ours: str
    theirs: str | None
    comparison: str
    goal: str
    # (figure shown, goal met) from the best runs of both sides
    judge: Callable[[dict, dict | None], tuple[str, bool]]
    units: int = 0  # 0: the run's N


def at_most(limit: float) -> Callable[[dict, dict], tuple[str, bool]]:
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        ratio = ours["seconds"] / theirs["seconds"]
        return f"{ratio:.2f}x", ratio <= limit
    return judge


def faster_by(limit: float) -> Callable[[dict, dict], tuple[str, bool]]:
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        ratio = theirs["seconds"] / ours["seconds"]
        return f"{ratio:.2f}x faster", ratio >= limit
    return judge


def rate_at_least(limit: float) -> Callable[[dict, dict | None], tuple[str, bool]]:
    def judge(ours: dict, _theirs: dict | None) -> tuple[str, bool]:
        rate = ours["units"] / ours["seconds"]
        return f"{rate:,.0f} units/s", rate >= limit
    return judge


def memory_per_unit(limit_bytes: float) -> Callable[[dict, dict], tuple[str, bool]]:
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        per_unit = ours["grown_mib"] * 2**20 / ours["units"]
        bare = theirs["grown_mib"] * 2**20 / theirs["units"]
        return f"{per_unit / 1024:.2f} KiB/unit (bare {bare / 1024:.2f})", per_unit <= limit_bytes
    return judge


def match_ratio(limit: float) -> Callable[[dict, dict | None], tuple[str, bool]]:
    def judge(ours: dict, _theirs: dict | None) -> tuple[str, bool]:
        ratio = ours["match_p50"] / ours["bare_p50"]
        return f"{ratio:.2f}x ({ours['match_p50'] * 1000:.1f} ms)", ratio <= limit
    return judge


def floor_share(limit: float) -> Callable[[dict, dict | None], tuple[str, bool]]:
    """The load's speed as a share of its floor's (the bare COPY of the same
    rows in the same run): floor time / load time."""
    def judge(ours: dict, _theirs: dict | None) -> tuple[str, bool]:
        share = ours["floor_seconds"] / ours["seconds"]
        rate = ours["units"] / ours["seconds"]
        floor = ours["units"] / ours["floor_seconds"]
        return f"{share:.2f}x ({rate:,.0f} of {floor:,.0f} units/s)", share >= limit
    return judge


def rows(n: int, large: bool, tm: bool) -> list[Row]:
    table = [
        Row("convert.tmx_to_xliff, TMX as tools write it", "convert.tmx_to_xliff", "xmllint tool.tmx",
            "xmllint --stream of the input", "<= 2x", at_most(2)),
        Row("  the same with target_language", "convert.tmx_to_xliff target", "xmllint tool.tmx",
            "xmllint --stream of the input", "<= 2x", at_most(2)),
        Row("native conversion TMX->PO, as tools write it", "native tmx->po", "xmllint tool.tmx",
            "xmllint --stream of the input", "<= 2x", at_most(2)),
        Row("native conversion XLIFF->PO, as tools write it", "native xliff->po", "xmllint tool.xlf",
            "xmllint --stream of the input", "<= 2x", at_most(2)),
        Row("native conversion XLIFF->TMX, as tools write it", "native xliff->tmx", "xmllint tool.xlf",
            "xmllint --stream of the input", "<= 2x", at_most(2)),
        Row("write.tmx(stream.file(XLIFF)), as tools write it", "write.tmx(stream.file(xliff))", "xmllint tool.xlf",
            "xmllint --stream of the input", "<= 3x", at_most(3)),
        Row("parse.file XLIFF, inline codes and notes", "parse.file mixed.xlf", "lxml mixed.xlf",
            "bare lxml iterparse loop", "<= 1x", at_most(1)),
        Row("parse.file XLIFF, plain", "parse.file plain.xlf", "lxml plain.xlf",
            "bare lxml iterparse loop", "<= 0.5x", at_most(0.5)),
        Row("Tesra.parse TMX", "Tesra.parse rich.tmx", "lxml rich.tmx",
            "bare lxml iterparse loop", "<= 1x", at_most(1)),
        Row("parse.file PO", "parse.file de.po", "msgfmt",
            "msgfmt -o /dev/null", "<= 1x", at_most(1)),
        Row("  the same beside polib", "parse.file de.po", "polib",
            "polib.pofile", ">= 2x faster", faster_by(2)),
        Row("parse.po(progress=False)", "parse.po progress off", "msgfmt",
            "msgfmt -o /dev/null", "<= 1x", at_most(1)),
        Row("write.po of a document", "write.po", "export_base_po",
            "native export_base_po", "<= 1.5x", at_most(1.5)),
        Row("write.tmx of a document", "write.tmx", "xmllint out-written.tmx",
            "xmllint --stream of the output", "<= 3x", at_most(3)),
        Row("write.xliff of a document", "write.xliff", "xmllint out-written.xlf",
            "xmllint --stream of the output", "<= 3x", at_most(3)),
        Row("native text format write", "text native write", "text json write",
            "JSON lines, same records", ">= 3x faster", faster_by(3)),
        Row("native text format read", "text native read", "text json read",
            "JSON lines, same records", ">= 3x faster", faster_by(3)),
        Row("tesra.write.tesra of a document", "text public native write", "text public json write",
            "JSON lines of its units", ">= 3x faster", faster_by(3)),
        Row("tesra.parse.tesra (progress shown)", "text public native read", "text public json read",
            "JSON lines into a mapping", ">= 3x faster", faster_by(3)),
        Row("peak memory of Tesra.parse on TMX", "Tesra.parse rich.tmx", "lxml rich.tmx",
            "bare lxml loop", "<= 1.65 KiB/unit", memory_per_unit(1.65 * 1024)),
    ]
    if tm:
        table += [
            Row("TM bulk load, fresh memory", "tm", None, "-", ">= 50,000 units/s", rate_at_least(50_000)),
            Row("  the same beside its floor", "tm", None, "bare COPY + index builds", ">= 0.8x",
                floor_share(0.8)),
            Row("fuzzy match p50", "tm", None, "the bare pg_trgm query", "<= 1.5x", match_ratio(1.5)),
        ]
    if large and n != LARGE:
        table += [
            Row(row.label, row.ours, row.theirs, row.comparison, row.goal, row.judge, LARGE)
            for row in table
            if row.ours.startswith(("native ", "text ")) or row.ours == "Tesra.parse rich.tmx"
            and row.goal.endswith("unit")
        ]
        if tm:
            table.append(Row("TM bulk load, fresh memory", "tm", None, "-", ">= 50,000 units/s",
                             rate_at_least(50_000), LARGE))
            table.append(Row("  the same beside its floor", "tm", None, "bare COPY + index builds", ">= 0.8x",
                             floor_share(0.8), LARGE))
    if large and tm:
        table.append(Row("TM bulk load into a memory of 1M", "tm onto 1M", None, "-", ">= 50,000 units/s",
                         rate_at_least(50_000)))
        table.append(Row("  the same beside its floor", "tm onto 1M", None, "bare COPY, indexes kept",
                         ">= 0.8x", floor_share(0.8)))
    return table


def _missing(name: str) -> str | None:
    """Why the measurement cannot run here, or None."""
    tool = name.split(" ", 1)[0]
    if tool in OPTIONAL_TOOLS and shutil.which(OPTIONAL_TOOLS[tool]) is None:
        return f"{tool} is not installed"
    if name == "polib":
        try:
            import polib  # noqa: F401
        except ImportError:
            return "polib is not installed"
    return None


def measure(name: str, directory: str, n: int) -> dict:
    result = subprocess.run([sys.executable, __file__, "--one", name, directory, str(n)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{name} at {n} units failed:\n{result.stderr[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--units", type=int, default=int(os.environ.get("TESRA_BENCH_UNITS", "100000")))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="add the rows at 1,000,000 units")
    parser.add_argument("--no-tm", action="store_true", help="leave out the translation-memory rows")
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    args = parser.parse_args()
    n = args.units
    table = rows(n, args.large, not args.no_tm)
    # Each (measurement, size) once per round, in table order.
    wanted: list[tuple[str, int]] = []
    for row in table:
        for name in (row.ours, row.theirs):
            key = (name, row.units or n)
            if name is not None and key not in wanted:
                wanted.append(key)
    skipped = {key: why for key in wanted if (why := _missing(key[0])) is not None}
    best: dict[tuple[str, int], dict] = {}
    with tempfile.TemporaryDirectory(prefix="tesra-bench-table-") as directory:
        for size in sorted({size for _, size in wanted}):
            started = time.perf_counter()
            write_files(directory, size)
            print(f"files of {size:,} units written in {time.perf_counter() - started:.1f} s", flush=True)
        for round_ in range(args.rounds):
            for key in wanted:
                if key in skipped:
                    continue
                # The TM rows take a server and a load each: their best of
                # two rounds is enough.
                if key[0].startswith("tm") and round_ >= 2:
                    continue
                run = measure(key[0], directory, key[1])
                if key not in best or run["seconds"] < best[key]["seconds"]:
                    best[key] = run
            print(f"round {round_ + 1} of {args.rounds} done", flush=True)

    header = ("row", "units", "measured", "comparison", "goal", "")
    lines = []
    for row in table:
        size = row.units or n
        ours = best.get((row.ours, size))
        theirs = best.get((row.theirs, size)) if row.theirs else None
        why = skipped.get((row.ours, size)) or (skipped.get((row.theirs, size)) if row.theirs else None)
        if why is not None:
            figure, verdict = f"skipped: {why}", ""
        else:
            figure, met = row.judge(ours, theirs)
            verdict = "met" if met else "MISSED"
        lines.append((row.label, f"{size:,}", figure, row.comparison, row.goal, verdict))
    widths = [max(len(line[i]) for line in [header, *lines]) for i in range(len(header))]
    for line in [header, *lines]:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    print(f"\nbest of {args.rounds} interleaved rounds (TM rows: best of {min(args.rounds, 2)}); "
          "ratios are work times, ours / comparison")


if __name__ == "__main__":
    main()
