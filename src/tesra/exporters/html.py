"""HTML export: the source document re-serialised with its translations in place.

With a source HTML document the writer makes two streaming passes over it.
The indexing pass replays the HTML reader's element functions at the same
parser events, so every unit the reader gave that file is found again under
the same id, and records in a private SQLite spool which element carries
which unit and how its translation replaces it. The serializing pass parses
the source again and copies it event by event to the output, putting each
translation in its element's place. The source's status is compared before,
between and after the passes: both must have read the same file.

A unit whose inline codes came back through XLIFF or TMX gets the source's
own inline elements for them: its source's codes are, in order, those the
source holds where the unit was read.

Without a source (or with a source that holds no element) the writer makes
a minimal document of its own: one ``meta`` element per metadata unit in the
head, one block element per other unit in the body.

A document with several target locales and none selected is written as one
file per locale, "index." + the locale + ".html", in a directory. The files
of one call are staged beside that directory and appear together, each only
once complete: a locale that fails leaves every earlier file as it was.
"""

from __future__ import annotations

import copy
import json
import os
import re
import sqlite3
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import IO, Any, NamedTuple, Protocol, Union

from lxml import etree

from tesra.core.checks import check_bool, expected_type_error, path_text, shown
from tesra.core.collector import collector_paused
from tesra.core.errors import content_error, encode_error, refused_text_errors
from tesra.core.streams import close_iterator as _close_iterator, closing_map
from tesra.core.untranslated import ADDED, OTHER_CODES, UNWRITABLE, CodesUntraced, OtherSource, Untranslated
from tesra.data.structure import BaseStructure, CodePart, Data, StreamingStructure, Tags, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.data.targets import StreamingTargetSplit, check_extract_item, unit_for_target
from tesra.exporters._interchange_codes import (
    CodeAdded,
    CodeMismatch,
    SourceMismatch,
    adds_codes,
    code_refs,
    has_interchange_codes,
    original_target_parts,
    pairs_of,
    unbalanced,
)
from tesra.export_projection import prepare_export_document, resolved_source
from tesra.core.po_keys import PO_MSGID
from tesra.exporters.regen.code_traces import (
    catalogue_parts, codes_as_contents, codes_left, holds_codes, holds_elements, may_hold_tokens, why_left,
    without_placeholders, without_tokens,
)
from tesra.io.atomic import (
    atomic_output_path,
    commit_staged_outputs,
    raise_if_cancelled,
    naming_output,
    run_cancellable_export,
    staged_outputs,
)
from tesra.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from tesra.io.inputs import first_line_end, open_regular_file
from tesra.io.json import decode_unit, encode_unit
from tesra.io.sqlite_spool import SqliteSpool
from tesra.io.temporaries import temporary_file
from tesra.parsers.html.extraction import (
    _BLOCK_TAGS,
    _INLINE_TAGS,
    HtmlExtractor,
    InlineCodeBudget,
    check_html_complete,
    html_encoding,
    is_element,
    iterparse_html,
    unbalanced_error,
)
from tesra.types.content import (
    _ATTRIBUTE_NAME,
    _HTML_TAG,
    TagIntegrityError,
    _html_payload,
    TagSyntax,
    iter_rendered,
    render_segment,
    segment_from_legacy,
)

__all__ = ["export_html", "export_html_async", "BLOCK_ELEMENT_NAMES"]

Structure = Union[BaseStructure, StreamingStructure]

_MAX_TARGET_LOCALES = 256
_MAX_SPOOL_BYTES = 4294967296
_READ_CHUNK_BYTES = 1048576
# As much of a page as a browser's prescan reads for its encoding.
_ENCODING_HEAD_BYTES = 1024

_KIND_META = 0
_KIND_IMAGE = 1
_KIND_BLOCK_TEXT = 2
_KIND_BLOCK_DIRECT = 3
_KIND_BLOCK_INLINE = 4

_HEAD_METADATA = 0
_HEAD_CONTENT = 1

_VOID_TAGS = frozenset({
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
    "track", "wbr",
})
# Elements whose content the parser hands over as it stands in the source,
# never unescaped: it is written back as it came.
_RAW_TEXT_TAGS = frozenset({"script", "style", "xmp", "iframe", "noembed", "noframes", "plaintext"})

# The element names a unit id may give a body unit of the minimal document.
BLOCK_ELEMENT_NAMES = _BLOCK_TAGS

_SPOOL_PREFIX = "tesra-html-export-"
# The source's units by their text spooled at a time.
_TEXT_ROWS = 4096
_SPOOL_SCHEMA = (
    "CREATE TABLE replacements (unit_id TEXT PRIMARY KEY, target TEXT NOT NULL, rendered TEXT, "
    "is_markup INTEGER NOT NULL) WITHOUT ROWID",
    # Each unit's text as this source holds it, and for a unit with inline
    # codes the unit itself, so that a translation is written only over the
    # text it translates.
    "CREATE TABLE mappings (ordinal INTEGER PRIMARY KEY, unit_id TEXT NOT NULL, kind INTEGER NOT NULL, "
    "tag TEXT NOT NULL, source TEXT NOT NULL, unit TEXT)",
    "CREATE INDEX mappings_unit_id ON mappings(unit_id)",
    "CREATE TABLE pending (ordinal INTEGER PRIMARY KEY, prefix TEXT NOT NULL, kind INTEGER NOT NULL, "
    "tag TEXT NOT NULL, source TEXT NOT NULL, unit TEXT, owner INTEGER, head_category INTEGER)",
    "CREATE INDEX pending_owner ON pending(owner, ordinal)",
    "CREATE INDEX pending_head ON pending(head_category, ordinal)",
    # An image inside a block with inline markup is written by the block's
    # rendering, from the block unit's image code: the code of each such
    # image, and the units whose rendering waits for the images' own
    # translations of their alternative text.
    "CREATE TABLE image_codes (block_ordinal INTEGER NOT NULL, code_id TEXT NOT NULL, "
    "image_ordinal INTEGER NOT NULL, PRIMARY KEY (block_ordinal, code_id)) WITHOUT ROWID",
    "CREATE TABLE image_blocks (unit_id TEXT PRIMARY KEY, unit TEXT NOT NULL) WITHOUT ROWID",
    # The units whose translation came without some code of their source
    # and kept no trace of it: left as they are, and told apart.
    "CREATE TABLE untraced (unit_id TEXT PRIMARY KEY) WITHOUT ROWID",
)
# Where a unit whose placeholders stay literal notes its source text as read.
_SOURCE_TEXT = "tesra.html.source_text"
_STRUCTURE_NAME = "tesra.data.structure.BaseStructure or tesra.data.structure.StreamingStructure"
_CHANGED = "HTML source changed between indexing and serialization"
_UNBALANCED = "HTML parser returned an unbalanced element stream"
_SOURCE_MOVED = "source HTML changed while it was being exported"


class _Closable(Protocol):
    def close(self) -> None: ...


class _TextReader(Protocol):
    def read(self, size: int = -1) -> str: ...


class _TextWriter(Protocol):
    def write(self, text: str) -> int: ...


# -- shared definitions --------------------------------------------------------------


def _iter_items(document: Structure) -> Iterable[tuple[str, Data]]:
    if type(document) is BaseStructure:
        return document.data.items()
    return document.items


