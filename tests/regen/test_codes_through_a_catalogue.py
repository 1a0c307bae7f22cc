"""A translation that came through a catalogue is written with every code of
its original unit's source that the catalogue kept a trace of (the
library's token, or the code's content as text); a unit with a code it kept
no trace of is left as it was and named in one warning."""

from __future__ import annotations

import asyncio
import json
import logging
import re

import polib
import pytest

import tesra
from tesra.parse.write import regen
from tests.conftest import check_xml
from tests.po.catalogue_check import msgfmt_check
from tests.regen.routes import as_generator, by_every_route, regenerate

ROUTES = ["whole", "streamed", "async"]

XLIFF1 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="f" source-language="en" target-language="fr" datatype="plaintext"><body>
{}</body></file></xliff>
"""
XLIFF2 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr">
<file id="f">
{}</file></xliff>
"""
TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="x" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" \
srclang="en" datatype="plaintext"/>
<body>
{}</body></tmx>
"""
RECORD = {
    "xliff1": '<trans-unit id="{id}"><source>{source}</source></trans-unit>\n',
    "xliff2": '<unit id="{id}"><segment><source>{source}</source></segment></unit>\n',
    "tmx": '<tu tuid="{id}"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>\n',
}
HEADS = {"xliff1": XLIFF1, "xliff2": XLIFF2, "tmx": TMX}

# (shape, source, whether a catalogue of write.po without tokens keeps a
# trace of every code: the code's content); each source starts "Press" and
# ends "now", which the translator turns into "Appuyez" and "maintenant".
CODES = {
    "xliff1-ph": ("xliff1", 'Press <ph id="1">%s</ph> now', True),
    "xliff1-g": ("xliff1", 'Press <g id="1">here</g> now', False),
    "xliff1-bpt": ("xliff1", 'Press <bpt id="1">&lt;b&gt;</bpt>here<ept id="1">&lt;/b&gt;</ept> now', True),
    "xliff1-lb": ("xliff1", 'Press<x id="1" ctype="lb"/>now', False),
    "xliff1-it": ("xliff1", 'Press <it id="1" pos="open">&lt;b&gt;</it> now', True),
    "xliff2-ph": ("xliff2", 'Press <ph id="1"/> now', False),
    "xliff2-pc": ("xliff2", 'Press <pc id="1">here</pc> now', False),
    "tmx-ph": ("tmx", 'Press <ph x="1">%s</ph> now', True),
    "tmx-bpt": ("tmx", 'Press <bpt i="1">&lt;b&gt;</bpt>here<ept i="1">&lt;/b&gt;</ept> now', True),
    # A code inside a code's sub comes back as the source holds it (through
    # tokens: its content is no placeholder that could not be mistaken).
    "xliff1-sub": ("xliff1", 'Press <ph id="1">startCode<sub>text <ph id="2">x</ph> more</sub>endCode</ph> now', False),
    "tmx-sub": ("tmx", 'Press <ph x="1">a=<sub>text <ph x="2">x</ph> more</sub>;</ph> now', False),
}


def _original(path, shape, sources):
    body = "".join(RECORD[shape].format(id=f"u{n}", source=source) for n, source in enumerate(sources))
    path.write_text(HEADS[shape].format(body), encoding="utf-8")


def _translated(entry_text):
    return entry_text.replace("Press", "Appuyez").replace("now", "maintenant").replace("here", "ici")


def _regenerate(kind, document, original, output, route):
    regenerate(kind, document, original, output, route, **({"target_locale": "fr"} if kind == "tmx" else {}))


def _read(path, route):
    return tesra.stream.po(str(path)) if route == "streamed" else tesra.parse.po(str(path))


def _validate(output, shape):
    check_xml(output)


def _through_catalogue(tmp_path, caplog, shape, source, translate, route, resolve=True):
    """``source`` (and a plain unit) carried through ``write.po`` and back,
    each entry translated ``translate(msgid)``: the output, and the warnings told."""
    kind = "tmx" if shape == "tmx" else "xliff"
    original = tmp_path / f"original.{kind}"
    _original(original, shape, [source, "Plain"])
    options = {"target_language": "fr"} if kind == "tmx" else {}
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, kind)(str(original), **options), str(catalogue),
                   resolve_placeholders=resolve)
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = translate(entry.msgid)
    po.save(str(catalogue))
    output = tmp_path / f"out.{kind}"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate(kind, _read(catalogue, route), original, output, route)
    return output, [record.getMessage() for record in caplog.records]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("resolve", [True, False], ids=["content", "tokens"])
@pytest.mark.parametrize("name", list(CODES))
def test_a_translation_through_write_po_keeps_every_code_the_catalogue_kept(tmp_path, caplog, name, route, resolve):
    shape, source, content_kept = CODES[name]
    output, warnings = _through_catalogue(tmp_path, caplog, shape, source, _translated, route, resolve)
    _validate(output, shape)
    written = output.read_text(encoding="utf-8")
    untraced = [message for message in warnings if "no trace" in message]
    if not resolve or content_kept:
        # Every code in place: the translation spelt in the original's own markup.
        expected = _translated(source)
        assert expected in written, written
        assert not untraced
    else:
        # The catalogue kept no trace of the code: the unit is left, and named.
        assert "Appuyez" not in written
        assert len(untraced) == 1 and "1 unit(s)" in untraced[0] and "'u0'" in untraced[0]
    assert "{TESRA_" not in written
    # The plain unit is written either way.
    assert "Plain" in written



def test_a_stream_of_entries_that_lost_their_codes_is_not_read_ahead(tmp_path, monkeypatch):
    # Each record's own entry holds its source without its codes, so each
    # record asks for a text no entry has: once a look-up has had the
    # stream's keys marked, none reads ahead, and the entries come straight
    # from the stream (none spooled past those of the first look-up); the
    # file is written as from the whole catalogue.
    from tesra.exporters.regen import provider

    monkeypatch.setattr(provider, "_MARK_AT", 1)
    spooled = []
    put = provider.UnitProvider._hold

    def counted(self, unit_id, *args):
        spooled.append(unit_id)
        return put(self, unit_id, *args)

    monkeypatch.setattr(provider.UnitProvider, "_hold", counted)
    sources = [f'Press <ph id="1">%s</ph> on <bpt id="2">&lt;b&gt;</bpt>copy {n}<ept id="2">&lt;/b&gt;</ept> now'
               for n in range(60)]
    original = tmp_path / "original.xliff"
    _original(original, "xliff1", sources)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue))
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = _translated(entry.msgid)
    po.save(str(catalogue))
    written = {}
    for route in ("whole", "streamed"):
        output = tmp_path / f"out-{route}.xliff"
        _regenerate("xliff", _read(catalogue, route), original, output, route)
        written[route] = output.read_text(encoding="utf-8")
    assert written["streamed"] == written["whole"]
    assert written["whole"].count("Appuyez <ph") == 60 and len(spooled) <= 5

# Another tool's catalogue, or a hand-edited one: the codes' content written
# as text, markup among it.
def test_an_entry_under_its_id_gives_way_to_a_unit_keeping_the_codes_by_their_roles(tmp_path):
    # The record's catalogue entry (its codes' content as text) beside a
    # unit of another file that keeps its codes by their roles (their
    # content that file's): the unit keeping more of the source is the
    # record's, though the entry stands under the record's id.
    original = tmp_path / "original.xlf"
    _original(original, "xliff1", ['Press <ph id="1">%s</ph> now'])
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue))
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = "Catalogue " + entry.msgid
    po.save(str(catalogue))
    other = tmp_path / "other.xlf"
    other.write_text(XLIFF1.format('<trans-unit id="x9"><source>Press <ph id="1">%d</ph> now</source>'
                                   '<target>Appuyez <ph id="1">%d</ph> maintenant</target></trans-unit>\n'),
                     encoding="utf-8")
    document = tesra.parse.xliff(str(other))
    document.data["u0"] = tesra.parse.po(str(catalogue)).data["u0"]
    output = tmp_path / "out.xlf"
    regen.xliff(document, str(original), str(output))
    written = output.read_text(encoding="utf-8")
    assert "Appuyez" in written and "Catalogue" not in written


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("shape", "source", "entry", "translation", "expected"), [
    ("xliff1", 'Open <bpt id="1">&lt;b&gt;</bpt>file<ept id="1">&lt;/b&gt;</ept>', "Open <b>file</b>",
     "Ouvrir <b>fichier</b>", 'Ouvrir <bpt id="1">&lt;b&gt;</bpt>fichier<ept id="1">&lt;/b&gt;</ept>'),
    ("tmx", 'Open <bpt i="1">&lt;b&gt;</bpt>file<ept i="1">&lt;/b&gt;</ept>', "Open <b>file</b>",
     "<b>Ouvrir</b> fichier", '<bpt i="1">&lt;b&gt;</bpt>Ouvrir<ept i="1">&lt;/b&gt;</ept> fichier'),
    ("xliff1", 'Use <ph id="1">%1$s</ph> or <ph id="2">%2$s</ph>', "Use %1$s or %2$s",
     "%2$s ou %1$s", '<ph id="2">%2$s</ph> ou <ph id="1">%1$s</ph>'),
    ("tmx", 'Go <ph x="1">{0}</ph>', "Go {0}", "Va {0}", 'Va <ph x="1">{0}</ph>'),
])
def test_markup_kept_as_text_is_written_as_its_code(tmp_path, caplog, route, shape, source, entry, translation,
                                                      expected):
    kind = "tmx" if shape == "tmx" else "xliff"
    original = tmp_path / f"original.{kind}"
    _original(original, shape, [source])
    catalogue = tmp_path / "other.po"
    po = polib.POFile()
    po.metadata = {"Content-Type": "text/plain; charset=UTF-8", "Language": "fr"}
    po.append(polib.POEntry(msgid=entry, msgstr=translation))
    po.save(str(catalogue))
    output = tmp_path / f"out.{kind}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate(kind, _read(catalogue, route), original, output, route)
    written = output.read_text(encoding="utf-8")
    assert expected in written, written
    assert "&lt;b&gt;fichier" not in written and "&lt;b&gt;Ouvrir" not in written
    assert not [record for record in caplog.records if "no trace" in record.getMessage()]
    _validate(output, shape)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("source", "translation"), [
    ('Open <bpt id="1">&lt;b&gt;</bpt>file<ept id="1">&lt;/b&gt;</ept>', "Ouvrir fichier"),  # the pair lost
    ('Open <bpt id="1">&lt;b&gt;</bpt>file<ept id="1">&lt;/b&gt;</ept>', "</b>Ouvrir<b> fichier"),  # reversed
    ('Line<x id="1" ctype="lb"/>two', "Ligne deux"),
])
def test_a_code_with_no_trace_leaves_its_unit_and_is_told(tmp_path, caplog, route, source, translation):
    original = tmp_path / "original.xliff"
    _original(original, "xliff1", [source, "Plain"])
    catalogue = tmp_path / "other.po"
    po = polib.POFile()
    po.metadata = {"Content-Type": "text/plain; charset=UTF-8", "Language": "fr"}
    entry = tesra.parse.xliff(str(original)).data["u0"]
    po.append(polib.POEntry(msgid=entry.source.replace("{TESRA_P1}", "<b>").replace("{TESRA_P2}", "</b>"),
                            msgstr=translation))
    po.append(polib.POEntry(msgid="Plain", msgstr="Simple"))
    po.save(str(catalogue))
    output = tmp_path / "out.xliff"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate("xliff", _read(catalogue, route), original, output, route)
    written = output.read_text(encoding="utf-8")
    assert ">Simple</target>" in written and written.count("<target") == 1
    # The unit left keeps its marks too: nothing of it is written.
    left = original.read_text(encoding="utf-8").split("</trans-unit>")[0]
    assert left in written
    (told,) = [record.getMessage() for record in caplog.records if "no trace" in record.getMessage()]
    assert "1 unit(s)" in told and "original.xliff" in told


# -- a catalogue shows each code of a translation as its source does ---------------

TRANSLATED_RECORD = {
    "xliff1": '<trans-unit id="{id}"><source>{source}</source><target>{target}</target></trans-unit>\n',
    "xliff2": '<unit id="{id}"><segment><source>{source}</source><target>{target}</target></segment></unit>\n',
    "tmx": '<tu tuid="{id}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
           '<tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>\n',
}


def _translated_original(path, shape, pairs):
    body = "".join(TRANSLATED_RECORD[shape].format(id=f"u{n}", source=source, target=target)
                   for n, (source, target) in enumerate(pairs))
    path.write_text(HEADS[shape].format(body), encoding="utf-8")


def _read_original(path, shape, route):
    reader = tesra.stream if route == "streamed" else tesra.parse
    if shape == "tmx":
        return reader.tmx(str(path), target_language="fr")
    return reader.xliff(str(path))


def _catalogue_of(tmp_path, shape, pairs, route, resolve):
    original = tmp_path / ("original.tmx" if shape == "tmx" else "original.xliff")
    _translated_original(original, shape, pairs)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(_read_original(original, shape, route), str(catalogue), resolve_placeholders=resolve)
    return original, polib.pofile(str(catalogue))


# (shape, source, target, msgid, msgstr) of a catalogue written with tokens:
# a token names the same code of the source wherever the translation puts it.
TOKENED = {
    "ph-reordered": ("xliff1", 'Value <ph id="1"/> of <ph id="2"/>', 'Valeur <ph id="2"/> de <ph id="1"/>',
                     "Value {TESRA_P1} of {TESRA_P2}", "Valeur {TESRA_P2} de {TESRA_P1}"),
    "printf-reordered": ("xliff1", 'Use <ph id="1">%1$s</ph> or <ph id="2">%2$s</ph>',
                         'Prenez <ph id="2">%2$s</ph> ou <ph id="1">%1$s</ph>',
                         "Use {TESRA_P1} or {TESRA_P2}", "Prenez {TESRA_P2} ou {TESRA_P1}"),
    "g-swapped": ("xliff1", 'A <g id="1">bold</g> and <g id="2">italic</g>',
                  'Un <g id="2">italique</g> et <g id="1">gras</g>',
                  "A {TESRA_P1}bold{TESRA_P2} and {TESRA_P3}italic{TESRA_P4}",
                  "Un {TESRA_P3}italique{TESRA_P4} et {TESRA_P1}gras{TESRA_P2}"),
    "text-placeholders-beside-a-code": (
        "xliff1", 'Value %1$s of <ph id="2"/> {name}', '{name} Valeur <ph id="2"/> de %1$s',
        "Value {TESRA_P1} of {TESRA_P2} {TESRA_P3}", "{TESRA_P3} Valeur {TESRA_P2} de {TESRA_P1}"),
    # A code the source does not hold takes a number the source does not use.
    "code-of-the-translation-alone": ("xliff1", 'New <ph id="1"/>', 'Neu <ph id="9"/> <ph id="1"/>',
                                      "New {TESRA_P1}", "Neu {TESRA_P2} {TESRA_P1}"),
    "xliff2-pc-swapped": ("xliff2", 'A <pc id="1">bold</pc> and <pc id="2">it</pc>',
                          'Un <pc id="2">it</pc> et <pc id="1">gras</pc>',
                          "A {TESRA_P1}bold{TESRA_P2} and {TESRA_P3}it{TESRA_P4}",
                          "Un {TESRA_P3}it{TESRA_P4} et {TESRA_P1}gras{TESRA_P2}"),
    "xliff2-sc-ec-moved": ("xliff2", '<ph id="3"/> <sc id="4"/>x<ec startRef="4"/>',
                           '<sc id="4"/>x<ec startRef="4"/> <ph id="3"/>',
                           "{TESRA_P1} {TESRA_P2}x{TESRA_P3}", "{TESRA_P2}x{TESRA_P3} {TESRA_P1}"),
    "tmx-pair-and-unnamed-ph": (
        "tmx", 'A <bpt i="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept> <ph x="2">%s</ph> <ph>%d</ph>',
        '<ph>%d</ph> <ph x="2">%s</ph> <bpt i="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept>',
        "A {TESRA_P1}b{TESRA_P2} {TESRA_P3} {TESRA_P4}", "{TESRA_P4} {TESRA_P3} {TESRA_P1}b{TESRA_P2}"),
    # TMX numbers a pair's i per segment: it ties a bpt to its ept, and
    # names no code across tuvs; x and the content do.
    "tmx-pairs-numbered-per-segment": (
        "tmx", '<bpt i="1">&lt;b&gt;</bpt>Bold<ept i="1">&lt;/b&gt;</ept> and '
               '<bpt i="2">&lt;i&gt;</bpt>italic<ept i="2">&lt;/i&gt;</ept>',
        '<bpt i="1">&lt;i&gt;</bpt>Italique<ept i="1">&lt;/i&gt;</ept> et '
        '<bpt i="2">&lt;b&gt;</bpt>gras<ept i="2">&lt;/b&gt;</ept>',
        "{TESRA_P1}Bold{TESRA_P2} and {TESRA_P3}italic{TESRA_P4}",
        "{TESRA_P3}Italique{TESRA_P4} et {TESRA_P1}gras{TESRA_P2}"),
    "tmx-pair-ends-of-one-content": (
        "tmx", '<bpt i="1">&lt;em&gt;</bpt>a<ept i="1">&lt;/&gt;</ept> <bpt i="2">&lt;tt&gt;</bpt>b<ept i="2">&lt;/&gt;</ept>',
        '<bpt i="1">&lt;tt&gt;</bpt>B<ept i="1">&lt;/&gt;</ept> <bpt i="2">&lt;em&gt;</bpt>A<ept i="2">&lt;/&gt;</ept>',
        "{TESRA_P1}a{TESRA_P2} {TESRA_P3}b{TESRA_P4}", "{TESRA_P3}B{TESRA_P4} {TESRA_P1}A{TESRA_P2}"),
    "tmx-x-of-one-content": ("tmx", 'File <ph x="1">%s</ph> in <ph x="2">%s</ph>',
                             'Dossier <ph x="2">%s</ph> : fichier <ph x="1">%s</ph>',
                             "File {TESRA_P1} in {TESRA_P2}", "Dossier {TESRA_P2} : fichier {TESRA_P1}"),
    "tmx-x-against-its-order": ("tmx", 'Copy <ph x="1">%s</ph> to <ph x="2">%d</ph>',
                                'Vers <ph x="2">%d</ph>, copier <ph x="1">%s</ph>',
                                "Copy {TESRA_P1} to {TESRA_P2}", "Vers {TESRA_P2}, copier {TESRA_P1}"),
    # An x its content contradicts: the content tells which code it is.
    "tmx-x-against-its-content": ("tmx", 'Copy <ph x="1">%s</ph> to <ph x="2">%d</ph>',
                                  'Vers <ph x="1">%d</ph>, copier <ph x="2">%s</ph>',
                                  "Copy {TESRA_P1} to {TESRA_P2}", "Vers {TESRA_P2}, copier {TESRA_P1}"),
    # ... and where it names none of the source's, it is a code of the translation alone.
    "tmx-x-of-another-content": ("tmx", 'Copy <ph x="1">%s</ph>', 'Vers <ph x="1">%d</ph>', "Copy {TESRA_P1}",
                                 "Vers {TESRA_P2}"),
    "xliff2-pairs-of-one-kind-swapped": (
        "xliff2", '<sc id="1"/>a<ec startRef="1"/> <sc id="2"/>b<ec startRef="2"/>',
        '<sc id="2"/>b<ec startRef="2"/> <sc id="1"/>a<ec startRef="1"/>',
        "{TESRA_P1}a{TESRA_P2} {TESRA_P3}b{TESRA_P4}", "{TESRA_P3}b{TESRA_P4} {TESRA_P1}a{TESRA_P2}"),
}

# (shape, source, target, msgid, msgstr) of the default catalogue: each code
# that holds its native code shows that content.
SHOWN = {
    "it": ("xliff1", 'Press <it id="1" pos="open">&lt;b&gt;</it> now',
           'Appuyez <it id="1" pos="open">&lt;b&gt;</it> maintenant', "Press <b> now", "Appuyez <b> maintenant"),
    "ph-reordered": ("xliff1", 'Use <ph id="1">%1$s</ph> or <ph id="2">%2$s</ph>',
                     'Prenez <ph id="2">%2$s</ph> ou <ph id="1">%1$s</ph>', "Use %1$s or %2$s", "Prenez %2$s ou %1$s"),
}


@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize(("resolve", "name"), [(False, name) for name in TOKENED] + [(True, name) for name in SHOWN])
def test_a_catalogue_shows_each_code_of_a_translation_as_its_source_does(tmp_path, route, resolve, name):
    shape, source, target, msgid, msgstr = (SHOWN if resolve else TOKENED)[name]
    _, po = _catalogue_of(tmp_path, shape, [(source, target)], route, resolve)
    (entry,) = [entry for entry in po if entry.msgid == msgid]
    assert entry.msgstr == msgstr


PLURAL_GROUP = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="f" source-language="en" target-language="fr" datatype="plaintext"><body>
<group id="g1" restype="x-gettext-plurals">
<trans-unit id="p[0]"><source><ph id="1">%d</ph> file</source><target><ph id="1">%d</ph> fichier</target></trans-unit>
<trans-unit id="p[1]"><source><ph id="1">%d</ph> files</source><target><ph id="1">%d</ph> fichiers</target></trans-unit>
</group>
<trans-unit id="s"><source><ph id="1">%d</ph> file</source><target><ph id="1">%d</ph> fichier</target></trans-unit>
<group id="g2" restype="x-gettext-plurals">
<trans-unit id="q[0]"><source>One folder</source><target>Un dossier</target></trans-unit>
<trans-unit id="q[1]"><source><ph id="1">%d</ph> folders</source><target><ph id="1">%d</ph> dossiers</target></trans-unit>
</group>
</body></file></xliff>
"""


