"""Streamed reads: each function returns a ``StreamingStructure`` whose header
is known at once and whose units are read as its ``items`` are iterated.

Nothing is collected: memory follows the format's reader, not the size of
the file. ``to_dict`` streams a file's rows; ``write_jsonl`` writes a file's
units as JSON lines. The asynchronous forms are ``tesra.stream.async_``.
"""

from __future__ import annotations

import importlib as _importlib
from collections.abc import Iterable as _Iterable, Iterator as _Iterator
from typing import Any as _Any

from tesra.core.arguments import (
    check_row_options as _check_row_options,
    projection_options as _projection_options,
)
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS as _DEFAULT_DICT_FIELDS,
    DictField as _DictField,
    StringMode as _StringMode,
    TranslationRow as _TranslationRow,
)
from tesra.data.structure import StreamingStructure as _StreamingStructure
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
from tesra.parsers.tmx.models import TmxParseMode as _TmxParseMode

__all__ = [
    "TesraJsonContext",
    "async_",
    "csv",
    "file",
    "tesra",
    "tesra_json",
    "tmx",
    "tmx_parallel",
    "xliff",
    "to_dict",
    "write_jsonl",
    "xlsx",
]


def _importers():
    return _importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use (as in ``tesra.parse``).
__getattr__ = _namespace_resolver(globals(), {
    "async_": ("tesra.stream.async_", None),
    "TesraJsonContext": ("tesra.io.stream_json", "TesraJsonContext"),
    **_tabular_functions(__name__, ("csv", "xlsx")),
    **_office_functions(__name__, "stream"),
    "TmxParallelOptions": ("tesra.parsers.tmx.parallel", "TmxParallelOptions"),
})

# The reading function of every format, each the same shape (see ``tesra._routes.reads``).
globals().update(_reading_functions(__name__))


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
) -> _Iterator[_TranslationRow]:
    """The rows of a file's dictionary projection, read as they are asked for.

    Bad fields or string modes fail now; the file is opened at the first row.
    """
    _check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    if fields is None:
        fields = _DEFAULT_DICT_FIELDS
    return _importers().file_rows(
        filepath, source_language, target_language, domain, fields, strings,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def write_jsonl(
    filepath: _Any,
    output: _Any,
    context: _Iterable[TesraJsonContext | str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """Write the units of ``filepath`` as JSON lines; the path written.

    ``output`` is the file when it has a suffix, else a directory that gets
    the input's name without its suffix plus ".jsonl". Runs its own event
    loop, so it cannot be called from a running one (use ``async_``).
    """
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    import asyncio

    from tesra.stream import async_

    return asyncio.run(async_.write_jsonl(filepath, output, context, **options))


def tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: _TmxParseMode = _TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
) -> _StreamingStructure:
    """A TMX file as a stream whose units are projected on a pool of worker threads."""
    projection = _route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _route("tmx").check_parallel_options(options)
    return _importers().stream_tmx_parallel(
        filepath, source_language, target_language, domain, mode, options, **projection
    )


__all__ += ["po"]


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]

del annotations  # the future import's name, no part of the API
