"""Asynchronous reads: each function returns at once an asynchronous iterator
of a file's (unit id, ``Data``) pairs.

The format's reader runs on a worker thread from the first asynchronous step
on (``AsyncExtractionBridge``); nothing is read before. ``file`` detects the
format during the call, so an undetectable file fails there.
"""

from __future__ import annotations

import importlib as _importlib
from collections.abc import Iterable as _Iterable
from typing import Any as _Any, TypeAlias as _TypeAlias

from tesra.core.arguments import (
    check_document_arguments as _check_document_arguments,
    check_row_options as _check_row_options,
    projection_options as _projection_options,
)
from tesra.core.checks import check_str as _check_str, expected_type_error as _expected_type_error
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS as _DEFAULT_DICT_FIELDS,
    DictField as _DictField,
    StringMode as _StringMode,
    TranslationRow as _TranslationRow,
)
from tesra.data.structure import Data as _Data
from tesra.core.namespaces import namespace_resolver as _namespace_resolver
from tesra._routes.deferred import (
    office_functions as _office_functions,
    route as _route,
    tabular_functions as _tabular_functions,
)
from tesra.types.content import (
    TagSyntax as _TagSyntax,
    UnsupportedTagPolicy as _UnsupportedTagPolicy,
)
from tesra.parsers.po.extraction import PoImportMode as _PoImportMode
from tesra.parsers.tmx.models import TmxParseMode as _TmxParseMode

__all__ = ["file", "tesra", "tesra_json", "tmx", "xliff", "csv", "xlsx", "to_dict"]

_ExtractItem: _TypeAlias = tuple[str, _Data]


def _importers():
    return _importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use (as in ``tesra.parse``).
__getattr__ = _namespace_resolver(globals(), {
    **_tabular_functions(__name__, ("csv", "xlsx")),
    **_office_functions(__name__, "async"),
})


def file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of a file of any supported format; the format is detected now."""
    _check_str(filepath)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_file_async(filepath, **options)


def tesra(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of a native text file."""
    _check_str(filepath)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra_async(filepath, **options)


def tesra_json(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of a native JSON document."""
    _check_str(filepath)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra_json_async(filepath, **options)



def xliff(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of an XLIFF file; the root element is checked now."""
    _check_str(filepath)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_xliff_async(filepath, **options)


def to_dict(
    filepath: _Any,
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
    *,
    fields: _Iterable[_DictField | str] | None = None,
    strings: _StringMode | str = _StringMode.SANITIZED,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """A coroutine giving every row of a file's dictionary projection as a list.

    The arguments are checked by this call; reading starts when it is awaited.
    """
    _check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    if fields is None:
        fields = _DEFAULT_DICT_FIELDS
    return _gather_rows(
        filepath, source_language, target_language, domain, fields, strings,
        runtime_placeholders, inline_placeholders, placeholder_syntaxes,
    )


async def _gather_rows(*arguments: _Any) -> list[_TranslationRow]:
    (filepath, source_language, target_language, domain, fields, strings,
     runtime_placeholders, inline_placeholders, placeholder_syntaxes) = arguments
    rows = _importers().file_rows_async(
        filepath, source_language, target_language, domain, fields, strings,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    gathered: list[_TranslationRow] = []
    async with rows:
        async for row in rows:
            if type(row) is not dict:
                raise _expected_type_error("dict", row)
            gathered.append(row)
    return gathered


def tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: _TmxParseMode = _TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of a TMX file as an asynchronous iterator; the root is checked now."""
    options = _route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().import_tmx_async(filepath, source_language, target_language, domain, mode, **options)


def po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: _PoImportMode | str = _PoImportMode.AUTO,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of a gettext catalogue; a text that names no mode fails now."""
    options = _route("po").check_po_arguments(filepath, source_locale, target_locale, mode, (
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
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of an HTML document; nothing is read before the first step."""
    options = _check_document_arguments(filepath, source_locale, target_locale, (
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
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of an IDML package; nothing is read before the first step."""
    options = _check_document_arguments(filepath, source_locale, target_locale, (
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
    target_filepaths: _Any = None,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """The units of a JSON i18n catalogue; nothing is read before the first step."""
    options = _check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ), target_filepath)
    return _importers().import_json_i18n_async(
        filepath, source_locale, target_locale, target_filepath, target_filepaths, **options
    )


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]

del annotations  # the future import's name, no part of the API
