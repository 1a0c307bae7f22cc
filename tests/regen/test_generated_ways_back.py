"""Every original format that holds codes or placeholders, carried through
every way back to it (the default catalogue, the catalogue of tokens, the
library's XLIFF and TMX; ids kept, renumbered and removed), edited every way
a translator edits (codes kept, moved, reordered, doubled, dropped, a code
added, the source copied, a token mangled) and regenerated whole, streamed
and async. Each unit comes back as its own translation with every code where
the translator put it, or is left as it was and named; never with a literal
token, never with a code in another code's place.

What is expected is worked out from what the carrying file holds: a way
that keeps a trace of every code (a token, a code element, a content that
cannot be mistaken) must bring the translation back; one that lost a code,
or holds one twice, one of nothing or a broken token, must leave the unit."""

from __future__ import annotations

import dataclasses
import functools
import inspect
import json
import pathlib
import re
import shutil
import subprocess
from collections.abc import Callable

import polib
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tesra
from tesra.data.structure import BaseStructure, PluralCategory, TargetData
from tesra.parse.write import regen
from tests.conftest import check_xml
from tests.po.catalogue_check import msgfmt_check
from tests.regen.routes import Told, as_generator, by_every_route, regenerate

ROUTES = ["whole", "streamed", "async"]


@pytest.fixture(autouse=True)
def _a_stream_s_marks_reached(monkeypatch):
    """A stream's look-up as it goes past its marks, reached by these few
    units: each unit read ahead packed and written to the spool's database
    at once, the stream's keys marked on the first look-up that reads ahead,
    in a table so small that its keys share its bytes."""
    from tesra.exporters.regen import provider, unit_index, unit_store

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", 1)
    monkeypatch.setattr(provider, "_MARK_AT", 0)  # the window is packed before it is weighed
    monkeypatch.setattr(unit_index, "_KEY_MARK_BITS", 1 << 6)


@dataclasses.dataclass(frozen=True)
class Piece:
    """One end of a code (``o``pening, ``c``losing) or a ``s``tandalone code of a
    source: ``markup`` as the original spells it, ``shown`` as a catalogue
    without tokens shows it ("" where it shows nothing), ``traced`` whether
    that showing cannot be mistaken, ``in_text`` whether the original holds
    it as text (a placeholder found in the text, not an element)."""

    role: str
    code: int
    markup: str
    shown: str
    traced: bool
    in_text: bool = False


def _ph(code, markup, shown, traced=True, in_text=False):
    return Piece("s", code, markup, shown, traced, in_text)


def _pair(code, opening, closing, shown=("", ""), traced=False):
    return (Piece("o", code, opening, shown[0], traced), Piece("c", code, closing, shown[1], traced))


def _bold(code, tag="b", markup="xliff1"):
    if markup == "tmx":
        attributes = f'i="{code}" x="{code}"'
        return _pair(code, f"<bpt {attributes}>&lt;{tag}&gt;</bpt>", f'<ept i="{code}">&lt;/{tag}&gt;</ept>',
                     (f"<{tag}>", f"</{tag}>"), True)
    return _pair(code, f'<bpt id="{code}">&lt;{tag}&gt;</bpt>', f'<ept id="{code}">&lt;/{tag}&gt;</ept>',
                 (f"<{tag}>", f"</{tag}>"), True)


def _source(*items):
    flat = []
    for item in items:
        flat.extend(item if isinstance(item, tuple) else [item])
    return tuple(flat)


# format -> shape -> the source of the unit under test.
SOURCES = {
    "xliff1": {
        "placeholders": _source("Copy ", _ph(1, '<ph id="1">%s</ph>', "%s"), " to ",
                                _ph(2, '<ph id="2">%d</ph>', "%d"), " now"),
        "pair-and-placeholder": _source("Press ", _bold(1)[0], "here", _bold(1)[1], " or ",
                                        _ph(2, '<ph id="2">%s</ph>', "%s"), " now"),
        "two-pairs": _source("Use ", _bold(1)[0], "one", _bold(1)[1], " and ", _bold(2, "i")[0], "two",
                             _bold(2, "i")[1], " ok"),
        "g-and-x": _source("Save ", _pair(1, '<g id="1">', "</g>")[0], "file", _pair(1, '<g id="1">', "</g>")[1],
                           " and", _ph(2, '<x id="2"/>', "", False), " now"),
        "plain": _source("Save the file now"),
        # Two codes a catalogue without tokens shows alike: either may stand for the other.
        "same-content": _source("Copy ", _ph(1, '<ph id="1">%s</ph>', "%s"), " to ",
                                _ph(2, '<ph id="2">%s</ph>', "%s"), " now"),
    },
    "xliff2": {
        "ph-and-pc": _source("Press ", _ph(1, '<ph id="1"/>', "", False), " and ",
                             _pair(2, '<pc id="2">', "</pc>")[0], "here", _pair(2, '<pc id="2">', "</pc>")[1], " now"),
        "sc-ec": _source("Use ", _pair(1, '<sc id="1"/>', '<ec startRef="1"/>')[0], "one",
                         _pair(1, '<sc id="1"/>', '<ec startRef="1"/>')[1], " and ",
                         _pair(2, '<sc id="2"/>', '<ec startRef="2"/>')[0], "two",
                         _pair(2, '<sc id="2"/>', '<ec startRef="2"/>')[1], " ok"),
    },
    "tmx": {
        "placeholders": _source("Copy ", _ph(1, '<ph x="1">%s</ph>', "%s"), " to ",
                                _ph(2, '<ph x="2">%d</ph>', "%d"), " now"),
        "two-pairs": _source("Use ", _bold(1, "b", "tmx")[0], "one", _bold(1, "b", "tmx")[1], " and ",
                             _bold(2, "i", "tmx")[0], "two", _bold(2, "i", "tmx")[1], " ok"),
    },
    "html": {
        "two-pairs": _source("Use ", _pair(1, "<b>", "</b>")[0], "one", _pair(1, "<b>", "</b>")[1], " and ",
                             _pair(2, "<i>", "</i>")[0], "two", _pair(2, "<i>", "</i>")[1], " ok"),
        "placeholders": _source("Copy ", _ph(1, "%s", "%s", in_text=True), " to ", _ph(2, "%d", "%d", in_text=True),
                                " now"),
    },
    "json": {
        "placeholders": _source("Copy ", _ph(1, "{{file}}", "{{file}}", in_text=True), " to ",
                                _ph(2, "{{folder}}", "{{folder}}", in_text=True), " now"),
    },
    "po": {
        "placeholders": _source("Copy ", _ph(1, "%1$s", "%1$s", in_text=True), " to ",
                                _ph(2, "%2$d", "%2$d", in_text=True), " now"),
    },
}

KIND = {"xliff1": "xliff", "xliff2": "xliff", "tmx": "tmx", "html": "html", "json": "json_i18n", "po": "po"}
SUFFIX = {"xliff1": "xlf", "xliff2": "xlf", "tmx": "tmx", "html": "html", "json": "json", "po": "po"}
# The name a warning gives the unit under test, and the plain unit beside it.
UNIT_NAME = {"xliff1": "'u0'", "xliff2": "'u0'", "tmx": "'u0'", "html": "html:p:0", "json": "'k0'", "po": None}
PLAIN, PLAIN_TRANSLATED = "Plain words", "Mots simples"

WAYS = ["default", "default-renumbered", "default-removed", "tokens", "tokens-renumbered", "tokens-removed",
        "xliff", "tmx", "tmx-without-tuids"]
