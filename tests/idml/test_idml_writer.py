"""Writing IDML: replacement plans, paragraph counting, story rewrite, packages per locale."""

from __future__ import annotations

import asyncio
import io
import logging
import os
import re
import shutil
import subprocess
import threading
import zipfile

import pytest
from lxml import etree

from tesra import importers
from tesra.core.untranslated import Untranslated
from tesra.data.structure import BaseStructure, CodePart, Data, StreamingStructure, Tags, TargetData, TextPart
from tesra.exporters import idml as idml_writer
from tesra.exporters.idml import (
    _BoundedReader,
    _BoundedWriter,
    _PlanCursor,
    _paragraph_index,
    _ReplacementPlan,
    _stream_rewrite_story,
    export_idml,
    export_idml_async,
)
from tesra.io.atomic import AsyncExportCancelled
from tesra.parsers.idml import IdmlExtractor
from tests.idml.conftest import csr, psr, story, write_package

REAL_PACKAGE = "/usr/lib/python3/dist-packages/translate/convert/test.idml"


def read(path) -> dict:
    return {unit_id: unit for unit_id, unit in IdmlExtractor(str(path))._extract()}


def doc(units, target_locale="de", target_locales=()) -> BaseStructure:
    return BaseStructure(source_locale="en", target_locale=target_locale, data=dict(units), target_locales=target_locales)


def translated(units: dict, text=lambda unit_id, unit: f"<{unit_id}>") -> list:
    out = []
    for unit_id, unit in units.items():
        unit.target = text(unit_id, unit)
        out.append((unit_id, unit))
    return out


def with_target_parts(unit: Data, parts: list) -> Data:
    if unit.tags is None:
        unit.tags = Tags(source_parts=[TextPart(value=unit.source)])
    unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    unit.tags.target_parts = parts
    unit.target = "".join(p.value for p in parts if type(p) is TextPart)
    return unit


def test_round_trip_puts_every_translation_in_its_paragraph(package, tmp_path):
    table = "<Table><Cell>" + psr(csr("inner one")) + psr(csr("  ")) + psr(csr("inner two")) + "</Cell></Table>"
    source = package({
        "a": story(psr(csr("")) + psr(csr("first")) + psr() + psr(csr("outer", inner=table), csr(" tail"))
                   + psr(csr("last"))),
        "b": story(psr(csr("other"))),
    })
    units = read(source)
    export_idml(doc(translated(units)), tmp_path / "out.idml", source)
    again = read(tmp_path / "out.idml")
    assert list(again) == list(units)
    assert {unit_id: unit.source for unit_id, unit in again.items()} == {unit_id: f"<{unit_id}>" for unit_id in units}


def story_per_padding(folder: str, paddings: list[int]) -> list:
    """A story whose paragraphs stand apart by text holding character
    references, behind a comment of each length: its units as read, and the
    story as written with a translation for each."""
    gap = "\n" + "&#32; " * 60
    table = "<Table><Cell>" + gap.join(psr(csr(f"cell {i} " * 9)) for i in range(3)) + gap + "</Cell></Table>"
    paragraphs = gap.join(
        psr(csr("word " * (i % 40 + 1)), csr("more", inner=table if i % 50 == 0 else "")) for i in range(300)
    )
    results = []
    for padding in paddings:
        comment = f"<!--{'x' * padding}-->"
        source = write_package(f"{folder}/{padding}.idml", {"a": story(comment + gap + paragraphs + gap)})
        units = read(source)
        output = f"{folder}/{padding}.out.idml"
        export_idml(doc(translated(units)), output, source)
        with zipfile.ZipFile(output) as archive:
            written = archive.read("Stories/Story_a.xml").decode().replace(comment, "", 1)
        results.append([[(unit_id, unit.source) for unit_id, unit in units.items()], written])
    return results


def test_a_story_reads_and_writes_the_same_wherever_its_reads_end(heap_checked, tmp_path):
    # The parser runs ahead of its events: at an element's end the text after
    # it may still be growing (a character reference splits it), and the
    # writer crashed (a corrupted heap) when it touched that text.
    results = heap_checked(story_per_padding, str(tmp_path), [0, 50, 150, 250, 333])
    units, written = results[0]
    assert len(units) == 318
    assert written.count("\n" + " " * 120) == 301 + 6 * 3  # every gap, in the story and in the cells
    assert all(result == results[0] for result in results)


def test_each_range_keeps_its_own_text_in_its_own_place(package, tmp_path):
    source = package({"s": story(psr(
        csr("The "), csr("red", "CharacterStyle/B"), csr(" car and the "), csr("blue", "CharacterStyle/B"),
        csr(" bike."),
    ))})
    (unit_id, unit), = read(source).items()
    parts = unit.tags.source_parts
    words = {"The ": "Das ", "red": "rote", " car and the ": " Auto und das ", "blue": "blaue", " bike.": " Rad."}
    unit = with_target_parts(unit, [TextPart(value=words[p.value]) if type(p) is TextPart else p for p in parts])
    export_idml(doc([(unit_id, unit)]), tmp_path / "out.idml", source)
    (_, back), = read(tmp_path / "out.idml").items()
    assert back.source == "Das rote Auto und das blaue Rad."
    assert [p.value for p in back.tags.source_parts if type(p) is TextPart] == [
        "Das ", "rote", " Auto und das ", "blaue", " Rad.",
    ]


