"""XLIFF 1.2, TMX and PO regeneration: what is replaced, what is kept, and the ids used."""

from __future__ import annotations

import asyncio
import gettext
import logging
import re
import shutil
import subprocess
import types

import pytest

import tesra
from tesra.data.structure import BaseStructure, CodePart, Data, StreamingStructure, TargetData, TargetTags, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.exporters.regen.po import po_quote
from tesra.parse.write import regen
from tests.exporters.test_engine_layout import xmllint


def document(units, target_locale=None, target_locales=(), source_locale="en"):
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale, data=dict(units),
        target_locales=target_locales,
    )


def run(tmp_path, kind, text, doc, **options):
    original = tmp_path / f"original.{kind}"
    original.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    output = tmp_path / f"output.{kind}"
    getattr(regen, kind)(doc, str(original), str(output), **options)
    return output.read_bytes().decode("utf-8")


XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file source-language="en" target-language="fr" datatype="plaintext" original="a">
    <body>
      <trans-unit id="a">
        <source>A</source>
      </trans-unit>
      <trans-unit id="b"><target state="needs-review-translation" xml:lang="fr">old</target><source>B</source></trans-unit>
      <trans-unit id="c"><!-- note --><source>C</source></trans-unit>
    </body>
  </file>
</xliff>
"""


def test_xliff_target_placement_and_attributes(tmp_path):
    doc = document({"a": Data(source="A", target="tA"), "b": Data(source="B", target="tB"),
                    "c": Data(source="C", target="tC")}, target_locale="fr")
    text = run(tmp_path, "xliff", XLIFF, doc)
    assert "<source>A</source>\n        <target>tA</target>\n      </trans-unit>" in text
    assert '<target state="needs-review-translation" xml:lang="fr">tB</target><source>B</source>' in text
    assert "<!-- note --><source>C</source><target>tC</target>" in text


@pytest.mark.parametrize("namespace", ['', ' xmlns="urn:oasis:names:tc:xliff:document:1.2"'])
def test_xliff_new_target_is_in_the_units_own_namespace(tmp_path, namespace):
    # A file written without a namespace must not get a prefixed target that
    # other tools would not take for one.
    original = XLIFF.replace(' xmlns="urn:oasis:names:tc:xliff:document:1.2"', namespace)
    text = run(tmp_path, "xliff", original, document({"a": Data(source="A", target="tA")}, target_locale="fr"))
    assert "<source>A</source>\n        <target>tA</target>" in text
    assert "ns0" not in text
    assert tesra.parse.xliff(str(tmp_path / "output.xliff")).data["a"].target == "tA"


# Codes are rebuilt from parts that spell the translation: codes the
# original's source lacks leave the unit, named; a translation changed since
# its parts were made is written as its text, the codes it loses told.
@pytest.mark.parametrize("translation,expected", [
    ("Un  mot!", "<source>A</source>\n      </trans-unit>"),
    ("Changed", "<target>Changed</target>"),
], ids=["spelt", "changed"])
def test_xliff_inline_codes_are_rebuilt(tmp_path, caplog, translation, expected):
    tags = TargetTags(
        tag_map={"1": TieData(id="1", type=TieType.CUSTOM_STANDALONE, original_name="x", attributes={"id": "1"},
                              original_text=None),
                 "2": TieData(id="2", type=TieType("br.standalone"))},
        parts=[TextPart("Un "), CodePart("1"), TextPart(" mot"), CodePart("2"), CodePart("missing"),
               TextPart("!")],
    )
    doc = document({"a": Data(source="A", targets={"fr": TargetData(text=translation, tags=tags)})},
                   target_locales=("fr",))
    with caplog.at_level(logging.WARNING, logger="tesra"):
        text = run(tmp_path, "xliff", XLIFF, doc)
    assert expected in text
    assert ("no longer spell" in caplog.text) == (translation == "Changed")
    assert ("('a': the translation's inline code 'x' (id '1') is not one of the source's codes)" in caplog.text) == (
        translation != "Changed")


def test_xliff_locale_from_file_and_no_cross_locale_legacy(tmp_path):
    # The unit has a German target only and a legacy text of no known
    # locale: the French file gets nothing rather than another language.
    doc = document({"a": Data(source="A", target="legacy", targets={"de": TargetData(text="DE")})},
                   target_locales=("de", "it"))
    text = run(tmp_path, "xliff", XLIFF, doc)
    assert "legacy" not in text and "DE" not in text
    text = run(tmp_path, "xliff", XLIFF, doc, target_locale="DE")
    assert "<target>DE</target>" in text


XLIFF2 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" trgLang="FR">
  <file id="f"><unit id="u">
    <segment id="s1"><source>One.</source></segment>
    <ignorable><source> </source></ignorable>
    <segment id="s2" state="final"><source>Two.</source><target>old</target></segment>
  </unit></file>
</xliff>
"""


def test_xliff_2_segments_get_their_targets(tmp_path):
    doc = tesra.parse.file(str(_written(tmp_path, XLIFF2, "read.xlf")))
    assert list(doc.data) == ["u:s1", "u:s2"]
    doc.data["u:s1"].target = "Un."
    doc.data["u:s2"].targets = {"de": TargetData(text="Zwei.")}  # another language: not written
    doc.data["u:s2"].target = None
    text = run(tmp_path, "xliff", XLIFF2, doc)
    assert '<segment id="s1"><source>One.</source><target>Un.</target></segment>' in text
    assert '<ignorable><source> </source></ignorable>' in text
    assert '<segment id="s2" state="final"><source>Two.</source><target>old</target></segment>' in text


@pytest.mark.parametrize("kind,original,code", [
    ("xliff", XLIFF.replace("<source>A</source>", '<source>A <g id="1">b</g> <x id="2"/> <bpt id="3">&lt;i&gt;</bpt>c<ept id="3">&lt;/i&gt;</ept></source>'),
     '<target>T A <g id="1">b</g> <x id="2"/> <bpt id="3">&lt;i&gt;</bpt>c<ept id="3">&lt;/i&gt;</ept></target>'),
    ("xliff", XLIFF2.replace("One.", 'One <pc id="1">b</pc> <ph id="2"/>'),
     '<target>T One <pc id="1">b</pc> <ph id="2"/></target>'),
    ("xliff", XLIFF.replace("<source>A</source>", '<source>A <ph id="1">&lt;a title="<sub ctype="x-t">B</sub>"&gt;</ph>'
                            "</source>"),
     '<target>T A <ph id="1">&lt;a title="<sub ctype="x-t">B</sub>"&gt;</ph></target>'),
], ids=["xliff-1.2", "xliff-2", "xliff-1.2-sub-in-code"])
def test_paired_codes_wrap_their_content(tmp_path, kind, original, code):
    doc = tesra.parse.file(str(_written(tmp_path, original, "read.xlf")))
    unit = next(iter(doc.data.values()))
    unit.target = "T " + unit.source
    assert code in run(tmp_path, kind, original, doc)


PREFIXED = """<?xml version="1.0" encoding="UTF-8"?>
<xlf:xliff version="1.2" xmlns:xlf="urn:oasis:names:tc:xliff:document:1.2">
  <xlf:file source-language="en" target-language="de" datatype="plaintext" original="a"><xlf:body>
    <xlf:trans-unit id="a"><xlf:source>A {codes}</xlf:source><xlf:target>B {codes}</xlf:target></xlf:trans-unit>
  </xlf:body></xlf:file>
</xlf:xliff>
"""


# Codes are known by their local name whatever their prefix, and a target
# set to the text it has keeps the bytes it was read with.
@pytest.mark.parametrize("original", [
    PREFIXED.format(codes='<xlf:g id="1">fettes</xlf:g> Wort<xlf:x id="2"/>'),
    PREFIXED.format(codes='<xlf:bpt id="1">&lt;b&gt;</xlf:bpt>b<xlf:ept id="1">&lt;/b&gt;</xlf:ept>'),
    PREFIXED.format(codes='<o:g xmlns:o="urn:oasis:names:tc:xliff:document:1.2" id="1">fettes</o:g>'),
    XLIFF2.replace("<segment id=\"s1\"><source>One.</source>",
                   '<segment id="s1"><source>One <pc id="1">b</pc></source><target>Un <pc id="1">b</pc></target>')
    .replace("xmlns=", "xmlns:x2=").replace("<", "<x2:").replace("<x2:/", "</x2:").replace("<x2:?", "<?")
    .replace("<x2:!", "<!"),
], ids=["g-and-x", "bpt-ept", "declared-on-the-code", "xliff-2"])
def test_prefixed_codes_of_an_unchanged_translation_keep_their_bytes(tmp_path, original):
    doc = tesra.parse.file(str(_written(tmp_path, original, "read.xlf")))
    for unit in doc.data.values():
        unit.target = unit.target
    assert run(tmp_path, "xliff", original, doc) == original


