"""The units a regeneration puts in place, looked up by the id of each record.

A rewrite walks its original record by record and asks ``UnitProvider.get``
for the unit of each record's id. A whole document answers by id at once. A
streamed document is read once, forward: while its records come in the
order of its units (a document read from the same original), each lookup
takes the next unit straight from the stream. A record whose id is not the
next one must not cost the units behind it, so the lookup reads ahead into
an on-disk spool until it finds the id or the stream ends; every unit read
on the way stays available there for the records that ask for it later.

A record whose unit (found under its id) was read from another text asks
``by_text`` for the unit read from its own: an id made from a record's
position names another record's unit once the original was reordered. A
whole document is indexed by text on the first such question; a stream is
read ahead into the spool, where every unit is kept under its text's hash
as well, so that the lookup stays on disk however large the stream.
"""

from __future__ import annotations

import contextlib
import functools
from collections.abc import Callable, Hashable, Iterator
from typing import TYPE_CHECKING, Any

from tesra.core.checks import check_optional_str, expected_type_error
from tesra.core.collector import collector_paused
from tesra.core.errors import TextRefused, named_error
from tesra.core.locale_tags import locale_tag_extends
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.data.targets import check_extract_item, close_iterator
from tesra.export_projection import prepare_export_data, unit_preparer
from tesra.io.atomic import raise_if_cancelled

if TYPE_CHECKING:
    from tesra.io.sqlite_spool import SqliteSpool

__all__ = [
    "UnitProvider",
    "collector_paused_for",
    "engine_errors_naming",
    "legacy_target_locale",
    "locale_key",
    "plain_source",
    "replacement_for_unit",
    "same_locale",
    "answers_locale",
    "target_for",
    "unit_replacement",
]

_SPOOL_PREFIX = "tesra-regen-units-"
_DOCUMENT_LABEL = (
    "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"
)


@contextlib.contextmanager
def engine_errors_naming(path: str) -> Iterator[None]:
    """Errors of an engine splice of ``path`` naming that file, but for a
    unit's refused text, which the regeneration tells with its output."""
    try:
        yield
    except TextRefused:
        raise
    except ValueError as error:
        named = named_error(path, error)
        if named is error:
            raise
        raise named from error


def collector_paused_for(document: BaseStructure | StreamingStructure) -> contextlib.AbstractContextManager:
    """``collector_paused`` while a whole document's units are looked up (they
    all stay alive, and the first read of a lazy field stores what it
    makes), else nothing."""
    return collector_paused() if type(document) is BaseStructure else contextlib.nullcontext()


@functools.lru_cache(maxsize=1024)
def locale_key(locale: str) -> str:
    """The form in which two spellings of one locale compare equal (de_de, DE-de, de-DE)."""
    from tesra.tabular import normalize_language_header  # loaded by the first two spellings that differ

    return (normalize_language_header(locale) or locale).casefold()


def same_locale(left: str | None, right: str | None) -> bool:
    """Whether two locale codes name the same locale, in any letter case or separator."""
    if left is None or right is None:
        return False
    return left == right or locale_key(left) == locale_key(right)


def answers_locale(tag: str | None, wanted: str | None) -> bool:
    """Whether a translation or a variant under ``tag`` serves a request for
    ``wanted``: the same locale in any spelling, or a tag that extends it by
    whole subtags (``zh-Hant-TW`` for ``zh-Hant``)."""
    return same_locale(tag, wanted) or (tag is not None and wanted is not None and locale_tag_extends(tag, wanted))


def legacy_target_locale(document: BaseStructure | StreamingStructure) -> str | None:
    """The locale a unit's legacy single target belongs to, or "" when it is unknown.

    A document with one selected (or one listed) target locale holds that
    locale's text in the legacy field. A document of several locales gives
    the legacy text no locale: it must not be written into any locale's slot.
    """
    if document.target_locale:
        return document.target_locale
    locales = tuple(document.target_locales)
    if len(locales) == 1:
        return locales[0]
    if not locales:
        return None
    return ""