def test_reordered_ranges_keep_the_whole_text_in_order(package, tmp_path):
    source = package({"s": story(psr(csr("a", "CharacterStyle/X"), csr(" and "), csr("b", "CharacterStyle/Y")))})
    (unit_id, unit), = read(source).items()
    t0, _, t1, mid, t2, _, t3 = unit.tags.source_parts
    unit = with_target_parts(unit, [t2, TextPart(value="B"), t3, TextPart(value=" und "), t0, TextPart(value="A"), t1])
    export_idml(doc([(unit_id, unit)]), tmp_path / "out.idml", source)
    (_, back), = read(tmp_path / "out.idml").items()
    assert back.source == "B und A"


def test_a_plain_translation_goes_to_the_first_range(package, tmp_path):
    source = package({"s": story(psr(
        "<CharacterStyleRange><Content>a</Content><Br/><Content>b</Content></CharacterStyleRange>", csr("d")
    ) + psr("<CharacterStyleRange><Content>a<?ACE 7?>b</Content></CharacterStyleRange>"))})
    units = read(source)
    export_idml(doc(translated(units, lambda unit_id, unit: "x")), tmp_path / "out.idml", source)
    xml = zipfile.ZipFile(tmp_path / "out.idml").read("Stories/Story_s.xml").decode()
    assert "<Content>x</Content><Br/><Content></Content>" in xml and "<Content></Content></CharacterStyleRange>" in xml
    assert "<Content>x<?ACE 7?>b</Content>" in xml


# Shapes of real stories: objects, breaks and tracked changes between the
# Content elements of a paragraph, several ranges, paragraphs nested in others.
_B = "CharacterStyle/B"
_CELL = "<Table Self='t'><Cell Self='c'>" + psr(csr("cell one")) + psr(csr("cell two")) + "</Cell></Table>"
STORY_SHAPES = {
    "text variable": psr(
        "<CharacterStyleRange><Content>Page </Content><TextVariableInstance Self='v' ResultText='3'/>"
        "<Content> of 40.</Content><Br/></CharacterStyleRange>"
    ),
    "line breaks": psr("<CharacterStyleRange><Content>a</Content><Br/><Content>b</Content><Br/></CharacterStyleRange>")
    + psr(csr("last")),
    "table": psr(csr("Before ", inner=_CELL + "<Content> after</Content>")),
    "footnote": psr(csr("Text", inner="<Footnote>" + psr(csr("the note")) + "</Footnote>"), csr(" more", _B)),
    "note": psr(csr("Seen", inner="<Note>" + psr(csr("a remark")) + "</Note><Content> here</Content>")),
    "tracked change": psr(
        "<CharacterStyleRange><Content>old </Content><Change ChangeType='InsertedText'><Content>new</Content>"
        "</Change><Content> end</Content></CharacterStyleRange>"
    ),
    "styled ranges": psr(csr("The "), csr("red", _B), csr(" car "), csr("x", _B, inner="<Br/>"))
    + psr("<CharacterStyleRange><Br/></CharacterStyleRange>", csr("a", _B), csr(" b")),
    "nested styled": psr(csr("Outer ", _B, inner=_CELL), csr(" tail"), csr("!", "CharacterStyle/I")),
    "white space and instructions": psr(csr("  spaced  ")) + psr(csr("a<?ACE 7?>b", inner="<Br/>")),
    "objects at the ends": psr(
        "<CharacterStyleRange><Note Self='n'>" + psr(csr("remark")) + "</Note><Content> text </Content>"
        "<TextVariableInstance Self='v'/><Br/></CharacterStyleRange>"
    ),
    "deletion and frame": psr(
        csr("a ", _B, inner="<Change ChangeType='DeletedText'><Content>x</Content></Change><TextFrame Self='f'/>"
            "<Content> b</Content>"),
        csr(" c"),
    ),
}


def _same_target(way: str, unit: Data) -> Data:
    if way == "parts" and unit.tags is not None:
        return with_target_parts(unit, list(unit.tags.source_parts))
    unit.target = unit.source
    return unit


def _story_bytes(path) -> bytes:
    return zipfile.ZipFile(path).read("Stories/Story_s.xml")


@pytest.mark.parametrize("way", ["text", "parts", "markup"])
@pytest.mark.parametrize("shape", list(STORY_SHAPES))
def test_an_unchanged_translation_gives_back_the_story(shape, way, package, tmp_path):
    source = package({"s": story(STORY_SHAPES[shape])})
    units = _markup_units(source) if way == "markup" else read(source)
    export_idml(doc([(i, _same_target(way, u)) for i, u in units.items()]), tmp_path / "out.idml", source)
    assert _story_bytes(tmp_path / "out.idml") == _story_bytes(source)
    assert {i: (u.source, u.tags) for i, u in read(tmp_path / "out.idml").items()} == {
        i: (u.source, u.tags) for i, u in read(source).items()
    }


