"""Blocking writers: one function per output format.

Each checks its arguments and hands them unchanged to the format's exporter
(``tesra.exporters``, loaded by the first call). Every writer replaces
``filepath`` only when the output is complete. ``async_`` holds the
coroutine forms and ``regen`` the regeneration of original documents.
"""

from __future__ import annotations

from typing import TypeAlias

from tesra.core.forwarding import forwarder
from tesra.core.write_arguments import WRITE_CHECKS
from tesra.core.write_signatures import WRITERS
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parse.write import async_, regen

Structure: TypeAlias = BaseStructure | StreamingStructure

__all__ = [
    "async_", "csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "regen",
    "tmx", "xliff", "xlsx",
]

for _name in ("csv", "xlsx", "tmx", "xliff", "html", "po", "json", "json_i18n", "tesra", "idml", "docx", "pptx"):
    _stub, _module, _function, _returns = WRITERS[_name]
    globals()[_name] = forwarder("tesra.exporters", _function, WRITE_CHECKS, _name)(_stub)
    globals()[_name].__module__ = __name__
del _name, _stub, _module, _function, _returns
