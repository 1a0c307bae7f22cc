"""An unchanged regeneration is a round trip.

Every original the tests hold is read (whole or streamed), every
translation is set to the text it already has, and the original is
regenerated: the output reads back as the same units (sources, targets,
inline codes, notes). A TMX, XLIFF or PO file keeps every byte outside the
elements (or msgstr lines) it rewrites; inside them the writer's own
escaping may differ, and what they hold is compared as read back. An IDML
package keeps every member's bytes, its stories as XML: the writer writes
a story's declaration its own way.
"""

from __future__ import annotations

import codecs
import importlib.util
import os
import re
import zipfile
from pathlib import Path

import pytest
from lxml import etree

import tesra
from tesra.data.structure import CodePart, StreamingStructure, Tags
from tesra.parse.write import regen
from tests.idml.conftest import csr, psr, story, write_package
from tests.office.packages import docx_text_box, w_paragraph
from tests.interchange import test_other_tools, test_tool_shaped
from tests.regen import test_interchange, test_roundtrip, test_splice
from tests.tmxreader import test_tmx_native_units
from tests.tmxreader.conftest import _tmx_document as tmx_document
from tests.xliff import test_xliff_export, test_xliff_roads

ROOT = Path(__file__).resolve().parents[2]
PAGES = ROOT / "tests" / "html" / "pages"
REAL_IDML = "/usr/lib/python3/dist-packages/translate/convert/test.idml"


def _tool_shaped():
    spec = importlib.util.spec_from_file_location("tool_shaped", ROOT / "bench" / "tool_shaped.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TOOL_SHAPED = _tool_shaped()

FORMATS = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff", ".po": "po", ".csv": "csv", ".xlsx": "xlsx",
           ".json": "json_i18n", ".html": "html", ".idml": "idml", ".docx": "docx", ".pptx": "pptx"}
# One language: the text of each unit is what regeneration writes.
MONOLINGUAL = {"json_i18n", "html", "idml", "docx", "pptx"}
# Rewritten in place: all the rest of the file keeps its bytes.
IN_PLACE = {"tmx", "xliff", "po", "idml"}


def text(content, encoding="utf-8"):
    return lambda path: path.write_bytes(content if isinstance(content, bytes) else content.encode(encoding))


def copy(source):
    return lambda path: path.write_bytes(Path(source).read_bytes())


def sized(write, units=30):
    return lambda path: write(str(path), units)


# Shapes real tools write that the other fixtures lack.
IDML_OBJECTS = story(
    psr(csr("Page "), "<CharacterStyleRange><TextVariableInstance Self=\"v1\" Name=\"Page\"/>"
        "<Content> of 40.</Content></CharacterStyleRange>")
    + psr("<CharacterStyleRange><Content>one</Content><Br/><Content>two</Content></CharacterStyleRange>")
    + psr(csr("Before "), "<CharacterStyleRange><Table Self=\"t1\"><Cell Self=\"c1\">" + psr(csr("cell"))
          + "</Cell></Table><Content> after</Content></CharacterStyleRange>")
    + psr("<CharacterStyleRange><Content>Text</Content><Footnote Self=\"f1\">" + psr(csr("a note"))
          + "</Footnote><Content> goes on</Content></CharacterStyleRange>")
    + psr("<CharacterStyleRange><Content>Kept </Content><Change ChangeType=\"InsertedText\">"
          "<Content>inserted</Content></Change><Content> text</Content></CharacterStyleRange>")
    + psr("<CharacterStyleRange><Note Self=\"n1\">" + psr(csr("remark")) + "</Note><Content>Noted, </Content>"
          "<Change ChangeType=\"DeletedText\"><Content>struck</Content></Change><Content>anchored </Content>"
          "<TextFrame Self=\"tf1\" ParentStory=\"u2\"/><Br/></CharacterStyleRange>", csr("closing", "CharacterStyle/B"))
)

