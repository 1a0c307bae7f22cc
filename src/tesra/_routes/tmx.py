"""The import routes of TMX files and the host road of their file conversions.

They are routes of the import dispatcher (``tesra.importers``), which binds
them under the same names; the shared collection and projection helpers
come from ``tesra._routes.common``. The routes do no TMX parsing of their own:
units come from ``TmxExtractor`` or ``extract_tmx_parallel``, or, for a
blocking whole read, from the native materialisation (which reports its
batches to the progress display).

Every route first checks that the file's first element is ``tmx``
(``common.validate_xml_root``).
"""

from __future__ import annotations

import importlib
import os
import time
from collections.abc import Awaitable, Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, TypeAlias

from tesra._routes import common
from tesra.core.checks import (
    check_bool,
    check_int,
    check_optional_str,
    check_str,
    expected_type_error,
)
from tesra.core.arguments import check_projection_options
from tesra.core.errors import content_error
from tesra.core.streams import naming_stream
from tesra.data.structure import BaseStructure, ConversionStats, Data, StreamingStructure
from tesra.io.atomic import raise_if_cancelled, until_cancelled
from tesra.parsers.interchange import attach_native_items, open_native_reader, try_native_materialize
from tesra.parsers.projection import native_projector
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy
from tesra.parsers.tmx.models import TmxParseMode
from tesra.data.targets import close_iterator as _close_iterator

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge
    from tesra.parsers.tmx.extraction import TmxExtractor
    from tesra.parsers.tmx.parallel import TmxParallelOptions

# The host's TMX reader and its parallel form load when a route needs them:
# a whole read the engine takes loads neither.
_EXTRACTION = "tesra.parsers.tmx.extraction"
_PARALLEL = "tesra.parsers.tmx.parallel"

__all__ = [
    "TmxBatch",
    "check_tmx_arguments",
    "check_parallel_options",
    "import_tmx",
    "import_tmx_parallel",
    "stream_tmx",
    "stream_tmx_parallel",
    "import_tmx_async",
    "import_tmx_batches_async",
    "process_tmx_async",
]

ExtractItem: TypeAlias = tuple[str, Data]
TmxBatch: TypeAlias = list[ExtractItem]


# --- argument checks ----------------------------------------------------------


def _check_mode(mode: object) -> TmxParseMode:
    if type(mode) is not TmxParseMode:
        raise expected_type_error("tesra.parsers.tmx.models.TmxParseMode", mode)
    return mode


def check_parallel_options(options: object) -> TmxParallelOptions | None:
    """``options`` when it is a ``TmxParallelOptions`` or None."""
    if options is None or type(options) is importlib.import_module(_PARALLEL).TmxParallelOptions:
        return options  # type: ignore[return-value]
    raise expected_type_error("tesra.parsers.tmx.parallel.TmxParallelOptions or None", options)


def check_tmx_arguments(
    filepath: object,
    source_language: object,
    target_language: object,
    domain: object,
    mode: object,
    projection: tuple,
) -> dict[str, Any]:
    """Check what every TMX route takes; the six projection options by name."""
    check_str(filepath)
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_optional_str(domain)
    _check_mode(mode)
    check_projection_options(*projection[:5])
    names = ("include_tags", "tag_syntax", "unsupported_tags", "runtime_placeholders",
             "inline_placeholders", "placeholder_syntaxes")
    return dict(zip(names, projection))


# --- building documents -----------------------------------------------------------


def _extractor(
    filepath: str, source_language: str | None, target_language: str | None, domain: str | None,
    mode: TmxParseMode,
) -> TmxExtractor:
    parse_header = not (source_language and target_language)
    extraction = importlib.import_module(_EXTRACTION)
    return extraction.TmxExtractor(filepath, source_language, target_language, domain, parse_header, mode)


def _header(extractor: TmxExtractor) -> dict[str, Any]:
    return {
        "source_locale": extractor.source_locale or extractor.native_source,
        "source_language": extractor.source_language,
        # The tool and date of the file's header: every writer of the
        # document, and of its stream alike, gives them on.
        "export_origin": extractor.export_origin,
        "export_timestamp": extractor.export_timestamp,
        "extensions": dict(extractor.extensions),
        **_target_header(extractor),
    }


def _target_header(extractor: TmxExtractor) -> dict[str, Any]:
    return {
        "target_locale": common._resolved_target_locale(
            extractor.target_locale, tuple(extractor.target_locales), extractor.native_target
        ),
        "target_locales": tuple(extractor.target_locales),
        "target_language": extractor.target_language,
        "target_languages": tuple(extractor.target_languages),
    }


def _stream_header(extractor: TmxExtractor, named: dict[str, Any]) -> dict[str, Any]:
    """A stream's header: the source as its units name it where the file's
    header does not (``_source_named_by_units``), the targets as the header
    names them (``named``, taken before), so that whatever unit brings a
    language first, the stream says the same."""
    return {**_header(extractor), **named}