def test_paragraphs_left_unchanged_keep_their_xml_beside_a_changed_one(package, tmp_path):
    body = "".join(STORY_SHAPES.values())
    source = package({"s": story(psr(csr("first")) + body)})
    units = read(source)
    for unit_id, unit in units.items():
        unit.target = "erste" if unit_id == "Story_s:p0" else unit.source
    export_idml(doc(units.items()), tmp_path / "out.idml", source)
    written = _story_bytes(tmp_path / "out.idml")
    checked = subprocess.run(["xmllint", "--noout", "-"], input=written, capture_output=True)
    assert checked.returncode == 0, checked.stderr
    paragraphs = [etree.tostring(p) for p in etree.fromstring(written).iter("ParagraphStyleRange")]
    original = [etree.tostring(p) for p in etree.fromstring(_story_bytes(source)).iter("ParagraphStyleRange")]
    assert paragraphs[0] == original[0].replace(b">first<", b">erste<")
    assert paragraphs[1:] == original[1:]


# Tracked deletions: their words are shown struck out, no longer the
# paragraph's text; they are neither read nor written into.
def _deleted(inner: str) -> str:
    return f"<Change ChangeType='DeletedText'>{inner}</Change>"


DELETIONS = {
    "in the middle": (
        psr(f"<CharacterStyleRange><Content>Keep </Content>{_deleted('<Content>old</Content><Br/><Content>words </Content>')}"
            "<Content>this</Content></CharacterStyleRange>"),
        ["Keep this"],
    ),
    "at the end": (
        psr(f"<CharacterStyleRange><Content>Done</Content>{_deleted('<Content> for now</Content>')}</CharacterStyleRange>"),
        ["Done"],
    ),
    "alone in a range": (
        psr(csr("First "), f"<CharacterStyleRange AppliedCharacterStyle='{_B}'>{_deleted('<Content>gone </Content>')}"
            "</CharacterStyleRange>", csr("last")),
        ["First last"],
    ),
    "a whole paragraph": (
        psr(f"<CharacterStyleRange>{_deleted('<Content>all gone</Content>')}</CharacterStyleRange>") + psr(csr("next")),
        ["next"],
    ),
    "beside an insertion": (
        psr("<CharacterStyleRange><Content>old </Content><Change ChangeType='InsertedText'><Content>new</Content>"
            f"</Change>{_deleted('<Content>former</Content>')}<Content> end</Content></CharacterStyleRange>"),
        ["old new end"],
    ),
}


def _without_kept_words(xml: bytes) -> bytes:
    """The story with the text of every Content outside a deletion left out."""
    root = etree.fromstring(xml)
    for content in root.xpath("//Content[not(ancestor::Change[@ChangeType='DeletedText'])]"):
        content.text = None
    return etree.tostring(root)


@pytest.mark.parametrize("shape", list(DELETIONS))
def test_a_tracked_deletion_is_not_text_and_stays_as_it_stood(shape, package, tmp_path):
    body, sources = DELETIONS[shape]
    source = package({"s": story(body)})
    units = read(source)
    assert [unit.source for unit in units.values()] == sources
    for unit in units.values():
        unit.target = unit.source
    export_idml(doc(units.items()), tmp_path / "same.idml", source)
    assert _story_bytes(tmp_path / "same.idml") == _story_bytes(source)
    for unit in units.values():
        # A changed translation that keeps the deletion's code where it stood.
        parts = unit.tags.source_parts if unit.tags else [TextPart(value=unit.source)]
        with_target_parts(unit, [TextPart(value=p.value.upper()) if type(p) is TextPart else p for p in parts])
    export_idml(doc(units.items()), tmp_path / "out.idml", source)
    assert [unit.source for unit in read(tmp_path / "out.idml").values()] == [text.upper() for text in sources]
    assert _without_kept_words(_story_bytes(tmp_path / "out.idml")) == _without_kept_words(_story_bytes(source))


