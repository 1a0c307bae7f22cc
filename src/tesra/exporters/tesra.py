"""The native text-format exporter.

The native engine's ``TesraWriter`` is a safe output of its own: it writes a
private temporary beside the target and puts it in place, synced, only when
it is closed; any failure aborts the writer, which removes the temporary and
leaves the target as it was.
"""

from __future__ import annotations

import importlib
import operator
from itertools import islice
from typing import Any

from tesra.core.checks import check_bool, path_text
from tesra.core.collector import collector_paused
from tesra.core.errors import TextRefused, content_error, encode_error, refused_text_errors
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.data.targets import check_extract_item, close_iterator
from tesra.io.atomic import is_cancelled, run_cancellable_export

__all__ = ["export_tesra", "export_tesra_async"]

_NATIVE = "tesra._tesra_native"


def _items(document: BaseStructure | StreamingStructure):
    if type(document) is BaseStructure:
        return iter(document.data.items())
    if type(document) is StreamingStructure:
        return iter(document.items)
    from tesra.core.checks import expected_type_error

    raise expected_type_error(
        "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]",
        document,
    )


def _export_tesra(
    document: BaseStructure | StreamingStructure, path: object, cancellation: Any = None,
    *, durable: bool = True, items: Any = None,
) -> None:
    """Write ``document`` to ``path`` as one native text file.

    A set ``cancellation`` (tested before each unit and after the last one)
    abandons the output and returns quietly: nothing is created and the
    caller tests the event itself. Any other failure propagates and creates
    nothing either. ``durable=False`` skips the fsyncs, for throw-away files.
    ``items`` replaces the document's units (its header is still written).
    """
    if items is None:
        items = _items(document)
    writer = None
    try:
        native = importlib.import_module(_NATIVE)
        writer = native.TesraWriter(
            path_text(path),
            document.source_locale,
            document.target_locale,
            document.target_locales,
            document.format_version,
            document.export_origin,
            document.export_timestamp,
            document.source_language,
            document.target_language,
            document.target_languages,
            document.extensions,
            durable=durable,
        )
        try:
            with collector_paused():
                writer.write_many(items if cancellation is None else _until_cancelled(items, cancellation))
            if is_cancelled(cancellation):
                _abort(writer)
            else:
                writer.close()
        except BaseException:
            _abort(writer)
            raise
    except UnicodeEncodeError as exc:
        # A text UTF-8 cannot carry (a lone surrogate), in the header or a unit.
        unit_id = None if writer is None else writer.failed_unit
        raise encode_error(path_text(path), exc, unit_id) from exc
    except ValueError as exc:
        # A unit the format cannot hold (a line past its limit, a key given
        # twice), told with the file and the unit.
        unit_id = None if writer is None else writer.failed_unit
        if unit_id is None or type(exc) is not ValueError:
            raise
        raise content_error(path_text(path), str(exc), unit_id) from exc
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()


def _until_cancelled(items: Any, cancellation: Any):
    """``items`` up to the first one met once ``cancellation`` is set."""
    for item in items:
        if is_cancelled(cancellation):
            return
        yield item


def _abort(writer: Any) -> None:
    try:
        writer.abort()
    except Exception:
        pass


# Units checked and prepared per step of ``_prepared_items``.
_BATCH = 1024
_first = operator.itemgetter(0)
_second = operator.itemgetter(1)


def _prepared_items(items: Any, resolve_placeholders: bool):
    """``items`` checked and prepared for writing, as ``prepare_export_document``
    prepares them: the engine prepares every unit it reads itself and hands an
    unchanged one back, which goes on in its own pair. A batch of well-formed
    pairs is checked and prepared in whole-batch steps; the rest (and a batch
    holding a unit the engine refuses or leaves to the host) pair by pair.
    The loop is its own (not ``closing_map``): a unit is written in about a
    microsecond, of which a call more per unit would be a few hundredths."""
    placeholders = importlib.import_module("tesra.placeholders")
    engine_prepare = placeholders._export_preparer(resolve_placeholders)
    host_prepare: list[Any] = []

    def prepare_one(item: Any) -> Any:
        if (type(item) is not tuple or len(item) != 2 or type(item[0]) is not str
                or type(item[1]) is not Data):
            check_extract_item(item)
        unit = item[1]
        try:
            prepared = engine_prepare(unit)
            if prepared is None:
                if not host_prepare:
                    projection = importlib.import_module("tesra.export_projection")
                    host_prepare.append(projection.unit_preparer(resolve_placeholders))
                prepared = host_prepare[0](unit)
        except ValueError as exc:
            # Told with the file and the unit (``refused_text_errors``).
            if isinstance(exc, (TextRefused, UnicodeError)):
                raise
            raise TextRefused(str(exc), item[0]) from exc
        return item if prepared is unit else (item[0], prepared)

    source = iter(items)
    try:
        while batch := list(islice(source, _BATCH)):
            units = _well_formed_units(batch)
            try:
                prepared = None if units is None else list(map(engine_prepare, units))
            except ValueError:
                prepared = None  # told pair by pair, with its unit
            if prepared is None:
                yield from map(prepare_one, batch)
            elif all(map(operator.is_, prepared, units)):
                yield from batch
            else:
                for item, unit, done in zip(batch, units, prepared):
                    yield item if done is unit else prepare_one(item) if done is None else (item[0], done)
    finally:
        close_iterator(items)


def _well_formed_units(batch: list) -> list | None:
    """The units of ``batch`` when it holds (str, Data) pairs only, checked in
    whole-batch steps; None when a pair needs a look of its own."""
    if (set(map(type, batch)) != {tuple} or set(map(len, batch)) != {2}
            or set(map(type, map(_first, batch))) != {str}):
        return None
    units = list(map(_second, batch))
    return units if set(map(type, units)) == {Data} else None


def _export_prepared(document: Any, filepath: Any, resolve_placeholders: bool, cancellation: Any) -> None:
    items = _items(document)
    with refused_text_errors(path_text(filepath)):
        _export_tesra(document, filepath, cancellation, items=_prepared_items(items, resolve_placeholders))


def _check_document(document: Any) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        from tesra.core.checks import expected_type_error

        raise expected_type_error(
            "tesra.data.structure.BaseStructure or tesra.data.structure.StreamingStructure", document
        )


def export_tesra(document, filepath, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as a native text file at ``filepath``, atomically."""
    check_bool(resolve_placeholders)
    _check_document(document)
    _export_prepared(document, filepath, resolve_placeholders, None)


async def export_tesra_async(document, filepath, *, resolve_placeholders: bool = True) -> None:
    """``export_tesra`` on a worker thread; cancelling the await stops the write.

    The arguments are checked on the calling (event loop) thread, so an
    error in them is raised before anything is written; the units are
    prepared as the writer takes them. A cancelled await waits for the
    writer to stop; no output is created.
    """
    check_bool(resolve_placeholders)
    _check_document(document)
    await run_cancellable_export(
        lambda cancellation: _export_prepared(document, filepath, resolve_placeholders, cancellation)
    )