def _extract_tag_from_id(unit_id: str) -> str:
    fields = unit_id.split(":")
    return fields[1] if len(fields) >= 2 else "p"


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _escape_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class _CancellationAwareReader:
    """The source's bytes, at most 1 MiB a read, cancellation tested before
    each; ``peek`` reads the first bytes ahead and gives them back first."""

    def __init__(self, source: Any, cancellation: Any) -> None:
        self._source = source
        self._cancellation = cancellation
        self._ahead = b""

    def peek(self) -> bytes:
        """The first bytes of the source (as many as one read gives)."""
        self._ahead = self.read()
        return self._ahead

    def read(self, size: int = -1) -> bytes:
        if self._ahead:
            data, self._ahead = self._ahead, b""
            return data
        raise_if_cancelled(self._cancellation)
        if size < 0 or size > _READ_CHUNK_BYTES:
            size = _READ_CHUNK_BYTES
        data = self._source.read(size)
        if not isinstance(data, bytes):
            raise expected_type_error("bytes", data)
        return data


def _has_image_code(unit: Data) -> bool:
    tags = unit.tags
    return tags is not None and any(code.type is TieType.IMG for code in tags.target_tag_map.values())


def _inline_images(element: Any) -> Iterator[Any]:
    """The images of a block that its unit holds as codes, in the order of
    their codes: those reached through inline elements alone."""
    for child in element:
        if not is_element(child) or child.tag.lower() not in _INLINE_TAGS:
            continue
        if child.tag.lower() == "img":
            yield child
        yield from _inline_images(child)


def _rebuild_inline(unit: Data, is_target: bool) -> str:
    """The unit's target (or source) as HTML markup with its inline codes."""
    text = unit.target if is_target else unit.source
    if text is None:
        raise expected_type_error("str", text)
    tags = unit.tags
    if tags is None:
        return _escape(text)
    if is_target:
        parts, tag_map = tags.target_parts, tags.target_tag_map
    else:
        parts, tag_map = tags.source_parts, tags.source_tag_map
    segment = segment_from_legacy(text, parts, _with_source_markup(tag_map), syntax=TagSyntax.HTML)
    return render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML)


def _named_markup(unit: Data, is_target: bool, path: str, unit_id: str) -> str:
    """``_rebuild_inline``, a code HTML cannot express refused naming the file
    and the unit (still a ``TagIntegrityError``)."""
    try:
        return _rebuild_inline(unit, is_target)
    except TagIntegrityError as error:
        raise TagIntegrityError(str(content_error(path, str(error), unit_id))) from None


def _with_source_markup(tag_map: dict[str, TieData]) -> dict[str, TieData]:
    """The codes read from HTML carrying their own tag as markup, so that an
    element is written back under its own name (a ``b`` stays ``b``, where
    rendering by meaning alone would make it ``strong``). The markup passes
    the renderer's filters like any other: unsafe names and attributes are
    still dropped. Codes from elsewhere are left as they are."""
    patched = {}
    for code_id, code in tag_map.items():
        name = code.original_name
        element, _, role = code.type.value.partition(".")
        if code.original_text is None and name and name == element and name in _INLINE_TAGS:
            code = copy.copy(code)
            if role == "close":
                code.original_text = f"</{name}>"
            else:
                # Only names the renderer reads as one attribute, so the tag
                # always passes as markup and its closing tag matches it.
                attributes = "".join(
                    f' {key}="{_escape(value)}"' for key, value in code.attributes.items()
                    if _ATTRIBUTE_NAME.fullmatch(key)
                )
                code.original_text = f"<{name}{attributes}>"
        patched[code_id] = code
    return patched


def _check_writable(text: str, output: str, unit_id: str) -> None:
    """Refuse a text no HTML output can hold (a lone surrogate), naming the
    output and the unit."""
    if text.isascii():
        return
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise encode_error(output, error, unit_id) from None


def _encoded_codes(prefix: str, unit: Data) -> str | None:
    """The unit as read from the source, kept for a unit with inline codes."""
    tags = unit.tags
    if tags is None or not tags.source_tag_map:
        return None
    return json.dumps(encode_unit(unit), ensure_ascii=False)


def _decoded(unit_id: str, encoded: str | None) -> Data | None:
    return None if encoded is None else decode_unit(unit_id, json.loads(encoded))


def _markup_pieces(unit: Data) -> list[str]:
    """The unit's source as the reader writes it with its codes as markup:
    one piece per part."""
    tags = unit.tags
    assert tags is not None
    segment = segment_from_legacy(unit.source, tags.source_parts, tags.source_tag_map, syntax=TagSyntax.HTML)
    return list(iter_rendered(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML))


_MARKUP_TAG = re.compile(r"<[^<>]*>")
_UNPAIRED_MARKUP = "the translation's inline markup does not pair up as the source's does"
# What ``_matched`` gives for a unit the source holds other text for where
# it was read: left as the source holds it, and told (``OtherSource``).
_OTHER_TEXT = "other text"


def _unwritable(problem: str) -> tuple[str, str]:
    """Why a unit is left whose translation's codes cannot be written as the
    source's (``problem``): one unit's codes leave that unit, never the
    whole page."""
    return UNWRITABLE, problem


def _written_nowhere(matched: Any) -> bool:
    """Whether ``_matched`` left its unit where the source holds other text
    or the translation's codes cannot be written there: a catalogue's unit
    then looks for the units of its text elsewhere."""
    return matched == _OTHER_TEXT or type(matched) is tuple


def _unescape_text(text: str) -> str:
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")


def _from_markup(unit_id: str, unit: Data, indexed: Data, source: str) -> Data | None:
    """A unit read with its inline codes written into its text as markup, with
    the codes of its translation found again: the unit with the source's codes,
    the translation's text split at each occurrence of one of them, and its
    other text taken as text (still escaped when written, so a translation
    never adds markup of its own). None when the unit's source is not this
    source's text in that form; why it is left (``_unwritable``) where the
    translation's markup does not pair up as the source's does."""
    tags = indexed.tags
    assert tags is not None
    pieces = _markup_pieces(indexed)
    if "".join(pieces) != unit.source or (unit.tags is not None and unit.tags.source_tag_map):
        return None
    target = unit.target
    assert target is not None
    available: dict[str, list[str]] = {}
    for part, piece in zip(tags.source_parts, pieces):
        if type(part) is CodePart and piece:
            available.setdefault(piece, []).append(part.ref)
    for waiting in available.values():
        waiting.reverse()  # taken from the end, in source order
    parts: list = []
    used: dict[str, TieData] = {}
    text_start = 0
    # A code is written as one tag, with "<" and ">" escaped in its attributes.
    for found in _MARKUP_TAG.finditer(target):
        waiting = available.get(found.group(0))
        if not waiting:
            continue
        if found.start() > text_start:
            parts.append(TextPart(value=_unescape_text(target[text_start:found.start()])))
        code_id = waiting.pop()
        used[code_id] = tags.source_tag_map[code_id]
        parts.append(CodePart(ref=code_id))
        text_start = found.end()
    if text_start < len(target):
        parts.append(TextPart(value=_unescape_text(target[text_start:])))
    if unbalanced(parts, pairs_of(used)):
        return _unwritable(_UNPAIRED_MARKUP)
    result = copy.copy(unit)
    result.source = indexed.source
    result.target = "".join(part.value for part in parts if type(part) is TextPart)
    result.tags = Tags(
        source_tag_map=dict(tags.source_tag_map), target_tag_map=used,
        source_parts=list(tags.source_parts), target_parts=parts,
    )
    return result