# The ways whose carrying file holds the codes as its own elements.
INTERCHANGE_WAYS = ("xliff", "tmx", "tmx-without-tuids")
EDITS = ["kept", "moved", "reordered", "doubled", "dropped", "added", "copied", "mangled"]


def _render(items, spell):
    return "".join(item if isinstance(item, str) else spell(item) for item in items)


def _pieces(source):
    return [item for item in source if not isinstance(item, str)]


def _original(fmt, source):
    text = _render(source, lambda piece: piece.markup)
    if fmt == "xliff1":
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n<file original="f" source-language="en" '
                'target-language="fr" datatype="plaintext"><body>\n'
                f'<trans-unit id="u0"><source>{text}</source></trans-unit>\n'
                f'<trans-unit id="u1"><source>{PLAIN}</source></trans-unit>\n</body></file></xliff>\n')
    if fmt == "xliff2":
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" '
                'xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr">\n<file id="f">\n'
                f'<unit id="u0"><segment><source>{text}</source></segment></unit>\n'
                f'<unit id="u1"><segment><source>{PLAIN}</source></segment></unit>\n</file></xliff>\n')
    if fmt == "tmx":
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="x" '
                'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" srclang="en" '
                'datatype="plaintext"/>\n<body>\n'
                f'<tu tuid="u0"><tuv xml:lang="en"><seg>{text}</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>\n'
                f'<tu tuid="u1"><tuv xml:lang="en"><seg>{PLAIN}</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>\n'
                '</body></tmx>\n')
    if fmt == "html":
        return f"<html><body><p>{text}</p><p>{PLAIN}</p></body></html>"
    if fmt == "json":
        return json.dumps({"k0": text, "k1": PLAIN}, ensure_ascii=False)
    return ('msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
            f'#, c-format\nmsgid "{text}"\nmsgstr ""\n\nmsgid "{PLAIN}"\nmsgstr ""\n')


def _parse_original(fmt, path):
    kind = KIND[fmt]
    if kind in ("html", "json_i18n", "po"):
        return getattr(tesra.parse, kind)(str(path), "en", "fr", progress=False)
    if kind == "tmx":
        return tesra.parse.tmx(str(path), target_language="fr", progress=False)
    return tesra.parse.xliff(str(path), progress=False)


# --- the translator's edits, on the source's items ---------------------------

def _words(items):
    return [re.sub(r"[A-Za-z]+", lambda match: "Q" + match.group(), item) if isinstance(item, str) else item
            for item in items]


def _code_spans(items):
    """Each code of the items as (first index, last index): a standalone, or a
    pair with what it holds."""
    spans, opened = [], {}
    for index, item in enumerate(items):
        if isinstance(item, str):
            continue
        if item.role == "s":
            spans.append((index, index))
        elif item.role == "o":
            opened[item.code] = index
        else:
            spans.append((opened.pop(item.code), index))
    return sorted(spans)


def _applies(edit, way, source):
    spans = _code_spans(list(source))
    if edit == "reordered" and len(spans) < 2:
        return False
    if edit == "mangled":
        return way.startswith("tokens") and bool(spans)
    if edit == "added":
        # (A catalogue shows a plain source's added code as the text it is.)
        return not way.startswith("default") and (bool(spans) or way in INTERCHANGE_WAYS)
    return bool(spans) or edit in ("kept", "copied")


EXTRA = object()  # a code the source lacks
MANGLED = object()  # a token broken by the translator


def _edited(edit, source):
    items = _words(list(source))
    spans = _code_spans(items)
    if edit in ("kept", "copied", "added", "mangled"):
        if edit == "copied":
            return list(source)
        if edit == "added":
            return items[:1] + [EXTRA] + items[1:]
        if edit == "mangled":
            first = spans[0][0]
            return items[:first] + [MANGLED] + items[first + 1:]
        return items
    first, last = spans[0]
    code = items[first:last + 1]
    rest = items[:first] + items[last + 1:]
    if edit == "moved":
        return rest + [" "] + code
    if edit == "dropped":
        return items[:first] + [item for item in code if isinstance(item, str)] + items[last + 1:]
    if edit == "doubled":
        return items + [" "] + code
    second_first, second_last = spans[1]
    second = items[second_first:second_last + 1]
    return items[:first] + second + items[last + 1:second_first] + code + items[second_last + 1:]


WRITTEN, LEFT, TWICE, ADDED = "written", "left", "twice", "added"


def _expected(fmt, way, edit, source):
    """What becomes of the unit: its translation written as the translator
    left it, the unit left and named, or (a code the source lacks put in by
    the translator, in a file that holds codes as elements) written with
    that code beside the source's, or the unit left and named where the
    original's format cannot take it."""
    in_text = bool(_pieces(source)) and all(piece.in_text for piece in _pieces(source))
    if in_text and (edit == "doubled" or (edit == "dropped" and fmt != "po")):
        # Placeholders the original holds as text: what the translator made
        # of them is the translation, as long as a catalogue's format check
        # would take it (a c-format message must keep each argument).
        return WRITTEN
    if way in INTERCHANGE_WAYS and not in_text:
        # The codes are elements of the carrying file: the translator's
        # edits are plain to see. A code written twice is written so where
        # the original's format holds it twice (a memory), else its unit is left.
        return {"doubled": TWICE, "added": ADDED}.get(edit, WRITTEN)
    if edit in ("doubled", "dropped", "added", "mangled"):
        return LEFT
    if way.startswith("default") and not all(piece.traced for piece in _pieces(source)):
        return LEFT
    return WRITTEN


# --- the carrying files -----------------------------------------------------

def _as_told(way, source, translation):
    """The translation as the carrying file tells it: a catalogue without
    tokens shows two codes of one content alike, so they stand in the
    source's order wherever the translator put them."""
    if not way.startswith("default"):
        return translation
    alike = {}
    for piece in _pieces(source):
        alike.setdefault(piece.shown, []).append(piece)
    alike = {shown: pieces for shown, pieces in alike.items() if len(pieces) > 1}
    told = []
    for item in translation:
        if isinstance(item, Piece) and alike.get(item.shown):
            item = alike[item.shown].pop(0)
        told.append(item)
    return told


def _token(source, piece):
    return "{TESRA_P%d}" % (_pieces(source).index(piece) + 1)


def _catalogue_text(way, source, translation, tokened=True):
    if way.startswith("tokens") and tokened:
        def spell(piece):
            if piece is EXTRA:
                return "{TESRA_P9}"
            if piece is MANGLED:
                return "{TESRA_P1"
            return _token(source, piece)
    else:
        def spell(piece):
            return "%x" if piece is EXTRA else piece.shown
    return _render(translation, spell)


def _with_ids(path, way):
    """The catalogue's id lines as written, each naming the next entry's
    unit, or removed."""
    text = path.read_text(encoding="utf-8")
    if way.endswith("-removed"):
        text = re.sub(r"^#\. tesra_unit_id\S*\n", "", text, flags=re.M)
    elif way.endswith("-renumbered"):
        ids = re.findall(r"^#\. (tesra_unit_id\S*)$", text, flags=re.M)
        shifted = iter(ids[1:] + ids[:1])
        text = re.sub(r"^#\. tesra_unit_id\S*$", lambda match: "#. " + next(shifted), text, flags=re.M)
    path.write_text(text, encoding="utf-8")