@pytest.mark.parametrize(
    "ranges, texts, expected",
    [
        # Each line goes between the breaks that stood around it, the
        # paragraph's closing break stays although the translation leaves it out.
        (
            ["<CharacterStyleRange><Content>One</Content><Br/><Content>two </Content></CharacterStyleRange>",
             csr("three", _B), csr(" four", inner="<Br/>")],
            ["Eins\nzwei ", "drei", " vier"],
            "<Content>Eins</Content><Br/><Content>zwei </Content></CharacterStyleRange>"
            f'<CharacterStyleRange AppliedCharacterStyle="{_B}"><Content>drei</Content></CharacterStyleRange>'
            "<CharacterStyleRange><Content> vier</Content><Br/>",
        ),
        # A range the translation leaves as it was keeps its objects in place.
        (
            [f"<CharacterStyleRange AppliedCharacterStyle='{_B}'><Content>Page </Content><TextVariableInstance/>"
             "<Content> of 40</Content></CharacterStyleRange>", csr(" end")],
            ["Page ", " of 40", " Ende"],
            "<Content>Page </Content><TextVariableInstance/><Content> of 40</Content></CharacterStyleRange>"
            "<CharacterStyleRange><Content> Ende</Content>",
        ),
        # Lines that do not fit the breaks: the documented fallback, all in the first Content.
        (
            ["<CharacterStyleRange><Content>a</Content><Br/><Content>b</Content></CharacterStyleRange>",
             csr("c", _B)],
            ["x\ny\nz", "C"],
            "<Content>x\ny\nz</Content><Br/><Content></Content></CharacterStyleRange>",
        ),
    ],
)
def test_a_changed_translation_goes_into_its_own_ranges(ranges, texts, expected, package, tmp_path):
    source = package({"s": story(psr(*ranges))})
    (unit_id, unit), = read(source).items()
    words = iter(texts)
    parts = [TextPart(value=next(words)) if type(p) is TextPart else p for p in unit.tags.source_parts]
    export_idml(doc([(unit_id, with_target_parts(unit, parts))]), tmp_path / "out.idml", source)
    assert expected in _story_bytes(tmp_path / "out.idml").decode()


def test_a_plain_translation_keeps_the_white_space_around_its_paragraph(package, tmp_path):
    source = package({"s": story(psr(csr("  Hello  ")) + psr(csr("one", inner="<Br/><Content>two</Content><Br/>")))})
    units = read(source)
    units["Story_s:p0"].target, units["Story_s:p1"].target = "Hallo", "eins\nzwei"
    export_idml(doc(units.items()), tmp_path / "out.idml", source)
    written = _story_bytes(tmp_path / "out.idml").decode()
    assert "<Content>  Hallo  </Content>" in written
    assert "<Content>eins</Content><Br/><Content>zwei</Content><Br/>" in written


def test_story_rewrite_framing(package, tmp_path):
    xml = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<!-- prolog -->'
        '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging">\n\t'
        '<!-- kept --><Story Self="u1">' + psr(csr("a &amp; b")) + "</Story>\n</idPkg:Story>\n<!-- after -->"
    )
    source = package({"s": xml, "t": story(psr(csr("untouched")))})
    (unit_id, unit), = [(i, u) for i, u in read(source).items() if i.startswith("Story_s")]
    unit.target = "x < y"
    export_idml(doc([(unit_id, unit)]), tmp_path / "out.idml", source)
    out = zipfile.ZipFile(tmp_path / "out.idml")
    text = out.read("Stories/Story_s.xml").decode()
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<idPkg:Story')
    assert "prolog" not in text and "after" not in text and "<!-- kept -->" in text
    assert "<Content>x &lt; y</Content>" in text and text.endswith("\n</idPkg:Story>")
    assert text.count("xmlns:idPkg") == 1
    assert out.read("Stories/Story_t.xml") == zipfile.ZipFile(source).read("Stories/Story_t.xml")


def test_package_members_order_and_comment_are_kept(package, tmp_path):
    source = package({"s": story(psr(csr("a")))}, comment=b"made here")
    units = read(source)
    export_idml(doc(translated(units)), tmp_path / "out.idml", source)
    before, after = zipfile.ZipFile(source), zipfile.ZipFile(tmp_path / "out.idml")
    assert [i.filename for i in after.infolist()] == [i.filename for i in before.infolist()]
    assert [i.compress_type for i in after.infolist()] == [i.compress_type for i in before.infolist()]
    assert after.comment == b"made here" and after.testzip() is None


def test_outputs_per_locale_and_the_selected_target(package, tmp_path):
    source = package({"s": story(psr(csr("Hello")))})
    unit = Data(source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")},
                extensions={"story": "Stories/Story_s.xml"})
    export_idml(doc([("Story_s:p0", unit)], None, ("de", "fr", "de")), tmp_path / "out", source)
    assert sorted(os.listdir(tmp_path / "out")) == ["de.idml", "fr.idml"]
    assert read(tmp_path / "out" / "fr.idml")["Story_s:p0"].source == "Salut"
    export_idml(doc([("Story_s:p0", unit)], "fr", ("de", "fr")), tmp_path / "one.idml", source)
    assert read(tmp_path / "one.idml")["Story_s:p0"].source == "Salut"
    legacy = Data(source="Hello", target="Hi", extensions={"story": "Stories/Story_s.xml"})
    export_idml(doc([("Story_s:p0", legacy)], None, ("de",)), tmp_path / "legacy", source)
    assert read(tmp_path / "legacy" / "de.idml")["Story_s:p0"].source == "Hi"


