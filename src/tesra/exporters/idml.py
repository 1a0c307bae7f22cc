"""IDML export: a source package regenerated with translations, one per target locale.

The document is read once into a private SQLite spool of replacement plans,
one per output locale, story and paragraph. Each output package is then
written member by member in the source's order: a story with plans for the
output's locale is streamed through an XML rewrite that puts the target
texts into the ``Content`` elements of its paragraphs; every other member is
copied in bounded chunks. Each package appears only once it is complete.

Paragraphs are found again by the IDML reader's rule: counted in the order
in which they end, only those whose ranges hold text, and a paragraph's
plan never reaches into the paragraphs nested in it. A plan carries the
source text of its unit and is written only over a paragraph that holds
that text: an original other than the package the document was read from
is refused at its first differing paragraph, never translated one paragraph
off. A story streams through the rewrite one paragraph at a time.

A styled paragraph's plan keeps each character range's own text: the
target's text inside each range code goes to that range, the text between
them to the unstyled ranges between them, in order; a range the target
leaves out is left empty. Within a range, each line of its text goes
between the line breaks that stood around it, a tracked deletion's words
are never written into, and a range whose text is unchanged is not touched.
The objects of a paragraph (tables, notes, text variables, anchored frames,
tracked deletions) are codes of its unit: each goes where the translation
puts its code, and one the translation leaves out (its token or its code)
is kept at the end of the paragraph, with a warning naming the output and
the unit. A story
whose plans change no text is copied as it is. A unit read with its tags
written into its texts carries them as IDML markup; the markup is read back
into the same plan, and a tag is never written as text. A unit that came
back through XLIFF or TMX carries the interchange file's codes: each is
taken for the range its source code stands for, and the unit's story is
found by its id.
"""

from __future__ import annotations

import copy
import json
import os
import tempfile
import zipfile
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any, NamedTuple, Protocol, Union

from lxml import etree

from tesra.core.checks import check_bool, expected_type_error, path_text, shown
from tesra.data.structure import BaseStructure, CodePart, Data, StreamingStructure, Tags, TextPart
from tesra.data.targets import check_extract_item, unit_for_target
from tesra.data.targets import close_iterator as _close_iterator
from tesra.exporters._interchange_codes import (
    CodeMismatch,
    aligned_target_parts,
    code_refs,
    has_interchange_codes,
    role,
    unbalanced,
)
from tesra.export_projection import prepare_export_data, resolved_source
from tesra.io.atomic import (
    atomic_output_path,
    commit_staged_outputs,
    raise_if_cancelled,
    naming_output,
    run_cancellable_export,
    staged_outputs,
)
from tesra.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from tesra.io.inputs import open_regular_file
from tesra.io.sqlite_spool import SqliteSpool
from tesra.io.zip_package import BoundedZipFile, check_member_name, open_member
from tesra.parsers.idml.extraction import (
    _MAX_COMPRESSED_BYTES,
    _MAX_MEMBER_BYTES,
    _MAX_MEMBER_NAME_BYTES,
    _MAX_STORY_BYTES,
    IdmlExtractor,
    ParagraphBudgets,
    check_story_prolog,
    is_story,
    layout_text,
    open_idml_package,
    paragraph_ranges,
    range_layout,
    range_style,
    story_name,
)
from tesra.core.errors import (
    content_error, encode_error, library_content_errors, library_error, named_error, naming_file, xml_problem,
)
from tesra.core.untranslated import UNWRITABLE, CodesUntraced, Untranslated
from tesra.exporters.regen.code_traces import catalogue_parts, codes_lost, may_hold_tokens, why_left
from tesra.parsers.tmx.xml_utils import clear_element, hardened_xml_parser, iterparse_safe, local_name

__all__ = ["export_idml", "export_idml_async"]

Structure = Union[BaseStructure, StreamingStructure]

_SINGLE_TARGET_KEY = ""
_MAX_TARGET_LOCALES = 256
_COPY_BUFFER_BYTES = 1048576
_MAX_TRANSLATION_UNITS = 10000000
_MAX_UNIT_ID_BYTES = 4096
_MAX_SPOOL_BYTES = 4294967296
_MAX_OUTPUT_STORY_BYTES = 1073741824
_ZIP64_FORCE_BYTES = 2000000000

_SPOOL_PREFIX = "tesra-idml-export-"
_SPOOL_SCHEMA = (
    "CREATE TABLE replacements (locale TEXT NOT NULL, story TEXT NOT NULL, paragraph_index INTEGER NOT NULL, "
    "target_text TEXT NOT NULL, range_texts TEXT, plain_text TEXT, unit_id TEXT NOT NULL, source TEXT, "
    "traced INTEGER NOT NULL, left_why TEXT, PRIMARY KEY (locale, story, paragraph_index)) WITHOUT ROWID",
)
_STRUCTURE_NAME = "tesra.data.structure.BaseStructure or tesra.data.structure.StreamingStructure"
_PARAGRAPH = "ParagraphStyleRange"
_RANGE = "CharacterStyleRange"


class _ClosableIterator(Protocol):
    def __next__(self) -> Any: ...

    def close(self) -> None: ...


# -- replacement plans ------------------------------------------------------------------

# A tagged plan is the target as a sequence of pieces: (range number, text)
# for the text inside the code pair of the reader's n-th styled range, and
# (None, text) for text outside every range; (range number or None, j) for
# the paragraph's j-th object standing there.
Piece = tuple["int | None", "str | int"]


class _ReplacementPlan(NamedTuple):
    paragraph_index: int
    target_text: str
    pieces: tuple[Piece, ...] | None
    # The unit the plan comes from and its source text as the reader took it
    # from the paragraph: a plan is written only over that very text.
    unit_id: str = ""
    source: str | None = None
    # Whether the unit came without codes of its own (through a catalogue):
    # its source is the paragraph's as a catalogue shows it, and the
    # paragraph's codes go where its translation keeps a trace of them.
    traced: bool = False
    # Why the unit is left (its translation's codes cannot be written as the
    # paragraph's), told when its paragraph is met; None for a plan to write.
    left_why: str | None = None


def _code_numbers(parts: list, tag_map: dict) -> tuple[dict[str, int], dict[str, int]]:
    """The id of each styled range's opening code and of each object's code,
    numbered as the reader numbers the ranges and the objects: in order."""
    ranges: dict[str, int] = {}
    objects: dict[str, int] = {}
    for ref in code_refs(parts, tag_map):
        kind = role(tag_map[ref])
        if kind == "open":
            ranges.setdefault(ref, len(ranges))
        elif kind not in ("open", "close"):
            objects.setdefault(ref, len(objects))
    return ranges, objects


def _tagged_pieces(unit: Data) -> tuple[Piece, ...]:
    """The target parts as pieces: each range's text under its number, the
    rest outside, each object where its code stands (once: an element is
    written once)."""
    tags = unit.tags
    assert tags is not None
    numbers, objects = _code_numbers(tags.source_parts, tags.source_tag_map)
    pieces: list[list] = []
    placed: set[int] = set()
    current: int | None = None
    for part in tags.target_parts:
        if type(part) is TextPart:
            if pieces and pieces[-1][0] == current and type(pieces[-1][1]) is str:
                pieces[-1][1] += part.value
            else:
                pieces.append([current, part.value])
        elif type(part) is CodePart:
            tie = tags.target_tag_map.get(part.ref) or tags.source_tag_map.get(part.ref)
            if tie is None:
                continue
            kind = role(tie)
            if kind == "open" and part.ref in numbers:
                current = numbers[part.ref]
                pieces.append([current, ""])
            elif kind == "close":
                current = None
            elif part.ref in objects and objects[part.ref] not in placed:
                placed.add(objects[part.ref])
                pieces.append([current, objects[part.ref]])
    return tuple((number, value) for number, value in pieces)


