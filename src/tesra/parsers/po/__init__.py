"""Reading gettext PO and POT catalogues on the host side.

``PoExtractor`` loads the reader on first use, so the read modules can name
``PoImportMode`` (``tesra.parsers.po.modes``) without loading it.
"""

from __future__ import annotations

import importlib as _importlib
from typing import Any as _Any

__all__ = ["PoExtractor"]


def __getattr__(name: str) -> _Any:
    if name == "PoExtractor":
        return _importlib.import_module("tesra.parsers.po.extraction").PoExtractor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
