"""PO catalogues regenerated with a document's translations spliced in.

The engine's scanner cuts the original into blocks at blank lines (and
where a line after an entry's msgstr starts the next entry, as compilers
read them) and tells each entry's context, message and the bytes of its
``msgstr`` lines (or ``msgstr[n]`` lines of a plural entry); only those of
entries the document translates are replaced, and every other byte is
copied as it stands: comments, flags, the header, obsolete entries, blank
lines and the line ends of untouched lines.

Each entry finds its unit under the id the PO reader gave it: the reader
runs over the original beside the scan, one entry at a time, so ids by
``msgctxt``, by entry position and by unit-id marker are the reader's own.
An entry takes a translation only from a unit read from its own context
and message, as gettext names an entry: an id made from an entry's
position names another entry's unit once the catalogue was merged with a
newer template or sorted, so an entry whose unit is another's (or missing)
finds the unit of its context and message, and is left as it is, and told,
when the document has none. A translation that carries no context (another
tool's file) may be any context's: an entry whose ``#:`` references are
its own takes the one that carries them (``po_references``); the other
entries of its message take such translations only where there are as
many as those entries and all say the same, text and state; else each is
left and told. Only translations of the
catalogue's own language are written, unless a locale is asked for.
Translations are written with the escapes gettext reads; a translation the
entry already holds leaves its lines as they are.

An entry's ``fuzzy`` flag follows the state of the translations written
into it, as gettext's tools mark an entry reviewed or not: a draft (any
form of a plural) or a rejected one makes it fuzzy, a translated, reviewed
or approved one active, taking the ``#|`` previous lines with the flag; a
translation of another state leaves the flag as the catalogue has it.
"""

from __future__ import annotations

import contextlib
import functools
import importlib
import itertools
import json
import re
from collections.abc import Callable, Hashable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from tesra.core import po_keys as keys
from tesra.core.po_keys import GETTEXT_INDEX
from tesra.core.checks import check_optional_str, path_text, shown
from tesra.core.errors import encode_error, engine_unit_refusal, naming_file, refused_text_errors
from tesra.core.locale_tags import RANK_SPELLING, language_key, locale_match_rank
from tesra.core.po_text import fit_po_entry
from tesra.core.records import entries_reader
from tesra.core.untranslated import (
    UNCARRIED, CodesUnmatched, CodesUntraced, FormLeftEmpty, FormsByLanguageOrder, FormsLeftOut, FormsMerged,
    FormsUnplaced, OtherSource, PlaceholdersChanged, RELATED_DIFFER, Undecided, Untranslated, noted_records,
)
from tesra.data.structure import BaseStructure, Data, PluralCategory, StreamingStructure, TranslationStatus, UnitMap
from tesra.export_projection import prepare_export_data, unit_preparer
from tesra.exporters._code_text import shown_source, shown_target, source_numbering
from tesra.exporters.regen.po_forms import (
    GETTEXT_DEFAULT, FormCounts, form_map, is_plural_form, language_counts, named_counts, rule_counts,
    some_form_unheld, unruled_counts,
)
from tesra.exporters.regen.po_twins import ELSEWHERE, Twins, put_back, whole_twins
from tesra.exporters.regen.table_backslashes import backslashes_as_meant
from tesra.exporters.regen.provider import (
    UnitProvider, answers_locale, collector_paused_for, engine_errors_naming,
    legacy_target_locale, plain_source,
    replacement_and_status, tokens_kept, translated_elsewhere,
)
from tesra.exporters.regen.unit_choice import first_untaken, language_candidates
from tesra.exporters.regen.unit_store import Recording
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import check_regular_file, open_regular_file
from tesra.placeholders import _export_preparer

if TYPE_CHECKING:
    from tesra.exporters.regen.po_references import Shares

__all__ = ["po_quote", "regen_po_file"]

_MAX_PO_BLOCK_CHARACTERS = 67108864
_SCAN_BATCH = 512
# The units of a message shared out by references that are kept, once read,
# for the entries that take them; the others are read again by their places.
_KEPT_CANDIDATES = 256
_COPY_BYTES = 262144
_NOT_LINED_UP = (
    "PO file {} could not be regenerated: its entries do not line up "
    "with the entries its reader gives (entries must be separated by blank lines)"
)

Structure = BaseStructure | StreamingStructure

# The escapes gettext reads; any other control character is written in octal.
_ESCAPES = {
    "\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t", "\r": "\\r",
    "\a": "\\a", "\b": "\\b", "\f": "\\f", "\v": "\\v",
}
_NEEDS_ESCAPE = re.compile(r'[\\"\x00-\x1f\x7f]')
# A code's token in a catalogue written with tokens.
_TOKEN = re.compile(r"\{TESRA_[A-Z]+[0-9]+\}")


def _escape(match: re.Match) -> str:
    char = match.group(0)
    return _ESCAPES.get(char) or f"\\{ord(char):03o}"


def po_quote(value: str) -> str:
    """``value`` as one PO string literal that gettext and the PO reader read back exactly."""
    return '"' + _NEEDS_ESCAPE.sub(_escape, value) + '"'


def _directive_lines(directive: str, value: str, line_end: str) -> list[str]:
    """The directive with ``value``, split after each line break the way gettext writes it."""
    if "\n" not in value[:-1]:
        return [f"{directive} {po_quote(value)}{line_end}"]
    pieces = value.split("\n")
    lines = [f'{directive} ""{line_end}']
    for position, piece in enumerate(pieces):
        last = position == len(pieces) - 1
        if last and piece == "":
            break
        lines.append(po_quote(piece if last else piece + "\n") + line_end)
    return lines


def _directive_text(directive: str, value: str) -> str:
    """``_directive_lines`` ended by line feeds, as one text."""
    if "\n" not in value[:-1]:
        # (``po_quote``, written out: the line of most translations written.)
        return f'{directive} "{_NEEDS_ESCAPE.sub(_escape, value)}"\n'
    return "".join(_directive_lines(directive, value, "\n"))


# The states whose translation makes its entry fuzzy, or active; any other
# leaves the entry's flag as it is.
_DRAFT = (TranslationStatus.DRAFT, TranslationStatus.REJECTED)
_ACTIVE = (TranslationStatus.TRANSLATED, TranslationStatus.REVIEWED, TranslationStatus.APPROVED)
# A unit's targets as its slot holds them: None (or empty) for none.
_held_targets = Data._tesra_slot_readers_["targets"]


def po_entry_key(unit: Data) -> tuple[str | None, str] | None:
    """(context, message) of the catalogue entry ``unit`` was read from, as
    gettext names an entry; None for a further plural form of an entry (its
    first form names the entry)."""
    msgctxt, msgid, index = _entry_extensions(unit)
    if msgid is None:
        return msgctxt, _shown_message(unit)
    if index is not None and index != "0":
        return None
    return msgctxt, msgid


def _shown_message(unit: Data) -> str:
    """The message of a unit not read from a catalogue: its text, as write.po shows it."""
    return unit.source if unit.tags is None else shown_source(prepare_export_data(unit, resolve_placeholders=True))


def po_entry_older_key(unit: Data) -> tuple[str | None, str] | None:
    """(context, message) of the entry a catalogue written before its
    codes' content was shown holds ``unit`` under (its text without that
    content); None where that is ``po_entry_key``."""
    msgctxt, msgid, _ = _entry_extensions(unit)
    if msgid is not None or unit.tags is None:
        return None
    plain = plain_source(unit)
    return None if po_entry_key(unit) == (msgctxt, plain) else (msgctxt, plain)


@dataclass(frozen=True, slots=True)
class _Tokened:
    """The key a unit that carries no context is found by in a catalogue
    written with tokens: its source as that catalogue writes it (a key of
    its own kind, never equal to a message of the default catalogue)."""

    text: str


def po_entry_tokened_key(unit: Data) -> tuple[str | None, str] | None:
    """(context, message) of the entry a catalogue written with tokens
    (``resolve_placeholders=False``) holds ``unit`` under; None for a unit
    read from a catalogue (its message is the catalogue's) or without
    codes (its entry is ``po_entry_key``), and for a further plural form."""
    msgctxt, msgid, index = _entry_extensions(unit)
    if unit.tags is None:
        return None
    if msgid is None:
        return msgctxt, prepare_export_data(unit, resolve_placeholders=False).source
    if index != "0":
        return None
    # A plural's first form read from an interchange file, its message
    # spelt by its codes' content: written with tokens as its source is.
    tokened = source_numbering()(unit).extensions.get(keys.PO_MSGID)
    return None if tokened == msgid else (msgctxt, tokened)


