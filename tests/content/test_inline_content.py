"""Inline content: records, segment validation, segments from legacy parts, renderers."""

import dataclasses
import html.parser
import xml.etree.ElementTree as ET

import pytest

from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.types import (
    ConversionDiagnostic,
    ConversionOutcome,
    ConversionReport,
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    iter_rendered,
    legacy_parts_match_text,
    render_segment,
    segment_from_legacy,
)

K = InlineCodeKind
S = InlineSemantic
T = TagSyntax
P = UnsupportedTagPolicy


def code(id="1", kind=K.STANDALONE, semantic=S.GENERIC, pair_id=None, *, syntax=T.HTML,
         name="span", attributes=(), payload=None, equiv=None):
    native = NativeCode(syntax, name, None, tuple(attributes), payload, equiv)
    return InlineCode(id, kind, semantic, pair_id, None, 0, 0, native)


def attrs(*pairs):
    return tuple(TagAttribute(None, n, v) for n, v in pairs)


def one(c, *, before="", after=""):
    parts = ([TextPart(before)] if before else []) + [CodePart("c")] + ([TextPart(after)] if after else [])
    return Segment(parts, {"c": c})


# -- records -----------------------------------------------------------------


def test_records_are_frozen_checked_values():
    a = NativeCode(T.HTML, "b", attributes=(TagAttribute(None, "class", "x"),))
    assert a == NativeCode(T.HTML, "b", None, (TagAttribute(None, "class", "x"),))
    assert hash(a) == hash(NativeCode(T.HTML, "b", attributes=(TagAttribute(None, "class", "x"),)))
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "i"
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError, match="^tesra.types.content.TagSyntax object expected; got str$"):
        NativeCode("html", "b")
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        NativeCode(T.HTML, "b", payload=3)
    with pytest.raises(TypeError, match="^tuple object expected; got list$"):
        NativeCode(T.HTML, "b", attributes=[])
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        InlineCode("1", K.OPEN, S.GENERIC, None, None, "0", 0, a)
    assert ConversionReport().is_exact
    diagnostic = ConversionDiagnostic("1", T.HTML, T.DOCX, ConversionOutcome.DROPPED, "dropped")
    assert not ConversionReport((diagnostic,)).is_exact
    assert ConversionOutcome.PLACEHOLDER == UnsupportedTagPolicy.PLACEHOLDER == "placeholder"
    assert ConversionOutcome.PLACEHOLDER is not UnsupportedTagPolicy.PLACEHOLDER
    with pytest.raises(TypeError):
        hash(Segment())
    assert Segment().parts is not Segment().parts


# -- validate and plain_text ---------------------------------------------------

OPEN = code("1", K.OPEN, pair_id="p")
CLOSE = code("2", K.CLOSE, pair_id="p")


@pytest.mark.parametrize(
    "parts, codes, message",
    [
        ([], {}, None),
        ([], {"k": OPEN}, "Inline codes are not referenced by parts: k"),
        ([CodePart("a"), CodePart("a")], {"a": code()}, "Inline code 'a' is referenced more than once"),
        ([CodePart("a")], {}, "Inline code reference 'a' is dangling"),
        ([CodePart("a")], {"a": None}, "Inline code reference 'a' is dangling"),
        ([CodePart("it's")], {}, "Inline code reference \"it's\" is dangling"),
        ([], {"b": code(), "a": code(), "B": code()}, "Inline codes are not referenced by parts: B, a, b"),
        ([CodePart("o"), TextPart("x"), CodePart("c")], {"o": OPEN, "c": CLOSE}, None),
        ([CodePart("o"), CodePart("o2")], {"o": OPEN, "o2": code("3", K.OPEN, pair_id="p")},
         "Inline pair 'p' is incomplete"),
        ([CodePart("c")], {"c": CLOSE}, "Inline pair 'p' is incomplete"),
        ([CodePart("s")], {"s": code(pair_id="p")}, None),
        ([CodePart("o")], {"o": code(kind=K.OPEN)}, None),
        ([CodePart("y"), CodePart("x")],
         {"x": code(kind=K.OPEN, pair_id="px"), "y": code(kind=K.CLOSE, pair_id="py")},
         "Inline pair 'py' is incomplete"),
    ],
)
def test_validate(parts, codes, message):
    segment = Segment(parts, codes)
    if message is None:
        segment.validate()
    else:
        with pytest.raises(TagIntegrityError, match="^" + message.replace("(", r"\(") + "$"):
            segment.validate()
    assert segment.parts == parts and segment.codes == codes


