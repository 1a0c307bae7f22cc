"""Locales and other caller texts as the translation memory stores and looks them up.

Language tags name one locale whatever their letter case and whichever of
"_" and "-" separates their subtags, so the memory keeps the one spelling a
document keeps (``canonical_locale_tag``: ``en_us`` and ``EN-us`` are stored
as ``en-US``), and a gettext locale with a modifier as its language tag
(``sr@latin`` and ``sr_RS@latin`` are stored as ``sr-Latn`` and
``sr-Latn-RS``). Every load and every lookup goes through
``canonical_locale``, so a memory loaded with ``en_us`` is found with
``en-US``, one loaded from a catalogue of ``sr@latin`` with ``sr-Latn`` (as
TMX and XLIFF write it), and the other way round; memories stored with other
spellings are rewritten by the schema migration
(``tesra.db.locale_migration``).
"""

from __future__ import annotations

import functools
import re

from tesra.core.checks import check_str
from tesra.core.locale_tags import bcp47_locale_tag, canonical_locale_tag, comparable_locale_tag

__all__ = ["canonical_locale", "query_text", "rewritten_locale"]

_SURROGATE_RE = re.compile("[\ud800-\udfff]")


def canonical_locale(locale: str) -> str:
    """The stored spelling of ``locale`` (see the module notes);
    ``ValueError`` for a locale whose modifier makes no language tag
    (``@latin``, ``@``): stored, it would match nothing a file names."""
    return _canonical(check_str(locale))


def rewritten_locale(stored: str) -> str:
    """The spelling the schema migration gives a locale an earlier release
    stored: ``canonical_locale``, or the locale as it is where it makes no
    language tag (earlier releases stored ``@latin`` as given)."""
    return canonical_locale_tag(comparable_locale_tag(stored))


def _stored_spelling(locale: str) -> str:
    return canonical_locale_tag(bcp47_locale_tag(locale))


# Loads and lookups canonicalise the same few locales again and again.
_canonical = functools.lru_cache(maxsize=1024)(_stored_spelling)


def query_text(value: object, what: str) -> str:
    """``value`` when it is a text the database can compare: no U+0000 (which
    PostgreSQL text cannot hold) and no lone surrogate (which has no UTF-8)."""
    text = check_str(value)
    if "\x00" in text:
        raise ValueError(f"{what} holds U+0000, which the database cannot store or compare")
    if not text.isascii() and _SURROGATE_RE.search(text):
        raise ValueError(f"{what} holds a lone surrogate, which the database cannot store or compare")
    return text
