"""Placeholders of format strings: detection, tokens, canonical text, reform.

Every function hands its work to the native placeholder engine and turns the
engine's plain result into the records below; nothing is kept between calls.
"""

from __future__ import annotations

from collections.abc import Callable as _Callable, Iterable as _Iterable
from enum import unique as _unique
from typing import Any as _Any

from tesra.compat import StrEnum as _StrEnum
from tesra.core.checks import expected_type_error as _expected_type_error
from tesra.core.records import value_record as _value_record
from tesra.data.structure import Data as _Data

__all__ = [
    "CanonicalPlaceholderText",
    "PlaceholderOccurrence",
    "PlaceholderProjection",
    "PlaceholderRole",
    "PlaceholderSyntax",
    "PlaceholderValueType",
    "ReformedTarget",
    "canonicalize",
    "detect",
    "literalize_data",
    "project",
    "project_data",
    "reform",
    "resolve_data",
]


@_unique
class PlaceholderSyntax(_StrEnum):
    """The placeholder syntaxes the engine recognises, in its own order."""

    C_PRINTF = "c-printf"
    OBJECTIVE_C_PRINTF = "objective-c-printf"
    CXX_PRINTF = "cxx-printf"
    CXX_STD_FORMAT = "cxx-std-format"
    PYTHON_PERCENT = "python-percent"
    PYTHON_BRACE = "python-brace"
    JAVA_MESSAGE_FORMAT = "java-message-format"
    JAVA_FORMATTER = "java-formatter"
    ICU_MESSAGE_FORMAT_1 = "icu-message-format-1"
    UNICODE_MESSAGE_FORMAT_2 = "unicode-message-format-2"
    DOTNET_COMPOSITE = "dotnet-composite"
    JAVASCRIPT_PRINTF = "javascript-printf"
    ECMASCRIPT_TEMPLATE = "ecmascript-template"
    RUST_FORMAT = "rust-format"
    GO_FORMAT = "go-format"
    RUBY_FORMAT = "ruby-format"
    PHP_PRINTF = "php-printf"
    SHELL_PRINTF = "shell-printf"
    AWK_PRINTF = "awk-printf"
    LUA_PRINTF = "lua-printf"
    OBJECT_PASCAL = "object-pascal"
    MODULA2_PRINTF = "modula2-printf"
    D_FORMAT = "d-format"
    OCAML_PRINTF = "ocaml-printf"
    QT_ARG = "qt-arg"
    QT_PLURAL = "qt-plural"
    KDE = "kde"
    KDE_KUIT = "kde-kuit"
    BOOST = "boost"
    TCL_PRINTF = "tcl-printf"
    PERL_PRINTF = "perl-printf"
    PERL_BRACE = "perl-brace"
    SCHEME = "scheme"
    LISP = "lisp"
    ELISP = "elisp"
    LIBREP = "librep"
    SMALLTALK = "smalltalk"
    FLUENT = "fluent"
    MUSTACHE = "mustache"
    HANDLEBARS = "handlebars"
    SHELL_PARAMETER = "shell-parameter"
    SWIFT_INTERPOLATION = "swift-interpolation"
    GCC_INTERNAL = "gcc-internal"
    GFC_INTERNAL = "gfc-internal"
    YCP = "ycp"


@_unique
class PlaceholderRole(_StrEnum):
    """What a placeholder stands for in its format string."""

    VALUE = "value"
    WIDTH = "width"
    PRECISION = "precision"
    SELECTOR = "selector"
    MARKUP = "markup"


@_unique
class PlaceholderValueType(_StrEnum):
    """The kind of value a placeholder expects."""

    ANY = "any"
    STRING = "string"
    INTEGER = "integer"
    NUMBER = "number"
    FLOAT = "float"
    CHARACTER = "character"
    DATE = "date"
    TIME = "time"
    POINTER = "pointer"
    COUNT = "count"


_value_record = _value_record


@_value_record
class PlaceholderOccurrence:
    """One placeholder of a text; positions are UTF-8 byte offsets, end exclusive."""

    syntax: PlaceholderSyntax
    role: PlaceholderRole
    value_type: PlaceholderValueType
    key: str
    start_byte: int
    end_byte: int
    key_start_byte: int | None
    key_end_byte: int | None
    original_text: str


@_value_record
class PlaceholderProjection:
    """A text whose placeholders stand as tokens, with their inline codes."""

    text: str
    tag_map: dict
    parts: list
    token_prefix: str


@_value_record
class CanonicalPlaceholderText:
    """The canonical form of a text and its placeholder signature."""

    text: str
    signature: str


@_value_record
class ReformedTarget:
    """A stored translation reformed to fit a new source."""

    text: str
    changed: bool
    signature: str


# ---------------------------------------------------------------------------
# Argument checks


def _check_text(value: object) -> None:
    if type(value) is not str and not isinstance(value, str):
        raise _expected_type_error("str", value)


def _check_bool(value: object) -> None:
    if type(value) is not bool:
        raise _expected_type_error("bool", value)


def _check_limit(value: object) -> None:
    if value is not None and (type(value) is not int and (not isinstance(value, int) or type(value) is bool)):
        raise _expected_type_error("int or None", value)


def _check_data(value: object) -> None:
    if type(value) is not _Data:
        raise _expected_type_error("tesra.data.structure.Data", value)


def _check_options(auto_detect: object, *limits: object) -> None:
    _check_bool(auto_detect)
    for limit in limits:
        _check_limit(limit)