XLIFF_PREFIXED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xlf:xliff xmlns:xlf="urn:oasis:names:tc:xliff:document:1.2" version="1.2">\n'
    '<xlf:file original="strings" source-language="en" target-language="de" datatype="plaintext">\n'
    "<xlf:body>\n"
    '<xlf:trans-unit id="bold"><xlf:source>Some <xlf:g id="1">bold</xlf:g> text</xlf:source>'
    '<xlf:target state="translated">Etwas <xlf:g id="1">fettes</xlf:g> Wort</xlf:target></xlf:trans-unit>\n'
    '<xlf:trans-unit id="plain"><xlf:source>Plain</xlf:source><xlf:target>Schlicht</xlf:target>'
    "<xlf:note>a note</xlf:note></xlf:trans-unit>\n"
    "</xlf:body>\n</xlf:file>\n</xlf:xliff>\n"
)

# A placeholder that only the translation holds.
XLIFF_TARGET_PLACEHOLDER = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
    '<file original="strings" source-language="en" target-language="de" datatype="plaintext"><body>\n'
    '<trans-unit id="greet"><source>Hello</source><target>Hallo {name}</target></trans-unit>\n'
    '<trans-unit id="bye"><source>Bye</source><target>Tschüss</target></trans-unit>\n'
    "</body></file></xliff>\n"
)
# White space between a block's end (or start, or a block nested in it) and
# an inline code at its end (or start): the reader trims it from the text
# beside the code.
HTML_BLANK_AROUND_CODES = """<html><body>
<p>Text <br>
</p>
<p>Text <img src="a.png">
</p>
<p>a <b>b</b> <br/>
  </p>
<p>
<br> Text</p>
<li>
  <b>x</b> Text <code>y</code>
<ul><li>sub</li></ul>
</li>
<li><a href="/v">Other versions
    </a>
    <div class="picker"><p>Pick</p></div>
  </li>
<li>
  <div class="icon">i</div><a href="/w">
    Read more</a> here</li>
</body></html>
"""

# Targets spelt with references and a CR LF line end, in files of LF lines.
TMX_REFERENCES_CRLF = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" adminlang="en" '
    'segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/><body>\n'
    + "".join(f'<tu tuid="{n}"><tuv xml:lang="en"><seg>A &amp; B {n}</seg></tuv><tuv xml:lang="de">'
              f"<seg>A &#38; B\r\nC &#x263A; {n}</seg></tuv></tu>\n" for n in (1, 2))
    + "</body></tmx>\n"
)
XLIFF_REFERENCES_CRLF = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>\n'
    + "".join(f'<trans-unit id="{n}"><source>A &amp; B {n}</source><target>A &#38; B\r\nC &#x263A; {n}</target>'
              "</trans-unit>\n" for n in (1, 2))
    + "</body></file></xliff>\n"
)
# Header words that are also language codes, beside the languages.
CSV_HEADER_WORDS = "key,sms,en,fr,sat\nk1,short,Hello,Bonjour,yes\nk2,long,Bye,Au revoir,no\n"
# Codes carrying attributes of other namespaces, and markers.
XLIFF2_NAMESPACED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" xmlns:fs="urn:oasis:names:tc:xliff:fs:2.0"'
    ' xmlns:its="http://www.w3.org/2005/11/its" version="2.0" srcLang="en" trgLang="fr">\n<file id="f">\n'
    '<unit id="1"><segment><source>Some <pc id="1" fs:fs="b">bold</pc> text</source>'
    '<target>Du <pc id="1" fs:fs="b">gras</pc> ici</target></segment></unit>\n'
    '<unit id="2"><segment><source>A <sc id="1" its:locNote="n"/>b<ec startRef="1"/> '
    '<mrk id="m1" translate="no">Tesra</mrk></source><target>Un <sc id="1" its:locNote="n"/>b<ec startRef="1"/> '
    '<mrk id="m1" translate="no">Tesra</mrk></target></segment></unit>\n'
    "</file>\n</xliff>\n"
)
XLIFF_MARKED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f" source-language="en"'
    ' target-language="de" datatype="plaintext"><body>\n'
    '<trans-unit id="1"><source>Keep <mrk mtype="protected" mid="m1">Tesra</mrk> <g id="1" xml:space="preserve">'
    'as  is</g></source><target>Behalte <mrk mtype="protected" mid="m1">Tesra</mrk> <g id="1"'
    ' xml:space="preserve">so  bei</g></target></trans-unit>\n'
    "</body></file></xliff>\n"
)