def _build_tmx_structure(extractor: TmxExtractor, parsed_data: dict) -> BaseStructure:
    return BaseStructure(data=parsed_data, **_header(extractor))


def _source_named_by_units(extractor: TmxExtractor, items: Iterator[ExtractItem]) -> Iterator[ExtractItem]:
    """``items``; when the header names no source language, its first
    batch is read now, so that the stream's header takes the language its
    units name, as a whole document's and the engine's conversion do."""
    if extractor.native_source:
        return items
    items = common._prime_items(items)
    reader = extractor._native_reader  # its header stays readable once closed
    if reader is not None:
        extractor._sync_native_metadata(reader)
    return items


def _closing(items: Iterator[ExtractItem], close: Callable[[], object]) -> Iterator[ExtractItem]:
    """``items``, with ``close`` run once they end, fail or are closed."""
    try:
        yield from items
    finally:
        try:
            _close_iterator(items)
        finally:
            close()


def _parallel_source(
    filepath: str, source_language: str | None, target_language: str | None, domain: str | None,
    mode: TmxParseMode, options: TmxParallelOptions | None, projection: dict[str, Any],
) -> tuple[TmxExtractor, Iterator[ExtractItem], dict[str, Any]]:
    """The header-settled extractor, the pool-projected pairs of a TMX file
    and the targets its header names (``_stream_header``)."""
    common.validate_xml_root(filepath, "tmx")
    extractor = _extractor(filepath, source_language, target_language, domain, mode)
    try:
        extractor._initialize_from_file()
        named = _target_header(extractor)
        _close_iterator(_source_named_by_units(extractor, extractor._extract()))
    finally:
        extractor.close()  # only its header is wanted; the pairs come from a reader of their own
    items = importlib.import_module(_PARALLEL).extract_tmx_parallel(
        extractor.filepath,
        extractor.native_source,
        extractor.native_target,
        domain,
        mode,
        options,
        target_language is not None,
        **projection,
    )
    return extractor, items, named


# --- routes -------------------------------------------------------------------------


def import_tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """The whole TMX file as a document."""
    projection = check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_bool(progress)
    common.validate_xml_root(filepath, "tmx")
    # The engine projects the placeholders of the units as it builds them,
    # and reports each batch to the progress display.
    projector = native_projector(
        projection["runtime_placeholders"], projection["inline_placeholders"],
        projection["placeholder_syntaxes"],
    )
    bars: list[Any] = []

    def shown(count: int) -> None:
        if not bars:
            bars.append(common.tqdm(desc="Parsing TMX", unit="units", total=None))
        bars[0].update(count)

    # One pause over the engine's read and the rest of the projection:
    # the collector never resumes in between to walk the units just read.
    with common._collector_paused():
        try:
            result = try_native_materialize(
                filepath, "tmx", source_language=source_language, target_language=target_language,
                domain=domain, mode=mode.value, projector=projector, progress=shown if progress else None,
            )
        finally:
            for bar in bars:
                bar.close()
        if result is not None:
            document, unprojected = (result, None) if projector is None else result
            return common._project_materialized(
                document, unprojected=unprojected, native_syntax=TagSyntax.TMX_14, **projection
            )
    extractor = _extractor(filepath, source_language, target_language, domain, mode)
    try:
        data = common._collect_items(extractor.extract(**projection), "Parsing TMX", progress)
    finally:
        extractor.close()
    return _build_tmx_structure(extractor, data)


def import_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """The whole TMX file as a document, its units projected on a thread pool."""
    projection = check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_parallel_options(options)
    check_bool(progress)
    extractor, items, _ = _parallel_source(
        filepath, source_language, target_language, domain, mode, options, projection
    )
    data = common._collect_items(items, "Parsing TMX", progress)
    return _build_tmx_structure(extractor, data)


def stream_tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """The TMX file as a stream of units, read once."""
    projection = check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    common.validate_xml_root(filepath, "tmx")
    extractor = _extractor(filepath, source_language, target_language, domain, mode)
    try:
        extractor._initialize_from_file()
        named = _target_header(extractor)
        items = _source_named_by_units(extractor, extractor.extract(**projection))
    except BaseException:
        extractor.close()
        raise
    document = StreamingStructure(items=items, **_stream_header(extractor, named))
    if domain:
        # A native conversion of the file cannot stamp the domain on its
        # units: the stream is exported by the host writers instead.
        document.items = _closing(items, extractor.close)
        return naming_stream(document, filepath)
    attach_native_items(
        document,
        source_path=filepath,
        input_format="tmx",
        source_language=source_language,
        target_language=target_language,
        mode=mode.value,
        copy_if_same=include_tags and tag_syntax is TagSyntax.NATIVE and mode is TmxParseMode.FULL,
        close_source=extractor.close,
        projection=projection,
        read_again=None if isinstance(placeholder_syntaxes, Iterator) else lambda: stream_tmx(
            filepath, source_language, target_language, domain, mode, include_tags=include_tags,
            tag_syntax=tag_syntax, unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes),
    )
    return naming_stream(document, filepath)


