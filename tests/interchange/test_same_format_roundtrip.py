"""A write in the same format is a round trip.

Every TMX, XLIFF 1.2 and PO file the tests hold in the shapes other tools
write is read, written in its own format and read again: the units, their
ids, sources, targets, statuses, notes, properties, metadata and inline
codes (with their content, and a marker's type) are the same. XLIFF is written with
``group_by_resource=True``, which keeps each ``file`` element its own.

What the guide says a writer does not carry is left out of the comparison:
the element name and id a code is written under (XLIFF writes ``bx``/``ex``/
``x``, TMX numbers its ``bpt``/``ept`` pairs afresh), a note's kind and the
white space around its text, an id an original repeats (renamed), a
document's header fields, the notes and properties of a TMX source ``tuv``,
and the raw spelling of a usage count.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from lxml import etree

import tesra
from tesra.data.structure import CodePart, PluralCategory, TextPart
from tests.interchange import conftest as interchange, test_code_kinds, test_other_tools, test_tool_shaped
from tests.po import test_po_routes
from tests.regen import test_interchange, test_roundtrip
from tests.regen.test_unchanged_roundtrip import (
    PO_LONG_TRANSLATION,
    PO_PLACEHOLDERS,
    TMX_LONG_NODES,
    TMX_MOVED_CODES,
    TMX_REFERENCES_CRLF,
    TOOL_SHAPED,
    XLIFF_LONE_CODES,
    XLIFF_LONG_NODES,
    XLIFF_PREFIXED,
    XLIFF_REFERENCES_CRLF,
    XLIFF_TARGET_PLACEHOLDER,
)
from tests.xliff import test_xliff_roads

TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" creationtool="Tool"'
            ' creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="tool">{header}'
            "</header><body>\n")
XLIFF_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
              'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="app.html" source-language="en"'
              ' target-language="de" datatype="html"><body>\n')


def tmx(body: str, header: str = "") -> str:
    return TMX_HEAD.format(header=header) + body + "</body></tmx>\n"


def xliff(body: str) -> str:
    return XLIFF_HEAD + body + "</body></file></xliff>\n"


def tu(source: str, target: str, attributes: str = ' tuid="1"', inside: str = "", target_inside: str = "") -> str:
    return (f'<tu{attributes}>{inside}<tuv xml:lang="en"><seg>{source}</seg></tuv>'
            f'<tuv xml:lang="de">{target_inside}<seg>{target}</seg></tuv></tu>\n')


# Small files in the shapes translation tools write, one shape each.
SHAPES = {
    "tmx-sub-in-code.tmx": tmx(tu(
        'Click <ph x="1">&lt;a title="<sub>Start Here!</sub>"&gt;</ph> to start.',
        'Klicken Sie <ph x="1">&lt;a title="<sub>Hier anfangen!</sub>"&gt;</ph>, um zu beginnen.')),
    "tmx-subs-in-pair.tmx": tmx(tu(
        'A <bpt i="1">&lt;a title="<sub type="x-title">Über</sub>" alt="<sub datatype="html">x</sub>"&gt;</bpt>'
        'link<ept i="1">&lt;/a&gt;</ept>',
        'Ein <bpt i="1">&lt;a title="<sub type="x-title">Über uns</sub>" alt="<sub datatype="html">y</sub>"&gt;'
        '</bpt>Link<ept i="1">&lt;/a&gt;</ept>')),
    "tmx-code-only.tmx": tmx(tu('<ph x="1">&lt;br/&gt;</ph>', '<ph x="1">&lt;br/&gt;</ph>')),
    "tmx-property-types.tmx": tmx(
        tu("One", "Eins", inside='<prop type="x-FileName">strings.txt</prop><prop type="Txt::Note">n</prop>'),
        header='<prop type="x-Project-Name">Demo</prop>'),
    "tmx-last-usage.tmx": tmx(tu("One", "Eins", ' tuid="1" lastusagedate="20240401T101500Z" usagecount="3"')),
    "tmx-variant-notes.tmx": tmx(tu("One", "Eins", target_inside='<note>checked</note><prop type="x-Origin">mt</prop>')),
    "tmx-header-notes.tmx": tmx(tu("One", "Eins"), header="<note>first</note><note>second</note>"),
    "tmx-header-ude.tmx": tmx(tu("One", "Eins"), header='<ude name="MacRoman" base="Macintosh">\n  '
                              '<map unicode="#xF8FF" code="#xF0" subst="[Apple]"/>\n</ude>'),
    "tmx-variant-repeated-props.tmx": tmx(tu("One", "Eins", target_inside='<prop type="x-Origin">mt</prop>'
                                             '<prop type="x-Origin">review</prop><prop type="x-Origin">mt</prop>')),
    "tmx-repeated-language.tmx": tmx(tu("One", "Eins").replace(
        "</tu>", '<tuv xml:lang="DE"><note>later</note><seg>Ein</seg></tuv></tu>')),
    "tmx-targets-notes.tmx": tmx(tu("One", "Eins", inside="<note>unit</note>", target_inside="<note>de</note>")
                                 .replace("</tu>", '<tuv xml:lang="fr"><note>fr</note><seg>Un</seg></tuv></tu>')),
    "xliff-sub-in-code.xlf": xliff(
        '<trans-unit id="1"><source>Click <ph id="1">&lt;a title="<sub>Start Here!</sub>"&gt;</ph> to start.'
        '</source><target state="translated">Klicken Sie <ph id="1">&lt;a title="<sub>Hier anfangen!</sub>"&gt;'
        "</ph>, um zu beginnen.</target></trans-unit>\n"),
    "xliff-subs-in-pair.xlf": xliff(
        '<trans-unit id="1"><source>A <bpt id="1">&lt;a title="<sub ctype="x-title">Über</sub>"&gt;</bpt>link'
        '<ept id="1">&lt;/a&gt;</ept></source><target state="translated">Ein <bpt id="1">&lt;a title="'
        '<sub ctype="x-title">Über uns</sub>"&gt;</bpt>Link<ept id="1">&lt;/a&gt;</ept></target></trans-unit>\n'),
    "xliff-native-codes.xlf": xliff(
        '<trans-unit id="1"><source>A <bpt id="1" ctype="bold">&lt;b&gt;</bpt>bold<ept id="1">&lt;/b&gt;</ept>'
        ' word <ph id="2">{0}</ph></source><target state="translated">Ein <bpt id="1" ctype="bold">&lt;b&gt;</bpt>'
        'fettes<ept id="1">&lt;/b&gt;</ept> Wort <ph id="2">{0}</ph></target></trans-unit>\n'),
    "xliff-markers.xlf": xliff(
        '<trans-unit id="1"><source>Keep <mrk mtype="protected" mid="m1">Tesra <mrk mtype="term">Pro</mrk></mrk>'
        ' as is</source><target state="translated">Behalte <mrk mtype="protected" mid="m1">Tesra <mrk mtype="term">'
        'Pro</mrk></mrk> so</target></trans-unit>\n'),
    "xliff-unit-attributes.xlf": xliff(
        '<trans-unit id="1" translate="no" resname="app.name" restype="x-string"><source>Tesra</source>'
        '<target>Tesra</target></trans-unit>\n'
        '<trans-unit id="2" approved="yes" resname="menu.open"><source>Open</source>'
        '<target state="translated">Öffnen</target></trans-unit>\n'),
    # Notes on the translation beside the unit's own; one of a unit without
    # a target stays the unit's.
    "xliff-target-notes.xlf": xliff(
        '<trans-unit id="1"><source>One</source><target>Eins</target><note annotates="target">checked</note>'
        '<note from="developer">the menu</note><note from="po-translator" annotates="target">mine</note>'
        '</trans-unit>\n<trans-unit id="2"><source>Two</source><note annotates="target">none yet</note>'
        '<note annotates="source">on the source</note></trans-unit>\n'),
    # A catalogue without a Language header keeps its translations.
    "po-no-language.po": (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        '#, c-format\nmsgctxt "menu"\nmsgid "Open %s"\nmsgstr "Öffne %s"\n\nmsgid "Bye"\nmsgstr "Tschüss"\n'),
    "po-long-comments.po": (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n\n'
        "# " + "A translator's comment that runs on well past the width a catalogue wraps its strings at." + "\n"
        "#. tesra-unit-id-v1:" + "an id long enough to push its marker line past the width".encode().hex() + "\n"
        'msgid "Open"\nmsgstr "Öffnen"\n'),
}


def _files():
    for name, (fmt, filename, write) in test_roundtrip.ORIGINALS.items():
        # A file of several target languages is written one ``file`` per
        # language, every unit in each; XLIFF 2 is written as 1.2.
        if fmt in ("tmx", "xliff", "po") and name not in ("xliff-split", "xliff2-crlf"):
            yield f"roundtrip-{name}", filename, write
    for param in test_other_tools.FILES:
        filename, content = param.values[:2]
        if "xliff20" not in param.id:
            yield f"other-tools-{param.id}", filename, content
    for filename, content in test_tool_shaped.SMALL.items():
        if not filename.startswith("xliff2"):
            yield f"tool-shaped-{filename}", filename, content
    yield "bench-tmx", "bench.tmx", TOOL_SHAPED.tmx_text(30)
    yield "bench-xliff", "bench.xlf", TOOL_SHAPED.xliff_text(30)
    yield "interchange-tmx", "a.tmx", interchange.TMX
    yield "interchange-xliff", "a.xlf", interchange.XLIFF
    yield "xliff-round-trip", "b.xlf", test_xliff_roads.ROUND_TRIP
    yield "xliff-prefixed", "c.xlf", XLIFF_PREFIXED
    yield "xliff-target-placeholder", "d.xlf", XLIFF_TARGET_PLACEHOLDER
    yield "po-catalogue", "a.po", test_po_routes.CATALOGUE
    yield "po-mixed", "b.po", test_interchange.MIXED_PO
    yield "po-placeholder", "c.po", test_interchange.PLACEHOLDER_PO
    yield "po-placeholders", "d.po", PO_PLACEHOLDERS
    yield "tmx-references-crlf", "refs.tmx", TMX_REFERENCES_CRLF
    yield "xliff-references-crlf", "refs.xlf", XLIFF_REFERENCES_CRLF
    yield "xliff-lone-codes", "lone.xlf", XLIFF_LONE_CODES
    yield "tmx-moved-codes", "moved.tmx", TMX_MOVED_CODES
    yield "po-long-translation", "e.po", PO_LONG_TRANSLATION
    yield "tmx-long-nodes", "nodes.tmx", TMX_LONG_NODES
    yield "xliff-long-nodes", "nodes.xlf", XLIFF_LONG_NODES
    for filename, content in SHAPES.items():
        yield filename.partition(".")[0], filename, content
    yield "tmx-code-kinds", "kinds.tmx", test_code_kinds.TMX_KINDS
    yield "xliff-code-kinds", "kinds.xlf", test_code_kinds.XLIFF_KINDS


FILES = {name: (filename, content) for name, filename, content in _files()}
FORMATS = {".tmx": "tmx", ".xlf": "xliff", ".po": "po"}
# Originals that repeat a unit id: the writer renames the repeats, so their
# units are compared in order.
REPEATED_IDS = {"roundtrip-xliff-crlf", "tool-shaped-xliff-codes-notes-contexts.xlf"}


def codes(parts, tag_map):
    """The text runs and the codes of a segment: each code's kind, its pair
    (numbered in order of appearance) and its content. None for a segment
    without codes."""
    if not any(type(part) is CodePart for part in parts or ()):
        return None
    pairs: dict = {}
    out = []
    for part in parts:
        if type(part) is TextPart:
            out.append(part.value)
            continue
        code = tag_map.get(part.ref)
        if code is None:
            out.append(("missing", part.ref))
            continue
        kind = str(code.type.value).rpartition(".")[2]
        pair = pairs.setdefault(code.pair_id, len(pairs)) if code.pair_id else None
        # A marker's type is what it says of its text (a term, protected text).
        out.append((kind, pair, code.original_text, code.attributes.get("mtype")))
    return out


def meta_view(meta):
    return meta.usage_count, meta.last_used, meta.first_used, meta.created, meta.updated, {
        key: value for key, value in meta.extensions.items() if key != "usage_count_raw"
    }


def notes(comments):
    return [comment.context for comment in comments if comment.context]


def unit_view(unit):
    tags = unit.tags
    return {
        "source": unit.source,
        "source codes": tags and codes(tags.source_parts, tags.source_tag_map),
        "target": unit.target,
        "target codes": tags and codes(tags.target_parts, tags.target_tag_map),
        "status": unit.status,
        "targets": {
            locale: (target.text, target.status, target.tags and codes(target.tags.parts, target.tags.tag_map),
                     notes(target.comments), target.extensions, meta_view(target.meta))
            # A language variant without a text says nothing a writer keeps.
            for locale, target in unit.targets.items()
            if target.text is not None or target.comments or target.extensions
        },
        "notes": notes(unit.comments),
        "meta": meta_view(unit.meta),
        "plural": unit.plural,
        "properties": {key: value for key, value in unit.extensions.items() if key != "unit_id"},
    }


def _local(element) -> str:
    return etree.QName(element).localname


def _children(element, *names):
    return [child for child in element if isinstance(child.tag, str) and _local(child) in names]


def _text(element) -> str:
    """All the text of an element, that of its codes and their sub-flows included."""
    return "".join(element.itertext())


_CODES_WITH_CONTENT = frozenset({"bpt", "ept", "ph", "it", "ut"})


def _subs(segment) -> list:
    """The sub elements inside the segment's codes, with their attributes and text."""
    return [(dict(sub.attrib), _text(sub)) for code in segment.iter() if isinstance(code.tag, str)
            and code is not segment and _local(code) in _CODES_WITH_CONTENT for sub in _children(code, "sub")]


