"""Documents written as XLIFF 1.2.

Units stream from the lazily prepared document straight into lxml's
incremental writer inside an atomic output: one unit is in memory at a time,
and the file appears under its name only when it is complete. A document
without a selected target locale is split per locale (on disk for a stream)
and gives one ``file`` element per locale. The exporter writes its own
layout: a line break and two spaces per depth before each element that
begins a line. The blocking and asynchronous exports of one document hand
it to the engine when it takes it (``_native_layout``): it writes this same layout byte for byte and gives
back only the units it does not write itself. The host road below stays for
the rest: grouping by resource, a document split per target locale and
several documents in one file.

Trans-unit ids are unique and non-empty within each ``file`` element: the
"unit_id" extension, else the document's unit id, else "tu-" and the unit's
position; a repeat gets "#" and a number (see ``tesra.io.unique_ids``).
"""

from __future__ import annotations

import itertools
import sys
from collections.abc import Callable, Iterable, Iterator, Mapping
from functools import partial
from pathlib import Path
from typing import Any, Protocol, Union

from lxml import etree

from tesra.core.checks import expected_type_error, path_text
from tesra.core.collector import collector_paused
from tesra.core.errors import refused_text_errors, xml_writer_errors
from tesra.core.forwarding import checked, checked_coroutine
from tesra.core.locale_tags import bcp47_locale_tag, locale_entry, locale_or_undetermined
from tesra.core.note_keys import ANNOTATES, is_target_note
from tesra.core.po_keys import PLURAL_GROUP
from tesra.core.write_arguments import WRITE_CHECKS
from tesra.core.xliff_restype import written_restype
from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.data.targets import StreamingTargetSplit, check_extract_item, close_iterator, iter_items, split_targets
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
    markup_writable,
    TMX_NAMED,
    NamedCode,
    matched_sources,
    read_kind,
    report_missing_code,
    segment_unit_id,
    verbatim,
    xliff_kind,
)
from tesra.exporters._segments import indent as _indent
from tesra.exporters._segments import is_close as _is_close
from tesra.exporters._segments import is_open as _is_open
from tesra.io.atomic import AsyncExportCancelled, atomic_output_path, raise_if_cancelled, run_cancellable_export
from tesra.io.unique_ids import UniqueIds
from tesra.parsers.interchange import settle_stream_header

__all__ = [
    "XLIFF_NS", "export_xliff", "export_xliff_async", "export_xliff_from_json",
    "export_xliff_from_json_async", "export_xliff_targets", "export_xliff_targets_async",
]

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
NSMAP = {None: XLIFF_NS}
Structure = Union[BaseStructure, StreamingStructure]

_XML_SPACE = "xml:space"  # written under its reserved prefix, never a generated one
# Every trans-unit says its white space is significant unless the unit's own
# "space" extension says otherwise: tools that apply XLIFF's default handling
# would otherwise trim and collapse the texts.
_PRESERVE_SPACE = "preserve"
_DEFAULT_RESOURCE = "tesra"
_DEFAULT_DATATYPE = "plaintext"
_ID_SPOOL_PREFIX = "tesra-xliff-ids-"
# Ids held in memory per file element before they move to a disk spool.
_ID_MEMORY_COUNT = 65536
_ID_MEMORY_BYTES = 8388608

_XLIFF = f"{{{XLIFF_NS}}}xliff"
_FILE = f"{{{XLIFF_NS}}}file"
_BODY = f"{{{XLIFF_NS}}}body"
_TRANS_UNIT = f"{{{XLIFF_NS}}}trans-unit"
_NOTE = f"{{{XLIFF_NS}}}note"

_STATES = {
    TranslationStatus.APPROVED: "final",
    TranslationStatus.REVIEWED: "signed-off",
    TranslationStatus.TRANSLATED: "translated",
    TranslationStatus.NEW: "new",
    # A draft is to be reviewed before it is used.
    TranslationStatus.DRAFT: "needs-review-translation",
    TranslationStatus.REJECTED: "needs-translation",
}

# Attributes of a trans-unit that decide what a translator does with it, each
# written back after the unit's own from the extension that carries it.
_UNIT_ATTRIBUTES = (
    ("resname", "xliff_resname"), ("restype", "xliff_restype"), ("translate", "xliff_translate"),
    ("approved", "xliff_approved"),
)

# Other tools read a translation without approved="yes" as not approved (a
# fuzzy entry): a written translation is approved or not as its state says;
# a unit without one keeps the approval it carries.
_APPROVALS = {
    TranslationStatus.APPROVED: "yes",
    TranslationStatus.REVIEWED: "yes",
    TranslationStatus.TRANSLATED: "yes",
    TranslationStatus.DRAFT: "no",
    TranslationStatus.REJECTED: "no",
}


def _approval(unit: Data, text: object, status: TranslationStatus) -> object:
    """The approved attribute of a trans-unit writing ``text`` (None: none
    written) in ``status``."""
    if text is not None and isinstance(status, TranslationStatus):
        approval = _APPROVALS.get(status)
        if approval is not None:
            return approval
    return unit.extensions.get("xliff_approved")

# What a PO catalogue says of an entry, carried by its unit's extensions: a
# context group as the PO data export writes it, its contexts in this order
# ("x-po-previous" once per line).
_PO_CONTEXTS = (
    ("x-po-msgid", "po_msgid"), ("x-po-msgctxt", "po_msgctxt"), ("x-po-msgid-plural", "po_msgid_plural"),
    ("x-po-plural-index", "gettext_index"), ("x-po-entry-index", "po_entry_index"), ("x-po-flags", "flags"),
    ("x-po-references", "references"), ("x-po-previous", "po_previous"),
)
# Its name is this prefix and the trans-unit's id, as a context group's name
# is unique within its file; readers find the data by the contexts' types,
# whatever the group's name (files written with the bare prefix read alike).
_PO_CONTEXT_GROUP_PREFIX = "tesra-gettext:"
_CONTEXT_GROUP = f"{{{XLIFF_NS}}}context-group"
_CONTEXT = f"{{{XLIFF_NS}}}context"
# A translator's comment (a PO "# " line) is a note from the translator, an
# extracted one ("#.") a note from the developer; a note on the translation
# annotates the target. By (author, on target):
_NOTE_FROM = {"translator": "po-translator", "extracted": "developer"}
_NOTE_ATTRIBUTES = {
    (kind, on_target): ({"from": _NOTE_FROM[kind]} if kind in _NOTE_FROM else {})
    | ({"annotates": "target"} if on_target else {})
    for kind in (None, "translator", "extracted") for on_target in (False, True)
}
_NOTE_TAGS = {key: "<note" + "".join(f' {name}="{value}"' for name, value in attributes.items()) + ">"
              for key, attributes in _NOTE_ATTRIBUTES.items()}

_STRUCTURE_LABEL = "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"


class _Closable(Protocol):
    def close(self) -> None: ...


_iter_items = iter_items
_close_iterator = close_iterator


def _text_extension(unit: Data, key: str, default: str) -> str:
    value = unit.extensions.get(key)
    if value is None:
        return default
    if not isinstance(value, str):
        raise expected_type_error("str", value)
    return value


