"""The HTML extractor: block elements, head metadata and image text as units.

The document is parsed by libxml2's HTML recovery parser as a stream of start
and end events. A block element (``_BLOCK_TAGS``) becomes a unit of its text,
with inline codes for the inline elements it holds; a ``meta`` description or
keywords element in the head becomes a unit of its content; an image a unit
of its alternative text. Text outside every block is not extracted.

A unit is built at its element's end event but takes its place in the order
by its start event: units nested in a block wait for the outermost block to
end, and the head's metadata come before the other head units. Units that
must wait are parked in a private on-disk SQLite spool, so memory holds only
the open element path and the outermost block being read.

The HTML writer replays these element functions over the source to find
every unit again under the same id; anything that decides what a unit holds
is therefore decided here once, for both.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import sqlite3
import threading
from collections.abc import Callable, Iterator, Mapping
from types import MappingProxyType
from typing import Any, Protocol, TypeAlias

from lxml import etree

from tesra.core.errors import content_error
from tesra.data.structure import CodePart, Data, Meta, Tags, TextPart, TranslationStatus
from tesra.data.tag_types import MAX_INLINE_CODES, TieData, TieType
from tesra.data.targets import base_language
from tesra.io.inputs import open_regular_file
from tesra.io.json import decode_unit, encode_unit
from tesra.io.sqlite_spool import SqliteSpool
from tesra.parsers.document_extractor import DocumentExtractor
from tesra.parsers.tmx.xml_utils import clear_element
from tesra.data.tag_types import TagSyntax

__all__ = [
    "HtmlExtractor", "ExtractItem", "RawExtractItem", "iterparse_html", "is_element", "check_html_complete",
    "html_encoding", "unbalanced_error", "InlineCodeBudget", "MAX_ATTRIBUTES", "MAX_INLINE_CODES", "HtmlNode",
]

ExtractItem: TypeAlias = tuple[str, Data]
RawExtractItem: TypeAlias = tuple[str, Data]

_BLOCK_TAGS = frozenset({
    "p", "h1", "h2", "h3", "h4", "h5", "h6", "li", "td", "th", "dt", "dd", "caption",
    "figcaption", "blockquote", "label", "option", "title",
})
_INLINE_TAGS = frozenset({
    "b", "i", "em", "strong", "a", "span", "u", "s", "small", "mark", "code", "sub", "sup",
    "abbr", "q", "cite", "dfn", "kbd", "samp", "var", "br", "img", "wbr",
})
_STANDALONE_TAGS = frozenset({"br", "img", "wbr"})
_TAG_TYPE_MAP: dict[str, tuple[TieType, TieType | None]] = {
    tag: (TieType(f"{tag}.open"), TieType(f"{tag}.close"))
    for tag in _INLINE_TAGS - _STANDALONE_TAGS
}
_TAG_TYPE_MAP.update({tag: (TieType(f"{tag}.standalone"), None) for tag in _STANDALONE_TAGS})

_META_NAMES = frozenset({"description", "keywords"})

# Categories of the pending spool.
_BODY_ITEM = 0
_HEAD_METADATA = 1
_HEAD_ITEM = 2

_MAX_SPOOL_BYTES = 4294967296
_SPOOL_PREFIX = "tesra-html-import-"
_SPOOL_SCHEMA = (
    "CREATE TABLE items (ordinal INTEGER PRIMARY KEY, category INTEGER NOT NULL, payload BLOB NOT NULL)",
    "CREATE INDEX items_category_ordinal ON items(category, ordinal)",
)
_INPUT_FORMAT = "html"
_STREAM_LABEL = "<stream>"


class _ReadableHtml(Protocol):
    def read(self, size: int = ...) -> bytes | str: ...


# The most attributes one element may carry. Building an element costs the
# tree builder time in the square of its attributes, so an element with
# hundreds of thousands of them would take minutes; real pages stay far below.
MAX_ATTRIBUTES = 1024

# The deepest nesting of elements read, libxml2's own limit where it builds
# the tree: the element functions walk a block's elements recursively.
MAX_DEPTH = 256

# How far into the document a browser looks for a declared encoding.
_PRESCAN_BYTES = 1024
_BOMS = ((b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16le"), (b"\xfe\xff", "utf-16be"))
# Labels of UTF-16: a page that declares one in its markup cannot be UTF-16
# (its declaration would not have been readable as ASCII), so it is read as
# UTF-8, as browsers do.
_UTF16_LABELS = frozenset({
    "utf-16", "utf-16le", "utf-16be", "unicode", "unicodefeff", "unicodefffe", "csunicode",
    "iso-10646-ucs-2", "ucs-2",
})
# What the prescan passes over: comments, and "<?", "<!" and "</" up to the next ">".
_SKIPPED = re.compile(rb"<!--.*?(?:-->|$)|<[?!/][^>]*>?", re.DOTALL)
_META_TAG = re.compile(rb"<meta[\s/][^>]*>?", re.IGNORECASE)
_ATTRIBUTE = re.compile(rb"""([^\s/>=]+)(?:\s*=\s*("[^"]*"|'[^']*'|[^\s>]*))?""")
_CHARSET = re.compile(rb"charset\s*=\s*[\"']?\s*([^\s\"';>/]+)", re.IGNORECASE)
_XML_DECLARATION = re.compile(rb"""<\?xml\s[^>]*?\bencoding\s*=\s*["']([^"'>]+)["']""")