def _named_entry_key(unit: Data) -> tuple[str | None, ...] | _Tokened | None:
    """``po_entry_key`` of a unit that names its entry's context (read from
    a catalogue, or keeping its ``msgctxt``); for one that carries no
    context at all, found by its text alone (``_text_alone_key``), its
    message in a catalogue of tokens where it has codes, else None. A
    further plural form read from a catalogue is found by its id, or where
    its file gave it none (a memory whose ids were stripped: its reader
    numbered its units) by ``_form_key``."""
    msgctxt, msgid, index = _entry_extensions(unit)
    if msgid is None:
        if msgctxt is None:
            if unit.tags is None:
                return None  # no codes: no message of tokens of its own
            tokened = po_entry_tokened_key(unit)
            return None if tokened is None else _Tokened(tokened[1])
        return msgctxt, _shown_message(unit)
    if index is not None and index != "0":
        msgid_plural, own_id = _form_extensions(unit)
        # (A form keyed is kept for look-ups where a stream is recorded: one
        # its file names is only ever asked for by that name.)
        return None if own_id != "" else _form_key(msgctxt, msgid, msgid_plural, index)
    return msgctxt, msgid


def _form_key(msgctxt: str | None, msgid: str, msgid_plural: str | None,
              index: str) -> tuple[str | None, str, str | None, str]:
    """The key a further plural form read from a catalogue is found by
    where its id does not name it (a memory that numbers its units
    itself): its entry's context, message and plural message, and its
    form's index, as the unit says them. Of four items, it never equals
    the key of an entry's first form, of two."""
    return msgctxt, msgid, msgid_plural, index


def _text_alone_key(unit: Data) -> tuple[str] | None:
    """The key a translation that carries no context is found by: its text
    alone (as write.po shows it), for a unit not read from a catalogue
    (another tool's XLIFF, memory or table keeps no ``msgctxt``), and for a
    plural's first form that names no context (another tool writes a
    plural as a group without its context); None for any other."""
    msgctxt, msgid, index = _entry_extensions(unit)
    if msgctxt is not None:
        return None
    if msgid is not None:
        return (msgid,) if index == "0" else None
    return (_shown_message(unit),)


# A unit's context, message and form index as read from a catalogue, read
# without making its extensions.
_entry_extensions = entries_reader(Data, "extensions", ("po_msgctxt", "po_msgid", "gettext_index"))
# A plural form's plural message as read from a catalogue, and the id its
# own file gave it ("" where it gave none and its reader numbered it).
_form_extensions = entries_reader(Data, "extensions", ("po_msgid_plural", "unit_id"))
# An entry whose context-less translations differ: left, and told.
_DIFFER = object()
# An entry whose context-less translations a stream cannot read again to compare: left, and told.
_UNREAD = object()
def _named(unit: Data | None) -> PluralCategory | bool | None:
    """The category a form of a group names: None where it names none,
    False where the group has no such form."""
    if not is_plural_form(unit):
        return False
    category = unit.plural.category  # type: ignore[union-attr]
    return None if category is None else PluralCategory(category)


# A plural group whose forms nothing tells the counts of: left, and told.
_UNPLACED = object()
# The most forms a gettext rule has: how far a group is looked through for
# a form its first numbers lack.
_MOST_FORMS = 32


def _declared_plural_forms(document: Any, seen: list[str] | None = None) -> str:
    """The Plural-Forms the translation's file carries from the catalogue it
    was made from, or "": its header's fields kept with it, else the
    catalogue's header carried as a unit of its own (an XLIFF made from a
    catalogue keeps it as its first unit): in a whole document, among its
    first units; in a stream, as its first units went by (``seen``)."""
    extensions = getattr(document, "extensions", None) or {}
    metadata = next((extensions[name] for name in keys.PO_METADATA_JSON if name in extensions), None)
    if isinstance(metadata, str):
        try:
            fields = json.loads(metadata)
        except (ValueError, RecursionError):
            fields = None
        if isinstance(fields, dict) and isinstance(fields.get("Plural-Forms"), str):
            return fields["Plural-Forms"]
    if type(document) is BaseStructure:
        for unit in itertools.islice(document.data.values(), _HEADER_UNITS):
            rule = _header_unit_rule(unit)
            if rule:
                return rule
    return seen[0] if seen else ""


# How many of a file's first units may be a catalogue's header (one per
# file of an XLIFF made of several catalogues' is past them, and not looked for).
_HEADER_UNITS = 4


def _header_unit_rule(unit: Any) -> str:
    """The Plural-Forms of ``unit`` where it is a catalogue's header carried
    as a unit (an XLIFF's ``x-gettext-domain-header`` unit), else ""."""
    if type(unit) is not Data or unit.plural is not None or \
            unit.extensions.get("xliff_restype") != keys.GETTEXT_HEADER_RESTYPE:
        return ""
    # (Its text as the catalogue held it: a rule's "%" may have been read as a placeholder.)
    for line in _shown_message(unit).splitlines():
        name, colon, value = line.partition(":")
        if colon and name.strip() == "Plural-Forms" and value.strip():
            return value.strip()
    return ""


def _header_watched(items: Any, seen: list[str]) -> Any:
    """``items`` as they are, a catalogue header among the first few noted in
    ``seen``: those few watched, the rest given by the stream itself, at no
    cost for each of them; closing it closes the stream."""
    return _WatchedItems(_first_watched(items, seen), items)


def _first_watched(items: Any, seen: list[str]) -> Iterator[Any]:
    """The first few of ``items``, a catalogue header among them noted in ``seen``."""
    for item in itertools.islice(items, _HEADER_UNITS):
        if not seen and type(item) is tuple and len(item) == 2:
            rule = _header_unit_rule(item[1])
            if rule:
                seen.append(rule)
        yield item


class _WatchedItems(itertools.chain):
    """The stream's first few items watched, then the rest of them, as one
    iterator that closes the stream with it (each item is given by the
    chain itself: no call of Python's for each)."""

    def __new__(cls, first: Iterator[Any], items: Any) -> _WatchedItems:
        chained = super().__new__(cls, first, items)
        chained._items = items
        return chained

    def close(self) -> None:
        close = getattr(self._items, "close", None)
        if close is not None:
            close()


def _watch_header(document: Any) -> list[str]:
    """Where ``document`` is a stream whose header keeps no catalogue's
    fields, its first units watched for a catalogue's header as they are
    read (``_declared_plural_forms``): the list its rule is put in."""
    seen: list[str] = []
    if type(document) is not StreamingStructure or _declared_plural_forms(document):
        return seen
    items = document.items
    wrap = getattr(items, "wrap_items", None)
    if wrap is not None:
        wrap(lambda inner: _header_watched(iter(inner), seen))
    elif items is not None and getattr(items, "read_again", None) is None:
        # (A stream that can be read again is left as it is: it is read again, not recorded.)
        document.items = _header_watched(iter(items), seen)
    return seen


class _FormsUnnumbered(Exception):
    """A plural group found by its entry's text whose ids do not number its
    forms, met by the engine told that forms stand at their numbers: the
    splice starts over, asking where every group's forms stand."""


