"""The native JSON document: writer, layout and streaming reader."""

from __future__ import annotations

import json
import os
import re
import threading

import pytest

from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.format_detection import TesraInputFormat, detect_format
from tesra.io import legacy_json_stream
from tesra.io.atomic import AsyncExportCancelled
from tesra.io.json import decode_unit, encode_unit, write_document_json
from tesra.io.legacy_json_stream import stream_tesra_json

from .conftest import HEADER, NASTY, base_document, header_of, rich_unit, sample_units, streaming_document


def open_fds_on(path) -> int:
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                count += 1
        except OSError:
            pass
    return count


@pytest.mark.parametrize("chunk", [7, 65536])
@pytest.mark.parametrize("make", [base_document, lambda: streaming_document(sample_units().items())])
def test_round_trip_through_the_file(tmp_path, preparation, monkeypatch, make, chunk):
    # Small chunks put every member across chunk boundaries.
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", chunk)
    path = tmp_path / "doc.json"
    document = make()
    write_document_json(document, path, resolve_placeholders=False)
    assert preparation == [False] * len(sample_units())

    streamed = stream_tesra_json(path)
    assert type(streamed) is StreamingStructure
    assert header_of(streamed) == HEADER
    assert list(streamed.items) == list(sample_units().items())


@pytest.mark.parametrize("resolve", [True, False])
def test_round_trip_with_the_real_export_preparation(tmp_path, resolve):
    path = tmp_path / "doc.json"
    write_document_json(base_document(), path, resolve_placeholders=resolve)
    assert list(stream_tesra_json(path).items) == list(sample_units().items())


def test_layout_is_what_format_detection_probes(tmp_path, preparation):
    path = tmp_path / "doc.json"
    write_document_json(base_document(), path, resolve_placeholders=True)
    loaded = json.loads(path.read_text(encoding="utf-8"))
    assert list(loaded) == [*HEADER, "data"]
    assert isinstance(loaded["source_locale"], str)
    first = next(iter(loaded["data"].values()))
    assert first == {"source": "Hello"}
    assert detect_format(path) == TesraInputFormat.TESRA_JSON
    assert loaded["extensions"] == {"input_format": "xliff", "xliff_version": "2.0"}
    assert loaded["data"]["empty records"] == {"source": "", "tags": {}, "status": "new"}


def test_many_units_across_chunks(tmp_path, preparation):
    units = {f"u{i}": Data("x" * (i % 97), f"{i}\u00e9\\", extensions={"n": str(i)}) for i in range(3000)}
    path = tmp_path / "doc.json"
    write_document_json(base_document(units), path, resolve_placeholders=True)
    assert os.path.getsize(path) > 3 * 65536
    assert list(stream_tesra_json(path).items) == list(units.items())


def test_empty_document(tmp_path, preparation):
    path = tmp_path / "doc.json"
    write_document_json(base_document({}), path, resolve_placeholders=True)
    assert json.loads(path.read_text())["data"] == {}
    assert list(stream_tesra_json(str(path)).items) == []


def test_unit_codec_is_exact():
    unit = rich_unit()
    assert decode_unit("u", json.loads(json.dumps(encode_unit(unit)))) == unit


def test_lone_surrogates_survive(tmp_path, preparation):
    path = tmp_path / "doc.json"
    units = {"id\ud800": Data("a\udfff", "b")}
    write_document_json(base_document(units), path, resolve_placeholders=True)
    path.read_bytes().decode("utf-8")  # still valid UTF-8
    assert list(stream_tesra_json(path).items) == list(units.items())


def test_units_are_read_lazily_and_the_file_closed_between(tmp_path, preparation):
    path = tmp_path / "doc.json"
    write_document_json(base_document(), path, resolve_placeholders=True)
    streamed = stream_tesra_json(path)
    assert open_fds_on(path) == 0
    items = iter(streamed.items)
    assert next(items)[0] == "plain"
    assert open_fds_on(path) == 1
    assert len(list(items)) == 3
    assert open_fds_on(path) == 0


