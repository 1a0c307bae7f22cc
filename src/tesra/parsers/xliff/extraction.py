"""The XLIFF 1.2 and 2.x extractor.

The native interchange reader does the parsing and builds the units: plain
ones from its flat records, and those with inline codes, notes, contexts or
unusual attributes from their XML, as the element path below reads them. A
whole document can be built by the engine at once (``read_document``).
What the engine leaves to the host comes as a record and is mapped here: a
gettext plural form (its root learns its plural text from the next form),
and a unit the host's XML parser must judge (nesting or sizes the engine
does not read). Such a unit's XML fragment is parsed here, one unit at a
time, so memory stays bounded by the largest unit. A plural group's member
comes wrapped in a copy of its group, so it is read as it stands in the
file.

A gettext plural's first form learns its plural text from the next form;
it is handed out once that form has been read.

Every road gives one unit the same meaning: a 1.2 unit without a target is
new, and a 1.2 unit whose PO flags say "fuzzy" is a draft, whichever road it
took.
"""

from __future__ import annotations

import codecs
from collections.abc import Callable, Iterator
from typing import Any, Iterable, TYPE_CHECKING

from lxml import etree

from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error, shown
from tesra.core.errors import library_errors
from tesra.core.note_keys import ANNOTATES, TARGET, is_target_note, mark_target_note
from tesra.core.po_keys import PLURAL_GROUP
from tesra.core.records import record
from tesra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TranslationStatus,
    UnitMap,
)
from tesra.parsers.interchange import (
    ExtractItem,
    NativeReader,
    open_native_reader,
)
from tesra.parsers.projection import project_items
from tesra.parsers.tmx.xml_root import root_offset, utf8_from_root
from tesra.parsers.tmx.xml_utils import (
    element_children,
    find_child,
    iterparse_safe,
    local_name,
    read_fragment,
)
from tesra.parsers.xliff.tags import XliffTagParser
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["XliffExtractor", "XliffFileContext", "ExtractItem"]

_ASYNC_BATCH_SIZE = 64
_NATIVE_UNIT_NOTE_PREFIX = "__tesra_native_xliff_unit_note."
_NATIVE_STATUSES = {member.value: member for member in TranslationStatus}
_RECORD_LABEL = "tuple[bool, str, str, union[str, None], list, str, dict, union[bytes, None]]"
_DEFAULT_TAG_SYNTAX = TagSyntax.NATIVE
_DEFAULT_UNSUPPORTED = UnsupportedTagPolicy.ERROR

_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
_CONTEXT_ELEMENTS = "{*}context"  # in any namespace or none
_CONTEXT_GROUP_ELEMENTS = "{*}context-group"
_PO_REFERENCE_GROUP = "po-reference"
_PLURAL_GROUP = "x-gettext-plurals"

_PO_HEADER_KEYS = {
    "x-po-metadata-json": "po_metadata_json",
    "x-po-header-translator-comments": "po_header_translator_comments",
    "x-po-header-extracted-comments": "po_header_extracted_comments",
    "x-po-header-flags": "po_header_flags",
    "x-po-header-previous": "po_header_previous",
}
_UNIT_ELEMENTS = frozenset({"trans-unit", "unit", "segment"})
# Reads of the scan for the PO header: well below the bytes of the inline
# codes a unit may hold, so that it never parses past an oversized one.
_SCAN_READ_BYTES = 1024
# The longest XML declaration a reader takes.
_DECLARATION_BYTES = 65536

_CONTEXT_KEYS = {
    "x-po-msgid": "po_msgid",
    "x-po-msgctxt": "po_msgctxt",
    "x-po-msgid-plural": "po_msgid_plural",
    "x-po-plural-index": "gettext_index",
    "x-po-entry-index": "po_entry_index",
    "x-po-flags": "flags",
    "x-po-references": "references",
    "x-po-previous": "po_previous",
}

