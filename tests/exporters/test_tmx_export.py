"""The TMX writer: header, units, variants, inline codes, atomic output."""

from __future__ import annotations

import asyncio
import logging
import threading
from pathlib import Path

import pytest
from lxml import etree

import tesra.parse
import tesra.write
from tesra.export_projection import prepare_export_document
from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    StreamingStructure,
    TargetData,
    TargetTags,
    Tags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.exporters import tmx as tmx_module
from tesra.exporters.tmx import (
    _build_seg,
    _export_tmx,
    _seg_markup,
    export_tmx,
    export_tmx_async,
    export_tmx_from_json,
)
from tesra.io.json import write_document_json
from tesra.parsers.tmx.tags import TmxTagParser
from tests.conftest import check_xml

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


# Every file the writer produces must pass xmllint, valid for the TMX DTD.
assert_well_formed = check_xml


def document(units=None, *, source_locale="en", target_locale="de", **fields) -> BaseStructure:
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale, data=dict(units or {}), **fields
    )


def write(doc, path: Path, **options) -> etree._Element:
    export_tmx(doc, path, **options)
    assert_well_formed(path)
    return etree.parse(str(path)).getroot()


def leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


def tie(code_id, tie_type, order, pair_id=None, **fields) -> TieData:
    return TieData(id=code_id, type=tie_type, attributes=fields.pop("attributes", {}), order=order,
                   pair_id=pair_id, **fields)


def seg_xml(text, parts, tag_map) -> str:
    """The segment as the element builder serialises it; the string renderer
    must give the very same markup."""
    built = etree.tostring(_build_seg(text, parts, tag_map), encoding="unicode")
    assert _seg_markup(text, parts, tag_map, None) == built
    return built


# -- document frame and header ---------------------------------------------------------


def test_layout_of_a_small_file(tmp_path):
    unit = Data(source="Hello", target="Hallo", status=TranslationStatus.DRAFT,
                comments=[Comment(context="a note")])
    doc = document({"u1": unit}, extensions={"property.domain": "it"})
    path = tmp_path / "out.tmx"
    write(doc, path)
    assert path.read_text(encoding="utf-8") == (
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        '<tmx version="1.4">\n'
        '  <header creationtool="tesra" creationtoolversion="0.1" segtype="sentence" o-tmf="tesra"'
        ' adminlang="en" srclang="en" datatype="text">\n'
        '    <prop type="domain">it</prop>\n'
        "  </header>\n"
        "  <body>\n"
        '    <tu tuid="u1">\n'
        '      <prop type="x-status">draft</prop>\n'
        "      <note>a note</note>\n"
        '      <tuv xml:lang="en">\n        <seg>Hello</seg>\n      </tuv>\n'
        '      <tuv xml:lang="de">\n        <seg>Hallo</seg>\n      </tuv>\n'
        "    </tu>\n"
        "  </body>\n"
        "</tmx>\n"
    )


def test_empty_document_has_an_empty_body_and_an_empty_header(tmp_path):
    path = tmp_path / "empty.tmx"
    write(document(), path)
    text = path.read_text(encoding="utf-8")
    assert '<header creationtool="tesra"' in text and 'datatype="text"/>' in text
    assert text.endswith("  <body>\n  </body>\n</tmx>\n")


@pytest.mark.parametrize(
    ("extensions", "timestamp", "expected", "props"),
    [
        pytest.param({}, "", [("creationtool", "tesra"), ("creationtoolversion", "0.1"),
                              ("segtype", "sentence"), ("o-tmf", "tesra"), ("adminlang", "en"),
                              ("srclang", "en"), ("datatype", "text")], [], id="defaults"),
        pytest.param(
            {"tool_name": "T", "tool_version": "9", "segmentation": "paragraph",
             "translation_memory_format": "M", "admin_locale": "fr", "data_type": "html"},
            "20240101T000000Z",
            [("creationtool", "T"), ("creationtoolversion", "9"), ("segtype", "paragraph"),
             ("o-tmf", "M"), ("adminlang", "fr"), ("srclang", "en"), ("datatype", "html"),
             ("creationdate", "20240101T000000Z")],
            [], id="all-from-extensions",
        ),
        pytest.param({"tool_name": ""}, "2024-01-01 not a date",
                     [("creationtool", ""), ("creationtoolversion", "0.1"), ("segtype", "sentence"),
                      ("o-tmf", "tesra"), ("adminlang", "en"), ("srclang", "en"), ("datatype", "text"),
                      ("creationdate", "2024-01-01 not a date")],
                     [], id="empty-value-beats-default-and-date-verbatim"),
        pytest.param({"property.": "x", "property.b": "", "other": "y", "property.a": "1"}, "",
                     None, [("", "x"), ("b", ""), ("a", "1")], id="properties-in-order"),
    ],
)
def test_header(tmp_path, extensions, timestamp, expected, props):
    root = write(document(extensions=extensions, export_timestamp=timestamp), tmp_path / "h.tmx")
    header = root.find("header")
    if expected is not None:
        assert list(header.attrib.items()) == expected
    assert [(p.get("type"), p.text or "") for p in header] == props


