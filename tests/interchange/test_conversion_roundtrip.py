"""A conversion there and back is a round trip.

TMX → XLIFF → TMX, on the document writers and on the engine's conversion:
the units come back under their ids, with their sources and translations,
their inline codes (kind, pairing and content) and their notes, each note on
the element it was read from. XLIFF → PO → XLIFF: the units come back under
their ids, with their texts, the placeholders of their texts and their notes
(a catalogue holds no inline codes, and an empty translation is an
untranslated entry).
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from lxml import etree

import tesra
from tesra.exporters._code_text import shows_content
import tesra.exporters
from tesra.exporters.xliff import XLIFF_NS
from tests.interchange.test_same_format_roundtrip import FILES as SAME_FORMAT_FILES
from tests.interchange.test_same_format_roundtrip import codes, notes, tmx, tu, xliff

# Shapes of codes, ids and notes that a conversion once changed.
TMX_SHAPES = {
    "isolated-codes": tmx(tu('<it pos="begin" x="1" type="italic">&lt;I&gt;</it>Emphasis',
                             '<it pos="begin" x="1" type="italic">&lt;I&gt;</it>Betonung')
                          + tu('Ends<it pos="end" x="2">&lt;/I&gt;</it>', 'Endet<it pos="end" x="2">&lt;/I&gt;</it>',
                               ' tuid="2"')),
    "reordered-codes": tmx(tu('<bpt i="1" x="1">&lt;b&gt;</bpt>bold<ept i="1">&lt;/b&gt;</ept> and '
                              '<bpt i="2" x="2">&lt;i&gt;</bpt>italic<ept i="2">&lt;/i&gt;</ept>',
                              '<bpt i="2" x="2">&lt;i&gt;</bpt>kursiv<ept i="2">&lt;/i&gt;</ept> und '
                              '<bpt i="1" x="1">&lt;b&gt;</bpt>fett<ept i="1">&lt;/b&gt;</ept>')),
    "reordered-placeholders": tmx(tu('<ph x="1">{a}</ph> of <ph x="2">{b}</ph>', '<ph x="2">{b}</ph> von <ph x="1">{a}</ph>')),
    "sub-in-code": SAME_FORMAT_FILES["tmx-sub-in-code"][1],
    "notes-of-many-targets": (
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" creationtool="T"'
        ' creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="t"/><body>\n'
        '<tu tuid="1"><note>unit note</note><tuv xml:lang="en"><seg>One</seg></tuv>'
        '<tuv xml:lang="de"><note>de note</note><seg>Eins</seg></tuv>'
        '<tuv xml:lang="fr"><note>fr note</note><seg>Un</seg></tuv></tu>\n</body></tmx>\n'),
}

XLIFF_SHAPES = {
    "placeholder-of-the-translation": xliff(
        '<trans-unit id="greet"><source>Hello</source><target>Hallo {name}</target></trans-unit>\n'
        '<trans-unit id="count"><source>%d files</source><target>%d Dateien</target>'
        '<note>a count</note></trans-unit>\n'),
    "resnames-and-notes": xliff(
        '<trans-unit id="menu.open" resname="menu.open"><source>Open</source><target>Öffnen</target>'
        '<note from="developer">the menu</note></trans-unit>\n'
        '<trans-unit id="7"><source>Close</source><target>Schließen</target></trans-unit>\n'),
}


def _put(tmp_path: Path, filename: str, content) -> Path:
    path = tmp_path / filename
    if callable(content):
        content(path)
    else:
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    return path


def _translations(unit) -> dict:
    """A unit's translations by locale: text, codes and notes."""
    found = {
        locale.lower(): (target.text, target.tags and codes(target.tags.parts, target.tags.tag_map),
                         notes(target.comments))
        for locale, target in unit.targets.items()
        if target.text is not None
    }
    return found


def _tmx_view(document) -> dict:
    def view(unit):
        tags = unit.tags
        translations = _translations(unit)
        if unit.target is not None:
            locale = (document.target_locale or "").lower()
            translations.setdefault(locale, (unit.target, tags and codes(tags.target_parts, tags.target_tag_map),
                                             None))
        return {
            "source": unit.source,
            "source codes": tags and codes(tags.source_parts, tags.source_tag_map),
            "translations": translations,
            "notes": notes(unit.comments),
        }

    return {unit_id: view(unit) for unit_id, unit in document.data.items()}


def _files(suffix: str, shapes: dict) -> dict:
    """The round-trip fixtures of one format, then the shapes above."""
    found = {name: content for name, (filename, content) in SAME_FORMAT_FILES.items() if filename.endswith(suffix)}
    return found | {f"shape-{name}": content for name, content in shapes.items()}


TMX_FILES = _files(".tmx", TMX_SHAPES)


