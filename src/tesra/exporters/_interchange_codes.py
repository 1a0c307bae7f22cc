"""Inline codes that came back from a translator through XLIFF or TMX.

A document written as XLIFF or TMX carries its inline markup as the
interchange format's own codes (``bx``/``ex``/``x``, ``g``, ``bpt``/``ept``,
``ph``, ``pc``, ``sc``/``ec`` ...); read back, a unit holds those codes, not
the elements of the original document. The document writers that regenerate
an original put its own elements back: each code of the translation is found
among the codes of the unit's source by the identity the interchange file
gives it (its id, its pair number), and the source's codes stand, by their
order, for the elements of the original unit. A translator may move a code
or leave one out; a code the source does not have, or a code used twice, is
refused, and so is a pair the translation opens without closing it, or
closes before it opens.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import Any

from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData
from tesra.types.content import legacy_parts_match_text

__all__ = [
    "CLOSED_BEFORE_OPENED",
    "CodeAdded",
    "CodeMismatch",
    "SourceMismatch",
    "adds_codes",
    "aligned_target_parts",
    "closes_before_opening",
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
# The attributes that say which code a code is, in the order they are asked:
# an XLIFF 2 closing code names its opening one, XLIFF codes carry an id, TMX
# pairs share a number and TMX codes may carry a cross-reference.
_IDENTITY_ATTRIBUTES = ("startRef", "id", "i", "x")
# The elements that mark a span of text rather than stand for markup of the
# original (a term, a comment, a highlight): dropped, they lose no text.
_MARKERS = frozenset({"mrk", "sm", "em", "hi"})


CLOSED_BEFORE_OPENED = "the translation's inline codes close a pair before they open it"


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


def _identity(tie: TieData) -> tuple:
    for name in _IDENTITY_ATTRIBUTES:
        value = tie.attributes.get(name)
        if value:
            return (role(tie), name, value)
    # Nothing names it: its markup does.
    return (role(tie), "", tie.original_name, tie.original_text)


def _valued(tie: TieData) -> tuple:
    """A code's role and the value of the first attribute that names it,
    whatever that attribute is."""
    identity = _identity(tie)
    return identity if len(identity) != 3 else (identity[0], identity[2])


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

    A code named by nothing (a TMX ``ph`` without ``x``) stands for a source
    code of its role and content no other code stands for; never for one by
    its place. Target parts that do not spell the target text are not
    trusted: the text alone is the translation. Raises ``CodeMismatch`` for a
    code the source does not have or one that stands twice; given ``extra``, a code the
    source does not have that ``keeps`` (by default: a standalone code) is
    kept under a reference of its own (``"+"`` and its key in
    ``target_map``), its code put in ``extra``.
    """
    if not target_parts or not legacy_parts_match_text(target_text, target_parts, target_map):
        return [TextPart(value=target_text)] if target_text else []
    waiting: dict[tuple, list[str]] = {}
    closing: dict[str, str] = {}  # an opening source code's closing partner
    opened: dict[object, str] = {}
    refs = code_refs(source_parts, source_map)
    for ref in reversed(refs):  # taken from the end: in source order
        waiting.setdefault(_identity(source_map[ref]), []).append(ref)
    for ref in refs:
        tie = source_map[ref]
        if tie.pair_id is None:
            continue
        if role(tie) == "open":
            opened[tie.pair_id] = ref
        elif role(tie) == "close" and tie.pair_id in opened:
            closing[opened.pop(tie.pair_id)] = ref
    used: set[str] = set()
    target_opened: dict[object, str] = {}  # the source code each target pair opened with
    by_value: dict[tuple, list[str]] | None = None  # made when a code is named otherwise
    named_by: set[str] = set()
    aligned: list = []
    unnamed: list[tuple[int, str, TieData]] = []  # (place in aligned, reference, code)
    for part in target_parts:
        if type(part) is not CodePart:
            aligned.append(part)
            continue
        tie = target_map.get(part.ref)
        if tie is None:
            raise CodeMismatch(f"the translation refers to the inline code {part.ref!r}, which it does not hold")
        found = None
        identity = _identity(tie)
        candidates = waiting.get(identity, [])
        while candidates and found is None:
            ref = candidates.pop()
            if ref not in used:
                found = ref
        if found is None and role(tie) == "close" and tie.pair_id is not None:
            # One element for both ends (``g``, ``pc``) against two codes in
            # the source (``bx`` and ``ex``): the end closes what it opened.
            partner = closing.get(target_opened.get(tie.pair_id, ""))
            if partner is not None and partner not in used:
                found = partner
        if found is None and identity not in waiting:
            # Named by an attribute no source code is named by (a translation
            # of another format beside the source's own codes: TMX's ``i``/``x``
            # against XLIFF ids): the source code of its role the same value
            # names.
            if by_value is None:
                by_value = {}
                for ref in reversed(refs):
                    by_value.setdefault(_valued(source_map[ref]), []).append(ref)
                named_by = {identity[1] for identity in waiting if len(identity) == 3}
            candidates = by_value.get(_valued(tie), []) if identity[1] not in named_by else []
            while candidates and found is None:
                ref = candidates.pop()
                if ref not in used:
                    found = ref
        if found is None:
            if identity in waiting:
                raise CodeAdded(f"the translation's inline code {shown_code(tie)} stands in it more than once")
            if len(identity) == 4:
                # Named by nothing: tied by its content once every named code is.
                unnamed.append((len(aligned), part.ref, tie))
                aligned.append(part)
                continue
            aligned.append(_untied(part.ref, tie, extra, keeps))
            continue
        if role(tie) == "open" and tie.pair_id is not None:
            target_opened[tie.pair_id] = found
        used.add(found)
        aligned.append(CodePart(ref=found))
    for at, ref, tie in unnamed:
        found = _same_content(tie, refs, source_map, used)
        if found is None:
            aligned[at] = _untied(ref, tie, extra, keeps)
        else:
            used.add(found)
            aligned[at] = CodePart(ref=found)
    return aligned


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
        aligned_target_parts(source_parts, source_map, target_text, target_parts, target_map, {},
                             lambda tie: tie.original_name in _MARKERS)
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

    Raises ``SourceMismatch`` when the unit's source codes are not the
    original's, ``CodeMismatch`` for a code of the translation the source does not have or
    one used twice (see ``aligned_target_parts`` for ``extra``), and, with
    ``nested``, for pairs that do not open before they close or do not nest
    (without, the caller checks the order as it writes each code apart).
    """
    if not legacy_parts_match_text(source_text, source_parts, source_map):
        source_parts = []
    theirs, ours = code_refs(source_parts, source_map), code_refs(original_parts, original_map)
    if len(theirs) != len(ours) or any(
        role(source_map[their]) != role(original_map[our]) for their, our in zip(theirs, ours)
    ):
        raise SourceMismatch("the unit's inline codes are not those the original holds where it was read")
    original_of = dict(zip(theirs, ours))
    aligned = aligned_target_parts(source_parts, source_map, target_text, target_parts, target_map, extra, keeps)
    parts = [
        CodePart(ref=original_of.get(part.ref, part.ref)) if type(part) is CodePart else part for part in aligned
    ]
    if nested and unbalanced(parts, pairs_of(original_map)):
        raise CodeMismatch("the translation's inline codes do not pair up as the source's do")
    return parts
