"""The IDML extractor: one unit per paragraph of every story of a package.

An IDML package is a ZIP archive whose ``Stories/Story_*.xml`` members hold
the text. Before anything is inflated the whole ZIP directory is checked
against fixed limits; stories are then read one at a time, in the order of
their entry names, through a reader that refuses a member inflating beyond
its allowance, and parsed by events so memory stays bounded.

A paragraph (``ParagraphStyleRange``) becomes a unit of the text of its
character ranges; styled ranges become paired inline codes, and each object
standing between the texts of a range (a text variable, a footnote or note
anchor, an anchored table or frame, a tracked deletion) a standalone code,
so that a translation places it. Paragraphs nest
(table cells, footnotes and notes sit inside a range of another paragraph):
they are numbered in the order in which they end, innermost first, and a
paragraph's text never includes the text of the paragraphs nested in it.
Only paragraphs with text are numbered. A tracked deletion (a ``Change``
of type ``DeletedText``) is shown struck out, not as the paragraph's text:
its words are no part of the unit (tracked insertions and moves are). The
IDML writer counts paragraphs through ``paragraph_has_unit`` and
``paragraph_ranges`` here, so both sides number the same paragraphs the
same way.
"""

from __future__ import annotations

import zipfile
from collections.abc import Iterator
from typing import Any, TypeAlias

from tesra.core.checks import check_str
from tesra.core.errors import content_error, naming_file
from tesra.data.structure import CodePart, Data, Meta, Tags, TextPart, TranslationStatus
from tesra.data.tag_types import MAX_INLINE_CODES, TieData, TieType
from tesra.data.targets import base_language
from tesra.io.zip_package import BoundedZipFile, PackageLimits, open_member, preflight_package
from tesra.parsers.tmx.xml_utils import clear_element, iterparse_safe, local_name
from tesra.parsers.document_extractor import DocumentExtractor
from tesra.data.tag_types import TagSyntax

__all__ = [
    "IdmlExtractor",
    "IDML_LIMITS",
    "NO_CHARACTER_STYLE",
    "is_story",
    "story_name",
    "paragraph_ranges",
    "paragraph_has_unit",
    "range_text",
    "range_layout",
    "layout_text",
    "range_style",
    "open_idml_package",
    "check_story_prolog",
    "ParagraphBudgets",
    "MAX_INLINE_CODES",
    "MAX_PARAGRAPH_CHARACTERS",
    "MAX_PARAGRAPH_RANGES",
]

ExtractItem: TypeAlias = tuple[str, Data]

_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_STORY_BYTES = 536870912
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096

IDML_LIMITS = PackageLimits(
    max_entries=_MAX_ZIP_ENTRIES,
    max_compressed_bytes=_MAX_COMPRESSED_BYTES,
    max_uncompressed_bytes=_MAX_UNCOMPRESSED_BYTES,
    max_member_bytes=_MAX_MEMBER_BYTES,
    max_compression_ratio=_MAX_COMPRESSION_RATIO,
    max_member_name_bytes=_MAX_MEMBER_NAME_BYTES,
)

NO_CHARACTER_STYLE = "CharacterStyle/$ID/[No character style]"
_PARAGRAPH = "ParagraphStyleRange"
_RANGE = "CharacterStyleRange"
_CLEAR_SIBLINGS_EVERY = 256
_WATCHED = ("{*}" + _PARAGRAPH, "{*}" + _RANGE, "{*}Content", "{*}Br")
# A paragraph's text, bounded as the unit's projection bounds it (and its
# inline codes, MAX_INLINE_CODES): a paragraph past either is refused while
# it is parsed.
MAX_PARAGRAPH_CHARACTERS = 64 * 1024 * 1024
# Ranges of one paragraph, with or without text: far beyond any layout, and
# what keeps a paragraph of empty ranges from growing without end.
MAX_PARAGRAPH_RANGES = 65536
_INPUT_FORMAT = "idml"


def is_story(name: str) -> bool:
    """Whether a member name is a story: "Stories/Story_" … ".xml"."""
    return name.startswith("Stories/Story_") and name.endswith(".xml")


def story_name(story_file: str) -> str:
    """The story name of a member path: without "Stories/" and ".xml"."""
    if story_file.startswith("Stories/"):
        story_file = story_file[len("Stories/"):]
    if story_file.endswith(".xml"):
        story_file = story_file[: -len(".xml")]
    return story_file


def _check_story_size(info: zipfile.ZipInfo) -> None:
    if is_story(info.filename) and info.file_size > _MAX_STORY_BYTES:
        raise ValueError(f"IDML Story exceeds its decompression limit: {info.filename}")