def target_for(unit: Data, locale: str, extending: bool = True) -> TargetData | None:
    """The unit's target for ``locale``, its code matched in any spelling
    (de_DE, de-de), else (``extending``: a locale asked for) the last whose
    tag extends it."""
    targets = unit.targets
    if not targets:
        return None
    found = targets.get(locale)
    if found is not None:
        return found
    key = locale_key(locale)
    found = None
    for name, target in targets.items():
        if locale_key(name) == key:
            return target
        if extending and locale_tag_extends(name, locale):
            found = target  # the last, as the readers take a language's last variant
    return found


def replacement_for_unit(
    unit: Data | None, locale: str | None, legacy_locale: str | None = None
) -> str | None:
    """The text to put in place for ``locale``, or None when the unit has none.

    The unit's target for the locale (its code matched in any case), else,
    without a locale, its only target; else its legacy single target, but
    only when ``legacy_locale`` is None (unknown: a single-locale document)
    or names the same locale.
    """
    if unit is None:
        return None
    if type(unit) is not Data:
        raise expected_type_error("tesra.data.structure.Data or None", unit)
    check_optional_str(locale)
    return unit_replacement(unit, locale, legacy_locale)


def unit_replacement(
    unit: Data, locale: str | None, legacy_locale: str | None, extending: bool = True
) -> str | None:
    """``replacement_for_unit`` of a unit the caller has checked (a ``Data``
    from the provider, a locale of text or None). Without ``extending``,
    ``locale`` is the tag of the original's own variant and takes the
    translation of that locale only: one of a tag that extends it has a
    variant of its own to go to."""
    if locale is not None:
        target = target_for(unit, locale, extending)
        if target is not None:
            return target.text
        if legacy_locale is not None and not (answers_locale if extending else same_locale)(legacy_locale, locale):
            return None
        return unit.target
    if len(unit.targets) == 1:
        return next(iter(unit.targets.values())).text
    return unit.target


def _unpickled(data: bytes) -> Data:
    import pickle

    return pickle.loads(data)


def plain_source(unit: Data) -> str:
    """The unit's source with its placeholders resolved: the text a reader read."""
    return prepare_export_data(unit, resolve_placeholders=True).source


