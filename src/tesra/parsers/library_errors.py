"""Faults that a library reports in its own exception types, told as ``ValueError``.

A reader that parses a document with lxml, inflates a ZIP package or decodes
text passes the library's exceptions through ``translated_errors``: the user
sees a ``ValueError`` that names the file and keeps the library's problem as
its cause, never the library's own exception type.
"""

from __future__ import annotations

import sqlite3
import zipfile
import zlib
from collections.abc import Iterator
from typing import TypeVar

from lxml import etree

__all__ = ["LIBRARY_CONTENT_ERRORS", "content_error", "translated_errors"]

T = TypeVar("T")

# Faults of the content a library read: a malformed document or package.
LIBRARY_CONTENT_ERRORS: tuple[type[BaseException], ...] = (
    etree.Error, zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, UnicodeError,
    NotImplementedError,
)


def content_error(path: object, exc: BaseException) -> ValueError:
    """A ``ValueError`` naming ``path`` and the library's problem."""
    return ValueError(f"{path}: {exc}")


def translated_errors(items: Iterator[T], path: object) -> Iterator[T]:
    """``items`` with the library faults raised while reading told as ``ValueError``,
    and a full temporary spool as the ``OSError`` it is; closing it closes ``items``."""
    try:
        yield from items
    except LIBRARY_CONTENT_ERRORS as exc:
        raise content_error(path, exc) from exc
    except sqlite3.OperationalError as exc:
        raise OSError(f"temporary spool of {path} failed: {exc}") from exc
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()
