"""The parameter lists of the writers, once for every layer that forwards to them.

The ``write`` and ``async_`` namespaces of the exporters package and the
``parse.write`` modules all take exactly these parameters; each layer builds
its checked forwarders from the stubs here (``core.forwarding``). A stub's
body is never run.
"""

from __future__ import annotations

from typing import Any

__all__ = ["WRITERS", "REGENERATORS", "FROM_JSON"]


def table(
    document, filepath, *, header_style="generic", write_header=True, source_column_name="",
    target_column_name="", include_id=True, include_status=True, include_comment=True,
    include_target=True, column_order=(), resolve_placeholders=True,
) -> None:
    """Write the document as a table (CSV or XLSX)."""


def csv_table(
    document, filepath, *, header_style="generic", write_header=True, source_column_name="",
    target_column_name="", include_id=True, include_status=True, include_comment=True,
    include_target=True, column_order=(), resolve_placeholders=True, escape_formulas=True,
) -> None:
    """Write the document as a CSV table.

    With ``escape_formulas`` true (the default), a cell that a spreadsheet
    would run as a formula (one beginning with "=", "+", "-", "@", a tab or a
    carriage return) is written with an apostrophe before it, and so is a
    text that begins with apostrophes followed by one of those characters;
    the CSV reader takes that one apostrophe off again. With it false, every
    cell is written exactly as its text is.
    """


def html(document, filepath, source_html=None, *, resolve_placeholders=True) -> None:
    """Write HTML: ``source_html`` regenerated when given, else a minimal document."""


def idml(document, filepath, source_idml, *, resolve_placeholders=True) -> None:
    """Write IDML regenerated from the package ``source_idml``."""


def docx(
    document, filepath, source_docx=None, *, target_locale=None, options=None,
    resolve_placeholders=True,
) -> Any:
    """Write DOCX through the office backend; returns its OfficeExportResult."""


def pptx(
    document, filepath, source_pptx=None, *, target_locale=None, options=None,
    resolve_placeholders=True,
) -> Any:
    """Write PPTX through the office backend; returns its OfficeExportResult."""


def json_i18n(document, filepath, nested=True, *, resolve_placeholders=True) -> None:
    """Write a JSON i18n catalogue, nested or flat."""


def plain(document, filepath, *, resolve_placeholders=True) -> None:
    """Write the document in the format."""


def xliff(document, filepath, *, group_by_resource=False, resolve_placeholders=True) -> None:
    """Write XLIFF 1.2."""


def xliff_targets(documents, filepath, *, group_by_resource=False, resolve_placeholders=True) -> None:
    """Write one XLIFF 1.2 file with one file element per target locale."""


def from_json_tmx(source_json, target_tmx, *, resolve_placeholders=True) -> None:
    """Convert a native JSON document file to TMX."""


def from_json_xliff(source_json, target_xliff, *, resolve_placeholders=True) -> None:
    """Convert a native JSON document file to XLIFF 1.2."""


def regen_table(
    document, original_filepath, output_path, *, target_locale=None, source_locale="",
    header_mode="auto", include_header_as_data=False, source_column="auto",
    target_column="auto", target_columns=None, id_column="auto", status_column="auto",
    comment_column="auto", preserve_extra_columns=True, strict_language_headers=True,
    resolve_placeholders=True,
) -> None:
    """Regenerate a CSV original with the document's translations."""


def regen_workbook(
    document, original_filepath, output_path, *, target_locale=None, source_locale="",
    header_mode="auto", include_header_as_data=False, source_column="auto",
    target_column="auto", target_columns=None, id_column="auto", status_column="auto",
    comment_column="auto", sheet_name="", sheet_index=0, preserve_extra_columns=True,
    strict_language_headers=True, resolve_placeholders=True,
) -> None:
    """Regenerate one sheet of an XLSX original with the document's translations."""


def regen_located(
    document, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True,
) -> Any:
    """Regenerate the original with the translations for ``target_locale``."""


def regen_json(
    document, original_filepath, output_path, *, target_locale=None, indent=2,
    resolve_placeholders=True,
) -> None:
    """Regenerate a JSON i18n catalogue, keeping its structure and member order."""


def regen_plain(document, original_filepath, output_path, *, resolve_placeholders=True) -> None:
    """Regenerate the original; the writer decides the locales."""


def regen_pptx(
    document, original_filepath, output_path, *, target_locale=None, options=None,
    resolve_placeholders=True,
) -> Any:
    """Regenerate a PPTX package; returns its OfficeExportResult."""


# name in the namespaces -> (stub, exporter module, exporter function, returns a result)
WRITERS: dict[str, tuple[Any, str, str, bool]] = {
    "csv": (csv_table, "csv", "export_csv", False),
    "html": (html, "html", "export_html", False),
    "idml": (idml, "idml", "export_idml", False),
    "docx": (docx, "docx", "export_docx", True),
    "json": (json_i18n, "json_i18n", "export_json_i18n", False),
    "json_i18n": (json_i18n, "json_i18n", "export_json_i18n", False),
    "tesra": (plain, "tesra", "export_tesra", False),
    "po": (plain, "po", "export_po", False),
    "pptx": (pptx, "pptx", "export_pptx", True),
    "tmx": (plain, "tmx", "export_tmx", False),
    "xliff": (xliff, "xliff", "export_xliff", False),
    "xliff_targets": (xliff_targets, "xliff", "export_xliff_targets", False),
    "xlsx": (table, "xlsx", "export_xlsx", False),
}

FROM_JSON: dict[str, tuple[Any, str, str, bool]] = {
    "tmx": (from_json_tmx, "tmx", "export_tmx_from_json", False),
    "xliff": (from_json_xliff, "xliff", "export_xliff_from_json", False),
}

# name in parse.write.regen -> (stub, regeneration routine, returns a result)
REGENERATORS: dict[str, tuple[Any, str, bool]] = {
    "csv": (regen_table, "regen_csv", False),
    "xlsx": (regen_workbook, "regen_xlsx", False),
    "xliff": (regen_located, "regen_xliff", False),
    "tmx": (regen_located, "regen_tmx", False),
    "po": (regen_located, "regen_po", False),
    "json_i18n": (regen_json, "regen_json_i18n", False),
    "json": (regen_json, "regen_json_i18n", False),
    "html": (regen_plain, "regen_html", False),
    "idml": (regen_plain, "regen_idml", False),
    "docx": (regen_located, "regen_docx", True),
    "pptx": (regen_pptx, "regen_pptx", True),
}
