"""Public record, enumeration and function names of the document model, the
inline-content model and the placeholder model, gathered in one place.

The streaming target split is resolved on first access, so that importing
this module stays cheap.
"""

from __future__ import annotations

import importlib.util as _importlib_util

from tesra.core.lazy import lazy_getattr as _lazy_getattr
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    ConversionStats,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.types.match import MatchResult

from tesra import placeholders as _placeholders
from tesra.placeholders import (
    CanonicalPlaceholderText,
    PlaceholderOccurrence,
    PlaceholderProjection,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    ReformedTarget,
)
from tesra.types import content as _content
from tesra.types.content import *  # noqa: F403  (its sixteen public names)

# The placeholder records and enumerations, not its functions.
_PLACEHOLDER_NAMES = tuple(name for name in _placeholders.__all__ if name[0].isupper())

# name -> module that defines it, looked up on first access: the streaming
# split pulls in the native text format, which a plain import must not load.
_LATE_NAMES: dict[str, str] = {"StreamingTargetSplit": "tesra.data.targets"}

__all__ = sorted(
    [
        "DEFAULT_DICT_FIELDS",
        "DictField",
        "StringMode",
        "TranslationRow",
        "AdjacentContext",
        "BaseStructure",
        "CodePart",
        "Comment",
        "ConversionStats",
        "Data",
        "Meta",
        "Origin",
        "Plural",
        "PluralCategory",
        "StreamingStructure",
        "Tags",
        "TargetData",
        "TargetTags",
        "TextPart",
        "TranslationStatus",
        "TieData",
        "TieType",
        "MatchResult",
        *_content.__all__,
        *_PLACEHOLDER_NAMES,
        # Only names whose home module is present, so that a star import
        # works in every build and gains the rest once they are installed.
        *(name for name, module in _LATE_NAMES.items() if _importlib_util.find_spec(module)),
    ]
)


__getattr__ = _lazy_getattr(__name__, _LATE_NAMES)


def __dir__() -> list[str]:
    return list(__all__)

del annotations  # the future import's name, no part of the API