_XLIFF12_STATES = {
    "final": TranslationStatus.APPROVED,
    "signed-off": TranslationStatus.REVIEWED,
    "translated": TranslationStatus.TRANSLATED,
    # Not yet done: a translation in one of these is a draft unless approved.
    "new": TranslationStatus.NEW,
    "needs-translation": TranslationStatus.NEW,
    "needs-adaptation": TranslationStatus.NEW,
    "needs-l10n": TranslationStatus.NEW,
}
# Done states an approved translation keeps (any other is approved).
_DONE = (TranslationStatus.TRANSLATED, TranslationStatus.REVIEWED)
# The states of a translation done.
_DONE_STATES = (*_DONE, TranslationStatus.APPROVED)
# Attributes of a unit element that decide what a translator does with it,
# carried as its extensions to be written back.
_UNIT_ATTRIBUTES = (
    ("resname", "xliff_resname"), ("restype", "xliff_restype"), ("translate", "xliff_translate"),
    ("approved", "xliff_approved"),
)
_XLIFF2_STATES = {
    "initial": TranslationStatus.NEW,
    "translated": TranslationStatus.TRANSLATED,
    "reviewed": TranslationStatus.REVIEWED,
    "final": TranslationStatus.APPROVED,
}

@record
class XliffFileContext:
    """The ``file`` element a unit belongs to, and the locales in force."""

    index: int
    original: str
    source_locale: str
    target_locale: str | None
    data_type: str
    tool_name: str | None = None
    tool_version: str | None = None


def _text_list(value: Any) -> tuple[str, ...]:
    if type(value) is not list:
        raise expected_type_error("list", value)
    return tuple(value)


class _ShortReads:
    """A byte stream that gives at most ``_SCAN_READ_BYTES`` a read. Its
    prolog is passed over, but the XML declaration (which names the
    encoding): a processing instruction, comment or document type there
    may be of any length, and the XML library would hold it whole. A UTF-16
    document is handed over as UTF-8 from its first element on."""

    def __init__(self, stream: Any, path: str) -> None:
        self._stream = stream
        self._head = b""
        self._utf8: Iterator[bytes] | None = None
        self._at = 0  # of the UTF-8 piece in ``_head`` handed over so far
        root = root_offset(stream)
        stream.seek(0)
        if root is None:
            if stream.read(2) in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE):
                self._utf8 = utf8_from_root(stream)  # read from the start when first asked
            stream.seek(0)
            return
        first = stream.read(min(root, _DECLARATION_BYTES))
        body = first.removeprefix(codecs.BOM_UTF8)
        if body.startswith(b"<?xml"):
            end = body.find(b"?>")
            if end < 0:  # the engine refuses it too: no reader holds one of this length
                raise ValueError(
                    f"invalid XML in {shown(path)}: XML declaration is longer than {_DECLARATION_BYTES} bytes"
                )
            self._head = first[: len(first) - len(body) + end + 2]
        stream.seek(root)

    def read(self, size: int = -1) -> bytes:
        if self._utf8 is not None:
            if self._at >= len(self._head):
                self._head, self._at = next(self._utf8, b""), 0
            self._at += _SCAN_READ_BYTES
            return self._head[self._at - _SCAN_READ_BYTES : self._at]
        head, self._head = self._head, b""
        return head + self._stream.read(_SCAN_READ_BYTES)


def _decimal(text: str) -> int:
    return int(text.strip(), 10)


def _element_text(element: Any) -> str:
    """All text inside an element, inline codes included."""
    return "".join(element.itertext(tag=etree.Element)) if element is not None else ""


def _location(group: Any) -> str | None:
    """"file:line" of a source location as other tools keep it (a context
    group "po-reference" of a "sourcefile" and a "linenumber" context)."""
    if group.get("name") != _PO_REFERENCE_GROUP:
        return None
    found = {context.get("context-type"): context.text or "" for context in element_children(group, "context")}
    file, line = found.get("sourcefile"), found.get("linenumber")
    if not file:
        return None
    return f"{file}:{line}" if line else file


def _parent_plural_group(element: Any) -> Any | None:
    parent = element.getparent()
    if parent is not None and local_name(parent.tag) == "group" and parent.get("restype") == _PLURAL_GROUP:
        return parent
    return None


