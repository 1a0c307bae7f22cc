"""Every changed translation lands where it belongs.

Over the files the tests hold in the shapes other tools write, of every
format that regenerates: read, change every translation (its tokens kept,
some of them moved), regenerate the original, and read the output back
whole and streamed. Each unit reads back the translation it was given, with
its codes on the words they were put on. The files include targets inside
segment markers and targets holding a placeholder their source does not.
"""

from __future__ import annotations

import ast
import copy
import logging
import re
import subprocess
from html import escape, unescape
from pathlib import Path

import pytest

import tesra
from tesra._routes.common import _collapse_single_target, _collect_items
from tesra.data.structure import StreamingStructure, TargetData
from tesra.parse.write import regen
from tests.idml.conftest import csr, psr, story, write_package
from tests.interchange.test_same_format_roundtrip import FILES as INTERCHANGE_FILES
from tests.interchange.test_tool_shaped import SMALL as TOOL_SHAPED
from tests.regen.test_roundtrip import MONOLINGUAL, ORIGINALS, locales_of, translation

FORMATS = {".tmx": "tmx", ".xlf": "xliff", ".po": "po"}
PAGES = Path(__file__).parents[1] / "html" / "pages"

# Targets as segmenting tools write them, one marker or several, a code
# inside one; and codes only the target holds: a placeholder, an inline code
# (which leaves its unit once changed: see ADDED_CODES).
SEGMENTED = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="a.txt" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="1"><source>One.</source><seg-source><mrk mtype="seg" mid="1">One.</mrk></seg-source><target><mrk mtype="seg" mid="1">Eins.</mrk></target></trans-unit>
<trans-unit id="2"><source>One. Two.</source><seg-source><mrk mtype="seg" mid="1">One.</mrk> <mrk mtype="seg" mid="2">Two.</mrk></seg-source><target><mrk mtype="seg" mid="1">Eins.</mrk> <mrk mtype="seg" mid="2">Zwei.</mrk></target></trans-unit>
<trans-unit id="3"><source>A <g id="1">b</g>.</source><seg-source><mrk mtype="seg" mid="1">A <g id="1">b</g>.</mrk></seg-source><target><mrk mtype="seg" mid="1">Ein <g id="1">B</g>.</mrk></target></trans-unit>
<trans-unit id="4"><source>Hello</source><target>Hallo {name}</target></trans-unit>
<trans-unit id="5"><source>Name</source><target>Name <x id="1"/></target></trans-unit>
</body></file></xliff>
"""


def _write(content):
    def write(path):
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    return write


def _idml(path):
    write_package(path, {"u1": story(
        psr(csr("Hello "), csr("bold", style="CharacterStyle/Bold"), csr(" end")) + psr(csr("Two"))
    )})


def _files():
    # (A file split by target language folds into one unit per source once
    # translated: test_roundtrip tells how.)
    yield from ((name, original) for name, original in ORIGINALS.items() if name != "xliff-split")
    for name, (filename, content) in INTERCHANGE_FILES.items():
        if not name.startswith("roundtrip-"):  # those are ORIGINALS already
            yield name, (FORMATS[Path(filename).suffix], filename,
                         content if callable(content) else _write(content))
    for page in sorted(PAGES.glob("*.html")):
        yield f"html-{page.stem}", ("html", page.name, _write(page.read_bytes()))
    yield "xliff-segmented", ("xliff", "seg.xlf", _write(SEGMENTED))
    yield "idml-ranges", ("idml", "r.idml", _idml)
    yield "json-placeholders", ("json_i18n", "en.json", _write('{"a": "Hello {name}", "b": {"c": "%d files"}}'))
    yield "csv-placeholders", ("csv", "p.csv", _write("id,en,de\nk,Open {file} now,\nm,%s of %d,%d von %s\n"))


FILES = dict(_files())
# Units whose target holds a code their source, which holds none, lacks
# (the code each holds): a changed translation that keeps it is left as it
# was and named, as a code any source lacks leaves its unit.
ADDED_CODES = {"xliff-segmented": {"5": "'x' (id '1')"}, "tmx-utf16": {"x#2": "'ph' (x '1')"}}
TOKEN = re.compile(r"\{TESRA_P\d+\}")
MARKUP = re.compile(r"<[^>]*>")
MARKUP_FORMATS = {"html", "idml"}
TAG_NAME = re.compile(r"</?[^\s/>]*")


def _code(token, maps):
    """The code a token stands for: its role, element and content."""
    for tag_map in maps:
        for code in (tag_map or {}).values():
            if code.attributes.get("tesra.placeholder.token") == token:
                return str(code.type.value).rpartition(".")[2], code.original_name, code.original_text
    return None


def _described(text, maps, markup=False):
    """The text with each token written as the code it stands for: two texts
    read alike when they hold the same words and codes, however their
    tokens are numbered. In ``markup``, the text between the tags is read
    as the characters it spells."""
    if markup:
        # A tag by its name: an attribute may hold a unit of its own (an image's text).
        pieces = re.split(f"({MARKUP.pattern})", text)  # the tags at the odd places
        return "".join(TAG_NAME.match(piece).group() if index % 2 else unescape(piece)
                       for index, piece in enumerate(pieces))
    return TOKEN.sub(lambda found: repr(_code(found.group(), maps) or found.group()), text)


def _role(token, maps):
    return (_code(token, maps) or ("?",))[0]


def _moved(text, maps, position, locale, fmt, include_tags):
    """A new translation of ``text``: new words, every token kept, and the
    last code (or the last pair with what it holds) moved to the front. Read
    with ``include_tags``, a page's or a layout's tags are markup, the text
    around them escaped: they are kept where they stand. Other formats hold
    their codes there as text, kept too: a translation without them would
    lose the codes."""
    split = MARKUP if include_tags else TOKEN
    runs = split.split(text)
    words = [translation(locale, position, fmt)] + [f"w{position}x{index}" if run else ""
                                                    for index, run in enumerate(runs[1:], 1)]
    if split is MARKUP and len(runs) > 1:
        words = [escape(word, quote=False) for word in words]
    pieces = [words[0]]
    for token, word in zip(split.findall(text), words[1:]):
        pieces += [token, word]
    if split is MARKUP:
        return "".join(pieces)
    start = end = len(pieces) - 2  # the last token
    depth = 0
    for start in range(end, 0, -2):
        depth += {"close": 1, "open": -1}.get(_role(pieces[start], maps), 0)
        if depth <= 0:
            break
    if end > 0 and depth == 0 and _role(pieces[end], maps) in ("standalone", "close"):
        pieces = pieces[start:end + 1] + pieces[:start] + pieces[end + 1:]
    return "".join(pieces)


def _translations(unit, locales, mono):
    """{locale: (text, the tag maps its tokens are found in)} of a unit: its
    source in a document of one language, else its target of each locale
    (or its source where it has none)."""
    tags = unit.tags
    source_map = tags.source_tag_map if tags is not None else {}
    if mono:
        return {"": (unit.source, (source_map,))}
    out = {}
    for locale in locales:
        target = next((t for key, t in unit.targets.items() if key.lower() == locale.lower()), None)
        if target is not None and target.text is not None:
            out[locale] = (target.text, (target.tags.tag_map if target.tags else {}, source_map))
        elif not unit.targets and unit.target is not None:
            out[locale] = (unit.target, (tags.target_tag_map if tags else {}, source_map))
        else:
            out[locale] = (unit.source, (source_map,))
    return out


def _translate(position, unit, locales, fmt, include_tags):
    """Give every translation of the unit a new text (see ``_moved``)."""
    for locale, (text, maps) in _translations(unit, locales, fmt in MONOLINGUAL).items():
        new = _moved(text, maps, position, locale or "fr", fmt, include_tags)
        target = next((t for key, t in unit.targets.items() if key.lower() == locale.lower()), None)
        if target is not None:
            target.text = new
        elif fmt == "tmx":
            continue  # a unit without a variant of the language has no place for it (and is told so)
        elif len(locales) > 1:
            unit.targets[locale] = TargetData(text=new)
        else:
            unit.target = new
    return unit


def _view(data, locales, mono, markup, given=False):
    """{unit id: {locale: described translation}}; ``given``: a changed
    document, whose single-language translations are its targets."""
    out = {}
    for unit_id, unit in data.items():
        if mono and given:
            tags = unit.tags
            maps = (tags.target_tag_map if tags else {}, tags.source_tag_map if tags else {})
            out[unit_id] = {"": _described(unit.target, maps, markup)}
        else:
            out[unit_id] = {locale: _described(text, maps, markup)
                            for locale, (text, maps) in _translations(unit, locales, mono).items()}
    return out


def _gathered(pairs, fmt, whole):
    """The units of a stream as a whole read of the file holds them."""
    data = _collect_items(pairs, "", False)
    if fmt == "xliff" and len(whole.target_locales) == 1 and whole.target_locale is not None:
        _collapse_single_target(data, whole.target_locales[0])
    return data


_QUOTED = r"'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\""
# An entry as a warning names it: its message, and its context where it has one.
_NAMED = re.compile(rf"({_QUOTED})(?: in context ({_QUOTED}))?")


def _left_for_their_format(caplog, original):
    """The ids of the catalogue entries a regeneration named as left for a
    placeholder of a checked format (all of them: the warning lists five),
    each found in the ``original`` document by the message and context
    that name it."""
    named = set()
    for record in caplog.records:
        message = record.getMessage()
        if "placeholder of the format their flags have gettext check" in message:
            listed = message.rpartition(" (")[2][:-1]
            assert not listed.endswith("...")
            named |= {(ast.literal_eval(context) if context else None, ast.literal_eval(message))
                      for message, context in _NAMED.findall(listed)}
    return [unit_id for unit_id, unit in original.data.items()
            if (unit.extensions.get("po_msgctxt"), unit.extensions.get("po_msgid")) in named
            or (None, unit_id) in named]


@pytest.mark.parametrize("include_tags", [False, True], ids=["tokens", "tags"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("name", list(FILES))
def test_every_changed_translation_lands(tmp_path, caplog, name, streamed, include_tags):
    fmt, filename, write = FILES[name]
    original = tmp_path / filename
    write(original)
    mono = fmt in MONOLINGUAL
    # What the new translations hold as markup reads back as markup; the rest is text.
    as_markup = include_tags and fmt in MARKUP_FORMATS
    whole = tesra.parse.file(str(original), include_tags=include_tags)
    locales = locales_of(whole)
    if streamed:
        source = tesra.stream.file(str(original), include_tags=include_tags)
        pairs = [(unit_id, _translate(position, unit, locales, fmt, include_tags))
                 for position, (unit_id, unit) in enumerate(source.items)]
        document = StreamingStructure(source_locale=source.source_locale, target_locale=source.target_locale,
                                      target_locales=source.target_locales, items=iter(pairs))
        # Gathered from copies: the stream regenerates its units as they came.
        given = _gathered(copy.deepcopy(pairs), fmt, whole)
    else:
        document = whole
        for position, unit in enumerate(document.data.values()):
            _translate(position, unit, locales, fmt, include_tags)
        given = document.data
    expected = _view(given, locales, mono, as_markup, given=True)
    assert expected, "a fixture without units tests nothing"
    added = {(unit_id, locale, code) for unit_id, code in ADDED_CODES.get(name, {}).items()
             for locale, (text, _) in _translations(given[unit_id], locales, mono).items() if TOKEN.search(text)}
    output = tmp_path / f"out-{filename}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        getattr(regen, fmt)(document, str(original), str(output))
    # A catalogue's entry whose new translation drops or swaps a placeholder
    # of a format gettext checks is left as it was, named.
    read = tesra.parse.file(str(original), include_tags=as_markup)
    left = _left_for_their_format(caplog, read)
    if left:
        kept = _view(read.data, locales, mono, as_markup)
        expected.update({unit_id: kept[unit_id] for unit_id in expected if unit_id.partition("[")[0] in left})
    if added:
        kept = _view(read.data, locales, mono, as_markup)
        for unit_id, locale, code in added:
            expected[unit_id][locale] = kept[unit_id][locale]
            assert re.search(r"cannot be written as the original's \(.*" + re.escape(
                f"'{unit_id}': the translation's inline code {code} is not one of the source's codes"), caplog.text)
    again = tesra.parse.file(str(output), include_tags=as_markup)
    assert _view(again.data, locales, mono, as_markup) == expected
    back = _gathered(tesra.stream.file(str(output), include_tags=as_markup).items, fmt, again)
    assert _view(back, locales, mono, as_markup) == expected
    if fmt in ("xliff", "tmx"):
        subprocess.run(["xmllint", "--noout", str(output)], check=True)


# A translation read from another format: the original written as each of
# the others, every translation changed there, and the original regenerated
# from the file read back.
OTHER_FORMATS = {"tmx": ("xliff",), "xliff": ("tmx", "xliff")}
CROSSING = {name: (fmt, filename, write) for name, (fmt, filename, write) in FILES.items() if fmt in OTHER_FORMATS}
CROSSING["xliff2-codes"] = ("xliff", "codes2.xlf", _write(TOOL_SHAPED["xliff2-codes-and-notes.xlf"]))
_IDENTITY = ("startRef", "id", "i", "x")


def _with_token(token, tag_map):
    return next((code for code in tag_map.values() if code.attributes.get("tesra.placeholder.token") == token), None)


def _own_code(code, source_map):
    """A code as the original writes it: its role, element, content and the
    id it is named by; one its source does not hold by its role and content
    alone (each format writes it its own way)."""
    kind = str(code.type.value).rpartition(".")[2]
    named = next(((key, code.attributes[key]) for key in _IDENTITY if code.attributes.get(key)), None)
    described = kind, code.original_name, code.original_text, named
    if not source_map or any(_own_code(other, {}) == described for other in source_map.values()):
        return described
    return "not in the source", kind, code.original_text


def _own_view(data, locales, units, given_maps=None):
    """{unit id: {locale: the translation with each token as the code it
    stands for}} of ``units``. Given the original's source codes of each
    unit (``given_maps``), a token stands for the source code of its token,
    else for its own code; read back, for the code of its token."""
    view = {}
    for unit_id in units:
        unit = data[unit_id]
        source_map = unit.tags.source_tag_map if unit.tags is not None else {}

        def code(found, target_map):
            token = found.group()
            own = _with_token(token, target_map) or _with_token(token, source_map)
            if given_maps is None:
                return repr(_own_code(own, source_map))
            # The source code it names (by role and id, as the other format
            # ties them), and the original's code in its place.
            kind = _own_code(own, {})
            named = [code for code in sorted(source_map.values(), key=lambda code: code.order)
                     if _own_code(code, {})[0] == kind[0] and _own_code(code, {})[3] == kind[3]]
            if not named:
                return repr(_own_code(own, given_maps[unit_id]))
            place = sorted(source_map.values(), key=lambda code: code.order).index(named[0])
            return repr(_own_code(sorted(given_maps[unit_id].values(), key=lambda code: code.order)[place], {}))
        view[unit_id] = {locale: TOKEN.sub(lambda found: code(found, maps[0]), text)
                         for locale, (text, maps) in _translations(unit, locales, False).items()}
    return view


@pytest.mark.parametrize("name, via", [
    pytest.param(name, via, id=f"{name}-via-{via}")
    for name, (fmt, _, _) in CROSSING.items() for via in OTHER_FORMATS[fmt]
])
def test_translation_from_another_format_lands_as_the_originals_codes(tmp_path, name, via):
    fmt, filename, write = CROSSING[name]
    original = tmp_path / filename
    write(original)
    whole = tesra.parse.file(str(original))
    locales = locales_of(whole)
    other = tmp_path / f"other.{'xlf' if via == 'xliff' else via}"
    getattr(tesra.write, via)(whole, str(other))
    document = tesra.parse.file(str(other))
    for position, unit in enumerate(document.data.values()):
        _translate(position, unit, locales, via, False)
    # Each token stands for the original's own code, as its source holds it.
    # (Units of no codes, and those the other format names otherwise, are not this test's.)
    source_maps = {
        unit_id: unit.tags.source_tag_map for unit_id, unit in whole.data.items()
        if unit.tags is not None and unit.tags.source_tag_map and unit_id in document.data
        and document.data[unit_id].source == unit.source
    }
    if not source_maps:
        pytest.skip("no unit of inline codes")
    expected = _own_view(document.data, locales, source_maps, source_maps)
    output = tmp_path / f"out-{filename}"
    getattr(regen, fmt)(document, str(original), str(output))
    subprocess.run(["xmllint", "--noout", str(output)], check=True)
    assert _own_view(tesra.parse.file(str(output)).data, locales, source_maps) == expected
