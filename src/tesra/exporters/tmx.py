"""TMX 1.4 export.

The document streams through lxml's incremental writer into the temporary
sibling of the target: the header and one language variant at a time are the
only trees ever built, every other element goes out as start and end tags,
and the target is replaced only once the whole file is written. The layout
(a line break and two spaces per depth level) is written by hand, so the
writer never has to hold a unit to indent it.

This mapping of header, units, properties, notes and inline codes is the
reference TMX form of the library; readers state their differences from it.

``export_tmx`` and ``export_tmx_async`` hand the document to the engine,
which writes this same layout byte for byte and gives back to this module
only the units it does not write itself (``_native_layout``). The host road
below stays for a header value only the XML library may judge.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping
import re
from dataclasses import dataclass
from functools import partial
from types import MappingProxyType
from typing import Any, Protocol, TypeAlias

from lxml import etree

from tesra.core.checks import expected_type_error, path_text, shown
from tesra.core.collector import collector_paused
from tesra.core.errors import TextRefused, refused_text_errors, xml_writer_errors
from tesra.core.forwarding import checked, checked_coroutine
from tesra.core.locale_tags import bcp47_locale_tag, locale_or_undetermined, preferred_locale_tag
from tesra.core.note_keys import ANNOTATES, TARGET
from tesra.core.records import stored
from tesra.core.tmx_keys import (
    CONTEXT_TYPE,
    DOMAIN_TYPE,
    PROPERTY_TYPE_PREFIX,
    STATUS_TYPE,
    comment_property_type,
    is_header_note,
    property_type,
    status_word,
)
from tesra.core.write_arguments import WRITE_CHECKS
from tesra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    StreamingStructure,
    TargetData,
    TargetTags,
    TextPart,
)
from tesra.data.tag_types import TieData
from tesra.data.targets import check_extract_item, close_iterator, iter_items
from tesra.export_projection import prepare_export_document
from tesra.exporters._native_layout import captured_markup, engine_export, source_export
from tesra.exporters._segments import (
    MarkupBatch,
    XmlWriter,
    chosen_parts,
    code_content,
    content_markup,
    escape_attribute,
    escape_text,
    fill_content,
    NamedCode,
    markup_writable,
    matched_sources,
    read_kind,
    report_missing_code,
    segment_unit_id,
    tie_tmx_kind,
    tmx_kind,
    xliff_id,
)
from tesra.exporters._segments import indent as _indent
from tesra.exporters._segments import is_close as _is_close
from tesra.exporters._segments import is_open as _is_open
from tesra.io.atomic import AsyncExportCancelled, atomic_output_path, raise_if_cancelled, run_cancellable_export

__all__ = ["export_tmx", "export_tmx_async", "export_tmx_from_json", "segment_markup"]

Structure: TypeAlias = BaseStructure | StreamingStructure

_XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
_PROPERTY_PREFIX = "property."
_TMX_CODE_NAMES = frozenset(("bpt", "ept", "hi", "it", "ph", "ut"))

# Header attributes in their written order: (attribute, extension key, default).
# A default of None stands for the document's source locale.
_HEADER_ATTRIBUTES: tuple[tuple[str, str, str | None], ...] = (
    ("creationtool", "tool_name", "tesra"),
    ("creationtoolversion", "tool_version", "0.1"),
    ("segtype", "segmentation", "sentence"),
    ("o-tmf", "translation_memory_format", "tesra"),
    ("adminlang", "admin_locale", None),
)
_DATATYPE_KEY = "data_type"
_DATATYPE_DEFAULT = "text"


class _Closable(Protocol):
    def close(self) -> None: ...


# -- small shared pieces -------------------------------------------------------------


def _iter_items(document: Structure) -> Iterable[tuple[str, Data]]:
    """The (unit id, unit) pairs of either kind of document."""
    return iter_items(document)


_close_iterator = close_iterator


def _property_type(key: str) -> str:
    return key[len(_PROPERTY_PREFIX):] if key.startswith(_PROPERTY_PREFIX) else key


def _text(value: object) -> str:
    if type(value) is not str:
        raise expected_type_error("str", value)
    return value  # type: ignore[return-value]


def _optional_text(value: object) -> str | None:
    if value is not None and type(value) is not str:
        raise expected_type_error("str or None", value)
    return value  # type: ignore[return-value]


def _extension_pairs(extensions: Mapping) -> Iterable[tuple[str, str]]:
    """The extensions as (key, value) text pairs; anything else is a type error."""
    for key, value in extensions.items():
        if type(key) is not str:
            raise expected_type_error("str", key)
        if type(value) is not str:
            raise expected_type_error("str", value)
        yield key, value


# -- the header ----------------------------------------------------------------------


def _build_header(document: Structure) -> etree._Element:
    extensions = document.extensions
    source_locale = bcp47_locale_tag(locale_or_undetermined(_text(document.source_locale)))
    header = etree.Element("header")
    for attribute, key, default in _HEADER_ATTRIBUTES:
        value = extensions[key] if key in extensions else (source_locale if default is None else default)
        header.set(attribute, _text(value))
    header.set("srclang", source_locale)
    header.set("datatype", _text(extensions.get(_DATATYPE_KEY, _DATATYPE_DEFAULT)))
    timestamp = _text(document.export_timestamp)
    if timestamp:
        header.set("creationdate", timestamp)
    for key, value in _extension_pairs(extensions):
        if key.startswith(_PROPERTY_PREFIX):
            suffix = _property_type(key)
            if is_header_note(extensions, suffix):
                etree.SubElement(header, "note").text = value
            else:
                etree.SubElement(header, "prop", type=property_type(extensions, suffix)).text = value
    return header


def _lay_out_header(header: etree._Element) -> None:
    if len(header) == 0:
        return
    header.text = "\n    "
    for child in header:
        child.tail = "\n    "
    header[-1].tail = "\n  "


# -- the document frame --------------------------------------------------------------


def _write_document(
    xf: XmlWriter, document: Structure, items: Iterable, cancellation: Any, batch: MarkupBatch | None = None
) -> None:
    with xf.element("tmx", {"version": "1.4"}):
        _indent(xf, 1)
        header = _build_header(document)
        _lay_out_header(header)
        xf.write(header)
        _indent(xf, 1)
        with xf.element("body"), collector_paused():
            for item in items:
                raise_if_cancelled(cancellation)
                unit_id, unit = check_extract_item(item)
                _write_tu(xf, unit_id, unit, document, batch)
            raise_if_cancelled(cancellation)
            if batch is not None:
                batch.flush()
            _indent(xf, 1)
        _indent(xf, 0)


def _export_tmx(document: Structure, filepath: object, cancellation: Any) -> None:
    """Write an already prepared document; a cancellation returns without output."""
    items = iter(_iter_items(document))
    try:
        path = path_text(filepath)
        # A unit its preparation refuses is told with the file and the unit.
        with refused_text_errors(path), xml_writer_errors(path), \
                atomic_output_path(path, "wb", cancellation=cancellation) as handle:
            with etree.xmlfile(handle, encoding="UTF-8") as xf:
                xf.write_declaration()  # ends with its own line break
                _write_document(xf, document, items, cancellation, MarkupBatch(xf, handle))
            raise_if_cancelled(cancellation)
            handle.write(b"\n")
    except AsyncExportCancelled:
        return
    finally:
        _close_iterator(items)


@checked(WRITE_CHECKS)
def export_tmx(document: Structure, filepath: object, *, resolve_placeholders: bool = True) -> None:
    """Write the document as a TMX 1.4 file; the target is replaced only when complete."""
    if source_export(document, filepath, "tmx", resolve_placeholders):
        return
    # The engine writes this very layout; it declines (before reading a
    # unit) a header value only this writer may judge.
    if engine_export(document, filepath, "tmx", resolve_placeholders, _engine_render(document)):
        return
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
    _export_tmx(prepared, filepath, None)


def _engine_render(document: Structure) -> Any:
    """The host's markup of a unit the engine does not write itself."""

    def render(unit_id: str, unit: Data, position: int, trans_unit_id: object, unique: object) -> str:
        return captured_markup(lambda xf, batch: _write_tu(xf, unit_id, unit, document, batch), "tmx")

    return render


