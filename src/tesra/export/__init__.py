"""Writers, the regeneration module and the asynchronous writers, for export.

``csv`` … ``xlsx`` are the writers of ``tesra.parse.write``, ``regen`` is
``tesra.parse.write.regen`` and ``async_`` is ``tesra.export.async_``.
"""

from __future__ import annotations

from tesra.core.namespaces import namespace_resolver as _namespace_resolver

_WRITERS = ("csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "tmx", "xliff", "xlsx")

__all__ = [
    "async_", "csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "regen",
    "tmx", "xliff", "xlsx",
]

__getattr__ = _namespace_resolver(globals(), {
    "async_": ("tesra.export.async_", None),
    "regen": ("tesra.parse.write.regen", None),
    **{name: ("tesra.parse.write", name) for name in _WRITERS},
})

del annotations  # the future import's name, no part of the API
