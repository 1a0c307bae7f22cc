"""One XML document rewritten into another in a single pass, record by record.

The original is read as a stream of parser events. Everything outside the
records is written back as it comes (tags, attributes, namespace
declarations, text, comments, processing instructions); every element
whose local name is the record name is collected whole, handed to a
callback that may change it, and written in its changed form. Memory holds
the open ancestors and one record.

The output keeps the original's look where the rewrite does not touch it:
its XML declaration as written, its encoding (a byte-order mark included),
and its line ends (a CR LF original stays CR LF). Characters the original's
encoding cannot carry are written as character references.
"""

from __future__ import annotations

import codecs
import functools
import re
from collections.abc import Callable
from typing import IO, Any

from lxml import etree

from tesra.core.checks import check_str, path_text, shown
from tesra.core.errors import xml_error
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import line_end_of, open_regular_file
from tesra.parsers.tmx.xml_utils import clear_element, iterparse_safe, local_name

__all__ = [
    "XML_NS",
    "check_xml_text",
    "xml_carries",
    "declared_encoding",
    "stream_xml_rewrite",
    "stream_xml_rewrite_stream",
]

XML_NS = "http://www.w3.org/XML/1998/namespace"
_XML_PREFIXED = "{" + XML_NS + "}"

_MAX_XML_RECORD_ELEMENTS = 250000
_MAX_XML_RECORD_CHARACTERS = 67108864
_MAX_XML_EPILOG_BYTES = 16777216
# Bytes of the original looked at for its declaration, encoding and line ends.
_HEAD_BYTES = 65536
# Output is handed on in blocks of about this size.
_OUTPUT_BLOCK_BYTES = 262144

_BOMS = (
    (codecs.BOM_UTF8, "utf-8"),
    (codecs.BOM_UTF16_LE, "utf-16-le"),
    (codecs.BOM_UTF16_BE, "utf-16-be"),
)
_DECLARATION_RE = re.compile(r"<\?xml\s[^?]*\?>")
_ENCODING_RE = re.compile(r"""encoding\s*=\s*["']([A-Za-z0-9._:-]+)["']""")

Element = Any


# Characters no XML 1.0 document can hold, lone surrogates included.
_XML_INCOMPATIBLE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")


def xml_carries(value: str) -> bool:
    """Whether an XML 1.0 document can hold ``value`` as text."""
    return _XML_INCOMPATIBLE.search(value) is None


def check_xml_text(value: str, label: str, path: str) -> None:
    """Refuse a replacement text that XML cannot hold, naming the original it was meant for."""
    found = _XML_INCOMPATIBLE.search(value)
    if found is not None:
        raise ValueError(
            f"{label} replacement for {shown(path)} holds a character XML cannot carry: "
            f"{shown(found.group(0))}"
        )


# -- the original's look ------------------------------------------------------


class _Look:
    """The original's byte-order mark, encoding, declaration and line end."""

    __slots__ = ("bom", "encoding", "declaration", "line_end")

    def __init__(self, head: bytes) -> None:
        self.bom = b""
        encoding = None
        for bom, name in _BOMS:
            if head.startswith(bom):
                self.bom, encoding = bom, name
                break
        if encoding is None:
            if head.startswith(b"<\x00?\x00"):
                encoding = "utf-16-le"
            elif head.startswith(b"\x00<\x00?"):
                encoding = "utf-16-be"
        probe = head[len(self.bom):].decode(encoding or "latin-1", "replace")
        declaration = _DECLARATION_RE.match(probe)
        self.declaration = declaration.group(0) if declaration else ""
        if encoding is None:
            named = _ENCODING_RE.search(self.declaration) if self.declaration else None
            encoding = named.group(1) if named else "utf-8"
        try:
            self.encoding = codecs.lookup(encoding).name
        except LookupError:
            raise ValueError(f"XML encoding {shown(encoding)} is not supported") from None
        text = head[len(self.bom):].decode(self.encoding, "replace")
        self.line_end = line_end_of(text)


def declared_encoding(head: bytes) -> str:
    """The codec name of the encoding an XML document's first bytes name (its
    byte-order mark, else its declaration, else UTF-8); a ``ValueError`` for
    one this host does not know."""
    return _Look(head).encoding