# -- segments and inline codes -------------------------------------------------------


def _code_element(tie_type: Any) -> str:
    """``bx`` for a code that opens a pair, ``ex`` for one that closes it, else ``x``."""
    return "bx" if _is_open(tie_type) else "ex" if _is_close(tie_type) else "x"


_CODE_ELEMENTS = {tie_type: _code_element(tie_type) for tie_type in TieType}


def _code_element_of(code: TieData) -> str:
    tie_type = code.type
    if type(tie_type) is TieType:
        return _CODE_ELEMENTS[tie_type]
    return _code_element(tie_type)


# A code read with its native content (a TMX or XLIFF ``bpt``, ``ph`` ...)
# keeps it: it is written as XLIFF's element for native content, with its
# kind as ``ctype`` (see ``xliff_kind``).
# The attributes XLIFF gives a sub inside a code's content; a TMX sub's
# ``type`` is its ``ctype``.
_SUB_ATTRIBUTES = ("datatype", "ctype", "xid")
_SUB_KIND = ("type", "ctype", lambda kind: xliff_kind(kind, False))
_IT_POSITIONS = {"begin": "open", "end": "close", "open": "open", "close": "close"}


def _native_code(code: TieData, pair_id: str | None) -> tuple[str, list[tuple[str, Any]], Any] | None:
    """(element, attributes, content) of a code that holds its native
    content: ``bpt``, ``ept``, ``it`` or ``ph``, written with the pair
    ``pair_id`` (see ``_written_pairs``); None for any other code (a
    placeholder's text is the unit's own and is not written in it)."""
    if code.original_text is None or code.type == TieType.PLACEHOLDER_STANDALONE:
        return None
    content = code_content(code)
    attributes = code.attributes
    opens, closes = _is_open(code.type), _is_close(code.type)
    position = None
    if (code.original_name or "").rpartition(":")[2] == "it":
        position = _IT_POSITIONS.get(attributes.get("pos")) or ("open" if opens else "close" if closes else None)
    name = "it" if position else "bpt" if opens else "ept" if closes else "ph"
    written: list[tuple[str, Any]] = [("id", code.id)]
    if position:
        written.append(("pos", position))
    if name != "ph" and pair_id is not None:
        written.append(("rid", pair_id))
    kind = read_kind(code.original_name, attributes)
    if name != "ept" and kind:
        if type(kind) is not str:
            raise expected_type_error("str", kind)
        written.append(("ctype", xliff_kind(kind, name == "ph")))
    return name, written, content


def _empty_code_kind(code: TieData, name: str) -> str | None:
    """The ``ctype`` of an empty ``bx`` or ``x``: the kind the code was read
    with (a ``g`` of bold text is a ``bx`` of bold text, a TMX ``hi`` of a
    kind a ``bx`` of that kind); an ``ex`` has none."""
    kind = read_kind(code.original_name, code.attributes)
    if not kind or name == "ex":
        return None
    if type(kind) is not str:
        raise expected_type_error("str", kind)
    return xliff_kind(kind, name == "x")


def _written_pairs(items: list) -> list[str | None]:
    """The pair (``rid``) each code of a content is written with, in order.
    A pair is written with its rid only where both its ends stand in the
    content: an end alone (its partner in another segment, or in none)
    names no start code there, which the schema asks of a rid. Pairs that
    share one (two bold runs under one id) take one each, an end closing
    the last of its pair opened: the schema asks a start code's rid to be
    unique. A code of neither end keeps its own."""
    codes = [item for item in items if type(item) is TieData]
    rids: list[str | None] = [None] * len(codes)
    used = {code.pair_id for code in codes if type(code.pair_id) is str}
    opened: dict[str, list[int]] = {}  # a pair -> its start codes not yet closed
    closed: dict[str, int] = {}  # a pair -> how many of its runs are closed
    for position, code in enumerate(codes):
        pair_id = code.pair_id
        if type(pair_id) is not str:
            rids[position] = pair_id  # none, or a value the writer refuses
            continue
        if _is_open(code.type):
            opened.setdefault(pair_id, []).append(position)
        elif _is_close(code.type):
            starts = opened.get(pair_id)
            if starts:
                run = closed.get(pair_id, 0)
                closed[pair_id] = run + 1
                rid = pair_id
                while run and rid in used:
                    rid = f"{pair_id}-{run}"
                    run += 1
                used.add(rid)
                rids[starts.pop()] = rids[position] = rid
        else:
            rids[position] = pair_id
    return rids


def _build_code(code: TieData, pair_id: str | None, *, qualified: bool = True) -> etree._Element:
    """The element for one inline code, of the pair ``pair_id``: the code's
    native content in its ``bpt``, ``ept``, ``it`` or ``ph``, else an empty
    ``bx``, ``ex`` or ``x``."""
    native = _native_code(code, pair_id)
    name = _code_element_of(code) if native is None else native[0]
    element = etree.Element(f"{{{XLIFF_NS}}}{name}" if qualified else name)
    if native is None:
        element.set("id", code.id)
        if pair_id is not None:
            element.set("rid", pair_id)
        kind = _empty_code_kind(code, name)
        if kind is not None:
            element.set("ctype", kind)
        return element
    for attribute, value in native[1]:
        element.set(attribute, value)
    fill_content(element, native[2], f"{{{XLIFF_NS}}}sub" if qualified else "sub", _SUB_ATTRIBUTES, _SUB_KIND)
    return element


# A marker (``mrk``) says what its text is: a term, text to keep as it is
# (``mtype="protected"``). A pair of its codes is written as a marker again,
# with the attributes XLIFF gives one, so the meaning stays; as a ``bx``/``ex``
# pair it would be lost.
_MARKER_ATTRIBUTES = ("mtype", "mid", "comment", "ts")
_NAMESPACE_DATA = "tesra:xml-namespaces\n"


class _Marker:
    """A marker's start (its attributes, and the namespace of each prefix
    they are named under) or end (None) among a segment's items."""

    __slots__ = ("attributes", "namespaces")

    def __init__(self, attributes: list[tuple[str, str]] | None, namespaces: dict[str, str] | None = None) -> None:
        self.attributes = attributes
        self.namespaces = namespaces or {}


_MARKER_END = _Marker(None)


def _marker_attributes(code: TieData) -> list[tuple[str, str]] | None:
    """The attributes of the marker a code opens, or None when it opens none:
    a paired opening code read from a ``mrk`` with an ``mtype``."""
    name = code.original_name
    if type(name) is not str or not name.endswith("mrk") or name.rpartition(":")[2] != "mrk":
        return None
    if code.pair_id is None or not _is_open(code.type):
        return None
    if not code.attributes.get("mtype"):
        return None
    attributes = [(name, code.attributes[name]) for name in _MARKER_ATTRIBUTES if code.attributes.get(name)]
    # Attributes in another namespace (an ITS reference) mean something to
    # the tools that read them: kept, under the prefix they were read with.
    namespaces = _namespaces_read(code) if any(":" in str(name) for name in code.attributes) else {}
    for name, value in code.attributes.items():
        prefix, colon, _ = str(name).partition(":")
        if colon and prefix in namespaces:
            attributes.append((name, value))
    for _, value in attributes:
        if type(value) is not str:
            raise expected_type_error("str", value)
    return attributes


