"""The blocking writers under their format names: those of ``tesra.parse.write``."""

from __future__ import annotations

from tesra._api import namespace_resolver

__all__ = ["csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "tmx", "xliff", "xlsx"]

__getattr__ = namespace_resolver(globals(), {name: ("tesra.parse.write", name) for name in __all__})