def _notes_and_properties(element) -> tuple:
    # A note is read without the white space around its text.
    return ([_text(note).strip() for note in _children(element, "note")],
            sorted((prop.get("type"), _text(prop)) for prop in _children(element, "prop")))


def _is_source(language: str, source: str) -> bool:
    """Whether a variant's language is the source's, as the readers match
    it (a source without a region stands for all its variants)."""
    return language == source or ("-" not in source and language.partition("-")[0] == source)


def _variants(unit, source: str) -> dict:
    """The language variants of a TMX unit by language; of two in one
    language the last (as the model keeps one), and none without content.
    The model keeps no notes or properties of a source variant."""
    variants = {}
    for variant in _children(unit, "tuv"):
        language = variant.get("{http://www.w3.org/XML/1998/namespace}lang") or variant.get("lang") or ""
        language = language.replace("_", "-").lower()
        metadata = ([], []) if _is_source(language, source) else _notes_and_properties(variant)
        view = (metadata, [(_text(seg), _subs(seg)) for seg in _children(variant, "seg")])
        if view != (([], []), [("", [])]):
            # A variant without a language is written as "und".
            variants[language or "und"] = view
    return variants


def file_view(path, fmt, source: str):
    """What the file says beyond the units a reader gives: the text of each
    segment with that of its codes and the sub elements they hold, and the notes, properties and
    attributes the units keep, element by element (``source``: the
    document's source language)."""
    if fmt == "po":
        return None
    root = etree.parse(str(path)).getroot()
    if fmt == "tmx":
        header = _children(root, "header")[0]
        source = source.replace("_", "-").lower()
        return [_notes_and_properties(header)] + [
            (unit.get("lastusagedate"), _notes_and_properties(unit), _variants(unit, source))
            for unit in root.iter("{*}tu")
        ]
    # A translation's approval is written from its state (which the units
    # compare); a unit without one keeps the approval it has.
    return [
        ({name: unit.get(name) for name in ("translate", "approved", "resname", "restype")
          if name != "approved" or not _children(unit, "target")},
         [(_text(segment), _subs(segment)) for segment in _children(unit, "source", "target")],
         [_text(note).strip() for note in _children(unit, "note") if note.get("annotates") == "target"])
        for unit in root.iter("{*}trans-unit")
    ]