def export_tmx_cancellable(
    document: Structure, filepath: object, resolve_placeholders: bool, cancellation: Any
) -> None:
    """``export_tmx`` stopped, with no file, once ``cancellation`` is set."""
    try:
        if source_export(document, filepath, "tmx", resolve_placeholders, cancellation):
            return
        if engine_export(document, filepath, "tmx", resolve_placeholders, _engine_render(document),
                         cancellation=cancellation):
            return
    except AsyncExportCancelled:
        return
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
    _export_tmx(prepared, filepath, cancellation)


@checked_coroutine(WRITE_CHECKS)
async def export_tmx_async(document: Structure, filepath: object, *, resolve_placeholders: bool = True) -> None:
    """``export_tmx`` on a worker thread; cancelling the await stops it and leaves no file."""
    await run_cancellable_export(partial(export_tmx_cancellable, document, filepath, resolve_placeholders))


@checked(WRITE_CHECKS)
def export_tmx_from_json(source_json: object, target_tmx: object, *, resolve_placeholders: bool = True) -> None:
    """Convert a native JSON document file to TMX, reading its units as they are written."""
    from tesra.io.legacy_json_stream import stream_tesra_json

    export_tmx(stream_tesra_json(source_json), target_tmx, resolve_placeholders=resolve_placeholders)


async def export_tmx_from_json_async(source_json: object, target_tmx: object) -> None:
    """``export_tmx_from_json`` on a worker thread, the file opened there too;
    cancelling the await stops it and leaves no file."""
    from tesra.io.legacy_json_stream import stream_tesra_json

    await run_cancellable_export(
        lambda cancellation: export_tmx_cancellable(stream_tesra_json(source_json), target_tmx, True, cancellation)
    )


# -- one translation unit ------------------------------------------------------------


@dataclass(slots=True)
class _CommentSummary:
    """What a unit's comments say about their origin."""

    creator_id: str | None = None
    project: str | None = None
    system: str | None = None


def _unit_id_attributes(unit_id: str, unit: Data) -> dict[str, str]:
    extensions = unit.extensions
    if "unit_id" not in extensions:
        return {"tuid": unit_id}
    value = _text(extensions["unit_id"])
    segment = extensions.get("segment_id")
    if segment is not None and _text(segment):
        # A segment of an XLIFF 2 unit: the unit's id alone would read back
        # as a repeat of another segment's.
        value = segment_unit_id(value, segment)
    return {"tuid": value} if value else {}


# The summary of a unit without comments, shared: summaries are only read.
_NO_COMMENTS = _CommentSummary()
# What a unit's meta reads as while it stands for an empty one; only read.
_NO_META = Meta()
_NO_EXTENSIONS: Mapping[str, Any] = MappingProxyType({})


def _comment_summary(unit: Data) -> _CommentSummary:
    comments = stored(unit, "comments", ())
    if not comments:
        return _NO_COMMENTS
    summary = _CommentSummary()
    for comment in comments:
        if type(comment) is not Comment:
            raise expected_type_error("tesra.data.structure.Comment", comment)
        origin = comment.origin
        if origin is None:
            continue
        if summary.creator_id is None and origin.creator_id:
            summary.creator_id = origin.creator_id
        if summary.project is None and origin.project:
            summary.project = origin.project
        if summary.system is None and origin.system:
            summary.system = origin.system
        if summary.creator_id is not None and summary.project is not None and summary.system is not None:
            break
    return summary


def _write_prop(xf: XmlWriter, prop_type: str, value: str) -> None:
    _indent(xf, 3)
    with xf.element("prop", {"type": prop_type}):
        xf.write(value)


def _unit_properties(unit: Data, comment_summary: _CommentSummary) -> list[tuple[str, Any]]:
    """The (type, text) pairs of a unit's ``prop`` elements, in their written
    order; a field's prop under the type it was read with."""
    properties: list[tuple[str, Any]] = []
    extensions = unit.extensions
    status = status_word(extensions, _text(unit.status.value))
    if status is not None:
        properties.append((property_type(extensions, STATUS_TYPE), status))
    for prefix, context in (("x-previous-", unit.previous_context), ("x-next-", unit.next_context)):
        if context is not None:
            _add_present(properties, property_type(extensions, prefix + "id"), context.unit_id)
            _add_present(properties, property_type(extensions, prefix + "source-text"), context.source)
            _add_present(properties, property_type(extensions, prefix + "target-text"), context.target)
    if comment_summary.project:
        properties.append((property_type(extensions, "x-project"), comment_summary.project))
    if comment_summary.system:
        properties.append((property_type(extensions, "x-system"), comment_summary.system))
    if extensions and PROPERTY_TYPE_PREFIX + CONTEXT_TYPE in extensions:
        # Written only where it was read: the comments of other formats hold keys of their own.
        context_key = next((c.context_key for c in stored(unit, "comments", ()) if c.context_key), None)
        _add_present(properties, property_type(extensions, CONTEXT_TYPE), context_key)
    if extensions:
        _add_present(properties, property_type(extensions, DOMAIN_TYPE), extensions.get("domain"))
    _add_extension_properties(properties, extensions)
    return properties


