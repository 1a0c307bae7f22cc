"""Throw-away SQLite spools in private temporary directories.

A spool is a database file in its own ``tesra-`` prefixed private temporary
directory (see ``io.temporaries``: a killed run's spools are removed by the
next one), tuned for data that never needs to survive: no journal, no syncs,
temporary storage in files. Closing closes the connection and then removes
the directory, also when closing the connection fails.
"""

from __future__ import annotations

import errno
import os
import sqlite3
from collections.abc import Iterable

from tesra.io.temporaries import PrivateDirectory, SpoolError

__all__ = ["SqliteSpool"]

_THROWAWAY_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
)


# What SQLite says when the disk (or the spool's page cap) runs out, and when
# the file system fails under it: file-system errors, told as such.
_FILE_SYSTEM_FAULTS = (("database or disk is full", errno.ENOSPC), ("disk I/O error", errno.EIO))
# The largest page SQLite writes at once.
_MAX_PAGE_BYTES = 65536


def _at_size_limit(directory: str) -> bool:
    """Whether a file of the spool has reached the process's file-size limit:
    SQLite tells a write refused for it ("File too large") as a plain I/O
    error."""
    import resource

    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit == resource.RLIM_INFINITY:
        return False
    try:
        with os.scandir(directory) as entries:
            return any(entry.stat().st_size + _MAX_PAGE_BYTES > limit for entry in entries)
    except OSError:
        return False


def _file_system_error(exc: sqlite3.OperationalError, directory: str) -> OSError | None:
    text = str(exc)
    for fault, code in _FILE_SYSTEM_FAULTS:
        if fault in text:
            if code == errno.EIO and _at_size_limit(directory):
                return SpoolError(errno.EFBIG, os.strerror(errno.EFBIG), directory)
            return SpoolError(code, f"temporary spool failed: {text}", directory)
    return None


class _SpoolConnection(sqlite3.Connection):
    """A connection whose writes report a full disk as ``OSError`` naming
    the spool's directory, not as SQLite's own error type."""

    spool_directory = ""

    def _told(self, exc: sqlite3.OperationalError) -> BaseException:
        told = _file_system_error(exc, self.spool_directory)
        return exc if told is None else told

    def execute(self, *args, **kwargs):  # type: ignore[override]
        try:
            return super().execute(*args, **kwargs)
        except sqlite3.OperationalError as exc:
            raise self._told(exc) from exc

    def executemany(self, *args, **kwargs):  # type: ignore[override]
        try:
            return super().executemany(*args, **kwargs)
        except sqlite3.OperationalError as exc:
            raise self._told(exc) from exc

    def executescript(self, *args, **kwargs):  # type: ignore[override]
        try:
            return super().executescript(*args, **kwargs)
        except sqlite3.OperationalError as exc:
            raise self._told(exc) from exc

    def commit(self) -> None:
        try:
            super().commit()
        except sqlite3.OperationalError as exc:
            raise self._told(exc) from exc


def _cap_pages(connection: sqlite3.Connection, max_bytes: int) -> None:
    """Bound the database to ``max_bytes`` through its page count; a write
    past it fails with the database's full error."""
    row = connection.execute("PRAGMA page_size").fetchone()
    if row is None:
        raise RuntimeError("could not determine SQLite page size")
    connection.execute(f"PRAGMA max_page_count={max(1, max_bytes // int(row[0]))}")


class SqliteSpool:
    """One spool database; ``connection`` is valid until ``close``."""

    __slots__ = ("_directory", "_connection")

    def __init__(
        self,
        prefix: str,
        filename: str,
        schema: Iterable[str] = (),
        *,
        cache_kib: int | None = 2048,
        any_thread: bool = False,
        max_bytes: int | None = None,
    ) -> None:
        self._connection: sqlite3.Connection | None = None
        self._directory: PrivateDirectory | None = PrivateDirectory(prefix)
        try:
            self._connection = sqlite3.connect(
                os.path.join(self._directory.name, filename), check_same_thread=not any_thread,
                factory=_SpoolConnection,
            )
            self._connection.spool_directory = self._directory.name
            pragmas = _THROWAWAY_PRAGMAS
            if cache_kib is not None:
                pragmas = (*pragmas, f"PRAGMA cache_size=-{int(cache_kib)}")
            for statement in pragmas:
                self._connection.execute(statement)
            if max_bytes is not None:
                _cap_pages(self._connection, max_bytes)
            for statement in schema:
                self._connection.execute(statement)
        except BaseException:
            self.close()
            raise

    @property
    def directory(self) -> str | None:
        """The spool's directory, None once closed."""
        return None if self._directory is None else self._directory.name

    @property
    def connection(self) -> sqlite3.Connection:
        if self._connection is None:
            raise ValueError("spool is closed")
        return self._connection

    def close(self) -> None:
        """Close the database, then remove its directory; an error of either is raised after both."""
        connection, self._connection = self._connection, None
        directory, self._directory = self._directory, None
        try:
            if connection is not None:
                connection.close()
        finally:
            if directory is not None:
                directory.cleanup()