def _replacement_plan(
    paragraph_index: int, unit: Data, unit_id: str = "", source: str | None = None
) -> _ReplacementPlan:
    target = unit.target or ""
    if unit.tags is None or not unit.tags.target_parts:
        return _ReplacementPlan(paragraph_index, target, None, unit_id, source)
    return _ReplacementPlan(paragraph_index, target, _tagged_pieces(unit), unit_id, source)


class _Untold(ValueError):
    """A refusal not yet told with the file it concerns; the export tells it
    (``told``) once it knows the source's and the outputs' paths."""

    def told(self, source_path: str, outputs: dict[str, str]) -> ValueError:
        raise NotImplementedError


class _UnitRefused(_Untold):
    """A unit whose target cannot go into the package written for ``locale``
    (a lone surrogate, markup that cannot be read back, a text the XML
    library refuses): told with that output file and the unit."""

    def __init__(self, cause: ValueError, locale: str, unit_id: str) -> None:
        super().__init__(str(cause))
        self.cause = cause
        self.locale = locale
        self.unit_id = unit_id

    def told(self, source_path: str, outputs: dict[str, str]) -> ValueError:
        path = outputs.get(self.locale, source_path)
        if isinstance(self.cause, UnicodeEncodeError):
            return encode_error(path, self.cause, self.unit_id)
        return content_error(path, str(self.cause), self.unit_id)


class _SourceChanged(_Untold):
    """A paragraph whose text is not the source of the unit planned for it:
    told with the original and the unit."""

    def __init__(self, unit_id: str) -> None:
        super().__init__(
            "IDML paragraph differs from the unit's source: the original is not the package the document "
            "was read from, and no translation is written over other text"
        )
        self.unit_id = unit_id

    def told(self, source_path: str, outputs: dict[str, str]) -> ValueError:
        return content_error(source_path, str(self), self.unit_id)


class _UnitContentRefused(_Untold):
    """A unit the original cannot take (a story path that is no safe member
    name, inline codes that are not the source's or do not pair up): told
    with the original and the unit."""

    def __init__(self, problem: str, unit_id: str) -> None:
        super().__init__(problem)
        self.unit_id = unit_id

    def told(self, source_path: str, outputs: dict[str, str]) -> ValueError:
        return content_error(source_path, str(self), self.unit_id)


class _CodesUnwritable(_UnitContentRefused):
    """A unit whose translation's inline codes are not the source's or do
    not pair up: its paragraph is left as it was, and told."""


class _PackageRefused(_Untold):
    """A refusal of the source package's content met while writing: told with the original."""

    def __init__(self, cause: ValueError) -> None:
        super().__init__(str(cause))
        self.cause = cause

    def told(self, source_path: str, outputs: dict[str, str]) -> ValueError:
        return named_error(source_path, self.cause)


# -- units read with their inline tags written into the texts -----------------------------



def _in_markup(unit: Data) -> bool:
    """Whether the unit's texts carry their inline codes as IDML markup: read
    with ``include_tags``, a unit keeps its tags as one run of text and an
    empty code table, and its text characters stand escaped."""
    tags = unit.tags
    # Placeholders its translation alone holds (a token copied into a
    # catalogue's entry) are no markup.
    if tags is None or tags.source_tag_map or tags.target_tag_map:
        return False
    parts = tags.source_parts
    return not parts or (len(parts) == 1 and type(parts[0]) is TextPart and parts[0].value == unit.source)


_MARKUP_REFUSED = (
    "IDML inline markup cannot be read: only CharacterStyleRange elements and the paragraph's objects may stand "
    "in a text"
)


def _markup_object(node: Any) -> str:
    """The name of an object standing in a text: an empty element."""
    if not isinstance(node.tag, str):
        raise ValueError(_MARKUP_REFUSED)
    if node.tag == _RANGE or len(node) or node.text or node.attrib:
        raise ValueError(f"{_MARKUP_REFUSED}, not {shown(node.tag)}")
    return node.tag


def _markup_runs(markup: str) -> list[tuple[str, "str | None", str]]:
    """The runs of an IDML-markup text: ("open", style, ""), ("close", None,
    "") around a character range, ("text", None, text) and ("object", name,
    "") for an object (an empty element, as the paragraph's objects are
    written). Anything but flat character ranges with escaped text and
    objects is refused: a tag is never written as text."""
    try:
        root = etree.fromstring(f"<r>{markup}</r>".encode("utf-8"), hardened_xml_parser())
    except etree.XMLSyntaxError as exc:
        raise ValueError(f"IDML inline markup cannot be read: {xml_problem(exc, with_position=False)}") from None
    runs: list[tuple[str, str | None, str]] = []

    def text(value: str | None) -> None:
        if value:
            runs.append(("text", None, value))

    text(root.text)
    for child in root:
        if isinstance(child.tag, str) and child.tag == _RANGE:
            runs.append(("open", child.get("style") or "", ""))
            text(child.text)
            for inner in child:
                runs.append(("object", _markup_object(inner), ""))
                text(inner.tail)
            runs.append(("close", None, ""))
        else:
            runs.append(("object", _markup_object(child), ""))
        text(child.tail)
    return runs


def _markup_plan(paragraph_index: int, unit_id: str, unit: Data) -> _ReplacementPlan:
    """The plan of a unit whose texts carry IDML markup: each range of the
    target goes to the source's range of the same style (the n-th of a style
    to the n-th), the text around them to the unstyled ranges, each object
    to the source's object of its name (the n-th to the n-th)."""
    source_runs = _markup_runs(unit.source)
    target_runs = _markup_runs(unit.target or "")
    numbers: dict[tuple[str, str | None, int], int] = {}
    counts: dict[tuple[str, str | None], int] = {}
    totals = {"open": 0, "object": 0}
    for kind, name, _ in source_runs:
        if kind in totals:
            seen = counts.get((kind, name), 0)
            numbers[(kind, name, seen)] = totals[kind]
            totals[kind] += 1
            counts[(kind, name)] = seen + 1
    pieces: list[Piece] = []
    placed: set[int] = set()
    counts = {}
    current: int | None = None
    for kind, name, value in target_runs:
        if kind == "text":
            pieces.append((current, value))
            continue
        if kind == "close":
            current = None
            continue
        seen = counts.get((kind, name), 0)
        counts[(kind, name)] = seen + 1
        number = numbers.get((kind, name, seen))
        if kind == "open":
            current = number
            pieces.append((current, ""))
        elif number is None:
            raise ValueError(f"{_MARKUP_REFUSED}, not {shown(name)}")
        elif number not in placed:
            placed.add(number)
            pieces.append((current, number))
    target = "".join(value for kind, _, value in target_runs if kind == "text")
    source = "".join(value for kind, _, value in source_runs if kind == "text")
    return _ReplacementPlan(paragraph_index, target, tuple(pieces), unit_id, source.strip())


def _encode_pieces(pieces: tuple[Piece, ...] | None) -> str | None:
    if pieces is None:
        return None
    return json.dumps([list(piece) for piece in pieces], ensure_ascii=False, separators=(",", ":"))


def _decode_pieces(value: object) -> tuple[Piece, ...] | None:
    if value is None:
        return None
    if not isinstance(value, str):
        raise ValueError("invalid IDML replacement spool data")
    decoded = json.loads(value)
    if not isinstance(decoded, list) or not all(
        isinstance(piece, list) and len(piece) == 2
        and (piece[0] is None or type(piece[0]) is int) and (isinstance(piece[1], str) or type(piece[1]) is int)
        for piece in decoded
    ):
        raise ValueError("invalid IDML replacement spool data")
    return tuple((piece[0], piece[1]) for piece in decoded)


