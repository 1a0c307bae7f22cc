"""The native text-format exporter.

The native engine's ``TesraWriter`` writes a file by name and leaves making
it durable and visible to its caller. Here it writes the temporary sibling
that ``atomic_output_path`` creates, which replaces the target only once the
writer has closed the file; any failure aborts the writer, which removes its
partial output.
"""

from __future__ import annotations

import importlib
from typing import Any

from tesra.core.checks import check_bool
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.io.atomic import atomic_output_path, is_cancelled, run_cancellable_export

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
    *, durable: bool = True,
) -> None:
    """Write ``document`` to ``path`` as one native text file.

    A set ``cancellation`` (tested before each unit, after the last one and
    after the file is finished) abandons the output and returns quietly:
    nothing is created and the caller tests the event itself. Any other
    failure propagates and creates nothing either. ``durable=False`` skips
    the fsyncs, for throw-away spool files.
    """
    items = _items(document)
    try:
        native = importlib.import_module(_NATIVE)
        output = atomic_output_path(path, "wb", durable=durable)
        with output as handle:
            writer = native.TesraWriter(
                handle.name,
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
            )
            try:
                for unit_id, data in items:
                    if is_cancelled(cancellation):
                        break
                    writer.write(unit_id, data)
                if not is_cancelled(cancellation):
                    writer.close()
            except BaseException:
                _abort(writer)
                raise
            if is_cancelled(cancellation):
                _abort(writer)
                output.abandon()
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()


def _abort(writer: Any) -> None:
    try:
        writer.abort()
    except Exception:
        pass


def _prepared(document: BaseStructure | StreamingStructure, resolve_placeholders: bool):
    check_bool(resolve_placeholders)
    projection = importlib.import_module("tesra.export_projection")
    return projection.prepare_export_document(document, resolve_placeholders=resolve_placeholders)


def export_tesra(document, filepath, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as a native text file at ``filepath``, atomically."""
    _export_tesra(_prepared(document, resolve_placeholders), filepath, None)


async def export_tesra_async(document, filepath, *, resolve_placeholders: bool = True) -> None:
    """``export_tesra`` on a worker thread; cancelling the await stops the write.

    The document is prepared on the calling (event loop) thread, so an error
    of preparation is raised before anything is written. A cancelled await
    waits for the writer to stop; no output is created.
    """
    prepared = _prepared(document, resolve_placeholders)
    await run_cancellable_export(lambda cancellation: _export_tesra(prepared, filepath, cancellation))
