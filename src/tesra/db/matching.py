"""The text form of translation-memory match keys.

Loading, matching and the placeholder reindex all compute a source's key
here, so stored keys and query keys always come out alike.
"""

from __future__ import annotations

from typing import Any

from tesra.core.checks import check_str

__all__ = [
    "PLACEHOLDER_INDEX_VERSION",
    "canonical_match_text",
    "match_key",
    "normalize_text",
]

# Version of the match-key rules; rows stamped below it are stale.
PLACEHOLDER_INDEX_VERSION = 1

_MARK = "\x1f"
_native_canonicalize: Any = None


def normalize_text(value: str) -> str:
    """Case-folded text with every run of whitespace turned into one space.

    Whitespace is what the host's ``str.split`` splits at: exactly the 29
    code points U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0,
    U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
    """
    check_str(value)
    return " ".join(value.casefold().split())


def _normalize_canonical_text(value: str) -> str:
    """``normalize_text`` that keeps the U+001F marks of canonical text."""
    check_str(value)
    if _MARK not in value:
        return " ".join(value.casefold().split())
    folded = value.casefold()
    counter = 0
    while (sentinel := f"\ufdd0tesra{counter}\ufdef") in folded:
        counter += 1
    # The sentinel folds to itself and holds no whitespace, so splitting and
    # joining neither create nor break an occurrence of it.
    normalized = " ".join(value.replace(_MARK, f"\ufdd0TESRA{counter}\ufdef").casefold().split())
    return normalized.replace(sentinel, _MARK)


def _canonicalize(value: str) -> tuple[str, str]:
    global _native_canonicalize
    if _native_canonicalize is None:
        from tesra._tesra_native import canonicalize_placeholders

        _native_canonicalize = canonicalize_placeholders
    return _native_canonicalize(value)


def match_key(value: str) -> tuple[str, str]:
    """(match text, placeholder signature) of a source text."""
    text, signature = _canonicalize(value)
    return _normalize_canonical_text(text), signature


def canonical_match_text(value: str):
    """The match key of a text as a ``CanonicalPlaceholderText``.

    The placeholders are canonicalised with the default options, then the
    canonical text is case-folded and its whitespace collapsed.
    """
    check_str(value)
    from tesra.placeholders import CanonicalPlaceholderText

    return CanonicalPlaceholderText(*match_key(value))
