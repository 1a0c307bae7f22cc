"""Translations put back into a copy of a DOCX or PPTX package, in process.

The package is copied entry by entry in its own order. Only the selected
XML parts are parsed; each goes through a growth preflight that proves the
rewritten part stays within ``max_unit_bytes`` before anything is changed,
is rewritten in place, and is serialised through a writer that refuses to
grow past the limit. A part that received no translation is stored with
exactly the bytes it had.
"""

from __future__ import annotations

import copy
import dataclasses
import io
import re
import zipfile
from collections.abc import Iterator
from typing import Any

from lxml import etree

from tesra.core.untranslated import ADDED, BROKEN, CodesUntraced, Untranslated
from tesra.exporters.regen.code_traces import may_hold_tokens, spelt_placeholders, spelt_source, unspelt_reason
from tesra.io.atomic import raise_if_cancelled
from tesra.io.zip_package import member_info_copy
from tesra.office.errors import OfficeError, OfficePackageError, OfficeReinsertionError
from tesra.office.extract import (
    A_P,
    MC_ALTERNATE,
    MC_CHOICE,
    MC_FALLBACK,
    W_P,
    W_R,
    W_T,
    _alt_text_carriers,
    _alt_text_nodes,
    _alternate_blocks,
    _blank,
    _check_kind,
    _docx_own_nodes,
    _docx_nodes_text,
    _docx_paragraph_text,
    _docx_text_nodes,
    _is_alt_carrier,
    _is_copy,
    _nearest_copy,
    _copy_count,
    _in_fallback,
    _pptx_metadata_property,
    _pptx_nodes_text,
    _pptx_paragraph_text,
    _pptx_text_nodes,
    _selected_parts,
    is_element,
)
from tesra.office.models import OfficeWarning
from tesra.office.options import ExtraTranslationPolicy, OfficeExportOptions
from tesra.office.package import (
    DRAWING_NS,
    WORD_NS,
    XML_SPACE,
    _COPY_BUFFER_BYTES,
    _docx_container,
    _is_hidden_slide,
    _is_pptx_comment_part,
    _is_pptx_metadata_part,
    _local_name,
    _open_package,
    _parse_xml,
    _pptx_area,
    _pptx_area_enabled,
    _pptx_container,
    _preflight_zip,
    _read_member_bounded,
)
from tesra.office.spool import (
    _handle_changed_source,
    _handle_missing_office_translation,
    _TranslationSpool,
)

__all__ = [
    "_RewriteProgress", "_BoundedXmlWriter", "_write_xml", "_serialized_xml_size",
    "_serialize_xml_bounded", "_xml_escaped_upper_bytes", "_utf8_text_bytes",
    "_rewrite_package", "_copy_zip_info", "_copy_zip_member", "_rewrite_xml_part",
    "_preflight_xml_rewrite", "_rewrite_docx_part", "_replace_docx_paragraph",
    "_docx_rewrite_growth", "_rewrite_pptx_part", "_rewrite_pptx_comments",
    "_rewrite_pptx_metadata", "_rewrite_pptx_alt_text", "_replace_pptx_paragraph",
    "_pptx_rewrite_growth", "told_codes_left",
]

_FORCE_ZIP64_BYTES = 2000000000
A_R = f"{{{DRAWING_NS}}}r"
A_BR = f"{{{DRAWING_NS}}}br"
A_T = f"{{{DRAWING_NS}}}t"
A_RPR = f"{{{DRAWING_NS}}}rPr"
A_END = f"{{{DRAWING_NS}}}endParaRPr"
W_TAB = f"{{{WORD_NS}}}tab"
W_RPR = f"{{{WORD_NS}}}rPr"
W_BR = f"{{{WORD_NS}}}br"


# --- bounded serialisation ------------------------------------------------------


@dataclasses.dataclass(slots=True)
class _RewriteProgress:
    units_consumed: int = 0
    # Paragraphs whose runs differed in formatting, written in their first run's.
    flattened: int = 0
    untranslated: Untranslated = dataclasses.field(default_factory=Untranslated)


def _too_large(part: str) -> OfficeReinsertionError:
    return OfficeReinsertionError(f"Office rewritten XML part exceeds max_unit_bytes: {part}")