def _through_catalogue(tmp_path, way, document, source, translation, edit):
    catalogue = tmp_path / "carry.po"
    tesra.write.po(document, str(catalogue), resolve_placeholders=not way.startswith("tokens"))
    po = polib.pofile(str(catalogue))
    for entry in po:
        if entry.msgid == PLAIN:
            entry.msgstr = PLAIN_TRANSLATED
            continue
        # A catalogue keeps a catalogue's own placeholders as they are, with
        # tokens or without.
        tokened = entry.msgid != _catalogue_text(way, source, source, False)
        assert entry.msgid == _catalogue_text(way, source, source, tokened), entry.msgid
        if not tokened and edit == "mangled":
            pytest.skip("no token to mangle")
        entry.msgstr = _catalogue_text(way, source, translation, tokened)
        if "fuzzy" in entry.flags:
            entry.flags.remove("fuzzy")
    po.save(str(catalogue))
    _with_ids(catalogue, way)
    return catalogue, "po"


_ELEMENT = re.compile(r"<(?:bx|ex|x|ph|bpt|ept|it)\b[^>]*/>|<(ph|bpt|ept|it)\b[^>]*>.*?</\1>")


def _through_interchange(tmp_path, way, document, source, translation, edit):
    kind = way.split("-")[0]
    carry = tmp_path / f"carry.{kind}"
    getattr(tesra.write, kind)(document, str(carry))
    text = carry.read_text(encoding="utf-8")
    if way == "tmx-without-tuids":
        # Another tool's memory: each unit known by its text alone.
        text = re.sub(r' tuid="[^"]*"', "", text)
    segment = r"<source>(.*?)</source>" if way == "xliff" else r'<tuv xml:lang="en[^"]*">\s*<seg>(.*?)</seg>'
    spelt = [found for found in re.findall(segment, text, flags=re.S) if PLAIN not in found][0]
    elements = iter(match.group() for match in _ELEMENT.finditer(spelt))
    by_piece = {id(piece): (piece.markup if piece.in_text else next(elements)) for piece in _pieces(source)}
    assert next(elements, None) is None, spelt

    def spell(piece):
        if piece is EXTRA:
            return '<ph id="c99">%x</ph>' if way == "xliff" else '<ph x="99">%x</ph>'
        return by_piece[id(piece)]
    target = _render(translation, spell)
    if way == "xliff":
        text = text.replace(f"<source>{spelt}</source>", f"<source>{spelt}</source><target>{target}</target>")
        text = text.replace(f"<source>{PLAIN}</source>", f"<source>{PLAIN}</source><target>{PLAIN_TRANSLATED}</target>")
    else:
        for seg, translated in ((spelt, target), (PLAIN, PLAIN_TRANSLATED)):
            text = re.sub(re.escape(f"<seg>{seg}</seg>") + r"\s*</tuv>",
                          lambda match: match.group() + f'<tuv xml:lang="fr"><seg>{translated}</seg></tuv>', text)
    carry.write_text(text, encoding="utf-8")
    return carry, kind


def _read_carry(path, kind, route):
    reader = tesra.stream if route == "streamed" else tesra.parse
    quiet = {} if route == "streamed" else {"progress": False}
    if kind == "po":
        return reader.po(str(path), **quiet)
    if kind == "tmx":
        return reader.tmx(str(path), target_language="fr", **quiet)
    return reader.xliff(str(path), **quiet)


# --- what came back ---------------------------------------------------------

def _written(fmt, output):
    """The unit's translation as written (its markup), and the plain unit's;
    None where nothing was written."""
    text = output.read_text(encoding="utf-8")
    if fmt in ("xliff1", "xliff2"):
        found = {}
        for unit_id, body in re.findall(r'<(?:trans-unit|unit) id="(u\d)"[^>]*>(.*?)</(?:trans-unit|unit)>', text,
                                        flags=re.S):
            target = re.search(r"<target[^>]*>(.*?)</target>", body, flags=re.S)
            found[unit_id] = target.group(1) if target else None
        return found["u0"], found["u1"]
    if fmt == "tmx":
        found = {}
        for unit_id, body in re.findall(r'<tu tuid="(u\d)"[^>]*>(.*?)</tu>', text, flags=re.S):
            target = re.search(r'<tuv xml:lang="fr"[^>]*><seg>(.*?)</seg>', body, flags=re.S)
            found[unit_id] = target.group(1) if target else None
        return found["u0"], found["u1"]
    if fmt == "html":
        first, second = re.findall(r"<p>(.*?)</p>", text, flags=re.S)
        return first, second
    if fmt == "json":
        values = json.loads(text)
        return values["k0"], values["k1"]
    po = polib.pofile(text)
    (coded,) = [entry for entry in po if entry.msgid != PLAIN]
    (plain,) = [entry for entry in po if entry.msgid == PLAIN]
    return coded.msgstr or None, plain.msgstr or None


def _left_as(fmt, source):
    """What the unit reads when it is left as it was."""
    if fmt in ("html", "json"):
        return _render(source, lambda piece: piece.markup)
    return None


def _regenerate(fmt, document, original, output, route):
    kind = KIND[fmt]
    regenerate(kind, document, original, output, route,
               **({"target_locale": "fr"} if kind in ("tmx", "json_i18n", "po") else {}))


def _check(tmp_path, fmt, source, way, edit, route):
    original = tmp_path / f"original.{SUFFIX[fmt]}"
    original.write_text(_original(fmt, source), encoding="utf-8")
    document = _parse_original(fmt, original)
    translation = _edited(edit, source)
    carry = _through_interchange if way in INTERCHANGE_WAYS else _through_catalogue
    carried, kind = carry(tmp_path, way, document, source, translation, edit)
    output = tmp_path / f"out.{SUFFIX[fmt]}"
    expected = _expected(fmt, way, edit, source)
    name = UNIT_NAME[fmt] or repr(_render(source, lambda piece: piece.markup))
    with Told() as told:
        _regenerate(fmt, _read_carry(carried, kind, route), original, output, route)
    warnings = told.messages
    written, plain = _written(fmt, output)
    raw = output.read_text(encoding="utf-8")
    assert "TESRA" not in raw, raw
    assert plain == PLAIN_TRANSLATED, raw
    if fmt in ("xliff1", "xliff2", "tmx"):
        check_xml(output)
    if fmt == "po":
        msgfmt_check(output)
    if expected in (TWICE, ADDED) and written == _left_as(fmt, source):
        # A code the original's format cannot take leaves the unit, named with the reason.
        reason = {ADDED: "not one of the source's codes", TWICE: "stands in it more than once"}[expected]
        assert [message for message in warnings if name in message and reason in message], (name, warnings)
    elif expected in (WRITTEN, TWICE):
        assert written == _render(_as_told(way, source, translation), lambda piece: piece.markup), (raw, warnings)
    elif expected == ADDED and written != _left_as(fmt, source):
        # Written with every code of the source where the translator put it,
        # and the one the translator added beside them.
        codes = re.findall(r"<[^>]*>", written or "")
        assert written is not None and len(codes) > len(re.findall(r"<[^>]*>", _render(source, lambda piece: piece.markup))), (raw, warnings)
        assert all(piece.markup in written for piece in _pieces(source)), (raw, warnings)
    else:
        assert written == _left_as(fmt, source), (raw, warnings)
        assert [message for message in warnings if name in message], (name, warnings)


# Faults this table shows that are not mended yet: each case fails until it is.
KNOWN = {
}


def _case(fmt, shape, way, edit):
    known = KNOWN.get((fmt, edit))
    marks = [pytest.mark.xfail(reason=known, strict=True)] if known else []
    return pytest.param(fmt, shape, way, edit, marks=marks, id="-".join((fmt, shape, way, edit)))


