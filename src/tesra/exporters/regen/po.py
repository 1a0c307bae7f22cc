"""PO catalogues regenerated line by line with a document's translations.

The original is cut into blocks at blank lines and written back line for
line; only the ``msgstr`` lines (or ``msgstr[n]`` lines of a plural entry)
of entries the document translates are replaced. Comments, flags, the
header, obsolete entries, blank lines and the line ends of untouched lines
stay exactly as they were.

Each entry finds its unit under the id the PO reader gave it: the reader
runs over the original beside the rewrite, one entry at a time, so ids by
``msgctxt``, by entry position and by unit-id marker are the reader's own.
The strings of the original are decoded with the reader's literal decoder,
and translations are written with the escapes gettext reads.
"""

from __future__ import annotations

import codecs
import io
import json
import re
from collections.abc import Iterator
from typing import Any, TextIO

from tesra.core.checks import path_text, shown
from tesra.core.errors import encode_error, refused_text_errors
from tesra.core.po_text import check_po_string
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.exporters.regen.provider import UnitProvider, legacy_target_locale, replacement_for_unit
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import check_regular_file, open_regular_file
from tesra.parsers.interchange import iter_native_po_records, open_native_po_reader
from tesra.parsers.po.stream import decode_po_string

__all__ = ["po_quote", "regen_po_file"]

_MAX_PO_BLOCK_CHARACTERS = 67108864

Structure = BaseStructure | StreamingStructure

_PLURAL_RE = re.compile(r"msgstr\[\s*([+-]?\d+)\s*\]")
# The charset of the header's Content-Type field, as a header line holds it.
_CHARSET_RE = re.compile(r'(?i)(content-type:[^"\\]*?charset=)([^\s;"\\]+)')
_UTF_8_NAMES = frozenset(("utf-8", "utf8"))
# The escapes gettext reads; any other control character is written in octal.
_ESCAPES = {
    "\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t", "\r": "\\r",
    "\a": "\\a", "\b": "\\b", "\f": "\\f", "\v": "\\v",
}
_NEEDS_ESCAPE = re.compile(r'[\\"\x00-\x1f\x7f]')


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


def _line_end(line: str) -> str:
    if line.endswith("\r\n"):
        return "\r\n"
    if line.endswith("\r"):
        return "\r"
    return "\n"


def _directive_index(block: list[str], directive: str) -> int:
    prefix = directive + " "
    for position, line in enumerate(block):
        if line.startswith(prefix):
            return position
    return -1


def _continuation_end(block: list[str], start: int) -> int:
    end = start + 1
    while end < len(block) and block[end].strip().startswith('"'):
        end += 1
    return end


def _value_at(block: list[str], start: int | None, directive: str) -> str | None:
    """The decoded value of the directive whose line is ``block[start]``, or None without one."""
    if start is None:
        return None
    pieces = []
    first = block[start].strip()[len(directive):].strip()
    if first:
        pieces.append(decode_po_string(first))
    for line in block[start + 1 : _continuation_end(block, start)]:
        pieces.append(decode_po_string(line.strip()))
    return "".join(pieces)


def _directive_starts(block: list[str]) -> dict[str, int] | None:
    """The line of the first of each directive in the block ("msgid", "msgctxt"
    …: a line that starts with the word and a space), or None for a block of
    an obsolete entry, which stays as it is."""
    starts: dict[str, int] = {}
    for position, line in enumerate(block):
        if line.startswith("#~"):
            return None
        space = line.find(" ")
        if space > 0 and line[0] != "#" and line[0] != '"':
            starts.setdefault(line[:space], position)
    return starts


def _plural_indexes(block: list[str]) -> list[int]:
    indexes = []
    for line in block:
        match = _PLURAL_RE.match(line)
        if match is not None:
            indexes.append(int(match.group(1)))
    return indexes


def _replace_directive(block: list[str], directive: str, value: str, start: int | None = None) -> list[str]:
    """The block with the directive's value replaced (the line where it
    starts, when known, as ``start``), or added at its end."""
    if start is None:
        start = _directive_index(block, directive)
    if start < 0:
        last = block[-1]
        line_end = _line_end(last)
        if not last.endswith(("\n", "\r")):
            block = [*block[:-1], last + line_end]
        return [*block, *_directive_lines(directive, value, line_end)]
    end = _continuation_end(block, start)
    line_end = _line_end(block[end - 1])
    return [*block[:start], *_directive_lines(directive, value, line_end), *block[end:]]


