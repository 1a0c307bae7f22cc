"""Status-word classifier, optionally compiled by a just-in-time compiler.

Readers of interchange files meet workflow states as free words; the
classifier maps one (already trimmed and lower-cased) word to a small code.
The compiled form is used only when the environment asks for it and the
compiler is installed (the ``accel`` extra); both forms give the same codes.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Callable
from typing import Protocol

from tesra.core.checks import expected_type_error

__all__ = ["STATUS_CODE", "StatusClassifier", "accelerator_enabled"]

StatusClassifier = Callable[[str], int]

_ACCELERATOR_ENV = "TESRA_ENABLE_NUMBA"
_COMPILER_MODULE = "numba"
_SWITCH_ON = frozenset({"1", "on", "true", "yes"})


class _AcceleratorModule(Protocol):
    """What is used of the optional compiler's module."""

    def njit(self, *, cache: bool) -> Callable[[Callable[[str], int]], Callable[[str], int]]:
        ...


def _classify(value: str) -> int:
    # Plain comparisons only, so that the compiler can take this body as is.
    if value == "approved" or value == "signed-off" or value == "final":
        return 1
    if value == "reviewed" or value == "review":
        return 2
    if value == "translated" or value == "complete":
        return 3
    if value == "new":
        return 4
    if value == "draft" or value == "notapproved" or value == "not-approved" or value == "unapproved":
        return 5
    if value == "rejected":
        return 6
    return 0


def _status_code_plain(value: str) -> int:
    """Code of a status word: 1 approved, 2 reviewed, 3 translated, 4 new,
    5 draft, 6 rejected, 0 not recognised. The comparison is exact."""
    if type(value) is not str and not isinstance(value, str):
        raise expected_type_error("str", value)
    return _classify(value)


def accelerator_enabled() -> bool:
    """Whether the environment switch asks for the compiled classifier."""
    return os.environ.get(_ACCELERATOR_ENV, "").lower() in _SWITCH_ON


def _compile_status_classifier() -> StatusClassifier | None:
    """The compiled classifier, or None when switched off or not installed."""
    if not accelerator_enabled():
        return None
    try:
        compiler: _AcceleratorModule = importlib.import_module(_COMPILER_MODULE)
    except ImportError:
        return None
    # The argument check stays in Python: the compiled form is only ever
    # handed text, and compiles the comparisons alone.
    return compiler.njit(cache=True)(_classify)


_compiled = _compile_status_classifier()
STATUS_CODE: StatusClassifier = _status_code_plain if _compiled is None else _compiled
del _compiled