# A page's paragraphs are found by the ids of their places alone: a memory
# without ids carries none back to it.
CASES = [_case(fmt, shape, way, edit) for fmt, shapes in SOURCES.items() for shape in shapes for way in WAYS
         for edit in EDITS if _applies(edit, way, SOURCES[fmt][shape])
         and not (fmt == "html" and way == "tmx-without-tuids")]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("fmt", "shape", "way", "edit"), CASES)
def test_each_unit_comes_back_with_its_codes_where_the_translator_put_them_or_is_left(
        tmp_path, fmt, shape, way, edit, route):
    _check(tmp_path, fmt, SOURCES[fmt][shape], way, edit, route)


# --- the same, over sources and edits drawn at random -----------------------

_CONTENTS = ["%s", "%d", "%u", "%f"]
_TAGS = ["b", "i", "u", "em"]


@st.composite
def _sources(draw):
    """A source of words and codes as an XLIFF 1.2 or a TMX original holds
    them: placeholders of distinct contents, pairs of distinct tags, and in
    XLIFF 1.2 also codes a catalogue shows nothing of."""
    fmt = draw(st.sampled_from(["xliff1", "tmx"]))
    words = st.sampled_from(["alpha", "beta", "gamma", "delta"])
    kinds = ["ph", "pair"] + (["g", "x"] if fmt == "xliff1" else [])
    items = [draw(words).capitalize() + " "]
    contents, tags = iter(_CONTENTS), iter(_TAGS)
    for code in range(1, draw(st.integers(1, 4)) + 1):
        kind = draw(st.sampled_from(kinds))
        if kind == "ph":
            content = next(contents, None)
            if content is None:
                continue
            markup = f'<ph id="{code}">{content}</ph>' if fmt == "xliff1" else f'<ph x="{code}">{content}</ph>'
            items.append(_ph(code, markup, content))
        elif kind == "x":
            items.append(_ph(code, f'<x id="{code}"/>', "", False))
        else:
            if kind == "g":
                pair = _pair(code, f'<g id="{code}">', "</g>")
            else:
                tag = next(tags, None)
                if tag is None:
                    continue
                pair = _bold(code, tag, fmt)
            items.extend([pair[0], draw(words), pair[1]])
        items.append(" " + draw(words))
    return fmt, _source(*items)


@settings(max_examples=60, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(drawn=_sources(), way=st.sampled_from(WAYS), edit=st.sampled_from(EDITS),
       route=st.sampled_from(ROUTES))
def test_any_source_and_edit_comes_back_as_the_carrying_file_tells(tmp_path_factory, drawn, way, edit, route):
    fmt, source = drawn
    if not _applies(edit, way, source):
        return
    _check(tmp_path_factory.mktemp("drawn"), fmt, source, way, edit, route)


# --- whole documents: files repeated, several languages, plurals, contexts
# and references, and streams long enough to reach a look-up's marks -------

# "whole-host": a whole document whose records the host splices every one
# of, as it does the first (the engine takes the others over otherwise).
DOCUMENT_ROUTES = ["whole", "whole-host", "streamed", "generator", "async"]
FILLERS = 120  # plain units around those under test, for a stream's look-ahead to pass over


@dataclasses.dataclass(frozen=True)
class Staged:
    """An original of many units, how its translator translates it, and
    what each place of the output must hold (None: no translation), with the
    names a warning must give (units left). ``made_from``: the original's
    former version the translation was made from, where its records' texts
    moved since (their ids kept)."""

    original: str
    suffix: str
    kind: str
    translated: Callable[[pathlib.Path, pathlib.Path], BaseStructure]
    read: Callable[[pathlib.Path], dict]
    expected: dict
    left: tuple[str, ...] = ()
    locale: str | None = None
    made_from: str | None = None
    refused: bool = False


def _fillers(count):
    return [(f"f{number}", f"Filler number {number}") for number in range(count)]


def _moved(units):
    """``units`` as a later original holds them: within each run of eight,
    each place holds what stood three places after it, so that the unit of
    a record's id was read from another text, and the one of its own text
    stands a few units further on in the memory."""
    moved = list(units)
    for start in range(0, len(units) - 7, 8):
        for place in range(8):
            moved[start + place] = (units[start + place][0], units[start + (place + 3) % 8][1])
    return moved


def _xliff_of(files, said=None):
    """An XLIFF 1.2 of ``files``: (target language, [(id, source), ...]);
    translated where ``said(language, id, source)`` gives a text."""
    def unit(language, unit_id, source):
        target = None if said is None else said(language, unit_id, source)
        return (f'<trans-unit id="{unit_id}"><source>{source}</source>'
                + ("" if target is None else f"<target>{target}</target>") + "</trans-unit>\n")
    body = "".join(
        f'<file original="f" source-language="en" target-language="{language}" datatype="plaintext"><body>\n'
        + "".join(unit(language, unit_id, source) for unit_id, source in units)
        + "</body></file>\n" for language, units in files)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            f'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n{body}</xliff>\n')


def _xliff_targets(path):
    """Each file's targets by (file number, unit id)."""
    found = {}
    for number, body in enumerate(re.findall(r"<file\b.*?</file>", path.read_text(encoding="utf-8"), flags=re.S)):
        for unit_id, unit in re.findall(r'<trans-unit id="([^"]+)"[^>]*>(.*?)</trans-unit>', body, flags=re.S):
            target = re.search(r"<target[^>]*>(.*?)</target>", unit, flags=re.S)
            found[number, unit_id] = target.group(1) if target else None
    return found


def _targets_set(texts):
    """A translation of an original's whole read: each unit's targets as
    ``texts(id, source)`` gives them ({language: text})."""
    def translated(tmp_path, original):
        document = tesra.parse.file(str(original))
        for unit_id, unit in document.data.items():
            unit.targets = {language: TargetData(text=text) for language, text in texts(unit_id, unit.source).items()}
        return document
    return translated


SUBJECTS = [("u0", "Open the file"), ("u1", "Close it")]


def _one_file(fillers, moved=False):
    """An XLIFF of one file of plain units, every one translated: each
    record takes the translation of its own text."""
    former = _fillers(fillers) + SUBJECTS
    units = _moved(former) if moved else former
    expected = {(0, unit_id): f"{source} ·fr" for unit_id, source in units}
    return Staged(_xliff_of([("fr", units)]), "xlf", "xliff", _targets_set(lambda _, source: {"fr": f"{source} ·fr"}),
                  _xliff_targets, expected, made_from=_xliff_of([("fr", former)]))


def _twins(translated, fillers, moved=False):
    """An XLIFF holding its one file twice, in its own language: ``both``
    copies translated alike, or only the first (``once``; the memory's
    order of the twins is its own). Which copy takes a translation follows
    the original: its first copy, never the untranslated twin's place."""
    former = _fillers(fillers) + SUBJECTS
    units = _moved(former) if moved else former
    original = _xliff_of([("fr", units), ("fr", units)])

    def texts(unit_id, source):
        return {} if translated == "once" and unit_id.startswith("1:") else {"fr": f"{source} ·fr"}
    expected = {(number, unit_id): None if number and translated == "once" else f"{source} ·fr"
                for number in (0, 1) for unit_id, source in units}
    return Staged(original, "xlf", "xliff", _targets_set(texts), _xliff_targets, expected,
                  made_from=_xliff_of([("fr", former), ("fr", former)]))


