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
    "shown",
    "shown_int",
    "path_text",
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


# How much of a value an error message shows.
_SHOWN_CHARACTERS = 200
_SHOWN_BITS = 664  # every integer of up to 200 digits fits


def shown(value: object) -> str:
    """The repr of a value for an error message: whole when short; when long,
    its first 200 characters and its length, never the whole of it."""
    if isinstance(value, str):
        if len(value) <= _SHOWN_CHARACTERS:
            return str.__repr__(value)
        return f"{str.__repr__(value[:_SHOWN_CHARACTERS])}... ({len(value)} characters)"
    if type(value) is int:
        return shown_int(value)
    try:
        text = repr(value)
    except ValueError:  # an integer too long to convert, inside a container
        return f"<{type(value).__name__} object>"
    if len(text) <= 2 * _SHOWN_CHARACTERS:
        return text
    return f"{text[:_SHOWN_CHARACTERS]}... ({len(text)} characters)"


def shown_int(value: int) -> str:
    """An integer for an error message: its digits up to 200 of them, beyond
    that its size (converting a huge integer to text costs quadratic time)."""
    if value.bit_length() <= _SHOWN_BITS:
        return str(value)
    magnitude = abs(value)
    digits = int((magnitude.bit_length() - 1) * 0.30102999566398120) + 1  # exact or one short
    if magnitude >= 10**digits:
        digits += 1
    return f"{'-' if value < 0 else ''}an integer of {digits} digits"


def path_text(path: object) -> str:
    """A file-system path given as text or a path object, as text."""
    if type(path) is str:
        return path  # type: ignore[return-value]
    import os

    try:
        value = os.fspath(path)  # type: ignore[arg-type]
    except TypeError:
        raise expected_type_error("str or os.PathLike", path) from None
    return os.fsdecode(value)