# Targets spelt as other tools spell them: a comment, segment markers,
# character references, codes under a prefix declared at the root.
XLIFF_SPELLINGS = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2" xmlns:o="urn:oasis:names:tc:xliff:document:1.2">
<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="1"><source>s</source><target>t<!-- c --></target></trans-unit>
<trans-unit id="2"><source>One. Two.</source><target><mrk mtype="seg" mid="1">Eins.</mrk> <mrk mtype="seg" mid="2">Zwei.</mrk></target></trans-unit>
<trans-unit id="3"><source>a <g id="1">b</g></source><target>A <g id="1">B</g> &#x263A; &apos;q&apos;<!-- c --></target></trans-unit>
<trans-unit id="4"><source>a <o:g id="1">b</o:g></source><target>A <o:g id="1">B</o:g></target></trans-unit>
</body></file></xliff>
"""


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("original", [
    XLIFF_SPELLINGS,
    XLIFF_SPELLINGS.replace(' target-language="de"', ""),  # translations in the legacy target
    XLIFF_SPELLINGS.replace("\n", "\r\n"),
], ids=["per-locale", "legacy-target", "crlf"])
def test_xliff_unchanged_translations_keep_their_targets_bytes(tmp_path, original, streamed):
    read = _written(tmp_path, original, "read.xlf")
    doc = tesra.parse.file(str(read))
    for unit in doc.data.values():
        unit.target = unit.target
        for target in unit.targets.values():
            target.text = target.text
    if streamed:
        doc = tesra.stream.file(str(read))
    assert run(tmp_path, "xliff", original.encode("utf-8"), doc) == original


def test_xliff_changed_translation_with_codes_under_a_declared_prefix(tmp_path):
    doc = tesra.parse.file(str(_written(tmp_path, XLIFF_SPELLINGS, "read.xlf")))
    for unit in doc.data.values():
        if unit.tags is not None:
            unit.tags.target_parts.append(TextPart("!"))
        unit.target += "!"
    text = run(tmp_path, "xliff", XLIFF_SPELLINGS, doc)
    assert "<target>t!</target>" in text
    assert "<target>Eins. Zwei.!</target>" in text
    assert "<target>A <g id=\"1\">B</g> \u263a 'q'!</target>" in text
    # The prefix is declared around the target: the code needs no declaration.
    assert '<target>A <o:g id="1">B</o:g>!</target>' in text
    again = tesra.parse.file(str(tmp_path / "output.xliff"))
    assert [unit.target for unit in again.data.values()] == [unit.target for unit in doc.data.values()]


# Changed translations of targets read inside segment markers, and of one
# holding codes its source does not: each lands, whole (the engine splices
# the records after the first) and streamed, read with tokens or markup.
@pytest.mark.parametrize("include_tags", [False, True], ids=["tokens", "tags"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_xliff_changed_translations_read_inside_segment_markers_land(tmp_path, streamed, include_tags):
    original = XLIFF_SPELLINGS.replace(
        "</body>", '<trans-unit id="5"><source>Hi</source><target>Hallo {name} <x id="1"/></target></trans-unit>\n'
        "</body>")
    read = _written(tmp_path, original, "read.xlf")
    if streamed:
        pairs = list(tesra.stream.file(str(read), include_tags=include_tags).items)
        doc = StreamingStructure(source_locale="en", target_locale="de", target_locales=("de",), items=iter(pairs))
    else:
        doc = tesra.parse.file(str(read), include_tags=include_tags)
        pairs = list(doc.data.items())
    for unit_id, unit in pairs:
        for target in unit.targets.values():
            target.text = f"Neu {unit_id}"
        if not unit.targets:
            unit.target = f"Neu {unit_id}"
    text = run(tmp_path, "xliff", original, doc)
    # Read as text, a code's markup is text: a translation without it has
    # lost the code, and its unit is left as it was.
    lands = [True, True, not include_tags, not include_tags, True]
    assert [f"<target>Neu {unit_id}</target>" in text for unit_id in "12345"] == lands


FS = "urn:oasis:names:tc:xliff:fs:2.0"
ITS = "http://www.w3.org/2005/11/its"
NAMESPACED = XLIFF2.replace("<xliff ", f'<xliff xmlns:fs="{FS}" xmlns:its="{ITS}" ')
NAMESPACED_12 = XLIFF.replace("<xliff ", '<xliff xmlns:its="http://www.w3.org/2005/11/its" ')


# A code is written back under its element, id and attributes as read,
# whatever their namespace, declared at the root or on the code itself.
@pytest.mark.parametrize("original,source", [
    (NAMESPACED, 'A <pc id="1" fs:fs="b">bold</pc> word'),
    (NAMESPACED, 'A <sc id="1" its:locNote="n"/>bold<ec startRef="1"/> word'),
    (NAMESPACED, 'A <pc xmlns:x="urn:x" id="1" x:y="z" fs:subFs="u,v">bold</pc> word'),
    (NAMESPACED_12, 'A <g id="1" xml:space="preserve">bold  </g> <x id="2" its:translate="no"/> word'),
], ids=["xliff-2-pc", "xliff-2-sc-ec", "declared-on-the-code", "xliff-1.2-xml-space"])
@pytest.mark.parametrize("target", ["same", "plain"])
def test_codes_with_namespaced_attributes_keep_them_in_a_changed_translation(tmp_path, original, source, target):
    old = "<source>One.</source>" if "srcLang" in original else "<source>A</source>"
    original = original.replace(old, f"<source>{source}</source><target>{source if target == 'same' else 'x'}</target>")
    doc = tesra.parse.file(str(_written(tmp_path, original, "read.xlf")))
    unit = next(iter(doc.data.values()))
    unit.target = "T " + unit.source
    text = run(tmp_path, "xliff", original, doc)
    if target == "same":  # the prefixes are declared around the target
        assert f"<target>T {source}</target>" in text
    xmllint(tmp_path / "output.xliff")
    again = next(iter(tesra.parse.file(str(tmp_path / "output.xliff")).data.values()))
    assert again.target == unit.target
    assert _code_views(again.tags.target_tag_map) == _code_views(unit.tags.source_tag_map)


# A translation whose codes are the original's own, given anew: read from
# the original (whose unit also holds a code the engine does not read, a
# ``cp``), or from a TMX made of it. Each code keeps its attributes in the
# original's own namespaces, under the prefixes declared around the unit, on
# every route (a plain unit first, so the coded one is spliced by the engine).
NAMESPACED_CODES = {
    "xliff-2-cp": XLIFF2.replace("<xliff ", f'<xliff xmlns:fs="{FS}" xmlns:my="urn:my" ').replace(
        "<source>One.</source>", '<source>A <pc id="1" fs:fs="b" my:k="v">bold</pc> word<cp hex="0001"/></source>'),
    "xliff-2": XLIFF2.replace("<xliff ", f'<xliff xmlns:fs="{FS}" xmlns:my="urn:my" ').replace(
        "<source>One.</source>", '<source>A <pc id="1" fs:fs="b" my:k="v">bold</pc> word</source>'),
    "xliff-2-declared-on-source": XLIFF2.replace(
        "<source>One.</source>", '<source xmlns:my="urn:my">A <pc id="1" my:k="v">bold</pc> word<cp hex="0001"/></source>'),
    # Declared on the source alone (spelt otherwise), beside one declared above the unit.
    "xliff-2-declared-on-source-and-above": XLIFF2.replace("<xliff ", f'<xliff xmlns:fs="{FS}" ').replace(
        "<source>One.</source>", """<source xml:space="preserve" xmlns:my = 'urn:my?a&amp;b'>A """
        '<pc id="1" fs:fs="b" my:k="v">bold</pc> word</source>'),
    # Declared on a source start tag of over a KiB.
    "xliff-2-declared-on-a-long-source-tag": XLIFF2.replace(
        "<source>One.</source>", f'<source xmlns:pad="urn:{"p" * 1024}" xmlns:my="urn:my">A '
        '<pc id="1" my:k="v">bold</pc> word<cp hex="0001"/></source>'),
    "xliff-1.2-its": NAMESPACED_12.replace(
        "<source>A</source>", '<source>A <mrk mtype="protected" its:translate="no">Tesra</mrk> '
        '<x id="2" its:locNote="n"/> end</source>'),
    "xliff-1.2-its-marker-alone": NAMESPACED_12.replace(
        "<source>A</source>", '<source>A <mrk mtype="x-its" its:locQualityIssuesRef="#lq1">B</mrk> C</source>'),
}


def _with_plain_unit_first(original):
    if "srcLang" in original:
        return original.replace('<unit id="1">', '<unit id="0"><segment><source>Zero</source></segment></unit><unit id="1">')
    return original.replace('<trans-unit id="a">', '<trans-unit id="0"><source>Zero</source></trans-unit><trans-unit id="a">')


def _code_attributes(path):
    """The attributes of each inline code of the first coded source and of its target, by namespace URI."""
    from lxml import etree

    root = etree.parse(str(path)).getroot()
    source = next(s for s in root.iter("{*}source") if len(s))
    target = source.getnext()
    return [[dict(code.attrib) for code in element.iter() if code is not element] for element in (source, target)]


def _regenerated(tmp_path, original_text, given, route):
    """The original regenerated with each unit translated anew, its codes
    given as read from the original or from a TMX or XLIFF the library made
    of it; the output's path."""
    import asyncio

    original = tmp_path / "original.xlf"
    original.write_text(_with_plain_unit_first(original_text), encoding="utf-8")
    doc = tesra.parse.file(str(original))
    for unit in doc.data.values():
        unit.target = "Neu " + unit.source
        if unit.tags is not None:
            unit.tags.target_parts = [TextPart("Neu "), *unit.tags.source_parts]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    if given != "original":
        read = tmp_path / f"given.{given}"
        getattr(tesra.write, given)(doc, str(read))
        doc = tesra.parse.file(str(read))
    if route == "streamed":
        doc = StreamingStructure(source_locale=doc.source_locale, target_locale=doc.target_locale,
                                 target_locales=doc.target_locales, items=iter(doc.data.items()))
    output = tmp_path / "output.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(doc, str(original), str(output)))
    else:
        regen.xliff(doc, str(original), str(output))
    return output