class _BoundedXmlWriter:
    """A byte sink that refuses to take more than ``limit`` bytes in all."""

    __slots__ = ("_limit", "_part", "_buffer", "bytes_written")

    def __init__(self, limit: int, part: str, *, retain: bool) -> None:
        self._limit = limit
        self._part = part
        self._buffer = io.BytesIO() if retain else None
        self.bytes_written = 0

    def write(self, data: bytes) -> int:
        if len(data) > self._limit - self.bytes_written:
            raise _too_large(self._part)
        if self._buffer is not None:
            self._buffer.write(data)
        self.bytes_written += len(data)
        return len(data)

    def flush(self) -> None:
        pass

    def value(self) -> bytes:
        if self._buffer is None:
            raise OfficeReinsertionError("Office XML writer was not configured to retain output")
        return self._buffer.getvalue()


def _write_xml(root: Any, writer: _BoundedXmlWriter, part: str) -> None:
    try:
        etree.ElementTree(root).write(writer, encoding="UTF-8", xml_declaration=True)
    except OfficeReinsertionError:
        raise
    except (etree.SerialisationError, TypeError, ValueError):
        raise OfficeReinsertionError(f"Unable to serialize Office XML part: {part}") from None


def _serialized_xml_size(root: Any, limit: int, part: str) -> int:
    writer = _BoundedXmlWriter(limit, part, retain=False)
    _write_xml(root, writer, part)
    return writer.bytes_written


def _serialize_xml_bounded(root: Any, limit: int, part: str) -> bytes:
    writer = _BoundedXmlWriter(limit, part, retain=True)
    _write_xml(root, writer, part)
    return writer.value()


def _utf8_length(char: str) -> int:
    code = ord(char)
    return 1 if code < 0x80 else 2 if code < 0x800 else 3 if code < 0x10000 else 4


_ESCAPED = {"&": 5, "<": 4, ">": 4, "\r": 5}


def _xml_escaped_upper_bytes(text: str, *, attribute: bool = False) -> int:
    total = 0
    for char in text:
        size = _ESCAPED.get(char)
        if size is None:
            if attribute and char == '"':
                size = 6
            elif attribute and char in "\t\n":
                size = 5
            else:
                size = _utf8_length(char)
        total += size
    return total


def _utf8_text_bytes(text: str) -> int:
    return sum(_utf8_length(char) for char in text)


# --- translations by position -----------------------------------------------------

# A unit found at its position whose source is not the text there now.
_CHANGED = object()


def _translation_for(translations: _TranslationSpool, unit_id: str, current: Any, part: str,
                     options: OfficeExportOptions, warnings: list[OfficeWarning]) -> Any:
    """The translation of ``unit_id``, None when it has none, or ``_CHANGED``
    when its source differs from ``current()``, the text at its position:
    units are found by position, so a package that differs from the one they
    were read from would otherwise get each translation over other text.
    A unit that came through a catalogue written with tokens holds that text
    with its placeholders as tokens: its translation's tokens are written as
    the text's placeholders. A token is never written as text: a translation
    holding a token of nothing the text holds, or a token broken on the way,
    leaves its unit as it stands (``_CHANGED``), told with its reason
    (``_LEFT_CODES``)."""
    found = translations.consume_checked(unit_id)
    if found is None:
        return None
    target, source = found
    text = current()
    if source is not None and source != text:
        if not spelt_source(source, text):
            _handle_changed_source(unit_id, part, options, warnings)
            return _CHANGED
    elif not may_hold_tokens(target):
        return target  # the common case: no token, whole or broken, to spell
    spelt = spelt_placeholders(target, text)
    if spelt is None:
        reason = unspelt_reason(target, text)
        warnings.append(OfficeWarning(_LEFT_CODES[reason], f"Translation of {unit_id} {_LEFT_WORDS[reason]}; "
                                      "it was not written", unit_id, part))
        return _CHANGED
    return spelt


# The warning of a unit left for a token its translation holds, by the
# reason ``unspelt_reason`` gives: the host tells each on its logger too,
# as every regeneration tells such a unit (``told_codes_left``).
_LEFT_CODES = {ADDED: "office.token_untraced", BROKEN: "office.token_broken"}
_LEFT_WORDS = {ADDED: "holds a token of nothing in its source text",
               BROKEN: "holds a broken token (unclosed or misspelt)"}
