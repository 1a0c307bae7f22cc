"""A unit's text as a catalogue shows it, with its inline codes' content.

A catalogue holds no inline codes. Where a code of an interchange file
holds content of its own (``%s`` in ``<ph id="1">%s</ph>``, ``<b>`` in a
``bpt``), a catalogue entry shows that content where the code stands, so
that a translator sees it and keeps it, and a regeneration of the original
puts the code back where its content stands. A code without content (a
``g``, a line break) leaves no trace here.

A text written with its codes as the library's tokens (``{TESRA_P1}``)
shows each code of a translation by the token of the same code of the
source, wherever the translator put it: a regeneration reads a token by the
source's numbering.
"""

from __future__ import annotations

import copy
import re
from collections.abc import Callable
from typing import Any

from tesra.core import po_keys as keys
from tesra.data.structure import CodePart, Data, TextPart
from tesra.data.tag_types import TieData
from tesra.data.targets import selected_target

__all__ = ["plural_only_placeholders", "shows_content", "shown_source", "shown_target", "shown_text",
           "source_numbering", "source_tokened"]

# The inline elements of XLIFF 1.2 and TMX whose content is the native code
# they stand for.
_CONTENT_CODES = frozenset({"ph", "bpt", "ept", "it", "ut"})

_TOKEN = "tesra.placeholder.token"
_KIND = "tesra.placeholder.kind"
_SEQUENCE = "tesra.placeholder.sequence"
# What names a code across a unit's source and translation, in the order the
# formats give it: an XLIFF id (an XLIFF 2 end code by its start's), a TMX
# code's ``x``. A TMX pair's ``i`` is no name: tools number it per segment,
# and it only ties a ``bpt`` to its ``ept`` within one.
_CODE_NAMES = ("id", "startRef", "x")
# A placeholder that takes the next argument (``%s``, ``%5.2f``, ``{}``,
# ``{:>5}``): each use of it is another argument. Any other names its
# argument (``%(name)s``, ``%1$s``, ``{name}``, ``%1``, ``$1``), so a
# second use of it is the same placeholder again.
_NEXT_ARGUMENT = re.compile(r"%[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*))?[hlLqjzt]*[A-Za-z@]|\{(?:[:!][^{}]*)?\}")
_TMX_PAIR_ENDS = frozenset({"bpt", "ept"})
# A code's attributes as its slot holds them, read without making them (a
# compact form: the names, then their values).
_held_attributes = TieData._tesra_slot_readers_["attributes"]


def _code_attributes(tie: Any) -> dict:
    held = _held_attributes(tie)
    if type(held) is tuple:
        return dict(zip(held[0], held[1:]))
    return held or {}


def shows_content(tie: Any) -> bool:
    """Whether an inline code is shown in a catalogue by its content."""
    name = tie.original_name
    return bool(tie.original_text) and name is not None and name.rpartition(":")[2] in _CONTENT_CODES


def shown_text(text: str, parts: Any, tag_map: Any) -> str:
    """``text`` with each code of ``parts`` that shows its content
    (``shows_content``) standing there as that content; ``text`` as it is
    where no code does, or where its text parts no longer spell it (its
    codes written as tokens, say)."""
    if not parts or not tag_map or not any(shows_content(tie) for tie in tag_map.values()):
        return text
    pieces: list[str] = []
    spelt: list[str] = []
    shown = False
    for part in parts:
        if type(part) is TextPart:
            pieces.append(part.value)
            spelt.append(part.value)
        elif type(part) is CodePart:
            tie = tag_map.get(part.ref)
            if tie is not None and shows_content(tie):
                pieces.append(tie.original_text)
                shown = True
    if not shown or "".join(spelt) != text:
        return text
    return "".join(pieces)


class _Code:
    """A code of a text as ``source_tokened`` matches it to its source's
    (``matched_codes``): by the name its file gives it (with its role and
    content, as a name the content contradicts names another code), else by
    its role, element and content. A placeholder found in the text is the
    same placeholder by its spelling."""

    __slots__ = ("named", "content", "pair", "closes", "number", "token")

    def __init__(self, tie: Any, attributes: dict, token: str) -> None:
        self.token = token
        self.named = self.pair = self.number = None
        self.closes = False
        if attributes.get(_KIND) != "inline":
            self.content = ("text", tie.original_text)
            return
        role = tie.type.value.rpartition(".")[2]
        name, content = tie.original_name, tie.original_text
        self.content = (role, name, content)
        self.closes = role == "close"
        for attribute in _CODE_NAMES:
            value = attributes.get(attribute)
            if value is not None:
                self.named = (role, attribute, value, content)
                break
        if name in _TMX_PAIR_ENDS:
            # A TMX pair's number, which ties its ends within this text alone.
            self.pair = attributes.get("i")
            if not self.closes:
                self.number = self.pair


