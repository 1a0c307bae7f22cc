"""XLIFF and TMX originals regenerated with a document's translations.

The engine's scanner finds every ``trans-unit`` (XLIFF 1.2), ``unit``
(XLIFF 2, one reader unit per segment) or ``tu`` (TMX) and the places where
its targets go; each translation is spliced into the original's bytes there
and everything else is copied as it stands. The unit id of each record is
the one the format's reader gave it: the reader itself runs over the
original beside the scan, one reader unit per record, so ids for records
without an id, repeated ids and the like are never worked out a second time
here. A record takes a translation only from a unit read from its own
source text (its inline codes compared as codes, however their markup is
spelt): an id made from a record's position (a TMX ``tu`` without a
``tuid``) or kept while the source changed names another text's unit, so
such a record finds the unit of its text, and is left as it is, and told,
when the document has none.
"""

from __future__ import annotations

import contextlib
import functools
import html
import importlib
import re
from collections.abc import Iterator
from dataclasses import replace
from typing import Any

from lxml import etree

from tesra.core.checks import path_text, shown
from tesra.core.errors import encode_error, naming_file, xml_error
from tesra.core.locale_tags import locale_choice, locale_keys, locale_match_rank
from tesra.core.po_keys import PO_MSGCTXT, TESRA_UNIT_ID
from tesra.core.untranslated import (
    RELATED_DIFFER, UNCARRIED, UNTRACED, UNWRITABLE, CodesUntraced, OtherSource, Undecided, Untranslated,
)
from tesra.data.structure import (
    BaseStructure, CodePart, Data, StreamingStructure, TextPart, TranslationStatus, UnitMap,
)
from tesra.data.tag_types import TieData, TieType
from tesra.exporters._interchange_codes import (
    CLOSED_BEFORE_OPENED, CodeAdded, CodeMismatch, SourceMismatch, closes_before_opening, code_refs,
    original_target_parts, shown_code,
)
from tesra.exporters._segments import chosen_parts, code_content, escape_attribute, fill_content
from tesra.exporters.tmx import segment_markup, segment_spells
from tesra.exporters.regen.code_traces import (
    came_without_codes, codes_lost, holds_codes, holds_tokens, may_hold_tokens, source_codes_held, spelt_placeholders,
    tokened_message, tokened_source, tokens_spell, traced_parts, unspelt_reason, why_left,
)
from tesra.exporters.regen.language_files import joined_languages
from tesra.exporters._code_text import plural_only_placeholders
from tesra.exporters.regen.provider import (
    UnitProvider, answers_locale, collector_paused_for, engine_errors_naming, legacy_target_locale, locale_key,
    replacement_status, same_locale, target_for, tokens_kept, translated_elsewhere, unit_replacement,
)
from tesra.exporters.regen.xml_rewrite import check_xml_text, xml_carries
from tesra.exporters.regen.pairing import SecondKeyPairing
from tesra.exporters.regen.unit_store import Recording
from tesra.exporters.regen.xml_splice import (
    Splice, escape_text, range_text, record_identities, record_sources, spliced_output,
)
from tesra.io.atomic import raise_if_cancelled
from tesra.io.inputs import check_regular_file
from tesra.parsers.tmx.tags import TmxTagParser
from tesra.parsers.xliff.tags import XliffTagParser

__all__ = ["regen_tmx_file", "regen_xliff_file"]

# Child elements of these local names, in any namespace or none.
# The namespace inline codes are built in before they are written with the
# target's prefix (the declaration itself is never written).
_CODE_NS = "urn:tesra:regen-codes"
_NAMESPACE_DATA = "tesra:xml-namespaces\n"
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"
_SCAN_BATCH = 512
# A stream that cannot be read again is recorded for the pairing by a second
# key where its first unit came through a catalogue (its entries keep no
# codes, so its translations are paired over the whole document); a stream
# of units that keep their codes pays nothing.
_CATALOGUE_STREAM = Recording(first=came_without_codes)
# A prefix an element's or attribute's name is written with.
_PREFIX_USE = re.compile(r"(?:<|\s)([A-Za-z_][\w.-]*):[A-Za-z_][\w.-]*(?=[\s/>=])")
# Reads a target's or segment's own content, to tell whether a translation holds what it holds.
# The content is a piece of an original its reader took whole, so it is read
# within the same limits: codes nested past a few hundred levels, or a text
# of many megabytes, that the reader accepted are no fault here.
_SEGMENT_PARSER = etree.XMLParser(
    resolve_entities=False, no_network=True, load_dtd=False, huge_tree=True, remove_blank_text=False
)

Structure = BaseStructure | StreamingStructure


def _mismatch(label: str, path: str) -> str:
    return (
        f"{label} file {shown(path)} could not be regenerated: its records do not "
        "line up with the units its reader gives"
    )


# -- target payloads -------------------------------------------------------------------


def _append_text(parent: Any, last_child: Any, value: str) -> Any:
    if last_child is None:
        parent.text = (parent.text or "") + value
    else:
        last_child.tail = (last_child.tail or "") + value
    return last_child


def _code_namespace(tie: Any, prefix: str) -> str | None:
    """The namespace ``prefix`` named where the code was read, or None."""
    data = tie.attribute_data
    if type(data) is not str or not data.startswith(_NAMESPACE_DATA):
        return None
    for line in data[len(_NAMESPACE_DATA):].splitlines():
        declared, equals, uri = line.partition("=")
        if declared == prefix and equals and uri:
            return uri
    return None


def _attribute_names(tie: Any) -> tuple[dict[str, str], dict[str, str]] | None:
    """Each attribute's name as lxml sets it (a prefixed one, ``xml:space``
    or ``fs:fs``, in its namespace) mapped to its key, and the prefixes
    (other than ``xml``) the names use; None when a prefix names no
    namespace where the code was read."""
    names: dict[str, str] = {}
    prefixes: dict[str, str] = {}
    for key in tie.attributes:
        name = str(key)
        prefix, _, local = name.rpartition(":")
        if prefix:
            uri = _XML_NAMESPACE if prefix == "xml" else _code_namespace(tie, prefix)
            if uri is None:
                return None
            if prefix != "xml":
                prefixes[prefix] = uri
            name = f"{{{uri}}}{local}"
        names[name] = key
    return names, prefixes


def _code_element(tie: Any, wrapper: Any, prefixes: dict[str, str]) -> Any:
    """The code's element under the name and prefix it was read with: a code
    of no prefix or the target's own stands in the target's namespace,
    another prefix declares its namespace on the element, as do the prefixes
    of its attributes (a declaration the target already holds is dropped
    where the element is placed); None when it cannot be written."""
    prefix, _, local = (tie.original_name or "").rpartition(":")
    if not local:
        return None
    try:
        if not prefix or prefix == wrapper.prefix:
            namespace = etree.QName(wrapper).namespace
            return etree.Element(etree.QName(namespace, local) if namespace else local, nsmap=prefixes or None)
        uri = _code_namespace(tie, prefix)
        if uri is None:
            return None
        return etree.Element(etree.QName(uri, local), nsmap={**prefixes, prefix: uri})
    except ValueError:
        return None


def _inline_placeholder(tie: Any, wrapper: Any) -> Any:
    attributes = _attribute_names(tie)
    element = None if attributes is None else _code_element(tie, wrapper, attributes[1])
    if element is not None:
        try:
            for name, key in attributes[0].items():
                element.set(name, str(tie.attributes[key]))
        except ValueError:
            element = None
    if element is not None:
        # A sub inside the code's content stands in the code's namespace.
        namespace = etree.QName(element).namespace
        fill_content(element, code_content(tie), etree.QName(namespace, "sub") if namespace else "sub")
        return element
    namespace = etree.QName(wrapper).namespace
    element = etree.Element(etree.QName(namespace, "ph") if namespace else "ph")
    element.set("id", tie.id)
    return element


def _role(tie: Any) -> str:
    return str(getattr(tie.type, "value", tie.type)).rpartition(".")[2]


def _replace_xml_payload(element: Any, value: str, parts: Any, tag_map: Any) -> None:
    """Fill ``element`` with the parts (text, and inline codes from ``tag_map``), or ``value``.

    A code pair written as one element around its content (``g``, ``pc``,
    ``mrk``: the open and the close code carry the same element name) is
    rebuilt as that element holding the parts between them; other codes
    (``bpt``/``ept``, ``x``, ``ph`` …) are elements of their own.
    """
    if not parts:
        del element[:]
        element.text = value
        return
    tail = element.tail
    for child in list(element):
        element.remove(child)
    element.text = None
    closing = {
        tie.pair_id: tie.original_name for tie in tag_map.values() if _role(tie) == "close"
    }
    parent, last = element, None
    # (parent, last child, pair id) of every wrapping element open at this point
    opened: list[tuple[Any, Any, Any]] = []
    count = 0
    for part in parts or ():
        count += 1
        if type(part) is TextPart:
            last = _append_text(parent, last, part.value)
        elif type(part) is CodePart:
            tie = tag_map.get(part.ref)
            if tie is None:
                continue
            role = _role(tie)
            if role == "close" and opened and opened[-1][2] == tie.pair_id:
                wrapper = parent
                parent, last, _ = opened.pop()
                last = wrapper
                continue
            if role == "close" and tie.pair_id is not None and any(pair == tie.pair_id for _, _, pair in opened):
                raise CodeMismatch("the translation's inline code pairs written as one element do not nest")
            code = _inline_placeholder(tie, element)
            parent.append(code)
            if role == "open" and tie.pair_id and closing.get(tie.pair_id) == tie.original_name:
                code.text = None
                opened.append((parent, code, tie.pair_id))
                parent, last = code, None
            else:
                last = code
        else:
            raise TypeError(f"segment part must be a TextPart or CodePart; got {type(part).__name__}")
    if count == 0:
        element.text = value
    element.tail = tail


def _target_markup(unit: Data | None, locale: str | None, extending: bool = True) -> tuple[Any, Any]:
    """The parts and the tag map of the unit's target for ``locale`` (its
    per-locale markup, found as its text is, else the legacy target's), or
    no parts."""
    if unit is None:
        return (), {}
    if locale is not None:
        target = target_for(unit, locale, extending)
        if target is not None and target.tags is not None:
            return target.tags.parts, target.tags.tag_map
    tags = unit.tags
    if tags is not None:
        return tags.target_parts, tags.target_tag_map
    return (), {}


def _check_payload(replacement: str, parts: Any, label: str, path: str) -> None:
    check_xml_text(replacement, label, path)
    for part in parts or ():
        if type(part) is TextPart:
            check_xml_text(part.value, label, path)


# The inline elements of each original's format, and whether a code read from
# one of its files names itself as the format does (XLIFF by an ``id``, a
# closing XLIFF 2 code by a ``startRef``; TMX by no ``id``). The engine holds
# the same tables for the check of ``_names_source_codes``.
_XLIFF1_CODES = frozenset({"g", "x", "bx", "ex", "bpt", "ept", "ph", "it", "mrk", "sub"})
_XLIFF2_CODES = frozenset({"pc", "ph", "sc", "ec", "sm", "em", "mrk"})
_TMX_CODES = frozenset({"bpt", "ept", "ph", "it", "ut", "hi", "sub"})
_CODES_OF = {"xliff1": _XLIFF1_CODES, "xliff2": _XLIFF2_CODES, "tmx": _TMX_CODES}
_UNNAMED = frozenset({"mrk", "sub"})
_XLIFF_NAMESPACES = {"xliff1": "urn:oasis:names:tc:xliff:document:1.2", "xliff2": "urn:oasis:names:tc:xliff:document:2.0"}  # XLIFF elements that may carry no id


def _local(tie: Any) -> str:
    """The local part of the element name a code was read as ("" for none)."""
    name = tie.original_name or ""
    return name.rpartition(":")[2] if ":" in name else name


def _of_format(tie: Any, shape: str, attributes: Any = None) -> bool:
    """Whether ``tie`` is a code as the original's format names one
    (``attributes``: its attributes, when the caller has read them)."""
    name = _local(tie)
    if name not in _CODES_OF[shape]:
        return False
    if attributes is None:
        attributes = tie.attributes
    if shape == "tmx":
        return "id" not in attributes
    # TMX names its codes by ``i`` and ``x``; an XLIFF code by ``id``, or by nothing.
    return "id" in attributes or "startRef" in attributes or name in _UNNAMED or not (
        "i" in attributes or "x" in attributes)


def _goes_unnamed(tie: Any, local: str) -> bool:
    """Whether an XLIFF code of the element ``local`` may be written with no
    id: a marker, a ``sub``, or the end of an element written around its
    content (its start names it). A code of no id that must have one (a
    memory's ``ph`` without ``x``) is no code of the original's own."""
    return local in _UNNAMED or local in _WRAPPING and _role(tie) == "close"


def _all_of_format(tag_map: Any, shape: str) -> bool:
    """Whether every code of ``tag_map`` is of the original's format
    (``_of_format``): the engine tells for the codes it reads."""
    of_format = _engine_codes_of_format()(tag_map, shape)
    if of_format is not None:
        return of_format
    for tie in tag_map.values():
        if not _of_format(tie, shape):
            return False
    return True


# The attributes a code of each format is named by, in the order they are asked.
_NAMED_BY = {"xliff1": ("id",), "xliff2": ("startRef", "id"), "tmx": ("i", "x")}


@functools.cache
def _engine_codes_named() -> Any:
    return _native()._codes_named


@functools.cache
def _engine_codes_of_format() -> Any:
    return _native()._codes_of_format


@functools.cache
def _engine_read_from_content() -> Any:
    return _native()._read_from_content


def _names_source_codes(source_map: Any, markup: str, shape: str) -> bool:
    """Whether the original's source content ``markup`` names each source
    code of the unit as the unit names it: codes read from the original
    itself. A translation read from another file (a TMX made from an XLIFF,
    another tool's XLIFF) names its codes otherwise. The engine tells for
    the codes it reads; the host's rules answer for the rest."""
    named = _engine_codes_named()(source_map, markup, shape)
    return _named_as_read(source_map, markup, shape) if named is None else named


# A start tag's name, and an attribute spelt ``key="value"`` (either quote).
_START_TAG = re.compile(r"""<([^\s/>!?][^\s/>]*)((?:[^<>"']|"[^"]*"|'[^']*')*)""")
_SPELT_ATTRIBUTE = re.compile(r"""\s([^\s=<>/]+)=(?:"([^"]*)"|'([^']*)')""")


def _markup_index(markup: str) -> tuple[set[str], set[str]]:
    """The names of the elements of ``markup`` and each attribute of theirs
    spelt ``key="value"`` (as ``key="value``, either quote): read once, so
    that naming every code of a unit is one lookup each."""
    names: set[str] = set()
    spelt: set[str] = set()
    for match in _START_TAG.finditer(markup):
        names.add(match[1])
        for attribute in _SPELT_ATTRIBUTE.finditer(match[2]):
            double = attribute[2]
            spelt.add(f"{attribute[1]}='{attribute[3]}" if double is None else f'{attribute[1]}="{double}')
    return names, spelt


def _named_as_read(source_map: Any, markup: str, shape: str) -> bool:
    """``_names_source_codes`` told by the host."""
    codes, named_by, tmx = _CODES_OF[shape], _NAMED_BY[shape], shape == "tmx"
    index = None
    for tie in source_map.values():
        if index is None:
            index = _markup_index(markup)
        names, spelt = index
        name = tie.original_name
        if name not in codes and (not name or name.rpartition(":")[2] not in codes) or name not in names:
            return False
        attributes = tie.attributes  # made anew on each reading
        for key in named_by:
            value = attributes.get(key)
            if value:
                # A whole attribute name: ``id="1"`` is not found as ``rid="1"``.
                if f'{key}="{value}' not in spelt and f"{key}='{value}" not in spelt:
                    return False
                break
        else:
            # Named by none of the format's attributes: by none of the other's
            # either, and only where the format lets the element go unnamed.
            if "i" in attributes or "x" in attributes or not tmx and not (
                    "id" in attributes or "startRef" in attributes or _goes_unnamed(tie, name.rpartition(":")[2])):
                return False
        if tmx and "id" in attributes:
            return False
    return True


