"""Which input format a file or an in-memory payload holds.

A file is judged by its lower-cased suffix first; its content is looked at
only where the suffix does not settle the question (".json", the Office
suffixes, and every suffix the table does not know). A payload without a name
is judged by its content alone, by a fixed sequence of cheap tests on its
start.

Every content probe reads as little as its answer needs and closes what it
opened before it returns. Probes look into regular files only: a FIFO or a
device would block the probe or be consumed by it, so it counts as
unreadable.
"""

from __future__ import annotations

import io
import json
import os
import re
from collections.abc import Iterator
from contextlib import contextmanager
from enum import unique
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, TextIO

from tesra.compat import StrEnum
from tesra.core.checks import expected_type_error
from tesra.core.errors import xml_problem
from tesra.io.inputs import open_regular_file
from tesra.parsers.tmx.xml_root import read_root_name
from tesra.parsers.tmx.xml_utils import (
    clear_element,
    iterparse_safe,
    local_name,
    xml_head_as_utf8,
)

if TYPE_CHECKING:
    import zipfile

    from lxml import etree

__all__ = ["TesraInputFormat", "detect_format", "detect_format_from_bytes"]


@unique
class TesraInputFormat(StrEnum):
    TESRA = "tesra"
    TMX = "tmx"
    XLIFF = "xliff"
    TESRA_JSON = "tesra_json"
    CSV = "csv"
    XLSX = "xlsx"
    DOCX = "docx"
    PPTX = "pptx"
    HTML = "html"
    PO = "po"
    JSON_I18N = "json_i18n"
    IDML = "idml"


_TESRA_MAX_LINE_BYTES = 1048576
_JSON_PROBE_CHUNK_CHARS = 8192
_JSON_PROBE_CAPTURE_CHARS = 256
_JSON_PROBE_MAX_DEPTH = 128
_ZIP_PROBE_MAX_ENTRIES = 100000
_ZIP_PROBE_MAX_CONTENT_TYPES_BYTES = 2097152
# How much of a malformed XML file is looked at to tell XML from other text.
_ROOT_PEEK_BYTES = 4096
_MACRO_ENABLED_OFFICE_SUFFIXES = frozenset(
    {".docm", ".dotm", ".pptm", ".potm", ".ppsm", ".sldm", ".xlsm", ".xltm", ".xlam"}
)

_MAGIC = b"@tesra"
_PAYLOAD_HEAD_BYTES = 1000
_ASCII_WHITESPACE = b" \t\n\r\x0b\x0c"
_ZIP_SIGNATURE = b"PK\x03\x04"
# What may come before the first "<" of an XML file: byte-order marks,
# white space, and the zero bytes of UTF-16.
_XML_LEAD = b"\xef\xbb\xbf\xff\xfe \t\r\n\x00"
_CONTENT_TYPES = "[content_types].xml"
_VBA_PROJECT = "vbaproject.bin"
_MACRO_FILE_MESSAGE = "Macro-enabled Office files are not supported: "
_MACRO_BYTES_MESSAGE = "Macro-enabled Office byte input is not supported"

_SUFFIX_FORMATS = {
    ".tesra": TesraInputFormat.TESRA,
    ".csv": TesraInputFormat.CSV,
    ".html": TesraInputFormat.HTML,
    ".htm": TesraInputFormat.HTML,
    ".po": TesraInputFormat.PO,
    ".pot": TesraInputFormat.PO,
    ".idml": TesraInputFormat.IDML,
}
_OFFICE_SUFFIXES = {
    ".xlsx": TesraInputFormat.XLSX,
    ".docx": TesraInputFormat.DOCX,
    ".pptx": TesraInputFormat.PPTX,
}
_ROOT_FORMATS = {
    "tmx": TesraInputFormat.TMX,
    "xliff": TesraInputFormat.XLIFF,
    "html": TesraInputFormat.HTML,
}
# Element names that decide a payload's format wherever they stand.
_PAYLOAD_ELEMENT_FORMATS = {
    **_ROOT_FORMATS,
    "head": TesraInputFormat.HTML,
    "body": TesraInputFormat.HTML,
    "p": TesraInputFormat.HTML,
    "div": TesraInputFormat.HTML,
}
# Main part content types of the three Office packages, and their main parts.
_OFFICE_MAIN_PARTS = (
    ("word/document.xml", TesraInputFormat.DOCX),
    ("ppt/presentation.xml", TesraInputFormat.PPTX),
    ("xl/workbook.xml", TesraInputFormat.XLSX),
)
_OFFICE_CONTENT_TYPES = (
    (b"wordprocessingml.document.main+xml", TesraInputFormat.DOCX),
    (b"presentationml.presentation.main+xml", TesraInputFormat.PPTX),
    (b"spreadsheetml.sheet.main+xml", TesraInputFormat.XLSX),
)