def _placeholder_again(code: _Code, sources: list[_Code]) -> str | None:
    """The token of the source's placeholder ``code`` uses once more (one
    placeholder, one token, however often a translation uses it), where
    ``code`` is a placeholder found in the text that names its argument;
    else None."""
    content = code.content
    if content is None or content[0] != "text" or _NEXT_ARGUMENT.fullmatch(content[1]):
        return None
    return next((source.token for source in sources if source.content == content), None)


def _codes_in_place(parts: Any, tag_map: Any, source_parts: Any, source_tag_map: Any) -> bool:
    """Whether the translation holds its source's codes in the source's
    order, each as the source holds it (its token among its attributes):
    its tokens are the source's already, as most translations have them."""
    source_codes = (part for part in source_parts if type(part) is CodePart)
    for part in parts:
        if type(part) is CodePart:
            other = next(source_codes, None)
            tie = tag_map.get(part.ref)
            source_tie = None if other is None else source_tag_map.get(other.ref)
            if tie is None or source_tie is None or tie.type is not source_tie.type or \
                    _held_attributes(tie) != _held_attributes(source_tie) or \
                    tie.original_text != source_tie.original_text or tie.original_name != source_tie.original_name:
                return False
    return next(source_codes, None) is None


def source_tokened(text: str, parts: Any, tag_map: Any, source_parts: Any, source_tag_map: Any) -> str:
    """``text`` (a translation whose codes stand as its own tokens, numbered
    in its own order) with each code as the token of the same code of the
    source (``source_parts``), so that a code keeps its token wherever the
    translator put it. A code the source does not hold takes a number the
    source does not use, after its last; the k-th copy of a code takes the
    token of its k-th copy in the source. ``text`` as it is where its parts
    do not spell it so."""
    if not parts or not tag_map or not source_parts or "{TESRA_" not in text or \
            _codes_in_place(parts, tag_map, source_parts, source_tag_map):
        return text
    # The translation's codes, where its parts spell ``text`` with their own tokens.
    codes: list[Any] = []  # str for text, else the code
    at = 0
    for part in parts:
        if type(part) is TextPart:
            piece = part.value
            codes.append(piece)
        else:
            tie = tag_map.get(part.ref)
            if tie is None:
                return text
            attributes = _code_attributes(tie)
            piece = attributes.get(_TOKEN)
            if piece is None:
                return text
            codes.append(_Code(tie, attributes, piece))
        if not text.startswith(piece, at):
            return text
        at += len(piece)
    if at != len(text):
        return text
    # The source's codes; they are numbered from 1 in the source's order,
    # so a new number follows their count.
    sources: list[_Code] = []
    for part in source_parts:
        if type(part) is CodePart:
            tie = source_tag_map.get(part.ref)
            if tie is not None:
                attributes = _code_attributes(tie)
                token = attributes.get(_TOKEN)
                if token is not None:
                    sources.append(_Code(tie, attributes, token))
    last = len(sources)
    template = sources[-1].token if sources else None
    # Loaded with the first unit whose codes are matched (it brings in the XML library).
    from tesra.exporters._segments import matched_codes

    matched = iter(matched_codes([code for code in codes if type(code) is _Code], sources))
    pieces: list[str] = []
    for code in codes:
        if type(code) is str:
            pieces.append(code)
            continue
        same = next(matched)
        if same is not None:
            pieces.append(sources[same].token)
            continue
        again = _placeholder_again(code, sources)
        if again is not None:
            pieces.append(again)
            continue
        last += 1
        # A code of the translation alone: a number past the source's.
        spelt = template if template is not None else code.token
        pieces.append(f"{spelt[:spelt.rindex('P') + 1]}{last}}}")
    return "".join(pieces)


def _spelt_with_content(parts: Any, tag_map: Any) -> str:
    """The text of ``parts`` with every code as its content (a code without
    any as nothing), as an interchange reader spells an element's text."""
    pieces = []
    for part in parts:
        if type(part) is TextPart:
            pieces.append(part.value)
        else:
            tie = tag_map.get(part.ref)
            if tie is not None and tie.original_text:
                pieces.append(tie.original_text)
    return "".join(pieces)


