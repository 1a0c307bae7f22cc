"""Every road through the XLIFF reader gives the same units.

The reference is the element path run over the whole parsed file, where each
``trans-unit`` sits in its real parent: the native reader's records (plain
ones built natively, the others mapped from their fragments), the progress
and no-progress import routes and the stream must all agree with it.
"""

from __future__ import annotations

import pytest
from lxml import etree

from tesra import _tesra_native as native
from tesra.data.structure import TranslationStatus
from tesra.parsers.interchange import open_native_reader
from tesra.parsers.tmx.xml_utils import local_name
from tesra.parsers.xliff import XliffExtractor
from tesra.parsers.xliff.extraction import XliffFileContext
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

NS12 = "urn:oasis:names:tc:xliff:document:1.2"
NS20 = "urn:oasis:names:tc:xliff:document:2.0"
S = TranslationStatus


def xliff12(*files: str) -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS12}">{"".join(files)}</xliff>'


def file12(body: str, target: str = "de", original: str = "f.po") -> str:
    return (f'<file original="{original}" source-language="en" target-language="{target}" '
            f'datatype="po"><body>{body}</body></file>')


PLURAL_GROUPS = xliff12(file12(
    # Group comments come before the members; only the first form takes them.
    '<group id="g" restype="x-gettext-plurals">'
    '<context-group><context context-type="x-po-autocomment"> auto </context>'
    '<context context-type="x-po-reference">a.c:1</context></context-group>'
    "<note>group note</note><!-- kept out -->"
    '<trans-unit id="g[0]"><source>file</source><target state="translated">Datei</target></trans-unit>'
    '<trans-unit id="g[1]"><source>files</source><target>Dateien</target>'
    '<note from="po-translator">form note</note></trans-unit></group>'
    # The group's id, not the members' ids, names the entry.
    '<group id="entry" restype="x-gettext-plurals">'
    '<trans-unit id="x[0]"><source>day</source></trans-unit>'
    '<trans-unit id="x[1]"><source>days</source></trans-unit></group>'
    # A member without a form number is the first form of its group.
    '<group id="lone" restype="x-gettext-plurals"><note>n</note>'
    '<trans-unit id="plain-member"><source>cat</source></trans-unit></group>'
    # Another kind of group, and a plural group nested in it.
    '<group id="other" restype="x-other"><note>not plural</note>'
    '<trans-unit id="o[0]"><source>box</source></trans-unit>'
    '<group restype="x-gettext-plurals"><trans-unit id="n[0]"><source>one</source></trans-unit>'
    '<trans-unit id="n[1]"><source>many</source></trans-unit></group></group>'
    '<trans-unit id="m[0]"><source>mouse</source></trans-unit>'
    '<trans-unit id="m[1]"><source>mice</source><target state="final">Mäuse</target></trans-unit>'
    '<trans-unit id="after"><source>plain</source><target state="new">schlicht</target></trans-unit>'
))

MIXED = xliff12(
    file12(
        '<trans-unit id="a"><source>Open <g id="1" ctype="bold">this</g></source>'
        '<target state="needs-review-l10n">Öffne <g id="1" ctype="bold">das</g></target>'
        "<note>shown once</note></trans-unit>"
        '<trans-unit id="b" xml:space="preserve"><source> two  spaces </source></trans-unit>'
        '<trans-unit id="c"><source>fuzzy</source><target state="translated">unscharf</target>'
        '<context-group><context context-type="x-po-flags">c-format, fuzzy</context>'
        '<context context-type="x-po-previous">A</context><context context-type="x-po-previous">B</context>'
        "</context-group></trans-unit>"
        '<trans-unit id="d" restype="x-label"><source>&lt;x&gt; &amp; y</source><target>z</target></trans-unit>'
        '<trans-unit><source>no id</source></trans-unit>'
        '<trans-unit id="e"><source>Call %s</source><target state="signed-off">Ruf %s</target></trans-unit>'
        # Attributes nobody reads leave a unit plain; look-alikes of read ones do not.
        '<trans-unit id="r" resname="key.r" approved="yes" translate="no" xmlns:x="urn:x" x:hint="h">'
        '<source>res</source><target state="translated">Res</target></trans-unit>'
        '<trans-unit id="s" xml:space=""><source> s </source></trans-unit>'
        '<trans-unit id="t" xmlns:x="urn:x" x:id="other" x:space="keep"><source>t</source></trans-unit>'
        # A repeated source or target: the first is read, plain or not.
        '<trans-unit id="two"><source>one</source><source>two</source><target state="final">eins</target>'
        '<target state="new">zwei</target></trans-unit>'
        '<trans-unit id="two-noted"><source>one</source><source>two</source><target>eins</target>'
        "<target/><note>n</note></trans-unit>"
    ),
    file12('<trans-unit id="f"><source>second file</source><target>zweite</target></trans-unit>',
           original="g.po"),
)