def test_validate_and_plain_text_refuse_foreign_parts():
    with pytest.raises(TypeError):
        Segment(["x"], {}).validate()
    with pytest.raises(TypeError):
        Segment([CodePart("a")], {"a": "not a code"}).validate()
    with pytest.raises(TypeError):
        Segment([1], {}).plain_text


def test_plain_text():
    segment = Segment(
        [TextPart("a"), CodePart("e"), CodePart("n"), CodePart("missing"), TextPart("b")],
        {"e": code(equiv="[x]"), "n": code()},
    )
    assert segment.plain_text == "a[x]b"
    assert Segment().plain_text == ""


# -- segments from legacy parts --------------------------------------------------


def tie(id, type, **kw):
    return TieData(id=id, type=type, **kw)


TOKEN = "{tp_P0}"


@pytest.mark.parametrize(
    "text, parts, tag_map, expected",
    [
        ("ab", [TextPart("a"), CodePart("x"), TextPart("b")], {}, True),
        ("a b", [TextPart("a"), TextPart("b")], None, False),
        (f"n {TOKEN}", [TextPart("n "), CodePart("p")],
         {"p": tie("p", TieType.PLACEHOLDER_STANDALONE, attributes={"tesra.placeholder.token": TOKEN})}, True),
        (f"n {TOKEN}", [TextPart("n "), CodePart("p")], None, False),
        ("", [], None, True),
    ],
)
def test_legacy_parts_match_text(text, parts, tag_map, expected):
    assert legacy_parts_match_text(text, parts, tag_map) is expected


def test_legacy_parts_match_text_checks_types():
    with pytest.raises(TypeError):
        legacy_parts_match_text(1, [])
    with pytest.raises(TypeError):
        legacy_parts_match_text("a", ["a"])


@pytest.mark.parametrize(
    "call",
    [
        lambda tag_map: legacy_parts_match_text("ab", [TextPart("a"), CodePart("x"), TextPart("b")], tag_map),
        lambda tag_map: segment_from_legacy(
            "ab", [TextPart("a"), CodePart("x"), TextPart("b")], tag_map, syntax=T.HTML
        ),
    ],
    ids=["match_text", "segment"],
)
@pytest.mark.parametrize(
    "tag_map, expected",
    [({"x": "not a tie"}, "tesra.data.tag_types.TieData"),
     (["x"], "dict or None")],
)
def test_legacy_tag_map_values_must_be_ties(call, tag_map, expected):
    with pytest.raises(TypeError, match=expected):
        call(tag_map)


def test_segment_from_legacy_plain_cases():
    tag_map = {"x": tie("1", TieType.BR)}
    assert segment_from_legacy("", [], tag_map, syntax=T.HTML) == Segment()
    assert segment_from_legacy("hi", [], tag_map, syntax=T.HTML) == Segment([TextPart("hi")], {})
    # The text was edited after the parts were made: the parts are stale.
    stale = segment_from_legacy("new", [TextPart("old"), CodePart("x")], tag_map, syntax=T.HTML)
    assert stale == Segment([TextPart("new")], {})
    with pytest.raises(TypeError):
        segment_from_legacy("a", [], {}, syntax="html")
    with pytest.raises(TypeError, match="^dict object expected; got NoneType$"):
        segment_from_legacy("a", [TextPart("a")], None, syntax=T.HTML)