@pytest.mark.parametrize(
    "fields",
    [{"extensions": {"tool_name": 3}}, {"extensions": {3: "x"}}, {"extensions": {"property.a": None}}],
)
def test_header_values_that_are_not_text_are_type_errors(tmp_path, fields):
    with pytest.raises(TypeError):
        export_tmx(document(**fields), tmp_path / "bad.tmx")
    assert not (tmp_path / "bad.tmx").exists() and leftovers(tmp_path) == []


# -- units ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("unit", "attributes", "props", "notes"),
    [
        pytest.param(Data(source="s"), {"tuid": "u"}, [], [], id="plain"),
        pytest.param(Data(source="s", extensions={"unit_id": ""}), {}, [], [], id="empty-unit-id"),
        pytest.param(Data(source="s", extensions={"unit_id": "real"}), {"tuid": "real"}, [], [],
                     id="unit-id-extension"),
        pytest.param(
            Data(source="s", meta=Meta(created="2024-01-02", updated="20240103T000000Z", usage_count=0,
                                       extensions={"change_id": "bob"})),
            {"tuid": "u", "creationdate": "2024-01-02", "changedate": "20240103T000000Z",
             "changeid": "bob", "usagecount": "0"},
            [], [], id="meta",
        ),
        pytest.param(Data(source="s", meta=Meta(created="", usage_count=None)), {"tuid": "u"}, [], [],
                     id="empty-meta"),
        pytest.param(
            Data(source="s", comments=[
                Comment(context="", origin=Origin(creator_id="ann", project="P")),
                Comment(context="second", origin=Origin(creator_id="zed", system="S")),
            ]),
            {"tuid": "u", "creationid": "ann"}, [("x-project", "P"), ("x-system", "S")], ["second"],
            id="comment-summary",
        ),
        pytest.param(
            Data(source="s", status=TranslationStatus.APPROVED,
                 previous_context=AdjacentContext(unit_id="", source="", target=""),
                 next_context=AdjacentContext(unit_id="n", source="ns", target=None),
                 extensions={"property.x-a": "1", "property.x-empty": "", "plain": "no"}),
            {"tuid": "u"},
            [("x-status", "approved"), ("x-next-id", "n"), ("x-next-source-text", "ns"), ("x-a", "1")],
            [], id="properties",
        ),
        pytest.param(Data(source="s", status=TranslationStatus.UNKNOWN), {"tuid": "u"}, [], [],
                     id="unknown-status"),
    ],
)
def test_unit_attributes_properties_and_notes(tmp_path, unit, attributes, props, notes):
    tu = write(document({"u": unit}), tmp_path / "u.tmx").find("body/tu")
    assert dict(tu.attrib) == attributes and list(tu.attrib) == list(attributes)
    assert [(p.get("type"), p.text) for p in tu.findall("prop")] == props
    assert [n.text for n in tu.findall("note")] == notes
    assert [child.tag for child in tu] == ["prop"] * len(props) + ["note"] * len(notes) + ["tuv"]


@pytest.mark.parametrize(
    ("target_locale", "unit", "variants"),
    [
        pytest.param("de", Data(source="s"), [("en", "s")], id="source-only"),
        pytest.param(None, Data(source="s", target="t"), [("en", "s")], id="no-target-locale"),
        pytest.param("de", Data(source="s", target=""), [("en", "s"), ("de", "")], id="empty-legacy"),
        pytest.param(
            "de",
            Data(source="s", target="t", targets={
                "de": TargetData(text="t2"), "fr": TargetData(text=None), "it": TargetData(text="i"),
            }),
            [("en", "s"), ("de", "t"), ("de", "t2"), ("it", "i")], id="legacy-then-entries",
        ),
    ],
)
def test_target_variants(tmp_path, target_locale, unit, variants):
    root = write(document({"u": unit}, target_locale=target_locale), tmp_path / "t.tmx")
    assert [(tuv.get(XML_LANG), tuv.find("seg").text or "") for tuv in root.iter("tuv")] == variants


@pytest.mark.parametrize("road", ["host", "native"])
def test_an_empty_target_is_written_not_dropped(tmp_path, road):
    # An empty translation is a translation: its tuv stays, unlike a missing one.
    units = {
        "legacy": Data(source="s", target=""),
        "entry": Data(source="s", targets={"de": TargetData(text="", status=TranslationStatus.TRANSLATED),
                                            "fr": TargetData(text=None)}),
    }
    path = tmp_path / "t.tmx"
    if road == "host":
        export_tmx(document(units), path)
    else:
        from tesra.parsers.interchange import try_native_base_export

        assert try_native_base_export(document(units), str(path), "tmx") == 2
    assert_well_formed(path)
    tus = etree.parse(str(path)).getroot().iter("tu")
    assert [[(tuv.get(XML_LANG), tuv.find("seg").text or "") for tuv in tu.iter("tuv")] for tu in tus] == [
        [("en", "s"), ("de", "")], [("en", "s"), ("de", "")]]


