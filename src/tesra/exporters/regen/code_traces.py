"""The inline codes of an original's source, put back into a translation
that came through a file keeping no codes (a catalogue).

Such a file keeps a trace of a code, or none: the library's own token of
it (``{TESRA_P1}``, as ``write.po(..., resolve_placeholders=False)``
writes it, numbered as the reader numbers a unit's placeholders) or its
content spelt as text (``%s`` for ``<ph id="1">%s</ph>``, ``<b>`` for a
``bpt`` holding ``&lt;b&gt;``, as ``write.po`` and other tools' catalogues
show it). Each trace in the translation stands for the original's code it
names; a code with none (a ``g``, a line break, a code whose content the
translator changed) cannot be placed, and its unit is left as it was.
"""

from __future__ import annotations

import re
from collections import deque
from typing import Any

from tesra.core.po_keys import PO_MSGID
from tesra.data.structure import CodePart, Data, Tags, TextPart

__all__ = ["came_without_codes", "codes_lost", "holds_codes", "holds_tokens", "traced_parts"]

# The library's token of a code in a unit's text (a token read back from a
# catalogue with its namespace, or as written).
_TOKEN = re.compile(r"\{TESRA_(?:[0-9A-F]+_)?P(\d+)\}")
# A tag of markup written into a unit's text.
_MARKUP = re.compile(r"<[A-Za-z_/!?][^<>]*>")
_SEQUENCE = "tesra.placeholder.sequence"
_KIND = "tesra.placeholder.kind"


def holds_codes(unit: Data) -> bool:
    """Whether the unit holds an inline code of its own in its source (one
    read from a file's element, not a placeholder found in its text)."""
    tags = unit.tags
    if tags is None:
        return False
    for tie in (tags.source_tag_map or {}).values():
        if tie.original_name is not None:
            return True
    return False


def codes_lost(unit: Data | None) -> bool:
    """Whether the unit holds no inline code of its own in its source (no
    tags, or only placeholders found in its text, a code's token among
    them): a unit whose codes, if its original had any, were lost on the
    way. A unit read with its codes written into its text as markup (tags
    as text) keeps them there where its translations hold that markup, and
    lost them where one does not. A unit that is not one of the package's
    own (None among them) keeps its own."""
    if type(unit) is not Data:
        return False
    tags = unit.tags
    if tags is None:
        return True
    if tags.source_tag_map:
        return not holds_codes(unit)
    return _markup_dropped(unit)


def _markup_dropped(unit: Data) -> bool:
    """Whether a translation of a unit read with its codes as markup in its
    text holds none of that markup."""
    source = unit.source
    if "<" not in source or not _MARKUP.search(source):
        return False
    texts = [target.text for target in unit.targets.values()] if unit.targets else [unit.target]
    return any(text is not None and not _MARKUP.search(text) for text in texts)


def holds_tokens(unit: Data) -> bool:
    """Whether the unit's source holds the library's tokens of inline codes
    (the traces of codes a file that keeps none was written with), read as
    placeholders found in its text."""
    tags = unit.tags
    if tags is None or not tags.source_tag_map:
        return False
    return any(tie.original_name is None and _TOKEN.fullmatch(tie.original_text or "")
               for tie in tags.source_tag_map.values())


def came_without_codes(unit: Data) -> bool:
    """Whether the unit came through a file that keeps no inline codes: a
    catalogue's entry, or a text holding tokens of codes. Its id, not its
    text, tells which unit of the original it translates."""
    return PO_MSGID in unit.extensions or holds_tokens(unit)


def _tokens(text: str, source_parts: list, source_map: dict) -> dict[int, str | TextPart]:
    """What each token the reader gives the original's source stands for, by
    its number: a code's key in ``source_map``, or the text of a placeholder
    found in the source's text."""
    from tesra.placeholders import project_data

    projected = project_data(Data(source=text, tags=Tags(
        source_tag_map=dict(source_map), source_parts=list(source_parts))), project_targets=False)
    tags = projected.tags
    tokens: dict[int, str | TextPart] = {}
    for ref, tie in (tags.source_tag_map if tags is not None else {}).items():
        sequence = tie.attributes.get(_SEQUENCE)
        if sequence is None or not sequence.isdigit():
            continue
        if tie.attributes.get(_KIND) == "inline":
            tokens[int(sequence)] = ref
        else:
            tokens[int(sequence)] = TextPart(tie.original_text or "")
    return tokens


def traced_parts(translation: str, source_text: str, source_parts: list,
                 source_map: dict) -> tuple[list, list[str]]:
    """The parts of ``translation`` (a text without codes) with each code of
    the original's source (``source_parts`` referring to ``source_map``)
    where a trace of it stands, and the keys of the codes placed nowhere.
    ``source_text``: the source's text as its parser gives it."""
    refs = [part.ref for part in source_parts if type(part) is CodePart and part.ref in source_map]
    placed: set[str] = set()
    pieces: list[Any] = []  # str for text, CodePart for a code
    if "{TESRA_" in translation:
        tokens = None
        at = 0
        for match in _TOKEN.finditer(translation):
            if tokens is None:
                tokens = _tokens(source_text, source_parts, source_map)
            stands = tokens.get(int(match[1]))
            if stands is None or (type(stands) is str and stands in placed):
                continue  # a token of nothing the source holds stays as it reads
            pieces.append(translation[at:match.start()])
            if type(stands) is str:
                placed.add(stands)
                pieces.append(CodePart(ref=stands))
            else:
                pieces.append(stands.value)
            at = match.end()
        pieces.append(translation[at:])
    else:
        pieces.append(translation)
    # Codes not placed by a token, found by their content in one pass: at
    # each place the longest content that stands there (``</b>`` before a
    # ``b>``); the codes of one content take its places in order.
    by_content: dict[str, deque[str]] = {}
    for ref in refs:
        content = source_map[ref].original_text
        if ref not in placed and content:
            by_content.setdefault(content, deque()).append(ref)
    if by_content:
        contents = re.compile("|".join(re.escape(content) for content in sorted(by_content, key=len, reverse=True)))
        spread: list[Any] = []
        for piece in pieces:
            if type(piece) is not str:
                spread.append(piece)
                continue
            at = 0
            for match in contents.finditer(piece):
                waiting = by_content[match[0]]
                if not waiting:
                    continue  # one more than the source holds: its text
                spread.append(piece[at:match.start()])
                ref = waiting.popleft()
                placed.add(ref)
                spread.append(CodePart(ref=ref))
                at = match.end()
            spread.append(piece[at:])
        pieces = spread
    parts: list[Any] = []
    for piece in pieces:
        if type(piece) is not str:
            parts.append(piece)
        elif piece:
            if parts and type(parts[-1]) is TextPart:
                parts[-1] = TextPart(parts[-1].value + piece)
            else:
                parts.append(TextPart(piece))
    return parts, [ref for ref in dict.fromkeys(refs) if ref not in placed]