def _carries_plural_data(extensions: dict) -> bool:
    """Whether a unit outside a plural group is a plural form by its own PO
    data: an id that merely ends in "[n]" (steps, list items) is a unit of
    its own."""
    return "po_msgid_plural" in extensions or "gettext_index" in extensions


def _form_index(unit_id: str) -> tuple[str, str] | None:
    """(root id, form index digits) of an id like ``root[2]``, or None."""
    open_at = unit_id.rfind("[")
    if open_at < 0 or not unit_id.endswith("]"):
        return None
    digits = unit_id[open_at + 1 : -1]
    if not digits or not all(c.isdigit() for c in digits):
        return None
    return unit_id[:open_at], digits


def _settle_fuzzy_flag(status: TranslationStatus, extensions: dict) -> TranslationStatus:
    """The status of a 1.2 unit whose marks (``approved``, the target's
    ``state``) give ``status``, beside the catalogue flags it carries: the
    marks decide where they say the translation is done, and "fuzzy" then
    leaves the flags (a reviewer approved the unit in another tool, leaving
    the flags as they were); else a fuzzy entry is a draft."""
    flags = extensions.get("flags")
    if type(flags) is not str:
        return status
    pieces = [flag.strip() for flag in flags.split(",")]
    if "fuzzy" not in pieces:
        return status
    if status not in _DONE_STATES:
        return TranslationStatus.DRAFT
    others = ", ".join(flag for flag in pieces if flag and flag != "fuzzy")
    if others:
        extensions["flags"] = others
    else:
        del extensions["flags"]
    return status