class _MacroEnabledOfficeError(ValueError):
    pass


class _ZipProbeLimitError(ValueError):
    pass


class _JsonProbeError(ValueError):
    pass


# --- probes ---------------------------------------------------------------


def _open_probe_file(path: Path) -> IO[bytes]:
    """Open a regular file for reading; anything else is an OSError."""
    return open_regular_file(path)


def _is_significant(line: bytes) -> bool:
    return bool(line) and not line.lstrip(b" \t").startswith(b"#")


# The first line (split at line feeds) that is neither made of carriage
# returns and spaces alone nor a "#" comment; the search runs in the regex
# engine, so a payload of a million blank lines costs one pass in C.
_SIGNIFICANT_LINE = re.compile(rb"^(?![\r ]*$)(?![ \t]*#)[^\n]*", re.MULTILINE)


def _first_significant_line(data: bytes) -> bytes:
    """The first line that is neither blank nor a "#" comment, trailing
    carriage returns and spaces removed; empty bytes when there is none."""
    match = _SIGNIFICANT_LINE.search(data)
    return b"" if match is None else match.group().rstrip(b"\r ")


# Complete lines that are blank or comments, each at most the line cap long
# (the lookahead measures the line before it is consumed). The magic probe
# skips runs of them in the regex engine instead of line by line.
_INSIGNIFICANT_LINES = re.compile(
    rb"(?:\n+|(?=[^\n]{0,%d}\n)(?:[\r ]*|[ \t]*#[^\n]*)\n)*" % _TESRA_MAX_LINE_BYTES
)
_MAGIC_PROBE_READ_BYTES = 65536


def _magic_line_answer(line: bytes) -> bool | None:
    """The probe's answer at a complete line; None to go on past it."""
    if len(line) > _TESRA_MAX_LINE_BYTES:
        return False
    line = line.rstrip(b"\r ")
    if _is_significant(line):
        return line.startswith(_MAGIC)
    return None


def _path_has_tesra_magic(path: Path) -> bool:
    """Whether the file's first significant line starts with the magic bytes.

    A line longer than the cap ends the search: the file is no native text.
    """
    try:
        with _open_probe_file(path) as handle:
            buffer = b""
            while True:
                # A long line is read in doubling pieces, so the skip that
                # starts over at each piece scans it a bounded number of times.
                chunk = handle.read(max(_MAGIC_PROBE_READ_BYTES, len(buffer)))
                buffer = buffer + chunk if buffer else chunk
                position = _INSIGNIFICANT_LINES.match(buffer).end()
                end = buffer.find(b"\n", position)
                if end >= 0:
                    answer = _magic_line_answer(buffer[position:end])
                    if answer is not None:
                        return answer
                    # Only a line over the cap stops the skip without answering.
                    return False
                if not chunk:
                    answer = _magic_line_answer(buffer[position:])
                    return bool(answer)
                if len(buffer) - position > _TESRA_MAX_LINE_BYTES:
                    return False
                buffer = buffer[position:]
    except (OSError, ValueError):
        # ValueError: a path the system cannot even name (an embedded NUL).
        return False


class _ChunkedText:
    """A text stream whose reads return at most one probe chunk."""

    __slots__ = ("_stream",)

    def __init__(self, stream: TextIO):
        self._stream = stream

    def read(self, size: int = -1) -> str:
        if size is None or size < 0 or size > _JSON_PROBE_CHUNK_CHARS:
            size = _JSON_PROBE_CHUNK_CHARS
        return self._stream.read(size)


# Offset that makes the shared reader's own nesting limit stop the probe at
# its tighter one: a value whose container depth is d is skipped with
# ``d + _SKIP_DEPTH_OFFSET``.
_SKIP_DEPTH_OFFSET = 256 - _JSON_PROBE_MAX_DEPTH


def _json_reader(stream: TextIO) -> Any:
    from tesra.io.legacy_json_stream import _JsonStreamReader

    return _JsonStreamReader(_ChunkedText(stream))