def _traced(unit: Data, indexed: Data, source: str) -> Any:
    """A unit that came through a catalogue (its text ``source``, without
    codes of its own), with the codes of the source's unit ``indexed`` put
    where its translation keeps a trace of them (``catalogue_parts``); its
    translation's tokens of placeholders written as their text. None where
    ``source`` is not the text of ``indexed`` as a catalogue shows it; why
    it is left (``why_left``, a text) where a code has no trace, or the
    codes placed do not pair up as the source's do."""
    tags = indexed.tags
    parts, tag_map = (tags.source_parts, tags.source_tag_map) if tags is not None else ([], {})
    target = unit.target
    assert target is not None
    traced = catalogue_parts(source, target, indexed.source, parts or [TextPart(indexed.source)], tag_map)
    if traced is None:
        return None
    target_parts, unplaced = traced
    used = {ref: tag_map[ref] for ref in code_refs(target_parts)}
    if unplaced or unbalanced(target_parts, pairs_of(used)):
        return why_left(unplaced, tag_map)
    result = copy.copy(unit)
    result.source = indexed.source
    result.target = "".join(part.value for part in target_parts if type(part) is TextPart)
    if not used:
        result.tags = None
        return result
    result.tags = Tags(source_tag_map=dict(tag_map), target_tag_map=used, source_parts=list(parts),
                       target_parts=target_parts)
    return result


def _from_interchange(unit_id: str, unit: Data, indexed: Data | None, source: str) -> Data | str | tuple[str, str]:
    """A unit whose codes came back through XLIFF or TMX, with the source
    HTML's own elements in their place: the unit's source codes are, in order,
    the codes this source holds where the unit was read, and each code of
    the translation stands for the source code it names. The translation's
    text stays text (escaped when written). Where the source holds no
    element there and the translation holds a code of its own, ``ADDED``:
    the text has no place for it, and the unit is left (with elements, as
    one whose codes cannot be written: ``_unwritable``); a marker of a span
    of its text alone is dropped, its text kept. Where the unit's source
    codes are not the original's there (``SourceMismatch``),
    ``OTHER_CODES``: the unit is left; so it is where its codes cannot be
    written as the source's (``_unwritable``)."""
    tags = unit.tags
    assert tags is not None
    if indexed is not None and indexed.tags is not None:
        original_parts, original_map = list(indexed.tags.source_parts), dict(indexed.tags.source_tag_map)
    else:
        original_parts, original_map = [], {}
    target = unit.target
    assert target is not None
    try:
        parts = original_target_parts(
            unit.source, tags.source_parts, tags.source_tag_map, target, tags.target_parts, tags.target_tag_map,
            original_parts, original_map,
        )
    except CodeAdded as error:
        if original_map:
            return _unwritable(str(error))
        if adds_codes(tags.source_parts, tags.source_tag_map, target, tags.target_parts, tags.target_tag_map):
            return ADDED
        # Only markers of spans of its text (a term, a comment): the text is the translation.
        parts = [TextPart(value=target)] if target else []
    except SourceMismatch:
        # Codes the original does not hold there, or codes of no content
        # (another tool's) their places do not tell: none is surely the
        # original's.
        return OTHER_CODES
    except CodeMismatch as error:
        return _unwritable(str(error))
    result = copy.copy(unit)
    result.source = indexed.source if indexed is not None else unit.source
    result.target = "".join(part.value for part in parts if type(part) is TextPart)
    result.tags = Tags(
        source_tag_map=original_map, target_tag_map={ref: original_map[ref] for ref in code_refs(parts)},
        source_parts=original_parts, target_parts=parts,
    )
    return result


def _written_markup(unit: Data, output: str, unit_id: str) -> str | None:
    """The text of a unit read with its inline codes written into it as HTML
    markup, for a document made without a source: the tags its source holds
    stay tags (each made safe as a rendered tag is), the rest of the text is
    text, escaped again, so a translation never adds markup of its own, as
    with a source. None when the unit's source is no such markup (it has codes
    of its own, or a "<" that opens none of these tags: plain text)."""
    tags = unit.tags
    if tags is None or tags.source_tag_map or tags.target_tag_map:
        return None
    available: dict[str, int] = {}
    plain_from = 0
    for found in _HTML_TAG.finditer(unit.source):
        if "<" in unit.source[plain_from:found.start()] or _html_payload(found.group(0)) is None:
            return None
        available[found.group(0)] = available.get(found.group(0), 0) + 1
        plain_from = found.end()
    if not available or "<" in unit.source[plain_from:]:
        return None
    text = unit.target if unit.target is not None else unit.source
    pieces: list[str] = []
    open_elements: list[str] = []
    plain_from = 0
    for found in _HTML_TAG.finditer(text):
        tag = found.group(0)
        if not available.get(tag):
            continue
        available[tag] -= 1
        pieces.append(_escape_text(_unescape_text(text[plain_from:found.start()])))
        closing, name = found.group(1), found.group(2).lower()
        if closing:
            if not open_elements or open_elements.pop() != name:
                raise content_error(output, _UNPAIRED_MARKUP, unit_id)
        elif name not in _VOID_TAGS:
            open_elements.append(name)
        pieces.append(_html_payload(tag) or "")
        plain_from = found.end()
    if open_elements:
        raise content_error(output, _UNPAIRED_MARKUP, unit_id)
    pieces.append(_escape_text(_unescape_text(text[plain_from:])))
    return "".join(pieces)


# -- the export spool ------------------------------------------------------------------