class XliffExtractor:
    """Reads an XLIFF 1.2 or 2.x file as (unit id, ``Data``) pairs."""

    __slots__ = (
        "filepath",
        "version",
        "source_locale",
        "target_locale",
        "source_language",
        "target_language",
        "target_locales",
        "target_languages",
        "export_origin",
        "export_timestamp",
        "extensions",
        "tag_parser",
        "_initialized",
        "_native_reader",
        "_gettext_plural_roots",
        "_plural_group_forms",
    )

    def __init__(self, filepath: str) -> None:
        self.filepath = filepath
        self.version = "1.2"
        self.source_locale = None
        self.target_locale = None
        self.source_language = None
        self.target_language = None
        self.target_locales = ()
        self.target_languages = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {"input_format": "xliff"}
        self.tag_parser = XliffTagParser()
        self._initialized = False
        self._native_reader = None
        self._gettext_plural_roots = {}
        self._plural_group_forms: dict[str, int] = {}  # forms read of each group of forms with ids of their own

    def __setattr__(self, name: str, value: Any) -> None:
        check = _ATTRIBUTE_CHECKS.get(name)
        if check is not None:
            check(value)
        object.__setattr__(self, name, value)

    # --- lifecycle ------------------------------------------------------

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = _DEFAULT_TAG_SYNTAX,
        unsupported_tags: UnsupportedTagPolicy = _DEFAULT_UNSUPPORTED,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Iterator[ExtractItem]:
        """The file's units, lazily, projected as asked."""
        _check_options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                       inline_placeholders)
        self._initialize_from_file()
        items = self._extract()
        return project_items(
            items,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=self._native_syntax(),
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = _DEFAULT_TAG_SYNTAX,
        unsupported_tags: UnsupportedTagPolicy = _DEFAULT_UNSUPPORTED,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The same units as an asynchronous iterator; the file is opened by
        the first asynchronous step, on the bridge's worker thread."""
        _check_options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
                       inline_placeholders)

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

    def close(self) -> None:
        reader = self._native_reader
        if reader is not None and not self._reader_closed(reader):
            if reader.close() is not None:
                raise TypeError("the native reader's close must return None")

    @staticmethod
    def _reader_closed(reader: NativeReader) -> bool:
        closed = reader.closed
        if type(closed) is not bool:
            raise expected_type_error("bool", closed)
        return closed

    def _initialize_from_file(self) -> None:
        if self._initialized:
            return
        reader = self._ensure_native_reader()
        self._sync_native_metadata(reader)
        self._read_po_header_extensions()
        self._initialized = True

    def _ensure_native_reader(self) -> NativeReader:
        reader = self._native_reader
        if reader is not None and not self._reader_closed(reader):
            return reader
        reader = open_native_reader(self.filepath, "xliff")
        self._native_reader = reader
        return reader

    def _native_syntax(self) -> TagSyntax:
        version = self.version
        if version.startswith("2.1"):
            return TagSyntax.XLIFF_21
        if version.startswith("2"):
            return TagSyntax.XLIFF_20
        return TagSyntax.XLIFF_12

    def _extract(self) -> Iterator[ExtractItem]:
        reader = self._ensure_native_reader()
        self._sync_native_metadata(reader)
        batches = _iter_unit_batches(reader)
        try:
            native_record = self._native_record
            # A plural root's msgid_plural comes with its next form, and the
            # projection may hand out a copy: so a root still waiting for it
            # is held back until the next record has been mapped.
            held: ExtractItem | None = None
            for batch in batches:
                for item in batch:
                    if type(item) is not tuple:
                        raise expected_type_error(_RECORD_LABEL, item)
                    if len(item) != 2:
                        if len(item) != 8:
                            raise expected_type_error(_RECORD_LABEL, item)
                        item = native_record(item)
                    if held is not None:
                        yield held
                        held = None
                    plural = item[1].plural
                    if plural is not None and not plural.variant:
                        held = item
                    else:
                        yield item
            if held is not None:
                yield held
        finally:
            try:
                batches.close()
            finally:
                self._sync_native_metadata(reader)

    def read_document(
        self, projector: Any, progress: Callable[[int], object] | None, collapse: bool = True
    ) -> tuple[UnitMap, list[str]] | None:
        """The whole file's units as the engine builds them, or None when it
        leaves the file to ``extract``.

        Each unit has its placeholders projected by the native ``projector``
        (when not None) and, with ``collapse``, in a file of one target
        locale its target made its legacy target, as a document read
        through ``extract`` has them;
        the result is (units, ids of the units whose projection failed, for
        the caller's projection to fail on them). The engine declines a file
        with a unit only this reader maps (a gettext plural form, which the
        next form completes, or a unit its XML parser must judge) or with
        several target locales; its reader is closed then, and ``extract``
        opens a new one. ``progress`` is called with each batch's count.
        """
        self._initialize_from_file()
        reader = self._ensure_native_reader()
        data = UnitMap()
        unprojected = reader.read_xliff_document(data, projector, progress, check_bool(collapse))
        if unprojected is None:
            return None
        if type(unprojected) is not list:
            raise expected_type_error("list or None", unprojected)
        self._sync_native_metadata(reader)
        return data, unprojected

    # --- document header ------------------------------------------------

    def _sync_native_metadata(self, reader: NativeReader) -> None:
        version = check_str(reader.version)
        self.version = version
        self.extensions["xliff_version"] = check_str(reader.version)
        self.source_locale = check_optional_str(reader.source_locale)
        self.target_locale = check_optional_str(reader.target_locale)
        self.source_language = check_optional_str(reader.source_language)
        self.target_language = check_optional_str(reader.target_language)
        self.target_locales = _text_list(reader.target_locales)
        self.target_languages = _text_list(reader.target_languages)
        self.export_origin = check_str(reader.export_origin)
        self.export_timestamp = check_str(reader.export_timestamp)
        extensions = reader.extensions
        if type(extensions) is not dict:
            raise expected_type_error("dict", extensions)
        self.extensions.update(extensions)

    def _read_po_header_extensions(self) -> None:
        """The PO header data of the file's first ``header``, when it comes
        before the first unit; the scan stops where that unit starts. The
        parser is fed a little at a time, so that it stops near there: the
        unit itself is the record reader's to read and to judge."""
        with open(self.filepath, "rb") as stream, library_errors(self.filepath):
            for event, element in iterparse_safe(_ShortReads(stream, self.filepath), ("start", "end")):
                name = local_name(element.tag)
                if event == "start":
                    if name in _UNIT_ELEMENTS:
                        return
                elif name == "header":
                    for prop in element.iter(tag=etree.Element):
                        if local_name(prop.tag) != "prop":
                            continue
                        key = _PO_HEADER_KEYS.get(prop.get("prop-type", ""))
                        if key is not None:
                            self.extensions[key] = prop.text or ""
                    return

    # --- native records -------------------------------------------------

    def _native_record(self, item: tuple) -> ExtractItem:
        is_complex, unit_id, source, target, target_pairs, status_name, extensions, xml = item
        if type(extensions) is not dict:
            raise expected_type_error("dict", extensions)
        comments = self._native_unit_comments(extensions)
        if not is_complex:
            status = self._native_status(status_name)
            if self.version[:1] == "1" and "flags" in extensions:
                status = _settle_fuzzy_flag(status, extensions)  # a fuzzy entry's translation too
            targets = {}
            for pair in target_pairs:
                if type(pair) is not tuple or len(pair) != 2 or type(pair[0]) is not str or type(pair[1]) is not str:
                    raise expected_type_error("tuple[str, str]", pair)
                targets[pair[0]] = TargetData(text=pair[1], status=status)
            plural = self._native_gettext_plural(unit_id, source, extensions)
            return unit_id, Data(
                source=source,
                target=target,
                targets=targets,
                plural=plural,
                status=status,
                comments=comments,
                extensions=extensions,
            )
        if xml is None:
            raise ValueError("Native XLIFF parser returned a complex unit without XML")
        data = read_fragment(
            xml, self.filepath, unit_id,
            lambda root: self._fragment_data(root, extensions, target_pairs, comments),
        )
        return unit_id, data

    def _fragment_data(self, root: Any, extensions: dict, target_pairs: list, comments: list) -> Data:
        """The unit of a fragment the native reader could not flatten."""
        v1 = self.version[:1] == "1"
        expected = "trans-unit" if v1 else "segment"
        element = root if local_name(root.tag) == expected else find_child(root, expected)
        if element is None and v1:
            # A member of a plural group, inside its copy of the group.
            group = find_child(root, "group")
            element = None if group is None else find_child(group, expected)
        if element is None:
            raise ValueError("Native XLIFF parser returned an invalid unit fragment")
        context = self._file_context(extensions, target_pairs)
        if v1:
            return self._parse_unit(element, context)[1]
        data = self._parse_v2_segment(element, context)[1]
        data.comments.extend(comments)
        data.extensions.update(extensions)
        return data

    def _file_context(self, extensions: dict, target_pairs: list) -> XliffFileContext:
        index_text = extensions.get("resource_index")
        index = 0 if index_text is None else _decimal(check_str(index_text))
        if target_pairs:
            target_locale = target_pairs[0][0]
        else:
            target_locale = self.target_locale
        return XliffFileContext(
            index=index,
            original=check_str(extensions.get("resource", "")),
            source_locale=self.source_locale or "",
            target_locale=target_locale,
            data_type=check_str(extensions.get("data_type", "")),
        )

    def _native_unit_comments(self, extensions: dict) -> list[Comment]:
        keys = []
        for key in extensions:
            if type(key) is not str:
                raise expected_type_error("str", key)
            if key.startswith(_NATIVE_UNIT_NOTE_PREFIX):
                keys.append((_decimal(key[len(_NATIVE_UNIT_NOTE_PREFIX):]), key))
        if not keys:
            return []
        keys.sort(key=lambda entry: entry[0])
        return [Comment(context=check_str(extensions.pop(key))) for _, key in keys]

    @staticmethod
    def _native_status(name: str) -> TranslationStatus:
        return _NATIVE_STATUSES.get(name, TranslationStatus.UNKNOWN)

    def _native_gettext_plural(self, unit_id: str, source: str, extensions: dict) -> Plural | None:
        if not _carries_plural_data(extensions):
            return None
        form = _form_index(unit_id)
        if form is None:
            return None
        root_id, index = form
        root = self._gettext_plural_roots.get(root_id)
        if root is not None and index != "0":
            msgid, root_plural, root_extensions = root
            if not root_plural.variant:
                root_plural.variant = source
                root_extensions["po_msgid_plural"] = source
            variant = source
        else:
            variant = "" if index == "0" else source
            msgid = source
        plural = Plural(variant=variant, extensions={"gettext_index": index})
        if root is None or index == "0":
            self._gettext_plural_roots[root_id] = (source, plural, extensions)
        setdefault = extensions.setdefault
        setdefault("po_msgid", msgid)
        if variant:
            setdefault("po_msgid_plural", variant)
        setdefault("gettext_index", index)
        setdefault("po_entry_index", root_id)
        return plural

    # --- unit elements --------------------------------------------------

    def _parse_segment(self, element: Any) -> tuple[str, dict, list]:
        if element is None:
            return "", {}, []
        return self.tag_parser.parse_fast(element)

    def _segment_data(
        self, source_element: Any, target_element: Any, status: TranslationStatus,
        context: XliffFileContext,
    ) -> tuple[str, str | None, dict, Tags | None]:
        source_text, source_map, source_parts = self._parse_segment(source_element)
        target_text, target_map, target_parts = self._parse_segment(target_element)
        tags = None
        if source_map or target_map:
            tags = Tags(
                source_tag_map=source_map,
                target_tag_map=target_map,
                source_parts=source_parts,
                target_parts=target_parts,
            )
        targets = {}
        if target_element is not None and context.target_locale is not None:
            target_tags = None
            if target_map or target_parts:
                target_tags = TargetTags(tag_map=target_map, parts=target_parts)
            targets[context.target_locale] = TargetData(
                text=target_text, status=status, tags=target_tags
            )
        target = None if targets or target_element is None else target_text
        return source_text, target, targets, tags

    def _parse_unit(self, unit: Any, context: XliffFileContext) -> ExtractItem:
        source_element = find_child(unit, "source")
        target_element = find_child(unit, "target")
        status = self._status(target_element)
        raw_id = unit.get("id", "")
        unit_id = raw_id or str(context.index)
        source, target, targets, tags = self._segment_data(
            source_element, target_element, status, context
        )
        extensions = self._extensions(unit, context, raw_id)
        approved = unit.get("approved")
        # A translation not approved or in a state not yet done is not to be
        # used yet; an approved one is final whatever its state says.
        if (
            approved != "yes"
            and (approved == "no" or status is TranslationStatus.NEW)
            and (target or any(entry.text for entry in targets.values()))
        ):
            status = TranslationStatus.DRAFT
        elif target_element is not None and approved == "yes" and status not in _DONE:
            status = TranslationStatus.APPROVED
        status = _settle_fuzzy_flag(status, extensions)
        if target_element is not None:
            # A translation's approval is its status, written from it again.
            extensions.pop("xliff_approved", None)
        for entry in targets.values():
            entry.status = status
        unit_status = status
        plural = self._gettext_plural(unit, extensions)
        comments = self._comments(unit)
        if targets and any(map(is_target_note, comments)):
            # A note on the translation is the target's own (a unit in
            # several files, one a language, keeps each language's notes on
            # its target).
            next(iter(targets.values())).comments = [note for note in comments if is_target_note(note)]
            comments = [note for note in comments if not is_target_note(note)]
        return unit_id, Data(
            source=source,
            target=target,
            targets=targets,
            plural=plural,
            tags=tags,
            meta=Meta(),
            status=unit_status,
            comments=comments,
            extensions=extensions,
        )

    def _parse_v2_segment(self, segment: Any, context: XliffFileContext) -> ExtractItem:
        source_element = find_child(segment, "source")
        target_element = find_child(segment, "target")
        status = self._v2_status(segment, False)
        unit = segment.getparent()
        while unit is not None and local_name(unit.tag) != "unit":
            unit = unit.getparent()
        units_id = unit.get("id", "") if unit is not None else ""
        segment_id = segment.get("id", "")
        if segment_id:
            unit_id = f"{units_id}:{segment_id}" if units_id else segment_id
        else:
            unit_id = units_id
        unit_id = unit_id or str(context.index)
        source, target, targets, tags = self._segment_data(
            source_element, target_element, status, context
        )
        if target or any(entry.text for entry in targets.values()):
            status = self._v2_status(segment, True)
            for entry in targets.values():
                entry.status = status
        extensions = self._extensions(segment, context, units_id)
        if segment_id:
            extensions["segment_id"] = segment_id
        extensions["xliff_version"] = self.version
        return unit_id, Data(
            source=source,
            target=target,
            targets=targets,
            tags=tags,
            meta=Meta(),
            status=status,
            comments=self._comments(unit if unit is not None else segment),
            extensions=extensions,
        )

    @staticmethod
    def _status(target: Any) -> TranslationStatus:
        if target is None:
            return TranslationStatus.NEW
        state = (target.get("state") or "").lower()
        if state.startswith("needs-review-"):  # a translation still to be reviewed
            return TranslationStatus.DRAFT
        return _XLIFF12_STATES.get(state, TranslationStatus.UNKNOWN)

    @staticmethod
    def _v2_status(segment: Any, translated: bool = False) -> TranslationStatus:
        """The status of a segment (``translated``: whose target holds text)."""
        named = segment.get("state")
        status = _XLIFF2_STATES.get((named or "initial").lower(), TranslationStatus.UNKNOWN)
        if status is TranslationStatus.NEW and translated:
            # A translation in the initial state is not to be used yet; one
            # of a segment naming no state is of no known state.
            return TranslationStatus.DRAFT if named is not None else TranslationStatus.UNKNOWN
        return status

    @staticmethod
    def _comments(element: Any) -> list[Comment]:
        comments = []
        for note in element_children(element, "note"):
            kind = "translator" if note.get("from") == "po-translator" else "extracted"
            comment = _comment(note.text, kind)
            if note.get(ANNOTATES) == TARGET:
                mark_target_note(comment)
            comments.append(comment)
        group = _parent_plural_group(element)
        if group is not None and element.get("id", "").endswith("[0]"):
            for child in element_children(group):
                name = local_name(child.tag)
                if name == "context-group":
                    for ctx in element_children(child, "context"):
                        if ctx.text and ctx.get("context-type") == "x-po-autocomment":
                            comments.append(_comment(ctx.text, "extracted"))
                elif name == "note" and child.text:
                    comments.append(_comment(child.text, "extracted"))
        return comments

    def _extensions(self, element: Any, context: XliffFileContext, unit_id: str) -> dict:
        extensions = {
            "resource": context.original,
            "resource_index": str(context.index),
            "unit_id": unit_id,
        }
        if context.data_type:
            extensions["data_type"] = context.data_type
        space = element.get(_XML_SPACE)
        # "preserve" is the writers' default and the reader's own way: only
        # another value is carried, to be written back
        if space and space != "preserve":
            extensions["space"] = space
        for attribute, key in _UNIT_ATTRIBUTES:
            value = element.get(attribute)
            if value:
                extensions[key] = value
        previous: list[str] = []
        for node in element.iter(_CONTEXT_ELEMENTS):
            if node.text is None:
                continue
            key = _CONTEXT_KEYS.get(node.get("context-type", ""))
            if key is None:
                continue
            if key == "po_previous":
                previous.append(node.text)
            else:
                extensions[key] = node.text
        if previous:
            extensions["po_previous"] = "\n".join(previous)
        if "references" not in extensions:
            groups = list(element.iter(_CONTEXT_GROUP_ELEMENTS))
            plural_group = _parent_plural_group(element)
            if plural_group is not None:  # the entry's, for each of its forms
                groups[:0] = element_children(plural_group, "context-group")
            locations = [location for group in groups if (location := _location(group))]
            if locations:
                extensions["references"] = ", ".join(locations)
        return extensions

    # --- gettext plural groups ------------------------------------------

    def _gettext_plural(self, unit: Any, extensions: dict) -> Plural | None:
        group = _parent_plural_group(unit)
        unit_id = unit.get("id", "")
        open_at = unit_id.rfind("[")
        suffix = unit_id[open_at + 1 :] if open_at >= 0 else ""
        numbered = suffix.endswith("]") and suffix[:-1].isdigit()
        if group is None and not (numbered and _carries_plural_data(extensions)):
            return None
        index = suffix[:-1] if numbered else "0"
        own_id = False
        if group is not None:
            group_id = group.get("id")
            # A group without an id is named by its forms' ids.
            base_id = group_id if group_id is not None else unit_id[:open_at] if numbered else unit_id
            # A form keeping an id of its own (as some tools write them) is
            # the group's next form: its place in the group is its index.
            own_id = not numbered and group_id is not None
        else:
            base_id = unit_id[:open_at]
        source_text = _element_text(find_child(unit, "source"))
        root = self._gettext_plural_roots.get(base_id)
        if own_id:
            forms = self._plural_group_forms
            position = forms.get(base_id, 0) if root is not None else 0
            forms[base_id] = position + 1
            index = str(position)
            extensions[PLURAL_GROUP] = base_id
        if root is not None and index != "0":
            msgid, root_plural, root_extensions = root
            msgid_plural = extensions.get("po_msgid_plural", source_text)
            if not root_plural.variant:
                root_plural.variant = msgid_plural
                root_extensions["po_msgid_plural"] = msgid_plural
            plural = Plural(variant=msgid_plural, extensions={"gettext_index": index})
        else:
            msgid = extensions.get("po_msgid", source_text)
            if "po_msgid_plural" in extensions:
                msgid_plural = extensions["po_msgid_plural"]
            else:
                msgid_plural = "" if index == "0" else source_text
            plural = Plural(variant=msgid_plural, extensions={"gettext_index": index})
            self._gettext_plural_roots[base_id] = (msgid, plural, extensions)
        setdefault = extensions.setdefault
        setdefault("po_msgid", msgid)
        if msgid_plural:
            setdefault("po_msgid_plural", msgid_plural)
        setdefault("gettext_index", index)
        setdefault("po_entry_index", base_id)
        return plural


