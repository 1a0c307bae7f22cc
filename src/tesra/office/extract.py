"""Units of DOCX and PPTX packages read in process.

Each selected part is parsed whole (under the part byte bound) and turned
into a complete list of units before the first is handed on, so a part that
fails gives nothing. Unit ids are positional: the rewrite engine counts the
same positions to find each unit's translation, so both sides share the
walks defined here.
"""

from __future__ import annotations

import zipfile
from collections.abc import Iterable, Iterator
from typing import Any, NamedTuple, Protocol

from tesra.core.checks import expected_type_error
from tesra.core.streams import close_iterator as _close_iterator
from tesra.data.structure import AdjacentContext, Data, Meta
from tesra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from tesra.office.options import OfficeImportOptions
from tesra.office.package import (
    DRAWING_NS,
    WORD_NS,
    _check_str,
    _detect_ooxml_format,
    _docx_container,
    _docx_parts,
    _is_hidden_slide,
    _is_pptx_comment_part,
    _is_pptx_metadata_part,
    _local_name,
    _open_package,
    _parse_xml,
    _pptx_area,
    _pptx_area_enabled,
    _pptx_container,
    _pptx_parts,
    _preflight_zip,
    _read_member_bounded,
    _slide_number,
    check_options,
)

__all__ = [
    "ExtractItem", "PPTX_METADATA_PROPERTIES", "_OfficeUnit", "_ClosableIterator",
    "_close_iterator", "_office_data", "_docx_paragraph_text", "_docx_nodes_text", "_docx_own_nodes",
    "_docx_text_nodes", "_extract_docx_part", "_extract_alt_text", "_alt_text_nodes",
    "_alt_text_carriers",
    "_extract_pptx_part", "_extract_pptx_paragraphs", "_pptx_paragraph_text", "_pptx_nodes_text",
    "_pptx_text_nodes",
    "_extract_pptx_comments", "_extract_pptx_metadata", "_pptx_metadata_property",
    "_extract_pptx_alt_text", "_validate_pptx_text", "_iter_extract_units",
    "_with_adjacent_context", "_with_adjacent_context_items", "_office_part",
    "is_element", "W_P", "W_T", "W_R", "A_P", "MC_ALTERNATE", "MC_CHOICE", "MC_FALLBACK", "_in_fallback",
    "_alternate_blocks", "_copy_count", "_is_alt_carrier", "_nearest_copy",
]

ExtractItem = tuple[str, Data]

W_P = f"{{{WORD_NS}}}p"
W_R = f"{{{WORD_NS}}}r"
W_T = f"{{{WORD_NS}}}t"
A_P = f"{{{DRAWING_NS}}}p"
MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006"
MC_ALTERNATE = f"{{{MC_NS}}}AlternateContent"
MC_CHOICE = f"{{{MC_NS}}}Choice"
MC_FALLBACK = f"{{{MC_NS}}}Fallback"

PPTX_METADATA_PROPERTIES = frozenset({
    "category", "contentStatus", "coverage", "creator", "description", "identifier",
    "keywords", "language", "publisher", "relation", "rights", "source", "subject", "title",
    "type",
})


class _OfficeUnit(NamedTuple):
    unit_id: str
    data: Data
    part: str
    paragraph_index: int


class _ClosableIterator(Protocol):
    def close(self) -> None: ...


def is_element(node: Any) -> bool:
    """Whether a tree node is an element (not a comment, PI or entity reference)."""
    return isinstance(node.tag, str)


def _office_data(text: str, file_format: str, part: str, container: str, fingerprint: str) -> Data:
    return Data(source=text, meta=Meta(), extensions={
        "input_format": file_format,
        "office.format": file_format,
        "office.part": part,
        "office.container": container,
        "office.source_fingerprint": fingerprint,
    })


def _blank(text: str) -> bool:
    return not text or text.isspace()


# --- alternate content ----------------------------------------------------------
#
# Markup-compatibility blocks hold the same content twice: the choice for
# applications that know its markup, and a fallback copy for the others
# (a text box is a drawing and, again, a VML shape). Text is read from the
# choice alone; the rewrite keeps the fallback in step with it.