@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize(("resolve", "shown"), [(True, "%d"), (False, "{TESRA_P1}")], ids=["content", "tokens"])
def test_a_plural_s_forms_show_their_codes_as_a_singular_does(tmp_path, route, resolve, shown):
    original = tmp_path / "plural.xliff"
    original.write_text(PLURAL_GROUP, encoding="utf-8")
    catalogue = tmp_path / "plural.po"
    tesra.write.po(_read_original(original, "xliff1", route), str(catalogue), resolve_placeholders=resolve)
    plural, singular, opened_plain = polib.pofile(str(catalogue))
    assert (singular.msgid, singular.msgstr) == (f"{shown} file", f"{shown} fichier")
    assert (plural.msgid, plural.msgid_plural) == (f"{shown} file", f"{shown} files")
    assert (plural.msgstr_plural[0], plural.msgstr_plural[1]) == (f"{shown} fichier", f"{shown} fichiers")
    # A first form without codes: the plural message is the next form's, as its source is written.
    assert (opened_plain.msgid, opened_plain.msgid_plural) == ("One folder", f"{shown} folders")
    assert (opened_plain.msgstr_plural[0], opened_plain.msgstr_plural[1]) == ("Un dossier", f"{shown} dossiers")


# The translator's order of codes comes back from a catalogue of tokens.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name", ["ph-reordered", "printf-reordered", "g-swapped", "xliff2-pc-swapped",
                                  "xliff2-sc-ec-moved", "tmx-pair-and-unnamed-ph", "tmx-x-of-one-content",
                                  "xliff2-pairs-of-one-kind-swapped"])