class _Rewrite:
    """The translations of each entry, as the edits of its msgstr lines."""

    def __init__(self, document: Structure, provider: UnitProvider, scanner: Any,
                 locale: str | None, resolve_placeholders: bool, source_path: str,
                 header_seen: list[str] | None = None) -> None:
        self.provider = provider
        self._recording = provider.recording
        self.source_path = source_path
        # By message, how many entries have it (``_entries_of``).
        self._entry_counts: dict[str, int] | None = None
        # By message, what its entries without a translation of their own
        # take (``_of_entry_text``), while more of them are to come.
        self._chosen: dict[str, list] = {}
        self._prepare = unit_preparer(resolve_placeholders)
        self._resolve_placeholders = resolve_placeholders
        # The preparation of a unit written into an entry of tokens, made when first needed.
        self._prepare_tokens: Any = None
        self._number_tokens: Any = None
        # The unit last written with tokens, and it prepared so.
        self._last_tokened: tuple[Any, Any] = (None, None)
        self.scanner = scanner
        self.locale = locale
        self.legacy = legacy_target_locale(document)
        self.document_locale = document.target_locale
        self._locale_known = locale is not None
        # Whether a unit's legacy text answers the catalogue's language
        # (``answers_locale``), once the locale is settled: None until asked.
        self._legacy_allowed: bool | None = None
        self._header_seen = False
        self.untranslated = Untranslated()
        self.changed = OtherSource()
        self.unmatched = CodesUnmatched()
        # Entries whose translation holds a token of nothing, or a broken
        # one, each told by its reason.
        self.untraced = CodesUntraced()
        # Entries whose context-less translations say different things.
        self.undecided = Undecided()
        # Plural forms left empty where the entry's format is checked.
        self.left_empty = FormLeftEmpty()
        # Entries whose translation drops or adds a placeholder of a checked format.
        self.formats_changed = PlaceholdersChanged()
        # By message, each of its entries' references, read when first needed.
        self._references: dict[str, dict[str | None, frozenset[str]]] | None = None
        # By handle, the units of the last message shared out by references
        # that ``_shares`` read and keeps for the entries that take them.
        self._kept_shared: dict[Hashable, Data] = {}
        # The counts the original's rule sends to each form, by an entry's count of forms.
        self._original_rule_counts: dict[int, FormCounts | None] = {}
        # The Plural-Forms the translation's file declares (None: not yet read),
        # and its counts (False: not yet worked out).
        self._declared: str | None = None
        self._translation_rule_counts: FormCounts | None | bool = False
        # A catalogue's header met among a stream's first units.
        self._header_seen_rule = header_seen if header_seen is not None else []
        self._indexed_in_place: bool | None = None
        self._document = document
        # Plural entries written fuzzy for counts the translation has no form for.
        self.forms_left_out = FormsLeftOut()
        # Plural entries with a form whose counts the translation gives to several forms.
        self.forms_merged = FormsMerged()
        # Plural entries whose translation of no rule was taken in its language's CLDR order.
        self.forms_by_language = FormsByLanguageOrder()
        # Plural entries left: their translation of no rule cannot be placed.
        self.forms_unplaced = FormsUnplaced()
        # The entry the engine last asked for and the unit found for it.
        self._last_found: tuple[str | None, str | None] = (None, None)
        # The unit ``_entry_of`` last found by its entry's text, not by the
        # reader's id: a plural's first form whose further forms its id may not name.
        self._found_by_text: str | None = None
        # Whether the engine was told that forms read from a catalogue stand
        # at their numbers (it then asks ``placed`` of no such form).
        self.engine_in_place = False
        # What the units under an id the document holds twice say, once told.
        self.twins: Twins | None = None
        # The forms of the plural group being written that its placement
        # read from a stream, by id, each (it prepared, it as read; None:
        # the stream has none): written from here, never read again.
        self._held: dict[str, tuple[Data | None, Data | None]] = {}
        # By the categories a group's forms name (its count of forms with
        # them), what ``_group_counts`` worked out of them: the counts,
        # whether the group is looked through further, and the categories
        # read (None: no plural group; empty: none named), once for each.
        self._named_groups: dict[tuple, tuple[FormCounts | None, bool, tuple | None]] = {}
        # By (translation's counts, count of forms), the map of the forms
        # and whether it places every form at its own number, once for each.
        self._maps: dict[tuple[int, int], tuple[FormCounts, Any, list[int], bool]] = {}
        # Of a stream whose file declares no rule, the categories (``_said``)
        # of groups found to stand at their own numbers by them alone, and
        # those of the group ``_group_counts`` last placed so (else None):
        # a group naming the same is placed at once.
        self._said_in_place: set[tuple] = set()
        self._said_alone: tuple | None = None
        # How well the document's languages answer the catalogue's (``_best_answer``), once worked out.
        self._best_answer: tuple[int, bool] | None = None

    def placed(self, first_id: str, count: int) -> list[str | None] | None:
        """The unit id at each of an entry's ``count`` forms where the
        translation's forms stand otherwise than their ids' numbers say for
        the counts the original's rule sends to each (``form_map``; None at
        a form the translation has none for: the entry is written fuzzy; an
        empty list: the entry is left); None where the ids place them
        (``<first_id>[n]``; a group found by its entry's text whose ids do
        not number its forms is given as ``_forms_by_text`` finds them).
        What it could not place as the translation says is told. A form
        looked at here is read once: a stream's is held for its writing
        (``_held``), each read in its turn, so that a group placed at its
        own numbers is read as a group that is not looked at."""
        if self._held:
            self._held = {}
        form_id = self._forms_by_text(first_id)
        if form_id is None and self._said_in_place and type(self._document) is not BaseStructure and \
                self._said(first_id, count) in self._said_in_place:
            return None  # its forms name the categories of a group found at its numbers before
        group = None if form_id is None else [first_id, *(form_id(form) for form in range(1, count))]
        if self.indexed_in_place():
            first = self.provider.get(first_id, self.locale)
            if first is None or first.plural is None or \
                    GETTEXT_INDEX in first.plural.extensions or GETTEXT_INDEX in first.extensions:
                # Read from a catalogue of the original's rule: each form stands at its number.
                return group
        original = self._original_counts(count)
        if original is None:
            return group  # the original's rule is not known: its numbers place them
        if form_id is None:
            base = first_id[:-3] if first_id.endswith("[0]") else first_id

            def form_id(number: int) -> str:
                return f"{base}[{number}]"
        translation = self._translation_counts()
        by_language = False
        if translation is None:
            found = self._group_counts(first_id, form_id, count, original)
            if found is None:
                return group
            translation, by_language = found
            if translation is _UNPLACED:
                self.forms_unplaced.note(self._entry_named(first_id))
                return []
        memo = self._maps.get((id(translation), count))
        if memo is None or memo[0] is not translation:
            fmap = form_map(original, translation, count, self.locale)  # type: ignore[arg-type]
            beyond = [number for number in fmap.unreached if number >= translation.forms]  # type: ignore[union-attr]
            memo = self._maps[id(translation), count] = (  # type: ignore[assignment]
                translation, fmap, beyond, fmap.identity and not beyond)
        _, fmap, beyond, in_place = memo  # type: ignore[misc]
        if in_place and not by_language:
            if self._said_alone is not None:
                # Every group whose forms name the same categories stands so too.
                self._said_in_place.add(self._said_alone)
            return group
        ids: list[str | None] = [None if pick is None else first_id if pick == 0 else form_id(pick)
                                 for pick in fmap.picks]
        if type(self._document) is not BaseStructure:
            # A stream hands a form out in its turn: the group's are read in
            # their order, and held for their writing in another.
            for number in range(count):
                self._look(first_id if number == 0 else form_id(number))
            for pick in fmap.picks:
                if pick is not None and pick >= count:
                    self._look(form_id(pick))
        for number in beyond:
            # A form no count reaches, past the translation's rule: the
            # translation's form of its number where it has one, else its last.
            if not self._holds(form_id(number)):
                last = translation.forms - 1  # type: ignore[union-attr]
                ids[number] = first_id if last == 0 else form_id(last)
        for number in fmap.merged:
            # A group that lacks the form for most of the counts (a catalogue
            # holding fewer forms than its rule counts) takes the next it holds.
            ranked = fmap.ranked[number]
            if len(ranked) > 1 and not self._holds(ids[number]):  # type: ignore[arg-type]
                held = next((pick for pick in ranked[1:] if self._holds(first_id if pick == 0 else form_id(pick))),
                            None)
                if held is not None:
                    ids[number] = first_id if held == 0 else form_id(held)
        named = self._entry_named(first_id)
        missing = [category for categories in fmap.missing for category in categories]
        if missing:
            self.forms_left_out.note(named, ", ".join(dict.fromkeys(missing)))
        if fmap.merged:
            self.forms_merged.note(named)
        if by_language:
            self.forms_by_language.note(named)
        return ids

    def _said(self, first_id: str, count: int) -> tuple:
        """The categories the ``count`` forms of the group of ``first_id``
        name as they say them (False where there is no such form), each
        form looked at (``_look``) by its id's number."""
        look = self._look
        unit = look(first_id)
        said = (False if unit is None or unit.plural is None else unit.plural.category,)
        base = first_id[:-3] if first_id.endswith("[0]") else first_id
        for number in range(1, count):
            unit = look(f"{base}[{number}]")
            said += (False if unit is None or unit.plural is None else unit.plural.category,)
        return said

    def _look(self, unit_id: str) -> Data | None:
        """The prepared unit of ``unit_id``, looked at before it is written:
        a whole document's kept where it is; a stream's read in its turn
        and held for its writing (``_held``)."""
        if type(self._document) is BaseStructure:
            return self.provider.get_kept(unit_id, self.locale)
        held = self._held.get(unit_id)
        if held is not None:
            return held[0]
        unit = self.provider.get(unit_id, self.locale)
        self._held[unit_id] = (unit, None if unit is None else self.provider.last_unprepared)
        return unit

    def _holds(self, unit_id: str) -> bool:
        """Whether the translation has a unit of ``unit_id`` (a whole
        document's is not prepared to tell)."""
        if type(self._document) is BaseStructure:
            return self._document.data.get(unit_id) is not None
        return self._look(unit_id) is not None

    def _unit(self, unit_id: str) -> Data | None:
        """The prepared unit of ``unit_id``: a form held by its group's
        placement (``_held``), else the provider's."""
        held = self._held.get(unit_id) if self._held else None
        return self.provider.get(unit_id, self.locale) if held is None else held[0]

    def _as_read(self, unit_id: str) -> Data | None:
        """The unit ``replacement`` just gave for ``unit_id``, as the document holds it."""
        held = self._held.get(unit_id) if self._held else None
        return self.provider.last_unprepared if held is None else held[1]

    def _entry_named(self, first_id: str) -> str:
        """The id a warning names an entry by: the catalogue's entry's, not
        one only the translation knows (a memory's own)."""
        entry, found = self._last_found
        named = entry if entry and found == first_id else first_id
        # (An entry's first form is named as the catalogue's reader names
        # it, without the index an XLIFF's first form is looked up by.)
        return named[:-3] if named.endswith("[0]") else named

    def _group_counts(self, first_id: str, form_id: Callable[[int], str], count: int,
                      original: FormCounts) -> tuple[FormCounts | object, bool] | None:
        """The counts of the forms of the group of ``first_id`` from a file
        that declares no rule, and whether they were taken to stand in its
        language's CLDR order: by the categories its forms name
        (``named_counts``), else by its count of forms (``unruled_counts``;
        ``_UNPLACED`` where neither tells); None where it is no plural group.
        Worked out once for each set of categories its groups name."""
        look = self._look
        units = [look(first_id), *(look(form_id(number)) for number in range(1, count))]
        # The categories as the forms say them: the same for most groups of a file.
        said = tuple(False if unit is None or unit.plural is None else unit.plural.category for unit in units)
        self._said_alone = None
        known = self._named_groups.get(said)
        if known is None:
            named = tuple(_named(unit) for unit in units)
            if not any(category is not False for category in named):
                known = (None, False, None)  # no plural group
            elif any(named):
                counts = named_counts(self.locale, named, original)
                further = counts is not None and named[-1] is not False and (
                    any(form_map(original, counts, count, self.locale).missing) or
                    some_form_unheld(original, named_counts(self.locale, named, original, True), count))
                known = (counts, further, named)
            else:
                known = (None, False, ())  # no category named: told by their count
            self._named_groups[said] = known
        counts, further, named = known  # type: ignore[assignment]
        if named is None:
            return None
        if named:
            if counts is None:
                return None
            if not further:
                self._said_alone = said  # its counts follow from its categories alone
            if further:
                # The group may hold a form of the counts its first ones miss
                # further on: looked for only then, as a stream reads to its
                # end for a form no group has.
                more = []
                for number in range(count, _MOST_FORMS):
                    unit = look(form_id(number))
                    if unit is None:
                        break
                    more.append(_named(unit))
                if more:
                    counts = named_counts(self.locale, named + tuple(more), original)
            return counts, False
        present = [number for number, unit in enumerate(units) if unit is not None]
        size = present[-1] + 1
        if size == count:
            while size < _MOST_FORMS and look(form_id(size)) is not None:
                size += 1
        if size == count:
            return None  # as many forms as the entry: taken to follow its rule
        counts, by_language = unruled_counts(self.locale, size, original)
        return (_UNPLACED, False) if counts is None else (counts, by_language)

    def indexed_in_place(self) -> bool:
        """Whether both catalogues declare rules that send every count to
        the form of the same number: a form read from the translation's (one
        with a gettext index) stands at its number."""
        if self._indexed_in_place is None:
            rule = self.scanner.plural_forms.strip()
            declared = self._declared_rule().strip()
            if rule and declared == rule:
                self._indexed_in_place = True  # one rule, spelt alike: no need to evaluate it
            else:
                original = rule_counts(rule) if rule else None
                translation = self._translation_counts()
                in_place = original is not None and translation is not None
                if in_place:
                    count = max(original.forms, translation.forms)  # type: ignore[union-attr]
                    fmap = form_map(original, translation, count, self.locale)  # type: ignore[arg-type]
                    in_place = fmap.identity and all(number < translation.forms  # type: ignore[union-attr]
                                                     for number in fmap.unreached)
                self._indexed_in_place = in_place
        return self._indexed_in_place

    def _original_counts(self, count: int) -> FormCounts | None:
        """The counts the original's rule sends to each form of an entry of
        ``count`` forms: its declared rule's; where it declares none, its
        language's CLDR rule's for an entry of as many forms, gettext's own
        rule's (``n != 1``) for one of two; None where none is known."""
        known = self._original_rule_counts
        if count in known:
            return known[count]
        rule = self.scanner.plural_forms
        if rule.strip():
            counts = rule_counts(rule)
        else:
            language = language_counts((self.scanner.language or "").strip() or self.locale)
            if language is not None and language[0].forms == count:
                counts = language[0]
            else:
                counts = rule_counts(GETTEXT_DEFAULT) if count == 2 else None
        known[count] = counts
        return counts

    def _declared_rule(self) -> str:
        """The Plural-Forms the translation's file declares, or ""."""
        rule = self._declared
        if rule is None:
            rule = self._declared = _declared_plural_forms(self._document, self._header_seen_rule)
        return rule

    def _translation_counts(self) -> FormCounts | None:
        """The counts the translation's declared rule sends to each of its
        forms; None where its file declares none (or one gettext cannot
        read): each group's forms tell theirs (``_group_counts``)."""
        counts = self._translation_rule_counts
        if counts is False:
            rule = self._declared_rule()
            counts = self._translation_rule_counts = rule_counts(rule) if rule.strip() else None
        return counts  # type: ignore[return-value]

    def _forms_by_text(self, first_id: str) -> Callable[[int], str] | None:
        """Where ``first_id``, a plural's first form read from a catalogue,
        was found by its entry's text and its group's ids do not number
        its further forms (``<base>[n]``: a memory whose units were
        numbered by their places once their ids were lost), the id of its
        form of each number: the unit that says it is that form of the
        same context, message and plural message (``_form_key``), looked
        up by that key as the first form was by its text, so that every
        route finds the same; ``<base>[n]`` where there is none, a form
        the translation lacks. None where the ids number the forms."""
        found_by_text, self._found_by_text = self._found_by_text, None
        group = self._unnumbered_group(first_id) if first_id == found_by_text else None
        if group is None:
            return None
        base, msgctxt, msgid, plural = group
        provider = self.provider
        ids: dict[int, str] = {}

        def form_id(number: int) -> str:
            unit_id = ids.get(number)
            if unit_id is None:
                form = provider.by_text(_form_key(msgctxt, msgid, plural, str(number)))
                unit_id = ids[number] = f"{base}[{number}]" if form is None else form[0]
            return unit_id
        return form_id

    def _unnumbered_group(self, first_id: str) -> tuple[str, str | None, str, str | None] | None:
        """(the base of its ids, its context, message and plural message) of
        the group whose first form is ``first_id``, read from a catalogue,
        where no unit stands at ``<base>[1]``; else None."""
        provider = self.provider
        if provider.get(first_id, self.locale) is None:
            return None
        unit = provider.last_unprepared
        msgctxt, msgid, _ = _entry_extensions(unit)  # type: ignore[arg-type]
        if msgid is None or unit.plural is None:  # type: ignore[union-attr]
            return None  # not read from a catalogue: only its ids name its forms
        if type(self._document) is not BaseStructure and provider.held_key(first_id) is None:
            # Taken straight from a stream, where no later look-up by its id
            # finds it again: asked for next, its forms by their ids. (A
            # memory whose ids were lost has the whole stream read ahead by
            # the time its first form is found, and in the spool.)
            return None
        plural = _form_extensions(unit)[0]
        base = first_id[:-3] if first_id.endswith("[0]") else first_id
        if provider.get(f"{base}[1]", self.locale) is not None:
            return None
        return base, msgctxt, msgid, plural

    def settle_locale(self) -> None:
        if not self._locale_known:
            # Asked for no locale: the catalogue's own language, so that a
            # translation of another language never lands in it (the
            # document's selected locale only for a catalogue that names none).
            language = self.scanner.language
            language = language.strip() or None if language is not None else None
            self.locale = language or self.document_locale
            self._locale_known = True
            self._legacy_allowed = None
            if language is not None and self.legacy and not answers_locale(self.legacy, language):
                self.legacy = ""  # the document's text is of another language: of no locale here

    def replacement(self, unit_id: str, tokened: bool = False) -> tuple[str, bool | None] | None | bool:
        """The unit's translation and whether it makes its entry fuzzy
        (None: it leaves the flag as it is); None without a translation;
        False where the entry is left whole, noted: its translation came
        through a catalogue of tokens and holds a token that stands for no
        placeholder of its source, or a broken one (each other token is
        spelt as its placeholder, unless tokens were asked to stay
        literal), or it holds a character no catalogue carries (U+0000,
        U+0004). ``tokened``: the entry is written with
        tokens, and so is its translation, each code as the token of the
        same code of the source."""
        if not self._locale_known:
            self.settle_locale()
        held = self._held
        if held and unit_id in held:
            unit = held[unit_id][0]  # read as its group was placed
        else:
            unit = self.provider.get(unit_id, self.locale)
        if tokened and unit is not None:
            raw = self._as_read(unit_id)
            if self._last_tokened[0] is not raw:
                self._last_tokened = (raw, self._tokens_preparer(raw))  # type: ignore[arg-type]
            unit = self._last_tokened[1]
        found = self._answer(unit)
        if found is not None:
            text = found[0]
            if not tokened and self._resolve_placeholders and ("TESRA" in text or "tesra" in text):
                # The reading of tokens loads with the first translation holding one.
                from tesra.exporters.regen.code_traces import spelt_entry_tokens, unspelt_reason

                unit = self._as_read(unit_id)
                spelt = spelt_entry_tokens(found[0], unit)  # type: ignore[arg-type]
                if spelt is None:
                    self.untraced.note(unit_id, unspelt_reason(found[0], unit.source))  # type: ignore[union-attr]
                    return False
                found = spelt, found[1]
                text = spelt
            if "\x00" in text or "\x04" in text:
                # A character no catalogue carries leaves its entry, never the whole catalogue.
                self.untraced.note(unit_id, UNCARRIED)
                return False
        return found

    def said(self, unit: Data) -> tuple[str, bool | None] | object | None:
        """What ``unit``, read from the document but not looked up, would
        write into its entry, as ``replacement`` tells it (None: nothing;
        ``ELSEWHERE``: it translates only into other languages, or into one
        that another file's answers better, or into one of several related
        ones: the entry's unit was chosen among such copies by language)."""
        self.settle_locale()
        targets = unit.targets
        if targets and self.locale and (not any(locale_match_rank(name, self.locale) for name in targets)
                                        or self._answered_better(unit)):
            return ELSEWHERE
        try:
            found = self._answer(self.provider.prepared_alone(unit))
        except ValueError:
            return None  # a text no catalogue takes says nothing here
        if found is not None and self._resolve_placeholders and ("TESRA" in found[0] or "tesra" in found[0]):
            from tesra.exporters.regen.code_traces import spelt_entry_tokens

            spelt = spelt_entry_tokens(found[0], unit)
            found = None if spelt is None else (spelt, found[1])
        if found is not None and ("\x00" in found[0] or "\x04" in found[0]):
            return None
        return found

    def _tokens_preparer(self, unit: Data) -> Data:
        """``unit`` as write.po with tokens writes it: each code of its
        translations as the token of the same code of its source."""
        if self._prepare_tokens is None:
            self._prepare_tokens = unit_preparer(False)
            self._number_tokens = source_numbering()
        return self._prepare_tokens(self._number_tokens(unit))

    def _answer(self, unit: Data | None) -> tuple[str, bool | None] | None:
        """``replacement`` of a prepared unit (None: none): its text and
        state as ``replacement_for_unit`` and ``replacement_status`` give them."""
        if unit is None:
            return None
        locale = self.locale
        allowed = self._legacy_allowed
        if allowed is None:
            # The same for every unit: worked out with the first that asks.
            check_optional_str(locale)
            allowed = self._legacy_allowed = locale is None or self.legacy is None or \
                answers_locale(self.legacy, locale)
        text, status = replacement_and_status(unit, locale, allowed)
        if text is None:
            return None
        if unit.tags is not None or _held_targets(unit):
            # Its codes' content shown as write.po shows it.
            text = shown_target(unit, locale, text)  # type: ignore[arg-type]
        return text, True if status in _DRAFT else False if status in _ACTIVE else None

    def entry_id(self, unit_id: str, msgctxt: str | None, msgid: str) -> str | tuple[str, bool] | None:
        """``entry_of`` as the engine takes it: the id alone, or (id, True)
        where the entry is written with tokens (its texts are the host's)."""
        found = self.entry_of(unit_id, msgctxt, msgid)
        if found is not None and self.engine_in_place and found[0] == self._found_by_text and \
                self._unnumbered_group(found[0]) is not None:
            # The engine, told that forms read from a catalogue stand at their
            # ids' numbers, would not ask where this group's forms are.
            raise _FormsUnnumbered
        self._last_found = (unit_id, None if found is None else found[0])
        return found if found is None or found[1] else found[0]

    def entry_of(self, unit_id: str, msgctxt: str | None, msgid: str) -> tuple[str, bool] | None:
        """``_entry_of``, with an entry of tokens whose translation holds a
        code that no token of the entry names left as it is, noted."""
        found = self._entry_of(unit_id, msgctxt, msgid)
        return found if found is None or not found[1] else self._tokens_checked(found, unit_id)

    def _tokens_checked(self, found: tuple[str, bool], unit_id: str) -> tuple[str, bool] | None:
        """``found``, an entry of tokens, where every token of its translation
        is one of its source's (``_tokens_named``); else None, noted."""
        if self._tokens_named(found[0]):
            return found
        self.unmatched.note(unit_id)
        return None

    def _tokens_named(self, unit_id: str) -> bool:
        """Whether every token of the unit's translation, written with
        tokens, is one of its source's (true where it has none)."""
        written = self.replacement(unit_id, True)
        if written is None or "{TESRA_" not in written[0]:
            return True
        named = set(_TOKEN.findall(self._last_tokened[1].source))
        return all(token in named for token in _TOKEN.findall(written[0]))

    def _entry_of(self, unit_id: str, msgctxt: str | None, msgid: str) -> tuple[str, bool] | None:
        """(the id of the unit read from the entry of ``msgctxt`` and
        ``msgid`` that the reader gave ``unit_id``, whether the entry holds
        its codes as tokens): that one when it was read from the entry's
        text, as the default catalogue or one of tokens writes it (or when
        the document has no unit of the entry's text either); else the
        document's unit of that text; None, noted, when the document has
        none."""
        if not self._locale_known:
            self.settle_locale()
        provider = self.provider
        self._found_by_text = None
        if provider.get(unit_id, self.locale) is not None:
            best = self._best_answer
            if best is None:
                best = self._best_answer = _best_answer(self._document, self.locale)
            if best[0] and self._answered_better(provider.last_unprepared):  # type: ignore[arg-type]
                # Another file's copy of the id may be in a language that
                # answers the catalogue's better: chosen among them as by text.
                other = self._of_entry_text(msgctxt, msgid)
                if other is RELATED_DIFFER:
                    return self._left(other, unit_id)
                if type(other) is tuple and other[0] != unit_id:
                    self._found_by_text = other[0]
                    return other  # type: ignore[return-value]
            unit = provider.last_unprepared
            # An id made of the entry's message is the entry's name; else
            # the unit read from this entry, the common case.
            if msgctxt is None and unit_id == msgid or self._po_entry_of(unit, Data, msgctxt, msgid):
                if self._recording:
                    counts = self._entry_counts
                    if counts is None:
                        self._settle(msgid)
                    elif counts.get(msgid, 1) == 1:
                        provider.settled()  # ``_settle``, the catalogue's messages counted
                return unit_id, False
            found = po_entry_key(unit)  # type: ignore[arg-type]
            if found is None or found == (msgctxt, msgid) or \
                    po_entry_older_key(unit) == (msgctxt, msgid):  # type: ignore[arg-type]
                return unit_id, self._tokens_asked(unit)  # type: ignore[arg-type]
            if po_entry_tokened_key(unit) == (msgctxt, msgid):  # type: ignore[arg-type]
                return unit_id, True
            other = self._of_entry_text(msgctxt, msgid)
            if other is _DIFFER or other is _UNREAD or other is RELATED_DIFFER:
                return self._left(other, unit_id)
            if other is None:
                self.changed.note(unit_id)
                return None
            self._found_by_text = other[0]  # type: ignore[index]
            return other  # type: ignore[return-value]
        # No unit of the id the reader gave (another tool's ids: po2xliff's
        # numbers, a memory's, a table's rows): the unit of the entry's text.
        other = self._of_entry_text(msgctxt, msgid)
        if other is _DIFFER or other is _UNREAD or other is RELATED_DIFFER:
            return self._left(other, unit_id)
        if other is None:
            return unit_id, False
        self._found_by_text = other[0]  # type: ignore[index]
        return other  # type: ignore[return-value]

    def _po_entry_of(self, unit: Data, data_class: type, msgctxt: str | None, msgid: str) -> bool:
        """The engine's test of whether ``unit`` was read from the entry of
        ``msgctxt`` and ``msgid``: found with the first entry that asks, and
        kept on the rewrite, asked without a look-up from then on."""
        found = self._po_entry_of = _native()._po_entry_of  # type: ignore[method-assign]
        return found(unit, data_class, msgctxt, msgid)

    def _answered_better(self, unit: Data) -> bool:
        """Whether the document's files translate into a language that
        answers the catalogue's better than any translation ``unit`` holds,
        or into several related ones at best (``fr-CA`` and ``fr-BE`` for
        ``fr``): its id's copy in another ``file`` (or memory joined after
        it) may then be the entry's, or contradict it for that reason."""
        best = self._best_answer
        if best is None:
            best = self._best_answer = _best_answer(self._document, self.locale)
        targets = unit.targets
        if not best[0] or not targets:
            return False
        rank = max(locale_match_rank(name, self.locale) for name in targets)  # type: ignore[arg-type]
        return rank < best[0] or rank == best[0] and best[1]

    def _settle(self, msgid: str) -> None:
        """Tells a stream recorded as it is read that the unit just found is
        its entry's own and asked about by no other entry (none has its
        message): it need not be recorded."""
        counts = self._entry_counts  # made once: asked for each entry, read here without a call
        try:
            count = counts.get(msgid, 1) if counts is not None else self._entries_of(msgid)
        except ValueError:
            # A fault further on in the catalogue: met where the scan
            # reaches it, as on every other route; the stream is recorded whole.
            self._recording = False
            return
        if count == 1:
            self.provider.settled()

    def note_untranslated(self, entry_id: str, unit_id: str | None = None, left_empty: bool = False,
                          other_language: bool = False) -> None:
        """The entry ``entry_id`` left for want of a translation of its unit
        (``unit_id``, the entry's own id by default), noted by its reason: a
        plural form the translation leaves empty where the entry's format is
        checked (``left_empty``), the document translates the unit into
        other languages only (``other_language``, where the engine found
        that out; else asked here), or not at all."""
        if left_empty:
            self.left_empty.note(entry_id)
            return
        if other_language:
            self.untranslated.note(entry_id, True)
            return
        if unit_id is None:  # told by the engine: the unit its entry was last found to be
            unit_id = self._last_found[1] if self._last_found[0] == entry_id and self._last_found[1] else entry_id
        # Without a language of the catalogue's, none is another.
        other = self.locale is not None and translated_elsewhere(self._unit(unit_id), self.locale, self.legacy)
        self.untranslated.note(entry_id, other)

    def _left(self, why: object, unit_id: str) -> None:
        """None, the entry of ``unit_id`` noted as left for ``why``
        (``_DIFFER``, ``_UNREAD`` or ``RELATED_DIFFER``)."""
        if why is RELATED_DIFFER:
            self.untranslated.note(unit_id, RELATED_DIFFER)
            return
        (self.undecided if why is _DIFFER else self.untranslated).note(unit_id)

    def _tokens_asked(self, unit: Data) -> bool:
        """Whether a unit with codes not read from a catalogue is written
        with tokens though its entry shows their content (asked for by
        ``resolve_placeholders=False``)."""
        return not self._resolve_placeholders and unit.tags is not None and _entry_extensions(unit)[1] is None

    def _of_entry_text(self, msgctxt: str | None, msgid: str) -> tuple[str, bool] | object | None:
        """(the id of the document's next unit of the entry's context and
        message, whether the entry holds its codes as tokens); else of a
        translation of its message that carries no context at all (its
        source as the default catalogue or one of tokens writes it), where
        every such translation says the same (its text and its state): it
        may be any context's. ``_DIFFER`` where they differ, ``_UNREAD``
        where a stream cannot be read again to tell, None where there is none."""
        provider = self.provider
        found = provider.by_text((msgctxt, msgid))
        if found is not None:
            return found[0], self._tokens_asked(provider.last_unprepared)  # type: ignore[arg-type]
        # [entries of the message still to come, where the untaken start,
        # _DIFFER or not, the key of its units, whether they are found by
        # their tokens, their shares by references or None, their units
        # from a place on]: worked out once for the message's entries, its
        # units read as far as they are asked for.
        chosen = self._chosen.get(msgid)
        if chosen is None:
            key, tokened = self._key_of_message(msgid)
            units = None if key is None else provider.units_under(key)
            if units is None:
                return _UNREAD  # a stream that cannot be read again cannot tell
            prepare = self._tokens_preparer if tokened else self._prepare

            def said_of(rows: Iterator[tuple]) -> tuple[set, int]:
                """What the units of ``rows`` say (two things at most), and how many were read."""
                said = set()
                held = 0
                plain = None
                for _, _, _, unit in rows:
                    held += 1
                    unit = prepare(unit)
                    if unit.tags is None and not _held_targets(unit):
                        # A unit without codes or translations by locale says its
                        # target in its state: as the one before it, if they match.
                        if plain is not None and plain[0] == unit.target and plain[1] is unit.status:
                            continue
                        plain = (unit.target, unit.status)
                    said.add(self._answer(unit))
                    if len(said) > 1:
                        break
                return said, held

            said, held = said_of(units)
            if not held:
                return None
            count = self._entries_of(msgid)
            # Translations that differ (or a unit without one beside them),
            # or fewer than the catalogue's entries of the message (a tool
            # dropped or merged some): which is whose cannot be told by what
            # they say, only by the references they carry.
            differ = len(said) > 1 or said != {None} and held < count
            under = functools.partial(provider.units_under, key)
            if differ and self.locale:
                # Of units in several languages (the files of an XLIFF that
                # were not joined), only those of the best answer to the
                # catalogue's language are its: the exact language wins.
                places, related = language_candidates(provider.units_under(key), self.locale)
                if places is not None:
                    def under(start: int = 0, places: frozenset[int] = places) -> Iterator[tuple]:
                        return (row for row in provider.units_under(key, start) if row[0] in places)
                    said, held = said_of(under())
                    differ = len(said) > 1 or said != {None} and held < count
                if differ and related:
                    differ = RELATED_DIFFER  # not theirs to share by references: none is of this language
            chosen = [count, [0], differ, key, tokened,
                      self._shares(msgid, key, prepare, count) if differ is True else None, under]
            self._chosen[msgid] = chosen
        chosen[0] -= 1
        if chosen[0] <= 0:
            del self._chosen[msgid]
        if chosen[5] is not None:
            return self._shared_to(chosen[5], msgctxt, chosen[3], chosen[4])
        if chosen[2]:
            return _DIFFER if chosen[2] is True else chosen[2]
        return provider.next_of(chosen[6], chosen[1])[0], chosen[4]

    def _shares(self, msgid: str, key: Hashable, prepare: Any, count: int) -> Shares | None:
        """How the units of ``key`` (the message ``msgid`` without a context)
        are shared among its entries by the references both carry; None
        where no unit carries references."""
        # Loaded by the first message whose entries share context-less units.
        from tesra.exporters.regen.po_references import Candidate, catalogue_references, share_out, unit_references

        # One read of the units (a stream's are unpacked from its spool for
        # each): each weighed once one carries references, and the first
        # few kept for the entries that take them, until another message's
        # are (a stream's memory stays bounded however its entries interleave).
        candidates: list[Candidate] = []
        kept: dict[Hashable, Data] = {}
        bare = 0  # units before the first that carries references
        for place, handle, unit_id, unit in self.provider.units_under(key):  # type: ignore[union-attr]
            references = unit_references(unit)
            if not references and not candidates:
                bare += 1
                continue
            candidates.append(Candidate(place, handle, unit_id, references, self._answer(prepare(unit))))
            if len(kept) < _KEPT_CANDIDATES:
                kept[handle] = unit
        if not candidates:
            return None
        if bare:
            # A tool writes references for every unit of a message or for
            # none: those without, before one with, are read again.
            candidates[:0] = [Candidate(place, handle, unit_id, frozenset(), self._answer(prepare(unit)))
                              for place, handle, unit_id, unit in itertools.islice(
                                  self.provider.units_under(key), bare)]  # type: ignore[arg-type]
        self._kept_shared = kept
        if self._references is None:
            self._references = catalogue_references(self.source_path)
        return share_out(candidates, self._references.get(msgid, {}), count)

    def _shared_to(self, shares: Shares, msgctxt: str | None, key: Hashable,
                   tokened: bool) -> tuple[str, bool] | object | None:
        """``_of_entry_text`` of the entry of ``msgctxt`` by ``shares``: the
        first unit not taken of those its references pick out, else of
        those left to the entries they pick out none for (the last again
        where all are taken)."""
        own = msgctxt in shares.picked
        candidates = shares.picked[msgctxt] if own else shares.rest
        if candidates is None:
            return _DIFFER
        if not candidates:
            return None
        provider = self.provider
        # Where the candidates not yet taken start: the entries that share the
        # list look on from there (a message of thousands asks once for each).
        start = shares.starts[msgctxt] if own else shares.rest_start
        taken = provider.taken_handle
        place, _ = first_untaken(range(start[0], len(candidates)), lambda at: taken(candidates[at].handle))
        start[0] = place  # type: ignore[assignment]
        found = candidates[place]  # type: ignore[index]
        unit = self._kept_shared.get(found.handle)
        if unit is None:
            unit = next(iter(provider.units_under(key, found.place)))[3]  # type: ignore[arg-type]
        return provider.hand_out(found.handle, found.unit_id, unit)[0], tokened

    def _key_of_message(self, msgid: str) -> tuple[Hashable | None, bool]:
        """(the key of the units that carry no context whose source is
        ``msgid`` as a catalogue writes it, None where a stream cannot be
        read again to tell; whether they are written with tokens): by the
        default catalogue's spelling, else by the spelling with tokens."""
        tokened = not self._resolve_placeholders
        key = (msgid,)
        if "{TESRA_" in msgid:
            units = self.provider.units_under(key)
            if units is None:
                return None, tokened
            if next(iter(units), None) is None:
                return _Tokened(msgid), True
        return key, tokened

    def _entries_of(self, msgid: str) -> int:
        """How many entries of the catalogue have the message ``msgid``,
        counted when first asked: those of a context, then the one without
        where a context has it too."""
        counts = self._entry_counts
        if counts is None:
            with naming_file(self.source_path):
                counts = self._entry_counts = _native()._po_messages_in_contexts(
                    self.source_path, shown(self.source_path), _MAX_PO_BLOCK_CHARACTERS)
        return counts.get(msgid, 1)

    def edits(self, forms: dict[int, str], plural: bool, spots: list, msgctxt: str | None,
              msgid: str, fuzzy: bool, state_edit: tuple[int, int, str],
              format_checked: bool, checked_formats: int, msgid_plural: str | None,
              counts: tuple[int, int] | None) -> list[tuple[int, int, str]]:
        """(start, end, lines) of each msgstr directive the document
        translates, and of the flags that follow their state, in the order
        of the original (``forms``: the unit id of each of the entry's
        forms, as the reader gave them; ``fuzzy``: whether the entry is;
        ``state_edit``: the edit that turns it the other way;
        ``format_checked``: whether a flag has gettext check its format;
        ``checked_formats``: those formats whose placeholders the scanner
        compares, with the entry's ``msgid_plural`` and the ``counts`` of its
        ``range:`` flag). An entry whose
        translation would fail that comparison is left as it was, told."""
        # Each form's text as it will read, the catalogue's until replaced.
        # (Not where tokens were asked to stay literal: such a catalogue is
        # one of tokens, which gettext's check is not for.)
        finals = {spot[1]: spot[6] for spot in spots if spot[6] is not None} \
            if checked_formats and self._resolve_placeholders else None
        own = forms  # the original's ids, which the warning names
        if self._held:
            self._held = {}
        first = forms[0]
        if plural and self.provider.get(first, self.locale) is None and \
                self.provider.get(first + "[0]", self.locale) is not None:
            # A plural read back from XLIFF names its first form with its index, as every other.
            first += "[0]"
        entry = self._entry_of(first, msgctxt, msgid)  # (``entry_of``, its check of tokens made here)
        if entry is None or entry[1] and self._tokens_checked(entry, first) is None:
            return []
        found, tokened = entry
        self._last_found = (first, found)
        if found != forms[0]:
            base = found[:-3] if found.endswith("[0]") else found
            forms = {form: found if form == 0 else f"{base}[{form}]" for form in forms}
        if plural:
            unit = self.provider.get(found, self.locale)
            if unit is not None and unit.plural is not None:  # (``is_plural_form``)
                placed = self.placed(found, max(forms) + 1)
                if placed == []:
                    return []  # left whole, told
                if placed is not None:
                    forms = {form: placed[form] for form in forms}
        edits = []
        appended = False
        wanted = None  # any draft form makes the entry fuzzy
        emptied = []  # the translator's forms left empty
        translated = False
        # The forms translated as empty text where the format is checked,
        # and whether another form holds text.
        blank = []
        worded = False
        for spot in spots:
            directive, form, start, end, line_end, missing_line_end, held = spot
            if plural and form != 0 and form not in forms:
                continue
            if forms[form] is None:
                # No form of the translation is of this form's category (told):
                # the catalogue's text stays, and the entry is written fuzzy.
                wanted = True
                continue
            found = self.replacement(forms[form], tokened)
            if found is False:
                return []  # left whole, told
            if found is None:
                # A form the translator left empty (its unit is there):
                # gettext's checks refuse an empty form beside translated
                # ones only where they check a format; so it is written as
                # the translator left it, else the entry is left whole.
                unit = self._unit(forms[form]) if plural else None
                # (A form of a unit translated only into other languages is
                # not left empty by its translator: it is told for that.)
                left_empty = unit is not None and not translated_elsewhere(unit, self.locale, self.legacy)
                if left_empty and not format_checked:
                    emptied.append(spot)
                    continue
                self.note_untranslated(own[form], forms[form], left_empty)
                if not plural or not held or left_empty:
                    # A form another file dropped keeps the catalogue's text;
                    # one that would be left empty leaves the entry whole.
                    return []
                continue
            translated = True
            text, form_fuzzy = found
            if plural and format_checked and not text:
                blank.append(own[form])
            else:
                worded = True
            if form_fuzzy is not None and not wanted:
                wanted = form_fuzzy
            if finals is not None:
                finals[form] = text
            if text == held:
                continue  # the catalogue holds it already
            lines = fit_po_entry(_directive_text(directive, text), forms[form])
            if line_end != "\n":
                lines = lines.replace("\n", line_end)
            if start == end:
                # Added at the end of the block; the block's last line gets
                # its line end first.
                if not appended:
                    lines = missing_line_end + lines
                appended = True
            edits.append((start, end, lines))
        if blank and worded:
            # An empty form beside worded ones fails gettext's check of the
            # entry's format: the entry is left whole.
            for unit_id in blank:
                self.left_empty.note(unit_id)
            return []
        if emptied:
            if not translated:
                # No form translated: the entry is left as it is.
                for spot in emptied:
                    self.untranslated.note(own[spot[1]])
                return []
            for directive, form, start, end, line_end, _, held in emptied:
                if held:
                    edits.append((start, end, "".join(_directive_lines(directive, "", line_end))))
                    if finals is not None:
                        finals[form] = ""
                else:
                    self.untranslated.note(own[form])  # empty in both: left as it was
        if edits and finals is not None and not (fuzzy if wanted is None else wanted) and \
                not self.scanner.formats_kept(checked_formats, msgid, msgid_plural, sorted(finals.items()), counts):
            # Written, it would have gettext refuse the whole catalogue (which
            # checks no fuzzy entry: a draft is written as it is).
            self.formats_changed.note(own[0])
            return []
        if len(edits) > 1:
            edits.sort(key=lambda edit: edit[0])
        if wanted is not None and wanted != fuzzy:
            edits.insert(0, state_edit)  # the flags come before the msgstr lines
        return edits