# -- inline codes --------------------------------------------------------------------


def test_pair_numbers_follow_the_order_of_the_pairs():
    tag_map = {
        "i1": tie("i1", TieType.I_OPEN, 4, "p2"),
        "b1": tie("b1", TieType.B_OPEN, 1, "p1"),
        "b2": tie("b2", TieType.B_CLOSE, 3, "p1"),
        "i2": tie("i2", TieType.I_CLOSE, 6, "p2"),
    }
    parts = [CodePart("b1"), TextPart("a"), CodePart("b2"), CodePart("i1"), TextPart("b"), CodePart("i2")]
    assert seg_xml("ab", parts, tag_map) == (
        '<seg><bpt i="0" type="bold"/>a<ept i="0"/><bpt i="1" type="italic"/>b<ept i="1"/></seg>'
    )


def test_equal_orders_keep_the_tag_map_order():
    tag_map = {"x": tie("x", TieType.B_OPEN, 0, "px"), "y": tie("y", TieType.I_OPEN, 0, "py"),
               "x2": tie("x2", TieType.B_CLOSE, 1, "px"), "y2": tie("y2", TieType.I_CLOSE, 1, "py")}
    seg = _build_seg("", [CodePart("y"), CodePart("x"), CodePart("x2"), CodePart("y2")], tag_map)
    assert [code.get("i") for code in seg] == ["1", "0", "0", "1"]


def test_a_container_pair_takes_a_number():
    tag_map = {
        "h1": tie("h1", TieType.CUSTOM_OPEN, 0, "h", original_name="hi", attributes={"type": "em"}),
        "h2": tie("h2", TieType.CUSTOM_CLOSE, 1, "h", original_name="hi"),
        "b1": tie("b1", TieType.B_OPEN, 2, "b"),
        "b2": tie("b2", TieType.B_CLOSE, 3, "b"),
    }
    parts = [CodePart("h1"), TextPart("x"), CodePart("h2"), CodePart("b1"), CodePart("b2")]
    assert seg_xml("x", parts, tag_map) == (
        '<seg><hi type="em">x</hi><bpt i="1" type="bold"/><ept i="1"/></seg>'
    )


def test_containers_nest_text_codes_and_tails():
    tag_map = {
        "h1": tie("h1", TieType.CUSTOM_OPEN, 0, "h1", original_name="hi", attributes={"x": "1"}),
        "br": tie("br", TieType.BR, 2),
        "h2": tie("h2", TieType.CUSTOM_CLOSE, 3, "h1", original_name="hi"),
    }
    parts = [TextPart("one "), CodePart("h1"), TextPart("two"), CodePart("br"), TextPart("three"),
             CodePart("h2"), TextPart(" four")]
    assert seg_xml("one twothree four", parts, tag_map) == (
        '<seg>one <hi x="1">two<ph x="2" type="lb"/>three</hi>'
        " four</seg>"
    )


@pytest.mark.parametrize(
    ("text", "parts", "tag_map"),
    [
        pytest.param(  # empty containers close themselves; an empty text run is content
            "", [CodePart("h1"), CodePart("h2"), CodePart("s1"), TextPart(""), CodePart("s2")],
            {"h1": tie("h1", TieType.CUSTOM_OPEN, 0, "h", original_name="hi"),
             "h2": tie("h2", TieType.CUSTOM_CLOSE, 1, "h", original_name="hi"),
             "s1": tie("s1", TieType.CUSTOM_OPEN, 2, "s", original_name="sub"),
             "s2": tie("s2", TieType.CUSTOM_CLOSE, 3, "s", original_name="sub")},
            id="empty-containers",
        ),
        pytest.param(  # codes of their own name without text, with empty text, with specials
            "a&b", [CodePart("c0"), TextPart("a&b"), CodePart("c1"), CodePart("c2")],
            {"c0": tie("c0", TieType.CUSTOM_STANDALONE, 0, original_name="ph", attributes={"x": 'q"\t\n\r<&>'}),
             "c1": tie("c1", TieType.CUSTOM_STANDALONE, 1, original_name="it", attributes={"pos": "begin"},
                       original_text=""),
             "c2": tie("c2", TieType.CUSTOM_STANDALONE, 2, original_name="ut", original_text="<x>\r&amp;")},
            id="empty-and-escaped",
        ),
        pytest.param(  # only codes: the seg has no text of its own
            "", [CodePart("b1"), CodePart("b2")],
            {"b1": tie("b1", TieType.B_OPEN, 0, "p"), "b2": tie("b2", TieType.B_CLOSE, 1, "p")},
            id="codes-only",
        ),
        pytest.param(  # a missing code leaves the plain text; a nested container with a stored i
            "one two", [TextPart("one "), CodePart("h1"), TextPart("two"), CodePart("gone"), CodePart("h2")],
            {"h1": tie("h1", TieType.CUSTOM_OPEN, 0, "h", original_name="hi", attributes={"i": "4", "x": "1"}),
             "h2": tie("h2", TieType.CUSTOM_CLOSE, 1, "h", original_name="hi")},
            id="missing-code",
        ),
    ],
)
def test_both_segment_renderers_agree(text, parts, tag_map):
    seg_xml(text, parts, tag_map)


