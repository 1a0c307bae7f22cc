"""The native JSON document: its layout, its unit codec and its writer.

Layout of a native JSON document (UTF-8, one JSON object)::

    {
      "source_locale": "en",                 text (required)
      "target_locale": null,                 text or null
      "target_locales": ["fr", "de"],        array of text
      "format_version": "0.1",               text
      "export_origin": "",                   text
      "export_timestamp": "",                text
      "source_language": null,               text or null
      "target_language": null,               text or null
      "target_languages": [],                array of text
      "extensions": {"input_format": "tmx"}, object, kept as it is
      "data": {
        "<unit id>": <unit>,
        ...
      }
    }

The writer puts the ten header members first, in this order, then "data"
with one unit per line in document order. A reader accepts the members in
any order, ignores top-level members it does not know, and gives a missing
header member its document default ("source_locale" is required).

A unit is an object whose members are the field names of ``Data``, in field
order; every nested record is an object of its own field names the same
way. A member whose value equals the field's default (null, "", 0, an empty
object or array, status "unknown", an empty ``Meta``) is left out, except the
unit's "source", which is always written. Values:

- ``source``, ``target``: text (``target`` may be null).
- ``targets``: object of locale -> target, a target being an object of the
  ``TargetData`` fields ``text``, ``status``, ``tags`` (``{"tag_map": ...,
  "parts": ...}``), ``plural``, ``meta``, ``comments``, ``extensions``.
- ``plural``: ``{"variant", "count", "category", "extensions"}``.
- ``tags``: ``{"source_tag_map", "target_tag_map", "source_parts",
  "target_parts"}``; a tag map is an object of tag id -> inline code
  (``{"id", "type", "attributes", "attribute_data", "position", "order",
  "pair_id", "original_name", "original_text"}``); parts are arrays of
  ``{"value": text}`` (a text part) and ``{"ref": tag id}`` (a code part).
- ``meta``: ``{"usage_count", "last_used", "first_used", "created",
  "updated", "max_length", "min_length", "extensions"}``.
- ``status``, ``category``, ``type``: the enumeration's text value.
- ``comments``: array of ``{"context", "timestamp", "origin", "context_key",
  "extensions"}``, ``origin`` being ``{"system", "project", "creator_id",
  "extensions"}``.
- ``previous_context``, ``next_context``: ``{"unit_id", "source", "target",
  "extensions"}``.
- ``extensions`` (everywhere) and ``attributes``: objects with text keys;
  their values are written and read back as they are.

Records that are present but empty are written as ``{}``, so a present empty
``Tags`` or ``AdjacentContext`` stays distinct from an absent one. A document
written and read back is equal to the one written.

The JSON line format (``tesra.io.stream_json``) carries the same field
values in full form: every member of a selected record, defaults included.
"""

from __future__ import annotations

import importlib
import json
from collections.abc import Iterable, Iterator
from typing import Any

from tesra.core.checks import check_bool, shown, expected_type_error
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
    TargetTags,
    TextPart,
    TranslationStatus,
    handed_over,
)
from tesra.data.tag_types import TieData, TieType

__all__ = [
    "HEADER_FIELDS",
    "decode_unit",
    "encode_unit",
    "header_fields",
    "unit_field",
    "write_document_json",
]

HEADER_FIELDS: tuple[str, ...] = (
    "source_locale",
    "target_locale",
    "target_locales",
    "format_version",
    "export_origin",
    "export_timestamp",
    "source_language",
    "target_language",
    "target_languages",
    "extensions",
)

_UNKNOWN = TranslationStatus.UNKNOWN
_WRITE_BATCH_UNITS = 256


# -- encoding: records to JSON values ------------------------------------------


def _mapping(value: object, what: str) -> dict:
    """An extensions or attributes mapping; its keys must be text."""
    if type(value) is not dict:
        raise expected_type_error("dict", value)
    for key in value:
        if type(key) is not str:
            raise TypeError(f"{what} keys must be str; got {type(key).__name__}")
    return value  # type: ignore[return-value]


def _put_mapping(out: dict, name: str, value: dict, full: bool) -> None:
    if full or value:
        out[name] = _mapping(value, name)