def _probe_string(reader: Any) -> str:
    """Consume one JSON string, keeping at most the probe's capture of it.

    A string longer than the capture can equal none of the names the probe
    compares, so only its start is kept (and decoded).
    """
    reader.skip_whitespace()
    if reader.peek() != '"':
        raise _JsonProbeError("expected a JSON string")
    reader.take()
    kept: list[str] = []
    kept_chars = 0
    while True:
        char = reader.take()
        if char == '"':
            break
        if char == "\\":
            char += reader.take()
            if char[1] == "u":
                char += reader.take() + reader.take() + reader.take() + reader.take()
        elif char < " ":
            raise _JsonProbeError("control character in JSON string")
        if kept_chars < _JSON_PROBE_CAPTURE_CHARS:
            kept.append(char)
            kept_chars += len(char)
    if kept_chars > _JSON_PROBE_CAPTURE_CHARS:
        return ""
    return json.loads('"' + "".join(kept) + '"')


def _member_separator(reader: Any) -> bool:
    """Consume "," (true: another member follows) or "}" (false)."""
    reader.skip_whitespace()
    char = reader.take()
    if char == ",":
        return True
    if char == "}":
        return False
    raise _JsonProbeError("expected ',' or '}' in JSON object")


def _open_object(reader: Any) -> bool:
    """Consume "{"; true when a member follows, false for an empty object.
    None of the probes accepts anything but an object where this is called."""
    reader.skip_whitespace()
    if reader.peek() != "{":
        raise _JsonProbeError("expected a JSON object")
    reader.take()
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        return False
    return True


def _skip_name(reader: Any, depth: int) -> None:
    """Consume a member name that is not compared (checked, never kept)."""
    reader.skip_whitespace()
    if reader.peek() != '"':
        raise _JsonProbeError("expected a JSON object member name")
    reader.skip_value(depth + _SKIP_DEPTH_OFFSET)
    reader.expect(":")


def _skip_members(reader: Any, depth: int) -> None:
    """Consume the remaining members of an object at container depth ``depth``."""
    while _member_separator(reader):
        _skip_name(reader, depth)
        reader.skip_value(depth + _SKIP_DEPTH_OFFSET)


def _probe_string_value(reader: Any, depth: int) -> bool:
    reader.skip_whitespace()
    if reader.peek() != '"':
        return False
    reader.skip_value(depth + _SKIP_DEPTH_OFFSET)
    return True


def _probe_unit(reader: Any, read_through: bool) -> bool:
    """The first unit: an object with a string member "source"."""
    if not _open_object(reader):
        return False
    while True:
        name = _probe_string(reader)
        reader.expect(":")
        if name == "source":
            if not _probe_string_value(reader, 3):
                return False
            if read_through:
                _skip_members(reader, 3)
            return True
        reader.skip_value(3 + _SKIP_DEPTH_OFFSET)
        if not _member_separator(reader):
            return False


def _probe_data(reader: Any, read_through: bool) -> bool:
    """The "data" member: an empty object, or one whose first unit passes."""
    if not _open_object(reader):
        return True
    _skip_name(reader, 2)
    if not _probe_unit(reader, read_through):
        return False
    if read_through:
        _skip_members(reader, 2)
    return True


def _probe_tesra_json(reader: Any) -> bool:
    if not _open_object(reader):
        return False
    has_locale = has_data = False
    while True:
        name = _probe_string(reader)
        reader.expect(":")
        if name == "source_locale" and not has_locale:
            if not _probe_string_value(reader, 1):
                return False
            has_locale = True
        elif name == "data" and not has_data:
            if not _probe_data(reader, read_through=not has_locale):
                return False
            has_data = True
        else:
            reader.skip_value(1 + _SKIP_DEPTH_OFFSET)
        if has_locale and has_data:
            return True
        if not _member_separator(reader):
            return False


def _is_tesra_json_stream(stream: TextIO) -> bool:
    """Whether the text stream holds a native JSON document: an object with a
    string "source_locale" and an object "data" that is empty or whose first
    unit has a string "source". Stops reading as soon as the answer is known."""
    try:
        return _probe_tesra_json(_json_reader(stream))
    except (ValueError, OSError, RecursionError):
        # Malformed JSON, decoding errors and read errors all mean "not ours".
        return False


# The top-level members of a native JSON document.
_TESRA_JSON_MEMBERS = frozenset({
    "source_locale", "target_locale", "target_locales", "format_version", "export_origin",
    "export_timestamp", "source_language", "target_language", "target_languages", "extensions",
    "data",
})


