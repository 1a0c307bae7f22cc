"""Asynchronous writers: the coroutine forms of ``tesra.parse.write``.

A call checks its arguments and creates the coroutine; the exporter runs on
a worker thread once it is awaited, and cancelling the await leaves no
output file.
"""

from __future__ import annotations

from typing import TypeAlias as _TypeAlias

from tesra.core.forwarding import async_forwarder as _async_forwarder
from tesra.core.write_arguments import (
    WRITE_CHECKS as _WRITE_CHECKS,
    check_office_result as _check_office_result,
    document_reader as _document_reader,
)
from tesra.core.write_signatures import WRITERS as _WRITERS
from tesra.data.structure import (
    BaseStructure as _BaseStructure,
    StreamingStructure as _StreamingStructure,
)
from tesra.core.namespaces import namespace_listing as _namespace_listing

_Structure: _TypeAlias = _BaseStructure | _StreamingStructure

__all__ = ["csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "tmx", "xliff", "xlsx"]

for _name in __all__:
    _stub, _module, _function, _returns = _WRITERS[_name]
    globals()[_name] = _async_forwarder(
        "tesra.exporters", _function + "_async", _WRITE_CHECKS,
        _check_office_result if _returns else None, _name, scope=_document_reader,
    )(_stub)
    globals()[_name].__module__ = __name__
del _name, _stub, _module, _function, _returns

__dir__ = _namespace_listing(globals())

del annotations  # the future import's name, no part of the API
