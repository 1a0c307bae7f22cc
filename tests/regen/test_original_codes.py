"""A regenerated XLIFF or TMX holds the original unit's own inline codes.

A translation may come from another file than the original (a TMX made from
the XLIFF, another tool's XLIFF): each of its codes is written as the
original's source code it names. A translation whose codes cannot be
written as the original's (a pair closed before it opens, a code the source
lacks...) leaves its unit as the original holds it, named with the reason,
whatever file it came from; the rest of the file is written.
"""

from __future__ import annotations

import re
import subprocess

import pytest

import tesra
from tesra.data.structure import StreamingStructure, TargetData, TargetTags, TranslationStatus
from tesra.data.tag_types import TieData, TieType
from tesra.parse.write import regen
from tests.conftest import check_xml
from tests.regen.routes import as_generator, by_every_route, reader

XLIFF_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
              'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a.html" source-language="en"'
              ' target-language="de" datatype="html"><body>\n'
              '<trans-unit id="plain"><source>Plain</source></trans-unit>\n')
XLIFF2_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" '
               'version="2.0" srcLang="en" trgLang="de"><file id="f">\n'
               '<unit id="plain"><segment><source>Plain</source></segment></unit>\n')
TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" creationtool="T"'
            ' creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="t"/><body>\n'
            '<tu tuid="plain"><tuv xml:lang="en"><seg>Plain</seg></tuv><tuv xml:lang="de"><seg>P</seg></tuv></tu>\n')


def xliff(source, target=None):
    target = "" if target is None else f"<target>{target}</target>"
    return XLIFF_HEAD + f'<trans-unit id="u"><source>{source}</source>{target}</trans-unit>\n</body></file></xliff>\n'


def xliff2(source, target=None):
    target = "" if target is None else f"<target>{target}</target>"
    return XLIFF2_HEAD + f'<unit id="u"><segment><source>{source}</source>{target}</segment></unit>\n</file></xliff>\n'


def tmx(source, target):
    return TMX_HEAD + (f'<tu tuid="u"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
                       f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>\n</body></tmx>\n')


PREFIXED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xlf:xliff xmlns:xlf="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
    '<xlf:file original="a" source-language="en" target-language="de" datatype="html"><xlf:body>\n'
    '<xlf:trans-unit id="plain"><xlf:source>Plain</xlf:source></xlf:trans-unit>\n<xlf:trans-unit id="u"><xlf:source>'
    'A <xlf:bpt id="1">&lt;b&gt;</xlf:bpt>B<xlf:ept id="1">&lt;/b&gt;</xlf:ept></xlf:source></xlf:trans-unit>\n'
    '</xlf:body></xlf:file></xlf:xliff>\n'
)
OTHER_SOURCE = object()
LEFT = "left"
XLIFF_SOURCE = 'A <bx id="1"/>B<ex id="1"/> <x id="2"/> C <g id="3">D</g> F'
SUBBED = 'Go <ph id="1">startCode<sub>text <ph id="2">x</ph> more</sub>endCode</ph> now'
TMX_SUBBED = 'Go <ph x="1">a=<sub>text <ph x="2">x</ph> more</sub>;</ph> now'
XLIFF2_SOURCE = 'A <sc id="1"/>B<ec startRef="1"/> <ph id="2"/> C <pc id="3">D</pc> F'
TMX_SOURCE = 'A <bpt i="1">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept> <ph x="2">&lt;br/&gt;</ph> C'


def _with_plain_translated(text):
    """A translation file's text with its unit "plain" translated (XLIFF 1.2, XLIFF 2, TMX)."""
    text = re.sub(r"<source>Plain</source>(?!<target)", "<source>Plain</source><target>Schlicht</target>", text)
    return text.replace("<seg>P</seg>", "<seg>Schlicht</seg>")


def regenerated(tmp_path, original, translation, fmt, streamed):
    """The original regenerated with the translations of the file
    ``translation``, which translates the unit "plain" too."""
    suffix = {"xliff": "xlf", "tmx": "tmx"}
    path = tmp_path / f"original.{suffix[fmt]}"
    path.write_text(original, encoding="utf-8")
    name, text = translation
    other = tmp_path / name
    other.write_text(_with_plain_translated(text), encoding="utf-8")
    if streamed:
        source = tesra.stream.file(str(other))
        document = StreamingStructure(source_locale=source.source_locale, target_locale="de",
                                      target_locales=source.target_locales, items=source.items)
    else:
        document = tesra.parse.file(str(other))
    output = tmp_path / f"out.{suffix[fmt]}"
    getattr(regen, fmt)(document, str(path), str(output))
    return output


_RECORD = re.compile(r'<(?:\w+:)?(trans-unit|unit) id="u">.*?</(?:\w+:)?\1>|<tu tuid="u">.*?</tu>', re.S)


def assert_left(original, output, caplog, reason, schema=True):
    """The unit "u" of ``output`` left as the ``original`` text holds it, its
    marks too, and named with ``reason`` (a pattern); the rest of the file
    written (the unit "plain" translated, where the original has it) and
    valid for its format's schema (``schema`` false: well-formed)."""
    written = output.read_text(encoding="utf-8")
    assert _RECORD.search(written)[0] == _RECORD.search(original)[0]
    assert "Plain</" not in original or "Schlicht" in written
    check_xml(output, schema=schema)
    assert re.search(r"unit\(s\) were left as they were: the inline codes of their translation cannot be written as "
                     r"the original's \('u': [^)]*" + reason, caplog.text), caplog.text


# A close before its open: read from a changed file of the original's own
# format, or from another format.
@pytest.mark.parametrize("original, translation, fmt", [
    pytest.param(xliff(XLIFF_SOURCE), ("t.xlf", xliff(XLIFF_SOURCE, 'A <ex id="1"/> B <x id="2"/> <bx id="1"/>C '
                                                      '<g id="3">D</g> F')), "xliff", id="xliff-ex-before-bx"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.xlf", xliff2(XLIFF2_SOURCE, 'A <ec startRef="1"/> B <sc id="1"/>C '
                                                         '<ph id="2"/> <pc id="3">D</pc>')), "xliff",
                 id="xliff2-ec-before-sc"),
    pytest.param(tmx(TMX_SOURCE, "x"), ("t.tmx", tmx(TMX_SOURCE, 'A <ept i="1">&lt;/b&gt;</ept>B <bpt i="1">&lt;b&gt;'
                                                     '</bpt>C <ph x="2">&lt;br/&gt;</ph>')), "tmx",
                 id="tmx-ept-before-bpt"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx('A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C <bpt i="3"/>D'
                                                    '<ept i="3"/> F', 'A <ept i="1"/> B <ph x="2"/> <bpt i="1"/>C '
                                                    '<bpt i="3"/>D<ept i="3"/> F')), "xliff",
                 id="xliff-from-tmx"),
    pytest.param(tmx(TMX_SOURCE, "x"), ("t.xlf", xliff('A <bpt id="1">&lt;b&gt;</bpt>B<ept id="1">&lt;/b&gt;</ept>'
                                                       ' <ph id="2">&lt;br/&gt;</ph> C', 'A <ept id="1">&lt;/b&gt;'
                                                       '</ept>B <bpt id="1">&lt;b&gt;</bpt>C <ph id="2">&lt;br/&gt;'
                                                       '</ph>')), "tmx", id="tmx-from-xliff"),
])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_pair_closed_before_it_opens_leaves_its_unit(tmp_path, caplog, original, translation, fmt, streamed):
    with caplog.at_level("WARNING", logger="tesra"):
        output = regenerated(tmp_path, original, translation, fmt, streamed)
    assert_left(original, output, caplog, "close a pair before they open it")


