"""Names the package root offers, and how it resolves them on first use.

Importing this module imports nothing else of the package: the root stays
cheap to import, and readers, writers, the database layer and the native
engine load only when a name that needs them is asked for.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["PUBLIC_NAMES", "get_attribute", "namespace_listing", "namespace_resolver", "public_dir"]

PUBLIC_NAMES: list[str] = [
    "Tesra",
    "async_",
    "convert",
    "database",
    "export",
    "parse",
    "placeholders",
    "stream",
    "types",
    "write",
]

_PUBLIC_MODULES = frozenset(
    {"async_", "convert", "database", "export", "parse", "placeholders", "stream", "types", "write"}
)
_LEGACY_MODULES = frozenset({"db", "exporters", "io", "office", "parsers", "quick_parse"})

_STRUCTURE = "tesra.data.structure"
_TAG_TYPES = "tesra.data.tag_types"
_LEGACY_TYPES: dict[str, tuple[str, str]] = {
    "AdjacentContext": (_STRUCTURE, "AdjacentContext"),
    "BaseStructure": (_STRUCTURE, "BaseStructure"),
    "CodePart": (_STRUCTURE, "CodePart"),
    "Comment": (_STRUCTURE, "Comment"),
    "ConversionStats": (_STRUCTURE, "ConversionStats"),
    "Data": (_STRUCTURE, "Data"),
    "MatchResult": ("tesra.logic", "MatchResult"),
    "Meta": (_STRUCTURE, "Meta"),
    "Origin": (_STRUCTURE, "Origin"),
    "Plural": (_STRUCTURE, "Plural"),
    "PluralCategory": (_STRUCTURE, "PluralCategory"),
    "SegmentPart": (_STRUCTURE, "SegmentPart"),
    "StreamingStructure": (_STRUCTURE, "StreamingStructure"),
    "Tags": (_STRUCTURE, "Tags"),
    "TargetData": (_STRUCTURE, "TargetData"),
    "TargetTags": (_STRUCTURE, "TargetTags"),
    "TextPart": (_STRUCTURE, "TextPart"),
    "TieData": (_TAG_TYPES, "TieData"),
    "TieType": (_TAG_TYPES, "TieType"),
    "TranslationStatus": (_STRUCTURE, "TranslationStatus"),
}


def get_attribute(name: str) -> Any:
    """The module, class or type alias the package root's ``name`` stands for."""
    if type(name) is not str and not isinstance(name, str):
        from tesra.core.checks import expected_type_error

        raise expected_type_error("str", name)
    if name == "Tesra":
        return importlib.import_module("tesra.logic").Tesra
    if name in _PUBLIC_MODULES or name in _LEGACY_MODULES:
        return importlib.import_module("tesra." + name)
    target = _LEGACY_TYPES.get(name)
    if target is not None:
        module_name, attribute = target
        return getattr(importlib.import_module(module_name), attribute)
    raise AttributeError(name)


def public_dir() -> list[str]:
    """The public names of the package root, in their fixed order."""
    return list(PUBLIC_NAMES)


_NAMESPACE_HELPERS = frozenset({"namespace_listing", "namespace_resolver"})


def __getattr__(name: str) -> Any:
    # The namespace helpers live in ``tesra.core.namespaces``, below every
    # namespace; they are offered here too, loaded when first asked for.
    if name in _NAMESPACE_HELPERS:
        return getattr(importlib.import_module("tesra.core.namespaces"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
