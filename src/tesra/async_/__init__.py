"""The asynchronous API under short names.

``parse`` (``tesra.parse.async_``), ``stream`` (``tesra.stream.async_``),
``write`` (``tesra.parse.write.async_``), ``export`` (``tesra.export.async_``),
``convert`` (``tesra.quick_parse.async_``) and ``database``
(``tesra.async_.database``).
"""

from __future__ import annotations

from tesra.core.namespaces import namespace_resolver as _namespace_resolver

__all__ = ["convert", "database", "export", "parse", "stream", "write"]

__getattr__ = _namespace_resolver(globals(), {
    "convert": ("tesra.quick_parse.async_", None),
    "database": ("tesra.async_.database", None),
    "export": ("tesra.export.async_", None),
    "parse": ("tesra.parse.async_", None),
    "stream": ("tesra.stream.async_", None),
    "write": ("tesra.parse.write.async_", None),
})

del annotations  # the future import's name, no part of the API