@pytest.mark.parametrize("name", ["xml:space", "{urn:x}a", "1a", "n\u00e4me"])
def test_attribute_names_tmx_does_not_have_are_left_out(name):
    tag_map = {"c": tie("c", TieType.CUSTOM_STANDALONE, 0, original_name="ph", attributes={name: "v", "x": "1"})}
    assert _seg_markup("", [CodePart("c")], tag_map, None) == '<seg><ph x="1"/></seg>'


def test_codes_read_from_tmx_are_written_back_by_their_own_name():
    tag_map = {
        "c0": tie("c0", TieType.CUSTOM_OPEN, 0, "p0", original_name="bpt", attributes={"i": "5", "x": "2"},
                  original_text="{b}"),
        "c1": tie("c1", TieType.CUSTOM_CLOSE, 1, "p0", original_name="ept", attributes={"i": "5"},
                  original_text="{/b}"),
        "c2": tie("c2", TieType.CUSTOM_STANDALONE, 2, original_name="ph", attributes={"x": "7", "type": "t"},
                  original_text="<br/>"),
        "c3": tie("c3", TieType.CUSTOM_STANDALONE, 3, original_name="x"),
    }
    parts = [CodePart("c0"), TextPart("b"), CodePart("c1"), CodePart("c2"), CodePart("c3")]
    assert seg_xml("b", parts, tag_map) == (
        '<seg><bpt i="5" x="2">{b}</bpt>b<ept i="5">{/b}</ept><ph x="7" type="t">&lt;br/&gt;</ph>'
        '<ph x="3"/></seg>'
    )


def read_pair(first, pair_id, i, end_i=None):
    """A bpt and ept read from TMX with their i, under ``first`` and the next letter."""
    order = ord(first) - ord("a")
    return {
        first: tie(first, TieType.CUSTOM_OPEN, order, pair_id, original_name="bpt", attributes={"i": i}),
        chr(ord(first) + 1): tie(chr(ord(first) + 1), TieType.CUSTOM_CLOSE, order + 1, pair_id,
                                 original_name="ept", attributes={"i": end_i or i}),
    }


FOUR = [CodePart("a"), CodePart("b"), CodePart("c"), CodePart("d")]


@pytest.mark.parametrize(
    ("tag_map", "parts", "expected"),
    [
        pytest.param(  # codes without a pair are isolated: no i
            {"o": tie("o", TieType.B_OPEN, 3, original_text="<b>"),
             "c": tie("c", TieType.B_CLOSE, 5, original_text="</b>")},
            [CodePart("o"), CodePart("c")], [None, None], id="unpaired-is-isolated",
        ),
        pytest.param(  # the pair keeps 0 beside isolated codes
            {"u": tie("u", TieType.B_OPEN, 0, original_text="<b>"), "a": tie("a", TieType.I_OPEN, 1, "p"),
             "b": tie("b", TieType.I_CLOSE, 2, "p"), "v": tie("v", TieType.U_OPEN, 3, original_text="<u>")},
            [CodePart("u"), CodePart("a"), CodePart("b"), CodePart("v")], [None, "0", "0", None],
            id="pair-beside-unpaired",
        ),
        pytest.param(  # a pair opened and never closed, and a bpt of no pair, are isolated
            {"a": tie("a", TieType.B_OPEN, 1, original_text="<b>"),
             "b": tie("b", TieType.B_CLOSE, 1, original_text="</b>"),
             "p": tie("p", TieType.I_OPEN, 2, "q"),
             "s": tie("s", TieType.CUSTOM_OPEN, 4, original_name="bpt", attributes={"i": "0"})},
            [CodePart("a"), CodePart("b"), CodePart("p"), CodePart("s")], [None, None, None, None],
            id="lone-codes-are-isolated",
        ),
        pytest.param(  # TMX pairs keep the i they were read with
            {**read_pair("a", "p", "7"), **read_pair("c", "q", "1")}, FOUR, ["7", "7", "1", "1"], id="read-i-kept",
        ),
        pytest.param(  # one pair read with two i values
            read_pair("a", "p", "7", "8"), FOUR[:2], ["0", "0"], id="read-i-that-does-not-pair",
        ),
        pytest.param(  # two pairs under one i
            {**read_pair("a", "p", "1"), **read_pair("c", "q", "1")}, FOUR, ["0", "0", "1", "1"],
            id="read-i-shared-by-two-pairs",
        ),
        pytest.param(  # a pair of another format's codes beside it takes a number nobody has
            {**read_pair("a", "p", "7"), "c": tie("c", TieType.B_OPEN, 2, "q"), "d": tie("d", TieType.B_CLOSE, 3, "q")},
            FOUR, ["7", "7", "0", "0"], id="read-i-beside-a-pair-without",
        ),
    ],
)
def test_every_i_of_a_segment_names_one_pair(tag_map, parts, expected):
    seg = _build_seg("", parts, tag_map)
    assert [code.get("i") for code in seg] == expected


