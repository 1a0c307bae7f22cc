"""An XLIFF original's source content, read for its inline codes by the
engine where it can, must read exactly as the host's tag parser reads it:
the codes put back into a translation, the keys records are looked up by
and the codes written all stand on it."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from lxml import etree

from tesra.exporters._interchange_codes import CodeMismatch
from tesra.exporters.regen import interchange
from tesra.parsers.xliff.tags import XliffTagParser

_XLIFF = "urn:oasis:names:tc:xliff:document:1.2"

# (content, the start tag it is read in)
CONTENTS = [
    ('Copy <ph id="1">%s</ph> to <ph id="2">{0}</ph> as <bpt id="3">&lt;b&gt;</bpt>bold<ept id="3">&lt;/b&gt;</ept>.',
     "<w>"),
    ("text alone &amp; a reference", "<w>"),
    ("", "<w>"),
    ("  ", "<w>"),
    ('<g id="1">a<g id="2" ctype="bold">b</g></g> c <g id="3"/>', "<w>"),
    ('<x id="1"/><bx id="2" rid="7"/>a<ex id="3" rid="7"/>', "<w>"),
    ('<it id="1" pos="open">&lt;i&gt;</it>x<it id="2" pos="close"/>', "<w>"),
    ('<mrk mtype="seg" mid="1">a <ph id="1">%d</ph></mrk><mrk mtype="term">t</mrk>', "<w>"),
    ('<ph id="1">a<sub>note</sub>b</ph> <ph id="2"><!--c-->x</ph>', "<w>"),
    ("a<!-- c -->b<?pi x?>c", "<w>"),
    ('<ph id="1" xml:lang="de" ctype="x-bold">x</ph><ph id="2"></ph>', "<w>"),
    ('<sc id="1"/>a<ec startRef="1"/><sc id="2"/>lone', "<w>"),
    ('<pc id="1" type="fmt">x</pc><hi>y</hi><foo>bar</foo><baz/>', "<w>"),
    ('\u00e9 <ph id="1">\u00fc</ph> \u2713 \U0001f600<ph id="2">x</ph>', "<w>"),
    ("<![CDATA[<b>]]> x\r\ny", "<w>"),
    ('a <xlf:ph id="1">%s</xlf:ph> <xlf:g id="2">b</xlf:g>', f'<xlf:w xmlns:xlf="{_XLIFF}">'),
    ('a <o:b>x</o:b> <o:c/> <ph id="1" o:k="v">%s</ph>', '<w xmlns:o="urn:other">'),
]


def _host_read(content: str, start: str) -> tuple:
    end = f"</{start[1:].split()[0].rstrip('>')}>"
    return XliffTagParser().parse_fast(etree.fromstring(start + content + end, interchange._SEGMENT_PARSER))


def _fields(tie) -> tuple:
    return tuple((name, type(value), value) for name in ("id", "type", "attributes", "attribute_data", "position",
                                                         "order", "pair_id", "original_name", "original_text")
                 for value in [getattr(tie, name)])


@pytest.mark.parametrize(("content", "start"), CONTENTS)
def test_the_engine_reads_a_source_as_the_host_s_parser_does(content, start):
    end = f"</{start[1:].split()[0].rstrip('>')}>"
    read = interchange._inline_reader().read(start + content + end)
    assert read is not None
    text, tag_map, parts, keys = read
    host_text, host_map, host_parts = _host_read(content, start)
    assert text == host_text
    assert [(type(part), part) for part in parts] == [(type(part), part) for part in host_parts]
    assert list(tag_map) == list(host_map)
    assert [_fields(tie) for tie in tag_map.values()] == [_fields(tie) for tie in host_map.values()]
    if host_parts:
        assert keys == interchange._parts_key(host_parts, host_map)


@pytest.mark.parametrize(("content", "refused"), [
    ("a</w><w>b", True), ("a</w>b", True), ('<ph id="1">a</g>', True), ("a &nbsp; b", True), ("\ud800", True),
    ("a\x01", True), ("a &#1;", True), ('<ph id="1">\x0b</ph>', True),
    ('a <p:ph id="1">%s</p:ph>', False),  # a prefix declared around the original's target: the host's to read
])
def test_a_source_the_engine_does_not_read_is_read_or_refused_by_the_host(content, refused):
    interchange._forget_reads()
    assert interchange._inline_reader().read(f"<w>{content}</w>") is None
    if refused:
        with pytest.raises(CodeMismatch):
            interchange._parsed_source(content, "xliff1", "")
    else:
        assert interchange._parsed_source(content, "xliff1", "")[1]["c0"].original_name == "p:ph"


_PIECES = st.sampled_from([
    "a", " ", "\u00e4", "\U0001f600", "&amp;", "&lt;b&gt;", "&#x20ac;", "\r\n", "\t", "<!--c-->", "<?p x?>",
    "<![CDATA[<i>]]>", '<ph id="1">%s</ph>', "<ph/>", '<x id="2"/>', '<bpt id="3" ctype="bold">&lt;b&gt;</bpt>',
    '<ept id="3">&lt;/b&gt;</ept>', '<it pos="close" id="4">x</it>', '<sc id="5"/>', '<ec startRef="5"/>',
    '<ph id="6">a<sub>b</sub>c</ph>', '<mrk mtype="seg" mid="1">', '<mrk mtype="term">', "</mrk>", '<g id="7">',
    '<g id="8" ctype="italic">', "</g>", "<hi>", "</hi>", "<u/>", "<u>", "</u>", '<ph id="9" xml:lang="fr"/>',
    "\x01", "&#1;", "&nbsp;", "<", "&",
])


@settings(max_examples=400, deadline=None)
@given(st.lists(_PIECES, max_size=12))
def test_any_source_is_read_by_the_engine_as_the_host_reads_it_or_left_to_the_host(pieces):
    content = "".join(pieces)
    read = interchange._inline_reader().read(f"<w>{content}</w>")
    try:
        host = _host_read(content, "<w>")
    except etree.XMLSyntaxError:
        assert read is None
        return
    if read is None:
        return  # the host reads it itself
    assert read[0] == host[0]
    assert [(type(part), part) for part in read[2]] == [(type(part), part) for part in host[2]]
    assert [_fields(tie) for tie in read[1].values()] == [_fields(tie) for tie in host[1].values()]