def test_codes_a_translator_reordered_come_back_where_a_catalogue_of_tokens_put_them(tmp_path, caplog, route, name):
    shape, source, target, _, _ = TOKENED[name]
    written, _ = _back_through_its_catalogue(tmp_path, caplog, shape, source, target, route)
    assert f">{target}</{'seg' if shape == 'tmx' else 'target'}>" in written, written
    assert not [record for record in caplog.records if "no trace" in record.getMessage()]


def _back_through_its_catalogue(tmp_path, caplog, shape, source, target, route):
    """The untranslated original regenerated from the catalogue of tokens of
    its translation ``target`` (and a plain unit's): what is written, and
    the warnings."""
    _, po = _catalogue_of(tmp_path, shape, [(source, target), ("Plain", "Simple")], "whole", False)
    catalogue = tmp_path / "edited.po"
    po.save(str(catalogue))  # through another tool's hands
    kind = "tmx" if shape == "tmx" else "xliff"
    original = tmp_path / f"original-untranslated.{kind}"
    _original(original, shape, [source, "Plain"])
    output = tmp_path / f"out.{kind}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate(kind, _read(catalogue, route), original, output, route)
    _validate(output, shape)
    return output.read_text(encoding="utf-8"), [record.getMessage() for record in caplog.records]


