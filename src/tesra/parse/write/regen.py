"""Regeneration: original documents rewritten with a document's translations.

Each function checks its arguments and calls the format's routine of
``tesra.exporters.regen`` (loaded by the first call); the ``_async`` forms
await the routine's coroutine form. Only ``docx`` and ``pptx`` return a
value, the office export result.
"""

from __future__ import annotations

from tesra.core.forwarding import async_forwarder, forwarder
from tesra.core.write_arguments import WRITE_CHECKS, check_office_result, document_reader
from tesra.core.write_signatures import REGENERATORS

__all__ = [
    f"{name}{suffix}" for name in REGENERATORS for suffix in ("", "_async")
]

for _name, (_stub, _routine, _returns) in REGENERATORS.items():
    globals()[_name] = forwarder("tesra.exporters.regen", _routine, WRITE_CHECKS, _name, scope=document_reader)(_stub)
    globals()[_name + "_async"] = async_forwarder(
        "tesra.exporters.regen", _routine + "_async", WRITE_CHECKS,
        check_office_result if _returns else None, _name + "_async", scope=document_reader,
    )(_stub)
    globals()[_name].__module__ = globals()[_name + "_async"].__module__ = __name__
del _name, _stub, _routine, _returns
