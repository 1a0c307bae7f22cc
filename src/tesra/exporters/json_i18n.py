"""JSON i18n catalogue export: flat or nested key/value catalogues.

A single-locale flat catalogue streams straight from the document to the
file. Nested catalogues, and documents written as one catalogue per locale,
first go through an on-disk spool that holds the units, their targets and the
merged key tree, and are then written from it locale by locale. Every file
appears only once it is complete.
"""

from __future__ import annotations

import json
import os
import sqlite3
from collections.abc import Iterable, Iterator
from json.encoder import encode_basestring
from typing import IO, Any, Protocol, Union

from tesra.core.checks import check_bool, expected_type_error, path_text, shown
from tesra.core.collector import collector_paused
from tesra.core.errors import library_errors, refused_text_errors
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.data.targets import check_extract_item, target_text
from tesra.export_projection import prepare_export_document
from tesra.io.atomic import atomic_output_path, naming_output, raise_if_cancelled, run_cancellable_export
from tesra.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from tesra.io.sqlite_spool import SqliteSpool
from tesra.data.targets import close_iterator as _close_iterator

__all__ = ["export_json_i18n", "export_json_i18n_async"]

Structure = Union[BaseStructure, StreamingStructure]

_MAX_TARGET_LOCALES = 256
_MAX_JSON_DEPTH = 256
_MAX_PATH_COMPONENT_CHARS = 67108864
_JSON_WRITE_CHUNK_CHARS = 65536

_BRANCH_NODE = 0
_VALUE_NODE = 1
_ROOT_NODE_ID = 1

_SPOOL_PREFIX = "tesra-json-i18n-export-"
_SPOOL_SCHEMA = (
    "CREATE TABLE units (sequence INTEGER PRIMARY KEY, key TEXT NOT NULL, source TEXT NOT NULL, "
    "legacy_target TEXT, default_target TEXT)",
    "CREATE TABLE targets (unit_sequence INTEGER NOT NULL, locale TEXT NOT NULL, text TEXT, "
    "PRIMARY KEY (unit_sequence, locale)) WITHOUT ROWID",
    "CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT NOT NULL, "
    "kind INTEGER NOT NULL, created_sequence INTEGER NOT NULL, unit_sequence INTEGER, "
    "UNIQUE (parent_id, name))",
    f"INSERT INTO nodes (id, parent_id, name, kind, created_sequence, unit_sequence) "
    f"VALUES ({_ROOT_NODE_ID}, NULL, '', {_BRANCH_NODE}, 0, NULL)",
)
_STRUCTURE_NAME = "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"


class _Closable(Protocol):
    def close(self) -> None: ...


# -- strings, rows and key paths ---------------------------------------------------


def _write_json_string(output: IO[bytes], value: str) -> None:
    """One JSON string, escaped piece by piece so no copy of a long text is built."""
    output.write(b'"')
    for start in range(0, len(value), _JSON_WRITE_CHUNK_CHARS):
        piece = value[start : start + _JSON_WRITE_CHUNK_CHARS]
        output.write(encode_basestring(piece)[1:-1].encode("utf-8"))
    output.write(b'"')


def _write_flat_rows(path: object, rows: Iterable[tuple[str, str]], cancellation: Any) -> None:
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        output.write(b"{")
        separator = b"\n  "
        for name, value in rows:
            if not isinstance(name, str) or not isinstance(value, str):
                raise TypeError("JSON i18n catalogue rows must be pairs of text")
            raise_if_cancelled(cancellation)
            output.write(separator)
            separator = b",\n  "
            _write_json_string(output, name)
            output.write(b": ")
            _write_json_string(output, value)
        output.write(b"}\n" if separator == b"\n  " else b"\n}\n")


def _unit_path(key: str, unit: Data) -> tuple[str, ...]:
    """The member names under which a nested catalogue places the unit."""
    raw = unit.extensions.get("json_path")
    if raw is not None and not isinstance(raw, str):
        raise expected_type_error("str or None", raw)
    if raw:
        parsed = json.loads(raw)
        if isinstance(parsed, list) and all(isinstance(name, str) for name in parsed):
            return tuple(parsed)
    return tuple(key.split("."))