def generated(n: int) -> str:
    """Plain units with now and then inline codes, notes, plural forms and groups."""
    units = []
    for i in range(n):
        if i % 11 == 0:
            units.append(f'<group id="p{i}" restype="x-gettext-plurals"><note>entry {i}</note>'
                         f'<trans-unit id="p{i}[0]"><source>{i} item</source></trans-unit>'
                         f'<trans-unit id="p{i}[1]"><source>{i} items</source>'
                         f'<target state="translated">{i} Dinge</target></trans-unit></group>')
        elif i % 7 == 0:
            units.append(f'<trans-unit id="u{i}"><source>Open <ph id="1">&lt;b&gt;</ph>{i}</source>'
                         f'<target state="final">Öffne {i}</target><note>n{i}</note></trans-unit>')
        elif i % 5 == 0:
            units.append(f'<trans-unit id="q{i}[{i % 3}]"><source>form {i}</source></trans-unit>')
        else:
            units.append(f'<trans-unit id="u{i}"><source>Text {i} %d</source>'
                         f'<target state="{("translated", "final", "new", "x-custom")[i % 4]}">Text {i}</target>'
                         "</trans-unit>")
    return xliff12(file12("".join(units)))


# Inline codes of every kind, namespaces, markup that is no code, spacing the
# parser normalises, notes and PO contexts: what the engine builds by itself.
RICH = (
    f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS12}" xmlns:o="urn:o" '
    'xmlns:o2="urn:o">'
    + file12(
        '<trans-unit id="t1"><source>A <g id="1" ctype="bold">B <g id="2" ctype="X-Italic">C</g></g> D '
        '<ph id="3">{0}</ph> E <bpt id="4">&lt;b&gt;<sub ctype="x-a, b%" o:k="v" xml:lang="de">in</sub></bpt>F<ept id="4">&lt;/b&gt;</ept> '
        '<x id="5"/><bx id="6" rid="7"/>G<ex id="8" rid="7"/> <it id="9" pos="open">x</it>'
        '<mrk mtype="term">H</mrk><g/><ph/></source>'
        '<target state="Final">Ä <g id="1" ctype="bold">B</g> ß</target>'
        '<note from="po-translator">  translator </note><note>&#xA0;extracted&#x2003;</note>'
        "<note>&#x85;next line</note></trans-unit>"
        '<trans-unit id="t2" restype="x-gettext-domain-header" xml:space="default">'
        "<source>one<!-- c -->two<?pi x?>three<![CDATA[ <cdata> ]]>four &amp; &#x1F600;</source>"
        "<target>T</target><context-group><context context-type=\"x-po-msgid\">mid</context>"
        '<context context-type="x-po-flags">c-format, fuzzy</context>'
        '<context context-type="x-po-previous">p1</context><context context-type="x-po-previous">p2</context>'
        '<context context-type="x-po-msgctxt"></context></context-group></trans-unit>'
        '<trans-unit id="t3"><source>foreign <o:b o2:k="v" xml:lang="de">in</o:b><o:e/></source></trans-unit>'
        '<trans-unit id="t4"><source>s <foo>bar</foo> <foo/> <span xmlns="urn:x">in</span><bx xmlns="urn:x"/>'
        '<bpt xmlns="urn:x">nat</bpt></source><target/><note>n4</note></trans-unit>'
        '<trans-unit id="t5" translate="no"><source>p</source><target state="needs-review-l10n">z</target>'
        '<alt-trans><target>alt</target><context-group><context context-type="x-po-msgctxt">ctx</context>'
        "</context-group></alt-trans></trans-unit>"
        '<trans-unit id="t6"><source>a<g ctype="italic" title="tab\there\nline">b</g>c <!-- only --></source>'
        "<target>t<!-- c --></target></trans-unit>"
        '<trans-unit id="t7"><source>x</source><target state="translated">y<ph type="bold">z</ph></target>'
        "</trans-unit>"
        '<trans-unit id="t8"><source>empty code <g>x</g></source></trans-unit>'
    )
    + file12('<trans-unit id=""><source>second file <g id="g">x</g></source><target>y</target></trans-unit>',
             original="g.po")
    + "</xliff>"
)

