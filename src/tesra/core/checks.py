"""Argument and field type checks shared by the whole package.

Every typed parameter and record field reports a mismatch the same way:
TypeError "<expected> object expected; got <type name>", where <expected> is
the type as the package names it ("str", "str or None", a dotted class name).
"""

from __future__ import annotations

__all__ = ["expected_type_error", "check_str", "check_optional_str", "check_bool"]


def expected_type_error(expected: str, value: object) -> TypeError:
    return TypeError(f"{expected} object expected; got {type(value).__name__}")


def check_str(value: object) -> str:
    if type(value) is str or isinstance(value, str):
        return value  # type: ignore[return-value]
    raise expected_type_error("str", value)


def check_optional_str(value: object) -> str | None:
    if value is None or isinstance(value, str):
        return value  # type: ignore[return-value]
    raise expected_type_error("str or None", value)


def check_bool(value: object) -> bool:
    if type(value) is bool:
        return value  # type: ignore[return-value]
    raise expected_type_error("bool", value)