def _meta_charset(tag: bytes) -> bytes | None:
    """The encoding a meta element declares: its "charset", or the charset of
    its "content" where its "http-equiv" is "content-type"."""
    attributes: dict[bytes, bytes] = {}
    for found in _ATTRIBUTE.finditer(tag, 5):
        value = found.group(2) or b""
        attributes.setdefault(found.group(1).lower(), value.strip(b"\"'") if value[:1] in b"\"'" else value)
    if b"charset" in attributes:
        return attributes[b"charset"] or None
    if attributes.get(b"http-equiv", b"").strip().lower() == b"content-type":
        found = _CHARSET.search(attributes.get(b"content", b""))
        return None if found is None else found.group(1)
    return None


def _parser_knows(label: str) -> bool:
    try:
        etree.HTMLParser(encoding=label)
    except LookupError:
        return False
    return True


def html_encoding(head: bytes) -> str | None:
    """The encoding to read a page in, from its first bytes: the encoding of
    a byte-order mark (which wins over any declaration); else the one its
    first meta declaration names, as a browser's prescan finds it; else the
    one its XML declaration names. UTF-8 for a page whose markup declares
    UTF-16; None where the page declares none the parser knows (the parser
    then guesses)."""
    for bom, encoding in _BOMS:
        if head.startswith(bom):
            return encoding
    head = head[:_PRESCAN_BYTES]
    label = None
    for meta in _META_TAG.finditer(_SKIPPED.sub(b" ", head)):
        label = _meta_charset(meta.group(0))
        if label is not None:
            break
    if label is None:
        declaration = _XML_DECLARATION.match(head)
        label = None if declaration is None else declaration.group(1)
    if label is None:
        return None
    name = label.decode("ascii", "replace").strip().lower()
    if name in _UTF16_LABELS:
        return "utf-8"
    return name if _parser_knows(name) else None


_COMMENT = "comment"  # no str: the tag of a comment or processing instruction kept in a block
# Input handed to the parser a read at a time; the events of one read are
# handed over together. Each hand-over between the two threads costs more
# than the events it carries (the other thread's caches are cold), so a read
# is large; the elements it holds outside blocks stay bounded by it.
_PARSE_READ_BYTES = 262144
# The elements outside blocks whose attributes the reader reads, and those
# whose events it reads there.
_READ_OUTSIDE_BLOCKS = frozenset({"html", "meta", "img"})
_EVENTS_OUTSIDE_BLOCKS = _READ_OUTSIDE_BLOCKS | {"head", "body"}
_NO_ATTRIBUTES: Mapping[str, str] = MappingProxyType({})


class HtmlNode:
    """An element of the page as the reader keeps it: its tag, attributes,
    text, tail and children, with the part of the element API the element
    functions use. Inside a block every element, comment and text is kept;
    outside any block an element keeps no child, and its attributes only
    where the reader reads them, and is held by nothing but its events, so
    that memory holds the open elements, the open outermost block and the
    events of one read, never the page read so far."""

    __slots__ = ("tag", "attrib", "text", "tail", "_children", "_parent")

    def __init__(
        self, tag: Any, attrib: Mapping[str, str], parent: HtmlNode | None, children: list[HtmlNode] | tuple = ()
    ) -> None:
        self.tag = tag
        self.attrib = attrib
        self.text: str | None = None
        self.tail: str | None = None
        self._children = children
        self._parent = parent

    def get(self, name: str, default: Any = None) -> Any:
        return self.attrib.get(name, default)

    def getparent(self) -> HtmlNode | None:
        return self._parent

    def __iter__(self) -> Iterator[HtmlNode]:
        return iter(self._children)

    def __len__(self) -> int:
        return len(self._children)

    def clear(self, keep_tail: bool = False) -> None:
        """Drop the element's content and attributes (and its tail unless kept)."""
        self._children = ()
        self.attrib = _NO_ATTRIBUTES
        self.text = None
        if not keep_tail:
            self.tail = None


