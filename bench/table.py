"""Every speed goal of the package in one table, each route measured beside
its comparison in the same run, two ways.

Writes the benchmark files once (TMX and XLIFF as translation tools write
them, from ``tool_shaped``, and plain ones without inline codes, properties
or notes; a CSV table, an XLSX workbook and a JSON i18n catalogue as tools
write them, each with its translated document in the native text format;
the generators of ``bench_tmx``, ``bench_xliff`` and ``bench_po``;
the native text format and JSON lines of the same units; a workbook whose
note column repeats its values, from ``bench_xlsx_read``). A row that reads
TMX or XLIFF runs on both shapes. Then measures in rounds: every round runs
each route and its comparison once, one after the other, so that a slow
spell of the machine falls on both sides of a ratio. Each row is measured

- as work time: in a child process of its own, with its modules loaded,
  its inputs built and a tiny file read through the same route before the
  clock starts;
- as a user's whole run: a fresh interpreter running the route (the import
  and any input it builds included), timed from outside; its comparison is
  likewise a whole process (``xmllint`` itself, or a fresh interpreter).
  The interpreter reads the modules compiled, as an installed package has
  them (an unmeasured run of each route compiles them first).

The table gives both sides' times over the rounds (fastest-slowest), the
figure from the fastest run of each side with its range over the rounds,
and the goal with a met/missed mark per measure. What each measurement runs
is in ``table_runs``. Comparisons whose tool is absent (``xmllint``,
``msgfmt``, polib) are skipped with a note.

    table.py [--units N] [--rounds R] [--large] [--no-tm] [--only REGEX]

N is 100,000 by default (or TESRA_BENCH_UNITS); ``--large`` adds the rows
that stream at 1,000,000 units (conversions, streamed writes, the native
text format, the peak memory of a read, regeneration, the
translation-memory load into a fresh memory and into one holding 1M
units). Regeneration reads a translated document written beside its
original in the native text format before any run (``table_runs.INPUTS``). The translation-memory load
into a fresh memory also runs at 50,000 units, each load beside its floor
(``bench_tm_load.copy_floor``). ``--no-tm`` leaves out the rows that need a
PostgreSQL server. ``--only`` keeps the rows whose label
matches the regular expression (a row's indented follow-up lines go with it).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, replace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import table_runs  # noqa: E402

LARGE = 1_000_000
OPTIONAL_TOOLS = {"xmllint": "xmllint", "msgfmt": "msgfmt"}
MEASURES = ("work", "whole")


# --- the timing (shared by every row) -------------------------------------


def _rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def child(name: str, directory: str, n: int) -> None:
    """Work time of ``name``, printed as one JSON object (in the child)."""
    run = table_runs.prepare(name, directory, n, warm=True)
    base = _rss_mib()
    start = time.perf_counter()
    outcome = run()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result = {"seconds": seconds, "units": n, "grown_mib": peak - base, "peak_mib": peak}
    if isinstance(outcome, dict):
        result.update(outcome)
    print(json.dumps(result))


def work_time(name: str, directory: str, n: int) -> dict:
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", name, directory, str(n)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{name} at {n} units failed:\n{result.stderr[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def whole_env(directory: str) -> dict[str, str]:
    """The environment of a user's whole run. An installed package has its
    modules compiled (its install writes them); a checkout whose environment
    turns the writing of compiled modules off would compile every module of
    the package from source in every run, which no user's run does. Whole
    runs keep compiled modules in a folder of the bench's own, filled by an
    unmeasured run of each route before the rounds (``warm_whole_runs``)."""
    env = dict(os.environ, PYTHONPYCACHEPREFIX=os.path.join(directory, "compiled"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def whole_run(argv: list[str], n: int, env: dict[str, str] | None = None) -> dict:
    """A whole process timed from outside, with its own peak memory."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        told = errors.read().decode(errors="replace")
        if process.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} failed:\n{told[-2000:]}")
    # An interpreter's run tells its own peak (table_runs.report_peak); a
    # tool's is the system's figure.
    own = re.search(rf"{table_runs.PEAK_MARK} (\d+)", told)
    peak = int(own.group(1)) / 1024 if own else usage.ru_maxrss / 1024
    return {"seconds": seconds, "units": n, "peak_mib": peak}


