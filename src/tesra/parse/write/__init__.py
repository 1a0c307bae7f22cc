"""Blocking writers: one function per output format.

Each checks its arguments and hands them unchanged to the format's exporter
(``tesra.exporters``, loaded by the first call). Every writer replaces
``filepath`` only when the output is complete. ``async_`` holds the
coroutine forms and ``regen`` the regeneration of original documents.
"""

from __future__ import annotations

import importlib as _importlib
import inspect as _inspect
from collections.abc import Callable as _Callable
from typing import Any as _Any, TypeAlias as _TypeAlias

from tesra.core.checks import expected_type_error as _expected_type_error
from tesra.core.forwarding import checked as _checked, forwarder as _forwarder
from tesra.core.write_arguments import (
    WRITE_CHECKS as _WRITE_CHECKS,
    document_reader as _document_reader,
)
from tesra.core.write_signatures import WRITERS as _WRITERS
from tesra.data.structure import (
    BaseStructure as _BaseStructure,
    StreamingStructure as _StreamingStructure,
    handed_over as _handed_over,
)
from tesra.parse.write import async_, regen
from tesra.core.namespaces import namespace_listing as _namespace_listing

_Structure: _TypeAlias = _BaseStructure | _StreamingStructure

__all__ = [
    "async_", "csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "regen",
    "tmx", "xliff", "xlsx",
]


def _engine_first(output_format: str, stub: _Callable[..., _Any], function: str) -> _Callable[..., _Any]:
    """The exporter, with a TMX or XLIFF document offered first to the
    engine's conversion of its source: a stream, the same file without
    building a unit on the host; a document read from a PO catalogue, the
    file that keeps its PO data (entry ids, flags, references, header), as a
    stream of the catalogue is written. A document the engine declines (or a
    stream already being read) goes to the exporter as before."""
    signature = _inspect.signature(stub)

    def forward(*args: _Any, **kwargs: _Any) -> _Any:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        arguments = bound.arguments
        document = arguments["document"]
        group_by_resource = arguments.get("group_by_resource", False)
        with _handed_over(document):
            if arguments["resolve_placeholders"]:
                bridge = _importlib.import_module("tesra.parsers.interchange")
                if type(document) is _StreamingStructure:
                    if bridge.try_native_interchange_export(
                        document, arguments["filepath"], output_format, group_by_resource=group_by_resource,
                    ) is not None:
                        return None
                elif not group_by_resource and _po_data_kept(bridge, document, arguments["filepath"], output_format):
                    return None
            return getattr(_importlib.import_module("tesra.exporters"), function)(*args, **kwargs)

    forward.__signature__ = signature  # type: ignore[attr-defined]
    forward.__doc__ = stub.__doc__
    forward.__name__ = forward.__qualname__ = output_format
    return _checked(_WRITE_CHECKS)(forward)


def _po_data_kept(bridge: _Any, document: _Any, filepath: _Any, output_format: str) -> bool:
    """Whether the engine wrote a document read from a PO catalogue with its
    PO data, its placeholders resolved; False for any other document, and
    one the engine declines."""
    if type(document) is not _BaseStructure:
        return False
    input_format = document.extensions.get("input_format")
    if input_format is not None and not isinstance(input_format, str):
        raise _expected_type_error("str or None", input_format)
    if input_format != "po":
        return False
    prepared = _importlib.import_module("tesra.export_projection").prepared_in_memory(document)
    if prepared is None:
        return False
    return bridge.try_native_base_po_interchange_export(prepared, filepath, output_format) is not None


for _name in ("csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "tesra", "idml", "docx", "pptx"):
    _stub, _module, _function, _returns = _WRITERS[_name]
    if _name in ("tmx", "xliff"):
        globals()[_name] = _engine_first(_name, _stub, _function)
    else:
        globals()[_name] = _forwarder(
            "tesra.exporters", _function, _WRITE_CHECKS, _name, scope=_document_reader,
        )(_stub)
    globals()[_name].__module__ = __name__
del _name, _stub, _module, _function, _returns

__dir__ = _namespace_listing(globals())

del annotations  # the future import's name, no part of the API