@pytest.mark.parametrize(
    ("parts", "message"),
    [
        ([CodePart("c1")], "TMX inline pair 'a' is not properly nested"),
        ([CodePart("o1"), CodePart("o2"), CodePart("c1"), CodePart("c2")],
         "TMX inline pair 'a' is not properly nested"),
        ([CodePart("o1"), CodePart("o2"), CodePart("c2")], "TMX inline pair 'a' is not closed"),
    ],
)
def test_container_nesting_errors(parts, message):
    tag_map = {
        "o1": tie("o1", TieType.CUSTOM_OPEN, 0, "a", original_name="hi"),
        "o2": tie("o2", TieType.CUSTOM_OPEN, 1, "b", original_name="hi"),
        "c2": tie("c2", TieType.CUSTOM_CLOSE, 2, "b", original_name="hi"),
        "c1": tie("c1", TieType.CUSTOM_CLOSE, 3, "a", original_name="hi"),
    }
    with pytest.raises(ValueError) as error:
        _build_seg("", parts, tag_map)
    assert str(error.value) == message


def test_dropped_markup_is_reported(caplog):
    tag_map = {"b1": tie("b1", TieType.B_OPEN, 0, "p"), "b2": tie("b2", TieType.B_CLOSE, 1, "p")}
    with caplog.at_level(logging.WARNING):
        # the text was edited after the parts were made: the plain text is written
        seg = _build_seg("new text", [CodePart("b1"), TextPart("old"), CodePart("b2")], tag_map, unit_id="u7")
        assert seg.text == "new text" and len(seg) == 0
        assert "'u7'" in caplog.text and "no longer spell" in caplog.text
        caplog.clear()
        seg = _build_seg("ab", [TextPart("a"), CodePart("gone"), TextPart("b")], tag_map, unit_id="u8")
    assert seg.text == "ab" and len(seg) == 0
    assert "'gone'" in caplog.text and "missing from the tag map" in caplog.text


def test_placeholder_token_counts_for_the_text_but_is_not_written():
    token = tie("ph", TieType.PLACEHOLDER_STANDALONE, 1, attributes={"tesra.placeholder.token": "{n}"})
    seg = _build_seg("a {n}", [TextPart("a "), CodePart("ph")], {"ph": token})
    assert etree.tostring(seg, encoding="unicode") == (
        '<seg>a <ph x="1" type="x-placeholder"/></seg>'
    )


# -- atomicity, cancellation, async, JSON --------------------------------------------


class _Units:
    """Units from a generator that fails at a chosen unit, recording its close."""

    def __init__(self, count, fail_at=None):
        self.count, self.fail_at, self.closed = count, fail_at, False

    def __iter__(self):
        return self

    def __next__(self):
        if not hasattr(self, "_it"):
            self._it = self._generate()
        return next(self._it)

    def _generate(self):
        for n in range(self.count):
            if n == self.fail_at:
                raise RuntimeError("unit source failed")
            yield f"u{n}", Data(source=f"s{n}")

    def close(self):
        self.closed = True


def streaming(items, target_locale="de") -> StreamingStructure:
    return StreamingStructure(source_locale="en", target_locale=target_locale, items=items)


@pytest.mark.parametrize("existing", [True, False])
def test_an_error_mid_stream_leaves_the_target_as_it_was(tmp_path, existing):
    path = tmp_path / "out.tmx"
    if existing:
        path.write_text("old", encoding="utf-8")
    units = _Units(20, fail_at=9)
    with pytest.raises(RuntimeError, match="unit source failed"):
        _export_tmx(streaming(units), path, None)
    assert units.closed
    assert (path.read_text(encoding="utf-8") == "old") if existing else not path.exists()
    assert leftovers(tmp_path) == []


def test_a_bad_segment_abandons_the_file(tmp_path):
    path = tmp_path / "out.tmx"
    path.write_text("old", encoding="utf-8")
    bad = Data(source="", tags=Tags(
        source_tag_map={"c": tie("c", TieType.CUSTOM_CLOSE, 0, "a", original_name="hi")},
        source_parts=[CodePart("c")],
    ))
    with pytest.raises(ValueError, match="not properly nested"):
        export_tmx(document({"ok": Data(source="fine"), "bad": bad}), path)
    assert path.read_text(encoding="utf-8") == "old" and leftovers(tmp_path) == []


def test_a_set_token_returns_without_output(tmp_path):
    path = tmp_path / "out.tmx"
    path.write_text("old", encoding="utf-8")
    token = threading.Event()
    token.set()
    units = _Units(5)
    assert _export_tmx(streaming(units), path, token) is None
    assert path.read_text(encoding="utf-8") == "old" and leftovers(tmp_path) == [] and units.closed


