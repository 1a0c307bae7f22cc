"""The import routes of the native formats: the text format and the JSON document.

The text format is read by the native reader (``TesraExtractor``), the JSON
document by the incremental reader of ``tesra.io``; both are projected in the
syntax of the format the document was first read from.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from tesra._routes import common
from tesra._routes.common import (
    ExtractItem,
    _NO_PROGRESS,
    _Collection,
    _check_route,
    _collect_batches,
    _collect_items,
    _collector_paused,
    _native_syntax_for_extensions,
)
from tesra.core.errors import translated_errors
from tesra.core.streams import ItemsReadAgain, naming_stream, units_again
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parsers.projection import MarkedBatchProjection, batch_projection, native_projector, project_items
from tesra.parsers.tesra import TesraExtractor
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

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


# Units per batch of the whole-file and streamed reads: fewer hand-overs from
# the engine than the asynchronous reads' smaller batches.
_BATCH_SIZE = 1024

# Batches a whole-file read has the engine parse while the progress display
# loads (some tens of milliseconds, the first time in a process): the
# parsing gets that far ahead of the building, and no further. A parsed unit
# takes about three times the memory of its built form, so a deeper start
# raised the peak of a read of a few ten thousand units by a fifth and more,
# for no time measurably saved beyond this one's.
_START_BATCHES = 8


def _projection(extractor: TesraExtractor, options: dict) -> Any:
    """The projection of the extractor's batches, in the syntax its header
    names: what is left of it when the reader projected the placeholders."""
    native_syntax = _native_syntax_for_extensions(extractor.extensions)
    if extractor.projector is not None:
        return MarkedBatchProjection(native_syntax=native_syntax, **options)
    return batch_projection(native_syntax=native_syntax, **options) or _unchanged


def _extractor(filepath: str, options: dict, *, eager: bool = True) -> TesraExtractor:
    """The file's extractor; its reader projects the placeholders of the
    units before it builds them whenever the options let a native projector
    be made, so that each unit is built once."""
    projector = native_projector(
        options["runtime_placeholders"], options["inline_placeholders"], options["placeholder_syntaxes"]
    )
    return TesraExtractor(filepath, eager=eager, projector=projector)


def _unchanged(batch: list[ExtractItem]) -> list[ExtractItem]:
    return batch


def _projected_batches(
    extractor: TesraExtractor, batch_size: int | None, project: Any = None, options: Any = None
) -> Iterator[list[ExtractItem]]:
    """The extractor's batches (of its own size when ``batch_size`` is None),
    projected by ``project`` or, when the file is opened only by the first
    step, by the projection ``options`` ask for."""
    batches = extractor.extract_batches() if batch_size is None else extractor.extract_batches(batch_size)
    try:
        for batch in batches:
            if project is None:
                project = _projection(extractor, options)  # the header is read by now
            projected = project(batch)
            if projected:
                yield projected
            _raise_fault(project)
    finally:
        batches.close()


def _raise_fault(project: Any) -> None:
    """Raise the failure a marked projection kept (``MarkedBatchProjection``),
    once the units before the one that failed have gone on, as a stream of
    single units hands them on."""
    fault = getattr(project, "fault", None)
    if fault is not None:
        project.fault = None
        try:
            raise fault
        finally:
            del fault  # held by this frame, which its traceback holds (see ``_telling``)


def _stores_natively(extractor: TesraExtractor, options: dict) -> bool:
    """Whether the reader can store the units straight into the document:
    no tags to render, and placeholders projected by the reader or not at all."""
    if options["include_tags"]:
        return False
    return extractor.projector is not None or not (options["runtime_placeholders"] or options["inline_placeholders"])


def _collect_natively(extractor: TesraExtractor, project: Any, progress: bool) -> dict:
    """The document's units, stored by the reader as it builds them; the
    units the collection must see itself (XLIFF units that may merge, units
    whose projection failed) go through it in their places."""
    collection = _Collection(True)
    bar = None
    with _collector_paused():
        steps = extractor.extract_into(collection.units, _BATCH_SIZE)
        try:
            if progress:
                extractor.read_ahead(_BATCH_SIZE, _START_BATCHES)
                bar = common.tqdm(None, desc="Parsing Tesra", unit="units")
            for count, rest in steps:
                if rest:
                    projected = project(rest)
                    collection.add_all(projected)
                    _raise_fault(project)
                if bar is not None:
                    bar.update(count)
        finally:
            try:
                if bar is not None:
                    bar.close()
            finally:
                steps.close()
    return collection.units


def _flattened(batches: Iterator[list[ExtractItem]]) -> Iterator[ExtractItem]:
    try:
        for batch in batches:
            yield from batch
    finally:
        batches.close()


def _project_tesra_batches(filepath: str, **options: Any) -> Iterator[list[ExtractItem]]:
    """One projected list per native read; the file opens at the first step."""
    extractor = _extractor(filepath, options, eager=False)
    return _projected_batches(extractor, None, options=options)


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
    extractor = _extractor(filepath, options)
    if _stores_natively(extractor, options):
        data = _collect_natively(extractor, _projection(extractor, options), progress)
    else:
        batches = _projected_batches(extractor, _BATCH_SIZE, _projection(extractor, options))
        data = _collect_batches(batches, "Parsing Tesra", progress)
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
    extractor = _extractor(filepath, options)
    items = _flattened(_projected_batches(extractor, _BATCH_SIZE, _projection(extractor, options)))
    if not isinstance(placeholder_syntaxes, Iterator):
        # Read again from its start while the file is unchanged.
        items = ItemsReadAgain(items, units_again(filepath, lambda: stream_tesra(
            filepath, include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes)))
    return naming_stream(_tesra_streaming_structure(extractor, items), filepath)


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
    from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

    bridge = AsyncExtractionBridge.from_batches(lambda: _project_tesra_batches(filepath, **options))
    return naming_stream(bridge, filepath)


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
    return naming_stream(document, filepath)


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
    from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

    return AsyncExtractionBridge(lambda: iter(stream_tesra_json(filepath, **options).items))
