"""Per-format export and regeneration methods of a document.

A proxy holds its document and nothing else. Each method checks its typed
arguments, then forwards to the function of the same name in the write API
(``tesra.parse.write``) or the regeneration API (``tesra.parse.write.regen``).
Those modules and the office options load when a method first needs them,
never when this module loads.
"""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any

from tesra.core.checks import (
    check_bool,
    check_int,
    check_optional_dict,
    check_optional_instance,
    check_optional_str,
    check_str,
    check_tuple,
    expected_type_error,
)
from tesra.data.structure import BaseStructure, StreamingStructure, handed_over

__all__ = ["ExportProxy", "RegenProxy"]

_DOCUMENT_LABEL = "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"


def _write_api() -> ModuleType:
    return importlib.import_module("tesra.parse.write")


def _regen_api() -> ModuleType:
    return importlib.import_module("tesra.parse.write.regen")


def _check_document(document: object) -> BaseStructure | StreamingStructure:
    if type(document) is BaseStructure or type(document) is StreamingStructure:
        return document  # type: ignore[return-value]
    raise expected_type_error(_DOCUMENT_LABEL, document)


def _check_office_options(options: object) -> object:
    if options is None:
        return None
    cls = importlib.import_module("tesra.office.options").OfficeExportOptions
    return check_optional_instance(options, cls)


# The options that the CSV and XLSX writers share, in their order, with the
# check each one gets.
_TABLE_EXPORT_CHECKS = (
    ("header_style", check_str),
    ("write_header", check_bool),
    ("source_column_name", check_str),
    ("target_column_name", check_str),
    ("include_id", check_bool),
    ("include_status", check_bool),
    ("include_comment", check_bool),
    ("include_target", check_bool),
    ("column_order", check_tuple),
    ("resolve_placeholders", check_bool),
)


# The options that the CSV and XLSX regenerators share, in their order.
_TABLE_REGEN_CHECKS = (
    ("target_locale", check_optional_str),
    ("source_locale", check_str),
    ("header_mode", check_str),
    ("include_header_as_data", check_bool),
    ("source_column", check_str),
    ("target_column", check_str),
    ("target_columns", check_optional_dict),
    ("id_column", check_str),
    ("status_column", check_str),
    ("comment_column", check_str),
    ("preserve_extra_columns", check_bool),
    ("strict_language_headers", check_bool),
    ("resolve_placeholders", check_bool),
)
# XLSX adds its sheet, in the signature's order.
_XLSX_REGEN_CHECKS = (
    *_TABLE_REGEN_CHECKS[:10],
    ("sheet_name", check_str),
    ("sheet_index", check_int),
    *_TABLE_REGEN_CHECKS[10:],
)


def _checked_options(checks: tuple, arguments: dict[str, Any]) -> dict[str, Any]:
    """The named options taken from a method's arguments, each checked in turn."""
    options = {}
    for name, check in checks:
        check(arguments[name])
        options[name] = arguments[name]
    return options


def _forward(api, name: str, document, *args: Any, **kwargs: Any) -> Any:
    function = getattr(api(), name)
    with handed_over(document):
        return function(document, *args, **kwargs)


class _DocumentProxy:
    """What both proxies are: a document and the API that does the work.

    The proxies themselves are final: nothing may derive from them.
    """

    __slots__ = ("_document",)
    _api: Any  # the function that loads the API module

    def __init__(self, document: BaseStructure | StreamingStructure) -> None:
        self._document = _check_document(document)

    def __init_subclass__(cls, **kwargs: Any) -> None:
        for base in cls.__bases__:
            if base is not _DocumentProxy and issubclass(base, _DocumentProxy):
                raise TypeError(f"type '{base.__name__}' is not an acceptable base type")
        super().__init_subclass__(**kwargs)

    def _call(self, name: str, *args: Any, **kwargs: Any) -> Any:
        return _forward(self._api, name, self._document, *args, **kwargs)


