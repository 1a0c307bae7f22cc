"""JSON i18n regeneration: an original catalogue re-emitted with its translations.

The source is streamed token by token: member order, repeated names, numbers,
literals, arrays and untranslated strings are copied as written, and each
string value with a translation in the document is written with it instead.
The translations wait in an on-disk index keyed by JSON path and locale.

A multilingual source (one root member per locale) has every target locale's
member rewritten, and target locales without a usable member get a copy of the
source-locale member carrying their translations.
"""

from __future__ import annotations

import contextlib
import gc
import json
import os
import re
import sqlite3
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Protocol, Union

from tesra.core.checks import check_int, check_optional_str, expected_type_error, path_text, shown
from tesra.core.collector import collector_paused, release_in_steps
from tesra.core.errors import content_error, encode_error
from tesra.core.locale_tags import locale_entry, locale_tag_extends, locale_tag_matches
from tesra.core.po_keys import PO_MSGID
from tesra.core.untranslated import CodesUntraced, Untranslated
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.data.targets import check_extract_item, selected_target
from tesra.exporters.json_i18n import _check_structure, _close_iterator, _iter_items, _write_json_string
from tesra.exporters.json_i18n_found import (
    LOCATED_TEXT, LOCATION, KeyFinder, is_candidate, key_location, resolved_texts, shared_locations,
    unit_locations,
)
from tesra.exporters.regen.code_traces import (
    holds_extension, spelt_placeholders, spelt_source, tokens_marked, told_codes, unspelt_reason,
)
from tesra.exporters.regen.language_files import joined_languages
from tesra.exporters.regen.provider import legacy_target_locale, translated_elsewhere
from tesra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from tesra.io.inputs import first_line_end, starts_with_utf8_bom
from tesra.io.legacy_json_stream import _JsonStreamReader, decode_raw_value
from tesra.io.sqlite_spool import SqliteSpool
from tesra.io.temporaries import PrivateDirectory
from tesra.parsers.json_i18n._locales import canonical_locale, normalize_language_header
from tesra.parsers.json_i18n.streaming import _expect_object_root, _top_level_separator
from tesra.parsers.json_i18n.streaming import _open as _open_source

__all__ = ["regenerate_json_i18n", "regenerate_json_i18n_async"]

Structure = Union[BaseStructure, StreamingStructure]

_MAX_JSON_DEPTH = 256
_MAX_CAPTURE_CHARS = 67108864
_MAX_TARGET_LOCALES = 256
_MAX_LOCALE_CHARS = 1024
_MAX_INDENT = 32
_WRITE_CHUNK_CHARS = 65536

_NESTING_MESSAGE = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_SPOOL_PREFIX = "tesra-json-i18n-regen-"
_ROOT_SPOOL_NAME = "source-root.json"
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


class _Closable(Protocol):
    def close(self) -> None: ...


class _BinaryWriter(Protocol):
    def write(self, data: bytes) -> int: ...


class _DiscardWriter:
    """Takes bytes and keeps nothing: writing a value into it only consumes and checks it."""

    __slots__ = ()

    def write(self, data: bytes) -> int:
        return len(data)


class _CrLfWriter:
    """Writes what it takes with CR LF for every line feed: the output of an
    original whose lines end in CR LF. A line feed written is only ever a
    line break of the layout (a string's own is escaped)."""

    __slots__ = ("_output",)

    def __init__(self, output: _BinaryWriter) -> None:
        self._output = output

    def write(self, data: bytes) -> int:
        return self._output.write(data.replace(b"\n", b"\r\n"))


# -- paths and the replacement index ---------------------------------------------------


def _encode_path(path: tuple[str, ...]) -> str:
    """The compact JSON array text that keys a path in the index."""
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(f"JSON path exceeds the {_MAX_JSON_DEPTH}-level safety limit")
    if any(len(name) > _MAX_CAPTURE_CHARS for name in path):
        raise ValueError("JSON path component exceeds the 64-million-character safety limit")
    key = json.dumps(list(path), ensure_ascii=False, separators=(",", ":"))
    if len(key) > _MAX_CAPTURE_CHARS:
        raise ValueError("Encoded JSON path exceeds the 64-million-character safety limit")
    return key


def _encoded_unit_path(unit_id: str, unit: Data) -> str:
    raw = unit.extensions.get("json_path")
    if raw is not None and not isinstance(raw, str):
        raise expected_type_error("str or None", raw)
    if raw:
        if len(raw) > _MAX_CAPTURE_CHARS:
            raise ValueError("JSON path metadata exceeds the 64-million-character safety limit")
        parsed = json.loads(raw)
        if isinstance(parsed, list) and all(isinstance(name, str) for name in parsed):
            return _encode_path(tuple(parsed))
    return _encode_path(tuple(unit_id.split(".")))


def _has_lone_surrogate(text: str) -> bool:
    return not text.isascii() and _LONE_SURROGATE.search(text) is not None


def _unit_path(unit_id: str, unit: Data) -> tuple[str, ...]:
    """The key path a unit's text replaces: its "json_path" when that is a
    JSON array of names, else its id split at the dots; checked as
    ``_encode_path`` checks it."""
    raw = unit.extensions.get("json_path")
    if raw is not None and not isinstance(raw, str):
        raise expected_type_error("str or None", raw)
    path: tuple[str, ...] | None = None
    if raw:
        if len(raw) > _MAX_CAPTURE_CHARS:
            raise ValueError("JSON path metadata exceeds the 64-million-character safety limit")
        parsed = json.loads(raw)
        if isinstance(parsed, list) and all(isinstance(name, str) for name in parsed):
            path = tuple(parsed)
    if path is None:
        path = tuple(unit_id.split("."))
    if len(path) > _MAX_JSON_DEPTH or sum(map(len, path)) > _MAX_CAPTURE_CHARS // 8:
        _encode_path(path)  # refuses what no key can hold
    if any(_has_lone_surrogate(name) for name in path):
        raise ValueError(f"JSON path holds an unpaired surrogate: {shown(_encode_path(path))}")
    return path


