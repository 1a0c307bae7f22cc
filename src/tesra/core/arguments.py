"""Argument checks of the public read functions and the import routes.

The read functions of ``parse``, ``stream``, their asynchronous forms, the
document facade and the import routes all take the same six projection
options; they are checked here, once, in parameter order, before any file
is touched. Enumeration parameters take members only, except where a
parameter is documented to take the member's text as well.
"""

from __future__ import annotations

from typing import Any

from tesra.core.checks import check_optional_str, check_str, expected_type_error, type_label
from tesra.data.interchange_types import StringMode
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "check_enum",
    "check_enum_or_text",
    "check_document_arguments",
    "check_optional_enum",
    "check_projection_options",
    "check_row_options",
    "projection_options",
]

_TAG_SYNTAX_LABEL = type_label(TagSyntax)
_POLICY_LABEL = type_label(UnsupportedTagPolicy)


def check_enum(value: Any, cls: type) -> Any:
    """``value`` when it is a member of ``cls`` (exactly that enumeration)."""
    if type(value) is cls:
        return value
    raise expected_type_error(type_label(cls), value)


def check_optional_enum(value: Any, cls: type) -> Any:
    if value is None or type(value) is cls:
        return value
    raise expected_type_error(f"{type_label(cls)} or None", value)


def check_enum_or_text(value: Any, cls: type) -> Any:
    """A member of ``cls`` or a text, passed on as given (looked up later)."""
    if type(value) is cls or isinstance(value, str):
        return value
    raise expected_type_error(f"{type_label(cls)} or str", value)


def check_projection_options(
    include_tags: Any,
    tag_syntax: Any,
    unsupported_tags: Any,
    runtime_placeholders: Any,
    inline_placeholders: Any,
) -> None:
    """Type errors for the five checked projection options, in their order.

    ``placeholder_syntaxes`` is handed on unchecked: the projection reads it.
    """
    if type(include_tags) is not bool:
        raise expected_type_error("bool", include_tags)
    if type(tag_syntax) is not TagSyntax:
        raise expected_type_error(_TAG_SYNTAX_LABEL, tag_syntax)
    if type(unsupported_tags) is not UnsupportedTagPolicy:
        raise expected_type_error(_POLICY_LABEL, unsupported_tags)
    if type(runtime_placeholders) is not bool:
        raise expected_type_error("bool", runtime_placeholders)
    if type(inline_placeholders) is not bool:
        raise expected_type_error("bool", inline_placeholders)


def projection_options(
    include_tags: Any,
    tag_syntax: Any,
    unsupported_tags: Any,
    runtime_placeholders: Any,
    inline_placeholders: Any,
    placeholder_syntaxes: Any,
) -> dict[str, Any]:
    """The six options, checked, as keywords to hand on."""
    check_projection_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    return {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }


def check_document_arguments(
    filepath: Any, source_locale: Any, target_locale: Any, projection: tuple, target_filepath: Any = None
) -> dict[str, Any]:
    """Check what the public readers of localisable documents (HTML, IDML,
    JSON i18n) take: a path text, the locales, the JSON reader's target file;
    the six projection options by name."""
    check_str(filepath)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_optional_str(target_filepath)
    return projection_options(*projection)


def check_row_options(
    source_language: Any,
    target_language: Any,
    domain: Any,
    strings: Any,
    runtime_placeholders: Any,
    inline_placeholders: Any,
) -> None:
    """Type errors for the checked parameters of the ``to_dict`` functions.

    ``filepath``, ``fields`` and ``placeholder_syntaxes`` are handed on as
    given; ``strings`` may be a ``StringMode`` member or its text.
    """
    for text in (source_language, target_language, domain):
        if not isinstance(text, str):
            raise expected_type_error("str", text)
    check_enum_or_text(strings, StringMode)
    for flag in (runtime_placeholders, inline_placeholders):
        if type(flag) is not bool:
            raise expected_type_error("bool", flag)