def test_bad_arguments_are_refused_before_writing(tmp_path):
    with pytest.raises(TypeError):
        export_tmx({"u": Data(source="s")}, tmp_path / "x.tmx")
    with pytest.raises(TypeError):
        export_tmx(document(), tmp_path / "x.tmx", resolve_placeholders=1)
    with pytest.raises(TypeError):
        export_tmx_async("not a document", tmp_path / "x.tmx")  # at the call, before any await
    assert list(tmp_path.iterdir()) == []


def test_async_export_writes_the_same_file(tmp_path):
    doc = document({"u": Data(source="s", target="t")})
    export_tmx(doc, tmp_path / "blocking.tmx")
    asyncio.run(export_tmx_async(doc, tmp_path / "async.tmx"))
    assert_well_formed(tmp_path / "async.tmx")
    assert (tmp_path / "async.tmx").read_bytes() == (tmp_path / "blocking.tmx").read_bytes()


def test_cancelling_the_async_export_leaves_no_file(tmp_path):
    path = tmp_path / "out.tmx"
    path.write_text("old", encoding="utf-8")
    started, release = threading.Event(), threading.Event()

    def units():
        yield "u0", Data(source="s")
        started.set()
        release.wait(10)
        for n in range(1, 1000):
            yield f"u{n}", Data(source="s")

    async def main():
        task = asyncio.create_task(export_tmx_async(streaming(units()), path))
        await asyncio.to_thread(started.wait, 10)
        task.cancel()
        await asyncio.sleep(0.05)
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert path.read_text(encoding="utf-8") == "old" and leftovers(tmp_path) == []


def test_from_json_matches_the_direct_export(tmp_path):
    doc = document({
        "a": Data(source="one", target="eins", status=TranslationStatus.TRANSLATED),
        "b": Data(source="two", comments=[Comment(context="n")]),
    })
    write_document_json(doc, tmp_path / "doc.json", resolve_placeholders=True)
    export_tmx_from_json(tmp_path / "doc.json", tmp_path / "from_json.tmx")
    export_tmx(doc, tmp_path / "direct.tmx")
    assert_well_formed(tmp_path / "from_json.tmx")
    assert (tmp_path / "from_json.tmx").read_bytes() == (tmp_path / "direct.tmx").read_bytes()
    with pytest.raises(OSError):
        export_tmx_from_json(tmp_path / "missing.json", tmp_path / "never.tmx")
    assert not (tmp_path / "never.tmx").exists()


# -- reading the output back ---------------------------------------------------------


def test_written_units_read_back_the_same(tmp_path):
    units = {
        "u1": Data(
            source="Click here", target="Hier klicken", status=TranslationStatus.REVIEWED,
            comments=[Comment(context="first note"), Comment(context="second note")],
            extensions={"property.x-custom": "v"},
            meta=Meta(created="20240101T000000Z", usage_count=3),
        ),
        "u2": Data(source="A & <B>", targets={"fr": TargetData(text="Ä & <B>")}),
    }
    path = tmp_path / "round.tmx"
    write(document(units), path)
    back = tesra.parse.tmx(str(path))
    assert list(back.data) == ["u1", "u2"]
    first, second = back.data["u1"], back.data["u2"]
    assert (first.source, first.targets["de"].text, first.status) == (
        "Click here", "Hier klicken", TranslationStatus.REVIEWED,
    )
    assert [c.context for c in first.comments] == ["first note", "second note"]
    assert first.extensions["property.x_custom"] == "v"
    assert (first.meta.usage_count, first.meta.created) == (3, "20240101T000000Z")
    assert (second.source, second.targets["fr"].text) == ("A & <B>", "Ä & <B>")


def _own_layout(header_children: str, unit: str) -> str:
    """A TMX file as this writer lays it out."""
    header = '<header creationtool="T" creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" ' \
        'srclang="en" datatype="plaintext"'
    header += f">{header_children}\n  </header>" if header_children else "/>"
    return f"<?xml version='1.0' encoding='UTF-8'?>\n<tmx version=\"1.4\">\n  {header}\n  <body>{unit}\n  </body>\n</tmx>\n"


def _tu(attributes: str, children: str, target: str) -> str:
    return (f'\n    <tu tuid="1"{attributes}>{children}\n      <tuv xml:lang="en">\n        <seg>s</seg>\n      </tuv>'
            f'\n      <tuv xml:lang="de">{target}\n      </tuv>\n    </tu>')


_SEG = "\n        <seg>d</seg>"


