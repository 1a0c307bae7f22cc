"""Asynchronous reads: each function returns at once an asynchronous iterator
of a file's (unit id, ``Data``) pairs.

The format's reader runs on a worker thread from the first asynchronous step
on (``AsyncExtractionBridge``); nothing is read before. ``file`` detects the
format during the call, so an undetectable file fails there.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterable
from typing import Any, TypeAlias

from tesra.core.arguments import check_document_arguments, check_row_options, projection_options
from tesra.core.checks import check_str, expected_type_error
from tesra.data.interchange_types import (  # noqa: F401  (reachable from here)
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from tesra.data.structure import Data
from tesra._api import namespace_resolver
from tesra._routes.deferred import office_functions, route, tabular_functions
from tesra.types.content import TagSyntax, UnsupportedTagPolicy
from tesra.parsers.po.extraction import PoImportMode
from tesra.parsers.tmx.models import TmxParseMode

__all__ = ["file", "tesra", "tesra_json", "tmx", "xliff", "csv", "xlsx", "to_dict"]

ExtractItem: TypeAlias = tuple[str, Data]


def _importers():
    return importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use (as in ``tesra.parse``).
__getattr__ = namespace_resolver(globals(), {
    **tabular_functions(__name__, ("csv", "xlsx")),
    **office_functions(__name__, "async"),
})


def file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """The units of a file of any supported format; the format is detected now."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_file_async(filepath, **options)


def tesra(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """The units of a native text file."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra_async(filepath, **options)


def tesra_json(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """The units of a native JSON document."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra_json_async(filepath, **options)



def xliff(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """The units of an XLIFF file; the root element is checked now."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_xliff_async(filepath, **options)


def to_dict(
    filepath: Any,
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
    *,
    fields: Iterable[DictField | str] | None = None,
    strings: StringMode | str = StringMode.SANITIZED,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """A coroutine giving every row of a file's dictionary projection as a list.

    The arguments are checked by this call; reading starts when it is awaited.
    """
    check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    if fields is None:
        fields = DEFAULT_DICT_FIELDS
    return _gather_rows(
        filepath, source_language, target_language, domain, fields, strings,
        runtime_placeholders, inline_placeholders, placeholder_syntaxes,
    )


async def _gather_rows(*arguments: Any) -> list[TranslationRow]:
    stream_async = importlib.import_module("tesra.stream.async_")
    (filepath, source_language, target_language, domain, fields, strings,
     runtime_placeholders, inline_placeholders, placeholder_syntaxes) = arguments
    rows = stream_async.to_dict(
        filepath, source_language, target_language, domain, fields=fields, strings=strings,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    gathered: list[TranslationRow] = []
    async with rows:
        async for row in rows:
            if type(row) is not dict:
                raise expected_type_error("dict", row)
            gathered.append(row)
    return gathered


def tmx(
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
):
    """The units of a TMX file as an asynchronous iterator; the root is checked now."""
    options = route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().import_tmx_async(filepath, source_language, target_language, domain, mode, **options)


def po(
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
):
    """The units of a gettext catalogue; a text that names no mode fails now."""
    options = route("po").check_po_arguments(filepath, source_locale, target_locale, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().import_po_async(filepath, source_locale, target_locale, mode=mode, **options)


__all__ += ["po"]


def html(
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
):
    """The units of an HTML document; nothing is read before the first step."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().import_html_async(
        filepath, source_locale, target_locale, **options
    )


def idml(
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
):
    """The units of an IDML package; nothing is read before the first step."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().import_idml_async(
        filepath, source_locale, target_locale, **options
    )


def json_i18n(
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
):
    """The units of a JSON i18n catalogue; nothing is read before the first step."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ), target_filepath)
    return _importers().import_json_i18n_async(
        filepath, source_locale, target_locale, target_filepath, target_filepaths, **options
    )


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]
