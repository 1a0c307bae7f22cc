"""Import routes: every input format read whole, streamed, or asynchronously.

Each format has three routes: ``import_<format>`` returns a whole
``BaseStructure``, ``stream_<format>`` a ``StreamingStructure`` read once,
and ``import_<format>_async`` an asynchronous iterator of (unit id, ``Data``)
pairs (an ordinary function that returns at once; reading starts with the
first asynchronous step). ``import_file``, ``stream_file`` and
``import_file_async`` detect the format of a file and take its route with
every format-specific parameter at its default.

This module is the dispatcher on top: the routes themselves live in the
private package ``tesra._routes``, one module per format over one module of
shared helpers, and are bound here under their public names, each format's
module loaded the first time one of its routes is asked for: reading a PO
file loads the PO route alone. The dispatcher looks a route up when it is
called, so it takes whichever routes are bound.

Every route checks its arguments before it touches a file, hands the six
projection options unchanged to ``project_items``, and closes the iterators
and progress bars it opened on every exit.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any

from tesra._routes.common import _NO_PROGRESS, ExtractItem, _check_route, target_unit_as_target
from tesra.core.checks import expected_type_error
from tesra.core.errors import naming_source
from tesra.data.interchange_types import DictField, StringMode, TranslationRow
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.io.inputs import check_regular_file
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

# The routes each format's module binds here, by module.
_ROUTE_MODULES: dict[str, tuple[str, ...]] = {
    "tesra._routes.tmx": (
        "import_tmx", "import_tmx_parallel", "stream_tmx", "stream_tmx_parallel", "import_tmx_async",
        "import_tmx_batches_async", "process_tmx_async",
    ),
    "tesra._routes.tmx_files": ("convert_tmx_to_tmx", "convert_tmx_to_xliff", "convert_tmx_to_csv"),
    "tesra._routes.tesra": (
        "import_tesra", "stream_tesra", "import_tesra_async",
        "import_tesra_json", "stream_tesra_json", "import_tesra_json_async",
    ),
    "tesra._routes.tabular": (
        "import_csv", "stream_csv", "import_csv_async", "import_csv_targets",
        "import_xlsx", "stream_xlsx", "import_xlsx_async", "import_xlsx_targets",
        "convert_csv_to_xliff", "convert_xlsx_to_xliff",
    ),
    "tesra._routes.po": ("import_po", "stream_po", "import_po_async", "import_po_targets"),
    "tesra._routes.xliff": ("import_xliff", "stream_xliff", "import_xliff_async"),
    "tesra._routes.json_i18n": ("import_json_i18n", "stream_json_i18n", "import_json_i18n_async"),
    "tesra._routes.documents": (
        "import_html", "stream_html", "import_html_async", "import_idml", "stream_idml", "import_idml_async",
    ),
    "tesra._routes.office": (
        "import_docx", "stream_docx", "import_docx_async", "import_pptx", "stream_pptx", "import_pptx_async",
    ),
}
_ROUTE_HOMES = {name: module for module, names in _ROUTE_MODULES.items() for name in names}

__all__ = [
    "import_file",
    "stream_file",
    "import_file_async",
    "target_unit_as_target",
    "iter_file_rows",
    "file_rows",
    "file_rows_async",
    *_ROUTE_HOMES,
]


def _bound(name: str) -> Any:
    """The route bound under ``name``, its module loaded now if need be;
    None when this build has none."""
    route = globals().get(name)
    if route is None and name in _ROUTE_HOMES:
        home = _ROUTE_HOMES[name]
        try:
            module = importlib.import_module(home)
        except ModuleNotFoundError as exc:
            if exc.name != home:
                raise
            return None
        route = globals()[name] = getattr(module, name)
    return route


def __getattr__(name: str) -> Any:
    route = _bound(name) if name in _ROUTE_HOMES else None
    if route is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return route


def __dir__() -> list[str]:
    return sorted({*globals(), *_ROUTE_HOMES})

# --- dispatch by detected format ------------------------------------------

# Compared in this order with the detected format (a text enumeration);
# each format's routes are named after it.
_DISPATCH: tuple[tuple[str, str], ...] = tuple((name, name) for name in (
    "tesra", "tesra_json", "tmx", "xliff", "csv", "xlsx", "docx", "pptx", "html", "po", "json_i18n", "idml",
))


def detect_format(filepath: str | os.PathLike[str]) -> Any:
    """The detected input format of ``filepath``; the detector loads with the first call."""
    return importlib.import_module("tesra.format_detection").detect_format(filepath)


def _refuse_special_file(filepath: str | os.PathLike[str]) -> None:
    """A missing file, a FIFO, a device or a directory is refused with an
    ``OSError`` before detection looks at it (which would call it
    undetectable, a ``ValueError`` that hides the cause)."""
    check_regular_file(filepath)


def _route(prefix: str, suffix: str, filepath: str) -> Any:
    """The route of ``filepath``'s detected format, looked up at call time."""
    _refuse_special_file(filepath)
    detected = detect_format(filepath)
    for member, name in _DISPATCH:
        if detected == member:
            route = _bound(f"{prefix}{name}{suffix}")
            if route is None:
                raise NotImplementedError(
                    f"reading {name} files is not available in this build: {filepath[:400]}"
                )
            return route
    raise ValueError(f"Unsupported input format: {filepath}")