_LEFT_REASONS = {code: reason for reason, code in _LEFT_CODES.items()}


def told_codes_left(warnings: Any, path: str) -> None:
    """Tell on the ``tesra`` logger, as every regeneration does, the units
    of the package at ``path`` that ``warnings`` (a rewrite's, in process
    or the worker's) say were left for a token their translation holds."""
    untraced = CodesUntraced()
    for warning in warnings:
        reason = _LEFT_REASONS.get(warning.code)
        if reason is not None:
            untraced.note(warning.unit_id or "", reason)
    untraced.report(path)


# Run properties that mark a text's language or proofing state, not its look.
_UNSEEN_PROPERTIES = frozenset({
    f"{{{WORD_NS}}}lang", f"{{{WORD_NS}}}noProof",
    "lang", "altLang", "dirty", "err", "noProof", "smtClean", "smtId", "bmk",
})


def _run_look(properties: Any) -> tuple:
    if properties is None:
        return ()
    return tuple(sorted((name, value) for name, value in properties.attrib.items()
                        if name not in _UNSEEN_PROPERTIES)) + tuple(
        etree.tostring(child) for child in properties
        if is_element(child) and child.tag not in _UNSEEN_PROPERTIES)


def _formats_differ(nodes: list[Any], text_tag: str, properties: str) -> bool:
    """Whether the runs that hold the text of these elements differ in
    formatting: in their properties, or in the element that holds them (a
    hyperlink, a field)."""
    first = None
    for node in nodes:
        if node.tag != text_tag or not node.text:
            continue
        run = node.getparent()
        look = (run.getparent(), _run_look(run.find(properties)))
        if first is None:
            first = look
        elif look != first:
            return True
    return False


def _write_paragraph(paragraph: Any, translation: str, text: str, nodes: list[Any], runs: tuple[str, str],
                     replace: Any, progress: _RewriteProgress, written: dict) -> None:
    """Write a translation over a paragraph whose text is ``text``, carried
    by ``nodes`` (``runs``: the tags of a text element and of run
    properties): one equal to it leaves the paragraph as it stands; any
    other goes into its first run, the paragraph counted when its runs
    differed in formatting."""
    progress.units_consumed += 1
    if translation == text:
        return
    if _formats_differ(nodes, *runs):
        progress.flattened += 1
    replace(paragraph, translation)
    written[paragraph] = translation


# A paragraph of a block's choice is written again into each copy of the block.
def _copies(paragraph: Any) -> int:
    return 1 + _copy_count(paragraph)


def _fallback_plan(root: Any, tag: str, text_of: Any) -> list[tuple[list, list, bool]]:
    """(choice paragraphs, fallback paragraphs, matched) of each alternate-content
    block, taken before any paragraph changes: matched when the fallback holds
    the same paragraphs with the same texts, so that each can take the
    translation of its counterpart."""
    plan = []
    for chosen, fallen in _alternate_blocks(root, tag):
        matched = len(chosen) == len(fallen) and all(
            text_of(choice) == text_of(copy) for choice, copy in zip(chosen, fallen))
        plan.append((chosen, fallen, matched))
    return plan


def _sync_fallbacks(plan: list[tuple[list, list, bool]], written: dict, text_of: Any,
                    replace: Any) -> None:
    """Bring the fallback copies of the blocks whose choice took a translation
    in step with it, so that an application that reads either copy shows the
    translation: paragraph for paragraph where they matched, otherwise the
    choice's text as it reads now spread over the fallback's paragraphs."""
    for chosen, fallen, matched in plan:
        if not fallen or not any(paragraph in written for paragraph in chosen):
            continue
        if matched:
            for choice, copy in zip(chosen, fallen):
                if choice in written:
                    replace(copy, written[choice])
            continue
        texts = [text for text in map(text_of, chosen) if text]
        last = len(fallen) - 1
        for index, copy in enumerate(fallen):
            if index < last:
                replace(copy, texts[index] if index < len(texts) else "")
            else:
                replace(copy, "\n".join(texts[index:]))