@pytest.mark.parametrize(
    "locales, selected, path, message",
    [
        (("de", "fr"), None, "out.idml", "IDML export needs a selected target locale for a single output path"),
        (tuple(f"l{i % 3}" for i in range(257)), None, "out", "IDML export supports at most 256 target locales"),
        (tuple(f"l{i}" for i in range(257)), "l0", "out.idml", "IDML export supports at most 256 target locales"),
        (("de", "DE"), None, "out", "IDML target locales produce colliding output filenames"),
        (("de", "a/b"), None, "out", "unsafe IDML target locale filename: 'a/b'"),
    ],
)
def test_output_list_errors(package, tmp_path, locales, selected, path, message):
    source = package({"s": story(psr(csr("a")))})
    with pytest.raises(ValueError, match=message) as info:
        export_idml(doc([], selected, locales), tmp_path / path, source)
    if selected or path == "out":  # a refused locale set names the output it was for
        assert str(tmp_path / path) in str(info.value)
    assert not (tmp_path / path).exists()


def test_exporting_onto_the_source_stages_a_copy(package, tmp_path):
    source = package({"s": story(psr(csr("a")) + psr(csr("b")))})
    export_idml(doc(translated(read(source))), source, source)
    assert [u.source for u in read(source).values()] == ["<Story_s:p0>", "<Story_s:p1>"]


def test_spool_rules(package, tmp_path):
    source = package({"s": story(psr(csr("a")))})
    unsafe = Data(source="a", target="b", extensions={"story": "../Stories/Story_s.xml"})
    told = f"'{source}', unit 'x:p0': unsafe IDML translation story path: '../Stories/Story_s.xml'"
    with pytest.raises(ValueError, match=re.escape(told)):
        export_idml(doc([("x:p0", unsafe)]), tmp_path / "out.idml", source)
    with pytest.raises(TypeError):
        export_idml(doc([("x:p0", Data(source="a", target="b", extensions={"story": 3}))]), tmp_path / "o.idml", source)
    assert not (tmp_path / "out.idml").exists()


@pytest.mark.parametrize(
    "unit_id, expected",
    [("Story_u1:p007", 7), ("Story_u1:p9999999", 9999999), ("Story_u1:p10000000", None), ("Story_u1:p", None),
     ("Story_u1:p-1", None), ("Story_u1:p 1", None), ("Story_u1:p1a", None), ("Story_u1:p\u0661", None),
     ("Story_u2:p3", None)],
)
def test_paragraph_numbers_from_unit_ids(unit_id, expected):
    assert _paragraph_index(unit_id, "Stories/Story_u1.xml") == expected


def test_plan_cursor_hands_out_plans_by_rising_number():
    plans = iter([_ReplacementPlan(2, "two", None), _ReplacementPlan(5, "five", None)])
    cursor = _PlanCursor(plans, "out.idml", Untranslated(), "Stories/Story_u1.xml")
    assert [getattr(cursor.take(n), "target_text", None) for n in (0, 2, 2, 4, 5, 6)] == [
        None, "two", None, None, "five", None,
    ]


def test_bounded_streams():
    reader = _BoundedReader(io.BytesIO(b"0123456789"), 10, "m", None)
    assert reader.read() == b"0123456789" and reader.read() == b"" and reader.bytes_read == 10
    with pytest.raises(ValueError, match="m exceeds its decompression limit"):
        _BoundedReader(io.BytesIO(b"0123456789A"), 10, "m", None).read()
    sink = io.BytesIO()
    writer = _BoundedWriter(sink, 10, "m", None)
    writer.write(b"0123456789")
    with pytest.raises(ValueError, match="m exceeds its output limit"):
        writer.write(b"x")
    assert writer.write(b"") == 0 and sink.getvalue() == b"0123456789"


@pytest.mark.parametrize("xml", [b"", b"<?xml version='1.0'?><!-- c -->", b"<a><b/>", b"<a/><b/>"])
def test_story_rewrite_refuses_truncated_stories(xml):
    with pytest.raises((ValueError, etree.Error)):
        _stream_rewrite_story(
            _BoundedReader(io.BytesIO(xml), 100, "s", None), _BoundedWriter(io.BytesIO(), 1000, "s", None),
            _PlanCursor(iter(()), "out.idml", Untranslated(), "Stories/Story_s.xml"), None,
        )


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_paragraphs_left_untranslated_are_told_once(package, tmp_path, caplog, streamed):
    # Story a is rewritten, its second paragraph without a translation;
    # story b, translated nowhere, is copied unread.
    source = package({"a": story(psr(csr("One")) + psr(csr("Two"))), "b": story(psr(csr("Three")))})
    document = importers.import_idml(source, progress=False)
    document.data["Story_a:p0"].target = "Un"
    if streamed:
        document = StreamingStructure(source_locale=document.source_locale, target_locale=document.target_locale,
                                      items=iter(list(document.data.items())))
    with caplog.at_level(logging.WARNING, logger="tesra"):
        export_idml(document, str(tmp_path / "out.idml"), source_idml=source)
    assert [record.getMessage() for record in caplog.records] == [
        f"{source!r}: 2 unit(s) had no translation in the document and were left as they were"
        " (first ids: 'Story_a:p1', 'Story_b:p0')"
    ]


