"""What an inline code holds is read whole, ``sub`` text and the text after
it included, and where each ``sub`` stood is recorded, by the engine and the
element reader of TMX and XLIFF 1.2 alike; a code's recorded ``sub``
elements that do not fit its content are not written; a TMX segment of
codes alone is an empty text with its codes."""

import pytest

from tesra import parse
from tesra.data.code_subs import content_pieces

from .conftest import _tmx_document
from .test_tmx_native_units import HEADER, SETTINGS, _element_reader_units, _native_units

# (segment markup, the content of its first code, what its attribute data
# records of the sub elements it holds)
CODES = [
    pytest.param('Click <ph>&lt;a title="<sub>Start Here!</sub>"&gt;</ph> to start.', '<a title="Start Here!">',
                 "tesra:sub-elements 23 10,21", id="ph-sub"),
    pytest.param('<bpt i="1">&lt;a href="<sub datatype="html" type="x-a b">x<ph/>y</sub>"&gt;</bpt>link'
                 '<ept i="1">&lt;/a&gt;</ept>', '<a href="xy">',
                 "tesra:sub-elements 13 9,11,datatype,html,type,x-a%20b", id="bpt-sub-with-code"),
    pytest.param("<ph>a<!-- c -->b<sub>s</sub>c</ph>", "absc", "tesra:sub-elements 4 2,3", id="comment-and-sub"),
    pytest.param("<ph><sub></sub></ph>", None, "", id="empty-sub"),
]


def _tmx(tmp_path, seg, target="<seg>x</seg>"):
    path = tmp_path / "codes.tmx"
    body = f'<tu tuid="u"><tuv xml:lang="en"><seg>{seg}</seg></tuv><tuv xml:lang="de">{target}</tuv></tu>'
    path.write_text(_tmx_document(body, header=HEADER), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize(("seg", "content", "subs"), CODES)
def test_tmx_code_content_holds_sub_text_and_tails(tmp_path, seg, content, subs):
    path = _tmx(tmp_path, seg)
    native, _ = _native_units(path, {})
    element, _ = _element_reader_units(path, {})
    assert native == element
    assert native[0].tags.source_tag_map["c0"].original_text == content
    code = parse.tmx(path).data["u"].tags.source_tag_map["c0"]
    assert (code.original_text, code.attribute_data) == (content, subs)


@pytest.mark.parametrize("settings", [s for s in SETTINGS if s.id != "regional-target"])
@pytest.mark.parametrize("seg", ['<ph x="1">&lt;br/&gt;</ph>', '<bpt i="1">[b]</bpt><ept i="1">[/b]</ept>'])
def test_tmx_segment_of_codes_alone_is_an_empty_text(tmp_path, seg, settings):
    path = _tmx(tmp_path, "a<ph/>b", target=f"<seg>{seg}</seg>")
    native, _ = _native_units(path, settings)
    element, _ = _element_reader_units(path, settings)
    assert native == element
    unit = native[0]
    text, parts = (unit.target, unit.tags.target_parts) if unit.target is not None else (
        unit.targets["de"].text, unit.targets["de"].tags.parts)
    assert text == "" and parts
    read = parse.tmx(path).data["u"]
    assert read.targets["de"].tags.parts


XLIFF = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>'
    '<trans-unit id="1"><source>{seg}</source></trans-unit></body></file></xliff>'
)


@pytest.mark.parametrize("engine", [True, False], ids=["engine", "element-reader"])
@pytest.mark.parametrize(("seg", "content", "subs"), CODES[:2])
def test_xliff_code_content_holds_sub_text_and_tails(tmp_path, monkeypatch, seg, content, subs, engine):
    seg = seg.replace("<ph>", '<ph id="9">').replace('<bpt i="1">', '<bpt id="1">').replace('<ept i="1">', '<ept id="1">')
    seg = seg.replace(' type="', ' ctype="')
    path = tmp_path / "codes.xlf"
    path.write_text(XLIFF.format(seg=seg), encoding="utf-8")
    if not engine:
        from tesra.parsers.xliff.tags import XliffTagParser
        from lxml import etree

        source = etree.fromstring(XLIFF.format(seg=seg).encode()).find(".//{*}source")
        _, tag_map, _ = XliffTagParser().parse(source)
    else:
        tag_map = parse.xliff(str(path)).data["1"].tags.source_tag_map
    assert (tag_map["c0"].original_text, tag_map["c0"].attribute_data) == (content, subs.replace(",type,", ",ctype,"))


# Recorded sub elements a writer must not trust: the content is then written
# as the text it is.
@pytest.mark.parametrize("data", [
    "tesra:sub-elements 5 1,2",  # another length: the content shrank
    "tesra:sub-elements 3 1,2",  # the content grew, the sub still inside it
    "tesra:sub-elements 4 1,5",  # past the end
    "tesra:sub-elements 4 2,3 1,2",  # out of order
    "tesra:sub-elements 4 1,2,type",  # a name without a value
    "tesra:sub-elements 4 1,2,type,%E",  # a broken escape
    "tesra:sub-elements 4 1,2,type,%FF",  # no UTF-8
    "tesra:sub-elements \u0664 1,2",  # digits of another script
    "tesra:xml-namespaces\nx=tesra:sub-elements 4 1,2",  # inside another line
])
def test_recorded_subs_that_do_not_fit_are_not_trusted(data):
    assert content_pieces("<br>", data) is None