def _validate_path(path: tuple[str, ...]) -> None:
    if not path:
        raise ValueError("JSON i18n export paths must contain at least one component")
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(f"JSON path exceeds the {_MAX_JSON_DEPTH}-level safety limit")
    if any(len(name) > _MAX_PATH_COMPONENT_CHARS for name in path):
        raise ValueError("JSON path component exceeds the 64-million-character safety limit")


def _unit_text(unit: Data, locale: str | None) -> str:
    return target_text(unit, locale) or unit.source


# -- spool and key tree -------------------------------------------------------------

_FLAT_DEFAULT = "SELECT key, COALESCE(NULLIF(default_target, ''), source) FROM units ORDER BY sequence"
_LOCALE_VALUE = (
    "CASE WHEN targets.unit_sequence IS NOT NULL THEN COALESCE(NULLIF(targets.text, ''), units.source) "
    "ELSE COALESCE(NULLIF(units.legacy_target, ''), units.source) END"
)
_LOCALE_JOIN = "LEFT JOIN targets ON targets.unit_sequence = units.sequence AND targets.locale = ? "
_FLAT_LOCALE = f"SELECT units.key, {_LOCALE_VALUE} FROM units {_LOCALE_JOIN}ORDER BY units.sequence"
_TREE_HEAD = (
    "WITH RECURSIVE tree (id, parent_id, name, kind, unit_sequence, depth, sort_path) AS ("
    "SELECT id, parent_id, name, kind, unit_sequence, 0, '' FROM nodes WHERE id = 1 UNION ALL "
    "SELECT child.id, child.parent_id, child.name, child.kind, child.unit_sequence, tree.depth + 1, "
    "tree.sort_path || '/' || printf('%020d', child.created_sequence) FROM nodes AS child "
    "JOIN tree ON child.parent_id = tree.id) SELECT tree.depth, tree.name, tree.kind, "
)
_TREE_UNITS = " FROM tree LEFT JOIN units ON units.sequence = tree.unit_sequence "
_TREE_TAIL = "WHERE tree.depth > 0 ORDER BY tree.sort_path"
_DELETE_DESCENDANTS = (
    "WITH RECURSIVE descendants(id) AS (SELECT id FROM nodes WHERE parent_id = ? UNION ALL "
    "SELECT nodes.id FROM nodes JOIN descendants ON nodes.parent_id = descendants.id) "
    "DELETE FROM nodes WHERE id IN (SELECT id FROM descendants)"
)