def _source_codes(markup: str, shape: str, prefix: str, known: dict[str, str] | None = None) -> tuple[list, dict]:
    """The parts and codes of the original's source content ``markup``
    (``known``: the namespace of each prefix it leans on, where known)."""
    _, tag_map, parts = _parsed_source(markup, shape, prefix, known)
    return parts or [], tag_map or {}


# The record's source read last and what it was read into: a record's
# source is asked for by its look-up, the check of its codes and its
# payload in turn, and read once for them all. (Nothing read is changed by
# those who ask for it.)
_last_parsed: list[Any] = [None]


# The engine's reader of an XLIFF source's inline content, made for a regeneration.
_inline_readers: list[Any] = [None]


def _inline_reader() -> Any:
    reader = _inline_readers[0]
    if reader is None:
        reader = _inline_readers[0] = _native()._XliffInlineReader()
    return reader


def _parsed_source(markup: str, shape: str, prefix: str,
                   known: dict[str, str] | None = None) -> tuple[str, Any, Any]:
    """(text, codes, parts) of the original's source content ``markup``."""
    key = (markup, shape, prefix, tuple(sorted(known.items())) if known else None)
    last = _last_parsed[0]
    if last is not None and last[0] == key:
        return last[1]
    read, keys = _read_source(markup, shape, prefix, known)
    _last_parsed[0] = (key, read, keys)
    return read


def _parsed_keys(read: tuple[str, Any, Any]) -> tuple[str, str, str, str]:
    """``_parts_key`` of a source ``_parsed_source`` just gave (``read``):
    the engine's where it read the source."""
    last = _last_parsed[0]
    if last is not None and last[1] is read and last[2] is not None:
        return last[2]
    return _parts_key(read[2], read[1] or {})


def _read_source(markup: str, shape: str, prefix: str,
                 known: dict[str, str] | None) -> tuple[tuple[str, Any, Any], tuple[str, str, str, str] | None]:
    """(text, codes, parts) of ``markup``, and their ``_parts_key`` where the engine read it."""
    if shape == "tmx":
        start, end, parser = "<seg>", "</seg>", TmxTagParser()
    else:
        start, end = _wrapper_tags(markup, prefix, known)
        if prefix:
            # Codes under the target's prefix are the format's own.
            start = start.replace(f'xmlns:{prefix[:-1]}="{_CODE_NS}/{prefix[:-1]}"',
                                  f'xmlns:{prefix[:-1]}="{_XLIFF_NAMESPACES[shape]}"')
        # The engine reads it as the tag parser would, where it can tell.
        read = _inline_reader().read(start + markup + end)
        if read is not None:
            return read[:3], read[3]
        parser = XliffTagParser()
    try:
        element = etree.fromstring(start + markup + end, _SEGMENT_PARSER)
    except etree.XMLSyntaxError:
        raise CodeMismatch("the original's source could not be read for its inline codes") from None
    return parser.parse_fast(element), None


def _original_codes(
    unit: Data, text: str, parts: list, tag_map: Any, shape: str, prefix: str, source: Any, named: bool,
    source_declared: Any = None,
) -> tuple[list, Any, Any, Any]:
    """The parts and codes of the unit's translation ``text`` to write: its
    own when they were read from the original, else the original unit's
    own codes (element, id, attributes and content) each of its codes
    stands for, by the source code it names. ``source()``: the original
    unit's source content, or None (``source_declared()``: its start tag's
    declarations, see ``_source_declarations``); ``named``: the engine found the unit's
    source codes named there as the unit names them (else it is looked at
    here). The third item: the codes those written are drawn from (the
    original's, or the translation's own), and the fourth the original's
    source codes, for ``_check_written``."""
    tags = unit.tags
    source_map = tags.source_tag_map if tags is not None else {}
    markup = None
    if named:
        own = True
    elif source_map:
        # Codes read from the original name its source codes; its target's
        # are of its format alike.
        markup = source()
        own = markup is not None and _names_source_codes(source_map, markup, shape)
    else:
        own = _all_of_format(tag_map, shape)
    if own and not source_map:
        # The unit names no source code: the translation's codes, written as
        # they stand, are checked against the original's source codes all the
        # same (a source of plain text holds none of them).
        if markup is None:
            markup = source() or ""
        held = (_source_codes(markup, shape, prefix, _source_namespaces(markup, {}, source_declared))[1]
                if "<" in markup else {})
        return parts, tag_map, tag_map, held
    if own and _all_of_format(tag_map, shape):
        return parts, tag_map, tag_map, source_map
    if own:
        # The original's own source codes beside a translation whose codes
        # another format names (taken from another file's unit): each stands
        # for the source code of its role the same value names.
        original_parts, original_map = tags.source_parts, source_map
    else:
        if markup is None:
            markup = source() or ""
        original_parts, original_map = (
            _source_codes(markup, shape, prefix, _source_namespaces(markup, source_map, source_declared))
            if markup else ([], {}))
    extra: dict[str, Any] = {}
    # A code the source does not have is no code of the original's: one
    # standing alone has nothing of the original's to be written as, and
    # leaves the unit (``_untied``) as it does from the original's own
    # format; a marker of the text is written as one, and so is an XLIFF 2
    # code point (a character, which a translation may hold where its
    # source has none), and, in TMX, a pair in TMX's own elements. (A
    # reference to no code is written as nothing.)
    try:
        parts = original_target_parts(
            unit.source, tags.source_parts if tags is not None else [], source_map, text,
            [part for part in parts if type(part) is not CodePart or part.ref in tag_map], tag_map,
            original_parts, original_map, nested=False, extra=extra,
            keeps=lambda tie: _is_marker(tie, shape) or _is_character(tie, shape)
            or shape == "tmx" and _role(tie) != "standalone",
        )
    except SourceMismatch:
        if shape != "tmx":
            raise
        # Codes of another unit: TMX's writer writes them in its own elements.
        return parts, tag_map, tag_map, original_map
    codes = {ref: original_map[ref] for ref in code_refs(parts, original_map)}
    for ref, tie in extra.items():
        # A pair of its own, beside the original's pairs (a marker, an
        # annotation the translator may add, among them).
        codes[ref] = replace(tie, pair_id=None if tie.pair_id is None else f"+{tie.pair_id}")
    return parts, codes, original_map, original_map


# A code's attributes as its slot holds them, read without making them (a
# compact form: the names, then their values).
_HELD_ATTRIBUTES = TieData._tesra_slot_readers_["attributes"]  # type: ignore[attr-defined]


def _code_name(tie: Any) -> tuple:
    """A code as its file names it across a unit: the code its element
    writes (``_SAME_CODE``), whether it stands alone or is an end of a pair
    (not its kind, which a ``ctype`` sets) and the first attribute naming it."""
    held = _HELD_ATTRIBUTES(tie)
    if type(held) is tuple:
        names = held[0]
        value = held[names.index("startRef") + 1] if "startRef" in names else None
        if not value and "id" in names:
            value = held[names.index("id") + 1]
        if not value and "x" in names:
            value = held[names.index("x") + 1]
    else:
        value = held.get("startRef") or held.get("id") or held.get("x") if held else None
    local = (tie.original_name or "").rpartition(":")[2]
    return _SAME_CODE.get(local, local), (_ROLES.get(tie.type) or _role(tie)) == "standalone", value or None


# Elements that write the same code as another of their format: a span of
# text as its two ends (``bx``/``ex``, ``sc``/``ec``) or as one element
# around it (``g``, ``pc``); neither holds the original's own markup, which
# a ``bpt``/``ept`` pair or a ``ph`` holds, so no element of the one kind
# stands for a code of the other.
_SAME_CODE = {"bx": "g", "ex": "g", "sc": "pc", "ec": "pc"}


# The markers of each format: annotations of the text (a term, a comment),
# which a translator may keep or add where the source has none.
_MARKERS = {"xliff1": frozenset({"mrk"}), "xliff2": frozenset({"mrk", "sm", "em"}), "tmx": frozenset()}


def _is_marker(tie: Any, shape: str) -> bool:
    return _local(tie) in _MARKERS[shape] and _of_format(tie, shape)


def _is_character(tie: Any, shape: str) -> bool:
    """Whether ``tie`` is an XLIFF 2 code point (``<cp hex="..."/>``, a
    character XML cannot hold) written into an XLIFF 2 original: character
    data, no code of the original's markup."""
    return shape == "xliff2" and _local(tie) == "cp" and "hex" in tie.attributes


# The attribute each inline element of a format must carry to name itself,
# by its local name ("startRef" stands for a closing XLIFF 2 code's id).
_REQUIRED_ID = {
    "xliff1": dict.fromkeys(("g", "x", "bx", "ex", "bpt", "ept", "ph", "it"), "id"),
    "xliff2": {**dict.fromkeys(("pc", "ph", "sc", "sm", "mrk"), "id"), "ec": "startRef", "em": "startRef"},
    "tmx": {},  # TMX's writer numbers pairs itself
}
# Codes that stand alone by nature: either end of a pair kept apart.
_LONE_ENDS = frozenset({"it"})


def _code_role(tie: Any, local: str) -> str:
    """A code's role, a marker's ends (``sm``/``em``) read as the pair they are."""
    return _MARKER_ENDS.get(local) or _ROLES.get(tie.type) or _role(tie)


def _pair_of(tie: Any, local: str, role: str, attributes: Any) -> Any:
    """The pair a code is an end of, or None when it stands alone."""
    if role == "standalone" or local in _LONE_ENDS or (attributes is not None and attributes.get("isolated") == "yes"):
        return None
    return tie.pair_id


def _required_id(tie: Any, local: str, role: str, required: dict) -> tuple[str | None, Any, Any]:
    """(the attribute the format names the code by, its value, the code's
    attributes); no attribute where the format requires none, or where the
    code is the end tag of one element written around its content."""
    key = required.get(local)
    attributes = tie.attributes if key is not None or local in _ISOLABLE else None
    if key is None or role == "close" and local in _WRAPPING:
        return None, None, attributes
    return key, attributes.get(key) or (attributes.get("id") if key == "startRef" else None), attributes


def _shared_ids(codes: Any, shape: str) -> dict[str, int]:
    """How many codes or pairs of ``codes`` (the original's source codes)
    have each id that more than one has: so many may have it again. Pairs
    the readers pair by that very id (``bpt``/``ept`` sharing theirs) are
    one pair to the readers, counted here by their ends."""
    required = _REQUIRED_ID[shape]
    owners: dict[str, set] = {}
    ends: dict[tuple, list[int]] = {}  # of each pair with an id: its opening and closing codes named by it
    for ref, tie in codes.items():
        local = _local(tie)
        if local not in required:
            continue
        role = _code_role(tie, local)
        _, value, attributes = _required_id(tie, local, role, required)
        if value:
            pair = _pair_of(tie, local, role, attributes)
            if pair is None:
                owners.setdefault(value, set()).add(ref)
            else:
                ends.setdefault((value, pair), [0, 0])[role != "open"] += 1
    counts = {value: len(owned) for value, owned in owners.items()}
    for (value, _), (opens, closes) in ends.items():
        counts[value] = counts.get(value, 0) + max(opens, closes)
    return {value: count for value, count in counts.items() if count > 1}


def _check_written(parts: Any, codes: Any, shape: str, known: Any = None, source: Any = None) -> None:
    """Refuses (``CodeMismatch``) the parts and codes about to be written for
    a changed translation when the original's format cannot hold them as
    the translation gives them: a code written twice, a ``sub`` outside any
    code, a pair written twice, closed before it opens, or missing an end
    (one ``known`` holds, or the end of a code written as one element around
    its content), an id the format requires missing, or used by more codes
    than use it in the original's source codes ``source`` (an id the source
    itself shares may be written again as it shares it). Where ``known`` is
    ``codes`` (a translation's own codes, named as the original's format
    names them, written as they stand) and ``source`` is given (empty where
    the source holds no code), a code whose name names none of them as a
    code of its kind (a code the source lacks, an XLIFF end naming another
    pair) is refused too, and so is an end of an XLIFF pair of the source
    the translation holds alone
    (``_as_the_source_holds``). TMX numbers its pairs itself: there a code
    standing alone is named by its ``x``, and a pair by nothing."""
    own = known is codes and source is not None
    named: list[Any] = []  # of a translation's own codes: each one its format names
    unnamed: list[Any] = []  # of a memory's own codes: each standing alone that no ``x`` names
    unpaired: list[Any] = []  # of its own codes: an end its reader found no partner for (or told apart)
    written: dict[Any, list] = {}  # each pair's ends, in order, by the pair and its time
    again: dict[Any, int] = {}  # of a pair opened again once closed (ends sharing an id): its times
    seen: set = set()
    ids: dict[str, Any] = {}  # each id and the code, or pair, that has it
    shared: dict[str, set] | None = None  # of an id given more than once: each code or pair that has it
    markers: dict[str, list] = {}  # each XLIFF 2 marker's ends, by its id
    required = _REQUIRED_ID[shape]
    marker_names = _MARKERS[shape]
    for part in parts:
        if type(part) is not CodePart:
            continue
        ref = part.ref
        tie = codes.get(ref)
        if tie is None:
            continue
        if ref in seen:
            raise CodeMismatch(f"the translation's inline code {shown_code(tie)} stands in it more than once")
        seen.add(ref)
        local = _local(tie)
        if local == "sub":
            raise CodeMismatch("the translation holds a 'sub' outside any inline code, where the format has none")
        role = _code_role(tie, local)
        key, value, attributes = _required_id(tie, local, role, required)
        pair = _pair_of(tie, local, role, attributes)
        if own and shape == "tmx":
            if role == "standalone":
                (named if tie.attributes.get("x") else unnamed).append(tie)
        elif own and not (local in marker_names and _is_marker(tie, shape)):
            if value:
                named.append(tie)
            if role != "standalone" and pair is None and local not in _LONE_ENDS:
                unpaired.append(tie)
        if pair is not None:
            pair = (pair, again.get(pair, 0))
            ends = written.setdefault(pair, [])
            if len(ends) == 2 and role == "open" and _code_role(ends[0], _local(ends[0])) == "open":
                # Another pair of ends the readers pair by the same id.
                again[pair[0]] = pair[1] + 1
                pair = (pair[0], pair[1] + 1)
                ends = written.setdefault(pair, [])
            if ends:
                if _code_role(ends[0], _local(ends[0])) == role or len(ends) > 1:
                    raise CodeMismatch(f"the translation's inline code {shown_code(tie)} stands for an end of a "
                                       "pair another code stands for")
                if role == "open":
                    raise CodeMismatch(CLOSED_BEFORE_OPENED)
            ends.append(tie)
        if key is None:
            continue
        if not value:
            raise CodeMismatch(f"the translation's inline code {shown_code(tie)} has no {key}, which the format "
                               "requires")
        owner = ref if pair is None else pair
        if ids.setdefault(value, owner) != owner:
            if shared is None:
                shared = {}
                allowed = _shared_ids(source or {}, shape)
            owners = shared.setdefault(value, {ids[value]})
            owners.add(owner)
            if len(owners) > allowed.get(value, 1):
                raise CodeMismatch(f"two of the translation's inline codes have the {key} {value!r}")
        if local in _MARKER_ENDS and shape == "xliff2":
            markers.setdefault(value, []).append(tie)
    if markers:
        _check_marker_ends(markers, source or {})
    lone = [ends[0] for ends in written.values() if len(ends) == 1]
    if named or unpaired:
        _as_the_source_holds(named, unpaired + lone, source)
    if unnamed:
        _unnamed_as_the_source_holds(unnamed, named, source)
    if not lone:
        return
    known = codes if known is None else known
    ends_of: dict[Any, int] = {}  # how many ends each pair has where the codes come from
    for tie in known.values():
        if (tie.pair_id, 0) in written and _code_role(tie, _local(tie)) != "standalone":
            ends_of[tie.pair_id] = ends_of.get(tie.pair_id, 0) + 1
    for end in lone:
        wrapping = _local(end) in _WRAPPING
        if ends_of.get(end.pair_id, 1) > 1 or wrapping:
            opens = _code_role(end, _local(end)) == "open"
            which = "opens a pair it never closes" if opens else "closes a pair it never opens"
            raise CodeMismatch(f"the translation's inline code {shown_code(end)} {which}")