def _sync_alt_copies(root: Any, written: dict) -> None:
    """Give the copies of alternate content the alternative texts their choice
    took: carrier for carrier, where a copy has as many carriers as its
    choice and the same text that was replaced. ``written`` maps (element,
    attribute) to (old text, translation)."""
    if not written:
        return
    for block in root.iter(MC_ALTERNATE):
        choice = block.find(MC_CHOICE)
        if choice is None or _in_fallback(block):
            continue
        chosen = [node for node in choice.iter() if _is_alt_carrier(node) and not _in_fallback(node)]
        if not chosen:
            continue
        for copy in block:
            if not _is_copy(copy):
                continue
            others = [node for node in copy.iter()
                      if _is_alt_carrier(node) and _nearest_copy(node) is copy]
            if len(others) != len(chosen):
                continue
            for node, other in zip(chosen, others):
                for attribute in ("descr", "title"):
                    entry = written.get((node, attribute))
                    if entry is not None and other.get(attribute) == entry[0]:
                        other.set(attribute, entry[1])


# --- DOCX -----------------------------------------------------------------------


def _docx_alt_units(root: Any, container: str) -> list[tuple[str, Any, str, str]]:
    """(unit id, element, attribute, text) of a DOCX part's alternative texts, as read."""
    paragraphs = sum(
        1 for paragraph in root.iter(W_P)
        if not _in_fallback(paragraph) and not _blank(_docx_paragraph_text(paragraph))
    )
    return [
        (f"docx:{container}:alt/{paragraphs + position}", node, attribute, text)
        for position, node, attribute, text in _alt_text_nodes(root)
    ]


_DOCX_SEPARATORS = {"tab": "\t", "br": "\n", "cr": "\n"}
# Upper bound of the markup one tab or break of a translation adds: its
# element (a page break keeps its type) and the text node that follows it.
_SEPARATOR_BYTES = 256


def _docx_text_element(text: str) -> Any:
    node = etree.Element(W_T)
    node.text = text
    node.set(XML_SPACE, "preserve")
    return node


def _replace_docx_paragraph(paragraph: Any, text: str) -> None:
    """Put ``text`` in place of the paragraph's own text.

    The text goes into the first text node; the other text nodes are
    emptied. The tabs and breaks that were read as part of the old text are
    taken out, and the translation's own tabs and line feeds are written as
    tab and break elements after the first text node, reusing the old
    elements in order (so a page break stays a page break). Reading the
    paragraph back gives exactly ``text``.
    """
    nodes: list[Any] = []
    removed: dict[str, list[Any]] = {"\t": [], "\n": []}
    for node in list(_docx_own_nodes(paragraph)):
        if node.tag == W_T:
            nodes.append(node)
            continue
        kind = _DOCX_SEPARATORS.get(_local_name(node.tag))
        if kind is not None:
            removed[kind].append(node)
            node.getparent().remove(node)
    # Inline alternate content keeps a fallback copy of its text, which the
    # translation replaces as well.
    for copy in paragraph.iter(MC_FALLBACK, MC_CHOICE):
        if not _is_copy(copy):
            continue
        for node in copy.iter(W_T):
            if next(node.iterancestors(W_P), None) is paragraph:
                node.text = ""
    separators = {kind: iter(kept) for kind, kept in removed.items()}
    if not nodes:
        run = etree.SubElement(paragraph, W_R)
        first = etree.SubElement(run, W_T)
    else:
        first = nodes[0]
        for node in nodes[1:]:
            node.text = ""
    pieces = re.split("([\t\n])", text)
    first.text = pieces[0]
    first.set(XML_SPACE, "preserve")
    anchor = first
    for index in range(1, len(pieces), 2):
        separator = next(separators[pieces[index]], None)
        if separator is None:
            separator = etree.Element(W_TAB if pieces[index] == "\t" else W_BR)
        separator.tail = None
        anchor.addnext(separator)
        following = _docx_text_element(pieces[index + 1])
        separator.addnext(following)
        anchor = following