class _JsonExportSpool:
    """Units, targets and the merged key tree of one export run, in a private SQLite file."""

    def __init__(self, *, nested: bool, target_locales: tuple[str, ...]) -> None:
        self._nested = check_bool(nested)
        if not isinstance(target_locales, tuple):
            raise expected_type_error("tuple", target_locales)
        self._target_locales = target_locales
        self._spool = SqliteSpool(_SPOOL_PREFIX, "export.sqlite3", _SPOOL_SCHEMA)
        self._unit_sequence = 0
        self._node_sequence = 0

    def __enter__(self) -> _JsonExportSpool:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self._spool.close()

    @property
    def _db(self) -> sqlite3.Connection:
        return self._spool.connection

    def add(self, key: str, unit: Data) -> None:
        self._unit_sequence += 1
        sequence = self._unit_sequence
        self._db.execute(
            "INSERT INTO units (sequence, key, source, legacy_target, default_target) VALUES (?, ?, ?, ?, ?)",
            (sequence, key, unit.source, unit.target, target_text(unit, None)),
        )
        for locale in self._target_locales:
            entry = unit.targets.get(locale)
            if entry is None:
                continue
            if not isinstance(entry, TargetData):
                raise expected_type_error("TargetData", entry)
            self._db.execute(
                "INSERT INTO targets (unit_sequence, locale, text) VALUES (?, ?, ?)", (sequence, locale, entry.text)
            )
        if self._nested:
            self._assign_path(_unit_path(key, unit), sequence)

    def _assign_path(self, path: tuple[str, ...], unit_sequence: int) -> None:
        _validate_path(path)
        db = self._db
        current = _ROOT_NODE_ID
        last = len(path) - 1
        for position, name in enumerate(path):
            child = db.execute("SELECT id, kind FROM nodes WHERE parent_id = ? AND name = ?", (current, name)).fetchone()
            final = position == last
            if child is None:
                self._node_sequence += 1
                cursor = db.execute(
                    "INSERT INTO nodes (parent_id, name, kind, created_sequence, unit_sequence) VALUES (?, ?, ?, ?, ?)",
                    (
                        current,
                        name,
                        _VALUE_NODE if final else _BRANCH_NODE,
                        self._node_sequence,
                        unit_sequence if final else None,
                    ),
                )
                current = cursor.lastrowid  # type: ignore[assignment]
                continue
            child_id, kind = child
            if final:
                if kind == _BRANCH_NODE:
                    self._delete_descendants(child_id)
                db.execute("UPDATE nodes SET kind = ?, unit_sequence = ? WHERE id = ?", (_VALUE_NODE, unit_sequence, child_id))
            elif kind == _VALUE_NODE:
                db.execute("UPDATE nodes SET kind = ?, unit_sequence = NULL WHERE id = ?", (_BRANCH_NODE, child_id))
            current = child_id

    def _delete_descendants(self, node_id: int) -> None:
        self._db.execute(_DELETE_DESCENDANTS, (node_id,))

    def finish(self) -> None:
        self._db.commit()

    def flat_rows(self, locale: str | None) -> Iterator[tuple[str, str]]:
        cursor = self._db.execute(_FLAT_DEFAULT) if locale is None else self._db.execute(_FLAT_LOCALE, (locale,))
        for key, value in cursor:
            yield key, value

    def nested_rows(self, locale: str | None) -> Iterator[tuple[int, str, int, str | None]]:
        if locale is None:
            value, join, parameters = "COALESCE(NULLIF(units.default_target, ''), units.source)", "", ()
        else:
            value, join, parameters = _LOCALE_VALUE, _LOCALE_JOIN, (locale,)
        cursor = self._db.execute(_TREE_HEAD + value + _TREE_UNITS + join + _TREE_TAIL, parameters)
        for depth, name, kind, text in cursor:
            yield depth, name, kind, text


def _close_objects(output: IO[bytes], stack: list[bool], height: int) -> None:
    while height < len(stack):
        if stack.pop():
            output.write(b"\n" + b"  " * len(stack))
        output.write(b"}")


def _write_nested_rows(path: object, rows: Iterable[tuple[int, str, int, str | None]], cancellation: Any) -> None:
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        output.write(b"{")
        stack = [False]
        for depth, name, kind, value in rows:
            raise_if_cancelled(cancellation)
            _close_objects(output, stack, depth)
            if len(stack) != depth:
                raise ValueError("Invalid JSON i18n path ordering in export spool")
            if stack[-1]:
                output.write(b",")
            output.write(b"\n" + b"  " * depth)
            _write_json_string(output, name)
            output.write(b": ")
            stack[-1] = True
            if kind == _BRANCH_NODE:
                output.write(b"{")
                stack.append(False)
            elif kind == _VALUE_NODE and value is not None:
                _write_json_string(output, value)
            else:
                raise ValueError("Invalid value node in JSON i18n export spool")
        _close_objects(output, stack, 1)
        output.write(b"\n}\n" if stack[0] else b"}\n")


def _write_spooled(
    spool: _JsonExportSpool, path: object, nested: bool, locale: str | None, cancellation: Any
) -> None:
    if nested:
        _write_nested_rows(path, spool.nested_rows(locale), cancellation)
    else:
        _write_flat_rows(path, spool.flat_rows(locale), cancellation)


# -- the run -------------------------------------------------------------------------


def _check_structure(document: object) -> Structure:
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise expected_type_error(_STRUCTURE_NAME, document)
    return document  # type: ignore[return-value]


def _iter_items(document: Structure) -> Iterable[tuple[str, Data]]:
    if isinstance(document, BaseStructure):
        return document.data.items()
    return document.items


def _document_target_locales(document: Structure) -> tuple[str, ...]:
    locales = list(document.target_locales)
    if not locales and document.target_locale is not None:
        locales = [document.target_locale]
    if len(locales) > _MAX_TARGET_LOCALES:
        raise ValueError(f"JSON i18n export supports at most {_MAX_TARGET_LOCALES} target locales")
    return tuple(dict.fromkeys(locales))