ROUTES = pytest.mark.parametrize("route", ["whole", "streamed", "async"])


@ROUTES
@pytest.mark.parametrize("given", ["original", "tmx", "xliff"])
@pytest.mark.parametrize("name", list(NAMESPACED_CODES))
def test_codes_keep_the_originals_namespaces_whatever_file_the_translation_comes_from(tmp_path, name, given, route):
    output = _regenerated(tmp_path, NAMESPACED_CODES[name], given, route)
    text = output.read_text(encoding="utf-8")
    assert "urn:tesra" not in text
    xmllint(output)
    source_codes, target_codes = _code_attributes(output)
    assert target_codes == source_codes and any("}" in key for code in source_codes for key in code)


# The source's start tag declares the code's prefix beyond the reach it is
# looked for in: the namespace is not known, and no declaration stands for
# it around the target, so the segment is left as it was and named rather
# than written with the prefix undeclared; the other segment is written.
@ROUTES
def test_a_code_whose_prefix_is_declared_where_it_is_not_seen_leaves_its_segment(tmp_path, caplog, route):
    original = XLIFF2.replace("<source>One.</source>", f'<source xmlns:pad="urn:{"p" * 20000}" xmlns:my="urn:my">'
                              'A <pc id="1" my:k="v">bold</pc> word</source>')
    with caplog.at_level(logging.WARNING, logger="tesra"):
        output = _regenerated(tmp_path, original, "tmx", route)
    xmllint(output)
    text = output.read_text(encoding="utf-8")
    assert re.search(r'<segment id="s1"><source [^>]*>A <pc [^>]*>bold</pc> word</source></segment>', text)
    assert "<target>Neu Two.</target>" in text
    assert ("1 unit(s) were left as they were: the inline codes of their translation cannot be written as the "
            "original's ('u:s1': an inline code's names use a prefix declared neither on it nor around the target: "
            "'my')") in caplog.text


def _code_views(tag_map):
    return [(tie.type, tie.pair_id, tie.original_name, tie.original_text,
             {name: value for name, value in tie.attributes.items() if not name.startswith("tesra.")})
            for tie in tag_map.values()]


def test_xliff_record_mismatch_fails_loudly(tmp_path):
    # A trans-unit outside every file is no unit of the reader's; the rest
    # no longer lines up, which must never give a silently untranslated file.
    original = XLIFF.replace("<file ", '<trans-unit id="z"><source>Z</source></trans-unit><file ', 1)
    with pytest.raises(ValueError):
        run(tmp_path, "xliff", original, document({"a": Data(source="A", target="x")}, "fr"))


TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>
<body>
<tu tuid="t"><prop type="x">p</prop><tuv xml:lang="en"><seg>S</seg></tuv><tuv xml:lang="de_DE"><seg>a <bpt i="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept></seg></tuv><tuv xml:lang="it"><seg>it</seg></tuv></tu>
</body></tmx>
"""


def test_tmx_rewrites_target_tuvs_only(tmp_path):
    doc = document({"t": Data(source="S", target="legacy", targets={"de-DE": TargetData(text="neu <x>")})},
                   target_locales=("de-DE", "it"))
    text = run(tmp_path, "tmx", TMX, doc)
    assert '<tuv xml:lang="en"><seg>S</seg></tuv><tuv xml:lang="de_DE"><seg>neu &lt;x&gt;</seg></tuv>' in text
    assert "<seg>it</seg>" in text and "legacy" not in text  # no Italian target: kept
    assert '<prop type="x">p</prop>' in text
    text = run(tmp_path, "tmx", TMX, doc, target_locale="it")
    assert "<seg>it</seg>" in text and "neu" not in text


# A header without a source language leaves it to the first unit's first variant.
@pytest.mark.parametrize("original", [TMX, TMX.replace(' srclang="en"', "")])
def test_tmx_source_segment_kept_when_document_names_no_source_locale(tmp_path, original):
    doc = document({"t": Data(source="S", target="T")}, source_locale="")
    text = run(tmp_path, "tmx", original, doc)
    assert '<tuv xml:lang="en"><seg>S</seg></tuv>' in text and "<seg>T</seg>" in text


# Segments with inline codes of every TMX kind, spelt as other tools spell
# them (an unescaped ">", a character reference, single quotes, a code
# holding a sub, a comment, a segment of a code alone).
TMX_CODES = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>
<body>
<tu tuid="1"><tuv xml:lang="en"><seg>Save <ph x="1">&lt;br/&gt;</ph> now</seg></tuv><tuv xml:lang="fr"><seg>Sauver <ph x='1'>&lt;br/></ph> maintenant <bpt i="1">&lt;b&gt;</bpt>gras<ept i="1">&#60;/b&gt;</ept></seg></tuv></tu>
<tu tuid="2"><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="fr"><seg>Cliquez <ph>&lt;a title="<sub>Ici</sub>"&gt;</ph><!-- c --> <hi type="b">ici <it pos="begin">[</it></hi><ut>u</ut></seg></tuv></tu>
<tu tuid="3"><tuv xml:lang="en"><seg>b</seg></tuv><tuv xml:lang="fr"><seg><ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>
</body></tmx>
"""


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_tmx_unchanged_translations_keep_their_segments_bytes(tmp_path, streamed):
    original = tmp_path / "codes.tmx"
    original.write_text(TMX_CODES, encoding="utf-8")
    doc = tesra.parse.tmx(str(original))
    for unit in doc.data.values():
        for target in unit.targets.values():
            target.text = target.text  # set to what it holds
    if streamed:
        doc = tesra.stream.tmx(str(original))
    assert run(tmp_path, "tmx", TMX_CODES, doc) == TMX_CODES


def test_tmx_changed_translations_keep_their_inline_codes(tmp_path, caplog):
    original = tmp_path / "codes.tmx"
    original.write_text(TMX_CODES, encoding="utf-8")
    doc = tesra.parse.tmx(str(original))
    for unit in doc.data.values():
        target = unit.targets["fr"]
        target.tags.parts.append(TextPart("!"))
        target.text += "!"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        text = run(tmp_path, "tmx", TMX_CODES, doc)
    assert ('<seg>Sauver <ph x="1">&lt;br/&gt;</ph> maintenant <bpt i="1">&lt;b&gt;</bpt>gras'
            '<ept i="1">&lt;/b&gt;</ept>!</seg>') in text
    # The sources of the others hold no code: their translations' codes
    # standing alone are codes the source lacks, which leave each unit as
    # it was, named.
    for record in TMX_CODES.splitlines()[4:6]:
        assert record in text
    assert ("2 unit(s) were left as they were: the inline codes of their translation cannot be written as the "
            "original's ('2': the translation's inline code 'ph' is not one of the source's codes, '3': the "
            "translation's inline code 'ph' (x '1') is not one of the source's codes)") in caplog.text
    again = tesra.parse.tmx(str(tmp_path / "output.tmx"))
    as_it_was = tesra.parse.tmx(str(original))
    def codes(target):
        return [(tie.original_name, tie.type, tie.original_text) for tie in target.tags.tag_map.values()]

    for unit_id, unit in doc.data.items():
        read = again.data[unit_id].targets["fr"]
        given = (unit if unit_id == "1" else as_it_was.data[unit_id]).targets["fr"]
        assert (read.text, codes(read)) == (given.text, codes(given))


# A segment of codes as tools write them, in two units (the first the
# host's to splice, the second the engine's): a translation that differs
# from it in a code alone, or whose parts no longer spell its text, is
# written, never taken for what the segment holds; one whose code is no
# longer the source's is left, named.
TOOL_CODES = ('Drücken Sie <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept> auf Feld '
              '<ph x="2">{0}</ph>')
