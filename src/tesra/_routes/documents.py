"""The HTML and IDML import routes: blocking, streaming and asynchronous.

Both formats are read by an extractor built from a path and two locales,
and both documents take their header from the extractor once it has read
its file (or its first unit): the routes of the two formats differ only in
the extractor, the progress label and the header builder's type check.
"""

from __future__ import annotations

from typing import Any, TYPE_CHECKING

from tesra._routes import common
from tesra.core.arguments import projection_options
from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.core.streams import naming_stream
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parsers.html import HtmlExtractor
from tesra.parsers.idml import IdmlExtractor
from tesra.parsers.interchange import ExtractItem
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:  # the bridge loads with the first asynchronous read
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = [
    "import_html", "stream_html", "import_html_async",
    "import_idml", "stream_idml", "import_idml_async",
]

_Extractor = HtmlExtractor | IdmlExtractor


def _build_structure(extractor: _Extractor, parsed_data: dict) -> BaseStructure:
    if not isinstance(parsed_data, dict):
        raise expected_type_error("dict", parsed_data)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _build_html_structure(extractor: HtmlExtractor, parsed_data: dict) -> BaseStructure:
    """The document header as the HTML reader settled it, around ``parsed_data``."""
    if not isinstance(extractor, HtmlExtractor):
        raise expected_type_error("HtmlExtractor", extractor)
    return _build_structure(extractor, parsed_data)


def _build_idml_structure(extractor: IdmlExtractor, parsed_data: dict) -> BaseStructure:
    """The document header as the IDML reader settled it, around ``parsed_data``."""
    if not isinstance(extractor, IdmlExtractor):
        raise expected_type_error("IdmlExtractor", extractor)
    return _build_structure(extractor, parsed_data)


def _extractor(cls: type, filepath: object, source_locale: object, target_locale: object) -> Any:
    check_str(filepath)
    check_str(source_locale)
    check_optional_str(target_locale)
    return cls(filepath, source_locale, target_locale)


def _import(cls: type, label: str, filepath: Any, source_locale: Any, target_locale: Any,
            progress: Any, options: tuple) -> BaseStructure:
    extractor = _extractor(cls, filepath, source_locale, target_locale)
    check_bool(progress)
    data = common._collect_items(extractor.extract(**projection_options(*options)), label, progress)
    return _build_structure(extractor, data)


def _stream(cls: type, filepath: Any, source_locale: Any, target_locale: Any, options: tuple) -> StreamingStructure:
    extractor = _extractor(cls, filepath, source_locale, target_locale)
    items = common._prime_items(extractor.extract(**projection_options(*options)))
    return naming_stream(common._streaming_structure(_build_structure(extractor, {}), items), filepath)


def _import_async(cls: type, filepath: Any, source_locale: Any, target_locale: Any,
                  options: tuple) -> AsyncExtractionBridge[ExtractItem]:
    extractor = _extractor(cls, filepath, source_locale, target_locale)
    return naming_stream(extractor.extract_async(**projection_options(*options)), filepath)


def import_html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """An HTML document read whole."""
    return _import(HtmlExtractor, "Parsing HTML", filepath, source_locale, target_locale, progress, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))


def stream_html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """An HTML document as a stream; its header is settled when this returns."""
    return _stream(HtmlExtractor, filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))


def import_html_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an HTML document, read on a worker thread once iterated."""
    return _import_async(HtmlExtractor, filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))


def import_idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """An IDML package read whole."""
    return _import(IdmlExtractor, "Parsing IDML", filepath, source_locale, target_locale, progress, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))


def stream_idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """An IDML package as a stream; its header is settled when this returns."""
    return _stream(IdmlExtractor, filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))


def import_idml_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an IDML package, read on a worker thread once iterated."""
    return _import_async(IdmlExtractor, filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