def _languages(asked, fillers, moved=False, alike=False):
    """An XLIFF of a ``de`` and an ``fr`` file of the same units (a file
    split by target locale), translated into both but for one unit that
    only French has: each file takes its own language, or every file the
    locale asked for (the language written); a unit left for want of its
    language is named. ``alike``: every unit reads the same, so that only its id tells
    a later copy's unit."""
    former = _fillers(fillers) + SUBJECTS + [("u2", "Only in French")]
    if alike:
        former = [(unit_id, "Same words") for unit_id, _ in former]
    units = _moved(former) if moved else former

    def said(language, unit_id, source):
        if language == "de" and unit_id == "u2":
            return None
        return f"{unit_id if alike else source} ·{language}"

    original = _xliff_of([("de", units), ("fr", units)])

    def translated(tmp_path, former_path):
        # Translated in each file, read whole as one unit of both languages
        # under its first copy's id: the later copy's own id names none.
        path = tmp_path / "translated.xlf"
        path.write_text(_xliff_of([("de", former), ("fr", former)], said), encoding="utf-8")
        return path
    # A locale asked for is the language written, into every file alike.
    expected = {}
    for number, language in enumerate(("de", "fr")):
        written_in = asked or language
        for unit_id, source in units:
            expected[number, unit_id] = said(written_in, unit_id, source)
    return Staged(original, "xlf", "xliff", translated, _xliff_targets, expected,
                  left=("'u2'",) if asked is None else (), locale=asked,
                  made_from=_xliff_of([("de", former), ("fr", former)]))


def _page(asked, fillers, moved=False):
    """A page regenerated from a translation into ``de`` and ``fr``: French
    where it is asked for; refused as a whole without a locale (which of
    the languages it is in, the page does not tell)."""
    former = [source for _, source in _fillers(fillers) + SUBJECTS]
    texts = [source for _, source in _moved(list(enumerate(former)))] if moved else former

    def page(paragraphs):
        return "<html><body>" + "".join(f"<p>{text}</p>" for text in paragraphs) + "</body></html>"
    expected = {number: f"{text} ·fr" for number, text in enumerate(texts)}
    return Staged(page(texts), "html", "html",
                  _targets_set(lambda _, source: {language: f"{source} ·{language}" for language in ("de", "fr")}),
                  lambda path: dict(enumerate(re.findall(r"<p>(.*?)</p>", path.read_text(encoding="utf-8")))),
                  expected, locale=asked, made_from=page(former), refused=asked is None)


PO_HEADER = ('msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
             '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n')
# (references, context, message, plural, the translation of each form)
PO_ENTRIES = [
    ("cal.c:3", "month", "May", None, ["Mai"]),
    ("perm.c:4", None, "May", None, ["Peut"]),
    ("a.c:1", "files", "%d file", "%d files", ["%d fichier", "%d fichiers"]),
    ("b.c:2", None, "%d file", "%d files", ["%d dossier", "%d dossiers"]),
]
# A translation's rule of three forms, the last two both of French's ``other``.
THREE_FORMS = "nplurals=3; plural=(n <= 1 ? 0 : n == 2 ? 1 : 2);"


def _po_of(entries, translated=False):
    blocks = []
    for references, context, message, plural, forms in entries:
        lines = [f"#: {references}", "#, c-format" if "%" in message else None,
                 f'msgctxt "{context}"' if context else None, f'msgid "{message}"']
        if plural:
            lines.append(f'msgid_plural "{plural}"')
            lines.extend(f'msgstr[{number}] "{form if translated else ""}"' for number, form in enumerate(forms))
        else:
            lines.append(f'msgstr "{forms[0] if translated else ""}"')
        blocks.append("\n".join(line for line in lines if line))
    return PO_HEADER + "\n\n".join(blocks) + "\n"


def _po_written(path):
    """Each entry's translation by (context, message): its text, or its
    forms; None where it has none; marked where the entry is fuzzy."""
    found = {}
    for entry in polib.pofile(path.read_text(encoding="utf-8")):
        if entry.msgid_plural:
            value = tuple(entry.msgstr_plural[number] for number in sorted(entry.msgstr_plural))
            value = value if any(value) else None
        else:
            value = entry.msgstr or None
        found[entry.msgctxt, entry.msgid] = ("fuzzy", value) if "fuzzy" in entry.flags else value
    return found


def _catalogue(twice, fillers, moved=False):
    """A catalogue whose message ``May`` and plural ``%d file`` stand each in
    a context and without one, each entry with its own references, among
    plain entries; translated as a whole (``own``), or carried in a memory
    holding its file twice (``alike``; ``differing``: the second copy says
    "Maien" for the month, so that entry, whose references pick out two
    translations, is left)."""
    # The plain entries in a context each: their ids are their places.
    plain = [(f"fill.c:{number}", "fill", source, None, [f"{source} ·fr"])
             for number, (_, source) in enumerate(_fillers(fillers))]
    former = plain + PO_ENTRIES
    entries = [entry for _, entry in _moved([(None, entry) for entry in plain])] + PO_ENTRIES if moved else former

    def translated(tmp_path, original):
        path = tmp_path / "translated.po"
        path.write_text(_po_of(former, translated=True), encoding="utf-8")
        return path
    expected = {(context, message): (tuple(forms) if plural else forms[0])
                for _, context, message, plural, forms in entries}
    left = ()
    if twice == "differing":
        expected["month", "May"] = None
        left = ("'May' in context 'month'",)  # the month's entry, named by its message and context
    return Staged(_po_of(entries), "po", "po", translated, _po_written, expected, left)


def _other_named_twice(fillers, moved=False):
    """The catalogue translated under a rule of three forms, the last two
    both French's "other", each naming it in words of its own (a file that
    names each form's category): neither is the translation's "other", so
    the original's second form, which holds it, is left without one: the
    entry is written fuzzy with the forms it has, and told."""
    staged = _catalogue(None, fillers, moved)

    def translated(tmp_path, original):
        text = staged.translated(tmp_path, original).read_text(encoding="utf-8")
        text = re.sub(r"nplurals=2; plural=\(n > 1\);", THREE_FORMS, text)
        text = re.sub(r'(msgstr\[1\] "([^"]*)")', r'\1\nmsgstr[2] "\2 (b)"', text)
        path = tmp_path / "translated.po"
        path.write_text(text, encoding="utf-8")
        document = tesra.parse.file(str(path))
        for unit in document.data.values():
            if unit.plural is not None and unit.plural.category is None:
                unit.plural.category = PluralCategory.OTHER
        return document
    expected = dict(staged.expected)
    for key in (("files", "%d file"), (None, "%d file")):
        expected[key] = (expected[key][0], f"{expected[key][1]} (b)")
    return dataclasses.replace(staged, translated=translated, expected=expected, left=("'%d file' in context 'files'", "'%d file'"))


def _shared_location(fillers):
    """A JSON original two of whose keys share one location (``.a.b.c``),
    each text of it standing elsewhere too, translated otherwise there:
    only its location and its text together tell a key's entry, for the
    second key as for the first; carried by the tool's catalogue, whose
    ids name no key."""
    keys = {f"f{number}": f"Filler number {number}" for number in range(fillers)}
    keys.update({"a": {"b.c": "X"}, "a.b": {"c": "Y"}, "x": "X", "y": "Y"})
    expected = {**{key: f"{value} ·fr" for key, value in keys.items() if key.startswith("f")},
                "a": {"b.c": "X geteilt"}, "a.b": {"c": "Y geteilt"}, "x": "X eigen", "y": "Y eigen"}

    def translated(tmp_path, original):
        template = tmp_path / "template.pot"
        subprocess.run([_tool("json2po"), "-i", str(original), "-o", str(template)], check=True, capture_output=True)
        catalogue = polib.pofile(str(template))
        for entry in catalogue:
            if entry.msgid.startswith("Filler"):
                entry.msgstr = f"{entry.msgid} ·fr"
            else:
                shared = any(place == ".a.b.c" for place, _ in entry.occurrences)
                entry.msgstr = f"{entry.msgid} {'geteilt' if shared else 'eigen'}"
        path = tmp_path / "translated.po"
        catalogue.save(str(path))
        return path
    return Staged(json.dumps(keys), "json", "json_i18n", translated,
                  lambda path: json.loads(path.read_text(encoding="utf-8")), expected, locale="fr")