def test_segment_from_legacy_builds_codes():
    tag_map = {
        "o": tie("1", TieType.B_OPEN, pair_id="p", original_name="b", original_text="<b>",
                 attributes={"xid": "", "i": "3", "tesra.placeholder.kind": "x", "class": "k",
                             "equiv-text": "*"}),
        "c": tie("2", TieType.B_CLOSE, pair_id="p", position=4, order=1),
        "a": tie("3", TieType.ABBR_OPEN, attributes={"xid": "x9"}),
        "ac": tie("4", TieType.ABBR_CLOSE, attributes={"i": ""}),
    }
    parts = [CodePart("o"), TextPart("bold"), CodePart("c"), CodePart("a"), CodePart("ac")]
    segment = segment_from_legacy("bold", parts, tag_map, syntax=T.TMX_14)
    assert list(segment.codes) == ["o", "c", "a", "ac"]
    o, c, a, ac = segment.codes.values()
    assert (o.id, o.kind, o.semantic, o.pair_id, o.alignment_id) == ("1", K.OPEN, S.STRONG, "p", "3")
    assert o.native == NativeCode(
        T.TMX_14, "b", None,
        (TagAttribute(None, "xid", ""), TagAttribute(None, "i", "3"), TagAttribute(None, "class", "k"),
         TagAttribute(None, "equiv-text", "*")),
        "<b>", "*",
    )
    assert (c.kind, c.native.name, c.text_offset, c.order, c.alignment_id) == (K.CLOSE, "b", 4, 1, None)
    assert (a.semantic, a.alignment_id) == (S.GENERIC, "x9")
    assert ac.alignment_id == ""
    segment.parts.append(TextPart("more"))
    assert len(parts) == 5 and segment.parts[0] is parts[0]


def test_segment_from_legacy_raises_on_broken_current_parts():
    tag_map = {"x": tie("1", TieType.BR), "y": tie("2", TieType.BR)}
    with pytest.raises(TagIntegrityError, match="^Inline codes are not referenced by parts: y$"):
        segment_from_legacy("ab", [TextPart("a"), CodePart("x"), TextPart("b")], tag_map, syntax=T.HTML)


@pytest.mark.parametrize(
    "tie_type, kind, semantic, name",
    [
        (TieType.STRONG_OPEN, K.OPEN, S.STRONG, "strong"),
        (TieType.EM_CLOSE, K.CLOSE, S.EMPHASIS, "em"),
        (TieType.I_OPEN, K.OPEN, S.EMPHASIS, "i"),
        (TieType.A_OPEN, K.OPEN, S.LINK, "a"),
        (TieType.ABBR_CLOSE, K.CLOSE, S.GENERIC, "abbr"),
        (TieType.BR, K.STANDALONE, S.LINE_BREAK, "br"),
        (TieType.IMG, K.STANDALONE, S.IMAGE, "img"),
        (TieType.VAR_OPEN, K.OPEN, S.VARIABLE, "var"),
        (TieType.WBR, K.STANDALONE, S.GENERIC, "wbr"),
        (TieType.CUSTOM_STANDALONE, K.STANDALONE, S.GENERIC, "custom"),
        (TieType.PLACEHOLDER_STANDALONE, K.STANDALONE, S.GENERIC, "placeholder"),
    ],
)
def test_tie_type_mapping(tie_type, kind, semantic, name):
    segment = segment_from_legacy("", [CodePart("k")], {"k": tie("1", tie_type)}, syntax=T.HTML)
    c = segment.codes["k"]
    assert (c.kind, c.semantic, c.native.name) == (kind, semantic, name)


# -- renderers -------------------------------------------------------------------