# A French catalogue without a Plural-Forms line whose entries have two
# forms: written with gettext's default rule.
RULE_WRITTEN = {"po-mixed"}


@pytest.mark.parametrize("name", list(FILES))
def test_a_write_in_the_same_format_is_a_round_trip(tmp_path, name):
    filename, content = FILES[name]
    fmt = FORMATS[Path(filename).suffix]
    original = tmp_path / filename
    if callable(content):
        content(original)
    else:
        original.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    before = tesra.parse.file(str(original))
    written = tmp_path / ("written" + Path(filename).suffix)
    options = {"group_by_resource": True} if fmt == "xliff" else {}
    getattr(tesra.write, fmt)(before, str(written), **options)
    after = tesra.parse.file(str(written))
    if name not in REPEATED_IDS:
        assert list(after.data) == list(before.data)
    if name in RULE_WRITTEN:
        # Read back by the rule written, gettext's default, which sends 0
        # (French "one") to the second form: the first is no one category's,
        # the second "other".
        for unit in before.data.values():
            if unit.plural is not None:
                second = unit.plural.extensions.get("gettext_index") == "1"
                unit.plural.category = PluralCategory.OTHER if second else None
    assert [unit_view(unit) for unit in after.data.values()] == [unit_view(unit) for unit in before.data.values()]
    assert file_view(written, fmt, before.source_locale) == file_view(original, fmt, before.source_locale)
