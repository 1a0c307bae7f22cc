"""Unique ids over a stream of any length, in bounded memory.

``UniqueIds.unique(preferred)`` answers ``preferred`` the first time it is
asked for, and afterwards the id followed by "#" and the next free number
("x", "x#2", "x#3" …). A generated id is registered like any other, so a
later preferred id that happens to spell it is itself numbered: every answer
of one index differs from every other. Small streams are answered from
memory; beyond the memory bounds every id moves to a private SQLite spool.
"""

from __future__ import annotations

import sqlite3
from contextlib import AbstractContextManager
from typing import Any

from tesra.io.sqlite_spool import SqliteSpool

__all__ = ["UniqueIds"]

_SCHEMA = ("CREATE TABLE ids (value TEXT PRIMARY KEY, next_suffix INTEGER NOT NULL) WITHOUT ROWID",)


class UniqueIds(AbstractContextManager):
    """One scope of unique ids; leaving the ``with`` block drops the spool."""

    __slots__ = ("_prefix", "_memory_count", "_memory_bytes", "_ids", "_id_bytes", "_spool")

    def __init__(self, prefix: str, *, memory_count: int = 4096, memory_bytes: int = 2097152) -> None:
        self._prefix = prefix
        self._memory_count = memory_count
        self._memory_bytes = memory_bytes
        self._ids: dict[str, int] = {}
        self._id_bytes = 0
        self._spool: SqliteSpool | None = None

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        self.close()

    def close(self) -> None:
        spool, self._spool = self._spool, None
        self._ids.clear()
        self._id_bytes = 0
        if spool is not None:
            spool.close()

    def unique(self, preferred: str) -> str:
        if self._insert(preferred):
            return preferred
        while True:
            candidate = f"{preferred}#{self._next_suffix(preferred)}"
            if self._insert(candidate):
                return candidate

    def _insert(self, value: str) -> bool:
        if self._spool is None:
            if value in self._ids:
                return False
            size = len(value.encode("utf-8", "surrogatepass"))
            if len(self._ids) < self._memory_count and self._id_bytes + size <= self._memory_bytes:
                self._ids[value] = 2
                self._id_bytes += size
                return True
            self._spill()
        try:
            self._spool.connection.execute("INSERT INTO ids (value, next_suffix) VALUES (?, 2)", (value,))
        except sqlite3.IntegrityError:
            return False
        return True

    def _next_suffix(self, value: str) -> int:
        if self._spool is None:
            suffix = self._ids.get(value)
            if suffix is None:
                raise RuntimeError("unit ID index lost its base entry")
            self._ids[value] = suffix + 1
            return suffix
        connection = self._spool.connection
        row = connection.execute("SELECT next_suffix FROM ids WHERE value = ?", (value,)).fetchone()
        if row is None:
            raise RuntimeError("unit ID index lost its base entry")
        suffix = row[0]
        connection.execute("UPDATE ids SET next_suffix = ? WHERE value = ?", (suffix + 1, value))
        return suffix

    @property
    def _connection(self) -> sqlite3.Connection | None:
        """The spool's database once the ids have spilled, else None."""
        return None if self._spool is None else self._spool.connection

    def _spill(self) -> None:
        spool = SqliteSpool(self._prefix, "ids.sqlite3", _SCHEMA, any_thread=True)
        try:
            spool.connection.executemany("INSERT INTO ids (value, next_suffix) VALUES (?, ?)", self._ids.items())
        except BaseException:
            spool.close()
            raise
        self._spool = spool
        self._ids.clear()
        self._id_bytes = 0