def test_text_escaping_per_destination():
    segment = Segment([TextPart("a & <b> \"q\" 'q'")], {})
    escaped = "a &amp; &lt;b&gt; \"q\" 'q'"
    for syntax in (T.HTML, T.TMX_14, T.XLIFF_12, T.XLIFF_20, T.XLIFF_21, T.IDML):
        assert render_segment(segment, syntax, native_syntax=T.HTML) == escaped
    for syntax in (T.DOCX, T.PPTX):
        assert render_segment(segment, syntax, native_syntax=T.HTML) == segment.parts[0].value
    assert render_segment(segment, T.NATIVE, native_syntax=T.NATIVE) == segment.parts[0].value


B_OPEN = code("1", K.OPEN, S.STRONG, "p", name="b", payload="<b>", equiv='"')
B_CLOSE = code("2", K.CLOSE, S.STRONG, "p", name="b", payload="</b>")
ISO = code("3", K.ISOLATED_CLOSE, S.GENERIC, name="span")
BR = code("4", K.STANDALONE, S.LINE_BREAK, syntax=T.XLIFF_12, name="x")
STYLED = code("5", K.OPEN, S.GENERIC, "q", syntax=T.IDML, name="CharacterStyleRange",
              attributes=(TagAttribute(None, "style", 'a"b'), TagAttribute(None, "Style", "no")))


@pytest.mark.parametrize(
    "c, syntax, expected",
    [
        (B_OPEN, T.HTML, "<b>"),
        (B_CLOSE, T.HTML, "</b>"),
        (ISO, T.HTML, "<span>"),
        (BR, T.HTML, "<br>"),
        (B_OPEN, T.TMX_14, '<bpt id="1" rid="p" equiv-text="&quot;">&lt;b&gt;</bpt>'),
        (B_CLOSE, T.XLIFF_12, '<ept id="2" rid="p">&lt;/b&gt;</ept>'),
        (ISO, T.TMX_14, '<ph id="3"></ph>'),
        (BR, T.XLIFF_12, "PAYLOADLESS"),
        (B_OPEN, T.XLIFF_21, '<sc id="1" rid="p" equiv-text="&quot;"/>'),
        (B_CLOSE, T.XLIFF_20, '<ec id="2" rid="p"/>'),
        (ISO, T.XLIFF_20, '<ph id="3"/>'),
        (STYLED, T.IDML, "VERBATIM"),
        (code(kind=K.OPEN, syntax=T.IDML, name="Span", attributes=attrs(("class", "k"))), T.HTML, "<span>"),
        (code("5", K.OPEN, syntax=T.HTML, attributes=(TagAttribute(None, "style", "s"),)), T.IDML,
         '<CharacterStyleRange style="s">'),
        (B_CLOSE, T.IDML, "</CharacterStyleRange>"),
        (ISO, T.IDML, "<CharacterStyleRange>"),
        (BR, T.IDML, "<CharacterStyleRange/>"),
    ],
)
def test_render_matrix(c, syntax, expected):
    if expected == "PAYLOADLESS":
        expected = '<ph id="4"></ph>'
    if expected == "VERBATIM":
        c = dataclasses.replace(c, native=dataclasses.replace(c.native, payload="<CSR/>"))
        expected = "<CSR/>"
    segment = one(c)
    if c.pair_id is not None:  # a partner keeps the pair complete
        partner = K.CLOSE if c.kind is K.OPEN else K.OPEN
        segment.parts.append(CodePart("partner"))
        segment.codes["partner"] = code("0", partner, pair_id=c.pair_id)
    assert next(iter_rendered(segment, syntax, native_syntax=T.HTML)) == expected


def test_native_syntax_stands_for_the_reader_syntax():
    segment = Segment([TextPart("<"), CodePart("o"), CodePart("c")], {"o": B_OPEN, "c": B_CLOSE})
    assert render_segment(segment, T.NATIVE, native_syntax=T.TMX_14) == render_segment(
        segment, T.TMX_14, native_syntax=T.HTML
    )
    native = code("9", syntax=T.NATIVE, name="n", payload="<n/>")
    assert render_segment(one(native), T.NATIVE, native_syntax=T.NATIVE) == "<n/>"
    with pytest.raises(TagIntegrityError, match=r"^Inline code '4' \('x'\) cannot be represented as native$"):
        render_segment(one(BR), T.NATIVE, native_syntax=T.NATIVE)


