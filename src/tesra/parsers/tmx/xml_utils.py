"""Small stateless helpers over parsed XML elements, shared by every XML reader.

They work on lxml elements: namespaced tags in Clark notation ("{uri}name"),
comments, processing instructions and entity references as child nodes whose
tag is not text, and the in-scope namespace map of ``nsmap``.

``iterparse_safe`` is the one way the package parses XML from a file or a
byte stream, and ``parse_fragment`` the one way it parses a unit the native
reader hands over: no network, no entity expansion, no DTD. The native
reader takes text nodes, names and attribute lists of any size, and units of
up to 64 MiB; the XML library's default limits (10 MB text nodes,
50,000-character names, 10 MB of markup in one piece) would refuse files it
reads, so they are lifted, and the host keeps the bounds the engine keeps.
Nesting stays bounded by the library (2,048 levels), deeper than any element
reader of the host goes.
"""

from __future__ import annotations

import codecs
import os
import threading
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Protocol, TypeVar

from tesra.core.errors import content_error, xml_error
from tesra.data.code_subs import sub_element_data

if TYPE_CHECKING:
    from lxml import etree

__all__ = [
    "code_attribute_data",
    "local_name",
    "parse_fragment",
    "read_fragment",
    "qualified_name",
    "xml_namespace_data",
    "is_tag",
    "iterparse_safe",
    "element_children",
    "find_child",
    "clear_element",
    "xml_head_as_utf8",
    "walk_inline",
    "code_content",
    "INLINE_TEXT",
    "INLINE_OPEN",
    "INLINE_CLOSE",
    "INLINE_LEAF",
]

# Marks the attribute data of an inline code as a list of the namespace
# declarations it needs, one "prefix=uri" line each.
_XML_NAMESPACE_DATA_PREFIX = "tesra:xml-namespaces\n"

T = TypeVar("T")


class _ElementWithNullablePrefix(Protocol):
    @property
    def prefix(self) -> str | None: ...


def _element_prefix(element: _ElementWithNullablePrefix) -> str:
    prefix = element.prefix
    return prefix if isinstance(prefix, str) else ""


def local_name(tag: Any) -> str:
    """The local part of a tag; the empty text for a comment's or PI's tag."""
    if not isinstance(tag, str):
        return ""
    if tag[:1] == "{":
        end = tag.rfind("}")
        return tag if end < 0 else tag[end + 1 :]
    return tag


def _text_tag(element: Any) -> str:
    tag = element.tag
    if not isinstance(tag, str):
        raise TypeError(f"an element with a text tag expected; got {type(element).__name__}")
    return tag


def qualified_name(element: Any) -> str:
    """``prefix:local`` for a prefixed element, the local name otherwise."""
    local = local_name(_text_tag(element))
    prefix = _element_prefix(element)
    return f"{prefix}:{local}" if prefix else local


def is_tag(element: Any, local: str) -> bool:
    """Whether the element's local name is ``local``, in any namespace or none."""
    tag = _text_tag(element)
    if tag == local:
        return True
    return tag[:1] == "{" and tag.endswith("}" + local)


def xml_namespace_data(element: Any) -> str:
    """The namespace declarations that the element's own name and attributes need.

    The default namespace is never written: an inline code re-serialised
    without it still means the same thing to its readers.
    """
    needed: set[str] = set()
    prefix = _element_prefix(element)
    if prefix:
        needed.add(prefix)
    nsmap = None
    for name in element.attrib:
        if isinstance(name, bytes):
            name = name.decode("utf-8")
        if name[:1] != "{":
            continue
        end = name.find("}")
        if end < 0:
            continue
        namespace = name[1:end]
        if nsmap is None:
            nsmap = element.nsmap
        for candidate, uri in nsmap.items():
            if candidate is not None and uri == namespace:
                needed.add(candidate)
                break
    if not needed:
        return ""
    if nsmap is None:
        nsmap = element.nsmap
    lines = [f"{p}={uri}" for p, uri in nsmap.items() if p is not None and p in needed]
    return _XML_NAMESPACE_DATA_PREFIX + "\n".join(lines)