def _named_source(unit: Data) -> str | None:
    """The source a catalogue's unit must hold to be the key its id names;
    None for any other unit (one read from JSON, or made by a caller, names
    its key by its id alone)."""
    if not holds_extension(unit, PO_MSGID) or _has_lone_surrogate(unit.source):
        return None
    return unit.source


def _own_key(source: str | None, value: str) -> bool:
    """Whether a unit that names a key by its id is that key's: one read
    from JSON names its key exactly (``source`` None); one that came
    through a catalogue only where its source is the key's text as the
    catalogue shows it (an id line a tool renumbered names another key,
    which the unit's words are not)."""
    return source is None or spelt_source(source, value)


def _locale_text(unit: Data, locale: str | None, extending: bool, legacy: str | None) -> str | None:
    """The unit's text for ``locale`` (``target_text``; its legacy text
    only where ``legacy``, the locale that text is of, answers it: a
    translation of another language never fills this one); without
    ``extending``, ``locale`` is one of several roots and takes the
    translation of its own locale only: one of a tag that extends it has a
    root of its own."""
    if extending or locale is None:
        entry = selected_target(unit, locale)
    else:
        entry = locale_entry(unit.targets, locale, extending=False)
    if entry is not None:
        return entry.text
    if locale is None or legacy is None or locale_tag_matches(legacy, locale):
        return unit.target
    return None


class _MemoryIndex:
    """Replacement texts by key path and locale, held in a mapping: the index
    of a whole document, whose units are in memory already (the texts are
    the units' own strings)."""

    def __init__(self, locales: tuple[str | None, ...], extending: bool, legacy: str | None = None) -> None:
        self._locales = locales
        self._extending = extending
        self._legacy = legacy
        self._slots = {locale: slot for slot, locale in enumerate(locales)}
        # (the unit's number in the document, its text of each locale slot)
        self._texts: dict[tuple[str, ...], tuple[int, tuple[str | None, ...]]] = {}
        self._directory: PrivateDirectory | None = None
        self.untranslated = Untranslated()
        self.untraced = CodesUntraced()
        # The units that may be found by location or text: their texts, and
        # their numbers by location, by source text and by both.
        self._candidates: dict[int, tuple[str | None, ...]] = {}
        self._by_key: tuple[dict, dict, dict] = ({}, {}, {})
        # What each such key gives, for each locale slot (the second pass).
        self._resolved: tuple[dict, dict, dict] = ({}, {}, {})
        # The keys met at a location that units name (the first pass), and
        # those of them whose location names several keys (the second).
        self._met: list[tuple[int, int, str]] = []
        self._shared: dict[int, int] = {}
        self.finder = KeyFinder(self._holds, self._resolved_text, self._meet, self._shared.get)

    def __enter__(self) -> _MemoryIndex:
        return self

    def __exit__(self, *exc_info: object) -> None:
        # The finder holds this index's methods: a cycle, which would keep the
        # index until some full collection.
        del self.finder
        # Freed a unit at a time: at once, it would hold up every other thread.
        release_in_steps(self._texts)
        if self._directory is not None:
            self._directory.cleanup()

    @property
    def root_spool_path(self) -> str:
        # Made only for a multilingual source whose root is cloned.
        if self._directory is None:
            self._directory = PrivateDirectory(_SPOOL_PREFIX)
        return os.path.join(self._directory.name, _ROOT_SPOOL_NAME)  # type: ignore[arg-type]

    def add(self, unit_id: str, unit: Data) -> None:
        extending, legacy = self._extending, self._legacy
        texts = tuple(_locale_text(unit, locale, extending, legacy) for locale in self._locales)
        for text in texts:
            if text is not None and _has_lone_surrogate(text):
                text.encode("utf-8")  # told for this unit now, as the spooled index tells it
        hits = self.finder.hits
        number = len(hits)
        hits.append(0)
        candidate = is_candidate(unit)
        # A later unit of the same path replaces the earlier one whole. One
        # left in some locale is marked where it holds a translation of
        # another (asked only of those).
        self._texts[_unit_path(unit_id, unit)] = (number, texts, _named_source(unit) if candidate else None,
                                                  None in texts and translated_elsewhere(unit))
        if candidate and texts.count(None) < len(texts):
            self._candidates[number] = texts
            by_location, by_text, by_both = self._by_key
            for location in unit_locations(unit):
                by_location.setdefault(location, []).append(number)
                by_both.setdefault((location, unit.source), []).append(number)
            by_text.setdefault(unit.source, []).append(number)
            if "{TESRA_" in unit.source:
                by_text.setdefault(tokens_marked(unit.source), []).append(number)
                self.finder.tokened = True

    def finish(self) -> None:
        pass

    @property
    def may_find(self) -> bool:
        """Whether a key its own unit does not fill may be found by location or text."""
        return bool(self._candidates)

    def replacement(self, path: tuple[str, ...], locale: str | None, value: str) -> str | None:
        entry = self._texts.get(path)
        if entry is None or not _own_key(entry[2], value):
            return None
        self.finder.hits[entry[0]] = 1
        return entry[1][self._slots[locale]]

    def translated_elsewhere(self, path: tuple[str, ...], value: str) -> bool:
        """Whether the unit of the key, left without a translation of its
        locale, holds one of another language."""
        entry = self._texts.get(path)
        return entry is not None and entry[3] and _own_key(entry[2], value)

    def found(self, path: tuple[str, ...], items: tuple[tuple[int, int], ...], value: str, source: str | None,
              locale: str | None, filled: bool) -> str | None:
        return self.finder.text(key_location(path, items), value, source, self._slots[locale], filled)

    def _meet(self, number: int, slot: int, location: str) -> None:
        if location in self._by_key[LOCATION]:
            self._met.append((number, slot, location))

    def begin_finding(self) -> None:
        """Resolves each location and text to the units of it no key took by its id."""
        self._shared.update(shared_locations(self._met))
        self._met.clear()
        hits = self.finder.hits
        candidates = self._candidates
        slots = range(len(self._locales))
        for by_key, resolved in zip(self._by_key, self._resolved):
            for key, numbers in by_key.items():
                texts = [candidates[number] for number in numbers if not hits[number]]
                resolved[key] = tuple(resolved_texts(unit[slot] for unit in texts) for slot in slots)
        self.finder.begin_pass(True)

    def _holds(self, kind: int, key: object) -> bool:
        return key in self._by_key[kind]

    def _resolved_text(self, kind: int, key: object, slot: int) -> tuple[str, ...] | None:
        found = self._resolved[kind].get(key)
        return None if found is None else found[slot]