class _HtmlExportSpool:
    """Translations, element mappings and held-back items of one export."""

    def __init__(self, cancellation: Any, source: str = "", output: str = "", traced: bool = True) -> None:
        self._cancellation = cancellation
        # Whether a translation that came without its codes takes them where
        # it keeps a trace of them: not where tokens are asked to stay literal.
        self._traced = traced
        self._source = source
        self._output = output
        self._spool = SqliteSpool(_SPOOL_PREFIX, "export.sqlite3", _SPOOL_SCHEMA, max_bytes=_MAX_SPOOL_BYTES)
        self._connection = self._spool.connection
        self._unit_index = 0
        self.untraced = CodesUntraced()
        # The units the source holds other text for where they were read.
        self.changed = OtherSource()
        # Whether the spool holds the source's units by their text: made
        # when a catalogue's unit is first looked for by its text.
        self._texts = False

    def __enter__(self) -> _HtmlExportSpool:
        return self

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        self._spool.close()

    def index_source(self, source: str) -> bool:
        """Number the source's units as the reader does; whether it held an element."""
        found = _HtmlSourceIndexer(self, source, self._cancellation).run()
        self._connection.commit()
        return found

    def add_units(self, document: Structure) -> None:
        """Spool the translation (the single target) of every unit."""
        items = iter(_iter_items(document))
        execute = self._connection.execute
        try:
            for item in items:
                unit_id, unit = check_extract_item(item)
                raise_if_cancelled(self._cancellation)
                target = unit.target
                if target is None:
                    execute("DELETE FROM replacements WHERE unit_id = ?", (unit_id,))
                    continue
                if type(target) is not str:
                    raise expected_type_error("str", target)
                _check_writable(target, self._output, unit_id)
                for place, matched in self._places(unit_id, unit):
                    self._add(place, unit, matched)
        finally:
            _close_iterator(items)
        self._render_image_blocks()
        self._connection.commit()

    def _places(self, unit_id: str, unit: Data) -> list[tuple[str, Any]]:
        """Where the unit's translation goes, and the unit as it is written
        there (``_matched``): under its own id; for a catalogue's unit whose
        id names no unit of this text (a tool renumbered or dropped the id
        lines), every unit of the source whose text it is."""
        if PO_MSGID not in unit.extensions:
            return [(unit_id, self._matched(unit_id, unit))]
        try:
            matched = self._matched(unit_id, unit)
        except ValueError:
            matched = None
        if matched is not None and not _written_nowhere(matched):
            return [(unit_id, matched)]
        places = []
        for place in self._of_text(unit.extensions.get(_SOURCE_TEXT, unit.source)):
            if place == unit_id:
                continue
            try:
                matched = self._matched(place, unit)
            except ValueError:
                continue
            if matched is not None and not _written_nowhere(matched):
                places.append((place, matched))
        return places

    def _of_text(self, source: str) -> list[str]:
        """The ids of the source's units whose text a catalogue shows as
        ``source``: the text itself, or with its codes and placeholders as
        tokens (looked for by the text between them)."""
        execute = self._connection.execute
        if not self._texts:
            self._index_texts()
        texts = (source, without_tokens(source)) if "{TESRA_" in source else (source,)
        places = [row[0] for text in texts for row in execute("SELECT unit_id FROM texts WHERE text = ?", (text,))]
        return list(dict.fromkeys(places))

    def _index_texts(self) -> None:
        """Spool the source's units by their text, and by what is left of it
        without its placeholders, a batch at a time."""
        connection = self._connection
        connection.execute("CREATE TABLE texts (text TEXT NOT NULL, unit_id TEXT NOT NULL)")
        rows: list[tuple[str, str]] = []
        for place, text in connection.cursor().execute("SELECT unit_id, source FROM mappings"):
            raise_if_cancelled(self._cancellation)
            rows.append((text, place))
            bare = without_placeholders(text)
            if bare != text:
                rows.append((bare, place))
            if len(rows) >= _TEXT_ROWS:
                connection.executemany("INSERT INTO texts VALUES (?, ?)", rows)
                rows.clear()
        connection.executemany("INSERT INTO texts VALUES (?, ?)", rows)
        connection.execute("CREATE INDEX texts_text ON texts (text)")
        self._texts = True

    def _add(self, unit_id: str, unit: Data, matched: Any) -> None:
        execute = self._connection.execute
        target = unit.target
        if type(matched) is str or type(matched) is tuple:  # left, for the reason it tells
            execute("DELETE FROM replacements WHERE unit_id = ?", (unit_id,))
            if execute("INSERT OR IGNORE INTO untraced (unit_id) VALUES (?)", (unit_id,)).rowcount:
                if matched == _OTHER_TEXT:
                    self.changed.note(unit_id)
                elif type(matched) is tuple:
                    self.untraced.note(unit_id, *matched)
                else:
                    self.untraced.note(unit_id, matched)
            return
        if matched is not None and matched.tags is None:
            target = matched.target  # its tokens of placeholders spelt as their text
        rendered = None
        # A unit the source has no element for is never written.
        if matched is not None and matched.tags is not None and matched.tags.source_parts:
            unit = matched
            rendered = _named_markup(unit, True, self._source, unit_id)
            if _has_image_code(unit):
                execute(
                    "INSERT OR REPLACE INTO image_blocks (unit_id, unit) VALUES (?, ?)",
                    (unit_id, json.dumps(encode_unit(unit), ensure_ascii=False)),
                )
        execute(
            "INSERT INTO replacements (unit_id, target, rendered, is_markup) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(unit_id) DO UPDATE SET target=excluded.target, rendered=excluded.rendered, "
            "is_markup=excluded.is_markup",
            (unit_id, target, rendered, 0 if rendered is None else 1),
        )

    def _matched(self, unit_id: str, unit: Data) -> Any:
        """The unit, once its source is known to be the text this source holds
        where the unit was read (None when the source has no element for it):
        units are found by position, so a document read from another version
        of the file would otherwise put every translation over the wrong
        text. A unit read with its inline codes written into its text as
        markup, or whose codes came back through XLIFF or TMX, gets the
        source's own elements for its translation's codes; so does one that
        came through a catalogue where it keeps a trace of each of them
        (``_traced``), else it is why it is left; so is one of a plain text
        whose translation holds a token of nothing of it, or a broken one,
        and one whose codes cannot be written as the source's
        (``_unwritable``). Where the source holds other text there,
        ``_OTHER_TEXT``: the unit is left as the source holds it, and told."""
        row = self._connection.execute(
            "SELECT source, unit FROM mappings WHERE unit_id = ?", (unit_id,)
        ).fetchone()
        if row is None:
            return None
        text, encoded = row
        left = codes_left(unit.target) if unit.target is not None else None
        if left is not None:
            return left
        source = unit.extensions.get(_SOURCE_TEXT, unit.source)
        if text == source:
            tags = unit.tags
            if tags is not None and has_interchange_codes((tags.source_tag_map, tags.target_tag_map)):
                return _from_interchange(unit_id, unit, _decoded(unit_id, encoded), self._source)
            if encoded is None or not self._traced or holds_codes(unit):
                if encoded is not None or not self._traced or holds_codes(unit) or not may_hold_tokens(unit.target):
                    return unit
        if encoded is not None:
            indexed = decode_unit(unit_id, json.loads(encoded))
            if text != source:
                matched = _from_markup(unit_id, unit, indexed, self._source)
                if matched is not None:
                    return matched
            if self._traced and not holds_codes(unit):
                matched = _traced(unit, indexed, source)
                if matched is not None:
                    return matched
        elif self._traced and ("{TESRA_" in source or may_hold_tokens(unit.target)) and not holds_codes(unit):
            matched = _traced(unit, Data(source=text), source)
            if matched is not None:
                return matched
        return _OTHER_TEXT

    def _render_image_blocks(self) -> None:
        """Render again the blocks whose images have translations of their own:
        each image code takes its image's translated alternative text."""
        execute = self._connection.execute
        rows = execute(
            "SELECT image_blocks.unit_id, image_blocks.unit FROM image_blocks JOIN replacements "
            "ON replacements.unit_id = image_blocks.unit_id WHERE replacements.rendered IS NOT NULL"
        )
        for unit_id, encoded in rows.fetchall():
            raise_if_cancelled(self._cancellation)
            alts = dict(execute(
                "SELECT image_codes.code_id, replacements.target FROM mappings AS block "
                "JOIN image_codes ON image_codes.block_ordinal = block.ordinal "
                "JOIN mappings AS image ON image.ordinal = image_codes.image_ordinal "
                "JOIN replacements ON replacements.unit_id = image.unit_id WHERE block.unit_id = ?",
                (unit_id,),
            ).fetchall())
            if not alts:
                continue
            unit = decode_unit(unit_id, json.loads(encoded))
            tags = unit.tags
            assert tags is not None
            patched = {}
            for code_id, code in tags.target_tag_map.items():
                alt = alts.get(code_id)
                if alt is not None and code.type is TieType.IMG:
                    code = copy.copy(code)
                    code.attributes = {**code.attributes, "alt": alt}
                patched[code_id] = code
            tags.target_tag_map = patched
            execute("UPDATE replacements SET rendered = ? WHERE unit_id = ?", (_rebuild_inline(unit, True), unit_id))

    def record_image_codes(self, block_ordinal: int, codes: list[tuple[str, int]]) -> None:
        self._connection.executemany(
            "INSERT OR REPLACE INTO image_codes (block_ordinal, code_id, image_ordinal) VALUES (?, ?, ?)",
            [(block_ordinal, code_id, image_ordinal) for code_id, image_ordinal in codes],
        )

    def write_document(
        self, source: str, destination: _TextWriter, *, target_locale: str | None, untranslated: Untranslated,
    ) -> None:
        """Copy the source to ``destination`` with the translations in place;
        each unit left without one is noted in ``untranslated``."""
        mappings = self._connection.execute(
            "SELECT mappings.ordinal, mappings.kind, mappings.tag, replacements.target, "
            "replacements.rendered, mappings.unit_id, untraced.unit_id FROM mappings LEFT JOIN replacements "
            "ON replacements.unit_id = mappings.unit_id LEFT JOIN untraced ON untraced.unit_id = mappings.unit_id "
            "ORDER BY mappings.ordinal"
        )
        try:
            serializer = _StreamingHtmlSerializer(destination, mappings, self._cancellation, target_locale,
                                                  untranslated)
            try:
                with open_regular_file(source) as handle:
                    reader = _CancellationAwareReader(handle, self._cancellation)
                    parser = etree.HTMLParser(
                        target=serializer, recover=True, no_network=True, huge_tree=False,
                        remove_comments=False, remove_pis=False, default_doctype=False,
                        encoding=html_encoding(reader.peek()),
                    )
                    # The parser pulls its input: pushed, every byte would
                    # stay in its buffer until the end of the page.
                    etree.parse(reader, parser)
                raise_if_cancelled(self._cancellation)
            except BaseException:
                # The parser may go on calling its target after a failure and
                # report a later one: the first failure is the real one.
                if serializer.failure is not None:
                    raise serializer.failure from None
                raise
            if serializer.failure is not None:
                raise serializer.failure
            check_html_complete(parser.error_log, source)
            serializer.verify_complete()
        finally:
            mappings.close()

    # -- numbering ---------------------------------------------------------------------

    def record_pending(
        self, ordinal: int, item: tuple[str, Data], kind: int, tag: str, *, owner: int | None = None,
        head_category: int | None = None,
    ) -> None:
        prefix, unit = item
        self._connection.execute(
            "INSERT INTO pending (ordinal, prefix, kind, tag, source, unit, owner, head_category) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (ordinal, prefix, kind, tag, unit.source, _encoded_codes(prefix, unit), owner, head_category),
        )

    def emit_owner(self, owner: int) -> None:
        self._emit_rows(
            "SELECT ordinal, prefix, kind, tag, source, unit FROM pending WHERE owner = ? AND head_category IS NULL "
            "ORDER BY ordinal",
            "DELETE FROM pending WHERE owner = ? AND head_category IS NULL",
            (owner,),
        )

    def emit_head(self) -> None:
        self._emit_rows(
            "SELECT ordinal, prefix, kind, tag, source, unit FROM pending WHERE head_category IS NOT NULL "
            "ORDER BY head_category, ordinal",
            "DELETE FROM pending WHERE head_category IS NOT NULL",
            (),
        )

    def _emit_rows(self, select: str, delete: str, params: tuple) -> None:
        rows = self._connection.execute(select, params).fetchall()
        for ordinal, prefix, kind, tag, source, unit in rows:
            if type(ordinal) is not int or type(kind) is not int:
                raise expected_type_error("int", ordinal if type(ordinal) is not int else kind)
            if type(prefix) is not str or type(tag) is not str:
                raise expected_type_error("str", prefix if type(prefix) is not str else tag)
            self._emit(ordinal, prefix, kind, tag, source, unit)
        self._connection.execute(delete, params)

    def emit_direct(self, ordinal: int, item: tuple[str, Data], kind: int, tag: str) -> None:
        prefix, unit = item
        self._emit(ordinal, prefix, kind, tag, unit.source, _encoded_codes(prefix, unit))

    def _emit(self, ordinal: int, prefix: str, kind: int, tag: str, source: str, unit: str | None) -> None:
        self._connection.execute(
            "INSERT INTO mappings (ordinal, unit_id, kind, tag, source, unit) VALUES (?, ?, ?, ?, ?, ?)",
            (ordinal, f"{prefix}:{self._unit_index}", kind, tag, source, unit),
        )
        self._unit_index += 1


