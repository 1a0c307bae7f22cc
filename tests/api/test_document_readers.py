"""The public HTML, IDML and JSON i18n readers of parse, stream and their asynchronous forms."""

from __future__ import annotations

import asyncio
import importlib
import json
import zipfile

import pytest

import tesra
from tesra import parse, stream
from tesra.data.structure import BaseStructure, StreamingStructure

MODULES = ["tesra.parse", "tesra.parse.async_", "tesra.stream", "tesra.stream.async_"]
WORDS = ["html", "idml", "json_i18n"]

HTML = "<html lang='en'><head><title>T</title></head><body><p>Hello <b>you</b></p><img alt='Logo'></body></html>"
STORY = (
    '<?xml version="1.0" encoding="UTF-8"?><Story><ParagraphStyleRange><CharacterStyleRange>'
    "<Content>One</Content></CharacterStyleRange></ParagraphStyleRange></Story>"
)


@pytest.fixture
def sources(tmp_path):
    html = tmp_path / "page.html"
    html.write_text(HTML, encoding="utf-8")
    idml = tmp_path / "doc.idml"
    with zipfile.ZipFile(idml, "w") as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        archive.writestr("Stories/Story_u1.xml", STORY)
    catalogue = tmp_path / "en.json"
    catalogue.write_text(json.dumps({"greeting": "Hello", "menu": {"open": "Open"}}), encoding="utf-8")
    return {"html": str(html), "idml": str(idml), "json_i18n": str(catalogue)}


def test_name_lists_hold_every_reader():
    sizes = {"tesra.parse": 23, "tesra.parse.async_": 14, "tesra.stream": 18, "tesra.stream.async_": 16}
    for name, size in sizes.items():
        module = importlib.import_module(name)
        assert len(module.__all__) == len(set(module.__all__)) == size
        assert {"html", "idml", "json_i18n", "docx", "pptx"} <= set(module.__all__)
        assert all(hasattr(module, member) for member in module.__all__)


@pytest.mark.parametrize("word", WORDS)
def test_every_form_reads_the_same_units_under_the_same_ids(word, sources):
    path = sources[word]
    whole = getattr(parse, word)(path, "en", "de", progress=False)
    assert type(whole) is BaseStructure and whole.data
    assert (whole.source_locale, whole.target_locale) == ("en", "de")
    streamed = getattr(stream, word)(path, "en", "de")
    assert type(streamed) is StreamingStructure and streamed.target_locale == "de"
    expected = [(unit_id, unit.source) for unit_id, unit in whole.data.items()]
    assert [(unit_id, unit.source) for unit_id, unit in streamed.items] == expected

    async def units(module):
        return [(unit_id, unit.source) async for unit_id, unit in getattr(module, word)(path, "en")]

    assert asyncio.run(units(parse.async_)) == expected
    assert asyncio.run(units(stream.async_)) == expected
    assert stream.async_.__dict__[word] is parse.async_.__dict__[word]


@pytest.mark.parametrize("module_name", MODULES)
@pytest.mark.parametrize("word", WORDS)
@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        (("x",), {"source_locale": None}),
        (("x", "", 5), {}),
        (("x",), {"include_tags": 1}),
        (("x",), {"tag_syntax": "html"}),
    ],
)
def test_argument_kinds_are_checked_before_anything_is_read(module_name, word, args, kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # "x" names no file: a check that opened it would fail otherwise
    function = getattr(importlib.import_module(module_name), word)
    with pytest.raises(TypeError):
        function(*args, **kwargs)


def test_progress_is_taken_by_the_blocking_forms_only(sources):
    with pytest.raises(TypeError):
        parse.html(sources["html"], progress=1)
    for function in (stream.html, stream.idml, parse.async_.html, stream.async_.idml, stream.async_.docx):
        with pytest.raises(TypeError):
            function(sources["html"], progress=False)
    with pytest.raises(TypeError):
        parse.json_i18n(sources["json_i18n"], "en", None, 7)


def test_errors_of_the_routes_pass_unchanged(sources, tmp_path):
    with pytest.raises(OSError):
        parse.html(str(tmp_path / "missing.html"), progress=False)
    with pytest.raises(OSError):
        stream.idml(str(tmp_path / "missing.idml"))
    # The asynchronous forms open nothing before the first step.
    bridge = parse.async_.idml(str(tmp_path / "missing.idml"))

    async def first():
        async with bridge:
            return await bridge.__anext__()

    with pytest.raises(OSError):
        asyncio.run(first())


@pytest.mark.parametrize("word", ["html", "idml"])
def test_documents_write_back_through_the_write_api_and_the_export_proxy(word, sources, tmp_path):
    document = getattr(parse, word)(sources[word], "en", "de", progress=False)
    for unit in document.data.values():
        unit.target = unit.source.replace("o", "0")
    expected = {k: u.target for k, u in document.data.items()}
    written = [tmp_path / f"{name}.{word}" for name in ("write", "proxy", "facade")]
    getattr(parse.write, word)(document, str(written[0]), sources[word])
    getattr(document.export, word)(str(written[1]), sources[word])
    tesra.Tesra(document).output(str(written[2]))  # the source is found in the header
    for path in written:
        again = getattr(parse, word)(str(path), progress=False)
        assert {k: u.source for k, u in again.data.items()} == expected
