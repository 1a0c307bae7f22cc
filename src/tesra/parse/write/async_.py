"""Asynchronous writers: the coroutine forms of ``tesra.parse.write``.

A call checks its arguments and creates the coroutine; the exporter runs on
a worker thread once it is awaited, and cancelling the await leaves no
output file.
"""

from __future__ import annotations

from typing import TypeAlias

from tesra.core.forwarding import async_forwarder
from tesra.core.write_arguments import WRITE_CHECKS, check_office_result, document_reader
from tesra.core.write_signatures import WRITERS
from tesra.data.structure import BaseStructure, StreamingStructure

Structure: TypeAlias = BaseStructure | StreamingStructure

__all__ = ["csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "tmx", "xliff", "xlsx"]

for _name in __all__:
    _stub, _module, _function, _returns = WRITERS[_name]
    globals()[_name] = async_forwarder(
        "tesra.exporters", _function + "_async", WRITE_CHECKS,
        check_office_result if _returns else None, _name, scope=document_reader,
    )(_stub)
    globals()[_name].__module__ = __name__
del _name, _stub, _module, _function, _returns
