"""What a user sees when a file is refused: ValueError or OSError naming the
file and the problem, never the exception type of a library underneath."""

from __future__ import annotations

import asyncio
import errno
import json
import os
import re
import subprocess
import sys

import pytest

from tesra import convert, parse, stream
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.logic import Tesra

TMX_HEAD = (
    '<?xml version="1.0"?>\n<tmx version="1.4"><header srclang="en" tgtlang="de" datatype="plaintext" '
    'segtype="sentence" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>'
)
TMX_TAIL = "</body></tmx>"
XLIFF_HEAD = (
    '<?xml version="1.0"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="x" source-language="en" target-language="de" datatype="plaintext"><body>'
)
XLIFF_TAIL = "</body></file></xliff>"


def tmx(seg: str, tu_attributes: str = "") -> str:
    return (f'{TMX_HEAD}<tu tuid="u1"{tu_attributes}><tuv xml:lang="en"><seg>{seg}</seg></tuv>'
            f'<tuv xml:lang="de"><seg>x</seg></tuv></tu>{TMX_TAIL}')


def xliff(source: str) -> str:
    return f'{XLIFF_HEAD}<trans-unit id="u1"><source>{source}</source></trans-unit>{XLIFF_TAIL}'


def _async_read(path):
    async def collect():
        return [pair async for pair in parse.async_.file(path)]

    return dict(asyncio.run(collect()))


ROADS = {
    "file": lambda path: parse.file(path).data,
    "format": lambda path: (parse.tmx if path.endswith(".tmx") else parse.xliff)(path).data,
    "native": lambda path: (parse.tmx if path.endswith(".tmx") else parse.xliff)(path, progress=False).data,
    "stream": lambda path: dict(stream.file(path).items),
    "async": _async_read,
}

# Sizes the XML library refuses by default and the native reader takes.
BIG_TEXT = 10_500_000
MANY_ATTRIBUTES = 120_000


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        # The native reader's precise account of a malformed file, not "could not detect".
        ("mismatch.tmx", TMX_HEAD + '<tu><tuv xml:lang="en"><seg>a</seg></tuv></tmx>',
         "^invalid XML in '.*mismatch.tmx': end tag </tmx> does not match start tag <tu>$"),
        ("entity.xlf", xliff("a &undeclared; b"), "^'.*entity.xlf': unresolved XML entity reference: &undeclared;$"),
    ],
)
def test_malformed_xml_is_a_value_error_naming_the_problem(tmp_path, road, name, content, message):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError, match=message) as info:
        ROADS[road](str(path))
    assert type(info.value) is ValueError
    assert "XML_PARSE_HUGE" not in str(info.value)


def _nested(name: str, levels: int) -> str:
    if name.endswith(".tmx"):
        return tmx("<hi>" * levels + "a" + "</hi>" * levels)
    return xliff('<g id="1">' * levels + "a" + "</g>" * levels)


def _called_deep(frames: int, call):
    return call() if frames == 0 else _called_deep(frames - 1, call)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name", ["deep.tmx", "deep.xlf"])
@pytest.mark.parametrize("levels", [1_500, 2_040])
def test_markup_nested_to_the_parser_limit_reads_on_every_road(tmp_path, road, name, levels):
    path = tmp_path / name
    path.write_text(_nested(name, levels), encoding="utf-8")
    # However deep the caller's own stack already is.
    units = _called_deep(600, lambda: ROADS[road](str(path)))
    (unit,) = units.values()
    assert len(unit.tags.source_tag_map) == 2 * levels
    assert unit.source.count("a") == 1


