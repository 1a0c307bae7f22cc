"""Every route agrees.

Over the files the tests hold in the shapes other tools write, for each
format: the whole-file reader of the format, ``parse.file``, the streams,
``Tesra.parse`` and the coroutine readers give the same units (a stream's
units gathered into a document as a whole read gathers them: repeated ids
merged or kept apart, and an XLIFF of one target language given its
translations as the units' single targets); the blocking
writers, the exporters, a document's own ``export`` and their coroutine
forms give the same bytes; the engine's writer of a stream gives the bytes
the host's writer gives; and what each writer writes, ``parse.file`` reads
back with the units' texts.
"""

from __future__ import annotations

import asyncio
import inspect
import re
import zipfile
from pathlib import Path

import pytest

import tesra
from tesra.exporters._code_text import shows_content
import tesra.exporters
from tesra._routes.common import _collapse_single_target, _collect_items
from tests.interchange.test_same_format_roundtrip import FILES as INTERCHANGE_FILES
from tests.interchange.test_same_format_roundtrip import unit_view
from tests.regen.test_roundtrip import ORIGINALS

FORMATS = {".tmx": "tmx", ".xlf": "xliff", ".po": "po", ".csv": "csv", ".xlsx": "xlsx", ".json": "json_i18n",
           ".html": "html", ".docx": "docx", ".pptx": "pptx", ".idml": "idml"}


def _files():
    for name, (filename, content) in INTERCHANGE_FILES.items():
        yield name, filename, content
    for name, (fmt, filename, write) in ORIGINALS.items():
        if fmt not in ("tmx", "xliff", "po") or name in ("xliff-split", "xliff2-crlf"):
            yield f"original-{name}", filename, write


# An XLIFF of one ``file`` per target language, as other tools spell it: a
# prefix on every element, or UTF-16.
_SPLIT_BODY = (
    '<{p}file original="a.txt" source-language="en" target-language="{lang}" datatype="plaintext"><{p}body>'
    '<{p}trans-unit id="k"><{p}source>Key</{p}source><{p}target>{text}</{p}target></{p}trans-unit>'
    '</{p}body></{p}file>'
)


def _split_xliff(prefix: str = "", encoding: str = "utf-8") -> bytes:
    p = f"{prefix}:" if prefix else ""
    files = "".join(_SPLIT_BODY.format(p=p, lang=lang, text=text) for lang, text in (("fr", "Clé"), ("de", "Schlüssel")))
    xmlns = f"xmlns:{prefix}" if prefix else "xmlns"
    return (f'<?xml version="1.0" encoding="{encoding.upper()}"?>\n<{p}xliff version="1.2" '
            f'{xmlns}="urn:oasis:names:tc:xliff:document:1.2">{files}</{p}xliff>\n').encode(encoding)


FILES = {name: (filename, content) for name, filename, content in _files()}
FILES["xliff-split-prefixed"] = ("split.xlf", _split_xliff("x"))
FILES["xliff-split-utf16"] = ("split.xlf", _split_xliff(encoding="utf-16"))
# Each language's notes on its translation, beside the unit's own.
FILES["xliff-split-notes"] = ("split.xlf", _split_xliff().decode().replace(
    "Clé</target>", 'Clé</target><note>the key</note><note annotates="target">vérifié</note>').replace(
    "Schlüssel</target>", 'Schlüssel</target><note>the key</note><note annotates="target">geprüft</note>').encode())


def _put(tmp_path: Path, name: str) -> tuple[Path, str]:
    filename, content = FILES[name]
    path = tmp_path / filename
    if callable(content):
        content(path)
    else:
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    return path, FORMATS[path.suffix]


def _units(pairs) -> list:
    return [(unit_id, unit_view(unit)) for unit_id, unit in pairs]


def _gathered(pairs, fmt: str, whole) -> list:
    """The units of a stream as a whole read of the file holds them."""
    data = _collect_items(pairs, "", False)
    if fmt == "xliff" and len(whole.target_locales) == 1 and whole.target_locale is not None:
        _collapse_single_target(data, whole.target_locales[0])
    return _units(data.items())


async def _async_pairs(reader) -> list:
    return [pair async for pair in reader]


def _outcome(call):
    """What a call gives: its value, or the kind and text of the error it
    raised (a route that refuses must refuse as its siblings do)."""
    try:
        return "ok", call()
    except (ValueError, OSError) as error:
        return type(error).__name__, str(error)


@pytest.mark.parametrize("include_tags", [False, True], ids=["text", "tags"])
@pytest.mark.parametrize("name", list(FILES))
def test_every_reader_gives_the_same_units(tmp_path, name, include_tags):
    path, fmt = _put(tmp_path, name)
    options = {"include_tags": include_tags, "progress": False}
    whole = tesra.parse.file(str(path), include_tags=include_tags)
    expected = _units(whole.data.items())

    def gathered(pairs):
        return _gathered(pairs, fmt, whole)

    assert expected, "a fixture without units tests nothing"
    routes = {
        f"parse.{fmt}": lambda: _units(_call(tesra.parse, fmt, path, options).data.items()),
        "Tesra.parse": lambda: _units(tesra.Tesra.parse(str(path), include_tags=include_tags).document.data.items()),
        f"stream.{fmt}": lambda: gathered(_call(tesra.stream, fmt, path, options).items),
        "stream.file": lambda: gathered(tesra.stream.file(str(path), include_tags=include_tags).items),
        f"async_.parse.{fmt}": lambda: gathered(asyncio.run(_async_pairs(_call(tesra.async_.parse, fmt, path, options)))),
        "async_.parse.file": lambda: gathered(asyncio.run(
            _async_pairs(tesra.async_.parse.file(str(path), include_tags=include_tags)))),
        f"async_.stream.{fmt}": lambda: gathered(
            asyncio.run(_async_pairs(_call(tesra.async_.stream, fmt, path, options)))),
    }
    got = {route: _outcome(read) for route, read in routes.items()}
    assert got == {route: ("ok", expected) for route in routes}


