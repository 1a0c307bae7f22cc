"""What the TMX and XLIFF writers share: their view of the incremental XML
writer, the line layout, and the rules for one segment's inline codes.

A segment arrives as its plain text, its part list and its tag map. The part
list is trusted only while it still spells the text; otherwise the text is
written alone, and the markup that could not be placed is reported in the
log rather than dropped without a word.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Callable, Iterable, Mapping
from contextlib import AbstractContextManager
from typing import Any, Protocol

from lxml import etree

from tesra.core.checks import shown
from tesra.core.logger import logger
from tesra.data.code_subs import content_pieces
from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData, TieType

__all__ = [
    "TMX_NAMED", "XLIFF_NAMED", "MarkupBatch", "NamedCode", "XmlWriter", "chosen_parts", "code_content",
    "content_markup", "escape_attribute", "matched_codes", "matched_sources",
    "escape_text", "fill_content", "indent", "is_close", "is_open", "markup_writable", "named_xliff_id", "report_missing_code",
    "read_kind", "segment_unit_id", "tie_tmx_kind", "tmx_kind", "verbatim", "xliff_id", "xliff_kind",
]


class XmlWriter(Protocol):
    """What the writers use of lxml's incremental XML writer."""

    def element(
        self, tag: str, attrs: Mapping[str, str] | None = None, **attributes: Any
    ) -> AbstractContextManager[Any]: ...

    def write(self, value: Any) -> None: ...

    def flush(self) -> None: ...


# Characters the XML writer refuses (or cannot encode). Markup that holds one
# is written through the writer itself instead, so that the error is its own.
_UNWRITABLE = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
_TEXT_SPECIAL = re.compile("[&<>\r]")
_ATTRIBUTE_SPECIAL = re.compile('[&<>"\t\n\r]')
_SPECIAL = re.compile('[&<>"\t\n\r\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]')


