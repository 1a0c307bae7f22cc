"""The shared XML helpers: names, namespace data, children, clearing, safe parsing."""

from __future__ import annotations

import io
import socket

import pytest
from lxml import etree

from tesra.parsers.tmx.xml_utils import (
    clear_element,
    element_children,
    find_child,
    is_tag,
    iterparse_safe,
    local_name,
    qualified_name,
    xml_namespace_data,
)

MARKER = "tesra:xml-namespaces\n"


def parse(text: str):
    return etree.fromstring(text.encode())


@pytest.mark.parametrize(
    ("tag", "expected"),
    [
        ("{urn:a}seg", "seg"),
        ("seg", "seg"),
        ("", ""),
        (etree.Comment, ""),
        (None, ""),
        ("{urn:a", "{urn:a"),
        ("{a}b}cd", "cd"),
    ],
)
def test_local_name(tag, expected):
    assert local_name(tag) == expected


def test_qualified_name_uses_the_declared_prefix_only():
    root = parse('<r xmlns:x="urn:x" xmlns="urn:d"><x:seg/><seg/></r>')
    prefixed, defaulted = root
    assert qualified_name(prefixed) == "x:seg"
    assert qualified_name(defaulted) == "seg"


@pytest.mark.parametrize(
    ("tag", "expected"),
    [("{urn:a}tu", True), ("tu", True), ("{urn:a}xtu", False), ("tuv", False)],
)
def test_is_tag_ignores_the_namespace(tag, expected):
    assert is_tag(etree.Element(tag), "tu") is expected


def test_name_functions_refuse_comments():
    comment = etree.Comment("c")
    with pytest.raises(TypeError):
        is_tag(comment, "tu")
    with pytest.raises(TypeError):
        qualified_name(comment)


@pytest.mark.parametrize(
    ("document", "expected"),
    [
        ('<r><e a="1"/></r>', ""),
        ('<r><e xml:lang="de"/></r>', ""),
        # the default namespace is never written, even for an element in it
        ('<r xmlns="urn:d"><e/></r>', ""),
        (
            '<r xmlns:x="urn:x" xmlns:y="urn:y"><x:e y:a="1"/></r>',
            MARKER + "x=urn:x\ny=urn:y",
        ),
        # the element's own declaration comes first and wins
        (
            '<r xmlns:x="urn:x" xmlns:y="urn:y"><x:e xmlns:x="urn:own" y:a="1"/></r>',
            MARKER + "x=urn:own\ny=urn:y",
        ),
        # two prefixes bound to one namespace: only the first in map order
        ('<r xmlns:p="urn:s" xmlns:q="urn:s"><e p:a="1"/></r>', MARKER + "p=urn:s"),
    ],
)
def test_xml_namespace_data(document, expected):
    assert xml_namespace_data(parse(document)[0]) == expected


def test_children_and_find_child():
    root = parse("<r><!--c--><a n='1'/><?pi x?><a n='2'/><b/></r>")
    assert [local_name(c.tag) for c in element_children(root)] == ["", "a", "", "a", "b"]
    assert [c.get("n") for c in element_children(root, "a")] == ["1", "2"]
    assert find_child(root, "a").get("n") == "1"
    assert find_child(root, "zzz") is None


def test_clear_element_drops_earlier_siblings_and_keeps_its_tail():
    root = parse("<r><c1/>t1<c2/>t2<c3><x/></c3>t3<c4/><c5/></r>")
    third = root[2]
    clear_element(third)
    assert [c.tag for c in root] == ["c3", "c4", "c5"]
    assert len(third) == 0 and third.tail == "t3"
    assert root.text is None

    lonely = parse('<r a="1">text<x/></r>')
    clear_element(lonely)
    assert len(lonely) == 0 and lonely.text is None and not lonely.attrib


def test_iterparse_filters_by_tag_pattern(tmp_path):
    path = tmp_path / "d.xml"
    path.write_bytes(b'<r xmlns:n="urn:n"><tu/><n:tu/><x/></r>')
    any_ns = [el.tag for _, el in iterparse_safe(str(path), ("end",), tag="{*}tu")]
    assert any_ns == ["tu", "{urn:n}tu"]
    plain = [el.tag for _, el in iterparse_safe(path, ("end",), tag="tu")]
    assert plain == ["tu"]
    both = [el.tag for _, el in iterparse_safe(str(path), ("start",), tag=("{urn:n}tu", "x"))]
    assert both == ["{urn:n}tu", "x"]


def test_iterparse_argument_types():
    with pytest.raises(TypeError):
        iterparse_safe(io.BytesIO(b"<r/>"), ["start"])
    with pytest.raises(TypeError):
        iterparse_safe(io.BytesIO(b"<r/>"), ("start",), tag=["r"])


def test_iterparse_errors_surface():
    with pytest.raises(etree.XMLSyntaxError):
        list(iterparse_safe(io.BytesIO(b"<r><unclosed></r>"), ("end",)))
    with pytest.raises(FileNotFoundError):
        list(iterparse_safe("/nonexistent/dir/file.xml", ("end",)))


def test_iterparse_loads_no_entity_and_opens_no_connection(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET-CONTENT")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.setblocking(False)
    port = listener.getsockname()[1]
    document = (
        "<?xml version='1.0'?>"
        f"<!DOCTYPE r SYSTEM 'http://127.0.0.1:{port}/r.dtd' ["
        "<!ENTITY inner 'EXPANDED'>"
        f"<!ENTITY file SYSTEM 'file://{secret}'>"
        f"<!ENTITY remote SYSTEM 'http://127.0.0.1:{port}/x'>"
        "]><r>&inner;&file;&remote;</r>"
    ).encode()
    try:
        [(_, root)] = list(iterparse_safe(io.BytesIO(document), ("end",)))
        serialized = etree.tostring(root)
        assert b"EXPANDED" not in serialized and b"SECRET" not in serialized
        assert b"&inner;" in serialized
        with pytest.raises(BlockingIOError):
            listener.accept()
    finally:
        listener.close()
