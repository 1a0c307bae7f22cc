"""Which translation a record takes by a second key, decided over the whole original.

A record takes the translation under its own id or of its own source key
first (``interchange._SourceLookup``). A record whose source key no
translation holds may then take one by a second key (its text without its
codes' content, without its codes, or with markup written as text taken
out), but only a translation that lost codes on the way (it holds fewer
than the record's source, or the same by their roles alone), that no record
of the original claims by its id or its source key, and only where the pair
is the one that fits: a translation under the record's own id, else the
translations of one source key that no record of another text could take
as well. Anything else leaves the record as it is, told in the one
warning, rather than hand it another unit's text.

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
    ``rows``: (record id, source key, its second keys) of each record."""

    __slots__ = ("_spool",)

    def __init__(self, rows: Iterable[tuple[str, Hashable, tuple[Hashable, ...]]]) -> None:
        from tesra.io.sqlite_spool import SqliteSpool

        self._spool = SqliteSpool(
            _SPOOL_PREFIX, "records.sqlite3",
            ("CREATE TABLE texts (key INTEGER NOT NULL, id TEXT NOT NULL)",
             "CREATE TABLE seconds (second INTEGER NOT NULL, key INTEGER NOT NULL)"),
            cache_kib=_SPOOL_CACHE_KIB,
        )
        try:
            connection = self._spool.connection
            texts: list[tuple[int, str]] = []
            seconds: list[tuple[int, int]] = []
            for record_id, key, second_keys in rows:
                hashed = hash(key)
                texts.append((hashed, record_id))
                seconds.extend((hash(second), hashed) for second in second_keys)
                if len(texts) >= _BATCH:
                    connection.executemany("INSERT INTO texts VALUES (?, ?)", texts)
                    connection.executemany("INSERT INTO seconds VALUES (?, ?)", seconds)
                    texts.clear()
                    seconds.clear()
            connection.executemany("INSERT INTO texts VALUES (?, ?)", texts)
            connection.executemany("INSERT INTO seconds VALUES (?, ?)", seconds)
            connection.execute("CREATE INDEX texts_by_key ON texts (key, id)")
            connection.execute("CREATE INDEX seconds_by_second ON seconds (second, key)")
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

    def texts_under(self, second_hash: int) -> list[int]:
        """The source key hashes of the records with a second key of this hash."""
        return [row[0] for row in self._spool.connection.execute(
            "SELECT DISTINCT key FROM seconds WHERE second = ?", (second_hash,))]

    def close(self) -> None:
        self._spool.close()


class SecondKeyPairing:
    """The translation a record takes by a second key (see the module), or
    none; ``records()`` reads the original's ``RecordTexts`` when first
    needed, ``code_count(key)`` tells how many codes a source key holds."""

    __slots__ = ("_provider", "_records", "_make_records", "_code_count", "_claimers", "_wanting", "_chosen")

    def __init__(self, provider: UnitProvider, records: Callable[[], Iterator[tuple]],
                 code_count: Callable[[Hashable], int]) -> None:
        self._provider = provider
        self._make_records = records
        self._records: RecordTexts | None = None
        self._code_count = code_count
        # By a source key's hash: the ids of its records, and whether one of
        # them takes any translation of it (its own id names none of that key).
        self._claimers: dict[int, tuple[frozenset[str], bool]] = {}
        # By a second key's hash: the source key hashes of the records under
        # it that no translation holds.
        self._wanting: dict[int, frozenset[int]] = {}
        # By a record's source key: the units it may take (``_candidates``).
        self._chosen: dict[Hashable, list] = {}

    def close(self) -> None:
        records, self._records = self._records, None
        if records is not None:
            records.close()

    def _texts(self) -> RecordTexts:
        if self._records is None:
            self._records = RecordTexts(self._make_records())
        return self._records

    def pair(self, record_id: str, key: Hashable, second_keys: tuple[Hashable, ...], roles: Hashable,
             own: Data | None) -> str | None:
        """The id of the unit the record of ``record_id`` and source key
        ``key`` takes by one of its ``second_keys`` (``roles``: the one of
        its codes by their roles alone), then taken, or None. ``own``: the
        unit under the record's id where no record took it."""
        provider = self._provider
        text_key = provider._text_key
        if text_key is None:
            return None
        codes = self._code_count(key)
        # The record's own translation, come without its codes: no record of
        # its text as it reads without them takes it (``came_without_codes``).
        if own is not None and self._fits(own, text_key(own), second_keys, roles, codes) \
                and (came_without_codes(own) or not self._claimed(record_id, text_key(own))):
            return provider.take(record_id)
        chosen = self._chosen.get(key)
        if chosen is None:
            chosen = self._chosen[key] = self._candidates(key, second_keys, roles, codes)
        if not chosen:
            return None
        # The next not taken, else the last (a text the original repeats).
        place = chosen[0]
        while place < len(chosen) - 1 and provider.taken_handle(chosen[place][0]):
            place += 1
        chosen[0] = place
        return provider.hand_out(*chosen[place][:3])[0]

    def owned_elsewhere(self, unit_id: str, key: Hashable) -> bool:
        """Whether the translation of ``unit_id``, found by its source key
        ``key``, is the one of the original's record of that id, a source
        with codes that it lost on the way: never another record's."""
        return self._texts().lost_codes_of(unit_id, hash(key))

    def _candidates(self, key: Hashable, second_keys: tuple[Hashable, ...], roles: Hashable,
                    codes: int) -> list:
        """[where the untaken start, then (handle, id, unit, its key) of each
        unit a record of ``key`` may take by a second key], or [] for none:
        worked out once for each source key, so a repeated text costs one
        look-up."""
        if any(self._contested(second, key) for second in second_keys):
            return []  # a record of another text fits the same second key
        provider = self._provider
        text_key = provider._text_key
        candidates: list = []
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
                # A translation holding tokens of codes is no record's of its text without them.
                if self._fits(unit, unit_key, (second,), roles, codes) \
                        and (holds_tokens(unit) or not self._claimed(unit_id, unit_key)):
                    candidates.append((handle, unit_id, unit, unit_key))
        if len({candidate[3] for candidate in candidates}) != 1:
            return []  # none, or translations of more than one text
        return [1, *candidates]

    def _fits(self, unit: Data, unit_key: Hashable, second_keys: tuple[Hashable, ...], roles: Hashable,
              codes: int) -> bool:
        """Whether ``unit`` (its source key ``unit_key``) is under one of a
        record's ``second_keys`` having lost codes on the way: fewer than
        the record's ``codes``, or as many by their ``roles`` alone."""
        loose_key = self._provider._loose_key
        loose = None if loose_key is None else loose_key(unit)
        if unit_key not in second_keys and (loose is None or loose not in second_keys):
            return False
        held = self._code_count(unit_key)
        return held < codes or held == codes and loose == roles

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

    def _contested(self, second: Hashable, key: Hashable) -> bool:
        """Whether a record of another source key than ``key``, of which the
        document holds no translation, has the second key ``second``."""
        hashed = hash(second)
        wanting = self._wanting.get(hashed)
        if wanting is None:
            provider = self._provider
            wanting = self._wanting[hashed] = frozenset(
                text for text in self._texts().texts_under(hashed) if provider.has_text(text) is not True)
        return bool(wanting - {hash(key)})