def _locale_output_names(locales: tuple[str, ...], directory: str) -> dict[str, str]:
    try:
        return dict(locale_output_names(locales, suffix=".json"))
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError(f"Target locales produce colliding JSON filenames in {shown(directory)}") from None
        shown_locale = "None" if error.locale is None else shown(error.locale)
        raise ValueError(f"Unsafe target locale for JSON filename in {shown(directory)}: {shown_locale}") from None


def _has_suffix(path: str) -> bool:
    name = os.path.basename(path.rstrip(os.sep)) if path.rstrip(os.sep) else path
    dot = name.rfind(".")
    return 0 < dot < len(name) - 1


def _iter_flat_rows(items: Iterable[object], locale: str | None) -> Iterator[tuple[str, str]]:
    for item in items:
        key, unit = check_extract_item(item)
        yield key, _unit_text(unit, locale)


def _write_flat_items(document: Structure, path: str, locale: str | None, cancellation: Any) -> None:
    items = iter(_iter_items(document))
    try:
        _write_flat_rows(path, _iter_flat_rows(items, locale), cancellation)
    finally:
        _close_iterator(items)


def _export_json_i18n(document: Structure, filepath: object, nested: bool, cancellation: Any) -> None:
    path = path_text(filepath)
    # A unit its preparation refuses is told with the file (or folder) and
    # the unit; a full disk, also under the spool, with the output.
    with refused_text_errors(path), naming_output(path):
        _export_json_i18n_files(document, path, nested, cancellation)


def _export_json_i18n_files(document: Structure, path: str, nested: bool, cancellation: Any) -> None:
    locales = _document_target_locales(document)
    directory_run = document.target_locale is None and len(locales) >= 2
    if directory_run and _has_suffix(path):
        raise ValueError("JSON i18n export needs a target locale or directory output for multi-target documents")
    locale = document.target_locale or (locales[0] if locales else None)
    names = _locale_output_names(locales, path) if directory_run else {}
    if not directory_run and not nested:
        _write_flat_items(document, path, locale, cancellation)
        return
    spool_locales = locales if directory_run else (() if locale is None else (locale,))
    with _JsonExportSpool(nested=nested, target_locales=spool_locales) as spool:
        items = iter(_iter_items(document))
        try:
            with library_errors(path):
                for item in items:
                    raise_if_cancelled(cancellation)
                    spool.add(*check_extract_item(item))
        finally:
            _close_iterator(items)
        spool.finish()
        raise_if_cancelled(cancellation)
        if directory_run:
            os.makedirs(path, exist_ok=True)
            for each in locales:
                raise_if_cancelled(cancellation)
                _write_spooled(spool, os.path.join(path, names[each]), nested, each, cancellation)
        else:
            _write_spooled(spool, path, nested, locale, cancellation)


def _check_options(document: object, nested: object, resolve_placeholders: object) -> Structure:
    structure = _check_structure(document)
    check_bool(nested)
    check_bool(resolve_placeholders)
    return structure


def export_json_i18n(
    document: Structure, filepath: object, nested: bool = True, *, resolve_placeholders: bool = True
) -> None:
    """Write the document as JSON i18n catalogues: one file, or one per target locale."""
    _check_options(document, nested, resolve_placeholders)
    _export_prepared(document, filepath, nested, resolve_placeholders, None)


async def export_json_i18n_async(
    document: Structure, filepath: object, nested: bool = True, *, resolve_placeholders: bool = True
) -> None:
    """``export_json_i18n`` on a worker thread; cancelling the await stops it cleanly."""
    _check_options(document, nested, resolve_placeholders)

    def work(cancellation: Any) -> None:
        _export_prepared(document, filepath, nested, resolve_placeholders, cancellation)

    await run_cancellable_export(work)


def _export_prepared(
    document: Structure, filepath: object, nested: bool, resolve_placeholders: bool, cancellation: Any
) -> None:
    # The units and their prepared copies stay alive to the end: a full
    # collection meanwhile would walk them all and hold up every thread.
    with collector_paused():
        prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
        _export_json_i18n(prepared, filepath, nested, cancellation)