# What a TMX file holds comes back as it was written, on every road that
# writes TMX: a property's type, every header note, a unit's last usage,
# a target variant's own notes and properties, the i pairing bpt and ept.
@pytest.mark.parametrize("header, unit", [
    pytest.param("", _tu("", '\n      <prop type="x-FileName">f</prop>\n      <prop type="Txt::Id">7</prop>', _SEG),
                 id="unit-property-types"),
    pytest.param('\n    <prop type="x-Project Name">p</prop>\n    <prop type="client">c</prop>', _tu("", "", _SEG),
                 id="header-property-types"),
    pytest.param('\n    <note>first</note>\n    <prop type="note">a prop</prop>\n    <note>second</note>'
                 '\n    <note>third</note>', _tu("", "", _SEG), id="header-notes"),
    pytest.param("", _tu(' usagecount="2" lastusagedate="20240102T030405Z"', "", _SEG), id="last-usage"),
    pytest.param("", _tu("", "", '\n        <prop type="x-Reviewer">R</prop>\n        <prop type="kind">k</prop>'
                         '\n        <note>checked</note>\n        <note>twice</note>' + _SEG), id="variant-metadata"),
    pytest.param("", _tu("", "", '\n        <seg><bpt i="1">&lt;b&gt;</bpt>d<ept i="1">&lt;/b&gt;</ept>'
                         '<bpt i="5">&lt;i&gt;</bpt>e<ept i="5">&lt;/i&gt;</ept></seg>'), id="read-i"),
    pytest.param('\n    <prop type="plain">p</prop>', _tu("", '\n      <prop type="x_status_text">t</prop>', _SEG),
                 id="types-already-keys"),
    # props read into fields: the status, neighbours, origin, context key, domain, notes
    pytest.param("", _tu("", '\n      <prop type="Status">Final</prop>\n      <prop type="x-previous-source">p</prop>'
                         '\n      <prop type="x-Project">P</prop>\n      <prop type="X-System">S</prop>'
                         '\n      <prop type="x-key">k</prop>\n      <prop type="X-Domain">law</prop>'
                         '\n      <prop type="x-Note">a prop</prop>\n      <note>a note</note>', _SEG),
                 id="field-property-types"),
    pytest.param("", _tu("", '\n      <prop type="x-domain">IT</prop>', _SEG), id="domain"),
    pytest.param("", _tu("", '\n      <prop type="x-status">pending</prop>\n      <prop type="x-context">c</prop>'
                         '\n      <prop type="comment">one</prop>\n      <prop type="note">two</prop>', _SEG),
                 id="unknown-status-word-and-context"),
    pytest.param("", _tu("", '\n      <prop type="x-status"> approved </prop>', _SEG), id="status-word-spaced"),
    pytest.param("", _tu("", '\n      <prop type="x-status">geprüft</prop>', _SEG), id="status-word-not-ascii"),
])
def test_what_a_tmx_holds_is_written_back(tmp_path, header, unit):
    from tesra import convert, stream

    source = tmp_path / "in.tmx"
    source.write_text(_own_layout(header, unit), encoding="utf-8")
    expected = source.read_bytes()
    document = tesra.parse.tmx(str(source))
    write(document, tmp_path / "engine.tmx")
    _export_tmx(prepare_export_document(document, resolve_placeholders=True, refused_as_text=True),
                tmp_path / "host.tmx", None)
    convert.tmx_to_tmx(str(source), str(tmp_path / "converted.tmx"))
    tesra.write.tmx(stream.tmx(str(source)), str(tmp_path / "streamed.tmx"))
    for road in ("engine", "host", "converted", "streamed"):
        assert (tmp_path / f"{road}.tmx").read_bytes() == expected, road
    assert tesra.parse.tmx(str(tmp_path / "engine.tmx")).data == document.data


def test_a_changed_field_is_written_from_the_field(tmp_path):
    """A status, project or comment set anew is written as the model holds
    it, under the type its prop was read with."""
    from tesra.data.structure import Origin

    source = tmp_path / "in.tmx"
    source.write_text(_own_layout("", _tu("", '\n      <prop type="Status">Final</prop>\n      <prop type="x-Project">P'
                                           '</prop>\n      <prop type="x-Note">a prop</prop>', _SEG)), encoding="utf-8")
    document = tesra.parse.tmx(str(source))
    unit = document.data["1"]
    unit.status = TranslationStatus.DRAFT
    unit.comments = [Comment(context="new", origin=Origin(project="Q"))]
    write(document, tmp_path / "engine.tmx")
    _export_tmx(prepare_export_document(document, resolve_placeholders=True, refused_as_text=True),
                tmp_path / "host.tmx", None)
    expected = _own_layout("", _tu("", '\n      <prop type="Status">draft</prop>\n      <prop type="x-Project">Q</prop>'
                                   '\n      <note>new</note>', _SEG))
    for road in ("engine", "host"):
        assert (tmp_path / f"{road}.tmx").read_text(encoding="utf-8") == expected, road