def _paragraph_index(unit_id: str, story_path: str) -> int | None:
    """The paragraph number of a reader's unit id for this story, else None."""
    prefix = story_name(story_path) + ":p"
    if not unit_id.startswith(prefix):
        return None
    rest = unit_id[len(prefix):]
    if not rest or not rest.isascii() or not rest.isdigit():
        return None
    value = int(rest)
    return value if value < _MAX_TRANSLATION_UNITS else None


class _ReplacementStore:
    """The plans of one export, keyed by locale, story and paragraph."""

    def __init__(self) -> None:
        self._spool = SqliteSpool(
            _SPOOL_PREFIX, "replacements.sqlite3", _SPOOL_SCHEMA, cache_kib=None, max_bytes=_MAX_SPOOL_BYTES
        )
        self._connection = self._spool.connection
        # The units of each locale's stories that have no translation: told
        # for a story with no plan at all, which is copied unread.
        self.untranslated: dict[tuple[str, str], Untranslated] = {}

    @property
    def directory(self) -> str:
        assert self._spool.directory is not None
        return self._spool.directory

    def put(self, locale: str, story: str, plan: _ReplacementPlan) -> None:
        self._connection.execute(
            "INSERT OR REPLACE INTO replacements (locale, story, paragraph_index, target_text, range_texts, "
            "plain_text, unit_id, source, traced, left_why) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)",
            (locale, story, plan.paragraph_index, plan.target_text, _encode_pieces(plan.pieces), plan.unit_id,
             plan.source, int(plan.traced), plan.left_why),
        )

    def finish(self) -> None:
        self._connection.commit()

    def rollback(self) -> None:
        self._connection.rollback()

    def has_story(self, locale: str, story: str) -> bool:
        row = self._connection.execute(
            "SELECT 1 FROM replacements WHERE locale = ? AND story = ? LIMIT 1", (locale, story)
        ).fetchone()
        return row is not None

    def iter_story(self, locale: str, story: str) -> Iterator[_ReplacementPlan]:
        cursor = self._connection.execute(
            "SELECT paragraph_index, target_text, range_texts, unit_id, source, traced, left_why FROM replacements "
            "WHERE locale = ? AND story = ? ORDER BY paragraph_index",
            (locale, story),
        )
        try:
            for index, target_text, pieces, unit_id, source, traced, left_why in cursor:
                yield _ReplacementPlan(
                    int(index), str(target_text), _decode_pieces(pieces), str(unit_id),
                    None if source is None else str(source), bool(traced),
                    None if left_why is None else str(left_why),
                )
        finally:
            cursor.close()

    def close(self) -> None:
        self._spool.close()


class _PlanCursor:
    """Hands out one story's plans by rising paragraph number; ``output``
    names the package they are written into, for the warnings they give; a
    paragraph without a plan is noted in ``untranslated`` under its unit id,
    one whose plan keeps no trace of some code of it in ``untraced``."""

    def __init__(
        self, plans: Iterator[_ReplacementPlan], output: str, untranslated: Untranslated, story_path: str,
        untraced: CodesUntraced | None = None,
    ) -> None:
        self._plans = plans
        self.output = output
        self._current = next(plans, None)
        self._untranslated = untranslated
        self._untraced = CodesUntraced() if untraced is None else untraced
        self._prefix = story_name(story_path) + ":p"

    def untranslated(self, paragraph_index: int) -> None:
        self._untranslated.note(f"{self._prefix}{paragraph_index}")

    def untraced(self, unit_id: str, why: str, detail: str = "") -> None:
        self._untraced.note(unit_id, why, detail)

    def take(self, paragraph_index: int) -> _ReplacementPlan | None:
        while self._current is not None and self._current.paragraph_index < paragraph_index:
            self._current = next(self._plans, None)
        current = self._current
        if current is None or current.paragraph_index > paragraph_index:
            return None
        self._current = next(self._plans, None)
        return current

    def close(self) -> None:
        _close_iterator(self._plans)


def _check_story_path(path: str, unit_id: str) -> None:
    try:
        check_member_name(path, "IDML", _MAX_MEMBER_NAME_BYTES)
    except ValueError:
        raise _UnitContentRefused(f"unsafe IDML translation story path: {shown(path)}", unit_id) from None


def _locale_unit(unit: Data, key: str, per_locale: bool, only_locale: str | None, selected: str | None) -> Data | None:
    """The unit carrying the target for output ``key``, or None when it has none."""
    if not per_locale:
        return unit_for_target(unit, selected)
    if key in unit.targets:
        return unit_for_target(unit, key)
    if unit.target is not None and only_locale == key:
        return unit
    return None


def _range_pairs(parts: list, tag_map: dict) -> dict[str, tuple[object, bool]]:
    """The reader's character ranges are flat: each opening code starts the
    next range, each closing code ends the range open."""
    pairs: dict[str, tuple[object, bool]] = {}
    number = -1
    for ref in code_refs(parts, tag_map):
        kind = role(tag_map[ref])
        if kind == "open":
            number += 1
            pairs[ref] = (number, False)
        elif kind == "close":
            pairs[ref] = (number, True)
    return pairs


def _from_interchange(unit_id: str, unit: Data) -> Data:
    """A unit whose codes came back through XLIFF or TMX, its translation's
    codes turned into the source codes they name (the source's codes are the
    paragraph's ranges, in order)."""
    tags = unit.tags
    assert tags is not None and unit.target is not None
    try:
        parts = aligned_target_parts(
            tags.source_parts, tags.source_tag_map, unit.target, tags.target_parts, tags.target_tag_map
        )
    except CodeMismatch as error:
        raise _CodesUnwritable(str(error), unit_id) from None
    if unbalanced(parts, _range_pairs(tags.source_parts, tags.source_tag_map)):
        raise _CodesUnwritable("the translation's inline codes do not pair up as the source's do", unit_id)
    result = copy.copy(unit)
    result.tags = Tags(
        source_tag_map=tags.source_tag_map,
        target_tag_map={ref: tags.source_tag_map[ref] for ref in code_refs(parts)},
        source_parts=tags.source_parts, target_parts=parts,
    )
    return result


_TOKEN = "tesra.placeholder.token"
_TOKEN_KIND = "tesra.placeholder.kind"


def _objects_left_out(unit: Data) -> dict[str, str]:
    """The paragraph's objects that a translation spelt with its source's
    tokens leaves out, where it holds any of them (one holding none is a
    plain translation): the code of each, by its token."""
    tags = unit.tags
    target = unit.target
    if tags is None or tags.target_tag_map or not target or "{" not in target:
        return {}
    missing: dict[str, str] = {}
    holds = False
    for ref, tie in tags.source_tag_map.items():
        token = tie.attributes.get(_TOKEN)
        if type(token) is not str:
            continue
        if token in target:
            holds = True
        elif role(tie) == "standalone" and tie.attributes.get(_TOKEN_KIND) == "inline":
            missing[token] = ref
    return missing if holds else {}