# A translation from another format: each code is the original's own, where
# the translator moved it; a code the source lacks, standing alone or a
# pair, leaves the unit.
@pytest.mark.parametrize("original, translation, fmt, expected", [
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx('A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C <bpt i="3"/>D'
                                                    '<ept i="3"/> F', '<ph x="2"/>A <bpt i="3"/>D<ept i="3"/> '
                                                    '<bpt i="1"/>B<ept i="1"/>')), "xliff",
                 '<target><x id="2"/>A <g id="3">D</g> <bx id="1"/>B<ex id="1"/></target>', id="xliff-from-tmx"),
    pytest.param(PREFIXED, ("t.tmx", tmx('A <bpt i="1">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept>',
                                         '<bpt i="1">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept> A')), "xliff",
                 '<xlf:target><xlf:bpt id="1">&lt;b&gt;</xlf:bpt>B<xlf:ept id="1">&lt;/b&gt;</xlf:ept> A</xlf:target>',
                 id="prefixed-xliff-from-tmx"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.xlf", xliff('A <bx id="1"/>B<ex id="1"/> <x id="2"/> C <g id="3">D</g>'
                                                        ' F', '<g id="3">D</g> <x id="2"/>A <bx id="1"/>B'
                                                        '<ex id="1"/>')), "xliff",
                 '<target><pc id="3">D</pc> <ph id="2"/>A <sc id="1"/>B<ec startRef="1"/></target>',
                 id="xliff2-from-xliff"),
    pytest.param(tmx(TMX_SOURCE, "x"), ("t.xlf", xliff('A <bx id="c0"/>B<ex id="c1"/> <x id="c2"/> C',
                                                       '<x id="c2"/>B <bx id="c0"/>A<ex id="c1"/> <ph id="9">'
                                                       '{9}</ph>')), "tmx",
                 (LEFT, r"'ph' \(id '9'\) is not one of the source's codes"), id="tmx-from-xliff-and-a-placeholder"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx('A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C <bpt i="3"/>D'
                                                    '<ept i="3"/> F', 'A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C '
                                                    '<bpt i="3"/>D<ept i="3"/> <bpt i="7"/>F<ept i="7"/>')), "xliff",
                 (LEFT, r"'bpt' \(i '7'\) is not one of the source's codes"), id="a-pair-the-source-lacks"),
    pytest.param(xliff('A <g id="1">B</g> <g id="2">C</g>'), ("t.tmx", tmx(
        'A <bpt i="1"/>B<ept i="1"/> <bpt i="2"/>C<ept i="2"/>', '<bpt i="1"/>A <bpt i="2"/>B<ept i="1"/> C<ept i="2"/>'
    )), "xliff", (LEFT, "pairs written as one element do not nest"), id="g-pairs-crossed"),
    # As many source codes as the original's, in other roles: a unit of
    # another source, left as it is and told.
    pytest.param(xliff('A <bx id="1"/>B<ex id="2" rid="1"/> C <x id="3"/>'), ("t.tmx", tmx(
        'A <ph x="1"/>B<bpt i="2"/> C <ept i="2"/>', 'A <ph x="1"/>B<bpt i="2"/> C <ept i="2"/>!'
    )), "xliff", OTHER_SOURCE, id="source-codes-in-other-roles"),
])
def test_a_translation_from_another_format_gets_the_originals_codes(tmp_path, caplog, original, translation, fmt,
                                                                     expected):
    if expected is OTHER_SOURCE:
        with caplog.at_level("WARNING", logger="tesra"):
            output = regenerated(tmp_path, original, translation, fmt, False)
        assert '<trans-unit id="u"><source>' in output.read_text(encoding="utf-8")
        assert "1 unit(s) hold another source text than their unit ('u')" in caplog.text
        return
    if not isinstance(expected, str):
        with caplog.at_level("WARNING", logger="tesra"):
            output = regenerated(tmp_path, original, translation, fmt, False)
        assert_left(original, output, caplog, expected[1])
        return
    output = regenerated(tmp_path, original, translation, fmt, False)
    assert expected in output.read_text(encoding="utf-8")
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


# The original's source variant may stand after the target, in a file of
# any encoding: its codes are read all the same.
@pytest.mark.parametrize("encoding", ["UTF-8", "UTF-16"])
@pytest.mark.parametrize("source_first", [True, False], ids=["source-first", "source-after"])
def test_the_originals_codes_are_read_wherever_its_source_stands(tmp_path, encoding, source_first):
    variants = [f'<tuv xml:lang="en"><seg>{TMX_SOURCE}</seg></tuv>', '<tuv xml:lang="de"><seg>x</seg></tuv>']
    if not source_first:
        variants.reverse()
    text = TMX_HEAD + f'<tu tuid="u">{"".join(variants)}</tu>\n</body></tmx>\n'
    original = tmp_path / "original.tmx"
    original.write_bytes(text.replace('encoding="UTF-8"', f'encoding="{encoding}"').encode(encoding.lower()))
    other = tmp_path / "t.xlf"
    other.write_text(xliff('A <g id="1">B</g> <x id="2"/> C', 'C <x id="2"/>A <g id="1">B</g>'), encoding="utf-8")
    output = tmp_path / "out.tmx"
    regen.tmx(tesra.parse.file(str(other)), str(original), str(output))
    assert ('<tuv xml:lang="de"><seg>C <ph x="2">&lt;br/&gt;</ph>A <bpt i="1">&lt;b&gt;</bpt>B'
            '<ept i="1">&lt;/b&gt;</ept></seg>') in output.read_bytes().decode(encoding.lower())
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


def _tag_map(*codes):
    """Codes of (name, attributes[, role]), standalone unless a role is given."""
    return {f"c{n}": TieData(id=f"c{n}", type=TieType(f"custom.{role[0] if role else 'standalone'}"),
                             attributes=attributes, original_name=name)
            for n, (name, attributes, *role) in enumerate(codes)}


TOKEN = {"tesra.placeholder.token": "{TESRA_P1}"}


# Whether a unit's source codes were read from the original itself (each of
# its format, named in the original's source as the unit names it): the
# engine and the host tell alike.
@pytest.mark.parametrize("shape, codes, markup, named", [
    ("xliff1", [("g", {"id": "1", **TOKEN}), ("x", {"id": "2"})], 'Ä <g id="1">B</g> <x id="2"/>', True),
    ("xliff1", [("x", {"id": "2"})], "A <x id='2'/>", True),
    ("xliff1", [("xlf:bpt", {"id": "1"})], 'A <xlf:bpt id="1">&lt;b></xlf:bpt>', True),
    ("xliff1", [("mrk", {"mtype": "seg"})], 'A <mrk mtype="seg">B</mrk>', True),
    ("xliff1", [("x", {"id": ""})], 'A <x id=""/>', True),
    ("xliff1", [("g", {"id": "c0"})], 'A <g id="1">B</g>', False),
    ("xliff1", [("g", {"id": "1"}), ("x", {"id": "3"})], 'A <g id="1">B</g> <x id="2"/>', False),
    ("xliff1", [("pc", {"id": "1"})], 'A <pc id="1">B</pc>', False),
    ("xliff1", [("bx", {"id": "1"})], 'A <bx id="2" rid="1"/>B<ex id="3" rid="1"/>', False),
    ("xliff1", [("bx", {"id": "1"})], 'A <g id="1">B</g>', False),
    ("xliff1", [("ph", {"x": "2"})], 'A <ph x="2"/>', False),
    # A memory's ph without x: XLIFF names its ph by the id it lacks.
    ("xliff1", [("ph", {})], 'A <ph id="1">%s</ph>', False),
    # Only the end of an element around its content goes without its id.
    ("xliff1", [("g", {"id": "1"}, "open"), ("g", {}, "close")], 'A <g id="1">B</g>', True),
    ("xliff1", [("g", {}, "open"), ("g", {}, "close")], 'A <g id="1">B</g>', False),
    ("xliff1", [(None, {"id": "1"})], 'A <x id="1"/>', False),
    ("xliff2", [("sc", {"id": "1"}), ("ec", {"startRef": "1"})], 'A <sc id="1"/>B<ec startRef="1"/>', True),
    ("xliff2", [("ec", {"startRef": "2"})], 'A <sc id="1"/>B<ec startRef="1"/>', False),
    ("xliff2", [("ph", {}), ("ph", {})], 'A <ph id="1"/> B <ph id="2"/>', False),
    ("tmx", [("bpt", {"i": "1"}), ("ept", {"i": "1"}), ("ph", {"x": "2"})], TMX_SOURCE, True),
    ("tmx", [("ph", {})], "A <ph>{0}</ph>", True),
    ("tmx", [("ph", {"x": "3"})], TMX_SOURCE, False),
    ("tmx", [("ph", {"id": "2", "x": "2"})], TMX_SOURCE, False),
    ("tmx", [("g", {"i": "1"})], 'A <g i="1">', False),
])
def test_source_codes_named_in_the_original(shape, codes, markup, named):
    from tesra._tesra_native import _codes_named
    from tesra.exporters.regen.interchange import _named_as_read

    source_map = _tag_map(*codes)
    assert _codes_named(source_map, markup, shape) is named
    assert _named_as_read(source_map, markup, shape) is named