@pytest.mark.parametrize("syntax", [T.DOCX, T.PPTX])
def test_policies(syntax):
    c = code('a"1', name="run")
    assert render_segment(one(c), syntax, native_syntax=T.HTML, unsupported_tags=P.DROP) == ""
    assert list(iter_rendered(one(c, after="x"), syntax, native_syntax=T.HTML,
                              unsupported_tags=P.DROP)) == ["", "x"]
    assert render_segment(one(c), syntax, native_syntax=T.HTML, unsupported_tags=P.PLACEHOLDER) == (
        '&lt;tesra-code id="a&quot;1"/&gt;'
    )
    with pytest.raises(TagIntegrityError, match=rf"^Inline code 'a\"1' \('run'\) cannot be represented as {syntax}$"):
        render_segment(one(c), syntax, native_syntax=T.HTML)
    same = code(syntax=syntax, name="w:r", payload="<w:r/>")
    assert render_segment(one(same), syntax, native_syntax=T.HTML) == "<w:r/>"


def test_iter_rendered_is_lazy_and_checks_arguments_at_call():
    invalid = Segment([], {"k": code()})
    pieces = iter_rendered(invalid, T.HTML, native_syntax=T.HTML)
    with pytest.raises(TagIntegrityError, match="not referenced"):
        next(pieces)
    with pytest.raises(TagIntegrityError):
        render_segment(invalid, T.HTML, native_syntax=T.HTML)
    assert render_segment(Segment(), T.HTML, native_syntax=T.HTML) == ""
    for args, kwargs in [
        (("seg", T.HTML), {"native_syntax": T.HTML}),
        ((Segment(), "html"), {"native_syntax": T.HTML}),
        ((Segment(), T.HTML), {"native_syntax": "html"}),
        ((Segment(), T.HTML), {"native_syntax": T.HTML, "unsupported_tags": "drop"}),
    ]:
        with pytest.raises(TypeError):
            iter_rendered(*args, **kwargs)
    gone = one(code(name="script"), before="ok")
    pieces = iter_rendered(gone, T.HTML, native_syntax=T.XLIFF_12)
    assert next(pieces) == "ok"
    with pytest.raises(TagIntegrityError):
        next(pieces)


# -- HTML: names, attributes, payloads ----------------------------------------------


@pytest.mark.parametrize(
    "c, expected",
    [
        # SPAN without payload: only the harmless attribute survives.
        (code(name="SPAN", attributes=attrs(("onclick", "x()"), ("style", "color:red"),
                                            ("xmlns:x", "urn:x"), ("class", "k"),
                                            ("href", " java\tscript:alert(1)"))), '<span class="k">'),
        # A name with a blank would become two attributes: dropped, not escaped.
        (code(name="span", attributes=attrs(("x onload", "alert(1)"), ("title", "t"))), '<span title="t">'),
        (code(name="span", attributes=attrs(('a"b', "1"), ("a=b", "1"), ("a/b", "1"), ("a>b", "1"))), "<span>"),
        # Script schemes are dropped whatever the attribute carrying them.
        (code(name="span", attributes=attrs(("formaction", "JaVaScRiPt:x"), ("poster", "data:text/html,x"),
                                            ("cite", "\x01vbscript:x"), ("data-u", "https://x"))),
         '<span data-u="https://x">'),
        (code(kind=K.OPEN, semantic=S.LINK, syntax=T.XLIFF_12, name="g",
              attributes=attrs(("href", "https://x"))), "<a>"),
        (code(kind=K.CLOSE, semantic=S.LINK, syntax=T.XLIFF_12, name="g"), "</a>"),
        (code(name="ph", syntax=T.TMX_14, payload='<span class="x" onclick="y">'), "<span>"),
        (code(name="b", semantic=S.STRONG, syntax=T.HTML, attributes=attrs(("class", "a&\"'"))),
         '<strong class="a&amp;&quot;&#x27;">'),
    ],
)
def test_html_generated_markup(c, expected):
    assert render_segment(one(c), T.HTML, native_syntax=T.HTML) == expected


