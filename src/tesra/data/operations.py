"""Where the document classes find the work their own methods hand on.

``to_dict``, ``split_targets``, ``export`` and ``regen`` are methods of the
documents, but the modules that project, split, write and regenerate
documents build on the document model, so the model cannot import them. The
package root names the module behind each kind of work once, when it loads
(``provide``); a method loads that module on its first call (``operations``).
This module imports nothing of the package, so the root stays cheap to load.
"""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["operations", "provide"]

_MODULES: dict[str, str] = {}


def provide(**modules: str) -> None:
    """Name the module that does each kind of work: ``kind="package.module"``."""
    _MODULES.update(modules)


def operations(kind: str) -> ModuleType:
    """The module that does ``kind`` of work, loaded on first use."""
    try:
        name = _MODULES[kind]
    except KeyError:
        raise RuntimeError(f"no module does the documents' {kind!r} work") from None
    return importlib.import_module(name)