def _as_the_source_holds(named: list, alone: list, source: Any) -> None:
    """Refuses (``CodeAdded``, ``CodeMismatch``) a translation's own codes
    (see ``_check_written``) where a code its format names (``named``) is
    none the source ``source`` holds under that name as a code of its kind
    (``_code_name``), or an end standing ``alone`` (or said to be isolated)
    is an end of a pair the source holds both ends of: a code the source
    lacks, whether standing alone or a pair, a ``g`` where the source holds
    a ``bpt``/``ept`` pair of the original's markup, an end naming another
    pair than its partner's, a pair left open or closed without its start,
    as a translation of any other file is refused (``original_target_parts``)."""
    names = {_code_name(tie) for tie in source.values()}
    for tie in named:
        if _code_name(tie) not in names:
            raise CodeAdded(f"the translation's inline code {shown_code(tie)} is not one of the source's codes")
    if not alone:
        return
    ends: dict[Any, int] = {}
    for tie in source.values():
        if tie.pair_id is not None:
            ends[tie.pair_id] = ends.get(tie.pair_id, 0) + 1
    whole = {_code_name(tie) for tie in source.values() if ends.get(tie.pair_id, 0) > 1}
    for end in alone:
        if _code_name(end) in whole:
            opens = _code_role(end, _local(end)) == "open"
            which = "opens a pair it never closes" if opens else "closes a pair it never opens"
            raise CodeMismatch(f"the translation's inline code {shown_code(end)} {which}")


def _unnamed_as_the_source_holds(unnamed: list, named: list, source: Any) -> None:
    """Refuses (``CodeAdded``) a memory's translation holding more codes
    standing alone that no ``x`` names (``unnamed``, a ``ph`` of its own
    markup) of an element than the source ``source`` holds of it beside
    those the translation's codes of an ``x`` (``named``) stand for: one
    of them is a code the source lacks. Each is the source's of its
    element and content first (the translator may have moved it), then of
    its element alone (a tool may write a target's code without the
    source's ``x``); the one left over is named."""
    taken = {(_local(tie), tie.attributes.get("x")) for tie in named}
    held: dict[str, list[str | None]] = {}
    for tie in source.values():
        if _role(tie) == "standalone" and (_local(tie), tie.attributes.get("x")) not in taken:
            held.setdefault(_local(tie), []).append(tie.original_text)
    left = []
    for tie in unnamed:
        contents = held.get(_local(tie))
        if contents and tie.original_text in contents:
            contents.remove(tie.original_text)
        else:
            left.append(tie)
    for tie in left:
        contents = held.get(_local(tie))
        if not contents:
            raise CodeAdded(f"the translation's inline code {shown_code(tie)} is not one of the source's codes")
        contents.pop()


def _check_marker_ends(markers: dict[str, list], source: Any) -> None:
    """Refuses an XLIFF 2 marker's start (``sm``) written without the end
    (``em``) naming it, or an end naming no start, where the original's
    source codes ``source`` do not hold that end alone as well (a marker
    may span the segments of a unit: its ends are then each in a segment
    of its own)."""
    alone = None
    for value, ends in markers.items():
        if len(ends) != 1:
            continue
        if alone is None:
            held: dict[str, set] = {}
            for tie in source.values():
                local = _local(tie)
                if local in _MARKER_ENDS:
                    role = _code_role(tie, local)
                    held.setdefault(_required_id(tie, local, role, _REQUIRED_ID["xliff2"])[1], set()).add(role)
            alone = {(value, roles.pop()) for value, roles in held.items() if len(roles) == 1}
        end = ends[0]
        role = _code_role(end, _local(end))
        if (value, role) not in alone:
            which = "opens a pair it never closes" if role == "open" else "closes a pair it never opens"
            raise CodeMismatch(f"the translation's inline code {shown_code(end)} {which}")


_ROLES = {tie_type: tie_type.value.rpartition(".")[2] for tie_type in TieType}
# Codes that may stand apart from their partner when they say so.
_ISOLABLE = frozenset({"sc", "ec"})


# Codes written as one element around their content.
_WRAPPING = frozenset({"g", "pc", "mrk"})
# The two ends of an XLIFF 2 marker, each an element of its own.
_MARKER_ENDS = {"sm": "open", "em": "close"}


# -- the key of a unit's source ----------------------------------------------------------


def unit_text_key(unit: Data) -> str:
    """The unit's source as read, what a record's source content is compared
    with (``content_keys``): its text, each inline code in it as its role and
    its content (``_code_key``), a placeholder found in its text as that
    text. A unit whose codes were lost on the way (another format kept none,
    or only their tokens) is its text without them."""
    tags = unit.tags
    parts = tags.source_parts if tags is not None else None
    if not parts:
        source = unit.source
        return _CODE_TOKEN.sub("", source) if "{TESRA_" in source else source
    return _unit_parts_key(parts, tags)[0]


def unit_loose_key(unit: Data) -> str | None:
    """The key a unit is found under as well, where its codes' content is
    another format's (``content_keys``): of a unit with codes, its text with
    each code as its role alone; of one read with its codes written into its
    text as markup (tags as text), that text without the markup, its
    references resolved; of a catalogue's entry holding tokens of codes,
    its tokened message (``_tokened_key``). None where it is the unit's key."""
    tags = unit.tags
    parts = tags.source_parts if tags is not None else None
    if parts and not all(type(part) is TextPart for part in parts):
        last = _last_loose_key[0]
        if last is not None and last[0] is unit and last[1] is parts and last[2] is source_codes_held(tags):
            return last[3]
        if holds_tokens(unit):
            # An entry of a catalogue of tokens: its tokened message tells
            # units of the same words apart where their codes stand elsewhere.
            loose = _TOKENED + tokened_message(unit)
        else:
            key, roles = _unit_parts_key(parts, tags)[:2]
            loose = None if roles == key else roles
        _last_loose_key[0] = (unit, parts, source_codes_held(tags), loose)
        return loose
    source = unit.source
    if "<" not in source and "&" not in source:
        return None
    stripped = _stripped(source)
    return None if stripped == source else stripped


# The unit whose keys were made last: its parts, its codes as held, their keys.
_last_unit_keys: list[Any] = [None]
# The unit of codes whose second key was made last (asked for by each step
# of its look-up): the unit, its parts, its codes as held, that key.
_last_loose_key: list[Any] = [None]


def _unit_parts_key(parts: Any, tags: Any) -> tuple[str, str, str, str]:
    """``_parts_key`` of a unit's source (``parts`` of ``tags``): a unit is
    asked for its keys by its look-up more than once in a row, and they are
    made once for it."""
    last = _last_unit_keys[0]
    if last is not None and last[0] is parts and last[1] is source_codes_held(tags):
        return last[2]
    keys = _parts_key(parts, tags.source_tag_map or {})
    # Held as read now: a compact form is kept made once the field is read.
    _last_unit_keys[0] = (parts, source_codes_held(tags), keys)
    return keys


def _forget_reads() -> None:
    """Forgets the sources and units read last (``_parsed_source``,
    ``_unit_parts_key``, ``unit_loose_key``, ``_traced_codes``,
    ``_writes_traced``): a unit the caller changed since is read again;
    and the engine's reader of sources, made again with the document
    model's classes as they are now."""
    _last_parsed[0] = _last_unit_keys[0] = _last_loose_key[0] = _last_traced[0] = _last_written[0] = None
    _inline_readers[0] = None


def _stripped(text: str) -> str:
    """``text`` without the tags of markup written into it, its references resolved."""
    return html.unescape(_MARKUP_TAG.sub("", text)) if "<" in text or "&" in text else text


def _code_key(tie: Any) -> str:
    """An inline code in a key: its role and its content between two NULs
    (characters no XML text holds)."""
    return f"\0{_role(tie)}\1{tie.original_text or ''}\0"


def _parts_key(parts: Any, tag_map: Any) -> tuple[str, str, str, str]:
    """(key, roles, flat, bare) of a source's parts: the key
    (``unit_text_key``); the same with each code as its role alone; its text
    with each code's content as text; its text alone."""
    key: list[str] = []
    roles: list[str] = []
    flat: list[str] = []
    bare: list[str] = []
    for part in parts:
        if type(part) is TextPart:
            key.append(part.value)
            roles.append(part.value)
            flat.append(part.value)
            bare.append(part.value)
            continue
        tie = tag_map.get(part.ref)
        if tie is None:
            continue  # a reference to no code stands for nothing
        if tie.original_name is None and str(getattr(tie.type, "value", tie.type)).startswith("placeholder."):
            # A placeholder found in the text is that text; the token of a
            # code lost on the way is nothing.
            text = tie.original_text or ""
            if not _CODE_TOKEN.fullmatch(text):
                key.append(text)
                roles.append(text)
                flat.append(text)
                bare.append(text)
            continue
        key.append(_code_key(tie))
        roles.append(f"\0{_role(tie)}\0")
        flat.append(tie.original_text or "")
    return "".join(key), "".join(roles), "".join(flat), "".join(bare)


# An inline code's token in a unit's text.
_CODE_TOKEN = re.compile(r"\{TESRA_(?:[0-9A-F]+_)?P[1-9][0-9]{0,19}\}")
# A tag of markup written into a unit's text.
_MARKUP_TAG = re.compile(r"<[A-Za-z_/!?][^<>]*>")


def content_keys(markup: str | None, shape: str, prefix: str) -> tuple[str, str, str, str]:
    """(key, roles, flat, bare) of a record's source content ``markup`` as
    the original holds it, its text as an XML parser reads it: the key of
    the unit read from it (``unit_text_key``); for a unit whose codes were
    read from another format (their content that format's), the same with
    each code as its role alone; for a unit that lost its codes on the way,
    its text with each code's content as text, and its text alone."""
    if not markup:
        return "", "", "", ""
    if "<" not in markup and "&" not in markup and "\r" not in markup:
        return markup, markup, markup, markup
    try:
        read = _parsed_source(markup, shape, prefix)
    except CodeMismatch:
        return markup, markup, markup, markup  # content that needs what the file declares around it: its bytes
    text, _, parts = read
    if not parts:
        return text, text, text, text
    return _parsed_keys(read)


# What a key of a tokened message starts with: no text of a source does.
_TOKENED = "\2"


def _tokened_key(markup: str, shape: str, prefix: str) -> str | None:
    """The record's source content ``markup`` as a catalogue written with
    tokens shows it (its tokened message, codes included), as a key; None
    where it cannot be read for its codes."""
    try:
        text, tag_map, parts = _parsed_source(markup, shape, prefix)
    except CodeMismatch:
        return None
    return _TOKENED + tokened_source(text, parts or [TextPart(text)], tag_map or {})


# What a key of a source's codes by their names starts with (``_named_key``).
_NAMED = "\3"
# The tag a code's content opens or closes.
_CONTENT_TAG = re.compile(r"</?([A-Za-z_][\w:.-]*)")
# A code in a source key (``_code_key``): its role, its content.
_KEYED_CODE = re.compile("\0([^\0\1]*)\1([^\0]*)\0")


def _content_name(content: str | None) -> str | None:
    """The name of the tag a code's content spells (``<b>``, ``</g>``), None for other content."""
    found = _CONTENT_TAG.match(content) if content else None
    return found[1].lower() if found else None


def _named_key(markup: str, shape: str, prefix: str) -> str | None:
    """The record's source content with each code as its role and its name:
    the tag its content spells, else its element's (a ``g`` and a ``bpt``
    holding ``<g>`` are both "g"); what tells records apart that a
    translation's codes fit by their roles alone. None without codes."""
    try:
        text, tag_map, parts = _parsed_source(markup, shape, prefix)
    except CodeMismatch:
        return None
    named: list[str] = []
    for part in parts or ():
        if type(part) is TextPart:
            named.append(part.value)
            continue
        tie = (tag_map or {}).get(part.ref)
        if tie is None:
            continue
        if tie.original_name is None:
            named.append(tie.original_text or "")  # a placeholder found in the text
            continue
        name = _content_name(tie.original_text) or ("" if tie.original_text else _local(tie).lower())
        named.append(f"\0{_role(tie)}\1{name}\0")
    return _NAMED + "".join(named) if named else None


def unit_named_key(key: Any) -> str | None:
    """``_named_key`` of a unit's source key (``unit_text_key``), where the
    content of each of its codes spells a tag; else None."""
    if type(key) is not str or "\0" not in key:
        return None
    unnamed = False

    def named(code: re.Match) -> str:
        nonlocal unnamed
        name = _content_name(code[2])
        if name is None:
            unnamed = True
        return f"\0{code[1]}\1{name}\0"

    key = _KEYED_CODE.sub(named, key)
    return None if unnamed else _NAMED + key


def _second_keys(keys: tuple[str, str, str, str], tokened: str | None = None) -> dict[str, int]:
    """The second keys of a record's source (``content_keys``), each with
    how much of the source it keeps (0 most): its tokened message
    (``_tokened_key``, where given) and its codes by their roles alone (0),
    its text with their content (1), its text alone, and that with markup
    written as text taken out (2); none but of a source with codes."""
    key, roles, flat, bare = keys
    if "\0" not in key:
        return {}
    seconds: dict[str, int] = {} if tokened is None else {tokened: 0}
    for level, other in ((0, roles), (1, flat), (2, bare), (2, _stripped(flat))):
        if other != key:
            seconds.setdefault(other, level)
    return seconds


def _spelt_by_tokens(unit: Data, markup: str, shape: str, prefix: str) -> bool:
    """Whether ``unit``, whose text holds tokens (``holds_tokens``), is the
    record's source content ``markup`` as a catalogue written with tokens
    shows it: the placeholders of its text are tokens there too, which no
    key of the record holds."""
    try:
        text, tag_map, parts = _parsed_source(markup, shape, prefix)
    except CodeMismatch:
        return False
    return tokens_spell(unit, text, parts or [TextPart(text)], tag_map or {})


# What a placeholder may start with: a source without any holds none.
_PLACEHOLDER_MARK = re.compile(r"[%{$~@\[]")


def _text_alone(key: Any) -> bool:
    """Whether a key is text alone: no code, tokened or named message in it
    (what every second key of level 0 holds)."""
    return type(key) is str and "\0" not in key and _TOKENED not in key and _NAMED not in key


def _code_count(key: Any) -> int:
    """How many inline codes a source key (``unit_text_key``) holds."""
    return key.count("\0") // 2 if type(key) is str else 0


def _record_rows(source_path: str, shape: str, cancellation: Any,
                 tokened: bool) -> Iterator[tuple[str, str, dict[str, int]]]:
    """(id, source key, second keys) of each record of the original, read
    once more from its start; ``tokened``: its tokened message among them."""
    mismatch = _mismatch("TMX" if shape == "tmx" else "XLIFF", source_path)
    for record_id, markup, prefix in record_sources(source_path, shape, mismatch, cancellation):
        keys = content_keys(markup, shape, prefix)
        if "\0" not in keys[0]:
            seconds = {}
        else:
            seconds = _second_keys(keys, _tokened_key(markup, shape, prefix) if tokened else None)
        named = _named_key(markup, shape, prefix) if seconds else None
        if named is not None:
            seconds.setdefault(named, 0)
        yield record_id, keys[0], seconds


def _context_of(unit: Data | None) -> str | None:
    """The context a catalogue's entry carries, None where it carries none."""
    if unit is None:
        return None
    context = unit.extensions.get(PO_MSGCTXT)
    return context if type(context) is str else None