def source_numbering(catalogue: bool = False) -> Callable[[Data], Data]:
    """The step that makes each unit of one document (its codes as tokens,
    before they are made literal) ready for a catalogue of tokens: each
    translation's codes as the tokens of the same codes of its source
    (``source_tokened``), and a plural form of codes of its own with its
    messages spelt as its source is where its reader spelt them by the
    codes' content, so that each form is written as a singular is. A
    document read from a catalogue (``catalogue``) spells its plural
    message one way in every form: its first form keeps it, for a language
    of one form has no next form to bring it."""
    # The opening form's message with tokens, for its group's next forms
    # (a group's forms come together).
    opened: list[tuple[Any, str, str]] = []

    def numbered(unit: Data) -> Data:
        tags = unit.tags
        result = unit if tags is None or not tags.source_parts else _targets_numbered(unit, tags)
        if unit.plural is not None and tags is not None and _translated_codes(unit, tags):
            # A catalogue plural's opening form may hold a placeholder only
            # its plural message has (``%d`` of "%d файл" for "One file"):
            # numbered past the singular's, as its reader spells it back.
            extras = plural_only_placeholders(unit)
            if extras:
                result = _targets_numbered(unit, tags, extras)
        if unit.plural is not None and keys.PO_ENTRY_INDEX in unit.extensions:
            result = _plural_messages_numbered(unit, result, opened, catalogue)
        return result

    return numbered


def _targets_numbered(unit: Data, tags: Any, extras: list[tuple[int, Any]] | None = None) -> Data:
    """``unit`` with each translation's codes as the tokens of its source's
    (``source_tokened``); ``extras``, placeholders its source lacks that a
    translation's codes may stand for, each with its token's number
    (``plural_only_placeholders``)."""
    numbered = unit
    target = unit.target
    source_parts, source_tag_map = tags.source_parts, tags.source_tag_map
    if extras:
        source_parts, source_tag_map = list(source_parts), dict(source_tag_map)
        for number, tie in extras:
            ref = f"tesra-plural-only-{number}"
            source_parts.append(CodePart(ref=ref))
            source_tag_map[ref] = tie
    if target and tags.target_parts:
        tokened = source_tokened(target, tags.target_parts, tags.target_tag_map, source_parts, source_tag_map)
        if tokened != target:
            numbered = copy.copy(unit)
            numbered.target = tokened
    targets = None
    for locale, entry in unit.targets.items():
        if not entry.text or entry.tags is None:
            continue
        tokened = source_tokened(entry.text, entry.tags.parts, entry.tags.tag_map, source_parts, source_tag_map)
        if tokened != entry.text:
            if targets is None:
                targets = dict(unit.targets)
            targets[locale] = copy.copy(entry)
            targets[locale].text = tokened
    if targets is not None:
        if numbered is unit:
            numbered = copy.copy(unit)
        numbered.targets = targets
    return numbered


def _translated_codes(unit: Data, tags: Any) -> bool:
    """Whether a translation of the unit holds a code."""
    if any(type(part) is CodePart for part in tags.target_parts or ()):
        return True
    return any(entry.tags is not None and any(type(part) is CodePart for part in entry.tags.parts or ())
               for entry in unit.targets.values())