def _add_extension_properties(properties: list[tuple[str, Any]], extensions: Mapping) -> None:
    """The ``property.`` extensions with a value, under the type each was read with."""
    if extensions:
        for key, value in _extension_pairs(extensions):
            if key.startswith(_PROPERTY_PREFIX):
                _add_present(properties, property_type(extensions, _property_type(key)), value)


def _add_present(properties: list[tuple[str, Any]], prop_type: str, value: str | None) -> None:
    if value:
        properties.append((prop_type, _text(value)))


def _add_comments(
    properties: list[tuple[str, Any]], unit: Data | TargetData, translation: bool | None = None
) -> list:
    """The texts of the ``note`` elements of a unit or of a target's ``tuv``;
    a comment read from a ``prop`` goes back to ``properties`` as one. Where
    a unit's one translation has a ``tuv`` of its own, ``translation`` takes
    only the unit's comments (False) or only that translation's (True)."""
    notes = []
    for comment in stored(unit, "comments", ()):
        if type(comment) is not Comment:
            raise expected_type_error("tesra.data.structure.Comment", comment)
        extensions = stored(comment, "extensions", None)
        if translation is not None and (bool(extensions) and extensions.get(ANNOTATES) == TARGET) != translation:
            continue
        prop_type = comment_property_type(extensions)
        if prop_type is not None:
            _add_present(properties, prop_type, comment.context)
        elif comment.context:
            notes.append(comment.context)
    return notes


def _target_parts(tags: TargetTags | None) -> list:
    return [] if tags is None else tags.parts


def _target_tag_map(tags: TargetTags | None) -> dict:
    return {} if tags is None else tags.tag_map


def _write_tuv(
    xf: XmlWriter, locale: str, text: str, parts: list, tag_map: Mapping[str, Any],
    properties: Iterable[tuple[str, str]] = (), notes: Iterable[str] = (), *, unit_id: str | None = None,
    events: list | None = None,
) -> None:
    _indent(xf, 3)
    tuv = _build_tuv(locale, text, parts, tag_map, unit_id=unit_id, events=events)
    seg = tuv[0]
    for prop_type, value in properties:
        etree.SubElement(tuv, "prop", type=prop_type).text = value
    for note in notes:
        etree.SubElement(tuv, "note").text = note
    tuv.append(seg)  # after the variant's properties and notes
    tuv.text = "\n        "
    for child in tuv:
        child.tail = "\n        "
    tuv[-1].tail = "\n      "
    xf.write(tuv)


def _tu_attributes(unit_id: str, unit: Data) -> tuple[dict[str, Any], _CommentSummary]:
    attributes: dict[str, Any] = _unit_id_attributes(unit_id, unit)
    meta = stored(unit, "meta", _NO_META)  # read only: an unused meta stays unmade
    if meta.created:
        attributes["creationdate"] = meta.created
    if meta.updated:
        attributes["changedate"] = meta.updated
    summary = _comment_summary(unit)
    if summary.creator_id:
        attributes["creationid"] = summary.creator_id
    change_id = _optional_text(stored(meta, "extensions", _NO_EXTENSIONS).get("change_id"))
    if change_id:
        attributes["changeid"] = change_id
    usage_count = meta.usage_count
    if usage_count is not None:
        if type(usage_count) is not int:
            raise expected_type_error("int", usage_count)
        attributes["usagecount"] = str(usage_count)
    last_used = _optional_text(meta.last_used)
    if last_used:
        attributes["lastusagedate"] = last_used
    return attributes, summary


def _has_selected_tuv(unit: Data, document: Structure) -> bool:
    """Whether the unit's translation held in its own fields has a ``tuv``."""
    return document.target_locale is not None and unit.target is not None


def _unit_tuvs(
    unit: Data, document: Structure, unit_id: str = ""
) -> list[tuple[str, str, list, Mapping[str, Any], list, list]]:
    """The (locale, text, parts, tag map, properties, notes) of each ``tuv``:
    the source, the selected target, then every per-locale target with a
    text (with the notes and properties a target's own ``tuv`` holds)."""
    tags = unit.tags
    tuvs = [(
        locale_or_undetermined(document.source_locale), unit.source,
        [] if tags is None else tags.source_parts, {} if tags is None else tags.source_tag_map, [], [],
    )]
    if _has_selected_tuv(unit, document):
        properties: list[tuple[str, Any]] = []
        notes = _add_comments(properties, unit, True)
        tuvs.append((
            document.target_locale, unit.target,
            [] if tags is None else tags.target_parts, {} if tags is None else tags.target_tag_map, properties, notes,
        ))
    first = len(tuvs)  # the per-locale targets' own
    for locale, entry in unit.targets.items():
        if type(locale) is not str:
            raise expected_type_error("str", locale)
        if type(entry) is not TargetData:
            raise expected_type_error("tesra.data.structure.TargetData", entry)
        if entry.text is not None:
            entry_tags = entry.tags
            properties = []
            _add_extension_properties(properties, stored(entry, "extensions", None))
            notes = _add_comments(properties, entry)
            tuvs.append((
                locale, entry.text, _target_parts(entry_tags), _target_tag_map(entry_tags), properties, notes,
            ))
    return _one_tuv_per_language(tuvs, first, unit_id) if len(tuvs) - first > 1 else tuvs


def _one_tuv_per_language(tuvs: list, first: int, unit_id: str) -> list:
    """``tuvs`` with one translation of each language among the per-locale
    targets from ``first`` on: two spellings of one tag (``sr@latin`` and
    ``sr-Latn``, ``iw`` and ``he``) are written as one ``xml:lang``, and a
    reader keeps one of them. Where they say the same, the first is
    written; where they differ, the unit is refused, naming them, rather
    than one lost on reading. The engine leaves such a unit to this."""
    kept = tuvs[:first]
    languages: dict[str, tuple] = {}
    for tuv in tuvs[first:]:
        language = preferred_locale_tag(tuv[0])
        other = languages.get(language)
        if other is None:
            languages[language] = tuv
            kept.append(tuv)
        elif (other[1], other[2], other[3]) != (tuv[1], tuv[2], tuv[3]):
            raise ValueError(
                f"translation unit {shown(unit_id)} has two translations of one language that differ, "
                f"{shown(other[0])} and {shown(tuv[0])}: a TMX holds one variant of each language"
            )
    return kept