def test_cancellation_and_the_asynchronous_form(package, tmp_path):
    source = package({"s": story(psr(csr("a")))})
    event = threading.Event()
    event.set()
    with pytest.raises(AsyncExportCancelled):
        idml_writer._export_idml(
            doc(translated(read(source))), tmp_path / "out.idml", source, resolve_placeholders=True,
            cancellation=event,
        )
    assert not (tmp_path / "out.idml").exists()
    streamed = StreamingStructure(source_locale="en", target_locale="de", items=iter(translated(read(source))))
    asyncio.run(export_idml_async(streamed, tmp_path / "async.idml", source))
    assert read(tmp_path / "async.idml")["Story_s:p0"].source == "<Story_s:p0>"


@pytest.mark.skipif(not os.path.exists(REAL_PACKAGE), reason="translate-toolkit's sample IDML is not installed")
def test_a_real_package_round_trips(tmp_path):
    source = tmp_path / "sample.idml"
    shutil.copyfile(REAL_PACKAGE, source)
    units = read(source)
    # The paragraphs of a tagged story hold their ranges inside XMLElement children.
    assert [unit_id.rpartition("u")[2] for unit_id in units] == ["188:p0", "19f:p0", "222:p0"]
    assert "Lorem ipsum" in units[next(unit_id for unit_id in units if "u19f" in unit_id)].source
    export_idml(doc(translated(units, lambda unit_id, unit: unit.source[::-1])), source, str(source))
    again = read(source)
    assert list(again) == list(units)
    assert all(again[unit_id].source == unit.source[::-1].strip() for unit_id, unit in units.items())
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(REAL_PACKAGE) as original:
        assert archive.namelist() == original.namelist()
        for name in archive.namelist():
            if name.startswith("Stories/"):
                checked = subprocess.run(["xmllint", "--noout", "-"], input=archive.read(name), capture_output=True)
                assert checked.returncode == 0, checked.stderr
    if shutil.which("idml2po"):
        # translate-toolkit reads the written package as it reads the original.
        for path, name in ((REAL_PACKAGE, "original.po"), (source, "written.po")):
            subprocess.run(["idml2po", str(path), str(tmp_path / name)], check=True, capture_output=True)
        assert (tmp_path / "written.po").read_text().count("msgid") == (tmp_path / "original.po").read_text().count("msgid")


def test_ranges_wrapped_in_structure_elements_are_read_and_written(package, tmp_path):
    wrapped = psr(csr("Intro "), "<XMLElement MarkupTag='XMLTag/a'>" + csr("bold", "CharacterStyle/B") + "</XMLElement>",
                  "<XMLElement>" + csr(" end") + "</XMLElement>")
    source = package({"a": story(wrapped + psr(csr("next")))})
    units = read(source)
    assert {unit_id: unit.source for unit_id, unit in units.items()} == {"Story_a:p0": "Intro bold end", "Story_a:p1": "next"}
    first = units["Story_a:p0"]
    codes = [part for part in first.tags.source_parts if type(part) is CodePart]
    with_target_parts(first, [TextPart(value="Anfang "), codes[0], TextPart(value="fett"), codes[1], TextPart(value=" Ende")])
    units["Story_a:p1"].target = "weiter"
    export_idml(doc(units.items()), tmp_path / "out.idml", source)
    again = read(tmp_path / "out.idml")
    assert {unit_id: unit.source for unit_id, unit in again.items()} == {"Story_a:p0": "Anfang fett Ende", "Story_a:p1": "weiter"}
    assert again["Story_a:p0"].tags.source_tag_map["t0"].attributes == {"style": "CharacterStyle/B"}


ENTITY_STORY = (
    '<?xml version="1.0"?><!DOCTYPE Story [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>'
    "<Story>" + psr(csr("&b; kept?")) + "</Story>"
)


def test_a_story_with_a_document_type_is_refused_by_reader_and_writer(package, tmp_path):
    # Its entities would stay unexpanded: the text around them lost on
    # reading, undefined references written back.
    source = package({"a": ENTITY_STORY})
    with pytest.raises(ValueError, match="IDML Story has a document type declaration: Stories/Story_a.xml"):
        read(source)
    unit = Data(source="x", target="y", extensions={"story": "Stories/Story_a.xml"})
    output = tmp_path / "out.idml"
    with pytest.raises(ValueError, match="document type declaration"):
        export_idml(doc([("Story_a:p0", unit)]), output, source)
    assert not output.exists() and os.listdir(tmp_path) == ["doc.idml"]