def escape_text(value: str) -> str:
    """Element text escaped as the XML writer escapes it."""
    if _TEXT_SPECIAL.search(value) is None:
        return value
    return (value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;"))


def escape_attribute(value: str) -> str:
    """An attribute value escaped as the XML writer escapes it (without its quotes)."""
    if _ATTRIBUTE_SPECIAL.search(value) is None:
        return value
    return (
        value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
        .replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;")
    )


def markup_writable(markup: str) -> bool:
    """Whether escaped markup holds only characters the XML writer accepts."""
    return _UNWRITABLE.search(markup) is None


def verbatim(value: str) -> bool:
    """Whether the text goes into element text and attribute values unchanged."""
    return _SPECIAL.search(value) is None


# -- a code's kind ---------------------------------------------------------------------
#
# TMX tells a code's kind in ``type``, XLIFF 1.2 in ``ctype``, each from a
# list of its own. A kind both lists hold goes across in the other's
# spelling (TMX "ulined" is XLIFF "underlined"); one only TMX lists goes to
# XLIFF as an "x-" name and comes back as TMX spells it; any other kind is
# carried as an "x-" name. A code whose kind nothing tells is written
# without one.

# TMX's kinds: of formatting codes, then of placeholders.
_TMX_KINDS = frozenset((
    "bold", "color", "dulined", "font", "italic", "link", "scap", "struct", "ulined",
    "index", "date", "time", "fnote", "enote", "alt", "image", "pb", "lb", "cb", "inset",
))
# XLIFF's: of formatting codes (``bpt``, ``bx``, ``g``, ``it``, ``sub``), of
# placeholders (``ph``, ``x``).
_XLIFF_FORMATTING = frozenset(("bold", "italic", "underlined", "link"))
_XLIFF_PLACEHOLDERS = frozenset(("image", "pb", "lb"))
_TO_XLIFF = {"ulined": "underlined"}
_TO_TMX = {"underlined": "ulined"}
_TMX_ONLY = _TMX_KINDS - _XLIFF_FORMATTING - _XLIFF_PLACEHOLDERS - _TO_XLIFF.keys()


def tmx_kind(kind: str) -> str | None:
    """A kind (an XLIFF ``ctype``) as TMX ``type``; None for an empty one."""
    if not kind:
        return None
    kind = _TO_TMX.get(kind, kind)
    if kind in _TMX_KINDS:
        return kind
    if kind.startswith("x-"):
        return kind[2:] if kind[2:] in _TMX_ONLY else kind
    return "x-" + kind


def xliff_kind(kind: str, standalone: bool) -> str:
    """A kind (a TMX ``type``) as XLIFF ``ctype``: of a placeholder's element
    when ``standalone``, else of a formatting one."""
    kind = _TO_XLIFF.get(kind, kind)
    known = _XLIFF_PLACEHOLDERS if standalone else _XLIFF_FORMATTING
    return kind if kind in known or kind.startswith("x-") else "x-" + kind


# XLIFF 2 tells a code's kind in ``subType`` (one of its own ``xlf:`` names)
# and ``type``; the ones TMX and XLIFF 1.2 also list go across as their
# kind, any other as an "x-" name (``type="other"`` is ``x-other``).
_XLIFF2_SUBTYPES = {"xlf:b": "bold", "xlf:i": "italic", "xlf:u": "underlined", "xlf:lb": "lb", "xlf:pb": "pb"}
_XLIFF2_TYPES = {"link": "link", "image": "image"}
# The XLIFF 2 elements of a code, named as read.
_XLIFF2_CODES = frozenset(("pc", "sc", "ec", "ph"))


def read_kind(name: Any, attributes: Mapping[str, Any]) -> Any:
    """The kind a code was read with, in TMX's or XLIFF 1.2's words (each
    writer spells it as its own with ``tmx_kind`` or ``xliff_kind``): its
    XLIFF 1.2 ``ctype``, the ``subType`` or ``type`` of an XLIFF 2 code (a
    code with an id: TMX gives none), or a TMX code's ``type``; None when
    none tells one."""
    kind = attributes.get("ctype")
    if kind:
        return kind
    if name in _XLIFF2_CODES and ("id" in attributes or "startRef" in attributes):
        subtype = attributes.get("subType")
        if subtype in _XLIFF2_SUBTYPES:
            return _XLIFF2_SUBTYPES[subtype]
        kind = attributes.get("type")
        if type(kind) is str and kind:
            return _XLIFF2_TYPES.get(kind) or "x-" + kind
        return None
    return attributes.get("type") or None if name in TMX_NAMED else None


# The kind the model's own code types tell, in TMX's words; a custom code tells none.
_TIE_TMX_KINDS: dict[str, str | None] = {
    "b": "bold", "i": "italic", "u": "ulined", "a": "link", "img": "image", "br": "lb", "custom": None,
}


def _tie_kind(text: str) -> str | None:
    name = text.rpartition(".")[0] or text
    if name in _TIE_TMX_KINDS:
        return _TIE_TMX_KINDS[name]
    return "x-" + name if name else None


_TIE_KINDS = {tie_type: _tie_kind(tie_type.value) for tie_type in TieType}


def tie_tmx_kind(tie_type: Any) -> str | None:
    """The TMX ``type`` a code's type tells (``b.open`` is bold, an HTML
    ``strong`` is ``x-strong``); None for a custom code."""
    if type(tie_type) is TieType:
        return _TIE_KINDS[tie_type]
    return _tie_kind(_type_text(tie_type))


# -- a code's native content ---------------------------------------------------------
#
# A code read with ``sub`` elements inside its content (a link's title a
# translator's tool offers for translation) is written with them as read:
# its content is then a list of runs of text with, between each two, a
# sub's attributes and text (see ``tesra.data.code_subs``). Each writer
# keeps the attributes its format gives a ``sub``.

_PLAIN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]*\Z")


def code_content(code: Any) -> Any:
    """A code's native content: its text, or its pieces when it holds
    ``sub`` elements as read."""
    text, data = code.original_text, code.attribute_data
    if not data or type(text) is not str or type(data) is not str:
        return text
    pieces = content_pieces(text, data)
    return text if pieces is None else pieces


# How a writer carries the kind of a sub read from the other format: the
# other's attribute, its own, and the conversion of the value.
SubKind = tuple[str, str, Callable[[str], "str | None"]]