# Isolated codes, a pair split over two units and a pair opened and never
# closed: codes whose partner is not in their segment.
XLIFF_LONE_CODES = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
    '<file original="strings" source-language="en" target-language="de" datatype="plaintext"><body>\n'
    '<trans-unit id="it"><source>a <it id="1" pos="open" ctype="italic">&lt;I&gt;</it>b</source>'
    '<target state="translated">A <it id="1" pos="open" ctype="italic">&lt;I&gt;</it>B</target></trans-unit>\n'
    '<trans-unit id="start"><source>one <bx id="2" rid="r"/>bold</source>'
    '<target state="translated">eins <bx id="2" rid="r"/>fett</target></trans-unit>\n'
    '<trans-unit id="end"><source>more<ex id="3" rid="r"/> end</source>'
    '<target state="translated">mehr<ex id="3" rid="r"/> Ende</target></trans-unit>\n'
    '<trans-unit id="open"><source>x <bpt id="4">&lt;b&gt;</bpt>y</source>'
    '<target state="translated">X <bpt id="4">&lt;b&gt;</bpt>Y</target></trans-unit>\n'
    "</body></file></xliff>\n"
)

# Isolated codes and a translation that reorders its codes.
TMX_MOVED_CODES = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" creationtool="T"'
    ' creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="t"/><body>\n'
    '<tu tuid="moved"><tuv xml:lang="en"><seg><it pos="begin" x="1" type="italic">&lt;I&gt;</it>a '
    '<bpt i="1" x="2">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept> <ph x="3">&lt;br/&gt;</ph></seg></tuv>'
    '<tuv xml:lang="de"><seg><ph x="3">&lt;br/&gt;</ph> <bpt i="1" x="2">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;'
    '</ept> A<it pos="begin" x="1" type="italic">&lt;I&gt;</it></seg></tuv></tu>\n'
    "</body></tmx>\n"
)

PO_PLACEHOLDERS = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'
    '#, c-format\nmsgid "%d files in %s"\nmsgstr "%d fichiers dans %s"\n\n'
    '#, python-brace-format\nmsgid "Hello {name}"\nmsgstr "Bonjour {name}"\n\n'
    'msgid "plain"\nmsgstr "simple"\n'
)

# A translation longer than the readers' line limit, without a space, and
# a prolog and body holding nodes longer than the XML reader's buffer.
PO_LONG_TRANSLATION = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'
    'msgid "long"\nmsgstr ""\n"' + "\u00e9" * 300_000 + '"\n"' + "x" * 700_000 + '\\"\\001"\n\n'
    'msgid "short"\nmsgstr "court"\n'
)
LONG_NODES = "<?licence " + "no use " * 20_000 + "?><!--" + " no use" * 20_000 + "-->"
TMX_LONG_NODES = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE tmx [<!ENTITY e "' + "x" * 140_000 + '">]>\n'
    + LONG_NODES + '\n<tmx version="1.4"><header srclang="en" creationtool="t" creationtoolversion="1"'
    ' datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="t"/><body>\n' + LONG_NODES
    + '<tu tuid="1"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv></tu>\n'
    + LONG_NODES + "</body></tmx>\n"
)
XLIFF_LONG_NODES = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xliff [<!ENTITY e "' + "x" * 140_000 + '">]>\n'
    + LONG_NODES + '\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>\n' + LONG_NODES
    + '<trans-unit id="1"><source>One</source><target>Eins</target></trans-unit>\n'
    + LONG_NODES + "</body></file></xliff>\n"
)


# Variants other tools write: one naming no language beside the source, one
# language twice, a target's notes beside the unit's and its props of one
# type; a header holding a ude.
TMX_VARIANTS = (
    '<tu tuid="u1"><tuv xml:lang="en"><seg>Save</seg></tuv><tuv><seg>Sichern</seg></tuv></tu>\n'
    '<tu tuid="u2"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="fr-FR"><seg>Bonjour</seg></tuv>'
    '<tuv xml:lang="fr-fr"><seg>Salut</seg></tuv></tu>\n'
    '<tu tuid="u3"><note>unit</note><tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="de"><note>de</note>'
    '<prop type="x-Origin">mt</prop><prop type="x-Origin">review</prop><seg>Offnen</seg></tuv>'
    '<tuv xml:lang="fr"><note>fr</note><seg>Ouvrir</seg></tuv></tu>\n'
)
TMX_UDE_HEADER = (
    '<header srclang="en" creationtool="Tool" creationtoolversion="1"><ude name="MacRoman" base="Macintosh">'
    '\n  <map unicode="#xF8FF" code="#xF0" ent="Apple_logo" subst="[Apple]"/>\n</ude></header>'
)
# Catalogues of shapes real files have: no Language header; forms past the
# declared count; no Plural-Forms, an entry with a form past its language's.
PO_SHAPES = {
    "po-no-language": (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        '#, c-format\nmsgctxt "menu"\nmsgid "Open %s"\nmsgstr "Öffne %s"\n\nmsgid "Bye"\nmsgstr "Tschüss"\n'),
    "po-forms-past-nplurals": (
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
        'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\nmsgstr[2] "Dateien!"\n'),
    "po-no-plural-forms": (
        'msgid ""\nmsgstr ""\n"Language: ru\\n"\n\n'
        'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "f0"\nmsgstr[1] "f1"\nmsgstr[2] "f2"\nmsgstr[3] "f3"\n'),
}


