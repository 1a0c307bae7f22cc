"""Objects inside a paragraph (text variables, footnote and note anchors,
anchored tables and frames, tracked deletions) are inline codes: a
translation places each, and regeneration writes each where its code stands."""

from __future__ import annotations

import asyncio
import logging
import re
import zipfile

import pytest
from lxml import etree

import tesra
from tesra import importers
from tesra.data.structure import CodePart, StreamingStructure, Tags, TargetData, TextPart
from tesra.parsers.idml import IdmlExtractor
from tests.idml.conftest import csr, psr, story, write_package

OBJECTS = {
    "text variable": "<TextVariableInstance Self='v1' Name='Page' ResultText='3'/>",
    "footnote": "<Footnote Self='f1'>" + psr(csr("the note")) + "</Footnote>",
    "note": "<Note Self='n1'>" + psr(csr("a remark")) + "</Note>",
    "anchored table": "<Table Self='t1'><Row Self='r1'/><Cell Self='c1'>" + psr(csr("cell")) + "</Cell></Table>",
    "anchored frame": "<TextFrame Self='tf1' ParentStory='u2'><Properties><PathGeometry/></Properties></TextFrame>",
    "tracked deletion": "<Change Self='d1' ChangeType='DeletedText'><Content>gone</Content></Change>",
}

# Each translation places the object's token elsewhere; what the paragraph reads back as.
PLACEMENTS = {
    "where it stood": "Seite {TESRA_P1} von vierzig.",
    "first": "{TESRA_P1}Seite von vierzig.",
    "last": "Seite von vierzig.{TESRA_P1}",
}


# Where the object stands in its paragraph's range, and the unit read from it.
LAYOUTS = {
    "between texts": ("<Content>Page </Content>{}<Content> of forty.</Content><Br/>", "Page {{TESRA_P1}} of forty."),
    "closing the text": ("<Content>Page of forty </Content>{}<Br/>", "Page of forty{{TESRA_P1}}"),
    "opening the last paragraph": ("{}<Content> Page of forty</Content>", "{{TESRA_P1}}Page of forty"),
}


def _page(obj: str, layout: str = "between texts") -> str:
    body = psr("<CharacterStyleRange>" + LAYOUTS[layout][0].format(obj) + "</CharacterStyleRange>")
    return story(psr(csr("first")) + body if layout.endswith("paragraph") else body + psr(csr("next")))


def _paragraph_unit(document):
    return next((unit_id, unit) for unit_id, unit in document.data.items() if "forty" in unit.source)


def _story(path) -> etree._Element:
    with zipfile.ZipFile(path) as archive:
        return etree.fromstring(archive.read("Stories/Story_s.xml"))


def _object_xml(root) -> bytes:
    found = [e for e in root.iter() if e.get("Self") in ("v1", "f1", "n1", "t1", "tf1", "d1")]
    return etree.tostring(found[0], method="c14n", with_tail=False)


# Every kind of object between two texts; the other layouts with an object
# of no content and one holding a paragraph of its own.
SHAPES = [(obj, "between texts") for obj in OBJECTS] + [
    (obj, layout) for obj in ("text variable", "footnote") for layout in LAYOUTS if layout != "between texts"
]


@pytest.mark.parametrize("placement", list(PLACEMENTS))
@pytest.mark.parametrize("obj, layout", SHAPES, ids=[f"{obj}, {layout}" for obj, layout in SHAPES])
def test_a_translation_places_each_object_of_its_paragraph(obj, placement, layout, tmp_path, caplog):
    source = write_package(tmp_path / "doc.idml", {"s": _page(OBJECTS[obj], layout)})
    document = tesra.parse.file(source)
    unit_id, unit = _paragraph_unit(document)
    assert unit.source == LAYOUTS[layout][1].format()
    unit.target = PLACEMENTS[placement]
    with caplog.at_level(logging.WARNING, logger="tesra"):
        tesra.parse.write.regen.idml(document, source, str(tmp_path / "out.idml"))
    # The paragraphs left untranslated are told apart.
    assert not [r for r in caplog.records
                if r.levelno >= logging.WARNING and "had no translation" not in r.getMessage()]
    back = tesra.parse.file(str(tmp_path / "out.idml"))
    assert back.data[unit_id].source == PLACEMENTS[placement]
    assert [u.source for i, u in back.data.items() if i != unit_id] == [
        u.source for i, u in document.data.items() if i != unit_id
    ]
    # The object is the same element, and the paragraph still ends with its break.
    written, original = _story(tmp_path / "out.idml"), _story(source)
    assert _object_xml(written) == _object_xml(original)
    assert len(list(written.iter("Br"))) == len(list(original.iter("Br")))
    assert not any("\n" in (content.text or "") for content in written.iter("Content"))