def _write_tu(
    xf: XmlWriter, unit_id: str, unit: Data, document: Structure, batch: MarkupBatch | None = None
) -> None:
    """One ``tu`` with the line break before it; with a ``batch``, as one
    string of markup when it can be, else through the writer."""
    attributes, summary = _tu_attributes(unit_id, unit)
    properties = _unit_properties(unit, summary)
    # A translation's notes go into its own tuv.
    notes = _add_comments(properties, unit, False if _has_selected_tuv(unit, document) else None)
    tuvs = _unit_tuvs(unit, document, unit_id)
    events = _tu_events(tuvs, unit_id)
    if batch is not None:
        markup = _tu_markup(attributes, properties, notes, tuvs, unit_id, events)
        if markup is not None:
            batch.add(markup)
            return
        batch.flush()
    _indent(xf, 2)
    with xf.element("tu", attributes):
        for prop_type, value in properties:
            _write_prop(xf, prop_type, value)
        for note in notes:
            _indent(xf, 3)
            with xf.element("note"):
                xf.write(note)
        for (locale, text, parts, tag_map, tuv_properties, tuv_notes), seg_events in zip(tuvs, events):
            _write_tuv(xf, locale, text, parts, tag_map, tuv_properties, tuv_notes, unit_id=unit_id, events=seg_events)
        _indent(xf, 2)


_TU_INDENT = "\n" + "  " * 2
_CHILD_INDENT = "\n" + "  " * 3
_SEG_INDENT = "\n" + "  " * 4


def _tu_markup(
    attributes: Mapping[str, Any], properties: list, notes: list, tuvs: list, unit_id: str, events: list
) -> str | None:
    """The whole ``tu`` as escaped markup, byte for byte what the XML writer
    makes of it; None when it holds a value only the writer can judge."""
    markup = [_TU_INDENT, "<tu"]
    for name, value in attributes.items():
        if type(value) is not str:
            return None
        markup.append(f' {name}="{escape_attribute(value)}"')
    markup.append(">")
    if not _metadata_markup(markup, _CHILD_INDENT, properties, notes):
        return None
    for (locale, text, parts, tag_map, tuv_properties, tuv_notes), seg_events in zip(tuvs, events):
        markup.append(f'{_CHILD_INDENT}<tuv xml:lang="{escape_attribute(bcp47_locale_tag(_text(locale)))}">')
        if not _metadata_markup(markup, _SEG_INDENT, tuv_properties, tuv_notes):
            return None
        markup.append(_SEG_INDENT)
        if parts:
            seg = _seg_markup(text, parts, tag_map, unit_id, seg_events)
            if seg is None:
                return None
            markup.append(seg)
        else:
            markup.append(f"<seg>{escape_text(_text(text))}</seg>")
        markup.append(f"{_CHILD_INDENT}</tuv>")
    markup.append(_TU_INDENT)
    markup.append("</tu>")
    joined = "".join(markup)
    return joined if markup_writable(joined) else None


def _metadata_markup(markup: list[str], indent: str, properties: list, notes: list) -> bool:
    """The ``prop`` and ``note`` elements of a unit or variant, each on its
    own line; False when a value needs the XML writer."""
    for prop_type, value in properties:
        if type(prop_type) is not str or type(value) is not str:
            return False
        markup.append(f'{indent}<prop type="{escape_attribute(prop_type)}">{escape_text(value)}</prop>')
    for note in notes:
        if type(note) is not str:
            return False
        markup.append(f"{indent}<note>{escape_text(note)}</note>")
    return True


# -- segments and inline codes -------------------------------------------------------


class _PairNumbers(dict):
    """A segment's pair numbers (pair id to decimal text), and the ``i`` values
    taken by codes without a pair.

    Pairs are numbered 0, 1, 2 … by the order of their first code. A code
    without a pair keeps its own order (or its stored ``i``) as its number
    unless a pair or an earlier code of the segment already has it; then it
    takes the lowest number nobody uses or may claim, so that every ``i`` of
    a segment names one pair only.
    """

    __slots__ = ("_claimable", "_taken", "_next", "_codes", "_given_xs")

    def __init__(self, codes: Mapping[str, Any] | None = None) -> None:
        super().__init__()
        self._claimable: set[str] = set()
        self._taken: set[str] = set()
        self._next = 0
        self._codes = codes
        self._given_xs: dict[int, str] | None = None

    def fresh_x(self, code: TieData) -> str:
        """The ``x`` of a code that carries no number of its own (see
        ``_tmx_attributes``), an XLIFF code named by a word: each such code
        of the segment, in its order, the lowest number no code may be
        written with (a TMX code's ``x``, an XLIFF code's numeric id, its
        order). The translation's takes its source code's when tied."""
        if self._given_xs is None:
            self._given_xs = _fresh_xs(self._codes or {})
        return self._given_xs.get(id(code)) or str(code.order)

    def reserve(self, candidate: str) -> None:
        self._claimable.add(candidate)

    def claim(self, candidate: str) -> str:
        if candidate not in self._taken:
            self._taken.add(candidate)
            return candidate
        return self.fresh()

    def fresh(self) -> str:
        """The lowest number nobody uses or may claim, now taken."""
        while True:
            number = str(self._next)
            self._next += 1
            if number not in self._taken and number not in self._claimable:
                self._taken.add(number)
                return number


def _fresh_xs(tag_map: Mapping[str, Any]) -> dict[int, str]:
    """The number each code named by a word (see ``_PairNumbers.fresh_x``)
    takes as its ``x``, by the code's identity."""
    taken: set[str] = set()
    named = []
    for code in tag_map.values():
        if code is None:
            continue
        taken.add(str(code.order))
        own = xliff_id(code)
        if _is_number(own):
            taken.add(own)
        elif own and code.original_name in _TMX_CODE_NAMES:
            named.append(code)
        if code.original_name in _TMX_CODE_NAMES and _is_number(code.attributes.get("x")):
            taken.add(code.attributes["x"])
    given: dict[int, str] = {}
    number = 0
    for code in named:
        while str(number) in taken:
            number += 1
        given[id(code)] = str(number)
        number += 1
    return given


def _order_of(code: TieData) -> int:
    return code.order


def _stored_i(code: TieData) -> str | None:
    if code.original_name in _TMX_CODE_NAMES:
        value = code.attributes.get("i")
        return value if type(value) is str else None
    return None


