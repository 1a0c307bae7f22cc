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
from tesra.core.namespaces import namespace_resolver as _namespace_resolver
from tesra._routes.reads import reading_functions as _reading_functions
from tesra._routes.deferred import (
    office_functions as _office_functions,
    route as _route,
    tabular_functions as _tabular_functions,
)
from tesra.data.tag_types import (
    TagSyntax as _TagSyntax,
    UnsupportedTagPolicy as _UnsupportedTagPolicy,
)
from tesra.parsers.tmx.models import TmxParseMode

__all__ = [
    "file", "files", "tesra", "tesra_json", "tmx", "tmx_parallel", "xliff", "csv", "csv_targets",
    "xlsx", "xlsx_targets", "to_dict", "TmxParseMode", "TmxParallelOptions", "async_", "write",
]


def _importers():
    return _importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use: loading this module,
# or reading a file of one format, loads no other format's reader, and the
# asynchronous forms and the writers load when first named.
__getattr__ = _namespace_resolver(globals(), {
    "async_": ("tesra.parse.async_", None),
    "write": ("tesra.parse.write", None),
    **_tabular_functions(__name__, ("csv", "csv_targets", "xlsx", "xlsx_targets")),
    **_office_functions(__name__, "read"),
    "TmxParallelOptions": ("tesra.parsers.tmx.parallel", "TmxParallelOptions"),
})

# The reading function of every format, each the same shape (see ``tesra._routes.reads``).
globals().update(_reading_functions(__name__))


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


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]

del annotations  # the future import's name, no part of the API
