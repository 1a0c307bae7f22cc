"""Gettext PO catalogue export.

Units are read once: singular units become entries, plural variants are
regrouped into the one entry their first variant opened. The header depends
on every header unit, so it is rendered only after all are read; meanwhile
the entries wait. Then the header and the entries are written one at a time
through an atomic output. A document without a selected target locale but
with target locales becomes one catalogue per locale inside a directory.

A document held in memory goes to the engine's catalogue (``_PoCatalogue``),
which builds and renders the entries with the rules below, to the same
bytes, while the header is made here. The engine declines, before anything
is written, what it does not read as the host does (indexes and markers in
other spellings than the common ones) and every fault of the content, whose
message names the unit here; the host writer then writes the document.

A stream read from a TMX or XLIFF file, none of its units taken yet, goes to
the engine too: it reads the file itself, builds each unit as the stream
would and writes the entries to a spool file as it goes, while the header is
made here from what it reports (``_export_file_stream``); it declines before
the target is touched, and the stream is then as it was. Any other stream
stays on the host: the engine could only decline it after spending its
units, so its entries wait in a throw-away SQLite spool (bounded memory);
the pieces of a document split by locale are such streams.
"""

from __future__ import annotations

import importlib
import json
import os
import re
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Protocol, Union

import polib

from tesra.core import po_keys as keys
from tesra.core.checks import check_bool, expected_type_error, path_text, shown, shown_int
from tesra.core.errors import (
    TextRefused, content_error, descriptor_errors, engine_unit_refusal, hold_unit, library_errors,
    refused_text_errors,
)
from tesra.core.po_text import check_po_comment, check_po_string, fit_po_entry
from tesra.core.untranslated import FormsLeftOut
from tesra.data.structure import BaseStructure, Data, PluralCategory, StreamingStructure, TranslationStatus
from tesra.data.targets import (
    StreamingTargetSplit,
    check_extract_item,
    close_iterator,
    iter_items,
    target_status,
    target_text,
)
from tesra.export_projection import prepare_export_document
from tesra.exporters._code_text import shown_source, shown_target, source_numbering
from tesra.io.atomic import (
    AsyncExportCancelled, atomic_output_path, naming_output, raise_if_cancelled, run_cancellable_export,
)
from tesra.io.filenames import FILENAME_COLLISION, TOO_MANY_OUTPUTS, LocaleFilenameError, locale_output_names
from tesra.io.temporaries import temporary_file
from tesra.messages.plural_rules import default_plural_forms, gettext_category_indexes, known_plural_forms

if TYPE_CHECKING:
    import sqlite3

__all__ = ["export_po", "export_po_async"]

Structure = Union[BaseStructure, StreamingStructure]

_SINGULAR_ENTRY = 0
_PLURAL_ENTRY = 1
_MAX_METADATA_BYTES = 16777216
_MAX_METADATA_FIELDS = 4096
_MAX_PO_ENTRY_BYTES = 16777216
_MAX_REPEATED_FIELDS = 65536
_MAX_PLURAL_OUTPUT_FORMS = 256
_MAX_GETTEXT_INDEX = 4294967295
_WRITE_CHUNK_CHARS = 65536
_COPY_CHUNK_BYTES = 1048576
_PLURAL_SUFFIX_PATTERN = re.compile(r"^(.*)\[(\d+)\]$")
_NPLURALS_PATTERN = re.compile(r"^nplurals\s*=\s*([0-9]+)\s*$")
_TESRA_UNIT_ID_COMMENT_PREFIX = keys.UNIT_ID_COMMENT_PREFIX
_MAX_MARKER_ID_BYTES = (_MAX_PO_ENTRY_BYTES - len(_TESRA_UNIT_ID_COMMENT_PREFIX)) // 2

_STRUCTURE_NAME = "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"
_SPOOL_PREFIX = "tesra-po-export-"
_SPOOL_SCHEMA = (
    "PRAGMA locking_mode=EXCLUSIVE",
    "CREATE TABLE entries (sequence INTEGER PRIMARY KEY, group_key TEXT UNIQUE, kind INTEGER NOT NULL, "
    "msgctxt TEXT, msgid TEXT NOT NULL, msgid_plural TEXT NOT NULL, msgstr TEXT NOT NULL, "
    "base_target TEXT NOT NULL, comment TEXT NOT NULL, tcomment TEXT NOT NULL, previous_msgctxt TEXT, "
    "previous_msgid TEXT, previous_msgid_plural TEXT, obsolete INTEGER NOT NULL, unit_id TEXT NOT NULL)",
    "CREATE TABLE flags (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (entry_sequence, position)) WITHOUT ROWID",
    "CREATE TABLE occurrences (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, path TEXT NOT NULL, "
    "line TEXT NOT NULL, PRIMARY KEY (entry_sequence, position)) WITHOUT ROWID",
    "CREATE TABLE plural_forms (entry_sequence INTEGER NOT NULL, form_sequence INTEGER NOT NULL, "
    "gettext_index INTEGER, category TEXT, suffix_index INTEGER, target TEXT NOT NULL, "
    "PRIMARY KEY (entry_sequence, form_sequence)) WITHOUT ROWID",
    # The (msgctxt, msgid) of every message written, as JSON.
    "CREATE TABLE message_keys (key TEXT PRIMARY KEY) WITHOUT ROWID",
)
_TRUE_TEXTS = frozenset(("1", "on", "true", "yes"))
_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\\": "\\", '"': '"'}
_HEX_WIDTHS = {"x": 2, "u": 4, "U": 8}


class _Closable(Protocol):
    def close(self) -> None: ...


# -- splitters and sizes -------------------------------------------------------------


def _iter_lines(text: str) -> Iterator[str]:
    """Lines cut at line feeds, one trailing carriage return of each dropped."""
    start = 0
    while True:
        end = text.find("\n", start)
        piece = text[start:] if end < 0 else text[start:end]
        yield piece[:-1] if piece.endswith("\r") else piece
        if end < 0:
            return
        start = end + 1


_LINE_ENDS = re.compile(r"\r\n?|\n")


def _comment_text(text: str) -> str:
    """A comment with LF between its lines: readers end a line at CR LF and
    at a lone CR too, so one left inside a comment line would break it."""
    return _LINE_ENDS.sub("\n", text) if "\r" in text else text


def _iter_delimited(text: str, delimiter: str = ",") -> Iterator[str]:
    start = 0
    while True:
        end = text.find(delimiter, start)
        if end < 0:
            yield text[start:]
            return
        yield text[start:end]
        start = end + 1


def _utf8_size(value: str) -> int:
    if value.isascii():  # the common case, without building the bytes
        return len(value)
    return len(value.encode("utf-8"))


# Characters XML 1.0 cannot hold: controls other than tab, line feed and
# carriage return, surrogates, U+FFFE and U+FFFF (named one by one: the
# complement of the allowed ranges costs milliseconds to compile).
_NOT_XML_1_0 = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _is_xml_1_0(value: str) -> bool:
    return _NOT_XML_1_0.search(value) is None


def _validate_field(value: str, field_name: str) -> None:
    if _utf8_size(value) > _MAX_PO_ENTRY_BYTES:
        raise TextRefused(f"PO {field_name} exceeds the {_MAX_PO_ENTRY_BYTES}-byte rendering limit")


# -- entry validation ----------------------------------------------------------------


def _entry_optional_text(entry: object, attribute: str) -> str | None:
    value = getattr(entry, attribute, None)
    if value is not None and not isinstance(value, str):
        raise TypeError(f"PO entry field {shown(attribute)} must be a string or None")
    return value


def _entry_optional_fields(entry: object) -> tuple[str | None, ...]:
    return tuple(
        _entry_optional_text(entry, name)
        for name in ("msgctxt", "previous_msgctxt", "previous_msgid", "previous_msgid_plural")
    )