class UnitProvider:
    """Export-ready units by id over a whole or a streamed document (a scoped resource)."""

    __slots__ = (
        "_document", "_resolve_placeholders", "_items", "_last_id", "_last_unit", "_spool", "_copies",
        "_last_raw", "_last_source", "_prepare", "_cancellation", "_text_key", "_by_text", "last_unprepared",
        "_rest",
    )

    def __init__(
        self, document: BaseStructure | StreamingStructure, *, resolve_placeholders: bool, cancellation: Any = None,
        text_key: Callable[[Data], Hashable] | None = None,
    ) -> None:
        if type(document) is not BaseStructure and type(document) is not StreamingStructure:
            raise expected_type_error(_DOCUMENT_LABEL, document)
        if type(resolve_placeholders) is not bool:
            raise expected_type_error("bool", resolve_placeholders)
        self._document = document
        self._resolve_placeholders = resolve_placeholders
        # The engine hands back, uncopied, a unit whose preparation would
        # give an equal one (tags without placeholder tokens among them).
        self._prepare = unit_preparer(resolve_placeholders)
        self._items: Any = iter(document.items) if type(document) is StreamingStructure else None
        # One walk over the rest of the stream, resumed by each look-up.
        self._rest = self._stream_rest()
        self._last_id = ""
        self._last_unit: Data | None = None
        self._spool: SqliteSpool | None = None
        self._copies = 0
        # The unit last taken straight from the stream, unspooled, until
        # another is taken: a search for another copy of its id spools it.
        self._last_raw: tuple[str, Data] | None = None
        self._last_source: Data | str = ""
        # Tested before each unit taken from a stream: a slow stream, or a
        # lookup reading far ahead, must not hold a cancelled run.
        self._cancellation = cancellation
        # What ``by_text`` finds a unit by (None: the unit is found by id
        # alone), and a whole document's ids by it, made when first asked.
        self._text_key = text_key
        self._by_text: dict[Hashable, list] | None = None
        # The unit last handed out, as the document holds it.
        self.last_unprepared: Data | None = None

    def __enter__(self) -> UnitProvider:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the stream and the spool; a second call does nothing."""
        items, self._items = self._items, None
        spool, self._spool = self._spool, None
        rest, self._rest = self._rest, iter(())
        try:
            close_iterator(rest)
            if items is not None:
                close_iterator(items)
        finally:
            if spool is not None:
                spool.close()

    def _prepared(self, unit_id: str, unit: Data) -> Data:
        try:
            prepared = self._prepare(unit)
        except ValueError as exc:
            # The regeneration tells it with its output (``refused_text_errors``).
            if isinstance(exc, (TextRefused, UnicodeError)):
                raise
            raise TextRefused(str(exc), unit_id) from exc
        self._last_id = unit_id
        self._last_unit = prepared
        self.last_unprepared = unit
        self._last_source = prepared.source if self._resolve_placeholders else unit
        return prepared

    def get(self, unit_id: str, locale: str | None = None) -> Data | None:
        """The prepared unit of ``unit_id``, or None when the document has none."""
        if type(unit_id) is not str:
            raise expected_type_error("str", unit_id)
        if locale is not None and type(locale) is not str:
            check_optional_str(locale)
        if self._last_id == unit_id and self._last_unit is not None:
            return self._last_unit
        document = self._document
        if type(document) is BaseStructure:
            unit = document.data.get(unit_id)
            if unit is None:
                return None
            if type(unit) is not Data:
                raise expected_type_error("tesra.data.structure.Data", unit)
            if unit.tags is None:
                for target in unit.targets.values():
                    if target.tags is not None:
                        break
                else:
                    # No tags, so no placeholder to prepare: the unit as it
                    # stands, its source the text a reader read.
                    self._last_id = unit_id
                    self._last_unit = unit
                    self.last_unprepared = unit
                    self._last_source = unit.source
                    return unit
            return self._prepared(unit_id, unit)
        try:
            return self._from_stream(unit_id)
        except BaseException:
            self.close()
            raise

    def unprepared(self, unit_id: str, locale: str | None = None) -> Data | None:
        """The unit of ``unit_id`` as the document holds it, or None: a whole
        document's is not prepared for it (the check of a record's source
        needs only what was read)."""
        document = self._document
        if type(document) is BaseStructure and type(unit_id) is str:
            unit = document.data.get(unit_id)
            if unit is None or type(unit) is Data:
                return unit
        return None if self.get(unit_id, locale) is None else self.last_unprepared

    @property
    def last_source(self) -> str:
        """The source text of the unit last handed out, its placeholders resolved (the text a
        reader read), whatever the placeholder policy of the units handed out."""
        last = self._last_source
        if type(last) is Data:
            last = self._last_source = plain_source(last)
        return last  # type: ignore[return-value]

    def find_copy(self, unit_id: str, source: str) -> Data | None:
        """Another unit of ``unit_id`` in a streamed document, the first whose source is ``source``.

        A streamed reader gives a repeated id as often as it is repeated
        (a whole document keeps the later copies apart under "id#n"): the
        copies already read wait in the spool, and the stream is read ahead
        for the others. A whole document has no copies: None.
        """
        if type(self._document) is BaseStructure:
            return None
        try:
            passed = self._last_raw
            if passed is not None and passed[0] == unit_id:
                self._last_raw = None
                self._spool_unit(*passed)
            for raw in self._spooled_copies(unit_id):
                if plain_source(raw) == source:
                    return self._prepared(unit_id, raw)
            for found_id, unit in self._rest:
                self._spool_unit(found_id, unit)
                if found_id == unit_id and plain_source(unit) == source:
                    return self._prepared(unit_id, unit)
            return None
        except BaseException:
            self.close()
            raise

    def by_text(self, key: Hashable) -> tuple[str, Data] | None:
        """(id, prepared unit) of the document's unit whose text key is ``key``, or None.

        Of several units of one text, each question takes the next, the
        last one staying for any question after it.
        """
        text_key = self._text_key
        if text_key is None:
            return None
        document = self._document
        try:
            if type(document) is BaseStructure:
                index = self._by_text
                if index is None:
                    index = self._by_text = {}
                    for unit_id, unit in document.data.items():
                        if type(unit) is Data:
                            found = text_key(unit)
                            if found is not None:
                                index.setdefault(found, [0]).append(unit_id)
                ids = index.get(key)
                if ids is None:
                    return None
                taken = ids[0] = min(ids[0] + 1, len(ids) - 1)
                unit_id = ids[taken]
                return unit_id, self._prepared(unit_id, document.data[unit_id])
            return self._stream_by_text(key, text_key)
        except BaseException:
            self.close()
            raise

    def _stream_by_text(self, key: Hashable, text_key: Callable[[Data], Hashable]) -> tuple[str, Data] | None:
        passed = self._last_raw
        if passed is not None:
            # The unit taken for the record that asks belongs to another record.
            self._last_raw = None
            self._spool_unit(*passed)
        if self._spool is not None:
            rows = self._spool.connection.execute(
                "SELECT id, copy, unit FROM units WHERE key = ? AND taken = 0 ORDER BY copy", (hash(key),)
            ).fetchall()
            for unit_id, copy, data in rows:
                unit = _unpickled(data)
                if text_key(unit) == key:
                    self._spool.connection.execute(
                        "UPDATE units SET taken = 1 WHERE id = ? AND copy = ?", (unit_id, copy))
                    return unit_id, self._prepared(unit_id, unit)
        for found_id, unit in self._rest:
            found_key = text_key(unit)
            self._spool_unit(found_id, unit, found_key, taken=found_key == key)
            if found_key == key:
                return found_id, self._prepared(found_id, unit)
        return None

    def _from_stream(self, unit_id: str) -> Data | None:
        self._last_raw = None
        spooled = self._spooled(unit_id)
        if spooled is not None:
            return self._prepared(unit_id, spooled)
        for found_id, unit in self._rest:
            if found_id == unit_id:
                prepared = self._prepared(unit_id, unit)
                self._last_raw = (unit_id, unit)
                return prepared
            self._spool_unit(found_id, unit)
        return None

    def _stream_rest(self) -> Iterator[tuple[str, Data]]:
        """The units the stream has not yet given, each checked, the
        cancellation tested before each; once it is used up, the stream is
        released (the units it held wait in the spool)."""
        items = self._items
        if items is None:
            return
        for item in items:
            raise_if_cancelled(self._cancellation)
            yield check_extract_item(item)
        self._items = None
        close_iterator(items)

    def _spooled(self, unit_id: str) -> Data | None:
        if self._spool is None:
            return None
        row = self._spool.connection.execute(
            "SELECT unit FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)
        ).fetchone()
        return None if row is None else _unpickled(row[0])

    def _spooled_copies(self, unit_id: str) -> Iterator[Data]:
        if self._spool is None:
            return
        rows = self._spool.connection.execute(
            "SELECT unit FROM units WHERE id = ? ORDER BY copy", (unit_id,)
        ).fetchall()
        for row in rows:
            yield _unpickled(row[0])

    def _spool_unit(self, unit_id: str, unit: Data, key: Hashable = None, *, taken: bool = False) -> None:
        import pickle

        if key is None and self._text_key is not None:
            key = self._text_key(unit)

        if self._spool is None:
            # Loaded by the first unit read ahead: a whole document, and a
            # stream read in its own order, never spool one.
            from tesra.io.sqlite_spool import SqliteSpool

            self._spool = SqliteSpool(
                _SPOOL_PREFIX, "units.sqlite3",
                (
                    "CREATE TABLE units (id TEXT NOT NULL, copy INTEGER NOT NULL, unit BLOB NOT NULL,"
                    " key INTEGER, taken INTEGER NOT NULL, PRIMARY KEY (id, copy)) WITHOUT ROWID",
                    "CREATE INDEX units_by_key ON units (key)",
                ),
            )
            self._copies = 0
        # Every copy of a repeated id is kept; a lookup by id alone gets the
        # first, as it does in stream order.
        self._copies += 1
        self._spool.connection.execute(
            "INSERT INTO units (id, copy, unit, key, taken) VALUES (?, ?, ?, ?, ?)",
            (unit_id, self._copies, pickle.dumps(unit, pickle.HIGHEST_PROTOCOL), None if key is None else hash(key),
             int(taken)),
        )