@pytest.mark.parametrize("name", ["tmx-variant-notes", "tmx-targets-notes", "shape-notes-of-many-targets"])
def test_every_route_writes_a_translations_notes_after_the_units(tmp_path, name):
    original = str(_put(tmp_path, "original.tmx", TMX_FILES[name]))
    routes = {
        "convert": lambda out: tesra.convert.tmx_to_xliff(original, out),
        "document": lambda out: tesra.write.xliff(tesra.parse.file(original), out),
        "stream": lambda out: tesra.write.xliff(tesra.stream.file(original), out),
        "host stream": lambda out: tesra.exporters.export_xliff(tesra.stream.file(original), out),
    }
    written = {}
    for route, write in routes.items():
        write(str(tmp_path / f"{route}.xlf"))
        written[route] = (tmp_path / f"{route}.xlf").read_bytes()
    assert written == dict.fromkeys(routes, written["convert"])
    document = tesra.parse.file(original)
    expected = {
        locale.lower(): [*notes(unit.comments), *notes(target.comments)]
        for unit in document.data.values() for locale, target in unit.targets.items()
    }
    root = etree.fromstring(written["convert"])
    found = {file.get("target-language").lower(): [note.text for note in file.iter(f"{{{XLIFF_NS}}}note")]
             for file in root.iter(f"{{{XLIFF_NS}}}file")}
    assert found == expected


@pytest.mark.parametrize("route", ["documents", "engine"])
@pytest.mark.parametrize("name", list(TMX_FILES))
def test_tmx_to_xliff_and_back_keeps_codes_ids_and_notes(tmp_path, name, route):
    original = _put(tmp_path, "original.tmx", TMX_FILES[name])
    xlf, back = tmp_path / "converted.xlf", tmp_path / "back.tmx"
    if route == "documents":
        tesra.write.xliff(tesra.parse.file(str(original)), str(xlf))
        tesra.write.tmx(tesra.parse.file(str(xlf)), str(back))
    else:
        tesra.convert.tmx_to_xliff(str(original), str(xlf))
        tesra.write.tmx(tesra.parse.file(str(xlf)), str(back))
    before = _tmx_view(tesra.parse.file(str(original)))
    after = _tmx_view(tesra.parse.file(str(back)))
    assert after == before


def _tu_notes(path: Path) -> list:
    """Each tu's notes, then each tuv's by language."""
    return [([note.text for note in tu.findall("note")],
             {tuv.get("{http://www.w3.org/XML/1998/namespace}lang"): [note.text for note in tuv.findall("note")]
              for tuv in tu.findall("tuv")})
            for tu in etree.parse(str(path)).getroot().iter("tu")]


@pytest.mark.parametrize("route", ["document", "stream", "host stream"])
def test_xliff_notes_on_the_translation_go_into_its_tuv(tmp_path, route):
    original = str(_put(tmp_path, "original.xlf", SAME_FORMAT_FILES["xliff-target-notes"][1]))
    written = tmp_path / "out.tmx"
    if route == "document":
        tesra.write.tmx(tesra.parse.file(original), str(written))
    elif route == "stream":
        tesra.write.tmx(tesra.stream.file(original), str(written))
    else:
        tesra.exporters.export_tmx(tesra.stream.file(original), str(written))
    # A unit without a translation has no tuv for them: they stay its own.
    assert _tu_notes(written) == [
        (["the menu"], {"en": [], "de": ["checked", "mine"]}),
        (["none yet", "on the source"], {"en": []}),
    ]


XLIFF_FILES = _files(".xlf", XLIFF_SHAPES)


_TOKEN = re.compile(r"\{TESRA_P\d+\}")


def _plain(text: str | None, tag_map) -> str | None:
    """A text as a catalogue holds it: its placeholders as written, without
    inline codes (a catalogue has none) but for the content of those that
    hold some, and empty as an untranslated entry's."""
    if text is None:
        return None
    written = {code.attributes.get("tesra.placeholder.token"): code.original_text
               for code in (tag_map or {}).values()
               if code.type.value.startswith("placeholder.") or shows_content(code)}
    return _TOKEN.sub(lambda token: written.get(token.group(), ""), text) or None


def _notes_by_kind(comments) -> dict:
    """A unit's notes by kind, each kind in its order: a catalogue writes its
    translators' notes before the extracted ones."""
    kinds: dict = {}
    for comment in comments:
        if comment.context:
            kinds.setdefault(comment.extensions.get("po_comment_kind", "extracted"), []).append(comment.context)
    return kinds


def _xliff_view(document) -> dict:
    return {
        unit_id: {"source": _plain(unit.source, unit.tags and unit.tags.source_tag_map),
                  "target": _plain(unit.target, unit.tags and unit.tags.target_tag_map),
                  "translations": {locale: (_plain(target.text, target.tags and target.tags.tag_map),
                                            _notes_by_kind(target.comments))
                                   for locale, target in unit.targets.items() if target.text is not None},
                  "notes": _notes_by_kind(unit.comments)}
        for unit_id, unit in document.data.items()
    }


@pytest.mark.parametrize("name", list(XLIFF_FILES))
def test_xliff_to_po_and_back_keeps_ids_texts_and_notes(tmp_path, name):
    original = _put(tmp_path, "original.xlf", XLIFF_FILES[name])
    po, back = tmp_path / "converted.po", tmp_path / "back.xlf"
    tesra.write.po(tesra.parse.file(str(original)), str(po))
    tesra.write.xliff(tesra.parse.file(str(po)), str(back))
    came_back, view = _xliff_view(tesra.parse.file(str(back))), _xliff_view(tesra.parse.file(str(original)))
    # A plural's forms come back under their ids, with the untranslated forms
    # its language's rule adds.
    added = {unit_id: came_back.pop(unit_id) for unit_id in set(came_back) - set(view)}
    assert all(re.fullmatch(r"file\[\d\]", unit_id) and not unit["target"] for unit_id, unit in added.items())
    assert came_back == view