def _originals():
    for name, (fmt, filename, write) in test_roundtrip.ORIGINALS.items():
        yield f"roundtrip-{name}", filename, write
    for param in test_other_tools.FILES:
        filename, content = param.values[:2]
        yield f"other-tools-{param.id}", filename, text(content)
    for filename, content in test_tool_shaped.SMALL.items():
        yield f"tool-shaped-{filename}", filename, text(content)
    for kind, suffix in (("tmx", ".tmx"), ("xliff", ".xlf"), ("csv", ".csv"), ("xlsx", ".xlsx"), ("json", ".json")):
        yield f"bench-{kind}", "bench" + suffix, sized(getattr(TOOL_SHAPED, f"write_{kind}"))
    yield "regen-xliff", "a.xlf", text(test_interchange.XLIFF)
    yield "regen-tmx", "a.tmx", text(test_interchange.TMX)
    yield "regen-mixed-po", "a.po", text(test_interchange.MIXED_PO)
    yield "regen-placeholder-po", "b.po", text(test_interchange.PLACEHOLDER_PO)
    yield "splice-mixed-xliff", "a.xlf", text(test_splice.MIXED)
    yield "splice-mixed-tmx", "a.tmx", text(test_splice.MIXED_TMX)
    yield "xliff-rich", "a.xlf", text(test_xliff_roads.RICH)
    yield "xliff-round-trip", "b.xlf", text(test_xliff_roads.ROUND_TRIP)
    yield "tmx-rich", "a.tmx", text(tmx_document(test_tmx_native_units.RICH))
    yield "tmx-variants", "v.tmx", text(tmx_document(TMX_VARIANTS, header=TMX_UDE_HEADER))
    for page in sorted(PAGES.glob("*.html")):
        yield f"page-{page.stem}", page.name, copy(page)
    if os.path.exists(REAL_IDML):
        yield "idml-real", "real.idml", copy(REAL_IDML)
    yield "idml-objects", "objects.idml", lambda path: write_package(path, {"u1": IDML_OBJECTS})
    yield "xliff-prefixed", "prefixed.xlf", text(XLIFF_PREFIXED)
    yield "xliff-target-placeholder", "placeholder.xlf", text(XLIFF_TARGET_PLACEHOLDER)
    yield "xliff2-segments", "segments.xlf", text(test_xliff_export.XLIFF2_SEGMENTS)
    yield "po-placeholders", "c.po", text(PO_PLACEHOLDERS)
    yield "html-blank-around-codes", "blanks.html", text(HTML_BLANK_AROUND_CODES)
    yield "tmx-references-crlf", "refs.tmx", text(TMX_REFERENCES_CRLF)
    yield "xliff-references-crlf", "refs.xlf", text(XLIFF_REFERENCES_CRLF)
    yield "csv-header-words", "words.csv", text(CSV_HEADER_WORDS)
    yield "xliff2-namespaced", "ns.xlf", text(XLIFF2_NAMESPACED)
    yield "xliff-marked", "marked.xlf", text(XLIFF_MARKED)
    yield "xliff-lone-codes", "lone.xlf", text(XLIFF_LONE_CODES)
    yield "tmx-moved-codes", "moved.tmx", text(TMX_MOVED_CODES)
    yield "po-long-translation", "long.po", text(PO_LONG_TRANSLATION)
    yield "tmx-long-nodes", "nodes.tmx", text(TMX_LONG_NODES)
    yield "xliff-long-nodes", "nodes.xlf", text(XLIFF_LONG_NODES)
    for name, content in PO_SHAPES.items():
        yield name, name + ".po", text(content)
    yield "docx-text-box", "box.docx", text(docx_text_box(w_paragraph("In a ", "box")))