class _LookingOutput:
    """Takes the UTF-8 the XML writer produces; writes it in the original's look.

    Pieces are gathered and handed on in blocks; ``flush`` hands on the rest.
    """

    __slots__ = ("_raw", "_crlf", "_decoder", "_encoder", "_pending", "_pending_bytes")

    def __init__(self, raw: IO[bytes], look: _Look) -> None:
        self._raw = raw
        self._crlf = look.line_end == "\r\n"
        same = look.encoding == "utf-8"
        self._decoder = None if same else codecs.getincrementaldecoder("utf-8")()
        self._encoder = None if same else codecs.getincrementalencoder(look.encoding)("xmlcharrefreplace")
        self._pending: list[bytes] = []
        self._pending_bytes = 0
        raw.write(look.bom)
        if look.declaration:
            self.write_text(look.declaration + look.line_end)

    def write_text(self, text: str) -> None:
        self.write(text.replace("\r\n", "\n").encode("utf-8"))

    def write(self, data: bytes) -> int:
        self._pending.append(data)
        self._pending_bytes += len(data)
        if self._pending_bytes >= _OUTPUT_BLOCK_BYTES:
            self.flush()
        return len(data)

    def flush(self) -> None:
        if not self._pending:
            return
        data = b"".join(self._pending)
        self._pending.clear()
        self._pending_bytes = 0
        if self._crlf:
            data = data.replace(b"\n", b"\r\n")
        if self._encoder is not None:
            data = self._encoder.encode(self._decoder.decode(data))  # type: ignore[union-attr]
        self._raw.write(data)


# -- tree helpers ---------------------------------------------------------------


def _output_attributes(element: Element) -> dict[str, str]:
    attributes: dict[str, str] = {}
    for name, value in element.attrib.items():
        if name.startswith(_XML_PREFIXED):
            name = "xml:" + name[len(_XML_PREFIXED):]
        attributes[name] = value
    return attributes


def _quoted_value(value: str) -> str:
    """``value`` as a serialised attribute value in double quotes holds it."""
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


_DECLARATION_ATTRIBUTE = re.compile(rb'\s+xmlns(?::([^\s=]+))?="([^"]*)"')


@functools.lru_cache(maxsize=64)
def _declared(inherited: tuple[tuple[str | None, str], ...]) -> frozenset[tuple[bytes | None, bytes]]:
    """The (prefix, value) pairs, as a serialised start tag holds them, of the
    namespace declarations in scope at a parent: records are serialised by
    the thousand under the same parent, so these are worked out once."""
    return frozenset(
        (None if prefix is None else prefix.encode("utf-8"), _quoted_value(uri).encode("utf-8"))
        for prefix, uri in inherited
    )


def _record_bytes(record: Element) -> bytes:
    """The record serialised whole, without its tail, declaring only namespaces new at it.

    A subtree serialised on its own declares every namespace in scope on its
    first tag; those its parent already declares are dropped there.
    """
    data = etree.tostring(record, encoding="UTF-8", xml_declaration=False, with_tail=False)
    parent = record.getparent()
    inherited = parent.nsmap if parent is not None else {}
    end = data.find(b">")
    if end < 0 or not inherited:
        return data
    declared = _declared(tuple(inherited.items()))

    def keep(match: re.Match) -> bytes:
        return b"" if match.group(1, 2) in declared else match.group(0)

    return _DECLARATION_ATTRIBUTE.sub(keep, data[:end]) + data[end:]


def _local_nsmap(element: Element) -> dict | None:
    parent = element.getparent()
    inherited = parent.nsmap if parent is not None else {}
    own = {
        prefix: uri for prefix, uri in element.nsmap.items()
        if uri != XML_NS and inherited.get(prefix) != uri
    }
    return own or None


# -- the run ----------------------------------------------------------------------


class _Frame:
    __slots__ = ("context", "element", "text_written")

    def __init__(self, element: Element, context: Any) -> None:
        self.context = context
        self.element = element
        self.text_written = False


def _write_frame_text(writer: Any, frame: _Frame) -> None:
    if not frame.text_written:
        if frame.element.text is not None:
            writer.write(frame.element.text)
        frame.text_written = True


def _attribute_characters(element: Element) -> int:
    return len("".join(element.keys())) + len("".join(element.values()))


def stream_xml_rewrite(
    source: object, output: object, *, record_name: str,
    rewrite_record: Callable[[Element], object],
    on_start: Callable[[Element], object] | None = None,
    on_end: Callable[[Element], object] | None = None,
    cancellation: Any = None,
) -> None:
    """Rewrite the XML file ``source`` into ``output`` (which may be ``source``)."""
    check_str(record_name)
    source_path = path_text(source)
    with atomic_output_path(output, "wb", cancellation=cancellation) as out:
        with open_regular_file(source_path) as handle:
            try:
                stream_xml_rewrite_stream(
                    handle, out, record_name=record_name, rewrite_record=rewrite_record,
                    on_start=on_start, on_end=on_end, cancellation=cancellation,
                )
            except etree.XMLSyntaxError as error:
                raise xml_error(source_path, error) from None


