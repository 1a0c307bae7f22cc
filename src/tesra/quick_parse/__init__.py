"""One-call file-to-file conversions.

Each function checks its arguments, then hands the work to one conversion
of the import dispatcher (TMX natively where the engine accepts it, tables
through the XLIFF writer), to the JSONL writer or to a from-JSON exporter.
The modules doing the work are loaded by the first call. ``async_`` holds
the asynchronous twins, loaded at first use: the event loop machinery costs
a blocking conversion a fair share of its time.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from tesra.core.namespaces import namespace_resolver
from tesra.core.forwarding import checked
from tesra.quick_parse._arguments import (
    CONVERSION_CHECKS,
    DEFAULT_TAG_SYNTAX,
    DEFAULT_UNSUPPORTED_TAGS,
    JSON_CHECKS,
    NAMES,
    conversion_route,
    exporter,
    tmx_file_conversion,
)
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from pathlib import Path

    from tesra.data.structure import ConversionStats

__all__ = ["async_", *NAMES]

__getattr__ = namespace_resolver(globals(), {"async_": ("tesra.quick_parse.async_", None)})


@checked(JSON_CHECKS)
def tmx_to_json(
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
    """The units of ``source`` as JSON lines; returns the file written.

    Runs an event loop of its own, so it fails on a thread whose loop is
    running: code on a loop awaits ``async_.tmx_to_json`` instead.
    """
    import asyncio

    writer = importlib.import_module("tesra.io.stream_json").write_tesra_json_stream
    coroutine = writer(
        source, output, source_language=source_language, target_language=target_language,
        include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    try:
        return asyncio.run(coroutine)
    finally:
        coroutine.close()  # never started when a loop already runs here: nothing is left pending


@checked(CONVERSION_CHECKS)
def tmx_to_csv(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file as CSV."""
    return conversion_route("convert_tmx_to_csv")(
        source, target, source_language=source_language, target_language=target_language
    )


@checked(CONVERSION_CHECKS)
def tmx_to_tmx(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file rewritten as TMX."""
    return tmx_file_conversion()(source, target, "tmx", source_language, target_language)


@checked(CONVERSION_CHECKS)
def tmx_to_xliff(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file as XLIFF 1.2."""
    return tmx_file_conversion()(source, target, "xliff", source_language, target_language)


@checked(CONVERSION_CHECKS)
def csv_to_xliff(
    source: str, target: str, *, source_locale: str = "", target_locale: str | None = None,
    progress: bool = True,
) -> None:
    """A CSV table as one XLIFF 1.2 file; every table option at its default."""
    conversion_route("convert_csv_to_xliff")(
        source, target, source_locale=source_locale, target_locale=target_locale, progress=progress
    )


@checked(CONVERSION_CHECKS)
def xlsx_to_xliff(
    source: str, target: str, *, source_locale: str = "", target_locale: str | None = None,
    progress: bool = True,
) -> None:
    """The first sheet of an XLSX workbook as one XLIFF 1.2 file."""
    conversion_route("convert_xlsx_to_xliff")(
        source, target, source_locale=source_locale, target_locale=target_locale, progress=progress
    )


def xliff_from_json(source_json: Any, target_xliff: Any) -> None:
    """A native JSON document file as XLIFF 1.2, streamed unit by unit."""
    exporter("export_xliff_from_json")(source_json, target_xliff)


def tmx_from_json(source_json: Any, target_tmx: Any) -> None:
    """A native JSON document file as TMX, streamed unit by unit."""
    exporter("export_tmx_from_json")(source_json, target_tmx)