def open_idml_package(path: str) -> tuple[BoundedZipFile, tuple[zipfile.ZipInfo, ...]]:
    """The package at ``path`` checked and opened, with its entries in directory order.

    The directory is checked against the limits before any member is inflated;
    the caller closes the archive.
    """
    preflight_package(path, "IDML", IDML_LIMITS, _check_story_size)
    archive = BoundedZipFile(path, "IDML")
    return archive, tuple(archive.infolist())


def check_story_prolog(element: Any, label: str) -> None:
    """Refuse a story with a document type declaration. IDML stories have
    none; one that declares entities would have its references left
    unexpanded, the text around them dropped on reading and undefined
    references written back."""
    if element.getroottree().docinfo.doctype:
        raise ValueError(f"IDML Story has a document type declaration: {label}")


class _BoundedStoryReader:
    """A story member's bytes, refused once more than ``limit`` would be read."""

    def __init__(self, stream: Any, limit: int, label: str) -> None:
        if type(limit) is not int:
            raise TypeError(f"int object expected; got {type(limit).__name__}")
        check_str(label)
        self._stream = stream
        self._limit = limit
        self._label = label
        self._bytes_read = 0

    def read(self, size: int = -1) -> bytes:
        remaining = self._limit - self._bytes_read + 1
        request = remaining if size < 0 else min(size, remaining)
        data = self._stream.read(max(request, 0))
        self._bytes_read += len(data)
        if self._bytes_read > self._limit:
            raise ValueError(f"IDML Story exceeds its decompression limit: {self._label}")
        return data


# -- paragraphs, shared with the writer ------------------------------------------------


def _is_paragraph(node: Any) -> bool:
    return local_name(node.tag) == _PARAGRAPH


def paragraph_ranges(psr: Any) -> list[Any]:
    """The character ranges of a paragraph, in order: its direct children and
    those that structure elements between them wrap (a tagged document puts
    its ranges inside ``XMLElement`` children of the paragraph). Never a range
    inside a range, nor a range of a paragraph nested in this one."""
    found: list[Any] = []
    _collect_ranges(psr, found)
    return found


def _collect_ranges(element: Any, found: list[Any]) -> None:
    # A story may nest elements deeper than the interpreter's recursion
    # limit: walked with a stack of its own, in document order.
    stack = list(reversed(element))
    while stack:
        child = stack.pop()
        name = local_name(child.tag)
        if name == _RANGE:
            found.append(child)
        elif name and name != _PARAGRAPH:
            stack.extend(reversed(child))


def _is_deletion(node: Any) -> bool:
    return local_name(node.tag) == "Change" and node.get("ChangeType") == "DeletedText"


def range_text(element: Any) -> str:
    """The text of a range: the leading text of each ``Content``, a line feed per ``Br``."""
    return layout_text(range_layout(element))


def _element_name(node: Any) -> str:
    """The local name of an element; "" for a comment or processing instruction."""
    tag = node.tag
    return tag[tag.rfind("}") + 1:] if type(tag) is str else ""


def range_layout(element: Any) -> list[tuple[str, Any]]:
    """What a range holds, in document order: ("text", ``Content``),
    ("br", ``Br``) and ("object", element) for each object between them.
    An object is an element that holds no text of the paragraph (a text
    variable, a table, a footnote, an anchored frame, a tracked deletion);
    an element that holds some (a tracked insertion, a hyperlink's text, a
    structure element) is seen through. Properties are no content."""
    holding: set[Any] | None = None  # found once a range holds more than texts and breaks
    layout: list[tuple[str, Any]] = []
    stack = list(reversed(element))
    while stack:
        node = stack.pop()
        name = _element_name(node)
        if name == "Content":
            layout.append(("text", node))
        elif name == "Br":
            layout.append(("br", node))
        elif not name or name == "Properties" or name == _PARAGRAPH:
            continue
        else:
            if holding is None:
                holding = _text_holders(element)
            if node in holding:
                stack.extend(reversed(node))
            else:
                layout.append(("object", node))
    return layout


def _text_holders(element: Any) -> set[Any]:
    """The elements below ``element`` that hold text of its paragraph, found
    from each text upwards in one pass over its own nodes: not those of the
    paragraphs nested in it (their text is theirs) nor those of a tracked
    deletion (its words are shown struck out, no longer the paragraph's:
    never read, never written into). The elements themselves are kept:
    their proxies stay alive while compared."""
    holding: set[Any] = set()
    stack = list(element)
    while stack:
        node = stack.pop()
        name = _element_name(node)
        if name == "Content" or name == "Br":
            parent = node.getparent()
            while parent is not element and parent not in holding:
                holding.add(parent)
                parent = parent.getparent()
        elif name and name != _PARAGRAPH and not _is_deletion(node):
            stack.extend(node)
    return holding


def layout_text(layout: list[tuple[str, Any]]) -> str:
    """The text of a range's layout: its ``Content`` texts, a line feed per ``Br``."""
    return "".join((node.text or "") if kind == "text" else "\n" for kind, node in layout if kind != "object")