def test_codes_the_engine_does_not_read_are_told_by_the_host():
    from tesra._tesra_native import _codes_named
    from tesra.exporters.regen.interchange import _names_source_codes

    source_map = _tag_map(("x", {"id": 2}))  # a value that is no str
    assert _codes_named(source_map, 'A <x id="2"/>', "xliff1") is None
    assert _names_source_codes(source_map, 'A <x id="2"/>', "xliff1") is True


# Whether a translation's codes are named as the original's format names its
# own: the engine and the host tell alike.
@pytest.mark.parametrize("shape, codes, of_format", [
    ("xliff1", [("g", {"id": "1"}), ("x", {"id": "2"})], True),
    ("xliff1", [("xlf:bpt", {"id": "1"}), ("mrk", {"mtype": "seg"})], True),
    ("xliff1", [("bpt", {"i": "1"})], False),
    ("xliff1", [("ph", {"x": "2"})], False),
    ("xliff1", [("pc", {"id": "1"})], False),
    ("xliff1", [(None, {"id": "1"})], False),
    ("xliff2", [("sc", {"id": "1"}), ("ec", {"startRef": "1"})], True),
    ("xliff2", [("g", {"id": "1"})], False),
    ("tmx", [("bpt", {"i": "1"}), ("ph", {"x": "2"}), ("ph", {})], True),
    ("tmx", [("ph", {"id": "2"})], False),
    ("tmx", [("x", {"id": "2"})], False),
])
def test_codes_of_the_originals_format(shape, codes, of_format):
    from tesra._tesra_native import _codes_of_format
    from tesra.exporters.regen.interchange import _of_format

    tag_map = _tag_map(*codes)
    assert _codes_of_format(tag_map, shape) is of_format
    assert all(_of_format(tie, shape) for tie in tag_map.values()) is of_format


# A unit read from the original whose translation was taken from another
# file's unit (its codes named as that file names them): each code is the
# original's source code the same value names, where the translator moved
# it; a code it lacks, standing alone or a pair, leaves the unit.
@pytest.mark.parametrize("original, other, fmt, expected", [
    pytest.param(xliff('The <g id="1">cat</g> sleeps<x id="2"/>'),
                 tmx('The <bpt i="1"/>cat<ept i="1"/> sleeps<ph x="2"/>',
                     'Ici <ph x="2"/>le <bpt i="1"/>chat<ept i="1"/> dort'), "xliff",
                 '<target>Ici <x id="2"/>le <g id="1">chat</g> dort</target>', id="xliff-with-a-tmx-translation"),
    pytest.param(xliff2(XLIFF2_SOURCE),
                 xliff(XLIFF_SOURCE, '<x id="2"/>A <g id="3">D</g> <bx id="1"/>B<ex id="1"/>'), "xliff",
                 '<target><ph id="2"/>A <pc id="3">D</pc> <sc id="1"/>B<ec startRef="1"/></target>',
                 id="xliff2-with-an-xliff-translation"),
    pytest.param(tmx(TMX_SOURCE, "x"),
                 xliff('A <bpt id="1">&lt;b&gt;</bpt>B<ept id="1">&lt;/b&gt;</ept> <ph id="2">&lt;br/&gt;</ph> C',
                       '<ph id="2">&lt;br/&gt;</ph> C <bpt id="1">&lt;b&gt;</bpt>A<ept id="1">&lt;/b&gt;</ept>'),
                 "tmx", '<seg><ph x="2">&lt;br/&gt;</ph> C <bpt i="1">&lt;b&gt;</bpt>A<ept i="1">&lt;/b&gt;</ept></seg>',
                 id="tmx-with-an-xliff-translation"),
    pytest.param(xliff('The <g id="1">cat</g> sleeps<x id="2"/>'),
                 tmx('The <bpt i="1"/>cat<ept i="1"/> sleeps<ph x="2"/>',
                     '<ph x="7">{0}</ph>Le <bpt i="1"/>chat<ept i="1"/> dort<ph x="2"/>'), "xliff",
                 (LEFT, r"'ph' \(x '7'\) is not one of the source's codes"), id="a-standalone-code-the-source-lacks"),
    pytest.param(xliff('The <g id="1">cat</g> sleeps<x id="2"/>'),
                 tmx('The <bpt i="1"/>cat<ept i="1"/> sleeps<ph x="2"/>',
                     'Le <bpt i="1"/>chat<ept i="1"/> <bpt i="5"/>dort<ept i="5"/><ph x="2"/>'), "xliff",
                 (LEFT, r"'bpt' \(i '5'\) is not one of the source's"), id="a-pair-the-source-lacks"),
])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_translation_taken_from_another_files_unit_gets_the_originals_codes(
        tmp_path, caplog, original, other, fmt, expected, streamed):
    suffix = {"xliff": "xlf", "tmx": "tmx"}[fmt]
    path = tmp_path / f"original.{suffix}"
    path.write_text(original, encoding="utf-8")
    theirs = tmp_path / ("other.tmx" if "<tmx" in other else "other.xlf")
    theirs.write_text(other, encoding="utf-8")
    translated = tesra.parse.file(str(theirs)).data["u"]
    locale = "de"
    given = translated.targets.get(locale) or TargetData(text=translated.target, tags=TargetTags(
        tag_map=translated.tags.target_tag_map, parts=translated.tags.target_parts))
    if streamed:
        source = tesra.stream.file(str(path))
        items = []
        for unit_id, unit in source.items:
            if unit_id == "u":
                unit.targets[locale] = given
            elif unit_id == "plain":
                unit.target = "Schlicht"
            items.append((unit_id, unit))
        document = StreamingStructure(source_locale="en", target_locale="de", target_locales=("de",),
                                      items=iter(items))
    else:
        document = tesra.parse.file(str(path))
        document.data["u"].targets[locale] = given
        document.data["plain"].target = "Schlicht"
    output = tmp_path / f"out.{suffix}"
    if not isinstance(expected, str):
        with caplog.at_level("WARNING", logger="tesra"):
            getattr(regen, fmt)(document, str(path), str(output))
        assert_left(original, output, caplog, expected[1])
        return
    getattr(regen, fmt)(document, str(path), str(output))
    assert expected in output.read_text(encoding="utf-8")
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


