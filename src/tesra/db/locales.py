"""Locales and other caller texts as the translation memory stores and looks them up.

Language tags are case-insensitive, so the memory keeps one spelling of each,
in the case every reader gives a tag (``canonical_tag_case``). Separators
stay as written: ``en_US`` and ``en-US`` remain two locales, as before.
Every load and every lookup goes through ``canonical_locale``, so a memory
loaded with ``fr-FR`` is found with ``FR-fr``.
"""

from __future__ import annotations

import functools
import re

from tesra.core.checks import check_str
from tesra.core.locale_tags import canonical_tag_case

__all__ = ["canonical_locale", "query_text"]

_SURROGATE_RE = re.compile("[\ud800-\udfff]")


def canonical_locale(locale: str) -> str:
    """The stored spelling of ``locale`` (see the module notes)."""
    return _canonical(check_str(locale))


# Loads and lookups canonicalise the same few locales again and again.
_canonical = functools.lru_cache(maxsize=1024)(canonical_tag_case)


def query_text(value: object, what: str) -> str:
    """``value`` when it is a text the database can compare: no U+0000 (which
    PostgreSQL text cannot hold) and no lone surrogate (which has no UTF-8)."""
    text = check_str(value)
    if "\x00" in text:
        raise ValueError(f"{what} holds U+0000, which the database cannot store or compare")
    if not text.isascii() and _SURROGATE_RE.search(text):
        raise ValueError(f"{what} holds a lone surrogate, which the database cannot store or compare")
    return text
