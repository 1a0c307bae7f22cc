"""Locale names as the JSON i18n reader and writers understand them."""

from __future__ import annotations

try:  # the shared tabular helpers, once that module is present
    from tesra.tabular import normalize_language_header, parse_base_lang
except ImportError:  # pragma: no cover - interim until the tabular module lands
    import re

    from tesra.core.checks import check_str
    from tesra.data.lang_codes import Language

    _HEADER = re.compile(r"[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{2,8})*")
    _CODES = frozenset(name.rstrip("_").lower() for name in Language.__members__)

    def normalize_language_header(value: str) -> str:
        """The canonical locale a text names (en_us gives en-US), or ""."""
        text = check_str(value).strip().lstrip("\ufeff")
        if not _HEADER.fullmatch(text):
            return ""
        parts = text.replace("_", "-").split("-")
        if parts[0].lower() not in _CODES:
            return ""
        out = [parts[0].lower()]
        for part in parts[1:]:
            if len(part) == 4 and part.isalpha():
                out.append(part[0].upper() + part[1:].lower())
            elif (len(part) == 2 and part.isalpha()) or (len(part) == 3 and part.isdigit()):
                out.append(part.upper())
            else:
                out.append(part.lower())
        return "-".join(out)

    def parse_base_lang(locale: str) -> str:
        """The lower-case language part of a locale (EN_us gives en)."""
        return check_str(locale).replace("_", "-").split("-", 1)[0].lower()


__all__ = ["normalize_language_header", "parse_base_lang", "canonical_locale"]


def canonical_locale(value: str) -> str:
    """The canonical form of a locale, or the text itself when it names none."""
    return normalize_language_header(value) or value