def _docx_rewrite_growth(root: Any, part: str, translations: _TranslationSpool,
                         cancellation: Any, options: OfficeExportOptions | None = None
                         ) -> Iterator[int]:
    container = _docx_container(part)
    for position, paragraph in enumerate(root.iter(W_P)):
        raise_if_cancelled(cancellation)
        if _in_fallback(paragraph):
            continue
        replacement = translations.lookup(f"docx:{container}:p/{position}")
        if replacement is None:
            continue
        nodes = _docx_text_nodes(paragraph)
        removed = sum(_utf8_text_bytes(node.text or "") for node in nodes)
        structure = 64 if nodes else 256
        separators = replacement.count("\t") + replacement.count("\n")
        growth = max(0, _xml_escaped_upper_bytes(replacement) + structure
                     + separators * _SEPARATOR_BYTES - removed)
        for _copy in range(_copies(paragraph)):
            yield growth
    if options is not None and options.include_alt_text:
        for unit_id, node, attribute, text in _docx_alt_units(root, container):
            raise_if_cancelled(cancellation)
            replacement = translations.lookup(unit_id)
            if replacement is not None:
                yield max(0, _xml_escaped_upper_bytes(replacement, attribute=True)
                          - _utf8_text_bytes(text))


def _rewrite_docx_part(root: Any, part: str, translations: _TranslationSpool,
                       progress: _RewriteProgress, options: OfficeExportOptions,
                       warnings: list[OfficeWarning], cancellation: Any) -> None:
    container = _docx_container(part)
    # Alternative-text ids count the paragraph units and node positions of
    # the part as read, so they are taken before any paragraph changes.
    alt_units = _docx_alt_units(root, container) if options.include_alt_text else []
    plan = _fallback_plan(root, W_P, _docx_paragraph_text)
    written: dict[Any, str] = {}
    for position, paragraph in enumerate(root.iter(W_P)):
        raise_if_cancelled(cancellation)
        if _in_fallback(paragraph):
            continue  # follows its choice, below
        unit_id = f"docx:{container}:p/{position}"
        nodes = list(_docx_own_nodes(paragraph))
        text = _docx_nodes_text(nodes)
        translation = _translation_for(translations, unit_id, lambda: text, part, options, warnings)
        if translation is _CHANGED:
            continue
        if translation is not None:
            _write_paragraph(paragraph, translation, text, nodes, (W_T, W_RPR), _replace_docx_paragraph,
                             progress, written)
        else:
            _handle_missing_office_translation(unit_id, text, part, options, warnings, progress.untranslated,
                                               translations.translated_elsewhere(unit_id))
    _sync_fallbacks(plan, written, _docx_paragraph_text, _replace_docx_paragraph)
    alt_written: dict = {}
    for unit_id, node, attribute, text in alt_units:
        raise_if_cancelled(cancellation)
        translation = _translation_for(translations, unit_id, lambda: text, part, options,
                                       warnings)
        if translation is _CHANGED:
            continue
        if translation is not None:
            node.set(attribute, translation)
            alt_written[node, attribute] = (text, translation)
            progress.units_consumed += 1
        else:
            _handle_missing_office_translation(unit_id, text, part, options, warnings, progress.untranslated,
                                               translations.translated_elsewhere(unit_id))
    _sync_alt_copies(root, alt_written)


# --- PPTX ------------------------------------------------------------------------


def _pptx_content(paragraph: Any) -> list[Any]:
    return [child for child in paragraph if child.tag in (A_R, A_BR)]


def _replace_pptx_paragraph(paragraph: Any, text: str) -> None:
    content = _pptx_content(paragraph)
    template = next((child for child in content if child.tag == A_R), None)
    if content:
        index = paragraph.index(content[0])
    else:
        index = len(paragraph)
        end = paragraph.find(A_END)
        if end is not None:
            index = paragraph.index(end)
    for child in content:
        paragraph.remove(child)
    # Text read from below other wrappers (such as the alternatives of a
    # markup-compatibility block) is part of what the translation replaces:
    # emptied, so that the paragraph reads back as the translation alone.
    for node in list(_pptx_text_nodes(paragraph, fallbacks=True)):
        if _local_name(node.tag) == "br":
            node.getparent().remove(node)
        else:
            node.text = ""
    properties = template.find(A_RPR) if template is not None else None
    new: list[Any] = []
    for number, line in enumerate(text.split("\n")):
        if number:
            new.append(etree.Element(A_BR))
        run = etree.Element(A_R)
        if properties is not None:
            run.append(copy.deepcopy(properties))
        node = etree.SubElement(run, A_T)
        node.text = line
        node.set(XML_SPACE, "preserve")
        new.append(run)
    # Each element after the previous one: inserting by index would walk
    # the children again for every line.
    paragraph.insert(index, new[0])
    for previous, element in zip(new, new[1:]):
        previous.addnext(element)