# A memory's translation through either catalogue comes back as the
# translator wrote it, its codes the source's as x and the content name
# them (a pair keeps the source's i, which ties its ends).
TMX_WRITTEN = {
    "tmx-pairs-numbered-per-segment": ((True, False), '<bpt i="2">&lt;i&gt;</bpt>Italique<ept i="2">&lt;/i&gt;</ept> '
                                       'et <bpt i="1">&lt;b&gt;</bpt>gras<ept i="1">&lt;/b&gt;</ept>'),
    "tmx-x-against-its-content": ((True, False), 'Vers <ph x="2">%d</ph>, copier <ph x="1">%s</ph>'),
    "tmx-x-against-its-order": ((True, False), 'Vers <ph x="2">%d</ph>, copier <ph x="1">%s</ph>'),
    # A content no code of the source holds: the unit is left, and named.
    "tmx-x-of-another-content": ((True, False), None),
    # Ends of one content: only their starts tell them apart, which tokens keep.
    "tmx-pair-ends-of-one-content": ((False,), '<bpt i="2">&lt;tt&gt;</bpt>B<ept i="2">&lt;/&gt;</ept> '
                                     '<bpt i="1">&lt;em&gt;</bpt>A<ept i="1">&lt;/&gt;</ept>'),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("resolve", "name"), [(resolve, name) for name, (resolves, _) in TMX_WRITTEN.items()
                                               for resolve in resolves])
def test_a_memory_s_codes_come_back_as_x_and_their_content_name_them(tmp_path, caplog, route, resolve, name):
    _, source, target, _, _ = TOKENED[name]
    _, po = _catalogue_of(tmp_path, "tmx", [(source, target), ("Plain", "Simple")],
                          "streamed" if route == "streamed" else "whole", resolve)
    catalogue = tmp_path / "edited.po"
    po.save(str(catalogue))
    original = tmp_path / "original-untranslated.tmx"
    _original(original, "tmx", [source, "Plain"])
    output = tmp_path / "out.tmx"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate("tmx", _read(catalogue, route), original, output, route)
    _validate(output, "tmx")
    written, expected = output.read_text(encoding="utf-8"), TMX_WRITTEN[name][1]
    told = [record.getMessage() for record in caplog.records]
    if expected is None:
        assert "Vers" not in written and ">Simple<" in written
        assert len(told) == 1 and "1 unit(s)" in told[0] and "'u0'" in told[0]
    else:
        assert f"<seg>{expected}</seg>" in written, written
        assert not told


# regen.po writes a translation's codes as write.po shows them: into the
# catalogue write.po made of the untranslated original, by the units' ids or,
# the ids renumbered, by their text.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("renumbered", [False, True], ids=["ids-kept", "ids-renumbered"])
@pytest.mark.parametrize(("source", "target", "msgid", "msgstr"), [
    ('Press <ph id="1">%s</ph> now', 'Appuyez <ph id="1">%s</ph> maintenant', "Press %s now",
     "Appuyez %s maintenant"),
    ('Open <bpt id="1">&lt;b&gt;</bpt>file<ept id="1">&lt;/b&gt;</ept>',
     'Ouvrir <bpt id="1">&lt;b&gt;</bpt>fichier<ept id="1">&lt;/b&gt;</ept>', "Open <b>file</b>",
     "Ouvrir <b>fichier</b>"),
    ('Make <ut id="1">{\\b}</ut>bold', 'Mettre <ut id="1">{\\b}</ut>gras', "Make {\\b}bold", "Mettre {\\b}gras"),
], ids=["ph", "bpt-ept", "ut"])
def test_regen_po_writes_a_translation_s_codes_as_write_po_does(tmp_path, route, renumbered, source, target,
                                                                  msgid, msgstr):
    original = tmp_path / "original.xliff"
    _original(original, "xliff1", [source, "Plain"])
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue))
    translated = tmp_path / "translated.xliff"
    pairs = [(source, target), ("Plain", "Simple")]
    if renumbered:
        pairs.insert(0, ("Added", "Ajouté"))
    _translated_original(translated, "xliff1", pairs)
    document = tesra.stream.xliff(str(translated)) if route == "streamed" else tesra.parse.xliff(str(translated))
    output = tmp_path / "out.po"
    if route == "async":
        asyncio.run(regen.po_async(document, str(catalogue), str(output)))
    else:
        regen.po(document, str(catalogue), str(output))
    written = {entry.msgid: entry.msgstr for entry in polib.pofile(str(output))}
    assert written[msgid] == msgstr
    assert written["Plain"] == "Simple"


# regen.po fills a catalogue write.po wrote with tokens as write.po writes the
# entry: each code of the translation as the token of the same code of the
# source, by the units' ids or, the ids renumbered, by their text with tokens;
# a translation holding a code none of the source's is left and told.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("resolve", [True, False], ids=["default", "tokens-asked"])
@pytest.mark.parametrize("renumbered", [False, True], ids=["ids-kept", "ids-renumbered"])
@pytest.mark.parametrize("name", list(TOKENED))
def test_regen_po_fills_a_catalogue_of_tokens_as_write_po_writes_it(tmp_path, caplog, route, resolve, renumbered,
                                                                     name):
    shape, source, target, msgid, msgstr = TOKENED[name]
    kind = "tmx" if shape == "tmx" else "xliff"
    original = tmp_path / f"original.{kind}"
    _original(original, shape, [source, "Plain"])
    options = {"target_language": "fr"} if kind == "tmx" else {}
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, kind)(str(original), **options), str(catalogue), resolve_placeholders=False)
    pairs = [(source, target), ("Plain", "Simple")]
    translated = tmp_path / f"translated.{kind}"
    if renumbered:
        body = "".join(TRANSLATED_RECORD[shape].format(id=f"r{n}", source=text, target=translation)
                       for n, (text, translation) in enumerate([("Added", "Ajouté"), *pairs]))
        translated.write_text(HEADS[shape].format(body), encoding="utf-8")
    else:
        _translated_original(translated, shape, pairs)
    document = _read_original(translated, shape, route)
    output = tmp_path / "out.po"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.po_async(document, str(catalogue), str(output), resolve_placeholders=resolve))
        else:
            regen.po(document, str(catalogue), str(output), resolve_placeholders=resolve)
    msgfmt_check(output)
    written = {entry.msgid: entry.msgstr for entry in polib.pofile(str(output))}
    assert written["Plain"] == "Simple"
    told = [record.getMessage() for record in caplog.records]
    if name in ("code-of-the-translation-alone", "tmx-x-of-another-content"):
        # A token of nothing would come back as no code: the entry is left.
        assert written[msgid] == ""
        assert len(told) == 1 and "none of their source's" in told[0] and "'u0'" in told[0], told
    else:
        assert written[msgid] == msgstr
        assert not told