def _pair_numbers(tag_map: Mapping[str, Any]) -> _PairNumbers:
    """The segment's pair numbers: each pair id once, by ascending order, from 0."""
    numbers = _PairNumbers(tag_map)
    # Codes without a pair only reserve their number, in any order; pairs
    # are numbered by the order of their codes.
    paired = []
    for code in tag_map.values():
        if code is None:
            continue
        if type(code) is not TieData:
            raise expected_type_error("tesra.data.tag_types.TieData", code)
        if code.pair_id is not None:
            paired.append(code)
        else:
            stored = _stored_i(code)
            numbers.reserve(str(code.order) if stored is None else stored)
    if len(paired) > 1:
        paired.sort(key=_order_of)
    read = _read_pair_numbers(paired)
    if read:
        numbers.update(read)
        numbers._taken.update(read.values())
        for code in paired:  # a pair that carries no number of its own (a code the source lacks)
            if code.pair_id not in numbers and code.original_name != "hi":
                numbers[code.pair_id] = numbers.fresh()
    else:
        for code in paired:
            if code.pair_id not in numbers:
                numbers[code.pair_id] = str(len(numbers))
    numbers._taken.update(numbers.values())
    return numbers


def _read_pair_numbers(paired: list[TieData]) -> dict[str, str] | None:
    """The ``i`` each pair of TMX codes was read with (an XLIFF pair: the
    numeric ``rid`` of its codes, else the numeric id of its opening code,
    which ties it to the same pair in the unit's other variants), when every paired code written with an ``i``
    holds its own and they pair as read: each pair one ``i``, no ``i`` two
    pairs'. None otherwise (containers carry none). A pair none of whose
    codes carries a number is left out, for a number nobody has."""
    numbers: dict[str, str] = {}
    used: set[str] = set()
    closed = []  # the pairs whose XLIFF closing codes take their number
    for code in paired:
        if code.original_name == "hi":
            continue
        stored = _stored_i(code) if code.original_name in ("bpt", "ept") else None
        if not stored:
            stored = xliff_id(code)
            rid = code.attributes.get("rid")
            if stored is not None and _is_number(rid):
                stored = rid  # the number both codes of an XLIFF pair carry
            elif not _is_number(stored):
                continue  # a code that carries no number: its pair takes one nobody has
            elif not _is_open(code.type):
                if _is_close(code.type):
                    closed.append(code.pair_id)
                continue
        known = numbers.get(code.pair_id)  # type: ignore[arg-type]
        if known is None:
            if stored in used:
                return None
            used.add(stored)
            numbers[code.pair_id] = stored  # type: ignore[index]
        elif known != stored:
            return None
    # A closing code whose pair does not open in the segment is written as
    # an isolated code, with no ``i``.
    opening = {code.pair_id for code in paired if _is_open(code.type)}
    if any(pair_id not in numbers and pair_id in opening for pair_id in closed):
        return None
    return numbers


def _pair_number(code: TieData, pair_numbers: Mapping[str, str]) -> str:
    """The ``i`` of a code: its pair's number, else a number of its own."""
    if code.pair_id is not None:
        number = pair_numbers.get(code.pair_id)
        if number is not None:
            return number
    return _own_number(str(code.order), pair_numbers)


def _own_number(candidate: str, pair_numbers: Mapping[str, str]) -> str:
    if type(pair_numbers) is _PairNumbers:
        return pair_numbers.claim(candidate)
    return candidate


def _pair_key(code: TieData) -> str:
    return code.pair_id if code.pair_id else code.id


# A segment is laid out once as a flat list of events, which two renderers
# share: the element builder (for the writer, whose errors are the final word
# on what XML may hold) and the string renderer (the fast road for markup the
# writer would accept as it is). Events:
#   (_TEXT, text)                       a run of text
#   (_OPEN, name, attributes)           a container (hi, sub) begins
#   (_CLOSE, name)                      the innermost container ends
#   (_CODE, name, attributes, text)     one code element; text None for none
_TEXT, _OPEN, _CLOSE, _CODE = range(4)


# The attributes TMX gives each of its inline elements; a code read from
# another format (an XLIFF ``bpt`` with ``id`` and ``ctype``) keeps only
# these, and gets those TMX requires.
_TMX_ATTRIBUTES = {
    "bpt": ("i", "x", "type"),
    "ept": ("i",),
    "it": ("pos", "x", "type"),
    "ph": ("x", "assoc", "type"),
    "ut": ("x",),
    "hi": ("x", "type"),
}
_ASSOCIATIONS = frozenset(("p", "f", "b"))
# ... and to a sub inside a code's content, whose XLIFF ``ctype`` is its ``type``.
_TMX_SUB_ATTRIBUTES = ("datatype", "type")
_TMX_SUB_KIND = ("ctype", "type", tmx_kind)


def _is_number(value: object) -> bool:
    return type(value) is str and value.isascii() and value.isdigit()


def _tmx_attributes(name: str, attributes: Mapping[str, Any]) -> dict[str, Any]:
    """``attributes`` as TMX has them on ``name``: its own ones, a number
    where TMX asks for one, ``type`` from an XLIFF ``ctype`` and ``x`` from a
    numeric XLIFF ``id`` where they are missing."""
    allowed = _TMX_ATTRIBUTES[name]
    # An XLIFF code (one with an id) tells its kind in words of its own.
    xliff = "id" in attributes or "startRef" in attributes
    kept = {}
    for attribute, value in attributes.items():
        if attribute not in allowed or (attribute == "x" and not _is_number(value)):
            continue
        if (attribute == "assoc" and value not in _ASSOCIATIONS) or (attribute == "type" and xliff):
            continue
        kept[attribute] = value
    if "x" in allowed and "x" not in kept:
        if _is_number(attributes.get("id")):
            kept["x"] = attributes["id"]
        elif xliff and name in ("ph", "it"):
            # An XLIFF code named by a word (``ph id="c1"``): TMX ties it by
            # a number, which its segment gives it (see ``_given_x``).
            kept["x"] = ""
    if "type" in allowed and "type" not in kept:
        kind = read_kind(name, attributes)
        if type(kind) is str:
            kind = tmx_kind(kind)
            if kind is not None:
                kept["type"] = kind
    return kept


def _given_x(attributes: dict[str, Any], pair_numbers: Mapping[str, str], code: TieData) -> dict[str, Any]:
    """``attributes`` with a number of the segment's as the ``x`` that
    ``_tmx_attributes`` left empty."""
    if attributes.get("x") == "":
        attributes["x"] = pair_numbers.fresh_x(code) if type(pair_numbers) is _PairNumbers else str(code.order)
    return attributes