# -- the indexing pass -------------------------------------------------------------------


class _HtmlSourceIndexer:
    """Replays the reader over the source and records where each unit sits."""

    def __init__(self, spool: _HtmlExportSpool, source: str, cancellation: Any) -> None:
        self._spool = spool
        self._source = source
        self._cancellation = cancellation
        self._extractor = HtmlExtractor(source)
        self._ordinal = 0
        self._element_stack: list[tuple[Any, int]] = []
        self._open_blocks: list[tuple[Any, int]] = []
        self._in_head = False
        self._head_emitted = False
        self._pending_owned = 0  # units waiting for the open outermost block
        self._image_ordinals: dict[Any, int] = {}  # images ended inside the open blocks

    def run(self) -> bool:
        with open_regular_file(self._source) as handle:
            events = iterparse_html(_CancellationAwareReader(handle, self._cancellation), self._source)
            budget = InlineCodeBudget(self._source)

            def index(batch: list[tuple[str, Any]]) -> None:
                for event, element in batch:
                    raise_if_cancelled(self._cancellation)
                    tag = self._extractor._tag_name(element)
                    if event == "start":
                        budget.start(element, tag)
                        self._start(element, tag)
                    else:
                        if not self._element_stack or self._element_stack[-1][0] is not element:
                            raise unbalanced_error(events.error_log, self._source)
                        budget.end(element, tag)
                        self._end(element, tag)

            try:
                # Served on the parser's thread: the pass yields nothing between
                # events, so it needs no thread of the parser's own.
                events.serve(index)
            except etree.XMLSyntaxError:
                if self._ordinal:
                    raise
            else:
                check_html_complete(events.error_log, self._source)
        if self._element_stack or self._open_blocks:
            raise RuntimeError(_UNBALANCED)
        if not self._head_emitted:
            self._spool.emit_head()
        return self._ordinal > 0

    def _start(self, element: Any, tag: str) -> None:
        self._ordinal += 1
        self._element_stack.append((element, self._ordinal))
        if tag == "head":
            self._in_head = True
        elif tag == "body" and not self._head_emitted:
            self._spool.emit_head()
            self._head_emitted = True
        if tag in _BLOCK_TAGS:
            self._open_blocks.append((element, self._ordinal))

    def _end(self, element: Any, tag: str) -> None:
        if not self._element_stack or self._element_stack[-1][0] is not element:
            raise RuntimeError(_UNBALANCED)
        _, ordinal = self._element_stack.pop()
        extractor = self._extractor
        is_block = tag in _BLOCK_TAGS
        owns_top = is_block and bool(self._open_blocks) and self._open_blocks[-1][0] is element
        if owns_top:
            block_ancestor = self._open_blocks[-2][0] if len(self._open_blocks) > 1 else None
        else:
            block_ancestor = self._open_blocks[-1][0] if self._open_blocks else None
        if tag == "meta" and self._in_head:
            item = extractor._extract_meta_element(element)
            if item is not None and not self._head_emitted:
                self._spool.record_pending(ordinal, item, _KIND_META, tag, head_category=_HEAD_METADATA)
        elif is_block:
            item = extractor._extract_block(element)
            outermost = not self._in_head and block_ancestor is None
            if item is not None:
                kind = self._block_kind(element)
                if kind == _KIND_BLOCK_INLINE:
                    self._record_image_codes(ordinal, element, item[1])
                if outermost and not self._pending_owned:
                    # Nothing waits for this block: its unit is numbered at once.
                    self._spool.emit_direct(ordinal, item, kind, tag)
                else:
                    self._record_content(ordinal, item, kind, tag)
            if outermost and self._pending_owned:
                self._spool.emit_owner(ordinal)
                self._pending_owned = 0
            if block_ancestor is None:
                self._image_ordinals.clear()
        elif tag == "img":
            if block_ancestor is not None:
                self._image_ordinals[element] = ordinal
            item = extractor._extract_image(element)
            if item is not None:
                self._record_content(ordinal, item, _KIND_IMAGE, tag)
        if tag == "head":
            self._in_head = False
            if not self._head_emitted:
                self._spool.emit_head()
                self._head_emitted = True
        extractor._release_element(element, tag, block_ancestor)
        if owns_top:
            self._open_blocks.pop()

    def _record_content(self, ordinal: int, item: tuple[str, Data], kind: int, tag: str) -> None:
        if self._in_head:
            if not self._head_emitted:
                self._spool.record_pending(ordinal, item, kind, tag, head_category=_HEAD_CONTENT)
        elif self._open_blocks:
            self._spool.record_pending(ordinal, item, kind, tag, owner=self._open_blocks[0][1])
            self._pending_owned += 1
        else:
            self._spool.emit_direct(ordinal, item, kind, tag)

    def _record_image_codes(self, ordinal: int, element: Any, unit: Data) -> None:
        tags = unit.tags
        if tags is None:
            return
        codes = sorted(
            (code for code in tags.source_tag_map.values() if code.type is TieType.IMG), key=lambda code: code.position
        )
        pairs = []
        for code, image in zip(codes, _inline_images(element)):
            image_ordinal = self._image_ordinals.get(image)
            if image_ordinal is not None:
                pairs.append((code.id, image_ordinal))
        if pairs:
            self._spool.record_image_codes(ordinal, pairs)

    def _block_kind(self, element: Any) -> int:
        if len(element) == 0:
            return _KIND_BLOCK_TEXT
        if self._extractor._has_inline_children(element):
            return _KIND_BLOCK_INLINE
        return _KIND_BLOCK_DIRECT


