"""What a user sees when a library the package calls refuses a file.

A reader or writer that calls the XML library, a ZIP or codec library or
another library turns that library's own exception into a ``ValueError``
that names the file (and the unit, where there is one) and says what was
wrong, here, at the point of the call. ``library_errors`` does that for a
block of work, ``translated_errors`` for the items of a reader;
``library_error`` and its kin build the errors for the places that catch on
their own.
"""

from __future__ import annotations

import functools
import json
import os
import re
import threading
import zlib
from collections.abc import Callable, Iterable, Iterator
from contextlib import AbstractContextManager, contextmanager
from typing import TYPE_CHECKING, Any, TypeVar

from tesra.core.checks import path_text, shown

if TYPE_CHECKING:
    from lxml import etree

__all__ = [
    "content_error", "xml_error", "xml_problem", "decode_error", "encode_error", "library_errors",
    "hold_unit", "unit_in_hand", "first_unwritable_unit", "library_content_errors", "library_error",
    "translated_errors", "xml_writer_errors", "named_error", "named_alike", "naming_file", "naming_source",
    "descriptor_error", "descriptor_errors", "TextRefused", "refused_text_errors", "SpoolError",
]

T = TypeVar("T")

# The XML library's advice to switch its size limits off, and its own
# position suffix: neither means anything to a user of this package.
_HUGE_HINT = re.compile(r",? *(?:try XML_PARSE_HUGE|use XML_PARSE_HUGE option)\s*", re.IGNORECASE)
_POSITION_SUFFIX = re.compile(r", line \d+, column \d+\s*$")
_EXCESSIVE_DEPTH = re.compile(r"Excessive depth in document: (\d+)")


def _where(path: object, unit_id: str | None) -> str:
    where = shown(os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else str(path))
    if unit_id is not None:
        where += f", unit {shown(unit_id)}"
    return where


def content_error(path: object, problem: str, unit_id: str | None = None) -> ValueError:
    """``ValueError`` "<path>[, unit <id>]: <problem>"."""
    return ValueError(f"{_where(path, unit_id)}: {problem}")


def xml_problem(exc: etree.XMLSyntaxError, with_position: bool = True) -> str:
    """The parser's account of the fault: what, and where when ``with_position``."""
    from lxml import etree

    message, line, column = exc.msg or "", exc.lineno, (exc.position or (0, 0))[1]
    if not line:
        # Reported at the end of input ("no element found" after an
        # undeclared entity): the cause is the last fault the parser logged
        # (the log of a thread can hold faults of its earlier parses too).
        for entry in reversed(exc.error_log):
            if entry.level >= etree.ErrorLevels.ERROR and entry.line:
                message, line, column = entry.message, entry.line, entry.column
                break
    message = _POSITION_SUFFIX.sub("", _HUGE_HINT.sub("", message.strip())).strip().rstrip(",")
    depth = _EXCESSIVE_DEPTH.match(message)
    if depth is not None:
        message = f"elements nested deeper than {depth.group(1)} levels"
    if with_position and line:
        message += f" (line {line}, column {column})"
    return message


def xml_error(path: object, exc: etree.XMLSyntaxError, unit_id: str | None = None) -> ValueError:
    """The XML library's syntax error as "invalid XML in <path>: <problem>".

    Within a unit the parser's line and column count from the unit's own
    start, so they are left out."""
    problem = xml_problem(exc, with_position=unit_id is None)
    return ValueError(f"invalid XML in {_where(path, unit_id)}: {problem}")


def decode_error(path: object, exc: UnicodeDecodeError) -> ValueError:
    """Bytes that are not text in the file's encoding."""
    bad = exc.object[exc.start : exc.start + 1]
    byte = f" 0x{bad[0]:02x}" if bad else ""
    return content_error(path, f"not valid {_encoding_name(exc.encoding)} text ({exc.reason}{byte})")


def _encoding_name(encoding: str) -> str:
    return {"utf-8": "UTF-8", "utf-8-sig": "UTF-8", "utf8": "UTF-8"}.get(encoding.lower(), encoding)


def encode_error(path: object, exc: UnicodeEncodeError, unit_id: str | None = None) -> ValueError:
    """A text that cannot be written, such as one holding a lone surrogate."""
    character = exc.object[exc.start : exc.start + 1] if isinstance(exc.object, str) else ""
    code = f"U+{ord(character):04X}" if character else "a character"
    return content_error(
        path, f"text cannot be encoded as {_encoding_name(exc.encoding)}: {code} ({exc.reason})", unit_id
    )


# The unit this thread works on: the loops that hand units to writers (and
# the readers whose units are processed further) record it, so that a text
# that cannot be encoded is reported with its unit.
_in_hand = threading.local()

# A text that cannot be written as UTF-8: a lone surrogate.
_UNWRITABLE = re.compile("[\ud800-\udfff]")


def hold_unit(unit_id: object) -> None:
    """Record ``unit_id`` as the unit this thread works on now."""
    _in_hand.unit_id = unit_id