class ExportProxy(_DocumentProxy):
    """Writes its document in a given format (``document.export``)."""

    __slots__ = ()
    _api = staticmethod(_write_api)

    def csv(
        self, filepath, *, header_style: str = "generic", write_header: bool = True,
        source_column_name: str = "", target_column_name: str = "", include_id: bool = True,
        include_status: bool = True, include_comment: bool = True, include_target: bool = True,
        column_order: tuple = (), resolve_placeholders: bool = True,
    ) -> None:
        self._call("csv", filepath, **_checked_options(_TABLE_EXPORT_CHECKS, locals()))

    def docx(
        self, filepath, source_docx=None, *, target_locale: str | None = None,
        options=None, resolve_placeholders: bool = True,
    ):
        check_optional_str(target_locale)
        _check_office_options(options)
        check_bool(resolve_placeholders)
        return self._call("docx", filepath, source_docx, target_locale=target_locale,
            options=options, resolve_placeholders=resolve_placeholders,
        )

    def html(self, filepath, source_html=None, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("html", filepath, source_html, resolve_placeholders=resolve_placeholders
        )

    def idml(self, filepath, source_idml, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("idml", filepath, source_idml, resolve_placeholders=resolve_placeholders
        )

    def json(self, filepath, nested: bool = True, *, resolve_placeholders: bool = True) -> None:
        check_bool(nested)
        check_bool(resolve_placeholders)
        self._call("json", filepath, nested, resolve_placeholders=resolve_placeholders
        )

    def json_i18n(self, filepath, nested: bool = True, *, resolve_placeholders: bool = True) -> None:
        check_bool(nested)
        check_bool(resolve_placeholders)
        self._call("json_i18n", filepath, nested, resolve_placeholders=resolve_placeholders
        )

    def tesra(self, filepath, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("tesra", filepath, resolve_placeholders=resolve_placeholders)

    def po(self, filepath, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("po", filepath, resolve_placeholders=resolve_placeholders)

    def pptx(
        self, filepath, source_pptx=None, *, target_locale: str | None = None,
        options=None, resolve_placeholders: bool = True,
    ):
        check_optional_str(target_locale)
        _check_office_options(options)
        check_bool(resolve_placeholders)
        return self._call("pptx", filepath, source_pptx, target_locale=target_locale,
            options=options, resolve_placeholders=resolve_placeholders,
        )

    def tmx(self, filepath, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("tmx", filepath, resolve_placeholders=resolve_placeholders)

    def xliff(
        self, filepath, *, group_by_resource: bool = False, resolve_placeholders: bool = True
    ) -> None:
        check_bool(group_by_resource)
        check_bool(resolve_placeholders)
        self._call("xliff", filepath, group_by_resource=group_by_resource,
                   resolve_placeholders=resolve_placeholders)

    def xlsx(
        self, filepath, *, header_style: str = "generic", write_header: bool = True,
        source_column_name: str = "", target_column_name: str = "", include_id: bool = True,
        include_status: bool = True, include_comment: bool = True, include_target: bool = True,
        column_order: tuple = (), resolve_placeholders: bool = True,
    ) -> None:
        self._call("xlsx", filepath, **_checked_options(_TABLE_EXPORT_CHECKS, locals()))


class RegenProxy(_DocumentProxy):
    """Regenerates an input file with its document's translations (``document.regen``)."""

    __slots__ = ()
    _api = staticmethod(_regen_api)

    def csv(
        self, original_filepath, output_path, *, target_locale: str | None = None,
        source_locale: str = "", header_mode: str = "auto", include_header_as_data: bool = False,
        source_column: str = "auto", target_column: str = "auto", target_columns: dict | None = None,
        id_column: str = "auto", status_column: str = "auto", comment_column: str = "auto",
        preserve_extra_columns: bool = True, strict_language_headers: bool = True,
        resolve_placeholders: bool = True,
    ) -> None:
        options = _checked_options(_TABLE_REGEN_CHECKS, locals())
        self._call("csv", original_filepath, output_path, **options)

    def xlsx(
        self, original_filepath, output_path, *, target_locale: str | None = None,
        source_locale: str = "", header_mode: str = "auto", include_header_as_data: bool = False,
        source_column: str = "auto", target_column: str = "auto", target_columns: dict | None = None,
        id_column: str = "auto", status_column: str = "auto", comment_column: str = "auto",
        sheet_name: str = "", sheet_index: int = 0, preserve_extra_columns: bool = True,
        strict_language_headers: bool = True, resolve_placeholders: bool = True,
    ) -> None:
        options = _checked_options(_XLSX_REGEN_CHECKS, locals())
        self._call("xlsx", original_filepath, output_path, **options)

    def _forward_locale(self, name: str, original_filepath, output_path, target_locale,
                        resolve_placeholders) -> Any:
        check_optional_str(target_locale)
        check_bool(resolve_placeholders)
        return self._call(name, original_filepath, output_path, target_locale=target_locale,
            resolve_placeholders=resolve_placeholders,
        )

    def xliff(self, original_filepath, output_path, *, target_locale: str | None = None,
              resolve_placeholders: bool = True) -> None:
        self._forward_locale("xliff", original_filepath, output_path, target_locale,
                             resolve_placeholders)

    def tmx(self, original_filepath, output_path, *, target_locale: str | None = None,
            resolve_placeholders: bool = True) -> None:
        self._forward_locale("tmx", original_filepath, output_path, target_locale,
                             resolve_placeholders)

    def po(self, original_filepath, output_path, *, target_locale: str | None = None,
           resolve_placeholders: bool = True) -> None:
        self._forward_locale("po", original_filepath, output_path, target_locale,
                             resolve_placeholders)

    def _forward_json(self, name: str, original_filepath, output_path, target_locale, indent,
                      resolve_placeholders) -> None:
        check_optional_str(target_locale)
        check_int(indent)
        check_bool(resolve_placeholders)
        self._call(name, original_filepath, output_path, target_locale=target_locale,
            indent=indent, resolve_placeholders=resolve_placeholders,
        )

    def json(self, original_filepath, output_path, *, target_locale: str | None = None,
             indent: int = 2, resolve_placeholders: bool = True) -> None:
        self._forward_json("json", original_filepath, output_path, target_locale, indent,
                           resolve_placeholders)

    def json_i18n(self, original_filepath, output_path, *, target_locale: str | None = None,
                  indent: int = 2, resolve_placeholders: bool = True) -> None:
        self._forward_json("json_i18n", original_filepath, output_path, target_locale, indent,
                           resolve_placeholders)

    def html(self, original_filepath, output_path, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("html", original_filepath, output_path,
                         resolve_placeholders=resolve_placeholders)

    def idml(self, original_filepath, output_path, *, resolve_placeholders: bool = True) -> None:
        check_bool(resolve_placeholders)
        self._call("idml", original_filepath, output_path,
                         resolve_placeholders=resolve_placeholders)

    def docx(self, original_filepath, output_path, *, target_locale: str | None = None,
             resolve_placeholders: bool = True):
        return self._forward_locale("docx", original_filepath, output_path, target_locale,
                                    resolve_placeholders)

    def pptx(self, original_filepath, output_path, *, target_locale: str | None = None,
             options=None, resolve_placeholders: bool = True):
        check_optional_str(target_locale)
        _check_office_options(options)
        check_bool(resolve_placeholders)
        return self._call("pptx", original_filepath, output_path, target_locale=target_locale,
            options=options, resolve_placeholders=resolve_placeholders,
        )
