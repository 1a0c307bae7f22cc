"""Options of every DOCX and PPTX operation, whichever engine does the work.

The two records carry limits, time-outs, the document areas to translate
and, for exports, what to do about missing or surplus translations. They
check the kind of each value when built and nothing else: ranges are tested
where a limit is used.
"""

from __future__ import annotations

import dataclasses
from enum import StrEnum

from tesra.core.checks import expected_type_error, type_label

__all__ = [
    "OfficeValidationMode",
    "MissingTranslationPolicy",
    "ExtraTranslationPolicy",
    "TagMismatchPolicy",
    "OfficeImportOptions",
    "OfficeExportOptions",
]


class OfficeValidationMode(StrEnum):
    OFF = "off"
    BASIC = "basic"
    OPENXML = "openxml"


class MissingTranslationPolicy(StrEnum):
    PRESERVE = "preserve"
    WARN = "warn"
    ERROR = "error"


class ExtraTranslationPolicy(StrEnum):
    WARN = "warn"
    ERROR = "error"


class TagMismatchPolicy(StrEnum):
    PRESERVE = "preserve"
    WARN = "warn"
    ERROR = "error"


def _checked(value: object, kind: object) -> object:
    """``value`` stored as a field of type ``kind``, or a TypeError."""
    if kind is float:
        if isinstance(value, (int, float)) and type(value) is not bool:
            return float(value)
        raise expected_type_error("float", value)
    if kind is bool:
        if type(value) is bool:
            return value
        raise expected_type_error("bool", value)
    if kind is int:
        if isinstance(value, int) and type(value) is not bool:
            return value
        raise expected_type_error("int", value)
    if isinstance(value, kind):  # type: ignore[arg-type]
        return value
    raise expected_type_error(type_label(kind), value)  # type: ignore[arg-type]


def _check_fields(record: object) -> None:
    for field in dataclasses.fields(record):  # type: ignore[arg-type]
        value = getattr(record, field.name)
        object.__setattr__(record, field.name, _checked(value, _FIELD_TYPES[field.name]))


@dataclasses.dataclass(frozen=True, slots=True)
class OfficeImportOptions:
    """Limits, time-outs and area switches of an office import."""

    timeout_seconds: float = 120.0
    startup_timeout_seconds: float = 10.0
    idle_timeout_seconds: float = 30.0
    max_frame_bytes: int = 16777216
    max_unit_bytes: int = 8388608
    max_zip_entries: int = 10000
    max_compressed_bytes: int = 1073741824
    max_uncompressed_bytes: int = 4294967296
    max_compression_ratio: float = 100.0
    max_text_unit_chars: int = 1000000
    include_headers_footers: bool = True
    include_comments: bool = True
    include_slides: bool = True
    include_speaker_notes: bool = True
    include_notes: bool = True
    include_slide_masters: bool = True
    include_slide_layouts: bool = True
    include_notes_masters: bool = True
    include_handout_masters: bool = True
    include_master_layout_content: bool = True
    include_alt_text: bool = True
    include_charts: bool = True
    include_diagrams: bool = True
    include_document_metadata: bool = True
    include_hidden_slides: bool = True
    validation_mode: OfficeValidationMode = OfficeValidationMode.BASIC

    def __post_init__(self) -> None:
        _check_fields(self)


@dataclasses.dataclass(frozen=True, slots=True)
class OfficeExportOptions(OfficeImportOptions):
    """The import options plus the translation policies and limits of an export."""

    missing_translation_policy: MissingTranslationPolicy = MissingTranslationPolicy.PRESERVE
    extra_translation_policy: ExtraTranslationPolicy = ExtraTranslationPolicy.WARN
    tag_mismatch_policy: TagMismatchPolicy = TagMismatchPolicy.ERROR
    max_translation_units: int = 1000000
    max_translation_bytes: int = 1073741824


_FIELD_TYPES: dict[str, object] = {
    field.name: {"float": float, "int": int, "bool": bool}.get(field.type, None)
    for field in dataclasses.fields(OfficeExportOptions)
}
_FIELD_TYPES.update({
    "validation_mode": OfficeValidationMode,
    "missing_translation_policy": MissingTranslationPolicy,
    "extra_translation_policy": ExtraTranslationPolicy,
    "tag_mismatch_policy": TagMismatchPolicy,
})

# Every field a worker receives; the time-outs stay with the client and the
# validation mode and tag policy are never sent.
WORKER_IMPORT_FIELDS: tuple[str, ...] = tuple(
    field.name for field in dataclasses.fields(OfficeImportOptions)
)[3:-1]