# The spooled index's table and columns of each key a unit is found by.
_FOUND_BY = (("by_location", ("location",)), ("by_text", ("source",)), ("by_location", ("location", "source")))
_FOUND_TABLES = ("by_location", "by_text")
_FOUND_ROWS = 4096
# The keys met at a location shared with other keys: each one's place among
# them. The locations met twice are found first (one pass over the keys),
# for the places to be worked out on their keys alone.
_SHARED = (
    "CREATE TABLE twice (location TEXT NOT NULL, slot INTEGER NOT NULL, PRIMARY KEY (location, slot)) WITHOUT ROWID",
    "INSERT INTO twice SELECT location, slot FROM met GROUP BY location, slot HAVING COUNT(*) > 1",
    "INSERT INTO shared SELECT m.number, "
    "ROW_NUMBER() OVER (PARTITION BY m.slot, m.location ORDER BY m.number) "
    "FROM twice t JOIN met m ON m.location = t.location AND m.slot = t.slot "
    "WHERE t.location IN (SELECT location FROM by_location)",
)


class _ReplacementIndex:
    """Replacement texts by path key and locale slot, in a private SQLite
    file: the index of a streamed document, whose units pass once."""

    def __init__(self, locales: tuple[str | None, ...], extending: bool, legacy: str | None = None) -> None:
        self._extending = extending
        self._legacy = legacy
        # Whether a unit left in some locale that holds a translation of
        # another was met (``elsewhere``).
        self._elsewhere = False
        self._spool = SqliteSpool(
            _SPOOL_PREFIX,
            "replacements.sqlite3",
            (
                "CREATE TABLE replacements (path TEXT NOT NULL, locale_slot INTEGER NOT NULL, "
                "text TEXT NOT NULL, unit INTEGER NOT NULL, source TEXT, PRIMARY KEY (path, locale_slot)) "
                "WITHOUT ROWID",
                # The units that may be found by location or text (a text
                # no key can hold is NULL).
                "CREATE TABLE by_location (location TEXT NOT NULL, source TEXT, unit INTEGER NOT NULL)",
                "CREATE TABLE by_text (source TEXT NOT NULL, unit INTEGER NOT NULL)",
                # Every string key of the first pass, by its number.
                "CREATE TABLE met (number INTEGER PRIMARY KEY, slot INTEGER NOT NULL, location TEXT NOT NULL)",
                "CREATE TABLE shared (number INTEGER PRIMARY KEY, place INTEGER NOT NULL)",
                # The paths of units left in some locale that hold a translation of another.
                "CREATE TABLE elsewhere (path TEXT PRIMARY KEY, source TEXT) WITHOUT ROWID",
            ),
        )
        self.root_spool_path = os.path.join(self._spool.directory, _ROOT_SPOOL_NAME)  # type: ignore[arg-type]
        self._locales = locales
        self._slots = {locale: slot for slot, locale in enumerate(locales)}
        self.untranslated = Untranslated()
        self.untraced = CodesUntraced()
        self.finder = KeyFinder(self._holds, self._resolved_text, self._meet, self._shared)
        self.may_find = False
        # The keys of shared locations, walked beside the second pass, which
        # meets keys in the order of their numbers.
        self._shared_rows: Iterator[tuple[int, int]] = iter(())
        self._next_shared: tuple[int, int] | None = None
        # Rows of ``by_location``, ``by_text`` and ``met`` not yet written, written together.
        self._found_rows: tuple[list[tuple], list[tuple]] = ([], [])
        self._met_rows: list[tuple[int, int, str]] = []

    def __enter__(self) -> _ReplacementIndex:
        return self

    def __exit__(self, *exc_info: object) -> None:
        del self.finder  # holding this index's methods (see ``_MemoryIndex``)
        self._spool.close()

    @property
    def _db(self) -> sqlite3.Connection:
        return self._spool.connection

    def add(self, unit_id: str, unit: Data) -> None:
        key = _encoded_unit_path(unit_id, unit)
        if _has_lone_surrogate(key):
            raise ValueError(f"JSON path holds an unpaired surrogate: {shown(key)}")
        db = self._db
        hits = self.finder.hits
        number = len(hits)
        hits.append(0)
        db.execute("DELETE FROM replacements WHERE path = ?", (key,))
        if self._elsewhere:
            db.execute("DELETE FROM elsewhere WHERE path = ?", (key,))
        found = False
        left = False
        candidate = is_candidate(unit)
        named = _named_source(unit) if candidate else None
        for slot, locale in enumerate(self._locales):
            text = _locale_text(unit, locale, self._extending, self._legacy)
            if text is not None:
                found = True
                db.execute(
                    "INSERT INTO replacements (path, locale_slot, text, unit, source) VALUES (?, ?, ?, ?, ?)",
                    (key, slot, text, number, named),
                )
            else:
                left = True
        if left and translated_elsewhere(unit):
            self._elsewhere = True
            db.execute("INSERT INTO elsewhere VALUES (?, ?)", (key, named))
        if found and candidate:
            self.may_find = True
            by_location, by_text = self._found_rows
            source = unit.source
            if _has_lone_surrogate(source):  # no key of the original can match it here
                source = None
            else:
                by_text.append((source, number))
                if "{TESRA_" in source:
                    by_text.append((tokens_marked(source), number))
                    self.finder.tokened = True
            by_location.extend((location, source, number) for location in unit_locations(unit))
            if len(by_text) + len(by_location) >= _FOUND_ROWS:
                self._write_found_rows()

    def _write_found_rows(self) -> None:
        for table, rows in zip(_FOUND_TABLES, self._found_rows):
            if rows:
                self._db.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
                rows.clear()

    def finish(self) -> None:
        if self.may_find:
            self._write_found_rows()
            self._db.execute("CREATE INDEX by_location_key ON by_location (location)")
            self._db.execute("CREATE INDEX by_text_key ON by_text (source)")
        self._db.commit()

    def replacement(self, path: tuple[str, ...], locale: str | None, value: str) -> str | None:
        key = _encode_path(path)
        if _has_lone_surrogate(key):
            return None  # no unit can carry this path: indexing refuses such paths
        row = self._db.execute(
            "SELECT text, unit, source FROM replacements WHERE path = ? AND locale_slot = ?",
            (key, self._slots[locale]),
        ).fetchone()
        if row is None or not _own_key(row[2], value):
            return None
        self.finder.hits[row[1]] = 1
        return row[0]

    def translated_elsewhere(self, path: tuple[str, ...], value: str) -> bool:
        """As ``_MemoryIndex.translated_elsewhere``."""
        if not self._elsewhere:
            return False
        key = _encode_path(path)
        if _has_lone_surrogate(key):
            return False
        row = self._db.execute("SELECT source FROM elsewhere WHERE path = ?", (key,)).fetchone()
        return row is not None and _own_key(row[0], value)

    def found(self, path: tuple[str, ...], items: tuple[tuple[int, int], ...], value: str, source: str | None,
              locale: str | None, filled: bool) -> str | None:
        return self.finder.text(key_location(path, items), value, source, self._slots[locale], filled)

    def _meet(self, number: int, slot: int, location: str) -> None:
        # Every key, unasked (one look-up a key would cost more than its
        # row): those at no location a unit names are dropped when the
        # shared locations are worked out.
        if _has_lone_surrogate(location):
            return  # no unit names it: the spool holds no such location
        rows = self._met_rows
        rows.append((number, slot, location))
        if len(rows) >= _FOUND_ROWS:
            self._write_met_rows()

    def _write_met_rows(self) -> None:
        self._db.executemany("INSERT INTO met VALUES (?, ?, ?)", self._met_rows)
        self._met_rows.clear()

    def begin_finding(self) -> None:
        """Resolves each location and text to the units of it no key took by
        its id: the text they give each locale slot, or how many differ."""
        db = self._db
        hits = self.finder.hits
        db.execute("CREATE TABLE used (unit INTEGER PRIMARY KEY)")
        db.executemany("INSERT OR IGNORE INTO used VALUES (?)", (
            (row[0],) for table in _FOUND_TABLES for row in db.execute(f"SELECT unit FROM {table}") if hits[row[0]]))
        db.execute("CREATE INDEX replacements_by_unit ON replacements (unit)")
        self._write_met_rows()
        for statement in _SHARED:
            db.execute(statement)
        for kind, (table, columns) in enumerate(_FOUND_BY):
            keys = ", ".join(f"k.{column} AS key{place}" for place, column in enumerate(columns))
            grouped = ", ".join(f"k.{column}" for column in columns)
            # A location and a text together are asked for only at a location shared.
            shared = " AND k.location IN (SELECT m.location FROM shared s JOIN met m ON m.number = s.number)"
            db.execute(
                f"CREATE TABLE resolved_{kind} AS SELECT {keys}, c.locale_slot AS slot,"
                " MIN(c.text) AS text, COUNT(DISTINCT c.text) AS texts"
                f" FROM {table} k JOIN replacements c ON c.unit = k.unit"
                f" WHERE k.unit NOT IN (SELECT unit FROM used){shared if kind == LOCATED_TEXT else ''}"
                f" GROUP BY {grouped}, c.locale_slot")
            indexed = ", ".join(f"key{place}" for place in range(len(columns)))
            db.execute(f"CREATE INDEX resolved_{kind}_key ON resolved_{kind} ({indexed}, slot)")
        self._shared_rows = db.execute("SELECT number, place FROM shared ORDER BY number")
        self._next_shared = next(self._shared_rows, None)
        self.finder.begin_pass(True)

    def _holds(self, kind: int, key: str) -> bool:
        if _has_lone_surrogate(key):
            return False  # an original's string no unit's text in the index can be
        table, (column,) = _FOUND_BY[kind]
        return self._db.execute(f"SELECT 1 FROM {table} WHERE {column} = ? LIMIT 1", (key,)).fetchone() is not None

    def _resolved_text(self, kind: int, key: object, slot: int) -> tuple[str, ...] | None:
        keys = key if kind == LOCATED_TEXT else (key,)
        if any(_has_lone_surrogate(part) for part in keys):  # type: ignore[union-attr]
            return None
        where = " AND ".join(f"key{place} = ?" for place in range(len(keys)))  # type: ignore[arg-type]
        row = self._db.execute(
            f"SELECT text, texts FROM resolved_{kind} WHERE {where} AND slot = ?", (*keys, slot)).fetchone()  # type: ignore[misc]
        if row is None:
            return None
        return (row[0],) if row[1] == 1 else ()

    def _shared(self, number: int) -> int | None:
        row = self._next_shared
        while row is not None and row[0] < number:
            row = next(self._shared_rows, None)
        self._next_shared = row
        return None if row is None or row[0] != number else row[1]


