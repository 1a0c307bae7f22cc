"""Names the package root offers, and how it resolves them on first use.

Importing this module imports nothing else of the package: the root stays
cheap to import, and readers, writers, the database layer and the native
engine load only when a name that needs them is asked for.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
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


def namespace_listing(namespace: dict[str, Any]) -> Callable[[], list[str]]:
    """A module ``__dir__`` that lists the module's ``__all__``: its public
    names, bound or not yet bound, and none of the helpers it imports."""

    def listing() -> list[str]:
        return sorted(namespace["__all__"])

    return listing


def namespace_resolver(
    namespace: dict[str, Any], bindings: dict[str, tuple[str, str | None] | Callable[[], Any]]
):
    """A module ``__getattr__`` that binds each name of ``bindings`` on first
    access: (module, attribute) gives that attribute, (module, None) the
    module itself, a function what it returns. The bound value is the very
    object at its source, kept in ``namespace`` afterwards, so a namespace
    loads even while a module it names is not installed yet. The module's
    ``__dir__`` (unless it has its own) lists the names before they are bound:
    its ``__all__`` when it has one, else every name it holds or can bind.
    """

    def resolve(name: str) -> Any:
        target = bindings.get(name)
        if target is None:
            raise AttributeError(f"module {namespace['__name__']!r} has no attribute {name!r}")
        if callable(target):
            value = target()
        else:
            module_name, attribute = target
            value = importlib.import_module(module_name)
            if attribute is not None:
                value = getattr(value, attribute)
        # Two threads binding the name at once both return the first value
        # kept: a function made per call would otherwise not be the module's.
        return namespace.setdefault(name, value)

    def listing() -> list[str]:
        return sorted({*namespace, *bindings})

    namespace.setdefault("__dir__", namespace_listing(namespace) if "__all__" in namespace else listing)
    return resolve