@pytest.mark.parametrize("road", [*ROADS, "convert"])
@pytest.mark.parametrize("name", ["deep.tmx", "deep.xlf"])
@pytest.mark.parametrize("levels", [2_044, 100_000])
def test_markup_nested_past_the_limit_is_refused_on_every_road(tmp_path, road, name, levels):
    path = tmp_path / name
    path.write_text(_nested(name, levels), encoding="utf-8")
    if road == "convert":
        from tesra import convert
        from tesra.parsers.interchange import convert_native_path

        if name.endswith(".tmx"):
            call = lambda: convert.tmx_to_xliff(str(path), str(tmp_path / "out.xlf"))
        else:
            call = lambda: convert_native_path(str(path), str(tmp_path / "out.tmx"), "xliff", "tmx")
    else:
        call = lambda: ROADS[road](str(path))
    with pytest.raises(ValueError, match=f"'.*{name}'.*: elements nested deeper than 2048 levels") as info:
        call()
    assert type(info.value) is ValueError


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    ("name", "content", "check"),
    [
        ("text.tmx", tmx('<ph x="1"/>' + "a" * BIG_TEXT), lambda unit: unit.source.endswith("a" * BIG_TEXT)),
        ("attributes.tmx", tmx("<ph x='1'/>a", " " + " ".join(f'x-a{n}="{n:090d}"' for n in range(MANY_ATTRIBUTES))),
         lambda unit: unit.source.endswith("}a")),
        ("name.xlf", xliff(f"a<x id='1' ctype='x-{'n' * 60_000}'/>b"), lambda unit: unit.source[0] + unit.source[-1] == "ab"),
        ("text.xlf", xliff('<x id="1"/>' + "b" * BIG_TEXT), lambda unit: unit.source.endswith("}" + "b" * BIG_TEXT)),
    ],
)
def test_files_the_native_reader_takes_are_read_on_every_road(tmp_path, road, name, content, check):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    units = ROADS[road](str(path))
    assert list(units) == ["u1"] and check(units["u1"])


# --- JSON ------------------------------------------------------------------------


NOT_AN_OBJECT = 'The "data" member of a native JSON document must be an object'
HEADER_AS_KEYS = '{"source_locale": "en", "format_version": "0.1", "data": {"a": "x"}}'
NO_SOURCE_LOCALE = '{"target_locale": "fr", "format_version": "0.1", "data": {"u1": {"source": "Hello", "target": "Bonjour"}}}'


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ('{"source_locale": "en", "data": [1, 2]}', NOT_AN_OBJECT),
        ('{"source_locale": "en", "data": []}', NOT_AN_OBJECT),
        ('{"source_locale": "en", "format_version": "0.1", "data": "oops"}', NOT_AN_OBJECT),
        ('{"source_locale": 5, "data": {"u": {"source": "x"}}}', "header member 'source_locale' must be text"),
        ('{"source_locale": "en", "data": {"u": {"source": 7}}}', "source: expected text, got integer"),
        ('{"source_locale": "en", "data": {"u": {"text": "x"}}}', "unknown member 'text'"),
        ('{"source_locale": "en", "data": {"u": {"source": "x"}', "Unterminated JSON value"),
        # Named by its own header members, "format_version" with "data".
        (HEADER_AS_KEYS, "invalid native JSON unit 'a' at character offset 63: unit: expected an object, got text"),
        (NO_SOURCE_LOCALE, 'not a native JSON document (no "source_locale")'),
    ],
)
def test_an_invalid_native_json_document_gets_the_native_error(tmp_path, content, message):
    # Not read as a catalogue of its own keys: a ValueError naming the file.
    path = str(tmp_path / "doc.json")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(content)
    for read in (Tesra.parse, parse.file, lambda p: list(stream.file(p).items)):
        with pytest.raises(ValueError, match=re.escape(message)) as info:
            read(path)
        assert type(info.value) is ValueError and str(info.value).startswith(repr(path))
    with pytest.raises(ValueError, match=re.escape(message)):
        Tesra.parse_bytes(content.encode())


@pytest.mark.parametrize(
    ("content", "ids"),
    [
        (HEADER_AS_KEYS, ["source_locale", "format_version", "data.a"]),
        (NO_SOURCE_LOCALE, ["target_locale", "format_version", "data.u1.source", "data.u1.target"]),
    ],
)
def test_a_native_looking_document_is_a_catalogue_when_read_as_one(tmp_path, content, ids):
    path = tmp_path / "messages.json"
    path.write_text(content, encoding="utf-8")
    assert list(parse.json_i18n(str(path)).data) == ids