def _tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


_ITEM = re.compile(r"<group\b.*?</group>|<trans-unit\b.*?</trans-unit>|<tu\b.*?</tu>", re.S)


def _reversed_units(path):
    """The carrying file with its units in the reverse order (a catalogue's
    header, a tool's header unit stay first)."""
    if path.suffix == ".po":
        catalogue = polib.pofile(str(path))
        catalogue[:] = list(reversed(catalogue))
        catalogue.save(str(path))
        return
    text = path.read_text(encoding="utf-8")

    def body(match):
        items = [item for item in _ITEM.findall(match.group(2)) if "x-gettext-domain-header" not in item]
        kept = [item for item in _ITEM.findall(match.group(2)) if "x-gettext-domain-header" in item]
        return match.group(1) + "\n".join(kept + items[::-1]) + match.group(3)
    path.write_text(re.sub(r"(<body>)(.*?)(</body>)", body, text, flags=re.S), encoding="utf-8")


def _carried(tmp_path, staged, original, way, twice):
    """The carrying file of the translation ``staged`` makes, written
    ``way``; ``twice``: the memory holds its file twice, the second copy
    as ``twice`` says."""
    translated = staged.translated(tmp_path, original)
    if way in ("po2xliff", "json2po"):
        if way == "json2po":
            return translated
        carry = tmp_path / "carry.xlf"
        subprocess.run([_tool("po2xliff"), "-i", str(translated), "-o", str(carry)], check=True, capture_output=True)
    else:
        document = translated if isinstance(translated, BaseStructure) else tesra.parse.file(str(translated))
        kind = way.split("-")[0]
        if kind in ("default", "tokens"):
            carry = tmp_path / "carry.po"
            tesra.write.po(document, str(carry), resolve_placeholders=kind == "default")
            _with_ids(carry, way)
        else:
            carry = tmp_path / f"carry.{kind}"
            getattr(tesra.write, kind)(document, str(carry))
            if way == "tmx-without-tuids":
                carry.write_text(re.sub(r' tuid="[^"]*"', "", carry.read_text(encoding="utf-8")), encoding="utf-8")
    if twice:
        text = carry.read_text(encoding="utf-8")
        (copy,) = re.findall(r"<file\b.*?</file>", text, flags=re.S)
        second = copy.replace(">Mai<", ">Maien<") if twice == "differing" else copy
        carry.write_text(text.replace(copy, copy + second), encoding="utf-8")
    return carry


def _route_read(path, route):
    """The carrying file as ``route`` reads it."""
    if route in ("whole", "whole-host", "async"):
        return tesra.parse.file(str(path))
    if route == "streamed":
        return tesra.stream.file(str(path))
    # A program's own stream of the file's units, with the header a whole
    # read tells: it cannot be read again.
    whole = tesra.parse.file(str(path))
    return as_generator(whole, tesra.stream.file(str(path)).items, extensions=dict(whole.extensions))


def _every_route(tmp_path, staged, original, carry):
    """By route: what the output holds (or the error refusing it) and the
    warnings told, the route's folder left out of both."""
    options = {}
    if staged.locale and "target_locale" in inspect.signature(getattr(regen, staged.kind)).parameters:
        options = {"target_locale": staged.locale}

    def read(route):
        document = _route_read(carry, route)
        if staged.locale and not options:
            document.target_locale = staged.locale  # a page takes its language from the document
        return document
    # only an interchange file's splice is handed over
    routes = [route for route in DOCUMENT_ROUTES if route != "whole-host" or staged.kind in ("xliff", "tmx")]
    return by_every_route(staged.kind, read, original, tmp_path, routes=routes, refused=True, **options)


def _lower_marks(monkeypatch, marks):
    """A stream's look-up with every bound it keeps reached by a few hundred
    units: the keys that keep where their untaken copies start, the units
    taken before anything is spooled, the open walks, the collector's pause,
    a record's batch. ``spilled``: each unit read ahead goes to the spool's
    database at once (the file's own thresholds); ``window``: units wait in
    memory, are packed, and go to the database some dozens at a time, the
    stream's keys marked on the first unit read ahead."""
    from tesra.exporters.regen import provider, unit_store

    for name, value in (("_KEY_STARTS", 2), ("_LEFT_WAITING", 2), ("_PAUSE_AFTER", 3), ("_OPEN_WALKS", 2)):
        monkeypatch.setattr(provider, name, value)
    for name, value in (("_RECORD_BATCH", 3), ("_WINDOW_SAMPLE", 2)):
        monkeypatch.setattr(unit_store, name, value)
    if marks == "window":
        monkeypatch.setattr(unit_store, "WINDOW_BYTES", 64 << 10)
        monkeypatch.setattr(provider, "_MARK_AT", 1)


TWIN_WAYS = ["xliff", "tmx", "tmx-without-tuids", "default", "default-removed", "tokens"]
LANGUAGE_WAYS = ["xliff", "tmx", "tmx-without-tuids"]
CATALOGUE_WAYS = ["xliff", "tmx", "tmx-without-tuids", "default", "default-renumbered", "default-removed",
                  "tokens-removed", "po2xliff"]
# scene -> (its original and translation for a number of fillers, its ways, the memory's second copy)
SCENES = {
    "one-file": (_one_file, TWIN_WAYS, None),
    "twins-once": (functools.partial(_twins, "once"), TWIN_WAYS, None),
    "twins-both": (functools.partial(_twins, "both"), TWIN_WAYS, None),
    "languages": (functools.partial(_languages, None), LANGUAGE_WAYS, None),
    "languages-fr-asked": (functools.partial(_languages, "fr"), LANGUAGE_WAYS, None),
    "languages-alike": (functools.partial(_languages, None, alike=True), ["xliff", "tmx"], None),
    "page": (functools.partial(_page, None), ["xliff", "tmx"], None),
    "page-fr-asked": (functools.partial(_page, "fr"), ["xliff", "tmx"], None),
    "catalogue": (functools.partial(_catalogue, None), CATALOGUE_WAYS, None),
    "catalogue-other-named-twice": (_other_named_twice, ["tesra", "xliff", "tmx", "tmx-without-tuids"], None),
    "catalogue-memory-twice": (functools.partial(_catalogue, "alike"), ["po2xliff"], "alike"),
    "catalogue-memory-twice-differing": (functools.partial(_catalogue, "differing"), ["po2xliff"], "differing"),
    "shared-location": (_shared_location, ["json2po"], None),
}
# (the carrying file's order, fillers, the look-up's thresholds)
STREAMS = {"in-order": ("kept", 0, "spilled"), "reversed-long-spilled": ("reversed", FILLERS, "spilled"),
           "reversed-long-window": ("reversed", FILLERS, "window"), "moved-long-spilled": ("moved", FILLERS, "spilled"),
           "moved-long-window": ("moved", FILLERS, "window")}
# Faults these documents show that are not mended yet: each case fails until it is.
_TWIN_BY_MEMORY = ("a memory without ids whose untranslated twin comes first fills the original's later copy "
                   "and leaves its first (the memory's order decides, not the original's)")