def _namespaces_read(code: TieData) -> dict[str, str]:
    """The namespace of each prefix (but ``xml``) the code was read under."""
    data = code.attribute_data
    if type(data) is not str or not data.startswith(_NAMESPACE_DATA):
        return {}
    namespaces = {}
    for line in data[len(_NAMESPACE_DATA):].splitlines():
        prefix, equals, uri = line.partition("=")
        if prefix and equals and uri and prefix != "xml":
            namespaces[prefix] = uri
    return namespaces


def _used_namespaces(code: TieData, attributes: list[tuple[str, str]]) -> dict[str, str] | None:
    """The namespace of each prefix the marker's ``attributes`` are named under."""
    used = {name.partition(":")[0] for name, _ in attributes if ":" in name}
    return {prefix: uri for prefix, uri in _namespaces_read(code).items() if prefix in used} if used else None


def _with_markers(items: list) -> list:
    """``items`` with each marker pair that nests among the others as a
    marker's start and end; as they were when none does, or one does not."""
    for item in items:  # most segments hold no code read from a marker: one look tells
        if type(item) is TieData and type(name := item.original_name) is str and name.endswith("mrk"):
            break
    else:
        return items
    opened: list[tuple[Any, list]] = []
    starts: dict[int, _Marker] = {}
    ends: set[int] = set()
    for index, item in enumerate(items):
        if type(item) is not TieData:
            continue
        attributes = _marker_attributes(item)
        if attributes is not None:
            opened.append((item.pair_id, attributes))
            starts[index] = _Marker(attributes, _used_namespaces(item, attributes))
        elif opened and item.pair_id == opened[-1][0] and _is_close(item.type):
            opened.pop()
            ends.add(index)
        elif item.pair_id is not None and any(item.pair_id == pair for pair, _ in opened):
            return items  # ends a marker out of order
    if opened or not starts:
        return items
    return [starts.get(index) or (_MARKER_END if index in ends else item) for index, item in enumerate(items)]


def _segment_items(text: str, parts: list, tag_map: Mapping[str, Any], unit_id: str | None) -> list:
    """What a ``source`` or ``target`` element holds, in order: text runs and
    the codes their tag map gives (a code it lacks is reported and skipped)."""
    if not parts:  # the common case: plain text
        return [text]
    parts, tag_map = chosen_parts(text, parts, tag_map, unit_id=unit_id)
    items: list = []
    tmx_named = False
    for part in parts:
        if type(part) is TextPart:
            items.append(part.value)
            continue
        code = tag_map.get(part.ref)
        if code is None:
            report_missing_code(part.ref, unit_id=unit_id)
            continue
        if type(code) is not TieData:
            raise expected_type_error("tesra.data.structure.TieData", code)
        items.append(code)
        if code.original_name in TMX_NAMED:
            tmx_named = True
    return _with_markers(_tmx_names(items) if tmx_named else items)


def _tmx_names(items: list) -> list:
    """The items with each code read from TMX (named by ``x`` and ``i``, not
    by an XLIFF id) under an id and pair that carry them, for a reader to
    give them back: the ``x`` of any but a pair's closing code as its id, a
    ``bpt``/``ept`` pair's ``i`` as its pair (``rid``), each once in the
    segment; the code's own where it has none. A code whose id a code before
    it took (an ``x`` repeated, or its own id another's ``x``) takes a fresh
    one: XLIFF names each code of a segment once."""
    ids: set[str] = set()
    pairs: dict[str, Any] = {}  # an i -> the pair it names
    renamed = []
    for item in items:
        if type(item) is TieData and item.original_name in TMX_NAMED:
            attributes = item.attributes
            if "id" not in attributes and "startRef" not in attributes:
                code_id, pair_id = item.id, item.pair_id
                x, i = attributes.get("x"), attributes.get("i")
                if (type(x) is str and _is_number(x) and (not _is_close(item.type) or pair_id is None)
                        and x not in ids):
                    ids.add(x)
                    code_id = x
                if (pair_id is not None and item.original_name in ("bpt", "ept") and type(i) is str and _is_number(i)
                        and pairs.setdefault(i, pair_id) == pair_id):
                    pair_id = i
                if code_id != item.id or pair_id != item.pair_id:
                    item = item.__copy__()
                    item.id, item.pair_id = code_id, pair_id
        renamed.append(item)
    codes = [item for item in renamed if type(item) is TieData]
    if len({code.id for code in codes}) == len(codes):
        return renamed
    taken, given, counter = {code.id for code in codes}, set(), [0]
    for index, item in enumerate(renamed):
        if type(item) is TieData:
            if item.id in given:
                item = renamed[index] = item.__copy__()
                item.id = _fresh("c", taken, counter)
            given.add(item.id)
    return renamed


def _fresh(prefix: str, taken: set, counter: list[int]) -> str:
    """The first ``prefix`` and number from ``counter`` on that is not taken, now taken."""
    while f"{prefix}{counter[0]}" in taken:
        counter[0] += 1
    name = f"{prefix}{counter[0]}"
    taken.add(name)
    return name


def _same_place(source: TieData, target: TieData) -> bool:
    """Whether a target code is its source code's twin in every name TMX,
    XLIFF and the segment give it (its id, pair, kind, element, content,
    ``x``/``i`` and XLIFF id), so that it stands where the source code does:
    TMX numbers a pair's ``i`` per segment, so only the content tells two
    pairs of one number apart."""
    name = source.original_name
    if (source.id != target.id or source.pair_id != target.pair_id or source.type != target.type
            or name != target.original_name or source.original_text != target.original_text):
        return False
    ours, theirs = source.attributes, target.attributes
    # An XLIFF code's id (see ``xliff_id``), looked at on every code: one of
    # another format that differs only there just takes the longer road.
    if ours.get("id") != theirs.get("id") or ours.get("startRef") != theirs.get("startRef"):
        return False
    if name not in TMX_NAMED:
        return True
    return ours.get("x") == theirs.get("x") and (name not in ("bpt", "ept") or ours.get("i") == theirs.get("i"))