# A translation holding a code its source lacks, through its own catalogue
# of tokens and back untouched: the code has a token of its own, which
# stands for nothing of the source; the unit is left, told for that.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("shape", "source", "target"), [
    ("xliff1", 'New <ph id="1"/>', 'Neu <ph id="9"/> <ph id="1"/>'),
    ("tmx", 'New <ph x="1">%s</ph>', 'Neu <ph x="9">%d</ph> <ph x="1">%s</ph>'),
    ("tmx", 'New <ph>%s</ph>', 'Neu <ph>%d</ph> <ph>%s</ph>'),
], ids=["xliff1", "tmx", "tmx-ph-without-x"])
def test_a_translation_holding_a_code_its_source_lacks_is_left_and_told_so(tmp_path, caplog, route, shape, source,
                                                                           target):
    written, (told,) = _back_through_its_catalogue(tmp_path, caplog, shape, source, target, route)
    assert "Neu" not in written and "TESRA" not in written and "Simple" in written
    assert ADDED in told and "'u0'" in told and "no trace" not in told


@pytest.mark.parametrize("route", ROUTES)
def test_regen_po_fills_a_plural_of_tokens_as_write_po_writes_it(tmp_path, route):
    translated = tmp_path / "translated.xliff"
    translated.write_text(PLURAL_GROUP.replace('target-language="fr"', 'target-language="de"'), encoding="utf-8")
    original = tmp_path / "original.xliff"
    original.write_text(re.sub(r"<target>.*?</target>", "", translated.read_text(encoding="utf-8")),
                        encoding="utf-8")
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue), resolve_placeholders=False)
    document = _read_original(translated, "xliff1", route)
    output = tmp_path / "out.po"
    if route == "async":
        asyncio.run(regen.po_async(document, str(catalogue), str(output)))
    else:
        regen.po(document, str(catalogue), str(output))
    msgfmt_check(output)
    (plural,) = [entry for entry in polib.pofile(str(output)) if entry.msgid_plural == "{TESRA_P1} files"]
    assert plural.msgid == "{TESRA_P1} file"
    assert (plural.msgstr_plural[0], plural.msgstr_plural[1]) == ("{TESRA_P1} fichier", "{TESRA_P1} fichiers")



RUSSIAN_CATALOGUE = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: ru\\n"
"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\\n"