TOOL_SOURCE = 'Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> on field <ph x="2">{0}</ph>'
TMX_TOOL_CODES = TMX_CODES.split("<body>")[0] + "<body>\n" + "".join(
    f'<tu tuid="{n}"><tuv xml:lang="en"><seg>{TOOL_SOURCE} {n}</seg></tuv><tuv xml:lang="fr"><seg>{TOOL_CODES}</seg>'
    '</tuv></tu>\n' for n in (1, 2)) + "</body></tmx>\n"


def _code(target, name):
    return next(tie for tie in target.tags.tag_map.values() if tie.original_name == name)


def _code_after_its_neighbour(target):
    """The last text run and the code after it change places."""
    parts = target.tags.parts
    parts[-2], parts[-1] = parts[-1], parts[-2]
    target.text = target.text.replace(" auf Feld {TESRA_P3}", "{TESRA_P3} auf Feld ")


@pytest.mark.parametrize("edit, written", [
    (lambda target: setattr(_code(target, "bpt"), "original_text", "<i>"), "<bpt i=\"1\">&lt;i&gt;</bpt>"),
    (lambda target: _code(target, "ph").attributes.update(type="x-param"), '<ph x="2" type="x-param">{0}</ph>'),
    (lambda target: _code(target, "ph").attributes.update(x="7"), r"'ph' \(x '7'\) is not one of the source's"),
    (lambda target: setattr(_code(target, "ph"), "original_name", "ut"), r"'ut' \(x '2'\) is not one of the source's"),
    (_code_after_its_neighbour, '</ept><ph x="2">{0}</ph> auf Feld </seg>'),
    (lambda target: setattr(target, "text", target.text.replace("Feld", "Zeile")), "auf Zeile"),
], ids=["code-content", "code-attribute", "code-named-otherwise", "code-name", "code-moved", "text-without-its-parts"])
def test_tmx_a_translation_that_differs_in_a_code_is_written(tmp_path, caplog, edit, written):
    original = tmp_path / "codes.tmx"
    original.write_text(TMX_TOOL_CODES, encoding="utf-8")
    doc = tesra.parse.tmx(str(original))
    for unit in doc.data.values():
        edit(unit.targets["fr"])
    with caplog.at_level(logging.WARNING, logger="tesra"):
        text = run(tmp_path, "tmx", TMX_TOOL_CODES, doc)
    if "is not one of the source's" in written:
        assert text == TMX_TOOL_CODES
        assert re.search(r"2 unit\(s\) were left as they were: the inline codes of their translation cannot be written"
                         rf" as the original's \('1': [^,]*{written}.*, '2': [^)]*{written}", caplog.text), caplog.text
        return
    assert text.count(written) == 2 and TOOL_CODES not in text


# A variant that names no language is in the source language: a
# translation never goes there. (Without a source language in the header,
# the reader reads its unit's source from the first variant that names one.)
# A source whose codes are tokens in the unit's text: its translation keeps them.
@pytest.mark.parametrize("header, source, translation, segment", [
    ('srclang="en"', "S", "nuovo", "<seg>nuovo</seg>"),
    ('srclang="*all*"', "a {TESRA_P1}b{TESRA_P2}", "{TESRA_P1}nuovo{TESRA_P2}",
     '<seg><bpt i="1">&lt;b&gt;</bpt>nuovo<ept i="1">&lt;/b&gt;</ept></seg>'),
])
def test_tmx_variant_without_a_language_is_kept_as_the_source(tmp_path, header, source, translation, segment):
    text = TMX.replace('srclang="en"', header).replace('<tuv xml:lang="en">', "<tuv>")
    doc = document({"t": Data(source=source, targets={"de-DE": TargetData(text="neu"),
                                                      "it": TargetData(text=translation)})},
                   target_locale="it", target_locales=("it",))
    written = run(tmp_path, "tmx", text, doc)
    assert '<tuv><seg>S</seg></tuv>' in written and segment in written


# A variant's language spelt otherwise than the locale the reader keys its
# translation under: the translation's codes are found as its text is.
@pytest.mark.parametrize("language", ["de_DE", "de-de", "DE_de"])
@pytest.mark.parametrize("edit", ["", "!"], ids=["unchanged", "changed"])
def test_tmx_translations_keep_their_codes_whatever_the_language_spelling(tmp_path, language, edit):
    text = TMX.replace('xml:lang="de_DE"', f'xml:lang="{language}"')
    original = tmp_path / "spelt.tmx"
    original.write_text(text, encoding="utf-8")
    doc = tesra.parse.tmx(str(original))
    (target,) = (target for locale, target in doc.data["t"].targets.items() if locale != "it")
    if edit:
        target.tags.parts.append(TextPart(edit))
        target.text += edit
    written = run(tmp_path, "tmx", text, doc)
    if not edit:
        assert written == text
    (read,) = (read for locale, read in tesra.parse.tmx(str(tmp_path / "output.tmx")).data["t"].targets.items()
               if locale != "it")
    codes = [(tie.original_name, tie.type, tie.original_text) for tie in read.tags.tag_map.values()]
    assert (read.text, codes) == ("a {TESRA_P1}b{TESRA_P2}" + edit,
                                  [("bpt", TieType.CUSTOM_OPEN, "<b>"), ("ept", TieType.CUSTOM_CLOSE, "</b>")])


TMX_PLAIN_UNIT = '<tu tuid="a"><tuv xml:lang="en"><seg>A</seg></tuv><tuv xml:lang="fr-FR"><seg>Un</seg></tuv></tu>\n'
TMX_REPEATED_UNIT = ('<tu tuid="h"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="fr-FR"><seg>Bonjour</seg>'
                     '</tuv><tuv xml:lang="SPELT"><seg>Salut</seg></tuv></tu>\n')


def _whole_and_streamed(doc):
    yield doc
    yield StreamingStructure(source_locale=doc.source_locale, target_locale=doc.target_locale,
                             target_locales=doc.target_locales, items=iter(list(doc.data.items())))


# Two variants of one language: the read takes the last, and only its
# segment is written; the other keeps its bytes. First, after the first
# and among the engine's records alike.
@pytest.mark.parametrize("spelt", ["fr-FR", "fr_fr"])
@pytest.mark.parametrize("first", [False, True], ids=["later", "first"])
@pytest.mark.parametrize("target_locale", [None, "fr-FR"])
def test_tmx_only_the_variant_read_of_a_repeated_language_is_written(tmp_path, spelt, first, target_locale):
    units = [TMX_PLAIN_UNIT, TMX_REPEATED_UNIT.replace("SPELT", spelt), TMX_PLAIN_UNIT.replace('"a"', '"z"')]
    if first:
        units[:2] = units[1::-1]
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"/>\n<body>\n'
            f'{"".join(units)}</body></tmx>\n')
    original = tmp_path / "repeated.tmx"
    original.write_text(text, encoding="utf-8")
    read = tesra.parse.tmx(str(original))
    for doc in _whole_and_streamed(read):
        assert run(tmp_path, "tmx", text, doc, target_locale=target_locale) == text
    read.data["h"].targets["fr-FR"].text = "Coucou"
    for doc in _whole_and_streamed(read):
        written = run(tmp_path, "tmx", text, doc, target_locale=target_locale)
        assert written == text.replace("<seg>Salut</seg>", "<seg>Coucou</seg>")


# A translation whose unit has no variant of its language is written
# nowhere, and the regeneration says so, naming the unit and the locale.
@pytest.mark.parametrize(
    "unit, target_locale, told",
    [
        (Data(source="S", targets={"de-DE": TargetData(text="neu"), "fr": TargetData(text="nouveau")}), None, "fr"),
        (Data(source="S", targets={"fr": TargetData(text="nouveau")}), "fr", "fr"),
        (Data(source="S", targets={"FR": TargetData(text="nouveau")}), "fr", "fr"),
        (Data(source="S", targets={"fr": TargetData(text="nouveau")}), "de-DE", None),
        (Data(source="S", targets={"fr": TargetData(text=None)}), None, None),
        (Data(source="S", targets={"de_de": TargetData(text="neu")}), None, None),
        (Data(source="S", target="nouveau"), "fr", "fr"),
        (Data(source="S", target="neu"), None, None),
    ],
    ids=["other-locale", "chosen", "chosen-spelt", "not-chosen", "no-text", "spelt", "legacy", "legacy-placed"],
)
def test_tmx_translation_without_a_variant_of_its_language_is_told(tmp_path, caplog, unit, target_locale, told):
    text = TMX.replace('<tuv xml:lang="it"><seg>it</seg></tuv>', "")
    text = text.replace("</body>", '<tu tuid="u"><tuv xml:lang="en"><seg>U</seg></tuv></tu>\n</body>')
    doc = document({"t": unit, "u": Data(source="U")}, target_locale=target_locale,
                   target_locales=(target_locale,) if target_locale else ())
    for each in _whole_and_streamed(doc):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            written = run(tmp_path, "tmx", text, each, target_locale=target_locale)
        assert "nouveau" not in written
        # The original's units left without a translation are told apart.
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and not any(
            left in r.getMessage() for left in ("had no translation in the document", "only into other languages"))]
        if told is None:
            assert warnings == []
        else:
            assert len(warnings) == 1 and "1 translation(s) have no tuv of their language" in warnings[0]
            assert "original.tmx" in warnings[0] and warnings[0].endswith(f"'t' ({told})")