def _is_copy(element: Any) -> bool:
    """Whether ``element`` is a copy of an alternate-content block: its
    fallback, or a choice after the first (the first choice is the one read)."""
    tag = element.tag
    if tag != MC_FALLBACK and tag != MC_CHOICE:
        return False
    block = element.getparent()
    if block is None or block.tag != MC_ALTERNATE:
        return False
    first = block.find(MC_CHOICE)
    return first is not None and first is not element


def _in_fallback(node: Any) -> bool:
    """Whether ``node`` lies inside a copy of an alternate-content block."""
    return any(_is_copy(ancestor) for ancestor in node.iterancestors())


def _nearest_copy(node: Any) -> Any:
    return next((ancestor for ancestor in node.iterancestors() if _is_copy(ancestor)), None)


def _alternate_blocks(root: Any, tag: str) -> list[tuple[list[Any], list[Any]]]:
    """(choice paragraphs, copy paragraphs) for each copy of each alternate-content
    block that is not itself inside a copy, paragraphs of element ``tag`` in order."""
    blocks = []
    for block in root.iter(MC_ALTERNATE):
        choices = block.findall(MC_CHOICE)
        if not choices or _in_fallback(block):
            continue
        chosen = [paragraph for paragraph in choices[0].iter(tag) if not _in_fallback(paragraph)]
        for copy in [*choices[1:], *block.findall(MC_FALLBACK)]:
            fallen = [paragraph for paragraph in copy.iter(tag) if _nearest_copy(paragraph) is copy]
            if chosen or fallen:
                blocks.append((chosen, fallen))
    return blocks


def _copy_count(node: Any) -> int:
    """How many copies of alternate content repeat ``node``, which lies in a block's choice."""
    count = 0
    for ancestor in node.iterancestors(MC_CHOICE):
        block = ancestor.getparent()
        if block is not None and block.tag == MC_ALTERNATE:
            count += sum(1 for child in block if _is_copy(child))
    return count


# --- DOCX ---------------------------------------------------------------------


def _docx_own_nodes(paragraph: Any, *, fallbacks: bool = False) -> Iterator[Any]:
    """The elements below a paragraph that carry its own text, in document order.

    A paragraph nested inside (a text box) is a unit of its own, so its
    subtree is left out; so are property subtrees, whose ``tab`` elements
    define tab stops rather than hold tabs, and the fallback copies of
    alternate content unless ``fallbacks`` is true.
    """
    stack = [iter(paragraph)]
    while stack:
        node = next(stack[-1], None)
        if node is None:
            stack.pop()
            continue
        if not is_element(node) or node.tag == W_P:
            continue
        if not fallbacks and _is_copy(node):
            continue
        if _local_name(node.tag).endswith("Pr"):
            continue
        yield node
        stack.append(iter(node))


def _docx_text_nodes(paragraph: Any) -> list[Any]:
    return [node for node in _docx_own_nodes(paragraph) if node.tag == W_T]


def _docx_paragraph_text(paragraph: Any) -> str:
    return _docx_nodes_text(_docx_own_nodes(paragraph))


def _docx_nodes_text(nodes: Iterable[Any]) -> str:
    """The text that a paragraph's own elements (``_docx_own_nodes``) carry."""
    pieces: list[str] = []
    for node in nodes:
        name = _local_name(node.tag)
        if name == "t":
            if node.text:
                pieces.append(node.text)
        elif name == "tab":
            pieces.append("\t")
        elif name in ("br", "cr"):
            pieces.append("\n")
    return "".join(pieces)


def _alt_text_carriers(root: Any, *, copies: bool = False) -> Iterator[tuple[int, Any]]:
    """(number, element) of the elements that carry a "descr" or "title" attribute.

    Alternative-text ids number these elements only, so writing
    translations back (which adds and removes runs and breaks) leaves the
    ids of the output the same as those of the source.
    """
    number = 0
    for node in root.iter():
        if _is_alt_carrier(node):
            # A copy of alternate content repeats its choice's texts: it is
            # numbered, so ids stay those of the package, but not read.
            if copies or not _in_fallback(node):
                yield number, node
            number += 1


