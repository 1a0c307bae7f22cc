"""The office backend: the one entry for reading and writing DOCX and PPTX.

For every call it chooses between the outside worker and the in-process
engine (``TESRA_OFFICE_BACKEND=python`` forces the latter; otherwise the
worker is used whenever its executable is there). Around the engine it
stages the source, adds adjacent context, projects the units and builds the
document; on export it spools the translations, rewrites a copy of the
source package and delivers it whole through the package's atomic output,
or as one set of per-locale packages committed together.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import zipfile
import zlib
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from tqdm import tqdm

from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error, path_text, shown
from tesra.core.untranslated import Untranslated
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.data.targets import StreamingTargetSplit, select_target
from tesra.export_projection import prepare_export_document
from tesra.io.atomic import (
    atomic_output_path,
    commit_staged_outputs,
    raise_if_cancelled,
    run_cancellable_export,
)
from tesra.io.filenames import LocaleFilenameError, locale_output_names
from tesra.io.temporaries import PrivateDirectory
from tesra.office.errors import (
    OfficeError,
    OfficePackageError,
    OfficeReinsertionError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
)
from tesra.office.extract import *  # noqa: F401,F403  (the reader's names live here too)
from tesra.office.extract import (
    ExtractItem,
    _check_kind,
    _iter_extract_units,
    _with_adjacent_context,
    _with_adjacent_context_items,
)
from tesra.office.models import OfficeExportResult
from tesra.office.native import attach_native_office_items
from tesra.office.options import OfficeExportOptions, OfficeImportOptions, OfficeValidationMode
from tesra.office.package import *  # noqa: F401,F403
from tesra.office.package import (
    _COPY_BUFFER_BYTES,
    _materialize_source,
    _open_package,
    _preflight_zip,
)
from tesra.office.rewrite import *  # noqa: F401,F403
from tesra.office.rewrite import _rewrite_package, told_codes_left
from tesra.office.runtime import load_runtime_info, worker_available
from tesra.office.spool import *  # noqa: F401,F403
from tesra.office.spool import _translation_items_for, _TranslationSpool
from tesra.parsers.async_bridge import AsyncExtractionBridge
from tesra.parsers.projection import project_items
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "OfficeBackend", "import_docx", "import_pptx", "stream_docx", "stream_pptx",
    "import_docx_async", "import_pptx_async", "export_docx", "export_pptx",
    "export_docx_async", "export_pptx_async",
]

_NATIVE_SYNTAX = {"docx": TagSyntax.DOCX, "pptx": TagSyntax.PPTX}


def _worker() -> Any:
    # The worker client is loaded only when a worker is used.
    import importlib

    return importlib.import_module("tesra.office.process")


def _use_worker() -> bool:
    if os.environ.get("TESRA_OFFICE_BACKEND", "").lower() == "python":
        return False
    return worker_available()


def _check_import_options(options: object) -> OfficeImportOptions:
    if options is None:
        return OfficeImportOptions()
    if isinstance(options, OfficeImportOptions):
        return options
    raise expected_type_error("tesra.office.options.OfficeImportOptions or None", options)


def _check_export_options(options: object) -> OfficeExportOptions:
    if options is None:
        return OfficeExportOptions()
    if isinstance(options, OfficeExportOptions):
        return options
    raise expected_type_error("tesra.office.options.OfficeExportOptions or None", options)


def _check_projection(include_tags: object, tag_syntax: object, unsupported_tags: object,
                      runtime_placeholders: object, inline_placeholders: object) -> None:
    check_bool(include_tags)
    if not isinstance(tag_syntax, TagSyntax):
        raise expected_type_error("tesra.types.content.TagSyntax", tag_syntax)
    if not isinstance(unsupported_tags, UnsupportedTagPolicy):
        raise expected_type_error("tesra.types.content.UnsupportedTagPolicy", unsupported_tags)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)


def _project_office_items(items: Any, *, file_format: str, include_tags: bool,
                          tag_syntax: TagSyntax, unsupported_tags: UnsupportedTagPolicy,
                          runtime_placeholders: bool, inline_placeholders: bool,
                          placeholder_syntaxes: Any) -> Iterator[ExtractItem]:
    native = _NATIVE_SYNTAX.get(file_format)
    if native is None:
        raise OfficeUnsupportedPackageError(f"Unsupported Office format: {file_format}")
    return project_items(
        items, include_tags=include_tags, tag_syntax=tag_syntax, native_syntax=native,
        unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes,
    )


def _document_extensions(file_format: str, fingerprint: str, source_file: str) -> dict:
    runtime = load_runtime_info()
    extensions = {
        "input_format": file_format,
        "office.worker_version": runtime.worker_version,
        "office.protocol_version": f"{runtime.protocol_major}.{runtime.protocol_minor}",
    }
    if fingerprint:
        extensions["office.source_fingerprint"] = fingerprint
    if source_file:
        extensions["source_file"] = source_file
    if runtime.openxml_sdk_version:
        extensions["office.openxml_sdk_version"] = runtime.openxml_sdk_version
    return extensions


def _base_language(locale: str | None) -> str | None:
    if not locale:
        return None
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _source_text(source: Any) -> str:
    return os.fspath(source) if isinstance(source, (str, os.PathLike)) else ""


# What the ZIP reader raises for a damaged archive or entry.
_ZIP_ERRORS = (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError)


def _naming_package(exc: OfficeError, path: str, lead: str | None = None) -> OfficeError:
    """``exc`` as the same class concerning the file ``path``, its message
    led by ``lead``, by default that file ("<path>: <message>"; as it is
    when ``path`` is "", no file)."""
    if lead is None:
        lead = shown(path) if path else ""
    named = type(exc)(f"{lead}: {exc}" if lead else str(exc))
    named.path = path
    return named.with_traceback(exc.__traceback__)


@contextlib.contextmanager
def _package_errors(source: Any) -> Iterator[None]:
    """The ZIP reader's own errors as an office package error naming the
    source, and every office failure (the package checks' refusals, made on
    the staged copy the user does not know, the worker's failures, the
    reinsertion's and validation's refusals) led by the source's path."""
    try:
        yield
    except _ZIP_ERRORS as exc:
        path = _source_text(source)
        name = path or "given as " + ("bytes" if type(source) is bytes else "a stream")
        error = OfficePackageError(f"Damaged or invalid Office package {name}: {exc}")
        error.path = path
        raise error from None
    except OfficeError as exc:
        if exc.path is not None:
            raise
        raise _naming_package(exc, _source_text(source)) from None


