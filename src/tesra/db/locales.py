"""Locales and other caller texts as the translation memory stores and looks them up.

Language tags are case-insensitive, so the memory keeps one spelling of each:
the language subtag in lower case, a four-letter script subtag capitalised,
a two-letter region in upper case, every other subtag (and everything after
a one-letter extension or private-use singleton) in lower case. Separators
stay as written: ``en_US`` and ``en-US`` remain two locales, as before.
Every load and every lookup goes through ``canonical_locale``, so a memory
loaded with ``fr-FR`` is found with ``FR-fr``.
"""

from __future__ import annotations

import functools
import re

from tesra.core.checks import check_str

__all__ = ["canonical_locale", "query_text"]

_SUBTAGS_RE = re.compile(r"([-_])")
_SURROGATE_RE = re.compile("[\ud800-\udfff]")
_UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_LOWER = "abcdefghijklmnopqrstuvwxyz"
# Only ASCII letters change case: tags are ASCII, and a stray non-ASCII
# letter must not be rewritten by a full Unicode case mapping.
_TO_LOWER = str.maketrans(_UPPER, _LOWER)
_TO_UPPER = str.maketrans(_LOWER, _UPPER)


def canonical_locale(locale: str) -> str:
    """The stored spelling of ``locale`` (see the module notes)."""
    return _canonical(check_str(locale))


@functools.lru_cache(maxsize=1024)
def _canonical(locale: str) -> str:
    pieces = _SUBTAGS_RE.split(locale)
    out = [pieces[0].translate(_TO_LOWER)]
    singleton = False
    for index in range(2, len(pieces), 2):
        subtag = pieces[index].translate(_TO_LOWER)
        if len(subtag) == 1:
            singleton = True
        elif not singleton and subtag.isascii() and subtag.isalpha():
            if len(subtag) == 4:
                subtag = subtag[0].translate(_TO_UPPER) + subtag[1:]
            elif len(subtag) == 2:
                subtag = subtag.translate(_TO_UPPER)
        out.append(pieces[index - 1])
        out.append(subtag)
    return "".join(out)


def query_text(value: object, what: str) -> str:
    """``value`` when it is a text the database can compare: no U+0000 (which
    PostgreSQL text cannot hold) and no lone surrogate (which has no UTF-8)."""
    text = check_str(value)
    if "\x00" in text:
        raise ValueError(f"{what} holds U+0000, which the database cannot store or compare")
    if not text.isascii() and _SURROGATE_RE.search(text):
        raise ValueError(f"{what} holds a lone surrogate, which the database cannot store or compare")
    return text