# Stands for an element outside blocks that gives no events.
_UNREAD = HtmlNode("", _NO_ATTRIBUTES, None)


# The attributes whose presence alone says what they mean: written bare
# (``<img ismap>``) the parser hands them over empty, and they read as
# their own name, as the parser's tree of a page holds them.
_FLAG_ATTRIBUTES = frozenset({
    "checked", "compact", "declare", "defer", "disabled", "ismap", "multiple", "nohref", "noresize", "noshade",
    "nowrap", "readonly", "selected",
})


def _flags_named(attrib: dict[str, str]) -> dict[str, str]:
    """``attrib`` with each empty flag attribute given its name."""
    return {name: name if not value and name in _FLAG_ATTRIBUTES else value for name, value in attrib.items()}


class _PageBuilder:
    """The parser's target: builds the kept part of the page (see
    ``HtmlNode``) and records its start and end events."""

    def __init__(self, label: object, all_elements: bool) -> None:
        self._label = label
        self._all_elements = all_elements
        self.events: list[tuple[str, HtmlNode]] = []
        self._open: list[HtmlNode] = []
        self._blocks = 0  # open block elements: inside one everything is kept
        self._text: list[str] = []
        self._too_deep: Any = None

    def _flush(self) -> None:
        text = "".join(self._text)
        self._text.clear()
        parent = self._open[-1]
        if parent._children:
            last = parent._children[-1]
            last.tail = text if last.tail is None else last.tail + text
        else:
            parent.text = text if parent.text is None else parent.text + text

    def start(self, tag: str, attrib: dict[str, str]) -> Any:
        # The parser gives element names in lower case.
        opened = self._open
        if len(opened) >= MAX_DEPTH or len(attrib) > MAX_ATTRIBUTES:
            return self._refuse(tag, attrib)
        if attrib and "" in attrib.values():
            attrib = _flags_named(attrib)
        if self._text:
            self._flush()
        if self._blocks:
            parent = opened[-1]
            node = HtmlNode(tag, attrib, parent, [])
            parent._children.append(node)  # type: ignore[union-attr]
        elif tag in _BLOCK_TAGS:
            node = HtmlNode(tag, attrib, opened[-1] if opened else None, [])
        elif self._all_elements or tag in _EVENTS_OUTSIDE_BLOCKS:
            node = HtmlNode(tag, attrib if tag in _READ_OUTSIDE_BLOCKS else _NO_ATTRIBUTES,
                            opened[-1] if opened else None)
        else:
            opened.append(_UNREAD)
            return None
        opened.append(node)
        if tag in _BLOCK_TAGS:
            self._blocks += 1
        self.events.append(("start", node))
        return None

    def _refuse(self, tag: str, attrib: dict[str, str]) -> Any:
        if len(attrib) > MAX_ATTRIBUTES:
            raise content_error(self._label, f"an element ({tag}) has more than {MAX_ATTRIBUTES} attributes")
        if self._too_deep is None:
            # The parser writes the line it stands on into the element a
            # target gives back: the error names it, at the next event.
            self._too_deep = etree.Element("too-deep")
            return self._too_deep
        self.check_depth()
        return None

    def check_depth(self) -> None:
        """Raise the error of an element nested too deep, once its line is known."""
        if self._too_deep is not None:
            raise content_error(
                self._label, f"HTML exceeds the parser's limits at line {self._too_deep.sourceline}: "
                f"Excessive depth in document: {MAX_DEPTH}"
            )

    def end(self, tag: str) -> None:
        if self._too_deep is not None:
            self.check_depth()
        if self._text:
            self._flush()
        node = self._open.pop()
        if node is _UNREAD:
            return
        if node.tag in _BLOCK_TAGS:
            self._blocks -= 1
        self.events.append(("end", node))

    def data(self, text: str) -> None:
        if self._blocks:
            self._text.append(text)

    def comment(self, text: str) -> None:
        # Nothing of a unit, but the text after it is: kept in place.
        self.check_depth()
        if self._blocks:
            if self._text:
                self._flush()
            self._open[-1]._children.append(HtmlNode(_COMMENT, {}, self._open[-1]))

    def pi(self, target: str, data: str | None = None) -> None:
        self.comment(target)

    def close(self) -> None:
        self.check_depth()


class _Stopped(Exception):
    """The reader of the events stopped before the page's end."""


