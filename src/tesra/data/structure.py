"""The document model: units, their parts and the document containers."""

from __future__ import annotations

from enum import unique

from tesra.compat import StrEnum
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)

__all__ = [
    "TranslationStatus",
    "PluralCategory",
    "StringMode",
    "DictField",
    "TranslationRow",
    "DEFAULT_DICT_FIELDS",
]


@unique
class TranslationStatus(StrEnum):
    """Workflow status of a unit or target; positions are native codes."""

    NEW = "new"
    DRAFT = "draft"
    TRANSLATED = "translated"
    REVIEWED = "reviewed"
    APPROVED = "approved"
    REJECTED = "rejected"
    UNKNOWN = "unknown"


@unique
class PluralCategory(StrEnum):
    """Plural category of a form; positions are native codes."""

    GENERIC = "generic"
    ZERO = "zero"
    ONE = "one"
    TWO = "two"
    FEW = "few"
    MANY = "many"
    OTHER = "other"