@pytest.mark.parametrize(
    "payload, expected",
    [
        ('<b class="x">', '<b class="x">'),
        ("<span class='a' title=t hidden>", "<span class='a' title=t hidden>"),
        ("</b>", "</b>"),
        ("<br/>", "<br/>"),
        # Hostile payloads never come back verbatim.
        ('<b onclick="alert(1)">', "<b>"),
        ('<b class="k" ONMOUSEOVER=alert(1)>', '<b class="k">'),
        ('<a href="jav&#x61;script:alert(1)" title="t">', '<a title="t">'),
        ('<a href=" java\nscript:x">', "<a>"),
        ('<span style="background:url(javascript:x)">', "<span>"),
        ('<b xmlns:x="urn:x">', "<b>"),
        ("<img src=x onerror=alert(1)>", '<img src="x">'),
        ("<b onclick=alert(1)//>", "<b>"),
        ("%s & {name}", "%s & {name}"),
    ],
)
def test_html_payloads(payload, expected):
    c = code(kind=K.STANDALONE, name="b", payload=payload)
    assert render_segment(one(c), T.HTML, native_syntax=T.HTML) == expected


@pytest.mark.parametrize(
    "payload",
    [
        "<script>alert(1)</script>",
        "<script>",
        '<b/onclick="alert(1)">',
        '<iframe src="javascript:x">',
        "<svg onload=alert(1)>",
        "text<b>",
        "<!-- x --><b>",
    ],
)
def test_html_payload_that_is_not_a_safe_plain_tag_is_regenerated(payload):
    c = code(kind=K.OPEN, pair_id=None, name="b", payload=payload, attributes=attrs(("onclick", "x")))
    assert render_segment(one(c), T.HTML, native_syntax=T.HTML) == "<b>"
    unknown = code(kind=K.STANDALONE, name="script", payload=payload)
    assert render_segment(one(unknown), T.HTML, native_syntax=T.HTML,
                          unsupported_tags=P.DROP) == ""


class _ScriptFinder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attributes):
        if tag in ("script", "iframe", "svg", "object", "embed"):
            self.found.append(tag)
        for name, value in attributes:
            if name.startswith("on") or (value or "").strip().lower().startswith("javascript"):
                self.found.append(name)


def test_no_script_survives_any_html_path():
    hostile = ['<b onclick="x">', "<script>x</script>", '<a href="javascript:x">', "<img src=x onerror=y>",
               '<span title="a" onclick="b">', None]
    found = []
    for payload in hostile:
        for name, semantic in [("b", S.STRONG), ("a", S.LINK), ("span", S.GENERIC), ("ph", S.GENERIC)]:
            c = code(name=name, semantic=semantic, payload=payload,
                     attributes=attrs(("onclick", "x"), ("x onload", "y"), ("href", "javascript:z")))
            finder = _ScriptFinder()
            finder.feed(render_segment(one(c, before="<x>"), T.HTML, native_syntax=T.HTML,
                                       unsupported_tags=P.PLACEHOLDER))
            found += finder.found
    assert found == []


def test_idml_rendering_parses_back():
    segment = Segment(
        [TextPart("a < b & c"), CodePart("o"), TextPart("<x>"), CodePart("c")],
        {"o": STYLED, "c": code("6", K.CLOSE, pair_id="q", syntax=T.IDML, name="CharacterStyleRange")},
    )
    rendered = render_segment(segment, T.IDML, native_syntax=T.IDML)
    root = ET.fromstring(f"<r>{rendered}</r>")
    assert root.text == "a < b & c"
    assert root[0].get("style") == 'a"b' and root[0].text == "<x>"
