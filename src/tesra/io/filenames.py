"""Portable file names for per-locale outputs.

A writer that produces one file per target locale names each file
``prefix + locale + suffix``. Locales come from input files, so before one
becomes part of a file name it must be safe on every common file system:
no path separators or characters that some systems refuse, no reserved
device name, a length that fits 255 bytes of UTF-8 (also decomposed, as some
systems store names) and 255 UTF-16 units, and no two names that a
case-insensitive, normalising file system would take for one.
"""

from __future__ import annotations

import unicodedata
from collections.abc import Iterable

from tesra.core.checks import check_str

__all__ = [
    "FILENAME_COLLISION",
    "FILENAME_TOO_LONG",
    "LocaleFilenameError",
    "MAX_LOCALE_OUTPUTS",
    "RESERVED_LOCALE",
    "TOO_MANY_OUTPUTS",
    "UNSAFE_LOCALE",
    "locale_output_names",
]

UNSAFE_LOCALE = "unsafe"
RESERVED_LOCALE = "reserved"
FILENAME_TOO_LONG = "too_long"
FILENAME_COLLISION = "collision"
TOO_MANY_OUTPUTS = "too_many"

MAX_LOCALE_OUTPUTS = 256
_MAX_NAME_UNITS = 255

_FORBIDDEN_CHARACTERS = frozenset('<>:"/\\|?*')
_RESERVED_NAMES = frozenset(
    {"aux", "clock$", "con", "conin$", "conout$", "nul", "prn"}
    | {f"com{n}" for n in (*"123456789", "¹", "²", "³")}
    | {f"lpt{n}" for n in (*"123456789", "¹", "²", "³")}
)


class LocaleFilenameError(ValueError):
    """A locale that cannot name an output file; ``reason`` says why."""

    def __init__(self, reason: str, *, locale: str | None = None, filename: str | None = None):
        super().__init__(reason)
        self.reason = reason
        self.locale = locale
        self.filename = filename


def _encodes(text: str, encoding: str) -> bool:
    try:
        text.encode(encoding)
    except UnicodeEncodeError:
        return False
    return True


def _is_unsafe(portable: str) -> bool:
    if not portable or portable[0] == "." or portable[-1] in ". ":
        return True
    if not _encodes(portable, "utf-8"):
        return True
    for char in portable:
        if char in _FORBIDDEN_CHARACTERS or unicodedata.category(char)[0] in "CZ":
            return True
    return False


def _is_reserved(portable: str) -> bool:
    stem = portable.split(".", 1)[0].rstrip(" .").casefold()
    return stem in _RESERVED_NAMES


def _too_long(filename: str) -> bool:
    if len(filename.encode("utf-8")) > _MAX_NAME_UNITS:
        return True
    if len(unicodedata.normalize("NFD", filename).encode("utf-8")) > _MAX_NAME_UNITS:
        return True
    return len(filename.encode("utf-16-le")) // 2 > _MAX_NAME_UNITS


def locale_output_names(
    locales: Iterable[str], *, prefix: str = "", suffix: str
) -> tuple[tuple[str, str], ...]:
    """(locale, file name) for each distinct locale, in first-seen order.

    Raises ``LocaleFilenameError`` ("too_many", "too_long", "unsafe",
    "reserved" or "collision") for the first locale that cannot be used.
    """
    check_str(prefix)
    check_str(suffix)
    fixed_length = len(prefix) + len(suffix)
    if fixed_length > _MAX_NAME_UNITS:
        raise LocaleFilenameError(FILENAME_TOO_LONG, filename=prefix + suffix)
    names: list[tuple[str, str]] = []
    seen: set[str] = set()
    folded_names: set[str] = set()
    for index, locale in enumerate(locales):
        check_str(locale)
        if index >= MAX_LOCALE_OUTPUTS:
            raise LocaleFilenameError(TOO_MANY_OUTPUTS)
        if len(locale) + fixed_length > _MAX_NAME_UNITS:
            raise LocaleFilenameError(FILENAME_TOO_LONG, locale=locale)
        if locale in seen:
            continue
        seen.add(locale)
        portable = unicodedata.normalize("NFC", locale) if locale else locale
        if not locale or _is_unsafe(portable):
            raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
        if _is_reserved(portable):
            raise LocaleFilenameError(RESERVED_LOCALE, locale=locale)
        filename = prefix + portable + suffix
        if not _encodes(filename, "utf-8") or not _encodes(filename, "utf-16-le"):
            raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale, filename=filename)
        if _too_long(filename):
            raise LocaleFilenameError(FILENAME_TOO_LONG, locale=locale, filename=filename)
        folded = unicodedata.normalize("NFC", filename.casefold())
        if folded in folded_names:
            raise LocaleFilenameError(FILENAME_COLLISION, locale=locale, filename=filename)
        folded_names.add(folded)
        names.append((locale, filename))
    return tuple(names)