def _names_unit(context: str, unit_id: str) -> bool:
    """Whether a catalogue's context is the one its writer gives the unit
    of ``unit_id`` whose message an earlier entry holds: its id, or its id
    and a number after ``#`` where that was taken too."""
    if not context.startswith(unit_id):
        return False
    rest = context[len(unit_id):]
    return not rest or rest[0] == "#" and rest[1:].isdigit()


# How an original spells a unit's own context, in the encodings it may be in.
_OWN_CONTEXT_MARKS = tuple("x-po-msgctxt".encode(codec) for codec in ("utf-8", "utf-16-le", "utf-16-be"))
_CONTEXT_SCAN_BYTES = 1 << 20


def _carries_contexts(path: str) -> bool:
    """Whether the original at ``path`` carries a context of its own for
    any unit (as a catalogue read into it keeps each entry's)."""
    overlap = max(len(mark) for mark in _OWN_CONTEXT_MARKS) - 1
    tail = b""
    with open(path, "rb") as stream:
        while True:
            chunk = stream.read(_CONTEXT_SCAN_BYTES)
            if not chunk:
                return False
            window = tail + chunk
            if any(mark in window for mark in _OWN_CONTEXT_MARKS):
                return True
            tail = window[-overlap:]


class _TokenedEntries:
    """Whether a unit the provider has keyed is an entry of a catalogue of
    tokens (its second key its tokened message) without its id line: only
    then may a record of placeholders held as text that no unit's id names
    be looked for by its tokened message."""

    __slots__ = ("seen",)

    def __init__(self) -> None:
        self.seen = False

    def loose_key(self, unit: Data) -> str | None:
        """``unit_loose_key``, noting such an entry."""
        key = unit_loose_key(unit)
        if key is not None and key[:1] == _TOKENED and TESRA_UNIT_ID not in unit.extensions:
            self.seen = True
        return key


class _RecordReading:
    """Whether records are looked up by their tokened message as well
    (``tokened``: once a record has no unit under its id, or another text's,
    or one holding tokens, entries of a catalogue of tokens may be anywhere,
    a projection each, which a document of kept ids is spared), and whether
    the records were read with their tokened messages, once read."""

    __slots__ = ("tokened", "read_tokened")

    def __init__(self) -> None:
        self.tokened = False
        self.read_tokened: bool | None = None


class _SourceLookup:
    """The unit read from each record's source text, and the records whose
    unit under their id was read from another (``changed``).

    A record takes the unit under its id where that unit's key is its
    source's and no record took it; else the next unit of its key no record
    took (the last one when every one is); else, for a source with codes
    whose key no unit holds, the one unit a second key pairs it with
    (``pairing``: the translation lost codes on the way, and no other record
    claims it or could take it as well). A streamed unit read ahead is
    compared by its stored key before it is read back."""

    __slots__ = ("_provider", "_shape", "changed", "undecided", "_pairing", "_last", "_reading",
                 "_tokened_entries", "_source_path", "_own_contexts")

    def __init__(self, provider: UnitProvider, shape: str, source_path: str | None = None,
                 cancellation: Any = None, tokened: _TokenedEntries | None = None) -> None:
        self._provider = provider
        self._tokened_entries = tokened
        self._shape = shape
        self._source_path = source_path
        # Whether the original carries contexts of its own, once asked.
        self._own_contexts: bool | None = None
        self.changed = OtherSource()
        # The records whose fitting translations say different things.
        self.undecided = Undecided()
        # (the unit the last record took, that record's id)
        self._last: tuple[str | None, str] = (None, "")
        # Shared with the reading of the records (not the lookup itself: the
        # pairing holds that reading, and a lookup it held back would keep
        # the document alive in a cycle until a full collection).
        reading = self._reading = _RecordReading()

        def rows() -> Iterator[tuple[str, str, dict[str, int]]]:
            reading.read_tokened = reading.tokened
            return _record_rows(source_path, shape, cancellation, reading.tokened)  # type: ignore[arg-type]

        self._pairing = None if source_path is None else SecondKeyPairing(
            provider, rows, _code_count, unit_named_key, _text_alone)

    def close(self) -> None:
        if self._pairing is not None:
            self._pairing.close()

    def retaken(self, unit_id: str, other_id: str) -> None:
        """The record that last took the unit of ``unit_id`` takes ``other_id``'s instead."""
        if self._last[0] == unit_id:
            self._last = (other_id, self._last[1])

    def record_of(self, unit_id: str) -> str:
        """The original's id of the record that last took the unit of
        ``unit_id`` (what a unit left is told by), else ``unit_id``."""
        found, record_id = self._last
        return record_id if found == unit_id else unit_id

    def unit_id(self, unit_id: str, locale: str | None, source: Any, prefix: str = "",
                copy: bool = False) -> str | None:
        """``_unit_id``, the record it was last asked for kept (``record_of``)."""
        found = self._unit_id(unit_id, locale, source, prefix, copy)
        self._last = (found, unit_id)
        return found

    def _unit_id(self, unit_id: str, locale: str | None, source: Any, prefix: str = "",
                 copy: bool = False) -> str | None:
        """The id of the unit read from the record's source content
        (``source()``, or None): ``unit_id`` when its unit was; else the
        document's unit of that text; else ``unit_id`` when the document
        has no unit of it; None, noted, when its unit is another text's.
        A record whose id names no unit of the document is found by its
        text as well. A record of no source content takes only a unit of
        none under its id. ``copy``: the record is a later copy of the
        record of ``unit_id`` (a file split by target locale), whose unit
        is its own though that record took it."""
        provider = self._provider
        held = provider.held_key(unit_id)
        if held is None:
            raw = provider.unprepared(unit_id, locale)
            present = raw is not None
            markup = source()
            if markup is None:
                return unit_id if raw is None else self._of_no_source(unit_id, raw)
            if raw is not None and provider.untaken(unit_id) and not self._named_otherwise(raw, unit_id) \
                    and _engine_read_from_content()(raw, Data, markup):
                return provider.take(unit_id)  # told by the engine
            keys = content_keys(markup, self._shape, prefix)
        else:
            # A unit read ahead: its key is compared before it is read back.
            # A record with codes reads it back all the same: whether it is
            # another record's, or names another unit, decides where such a
            # record looks next, as it does for a unit read whole.
            present = True
            markup = source()
            if markup is None:
                return self._of_no_source(unit_id, provider.unprepared(unit_id, locale))
            keys = content_keys(markup, self._shape, prefix)
            # A source of text alone is its four keys (one string).
            hashes = (hash(keys[0]),) if keys.count(keys[0]) == 4 else {hash(key) for key in keys}
            raw = provider.unprepared(unit_id, locale) \
                if held[0] in hashes or held[1] in hashes or "\0" in keys[0] else None
            if raw is None and _PLACEHOLDER_MARK.search(markup):
                # Tokens of placeholders held as text: read back to be compared.
                raw = provider.unprepared(unit_id, locale)
                if raw is not None and not holds_tokens(raw):
                    raw = None
        own = None
        # An entry of a catalogue of tokens under the record's id whose
        # tokened message is not the record's source, codes included: another
        # unit's, under an id line renumbered since; or whose context names
        # another unit; or, of a message repeated, one another record took.
        others = False
        if raw is not None:
            own = unit_text_key(raw)
            named_otherwise = self._named_otherwise(raw, unit_id)
            if named_otherwise:
                others = True
            elif own == keys[0]:
                if provider.untaken(unit_id):
                    return provider.take(unit_id)
                if copy:
                    return unit_id  # never another unit of the same text
            if own != keys[0] and (_PLACEHOLDER_MARK.search(markup) or "\0" in keys[0]) and holds_tokens(raw):
                if named_otherwise or not _spelt_by_tokens(raw, markup, self._shape, prefix):
                    others = True
                elif provider.untaken(unit_id):
                    return provider.take(unit_id)
                elif TESRA_UNIT_ID in raw.extensions:
                    others = True  # its id line's entry is another record's already
            elif own != keys[0] and "\0" in keys[0] and TESRA_UNIT_ID in raw.extensions \
                    and (not provider.untaken(unit_id) or own not in _second_keys(keys)):
                # An entry under the id line naming the record that another
                # record took, or of a text that is not the record's without
                # its codes: the id line was moved, and names nothing of this
                # record's.
                others = True
            if raw.tags is not None and "\0" not in own and "\0" in keys[0] and provider.untaken(unit_id) \
                    and not named_otherwise:
                # Read with its codes written into its text as markup (tags as
                # text, not markup its source escapes): its own unit where
                # that text without the markup is the record's.
                loose = unit_loose_key(raw)
                if loose is not None and loose in (keys[3], _stripped(keys[2])):
                    return provider.take(unit_id)
        key = keys[0]
        found = provider.by_text(key, None if own is None else (own, unit_loose_key(raw)))  # type: ignore[arg-type]
        if found is not None and "\0" not in key and found[0] != unit_id and self._another_s(found[0], key):
            found = self._plain_of(key, unit_id)
        if found is not None:
            return found[0]
        if own == key:
            return unit_id  # its own unit, taken already, and no other of its text
        # Placeholders held as text that a catalogue of tokens shows as
        # tokens: the entry of its tokened message, where the entry under the
        # record's id is another text's or there is none and entries came
        # without their id lines.
        entries = self._tokened_entries
        elsewhere = present and (others or raw is None or own != key and not holds_tokens(raw))
        if "\0" not in key and self._pairing is not None and entries is not None \
                and (elsewhere or not present and entries.seen) and _PLACEHOLDER_MARK.search(markup):
            found = self._by_tokened_message(markup, prefix, unit_id)
            if found is not None:
                return found
        if self._pairing is not None and "\0" in key and entries is not None and entries.seen and (
                raw is None or others or TESRA_UNIT_ID not in raw.extensions):
            found = self._by_naming_context(markup, prefix, unit_id)
            if found is not None:
                return found
        if self._pairing is not None and "\0" in key:
            seconds = _second_keys(keys)
            if raw is None or others or own not in seconds or holds_tokens(raw):
                self._reading.tokened = True  # no unit under its id, or another text's
            if self._reading.tokened:
                seconds = _second_keys(keys, _tokened_key(markup, self._shape, prefix))
            paired = self._pairing.pair(unit_id, key, seconds, keys[1],
                                        raw if raw is not None and not others and provider.untaken(unit_id) else None)
            if paired is not None:
                return paired
            if self._pairing.undecided:
                self.undecided.note(unit_id)
                return None
        if not present:
            return unit_id  # an id the document lacks, of a text it lacks
        self.changed.note(unit_id)
        return None

    def _by_tokened_message(self, markup: str, prefix: str, unit_id: str) -> str | None:
        """The id of the entry of a catalogue of tokens, its id line
        renumbered or removed, whose tokened message is this record's source
        of placeholders held as text (``markup``): one no record
        took, and whose message no record with codes reads as (a code of
        the same content, which the message cannot tell from text). Of a
        message the catalogue holds more than once, the first such entry
        whose context names the record ``unit_id`` (``_names_unit``) or
        that carries none: one whose context names another unit is passed
        over. Else None."""
        tokened = _tokened_key(markup, self._shape, prefix)
        if tokened is None or "{TESRA_P" not in tokened:
            return None
        provider = self._provider
        passed: list[tuple] = []
        try:
            while True:
                found = provider.by_text(tokened, None, second=True)
                if found is None:
                    return None
                fresh = provider.held_back()
                if fresh is None:
                    return None  # every one taken: another record's already
                context = _context_of(provider.last_unprepared)
                if context is None or _names_unit(context, unit_id) or not self._contexts_name_units():
                    break
                passed.append(fresh)
        finally:
            for other in passed:
                provider.give_back(other)
        # A record with codes whose tokened message this is has the better
        # claim: the entry's tokens stand for its codes. (Where the records
        # were read before without their tokened messages, none is seen.)
        self._reading.tokened = True
        pairing = self._pairing
        if self._reading.read_tokened is False or pairing is None or not pairing.fits_records_of_codes(hash(tokened)):
            return found[0]
        provider.give_back(fresh)
        return None

    def _by_naming_context(self, markup: str, prefix: str, unit_id: str) -> str | None:
        """The id of the entry of a catalogue of tokens without its id
        lines, of a message it holds more than once, that a record with
        codes (``markup``) takes by the contexts its writer gave the repeats
        (``_names_unit``): the entry whose context names the record; else,
        where another entry's context names another unit, the first entry
        of the message that carries none (the first unit's, which its
        writer gives no context). None where no entry's context names a
        unit: the pairing decides."""
        tokened = _tokened_key(markup, self._shape, prefix)
        if tokened is None or "{TESRA_P" not in tokened or not self._contexts_name_units():
            return None
        provider = self._provider
        passed: list[tuple] = []
        plain: tuple | None = None  # (its id, its hold) of the first entry without a context
        named = False
        found_id = None
        try:
            while True:
                found = provider.by_text(tokened, None, second=True)
                if found is None:
                    break
                fresh = provider.held_back()
                if fresh is None:
                    break  # every one taken
                context = _context_of(provider.last_unprepared)
                if context is not None and _names_unit(context, unit_id):
                    found_id = found[0]
                    break
                if context is None and plain is None:
                    plain = (found[0], fresh)
                    continue
                named = named or context is not None
                passed.append(fresh)
            if found_id is None and named and plain is not None:
                found_id = plain[0]
            elif plain is not None:
                passed.append(plain[1])
        finally:
            for other in passed:
                provider.give_back(other)
        return found_id

    def _named_otherwise(self, raw: Data, unit_id: str) -> bool:
        """Whether ``raw``, the entry of a catalogue under the id line naming
        the record ``unit_id``, carries a context that names another unit:
        its id line does not decide then."""
        extensions = raw.extensions
        if TESRA_UNIT_ID not in extensions:
            return False
        context = extensions.get(PO_MSGCTXT)
        if context is None or type(context) is not str or _names_unit(context, unit_id):
            return False
        return self._contexts_name_units()

    def _contexts_name_units(self) -> bool:
        """Whether every context a catalogue of the original carries is one
        its writer gave a message repeated, naming its unit by id: the
        original carries no context of its own (read once, when first asked)."""
        if self._own_contexts is None:
            self._own_contexts = self._source_path is None or _carries_contexts(self._source_path)
        return not self._own_contexts

    def _plain_of(self, key: str, unit_id: str) -> tuple[str, Data] | None:
        """The next unit of a plain source key ``key`` that is no other
        record's (``_another_s``), the one just handed out being one: every
        unit of the key is a candidate, not only the first. Those passed
        over are left for their records."""
        provider = self._provider
        passed = []
        found = None
        try:
            while True:
                fresh = provider.held_back()
                if fresh is None:
                    break  # the last again, another record's: none
                passed.append(fresh)
                found = provider.by_text(key)
                if found is None or found[0] == unit_id or not self._another_s(found[0], key):
                    break
                found = None
        finally:
            for fresh in passed:
                provider.give_back(fresh)
        return found

    def _another_s(self, found_id: str, key: str) -> bool:
        """Whether the unit of ``found_id`` just found by a source key
        ``key`` of no codes is another record's translation all the same:
        its text holds tokens of codes, or it came through a catalogue
        under the id of a record whose source is ``key`` with codes."""
        unit = self._provider.last_unprepared
        if unit is None or not came_without_codes(unit):
            return False
        return holds_tokens(unit) or self._pairing is not None and self._pairing.owned_elsewhere(found_id, key)

    def _of_no_source(self, unit_id: str, raw: Data | None) -> str | None:
        if raw is None or unit_text_key(raw) == "":
            return unit_id if raw is None else self._provider.take(unit_id)
        self.changed.note(unit_id)  # a unit of some text under the id of a record of none
        return None


# -- XLIFF -------------------------------------------------------------------------------


def _scoped_prefixes(original: str) -> frozenset[str]:
    """The prefixes a target's own content uses without declaring them: they
    are declared around the target, so a code under one needs no declaration
    of its own."""
    if ":" not in original:
        return frozenset()
    used = set(_PREFIX_USE.findall(original)) - {"xml", "xmlns"}
    return frozenset(prefix for prefix in used if "xmlns:" + prefix not in original)