def _sub_attributes(attributes: list, kept: tuple[str, ...] | None, carried: SubKind | None = None) -> list:
    """The attributes of a sub that are written: of plain names (a reader
    records no other), and of ``kept`` when given; the kind the other
    format gives it (``carried``) as this one's, when it has none of this
    one's."""
    written = []
    for name, value in attributes:
        if _PLAIN_NAME.match(name) is None:
            continue
        if kept is None or name in kept:
            written.append((name, value))
        elif carried is not None and name == carried[0] and all(other != carried[1] for other, _ in attributes):
            kind = carried[2](value)
            if kind is not None:
                written.append((carried[1], kind))
    return written


def fill_content(
    element: Any, content: Any, sub_tag: str, kept: tuple[str, ...] | None = None, carried: SubKind | None = None
) -> None:
    """Put a code's ``content`` (see ``code_content``) into its element, a
    sub as a ``sub_tag`` child with the attributes of ``kept`` (all when
    None) and its kind as ``carried`` says."""
    if type(content) is not list:
        element.text = content
        return
    element.text = content[0]
    for index in range(1, len(content), 2):
        attributes, text = content[index]
        sub = etree.SubElement(element, sub_tag)
        for name, value in _sub_attributes(attributes, kept, carried):
            sub.set(name, value)
        sub.text = text
        sub.tail = content[index + 1]


def content_markup(
    content: Any, kept: tuple[str, ...] | None = None, carried: SubKind | None = None
) -> str | None:
    """A code's ``content`` (see ``code_content``) as escaped markup, as
    ``fill_content`` has the XML writer write it; None for a content that is
    not text, which the writer judges."""
    if type(content) is str:
        return escape_text(content)
    if type(content) is not list:
        return None
    markup = [escape_text(content[0])]
    for index in range(1, len(content), 2):
        attributes, text = content[index]
        markup.append("<sub")
        for name, value in _sub_attributes(attributes, kept, carried):
            markup.append(f' {name}="{escape_attribute(value)}"')
        markup.append(f">{escape_text(text)}</sub>{escape_text(content[index + 1])}")
    return "".join(markup)


class MarkupBatch:
    """Escaped markup gathered for the output beneath an incremental writer.

    Rendering a simple element as one string is several times cheaper than
    driving the writer call by call. The strings are joined and written
    straight to the output in batches, after the writer has flushed what it
    holds; anything written through the writer must come after ``flush``.
    """

    __slots__ = ("_xf", "_output", "_chunks", "_flushes", "held")

    _BATCH = 512
    _HELD = 8 * _BATCH

    def __init__(self, xf: XmlWriter, output: Any) -> None:
        self._xf = xf
        self._output = output
        self._chunks: list[str] = []
        self._flushes = 0
        # Whether a piece added may yet be replaced: the batch then grows up
        # to _HELD pieces before it is written.
        self.held = False

    def add(self, markup: str) -> None:
        chunks = self._chunks
        chunks.append(markup)
        if len(chunks) >= self._BATCH and (not self.held or len(chunks) >= self._HELD):
            self.flush()

    def mark(self) -> tuple[int, int]:
        """Where the next piece added goes, for ``replace``."""
        return self._flushes, len(self._chunks)

    def replace(self, mark: tuple[int, int], markup: str) -> bool:
        """Puts ``markup`` in place of the piece added at ``mark``; False
        when that piece is written already."""
        flushes, at = mark
        if flushes != self._flushes:
            return False
        self._chunks[at] = markup
        return True

    def flush(self) -> None:
        if self._chunks:
            self._xf.flush()
            self._output.write("".join(self._chunks).encode("utf-8"))
            self._chunks.clear()
            self._flushes += 1


def segment_unit_id(own: str, segment: str) -> str:
    """The id a segment of an XLIFF 2 unit was read under (``unit:segment``),
    for a writer to write it under again."""
    return f"{own}:{segment}" if own else segment


def indent(xf: XmlWriter, level: int) -> None:
    """A line break and two spaces per depth level, before an element that begins a line."""
    xf.write("\n" + "  " * level)


def is_open(tie_type: Any) -> bool:
    """Whether the code opens a pair (its type's text ends in ".open")."""
    return _type_text(tie_type).endswith(".open")


def is_close(tie_type: Any) -> bool:
    """Whether the code closes a pair (its type's text ends in ".close")."""
    return _type_text(tie_type).endswith(".close")


