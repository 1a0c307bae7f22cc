"""Units of the document model to translation-memory rows, and back.

A unit for one locale pair becomes one unit row, its tag, segment-part and
comment rows. What no column holds (metadata beyond the usage count, whether
a plural is present, the neighbours' ids and targets, an empty versus a
missing original text of an inline code) travels in the unit row's
extensions object under six reserved keys; reading a unit back takes them
out again. The reader is tolerant: a stored value of the wrong shape reads
as absent.
"""

from __future__ import annotations

import json
import operator
import os
import re
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, Protocol

from tesra.core.checks import check_str, expected_type_error, shown, type_label
from tesra.core.records import field_reader
from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
    handed_over,
)
from tesra.data.tag_types import TieData, TieType
from tesra.db.locales import canonical_locale
from tesra.db.matching import PLACEHOLDER_INDEX_VERSION, match_key
from tesra.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    JsonValue,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)

__all__ = [
    "META_KEY",
    "PLURAL_PRESENT_KEY",
    "PLURAL_EXTENSIONS_KEY",
    "PREVIOUS_CONTEXT_KEY",
    "NEXT_CONTEXT_KEY",
    "TAG_ORIGINAL_TEXT_PRESENCE_KEY",
    "RESERVED_EXTENSION_KEYS",
    "serialize_unit",
    "iter_serialized_units",
    "deserialize_unit",
]

META_KEY = "_tesra_meta"
PLURAL_PRESENT_KEY = "_tesra_plural_present"
PLURAL_EXTENSIONS_KEY = "_tesra_plural_extensions"
PREVIOUS_CONTEXT_KEY = "_tesra_previous_context"
NEXT_CONTEXT_KEY = "_tesra_next_context"
TAG_ORIGINAL_TEXT_PRESENCE_KEY = "_tesra_tag_original_text_presence"
RESERVED_EXTENSION_KEYS = (
    META_KEY,
    PLURAL_PRESENT_KEY,
    PLURAL_EXTENSIONS_KEY,
    PREVIOUS_CONTEXT_KEY,
    NEXT_CONTEXT_KEY,
    TAG_ORIGINAL_TEXT_PRESENCE_KEY,
)
_RESERVED = frozenset(RESERVED_EXTENSION_KEYS)

_UNKNOWN = TranslationStatus.UNKNOWN

# Lazy fields read without making their empty values (None while unmade):
# a load reads millions of units, most of which leave them unset.
_DATA_TARGETS = field_reader(Data, "targets")
_DATA_META = field_reader(Data, "meta")
_DATA_COMMENTS = field_reader(Data, "comments")
_DATA_EXTENSIONS = field_reader(Data, "extensions")
_META_EXTENSIONS = field_reader(Meta, "extensions")
_PLURAL_EXTENSIONS = field_reader(Plural, "extensions")
_CONTEXT_EXTENSIONS = field_reader(AdjacentContext, "extensions")
_COMMENT_EXTENSIONS = field_reader(Comment, "extensions")
_TIE_ATTRIBUTES = field_reader(TieData, "attributes")

# Random (version 4) UUIDs as text, drawn from the system's random source,
# with the bits uuid.uuid4 sets: the version digit is 4, and the variant
# digit keeps the two low bits of its random digit under the high bits 10.
_urandom = os.urandom
_VARIANT_DIGIT = {digit: "89ab"[int(digit, 16) & 3] for digit in "0123456789abcdef"}


def _new_id() -> str:
    """A staged unit's row id, which is its load id too: it is drawn for
    this one staged row, so it tells the batch's rows apart as well, and
    the children's lines are then the same in the staging tables and in
    the stored ones."""
    h = _urandom(16).hex()
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-{_VARIANT_DIGIT[h[16]]}{h[17:20]}-{h[20:]}"

# PostgreSQL text cannot hold U+0000, and UTF-8 cannot encode a lone
# surrogate: such a unit is refused by name before anything is sent.
_SURROGATE_RE = re.compile("[\ud800-\udfff]")


class _ClosableIterator(Protocol):
    def __iter__(self) -> Iterator[Any]: ...

    def __next__(self) -> Any: ...

    def close(self) -> None: ...