STYLED = story(psr(
    csr("Text "),
    csr("bold", "CharacterStyle/B", inner="<TextVariableInstance Self='v1'/><Content> more</Content>"),
    csr(" end", inner="<Note Self='n1'>" + psr(csr("remark")) + "</Note><Content>!</Content><Br/>"),
))


@pytest.mark.parametrize(
    "target, expected",
    [
        # Words changed, every code where it stood: each range and object keeps its place.
        ("Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende{TESRA_P4}!",
         "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende{TESRA_P4}!"),
        # Objects moved into and out of a range and swapped.
        ("{TESRA_P4}Der {TESRA_P1}fette{TESRA_P3} Rest{TESRA_P2}! Ende",
         "{TESRA_P1}Der {TESRA_P2}fette{TESRA_P3} Rest{TESRA_P4}! Ende"),
        # Only the text variable moved, out of its range to the paragraph's start.
        ("{TESRA_P2}Der {TESRA_P1}fette{TESRA_P3} Rest{TESRA_P4}! Ende",
         "{TESRA_P1}Der {TESRA_P2}fette{TESRA_P3} Rest{TESRA_P4}! Ende"),
    ],
    ids=["in place", "moved", "one moved"],
)
@pytest.mark.parametrize("road", ["whole", "streamed", "async", "parts"])
def test_objects_and_character_ranges_of_one_paragraph(target, expected, road, tmp_path):
    source = write_package(tmp_path / "doc.idml", {"s": STYLED})
    document = tesra.parse.file(source)
    unit_id, unit = _paragraph_unit_of(document, "Text")
    assert unit.source == "Text {TESRA_P1}bold{TESRA_P2} more{TESRA_P3} end{TESRA_P4}!"
    if road == "parts":
        # The target as parts whose codes only the source's map holds, as a
        # translation read from an interchange file gives it.
        tags = unit.tags
        parts = [CodePart(ref=f"t{int(piece[8:-1]) - 1}") if piece.startswith("{") else TextPart(value=piece)
                 for piece in re.split(r"(\{TESRA_P\d\})", target) if piece]
        unit.target = "".join(part.value for part in parts if type(part) is TextPart)
        unit.tags = Tags(source_tag_map=tags.source_tag_map, target_tag_map={},
                         source_parts=tags.source_parts, target_parts=parts)
    elif road == "streamed":
        stream = tesra.stream.file(source)
        document = StreamingStructure(
            source_locale="en", target_locale="de",
            items=((i, _with_target(u, target if i == unit_id else u.source)) for i, u in stream.items),
        )
    else:
        unit.target = target
    if road == "async":
        asyncio.run(tesra.parse.write.regen.idml_async(document, source, str(tmp_path / "out.idml")))
    else:
        tesra.parse.write.regen.idml(document, source, str(tmp_path / "out.idml"))
    back = tesra.parse.file(str(tmp_path / "out.idml")).data[unit_id]
    assert back.source == expected
    assert len(list(_story(tmp_path / "out.idml").iter("Br"))) == 1
    # The styled range still holds the word it was given.
    styled = _story(tmp_path / "out.idml").find(".//CharacterStyleRange[@AppliedCharacterStyle='CharacterStyle/B']")
    assert "".join(c.text or "" for c in styled.iter("Content")).startswith("fette")