def _data_holds_text(reader: Any) -> bool:
    """Consume the "data" value; whether it is text, or an object whose first
    member is text, as a catalogue's would be (a native document's units
    never are)."""
    reader.skip_whitespace()
    if reader.peek() != "{":
        text = reader.peek() == '"'
        reader.skip_value(1 + _SKIP_DEPTH_OFFSET)
        return text
    if not _open_object(reader):
        return False
    _skip_name(reader, 2)
    reader.skip_whitespace()
    text = reader.peek() == '"'
    reader.skip_value(2 + _SKIP_DEPTH_OFFSET)
    _skip_members(reader, 2)
    return text


def _probe_tesra_json_shape(reader: Any) -> bool:
    if not _open_object(reader):
        return False
    seen: set[str] = set()
    data_text = False
    while True:
        name = _probe_string(reader)
        reader.expect(":")
        if name not in _TESRA_JSON_MEMBERS:
            return False
        if name == "data" and name not in seen:
            data_text = _data_holds_text(reader)
        else:
            reader.skip_value(1 + _SKIP_DEPTH_OFFSET)
        seen.add(name)
        if not _member_separator(reader):
            if "data" not in seen:
                return False
            return "format_version" in seen or ("source_locale" in seen and not data_text)


def _looks_like_tesra_json_stream(stream: TextIO) -> bool:
    """Whether the text stream is a native JSON document, valid or not: an
    object of native members only, with "data" and either "format_version"
    or "source_locale" and a "data" that is neither text nor an object of
    texts. Such a
    document goes to the native JSON reader, which says what is wrong with
    it; anything else that failed the schema probe is a catalogue (its keys
    may well be named like some header members). Stops at the first member
    of another name."""
    try:
        return _probe_tesra_json_shape(_json_reader(stream))
    except (ValueError, OSError, RecursionError):
        return False


def _path_json_probe(path: Path, probe: Any) -> bool:
    try:
        with _open_probe_file(path) as raw:
            with io.TextIOWrapper(raw, encoding="utf-8-sig") as text:
                return probe(text)
    except (OSError, ValueError):
        return False


def _path_has_tesra_json_schema(path: Path) -> bool:
    return _path_json_probe(path, _is_tesra_json_stream)