@pytest.mark.parametrize(
    ("content", "ids"),
    [
        ('{"data": {"title": {"source": "Source"}}}', ["data.title.source"]),
        ('{"format_version": "2", "data": {"a": "x"}, "app": "y"}', ["format_version", "data.a", "app"]),
        ('{"target_locale": "de", "data": {"u": {"source": "x"}}}', ["target_locale", "data.u.source"]),
        (
            '{"source_language": "English", "target_language": "French", "data": {"menu": {"open": "Open"}}}',
            ["source_language", "target_language", "data.menu.open"],
        ),
        ('{"source_locale": "Language", "data": {"title": "Data"}}', ["source_locale", "data.title"]),
        ('{"source_locale": "Source language", "data": "Data"}', ["source_locale", "data"]),
        ('{"target_locale": "Target", "source_locale": "Source", "data": "Data"}', ["target_locale", "source_locale", "data"]),
        ('{"app": {"x": "y"}, "source_locale": "en", "data": []}', ["app.x", "source_locale"]),
    ],
)
def test_catalogues_with_native_looking_keys_stay_catalogues(tmp_path, content, ids):
    path = str(tmp_path / "messages.json")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(content)
    for document in (
        Tesra.parse(path).document, parse.file(path), parse.json_i18n(path), Tesra.parse_bytes(content.encode()).document,
    ):
        assert document.extensions["input_format"] == "json_i18n" and list(document.data) == ids
    assert [unit_id for unit_id, _ in stream.file(path).items] == ids


@pytest.mark.parametrize("content", [b"just words\n", b"<resources><p>x</p></resources>"])
def test_an_undetectable_file_is_named_once(tmp_path, content):
    path = str(tmp_path / "notes.txt")
    with open(path, "wb") as handle:
        handle.write(content)
    for read in (Tesra.parse, parse.file, stream.file):
        with pytest.raises(ValueError) as info:
            read(path)
        assert str(info.value) == f"Could not detect input format for file: {path}"


@pytest.mark.parametrize(
    "content",
    [b'{"greeting": "caf\xe9"}', b'{"source_locale": "en", "data": {"u": {"source": "caf\xe9"}}}'],
    ids=["catalogue", "native"],
)
def test_json_that_is_not_utf8_is_a_value_error_naming_the_file(tmp_path, content):
    path = tmp_path / "latin1.json"
    path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        Tesra.parse(path)
    assert type(info.value) is ValueError
    assert str(info.value) == f"{str(path)!r}: not valid UTF-8 text (invalid continuation byte 0xe9)"


JSON_READS = {
    "parse.file": lambda path: parse.file(path),
    "stream.file": lambda path: list(stream.file(path).items),
    "parse.json_i18n": lambda path: parse.json_i18n(path),
    "stream.json_i18n": lambda path: list(stream.json_i18n(path).items),
}


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("", "Expected JSON object at translation root"),
        ("[1]", "Expected JSON object at translation root"),
        ("42", "Expected JSON object at translation root"),
        ('"s"', "Expected JSON object at translation root"),
        ('{"a": tru}', "Invalid JSON literal; expected 'true' at character offset "),
        ('{"a": "x",}', "Expected a JSON object member name at character offset 10"),
        ('{"a": {"b": "x"}', "(Unterminated JSON value|Unexpected end of JSON input) at character offset 16"),
    ],
)
@pytest.mark.parametrize("read", sorted(JSON_READS))
def test_json_that_is_no_catalogue_is_a_value_error_naming_the_file(tmp_path, read, content, message):
    path = str(tmp_path / "messages.json")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(content)
    with pytest.raises(ValueError) as info:
        JSON_READS[read](path)
    assert type(info.value) is ValueError and re.match(re.escape(f"{path!r}: ") + message, str(info.value))


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"@tesra 1\ndocument {\n  source_locale \"\xff\"\n}\n", "TSR002 at line 3, column 18: input is not valid UTF-8"),
        (b"hello\n", 'TSR005 at line 1, column 1: expected magic line "@tesra 1"'),
        (b"", "TSR005 at line 1, column 1: missing Tesra magic line"),
        (b"@tesra 1\ndocument {\n   x\n}\n", "TSR004 at line 3, column 4: indentation must use multiples of two spaces"),
    ],
)
def test_native_text_diagnostics_name_the_file(tmp_path, content, message):
    path = str(tmp_path / "doc.tesra")
    with open(path, "wb") as handle:
        handle.write(content)
    for read in (parse.file, parse.tesra, lambda p: list(stream.file(p).items), lambda p: _async_read(p)):
        with pytest.raises(ValueError) as info:
            read(path)
        assert type(info.value) is ValueError and str(info.value) == f"{path!r}: {message}"


