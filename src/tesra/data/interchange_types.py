"""Vocabulary of the row projection of a document."""

from __future__ import annotations

from enum import unique
from typing import TypeAlias

from tesra.compat import StrEnum

__all__ = ["StringMode", "DictField", "TranslationRow", "DEFAULT_DICT_FIELDS"]


@unique
class StringMode(StrEnum):
    """How text is rendered in a projected row."""

    SANITIZED = "sanitized"
    RAW = "raw"


@unique
class DictField(StrEnum):
    """The columns a projected row can carry; a row's key is the value."""

    SOURCE_LANGUAGE = "source_language"
    TARGET_LANGUAGE = "target_language"
    SOURCE = "source"
    TARGET = "target"
    DOMAIN = "domain"
    UNIT_ID = "unit_id"
    SOURCE_LOCALE = "source_locale"
    TARGET_LOCALE = "target_locale"
    STATUS = "status"
    RESOURCE = "resource"
    PROJECT = "project"


TranslationRow: TypeAlias = dict[str, str]

DEFAULT_DICT_FIELDS: tuple[DictField, ...] = (
    DictField.SOURCE_LANGUAGE,
    DictField.TARGET_LANGUAGE,
    DictField.SOURCE,
    DictField.TARGET,
    DictField.DOMAIN,
)