def _is_alt_carrier(node: Any) -> bool:
    return is_element(node) and ("descr" in node.attrib or "title" in node.attrib)


def _alt_text_nodes(root: Any) -> Iterator[tuple[int, Any, str, str]]:
    """(carrier number, element, attribute, text) of the DOCX alternative texts."""
    for position, node in _alt_text_carriers(root):
        descr = node.get("descr")
        if descr:
            attribute, text = "descr", descr
        else:
            attribute, text = "title", node.get("title") or ""
        if not _blank(text):
            yield position, node, attribute, text


def _extract_alt_text(root: Any, file_format: str, part: str, container: str, fingerprint: str,
                      offset: int) -> list[_OfficeUnit]:
    if type(offset) is not int:
        raise expected_type_error("int", offset)
    units = []
    for position, _node, _attribute, text in _alt_text_nodes(root):
        data = _office_data(text, file_format, part, container, fingerprint)
        data.extensions["office.alt_text"] = "true"
        units.append(_OfficeUnit(f"{file_format}:{container}:alt/{offset + position}", data, part, -1))
    return units


def _extract_docx_part(root: Any, part: str, fingerprint: str, options: OfficeImportOptions
                       ) -> list[_OfficeUnit]:
    _check_str(part)
    _check_str(fingerprint)
    check_options(options)
    container = _docx_container(part)
    units: list[_OfficeUnit] = []
    for position, paragraph in enumerate(root.iter(W_P)):
        if _in_fallback(paragraph):
            continue
        text = _docx_paragraph_text(paragraph)
        if _blank(text):
            continue
        if len(text) > options.max_text_unit_chars:
            raise OfficePackageError("DOCX text unit exceeds max_text_unit_chars")
        units.append(_OfficeUnit(
            f"docx:{container}:p/{position}",
            _office_data(text, "docx", part, container, fingerprint), part, position,
        ))
    if options.include_alt_text:
        units += _extract_alt_text(root, "docx", part, container, fingerprint, len(units))
    return units


# --- PPTX ---------------------------------------------------------------------


def _validate_pptx_text(text: str, options: OfficeImportOptions) -> None:
    if len(text) > options.max_text_unit_chars:
        raise OfficePackageError("PPTX text unit exceeds max_text_unit_chars")


def _pptx_text_nodes(paragraph: Any, *, fallbacks: bool = False) -> Iterator[Any]:
    """The ``t`` and ``br`` elements below a DrawingML paragraph, outside fields
    (and outside the fallback copies of alternate content unless ``fallbacks``), in order."""
    stack = [iter(paragraph)]
    while stack:
        node = next(stack[-1], None)
        if node is None:
            stack.pop()
            continue
        if not is_element(node) or (not fallbacks and _is_copy(node)):
            continue
        name = _local_name(node.tag)
        if name == "fld":
            continue  # slide numbers and dates are filled in by the application
        if name in ("t", "br"):
            yield node
        stack.append(iter(node))


def _pptx_paragraph_text(paragraph: Any) -> str:
    return _pptx_nodes_text(_pptx_text_nodes(paragraph))


def _pptx_nodes_text(nodes: Iterable[Any]) -> str:
    """The text that a paragraph's text elements (``_pptx_text_nodes``) carry."""
    pieces: list[str] = []
    for node in nodes:
        if _local_name(node.tag) == "br":
            pieces.append("\n")
        elif node.text:
            pieces.append(node.text)
    return "".join(pieces)


def _pptx_data(text: str, part: str, container: str, fingerprint: str, **extra: str) -> Data:
    data = _office_data(text, "pptx", part, container, fingerprint)
    data.extensions.update(extra)
    return data