# A segmented text: its segment markers are structure, other mrk are codes.
SEGMENTED = xliff12(file12(
    '<trans-unit id="1"><source>One. Two <g id="1">b</g>.</source><seg-source><mrk mtype="seg" mid="0">One.</mrk> '
    '<mrk mtype="seg" mid="1">Two <g id="1">b</g>.</mrk></seg-source>'
    '<target><mrk mtype="seg" mid="0">Eins.</mrk> <mrk mtype="seg" mid="1">Zwei <mrk mtype="term">b</mrk>.</mrk>'
    '</target></trans-unit>'
    '<trans-unit id="2"><source><mrk mtype="seg" mid="0"></mrk>Only</source></trans-unit>'
))

# Unit attributes that decide what a translator does with a unit.
UNIT_ATTRIBUTES = xliff12(file12(
    '<trans-unit id="1" resname="btn.ok" restype="x-button" translate="no" approved="yes"><source>OK</source>'
    '<target state="needs-translation">OK</target></trans-unit>'
    '<trans-unit id="2" approved="no"><source>A</source><target state="translated">B</target></trans-unit>'
    '<trans-unit id="3" approved="yes" resname="a&amp;b &quot;q&quot;"><source>C <g id="1">d</g></source>'
    "</trans-unit>"
    # Read from the start tag, as a unit without inline codes is.
    '<trans-unit id="4" resname="r" approved="yes"><source>E</source>'
    '<target state="needs-review-translation">F</target></trans-unit>'
    '<trans-unit id="5" translate="no" approved="yes"><source>G</source></trans-unit>'
    # Another tool's own restype, read as the file holds it.
    '<trans-unit id="6" restype="x-versionstring"><source>H <g id="1">i</g></source></trans-unit>'
))

FILES_12 = {"plural-groups": PLURAL_GROUPS, "mixed": MIXED, "generated": generated(400), "rich": RICH,
            "segmented": SEGMENTED, "unit-attributes": UNIT_ATTRIBUTES}

FILE_20 = (
    f'<?xml version="1.0"?><xliff version="2.0" xmlns="{NS20}" srcLang="en" trgLang="fr"><file id="f">'
    '<unit id="u1"><notes><note>unit note</note></notes><segment id="s1" state="translated">'
    "<source>Hello</source><target>Bonjour</target></segment>"
    '<segment id="s2"><source>a <ph id="1"/> b</source></segment></unit>'
    '<unit id="u2"><segment state="final"><source>Bye</source><target>Salut</target></segment></unit>'
    "</file></xliff>"
)


RICH_20 = (
    f'<?xml version="1.0"?><xliff version="2.0" xmlns="{NS20}" srcLang="en" trgLang="ja"><file id="f">'
    '<unit id="u1"><notes><note>  unit note </note><note category="x">second</note></notes>'
    '<segment id="s1" state="translated"><source>Hi <pc id="1" type="fmt" subType="xlf:b">bold</pc> '
    '<ph id="2"/> <sc id="3"/>x<ec id="4" startRef="3"/></source><target>やあ <pc id="1">太字</pc></target>'
    '</segment><segment id="s2"><source>second</source></segment></unit>'
    '<unit id="u2"><segment state="Reviewed" foo="bar"><source>attr <mrk id="m1" translate="no">m</mrk>'
    "</source><target>t</target></segment></unit>"
    '<unit id="u3"><segment xml:space="default"><source>x <sm id="a"/>y<em startRef="a"/> <cp hex="0003"/>'
    "</source></segment></unit></file></xliff>"
)

# Start and end codes of XLIFF 2: paired in one segment by the `startRef` of
# the end code, or standing in two segments of one unit (or isolated).
SPANNING_20 = (
    f'<?xml version="1.0"?><xliff version="2.0" xmlns="{NS20}" srcLang="en" trgLang="fr"><file id="f">'
    '<unit id="1"><segment id="s1"><source>One <sc id="1" type="fmt"/>bold.</source>'
    '<target>Un <sc id="1" type="fmt"/>gras.</target></segment>'
    '<segment id="s2"><source>Two<ec startRef="1"/>.</source><target>Deux<ec startRef="1"/>.</target>'
    "</segment></unit>"
    '<unit id="2"><segment><source>A <sc id="1"/>b<ec startRef="1"/> <sc id="2" isolated="yes"/>c'
    "</source></segment></unit></file></xliff>"
)

