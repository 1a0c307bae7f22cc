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
    """The exporter, with a streamed TMX or XLIFF document offered first to
    the engine's conversion of its source file: the same file, without
    building a unit on the host. A stream the engine declines (or one
    already being read) goes to the exporter as before, which offers a
    document read from a PO catalogue to the engine's catalogue export."""
    signature = _inspect.signature(stub)

    def forward(*args: _Any, **kwargs: _Any) -> _Any:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        arguments = bound.arguments
        document = arguments["document"]
        group_by_resource = arguments.get("group_by_resource", False)
        with _handed_over(document):
            if type(document) is _StreamingStructure and arguments["resolve_placeholders"]:
                bridge = _importlib.import_module("tesra.parsers.interchange")
                if bridge.try_native_interchange_export(
                    document, arguments["filepath"], output_format, group_by_resource=group_by_resource,
                ) is not None:
                    return None
            return getattr(_importlib.import_module("tesra.exporters"), function)(*args, **kwargs)

    forward.__signature__ = signature  # type: ignore[attr-defined]
    forward.__doc__ = stub.__doc__
    forward.__name__ = forward.__qualname__ = output_format
    return _checked(_WRITE_CHECKS)(forward)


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