class HtmlEvents:
    """The start and end events of an HTML page, ``(event, HtmlNode)``.

    libxml2 keeps every byte pushed into its HTML parser until the parse
    ends, so the page is read the other way, the parser pulling its input:
    on a thread of its own, which hands the events of each read over and
    waits while they are served. The two threads take turns, never run
    together, so the nodes are only ever touched by one. ``error_log`` is
    the parser's log (the parse stopped first, if it still runs)."""

    def __init__(self, source: Any, head: bytes, encoding: str | None, label: object, all_elements: bool) -> None:
        self._source = source
        self._label = label
        self._head = head
        self._empty = not head
        self._encoding = encoding
        self._builder = _PageBuilder(label, all_elements)
        self._batch: list[tuple[str, HtmlNode]] = []
        self._error: BaseException | None = None
        self._log: Any = None
        self._stop = False
        self._finished = False
        self._thread: threading.Thread | None = None
        self._parser: Any = None
        self._serve: Callable[[list[tuple[str, HtmlNode]]], None] | None = None
        self._serve_failed = False
        self._go = threading.Lock()
        self._go.acquire()
        self._back = threading.Lock()
        self._back.acquire()

    # -- the parser's thread

    def read(self, size: int = -1) -> bytes | str:
        builder = self._builder
        builder.check_depth()
        if builder.events:
            if self._serve is not None:
                batch, builder.events = builder.events, []
                self._serve_batch(batch)
            else:
                self._batch, builder.events = builder.events, []
                self._back.release()
                self._go.acquire()
                if self._stop:
                    raise _Stopped
        if self._head:
            data, self._head = self._head, self._head[:0]
            return data
        data = self._source.read(_PARSE_READ_BYTES)
        if not data and self._empty:
            # A page of no byte at all is no document (pushed, the parser said so).
            raise etree.XMLSyntaxError("no element found", etree.ErrorTypes.ERR_DOCUMENT_EMPTY, 0, 0)
        self._empty = False
        return data

    def _new_parser(self) -> Any:
        self._parser = etree.HTMLParser(
            target=self._builder, encoding=self._encoding, recover=True, no_network=True, huge_tree=False,
            remove_comments=False, remove_pis=False,
        )
        return self._parser

    def _parse(self) -> None:
        self._go.acquire()
        parser = None
        try:
            if self._stop:
                raise _Stopped
            parser = self._new_parser()
            etree.parse(self, parser)
            self._batch, self._builder.events = self._builder.events, []
        except _Stopped:
            pass
        except BaseException as error:  # handed to the reader of the events
            self._batch, self._builder.events = self._builder.events, []
            self._error = error
        finally:
            if parser is not None:
                self._log = parser.error_log
            self._finished = True
            self._back.release()

    # -- served on the parser's own thread

    def serve(self, handle: Callable[[list[tuple[str, HtmlNode]]], None]) -> None:
        """Parse on the calling thread, handing ``handle`` the events of each
        read (a list, in order) before the next read, and the last ones at
        the end; a failure of the parse comes after its events, as when they
        are iterated. For a reader that can take the events where the parser
        gives them: no second thread, and so no hand-over between two."""
        self._serve = handle
        parser = self._new_parser()
        failure: BaseException | None = None
        try:
            etree.parse(self, parser)
        except BaseException as error:
            if self._serve_failed:
                raise
            failure = error
        finally:
            self._log = parser.error_log
            self._finished = True
        batch, self._builder.events = self._builder.events, []
        self._serve_batch(batch)
        if failure is not None:
            raise failure

    def _serve_batch(self, batch: list[tuple[str, HtmlNode]]) -> None:
        try:
            self._serve(batch)  # type: ignore[misc]
        except BaseException:
            self._serve_failed = True
            raise

    # -- the reader's thread

    def __iter__(self) -> Iterator[tuple[str, HtmlNode]]:
        self._thread = threading.Thread(target=self._parse, name="tesra-html-parse", daemon=True)
        self._thread.start()
        try:
            while not self._finished:
                self._go.release()
                self._back.acquire()
                batch, self._batch = self._batch, []
                yield from batch
            if self._error is not None:
                error, self._error = self._error, None
                raise error
        finally:
            self._finish()

    def _finish(self) -> None:
        thread = self._thread
        if thread is None:
            return
        if not self._finished:
            self._stop = True
            self._go.release()
            self._back.acquire()
        thread.join()

    @property
    def error_log(self) -> Any:
        self._finish()
        if self._log is not None:
            return self._log
        return self._parser.error_log if self._serve is not None else etree.HTMLParser().error_log


class _AttributeGuard:
    """A parser target that only counts each element's attributes."""

    def __init__(self, label: object) -> None:
        self._label = label

    def start(self, tag: Any, attributes: Any) -> None:
        if len(attributes) > MAX_ATTRIBUTES:
            raise content_error(
                self._label, f"an element ({tag}) has more than {MAX_ATTRIBUTES} attributes"
            )

    def close(self) -> None:
        return None