KNOWN_DOCUMENTS = {
    ("twins-once", "tmx-without-tuids", "reversed"): _TWIN_BY_MEMORY,
    ("twins-once", "default-removed", "reversed"): _TWIN_BY_MEMORY,
}


# Faults of one route alone: the others are checked all the same.
KNOWN_ROUTES = {
}


def _document_case(scene, way, stream):
    known = KNOWN_DOCUMENTS.get((scene, way)) or KNOWN_DOCUMENTS.get((scene, way, STREAMS[stream][0]))
    marks = [pytest.mark.xfail(reason=known, strict=True)] if known else []
    return pytest.param(scene, way, stream, marks=marks, id="-".join((scene, way, stream)))


# (A JSON key is found by its location before its text, a page's paragraph
# by its place alone: a text moved is not theirs to find.)
DOCUMENT_CASES = [_document_case(scene, way, stream) for scene, (_, ways, _) in SCENES.items() for way in ways
                  for stream in STREAMS
                  if not (scene.startswith(("shared-location", "page")) and stream.startswith("moved"))]


@pytest.mark.parametrize(("scene", "way", "stream"), DOCUMENT_CASES)
def test_each_document_comes_back_the_same_by_every_route(tmp_path, monkeypatch, scene, way, stream):
    order, fillers, marks = STREAMS[stream]
    _lower_marks(monkeypatch, marks)
    build, _, twice = SCENES[scene]
    staged = build(fillers, moved=True) if order == "moved" else build(fillers)
    original = tmp_path / f"original.{staged.suffix}"
    original.write_text(staged.original, encoding="utf-8")
    former = tmp_path / f"former.{staged.suffix}"
    former.write_text(staged.made_from or staged.original, encoding="utf-8")
    carry = _carried(tmp_path, staged, former, way, twice)
    if order == "reversed":
        _reversed_units(carry)
    results = _every_route(tmp_path, staged, original, carry)
    written, warnings = results["whole"]
    assert written.startswith(b"refused: ") == staged.refused, written[:300]
    found = {} if staged.refused else staged.read(tmp_path / "whole" / f"out.{staged.suffix}")
    wrong = {place: (found.get(place), text) for place, text in staged.expected.items()
             if not staged.refused and found.get(place) != text}
    assert not wrong, (wrong, warnings)
    for name in staged.left:
        assert [message for message in warnings if name in message], (name, warnings)
    known_route, known = KNOWN_ROUTES.get((scene, way), (None, None))
    for route, result in results.items():
        if route != known_route:
            assert result[1] == warnings, route
            assert result[0] == written, route
    if known_route is not None:
        assert results[known_route] != results["whole"], f"mended: drop the entry of {known_route} in KNOWN_ROUTES"
        pytest.xfail(known)


# --- plurals between two rules: each form of the original holds the
# translation's form for the counts the original's rule sends to it.

_PLURAL_TOKEN = re.compile(r"\s*(\d+|n|&&|\|\||==|!=|<=|>=|[-+*/%<>!?:()])")


