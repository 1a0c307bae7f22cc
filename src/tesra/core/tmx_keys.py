"""Extension keys that carry TMX properties and header notes.

A ``prop`` is kept under ``property.`` and its type lower-cased with blanks
and hyphens as underscores, the key that code reading it looks up. A type
that key does not spell (``x-FileName``) is kept beside it under
``property_type.`` and the same suffix, so that a writer gives it back as
it was written. Header notes are kept under ``property.note``, then
``property.note#2``, ``property.note#3`` …, each the first such key still
free; a header ``prop`` whose key is one of these takes the next free one
too, and always keeps its type beside it, which tells it from a note.
"""

from __future__ import annotations

from collections.abc import Mapping

PROPERTY_PREFIX = "property."
PROPERTY_TYPE_PREFIX = "property_type."
_NOTE = "note"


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


def property_type(extensions: Mapping, suffix: str) -> str:
    """The type to write for the property under ``property.`` + ``suffix``."""
    written = extensions.get(PROPERTY_TYPE_PREFIX + suffix) if extensions else None
    return written if type(written) is str else suffix


def is_header_note(extensions: Mapping, suffix: str) -> bool:
    """Whether the header extension ``property.`` + ``suffix`` is a note."""
    return _is_note_suffix(suffix) and PROPERTY_TYPE_PREFIX + suffix not in extensions
