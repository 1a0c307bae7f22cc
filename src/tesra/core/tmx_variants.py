"""What a reader of a TMX unit tells when it leaves variants out.

A unit may hold a variant that names no language beside one in the source
language, or two variants of one language: the reader takes the labelled
source and the last of a language, and says so on the ``tesra`` logger,
naming the file and the unit. The host reader and the engine's
conversions (``dropped_variants_warner``) tell it in these same words.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable

__all__ = ["dropped_variants_warner", "warn_repeated_languages", "warn_unlabelled_variant"]


# The logger is loaded with the first warning: a read or a conversion of a
# sound file never needs the logging machinery.


def warn_repeated_languages(filepath: str, unit_id: str, locales: Iterable[str]) -> None:
    from tesra.core.logger import logger

    logger.warning(
        "TMX %r: unit %r holds more than one variant in %s; the last is read",
        filepath, unit_id, ", ".join(locales),
    )


def warn_unlabelled_variant(filepath: str, unit_id: str) -> None:
    from tesra.core.logger import logger

    logger.warning(
        "TMX %r: unit %r holds a variant that names no language beside one in the source language;"
        " the variant that names no language is not read",
        filepath, unit_id,
    )


def dropped_variants_warner(filepath: str) -> Callable[[str, bool, list[str]], None]:
    """The engine's report of one unit's left-out variants, told as the host
    reader tells it."""

    def warn(unit_id: str, unlabelled: bool, repeated: list[str]) -> None:
        if repeated:
            warn_repeated_languages(filepath, unit_id, repeated)
        if unlabelled:
            warn_unlabelled_variant(filepath, unit_id)

    return warn
