"""Regeneration: original documents rewritten with a document's translations.

Each function checks its arguments and calls the format's routine of
``tesra.exporters.regen`` (loaded by the first call); the ``_async`` forms
await the routine's coroutine form. Only ``docx`` and ``pptx`` return a
value, the office export result.
"""

from __future__ import annotations

from tesra.core.forwarding import async_forwarder as _async_forwarder, forwarder as _forwarder
from tesra.core.write_arguments import (
    WRITE_CHECKS as _WRITE_CHECKS,
    check_office_result as _check_office_result,
    document_reader as _document_reader,
)
from tesra.core.write_signatures import REGENERATORS as _REGENERATORS
from tesra.core.namespaces import namespace_listing as _namespace_listing

__all__ = [
    f"{name}{suffix}" for name in _REGENERATORS for suffix in ("", "_async")
]

for _name, (_stub, _routine, _returns) in _REGENERATORS.items():
    globals()[_name] = _forwarder("tesra.exporters.regen", _routine, _WRITE_CHECKS, _name, scope=_document_reader)(_stub)
    globals()[_name + "_async"] = _async_forwarder(
        "tesra.exporters.regen", _routine + "_async", _WRITE_CHECKS,
        _check_office_result if _returns else None, _name + "_async", scope=_document_reader,
    )(_stub)
    globals()[_name].__module__ = globals()[_name + "_async"].__module__ = __name__
del _name, _stub, _routine, _returns

__dir__ = _namespace_listing(globals())

del annotations  # the future import's name, no part of the API
