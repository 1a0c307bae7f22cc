"""Inline markup of one XLIFF segment as plain text, a tag map and a part list.

Understands the inline elements of XLIFF 1.2 (``g``, ``x``, ``bx``, ``ex``,
``bpt``, ``ept``, ``ph``, ``it``, ``ut``, ``mrk``, ``sub``) and 2.x (``pc``,
``ph``, ``sc``, ``ec``, ``sm``, ``em``, ``cp``, ``mrk``); elements of other
namespaces are containers when they hold content and single codes otherwise.
Comments and processing instructions inside a segment are not markup: they
are skipped and their tail text is kept.
"""

from __future__ import annotations

from typing import Any

from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.parsers.tmx.xml_utils import (
    INLINE_CLOSE,
    INLINE_OPEN,
    INLINE_TEXT,
    code_attribute_data,
    code_content,
    local_name,
    qualified_name,
    walk_inline,
    xml_namespace_data,
)

__all__ = ["XliffTagParser"]

_STRUCTURAL_ELEMENTS = frozenset({"g", "mrk", "pc", "sub"})
_ATOMIC_ELEMENTS = frozenset(
    {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"}
)
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"

_SEMANTIC_TYPES: tuple[tuple[frozenset[str], TieType, TieType], ...] = (
    (frozenset({"b", "bold", "fmt:bold", "x-bold"}), TieType.B_OPEN, TieType.B_CLOSE),
    (frozenset({"i", "italic", "fmt:italic", "x-italic"}), TieType.I_OPEN, TieType.I_CLOSE),
    (frozenset({"em", "emphasis", "fmt:emphasis"}), TieType.EM_OPEN, TieType.EM_CLOSE),
    (frozenset({"strong", "fmt:strong"}), TieType.STRONG_OPEN, TieType.STRONG_CLOSE),
)
_OPENING_ATOMS = frozenset({"bpt", "bx", "sc"})
_CLOSING_ATOMS = frozenset({"ept", "ex", "ec"})
# An isolated code (``it``) opens or closes what its ``pos`` says: XLIFF
# writes "open" and "close", TMX "begin" and "end".
_IT_POSITIONS = {"open": TieType.CUSTOM_OPEN, "begin": TieType.CUSTOM_OPEN,
                 "close": TieType.CUSTOM_CLOSE, "end": TieType.CUSTOM_CLOSE}

# Attributes that link two single codes of one pair (a ``bpt`` and its
# ``ept``, an ``ec`` and the ``sc`` its ``startRef`` names), in order of
# preference. ``ctype`` is only a formatting kind, shared by unrelated
# codes, so it pairs nothing.
_PAIR_KEYS = ("rid", "id", "xid", "startRef")
# Start and end codes that may stand in different segments of one unit.
_SPANNING_CODES = {"sc": 1, "ec": 2}

ParseResult = tuple[str, dict[str, TieData], list]


def _is_markup(node: Any) -> bool:
    return isinstance(node.tag, str)


class _Walk:
    """The working state of one ``parse`` call."""

    __slots__ = ("chunks", "text_length", "parts", "tag_map", "pair_ids", "order")

    def __init__(self) -> None:
        self.chunks: list[str] = []
        self.text_length = 0
        self.parts: list = []
        self.tag_map: dict[str, TieData] = {}
        self.pair_ids: dict[str, str] = {}
        self.order = 0

    def text(self, value: str) -> None:
        self.chunks.append(value)
        self.text_length += len(value)
        self.parts.append(TextPart(value))


def _is_segment_marker(element: Any) -> bool:
    """A ``mrk`` that marks a segment of a segmented text (``mtype="seg"``)."""
    return local_name(element.tag) == "mrk" and element.get("mtype") == "seg"


def _spanning_side(tie: TieData) -> int:
    if tie.pair_id is None or tie.original_name is None:
        return 0
    return _SPANNING_CODES.get(tie.original_name.rpartition(":")[2], 0)


def _unpair_lone_codes(tag_map: dict[str, TieData]) -> None:
    """A start code (``sc``) or an end code (``ec``) whose partner is in
    another segment, or in none, is a lone code here: no pair of this segment."""
    sides: dict[str, int] = {}
    for tie in tag_map.values():
        side = _spanning_side(tie)
        if side:
            sides[tie.pair_id] = sides.get(tie.pair_id, 0) | side
    for tie in tag_map.values():
        if _spanning_side(tie) and sides[tie.pair_id] != 3:
            tie.pair_id = None


class XliffTagParser:
    """Stateless: every call builds its own collections."""

    __slots__ = ()

    def parse_fast(self, element: Any) -> ParseResult:
        if len(element) == 0:
            return (element.text or "", {}, [])
        return self.parse(element)

    def parse(self, element: Any) -> ParseResult:
        walk = _Walk()
        open_pairs: list[str] = []
        is_container = self._is_container
        for event, node in walk_inline(element, lambda child: _is_markup(child) and is_container(child)):
            if event == INLINE_TEXT:
                walk.text(node)
            elif event == INLINE_OPEN:
                if _is_segment_marker(node):  # structure, not a code: its content is text
                    open_pairs.append(None)
                    continue
                pair_id = self._container_pair_id(node, walk.pair_ids)
                open_pairs.append(pair_id)
                self._emit(walk, node, self._semantic_type(node, True), pair_id, True)
            elif event == INLINE_CLOSE:
                pair_id = open_pairs.pop()
                if pair_id is not None:
                    self._emit(walk, node, self._semantic_type(node, False), pair_id, True)
            elif _is_markup(node):
                self._emit(walk, node, self._inline_type(node), self._pair_id(node, walk.pair_ids))
        _unpair_lone_codes(walk.tag_map)
        return ("".join(walk.chunks), walk.tag_map, walk.parts)

    def _emit(
        self, walk: _Walk, element: Any, tie_type: TieType, pair_id: str | None,
        container: bool = False,
    ) -> None:
        code_id = f"c{walk.order}"
        # A container's content is segment text, already in the parts; kept
        # as the code's own text too, it would be written out again around
        # that text whenever the code is rendered in its syntax.
        tie = self._tie_data(element, code_id, tie_type, walk.text_length, walk.order, pair_id, container)
        walk.tag_map[code_id] = tie
        walk.parts.append(CodePart(code_id))
        walk.order += 1

    def _is_container(self, element: Any) -> bool:
        tag = element.tag
        name = local_name(tag)
        if name in _STRUCTURAL_ELEMENTS:
            return True
        has_content = element.text is not None or len(element) > 0
        namespace = self._namespace(tag)
        if namespace and not namespace.startswith(_XLIFF_NAMESPACE_PREFIX):
            return has_content
        return has_content and name not in _ATOMIC_ELEMENTS

    @staticmethod
    def _namespace(tag: str) -> str:
        if tag[:1] == "{":
            end = tag.find("}")
            if end > 0:
                return tag[1:end]
        return ""

    @staticmethod
    def _pair_key(element: Any) -> str | None:
        get = element.get
        for name in _PAIR_KEYS:
            value = get(name)
            if value:
                return value
        return None

    @staticmethod
    def _lookup_pair(key: str, pair_ids: dict[str, str]) -> str:
        pair_id = pair_ids.get(key)
        if pair_id is None:
            pair_id = f"p{len(pair_ids)}"
            pair_ids[key] = pair_id
        return pair_id

    def _pair_id(self, element: Any, pair_ids: dict[str, str]) -> str | None:
        """The pair of a single code: codes that name the same ``rid``, ``id``
        or ``xid`` belong together (a ``bpt`` and its ``ept``); an ``it``
        belongs to none."""
        if local_name(element.tag) == "it":
            return None  # an isolated code: its partner is in no segment of this one
        key = self._pair_key(element)
        return None if key is None else self._lookup_pair(key, pair_ids)

    def _container_pair_id(self, element: Any, pair_ids: dict[str, str]) -> str:
        """The pair of a container's two codes: always one of its own.

        A container's opening and closing codes are its pair; an id or
        ``ctype`` it shares with another element says nothing about
        belonging together, so nothing else joins it.
        """
        return self._lookup_pair(f"\x00{len(pair_ids)}", pair_ids)

    @staticmethod
    def _inline_type(element: Any) -> TieType:
        name = local_name(element.tag)
        if name in _OPENING_ATOMS:
            return TieType.CUSTOM_OPEN
        if name in _CLOSING_ATOMS:
            return TieType.CUSTOM_CLOSE
        if name == "it":
            return _IT_POSITIONS.get((element.get("pos") or "").lower(), TieType.CUSTOM_STANDALONE)
        return TieType.CUSTOM_STANDALONE

    def _open_type(self, element: Any) -> TieType:
        return self._semantic_type(element, True)

    def _close_type(self, element: Any) -> TieType:
        return self._semantic_type(element, False)

    @staticmethod
    def _semantic_type(element: Any, is_open: bool) -> TieType:
        value = element.get("ctype") or element.get("type") or ""
        value = value.lower()
        for members, opening, closing in _SEMANTIC_TYPES:
            if value in members:
                return opening if is_open else closing
        return TieType.CUSTOM_OPEN if is_open else TieType.CUSTOM_CLOSE

    def _tie_data(
        self,
        element: Any,
        code_id: str,
        tie_type: TieType,
        position: int,
        order: int,
        pair_id: str | None,
        container: bool,
    ) -> TieData:
        namespace_data = xml_namespace_data(element)
        return TieData(
            id=code_id,
            type=tie_type,
            attributes=self._qualified_attributes(element),
            attribute_data=namespace_data if container else code_attribute_data(element, namespace_data),
            position=position,
            order=order,
            pair_id=pair_id,
            original_name=qualified_name(element),
            original_text=None if container else code_content(element),
        )

    def _qualified_attributes(self, element: Any) -> dict[str, str]:
        attributes: dict[str, str] = {}
        for index, (name, value) in enumerate(element.attrib.items(), 1):
            if isinstance(name, bytes):
                name = name.decode("utf-8")
            attributes[self._qualified_attribute_name(element, name, index)] = str(value)
        return attributes

    @staticmethod
    def _qualified_attribute_name(element: Any, name: str, index: int) -> str:
        if name[:1] != "{" or "}" not in name:
            return name
        namespace, local = name[1:].split("}", 1)
        if namespace == _XML_NAMESPACE:
            return "xml:" + local
        matches = 0
        prefix = None
        for candidate, uri in element.nsmap.items():
            if candidate is not None and uri == namespace:
                matches += 1
                prefix = candidate
        if matches == 1:
            return f"{prefix}:{local}"
        if matches > 1:
            written = element.xpath(f"name(@*[{index}])")
            if isinstance(written, str) and written:
                return written
        return local