def stream_xml_rewrite_stream(
    input_stream: IO[bytes], output_stream: Any, *, record_name: str,
    rewrite_record: Callable[[Element], object],
    on_start: Callable[[Element], object] | None = None,
    on_end: Callable[[Element], object] | None = None,
    cancellation: Any,
) -> None:
    """Rewrite the XML of ``input_stream`` into ``output_stream`` (see the module)."""
    check_str(record_name)
    head = input_stream.read(_HEAD_BYTES)
    look = _Look(head)
    output = _LookingOutput(output_stream, look)
    events = iterparse_safe(_Replayed(head, input_stream), events=("start", "end", "comment", "pi"))
    frames: list[_Frame] = []
    epilog: list[bytes] = []
    epilog_bytes = 0
    root_seen = False
    depth = 0
    elements = characters = 0
    # A node's tail is complete only once the parser has gone past it: it is
    # written (and the node freed) at the next event.
    pending: Element | None = None

    def check_record() -> None:
        if elements > _MAX_XML_RECORD_ELEMENTS:
            raise ValueError(f"XML record has more than {_MAX_XML_RECORD_ELEMENTS} elements")
        if characters > _MAX_XML_RECORD_CHARACTERS:
            raise ValueError("XML record exceeds its regeneration text limit")

    with etree.xmlfile(output, encoding="utf-8", buffered=False, close=False) as writer:
        for event, node in events:
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            if pending is not None and depth == 0:
                if pending.tail is not None:
                    writer.write(pending.tail)
                clear_element(pending)
                pending = None
            if depth > 0:
                # Inside a record (the hot path): count, and test the limits only
                # when a count has grown past one.
                if event == "start":
                    depth += 1
                    elements += 1
                    values = node.values()
                    if values:
                        characters += len("".join(values)) + len("".join(node.keys()))
                    if elements > _MAX_XML_RECORD_ELEMENTS or characters > _MAX_XML_RECORD_CHARACTERS:
                        check_record()
                    continue
                if event == "end":
                    text, tail = node.text, node.tail
                    if text is not None:
                        characters += len(text)
                    if tail is not None:
                        characters += len(tail)
                    if characters > _MAX_XML_RECORD_CHARACTERS:
                        check_record()
                    depth -= 1
                    if depth:
                        continue
                    rewrite_record(node)
                    writer.flush()
                    output.write(_record_bytes(node))
                    pending = node
                    continue
                elements += 1
                characters += len(node.text or "") + len(node.tail or "")
                check_record()
                continue
            if event == "start":
                if local_name(node.tag) == record_name and frames:
                    _write_frame_text(writer, frames[-1])
                    depth = elements = 1
                    characters = _attribute_characters(node)
                    check_record()
                    continue
                if frames:
                    _write_frame_text(writer, frames[-1])
                elif root_seen:
                    raise ValueError("XML document contains multiple roots")
                else:
                    doctype = node.getroottree().docinfo.doctype
                    if doctype:
                        writer.write_doctype(doctype)
                    root_seen = True
                if on_start is not None:
                    on_start(node)
                context = writer.element(node.tag, _output_attributes(node), _local_nsmap(node))
                context.__enter__()
                frames.append(_Frame(node, context))
            elif event == "end":
                if not frames or frames[-1].element is not node:
                    raise ValueError("XML event stream is not properly nested")
                frame = frames.pop()
                _write_frame_text(writer, frame)
                frame.context.__exit__(None, None, None)
                if on_end is not None:
                    on_end(node)
                if frames:
                    pending = node
            else:
                if frames:
                    _write_frame_text(writer, frames[-1])
                    writer.write(node, with_tail=False)
                    pending = node
                elif root_seen:
                    data = etree.tostring(node, encoding="utf-8", with_tail=False)
                    epilog_bytes += len(data)
                    if epilog_bytes > _MAX_XML_EPILOG_BYTES:
                        raise ValueError("XML epilog exceeds its regeneration size limit")
                    epilog.append(data)
                else:
                    writer.write(node, with_tail=False)
                    output.write(b"\n")
        if depth > 0 or frames:
            raise ValueError("XML document ended before all elements were closed")
        if not root_seen:
            raise ValueError("XML document does not contain a root element")
    output.write(b"\n")
    for data in epilog:
        raise_if_cancelled(cancellation)
        output.write(data + b"\n")
    output.flush()


class _Replayed:
    """A byte stream that gives ``head`` again before the rest of ``stream``."""

    __slots__ = ("_head", "_stream")

    def __init__(self, head: bytes, stream: IO[bytes]) -> None:
        self._head = head
        self._stream = stream

    def read(self, size: int = -1) -> bytes:
        if self._head:
            if size is None or size < 0:
                data, self._head = self._head + self._stream.read(), b""
                return data
            data, self._head = self._head[:size], self._head[size:]
            return data
        return self._stream.read(size)