def test_inline_codes_read_back_and_write_again_the_same():
    tag_map = {
        "h1": tie("h1", TieType.CUSTOM_OPEN, 0, "h", original_name="hi", attributes={"type": "em"}),
        "b1": tie("b1", TieType.B_OPEN, 1, "p"),
        "br": tie("br", TieType.BR, 2),
        "b2": tie("b2", TieType.B_CLOSE, 3, "p"),
        "h2": tie("h2", TieType.CUSTOM_CLOSE, 4, "h", original_name="hi"),
    }
    parts = [TextPart("Click "), CodePart("h1"), CodePart("b1"), TextPart("here"), CodePart("br"),
             CodePart("b2"), CodePart("h2"), TextPart(" now")]
    written = _build_seg("Click here now", parts, tag_map)
    text, read_map, read_parts = TmxTagParser().parse(etree.fromstring(etree.tostring(written)))
    assert text == "Click here now"
    codes = [read_map[part.ref] for part in read_parts if type(part) is CodePart]
    assert [(code.original_name, str(code.type)) for code in codes] == [
        ("hi", "custom.open"), ("bpt", "custom.open"), ("ph", "custom.standalone"),
        ("ept", "custom.close"), ("hi", "custom.close"),
    ]
    assert codes[1].pair_id == codes[3].pair_id != codes[0].pair_id == codes[4].pair_id
    again = _build_seg(text, read_parts, read_map)
    assert etree.tostring(again) == etree.tostring(written)


def test_the_write_api_routes_tmx_here(tmp_path):
    path = tmp_path / "api.tmx"
    tesra.parse.write.tmx(document({"u": Data(source="s", target="t")}), str(path))
    assert_well_formed(path)
    assert tesra.parse.tmx(str(path)).data["u"].targets["de"].text == "t"


@pytest.mark.parametrize(
    ("units", "where"),
    [
        ({"u": Data(source="bell \x07")}, ", unit 'u'"),
        ({"a": Data(source="ok"), "b": Data(source="s", target="\ufffe")}, ", unit 'b'"),
        ({"c": Data(source="s", comments=[Comment(context="nul \x00")])}, ", unit 'c'"),
    ],
)
def test_hostile_text_fails_cleanly(tmp_path, units, where):
    path = tmp_path / "out.tmx"
    with pytest.raises(ValueError) as error:
        export_tmx(document(units), path)
    assert str(error.value) == f"{str(path)!r}{where}: text holds a character XML 1.0 does not allow"
    assert not path.exists() and leftovers(tmp_path) == []


# -- units rendered as one string against the writer's own ---------------------------

_AWKWARD_TEXTS = ["plain", "", "AT&T", "a & b < c > d", 'say "hi"', "tab\there", "two\nlines", "cr\rlf",
                  "é€😀\x7f\x85", "]]>"]


class _Text(str):
    pass


def mixed_units() -> dict:
    """Units of every shape a tu takes: awkward texts in each attribute,
    property, note and variant, and inline codes (paired, lone, containers)."""
    codes = {
        "b": tie("b", TieType.I_OPEN, 0, pair_id="p"), "e": tie("e", TieType.I_CLOSE, 2, pair_id="p"),
        "x": tie("x", TieType.BR, 1), "h1": tie("h1", TieType.I_OPEN, 3, pair_id="h", original_name="hi"),
        "h2": tie("h2", TieType.I_CLOSE, 4, pair_id="h", original_name="hi"),
    }
    parts = [TextPart("a<"), CodePart("b"), TextPart("&b"), CodePart("e"), CodePart("x"),
             CodePart("h1"), TextPart('"c"'), CodePart("h2")]
    units = {}
    for n, text in enumerate(_AWKWARD_TEXTS):
        units[f"plain {text}"] = Data(source=text, target=text, status=list(TranslationStatus)[n % 6])
        units[f"fields {n}"] = Data(
            source="s", extensions={"unit_id": text, f"property.{text or 'p'}": text},
            meta=Meta(created=text, updated=text, usage_count=n, extensions={"change_id": text}),
            comments=[Comment(context=text, origin=Origin(creator_id=text, project=text, system=text))],
            previous_context=AdjacentContext(unit_id=text, source=text, target=text),
            # a language is written as a well-formed tag: awkward texts are no language
            targets={"fr": TargetData(text=text)},
        )
    # Values of a str subclass are left to the writer itself, between units written as strings.
    units["subclass"] = Data(source="s", meta=Meta(created=_Text("2024")), comments=[Comment(context=_Text("n"))])
    units["coded"] = Data(
        source='a<&b"c"', target='a<&b"c"',
        tags=Tags(source_tag_map=codes, source_parts=parts, target_tag_map=codes, target_parts=parts),
        targets={"it": TargetData(text='a<&b"c"', tags=TargetTags(tag_map=codes, parts=parts))},
    )
    return units


@pytest.mark.parametrize("target_locale", ["de", None])
def test_units_as_one_string_match_the_writer(tmp_path, monkeypatch, target_locale):
    doc = document(mixed_units(), target_locale=target_locale)
    write(doc, tmp_path / "fast.tmx")
    monkeypatch.setattr(tmx_module, "_tu_markup", lambda *arguments: None)
    write(doc, tmp_path / "general.tmx")
    fast = (tmp_path / "fast.tmx").read_text(encoding="utf-8")
    assert fast == (tmp_path / "general.tmx").read_text(encoding="utf-8")
    assert fast.count("<tu ") + fast.count("<tu>") == len(mixed_units())
