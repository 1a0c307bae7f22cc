"""The import routes of the native formats: the text format and the JSON document.

The text format is read by the native reader (``TesraExtractor``), the JSON
document by the incremental reader of ``tesra.io``; both are projected in the
syntax of the format the document was first read from.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterator
from typing import Any

from tesra._routes.common import (
    ExtractItem,
    _NO_PROGRESS,
    _check_route,
    _collect_items,
    _native_syntax_for_extensions,
)
from tesra.core.errors import translated_errors
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parsers.async_bridge import AsyncExtractionBridge
from tesra.parsers.projection import project_items
from tesra.parsers.tesra import TesraExtractor
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "import_tesra",
    "stream_tesra",
    "import_tesra_async",
    "import_tesra_json",
    "stream_tesra_json",
    "import_tesra_json_async",
]


# --- native text format ---------------------------------------------------


def _build_tesra_structure(extractor: TesraExtractor, parsed_data: dict) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=extractor.target_locales,
        format_version=extractor.format_version,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=dict(extractor.extensions),
    )


def _tesra_streaming_structure(extractor: TesraExtractor, items: Iterator[ExtractItem]):
    return StreamingStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        items=items,
        target_locales=extractor.target_locales,
        format_version=extractor.format_version,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=dict(extractor.extensions),
    )


def _project_tesra_batches(filepath: str, **options: Any) -> Iterator[list[ExtractItem]]:
    """One projected list per native read; the file opens at the first step."""
    extractor = TesraExtractor(filepath, eager=False)
    batches = extractor.extract_batches()
    try:
        for batch in batches:
            native_syntax = _native_syntax_for_extensions(extractor.extensions)
            yield list(project_items(batch, native_syntax=native_syntax, **options))
    finally:
        batches.close()


def import_tesra(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A native text file read whole."""
    options = _check_route(filepath, progress, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    extractor = TesraExtractor(filepath)
    items = project_items(
        extractor.extract(),
        native_syntax=_native_syntax_for_extensions(extractor.extensions),
        **options,
    )
    data = _collect_items(items, "Parsing Tesra", progress)
    return _build_tesra_structure(extractor, data)


def stream_tesra(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A native text file as a stream; its header is read by this call."""
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    extractor = TesraExtractor(filepath)
    items = project_items(
        extractor.extract(),
        native_syntax=_native_syntax_for_extensions(extractor.extensions),
        **options,
    )
    return _tesra_streaming_structure(extractor, items)


def import_tesra_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native text file, read on a worker thread once iterated."""
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return AsyncExtractionBridge.from_batches(lambda: _project_tesra_batches(filepath, **options))


# --- native JSON document ---------------------------------------------------


def _incremental_json_reader():
    module = importlib.import_module("tesra.io.legacy_json_stream")
    return module.stream_tesra_json


def stream_tesra_json(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A native JSON document as a stream; its header is read by this call."""
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    document = _incremental_json_reader()(filepath)
    # A native JSON document can carry texts the projection cannot encode.
    document.items = translated_errors(project_items(
        iter(document.items),
        native_syntax=_native_syntax_for_extensions(document.extensions),
        **options,
    ), filepath)
    return document


def import_tesra_json(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A native JSON document read whole."""
    options = _check_route(filepath, progress, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    stream = stream_tesra_json(filepath, **options)
    data = _collect_items(iter(stream.items), "Parsing Tesra JSON", progress)
    return BaseStructure(
        source_locale=stream.source_locale,
        target_locale=stream.target_locale,
        data=data,
        target_locales=stream.target_locales,
        format_version=stream.format_version,
        export_origin=stream.export_origin,
        export_timestamp=stream.export_timestamp,
        source_language=stream.source_language,
        target_language=stream.target_language,
        target_languages=stream.target_languages,
        extensions=dict(stream.extensions),
    )


def import_tesra_json_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native JSON document, read on a worker thread once iterated."""
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return AsyncExtractionBridge(lambda: iter(stream_tesra_json(filepath, **options).items))
