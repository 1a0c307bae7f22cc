"""Asynchronous streamed reads: each function returns at once an asynchronous
iterator of a file's (unit id, ``Data``) pairs, read on a worker thread.

``to_dict`` iterates a file's rows the same way; ``write_jsonl`` is a
coroutine that writes a file's units as JSON lines.
"""

from __future__ import annotations

import importlib as _importlib
from collections.abc import Iterable as _Iterable
from typing import Any as _Any, TypeAlias as _TypeAlias

from tesra.core.arguments import (
    check_row_options as _check_row_options,
    projection_options as _projection_options,
)
from tesra.core.checks import check_int as _check_int
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS as _DEFAULT_DICT_FIELDS,
    DictField as _DictField,
    StringMode as _StringMode,
)
from tesra.data.structure import Data as _Data
from tesra.parse import async_ as _parse_async
from tesra.core.namespaces import namespace_resolver as _namespace_resolver
from tesra._routes.deferred import route as _route, tabular_functions as _tabular_functions
from tesra.data.tag_types import (
    TagSyntax as _TagSyntax,
    UnsupportedTagPolicy as _UnsupportedTagPolicy,
)
from tesra.parsers.tmx.models import TmxParseMode as _TmxParseMode

__all__ = [
    "csv", "file", "tesra", "tesra_json", "tmx", "tmx_batches", "xliff", "to_dict", "write_jsonl",
    "xlsx", "po", "html", "idml", "json_i18n", "docx", "pptx",
]

_ExtractItem: _TypeAlias = tuple[str, _Data]

# The reading functions are those of the asynchronous parse API.
file = _parse_async.file
tesra = _parse_async.tesra
tesra_json = _parse_async.tesra_json
tmx = _parse_async.tmx
xliff = _parse_async.xliff
po = _parse_async.po
html = _parse_async.html
idml = _parse_async.idml
json_i18n = _parse_async.json_i18n
docx = _parse_async.docx
pptx = _parse_async.pptx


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
    """The rows of a file's dictionary projection as an asynchronous iterator.

    Everything past the type checks (fields, string mode, detection,
    reading) happens on the worker thread, so its errors come from the
    first step.
    """
    _check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    return _importers().file_rows_async(
        filepath, source_language, target_language, domain,
        _DEFAULT_DICT_FIELDS if fields is None else fields, strings,
        runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def write_jsonl(
    filepath: _Any,
    output: _Any,
    context: _Iterable[_Any] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """A coroutine writing the units of ``filepath`` as JSON lines; its result
    is the path written. The arguments are checked by this call."""
    options = _projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _write_jsonl(filepath, output, context, options)


async def _write_jsonl(filepath: _Any, output: _Any, context: _Any, options: dict) -> _Any:
    stream_json = _importlib.import_module("tesra.io.stream_json")
    return await stream_json.write_tesra_json_stream(filepath, output, context, **options)


def _importers():
    return _importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use (as in ``tesra.parse``).
__getattr__ = _namespace_resolver(globals(), _tabular_functions(__name__, ("csv", "xlsx")))


def tmx_batches(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = 1000,
    mode: _TmxParseMode = _TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: _TagSyntax = _TagSyntax.NATIVE,
    unsupported_tags: _UnsupportedTagPolicy = _UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: _Any = None,
):
    """Lists of up to ``batch_size`` units of a TMX file, as an asynchronous iterator."""
    options = _route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    _check_int(batch_size)
    return _importers().import_tmx_batches_async(
        filepath, source_language, target_language, domain, batch_size=batch_size, mode=mode, **options
    )

del annotations  # the future import's name, no part of the API