@contextlib.contextmanager
def _writing_errors(source: Any, output: Any) -> Iterator[None]:
    """Office failures of writing to the file ``output`` (refused
    translations or locales, a damaged package written) led by both files:
    "<source> written as <output>: <message>", concerning the output. A
    refusal of the source package met while it is rewritten stays the
    source's (``_package_errors``)."""
    try:
        yield
    except OfficeError as exc:
        if (exc.path is not None or isinstance(exc, OfficePackageError)
                or not isinstance(output, (str, os.PathLike))):
            raise
        source_name = _source_text(source)
        output_name = os.fspath(output)
        lead = f"{shown(source_name)} written as " if source_name else ""
        raise _naming_package(exc, output_name, lead + shown(output_name)) from None


def _progress(items: Any, file_format: str) -> Any:
    return tqdm(items, desc=f"Parsing {file_format.upper()}", unit="units")


# --- imports ------------------------------------------------------------------


def _extraction(source: Any, file_format: str, source_locale: str, target_locale: str | None,
                options: OfficeImportOptions, projection: dict, *, migratory: bool = False
                ) -> Iterator[ExtractItem]:
    with _package_errors(source), _materialize_source(source, "." + file_format, options) as staged:
        if _use_worker():
            worker = _worker()
            units = worker.extract_with_worker_iter(
                staged.path, file_format, source_locale, target_locale, options)
            if migratory:
                units = worker._migratory(units)
            items = _with_adjacent_context_items(units, staged.fingerprint)
        else:
            items = _with_adjacent_context(
                _iter_extract_units(staged.path, file_format, staged.fingerprint, options))
        projected = _project_office_items(items, file_format=file_format, **projection)
        try:
            yield from projected
        finally:
            projected.close()


