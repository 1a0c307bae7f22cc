"""Argument and field type checks shared by the whole package.

Every typed parameter and record field reports a mismatch the same way:
TypeError "<expected> object expected; got <type name>", where <expected> is
the type as the package names it ("str", "str or None", a dotted class name).
"""

from __future__ import annotations

__all__ = [
    "expected_type_error",
    "type_label",
    "check_str",
    "check_optional_str",
    "check_bool",
    "check_int",
    "check_tuple",
    "check_optional_dict",
    "check_optional_instance",
    "to_float",
    "quoted",
]

_BUILTIN_MODULES = frozenset({"builtins"})


def expected_type_error(expected: str, value: object) -> TypeError:
    return TypeError(f"{expected} object expected; got {type(value).__name__}")


def type_label(cls: type) -> str:
    """The name a type goes by in messages: builtins bare, others dotted."""
    if cls.__module__ in _BUILTIN_MODULES:
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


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


def check_int(value: object) -> int:
    if type(value) is int or isinstance(value, int):
        return value  # type: ignore[return-value]
    raise expected_type_error("int", value)


def check_tuple(value: object) -> tuple:
    if type(value) is tuple or isinstance(value, tuple):
        return value  # type: ignore[return-value]
    raise expected_type_error("tuple", value)


def check_optional_dict(value: object) -> dict | None:
    if value is None or isinstance(value, dict):
        return value  # type: ignore[return-value]
    raise expected_type_error("dict or None", value)


def check_optional_instance(value: object, cls: type) -> object:
    if value is None or isinstance(value, cls):
        return value
    raise expected_type_error(f"{type_label(cls)} or None", value)


def to_float(value: object, expected: str = "float") -> float:
    """Turn a value into a float the way the interpreter's number protocol does.

    Anything with ``__float__`` or ``__index__`` is accepted; text is not,
    although ``float()`` itself would parse it.
    """
    if type(value) is float:
        return value  # type: ignore[return-value]
    cls = type(value)
    if hasattr(cls, "__float__") or hasattr(cls, "__index__"):
        return float(value)  # type: ignore[arg-type]
    raise expected_type_error(expected, value)


_QUOTE_LIMIT = 200


def quoted(value: str, limit: int = _QUOTE_LIMIT) -> str:
    """A text as messages quote it: the host's string form, clipped when long."""
    if len(value) > limit:
        return repr(value[:limit]) + "..."
    return repr(value)