PO = 'msgid ""\nmsgstr ""\n"Language: fr\\n"\n\n# comment\n#, fuzzy\nmsgid "a"\nmsgstr "old"\n\n\n   \nmsgid "b"\nmsgstr ""\n'


def test_po_untouched_lines_are_byte_identical(tmp_path):
    doc = document({"a": Data(source="a", target="new\nline")}, target_locale="fr")
    text = run(tmp_path, "po", PO, doc)
    assert text == PO.replace('msgstr "old"', 'msgstr ""\n"new\\n"\n"line"')
    assert run(tmp_path, "po", PO, document({}, "fr")) == PO


@pytest.mark.parametrize("language,targets,written", [
    ("fr_FR", {"de": "DE"}, ""),  # another language's only target stays out
    ("fr_FR", {"de": "DE", "FR-fr": "FR"}, "FR"),
    ("", {"de": "DE"}, "DE"),  # a catalogue of no stated language takes the only target
])
def test_po_without_a_chosen_locale_writes_the_catalogue_language_only(tmp_path, language, targets, written):
    original = f'msgid ""\nmsgstr ""\n"Language: {language}\\n"\n\nmsgid "a"\nmsgstr ""\n'
    units = {"a": Data(source="a", targets={key: TargetData(text=text) for key, text in targets.items()})}
    text = run(tmp_path, "po", original, document(units, target_locales=("fr-FR", "de")))
    assert text.endswith(f'msgstr "{written}"\n')


# The output is UTF-8: a header declaring another charset declares UTF-8,
# the rest of the header kept byte for byte; gettext then reads the
# translations as written.
@pytest.mark.parametrize("declared,written", [
    ("ISO-8859-1", "UTF-8"), ("ASCII", "UTF-8"), ("CHARSET", "UTF-8"), ("utf-8", "utf-8"), ("UTF-8", "UTF-8"),
])
@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
def test_po_header_declares_the_charset_written(tmp_path, declared, written, line_end):
    header = (f'# translation{line_end}msgid ""{line_end}msgstr ""{line_end}"Project-Id-Version: x\\n"{line_end}'
              f'"Content-Type: text/plain; charset={declared}\\n"{line_end}"Language: fr\\n"{line_end}')
    original = (f'{header}{line_end}msgid "a"{line_end}msgstr ""{line_end}{line_end}'
                f'msgid "Content-Type: charset=X"{line_end}msgstr ""{line_end}')
    doc = document({"a": Data(source="a", target="élève ✓")}, "fr")
    text = run(tmp_path, "po", original.encode("ascii"), doc)
    assert text == original.replace(f"charset={declared}", f"charset={written}", 1).replace(
        f'msgstr ""{line_end}{line_end}msgid "Content', f'msgstr "élève ✓"{line_end}{line_end}msgid "Content')
    output = tmp_path / "output.po"
    if shutil.which("msgfmt"):
        subprocess.run(["msgfmt", "-c", "-o", str(tmp_path / "out.mo"), str(output)], check=True, capture_output=True)
        with open(tmp_path / "out.mo", "rb") as compiled:
            assert gettext.GNUTranslations(compiled).gettext("a") == "élève ✓"


@pytest.mark.parametrize("value,quoted", [
    ('say "hi"\\', r'"say \"hi\"\\"'),
    ("\x01\x1b\x7f\t\a", r'"\001\033\177\t\a"'),
    ("é", '"é"'),
])
def test_po_quote(value, quoted):
    assert po_quote(value) == quoted


def test_po_control_characters_pass_msgfmt_and_read_back(tmp_path):
    doc = document({"a": Data(source="a", target="x\x01y\x7f"), "b": Data(source="b", target="z")}, "fr")
    output = tmp_path / "output.po"
    run(tmp_path, "po", PO.replace("\n\n\n", "\n\n"), doc)
    if shutil.which("msgfmt"):
        subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(output)], check=True)
    back = tesra.parse.file(str(output))
    assert back.data["a"].target == "x\x01y\x7f" and back.data["b"].target == "z"


# gettext cuts a text at a NUL and refuses U+0004, even escaped: an entry
# whose translation (or plural form) holds one is left as it was and named,
# and the rest of the catalogue written, on every route.
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("target", ["x\x00y", "x\x04y"], ids=["nul", "u0004"])
@pytest.mark.parametrize("plural", [False, True], ids=["singular", "plural-form"])
def test_po_translation_no_catalogue_carries_leaves_its_entry(tmp_path, caplog, target, route, plural):
    original = PO.replace('"Language: fr\\n"\n', '"Language: fr\\n"\n"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n') + (
        '\nmsgid "c"\nmsgid_plural "cs"\nmsgstr[0] ""\nmsgstr[1] ""\n')
    units = {"a": Data(source="a", target=target), "b": Data(source="b", target="B"),
             "c": Data(source="c", target="C0"), "c[1]": Data(source="cs", target="C1")}
    if plural:
        units["a"].target, units["c[1]"].target = "A", target
    doc = document(units, "fr")
    if route == "streamed":
        doc = StreamingStructure(source_locale="en", target_locale="fr", target_locales=("fr",),
                                 items=iter(list(doc.data.items())))
    path, output = tmp_path / "original.po", tmp_path / "output.po"
    path.write_text(original, encoding="utf-8")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.po_async(doc, str(path), str(output)))
        else:
            regen.po(doc, str(path), str(output))
    expected = original.replace('msgid "b"\nmsgstr ""', 'msgid "b"\nmsgstr "B"')
    expected = expected.replace('msgstr "old"', 'msgstr "A"') if plural else expected.replace(
        'msgstr[0] ""\nmsgstr[1] ""', 'msgstr[0] "C0"\nmsgstr[1] "C1"')
    assert output.read_text(encoding="utf-8") == expected
    if shutil.which("msgfmt"):
        subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(output)], check=True)
    assert ("1 unit(s) were left as they were: their translation holds a character the file cannot carry "
            "(in XML") in caplog.text
    assert ("('c[1]')" if plural else "('a')") in caplog.text


# A lone CR inside a string is text to the readers, and so to the rewrite:
# the entry is found and its line end kept.
@pytest.mark.parametrize("line_end", ["\n", "\r\n", "\r"])
def test_po_carriage_return_inside_strings(tmp_path, line_end):
    original = line_end.join(['msgid ""', 'msgstr ""', '"Language: fr\\n"', "", '# a "quote', 'msgid "a\rb"',
                              'msgstr "x\ry"', "", 'msgid "c"', 'msgstr "old\r"', ""])
    written = tmp_path / "written.po"
    written.write_bytes(original.encode("utf-8"))
    doc = tesra.parse.po(str(written), progress=False)
    assert {k: u.target for k, u in doc.data.items()} == {"a\rb": "x\ry", "c": "old\r"}
    doc.data["a\rb"].target = "new"
    doc.data["c"].target = "neu\r"
    text = run(tmp_path, "po", original, doc)
    assert text == original.replace('"x\ry"', '"new"').replace('"old\r"', '"neu\\r"')


def test_po_bom_and_missing_final_line_end(tmp_path):
    original = "\ufeffmsgid \"a\"\r\nmsgstr \"\"\r\n\r\nmsgid \"b\"\r\nmsgstr \"\""
    doc = document({"a": Data(source="a", target="A"), "b": Data(source="b", target="B")}, "fr")
    text = run(tmp_path, "po", original, doc)
    assert text == "\ufeffmsgid \"a\"\r\nmsgstr \"A\"\r\n\r\nmsgid \"b\"\r\nmsgstr \"B\"\n"


def test_po_context_with_empty_message_is_an_entry(tmp_path):
    original = PO + '\nmsgctxt "menu"\nmsgid ""\nmsgstr ""\n'
    doc = tesra.parse.file(str(_written(tmp_path, original)))
    for unit in doc.data.values():
        unit.target = "T" + unit.source
    text = run(tmp_path, "po", original, doc)
    assert text.endswith('msgctxt "menu"\nmsgid ""\nmsgstr "T"\n')
    assert '"Language: fr\\n"\n\n' in text  # the header stays as it was


def _written(tmp_path, text, name="read.po"):
    path = tmp_path / name
    path.write_text(text)
    return path