FS = 'xmlns:fs="urn:oasis:names:tc:xliff:fs:2.0"'
CP_SOURCE = 'A <pc id="1" fs:fs="b">B</pc> <cp hex="0001"/>C'
CP_TRANSLATION = tmx('A <bpt i="1"/>B<ept i="1"/> <ph x="2"/>C', 'Cc <ph x="2"/> <bpt i="1"/>Bb<ept i="1"/>')
TMX_OF_XLIFF = 'A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C <bpt i="3"/>D<ept i="3"/> F'
XLIFF_OF_TMX = 'A <bpt id="1">&lt;b&gt;</bpt>B<ept id="1">&lt;/b&gt;</ept> <ph id="2">&lt;br/&gt;</ph> C'
BPT_AND_PH = 'A <bpt id="1">&lt;b&gt;</bpt>B<ept id="1">&lt;/b&gt;</ept> <ph id="1">&lt;br/&gt;</ph> C'
BPT_AND_PH_MOVED = '<ph id="1">&lt;br/&gt;</ph>C <bpt id="1">&lt;b&gt;</bpt>Bb<ept id="1">&lt;/b&gt;</ept> A'
G_THRICE = '<g id="203">A</g> <g id="203">B</g> <g id="203">C</g>'
G_THRICE_MOVED = '<g id="203">Cc</g> <g id="203">Aa</g> <g id="203">Bb</g>'
X_TWICE = 'A<x id="1" ctype="lb"/>B<x id="1" ctype="lb"/>C'
BPT_TWICE = ('A <bpt id="1">&lt;b&gt;</bpt>B<ept id="1">&lt;/b&gt;</ept> <bpt id="1">&lt;i&gt;</bpt>C'
             '<ept id="1">&lt;/i&gt;</ept> D')
BPT_TWICE_MOVED = ('<bpt id="1">&lt;b&gt;</bpt>Bb<ept id="1">&lt;/b&gt;</ept> D <bpt id="1">&lt;i&gt;</bpt>Cc'
                   '<ept id="1">&lt;/i&gt;</ept> A')
X_TWICE_MOVED = 'Cc<x id="1" ctype="lb"/>Aa<x id="1" ctype="lb"/>Bb'
X_ONCE = 'A<x id="1" ctype="lb"/>B'
X_ONCE_TWICE = 'Bb<x id="1" ctype="lb"/>Aa<x id="1" ctype="lb"/>'
SM = '<sm id="m1" type="comment" value="v"/>'
EM = '<em startRef="m1"/>'
MARKED = 'A <sm id="m1" type="comment" value="v"/>B<em startRef="m1"/> C'
MARKED_MOVED = 'C <sm id="m1" type="comment" value="v"/>Bb<em startRef="m1"/> A'
CP = '<cp hex="0001"/>'
MRK_AROUND_PH = f'<mrk id="m1" type="term">B <ph id="1"/></mrk> A{CP}'
UNNAMED = '<g id="1">Copy</g> <ph id="2">{file}</ph> to <ph id="3">{folder}</ph>'


def _landed_or_left(tmp_path, caplog, original, translation, fmt, route, expected):
    """Regenerates as ``regenerated`` does, whole, streamed or awaited; the
    target or segment written, or the unit left (``assert_left``)."""
    def run():
        if route != "async":
            return regenerated(tmp_path, original, translation, fmt, route == "streamed")
        import asyncio

        suffix = {"xliff": "xlf", "tmx": "tmx"}[fmt]
        path = tmp_path / f"original.{suffix}"
        path.write_text(original, encoding="utf-8")
        other = tmp_path / translation[0]
        other.write_text(_with_plain_translated(translation[1]), encoding="utf-8")
        output = tmp_path / f"out.{suffix}"
        asyncio.run(getattr(regen, f"{fmt}_async")(tesra.parse.file(str(other)), str(path), str(output)))
        return output

    with caplog.at_level("WARNING", logger="tesra"):
        output = run()
    if expected[0] == LEFT:
        assert_left(original, output, caplog, expected[1])
        return
    written = re.findall(r"<(?:target|seg)>.*?</(?:target|seg)>", output.read_text(encoding="utf-8"))[-1]
    assert written == expected
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