def whole_argv(name: str, directory: str, n: int, script: str) -> list[str]:
    """The command of a user's whole run of ``name``: a tool's own command,
    or a fresh interpreter running the route."""
    route, _, key = name.partition("|")
    if route in COMMANDS:
        return [*COMMANDS[route], table_runs.files(directory, n).get(key, os.path.join(directory, key))]
    return [sys.executable, script, name, str(n)]


COMMANDS = {"xmllint": ("xmllint", "--stream", "--noout"), "msgfmt": ("msgfmt", "-o", os.devnull)}


def span(values: list[float], fmt: str = "{:.3g}") -> str:
    """min-max of ``values`` (one value when they agree to the shown digits)."""
    low, high = fmt.format(min(values)), fmt.format(max(values))
    return low if low == high else f"{low}-{high}"


# --- the judges: (figure shown, goal met) from one run of each side --------


Judge = Callable[[dict, dict | None], tuple[str, bool]]


def at_most(limit: float, peak: bool = False) -> Judge:
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        ratio = ours["seconds"] / theirs["seconds"]
        memory = f", peak {ours['peak_mib']:.0f} MiB" if peak else ""
        return f"{ratio:.2f}x{memory}", ratio <= limit
    return judge


def faster_by(limit: float) -> Judge:
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        ratio = theirs["seconds"] / ours["seconds"]
        return f"{ratio:.2f}x faster", ratio >= limit
    return judge


def rate_at_least(limit: float) -> Judge:
    def judge(ours: dict, _theirs: dict | None) -> tuple[str, bool]:
        rate = ours["units"] / ours["seconds"]
        return f"{rate:,.0f} units/s", rate >= limit
    return judge


def memory_per_unit(limit_bytes: float) -> Judge:
    """The memory bench's figure: peak less the resident set after the
    imports, per unit, beside the bare loop's."""
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        per_unit, bare = ours["kib_per_unit"], theirs["kib_per_unit"]
        return f"{per_unit:.2f} KiB/unit (bare {bare:.2f})", per_unit * 1024 <= limit_bytes
    return judge


def peak_over_import(limit_bytes: float) -> Judge:
    """Peak of a whole run less the peak of an interpreter that only imports
    the package."""
    def judge(ours: dict, theirs: dict) -> tuple[str, bool]:
        per_unit = (ours["peak_mib"] - theirs["peak_mib"]) * 2**20 / ours["units"]
        return f"{per_unit / 1024:.2f} KiB/unit (peak {ours['peak_mib']:.0f} MiB)", per_unit <= limit_bytes
    return judge


def match_ratio(limit: float) -> Judge:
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
        figure = f"{share:.2f}x ({rate:,.0f} of {floor:,.0f} units/s"
        if "copy_seconds" in ours:
            figure += f"; {ours['copy_seconds'] / ours['seconds']:.2f}x of the COPY alone"
        return figure + ")", share >= limit
    return judge


def figure_value(text: str) -> float:
    """The leading number of a judge's figure."""
    return float(re.match(r"[\d,.]+", text).group().replace(",", ""))


# --- the rows -------------------------------------------------------------


SAME = "same"


@dataclass(frozen=True)
class Row:
    label: str
    ours: str
    theirs: str | None
    comparison: str
    goal: str
    judge: Judge
    units: int = 0  # 0: the run's N
    scales: bool = False  # runs at 1M with --large
    # the whole run's comparison and judge; whole_theirs None: work time only
    whole_theirs: str | None = SAME
    whole_judge: Judge | None = None

    def sides(self, measure: str) -> tuple[str, str | None, Judge] | None:
        if measure == "work":
            return self.ours, self.theirs, self.judge
        if self.whole_theirs is None:
            return None
        theirs = self.theirs if self.whole_theirs == SAME else self.whole_theirs
        return self.ours, theirs, self.whole_judge or self.judge