def _best_answer(document: Structure, locale: str | None) -> tuple[int, bool]:
    """How well the best of the languages ``document`` translates into
    answers ``locale`` (``locale_match_rank``; 0 where it translates into
    one language or fewer, or none is asked: no unit has a copy of another
    language to choose), and whether several related languages answer it
    so (``fr-CA`` and ``fr-BE`` for ``fr``)."""
    languages = document.target_locales
    if not locale or len(languages) < 2:
        return 0, False
    ranks = [(locale_match_rank(tag, locale), tag) for tag in languages if tag]
    best = max((rank for rank, _ in ranks), default=0)
    related = {language_key(tag) for rank, tag in ranks if rank == best}
    return best, 0 < best < RANK_SPELLING and len(related) > 1


def regen_po_file(
    document: Structure, original_filepath: object, output_path: object, *,
    target_locale: str | None, resolve_placeholders: bool, cancellation: Any,
) -> None:
    source_path = path_text(original_filepath)
    locale = target_locale or None
    check_regular_file(source_path)
    with naming_file(source_path):
        scanner = _native()._PoRegenScanner(source_path, shown(source_path), _MAX_PO_BLOCK_CHARACTERS)
    try:
        # A stream of an XLIFF of several languages gives each unit with
        # every language, as a whole read does.
        with refused_text_errors(path_text(output_path)), _joined_languages(document, cancellation) as document, \
                backslashes_as_meant(document, source_path, cancellation) as document, collector_paused_for(document):
            rewrite = _regen_po(
                document, source_path, output_path, scanner, locale, resolve_placeholders, cancellation
            )
    except UnicodeEncodeError as error:
        raise encode_error(path_text(output_path), error) from None
    twins = rewrite.twins.left if rewrite.twins is not None else None
    records = noted_records((*vars(rewrite).values(), twins))
    if any(record.first for each in records for record in each.records()):
        # Loaded by the first warning: it names the entries the reader numbered.
        from tesra.exporters.regen.po_entry_names import entries_named

        entries_named(source_path, records)
    rewrite.untranslated.report(source_path)
    rewrite.undecided.report(source_path)
    if twins is not None:
        twins.report(source_path)
    rewrite.left_empty.report(source_path)
    rewrite.changed.report(source_path, what="entries")
    rewrite.unmatched.report(source_path)
    rewrite.untraced.report(source_path)
    rewrite.formats_changed.report(source_path)
    rewrite.forms_left_out.report(source_path)
    rewrite.forms_merged.report(source_path)
    rewrite.forms_by_language.report(source_path)
    rewrite.forms_unplaced.report(source_path)


