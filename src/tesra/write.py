"""The blocking writers under their format names: those of ``tesra.parse.write``."""

from __future__ import annotations

from tesra.core.namespaces import namespace_resolver as _namespace_resolver

__all__ = ["csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "tmx", "xliff", "xlsx"]

__getattr__ = _namespace_resolver(globals(), {name: ("tesra.parse.write", name) for name in __all__})

del annotations  # the future import's name, no part of the API
