"""The inline tag parser of XLIFF segments."""

from __future__ import annotations

import pytest
from lxml import etree

from tesra.data.structure import CodePart, TextPart
from tesra.parsers.xliff.tags import XliffTagParser

P = XliffTagParser()


def parse(xml: str):
    return P.parse(etree.fromstring(xml))


def codes(tag_map):
    return [(c.id, str(c.type), c.position, c.order, c.pair_id) for c in tag_map.values()]


def test_parse_fast_plain_and_empty():
    element = etree.fromstring("<source>Hello</source>")
    assert P.parse_fast(element) == ("Hello", {}, [])
    assert P.parse(element) == ("Hello", {}, [TextPart("Hello")])
    assert P.parse_fast(etree.fromstring("<source/>")) == ("", {}, [])


def test_bold_container():
    text, tag_map, parts = parse('<source>A <g id="1" ctype="bold">B</g> C</source>')
    assert text == "A B C"
    assert codes(tag_map) == [("c0", "b.open", 2, 0, "p0"), ("c1", "b.close", 3, 1, "p0")]
    # The container's text is segment text: the codes do not carry it again.
    assert tag_map["c0"].original_name == "g" and tag_map["c0"].original_text is None
    assert tag_map["c1"].original_text is None
    assert parts == [TextPart("A "), CodePart("c0"), TextPart("B"), CodePart("c1"), TextPart(" C")]


@pytest.mark.parametrize("syntax", ["native", "xliff-1.2", "tmx-1.4"])
def test_container_text_rendered_once(tmp_path, syntax):
    import tesra
    from tesra.types import TagSyntax

    path = tmp_path / "g.xlf"
    path.write_text(
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="f" source-language="en" datatype="plaintext"><body>'
        '<trans-unit id="u"><source>Open <g id="1" ctype="bold">this</g> now</source></trans-unit>'
        "</body></file></xliff>",
        encoding="utf-8",
    )
    document = tesra.parse.xliff(str(path), include_tags=True, tag_syntax=TagSyntax(syntax), progress=False)
    source = document.data["u"].source
    assert source.count("this") == 1 and source.startswith("Open <") and source.endswith("> now")


@pytest.mark.parametrize(
    "attrs, kind",
    [('ctype="X-BOLD"', "b"), ('type="italic"', "i"), ('ctype="fmt:emphasis"', "em"),
     ('ctype="strong"', "strong"), ('ctype="link"', "custom")],
)
def test_container_types(attrs, kind):
    _, tag_map, _ = parse(f"<source><g {attrs}>x</g></source>")
    assert [str(c.type) for c in tag_map.values()] == [f"{kind}.open", f"{kind}.close"]


def test_atomic_codes_and_pairs():
    text, tag_map, _ = parse(
        '<source>a<ph id="1">{0}</ph>b<bpt id="2">&lt;b&gt;</bpt>c<ept id="2">&lt;/b&gt;</ept>'
        '<it pos="open">x</it><x/></source>'
    )
    assert text == "abc"
    assert codes(tag_map) == [
        ("c0", "custom.standalone", 1, 0, "p0"),
        ("c1", "custom.open", 2, 1, "p1"),
        ("c2", "custom.close", 3, 2, "p1"),
        ("c3", "custom.open", 3, 3, None),
        ("c4", "custom.standalone", 3, 4, None),
    ]
    assert tag_map["c0"].original_text == "{0}"


# An isolated code opens or closes what its pos says (XLIFF's open/close,
# TMX's begin/end), keeps its content and ctype, and pairs with nothing,
# not even a code of its id.
@pytest.mark.parametrize(
    ("pos", "kind"),
    [("open", "custom.open"), ("Begin", "custom.open"), ("close", "custom.close"), ("end", "custom.close"),
     ("", "custom.standalone"), ("middle", "custom.standalone")],
)
def test_isolated_code_reads_as_a_lone_code_of_its_position(tmp_path, pos, kind):
    import tesra

    source = (f'<source>a<it id="1" pos="{pos}" ctype="italic">&lt;I&gt;</it>b'
              '<bpt id="1">&lt;b&gt;</bpt>c<ept id="1">&lt;/b&gt;</ept></source>')
    path = tmp_path / "it.xlf"
    path.write_text('<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f" '
                    f'source-language="en" datatype="plaintext"><body><trans-unit id="u">{source}</trans-unit>'
                    "</body></file></xliff>", encoding="utf-8")
    tags = tesra.parse.xliff(str(path), progress=False).data["u"].tags
    for tag_map in (parse(source)[1], tags.source_tag_map):  # host and engine
        lone = tag_map["c0"]
        assert (str(lone.type), lone.pair_id, lone.original_text, lone.attributes.get("ctype")) == (
            kind, None, "<I>", "italic")
        assert tag_map["c1"].pair_id == tag_map["c2"].pair_id is not None


def test_empty_g_gives_two_codes_at_one_position():
    _, tag_map, _ = parse("<source>a<g/>b</source>")
    assert codes(tag_map) == [("c0", "custom.open", 1, 0, "p0"), ("c1", "custom.close", 1, 1, "p0")]


def test_containers_sharing_ctype_are_separate_pairs():
    _, tag_map, _ = parse('<source><g ctype="bold">a</g><g ctype="bold">b</g><x ctype="bold"/></source>')
    assert [c.pair_id for c in tag_map.values()] == ["p0", "p0", "p1", "p1", None]


def test_container_and_code_sharing_an_id_are_separate_pairs():
    _, tag_map, _ = parse('<source><g id="1">a</g><x id="1"/><x id="1"/></source>')
    pairs = [c.pair_id for c in tag_map.values()]
    assert pairs[0] == pairs[1] and pairs[2] not in pairs[:2]


def test_comments_and_pis_are_skipped_with_their_tails():
    text, tag_map, parts = parse("<source>a<!-- c -->b<?pi x?>c<g>d<!-- e -->f</g></source>")
    assert text == "abcdf"
    assert len(tag_map) == 2 and "".join(p.value for p in parts if type(p) is TextPart) == text


def test_foreign_elements():
    text, tag_map, _ = parse(
        '<source xmlns:f="urn:f">a<f:bx>in</f:bx><f:bx/><f:span/></source>'
    )
    assert text == "ain"
    assert [str(c.type) for c in tag_map.values()] == [
        "custom.open", "custom.close", "custom.open", "custom.standalone"
    ]
    assert tag_map["c0"].original_name == "f:bx" and tag_map["c0"].attribute_data


def test_qualified_attribute_names():
    _, tag_map, _ = parse(
        '<source xmlns="urn:d" xmlns:f="urn:f"><x f:a="1" xml:space="preserve" b="2"/></source>'
    )
    assert tag_map["c0"].attributes == {"f:a": "1", "xml:space": "preserve", "b": "2"}


def test_writer_style_codes_read_back_custom():
    _, tag_map, _ = parse(
        '<source><bx id="1" rid="r1" ctype="bold"/>t<ex id="2" rid="r1"/><x id="3"/></source>'
    )
    assert codes(tag_map) == [
        ("c0", "custom.open", 0, 0, "p0"),
        ("c1", "custom.close", 1, 1, "p0"),
        ("c2", "custom.standalone", 1, 2, "p1"),
    ]