def _type_text(tie_type: Any) -> str:
    # A kind is its own text: read as it is, without the enumeration's str().
    return tie_type if type(tie_type) is TieType or type(tie_type) is str else str(tie_type)


@functools.cache
def _parts_spell() -> Callable[[str, list, Any], bool | None]:
    """The engine's check that parts still spell their text (None where it
    does not read them), loaded with the first segment of codes."""
    from tesra._tesra_native import _parts_spell

    return _parts_spell


def chosen_parts(
    text: str, parts: list, tag_map: Mapping[str, Any], *, unit_id: str | None = None
) -> tuple[list, Mapping[str, Any]]:
    """The parts and tag map to render, or the text alone when they no longer fit.

    An empty part list is the plain text by design and is not reported; a
    non-empty list that does not spell ``text`` loses its codes, which is
    worth a warning.
    """
    if parts:
        spelt = _parts_spell()(text, parts, tag_map)
        if spelt is None:
            # Parts the engine does not read: the content rules tell, and
            # refuse what is not a part or a code.
            from tesra.types.content import legacy_parts_match_text

            spelt = legacy_parts_match_text(text, parts, tag_map)
        if spelt:
            return parts, tag_map
    if parts and any(type(part) is CodePart for part in parts):
        logger.warning(
            "inline codes of unit %s not written: its parts no longer spell its text %s",
            shown(unit_id if unit_id is not None else "?"), shown(text),
        )
    return [TextPart(text)], {}


def report_missing_code(ref: str, *, unit_id: str | None = None) -> None:
    """Log a code reference that its tag map does not hold (the code is skipped)."""
    logger.warning(
        "inline code %s of unit %s not written: it is missing from the tag map",
        shown(ref), shown(unit_id if unit_id is not None else "?"),
    )


# An XLIFF code names which code it is across a unit's source and target by
# its ``id`` (a closing XLIFF 2 code by the id of the code it closes, its
# ``startRef``): a translator's tool that moves a code keeps its id. A
# document's own element of the same name (an HTML ``em`` with an ``id``) is
# of its own kind and names nothing.
XLIFF_NAMED = frozenset(("g", "x", "bx", "ex", "bpt", "ept", "ph", "it", "mrk", "pc", "sc", "ec", "sm", "em"))


_TYPE_NAMES = {tie_type: tie_type.value.partition(".")[0] for tie_type in TieType}


def xliff_id(code: Any) -> Any:
    """The id an XLIFF code was read with; None for a code of another format."""
    name = code.original_name
    if name not in XLIFF_NAMED:
        return None
    return named_xliff_id(name, code.type, code.attributes)


def named_xliff_id(name: str, tie_type: Any, attributes: Mapping[str, Any]) -> Any:
    """``xliff_id`` of a code read as the element ``name`` (one of
    ``XLIFF_NAMED``), from its type and attributes as the caller already read
    them: a code's attributes are made on first reading, so a writer that
    needs them for more reads them once."""
    if (_TYPE_NAMES.get(tie_type) or tie_type.partition(".")[0]) == name:
        return None
    return attributes.get("startRef") or attributes.get("id")


# A TMX code names which code it is across a unit's variants by ``x``; a
# pair's ``i`` only ties a ``bpt`` to its ``ept`` within one segment (tools
# number it per segment), so it names nothing across them. (An XLIFF code
# names it by its id: see ``xliff_id``.)
TMX_NAMED = frozenset(("bpt", "ept", "it", "ph", "ut", "hi"))


def _role_of(tie_type: object) -> str:
    return "open" if is_open(tie_type) else "close" if is_close(tie_type) else "standalone"


_ROLES = {tie_type: _role_of(tie_type) for tie_type in TieType}