def _regen_po(
    document: Structure, source_path: str, output_path: object, scanner: Any,
    locale: str | None, resolve_placeholders: bool, cancellation: Any,
) -> _Rewrite:
    with atomic_output_path(output_path, "wb", cancellation=cancellation) as out, \
            open_regular_file(source_path) as source:
        if type(document) is BaseStructure and type(document.data) in (dict, UnitMap):
            rewrite = _spliced_whole(document, source_path, scanner, source, out, locale, resolve_placeholders,
                                     cancellation)
        else:
            # A catalogue's header an interchange file carries as its first unit
            # declares the translation's plural rule: noted as the stream reads it.
            header_seen = _watch_header(document)
            with _provider(document, resolve_placeholders, cancellation) as provider:
                rewrite = _spliced(document, source_path, scanner, source, out, provider, locale,
                                   resolve_placeholders, cancellation, header_seen)
        if type(document) is BaseStructure:
            # (A stream's are noted as it passes them.)
            rewrite.twins = whole_twins(document.data, Twins(rewrite.said))
        # An entry a twin of its unit contradicts is put back as it was.
        with naming_file(source_path):
            put_back(source_path, out, rewrite.twins, _scanner_of, _SCAN_BATCH,  # type: ignore[arg-type]
                     rewrite.untranslated.forget)
        rewrite.twins.close()  # type: ignore[union-attr]
        return rewrite