def _read_capped_member(archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> bytes:
    # Inflated in bounded steps, and refused (a ValueError) unless stored or
    # deflated: the declared size of a member is not to be trusted.
    from tesra.io.zip_package import open_member

    with open_member(archive, info, "Office") as member:
        return member.read(_ZIP_PROBE_MAX_CONTENT_TYPES_BYTES + 1)


def _is_vba_project(lowered_name: str) -> bool:
    return lowered_name == _VBA_PROJECT or lowered_name.endswith("/" + _VBA_PROJECT)


def _zip_entry_limit_message(what: str) -> str:
    return f"{what} exceeds the {_ZIP_PROBE_MAX_ENTRIES}-entry format-detection limit"


def _check_zip_directory_size(handle: IO[bytes], what: str) -> None:
    """Refuse an archive of too many entries before the ZIP reader reads its directory."""
    from tesra.io.zip_package import check_entry_count

    try:
        check_entry_count(handle, _ZIP_PROBE_MAX_ENTRIES, "Office", _zip_entry_limit_message(what))
    except ValueError as exc:
        raise _ZipProbeLimitError(str(exc)) from None


def _check_zip_entry_count(infos: list[zipfile.ZipInfo], what: str) -> None:
    if len(infos) > _ZIP_PROBE_MAX_ENTRIES:
        raise _ZipProbeLimitError(_zip_entry_limit_message(what))


def _office_path_format(path: Path, expected: TesraInputFormat) -> TesraInputFormat:
    """``expected``, unless the package must be refused.

    A file that is missing or not a ZIP archive is left for the format's
    reader to report.
    """
    import zipfile
    import zlib

    from tesra.io import zip_package

    try:
        handle = _open_probe_file(path)
    except (OSError, ValueError):
        return expected
    what = f"Office ZIP {path}"
    with handle:
        try:
            _check_zip_directory_size(handle, what)
            archive = zip_package.BoundedZipFile(handle, "Office")
        except _ZipProbeLimitError:
            raise
        except (OSError, zipfile.BadZipFile, ValueError, EOFError):
            return expected
        with archive:
            infos = archive.infolist()
            _check_zip_entry_count(infos, what)
            content_types: list[zipfile.ZipInfo] = []
            for info in infos:
                lowered = info.filename.lower()
                if _is_vba_project(lowered):
                    raise _MacroEnabledOfficeError(_MACRO_FILE_MESSAGE + str(path))
                if lowered == _CONTENT_TYPES:
                    content_types.append(info)
            if len(content_types) > 1:
                raise ValueError("Office ZIP contains duplicate [Content_Types].xml entries")
            if not content_types:
                return expected
            info = content_types[0]
            too_large = ValueError(
                "Office [Content_Types].xml exceeds the format-detection size limit"
            )
            if info.file_size > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
                raise too_large
            try:
                content = _read_capped_member(archive, info)
            except (OSError, zipfile.BadZipFile, ValueError, RuntimeError, EOFError, zlib.error):
                # A damaged or encrypted part: the reader will say so.
                return expected
            if len(content) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
                raise too_large
            if b"macroenabled" in content.lower():
                raise _MacroEnabledOfficeError(_MACRO_FILE_MESSAGE + str(path))
            return expected


def _detect_zip_office_format(
    archive: zipfile.ZipFile, names: set[str]
) -> TesraInputFormat | None:
    """DOCX, PPTX or XLSX by main part or content types; None when neither."""
    by_lowered = {name.lower(): name for name in names}
    content = b""
    stored = by_lowered.get(_CONTENT_TYPES)
    if stored is not None:
        try:
            content = _read_capped_member(archive, archive.getinfo(stored))
        except Exception:
            content = b""
        if len(content) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
            return None
    content = content.lower()
    if b"macroenabled" in content or any(_is_vba_project(name) for name in by_lowered):
        raise _MacroEnabledOfficeError(_MACRO_BYTES_MESSAGE)
    for part, member in _OFFICE_MAIN_PARTS:
        if part in by_lowered:
            return member
    if not content:
        return None
    for marker, member in _OFFICE_CONTENT_TYPES:
        if marker in content:
            return member
    return None


def _format_from_root(name: str) -> TesraInputFormat:
    member = _ROOT_FORMATS.get(name.lower())
    if member is None:
        raise ValueError(f"Unsupported localization format root: {name}")
    return member


# --- entry points ---------------------------------------------------------


@contextmanager
def _plain_value_errors() -> Iterator[None]:
    """Callers see the probes' refusals as plain value errors."""
    try:
        yield
    except (_MacroEnabledOfficeError, _ZipProbeLimitError) as exc:
        raise ValueError(str(exc)) from None


class _MalformedXmlError(ValueError):
    pass


def _malformed_root_format(handle: IO[bytes], exc: etree.XMLSyntaxError) -> TesraInputFormat:
    """The format a malformed document names by its first element, so that
    its reader, which tells where and how it is malformed, gets to say so;
    when it names none, the parser's own account of the fault."""
    handle.seek(0)
    if handle.read(_ROOT_PEEK_BYTES).lstrip(_XML_LEAD)[:1] == b"<":
        raise _MalformedXmlError(f"invalid XML: {xml_problem(exc)}")
    raise ValueError("not XML")


def _scanned_root_format(handle: IO[bytes]) -> TesraInputFormat | None:
    """The format the first element names, read from the bytes (a prolog of
    any length passed over in bounded memory); None when it names none."""
    try:
        return _ROOT_FORMATS.get(read_root_name(handle))
    except ValueError:
        return None


def _root_format(path: Path) -> TesraInputFormat:
    with _open_probe_file(path) as handle:
        member = _scanned_root_format(handle)
        if member is not None:
            # A fault anywhere is for that format's reader to report.
            return member
        handle.seek(0)
        from lxml import etree  # only for a start that names no format

        try:
            for _event, element in iterparse_safe(handle, ("start",)):
                return _format_from_root(local_name(element.tag))
        except etree.XMLSyntaxError as exc:
            return _malformed_root_format(handle, exc)
    raise ValueError("no root element")


def detect_format(filepath: str | os.PathLike[str]) -> TesraInputFormat:
    """The input format of the file at ``filepath``."""
    if not isinstance(filepath, (str, os.PathLike)):
        raise expected_type_error("str or os.PathLike", filepath)
    path = Path(filepath)
    suffix = path.suffix.lower()
    member = _SUFFIX_FORMATS.get(suffix)
    if member is not None:
        return member
    office = _OFFICE_SUFFIXES.get(suffix)
    if office is not None:
        with _plain_value_errors():
            return _office_path_format(path, office)
    if suffix in _MACRO_ENABLED_OFFICE_SUFFIXES:
        raise ValueError(_MACRO_FILE_MESSAGE + str(path))
    if suffix == ".json":
        if _path_has_tesra_json_schema(path):
            return TesraInputFormat.TESRA_JSON
        if _path_has_tesra_magic(path):
            return TesraInputFormat.TESRA
        if _path_json_probe(path, _looks_like_tesra_json_stream):
            return TesraInputFormat.TESRA_JSON
        return TesraInputFormat.JSON_I18N
    if _path_has_tesra_magic(path):
        return TesraInputFormat.TESRA
    try:
        return _root_format(path)
    except _MalformedXmlError as exc:
        reason = f" ({exc})"
    except Exception:
        reason = ""
    raise ValueError(f"Could not detect input format for file: {path}{reason}")


def _zip_payload_format(data: bytes) -> TesraInputFormat | None:
    """The format of a ZIP payload; None when it is no readable archive."""
    from tesra.io import zip_package

    stream = io.BytesIO(data)
    try:
        _check_zip_directory_size(stream, "ZIP byte input")
        archive = zip_package.BoundedZipFile(stream, "Office")
    except _ZipProbeLimitError:
        raise
    except Exception:
        return None
    with archive:
        infos = archive.infolist()
        _check_zip_entry_count(infos, "ZIP byte input")
        names = {info.filename for info in infos}
        try:
            member = _detect_zip_office_format(archive, names)
        except _MacroEnabledOfficeError:
            raise
        except Exception:
            return None
        if member is not None:
            return member
        if any(name.startswith("Stories/") for name in names):
            return TesraInputFormat.IDML
    raise ValueError("Could not detect input format for ZIP byte input")


def _xml_payload_format(data: bytes) -> TesraInputFormat | None:
    """The first element anywhere in the payload that names a format; for a
    payload malformed before any element named one, the format its first
    element names (its reader then reports the fault)."""
    from lxml import etree

    seen_element = False
    try:
        for event, element in iterparse_safe(io.BytesIO(data), ("start", "end")):
            if event == "end":
                # Nothing matched inside: drop it, so a long payload that
                # never matches is scanned in bounded memory.
                clear_element(element)
                continue
            seen_element = True
            member = _PAYLOAD_ELEMENT_FORMATS.get(local_name(element.tag).lower())
            if member is not None:
                return member
    except etree.XMLSyntaxError:
        if not seen_element:
            member = _scanned_root_format(io.BytesIO(data))
            if member is not None:
                return member
    except Exception:
        pass
    return None


def detect_format_from_bytes(data: bytes) -> TesraInputFormat:
    """The input format of a payload, judged by its content alone."""
    if not isinstance(data, bytes):
        raise expected_type_error("bytes", data)
    if _first_significant_line(data).startswith(_MAGIC):
        return TesraInputFormat.TESRA
    # A byte-order mark (UTF-16 TMX and XLIFF from other tools) is read past.
    head = xml_head_as_utf8(data[:_PAYLOAD_HEAD_BYTES]).lstrip(_ASCII_WHITESPACE)
    if not head:
        raise ValueError("Could not detect input format for empty byte input")
    if head.startswith(b"{"):
        with io.TextIOWrapper(io.BytesIO(data), encoding="utf-8-sig") as text:
            if _is_tesra_json_stream(text):
                return TesraInputFormat.TESRA_JSON
        with io.TextIOWrapper(io.BytesIO(data), encoding="utf-8-sig") as text:
            if _looks_like_tesra_json_stream(text):
                return TesraInputFormat.TESRA_JSON
        return TesraInputFormat.JSON_I18N
    if head.startswith(_ZIP_SIGNATURE):
        with _plain_value_errors():
            member = _zip_payload_format(data)
        if member is not None:
            return member
    if head.startswith(b"<"):
        member = _xml_payload_format(data)
        if member is not None:
            return member
        lowered = head.lower()
        if b"<!doctype html" in lowered or b"<html" in lowered:
            return TesraInputFormat.HTML
    if b"msgid" in head:
        return TesraInputFormat.PO
    if b"," in head or b";" in head or b"\t" in head:
        return TesraInputFormat.CSV
    raise ValueError("Could not detect input format for byte input")