def _unstorable(value: str, unit_key: str, what: str) -> ValueError | None:
    if "\x00" in value:
        problem = "U+0000"
    elif not value.isascii() and _SURROGATE_RE.search(value):
        problem = "a lone surrogate"
    else:
        return None
    return ValueError(
        f"translation-memory unit {shown(unit_key)} cannot be stored: "
        f"its {what} holds {problem}, which the database cannot store"
    )


def _text(value: object, unit_key: str, what: str) -> str:
    """A text that is going to be stored: a string the database can hold."""
    if type(value) is not str and not isinstance(value, str):
        raise TypeError(
            f"str object expected for the {what} of translation-memory unit "
            f"{shown(unit_key)}; got {type(value).__name__}"
        )
    if "\x00" in value or not value.isascii():
        error = _unstorable(value, unit_key, what)  # type: ignore[arg-type]
        if error is not None:
            raise error
    return value  # type: ignore[return-value]


def _stored_locale(value: object, unit_key: str, what: str) -> str:
    """A locale that is going to be stored, in its stored spelling."""
    try:
        return canonical_locale(_text(value, unit_key, what))
    except ValueError as exc:
        raise ValueError(f"translation-memory unit {shown(unit_key)} cannot be stored: its {what}: {exc}") from None


def _optional_text(value: object, unit_key: str, what: str) -> str:
    """A text or none, stored as the empty text for none."""
    return "" if value is None else _text(value, unit_key, what)


def _str_dict_json(values: Mapping[Any, Any], unit_key: str = "", what: str = "extensions") -> dict[str, str]:
    """A text-to-text copy of a mapping, in its order."""
    copy: dict[str, str] = {}
    for key, value in values.items():
        copy[_text(key, unit_key, what + " key")] = _text(value, unit_key, what + " value")
    return copy


def _put_optional_str(payload: dict[str, Any], key: str, value: str | None) -> None:
    if value is not None:
        payload[key] = value


def _put_optional_int(payload: dict[str, Any], key: str, value: int | None) -> None:
    if value is not None:
        payload[key] = value


def _comment_project(comments: list[Comment] | None) -> str:
    for comment in comments or ():
        origin = comment.origin
        if origin is not None and origin.project is not None:
            return origin.project
    return ""


_META_TIMES = operator.attrgetter("last_used", "first_used", "created", "updated")
_META_TIME_NAMES = ("last_used", "first_used", "created", "updated")


def _meta_payload(meta: Meta, unit_key: str = "") -> dict[str, Any]:
    payload: dict[str, Any] = {}
    _put_optional_int(payload, "usage_count", meta.usage_count)
    times = _META_TIMES(meta)
    if times != (None, None, None, None):
        for name, value in zip(_META_TIME_NAMES, times):
            if value is not None:
                payload[name] = _text(value, unit_key, "meta " + name)
    _put_optional_int(payload, "max_length", meta.max_length)
    _put_optional_int(payload, "min_length", meta.min_length)
    extensions = _META_EXTENSIONS(meta)
    if extensions:
        payload["extensions"] = _str_dict_json(extensions, unit_key, "meta extensions")
    return payload


def _context_payload(context: AdjacentContext | None, unit_key: str = "") -> dict[str, Any]:
    payload: dict[str, Any] = {}
    if context is None:
        return payload
    if context.unit_id is not None:
        payload["unit_id"] = _text(context.unit_id, unit_key, "context unit id")
    if context.target is not None:
        payload["target"] = _text(context.target, unit_key, "context target")
    extensions = _CONTEXT_EXTENSIONS(context)
    if extensions:
        payload["extensions"] = _str_dict_json(extensions, unit_key, "context extensions")
    return payload


def _tag_original_text_presence(tags: Tags | None) -> dict[str, list[str]]:
    presence: dict[str, list[str]] = {}
    if tags is None:
        return presence
    for side, tag_map in (("source", tags.source_tag_map), ("target", tags.target_tag_map)):
        empty = [tag_id for tag_id, tie in tag_map.items() if tie.original_text == ""]
        if empty:
            presence[side] = empty
    return presence


