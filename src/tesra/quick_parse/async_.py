"""The asynchronous twins of the quick conversions.

Arguments are checked at the call; the conversions run on a worker thread
of the loop's default executor, the JSONL writer on the caller's loop.
"""

from __future__ import annotations

import asyncio
import importlib
from pathlib import Path
from typing import Any

from tesra.core.checks import expected_type_error
from tesra.data.structure import ConversionStats
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["tmx_to_csv", "tmx_to_json", "tmx_to_tmx", "tmx_to_xliff"]


def _checks() -> Any:
    return importlib.import_module("tesra.quick_parse")


def tmx_to_json(
    source: Any,
    output: Any,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """A coroutine writing the units of ``source`` as JSON lines."""
    _checks().check_json_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        source_language, target_language,
    )
    return _json(
        source, output, source_language=source_language, target_language=target_language,
        include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


async def _json(source: Any, output: Any, **options: Any) -> Path:
    writer = importlib.import_module("tesra.io.stream_json").write_tesra_json_stream
    return await writer(source, output, **options)


def _conversion(route: str, source: Any, target: Any, source_language: Any, target_language: Any):
    _checks().check_conversion(source, target, source_language, target_language)
    return _run_conversion(route, source, target, source_language, target_language)


async def _run_conversion(
    route: str, source: str, target: str, source_language: str | None, target_language: str | None
) -> ConversionStats:
    function = _checks().conversion_route(route)
    result = await asyncio.to_thread(
        function, source, target, source_language=source_language, target_language=target_language
    )
    if type(result) is not ConversionStats:
        raise expected_type_error("tesra.data.structure.ConversionStats", result)
    return result


def tmx_to_csv(source: str, target: str, *, source_language: str | None = None, target_language: str | None = None):
    """A coroutine converting a TMX file to CSV on a worker thread."""
    return _conversion("convert_tmx_to_csv", source, target, source_language, target_language)


def tmx_to_tmx(source: str, target: str, *, source_language: str | None = None, target_language: str | None = None):
    """A coroutine rewriting a TMX file as TMX on a worker thread."""
    return _conversion("convert_tmx_to_tmx", source, target, source_language, target_language)


def tmx_to_xliff(source: str, target: str, *, source_language: str | None = None, target_language: str | None = None):
    """A coroutine converting a TMX file to XLIFF on a worker thread."""
    return _conversion("convert_tmx_to_xliff", source, target, source_language, target_language)