class _GuardedSource:
    """The source's bytes, each read passed first through a parser that builds
    no tree, so that an element with too many attributes is refused before the
    tree builder spends quadratic time on it. The bytes read ahead to find the
    encoding are given back first."""

    def __init__(self, source: Any, head: bytes | str, encoding: str | None, label: object) -> None:
        self._source = source
        self._head = head
        self._guard = None
        if isinstance(head, bytes):
            self._guard = etree.HTMLParser(
                target=_AttributeGuard(label), encoding=encoding, recover=True, no_network=True,
                huge_tree=False,
            )
            self._feed(head)

    def _feed(self, data: bytes | str) -> None:
        if self._guard is not None and data:
            try:
                self._guard.feed(data)
            except etree.XMLSyntaxError:
                self._guard = None  # the tree builder reports what the guard could not read

    def read(self, size: int = -1) -> bytes | str:
        if self._head:
            data, self._head = self._head, self._head[:0]
            return data
        data = self._source.read(size)
        if isinstance(data, bytes):
            self._feed(data)
        return data


class _PushedEvents:
    """The start and end events of a page the parser builds as a tree, its
    input pushed (and so held until the end): for a page read from a text
    stream, which the pulled parse does not take."""

    def __init__(self, source: Any, head: bytes | str, encoding: str | None, label: object) -> None:
        self._events = etree.iterparse(
            _GuardedSource(source, head, encoding, label), events=("start", "end"), html=True, recover=True,
            no_network=True, huge_tree=False, remove_comments=False, remove_pis=False, encoding=encoding,
        )

    def __iter__(self) -> Iterator[tuple[str, Any]]:
        return iter(self._events)

    def serve(self, handle: Callable[[Any], None]) -> None:
        for event in self._events:
            handle((event,))

    @property
    def error_log(self) -> Any:
        return self._events.error_log


def iterparse_html(
    source: Any, label: object = _STREAM_LABEL, all_elements: bool = True
) -> HtmlEvents | _PushedEvents:
    """Start and end events of an HTML stream (a readable file object; ``label``
    names it in errors): recovery on, nothing fetched, the parser's default size
    and depth limits kept, the encoding chosen as browsers choose it, and no
    element with more than ``MAX_ATTRIBUTES`` attributes. Each has ``serve``
    and ``error_log`` (see ``HtmlEvents``). Without ``all_elements``, an
    element outside every block may give no events unless it is one the
    reader reads there (``_EVENTS_OUTSIDE_BLOCKS``)."""
    head = source.read(_PRESCAN_BYTES)
    encoding = html_encoding(head) if isinstance(head, bytes) else None
    if not isinstance(head, bytes):
        return _PushedEvents(source, head, encoding, label)
    return HtmlEvents(source, head, encoding, label, all_elements)


# Faults after which libxml2 has dropped part of the document without
# stopping: a fatal error ends the parse early (a document nested deeper than
# the parser's limit, a text node longer than its limit), and a resource limit
# empties an over-long attribute value. Both lose text, so neither is
# recovered from quietly.
_LOSSY_ERRORS = frozenset({
    etree.ErrorTypes.ERR_RESOURCE_LIMIT, etree.ErrorTypes.ERR_NO_MEMORY, etree.ErrorTypes.ERR_NAME_TOO_LONG,
})
_PARSER_HINTS = (", use XML_PARSE_HUGE", ", try XML_PARSE_HUGE")


def check_html_complete(error_log: Any, label: object) -> None:
    """Raise a ``ValueError`` naming ``label`` when the parser's log shows
    that it read the document only in part."""
    for entry in error_log:
        if entry.level == etree.ErrorLevels.FATAL or entry.type in _LOSSY_ERRORS:
            message = entry.message
            for hint in _PARSER_HINTS:
                message = message.partition(hint)[0]
            raise content_error(label, f"HTML exceeds the parser's limits at line {entry.line}: {message}")


def unbalanced_error(error_log: Any, label: object) -> ValueError:
    """The error for an end event without its start: the parser stopped early
    (the log says why, for instance elements nested past its depth limit), or
    returned an element stream that is not balanced."""
    check_html_complete(error_log, label)
    return content_error(label, "HTML parser returned an unbalanced element stream")


