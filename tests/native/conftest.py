import importlib
import sys
import types
from dataclasses import dataclass, field

import pytest


def _stand_in_model():
    """Look-alike record classes, used only while the document model's records
    are not available; the bridge reaches classes by name and reads by
    attribute, so it treats them as it treats the real ones."""
    from tesra.data.structure import PluralCategory, TranslationStatus
    from tesra.data.tag_types import TieType

    @dataclass
    class Plural:
        variant: str
        count: object = None
        category: object = None
        extensions: dict = field(default_factory=dict)

    @dataclass
    class Meta:
        usage_count: object = None
        last_used: object = None
        first_used: object = None
        created: object = None
        updated: object = None
        max_length: object = None
        min_length: object = None
        extensions: dict = field(default_factory=dict)

    @dataclass
    class Origin:
        system: object = None
        project: object = None
        creator_id: object = None
        extensions: dict = field(default_factory=dict)

    @dataclass
    class Comment:
        context: str
        timestamp: object = None
        origin: object = None
        context_key: object = None
        extensions: dict = field(default_factory=dict)

    @dataclass
    class TextPart:
        value: str

    @dataclass
    class CodePart:
        ref: str

    @dataclass
    class Tags:
        source_tag_map: dict = field(default_factory=dict)
        target_tag_map: dict = field(default_factory=dict)
        source_parts: list = field(default_factory=list)
        target_parts: list = field(default_factory=list)

    @dataclass
    class TargetTags:
        tag_map: dict = field(default_factory=dict)
        parts: list = field(default_factory=list)

    @dataclass
    class TargetData:
        text: object = None
        status: object = TranslationStatus.UNKNOWN
        tags: object = None
        plural: object = None
        meta: Meta = field(default_factory=Meta)
        comments: list = field(default_factory=list)
        extensions: dict = field(default_factory=dict)

    @dataclass
    class AdjacentContext:
        unit_id: object = None
        source: object = None
        target: object = None
        extensions: dict = field(default_factory=dict)

    @dataclass
    class Data:
        source: str
        target: object = None
        targets: dict = field(default_factory=dict)
        plural: object = None
        tags: object = None
        meta: Meta = field(default_factory=Meta)
        status: object = TranslationStatus.UNKNOWN
        comments: list = field(default_factory=list)
        previous_context: object = None
        next_context: object = None
        extensions: dict = field(default_factory=dict)

    @dataclass
    class BaseStructure:
        source_locale: str
        target_locale: object
        data: dict
        target_locales: tuple = ()
        format_version: str = "0.1"
        export_origin: str = ""
        export_timestamp: str = ""
        source_language: object = None
        target_language: object = None
        target_languages: tuple = ()
        extensions: dict = field(default_factory=dict)

    @dataclass
    class TieData:
        id: str
        type: object
        attributes: dict = field(default_factory=dict)
        attribute_data: str = ""
        position: int = 0
        order: int = 0
        pair_id: object = None
        original_name: object = None
        original_text: object = None

    structure = types.ModuleType("tesra.data.structure")
    tag_types = types.ModuleType("tesra.data.tag_types")
    for name, value in dict(locals()).items():
        if isinstance(value, type):
            setattr(tag_types if name in ("TieData", "TieType") else structure, name, value)
    return structure, tag_types


@pytest.fixture
def model(monkeypatch):
    """The modules the native bridge looks its classes up in."""
    structure = importlib.import_module("tesra.data.structure")
    tag_types = importlib.import_module("tesra.data.tag_types")
    if not hasattr(structure, "Data") or not hasattr(tag_types, "TieData"):
        structure, tag_types = _stand_in_model()
        monkeypatch.setitem(sys.modules, "tesra.data.structure", structure)
        monkeypatch.setitem(sys.modules, "tesra.data.tag_types", tag_types)
    return types.SimpleNamespace(
        **{k: v for k, v in vars(structure).items() if isinstance(v, type)},
        TieData=tag_types.TieData,
        TieType=tag_types.TieType,
        structure=structure,
        tag_types=tag_types,
    )