def _data_extensions(data: Data, unit_key: str = "") -> dict[str, Any]:
    return _extensions_of(data, _DATA_EXTENSIONS(data), _DATA_META(data), unit_key)


def _extensions_of(data: Data, own: Any, meta: Meta | None, unit_key: str) -> dict[str, Any]:
    """``_data_extensions`` of a unit whose own extensions and meta (as
    their readers give them) are already read."""
    extensions: dict[str, Any] = _str_dict_json(own, unit_key) if own else {}
    if meta is not None:
        payload = _meta_payload(meta, unit_key)
        if payload:
            extensions[META_KEY] = payload
    plural = data.plural
    if plural is not None:
        extensions[PLURAL_PRESENT_KEY] = True
        plural_extensions = _PLURAL_EXTENSIONS(plural)
        if plural_extensions:
            extensions[PLURAL_EXTENSIONS_KEY] = _str_dict_json(
                plural_extensions, unit_key, "plural extensions"
            )
    for key, context in ((PREVIOUS_CONTEXT_KEY, data.previous_context), (NEXT_CONTEXT_KEY, data.next_context)):
        if context is not None:
            payload = _context_payload(context, unit_key)
            if payload:
                extensions[key] = payload
    tags = data.tags
    if tags is not None:
        presence = _tag_original_text_presence(tags)
        if presence:
            extensions[TAG_ORIGINAL_TEXT_PRESENCE_KEY] = presence
    return extensions


def _serialize_tag(
    load_id: str, source_locale: str, tag_id: str, tag: TieData, is_source: bool, unit_key: str = ""
) -> TagInsertRow:
    return TagInsertRow(
        load_id,
        source_locale,
        _text(tag_id, unit_key, "tag id"),
        tag.type.value,
        tag.position,
        tag.order,
        _text(tag.attribute_data, unit_key, "tag attribute data"),
        _optional_text(tag.pair_id, unit_key, "tag pair id"),
        _optional_text(tag.original_name, unit_key, "tag original name"),
        _optional_text(tag.original_text, unit_key, "tag original text"),
        _str_dict_json(_TIE_ATTRIBUTES(tag) or {}, unit_key, "tag attributes"),
        is_source,
    )


def _serialize_parts(
    load_id: str, source_locale: str, parts: list[Any], is_source: bool, unit_key: str = ""
) -> list[PartInsertRow]:
    rows = []
    for position, part in enumerate(parts):
        kind = type(part)
        if kind is TextPart:
            part_type, value = "text", _text(part.value, unit_key, "segment text")
        elif kind is CodePart:
            part_type, value = "code", _text(part.ref, unit_key, "segment code reference")
        else:
            raise TypeError(
                f"segment part of translation-memory unit {shown(unit_key)} must be a "
                f"TextPart or CodePart; got {type_label(kind)}"
            )
        rows.append(PartInsertRow(load_id, source_locale, is_source, position, part_type, value))
    return rows


def _serialize_tags(
    load_id: str, source_locale: str, tags: Tags | None, unit_key: str = ""
) -> tuple[list[TagInsertRow], list[PartInsertRow]]:
    if tags is None:
        return [], []
    tag_rows = [
        _serialize_tag(load_id, source_locale, tag_id, tie, True, unit_key)
        for tag_id, tie in tags.source_tag_map.items()
    ]
    tag_rows += [
        _serialize_tag(load_id, source_locale, tag_id, tie, False, unit_key)
        for tag_id, tie in tags.target_tag_map.items()
    ]
    part_rows = _serialize_parts(load_id, source_locale, tags.source_parts, True, unit_key)
    part_rows += _serialize_parts(load_id, source_locale, tags.target_parts, False, unit_key)
    return tag_rows, part_rows