# -- the serializing pass ----------------------------------------------------------------


class _OutputFrame(NamedTuple):
    tag: str
    suppressed: bool
    translated_kind: int | None


def _parser_text(value: object) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, str):
        return value
    raise expected_type_error("str or bytes", value)


def _set_attribute(attributes: dict[str, str], name: str, value: str) -> None:
    """Set ``name`` in place when present in any letter case, else add it last."""
    for existing in attributes:
        if existing.lower() == name:
            attributes[existing] = value
            return
    attributes[name] = value


def _normalize_html_encoding(attributes: dict[str, str]) -> bool:
    """Make a meta element's encoding declaration, if it has one, declare
    UTF-8; whether it has one."""
    by_lower = {name.lower(): name for name in attributes}
    if "charset" in by_lower:
        attributes[by_lower["charset"]] = "utf-8"
        return True
    equiv = by_lower.get("http-equiv")
    if equiv is not None and attributes[equiv].strip().lower() == "content-type":
        attributes[by_lower.get("content", "content")] = "text/html; charset=utf-8"
        return True
    return False


_LEADING_TAG = re.compile(r"<(/?)([^\s/<>]+)[^<>]*>")


def _after_codes(markup: str, codes: list[str]) -> int:
    """Where ``markup`` (a translation with its codes as tags) stands after
    the codes named, when it opens with them; else 0."""
    position = 0
    for code in codes:
        found = _LEADING_TAG.match(markup, position)
        if found is None or found.group(1) + found.group(2).lower() != code:
            return 0
        position = found.end()
    return position


class _StreamingHtmlSerializer:
    """The target of the HTML parser: writes each event, translations in place."""

    def __init__(self, destination: _TextWriter, mappings: Any, cancellation: Any, target_locale: str | None,
                 untranslated: Untranslated) -> None:
        self._destination = destination
        self._mappings = mappings
        self._untranslated = untranslated
        self._cancellation = cancellation
        self._target_locale = target_locale
        self._next_mapping = self._read_mapping()
        self._ordinal = 0
        self._frames: list[_OutputFrame] = []
        self._doctype_written = False
        self._encoding_declared = False
        self._in_plaintext = False
        # A block of inline codes in translation: its content, held until
        # the unit's first text (at any depth of its codes) shows whether it
        # is white space alone; that white space, held, and the codes that
        # came before it (a name, "/" and a name for an end); the white
        # space after the block's last code so far (None where text or no
        # code came last). The reader trims it from the unit's text, so it
        # is written back as it stood.
        self._held: str | None = None
        self._lead: list[str] = []
        self._codes: list[str] = []
        self._block_at = 0
        self._trail: list[str] | None = None
        self.failure: BaseException | None = None

    def _failed(self, error: BaseException) -> None:
        if self.failure is None:
            self.failure = error

    def start(self, tag: Any, attributes: Any) -> None:
        if self.failure is not None:
            return
        try:
            self._start(tag, attributes)
        except BaseException as error:
            self._failed(error)
            raise

    def end(self, tag: Any) -> None:
        if self.failure is not None:
            return
        try:
            self._end(tag)
        except BaseException as error:
            self._failed(error)
            raise

    def _start(self, tag: Any, attributes: Any) -> None:
        raise_if_cancelled(self._cancellation)
        self._ordinal += 1
        name = _parser_text(tag).lower()
        mapping = self._mapping_for(self._ordinal, name)
        parent = self._frames[-1] if self._frames else None
        in_codes = parent is not None and not parent.suppressed and parent.translated_kind == _KIND_BLOCK_INLINE
        if self._held is not None and self._in_unit_text():
            if name in _INLINE_TAGS and not self._lead:
                self._codes.append(name)
            elif name in _INLINE_TAGS or in_codes:
                # White space alone before a code or a nested block: the
                # reader left it out of the unit's text.
                self._write_held(lead=True)
        if in_codes:
            if self._trail and name not in _INLINE_TAGS:
                # A nested block ends the unit's text here: the white space
                # after its last code stood before the nested block.
                self._write("".join(self._trail))
            self._trail = None
        if parent is not None and (
            parent.suppressed
            or parent.translated_kind == _KIND_BLOCK_TEXT
            or (parent.translated_kind == _KIND_BLOCK_INLINE and name in _INLINE_TAGS)
        ):
            self._frames.append(_OutputFrame(name, True, None))
            return
        if not self._doctype_written:
            self._write("<!DOCTYPE html>")
            self._doctype_written = True
        attrs = {_parser_text(key): _parser_text(value) for key, value in attributes.items()}
        if name == "html" and isinstance(self._target_locale, str) and self._target_locale:
            _set_attribute(attrs, "lang", self._target_locale)
        if name == "meta" and _normalize_html_encoding(attrs):
            if self._encoding_declared and mapping is None:
                # The page declares its encoding once: this declaration
                # comes after the one already written.
                self._frames.append(_OutputFrame(name, True, None))
                return
            self._encoding_declared = True
        kind = target = rendered = None
        if mapping is not None:
            kind, target, rendered = mapping
            if target is not None:
                if kind == _KIND_META:
                    _set_attribute(attrs, "content", target)
                elif kind == _KIND_IMAGE:
                    _set_attribute(attrs, "alt", target)
        if name == "body" and not self._encoding_declared:
            self._write('<head><meta charset="utf-8"></head>')
            self._encoding_declared = True
        self._write_start(name, attrs)
        if name == "head" and not self._encoding_declared:
            self._write('<meta charset="utf-8">')
            self._encoding_declared = True
        translated_kind = None
        if target is not None and kind in (_KIND_BLOCK_TEXT, _KIND_BLOCK_DIRECT, _KIND_BLOCK_INLINE):
            content = rendered if rendered is not None else _escape(target)
            if kind == _KIND_BLOCK_INLINE:
                self._held, self._lead, self._codes, self._trail = content, [], [], None
                self._block_at = len(self._frames)
            else:
                self._write(content)
            translated_kind = kind
        self._frames.append(_OutputFrame(name, False, translated_kind))
        if name == "plaintext":
            # Nothing ends a plaintext element: whatever follows its start tag,
            # end tags included, is read as its text.
            self._in_plaintext = True

    def _end(self, tag: Any) -> None:
        raise_if_cancelled(self._cancellation)
        name = _parser_text(tag).lower()
        if not self._frames:
            raise RuntimeError(_UNBALANCED)
        frame = self._frames.pop()
        if frame.tag != name:
            raise RuntimeError(_UNBALANCED)
        if frame.translated_kind == _KIND_BLOCK_INLINE:
            self._write_held(lead=False)
            if self._trail:
                self._write("".join(self._trail))
            self._trail = None
        elif self._held is not None and name in _INLINE_TAGS and self._in_unit_text():
            if self._lead:
                self._write_held(lead=True)
            elif name not in _VOID_TAGS:
                self._codes.append("/" + name)
        if frame.suppressed and self._in_codes():
            self._trail = []  # a code of the block ended
        if frame.suppressed or name in _VOID_TAGS or self._in_plaintext:
            return
        self._write(f"</{name}>")

    def _in_codes(self) -> bool:
        """Whether the innermost open element is a block of inline codes in translation."""
        frame = self._frames[-1] if self._frames else None
        return frame is not None and not frame.suppressed and frame.translated_kind == _KIND_BLOCK_INLINE

    def _in_unit_text(self) -> bool:
        """Whether text here is the held block's own or its codes' (not a
        nested block's, nor one inside a code)."""
        frames = self._frames
        return len(frames) > self._block_at and all(frame.tag in _INLINE_TAGS for frame in frames[self._block_at + 1:])

    def _write_held(self, *, lead: bool) -> None:
        """Write the held content of a block of codes, with the white space
        held as its first text where it stood: after the same codes, when
        the translation opens with them, else before it all."""
        held = self._held
        if held is None:
            return
        if lead and self._lead:
            at = _after_codes(held, self._codes)
            held = held[:at] + "".join(self._lead) + held[at:]
        self._write(held)
        self._held, self._lead, self._codes = None, [], []

    def _silenced(self) -> bool:
        frame = self._frames[-1] if self._frames else None
        return frame is not None and (frame.suppressed or frame.translated_kind is not None)

    def data(self, data: Any) -> None:
        if self.failure is not None:
            return
        raise_if_cancelled(self._cancellation)
        text = _parser_text(data)
        if text and self._held is not None and self._in_unit_text():
            if text.isspace():
                self._lead.append(text)
                return
            self._write_held(lead=False)
            self._trail = None
        elif text and self._trail is not None and self._in_codes():
            if text.isspace():
                self._trail.append(text)
            else:
                self._trail = None
        if not text or self._silenced():
            return
        if self._frames and self._frames[-1].tag in _RAW_TEXT_TAGS:
            self._write(text)
        else:
            self._write(_escape_text(text))

    def comment(self, comment: Any) -> None:
        raise_if_cancelled(self._cancellation)
        text = _parser_text(comment)
        if self._silenced():
            return
        text = text.replace("--", "- -")
        if text.endswith("-"):
            text += " "
        self._write(f"<!--{text}-->")

    def doctype(self, _name: Any, _public_id: Any, _system_id: Any) -> None:
        raise_if_cancelled(self._cancellation)
        if not self._doctype_written:
            self._write("<!DOCTYPE html>")
            self._doctype_written = True

    def pi(self, target: Any, data: Any) -> None:
        raise_if_cancelled(self._cancellation)
        if self._silenced():
            return
        target_text = _parser_text(target).replace("?>", "? >")
        data_text = _parser_text(data or "").replace("?>", "? >")
        self._write(f"<?{target_text} {data_text}?>")

    def close(self) -> None:
        if self.failure is None and self._frames:
            raise RuntimeError(_UNBALANCED)

    def verify_complete(self) -> None:
        if self._next_mapping is not None:
            raise RuntimeError(_CHANGED)

    def _mapping_for(self, ordinal: int, tag: str) -> tuple[int, str | None, str | None] | None:
        current = self._next_mapping
        if current is None or ordinal < current[0]:
            return None
        if current[0] < ordinal or current[2] != tag:
            raise RuntimeError(_CHANGED)
        self._next_mapping = self._read_mapping()
        return current[1], current[3], current[4]

    def _read_mapping(self) -> tuple[int, int, str, str | None, str | None] | None:
        row = self._mappings.fetchone()
        if row is None:
            return None
        ordinal, kind, tag, target, rendered, unit_id, untraced = row
        if target is None and untraced is None:  # a unit left untraced is told on its own
            self._untranslated.note(unit_id)
        if target is not None and "\r" in target:
            # A page reads every line end as a line feed; the output writes
            # each as the page's own.
            target, rendered = _line_feeds(target), None if rendered is None else _line_feeds(rendered)
        return int(ordinal), int(kind), tag, target, rendered

    def _write_start(self, tag: str, attributes: dict[str, str]) -> None:
        pieces = ["<", tag]
        for name, value in attributes.items():
            pieces.append(f' {name}="{_escape(value)}"')
        pieces.append(">")
        self._write("".join(pieces))

    def _write(self, value: str) -> None:
        self._destination.write(value)