def _kind(code: TieData) -> str | None:
    """The TMX ``type`` of a code of another format: its XLIFF ``ctype``,
    else what its type tells."""
    kind = read_kind(code.original_name, code.attributes)
    if type(kind) is str and kind:
        return tmx_kind(kind)
    return tie_tmx_kind(code.type)


def _typed(attributes: dict[str, Any], kind: str | None) -> dict[str, Any]:
    if kind is not None:
        attributes["type"] = kind
    return attributes


def _code_event(code: TieData, pair_numbers: Mapping[str, str]) -> tuple:
    name = code.original_name
    tie_type = str(code.type)
    if name == "it" and not (_is_open(tie_type) or _is_close(tie_type)):
        name = None  # TMX's isolated tag begins or ends something
    if name in _TMX_CODE_NAMES:
        attributes = _given_x(_tmx_attributes(name, code.attributes), pair_numbers, code)
        if name == "it":
            attributes["pos"] = "begin" if _is_open(tie_type) else "end"
        if name in ("bpt", "ept"):
            if "i" not in attributes:
                attributes = {"i": "", **attributes}  # TMX pairs them by it
            # Replacing the value keeps the attribute where it stood.
            if code.pair_id is not None or not attributes["i"]:
                attributes["i"] = _pair_number(code, pair_numbers)
            else:
                attributes["i"] = _own_number(attributes["i"], pair_numbers)
        return (_CODE, name, attributes, code_content(code))
    if code.original_text is None:
        return _empty_code_event(code, tie_type, pair_numbers)
    if _is_open(tie_type):
        return (_CODE, "bpt", _typed({"i": _pair_number(code, pair_numbers)}, _kind(code)),
                f'<tesra id="{_pair_key(code)}">')
    if _is_close(tie_type):
        return (_CODE, "ept", {"i": _pair_number(code, pair_numbers)}, "</tesra>")
    return (_CODE, "ph", _typed({"x": str(code.order)}, _kind(code)), f'<tesra id="{code.id}"/>')


def _lone_code_event(code: TieData, tie_type: str, pair_numbers: Mapping[str, str]) -> tuple:
    """An opening or closing code whose partner is not in the segment as
    TMX's isolated code: a ``bpt`` or ``ept`` would name a pair TMX cannot
    find. It keeps its content, ``x`` and ``type``; a code of another format
    gets its numeric XLIFF id, else its order, as ``x`` and its kind as
    ``type``, as an empty one does."""
    attributes = {"pos": "begin" if _is_open(tie_type) else "end"}
    if code.original_name in _TMX_CODE_NAMES:
        attributes.update(_given_x(_tmx_attributes("it", code.attributes), pair_numbers, code))
        content = code.original_text
    elif code.original_text is None:
        content = None
    else:
        content = f'<tesra id="{_pair_key(code)}">' if _is_open(tie_type) else "</tesra>"
    attributes["pos"] = "begin" if _is_open(tie_type) else "end"
    attributes.setdefault("x", _own_x(code))
    if "type" not in attributes:
        _typed(attributes, _kind(code))
    return (_CODE, "it", attributes, content)


def _lone_codes(codes: list[tuple[int, TieData, str]], unit_id: str | None) -> Iterator[tuple[int, TieData, str]]:
    """Of a segment's opening and closing codes (event, code, kind), in order,
    those whose partner is not in the segment: one of no pair, an opening
    code with no closing one of its pair after it, a closing code with no
    opening one of its pair before it. TMX pairs nothing across segments.
    A pair that closes before it opens is refused: its two halves, written
    apart, would name no code of the unit's other variants."""
    waiting: dict[str, list] = {}
    closed: set[str] = set()  # the pairs a code closed with nothing open
    for entry in codes:
        pair_id = entry[1].pair_id
        if pair_id is None:
            yield entry
        elif _is_open(entry[2]):
            if pair_id in closed:
                raise TextRefused(
                    f"inline code {shown(entry[1].original_name or entry[1].id)} opens a pair that closed before it",
                    unit_id,
                )
            waiting.setdefault(pair_id, []).append(entry)
        else:
            opened = waiting.get(pair_id)
            if opened:
                opened.pop()
            else:
                closed.add(pair_id)
                yield entry
    for entries in waiting.values():
        yield from entries


def _empty_code_event(code: TieData, tie_type: str, pair_numbers: Mapping[str, str]) -> tuple:
    """A code with no content of its own (an XLIFF ``g`` or ``x``, an HTML
    element, a ``sub`` outside a code) as an empty TMX code of its kind:
    content made up for it would read back as another code. A pair's codes
    are a ``bpt`` and an ``ept``; an open or close code of no pair is an
    ``it``. Its ``x`` tells a code of no pair from another: the numeric id
    of an XLIFF code (which ties it to the same code in the unit's other
    variants), else its order; a ``bpt`` keeps that id as its ``x`` too (a
    TMX ``hi`` through XLIFF keeps its number)."""
    if _is_open(tie_type) or _is_close(tie_type):
        if code.pair_id is None:
            position = "begin" if _is_open(tie_type) else "end"
            return (_CODE, "it", _typed({"pos": position, "x": _own_x(code)}, _kind(code)), None)
        if _is_open(tie_type):
            attributes = {"i": _pair_number(code, pair_numbers)}
            own = xliff_id(code)
            if _is_number(own):
                attributes["x"] = own
            return (_CODE, "bpt", _typed(attributes, _kind(code)), None)
        return (_CODE, "ept", {"i": _pair_number(code, pair_numbers)}, None)
    return (_CODE, "ph", _typed({"x": _own_x(code)}, _kind(code)), None)


def _own_x(code: TieData) -> str:
    own = xliff_id(code)
    return own if _is_number(own) else str(code.order)


