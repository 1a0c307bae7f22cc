"""Module ``__getattr__`` and ``__dir__`` for the public namespaces.

A namespace binds the names that need a reader, a writer or the engine on
first access, and lists its public names before they are bound. These helpers
import nothing of the package, so every namespace can stand above them.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import Any

__all__ = ["namespace_listing", "namespace_resolver"]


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