def _target_items(source: list, target: list) -> list:
    """The target's items with each code under the id and pair of the source
    code it stands for, so that a reader pairs them by id as TMX or XLIFF
    named them. A code nothing names takes, in order, a source code's of its
    kind that nothing names; a code left keeps its own id and pair where no
    source code has them, else takes ones no source code has. When no code is named as
    a source code is, each keeps its own (its place among the codes)."""
    target_codes = [item for item in target if type(item) is TieData]
    if not target_codes:
        return target
    source_codes = [item for item in source if type(item) is TieData]
    if len(source_codes) == len(target_codes) and all(map(_same_place, source_codes, target_codes)):
        return target  # the common case, told without reading each code's keys into a record
    targets = [NamedCode(item) for item in target_codes]
    sources = [NamedCode(item) for item in source_codes]
    if len(sources) == len(targets) and all(
        s.keys == t.keys and s.content == t.content and s.id == t.id and s.pair_id == t.pair_id
        for s, t in zip(sources, targets)
    ):
        return target  # each code already stands where its source code does
    matched = matched_sources(sources, targets)
    if None not in matched:  # every code named: each takes its source code's names
        return _renamed(target, targets, [(sources[p].id, sources[p].pair_id) for p in matched])  # type: ignore[index]
    if all(position is None for position in matched):
        return target
    # A code nothing names stands for a source code of its kind (its role
    # and element) no code stands for: one of its content first, else the
    # first in order; a closing code, for the partner of the source code its
    # opening one stands for, when that one stands for any.
    partnered = set(matched)
    closing = None
    opened: dict[str, int] = {}  # a target pair -> the source code its opening code stands for
    for t, named in enumerate(targets):
        position = matched[t]
        if position is None and not named.keys:
            if named.role == "close" and named.pair_id in opened:
                if closing is None:
                    closing = _closing_codes(sources)
                partner = sources[opened[named.pair_id]].pair_id
                free = [p for p in closing.get(partner, ()) if p not in partnered]
            else:
                name = target_codes[t].original_name
                free = [p for p, source in enumerate(sources) if p not in partnered
                        and source.role == named.role and source_codes[p].original_name == name]
            if free:
                content = target_codes[t].original_text
                position = next((p for p in free if source_codes[p].original_text == content), free[0])
                matched[t] = position
                partnered.add(position)
        if position is not None and named.role == "open" and named.pair_id is not None:
            opened.setdefault(named.pair_id, position)
    pairs: dict[str, str | None] = {}  # a target pair -> the source pair its matched codes stand for
    for named, position in zip(targets, matched):
        if position is not None and named.pair_id is not None:
            pairs.setdefault(named.pair_id, sources[position].pair_id)
    # A code left keeps its own id and pair where no source code has them,
    # else takes ones no source code has.
    all_ids = {named.id for named in sources}
    all_pairs = {named.pair_id for named in sources} | set(pairs.values())
    names: list[list] = []
    pair_counter, id_counter = [0], [0]
    for named, position in zip(targets, matched):
        if position is not None:
            names.append([sources[position].id, sources[position].pair_id])
            continue
        pair_id = named.pair_id
        if pair_id is not None:
            if pair_id not in pairs:
                pairs[pair_id] = pair_id if pair_id not in all_pairs else _fresh("p", all_pairs, pair_counter)
                all_pairs.add(pairs[pair_id])
            pair_id = pairs[pair_id]
        own = named.id
        if own in all_ids:
            own = _fresh("c", all_ids, id_counter)
        else:
            all_ids.add(own)
        names.append([own, pair_id])
    return _renamed(target, targets, names)


def _closing_codes(sources: list[NamedCode]) -> dict[Any, list[int]]:
    """Each source pair's closing codes (by position), in order."""
    closing: dict[Any, list[int]] = {}
    for position, source in enumerate(sources):
        if source.role == "close" and source.pair_id is not None:
            closing.setdefault(source.pair_id, []).append(position)
    return closing


def _renamed(target: list, targets: list[NamedCode], names: Iterable) -> list:
    """The target's items with each code under its new (id, pair), a copy
    where they differ from its own."""
    items = []
    renamed = iter(zip(targets, names))
    for item in target:
        if type(item) is TieData:
            named, (code_id, pair_id) = next(renamed)
            if code_id != named.id or pair_id != named.pair_id:
                item = item.__copy__()  # a record's own copy, without the copy module's dispatch
                item.id, item.pair_id = code_id, pair_id
        items.append(item)
    return items


def _write_segment(xf: XmlWriter, name: str, items: list, attributes: Mapping[str, str] | None = None) -> None:
    """One ``source`` or ``target`` element through the XML writer."""
    with xf.element(f"{{{XLIFF_NS}}}{name}", attributes or {}):
        markers: list[Any] = []
        rids = None
        for item in items:
            if type(item) is TieData:
                if rids is None:
                    rids = iter(_written_pairs(items))
                # No namespace of its own: the file's default namespace claims it.
                xf.write(_build_code(item, next(rids), qualified=False))
            elif type(item) is _Marker:
                if item.attributes is None:
                    markers.pop().__exit__(None, None, None)
                else:
                    namespaces = item.namespaces
                    attributes = {}
                    for attribute, value in item.attributes:
                        prefix, _, local = attribute.rpartition(":")
                        attributes[f"{{{namespaces[prefix]}}}{local}" if prefix else attribute] = value
                    markers.append(xf.element(f"{{{XLIFF_NS}}}mrk", attributes, nsmap=namespaces or None))
                    markers[-1].__enter__()
            else:
                xf.write(item)


def _segment_markup(items: list) -> str | None:
    """The escaped content of a segment, or None when a value is not text."""
    markup = []
    rids = None
    for item in items:
        if type(item) is str:
            markup.append(escape_text(item))
            continue
        if type(item) is _Marker:
            if item.attributes is None:
                markup.append("</mrk>")
            else:
                written = "".join(f' xmlns:{prefix}="{escape_attribute(uri)}"'
                                  for prefix, uri in item.namespaces.items())
                written += "".join(f' {attribute}="{escape_attribute(value)}"' for attribute, value in item.attributes)
                markup.append(f"<mrk{written}>")
            continue
        if type(item) is not TieData:
            return None
        code_id, pair_id = item.id, item.pair_id
        if type(code_id) is not str or (pair_id is not None and type(pair_id) is not str):
            return None
        if rids is None:
            rids = iter(_written_pairs(items))
        pair_id = next(rids)
        native = _native_code(item, pair_id)
        if native is not None:
            name, attributes, content = native
            content = content_markup(content, _SUB_ATTRIBUTES, _SUB_KIND)
            if content is None:
                return None
            written = "".join(f' {attribute}="{escape_attribute(value)}"' for attribute, value in attributes)
            markup.append(f"<{name}{written}>{content}</{name}>")
            continue
        name = _code_element_of(item)
        rid = "" if pair_id is None else f' rid="{escape_attribute(pair_id)}"'
        kind = _empty_code_kind(item, name)
        ctype = "" if kind is None else f' ctype="{escape_attribute(kind)}"'
        markup.append(f'<{name} id="{escape_attribute(code_id)}"{rid}{ctype}/>')
    return "".join(markup)


# -- trans-units ---------------------------------------------------------------------


def _target_attributes(status: TranslationStatus) -> dict[str, str] | None:
    if not isinstance(status, TranslationStatus):
        raise expected_type_error("tesra.data.structure.TranslationStatus", status)
    state = _STATES.get(status)
    return None if state is None else {"state": state}


def _target_entry(value: object) -> TargetData:
    if type(value) is not TargetData:
        raise expected_type_error("tesra.data.structure.TargetData", value)
    return value  # type: ignore[return-value]