def _resolved_leaving_out(unit: Data, resolve_placeholders: bool) -> Data:
    """The unit prepared for writing. The objects whose tokens its translation
    leaves out stay unplaced, as when it leaves out every token: their
    tokens are resolved at the target's end, then their codes taken away.
    Only a refused unit is looked into: reading a unit's codes makes them."""
    try:
        return prepare_export_data(unit, resolve_placeholders=resolve_placeholders)
    except ValueError:
        missing = _objects_left_out(unit) if resolve_placeholders else {}
        if not missing:
            raise
    completed = copy.copy(unit)
    completed.target = (unit.target or "") + "".join(missing)
    handled = copy.copy(prepare_export_data(completed, resolve_placeholders=True))
    tags = handled.tags
    assert tags is not None
    dropped = set(missing.values())
    handled.tags = Tags(
        source_tag_map=tags.source_tag_map, source_parts=tags.source_parts,
        target_parts=[part for part in tags.target_parts if type(part) is not CodePart or part.ref not in dropped],
        target_tag_map={ref: tie for ref, tie in tags.target_tag_map.items() if ref not in dropped},
    )
    return handled


def _unit_plan(index: int, unit_id: str, unit: Data, resolve_placeholders: bool) -> _ReplacementPlan:
    """The plan of one unit's target, with the source text it must be written over."""
    if _in_markup(unit):
        return _markup_plan(index, unit_id, unit)
    handled = _resolved_leaving_out(unit, resolve_placeholders)
    tags = handled.tags
    if tags is not None and has_interchange_codes((tags.source_tag_map, tags.target_tag_map)):
        handled = _from_interchange(unit_id, handled)
    # The source as the reader took it: placeholders resolved to their text.
    source = handled.source if resolve_placeholders else resolved_source(unit)
    plan = _replacement_plan(index, handled, unit_id, source.strip())
    if resolve_placeholders and codes_lost(unit):
        plan = plan._replace(traced=True)
    return plan


def _holds_codes(paragraph: _Paragraph) -> bool:
    """Whether the reader reads codes in the paragraph: an object, or a
    styled range holding text beside another range."""
    return bool(paragraph.objects) or len(paragraph.ranges) >= 2 and any(
        range_style(char_range) and layout_text(layout)
        for char_range, layout in zip(paragraph.ranges, paragraph.layouts))


def _traced_plan(plan: _ReplacementPlan, psr: Any, paragraph: _Paragraph, text: str) -> _ReplacementPlan | str:
    """The plan of a unit that came without codes of its own (``traced``)
    over the paragraph ``psr`` (its text ``text``, trimmed): the paragraph's
    ranges and objects, as the reader makes them codes, put where the
    translation keeps a trace of them (``catalogue_parts``), its tokens of
    placeholders written as their text. Why it is left (``why_left``, a
    text) where a code has no trace, or the ranges placed do not pair up; a
    plan whose source is not the paragraph's is refused."""
    if plan.source == text and not may_hold_tokens(plan.target_text) and not _holds_codes(paragraph):
        return plan  # a paragraph of no code, translated as text
    read = IdmlExtractor("")._extract_paragraph(psr, "", "", plan.paragraph_index)
    if read is None:
        raise _SourceChanged(plan.unit_id)
    unit = read[1]
    tags = unit.tags
    parts, tag_map = (tags.source_parts, tags.source_tag_map) if tags is not None else ([TextPart(unit.source)], {})
    traced = catalogue_parts(plan.source or "", plan.target_text, unit.source, parts, tag_map)
    if traced is None:
        raise _SourceChanged(plan.unit_id)
    target_parts, unplaced = traced
    if unplaced or unbalanced(target_parts, _range_pairs(parts, tag_map)):
        return why_left(unplaced, tag_map)
    translated = Data(source=unit.source, target="".join(part.value for part in target_parts if type(part) is TextPart))
    if tags is not None:
        translated.tags = Tags(source_tag_map=tag_map, source_parts=parts, target_parts=target_parts,
                               target_tag_map={ref: tag_map[ref] for ref in code_refs(target_parts)})
    return _replacement_plan(plan.paragraph_index, translated, plan.unit_id, unit.source)


def _story_of(unit_id: str) -> str:
    """The story member a reader's unit id names ("Story_u1:p0" is a paragraph
    of "Stories/Story_u1.xml"), or "" for an id of another form."""
    name, separator, number = unit_id.rpartition(":p")
    path = f"Stories/{name}.xml"
    if not separator or not number.isascii() or not number.isdigit() or not is_story(path):
        return ""
    return path


def _spool_replacements(
    document: Structure, store: _ReplacementStore, locale_keys: tuple[str, ...], output_path: str, *,
    resolve_placeholders: bool, cancellation: Any,
) -> None:
    if len(document.target_locales) > _MAX_TARGET_LOCALES:
        raise content_error(output_path, f"IDML export supports at most {_MAX_TARGET_LOCALES} target locales")
    items = iter(document.data.items() if type(document) is BaseStructure else document.items)
    per_locale = locale_keys != (_SINGLE_TARGET_KEY,)
    distinct = tuple(dict.fromkeys(document.target_locales))
    only_locale = distinct[0] if len(distinct) == 1 else None
    count = 0
    try:
        for item in items:
            unit_id, unit = check_extract_item(item)
            raise_if_cancelled(cancellation)
            count += 1
            if count > _MAX_TRANSLATION_UNITS:
                raise ValueError(f"IDML export exceeds {_MAX_TRANSLATION_UNITS} translation units")
            if len(unit_id.encode("utf-8", "surrogatepass")) > _MAX_UNIT_ID_BYTES:
                raise ValueError("IDML translation unit ID exceeds its size limit")
            story = unit.extensions.get("story", "")
            if not isinstance(story, str):
                raise expected_type_error("str", story)
            if not story:
                # A unit that came back through XLIFF or TMX has lost its
                # note of the story; its id still names it.
                story = _story_of(unit_id)
                if not story:
                    continue
            _check_story_path(story, unit_id)
            index = _paragraph_index(unit_id, story)
            if index is None:
                continue
            for key in locale_keys:
                locale_unit = _locale_unit(unit, key, per_locale, only_locale, document.target_locale)
                if locale_unit is None or not locale_unit.target:
                    store.untranslated.setdefault((key, story), Untranslated()).note(unit_id)
                    continue
                try:
                    plan = _unit_plan(index, unit_id, locale_unit, resolve_placeholders)
                except _CodesUnwritable as exc:
                    # One unit's codes leave its paragraph only, told when the paragraph is met.
                    plan = _ReplacementPlan(index, "", None, unit_id, left_why=str(exc))
                except _Untold:
                    raise
                except ValueError as exc:
                    raise _UnitRefused(exc, key, unit_id) from exc
                try:
                    store.put(key, story, plan)
                except _Untold:
                    raise
                except ValueError as exc:
                    # A lone surrogate the spool cannot store, markup that
                    # cannot be read back: told with the output and the unit.
                    raise _UnitRefused(exc, key, unit_id) from exc
        store.finish()
    except BaseException:
        store.rollback()
        raise
    finally:
        _close_iterator(items)


# -- bounded streams and member copy ------------------------------------------------------


class _BoundedReader:
    def __init__(self, stream: Any, limit: int, label: str, cancellation: Any) -> None:
        self._stream = stream
        self._limit = limit
        self.label = label
        self._cancellation = cancellation
        self.bytes_read = 0

    def read(self, size: int = -1) -> bytes:
        raise_if_cancelled(self._cancellation)
        allowance = self._limit - self.bytes_read + 1
        request = allowance if size < 0 or size > allowance else size
        data = self._stream.read(max(request, 0))
        if not isinstance(data, bytes):
            raise expected_type_error("bytes", data)
        self.bytes_read += len(data)
        if self.bytes_read > self._limit:
            raise ValueError(f"{self.label} exceeds its decompression limit")
        return data


class _BoundedWriter:
    def __init__(self, stream: Any, limit: int, label: str, cancellation: Any) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_written = 0

    def write(self, data: bytes) -> int:
        raise_if_cancelled(self._cancellation)
        if self.bytes_written + len(data) > self._limit:
            raise ValueError(f"{self._label} exceeds its output limit")
        written = self._stream.write(data)
        self.bytes_written += written
        return written


