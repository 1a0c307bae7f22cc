"""String leaves and locale roots of JSON i18n catalogues, read as a token stream.

A catalogue is never built in memory: the incremental reader holds one chunk
of text, objects are walked member by member, and every value that is not a
string or an object is checked and skipped without being built.
"""

from __future__ import annotations

import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import IO

from tesra.io.inputs import open_regular_text
from tesra.io.legacy_json_stream import _JsonStreamReader
from tesra.parsers.json_i18n._locales import normalize_language_header

__all__ = [
    "LocaleRoot",
    "iter_string_leaves",
    "iter_selected_root_leaves",
    "inspect_locale_roots",
]

_MAX_JSON_DEPTH = 256
_NESTING_MESSAGE = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")

KeyPath = tuple[str, ...]


@dataclass(frozen=True, slots=True)
class LocaleRoot:
    """A top-level member of a file that holds one locale's catalogue."""

    locale: str
    member_name: str
    occurrence: int


def _open(filepath: str) -> IO[str]:
    # No newline translation: error offsets count every decoded character.
    return open_regular_text(filepath, "utf-8-sig", "")


def _expect_object_root(reader: _JsonStreamReader) -> None:
    reader.skip_whitespace()
    if reader.peek() != "{":
        raise reader.error("Expected JSON object at translation root")


def _text(reader: _JsonStreamReader, value: str) -> str:
    # An escaped half of a surrogate pair decodes to a string that cannot be
    # encoded as UTF-8 anywhere downstream; refuse it where it is read.
    if not value.isascii() and _LONE_SURROGATE.search(value):
        reader.fail("Unpaired surrogate escape in JSON string")
    return value


def _read_name(reader: _JsonStreamReader) -> str:
    return _text(reader, reader.read_member_name())


def _iter_object(reader: _JsonStreamReader, path: KeyPath, depth: int) -> Iterator[tuple[KeyPath, str]]:
    """The string leaves of the object at the reader's position."""
    if depth >= _MAX_JSON_DEPTH:
        reader.fail(_NESTING_MESSAGE)
    reader.expect("{")
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        return
    while True:
        member_path = (*path, _read_name(reader))
        reader.expect(":")
        reader.skip_whitespace()
        char = reader.peek()
        if char == "{":
            yield from _iter_object(reader, member_path, depth + 1)
        elif char == '"':
            yield member_path, _text(reader, reader.read_value())
        else:
            reader.skip_value(depth + 1)
        reader.skip_whitespace()
        separator = reader.take()
        if separator == "}":
            return
        if separator != ",":
            reader.pos -= 1
            reader.fail("Expected ',' or '}' in JSON object")
        reader.skip_whitespace()


def _top_level_separator(reader: _JsonStreamReader) -> bool:
    """Consume the separator after a top-level member; True when the root ends."""
    reader.skip_whitespace()
    separator = reader.take()
    if separator == "}":
        return True
    if separator != ",":
        reader.pos -= 1
        reader.fail("Expected ',' or '}' in top-level JSON object")
    reader.skip_whitespace()
    return False


def _enter_root(reader: _JsonStreamReader) -> bool:
    """Step into the root object; True when it is empty (and finished)."""
    _expect_object_root(reader)
    reader.take()
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        reader.ensure_finished()
        return True
    return False


def iter_string_leaves(filepath: str) -> Iterator[tuple[KeyPath, str]]:
    """Every string leaf of a catalogue file as (key path, text), in document order."""
    with _open(filepath) as stream:
        reader = _JsonStreamReader(stream)
        _expect_object_root(reader)
        yield from _iter_object(reader, (), 0)
        reader.ensure_finished()


def inspect_locale_roots(filepath: str) -> tuple[LocaleRoot, ...]:
    """The top-level members named as locales whose value is an object, one per locale."""
    counters: dict[str, int] = {}
    latest: dict[str, LocaleRoot | None] = {}  # insertion order = first appearance
    with _open(filepath) as stream:
        reader = _JsonStreamReader(stream)
        if _enter_root(reader):
            return ()
        while True:
            name = _read_name(reader)
            reader.expect(":")
            reader.skip_whitespace()
            locale = normalize_language_header(name)
            if locale:
                counters[name] = counters.get(name, 0) + 1
                is_object = reader.peek() == "{"
                latest[name] = LocaleRoot(locale, name, counters[name]) if is_object else None
            reader.skip_value(0)
            if _top_level_separator(reader):
                break
        reader.ensure_finished()
    by_locale: dict[str, LocaleRoot] = {}
    for entry in latest.values():
        if entry is not None:
            by_locale[entry.locale] = entry
    return tuple(by_locale.values())


def iter_selected_root_leaves(
    filepath: str, selections: Mapping[tuple[str, int], str]
) -> Iterator[tuple[str, KeyPath, str]]:
    """The string leaves below chosen top-level members, as (label, key path, text).

    ``selections`` maps (member name, occurrence counted from 1) to the label
    given to that member's leaves.
    """
    names = {name for name, _ in selections}
    counters: dict[str, int] = {}
    with _open(filepath) as stream:
        reader = _JsonStreamReader(stream)
        if _enter_root(reader):
            return
        while True:
            name = _read_name(reader)
            occurrence = 0
            if name in names:
                occurrence = counters[name] = counters.get(name, 0) + 1
            reader.expect(":")
            label = selections.get((name, occurrence))
            if label is None:
                reader.skip_value(0)
            else:
                reader.skip_whitespace()
                if reader.peek() != "{":
                    reader.fail("Selected locale root is not a JSON object")
                for path, text in _iter_object(reader, (), 0):
                    yield label, path, text
            if _top_level_separator(reader):
                break
        reader.ensure_finished()