class NamedCode:
    """A code with its kind and what tells it across a unit's variants
    (``matched_codes``): the keys it is known by (TMX's ``x`` first, then
    XLIFF's id), the first of them with its content as its name, and its
    role, element and content. A code of another format has none of these:
    its model id tells it."""

    __slots__ = ("id", "pair_id", "role", "keys", "named", "content", "pair", "closes", "number", "i")

    def __init__(self, code: TieData) -> None:
        self.id, self.pair_id, tie_type = code.id, code.pair_id, code.type
        role = _ROLES.get(tie_type) if type(tie_type) is TieType else None
        self.role = role = role or _role_of(tie_type)
        self.closes = role == "close"
        self.pair = None if role == "standalone" else self.pair_id
        self.keys: list[tuple[str, str, str]] = []
        self.named = self.content = self.number = self.i = None
        name = code.original_name
        tmx_named = name in TMX_NAMED
        if not tmx_named and name not in XLIFF_NAMED:
            return
        attributes = code.attributes
        if tmx_named:
            value = attributes.get("x")
            if type(value) is str and value:
                self.keys.append(("x", role, value))
            if name == "bpt" or name == "ept":
                self.i = attributes.get("i") or None
                if name == "bpt":
                    self.number = self.i
        if name in XLIFF_NAMED:
            own_id = named_xliff_id(name, tie_type, attributes)
            if type(own_id) is str and own_id:
                self.keys.append(("id", role, own_id))
        if tmx_named or self.keys:
            content = code.original_text
            self.content = (role, name, content)
            if self.keys:
                self.named = (*self.keys[0], content)


def _first_free(queue: list, taken: set) -> Any:
    """The first entry of ``queue`` (its entries and a cursor) not in
    ``taken``, now taken; None when none is left. What is taken stays taken,
    so the cursor only moves on."""
    entries, at = queue
    while at < len(entries) and entries[at] in taken:
        at += 1
    if at == len(entries):
        queue[1] = at
        return None
    queue[1] = at + 1
    taken.add(entries[at])
    return entries[at]


def _queues(items: Iterable[tuple[Any, Any]]) -> dict[Any, list]:
    """(key, entry) pairs as a queue of entries per key, in order."""
    queues: dict[Any, list] = {}
    for key, entry in items:
        queue = queues.get(key)
        if queue is None:
            queues[key] = [[entry], 0]
        else:
            queue[0].append(entry)
    return queues


def _partners(codes: list) -> dict[int, int]:
    """Each closing code of ``codes`` (one segment's) whose opening code of
    the same pair stands before it, by place: its opening code's place."""
    opened: dict[Any, int] = {}
    partners: dict[int, int] = {}
    for at, code in enumerate(codes):
        if code.pair is None:
            continue
        if not code.closes:
            opened.setdefault(code.pair, at)
        elif code.pair in opened:
            partners[at] = opened.pop(code.pair)
    return partners


