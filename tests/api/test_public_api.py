"""The public read modules: argument checks, forwarding, the namespaces."""

from __future__ import annotations

import asyncio
import importlib
from pathlib import Path

import pytest

import tesra
from tesra import parse, stream

FUNCTIONS = {
    "parse.file": parse.file,
    "parse.tesra": parse.tesra,
    "parse.tesra_json": parse.tesra_json,
    "parse.async_.file": parse.async_.file,
    "parse.async_.tesra": parse.async_.tesra,
    "parse.async_.tesra_json": parse.async_.tesra_json,
    "stream.file": stream.file,
    "stream.tesra": stream.tesra,
    "stream.tesra_json": stream.tesra_json,
}


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((Path("x.tesra"),), {}, "str"),
        ((None,), {}, "str"),
        (("x.tesra",), {"include_tags": 1}, "bool"),
        (("x.tesra",), {"tag_syntax": "native"}, "tesra.types.content.TagSyntax"),
        (("x.tesra",), {"unsupported_tags": None}, "tesra.types.content.UnsupportedTagPolicy"),
        (("x.tesra",), {"runtime_placeholders": "yes"}, "bool"),
        (("x.tesra",), {"inline_placeholders": 0}, "bool"),
    ],
)
def test_argument_kinds_are_checked_before_anything_is_read(name, args, kwargs, expected):
    with pytest.raises(TypeError, match=f"^{expected} object expected; got "):
        FUNCTIONS[name](*args, **kwargs)


@pytest.mark.parametrize("function", [parse.tesra, parse.tesra_json])
def test_progress_must_be_a_bool(function):
    with pytest.raises(TypeError, match="^bool object expected"):
        function("x.tesra", progress=1)


@pytest.mark.parametrize(
    "function", [parse.async_.file, parse.async_.tesra, stream.file, stream.tesra]
)
def test_no_progress_keyword_where_there_is_no_display(function):
    with pytest.raises(TypeError, match="progress"):
        function("x.tesra", progress=True)


@pytest.mark.parametrize(
    "function", [parse.to_dict, stream.to_dict, parse.async_.to_dict, stream.async_.to_dict]
)
@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("x", None), {}, "str"),
        (("x", "en", "fr", 3), {}, "str"),
        (("x",), {"strings": 1}, "tesra.data.interchange_types.StringMode or str"),
        (("x",), {"runtime_placeholders": 1}, "bool"),
    ],
)
def test_row_function_argument_kinds(function, args, kwargs, expected):
    with pytest.raises(TypeError, match=f"^{expected} object expected"):
        function(*args, **kwargs)


def test_files_reads_each_path_and_refuses_a_single_text(native_file, small_document, tmp_path):
    path = native_file(small_document)
    with pytest.raises(TypeError, match="^filepaths must be a sequence of paths, not a single path$"):
        parse.files(path)
    documents = parse.files([path, Path(path)])
    assert [list(d.data) for d in documents] == [["a", "b", "c"]] * 2
    assert parse.files([]) == []
    with pytest.raises(FileNotFoundError):
        parse.files([path, str(tmp_path / "missing.tesra")])


def test_forwarders_reach_the_native_routes(native_file, small_document, tmp_path):
    path = native_file(small_document)
    whole = parse.tesra(path, progress=False)
    assert parse.file(path) == whole
    streamed = stream.tesra(path)
    assert [k for k, _ in streamed.items] == ["a", "b", "c"]
    tesra.Tesra(whole).output(tmp_path / "doc.json")
    assert parse.tesra_json(str(tmp_path / "doc.json"), progress=False) == whole
    rows = parse.to_dict(path, fields=["unit_id", "source"])
    assert rows == [{"unit_id": "a", "source": "Open the file"},
                    {"unit_id": "b", "source": "Close the file"},
                    {"unit_id": "c", "source": "Delete everything"}]


def test_to_dict_checks_fields_at_the_call_but_opens_the_file_later(tmp_path):
    with pytest.raises(ValueError, match="duplicate dictionary field: source"):
        stream.to_dict(str(tmp_path / "missing.tesra"), fields=["source", "source"])
    rows = stream.to_dict(str(tmp_path / "missing.tesra"))
    with pytest.raises(FileNotFoundError):
        next(rows)