def _chosen_target(
    unit: Data, target_locale: str | None
) -> tuple[str | None, TranslationStatus, list, Mapping, list]:
    """The target text a trans-unit shows in a file for ``target_locale``,
    with its status, parts, tag map and the notes of the chosen translation
    (a TMX variant's, written after the unit's own)."""
    tags = unit.tags
    text, status = unit.target, unit.status
    parts = tags.target_parts if tags is not None else []
    tag_map = tags.target_tag_map if tags is not None else {}
    selected = None
    if target_locale is not None:
        entry = locale_entry(unit.targets, target_locale)
        if entry is not None:
            selected = _target_entry(entry)
    if selected is None and text is None and len(unit.targets) == 1:
        selected = _target_entry(next(iter(unit.targets.values())))
    notes: list = []
    if selected is not None:
        text = selected.text
        if selected.status is not TranslationStatus.UNKNOWN:
            status = selected.status
        if selected.tags is not None:
            parts, tag_map = selected.tags.parts, selected.tags.tag_map
        else:
            parts, tag_map = [], {}
        notes = selected.comments
    return text, status, parts, tag_map, notes


def _carried(unit: Data, names: tuple[tuple[str, str], ...]) -> list[tuple[str, str]]:
    """(name, value) of each non-empty extension the unit carries under the
    keys of ``names`` (pairs of the name written and the key), in order."""
    found = []
    extensions = unit.extensions
    for name, key in names:
        value = extensions.get(key)
        if value is None:
            continue
        if not isinstance(value, str):
            raise expected_type_error("str or None", value)
        if value:
            found.append((name, value))
    return found


def _unit_attributes(unit: Data, approval: object) -> list[tuple[str, str]]:
    """The trans-unit attributes the unit's extensions carry, in order, the
    approval last."""
    found = [(name, written_restype(value) if name == "restype" else value)
             for name, value in _carried(unit, _UNIT_ATTRIBUTES[:-1])]
    if approval is not None:
        if not isinstance(approval, str):
            raise expected_type_error("str or None", approval)
        if approval:
            found.append(("approved", approval))
    return found


def _po_contexts(unit: Data) -> list[tuple[str, str]]:
    """(context type, text) of each PO context the unit's extensions carry,
    in order: the previous strings one context a line."""
    return [(context_type, line) for context_type, value in _carried(unit, _PO_CONTEXTS)
            for line in (value.split("\n") if context_type == "x-po-previous" else (value,))]


def _note_author(comment: Comment) -> str | None:
    """The kind of a comment that names its author in XLIFF, else None."""
    kind = comment.extensions.get("po_comment_kind")
    return kind if kind in _NOTE_FROM else None


def _file_ids(id_memory: int) -> UniqueIds:
    return UniqueIds(_ID_SPOOL_PREFIX, memory_count=max(id_memory, _ID_MEMORY_COUNT),
                     memory_bytes=_ID_MEMORY_BYTES if id_memory <= _ID_MEMORY_COUNT else sys.maxsize)


def _id_memory(documents: Iterable[object]) -> int:
    """How many ids a file element may keep in memory: a document held in
    memory already holds its ids (mostly the very same strings), so its ids
    never move to the disk spool, which costs a database insert per unit; a
    streamed document keeps the spool's bound."""
    return max((len(document.data) for document in documents if type(document) is BaseStructure), default=0)


def _is_number(text: str) -> bool:
    return text.isascii() and text.isdigit()


def _trans_unit_id(unit_id: str, unit: Data, ids: UniqueIds | None, position: int) -> str:
    own = _text_extension(unit, "unit_id", "")
    segment = _text_extension(unit, "segment_id", "")
    if segment:  # a segment of a unit: the id it was read under
        preferred = segment_unit_id(own, segment)
    elif own and unit_id.startswith(own + "#") and _is_number(unit_id[len(own) + 1:]):
        # A unit read as a numbered repeat of its id (a later segment
        # without an id of its own, ``u#2``) keeps that id.
        preferred = unit_id
    else:
        preferred = own or unit_id or f"tu-{position}"
    return preferred if ids is None else ids.unique(preferred)


class _UnitParts:
    """A trans-unit resolved for writing: its id, attributes and segments."""

    __slots__ = ("id", "space", "attributes", "source", "target", "state", "contexts", "notes")

    def __init__(self, trans_unit_id: str, unit_id: str, unit: Data, target_locale: str | None) -> None:
        self.id = trans_unit_id
        space = unit.extensions.get("space")
        if space is not None and not isinstance(space, str):
            raise expected_type_error("str or None", space)
        self.space = space or _PRESERVE_SPACE
        text, status, parts, tag_map, target_notes = _chosen_target(unit, target_locale)
        self.attributes = _unit_attributes(unit, _approval(unit, text, status))
        tags = unit.tags
        self.source = _segment_items(
            unit.source,
            tags.source_parts if tags is not None else [],
            tags.source_tag_map if tags is not None else {},
            unit_id,
        )
        if text is not None:
            attributes = _target_attributes(status)
            self.state = None if attributes is None else attributes["state"]
            self.target = _target_items(self.source, _segment_items(text, parts, tag_map, unit_id))
        else:
            self.state = None
            self.target = None
        self.contexts = _po_contexts(unit)
        notes = []  # (text, (its author's kind, whether it is on the translation))
        for translation, comments in ((False, unit.comments), (True, target_notes)):
            for comment in comments:
                if type(comment) is not Comment:
                    raise expected_type_error("tesra.data.structure.Comment", comment)
                if comment.context:
                    notes.append((comment.context,
                                  (_note_author(comment), translation or is_target_note(comment))))
        self.notes = notes


_UNIT_INDENT = "\n" + "  " * 3
_CHILD_INDENT = "\n" + "  " * 4
_UNIT_END = _UNIT_INDENT + "</trans-unit>"


def _untagged_unit_markup(trans_unit_id: str, unit: Data, target_locale: str | None) -> str | None:
    """The markup of a unit without inline codes whose values need no escaping
    (most units of a real file), straight from the unit; else None."""
    source = unit.source
    if unit.tags is not None or type(source) is not str or type(trans_unit_id) is not str:
        return None
    space = unit.extensions.get("space")
    if space is not None and type(space) is not str:
        return None
    space = space or _PRESERVE_SPACE
    text, status = unit.target, unit.status
    targets = unit.targets
    if targets:
        selected = locale_entry(targets, target_locale) if target_locale is not None else None
        if selected is None and text is None and len(targets) == 1:
            selected = next(iter(targets.values()))
        if selected is not None:
            if type(selected) is not TargetData or selected.tags is not None or selected.comments:
                return None
            text = selected.text
            if selected.status is not TranslationStatus.UNKNOWN:
                status = selected.status
    checked = trans_unit_id + source + space
    if text is not None:
        if type(text) is not str or not isinstance(status, TranslationStatus):
            return None
        checked += text
    attributes = ""
    for name, key in _UNIT_ATTRIBUTES:
        value = _approval(unit, text, status) if name == "approved" else unit.extensions.get(key)
        if value is None:
            continue
        if type(value) is not str:
            return None
        if value:
            if name == "restype":
                value = written_restype(value)
            attributes += f' {name}="{value}"'
            checked += value
    extensions = unit.extensions
    for _, key in _PO_CONTEXTS:
        if key in extensions:
            return None
    notes = []
    for comment in unit.comments:
        if type(comment) is not Comment:
            return None
        note = comment.context
        if note:
            if type(note) is not str or ANNOTATES in comment.extensions:
                return None
            notes.append(_NOTE_TAGS[_note_author(comment), False] + note)
            checked += note
    if not verbatim(checked):
        return None
    markup = (
        f'{_UNIT_INDENT}<trans-unit id="{trans_unit_id}" xml:space="{space}"{attributes}>'
        f"{_CHILD_INDENT}<source>{source}</source>"
    )
    if text is not None:
        state = _STATES.get(status)
        markup += (
            f"{_CHILD_INDENT}<target>{text}</target>" if state is None
            else f'{_CHILD_INDENT}<target state="{state}">{text}</target>'
        )
    for note in notes:
        markup += f"{_CHILD_INDENT}{note}</note>"
    return markup + _UNIT_END