ORIGINALS = {name: (filename, write) for name, filename, write in _originals()}


def unchanged(unit, fmt):
    """The unit with every translation set to the text it already has, in
    the field the format's regeneration reads: a translation per locale in
    ``targets`` (TMX, a table of several target columns), else ``target``; a
    monolingual unit's translation is its source."""
    if fmt in MONOLINGUAL:
        unit.target = unit.source
    elif unit.targets:
        for target in unit.targets.values():
            target.text = target.text
    else:
        unit.target = unit.target
    return unit


def codes(parts, tag_map):
    """A text's inline codes and the parts around them; parts that hold no
    code tell nothing the text does not."""
    if not any(type(part) is CodePart for part in parts or ()):
        return None
    return parts, tag_map


def unit_view(unit, monolingual):
    tags = unit.tags or Tags()
    view = {"source": unit.source, "source codes": codes(tags.source_parts, tags.source_tag_map),
            "notes": unit.comments}
    if not monolingual:
        view["target"] = unit.target
        view["target codes"] = codes(tags.target_parts, tags.target_tag_map)
        view["targets"] = {
            locale: (target.text, target.tags and codes(target.tags.parts, target.tags.tag_map), target.comments)
            for locale, target in unit.targets.items()
        }
    return view


def units_of(path, fmt):
    document = tesra.parse.file(str(path))
    return {unit_id: unit_view(unit, fmt in MONOLINGUAL) for unit_id, unit in document.data.items()}


# The elements (or PO lines) a regeneration rewrites. The writer escapes a
# text its own way (a line end in the text as the file's line ends, a
# character reference as the character, no blanks after a PO string), so
# their bytes may differ while their content, read back, is the same; every
# byte around them must stand.
REWRITTEN = {
    "tmx": re.compile(rb"<seg\b[^>]*?(?:/>|>.*?</seg>)", re.DOTALL),
    "xliff": re.compile(rb"<(?:[\w.-]+:)?target\b[^>]*?(?:/>|>.*?</(?:[\w.-]+:)?target>)", re.DOTALL),
    "po": re.compile(rb"^msgstr(?:\[\d+\])?[ \t].*\n?(?:^[ \t]*\".*\n?)*", re.MULTILINE),
}


def kept(path, fmt):
    """What must come out as it went in: the bytes of the file around the
    rewritten elements; of a package, each member's bytes, and each story
    as XML (the writer writes its own declaration and escapes)."""
    if fmt != "idml":
        data = path.read_bytes()
        if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
            data = data.decode("utf-16").encode("utf-8")
        return REWRITTEN[fmt].split(data)
    with zipfile.ZipFile(path) as archive:
        return {
            name: etree.tostring(etree.fromstring(archive.read(name)), method="c14n")
            if name.startswith("Stories/") else archive.read(name)
            for name in archive.namelist()
        }


def read_unchanged(path, fmt, road):
    if road == "whole":
        document = tesra.parse.file(str(path))
        for unit in document.data.values():
            unchanged(unit, fmt)
        return document
    source = tesra.stream.file(str(path))
    return StreamingStructure(
        source_locale=source.source_locale, target_locale=source.target_locale,
        target_locales=source.target_locales, items=((key, unchanged(unit, fmt)) for key, unit in source.items),
    )


@pytest.mark.parametrize("road", ["whole", "streamed"])
@pytest.mark.parametrize("name", list(ORIGINALS))
def test_an_unchanged_regeneration_is_a_round_trip(tmp_path, name, road):
    filename, write = ORIGINALS[name]
    fmt = FORMATS[Path(filename).suffix]
    original = tmp_path / filename
    write(original)
    output = tmp_path / ("out-" + filename)
    getattr(regen, fmt)(read_unchanged(original, fmt, road), str(original), str(output))
    assert units_of(output, fmt) == units_of(original, fmt)
    if fmt in IN_PLACE:
        assert kept(output, fmt) == kept(original, fmt)