def _read_namespaces(tag_map: Any) -> dict[str, str]:
    """The namespace of each prefix the codes of ``tag_map`` were read under."""
    known: dict[str, str] = {}
    for tie in tag_map.values():
        data = tie.attribute_data
        if type(data) is str and data.startswith(_NAMESPACE_DATA):
            for line in data[len(_NAMESPACE_DATA):].splitlines():
                declared, equals, uri = line.partition("=")
                if equals and uri and not uri.startswith(_CODE_NS):
                    known.setdefault(declared, uri)
    return known


# How far back from a source's content its start tag is looked for: a
# short reach first, which holds the tag in all but rare files.
_START_TAG_WINDOWS = (256, 16384)
# An attribute of a start tag, ``key="value"`` (either quote, spaces around "=").
_TAG_ATTRIBUTE = re.compile(r"""\s([^\s=<>/]+)\s*=\s*(?:"([^"]*)"|'([^']*)')""")


def _start_tag_before(read: Any, start: int) -> str | None:
    """The source start tag that ends where the content at ``start`` begins,
    read by ``read(start, end)`` (offsets of the original's UTF-8 text) from
    a bounded window back: an attribute's value holds no literal ``<``, so
    the last one opens it. None when it is not there (a longer tag, or a
    range ``read`` does not have)."""
    for reach in _START_TAG_WINDOWS:
        window = None
        first = max(0, start - reach)
        for begin in range(first, min(first + 4, start)):
            try:
                window = read(begin, start)
                break
            except UnicodeDecodeError:
                continue  # the window began inside a character
        if not window or not window.endswith(">") or window.endswith("/>"):
            return None
        at = window.rfind("<")
        if at >= 0:
            tag = window[at:]
            match = _START_TAG.fullmatch(tag, 0, len(tag) - 1)
            return tag if match and match[1].rpartition(":")[2] == "source" else None
        if first == 0:
            return None
    return None


def _source_declarations(source_tag: Any) -> dict[str, str] | None:
    """The namespace of each prefix the original's source start tag
    (``source_tag()``: the tag, or None when it was not found) declares, or
    None when the tag was not found or its declarations cannot be read."""
    tag = None if source_tag is None else source_tag()
    if tag is None:
        return None
    declared: dict[str, str] = {}
    for attribute in _TAG_ATTRIBUTE.finditer(tag):
        name, _, declared_prefix = attribute[1].partition(":")
        if name != "xmlns" or not declared_prefix:
            continue
        uri = attribute[2] if attribute[3] is None else attribute[3]
        if "&" in uri:
            try:
                uri = etree.fromstring(f'<w a="{uri.replace(chr(34), "&quot;")}"/>', _SEGMENT_PARSER).get("a")
            except etree.XMLSyntaxError:
                return None
        declared[declared_prefix] = uri
    return declared


def _source_namespaces(markup: str, source_map: Any, source_declared: Any) -> dict[str, str]:
    """The namespace of each prefix the original's source content ``markup``
    uses without declaring it, where known: as the source's start tag
    declares it (``source_declared()``: see ``_source_declarations``), else
    as the unit's own codes were read under it (one declared above the unit
    is not seen here)."""
    known = _read_namespaces(source_map)
    if source_declared is not None and _scoped_prefixes(markup):
        known.update(source_declared() or {})
    return known


def _check_declared(markup: str, prefix: str, original: str, leaning: frozenset[str], source: Any,
                    source_declared: Any) -> None:
    """Refuses (``CodeMismatch``) a target's ``markup`` whose names stand in
    a namespace the original does not declare, or use a prefix declared
    neither in the markup nor around the target: the target's prefix,
    those its own content ``original`` leans on, and those the source's
    content (``source()``) leans on but its start tag does not declare
    (``source_declared()``: see ``_source_declarations``; the
    source and its target share every declaration above them). ``leaning``:
    the prefixes the markup was written leaning on; any other it uses it
    declares where it uses it (as lxml writes it), so spelt in it is enough."""
    if _CODE_NS in markup:
        raise CodeMismatch("an inline code's names are in a namespace the original does not declare")
    if ":" not in markup:
        return
    around = _scoped_prefixes(original) | {prefix[:-1]} if prefix else _scoped_prefixes(original)
    if not (_scoped_prefixes(markup) | leaning) - around:
        return
    content = source()
    leaned = _scoped_prefixes(content) if content else frozenset()
    declared = source_declared() if leaned else None
    # Where the source's start tag was not found, nothing is taken to be declared above it.
    above = frozenset() if declared is None else leaned - declared.keys()
    if not _declares_all(markup, around | above):
        named = ", ".join(repr(name) for name in sorted(_scoped_prefixes(markup) - around - above))
        raise CodeMismatch("an inline code's names use a prefix declared neither on it nor around the target"
                           + (f": {named}" if named else ""))


def _declares_all(markup: str, around: frozenset[str]) -> bool:
    """Whether XML content ``markup`` declares every prefix it uses but those of ``around``."""
    wrapper = "".join(f' xmlns:{name}="{_CODE_NS}/{name}"' for name in sorted(around))
    try:
        etree.fromstring(f"<w{wrapper}>{markup}</w>", _SEGMENT_PARSER)
    except etree.XMLSyntaxError:
        return False
    return True


def _unit_scoped_prefixes(tag_map: Any, scoped: frozenset[str], source: Any) -> frozenset[str]:
    """``scoped`` (the prefixes the target's own content leans on), and those
    of the prefixes codes are named under whose namespace is not known
    here that the original's source content (``source()``) uses without
    declaring them: their source was read without the declaration around
    it, on the unit or above (one on the source's own start tag is known:
    ``_source_namespaces``), which the source and its target share, so
    such a code is written under the original's own declaration."""
    leaning: set[str] = set()
    for tie in tag_map.values():
        data = tie.attribute_data
        if type(data) is not str or not data.startswith(_NAMESPACE_DATA):
            continue  # a code named under no prefix of its own
        for name in (tie.original_name or "", *tie.attributes):
            code_prefix = str(name).rpartition(":")[0]
            if code_prefix and code_prefix != "xml" and code_prefix not in scoped and (
                    _code_namespace(tie, code_prefix) or "").startswith(_CODE_NS):
                leaning.add(code_prefix)
    if not leaning:
        return scoped
    markup = source()
    return scoped | (leaning & _scoped_prefixes(markup)) if markup else scoped


def _target_payload(replacement: str, parts: Any, tag_map: Any, prefix: str,
                    scoped: frozenset[str] = frozenset()) -> str:
    """The markup of a target's content: the text escaped, or the parts with
    their inline codes, written with the target's own prefix; a code under a
    ``scoped`` prefix leans on the declaration around the target."""
    if not parts:
        return escape_text(replacement)
    nsmap = {}
    for tie in tag_map.values() if scoped else ():
        for name in (tie.original_name or "", *tie.attributes):
            code_prefix = str(name).rpartition(":")[0]
            uri = _code_namespace(tie, code_prefix) if code_prefix in scoped else None
            if uri is not None:
                nsmap[code_prefix] = uri
    if prefix:
        nsmap[prefix[:-1]] = _CODE_NS
        wrapper = etree.Element(etree.QName(_CODE_NS, "w"), nsmap=nsmap)
    else:
        wrapper = etree.Element("w", nsmap=nsmap)
    _replace_xml_payload(wrapper, replacement, parts, tag_map)
    markup = etree.tostring(wrapper, encoding="unicode")
    if markup.endswith("/>") and markup.find(">") == len(markup) - 1:
        return ""
    return markup[markup.index(">") + 1 : markup.rindex("</")]


def regen_xliff_file(
    document: Structure, original_filepath: object, output_path: object, *,
    target_locale: str | None, resolve_placeholders: bool, cancellation: Any,
) -> None:
    source_path = path_text(original_filepath)
    try:
        with collector_paused_for(document):
            _regen_xliff(document, source_path, output_path, target_locale, resolve_placeholders, cancellation)
    except etree.XMLSyntaxError as error:
        raise xml_error(source_path, error) from None
    except UnicodeEncodeError as error:
        raise encode_error(path_text(output_path), error) from None


def _xliff_version(source_path: str) -> str:
    from tesra.parsers.xliff.extraction import XliffExtractor

    extractor = XliffExtractor(source_path)
    extractor._initialize_from_file()
    try:
        return str(extractor.extensions.get("xliff_version", extractor.version or "1.2"))
    finally:
        extractor.close()


# A later copy's first copy is looked for among at most this many records
# passed on the way to others (a split file whose copies come in another
# order than their first copies); past it the original is read once more.
_FIRST_COPIES_WAITING = 1 << 16


class _FirstCopies:
    """The first record of each identity before a later copy of it (a file
    split by target locale), found without a table of every record: the
    original is read once more from its start beside the splice, as far as
    the copy asked for. A file's copies come in the order of their first
    copies, so the read moves on a record or so for each; the records it
    passes without their copy asked for wait (a bounded number: past it,
    the read starts again). Each later file's copies are looked for from
    the start."""

    __slots__ = ("_path", "_shape", "_mismatch", "_cancellation", "_read", "_head", "_passed", "_dropped",
                 "_file")

    def __init__(self, path: str, shape: str, mismatch: str, cancellation: Any) -> None:
        self._path, self._shape, self._mismatch, self._cancellation = path, shape, mismatch, cancellation
        self._read: Iterator[tuple[int, int, str, str]] | None = None
        self._head: tuple[int, int, str, str] | None = None
        self._passed: dict[int, tuple[str, str]] = {}
        self._dropped = False
        self._file = -1

    def close(self) -> None:
        read, self._read = self._read, None
        if read is not None:
            read.close()  # type: ignore[attr-defined]

    def first(self, identity: int, unit_id: str, file_index: int, start: int) -> tuple[str, str | None]:
        """(the id of the first record of ``identity`` before the one at
        ``start`` (of ``unit_id``, in the file ``file_index``), its file's
        language), else (``unit_id``, None)."""
        if file_index != self._file:
            self._file = file_index
            self._restart()
        found = self._passed.pop(identity, None)
        if found is None:
            found = self._reach(identity, start)
            if found is None and self._dropped:
                self._restart()
                found = self._reach(identity, start)
        return (unit_id, None) if found is None else found

    def _restart(self) -> None:
        self.close()
        self._read = record_identities(self._path, self._shape, self._mismatch, self._cancellation)
        self._head = None
        self._passed.clear()
        self._dropped = False

    def _reach(self, identity: int, start: int) -> tuple[str, str] | None:
        passed = self._passed
        read = self._read
        while True:
            record = self._head
            if record is None:
                record = next(read, None)  # type: ignore[arg-type]
                if record is None:
                    return None
            if record[0] >= start:
                self._head = record
                return None
            self._head = None
            if record[1] == identity:
                return record[2], record[3]
            if record[1] not in passed:
                passed[record[1]] = record[2], record[3]
                if len(passed) > _FIRST_COPIES_WAITING:
                    del passed[next(iter(passed))]
                    self._dropped = True


# The marks of the identities an original repeats (a power of two).
_REPEAT_MARKS = 1 << 20


def _file_elements(path: str) -> int:
    """How many ``<file`` the bytes of the XLIFF at ``path`` hold, two at
    most (an original of two or more may repeat one; one that spells no
    such bytes, in UTF-16 say, is told as two): a scan of its bytes, far
    cheaper than reading its records again."""
    found = 0
    tail = b""
    with open(path, "rb") as read:
        while found < 2 and (chunk := read.read(1 << 20)):
            found += (tail + chunk).count(b"<file")
            tail = chunk[-4:]
    return 2 if found == 0 else min(found, 2)


class _XliffLookup:
    """The unit of each record (or segment) the reader gave, found in the document.

    A file split by target locale is read as one unit per source unit, kept
    under the id of its first copy: a later copy whose own id the document
    lacks finds its translations there. A whole document keeps the first id
    of each identity (the engine's 64-bit hash of a unit's file resource,
    ids and source) as its records go by; a stream, whose memory must not
    grow with the file, looks for a later copy's first copy in the
    original read again (``_FirstCopies``), and only where the stream has
    no unit of the copy's own id.
    """

    def __init__(self, document: Structure, provider: UnitProvider, shape: str, source_path: str,
                 cancellation: Any, tokened: _TokenedEntries | None = None, whole: bool = True) -> None:
        self._provider = provider
        # A whole document's first unit id of each identity: a fixed size per unit.
        # (Each with its file's language: a later copy of the same language is a twin, not a copy.)
        self.first_of_identity: dict[int, tuple[str, str]] = {}
        self._firsts = None if whole else _FirstCopies(
            source_path, shape, _mismatch("XLIFF", source_path), cancellation)
        self._source_path, self._shape, self._cancellation = source_path, shape, cancellation
        self._repeats: bytearray | None = None
        self.legacy = legacy_target_locale(document)
        self.sources = _SourceLookup(provider, shape, source_path, cancellation, tokened)
        self.untraced = CodesUntraced()

    def close(self) -> None:
        try:
            self.sources.close()
        finally:
            if self._firsts is not None:
                self._firsts.close()

    def unit(self, unit_id: str, identity: int, locale: str | None, source: Any,
             prefix: str, file_index: int = 0, start: int = 0,
             language: str = "") -> tuple[str, Data | None] | None:
        """(id, unit) of the record's unit (None: the document has none),
        or None when the document's unit of its id was read from another
        source text and none from its own. ``language``: the record's
        file's own; a later copy in a file of its first copy's language is
        a twin (a file repeated), never given its first copy's unit."""
        firsts = self._firsts
        provider = self._provider
        if firsts is None:
            first, first_language = self.first_of_identity.setdefault(identity, (unit_id, language))
            copy = first != unit_id and first_language != language and provider.get(unit_id, locale) is None \
                and provider.get_again(first, locale) is not None
        elif (file_index > 0 or unit_id.startswith("0:")) and provider.get(unit_id, locale) is None:
            # A copy renamed by the reader (its id given to an earlier
            # record) that the stream lacks: its first copy's unit, if any.
            first, first_language = firsts.first(identity, unit_id, file_index, start)
            copy = first != unit_id and first_language != language and provider.get_again(first, locale) is not None
        else:
            copy = False
        if copy:
            unit_id = first
        # The unit of the id is read (back) only where its source may be the
        # record's: a unit read ahead is told by its key first.
        found = self.sources.unit_id(unit_id, locale, source, prefix, copy)
        if found is None:
            return None
        unit = provider.get(found, locale)
        if unit is not None and not copy and found == unit_id \
                and _written_translation(unit, locale, self.legacy)[0] is None:
            # Its own unit, untranslated: a translated twin of it (a file
            # repeated in the memory) is the first copy's in the original.
            # (A whole document tells at once whether it holds a twin.)
            if firsts is not None or provider.unprepared(f"{unit_id}#2") is not None:
                twin = self.translated_twin(unit_id, locale, identity, language)
                if twin is not None:
                    found, unit = twin, provider.get(twin, locale)
        return found, unit

    def _repeated(self, identity: int, language: str) -> bool:
        """Whether the original may hold a later record of ``identity`` in a
        file of ``language`` (a file repeated): marks of every identity read
        once from the original, asked only of a record whose unit is
        untranslated; a mark shared by chance only reads the stream ahead."""
        marks = self._repeats
        if marks is None and _file_elements(self._source_path) == 1:
            marks = self._repeats = bytearray()  # one file: none repeated across files
        if marks is None:
            seen = bytearray(_REPEAT_MARKS)
            marks = self._repeats = bytearray(_REPEAT_MARKS)
            for _, other, _, other_language in record_identities(
                    self._source_path, self._shape, _mismatch("XLIFF", self._source_path), self._cancellation):
                place = hash((other, other_language)) & (_REPEAT_MARKS - 1)
                if seen[place]:
                    marks[place] = 1
                seen[place] = 1
        return bool(marks) and bool(marks[hash((identity, language)) & (_REPEAT_MARKS - 1)])

    def unprepared(self, unit_id: str, locale: str | None) -> Data | None:
        """The unit of ``unit_id`` as the document holds it."""
        return self._provider.unprepared(unit_id, locale)

    def translated_twin(self, unit_id: str, locale: str | None, identity: int, language: str) -> str | None:
        """The id of the translated twin (``UnitProvider.translated_twin``)
        that the record of ``unit_id`` (of ``identity``, in a file of
        ``language``), which took its own unit untranslated for ``locale``,
        takes in its place, where the original repeats the record; else
        None. Which copy takes a translation then follows the original's
        order alone, never the memory's: the first copy in the original
        takes it however the memory orders its copies, and a later copy
        finds the one given back by its text."""
        if not self._repeated(identity, language):
            return None
        legacy = self.legacy
        twin = self._provider.translated_twin(
            unit_id, lambda other: _written_translation(other, locale, legacy)[0] is not None)
        if twin is not None:
            self.sources.retaken(unit_id, twin)
        return twin


