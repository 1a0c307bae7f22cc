"""The asynchronous twins of the quick conversions.

Arguments are checked at the call, before a coroutine exists. The JSONL
writer runs on the caller's loop; every other conversion runs on a worker
thread of the loop's default executor. Cancelling the awaiting task stops
the work, the engine's too, and the await returns only once it has
stopped, leaving the target as it was and no temporary.
"""

from __future__ import annotations

import importlib
from pathlib import Path
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from tesra.core.forwarding import checked_coroutine
from tesra.quick_parse._arguments import (
    CONVERSION_CHECKS,
    DEFAULT_TAG_SYNTAX,
    DEFAULT_UNSUPPORTED_TAGS,
    JSON_CHECKS,
    NAMES,
    exporter,
    tmx_file_conversion,
)
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.data.structure import ConversionStats

__all__ = list(NAMES)


@checked_coroutine(JSON_CHECKS)
async def tmx_to_json(
    source: Any,
    output: Any,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = DEFAULT_TAG_SYNTAX,
    unsupported_tags: UnsupportedTagPolicy = DEFAULT_UNSUPPORTED_TAGS,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> Path:
    """The units of ``source`` as JSON lines, written on the caller's loop."""
    writer = importlib.import_module("tesra.io.stream_json").write_tesra_json_stream
    return await writer(
        source, output, source_language=source_language, target_language=target_language,
        include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


async def _cancellable(work: Callable[[Any], Any]) -> Any:
    """``work(cancellation)`` on a worker thread, stopped by a cancelled await
    (the runner loaded by the first conversion, not with this module)."""
    from tesra.io.atomic import run_cancellable_export

    return await run_cancellable_export(work)


async def _tmx_conversion(
    output_format: str, source: str, target: str, source_language: str | None, target_language: str | None
) -> ConversionStats:
    from tesra.core.checks import expected_type_error
    from tesra.data.structure import ConversionStats

    result = await _cancellable(
        lambda cancellation: tmx_file_conversion()(
            source, target, output_format, source_language, target_language, cancellation
        )
    )
    if type(result) is not ConversionStats:
        raise expected_type_error("tesra.data.structure.ConversionStats", result)
    return result


@checked_coroutine(CONVERSION_CHECKS)
async def tmx_to_csv(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file converted to CSV on a worker thread."""
    return await _tmx_conversion("csv", source, target, source_language, target_language)


@checked_coroutine(CONVERSION_CHECKS)
async def tmx_to_tmx(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file rewritten as TMX on a worker thread."""
    return await _tmx_conversion("tmx", source, target, source_language, target_language)


@checked_coroutine(CONVERSION_CHECKS)
async def tmx_to_xliff(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file converted to XLIFF 1.2 on a worker thread."""
    return await _tmx_conversion("xliff", source, target, source_language, target_language)


async def _table_conversion(
    name: str, source: str, target: str, source_locale: str, target_locale: str | None, progress: bool
) -> None:
    run = importlib.import_module("tesra._routes.tabular").CANCELLABLE_CONVERSIONS[name]
    await _cancellable(lambda cancellation: run(
        cancellation, source, target, source_locale=source_locale, target_locale=target_locale, progress=progress,
    ))


@checked_coroutine(CONVERSION_CHECKS)
async def csv_to_xliff(
    source: str, target: str, *, source_locale: str = "", target_locale: str | None = None,
    progress: bool = True,
) -> None:
    """A CSV table converted to one XLIFF 1.2 file on a worker thread."""
    await _table_conversion("convert_csv_to_xliff", source, target, source_locale, target_locale, progress)


@checked_coroutine(CONVERSION_CHECKS)
async def xlsx_to_xliff(
    source: str, target: str, *, source_locale: str = "", target_locale: str | None = None,
    progress: bool = True,
) -> None:
    """The first sheet of an XLSX workbook converted to XLIFF 1.2 on a worker thread."""
    await _table_conversion("convert_xlsx_to_xliff", source, target, source_locale, target_locale, progress)


async def xliff_from_json(source_json: Any, target_xliff: Any) -> None:
    """A native JSON document file as XLIFF 1.2; cancelling stops the writer
    and leaves no file."""
    await exporter("export_xliff_from_json_async")(source_json, target_xliff)


async def tmx_from_json(source_json: Any, target_tmx: Any) -> None:
    """A native JSON document file as TMX, converted on a worker thread;
    cancelling stops the writer and leaves no file."""
    await importlib.import_module("tesra.exporters.tmx").export_tmx_from_json_async(source_json, target_tmx)