def range_style(element: Any) -> str:
    """A range's character style; "" when unset or unstyled."""
    style = element.get("AppliedCharacterStyle") or ""
    return "" if style == NO_CHARACTER_STYLE else style


def paragraph_has_unit(psr: Any) -> bool:
    """Whether a paragraph becomes a unit: its ranges hold more than white space."""
    return bool("".join(range_text(r) for r in paragraph_ranges(psr)).strip())


class ParagraphBudgets:
    """What the open paragraphs have spent while they are parsed: the inline
    codes their styled ranges become and the characters of their text.

    ``spend`` is told each range, ``Content`` and ``Br`` element as it ends and
    answers the refusal once a paragraph passes a limit; ``ended`` is told
    each paragraph as it ends. The paragraph an element belongs to is its
    nearest paragraph ancestor (paragraphs nest), so no start event is needed."""

    __slots__ = ("_open",)

    def __init__(self) -> None:
        # [paragraph, codes, characters, last range counted, ranges], innermost last.
        self._open: list[list] = []

    def spend(self, element: Any, kind: str) -> str | None:
        char_range = None
        paragraph = element.getparent()
        while paragraph is not None:
            tag = paragraph.tag
            name = tag[tag.rfind("}") + 1:] if type(tag) is str else ""
            if name == _PARAGRAPH:
                break
            if name == _RANGE:
                char_range = paragraph  # the outermost range below the paragraph is its range
            paragraph = paragraph.getparent()
        if paragraph is None:
            return None
        budget = self._open[-1] if self._open else None
        if budget is None or budget[0] is not paragraph:
            budget = [paragraph, 0, 0, None, 0]
            self._open.append(budget)
        if kind == _RANGE:
            # Ranges without text cost no code but still memory.
            budget[4] += 1
            if budget[4] > MAX_PARAGRAPH_RANGES:
                return f"IDML paragraph has more than {MAX_PARAGRAPH_RANGES} character ranges"
            return None
        text = element.text if kind == "Content" else "\n"
        if not text:
            return None
        budget[2] += len(text)
        if budget[2] > MAX_PARAGRAPH_CHARACTERS:
            return f"IDML paragraph text exceeds {MAX_PARAGRAPH_CHARACTERS} characters"
        if char_range is not None and char_range is not budget[3] and range_style(char_range):
            budget[3] = char_range
            budget[1] += 2
            if budget[1] > MAX_INLINE_CODES:
                return f"IDML paragraph has more than {MAX_INLINE_CODES} inline codes"
        return None

    def ended(self, paragraph: Any) -> None:
        if self._open and self._open[-1][0] is paragraph:
            self._open.pop()


def _trimmed(parts: list) -> list:
    """The parts without the white space that opens and closes the paragraph,
    which the unit's source leaves out: the parts reproduce the source (a
    unit whose parts do not is read without its codes). Codes stay."""
    parts = list(parts)
    for positions, strip in ((range(len(parts)), str.lstrip), (range(len(parts) - 1, -1, -1), str.rstrip)):
        for position in positions:
            part = parts[position]
            if type(part) is not TextPart:
                continue
            value = strip(part.value)
            parts[position] = TextPart(value=value) if value else None
            if value:
                break
    return [part for part in parts if part is not None]


def _add_code(parts: list, tag_map: dict, kind: TieType, name: str, pair_id: str | None, attributes: dict) -> None:
    k = len(tag_map)
    tag_map[f"t{k}"] = TieData(
        id=f"t{k}", type=kind, attributes=attributes, position=k, order=k, pair_id=pair_id, original_name=name,
    )
    parts.append(CodePart(ref=f"t{k}"))


def _has_paragraph_ancestor(element: Any) -> bool:
    parent = element.getparent()
    while parent is not None:
        if _is_paragraph(parent):
            return True
        parent = parent.getparent()
    return False