def _pptx_paragraph_units(root: Any, container: str) -> Iterator[tuple[str, Any]]:
    for position, paragraph in enumerate(root.iter(A_P)):
        if not _in_fallback(paragraph):  # a fallback copy follows its choice
            yield f"pptx:{container}:p/{position}", paragraph


def _pptx_node_units(root: Any, part: str, container: str) -> Iterator[tuple[str, Any]]:
    """(unit id, element) of the comment texts or properties of a part."""
    metadata = _is_pptx_metadata_part(part)
    for position, node in enumerate(root.iter()):
        if metadata:
            name = _pptx_metadata_property(node, part)
            if name is not None:
                yield f"pptx:{container}:property/{name}/{position}", node
        elif is_element(node) and _local_name(node.tag) == "text":
            yield f"pptx:{container}:comment/{position}", node


def _pptx_alt_units(root: Any, container: str) -> list[tuple[str, Any, str, str]]:
    units = []
    for position, node in _alt_text_carriers(root):
        for attribute in ("title", "descr"):
            value = node.get(attribute) or ""
            if value.strip():
                units.append((f"pptx:{container}:alt/{position}/{attribute}", node, attribute, value))
    return units


def _pptx_paragraph_growth(paragraph: Any, replacement: str, limit: int, part: str) -> int:
    content = _pptx_content(paragraph)
    template = next((child for child in content if child.tag == A_R), None)
    properties = template.find(A_RPR) if template is not None else None
    size = 0 if properties is None else _serialized_xml_size(copy.deepcopy(properties), limit, part)
    lines = replacement.count("\n") + 1
    structure = lines * (192 + size) + (lines - 1) * 64
    removed = sum(
        _utf8_text_bytes(node.text or "") for child in content for node in child.iter(A_T)
    )
    return _xml_escaped_upper_bytes(replacement) + structure - removed


def _pptx_rewrite_growth(root: Any, part: str, translations: _TranslationSpool,
                         options: OfficeExportOptions, cancellation: Any) -> Iterator[int]:
    raise_if_cancelled(cancellation)
    if not options.include_hidden_slides and _is_hidden_slide(root, part):
        return
    container = _pptx_container(part)
    if _pptx_area_enabled(part, options):
        if _is_pptx_metadata_part(part) or _is_pptx_comment_part(part):
            for unit_id, node in _pptx_node_units(root, part, container):
                raise_if_cancelled(cancellation)
                replacement = translations.lookup(unit_id)
                if replacement is not None:
                    yield max(0, _xml_escaped_upper_bytes(replacement)
                              - _utf8_text_bytes(node.text or ""))
        else:
            for unit_id, paragraph in _pptx_paragraph_units(root, container):
                raise_if_cancelled(cancellation)
                replacement = translations.lookup(unit_id)
                if replacement is not None:
                    growth = max(0, _pptx_paragraph_growth(
                        paragraph, replacement, options.max_unit_bytes, part))
                    for _copy in range(_copies(paragraph)):
                        yield growth
    if options.include_alt_text:
        for unit_id, _node, _attribute, value in _pptx_alt_units(root, container):
            raise_if_cancelled(cancellation)
            replacement = translations.lookup(unit_id)
            if replacement is not None:
                yield max(0, _xml_escaped_upper_bytes(replacement, attribute=True)
                          - _utf8_text_bytes(value))


