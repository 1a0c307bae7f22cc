"""Inline codes that came back from a translator through XLIFF or TMX.

A document written as XLIFF or TMX carries its inline markup as the
interchange format's own codes (``bx``/``ex``/``x``, ``g``, ``bpt``/``ept``,
``ph``, ``pc``, ``sc``/``ec`` ...); read back, a unit holds those codes, not
the elements of the original document. The document writers that regenerate
an original put its own elements back: each code of the translation is found
among the codes of the unit's source by the name the interchange file
gives it across the unit (its id, its ``x``) and its content, and the
source's codes stand, by their order, for the elements of the original
unit. A translator may move a code
or leave one out; a code the source does not have, or a code used twice, is
refused, and so is a pair the translation opens without closing it, or
closes before it opens.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import Any

from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData
from tesra.exporters._segments import matched_codes
from tesra.types.content import legacy_parts_match_text

__all__ = [
    "CLOSED_BEFORE_OPENED",
    "CodeAdded",
    "CodeMismatch",
    "SourceMismatch",
    "adds_codes",
    "aligned_target_parts",
    "closes_before_opening",
    "is_span_marker",
    "code_refs",
    "has_interchange_codes",
    "original_target_parts",
    "pairs_of",
    "role",
    "shown_code",
    "unbalanced",
]

# The inline elements of XLIFF 1.2, XLIFF 2 and TMX that a reader keeps as a code's name.
_INTERCHANGE_NAMES = frozenset({
    "bx", "ex", "x", "g", "bpt", "ept", "ph", "it", "ut", "hi", "sub", "mrk", "pc", "sc", "ec", "sm", "em",
})
# The attributes that name a code across a unit's source and translation, in
# the order they are asked: an XLIFF 2 closing code names its opening one,
# XLIFF codes carry an id and TMX codes may carry a cross-reference. A TMX
# pair's ``i`` names nothing across them: tools number it per segment, and it
# only ties a ``bpt`` to its ``ept`` within one.
_NAMING_ATTRIBUTES = ("startRef", "id", "x")
# The attributes a message shows a code by.
_IDENTITY_ATTRIBUTES = ("startRef", "id", "i", "x")
# The elements that mark a span of text rather than stand for markup of the
# original (a term, a comment, a highlight): dropped, they lose no text.
_MARKERS = frozenset({"mrk", "sm", "em", "hi"})


CLOSED_BEFORE_OPENED = "the translation's inline codes close a pair before they open it"
SOURCE_CODES_OTHER = "the unit's inline codes are not those the original holds where it was read"


class CodeMismatch(ValueError):
    """A translation's inline codes that the original's cannot stand for."""


class CodeAdded(CodeMismatch):
    """A code of a translation that stands for none of its source's codes,
    or for one another of its codes stands for already."""


class SourceMismatch(CodeMismatch):
    """A unit's source codes that are not, in order, the original's."""


def role(tie: TieData) -> str:
    """"open", "close" or "standalone"."""
    return tie.type.value.rpartition(".")[2]


def _element(tie: TieData) -> str:
    return tie.type.value.partition(".")[0]


def has_interchange_codes(tag_maps: Iterable[Mapping[str, TieData]]) -> bool:
    """Whether any code was read from an interchange file: named by one of its
    inline elements, and not one of the document's own (an HTML ``em`` is a
    ``em`` code of the ``em`` kind)."""
    for tag_map in tag_maps:
        for tie in tag_map.values():
            name = tie.original_name
            if name in _INTERCHANGE_NAMES and name != _element(tie):
                return True
    return False


class _Held:
    """A code as ``matched_codes`` tells it: by the first attribute that
    names it with its content, else by its role, element and content; the
    ends of a pair by its model pair."""

    __slots__ = ("named", "content", "pair", "closes", "number")

    def __init__(self, tie: TieData) -> None:
        end = role(tie)
        text = tie.original_text
        self.closes = end == "close"
        self.pair = None if end == "standalone" else tie.pair_id
        self.content = (end, tie.original_name, text)
        self.named = None
        attributes = tie.attributes
        self.number = (attributes.get("i") or None) if end == "open" else None
        for name in _NAMING_ATTRIBUTES:
            value = attributes.get(name)
            if value:
                self.named = (end, name, value, text)
                break


def code_refs(parts: Iterable, codes: Mapping[str, TieData] | None = None) -> list[str]:
    """The references of the code parts, in order (only those naming one of
    ``codes``, when given: a reference to nothing is no code)."""
    return [part.ref for part in parts if type(part) is CodePart and (codes is None or part.ref in codes)]


def aligned_target_parts(
    source_parts: list, source_map: Mapping[str, TieData], target_text: str, target_parts: list,
    target_map: Mapping[str, TieData], extra: dict[str, TieData] | None = None,
    keeps: Callable[[TieData], bool] | None = None,
) -> list:
    """The target's parts with each code referring to the source code it
    stands for (its key in ``source_map``); the text parts stay as they are.

    A code is the source code of its name where their contents agree, else
    of its content (``matched_codes``); a code named by nothing (a TMX
    ``ph`` without ``x``, a pair's ends numbered by ``i`` alone) stands for
    a source code of its role and content no other code stands for, never
    for one by its place. Target parts that do not spell the target text are not
    trusted: the text alone is the translation. Raises ``CodeMismatch`` for a
    code the source does not have or one that stands twice; given ``extra``, a code the
    source does not have that ``keeps`` (by default: a standalone code) is
    kept under a reference of its own (``"+"`` and its key in
    ``target_map``), its code put in ``extra``.
    """
    if not target_parts or not legacy_parts_match_text(target_text, target_parts, target_map):
        return [TextPart(value=target_text)] if target_text else []
    refs = code_refs(source_parts, source_map)
    coded: list[tuple[str, TieData]] = []
    for part in target_parts:
        if type(part) is CodePart:
            tie = target_map.get(part.ref)
            if tie is None:
                raise CodeMismatch(f"the translation refers to the inline code {part.ref!r}, which it does not hold")
            coded.append((part.ref, tie))
    sources = [_Held(source_map[ref]) for ref in refs]
    held = [_Held(tie) for _, tie in coded]
    matched = matched_codes(held, sources, names_alone=True)
    if None in matched:
        _matched_otherwise(coded, held, matched, refs, source_map, sources)
    used = {refs[place] for place in matched if place is not None}
    aligned: list = []
    codes = iter(zip(coded, held, matched))
    for part in target_parts:
        if type(part) is not CodePart:
            aligned.append(part)
            continue
        (ref, tie), code, place = next(codes)
        if place is not None:
            aligned.append(CodePart(ref=refs[place]))
            continue
        if code.named is None:
            found = _same_content(tie, refs, source_map, used)
            if found is not None:
                used.add(found)
                aligned.append(CodePart(ref=found))
                continue
        if any(code.named[:3] == source.named[:3] if code.named is not None and source.named is not None
               else code.named is None and source.named is None and code.content == source.content and
               (code.number is None or code.number == source.number)
               for source in sources):
            raise CodeAdded(f"the translation's inline code {shown_code(tie)} stands in it more than once")
        aligned.append(_untied(ref, tie, extra, keeps))
    return aligned


def _values(tie: TieData) -> list[tuple[str, str, str]]:
    """The (role, attribute, value) a code is looked up by beside codes of
    another format: the first attribute naming it, and a TMX pair's ``i``."""
    end, attributes = role(tie), tie.attributes
    values = []
    for name in _NAMING_ATTRIBUTES:
        value = attributes.get(name)
        if value:
            values.append((end, name, value))
            break
    number = attributes.get("i")
    if number:
        values.append((end, "i", number))
    return values


def _matched_otherwise(coded: list, held: list, matched: list, refs: list[str], source_map: Mapping[str, TieData],
                       sources: list) -> None:
    """Ties the codes ``matched_codes`` left: a closing code to the partner
    of the source code its opening one stands for (one element for both
    ends, ``g`` or ``pc``, against two codes in the source, ``bx`` and
    ``ex``); a code named by an attribute no source code is named by (a
    translation of another format beside the source's own codes: TMX's
    ``x``, or a pair's ``i``, against XLIFF ids) to the source code of its
    role the same value names."""
    taken = {place for place in matched if place is not None}
    closing: dict[str, int] = {}  # an opening source code's closing partner, by place
    opened: dict[object, int] = {}
    for place, ref in enumerate(refs):
        tie = source_map[ref]
        if tie.pair_id is None:
            continue
        if role(tie) == "open":
            opened[tie.pair_id] = place
        elif role(tie) == "close" and tie.pair_id in opened:
            closing[opened.pop(tie.pair_id)] = place
    target_opened: dict[object, int] = {}  # the source code each target pair opened with
    source_values = [_values(source_map[ref]) for ref in refs]
    named_by = {value[1] for values in source_values for value in values}
    by_value: dict[tuple, list[int]] | None = None
    for at, ((_, tie), code) in enumerate(zip(coded, held)):
        place = matched[at]
        if place is None and code.closes and tie.pair_id is not None:
            partner = closing.get(target_opened.get(tie.pair_id, -1))
            if partner is not None and partner not in taken:
                place = partner
        for value in _values(tie) if place is None else ():
            if value[1] in named_by:
                continue
            if by_value is None:
                by_value = {}
                for source_place in range(len(sources) - 1, -1, -1):
                    for named in source_values[source_place]:
                        by_value.setdefault((named[0], named[2]), []).append(source_place)
            candidates = by_value.get((value[0], value[2]), [])
            while candidates and place is None:
                candidate = candidates.pop()
                if candidate not in taken:
                    place = candidate
            if place is not None:
                break
        if place is not None and matched[at] is None:
            matched[at] = place
            taken.add(place)
        if place is not None and role(tie) == "open" and tie.pair_id is not None:
            target_opened[tie.pair_id] = place


def is_span_marker(tie: TieData) -> bool:
    """Whether a code marks a span of text (a term, a comment, a highlight)
    rather than stands for markup of the original: dropped, it loses no text."""
    return tie.original_name in _MARKERS


def adds_codes(source_parts: list, source_map: Mapping[str, TieData], target_text: str, target_parts: list,
               target_map: Mapping[str, TieData]) -> bool:
    """Whether a translation read from an interchange file holds a code that
    stands for none of its source's codes, or for one another of its codes
    stands for already (``aligned_target_parts``), other than a marker of a
    span of its text: a file whose text holds no such code (a JSON value, a
    paragraph of plain text) has no place for it, and would lose it."""
    if not target_map or not has_interchange_codes((target_map,)):
        return False
    try:
        # A marker of a span (a term, a comment) only the translation holds
        # marks its text: without it the text is whole.
        aligned_target_parts(source_parts, source_map, target_text, target_parts, target_map, {}, is_span_marker)
    except CodeAdded:
        return True
    except CodeMismatch:
        return False  # a code it names but does not hold: its text alone is the translation
    return False


def _same_content(tie: TieData, refs: list[str], source_map: Mapping[str, TieData], used: set[str]) -> str | None:
    """The first source code no code stands for yet of the role and content
    of ``tie`` (of its element first), or None."""
    wanted, content = role(tie), tie.original_text or ""
    other = None
    for ref in refs:
        code = source_map[ref]
        if ref in used or role(code) != wanted or (code.original_text or "") != content:
            continue
        if code.original_name == tie.original_name:
            return ref
        if other is None:
            other = ref
    return other


def _untied(ref: str, tie: TieData, extra: dict[str, TieData] | None,
            keeps: Callable[[TieData], bool] | None) -> CodePart:
    """A code of the translation that stands for no source code: kept under
    a reference of its own (see ``aligned_target_parts``), else refused."""
    if extra is not None and "+" + ref not in extra and (role(tie) == "standalone" if keeps is None else keeps(tie)):
        extra["+" + ref] = tie
        return CodePart(ref="+" + ref)
    raise CodeAdded(f"the translation's inline code {shown_code(tie)} is not one of the source's codes")


def shown_code(tie: TieData) -> str:
    """A code as a message shows it: its element and the attribute that names it."""
    name = tie.original_name or _element(tie)
    for attribute in _IDENTITY_ATTRIBUTES:
        value = tie.attributes.get(attribute)
        if value:
            return f"{name!r} ({attribute} {value!r})"
    return repr(name)


def unbalanced(parts: Iterable, pairs: Mapping[str, tuple[object, bool]]) -> bool:
    """Whether the paired codes among ``parts`` fail to open before they
    close, each with its own partner, nested within one another. ``pairs``
    gives each paired code's pair and whether it closes it."""
    stack: list[object] = []
    for ref in code_refs(parts):
        pair = pairs.get(ref)
        if pair is None:
            continue
        key, closes = pair
        if closes:
            if not stack or stack[-1] != key:
                return True
            stack.pop()
        else:
            stack.append(key)
    return bool(stack)


def pairs_of(codes: Mapping[str, TieData]) -> dict[str, tuple[object, bool]]:
    """Each paired code's pair id and whether it closes the pair (see ``unbalanced``)."""
    return {
        code_id: (code.pair_id, role(code) == "close")
        for code_id, code in codes.items() if code.pair_id is not None and role(code) != "standalone"
    }


def closes_before_opening(parts: Iterable, codes: Mapping[str, Any],
                          role: Callable[[Any], str] = role) -> bool:
    """Whether a code among ``parts`` closes a pair whose opening code stands
    after it (each code's part in its pair as ``role`` reads it). ``codes``
    stand in the order of the source, where a closing code's partner is the
    last code of its pair opened before it (pairs may share an id). A code
    whose partner is not among ``parts`` stands alone, and pairs may overlap
    (``bx``/``ex``, ``bpt``/``ept``)."""
    partner: dict[str, str] = {}  # each closing code's opening one
    opened: dict[object, list[str]] = {}
    for ref, tie in codes.items():
        if tie.pair_id is None:
            continue
        end = role(tie)
        if end == "open":
            opened.setdefault(tie.pair_id, []).append(ref)
        elif end == "close" and opened.get(tie.pair_id):
            partner[ref] = opened[tie.pair_id].pop()
    if not partner:
        return False
    refs = [part.ref for part in parts if type(part) is CodePart]
    placed = set(refs)
    seen: set[str] = set()
    for ref in refs:
        seen.add(ref)
        opening = partner.get(ref)
        if opening is not None and opening in placed and opening not in seen:
            return True
    return False


def _places(parts: list, codes: Mapping[str, TieData] | None = None) -> tuple[str, list[int]]:
    """The text of ``parts`` and the place in it of each of their codes (of
    ``codes``, when given)."""
    pieces: list[str] = []
    places: list[int] = []
    size = 0
    for part in parts:
        if type(part) is TextPart:
            pieces.append(part.value)
            size += len(part.value)
        elif type(part) is CodePart and (codes is None or part.ref in codes):
            places.append(size)
    return "".join(pieces), places


def _named_without_content(tie: TieData) -> bool:
    """Whether a code holds no content and has a name the translation's codes
    may give it: codes of no content named by nothing (a memory's ``ph``
    for each end of a pair) tell the translator's codes apart by their
    order alone, which is no answer where the translator moved them."""
    if tie.original_text:
        return False
    attributes = tie.attributes
    return any(attributes.get(name) for name in _NAMING_ATTRIBUTES)


def _placed_alike(source_parts: list, source_map: Mapping[str, TieData], original_parts: list,
                  original_map: Mapping[str, TieData]) -> bool:
    """Whether the unit's source codes stand where the original's do, in a
    text that is the original's: then a code of no content another tool
    wrote for one of the original's (an ``x`` for each end of a pair) is,
    by its place, the original's code there; the one reading there is, as
    codes side by side keep their order."""
    return _places(source_parts, source_map) == _places(original_parts, original_map)


def original_target_parts(
    source_text: str, source_parts: list, source_map: Mapping[str, TieData], target_text: str,
    target_parts: list, target_map: Mapping[str, TieData], original_parts: list,
    original_map: Mapping[str, TieData], *, nested: bool = True, extra: dict[str, TieData] | None = None,
    keeps: Callable[[TieData], bool] | None = None,
) -> list:
    """The parts of a translation read from another file with each code
    referring to the original unit's own code it stands for (its key in
    ``original_map``): the unit's source codes are, in order, the codes of
    the original's source (``original_parts``), and each code of the
    translation stands for the source code it names.

    A unit's source code of no content of another role than the original's
    code in its order (another tool's ``x`` for each end of a pair) is that
    code where it has a name and every source code stands where the
    original's does, in the original's text.

    Raises ``SourceMismatch`` when the unit's source codes are not the
    original's (or such codes, put back, do not pair up), ``CodeMismatch``
    for a code of the translation the source does not have or one used
    twice (see ``aligned_target_parts`` for ``extra``), and, with ``nested``,
    for pairs that do not open before they close or do not nest (without,
    the caller checks the order as it writes each code apart).
    """
    if not legacy_parts_match_text(source_text, source_parts, source_map):
        source_parts = []
    theirs, ours = code_refs(source_parts, source_map), code_refs(original_parts, original_map)
    if len(theirs) != len(ours):
        raise SourceMismatch(SOURCE_CODES_OTHER)
    unlike = [their for their, our in zip(theirs, ours) if role(source_map[their]) != role(original_map[our])]
    if unlike and (not all(_named_without_content(source_map[their]) for their in unlike) or not _placed_alike(
            source_parts, source_map, original_parts, original_map)):
        raise SourceMismatch(SOURCE_CODES_OTHER)
    original_of = dict(zip(theirs, ours))
    aligned = aligned_target_parts(source_parts, source_map, target_text, target_parts, target_map, extra, keeps)
    parts = [
        CodePart(ref=original_of.get(part.ref, part.ref)) if type(part) is CodePart else part for part in aligned
    ]
    if nested and unbalanced(parts, pairs_of(original_map)):
        if unlike:
            # Codes of no content, told as a pair's ends by their places in
            # the source alone: the translator had no pairs to keep.
            raise SourceMismatch(SOURCE_CODES_OTHER)
        raise CodeMismatch("the translation's inline codes do not pair up as the source's do")
    return parts
