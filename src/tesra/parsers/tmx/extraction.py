"""The TMX extractor: the native record reader's units as ``Data``, projected.

The native reader parses the file; plain records become units directly,
and units that a flat record cannot carry (inline codes, properties, notes)
arrive as an XML fragment that is read here element by element. PO data
carried in TMX properties is turned back into PO extension keys, plural
groups and PO comments.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, TypeAlias

from tesra.core import po_keys as keys
from tesra.core.checks import check_bool, check_str, expected_type_error
from tesra.core.locale_tags import RANK_EXTENDS, RANK_LANGUAGE, locale_match_rank
from tesra.core.tmx_keys import add_repeatable_property
from tesra.core.tmx_variants import DroppedVariants
from tesra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TranslationStatus,
)
from tesra.parsers.interchange import NativeReader, iter_native_tmx_units, open_native_reader
from tesra.parsers.projection import Unprojected, native_projector, project_items, project_marked_items
from tesra.parsers.tmx.base import TmxParser, base_lang
from tesra.parsers.tmx.models import TmxParseMode
from tesra.parsers.tmx.props import ParsedTmxProps, TmxProps
from tesra.parsers.tmx.tags import TmxTagParser
from tesra.parsers.tmx.xml_utils import local_name, read_fragment
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["TmxExtractor", "ExtractItem"]

ExtractItem: TypeAlias = tuple[str, Data]

_ASYNC_BATCH_SIZE = 512

_XML_NAMESPACE = "{http://www.w3.org/XML/1998/namespace}"

# Unit property type -> extension key of PO data carried in TMX.
_PO_UNIT_PROPERTIES = {
    "x-po-msgid": keys.PO_MSGID,
    "x-po-msgctxt": keys.PO_MSGCTXT,
    "x-po-msgid-plural": keys.PO_MSGID_PLURAL,
    "x-po-plural-index": keys.GETTEXT_INDEX,
    "x-po-entry-index": keys.PO_ENTRY_INDEX,
    "x-po-flags": keys.FLAGS,
    "x-po-references": keys.REFERENCES,
    "x-po-previous": keys.PO_PREVIOUS,
}
_PO_COMMENT_KINDS = {
    "x-po-translator-comment": keys.TRANSLATOR_COMMENT,
    "x-po-extracted-comment": keys.EXTRACTED_COMMENT,
}
# Header extension key -> PO header key.
_PO_HEADER_ALIASES = tuple(
    (alias, po_key)
    for po_key, alias in (
        keys.PO_METADATA_JSON,
        keys.PO_HEADER_TRANSLATOR_COMMENTS,
        keys.PO_HEADER_EXTRACTED_COMMENTS,
        keys.PO_HEADER_FLAGS,
        keys.PO_HEADER_PREVIOUS,
    )
)
_METADATA_ATTRIBUTES = (
    "changedate",
    "creationid",
    "creationdate",
    "lastusagedate",
    "changeid",
    "usagecount",
)

# What a later plural form does to the first form of its entry: fill in its
# plural msgid. The parallel extraction defers it until that form is yielded.
PluralCompletion: TypeAlias = Callable[[Plural, dict, str], None]


def complete_plural_root(plural: Plural, extensions: dict, variant: str) -> None:
    plural.variant = variant
    extensions[keys.PO_MSGID_PLURAL] = variant


def _check_mode(mode: object) -> TmxParseMode:
    if type(mode) is not TmxParseMode:
        raise expected_type_error("tesra.parsers.tmx.models.TmxParseMode", mode)
    return mode


def check_projection_switches(
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
) -> None:
    check_bool(include_tags)
    if type(tag_syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", tag_syntax)
    if type(unsupported_tags) is not UnsupportedTagPolicy:
        raise expected_type_error("tesra.types.content.UnsupportedTagPolicy", unsupported_tags)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)


def _optional_header_text(value: object) -> str | None:
    if value is None or type(value) is str:
        return value  # type: ignore[return-value]
    raise expected_type_error("str or None", value)


def _header_texts(value: object) -> tuple[str, ...]:
    if type(value) is not list:
        raise expected_type_error("list", value)
    for item in value:
        if type(item) is not str:
            raise expected_type_error("str", item)
    return tuple(value)


def _text_extension(extensions: dict, key: str) -> str | None:
    value = extensions.get(key)
    if value is None or type(value) is str:
        return value
    raise expected_type_error("str or None", value)


def _read_variant_metadata(variant: Any, entry: TargetData) -> None:
    """The notes and properties of a target's ``tuv``, as its comments and
    extensions (read as they are: no status or origin is made of them)."""
    comments: list[Comment] = []
    extensions: dict[str, str] = {}
    numbers: dict[str, int] = {}  # of props whose type repeats
    for child in variant:
        name = local_name(child.tag)
        if name == "note":
            if child.text:
                comments.append(Comment(context=child.text.strip()))
        elif name == "prop":
            add_repeatable_property(extensions, child.get("type"), child.text or "", numbers)
    if comments:
        entry.comments = comments
    if extensions:
        entry.extensions = extensions


class TmxExtractor(TmxParser):
    """Reads a TMX file as (unit id, ``Data``) pairs in file order."""

    def __init__(
        self,
        filepath: str,
        source_language: str | None = None,
        target_language: str | None = None,
        domain: str | None = None,
        parse_header: bool = True,
        mode: TmxParseMode = TmxParseMode.FULL,
    ) -> None:
        _check_mode(mode)
        super().__init__(filepath, source_language, target_language, domain, parse_header)
        self.tag_parser = TmxTagParser()
        self.prop_parser = TmxProps()
        self.namespace = _XML_NAMESPACE
        self.mode = mode
        self._generated_id = 0
        self._native_reader: NativeReader | None = None
        self._gettext_plural_roots: dict[str, tuple[str, Plural, dict]] = {}
        # Every reader is opened with the languages the caller asked for, so
        # a second pass reads the file's header exactly as the first did.
        self._requested_source = source_language or None
        self._requested_target = target_language or None
        self._plural_completion: PluralCompletion = complete_plural_root
        self._registered_targets: set[str] = set()
        # Told once per kind when a read ends, however many units.
        self._dropped = DroppedVariants(filepath)

    # --- extraction ---------------------------------------------------------

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Iterator[ExtractItem]:
        """The units, projected as asked; the file opens at the first request."""
        check_projection_switches(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        options = dict(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.TMX_14,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        # The engine projects the placeholders of the units it builds as it builds them.
        projector = native_projector(runtime_placeholders, inline_placeholders, placeholder_syntaxes)
        if projector is not None:
            return project_marked_items(self._extract(projector), **options)
        return project_items(self._extract(), **options)

    def _extract(self, projector: Any = None) -> Iterator[Any]:
        """The units; with a native ``projector``, the units the engine
        builds are projected by it and the others come as ``Unprojected``."""
        reader = self._ensure_native_reader()
        self._sync_native_metadata(reader)
        requested_target = self._requested_target_language
        marked = projector is not None
        try:
            for item in iter_native_tmx_units(reader, requested_target, self.domain or None, projector=projector):
                pending = False
                if len(item) == 3:
                    if item[2] is not None:
                        yield Unprojected(self._host_read_unit(item)) if marked else self._host_read_unit(item)
                        continue
                    # Built, but its projection failed: the stream's own fails on it.
                    item, pending = (item[0], item[1]), True
                if not requested_target and item[1].targets:
                    for locale in item[1].targets:
                        if locale not in self._registered_targets:
                            self._register_target_locale(locale)
                yield Unprojected(item) if pending else item
        finally:
            self._sync_native_metadata(reader)
            self._dropped.report()

    def _host_read_unit(self, item: tuple) -> ExtractItem:
        """A unit the engine left to the element reader (PO data, namespaced
        markup and the like)."""
        unit_id, fragment, unnumbered = item
        if type(unit_id) is not str:
            raise expected_type_error("str", unit_id)
        if fragment is None:
            raise ValueError("Native TMX parser returned a complex unit without XML")
        # The units without a tuid the engine built count for this reader's
        # own numbering as if it had read them.
        self._generated_id += unnumbered
        if not self.native_source and self._native_reader is not None:
            # A header without a source leaves it to the first unit's first
            # language, which the engine has read by now.
            self._sync_native_metadata(self._native_reader)
        return unit_id, self._fragment_unit(fragment, unit_id)

    def _initialize_from_file(self) -> None:
        self._sync_native_metadata(self._ensure_native_reader())

    def _ensure_native_reader(self) -> NativeReader:
        reader = self._native_reader
        if reader is not None and not reader.closed:
            return reader
        reader = open_native_reader(
            self.filepath,
            "tmx",
            self._requested_source,
            self._requested_target,
            self.mode.value,
        )
        self._native_reader = reader
        return reader

    def close(self) -> None:
        reader = self._native_reader
        if reader is not None and not reader.closed:
            result = reader.close()
            if result is not None:
                raise expected_type_error("None", result)

    def _sync_native_metadata(self, reader: Any) -> None:
        source_locale = _optional_header_text(reader.source_locale)
        source_language = _optional_header_text(reader.source_language)
        target_locale = _optional_header_text(reader.target_locale)
        target_language = _optional_header_text(reader.target_language)
        target_locales = _header_texts(reader.target_locales)
        target_languages = _header_texts(reader.target_languages)
        if source_locale is not None:
            self.source_locale = source_locale
            self.native_source = source_locale
        if source_language is not None:
            self.source_language = source_language
        if target_locale is not None:
            self.target_locale = target_locale
            self.native_target = target_locale
        if target_language is not None:
            self.target_language = target_language
        self.target_locales = target_locales
        self.target_languages = target_languages
        if self._parse_header:
            self.export_origin = check_str(reader.export_origin)
            self.export_timestamp = check_str(reader.export_timestamp)
            extensions = reader.extensions
            if not isinstance(extensions, dict):
                raise expected_type_error("dict", extensions)
            self.extensions.update(extensions)
            self._normalize_po_header_extensions()
        self.native_source_base = base_lang(self.native_source)
        self.native_target_base = base_lang(self.native_target)
        self._header_initialized = True

    # --- the element path ---------------------------------------------------

    def _fragment_unit(self, fragment: bytes, unit_id: str = "") -> Data:
        return read_fragment(fragment, self.filepath, unit_id, self._root_unit)

    def _root_unit(self, root: Any) -> Data:
        if local_name(root.tag) == "tu":
            unit_element = root
        else:
            unit_element = next((c for c in root if local_name(c.tag) == "tu"), None)
            if unit_element is None:
                raise ValueError("Native TMX parser returned an invalid unit fragment")
        return self.extract_element(unit_element)[1]

    def extract_element(self, elem: Any) -> ExtractItem:
        """One ``tu`` element as (unit id, ``Data``)."""
        tuid = elem.get("tuid") or ""
        unit_id = tuid or self._next_generated_unit_id()
        mode = self.mode
        full = mode is TmxParseMode.FULL
        has_metadata = full and self._has_metadata_attrs(elem)
        status_words: list[str] | None = [] if mode is TmxParseMode.TEXT_WITH_STATUS else None
        requested_target = self._requested_target_language
        source_text = ""
        source_map = source_parts = None
        target_text = ""
        target_map = target_parts = None
        targets: dict[str, TargetData] = {}
        lang_attribute = self.namespace + "lang"
        # Whether the source came from a variant in the source language: a
        # variant that names no language is the source only without one.
        labelled_source = False
        unlabelled_source = unlabelled_dropped = False
        # The languages of the variants read, once one repeats: the last is
        # read, and the reader is told.
        seen: set[str] = set()
        repeated: dict[str, None] = {}
        # How well the source and the requested target read so far answer
        # their languages (``_matches_locale``).
        source_rank = target_rank = 0
        own_source: bool | None = None  # _holds_own_source, once a tuv needs it
        for child in elem:
            name = local_name(child.tag)
            if name == "prop":
                if full:
                    has_metadata = True
                elif status_words is not None:
                    prop_type = (child.get("type") or "").lower()
                    if self.prop_parser.is_status_prop(prop_type):
                        status_words.append((child.text or "").strip().lower())
                continue
            if name == "note":
                if full:
                    has_metadata = True
                continue
            if name != "tuv":
                continue
            lang = child.get(lang_attribute) or child.get("lang") or ""
            locale = self._canonical_locale(lang) if lang else ""
            # A variant that names no language is in the file's source
            # language (the writers write it so: srclang, else "und"),
            # unless a variant names that language.
            source_match = self._is_source_locale(locale)
            if source_match == RANK_EXTENDS:
                if own_source is None:
                    own_source = self._holds_own_source(elem, lang_attribute)
                if own_source:
                    source_match = 0
            if source_match and requested_target and self._is_requested_target_locale(locale) > source_match:
                # A language asked for as the target that extends the source's
                # ("en-AU" for "en"): the translation, not another source.
                source_match = 0
            is_source = not locale or source_match > 0
            if not locale and labelled_source:
                unlabelled_dropped = True
                continue
            # Another region of a wanted language is not read beside a
            # variant of that very locale.
            target_match = 0
            if is_source:
                if source_match < source_rank:
                    continue
            elif requested_target:
                target_match = self._is_requested_target_locale(locale)
                if not target_match or target_match < target_rank:
                    continue
            segment = next((c for c in child if local_name(c.tag) == "seg"), None)
            if segment is None:
                continue
            if locale:
                if locale in seen:
                    repeated[locale] = None
                else:
                    seen.add(locale)
            text, tag_map, parts = self.tag_parser.parse_fast(segment)
            if is_source:
                source_rank = source_match
                unlabelled_dropped = unlabelled_dropped or (unlabelled_source and bool(locale))
                unlabelled_source = not locale
                labelled_source = labelled_source or bool(locale)
                source_text, source_map, source_parts = text, tag_map, parts
            elif requested_target:
                target_rank = target_match
                target_text, target_map, target_parts = text, tag_map, parts
            elif locale:
                self._register_target_locale(locale)
                target_tags = None
                if tag_map or parts:
                    target_tags = TargetTags(tag_map=tag_map or {}, parts=parts or [])
                # A segment of codes alone is an empty text with its codes.
                entry = TargetData(text=text if text or parts else None, tags=target_tags)
                if full and len(child) > 1:
                    _read_variant_metadata(child, entry)
                targets[locale] = entry
        if repeated or unlabelled_dropped:
            self._dropped.note(unit_id, unlabelled_dropped, repeated)
        parsed: ParsedTmxProps | None = None
        if full and has_metadata:
            parsed = self.prop_parser.parse_all(elem)
            status = parsed.status
        elif status_words is not None:
            status = self.prop_parser.status_from_values(status_words)
        else:
            status = TranslationStatus.UNKNOWN
        tags = None
        if source_map is not None or target_map is not None:
            tags = Tags(
                source_tag_map=source_map or {},
                target_tag_map=target_map or {},
                source_parts=source_parts or [],
                target_parts=target_parts or [],
            )
        extensions = dict(parsed.extensions) if parsed is not None else {}
        extensions["unit_id"] = tuid
        plural, po_comments = self._gettext_fields(elem, unit_id, extensions)
        if self._has_fuzzy_flag(extensions):
            status = TranslationStatus.DRAFT
        comments = list(parsed.comments) if parsed is not None else []
        self._merge_po_comments(comments, po_comments)
        if self.domain:
            extensions["domain"] = self.domain
        unit = Data(
            source=source_text,
            target=target_text if target_text or target_parts else None,
            targets=targets,
            plural=plural,
            tags=tags,
            status=status,
            meta=parsed.meta if parsed is not None else Meta(),
            comments=comments,
            previous_context=parsed.previous_context if parsed is not None else None,
            next_context=parsed.next_context if parsed is not None else None,
            extensions=extensions,
        )
        return unit_id, unit

    def _matches_locale(self, locale: str, wanted: str | None, wanted_base: str) -> int:
        """How well ``locale`` answers ``wanted``: 3 for the tag itself, 2
        for the same locale spelt otherwise, 1 for a tag that extends it by whole subtags ("en" answers "en-US",
        "zh-Hant" answers "zh-Hant-TW"), 0 for none. Of several variants the
        last of the best answer is read, as the engine reads them."""
        if not locale:
            return 0
        if wanted:
            return locale_match_rank(locale, wanted)
        return 1 if self._cached_base_lang(locale) == wanted_base else 0

    # Until the header is read, the wanted languages are those asked for.

    def _is_source_locale(self, locale: str) -> int:
        return self._matches_locale(locale, self.source_locale or self.native_source, self.native_source_base)

    def _holds_own_source(self, elem: Any, lang_attribute: str) -> bool:
        """Whether the ``tu`` holds a ``tuv`` in the source's own language
        (its spellings, its script implied): beside one, a ``tuv`` of
        another region of it ("en-GB" for "en") is a translation."""
        wanted = self.source_locale or self.native_source
        if not wanted:
            return False
        for child in elem:
            if local_name(child.tag) == "tuv":
                lang = child.get(lang_attribute) or child.get("lang")
                if lang and locale_match_rank(self._canonical_locale(lang), wanted) >= RANK_LANGUAGE:
                    return True
        return False

    def _is_requested_target_locale(self, locale: str) -> int:
        return self._matches_locale(locale, self.target_locale or self.native_target, self.native_target_base)

    def _register_target_locale(self, locale: str) -> None:
        locales = self.target_locales
        if type(locales) is not list:
            # Registered locales grow in place, with a set beside them, so a
            # file of many languages costs no copy per new one.
            locales = self.target_locales = list(locales)
            self.target_languages = list(self.target_languages)
            self._registered_targets = set(locales)
        if locale in self._registered_targets:
            return
        language = base_lang(locale)
        self._registered_targets.add(locale)
        locales.append(locale)
        self.target_languages.append(language)
        if len(locales) == 1:
            self.target_locale = locale
            self.target_language = language
        else:
            self.target_locale = None
            self.target_language = None

    def _has_metadata_attrs(self, elem: Any) -> bool:
        attributes = elem.attrib
        return any(attributes.get(name) is not None for name in _METADATA_ATTRIBUTES)

    def _next_generated_unit_id(self) -> str:
        unit_id = f"auto_{self._generated_id}"
        self._generated_id += 1
        return unit_id

    # --- PO data carried in TMX ---------------------------------------------

    def _normalize_po_header_extensions(self) -> None:
        extensions = self.extensions
        for header_key, po_key in _PO_HEADER_ALIASES:
            value = extensions.get(header_key)
            if value is not None:
                extensions[po_key] = value

    def _gettext_fields(
        self, element: Any, unit_id: str, extensions: dict
    ) -> tuple[Plural | None, list[Comment]]:
        comments: list[Comment] = []
        # An earlier value, then the values of this unit's properties, one a line.
        previous: list[str] = [extensions[keys.PO_PREVIOUS]] if keys.PO_PREVIOUS in extensions else []
        previous_start = len(previous)
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            prop_type = (child.get("type") or "").lower()
            value = child.text or ""
            key = _PO_UNIT_PROPERTIES.get(prop_type)
            if key is not None:
                if key == keys.PO_PREVIOUS:
                    # joined once at the end: many lines cost no quadratic copying
                    previous.append(value)
                    extensions.setdefault(key, "")
                else:
                    extensions[key] = value
                continue
            kind = _PO_COMMENT_KINDS.get(prop_type)
            if kind is not None:
                comments.append(Comment(context=value, extensions={keys.PO_COMMENT_KIND: kind}))
        if len(previous) > previous_start:
            extensions[keys.PO_PREVIOUS] = "\n".join(previous)
        index_text = _text_extension(extensions, keys.GETTEXT_INDEX)
        plural_text = _text_extension(extensions, keys.PO_MSGID_PLURAL)
        if index_text is None and plural_text is None:
            return None, comments
        index = index_text or "0"
        entry_index = _text_extension(extensions, keys.PO_ENTRY_INDEX)
        if entry_index:
            group_key = entry_index
        else:
            cut = unit_id.rfind("[")
            group_key = unit_id if cut < 0 else unit_id[:cut]
        msgid = _text_extension(extensions, keys.PO_MSGID) or ""
        variant = plural_text or ""
        group = self._gettext_plural_roots.get(group_key)
        plural = Plural(variant=variant, extensions={keys.GETTEXT_INDEX: index})
        if index != "0" and group is not None:
            group_msgid, group_plural, group_extensions = group
            if not msgid:
                msgid = group_msgid
            if not group_plural.variant and variant:
                self._plural_completion(group_plural, group_extensions, variant)
        else:
            self._gettext_plural_roots[group_key] = (msgid, plural, extensions)
        extensions.setdefault(keys.PO_MSGID, msgid)
        if variant:
            extensions.setdefault(keys.PO_MSGID_PLURAL, variant)
        extensions.setdefault(keys.GETTEXT_INDEX, index)
        extensions.setdefault(keys.PO_ENTRY_INDEX, group_key)
        msgctxt = _text_extension(extensions, keys.PO_MSGCTXT)
        for comment in comments:
            if comment.extensions.get(keys.PO_COMMENT_KIND) == keys.EXTRACTED_COMMENT:
                comment.context_key = msgctxt
        return plural, comments

    def _has_fuzzy_flag(self, extensions: dict) -> bool:
        flags = _text_extension(extensions, keys.FLAGS) or ""
        return any(piece.strip() == "fuzzy" for piece in flags.split(","))

    def _merge_po_comments(self, comments: list[Comment], structured: list[Comment]) -> None:
        if not structured:
            return
        contexts = {comment.context for comment in structured}
        comments[:] = [c for c in comments if c.context not in contexts]
        comments.extend(structured)

    # --- asynchronous -------------------------------------------------------

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units on a worker thread, handed to the event loop in batches."""
        check_projection_switches(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )

        def factory() -> Iterator[ExtractItem]:
            return self.extract(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )

        from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

        return AsyncExtractionBridge(factory, batch_size=_ASYNC_BATCH_SIZE)
