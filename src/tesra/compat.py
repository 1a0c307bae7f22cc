"""Small shims over the host's standard library shared by the whole package."""

from __future__ import annotations

from enum import Enum

__all__ = ["StrEnum"]


class StrEnum(str, Enum):
    """An enumeration whose members are also their text values.

    A member compares equal to its value and converts to it with ``str`` (and
    so with ``format``), so it can be passed wherever text is expected.
    """

    def __str__(self) -> str:
        value = self._value_
        if not isinstance(value, str):
            raise TypeError(
                f"{type(self).__name__}.{self._name_} has a non-text value: {value!r}"
            )
        return value
