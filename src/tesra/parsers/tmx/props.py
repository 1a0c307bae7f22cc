"""The metadata of one TMX unit: attributes, ``prop`` and ``note`` children.

They become the unit's status, comments (with origin and context key),
usage and date metadata, neighbouring-unit context and extensions. Dates
are carried as the file writes them; nothing here fails on unit content.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tesra._accelerators import STATUS_CODE
from tesra.core.checks import check_str, expected_type_error
from tesra.data.structure import AdjacentContext, Comment, Meta, Origin, TranslationStatus
from tesra.core.tmx_keys import (
    COMMENT_PROPERTY_TYPE,
    CONTEXT_TYPE,
    DOMAIN_TYPE,
    STATUS_BY_CODE,
    STATUS_TYPE,
    STATUS_VALUE_KEY,
    add_property,
    keep_field_types,
    normalize_key,
)
from tesra.parsers.tmx.xml_utils import local_name

__all__ = ["TmxProps", "ParsedTmxProps"]

# Status word code -> status; code 0 is no status.
_STATUS_BY_CODE = (None, *(TranslationStatus(value) for value in STATUS_BY_CODE[1:]))

_NOTE_TYPES = frozenset({"note", "x-note", "comment", "x-comment"})
_COMMENT_SLOT_TYPES = frozenset({"x-project", "x-system", "x-context", "x-key"}) | _NOTE_TYPES

# Adjacent-context property type -> (which context, which slot).
_ADJACENT_SLOTS = {
    "x-previous-id": (0, 0),
    "x-previous-source": (0, 1),
    "x-previous-source-text": (0, 1),
    "x-previous-target": (0, 2),
    "x-previous-target-text": (0, 2),
    "x-next-id": (1, 0),
    "x-next-source": (1, 1),
    "x-next-source-text": (1, 1),
    "x-next-target": (1, 2),
    "x-next-target-text": (1, 2),
}

# The type a writer gives each slot of the adjacent contexts.
_ADJACENT_TYPES = (
    ("x-previous-id", "x-previous-source-text", "x-previous-target-text"),
    ("x-next-id", "x-next-source-text", "x-next-target-text"),
)

# The order in which the types as read of those props are kept.
_FIELD_TYPES = (
    STATUS_TYPE, *_ADJACENT_TYPES[0], *_ADJACENT_TYPES[1], "x-project", "x-system", CONTEXT_TYPE, DOMAIN_TYPE,
)

_KNOWN_PROPS = frozenset(
    {"status", "x-status", DOMAIN_TYPE} | _COMMENT_SLOT_TYPES | set(_ADJACENT_SLOTS)
)

_METADATA_DATES = ("lastusagedate", "creationdate", "changedate")


@dataclass(slots=True)
class ParsedTmxProps:
    """Everything of a unit that is not segment text."""

    meta: Meta
    comments: list[Comment]
    previous_context: AdjacentContext | None
    next_context: AdjacentContext | None
    status: TranslationStatus
    extensions: dict[str, str]


def _is_status_prop(prop_type: str) -> bool:
    return (
        prop_type == "status"
        or prop_type == "x-status"
        or (prop_type.startswith("x-") and prop_type.endswith("-status"))
    )


def _status_from_words(values: list[str]) -> TranslationStatus:
    for word in reversed(values):
        if type(word) is not str:
            raise expected_type_error("str", word)
        status = _STATUS_BY_CODE[STATUS_CODE(word)]
        if status is not None:
            return status
    return TranslationStatus.UNKNOWN


def _keep_field_types(
    extensions: dict[str, str], types: dict[str, str], status_props: list[tuple[str, str]],
    status: TranslationStatus,
) -> None:
    """The types as read of the props taken into fields; of the status props,
    the type and word of the one that decided ``status`` (the last
    recognised, else the last), the word where a writer would not give it
    (the status's own word; nothing for unknown)."""
    status_word = None
    if status_props:
        types[STATUS_TYPE], status_word = next(
            (prop for prop in reversed(status_props) if STATUS_CODE(prop[1].strip().lower())), status_props[-1]
        )
    keep_field_types(extensions, {written: types[written] for written in _FIELD_TYPES if written in types})
    if status_word is not None and (status is TranslationStatus.UNKNOWN or status_word != status.value):
        extensions[STATUS_VALUE_KEY] = status_word


def _usage_count(value: str | None) -> int | None:
    # Unicode decimal digits of any script count by their digit value; a
    # count too long to be a plausible usage count is kept only as text.
    if not value or not value.isdecimal() or len(value) > 18:
        return None
    return int(value)


def _prop_type(child: Any) -> str:
    return (child.get("type") or "").lower()


def _adjacent(slots: list[str | None]) -> AdjacentContext | None:
    if any(slots):
        return AdjacentContext(unit_id=slots[0], source=slots[1], target=slots[2])
    return None


class _CommentSlots:
    """What the notes and comment-like properties of one unit gather."""

    __slots__ = ("project", "system", "context_key", "comments")

    def __init__(self) -> None:
        self.project = ""
        self.system = ""
        self.context_key = ""
        self.comments: list[Comment] = []

    def take(self, prop_type: str, value: str, changedate: str | None, types: dict[str, str], as_read: str) -> None:
        """A prop of (lower-cased) type ``prop_type``; ``types`` gathers the
        type it was written with under the type a writer gives it."""
        if prop_type == "x-project":
            self.project = value
            types[prop_type] = as_read
        elif prop_type == "x-system":
            self.system = value
            types[prop_type] = as_read
        elif prop_type == CONTEXT_TYPE or prop_type == "x-key":
            self.context_key = value
            types[CONTEXT_TYPE] = as_read
        else:
            self.comments.append(
                Comment(context=value.strip(), timestamp=changedate, extensions={COMMENT_PROPERTY_TYPE: as_read})
            )

    def finish(self, creation_id: str, changedate: str | None) -> list[Comment]:
        comments = self.comments
        has_origin = bool(self.system or self.project or creation_id)
        if not comments and (has_origin or self.context_key):
            comments.append(Comment(context=""))
        origin = None
        if has_origin:
            origin = Origin(
                system=self.system or None,
                project=self.project or None,
                creator_id=creation_id or None,
            )
        context_key = self.context_key or None
        for comment in comments:
            comment.origin = origin
            comment.context_key = context_key
            if not comment.timestamp:
                comment.timestamp = changedate
        return comments


class TmxProps:
    """Reads the metadata of TMX units; one instance serves every unit."""

    __slots__ = ("_known_props",)

    def __init__(self) -> None:
        self._known_props = _KNOWN_PROPS

    def parse_all(self, element: Any) -> ParsedTmxProps:
        changedate = element.get("changedate")
        creation_id = element.get("creationid") or ""
        slots = _CommentSlots()
        status_words: list[str] = []
        extensions: dict[str, str] = {}
        adjacent: list[list[str | None]] = [[None, None, None], [None, None, None]]
        # The types as read of the props taken into fields, by the type a writer gives them.
        types: dict[str, str] = {}
        status_props: list[tuple[str, str]] = []
        has_content = False
        for child in element:
            name = local_name(child.tag)
            if name == "note":
                text = child.text
                if text:
                    slots.comments.append(Comment(context=text.strip(), timestamp=changedate))
                    has_content = True
                continue
            if name != "prop":
                continue
            has_content = True
            prop_type = _prop_type(child)
            value = child.text or ""
            if _is_status_prop(prop_type):
                status_words.append(value.strip().lower())
                status_props.append((child.get("type"), value))
            elif prop_type in _COMMENT_SLOT_TYPES:
                slots.take(prop_type, value, changedate, types, child.get("type"))
            elif prop_type == DOMAIN_TYPE:
                extensions["domain"] = value
                types[DOMAIN_TYPE] = child.get("type")
            elif prop_type in _ADJACENT_SLOTS:
                which, slot = _ADJACENT_SLOTS[prop_type]
                adjacent[which][slot] = value
                types[_ADJACENT_TYPES[which][slot]] = child.get("type")
            else:
                add_property(extensions, child.get("type"), value)
        attributes = element.attrib
        usage_count = _usage_count(attributes.get("usagecount"))
        meta_extensions = self.parse_meta_extensions_from_attrs(attributes)
        has_metadata = (
            usage_count is not None
            or any(attributes.get(name) is not None for name in _METADATA_DATES)
            or bool(meta_extensions)
        )
        if not has_metadata and not has_content:
            return ParsedTmxProps(Meta(), [], None, None, TranslationStatus.UNKNOWN, {})
        comments = slots.finish(creation_id, changedate)
        status = _status_from_words(status_words)
        if types or status_props:
            _keep_field_types(extensions, types, status_props, status)
        return ParsedTmxProps(
            self._meta(attributes, usage_count, meta_extensions),
            comments,
            _adjacent(adjacent[0]),
            _adjacent(adjacent[1]),
            status,
            extensions,
        )

    def _meta(self, attributes: Any, usage_count: int | None, extensions: dict[str, str]) -> Meta:
        return Meta(
            usage_count=usage_count,
            last_used=attributes.get("lastusagedate"),
            created=attributes.get("creationdate") or None,
            updated=attributes.get("changedate"),
            extensions=extensions,
        )

    def parse_meta(self, element: Any) -> Meta:
        attributes = element.attrib
        return self._meta(
            attributes,
            _usage_count(attributes.get("usagecount")),
            self.parse_meta_extensions_from_attrs(attributes),
        )

    def parse_comments(self, element: Any) -> list[Comment]:
        changedate = element.get("changedate")
        slots = _CommentSlots()
        for child in element:
            name = local_name(child.tag)
            if name == "note":
                if child.text:
                    slots.comments.append(Comment(context=child.text.strip(), timestamp=changedate))
            elif name == "prop":
                prop_type = _prop_type(child)
                if prop_type in _COMMENT_SLOT_TYPES:
                    slots.take(prop_type, child.text or "", changedate, {}, child.get("type"))
        return slots.finish(element.get("creationid") or "", changedate)

    def parse_status(self, element: Any) -> TranslationStatus:
        words = [
            (child.text or "").strip().lower()
            for child in element
            if local_name(child.tag) == "prop" and _is_status_prop(_prop_type(child))
        ]
        return _status_from_words(words)

    def parse_adjacent_context(
        self, element: Any
    ) -> tuple[AdjacentContext | None, AdjacentContext | None]:
        adjacent: list[list[str | None]] = [[None, None, None], [None, None, None]]
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            where = _ADJACENT_SLOTS.get(_prop_type(child))
            if where is not None:
                adjacent[where[0]][where[1]] = child.text or ""
        return _adjacent(adjacent[0]), _adjacent(adjacent[1])

    def parse_meta_extensions(self, element: Any) -> dict[str, str]:
        return self.parse_meta_extensions_from_attrs(element.attrib)

    def parse_meta_extensions_from_attrs(self, attrs: Any) -> dict[str, str]:
        extensions: dict[str, str] = {}
        change_id = attrs.get("changeid")
        if change_id:
            extensions["change_id"] = change_id
        usage = attrs.get("usagecount")
        if usage:
            extensions["usage_count_raw"] = usage
        return extensions

    def parse_extensions(self, element: Any) -> dict[str, str]:
        extensions: dict[str, str] = {}
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            prop_type = (child.get("type") or "unknown").lower()
            if prop_type in self._known_props or _is_status_prop(prop_type):
                continue
            add_property(extensions, child.get("type"), child.text or "")
        return extensions

    def is_status_prop(self, prop_type: str) -> bool:
        return _is_status_prop(check_str(prop_type))

    def _normalize_key(self, value: str) -> str:
        return normalize_key(check_str(value))

    def status_from_values(self, values: list[str]) -> TranslationStatus:
        if not isinstance(values, list):
            raise expected_type_error("list", values)
        return _status_from_words(values)
