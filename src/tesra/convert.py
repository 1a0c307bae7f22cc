"""The quick file-to-file conversions: those of ``tesra.quick_parse``."""

from __future__ import annotations

from tesra.core.namespaces import namespace_resolver as _namespace_resolver

__all__ = [
    "csv_to_xliff",
    "tmx_from_json",
    "tmx_to_csv",
    "tmx_to_json",
    "tmx_to_tmx",
    "tmx_to_xliff",
    "xliff_from_json",
    "xlsx_to_xliff",
]

__getattr__ = _namespace_resolver(globals(), {name: ("tesra.quick_parse", name) for name in __all__})

del annotations  # the future import's name, no part of the API
