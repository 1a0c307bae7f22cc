"""The JSON line writer, with the readers and format detection faked."""

from __future__ import annotations

import asyncio
import enum
import json
import os
import sys
import types

import pytest

from tesra.data.structure import Data, Meta, TranslationStatus
from tesra.io import stream_json
from tesra.io.stream_json import TesraJsonContext, write_tesra_json_stream
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

from .conftest import rich_unit


class Units:
    """An asynchronous unit source that can fail or stall after some units."""

    def __init__(self, pairs, *, fail_after=None, stall_after=None):
        self.pairs = list(pairs)
        self.fail_after = fail_after
        self.stall_after = stall_after
        self.given = 0
        self.closed = False
        self.stalled = asyncio.Event() if stall_after is not None else None

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.given == self.fail_after:
            raise OSError("read failed")
        if self.given == self.stall_after:
            self.stalled.set()
            await asyncio.Event().wait()
        if self.given == len(self.pairs):
            raise StopAsyncIteration
        self.given += 1
        return self.pairs[self.given - 1]

    async def aclose(self):
        self.closed = True


@pytest.fixture
def readers(monkeypatch):
    """Fakes for the input check, detection, the import route and the TMX reader."""
    state = types.SimpleNamespace(format="tesra", units=Units([]), calls=[], extractors=[])
    monkeypatch.setattr(stream_json, "check_regular_file", lambda path: None)

    class Format(enum.Enum):
        TESRA = "tesra"
        TMX = "tmx"

    def detect_format(path):
        state.calls.append(("detect", path))
        if state.format is None:
            raise ValueError("Unsupported input format")
        return Format(state.format)

    def import_file_async(path, **options):
        state.calls.append(("import", path, options))
        return state.units

    class TmxExtractor:
        def __init__(self, path, source_language=None, target_language=None):
            state.extractors.append(self)
            self.args = (path, source_language, target_language)
            self.closed = False

        def extract_async(self, **options):
            self.options = options
            return state.units

        def close(self):
            self.closed = True

    modules = {
        "tesra.format_detection": dict(TesraInputFormat=Format, detect_format=detect_format),
        "tesra.importers": dict(import_file_async=import_file_async),
        "tesra.parsers.tmx.extraction": dict(TmxExtractor=TmxExtractor),
    }
    for name, attributes in modules.items():
        module = types.ModuleType(name)
        vars(module).update(attributes)
        monkeypatch.setitem(sys.modules, name, module)
    return state


def lines_of(path):
    text = path.read_text(encoding="utf-8")
    assert text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def test_default_record_and_output_naming(tmp_path, readers):
    readers.units = Units([("a", Data("Hello", "Bonjour")), ("b", Data("x"))])
    source = str(tmp_path / "in.v1.tesra")
    written = asyncio.run(write_tesra_json_stream(source, tmp_path / "out"))
    assert written == tmp_path / "out" / "in.v1.jsonl"
    assert lines_of(written) == [
        {"unit_id": "a", "source": "Hello", "target": "Bonjour"},
        {"unit_id": "b", "source": "x", "target": None},
    ]
    assert readers.units.closed
    assert readers.calls[1] == (
        "import", source,
        {"include_tags": False, "tag_syntax": TagSyntax.NATIVE,
         "unsupported_tags": UnsupportedTagPolicy.ERROR, "runtime_placeholders": True,
         "inline_placeholders": True, "placeholder_syntaxes": None},
    )


def test_selected_fields_in_unit_order_and_full_form(tmp_path, readers):
    readers.units = Units([("u", Data("s", status=TranslationStatus.DRAFT, meta=Meta(created="c")))])
    target = tmp_path / "o.jsonl"
    asyncio.run(write_tesra_json_stream("in.tesra", target, ["meta", TesraJsonContext.STATUS, "source"]))
    assert lines_of(target) == [
        {
            "unit_id": "u",
            "source": "s",
            "meta": {"usage_count": None, "last_used": None, "first_used": None, "created": "c",
                     "updated": None, "max_length": None, "min_length": None, "extensions": {}},
            "status": "draft",
        }
    ]


def test_every_field_of_a_rich_unit_encodes(tmp_path, readers):
    readers.units = Units([("r", rich_unit())])
    target = tmp_path / "o.jsonl"
    asyncio.run(write_tesra_json_stream("in.tesra", target, list(TesraJsonContext)))
    (record,) = lines_of(target)
    assert list(record) == ["unit_id", *(member.value for member in TesraJsonContext)]
    assert record["tags"]["source_parts"][1] == {"ref": "s"}
    assert record["next_context"] == {"unit_id": None, "source": None, "target": None, "extensions": {}}
    assert record["source"] == rich_unit().source


@pytest.mark.parametrize(
    "arguments, error",
    [
        (dict(context="source"), TypeError),
        (dict(context=["sauce"]), ValueError),
        (dict(context=[1]), TypeError),
        (dict(tag_syntax="native"), TypeError),
        (dict(unsupported_tags="error"), TypeError),
        (dict(include_tags=1), TypeError),
    ],
)
def test_argument_errors(tmp_path, readers, arguments, error):
    with pytest.raises(error):
        asyncio.run(write_tesra_json_stream("in.tesra", tmp_path / "o.jsonl", **arguments))
    assert os.listdir(tmp_path) == []


def test_tmx_input_goes_through_the_tmx_reader_with_the_languages(tmp_path, readers):
    readers.format = "tmx"
    readers.units = Units([("a", Data("x"))])
    asyncio.run(
        write_tesra_json_stream(
            "in.tmx", tmp_path / "o.jsonl", source_language="en", target_language="fr",
            include_tags=True,
        )
    )
    (extractor,) = readers.extractors
    assert extractor.args == ("in.tmx", "en", "fr") and extractor.closed
    assert extractor.options["include_tags"] is True


def test_batches_of_256_lines(tmp_path, readers, monkeypatch):
    readers.units = Units([(f"u{i}", Data(str(i))) for i in range(600)])
    sizes = []
    encode = stream_json.encode_lines
    monkeypatch.setattr(stream_json, "encode_lines", lambda batch, fields, *rest: sizes.append(len(batch)) or encode(batch, fields, *rest))
    target = tmp_path / "o.jsonl"
    asyncio.run(write_tesra_json_stream("in.tesra", target))
    assert sizes == [256, 256, 88]
    assert len(lines_of(target)) == 600


@pytest.mark.parametrize("failure", ["detection", "reading", "bad item"])
def test_failures_leave_no_output(tmp_path, readers, failure):
    target = tmp_path / "o.jsonl"
    target.write_text("old")
    if failure == "detection":
        readers.format = None
    elif failure == "reading":
        readers.units = Units([(f"u{i}", Data("x")) for i in range(300)], fail_after=290)
    else:
        readers.units = Units([("a", "not a unit")])
    with pytest.raises((OSError, ValueError, TypeError)):
        asyncio.run(write_tesra_json_stream("in.tesra", target))
    assert target.read_text() == "old"
    assert os.listdir(tmp_path) == ["o.jsonl"]
    if failure != "detection":
        assert readers.units.closed


def test_cancellation_leaves_no_output(tmp_path, readers):
    readers.units = Units([(f"u{i}", Data("x")) for i in range(1000)], stall_after=300)

    async def main():
        task = asyncio.ensure_future(write_tesra_json_stream("in.tesra", tmp_path / "o.jsonl"))
        await readers.units.stalled.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert os.listdir(tmp_path) == []
    assert readers.units.closed
