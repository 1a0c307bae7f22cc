"""Public record, enumeration and function names of the document model, the
inline-content model and the placeholder model, gathered in one place.

Names whose home module belongs to a part of the package that may not be
installed in a given build are resolved on first access.
"""

from __future__ import annotations

import importlib
import importlib.util
from typing import Any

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

# name -> module that defines it; looked up on first access.
_LATE_NAMES: dict[str, str] = {
    "StreamingTargetSplit": "tesra.data.targets",
    **dict.fromkeys(
        (
            "CanonicalPlaceholderText",
            "PlaceholderOccurrence",
            "PlaceholderProjection",
            "PlaceholderRole",
            "PlaceholderSyntax",
            "PlaceholderValueType",
            "ReformedTarget",
        ),
        "tesra.placeholders",
    ),
    **dict.fromkeys(
        (
            "ConversionDiagnostic",
            "ConversionOutcome",
            "ConversionReport",
            "InlineCode",
            "InlineCodeKind",
            "InlineSemantic",
            "NativeCode",
            "Segment",
            "TagAttribute",
            "TagIntegrityError",
            "TagSyntax",
            "UnsupportedTagPolicy",
            "iter_rendered",
            "legacy_parts_match_text",
            "render_segment",
            "segment_from_legacy",
        ),
        "tesra.types.content",
    ),
}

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
        # Only names whose home module is present, so that a star import
        # works in every build and gains the rest once they are installed.
        *(name for name, module in _LATE_NAMES.items() if importlib.util.find_spec(module)),
    ]
)


def __getattr__(name: str) -> Any:
    module_name = _LATE_NAMES.get(name)
    if module_name is None:
        raise AttributeError(f"module 'tesra.types' has no attribute '{name}'")
    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
