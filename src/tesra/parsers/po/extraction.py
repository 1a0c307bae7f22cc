"""The host-side reader of gettext catalogues (.po files and .pot templates).

``PoExtractor`` turns a catalogue into a lazy stream of (unit id, ``Data``)
pairs and keeps the document header (locales, languages, generator and the
PO header extensions) in its fields. ``PoImportMode`` names the ways a
catalogue can be read; ``normalize_po_import_mode`` turns a mode or its text,
aliases included, into a member.
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, TypeAlias

from tesra.core import po_keys as keys
from tesra.core.checks import check_optional_str, check_str, expected_type_error, type_label
from tesra.core.locale_tags import catalogue_locale_tag, primary_language_subtag
from tesra.data.structure import Comment, Data, Meta, Plural, PluralCategory, TranslationStatus
from tesra.io.unique_ids import UniqueIds
from tesra.parsers.po.modes import PoImportMode
from tesra.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_pairs
from tesra.parsers.projection import project_items
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["PoExtractor", "PoImportMode", "normalize_po_import_mode", "ExtractItem"]

ExtractItem: TypeAlias = tuple[str, Data]

_PO_ID_MEMORY_COUNT = 4096
_PO_ID_MEMORY_BYTES = 2097152


_NPLURALS = re.compile(r"nplurals\s*=\s*\+?([0-9]+)")
_MAX_U32 = 0xFFFFFFFF


def _declared_plural_count(value: str | None) -> int | None:
    """The form count of a "Plural-Forms" value: its first "nplurals=N" part
    that is a 32-bit count; None without one."""
    if value is None:
        return None
    for part in value.split(";"):
        match = _NPLURALS.fullmatch(part.strip())
        if match is not None and int(match.group(1)) <= _MAX_U32:
            return int(match.group(1))
    return None


def _plural_category_of_form(
    locale: str, index: int, declared: int | None, plural_forms: str | None, entry_forms: int
) -> PluralCategory | None:
    """The category of gettext form ``index`` in a catalogue of ``locale``:
    the one its counts take under the catalogue's own rule (``plural_forms``).

    A catalogue that declares no rule is read by its language's, where an
    entry has at least the rule's forms (``entry_forms``); one whose rule
    cannot be read, by its language's where it declares as many forms
    (``declared``). Else only the first form's category is known. A form
    past the rule's, or that no count reaches, has no category."""
    # The rules load with the first plural entry read, not with every catalogue.
    from tesra.messages.gettext_forms import gettext_form_categories

    language = gettext_form_categories(locale) if locale.isascii() else None
    if language is None:
        return None
    categories = language.forms
    if plural_forms is not None:
        own = gettext_form_categories(locale, plural_forms) if plural_forms.strip() else None
        if own is not None:
            categories = own.forms
        elif declared != len(categories):
            categories = categories[:1]
    elif entry_forms < len(categories):
        categories = categories[:1]
    return categories[index] if index < len(categories) else None


_ALIASES = {
    "msgid_as_source": PoImportMode.GETTEXT,
    "msgid_as_id": PoImportMode.TARGET_AS_SOURCE,
}
_MODE_LABEL = type_label(PoImportMode)


def normalize_po_import_mode(mode: PoImportMode | str) -> PoImportMode:
    """The member that ``mode`` (a member or its lower-case text) stands for,
    aliases resolved; ``AUTO`` stays ``AUTO``."""
    if not isinstance(mode, str):
        raise expected_type_error(f"{_MODE_LABEL} or str", mode)
    value = mode.value if isinstance(mode, PoImportMode) else str.__str__(mode)
    alias = _ALIASES.get(value)
    return alias if alias is not None else PoImportMode(value)


_XML_1_0 = re.compile("[\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]*")


def _is_xml_1_0(value: str) -> bool:
    """Whether every character of ``value`` may appear in an XML 1.0 document."""
    return _XML_1_0.fullmatch(value) is not None


# The PO writer records a unit id that the msgid cannot carry as an extracted
# comment: a prefix, then the hexadecimal form of the id's UTF-8 bytes.
_UNIT_ID_MARKERS = keys.UNIT_ID_COMMENT_PREFIXES
_PLURAL_GROUP_MARKERS = (keys.PLURAL_GROUP_COMMENT_PREFIX,)
_HEX_PAIRS = re.compile("(?:[0-9A-Fa-f]{2})+")


