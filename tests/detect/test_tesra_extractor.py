"""The native text-format extractor over the engine's reader."""

from __future__ import annotations

import asyncio

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import Data
from tesra.parsers.tesra import TesraExtractor


def write_file(path, count, **header):
    fields = dict(
        source_locale="en", target_locale="de", target_locales=("de", "fr"),
        format_version="0.1", export_origin="tests", export_timestamp="t",
        source_language="en", target_language="de", target_languages=("de", "fr"),
        extensions={"k": "v"},
    )  # fmt: skip
    fields.update(header)
    writer = native.TesraWriter(str(path), **fields)
    for index in range(count):
        writer.write(f"u{index}", Data(f"source {index}"))
    writer.close()
    return str(path)


class Spy:
    """Wraps a reader and records its batches and closes."""

    def __init__(self, reader):
        self.reader = reader
        self.closes = 0

    def __getattr__(self, name):
        return getattr(self.reader, name)

    def close(self):
        self.closes += 1
        self.reader.close()


@pytest.fixture
def spied(monkeypatch):
    opened = []
    original = TesraExtractor._open_reader

    def open_reader(self):
        spy = Spy(original(self))
        opened.append(spy)
        return spy

    monkeypatch.setattr(TesraExtractor, "_open_reader", open_reader)
    return opened


def test_header_copied_at_construction(tmp_path):
    extractor = TesraExtractor(write_file(tmp_path / "a.tesra", 0))
    assert extractor.target_locales == ("de", "fr")
    assert extractor.target_languages == ("de", "fr")
    assert extractor.extensions == {"k": "v"}
    assert extractor.export_origin == "tests"
    assert list(extractor.extract()) == []
    assert list(extractor.extract_batches()) == []


def test_lazy_extractor_fails_at_the_first_item(tmp_path):
    extractor = TesraExtractor(str(tmp_path / "missing.tesra"), eager=False)
    assert extractor.source_locale == "" and extractor.format_version == "0.1"
    items = extractor.extract()
    with pytest.raises(OSError):
        next(items)
    with pytest.raises(OSError):
        TesraExtractor(str(tmp_path / "missing.tesra"))
    with pytest.raises(TypeError):
        TesraExtractor(tmp_path / "missing.tesra")


def test_batches_and_repeated_reads(tmp_path, spied):
    path = write_file(tmp_path / "a.tesra", 600)
    extractor = TesraExtractor(path, eager=False)
    batches = list(extractor.extract_batches())
    assert [len(b) for b in batches] == [256, 256, 88]
    expected = [item for batch in batches for item in batch]
    assert [uid for uid, _ in expected] == [f"u{i}" for i in range(600)]
    assert list(extractor.extract()) == expected
    assert list(extractor.extract()) == expected
    assert [spy.closes for spy in spied] == [1, 1, 1]


def test_abandoned_iteration_closes_the_reader(tmp_path, spied):
    extractor = TesraExtractor(write_file(tmp_path / "a.tesra", 10))
    items = extractor.extract()
    assert next(items)[0] == "u0"
    items.close()
    assert spied[0].closes == 1 and spied[0].closed


def test_parse_error_closes_the_reader(tmp_path, spied):
    path = tmp_path / "bad.tesra"
    path.write_text('@tesra 1\ndocument {\n  source_locale = "en"\n}\nunit "u" {\n  bogus\n}\n')
    extractor = TesraExtractor(str(path))
    with pytest.raises(ValueError, match="TSR"):
        list(extractor.extract())
    assert spied[0].closes == 1


def test_header_types_are_checked(tmp_path, monkeypatch):
    class Wrong:
        closed = False
        source_locale = "en"
        target_locale = None
        target_locales = ("de",)

    monkeypatch.setattr(TesraExtractor, "_open_reader", lambda self: Wrong())
    with pytest.raises(TypeError):
        TesraExtractor("x.tesra")


def test_extract_async(tmp_path):
    extractor = TesraExtractor(write_file(tmp_path / "a.tesra", 300), eager=False)

    async def main():
        return [uid async for uid, _ in extractor.extract_async()]

    assert asyncio.run(main()) == [f"u{i}" for i in range(300)]


def test_parsers_package_names_extractors_lazily():
    import dataclasses

    import tesra.parsers as parsers

    assert parsers.TesraExtractor is TesraExtractor
    assert [f.name for f in dataclasses.fields(parsers.ExtractorNamespace)] == [
        "tesra", "tmx", "xliff", "csv", "xlsx", "html", "po", "json_i18n", "idml",
    ]  # fmt: skip
    with pytest.raises(AttributeError):
        parsers.NoSuchExtractor
