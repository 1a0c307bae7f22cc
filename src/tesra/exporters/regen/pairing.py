"""Which translation a record takes by a second key, decided over the whole original.

A record takes the translation under its own id or of its own source key
first (``interchange._SourceLookup``). A record whose source key no
translation holds may then take one by a second key: its codes by their
roles alone, its text with their content, its text alone (or with markup
written as text taken out), in that order of how much of the source each
keeps. Only a translation that lost codes on the way fits (it holds fewer
than the record's source, or the same by their roles alone), and none that
a record of the original claims by its id or its source key, or by a
second key that keeps more of its source than the record's does.

The first of those keys under which a translation fits decides: the one
under the record's own id where it is there, else every one there when
they all say the same thing (their text and state), and, where records of
other sources fit them as well, are at least as many as those records.
Anything else leaves the record as it is, told in the one warning, rather
than hand it another unit's text.

What every record claims is read once, from the original's start, on the
first record that needs a second key: each record's id under its source
key's hash, and each record with codes' source key hash under its second
keys' hashes, in a spool on disk, so that a large original stays in bounded
memory and each question is a look-up.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Iterator
from tesra.data.structure import Data
from tesra.exporters.regen.code_traces import came_without_codes, holds_tokens
from tesra.exporters.regen.provider import UnitProvider

__all__ = ["RecordTexts", "SecondKeyPairing"]

_SPOOL_PREFIX = "tesra-regen-records-"
_SPOOL_CACHE_KIB = 8192
_BATCH = 4096


class RecordTexts:
    """The source keys of the original's records (see the module), from
    ``rows``: (record id, source key, its second keys with their levels)
    of each record."""

    __slots__ = ("_spool",)

    def __init__(self, rows: Iterable[tuple[str, Hashable, dict[Hashable, int]]]) -> None:
        from tesra.io.sqlite_spool import SqliteSpool

        self._spool = SqliteSpool(
            _SPOOL_PREFIX, "records.sqlite3",
            ("CREATE TABLE texts (key INTEGER NOT NULL, id TEXT NOT NULL)",
             "CREATE TABLE seconds (second INTEGER NOT NULL, key INTEGER NOT NULL, level INTEGER NOT NULL)"),
            cache_kib=_SPOOL_CACHE_KIB,
        )
        try:
            connection = self._spool.connection
            texts: list[tuple[int, str]] = []
            seconds: list[tuple[int, int, int]] = []
            for record_id, key, second_keys in rows:
                hashed = hash(key)
                texts.append((hashed, record_id))
                seconds.extend((hash(second), hashed, level) for second, level in second_keys.items())
                if len(texts) >= _BATCH:
                    connection.executemany("INSERT INTO texts VALUES (?, ?)", texts)
                    connection.executemany("INSERT INTO seconds VALUES (?, ?, ?)", seconds)
                    texts.clear()
                    seconds.clear()
            connection.executemany("INSERT INTO texts VALUES (?, ?)", texts)
            connection.executemany("INSERT INTO seconds VALUES (?, ?, ?)", seconds)
            connection.execute("CREATE INDEX texts_by_key ON texts (key, id)")
            connection.execute("CREATE INDEX seconds_by_second ON seconds (second, key, level)")
            connection.execute("CREATE INDEX texts_by_id ON texts (id, key)")
        except BaseException:
            self._spool.close()
            raise

    def ids_of(self, key_hash: int) -> list[str]:
        """The ids of the records whose source key has this hash."""
        return [row[0] for row in self._spool.connection.execute(
            "SELECT DISTINCT id FROM texts WHERE key = ?", (key_hash,))]

    def lost_codes_of(self, record_id: str, key_hash: int) -> bool:
        """Whether a record of ``record_id`` has a source with codes of which
        a key of this hash is a second key (its text as it reads without them)."""
        return self._spool.connection.execute(
            "SELECT 1 FROM texts JOIN seconds ON seconds.key = texts.key WHERE texts.id = ? AND seconds.second = ?"
            " AND texts.key != ? LIMIT 1", (record_id, key_hash, key_hash)).fetchone() is not None

    def texts_under(self, second_hash: int) -> list[tuple[int, int]]:
        """(source key hash, level) of the records with a second key of this
        hash, the most it keeps of each source."""
        return self._spool.connection.execute(
            "SELECT key, MIN(level) FROM seconds WHERE second = ? GROUP BY key", (second_hash,)).fetchall()

    def close(self) -> None:
        self._spool.close()


class SecondKeyPairing:
    """The translation a record takes by a second key (see the module), or
    none; ``records()`` reads the original's ``RecordTexts`` when first
    needed, ``code_count(key)`` tells how many codes a source key holds."""

    __slots__ = ("_provider", "_records", "_make_records", "_code_count", "_claimers", "_wanting", "_chosen",
                 "_counts", "undecided")

    def __init__(self, provider: UnitProvider, records: Callable[[], Iterator[tuple]],
                 code_count: Callable[[Hashable], int]) -> None:
        self._provider = provider
        self._make_records = records
        self._records: RecordTexts | None = None
        self._code_count = code_count
        # By a source key's hash: the ids of its records, and whether one of
        # them takes any translation of it (its own id names none of that key).
        self._claimers: dict[int, tuple[frozenset[str], bool]] = {}
        # By a key's hash: {source key hash: level} of the records that have
        # it as a second key and whose source key no translation holds.
        self._wanting: dict[int, dict[int, int]] = {}
        # By a record's source key: its candidates (``_candidates``).
        self._chosen: dict[Hashable, list] = {}
        # By a source key's hash: how many records the original holds of it.
        self._counts: dict[int, int] = {}
        # Whether the record last paired with none was fitted by
        # translations of which none is surely its own.
        self.undecided = False

    def close(self) -> None:
        records, self._records = self._records, None
        if records is not None:
            records.close()

    def _texts(self) -> RecordTexts:
        if self._records is None:
            self._records = RecordTexts(self._make_records())
        return self._records

    def pair(self, record_id: str, key: Hashable, second_keys: dict[Hashable, int], roles: Hashable,
             own: Data | None) -> str | None:
        """The id of the unit the record of ``record_id`` and source key
        ``key`` takes by one of its ``second_keys`` (with their levels;
        ``roles``: the one of its codes by their roles alone), then taken,
        or None. ``own``: the unit under the record's id where no record
        took it."""
        provider = self._provider
        text_key = provider._text_key
        self.undecided = False
        if text_key is None:
            return None
        codes = self._code_count(key)
        chosen = self._chosen.get(key)
        if chosen is None:
            chosen = self._chosen[key] = self._candidates(key, second_keys, roles, codes)
        # The record's own translation, where no key that keeps more of its
        # source fits another: a catalogue's entry under its id is its own
        # though a record of its text as it reads without codes claims it.
        if own is not None:
            own_key = text_key(own)
            level = self._level(own, own_key, second_keys, roles, codes)
            if level is not None and (not chosen or level <= chosen[1]) \
                    and (came_without_codes(own) or not self._claimed(record_id, own_key)) \
                    and not self._claimed_closer(own_key, level, key):
                return provider.take(record_id)
        if not chosen or chosen[2] is None:
            self.undecided = bool(chosen)
            return None
        units = chosen[2]
        # The next not taken, else the last (a text the original repeats).
        place = chosen[0]
        while place < len(units) - 1 and provider.taken_handle(units[place][0]):
            place += 1
        chosen[0] = place
        return provider.hand_out(*units[place][:3])[0]

    def owned_elsewhere(self, unit_id: str, key: Hashable) -> bool:
        """Whether the translation of ``unit_id``, found by its source key
        ``key``, is the one of the original's record of that id, a source
        with codes that it lost on the way: never another record's."""
        return self._texts().lost_codes_of(unit_id, hash(key))

    def _candidates(self, key: Hashable, second_keys: dict[Hashable, int], roles: Hashable,
                    codes: int) -> list:
        """[where the untaken start, the level that decides, then the
        (handle, id, unit, its key) of each unit a record of ``key`` may
        take there, or None where it may take none], or [] where no unit
        fits: worked out once for each source key, so a repeated text costs
        one look-up."""
        provider = self._provider
        text_key = provider._text_key
        by_level: dict[int, list] = {}
        seen: set = set()
        for second in second_keys:
            units = provider.units_under(second)
            if units is None:
                return []  # a stream that cannot be read again: no pair is sure
            for handle, unit_id, unit in units:
                if handle in seen:
                    continue
                seen.add(handle)
                unit_key = text_key(unit)
                level = self._level(unit, unit_key, second_keys, roles, codes)
                # A translation holding tokens of codes is no record's of its text without them.
                if level is not None and (holds_tokens(unit) or not self._claimed(unit_id, unit_key)) \
                        and not self._claimed_closer(unit_key, level, key, unit):
                    by_level.setdefault(level, []).append((handle, unit_id, unit, unit_key))
        if not by_level:
            return []
        level = min(by_level)
        units = by_level[level]
        if len({_said(candidate[2]) for candidate in units}) != 1:
            return [1, level, None]  # translations that differ: none is sure
        rivals = self._rivals(units, level, key)
        if rivals and len(units) < self._count(hash(key)) + sum(self._count(rival) for rival in rivals):
            return [1, level, None]  # fewer translations than the records they fit
        return [0, level, units]

    def _level(self, unit: Data, unit_key: Hashable, second_keys: dict[Hashable, int], roles: Hashable,
               codes: int) -> int | None:
        """The level of the record's ``second_keys`` that ``unit`` (its
        source key ``unit_key``) is under, having lost codes on the way:
        fewer than the record's ``codes``, or as many by their ``roles``
        alone; None where it is under none."""
        loose_key = self._provider._loose_key
        loose = None if loose_key is None else loose_key(unit)
        levels = [second_keys[found] for found in (unit_key, loose) if found is not None and found in second_keys]
        if not levels:
            return None
        held = self._code_count(unit_key)
        return min(levels) if held < codes or held == codes and loose == roles else None

    def _fitting(self, unit_key: Hashable, unit: Data | None) -> dict[int, int]:
        """{source key hash: level} of the records whose source key no
        translation holds that ``unit`` (of source key ``unit_key``) is
        under a second key of."""
        keys = [unit_key]
        loose_key = self._provider._loose_key
        if unit is not None and loose_key is not None:
            loose = loose_key(unit)
            if loose is not None and loose != unit_key:
                keys.append(loose)
        fitting: dict[int, int] = {}
        for found in keys:
            hashed = hash(found)
            wanting = self._wanting.get(hashed)
            if wanting is None:
                provider = self._provider
                wanting = self._wanting[hashed] = {
                    text: level for text, level in self._texts().texts_under(hashed)
                    if provider.has_text(text) is not True}
            for text, level in wanting.items():
                if level < fitting.get(text, level + 1):
                    fitting[text] = level
        return fitting

    def _claimed_closer(self, unit_key: Hashable, level: int, key: Hashable, unit: Data | None = None) -> bool:
        """Whether a record of another source key than ``key`` has ``unit``
        under a second key that keeps more of its source than ``level``."""
        hashed = hash(key)
        return any(found < level and text != hashed for text, found in self._fitting(unit_key, unit).items())

    def _rivals(self, units: list, level: int, key: Hashable) -> set[int]:
        """The source key hashes of the records of another source key than
        ``key`` that the ``units`` fit at ``level`` as well."""
        hashed = hash(key)
        rivals: set[int] = set()
        for _, _, unit, unit_key in units:
            rivals.update(text for text, found in self._fitting(unit_key, unit).items()
                          if found == level and text != hashed)
        return rivals

    def _count(self, key_hash: int) -> int:
        """How many records of the original have a source key of this hash."""
        count = self._counts.get(key_hash)
        if count is None:
            count = self._counts[key_hash] = len(self._texts().ids_of(key_hash))
        return count

    def _claimed(self, unit_id: str, unit_key: Hashable) -> bool:
        """Whether a record of the original takes the translation of
        ``unit_id`` by its id or its source key ``unit_key``."""
        hashed = hash(unit_key)
        known = self._claimers.get(hashed)
        if known is None:
            ids = frozenset(self._texts().ids_of(hashed))
            # A record of the key whose own id names no translation of it takes any.
            free = False
            for record_id in ids:
                present, own_key = self._provider.text_key_of(record_id)
                if not present or own_key != unit_key:
                    free = True
                    break
            known = self._claimers[hashed] = (ids, free)
        return known[1] or unit_id in known[0]


def _said(unit: Data) -> tuple:
    """What a unit's translation says: its texts and states, in every language."""
    return unit.target, unit.status, tuple(sorted(
        (str(locale), target.text, target.status) for locale, target in unit.targets.items()))
