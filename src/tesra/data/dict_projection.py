"""Documents as rows: one dictionary of strings per unit and locale.

Texts come either as stored (``StringMode.SANITIZED``) or as raw strings
(``StringMode.RAW``): the unit's inline codes written back as the native
elements of the file they were read from, the text between them escaped as
XML character data.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Protocol

from tesra.core.checks import check_str, expected_type_error
from tesra.core.locale_tags import locale_tag_matches, primary_language_subtag
from tesra.data.interchange_types import DictField, StringMode, TranslationRow
from tesra.data.structure import (
    Data,
    StreamingStructure,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData
from tesra.data.targets import check_extract_item, close_iterator
from tesra.types.content import TagIntegrityError, legacy_parts_match_text

__all__ = ["normalize_fields", "normalize_string_mode", "iter_structure_rows"]


class _Closable(Protocol):
    def close(self) -> None: ...


_UNKNOWN = TranslationStatus.UNKNOWN
_PLACEHOLDER_PREFIX = "tesra.placeholder."


# ---------------------------------------------------------------------------
# Option normalisers


def normalize_fields(fields: Iterable[DictField | str]) -> tuple[DictField, ...]:
    """The requested columns as members, in the given order; no repeats."""
    members: list[DictField] = []
    for field in fields:
        if type(field) is DictField:
            member = field
        elif isinstance(field, str):
            try:
                member = DictField(field)
            except ValueError:
                raise ValueError(f"unknown dictionary field: {field[:80]!r}") from None
        else:
            raise expected_type_error("tesra.data.interchange_types.DictField or str", field)
        if member in members:
            raise ValueError(f"duplicate dictionary field: {member.value}")
        members.append(member)
    return tuple(members)


def normalize_string_mode(strings: StringMode | str) -> StringMode:
    """The string mode as a member."""
    if type(strings) is StringMode:
        return strings
    if isinstance(strings, str):
        try:
            return StringMode(strings)
        except ValueError:
            raise ValueError(f"unknown string mode: {strings[:80]!r}") from None
    raise expected_type_error("tesra.data.interchange_types.StringMode or str", strings)


# ---------------------------------------------------------------------------
# Locales


_base_language = primary_language_subtag


def _matches_language(locale: str, requested: str) -> bool:
    return not requested or locale_tag_matches(locale, requested)


# ---------------------------------------------------------------------------
# Raw strings


def _quoted(value: str) -> str:
    return repr(value)


def _escape_text(value: str) -> str:
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escape_attribute(value: str) -> str:
    return _escape_text(value).replace('"', "&quot;").replace("'", "&#x27;")


_NAMESPACE_MARKER = "tesra:xml-namespaces\n"
_XML_NAMESPACE = "{http://www.w3.org/XML/1998/namespace}"
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"
_XLIFF_CONTAINERS = frozenset({"g", "mrk", "pc", "sub"})
_XLIFF_INLINE_CODES = frozenset(
    {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"}
)
_TMX_CONTAINERS = frozenset({"hi", "sub"})
_OTHER_CONTAINERS = frozenset({"g", "hi", "mrk", "pc", "sub"})


def _xml_namespaces(attribute_data: str) -> dict[str, str]:
    check_str(attribute_data)
    if not attribute_data.startswith(_NAMESPACE_MARKER):
        return {}
    table: dict[str, str] = {}
    for line in attribute_data[len(_NAMESPACE_MARKER):].splitlines():
        prefix, equals, uri = line.partition("=")
        if prefix and equals and uri:
            table[prefix] = uri
    return table


def _attribute_name(name: str, namespaces: Mapping[str, str]) -> str:
    if name.startswith(_XML_NAMESPACE):
        return "xml:" + name.rpartition("}")[2]
    if name.startswith("{") and "}" in name:
        uri, _, local = name[1:].partition("}")
        for prefix, bound in namespaces.items():
            if bound == uri:
                return f"{prefix}:{local}"
        return local
    return name


def _render_attributes(attributes: Mapping[str, str], namespaces: Mapping[str, str]) -> str:
    pieces = []
    for name, value in attributes.items():
        check_str(name)
        check_str(value)
        if name.startswith(_PLACEHOLDER_PREFIX):
            continue
        pieces.append(f' {_attribute_name(name, namespaces)}="{_escape_attribute(value)}"')
    return "".join(pieces)


def _is_structural_container(code: TieData, input_format: str, namespaces: Mapping[str, str]) -> bool:
    name = code.original_name or ""
    local = name.rpartition(":")[2]
    if input_format == "tmx":
        return local in _TMX_CONTAINERS
    if input_format == "xliff":
        if local in _XLIFF_CONTAINERS:
            return True
        kind = check_str(code.type.value)
        if not kind.endswith((".open", ".close")):
            return False
        if ":" in name:
            uri = namespaces.get(name.partition(":")[0])
            if uri is not None:
                check_str(uri)
            if uri and not uri.startswith(_XLIFF_NAMESPACE_PREFIX):
                return True
        return local not in _XLIFF_INLINE_CODES
    return local in _OTHER_CONTAINERS


def _render_native_code(code: TieData, input_format: str) -> str:
    name = code.original_name or ""
    if not name:
        if code.original_text is not None:
            return code.original_text
        raise TagIntegrityError(f"inline code {_quoted(code.id)} has no native tag name")
    namespaces = _xml_namespaces(code.attribute_data)
    structural = _is_structural_container(code, input_format, namespaces)
    kind = check_str(code.type.value)
    if structural and kind.endswith(".close"):
        return f"</{name}>"
    attributes = _render_attributes(code.attributes, namespaces)
    if structural:
        return f"<{name}{attributes}>"
    if input_format == "html":
        if kind.endswith(".close"):
            return f"</{name}>"
        if kind.endswith(".open"):
            return f"<{name}{attributes}>"
    if code.original_text is None:
        return f"<{name}{attributes}/>"
    return f"<{name}{attributes}>{_escape_text(code.original_text)}</{name}>"


def _render_native_fragment(
    text: str, parts: Sequence, tag_map: Mapping[str, TieData], input_format: str
) -> str:
    if not parts or not legacy_parts_match_text(text, parts, tag_map):
        raise TagIntegrityError("raw strings require current inline-code parts")
    pieces = []
    for part in parts:
        if type(part) is TextPart:
            pieces.append(_escape_text(part.value))
            continue
        code = tag_map.get(part.ref)
        if code is None:
            raise TagIntegrityError(f"raw string contains dangling inline code {_quoted(part.ref)}")
        if type(code) is not TieData:
            raise expected_type_error("tesra.data.tag_types.TieData or None", code)
        pieces.append(_render_native_code(code, input_format))
    return "".join(pieces)


def _render_target_fragment(text: str, tags: TargetTags, input_format: str) -> str:
    return _render_native_fragment(text, tags.parts, tags.tag_map, input_format)


def _raw_source(data: Data, input_format: str) -> str:
    tags = data.tags
    if tags is None or not tags.source_tag_map:
        return data.source
    return _render_native_fragment(data.source, tags.source_parts, tags.source_tag_map, input_format)


def _raw_target(data: Data, selected: TargetData | None, target: str, input_format: str) -> str:
    if selected is not None:
        if selected.tags is not None and selected.tags.tag_map:
            return _render_target_fragment(target, selected.tags, input_format)
        return target
    tags = data.tags
    if tags is not None and tags.target_tag_map:
        return _render_native_fragment(target, tags.target_parts, tags.target_tag_map, input_format)
    return target


# ---------------------------------------------------------------------------
# Rows


def _text_extension(extensions: Mapping, key: str) -> str | None:
    value = extensions.get(key)
    if value is None or isinstance(value, str):
        return value
    raise expected_type_error("str", value)


def _domain(data: Data, explicit_domain: str) -> str:
    if explicit_domain:
        return explicit_domain
    extensions = data.extensions
    for key in ("domain", "property.domain"):
        if key in extensions:
            value = extensions[key]
            if not isinstance(value, str):
                raise expected_type_error("str", value)
            return value
    return ""


def _comment_project(comments: list) -> str:
    for comment in comments:
        origin = comment.origin
        if origin is not None and origin.project:
            return origin.project
    return ""


def _project(data: Data, selected: TargetData | None) -> str:
    if selected is not None:
        found = _text_extension(selected.extensions, "project") or _comment_project(selected.comments)
        if found:
            return found
    return _text_extension(data.extensions, "project") or _comment_project(data.comments)


def _row(
    fields: tuple[DictField, ...],
    strings: StringMode,
    input_format: str,
    unit_id: str,
    data: Data,
    selected: TargetData | None,
    target_locale: str,
    source_locale: str,
    source_language: str,
    requested_target_language: str,
    explicit_domain: str,
) -> TranslationRow:
    source = data.source
    target = (selected.text if selected is not None else data.target) or ""
    if strings is StringMode.RAW:
        if DictField.SOURCE in fields:
            source = _raw_source(data, input_format)
        if DictField.TARGET in fields:
            target = _raw_target(data, selected, target, input_format)
    row: TranslationRow = {}
    for field in fields:
        if field is DictField.SOURCE_LANGUAGE:
            value = source_language
        elif field is DictField.TARGET_LANGUAGE:
            value = _base_language(target_locale) or _base_language(requested_target_language)
        elif field is DictField.SOURCE:
            value = source
        elif field is DictField.TARGET:
            value = target
        elif field is DictField.DOMAIN:
            value = _domain(data, explicit_domain)
        elif field is DictField.UNIT_ID:
            value = unit_id
        elif field is DictField.SOURCE_LOCALE:
            value = source_locale
        elif field is DictField.TARGET_LOCALE:
            value = target_locale
        elif field is DictField.STATUS:
            status = data.status if selected is None or selected.status is _UNKNOWN else selected.status
            value = status.value
        elif field is DictField.RESOURCE:
            value = _text_extension(data.extensions, "resource") or ""
        else:
            value = _project(data, selected)
        row[field.value] = value
    return row


def _check_row_args(
    fields: object, strings: object, source_language: object, target_language: object, domain: object
) -> None:
    if type(fields) is not tuple:
        raise expected_type_error("tuple", fields)
    if type(strings) is not StringMode:
        raise expected_type_error("tesra.data.interchange_types.StringMode", strings)
    check_str(source_language)
    check_str(target_language)
    check_str(domain)


def iter_structure_rows(
    document: StreamingStructure,
    *,
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
    fields: tuple[DictField, ...],
    strings: StringMode,
) -> Iterator[TranslationRow]:
    """The rows of a streamed document, produced as its items are read."""
    if type(document) is not StreamingStructure:
        raise expected_type_error("tesra.data.structure.StreamingStructure", document)
    _check_row_args(fields, strings, source_language, target_language, domain)
    return _structure_rows(document, source_language, target_language, domain, fields, strings)


def _structure_rows(
    document: StreamingStructure,
    source_language: str,
    target_language: str,
    domain: str,
    fields: tuple[DictField, ...],
    strings: StringMode,
) -> Iterator[TranslationRow]:
    source_locale = document.source_locale
    if source_language:
        resolved_source = _base_language(source_language)
    elif isinstance(document.source_language, str) and document.source_language:
        resolved_source = document.source_language
    else:
        resolved_source = _base_language(source_locale)
    input_format = _text_extension(document.extensions, "input_format") or ""
    document_locale = document.target_locale
    common = (source_locale, resolved_source, target_language, domain)
    items = iter(document.items)
    try:
        for item in items:
            unit_id, unit = check_extract_item(item)
            produced = False
            legacy = unit.target
            if legacy is not None:
                locale = document_locale if document_locale else target_language
                if _matches_language(locale, target_language):
                    produced = True
                    yield _row(fields, strings, input_format, unit_id, unit, None, locale, *common)
            for locale, entry in unit.targets.items():
                if type(entry) is not TargetData:
                    raise expected_type_error("tesra.data.structure.TargetData", entry)
                if not _matches_language(locale, target_language):
                    continue
                if legacy is not None and document_locale is not None and document_locale == locale:
                    continue
                produced = True
                yield _row(fields, strings, input_format, unit_id, unit, entry, locale, *common)
            if not produced and legacy is None and not unit.targets and not target_language:
                yield _row(fields, strings, input_format, unit_id, unit, None, "", *common)
    finally:
        close_iterator(items)
