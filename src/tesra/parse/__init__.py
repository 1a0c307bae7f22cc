"""Blocking reads: each function reads one file whole into a ``BaseStructure``.

``file`` detects the format; the per-format functions take the format's own
parameters. Arguments are checked here and handed unchanged to the import
route of the format (``tesra.importers``, loaded by the first call), which
does the reading, the projection of units and the progress display.

The asynchronous forms are ``tesra.parse.async_``; the writers are
``tesra.parse.write``.
"""

from __future__ import annotations

import importlib as _importlib
from collections.abc import Iterable as _Iterable
from typing import Any as _Any

from tesra.core.arguments import (
    check_document_arguments as _check_document_arguments,
    check_row_options as _check_row_options,
    projection_options as _projection_options,
)
from tesra.core.checks import (
    check_bool as _check_bool,
    check_str as _check_str,
    path_text as _path_text,
)
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS as _DEFAULT_DICT_FIELDS,
    DictField as _DictField,
    StringMode as _StringMode,
    TranslationRow as _TranslationRow,
)
from tesra.data.structure import BaseStructure as _BaseStructure
from tesra.parse import async_, write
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
from tesra.parsers.tmx.models import TmxParseMode

__all__ = [
    "file", "files", "tesra", "tesra_json", "tmx", "tmx_parallel", "xliff", "csv", "csv_targets",
    "xlsx", "xlsx_targets", "to_dict", "TmxParseMode", "TmxParallelOptions", "async_", "write",
]


def _importers():
    return _importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use: loading this module,
# or reading a file of one format, loads no other format's reader.
__getattr__ = _namespace_resolver(globals(), {
    **_tabular_functions(__name__, ("csv", "csv_targets", "xlsx", "xlsx_targets")),
    **_office_functions(__name__, "read"),
    "TmxParallelOptions": ("tesra.parsers.tmx.parallel", "TmxParallelOptions"),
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
) -> _BaseStructure:
    """The whole document of a file of any supported format (progress shown)."""
    _check_str(filepath)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_file(filepath, **options)


def files(
    filepaths: _Iterable[_Any],
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> list[_BaseStructure]:
    """One document per path, in order; paths may be text or path objects."""
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    if isinstance(filepaths, str):
        raise TypeError("filepaths must be a sequence of paths, not a single path")
    return [file(_path_text(path), **options) for path in filepaths]


def tesra(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A native text file read whole."""
    _check_str(filepath)
    _check_bool(progress)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra(filepath, progress=progress, **options)


def tesra_json(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A native JSON document read whole."""
    _check_str(filepath)
    _check_bool(progress)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra_json(filepath, progress=progress, **options)



def xliff(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """An XLIFF 1.2 or 2.x file read whole; units split by target locale are merged."""
    _check_str(filepath)
    _check_bool(progress)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_xliff(filepath, progress=progress, **options)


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
) -> list[_TranslationRow]:
    """Every row of a file's dictionary projection, as a list."""
    _check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    if fields is None:
        fields = _DEFAULT_DICT_FIELDS
    return list(_importers().file_rows(
        filepath, source_language, target_language, domain, fields, strings,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    ))


def tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A TMX file read whole; with ``progress`` off the engine may read it at once."""
    options = _route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _check_bool(progress)
    return _importers().import_tmx(
        filepath, source_language, target_language, domain, mode, progress=progress, **options
    )


def tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A TMX file read whole, its units projected on a pool of worker threads."""
    projection = _route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _route("tmx").check_parallel_options(options)
    _check_bool(progress)
    return _importers().import_tmx_parallel(
        filepath, source_language, target_language, domain, mode, options, progress=progress,
        **projection,
    )


def po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: _PoImportMode | str = _PoImportMode.AUTO,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A gettext catalogue read whole; ``mode`` may be given as its text."""
    options = _route("po").check_po_arguments(filepath, source_locale, target_locale, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _check_bool(progress)
    return _importers().import_po(filepath, source_locale, target_locale, mode=mode, progress=progress, **options)


def po_targets(
    source_filepath: str,
    target_filepaths: _Any,
    source_locale: str = "",
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A source catalogue and one catalogue per target locale (a mapping of
    locale to path), merged into one document with a target per locale."""
    _check_str(source_filepath)
    _check_str(source_locale)
    _check_bool(progress)
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_po_targets(
        source_filepath, target_filepaths, source_locale, progress=progress, **options
    )


__all__ += ["po", "po_targets"]


def html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """An HTML document read whole."""
    options = _check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _check_bool(progress)
    return _importers().import_html(
        filepath, source_locale, target_locale, progress=progress, **options
    )


def idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """An IDML package read whole."""
    options = _check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _check_bool(progress)
    return _importers().import_idml(
        filepath, source_locale, target_locale, progress=progress, **options
    )


def json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: _Any = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _BaseStructure:
    """A JSON i18n catalogue (with its target files, or multilingual) read whole."""
    options = _check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ), target_filepath)
    _check_bool(progress)
    return _importers().import_json_i18n(
        filepath, source_locale, target_locale, target_filepath, target_filepaths, progress=progress, **options
    )


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]

del annotations  # the future import's name, no part of the API