_Index = Union[_MemoryIndex, _ReplacementIndex]


# -- re-emission -------------------------------------------------------------------------


def _write_raw_text(output: _BinaryWriter, value: str) -> None:
    for start in range(0, len(value), _WRITE_CHUNK_CHARS):
        output.write(value[start : start + _WRITE_CHUNK_CHARS].encode("utf-8"))


def _write_line_break(output: _BinaryWriter, depth: int, indent: int | None) -> None:
    if indent is not None:
        output.write(b"\n" + b" " * (indent * depth))


def _write_item_prefix(output: _BinaryWriter, wrote_item: bool, depth: int, indent: int | None) -> None:
    if wrote_item:
        output.write(b",")
    _write_line_break(output, depth, indent)


def _write_name_separator(output: _BinaryWriter, indent: int | None) -> None:
    output.write(b":" if indent is None else b": ")


def _read_raw_member_name(reader: _JsonStreamReader) -> tuple[str, str]:
    reader.skip_whitespace()
    raw = reader.read_raw_value()
    name = decode_raw_value(raw)
    if not isinstance(name, str):
        reader.fail("Expected a JSON object member name")
    return raw, name


# Why a key was left: the document translates it into other languages only.
_OTHER_LANGUAGE = "other language"


def _write_value(
    reader: _JsonStreamReader,
    output: _BinaryWriter,
    replacements: _Index | None,
    path: tuple[str, ...],
    locale: str | None,
    *,
    apply_replacements: bool,
    depth: int,
    indent: int | None,
    cancellation: Any,
    items: tuple[tuple[int, int], ...] = (),
) -> tuple[str, str] | None:
    """Where the value is a string the replacements left as it was, what its
    name takes after its path (``KeyFinder.suffix``) and why a translation
    it had was not written (``unspelt_reason``: a token standing for nothing
    of it, or broken; ``OTHER_LANGUAGE``: its unit translates it into other
    languages only), "" where it had none; else None.

    ``items``: each array on the way to the value, as the place in ``path``
    it stands at and the index of the item taken (an array's items share
    the path of the array)."""
    raise_if_cancelled(cancellation)
    if depth > _MAX_JSON_DEPTH:
        reader.fail(_NESTING_MESSAGE)
    reader.skip_whitespace()
    char = reader.peek()
    arguments = (reader, output, replacements, path, locale, apply_replacements, depth, indent, cancellation, items)
    if char == "{":
        _write_object(*arguments)
        return None
    if char == "[":
        _write_array(*arguments)
        return None
    raw = reader.read_raw_value()
    value = decode_raw_value(raw)
    left = None
    untraced = ""  # why a translation was not written, where one was not
    if isinstance(value, str) and apply_replacements:
        if replacements is None:
            raise RuntimeError("JSON replacement index is unavailable")
        text = replacements.replacement(path, locale, value)
        if replacements.may_find:
            # Every key is met, so that a location naming several is known;
            # its text is looked for by a member of the original, a unit (not
            # one in an array).
            found = replacements.found(path, items, value, None if items or not path else value, locale,
                                       text is not None)
            text = found if text is None else text
        if text is not None:
            # Another tool's code elements are what the original holds
            # where the source has them; one that stands for nothing of the
            # source, or that nothing tells, is never dropped.
            told, untraced = told_codes(text, value)
            spelt = None if told is None else spelt_placeholders(told, value)
            if spelt is not None:
                _write_json_string(output, spelt)
                return None
            # A token standing for nothing of the original, or broken: never
            # written as text, the key is left and named.
            untraced = untraced or unspelt_reason(text, value)
        elif replacements.translated_elsewhere(path, value):
            untraced = _OTHER_LANGUAGE
        left = replacements.finder.suffix if replacements.may_find else ""
    _write_raw_text(output, raw)
    return None if left is None else (left, untraced)