class IdmlExtractor(DocumentExtractor):
    """Reads the stories of an IDML package into source-only units, lazily."""

    def __init__(self, filepath: str, source_locale: str = "", target_locale: str | None = None) -> None:
        self.filepath = check_str(filepath)
        self._init_header(source_locale, target_locale, {
            "input_format": _INPUT_FORMAT, "source_file": filepath, "source_idml": filepath,
        })

    _native_syntax = TagSyntax.IDML

    def _source_label(self) -> str:
        return self.filepath

    def _extract(self) -> Iterator[ExtractItem]:
        if self.source_locale and self.source_language is None:
            self.source_language = self._base_language(self.source_locale)
        if self.target_locale and self.target_language is None:
            self.target_language = self._base_language(self.target_locale)
        # The package's refusals (its directory, a story's size or prolog)
        # are told with the file, as every package reader tells them.
        with naming_file(self.filepath):
            archive, infos = open_idml_package(self.filepath)
            with archive:
                stories = sorted((info for info in infos if is_story(info.filename)), key=lambda i: i.filename)
                for info in stories:
                    yield from self._extract_story(archive, info)

    def _extract_story(self, archive: BoundedZipFile, info: zipfile.ZipInfo) -> Iterator[ExtractItem]:
        name = story_name(info.filename)
        with open_member(archive, info, "IDML") as member:
            reader = _BoundedStoryReader(member, min(info.file_size, _MAX_STORY_BYTES), info.filename)
            paragraph_index = 0
            processed = 0
            # The open paragraphs' budgets, spent while they are parsed: a
            # paragraph past a limit is refused before the rest of it is built.
            budgets = ParagraphBudgets()
            checked = False
            for _event, element in iterparse_safe(reader, ("end",), _WATCHED, huge_tree=False):
                if not checked:
                    checked = True
                    check_story_prolog(element, info.filename)
                tag = element.tag  # the watched elements: always a name
                kind = tag[tag.rfind("}") + 1:]
                if kind != _PARAGRAPH:
                    problem = budgets.spend(element, kind)
                    if problem is not None:
                        raise content_error(self.filepath, problem, f"{name}:p{paragraph_index}")
                    continue
                budgets.ended(element)
                processed += 1
                result = self._extract_paragraph(element, name, info.filename, paragraph_index)
                if result is not None:
                    yield result
                    paragraph_index += 1
                if processed % _CLEAR_SIBLINGS_EVERY == 0 and not _has_paragraph_ancestor(element):
                    clear_element(element)
                else:
                    element.clear(keep_tail=True)  # the parser may still be adding to the tail

    def _extract_paragraph(self, psr: Any, story: str, story_file: str, paragraph_index: int) -> ExtractItem | None:
        char_ranges = paragraph_ranges(psr)
        if not char_ranges:
            return None
        if len(char_ranges) >= 2:
            return self._extract_styled_paragraph(char_ranges, story, story_file, paragraph_index)
        layout = range_layout(char_ranges[0])
        if not any(kind == "object" for kind, _ in layout):
            text = layout_text(layout)
            if not text.strip():
                return None
            return self._unit(story, story_file, paragraph_index, text.strip(), None)
        return self._extract_styled_paragraph(char_ranges, story, story_file, paragraph_index, [layout])

    def _extract_styled_paragraph(
        self, char_ranges: list, story: str, story_file: str, paragraph_index: int, layouts: list | None = None
    ) -> ExtractItem | None:
        """A paragraph's parts: each styled range's text between a code pair
        (when the paragraph has several ranges), each object a standalone code."""
        parts: list = []
        tag_map: dict[str, TieData] = {}
        texts: list[str] = []
        m = 0
        # A single range (its layout given) has no code pair: its style is not recorded.
        styled = layouts is None
        for char_range, layout in zip(char_ranges, layouts or map(range_layout, char_ranges)):
            text = layout_text(layout)
            style = range_style(char_range) if styled and text else ""
            if not text and not any(kind == "object" for kind, _ in layout):
                continue
            texts.append(text)
            pair_id = f"pair{m}"
            if style:
                m += 1
                _add_code(parts, tag_map, TieType.CUSTOM_OPEN, _RANGE, pair_id, {"style": style})
            pending = ""
            for kind, node in layout:
                if kind != "object":
                    pending += (node.text or "") if kind == "text" else "\n"
                    continue
                if pending:
                    parts.append(TextPart(value=pending))
                    pending = ""
                _add_code(parts, tag_map, TieType.CUSTOM_STANDALONE, local_name(node.tag), None, {})
            if pending:
                parts.append(TextPart(value=pending))
            if style:
                _add_code(parts, tag_map, TieType.CUSTOM_CLOSE, _RANGE, pair_id, {})
        plain = "".join(texts)
        if not plain.strip():
            return None
        if len(tag_map) > MAX_INLINE_CODES:
            raise content_error(
                self.filepath, f"IDML paragraph has more than {MAX_INLINE_CODES} inline codes",
                f"{story}:p{paragraph_index}",
            )
        tags = None
        if tag_map:
            tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=_trimmed(parts), target_parts=[])
        return self._unit(story, story_file, paragraph_index, plain.strip(), tags)

    @staticmethod
    def _unit(story: str, story_file: str, paragraph_index: int, source: str, tags: Tags | None) -> ExtractItem:
        unit = Data(
            source=source, tags=tags, meta=Meta(), status=TranslationStatus.UNKNOWN,
            extensions={"story": story_file, "input_format": _INPUT_FORMAT},
        )
        return f"{story}:p{paragraph_index}", unit

    @staticmethod
    def _collect_content_text(element: Any) -> str:
        return range_text(element)

    _base_language = staticmethod(base_language)
