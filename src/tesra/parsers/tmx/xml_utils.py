"""Small stateless helpers over parsed XML elements, shared by every XML reader.

They work on lxml elements: namespaced tags in Clark notation ("{uri}name"),
comments, processing instructions and entity references as child nodes whose
tag is not text, and the in-scope namespace map of ``nsmap``.

``iterparse_safe`` is the one way the package parses XML from a file or a
byte stream: no network, no entity expansion, no DTD, the library's default
size and depth limits.
"""

from __future__ import annotations

import codecs
import os
from collections.abc import Iterator
from typing import Any, Protocol

from lxml import etree

__all__ = [
    "local_name",
    "qualified_name",
    "xml_namespace_data",
    "is_tag",
    "iterparse_safe",
    "element_children",
    "find_child",
    "clear_element",
    "xml_head_as_utf8",
]

# Marks the attribute data of an inline code as a list of the namespace
# declarations it needs, one "prefix=uri" line each.
_XML_NAMESPACE_DATA_PREFIX = "tesra:xml-namespaces\n"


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
    source: Any, events: tuple[str, ...], tag: str | tuple[str, ...] | None = None
) -> Iterator[tuple[str, Any]]:
    """A streaming parse of a path or readable byte stream, hardened against
    entity expansion, external loads and oversized trees."""
    if not isinstance(events, tuple):
        raise TypeError(f"tuple object expected; got {type(events).__name__}")
    if tag is not None and not isinstance(tag, str):
        if not isinstance(tag, tuple) or not all(isinstance(t, str) for t in tag):
            raise TypeError(
                f"str, tuple of str or None object expected; got {type(tag).__name__}"
            )
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    return etree.iterparse(
        source,
        events=events,
        tag=tag,
        no_network=True,
        resolve_entities=False,
        load_dtd=False,
        dtd_validation=False,
        attribute_defaults=False,
        huge_tree=False,
        recover=False,
        remove_comments=False,
        remove_pis=False,
        strip_cdata=True,
    )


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
    streaming read holds only the current record and its ancestors."""
    element.clear()
    parent = element.getparent()
    if parent is None:
        return
    while element.getprevious() is not None:
        del parent[0]
