"""The type checks of the write, export and regeneration parameters, by name.

Every writer of the export layer names its parameters the same way, so one
table says what each name accepts; ``core.forwarding`` applies it in
parameter order. Paths, sources and ``target_columns`` are passed on
unchecked: the writer that opens them decides.
"""

from __future__ import annotations

import importlib
from typing import Any

from tesra.core.checks import (
    check_bool,
    check_int,
    check_optional_str,
    check_str,
    check_tuple,
    expected_type_error,
)

__all__ = ["WRITE_CHECKS", "check_document", "check_office_export_options", "check_office_result"]

_STRUCTURE_LABEL = (
    "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"
)


def check_document(value: Any) -> None:
    from tesra.data.structure import BaseStructure, StreamingStructure

    if type(value) is not BaseStructure and type(value) is not StreamingStructure:
        raise expected_type_error(_STRUCTURE_LABEL, value)


def _check_documents(value: Any) -> None:
    if not isinstance(value, dict):
        raise expected_type_error("dict", value)


def check_office_export_options(value: Any) -> None:
    if value is None:
        return
    options = importlib.import_module("tesra.office.options")
    if not isinstance(value, options.OfficeExportOptions):
        raise expected_type_error("tesra.office.options.OfficeExportOptions or None", value)


def check_office_result(value: Any) -> Any:
    models = importlib.import_module("tesra.office.models")
    if type(value) is not models.OfficeExportResult:
        raise expected_type_error("tesra.office.models.OfficeExportResult", value)
    return value


WRITE_CHECKS: dict[str, Any] = {
    "document": check_document,
    "documents": _check_documents,
    "target_locale": check_optional_str,
    "options": check_office_export_options,
    "column_order": check_tuple,
    "sheet_index": check_int,
    "indent": check_int,
    **{
        name: check_str
        for name in (
            "header_style", "source_column_name", "target_column_name", "source_locale",
            "header_mode", "source_column", "target_column", "id_column", "status_column",
            "comment_column", "sheet_name",
        )
    },
    **{
        name: check_bool
        for name in (
            "write_header", "include_id", "include_status", "include_comment", "include_target",
            "nested", "group_by_resource", "resolve_placeholders", "include_header_as_data",
            "preserve_extra_columns", "strict_language_headers", "escape_formulas",
        )
    },
}


def document_reader(document: Any) -> Any:
    """The scope of one writer reading ``document``: a streamed document's
    one-shot units go to one writer only, so a second write of the same
    stream is refused instead of writing an empty file."""
    from tesra.data.structure import handed_over

    return handed_over(document)