def _engine_options(
    syntaxes: _Any,
    gettext_flags: _Any,
    auto_detect: _Any,
    max_input_bytes: _Any,
    max_occurrences: _Any,
    max_placeholder_bytes: _Any,
    max_nesting: _Any,
) -> tuple:
    """The checked text options, in the engine's positional order."""
    if (
        auto_detect is True
        and max_input_bytes is None
        and max_occurrences is None
        and max_placeholder_bytes is None
        and max_nesting is None
    ):  # the defaults: nothing to check
        return (None if syntaxes is None else _syntax_values(syntaxes), gettext_flags, True, None, None, None, None)
    _check_options(auto_detect, max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting)
    return (
        _syntax_values(syntaxes),
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )


def _syntax_values(syntaxes: _Any) -> tuple[str, ...] | None:
    """The syntax names to hand the engine: member values, texts as given."""
    if syntaxes is None:
        return None
    values = []
    for item in syntaxes:
        if type(item) is PlaceholderSyntax:
            values.append(item._value_)
        elif isinstance(item, str):
            values.append(item)
        else:
            raise _expected_type_error("tesra.placeholders.PlaceholderSyntax or str", item)
    return tuple(values)


def _result_tuple(value: object, element_types: tuple[type, ...]) -> tuple:
    """The engine's result tuple, checked element by element."""
    if (
        type(value) is not tuple
        or len(value) != len(element_types)
        or any(type(item) is not cls for item, cls in zip(value, element_types))
    ):
        label = "tuple[" + ", ".join(cls.__name__ for cls in element_types) + "]"
        raise _expected_type_error(label, value)
    return value


def _data_result(value: object) -> _Data:
    if type(value) is not _Data:
        raise _expected_type_error("tesra.data.structure.Data", value)
    return value


# ---------------------------------------------------------------------------
# Functions


def detect(
    text: str,
    syntaxes: _Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: _Any = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> tuple[PlaceholderOccurrence, ...]:
    """The placeholders of ``text``, in text order."""
    _check_text(text)
    options = _engine_options(
        syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting
    )
    from tesra._tesra_native import detect_placeholders

    found = detect_placeholders(text, *options)
    if type(found) is not list:
        raise _expected_type_error("list", found)
    occurrences = []
    for item in found:
        if type(item) is not tuple or len(item) != 9:
            raise _expected_type_error("tuple", item)
        try:
            syntax = PlaceholderSyntax(item[0])
            role = PlaceholderRole(item[1])
            value_type = PlaceholderValueType(item[2])
        except ValueError as error:
            raise TypeError(f"unexpected placeholder description from the engine: {item[:3]!r}") from error
        occurrences.append(PlaceholderOccurrence(syntax, role, value_type, *item[3:]))
    return tuple(occurrences)


def project(
    text: str,
    syntaxes: _Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: _Any = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> PlaceholderProjection:
    """``text`` with its placeholders replaced by tokens."""
    _check_text(text)
    options = _engine_options(
        syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting
    )
    from tesra._tesra_native import project_placeholders

    return PlaceholderProjection(*_result_tuple(project_placeholders(text, *options), (str, dict, list, str)))


def canonicalize(
    text: str,
    syntaxes: _Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: _Any = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> CanonicalPlaceholderText:
    """The canonical placeholder form of ``text`` and its signature."""
    _check_text(text)
    options = _engine_options(
        syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting
    )
    from tesra._tesra_native import canonicalize_placeholders

    return CanonicalPlaceholderText(*_result_tuple(canonicalize_placeholders(text, *options), (str, str)))


def reform(
    candidate_source: str,
    candidate_target: str,
    query_source: str,
    syntaxes: _Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: _Any = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> ReformedTarget:
    """``candidate_target`` with its placeholders reformed to fit ``query_source``."""
    _check_text(candidate_source)
    _check_text(candidate_target)
    _check_text(query_source)
    options = _engine_options(
        syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting
    )
    from tesra._tesra_native import reform_placeholders

    result = reform_placeholders(candidate_source, candidate_target, query_source, *options)
    return ReformedTarget(*_result_tuple(result, (str, bool, str)))


def project_data(
    data: _Data,
    *,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    project_targets: bool = True,
    syntaxes: _Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: _Any = None,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> _Data:
    """A new unit with the placeholders of its texts projected into tokens."""
    _check_data(data)
    _check_bool(runtime_placeholders)
    _check_bool(inline_placeholders)
    _check_bool(project_targets)
    options = _engine_options(
        syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting
    )
    from tesra._tesra_native import project_data_placeholders

    return _data_result(
        project_data_placeholders(data, runtime_placeholders, inline_placeholders, project_targets, *options)
    )


def resolve_data(data: _Data) -> _Data:
    """A new unit whose placeholder tokens are turned back into placeholders."""
    _check_data(data)
    from tesra._tesra_native import resolve_data_placeholders

    return _data_result(resolve_data_placeholders(data))


def _export_preparer(resolve_placeholders: bool) -> _Callable[[_Data], _Data | None]:
    """The engine's per-unit step of an export preparation, for one document.

    Called with a unit, it gives the unit itself when preparing would give
    an equal one, the prepared unit (sharing with the given one what did not
    change: it is for a writer, which only reads it), or None for a unit it
    does not read itself, which ``resolve_data`` or ``literalize_data`` then
    prepares.
    """
    from tesra._tesra_native import _ExportPreparer

    return _ExportPreparer(resolve_placeholders).prepare


def literalize_data(data: _Data) -> _Data:
    """A new unit whose placeholder tokens are written as their literal text."""
    _check_data(data)
    from tesra._tesra_native import literalize_data_placeholders

    return _data_result(literalize_data_placeholders(data))


def __dir__() -> list[str]:
    return sorted(__all__)


del annotations  # the future import's name, no part of the API
