"""The asynchronous translation-memory API."""

from __future__ import annotations

from tesra.database import TranslationMemory, connect

__all__ = ["TranslationMemory", "connect"]


def __dir__() -> list[str]:
    return sorted(__all__)


del annotations  # the future import's name, no part of the API
