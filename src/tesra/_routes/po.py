"""The import routes of gettext catalogues, read by the native PO engine.

``import_po``, ``stream_po``, ``import_po_async`` and ``import_po_targets``
are the PO routes of the import dispatcher, which binds them from here.
They take the import modes of the host reader and
normalise them before anything is opened, so the engine only ever sees
"auto", "gettext", "source" or "target_as_source". Inline codes of PO text
are always read as HTML.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

from tesra._routes import common
from tesra._routes.common import tqdm
from tesra.core.arguments import check_enum_or_text, projection_options
from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.core.errors import naming_file
from tesra.core.locale_tags import primary_language_subtag
from tesra.core.streams import naming_stream
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.parsers.interchange import (
    NativePoReader,
    attach_native_items,
    iter_native_po_records,
    open_native_po_reader,
    try_native_po_materialize,
)
from tesra.parsers.po.extraction import (
    ExtractItem,
    PoExtractor,
    PoImportMode,
    _is_xml_1_0,
    normalize_po_import_mode,
)
from tesra.parsers.projection import native_projector, project_items
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["import_po", "stream_po", "import_po_async", "import_po_targets"]

def _check_call(filepath: Any, source_locale: Any, target_locale: Any, mode: Any) -> str:
    """Argument types, then the normalised mode's text."""
    check_str(filepath)
    check_str(source_locale)
    check_optional_str(target_locale)
    return normalize_po_import_mode(mode).value


def check_po_arguments(
    filepath: object, source_locale: object, target_locale: object, mode: object, projection: tuple
) -> dict[str, Any]:
    """Check what the public PO readers take (a mode as a member or its
    text, left as given); the six projection options by name."""
    check_str(filepath)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_enum_or_text(mode, PoImportMode)
    return projection_options(*projection)


def _project(items: Iterable[ExtractItem], options: dict[str, Any], filepath: str) -> Iterator[ExtractItem]:
    # A unit the projection refuses (a placeholder past its limits) is told
    # with the file it came from.
    with naming_file(filepath):
        yield from project_items(items, native_syntax=TagSyntax.HTML, **options)


def _header(reader: NativePoReader) -> dict[str, Any]:
    return {
        "source_locale": reader.source_locale or "",
        "target_locale": reader.target_locale,
        "target_locales": tuple(reader.target_locales),
        "export_origin": reader.export_origin,
        "export_timestamp": reader.export_timestamp,
        "source_language": reader.source_language,
        "target_language": reader.target_language,
        "target_languages": tuple(reader.target_languages),
        "extensions": reader.extensions,
    }


def import_po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = PoImportMode.AUTO,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """The whole catalogue as a document."""
    mode_text = _check_call(filepath, source_locale, target_locale, mode)
    check_bool(progress)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )
    return _import_po(filepath, source_locale, target_locale, mode_text, progress, options)


def _import_po(
    filepath: str,
    source_locale: str,
    target_locale: str | None,
    mode: str,
    progress: bool,
    options: dict[str, Any],
) -> BaseStructure:
    # One road with or without a progress display: the engine builds and
    # projects the units, and reports each batch to the display.
    projector = native_projector(
        options["runtime_placeholders"], options["inline_placeholders"], options["placeholder_syntaxes"]
    )
    bars: list[Any] = []

    def shown(count: int) -> None:
        # The display opens with the file: a file that cannot be read shows none.
        if not bars:
            bars.append(tqdm(desc="Parsing PO", unit="units", total=None))
        bars[0].update(count)

    # One pause over the engine's read and the rest of the projection: the
    # collector never resumes in between to walk the units just read.
    with common._collector_paused():
        try:
            result = try_native_po_materialize(
                filepath, source_locale=source_locale, target_locale=target_locale, mode=mode,
                projector=projector, progress=shown if progress else None,
            )
        finally:
            for bar in bars:
                bar.close()
        document, unprojected = (result, None) if projector is None else result
        with naming_file(filepath):
            return common._project_materialized(
                document, unprojected=unprojected, native_syntax=TagSyntax.HTML, **options
            )