def _scanner_of(path: str) -> Any:
    return _native()._PoRegenScanner(path, shown(path), _MAX_PO_BLOCK_CHARACTERS)


def _provider(document: Structure, resolve_placeholders: bool, cancellation: Any) -> UnitProvider:
    return UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation,
                        text_key=_named_entry_key, loose_key=_text_alone_key,
                        prepare=tokens_kept(resolve_placeholders), recorded=Recording())


def _spliced(
    document: Structure, source_path: str, scanner: Any, source: Any, out: Any, provider: UnitProvider,
    locale: str | None, resolve_placeholders: bool, cancellation: Any, header_seen: list[str] | None = None,
) -> _Rewrite:
    """The catalogue spliced here, entry by entry, from any document."""
    rewrite = _Rewrite(document, provider, scanner, locale, resolve_placeholders, source_path, header_seen)
    twins = rewrite.twins = Twins(rewrite.said)
    provider.twin_seen = twins.note
    position = 0
    edits_of, write, read = rewrite.edits, out.write, source.read
    while True:
        if cancellation is not None:
            raise_if_cancelled(cancellation)
        with naming_file(source_path):
            entries = scanner.next_entries(_SCAN_BATCH)
        if not entries:
            break
        for header, forms, plural, spots, msgctxt, msgid, fuzzy, state_start, state_end, state_text, \
                format_checked, checked_formats, msgid_plural, counts in entries:
            if header:
                edits = _header_edits(spots)
            elif forms is None:
                continue
            else:
                edits = edits_of(forms, plural, spots, msgctxt, msgid, fuzzy,
                                 (state_start, state_end, state_text), format_checked, checked_formats,
                                 msgid_plural, counts)
            for start, end, text in edits:
                write(read(start - position))
                read(end - start)
                position = end
                write(text.encode("utf-8"))
    with naming_file(source_path):
        lined_up = scanner.lined_up()
    if not lined_up:
        raise ValueError(_NOT_LINED_UP.format(shown(source_path)))
    while data := source.read(_COPY_BYTES):
        out.write(data)
    provider.read_to_end()  # a twin further on may contradict an entry written
    return rewrite