def _extract_pptx_paragraphs(root: Any, part: str, container: str, fingerprint: str,
                             options: OfficeImportOptions) -> list[_OfficeUnit]:
    area = _pptx_area(part)
    extra = {"office.area": area}
    if part.startswith(("ppt/slides/slide", "ppt/notesSlides/notesSlide")):
        number = _slide_number(part)
        if number:
            extra["office.slide_number"] = number
    units = []
    for position, paragraph in enumerate(root.iter(A_P)):
        if _in_fallback(paragraph):
            continue
        text = _pptx_paragraph_text(paragraph)
        if not text or (text.isspace() and area != "diagrams"):
            continue
        _validate_pptx_text(text, options)
        units.append(_OfficeUnit(f"pptx:{container}:p/{position}",
                                 _pptx_data(text, part, container, fingerprint, **extra),
                                 part, position))
    return units


def _extract_pptx_comments(root: Any, part: str, container: str, fingerprint: str,
                           options: OfficeImportOptions) -> list[_OfficeUnit]:
    units = []
    for position, node in enumerate(root.iter()):
        if not is_element(node) or _local_name(node.tag) != "text":
            continue
        text = node.text or ""
        if _blank(text):
            continue
        _validate_pptx_text(text, options)
        units.append(_OfficeUnit(
            f"pptx:{container}:comment/{position}",
            _pptx_data(text, part, container, fingerprint,
                       **{"office.area": "comments", "office.node_kind": "comment"}),
            part, position,
        ))
    return units


def _pptx_metadata_property(element: Any, part: str) -> str | None:
    if not is_element(element):
        return None  # comments and processing instructions carry no property
    name = _local_name(element.tag)
    if part.startswith("docProps/core"):
        return name if name in PPTX_METADATA_PROPERTIES else None
    parent = element.getparent()
    if parent is None or not is_element(parent) or _local_name(parent.tag) != "property":
        return None
    if any(is_element(child) for child in element):
        return None
    return parent.get("name") or name


def _extract_pptx_metadata(root: Any, part: str, container: str, fingerprint: str,
                           options: OfficeImportOptions) -> list[_OfficeUnit]:
    units = []
    for position, node in enumerate(root.iter()):
        name = _pptx_metadata_property(node, part)
        if name is None:
            continue
        text = node.text or ""
        if _blank(text):
            continue
        _validate_pptx_text(text, options)
        units.append(_OfficeUnit(
            f"pptx:{container}:property/{name}/{position}",
            _pptx_data(text, part, container, fingerprint, **{
                "office.area": "document_metadata", "office.node_kind": "metadata",
                "office.property": name,
            }),
            part, position,
        ))
    return units


def _extract_pptx_alt_text(root: Any, part: str, container: str, fingerprint: str,
                           options: OfficeImportOptions) -> list[_OfficeUnit]:
    units = []
    for position, node in _alt_text_carriers(root):
        for attribute in ("title", "descr"):
            text = node.get(attribute) or ""
            if _blank(text):
                continue
            _validate_pptx_text(text, options)
            units.append(_OfficeUnit(
                f"pptx:{container}:alt/{position}/{attribute}",
                _pptx_data(text, part, container, fingerprint, **{
                    "office.area": "alt_text", "office.alt_text": "true",
                    "office.attribute": attribute,
                }),
                part, position,
            ))
    return units


def _extract_pptx_part(root: Any, part: str, fingerprint: str, options: OfficeImportOptions
                       ) -> list[_OfficeUnit]:
    _check_str(part)
    _check_str(fingerprint)
    check_options(options)
    if not options.include_hidden_slides and _is_hidden_slide(root, part):
        return []
    container = _pptx_container(part)
    units: list[_OfficeUnit] = []
    if _pptx_area_enabled(part, options):
        if _is_pptx_metadata_part(part):
            extractor = _extract_pptx_metadata
        elif _is_pptx_comment_part(part):
            extractor = _extract_pptx_comments
        else:
            extractor = _extract_pptx_paragraphs
        units += extractor(root, part, container, fingerprint, options)
    if options.include_alt_text:
        units += _extract_pptx_alt_text(root, part, container, fingerprint, options)
    return units


# --- driver ---------------------------------------------------------------------


_MAIN_PARTS = {"docx": "word/document.xml", "pptx": "ppt/presentation.xml"}


