"""The routes as the public read modules reach them: loaded on first use.

``tesra.parse``, ``tesra.stream`` and their asynchronous forms check a
call's arguments with its format's route and offer the CSV, XLSX, DOCX and
PPTX functions that the routes build. Loading one of them loads no route,
and a call loads its own format's route alone: reading a PO file never
loads the TMX, XLIFF or office readers.
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable
from types import ModuleType
from typing import Any

__all__ = ["office_functions", "route", "tabular_functions"]


def route(family: str) -> ModuleType:
    """The route module of a format family ("tmx", "po", "tabular", "office", ...)."""
    return importlib.import_module(f"tesra._routes.{family}")


def _tabular_function(module: str, name: str) -> Any:
    return route("tabular").public_function(module, name)


def _office_function(module: str, kind: str, word: str) -> Any:
    return route("office").public_office_function(module, kind, word)


def tabular_functions(module: str, names: tuple[str, ...]) -> dict[str, Callable[[], Any]]:
    """The makers of the CSV and XLSX functions ``names`` of the read module ``module``."""
    return {name: functools.partial(_tabular_function, module, name) for name in names}


def office_functions(module: str, kind: str) -> dict[str, Callable[[], Any]]:
    """The makers of the ``docx`` and ``pptx`` functions of the read module
    ``module`` (``kind``: read, stream or async)."""
    return {word: functools.partial(_office_function, module, kind, word) for word in ("docx", "pptx")}