SHAPES = {"tmx": (("tool.tmx", "as tools write it"), ("plain.tmx", "plain")),
          "xlf": (("tool.xlf", "as tools write it"), ("plain.xlf", "plain"))}


def on_both(kind: str, label: str, ours: str, theirs: str, comparison: str, goal: str, judge: Judge,
            scales: bool = False) -> list[Row]:
    """The row on TMX or XLIFF as tools write it and on a plain file."""
    return [Row(f"{label}, {shape}", f"{ours}|{key}", f"{theirs}|{key}", comparison, goal, judge,
                scales=scales) for key, shape in SHAPES[kind]]


XMLLINT = "xmllint --stream of the input"
LXML = "bare lxml iterparse loop"
JSON_LINES = "JSON lines, same records"


def conversion_rows() -> list[Row]:
    return [
        *on_both("tmx", "convert.tmx_to_xliff", "convert.tmx_to_xliff", "xmllint", XMLLINT, "<= 2x",
                 at_most(2), scales=True),
        *on_both("tmx", "  the same with target_language", "convert.tmx_to_xliff target", "xmllint",
                 XMLLINT, "<= 2x", at_most(2), scales=True),
        *on_both("xlf", "native XLIFF->TMX (convert_interchange)", "native xliff->tmx", "xmllint",
                 XMLLINT, "<= 2x", at_most(2), scales=True),
        *on_both("tmx", "native TMX->PO", "native tmx->po", "xmllint", XMLLINT, "<= 2x",
                 at_most(2, peak=True), scales=True),
        *on_both("xlf", "native XLIFF->PO", "native xliff->po", "xmllint", XMLLINT, "<= 2x",
                 at_most(2, peak=True), scales=True),
        *on_both("tmx", "write.po(stream.file(TMX))", "write.po(stream.file)", "xmllint", XMLLINT,
                 "<= 3x", at_most(3), scales=True),
        *on_both("xlf", "write.po(stream.file(XLIFF))", "write.po(stream.file)", "xmllint", XMLLINT,
                 "<= 3x", at_most(3), scales=True),
        *on_both("xlf", "write.tmx(stream.file(XLIFF))", "write.tmx(stream.file)", "xmllint", XMLLINT,
                 "<= 3x", at_most(3), scales=True),
    ]


def parse_rows() -> list[Row]:
    return [
        *on_both("tmx", "parse.file TMX", "parse.file", "lxml tmx", LXML, "<= 1x", at_most(1)),
        *on_both("tmx", "Tesra.parse TMX", "Tesra.parse", "lxml tmx", LXML, "<= 1x", at_most(1)),
        Row("Tesra.parse TMX, rich", "Tesra.parse|rich.tmx", "lxml tmx|rich.tmx", LXML, "<= 1x", at_most(1)),
        Row("parse.file XLIFF, inline codes and notes", "parse.file|mixed.xlf", "lxml xliff|mixed.xlf", LXML,
            "<= 1x", at_most(1)),
        Row("parse.file XLIFF, plain", "parse.file|plain.xlf", "lxml xliff|plain.xlf", LXML, "<= 0.5x",
            at_most(0.5)),
        Row("parse.file PO", "parse.file|de.po", "msgfmt|de.po", "msgfmt -o /dev/null", "<= 1x", at_most(1)),
        Row("  the same beside polib", "parse.file|de.po", "polib|de.po", "polib.pofile", ">= 2x faster",
            faster_by(2)),
        Row("parse.po(progress=False)", "parse.po progress off|de.po", "msgfmt|de.po", "msgfmt -o /dev/null",
            "<= 1x", at_most(1)),
        Row("parse.xlsx, a note column of repeated values", "parse.xlsx|notes.xlsx", "openpyxl|notes.xlsx",
            "openpyxl read-only row loop", "<= 1.1x", at_most(1.1)),
        *memory_rows(),
    ]


