"""The JSON i18n import routes: whole, streamed and asynchronous documents."""

from __future__ import annotations

import asyncio
import json

import pytest

from tesra.data.structure import BaseStructure, StreamingStructure
from tesra._routes.json_i18n import import_json_i18n, import_json_i18n_async, stream_json_i18n


@pytest.fixture
def files(tmp_path):
    source = tmp_path / "en.json"
    source.write_text(json.dumps({"a": "A", "b": {"c": "C"}}), encoding="utf-8")
    target = tmp_path / "de.json"
    target.write_text(json.dumps({"a": "Ä"}), encoding="utf-8")
    return str(source), str(target)


def test_blocking_route_header_and_units(files):
    source, target = files
    document = import_json_i18n(source, target_filepath=target, progress=False)
    assert type(document) is BaseStructure
    assert (document.source_locale, document.target_locale, document.target_locales) == ("en", "de", ("de",))
    assert (document.source_language, document.target_language) == ("en", "de")
    assert document.extensions == {"input_format": "json_i18n"} and document.export_timestamp == ""
    assert {key: (u.source, u.target) for key, u in document.data.items()} == {"a": ("A", "Ä"), "b.c": ("C", None)}
    shown = import_json_i18n(source, target_filepath=target)
    assert {k: u.target for k, u in shown.data.items()} == {k: u.target for k, u in document.data.items()}


def test_streaming_route_settles_header_first(files):
    source, target = files
    stream = stream_json_i18n(source, "", None, target)
    assert type(stream) is StreamingStructure
    assert (stream.source_locale, stream.target_locales) == ("en", ("de",))
    assert [key for key, _ in stream.items] == ["a", "b.c"]


def test_async_route_and_argument_checks(files):
    source, _ = files

    async def collect():
        return [key async for key, _ in import_json_i18n_async(source)]

    assert asyncio.run(collect()) == ["a", "b.c"]
    with pytest.raises(TypeError, match="str object expected"):
        import_json_i18n(__import__("pathlib").Path(source))
    with pytest.raises(TypeError, match="bool object expected"):
        import_json_i18n(source, progress="no")
    with pytest.raises(FileNotFoundError):
        stream_json_i18n(source + ".missing")


def test_import_file_dispatches_a_catalogue(files):
    from tesra import importers

    source, _ = files
    document = importers.import_file(source)
    assert {key: u.source for key, u in document.data.items()} == {"a": "A", "b.c": "C"}
    assert [key for key, _ in importers.stream_file(source).items] == ["a", "b.c"]