# -- the minimal document ------------------------------------------------------------------


def _copy_text(source: _TextReader, destination: _TextWriter, cancellation: Any) -> None:
    while True:
        chunk = source.read(_READ_CHUNK_BYTES)
        if not chunk:
            return
        raise_if_cancelled(cancellation)
        destination.write(chunk)


def _body_element_name(unit_id: str) -> str:
    """The element of a body unit: the block tag its id names, else "p" (an id
    from elsewhere must never make an element of its own choosing)."""
    name = _extract_tag_from_id(unit_id)
    return name if name in BLOCK_ELEMENT_NAMES else "p"


def _export_minimal(document: Structure, output: str, cancellation: Any) -> None:
    target_locale = document.target_locale
    language = target_locale if isinstance(target_locale, str) and target_locale else document.source_locale
    with _spool_file() as head, _spool_file() as body:
        items = iter(_iter_items(document))
        try:
            for item in items:
                unit_id, unit = check_extract_item(item)
                raise_if_cancelled(cancellation)
                if unit.target is not None:
                    _check_writable(unit.target, output, unit_id)
                _check_writable(unit.source, output, unit_id)
                if "meta." in unit_id:
                    meta_name = unit.extensions.get("meta_name", "")
                    if type(meta_name) is not str:
                        raise expected_type_error("str", meta_name)
                    text = unit.target if unit.target is not None else unit.source
                    head.write(f'<meta name="{_escape(meta_name)}" content="{_escape(text)}">\n')
                elif "img.alt" in unit_id:
                    continue
                else:
                    name = _body_element_name(unit_id)
                    if unit.tags is not None and unit.tags.source_parts:
                        content = _written_markup(unit, output, unit_id)
                        if content is None:
                            content = _named_markup(unit, unit.target is not None, output, unit_id)
                    else:
                        content = _escape(unit.target if unit.target is not None else unit.source)
                    body.write(f"<{name}>{content}</{name}>\n")
        finally:
            _close_iterator(items)
        head.seek(0)
        body.seek(0)
        with atomic_output_path(output, "w", cancellation=cancellation, encoding="utf-8", newline="\n") as out:
            out.write(f'<!DOCTYPE html>\n<html lang="{_escape(language or "")}">\n<head>\n<meta charset="utf-8">\n')
            _copy_text(head, out, cancellation)
            out.write("</head>\n<body>\n")
            _copy_text(body, out, cancellation)
            out.write("</body>\n</html>")


def _line_feeds(text: str) -> str:
    return text.replace("\r\n", "\n").replace("\r", "\n")


def _first_line_end(source: str) -> str:
    with open_regular_file(source) as handle:
        encoding = html_encoding(handle.read(_ENCODING_HEAD_BYTES))
    return first_line_end(source, encoding)


def _spool_file() -> IO[str]:
    return temporary_file("w+", encoding="utf-8", newline="\n")


# -- entry points ----------------------------------------------------------------------------