def _serialize_comments(
    load_id: str, source_locale: str, comments: list[Comment] | None, unit_key: str = ""
) -> list[CommentInsertRow]:
    rows: list[CommentInsertRow] = []
    if not comments:
        return rows
    for comment in comments:
        origin = comment.origin
        if origin is None:
            system = project = creator_id = ""
        else:
            system = _optional_text(origin.system, unit_key, "comment system")
            project = _optional_text(origin.project, unit_key, "comment project")
            creator_id = _optional_text(origin.creator_id, unit_key, "comment creator id")
        rows.append(
            CommentInsertRow(
                load_id,
                source_locale,
                _text(comment.context, unit_key, "comment"),
                _optional_text(comment.timestamp, unit_key, "comment timestamp"),
                _optional_text(comment.context_key, unit_key, "comment context key"),
                system,
                project,
                creator_id,
                _str_dict_json(_COMMENT_EXTENSIONS(comment) or {}, unit_key, "comment extensions"),
            )
        )
    return rows


def _extension_label(extensions: Any, name: str, unit_key: str) -> str:
    if not extensions:
        return ""
    value = extensions.get(name, "")
    if type(value) is not str and not isinstance(value, str):
        raise TypeError(
            f"str object expected for the extension {name!r} of translation-memory unit "
            f"{shown(unit_key)}; got {type(value).__name__}"
        )
    return value


def serialize_unit(
    unit_key: str,
    data: Data,
    source_locale: str,
    target_locale: str,
    project: str = "",
    domain: str = "",
) -> SerializedUnit:
    """The rows of one unit for one locale pair, its target being ``data.target``."""
    check_str(unit_key)
    if type(data) is not Data:
        raise expected_type_error(type_label(Data), data)
    check_str(source_locale)
    check_str(target_locale)
    check_str(project)
    check_str(domain)
    _text(unit_key, unit_key, "unit key")
    source_locale = _stored_locale(source_locale, unit_key, "source locale")
    target_locale = _stored_locale(target_locale, unit_key, "target locale")
    return _serialize(unit_key, data, source_locale, target_locale, project, domain)


def _serialize(
    unit_key: str, data: Data, source_locale: str, target_locale: str, project: str, domain: str
) -> SerializedUnit:
    """``serialize_unit`` past its argument checks, with the locales in their
    stored spelling."""
    values, tag_rows, part_rows, comment_rows = _unit_rows(
        unit_key, data, source_locale, target_locale, project, domain
    )
    return SerializedUnit(UnitInsertRow(*values), tag_rows, part_rows, comment_rows)


UnitRows = tuple[tuple[Any, ...], list[TagInsertRow], list[PartInsertRow], list[CommentInsertRow]]


def _unit_rows(
    unit_key: str, data: Data, source_locale: str, target_locale: str, project: str, domain: str
) -> UnitRows:
    """``_serialize`` with the unit row as the tuple of its values, in the
    order of ``UnitInsertRow``'s fields, not yet made into the record (whose
    type checks a caller that formats the values itself needs only for a
    value of another type than the plain one)."""
    load_id = row_id = _new_id()
    context = data.previous_context
    previous_source = "" if context is None or context.source is None else context.source
    context = data.next_context
    next_source = "" if context is None or context.source is None else context.source
    own_extensions = _DATA_EXTENSIONS(data)
    comments = _DATA_COMMENTS(data)
    if not project:
        project = _extension_label(own_extensions, "project", unit_key) or _comment_project(comments)
    if not domain:
        domain = _extension_label(own_extensions, "domain", unit_key)
    source = data.source
    target = data.target
    # The texts of the unit row looked at together; one of them holds what
    # the database cannot store only in the rare unit that fails, whose
    # fields are then looked at one by one for the error.
    texts = "".join((unit_key, previous_source, next_source, source, target or "", project, domain))
    if "\x00" in texts or not texts.isascii() and _SURROGATE_RE.search(texts):
        for value, what in (
            (unit_key, "unit key"),
            (previous_source, "previous source"),
            (next_source, "next source"),
            (source, "source text"),
            (target or "", "target text"),
            (project, "project"),
            (domain, "domain"),
        ):
            _text(value, unit_key, what)
    match_text, signature = match_key(source)
    plural = data.plural
    if plural is None:
        plural_variant, plural_count, plural_category = "", None, ""
    else:
        plural_variant = _text(plural.variant, unit_key, "plural variant")
        plural_count = plural.count
        plural_category = "" if plural.category is None else plural.category.value
    meta = _DATA_META(data)
    usage_count = None if meta is None else meta.usage_count
    tags = data.tags
    values = (
        load_id,
        row_id,
        unit_key,
        source,
        target,
        source_locale,
        target_locale,
        data.status._value_,  # the member's value, without the enum's descriptor
        previous_source,
        next_source,
        project,
        domain,
        0 if usage_count is None else usage_count,
        plural_variant,
        plural_count,
        plural_category,
        _extensions_of(data, own_extensions, meta, unit_key),
        match_text,
        signature,
        PLACEHOLDER_INDEX_VERSION,
    )
    if tags is None and not comments:
        return values, [], [], []
    tag_rows, part_rows = _serialize_tags(load_id, source_locale, tags, unit_key)
    comment_rows = _serialize_comments(load_id, source_locale, comments, unit_key)
    return values, tag_rows, part_rows, comment_rows


