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

from tesra.core.arguments import check_row_options as _check_row_options
from tesra.core.checks import expected_type_error as _expected_type_error
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS as _DEFAULT_DICT_FIELDS,
    DictField as _DictField,
    StringMode as _StringMode,
    TranslationRow as _TranslationRow,
)
from tesra.data.structure import Data as _Data
from tesra.core.namespaces import namespace_resolver as _namespace_resolver
from tesra._routes.reads import reading_functions as _reading_functions
from tesra._routes.deferred import office_functions as _office_functions, tabular_functions as _tabular_functions

__all__ = ["file", "tesra", "tesra_json", "tmx", "xliff", "csv", "xlsx", "to_dict"]

_ExtractItem: _TypeAlias = tuple[str, _Data]


def _importers():
    return _importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use (as in ``tesra.parse``).
__getattr__ = _namespace_resolver(globals(), {
    **_tabular_functions(__name__, ("csv", "xlsx")),
    **_office_functions(__name__, "async"),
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


__all__ += ["po"]


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]

del annotations  # the future import's name, no part of the API