# Translations that leave out objects of the styled paragraph (P2 a text
# variable inside the bold range, P4 a note), by route: each left-out object
# ends the paragraph, and one warning per output names the file and the unit.
LEFT_OUT = [
    ("plain", "direct", "Der fette Rest Ende!", "Der fette Rest Ende!{TESRA_P1}{TESRA_P2}"),
    ("some tokens", "direct", "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!",
     "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!{TESRA_P4}"),
    ("one moved, one left out", "direct", "{TESRA_P4}Der {TESRA_P1}fette{TESRA_P3} Rest Ende!",
     "{TESRA_P1}Der {TESRA_P2}fette{TESRA_P3} Rest Ende!{TESRA_P4}"),
    ("tokens through XLIFF", "xliff", "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!",
     "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!{TESRA_P4}"),
    ("codes of a translated XLIFF", "xliff file", 'Der <bx id="t0" rid="pair0"/>fette<x id="t1"/> Rest'
     '<ex id="t2" rid="pair0"/> Ende!', "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!{TESRA_P4}"),
    ("each locale its package", "locales", "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!",
     "Der {TESRA_P1}fette{TESRA_P2} Rest{TESRA_P3} Ende!{TESRA_P4}"),
]


def _translated(route: str, source: str, target: str, tmp_path):
    """The document of ``route`` with ``target`` as the styled paragraph's
    translation, and the outputs regeneration writes."""
    output = str(tmp_path / "out.idml")
    if route == "direct":
        document = tesra.parse.file(source)
        _paragraph_unit_of(document, "Text")[1].target = target
        return document, [output]
    tesra.write.xliff(tesra.parse.file(source), str(tmp_path / "doc.xlf"))
    if route == "xliff file":
        xliff = (tmp_path / "doc.xlf").read_text().replace(
            'source-language="und"', 'source-language="en" target-language="de"'
        )
        xliff = xliff.replace("!</source>", f"!</source><target>{target}</target>")
        (tmp_path / "translated.xlf").write_text(xliff)
        return tesra.stream.file(str(tmp_path / "translated.xlf")), [output]
    document = tesra.parse.file(str(tmp_path / "doc.xlf"))
    unit = _paragraph_unit_of(document, "Text")[1]
    if route == "xliff":
        document.target_locale = "de"
        unit.target = target
        return document, [output]
    document.target_locales = ("de", "fr")
    for locale in document.target_locales:
        unit.targets[locale] = TargetData(text=target)
    return document, [str(tmp_path / "out" / f"{locale}.idml") for locale in document.target_locales]


@pytest.mark.parametrize("route, target, expected", [case[1:] for case in LEFT_OUT], ids=[c[0] for c in LEFT_OUT])
def test_objects_a_translation_leaves_out_are_kept_at_its_paragraphs_end(route, target, expected, tmp_path, caplog):
    source = write_package(tmp_path / "doc.idml", {"s": STYLED})
    unit_id = _paragraph_unit_of(tesra.parse.file(source), "Text")[0]
    document, outputs = _translated(route, source, target, tmp_path)
    output = str(tmp_path / "out") if route == "locales" else outputs[0]
    with caplog.at_level(logging.WARNING, logger="tesra"):
        tesra.parse.write.regen.idml(document, source, output)
    # The paragraph left untranslated is told apart.
    warnings = [r.getMessage() for r in caplog.records
                if r.levelno >= logging.WARNING and "had no translation" not in r.getMessage()]
    assert warnings == [
        f"'{path}', unit '{unit_id}': the translation leaves out objects of its IDML paragraph; "
        "they are kept at its end"
        for path in outputs
    ]
    for path in outputs:
        back = tesra.parse.file(path)
        assert back.data[unit_id].source == expected
        assert "remark" in [u.source for u in back.data.values()]
        # A left-out object is the paragraph's last node before its break.
        written = _story(path).find(".//ParagraphStyleRange/CharacterStyleRange[last()]")
        assert [etree.QName(e).localname for e in written][-2:] in (["Note", "Br"], ["TextVariableInstance", "Br"])