# --- texts no output can encode ---------------------------------------------------


def _units_with_a_lone_surrogate():
    return {"first": Data("one", "eins"), "bad": Data("two \ud800 halves", "zwei"),
            "last": Data("three", "drei")}


@pytest.mark.parametrize("streaming", [False, True], ids=["document", "stream"])
@pytest.mark.parametrize("fmt, suffix", [
    ("tmx", ".tmx"), ("xliff", ".xlf"), ("po", ".po"), ("json", ".json"), ("tesra", ".tesra"),
    ("csv", ".csv"), ("xlsx", ".xlsx"),
])
def test_a_lone_surrogate_names_the_output_and_the_unit(tmp_path, fmt, suffix, streaming):
    units = _units_with_a_lone_surrogate()
    header = dict(source_locale="en", target_locale="de", target_locales=("de",))
    document = (StreamingStructure(items=iter(list(units.items())), **header) if streaming
                else BaseStructure(data=units, **header))
    target = tmp_path / f"out{suffix}"
    with pytest.raises(ValueError) as info:
        getattr(parse.write, fmt)(document, str(target))
    assert type(info.value) is ValueError
    assert str(info.value) == (
        f"{str(target)!r}, unit 'bad': text cannot be encoded as UTF-8: U+D800 (surrogates not allowed)")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt", ["tmx", "xliff", "po"])
def test_a_lone_surrogate_names_the_unit_on_the_native_road(tmp_path, fmt):
    from tesra.parsers.interchange import try_native_base_export, try_native_base_po_export

    document = BaseStructure("en", "de", _units_with_a_lone_surrogate())
    target = str(tmp_path / f"out.{fmt}")
    with pytest.raises(ValueError, match=r"out\.\w+', unit 'bad': text cannot be encoded as UTF-8: U\+D800"):
        if fmt == "po":
            try_native_base_po_export(document, target)
        else:
            try_native_base_export(document, target, fmt)
    assert list(tmp_path.iterdir()) == []


def test_a_lone_surrogate_read_from_native_json_names_the_file_and_the_unit(tmp_path):
    # The document keeps it, but the projection of the units cannot encode it.
    path = tmp_path / "doc.json"
    path.write_text('{"source_locale": "en", "data": {"ok": {"source": "a"}, "u2": {"source": "x\\ud800"}}}')
    with pytest.raises(ValueError) as info:
        Tesra.parse(path)
    assert str(info.value) == (
        f"{str(path)!r}, unit 'u2': text cannot be encoded as UTF-8: U+D800 (surrogates not allowed)")


# --- faults met while a stream is iterated ------------------------------------------

# More placeholders than one text may hold: the projection refuses the unit
# that holds them, after the units before it were handed out.
_TOO_MANY_PLACEHOLDERS = "%s " * 4097
_STREAMED_FORMATS = [
    ("tmx", "tmx", "tmx"), ("xliff", "xlf", "xliff"), ("po", "po", "po"), ("csv", "csv", "csv"),
    ("xlsx", "xlsx", "xlsx"), ("json_i18n", "json", "json_i18n"), ("html", "html", "html"),
    ("tesra", "tesra", "tesra"), ("docx", "docx", "docx"),
]