def test_async_forms(native_file, small_document, tmp_path):
    path = native_file(small_document)

    async def run():
        units = [unit_id async for unit_id, _ in parse.async_.tesra(path)]
        rows = await parse.async_.to_dict(path, fields=["unit_id"])
        bad_rows = stream.async_.to_dict(path, fields=["source", "source"])
        with pytest.raises(ValueError, match="duplicate dictionary field"):
            await bad_rows.__anext__()
        written = await stream.async_.write_jsonl(path, tmp_path / "out")
        return units, rows, written

    units, rows, written = asyncio.run(run())
    assert units == ["a", "b", "c"] and rows == [{"unit_id": u} for u in units]
    assert written == tmp_path / "out" / "doc.jsonl"
    assert stream.write_jsonl(path, tmp_path / "b.jsonl") == tmp_path / "b.jsonl"
    assert written.read_bytes() == (tmp_path / "b.jsonl").read_bytes()


def test_async_file_detects_at_the_call(tmp_path):
    unknown = tmp_path / "x.bin"
    unknown.write_bytes(b"\x00\x01")
    with pytest.raises(ValueError, match="Could not detect input format"):
        parse.async_.file(str(unknown))


def test_namespaces_bind_the_very_objects():
    async_ns = importlib.import_module("tesra.async_")
    assert async_ns.parse is parse.async_ and async_ns.stream is stream.async_
    assert tesra.async_ is async_ns and tesra.parse is parse
    assert importlib.import_module("tesra.export").async_ is importlib.import_module(
        "tesra.export.async_")
    assert stream.async_.file is parse.async_.file
    assert stream.TesraJsonContext.SOURCE == "source"
    assert not hasattr(importlib.import_module("tesra.convert"), "async_")
    for module, names in [("tesra.write", 12), ("tesra.export", 14), ("tesra.export.async_", 12),
                          ("tesra.convert", 8), ("tesra.async_", 6)]:
        assert len(importlib.import_module(module).__all__) == names



# What a fresh interpreter may not have loaded after a step: each public
# call loads what it uses, not the writers, other formats or the progress
# display it does not show (the display itself loads the ZIP reader).
_WRITERS_AND_OTHERS = ("tesra.exporters", "tesra.parsers.po.extraction", "tesra.parsers.xliff",
                       "tesra._routes.po", "tesra._routes.xliff", "tesra.parsers.tmx.extraction",
                       "tesra.parsers.tmx.parallel", "asyncio", "lxml")