def _plural(plural: Plural, full: bool) -> dict:
    out: dict[str, Any] = {"variant": plural.variant}
    if full or plural.count is not None:
        out["count"] = plural.count
    if full or plural.category is not None:
        out["category"] = None if plural.category is None else plural.category.value
    _put_mapping(out, "extensions", plural.extensions, full)
    return out


_META_TEXT_FIELDS = ("last_used", "first_used", "created", "updated")


def _meta(meta: Meta, full: bool) -> dict:
    out: dict[str, Any] = {}
    if full or meta.usage_count is not None:
        out["usage_count"] = meta.usage_count
    for name in _META_TEXT_FIELDS:
        value = getattr(meta, name)
        if full or value is not None:
            out[name] = value
    if full or meta.max_length is not None:
        out["max_length"] = meta.max_length
    if full or meta.min_length is not None:
        out["min_length"] = meta.min_length
    _put_mapping(out, "extensions", meta.extensions, full)
    return out


def _origin(origin: Origin, full: bool) -> dict:
    out: dict[str, Any] = {}
    for name in ("system", "project", "creator_id"):
        value = getattr(origin, name)
        if full or value is not None:
            out[name] = value
    _put_mapping(out, "extensions", origin.extensions, full)
    return out


def _comments(comments: list, full: bool) -> list:
    encoded = []
    for comment in comments:
        if type(comment) is not Comment:
            raise expected_type_error("tesra.data.structure.Comment", comment)
        out: dict[str, Any] = {"context": comment.context}
        if full or comment.timestamp is not None:
            out["timestamp"] = comment.timestamp
        if full or comment.origin is not None:
            out["origin"] = None if comment.origin is None else _origin(comment.origin, full)
        if full or comment.context_key is not None:
            out["context_key"] = comment.context_key
        _put_mapping(out, "extensions", comment.extensions, full)
        encoded.append(out)
    return encoded


def _parts(parts: list) -> list:
    encoded = []
    for part in parts:
        if type(part) is TextPart:
            encoded.append({"value": part.value})
        elif type(part) is CodePart:
            encoded.append({"ref": part.ref})
        else:
            raise ValueError("segment part must be a TextPart or CodePart")
    return encoded


def _tie(tie: object, full: bool) -> dict:
    if type(tie) is not TieData:
        raise expected_type_error("tesra.data.tag_types.TieData", tie)
    out: dict[str, Any] = {"id": tie.id, "type": tie.type.value}  # type: ignore[attr-defined]
    _put_mapping(out, "attributes", tie.attributes, full)  # type: ignore[attr-defined]
    if full or tie.attribute_data:  # type: ignore[attr-defined]
        out["attribute_data"] = tie.attribute_data  # type: ignore[attr-defined]
    if full or tie.position:  # type: ignore[attr-defined]
        out["position"] = tie.position  # type: ignore[attr-defined]
    if full or tie.order:  # type: ignore[attr-defined]
        out["order"] = tie.order  # type: ignore[attr-defined]
    for name in ("pair_id", "original_name", "original_text"):
        value = getattr(tie, name)
        if full or value is not None:
            out[name] = value
    return out


def _tag_map(tag_map: dict, full: bool) -> dict:
    if type(tag_map) is not dict:
        raise expected_type_error("dict", tag_map)
    encoded = {}
    for tag_id, tie in tag_map.items():
        if type(tag_id) is not str:
            raise TypeError(f"tag map keys must be str; got {type(tag_id).__name__}")
        encoded[tag_id] = _tie(tie, full)
    return encoded


def _tags(tags: Tags, full: bool) -> dict:
    out: dict[str, Any] = {}
    if full or tags.source_tag_map:
        out["source_tag_map"] = _tag_map(tags.source_tag_map, full)
    if full or tags.target_tag_map:
        out["target_tag_map"] = _tag_map(tags.target_tag_map, full)
    if full or tags.source_parts:
        out["source_parts"] = _parts(tags.source_parts)
    if full or tags.target_parts:
        out["target_parts"] = _parts(tags.target_parts)
    return out