ROADS = [*FILES_12.values(), FILE_20, RICH_20, SPANNING_20]
ROAD_IDS = [*FILES_12, "v2", "rich-v2", "spanning-v2"]


def element_path_units(path: str) -> dict:
    """The element path over the whole tree: every 1.2 unit in its place."""
    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    root = etree.parse(path).getroot()
    units = {}
    files = [f for f in root.iter(etree.Element) if local_name(f.tag) == "file"]
    for index, file in enumerate(files):
        context = XliffFileContext(
            index=index,
            original=file.get("original", ""),
            source_locale=extractor.source_locale or "",
            target_locale=file.get("target-language"),
            data_type=file.get("datatype", ""),
        )
        for unit in file.iter(etree.Element):
            if local_name(unit.tag) == "trans-unit":
                unit_id, data = extractor._parse_unit(unit, context)
                assert unit_id not in units
                units[unit_id] = data
    return units


def reader_units(path: str) -> dict:
    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    return dict(extractor._extract())


@pytest.mark.parametrize("name", sorted(FILES_12))
def test_native_road_gives_the_element_path_units(write, name):
    path = write(FILES_12[name])
    expected = element_path_units(path)
    assert list(reader_units(path).items()) == list(expected.items())


def test_plural_group_members_read_as_in_their_group(write):
    units = reader_units(write(PLURAL_GROUPS))
    first, second = units["g[0]"], units["g[1]"]
    assert [c.context for c in first.comments] == ["auto", "group note"]
    assert [c.context for c in second.comments] == ["form note"]
    assert (first.plural.variant, second.plural.variant) == ("files", "files")
    assert units["x[1]"].extensions["po_entry_index"] == "entry"
    assert units["x[1]"].extensions["po_msgid"] == "day"
    member = units["plain-member"]
    assert (member.plural.extensions, member.extensions["po_entry_index"]) == ({"gettext_index": "0"}, "lone")
    assert member.comments == []  # group notes go to a "[0]" form only
    assert units["o[0]"].comments == [] and units["n[1]"].plural.variant == "many"
    assert units["after"].plural is None and units["after"].targets["de"].status is S.DRAFT


def test_plain_records_built_natively_equal_their_host_mapping(write):
    """The reader's own build of a plain record is what the host makes of it."""
    states = ["final", "signed-off", "translated", "needs-review-adaptation", "new", "needs-l10n", "FINAL", ""]
    body = "".join(f'<trans-unit id="u{i}"><source>s{i}</source><target state="{state}">t{i}</target>'
                   "</trans-unit>" for i, state in enumerate(states))
    body += '<trans-unit id="bare"><source>no target</source></trans-unit>'
    path = write(xliff12(file12(body), file12("", target="fr")))
    mapper = XliffExtractor(path)
    mapper._initialize_from_file()
    built = open_native_reader(path, "xliff").read_xliff_batch(100)
    records = open_native_reader(path, "xliff").read_batch(100)
    assert all(len(item) == 2 for item in built) and len(built) == len(records)
    assert built == [mapper._native_record(record) for record in records]


@pytest.mark.parametrize("text", ROADS, ids=ROAD_IDS)
def test_units_built_by_the_engine_equal_their_host_mapping(write, text):
    """Every unit the engine builds, rich ones included, is what the host
    maps from the record the reader hands it, field for field and in the
    order of every mapping."""
    path = write(text)
    mapper = XliffExtractor(path)
    mapper._initialize_from_file()
    built = open_native_reader(path, "xliff").read_xliff_batch(1000)
    mapped = [mapper._native_record(record) for record in open_native_reader(path, "xliff").read_batch(1000)]
    assert len(built) == len(mapped)
    for item, expected in zip(built, mapped):
        if len(item) == 2:
            assert repr(item) == repr(expected)


