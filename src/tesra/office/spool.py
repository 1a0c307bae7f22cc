"""The translations of one office export, spooled to disk by unit id.

The rewrite engine looks each paragraph's id up here while it streams
through the package, so the translations of a large document never sit in
memory. Consumed rows are marked; what is left unconsumed at the end matched
nothing in the package.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Collection, Iterable, Iterator
from typing import Any

from tesra.core.untranslated import Untranslated
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.exporters.regen.provider import answers_locale, legacy_target_locale, target_for, translated_elsewhere
from tesra.io.atomic import raise_if_cancelled
from tesra.io.sqlite_spool import SqliteSpool
from tesra.office.errors import OfficeReinsertionError
from tesra.office.extract import ExtractItem, _check_pair, _close_iterator
from tesra.office.models import OfficeWarning
from tesra.office.options import MissingTranslationPolicy, OfficeExportOptions

__all__ = [
    "_TranslationSpool", "_validate_translation_limits", "_translation_text",
    "_translation_items_for", "_handle_missing_office_translation", "_handle_changed_source",
]

# ``source`` is the unit's source text: units are found by position, and the
# rewrite checks it against the text at that position before writing.
_SCHEMA = (
    "CREATE TABLE translations (unit_id TEXT PRIMARY KEY, target TEXT NOT NULL, "
    "source TEXT, consumed INTEGER NOT NULL DEFAULT 0)",
)
_UPSERT = (
    "INSERT INTO translations (unit_id, target, source, consumed) VALUES (?, ?, ?, 0) "
    "ON CONFLICT(unit_id) DO UPDATE SET target = excluded.target, source = excluded.source, "
    "consumed = 0"
)


def _validate_translation_limits(options: OfficeExportOptions) -> None:
    for name in ("max_text_unit_chars", "max_translation_units", "max_translation_bytes"):
        if getattr(options, name) < 1:
            raise OfficeReinsertionError(f"{name} must be at least 1")


def _translation_text(data: Data, target_locale: str | None, legacy: str | None = None) -> str | None:
    """The unit's translation for ``target_locale``: its own under that
    locale, else its legacy text, unless ``legacy``, the locale that text is
    of ("" for one of several), does not answer the one asked for."""
    target = target_for(data, target_locale) if target_locale else None
    if target is not None:
        return target.text
    if target_locale and legacy is not None and not answers_locale(legacy, target_locale):
        return None
    return data.target


def _translated_items(source: Iterator, target_locale: str | None, cancellation: Any, legacy: str | None,
                      elsewhere: set[str] | None, given: Any) -> Iterator[ExtractItem]:
    try:
        for item in source:
            unit_id, data = _check_pair(item)
            raise_if_cancelled(cancellation)
            if _translation_text(data, target_locale, legacy) is not None:
                yield unit_id, data
            elif elsewhere is not None and translated_elsewhere(data if given is None else given.data.get(unit_id)):
                elsewhere.add(unit_id)
    finally:
        _close_iterator(source)


def _translation_items_for(document: Any, target_locale: str | None, cancellation: Any,
                           elsewhere: set[str] | None = None, given: Any = None) -> Iterator[ExtractItem]:
    """The units of ``document`` that carry a translation for ``target_locale``,
    lazily; the ids of those that carry one of another language only (in
    ``given``, the whole document ``document`` was narrowed from, where it
    was) are added to ``elsewhere`` as they pass."""
    if type(document) is BaseStructure:
        items: Iterable = document.data.items()
    elif type(document) is StreamingStructure:
        items = document.items
    else:
        raise TypeError("office export needs a BaseStructure or a StreamingStructure")
    return _translated_items(iter(items), target_locale, cancellation, legacy_target_locale(document), elsewhere,
                             given)


class _TranslationSpool:
    """The translations of one export, loaded completely when built."""

    def __init__(self, translations: Iterable[ExtractItem], target_locale: str | None,
                 options: OfficeExportOptions, cancellation: Any, elsewhere: Collection[str] = frozenset()) -> None:
        self._spool: SqliteSpool | None = None
        # The ids of units left that hold a translation of another language
        # (filled as ``translations`` are read).
        self._elsewhere = elsewhere
        items = iter(translations)
        try:
            _validate_translation_limits(options)
            self._spool = SqliteSpool("tesra-office-translations-", "translations.sqlite3", _SCHEMA)
            self._load(items, target_locale, options, cancellation)
        except BaseException:
            self.close()
            raise
        finally:
            _close_iterator(items)

    @property
    def _connection(self) -> sqlite3.Connection:
        assert self._spool is not None
        return self._spool.connection

    def _load(self, items: Iterator, target_locale: str | None, options: OfficeExportOptions,
              cancellation: Any) -> None:
        connection = self._connection
        connection.execute("BEGIN")
        try:
            units = size = 0
            for item in items:
                unit_id, data = _check_pair(item)
                raise_if_cancelled(cancellation)
                text = _translation_text(data, target_locale)
                if text is None:
                    continue
                if len(text) > options.max_text_unit_chars:
                    raise OfficeReinsertionError("Office translation exceeds max_text_unit_chars")
                units += 1
                if units > options.max_translation_units:
                    raise OfficeReinsertionError(
                        f"Office translations exceed max_translation_units "
                        f"({options.max_translation_units})"
                    )
                source = data.source if isinstance(data.source, str) else ""
                size += len(unit_id.encode("utf-8", "surrogatepass")) + len(
                    text.encode("utf-8", "surrogatepass"))
                if size > options.max_translation_bytes:
                    raise OfficeReinsertionError(
                        f"Office translations exceed max_translation_bytes "
                        f"({options.max_translation_bytes})"
                    )
                try:
                    connection.execute(_UPSERT, (unit_id, text, source))
                except UnicodeEncodeError:  # a lone surrogate
                    raise OfficeReinsertionError(
                        f"Office translation is not valid Unicode text: {unit_id!r}") from None
            raise_if_cancelled(cancellation)
            connection.commit()
        except BaseException:
            connection.rollback()
            raise

    def translated_elsewhere(self, unit_id: str) -> bool:
        """Whether the unit of ``unit_id``, without a translation here, holds one of another language."""
        return unit_id in self._elsewhere

    def lookup(self, unit_id: str) -> str | None:
        row = self._connection.execute(
            "SELECT target FROM translations WHERE unit_id = ?", (unit_id,)
        ).fetchone()
        if row is None:
            return None
        if not row or not isinstance(row[0], str):
            raise OfficeReinsertionError("Office translation spool returned an invalid row")
        return row[0]

    def consume(self, unit_id: str) -> str | None:
        found = self.consume_checked(unit_id)
        return None if found is None else found[0]

    def consume_checked(self, unit_id: str) -> tuple[str, str | None] | None:
        """(translation, source text) of ``unit_id``, marked consumed; the
        source is None in a row that has none to check."""
        row = self._connection.execute(
            "SELECT target, source FROM translations WHERE unit_id = ?", (unit_id,)
        ).fetchone()
        if row is None:
            return None
        if (len(row) != 2 or not isinstance(row[0], str)
                or not (row[1] is None or isinstance(row[1], str))):
            raise OfficeReinsertionError("Office translation spool returned an invalid row")
        self._connection.execute(
            "UPDATE translations SET consumed = 1 WHERE unit_id = ?", (unit_id,)
        )
        return row[0], row[1]

    def extra_count(self) -> int:
        row = self._connection.execute(
            "SELECT COUNT(*) FROM translations WHERE consumed = 0"
        ).fetchone()
        if not row or type(row[0]) is not int:
            raise OfficeReinsertionError("Office translation spool returned an invalid count")
        return row[0]

    def close(self) -> None:
        if self._spool is not None:
            self._spool.close()


def _handle_missing_office_translation(
    unit_id: str, source: str, part: str, options: OfficeExportOptions,
    warnings: list[OfficeWarning], untranslated: Untranslated, other_language: bool = False, *,
    preserve_whitespace: bool = False,
) -> None:
    """A unit without a translation (``other_language``: its document has
    one of another language only), told under the missing-translation policy."""
    if not source or (not preserve_whitespace and not source.strip()):
        return
    untranslated.note(unit_id, other_language)
    policy = options.missing_translation_policy
    message = f"Missing translation for {unit_id}"
    if policy is MissingTranslationPolicy.ERROR:
        raise OfficeReinsertionError(message)
    if policy is MissingTranslationPolicy.WARN:
        warnings.append(OfficeWarning("office.missing_translation", message, unit_id, part))


def _handle_changed_source(unit_id: str, part: str, options: OfficeExportOptions,
                           warnings: list[OfficeWarning]) -> None:
    """A unit whose source differs from the text at its position: left
    untranslated, under the missing-translation policy, but never silently
    (its translation belongs to other text)."""
    message = (f"Source text of {unit_id} differs from the original document; "
               "its translation was not written")
    if options.missing_translation_policy is MissingTranslationPolicy.ERROR:
        raise OfficeReinsertionError(message)
    warnings.append(OfficeWarning("office.source_changed", message, unit_id, part))