def _regen_xliff(
    document: Structure, source_path: str, output_path: object, target_locale: str | None,
    resolve_placeholders: bool, cancellation: Any,
) -> None:
    check_regular_file(source_path)
    _forget_reads()
    version = _xliff_version(source_path)
    shape = "xliff2" if version.startswith("2") else "xliff1"
    # A stream of an XLIFF of several target languages gives each unit with
    # every language, as a whole read does, and each later copy (at its own
    # place, as a split original has it) as the unit it was joined into: a
    # copy left for one language is told by the others' translations. A
    # later copy finds the unit of its first copy again: a stream of
    # another format that cannot be read again is recorded for it, where
    # the original holds more than one file.
    with joined_languages(document, cancellation, copies=True,
                          again=Recording(before=lambda: _file_elements(source_path) > 1)) as document:
        _regen_xliff_records(document, source_path, output_path, target_locale, resolve_placeholders,
                             cancellation, shape)


def _regen_xliff_records(
    document: Structure, source_path: str, output_path: object, target_locale: str | None,
    resolve_placeholders: bool, cancellation: Any, shape: str,
) -> None:
    """XLIFF 1.2: every ``trans-unit`` is a record and one unit of the reader's. XLIFF 2:
    every ``unit`` is a record; each of its segments is one unit of the reader's, and gets
    its ``target`` (after its source) in the language of the document's ``trgLang``."""
    mismatch = _mismatch("XLIFF", source_path)
    whole = type(document) is BaseStructure and type(document.data) in (dict, UnitMap)
    # A whole document's records after the first are the engine's to splice.
    first_batch = 1 if whole else _SCAN_BATCH
    tokened = _TokenedEntries()
    untranslated = Untranslated()
    # A record's translation that lost its codes on the way is paired by a
    # second key over the whole document (``SecondKeyPairing``): a stream of
    # a catalogue's entries, which keep no codes, is recorded for it where it
    # cannot be read again; a stream of units that keep theirs pays nothing.
    with UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation,
                      text_key=unit_text_key, loose_key=tokened.loose_key,
                      prepare=tokens_kept(resolve_placeholders), recorded=_CATALOGUE_STREAM) as provider, \
            contextlib.ExitStack() as stack, \
            spliced_output(source_path, output_path, shape, cancellation, mismatch, first_batch) as splice:
        lookup = _XliffLookup(document, provider, shape, source_path, cancellation, tokened, whole)
        stack.callback(lookup.close)
        records = splice.first_records() if whole else splice.records()
        handed = None
        # The original's units, and those of them the document has.
        found = spotted = 0
        plurals = _PluralGroupMarks(splice)
        while records is not None:
            for _, file_index, file_locale, spots in records:
                if file_index >= 0:
                    locale = target_locale or file_locale or document.target_locale
                    for spot in spots:
                        found += _put_target(splice, lookup, locale, spot, source_path, untranslated, shape, plurals,
                                             file_index, file_locale)
                    spotted += len(spots)
            if not whole:
                break
            if splice.holding:
                # The engine takes over past the forms of the plural group open.
                records = splice.more_records(1)
                if records:
                    continue
            whole = False
            plurals.settle()
            handed = splice.hand_over()
            records = splice.records() if handed is None else None
        plurals.settle()
        if handed is not None:
            found_there, spotted_there = _splice_in_engine(
                document, provider, lookup, handed, target_locale, source_path, cancellation, untranslated, shape)
            found += found_there
            spotted += spotted_there
    # None found: the document was read from another file (one converted
    # under other unit ids, say) than the original.
    untranslated.report(source_path, none_found=bool(spotted) and not found)
    lookup.sources.changed.report(source_path, what="unit(s)")
    lookup.sources.undecided.report(source_path)
    lookup.untraced.report(source_path)


def _splice_in_engine(
    document: BaseStructure, provider: UnitProvider, lookup: _XliffLookup, handed: tuple,
    target_locale: str | None, source_path: str, cancellation: Any, untranslated: Untranslated, shape: str,
) -> tuple[int, int]:
    """The rest of the records spliced by the engine: the units of a whole
    document are read there, and only those with tags or translations by
    locale come back here for their markup. Gives how many of the records'
    units the document has, and how many there are."""
    scanner, source_fd, out_fd, crlf, position = handed
    legacy = lookup.legacy

    def legacy_ok(locale: str) -> bool:
        return legacy is None or answers_locale(legacy, locale)

    def payload(unit_id: str, locale: str | None, prefix: str, original: bytes, source_start: int,
                source_end: int, named: bool, record_id: str) -> str | None:
        unit = provider.get(unit_id, locale)
        if unit is None:
            return None
        return _payload(unit_id, unit, locale, lookup.legacy, prefix, source_path, original, untranslated, shape,
                        lambda: range_text(source_fd, source_start, source_end), named,
                        lambda: _start_tag_before(functools.partial(range_text, source_fd), source_start),
                        lookup.untraced, not holds_codes(unit) and codes_lost(provider.unprepared(unit_id, locale)),
                        record_id)

    def source_unit(unit_id: str, locale: str | None, prefix: str, source_start: int, source_end: int,
                    copy: bool) -> str | None:
        return lookup.sources.unit_id(unit_id, locale, lambda: range_text(source_fd, source_start, source_end),
                                      prefix, copy)

    def state_of(unit_id: str, locale: str | None, prefix: str, source_start: int,
                 source_end: int) -> tuple[Any, bool] | None:
        unit = provider.get(unit_id, locale)
        if unit is None:
            return None
        if not holds_codes(unit) and codes_lost(provider.unprepared(unit_id, locale)) and _codes_untraceable(
                unit, locale, legacy, shape, prefix, lambda: range_text(source_fd, source_start, source_end),
                lambda: _start_tag_before(functools.partial(range_text, source_fd), source_start)):
            return None  # left as it stands, its marks too
        return _state_of(unit, locale, legacy)

    check = None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
    with engine_errors_naming(source_path):
        return _native()._splice_xliff(
            scanner, source_fd, out_fd, crlf, position, document.data, Data, target_locale,
            document.target_locale, legacy_ok, payload, check, lookup.first_of_identity, untranslated.note,
            source_unit, provider.taken, state_of, lookup.translated_twin,
        )


# A translation ``_payload`` reads itself where its caller has not.
_UNREAD: Any = object()
# What a payload gives for a unit it leaves as it stands, its marks too,
# having told why: its translation's codes cannot be written as the
# original's. One unit's codes leave that unit, never the whole file.
LEFT: Any = ...


def _payload(
    unit_id: str, unit: Data, locale: str | None, legacy: str | None, prefix: str, source_path: str,
    original: str | bytes, untranslated: Untranslated, shape: str, source: Any, named: bool,
    source_tag: Any, untraced: CodesUntraced, lost: bool, record_id: str | None = None,
    replacement: Any = _UNREAD,
) -> Any:
    """The markup of the unit's target for ``locale``, or None when it has
    none (noted in ``untranslated``) or holds what the target's ``original``
    content holds (the target then keeps its own bytes). Its codes are the
    original unit's own (``source()``: its source content, ``source_tag()``
    its start tag; ``named``: see ``_original_codes``); a translation
    whose codes cannot be written as the original's gives ``LEFT``, noted
    in ``untraced`` with its reason. A translation that came without the codes of
    the original's source (``lost``: ``codes_lost`` of the unit as the
    document holds it) takes them where it keeps a trace of them
    (``_traced_codes``); one that keeps none of some code is not written,
    and noted in ``untraced``. ``record_id``: the original's id of the
    record, which a unit left untranslated is told by, where it is not
    ``unit_id``; ``replacement``: its ``unit_replacement``, where the caller
    has read it."""
    if replacement is _UNREAD:
        replacement = unit_replacement(unit, locale, legacy)
    if replacement is None:
        untranslated.note(record_id or unit_id, translated_elsewhere(unit, locale, legacy))
        return None
    if not xml_carries(replacement):
        untraced.note(record_id or unit_id, UNCARRIED)
        return None
    spelt = None
    if type(original) is bytes:
        original = original.decode("utf-8", "surrogatepass")
    if lost:
        source = _once(source)
        source_declared = _once(functools.partial(_source_declarations, source_tag))
        traced = _traced_codes(replacement, shape, prefix, source(),
                               lambda: _source_namespaces(source() or "", {}, source_declared))
        if traced is not None:
            parts, tag_map, replacement, why = traced
            _check_payload(replacement, parts, "XLIFF", source_path)
            try:
                leaning = _unit_scoped_prefixes(tag_map, _scoped_prefixes(original), source)
                markup = _with_sub_codes(_target_payload(replacement, parts, tag_map, prefix, leaning), source)
            except CodeMismatch:
                traced = None
            if traced is None or not _writes_traced(parts, tag_map):
                untraced.note(record_id or unit_id, why)
                return None
            if _same_target(original, markup, prefix):
                return None
            try:
                _check_declared(markup, prefix, original, leaning, source, source_declared)
            except CodeMismatch as error:
                untraced.note(record_id or unit_id, UNWRITABLE, str(error))
                return LEFT
            return markup
        spelt = _spelt_tokens(replacement, shape, prefix, source(), unit)
        if spelt is False:
            untraced.note(record_id or unit_id, unspelt_reason(replacement, source() or ""))
            return None
        if spelt is not None:
            replacement = spelt
    if unit.tags is None and not unit.targets or spelt is not None:
        # Plain text (the common case): no markup to look for.
        markup = escape_text(replacement)
    else:
        parts, tag_map = _target_markup(unit, locale)
        if parts:
            # Parts that no longer spell the translation (it was changed
            # after they were read) give way to its text.
            parts, tag_map = chosen_parts(replacement, parts, tag_map, unit_id=unit_id)
        _check_payload(replacement, parts, "XLIFF", source_path)
        try:
            known, source_codes = tag_map, None
            if tag_map:
                # The original's source and its start tag's declarations, read once for the unit by
                # whichever asks first.
                source = _once(source)
                source_declared = _once(functools.partial(_source_declarations, source_tag))
                parts, tag_map, known, source_codes = _original_codes(
                    unit, replacement, parts, tag_map, shape, prefix, source, named, source_declared)
            leaning = _scoped_prefixes(original)
            if tag_map:
                leaning = _unit_scoped_prefixes(tag_map, leaning, source)
            markup = _with_sub_codes(_target_payload(replacement, parts, tag_map, prefix, leaning), source)
            if _same_target(original, markup, prefix):
                return None
            if tag_map:
                _check_written(parts, tag_map, shape, known, source_codes)
                _check_declared(markup, prefix, original, leaning, source, source_declared)
        except CodeMismatch as error:
            untraced.note(record_id or unit_id, UNWRITABLE, str(error))
            return LEFT
        return markup
    return None if _same_target(original, markup, prefix) else markup


def _spelt_tokens(replacement: str, shape: str, prefix: str, markup: str | None,
                  unit: Data | None = None) -> str | bool | None:
    """A translation that came without codes (``replacement``) over a source
    content ``markup`` that holds none, with the tokens of the placeholders
    that source holds as text spelt as that text (and, a catalogue plural's
    opening form's, of those only its plural message has:
    ``plural_only_placeholders`` of ``unit``); None where it holds no
    token, False where a token stands for nothing the source holds (its
    unit is left: it would be written as a literal token), or was broken on
    the way."""
    if not markup or not may_hold_tokens(replacement):
        return None
    try:
        text = _parsed_source(markup, shape, prefix)[0] if "<" in markup or "&" in markup else markup
    except CodeMismatch:
        return None
    spelt = spelt_placeholders(replacement, text)
    if spelt is None and unit is not None and unit.plural is not None:
        extras = plural_only_placeholders(unit, text)
        if extras:
            spelt = spelt_placeholders(replacement, text, extras)
    return False if spelt is None else spelt


def _traced_codes(replacement: str, shape: str, prefix: str, markup: str | None,
                  known: Any = None) -> tuple[list, dict[str, Any], str, str] | None:
    """The parts of a translation that came without codes (``replacement``)
    with the codes of the original's source content ``markup`` put where it
    keeps a trace of them (``traced_parts``), those codes (an empty map
    where a code has no trace), the text the parts spell (the translation
    without the traces) and why it is left where a code has no trace
    (``why_left``; else ""); None where the source holds no code, or
    cannot be read for them (the translation is then written as it reads).
    ``known()``: the namespace of each prefix the source leans on."""
    if not markup or "<" not in markup:
        return None
    try:
        read = _parsed_source(markup, shape, prefix, None if known is None else known())
    except CodeMismatch:
        return None
    text, tag_map, parts = read
    if not tag_map:
        return None
    # A unit's codes are put back for the check of its state, then for its
    # payload: worked out once.
    last = _last_traced[0]
    if last is not None and last[0] is read and last[1] == replacement:
        return last[2]
    traced, unplaced = traced_parts(replacement, text, parts or [], tag_map)
    found = (traced, {} if unplaced else tag_map, "".join([part.value for part in traced if type(part) is TextPart]),
             why_left(unplaced, tag_map) if unplaced else "")
    _last_traced[0] = (read, replacement, found)
    return found


# The codes last put back (``_traced_codes``): the source read, the translation, the result.
_last_traced: list[Any] = [None]


def _codes_untraceable(unit: Data, locale: str | None, legacy: str | None, shape: str, prefix: str,
                       source: Any, source_tag: Any) -> str:
    """Why ``_payload`` leaves the unit of a translation that came without
    its codes (``codes_lost``): it keeps no trace of some code of the
    original's source (``source()``), or holds a token of nothing of it or
    a broken one (``why_left``); "" where it is written. Told before the
    marks of its state are written, which then stay as they are too."""
    replacement = unit_replacement(unit, locale, legacy)
    if replacement is None:
        return ""
    source = _once(source)
    source_declared = _once(functools.partial(_source_declarations, source_tag))
    traced = _traced_codes(replacement, shape, prefix, source(),
                           lambda: _source_namespaces(source() or "", {}, source_declared))
    if traced is None:
        if _spelt_tokens(replacement, shape, prefix, source(), unit) is False:
            return unspelt_reason(replacement, source() or "")
        return ""
    if _writes_traced(traced[0], traced[1]):
        return ""
    return traced[3] or UNTRACED


def _writes_traced(parts: list, tag_map: dict[str, Any]) -> bool:
    """Whether the codes put back into a translation (``_traced_codes``) are
    all there, each pair opened before it closes: they are the source's
    own codes, each once, so they are named as the source names them. An
    XLIFF 2 marker's ends (``sm``/``em``) are a pair here too."""
    # Asked for the check of a unit's state, then for its payload: told once.
    last = _last_written[0]
    if last is not None and last[0] is parts and last[1] is tag_map:
        return last[2]
    writes = bool(tag_map) and not closes_before_opening(parts, tag_map, lambda tie: _code_role(tie, _local(tie)))
    _last_written[0] = (parts, tag_map, writes)
    return writes