def _call(namespace, fmt: str, path: Path, options: dict):
    """The format's own reader of a namespace, with the options it takes."""
    function = getattr(namespace, fmt)
    accepted = inspect.signature(function).parameters
    return function(str(path), **{key: value for key, value in options.items() if key in accepted})


WRITERS = ["tmx", "xliff", "po", "json_i18n", "csv", "xlsx", "tesra"]


def _written(tmp_path: Path, label: str, suffix: str, write) -> object:
    # One name for every route: a catalogue's XLIFF names its output file.
    (tmp_path / label).mkdir()
    target = tmp_path / label / f"out{suffix}"
    outcome = _outcome(lambda: write(str(target)))
    if outcome[0] != "ok":
        assert not target.exists(), f"{label} refused but left {target.name}"
        return outcome[0], outcome[1].replace(str(target), "<output>")
    if target.suffix == ".xlsx":
        return "ok", _workbook(target)
    return "ok", target.read_bytes()


_STAMP = re.compile(rb"(<dcterms:(?:created|modified)[^>]*>)[^<]*")


def _workbook(path: Path) -> dict:
    """A workbook's members; the times it was made and changed are the
    clock's, not the document's."""
    with zipfile.ZipFile(path) as package:
        return {name: _STAMP.sub(rb"\1", package.read(name)) for name in package.namelist()}


SUFFIX = {"tmx": ".tmx", "xliff": ".xlf", "po": ".po", "json_i18n": ".json", "csv": ".csv", "xlsx": ".xlsx",
          "tesra": ".tesra"}


@pytest.mark.parametrize("output", WRITERS)
@pytest.mark.parametrize("name", list(FILES))
def test_every_writer_of_a_document_gives_the_same_bytes(tmp_path, name, output):
    path, _ = _put(tmp_path, name)
    document = tesra.parse.file(str(path))
    suffix = SUFFIX[output]
    routes = {
        f"write.{output}": lambda target: getattr(tesra.write, output)(document, target),
        f"export.{output}": lambda target: getattr(tesra.export, output)(document, target),
        f"document.export.{output}": lambda target: getattr(document.export, output)(target),
        f"async_.write.{output}": lambda target: asyncio.run(getattr(tesra.async_.write, output)(document, target)),
        f"async_.export.{output}": lambda target: asyncio.run(getattr(tesra.async_.export, output)(document, target)),
    }
    got = {route: _written(tmp_path, route.replace(".", "-"), suffix, write) for route, write in routes.items()}
    first = got[f"write.{output}"]
    assert got == dict.fromkeys(routes, first)
    if first[0] == "ok" and output != "tesra":
        _reads_back(tmp_path / f"write-{output}" / f"out{suffix}", document)


_TOKEN = re.compile(r"\{TESRA_P\d+\}")


def _texts(document, shown: bool = False) -> list:
    """The sources, without the tokens of inline codes (a format without
    codes keeps their text only; ``shown``: with the content of those that
    hold some, and placeholders as written, as a catalogue shows them)."""
    texts = []
    for unit in document.data.values():
        codes = unit.tags.source_tag_map if shown and unit.tags is not None else {}
        content = {code.attributes.get("tesra.placeholder.token"): code.original_text for code in codes.values()
                   if code.type.value.startswith("placeholder.") or shows_content(code)}
        texts.append(_TOKEN.sub(lambda token: content.get(token.group(), ""), unit.source))
    return sorted(texts)


def _own_ids(document) -> set:
    """The ids units were read under that their file spells: the id of the
    unit, or of a segment of an XLIFF 2 unit (``unit:segment``). The ids a
    reader gives a unit without an id or a repeat of one are its own."""
    ids = set()
    for unit_id, unit in document.data.items():
        own, segment = unit.extensions.get("unit_id"), unit.extensions.get("segment_id")
        if own and unit_id in (own, f"{own}:{segment}"):
            ids.add(unit_id)
    return ids


def _reads_back(written: Path, document) -> None:
    """What a writer wrote reads back, with the sources of the units, each
    interchange file's units under the ids they were read with."""
    again = tesra.parse.file(str(written))
    if written.suffix in (".csv", ".xlsx", ".json"):
        # Tables and catalogues key their rows by id, one row per unit.
        assert len(again.data) == len(document.data)
        return
    catalogue = written.suffix == ".po"
    assert set(_texts(again, shown=catalogue)) == set(_texts(document, shown=catalogue))
    if written.suffix in (".tmx", ".xlf"):
        assert _own_ids(document) <= set(again.data)


STREAMED = ["tmx", "xliff", "po"]


@pytest.mark.parametrize("output", STREAMED)
@pytest.mark.parametrize("name", [name for name in FILES if Path(FILES[name][0]).suffix in (".tmx", ".xlf", ".po")])
def test_the_engine_and_the_host_write_a_stream_alike(tmp_path, name, output):
    path, _ = _put(tmp_path, name)
    suffix = SUFFIX[output]
    routes = {
        "engine": lambda target: getattr(tesra.write, output)(tesra.stream.file(str(path)), target),
        "host": lambda target: getattr(tesra.exporters, f"export_{output}")(tesra.stream.file(str(path)), target),
        "async": lambda target: asyncio.run(
            getattr(tesra.async_.write, output)(tesra.stream.file(str(path)), target)),
    }
    got = {route: _written(tmp_path, route, suffix, write) for route, write in routes.items()}
    assert got == dict.fromkeys(routes, got["host"])