def _write_with_a_refused_unit(fmt, path):
    if fmt == "docx":
        from tests.office.packages import docx, w_paragraph

        with open(path, "wb") as package:
            package.write(docx(w_paragraph("one") + w_paragraph(_TOO_MANY_PLACEHOLDERS)))
        return
    units = {"ok": Data("one", "eins"), "bad": Data(_TOO_MANY_PLACEHOLDERS, _TOO_MANY_PLACEHOLDERS)}
    getattr(parse.write, fmt)(BaseStructure("en", "de", units), path)


def _stream_ids(read, path, seen):
    for unit_id, _unit in read(path).items:
        seen.append(unit_id)


def _async_ids(read, path, seen):
    async def walk():
        async for unit_id, _unit in read(path):
            seen.append(unit_id)

    asyncio.run(walk())


_STREAM_ROADS = {
    "format": lambda reader: (_stream_ids, getattr(stream, reader)),
    "file": lambda reader: (_stream_ids, stream.file),
    "async format": lambda reader: (_async_ids, getattr(parse.async_, reader)),
    "async file": lambda reader: (_async_ids, parse.async_.file),
}


@pytest.mark.parametrize("road", sorted(_STREAM_ROADS))
@pytest.mark.parametrize("fmt, suffix, reader", _STREAMED_FORMATS, ids=[row[0] for row in _STREAMED_FORMATS])
def test_a_fault_met_while_a_stream_is_iterated_names_the_file_once(tmp_path, fmt, suffix, reader, road):
    path = str(tmp_path / f"doc.{suffix}")
    _write_with_a_refused_unit(fmt, path)
    walk, read = _STREAM_ROADS[road](reader)
    seen = []
    with pytest.raises(ValueError) as info:
        walk(read, path, seen)
    assert type(info.value) is ValueError
    assert str(info.value) == f"{path!r}: placeholder occurrence limit 4096 exceeded"
    assert len(seen) <= 1


def test_a_refusal_met_while_a_stream_is_iterated_keeps_its_class(tmp_path):
    from tesra.data.tag_types import TagSyntax
    from tesra.types.content import TagIntegrityError

    path = tmp_path / "codes.tmx"
    path.write_text(tmx('two <ph x="1">&lt;br/&gt;</ph>'))
    document = stream.tmx(str(path), include_tags=True, tag_syntax=TagSyntax.DOCX)
    with pytest.raises(TagIntegrityError) as info:
        list(document.items)
    assert str(info.value) == f"{str(path)!r}: Inline code 'c0' ('ph') cannot be represented as docx"


def test_a_named_stream_keeps_its_native_export(tmp_path):
    from tesra.parsers.interchange import native_file_source

    path = tmp_path / "doc.tmx"
    path.write_text(tmx("one"))
    assert native_file_source(stream.tmx(str(path))) is not None


# --- an unusable temporary directory --------------------------------------------------

# Past 16,384 units the engine keeps the ids it has seen in a temporary file.
_SPILLING_UNITS = 16_385