def _rewrite_pptx_nodes(root: Any, part: str, container: str, translations: _TranslationSpool,
                        progress: _RewriteProgress, options: OfficeExportOptions,
                        warnings: list[OfficeWarning], cancellation: Any) -> None:
    for unit_id, node in _pptx_node_units(root, part, container):
        raise_if_cancelled(cancellation)
        translation = _translation_for(translations, unit_id, lambda: node.text or "", part,
                                       options, warnings)
        if translation is _CHANGED:
            continue
        if translation is not None:
            node.text = translation
            progress.units_consumed += 1
        else:
            _handle_missing_office_translation(
                unit_id, node.text or "", part, options, warnings, progress.untranslated,
                translations.translated_elsewhere(unit_id),
            )


_rewrite_pptx_comments = _rewrite_pptx_nodes
_rewrite_pptx_metadata = _rewrite_pptx_nodes


def _rewrite_pptx_paragraphs(root: Any, part: str, container: str,
                             translations: _TranslationSpool, progress: _RewriteProgress,
                             options: OfficeExportOptions, warnings: list[OfficeWarning],
                             cancellation: Any) -> None:
    diagrams = _pptx_area(part) == "diagrams"
    plan = _fallback_plan(root, A_P, _pptx_paragraph_text)
    written: dict[Any, str] = {}
    for unit_id, paragraph in list(_pptx_paragraph_units(root, container)):
        raise_if_cancelled(cancellation)
        nodes = list(_pptx_text_nodes(paragraph))
        text = _pptx_nodes_text(nodes)
        translation = _translation_for(translations, unit_id, lambda: text, part, options, warnings)
        if translation is _CHANGED:
            continue
        if translation is not None:
            _write_paragraph(paragraph, translation, text, nodes, (A_T, A_RPR), _replace_pptx_paragraph,
                             progress, written)
        else:
            _handle_missing_office_translation(
                unit_id, text, part, options, warnings, progress.untranslated,
                translations.translated_elsewhere(unit_id), preserve_whitespace=diagrams,
            )
    _sync_fallbacks(plan, written, _pptx_paragraph_text, _replace_pptx_paragraph)


def _rewrite_pptx_alt_text(root: Any, part: str, container: str,
                           translations: _TranslationSpool, progress: _RewriteProgress,
                           options: OfficeExportOptions, warnings: list[OfficeWarning],
                           cancellation: Any, units: list | None = None) -> None:
    written: dict = {}
    for unit_id, node, attribute, value in (units if units is not None
                                            else _pptx_alt_units(root, container)):
        raise_if_cancelled(cancellation)
        translation = _translation_for(translations, unit_id, lambda: value, part, options,
                                       warnings)
        if translation is _CHANGED:
            continue
        if translation is not None:
            node.set(attribute, translation)
            written[node, attribute] = (value, translation)
            progress.units_consumed += 1
        else:
            _handle_missing_office_translation(unit_id, value, part, options, warnings, progress.untranslated,
                                               translations.translated_elsewhere(unit_id))
    _sync_alt_copies(root, written)


def _rewrite_pptx_part(root: Any, part: str, translations: _TranslationSpool,
                       progress: _RewriteProgress, options: OfficeExportOptions,
                       warnings: list[OfficeWarning], cancellation: Any) -> None:
    raise_if_cancelled(cancellation)
    if not options.include_hidden_slides and _is_hidden_slide(root, part):
        return
    container = _pptx_container(part)
    # Positions of alternative texts are those of the part as read.
    alt_units = _pptx_alt_units(root, container) if options.include_alt_text else None
    arguments = (root, part, container, translations, progress, options, warnings, cancellation)
    if _pptx_area_enabled(part, options):
        if _is_pptx_metadata_part(part) or _is_pptx_comment_part(part):
            _rewrite_pptx_nodes(*arguments)
        else:
            _rewrite_pptx_paragraphs(*arguments)
    if alt_units is not None:
        _rewrite_pptx_alt_text(*arguments, units=alt_units)


# --- package engine ----------------------------------------------------------------


def _preflight_xml_rewrite(root: Any, part: str, file_format: str,
                           translations: _TranslationSpool, options: OfficeExportOptions,
                           cancellation: Any) -> None:
    if file_format == "docx":
        bounds = _docx_rewrite_growth(root, part, translations, cancellation, options)
    else:
        bounds = _pptx_rewrite_growth(root, part, translations, options, cancellation)
    first = next(bounds, None)
    if first is None:
        return
    limit = options.max_unit_bytes
    estimate = _serialized_xml_size(root, limit, part) + first
    if estimate > limit:
        raise _too_large(part)
    for bound in bounds:
        estimate += bound
        if estimate > limit:
            raise _too_large(part)