def _seg_events(
    text: str, parts: list, tag_map: Mapping[str, Any], unit_id: str | None, codes: list | None = None
) -> list[tuple]:
    """The events of a segment with inline codes (see above); ``codes``,
    when given, gets each code element's event index and code, in order."""
    parts, tag_map = chosen_parts(text, parts, tag_map, unit_id=unit_id)
    pair_numbers = _pair_numbers(tag_map)
    paired: list[tuple[int, TieData, str]] = []  # the opening and closing codes
    events: list[tuple] = []
    open_keys: list[str] = []
    # Runs of text that meet without a code between them are gathered and
    # told once, so a segment of many runs costs linear time.
    pending: list[str] = []
    for part in parts:
        part_type = type(part)
        if part_type is TextPart:
            pending.append(part.value)
            continue
        if part_type is not CodePart:
            raise TypeError("segment part must be a TextPart or CodePart")
        code = tag_map.get(part.ref)
        if code is None:
            report_missing_code(part.ref, unit_id=unit_id)
            continue
        if type(code) is not TieData:
            raise expected_type_error("tesra.data.tag_types.TieData", code)
        if pending:
            events.append((_TEXT, "".join(pending)))
            pending.clear()
        tie_type = str(code.type)
        name = code.original_name
        # A TMX segment holds no sub of its own: only a code may hold one.
        if name == "hi" and _is_open(tie_type):
            events.append((_OPEN, name, _tmx_attributes("hi", code.attributes)))
            open_keys.append(_pair_key(code))
        elif name == "hi" and _is_close(tie_type):
            key = _pair_key(code)
            if not open_keys or open_keys[-1] != key:
                raise ValueError(f"TMX inline pair {shown(key)} is not properly nested")
            open_keys.pop()
            events.append((_CLOSE, name))
        else:
            if name != "it" and (_is_open(tie_type) or _is_close(tie_type)):
                paired.append((len(events), code, tie_type))
            if codes is not None:
                codes.append((len(events), code))
            events.append(_code_event(code, pair_numbers))
    if pending:
        events.append((_TEXT, "".join(pending)))
    if open_keys:
        raise ValueError(f"TMX inline pair {shown(open_keys[-1])} is not closed")
    for index, code, tie_type in _lone_codes(paired, unit_id):
        events[index] = _lone_code_event(code, tie_type, pair_numbers)
    return events


def _tu_events(tuvs: list, unit_id: str | None) -> list:
    """The events of each ``tuv``'s segment (None where the renderer makes
    them: a plain one, or every one when no translation holds a code), a
    translation's codes numbered as the source codes they stand for."""
    events: list = [None] * len(tuvs)
    source_codes: list | None = None
    for index in range(1, len(tuvs)):
        text, parts, tag_map = tuvs[index][1:4]
        if not parts:
            continue
        if source_codes is None:
            source_codes = []
            source = tuvs[0]
            events[0] = _seg_events(source[1], source[2], source[3], unit_id, source_codes) if source[2] else []
        codes: list = []
        events[index] = _seg_events(text, parts, tag_map, unit_id, codes)
        if codes and source_codes:
            _tie(events[index], codes, events[0], source_codes)
    return events


def _tie(events: list, codes: list, source_events: list, source_codes: list) -> None:
    """Give each code of a translation's segment (its events and codes) the
    ``i`` and ``x`` of the source code it stands for (``matched_sources``:
    by ``x`` or an XLIFF id and the content), else as the model does (a code of the
    same id and role): a reader ties a translation's codes to the source's
    by these numbers alone. Any other code keeps its own numbers where no
    source code has them, else takes a number nobody has."""
    if len(codes) == len(source_codes) and all(
        code is source or (code.id == source.id and code.pair_id == source.pair_id
                           and code.original_name == source.original_name
                           and code.original_text == source.original_text and code.attributes == source.attributes)
        for (_, code), (_, source) in zip(codes, source_codes)
    ):
        return  # the common case: the source's own codes where they stand
    sources = [NamedCode(code) for _, code in source_codes]
    matched = matched_sources(sources, [NamedCode(code) for _, code in codes])
    free: dict[tuple[str, str], list] = {}  # the source codes nothing tied, by id and role
    taken = set(matched)
    for position, named in enumerate(sources):
        if position not in taken:
            free.setdefault((named.id, named.role), []).append(position)
    source_attributes = [source_events[index][2] for index, _ in source_codes]
    # The numbers as written before any is tied: a fresh one names none of them.
    own_x = {events[index][2]["x"] for index, _ in codes if "x" in events[index][2]}
    numbers: dict[str, str] = {}  # a translation's own i -> the i of the source pair it stands for
    tied_x: set[int] = set()
    for slot, (index, code) in enumerate(codes):
        position = matched[slot]
        if position is None:
            waiting = free.get((code.id, _role(code)))
            position = waiting.pop(0) if waiting else None
        if position is None:
            continue
        attributes, source = events[index][2], source_attributes[position]
        if "x" in attributes and "x" in source:
            attributes["x"] = source["x"]
            tied_x.add(slot)
        if "i" in attributes and "i" in source:
            numbers.setdefault(attributes["i"], source["i"])
    own_i = {events[index][2]["i"] for index, _ in codes if "i" in events[index][2]}
    _renumber(events, codes, "i", numbers, {a["i"] for a in source_attributes if "i" in a}, None, own_i)
    _renumber(events, codes, "x", None, {a["x"] for a in source_attributes if "x" in a}, tied_x, own_x)


def _role(code: TieData) -> str:
    tie_type = code.type
    return "open" if _is_open(tie_type) else "close" if _is_close(tie_type) else "standalone"


def _renumber(
    events: list, codes: list, attribute: str, numbers: dict | None, reserved: set, tied: set | None, own: set
) -> None:
    """Give the ``attribute`` of each code of ``events`` its number: the one
    ``numbers`` maps its own to (``i``), or its own where ``tied`` holds it
    (``x``); any other keeps its own while no source code has it and it names
    nothing else, else takes the lowest number no code has (``own``: the
    numbers the codes were written with)."""
    given = set(numbers.values()) if numbers is not None else {
        events[index][2]["x"] for slot, (index, _) in enumerate(codes) if slot in tied  # type: ignore[operator]
    }
    mapping = dict(numbers) if numbers is not None else {}
    counter = 0
    for slot, (index, _) in enumerate(codes):
        attributes = events[index][2]
        value = attributes.get(attribute)
        if value is None or (tied is not None and slot in tied):
            continue
        if numbers is None or value not in mapping:
            if value in reserved or value in given:
                while str(counter) in reserved or str(counter) in given or str(counter) in own:
                    counter += 1
                new = str(counter)
            else:
                new = value
            given.add(new)
            if numbers is None:
                attributes[attribute] = new
                continue
            mapping[value] = new
        attributes[attribute] = mapping[value]


def _append_text(seg: etree._Element, last_child: etree._Element | None, value: str) -> None:
    if last_child is None:
        seg.text = (seg.text or "") + value
    else:
        last_child.tail = (last_child.tail or "") + value