class InlineCodeBudget:
    """Counts the inline codes of the innermost open block as its elements
    start, and refuses the block at ``MAX_INLINE_CODES``, before the rest of
    it is read."""

    def __init__(self, label: object) -> None:
        self._label = label
        self._blocks: list[Any] = []
        self._counts: list[int] = []
        self._codes: set[Any] = set()  # the inline elements of the open blocks that are codes

    def start(self, element: Any, tag: str) -> None:
        if tag in _BLOCK_TAGS:
            self._blocks.append(element)
            self._counts.append(0)
            return
        if tag not in _INLINE_TAGS or not self._blocks:
            return
        parent = element.getparent()
        if parent is not self._blocks[-1] and parent not in self._codes:
            return
        self._codes.add(element)
        self._counts[-1] += 1 if tag in _STANDALONE_TAGS else 2
        if self._counts[-1] > MAX_INLINE_CODES:
            raise content_error(self._label, f"a {self._tag(self._blocks[-1])} element holds more than "
                                f"{MAX_INLINE_CODES} inline codes")

    def end(self, element: Any, tag: str) -> None:
        if tag in _BLOCK_TAGS and self._blocks and self._blocks[-1] is element:
            self._blocks.pop()
            self._counts.pop()
            if not self._blocks:
                self._codes.clear()
        elif tag in _INLINE_TAGS:
            self._codes.discard(element)

    @staticmethod
    def _tag(element: Any) -> str:
        return element.tag.lower()


def is_element(node: Any) -> bool:
    """Whether a child node is an element (comments and processing instructions are not)."""
    return isinstance(node.tag, str)


class _HtmlPendingSpool:
    """Units that wait for their outermost block or for the end of the head."""

    def __init__(self) -> None:
        self._spool = SqliteSpool(
            _SPOOL_PREFIX, "pending.sqlite3", _SPOOL_SCHEMA, any_thread=True, max_bytes=_MAX_SPOOL_BYTES
        )
        self._connection = self._spool.connection

    def __enter__(self) -> _HtmlPendingSpool:
        return self

    def __exit__(self, *exc: object) -> None:
        self._spool.close()

    def add(self, ordinal: int, category: int, item: RawExtractItem) -> None:
        prefix, unit = item
        payload = json.dumps([prefix, encode_unit(unit)], ensure_ascii=False).encode("utf-8")
        self._connection.execute(
            "INSERT INTO items (ordinal, category, payload) VALUES (?, ?, ?)", (ordinal, category, payload)
        )

    def pop_body(self, start: int, stop: int) -> Iterator[RawExtractItem]:
        params = (_BODY_ITEM, start, stop)
        return self._pop(
            "SELECT payload FROM items WHERE category = ? AND ordinal >= ? AND ordinal < ? ORDER BY ordinal",
            params,
            "DELETE FROM items WHERE category = ? AND ordinal >= ? AND ordinal < ?",
            params,
        )

    def pop_head(self) -> Iterator[RawExtractItem]:
        params = (_HEAD_METADATA, _HEAD_ITEM)
        return self._pop(
            "SELECT payload FROM items WHERE category IN (?, ?) ORDER BY category, ordinal",
            params,
            "DELETE FROM items WHERE category IN (?, ?)",
            params,
        )

    def _pop(self, select: str, select_params: tuple, delete: str, delete_params: tuple) -> Iterator[RawExtractItem]:
        cursor = self._connection.execute(select, select_params)
        try:
            for row in cursor:
                if len(row) != 1:
                    raise RuntimeError("HTML pending spool returned an invalid row")
                yield self._deserialize(row[0])
        finally:
            try:
                cursor.close()
                self._connection.execute(delete, delete_params)
            except sqlite3.ProgrammingError:
                pass

    @staticmethod
    def _deserialize(payload: object) -> RawExtractItem:
        if isinstance(payload, memoryview):
            payload = payload.tobytes()
        if not isinstance(payload, bytes):
            raise RuntimeError("HTML pending spool returned an invalid payload")
        value = json.loads(payload.decode("utf-8"))
        if not (isinstance(value, list) and len(value) == 2 and isinstance(value[0], str)):
            raise RuntimeError("HTML pending spool returned an invalid item")
        return value[0], decode_unit(value[0], value[1])


def _unit(source: str, tags: Tags | None = None, extensions: dict | None = None) -> Data:
    return Data(
        source=source, tags=tags, meta=Meta(), status=TranslationStatus.UNKNOWN,
        extensions=extensions if extensions is not None else {},
    )


def _append_text(parts: list, text: str | None) -> None:
    """Add text to the parts, joined to a text part that ends the list."""
    if not text:
        return
    if parts and type(parts[-1]) is TextPart:
        parts[-1].value += text
    else:
        parts.append(TextPart(value=text))