# Shapes a translator makes in the other file: each lands exactly (the
# original's codes on the translator's words) or leaves its unit, named with
# the reason, the rest of the file written.
@pytest.mark.parametrize("original, translation, fmt, expected", [
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, '<ph x="2"/>A <bpt i="1"/>B<ept i="1"/> C '
                                                   '<bpt i="3"/>D<ept i="3"/> <bpt i="7"/>F<ept i="7"/>')), "xliff",
                 (LEFT, r"'bpt' \(i '7'\) is not one of the source's codes"), id="xliff-new-pair"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, 'A <bpt i="1"/>B <ph x="2"/> C <bpt i="3"/>D'
                                                   '<ept i="3"/> F')), "xliff",
                 (LEFT, r"'bx' \(id '1'\) opens a pair it never closes"), id="xliff-unclosed-bx"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, 'A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C '
                                                   '<bpt i="3"/>D F')), "xliff",
                 (LEFT, r"'g' \(id '3'\) opens a pair it never closes"), id="xliff-unclosed-g"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, '<ph/>A <bpt i="1"/>B<ept i="1"/> C <bpt i="3"/>'
                                                   'D<ept i="3"/> F')), "xliff",
                 '<target><x id="2"/>A <bx id="1"/>B<ex id="1"/> C <g id="3">D</g> F</target>',
                 id="xliff-ph-without-x"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, '<ph x="2"/>A <bpt i="1"/>B<ept i="1"/> <ph x="2"/>'
                                                   ' C <bpt i="3"/>D<ept i="3"/> F')), "xliff",
                 (LEFT, r"'ph' \(x '2'\) stands in it more than once"), id="xliff-repeated-x"),
    pytest.param(xliff(XLIFF_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, 'A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C '
                                                   '<bpt i="3"/>D<ept i="3"/> F <sub>s</sub>')), "xliff",
                 (LEFT, "'sub'"), id="xliff-sub-in-seg"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.xlf", xliff(XLIFF_SOURCE, '<g id="3">D</g> <ex id="1"/>A <x id="2"/>'
                                                        '<bx id="1"/>B')), "xliff",
                 (LEFT, "close a pair before they open it"), id="xliff2-moved-close-before-open"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.xlf", xliff(XLIFF_SOURCE, '<g id="3">D</g> <x id="2"/>A <bx id="1"/>B'
                                                        '<ex id="1"/> <g id="7">N</g>')), "xliff",
                 (LEFT, r"'g' \(id '7'\) is not one of the source's codes"), id="xliff2-new-pair"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.xlf", xliff(XLIFF_SOURCE, '<x id="2"/>A <bx id="1"/>B D')), "xliff",
                 (LEFT, r"'sc' \(id '1'\) opens a pair it never closes"), id="xliff2-unclosed"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.xlf", xliff(XLIFF_SOURCE, '<g id="3">D</g> <x id="2"/>A <bx id="1"/>B'
                                                        '<ex id="1"/><ph id="3">{9}</ph>')), "xliff",
                 (LEFT, r"'ph' \(id '3'\) is not one of the source's codes"), id="xliff2-new-standalone"),
    pytest.param(xliff2('A <ph id="c1"/> B <pc id="extra">C</pc>'), ("t.tmx", tmx(
        'A <ph/> B <bpt i="1"/>C<ept i="1"/>', 'B <bpt i="1"/>Cc<ept i="1"/> A <ph/>')), "xliff",
                 '<target>B <pc id="extra">Cc</pc> A <ph id="c1"/></target>',
                 id="xliff2-non-numeric-ids"),
    pytest.param(xliff2(CP_SOURCE, CP_SOURCE).replace("<xliff ", f'<xliff {FS} '), ("t.tmx", CP_TRANSLATION), "xliff",
                 '<target>Cc <cp hex="0001"/> <pc id="1" fs:fs="b">Bb</pc></target>', id="xliff2-cp-in-the-unit"),
    # Written in the original's namespace, under its declaration on the root.
    pytest.param(xliff2(CP_SOURCE).replace("<xliff ", f'<xliff {FS} '), ("t.tmx", CP_TRANSLATION), "xliff",
                 '<target>Cc <cp hex="0001"/> <pc id="1" fs:fs="b">Bb</pc></target>',
                 id="xliff2-cp-and-a-namespace-beside-the-target"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, '<ph x="2"/>A <bpt i="1"/>B<ept i="1"/> '
                                                     '<ph x="2"/> C <bpt i="3"/>D<ept i="3"/> F')), "xliff",
                 (LEFT, r"'ph' \(x '2'\) stands in it more than once"), id="xliff2-repeated-x"),
    pytest.param(xliff2(XLIFF2_SOURCE), ("t.tmx", tmx(TMX_OF_XLIFF, 'A <bpt i="1"/>B<ept i="1"/> <ph x="2"/> C '
                                                     '<bpt i="3"/>D<ept i="3"/> F <sub>s</sub>')), "xliff",
                 (LEFT, "'sub'"), id="xliff2-sub-in-seg"),
    pytest.param(tmx(TMX_SOURCE, "x"), ("t.xlf", xliff(XLIFF_OF_TMX, '<ph id="2">&lt;br/&gt;</ph> C <bpt id="1">'
                                                       '&lt;b&gt;</bpt>A')), "tmx",
                 (LEFT, r"'bpt' \(i '1'\) opens a pair it never closes"), id="tmx-unclosed"),
    pytest.param(tmx(TMX_SOURCE, "x"), ("t.xlf", xliff(XLIFF_OF_TMX, '<ph id="2">&lt;br/&gt;</ph> C <bpt id="1">'
                                                       '&lt;b&gt;</bpt>A<ept id="1">&lt;/b&gt;</ept><ph id="2">'
                                                       '&lt;br/&gt;</ph>')), "tmx",
                 (LEFT, r"'ph' \(id '2'\) stands in it more than once"), id="tmx-repeated-id"),
    pytest.param(tmx(TMX_SOURCE, "x"), ("t.tmx", tmx(TMX_SOURCE, '<ph x="2">&lt;br/&gt;</ph> C <bpt i="1">&lt;b&gt;'
                                                     '</bpt>A<ept i="1">&lt;/b&gt;</ept> <sub>s</sub>')), "tmx",
                 (LEFT, "'sub' outside any inline code"), id="tmx-sub-in-seg"),
    # What the original's source holds may be written again: ids it repeats,
    # markers copied or added.
    pytest.param(xliff(BPT_AND_PH), ("t.xlf", xliff(BPT_AND_PH, BPT_AND_PH_MOVED)), "xliff",
                 f"<target>{BPT_AND_PH_MOVED}</target>", id="xliff-pair-and-ph-sharing-an-id"),
    pytest.param(xliff(G_THRICE), ("t.xlf", xliff(G_THRICE, G_THRICE_MOVED)), "xliff",
                 f"<target>{G_THRICE_MOVED}</target>", id="xliff-g-id-thrice"),
    pytest.param(xliff(X_TWICE), ("t.xlf", xliff(X_TWICE, X_TWICE_MOVED)), "xliff",
                 f"<target>{X_TWICE_MOVED}</target>", id="xliff-x-id-twice"),
    pytest.param(xliff(X_TWICE), ("t.xlf", xliff(X_TWICE, X_TWICE_MOVED + '<x id="1" ctype="lb"/>')), "xliff",
                 (LEFT, "two of the translation's inline codes have the id '1'"), id="xliff-x-id-once-more"),
    pytest.param(xliff(X_ONCE), ("t.xlf", xliff(X_ONCE, X_ONCE_TWICE)), "xliff",
                 (LEFT, "two of the translation's inline codes have the id '1'"), id="xliff-x-id-of-the-source-twice"),
    pytest.param(xliff(BPT_TWICE), ("t.xlf", xliff(BPT_TWICE, BPT_TWICE_MOVED)), "xliff",
                 f"<target>{BPT_TWICE_MOVED}</target>", id="xliff-bpt-pairs-sharing-an-id"),
    pytest.param(xliff(BPT_TWICE), ("t.xlf", xliff(BPT_TWICE, BPT_TWICE_MOVED + '<bpt id="1">&lt;b&gt;</bpt>E'
                                                   '<ept id="1">&lt;/b&gt;</ept>')), "xliff",
                 (LEFT, "two of the translation's inline codes have the id '1'"), id="xliff-bpt-pair-id-once-more"),
    pytest.param(xliff(BPT_TWICE), ("t.xlf", xliff(BPT_TWICE, BPT_TWICE_MOVED.replace('<ept id="1">&lt;/i&gt;</ept>', ''))),
                 "xliff", (LEFT, r"'bpt' \(id '1'\) opens a pair it never closes"),
                 id="xliff-bpt-pair-sharing-an-id-left-open"),
    pytest.param(xliff(BPT_AND_PH), ("t.tmx", tmx('A <bpt i="1">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept> '
                                                 '<ph x="1">&lt;br/&gt;</ph> C', '<ph x="1">&lt;br/&gt;</ph>C '
                                                 '<bpt i="1">&lt;b&gt;</bpt>Bb<ept i="1">&lt;/b&gt;</ept> A')), "xliff",
                 '<target><ph id="1">&lt;br/&gt;</ph>C <bpt id="1">&lt;b&gt;</bpt>Bb<ept id="1">&lt;/b&gt;</ept> A'
                 '</target>', id="xliff-ids-shared-from-tmx"),
    pytest.param(xliff2(MARKED), ("t.xlf", xliff2(MARKED, MARKED_MOVED)), "xliff", f"<target>{MARKED_MOVED}</target>",
                 id="xliff2-marker-kept"),
    pytest.param(xliff2("A B C"), ("t.xlf", xliff2("A B C", MARKED_MOVED)), "xliff",
                 f"<target>{MARKED_MOVED}</target>", id="xliff2-marker-added"),
    pytest.param(xliff2(f"A B {CP}C"), ("t.xlf", xliff2(f"A B {CP}C", f"{CP}{MARKED_MOVED}")), "xliff",
                 f"<target>{CP}{MARKED_MOVED}</target>", id="xliff2-marker-added-beside-a-cp"),
    pytest.param(xliff2(f'A <ph id="1"/> B {CP}'), ("t.xlf", xliff2(f'A <ph id="1"/> B {CP}', MRK_AROUND_PH)),
                 "xliff", f"<target>{MRK_AROUND_PH}</target>", id="xliff2-mrk-added-around-a-code"),
    pytest.param(xliff2(MARKED), ("t.xlf", xliff2(MARKED, 'B <em startRef="m1"/>A <sm id="m1" type="comment"'
                                                  ' value="v"/>C')), "xliff",
                 (LEFT, "close a pair before they open it"), id="xliff2-marker-ends-before-it-starts"),
    # A marker's start without its end, or an end naming no start: no valid XLIFF 2.
    pytest.param(xliff2(MARKED), ("t.xlf", xliff2(MARKED, f"C {SM}Bb A")), "xliff",
                 (LEFT, r"'sm' \(id 'm1'\) opens a pair it never closes"), id="xliff2-marker-start-kept-alone"),
    pytest.param(xliff2(MARKED), ("t.xlf", xliff2(MARKED, f"C Bb{EM} A")), "xliff",
                 (LEFT, r"'em' \(startRef 'm1'\) closes a pair it never opens"), id="xliff2-marker-end-kept-alone"),
    pytest.param(xliff2("A B C"), ("t.xlf", xliff2("A B C", f"C {SM}Bb A")), "xliff",
                 (LEFT, r"'sm' \(id 'm1'\) opens a pair it never closes"), id="xliff2-marker-start-added-alone"),
    pytest.param(xliff2("A B C"), ("t.xlf", xliff2("A B C", f"C Bb{EM} A")), "xliff",
                 (LEFT, r"'em' \(startRef 'm1'\) closes a pair it never opens"), id="xliff2-marker-end-added-alone"),
    pytest.param(xliff2(MARKED), ("t.xlf", xliff2(MARKED, f'C {SM}Bb<em startRef="m2"/> A')), "xliff",
                 (LEFT, r"'sm' \(id 'm1'\) opens a pair it never closes"), id="xliff2-marker-end-naming-another"),
    # Two codes named by nothing are told by their content; a code of another role is no code of a pair.
    pytest.param(xliff(UNNAMED), ("t.tmx", tmx('<bpt i="1"/>Copy<ept i="1"/> <ph x="2">{file}</ph> to <ph x="3">'
                                               '{folder}</ph>',
                                               '<bpt i="1"/>Nach<ept i="1"/> <ph>{folder}</ph> kopieren: <ph>{file}'
                                               '</ph>')), "xliff",
                 '<target><g id="1">Nach</g> <ph id="3">{folder}</ph> kopieren: <ph id="2">{file}</ph></target>',
                 id="xliff-unnamed-codes-swapped"),
    pytest.param(xliff(XLIFF_OF_TMX), ("t.tmx", tmx(TMX_SOURCE, '<ph>&lt;b&gt;</ph>C A <ph x="2">&lt;br/&gt;</ph>')), "xliff",
                 (LEFT, "'ph' is not one of the source's codes"), id="xliff-unnamed-ph-holding-a-pairs-opening"),
    pytest.param(xliff(BPT_AND_PH), ("t.xlf", xliff(BPT_AND_PH, 'C <ept id="1">&lt;/b&gt;</ept>Bb<ept id="1">'
                                                   '&lt;/b&gt;</ept> A')), "xliff",
                 (LEFT, r"'ept' \(id '1'\) stands for an end of a pair another code stands for"),
                 id="xliff-a-pairs-close-twice"),
    # A code inside a code's sub stays a code.
    pytest.param(xliff(SUBBED), ("t.xlf", xliff(SUBBED, f"Los {SUBBED[3:-4]} jetzt")), "xliff",
                 f"<target>Los {SUBBED[3:-4]} jetzt</target>", id="xliff-code-in-a-sub"),
    pytest.param(tmx(TMX_SUBBED, ""), ("t.tmx", tmx(TMX_SUBBED, f"Los {TMX_SUBBED[3:-4]} jetzt")), "tmx",
                 f"<seg>Los {TMX_SUBBED[3:-4]} jetzt</seg>", id="tmx-code-in-a-sub"),
])
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_a_translators_shapes_land_exactly_or_leave_their_unit(tmp_path, caplog, original, translation, fmt, expected,
                                                               route):
    _landed_or_left(tmp_path, caplog, original, translation, fmt, route, expected)


