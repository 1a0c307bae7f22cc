"""Locale names as the JSON i18n reader and writers understand them."""

from __future__ import annotations

from tesra.tabular import normalize_language_header, parse_base_lang

__all__ = ["normalize_language_header", "parse_base_lang", "canonical_locale"]


def canonical_locale(value: str) -> str:
    """The canonical form of a locale, or the text itself when it names none."""
    return normalize_language_header(value) or value