def _unit_markup(unit: _UnitParts) -> str | None:
    """The whole trans-unit as escaped markup, byte for byte what the XML
    writer makes of it; None when it holds a value only the writer can judge."""
    trans_unit_id, space = unit.id, unit.space
    if type(trans_unit_id) is not str:
        return None
    escaped_id = escape_attribute(trans_unit_id)
    head = f'{_UNIT_INDENT}<trans-unit id="{escaped_id}" xml:space="{escape_attribute(space)}"'
    for name, value in unit.attributes:
        if type(value) is not str:
            return None
        head += f' {name}="{escape_attribute(value)}"'
    source = _segment_markup(unit.source)
    if source is None:
        return None
    markup = [head, ">", _CHILD_INDENT, "<source>", source, "</source>"]
    if unit.target is not None:
        target = _segment_markup(unit.target)
        if target is None:
            return None
        markup.append(_CHILD_INDENT)
        markup.append("<target>" if unit.state is None else f'<target state="{unit.state}">')
        markup.append(target)
        markup.append("</target>")
    if unit.contexts:
        markup.append(
            f'{_CHILD_INDENT}<context-group name="{_PO_CONTEXT_GROUP_PREFIX}{escaped_id}" purpose="information">')
        for context_type, text in unit.contexts:
            markup.append(f'<context context-type="{context_type}">{escape_text(text)}</context>')
        markup.append("</context-group>")
    for note, kind in unit.notes:
        if type(note) is not str:
            return None
        markup.append(_CHILD_INDENT)
        markup.append(_NOTE_TAGS[kind])
        markup.append(f"{escape_text(note)}</note>")
    markup.append(_UNIT_INDENT)
    markup.append("</trans-unit>")
    text = "".join(markup)
    return text if markup_writable(text) else None


def _write_unit_parts(xf: XmlWriter, unit: _UnitParts) -> None:
    """One trans-unit through the XML writer, call by call."""
    attributes = {"id": unit.id, _XML_SPACE: unit.space, **dict(unit.attributes)}
    _indent(xf, 3)
    with xf.element(_TRANS_UNIT, attributes):
        _indent(xf, 4)
        _write_segment(xf, "source", unit.source)
        if unit.target is not None:
            _indent(xf, 4)
            _write_segment(xf, "target", unit.target, None if unit.state is None else {"state": unit.state})
        if unit.contexts:
            _indent(xf, 4)
            group = {"name": _PO_CONTEXT_GROUP_PREFIX + unit.id, "purpose": "information"}
            with xf.element(_CONTEXT_GROUP, group):
                for context_type, text in unit.contexts:
                    with xf.element(_CONTEXT, {"context-type": context_type}):
                        xf.write(text)
        for note, kind in unit.notes:
            _indent(xf, 4)
            with xf.element(_NOTE, _NOTE_ATTRIBUTES[kind]):
                xf.write(note)
        _indent(xf, 3)


def _write_trans_unit(
    xf: XmlWriter, unit_id: str, unit: Data, target_locale: str | None,
    *, ids: UniqueIds | None = None, position: int = 1, batch: MarkupBatch | None = None,
    trans_unit_id: str | None = None,
) -> None:
    """One ``trans-unit``; ``ids`` keeps its id unique within the ``file``
    (``trans_unit_id``, when given, is the id it already has).

    With a ``batch``, the unit goes out as one string of markup when it can,
    else through the writer once the batch is flushed.
    """
    if trans_unit_id is None:
        trans_unit_id = _trans_unit_id(unit_id, unit, ids, position)
    if batch is not None:
        markup = _untagged_unit_markup(trans_unit_id, unit, target_locale)
        if markup is not None:
            batch.add(markup)
            return
    parts = _UnitParts(trans_unit_id, unit_id, unit, target_locale)
    if batch is not None:
        markup = _unit_markup(parts)
        if markup is not None:
            batch.add(markup)
            return
        batch.flush()
    _write_unit_parts(xf, parts)


# -- plural groups -------------------------------------------------------------------


def _form_index(preferred_id: str, unit: Data) -> str | None:
    """The form index of a unit that is a form of a plural (its gettext
    index, else the ``[n]`` its id ends in), else None."""
    plural = unit.plural
    if plural is None:
        return None
    for extensions in (unit.extensions, plural.extensions):
        index = extensions.get("gettext_index")
        if type(index) is str and index.isascii() and index.isdigit():
            return index
    open_at = preferred_id.rfind("[")
    if open_at >= 0 and preferred_id.endswith("]"):
        digits = preferred_id[open_at + 1 : -1]
        if digits.isascii() and digits.isdigit():
            return digits
    return None


class _PluralGroups:
    """The plural groups of a ``file``: each plural's forms go into one
    ``group`` as other gettext tools write and read it, the group under the
    plural's id and each form under that id and its index (the first's
    too); the markup goes through the batch, around the forms' own."""

    __slots__ = ("_batch", "_root", "_target_locale", "_head", "_approval")

    def __init__(self, batch: MarkupBatch, target_locale: str | None) -> None:
        self._batch = batch
        self._root: str | None = None  # of the group open now
        self._target_locale = target_locale
        self._head = (0, 0)  # where the open group's start tag is in the batch
        self._approval: object = None  # the open group's

    def form_id(self, unit_id: str, unit: Data, ids: UniqueIds, position: int) -> str | None:
        """The id of the unit when it is a form of a plural, now taken, its
        group opened when it starts one; None (any group closed) else."""
        if unit.plural is None:  # most units: no id worked out twice
            if self._root is not None:
                self.close()
            return None
        preferred = _trans_unit_id(unit_id, unit, None, position)
        index = _form_index(preferred, unit)
        if index is None:
            self.close()
            return None
        suffix = f"[{index}]"
        group = unit.extensions.get(PLURAL_GROUP)
        if type(group) is str:  # a form that keeps its own id, in its group
            root, own = group, preferred
        else:
            root = preferred[: -len(suffix)] if preferred.endswith(suffix) else preferred
            own = root + suffix
        text, status, *_ = _chosen_target(unit, self._target_locale)
        approval = _approval(unit, text, status)
        if root != self._root or index == "0":
            self.close()
            self._root, self._approval = root, approval
            self._head = self._batch.mark()
            self._batch.held = True
            self._batch.add(self._head_markup())
        elif approval == "no" and self._approval != "no":
            # Other tools take a plural's approval from its group: a plural
            # with one draft form is a draft.
            self._approval = approval
            self._batch.replace(self._head, self._head_markup())
        return ids.unique(own)

    def _head_markup(self) -> str:
        approved = self._approval
        approval = f' approved="{escape_attribute(approved)}"' if type(approved) is str and approved else ""
        return f'{_UNIT_INDENT}<group id="{escape_attribute(self._root)}" restype="{_PLURAL_GROUP}"{approval}>'

    def close(self) -> None:
        if self._root is not None:
            self._batch.add(_GROUP_END)
            self._batch.held = False
            self._root = None