def _write_container(
    reader: _JsonStreamReader,
    output: _BinaryWriter,
    replacements: _Index | None,
    path: tuple[str, ...],
    locale: str | None,
    apply_replacements: bool,
    depth: int,
    indent: int | None,
    cancellation: Any,
    items: tuple[tuple[int, int], ...],
    is_object: bool,
) -> None:
    opener, closer = ("{", "}") if is_object else ("[", "]")
    reader.expect(opener)
    output.write(opener.encode())
    reader.skip_whitespace()
    if reader.peek() == closer:
        reader.take()
        output.write(closer.encode())
        return
    wrote_item = False
    index = 0
    item_items = items
    while True:
        item_path = path
        if is_object:
            raise_if_cancelled(cancellation)
            raw_name, name = _read_raw_member_name(reader)
            reader.expect(":")
            _write_item_prefix(output, wrote_item, depth + 1, indent)
            _write_raw_text(output, raw_name)
            _write_name_separator(output, indent)
            item_path = (*path, name)
        else:
            _write_item_prefix(output, wrote_item, depth + 1, indent)
            item_items = (*items, (len(path), index))
            index += 1
        left = _write_value(
            reader, output, replacements, item_path, locale,
            apply_replacements=apply_replacements, depth=depth + 1, indent=indent, cancellation=cancellation,
            items=item_items,
        )
        if left is not None and left[1] is _OTHER_LANGUAGE:
            if is_object:
                replacements.untranslated.note(".".join(item_path) + left[0], True)  # type: ignore[union-attr]
        elif left is not None and left[1]:
            # An item of an array too: it had a translation, which is not written.
            name = ".".join(item_path) + ("" if is_object else f"[{index - 1}]")
            replacements.untraced.note(name + left[0], left[1])  # type: ignore[union-attr]
        elif left is not None and is_object:
            # A string member is a unit of the original (one in an array is not).
            replacements.untranslated.note(".".join(item_path) + left[0])  # type: ignore[union-attr]
        reader.skip_whitespace()
        separator = reader.take()
        if separator == closer:
            break
        if separator != ",":
            reader.pos -= 1
            reader.fail(f"Expected ',' or '{closer}' in JSON {'object' if is_object else 'array'}")
        reader.skip_whitespace()
        wrote_item = True
    _write_line_break(output, depth, indent)
    output.write(closer.encode())