# --- the document walk -------------------------------------------------------


def _iter_document(document: BaseStructure | StreamingStructure) -> Iterable[tuple[str, Data]]:
    kind = type(document)
    if kind is BaseStructure:
        return document.data.items()
    if kind is StreamingStructure:
        return document.items
    raise expected_type_error(f"{type_label(BaseStructure)} or {type_label(StreamingStructure)}", document)


def _tags_for_target(base: Tags | None, target: TargetData) -> Tags | None:
    target_tags = target.tags
    if base is None and target_tags is None:
        return None
    return Tags(
        dict(base.source_tag_map) if base is not None else {},
        dict(target_tags.tag_map) if target_tags is not None else {},
        list(base.source_parts) if base is not None else [],
        list(target_tags.parts) if target_tags is not None else [],
    )


_META_FIELDS = ("usage_count", "last_used", "first_used", "created", "updated", "max_length", "min_length")


def _merge_meta(base: Meta, target: Meta) -> Meta:
    values = [getattr(target, name) for name in _META_FIELDS]
    if not target.extensions and all(value is None for value in values):
        return base
    merged = [
        getattr(base, name) if value is None else value for name, value in zip(_META_FIELDS, values)
    ]
    return Meta(*merged, {**base.extensions, **target.extensions})


def _data_for_target(data: Data, target: TargetData) -> Data:
    return Data(
        data.source,
        target.text,
        {},
        target.plural if target.plural is not None else data.plural,
        _tags_for_target(data.tags, target),
        _merge_meta(data.meta, target.meta),
        data.status if target.status is _UNKNOWN else target.status,
        target.comments if target.comments else data.comments,
        data.previous_context,
        data.next_context,
        {**data.extensions, **target.extensions},
    )


def iter_serialized_units(
    document: BaseStructure | StreamingStructure, *, project: str = "", domain: str = ""
) -> Iterator[SerializedUnit]:
    """The rows of a document's units, one ``SerializedUnit`` per unit and
    target locale, made lazily; closing the walk closes a streamed document's
    unit iterator."""
    _iter_document(document)
    check_str(project)
    check_str(domain)
    return _walk(document, project, domain, _serialize)


def iter_unit_rows(
    document: BaseStructure | StreamingStructure, *, project: str = "", domain: str = ""
) -> Iterator[UnitRows]:
    """``iter_serialized_units`` with each unit as ``_unit_rows`` gives it."""
    _iter_document(document)
    check_str(project)
    check_str(domain)
    return _walk(document, project, domain, _unit_rows)