@pytest.mark.parametrize("text", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("options", [{"progress": False}, {"progress": True},
                                     {"include_tags": True, "tag_syntax": TagSyntax.HTML,
                                      "unsupported_tags": UnsupportedTagPolicy.PLACEHOLDER},
                                     {"include_tags": True}], ids=["plain", "progress", "html", "native"])
def test_whole_document_read_equals_the_unit_by_unit_read(write, monkeypatch, text, options):
    from tesra import parse
    from tesra._routes import xliff as routes

    def outcome() -> tuple:
        try:
            document = parse.xliff(path, **options)
        except ValueError as error:  # rendering may refuse codes: alike on both roads
            return type(error), str(error)
        return repr(document), document.to_dict()

    path = write(text)
    whole = outcome()
    monkeypatch.setattr(routes, "_native_document", lambda *args: None)
    assert whole == outcome()


@pytest.mark.parametrize("progress", [False, True])
def test_codes_paired_across_segments_read_as_lone_codes(write, progress):
    from tesra import parse

    document = parse.xliff(write(SPANNING_20), progress=progress, include_tags=True)
    assert [(unit.source, unit.target) for unit in document.data.values()] == [
        ('One <sc id="c0"/>bold.', 'Un <sc id="c0"/>gras.'),
        ('Two<ec id="c0"/>.', 'Deux<ec id="c0"/>.'),
        ('A <sc id="c0" rid="p0"/>b<ec id="c1" rid="p0"/> <sc id="c2"/>c', None),
    ]
    tags = parse.xliff(write(SPANNING_20), progress=progress).data["2"].tags
    assert [code.pair_id for code in tags.source_tag_map.values()] == ["p0", "p0", None]


@pytest.mark.parametrize("progress", [False, True])
def test_segment_markers_are_text(write, tmp_path, progress):
    from tesra import parse, write as write_file

    document = parse.xliff(write(SEGMENTED), progress=progress, include_tags=True)
    assert [(unit.source, unit.target) for unit in document.data.values()] == [
        ('One. Two <bpt id="c0" rid="p0"></bpt>b<ept id="c1" rid="p0"></ept>.',
         'Eins. Zwei <bpt id="c0" rid="p0"></bpt>b<ept id="c1" rid="p0"></ept>.'),
        ("Only", None),
    ]
    write_file.xliff(parse.xliff(write(SEGMENTED), progress=progress), tmp_path / "out.xlf")
    # A marker of a term inside a segment marker is still a marker of a term.
    assert '<target>Eins. Zwei <mrk mtype="term">b</mrk>.</target>' in (
        tmp_path / "out.xlf").read_text(encoding="utf-8")


@pytest.mark.parametrize("progress", [False, True])
def test_unit_attributes_are_carried_and_approved_is_final(write, progress):
    from tesra import parse

    units = parse.xliff(write(UNIT_ATTRIBUTES), progress=progress).data
    assert [(unit.status, {k: v for k, v in unit.extensions.items() if k.startswith("xliff_")})
            for unit in units.values()] == [
        # a translation's approval is its status
        (S.APPROVED, {"xliff_resname": "btn.ok", "xliff_restype": "x-button", "xliff_translate": "no"}),
        (S.DRAFT, {}),  # a translation not approved
        (S.NEW, {"xliff_approved": "yes", "xliff_resname": 'a&b "q"'}),  # no translation to approve
        (S.APPROVED, {"xliff_resname": "r"}),
        (S.NEW, {"xliff_translate": "no", "xliff_approved": "yes"}),
        (S.NEW, {"xliff_restype": "x-versionstring"}),
    ]


def test_units_built_natively_and_those_left_to_the_host(write):
    """Inline codes, notes, contexts and unread attributes are built in the
    engine; plural forms, which complete each other across units, and units
    the host parser must judge come as records for the host."""
    for text, count in ((MIXED, 12), (RICH, 9), (RICH_20, 4)):
        items = open_native_reader(write(text), "xliff").read_xliff_batch(100)
        assert [len(item) for item in items] == [2] * count
    items = open_native_reader(write(PLURAL_GROUPS), "xliff").read_xliff_batch(100)
    host = {item[1] for item in items if len(item) == 8}
    assert host == {"g[0]", "g[1]", "x[0]", "x[1]", "plain-member", "o[0]", "n[0]", "n[1]", "m[0]", "m[1]"}
    deep = "<g>" * 300 + "x" + "</g>" * 300
    path = write(xliff12(file12(f'<trans-unit id="deep"><source>{deep}</source></trans-unit>')))
    assert [len(item) for item in open_native_reader(path, "xliff").read_xliff_batch(10)] == [8]


def test_native_xliff_batches_refuse_other_readers(tmp_path):
    path = tmp_path / "a.tmx"
    path.write_text('<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en"><seg>a</seg>'
                    "</tuv></tu></body></tmx>", encoding="utf-8")
    with pytest.raises(ValueError, match="XLIFF units only"):
        open_native_reader(str(path), "tmx").read_xliff_batch(10)


@pytest.mark.parametrize("name", sorted(FILES_12))
@pytest.mark.parametrize("include_tags", [False, True])
def test_routes_with_and_without_progress_agree(write, name, include_tags):
    from tesra import parse

    path = write(FILES_12[name])
    with_progress = parse.xliff(path, progress=True, include_tags=include_tags)
    without = parse.xliff(path, progress=False, include_tags=include_tags)
    assert list(without.data.items()) == list(with_progress.data.items())
    assert without == with_progress


@pytest.mark.parametrize("tag_syntax", [TagSyntax.NATIVE, TagSyntax.HTML])
def test_xliff2_routes_agree(write, tag_syntax):
    from tesra import parse

    path = write(FILE_20)
    options = {"include_tags": True, "tag_syntax": tag_syntax,
               "unsupported_tags": UnsupportedTagPolicy.PLACEHOLDER}
    without = parse.xliff(path, progress=False, **options)
    assert without == parse.xliff(path, progress=True, **options)
    assert list(without.data) == ["u1:s1", "u1:s2", "u2"]
    assert [c.context for c in without.data["u1:s1"].comments] == ["unit note"]


def test_split_by_locale_file_merges_on_both_routes(write):
    from tesra import parse

    unit = '<trans-unit id="u"><source>Hi</source><target state="final">{}</target><note>n</note></trans-unit>'
    path = write(xliff12(file12(unit.format("Hallo")), file12(unit.format("Salut"), target="fr")))
    without = parse.xliff(path, progress=False)
    assert without == parse.xliff(path, progress=True)
    assert list(without.data) == ["u"] and set(without.data["u"].targets) == {"de", "fr"}


def test_po_catalogue_converted_to_xliff_reads_back_its_plurals(write, tmp_path):
    po = tmp_path / "c.po"
    po.write_text(
        'msgid ""\nmsgstr ""\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
        "#. developer note\n#: a.c:3\n"
        'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n',
        encoding="utf-8",
    )
    path = str(tmp_path / "c.xlf")
    native.convert_interchange(str(po), path, "po", "xliff")
    units = reader_units(path)
    assert units == element_path_units(path)
    forms = [unit for unit in units.values() if unit.plural is not None]
    assert [form.plural.variant for form in forms] == ["files", "files"]
    assert "developer note" in [c.context for c in forms[0].comments]


# --- round trip with the XLIFF writer -------------------------------------------


ROUND_TRIP = (
    f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS12}">'
    '<file original="app.txt" source-language="en" target-language="de" datatype="plaintext"><body>'
    '<trans-unit id="a"><source>Open <bx id="c0" rid="p0"/>this<ex id="c1" rid="p0"/> <x id="c2" rid="p1"/>'
    '</source><target state="final">Öffne <bx id="c0" rid="p0"/>das<ex id="c1" rid="p0"/> <x id="c2" rid="p1"/>'
    "</target><note>first</note><note>second</note></trans-unit>"
    '<trans-unit id="b" xml:space="preserve"><source> two  spaces </source>'
    '<target state="needs-review-l10n">zwei</target></trans-unit>'
    '<trans-unit id="c"><source>new &lt;&amp;&gt; %s</source></trans-unit>'
    '<trans-unit id="d"><source>plain</source><target state="translated">schlicht</target></trans-unit>'
    '<trans-unit id="e"><source>empty</source><target state="new"></target></trans-unit>'
    "</body></file></xliff>"
)