def _validate_entry(entry: polib.POEntry, *, optional_fields: Sequence[str | None] | None = None) -> None:
    if len(entry.flags) > _MAX_REPEATED_FIELDS:
        raise TextRefused(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-flag limit")
    if len(entry.occurrences) > _MAX_REPEATED_FIELDS:
        raise TextRefused(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-reference limit")
    if optional_fields is None:
        optional_fields = _entry_optional_fields(entry)
    texts = [value or "" for value in optional_fields]
    texts += (entry.msgid or "", entry.msgid_plural or "", entry.msgstr or "", entry.comment or "", entry.tcomment or "")
    texts += entry.msgstr_plural.values()
    texts += entry.flags
    for path, line in entry.occurrences:
        texts += (path, str(line))
    # A character takes at most four UTF-8 bytes: most entries are far below
    # the limit and need no exact count.
    if 4 * sum(map(len, texts)) <= _MAX_PO_ENTRY_BYTES:
        return
    total = sum(map(_utf8_size, texts))
    if total > _MAX_PO_ENTRY_BYTES:
        raise TextRefused(f"PO entry exceeds the {_MAX_PO_ENTRY_BYTES}-byte rendering limit")


_OPTIONAL_FIELD_NAMES = ("msgctxt", "previous msgctxt", "previous msgid", "previous msgid_plural")


def _check_carried(entry: polib.POEntry, optional_fields: Sequence[str | None] | None = None) -> None:
    """Refuse an entry holding a text the catalogue cannot carry (told with
    the unit in hand)."""
    if optional_fields is None:
        optional_fields = _entry_optional_fields(entry)
    for value, name in zip(optional_fields, _OPTIONAL_FIELD_NAMES):
        if value is not None:
            check_po_string(value, name)
    check_po_string(entry.msgid, "msgid")
    check_po_string(entry.msgid_plural, "msgid_plural")
    check_po_string(entry.msgstr, "msgstr")
    for value in entry.msgstr_plural.values():
        check_po_string(value, "msgstr")
    check_po_comment(entry.tcomment, "translator comment")
    check_po_comment(entry.comment, "extracted comment")
    for flag in entry.flags:
        check_po_comment(flag, "flag")
    for path, line in entry.occurrences:
        check_po_comment(f"{path}:{line}", "reference")


def _decode_po_literal(literal: str) -> str:
    if len(literal) < 2 or literal[0] != '"' or literal[-1] != '"':
        raise ValueError(f"Invalid previous PO string literal: {shown(literal)}")
    body = literal[1:-1]
    out: list[str] = []
    index, length = 0, len(body)
    while index < length:
        character = body[index]
        if character != "\\":
            out.append(character)
            index += 1
            continue
        if index + 1 >= length:
            raise ValueError("Previous PO string ends with an escape prefix")
        marker = body[index + 1]
        index += 2
        if marker in _ESCAPES:
            out.append(_ESCAPES[marker])
        elif "0" <= marker <= "7":
            digits = marker
            while len(digits) < 3 and index < length and "0" <= body[index] <= "7":
                digits += body[index]
                index += 1
            out.append(chr(int(digits, 8)))
        elif marker in _HEX_WIDTHS:
            taken = body[index : index + _HEX_WIDTHS[marker]]
            # A code point past U+10FFFF is no character either.
            if (
                len(taken) < _HEX_WIDTHS[marker]
                or any(c not in "0123456789abcdefABCDEF" for c in taken)
                or int(taken, 16) > 0x10FFFF
            ):
                raise ValueError(f"Invalid previous PO hexadecimal escape: \\{marker}{taken}")
            out.append(chr(int(taken, 16)))
            index += len(taken)
        else:
            out.append(marker)
    return "".join(out)


# -- plural index rules --------------------------------------------------------------


def _explicit_gettext_index(unit_id: str, unit: Data) -> int | None:
    raw = None
    if unit.plural is not None:
        raw = unit.plural.extensions.get(keys.GETTEXT_INDEX)
    if raw is None:
        raw = unit.extensions.get(keys.GETTEXT_INDEX)
    if raw is None:
        return None
    if not isinstance(raw, str):
        raise expected_type_error("str", raw)
    # ASCII digits only: int() would take blanks around them and the digits
    # of other scripts too, which no catalogue's reader takes for an index.
    # (Past a few thousand digits int() refuses; such an index is too big anyway.)
    if not (raw.isascii() and raw.isdigit() and len(raw) <= 4000):
        # Told with the catalogue's file and the unit, which the user mends.
        raise TextRefused(f"Invalid gettext plural index: {shown(raw)}", unit_id)
    number = int(raw)
    if not 0 <= number <= _MAX_GETTEXT_INDEX:
        raise TextRefused(
            f"Gettext plural index must be between 0 and {_MAX_GETTEXT_INDEX}, got {shown_int(number)}", unit_id
        )
    return number


def _plural_suffix(unit_id: str) -> tuple[str, int] | None:
    if "\n" in unit_id:
        return None
    match = _PLURAL_SUFFIX_PATTERN.match(unit_id)
    if match is None:
        return None
    digits = match.group(2)
    # int() refuses texts of more than a few thousand digits; such an index is too big anyway.
    value = int(digits) if len(digits) <= 4000 else None
    if value is None or value > _MAX_GETTEXT_INDEX:
        shown_value = shown_int(value) if value is not None else f"an integer of {len(digits)} digits"
        raise TextRefused(f"Gettext plural index must not exceed {_MAX_GETTEXT_INDEX}, got {shown_value}", unit_id)
    return match.group(1), value


def _gettext_nplurals(plural_forms: str | None) -> int | None:
    if not plural_forms:
        return None
    for piece in _iter_delimited(plural_forms, ";"):
        match = _NPLURALS_PATTERN.match(piece.strip())
        if match is not None:
            digits = match.group(1).lstrip("0")
            # A count gettext cannot hold is told as one past its limit:
            # int() refuses texts of a few thousand digits.
            return int(digits or "0") if len(digits) <= 10 else _MAX_GETTEXT_INDEX + 1
    return None


# -- entry mapping -------------------------------------------------------------------


def _extension_alias(extensions: Mapping, names: Iterable[str]) -> str | None:
    for name in names:
        value = extensions.get(name)
        if value is not None:
            if not isinstance(value, str):
                raise expected_type_error("str", value)
            return value
    return None


def _extension_text(extensions: Mapping, name: str) -> str | None:
    return _extension_alias(extensions, (name,))


def _extension_bool(extensions: Mapping, *names: str) -> bool:
    value = _extension_alias(extensions, names)
    return value is not None and value.strip().casefold() in _TRUE_TEXTS


def _append_line_block(existing: str, value: str) -> str:
    return value if not existing else f"{existing}\n{value}"


def _parse_unit_id(unit_id: str) -> tuple[str | None, str]:
    context, separator, msgid = unit_id.partition("\x04")
    return (context, msgid) if separator else (None, unit_id)


def _find_context_key(unit: Data) -> str | None:
    for comment in unit.comments:
        if comment.context_key is not None:
            return comment.context_key
    return None


def _apply_comments(entry: polib.POEntry, unit: Data) -> None:
    if len(unit.comments) > _MAX_REPEATED_FIELDS:
        raise TextRefused(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-comment limit")
    translator: list[str] = []
    extracted: list[str] = []
    for comment in unit.comments:
        kind = _extension_text(comment.extensions, keys.PO_COMMENT_KIND)
        (translator if kind == keys.TRANSLATOR_COMMENT else extracted).append(comment.context)
    if translator:
        entry.tcomment = _comment_text("\n".join(translator))
    if extracted:
        entry.comment = _comment_text("\n".join(extracted))


# States whose translation, when it holds text, is not to be used yet.
_NOT_DONE = (TranslationStatus.NEW, TranslationStatus.REJECTED)


def _written_fuzzy(unit: Data, target_locale: str | None, translation: str) -> bool:
    """Whether the unit's translation ``translation`` is written fuzzy: one
    that is not translated, reviewed or approved is never written active (a
    draft; a new or rejected one that holds text). A plural is fuzzy when
    any of its forms is."""
    status = target_status(unit, target_locale)
    return status is TranslationStatus.DRAFT or (bool(translation) and status in _NOT_DONE)


def _apply_flags(entry: polib.POEntry, unit: Data, target_locale: str | None) -> None:
    flags = ["fuzzy"] if _written_fuzzy(unit, target_locale, entry.msgstr) else []
    raw = _extension_text(unit.extensions, keys.FLAGS)
    if raw:
        # A flag line ends where any line does: a line end separates flags.
        for piece in _iter_delimited(_LINE_ENDS.sub(",", raw)):
            flag = piece.strip()
            if flag and flag != "fuzzy":
                if len(flags) >= _MAX_REPEATED_FIELDS:
                    raise TextRefused(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-flag limit")
                flags.append(flag)
    entry.flags = flags


def _apply_occurrences(entry: polib.POEntry, unit: Data) -> None:
    raw = _extension_text(unit.extensions, keys.REFERENCES)
    if not raw:
        return
    occurrences: list[tuple[str, str]] = []
    for piece in _iter_delimited(raw):
        reference = piece.strip()
        if not reference:
            continue
        if len(occurrences) >= _MAX_REPEATED_FIELDS:
            raise TextRefused(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-reference limit")
        # References are separated by blanks on their line; a line end
        # inside one would end the line.
        reference = _LINE_ENDS.sub(" ", reference)
        path, colon, line = reference.rpartition(":")
        occurrences.append((path, line) if colon else (reference, ""))
    entry.occurrences = occurrences


def _set_previous(entry: polib.POEntry, field: str, value: str, *, append: bool) -> None:
    attribute = {"msgctxt": "previous_msgctxt", "msgid": "previous_msgid", "msgid_plural": "previous_msgid_plural"}
    name = attribute.get(field)
    if name is None:
        return
    setattr(entry, name, (getattr(entry, name) or "") + value if append else value)


def _apply_previous(entry: polib.POEntry, raw_previous: str) -> None:
    if not raw_previous:
        return
    _validate_field(raw_previous, "previous fields")
    current: str | None = None
    for number, line in enumerate(_iter_lines(raw_previous), 1):
        if number > _MAX_REPEATED_FIELDS:
            raise TextRefused(f"PO entry exceeds the {_MAX_REPEATED_FIELDS}-previous-line limit")
        line = line.strip()
        for keyword in ("msgctxt", "msgid_plural", "msgid"):
            if line.startswith(keyword + " "):
                _set_previous(entry, keyword, _decode_po_literal(line[len(keyword) + 1 :].strip()), append=False)
                current = keyword
                break
        else:
            if line.startswith('"') and current is not None:
                _set_previous(entry, current, _decode_po_literal(line), append=True)


def _marker_unit_id(unit_id: str, unit: Data) -> str:
    """The unit id an entry stands for: the one recorded on the unit, else
    its own (a plural variant's without its form suffix)."""
    recorded = _extension_text(unit.extensions, keys.TESRA_UNIT_ID)
    if recorded is not None:
        return recorded
    if unit.plural is not None:
        suffix = _plural_suffix(unit_id)
        # A first form named with its index keeps it: the catalogue's reader
        # names the later forms by the same root.
        if suffix is not None and suffix[1] != 0:
            return suffix[0]
    return unit_id


def _unit_id_marker(unit_id: str, prefix: str = _TESRA_UNIT_ID_COMMENT_PREFIX) -> str:
    encoded = unit_id.encode("utf-8")
    if len(encoded) > _MAX_MARKER_ID_BYTES:
        raise TextRefused(f"PO unit ID exceeds the {_MAX_MARKER_ID_BYTES}-byte marker limit")
    return prefix + encoded.hex()


def _apply_unit_id_marker(entry: polib.POEntry, unit_id: str, unit: Data) -> None:
    from_catalogue = (
        _extension_text(unit.extensions, keys.TESRA_UNIT_ID) is None
        and _extension_text(unit.extensions, keys.PO_MSGID) is not None
    )
    if from_catalogue and unit.plural is None:
        return
    recorded = _marker_unit_id(unit_id, unit)
    # A plural's forms named as XLIFF names them (by index, or each by an id
    # of its own) do not come back by themselves.
    if from_catalogue and not (recorded.endswith("[0]") or keys.PLURAL_GROUP in unit.extensions):
        return
    own_ids = keys.PLURAL_GROUP in unit.extensions  # each form's id is recorded, in order
    if entry.msgctxt is None and entry.msgid and _is_xml_1_0(entry.msgid) and recorded == entry.msgid and not own_ids:
        return
    entry.comment = _append_line_block(entry.comment, _unit_id_marker(recorded))
    group = _extension_text(unit.extensions, keys.PLURAL_GROUP)
    if group is not None and unit.plural is not None:  # so that the group is written again
        entry.comment = _append_line_block(entry.comment, _unit_id_marker(group, keys.PLURAL_GROUP_COMMENT_PREFIX))


def _build_entry(
    unit_id: str, unit: Data, *, identity_unit_id: str | None = None, target_locale: str | None = None
) -> polib.POEntry:
    context, msgid_part = _parse_unit_id(unit_id)
    extensions = unit.extensions
    po_msgctxt = _extension_text(extensions, keys.PO_MSGCTXT)
    msgctxt = po_msgctxt if po_msgctxt is not None else context
    msgid = _extension_text(extensions, keys.PO_MSGID)
    if msgid is None:
        msgid = msgid_part if context is not None else shown_source(unit)
    context_key = _find_context_key(unit)
    if context_key is not None:
        msgctxt = context_key
    entry = polib.POEntry(msgid=msgid, msgstr=_unit_target(unit, target_locale), msgctxt=msgctxt)
    _apply_comments(entry, unit)
    _apply_flags(entry, unit, target_locale)
    _apply_occurrences(entry, unit)
    _apply_previous(entry, _extension_text(extensions, keys.PO_PREVIOUS) or "")
    entry.obsolete = _extension_bool(extensions, keys.PO_OBSOLETE, keys.OBSOLETE)
    _apply_unit_id_marker(entry, identity_unit_id or unit_id, unit)
    # Checked against the size limit once its context claim and plural
    # variants have settled it (as it is spooled, and as it is rendered).
    return entry


# -- header --------------------------------------------------------------------------


def _metadata_too_big() -> ValueError:
    return ValueError(f"PO metadata exceeds the {_MAX_METADATA_BYTES}-byte limit")


def _too_many_fields() -> ValueError:
    return ValueError(f"PO metadata exceeds the {_MAX_METADATA_FIELDS}-field limit")


def _validate_metadata(metadata: Mapping[str, str]) -> None:
    if len(metadata) > _MAX_METADATA_FIELDS:
        raise _too_many_fields()
    total = 0
    for key, value in metadata.items():
        total += _utf8_size(key) + _utf8_size(value)
        if total > _MAX_METADATA_BYTES:
            raise _metadata_too_big()


def _metadata_from_extensions(extensions: Mapping) -> dict[str, str]:
    text = _extension_alias(extensions, keys.PO_METADATA_JSON)
    if not text:
        return {}
    if _utf8_size(text) > _MAX_METADATA_BYTES:
        raise _metadata_too_big()
    try:
        parsed = json.loads(text)
    except (ValueError, RecursionError):
        return {}
    if not isinstance(parsed, dict):
        return {}
    metadata: dict[str, str] = {}
    for key, value in parsed.items():
        if isinstance(value, str):
            if len(metadata) >= _MAX_METADATA_FIELDS:
                raise _too_many_fields()
            metadata[key] = value
    _validate_metadata(metadata)
    return metadata


def _is_gettext_header(unit: Data) -> bool:
    return _extension_text(unit.extensions, keys.XLIFF_RESTYPE) == keys.GETTEXT_HEADER_RESTYPE


def _gettext_header_metadata(unit: Data, target_locale: str | None) -> dict[str, str]:
    text = target_text(unit, target_locale) or unit.source
    if _utf8_size(text) > _MAX_METADATA_BYTES:
        raise _metadata_too_big()
    metadata: dict[str, str] = {}
    for line in _iter_lines(text):
        key, colon, value = line.partition(":")
        if not colon:
            continue
        if len(metadata) >= _MAX_METADATA_FIELDS:
            raise _too_many_fields()
        # a field given twice counts with its first value, as the catalogue's readers take it
        metadata.setdefault(key.strip(), value.strip())
    _validate_metadata(metadata)
    return metadata


def _set_plural_forms(metadata: dict[str, str], locale: str) -> None:
    """The locale's plural rule where the header has none and the rule is
    known; a locale of unknown rule is left to the default rule."""
    if "Plural-Forms" not in metadata:
        rule = known_plural_forms(locale)
        if rule is not None:
            metadata["Plural-Forms"] = rule


# The word a file's header uses for a tool it does not name ("unknown
# unknown"), and the reader's own word for a header without one: an origin
# ("<tool> <version>") opening with either names no generator, whatever
# version follows.
_NO_TOOL_WORDS = frozenset({"unknown", "unknown_origin"})


def _names_a_tool(origin: object) -> bool:
    if type(origin) is not str:
        return False
    words = origin.split(maxsplit=1)
    return bool(words) and words[0].lower() not in _NO_TOOL_WORDS


def _build_metadata(document: Structure) -> dict[str, str]:
    own = _metadata_from_extensions(document.extensions)
    metadata = dict(own)
    metadata["Content-Type"] = "text/plain; charset=UTF-8"
    metadata["Content-Transfer-Encoding"] = "8bit"
    locale = document.target_locale
    if locale:
        metadata["Language"] = locale
        if not own:
            # A catalogue's own header without the field is settled once its
            # entries are known (_settle_header).
            _set_plural_forms(metadata, locale)
    if not own and _names_a_tool(document.export_origin):
        metadata["X-Generator"] = document.export_origin
    _validate_metadata(metadata)
    return metadata


def _header_flags(raw_flags: str) -> list[str]:
    flags: list[str] = []
    if not raw_flags:
        return flags
    for line in _iter_lines(_comment_text(raw_flags)):
        flag = line.strip()
        if not flag:
            continue
        if len(flags) >= _MAX_REPEATED_FIELDS:
            raise ValueError(f"PO header exceeds the {_MAX_REPEATED_FIELDS}-flag limit")
        flags.append(flag)
    return flags


class _HeaderState:
    __slots__ = ("metadata", "preserve_gettext_indexes", "translator_comments", "extracted_comments", "flags", "previous")

    def __init__(
        self,
        metadata: dict[str, str],
        preserve_gettext_indexes: bool,
        translator_comments: str,
        extracted_comments: str,
        flags: str,
        previous: str,
    ) -> None:
        self.metadata = metadata
        self.preserve_gettext_indexes = preserve_gettext_indexes
        self.translator_comments = translator_comments
        self.extracted_comments = extracted_comments
        self.flags = flags
        self.previous = previous

    @classmethod
    def from_document(cls, document: Structure) -> _HeaderState:
        extensions = document.extensions
        own = _metadata_from_extensions(extensions)
        return cls(
            _build_metadata(document),
            "Plural-Forms" in own,
            _extension_alias(extensions, keys.PO_HEADER_TRANSLATOR_COMMENTS) or "",
            _extension_alias(extensions, keys.PO_HEADER_EXTRACTED_COMMENTS) or "",
            _extension_alias(extensions, keys.PO_HEADER_FLAGS) or "",
            _extension_alias(extensions, keys.PO_HEADER_PREVIOUS) or "",
        )

    def merge_gettext_header(self, unit: Data, target_locale: str | None) -> None:
        fields = _gettext_header_metadata(unit, target_locale)
        self.metadata.update(fields)
        if "Plural-Forms" in fields:
            self.preserve_gettext_indexes = True
        for comment in unit.comments:
            if _extension_text(comment.extensions, keys.PO_COMMENT_KIND) == keys.TRANSLATOR_COMMENT:
                self.translator_comments = _append_line_block(self.translator_comments, comment.context)
            else:
                self.extracted_comments = _append_line_block(self.extracted_comments, comment.context)
        unit_flags = _extension_text(unit.extensions, keys.FLAGS) or ""
        if target_status(unit, target_locale) is TranslationStatus.DRAFT:
            self.flags = _append_line_block(self.flags, "fuzzy")
        if unit_flags:
            self.flags = _append_line_block(self.flags, unit_flags)
        previous = _extension_text(unit.extensions, keys.PO_PREVIOUS) or ""
        if previous:
            self.previous = _append_line_block(self.previous, previous)
        _validate_metadata(self.metadata)


def _check_header_carried(header: _HeaderState) -> None:
    for key, value in header.metadata.items():
        check_po_string(key, "header field")
        check_po_string(value, "header field")
    check_po_comment(header.translator_comments, "header comment")
    check_po_comment(header.extracted_comments, "header comment")
    check_po_comment(header.flags, "header flag")


# Every character a catalogue's reader may end a header field at (str.splitlines's).
_LINE_BREAK_CLASS = "[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]"
_HEADER_LINE_BREAKS = re.compile(_LINE_BREAK_CLASS + "+")


def _one_line(text: str) -> str:
    """A header key or value on one line: a field ends at a line break, so
    one inside it (a tool's name, a field of the input) would start further
    fields (another charset, another Plural-Forms); each run becomes a space."""
    return _HEADER_LINE_BREAKS.sub(" ", text)


def _render_header(header: _HeaderState) -> str:
    _validate_metadata(header.metadata)
    _check_header_carried(header)
    catalogue = polib.POFile(wrapwidth=78)
    catalogue.metadata = {_one_line(key): _one_line(value) for key, value in header.metadata.items()}
    entry = catalogue.metadata_as_entry()
    entry.tcomment = _comment_text(header.translator_comments)
    entry.comment = _comment_text(header.extracted_comments)
    entry.flags = _header_flags(header.flags)
    _apply_previous(entry, header.previous)
    _check_carried(entry)  # its previous fields, decoded
    _validate_entry(entry)
    return fit_po_entry(_render_folded(entry))


# -- spool ---------------------------------------------------------------------------


def _iter_flag_rows(entry_sequence: int, flags: Iterable[object]) -> Iterator[tuple[int, int, str]]:
    for position, flag in enumerate(flags):
        if not isinstance(flag, str):
            raise expected_type_error("str", flag)
        yield entry_sequence, position, flag


def _iter_occurrence_rows(entry_sequence: int, occurrences: Iterable[object]) -> Iterator[tuple[int, int, str, str]]:
    for position, reference in enumerate(occurrences):
        if not (
            isinstance(reference, tuple)
            and len(reference) == 2
            and isinstance(reference[0], str)
            and isinstance(reference[1], str)
        ):
            raise expected_type_error("tuple[str, str]", reference)
        yield entry_sequence, position, reference[0], reference[1]


def _unit_target(unit: Data, locale: str | None) -> str:
    """The unit's translation as its entry shows it (``shown_target``)."""
    text = target_text(unit, locale) or ""
    if text and (unit.tags is not None or unit.targets):
        return shown_target(unit, locale, text)
    return text


def _claim_message_key(entry: polib.POEntry, unit_id: str, take_key: Callable[[str | None, str], bool]) -> None:
    """A compiler keeps one message per (msgctxt, msgid), and the header
    holds the empty msgid: an entry whose key an earlier one took gets
    its unit id as context, and an id marker, so that both translations
    survive and it reads back under that id."""
    if entry.obsolete or take_key(entry.msgctxt, entry.msgid):
        return
    context, number = unit_id, 2
    while not take_key(context, entry.msgid):
        context, number = f"{unit_id}#{number}", number + 1
    entry.msgctxt = context
    marker = _unit_id_marker(unit_id)
    if marker not in entry.comment.split("\n"):
        entry.comment = _append_line_block(entry.comment, marker)


def _plural_source(unit: Data) -> str:
    """The msgid_plural a plural variant brings."""
    if keys.PO_MSGID_PLURAL in unit.extensions:
        source = unit.extensions[keys.PO_MSGID_PLURAL]
    else:
        source = unit.plural.variant if unit.plural is not None else ""
    if not isinstance(source, str):
        raise expected_type_error("str", source)
    _validate_field(source, "plural source")
    check_po_string(source, "msgid_plural")
    return source


_FormRow = tuple[Union[int, None], Union[str, None], Union[int, None], str]


def _form_row(unit_id: str, unit: Data, target: str) -> _FormRow:
    """What places one plural variant: its explicit index, its category, its id's [N] suffix."""
    explicit = _explicit_gettext_index(unit_id, unit)
    category = unit.plural.category if unit.plural is not None else None
    suffix = _plural_suffix(unit_id)
    return explicit, None if category is None else str(category), None if suffix is None else suffix[1], target


def _placed_index(row: _FormRow) -> int:
    """The highest index a form's own number may place it at (its explicit
    index, else its id's suffix; -1 for none): a category places a form
    within its rule's forms."""
    explicit, _, suffix_index, _ = row
    number = explicit if explicit is not None else suffix_index
    return -1 if number is None else number


def _repeated_index(index: int, unit_id: str) -> TextRefused:
    """Two forms of one entry at one index: one translation would replace
    the other."""
    return TextRefused(f"Gettext plural index {index} is given to another form of the same entry", unit_id)


def _plural_translations(
    rows: Iterable[_FormRow],
    category_indexes: Mapping[PluralCategory, int],
    nplurals: int | None,
    cancellation: Any,
    left_out: list[str] | None = None,
) -> dict[int, str]:
    """The forms of a plural entry at their gettext indexes. ``left_out``
    takes the category of each form of the language's rule the entry's
    forms neither give nor fill, where another form holds text (``_left_out``)."""
    # Every form lands at its own index. Only the opening variant, when
    # nothing places it, falls back to index 0.
    translations: dict[int, str] = {}
    for index in category_indexes.values():
        if nplurals is None or index < nplurals:
            translations[index] = ""
    if len(translations) > _MAX_PLURAL_OUTPUT_FORMS:
        raise _too_many_forms()
    size = 0
    # The forms the entry holds by their own numbers, and whether a category placed any.
    held = 0
    given: set[int] = set()
    by_category = False
    # The text of the form named "other", which a rule of whole counts may
    # have no form for (Russian's): what a category left out takes.
    other: str | None = None
    categorised: set[int] = set()  # the forms a category placed
    for position, (explicit, category, suffix_index, target) in enumerate(rows):
        raise_if_cancelled(cancellation)
        if other is None and category == PluralCategory.OTHER:
            other = target
        index = explicit
        # Placed by its category; or of a category the rule has no form for
        # (Russian's "other", of fractions).
        placed_by_category = unplaced_category = False
        if index is None and category is not None:
            index = category_indexes.get(PluralCategory(category))
            # A category places a form among the declared forms only: the
            # count is widened for the forms' own numbers, not for categories.
            if index is not None and nplurals is not None and index >= nplurals:
                continue
            placed_by_category, unplaced_category = index is not None, index is None
            by_category = by_category or placed_by_category
        if index is None:
            index = suffix_index
        if index is None and position == 0:
            index = 0
        if index is None:
            continue
        # Such a form keeps to its own number only where no category placed
        # a form: it would replace that category's text with its own.
        if unplaced_category and index in categorised:
            continue
        if placed_by_category:
            categorised.add(index)
        if index not in translations and len(translations) >= _MAX_PLURAL_OUTPUT_FORMS:
            raise _too_many_forms()
        size += _utf8_size(target) - _utf8_size(translations.get(index, ""))
        if size > _MAX_PO_ENTRY_BYTES:
            raise TextRefused(f"PO plural translations exceed the {_MAX_PO_ENTRY_BYTES}-byte rendering limit")
        translations[index] = target
        held = max(held, index + 1)
        given.add(index)
    # Every form from msgstr[0] to the highest is written (a missing one
    # empty): compilers take the forms in that order only, and refuse an
    # entry with fewer forms than the header declares.
    count = max(max(translations, default=0) + 1, nplurals or 0)
    if count > _MAX_PLURAL_OUTPUT_FORMS:
        raise _too_many_forms()
    written = {index: translations.get(index, "") for index in range(count)}
    rule_forms = sum(1 for index in category_indexes.values() if nplurals is None or index < nplurals)
    if 2 <= held < rule_forms and not by_category:
        _fill_forms_by_category(written, held, category_indexes.get(PluralCategory.ONE), rule_forms)
    else:
        if other is None and category_indexes.get(PluralCategory.OTHER) in given:
            other = written[category_indexes[PluralCategory.OTHER]]
        _fill_missing_forms(written, given, other, rule_forms)
        if other is None and left_out is not None:
            left_out.extend(_left_out(written, given, category_indexes, rule_forms))
    return written


def _left_out(forms: dict[int, str], given: set[int], category_indexes: Mapping[PluralCategory, int],
              rule_forms: int) -> list[str]:
    """The categories of the language's rule (its first ``rule_forms``
    forms) that no form of a translated entry was ``given``: each such form
    is empty, and every count of its category would show the source text
    beside the translated forms. None where the entry is untranslated."""
    if not any(forms[index] for index in given if index in forms):
        return []
    names = {index: category.value for category, index in category_indexes.items()}
    return [names.get(index, str(index)) for index in range(rule_forms) if index not in given]


def _written_left_out(entry: polib.POEntry, unit_id: str, categories: list[str], noted: Any) -> None:
    """``entry``, whose translation lacks a form of each of ``categories``,
    made fuzzy (gettext then uses none of its forms, which stay for the
    translator to finish), and noted in ``noted`` (None: not told)."""
    if not categories:
        return
    if "fuzzy" not in entry.flags:
        entry.flags.insert(0, "fuzzy")
    if noted is not None:
        noted.note(unit_id, ", ".join(categories))


def _fill_forms_by_category(forms: dict[int, str], held: int, one: int | None, rule_forms: int) -> None:
    """The forms of the language's rule, the first ``rule_forms`` (its
    category "one" at ``one``), from the ``held`` forms an entry holds
    numbered for a rule of fewer forms the document does not carry: read as
    gettext reads forms without a rule, the first is the singular and the
    last every other count, so "one" takes the first and every other
    category the last. Left at their numbers, the rule's later forms would
    be empty: counts the translator wrote a form for would show the source
    text. (An entry of one form holds no plural to give them.)"""
    singular, plural = forms[0], forms[held - 1]
    for index in range(rule_forms):
        forms[index] = singular if index == one else plural


def _fill_missing_forms(forms: dict[int, str], given: set[int], other: str | None, rule_forms: int) -> None:
    """A form of the language's rule, among the first ``rule_forms``, that
    the entry was not ``given`` takes the text of its "other" form
    (``other``; None where it has none). A group placed by category that
    leaves a category out ("one" and "other" under a rule that has "many"
    too) would otherwise have that form empty, and every count of the
    category would show the source text; "other" is the form CLDR gives
    every count no other category takes. Without one the forms stay."""
    if other is None:
        return
    for index in range(rule_forms):
        if index not in given:
            forms[index] = other


def _category_indexes(target_locale: str | None, preserve_gettext_indexes: bool) -> Mapping[PluralCategory, int]:
    return gettext_category_indexes(target_locale) if target_locale and not preserve_gettext_indexes else {}


class _PoExportSpool:
    """The entries of one catalogue, staged on disk until the header is known."""

    def __init__(self, target_locale: str | None) -> None:
        # The spool and the database module load only when the host writes.
        from tesra.io.sqlite_spool import SqliteSpool

        self._spool = SqliteSpool(_SPOOL_PREFIX, "entries.sqlite3", _SPOOL_SCHEMA)
        self._connection: sqlite3.Connection = self._spool.connection
        self._target_locale = target_locale
        self._entry_sequence = 0
        self._form_sequence = 0
        self.highest_index = -1  # the highest a form's own number places it at
        self._take_key(None, "")  # the header's

    def __enter__(self) -> _PoExportSpool:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self._spool.close()

    def _insert_entry(self, entry: polib.POEntry, unit_id: str, *, group_key: str | None, kind: int,
                      base_target: str) -> int:
        optional = _entry_optional_fields(entry)
        _validate_entry(entry, optional_fields=optional)
        _validate_field(base_target, "plural target")
        for value in (entry.msgid, entry.msgid_plural, entry.msgstr, entry.comment, entry.tcomment):
            if not isinstance(value, str):
                raise expected_type_error("str", value)
        if not isinstance(entry.flags, list):
            raise expected_type_error("list", entry.flags)
        if not isinstance(entry.occurrences, list):
            raise expected_type_error("list", entry.occurrences)
        _check_carried(entry, optional)
        self._entry_sequence += 1
        sequence = self._entry_sequence
        msgctxt, previous_msgctxt, previous_msgid, previous_msgid_plural = optional
        self._connection.execute(
            "INSERT INTO entries (sequence, group_key, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, "
            "comment, tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete, unit_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (
                sequence, group_key, kind, msgctxt, entry.msgid, entry.msgid_plural, entry.msgstr, base_target,
                entry.comment, entry.tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural,
                1 if entry.obsolete else 0, unit_id,
            ),
        )
        if entry.flags:
            self._connection.executemany(
                "INSERT INTO flags (entry_sequence, position, value) VALUES (?, ?, ?)",
                _iter_flag_rows(sequence, entry.flags),
            )
        if entry.occurrences:
            self._connection.executemany(
                "INSERT INTO occurrences (entry_sequence, position, path, line) VALUES (?, ?, ?, ?)",
                _iter_occurrence_rows(sequence, entry.occurrences),
            )
        return sequence

    def _take_key(self, msgctxt: str | None, msgid: str) -> bool:
        key = json.dumps([msgctxt, msgid], ensure_ascii=False)
        return self._connection.execute("INSERT OR IGNORE INTO message_keys VALUES (?)", (key,)).rowcount == 1

    def _claim_key(self, entry: polib.POEntry, unit_id: str) -> None:
        _claim_message_key(entry, unit_id, self._take_key)

    def add_singular(self, unit_id: str, unit: Data) -> None:
        entry = _build_entry(unit_id, unit, target_locale=self._target_locale)
        self._claim_key(entry, _marker_unit_id(unit_id, unit))
        self._insert_entry(entry, unit_id, group_key=None, kind=_SINGULAR_ENTRY, base_target="")

    def add_plural(self, base_id: str, unit_id: str, unit: Data) -> None:
        _validate_field(base_id, "plural group ID")
        source = _plural_source(unit)
        row = self._connection.execute("SELECT sequence FROM entries WHERE group_key = ?", (base_id,)).fetchone()
        target = _unit_target(unit, self._target_locale)
        check_po_string(target, "msgstr")
        if row is None:
            entry = _build_entry(base_id, unit, identity_unit_id=unit_id, target_locale=self._target_locale)
            entry.msgid_plural = source
            entry.msgstr = ""
            self._claim_key(entry, _marker_unit_id(unit_id, unit))
            sequence = self._insert_entry(entry, unit_id, group_key=base_id, kind=_PLURAL_ENTRY, base_target=target)
            form = _form_row(unit_id, unit, target)
        else:
            sequence = row[0]
            form = _form_row(unit_id, unit, target)
            if form[0] is not None and self._connection.execute(
                "SELECT 1 FROM plural_forms WHERE entry_sequence = ? AND gettext_index = ?", (sequence, form[0])
            ).fetchone():
                raise _repeated_index(form[0], unit_id)
            if source:
                self._connection.execute(
                    "UPDATE entries SET msgid_plural = ? WHERE sequence = ? AND msgid_plural = ''",
                    (source, sequence),
                )
            if _written_fuzzy(unit, self._target_locale, target) and not self._connection.execute(
                "SELECT 1 FROM flags WHERE entry_sequence = ? AND value = 'fuzzy'", (sequence,)
            ).fetchone():
                self._connection.execute(
                    "INSERT INTO flags (entry_sequence, position, value) VALUES (?, -1, 'fuzzy')", (sequence,)
                )
            if keys.PLURAL_GROUP in unit.extensions:
                self._connection.execute(
                    "UPDATE entries SET comment = CASE comment WHEN '' THEN ?1 ELSE comment || char(10) || ?1 END "
                    "WHERE sequence = ?2",
                    (_unit_id_marker(unit_id), sequence),
                )
        self.highest_index = max(self.highest_index, _placed_index(form))
        self._form_sequence += 1
        self._connection.execute(
            "INSERT INTO plural_forms (entry_sequence, form_sequence, gettext_index, category, suffix_index, target) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            (sequence, self._form_sequence, *form),
        )

    def finish(self) -> None:
        self._connection.commit()

    def _flags(self, entry_sequence: int) -> list[str]:
        rows = self._connection.execute(
            "SELECT value FROM flags WHERE entry_sequence = ? ORDER BY position", (entry_sequence,)
        )
        return [value for (value,) in rows]

    def _occurrences(self, entry_sequence: int) -> list[tuple[str, str]]:
        rows = self._connection.execute(
            "SELECT path, line FROM occurrences WHERE entry_sequence = ? ORDER BY position", (entry_sequence,)
        )
        return [(path, line) for path, line in rows]

    def entries(
        self, target_locale: str | None, *, preserve_gettext_indexes: bool, nplurals: int | None, cancellation: Any,
        left_out: FormsLeftOut | None = None,
    ) -> Iterator[polib.POEntry]:
        """The catalogue's entries; a plural whose translation lacks a form
        no other fills is made fuzzy, and noted in ``left_out``."""
        category_indexes = _category_indexes(target_locale, preserve_gettext_indexes)
        # A cursor of its own, so the per-entry reads beside it do not reset it.
        cursor = self._connection.cursor()
        cursor.execute(
            "SELECT sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment, tcomment, "
            "previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete, unit_id FROM entries ORDER BY sequence"
        )
        try:
            for row in cursor:
                raise_if_cancelled(cancellation)
                (sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment, tcomment,
                 previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete, unit_id) = row
                hold_unit(unit_id)  # a refusal as it is rendered names the unit that opened it
                entry = polib.POEntry(
                    msgctxt=msgctxt, msgid=msgid, msgid_plural=msgid_plural, msgstr=msgstr, comment=comment,
                    tcomment=tcomment, previous_msgctxt=previous_msgctxt, previous_msgid=previous_msgid,
                    previous_msgid_plural=previous_msgid_plural,
                )
                entry.obsolete = obsolete != 0
                entry.flags = self._flags(sequence)
                entry.occurrences = self._occurrences(sequence)
                if kind == _PLURAL_ENTRY:
                    if not entry.msgid_plural:
                        entry.msgid_plural = entry.msgid
                    rows = self._connection.execute(
                        "SELECT gettext_index, category, suffix_index, target FROM plural_forms "
                        "WHERE entry_sequence = ? ORDER BY form_sequence",
                        (sequence,),
                    )
                    missing: list[str] = []
                    entry.msgstr_plural = _plural_translations(rows, category_indexes, nplurals, cancellation,
                                                               missing)
                    _written_left_out(entry, unit_id, missing, left_out)
                yield entry
        finally:
            cursor.close()


class _MemoryPoSpool:
    """The entries of one catalogue of a document held in memory, kept as
    built: the document is in memory already, so its entries may be too, and
    they skip the disk spool's write and read back. Same interface and same
    entries as ``_PoExportSpool``."""

    def __init__(self, target_locale: str | None) -> None:
        self._target_locale = target_locale
        # Each entry with the unit that opened it and the placing rows of its
        # plural forms (None: a singular entry).
        self._entries: list[tuple[polib.POEntry, str, list[_FormRow] | None]] = []
        self._groups: dict[str, list[_FormRow]] = {}
        self._group_entries: dict[str, polib.POEntry] = {}
        self._keys: set[tuple[str | None, str]] = {(None, "")}  # the header's
        self.highest_index = -1  # the highest a form's own number places it at

    def __enter__(self) -> _MemoryPoSpool:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self._entries.clear()

    def _take_key(self, msgctxt: str | None, msgid: str) -> bool:
        key = (msgctxt, msgid)
        if key in self._keys:
            return False
        self._keys.add(key)
        return True

    def add_singular(self, unit_id: str, unit: Data) -> None:
        entry = _build_entry(unit_id, unit, target_locale=self._target_locale)
        _claim_message_key(entry, _marker_unit_id(unit_id, unit), self._take_key)
        _check_carried(entry)
        self._entries.append((entry, unit_id, None))

    def add_plural(self, base_id: str, unit_id: str, unit: Data) -> None:
        _validate_field(base_id, "plural group ID")
        source = _plural_source(unit)
        target = _unit_target(unit, self._target_locale)
        check_po_string(target, "msgstr")
        forms = self._groups.get(base_id)
        if forms is None:
            entry = _build_entry(base_id, unit, identity_unit_id=unit_id, target_locale=self._target_locale)
            entry.msgid_plural = source
            entry.msgstr = ""
            _claim_message_key(entry, _marker_unit_id(unit_id, unit), self._take_key)
            _check_carried(entry)
            _validate_field(target, "plural target")
            forms = self._groups[base_id] = []
            self._group_entries[base_id] = entry
            self._entries.append((entry, unit_id, forms))
        else:
            entry = self._group_entries[base_id]
            if source and not entry.msgid_plural:
                entry.msgid_plural = source
            if _written_fuzzy(unit, self._target_locale, target) and "fuzzy" not in entry.flags:
                entry.flags.insert(0, "fuzzy")
            if keys.PLURAL_GROUP in unit.extensions:
                entry.comment = _append_line_block(entry.comment, _unit_id_marker(unit_id))
        if not target.isascii():
            # A text no output can encode is told with this variant's id,
            # while it is the unit in hand.
            target.encode("utf-8")
        form = _form_row(unit_id, unit, target)
        if form[0] is not None and any(other[0] == form[0] for other in forms):
            raise _repeated_index(form[0], unit_id)
        self.highest_index = max(self.highest_index, _placed_index(form))
        forms.append(form)

    def finish(self) -> None:
        self._groups.clear()
        self._group_entries.clear()
        self._keys.clear()

    def entries(
        self, target_locale: str | None, *, preserve_gettext_indexes: bool, nplurals: int | None, cancellation: Any,
        left_out: FormsLeftOut | None = None,
    ) -> Iterator[polib.POEntry]:
        # Every entry is checked once more as it is rendered, after its
        # context claim and its later plural variants changed it; a text in it
        # that cannot be encoded is told with the unit that opened it.
        category_indexes = _category_indexes(target_locale, preserve_gettext_indexes)
        for entry, unit_id, forms in self._entries:
            raise_if_cancelled(cancellation)
            hold_unit(unit_id)
            if forms is not None:
                if not entry.msgid_plural:
                    entry.msgid_plural = entry.msgid
                missing: list[str] = []
                entry.msgstr_plural = _plural_translations(forms, category_indexes, nplurals, cancellation, missing)
                _written_left_out(entry, unit_id, missing, left_out)
            yield entry


def _too_many_forms() -> ValueError:
    return TextRefused(f"PO plural entry exceeds the {_MAX_PLURAL_OUTPUT_FORMS}-form in-memory rendering limit")


# -- the driver ----------------------------------------------------------------------


# The document's (unit id, unit) pairs, and closing their source on every exit.
_iter_items = iter_items
_close_iterator = close_iterator


def _write_utf8(output: IO[bytes], value: str) -> None:
    for start in range(0, len(value), _WRITE_CHUNK_CHARS):
        output.write(value[start : start + _WRITE_CHUNK_CHARS].encode("utf-8"))


# Where str.splitlines ends a line: polib renders a field holding one line by line.
_LINE_BREAKS = re.compile(_LINE_BREAK_CLASS)
_WRAP_WIDTH = 78


def _short_field(lines: list[str], name: str, plural_index: str, field: str) -> bool:
    """Adds the one line polib renders for a field that needs no folding;
    False (and nothing added) for one that does."""
    if _LINE_BREAKS.search(field) is not None:
        return False
    # An escape takes two columns where its character counts one; polib
    # counts it as none.
    escapes = field.count("\\") + field.count("\t") + field.count("\b") + field.count('"')
    if len(field) > _WRAP_WIDTH - (len(name) + 3 + len(plural_index)) + escapes:
        return False
    lines.append(f'{name}{plural_index} "{polib.escape(field)}"')
    return True


def _render_plain_entry(entry: polib.POEntry) -> str | None:
    """The text polib renders at 78 columns for a live entry that nothing
    folds (no long line, no line break, no previous fields), made without
    its per-field machinery; None for any other entry, which polib renders."""
    if entry.obsolete or entry.previous_msgctxt is not None or entry.previous_msgid is not None:
        return None
    if entry.previous_msgid_plural is not None:
        return None
    lines = _comment_lines(entry)
    if entry.occurrences:
        references = " ".join(f"{path}:{line}" if line else path for path, line in entry.occurrences)
        if len(references) + 3 > _WRAP_WIDTH:
            return None
        lines.append("#: " + references)
    if entry.flags:
        lines.append("#, " + ", ".join(entry.flags))
    fields: list[str] = []
    if entry.msgctxt is not None and not _short_field(fields, "msgctxt", "", entry.msgctxt):
        return None
    if not _short_field(fields, "msgid", "", entry.msgid):
        return None
    if entry.msgid_plural and not _short_field(fields, "msgid_plural", "", entry.msgid_plural):
        return None
    if entry.msgstr_plural:
        for index in sorted(entry.msgstr_plural):
            if not _short_field(fields, "msgstr", f"[{index}]", entry.msgstr_plural[index]):
                return None
    elif not _short_field(fields, "msgstr", "", entry.msgstr):
        return None
    fields.append("")
    lines.append("\n".join(fields))
    return "\n".join(lines)


def _comment_lines(entry: polib.POEntry) -> list[str]:
    """The entry's translator and extracted comments, a line each: gettext
    never folds a comment (a folded marker line would read as another id)."""
    lines = []
    for value, prefix in ((entry.tcomment, "# "), (entry.comment, "#. ")):
        if value:
            lines.extend(prefix + comment for comment in value.split("\n"))
    return lines


def _render_folded(entry: polib.POEntry) -> str:
    """The entry as polib renders it at 78 columns, its comments unfolded."""
    comments = _comment_lines(entry)
    if not comments:
        return entry.__unicode__(wrapwidth=78)
    tcomment, comment = entry.tcomment, entry.comment
    entry.tcomment = entry.comment = ""
    try:
        rest = entry.__unicode__(wrapwidth=78)
    finally:
        entry.tcomment, entry.comment = tcomment, comment
    return "\n".join(comments) + "\n" + rest


def _render_entry(entry: polib.POEntry) -> str:
    """The entry's lines as polib folds them, fitted to what the readers take
    (a refusal names the unit in hand)."""
    _validate_entry(entry)
    if not entry.obsolete:
        plain = _render_plain_entry(entry)
        return fit_po_entry(plain if plain is not None else _render_folded(entry))
    entry.obsolete = False
    try:
        text = _render_folded(entry)
    finally:
        entry.obsolete = True
    return fit_po_entry("\n".join(
        line if not line or line.startswith("#") else "#~ " + line for line in _iter_lines(text)
    ))


def _target_output_names(locales: tuple[str, ...], directory: str) -> dict[str, str]:
    try:
        return dict(locale_output_names(locales, suffix=".po"))
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            problem = "Target locales produce colliding PO output filenames"
        elif error.reason == TOO_MANY_OUTPUTS:
            problem = "PO export supports at most 256 target locales"
        else:
            problem = f"Unsafe target locale for PO output filename: {shown(error.locale)}"
        raise content_error(directory, problem) from None


def _has_suffix(path: Path) -> bool:
    name = path.name
    dot = name.rfind(".")
    return 0 < dot < len(name) - 1


def _plural_group_id(unit_id: str, unit: Data) -> str:
    entry_index = _extension_text(unit.extensions, keys.PO_ENTRY_INDEX)
    suffix = _plural_suffix(unit_id)
    base = suffix[0] if suffix is not None else unit_id
    if entry_index is None:
        return base
    # Entry indexes restart in every catalogue read, so a document drawn from
    # several catalogues repeats them: the index only groups variants of the
    # same message.
    msgid = _extension_text(unit.extensions, keys.PO_MSGID)
    msgctxt = _extension_text(unit.extensions, keys.PO_MSGCTXT)
    identity = json.dumps([msgctxt, msgid if msgid is not None else base], ensure_ascii=False)
    return f"po-entry-{entry_index}\x00{identity}"


def _settle_header(
    header: _HeaderState, document: Structure, seen_locales: Iterable[str],
    most_plural_forms: Callable[[str | None], int], path: Path, highest_index: int = -1,
) -> tuple[str | None, int, int | None]:
    """The header's language and plural rule once every unit is read: the
    locale whose rule places plural forms, how many forms every plural
    entry is padded to, and the declared form count. ``most_plural_forms``
    counts the forms of the longest plural entry, placed by the given
    locale's categories (None: by their own indexes only); ``highest_index``
    is the highest index a form's own number gives it (-1: none)."""
    locale = document.target_locale
    seen = set(seen_locales)
    rule_locale = locale
    if locale is None and not document.target_locales and len(seen) == 1:
        (rule_locale,) = seen
        header.metadata.setdefault("Language", rule_locale)
        _set_plural_forms(header.metadata, rule_locale)
    elif locale and "Plural-Forms" not in header.metadata:
        _settle_own_plural_forms(header, document, locale, most_plural_forms)
    pad_forms = 0
    if "Plural-Forms" not in header.metadata:
        # No locale and no header field: compilers refuse plural entries
        # without one, so the catalogue gets gettext's default, widened
        # to the longest entry, and every plural entry that many forms.
        pad_forms = most_plural_forms(locale)
        if pad_forms:
            pad_forms = max(pad_forms, 2)
            header.metadata["Plural-Forms"] = default_plural_forms(pad_forms)
    nplurals = _gettext_nplurals(header.metadata.get("Plural-Forms"))
    if nplurals == 0:
        # Every plural translation would be left out of the catalogue.
        raise content_error(
            path, "PO header declares nplurals=0 in Plural-Forms; a catalogue needs at least one plural form"
        )
    if nplurals is not None and nplurals > _MAX_GETTEXT_INDEX:
        raise content_error(
            path, f"PO header declares more plural forms in Plural-Forms than gettext counts ({_MAX_GETTEXT_INDEX})"
        )
    if nplurals is not None and highest_index >= nplurals:
        # A form past the declared count is kept: the count is widened to
        # the longest entry (compilers refuse an entry of more forms than
        # it), the rule left as it is.
        most = most_plural_forms(rule_locale)
        if most > nplurals:
            header.metadata["Plural-Forms"] = _widened_plural_forms(header.metadata["Plural-Forms"], most)
            nplurals = most
    return rule_locale, pad_forms, nplurals


def _widened_plural_forms(plural_forms: str, count: int) -> str:
    """``plural_forms`` declaring ``count`` forms, the rest as it is."""
    pieces = plural_forms.split(";")
    for position, piece in enumerate(pieces):
        if _NPLURALS_PATTERN.match(piece.strip()) is not None:
            pieces[position] = piece[: len(piece) - len(piece.lstrip())] + f"nplurals={count}"
            break
    return ";".join(pieces)


def _settle_own_plural_forms(
    header: _HeaderState, document: Structure, locale: str, most_plural_forms: Callable[[str | None], int]
) -> None:
    """The rule of a catalogue read without one. Its language's rule where
    its plural entries have at least that rule's forms, counting the forms
    of the longest entry, so every form the language has is selected and no
    form past them is dropped; else they keep the forms they were read
    with, numbered by gettext's default rule, the one a catalogue without
    the field is read by."""
    if not _metadata_from_extensions(document.extensions):
        return
    rule = known_plural_forms(locale)
    if rule is None:
        return
    most = most_plural_forms(None)
    forms = _gettext_nplurals(rule) or 0
    if 0 < most < forms:
        header.preserve_gettext_indexes = True
    elif most > forms:
        header.metadata["Plural-Forms"] = _widened_plural_forms(rule, most)
    else:
        header.metadata["Plural-Forms"] = rule


class _Declined(Exception):
    """The engine leaves the document to the host writer."""


def _category_pairs(locale: str | None, preserve_gettext_indexes: bool) -> list[tuple[str, int]]:
    indexes = _category_indexes(locale, preserve_gettext_indexes)
    return [(PluralCategory(category).value, index) for category, index in indexes.items()]


def _render_fields(fields: tuple) -> str:
    """An entry the engine does not fold itself, rendered by polib."""
    (msgctxt, msgid, msgid_plural, msgstr, forms, comment, tcomment, occurrences, flags,
     previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete) = fields
    entry = polib.POEntry(
        msgctxt=msgctxt, msgid=msgid, msgid_plural=msgid_plural, msgstr=msgstr, msgstr_plural=forms,
        comment=comment, tcomment=tcomment, previous_msgctxt=previous_msgctxt, previous_msgid=previous_msgid,
        previous_msgid_plural=previous_msgid_plural, obsolete=obsolete,
    )
    entry.flags = flags
    entry.occurrences = occurrences
    return _render_entry(entry)


@contextmanager
def _entry_refusals_naming(path: Path) -> Iterator[None]:
    """An entry the engine refuses as it writes it ("unit <id>: PO ..."),
    told with the catalogue's file; any other error passes as it is (one of
    the input names that file)."""
    try:
        yield
    except ValueError as error:
        refused = engine_unit_refusal(error)
        if refused is None:
            raise
        raise content_error(path, str(refused), refused.unit_id) from error


def _export_engine(document: BaseStructure, path: Path, cancellation: Any, resolve_placeholders: bool) -> bool:
    """The catalogue of a document held in memory, its entries built and
    written by the engine; False when the engine declines the document
    (nothing is written then)."""
    native = importlib.import_module("tesra._tesra_native")
    header = _HeaderState.from_document(document)
    locale = document.target_locale
    tick = None if cancellation is None else (lambda: raise_if_cancelled(cancellation))
    catalogue = native._PoCatalogue(locale)
    header_units = catalogue.read(_prepared_units(document, resolve_placeholders).items, tick)
    if header_units is None:
        return False
    raise_if_cancelled(cancellation)
    with library_errors(path):
        for unit in header_units:
            header.merge_gettext_header(unit, locale)

    def most_plural_forms(rule_locale: str | None) -> int:
        most = catalogue.most_plural_forms(_category_pairs(rule_locale, header.preserve_gettext_indexes))
        if most is None:
            raise _Declined
        return most

    try:
        rule_locale, pad_forms, nplurals = _settle_header(
            header, document, catalogue.seen_locales(), most_plural_forms, path, catalogue.highest_form_index()
        )
    except _Declined:
        return False
    if not catalogue.settle(_category_pairs(rule_locale, header.preserve_gettext_indexes), nplurals, pad_forms):
        return False
    with atomic_output_path(str(path), "wb", cancellation=cancellation) as output:
        _write_utf8(output, _render_header(header))
        output.flush()
        with descriptor_errors(path), _entry_refusals_naming(path):
            catalogue.write(os.dup(output.fileno()), _render_fields, tick)
        raise_if_cancelled(cancellation)
    left_out = FormsLeftOut()
    for unit_id, categories in catalogue.forms_left_out():
        left_out.note(unit_id, categories)
    left_out.report(str(path))
    return True


def _export_file_stream(document: StreamingStructure, path: Path, cancellation: Any) -> bool:
    """The catalogue of a stream read from a TMX or XLIFF file no unit was
    taken from, its entries built and written by the engine as it reads the
    file itself; False when it declines (nothing is written then, and the
    stream is as it was)."""
    bridge = importlib.import_module("tesra.parsers.interchange")
    found = bridge.native_file_source(document)
    if found is None:
        return False
    source, close_stream = found
    projection = source.projection
    syntaxes = projection["placeholder_syntaxes"]
    if (
        source.input_format not in ("tmx", "xliff")
        or projection["include_tags"]
        or not (syntaxes is None or type(syntaxes) in (tuple, list))
    ):
        return False
    native = importlib.import_module("tesra._tesra_native")
    locale = document.target_locale
    tick = None if cancellation is None else (lambda: raise_if_cancelled(cancellation))
    # The header goes first, settled on the locales of the first units; a
    # header that would read otherwise with every unit's locales is written
    # again at the end (a file whose header names no target language, and
    # whose first units show none or another than the rest).
    heads: list[Any] = []  # (bytes, the locales they were settled on), or the fault

    def head(seen_locales: tuple[str, ...]) -> bytes:
        try:
            rendered = _file_stream_header(document, seen_locales, path)
        except Exception as error:
            # Told once the whole file is read: a file the engine declines
            # goes to the host, which tells its own faults first.
            heads.append(error)
            return b""
        heads.append((rendered, seen_locales))
        return rendered

    output_block = atomic_output_path(str(path), "wb", cancellation=cancellation)
    failure: OSError | None = None
    with output_block as output:
        try:
            with descriptor_errors(path), _entry_refusals_naming(path):
                written = native._write_interchange_catalogue(
                    source.path, source.input_format, source.source_language or None,
                    source.target_language or None, source.target_language is not None, source.mode, locale,
                    os.dup(output.fileno()), projection["runtime_placeholders"], projection["inline_placeholders"],
                    syntaxes, _render_fields, tick, head,
                )
        except OSError as error:
            # Told as the engine tells it once the output is dropped: a
            # temporary file of its own it could not create is no fault of
            # the output's (a failed write already names the output).
            output_block.abandon()
            failure = error
        else:
            if written is None:
                output_block.abandon()
                return False
            # The file is read: the stream is spent, as the host writer leaves it.
            try:
                _, seen_locales = written
                (first,) = heads
                if isinstance(first, Exception):
                    raise first
                rendered, first_seen = first
                if _header_locale(document, seen_locales) != _header_locale(document, first_seen):
                    _rewrite_head(output, len(rendered), _file_stream_header(document, seen_locales, path), path)
                raise_if_cancelled(cancellation)
            finally:
                close_stream()
    if failure is not None:
        raise failure
    return True


def _file_stream_header(document: Structure, seen_locales: Iterable[str], path: Path) -> bytes:
    """The header of a stream's catalogue settled on the given locales."""
    header = _HeaderState.from_document(document)
    _settle_header(header, document, seen_locales, lambda _: 0, path)
    return _render_header(header).encode("utf-8")


def _header_locale(document: Structure, seen_locales: Iterable[str]) -> str | None:
    """The locale a catalogue header takes from its units' target locales
    (as _settle_header takes it); None where it takes none."""
    if document.target_locale is not None or document.target_locales:
        return None
    seen = set(seen_locales)
    return next(iter(seen)) if len(seen) == 1 else None


def _rewrite_head(output: IO[bytes], old_size: int, new_head: bytes, path: Path) -> None:
    """Puts `new_head` in place of the first `old_size` bytes of the output."""
    import shutil

    output.flush()
    with descriptor_errors(path), temporary_file() as body:
        # The output is open for writing only: its entries are read by name.
        with open(output.name, "rb") as written:
            written.seek(old_size)
            shutil.copyfileobj(written, body, _COPY_CHUNK_BYTES)
        body.seek(0)
        output.seek(0)
        output.truncate()
        output.write(new_head)
        shutil.copyfileobj(body, output, _COPY_CHUNK_BYTES)


def _export_single(document: Structure, path: Path, cancellation: Any, in_memory: bool) -> None:
    header = _HeaderState.from_document(document)
    locale = document.target_locale
    # A stream whose header names no target language may still hold a single
    # one in its units: the catalogue's language, as a whole read reports it.
    seen_locales: set[str] = set()
    # The header depends on every unit, so entries wait until all are read: a
    # streamed document's on disk, in bounded memory; those of a document the
    # caller holds in memory beside it.
    spool_type = _MemoryPoSpool if in_memory else _PoExportSpool
    with spool_type(locale) as spool:
        items = iter(_iter_items(document))
        try:
            with library_errors(path):
                for item in items:
                    raise_if_cancelled(cancellation)
                    unit_id, unit = check_extract_item(item)
                    hold_unit(unit_id)
                    if locale is None and len(seen_locales) < 2:
                        seen_locales.update(unit.targets)
                    if _is_gettext_header(unit):
                        header.merge_gettext_header(unit, locale)
                    elif unit.plural is None:
                        spool.add_singular(unit_id, unit)
                    else:
                        spool.add_plural(_plural_group_id(unit_id, unit), unit_id, unit)
        finally:
            _close_iterator(items)
        spool.finish()
        raise_if_cancelled(cancellation)
        rule_locale, pad_forms, nplurals = _settle_header(
            header, document, seen_locales, lambda rule: _most_plural_forms(spool, rule, header, cancellation), path,
            spool.highest_index,
        )
        left_out = FormsLeftOut()
        with atomic_output_path(str(path), "wb", cancellation=cancellation) as output:
            _write_utf8(output, _render_header(header))
            for entry in spool.entries(
                rule_locale,
                preserve_gettext_indexes=header.preserve_gettext_indexes,
                nplurals=nplurals,
                cancellation=cancellation,
                left_out=left_out,
            ):
                raise_if_cancelled(cancellation)
                if pad_forms and entry.msgid_plural:
                    for index in range(pad_forms):
                        entry.msgstr_plural.setdefault(index, "")
                output.write(b"\n")
                _write_utf8(output, _render_entry(entry))
            raise_if_cancelled(cancellation)
        left_out.report(str(path))


def _most_plural_forms(spool: Any, locale: str | None, header: Any, cancellation: Any) -> int:
    """The most forms a plural entry of the spooled catalogue has (0 without one)."""
    most = 0
    for entry in spool.entries(
        locale, preserve_gettext_indexes=header.preserve_gettext_indexes, nplurals=None, cancellation=cancellation
    ):
        if entry.msgid_plural:
            most = max(most, len(entry.msgstr_plural))
    return most


def _read_from_catalogue(document: Structure) -> bool:
    """Whether the document was read from a catalogue (its placeholders
    found in its texts, spelt alike in every form)."""
    extensions = getattr(document, "extensions", None)
    return type(extensions) is dict and extensions.get("input_format") == "po"


def _prepared_units(document: Structure, resolve_placeholders: bool) -> StreamingStructure:
    """The document's units made ready for a catalogue; a unit refused by
    the preparation is told with the catalogue too. With tokens, each
    code keeps the token of its source's code (``source_numbering``)."""
    before = None if resolve_placeholders else source_numbering(_read_from_catalogue(document))
    return prepare_export_document(document, resolve_placeholders=resolve_placeholders, refused_as_text=True,
                                   before=before)


def _export_po_impl(
    document: Structure, path: Path, cancellation: Any, resolve_placeholders: bool | None = None
) -> None:
    """The export proper. With ``resolve_placeholders`` None the document was
    prepared by the caller; with a bool it is prepared here, so that a
    document held in memory can go to the engine first."""
    raise_if_cancelled(cancellation)
    in_memory = isinstance(document, BaseStructure)

    def prepared() -> Structure:
        if resolve_placeholders is None:
            return document
        return _prepared_units(document, resolve_placeholders)

    # A text the catalogue cannot carry is told with the catalogue's file.
    if document.target_locale is not None or not document.target_locales:
        with refused_text_errors(path):
            if resolve_placeholders is not None and in_memory:
                if _export_engine(document, path, cancellation, resolve_placeholders):
                    return
            elif resolve_placeholders and type(document) is StreamingStructure:
                if _export_file_stream(document, path, cancellation):
                    return
            _export_single(prepared(), path, cancellation, in_memory)
        return
    if _has_suffix(path):
        raise ValueError("PO export needs a selected target locale for a single .po path")
    names = _target_output_names(tuple(document.target_locales), path)
    os.makedirs(path, exist_ok=True)
    document = prepared()
    if isinstance(document, BaseStructure):
        document = prepare_export_document(document, resolve_placeholders=True)
    with StreamingTargetSplit(document, tuple(names), _cancellation=cancellation) as split:
        for locale, name in names.items():
            raise_if_cancelled(cancellation)
            locale_document = split.get(locale)
            if locale_document is not None:
                # A locale's document has its target locale: one catalogue,
                # its entries kept as the whole document's would be.
                with refused_text_errors(path / name):
                    _export_single(locale_document, path / name, cancellation, in_memory)
                # A catalogue in place is not taken back: a later cancel no
                # longer stops the run, which then reports every catalogue.
                cancellation = None


def _export_po(
    document: Structure, filepath: object, cancellation: Any, *, resolve_placeholders: bool | None = None
) -> None:
    try:
        # A full disk, also under the entry spool, is told with the output.
        with naming_output(filepath):
            _export_po_impl(document, Path(path_text(filepath)), cancellation, resolve_placeholders)
    except AsyncExportCancelled:
        return


def _check_arguments(document: object, resolve_placeholders: object) -> None:
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise expected_type_error(_STRUCTURE_NAME, document)
    check_bool(resolve_placeholders)


def export_po(document: Structure, filepath: object, *, resolve_placeholders: bool = True) -> None:
    """Write the document as a PO catalogue, or one catalogue per target locale in a directory."""
    _check_arguments(document, resolve_placeholders)
    _export_po(document, filepath, None, resolve_placeholders=resolve_placeholders)


async def export_po_async(document: Structure, filepath: object, *, resolve_placeholders: bool = True) -> None:
    """``export_po`` on a worker thread; cancelling the await stops it and leaves no file."""
    _check_arguments(document, resolve_placeholders)

    def work(cancellation: Any) -> None:
        _export_po(document, filepath, cancellation, resolve_placeholders=resolve_placeholders)

    await run_cancellable_export(work)