def plural_only_placeholders(unit: Data, singular_text: str | None = None) -> list[tuple[int, Any]]:
    """Each placeholder of the plural message (``msgid_plural``) of a
    catalogue plural's opening form ``unit`` that its singular (the unit's
    source) lacks, as the catalogue's reader finds it, with the number of
    its token: past the singular's codes, in the plural message's order.
    A translation of that form is written, and read back, with such a
    placeholder as that token (``%d файл в %s`` for "One file in %s" /
    "%d files in %s", ``%d個`` for "One file" / "%d files"); a placeholder
    of neither message takes a number past these. A placeholder of the
    singular is the plural message's of its spelling, the k-th copy the
    k-th. Empty for any other unit. ``singular_text``: the singular as
    another file spells it (an original's source, its placeholders as
    text), read in place of the unit's source."""
    extensions = unit.extensions
    message = extensions.get(keys.PO_MSGID_PLURAL)
    if not message or unit.plural is None or extensions.get(keys.GETTEXT_INDEX) != "0":
        return []
    from tesra.placeholders import project_data

    flags = extensions.get(keys.FLAGS)
    gettext_flags = (flags,) if isinstance(flags, str) and flags else None
    projected = project_data(Data(source=message), project_targets=False, gettext_flags=gettext_flags).tags
    if projected is None or not projected.source_tag_map:
        return []
    tags = unit.tags if singular_text is None else \
        project_data(Data(source=singular_text), project_targets=False, gettext_flags=gettext_flags).tags
    singular: list[_Code] = []
    for part in tags.source_parts if tags is not None else ():
        tie = tags.source_tag_map.get(part.ref) if type(part) is CodePart else None  # type: ignore[union-attr]
        attributes = _code_attributes(tie) if tie is not None else {}
        if attributes.get(_TOKEN) is not None:
            singular.append(_Code(tie, attributes, attributes[_TOKEN]))
    plural: list[_Code] = []
    ties: list[Any] = []
    for part in projected.source_parts:
        tie = projected.source_tag_map.get(part.ref) if type(part) is CodePart else None
        if tie is not None and tie.attributes.get(_TOKEN) is not None:
            attributes = tie.attributes
            plural.append(_Code(tie, attributes, attributes[_TOKEN]))
            ties.append(tie)
    template = singular[-1].token if singular else None
    extras: list[tuple[int, Any]] = []
    number = len(singular)
    from tesra.exporters._segments import matched_codes

    for same, code, tie in zip(matched_codes(plural, singular), plural, ties):
        if same is not None:
            continue
        number += 1
        spelt = template if template is not None else code.token
        renumbered = copy.copy(tie)
        renumbered.attributes = {**tie.attributes, _TOKEN: f"{spelt[:spelt.rindex('P') + 1]}{number}}}",
                                 _SEQUENCE: str(number)}
        extras.append((number, renumbered))
    return extras


def _plural_messages_numbered(unit: Data, numbered: Data, opened: list[tuple[Any, str, str]],
                              catalogue: bool = False) -> Data:
    """``numbered`` with its plural messages as its source with tokens where
    its reader spelt them as its source with the codes' content."""
    extensions = unit.extensions
    tags = unit.tags
    spelt = unit.source if tags is None else _spelt_with_content(tags.source_parts, tags.source_tag_map)
    group = extensions.get(keys.PO_ENTRY_INDEX)
    msgid = extensions.get(keys.PO_MSGID)
    changed = dict(extensions)
    plural = unit.plural
    if opened and opened[0][0] == group and opened[0][1] == msgid:
        changed[keys.PO_MSGID] = opened[0][2]
    elif extensions.get(keys.GETTEXT_INDEX) == "0":
        # The opening form's plural message, as its reader spelt it, is its
        # next form's: left to that form, which spells it as its own source.
        if extensions.get(keys.PO_MSGID_PLURAL) == plural.variant and not catalogue:
            changed.pop(keys.PO_MSGID_PLURAL, None)
            plural = copy.copy(plural)
            plural.variant = ""
        if msgid == spelt != unit.source and any(
                tie.original_name is not None for tie in tags.source_tag_map.values()):  # type: ignore[union-attr]
            opened[:] = [(group, msgid, unit.source)]
            changed[keys.PO_MSGID] = unit.source
    if changed.get(keys.PO_MSGID_PLURAL) == spelt != unit.source and tags is not None and any(
            tie.original_name is not None for tie in tags.source_tag_map.values()):
        # Spelt by its codes' content; a catalogue's own plural message,
        # its placeholders found in its text, is written as it reads.
        changed[keys.PO_MSGID_PLURAL] = unit.source
    if changed == extensions:
        return numbered
    if numbered is unit:
        numbered = copy.copy(unit)
    numbered.extensions = changed
    numbered.plural = plural
    return numbered


def shown_source(unit: Data) -> str:
    """The unit's source as a catalogue shows it (``shown_text``)."""
    tags = unit.tags
    if tags is None:
        return unit.source
    return shown_text(unit.source, tags.source_parts, tags.source_tag_map)


def shown_target(unit: Data, locale: str | None, text: str) -> str:
    """The unit's translation ``text`` for ``locale`` (as ``target_text``
    chose it) as a catalogue shows it (``shown_text``)."""
    selected = selected_target(unit, locale)
    tags = unit.tags
    if selected is not None and selected.tags is not None:
        parts, tag_map = selected.tags.parts, selected.tags.tag_map
    elif tags is not None:
        # The legacy target's codes (parts that do not spell ``text`` show nothing).
        parts, tag_map = tags.target_parts, tags.target_tag_map
    else:
        return text
    shown = shown_text(text, parts, tag_map)
    if shown is text and tags is not None:
        return source_tokened(text, parts, tag_map, tags.source_parts, tags.source_tag_map)
    return shown