# A translation read from another XLIFF of the original's own codes (a
# tool's translated copy of it): a pair the source lacks, a pair's start
# left without its end and an end naming another pair leave the unit as
# they do from any other file, named with the reason.
@pytest.mark.parametrize("shape, source, translation, expected", [
    pytest.param(xliff, XLIFF_OF_TMX, XLIFF_OF_TMX + ' <g id="7">N</g>',
                 (LEFT, r"'g' \(id '7'\) is not one of the source's codes"), id="xliff-pair-the-source-lacks"),
    pytest.param(xliff, XLIFF_OF_TMX, XLIFF_OF_TMX.replace('<ept id="1">&lt;/b&gt;</ept>', ''),
                 (LEFT, r"'bpt' \(id '1'\) opens a pair it never closes"), id="xliff-bpt-without-ept"),
    pytest.param(xliff, XLIFF_OF_TMX, XLIFF_OF_TMX.replace('<ept id="1">', '<ept id="5">'),
                 (LEFT, r"'ept' \(id '5'\) is not one of the source's codes"), id="xliff-ept-naming-another-id"),
    pytest.param(xliff2, XLIFF2_SOURCE, XLIFF2_SOURCE + ' <pc id="7">N</pc>',
                 (LEFT, r"'pc' \(id '7'\) is not one of the source's codes"), id="xliff2-pair-the-source-lacks"),
    pytest.param(xliff2, XLIFF2_SOURCE, XLIFF2_SOURCE.replace('<ec startRef="1"/>', ''),
                 (LEFT, r"'sc' \(id '1'\) opens a pair it never closes"), id="xliff2-sc-without-ec"),
    pytest.param(xliff2, XLIFF2_SOURCE, XLIFF2_SOURCE.replace('<ec startRef="1"/>', '<ec startRef="5"/>'),
                 (LEFT, r"'ec' \(startRef '5'\) is not one of the source's codes"), id="xliff2-ec-naming-another-id"),
])
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_codes_a_copy_of_the_original_holds_that_its_source_lacks_or_leaves_unpaired(tmp_path, caplog, shape, source,
                                                                                     translation, expected, route):
    _landed_or_left(tmp_path, caplog, shape(source), ("t.xlf", shape(source, translation)), "xliff", route, expected)


SPAN_AND_X = 'The <g id="1">cat</g> sleeps<x id="2"/>'
PC_AND_PH = 'The <pc id="1">cat</pc> sleeps<ph id="2"/>'
BPT_PAIR = 'The <bpt id="1">&lt;b&gt;</bpt>cat<ept id="1">&lt;/b&gt;</ept> sleeps'
TMX_PAIR_AND_PH = 'The <bpt i="1">&lt;b&gt;</bpt>cat<ept i="1">&lt;/b&gt;</ept> sleeps<ph x="2">&lt;br/&gt;</ph>'
PLAIN = "The cat sleeps"