def memory_rows() -> list[Row]:
    """Peak memory of ``Tesra.parse`` read cold, on the shared tool-shaped TMX
    and on the memory bench's own."""
    return [
        Row(f"Tesra.parse peak memory, cold, {source}",
            f"memory Tesra.parse|{key}", f"memory lxml|{key}", "bare lxml loop (whole: import tesra)",
            "<= 1.65 KiB/unit", memory_per_unit(1.65 * 1024), scales=True,
            whole_theirs="import tesra", whole_judge=peak_over_import(1.65 * 1024))
        for key, source in (("tool.tmx", "tool TMX"), ("memory.tmx", "memory bench's TMX"))
    ]


def writer_rows() -> list[Row]:
    return [
        Row("write.po of a document", "write.po|de.po", "export_base_po|de.po", "native export_base_po",
            "<= 1.5x", at_most(1.5)),
        Row("write.tmx of a document", "write.tmx|rich.tmx", "xmllint|out-written.tmx",
            "xmllint --stream of the output", "<= 3x", at_most(3)),
        Row("write.tmx of a document, as tools write it", "write.tmx|tool.tmx", "xmllint|out-tool-written.tmx",
            "xmllint --stream of the output", "<= 3x", at_most(3)),
        Row("write.xliff of a document", "write.xliff|rich.tmx", "xmllint|out-written.xlf",
            "xmllint --stream of the output", "<= 3x", at_most(3)),
        Row("write.xliff of a document, as tools write it", "write.xliff|tool.tmx", "xmllint|out-tool-written.xlf",
            "xmllint --stream of the output", "<= 3x", at_most(3)),
    ]


def text_format_rows() -> list[Row]:
    return [
        Row("native text format write (engine)", "text native write", "text json write", JSON_LINES,
            ">= 3x faster", faster_by(3), scales=True),
        Row("native text format read (engine)", "text native read", "text json read", JSON_LINES,
            ">= 3x faster", faster_by(3), scales=True),
        Row("tesra.write.tesra of a document", "write.tesra", "write.tesra json", "JSON lines of its units",
            ">= 3x faster", faster_by(3), scales=True),
        Row("tesra.parse.tesra (progress shown)", "parse.tesra", "parse.tesra json", "JSON lines into a mapping",
            ">= 3x faster", faster_by(3), scales=True),
    ]


def regen_rows() -> list[Row]:
    read = "a read of the same file (parse.<format>)"
    return [
        *on_both("tmx", "regen.tmx", "regen", "read", read, "<= 2x", at_most(2), scales=True),
        *on_both("xlf", "regen.xliff", "regen", "read", read, "<= 2x", at_most(2), scales=True),
        *(Row(f"regen.{kind} of changed translations with codes read from it", f"regen codes|tool.{suffix}",
              f"read|tool.{suffix}", read, "<= 2x", at_most(2)) for kind, suffix in (("tmx", "tmx"), ("xliff", "xlf"))),
        Row("regen.po", "regen|de.po", "read|de.po", read, "<= 2x", at_most(2), scales=True),
        *(Row(f"regen.{kind}", f"regen table|tool.{kind}", f"read table|tool.{kind}", read,
              "<= 2x", at_most(2)) for kind in ("csv", "xlsx", "json")),
    ]


TM_SMALL = 50_000