def _source_fingerprint(path: str) -> tuple[int, int, int, int, int]:
    info = os.stat(path)
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


def _locale_output_names(locales: Iterable[str], directory: str) -> dict[str, str]:
    locales = tuple(locales)
    if len(locales) > _MAX_TARGET_LOCALES:
        raise content_error(directory, f"HTML export supports at most {_MAX_TARGET_LOCALES} target locales")
    unique = tuple(dict.fromkeys(locales))
    try:
        return dict(locale_output_names(unique, prefix="index.", suffix=".html"))
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise content_error(directory, "Target locales produce colliding HTML filenames") from None
        shown_locale = "None" if error.locale is None else shown(error.locale)
        raise content_error(directory, f"Unsafe target locale for HTML filename: {shown_locale}") from None


def _export_from_source(document: Structure, output: str, source: str, cancellation: Any, traced: bool) -> None:
    raise_if_cancelled(cancellation)
    before = _source_fingerprint(source)
    with _HtmlExportSpool(cancellation, source, output, traced) as spool:
        if not spool.index_source(source):
            _export_minimal(document, output, cancellation)
            return
        spool.add_units(document)
        if _source_fingerprint(source) != before:
            raise RuntimeError(_SOURCE_MOVED)
        untranslated = Untranslated()
        # The page's lines end as its first line does: the parser hands over
        # each line end as a line feed.
        line_end = _first_line_end(source)
        with atomic_output_path(output, "w", cancellation=cancellation, encoding="utf-8", newline=line_end) as out:
            spool.write_document(source, out, target_locale=document.target_locale, untranslated=untranslated)
            if _source_fingerprint(source) != before:
                raise RuntimeError(_SOURCE_MOVED)
        untraced, changed = spool.untraced, spool.changed
    untranslated.report(source)
    changed.report(source, what="element(s)")
    untraced.report(source)


def _single_target_document(document: StreamingStructure) -> StreamingStructure:
    """The document with each unit carrying the translation of its selected
    locale (or its only one) as its single target."""
    locale = document.target_locale

    def narrowed(item: object) -> tuple[str, Data]:
        unit_id, unit = check_extract_item(item)
        return unit_id, unit_for_target(unit, locale)

    return StreamingStructure(
        source_locale=document.source_locale, target_locale=locale,
        items=closing_map(document.items, narrowed),
        target_locales=document.target_locales, extensions=dict(document.extensions),
    )


def _export_html_single(document: Structure, path: str, source_html: Any, cancellation: Any,
                        traced: bool) -> None:
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    if source_html is None:
        _export_minimal(document, path, cancellation)
    else:
        _export_from_source(document, path, path_text(source_html), cancellation, traced)


def _export_html(
    document: Structure, filepath: Any, source_html: Any, *, resolve_placeholders: bool, cancellation: Any
) -> None:
    path = path_text(filepath)
    # A unit its preparation refuses is told with the output and the unit; a
    # full disk, also under a spool, with the output. The units stay alive to
    # the end: a full collection meanwhile would walk them all, holding up
    # every thread.
    with refused_text_errors(path), naming_output(path), collector_paused():
        _export_html_outputs(document, path, source_html, resolve_placeholders, cancellation)


def _export_html_outputs(
    document: Structure, path: str, source_html: Any, resolve_placeholders: bool, cancellation: Any
) -> None:
    if not resolve_placeholders:
        document = _noting_source_texts(document)
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True,
                                       before=None if source_html is None else _placeholder_codes_as_text)
    if prepared.target_locale is not None or not prepared.target_locales:
        _export_html_single(_single_target_document(prepared), path, source_html, cancellation,
                            resolve_placeholders)
        return
    if Path(path).suffix:
        raise ValueError("HTML export needs a selected target locale for a single output path")
    _locale_output_names(prepared.target_locales, path)
    prepared = _writable_texts(prepared, path)
    with StreamingTargetSplit(prepared, _cancellation=cancellation) as documents:
        # Every locale the units carry is named before anything is written, so
        # a locale that cannot name a file fails the export before any output.
        names = _locale_output_names(documents, path)
        # The files of all locales appear together or not at all.
        with staged_outputs(path, "html-targets") as staging:
            for locale, locale_document in documents.items():
                raise_if_cancelled(cancellation)
                _export_html_single(locale_document, os.path.join(staging, names[locale]), source_html, cancellation,
                                    resolve_placeholders)
            raise_if_cancelled(cancellation)
            commit_staged_outputs(
                staging, path, (names[locale] for locale in documents), cancellation, public=True
            )


def _placeholder_codes_as_text(unit: Data) -> Data:
    """A unit whose codes are all placeholders (another tool's XLIFF holding
    a paragraph's ``{{name}}`` as ``ph`` elements) with each written as the
    text the page holds, in the translator's order: the page holds such a
    placeholder as text, not as an element. A unit of no code element
    (the page's own, or set by hand) goes on as it is, its tokens checked
    as any writer checks them."""
    if not holds_elements(unit):
        return unit
    spelt = codes_as_contents(unit, placeholders_only=True)
    if spelt is not unit and _SOURCE_TEXT in spelt.extensions:
        spelt.extensions = {key: value for key, value in spelt.extensions.items() if key != _SOURCE_TEXT}
    return spelt


def _noting_source_texts(document: Structure) -> StreamingStructure:
    """The document with each unit noting its source as the source HTML holds
    it, placeholders resolved: a unit whose placeholders are written as
    literal text is still matched against the text it was read from."""
    def noted(item: object) -> tuple[str, Data]:
        unit_id, unit = check_extract_item(item)
        text = resolved_source(unit)
        if text != unit.source:
            unit = copy.copy(unit)
            unit.extensions = {**unit.extensions, _SOURCE_TEXT: text}
        return unit_id, unit

    return StreamingStructure(
        source_locale=document.source_locale, target_locale=document.target_locale,
        items=closing_map(_iter_items(document), noted),
        target_locales=document.target_locales, format_version=document.format_version,
        export_origin=document.export_origin, export_timestamp=document.export_timestamp,
        source_language=document.source_language, target_language=document.target_language,
        target_languages=document.target_languages, extensions=dict(document.extensions),
    )


def _writable_texts(document: StreamingStructure, output: str) -> StreamingStructure:
    """The document with every unit's texts checked for what no output can
    hold before the units are split by locale."""
    def checked(item: object) -> tuple[str, Data]:
        unit_id, unit = check_extract_item(item)
        for text in (unit.source, unit.target, *(entry.text for entry in unit.targets.values())):
            if type(text) is str:
                _check_writable(text, output, unit_id)
        return unit_id, unit

    return StreamingStructure(
        source_locale=document.source_locale, target_locale=document.target_locale,
        items=closing_map(document.items, checked),
        target_locales=document.target_locales, extensions=dict(document.extensions),
    )


def _check_document(document: object) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise expected_type_error(_STRUCTURE_NAME, document)


def export_html(document: Structure, filepath: Any, source_html: Any = None, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as HTML: ``source_html`` with the translations in
    place, or a minimal document without a source."""
    _check_document(document)
    check_bool(resolve_placeholders)
    _export_html(document, filepath, source_html, resolve_placeholders=resolve_placeholders, cancellation=None)


async def export_html_async(
    document: Structure, filepath: Any, source_html: Any = None, *, resolve_placeholders: bool = True
) -> None:
    """``export_html`` on a worker thread; cancelling the await stops it."""
    _check_document(document)
    check_bool(resolve_placeholders)
    await run_cancellable_export(
        lambda cancellation: _export_html(
            document, filepath, source_html, resolve_placeholders=resolve_placeholders, cancellation=cancellation
        )
    )