def _iter_unit_batches(reader: Any, batch_size: int = 256) -> Iterator[list]:
    """The reader's batches: (unit id, ``Data``) pairs the reader built and
    records for the host to map; the reader is closed on every way out once
    the first batch was asked for."""
    try:
        while True:
            batch = reader.read_xliff_batch(batch_size)
            if type(batch) is not list:
                raise expected_type_error("list", batch)
            if not batch:
                return
            yield batch
    finally:
        reader.close()


def _comment(text: str | None, kind: str) -> Comment:
    return Comment(context=(text or "").strip(), extensions={"po_comment_kind": kind})


def _check_options(include_tags: Any, tag_syntax: Any, unsupported_tags: Any,
                   runtime_placeholders: Any, inline_placeholders: Any) -> None:
    check_bool(include_tags)
    if not isinstance(tag_syntax, TagSyntax):
        raise expected_type_error("TagSyntax", tag_syntax)
    if not isinstance(unsupported_tags, UnsupportedTagPolicy):
        raise expected_type_error("UnsupportedTagPolicy", unsupported_tags)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)


def _typed(expected: str, accepts: Any) -> Any:
    def check(value: Any) -> None:
        if not accepts(value):
            raise expected_type_error(expected, value)
    return check


def _is_text_tuple(value: Any) -> bool:
    return type(value) is tuple and all(type(v) is str for v in value)


_ATTRIBUTE_CHECKS = {
    "filepath": _typed("str", lambda v: type(v) is str),
    "version": _typed("str", lambda v: type(v) is str),
    "source_locale": _typed("str or None", lambda v: v is None or type(v) is str),
    "target_locale": _typed("str or None", lambda v: v is None or type(v) is str),
    "source_language": _typed("str or None", lambda v: v is None or type(v) is str),
    "target_language": _typed("str or None", lambda v: v is None or type(v) is str),
    "target_locales": _typed("tuple[str, ...]", _is_text_tuple),
    "target_languages": _typed("tuple[str, ...]", _is_text_tuple),
    "export_origin": _typed("str", lambda v: type(v) is str),
    "export_timestamp": _typed("str", lambda v: type(v) is str),
    "extensions": _typed("dict", lambda v: type(v) is dict),
    "tag_parser": _typed("XliffTagParser", lambda v: isinstance(v, XliffTagParser)),
    "_initialized": _typed("bool", lambda v: type(v) is bool),
    "_gettext_plural_roots": _typed("dict", lambda v: type(v) is dict),
    "_plural_group_forms": _typed("dict", lambda v: type(v) is dict),
}
