"""The on-disk key index of one JSON i18n reading run.

Key paths become flat keys (names joined with "."), made unique within their
scope by "#2", "#3", ...; target texts wait on disk by unique key and locale
until the source is read, so memory does not grow with the catalogues.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Iterable, Iterator, Sequence

from tesra.io.sqlite_spool import SqliteSpool
from tesra.parsers.json_i18n.streaming import (
    KeyPath,
    LocaleRoot,
    iter_selected_root_leaves,
    iter_string_leaves,
)

__all__ = ["_JsonI18nIndex", "SOURCE_SCOPE"]

SOURCE_SCOPE = "source"
_DIRECTORY_PREFIX = "tesra-json-i18n-"
_DATABASE_NAME = "index.sqlite3"
_TABLES = (
    "CREATE TABLE seen_keys (scope TEXT NOT NULL, key TEXT NOT NULL, "
    "PRIMARY KEY (scope, key)) WITHOUT ROWID",
    "CREATE TABLE key_suffixes (scope TEXT NOT NULL, base_key TEXT NOT NULL, "
    "next_suffix INTEGER NOT NULL, PRIMARY KEY (scope, base_key)) WITHOUT ROWID",
    "CREATE TABLE target_values (flat_key TEXT NOT NULL, locale TEXT NOT NULL, "
    "text TEXT NOT NULL, PRIMARY KEY (flat_key, locale)) WITHOUT ROWID",
)
_INSERT_TARGET = "INSERT OR REPLACE INTO target_values (flat_key, locale, text) VALUES (?, ?, ?)"


def _target_scope(locale: str) -> str:
    return "target:" + locale


def _selections(roots: Iterable[LocaleRoot]) -> dict[tuple[str, int], str]:
    return {(root.member_name, root.occurrence): root.locale for root in roots}


class _JsonI18nIndex:
    """Issued keys, repeat counters and target texts of one run, in a private SQLite file."""

    def __init__(self) -> None:
        self._spool = SqliteSpool(_DIRECTORY_PREFIX, _DATABASE_NAME, _TABLES, any_thread=True)

    def __enter__(self) -> _JsonI18nIndex:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Close the database and remove its directory."""
        self._spool.close()

    @property
    def _db(self) -> sqlite3.Connection:
        return self._spool.connection

    # -- numbering -----------------------------------------------------------

    def _unique_key(self, scope: str, flat_key: str) -> str:
        candidate = flat_key
        while True:
            try:
                self._db.execute("INSERT INTO seen_keys (scope, key) VALUES (?, ?)", (scope, candidate))
                return candidate
            except sqlite3.IntegrityError:
                candidate = f"{flat_key}#{self._next_suffix(scope, flat_key)}"

    def _next_suffix(self, scope: str, flat_key: str) -> int:
        db = self._db
        row = db.execute(
            "SELECT next_suffix FROM key_suffixes WHERE scope = ? AND base_key = ?", (scope, flat_key)
        ).fetchone()
        if row is None:
            db.execute(
                "INSERT INTO key_suffixes (scope, base_key, next_suffix) VALUES (?, ?, ?)", (scope, flat_key, 3)
            )
            return 2
        suffix = row[0]
        db.execute(
            "UPDATE key_suffixes SET next_suffix = ? WHERE scope = ? AND base_key = ?", (suffix + 1, scope, flat_key)
        )
        return suffix

    def _drop_scope(self, scope: str) -> None:
        self._db.execute("DELETE FROM seen_keys WHERE scope = ?", (scope,))
        self._db.execute("DELETE FROM key_suffixes WHERE scope = ?", (scope,))

    # -- targets -------------------------------------------------------------

    def add_target_file(self, locale: str, filepath: str) -> None:
        """Store the text of every string leaf of one target file under ``locale``."""
        scope = _target_scope(locale)
        for path, text in iter_string_leaves(filepath):
            key = self._unique_key(scope, ".".join(path))
            self._db.execute(_INSERT_TARGET, (key, locale, text))
        self._drop_scope(scope)

    def add_multilingual_targets(self, filepath: str, roots: Sequence[LocaleRoot]) -> None:
        """Store the leaves of the given locale roots, in one pass over the file."""
        for locale, path, text in iter_selected_root_leaves(filepath, _selections(roots)):
            key = self._unique_key(_target_scope(locale), ".".join(path))
            self._db.execute(_INSERT_TARGET, (key, locale, text))
        for root in roots:
            self._drop_scope(_target_scope(root.locale))

    def targets_for(self, flat_key: str) -> dict[str, str]:
        """Every stored target text of a unique key, locale to text."""
        rows = self._db.execute("SELECT locale, text FROM target_values WHERE flat_key = ?", (flat_key,))
        return dict(rows.fetchall())

    # -- source --------------------------------------------------------------

    def iter_source_file(self, filepath: str) -> Iterator[tuple[str, KeyPath, str]]:
        """(unique key, key path, text) of every string leaf of the source file."""
        for path, text in iter_string_leaves(filepath):
            yield self._unique_key(SOURCE_SCOPE, ".".join(path)), path, text

    def iter_multilingual_source(self, filepath: str, root: LocaleRoot) -> Iterator[tuple[str, KeyPath, str]]:
        """The same for the string leaves of one locale root of a multilingual file."""
        for _, path, text in iter_selected_root_leaves(filepath, _selections((root,))):
            yield self._unique_key(SOURCE_SCOPE, ".".join(path)), path, text
