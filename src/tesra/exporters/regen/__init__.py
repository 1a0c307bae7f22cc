"""Regeneration: an original document rewritten with a document's translations.

One blocking and one asynchronous entry per original format. XLIFF,
TMX, PO, CSV and XLSX originals are rewritten here, record by record, each
record finding its unit under the id the format's reader gave it; JSON
i18n, HTML, IDML, DOCX and PPTX are handed to those formats' writers. Every
output goes through the atomic output: a failed or cancelled run leaves the
output path as it was.
"""

from __future__ import annotations

import contextlib
import importlib
import threading
from collections.abc import AsyncIterator
from typing import Any

from tesra.core.checks import path_text
from tesra.core.errors import refused_text_errors
from tesra.core.forwarding import checked, checked_coroutine
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.core.write_arguments import WRITE_CHECKS, check_office_result
from tesra.export_projection import prepare_export_document
from tesra.io.atomic import run_cancellable_export, run_in_worker

__all__ = [
    f"regen_{word}{suffix}"
    for word in ("csv", "xlsx", "xliff", "tmx", "po", "json_i18n", "html", "idml", "docx", "pptx")
    for suffix in ("", "_async")
]

_check = checked(WRITE_CHECKS)
_check_async = checked_coroutine(WRITE_CHECKS)


def _worker(module: str, name: str) -> Any:
    """A regeneration routine of this package; a unit its preparation refuses
    is told with the output (the routine's third argument) and the unit.
    Its module is loaded where it runs: on the worker thread of a coroutine
    form, the loop keeps running while the first call loads it."""

    def work(*args: Any, **kwargs: Any) -> Any:
        routine = getattr(importlib.import_module(f"tesra.exporters.regen.{module}"), name)
        output = kwargs["output_path"] if "output_path" in kwargs else args[2]
        with refused_text_errors(path_text(output)):
            return routine(*args, **kwargs)

    return work


def _writer(module: str, name: str, label: str) -> Any:
    """A format writer of another part of the package, or a clear error when it is not there."""
    try:
        if module in ("docx", "pptx"):
            importlib.import_module("tesra.office")
        return getattr(importlib.import_module(f"tesra.exporters.{module}"), name)
    except (ImportError, AttributeError):
        raise RuntimeError(f"{label} regeneration is unavailable: the {label} writer is not installed") from None


# Every regenerator of a document that is not itself a translation file
# (a table, a page, a package) is given a stream of an XLIFF of several
# target languages with each unit holding all of them, as a whole read
# gives it: it then decides by the whole file's languages, whatever the
# route, and never takes a unit's first language for its only one. (The
# interchange, PO and JSON regenerators join them at their own step.)


def _languages_joined(document: Any, cancellation: Any = None) -> Any:
    """``joined_languages`` (its module loaded where it is first asked for)."""
    from tesra.exporters.regen.language_files import joined_languages

    return joined_languages(document, cancellation)


@contextlib.asynccontextmanager
async def _languages_joined_async(document: Any) -> AsyncIterator[Any]:
    """``_languages_joined`` for a coroutine: a stream's look ahead runs on a
    worker thread, and cancelling the await stops it."""
    if type(document) is not StreamingStructure:
        yield document
        return
    cancellation = threading.Event()
    with contextlib.ExitStack() as stack:
        yield await run_in_worker(lambda: stack.enter_context(_languages_joined(document, cancellation)),
                                  on_cancel=cancellation.set)


# -- own workers -------------------------------------------------------------------------


def _table_options(**options: Any) -> dict[str, Any]:
    return options


@_check
def regen_csv(
    document, original_filepath, output_path, *, target_locale=None, source_locale="",
    header_mode="auto", include_header_as_data=False, source_column="auto",
    target_column="auto", target_columns=None, id_column="auto", status_column="auto",
    comment_column="auto", preserve_extra_columns=True, strict_language_headers=True,
    resolve_placeholders=True,
) -> None:
    """Regenerate a CSV original with the document's translations in its target columns."""
    options = dict(locals())
    with _languages_joined(document) as options["document"]:
        _worker("tables", "regen_csv_file")(**options, cancellation=None)


@_check_async
async def regen_csv_async(
    document, original_filepath, output_path, *, target_locale=None, source_locale="",
    header_mode="auto", include_header_as_data=False, source_column="auto",
    target_column="auto", target_columns=None, id_column="auto", status_column="auto",
    comment_column="auto", preserve_extra_columns=True, strict_language_headers=True,
    resolve_placeholders=True,
) -> None:
    """``regen_csv`` on a worker thread; cancelling the await stops it cleanly."""
    options = dict(locals())
    work = _worker("tables", "regen_csv_file")
    async with _languages_joined_async(document) as options["document"]:
        await run_cancellable_export(lambda cancellation: work(**options, cancellation=cancellation))