def test_reader_takes_members_in_any_order(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text(
        '\ufeff {"data": {"a": {"source": "x"}, "b": {"source": "y", "status": "draft"}},'
        ' "unknown": [1, {"z": null}], "source_locale": "de", "target_locales": ["fr"]} \n',
        encoding="utf-8",
    )
    streamed = stream_tesra_json(path)
    assert (streamed.source_locale, streamed.target_locale, streamed.target_locales) == ("de", None, ("fr",))
    assert (streamed.format_version, streamed.extensions) == ("0.1", {})
    assert [unit_id for unit_id, _ in streamed.items] == ["a", "b"]


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("[]", ValueError, "Expected '{', got '[' at character offset 1"),
        ('{"source_locale": "en"} x', ValueError, "Extra data after the top-level"),
        ('{"source_locale": "en", "data": {"a": ]}}', ValueError, "Mismatched JSON delimiter"),
        ('{"source_locale": "en", "data": []}', ValueError, '"data" member'),
        ('{"source_locale": 1, "data": {}}', ValueError, "'source_locale' must be text"),
        ('{"data": {}}', ValueError, "source_locale"),
        ('{"source_locale": "en", "source_locale": "en"', ValueError, "Unexpected end"),
    ],
)
def test_header_errors_are_raised_by_the_call(tmp_path, text, error, message):
    path = tmp_path / "doc.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(error, match=re.escape(message)):
        stream_tesra_json(path)


@pytest.mark.parametrize(
    "unit, message",
    [
        ('{"source": "a\x01"}', "Invalid control character"),
        ('{"source": 1}', "invalid native JSON unit 'bad' at character offset 63: source: expected text, got integer"),
        ('{"target": "t"}', "missing member 'source'"),
        ("[]", "unit: expected an object, got array"),
        ('{"source": "a", "colour": "red"}', "unknown member 'colour'"),
        ('{"source": "a", "status": "done"}', "status: not a TranslationStatus value: 'done'"),
        ('{"source": "a", "tags": {"source_parts": [{"value": "x", "ref": "y"}]}}', r"tags.source_parts\[0\]"),
        ('{"source": "a", "targets": {"fr": {"meta": {"usage_count": 1.5}}}}', "usage_count: expected an integer"),
        ('{"source": "a", "plural": {"count": 2}}', "missing member 'variant'"),
    ],
)
def test_unit_errors_are_raised_while_reading_items(tmp_path, unit, message):
    path = tmp_path / "doc.json"
    path.write_text('{"source_locale": "en", "data": {"ok": {"source": "x"}, "bad": ' + unit + "}}")
    items = stream_tesra_json(path).items
    assert next(items)[0] == "ok"
    with pytest.raises(ValueError, match=message):
        next(items)
    assert open_fds_on(path) == 0


@pytest.mark.parametrize(
    "members, message",
    [
        ('"bad" {"source": "x"}', "Expected ':', got '{'"),
        ('"bad": {"source": "x"} "next": {}', "Expected ',' or '}' in JSON object"),
        ('"bad": {"source": "x",}', "Expecting property name"),
    ],
)
def test_broken_data_syntax_is_raised_while_reading_items(tmp_path, members, message):
    path = tmp_path / "doc.json"
    path.write_text('{"source_locale": "en", "data": {"ok": {"source": "x"}, ' + members + "}}")
    items = stream_tesra_json(path).items
    assert next(items)[0] == "ok"
    with pytest.raises(ValueError, match=re.escape(message)):
        list(items)


def test_writer_failure_leaves_the_target_untouched(tmp_path, preparation):
    path = tmp_path / "doc.json"
    path.write_bytes(b"old")
    units = {"a": Data("x"), "b": Data("y", extensions={1: "not a text key"})}
    with pytest.raises(TypeError, match="extensions keys must be str"):
        write_document_json(base_document(units), path, resolve_placeholders=True)
    with pytest.raises(TypeError):
        write_document_json(BaseStructure("en", None, {"a": "not a unit"}), path, resolve_placeholders=True)
    assert path.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["doc.json"]


def test_writer_cancellation_leaves_nothing(tmp_path, preparation):
    event = threading.Event()

    def units():
        yield "a", Data("x")
        event.set()
        yield "b", Data("y")

    with pytest.raises(AsyncExportCancelled):
        write_document_json(
            streaming_document(units()), tmp_path / "doc.json", resolve_placeholders=True,
            cancellation=event,
        )
    assert os.listdir(tmp_path) == []


def test_writer_writes_the_prepared_units(tmp_path, preparation, monkeypatch):
    import sys

    module = sys.modules["tesra.export_projection"]
    monkeypatch.setattr(
        module, "prepare_export_data",
        lambda data, *, resolve_placeholders: Data(data.source.upper()),
    )
    path = tmp_path / "doc.json"
    write_document_json(base_document({"a": Data("x")}), path, resolve_placeholders=True)
    assert list(stream_tesra_json(path).items) == [("a", Data("X"))]