# Every host parse: nothing fetched, no entity expanded, no DTD read or
# applied, the size limits lifted (see the module text); comments and
# processing instructions kept, CDATA merged into text.
_HARDENED: dict[str, Any] = dict(
    no_network=True,
    resolve_entities=False,
    load_dtd=False,
    dtd_validation=False,
    attribute_defaults=False,
    huge_tree=True,
    remove_comments=False,
    remove_pis=False,
    strip_cdata=True,
)


_UTF16_BOMS = (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
# "<?" of a declaration in UTF-16 without a byte-order mark, either order.
_UTF16_UNMARKED = (b"<\x00?\x00", b"\x00<\x00?")


def xml_head_as_utf8(head: bytes) -> bytes:
    """The first bytes of an XML file as UTF-8, for a byte scan of its start.

    A UTF-8 or UTF-16 byte-order mark names the encoding (a head cut inside
    a character loses only that character); without a mark the bytes are
    taken as they are. UTF-16 without a mark is refused with a message that
    says so, as no reader here can tell its encoding.
    """
    if head.startswith(codecs.BOM_UTF8):
        return head[len(codecs.BOM_UTF8):]
    if head.startswith(_UTF16_BOMS):
        usable = head[: len(head) & ~1]
        return usable.decode("utf-16", "ignore").encode("utf-8")
    if head.startswith(_UTF16_UNMARKED):
        raise ValueError("UTF-16 XML without a byte-order mark is not supported")
    return head


def iterparse_safe(
    source: Any, events: tuple[str, ...], tag: str | tuple[str, ...] | None = None, *, huge_tree: bool = True
) -> Iterator[tuple[str, Any]]:
    """A streaming parse of a path or readable byte stream, hardened against
    entity expansion, external loads and oversized trees. ``huge_tree=False``
    keeps the XML library's own limits (text nodes of 10 MB, 256 levels), for
    a reader whose format never needs more: an oversized node is then refused
    while it is parsed, before it is held whole."""
    if not isinstance(events, tuple):
        raise TypeError(f"tuple object expected; got {type(events).__name__}")
    if tag is not None and not isinstance(tag, str):
        if not isinstance(tag, tuple) or not all(isinstance(t, str) for t in tag):
            raise TypeError(
                f"str, tuple of str or None object expected; got {type(tag).__name__}"
            )
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    from lxml import etree  # loaded by the first host parse: a natively read file needs none

    return etree.iterparse(source, events=events, tag=tag, recover=False, **{**_HARDENED, "huge_tree": huge_tree})


# The largest unit the native reader hands over as XML: it refuses larger ones.
MAX_FRAGMENT_BYTES = 67108864

_parsers = threading.local()


def hardened_xml_parser() -> etree.XMLParser:
    """A new whole-document parser with the settings of every host parse."""
    from lxml import etree

    return etree.XMLParser(recover=False, **_HARDENED)


def _fragment_parser() -> etree.XMLParser:
    """This thread's parser of unit fragments (a parser serves one parse at a time)."""
    parser = getattr(_parsers, "parser", None)
    if parser is None:
        parser = _parsers.parser = hardened_xml_parser()
    return parser


def parse_fragment(fragment: bytes, path: str, unit_id: str) -> Any:
    """The root element of one unit's XML as the native reader copied it
    from ``path``; a ``ValueError`` naming the file and the unit when the
    host's parser refuses it."""
    if len(fragment) > MAX_FRAGMENT_BYTES:
        raise content_error(path, f"unit exceeds the {MAX_FRAGMENT_BYTES}-byte limit", unit_id)
    from lxml import etree

    try:
        return etree.fromstring(fragment, _fragment_parser())
    except etree.XMLSyntaxError as exc:
        raise xml_error(path, exc, unit_id) from exc


def read_fragment(fragment: bytes, path: str, unit_id: str, read: Callable[[Any], T]) -> T:
    """``read`` applied to the parsed root of one unit's XML (see
    ``parse_fragment``). The inline-markup readers keep their own stack, so
    any depth the parser accepts is read; a reader that still runs out of
    interpreter stack has the unit refused rather than the run crashed."""
    root = parse_fragment(fragment, path, unit_id)
    try:
        return read(root)
    except RecursionError:
        raise content_error(path, "elements nested too deeply to read", unit_id) from None


# The events of ``walk_inline``.
INLINE_TEXT, INLINE_OPEN, INLINE_CLOSE, INLINE_LEAF = range(4)


def code_content(element: Any) -> str | None:
    """What an inline code holds: its text, with the text of the elements
    inside it (a ``sub``) and the text after each of them, in document
    order; None when it holds no text at all. A comment or processing
    instruction inside it is no content, the text after it is."""
    if len(element) == 0:
        return element.text
    return "".join(element.itertext()) or None


def _sub_elements(element: Any) -> str:
    """The line recording the ``sub`` elements among the element's children
    (see ``tesra.data.code_subs``); empty when it has none."""
    subs = []
    at = len(element.text or "")
    for child in element:
        if not isinstance(child.tag, str):
            at += len(child.tail or "")
            continue
        length = len("".join(child.itertext()))
        if local_name(child.tag) == "sub":
            attributes = [(name, value) for name, value in child.attrib.items() if name[:1] != "{"]
            subs.append((at, at + length, attributes))
        at += length + len(child.tail or "")
    return sub_element_data(at, subs) if subs and at else ""


def code_attribute_data(element: Any, namespace_data: str) -> str:
    """An inline code's attribute data: ``namespace_data``, and the line
    recording the ``sub`` elements its content holds."""
    if len(element) == 0:
        return namespace_data
    subs = _sub_elements(element)
    if not subs:
        return namespace_data
    return f"{namespace_data}\n{subs}" if namespace_data else subs


def walk_inline(element: Any, is_container: Callable[[Any], bool]) -> Iterator[tuple[int, Any]]:
    """The inline content of ``element`` in document order, as events.

    ``(INLINE_TEXT, text)`` for each run of text, ``(INLINE_OPEN, child)``
    and later ``(INLINE_CLOSE, child)`` around a child ``is_container``
    accepts, ``(INLINE_LEAF, child)`` for any other child (comments and
    processing instructions included). An explicit stack instead of
    recursion: markup nests as deep as the XML parser allows, whatever the
    caller's own stack.
    """
    if element.text:
        yield INLINE_TEXT, element.text
    stack: list[tuple[Any, Any]] = [(iter(element), None)]
    while stack:
        children, container = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            if container is None:
                continue
            yield INLINE_CLOSE, container
            child = container
        elif is_container(child):
            yield INLINE_OPEN, child
            if child.text:
                yield INLINE_TEXT, child.text
            stack.append((iter(child), child))
            continue  # its tail follows its closing event
        else:
            yield INLINE_LEAF, child
        if child.tail:
            yield INLINE_TEXT, child.tail


def element_children(element: Any, name: str | None = None) -> Iterator[Any]:
    """The child nodes in document order; with ``name``, the elements of that
    local name only (comments, PIs and entity references never match a name)."""
    if name is None:
        yield from element
        return
    for child in element:
        if local_name(child.tag) == name:
            yield child


def find_child(element: Any, name: str) -> Any | None:
    """The first child element of the local name ``name``, or None."""
    if not isinstance(name, str):
        raise TypeError(f"str object expected; got {type(name).__name__}")
    return next(element_children(element, name), None)


def clear_element(element: Any) -> None:
    """Empty a finished element and drop the siblings before it, so that a
    streaming read holds only the current record and its ancestors.

    The parser runs ahead of its events and appends to the text it is
    reading in place: at an element's end the text after it may still be
    growing. So the element's tail and place are left alone (dropping or
    replacing that text would have the parser write into a node that is no
    longer its own); the siblings before it are finished, their tails
    complete."""
    element.clear(keep_tail=True)
    parent = element.getparent()
    if parent is None:
        return
    while element.getprevious() is not None:
        del parent[0]