def matched_codes(codes: list, sources: list, *, names_alone: bool = False) -> list[int | None]:
    """The source code (by place) each code of a translation stands for, or
    None. Each code tells its ``named`` (its role, the attribute naming it
    across a unit's variants, that name, its content; None when unnamed),
    ``content`` (its role, element and content; None where it counts for
    nothing), ``pair`` (what ties its ends within its own text), ``closes``
    and ``number`` (a TMX pair's ``i`` on its start, else None).

    A code is the source code of its name where their contents agree; else
    the source code of its content, the k-th copy the k-th of those left,
    unless its name (with no content to say otherwise) tells it is another
    code; the end of a pair named by nothing of its own (a TMX ``ept``) is
    the end of its start's code. Among codes of one content a pair's ``i``
    picks the source code of its number first: a file that numbers pairs
    per segment makes codes of one content alike, so only a file that
    numbers them across its variants (an empty ``bpt`` of a link) is told
    apart by it. ``names_alone``: a code its content matched to nothing is
    then the source code of its name, or a pair's start the source pair's
    of its ``i``, as its file says (a content the translator changed, a
    localised image)."""
    matched: list[int | None] = [None] * len(codes)
    taken: set[int] = set()
    # Each key's codes last first, so that the first not taken is popped.
    by_name: dict[tuple, list[int]] = {}
    for place in range(len(sources) - 1, -1, -1):
        if sources[place].named is not None:
            by_name.setdefault(sources[place].named, []).append(place)

    def take(at: int, places: list[int] | None) -> None:
        while places:
            place = places.pop()
            if place not in taken:
                taken.add(place)
                matched[at] = place
                return

    ends = {end: start for end, start in _partners(codes).items() if codes[end].named is None}
    for at, code in enumerate(codes):
        if code.named is not None:
            take(at, by_name.get(code.named))
    # Most translations are placed by their names and ends alone.
    if all(matched[at] is not None or at in ends for at in range(len(codes))):
        return _ends_placed(codes, sources, matched, taken, ends)
    by_content: dict[tuple, list[int]] = {}
    numbered: dict[tuple, int] = {}  # a source pair's start by its content and number
    for place in range(len(sources) - 1, -1, -1):
        source = sources[place]
        if source.content is not None:
            by_content.setdefault(source.content, []).append(place)
            if source.number is not None:
                numbered[(source.content, source.number)] = place
    for at, code in enumerate(codes):
        if matched[at] is None and at not in ends and code.content is not None and (
                code.named is None or code.content[2]):
            if code.number is not None:
                place = numbered.get((code.content, code.number))
                if place is not None and place not in taken:
                    taken.add(place)
                    matched[at] = place
                    continue
            take(at, by_content.get(code.content))
    if names_alone and None in matched:
        alone: dict[tuple, list[int]] = {}
        for place in range(len(sources) - 1, -1, -1):
            if sources[place].named is not None:
                alone.setdefault(sources[place].named[:3], []).append(place)
        for at, code in enumerate(codes):
            if matched[at] is None and code.named is not None:
                take(at, alone.get(code.named[:3]))
        # A pair nothing else places (its start's content none of the
        # source's): the source pair of its number, as its file numbers it.
        by_number: dict[Any, list[int]] = {}
        for place in range(len(sources) - 1, -1, -1):
            if sources[place].number is not None:
                by_number.setdefault(sources[place].number, []).append(place)
        for at, code in enumerate(codes):
            if matched[at] is None and code.number is not None and at not in ends:
                take(at, by_number.get(code.number))
    return _ends_placed(codes, sources, matched, taken, ends)


def _ends_placed(codes: list, sources: list, matched: list[int | None], taken: set[int],
                 ends: dict[int, int]) -> list[int | None]:
    """``matched`` with each end of ``ends`` (a pair's end by its start's
    place) the end of the source code its start stands for, where free."""
    if ends:
        source_ends = {start: end for end, start in _partners(sources).items()}
        for end, start in ends.items():
            source_start = matched[start]
            source_end = None if source_start is None else source_ends.get(source_start)
            if source_end is not None and source_end not in taken:
                taken.add(source_end)
                matched[end] = source_end
    return matched


def matched_sources(sources: list[NamedCode], targets: list[NamedCode]) -> list[int | None]:
    """The source code (by position) each target code stands for
    (``matched_codes``, a name its content does not contradict standing),
    then a code named by an attribute no source code is named by as the
    source code its value names. None where nothing says."""
    if all(source.content is None for source in sources):
        return [None] * len(targets)
    matched = matched_codes(targets, sources, names_alone=True)
    if None in matched:
        _match_by_value(sources, targets, matched, set(matched))
    return matched


def _valued_keys(code: NamedCode) -> list[tuple[str, str, str]]:
    """The keys a code's value is looked up by beside codes of another
    format: its names, and a TMX pair's ``i``."""
    return code.keys if code.i is None else [*code.keys, ("i", code.role, code.i)]


def _match_by_value(sources: list[NamedCode], targets: list[NamedCode], matched: list[int | None],
                    used: set) -> None:
    """Matches the target codes left named by an attribute no source code is
    named by (a translation of another format beside the source's codes:
    TMX's ``x``, or a pair's ``i``, against XLIFF ids) to the source code
    of their role the same value names."""
    source_keys = [_valued_keys(source) for source in sources]
    named_by = {key[0] for keys in source_keys for key in keys}
    valued: dict[Any, list] | None = None
    for t, target in enumerate(targets):
        if matched[t] is not None:
            continue
        for attribute, role, value in _valued_keys(target):
            if attribute in named_by:
                continue
            if valued is None:
                valued = _queues(((key[1], key[2]), p) for p, keys in enumerate(source_keys) for key in keys)
            queue = valued.get((role, value))
            found = None if queue is None else _first_free(queue, used)
            if found is not None:
                matched[t] = found
                break