def _spliced_whole(
    document: BaseStructure, source_path: str, scanner: Any, source: Any, out: Any, locale: str | None,
    resolve_placeholders: bool, cancellation: Any,
) -> _Rewrite:
    """The catalogue spliced by the engine (``_splice_in_engine``); started
    over where a plural group found by its entry's text does not number
    its forms by its ids and the engine was told forms stand at their
    numbers, every group's forms then asked for (a memory that lost its
    ids is rare: the common splice asks nothing of the forms in place)."""
    every_group = False
    while True:
        with _provider(document, resolve_placeholders, cancellation) as provider:
            rewrite = _Rewrite(document, provider, scanner, locale, resolve_placeholders, source_path)
            try:
                _splice_in_engine(document, rewrite, scanner, source, out, source_path, resolve_placeholders,
                                  cancellation, every_group)
                return rewrite
            except _FormsUnnumbered:
                if every_group:
                    raise  # never raised where the engine asks of every group
        every_group = True
        with naming_file(source_path):
            scanner = _native()._PoRegenScanner(source_path, shown(source_path), _MAX_PO_BLOCK_CHARACTERS)
        out.seek(0)
        out.truncate()
        source.seek(0)


def _splice_in_engine(
    document: BaseStructure, rewrite: _Rewrite, scanner: Any, source: Any, out: Any, source_path: str,
    resolve_placeholders: bool, cancellation: Any, every_group: bool,
) -> None:
    """The catalogue spliced by the engine, which reads the whole document's
    units itself and prepares their placeholders as the provider would: only
    units with inline codes it does not resolve, translations by locale or
    texts it refuses come back for their text. ``every_group``: the engine
    asks where the forms of every plural group stand (``_Rewrite.placed``),
    else not of forms read from a catalogue of the original's rule."""
    rewrite.settle_locale()
    in_place = rewrite.engine_in_place = not every_group and rewrite.indexed_in_place()
    locale, legacy = rewrite.locale, rewrite.legacy
    legacy_allowed = locale is None or legacy is None or answers_locale(legacy, locale)
    check = None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
    out.flush()
    with engine_errors_naming(source_path):
        try:
            _native()._splice_po(scanner, source.fileno(), out.fileno(), document.data, Data, legacy_allowed,
                                 rewrite.replacement, _export_preparer(resolve_placeholders), check,
                                 rewrite.note_untranslated, rewrite.entry_id,
                                 rewrite.formats_changed.note if resolve_placeholders else None,
                                 rewrite.placed, in_place)
        except ValueError as error:
            # A translation past what the readers take, told with the output as the host tells it.
            refused = engine_unit_refusal(error)
            if refused is None:
                raise
            raise refused from error
        lined_up = scanner.lined_up()
    if not lined_up:
        raise ValueError(_NOT_LINED_UP.format(shown(source_path)))


def _joined_languages(document: Structure, cancellation: Any) -> Any:
    """``joined_languages`` of a stream; a whole document as it is (it
    holds each unit's languages joined already)."""
    if type(document) is not StreamingStructure:
        return contextlib.nullcontext(document)
    from tesra.exporters.regen.language_files import joined_languages

    return joined_languages(document, cancellation)


def _header_edits(spots: list) -> list[tuple[int, int, str]]:
    """The header's charset made UTF-8 (the bytes written), the rest of it kept."""
    return [(start, end, text) for text, _, start, end, _, _, _ in spots]


def _native() -> Any:
    return importlib.import_module("tesra._tesra_native")