def _write_object(*arguments: Any) -> None:
    _write_container(*arguments, is_object=True)


def _write_array(*arguments: Any) -> None:
    _write_container(*arguments, is_object=False)


# -- multilingual roots ------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _RootMember:
    name: str
    occurrence: int
    is_object: bool


@dataclass(frozen=True, slots=True)
class _RootLayout:
    source: _RootMember | None
    members: dict[str, _RootMember]
    # How many distinct locales name an object member (last occurrence
    # deciding): two or more is what the reader takes for a multilingual file.
    locale_roots: int = 0
    # The key of the root that stands for a locale asked for that has none
    # of its own, by that root's own key.
    stands_for: dict[str, str] = field(default_factory=dict)


def _root_key(locale: str) -> str:
    return canonical_locale(locale)


def _watched_root_names(source_locale: str, locales: tuple[str, ...]) -> set[str]:
    if len(source_locale) > _MAX_LOCALE_CHARS:
        raise ValueError(f"JSON i18n source locale exceeds the {_MAX_LOCALE_CHARS}-character safety limit")
    return {_root_key(source_locale), *(_root_key(locale) for locale in locales)}


def _inspect_root(
    path: str, source_locale: str, watched_names: set[str], cancellation: Any, asked: str | None = None
) -> _RootLayout:
    """The roots of the original; ``asked``: the one locale asked for,
    which without a root of its own is written in the root the reader reads
    for it, the last whose tag extends it."""
    members: dict[str, _RootMember] = {}
    counts: dict[str, int] = {}
    locale_objects: dict[str, bool] = {}
    extending: _RootMember | None = None
    source_key = _root_key(source_locale)
    with _open_source(path) as stream:
        reader = _JsonStreamReader(stream)
        _expect_object_root(reader)
        reader.take()
        reader.skip_whitespace()
        if reader.peek() == "}":
            reader.take()
        else:
            while True:
                raise_if_cancelled(cancellation)
                name = reader.read_member_name()
                reader.expect(":")
                reader.skip_whitespace()
                is_object = reader.peek() == "{"
                locale = normalize_language_header(name)
                if locale:
                    locale_objects[locale] = is_object
                key = _root_key(name)
                if key in watched_names:
                    counts[key] = counts.get(key, 0) + 1
                    members[key] = _RootMember(name, counts[key], is_object)
                elif asked and is_object and locale and key != source_key and locale_tag_extends(locale, asked):
                    counts[key] = counts.get(key, 0) + 1
                    extending = _RootMember(name, counts[key], is_object)
                reader.skip_value(1)
                if _top_level_separator(reader):
                    break
        reader.ensure_finished()
    stands_for = {}
    if asked and extending is not None and _root_key(asked) not in members:
        members[_root_key(asked)] = extending
        stands_for[_root_key(extending.name)] = _root_key(asked)
    return _RootLayout(
        members.get(source_key), members, sum(1 for is_object in locale_objects.values() if is_object), stands_for
    )


def _is_multilingual(layout: _RootLayout, document: Structure, locales: tuple[str, ...]) -> bool:
    if layout.source is None or not layout.source.is_object:
        return False
    document_keys = {_root_key(locale) for locale in document.target_locales}
    return any(_root_key(locale) in layout.members or _root_key(locale) in document_keys for locale in locales)


def _clone_locales(layout: _RootLayout, locales: tuple[str, ...]) -> tuple[str, ...]:
    clones = []
    for locale in locales:
        member = layout.members.get(_root_key(locale))
        if member is None or not member.is_object:
            clones.append(locale)
    return tuple(clones)


_NO_SOURCE_ROOT = "Multilingual JSON source root is unavailable for target cloning"


