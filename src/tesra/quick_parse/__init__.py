"""One-call file-to-file conversions of TMX files.

Each function checks its arguments, then hands the work to the import
dispatcher's conversion (native file to file where the engine accepts it)
or to the JSONL writer. The modules doing the work are loaded by the first
call. ``async_`` holds the asynchronous twins.
"""

from __future__ import annotations

import importlib
from pathlib import Path
from typing import Any

from tesra.core.checks import check_optional_str, check_str
from tesra.data.structure import ConversionStats
from tesra.parsers.tmx.extraction import check_projection_switches
from tesra.quick_parse import async_
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["async_", "tmx_to_csv", "tmx_to_json", "tmx_to_tmx", "tmx_to_xliff"]


def check_json_options(
    include_tags: object, tag_syntax: object, unsupported_tags: object,
    runtime_placeholders: object, inline_placeholders: object,
    source_language: object, target_language: object,
) -> None:
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_projection_switches(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)


def check_conversion(source: object, target: object, source_language: object, target_language: object) -> None:
    check_str(source)
    check_str(target)
    check_optional_str(source_language)
    check_optional_str(target_language)


def conversion_route(name: str) -> Any:
    return getattr(importlib.import_module("tesra.importers"), name)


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
) -> Path:
    """The units of ``source`` as JSON lines; returns the file written."""
    check_json_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        source_language, target_language,
    )
    import asyncio

    writer = importlib.import_module("tesra.io.stream_json").write_tesra_json_stream
    return asyncio.run(
        writer(
            source, output, source_language=source_language, target_language=target_language,
            include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
    )


def tmx_to_csv(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file as CSV."""
    check_conversion(source, target, source_language, target_language)
    return conversion_route("convert_tmx_to_csv")(
        source, target, source_language=source_language, target_language=target_language
    )


def tmx_to_tmx(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file rewritten as TMX."""
    check_conversion(source, target, source_language, target_language)
    return conversion_route("convert_tmx_to_tmx")(
        source, target, source_language=source_language, target_language=target_language
    )


def tmx_to_xliff(
    source: str, target: str, *, source_language: str | None = None, target_language: str | None = None
) -> ConversionStats:
    """A TMX file as XLIFF 1.2."""
    check_conversion(source, target, source_language, target_language)
    return conversion_route("convert_tmx_to_xliff")(
        source, target, source_language=source_language, target_language=target_language
    )