@pytest.mark.parametrize("step, absent", [
    ("import tesra.parse, tesra.stream, tesra.write",
     ("tesra.importers", "tesra.parse.write", "tesra.parse.async_", "tesra.stream.async_", "tqdm",
      "tesra.types", *_WRITERS_AND_OTHERS)),
    ("tesra.parse.tmx(TMX, progress=False)",
     ("tqdm", "zipfile", "logging", "tesra.parse.write", *_WRITERS_AND_OTHERS)),
    ("tesra.parse.file(TMX)", ("tesra.parse.write", *_WRITERS_AND_OTHERS)),
    ("tesra.Tesra.parse(TMX)", ("tesra.parse.write", *_WRITERS_AND_OTHERS)),
    ("tesra.write.tesra(tesra.parse.tmx(TMX, progress=False), OUT)",
     ("tqdm", "zipfile", "tesra.exporters.csv", "tesra.exporters.xlsx", "tesra.exporters.docx",
      "tesra.exporters.tmx", "tesra.exporters.po", "tesra.exporters.xliff")),
    # The engine writes every unit: the table and content rules stay unloaded.
    ("d = tesra.parse.tmx(TMX, progress=False); tesra.write.tmx(d, OUT + '.tmx'); tesra.write.xliff(d, OUT + '.xlf')",
     ("tqdm", "tesra.tabular", "tesra.types.content", "tesra.exporters.csv", "tesra.exporters.po")),
    # Blocking reads and the engine's PO road leave the event loop and the host's spool unloaded.
    *((f"tesra.write.po(tesra.stream.file({source}), OUT + '.po')",
       ("asyncio", "sqlite3", "tesra.tabular", "tesra.parsers.async_bridge")) for source in ("TMX", "XLF")),
    # A whole document is regenerated without the spool a stream read out of order needs.
    ("tesra.parse.write.regen.tmx(tesra.parse.tmx(TMX, progress=False), TMX, OUT + '.tmx')",
     ("sqlite3", "pickle", "asyncio")),
    # The reader projects placeholders itself: the public placeholder module stays unloaded.
    ("tesra.parse.tesra(TESRA, progress=False)", ("tqdm", "tesra.placeholders", *_WRITERS_AND_OTHERS)),
])
def test_a_step_loads_only_what_it_uses(tmp_path, step, absent):
    import subprocess
    import sys

    tmx = tmp_path / "a.tmx"
    tmx.write_text('<?xml version="1.0"?><tmx version="1.4"><header srclang="en"/><body>'
                   '<tu tuid="1"><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="de"><seg>b</seg>'
                   '</tuv></tu></body></tmx>', encoding="utf-8")
    xlf = tmp_path / "a.xlf"
    xlf.write_text('<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
                   '<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>'
                   '<trans-unit id="1"><source>a</source><target>b</target></trans-unit></body></file></xliff>',
                   encoding="utf-8")
    text = tmp_path / "a.tesra"
    text.write_text('@tesra 1\ndocument {\n  source_locale = "en"\n}\n\nunit "1" {\n  source = "%d files"\n}\n',
                    encoding="utf-8")
    code = (
        "import sys, tesra\n"
        f"TMX, XLF, TESRA, OUT = {str(tmx)!r}, {str(xlf)!r}, {str(text)!r}, {str(tmp_path / 'out.tesra')!r}\n"
        f"{step}\n"
        f"print(sorted(name for name in {absent!r} if name in sys.modules))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


def test_submodules_of_the_read_api_are_bound_when_first_named():
    import subprocess
    import sys

    code = (
        "import sys, tesra.parse as p, tesra.stream as s\n"
        "assert p.write is sys.modules['tesra.parse.write'] is vars(p)['write']\n"
        "from tesra.parse import async_\n"
        "assert async_ is sys.modules['tesra.parse.async_'] and s.async_ is sys.modules['tesra.stream.async_']\n"
        "assert s.TesraJsonContext is sys.modules['tesra.io.stream_json'].TesraJsonContext\n"
        "assert 'tesra.importers' not in sys.modules and 'tesra.exporters' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_dir_lists_every_public_name_before_it_is_bound():
    # dir() feeds help() and completion: a name bound on first use is listed
    # from the start, and listing it loads no route.
    import subprocess
    import sys

    code = (
        "import importlib, sys\n"
        "for name in ('tesra.parse', 'tesra.parse.async_', 'tesra.stream', 'tesra.stream.async_',\n"
        "             'tesra.importers', 'tesra.write', 'tesra.export', 'tesra.export.async_',\n"
        "             'tesra.convert', 'tesra.async_'):\n"
        "    module = importlib.import_module(name)\n"
        "    missing = set(module.__all__) - set(dir(module))\n"
        "    assert not missing, (name, sorted(missing))\n"
        "assert not {'tesra._routes.tmx', 'tesra._routes.po', 'tesra._routes.tabular'} & set(sys.modules)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_name_bound_twice_at_once_stays_one_object():
    # Two threads asking for a late name at the same time both get the one
    # object the module keeps (a function built per call would otherwise
    # differ from the module's own, and not pickle).
    from tesra._api import namespace_resolver

    namespace = {"__name__": "m"}
    made = []

    def make():
        mine = object()
        made.append(mine)
        if len(made) == 1:
            resolve("x")  # the other thread binds the name first
        return mine

    resolve = namespace_resolver(namespace, {"x": make})
    assert resolve("x") is namespace["x"] is made[1]