def _spool_source_root(source_path: str, spool_path: str, selection: _RootMember, cancellation: Any) -> None:
    selected_key = _root_key(selection.name)
    count = 0
    with _open_source(source_path) as stream, open(spool_path, "wb") as spool:
        reader = _JsonStreamReader(stream)
        reader.expect("{")
        reader.skip_whitespace()
        if reader.peek() == "}":
            raise ValueError(_NO_SOURCE_ROOT)
        while True:
            raise_if_cancelled(cancellation)
            name = reader.read_member_name()
            reader.expect(":")
            if _root_key(name) == selected_key:
                count += 1
                if count == selection.occurrence:
                    _write_value(
                        reader, spool, None, (), None,
                        apply_replacements=False, depth=0, indent=None, cancellation=cancellation,
                    )
                    return
            reader.skip_value(1)
            if _top_level_separator(reader):
                raise ValueError(_NO_SOURCE_ROOT)


def _write_cloned_root(
    spool_path: str,
    output: _BinaryWriter,
    replacements: _Index,
    locale: str,
    depth: int,
    indent: int | None,
    cancellation: Any,
) -> None:
    with open(spool_path, encoding="utf-8", newline="") as stream:
        reader = _JsonStreamReader(stream)
        _write_value(
            reader, output, replacements, (), locale,
            apply_replacements=True, depth=depth, indent=indent, cancellation=cancellation,
        )
        reader.ensure_finished()


def _write_multilingual_document(
    reader: _JsonStreamReader,
    output: _BinaryWriter,
    replacements: _Index,
    layout: _RootLayout,
    locales: tuple[str, ...],
    clone_locales: tuple[str, ...],
    indent: int,
    cancellation: Any,
) -> None:
    locale_by_key = {_root_key(locale): locale for locale in locales}
    clones = set(clone_locales)
    counts: dict[str, int] = {}
    spool_path = replacements.root_spool_path
    reader.expect("{")
    output.write(b"{")
    reader.skip_whitespace()
    wrote_item = False
    if reader.peek() == "}":
        reader.take()
    else:
        while True:
            raise_if_cancelled(cancellation)
            raw_name, name = _read_raw_member_name(reader)
            reader.expect(":")
            key = _root_key(name)
            key = layout.stands_for.get(key, key)
            occurrence = 0
            if key in locale_by_key:
                occurrence = counts[key] = counts.get(key, 0) + 1
            member = layout.members.get(key)
            selected = member is not None and member.occurrence == occurrence and key in locale_by_key
            locale = locale_by_key.get(key)
            _write_item_prefix(output, wrote_item, 1, indent)
            _write_raw_text(output, raw_name)
            _write_name_separator(output, indent)
            if selected and locale in clones:
                _write_value(
                    reader, _DiscardWriter(), replacements, (), locale,
                    apply_replacements=False, depth=1, indent=None, cancellation=cancellation,
                )
                _write_cloned_root(spool_path, output, replacements, locale, 1, indent, cancellation)  # type: ignore[arg-type]
            else:
                _write_value(
                    reader, output, replacements, (), locale if selected else None,
                    apply_replacements=selected, depth=1, indent=indent, cancellation=cancellation,
                )
            wrote_item = True
            if _top_level_separator(reader):
                break
    for locale in clone_locales:
        if _root_key(locale) in layout.members:
            continue
        _write_item_prefix(output, wrote_item, 1, indent)
        _write_json_string(output, locale)
        _write_name_separator(output, indent)
        _write_cloned_root(spool_path, output, replacements, locale, 1, indent, cancellation)
        wrote_item = True
    if wrote_item:
        _write_line_break(output, 0, indent)
    output.write(b"}")


# -- the run -------------------------------------------------------------------------------


def _normalize_indent(indent: int) -> int:
    if indent > _MAX_INDENT:
        raise ValueError(f"JSON indentation exceeds the {_MAX_INDENT}-space safety limit")
    return max(indent, 0)


def _target_locales(document: Structure, selected_locale: str | None) -> tuple[str, ...]:
    if selected_locale is not None:
        locales: list[str] = [selected_locale]
    elif document.target_locales:
        locales = list(document.target_locales)
    elif document.target_locale is None:
        locales = []
    else:
        locales = [document.target_locale]
    if len(locales) > _MAX_TARGET_LOCALES:
        raise ValueError(f"JSON i18n regeneration supports at most {_MAX_TARGET_LOCALES} target locales")
    unique = tuple(dict.fromkeys(locales))
    if any(len(locale) > _MAX_LOCALE_CHARS for locale in unique):
        raise ValueError(f"JSON i18n locale exceeds the {_MAX_LOCALE_CHARS}-character safety limit")
    return unique


def _index_document(
    document: Structure, replacements: _Index, output_path: str, cancellation: Any
) -> None:
    items = iter(_iter_items(document))
    try:
        for item in items:
            raise_if_cancelled(cancellation)
            unit_id, unit = check_extract_item(item)
            try:
                replacements.add(unit_id, unit)
            except UnicodeEncodeError as exc:
                # A text no output can hold: said for the output and the unit.
                raise encode_error(output_path, exc, unit_id) from None
            except ValueError as exc:
                raise content_error(output_path, str(exc), unit_id) from None
    finally:
        _close_iterator(items)
    replacements.finish()