def _target_tags(tags: TargetTags, full: bool) -> dict:
    out: dict[str, Any] = {}
    if full or tags.tag_map:
        out["tag_map"] = _tag_map(tags.tag_map, full)
    if full or tags.parts:
        out["parts"] = _parts(tags.parts)
    return out


def _is_empty_meta(meta: Meta) -> bool:
    return (
        meta.usage_count is None and meta.last_used is None and meta.first_used is None
        and meta.created is None and meta.updated is None and meta.max_length is None
        and meta.min_length is None and not meta.extensions
    )


def _target(target: object, full: bool) -> dict:
    if type(target) is not TargetData:
        raise expected_type_error("tesra.data.structure.TargetData", target)
    out: dict[str, Any] = {}
    if full or target.text is not None:  # type: ignore[attr-defined]
        out["text"] = target.text  # type: ignore[attr-defined]
    if full or target.status is not _UNKNOWN:  # type: ignore[attr-defined]
        out["status"] = target.status.value  # type: ignore[attr-defined]
    if full or target.tags is not None:  # type: ignore[attr-defined]
        tags = target.tags  # type: ignore[attr-defined]
        out["tags"] = None if tags is None else _target_tags(tags, full)
    if full or target.plural is not None:  # type: ignore[attr-defined]
        plural = target.plural  # type: ignore[attr-defined]
        out["plural"] = None if plural is None else _plural(plural, full)
    if full or not _is_empty_meta(target.meta):  # type: ignore[attr-defined]
        out["meta"] = _meta(target.meta, full)  # type: ignore[attr-defined]
    if full or target.comments:  # type: ignore[attr-defined]
        out["comments"] = _comments(target.comments, full)  # type: ignore[attr-defined]
    _put_mapping(out, "extensions", target.extensions, full)  # type: ignore[attr-defined]
    return out


def _targets(targets: dict, full: bool) -> dict:
    encoded = {}
    for locale, target in targets.items():
        if type(locale) is not str:
            raise TypeError(f"target locales must be str; got {type(locale).__name__}")
        encoded[locale] = _target(target, full)
    return encoded


def _context(context: AdjacentContext, full: bool) -> dict:
    out: dict[str, Any] = {}
    for name in ("unit_id", "source", "target"):
        value = getattr(context, name)
        if full or value is not None:
            out[name] = value
    _put_mapping(out, "extensions", context.extensions, full)
    return out


def _optional(record: Any, encode, full: bool) -> Any:
    return None if record is None else encode(record, full)


# Full form of each unit field, as the JSON line format carries it.
_FULL_FIELDS = {
    "source": lambda data: data.source,
    "target": lambda data: data.target,
    "targets": lambda data: _targets(data.targets, True),
    "plural": lambda data: _optional(data.plural, _plural, True),
    "tags": lambda data: _optional(data.tags, _tags, True),
    "meta": lambda data: _meta(data.meta, True),
    "status": lambda data: data.status.value,
    "comments": lambda data: _comments(data.comments, True),
    "previous_context": lambda data: _optional(data.previous_context, _context, True),
    "next_context": lambda data: _optional(data.next_context, _context, True),
    "extensions": lambda data: _mapping(data.extensions, "extensions"),
}


def unit_field(data: Data, name: str) -> Any:
    """The full JSON value of one field of a unit (every nested member kept)."""
    return _FULL_FIELDS[name](data)


def encode_unit(data: Data) -> dict:
    """The compact JSON object of a unit (defaults left out, "source" kept)."""
    out: dict[str, Any] = {"source": data.source}
    if data.target is not None:
        out["target"] = data.target
    if data.targets:
        out["targets"] = _targets(data.targets, False)
    if data.plural is not None:
        out["plural"] = _plural(data.plural, False)
    if data.tags is not None:
        out["tags"] = _tags(data.tags, False)
    if not _is_empty_meta(data.meta):
        out["meta"] = _meta(data.meta, False)
    if data.status is not _UNKNOWN:
        out["status"] = data.status.value
    if data.comments:
        out["comments"] = _comments(data.comments, False)
    if data.previous_context is not None:
        out["previous_context"] = _context(data.previous_context, False)
    if data.next_context is not None:
        out["next_context"] = _context(data.next_context, False)
    if data.extensions:
        out["extensions"] = _mapping(data.extensions, "extensions")
    return out


