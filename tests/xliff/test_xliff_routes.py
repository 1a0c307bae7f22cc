"""The XLIFF import routes: identity merge, single-target collapse, streaming."""

from __future__ import annotations

import asyncio

import pytest

from tesra import importers
from tesra._routes.xliff import (
    import_xliff,
    import_xliff_async,
    stream_xliff,
)
from tesra.data.structure import TranslationStatus

NS = "urn:oasis:names:tc:xliff:document:1.2"


def file_element(locale: str, units: str) -> str:
    return (f'<file original="app" source-language="en" target-language="{locale}" '
            f'datatype="plaintext"><body>{units}</body></file>')


def document(*files: str) -> str:
    return f'<?xml version="1.0"?><xliff version="1.2" xmlns="{NS}">{"".join(files)}</xliff>'


UNIT = '<trans-unit id="u"><source>Hello</source><target state="final">{}</target></trans-unit>'


def test_files_split_by_locale_merge_into_one_unit(write):
    path = write(document(file_element("de", UNIT.format("Hallo")),
                          file_element("fr", UNIT.format("Bonjour"))))
    doc = import_xliff(path, progress=True)
    assert list(doc.data) == ["u"]
    assert {k: t.text for k, t in doc.data["u"].targets.items()} == {"de": "Hallo", "fr": "Bonjour"}


def test_single_target_collapses_to_legacy_target(write):
    doc = import_xliff(write(document(file_element("de", UNIT.format("Hallo")))), progress=True)
    unit = doc.data["u"]
    assert (unit.target, unit.targets, unit.status) == ("Hallo", {}, TranslationStatus.APPROVED)
    assert doc.extensions["input_format"] == "xliff"


def test_native_path_and_stream(write):
    path = write(document(file_element("de", UNIT.format("Hallo"))))
    assert "u" in import_xliff(path, progress=False).data
    stream = stream_xliff(path)
    assert stream.target_locales == ("de",) and [uid for uid, _ in stream.items] == ["u"]


def test_wrong_root_fails_before_reading(write, tmp_path):
    path = write('<?xml version="1.0"?><tmx version="1.4"><body/></tmx>')
    for route in (import_xliff, stream_xliff, import_xliff_async):
        with pytest.raises(ValueError):
            route(path)


def test_async_route(write):
    path = write(document(file_element("de", UNIT.format("Hallo"))))

    async def ids():
        return [uid async for uid, _ in import_xliff_async(path)]

    assert asyncio.run(ids()) == ["u"]


def test_public_forwarders_and_detection(write):
    from tesra import parse, stream

    path = write(document(file_element("de", UNIT.format("Hallo"))))
    assert parse.xliff(path, progress=False).data["u"].source == "Hello"
    assert importers.import_file(path).data["u"].target == "Hallo"
    assert [uid for uid, _ in stream.xliff(path).items] == ["u"]
    assert [uid for uid, _ in importers.stream_file(path).items] == ["u"]

    async def ids(iterator):
        return [uid async for uid, _ in iterator]

    assert asyncio.run(ids(parse.async_.xliff(path))) == ["u"]
    assert asyncio.run(ids(stream.async_.xliff(path))) == ["u"]
    with pytest.raises(TypeError):
        parse.xliff(path, progress=None)



# A placeholder that only the translation holds: the source has no code.
TARGET_PLACEHOLDER = document(file_element("de", (
    '<trans-unit id="own"><source>Hello</source><target>Hallo {name}</target></trans-unit>'
    '<trans-unit id="plain"><source>Bye</source><target>Tschüss</target></trans-unit>'
)))


def _read_async(path):
    import tesra

    async def units():
        return {unit_id: unit async for unit_id, unit in tesra.async_.parse.file(path)}

    return asyncio.run(units())


READS = {
    "engine": lambda path: __import__("tesra").parse.xliff(path, progress=False).data,
    "progress": lambda path: __import__("tesra").parse.xliff(path, progress=True).data,
    "file": lambda path: __import__("tesra").parse.file(path).data,
    "facade": lambda path: __import__("tesra").Tesra.parse(path).document.data,
    "stream": lambda path: dict(__import__("tesra").stream.xliff(path).items),
    "async": _read_async,
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_a_placeholder_only_the_translation_holds_stays_a_code(write, read):
    units = read(write(TARGET_PLACEHOLDER))
    own, plain = units["own"], units["plain"]
    target = own.targets.get("de") or own
    tags = target.tags
    parts = tags.parts if hasattr(tags, "parts") else tags.target_parts
    tag_map = tags.tag_map if hasattr(tags, "tag_map") else tags.target_tag_map
    assert [tag_map[part.ref].original_text for part in parts if hasattr(part, "ref")] == ["{name}"]
    # A translation without codes gains no tags record.
    assert plain.tags is None and all(entry.tags is None for entry in plain.targets.values())


WRITES = {
    "po": lambda document, path: __import__("tesra").write.po(document, path),
    "xliff": lambda document, path: __import__("tesra").write.xliff(document, path),
    "export": lambda document, path: document.export.po(path),
}


@pytest.mark.parametrize("read", ["engine", "progress", "file", "facade"])
@pytest.mark.parametrize("fmt", WRITES)
def test_a_placeholder_only_the_translation_holds_is_written_as_itself(write, tmp_path, read, fmt):
    import tesra

    path = write(TARGET_PLACEHOLDER)
    document = tesra.Tesra.parse(path).document if read == "facade" else (
        tesra.parse.file(path) if read == "file" else tesra.parse.xliff(path, progress=read == "progress"))
    output = tmp_path / "out"
    WRITES[fmt](document, str(output))
    text = output.read_text(encoding="utf-8")
    assert ("<target>Hallo {name}</target>" if fmt == "xliff" else 'msgstr "Hallo {name}"') in text
    assert "TESRA" not in text