@pytest.mark.parametrize("route", ["direct", "xliff"])
@pytest.mark.parametrize("target", [
    "Der fette{TESRA_P2} Rest{TESRA_P4} Ende!",  # the bold range's two tokens
    "Der fette Rest Ende{TESRA_P4}!",  # and an object with them
], ids=["range", "range and object"])
def test_a_translation_leaving_out_a_range_is_refused(route, target, tmp_path):
    # Only objects may be left out: a range would vanish with its style.
    source = write_package(tmp_path / "doc.idml", {"s": STYLED})
    unit_id = _paragraph_unit_of(tesra.parse.file(source), "Text")[0]
    document, outputs = _translated(route, source, target, tmp_path)
    with pytest.raises(ValueError, match=re.escape(f"'{outputs[0]}', unit '{unit_id}': ") + ".*missing .*TESRA_P1"):
        tesra.parse.write.regen.idml(document, source, outputs[0])
    assert not (tmp_path / "out.idml").exists()


PAGE_OF = ("<Content>Page </Content><TextVariableInstance Self='v1' ResultText='3'/><Content> of </Content>"
           "<TextVariableInstance Self='v2' ResultText='40'/>")


@pytest.mark.parametrize("closing", ["<Br/>", ""], ids=["ended by a break", "the story's last"])
@pytest.mark.parametrize("target, order", [
    # The translation ends with an object: the one it leaves out comes after it.
    ("Seite {TESRA_P1}", ["v1", "v2"]),
    ("Seite {TESRA_P2}", ["v2", "v1"]),
    ("{TESRA_P2} Seite {TESRA_P1}", ["v2", "v1"]),
])
def test_an_object_left_out_follows_the_object_a_translation_ends_with(closing, target, order, tmp_path, caplog):
    body = psr(csr("first", inner="<Br/>")) + psr(f"<CharacterStyleRange>{PAGE_OF}{closing}</CharacterStyleRange>")
    source = write_package(tmp_path / "doc.idml", {"s": story(body + (psr(csr("next")) if closing else ""))})
    document = tesra.parse.file(source)
    _paragraph_unit_of(document, "Page")[1].target = target
    tesra.parse.write.regen.idml(document, source, str(tmp_path / "out.idml"))
    paragraph = _story(tmp_path / "out.idml").findall(".//ParagraphStyleRange")[1]
    # The objects end the paragraph in that order, before the break that closes it.
    assert [e.get("Self") or e.tag for e in paragraph.iter("TextVariableInstance", "Br")] == order + (
        ["Br"] if closing else []
    )


def _with_target(unit, target: str):
    unit.target = target
    return unit


def _paragraph_unit_of(document, start: str):
    return next((unit_id, unit) for unit_id, unit in document.data.items() if unit.source.startswith(start))


def test_objects_travel_through_xliff_and_markup(tmp_path):
    source = write_package(tmp_path / "doc.idml", {"s": STYLED})
    tesra.write.xliff(tesra.parse.file(source), str(tmp_path / "doc.xlf"))
    translated = tesra.parse.file(str(tmp_path / "doc.xlf"))
    unit_id, unit = _paragraph_unit_of(translated, "Text")
    unit.target = "{TESRA_P4}Der {TESRA_P1}fette{TESRA_P3} Rest{TESRA_P2}! Ende"
    tesra.parse.write.regen.idml(translated, source, str(tmp_path / "xliff.idml"))
    assert tesra.parse.file(str(tmp_path / "xliff.idml")).data[unit_id].source == (
        "{TESRA_P1}Der {TESRA_P2}fette{TESRA_P3} Rest{TESRA_P4}! Ende"
    )
    # A code left out of the translated XLIFF: its object is kept at the paragraph's end.
    xliff = (tmp_path / "doc.xlf").read_text().replace('source-language="und"', 'source-language="en" target-language="de"')
    head, found, rest = xliff.partition(f'id="{unit_id}"')
    target = '<target>Der <bx id="t0" rid="pair0"/>fette<ex id="t2" rid="pair0"/> Rest! Ende</target>'
    (tmp_path / "left.xlf").write_text(head + found + rest.replace("</source>", "</source>" + target, 1))
    tesra.parse.write.regen.idml(tesra.parse.file(str(tmp_path / "left.xlf")), source, str(tmp_path / "left.idml"))
    assert tesra.parse.file(str(tmp_path / "left.idml")).data[unit_id].source == (
        "Der {TESRA_P1}fette{TESRA_P2} Rest! Ende{TESRA_P3}{TESRA_P4}"
    )
    marked = importers.import_idml(source, "en", "de", progress=False, include_tags=True)
    unit = marked.data[unit_id]
    assert unit.source == (
        'Text <CharacterStyleRange style="CharacterStyle/B">bold<TextVariableInstance/> more'
        "</CharacterStyleRange> end<Note/>!"
    )
    unit.target = '<Note/>Der <CharacterStyleRange style="CharacterStyle/B">fette</CharacterStyleRange> Rest<TextVariableInstance/>! Ende'
    tesra.parse.write.regen.idml(marked, source, str(tmp_path / "markup.idml"))
    assert tesra.parse.file(str(tmp_path / "markup.idml")).data[unit_id].source == (
        "{TESRA_P1}Der {TESRA_P2}fette{TESRA_P3} Rest{TESRA_P4}! Ende"
    )