def test_deep_stories_are_read_and_written_within_the_parser_depth(package, tmp_path):
    def nested(depth: int) -> str:
        inner = "<X>" * depth + "<Content>text</Content>" + "</X>" * depth
        return story("<X>" * depth + psr(csr("deep ", inner=inner)) + "</X>" * depth)

    source = package({"a": nested(120)})
    units = read(source)
    assert {unit_id: unit.source for unit_id, unit in units.items()} == {"Story_a:p0": "deep text"}
    export_idml(doc(translated(units)), tmp_path / "out.idml", source)
    assert [unit.source for unit in read(tmp_path / "out.idml").values()] == ["<Story_a:p0>"]
    # Deeper than the XML library's own limit: refused, naming the file.
    deep = package({"a": nested(200)}, name="deep.idml")
    with pytest.raises(ValueError, match=f"invalid XML in '{deep}': elements nested deeper than 256 levels"):
        list(IdmlExtractor(deep).extract())
    with pytest.raises(ValueError, match=f"invalid XML in '{deep}': elements nested deeper than 256 levels"):
        export_idml(doc([("Story_a:p0", Data(source="x", target="y", extensions={"story": "Stories/Story_a.xml"}))]),
                    tmp_path / "deep-out.idml", deep)


ORIGINAL = story(psr(csr("first")) + psr(csr("second")) + psr(csr("third")))


@pytest.mark.parametrize(
    "given, refused_unit",
    [
        (story(psr(csr("added")) + psr(csr("first")) + psr(csr("second")) + psr(csr("third"))), "Story_s:p0"),
        (story(psr(csr("first")) + psr(csr("second, edited")) + psr(csr("third"))), "Story_s:p1"),
        (ORIGINAL, None),
    ],
    ids=["paragraph added", "paragraph edited", "unchanged"],
)
def test_translations_never_land_on_other_text(package, tmp_path, given, refused_unit):
    units = read(package({"s": ORIGINAL}, name="read.idml"))
    original = package({"s": given}, name="given.idml")
    output = tmp_path / "out.idml"
    if refused_unit is None:
        export_idml(doc(translated(units)), output, original)
        assert [u.source for u in read(output).values()] == ["<Story_s:p0>", "<Story_s:p1>", "<Story_s:p2>"]
        return
    with pytest.raises(ValueError, match=f"'{original}', unit '{refused_unit}': IDML paragraph differs from the unit's source"):
        export_idml(doc(translated(units)), output, original)
    assert not output.exists()



def test_an_unchanged_regeneration_of_a_real_package_keeps_every_member(tmp_path):
    units = read(REAL_PACKAGE)
    for unit in units.values():
        unit.target = unit.source
    export_idml(doc(units.items()), tmp_path / "out.idml", REAL_PACKAGE)
    with zipfile.ZipFile(tmp_path / "out.idml") as archive, zipfile.ZipFile(REAL_PACKAGE) as original:
        assert all(archive.read(name) == original.read(name) for name in original.namelist())

STYLED = story(psr(csr("Hello &amp; ", "CharacterStyle/B"), csr(" there %s")) + psr(csr("a &lt;b&gt; c")))


def _markup_units(path) -> dict:
    return dict(importers.import_idml(str(path), "en", "de", progress=False, include_tags=True).data)


def test_units_read_with_their_tags_are_written_back_as_ranges(package, tmp_path):
    source = package({"s": STYLED})
    units = _markup_units(source)
    assert units["Story_s:p0"].source == '<CharacterStyleRange style="CharacterStyle/B">Hello &amp; </CharacterStyleRange> there %s'
    units["Story_s:p0"].target = '<CharacterStyleRange style="CharacterStyle/B">Hallo &amp; &lt;i&gt;</CharacterStyleRange> dort %s'
    units["Story_s:p1"].target = units["Story_s:p1"].source.replace("a ", "x ")
    export_idml(doc(units.items()), tmp_path / "out.idml", source)
    xml = zipfile.ZipFile(tmp_path / "out.idml").read("Stories/Story_s.xml").decode()
    assert '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/B"><Content>Hallo &amp; &lt;i&gt;</Content>' in xml
    assert "<Content> dort %s</Content>" in xml and "<Content>x &lt;b&gt; c</Content>" in xml
    assert "CharacterStyleRange style" not in xml and "&amp;lt;" not in xml
    back = read(tmp_path / "out.idml")
    assert back["Story_s:p0"].tags.source_tag_map["t0"].attributes == {"style": "CharacterStyle/B"}


@pytest.mark.parametrize(
    "target, problem",
    [
        ('<b>Hallo</b> dort', "IDML inline markup cannot be read: only CharacterStyleRange elements and the paragraph's objects may stand in a text, not 'b'"),
        # An empty element the paragraph has no object of is no object either.
        ('<b/>Hallo dort', "IDML inline markup cannot be read: only CharacterStyleRange elements and the paragraph's objects may stand in a text, not 'b'"),
        ("Hallo & dort", "IDML inline markup cannot be read"),
        ("Hallo \ud800 dort", "text cannot be encoded as UTF-8: U\\+D800"),
    ],
)
def test_targets_that_cannot_be_written_name_the_output_and_the_unit(package, tmp_path, target, problem):
    source = package({"s": STYLED})
    units = _markup_units(source)
    units["Story_s:p0"].target = target
    output = tmp_path / "out.idml"
    with pytest.raises(ValueError, match=f"'{output}', unit 'Story_s:p0': {problem}"):
        export_idml(doc(units.items()), output, source)
    assert not output.exists()