def _walk(
    document: BaseStructure | StreamingStructure, project: str, domain: str, serialize: Callable[..., Any]
) -> Iterator[Any]:
    source_locale = document.source_locale
    document_target = document.target_locale or ""
    # The stored spelling of each locale met, worked out once per walk.
    locales: dict[str, str] = {}

    def stored_locale(locale: Any, unit_key: str, what: str) -> str:
        stored = locales.get(locale) if type(locale) is str else None
        if stored is None:
            check_str(locale)
            stored = locales[locale] = _stored_locale(locale, unit_key, what)
        return stored

    # The document's own locales, once the first unit has looked them up.
    source: str | None = None
    target_of_document: str | None = None
    with handed_over(document):
        units = iter(_iter_document(document))
        try:
            for item in units:
                if type(item) is not tuple or len(item) != 2:
                    raise TypeError(
                        "document items must be (unit id, Data) pairs; got " + type_label(type(item))
                    )
                unit_key, data = item
                if type(unit_key) is not str and not isinstance(unit_key, str):
                    raise expected_type_error("str", unit_key)
                if type(data) is not Data:
                    raise expected_type_error(type_label(Data), data)
                if source is None:
                    source = stored_locale(source_locale, unit_key, "source locale")
                targets = _DATA_TARGETS(data)
                if targets:
                    for locale, target in targets.items():
                        if type(target) is not TargetData:
                            raise expected_type_error(type_label(TargetData), target)
                        yield serialize(
                            unit_key,
                            _data_for_target(data, target),
                            source,
                            stored_locale(locale, unit_key, "target locale"),
                            project,
                            domain,
                        )
                else:
                    if target_of_document is None:
                        target_of_document = stored_locale(document_target, unit_key, "target locale")
                    yield serialize(
                        unit_key,
                        data,
                        source,
                        target_of_document,
                        project,
                        domain,
                    )
        finally:
            close = getattr(units, "close", None)
            if close is not None:
                close()


# --- reading units back ------------------------------------------------------

_STATUS_BY_VALUE = {member.value: member for member in TranslationStatus}
_CATEGORY_BY_VALUE = {member.value: member for member in PluralCategory}
_TIE_TYPE_BY_VALUE = {member.value: member for member in TieType}
_INTEGER_TEXT_RE = re.compile(r"\s*[+-]?[0-9]+\s*")


def _translation_status(value: str) -> TranslationStatus:
    return _STATUS_BY_VALUE.get(value, TranslationStatus.UNKNOWN)


def _plural_category(value: str) -> PluralCategory | None:
    return _CATEGORY_BY_VALUE.get(value)


def _tie_type(value: str) -> TieType:
    return _TIE_TYPE_BY_VALUE.get(value, TieType.CUSTOM_STANDALONE)


def _json_dict(value: JsonValue) -> dict:
    return value if isinstance(value, dict) else {}


def _json_str_set(value: JsonValue) -> set[str]:
    if isinstance(value, list):
        return {item for item in value if isinstance(item, str)}
    return set()


def _json_str(value: JsonValue) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, bool | int | float):
        return str(value)
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _json_str_or_none(value: JsonValue) -> str | None:
    return None if value is None else _json_str(value)


def _json_str_dict(value: JsonValue) -> dict[str, str]:
    if isinstance(value, dict):
        return {key: _json_str(item) for key, item in value.items()}
    return {}


def _json_int(value: JsonValue) -> int | None:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        if value == "":
            return None
        if _INTEGER_TEXT_RE.fullmatch(value) is None:
            raise ValueError(f"stored metadata value {shown(value)} is not a decimal integer")
        return int(value)
    return None


def _json_bool(value: JsonValue) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return value.lower() == "true"
    return False


def _deserialize_parts(rows: list[PartFetchRow], is_source: bool) -> list[TextPart | CodePart]:
    return [
        CodePart(row.value) if row.part_type == "code" else TextPart(row.value)
        for row in rows
        if row.is_source is is_source
    ]


def _deserialize_tags(
    tag_rows: list[TagFetchRow], part_rows: list[PartFetchRow], extensions: JsonDict
) -> Tags | None:
    if not tag_rows and not part_rows:
        return None
    presence = _json_dict(extensions.get(TAG_ORIGINAL_TEXT_PRESENCE_KEY))
    empty_ids = {True: _json_str_set(presence.get("source")), False: _json_str_set(presence.get("target"))}
    maps: dict[bool, dict[str, TieData]] = {True: {}, False: {}}
    for row in tag_rows:
        original_text: str | None = row.original_text
        if not original_text:
            original_text = "" if row.tag_id in empty_ids[row.is_source] else None
        maps[row.is_source][row.tag_id] = TieData(
            row.tag_id,
            _tie_type(row.tag_type),
            _json_str_dict(row.attributes),
            row.attribute_data,
            row.position,
            row.tag_order,
            row.pair_id or None,
            row.original_name or None,
            original_text,
        )
    return Tags(
        maps[True],
        maps[False],
        _deserialize_parts(part_rows, True),
        _deserialize_parts(part_rows, False),
    )