def stream_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """The TMX file as a stream, its units projected on a thread pool."""
    projection = check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_parallel_options(options)
    extractor, items, named = _parallel_source(
        filepath, source_language, target_language, domain, mode, options, projection
    )
    return naming_stream(StreamingStructure(items=items, **_stream_header(extractor, named)), filepath)


def import_tmx_async(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units as an asynchronous iterator; reading starts with the first step."""
    projection = check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    common.validate_xml_root(filepath, "tmx")
    extractor = _extractor(filepath, source_language, target_language, domain, mode)
    return naming_stream(extractor.extract_async(**projection), filepath)


def _iter_batches(items: Iterable[ExtractItem], batch_size: int) -> Iterator[TmxBatch]:
    check_int(batch_size)
    iterator = iter(items)
    try:
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        batch: TmxBatch = []
        for pair in iterator:
            if type(pair) is not tuple or len(pair) != 2 or type(pair[0]) is not str or type(pair[1]) is not Data:
                raise expected_type_error("tuple[str, tesra.data.structure.Data]", pair)
            batch.append(pair)
            if len(batch) >= batch_size:
                yield batch
                batch = []
        if batch:
            yield batch
    finally:
        _close_iterator(iterator)


def import_tmx_batches_async(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = 1000,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[TmxBatch]:
    """Lists of up to ``batch_size`` units as an asynchronous iterator."""
    projection = check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_int(batch_size)
    common.validate_xml_root(filepath, "tmx")
    extractor = _extractor(filepath, source_language, target_language, domain, mode)

    def factory() -> Iterator[TmxBatch]:
        return _iter_batches(extractor.extract(**projection), batch_size)

    from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

    return naming_stream(AsyncExtractionBridge(factory, batch_size=1), filepath)


async def process_tmx_async(
    filepath: str,
    callback: Callable[[TmxBatch], Awaitable[object]],
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = 1000,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> None:
    """Await ``callback`` on every batch of the file's units, in file order.

    The reader is stopped and closed on every way out: the end, an error of
    the reading or of the callback, or the cancellation of the caller.
    """
    batches = import_tmx_batches_async(
        filepath, source_language, target_language, domain, batch_size=batch_size, mode=mode,
        include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    try:
        async for batch in batches:
            await callback(batch)
    finally:
        await batches.aclose()


# --- file-to-file conversions --------------------------------------------------------


def _exporter(module: str, name: str) -> Callable[[Any, str], object]:
    """The writer ``name`` of ``module``, loaded only when a conversion needs it."""

    def export(document: Any, path: str) -> object:
        return getattr(importlib.import_module(module), name)(document, path)

    return export


# The host writer of each output format.
_HOST_EXPORTERS = {
    "tmx": ("tesra.exporters.tmx", "export_tmx"),
    "xliff": ("tesra.exporters.xliff", "export_xliff"),
    "csv": ("tesra.exporters.csv", "export_csv"),
}


def convert_tmx_on_host(
    source_path: str,
    target_path: str,
    output_format: str,
    source_language: str | None,
    target_language: str | None,
    start: float,
    cancellation: Any = None,
) -> ConversionStats:
    """A TMX file streamed through the host reader into the host writer of
    ``output_format``: the road of the files the engine declines
    (``tmx_files.convert_tmx_file``, which imports this module); ``start`` is when the conversion began.
    A set ``cancellation`` event stops it between units, with no output."""
    exporter = _exporter(*_HOST_EXPORTERS[output_format])
    if output_format == "csv" and target_language is None:
        # A table has one target column: without it every translation
        # would be dropped.
        target_language = only_target_language(source_path, source_language, cancellation)
    document = stream_tmx(source_path, source_language, target_language)
    input_bytes = os.path.getsize(source_path)  # before the output may replace it
    items = document.items if cancellation is None else until_cancelled(document.items, cancellation)
    counting = common._CountingItems(items)
    document.items = counting
    try:
        exporter(document, target_path)
    finally:
        _close_iterator(counting._items)
    output_bytes = os.path.getsize(target_path) if os.path.isfile(target_path) else 0
    return ConversionStats(
        units_read=counting.count,
        units_written=counting.count,
        input_bytes=input_bytes,
        output_bytes=output_bytes,
        seconds=time.perf_counter() - start,
    )


def only_target_language(source_path: str, source_language: str | None, cancellation: Any = None) -> str | None:
    """The one target language of a TMX file (None when it has none),
    found by a read of the file's variants; ValueError naming the languages
    when there are several."""
    reader = open_native_reader(source_path, "tmx", source_language, None, "text")
    try:
        with common._collector_paused():
            while reader.read_batch(4096):
                raise_if_cancelled(cancellation)
        languages = list(reader.target_locales)
    finally:
        reader.close()
    if len(languages) > 1:
        raise content_error(
            source_path,
            f"TMX file has several target languages ({', '.join(languages)}); choose one with target_language",
        )
    return languages[0] if languages else None