@_check
def regen_xlsx(
    document, original_filepath, output_path, *, target_locale=None, source_locale="",
    header_mode="auto", include_header_as_data=False, source_column="auto",
    target_column="auto", target_columns=None, id_column="auto", status_column="auto",
    comment_column="auto", sheet_name="", sheet_index=0, preserve_extra_columns=True,
    strict_language_headers=True, resolve_placeholders=True,
) -> None:
    """Regenerate one sheet of an XLSX original with the document's translations."""
    options = dict(locals())
    with _languages_joined(document) as options["document"]:
        _worker("xlsx", "regen_xlsx_file")(**options, cancellation=None)


@_check_async
async def regen_xlsx_async(
    document, original_filepath, output_path, *, target_locale=None, source_locale="",
    header_mode="auto", include_header_as_data=False, source_column="auto",
    target_column="auto", target_columns=None, id_column="auto", status_column="auto",
    comment_column="auto", sheet_name="", sheet_index=0, preserve_extra_columns=True,
    strict_language_headers=True, resolve_placeholders=True,
) -> None:
    """``regen_xlsx`` on a worker thread; cancelling the await stops it cleanly."""
    options = dict(locals())
    work = _worker("xlsx", "regen_xlsx_file")
    async with _languages_joined_async(document) as options["document"]:
        await run_cancellable_export(lambda cancellation: work(**options, cancellation=cancellation))


def _located(word: str, module: str, function: str, doc: str) -> tuple[Any, Any]:
    def blocking(document, original_filepath, output_path, *, target_locale=None,
                 resolve_placeholders=True) -> None:
        _worker(module, function)(
            document, original_filepath, output_path, target_locale=target_locale,
            resolve_placeholders=resolve_placeholders, cancellation=None,
        )

    async def asynchronous(document, original_filepath, output_path, *, target_locale=None,
                           resolve_placeholders=True) -> None:
        work = _worker(module, function)
        await run_cancellable_export(lambda cancellation: work(
            document, original_filepath, output_path, target_locale=target_locale,
            resolve_placeholders=resolve_placeholders, cancellation=cancellation,
        ))

    for made, suffix in ((blocking, ""), (asynchronous, "_async")):
        made.__name__ = made.__qualname__ = f"regen_{word}{suffix}"
        made.__doc__ = doc if not suffix else f"``regen_{word}`` on a worker thread; cancelling the await stops it cleanly."
    return _check(blocking), _check_async(asynchronous)


regen_xliff, regen_xliff_async = _located(
    "xliff", "interchange", "regen_xliff_file",
    "Regenerate an XLIFF (1.2 or 2) original with the document's targets.",
)
regen_tmx, regen_tmx_async = _located(
    "tmx", "interchange", "regen_tmx_file",
    "Regenerate a TMX original: the segments of its target-language variants replaced.",
)
regen_po, regen_po_async = _located(
    "po", "po", "regen_po_file",
    "Regenerate a PO catalogue: the msgstr lines of translated entries replaced, all else kept.",
)


# -- handed on ---------------------------------------------------------------------------


# The formats whose units hold no code element of a file: their
# placeholders are found in their text.
_WITHOUT_ELEMENTS = frozenset({"json_i18n", "po"})


def _json_prepared(document: Any, resolve_placeholders: bool) -> Any:
    """The units a JSON catalogue takes, prepared as they are read; a stream
    of an XLIFF of several languages with its whole file's header, and able
    to be read again, so that the regeneration joins each unit's languages
    as a whole read does."""
    from tesra.parsers.interchange import settle_stream_header

    settle_stream_header(document)
    from tesra.exporters.regen.code_traces import codes_as_contents, elements_as_contents

    # The original holds its placeholders as plain text: every code comes
    # back as what it stands for before the tokens are resolved or kept (a
    # translation's tokens are numbered in its own order, not the source's;
    # resolved, each placeholder found in a text is that text already).
    if not resolve_placeholders:
        before = codes_as_contents
    elif document.extensions.get("input_format") in _WITHOUT_ELEMENTS:
        before = None  # no unit of such a file holds a code element
    else:
        before = elements_as_contents
    return prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True,
                                   before=before, read_again=True)