class OfficeBackend:
    """Reads and writes DOCX and PPTX through the worker or in process; keeps no state."""

    def extract(self, source: Any, file_format: str, source_locale: str,
                target_locale: str | None, options: OfficeImportOptions | None = None, *,
                _migratory: bool = False, include_tags: bool = False, tag_syntax: TagSyntax = TagSyntax.NATIVE,
                unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
                runtime_placeholders: bool = True, inline_placeholders: bool = True,
                placeholder_syntaxes: Any = None) -> Iterator[ExtractItem]:
        check_str(file_format)
        check_str(source_locale)
        check_optional_str(target_locale)
        _check_import_options(options)
        _check_projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                          inline_placeholders)
        projection = dict(
            include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        return _extraction(source, file_format, source_locale, target_locale,
                           _check_import_options(options), projection, migratory=_migratory)

    def stream(self, source: Any, file_format: str, source_locale: str,
               target_locale: str | None, options: OfficeImportOptions | None = None,
               progress: bool = False, **projection: Any) -> StreamingStructure:
        check_bool(progress)
        options = _check_import_options(options)
        items: Any = self.extract(source, file_format, source_locale, target_locale, options,
                                  **projection)
        if progress:
            items = _progress(items, file_format)
        document = StreamingStructure(
            source_locale=source_locale, target_locale=target_locale, items=items,
            source_language=_base_language(source_locale),
            target_language=_base_language(target_locale),
            extensions=_document_extensions(file_format, "", _source_text(source)),
        )
        if not progress:
            attach_native_office_items(document)
        return document

    def extract_async(self, source: Any, file_format: str, source_locale: str,
                      target_locale: str | None, options: OfficeImportOptions | None = None,
                      **projection: Any) -> AsyncExtractionBridge:
        check_str(file_format)
        check_str(source_locale)
        check_optional_str(target_locale)
        _check_import_options(options)
        # The bridge advances the extraction on whichever pool thread runs
        # its next window.
        return AsyncExtractionBridge(lambda: self.extract(
            source, file_format, source_locale, target_locale, options, _migratory=True,
            **projection))

    def import_document(self, source: Any, file_format: str, source_locale: str,
                        target_locale: str | None, options: OfficeImportOptions | None = None,
                        progress: bool = True, *, include_tags: bool = False,
                        tag_syntax: TagSyntax = TagSyntax.NATIVE,
                        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
                        runtime_placeholders: bool = True, inline_placeholders: bool = True,
                        placeholder_syntaxes: Any = None) -> BaseStructure:
        check_str(file_format)
        check_str(source_locale)
        check_optional_str(target_locale)
        check_bool(progress)
        _check_projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                          inline_placeholders)
        options = _check_import_options(options)
        projection = dict(
            include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        with _package_errors(source), \
                _materialize_source(source, "." + file_format, options) as staged:
            if _use_worker():
                fingerprint, units = _worker().extract_with_worker(
                    staged.path, file_format, source_locale, target_locale, options)
                # The same units as in process: with their neighbours and a
                # fingerprint (the staged source's when the worker gave none).
                fingerprint = fingerprint or staged.fingerprint
                items: Any = _with_adjacent_context_items(iter(units), fingerprint)
            else:
                fingerprint = staged.fingerprint
                items = _with_adjacent_context(
                    _iter_extract_units(staged.path, file_format, fingerprint, options))
            projected = _project_office_items(items, file_format=file_format, **projection)
            data: dict = {}
            try:
                for unit_id, unit in tqdm(projected, desc=f"Parsing {file_format.upper()}",
                                          unit="units", disable=not progress):
                    data[unit_id] = unit
            finally:
                projected.close()
            # A copy staged from bytes or a stream is gone when this returns,
            # so only a caller's own path is recorded as the source file.
            return BaseStructure(
                source_locale=source_locale, target_locale=target_locale, data=data,
                source_language=_base_language(source_locale),
                target_language=_base_language(target_locale),
                extensions=_document_extensions(file_format, fingerprint, _source_text(source)),
            )

    def reinsert(self, document: Any, output: Any, file_format: str, source_document: Any = None,
                 target_locale: str | None = None, options: OfficeExportOptions | None = None,
                 *, resolve_placeholders: bool = True, _cancellation: Any = None
                 ) -> OfficeExportResult:
        if type(document) not in (BaseStructure, StreamingStructure):
            raise expected_type_error(
                "tesra.data.structure.BaseStructure or tesra.data.structure.StreamingStructure",
                document)
        check_str(file_format)
        check_optional_str(target_locale)
        check_bool(resolve_placeholders)
        options = _check_export_options(options)
        raise_if_cancelled(_cancellation)
        allow_worker = type(document) is BaseStructure
        source = source_document if source_document else _source_document_from_extensions(document)
        if not source:
            raise OfficeReinsertionError(
                f"{file_format.upper()} export requires source_{file_format} or "
                "document.extensions['source_file']"
            )
        selected = _selected_document(document, target_locale)
        prepared = prepare_export_document(selected, resolve_placeholders=resolve_placeholders)
        with _package_errors(source), \
                _materialize_source(source, "." + file_format, options, _cancellation) as staged, \
                _writing_errors(source, output):
            # A document narrowed to the locale keeps no translation of
            # another: a unit left is asked of the document as given.
            return _write_output(prepared, output, file_format, staged, options, target_locale,
                                 _cancellation, allow_worker, given=None if selected is document else document)


def _source_document_from_extensions(document: Any) -> Any:
    value = document.extensions.get("source_file")
    if value is not None and not isinstance(value, str):
        raise expected_type_error("str", value)
    return value


def _selected_document(document: Any, target_locale: str | None) -> Any:
    if (type(document) is BaseStructure and target_locale
            and target_locale in document.target_locales):
        return select_target(document, target_locale)
    return document


# --- exports --------------------------------------------------------------------


def _validate_written_package(path: Any, file_format: str, options: OfficeExportOptions,
                              cancellation: Any, output_name: str = "") -> None:
    """Hold the package written at ``path`` to the package checks; their
    refusals name ``output_name``, the output as the caller knows it ("" for
    a sink), never the source."""
    try:
        _check_written_package(path, file_format, options, cancellation)
    except OfficePackageError as exc:
        raise _naming_package(exc, output_name) from None


def _check_written_package(path: Any, file_format: str, options: OfficeExportOptions,
                           cancellation: Any) -> None:
    raise_if_cancelled(cancellation)
    if options.validation_mode == OfficeValidationMode.OFF:
        return
    try:
        with _open_package(path, file_format, options) as archive:
            names = _preflight_zip(archive, options)
            raise_if_cancelled(cancellation)
            try:
                _check_kind(archive, names, file_format, options)
            except OfficeUnsupportedPackageError as exc:
                if str(exc).startswith("Expected "):
                    raise OfficeValidationError(
                        f"Output package is not {file_format.upper()}") from None
                raise
    except zipfile.BadZipFile:
        raise OfficeValidationError("Output Office package is not a valid ZIP archive") from None


def _write_package(document: Any, output: Any, file_format: str, source_file: Any,
                   options: OfficeExportOptions, target_locale: str | None, cancellation: Any,
                   allow_worker: bool, given: Any = None) -> tuple[list, int, str]:
    """Write the translated package into ``output`` (an open file); (warnings, units, fingerprint).
    ``given``: the document as given, where ``document`` is it narrowed to the locale."""
    elsewhere: set[str] = set()  # units left that hold a translation of another language
    # None asked for, a unit's translation is of the document's own locale:
    # a stream's units hold it under that locale, a whole read's as their one text.
    locale = target_locale or document.target_locale
    translations = _translation_items_for(document, locale, cancellation, elsewhere, given)
    if allow_worker and _use_worker():
        output.flush()
        result = _worker().reinsert_with_worker(
            source_file.path, output.name, file_format, translations, target_locale, options,
            cancellation)
        told_codes_left(result.warnings, path_text(source_file.path))
        return list(result.warnings), result.units_written, result.source_fingerprint
    spool = _TranslationSpool(translations, locale, options, cancellation, elsewhere)
    untranslated = Untranslated()
    try:
        warnings, units = _rewrite_package(
            source_file.path, output, file_format, spool, options, cancellation, untranslated)
    finally:
        spool.close()
    output.flush()
    untranslated.report(path_text(source_file.path))
    told_codes_left(warnings, path_text(source_file.path))
    return warnings, units, ""


def _told(warnings: list, name: str) -> list:
    """The warnings of one output, the one on paragraphs written in their
    first run's formatting naming the file and told on the logger as well:
    the formatting is lost in a package that is otherwise written as asked."""
    told = []
    for warning in warnings:
        if warning.code == "office.formatting_flattened":
            from tesra.core.logger import logger  # the logging machinery loads with the first warning

            warning = dataclasses.replace(warning, message=f"{shown(name)}: {warning.message}")
            logger.warning("%s", warning.message)
        told.append(warning)
    return told


def _write_output(document: Any, output: Any, file_format: str, source_file: Any,
                  options: OfficeExportOptions, target_locale: str | None, cancellation: Any,
                  allow_worker: bool, output_name: str | None = None, given: Any = None) -> OfficeExportResult:
    """The package written to ``output``; ``output_name``, when given, is
    the path its errors name in place of ``output`` (a staged package's);
    ``given`` as ``_write_package`` takes it."""
    raise_if_cancelled(cancellation)
    path = Path(output) if isinstance(output, (str, os.PathLike)) else None
    if (path is not None and target_locale is None and document.target_locale is None
            and document.target_locales):
        if path.suffix:
            raise OfficeReinsertionError(
                f"{file_format.upper()} export needs a selected target locale for a single "
                "output path")
        targets = _target_output_names(document.target_locales, file_format)
        return _write_target_outputs(document, path, targets, file_format, source_file, options,
                                     cancellation, allow_worker)
    arguments = (file_format, source_file, options, target_locale, cancellation, allow_worker, given)
    if path is not None:
        with atomic_output_path(path, "wb", cancellation=cancellation) as handle:
            warnings, units, fingerprint = _write_package(document, handle, *arguments)
            raise_if_cancelled(cancellation)
            _validate_written_package(handle.name, file_format, options, cancellation,
                                      output_name or os.fspath(path))
            raise_if_cancelled(cancellation)
        size = os.stat(path).st_size
        result_path: Path | None = path
    else:
        warnings, units, fingerprint, size = _write_to_sink(document, output, *arguments)
        result_path = None
    # An output without a name is told by its original's.
    name = output_name or (os.fspath(path) if path is not None else path_text(source_file.path))
    return OfficeExportResult(
        output_path=result_path, units_written=units, warnings=tuple(_told(warnings, name)),
        source_fingerprint=fingerprint or source_file.fingerprint, output_bytes=size,
    )


def _write_to_sink(document: Any, output: Any, file_format: str, source_file: Any,
                   options: OfficeExportOptions, target_locale: str | None, cancellation: Any,
                   allow_worker: bool, given: Any = None) -> tuple[list, int, str, int]:
    directory = PrivateDirectory("tesra-office-output-")
    temporary = os.path.join(directory.name, f".office-output.{file_format}.tmp")  # type: ignore[arg-type]
    try:
        with open(temporary, "x+b") as handle:
            warnings, units, fingerprint = _write_package(
                document, handle, file_format, source_file, options, target_locale,
                cancellation, allow_worker, given)
            raise_if_cancelled(cancellation)
            _validate_written_package(temporary, file_format, options, cancellation)
            raise_if_cancelled(cancellation)
            write = getattr(output, "write", None)
            if write is None:
                raise AssertionError
            handle.seek(0)
            size = _copy_to_sink(handle, write, cancellation)
        return warnings, units, fingerprint, size
    finally:
        directory.cleanup()


def _copy_to_sink(handle: Any, write: Any, cancellation: Any) -> int:
    size = 0
    while True:
        raise_if_cancelled(cancellation)
        chunk = handle.read(_COPY_BUFFER_BYTES)
        if not chunk:
            break
        view = memoryview(chunk)
        offset = 0
        while offset < len(chunk):
            raise_if_cancelled(cancellation)
            accepted = write(bytes(view[offset:]))
            if accepted is None or accepted <= 0:
                raise OfficeReinsertionError("Office output sink stopped accepting data")
            offset += accepted
        size += len(chunk)
    raise_if_cancelled(cancellation)
    return size


# --- several target locales -----------------------------------------------------


def _target_output_names(target_locales: Any, file_format: str) -> tuple[tuple[str, str], ...]:
    try:
        return locale_output_names(target_locales, suffix="." + file_format)
    except LocaleFilenameError as exc:
        reason = exc.reason
        if reason == "too_many":
            message = "Office export supports at most 256 target locales"
        elif reason == "collision":
            message = "Office target locales produce colliding Unicode/case-insensitive filenames"
        elif reason == "reserved":
            message = f"Reserved Office target locale filename: {exc.locale!r}"
        elif reason == "too_long":
            message = "Office target locale filename exceeds portable platform limits"
        else:
            message = f"Unsafe Office target locale filename: {exc.locale!r}"
        raise OfficeReinsertionError(message) from None


def _write_target_outputs(document: Any, output_path: Path, targets: Any, file_format: str,
                          source_file: Any, options: OfficeExportOptions, cancellation: Any,
                          allow_worker: bool) -> OfficeExportResult:
    if output_path.exists() and not output_path.is_dir():
        raise OfficeReinsertionError("Multi-target Office output path must be a directory")
    parent = output_path.absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    warnings: list = []
    units = size = 0
    # Named after this process and locked while in use, so that a later
    # export removes what a killed one left behind.
    staging_directory = PrivateDirectory(f".{output_path.name}.office-targets-", str(parent))
    staging = Path(staging_directory.name)  # type: ignore[arg-type]
    try:
        def write_one(locale_document: Any, locale: str, name: str) -> None:
            nonlocal units, size
            result = _write_output(locale_document, staging / name, file_format, source_file,
                                   options, locale, cancellation, allow_worker,
                                   os.fspath(output_path / name))
            units += result.units_written
            size += result.output_bytes
            warnings.extend(result.warnings)

        if type(document) is BaseStructure:
            for locale, name in targets:
                raise_if_cancelled(cancellation)
                write_one(select_target(document, locale), locale, name)
        else:
            with StreamingTargetSplit(document, _cancellation=cancellation) as split:
                for locale, name in targets:
                    raise_if_cancelled(cancellation)
                    locale_document = split.get(locale)
                    if locale_document is None:
                        raise OfficeReinsertionError(f"Office target locale was not found: {locale}")
                    write_one(locale_document, locale, name)
        raise_if_cancelled(cancellation)
        _commit_target_outputs(staging, output_path, targets, cancellation)
    finally:
        staging_directory.cleanup()
    return OfficeExportResult(
        output_path=output_path, units_written=units, warnings=tuple(warnings),
        source_fingerprint=source_file.fingerprint, output_bytes=size,
    )


def _commit_target_outputs(staging_directory: Path, output_path: Path, targets: Any,
                           cancellation: Any) -> None:
    if output_path.exists():
        for _locale, name in targets:
            target = output_path / name
            if target.is_symlink() or (target.exists() and not target.is_file()):
                raise OfficeReinsertionError(f"Office target output is not a regular file: {name}")
    # A folder made here gets the umask's mode, like any other writer's.
    commit_staged_outputs(os.fspath(staging_directory), os.fspath(output_path),
                          (name for _locale, name in targets), cancellation, public=True)


# --- module functions --------------------------------------------------------------

_BACKEND = OfficeBackend()


def _import_function(method: str, file_format: str, progress_default: bool | None) -> Any:
    if progress_default is None:
        def function(source: Any, source_locale: str = "", target_locale: str | None = None, *,
                     options: OfficeImportOptions | None = None, **projection: Any) -> Any:
            return getattr(_BACKEND, method)(source, file_format, source_locale, target_locale,
                                             options, **projection)
    else:
        def function(source: Any, source_locale: str = "", target_locale: str | None = None, *,
                     options: OfficeImportOptions | None = None,
                     progress: bool = progress_default, **projection: Any) -> Any:
            return getattr(_BACKEND, method)(source, file_format, source_locale, target_locale,
                                             options, progress, **projection)
    return function


import_docx = _import_function("import_document", "docx", True)
import_pptx = _import_function("import_document", "pptx", True)
stream_docx = _import_function("stream", "docx", False)
stream_pptx = _import_function("stream", "pptx", False)
import_docx_async = _import_function("extract_async", "docx", None)
import_pptx_async = _import_function("extract_async", "pptx", None)
for _function, _name in ((import_docx, "import_docx"), (import_pptx, "import_pptx"),
                         (stream_docx, "stream_docx"), (stream_pptx, "stream_pptx"),
                         (import_docx_async, "import_docx_async"),
                         (import_pptx_async, "import_pptx_async")):
    _function.__name__ = _function.__qualname__ = _name


def export_docx(document: Any, output: Any, *, source_docx: Any = None,
                target_locale: str | None = None, options: OfficeExportOptions | None = None,
                resolve_placeholders: bool = True) -> OfficeExportResult:
    return _BACKEND.reinsert(document, output, "docx", source_docx, target_locale, options,
                             resolve_placeholders=resolve_placeholders)


def export_pptx(document: Any, output: Any, *, source_pptx: Any = None,
                target_locale: str | None = None, options: OfficeExportOptions | None = None,
                resolve_placeholders: bool = True) -> OfficeExportResult:
    return _BACKEND.reinsert(document, output, "pptx", source_pptx, target_locale, options,
                             resolve_placeholders=resolve_placeholders)


async def export_docx_async(document: Any, output: Any, *, source_docx: Any = None,
                            target_locale: str | None = None,
                            options: OfficeExportOptions | None = None,
                            resolve_placeholders: bool = True) -> OfficeExportResult:
    return await run_cancellable_export(lambda cancellation: _BACKEND.reinsert(
        document, output, "docx", source_docx, target_locale, options,
        resolve_placeholders=resolve_placeholders, _cancellation=cancellation))


async def export_pptx_async(document: Any, output: Any, *, source_pptx: Any = None,
                            target_locale: str | None = None,
                            options: OfficeExportOptions | None = None,
                            resolve_placeholders: bool = True) -> OfficeExportResult:
    return await run_cancellable_export(lambda cancellation: _BACKEND.reinsert(
        document, output, "pptx", source_pptx, target_locale, options,
        resolve_placeholders=resolve_placeholders, _cancellation=cancellation))