def _entry_copy(info: zipfile.ZipInfo) -> zipfile.ZipInfo:
    """A new entry record with the source entry's directory metadata; the
    writer records the sizes and checksum of what is written."""
    record = copy.copy(info)
    record.extra = zipfile._strip_extra(info.extra, (1,))  # type: ignore[attr-defined]
    return record


def _copy_member(source: zipfile.ZipFile, target: zipfile.ZipFile, info: zipfile.ZipInfo, cancellation: Any) -> None:
    record = _entry_copy(info)
    name = info.filename
    if name.endswith("/"):
        record.file_size = 0
        target.writestr(record, b"")
        return
    with open_member(source, info, "IDML") as reader, target.open(
        record, "w", force_zip64=info.file_size >= _ZIP64_FORCE_BYTES
    ) as writer:
        copied = 0
        while True:
            raise_if_cancelled(cancellation)
            chunk = reader.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            copied += len(chunk)
            if copied > info.file_size or copied > _MAX_MEMBER_BYTES:
                raise ValueError(f"IDML ZIP entry exceeds its declared size: {name}")
            writer.write(chunk)
        if copied != info.file_size:
            raise ValueError(f"IDML ZIP entry size does not match its directory record: {name}")


# -- story rewrite ---------------------------------------------------------------------------


# A slot of a paragraph: ("text", Content) or ("br", Br), as ``range_layout`` gives them.
Slot = tuple[str, Any]


class _Paragraph:
    """A paragraph's ranges and what each holds, worked out once: a plan
    reads them several times. Once an element has been moved or added
    (``moved``), a range's layout is read again from the tree."""

    __slots__ = ("ranges", "layouts", "objects", "numbers", "moved")

    def __init__(self, char_ranges: list[Any]) -> None:
        self.ranges = char_ranges
        self.layouts = [range_layout(char_range) for char_range in char_ranges]
        self.objects = [node for layout in self.layouts for kind, node in layout if kind == "object"]
        self.numbers = {id(node): number for number, node in enumerate(self.objects)}
        self.moved = False

    def layout(self, positions: Iterable[int]) -> list[tuple[str, Any]]:
        if self.moved:
            return [entry for position in positions for entry in range_layout(self.ranges[position])]
        return [entry for position in positions for entry in self.layouts[position]]

    def slots(self, positions: Iterable[int] | None = None) -> list[Slot]:
        chosen = range(len(self.ranges)) if positions is None else positions
        return [entry for entry in self.layout(chosen) if entry[0] != "object"]

    def text(self) -> str:
        return "".join(layout_text(layout) for layout in self.layouts)

    def state(self) -> list[tuple[Any, str | None]]:
        """What a plan may change: the texts and where the objects stand."""
        return [(node, node.text if kind == "text" else None) for kind, node in self.layout(range(len(self.ranges)))]


def _segments(slots: list[Slot]) -> list[list[Any]]:
    """The ``Content`` elements of a run of slots, in segments split at each ``Br``."""
    segments: list[list[Any]] = [[]]
    for kind, node in slots:
        if kind == "text":
            segments[-1].append(node)
        else:
            segments.append([])
    return segments


def _fill(contents: list[Any], text: str) -> None:
    """The first ``Content`` gets ``text``, every later one the empty text;
    a ``Content`` that holds its text already is not touched."""
    for position, content in enumerate(contents):
        value = text if position == 0 else ""
        if (content.text or "") != value:
            content.text = value


def _set_run_text(slots: list[Slot], text: str) -> bool:
    """Write ``text`` over a run of slots, whose text is its ``Content``
    texts with a line feed for each ``Br``. A text equal to the run's own
    leaves it as it stands. Otherwise each line of the text goes between the
    ``Br`` elements that stood around it (line breaks the text leaves out at
    the run's end stay there), into the first ``Content`` of its stretch. A
    text whose lines do not fit the breaks goes whole into the run's first
    ``Content``. False when the run has text to take and no ``Content``."""
    segments = _segments(slots)
    old = ["".join(content.text or "" for content in segment) for segment in segments]
    if text == "\n".join(old):
        return True
    lines = text.split("\n")
    missing = len(segments) - len(lines)
    if missing >= 0 and not any(old[len(lines):]):
        lines += [""] * missing
        if all(segment or not line for segment, line in zip(segments, lines)):
            for segment, line, before in zip(segments, lines, old):
                if line != before:
                    _fill(segment, line)
            return True
    contents = [content for segment in segments for content in segment]
    _fill(contents, text)
    return bool(contents) or not text


class _Anchor:
    """Where new nodes of a run go, one after the other: before ``node``
    (``mode`` "before"), after it ("after") or at the end of it ("end")."""

    __slots__ = ("node", "mode")

    def __init__(self, node: Any, mode: str) -> None:
        self.node = node
        self.mode = mode

    def put(self, new: Any) -> None:
        if self.mode == "before":
            self.node.addprevious(new)
        elif self.mode == "after":
            self.node.addnext(new)
            self.node = new
        else:
            self.node.append(new)

    def put_text(self, text: str, like: Any) -> None:
        """``text`` as ``Content`` elements, a ``Br`` for each line feed."""
        for number, line in enumerate(text.split("\n")):
            if number:
                self.put(like.makeelement(_tag_like(like, "Br"), {}))
            if line:
                content = like.makeelement(_tag_like(like, "Content"), {})
                content.text = line
                self.put(content)


def _tag_like(node: Any, name: str) -> str:
    """``name`` in the namespace of ``node``'s tag."""
    tag = node.tag
    return tag[: tag.rfind("}") + 1] + name if tag.startswith("{") else name


def _end_anchor(slots: list[Slot], char_ranges: list[Any]) -> _Anchor | None:
    """Where text and objects added at the end of a run go: before the
    breaks that close it (they end the paragraph), else after its last
    slot, else at the end of its last range."""
    trailing = len(slots)
    while trailing and slots[trailing - 1][0] == "br":
        trailing -= 1
    if trailing < len(slots):
        return _Anchor(slots[trailing][1], "before")
    if slots:
        return _Anchor(slots[-1][1], "after")
    return _Anchor(char_ranges[-1], "end") if char_ranges else None


def _detached(node: Any) -> Any:
    """``node`` out of its place, the text after it left where it stood."""
    tail = node.tail
    if tail:
        previous = node.getprevious()
        parent = node.getparent()
        if previous is not None:
            previous.tail = (previous.tail or "") + tail
        elif parent is not None:
            parent.text = (parent.text or "") + tail
        node.tail = None
    return node


def _split_items(items: list) -> tuple[list[int], list[str]]:
    """The objects of a run's items in order, and the texts before, between and after them."""
    objects: list[int] = []
    texts = [""]
    for item in items:
        if type(item) is int:
            objects.append(item)
            texts.append("")
        else:
            texts[-1] += item
    return objects, texts


