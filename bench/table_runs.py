"""What each measurement of ``table.py`` runs, and the files it reads.

A measurement is named ``route`` or ``route|input``, the input being a key
of ``files`` (or a file name in the work directory). ``prepare`` loads the
route's modules and builds its inputs, then hands back the call to time. The
table runs it two ways:

- work time: in a child process that prepared the call (and, with ``warm``,
  read a file of a few units through the same route, so that loading a
  format's modules is left out) before the clock starts;
- a user's whole run: this file run as a script with the measurement's
  name, timed from outside, so that the interpreter's start, the imports and
  any input built on the way count as they do for a user.

This module imports nothing at its top beyond the standard library's ``os``
and ``sys``, so that a whole run pays only for what the route loads.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable
from dataclasses import dataclass

# Each measured work-time read first reads a file this small (see above).
WARM_UP = 3
TARGET = "de-DE"

FILE_NAMES = {
    # as translation tools write them (the shared generator)
    "tool.tmx": "tool-{n}.tmx",
    "tool.xlf": "tool-{n}.xlf",
    # no inline code, property or note
    "plain.tmx": "plain-{n}.tmx",
    "plain.xlf": "plain-{n}.xlf",
    "rich.tmx": "rich-{n}.tmx",
    "mixed.xlf": "mixed-{n}.xlf",
    "de.po": "de-{n}.po",
    # the same units in the native text format and as JSON lines
    "units.tesra": "units-{n}.tesra",
    "units.jsonl": "units-{n}.jsonl",
    "document.tesra": "document-{n}.tesra",
    "document.jsonl": "document-{n}.jsonl",
    # the memory bench's own TMX as tools write it
    "memory.tmx": "memory-{n}.tmx",
    # tables and a catalogue as tools write them, and each one's translated
    # document in the native text format (what a regeneration starts from)
    "tool.csv": "tool-{n}.csv",
    "tool.xlsx": "tool-{n}.xlsx",
    "tool.json": "catalogue-{n}/en.json",
    "tool.csv.tesra": "tool-{n}.csv.tesra",
    "tool.xlsx.tesra": "tool-{n}.xlsx.tesra",
    "tool.json.tesra": "catalogue-{n}/en.json.tesra",
    # a workbook whose note column repeats a few hundred values
    "notes.xlsx": "notes-{n}.xlsx",
}


def files(directory: str, n: int) -> dict[str, str]:
    return {key: os.path.join(directory, name.format(n=n)) for key, name in FILE_NAMES.items()}


def write_files(directory: str, n: int) -> None:
    """The inputs at ``n`` units and at ``WARM_UP`` units."""
    for count in (n, WARM_UP):
        _write_set(files(directory, count), count)


def _write_set(paths: dict[str, str], n: int) -> None:
    import bench_text_format as text
    import tool_shaped
    from bench_parse_memory import write_tool_tmx as write_memory_tmx
    from bench_po import write_catalogue
    from bench_tmx import write_tmx
    from bench_xliff import write_file

    tool_shaped.write_tmx(paths["tool.tmx"], n)
    tool_shaped.write_xliff(paths["tool.xlf"], n)
    write_tmx(paths["plain.tmx"], n, rich=False)
    write_tmx(paths["rich.tmx"], n, rich=True)
    write_file(paths["plain.xlf"], n, markup=False)
    write_file(paths["mixed.xlf"], n, markup=True)
    write_catalogue(paths["de.po"], n)
    write_memory_tmx(paths["memory.tmx"], n)
    _write_tables(paths, n)
    _text_writers(paths, n)["text native write"]()
    _text_writers(paths, n)["text json write"]()
    document = text.make_document(n)
    text.write_public(document, paths["document.tesra"])
    text.write_json_document(document, paths["document.jsonl"])


def _write_tables(paths: dict[str, str], n: int) -> None:
    import bench_regen_tables as tables
    import bench_xlsx_read

    bench_xlsx_read.build(paths["notes.xlsx"], n, repeated_notes=True)

    for key in ("tool.csv", "tool.xlsx", "tool.json"):
        kind = tables.kind_of(paths[key])
        os.makedirs(os.path.dirname(paths[key]), exist_ok=True)
        tables.WRITERS[kind](paths[key], n)
        tables.write_translated(kind, paths[key], paths[key + ".tesra"])


# --- the routes: each builds its inputs and returns the call to time -------


@dataclass(frozen=True)
class Context:
    path: str  # the input at N units ("" when the route reads none)
    small: str  # the same input at WARM_UP units
    out: str  # the stem of the output paths
    n: int
    directory: str
    warm: bool
    paths: dict[str, str]


Route = Callable[[Context], Callable[[], object]]


def _warmed(ctx: Context, call: Callable[[str], object]) -> Callable[[], object]:
    if ctx.warm:
        call(ctx.small)
    return lambda: call(ctx.path)


def _convert(target_language: str | None) -> Route:
    def build(ctx: Context) -> Callable[[], object]:
        from tesra import convert

        options = {"target_language": target_language} if target_language else {}
        return _warmed(ctx, lambda path: convert.tmx_to_xliff(path, ctx.out + ".xlf", **options))
    return build


def _native(input_format: str, output_format: str) -> Route:
    def build(ctx: Context) -> Callable[[], object]:
        from tesra.parsers.interchange import convert_native_path

        def convert(path: str) -> int:
            count = convert_native_path(path, f"{ctx.out}.{output_format}", input_format, output_format)
            if count is None:
                raise SystemExit(f"the engine declined {input_format} to {output_format}")
            return count
        return _warmed(ctx, convert)
    return build


def _write_streamed(output_format: str) -> Route:
    def build(ctx: Context) -> Callable[[], object]:
        import tesra.stream
        import tesra.write

        write = getattr(tesra.write, output_format)
        return _warmed(ctx, lambda path: write(tesra.stream.file(path), f"{ctx.out}.{output_format}"))
    return build


def _parse_file(ctx: Context) -> Callable[[], object]:
    import tesra.parse

    return _warmed(ctx, lambda path: len(tesra.parse.file(path).data))


def _tesra_parse(ctx: Context) -> Callable[[], object]:
    from tesra import Tesra

    return _warmed(ctx, lambda path: len(Tesra.parse(path).document.data))


def _parse_po(ctx: Context) -> Callable[[], object]:
    import tesra.parse

    return _warmed(ctx, lambda path: len(tesra.parse.po(path, progress=False).data))


def _parse_xlsx(ctx: Context) -> Callable[[], object]:
    from bench_xlsx_read import tesra_read

    return _warmed(ctx, tesra_read)


def _openpyxl(ctx: Context) -> Callable[[], object]:
    from bench_xlsx_read import openpyxl_read

    return _warmed(ctx, openpyxl_read)


def _lxml_tmx(ctx: Context) -> Callable[[], object]:
    from bench_tmx import run_one

    return lambda: run_one("bare lxml loop", ctx.path)


def _lxml_xliff(ctx: Context) -> Callable[[], object]:
    from bench_xliff import lxml_loop

    return lambda: lxml_loop(ctx.path)


def _command(*argv: str) -> Route:
    def build(ctx: Context) -> Callable[[], object]:
        import subprocess

        return lambda: subprocess.run([*argv, ctx.path], check=True) and 0
    return build


def _polib(ctx: Context) -> Callable[[], object]:
    import polib

    return lambda: len(polib.pofile(ctx.path))


def written_output(out: str, source: str, suffix: str) -> str:
    """Where a document writer's row writes the document read from
    ``source`` (its comparison reads it there): ``out-written.tmx`` for the
    rich TMX, ``out-tool-written.tmx`` for the one shaped as tools write it."""
    shape = "-tool" if os.path.basename(source).startswith("tool-") else ""
    return f"{out}{shape}-written.{suffix}"


def _document_writer(name: str) -> Route:
    """A document read before the clock, written by a public writer (or the
    engine's PO export it stands beside)."""
    def build(ctx: Context) -> Callable[[], object]:
        import tesra.parse
        import tesra.write

        document = tesra.parse.file(ctx.path)
        if name == "export_base_po":
            from tesra.parsers.interchange import try_native_base_po_export

            return lambda: try_native_base_po_export(document, ctx.out + ".po")
        target = {"po": ctx.out + ".po", "tmx": written_output(ctx.out, ctx.path, "tmx"),
                  "xliff": written_output(ctx.out, ctx.path, "xlf")}[name]
        return lambda: getattr(tesra.write, name)(document, target)
    return build


def _text_writers(paths: dict[str, str], n: int) -> dict[str, Callable[[], int]]:
    """The engine's text-format writer and reader beside JSON lines of the
    same records."""
    from _common import HEADER
    from bench_text_format import BATCH, from_json, make_pool, to_json

    from tesra._tesra_native import TesraReader, TesraWriter

    pool = make_pool()
    native_path, json_path = paths["units.tesra"], paths["units.jsonl"]

    def write_native(path: str = native_path) -> int:
        writer = TesraWriter(path, *HEADER)
        for i in range(n):
            writer.write(f"u{i}", pool[i % len(pool)])
        writer.close()
        return n

    def write_json(path: str = json_path) -> int:
        with open(path, "w", encoding="utf-8") as f:
            for i in range(n):
                f.write(to_json(f"u{i}", pool[i % len(pool)]))
                f.write("\n")
        return n

    def read_native() -> int:
        reader = TesraReader(native_path)
        count = 0
        while batch := reader.read_batch(BATCH):
            count += len(batch)
        reader.close()
        return count

    def read_json() -> int:
        count, batch = 0, []
        with open(json_path, encoding="utf-8") as f:
            for line in f:
                batch.append(from_json(line))
                if len(batch) == BATCH:
                    count += len(batch)
                    batch = []
        return count + len(batch)

    return {"text native write": write_native, "text json write": write_json,
            "text native read": read_native, "text json read": read_json}


def _text(side: str) -> Route:
    def build(ctx: Context) -> Callable[[], object]:
        call = _text_writers(ctx.paths, ctx.n)[f"text {side}"]
        if side.endswith("write"):
            out = ctx.out + (".tesra" if "native" in side else ".jsonl")
            return lambda: call(out)
        return call
    return build


def _public(side: str) -> Route:
    """``write.tesra`` of a document and ``parse.tesra`` (progress shown, as
    by default) beside JSON lines of the same document's units (the text
    format bench's public calls)."""
    def build(ctx: Context) -> Callable[[], object]:
        import bench_text_format as text

        if side.startswith("parse"):
            read = text.read_public if side == "parse.tesra" else text.read_json_document
            key = "document.tesra" if side == "parse.tesra" else "document.jsonl"
            if ctx.warm:
                read(files(ctx.directory, WARM_UP)[key], WARM_UP)
            return lambda: read(ctx.paths[key], ctx.n) or ctx.n
        write = text.write_public if side == "write.tesra" else text.write_json_document
        target = ctx.out + ("-written.tesra" if side == "write.tesra" else "-written.jsonl")
        if ctx.warm:
            write(text.make_document(WARM_UP), target)
        document = text.make_document(ctx.n)
        return lambda: write(document, target) or ctx.n
    return build


KINDS = {".tmx": "tmx", ".xlf": "xliff", ".po": "po"}


def translated_path(path: str, codes: bool = False) -> str:
    """Where the translated document of the input ``path`` is kept (with
    ``codes``: the one whose inline codes are codes)."""
    return path + (".codes.tesra" if codes else ".translated.tesra")


def _translated_input(codes: bool) -> Callable[[str], None]:
    def make(path: str) -> None:
        """The regeneration bench's translation of ``path`` (every unit
        translated, inline codes kept; with ``codes``, as codes read from
        the original), written once in the native text format: the
        translated file a user regenerates from."""
        import pathlib

        from bench_regen import write_translated

        kind = KINDS[os.path.splitext(path)[1]]
        write_translated(kind, pathlib.Path(path), pathlib.Path(translated_path(path, codes)), codes)

    return make


def _regen(codes: bool) -> Route:
    return lambda ctx: _regen_from(ctx, codes)


def _regen_from(ctx: Context, codes: bool) -> Callable[[], object]:
    """Regeneration of the input from its translated document: read from
    its file before the clock in work time, read on the way in a whole run,
    as a user does."""
    from tesra import parse
    from tesra.parse.write import regen

    kind = KINDS[os.path.splitext(ctx.path)[1]]
    write = getattr(regen, kind)
    target = f"{ctx.out}-regen{os.path.splitext(ctx.path)[1]}"

    def translated(path: str):
        return parse.tesra(translated_path(path, codes), progress=False)

    if ctx.warm:
        write(translated(ctx.small), ctx.small, target)
        document = translated(ctx.path)
        return lambda: write(document, ctx.path, target)
    return lambda: write(translated(ctx.path), ctx.path, target)


def _read(ctx: Context) -> Callable[[], object]:
    """The format's own reader, the regeneration's comparison."""
    import pathlib

    from bench_regen import read

    kind = KINDS[os.path.splitext(ctx.path)[1]]
    return _warmed(ctx, lambda path: len(read(kind, pathlib.Path(path)).data))


def _regen_table(ctx: Context) -> Callable[[], object]:
    """Regeneration of a table or catalogue from its translated document, as
    a user runs it: the document read from the native text format (before
    the clock in work time, on the way in a whole run), then the original
    regenerated."""
    import bench_regen_tables as tables
    import tesra.parse

    kind = tables.kind_of(ctx.path)
    target = f"{ctx.out}-regen{tables.SUFFIXES[kind]}"
    if ctx.warm:
        tables.regenerate(kind, tesra.parse.tesra(ctx.small + ".tesra"), ctx.small, target)
        document = tesra.parse.tesra(ctx.path + ".tesra")
        return lambda: tables.regenerate(kind, document, ctx.path, target)
    return lambda: tables.regenerate(kind, tesra.parse.tesra(ctx.path + ".tesra"), ctx.path, target)


def _read_table(ctx: Context) -> Callable[[], object]:
    """The format's own reader, a table regeneration's comparison."""
    import bench_regen_tables as tables

    return _warmed(ctx, lambda path: len(tables.read(tables.kind_of(path), path).data))


def _memory(reader: str) -> Route:
    """The memory bench's cold read: peak resident set less the resident
    set after the imports, per unit."""
    def build(ctx: Context) -> Callable[[], object]:
        from bench_parse_memory import run_one

        return lambda: run_one(reader, ctx.path)
    return build


def _import_only(ctx: Context) -> Callable[[], object]:
    import tesra  # noqa: F401

    return lambda: 0


def _tm(preload: int, match: bool = False) -> Route:
    def build(ctx: Context) -> Callable[[], object]:
        from table_tm import load_run

        return load_run(ctx.n, preload, match)
    return build


ROUTES: dict[str, Route] = {
    "convert.tmx_to_xliff": _convert(None),
    "convert.tmx_to_xliff target": _convert("de"),
    "native tmx->po": _native("tmx", "po"),
    "native xliff->po": _native("xliff", "po"),
    "native xliff->tmx": _native("xliff", "tmx"),
    "write.po(stream.file)": _write_streamed("po"),
    "write.tmx(stream.file)": _write_streamed("tmx"),
    "parse.file": _parse_file,
    "Tesra.parse": _tesra_parse,
    "parse.po progress off": _parse_po,
    "parse.xlsx": _parse_xlsx,
    "openpyxl": _openpyxl,
    "lxml tmx": _lxml_tmx,
    "lxml xliff": _lxml_xliff,
    "xmllint": _command("xmllint", "--stream", "--noout"),
    "msgfmt": _command("msgfmt", "-o", os.devnull),
    "polib": _polib,
    "write.po": _document_writer("po"),
    "export_base_po": _document_writer("export_base_po"),
    "write.tmx": _document_writer("tmx"),
    "write.xliff": _document_writer("xliff"),
    **{f"text {side}": _text(side) for side in ("native write", "json write", "native read", "json read")},
    **{side: _public(side) for side in ("write.tesra", "write.tesra json", "parse.tesra", "parse.tesra json")},
    "regen": _regen(False),
    "regen codes": _regen(True),
    "read": _read,
    "regen table": _regen_table,
    "read table": _read_table,
    "memory Tesra.parse": _memory("Tesra.parse"),
    "memory lxml": _memory("bare lxml loop"),
    "import tesra": _import_only,
    "tm load": _tm(0),
    "tm match": _tm(0, match=True),
    "tm onto 1M": _tm(1_000_000),
}

# Inputs a route needs beyond the shared files, made from its input's path
# once the files are written (``prepare_inputs``), before any run.
INPUTS: dict[str, Callable[[str], None]] = {"regen": _translated_input(False), "regen codes": _translated_input(True)}

# Read cold even in work time: their first read is what is measured.
COLD = ("memory Tesra.parse", "memory lxml")


def route_of(name: str) -> str:
    return name.split("|", 1)[0]


def prepare(name: str, directory: str, n: int, warm: bool) -> Callable[[], object]:
    """The call measured as ``name``; its inputs are built here."""
    route, _, key = name.partition("|")
    if route not in ROUTES:
        raise SystemExit(f"unknown measurement {name}")
    paths, small = files(directory, n), files(directory, WARM_UP)
    path = paths.get(key, os.path.join(directory, key)) if key else ""
    ctx = Context(path=path, small=small.get(key, path), out=os.path.join(directory, "out"), n=n,
                  directory=directory, warm=warm and route not in COLD, paths=paths)
    return ROUTES[route](ctx)


PEAK_MARK = "tesra-bench-peak-kib"


def report_peak() -> None:
    """Tell the whole run's own peak resident set on standard error. The one
    the system reports for a finished child also counts the resident set of
    the process that started it, at the fork (for a small run, the bench's)."""
    with open("/proc/self/status") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    print(f"\n{PEAK_MARK} {peak}", file=sys.stderr)


def prepare_inputs(name: str, directory: str, n: int) -> None:
    """The inputs of ``name``'s route beyond the shared files, at ``n`` units
    and at ``WARM_UP``."""
    route, _, key = name.partition("|")
    make = INPUTS.get(route)
    if make is None:
        return
    for count in (n, WARM_UP):
        paths = files(directory, count)
        make(paths.get(key, os.path.join(directory, key)))


def whole_run_script(directory: str) -> str:
    """A user's whole run of one measurement: ``python <this> NAME N``."""
    bench = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(directory, "whole_run.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"import sys\nsys.path.insert(0, {bench!r})\n"
                f"from table_runs import prepare\nprepare(sys.argv[1], {directory!r}, int(sys.argv[2]), False)()\n"
                f"from table_runs import report_peak\nreport_peak()\n")
    return path


if __name__ == "__main__":
    prepare(sys.argv[1], sys.argv[2], int(sys.argv[3]), False)()