def _check_kind(zf: zipfile.ZipFile, names: set[str], file_format: str,
                options: OfficeImportOptions) -> None:
    detected = _detect_ooxml_format(zf, names, options)
    if detected != file_format:
        raise OfficeUnsupportedPackageError(
            f"Expected {file_format.upper()} package, detected {detected.upper()}"
        )
    # Declared in the content types but absent, the main part would read as
    # an empty document and be written back as one.
    main = _MAIN_PARTS[file_format]
    if main not in names:
        raise OfficePackageError(
            f"{file_format.upper()} package is missing its main part {main}")


def _selected_parts(zf: zipfile.ZipFile, names: set[str], file_format: str,
                    options: OfficeImportOptions) -> list[str]:
    if file_format == "docx":
        return _docx_parts(names, options)
    return _pptx_parts(zf, names, options)


def _units(path: Any, file_format: str, fingerprint: str, options: OfficeImportOptions
           ) -> Iterator[_OfficeUnit]:
    extractor = _extract_docx_part if file_format == "docx" else _extract_pptx_part
    with _open_package(path, file_format, options) as zf:
        names = _preflight_zip(zf, options)
        _check_kind(zf, names, file_format, options)
        for part in _selected_parts(zf, names, file_format, options):
            if part not in names:
                continue
            root = _parse_xml(_read_member_bounded(zf, part, options), part)
            units = extractor(root, part, fingerprint, options)
            del root
            yield from units


def _iter_extract_units(path: Any, file_format: str, fingerprint: str,
                        options: OfficeImportOptions) -> Iterator[_OfficeUnit]:
    """A lazy stream of a package's units; nothing is opened before the first request."""
    _check_str(file_format)
    _check_str(fingerprint)
    check_options(options)
    return _units(path, file_format, fingerprint, options)


# --- adjacent context -------------------------------------------------------------


def _context(unit_id: str, data: Data) -> AdjacentContext:
    return AdjacentContext(unit_id, data.source)


def _with_adjacent_context(units: Iterable[_OfficeUnit]) -> Iterator[ExtractItem]:
    source = iter(units)
    try:
        previous = None
        current = next(source, None)
        while current is not None:
            following = next(source, None)
            if previous is not None and previous.part == current.part:
                current.data.previous_context = _context(previous.unit_id, previous.data)
            if following is not None and following.part == current.part:
                current.data.next_context = _context(following.unit_id, following.data)
            yield current.unit_id, current.data
            previous, current = current, following
    finally:
        _close_iterator(source)


def _office_part(data: Data) -> str:
    if not isinstance(data, Data):
        raise expected_type_error("tesra.data.structure.Data", data)
    part = data.extensions.get("office.part", "")
    if not isinstance(part, str):
        raise expected_type_error("str", part)
    return part


def _check_pair(item: object) -> ExtractItem:
    if (type(item) is tuple and len(item) == 2 and isinstance(item[0], str)
            and isinstance(item[1], Data)):
        return item  # type: ignore[return-value]
    raise TypeError("office items must be (unit_id, Data) tuples")


def _next_pair(items: Iterator) -> ExtractItem | None:
    try:
        return _check_pair(next(items))
    except StopIteration:
        return None


def _adjacent_items(items: Iterator, fingerprint: str) -> Iterator[ExtractItem]:
    try:
        previous = None
        current = _next_pair(items)
        while current is not None:
            following = _next_pair(items)
            unit_id, data = current
            existing = data.extensions.setdefault("office.source_fingerprint", fingerprint)
            if not isinstance(existing, str):
                raise expected_type_error("str", existing)
            part = _office_part(data)
            if previous is not None and _office_part(previous[1]) == part:
                data.previous_context = _context(*previous)
            if following is not None and _office_part(following[1]) == part:
                data.next_context = _context(*following)
            yield current
            previous, current = current, following
    finally:
        _close_iterator(items)


def _with_adjacent_context_items(items: Iterator, fingerprint: str) -> Iterator[ExtractItem]:
    _check_str(fingerprint)
    return _adjacent_items(items, fingerprint)