@pytest.mark.parametrize(
    "body, parts",
    [
        # One range: its objects are codes, its style is not.
        (psr("<CharacterStyleRange AppliedCharacterStyle='C/B'><Properties><Leading/></Properties>"
             "<Content>a </Content><TextVariableInstance/><Content> b</Content></CharacterStyleRange>"),
         ["a ", ("custom.standalone", "TextVariableInstance"), " b"]),
        # Text inside a tracked insertion or a hyperlink is the paragraph's: no code.
        (psr("<CharacterStyleRange><Content>a </Content><Change ChangeType='InsertedText'><Content>b</Content>"
             "</Change><HyperlinkTextSource><Content> c</Content></HyperlinkTextSource></CharacterStyleRange>"),
         None),
        # An object of a range without text stands outside every range's codes.
        (psr(csr("a", "C/B"), csr(None, "C/I", inner="<Footnote>" + psr(csr("n")) + "</Footnote>"), csr(" b")),
         [("custom.open", "CharacterStyleRange"), "a", ("custom.close", "CharacterStyleRange"),
          ("custom.standalone", "Footnote"), " b"]),
        # Objects around the text: the parts still spell the trimmed source.
        (psr("<CharacterStyleRange><Note/><Content>  a  </Content><Note/><Br/></CharacterStyleRange>"),
         [("custom.standalone", "Note"), "a", ("custom.standalone", "Note")]),
    ],
    ids=["single range", "text holders", "range without text", "objects around"],
)
def test_objects_are_read_as_standalone_codes(body, parts, tmp_path):
    source = write_package(tmp_path / "doc.idml", {"s": story(body)})
    unit = [u for _, u in IdmlExtractor(source)._extract()][-1]
    if parts is None:
        assert unit.tags is None
        return
    tag_map = unit.tags.source_tag_map
    assert [
        p.value if hasattr(p, "value") else (tag_map[p.ref].type.value, tag_map[p.ref].original_name)
        for p in unit.tags.source_parts
    ] == parts
    assert [tie.position for tie in tag_map.values()] == list(range(len(tag_map)))


def test_a_paragraph_of_too_many_objects_is_refused(tmp_path, monkeypatch):
    from tesra.parsers.idml import extraction

    monkeypatch.setattr(extraction, "MAX_INLINE_CODES", 3)
    body = "<CharacterStyleRange><Content>a</Content>" + "<TextVariableInstance/>" * 4 + "</CharacterStyleRange>"
    source = write_package(tmp_path / "doc.idml", {"s": story(psr(csr("x")) + psr(body))})
    with pytest.raises(ValueError, match=r"unit 'Story_s:p1': IDML paragraph has more than 3 inline codes"):
        list(IdmlExtractor(source).extract())


def test_an_original_lacking_an_object_of_the_unit_is_refused(tmp_path):
    # Same text, one object fewer: not the paragraph the unit was read from.
    read_from = write_package(tmp_path / "read.idml", {"s": _page(OBJECTS["text variable"])})
    given = write_package(tmp_path / "given.idml", {"s": _page("")})
    document = tesra.parse.file(read_from)
    unit_id, unit = _paragraph_unit(document)
    unit.target = "Seite {TESRA_P1} von vierzig."
    output = tmp_path / "out.idml"
    with pytest.raises(ValueError, match=f"'{given}', unit '{unit_id}': IDML paragraph differs from the unit's source"):
        tesra.parse.write.regen.idml(document, given, str(output))
    assert not output.exists()