def _plural_rule(rule):
    """(nplurals, the form of a count) of a Plural-Forms value, evaluated
    as gettext does (unsigned arithmetic on the counts asked here)."""
    count = int(re.search(r"nplurals\s*=\s*(\d+)", rule).group(1))
    tokens = _PLURAL_TOKEN.findall(re.search(r"plural\s*=\s*([^;]*)", rule).group(1))
    at = 0

    def peek():
        return tokens[at] if at < len(tokens) else None

    def take():
        nonlocal at
        at += 1
        return tokens[at - 1]

    def primary():
        token = take()
        if token == "(":
            inner = ternary()
            take()
            return inner
        if token == "!":
            inner = primary()
            return lambda n: int(not inner(n))
        return (lambda n: n) if token == "n" else (lambda n, value=int(token): value)

    binary = [("||",), ("&&",), ("==", "!="), ("<", ">", "<=", ">="), ("+", "-"), ("*", "/", "%")]
    operate = {"||": lambda a, b: int(bool(a or b)), "&&": lambda a, b: int(bool(a and b)),
               "==": lambda a, b: int(a == b), "!=": lambda a, b: int(a != b), "<": lambda a, b: int(a < b),
               ">": lambda a, b: int(a > b), "<=": lambda a, b: int(a <= b), ">=": lambda a, b: int(a >= b),
               "+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b,
               "/": lambda a, b: a // b, "%": lambda a, b: a % b}

    def level(depth):
        if depth == len(binary):
            return primary()
        left = level(depth + 1)
        while peek() in binary[depth]:
            op, right = operate[take()], level(depth + 1)
            left = (lambda a, b, op: lambda n: op(a(n), b(n)))(left, right, op)
        return left

    def ternary():
        condition = level(0)
        if peek() != "?":
            return condition
        take()
        yes = ternary()
        take()
        no = ternary()
        return lambda n: yes(n) if condition(n) else no(n)
    return count, ternary()


_PLURAL_COUNTS = [*range(1001), 10**4, 10**5, 10**6, 10**6 + 1, 2 * 10**6, 10**7, 10**9]


def _forms_expected(original_rule, translation_rule, forms, held):
    """The translation's form each of an entry's ``forms`` takes, and
    whether the regeneration tells it: the form for the counts the
    original sends there; of several, the one for 1 where the form serves
    1 (beside 0 at most), else the one for most of them, told; a form no
    count reaches keeps its number where the translation has a form of it
    (``held``: its count of forms), else takes its last."""
    _, original = _plural_rule(original_rule)
    _, translation = _plural_rule(translation_rule)
    taken = {}
    for n in _PLURAL_COUNTS:
        taken.setdefault(original(n), []).append(n)
    expected, told = [], False
    for form in range(forms):
        counts = taken.get(form)
        if not counts:
            expected.append(form if form < held else held - 1)
            continue
        reached = [translation(n) for n in counts]
        if len(set(reached)) == 1:
            expected.append(reached[0])
            continue
        told = True
        if 1 in counts and max(counts) <= 1:
            expected.append(translation(1))
        else:
            expected.append(max(sorted(set(reached)), key=reached.count))
    return expected, told


NOT_ONE = "nplurals=2; plural=(n != 1);"
ABOVE_ONE = "nplurals=2; plural=(n > 1);"
PLURAL_RULES = {
    "not-one": NOT_ONE, "above-one": ABOVE_ONE, "none": "",
    "sl-cldr": "nplurals=4; plural=(n%100==1 ? 0 : n%100==2 ? 1 : n%100==3 || n%100==4 ? 2 : 3);",
    "sl-other-first": "nplurals=4; plural=(n%100==1 ? 1 : n%100==2 ? 2 : n%100==3 || n%100==4 ? 3 : 0);",
    "cs-4": "nplurals=4; plural=(n==1 ? 0 : n>=2 && n<=4 ? 1 : 3);",
    "cs-3": "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;",
    "fr-3": "nplurals=3; plural=(n == 0 || n == 1) ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2;",
    "pl-3": "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "ru-3": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "ru-4": ("nplurals=4; plural=(n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && n % 10 <= 4 && "
             "(n % 100 < 12 || n % 100 > 14) ? 1 : n % 10 == 0 || (n % 10 >= 5 && n % 10 <= 9) || "
             "(n % 100 >= 11 && n % 100 <= 14)? 2 : 3);"),
    "ar-6": "nplurals=6; plural=n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5;",
    "lt-3": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "lt-4": ("nplurals=4; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : "
             "n%10==0 || (n%100>10 && n%100<20) ? 2 : 3);"),
    "ga-5": "nplurals=5; plural=n==1 ? 0 : n==2 ? 1 : (n>2 && n<7) ? 2 :(n>6 && n<11) ? 3 : 4;",
    "ga-3": "nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;",
    "sr-3": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "ja-1": "nplurals=1; plural=0;",
}
# Languages whose CLDR "one" holds 0, which ``n != 1`` sends to the plural.
ONE_HOLDS_ZERO = ["fr", "pt", "pt_BR", "hi", "bn", "fa", "am", "zu", "si", "hy", "kab", "ff", "ln", "ti", "ak"]
# (language, the translation's rule, the original's rule, the entry's forms)
PLURAL_PAIRS = [
    *((language, "not-one", "above-one", 2) for language in ONE_HOLDS_ZERO),
    *((language, "above-one", "not-one", 2) for language in ONE_HOLDS_ZERO),
    ("fr", "not-one", "none", 2), ("pt", "not-one", "not-one", 3),  # no rule declared; forms past nplurals
    ("sl", "sl-cldr", "sl-other-first", 4), ("sl", "sl-other-first", "sl-cldr", 4),
    ("cs", "cs-4", "cs-3", 3), ("cs", "cs-3", "cs-4", 4), ("fr", "fr-3", "above-one", 2),
    ("fr", "above-one", "fr-3", 3), ("pl", "pl-3", "not-one", 2), ("ru", "ru-4", "ru-3", 3), ("ru", "ru-3", "ru-4", 4),
    ("ar", "ar-6", "not-one", 2), ("lt", "lt-3", "lt-4", 4), ("lt", "lt-3", "not-one", 2), ("ga", "ga-5", "ga-3", 3),
    ("ga", "ga-3", "ga-5", 5), ("sr", "sr-3", "not-one", 2),
    *((language, "not-one", "ru-3" if language != "pl" else "pl-3", 3) for language in ("ru", "uk", "be", "pl")),
    ("ja", "not-one", "ja-1", 1),
]
PLURAL_WAYS = ["po", "po2xliff", "xliff", "tmx"]


def _plural_catalogue(path, language, rule, texts):
    header = ['msgid ""', 'msgstr ""', f'"Language: {language}\\n"', '"MIME-Version: 1.0\\n"',
              '"Content-Type: text/plain; charset=UTF-8\\n"', '"Content-Transfer-Encoding: 8bit\\n"']
    if rule:
        header.append(f'"Plural-Forms: {rule}\\n"')
    lines = [*header, "", "#, c-format", 'msgid "%d file"', 'msgid_plural "%d files"',
             *(f'msgstr[{number}] "{text}"' for number, text in enumerate(texts)), "",
             'msgid "Open"', f'msgstr "{"Ouvrir" if any(texts) else ""}"']
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def _plural_read(way, path):
    def read(route):
        if route == "streamed":
            return tesra.stream.file(str(path))
        whole = tesra.parse.file(str(path))
        return as_generator(whole, extensions=dict(whole.extensions)) if route == "generator" else whole
    return read


@pytest.mark.parametrize("way", PLURAL_WAYS)
@pytest.mark.parametrize(("language", "rule", "original_rule", "forms"), [
    pytest.param(*pair, id=f"{pair[0]}-{pair[1]}-onto-{pair[2]}-{pair[3]}")
    for pair in PLURAL_PAIRS])
def test_each_plural_form_holds_the_translation_s_form_for_its_counts(tmp_path, way, language, rule, original_rule,
                                                                      forms):
    rule, original_rule = PLURAL_RULES[rule], PLURAL_RULES[original_rule]
    count = _plural_rule(rule)[0]
    texts = [f"%d form{number}" for number in range(max(count, forms if rule == original_rule else 0))]
    translated = tmp_path / "translated.po"
    _plural_catalogue(translated, language, rule, texts)
    carry = translated
    if way == "po2xliff":
        carry = tmp_path / "translated.xlf"
        subprocess.run(["po2xliff", "--progress=none", str(translated), str(carry)], check=True, capture_output=True)
    elif way in ("xliff", "tmx"):
        carry = tmp_path / f"translated.{way}"
        getattr(tesra.write, way)(tesra.parse.file(str(translated)), str(carry))
    original = tmp_path / "original.po"
    _plural_catalogue(original, language, original_rule, [""] * forms)
    (tmp_path / "out").mkdir()
    results = by_every_route("po", _plural_read(way, carry), original, tmp_path / "out", routes=ROUTES + ["generator"])
    written, warnings = results["whole"]
    assert all(result == results["whole"] for result in results.values())
    expected, told = _forms_expected(original_rule or NOT_ONE, rule, forms, len(texts))
    output = tmp_path / "out" / "whole" / "out.po"
    found = _po_written(output)[None, "%d file"]
    assert found == tuple(texts[number] for number in expected), warnings
    assert bool(warnings) == told, warnings
    if told:
        assert len(warnings) == 1 and "'%d file" in warnings[0]
    if original_rule and forms <= _plural_rule(original_rule)[0]:
        # (gettext's check refuses a catalogue of plurals that states no
        # rule, or of more forms than it states, as the original is)
        msgfmt_check(output)


# (the translation's rule and the original's, both French; what each form
# of the original takes, None where the entry is left; the warnings' words)
HEADERLESS_PAIRS = [
    pytest.param("fr-3", "above-one", [0, 2], ["CLDR order", "for most of those counts"], id="3-onto-2-by-cldr-order"),
    pytest.param("above-one", "fr-3", None, ["cannot be told"], id="2-onto-3-left"),
    pytest.param("above-one", "above-one", [0, 1], [], id="as-many-as-the-original"),
    pytest.param("not-one", "above-one", [0, 1], [], id="as-many-by-the-original-s-rule"),
]


@pytest.mark.parametrize(("rule", "original_rule", "expected", "told"), HEADERLESS_PAIRS)
def test_a_translation_of_no_rule_is_placed_by_its_count_of_forms(tmp_path, rule, original_rule, expected, told):
    # An XLIFF plural group without the catalogue's header says nothing of
    # its rule: of as many forms as the original, it follows the original's;
    # of as many as its language's CLDR rule, that rule's order, told; else
    # the entry is left and named, never a form in another's place.
    rule, original_rule = PLURAL_RULES[rule], PLURAL_RULES[original_rule]
    texts = [f"%d form{number}" for number in range(_plural_rule(rule)[0])]
    translated = tmp_path / "translated.po"
    _plural_catalogue(translated, "fr", rule, texts)
    carry = tmp_path / "translated.xlf"
    subprocess.run(["po2xliff", "--progress=none", str(translated), str(carry)], check=True, capture_output=True)
    carry.write_text(re.sub(r'<trans-unit[^>]*x-gettext-domain-header.*?</trans-unit>', "",
                            carry.read_text(encoding="utf-8"), flags=re.S), encoding="utf-8")
    forms = _plural_rule(original_rule)[0]
    original = tmp_path / "original.po"
    _plural_catalogue(original, "fr", original_rule, [""] * forms)
    (tmp_path / "out").mkdir()
    results = by_every_route("po", _plural_read("po2xliff", carry), original, tmp_path / "out",
                             routes=ROUTES + ["generator"])
    written, warnings = results["whole"]
    assert all(result == results["whole"] for result in results.values())
    found = _po_written(tmp_path / "out" / "whole" / "out.po")[None, "%d file"]
    assert found == (None if expected is None else tuple(texts[number] for number in expected))
    assert len(warnings) == len(told) and all(any(words in message for message in warnings) for words in told)
    assert all("'%d file" in message for message in warnings)
    msgfmt_check(tmp_path / "out" / "whole" / "out.po")