def _regenerate_json_i18n(
    document: Structure,
    original_filepath: object,
    output_path: object,
    *,
    target_locale: str | None,
    indent: int,
    cancellation: Any,
    whole: bool | None = None,
) -> None:
    if whole is None:
        whole = type(document) is BaseStructure
    if whole and gc.isenabled():
        # Paused from the first step, not from the index on: the scan of the
        # original makes objects enough to set off a full collection, which
        # walks every document the process holds with the interpreter lock
        # held (a fifth of a second at 100,000 units), and an event loop
        # waiting on this run stalls as long.
        with collector_paused():
            _regenerate_json_i18n(
                document, original_filepath, output_path, target_locale=target_locale, indent=indent,
                cancellation=cancellation, whole=True,
            )
        return
    indent = _normalize_indent(indent)
    # A stream of an XLIFF of several languages gives each unit with every
    # language, as a whole read does: else a key would take the first
    # language's translation, whichever was asked for.
    with joined_languages(document, cancellation) as document:
        _regenerate_joined(document, original_filepath, output_path, target_locale, indent, cancellation, whole)


def _regenerate_joined(
    document: Structure, original_filepath: object, output_path: object, target_locale: str | None, indent: int,
    cancellation: Any, whole: bool,
) -> None:
    source_path = path_text(original_filepath)
    explicit = bool(target_locale)
    selected = target_locale if target_locale else document.target_locale
    locales = _target_locales(document, selected)
    watched = _watched_root_names(document.source_locale, locales)
    layout = _inspect_root(source_path, document.source_locale, watched, cancellation, selected)
    # The lines written end as the original's first line does.
    line_end = first_line_end(source_path, "utf-8-sig")
    bom = starts_with_utf8_bom(source_path)
    multilingual = _is_multilingual(layout, document, locales)
    if explicit and not multilingual and layout.locale_roots >= 2 and layout.source is not None:
        # A catalogue of locale roots rewritten as one plain catalogue would
        # match none of its units and publish an untranslated copy.
        raise ValueError(
            f"Target locale {shown(target_locale)} has no root in the multilingual JSON source "
            "and is not a target locale of the document"
        )
    index_locales: tuple[str | None, ...] = locales if multilingual else (selected,)
    index = _MemoryIndex if whole else _ReplacementIndex
    # A whole document's translations are indexed in memory: the collector
    # would walk them, and the document, again and again with the
    # interpreter lock held (a second at a time at 300,000 units).
    paused = collector_paused() if whole else contextlib.nullcontext()
    # A locale asked for (or the document's one) may be answered by a
    # translation whose tag extends it; the document's several locales each
    # take their own.
    legacy = legacy_target_locale(document)
    with paused, index(index_locales, selected is not None, legacy) as replacements:
        _index_document(document, replacements, path_text(output_path), cancellation)
        clone_locales = _clone_locales(layout, locales) if multilingual else ()
        if clone_locales:
            _spool_source_root(source_path, replacements.root_spool_path, layout.source, cancellation)  # type: ignore[arg-type]
        with atomic_output_path(output_path, "wb", cancellation=cancellation) as output:
            arguments = (source_path, output, replacements, layout, multilingual, locales, clone_locales,
                         selected, indent, line_end, bom, cancellation)
            _write_document(*arguments)
            if replacements.finder.needed:
                # A key is found by location or text only by a unit whose id
                # names no key: known now that every key was met.
                replacements.begin_finding()
                replacements.untranslated = Untranslated()
                replacements.untraced = CodesUntraced()
                output.seek(0)
                output.truncate()
                _write_document(*arguments)
    replacements.untranslated.report(source_path)
    replacements.untraced.report(source_path)


def _write_document(
    source_path: str, output: _BinaryWriter, replacements: _Index, layout: _RootLayout, multilingual: bool,
    locales: tuple[str, ...], clone_locales: tuple[str, ...], selected: str | None, indent: int, line_end: str,
    bom: bool, cancellation: Any,
) -> None:
    if bom:
        output.write(b"\xef\xbb\xbf")
    if line_end == "\r\n":
        output = _CrLfWriter(output)
    with _open_source(source_path) as stream:
        reader = _JsonStreamReader(stream)
        if multilingual:
            _write_multilingual_document(
                reader, output, replacements, layout, locales, clone_locales, indent, cancellation
            )
        else:
            _write_value(
                reader, output, replacements, (), selected,
                apply_replacements=True, depth=0, indent=indent, cancellation=cancellation,
            )
        reader.ensure_finished()
        output.write(b"\n")


def _check_arguments(document: object, target_locale: object, indent: object) -> None:
    _check_structure(document)
    check_optional_str(target_locale)
    check_int(indent)


def regenerate_json_i18n(
    document: Structure,
    original_filepath: object,
    output_path: object,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    whole: bool | None = None,
) -> None:
    """Write ``original_filepath`` to ``output_path`` with the document's translations in place.

    ``whole`` says the units come from a document held in memory whole (a
    ``BaseStructure``, or a stream prepared from one): their translations
    are then looked up in a mapping, else in an index spooled to disk. None:
    the document's own type says it."""
    _check_arguments(document, target_locale, indent)
    _regenerate_json_i18n(
        document, original_filepath, output_path, target_locale=target_locale, indent=indent, cancellation=None,
        whole=whole,
    )


async def regenerate_json_i18n_async(
    document: Structure,
    original_filepath: object,
    output_path: object,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    whole: bool | None = None,
) -> None:
    """``regenerate_json_i18n`` on a worker thread; cancelling the await stops it cleanly."""
    _check_arguments(document, target_locale, indent)
    await run_cancellable_export(
        lambda cancellation: _regenerate_json_i18n(
            document, original_filepath, output_path,
            target_locale=target_locale, indent=indent, cancellation=cancellation, whole=whole,
        )
    )