def _decode_unit_id_marker(comment: str, markers: tuple[str, ...] = _UNIT_ID_MARKERS) -> str | None:
    """The unit id an extracted comment records, or None when it is an
    ordinary comment (another prefix, odd or foreign digits, bytes that are
    not UTF-8, characters XML cannot hold)."""
    if not comment.startswith(markers):
        return None
    digits = comment[len(markers[0]):]
    if _HEX_PAIRS.fullmatch(digits) is None:
        return None
    try:
        unit_id = bytes.fromhex(digits).decode("utf-8")
    except UnicodeDecodeError:
        return None
    return unit_id if _is_xml_1_0(unit_id) else None


def _split_unit_id_marker(entry: PoEntryRecord) -> tuple[str | None, list[str]]:
    """The first recorded unit id of the entry and its other extracted comments."""
    for position, comment in enumerate(entry.comment_lines):
        unit_id = _decode_unit_id_marker(comment)
        if unit_id is not None:
            return unit_id, entry.comment_lines[:position] + entry.comment_lines[position + 1:]
    return None, entry.comment_lines


# --- unit-id index -------------------------------------------------------------


def _PoIdIndex() -> UniqueIds:
    """Unique unit ids for one extraction: a preferred id the first time,
    then the id with "#" and a number."""
    return UniqueIds("tesra-po-ids-", memory_count=_PO_ID_MEMORY_COUNT, memory_bytes=_PO_ID_MEMORY_BYTES)


# --- the extractor ---------------------------------------------------------------