@pytest.mark.parametrize("progress", [True, False])
def test_read_write_read_gives_the_same_units(write, tmp_path, progress):
    """Units with codes, notes, spacing and every state the writer writes
    come back as they were read, and the second file is the first."""
    from tesra import parse
    from tesra.exporters.xliff import export_xliff

    first = parse.xliff(write(ROUND_TRIP), progress=progress)
    assert first.data["a"].tags.source_tag_map["c0"].original_name == "bx"
    written = tmp_path / "back.xlf"
    export_xliff(first, written, group_by_resource=True)
    second = parse.xliff(str(written), progress=progress)
    assert list(second.data.items()) == list(first.data.items())
    assert (second.source_locale, second.target_locales) == ("en", ("de",))
    again = tmp_path / "again.xlf"
    export_xliff(second, again, group_by_resource=True)
    assert again.read_bytes() == written.read_bytes()


# --- generated units: engine and host agree on any mix ---------------------------

_TEXTS = ["a", " b ", "ä", "😀", "&amp;", "&#x85;", "&#xA0;", "\u2003x", "x\u3000", "<![CDATA[c]]>",
          "<!--c-->", "<?p q?>", "\n", "%s", ""]
_CODES = ["g", "x", "bx", "ex", "bpt", "ept", "ph", "it", "mrk", "sub", "foo", "o:b", 'span xmlns="urn:z"',
          "pc", "sc", "ec", "sm"]