# -- decoding: JSON values to records -------------------------------------------
#
# Each member is decoded by the decoder its name selects; a record is built
# from the members present, so absent ones take the record's own defaults.


class _Invalid(Exception):
    """A unit member that does not fit the layout; carries its member path."""

    def __init__(self, path: str, message: str) -> None:
        super().__init__(path, message)
        self.path = path
        self.message = message


_JSON_TYPE_NAMES = {
    dict: "object", list: "array", str: "text", int: "integer", float: "number",
    bool: "boolean", type(None): "null",
}


def _kind(value: object) -> str:
    return _JSON_TYPE_NAMES.get(type(value), type(value).__name__)


def _text_value(value: object, path: str) -> str:
    if type(value) is str:
        return value  # type: ignore[return-value]
    raise _Invalid(path, f"expected text, got {_kind(value)}")


def _optional_text_value(value: object, path: str) -> str | None:
    if value is None or type(value) is str:
        return value  # type: ignore[return-value]
    raise _Invalid(path, f"expected text, got {_kind(value)}")


def _integer_value(value: object, path: str) -> int:
    if type(value) is int:
        return value  # type: ignore[return-value]
    raise _Invalid(path, f"expected an integer, got {_kind(value)}")


def _optional_integer_value(value: object, path: str) -> int | None:
    return None if value is None else _integer_value(value, path)


def _mapping_value(value: object, path: str) -> dict:
    if type(value) is dict:
        return value  # type: ignore[return-value]
    raise _Invalid(path, f"expected an object, got {_kind(value)}")


def _enum_value(enum: type, *, optional: bool = False):
    def decode(value: object, path: str):
        if value is None and optional:
            return None
        if type(value) is str:
            try:
                return enum(value)
            except ValueError:
                pass
        raise _Invalid(path, f"not a {enum.__name__} value: {shown(value)}")

    return decode


def _nullable(decode):
    return lambda value, path: None if value is None else decode(value, path)


def _record_value(cls: type, decoders: dict, required: tuple[str, ...] = ()):
    def decode(value: object, path: str):
        if type(value) is not dict:
            raise _Invalid(path, f"expected an object, got {_kind(value)}")
        fields = {}
        for name, item in value.items():  # type: ignore[attr-defined]
            decoder = decoders.get(name)
            if decoder is None:
                raise _Invalid(path, f"unknown member {shown(name)}")
            fields[name] = decoder(item, f"{path}.{name}")
        for name in required:
            if name not in fields:
                raise _Invalid(path, f"missing member {name!r}")
        return cls(**fields)

    return decode


def _list_value(decode_item):
    def decode(value: object, path: str) -> list:
        if type(value) is not list:
            raise _Invalid(path, f"expected an array, got {_kind(value)}")
        return [decode_item(item, f"{path}[{index}]") for index, item in enumerate(value)]  # type: ignore[arg-type]

    return decode


def _keyed_value(decode_item):
    def decode(value: object, path: str) -> dict:
        if type(value) is not dict:
            raise _Invalid(path, f"expected an object, got {_kind(value)}")
        return {key: decode_item(item, f"{path}[{shown(key)}]") for key, item in value.items()}  # type: ignore[attr-defined]

    return decode


def _part_value(value: object, path: str) -> TextPart | CodePart:
    if type(value) is dict and len(value) == 1:  # type: ignore[arg-type]
        if "value" in value:  # type: ignore[operator]
            return TextPart(_text_value(value["value"], f"{path}.value"))  # type: ignore[index]
        if "ref" in value:  # type: ignore[operator]
            return CodePart(_text_value(value["ref"], f"{path}.ref"))  # type: ignore[index]
    raise _Invalid(path, 'expected {"value": text} or {"ref": tag id}')