def _write_run(paragraph: _Paragraph, positions: list[int], items: list, placed: set[int]) -> bool:
    """Write a run's items (texts, and object numbers) over its ranges. When
    the run's objects stand in the same order, each text goes between the
    objects around it; otherwise the first text goes into the run's slots and
    every object and text after it at the run's end, in order. False when the
    run has text to take and no place to take it."""
    layout = paragraph.layout(positions)
    objects = paragraph.objects
    own = [paragraph.numbers.get(id(node), -1) for kind, node in layout if kind == "object"]
    wanted, texts = _split_items(items)
    placed.update(wanted)
    if wanted == own:
        stretches: list[list[Slot]] = [[]]
        for entry in layout:
            if entry[0] == "object":
                stretches.append([])
            else:
                stretches[-1].append(entry)
        for position, (slots, text) in enumerate(zip(stretches, texts)):
            if _set_run_text(slots, text):
                continue
            if not own:
                return False
            # Nothing between these objects takes text: a Content is made
            # beside them, and the text's lines go around the breaks there.
            like = objects[own[max(position - 1, 0)]]
            content = like.makeelement(_tag_like(like, "Content"), {})
            paragraph.moved = True
            if position:
                like.addnext(content)
                slots = [("text", content)] + slots
            else:
                like.addprevious(content)
                slots = slots + [("text", content)]
            _set_run_text(slots, text)
        return True
    slots = [entry for entry in layout if entry[0] != "object"]
    anchor = _end_anchor(slots, [paragraph.ranges[position] for position in positions[-1:]])
    if anchor is None:
        return not items
    paragraph.moved = True
    trailing = len(slots)
    while trailing and slots[trailing - 1][0] == "br":
        trailing -= 1
    # The breaks that close the run stay where they are: the line feeds
    # that close the text are theirs.
    last = texts[-1]
    texts[-1] = last[: len(last) - min(len(last) - len(last.rstrip("\n")), len(slots) - trailing)]
    if not _set_run_text(slots[:trailing], texts[0]):
        anchor.put_text(texts[0], anchor.node)
    for number, text in zip(wanted, texts[1:]):
        anchor.put(_detached(objects[number]))
        anchor.put_text(text, anchor.node)
    return True


def _joined(pieces: list[Piece]) -> list[Piece]:
    joined: list[Piece] = []
    for number, value in pieces:
        if joined and joined[-1][0] == number and type(value) is str and type(joined[-1][1]) is str:
            joined[-1] = (number, joined[-1][1] + value)
        else:
            joined.append((number, value))
    return joined


def _texts(pieces: Iterable[Piece]) -> str:
    return "".join(value for _, value in pieces if type(value) is str)


def _margins(text: str, translation: str) -> tuple[int, int]:
    """How many characters of white space open and close ``text``, the
    paragraph's own text, that the reader left out of its unit; none at an
    end where the translation brings white space of its own."""
    if not text.strip():
        return 0, 0
    lead = 0 if translation[:1].isspace() else len(text) - len(text.lstrip())
    trail = 0 if translation[-1:].isspace() else len(text) - len(text.rstrip())
    return lead, trail


def _edge(own: list[Piece], count: int, from_end: bool) -> tuple[list[Piece], list[Piece]]:
    """The first (or last) ``count`` characters of the paragraph's text as
    pieces of the ranges that hold them: those outside every object at that
    edge of the paragraph, and those inside them."""
    outer: list[Piece] = []
    inner: list[Piece] = []
    side = outer
    for number, value in reversed(own) if from_end else own:
        if count <= 0:
            break
        if type(value) is int:
            side = inner
            continue
        side.append((number, value[max(len(value) - count, 0):] if from_end else value[:count]))
        count -= len(value)
    if from_end:
        outer.reverse()
        inner.reverse()
    return outer, inner


def _with_margins(pieces: tuple[Piece, ...], own: list[Piece]) -> tuple[Piece, ...]:
    """The pieces with the white space that opened and closed the paragraph
    (``own``, its pieces as they stand) put back in the ranges that held it:
    what stood outside the objects at an end of the paragraph goes outside
    the translation's objects there, the rest next to its first or last text."""
    lead, trail = _margins(_texts(own), _texts(pieces))
    head_outer, head_inner = _edge(own, lead, False)
    tail_outer, tail_inner = _edge(own, trail, True)
    texts = [position for position, (_, value) in enumerate(pieces) if type(value) is str]
    first = texts[0] if texts else 0
    last = texts[-1] + 1 if texts else len(pieces)
    return tuple(_joined(
        head_outer + list(pieces[:first]) + head_inner + list(pieces[first:last]) + tail_inner
        + list(pieces[last:]) + tail_outer
    ))


def _in_order(pieces: tuple[Piece, ...], ranges: int) -> bool:
    """Whether each range comes once, in the paragraph's order: ranges cannot move."""
    order = [number for number, value in pieces if number is not None and type(value) is str]
    order = [number for position, number in enumerate(order) if position == 0 or order[position - 1] != number]
    return order == sorted(set(order)) and all(number < ranges for number in order)


def _replace_by_pieces(paragraph: _Paragraph, pieces: tuple[Piece, ...], target_text: str, placed: set[int]) -> None:
    """Each styled range gets the text of its own code pair, each run of text
    between them goes to the unstyled ranges standing there; each object goes
    where its code stands."""
    styled: list[int] = []
    gaps: list[list[int]] = [[]]
    own: list[Piece] = []
    for position, (char_range, layout) in enumerate(zip(paragraph.ranges, paragraph.layouts)):
        text = layout_text(layout)
        number = len(styled) if text and range_style(char_range) else None
        for kind, node in layout:
            if kind == "object":
                own.append((number, paragraph.numbers[id(node)]))
            elif kind == "br" or node.text:
                own.append((number, (node.text or "") if kind == "text" else "\n"))
        if not text:
            if paragraph.objects and any(kind == "object" for kind, _ in layout):
                gaps[-1].append(position)  # its objects stand outside every range's codes
            continue
        if number is not None:
            styled.append(position)
            gaps.append([])
        else:
            gaps[-1].append(position)
    own = _joined(own)
    with_margins = _with_margins(pieces, own)
    if _in_order(with_margins, len(styled)):
        pieces = with_margins
    elif not _in_order(pieces, len(styled)):
        # The translation moved or repeated ranges: the ranges cannot move,
        # so the text is kept whole, in its own order, and the objects where
        # they stood. A range the translation left out is left empty.
        _set_run_text(paragraph.slots(), _texts(pieces) or target_text)
        placed.update(range(len(paragraph.objects)))
        return
    range_items: list[list] = [[] for _ in styled]
    gap_items: list[list] = [[] for _ in gaps]
    gap = 0
    for number, value in pieces:
        if number is None:
            gap_items[gap].append(value)
        else:
            range_items[number].append(value)
            gap = number + 1
    for position, members in enumerate(gaps):
        items = gap_items[position]
        if _write_run(paragraph, members, items, placed):
            continue
        if styled:
            # Nothing between the codes can hold text: it joins a neighbour.
            if position > 0:
                range_items[position - 1] += items
            else:
                range_items[0] = items + range_items[0]
        else:
            _set_run_text(paragraph.slots(), _texts(pieces))
            return
    for member, items in zip(styled, range_items):
        _write_run(paragraph, [member], items, placed)


def _apply_plan(paragraph: _Paragraph, plan: _ReplacementPlan, own_text: str) -> bool:
    """Write a plan over a paragraph, whose text is ``own_text``. The reader
    trimmed the paragraph's text: a plain translation is written between the
    white space that stood around it. An object the translation leaves out
    is kept at the end of the paragraph; whether one was."""
    placed: set[int] = set()
    if plan.pieces is not None and any(type(value) is int and value >= len(paragraph.objects) for _, value in plan.pieces):
        # The unit's source had an object this paragraph lacks: not the paragraph it was read from.
        raise _SourceChanged(plan.unit_id)
    if plan.pieces is None:
        lead, trail = _margins(own_text, plan.target_text)
        text = own_text[:lead] + plan.target_text + own_text[len(own_text) - trail:]
        if text == own_text:
            return False
        _set_run_text(paragraph.slots(), text)
    else:
        _replace_by_pieces(paragraph, plan.pieces, plan.target_text, placed)
    left_out = [node for number, node in enumerate(paragraph.objects) if number not in placed]
    if not left_out:
        return False
    # They go after the paragraph's last content, an object the translation
    # placed last included.
    staying = {id(node) for node in left_out}
    layout = paragraph.layout(range(len(paragraph.ranges)))
    anchor = _end_anchor([entry for entry in layout if id(entry[1]) not in staying], paragraph.ranges)
    assert anchor is not None  # a paragraph with a plan has text, so ranges
    paragraph.moved = True
    for node in left_out:
        anchor.put(_detached(node))
    return True