def import_file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """The whole document of a file of any input format (progress bar on)."""
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    read = _route("import_", "", filepath)
    # A fault found after the reader (a unit's projection) is told with the
    # file too, as the reader's own faults are.
    with naming_source(filepath):
        return read(filepath, **options)


def stream_file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A file of any input format as a stream."""
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _route("stream_", "", filepath)(filepath, **options)


def import_file_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a file of any input format as an asynchronous iterator.

    The format is detected by this call, so an undetectable file fails here.
    """
    options = _check_route(filepath, _NO_PROGRESS, (
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
        placeholder_syntaxes,
    ))
    return _route("import_", "_async", filepath)(filepath, **options)


# --- a file as dictionary rows -------------------------------------------------

_TABULAR_IMPORTERS = {
    "csv": "stream_csv",
    "xlsx": "stream_xlsx",
    "docx": "stream_docx",
    "pptx": "stream_pptx",
    "html": "stream_html",
    "po": "stream_po",
    "json_i18n": "stream_json_i18n",
    "idml": "stream_idml",
}


def _open_streaming_document(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    *,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> StreamingStructure:
    """``filepath`` opened by the streaming route of its detected format, with
    the languages that route takes; the route is looked up at the call."""
    path = os.fsdecode(os.fspath(filepath))
    _refuse_special_file(filepath)
    input_format = detect_format(filepath)
    options = dict(
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    value = str(input_format)
    if value == "tesra":
        document = _bound("stream_tesra")(path, **options)
    elif value == "tesra_json":
        document = _bound("stream_tesra_json")(path, **options)
    elif value == "xliff":
        document = _bound("stream_xliff")(path, **options)
    elif value == "tmx":
        document = _bound("stream_tmx")(
            path,
            source_language=source_language or None,
            target_language=None,
            domain=domain or None,
            **options,
        )
    elif value in _TABULAR_IMPORTERS:
        importer = _bound(_TABULAR_IMPORTERS[value])
        if importer is None:
            raise NotImplementedError(
                f"reading {value} files is not available in this build: {path[:400]}"
            )
        document = importer(path, source_language, target_language or None, **options)
    else:
        raise ValueError(f"Unsupported input format for dictionary projection: {value}")
    if type(document) is not StreamingStructure:
        raise expected_type_error("tesra.data.structure.StreamingStructure", document)
    return document


def iter_file_rows(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    fields: tuple[DictField, ...],
    strings: StringMode,
    *,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable | None = None,
) -> Iterator[TranslationRow]:
    """The rows of a file, detected and streamed; nothing is read before the first row."""
    if not isinstance(filepath, (str, os.PathLike)):
        raise expected_type_error("str or os.PathLike", filepath)
    from tesra.data.dict_projection import _check_row_args

    _check_row_args(fields, strings, source_language, target_language, domain)
    for flag in (runtime_placeholders, inline_placeholders):
        if type(flag) is not bool:
            raise expected_type_error("bool", flag)
    return _file_rows(
        filepath,
        source_language,
        target_language,
        domain,
        fields,
        strings,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def file_rows(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    fields: Iterable[DictField | str],
    strings: StringMode | str,
    *,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable | None = None,
) -> Iterator[TranslationRow]:
    """The rows of ``iter_file_rows``, with fields and the string mode given by
    member or by name: a bad one fails now, the file is opened at the first row."""
    from tesra.data.dict_projection import normalize_fields, normalize_string_mode

    return iter_file_rows(
        filepath, source_language, target_language, domain, normalize_fields(fields),
        normalize_string_mode(strings), runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes,
    )


# Rows cross from the worker thread to the event loop in groups of this many.
_ROW_GROUP = 256


def file_rows_async(
    filepath: Any, source_language: Any, target_language: Any, domain: Any, fields: Iterable[Any],
    strings: Any, **options: Any,
) -> Any:
    """The rows of ``file_rows`` as an asynchronous iterator: everything (the
    fields, the string mode, detection, reading) happens on the worker
    thread, so its errors come from the first step (the fields are taken as
    a tuple now)."""
    fields = tuple(fields)
    bridge = importlib.import_module("tesra.parsers.async_bridge")

    def rows() -> Iterator[TranslationRow]:
        return file_rows(filepath, source_language, target_language, domain, fields, strings, **options)

    return bridge.AsyncExtractionBridge(rows, batch_size=_ROW_GROUP)


def _file_rows(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    fields: tuple[DictField, ...],
    strings: StringMode,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> Iterator[TranslationRow]:
    document = _open_streaming_document(
        filepath,
        source_language,
        target_language,
        domain,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    from tesra.data.dict_projection import _structure_rows

    rows = _structure_rows(document, source_language, target_language, domain, fields, strings)
    try:
        yield from rows
    finally:
        rows.close()