@pytest.mark.parametrize("original,expected", [
    # Entries, comments and obsolete entries that follow each other without a blank line.
    ('msgid "a"\nmsgstr ""\nmsgid "b"\nmsgstr ""\n#: ref\nmsgid "c"\nmsgstr ""\n',
     'msgid "a"\nmsgstr "A"\nmsgid "b"\nmsgstr ""\n#: ref\nmsgid "c"\nmsgstr "C"\n'),
    ('#~ msgid "a"\n#~ msgstr ""\n#~ "x"\nmsgid "a"\nmsgstr ""\n',
     '#~ msgid "a"\n#~ msgstr ""\n#~ "x"\nmsgid "a"\nmsgstr "A"\n'),
    ('msgid "f"\nmsgid_plural "fs"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgid "c"\nmsgstr ""\n',
     'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgid "c"\nmsgstr "C"\n'),
    # Previous-message and comment lines name directives too; only the entry's own count.
    ('#| msgid "old"\n#, fuzzy\nmsgid "a"\nmsgstr ""\n\n#| msgctxt "x"\nmsgid "c"\nmsgstr "old"\n',
     '#| msgid "old"\n#, fuzzy\nmsgid "a"\nmsgstr "A"\n\n#| msgctxt "x"\nmsgid "c"\nmsgstr "C"\n'),
    # Strings continued over lines: the message read whole, the translation's lines replaced.
    ('msgid ""\n"a"\nmsgstr ""\n"x\\n"\n"y"\n\nmsgid "c"\nmsgstr  "z"\n',
     'msgid ""\n"a"\nmsgstr "A"\n\nmsgid "c"\nmsgstr "C"\n'),
])
def test_po_entry_layouts(tmp_path, original, expected):
    doc = document({"a": Data(source="a", target="A"), "c": Data(source="c", target="C")}, "fr")
    assert run(tmp_path, "po", original, doc) == expected


# Keywords alone on their line, their strings on the lines below (after a
# blank line too): each entry is found, its msgstr lines replaced whole.
KEYWORDS_ALONE_PO = (
    'msgid ""\nmsgstr\n"Language: fr\\n"\n"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n'
    'msgctxt\n"c"\nmsgid\n"a"\nmsgstr\n\n"old"\n\n'
    'msgid "f"\nmsgid_plural\n"fs"\nmsgstr[0]\n"x"\nmsgstr[1]\n""\n"y"\n\n'
    '#~ msgid "o"\n#~ msgstr\n#~ "p"\n'
)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_po_keywords_alone_on_their_line(tmp_path, streamed):
    from tests.po.catalogue_check import msgfmt_check

    read = tesra.parse.po(str(_written(tmp_path, KEYWORDS_ALONE_PO)), progress=False)
    for unit in read.data.values():
        unit.target = "T" + unit.source
    doc = StreamingStructure("en", "fr", iter(list(read.data.items()))) if streamed else read
    text = run(tmp_path, "po", KEYWORDS_ALONE_PO, doc)
    assert text == KEYWORDS_ALONE_PO.replace('msgstr\n\n"old"', 'msgstr "Ta"').replace(
        'msgstr[0]\n"x"\nmsgstr[1]\n""\n"y"', 'msgstr[0] "Tf"\nmsgstr[1] "Tfs"')
    msgfmt_check(tmp_path / "output.po")


def test_po_entry_that_does_not_line_up_fails(tmp_path, monkeypatch):
    from tesra.exporters.regen import po

    # A reader left with an entry the blocks never met.
    native = po._native()

    class Unmet:
        def __init__(self, *arguments):
            self._scanner = native._PoRegenScanner(*arguments)

        def __getattr__(self, name):
            return getattr(self._scanner, name)

        def lined_up(self):
            return False

    def splice(scanner, *arguments):
        return native._splice_po(scanner._scanner, *arguments)

    monkeypatch.setattr(po, "_native", lambda: types.SimpleNamespace(_PoRegenScanner=Unmet, _splice_po=splice))
    original = 'msgid "a"\nmsgstr ""\nmsgid "b"\nmsgstr ""\n\nmsgid "c"\nmsgstr ""\n'
    doc = document({"a": Data(source="a", target="A"), "c": Data(source="c", target="C")}, "fr")
    with pytest.raises(ValueError, match="do not line up"):
        run(tmp_path, "po", original, doc)
    assert not (tmp_path / "output.po").exists()


def test_xliff_language_codes_in_any_case(tmp_path):
    original = XLIFF.replace('target-language="fr"', 'target-language="FR"')
    doc = document({"a": Data(source="A", targets={"fr": TargetData(text="FR A")}),
                    "b": Data(source="B", targets={"de": TargetData(text="DE B")})},
                   target_locales=("fr", "de"))
    text = run(tmp_path, "xliff", original, doc)
    assert "<target>FR A</target>" in text and "DE B" not in text


def test_po_block_limit(tmp_path, monkeypatch):
    from tesra.exporters.regen import po

    monkeypatch.setattr(po, "_MAX_PO_BLOCK_CHARACTERS", 20)
    doc = document({"a": Data(source="a", target="A")}, "fr")
    assert run(tmp_path, "po", 'msgid "a"\nmsgstr ""\n', doc) == 'msgid "a"\nmsgstr "A"\n'  # 20 characters
    with pytest.raises(ValueError, match="PO entry exceeds its regeneration size limit"):
        run(tmp_path, "po", 'msgid "a"\nmsgstr "x"\n', doc)


MIXED_PO = (
    '# a catalogue\nmsgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n\n'
    '#: a.c:1\nmsgid "one"\nmsgstr "old"\n\n'
    'msgctxt "menu"\nmsgid "two"\nmsgstr ""\n"old"\n\n'
    '#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
    'msgid "untranslated"\nmsgstr "kept"\n\n'
    'msgid "by locale"\nmsgstr ""\n\n'
    '#~ msgid "obsolete"\n#~ msgstr "gone"\n\n'
    'msgid "no final line end"\nmsgstr ""'
)


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize("target_locales", [(), ("fr", "de")])
def test_po_engine_splice_writes_what_the_host_splice_writes(tmp_path, line_end, target_locales):
    # A whole document is spliced by the engine; a streamed one by the host.
    from tesra.data.structure import StreamingStructure

    original = tmp_path / "original.po"
    original.write_bytes(MIXED_PO.replace("\n", line_end).encode("utf-8"))
    read = tesra.parse.po(str(original), include_tags=True)
    translations = ["Un\n", "Deux \"x\"\tlignes\nsuite\x07", "%d fichier", "%d fichiers", None,
                    {"FR": "par langue"}, "sans ligne"]
    for unit, text in zip(read.data.values(), translations, strict=True):
        if isinstance(text, dict):
            unit.targets = {key: TargetData(text=value) for key, value in text.items()}
        else:
            unit.target = text
    whole = document(read.data, target_locales=target_locales)
    outputs = []
    for doc in (whole, StreamingStructure(source_locale="en", target_locale=None, target_locales=target_locales,
                                          items=iter(list(read.data.items())))):
        output = tmp_path / f"output{len(outputs)}.po"
        regen.po(doc, str(original), str(output))
        outputs.append(output.read_bytes())
    assert outputs[0] == outputs[1]
    written = outputs[0].decode("utf-8")
    assert "par langue" in written and 'msgstr "kept"' in written and "charset=UTF-8" in written
    assert ('"Deux \\"x\\"\\tlignes\\n"' in written) == (not target_locales)


PLACEHOLDER_PO = (
    'msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n'
    '#, c-format\nmsgid "%1$d file in %2$s"\nmsgstr ""\n\n'
    '#, python-brace-format\nmsgid "Hello {name}, 100%% sure"\nmsgstr "old"\n\n'
    '#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
    'msgid "Save {0} as %1$s"\nmsgstr ""\n\n'
    'msgid "plain"\nmsgstr ""\n'
)
# The translation of each unit of PLACEHOLDER_PO, by position: a text (its
# tokens as the reader gave them), or a text with the source's codes kept
# as its own parts (a translation tool's way).
PLACEHOLDER_TRANSLATIONS = {
    "resolved in another order": ["dans {TESRA_P2}: {TESRA_P1} fichier", "Salut {TESRA_P1}, 100%% sûr\r\n",
                                  "{TESRA_P1} fichier", "{TESRA_P1} fichiers", "{TESRA_P2} sous {TESRA_P1}",
                                  "simple"],
    "codes kept as parts": [("Traduit ",), ("Traduit ",), ("Traduit ",), ("Traduit ",), ("Traduit ",), "simple"],
    "placeholders written out": ["%d fichier dans %s", None, "%d fichier", None, "{0} %1$s", "simple"],
    "an unknown token": ["{TESRA_P1} {TESRA_P3} fichier", None, None, None, None, None],
    "a missing token": [None, None, None, None, "{TESRA_P1} seul", None],
    "a repeated token": [None, "{TESRA_P1} {TESRA_P1}", None, None, None, None],
    "an unclosed token": [None, None, "{TESRA_P1 fichier", None, None, None],
    "a NUL once resolved": [None, None, None, "{TESRA_P1}\x00", None, None],
    "a lone surrogate": [None, None, None, None, "{TESRA_P1}{TESRA_P2}\ud800", None],
}