{}"""

# (entry, its msgstr in the catalogue of tokens as a translator left it (a
# list: a plural's forms), what regen.po writes; None: the entry is left as
# it was and named).
TOKENS_BACK = {
    "c-format-plural": ('#, c-format\nmsgid "%d file in %s"\nmsgid_plural "%d files in %s"\n'
                        'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n',
                        ["{TESRA_P1} файл в {TESRA_P2}", "{TESRA_P1} файла в {TESRA_P2}",
                         "{TESRA_P1} файлов в {TESRA_P2}"],
                        ["%d файл в %s", "%d файла в %s", "%d файлов в %s"]),
    # Form 0 (1, 21, 31 ...) holds the number only msgid_plural has, as gettext's check asks.
    "c-format-plural-number-in-form-0": ('#, c-format\nmsgid "One file in %s"\nmsgid_plural "%d files in %s"\n'
                                         'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n',
                                         ["%d файл в %s", "%d файла в %s", "%d файлов в %s"],
                                         ["%d файл в %s", "%d файла в %s", "%d файлов в %s"]),
    "brace-named": ('#, python-brace-format\nmsgid "Added {name} “{object}”."\nmsgstr ""\n',
                    "Добавлен {TESRA_P1} «{TESRA_P2}».", "Добавлен {name} «{object}»."),
    "brace-named-reordered": ('#, python-brace-format\nmsgid "{count} of {total}"\nmsgstr ""\n',
                              "из {TESRA_P2}: {TESRA_P1}", "из {total}: {count}"),
    "brace-empty": ('#, python-brace-format\nmsgid "{}th"\nmsgstr ""\n', "{TESRA_P1}-й", "{}-й"),
    "python-format": ('#, python-format\nmsgid "Value %(value)s"\nmsgstr ""\n',
                      "Значение {TESRA_P1}", "Значение %(value)s"),
    # A placeholder only the translation holds: its token stands for nothing.
    "token-of-nothing": ('#, python-format\nmsgid "Size %(size)s"\nmsgstr ""\n',
                         "Размер {TESRA_P1} {TESRA_P2}", None),
    # A source without any placeholder.
    "no-placeholder": ('msgid "Hello world"\nmsgstr ""\n', "Привет {TESRA_P1} мир", None),
    "unclosed": ('#, c-format\nmsgid "Open %s"\nmsgstr ""\n', "Открыть {TESRA_P1", None),
    "brace-lost": ('#, c-format\nmsgid "Close %s"\nmsgstr ""\n', "Закрыть TESRA_P1}", None),
    "number-of-thousands-of-digits": ('#, c-format\nmsgid "Save %s"\nmsgstr ""\n',
                                      "Сохранить {TESRA_P%s}" % ("9" * 5000), None),
    "plural-form-broken": ('#, c-format\nmsgid "%d item"\nmsgid_plural "%d items"\n'
                           'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n',
                           ["{TESRA_P1} элемент", "{TESRA_P1 элемента", "{TESRA_P1} элементов"], None),
    "plain": ('msgid "Plain"\nmsgstr ""\n', "Просто", "Просто"),
}
# The entries left for a token broken on the way; the others left hold a token of nothing.
BROKEN_BACK = {"unclosed", "brace-lost", "plural-form-broken", "number-of-thousands-of-digits"}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("reordered", [False, True], ids=["in-order", "entries-reordered"])
def test_regen_po_spells_each_token_of_a_catalogue_of_tokens_as_its_placeholder(tmp_path, caplog, route, reordered):
    original = tmp_path / "ru.po"
    original.write_text(RUSSIAN_CATALOGUE.format("\n".join(entry for entry, _, _ in TOKENS_BACK.values())),
                        encoding="utf-8")
    catalogue = tmp_path / "tokens.po"
    tesra.write.po(_read(original, route), str(catalogue), resolve_placeholders=False)
    po = polib.pofile(str(catalogue))
    edits = {polib.pofile(str(original))[n].msgid: edit for n, (_, edit, _) in enumerate(TOKENS_BACK.values())}
    for entry in po:
        edit = edits[entry.msgid]
        if entry.msgid_plural:
            # Both messages as the catalogue spells them, as a singular's is.
            assert "{TESRA_" not in entry.msgid + entry.msgid_plural
            entry.msgstr_plural = dict(enumerate(edit))
        else:
            entry.msgstr = edit
    if reordered:
        po.reverse()  # through a tool that sorts: each entry found by its message, not its place
    po.save(str(catalogue))
    output = tmp_path / "out.po"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.po_async(_read(catalogue, route), str(original), str(output)))
        else:
            regen.po(_read(catalogue, route), str(original), str(output))
    msgfmt_check(output)
    text = output.read_text(encoding="utf-8")
    assert "TESRA" not in text.upper()
    written = polib.pofile(str(output))
    added, broken = [], []
    for entry, (name, (_, _, expected)) in zip(written, TOKENS_BACK.items()):
        got = [entry.msgstr_plural[n] for n in sorted(entry.msgstr_plural)] if entry.msgid_plural else entry.msgstr
        if expected is None:
            (broken if name in BROKEN_BACK else added).append(entry.msgid)
            assert got in ("", ["", "", ""]), name
        else:
            assert got == expected, name
    # Each reason in its own words, as every other regenerator tells it.
    told_added, told_broken = [record.getMessage() for record in caplog.records]
    for told, left, words in ((told_added, added, "holds a code its source lacks"),
                              (told_broken, broken, "holds a broken token")):
        assert words in told and "ru.po" in told and f"{len(left)} unit(s)" in told
        for msgid in left:
            assert repr(msgid) in told or f"'{msgid}" in told


def _in_shape(markup, shape):
    """XLIFF 1.2 codes written as TMX writes them."""
    if shape != "tmx":
        return markup
    return (markup.replace('<ph id=', '<ph x=').replace('<bpt id=', '<bpt i=').replace('<ept id=', '<ept i=')
            .replace(' ctype=', ' type='))


# (source, what the translator made of its entry, the target written; None:
# the unit is left as it was and named in the warning)
MISTAKABLE = {
    # A content that is a word or a number is no trace of its code.
    "number-inside-a-number": ('Step <ph id="1">2</ph> of 12', "Schritt zwei von 12", None),
    "number-beside-a-number": ('Page <ph id="1">1</ph> of 10', "Von 10 Seiten: Seite 1", None),
    "letter-inside-a-word": ('Select <ph id="1">a</ph> file', "Wählen Sie eine Datei", None),
    # The source holds the content as text too: which is the code's is unknown.
    "placeholder-as-text-too": ('Type %s or press <ph id="1">%s</ph> now', "TAPEZ %s ou APPUYEZ %s maintenant",
                                None),
    "placeholder-as-text-too-once": ('Type <ph id="1">%s</ph> or %s', "Tapez %s", None),
    "markup-as-text-too": ('Write &lt;b&gt; for <bpt id="1">&lt;b&gt;</bpt>bold<ept id="1">&lt;/b&gt;</ept> text',
                           "On écrit <b> pour <b>gras</b> texte", None),
    # Found more or fewer times than the source's codes hold it.
    "content-copied": ('Press <ph id="1">%s</ph> now', "Appuyez %s ou %s maintenant", None),
    "one-of-two-dropped": ('Copy <ph id="1">%s</ph> to <ph id="2">%s</ph>', "Copier %s", None),
    "inside-another-placeholder": ('Value <ph id="1">%1</ph>', "Valeur %1$s", None),
    # Whole, as often as the source's codes: each where the translator put it.
    "longest-first": ('Page <ph id="1">%1</ph> of <ph id="2">%10</ph>', "Seite %1 von %10",
                      'Seite <ph id="1">%1</ph> von <ph id="2">%10</ph>'),
    "longest-first-moved": ('Page <ph id="1">%1</ph> of <ph id="2">%10</ph>', "%10 Seiten, Seite %1",
                            '<ph id="2">%10</ph> Seiten, Seite <ph id="1">%1</ph>'),
    "longer-markup-first": ('One<ph id="1">&lt;br&gt;</ph>two<ph id="2">&lt;br&gt;&lt;br&gt;</ph>three',
                            "Un<br><br>deux<br>trois",
                            'Un<ph id="2">&lt;br&gt;&lt;br&gt;</ph>deux<ph id="1">&lt;br&gt;</ph>trois'),
    "same-content-in-order": ('Copy <ph id="1" ctype="x-file">%s</ph> to <ph id="2" ctype="x-folder">%s</ph>',
                              "Copier %s vers %s",
                              'Copier <ph id="1" ctype="x-file">%s</ph> vers <ph id="2" ctype="x-folder">%s</ph>'),
    "glued-to-a-word": ('Save <ph id="1">%s</ph>.txt', "Enregistrer %s.txt", 'Enregistrer <ph id="1">%s</ph>.txt'),
    "plain-placeholder-beside": ('Type %d then <ph id="1">{0}</ph>', "Tapez %d puis {0}",
                                 'Tapez %d puis <ph id="1">{0}</ph>'),
    # A placeholder's syntax gives its boundaries: a letter glued to it is
    # the translation's (languages written without spaces glue every one).
    "glued-letter-after": ('<ph id="1">%d</ph> files', "%d個のファイル", '<ph id="1">%d</ph>個のファイル'),
    "glued-letter-before": ('Deleted <ph id="1">%s</ph> files', "已删除%s个文件", '已删除<ph id="1">%s</ph>个文件'),
    "glued-hangul": ('<ph id="1">%d</ph> items', "%d개 항목", '<ph id="1">%d</ph>개 항목'),
    "glued-copied": ('Width: <ph id="1">%d</ph>px', "Width: %dpx", 'Width: <ph id="1">%d</ph>px'),
    "glued-to-a-word-beside-another": ('<ph id="1">%d</ph> files in <ph id="2">%s</ph>', "%dfichiers dans %s",
                                       '<ph id="1">%d</ph>fichiers dans <ph id="2">%s</ph>'),
    # ... but what the syntax reads on past the content is another placeholder.
    "glued-into-a-longer-name": ('Hello <ph id="1">$name</ph>', "Hallo $namen", None),
    "glued-into-a-longer-number": ('Page <ph id="1">%1</ph>', "Seite %12", None),
    # A numbered substitution no syntax reads stands as it is, never within a longer number.
    "numbered-substitution": ('Open <ph id="1">$1</ph> now', "$1 jetzt öffnen", '<ph id="1">$1</ph> jetzt öffnen'),
    "numbered-substitution-in-a-longer-one": ('Open <ph id="1">$1</ph> now', "$12 jetzt öffnen", None),
    # Every syntax the library reads, not only those it finds unasked.
    "python-percent": ('Hello <ph id="1">%(name)s</ph>', "Hallo %(name)s!", 'Hallo <ph id="1">%(name)s</ph>!'),
    "python-percent-copied": ('Hello <ph id="1">%(name)s</ph>', "Hello %(name)s", 'Hello <ph id="1">%(name)s</ph>'),
    "objective-c-object": ('Open <ph id="1">%@</ph> now', "Ouvrir %@ maintenant",
                           'Ouvrir <ph id="1">%@</ph> maintenant'),
    # A rich-text group split over a pair: its start and its closing brace.
    "rich-text-group-split": ('<bpt id="1">{\\b </bpt>The big cat<ept id="1">}</ept> sleeps.',
                              "{\\b Die grosse Katze} schläft.",
                              '<bpt id="1">{\\b </bpt>Die grosse Katze<ept id="1">}</ept> schläft.'),
    "rich-text-group-copied": ('<bpt id="1">{\\b </bpt>The big cat<ept id="1">}</ept> sleeps.',
                               "{\\b The big cat} sleeps.",
                               '<bpt id="1">{\\b </bpt>The big cat<ept id="1">}</ept> sleeps.'),
    "rich-text-group-another-brace": ('<bpt id="1">{\\b </bpt>The big cat<ept id="1">}</ept> sleeps.',
                                      "{\\b Die {grosse} Katze} schläft.", None),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("shape", ["xliff1", "tmx"])
@pytest.mark.parametrize("name", list(MISTAKABLE))
def test_a_code_s_content_stands_for_it_only_where_it_cannot_be_mistaken(tmp_path, caplog, name, shape, route):
    source, translation, expected = MISTAKABLE[name]
    output, warnings = _through_catalogue(tmp_path, caplog, shape, _in_shape(source, shape),
                                          lambda msgid: "Simple" if msgid == "Plain" else translation, route)
    _validate(output, shape)
    written = output.read_text(encoding="utf-8")
    untraced = [message for message in warnings if "no trace" in message]
    assert "Simple" in written
    if expected is None:
        assert written.count("<target") + written.count('<tuv xml:lang="fr"><seg>') == 1, written
        assert _in_shape(source, shape) in written
        assert len(untraced) == 1 and "'u0'" in untraced[0] and "1 unit(s)" in untraced[0]
    else:
        assert _in_shape(expected, shape) in written, written
        assert not untraced


# A placeholder the original holds as plain text, through a catalogue written
# with tokens: (shape, source, the translator's entry, the target written).
# The tokens are numbered as the source's placeholders and codes, whatever
# order the translator put them in.
AS_TEXT = {
    "xliff1-text-only": ("xliff1", "Hello %s and {0}", "Bonjour {TESRA_P2} et {TESRA_P1}", "Bonjour {0} et %s"),
    "xliff1-beside-a-code": ("xliff1", 'Press <ph id="1">%s</ph> for {0}', "Pour {TESRA_P2} appuyez {TESRA_P1}",
                             'Pour {0} appuyez <ph id="1">%s</ph>'),
    "xliff1-beside-a-bpt-holding-one": (
        "xliff1", 'Hello ${SrcLang} <bpt id="1">&lt;b x="{0}"&gt;</bpt>x<ept id="1">&lt;/b&gt;</ept>',
        "Bonjour {TESRA_P1} {TESRA_P2}y{TESRA_P3}",
        'Bonjour ${SrcLang} <bpt id="1">&lt;b x="{0}"&gt;</bpt>y<ept id="1">&lt;/b&gt;</ept>'),
    "xliff2-beside-a-code": ("xliff2", 'Hello %s <ph id="1"/> {0}', "{TESRA_P3} {TESRA_P2} Bonjour {TESRA_P1}",
                             '{0} <ph id="1"/> Bonjour %s'),
    "xliff2-text-only": ("xliff2", "Hello {{provider}}", "Bonjour {TESRA_P1}", "Bonjour {{provider}}"),
    "tmx-text-only": ("tmx", "Hello %1$s of %2$s", "Bonjour {TESRA_P2} de {TESRA_P1}", "Bonjour %2$s de %1$s"),
}


@pytest.mark.parametrize("route", ROUTES)
def test_a_json_catalogue_s_placeholders_come_back_as_the_original_spells_them(tmp_path, caplog, route):
    original = tmp_path / "en.json"
    original.write_text(json.dumps({"hello": "Hello {{provider}}", "name": "Hi {name}, %s left",
                                    "plain": "Plain", "stray": "Bye {name}", "broken": "See {{x}}"}),
                        encoding="utf-8")
    catalogue = tmp_path / "fr.po"
    tesra.write.po(tesra.parse.json_i18n(str(original)), str(catalogue), resolve_placeholders=False)
    # The last two: a token the source does not hold, or a broken one, is never written as text.
    translations = {"Hello {TESRA_P1}": "Bonjour {TESRA_P1}", "Hi {TESRA_P1}, {TESRA_P2} left":
                    "{TESRA_P2} partis, salut {TESRA_P1}", "Plain": "Simple",
                    "Bye {TESRA_P1}": "Au revoir {TESRA_P1} {TESRA_P2}", "See {TESRA_P1}": "Voir {TESRA_P1"}
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = translations[entry.msgid]
    po.save(str(catalogue))
    output = tmp_path / "fr.json"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.json_i18n_async(_read(catalogue, route), str(original), str(output)))
        else:
            regen.json_i18n(_read(catalogue, route), str(original), str(output))
    assert json.loads(output.read_text(encoding="utf-8")) == {
        "hello": "Bonjour {{provider}}", "name": "%s partis, salut {name}", "plain": "Simple", "stray": "Bye {name}",
        "broken": "See {{x}}"}
    added, broken = [record.getMessage() for record in caplog.records]
    # Each told for its reason, not as a key the catalogue had no translation of.
    assert "1 " in added and "stray" in added and ADDED in added, added
    assert "1 " in broken and "broken" in broken and BROKEN in broken, broken


# A catalogue written with tokens, edited by hand: (shape, source, the
# translator's entry, the target written; None: the unit is left as it was
# and named in the warning). Each token is its own code of the source,
# wherever the translator put it.
PAIRS_OF_ONE_ID = 'A <bpt id="1">&lt;b&gt;</bpt>b<ept id="1">&lt;/b&gt;</ept> <bpt id="1">&lt;i&gt;</bpt>c<ept id="1">&lt;/i&gt;</ept>'
TOKENS = {
    "xliff1-reordered": ("xliff1", 'Value <x id="1"/> of <x id="2"/>', "Valeur {TESRA_P2} de {TESRA_P1}",
                         'Valeur <x id="2"/> de <x id="1"/>'),
    "xliff1-pairs-swapped": ("xliff1", '<g id="1">Bold</g> and <g id="2">italic</g>',
                             "{TESRA_P3}italique{TESRA_P4} et {TESRA_P1}gras{TESRA_P2}",
                             '<g id="2">italique</g> et <g id="1">gras</g>'),
    "xliff2-reordered": ("xliff2", 'Value <ph id="1"/> of <ph id="2"/>', "{TESRA_P2} : valeur {TESRA_P1}",
                         '<ph id="2"/> : valeur <ph id="1"/>'),
    "xliff2-pair-moved": ("xliff2", 'Press <pc id="1">here</pc> now', "{TESRA_P1}Appuyez{TESRA_P2} ici",
                          '<pc id="1">Appuyez</pc> ici'),
    "tmx-reordered": ("tmx", 'Use <ph x="1">%1$s</ph> or <ph x="2">%2$s</ph>', "{TESRA_P2} ou {TESRA_P1}",
                      '<ph x="2">%2$s</ph> ou <ph x="1">%1$s</ph>'),
    "xliff2-marker-moved": ("xliff2", 'Press <sm id="m1" type="comment" value="x"/>here<em startRef="m1"/> now',
                            "{TESRA_P1}Bonjour{TESRA_P2} ici", '<sm id="m1" type="comment" value="x"/>Bonjour<em startRef="m1"/> ici'),
    "pairs-of-one-id-swapped": ("xliff1", PAIRS_OF_ONE_ID, "Bonjour {TESRA_P3}C{TESRA_P4} {TESRA_P1}B{TESRA_P2}",
                                'Bonjour <bpt id="1">&lt;i&gt;</bpt>C<ept id="1">&lt;/i&gt;</ept> '
                                '<bpt id="1">&lt;b&gt;</bpt>B<ept id="1">&lt;/b&gt;</ept>'),
    "dropped": ("xliff1", 'Value <x id="1"/> of <x id="2"/>', "Valeur de {TESRA_P2}", None),
    # Written, the first pair would read as closed by the second's end.
    "pairs-of-one-id-crossed": ("xliff1", PAIRS_OF_ONE_ID, "Bonjour {TESRA_P1}B{TESRA_P4} {TESRA_P3}C{TESRA_P2}", None),
    "xliff2-marker-reversed": ("xliff2", 'Press <sm id="m1" type="comment" value="x"/>here<em startRef="m1"/> now',
                               "Bonjour {TESRA_P2}ici{TESRA_P1}", None),
    "doubled": ("xliff1", 'Value <x id="1"/> of <x id="2"/>', "Valeur {TESRA_P1} {TESRA_P1} de {TESRA_P2}", None),
    "of-nothing": ("xliff1", 'Value <x id="1"/>', "Valeur {TESRA_P1} {TESRA_P7}", None),
    "of-nothing-over-text": ("xliff2", "Hello %s", "Bonjour {TESRA_P1} {TESRA_P2}", None),
    "of-nothing-tmx": ("tmx", "Hello %s", "Bonjour {TESRA_P3}", None),
    # A source of no code or placeholder: any token is one of nothing.
    "in-a-plain-unit": ("xliff1", "Hello world", "Bonjour {TESRA_P1} monde", None),
    "in-a-plain-unit-xliff2": ("xliff2", "Hello world", "Bonjour {TESRA_P1} monde", None),
    "in-a-plain-unit-tmx": ("tmx", "Hello world", "Bonjour {TESRA_P1} monde", None),
    # Broken on the way: never written as text, never beside the code a good token placed.
    "unclosed": ("xliff1", 'Value <x id="1"/>', "Valeur {TESRA_P1", None),
    "unclosed-beside-a-good-one": ("xliff1", 'Value <x id="1"/>', "Valeur {TESRA_P1} {TESRA_P1", None),
    "misspelt-over-text": ("xliff2", "Hello %s", "Bonjour {TESRA P1}", None),
    "lower-case-tmx": ("tmx", "Hello %s", "Bonjour {tesra_p1}", None),
    "unopened-in-a-plain-unit": ("xliff1", "Hello world", "Bonjour TESRA_P1} monde", None),
    # A number as the writer never spells one: not the code of that value.
    "leading-zero": ("xliff1", 'Value <x id="1"/>', "Valeur {TESRA_P01}", None),
    "other-digits-tmx": ("tmx", "Hello %s", "Bonjour {TESRA_P\u0661}", None),
    "thousands-of-digits": ("xliff1", 'Value <x id="1"/>', "Valeur {TESRA_P%s}" % ("9" * 5000), None),
    "thousands-of-digits-tmx": ("tmx", "Hello %s", "Bonjour {TESRA_P%s}" % ("9" * 5000), None),
}
# The words of the warning of a unit left (else "no trace": a code of its
# source has none in the translation).
ADDED = "holds a code its source lacks"
BROKEN = "holds a broken token"
LEFT_FOR = {"doubled": ADDED, "of-nothing": ADDED, "of-nothing-over-text": ADDED, "of-nothing-tmx": ADDED,
            "in-a-plain-unit": ADDED, "in-a-plain-unit-xliff2": ADDED, "in-a-plain-unit-tmx": ADDED,
            "unclosed": BROKEN, "unclosed-beside-a-good-one": BROKEN, "misspelt-over-text": BROKEN,
            "lower-case-tmx": BROKEN, "unopened-in-a-plain-unit": BROKEN, "leading-zero": BROKEN,
            "other-digits-tmx": BROKEN, "thousands-of-digits": BROKEN, "thousands-of-digits-tmx": BROKEN}


# Past the first record, a whole document's plain units are the engine's to write.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("shape", ["xliff1", "xliff2", "tmx"])
def test_a_token_in_a_plain_unit_is_left_on_every_route(tmp_path, caplog, shape, route):
    kind = "tmx" if shape == "tmx" else "xliff"
    original = tmp_path / f"original.{kind}"
    _original(original, shape, ["Plain", "Hello world", "Hello again", "Goodbye", "Tesra manual"])
    options = {"target_language": "fr"} if kind == "tmx" else {}
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, kind)(str(original), **options), str(catalogue), resolve_placeholders=False)
    po = polib.pofile(str(catalogue))
    # The last: the library's name as a word is no token.
    translations = {"Plain": "Simple", "Hello world": "Bonjour {TESRA_P1} monde", "Hello again": "Re{TESRA_P1",
                    "Goodbye": "Au revoir", "Tesra manual": "Tesra-Handbuch, Tesra 2"}
    for entry in po:
        entry.msgstr = translations[entry.msgid]
    po.save(str(catalogue))
    output = tmp_path / f"out.{kind}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate(kind, _read(catalogue, route), original, output, route)
    _validate(output, shape)
    written = output.read_text(encoding="utf-8")
    assert "TESRA" not in written and "Bonjour" not in written
    assert "Simple" in written and "Au revoir" in written and "Tesra-Handbuch, Tesra 2" in written
    added, broken = [record.getMessage() for record in caplog.records]
    assert ADDED in added and "'u1'" in added and BROKEN in broken and "'u2'" in broken


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name", [*AS_TEXT, *TOKENS])
def test_each_token_comes_back_as_what_it_stands_for_where_the_translator_left_it(tmp_path, caplog, name, route):
    shape, source, translation, expected = {**AS_TEXT, **TOKENS}[name]
    output, warnings = _through_catalogue(tmp_path, caplog, shape, source,
                                          lambda msgid: "Simple" if msgid == "Plain" else translation, route,
                                          resolve=False)
    _validate(output, shape)
    written = output.read_text(encoding="utf-8")
    assert "TESRA" not in written.upper() and "Simple" in written
    if expected is None:
        assert source in written and written.count("Valeur") + written.count("Bonjour") == 0, written
        # Told once, for the reason it was left.
        (told,) = warnings
        assert LEFT_FOR.get(name, "no trace") in told and "'u0'" in told, warnings
    else:
        assert expected in written, written
        assert not warnings


# A catalogue's plural carried by an XLIFF or a memory (its messages kept
# beside its forms), then through a catalogue of tokens and back: a token of
# the number only msgid_plural has, in the opening form, is spelt as that
# number; a token of nothing leaves the unit, named, and the rest is written.
PLURAL_CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: ru\\n"\n'
    '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && '
    '(n%100<10 || n%100>=20) ? 1 : 2);\\n"\n\n'
    '#, c-format\nmsgid "One file in %s"\nmsgid_plural "%d files in %s"\n'
    'msgstr[0] "файл в %s"\nmsgstr[1] "%d файла в %s"\nmsgstr[2] "%d файлов в %s"\n')


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("shape", ["xliff", "tmx"])
@pytest.mark.parametrize(("opening", "written"), [
    ("{TESRA_P2} файл в {TESRA_P1}", "%d файл в %s"),
    ("{TESRA_P3} файл в {TESRA_P1}", None),
], ids=["plural-s-number", "token-of-nothing"])
def test_a_plural_s_opening_form_comes_back_through_tokens_with_the_number_only_its_plural_has(
        tmp_path, caplog, shape, route, opening, written):
    catalogue, original, output = tmp_path / "ru.po", tmp_path / f"original.{shape}", tmp_path / f"out.{shape}"
    catalogue.write_text(PLURAL_CATALOGUE, encoding="utf-8")
    getattr(tesra.write, shape)(tesra.parse.po(str(catalogue)), str(original))
    tokened = tmp_path / "tokens.po"
    tesra.write.po(tesra.parse.file(str(original)), str(tokened), resolve_placeholders=False)
    text = tokened.read_text(encoding="utf-8")
    assert 'msgstr[0] "файл в {TESRA_P1}"' in text
    tokened.write_text(text.replace('msgstr[0] "файл в {TESRA_P1}"', f'msgstr[0] "{opening}"'), encoding="utf-8")
    document = (tesra.stream.file if route == "streamed" else tesra.parse.file)(str(tokened))
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(getattr(regen, f"{shape}_async")(document, str(original), str(output)))
        else:
            getattr(regen, shape)(document, str(original), str(output))
    result = output.read_text(encoding="utf-8")
    assert "TESRA" not in result and "%d файлов в %s" in result
    messages = [record.getMessage() for record in caplog.records]
    if written is not None:
        assert written in result and not messages
    else:
        assert "файл в %s<" in result
        assert len(messages) == 1 and "holds a code its source lacks" in messages[0]


def test_a_catalogue_of_tokens_with_its_id_lines_rotated_fills_every_route_alike(tmp_path):
    # Each id line names the next entry's unit: a unit with codes finds its
    # entry by its tokened message, whether the catalogue is read whole, as
    # a stream of its path, or as a generator of its entries.
    original = tmp_path / "codes.xlf"
    original.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '\n<file source-language="en" target-language="fr" datatype="plaintext" original="a.txt"><body>\n'
        '<trans-unit id="a"><source>Copy here</source><target>Copier ici</target></trans-unit>\n'
        '<trans-unit id="b"><source>Copy here</source><target>Copiez ici</target></trans-unit>\n'
        '<trans-unit id="c"><source>Save <g id="1">file</g> now</source>'
        '<target>Enregistrer <g id="1">fichier</g> maintenant</target></trans-unit>\n'
        '<trans-unit id="d"><source>Open</source><target>Ouvrir</target></trans-unit>\n'
        '</body></file>\n</xliff>\n', encoding="utf-8")
    catalogue = tmp_path / "codes.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue), resolve_placeholders=False)
    header, *entries = catalogue.read_text(encoding="utf-8").split("\n\n")
    id_lines = [re.findall(r"^#\. .*\n", entry, re.M) for entry in entries]
    rotated = [re.sub(r"^#\. .*\n", "", entry, flags=re.M) for entry in entries]
    catalogue.write_text("\n\n".join([header] + ["".join(lines) + entry for lines, entry in
                                                 zip(id_lines[1:] + id_lines[:1], rotated)]), encoding="utf-8")
    blank = tmp_path / "blank.xlf"
    blank.write_text(re.sub(r"<target>.*?</target>", "", original.read_text(encoding="utf-8")), encoding="utf-8")

    def read(route):
        document = (tesra.stream.po if route == "streamed" else tesra.parse.po)(str(catalogue))
        return as_generator(document) if route == "generator" else document

    done = by_every_route("xliff", read, blank, tmp_path)
    assert b'<target state="translated">Enregistrer <g id="1">fichier</g> maintenant</target>' in done["whole"][0]
    assert done["streamed"] == done["whole"]
    assert done["async"] == done["whole"]
    assert done["generator"] == done["whole"]