# A translation whose file is of the original's own format holding a code its
# source lacks, a code of another kind under a source code's name (a span
# with no markup of its own where the source holds a pair of the original's
# markup) or a pair's start it never closes leaves its unit, named, on every
# route, as a translation of another format does; a span written as its two
# ends, or they as one element, is the source's code still.
@pytest.mark.parametrize("shape, source, translation, expected", [
    pytest.param(xliff, SPAN_AND_X, 'Le <g id="1">chat</g> <ph id="9">{9}</ph>dort<x id="2"/>',
                 (LEFT, r"'ph' \(id '9'\) is not one of the source's codes"), id="xliff-ph-the-source-lacks"),
    pytest.param(xliff, SPAN_AND_X, 'Le <g id="1">chat</g> <x id="9"/>dort<x id="2"/>',
                 (LEFT, r"'x' \(id '9'\) is not one of the source's codes"), id="xliff-x-the-source-lacks"),
    pytest.param(xliff, SPAN_AND_X, 'Le <g id="1">chat</g> dort<ph id="2">%s</ph>',
                 (LEFT, r"'ph' \(id '2'\) is not one of the source's codes"), id="xliff-ph-for-an-x"),
    pytest.param(xliff2, PC_AND_PH, 'Le <pc id="1">chat</pc> <ph id="9"/>dort<ph id="2"/>',
                 (LEFT, r"'ph' \(id '9'\) is not one of the source's codes"), id="xliff2-ph-the-source-lacks"),
    pytest.param(xliff, BPT_PAIR, 'Le <g id="1">chat</g> dort',
                 (LEFT, r"'g' \(id '1'\) is not one of the source's codes"), id="xliff-g-for-a-bpt-pair"),
    pytest.param(xliff2, PC_AND_PH, 'Le <sc id="1"/>chat dort<ph id="2"/>',
                 (LEFT, r"'sc' \(id '1'\) opens a pair it never closes"), id="xliff2-sc-never-closed"),
    pytest.param(xliff2, PC_AND_PH, 'Le <sc id="1" isolated="yes"/>chat dort<ph id="2"/>',
                 (LEFT, r"'sc' \(id '1'\) opens a pair it never closes"), id="xliff2-sc-said-isolated"),
    pytest.param(tmx, TMX_PAIR_AND_PH, TMX_PAIR_AND_PH.replace(" sleeps", ' <ph x="9">{9}</ph>dort'),
                 (LEFT, r"'ph' \(x '9'\) is not one of the source's codes"), id="tmx-ph-the-source-lacks"),
    # A memory's ph no x names is the source's of its content, where it moved; one more is the source's no more.
    pytest.param(tmx, TMX_PAIR_AND_PH, TMX_PAIR_AND_PH.replace(" sleeps", ' <ph>{9}</ph>dort'),
                 (LEFT, r"'ph' is not one of the source's codes"), id="tmx-ph-without-x-the-source-lacks"),
    pytest.param(tmx, "The <ph>{0}</ph>cat sleeps", "Le chat <ph>{0}</ph>dort <ph>{0}</ph>",
                 (LEFT, r"'ph' is not one of the source's codes"), id="tmx-ph-without-x-twice"),
    pytest.param(tmx, "The <ph>{0}</ph>cat <ph>&lt;br/&gt;</ph>", "Le chat <ph>&lt;br/&gt;</ph>dort<ph>{0}</ph>",
                 '<seg>Le chat <ph>&lt;br/&gt;</ph>dort<ph>{0}</ph></seg>', id="tmx-ph-without-x-moved"),
    # A tool's target code without the source's x: the source's code of its element no other names.
    pytest.param(tmx, TMX_PAIR_AND_PH,
                 'Le <ph>&lt;br/&gt;</ph><bpt i="1">&lt;b&gt;</bpt>chat<ept i="1">&lt;/b&gt;</ept>',
                 '<seg>Le <ph>&lt;br/&gt;</ph><bpt i="1">&lt;b&gt;</bpt>chat<ept i="1">&lt;/b&gt;</ept></seg>',
                 id="tmx-ph-without-the-source-s-x"),
    # A code point is a character, no code: a translation may hold one its source lacks.
    pytest.param(xliff2, PC_AND_PH, 'Le <pc id="1">chat</pc> <cp hex="0001"/>dort<ph id="2"/>',
                 '<target>Le <pc id="1">chat</pc> <cp hex="0001"/>dort<ph id="2"/></target>',
                 id="xliff2-cp-the-source-lacks"),
    pytest.param(xliff2, "The cat sleeps", 'Le <cp hex="0001"/>chat dort',
                 '<target>Le <cp hex="0001"/>chat dort</target>', id="xliff2-cp-over-plain-text"),
    # A source of no code at all lacks every code a translation adds, as one of other codes does.
    pytest.param(xliff, PLAIN, 'Le chat <ph id="9">{9}</ph>dort',
                 (LEFT, r"'ph' \(id '9'\) is not one of the source's codes"), id="xliff-ph-over-plain-text"),
    pytest.param(xliff, PLAIN, 'Le chat <x id="9"/>dort',
                 (LEFT, r"'x' \(id '9'\) is not one of the source's codes"), id="xliff-x-over-plain-text"),
    pytest.param(xliff, PLAIN, 'Le <g id="1">chat</g> dort',
                 (LEFT, r"'g' \(id '1'\) is not one of the source's codes"), id="xliff-g-over-plain-text"),
    pytest.param(xliff2, PLAIN, 'Le chat <ph id="9"/>dort',
                 (LEFT, r"'ph' \(id '9'\) is not one of the source's codes"), id="xliff2-ph-over-plain-text"),
    pytest.param(xliff2, PLAIN, 'Le <sc id="1"/>chat dort',
                 (LEFT, r"'sc' \(id '1'\) is not one of the source's codes"), id="xliff2-sc-over-plain-text"),
    pytest.param(tmx, PLAIN, 'Le chat <ph x="1">{9}</ph>dort',
                 (LEFT, r"'ph' \(x '1'\) is not one of the source's codes"), id="tmx-ph-over-plain-text"),
    pytest.param(tmx, PLAIN, 'Le chat <ph>{9}</ph>dort',
                 (LEFT, r"'ph' is not one of the source's codes"), id="tmx-ph-without-x-over-plain-text"),
    # A marker is no code: one added over plain text is written as a marker.
    pytest.param(xliff, PLAIN, 'Le <mrk mtype="term">chat</mrk> dort',
                 '<target>Le <mrk mtype="term">chat</mrk> dort</target>', id="xliff-mrk-over-plain-text"),
    pytest.param(xliff2, PC_AND_PH, 'Le <sc id="1"/>chat<ec startRef="1"/> dort<ph id="2"/>',
                 '<target>Le <sc id="1"/>chat<ec startRef="1"/> dort<ph id="2"/></target>',
                 id="xliff2-pc-as-sc-and-ec"),
    pytest.param(xliff, SPAN_AND_X, 'Le <bx id="1"/>chat<ex id="1"/> dort<x id="2"/>',
                 '<target>Le <bx id="1"/>chat<ex id="1"/> dort<x id="2"/></target>', id="xliff-g-as-bx-and-ex"),
])
def test_codes_of_the_originals_format_it_cannot_carry_leave_their_unit_on_every_route(
        tmp_path, shape, source, translation, expected):
    fmt = "tmx" if shape is tmx else "xliff"
    original = tmp_path / f"original.{'tmx' if fmt == 'tmx' else 'xlf'}"
    original.write_text(shape(source, "x") if fmt == "tmx" else shape(source), encoding="utf-8")
    other = tmp_path / f"t.{original.suffix[1:]}"
    other.write_text(_with_plain_translated(shape(source, translation)), encoding="utf-8")

    def read(route):
        if route == "streamed":
            return tesra.stream.file(str(other))
        whole = tesra.parse.file(str(other))
        return as_generator(whole) if route == "generator" else whole

    (tmp_path / "routes").mkdir()
    done = by_every_route(fmt, read, original, tmp_path / "routes")
    written, told = done["whole"]
    assert all(done[route] == done["whole"] for route in done), done
    output = tmp_path / f"out{original.suffix}"
    output.write_bytes(written)
    check_xml(output)
    record = _RECORD.search(written.decode("utf-8"))[0]
    assert "Schlicht" in written.decode("utf-8")
    if expected[0] == LEFT:
        assert record == _RECORD.search(original.read_text(encoding="utf-8"))[0]
        assert any(re.search(r"cannot be written as the original's \('u': [^)]*" + expected[1], message)
                   for message in told), told
    else:
        assert expected in record
        assert not any("cannot be written" in message for message in told), told


# A target holding codes its plain source lacks, regenerated unchanged:
# nothing is written over it, so it stays byte for byte, told nothing.
@pytest.mark.parametrize("original", [
    pytest.param(xliff(PLAIN, 'Le chat <ph id="9">{9}</ph>dort <x id="8"/>'), id="xliff"),
    pytest.param(xliff2(PLAIN, 'Le <sc id="1"/>chat <ph id="9"/>dort'), id="xliff2"),
    pytest.param(tmx(PLAIN, 'Le <ph x="1">{9}</ph>chat <ph>{8}</ph>dort'), id="tmx"),
])
def test_an_unchanged_target_holding_codes_its_plain_source_lacks_stays_as_it_is(tmp_path, original):
    original = _with_plain_translated(original)
    path = tmp_path / ("original.tmx" if "<tmx" in original else "original.xlf")
    path.write_text(original, encoding="utf-8")
    (tmp_path / "routes").mkdir()
    done = by_every_route("tmx" if "<tmx" in original else "xliff", reader(path), path, tmp_path / "routes")
    assert done == dict.fromkeys(done, (original.encode("utf-8"), [])), done