class HtmlExtractor(DocumentExtractor):
    """Reads an HTML document into source-only units, lazily."""

    def __init__(self, filepath: Any, source_locale: str = "", target_locale: str | None = None) -> None:
        self.filepath = filepath
        label = filepath if isinstance(filepath, str) else _STREAM_LABEL
        self._init_header(source_locale, target_locale, {
            "input_format": _INPUT_FORMAT, "source_file": label, "source_html": label,
        })

    # -- extraction ---------------------------------------------------------------

    _native_syntax = TagSyntax.HTML

    def _source_label(self) -> str:
        return self.extensions["source_file"]

    def _extract(self) -> Iterator[RawExtractItem]:
        index = 0
        event_ordinal = 0
        in_head = False
        head_emitted = False
        open_blocks: list[Any] = []
        block_ordinals: dict[Any, int] = {}
        item_ordinals: dict[Any, int] = {}
        body_pending = 0  # body items in the spool, all waiting for the open outermost block
        label = self._source_label()
        budget = InlineCodeBudget(label)
        with _HtmlPendingSpool() as spool, _opened(self.filepath) as source:
            events = iterparse_html(source, label, all_elements=False)
            for event, element in events:
                tag = self._tag_name(element)
                if event == "start":
                    budget.start(element, tag)
                    if tag == "html":
                        self._initialize_languages(element)
                    elif tag == "head":
                        in_head = True
                    elif tag == "body" and not head_emitted:
                        head_emitted = True
                        for prefix, unit in _closing(spool.pop_head()):
                            yield f"{prefix}:{index}", unit
                            index += 1
                    if tag in _BLOCK_TAGS:
                        block_ordinals[element] = event_ordinal
                        open_blocks.append(element)
                        event_ordinal += 1
                    elif tag == "img" or (tag == "meta" and in_head):
                        item_ordinals[element] = event_ordinal
                        event_ordinal += 1
                    continue
                budget.end(element, tag)
                if element not in block_ordinals and element not in item_ordinals and (
                    tag in _BLOCK_TAGS or tag == "img" or (tag == "meta" and in_head)
                ):
                    raise unbalanced_error(events.error_log, label)
                ready = None
                direct_item = None
                is_block = tag in _BLOCK_TAGS
                owns_top = is_block and bool(open_blocks) and open_blocks[-1] is element
                if owns_top:
                    block_ancestor = open_blocks[-2] if len(open_blocks) > 1 else None
                else:
                    block_ancestor = open_blocks[-1] if open_blocks else None
                if tag == "meta" and in_head:
                    ordinal = item_ordinals.pop(element)
                    item = self._extract_meta_element(element)
                    if item is not None:
                        spool.add(ordinal, _HEAD_METADATA, item)
                elif is_block:
                    ordinal = block_ordinals.pop(element)
                    item = self._extract_block(element)
                    if block_ancestor is None and not in_head and not body_pending:
                        # Nothing waits for this block: its unit goes out at once.
                        direct_item = item
                    else:
                        if item is not None:
                            spool.add(ordinal, _HEAD_ITEM if in_head else _BODY_ITEM, item)
                            body_pending += not in_head
                        if block_ancestor is None and not in_head:
                            ready = spool.pop_body(ordinal, event_ordinal)
                            body_pending = 0
                elif tag == "img":
                    ordinal = item_ordinals.pop(element)
                    item = self._extract_image(element)
                    if item is not None:
                        if block_ancestor is not None:
                            spool.add(ordinal, _HEAD_ITEM if in_head else _BODY_ITEM, item)
                            body_pending += not in_head
                        elif in_head:
                            spool.add(ordinal, _HEAD_ITEM, item)
                        else:
                            direct_item = item
                if tag == "head":
                    in_head = False
                    if not head_emitted:
                        ready = spool.pop_head()
                        head_emitted = True
                self._release_element(element, tag, block_ancestor)
                if owns_top:
                    open_blocks.pop()
                if direct_item is not None:
                    yield f"{direct_item[0]}:{index}", direct_item[1]
                    index += 1
                if ready is not None:
                    for prefix, unit in _closing(ready):
                        yield f"{prefix}:{index}", unit
                        index += 1
            check_html_complete(events.error_log, self._source_label())
            if not head_emitted:
                for prefix, unit in _closing(spool.pop_head()):
                    yield f"{prefix}:{index}", unit
                    index += 1

    # -- element functions --------------------------------------------------------

    @staticmethod
    def _tag_name(element: Any) -> str:
        return element.tag.lower()

    def _initialize_languages(self, root: Any) -> None:
        lang = root.get("lang")
        if lang and not self.source_locale:
            self.source_locale = lang
            self.source_language = self._base_language(lang)
        if self.source_locale and self.source_language is None:
            self.source_language = self._base_language(self.source_locale)
        if self.target_locale and self.target_language is None:
            self.target_language = self._base_language(self.target_locale)

    _base_language = staticmethod(base_language)

    @staticmethod
    def _has_inline_children(element: Any) -> bool:
        return any(is_element(child) and child.tag.lower() in _INLINE_TAGS for child in element)

    @staticmethod
    def _get_direct_text(element: Any) -> str:
        pieces = [element.text or ""]
        pieces.extend(child.tail or "" for child in element)
        return "".join(pieces).strip()

    def _extract_block(self, element: Any) -> RawExtractItem | None:
        tag = self._tag_name(element)
        if self._has_inline_children(element):
            return self._extract_with_tags(element, tag)
        text = self._get_direct_text(element)
        if not text:
            return None
        return f"html:{tag}", _unit(text)

    def _extract_with_tags(self, element: Any, tag: str) -> RawExtractItem | None:
        parts: list = []
        tag_map: dict[str, TieData] = {}
        self._build_parts(element, parts, tag_map, 0, 0)
        self._trim_parts(parts)
        source = "".join(part.value for part in parts if type(part) is TextPart)
        if not source.strip():
            return None
        tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=parts, target_parts=[])
        return f"html:{tag}", _unit(source, tags)

    def _build_parts(
        self, element: Any, parts: list, tag_map: dict, tag_order: int, pair_counter: int
    ) -> tuple[int, int]:
        _append_text(parts, element.text)
        for child in element:
            ctag = child.tag.lower() if is_element(child) else ""
            if ctag not in _INLINE_TAGS:
                # A comment, processing instruction or other element is no
                # text of the unit, but the text after it is.
                _append_text(parts, child.tail)
                continue
            opening, closing = _TAG_TYPE_MAP[ctag]
            attributes = {str(name): str(value) for name, value in child.attrib.items()}
            if closing is None:
                code_id = f"t{tag_order}"
                tag_map[code_id] = TieData(
                    id=code_id, type=opening, attributes=attributes, position=tag_order,
                    order=tag_order, original_name=ctag,
                )
                parts.append(CodePart(ref=code_id))
                tag_order += 1
                # A void element holds nothing: what the parser put inside it
                # follows it in the document.
                tag_order, pair_counter = self._build_parts(child, parts, tag_map, tag_order, pair_counter)
            else:
                pair_id = f"pair{pair_counter}"
                pair_counter += 1
                code_id = f"t{tag_order}"
                tag_map[code_id] = TieData(
                    id=code_id, type=opening, attributes=attributes, position=tag_order,
                    order=tag_order, pair_id=pair_id, original_name=ctag,
                )
                parts.append(CodePart(ref=code_id))
                tag_order, pair_counter = self._build_parts(child, parts, tag_map, tag_order + 1, pair_counter)
                code_id = f"t{tag_order}"
                tag_map[code_id] = TieData(
                    id=code_id, type=closing, position=tag_order, order=tag_order, pair_id=pair_id,
                    original_name=ctag,
                )
                parts.append(CodePart(ref=code_id))
                tag_order += 1
            _append_text(parts, child.tail)
        return tag_order, pair_counter

    @staticmethod
    def _trim_parts(parts: list) -> None:
        for position, part in enumerate(parts):
            if type(part) is TextPart:
                part.value = part.value.lstrip()
                if not part.value:
                    del parts[position]
                break
        for position in range(len(parts) - 1, -1, -1):
            part = parts[position]
            if type(part) is TextPart:
                part.value = part.value.rstrip()
                if not part.value:
                    del parts[position]
                break

    @staticmethod
    def _extract_meta_element(element: Any) -> RawExtractItem | None:
        name = (element.get("name") or "").lower()
        content = (element.get("content") or "").strip()
        if name not in _META_NAMES or not content:
            return None
        return f"html:meta.{name}", _unit(content, extensions={"meta_name": name})

    @staticmethod
    def _extract_image(element: Any) -> RawExtractItem | None:
        alt = (element.get("alt") or "").strip()
        if not alt:
            return None
        return "html:img.alt", _unit(alt)

    @staticmethod
    def _release_element(element: Any, tag: str, block_ancestor: Any) -> None:
        """Drop what a finished element holds, so that memory keeps the open
        elements and not the document read so far. Inside a block the emptied
        element stays in place, its tail kept: every element function skips
        it while keeping its tail, which the block reads as part of its text;
        an inline element there is left whole for the block to read."""
        if block_ancestor is not None and tag in _INLINE_TAGS:
            return
        if block_ancestor is None and not isinstance(element, HtmlNode):
            clear_element(element)
        else:
            element.clear(keep_tail=True)


@contextlib.contextmanager
def _opened(source: Any) -> Iterator[Any]:
    """A path opened as a regular file (a FIFO or a device is refused, never
    waited on); a stream as it is, left open for its owner."""
    if isinstance(source, (str, os.PathLike)):
        with open_regular_file(source) as handle:
            yield handle
    else:
        yield source


def _closing(items: Iterator[RawExtractItem]) -> Iterator[RawExtractItem]:
    """``items``, closed however the consumer leaves."""
    try:
        yield from items
    finally:
        items.close()  # type: ignore[attr-defined]
