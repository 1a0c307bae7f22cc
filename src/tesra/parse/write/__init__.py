"""Blocking writers: one function per output format.

Each checks its arguments and hands them unchanged to the format's exporter
(``tesra.exporters``, loaded by the first call). Every writer replaces
``filepath`` only when the output is complete. ``async_`` holds the
coroutine forms and ``regen`` the regeneration of original documents.
"""

from __future__ import annotations

from typing import TypeAlias as _TypeAlias

from tesra.core.forwarding import forwarder as _forwarder
from tesra.core.write_arguments import (
    WRITE_CHECKS as _WRITE_CHECKS,
    document_reader as _document_reader,
)
from tesra.core.write_signatures import WRITERS as _WRITERS
from tesra.data.structure import (
    BaseStructure as _BaseStructure,
    StreamingStructure as _StreamingStructure,
)
from tesra.parse.write import async_, regen
from tesra.core.namespaces import namespace_listing as _namespace_listing

_Structure: _TypeAlias = _BaseStructure | _StreamingStructure

__all__ = [
    "async_", "csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "regen",
    "tmx", "xliff", "xlsx",
]

for _name in ("csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "tesra", "idml", "docx", "pptx"):
    _stub, _module, _function, _returns = _WRITERS[_name]
    globals()[_name] = _forwarder(
        "tesra.exporters", _function, _WRITE_CHECKS, _name, scope=_document_reader,
    )(_stub)
    globals()[_name].__module__ = __name__
del _name, _stub, _module, _function, _returns

__dir__ = _namespace_listing(globals())

del annotations  # the future import's name, no part of the API
