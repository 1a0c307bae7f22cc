"""Units projected by the engine as it builds them equal units built first
and projected afterwards, on the stream and on the whole-file read, and a
projection that fails does so at the same unit with the same message."""

import pytest

from tesra import importers
from tesra._routes import common
from tesra.parsers.interchange import try_native_materialize
from tesra.parsers.projection import project_items
from tesra.parsers.tmx.extraction import TmxExtractor
from tesra.placeholders import PlaceholderSyntax
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

from .conftest import _generated_body

# Units the engine reads whole, with runtime placeholders of several
# syntaxes, inline codes, properties and several targets.
ENGINE_UNITS = (
    '<tu tuid="p1"><tuv xml:lang="en"><seg>Hello %s, {name} has %1$d files</seg></tuv>'
    '<tuv xml:lang="de"><seg>Hallo %s, {name}</seg></tuv><tuv xml:lang="fr"><seg>Salut {0} ${x}</seg></tuv></tu>'
    '<tu tuid="p2" changedate="20240101T000000Z"><prop type="x-status">reviewed</prop><note>n</note>'
    '<tuv xml:lang="en"><seg>Press <bpt i="1">&lt;b&gt;</bpt>%d<ept i="1">&lt;/b&gt;</ept> now {0}</seg></tuv>'
    '<tuv xml:lang="de"><seg>Drücken <ph x="1">&lt;br/&gt;</ph> %d</seg></tuv></tu>'
    '<tu><tuv xml:lang="en"><seg>no id <ph/> %(count)s</seg></tuv></tu>'
    '<tu tuid="plain"><tuv xml:lang="en"><seg>Nothing to project</seg></tuv><tuv xml:lang="de"><seg>Nichts</seg></tuv></tu>'
)

OPTIONS = [
    pytest.param({}, id="placeholders"),
    pytest.param({"inline_placeholders": False}, id="no-inline"),
    pytest.param({"runtime_placeholders": False}, id="no-runtime"),
    pytest.param({"placeholder_syntaxes": [PlaceholderSyntax.PYTHON_BRACE, "c-printf"]}, id="syntaxes"),
    pytest.param({"placeholder_syntaxes": (s for s in ["python-brace"])}, id="syntax-generator"),
    pytest.param({"include_tags": True}, id="tags"),
    pytest.param({"include_tags": True, "tag_syntax": TagSyntax.HTML, "inline_placeholders": False,
                  "unsupported_tags": UnsupportedTagPolicy.PLACEHOLDER}, id="html-tags"),
]


def _projection(options):
    full = {"include_tags": False, "tag_syntax": TagSyntax.NATIVE, "native_syntax": TagSyntax.TMX_14,
            "unsupported_tags": UnsupportedTagPolicy.ERROR, "runtime_placeholders": True,
            "inline_placeholders": True, "placeholder_syntaxes": None}
    full.update(options)
    return full


def _two_step_stream(path, options):
    """The units built by the reader, then projected."""
    extractor = TmxExtractor(path)
    try:
        return list(project_items(extractor._extract(), **_projection(options)))
    finally:
        extractor.close()


def _two_step_document(path, options):
    document = try_native_materialize(path, "tmx")
    assert document is not None
    return common._project_materialized(document, **_projection(options))


def _stream(path, options):
    extractor = TmxExtractor(path)
    try:
        return list(extractor.extract(**options))
    finally:
        extractor.close()


def _fresh(options):
    # A generator of syntaxes is read once: each road gets its own.
    syntaxes = options.get("placeholder_syntaxes")
    if syntaxes is not None and not isinstance(syntaxes, (list, tuple)):
        return {**options, "placeholder_syntaxes": (s for s in ["python-brace"])}
    return options


@pytest.mark.parametrize("options", OPTIONS)
def test_stream_equals_building_then_projecting(write_tmx, options):
    # The generated body holds PO units, which the host reads from their XML.
    path = write_tmx(ENGINE_UNITS + _generated_body(30))
    assert _stream(path, _fresh(options)) == _two_step_stream(path, _fresh(options))


@pytest.mark.parametrize("options", OPTIONS)
def test_whole_file_read_equals_building_then_projecting(write_tmx, hosted_import_tmx, options):
    path = write_tmx(ENGINE_UNITS * 3)
    native = importers.import_tmx(path, progress=False, **_fresh(options))
    expected = _two_step_document(path, _fresh(options))
    assert native.data == expected.data
    assert list(native.data) == list(expected.data)
    # And the host's unit-by-unit import agrees with both.
    assert hosted_import_tmx(path, progress=False, **_fresh(options)).data == expected.data


# More placeholders in one text than the engine projects.
TOO_MANY = "%s" * 5000
FAILING = (
    '<tu tuid="ok"><tuv xml:lang="en"><seg>fine %s</seg></tuv></tu>'
    f'<tu tuid="bad"><tuv xml:lang="en"><seg>{TOO_MANY}</seg></tuv></tu>'
    '<tu tuid="later"><tuv xml:lang="en"><seg>also %d</seg></tuv></tu>'
    f'<tu tuid="bad2"><tuv xml:lang="en"><seg>x <ph/> {TOO_MANY}</seg></tuv></tu>'
)


def _failure(read):
    """The units read before the failure and the failure."""
    seen = []
    with pytest.raises(Exception) as caught:
        for item in read():
            seen.append(item)
    return seen, type(caught.value), str(caught.value)


@pytest.mark.parametrize("options", [
    pytest.param({}, id="limit"),
    pytest.param({"placeholder_syntaxes": ["no-such-syntax"]}, id="bad-syntax"),
    # a unit projected in the engine whose tags cannot be rendered
    pytest.param({"include_tags": True, "tag_syntax": TagSyntax.HTML}, id="render"),
])
def test_failures_surface_at_the_same_unit(write_tmx, options):
    path = write_tmx(FAILING)
    stream = _failure(lambda: _stream(path, options))
    two_step = _failure(lambda: _two_step_stream(path, options))
    assert stream == two_step
    assert issubclass(stream[1], ValueError)

    with pytest.raises(ValueError) as native:
        importers.import_tmx(path, progress=False, **options)
    with pytest.raises(ValueError) as reference:
        _two_step_document(path, options)
    assert type(native.value) is type(reference.value) is stream[1]
    assert str(native.value) == str(reference.value) == stream[2]


def test_bad_syntax_names_on_a_file_without_units(write_tmx):
    path = write_tmx("")
    options = {"placeholder_syntaxes": ["no-such-syntax"]}
    assert _stream(path, options) == []
    assert len(importers.import_tmx(path, progress=False, **options).data) == 0