@pytest.mark.parametrize("translations", PLACEHOLDER_TRANSLATIONS.values(), ids=PLACEHOLDER_TRANSLATIONS.keys())
@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize("resolve_placeholders", [True, False])
def test_po_engine_resolves_placeholders_as_the_host_does(tmp_path, translations, line_end, resolve_placeholders):
    # The engine resolves (or keeps literal) the tokens of a whole document's
    # units itself; a streamed document's go through the host's preparation.
    # Both write the same bytes, or refuse with the same message.
    from tesra.data.structure import StreamingStructure

    original = tmp_path / "original.po"
    original.write_bytes(PLACEHOLDER_PO.replace("\n", line_end).encode("utf-8"))
    read = tesra.parse.po(str(original), progress=False)
    assert all(unit.tags is not None for unit in list(read.data.values())[:5])
    for unit, text in zip(read.data.values(), translations, strict=True):
        if isinstance(text, tuple):
            unit.target = text[0] + unit.source
            unit.tags.target_parts = [TextPart(text[0]), *unit.tags.source_parts]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
        else:
            unit.target = text
    outcomes = []
    for doc in (document(read.data, "fr"),
                StreamingStructure(source_locale="en", target_locale="fr", items=iter(list(read.data.items())))):
        output = tmp_path / f"output{len(outcomes)}.po"
        try:
            regen.po(doc, str(original), str(output), resolve_placeholders=resolve_placeholders)
        except ValueError as error:
            assert not output.exists()
            outcomes.append(str(error).replace(output.name, "output.po"))
        else:
            outcomes.append(output.read_bytes())
    assert outcomes[0] == outcomes[1]
    if isinstance(outcomes[0], str):
        assert "output.po" in outcomes[0]
        return
    written = outcomes[0].decode("utf-8")
    first = translations[0]
    if resolve_placeholders and first == "dans {TESRA_P2}: {TESRA_P1} fichier":
        assert f'msgstr "dans %2$s: %1$d fichier"{line_end}' in written
        assert f'msgstr ""{line_end}"Salut {{name}}, 100%% sûr\\r\\n"{line_end}' not in written
        assert f'msgstr "Salut {{name}}, 100%% sûr\\r\\n"{line_end}' in written
        assert f'msgstr[1] "%d fichiers"{line_end}' in written and 'msgstr "%1$s sous {0}"' in written
    elif not resolve_placeholders and first == "dans {TESRA_P2}: {TESRA_P1} fichier":
        assert 'msgstr "dans {TESRA_P2}: {TESRA_P1} fichier"' in written


@pytest.mark.parametrize("refused,broken", [
    (None, 2500),  # a fault deep in the catalogue, after many written entries
    (10, 2500),  # a unit refused in an early batch comes first
    (2400, 2500),  # a fault in the batch of a refused unit comes first
    (2600, 2500),
])
def test_po_engine_meets_faults_where_the_host_does(tmp_path, monkeypatch, refused, broken):
    # The engine scans the catalogue ahead of its writing; a fault still
    # reaches the caller where the host's scan meets it, and leaves no output.
    from tesra.core.errors import TextRefused
    from tesra.data.structure import StreamingStructure
    from tesra.exporters.regen import po

    entries = "".join(f'#, c-format\nmsgid "%d item {n}"\nmsgstr ""\n\n' for n in range(3000))
    valid = tmp_path / "valid.po"
    valid.write_text('msgid ""\nmsgstr ""\n"Language: fr\\n"\n\n' + entries)
    read = tesra.parse.po(str(valid), progress=False)
    refused_id = None
    for n, (unit_id, unit) in enumerate(read.data.items()):
        unit.target = "{TESRA_P1} Stück"
        if n == refused:
            # A text the engine hands to the host (a NUL), whose working out
            # fails here: a unit left tells why and the rest is written, so
            # the fault of one unit is made for the test.
            unit.target += "\x00"
            refused_id = unit_id
    replacement = po._Rewrite.replacement

    def failing(self, unit_id, *arguments):
        if unit_id == refused_id:
            raise TextRefused("a fault of the host's", unit_id)
        return replacement(self, unit_id, *arguments)

    monkeypatch.setattr(po._Rewrite, "replacement", failing)
    original = tmp_path / "original.po"
    original.write_bytes(valid.read_bytes().replace(f'"%d item {broken}"'.encode(), f'"%d item \xff{broken}"'.encode("latin-1")))
    messages = []
    for doc in (document(read.data, "fr"),
                StreamingStructure(source_locale="en", target_locale="fr", items=iter(list(read.data.items())))):
        output = tmp_path / f"output{len(messages)}.po"
        with pytest.raises(ValueError) as caught:
            regen.po(doc, str(original), str(output))
        assert not output.exists()
        messages.append(str(caught.value).replace(output.name, "output.po"))
    assert messages[0] == messages[1]
    assert ("not UTF-8 text" in messages[0]) == (refused is None or refused > 2047)


# A translation that holds a code or a placeholder, set anew by a user.
_TRANSLATED = {
    "xliff code": ("xliff", """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="x" source-language="en" target-language="fr" datatype="plaintext">
    <body>
      <trans-unit id="1">
        <source>Save <g id="1">now</g> please</source>
        <target>Sauver <g id="1">maintenant</g> svp</target>
      </trans-unit>
    </body>
  </file>
</xliff>
"""),
    "xliff placeholder": ("xliff", """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="x" source-language="en" target-language="fr" datatype="plaintext">
    <body>
      <trans-unit id="1">
        <source>Hello %s</source>
        <target>Bonjour %s</target>
      </trans-unit>
    </body>
  </file>
</xliff>
"""),
    "po placeholder": ("po", 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'
                             '#, c-format\nmsgid "Hello %s"\nmsgstr "Bonjour %s"\n'),
    "tmx code": ("tmx", """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en"
 srclang="en" datatype="plaintext"/><body>
<tu tuid="1"><tuv xml:lang="en"><seg>Save <ph x="1">&lt;br/&gt;</ph> now</seg></tuv>
<tuv xml:lang="fr"><seg>Sauver <ph x="1">&lt;br/&gt;</ph> maintenant</seg></tuv></tu>
</body></tmx>
"""),
}


def _translation(unit):
    return unit.targets["fr"] if unit.target is None else unit


def _translation_text(unit):
    translation = _translation(unit)
    return translation.target if translation is unit else translation.text


@pytest.mark.parametrize("edit", ["same text", "new text with the token", "new text without the token"])
@pytest.mark.parametrize("road", ["regen", "write"])
@pytest.mark.parametrize("case", sorted(_TRANSLATED))
def test_a_translation_holding_codes_can_be_changed(tmp_path, case, road, edit):
    kind, text = _TRANSLATED[case]
    original = tmp_path / f"original.{kind}"
    original.write_text(text, encoding="utf-8")
    doc = tesra.parse.file(str(original))
    (unit,) = doc.data.values()
    translation = _translation(unit)
    old = translation.target if translation is unit else translation.text
    new = {"same text": old, "new text with the token": "Nouveau " + old, "new text without the token": "Sans jeton"}[edit]
    if translation is unit:
        unit.target = new
    else:
        translation.text = new
    output = tmp_path / f"output.{kind}"
    if road == "regen":
        getattr(regen, kind)(doc, str(original), str(output))
    else:
        getattr(tesra.write, kind)(doc, str(output))
    (back,) = tesra.parse.file(str(output)).data.values()
    back_translation = _translation(back)
    written = back_translation.target if back_translation is back else back_translation.text
    if case == "po placeholder" and road == "regen" and edit == "new text without the token":
        # A c-format entry's translation without its placeholder would have
        # gettext refuse the catalogue: the entry keeps the one it had.
        assert written == old
        return
    assert written == new
    if edit == "same text" and road == "regen":
        assert output.read_bytes() == original.read_bytes()


# Translations whose codes are not the source's in number or order: a word
# changed in one keeps each code where the translation has it.
_OWN_CODES = {
    "xliff codes moved": ("xliff", """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="x" source-language="en" target-language="de" datatype="plaintext"><body>
    <trans-unit id="1"><source><g id="1" ctype="bold">red</g> and <g id="2" ctype="italic">blue</g></source>
      <target><g id="2" ctype="italic">blau</g> und <g id="1" ctype="bold">rot</g></target></trans-unit>
  </body></file>
</xliff>
""", "blau", r'ctype="(\w+)"', ["italic", "bold"]),
    "tmx codes the source lacks": ("tmx", """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en"
 srclang="en" datatype="plaintext"/><body>
<tu tuid="1"><tuv xml:lang="en"><seg>Save <ph x="1">&lt;br/&gt;</ph> now</seg></tuv>
<tuv xml:lang="de"><seg>Jetzt <bpt i="1">&lt;b&gt;</bpt>sichern<ept i="1">&lt;/b&gt;</ept> <ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>
</body></tmx>
""", "sichern", r"<(bpt|ept|ph)\b", ["bpt", "ept", "ph"]),
}