@_check
def regen_json_i18n(
    document, original_filepath, output_path, *, target_locale=None, indent=2,
    resolve_placeholders=True,
) -> None:
    """Regenerate a JSON i18n catalogue, keeping its structure and member order."""
    from tesra.exporters.json_i18n_regen import regenerate_json_i18n

    prepared = _json_prepared(document, resolve_placeholders)
    with refused_text_errors(path_text(output_path)):
        regenerate_json_i18n(prepared, original_filepath, output_path, target_locale=target_locale, indent=indent,
                             whole=type(document) is BaseStructure)


@_check_async
async def regen_json_i18n_async(
    document, original_filepath, output_path, *, target_locale=None, indent=2,
    resolve_placeholders=True,
) -> None:
    """``regen_json_i18n`` on a worker thread; cancelling the await stops it cleanly."""
    # Loaded on a worker thread: the first call's import would hold up the loop.
    regenerator = await run_in_worker(importlib.import_module, "tesra.exporters.json_i18n_regen")
    prepared = await run_in_worker(_json_prepared, document, resolve_placeholders)
    with refused_text_errors(path_text(output_path)):
        await regenerator.regenerate_json_i18n_async(
            prepared, original_filepath, output_path, target_locale=target_locale, indent=indent,
            whole=type(document) is BaseStructure,
        )


@_check
def regen_html(document, original_filepath, output_path, *, resolve_placeholders=True) -> None:
    """Regenerate an HTML original through the HTML writer."""
    write = _writer("html", "export_html", "HTML")
    with _languages_joined(document) as document:
        write(
            document, output_path, source_html=original_filepath, resolve_placeholders=resolve_placeholders
        )


@_check_async
async def regen_html_async(document, original_filepath, output_path, *, resolve_placeholders=True) -> None:
    """``regen_html`` through the HTML writer's asynchronous form."""
    write = _writer("html", "export_html_async", "HTML")
    async with _languages_joined_async(document) as document:
        await write(
            document, output_path, source_html=original_filepath, resolve_placeholders=resolve_placeholders
        )


@_check
def regen_idml(document, original_filepath, output_path, *, resolve_placeholders=True) -> None:
    """Regenerate an IDML package through the IDML writer."""
    write = _writer("idml", "export_idml", "IDML")
    with _languages_joined(document) as document:
        write(
            document, output_path, source_idml=original_filepath, resolve_placeholders=resolve_placeholders
        )


@_check_async
async def regen_idml_async(document, original_filepath, output_path, *, resolve_placeholders=True) -> None:
    """``regen_idml`` through the IDML writer's asynchronous form."""
    write = _writer("idml", "export_idml_async", "IDML")
    async with _languages_joined_async(document) as document:
        await write(
            document, output_path, source_idml=original_filepath, resolve_placeholders=resolve_placeholders
        )


@_check
def regen_docx(document, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True) -> Any:
    """Regenerate a DOCX package; returns the office export result."""
    write = _writer("docx", "export_docx", "DOCX")
    with _languages_joined(document) as document:
        return write(
            document, output_path, source_docx=original_filepath, target_locale=target_locale,
            resolve_placeholders=resolve_placeholders,
        )


@_check_async
async def regen_docx_async(
    document, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True
) -> Any:
    """``regen_docx`` through the office backend's asynchronous form."""
    write = _writer("docx", "export_docx_async", "DOCX")
    async with _languages_joined_async(document) as document:
        return check_office_result(await write(
            document, output_path, source_docx=original_filepath, target_locale=target_locale,
            resolve_placeholders=resolve_placeholders,
        ))


@_check
def regen_pptx(
    document, original_filepath, output_path, *, target_locale=None, options=None, resolve_placeholders=True
) -> Any:
    """Regenerate a PPTX package; returns the office export result."""
    write = _writer("pptx", "export_pptx", "PPTX")
    with _languages_joined(document) as document:
        return write(
            document, output_path, source_pptx=original_filepath, target_locale=target_locale,
            options=options, resolve_placeholders=resolve_placeholders,
        )


@_check_async
async def regen_pptx_async(
    document, original_filepath, output_path, *, target_locale=None, options=None, resolve_placeholders=True
) -> Any:
    """``regen_pptx`` through the office backend's asynchronous form."""
    write = _writer("pptx", "export_pptx_async", "PPTX")
    async with _languages_joined_async(document) as document:
        return check_office_result(await write(
            document, output_path, source_pptx=original_filepath, target_locale=target_locale,
            options=options, resolve_placeholders=resolve_placeholders,
        ))