def unit_in_hand() -> str | None:
    """The unit this thread works on, or None."""
    unit_id = getattr(_in_hand, "unit_id", None)
    return unit_id if isinstance(unit_id, str) else None


def first_unwritable_unit(units: Iterable[tuple[object, object]]) -> str | None:
    """The id of the first unit that holds a text no output can encode (or
    whose id is one), for writers that walk a document where no unit is
    recorded; None when there is none."""
    for unit_id, unit in units:
        if _holds_unwritable(unit_id) or _holds_unwritable(unit):
            return unit_id if isinstance(unit_id, str) else repr(unit_id)
    return None


def _holds_unwritable(value: object, depth: int = 0) -> bool:
    if isinstance(value, str):
        return not value.isascii() and _UNWRITABLE.search(value) is not None
    if depth > 32:
        return False
    if isinstance(value, dict):
        return any(_holds_unwritable(k, depth + 1) or _holds_unwritable(v, depth + 1)
                   for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return any(_holds_unwritable(v, depth + 1) for v in value)
    fields = getattr(value, "__dataclass_fields__", None)
    if fields is not None:
        return any(_holds_unwritable(getattr(value, name, None), depth + 1) for name in fields)
    return False


# The XML, archive and database libraries are loaded only when a fault is
# told: a conversion the engine does whole never needs them, and loading
# them costs it a fair share of a small file's time.


@functools.cache
def library_content_errors() -> tuple[type[BaseException], ...]:
    """Faults of the content a library read: a malformed document or package."""
    import zipfile

    from lxml import etree

    return (
        etree.Error, zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, UnicodeError,
        NotImplementedError,
    )


def library_error(path: object, exc: BaseException, unit_id: str | None = None) -> ValueError:
    """The ``ValueError`` a user sees for a library's own exception: naming
    ``path``, the unit (``unit_id``, or for a text that cannot be encoded the
    unit in hand) and the library's problem."""
    from lxml import etree

    if isinstance(exc, etree.XMLSyntaxError):
        return xml_error(path, exc, unit_id)
    if isinstance(exc, UnicodeDecodeError):
        return decode_error(path, exc)
    if isinstance(exc, UnicodeEncodeError):
        return encode_error(path, exc, unit_id if unit_id is not None else unit_in_hand())
    return content_error(path, str(exc) or type(exc).__name__, unit_id)


@contextmanager
def library_errors(path: object, unit_id: str | None = None) -> Iterator[None]:
    """Translate the XML library's and the codecs' errors raised inside the
    block into ``ValueError`` naming ``path`` and the unit (``library_error``)."""
    try:
        yield
    except Exception as exc:
        from lxml import etree

        if not isinstance(exc, (etree.XMLSyntaxError, UnicodeError)):
            raise
        raise library_error(path, exc, unit_id) from exc


# What the XML library says, as a bare ValueError, when it is handed a text
# holding a character XML 1.0 does not allow (a control character, U+FFFE …).
_XML_TEXT_REFUSED = "All strings must be XML compatible"
# A locale that makes no language tag for the file's language attributes,
# as the host and the engine refuse it.
_LANGUAGE_REFUSED = re.compile(r"the language .* makes no valid language tag", re.S)


@contextmanager
def xml_writer_errors(path: object) -> Iterator[None]:
    """Tell the XML writer's refusal of a text as ``ValueError`` naming
    ``path`` and the unit in hand, and a language no tag can be written for
    naming ``path``; any other error passes unchanged."""
    try:
        yield
    except ValueError as exc:
        if type(exc) is ValueError and _LANGUAGE_REFUSED.fullmatch(str(exc)):
            raise content_error(path, str(exc)) from exc
        if not str(exc).startswith(_XML_TEXT_REFUSED):
            raise
        raise content_error(path, "text holds a character XML 1.0 does not allow", unit_in_hand()) from exc


class TextRefused(ValueError):
    """A writer's refusal of a text its format cannot carry, not yet told
    with the file: ``refused_text_errors`` names the file and the unit
    (``unit_id``, else the unit in hand)."""

    def __init__(self, problem: str, unit_id: str | None = None) -> None:
        super().__init__(problem)
        self.unit_id = unit_id


# The engine's refusal of one unit's text: "unit <JSON string>: <problem>".
_ENGINE_UNIT_REFUSAL = re.compile(r'unit "((?:[^"\\]|\\.)*)": (.*)', re.S)


def engine_unit_refusal(error: ValueError) -> TextRefused | None:
    """``error``, the engine's refusal of one unit's text, as the
    ``TextRefused`` the host raises for it; None for any other error."""
    told = _ENGINE_UNIT_REFUSAL.fullmatch(str(error)) if type(error) is ValueError else None
    if told is None:
        return None
    try:
        unit_id = json.loads(f'"{told.group(1)}"')
    except ValueError:
        return None
    return TextRefused(told.group(2), unit_id)


@contextmanager
def refused_text_errors(path: object) -> Iterator[None]:
    """Tell a ``TextRefused`` raised inside the block as "<path>, unit <id>: <problem>"."""
    try:
        yield
    except TextRefused as exc:
        unit_id = exc.unit_id if exc.unit_id is not None else unit_in_hand()
        raise content_error(path, str(exc), unit_id) from None


def translated_errors(items: Iterable[T], path: object) -> Iterator[T]:
    """``items`` with the library faults raised while they are read told as
    ``ValueError`` (``library_error``), and a full temporary spool as the
    ``OSError`` it is; closing it closes ``items``."""
    try:
        yield from items
    except Exception as exc:
        import sqlite3

        if isinstance(exc, library_content_errors()):
            raise library_error(path, exc) from exc
        if not isinstance(exc, sqlite3.OperationalError):
            raise
        raise OSError(f"temporary spool of {path} failed: {exc}") from exc
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()


_XML_PREFIX = "invalid XML: "
# The engine's refusals of a caller's arguments, made before any file is
# touched: they concern the call, not a file.
_ARGUMENT_REFUSALS = ("format_name must be ", "mode must be ")


def named_error(path: object, exc: ValueError) -> ValueError:
    """``exc`` (an error of the native engine) naming the file ``path``: as
    it is when its text names the file already or refuses an argument, else "invalid XML in <path>:
    <problem>" for a syntax fault and "<path>: <problem>" for the rest."""
    if isinstance(exc, UnicodeEncodeError):
        return exc  # its writer tells it with the unit (``encode_error``)
    if isinstance(exc, UnicodeDecodeError):
        return decode_error(path, exc)
    text = str(exc)
    name = path_text(path)
    if text.startswith(name) or shown(name) in text or text.startswith(_ARGUMENT_REFUSALS):
        return exc
    if text.startswith(_XML_PREFIX):
        return ValueError(f"invalid XML in {shown(name)}: {text[len(_XML_PREFIX):]}")
    return content_error(name, text)


class SpoolError(OSError):
    """A file-system failure of a spool in the temporary directory, naming
    the spool's directory. A writer tells it as a failure of its output, a
    reader as one of its input: the spool is gone by the time the caller
    sees the error, and the disk that filled up is what the file could not
    be written or read for."""


def descriptor_error(path: object, exc: OSError) -> OSError:
    """``exc``, an engine's failure told in the system's words alone, told
    as the host's file tells it: the system's text with the file it names,
    else with ``path`` (a descriptor the engine was handed has no name). One
    whose text says more than the system's (a temporary file the engine could
    not create, with its directory) is kept as it is."""
    number = exc.errno
    if number is None:
        return exc
    bare = os.strerror(number)
    if exc.strerror not in (bare, f"{bare} (os error {number})"):
        return exc
    if exc.strerror == bare and exc.filename is not None:
        return exc
    return OSError(number, bare, exc.filename if exc.filename is not None else path_text(path))


@contextmanager
def _telling(kind: type[Exception] | tuple[type[Exception], ...], tell: Callable[[Any], Exception]) -> Iterator[None]:
    """Raise ``tell`` of an exception of ``kind`` raised inside the block in
    its place (the exception itself when ``tell`` keeps it)."""
    try:
        yield
    except kind as exc:
        told = tell(exc)
        if told is exc:
            raise
        try:
            raise told from exc
        finally:
            # Held by this frame, which its traceback holds: a cycle that
            # would keep every frame of the failed read, and the units they
            # hold, until a full collection.
            del told


def descriptor_errors(path: object) -> AbstractContextManager[None]:
    """Tell an ``OSError`` raised inside the block as ``descriptor_error`` does."""
    return _telling(OSError, lambda exc: descriptor_error(path, exc))


def named_alike(path: object, exc: ValueError) -> ValueError:
    """``named_error``, of the same class as ``exc`` where its text alone
    makes it (a ``ValueError`` of the package's own, such as a refused inline
    code): a caller that catches that class still catches it named. A
    codec's error becomes the plain ``ValueError`` ``named_error`` makes."""
    named = named_error(path, exc)
    if named is exc or type(exc) is ValueError or isinstance(exc, UnicodeError):
        return named
    import copy

    try:
        kept = copy.copy(exc)
        kept.args = named.args
    except Exception:
        return named
    return kept if str(kept) == str(named) else named


@contextmanager
def naming_source(source: object) -> Iterator[None]:
    """``naming_file`` for a reader's source, which may also be bytes or an
    open stream: those have no name to tell."""
    if isinstance(source, (str, os.PathLike)):
        with naming_file(source):
            yield
    else:
        yield


def naming_file(path: object) -> AbstractContextManager[None]:
    """Tell a ``ValueError`` raised inside the block with the file it
    concerns (``named_alike``), and an ``OSError`` told in the system's
    words alone (a spool of the engine or of the host that met a full disk
    while the file was read) with it too (``descriptor_error``)."""
    return _telling((ValueError, OSError), lambda exc: (
        named_alike(path, exc) if isinstance(exc, ValueError) else _naming_input(path, exc)))


def _naming_input(path: object, exc: OSError) -> OSError:
    if type(exc) is SpoolError:
        return OSError(exc.errno, exc.strerror, path_text(path))
    return descriptor_error(path, exc)