@pytest.mark.parametrize("road", ["regen", "write"])
@pytest.mark.parametrize("case", sorted(_OWN_CODES))
def test_a_translation_set_anew_keeps_its_own_codes(tmp_path, case, road):
    kind, text, word, code_pattern, codes = _OWN_CODES[case]
    original = tmp_path / f"original.{kind}"
    original.write_text(text, encoding="utf-8")
    doc = tesra.parse.file(str(original))
    (unit,) = doc.data.values()
    if unit.target is None:
        unit.targets["de"].text = unit.targets["de"].text.replace(word, word.upper())
    else:
        unit.target = unit.target.replace(word, word.upper())
    output = tmp_path / f"output.{kind}"
    if road == "regen":
        getattr(regen, kind)(doc, str(original), str(output))
    else:
        getattr(tesra.write, kind)(doc, str(output))
    written = re.findall(r"<(?:target|seg)>(.*?)</(?:target|seg)>", output.read_text(encoding="utf-8"), re.S)[-1]
    assert word.upper() in written
    assert re.findall(code_pattern, written) == codes


# Codes of two elements each that cross another pair in the source: an
# XLIFF bx/ex pair across a mrk, two TMX bpt/ept pairs across each other.
# Each file holds the unit twice, so that a whole document's second one is
# the engine's to splice.
_CROSSING = {
    "xliff bx/ex across mrk": ("xliff", """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="x" source-language="en" target-language="fr" datatype="plaintext"><body>
    <trans-unit id="{id}"><source>A <bx id="1"/>bold <mrk mtype="term">term<ex id="1"/> here</mrk> end</source>
      <target>Un <bx id="1"/>gras <mrk mtype="term">terme<ex id="1"/> ici</mrk> fin</target></trans-unit>
  </body></file>
</xliff>
""", r"<(bx|ex|mrk)\b|</(mrk)>"),
    "tmx bpt/ept pairs crossing": ("tmx", """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en"
 srclang="en" datatype="plaintext"/><body>
<tu tuid="{id}"><tuv xml:lang="en"><seg>A <bpt i="1">&lt;b&gt;</bpt>bold <bpt i="2">&lt;i&gt;</bpt>both<ept i="1">&lt;/b&gt;</ept> italic<ept i="2">&lt;/i&gt;</ept> end</seg></tuv>
<tuv xml:lang="fr"><seg>Un <bpt i="1">&lt;b&gt;</bpt>gras <bpt i="2">&lt;i&gt;</bpt>les deux<ept i="1">&lt;/b&gt;</ept> italique<ept i="2">&lt;/i&gt;</ept> fin</seg></tuv></tu>
</body></tmx>
""", r"<(bpt|ept) i=\"(\d)\""),
}


def _crossing_original(tmp_path, case):
    kind, text, code_pattern = _CROSSING[case]
    head, unit, tail = re.match(r"(.*?\n)(\s*<(?:trans-unit|tu) .*?</(?:trans-unit|tu)>\n)(.*)", text, re.S).groups()
    original = tmp_path / f"original.{kind}"
    original.write_text(head + unit.format(id="c1") + unit.format(id="c2") + tail, encoding="utf-8")
    return kind, original, code_pattern


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("road", ["regen", "write"])
@pytest.mark.parametrize("case", sorted(_CROSSING))
def test_a_changed_translation_keeps_codes_that_cross_as_the_source_s_do(tmp_path, case, road, streamed):
    kind, original, code_pattern = _crossing_original(tmp_path, case)
    read = tesra.parse.file(str(original))

    def changed(unit):
        translation = _translation(unit)
        if translation is unit:
            unit.target = unit.target.replace("gras", "GRAS")
        else:
            translation.text = translation.text.replace("gras", "GRAS")
        return unit

    items = [(unit_id, changed(unit)) for unit_id, unit in read.data.items()]
    doc = StreamingStructure(source_locale=read.source_locale, target_locale=read.target_locale, items=iter(items),
                             target_locales=read.target_locales) if streamed else read
    output = tmp_path / f"output.{kind}"
    if road == "regen":
        getattr(regen, kind)(doc, str(original), str(output))
    else:
        getattr(tesra.write, kind)(doc, str(output))
    xmllint(output)
    written = {unit_id: _translation_text(unit) for unit_id, unit in tesra.parse.file(str(output)).data.items()}
    assert written == {unit_id: _translation_text(unit) for unit_id, unit in items}
    assert all("GRAS" in text for text in written.values())
    source_codes, *target_codes = [
        re.findall(code_pattern, segment)
        for segment in re.findall(r"<(?:source|seg|target)>(.*?)</(?:source|seg|target)>",
                                  output.read_text(encoding="utf-8"), re.S)[:2]
    ]
    assert target_codes == [source_codes]


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("case", sorted(_CROSSING))
def test_a_translation_closing_a_code_before_it_opens_leaves_its_unit_named(tmp_path, caplog, case, streamed):
    kind, original, _ = _crossing_original(tmp_path, case)
    doc = tesra.parse.file(str(original))
    kept = {unit_id: _translation_text(unit) for unit_id, unit in doc.data.items()}
    first = _translation(doc.data["c1"])
    if first is doc.data["c1"]:
        first.target = first.target.replace("gras", "GRAS")
    else:
        first.text = first.text.replace("gras", "GRAS")
    unit = doc.data["c2"]
    translation = _translation(unit)
    # The first pair's close put before its open: no file can hold that.
    moved = "{TESRA_P3}x{TESRA_P1}{TESRA_P2}y{TESRA_P4}"
    if translation is unit:
        unit.target = moved
    else:
        translation.text = moved
    if streamed:
        doc = StreamingStructure(source_locale=doc.source_locale, target_locale=doc.target_locale,
                                 items=iter(list(doc.data.items())), target_locales=doc.target_locales)
    output = tmp_path / f"output.{kind}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        getattr(regen, kind)(doc, str(original), str(output))
    xmllint(output)
    written = {unit_id: _translation_text(unit) for unit_id, unit in tesra.parse.file(str(output)).data.items()}
    assert written == {"c1": kept["c1"].replace("gras", "GRAS"), "c2": kept["c2"]}
    assert ("1 unit(s) were left as they were: the inline codes of their translation cannot be written as the "
            "original's ('c2': the translation's inline codes close a pair before they open it)") in caplog.text


# Plain translations over targets spelt with references: one that spells
# the same text keeps the target's bytes, another is written as escaped text
# (the first unit is the host's to splice, the second the engine's).
_REFERENCES = {
    "tmx": ("""<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>
<body>
<tu tuid="f"><tuv xml:lang="en"><seg>f</seg></tuv><tuv xml:lang="fr"><seg>f</seg></tuv></tu>
<tu tuid="u"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>
</body></tmx>
""", "<seg>{}</seg>"),
    "xliff": ("""<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file source-language="en" target-language="fr" datatype="plaintext" original="a"><body>
<trans-unit id="f"><source>f</source><target>f</target></trans-unit>
<trans-unit id="u"><source>s</source><target>{target}</target></trans-unit>
</body></file></xliff>
""", "<target>{}</target>"),
}


@pytest.mark.parametrize("spelt, text, written", [
    ("A &amp; B &#x263A; &#38; &apos;q&apos; &gt;", "A & B \u263a & 'q' >", None),
    ("A &amp; B", "A & C", "A &amp; C"),
    ("&lt;b&gt; &#60;", "<b> <", None),
    ("&lt;b&gt;", "<i>", "&lt;i&gt;"),
    # A CR LF in a file of LF lines reads as LF.
    ("A &amp; B\r\nC", "A & B\nC", None),
    ("A &amp; B\r\nC", "A & B\nD", "A &amp; B\nD"),
])
@pytest.mark.parametrize("by_locale", [False, True], ids=["legacy", "by-locale"])
@pytest.mark.parametrize("kind", sorted(_REFERENCES))
def test_a_plain_translation_over_references_keeps_the_bytes_that_spell_it(
    tmp_path, kind, by_locale, spelt, text, written
):
    layout, element = _REFERENCES[kind]
    original = layout.format(target=spelt)
    if by_locale:
        units = {"f": Data(source="f", targets={"fr": TargetData(text="f")}),
                 "u": Data(source="s", targets={"fr": TargetData(text=text)})}
    else:
        units = {"f": Data(source="f", target="f"), "u": Data(source="s", target=text)}
    out = run(tmp_path, kind, original, document(units, target_locale="fr"))
    assert out == (original if written is None else original.replace(element.format(spelt), element.format(written)))
