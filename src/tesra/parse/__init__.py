"""Blocking reads: each function reads one file whole into a ``BaseStructure``.

``file`` detects the format; the per-format functions take the format's own
parameters. Arguments are checked here and handed unchanged to the import
route of the format (``tesra.importers``, loaded by the first call), which
does the reading, the projection of units and the progress display.

The asynchronous forms are ``tesra.parse.async_``; the writers are
``tesra.parse.write``.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterable
from typing import Any

from tesra.core.arguments import check_document_arguments, check_row_options, projection_options
from tesra.core.checks import check_bool, check_str, path_text
from tesra.data.interchange_types import (  # noqa: F401  (reachable from here)
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from tesra.data.structure import BaseStructure
from tesra.parse import async_, write
from tesra._api import namespace_resolver
from tesra._routes.deferred import office_functions, route, tabular_functions
from tesra.types.content import TagSyntax, UnsupportedTagPolicy
from tesra.parsers.po.extraction import PoImportMode
from tesra.parsers.tmx.models import TmxParseMode

__all__ = [
    "file", "files", "tesra", "tesra_json", "tmx", "tmx_parallel", "xliff", "csv", "csv_targets",
    "xlsx", "xlsx_targets", "to_dict", "TmxParseMode", "TmxParallelOptions", "async_", "write",
]


def _importers():
    return importlib.import_module("tesra.importers")


# What a format's route builds is bound on first use: loading this module,
# or reading a file of one format, loads no other format's reader.
__getattr__ = namespace_resolver(globals(), {
    **tabular_functions(__name__, ("csv", "csv_targets", "xlsx", "xlsx_targets")),
    **office_functions(__name__, "read"),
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
) -> BaseStructure:
    """The whole document of a file of any supported format (progress shown)."""
    check_str(filepath)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_file(filepath, **options)


def files(
    filepaths: Iterable[Any],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> list[BaseStructure]:
    """One document per path, in order; paths may be text or path objects."""
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    if isinstance(filepaths, str):
        raise TypeError("filepaths must be a sequence of paths, not a single path")
    return [file(path_text(path), **options) for path in filepaths]


def tesra(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A native text file read whole."""
    check_str(filepath)
    check_bool(progress)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra(filepath, progress=progress, **options)


def tesra_json(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A native JSON document read whole."""
    check_str(filepath)
    check_bool(progress)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_tesra_json(filepath, progress=progress, **options)



def xliff(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """An XLIFF 1.2 or 2.x file read whole; units split by target locale are merged."""
    check_str(filepath)
    check_bool(progress)
    options = projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    )
    return _importers().import_xliff(filepath, progress=progress, **options)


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
) -> list[TranslationRow]:
    """Every row of a file's dictionary projection, as a list."""
    check_row_options(
        source_language, target_language, domain, strings, runtime_placeholders,
        inline_placeholders,
    )
    if fields is None:
        fields = DEFAULT_DICT_FIELDS
    stream = importlib.import_module("tesra.stream")
    return list(stream.to_dict(
        filepath, source_language, target_language, domain, fields=fields, strings=strings,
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
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A TMX file read whole; with ``progress`` off the engine may read it at once."""
    options = route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_bool(progress)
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
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A TMX file read whole, its units projected on a pool of worker threads."""
    projection = route("tmx").check_tmx_arguments(filepath, source_language, target_language, domain, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    route("tmx").check_parallel_options(options)
    check_bool(progress)
    return _importers().import_tmx_parallel(
        filepath, source_language, target_language, domain, mode, options, progress=progress,
        **projection,
    )


def po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = PoImportMode.AUTO,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A gettext catalogue read whole; ``mode`` may be given as its text."""
    options = route("po").check_po_arguments(filepath, source_locale, target_locale, mode, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_bool(progress)
    return _importers().import_po(filepath, source_locale, target_locale, mode=mode, progress=progress, **options)


def po_targets(
    source_filepath: str,
    target_filepaths: Any,
    source_locale: str = "",
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """A source catalogue and one catalogue per target locale (a mapping of
    locale to path), merged into one document with a target per locale."""
    check_str(source_filepath)
    check_str(source_locale)
    check_bool(progress)
    options = projection_options(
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
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """An HTML document read whole."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_bool(progress)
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
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """An IDML package read whole."""
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    check_bool(progress)
    return _importers().import_idml(
        filepath, source_locale, target_locale, progress=progress, **options
    )


def json_i18n(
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
    options = check_document_arguments(filepath, source_locale, target_locale, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ), target_filepath)
    check_bool(progress)
    return _importers().import_json_i18n(
        filepath, source_locale, target_locale, target_filepath, target_filepaths, progress=progress, **options
    )


__all__ += ["html", "json_i18n", "idml"]

__all__ += ["docx", "pptx"]
