"""JSON i18n catalogue export: flat or nested key/value catalogues.

A single-locale flat catalogue streams straight from the document to the
file. Nested catalogues, and documents written as one catalogue per locale,
first go through an on-disk spool that holds the units, their targets and the
merged key tree, and are then written from it locale by locale. Every file
appears only once it is complete.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator
from json.encoder import encode_basestring
from typing import IO, Any, Protocol, Union

from tesra.core.checks import check_bool, expected_type_error, path_text, shown
from tesra.core.collector import collector_paused
from tesra.core.errors import content_error, library_errors, refused_text_errors
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.data.targets import check_extract_item, target_text
from tesra.export_projection import prepare_export_document
from tesra.exporters.json_i18n_spool import BRANCH_NODE, VALUE_NODE, JsonExportSpool
from tesra.io.atomic import atomic_output_path, naming_output, raise_if_cancelled, run_cancellable_export
from tesra.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from tesra.data.targets import close_iterator as _close_iterator

__all__ = ["export_json_i18n", "export_json_i18n_async"]

Structure = Union[BaseStructure, StreamingStructure]

_MAX_TARGET_LOCALES = 256
_JSON_WRITE_CHUNK_CHARS = 65536

_STRUCTURE_NAME = "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"


class _Closable(Protocol):
    def close(self) -> None: ...


# -- strings and rows ---------------------------------------------------------------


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


def _unit_text(unit: Data, locale: str | None) -> str:
    return target_text(unit, locale) or unit.source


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
            if kind == BRANCH_NODE:
                output.write(b"{")
                stack.append(False)
            elif kind == VALUE_NODE and value is not None:
                _write_json_string(output, value)
            else:
                raise ValueError("Invalid value node in JSON i18n export spool")
        _close_objects(output, stack, 1)
        output.write(b"\n}\n" if stack[0] else b"}\n")


def _write_spooled(
    spool: JsonExportSpool, path: object, nested: bool, locale: str | None, cancellation: Any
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
    with JsonExportSpool(nested=nested, target_locales=spool_locales) as spool:
        items = iter(_iter_items(document))
        try:
            with library_errors(path):
                for item in items:
                    raise_if_cancelled(cancellation)
                    key, unit = check_extract_item(item)
                    try:
                        spool.add(key, unit)
                    except UnicodeError:
                        raise  # told with the unit in hand, as every writer tells it
                    except ValueError as error:
                        # A path no catalogue can hold (none, too deep, unreadable).
                        raise content_error(path, str(error), key) from None
                spool.finish()
        finally:
            _close_iterator(items)
        raise_if_cancelled(cancellation)
        if directory_run:
            os.makedirs(path, exist_ok=True)
            for each in locales:
                raise_if_cancelled(cancellation)
                _write_spooled(spool, os.path.join(path, names[each]), nested, each, cancellation)
                # A catalogue in place is not taken back: a later cancel no
                # longer stops the run, which then reports every catalogue.
                cancellation = None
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