def _deserialize_plural(row: UnitFetchRow) -> Plural | None:
    present = _json_bool(row.extensions.get(PLURAL_PRESENT_KEY))
    if not present and not row.plural_variant and row.plural_count is None and not row.plural_category:
        return None
    return Plural(
        row.plural_variant,
        row.plural_count,
        _plural_category(row.plural_category) if row.plural_category else None,
        _json_str_dict(row.extensions.get(PLURAL_EXTENSIONS_KEY)),
    )


def _deserialize_meta(row: UnitFetchRow) -> Meta:
    payload = _json_dict(row.extensions.get(META_KEY))
    payload_count = _json_int(payload.get("usage_count"))
    return Meta(
        row.usage_count if row.usage_count != 0 else payload_count,
        _json_str_or_none(payload.get("last_used")),
        _json_str_or_none(payload.get("first_used")),
        _json_str_or_none(payload.get("created")),
        _json_str_or_none(payload.get("updated")),
        _json_int(payload.get("max_length")),
        _json_int(payload.get("min_length")),
        _json_str_dict(payload.get("extensions")),
    )


def _deserialize_comments(rows: list[CommentFetchRow]) -> list[Comment]:
    comments = []
    for row in rows:
        origin = None
        if row.system or row.project or row.creator_id:
            origin = Origin(row.system or None, row.project or None, row.creator_id or None)
        comments.append(
            Comment(
                row.context,
                row.timestamp or None,
                origin,
                row.context_key or None,
                _json_str_dict(row.extensions),
            )
        )
    return comments


def _deserialize_context(source: str, extensions: JsonDict, key: str) -> AdjacentContext | None:
    payload = _json_dict(extensions.get(key))
    if not source and not payload:
        return None
    return AdjacentContext(
        _json_str_or_none(payload.get("unit_id")),
        source or None,
        _json_str_or_none(payload.get("target")),
        _json_str_dict(payload.get("extensions")),
    )


def _deserialize_data_extensions(extensions: JsonDict, project: str, domain: str) -> dict[str, str]:
    result = {key: _json_str(value) for key, value in extensions.items() if key not in _RESERVED}
    if project:
        result["project"] = project
    if domain:
        result["domain"] = domain
    return result


def _check_rows(rows: object, cls: type) -> None:
    for row in rows:  # type: ignore[attr-defined]
        if type(row) is not cls:
            raise expected_type_error(type_label(cls), row)


def deserialize_unit(children: UnitWithChildren) -> tuple[str, Data]:
    """(unit key, unit) rebuilt from a stored unit row and its child rows."""
    if type(children) is not UnitWithChildren:
        raise expected_type_error(type_label(UnitWithChildren), children)
    _check_rows(children.tags, TagFetchRow)
    _check_rows(children.parts, PartFetchRow)
    _check_rows(children.comments, CommentFetchRow)
    row = children.unit
    extensions = _json_dict(row.extensions)
    tags = _deserialize_tags(children.tags, children.parts, extensions)
    plural = _deserialize_plural(row)
    meta = _deserialize_meta(row)
    status = _translation_status(row.status)
    comments = _deserialize_comments(children.comments)
    previous_context = _deserialize_context(row.previous_source, extensions, PREVIOUS_CONTEXT_KEY)
    next_context = _deserialize_context(row.next_source, extensions, NEXT_CONTEXT_KEY)
    data_extensions = _deserialize_data_extensions(extensions, row.project, row.domain)
    data = Data(
        row.source_text,
        row.target_text,
        plural=plural,
        tags=tags,
        meta=meta,
        status=status,
        comments=comments,
        previous_context=previous_context,
        next_context=next_context,
        extensions=data_extensions,
    )
    return row.unit_key, data