_PLURAL_GROUP = "x-gettext-plurals"
_GROUP_END = _UNIT_INDENT + "</group>"


# -- file elements -------------------------------------------------------------------


def _resource_key(item: object) -> str:
    _, unit = check_extract_item(item)
    return _text_extension(unit, "resource", _DEFAULT_RESOURCE)


def _iter_resource_groups(items: Iterable) -> Iterator[tuple[str, Iterator]]:
    """Consecutive runs of units with one "resource" extension, lazily."""
    return itertools.groupby(items, key=_resource_key)


def _write_file(
    xf: XmlWriter, document: Structure, resource_key: str, units: Iterable, cancellation: Any,
    batch: MarkupBatch, id_memory: int = 0,
) -> None:
    units = iter(units)
    raise_if_cancelled(cancellation)
    first = next(units, None)
    raise_if_cancelled(cancellation)
    datatype = _DEFAULT_DATATYPE
    if first is not None:
        check_extract_item(first)
        # An empty datatype is not a valid XLIFF value.
        datatype = _text_extension(first[1], "data_type", _DEFAULT_DATATYPE) or _DEFAULT_DATATYPE
    attributes = {
        "original": resource_key or _DEFAULT_RESOURCE,
        "datatype": datatype,
        "source-language": bcp47_locale_tag(locale_or_undetermined(document.source_locale)),
    }
    target_locale = document.target_locale
    if target_locale is not None:
        attributes["target-language"] = bcp47_locale_tag(target_locale)
    _indent(xf, 1)
    with xf.element(_FILE, attributes):
        _indent(xf, 2)
        xf.write(etree.Element("header"))
        _indent(xf, 2)
        with xf.element(_BODY), _file_ids(id_memory) as ids:
            if first is not None:
                groups = _PluralGroups(batch, target_locale)
                for position, item in enumerate(itertools.chain((first,), units), 1):
                    if position > 1:
                        raise_if_cancelled(cancellation)
                    unit_id, unit = check_extract_item(item)
                    _write_trans_unit(xf, unit_id, unit, target_locale, ids=ids, position=position, batch=batch,
                                      trans_unit_id=groups.form_id(unit_id, unit, ids, position))
                groups.close()
            raise_if_cancelled(cancellation)
            batch.flush()
            _indent(xf, 2)
        _indent(xf, 1)


def _write_resource_files(
    xf: XmlWriter, document: Structure, items: Iterable, cancellation: Any, batch: MarkupBatch,
    id_memory: int = 0,
) -> None:
    written = False
    for key, group in _iter_resource_groups(items):
        raise_if_cancelled(cancellation)
        _write_file(xf, document, key, group, cancellation, batch, id_memory)
        written = True
    if not written:
        _write_file(xf, document, _DEFAULT_RESOURCE, (), cancellation, batch, id_memory)


# -- document frames -----------------------------------------------------------------


def _write_document(filepath: object, cancellation: Any, body: Callable[[XmlWriter, MarkupBatch], None]) -> None:
    """The XML declaration and the ``xliff`` root around what ``body`` writes,
    inside an atomic output; the root's end tag and a final line break close it."""
    path = Path(path_text(filepath))
    raise_if_cancelled(cancellation)
    with xml_writer_errors(path), atomic_output_path(path, "wb", cancellation=cancellation) as output:
        with etree.xmlfile(output, encoding="UTF-8") as xf:
            xf.write_declaration()
            with xf.element(_XLIFF, {"version": "1.2"}, nsmap=NSMAP), collector_paused():
                body(xf, MarkupBatch(xf, output))
                raise_if_cancelled(cancellation)
                _indent(xf, 0)
        raise_if_cancelled(cancellation)
        output.write(b"\n")


def _export_xliff_single(
    document: Structure, filepath: object, group_by_resource: bool, cancellation: Any, id_memory: int = 0
) -> None:
    items = iter(_iter_items(document))
    try:
        def body(xf: XmlWriter, batch: MarkupBatch) -> None:
            if group_by_resource:
                _write_resource_files(xf, document, items, cancellation, batch, id_memory)
            else:
                _write_file(xf, document, _DEFAULT_RESOURCE, items, cancellation, batch, id_memory)

        _write_document(filepath, cancellation, body)
    except AsyncExportCancelled:
        return
    finally:
        _close_iterator(items)


def _check_structure(value: object) -> Structure:
    if type(value) is not BaseStructure and type(value) is not StreamingStructure:
        raise expected_type_error(_STRUCTURE_LABEL, value)
    return value  # type: ignore[return-value]


def _check_locale_pair(item: object, document_check: Any) -> tuple[str, Any]:
    if type(item) is not tuple or len(item) != 2 or not isinstance(item[0], str):
        raise expected_type_error("tuple[str, document]", item)
    document_check(item[1])
    return item  # type: ignore[return-value]


def _mapping_items(documents: object) -> Iterable:
    items = getattr(documents, "items", None)
    if not callable(items):
        raise expected_type_error("mapping of target locale to document", documents)
    return items()


def _export_xliff_targets(
    documents: Mapping[str, Structure], filepath: object, group_by_resource: bool, cancellation: Any,
    id_memory: int = 0,
) -> None:
    def body(xf: XmlWriter, batch: MarkupBatch) -> None:
        for pair in _mapping_items(documents):
            _, document = _check_locale_pair(pair, _check_structure)
            raise_if_cancelled(cancellation)
            items = iter(_iter_items(document))
            try:
                if group_by_resource:
                    _write_resource_files(xf, document, items, cancellation, batch, id_memory)
                else:
                    _write_file(xf, document, _DEFAULT_RESOURCE, items, cancellation, batch, id_memory)
            finally:
                _close_iterator(items)

    try:
        with refused_text_errors(path_text(filepath)):
            _write_document(filepath, cancellation, body)
    except AsyncExportCancelled:
        return


def _export_xliff(
    document: Structure, filepath: object, group_by_resource: bool, cancellation: Any, id_memory: int = 0
) -> None:
    """One ``file`` element per target locale when none is selected, else one
    document. A unit its preparation refuses is told with the file and the unit."""
    with refused_text_errors(path_text(filepath)):
        _export_xliff_split(document, filepath, group_by_resource, cancellation, id_memory)


def _export_xliff_split(
    document: Structure, filepath: object, group_by_resource: bool, cancellation: Any, id_memory: int
) -> None:
    if type(document) is BaseStructure and document.target_locale is None:
        per_locale = split_targets(document)
        if per_locale:
            _export_xliff_targets(per_locale, filepath, group_by_resource, cancellation, id_memory)
            return
    elif type(document) is StreamingStructure and document.target_locale is None:
        split = StreamingTargetSplit(document, _cancellation=cancellation)
        try:
            with split as per_locale:
                if per_locale:
                    _export_xliff_targets(per_locale, filepath, group_by_resource, cancellation, id_memory)
                else:
                    _export_xliff_single(split._source_stream(), filepath, group_by_resource, cancellation, id_memory)
        except AsyncExportCancelled:
            return
        return
    _export_xliff_single(document, filepath, group_by_resource, cancellation, id_memory)


