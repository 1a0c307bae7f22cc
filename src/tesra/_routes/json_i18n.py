"""The JSON i18n import routes: blocking, streaming and asynchronous.

Each route checks its arguments, builds a ``JsonI18nExtractor`` and drives
it with the shared collection and streaming helpers of
``tesra._routes.common``. The import dispatcher binds these routes under
their own names.
"""

from __future__ import annotations

from typing import Any, TYPE_CHECKING

from tesra._routes import common
from tesra.core.arguments import projection_options
from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.core.streams import naming_stream
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parsers.interchange import ExtractItem
from tesra.parsers.json_i18n import JsonI18nExtractor
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:  # the bridge loads with the first asynchronous read
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["import_json_i18n", "stream_json_i18n", "import_json_i18n_async"]


def _build_json_i18n_structure(extractor: JsonI18nExtractor, parsed_data: dict) -> BaseStructure:
    """The document header as the reader settled it, around ``parsed_data``."""
    if not isinstance(extractor, JsonI18nExtractor):
        raise expected_type_error("JsonI18nExtractor", extractor)
    if not isinstance(parsed_data, dict):
        raise expected_type_error("dict", parsed_data)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=extractor.target_locales,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        export_origin=extractor.export_origin,
        extensions=extractor.extensions,
    )


def _extractor(
    filepath: object, source_locale: object, target_locale: object, target_filepath: object, target_filepaths: Any
) -> JsonI18nExtractor:
    check_str(filepath)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_optional_str(target_filepath)
    return JsonI18nExtractor(filepath, source_locale, target_locale, target_filepath, target_filepaths)  # type: ignore[arg-type]


def import_json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Any = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A JSON i18n catalogue (with its target files, or multilingual) read whole."""
    extractor = _extractor(filepath, source_locale, target_locale, target_filepath, target_filepaths)
    check_bool(progress)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )
    data = common._collect_items(extractor.extract(**options), "Parsing JSON", progress)
    return _build_json_i18n_structure(extractor, data)


def stream_json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Any = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A JSON i18n catalogue as a stream; its header is settled when this returns."""
    extractor = _extractor(filepath, source_locale, target_locale, target_filepath, target_filepaths)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )
    items = common._prime_items(extractor.extract(**options))
    return naming_stream(common._streaming_structure(_build_json_i18n_structure(extractor, {}), items), filepath)


def import_json_i18n_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Any = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a JSON i18n catalogue, read on worker threads once iterated."""
    extractor = _extractor(filepath, source_locale, target_locale, target_filepath, target_filepaths)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes
    )
    return naming_stream(extractor.extract_async(**options), filepath)