def _build_seg(
    text: str, parts: list, tag_map: Mapping[str, Any], *, unit_id: str | None = None, events: list | None = None
) -> etree._Element:
    seg = etree.Element("seg")
    if not parts:  # the common plain segment
        seg.text = _text(text)
        return seg
    # Each level: the element and its last child so far (lxml counts
    # children by walking them, so the last one is kept rather than looked up).
    stack: list[list[Any]] = [[seg, None]]
    for event in _seg_events(text, parts, tag_map, unit_id) if events is None else events:
        kind = event[0]
        level = stack[-1]
        if kind == _TEXT:
            _append_text(level[0], level[1], event[1])
        elif kind == _OPEN:
            container = etree.SubElement(level[0], event[1])
            for attribute, value in event[2].items():
                container.set(attribute, value)
            level[1] = container
            stack.append([container, None])
        elif kind == _CLOSE:
            stack.pop()
        else:
            element = etree.SubElement(level[0], event[1])
            for attribute, value in event[2].items():
                element.set(attribute, value)
            if event[3] is not None:
                fill_content(element, event[3], "sub", _TMX_SUB_ATTRIBUTES, _TMX_SUB_KIND)
            level[1] = element
    return seg


# Attribute names the string renderer writes itself; any other name goes to
# the element builder, which judges it.
_PLAIN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]*\Z")
_CODE_ATTRIBUTES = frozenset(("i", "x", "type", "pos", "assoc"))


def _attribute_markup(attributes: Mapping[str, Any]) -> str | None:
    markup = ""
    for name, value in attributes.items():
        if type(value) is not str or (
            name not in _CODE_ATTRIBUTES and (type(name) is not str or _PLAIN_NAME.match(name) is None)
        ):
            return None
        markup += f' {name}="{escape_attribute(value)}"'
    return markup


def _seg_markup(
    text: str, parts: list, tag_map: Mapping[str, Any], unit_id: str | None, events: list | None = None
) -> str | None:
    """The ``seg`` with inline codes as escaped markup, byte for byte what the
    element builder serialises; None when a name or value needs the builder.

    An element without content closes itself, as the serialiser writes it;
    an empty text run counts as content.
    """
    markup = ["<seg>"]
    # Where each open element's start tag sits in ``markup``.
    starts = [0]
    names = ["seg"]
    for event in _seg_events(text, parts, tag_map, unit_id) if events is None else events:
        kind = event[0]
        if kind == _TEXT:
            markup.append(escape_text(event[1]))
        elif kind == _CODE:
            attributes = _attribute_markup(event[2])
            if attributes is None:
                return None
            code_text = event[3]
            if code_text is None:
                markup.append(f"<{event[1]}{attributes}/>")
                continue
            content = content_markup(code_text, _TMX_SUB_ATTRIBUTES, _TMX_SUB_KIND)
            if content is None:
                return None
            markup.append(f"<{event[1]}{attributes}>{content}</{event[1]}>")
        elif kind == _OPEN:
            attributes = _attribute_markup(event[2])
            if attributes is None:
                return None
            starts.append(len(markup))
            names.append(event[1])
            markup.append(f"<{event[1]}{attributes}>")
        else:
            _close_markup(markup, starts.pop(), names.pop())
    _close_markup(markup, starts.pop(), names.pop())
    return "".join(markup)


def _close_markup(markup: list[str], start: int, name: str) -> None:
    if start == len(markup) - 1:
        markup[start] = markup[start][:-1] + "/>"
    else:
        markup.append(f"</{name}>")


# A code element as a file spells it: its name, its attributes (values
# without references), and whether it closes itself.
_CODE_TAG = re.compile(
    r"""<(bpt|ept|ph|ut)((?:\s+[A-Za-z_][\w.:-]*\s*=\s*(?:"[^"<&]*"|'[^'<&]*'))*)\s*(/?)>"""
)
_CODE_ATTRIBUTE = re.compile(r"""([A-Za-z_][\w.:-]*)\s*=\s*(?:"([^"]*)"|'([^']*)')""")
_TOKEN_ATTRIBUTE = "tesra.placeholder.token"


def segment_spells(original: str, text: str, parts: list, tag_map: Mapping[str, Any]) -> bool:
    """Whether the content ``original`` of a ``seg`` spells ``text`` with the
    inline codes of ``parts``, code for code: each run of text as this
    writer escapes it, each code as its element (its name, its TMX
    attributes, its content), in order. Told by comparing, without
    rendering: a translation that holds what its segment holds costs no
    more. False where it cannot be told so (another spelling, a container,
    a code of another format) and where ``parts`` no longer spell ``text``."""
    at = 0
    spelt: list[str] = []
    for part in parts:
        if type(part) is TextPart:
            escaped = escape_text(part.value)
            if not original.startswith(escaped, at):
                return False
            spelt.append(part.value)
            at += len(escaped)
            continue
        code = tag_map.get(part.ref) if type(part) is CodePart else None
        found = _CODE_TAG.match(original, at)
        if type(code) is not TieData or found is None or found.group(1) != code.original_name:
            return False
        allowed = _TMX_ATTRIBUTES[found.group(1)]
        attributes = code.attributes
        read = {match.group(1): match.group(2) if match.group(2) is not None else match.group(3)
                for match in _CODE_ATTRIBUTE.finditer(found.group(2))}
        if read != {name: value for name, value in attributes.items() if name in allowed}:
            return False
        at = found.end()
        content = code.original_text
        if not found.group(3):
            closed = escape_text(content or "") + f"</{found.group(1)}>"
            if not original.startswith(closed, at):
                return False
            at += len(closed)
        elif content:
            return False
        token = attributes.get(_TOKEN_ATTRIBUTE)
        if type(token) is str:
            spelt.append(token)
    return at == len(original) and "".join(spelt) == text


def segment_markup(text: str, parts: list, tag_map: Mapping[str, Any]) -> str:
    """The content of a ``seg`` that holds ``text`` with its inline codes,
    as this writer writes it: the text alone when there are no parts."""
    if not parts:
        return escape_text(_text(text))
    markup = _seg_markup(text, parts, tag_map, None)
    if markup is None:
        markup = etree.tostring(_build_seg(text, parts, tag_map), encoding="unicode")
    if markup == "<seg/>":
        return ""
    return markup[len("<seg>"):-len("</seg>")]


def _build_tuv(
    locale: str, text: str, parts: list, tag_map: Mapping[str, Any], *, unit_id: str | None = None,
    events: list | None = None,
) -> etree._Element:
    tuv = etree.Element("tuv", {_XML_LANG: bcp47_locale_tag(_text(locale))})
    tuv.append(_build_seg(text, parts, tag_map, unit_id=unit_id, events=events))
    return tuv