# The codes put back last and whether they are written (``_writes_traced``).
_last_written: list[Any] = [None]


def _once(make: Any) -> Any:
    """A function giving ``make()``, made at its first call and kept."""
    kept: list[Any] = []

    def get() -> Any:
        if not kept:
            kept.append(make())
        return kept[0]

    return get


def _same_target(original: str, markup: str, prefix: str) -> bool:
    """Whether the target content ``original`` holds what ``markup`` holds.
    Its prefixes are declared around it: any namespace stands for them here,
    since a code under one is written without a declaration."""
    if original == markup:
        return True
    if "<" not in original and "&" not in original:
        return False  # another plain text
    scoped = _scoped_prefixes(original)
    start, end = _wrapper_tags(original, prefix)
    return _holds(original, markup, start, end, XliffTagParser(),
                  lambda text, parts, tag_map: _target_payload(text, parts, tag_map, prefix, scoped))


def _wrapper_tags(content: str, prefix: str, known: dict[str, str] | None = None) -> tuple[str, str]:
    """The tags to read XLIFF element content in: its prefixes are declared
    around it, so any namespace stands for them here (``known``: the
    namespace of a prefix where it is known)."""
    scoped = _scoped_prefixes(content)
    declared = scoped | {prefix[:-1]} if prefix else scoped
    known = known or {}
    wrapper = "".join(f' xmlns:{name}="{escape_attribute(known.get(name) or f"{_CODE_NS}/{name}")}"'
                      for name in sorted(declared))
    name = f"{prefix}w"
    return f"<{name}{wrapper}>", f"</{name}>"


def _put_target(
    splice: Splice, lookup: _XliffLookup, locale: str | None, spot: tuple, source_path: str,
    untranslated: Untranslated, shape: str, plurals: _PluralGroupMarks, file_index: int = 0, language: str = "",
) -> bool:
    """Whether the document has the spot's unit; its target is put when it
    does, and when the unit was read from the spot's source text, with the
    marks of the translation's state (``_state_of``) and of the plural
    group it is a form of."""
    _, start, end, held, after, prefix = spot[:6]
    plural = spot[10][5]
    if plural is not None or plurals.group:
        plurals.enter(plural)
    # The record's source, read once: the look-up compares it, and codes
    # lost on the way are looked for in it.
    markup = splice.text(spot[8], spot[9])

    def source() -> str | None:
        return markup

    found = lookup.unit(spot[6], spot[7], locale, source, prefix, file_index, start, language)
    if found is None:
        plurals.note(plural, spot[10][4], False)
        return True  # of another text: told as such
    unit_id, unit = found
    if unit is None:
        untranslated.note(unit_id)
        plurals.note(plural, spot[10][4], False)
        return False
    source_tag = _once(lambda: _start_tag_before(splice.text, spot[8]))
    before = held
    replacement, status = _written_translation(unit, locale, lookup.legacy)
    # Codes lost on the way matter only where the original's source holds
    # some (markup in its content), or the translation may hold a token: a
    # plain source translated as text, the common case, asks nothing more.
    lost = bool(markup) and (
        "<" in markup or unit.tags is not None or replacement is not None and may_hold_tokens(replacement)
    ) and not holds_codes(unit) and codes_lost(lookup.unprepared(unit_id, locale))
    why = lost and _codes_untraceable(unit, locale, lookup.legacy, shape, prefix, source, source_tag)
    if why:
        lookup.untraced.note(spot[6], why)  # left as it stands, its marks too
        return True
    state = None if replacement is None else (status, bool(replacement))

    def payload(original: str) -> str | None:
        return _payload(unit_id, unit, locale, lookup.legacy, prefix, source_path, original, untranslated, shape,
                        source, False, source_tag, lookup.untraced, lost, spot[6], replacement)

    early: list[str | None] = []  # the payload, where the marks asked for it first

    def text_kept() -> bool:
        if held:
            return False  # a target written new
        if not early:
            early.append(payload(splice.text(start, end) or ""))
        return early[0] is None

    marks = None
    # Marks that read as the state wanted already (the common case) are left
    # without asking the engine.
    if state is not None and not (state[1] and _MARKS_READ.get(state[0], "") in (None, spot[10][4])):
        if lost or unit.tags is not None or unit.targets:
            # Codes to write: the markup is asked first, so that a unit whose
            # codes cannot be written is left with its marks as they are.
            early.append(payload("" if held else splice.text(start, end) or ""))
            if early[0] is LEFT:
                plurals.note(plural, spot[10][4], False)
                return True
        marks = _native()._xliff_state_edits(shape, spot, *state, text_kept)
    if marks is not None:
        edits, before = marks
        if edits and splice.transcoded:
            # Read before the edits copy the original past it (an original
            # in UTF-8 is read anywhere).
            source_tag()
        for edit_start, edit_end, text in edits:
            splice.put(edit_start, edit_end, text)
    if plural is not None:
        plurals.note(plural, spot[10][4] if marks is None else state[0], marks is not None)

    def build(original: str) -> str | None:
        # An empty target written as one tag holds nothing.
        markup = early[0] if early else payload("" if held else original)
        return None if markup is None or markup is LEFT else before + markup + after

    splice.put_built(start, end, build, spot[8:10])
    return True


class _PluralGroupMarks:
    """The gettext plural groups of an XLIFF 1.2 splice: the output is held
    from a group's own ``approved`` on while its forms are spliced, then
    that mark is made to tell the state they are left in, as the engine's
    splice does (``_xliff_plural_edit``)."""

    __slots__ = ("_splice", "group", "_mark", "_forms")

    def __init__(self, splice: Splice) -> None:
        self._splice = splice
        self.group = 0  # the group open (0: none)
        self._mark: tuple = ()
        self._forms: list[tuple[Any, bool]] = []

    def enter(self, plural: tuple | None) -> None:
        """Before each spot of a group or after one (``plural``: the spot's
        group, see next_records): the group open ends where the spot is not
        its form, and one starts at its first form."""
        if plural is not None and plural[0] == self.group:
            return
        self.settle()
        if plural is not None and plural[1] is not None:
            self.group, self._mark, self._forms = plural[0], plural[1], []
            self._splice.hold(self._mark[2], self._mark[3])

    def note(self, plural: tuple | None, status: Any, written: bool) -> None:
        """A form's state: the status its marks were made to tell where
        ``written``, else the name of the state they read as."""
        if plural is not None and plural[0] == self.group:
            self._forms.append((status, written))

    def settle(self) -> None:
        """Ends the group open, its mark settled."""
        if not self.group:
            return
        edit = _native()._xliff_plural_edit(self._mark, self._forms)
        self.group = 0
        self._splice.release(None if edit is None else edit[2])


# What the marks written for a translation of each state, holding text, read
# as (None: none are written).
_MARKS_READ = {
    TranslationStatus.TRANSLATED: "translated", TranslationStatus.REVIEWED: "reviewed",
    TranslationStatus.APPROVED: "approved", TranslationStatus.DRAFT: "draft", TranslationStatus.REJECTED: "draft",
    TranslationStatus.NEW: None, TranslationStatus.UNKNOWN: None,
}


def _state_of(unit: Data, locale: str | None, legacy: str | None) -> tuple[Any, bool] | None:
    """(state, whether it holds text) of the translation a unit writes for
    ``locale`` (None: it writes none), whose marks the target takes: XLIFF
    1.2 ``approved`` and ``state``, XLIFF 2 ``state``, as the writers write
    them (a translation of state new or unknown leaves the original's)."""
    replacement, status = _written_translation(unit, locale, legacy)
    return None if replacement is None else (status, bool(replacement))


def _written_translation(unit: Data, locale: str | None, legacy: str | None) -> tuple[str | None, Any]:
    """(``unit_replacement``, the state of that translation), read once."""
    if unit.targets:
        replacement = unit_replacement(unit, locale, legacy)
        return replacement, None if replacement is None else replacement_status(unit, locale)
    # No targets by locale (the common case): the unit's own target and state.
    if locale is not None and legacy is not None and not answers_locale(legacy, locale):
        return None, None
    replacement = unit.target
    return replacement, None if replacement is None else unit.status


@functools.cache
def _native() -> Any:
    return importlib.import_module("tesra._tesra_native")


# -- TMX -------------------------------------------------------------------------------------

# A tag.
_TAG = re.compile(r"<[^>]*>")
# A `sub` of a code's content: its start tag, what it holds and its end tag;
# as written from a document, text alone.
_SUB = re.compile(r"(<(?:[\w.-]+:)?sub\b[^>]*>)(.*?)(</(?:[\w.-]+:)?sub\s*>)", re.S)
_WRITTEN_SUB = re.compile(r"(<(?:[\w.-]+:)?sub\b[^>/]*>)([^<]*)(</(?:[\w.-]+:)?sub>)")


def _with_sub_codes(markup: str, source: Any) -> str:
    """``markup`` with each ``sub`` of its codes holding the codes the
    original's source holds there. A document keeps a code's content as
    text, so a code inside a ``sub`` (XLIFF 1.2 and TMX allow one) reads as
    its text; a ``sub`` written with the text of a ``sub`` of the source
    (``source()``: its content) that holds codes takes that one's content,
    in order. Any other is written as it reads."""
    if "sub" not in markup or _WRITTEN_SUB.search(markup) is None:
        return markup  # the common case: no sub, or none written as text alone
    held: dict[str, list[str]] = {}
    for found in _SUB.finditer(source() or ""):
        content = found.group(2)
        if "<" in content:
            held.setdefault(html.unescape(_TAG.sub("", content)), []).append(content)
    if not held:
        return markup
    taken: dict[str, int] = {}

    def restored(found: re.Match) -> str:
        text = html.unescape(found.group(2))
        contents = held.get(text)
        if not contents:
            return found.group(0)
        index = taken.get(text, 0)
        taken[text] = index + 1
        return found.group(1) + contents[min(index, len(contents) - 1)] + found.group(3)

    return _WRITTEN_SUB.sub(restored, markup)
# What splits rendered markup into runs of plain text: a tag, a reference,
# or a character another file may spell by one (or an attribute's quote).
_NOT_PLAIN = re.compile(r"<[^>]*>|&[^;]*;|[<>\"']")
# A reference that may spell a character of plain text, or one declared.
_OTHER_REFERENCE = re.compile(r"&(?!(?:amp|lt|gt|quot|apos);)")


def _surely_other_text(original: str, markup: str) -> bool:
    """Whether the element content ``original`` surely holds another text
    than ``markup``, told without reading it as XML. Where the original
    spells plain text by no reference and holds no line break, comment or
    processing instruction, every run of plain text in the markup stands
    in its text letter for letter (its tags, codes and segment markers
    alike, taken out); a changed translation, the common case, so misses
    one and needs no parse."""
    if "\r" in original or "<!" in original or "<?" in original or _OTHER_REFERENCE.search(original):
        return False
    text = _TAG.sub("", original)
    return any(run not in text for run in _NOT_PLAIN.split(markup) if run)


def _holds(original: str, markup: str, start_tag: str, end_tag: str, parser: Any, render: Any) -> bool:
    """Whether the element content ``original`` holds what ``markup`` holds:
    the same text and inline codes, however its bytes spell them. It is read
    inside ``start_tag`` and ``end_tag`` by the format's tag ``parser`` and
    written again by ``render(text, parts, tag_map)``."""
    if original == markup:
        return True
    if _surely_other_text(original, markup):
        return False
    try:
        element = etree.fromstring(start_tag + original + end_tag, _SEGMENT_PARSER)
    except etree.XMLSyntaxError:
        return False  # markup that needs what the file declares around it
    text, tag_map, parts = parser.parse_fast(element)
    try:
        return render(text, parts or [], tag_map or {}) == markup
    except CodeMismatch:
        return False  # codes of the original that no translation is written as


def _same_segment(original: str, markup: str) -> bool:
    """Whether the TMX segment content ``original`` holds what ``markup`` holds."""
    if original != markup and "<" not in original and "&" not in original:
        return False  # another plain text
    return _holds(original, markup, "<seg>", "</seg>", TmxTagParser(), segment_markup)


def _spelt_as_read(unit: Any, locale: str, original: str, extending: bool) -> bool:
    """Whether the unit's translation for ``locale``, with its inline codes,
    is what the segment's content ``original`` spells: a comparison of the
    unit as it stands, before it is prepared or rendered."""
    if type(unit) is not Data or not original:
        return False
    target = target_for(unit, locale, extending)
    tags = None if target is None else target.tags
    return tags is not None and bool(tags.parts) and segment_spells(original, target.text, tags.parts, tags.tag_map)


# The sets of a record's languages whose written variants are kept at once.
_KEPT_LANGUAGE_SETS = 256


def _variants_answered(names: tuple[str, ...], variants: tuple[str, ...]) -> tuple[str | None, ...]:
    """By each of ``names`` (a unit's translations' tags), the variant of
    ``variants`` its tag answers best, the last of equals as a reader reads
    them (None: none)."""
    answered: list[str | None] = []
    for name in names:
        best, found = 0, None
        for variant in variants:
            rank = locale_match_rank(name, variant)
            if rank and rank >= best:
                best, found = rank, variant
        answered.append(found)
    return tuple(answered)


@functools.lru_cache(maxsize=1024)
def _variant_names(names: tuple[str, ...], variants: tuple[str, ...], variant: str) -> tuple[str, ...]:
    """Of ``names``, those ``variant`` takes (``_variant_translation``): a
    record's languages and a unit's repeat across a file, so each is worked
    out once."""
    return tuple(name for name, answered in zip(names, _variants_answered(names, variants)) if answered == variant)


def _variant_translation(targets: dict, variants: tuple[str, ...], variant: str) -> str | None:
    """The tag of the translation of ``targets`` that the variant ``variant``
    of a record whose variants are ``variants`` takes, no language being
    asked for: of those whose tag answers it better than any other of the
    record's variants, the best (``locale_choice``: a ``de-DE`` translation
    goes to a ``de`` variant, but not where the record has a ``de-DE`` one
    too); None where none does, or related ones differ."""
    names = _variant_names(tuple(targets), variants, variant)
    if len(names) < 2:
        return names[0] if names else None
    own = {name: targets[name] for name in names}
    value = locale_choice(own, variant)[0]
    return next((name for name, target in own.items() if target is value), None)


def _variants_left_reason(unit: Data | None, written: tuple[str, ...], target_locale: str | None,
                          legacy: str | None) -> bool | str:
    """Why ``unit`` is left where none of its record's variants written
    (their locales ``written``) took a translation: as ``translated_elsewhere``
    tells it for the language asked for (``target_locale``), or, none asked,
    ``RELATED_DIFFER`` where a variant had only several translations of
    related languages to take (``_variant_translation``) and they differ;
    else whether it holds one of another language."""
    if unit is None:
        return False
    if target_locale is not None:
        return translated_elsewhere(unit, target_locale, legacy)
    targets = unit.targets
    if targets:
        names = tuple(targets)
        for variant in written:
            taken = _variant_names(names, written, variant)
            if len(taken) > 1 and locale_choice({name: targets[name] for name in taken}, variant)[1]:
                return RELATED_DIFFER
    return translated_elsewhere(unit)


def _written_variants(answers: list[tuple[str, int] | None]) -> list[str | None]:
    """The locale each variant of a ``tu`` is written in, or None where it is
    left as it is, given what each answers (``variant_locale``): a locale
    names one variant, the one a reader of it reads (the best answer, the
    last of equals: the same locale before a tag that extends it)."""
    best: dict[str, tuple[int, int]] = {}  # locale key -> (rank, variant)
    for index, answer in enumerate(answers):
        if answer is not None:
            key = locale_key(answer[0])
            if answer[1] >= best.get(key, (0, 0))[0]:
                best[key] = (answer[1], index)
    written: list[str | None] = [None] * len(answers)
    for _, index in best.values():
        written[index] = answers[index][0]  # type: ignore[index]
    return written