# -- entry points --------------------------------------------------------------------

# Documents mappings are checked pair by pair where they are read.
_CHECKS = {name: check for name, check in WRITE_CHECKS.items() if name != "documents"}


def _prepared_targets(documents: Mapping[str, BaseStructure], resolve_placeholders: bool) -> dict:
    prepared = {}
    for pair in _mapping_items(documents):
        locale, document = _check_locale_pair(pair, _check_base_structure)
        prepared[locale] = prepare_export_document(
            document, resolve_placeholders=resolve_placeholders, refused_as_text=True
        )
    return prepared


def _check_base_structure(value: object) -> None:
    if type(value) is not BaseStructure:
        raise expected_type_error("tesra.data.structure.BaseStructure", value)


def _stream_json(source_json: object) -> StreamingStructure:
    from tesra.io.legacy_json_stream import stream_tesra_json

    return stream_tesra_json(source_json)


@checked(_CHECKS)
def export_xliff(
    document: Structure, filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """Write the document as XLIFF 1.2: one ``file`` element per target locale
    when none is selected, else one (or one per resource run with
    ``group_by_resource``)."""
    settle_stream_header(document)
    if _engine_export(document, filepath, resolve_placeholders, group_by_resource=group_by_resource):
        return
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
    _export_xliff(prepared, filepath, group_by_resource, None, _id_memory((document,)))


def _engine_export(
    document: Structure, filepath: object, resolve_placeholders: bool, cancellation: Any = None,
    group_by_resource: bool = False,
) -> bool:
    """The document written by the engine, when it takes it: from its source
    (a stream's file, a document read from a PO catalogue with its PO
    data), any other in this module's layout:
    one ``file`` element, so no grouping by resource and no split by locale
    (the engine declines a document without a target locale whose units
    carry targets; a stream without one is split here). A catalogue is one
    resource: grouped by resource or not, it is written with its PO data
    (plural groups, header), which the host writer would lose."""
    if (not group_by_resource or _read_from_catalogue(document)) and source_export(
        document, filepath, "xliff", resolve_placeholders, cancellation
    ):
        return True
    if group_by_resource:
        return False
    if type(document) is BaseStructure and document.target_locale is None and any(document.target_locales):
        return False
    return engine_export(
        document, filepath, "xliff", resolve_placeholders, _engine_render(document.target_locale), _engine_datatype,
        cancellation,
    )


def _read_from_catalogue(document: Structure) -> bool:
    return document.extensions.get("input_format") == "po"


class _EngineIds:
    """The engine's ids of the ``file`` element, as the trans-unit writer asks
    for them: the id the engine gave the unit, else one it registers now."""

    __slots__ = ("_given", "_unique")

    def __init__(self, given: str | None, unique: Callable[[str], str]) -> None:
        self._given = given
        self._unique = unique

    def unique(self, preferred: str) -> str:
        return self._given if self._given is not None else self._unique(preferred)


def _engine_render(target_locale: str | None) -> Any:
    """The host's markup of a unit the engine does not write itself."""

    def render(unit_id: str, unit: Data, position: int, trans_unit_id: str | None, unique: Any) -> str:
        ids: Any = _EngineIds(trans_unit_id, unique)
        return captured_markup(
            lambda xf, batch: _write_trans_unit(
                xf, unit_id, unit, target_locale, ids=ids, position=position, batch=batch
            ),
            _XLIFF, NSMAP,
        )

    return render


def _engine_datatype(unit_id: str, unit: Data) -> str:
    """The ``file`` datatype of a first unit whose extension the engine does
    not judge; the XML writer refuses a value it cannot hold."""
    datatype = _text_extension(unit, "data_type", _DEFAULT_DATATYPE) or _DEFAULT_DATATYPE
    etree.Element(_FILE).set("datatype", datatype)
    return datatype


@checked(_CHECKS)
def export_xliff_targets(
    documents: Mapping[str, BaseStructure], filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """Write one XLIFF 1.2 file holding the documents one after another, in
    the mapping's order; each gives its own ``file`` elements."""
    prepared = _prepared_targets(documents, resolve_placeholders)
    _export_xliff_targets(prepared, filepath, group_by_resource, None, _id_memory(pair[1] for pair in _mapping_items(documents)))


@checked_coroutine(_CHECKS)
async def export_xliff_async(
    document: Structure, filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """``export_xliff`` on a worker thread; cancelling the await stops it and leaves no file."""
    await run_cancellable_export(
        partial(export_xliff_cancellable, document, filepath, group_by_resource, resolve_placeholders)
    )



def export_xliff_cancellable(
    document: Structure, filepath: object, group_by_resource: bool, resolve_placeholders: bool, cancellation: Any
) -> None:
    """``export_xliff`` stopped, with no file, once ``cancellation`` is set."""
    settle_stream_header(document)
    try:
        if _engine_export(document, filepath, resolve_placeholders, cancellation, group_by_resource):
            return
    except AsyncExportCancelled:
        return
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
    _export_xliff(prepared, filepath, group_by_resource, cancellation, _id_memory((document,)))


@checked_coroutine(_CHECKS)
async def export_xliff_targets_async(
    documents: Mapping[str, BaseStructure], filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """``export_xliff_targets`` on a worker thread; cancelling the await stops it and leaves no file."""
    await run_cancellable_export(
        partial(export_xliff_targets_cancellable, documents, filepath, group_by_resource, resolve_placeholders)
    )


def export_xliff_targets_cancellable(
    documents: Mapping[str, BaseStructure], filepath: object, group_by_resource: bool, resolve_placeholders: bool,
    cancellation: Any,
) -> None:
    """``export_xliff_targets`` stopped, with no file, once ``cancellation`` is set."""
    _export_xliff_targets(
        _prepared_targets(documents, resolve_placeholders), filepath, group_by_resource, cancellation,
        _id_memory(pair[1] for pair in _mapping_items(documents)),
    )


@checked(_CHECKS)
def export_xliff_from_json(source_json: object, target_xliff: object, *, resolve_placeholders: bool = True) -> None:
    """Convert a native JSON document file to XLIFF 1.2, reading its units as they are written."""
    export_xliff(_stream_json(source_json), target_xliff, resolve_placeholders=resolve_placeholders)


@checked_coroutine(_CHECKS)
async def export_xliff_from_json_async(
    source_json: object, target_xliff: object, *, resolve_placeholders: bool = True
) -> None:
    """``export_xliff_from_json`` on a worker thread; the file is opened there too."""

    def work(cancellation: Any) -> None:
        document = _stream_json(source_json)
        try:
            if _engine_export(document, target_xliff, resolve_placeholders, cancellation):
                return
        except AsyncExportCancelled:
            return
        prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True)
        _export_xliff(prepared, target_xliff, False, cancellation)

    await run_cancellable_export(work)
