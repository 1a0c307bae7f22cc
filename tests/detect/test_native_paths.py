"""The reader wrappers and fast paths against the native engine itself."""

from __future__ import annotations

import os

import pytest

from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.parsers.interchange import (
    attach_native_items,
    convert_native_path,
    iter_native_po_records,
    iter_native_records,
    native_backend_version,
    open_native_po_reader,
    open_native_reader,
    try_native_interchange_export,
    try_native_materialize,
    try_native_po_materialize,
)

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence"
 adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/><body>
<tu tuid="1"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>
<tu tuid="2"><tuv xml:lang="en"><seg>World</seg></tuv><tuv xml:lang="de"><seg>Welt</seg></tuv></tu>
</body></tmx>
"""
PO = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "Hello"\nmsgstr "Hallo"\n\nmsgid "World"\nmsgstr "Welt"\n'


@pytest.fixture
def tmx(tmp_path):
    path = tmp_path / "a.tmx"
    path.write_text(TMX, encoding="utf-8")
    return str(path)


def test_records_of_a_tmx_file(tmx):
    reader = open_native_reader(tmx, "tmx")
    assert reader.version == "1.4" and reader.source_locale == "en"
    records = list(iter_native_records(reader, 1))
    assert [(r[0], r[1], r[2], r[4]) for r in records] == [
        (False, "1", "Hello", [("de", "Hallo")]),
        (False, "2", "World", [("de", "Welt")]),
    ]
    assert all(len(r) == 8 for r in records)
    assert reader.closed


def test_engine_refusals_pass_through(tmx):
    with pytest.raises(ValueError, match="^format_name must be 'tmx' or 'xliff', got "):
        open_native_reader(tmx, "json")
    with pytest.raises(FileNotFoundError):
        open_native_reader(tmx + ".missing", "tmx")


def test_conversion_writes_the_target_through_a_sibling(tmx, tmp_path):
    target = tmp_path / "out" / "b.xlf"
    assert convert_native_path(tmx, target, "tmx", "xliff", source_language="en", target_language="de") == 2
    reader = open_native_reader(str(target), "xliff")
    assert [r[2] for r in iter_native_records(reader)] == ["Hello", "World"]
    assert os.listdir(target.parent) == ["b.xlf"]


def test_engine_error_leaves_the_target_alone(tmp_path):
    source = tmp_path / "bad.tmx"
    source.write_text('<tmx version="1.4"><header srclang="en"/><body><broken></body></tmx>')
    target = tmp_path / "keep.xlf"
    target.write_bytes(b"ORIGINAL")
    with pytest.raises(ValueError, match="invalid XML"):
        convert_native_path(source, target, "tmx", "xliff", source_language="en", target_language="de")
    assert target.read_bytes() == b"ORIGINAL"
    assert sorted(os.listdir(tmp_path)) == ["bad.tmx", "keep.xlf"]


def test_materialize(tmx):
    document = try_native_materialize(tmx, "tmx")
    assert isinstance(document, BaseStructure) and list(document.data) == ["1", "2"]


def test_streamed_document_exports_natively(tmx, tmp_path):
    reader = open_native_reader(tmx, "tmx", "en", "de")
    document = StreamingStructure(
        source_locale="en", target_locale="de", items=iter_native_records(reader)
    )
    attach_native_items(
        document, source_path=tmx, input_format="tmx", source_language="en",
        target_language="de", mode="full", copy_if_same=False, close_source=reader.close,
    )  # fmt: skip
    target = tmp_path / "copy.tmx"
    assert try_native_interchange_export(document, target, "tmx") == 2
    assert reader.closed
    assert list(document.items) == []
    assert [r[1] for r in iter_native_records(open_native_reader(str(target), "tmx"))] == ["1", "2"]


def test_po_records_and_materialize(tmp_path):
    path = tmp_path / "a.po"
    path.write_text(PO, encoding="utf-8")
    reader = open_native_po_reader(str(path), "en", "de")
    pairs = list(iter_native_po_records(reader))
    assert [(uid, unit.source) for uid, unit in pairs] == [("Hello", "Hello"), ("World", "World")]
    assert all(isinstance(unit, Data) for _, unit in pairs) and reader.closed
    assert list(try_native_po_materialize(path).data) == ["Hello", "World"]


def test_backend_version():
    assert native_backend_version() == "0.5.3"
