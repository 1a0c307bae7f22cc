"""Streamed reads: each function returns a ``StreamingStructure`` whose header
is known at once and whose units are read as its ``items`` are iterated.

Nothing is collected: memory follows the format's reader, not the size of
the file. ``to_dict`` streams a file's rows; ``write_jsonl`` writes a file's
units as JSON lines. The asynchronous forms are ``tesra.stream.async_``.
"""

from __future__ import annotations

import asyncio
import importlib
from collections.abc import Iterable, Iterator
from typing import Any

from tesra.core.arguments import check_document_arguments, check_row_options, projection_options
from tesra.core.checks import check_str
from tesra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode, TranslationRow
from tesra.data.structure import StreamingStructure
from tesra.io.stream_json import TesraJsonContext
from tesra.stream import async_
from tesra._api import namespace_resolver
from tesra._routes.deferred import office_functions, route, tabular_functions
from tesra.types.content import TagSyntax, UnsupportedTagPolicy
from tesra.parsers.po.extraction import PoImportMode
from tesra.parsers.tmx.models import TmxParseMode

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
    return importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use (as in ``tesra.parse``).
__getattr__ = namespace_resolver(globals(), {
    **tabular_functions(__name__, ("csv", "xlsx")),
    **office_functions(__name__, "stream"),
    "TmxParallelOptions": ("tesra.parsers.tmx.parallel", "TmxParallelOptions"),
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
) -> StreamingStructure:
    """A file of any supported format as a stream."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().stream_file(filepath, **options)


def tesra(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A native text file as a stream."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().stream_tesra(filepath, **options)


def tesra_json(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A native JSON document as a stream."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().stream_tesra_json(filepath, **options)



def xliff(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """An XLIFF file as a stream; its header is read now."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().stream_xliff(filepath, **options)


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
) -> Iterator[TranslationRow]:
    """The rows of a file's dictionary projection, read as they are asked for.

    Bad fields or string modes fail now; the file is opened at the first row.
    """
    check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    if fields is None:
        fields = DEFAULT_DICT_FIELDS
    projection = importlib.import_module("tesra.data.dict_projection")
    normalized_fields = projection.normalize_fields(fields)
    normalized_strings = projection.normalize_string_mode(strings)
    return _importers().iter_file_rows(
        filepath, source_language, target_language, domain, normalized_fields,
        normalized_strings, runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes,
    )


def write_jsonl(
    filepath: Any,
    output: Any,
    context: Iterable[TesraJsonContext | str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
):
    """Write the units of ``filepath`` as JSON lines; the path written.

    ``output`` is the file when it has a suffix, else a directory that gets
    the input's name without its suffix plus ".jsonl". Runs its own event
    loop, so it cannot be called from a running one (use ``async_``).
    """
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return asyncio.run(async_.write_jsonl(filepath, output, context, **options))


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
) -> StreamingStructure:
    """A TMX file as a stream; the header is read now, the units as they are iterated."""
    options = route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().stream_tmx(filepath, source_language, target_language, domain, mode, **options)


def tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A TMX file as a stream whose units are projected on a pool of worker threads."""
    projection = route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    route("tmx").check_parallel_options(options)
    return _importers().stream_tmx_parallel(
        filepath, source_language, target_language, domain, mode, options, **projection
    )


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
) -> StreamingStructure:
    """A gettext catalogue as a stream; the file is opened by this call."""
    options = route("po").check_po_arguments(filepath, source_locale, target_locale, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().stream_po(filepath, source_locale, target_locale, mode=mode, **options)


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
) -> StreamingStructure:
    """An HTML document as a stream; the file is read up to its first unit by this call."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().stream_html(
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
) -> StreamingStructure:
    """An IDML package as a stream; the package is opened by this call."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _importers().stream_idml(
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
) -> StreamingStructure:
    """A JSON i18n catalogue as a stream; the file is opened by this call."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ), target_filepath)
    return _importers().stream_json_i18n(
        filepath, source_locale, target_locale, target_filepath, target_filepaths, **options
    )


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]