def _utf8_header(block: list[str]) -> list[str]:
    """The header entry declaring the charset the output is written in.

    The catalogue is read and written as UTF-8, so a header that declares
    another charset (ASCII, ISO-8859-1, a template's CHARSET) would make
    compilers misread every translation put in; its charset becomes UTF-8
    and the rest of the header stays as it was, byte for byte."""
    start = _directive_index(block, "msgstr")
    if start < 0:
        return block
    for position in range(start, _continuation_end(block, start)):
        match = _CHARSET_RE.search(block[position])
        if match is None:
            continue
        if match.group(2).casefold() in _UTF_8_NAMES:
            return block
        line = block[position]
        return [*block[:position], f"{line[: match.start(2)]}UTF-8{line[match.end(2):]}", *block[position + 1 :]]
    return block


class _ReaderEntries:
    """The PO reader's units of the original, taken entry by entry as the blocks come.

    A block is the reader's next entry when its context and message are
    that entry's; a block the reader made no entry of (the header, a block
    of comments) is not. Every entry the reader gave must be met by the
    end, or the catalogue's blocks did not line up with its entries.
    """

    def __init__(self, path: str) -> None:
        self._path = path
        self._reader = open_native_po_reader(path, None, None, "source")
        self._items = iter_native_po_records(self._reader)
        self._ahead: tuple[str, Data] | None = None

    def language(self) -> str | None:
        """The catalogue's own language (its header's "Language"), once the header has been read."""
        try:
            metadata = json.loads(self._reader.extensions.get("po_metadata_json") or "{}")
        except ValueError:
            return None
        language = metadata.get("Language") if type(metadata) is dict else None
        return language.strip() or None if type(language) is str else None

    def _peek(self) -> tuple[str, Data] | None:
        if self._ahead is None:
            self._ahead = next(self._items, None)
        return self._ahead

    def entry(self, msgctxt: str | None, msgid: str) -> dict[int, str] | None:
        """The ids of the entry's forms (0 for a singular entry), or None when it is not the next entry."""
        item = self._peek()
        if item is None:
            return None
        extensions = item[1].extensions
        if extensions.get("po_msgid") != msgid or extensions.get("po_msgctxt") != msgctxt:
            return None
        index = extensions.get("po_entry_index")
        forms: dict[int, str] = {}
        while True:
            self._ahead = None
            forms[int(extensions.get("gettext_index", "0"))] = item[0]
            item = self._peek()
            if item is None:
                return forms
            extensions = item[1].extensions
            if extensions.get("po_entry_index") != index:
                return forms

    def finish(self) -> None:
        if self._peek() is not None:
            raise ValueError(
                f"PO file {shown(self._path)} could not be regenerated: its entries do not line up "
                "with the entries its reader gives (entries must be separated by blank lines)"
            )

    def close(self) -> None:
        close = getattr(self._items, "close", None)
        if close is not None:
            close()


class _Rewrite:
    def __init__(self, document: Structure, provider: UnitProvider, reader: _ReaderEntries,
                 locale: str | None) -> None:
        self.provider = provider
        self.reader = reader
        self.locale = locale
        self.legacy = legacy_target_locale(document)
        self._locale_known = locale is not None
        self._header_seen = False

    def replacement(self, unit_id: str) -> str | None:
        if not self._locale_known:
            # Asked for no locale, of a document of none selected: the
            # catalogue's own language, so that a unit's only target of
            # another language never lands in it.
            self.locale = self.reader.language()
            self._locale_known = True
        unit = self.provider.get(unit_id, self.locale)
        text = replacement_for_unit(unit, self.locale, self.legacy)
        if text is not None:
            check_po_string(text, "msgstr", unit_id)
        return text

    def block(self, block: list[str]) -> list[str]:
        starts = _directive_starts(block)
        if starts is None:
            return block
        msgid = _value_at(block, starts.get("msgid"), "msgid")
        if msgid is None:
            return block
        msgctxt = _value_at(block, starts.get("msgctxt"), "msgctxt")
        if not self._header_seen:
            self._header_seen = True
            if msgid == "" and msgctxt is None:
                return _utf8_header(block)
        forms = self.reader.entry(msgctxt, msgid)
        if forms is None:
            return block
        if "msgid_plural" not in starts:
            text = self.replacement(forms[0])
            if text is None:
                return block
            return _replace_directive(block, "msgstr", text, starts.get("msgstr", -1))
        updated = block
        text = self.replacement(forms[0])
        if text is not None:
            updated = _replace_directive(updated, "msgstr[0]", text)
        for index in _plural_indexes(block):
            if index == 0 or index not in forms:
                continue
            text = self.replacement(forms[index])
            if text is not None:
                updated = _replace_directive(updated, f"msgstr[{index}]", text)
        return updated