def test_a_control_character_in_a_target_names_the_output_and_the_unit(package, tmp_path):
    source = package({"s": story(psr(csr("a")))})
    unit = Data(source="a", target="b\x01", extensions={"story": "Stories/Story_s.xml"})
    output = tmp_path / "out.idml"
    with pytest.raises(ValueError, match=f"'{output}', unit 'Story_s:p0': All strings must be XML compatible"):
        export_idml(doc([("Story_s:p0", unit)]), output, source)
    surrogate = Data(source="a", target="b\udc00", extensions={"story": "Stories/Story_s.xml"})
    with pytest.raises(ValueError, match=f"'{output}', unit 'Story_s:p0': text cannot be encoded"):
        export_idml(doc([("Story_s:p0", surrogate)]), output, source)
    assert not output.exists()


def test_package_refusals_name_the_original(package, tmp_path):
    source = package({"s": story(psr(csr("a")))})
    with zipfile.ZipFile(source, "a") as archive:
        archive.writestr("a//b", b"x")
    with pytest.raises(ValueError, match=f"^'{source}': unsafe IDML ZIP entry: 'a//b'$"):
        export_idml(doc([]), tmp_path / "out.idml", source)
    broken = package({"s": story(psr(csr("a")))[:-20]}, name="broken.idml")
    unit = Data(source="a", target="b", extensions={"story": "Stories/Story_s.xml"})
    with pytest.raises(ValueError, match=f"{broken}"):
        export_idml(doc([("Story_s:p0", unit)]), tmp_path / "out.idml", broken)


@pytest.mark.parametrize(
    "limit, accepted, refused, problem",
    [
        ("MAX_INLINE_CODES", psr(csr("a", "C/x"), csr("b", "C/y"), csr("c")),
         psr(csr("a", "C/x"), csr("b", "C/y"), csr("c", "C/z")), "IDML paragraph has more than 4 inline codes"),
        ("MAX_PARAGRAPH_CHARACTERS", psr(csr("abc"), csr("de")), psr(csr("abc"), csr("def")),
         "IDML paragraph text exceeds 5 characters"),
        ("MAX_PARAGRAPH_RANGES", psr(csr("a"), csr(None, "C/x"), csr(None), csr("b")),
         psr(csr("a"), csr(None, "C/x"), csr(None), csr(None), csr("b")), "IDML paragraph has more than 4 character ranges"),
    ],
)
def test_a_paragraph_past_a_limit_is_refused_while_it_is_parsed(package, tmp_path, monkeypatch, limit, accepted, refused, problem):
    from tesra.parsers.idml import extraction

    monkeypatch.setattr(extraction, limit, 5 if limit == "MAX_PARAGRAPH_CHARACTERS" else 4)
    fine = package({"s": story(psr(csr("x")) + accepted)}, name="fine.idml")
    units = read(fine)
    export_idml(doc(translated(units, lambda unit_id, unit: unit_id[-2:])), tmp_path / "fine-out.idml", fine)
    assert [u.source for u in read(tmp_path / "fine-out.idml").values()] == ["p0", "p1"]
    over = package({"s": story(psr(csr("x")) + refused)}, name="over.idml")
    with pytest.raises(ValueError, match=f"^'{over}', unit 'Story_s:p1': {problem}$"):
        list(IdmlExtractor(over).extract())
    unit = Data(source="x", target="y", extensions={"story": "Stories/Story_s.xml"})
    with pytest.raises(ValueError, match=f"^'{over}': {problem}: Stories/Story_s.xml$"):
        export_idml(doc([("Story_s:p0", unit)]), tmp_path / "over-out.idml", over)
    assert not (tmp_path / "over-out.idml").exists()


def test_the_packages_of_all_locales_are_committed_together(package, tmp_path, monkeypatch):
    source = package({"s": story(psr(csr("Hello")))})
    unit = Data(source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")},
                extensions={"story": "Stories/Story_s.xml"})
    out = tmp_path / "out"
    out.mkdir()
    (out / "de.idml").write_bytes(b"old de")
    real_write = idml_writer._write_package

    def second_locale_fails(source, infos, path, output, store, locale, cancellation):
        real_write(source, infos, path, output, store, locale, cancellation)
        if locale == "fr":
            raise OSError("disk full")

    monkeypatch.setattr(idml_writer, "_write_package", second_locale_fails)
    with pytest.raises(OSError, match="disk full"):
        export_idml(doc([("Story_s:p0", unit)], None, ("de", "fr")), out, source)
    assert os.listdir(out) == ["de.idml"] and (out / "de.idml").read_bytes() == b"old de"
    assert sorted(os.listdir(tmp_path)) == sorted(["out", os.path.basename(source)])
    monkeypatch.setattr(idml_writer, "_write_package", real_write)
    export_idml(doc([("Story_s:p0", unit)], None, ("de", "fr")), out, source)
    assert [read(out / name)["Story_s:p0"].source for name in ("de.idml", "fr.idml")] == ["Hallo", "Salut"]