def regen_tmx_file(
    document: Structure, original_filepath: object, output_path: object, *,
    target_locale: str | None, resolve_placeholders: bool, cancellation: Any,
) -> None:
    source_path = path_text(original_filepath)
    # A unit's variants are written at its place: a stream of an XLIFF of
    # several target languages gives each unit with every language, as a
    # whole read does.
    with joined_languages(document, cancellation) as document:
        unwritten = _UnwrittenTranslations(target_locale, document.target_locale)
        untranslated = Untranslated()
        untraced = CodesUntraced()
        try:
            with collector_paused_for(document):
                sources = _regen_tmx(
                    document, source_path, output_path, target_locale, resolve_placeholders, cancellation,
                    unwritten, untranslated, untraced,
                )
        except etree.XMLSyntaxError as error:
            raise xml_error(source_path, error) from None
        except UnicodeEncodeError as error:
            raise encode_error(path_text(output_path), error) from None
    unwritten.report(source_path)
    untranslated.report(source_path)
    sources.changed.report(source_path, what="unit(s)")
    sources.undecided.report(source_path)
    untraced.report(source_path)


def _regen_tmx(
    document: Structure, source_path: str, output_path: object, target_locale: str | None,
    resolve_placeholders: bool, cancellation: Any, unwritten: _UnwrittenTranslations, untranslated: Untranslated,
    untraced: CodesUntraced,
) -> _SourceLookup:
    from tesra.parsers.tmx.extraction import TmxExtractor
    from tesra.parsers.tmx.models import TmxParseMode

    check_regular_file(source_path)
    _forget_reads()
    # The header's languages, read on their own.
    extractor = TmxExtractor(source_path, None, None, None, True, TmxParseMode.TEXT)
    try:
        extractor._initialize_from_file()
    finally:
        extractor.close()
    legacy = legacy_target_locale(document)
    # The locale each variant's language is written in and how well it
    # answers that locale (``_written_variants``), or None for a variant
    # left as it is: the languages of a file repeat record after record, so
    # each is worked out once.
    locales: dict[str, tuple[str, int] | None] = {}
    # A locale asked for may be answered by a variant whose tag extends it;
    # a variant's own language takes only its own translation.
    extending = target_locale is not None
    mismatch = _mismatch("TMX", source_path)
    whole = type(document) is BaseStructure and type(document.data) in (dict, UnitMap)
    # A whole document's records after the first are the engine's to splice.
    first_batch = 1 if whole else _SCAN_BATCH
    tokened = _TokenedEntries()
    # As the XLIFF regenerator's: a catalogue's stream recorded for the pairing by a second key.
    with UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation,
                      text_key=unit_text_key, loose_key=tokened.loose_key,
                      prepare=tokens_kept(resolve_placeholders), recorded=_CATALOGUE_STREAM) as provider, \
            contextlib.ExitStack() as stack, \
            spliced_output(source_path, output_path, "tmx", cancellation, mismatch, first_batch) as splice:
        sources = _SourceLookup(provider, "tmx", source_path, cancellation, tokened)
        stack.callback(sources.close)

        def variant_locale(lang: str) -> str | None:
            try:
                return locales[lang]
            except KeyError:
                pass
            # A document that names no source locale still must not have its
            # translation written over the source segments: the original's
            # own source language (read with its header, else from its first
            # unit) tells which variant holds the source.
            source_locale = document.source_locale or extractor.source_locale or splice.source_locale or None
            # A variant that names no language is in the source language.
            if not lang or same_locale(lang, source_locale):
                chosen = None
            elif target_locale is None:
                chosen = (lang, 2)  # each variant takes the translation of its own language
            else:
                rank = locale_match_rank(lang, target_locale)
                chosen = (target_locale, rank) if rank else None
            locales[lang] = chosen
            return chosen

        engine_source: list[int] = []  # the original's descriptor, once the engine writes

        read: list[Any] = [None, None]  # the range last read, and its text: a record's is asked more than once

        def source_text(start: int, end: int) -> str | None:
            if read[0] == (start, end):
                return read[1]
            text = range_text(engine_source[0], start, end) if engine_source else splice.text(start, end)
            read[0], read[1] = (start, end), text
            return text

        # The keys of the translations of the unit last written that its
        # record's variants take: (its translations, the variants, by variant).
        record_keys: list[Any] = [None, None, {}]

        def payload(unit_id: str, locale: str, original: str | bytes, source_start: int,
                    source_end: int, named: bool = False, variants: tuple[str, ...] | None = None
                    ) -> str | bool | None:
            """The markup of the unit's translation for ``locale``; None when
            it holds what the segment's ``original`` content holds (the
            segment then keeps its own bytes), False when it has none. Its
            codes are the original unit's own: its source variant's, the
            content [source_start, source_end) of the original (``named``:
            see ``_original_codes``); a translation that came without them
            takes them as ``_payload`` tells. With no language asked for,
            ``variants`` are the locales its record's variants are written
            in: a translation without one of its own language goes to the
            one its tag answers best (``_variant_translation``)."""
            if type(original) is bytes:
                original = original.decode("utf-8", "surrogatepass")
            if whole and _spelt_as_read(document.data.get(unit_id), locale, original, extending):
                return None
            unit = provider.get(unit_id, locale)
            # The translation is found once, for its text and its codes; of
            # a unit whose tags are spelt otherwise, for every variant of
            # its record at once.
            target = None
            if unit is not None:
                targets = unit.targets
                target = targets.get(locale) if targets else None
                if target is None and targets and variants is not None:
                    if record_keys[0] is not targets or record_keys[1] != variants:
                        record_keys[:] = targets, variants, locale_keys(targets, variants, extending)
                    key = record_keys[2].get(locale)
                    target = None if key is None else targets[key]
                if target is None:
                    target = target_for(unit, locale, extending)
            if target is not None:
                replacement = target.text
            else:
                replacement = None if unit is None else unit_replacement(unit, locale, legacy, extending)
                if replacement is None and variants is not None and not extending and unit is not None \
                        and unit.targets:
                    taken = _variant_translation(unit.targets, variants, locale)
                    if taken is not None:
                        locale = taken
                        target = unit.targets[taken]
                        replacement = target.text
            if replacement is None:
                return False
            if not xml_carries(replacement):
                untraced.note(sources.record_of(unit_id), UNCARRIED)
                return None
            lost = not holds_codes(unit) and codes_lost(provider.unprepared(unit_id, locale))
            traced = _traced_codes(replacement, "tmx", "", source_text(source_start, source_end)) if lost else None
            if traced is not None:
                parts, tag_map, replacement, why = traced
                _check_payload(replacement, parts, "TMX", source_path)
                if not _writes_traced(parts, tag_map):
                    untraced.note(sources.record_of(unit_id), why or UNTRACED)
                    return None
                with naming_file(source_path):
                    markup = segment_markup(replacement, parts, tag_map)
                markup = _with_sub_codes(markup, lambda: source_text(source_start, source_end))
                return None if _same_segment(original, markup) else markup
            spelt = _spelt_tokens(replacement, "tmx", "", source_text(source_start, source_end), unit) if lost else None
            if spelt is False:
                untraced.note(sources.record_of(unit_id),
                              unspelt_reason(replacement, source_text(source_start, source_end) or ""))
                return None
            if spelt is not None:
                _check_payload(spelt, [], "TMX", source_path)
                markup = segment_markup(spelt, [], {})
                return None if _same_segment(original, markup) else markup
            if target is not None and target.tags is not None:
                parts, tag_map = target.tags.parts, target.tags.tag_map
            else:
                parts, tag_map = _target_markup(unit, None)  # the legacy target's
            _check_payload(replacement, parts, "TMX", source_path)
            if parts:
                parts = list(parts)
                known, source_codes = tag_map, None
                try:
                    if tag_map:
                        parts, tag_map, known, source_codes = _original_codes(
                            unit, replacement, parts, tag_map, "tmx", "", lambda: source_text(source_start, source_end),
                            named)
                    try:
                        with naming_file(source_path):
                            markup = segment_markup(replacement, parts, tag_map)
                        markup = _with_sub_codes(markup, lambda: source_text(source_start, source_end))
                    except ValueError:
                        # What the writer cannot write, told as the check tells it.
                        _check_written(parts, tag_map, "tmx", known, source_codes)
                        raise
                    if _same_segment(original, markup):
                        return None
                    _check_written(parts, tag_map, "tmx", known, source_codes)
                except CodeMismatch as error:
                    # One unit's codes leave that unit, never the whole file.
                    untraced.note(sources.record_of(unit_id), UNWRITABLE, str(error))
                    return LEFT
                return markup
            else:
                markup = segment_markup(replacement, [], tag_map)  # plain text, the common case
            return None if _same_segment(original, markup) else markup

        # The variants written of a record, by its variants' languages: the
        # records of a file repeat a few sets of them.
        written_by_langs: dict[tuple[str, ...], list[str | None]] = {}

        def put(records: Any) -> None:
            missing: list[bool] = []  # whether a variant of the record got no translation
            for raw_id, _, _, spots in records:
                written = []
                missing.clear()
                record_id = other = None
                langs = tuple([spot[0] for spot in spots])
                written_as = written_by_langs.get(langs)
                if written_as is None:
                    if len(written_by_langs) >= _KEPT_LANGUAGE_SETS:
                        written_by_langs.clear()
                    written_as = written_by_langs[langs] = _written_variants([variant_locale(lang) for lang in langs])
                variants = None if extending else tuple([locale for locale in written_as if locale is not None])
                for locale, spot in zip(written_as, spots):
                    if locale is None:
                        continue
                    _, start, end, before, after, _, unit_id, _, source_start, source_end = spot
                    if record_id is None:
                        record_id = sources.unit_id(unit_id, locale, lambda: source_text(source_start, source_end))
                        if record_id is None:
                            other = True  # a unit of another text: told as such
                            break
                    unit_id = record_id
                    written.append(locale)

                    def build(original: str, unit_id: str = unit_id, locale: str = locale, before: str = before,
                              after: str = after, source_start: int = source_start,
                              source_end: int = source_end, variants: tuple[str, ...] | None = variants
                              ) -> str | None:
                        # An empty segment written as one tag holds nothing.
                        text = payload(unit_id, locale, "" if before else original, source_start, source_end,
                                       variants=variants)
                        if text is False:
                            missing.append(True)
                            return None
                        return None if text is None or text is LEFT else before + text + after

                    splice.put_built(start, end, build, (source_start, source_end))
                if spots and not other:
                    # Told by the original's id of the record; one that got
                    # a translation in some language is not one left. No
                    # language written took one: any it holds is of another.
                    if missing and len(missing) == len(written):
                        untranslated.note(spots[0][6], left_reason(provider.unprepared(record_id), written))
                    # A unit without a variant of the language is left untranslated too.
                    unit_id = record_id or spots[0][6]
                    if not unwritten.check(unit_id, written) and not written:
                        untranslated.note(spots[0][6], translated_elsewhere(provider.unprepared(unit_id)))

        def left_reason(unit: Data | None, written: list[str]) -> bool | str:
            return _variants_left_reason(unit, tuple(written), target_locale, legacy)

        unwritten.bind(provider, document.data if whole else None, legacy)
        if not whole:
            put(splice.records())
            return sources
        put(splice.first_records())
        handed = splice.hand_over()
        if handed is None:
            # A transcoded original: its text is decoded and written here.
            put(splice.records())
            return sources
        scanner, source_fd, out_fd, crlf, position = handed
        engine_source.append(source_fd)

        def legacy_ok(locale: str) -> bool:
            return legacy is None or (answers_locale if extending else same_locale)(legacy, locale)

        def source_unit(unit_id: str, locale: str, source_start: int, source_end: int) -> str | None:
            return sources.unit_id(unit_id, locale, lambda: source_text(source_start, source_end))

        check = None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
        with engine_errors_naming(source_path):
            _native()._splice_tmx(
                scanner, source_fd, out_fd, crlf, position, document.data, Data, variant_locale, legacy_ok,
                payload, check, unwritten.check, untranslated.note, source_unit, provider.taken, left_reason,
            )
        return sources


class _UnwrittenTranslations:
    """The translations of units whose ``tu`` has no variant of their
    language, so that nothing of them is written; told in one warning."""

    __slots__ = ("_provider", "_data", "_target_locale", "_legacy", "_document_locale", "_count", "_first",
                 "_unplaced")

    _SHOWN = 10
    # The sets of a unit's languages and its record's written ones whose
    # languages left without a variant are kept at once.
    _KEPT_SETS = 1024

    def __init__(self, target_locale: str | None, document_locale: str | None) -> None:
        self._provider: UnitProvider | None = None
        self._data: Any = None
        self._target_locale = target_locale
        self._legacy: str | None = None
        self._document_locale = document_locale
        self._count = 0
        self._first: list[str] = []
        self._unplaced: dict[tuple, tuple[str | None, ...]] = {}

    def bind(self, provider: UnitProvider, data: Any, legacy: str | None) -> None:
        """Looks units up in ``data`` (a whole document's), else through
        ``provider``; ``legacy``: the locale of a unit's legacy target."""
        self._provider = provider
        self._data = data
        self._legacy = legacy

    def check(self, unit_id: str, written: list) -> bool:
        """Notes each translation of the unit ``unit_id`` whose locale none
        of ``written`` (the locales its variants were written in) is; tells
        whether there was one."""
        # A whole document's unit as it stands: whether it holds a
        # translation takes no preparation (which may refuse its text).
        data = self._data
        unit = data.get(unit_id) if data is not None else self._provider.get(unit_id)  # type: ignore[union-attr]
        if type(unit) is not Data:
            return False
        if not written:
            # The record's own unit, though it has nowhere to go: taken, so
            # that no later record takes it by its text, on every route alike
            # (a stream passes it by as taken).
            self._provider.take(unit_id)  # type: ignore[union-attr]
        count = self._count
        if self._target_locale is not None:
            wanted: list[str | None] = [self._target_locale]
        else:
            wanted = list(unit.targets)
            if unit.target is not None:
                legacy = self._legacy or self._document_locale
                if legacy is None or target_for(unit, legacy) is None:
                    wanted.append(legacy)
        # A file's units and records repeat a few sets of languages: the
        # languages of a set that no variant written takes are worked out
        # once for each.
        languages = (tuple(wanted), tuple(written))
        unplaced = self._unplaced.get(languages)
        if unplaced is None:
            if len(self._unplaced) >= self._KEPT_SETS:
                self._unplaced.clear()
            unplaced = self._unplaced[languages] = self._unplaced_of(*languages)
        for locale in unplaced:
            if unit_replacement(unit, locale, self._legacy) is None:
                continue
            self._count += 1
            if len(self._first) < self._SHOWN:
                self._first.append(f"{shown(unit_id)} ({locale or 'no locale'})")
        return self._count != count

    def _unplaced_of(self, wanted: tuple[str | None, ...], written: tuple[str, ...]) -> tuple[str | None, ...]:
        """Of ``wanted`` (a unit's languages), those none of ``written``
        takes (None, the legacy target's unknown language: where none was written)."""
        unplaced = []
        # Sets, so that a unit of many languages stays linear.
        exact = folded = None
        for locale in wanted:
            if locale is None:
                if written:
                    continue
            else:
                if exact is None:
                    exact = set(written)
                if locale in exact:
                    continue
                if folded is None:
                    folded = {locale_key(each) for each in written}
                if locale_key(locale) in folded:
                    continue
                if self._target_locale is None and _variants_answered((locale,), written)[0] is not None:
                    continue  # written into the variant its tag extends
            unplaced.append(locale)
        return tuple(unplaced)

    def report(self, path: str) -> None:
        if not self._count:
            return
        from tesra.core.logger import logger  # the logging machinery loads with the first warning

        listed = ", ".join(self._first) + (", ..." if self._count > len(self._first) else "")
        logger.warning(
            "%s: %d translation(s) have no tuv of their language in their unit to go to, and were not written"
            " (unit and locale): %s",
            shown(path), self._count, listed,
        )