# Every temporary, the host's spools and the engine's files alike, goes to
# $TMPDIR; one that cannot be used is an error naming it, never a quiet move
# to another directory.
_UNUSABLE_TEMPORARY_DIRECTORY = """
import errno, json, os, sys
import xlsxwriter
import tesra
from tesra.data.structure import Data, StreamingStructure
from tesra.parse.write import regen
from tests.office.packages import docx, w_paragraph

given, out, tmx = sys.argv[1:4]
book = xlsxwriter.Workbook(os.path.join(given, "a.xlsx"), {"in_memory": True})
book.add_worksheet().write_column(0, 0, ["en", "Hello"])  # shared strings
book.close()
# A table past the memory bound is spooled: this one is, from its first entry.
import tesra.parsers.xlsx.shared_strings as xlsx_strings
xlsx_strings._MEMORY_ENTRIES = 0
with open(os.path.join(given, "a.docx"), "wb") as handle:
    handle.write(docx(w_paragraph("Hello")))
with open(os.path.join(given, "a.json"), "w") as handle:
    handle.write('{"a": "Hello"}')
with open(os.path.join(given, "a.html"), "w") as handle:
    handle.write("<html><body><p>Hello</p></body></html>")
originals = {kind: os.path.join(given, "a." + kind) for kind in ("xlsx", "docx", "json", "html")}
units = {kind: list(tesra.parse.file(originals[kind]).data.items()) for kind in ("xlsx", "docx", "json")}

def streamed(kind):
    return StreamingStructure(source_locale="en", target_locale="de",
                              items=iter([(key, Data(unit.source, "Hallo")) for key, unit in units[kind]]))

roads = {
    "regenerate xlsx": lambda: regen.xlsx(streamed("xlsx"), originals["xlsx"], os.path.join(out, "o.xlsx")),
    "regenerate docx": lambda: regen.docx(streamed("docx"), originals["docx"], os.path.join(out, "o.docx")),
    "regenerate json of a stream": lambda: regen.json(streamed("json"), originals["json"], os.path.join(out, "o.json")),
    "read html": lambda: tesra.parse.html(originals["html"]),
    "convert": lambda: tesra.convert.tmx_to_xliff(tmx, os.path.join(out, "o.xlf")),
    "read tmx": lambda: tesra.parse.tmx(tmx, progress=False),
    "write stream as xliff": lambda: tesra.parse.write.xliff(tesra.stream.tmx(tmx), os.path.join(out, "o.xlf")),
    "write stream as po": lambda: tesra.parse.write.po(tesra.stream.tmx(tmx), os.path.join(out, "o.po")),
}
os.environ["TMPDIR"] = os.environ["UNUSABLE"]
seen = {}
for name, road in roads.items():
    try:
        road()
        seen[name] = "done"
    except OSError as error:
        seen[name] = [error.errno, os.environ["TMPDIR"] + (":" if error.filename is None else "'") in str(error)]
print(json.dumps(seen))
"""


def _without_root_override() -> None:
    """Root writes in any directory: its override is dropped for the child."""
    import ctypes

    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                raise OSError(ctypes.get_errno(), "prctl")


@pytest.mark.parametrize("state,code", [
    ("missing", errno.ENOENT), ("a file", errno.ENOTDIR), ("a fifo", errno.ENOTDIR), ("unwritable", errno.EACCES),
])
def test_an_unusable_temporary_directory_is_named_on_every_road(tmp_path, state, code):
    given, out = tmp_path / "given", tmp_path / "out"
    given.mkdir()
    out.mkdir()
    tmx_path = given / "many.tmx"
    tmx_path.write_text(TMX_HEAD + "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>s{i}</seg></tuv><tuv xml:lang="de"><seg>t{i}</seg></tuv></tu>'
        for i in range(_SPILLING_UNITS)) + TMX_TAIL)
    unusable = tmp_path / "temporaries"
    if state == "a file":
        unusable.write_text("")
    elif state == "a fifo":
        os.mkfifo(unusable)
    elif state == "unwritable":
        unusable.mkdir(mode=0o555)
    result = subprocess.run(
        [sys.executable, "-c", _UNUSABLE_TEMPORARY_DIRECTORY, str(given), str(out), str(tmx_path)],
        capture_output=True, text=True, check=True, timeout=300, preexec_fn=_without_root_override,
        env={**os.environ, "UNUSABLE": str(unusable)}, cwd=os.path.dirname(os.path.dirname(os.path.dirname(__file__))),
    )
    seen = json.loads(result.stdout.splitlines()[-1])
    assert seen == {name: [code, True] for name in seen} and len(seen) == 8
    assert list(out.iterdir()) == []
    if state == "unwritable":
        assert list(unusable.iterdir()) == []
