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
    needed, ``code_count(key)`` tells how many codes a source key holds,
    ``named(key)`` its codes by their names (or None), ``plain(key)``
    whether a key is text alone, which no record has as a second key of
    level 0."""

    __slots__ = ("_provider", "_records", "_make_records", "_code_count", "_named", "_claimers", "_wanting",
                 "_chosen", "_counts", "undecided", "_under", "_group_of", "_totals", "_plain")

    def __init__(self, provider: UnitProvider, records: Callable[[], Iterator[tuple]],
                 code_count: Callable[[Hashable], int],
                 named: Callable[[Hashable], Hashable | None] = lambda key: None,
                 plain: Callable[[Hashable], bool] = lambda key: False) -> None:
        self._provider = provider
        self._plain = plain
        self._make_records = records
        self._records: RecordTexts | None = None
        self._code_count = code_count
        # A source key's codes by their names, also a second key of the
        # records of those names: what tells records apart that a unit
        # fits by its codes' roles alone.
        self._named = named
        # By a source key's hash: the ids of its records, and whether one of
        # them takes any translation of it (its own id names none of that key).
        self._claimers: dict[int, tuple[frozenset[str], bool]] = {}
        # By a unit's keys: the records that have one of them as a second
        # key and whose source key no translation holds (``_fitting``).
        self._wanting: dict[tuple, tuple[frozenset[int], ...]] = {}
        # By a record's source key: its candidates (``_candidates``).
        self._chosen: dict[Hashable, list] = {}
        # By a source key's hash: how many records the original holds of it.
        self._counts: dict[int, int] = {}
        # By a key: the groups of units under it (``_groups_under``); each
        # group by its source key and second key.
        self._under: dict[Hashable, list | None] = {}
        self._group_of: dict[tuple, list] = {}
        # By a set of source key hashes: how many records the original holds of them.
        self._totals: dict[frozenset[int], int] = {}
        # Whether the record last paired with none was fitted by
        # translations of which none is surely its own.
        self.undecided = False

    def close(self) -> None:
        records, self._records = self._records, None
        if records is not None:
            records.close()
        # A group's pool reads its units through this pairing: a cycle, which
        # would keep the provider (a whole document) until a full collection.
        self._under.clear()
        self._group_of.clear()
        self._chosen.clear()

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
        if own is not None and self._own_unrivalled(own, second_keys, roles, codes):
            return provider.take(record_id)
        chosen = self._chosen.get(key)
        if chosen is None:
            chosen = self._chosen[key] = self._candidates(key, second_keys, roles, codes)
        # The record's own translation, where no key that keeps more of its
        # source fits another: a catalogue's entry under its id is its own
        # though a record of its text as it reads without codes claims it.
        if own is not None:
            own_key = text_key(own)
            loose_key = provider._loose_key
            own_loose = None if loose_key is None else loose_key(own)
            level = self._level(own_key, own_loose, second_keys, roles, codes)
            hashed = hash(key)
            if level is not None and (not chosen or level <= chosen[1]) \
                    and (came_without_codes(own) or not self._claimed(record_id, own_key)) \
                    and not any(len(texts) > (hashed in texts) for texts in self._fitting(own_key, own_loose)[:level]):
                return provider.take(record_id)
        if not chosen or chosen[2] is None:
            self.undecided = bool(chosen)
            return None
        # The next not taken, else the last (a text the original repeats).
        units, cursor = chosen[2]
        return provider.next_of(units, cursor)[0]  # type: ignore[index]

    def _own_unrivalled(self, own: Data, second_keys: dict[Hashable, int], roles: Hashable, codes: int) -> bool:
        """Whether the catalogue's entry ``own`` under the record's id is the
        record's, told without the original's records or the document's
        units under each key (``pair`` decides the rest): it fits the key
        that keeps the most of the source, or it fits the text with the
        codes' content, and no unit of the document holds any key keeping
        more. A plain key (``plain``) is never a key of that most kept
        level, so no record of another source keeps more of it."""
        if not came_without_codes(own):
            return False
        provider = self._provider
        own_key = provider._text_key(own)
        loose_key = provider._loose_key
        own_loose = None if loose_key is None else loose_key(own)
        level = self._level(own_key, own_loose, second_keys, roles, codes)
        if level == 0:
            return True
        plain = self._plain
        if level != 1 or not plain(own_key) or own_loose is not None and not plain(own_loose):
            return False
        for second, second_level in second_keys.items():
            if second_level == 0 and next(provider.units_under(second) or iter(()), None) is not None:
                return False
        return True

    def owned_elsewhere(self, unit_id: str, key: Hashable) -> bool:
        """Whether the translation of ``unit_id``, found by its source key
        ``key``, is the one of the original's record of that id, a source
        with codes that it lost on the way: never another record's."""
        return self._texts().lost_codes_of(unit_id, hash(key))

    def fits_records_of_codes(self, second_hash: int) -> bool:
        """Whether a record with codes has a second key of ``second_hash``
        (the original read for them with the records' tokened messages
        wherever they are read first from here on)."""
        return bool(self._texts().texts_under(second_hash))

    def _candidates(self, key: Hashable, second_keys: dict[Hashable, int], roles: Hashable,
                    codes: int) -> list:
        """[0, the level that decides, the units a record of ``key`` may
        take there: (their ``units_under`` from a place, where the untaken
        start)], or [1, that level, None] where it may take none, or [] where
        no unit fits: worked out once for each source key, so a repeated
        text costs one look-up. The keys are looked through from the one that keeps
        the most of the source, and no further than that which decides;
        the units of one source key and second key are looked at as one."""
        hashed = hash(key)
        level = None
        groups: list = []
        said: set = set()
        seen: set = set()
        for second, second_level in second_keys.items():
            if level is not None and second_level > level:
                break  # a key that keeps more of the source decided
            under = self._groups_under(second)
            if under is None:
                return []  # a stream that cannot be read again: no pair is sure
            for group in under:
                if id(group) in seen:
                    continue
                seen.add(id(group))
                unit_key, loose, fitting, units, saids = group[:5]
                found = self._level(unit_key, loose, second_keys, roles, codes)
                if found is None or level is not None and found > level or not units:
                    continue
                if any(len(texts) > (hashed in texts) for texts in fitting[:found]):
                    continue  # a record of another source keeps more of it
                if level is None or found < level:
                    level, groups, said = found, [], set()
                groups.append(group)
                said.update(saids)
                if len(said) > 1:
                    return [1, level, None]  # translations that differ: none is sure
        if level is None:
            return []
        # Records of other sources that the units fit as well, and how many.
        if len(groups) == 1:
            group = groups[0]
            fitting = group[2][level]
            if len(fitting) > 1:
                named = self._named(group[0])
                if named is not None:
                    # Records its codes fit by their roles: those of the
                    # names its codes spell, where any is, are the ones.
                    told = fitting & frozenset(text for text, _ in self._texts().texts_under(hash(named)))
                    if told and hashed not in told:
                        return []
                    fitting = told or fitting
            rivals = self._total(fitting) - (self._count(hashed) if hashed in fitting else 0)
            held = group[3]
            pool = group[6] if len(group) > 6 else None
            if pool is None:
                # Where the untaken start, shared by the records of every key.
                pool = (self._members(group), [0])
                group.append(pool)
        else:
            others: set = set()
            for group in groups:
                others.update(group[2][level])
            others.discard(hashed)
            rivals = sum(self._count(rival) for rival in others)
            held = sum(group[3] for group in groups)
            pool = (_one_after_another([self._members(group) for group in groups]), [(0, 0)])
        if rivals and held < self._count(hashed) + rivals:
            return [1, level, None]  # fewer translations than the records they fit
        return [0, level, pool]

    def _total(self, texts: frozenset[int]) -> int:
        """How many records the original holds of these source key hashes."""
        total = self._totals.get(texts)
        if total is None:
            total = self._totals[texts] = sum(self._count(text) for text in texts)
        return total

    def _groups_under(self, second: Hashable) -> list | None:
        """The units under the key ``second`` that no record claims by its
        id or source key (a translation holding tokens of codes is no
        record's of its text without them), as groups of one source key
        and second key: [its key, its second key, ``_fitting``, how many,
        what they say (``_said``, two at most), ``second``]; None where a
        stream cannot be read again to tell. Worked out once for each key,
        the units counted as they are read, none of them kept: a group's
        units are read again as far as a record needs them (``_members``)."""
        known = self._under.get(second, False)
        if known is not False:
            return known
        provider = self._provider
        under = provider.units_under(second)
        if under is None:
            self._under[second] = None
            return None
        text_key = provider._text_key
        loose_key = provider._loose_key
        groups: dict[tuple, list] = {}
        counted: set[int] = set()
        for _, _, unit_id, unit in under:
            unit_key = text_key(unit)
            loose = None if loose_key is None else loose_key(unit)
            keys = (unit_key, loose)
            group = groups.get(keys)
            if group is None:
                group = self._group_of.get(keys)
                if group is None:
                    group = self._group_of[keys] = [unit_key, loose, self._fitting(unit_key, loose), 0, [], second]
                    counted.add(id(group))
                groups[keys] = group
            if id(group) not in counted:
                continue  # found under another key before, its units counted then
            if self._member(unit_id, unit, unit_key):
                group[3] += 1
                saids = group[4]
                if len(saids) < 2:
                    said = _said(unit)
                    if said not in saids:
                        saids.append(said)
        found = self._under[second] = list(groups.values())
        return found

    def _member(self, unit_id: str, unit: Data, unit_key: Hashable) -> bool:
        """Whether a unit of source key ``unit_key`` is one of its group's:
        no record claims it."""
        return holds_tokens(unit) or not self._claimed(unit_id, unit_key)

    def _members(self, group: list) -> Callable[[int], Iterator[tuple]]:
        """The units of ``group`` (``units_under``) from a place on."""
        provider = self._provider
        text_key = provider._text_key
        loose_key = provider._loose_key
        unit_key, loose, second = group[0], group[1], group[5]

        def units(start: int) -> Iterator[tuple]:
            for row in provider.units_under(second, start) or ():
                unit = row[3]
                if text_key(unit) == unit_key and (None if loose_key is None else loose_key(unit)) == loose \
                        and self._member(row[2], unit, unit_key):
                    yield row

        return units

    def _level(self, unit_key: Hashable, loose: Hashable, second_keys: dict[Hashable, int], roles: Hashable,
               codes: int) -> int | None:
        """The level of the record's ``second_keys`` that a unit of source
        key ``unit_key`` and second key ``loose`` is under, having lost
        codes on the way: fewer than the record's ``codes``, or as many by
        their ``roles`` alone; None where it is under none."""
        levels = [second_keys[found] for found in (unit_key, loose) if found is not None and found in second_keys]
        if not levels:
            return None
        held = self._code_count(unit_key)
        return min(levels) if held < codes or held == codes and loose == roles else None

    def _fitting(self, unit_key: Hashable, loose: Hashable) -> tuple[frozenset[int], ...]:
        """The source key hashes of the records whose source key no
        translation holds that a unit of source key ``unit_key`` and second
        key ``loose`` is under a second key of, by the level of that key
        (0, 1, 2): worked out once for the unit's keys."""
        keys = (unit_key,) if loose is None or loose == unit_key else (unit_key, loose)
        known = self._wanting.get(keys)
        if known is not None:
            return known
        provider = self._provider
        best: dict[int, int] = {}
        for found in keys:
            for text, level in self._texts().texts_under(hash(found)):
                if level < best.get(text, 3) and provider.has_text(text) is not True:
                    best[text] = level
        known = self._wanting[keys] = tuple(
            frozenset(text for text, level in best.items() if level == wanted) for wanted in range(3))
        return known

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


def _one_after_another(readers: list[Callable[[int], Iterator[tuple]]]) -> Callable[[tuple], Iterator[tuple]]:
    """The units of each of ``readers`` in turn, each placed by (which
    reader, its place there)."""

    def units(start: tuple) -> Iterator[tuple]:
        first, place = start
        for index in range(first, len(readers)):
            for row in readers[index](place if index == first else 0):
                yield ((index, row[0]), *row[1:])

    return units


def _said(unit: Data) -> tuple:
    """What a unit's translation says: its texts and states, in every language."""
    return unit.target, unit.status, tuple(sorted(
        (str(locale), target.text, target.status) for locale, target in unit.targets.items()))