_plural_value = _record_value(
    Plural,
    {
        "variant": _text_value,
        "count": _optional_integer_value,
        "category": _enum_value(PluralCategory, optional=True),
        "extensions": _mapping_value,
    },
    ("variant",),
)
_meta_value = _record_value(
    Meta,
    {
        "usage_count": _optional_integer_value,
        **dict.fromkeys(_META_TEXT_FIELDS, _optional_text_value),
        "max_length": _optional_integer_value,
        "min_length": _optional_integer_value,
        "extensions": _mapping_value,
    },
)
_origin_value = _record_value(
    Origin,
    {
        **dict.fromkeys(("system", "project", "creator_id"), _optional_text_value),
        "extensions": _mapping_value,
    },
)
_comments_value = _list_value(
    _record_value(
        Comment,
        {
            "context": _text_value,
            "timestamp": _optional_text_value,
            "origin": _nullable(_origin_value),
            "context_key": _optional_text_value,
            "extensions": _mapping_value,
        },
        ("context",),
    )
)
_tag_map_value = _keyed_value(
    _record_value(
        TieData,
        {
            "id": _text_value,
            "type": _enum_value(TieType),
            "attributes": _mapping_value,
            "attribute_data": _text_value,
            "position": _integer_value,
            "order": _integer_value,
            **dict.fromkeys(("pair_id", "original_name", "original_text"), _optional_text_value),
        },
        ("id", "type"),
    )
)
_parts_value = _list_value(_part_value)
_tags_value = _record_value(
    Tags,
    {
        "source_tag_map": _tag_map_value,
        "target_tag_map": _tag_map_value,
        "source_parts": _parts_value,
        "target_parts": _parts_value,
    },
)
_target_tags_value = _record_value(TargetTags, {"tag_map": _tag_map_value, "parts": _parts_value})
_targets_value = _keyed_value(
    _record_value(
        TargetData,
        {
            "text": _optional_text_value,
            "status": _enum_value(TranslationStatus),
            "tags": _nullable(_target_tags_value),
            "plural": _nullable(_plural_value),
            "meta": _meta_value,
            "comments": _comments_value,
            "extensions": _mapping_value,
        },
    )
)
_context_value = _nullable(
    _record_value(
        AdjacentContext,
        {
            **dict.fromkeys(("unit_id", "source", "target"), _optional_text_value),
            "extensions": _mapping_value,
        },
    )
)
_unit_value = _record_value(
    Data,
    {
        "source": _text_value,
        "target": _optional_text_value,
        "targets": _targets_value,
        "plural": _nullable(_plural_value),
        "tags": _nullable(_tags_value),
        "meta": _meta_value,
        "status": _enum_value(TranslationStatus),
        "comments": _comments_value,
        "previous_context": _context_value,
        "next_context": _context_value,
        "extensions": _mapping_value,
    },
    ("source",),
)


def decode_unit(unit_id: str, value: object, offset: int | None = None) -> Data:
    """The ``Data`` of one unit object; ValueError naming the unit and member."""
    try:
        return _unit_value(value, "unit")
    except _Invalid as error:
        where = "" if offset is None else f" at character offset {offset}"
        member = error.path.replace("unit", "", 1).lstrip(".") or "unit"
        raise ValueError(
            f"invalid native JSON unit {shown(unit_id)}{where}: {member}: {error.message}"
        ) from None


# -- the document header -------------------------------------------------------


def _header_text(header: dict, name: str, default: Any, where: str, *, optional: bool) -> Any:
    value = header.get(name, default)
    if type(value) is str or (optional and value is None):
        return value
    raise ValueError(f"{where}: header member {name!r} must be text, got {_kind(value)}")


def _header_texts(header: dict, name: str, where: str) -> tuple:
    value = header.get(name, [])
    if type(value) is list and all(type(item) is str for item in value):
        return tuple(value)
    raise ValueError(f"{where}: header member {name!r} must be an array of text")


def header_fields(header: dict, where: str) -> dict:
    """The ten document header fields from the decoded header members."""
    if "source_locale" not in header:
        raise ValueError(f"{where}: not a native JSON document (no \"source_locale\")")
    extensions = header.get("extensions", {})
    if type(extensions) is not dict:
        raise ValueError(f"{where}: header member 'extensions' must be an object")
    return {
        "source_locale": _header_text(header, "source_locale", None, where, optional=False),
        "target_locale": _header_text(header, "target_locale", None, where, optional=True),
        "target_locales": _header_texts(header, "target_locales", where),
        "format_version": _header_text(header, "format_version", "0.1", where, optional=False),
        "export_origin": _header_text(header, "export_origin", "", where, optional=False),
        "export_timestamp": _header_text(header, "export_timestamp", "", where, optional=False),
        "source_language": _header_text(header, "source_language", None, where, optional=True),
        "target_language": _header_text(header, "target_language", None, where, optional=True),
        "target_languages": _header_texts(header, "target_languages", where),
        "extensions": extensions,
    }


