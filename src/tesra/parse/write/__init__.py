"""Blocking writers: one function per output format.

Each checks its arguments and hands them unchanged to the format's exporter
(``tesra.exporters``, loaded by the first call). Every writer replaces
``filepath`` only when the output is complete. ``async_`` holds the
coroutine forms and ``regen`` the regeneration of original documents.
"""

from __future__ import annotations

import importlib
import inspect
from collections.abc import Callable
from typing import Any, TypeAlias

from tesra.core.forwarding import checked, forwarder
from tesra.core.write_arguments import WRITE_CHECKS, document_reader
from tesra.core.write_signatures import WRITERS
from tesra.data.structure import BaseStructure, StreamingStructure, handed_over
from tesra.parse.write import async_, regen

Structure: TypeAlias = BaseStructure | StreamingStructure

__all__ = [
    "async_", "csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "regen",
    "tmx", "xliff", "xlsx",
]


def _engine_first(output_format: str, stub: Callable[..., Any], function: str) -> Callable[..., Any]:
    """The exporter, with a streamed TMX or XLIFF document offered first to the
    engine's conversion of its source file: the same file, without building
    a unit on the host. A stream the engine declines (or one already being
    read) goes to the exporter as before."""
    signature = inspect.signature(stub)

    def forward(*args: Any, **kwargs: Any) -> Any:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        arguments = bound.arguments
        document = arguments["document"]
        # A TMX stream carries no header date or origin (the document reader's
        # do), which the engine's TMX to TMX conversion would keep.
        with handed_over(document):
            if (type(document) is StreamingStructure and arguments["resolve_placeholders"]
                    and not (output_format == "tmx" and document.extensions.get("input_format") == "tmx")):
                bridge = importlib.import_module("tesra.parsers.interchange")
                if bridge.try_native_interchange_export(
                    document, arguments["filepath"], output_format,
                    group_by_resource=arguments.get("group_by_resource", False),
                ) is not None:
                    return None
            return getattr(importlib.import_module("tesra.exporters"), function)(*args, **kwargs)

    forward.__signature__ = signature  # type: ignore[attr-defined]
    forward.__doc__ = stub.__doc__
    forward.__name__ = forward.__qualname__ = output_format
    return checked(WRITE_CHECKS)(forward)


for _name in ("csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "tesra", "idml", "docx", "pptx"):
    _stub, _module, _function, _returns = WRITERS[_name]
    if _name in ("tmx", "xliff"):
        globals()[_name] = _engine_first(_name, _stub, _function)
    else:
        globals()[_name] = forwarder(
            "tesra.exporters", _function, WRITE_CHECKS, _name, scope=document_reader,
        )(_stub)
    globals()[_name].__module__ = __name__
del _name, _stub, _module, _function, _returns