# A translation read from the original itself whose pair closes before it
# opens, its text changed: its codes stay its own, so it is left as the
# unchanged one would be (its marks too), never written with the source's
# codes at its tokens' places.
@pytest.mark.parametrize("original", [
    pytest.param(xliff('A <g id="1">B</g> <bx id="2"/>C<ex id="3" rid="2"/>D<x id="4"/> F',
                       'A <ex id="3" rid="2"/> B <x id="4"/> <bx id="2"/>C <g id="1">D</g> F'), id="xliff"),
    pytest.param(xliff2('a <pc id="1">b c</pc> <sc id="2"/>d <ec startRef="2"/>',
                        '<pc id="1">b c</pc> <ec startRef="2"/>d <sc id="2"/>'), id="xliff2"),
])
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_a_changed_translation_closing_before_it_opens_leaves_its_unit(tmp_path, caplog, original, route):
    path = tmp_path / "original.xlf"
    path.write_text(original, encoding="utf-8")
    document = tesra.parse.file(str(path))
    unit = document.data["u"]
    # Translated: the marks of that state would be written with it, so the
    # unit left keeps its own.
    if unit.target is not None:
        unit.target += "!"
        unit.status = TranslationStatus.TRANSLATED
    else:
        unit.targets["de"].text += "!"
        unit.targets["de"].status = TranslationStatus.TRANSLATED
    document.data["plain"].target = "Schlicht"
    if route == "streamed":
        document = StreamingStructure(source_locale="en", target_locale="de", target_locales=("de",),
                                      items=iter(list(document.data.items())))
    output = tmp_path / "out.xlf"
    with caplog.at_level("WARNING", logger="tesra"):
        if route == "async":
            import asyncio

            asyncio.run(regen.xliff_async(document, str(path), str(output)))
        else:
            regen.xliff(document, str(path), str(output))
    # The XLIFF 1.2 original's own ids break its schema's keys: the unit left keeps them.
    assert_left(original, output, caplog, "close a pair before they open it", schema="rid" not in original)


# A marker may span the segments of a unit: each segment's source holds one
# of its ends alone, and its translation may too.
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_a_marker_spanning_segments_lands_an_end_in_each(tmp_path, route):
    import asyncio

    from tesra.data.structure import TextPart

    path = tmp_path / "original.xlf"
    path.write_text(XLIFF2_HEAD + f'<unit id="u"><segment id="s1"><source>A {SM}B</source><target>a {SM}b</target>'
                    f'</segment><segment id="s2"><source>C{EM} D</source><target>c{EM} d</target></segment></unit>\n'
                    '</file></xliff>\n', encoding="utf-8")
    document = tesra.parse.file(str(path))
    for unit_id in ("u:s1", "u:s2"):
        unit = document.data[unit_id]
        unit.target = "X" + unit.target
        unit.tags.target_parts = [TextPart("X"), *unit.tags.target_parts]
    if route == "streamed":
        document = StreamingStructure(source_locale="en", target_locale="de", target_locales=("de",),
                                      items=iter(list(document.data.items())))
    output = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(path), str(output)))
    else:
        regen.xliff(document, str(path), str(output))
    assert re.findall(r"<target>.*?</target>", output.read_text(encoding="utf-8")) == [
        f"<target>Xa {SM}b</target>", f"<target>Xc{EM} d</target>"]
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


# The library's own XLIFF of the original, translated with codes the
# original lacks: a pair or a code standing alone leaves the unit.
@pytest.mark.parametrize("added, expected", [
    ('<bx id="n1"/>neu<ex id="n2" rid="n1"/> ', (LEFT, r"'bx' \(id 'n1'\) is not one of the source's codes")),
    ('<g id="new">neu</g> ', (LEFT, r"'g' \(id 'new'\) is not one of the source's codes")),
    ('<bx id="n1"/>neu ', (LEFT, r"'bx' \(id 'n1'\) is not one of the source's codes")),
    ('<x id="1"/> ', (LEFT, r"'x' \(id '1'\) is not one of the source's codes")),
], ids=["new-pair", "new-g", "unclosed-new-pair", "new-standalone"])
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_codes_the_original_lacks_in_its_own_xliff(tmp_path, caplog, added, expected, route):
    original = xliff('Voir <g id="1" ctype="bold">tous</g> les <x id="2" ctype="image"/> fichiers')
    path = tmp_path / "original.xlf"
    path.write_text(original, encoding="utf-8")
    own = tmp_path / "own.xlf"
    tesra.write.xliff(tesra.parse.file(str(path)), str(own))
    text = own.read_text(encoding="utf-8")
    source = re.search(r'<trans-unit id="u".*?<source>(.*?)</source>', text, re.S)[1]
    translated = text.replace(f"<source>{source}</source>",
                              f"<source>{source}</source><target>{source.replace('Voir ', 'Voir ' + added)}</target>")
    _landed_or_left(tmp_path, caplog, original, ("t.xlf", translated), "xliff", route, expected)


# Ids the original's source itself repeats, its translation given through
# the library's own XLIFF or TMX of the original: written again as the
# source has them.
@pytest.mark.parametrize("source", [BPT_AND_PH, G_THRICE, X_TWICE, BPT_TWICE],
                         ids=["pair-and-ph", "g-thrice", "x-twice", "bpt-pairs"])
@pytest.mark.parametrize("given", ["xliff", "tmx"])
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_ids_the_source_repeats_land_through_the_librarys_own_files(tmp_path, source, given, route):
    import asyncio

    from tesra.data.structure import TextPart

    path = tmp_path / "original.xlf"
    path.write_text(xliff(source), encoding="utf-8")
    document = tesra.parse.file(str(path))
    unit = document.data["u"]
    unit.target = "Neu " + unit.source
    unit.tags.target_parts = [TextPart("Neu "), *unit.tags.source_parts]
    unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    given_path = tmp_path / f"given.{given}"
    getattr(tesra.write, given)(document, str(given_path))
    document = tesra.parse.file(str(given_path))
    if route == "streamed":
        document = StreamingStructure(source_locale=document.source_locale, target_locale="de",
                                      target_locales=("de",), items=iter(document.data.items()))
    output = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(path), str(output)))
    else:
        regen.xliff(document, str(path), str(output))
    # The translation's state is written on its target too.
    assert re.search(f"<target( state=\"[a-z-]+\")?>{re.escape('Neu ' + source)}</target>",
                     output.read_text(encoding="utf-8"))
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


# What the reader takes whole, the regeneration reads whole: codes nested
# past a few hundred levels, a unit of a text of many megabytes.
DEEP = 300
LONG = "word " * (11 * 1024 * 1024 // 5)
TAKEN_WHOLE = {
    "xliff-nested": (xliff, "".join(f'<g id="{n}">a' for n in range(DEEP)) + "</g>" * DEEP),
    "xliff2-nested": (xliff2, "".join(f'<pc id="{n}">a' for n in range(DEEP)) + "</pc>" * DEEP),
    "xliff-long": (xliff, f'Start <g id="1">bold</g> {LONG}<ph id="2">%s</ph> end'),
}


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("name", list(TAKEN_WHOLE))
def test_an_original_its_reader_takes_is_regenerated_from_the_librarys_xliff(tmp_path, name, route):
    shape, source = TAKEN_WHOLE[name]
    original = tmp_path / "original.xlf"
    original.write_text(shape(source, source.replace("a<", "b<").replace("word", "mot")), encoding="utf-8")
    translation = tmp_path / "translation.xlf"
    tesra.write.xliff(tesra.parse.file(str(original)), str(translation))
    original.write_text(shape(source), encoding="utf-8")
    output = tmp_path / "out.xlf"
    if route == "async":
        import asyncio

        asyncio.run(regen.xliff_async(tesra.parse.file(str(translation)), str(original), str(output)))
    else:
        read = tesra.stream.file if route == "streamed" else tesra.parse.file
        regen.xliff(read(str(translation)), str(original), str(output))
    (target,) = re.findall(r"<target>(.*?)</target>", output.read_text(encoding="utf-8"), re.DOTALL)
    assert target == source.replace("a<", "b<").replace("word", "mot")