def _paragraphs_by_end(element: Any) -> Iterator[Any]:
    """The paragraphs in and under ``element`` in the order in which they end
    (walked with a stack of its own: a story may nest elements deeper than
    the interpreter's recursion limit)."""
    stack = [(element, False)]
    while stack:
        node, ended = stack.pop()
        if ended:
            if local_name(node.tag) == _PARAGRAPH:
                yield node
            continue
        stack.append((node, True))
        stack.extend((child, False) for child in reversed(node) if isinstance(child.tag, str))


# What the XML library says when a text holds a character XML 1.0 does not allow.
_XML_TEXT_REFUSED = "All strings must be XML compatible"


def _same_state(before: list[tuple[Any, str | None]], after: list[tuple[Any, str | None]]) -> bool:
    return len(before) == len(after) and all(
        node is other and text == other_text for (node, text), (other, other_text) in zip(before, after)
    )


def _apply_plans(element: Any, paragraph_index: int, plans: _PlanCursor) -> tuple[int, bool]:
    """Apply the plans to the paragraphs of ``element``, counted as the reader
    counts them; the counter after them, and whether a text changed. A plan
    goes only over the text its unit was read from: an original that is not
    the package the document came from is refused at its first changed
    paragraph, before a translation lands on other text."""
    changed = False
    for psr in list(_paragraphs_by_end(element)):
        paragraph = _Paragraph(paragraph_ranges(psr))
        own_text = paragraph.text()
        text = own_text.strip()
        if not text:
            continue
        plan = plans.take(paragraph_index)
        if plan is not None and plan.left_why is not None:
            plans.untraced(plan.unit_id, UNWRITABLE, plan.left_why)
            plan = None
        elif plan is not None and plan.traced:
            traced = _traced_plan(plan, psr, paragraph, text)
            if type(traced) is str:
                plans.untraced(plan.unit_id, traced)
                traced = None
            plan = traced
        elif plan is None:
            plans.untranslated(paragraph_index)
        if plan is not None:
            if plan.source is not None and text != plan.source:
                raise _SourceChanged(plan.unit_id)
            before = paragraph.state()
            try:
                left_out = _apply_plan(paragraph, plan, own_text)
            except ValueError as exc:
                if not str(exc).startswith(_XML_TEXT_REFUSED):
                    raise
                raise _UnitRefused(exc, "", plan.unit_id) from None
            if left_out:
                _warn_left_out(plans.output, plan.unit_id)
            changed = changed or not _same_state(before, paragraph.state())
        paragraph_index += 1
    return paragraph_index, changed


def _warn_left_out(output: str, unit_id: str) -> None:
    from tesra.core.logger import logger  # the logging machinery loads with the first warning

    logger.warning(
        "%s, unit %s: the translation leaves out objects of its IDML paragraph; they are kept at its end",
        shown(output), shown(unit_id),
    )


class _Open:
    """An element written as it streams: its start tag is out, its end tag
    comes at its end; ``pending`` is the node written last inside it, whose
    tail is complete only once the next node at its level (or its end) is seen."""

    __slots__ = ("element", "writer", "lead_written", "pending")

    def __init__(self, element: Any, writer: Any) -> None:
        self.element = element
        self.writer = writer
        self.lead_written = False
        self.pending: Any = None

    def flush(self, xf: Any) -> None:
        """Write the text that stands before the next node at this level."""
        if not self.lead_written:
            self.lead_written = True
            if self.element.text:
                xf.write(self.element.text)
        elif self.pending is not None:
            if self.pending.tail:
                xf.write(self.pending.tail)
            self.pending = None

    def written(self, node: Any) -> None:
        """``node`` is out: it is emptied (its tail is still to come) and the nodes before it dropped."""
        clear_element(node)
        self.pending = node


def _declared_here(element: Any, parent: Any) -> dict:
    inherited = parent.nsmap
    return {prefix: uri for prefix, uri in element.nsmap.items() if inherited.get(prefix) != uri}


def _stream_rewrite_story(source: _BoundedReader, target: _BoundedWriter, plans: _PlanCursor, cancellation: Any) -> bool:
    """Rewrite one story as it streams; whether a plan changed a text.
    Everything outside the paragraphs is written as it is parsed; a paragraph
    (with the paragraphs nested in it) is held until its end, given its plans
    and written, so memory holds one paragraph, bounded while it is parsed as
    the reader bounds it."""
    events = iterparse_safe(source, ("start", "end", "comment", "pi"), huge_tree=False)
    root = None
    for event, node in events:
        if event == "start":
            root = node
            break
    if root is None:
        raise ValueError("IDML Story XML has no document element")
    check_story_prolog(root, source.label)
    target.write(b'<?xml version="1.0" encoding="UTF-8"?>\n')
    counter = 0
    closed = False
    changed = False
    with etree.xmlfile(target, encoding="UTF-8") as xf:
        root_writer = xf.element(root.tag, dict(root.attrib), nsmap=root.nsmap)
        root_writer.__enter__()
        stack = [_Open(root, root_writer)]
        held: Any = None
        budgets = ParagraphBudgets()
        for event, node in events:
            raise_if_cancelled(cancellation)
            if closed:
                continue
            if held is not None:
                if event == "end":
                    tag = node.tag
                    kind = tag[tag.rfind("}") + 1:]
                    if kind == _PARAGRAPH:
                        budgets.ended(node)
                    elif kind == "Content" or kind == "Br" or kind == _RANGE:
                        problem = budgets.spend(node, kind)
                        if problem is not None:
                            raise ValueError(f"{problem}: {source.label}")
                    if node is held:
                        counter, held_changed = _apply_plans(held, counter, plans)
                        changed = changed or held_changed
                        # Written from a copy of its own: the paragraph as it
                        # stands in the tree would repeat every namespace
                        # declaration in scope, on every paragraph.
                        xf.write(copy.deepcopy(held) if held.nsmap else held, with_tail=False)
                        stack[-1].written(held)
                        held = None
                continue
            current = stack[-1]
            if event == "end":
                # The end of the innermost open element.
                current.flush(xf)
                current.writer.__exit__(None, None, None)
                stack.pop()
                if not stack:
                    closed = True
                else:
                    stack[-1].written(node)
                continue
            current.flush(xf)
            if event != "start":
                xf.write(node, with_tail=False)
                current.written(node)
            elif local_name(node.tag) == _PARAGRAPH:
                held = node
            else:
                writer = xf.element(node.tag, dict(node.attrib), nsmap=_declared_here(node, current.element))
                writer.__enter__()
                stack.append(_Open(node, writer))
    if not closed:
        raise ValueError("IDML Story XML ended before its document element closed")
    return changed


