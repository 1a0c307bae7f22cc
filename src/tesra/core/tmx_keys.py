"""Extension keys that carry TMX properties and header notes.

A ``prop`` is kept under ``property.`` and its type lower-cased with blanks
and hyphens as underscores, the key that code reading it looks up. A type
that key does not spell (``x-FileName``) is kept beside it under
``property_type.`` and the same suffix, so that a writer gives it back as
it was written. Header notes are kept under ``property.note``, then
``property.note#2``, ``property.note#3`` …, each the first such key still
free; a header ``prop`` whose key is one of these takes the next free one
too, and always keeps its type beside it, which tells it from a note.

A prop a reader takes into a field of the model (the status, a comment, a
comment's origin or context key, a neighbouring unit, the domain) is
written back from that field under the type the writer knows it by
(``x-status``, ``x-project`` …). Where the file spelt that type otherwise, the type as read
is kept under ``property_type.`` and the writer's own type, hyphens and all
(a key no ``property.`` suffix spells); a status word other than the one the
writer gives the status is kept under ``property_value.x-status``; and a
comment read from a prop keeps the prop's type in its own extensions under
``property_type``.
"""

from __future__ import annotations

from collections.abc import Mapping

from tesra._accelerators import STATUS_CODE

PROPERTY_PREFIX = "property."
PROPERTY_TYPE_PREFIX = "property_type."
_NOTE = "note"
STATUS_TYPE = "x-status"
CONTEXT_TYPE = "x-context"
DOMAIN_TYPE = "x-domain"
STATUS_VALUE_KEY = "property_value." + STATUS_TYPE
COMMENT_PROPERTY_TYPE = "property_type"
# The status (its string value) each status word code stands for.
STATUS_BY_CODE = ("unknown", "approved", "reviewed", "translated", "new", "draft", "rejected")


def normalize_key(value: str) -> str:
    """A property type or element name as an extension key suffix."""
    return value.lower().replace(" ", "_").replace("-", "_")


def header_note_key(number: int) -> str:
    """The key of the ``number``-th entry (from 1) of the header note keys."""
    return PROPERTY_PREFIX + (_NOTE if number == 1 else f"{_NOTE}#{number}")


def _is_note_suffix(suffix: str) -> bool:
    number = suffix[len(_NOTE) + 1:]
    return suffix == _NOTE or (suffix.startswith(_NOTE + "#") and number.isascii() and number.isdigit())


def add_header_note(extensions: dict, value: str, number: int) -> int:
    """A header note under the first free note key from the ``number``-th
    on; the number to go on from."""
    while header_note_key(number) in extensions:
        number += 1
    extensions[header_note_key(number)] = value
    return number + 1


def add_property(extensions: dict, prop_type: str | None, value: str, header_notes: int = 0) -> int:
    """A ``prop`` of type ``prop_type`` (None when it has none) into
    ``extensions``. In a header (``header_notes``, the number its note keys
    go on from), a prop that would take a note's key takes the next free
    one, its type beside it; the number to go on from is returned."""
    suffix = normalize_key(prop_type or "unknown")
    if header_notes and _is_note_suffix(suffix):
        header_notes = add_header_note(extensions, value, header_notes)
        extensions[PROPERTY_TYPE_PREFIX + header_note_key(header_notes - 1)[len(PROPERTY_PREFIX):]] = prop_type
        return header_notes
    extensions[PROPERTY_PREFIX + suffix] = value
    if prop_type is not None and prop_type != suffix:
        extensions[PROPERTY_TYPE_PREFIX + suffix] = prop_type
    return header_notes


def add_repeatable_property(extensions: dict, prop_type: str | None, value: str, numbers: dict[str, int]) -> None:
    """A prop of a ``tuv``, where a type may repeat: the first of a key as
    ``add_property`` adds it, a later one under the first free key of that
    key and ``#2``, ``#3`` …, its type always beside it. ``numbers`` holds
    the number to try next for each key, so many props of one type stay
    linear."""
    suffix = normalize_key(prop_type or "unknown")
    if PROPERTY_PREFIX + suffix not in extensions:
        add_property(extensions, prop_type, value)
        return
    number = numbers.get(suffix, 2)
    while f"{PROPERTY_PREFIX}{suffix}#{number}" in extensions:
        number += 1
    numbers[suffix] = number + 1
    key = f"{suffix}#{number}"
    extensions[PROPERTY_PREFIX + key] = value
    extensions[PROPERTY_TYPE_PREFIX + key] = "unknown" if prop_type is None else prop_type


def keep_field_types(extensions: dict, read: Mapping[str, str]) -> None:
    """The types as read (writer's type -> type as read) of the props taken
    into fields, each where it differs from the writer's own; the context
    key's always, as only a file that held it has it written."""
    for written, as_read in read.items():
        if as_read != written or written == CONTEXT_TYPE:
            extensions[PROPERTY_TYPE_PREFIX + written] = as_read


def property_type(extensions: Mapping, suffix: str) -> str:
    """The type to write for the property under ``property.`` + ``suffix``,
    or for the field a writer writes as type ``suffix``."""
    written = extensions.get(PROPERTY_TYPE_PREFIX + suffix) if extensions else None
    return written if type(written) is str else suffix


def is_header_note(extensions: Mapping, suffix: str) -> bool:
    """Whether the header extension ``property.`` + ``suffix`` is a note."""
    return _is_note_suffix(suffix) and PROPERTY_TYPE_PREFIX + suffix not in extensions


def status_word(extensions: Mapping, status: str) -> str | None:
    """The word to write for a unit's status (its string value): the word
    read with it while it still means that status, else the status's own;
    None for an unknown status without one."""
    kept = extensions.get(STATUS_VALUE_KEY) if extensions else None
    if type(kept) is str and STATUS_BY_CODE[STATUS_CODE(kept.strip().lower())] == status:
        return kept
    return None if status == "unknown" else status


def comment_property_type(extensions: Mapping) -> str | None:
    """The type of the prop a comment was read from, or None for a note."""
    kept = extensions.get(COMMENT_PROPERTY_TYPE) if extensions else None
    return kept if isinstance(kept, str) else None