def stream_po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = PoImportMode.AUTO,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """The catalogue as a document read once; the file opens now and closes
    when the items end or are closed."""
    mode_text = _check_call(filepath, source_locale, target_locale, mode)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )
    reader = open_native_po_reader(filepath, source_locale or None, target_locale, mode_text)
    try:
        items = _project(iter_native_po_records(reader), options, filepath)
        document = StreamingStructure(items=items, **_header(reader))
        attach_native_items(
            document,
            source_path=filepath,
            input_format="po",
            source_language=source_locale or None,
            target_language=target_locale,
            mode=mode_text,
            copy_if_same=False,
            close_source=reader.close,
            read_again=None if isinstance(placeholder_syntaxes, Iterator) else lambda: stream_po(
                filepath, source_locale, target_locale, mode=mode, include_tags=include_tags, tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes),
        )
    except BaseException:
        reader.close()
        raise
    return naming_stream(document, filepath)


def import_po_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = PoImportMode.AUTO,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The catalogue's units as an asynchronous iterator; the file is opened
    and read on the bridge's worker thread."""
    mode_text = _check_call(filepath, source_locale, target_locale, mode)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )

    def items() -> Iterator[ExtractItem]:
        reader = open_native_po_reader(filepath, source_locale or None, target_locale, mode_text)
        return _project(iter_native_po_records(reader), options, filepath)

    # The event loop's modules load with the first asynchronous read only:
    # they cost a fair share of a small catalogue's whole blocking read.
    from tesra.parsers.async_bridge import AsyncExtractionBridge

    return naming_stream(AsyncExtractionBridge(items), filepath)


def _entry_key(unit_id: str, unit: Data) -> tuple[str | None, str, str] | None:
    """What a unit is matched on across catalogues when its id follows its
    entry's position (an entry with a context, or a msgid that cannot be an
    id): its context, msgid and plural index. None when the id is its own key."""
    extensions = unit.extensions
    if "tesra_unit_id" in extensions:
        return None
    context = extensions.get("po_msgctxt")
    msgid = extensions.get("po_msgid", "")
    if context is None and _is_xml_1_0(msgid):
        return None
    index = unit.plural.extensions.get("gettext_index", "0") if unit.plural is not None else "0"
    return (context, msgid, index)


def import_po_targets(
    source_filepath: str,
    target_filepaths: Mapping[str, str],
    source_locale: str = "",
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """One source catalogue and one catalogue per target locale, merged into
    one document with a target per locale."""
    check_str(source_filepath)
    check_str(source_locale)
    check_bool(progress)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )
    if not isinstance(target_filepaths, Mapping):
        raise expected_type_error("Mapping[str, str]", target_filepaths)
    as_target = common.target_unit_as_target
    document = _import_po(source_filepath, source_locale, None, "source", progress, options)
    data = document.data
    # Ids that follow entry positions would pair a unit with whatever entry
    # holds the same position in another catalogue: match those by entry.
    by_entry = {
        key: unit_id for unit_id, unit in data.items() if (key := _entry_key(unit_id, unit)) is not None
    }
    locales: list[str] = []
    for item in target_filepaths.items():
        if not (isinstance(item, tuple) and len(item) == 2 and all(isinstance(v, str) for v in item)):
            raise expected_type_error("tuple[str, str]", item)
        locale, path = item
        catalogue = _import_po(path, document.source_locale, locale, "gettext", progress, options)
        locales.append(locale)
        for unit_id, unit in catalogue.data.items():
            key = _entry_key(unit_id, unit)
            if key is not None:
                found = by_entry.get(key)
                if found is None:
                    found = by_entry[key] = unit_id if unit_id not in data else _free_id(data, unit_id)
                unit_id = found
            existing = data.get(unit_id)
            if existing is None:
                existing = data[unit_id] = Data(source=unit.source)
            existing.targets[locale] = as_target(unit)
    document.target_locale = None
    document.target_locales = tuple(locales)
    document.target_language = None
    document.target_languages = tuple(primary_language_subtag(locale) for locale in locales)
    return document


def _free_id(data: Mapping[str, Data], unit_id: str) -> str:
    number = 2
    while f"{unit_id}#{number}" in data:
        number += 1
    return f"{unit_id}#{number}"


def _build_po_structure(extractor: PoExtractor, parsed_data: Mapping[str, Data]) -> BaseStructure:
    """A document of units read by the host reader, with its header."""
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        export_origin=extractor.export_origin,
        extensions=extractor.extensions,
    )
