"""The XLIFF import routes: whole, streamed and asynchronous.

The dispatcher (``tesra.importers``) binds these. They take the shared
collection, merge, collapse and projection helpers from
``tesra._routes.common``, and the XML root check of the TMX routes.

A file split by target locale (one ``file`` element per locale, the same
units in each) is folded back into one unit per source unit: units with the
same resource, unit id, segment and source merge when their target locales
do not overlap.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, TYPE_CHECKING

from tesra._routes import common
from tesra._routes.common import tqdm
from tesra.core.checks import check_bool, check_str
from tesra.core.streams import naming_stream
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.parsers.interchange import ExtractItem, attach_native_items
from tesra.parsers.projection import native_projector
from tesra.parsers.xliff.extraction import XliffExtractor, _check_options
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:  # the bridge loads with the first asynchronous read
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["import_xliff", "stream_xliff", "import_xliff_async"]


def _options(
    include_tags: Any, tag_syntax: Any, unsupported_tags: Any, runtime_placeholders: Any,
    inline_placeholders: Any, placeholder_syntaxes: Any,
) -> dict[str, Any]:
    _check_options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                   inline_placeholders)
    return {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }


def _header(extractor: XliffExtractor) -> dict[str, Any]:
    return {
        "source_locale": extractor.source_locale or "",
        "target_locale": extractor.target_locale,
        "target_locales": extractor.target_locales,
        "source_language": extractor.source_language,
        "target_language": extractor.target_language,
        "target_languages": extractor.target_languages,
        "export_origin": extractor.export_origin,
        "export_timestamp": extractor.export_timestamp,
        "extensions": extractor.extensions,
    }


def _build_xliff_structure(
    extractor: XliffExtractor, parsed_data: dict, collapsed: bool = False
) -> BaseStructure:
    """The document of the units; in a document of one target locale each
    unit's target becomes its legacy target, unless the units come so
    (``collapsed``)."""
    document = BaseStructure(data=parsed_data, **_header(extractor))
    if not collapsed:
        _collapse_single_target(document)
    return document


def _collapse_single_target(document: BaseStructure) -> None:
    locales = document.target_locales
    if len(locales) == 1 and document.target_locale is not None:
        common._collapse_single_target(document.data, locales[0])


def _merge_xliff_identities(data: dict) -> dict:
    """One unit per XLIFF identity whose copies' target locales do not overlap;
    the survivor keeps the first copy's id and place."""
    identity_of = common._xliff_merge_identity
    can_merge = common._can_merge_xliff_targets
    merge = common._merge_data
    result: dict[str, Data] = type(data)() if isinstance(data, dict) else {}
    candidates: dict[tuple[str, str, str], list[str]] = {}
    for unit_id, unit in data.items():
        identity = identity_of(unit)
        if identity is None:
            result[unit_id] = unit
            continue
        ids = candidates.setdefault(identity, [])
        for candidate_id in ids:
            existing = result[candidate_id]
            if can_merge(existing, unit):
                merge(existing, unit)
                break
        else:
            ids.append(unit_id)
            result[unit_id] = unit
    return result


def import_xliff(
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
    """The whole XLIFF file as a document."""
    check_str(filepath)
    check_bool(progress)
    options = _options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                       inline_placeholders, placeholder_syntaxes)
    common.validate_xml_root(filepath, "xliff")
    extractor = XliffExtractor(filepath)
    # With the progress display or without, the same roads: the engine
    # builds and projects the whole document, or, when it leaves the file
    # to the host reader, each unit is read and projected as it comes.
    with common._collector_paused():
        document = _native_document(extractor, options, progress)
        if document is not None:
            return document
        items = extractor.extract(**options)
        return _build_document(
            extractor, common._collect_items(items, "Parsing XLIFF", progress, merge_xliff=False)
        )


def _native_document(
    extractor: XliffExtractor, options: dict[str, Any], progress: bool
) -> BaseStructure | None:
    """The document as the engine reads it whole, or None for the unit by
    unit road: when the engine declines the file, and when the placeholders
    are projected with options the engine does not take (the stream then
    projects them as it reads).

    The steps come in the order of the unit by unit road: placeholders,
    inline codes rendered into the texts when asked, then each unit's one
    target made its legacy target (by the engine as it builds the units,
    unless codes are rendered: a target rendered after that step keeps
    other parts than one rendered before it)."""
    projector = native_projector(
        options["runtime_placeholders"], options["inline_placeholders"], options["placeholder_syntaxes"]
    )
    if projector is None and (options["runtime_placeholders"] or options["inline_placeholders"]):
        return None
    render = options["include_tags"]
    bars: list[Any] = []

    def shown(count: int) -> None:
        # The display opens with the first batch: a file that cannot be read shows none.
        if not bars:
            bars.append(tqdm(desc="Parsing XLIFF", unit="units", total=None))
        bars[0].update(count)

    read = None
    try:
        read = extractor.read_document(projector, shown if progress else None, collapse=not render)
    except BaseException:
        extractor.close()
        raise
    finally:
        for bar in bars:
            # A declined file is read again unit by unit, with a display of its own.
            bar.leave = read is not None
            bar.close()
    if read is None:
        return None
    data, unprojected = read
    document = _build_xliff_structure(extractor, data, collapsed=True)
    if unprojected or render:
        document = common._project_materialized(
            document, unprojected=unprojected, native_syntax=extractor._native_syntax(), **options
        )
    if render:
        _collapse_single_target(document)
    return document


def _build_document(extractor: XliffExtractor, data: dict) -> BaseStructure:
    """The document of projected units: merged by identity when the file has
    several target locales, collapsed onto its one target otherwise."""
    if len(extractor.target_locales) > 1:
        data = _merge_xliff_identities(data)
    return _build_xliff_structure(extractor, data)


def stream_xliff(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """The XLIFF file as a stream: header read now, units as they are asked for."""
    check_str(filepath)
    options = _options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                       inline_placeholders, placeholder_syntaxes)
    common.validate_xml_root(filepath, "xliff")
    extractor = XliffExtractor(filepath)
    extractor._initialize_from_file()
    try:
        items: Iterator[ExtractItem] = extractor.extract(**options)
        document = StreamingStructure(items=items, **_header(extractor))
        attach_native_items(
            document,
            source_path=filepath,
            input_format="xliff",
            source_language=None,
            target_language=None,
            mode="full",
            copy_if_same=include_tags is True and tag_syntax is TagSyntax.NATIVE,
            close_source=extractor.close,
            projection=options,
            read_again=None if isinstance(placeholder_syntaxes, Iterator) else lambda: stream_xliff(
                filepath, include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes),
        )
    except BaseException:
        extractor.close()
        raise
    return naming_stream(document, filepath)


def import_xliff_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units as an asynchronous iterator; the root is checked now, the
    file read when the iteration starts."""
    check_str(filepath)
    options = _options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                       inline_placeholders, placeholder_syntaxes)
    common.validate_xml_root(filepath, "xliff")
    return naming_stream(XliffExtractor(filepath).extract_async(**options), filepath)
