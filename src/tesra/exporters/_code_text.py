"""A unit's text as a catalogue shows it, with its inline codes' content.

A catalogue holds no inline codes. Where a code of an interchange file
holds content of its own (``%s`` in ``<ph id="1">%s</ph>``, ``<b>`` in a
``bpt``), a catalogue entry shows that content where the code stands, so
that a translator sees it and keeps it, and a regeneration of the original
puts the code back where its content stands. A code without content (a
``g``, a line break) leaves no trace here.
"""

from __future__ import annotations

from typing import Any

from tesra.data.structure import CodePart, Data, TextPart
from tesra.data.targets import selected_target

__all__ = ["shows_content", "shown_source", "shown_target", "shown_text"]

# The inline elements of XLIFF 1.2 and TMX whose content is the native code
# they stand for.
_CONTENT_CODES = frozenset({"ph", "bpt", "ept", "it", "ut"})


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
    if selected is not None and selected.tags is not None:
        return shown_text(text, selected.tags.parts, selected.tags.tag_map)
    # The legacy target's codes (parts that do not spell ``text`` show nothing).
    tags = unit.tags
    return text if tags is None else shown_text(text, tags.target_parts, tags.target_tag_map)