def _header_values(document: BaseStructure | StreamingStructure) -> list[tuple[str, Any]]:
    values = []
    for name in HEADER_FIELDS:
        value = getattr(document, name)
        if name in ("target_locales", "target_languages"):
            value = list(value)
        elif name == "extensions":
            value = _mapping(value, "extensions")
        values.append((name, value))
    return values


# -- the writer ----------------------------------------------------------------

_COMPACT = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(", ", ": "))
_ASCII = json.JSONEncoder(ensure_ascii=True, allow_nan=False, separators=(", ", ": "))


def dump_bytes(value: Any) -> bytes:
    """UTF-8 JSON text of ``value``.

    Text holding a lone surrogate cannot be UTF-8: such a value is written
    with escapes instead, which read back to the same text.
    """
    try:
        return _COMPACT.encode(value).encode("utf-8")
    except UnicodeEncodeError:
        return _ASCII.encode(value).encode("ascii")


def _check_document(document: object) -> BaseStructure | StreamingStructure:
    if type(document) is BaseStructure or type(document) is StreamingStructure:
        return document  # type: ignore[return-value]
    raise expected_type_error(
        "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]",
        document,
    )


def _document_items(document: BaseStructure | StreamingStructure) -> Iterable:
    if type(document) is BaseStructure:
        return document.data.items()
    return document.items


def _unit_lines(items: Iterable, resolve_placeholders: bool, cancellation: Any) -> Iterator[bytes]:
    from tesra.io.atomic import raise_if_cancelled

    prepare = importlib.import_module("tesra.export_projection").prepare_export_data
    iterator = iter(items)
    try:
        for item in iterator:
            raise_if_cancelled(cancellation)
            if type(item) is not tuple or len(item) != 2:
                raise expected_type_error("tuple[str, tesra.data.structure.Data]", item)
            unit_id, data = item
            if type(unit_id) is not str or type(data) is not Data:
                raise expected_type_error("tuple[str, tesra.data.structure.Data]", item)
            data = prepare(data, resolve_placeholders=resolve_placeholders)
            yield b"    " + dump_bytes(unit_id) + b": " + dump_bytes(encode_unit(data))
    finally:
        close = getattr(iterator, "close", None)
        if close is not None:
            close()


def write_document_json(
    document: BaseStructure | StreamingStructure, path: object, *,
    resolve_placeholders: bool, cancellation: Any = None,
) -> None:
    """Write ``document`` to ``path`` as a native JSON document, atomically.

    Each unit is prepared for export (placeholders resolved or made literal)
    as it is written; nothing is left at ``path`` when anything fails.
    """
    from tesra.io.atomic import atomic_output_path

    _check_document(document)
    check_bool(resolve_placeholders)
    head = [b"{\n"]
    for name, value in _header_values(document):
        head.append(b"  " + dump_bytes(name) + b": " + dump_bytes(value) + b",\n")
    with handed_over(document), atomic_output_path(path, "wb", cancellation=cancellation) as out:
        out.write(b"".join(head))
        lines = _unit_lines(_document_items(document), resolve_placeholders, cancellation)
        batch: list[bytes] = []
        opened = False
        try:
            for line in lines:
                batch.append(line)
                if len(batch) == _WRITE_BATCH_UNITS:
                    out.write((b',\n' if opened else b'  "data": {\n') + b",\n".join(batch))
                    opened = True
                    batch.clear()
        finally:
            lines.close()
        if batch:
            out.write((b',\n' if opened else b'  "data": {\n') + b",\n".join(batch))
            opened = True
        out.write(b"\n  }\n}\n" if opened else b'  "data": {}\n}\n')
