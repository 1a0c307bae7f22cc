"""Writers of documents to files, one module per output format.

The package gathers every exporter's public functions under their own names
(``export_csv``, ``export_tmx_async``, ``regen_po`` …) and offers three
namespaces that write by format name: ``write`` (blocking), ``async_``
(coroutines) and ``from_json`` (native JSON documents converted straight to
TMX or XLIFF). The namespaces check argument types and pass every argument
on unchanged.

Each exporter's module is loaded when one of its names is first used, so
writing one format loads no other format's writer.
"""

from __future__ import annotations

import importlib
from typing import Any, TypeAlias

from tesra.core.forwarding import async_forwarder, forwarder
from tesra.core.write_arguments import WRITE_CHECKS, check_office_result, document_reader
from tesra.core.write_signatures import FROM_JSON, WRITERS
from tesra.data.structure import BaseStructure, StreamingStructure

Structure: TypeAlias = BaseStructure | StreamingStructure

_REGEN = tuple(
    f"regen_{word}{suffix}"
    for word in ("csv", "docx", "html", "idml", "json_i18n", "po", "pptx", "tmx", "xliff", "xlsx")
    for suffix in ("", "_async")
)

# Names whose module is loaded at first use.
_LATE: dict[str, str] = {
    "export_csv": "csv", "export_csv_async": "csv",
    "export_docx": "docx", "export_docx_async": "docx",
    "export_pptx": "pptx", "export_pptx_async": "pptx",
    "export_tesra": "tesra", "export_tesra_async": "tesra",
    "export_xlsx": "xlsx", "export_xlsx_async": "xlsx",
    "export_html": "html", "export_html_async": "html",
    "export_idml": "idml", "export_idml_async": "idml",
    "export_json_i18n": "json_i18n", "export_json_i18n_async": "json_i18n",
    "export_po": "po", "export_po_async": "po",
    "export_tmx": "tmx", "export_tmx_async": "tmx", "export_tmx_from_json": "tmx",
    "export_xliff": "xliff", "export_xliff_async": "xliff",
    "export_xliff_from_json": "xliff", "export_xliff_from_json_async": "xliff",
    "export_xliff_targets": "xliff", "export_xliff_targets_async": "xliff",
    **{name: "regen" for name in _REGEN},
    "DocumentSource": "tesra.office.models",
    "OfficeExportResult": "tesra.office.models",
    "OfficeExportOptions": "tesra.office.options",
}


def __getattr__(name: str) -> Any:
    module = _LATE.get(name)
    if module is None:
        raise AttributeError(f"module 'tesra.exporters' has no attribute {name!r}")
    if "." not in module:
        module = f"tesra.exporters.{module}"
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def _namespace(name: str, doc: str, table: dict, asynchronous: bool, suffix: str = "") -> type:
    members: dict[str, Any] = {"__doc__": doc, "__module__": __name__}
    for member, (stub, module, function, returns) in table.items():
        target = function + ("_async" if asynchronous else "")
        if asynchronous:
            made = async_forwarder(
                f"tesra.exporters.{module}", target, WRITE_CHECKS,
                check_office_result if returns else None, member + suffix, scope=document_reader,
            )(stub)
        else:
            made = forwarder(
                f"tesra.exporters.{module}", target, WRITE_CHECKS, member, scope=document_reader,
            )(stub)
        members[member + suffix] = staticmethod(made)
    return type(name, (), members)


write = _namespace("write", "Blocking writers by format name.", WRITERS, False)
async_ = _namespace(
    "async_", "The writers of ``write`` as coroutines (the work runs on a worker thread).",
    WRITERS, True,
)
from_json = _namespace(
    "from_json", "Native JSON document files converted straight to TMX or XLIFF.", FROM_JSON,
    False,
)
from_json.xliff_async = staticmethod(async_forwarder(  # type: ignore[attr-defined]
    "tesra.exporters.xliff", "export_xliff_from_json_async", WRITE_CHECKS, None, "xliff_async",
)(FROM_JSON["xliff"][0]))


__all__ = [
    "async_", "export_csv", "export_csv_async", "export_docx", "export_docx_async",
    "export_html", "export_html_async", "export_idml", "export_idml_async",
    "export_json_i18n", "export_json_i18n_async", "export_tesra", "export_tesra_async",
    "export_po", "export_po_async", "export_pptx", "export_pptx_async", "export_tmx",
    "export_tmx_async", "export_tmx_from_json", "export_xliff", "export_xliff_async",
    "export_xliff_from_json", "export_xliff_from_json_async", "export_xliff_targets",
    "export_xliff_targets_async", "export_xlsx", "export_xlsx_async", "from_json",
    "regen_csv", "regen_csv_async", "regen_docx", "regen_docx_async", "regen_html",
    "regen_html_async", "regen_idml", "regen_idml_async", "regen_json_i18n",
    "regen_json_i18n_async", "regen_po", "regen_po_async", "regen_pptx", "regen_pptx_async",
    "regen_tmx", "regen_tmx_async", "regen_xliff", "regen_xliff_async", "regen_xlsx",
    "regen_xlsx_async", "write",
]