def tm_rows(n: int, large: bool) -> list[Row]:
    """The memory load at 50k, N and (``large``) 1M units into a fresh
    memory, and N units into one of 1M, each beside its floor; fuzzy
    matches in a memory of N units."""
    sizes = sorted({TM_SMALL, n, *((LARGE,) if large else ())})
    table = [
        row
        for size in sizes
        for row in (
            Row("TM bulk load, fresh memory", "tm load", None, "-", ">= 50,000 units/s", rate_at_least(50_000),
                units=size, whole_theirs=None),
            Row("  the same beside its floor", "tm load", None, "bare COPY + index builds", ">= 0.8x",
                floor_share(0.8), units=size, whole_theirs=None),
        )
    ]
    table.append(Row("fuzzy match p50", "tm match", None, "the bare pg_trgm query", "<= 1.5x", match_ratio(1.5),
                     whole_theirs=None))
    if large:
        table += [
            Row("TM bulk load into a memory of 1M", "tm onto 1M", None, "-", ">= 50,000 units/s",
                rate_at_least(50_000), whole_theirs=None),
            Row("  the same beside its floor", "tm onto 1M", None, "twins deleted + bare COPY, indexes kept", ">= 0.8x",
                floor_share(0.8), whole_theirs=None),
        ]
    return table


def rows(n: int, large: bool, tm: bool) -> list[Row]:
    table = conversion_rows() + parse_rows() + writer_rows() + text_format_rows() + regen_rows()
    if large and n != LARGE:
        table += [replace(row, units=LARGE) for row in table if row.scales]
    if tm:
        table += tm_rows(n, large)
    return table


# --- the run --------------------------------------------------------------


def _missing(name: str) -> str | None:
    """Why the measurement cannot run here, or None."""
    tool = table_runs.route_of(name)
    if tool in OPTIONAL_TOOLS and shutil.which(OPTIONAL_TOOLS[tool]) is None:
        return f"{tool} is not installed"
    if tool == "polib":
        try:
            import polib  # noqa: F401
        except ImportError:
            return "polib is not installed"
    return None


def only(table: list[Row], pattern: re.Pattern[str]) -> list[Row]:
    """The rows whose label matches, each with the indented lines that follow it."""
    kept: list[Row] = []
    keep = False
    for row in table:
        if not row.label.startswith(" "):
            keep = pattern.search(row.label) is not None
        if keep:
            kept.append(row)
    return kept


Key = tuple[str, int, str]  # measurement, units, measure


def wanted(table: list[Row], n: int) -> list[Key]:
    """Each (measurement, size, measure) once, in table order, each row's
    sides next to each other."""
    keys: list[Key] = []
    for measure in MEASURES:
        for row in table:
            sides = row.sides(measure)
            for name in sides[:2] if sides else ():
                key = (name, row.units or n, measure)
                if name is not None and key not in keys:
                    keys.append(key)
    return keys


def warm_whole_runs(keys: list[Key], skipped: dict, directory: str, script: str, env: dict[str, str]) -> None:
    """One unmeasured whole run of each interpreter route on the smallest
    inputs, so that every module it loads is compiled before the rounds."""
    for name in dict.fromkeys(name for name, _, measure in keys if measure == "whole"):
        argv = whole_argv(name, directory, table_runs.WARM_UP, script)
        if argv[0] == sys.executable and not any(key[0] == name and key in skipped for key in keys):
            whole_run(argv, table_runs.WARM_UP, env)


def run_rounds(keys: list[Key], skipped: dict, directory: str, rounds: int) -> dict[Key, list[dict]]:
    script = table_runs.whole_run_script(directory)
    env = whole_env(directory)
    warm_whole_runs(keys, skipped, directory, script, env)
    runs: dict[Key, list[dict]] = {key: [] for key in keys}
    for round_ in range(rounds):
        for key in keys:
            name, size, measure = key
            # The TM rows take a server and a load each: two rounds are enough.
            if key in skipped or (table_runs.route_of(name).startswith("tm") and round_ >= 2):
                continue
            if measure == "work":
                runs[key].append(work_time(name, directory, size))
            else:
                runs[key].append(whole_run(whole_argv(name, directory, size, script), size, env))
        print(f"round {round_ + 1} of {rounds} done", flush=True)
    return runs