def _rewrite_xml_part(xml: bytes, part: str, file_format: str, translations: _TranslationSpool,
                      progress: _RewriteProgress, options: OfficeExportOptions,
                      warnings: list[OfficeWarning], cancellation: Any) -> bytes:
    raise_if_cancelled(cancellation)
    root = _parse_xml(xml, part)
    _preflight_xml_rewrite(root, part, file_format, translations, options, cancellation)
    before = progress.units_consumed
    rewrite = _rewrite_docx_part if file_format == "docx" else _rewrite_pptx_part
    try:
        rewrite(root, part, translations, progress, options, warnings, cancellation)
    except OfficeError:
        raise
    except ValueError:
        # The tree refuses text that XML cannot carry (control characters,
        # lone surrogates).
        raise OfficeReinsertionError(
            f"A translation holds characters that XML cannot carry, in Office part {part}"
        ) from None
    if progress.units_consumed == before:
        return xml
    raise_if_cancelled(cancellation)
    return _serialize_xml_bounded(root, options.max_unit_bytes, part)


# A member's record for the rewritten package (shared with the other package writers).
_copy_zip_info = member_info_copy


def _copy_zip_member(source: zipfile.ZipFile, target: zipfile.ZipFile, info: zipfile.ZipInfo,
                     cancellation: Any) -> None:
    copied = _copy_zip_info(info)
    if info.filename.endswith("/"):
        target.writestr(copied, b"")
        return
    total = 0
    with source.open(info) as reader, target.open(
        copied, "w", force_zip64=info.file_size >= _FORCE_ZIP64_BYTES
    ) as writer:
        while True:
            raise_if_cancelled(cancellation)
            chunk = reader.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            total += len(chunk)
            if total > info.file_size:
                raise OfficePackageError(
                    f"Office ZIP entry exceeds its declared size: {info.filename}")
            writer.write(chunk)
    if total != info.file_size:
        raise OfficePackageError(
            f"Office ZIP entry size does not match its directory record: {info.filename}")


def _rewrite_package(source_path: Any, output: Any, file_format: str,
                     translations: _TranslationSpool, options: OfficeExportOptions,
                     cancellation: Any, untranslated: Untranslated | None = None) -> tuple[list[OfficeWarning], int]:
    """Write the translated copy of the package at ``source_path`` into ``output``.

    ``output`` is a path or an open, seekable binary stream (left open); the
    units left without a translation are noted in ``untranslated``.
    """
    warnings: list[OfficeWarning] = []
    progress = _RewriteProgress(untranslated=untranslated if untranslated is not None else Untranslated())
    with _open_package(source_path, file_format, options) as source:
        names = _preflight_zip(source, options)
        raise_if_cancelled(cancellation)
        _check_kind(source, names, file_format, options)
        selected = set(_selected_parts(source, names, file_format, options))
        with zipfile.ZipFile(output, "w", compression=zipfile.ZIP_DEFLATED) as target:
            for info in source.infolist():
                raise_if_cancelled(cancellation)
                if info.filename not in selected:
                    _copy_zip_member(source, target, info, cancellation)
                    continue
                xml = _read_member_bounded(source, info.filename, options)
                data = _rewrite_xml_part(xml, info.filename, file_format, translations,
                                         progress, options, warnings, cancellation)
                target.writestr(_copy_zip_info(info), data)
    raise_if_cancelled(cancellation)
    extra = translations.extra_count()
    if extra:
        message = f"{extra} supplied translation unit(s) did not match source document"
        if options.extra_translation_policy is ExtraTranslationPolicy.ERROR:
            raise OfficeReinsertionError(message)
        warnings.append(OfficeWarning("office.extra_translation", message))
    if progress.flattened:
        warnings.append(OfficeWarning(
            "office.formatting_flattened",
            f"{progress.flattened} paragraph(s) whose runs differ in formatting were written "
            "in the formatting of their first run", extensions={"paragraphs": str(progress.flattened)},
        ))
    return warnings, progress.units_consumed