def _header_json(metadata: Mapping[str, str]) -> str:
    return json.dumps(dict(metadata), ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class PoExtractor:
    """Reads a gettext catalogue as (unit id, ``Data``) pairs."""

    __slots__ = (
        "filepath",
        "source_locale",
        "target_locale",
        "mode",
        "source_language",
        "target_language",
        "export_origin",
        "extensions",
        "_plural_forms",
        "_declared_plural_count",
    )

    def __init__(
        self,
        filepath: str,
        source_locale: str = "",
        target_locale: str | None = None,
        mode: PoImportMode = PoImportMode.AUTO,
    ) -> None:
        self.filepath = check_str(filepath)
        self.source_locale = check_str(source_locale)
        self.target_locale = check_optional_str(target_locale)
        if type(mode) is not PoImportMode:
            raise expected_type_error(_MODE_LABEL, mode)
        if mode is PoImportMode.AUTO:
            mode = PoImportMode.SOURCE if filepath.lower().endswith(".pot") else PoImportMode.GETTEXT
        # An alias read as itself would give units without targets.
        self.mode: PoImportMode = normalize_po_import_mode(mode)
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.export_origin = ""
        self.extensions: dict[str, str] = {"input_format": "po", "source_po": self.filepath}
        self._plural_forms: str | None = None
        self._declared_plural_count: int | None = None

    # --- public reading ----------------------------------------------------

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable | None = None,
    ) -> Iterator[ExtractItem]:
        """The catalogue's units in file order; nothing is read before the
        first item is asked for; the options are checked at once."""
        return project_items(
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable | None = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units as an asynchronous iterator, read on the bridge's worker thread."""
        # Made here so bad options fail at the call; it reads nothing until
        # the worker thread asks for the first item.
        items = self.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

        return AsyncExtractionBridge(lambda: items)

    # --- the extraction loop -----------------------------------------------

    def _extract(self) -> Iterator[ExtractItem]:
        entries = iter_po_entries(self.filepath)
        try:
            with _PoIdIndex() as id_index:
                header_read = False
                entry_index = 0
                for entry in entries:
                    if not header_read:
                        header_read = True
                        if not entry.msgid and entry.msgctxt is None:
                            self._read_metadata(metadata_pairs(entry), entry)
                            continue
                        self._read_metadata([])
                    # Only the first entry may be the header; a later empty
                    # msgid without a context is no message and takes no index.
                    if entry.obsolete or (not entry.msgid and entry.msgctxt is None):
                        continue
                    if entry.msgid_plural:
                        yield from self._extract_plural(entry, entry_index, id_index)
                    else:
                        yield from self._extract_singular(entry, entry_index, id_index)
                    entry_index += 1
        finally:
            entries.close()

    def _read_metadata(self, pairs: list[tuple[str, str]], entry: PoEntryRecord | None = None) -> None:
        metadata = dict(pairs)
        if pairs:
            self.extensions[keys.PO_METADATA_JSON[0]] = _header_json(metadata)
        # the catalogue's own code enters the document in canonical form
        language = catalogue_locale_tag(metadata.get("Language", ""))
        if self.mode is PoImportMode.GETTEXT:
            # a target locale the caller gives, even an empty one, stands
            if language and self.target_locale is None:
                self.target_locale = language
        else:
            # Read as source text, the catalogue has no target; its language
            # is the source's when the catalogue's msgstrs are the source.
            self.target_locale = None
            if language and not self.source_locale and self.mode is PoImportMode.TARGET_AS_SOURCE:
                self.source_locale = language
        if self.target_locale is not None:
            self.target_language = self._base_language(self.target_locale)
        if self.source_locale:
            self.source_language = self._base_language(self.source_locale)
        self.export_origin = metadata.get("X-Generator", "")
        self._plural_forms = metadata.get("Plural-Forms")
        self._declared_plural_count = _declared_plural_count(self._plural_forms)
        if entry is None:
            return
        for key, lines in (
            (keys.PO_HEADER_TRANSLATOR_COMMENTS[0], entry.tcomment_lines),
            (keys.PO_HEADER_EXTRACTED_COMMENTS[0], entry.comment_lines),
            (keys.PO_HEADER_FLAGS[0], entry.flags),
            (keys.PO_HEADER_PREVIOUS[0], entry.previous),
        ):
            if lines:
                self.extensions[key] = "\n".join(lines)

    @staticmethod
    def _base_language(locale: str) -> str:
        return primary_language_subtag(locale)

    # --- singular units ------------------------------------------------------

    def _extract_singular(self, entry: PoEntryRecord, entry_index: int, id_index: UniqueIds) -> Iterator[ExtractItem]:
        marker, extracted = _split_unit_id_marker(entry)
        unit_id = self._unit_id(entry, entry_index, marker, id_index)
        # Catalogues joined by msgcat make one entry of units that share a
        # text, each recorded by its marker: every one takes the entry's text.
        further = [found for line in extracted if (found := _decode_unit_id_marker(line)) is not None]
        if further:
            extracted = [line for line in extracted if _decode_unit_id_marker(line) is None]
            further = [found for found in dict.fromkeys(further) if found != marker]  # one unit a marker
        for own_id, own_marker in ((unit_id, marker), *((id_index.unique(other), other) for other in further)):
            yield own_id, Data(
                source=self._source_text(entry),
                target=self._target_text(entry),
                meta=Meta(),
                status=self._status(entry),
                comments=self._comments(entry, extracted),
                extensions=self._extensions(entry, entry_index, own_marker),
            )

    def _unit_id(self, entry: PoEntryRecord, entry_index: int, marker: str | None, id_index: UniqueIds) -> str:
        if marker is not None:
            return id_index.unique(marker)
        # An empty msgctxt is still a context: the same msgid without one is
        # another entry, so only a context-free msgid may stand as the id.
        if entry.msgctxt is None and _is_xml_1_0(entry.msgid):
            return id_index.unique(entry.msgid)
        return id_index.unique(f"po-{entry_index}")

    def _source_text(self, entry: PoEntryRecord) -> str:
        if self.mode is PoImportMode.TARGET_AS_SOURCE and entry.msgstr:
            return entry.msgstr
        return entry.msgid

    def _target_text(self, entry: PoEntryRecord) -> str | None:
        if self.mode is PoImportMode.GETTEXT and entry.msgstr:
            return entry.msgstr
        return None

    def _status(self, entry: PoEntryRecord) -> TranslationStatus:
        # Only a unit that carries the msgstr as its target can be draft or
        # translated; read as source text, every entry is new.
        if self.mode is not PoImportMode.GETTEXT:
            return TranslationStatus.NEW
        if "fuzzy" in entry.flags:
            return TranslationStatus.DRAFT
        translation = entry.msgstr_plural.get(0, "") if entry.msgid_plural else entry.msgstr
        return TranslationStatus.TRANSLATED if translation else TranslationStatus.NEW

    def _comments(self, entry: PoEntryRecord, extracted: list[str]) -> list[Comment]:
        comments = [
            Comment(context=line, extensions={keys.PO_COMMENT_KIND: keys.TRANSLATOR_COMMENT}) for line in entry.tcomment_lines
        ]
        comments.extend(
            Comment(context=line, context_key=entry.msgctxt, extensions={keys.PO_COMMENT_KIND: keys.EXTRACTED_COMMENT})
            for line in extracted
        )
        return comments

    def _extensions(self, entry: PoEntryRecord, entry_index: int, marker: str | None) -> dict[str, str]:
        extensions = {keys.PO_ENTRY_INDEX: str(entry_index), keys.PO_MSGID: entry.msgid}
        if entry.msgctxt is not None:
            extensions[keys.PO_MSGCTXT] = entry.msgctxt
        if entry.msgid_plural:
            extensions[keys.PO_MSGID_PLURAL] = entry.msgid_plural
        if entry.occurrences:
            extensions[keys.REFERENCES] = ", ".join(
                f"{path}:{line}" if line else path for path, line in entry.occurrences
            )
        flags = [flag for flag in entry.flags if flag != "fuzzy"]
        if flags:
            extensions[keys.FLAGS] = ", ".join(flags)
        if entry.previous:
            extensions[keys.PO_PREVIOUS] = "\n".join(entry.previous)
        if marker is not None:
            extensions[keys.TESRA_UNIT_ID] = marker
        return extensions

    # --- plural units ----------------------------------------------------------

    def _extract_plural(
        self, entry: PoEntryRecord, entry_index: int, id_index: UniqueIds
    ) -> Iterator[ExtractItem]:
        marker, extracted = _split_unit_id_marker(entry)
        unit_id = self._unit_id(entry, entry_index, marker, id_index)
        # Forms that keep ids of their own are recorded each, in order.
        form_ids = [marker]
        group = None  # the group of such forms, where the catalogue carries it
        if marker is not None and any(map(_decode_unit_id_marker, extracted)):
            form_ids += [found for line in extracted if (found := _decode_unit_id_marker(line)) is not None]
            group = next(filter(None, (_decode_unit_id_marker(line, _PLURAL_GROUP_MARKERS) for line in extracted)), None)
            extracted = [line for line in extracted if _decode_unit_id_marker(line) is None]
        extracted = [line for line in extracted if _decode_unit_id_marker(line, _PLURAL_GROUP_MARKERS) is None]
        translations = entry.msgstr_plural
        entry_forms = max(translations, default=0) + 1
        base_translation = translations.get(0, "")
        gettext = self.mode is PoImportMode.GETTEXT
        extensions = self._extensions(entry, entry_index, marker)
        extensions[keys.GETTEXT_INDEX] = "0"
        if group is not None:
            extensions[keys.PLURAL_GROUP] = group
        base = Data(
            source=self._plural_source(entry, 0, base_translation),
            target=base_translation if gettext and base_translation else None,
            plural=Plural(
                variant=entry.msgid_plural,
                category=self._category_from_index(0, entry_forms),
                extensions={keys.GETTEXT_INDEX: "0"},
            ),
            meta=Meta(),
            status=self._status(entry),
            comments=self._comments(entry, extracted),
            extensions=extensions,
        )
        yield unit_id, base
        # The later forms are named by the first's id and their index; a first
        # form named with its index (as XLIFF names it) by its root.
        root = unit_id[:-3] if unit_id.endswith("[0]") else unit_id
        for index in sorted(translations):
            if index == 0:
                continue
            translation = translations[index]
            target = translation if gettext and translation else None
            number = str(index)
            variant_extensions = dict(extensions)
            variant_extensions[keys.GETTEXT_INDEX] = number
            if group is not None and index < len(form_ids):
                variant_extensions[keys.TESRA_UNIT_ID] = form_ids[index]
            variant = Data(
                source=self._plural_source(entry, index, translation),
                target=target,
                plural=Plural(
                    variant=entry.msgid_plural,
                    category=self._category_from_index(index, entry_forms),
                    extensions={keys.GETTEXT_INDEX: number},
                ),
                meta=Meta(),
                status=self._plural_form_status(target, entry) if gettext else TranslationStatus.NEW,
                comments=[],
                extensions=variant_extensions,
            )
            yield id_index.unique(form_ids[index] if index < len(form_ids) else f"{root}[{number}]"), variant

    def _plural_source(self, entry: PoEntryRecord, index: int, translation: str) -> str:
        if self.mode is PoImportMode.TARGET_AS_SOURCE and translation:
            return translation
        return entry.msgid_plural if index else entry.msgid

    @staticmethod
    def _plural_form_status(target: str | None, entry: PoEntryRecord) -> TranslationStatus:
        if "fuzzy" in entry.flags:
            return TranslationStatus.DRAFT
        return TranslationStatus.TRANSLATED if target else TranslationStatus.NEW

    def _category_from_index(self, index: int, entry_forms: int) -> PluralCategory | None:
        locale = self.target_locale if self.mode is PoImportMode.GETTEXT else self.source_locale
        if not locale:
            return None
        return _plural_category_of_form(
            locale, index, self._declared_plural_count, self._plural_forms, entry_forms
        )