def _rewrite_story_member(
    source: zipfile.ZipFile, target: zipfile.ZipFile, info: zipfile.ZipInfo, store: _ReplacementStore,
    locale: str, output: str, untranslated: Untranslated, untraced: CodesUntraced, cancellation: Any,
) -> None:
    """Rewrite a story with its plans. The rewrite is written aside first: a
    story whose plans change no text (every translation equal to its source)
    is copied as it is, its own bytes."""
    name = info.filename
    with tempfile.TemporaryFile(dir=store.directory) as rewritten:
        with open_member(source, info, "IDML") as member_in:
            reader = _BoundedReader(member_in, min(info.file_size, _MAX_STORY_BYTES), name, cancellation)
            writer = _BoundedWriter(rewritten, _MAX_OUTPUT_STORY_BYTES, name, cancellation)
            plans = _PlanCursor(store.iter_story(locale, name), output, untranslated, name, untraced)
            try:
                changed = _stream_rewrite_story(reader, writer, plans, cancellation)
            except _UnitRefused as exc:
                exc.locale = locale
                raise
            finally:
                plans.close()
            if reader.bytes_read != info.file_size:
                raise ValueError(f"IDML Story size does not match its directory record: {name}")
        if not changed:
            _copy_member(source, target, info, cancellation)
            return
        rewritten.seek(0)
        with target.open(_entry_copy(info), "w") as member_out:
            while chunk := rewritten.read(_COPY_BUFFER_BYTES):
                raise_if_cancelled(cancellation)
                member_out.write(chunk)


def _write_package(
    source: zipfile.ZipFile, infos: tuple[zipfile.ZipInfo, ...], output_path: str, output: str,
    store: _ReplacementStore, locale: str, cancellation: Any,
) -> None:
    """Write the package for ``locale`` at ``output_path``, the file ``output``
    or the place it is staged in."""
    # The paragraphs of the stories rewritten that had no translation, and
    # the document's units without one of the stories copied unread.
    untranslated = Untranslated()
    untraced = CodesUntraced()
    try:
        with atomic_output_path(output_path, "w+b", cancellation=cancellation) as handle:
            with zipfile.ZipFile(handle, "w", allowZip64=True) as package:
                package.comment = source.comment
                for info in infos:
                    raise_if_cancelled(cancellation)
                    if is_story(info.filename) and store.has_story(locale, info.filename):
                        _rewrite_story_member(
                            source, package, info, store, locale, output, untranslated, untraced, cancellation)
                    else:
                        untranslated.merge(store.untranslated.get((locale, info.filename)))
                        _copy_member(source, package, info, cancellation)
        untranslated.report(str(source.filename))
        untraced.report(str(source.filename))
    except _Untold:
        raise
    except ValueError as exc:
        if isinstance(exc, UnicodeError):
            raise
        raise _PackageRefused(exc) from exc


# -- entry points -------------------------------------------------------------------------------


def _resolve_outputs(document: Structure, output_path: str) -> tuple[tuple[str, str], ...]:
    if document.target_locale is not None or not document.target_locales:
        return ((_SINGLE_TARGET_KEY, output_path),)
    if Path(output_path).suffix:
        raise ValueError("IDML export needs a selected target locale for a single output path")
    if len(document.target_locales) > _MAX_TARGET_LOCALES:
        raise content_error(output_path, f"IDML export supports at most {_MAX_TARGET_LOCALES} target locales")
    locales = tuple(dict.fromkeys(document.target_locales))
    try:
        names = locale_output_names(locales, suffix=".idml")
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise content_error(output_path, "IDML target locales produce colliding output filenames") from None
        raise content_error(output_path, f"unsafe IDML target locale filename: {shown(error.locale)}") from None
    return tuple((locale, os.path.join(output_path, name)) for locale, name in names)


def _same_file(first: str, second: str) -> bool:
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def _stage_in_place_source(
    source_path: str, outputs: Iterable[tuple[str, str]], temporary_directory: str, cancellation: Any
) -> str:
    """The path to read the source from: a private copy when an output would replace it."""
    if not any(_same_file(source_path, output) for _, output in outputs):
        return source_path
    copy_path = os.path.join(temporary_directory, "source.idml")
    with open_regular_file(source_path) as source:
        if os.fstat(source.fileno()).st_size > _MAX_COMPRESSED_BYTES:
            raise ValueError("IDML package exceeds its compressed size limit")
        fd = os.open(copy_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
        with os.fdopen(fd, "wb") as staged:
            total = 0
            while True:
                raise_if_cancelled(cancellation)
                chunk = source.read(_COPY_BUFFER_BYTES)
                if not chunk:
                    break
                total += len(chunk)
                if total > _MAX_COMPRESSED_BYTES:
                    raise ValueError("IDML package exceeds its compressed size limit")
                staged.write(chunk)
    return copy_path


def _write_outputs(
    archive: zipfile.ZipFile, infos: tuple[zipfile.ZipInfo, ...], outputs: Iterable[tuple[str, str]],
    store: _ReplacementStore, source_path: str, cancellation: Any, staging: str | None = None,
) -> None:
    """Write each output package: at its path, or under its name in ``staging``."""
    for locale, path in outputs:
        raise_if_cancelled(cancellation)
        written = path if staging is None else os.path.join(staging, os.path.basename(path))
        try:
            _write_package(archive, infos, written, path, store, locale, cancellation)
        except library_content_errors() as exc:
            raise library_error(source_path, exc) from exc


def _export_idml(
    document: Structure, filepath: Any, source_idml: Any, *, resolve_placeholders: bool, cancellation: Any
) -> None:
    # A full disk, also under the replacement spool, is told with the output.
    with naming_output(filepath):
        _export_idml_outputs(
            document, filepath, source_idml, resolve_placeholders=resolve_placeholders, cancellation=cancellation
        )


def _export_idml_outputs(
    document: Structure, filepath: Any, source_idml: Any, *, resolve_placeholders: bool, cancellation: Any
) -> None:
    output_path = path_text(filepath)
    source_path = path_text(source_idml)
    outputs = _resolve_outputs(document, output_path)
    locale_keys = tuple(locale for locale, _ in outputs)
    store = _ReplacementStore()
    try:
        package_path = _stage_in_place_source(source_path, outputs, store.directory, cancellation)
        try:
            with naming_file(source_path):
                archive, infos = open_idml_package(package_path)
        except library_content_errors() as exc:
            raise library_error(source_path, exc) from exc
        with archive:
            _spool_replacements(
                document, store, locale_keys, output_path, resolve_placeholders=resolve_placeholders, cancellation=cancellation
            )
            raise_if_cancelled(cancellation)
            if locale_keys == (_SINGLE_TARGET_KEY,):
                _write_outputs(archive, infos, outputs, store, source_path, cancellation)
                return
            # The packages of all locales appear together or not at all.
            with staged_outputs(output_path, "idml-targets") as staging:
                _write_outputs(archive, infos, outputs, store, source_path, cancellation, staging)
                raise_if_cancelled(cancellation)
                commit_staged_outputs(
                    staging, output_path, (os.path.basename(path) for _, path in outputs), cancellation,
                    public=True,
                )
    except _Untold as exc:
        raise exc.told(source_path, dict(outputs)) from exc
    finally:
        store.close()


def _check_document(document: object) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise expected_type_error(_STRUCTURE_NAME, document)


def export_idml(document: Structure, filepath: Any, source_idml: Any, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as ``source_idml`` regenerated with its translations:
    one package at ``filepath``, or one per target locale in the directory ``filepath``."""
    _check_document(document)
    check_bool(resolve_placeholders)
    _export_idml(document, filepath, source_idml, resolve_placeholders=resolve_placeholders, cancellation=None)


async def export_idml_async(
    document: Structure, filepath: Any, source_idml: Any, *, resolve_placeholders: bool = True
) -> None:
    """``export_idml`` on a worker thread; cancelling the await stops it."""
    _check_document(document)
    check_bool(resolve_placeholders)
    await run_cancellable_export(
        lambda cancellation: _export_idml(
            document, filepath, source_idml, resolve_placeholders=resolve_placeholders, cancellation=cancellation
        )
    )
