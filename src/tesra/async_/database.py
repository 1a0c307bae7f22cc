"""The asynchronous translation-memory API."""

from __future__ import annotations

from tesra.database import TranslationMemory, connect

__all__ = ["TranslationMemory", "connect"]