_CODE_ATTRIBUTES = ['id="1"', 'rid="1"', 'xid="3"', 'ctype="bold"', 'type="strong"', 'ctype="X-ITALIC"',
                    'o:k="v"', 'xml:lang="de"', 'title="a\tb\nc"']


def _inline(r, depth: int = 0) -> str:
    out = r.choice(_TEXTS)
    for _ in range(r.randint(0, 3)):
        name = r.choice(_CODES)
        chosen = {a.partition("=")[0]: a for a in r.sample(_CODE_ATTRIBUTES, r.randint(0, 3))}
        attributes = " ".join(chosen.values())
        if r.random() < 0.3 or depth > 3:
            out += f"<{name} {attributes}/>"
        else:
            out += f"<{name} {attributes}>{_inline(r, depth + 1)}</{name.split()[0]}>"
        out += r.choice(_TEXTS)
    return out


def _notes(r) -> str:
    notes = []
    for _ in range(r.randint(0, 2)):
        origin = r.choice(["", ' from="po-translator"'])
        notes.append(f"<note{origin}>{r.choice(_TEXTS)}{r.choice(_TEXTS)}</note>")
    return "".join(notes)


def _generated_12(r) -> str:
    units = []
    for i in range(20):
        state = r.choice(["", ' state="final"', ' state="x"'])
        target = f"<target{state}>{_inline(r)}</target>" if r.random() < 0.7 else ""
        context = r.choice(["", '<context-group><context context-type="x-po-flags"> fuzzy\u2003</context>'
                                '<context context-type="x-po-previous">p</context></context-group>'])
        attributes = r.choice(["", ' restype="r"', ' xml:space="default"'])
        units.append(f'<trans-unit id="u{i}"{attributes}><source>{_inline(r)}</source>{target}{_notes(r)}'
                     f"{context}</trans-unit>")
    language = r.choice([' target-language="de"', ""])
    return (f'<xliff version="1.2" xmlns="{NS12}" xmlns:o="urn:o" xmlns:o2="urn:o"><file original="f" '
            f'source-language="en"{language}><body>{"".join(units)}</body></file></xliff>')


def _generated_20(r) -> str:
    units = []
    for i in range(10):
        notes = _notes(r).replace(' from="po-translator"', "")
        segments = []
        for j in range(r.randint(1, 2)):
            attributes = r.choice(["", f' id="s{j}"']) + r.choice(["", ' state="Reviewed"', ' foo="1"'])
            target = f"<target>{_inline(r)}</target>" if r.random() < 0.7 else ""
            segments.append(f"<segment{attributes}><source>{_inline(r)}</source>{target}</segment>")
        notes = f"<notes>{notes}</notes>" if notes else ""
        units.append(f'<unit id="u{i}">{notes}{"".join(segments)}</unit>')
    return (f'<xliff version="2.0" xmlns="{NS20}" xmlns:o="urn:o" srcLang="en" trgLang="de">'
            f'<file id="f">{"".join(units)}</file></xliff>')


@pytest.mark.parametrize("seed", range(12))
def test_generated_units_built_by_the_engine_equal_their_host_mapping(write, seed):
    import random

    r = random.Random(seed)
    path = write(_generated_12(r) if seed % 3 else _generated_20(r))
    mapper = XliffExtractor(path)
    mapper._initialize_from_file()
    built = open_native_reader(path, "xliff").read_xliff_batch(1000)
    records = open_native_reader(path, "xliff").read_batch(1000)
    assert [len(item) for item in built] == [2] * len(records)
    assert [repr(item) for item in built] == [repr(mapper._native_record(record)) for record in records]