def fastest(runs: list[dict]) -> dict:
    return min(runs, key=lambda run: run["seconds"])


def table_line(row: Row, measure: str, n: int, runs: dict, skipped: dict) -> tuple[str, ...] | None:
    sides = row.sides(measure)
    if sides is None:
        return None
    ours_name, theirs_name, judge = sides
    size = row.units or n
    ours_key, theirs_key = (ours_name, size, measure), (theirs_name, size, measure) if theirs_name else None
    head = (row.label, f"{size:,}", measure)
    why = skipped.get(ours_key) or skipped.get(theirs_key)
    if why is not None:
        return (*head, "", "", f"skipped: {why}", "", row.comparison, row.goal, "")
    ours = runs[ours_key]
    theirs = runs[theirs_key] if theirs_key else [None] * len(ours)
    figure, met = judge(fastest(ours), fastest(theirs) if theirs_key else None)
    per_round = [figure_value(judge(a, b)[0]) for a, b in zip(ours, theirs)]
    return (*head, span([r["seconds"] for r in ours]),
            span([r["seconds"] for r in theirs]) if theirs_key else "-",
            figure, span(per_round), row.comparison, row.goal, "met" if met else "MISSED")


def print_table(table: list[Row], n: int, runs: dict, skipped: dict) -> None:
    header = ("row", "units", "measure", "ours s", "theirs s", "figure (fastest runs)", "over rounds",
              "comparison", "goal", "")
    lines = [line for row in table for measure in MEASURES
             if (line := table_line(row, measure, n, runs, skipped)) is not None]
    widths = [max(len(line[i]) for line in [header, *lines]) for i in range(len(header))]
    for line in [header, *lines]:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--units", type=int, default=int(os.environ.get("TESRA_BENCH_UNITS", "100000")))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="add the rows at 1,000,000 units")
    parser.add_argument("--no-tm", action="store_true", help="leave out the translation-memory rows")
    parser.add_argument("--only", metavar="REGEX", help="keep the rows whose label matches")
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    args = parser.parse_args()
    n = args.units
    table = rows(n, args.large, not args.no_tm)
    if args.only:
        table = only(table, re.compile(args.only))
    keys = wanted(table, n)
    skipped = {key: why for key in keys if (why := _missing(key[0])) is not None}
    with tempfile.TemporaryDirectory(prefix="tesra-bench-table-") as directory:
        for size in sorted({size for name, size, _ in keys if not table_runs.route_of(name).startswith("tm")}):
            started = time.perf_counter()
            # In a child: a process keeps the peak resident set of the one
            # that started it, so a parent grown by writing 1M units would
            # show as every later run's peak.
            subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import table_runs; "
                            "table_runs.write_files(sys.argv[2], int(sys.argv[3]))",
                            os.path.dirname(os.path.abspath(__file__)), directory, str(size)], check=True)
            print(f"files of {size:,} units written in {time.perf_counter() - started:.1f} s", flush=True)
        for name, size in dict.fromkeys((name, size) for name, size, _ in keys
                                        if table_runs.route_of(name) in table_runs.INPUTS):
            subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import table_runs; "
                            "table_runs.prepare_inputs(sys.argv[2], sys.argv[3], int(sys.argv[4]))",
                            os.path.dirname(os.path.abspath(__file__)), name, directory, str(size)], check=True)
        runs = run_rounds(keys, skipped, directory, args.rounds)
    print_table(table, n, runs, skipped)
    print(f"\n{args.rounds} interleaved rounds (TM rows: {min(args.rounds, 2)}); times in seconds, "
          "fastest-slowest over the rounds; the figure from the fastest run of each side, ours / "
          "comparison unless it says faster;\nwork: the call alone in a warmed child process; whole: a "
          "fresh interpreter per run, import and inputs included, its modules compiled as an install has them, "
          "the comparison a whole process too; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