def _directive_of(line: str) -> str:
    """A line with an obsolete entry's "#~" mark taken off, and its leading space."""
    stripped = line.lstrip()
    if stripped.startswith("#~"):
        stripped = stripped[2:].lstrip()
    return stripped


def _ends_entry(has_msgstr: bool, line: str) -> bool:
    """Whether ``line`` begins a new entry although no blank line came before it.

    gettext reads entries that follow each other without a blank line: once
    an entry has its msgstr, a line that neither continues a string nor adds
    another msgstr (a comment, msgctxt, msgid) belongs to the next entry.
    """
    return has_msgstr and not _directive_of(line).startswith(('"', "msgstr"))


def _write_block(out: TextIO, rewrite: _Rewrite, block: list[str]) -> None:
    if block:
        out.write("".join(rewrite.block(block)))


def regen_po_file(
    document: Structure, original_filepath: object, output_path: object, *,
    target_locale: str | None, resolve_placeholders: bool, cancellation: Any,
) -> None:
    source_path = path_text(original_filepath)
    locale = target_locale if target_locale else document.target_locale
    check_regular_file(source_path)
    reader = _ReaderEntries(source_path)
    try:
        with refused_text_errors(path_text(output_path)):
            _regen_po(document, source_path, output_path, reader, locale, resolve_placeholders, cancellation)
    except UnicodeEncodeError as error:
        raise encode_error(path_text(output_path), error) from None
    finally:
        reader.close()


def _regen_po(
    document: Structure, source_path: str, output_path: object, reader: _ReaderEntries,
    locale: str | None, resolve_placeholders: bool, cancellation: Any,
) -> None:
    with atomic_output_path(
        output_path, "w", cancellation=cancellation, encoding="utf-8", newline=""
    ) as out, UnitProvider(document, resolve_placeholders=resolve_placeholders) as provider:
        rewrite = _Rewrite(document, provider, reader, locale)
        with open_regular_file(source_path) as raw:
            if raw.read(len(codecs.BOM_UTF8)) == codecs.BOM_UTF8:
                out.write("\ufeff")
            else:
                raw.seek(0)
            text = io.TextIOWrapper(raw, encoding="utf-8", newline="")
            _rewrite_lines(text, out, rewrite, cancellation, source_path)
        reader.finish()


_QUOTE_OR_ESCAPE = re.compile(r'\\.|"', re.S)


def _ends_inside_string(piece: str, start: int, inside: bool, end: int) -> bool:
    """Whether ``piece[start:end]`` of a line, ``inside`` a string at its
    start, ends inside a quoted string; comments hold none, but for those of
    obsolete entries and previous messages."""
    if not inside:
        stripped = piece.lstrip()
        if stripped.startswith("#") and not stripped.startswith(("#~", "#|")):
            return False
    for match in _QUOTE_OR_ESCAPE.finditer(piece, start, end):
        if match.group() == '"':
            inside = not inside
    return inside


def _po_lines(text: Any) -> Iterator[str]:
    """The original's lines with their own ends (LF, CR LF or CR), as the
    PO readers cut them: a lone CR inside a quoted string is text, not a
    line end. A line is read no further than the block limit, which it
    then breaks."""
    limit = _MAX_PO_BLOCK_CHARACTERS + 1
    while line := text.readline(limit):
        if not line.endswith("\r") or not _ends_inside_string(line, 0, False, len(line) - 1):
            yield line
            continue
        # Pieces are scanned once each and joined once: a string of many
        # CRs costs no more than its length.
        pieces, length = [line], len(line)
        while length < limit and (more := text.readline(limit - length)):
            pieces.append(more)
            length += len(more)
            if not more.endswith("\r") or not _ends_inside_string(more, 0, True, len(more) - 1):
                break
        yield "".join(pieces)


def _rewrite_lines(text: Any, out: TextIO, rewrite: _Rewrite, cancellation: Any, path: str) -> None:
    block: list[str] = []
    size = 0
    has_msgstr = False
    try:
        for line in _po_lines(text):
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            if line.strip():
                if has_msgstr and _ends_entry(has_msgstr, line):
                    _write_block(out, rewrite, block)
                    block = []
                    size = 0
                has_msgstr = (has_msgstr and bool(block)) or _directive_of(line).startswith("msgstr")
                size += len(line)
                if size > _MAX_PO_BLOCK_CHARACTERS:
                    raise ValueError("PO entry exceeds its regeneration size limit")
                block.append(line)
                continue
            _write_block(out, rewrite, block)
            block = []
            size = 0
            has_msgstr = False
            out.write(line)
        _write_block(out, rewrite, block)
    except UnicodeDecodeError as error:
        raise ValueError(f"PO file {shown(path)} is not UTF-8 text: {error.reason}") from None
