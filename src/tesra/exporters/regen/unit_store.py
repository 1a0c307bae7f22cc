"""Where a regeneration holds the units of a stream it has read: it holds, it never decides.

A streamed document is read once, forward. The units read ahead of the
record that asks (``UnitStore``) are held by their copy number, the place
each was read at in the stream, with the id and the key labels the caller
gives: the most recent in a window in memory, as they were read and, once
the window fills, packed into the bytes a spool keeps them as, then written
to an on-disk spool's database together. The store answers by place, id and
label (the unit at a copy, the first copy or every copy of an id, the copies
under a label from a start, in order or against it) and never makes a key,
looks at which units are taken, nor chooses among them: that is the
look-up's (``provider``).

A stream that cannot be read again (a table's, a generator's) is recorded
in a spool of its own as it is read (``UnitRecord``), where its regenerator
will ask about units the stream has passed; ``recorded_when`` is the one rule
of when that is, and when it is known (``Recording``).

A unit is packed as its slots' plain values where it holds nothing else
(``marshal``), else pickled with each record as its slots stand; either is
read back by ``unpickled``.
"""

from __future__ import annotations

import bisect
import collections
import heapq
import itertools
import marshal
import operator
import sys
from collections.abc import Callable, Hashable, Iterator
from typing import TYPE_CHECKING, Any

from tesra.data.structure import Data, Plural, PluralCategory, TargetData, TranslationStatus

if TYPE_CHECKING:
    from tesra.io.sqlite_spool import SqliteSpool

__all__ = [
    "MARK_BYTES",
    "WINDOW_BYTES",
    "Recording",
    "UnitRecord",
    "UnitStore",
    "recorded_when",
    "rows_of_hash",
    "spool_pickler",
    "unpickled",
]

_SPOOL_PREFIX = "tesra-regen-units-"
_SPOOL_CACHE_KIB = 16384
# A spooled id's (or key hash's) mark in a byte table of this size (a power
# of two): an id whose byte is unmarked was never spooled, told without
# asking the spool.
MARK_BYTES = 1 << 20
# The units read ahead most lately wait in memory under their keys
# themselves, up to about this many bytes, and go to the spool's database
# together once it is reached. A unit waits as it was read until the window
# is full, or its units waiting as objects fill a quarter of it; then these
# are packed into the bytes the spool keeps them as (their objects hold two
# to three times as much), and only once the packed units fill three
# quarters of the window do they go to the database. A stream whose units
# are found before that packs none. A
# unit is reckoned by what it holds there, packed: its bytes, its id and
# keys (``sys.getsizeof``), and ``_WINDOW_INDEX_BYTES`` for its entries in
# the window's lists and indexes; as objects: the same, its objects measured
# for one unit in ``_WINDOW_SAMPLE`` (``_held_bytes``) and reckoned for the
# others by the length of their key at the rate of those measured.
WINDOW_BYTES = 128 << 20
_WINDOW_SAMPLE = 32
# An object held this often (``sys.getrefcount``, which counts the walk's own
# references as well) is shared by many and not reckoned to any one unit.
_SHARED_REFERENCES = 32
_WINDOW_INDEX_BYTES = 400
# What the window holds for the number of a unit never spooled, between two spooled ones.
_WINDOW_SKIPPED_BYTES = 24
# The characters a unit's key is reckoned to add to what its objects hold besides.
_WINDOW_KEY_BASE = 256
# The packed units read back most lately that are kept as objects: this
# many, up to this many of their packed bytes (``UnitStore.read_back``).
_READ_BACK_UNITS = 512
_READ_BACK_BYTES = 2 << 20


def _held_bytes(held: Any) -> int:
    """The bytes of the Python objects ``held`` holds, itself included, each
    counted once: containers and records through what they hold (a
    record's slots as they stand, a lazy field not yet made holding
    nothing), anything else by its own size; an object that many others
    hold as well is not counted, as it stays when ``held`` goes."""
    seen: set[int] = set()
    total = 0
    stack = [held]
    refcount = sys.getrefcount
    while stack:
        obj = stack.pop()
        if id(obj) in seen or refcount(obj) > _SHARED_REFERENCES:
            continue  # an object shared by many (None, a member of an enumeration, a reader's cached tuple)
        seen.add(id(obj))
        total += sys.getsizeof(obj)
        cls = type(obj)
        if cls is str or cls is bytes or cls is int:
            continue
        if cls is tuple or cls is list or cls is set or cls is frozenset:
            stack.extend(obj)
        elif isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
        else:
            readers = getattr(cls, "_tesra_slot_readers_", None)
            if readers is not None:
                for read in readers.values():
                    try:
                        stack.append(read(obj))
                    except AttributeError:
                        pass
    return total


def _entry_bytes(unit_id: str, key: Hashable, loose: Hashable) -> int:
    """What a unit of the window holds besides the unit itself: its id,
    its keys and its entries in the window's lists and indexes."""
    size = sys.getsizeof
    return size(unit_id) + (0 if key is None else size(key)) + (0 if loose is None else size(loose)) \
        + _WINDOW_INDEX_BYTES


def _add_copy(copies: dict[Any, int | list[int]], key: Hashable, copy: int) -> None:
    """Notes ``copy`` under ``key`` in a window's index (``_copies``)."""
    held = copies.setdefault(key, copy)
    if held is not copy:
        if type(held) is int:
            copies[key] = [held, copy]
        else:
            held.append(copy)  # type: ignore[union-attr]


def _insert_copy(copies: dict[Any, int | list[int]], key: Hashable, copy: int) -> None:
    """``_add_copy`` of a copy that may come before those held under ``key``: kept in order."""
    held = copies.get(key)
    if held is None:
        copies[key] = copy
    elif type(held) is int:
        copies[key] = sorted((held, copy))
    else:
        bisect.insort(held, copy)  # type: ignore[arg-type]


def _copies(held: int | list[int] | tuple) -> list[int] | tuple:
    """The copies a window's index holds under a key: one alone, or a list of them."""
    return (held,) if type(held) is int else held


def _first(row: tuple) -> Any:
    return row[0]


def rows_of_hash(connection: Any, hashed: int, loose: bool, start: int,
                  descending: bool, text: bool = True) -> Iterator[tuple]:
    """(copy, id, unit) of a spool's rows whose key (or, with ``loose``, whose
    second key) has the hash ``hashed``, from copy ``start`` on, in the
    order of their copies or against it. Each key's index walks its rows
    in order, and the two walks are merged here: SQLite would sort every
    row of the key before giving the first. Without ``text``, no row's
    key has the hash (told by the spool's marks): its second keys alone."""
    order = "DESC" if descending else ""
    second = f"SELECT copy, id, unit FROM units WHERE loose = ? AND copy >= ? ORDER BY copy {order}"
    if not text:
        return connection.execute(second, (hashed, start)) if loose else iter(())
    rows = connection.execute(
        f"SELECT copy, id, unit FROM units WHERE key = ? AND copy >= ? ORDER BY copy {order}", (hashed, start))
    if not loose:
        return rows
    return heapq.merge(rows, connection.execute(second, (hashed, start)), key=_first, reverse=descending)


def unpickled(data: bytes | Data) -> Data:
    if type(data) is Data:
        return data  # a unit of the window not packed
    if data[0] != _PICKLE_MARK:
        return _plain_unit(data)
    import pickle

    return pickle.loads(data)


# A unit whose records hold plain values only, the common shape of a
# stream's (its translations, in the compact form a reader gives them,
# are records of plain values too), is spooled as its slots' plain values
# (``marshal``, a list), which costs a fraction of its pickling; what a
# pickle starts with (its protocol's mark) no such list does. The
# translations then go in a slot of the list's own, after the unit's, each
# as its slots' values: a unit's list of one slot more holds them. Its
# plural form goes in its own slot as a tuple of the form's slot values
# (its category by its value, a slot holding nothing as ``_UNSET``, its
# extensions a dict of text or their compact form): a plural slot holds
# no tuple of its own.
_PICKLE_MARK = 0x80
_PLAIN_TYPES = frozenset({str, int, float, bool, type(None)})


def _plain_values(values: Any) -> bool:
    """Whether ``marshal`` reads ``values`` back as they are: each of a plain
    type itself (a subclass is not), or a tuple of such values."""
    for value in values:
        cls = type(value)
        if cls not in _PLAIN_TYPES and (cls is not tuple or not _plain_values(value)):
            return False
    return True


def _slot_values(record: Any, reads: Any, status_slot: int) -> list | None:
    """A record's slot values, its state by its value; None where a slot
    holds nothing or the state is not a state."""
    try:
        values = list(map(_call, reads, _repeat(record)))
    except AttributeError:
        return None  # a slot holding nothing
    status = values[status_slot]
    if type(status) is not TranslationStatus:
        return None
    values[status_slot] = status.value
    return values


def _plain_targets(targets: Any) -> tuple | None:
    """A unit's translations in their compact form (a tuple of their
    locales, then a record for each) as the locales and each record's
    slot values, its state by its value; None where they are held another
    way or a record holds more than plain values."""
    if type(targets) is not tuple or not targets or type(targets[0]) is not tuple:
        return None
    plain = [targets[0]]
    for target in targets[1:]:
        if type(target) is not TargetData:
            return None
        values = _slot_values(target, _TARGET_READS, _TARGET_STATUS_SLOT)
        if values is None:
            return None
        plain.append(tuple(values))
    return tuple(plain)


def _plain_plural(plural: Any) -> tuple | None:
    """A plural form's slot values as ``_plain_bytes`` keeps them, or None
    where one holds something else."""
    values = []
    for read in _PLURAL_READS:
        try:
            values.append(read(plural))
        except AttributeError:
            values.append(_UNSET)  # a lazy field not yet made
    category = values[_PLURAL_CATEGORY_SLOT]
    if category is not None:
        if type(category) is not PluralCategory:
            return None
        values[_PLURAL_CATEGORY_SLOT] = category.value
    extensions = values[_PLURAL_EXTENSIONS_SLOT]
    if type(extensions) is dict:
        for name, value in extensions.items():
            if type(name) is not str or type(value) is not str:
                return None
        values[_PLURAL_EXTENSIONS_SLOT] = None
    elif extensions is _UNSET:
        values[_PLURAL_EXTENSIONS_SLOT] = None
    if not _plain_values(values):
        return None
    values[_PLURAL_EXTENSIONS_SLOT] = extensions
    return tuple(values)


def _plural_of(values: tuple) -> Plural:
    if values[_PLURAL_CATEGORY_SLOT] is not None:
        values = (*values[:_PLURAL_CATEGORY_SLOT], _CATEGORIES[values[_PLURAL_CATEGORY_SLOT]],
                  *values[_PLURAL_CATEGORY_SLOT + 1:])
    return _spooled_record(Plural, values)


def _plain_bytes(unit: Data) -> bytes | None:
    """The unit's bytes as its slots' plain values and its state's, or None
    where a slot holds something else (a record other than its
    translations and its plural form, a list, a dict)."""
    values = _slot_values(unit, _DATA_READS, _STATUS_SLOT)
    if values is None:
        return None
    plural = values[_PLURAL_SLOT]
    if plural is not None:
        if type(plural) is not Plural:
            return None
        plural = _plain_plural(plural)
        if plural is None:
            return None
        values[_PLURAL_SLOT] = None
    targets = values[_TARGETS_SLOT]
    if targets is not None and type(targets) is tuple and targets and type(targets[0]) is tuple:
        targets = _plain_targets(targets)
        if targets is None:
            return None
        values[_TARGETS_SLOT] = None
        values.append(targets)
    if not _plain_values(values):
        return None
    if plural is not None:
        values[_PLURAL_SLOT] = plural
    return _marshal_dumps(values)


def _plain_unit(data: bytes) -> Data:
    values = _marshal_loads(data)
    values[_STATUS_SLOT] = _STATUSES[values[_STATUS_SLOT]]
    if len(values) > _DATA_SLOTS:
        plain = values.pop()
        targets = [plain[0]]
        for target_values in itertools.islice(plain, 1, None):
            target = _new_object(TargetData)
            _drain(map(_call, _TARGET_WRITES, _repeat(target), target_values))
            _TARGET_STATUS_WRITE(target, _STATUSES[target_values[_TARGET_STATUS_SLOT]])
            targets.append(target)
        values[_TARGETS_SLOT] = tuple(targets)
    plural = values[_PLURAL_SLOT]
    if plural is not None:
        values[_PLURAL_SLOT] = _plural_of(plural)
    unit = _new_object(Data)
    _drain(map(_call, _DATA_WRITES, _repeat(unit), values))
    return unit


_DATA_READS = tuple(Data._tesra_slot_readers_.values())  # type: ignore[attr-defined]
_DATA_WRITES = tuple(read.__self__.__set__ for read in _DATA_READS)
_STATUS_SLOT = list(Data._tesra_slot_readers_).index("status")  # type: ignore[attr-defined]
_TARGETS_SLOT = list(Data._tesra_slot_readers_).index("targets")  # type: ignore[attr-defined]
_PLURAL_SLOT = list(Data._tesra_slot_readers_).index("plural")  # type: ignore[attr-defined]
_DATA_SLOTS = len(_DATA_READS)
_TARGET_READS = tuple(TargetData._tesra_slot_readers_.values())  # type: ignore[attr-defined]
_TARGET_WRITES = tuple(read.__self__.__set__ for read in _TARGET_READS)
_TARGET_STATUS_SLOT = list(TargetData._tesra_slot_readers_).index("status")  # type: ignore[attr-defined]
_TARGET_STATUS_WRITE = _TARGET_WRITES[_TARGET_STATUS_SLOT]
_STATUSES = {status.value: status for status in TranslationStatus}
_PLURAL_READS = tuple(Plural._tesra_slot_readers_.values())  # type: ignore[attr-defined]
_PLURAL_CATEGORY_SLOT = list(Plural._tesra_slot_readers_).index("category")  # type: ignore[attr-defined]
_PLURAL_EXTENSIONS_SLOT = list(Plural._tesra_slot_readers_).index("extensions")  # type: ignore[attr-defined]
_CATEGORIES = {category.value: category for category in PluralCategory}
_call = operator.call
_repeat = itertools.repeat
_drain = collections.deque(maxlen=0).extend
_marshal_dumps = marshal.dumps
_marshal_loads = marshal.loads
_new_object = object.__new__


# A record's slot that holds nothing, in its spooled form.
_UNSET = ...
# Each record class's slot writers, in the order of its slot readers.
_SLOT_WRITERS: dict[type, tuple] = {}


def _spooled_record(cls: type, values: tuple) -> Any:
    """A record of ``cls`` holding the slot ``values`` it was spooled with,
    as they stood (checked when first made: the spool is this run's own)."""
    writers = _SLOT_WRITERS.get(cls)
    if writers is None:
        writers = _SLOT_WRITERS[cls] = tuple(
            read.__self__.__set__ for read in cls._tesra_slot_readers_.values())  # type: ignore[attr-defined]
    record = object.__new__(cls)
    if _UNSET in values:
        for write, value in zip(writers, values):
            if value is not _UNSET:
                write(record, value)
    else:
        _drain(map(_call, writers, _repeat(record), values))
    return record


def _global_name(obj: type) -> str:
    return obj.__qualname__


class _Reductions(dict):
    """Each type's reduction, made for the first object of it: a record's,
    its slots as they stand; any other object's, its own (a type of no
    record asks nothing of Python but its own reduction). One class for
    every pickler: a class made for each would be a reference cycle left
    by every regeneration that spools."""

    def __missing__(self, cls: type) -> Callable[[Any], Any]:
        import copyreg
        import pickle

        readers = cls.__dict__.get("_tesra_slot_readers_")
        if issubclass(cls, type):
            reduce = _global_name  # a class of its own metaclass (an enumeration's)
        elif readers is None:
            reduce = copyreg.dispatch_table.get(cls) or operator.methodcaller("__reduce_ex__", pickle.HIGHEST_PROTOCOL)
        else:
            reads = tuple(readers.values())

            def reduce(obj: Any) -> Any:
                values = []
                for read in reads:
                    try:
                        values.append(read(obj))
                    except AttributeError:
                        values.append(_UNSET)
                return _spooled_record, (cls, tuple(values))

        self[cls] = reduce
        return reduce


def spool_pickler() -> Callable[[Data], bytes]:
    """The bytes a unit is spooled as: each record in it as its slots stand
    (lazy and compact forms kept as they are), read back by ``unpickled``
    without a record's checks or the forms its fields are made in."""
    import io
    import pickle

    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = _Reductions()

    def dumps(unit: Data) -> bytes:
        if type(unit) is Data:
            plain = _plain_bytes(unit)
            if plain is not None:
                return plain
        buffer.seek(0)
        buffer.truncate()
        pickler.clear_memo()
        pickler.dump(unit)
        return buffer.getvalue()

    return dumps


# A stream recorded as it is read keeps this many units as they were read
# before they are packed and written to its record's database together.
_RECORD_BATCH = 1024
# A record keeps this many runs of units its store holds in memory, then writes them.
_HELD_RUNS = 8192


class UnitRecord:
    """Every unit of a stream in the stream's order, each under its keys'
    hashes, in a spool of its own: what a question of the whole document
    (the look-up's ``units_under``) is answered from. Units are added as
    they are read and written a batch at a time; ``finish`` indexes them.
    A unit the store holds as well (``held``) is not packed twice: the
    record notes which copy of the store it is, and ``finish`` copies it
    from there, so a stream read ahead to its end and never asked such a
    question packs each unit once, or not at all.
    ``marks``: a byte for each key hash (as ``UnitStore.spilled_keys``)."""

    __slots__ = ("_spool", "_text_key", "_loose_key", "_dumps", "_batch", "_copies", "marks", "text_marks",
                 "_in_store")

    def __init__(self, text_key: Callable[[Data], Hashable], loose_key: Callable[[Data], Hashable] | None) -> None:
        self._text_key = text_key
        self._loose_key = loose_key
        self._dumps = spool_pickler()
        self._batch: list[list] = []
        self._copies = 0
        self.marks = bytearray(MARK_BYTES)
        # The same of the text keys alone: a hash none has is asked of the second keys only.
        self.text_marks = bytearray(MARK_BYTES)
        # Opened with the first unit to write: a stream whose every unit its
        # own record took writes none.
        self._spool: SqliteSpool | None = None
        # Runs of the record's copies the store holds: [first, last, the
        # store's copy of the first] (the store's copies run alike), in
        # memory up to ``_HELD_RUNS``, then in the record's table of them:
        # a stream of millions of units keeps few in memory.
        self._in_store: list[list[int]] = []

    def _opened(self) -> SqliteSpool:
        if self._spool is None:
            from tesra.io.sqlite_spool import SqliteSpool

            self._spool = SqliteSpool(
                _SPOOL_PREFIX, "again.sqlite3",
                ("CREATE TABLE units (copy INTEGER PRIMARY KEY, id TEXT NOT NULL, unit BLOB NOT NULL,"
                 " key INTEGER, loose INTEGER)",
                 "CREATE TABLE held (first INTEGER PRIMARY KEY, last INTEGER NOT NULL, copy INTEGER NOT NULL)"),
                cache_kib=_SPOOL_CACHE_KIB,
            )
        return self._spool

    def add(self, pair: tuple[str, Data]) -> None:
        """Adds a unit read, as (its id, it)."""
        batch = self._batch
        if len(batch) >= _RECORD_BATCH:
            self._write()
            batch = self._batch
        # A full batch is written before the next unit is added, so the unit
        # last read is still waiting here while its record decides on it.
        batch.append([*pair])

    def drop_last(self, unit: Data) -> None:
        """Leaves ``unit``, the unit last added, out of the record (its number
        kept): its own record took it, and no question of the whole document
        will be about it."""
        batch = self._batch
        if batch and batch[-1][1] is unit:
            batch[-1][1] = None

    def held(self, unit: Data, copy: int) -> None:
        """Notes that ``unit``, the unit last added, is held by the store as
        its copy ``copy``: it is taken from there only if ``finish`` is asked."""
        batch = self._batch
        if batch and batch[-1][1] is unit:
            batch[-1][1] = copy

    def _write(self) -> None:
        batch, self._batch = self._batch, []
        rows = list(self._rows(batch))
        if rows:
            self._opened().connection.executemany("INSERT INTO units VALUES (?, ?, ?, ?, ?)", rows)
        if len(self._in_store) >= _HELD_RUNS:
            self._write_runs()

    def _write_runs(self) -> None:
        runs, self._in_store = self._in_store, []
        if runs:
            self._opened().connection.executemany("INSERT INTO held VALUES (?, ?, ?)", runs)

    def _rows(self, batch: list[list]) -> Iterator[tuple]:
        text_key, loose_key, dumps, marked = self._text_key, self._loose_key, self._dumps, self._marked
        copy = self._copies
        in_store = self._in_store
        for unit_id, unit in batch:
            copy += 1
            if unit is None:
                continue  # taken by its own record, about which nothing is asked
            if type(unit) is int:
                run = in_store[-1] if in_store else None
                if run is not None and run[1] + 1 == copy and run[2] + copy - run[0] == unit:
                    run[1] = copy
                else:
                    in_store.append([copy, copy, unit])
                continue
            key = text_key(unit)
            loose = None if loose_key is None else loose_key(unit)
            if loose == key:
                loose = None
            if key is None and loose is None:
                continue  # found under no key: never asked for
            yield copy, unit_id, dumps(unit), *marked(None if key is None else hash(key),
                                                      None if loose is None else hash(loose))
        self._copies = copy

    def _marked(self, key_hash: int | None, loose_hash: int | None) -> tuple[int | None, int | None]:
        """Marks a unit's key hashes (``marks``, ``text_marks``); gives them back."""
        mask = MARK_BYTES - 1
        if key_hash is not None:
            self.marks[key_hash & mask] = 1
            self.text_marks[key_hash & mask] = 1
        if loose_hash is not None:
            self.marks[loose_hash & mask] = 1
        return key_hash, loose_hash

    def finish(self, store: UnitStore) -> SqliteSpool:
        """The record's spool, every unit written and indexed (the caller's
        to close), those the store holds (``held``) copied from ``store``."""
        self._write()
        self._write_runs()
        connection = self._opened().connection
        # (Read while the units are written: another table of the same database.)
        for first, last, held in connection.execute("SELECT first, last, copy FROM held ORDER BY first"):
            connection.executemany("INSERT INTO units VALUES (?, ?, ?, ?, ?)",
                                   self._stored_rows(store, first, last, held))
        connection.execute("CREATE INDEX units_by_key ON units (key)")
        connection.execute("CREATE INDEX units_by_loose ON units (loose) WHERE loose IS NOT NULL")
        connection.execute("CREATE INDEX units_by_id ON units (id)")
        return self._spool

    def _stored_rows(self, store: UnitStore, first: int, last: int, held: int) -> Iterator[tuple]:
        """The rows of the record's copies ``first`` to ``last``, the store's
        from ``held`` on: its database's as they stand, its window's packed."""
        marked = self._marked
        offset = first - held
        for copy, unit_id, data, key_hash, loose_hash in store.rows_of_copies(held, held + last - first):
            if key_hash is not None or loose_hash is not None:
                yield copy + offset, unit_id, data, *marked(key_hash, loose_hash)

    def close(self) -> None:
        self._batch = []
        self._in_store = []
        spool, self._spool = self._spool, None
        if spool is not None:
            spool.close()



class Recording:
    """When a stream that cannot be read again (a table's, a generator's) is
    recorded as it is read: a regenerator that will ask about units the
    stream has passed gives it. ``before``: told before the stream is read,
    by the original (one that holds each unit more than once); ``first``:
    told by the stream's first unit (its kind). A test not given holds; one
    given by neither (``always``) is a regeneration that asks such questions
    of most of its records."""

    __slots__ = ("before", "first")

    def __init__(self, before: Callable[[], bool] | None = None, first: Callable[[Data], bool] | None = None) -> None:
        self.before = before
        self.first = first

    @property
    def always(self) -> bool:
        return self.before is None and self.first is None


def recorded_when(items: Any, recording: Recording | None) -> bool | Callable[[Data], bool]:
    """Whether the stream ``items`` is recorded as it is read under
    ``recording``: True, from its first unit; False, not at all (a stream
    that can be read again is read again instead); else the test of its
    first unit that tells it. ``before`` is asked here, once."""
    if recording is None or getattr(items, "read_again", None) is not None:
        return False
    if recording.before is not None and not recording.before():
        return False
    return recording.first or True


def _nothing() -> None:
    pass


class _StoreDatabase:
    """A store's spool database, made when it is first asked for: a stream
    whose units read ahead all stay in the window never makes one."""

    __slots__ = ("_spool",)

    def __init__(self) -> None:
        self._spool: SqliteSpool | None = None

    @property
    def connection(self) -> Any:
        spool = self._spool
        if spool is None:
            from tesra.io.sqlite_spool import SqliteSpool

            spool = self._spool = SqliteSpool(
                _SPOOL_PREFIX, "units.sqlite3",
                (
                    "CREATE TABLE units (copy INTEGER PRIMARY KEY, id TEXT NOT NULL, unit BLOB NOT NULL,"
                    " key INTEGER, loose INTEGER)",
                    # A unit's keys told by its id from the index alone.
                    "CREATE INDEX units_by_id ON units (id, copy, key, loose)",
                    "CREATE INDEX units_by_key ON units (key)",
                    "CREATE INDEX units_by_loose ON units (loose) WHERE loose IS NOT NULL",
                ),
                # The indexes of a large spool stay in memory, its units on disk.
                cache_kib=_SPOOL_CACHE_KIB,
            )
        return spool.connection

    def close(self) -> None:
        spool, self._spool = self._spool, None
        if spool is not None:
            spool.close()


class UnitStore:
    """The units of a stream read ahead, each held as the copy of its place
    in the stream with its id and the key labels its caller gives (a text
    key, and a second key or None): in the window in memory, then in the
    spool's database. The window's lists run from the copy ``window_base``
    on (an id of None: the number of a unit never put, between two put
    ones); its indexes give the copies by id and by label, a copy alone or,
    of a repeated one, a list of them in order. ``spooled_ids`` and
    ``spilled_keys``: a byte for each hash of an id and of a label the
    database holds; one unmarked was never written there. ``opened`` is
    called once the spool is first made (by the first unit put), and let go
    on ``close``: a method of the store's owner is a cycle until then."""

    __slots__ = (
        "spool", "copies", "window", "window_unit_ids", "window_key_of", "window_loose",
        "window_base", "window_ids", "window_keys", "spooled_ids", "spilled_keys", "loose_rows",
        "unpacked_bytes", "_opened", "_dumps", "_count", "_bytes", "_packed", "_measured_bytes",
        "_measured_chars", "unheld", "_recent", "_recent_order", "_recent_bytes",
    )

    def __init__(self, opened: Callable[[], None]) -> None:
        self._opened = opened
        # Made with the first unit put: a whole document, and a stream read
        # in its own order, never spool one.
        self.spool: SqliteSpool | None = None
        self._dumps: Callable[[Data], bytes] | None = None
        # The number of the last copy put (the place of the unit read last of those put).
        self.copies = 0
        # How many units are put.
        self._count = 0
        self.spooled_ids = b""
        self.spilled_keys = b""
        # The window holds a hundred thousand units and more: most have one
        # copy of their id and key, and no second key.
        self.window: list[Data | bytes | None] = []
        self.window_unit_ids: list[str | None] = []
        self.window_key_of: list[Hashable] = []
        self.window_loose: dict[int, Hashable] = {}
        self.window_base = 1
        self.window_ids: dict[str, int | list[int]] = {}
        self.window_keys: dict[Hashable, int | list[int]] = {}
        self._bytes = 0
        # How many of the window's units are packed: the first ones, those
        # after them held as objects as read; the bytes of those (of
        # ``_bytes``); the objects and key characters of the units measured
        # (``_held_bytes``).
        self._packed = 0
        self.unpacked_bytes = 0
        self._measured_bytes = 0
        self._measured_chars = 0
        # How many units put are found under a second key as well.
        self.loose_rows = 0
        # The id the spool was last found not to hold, until it grows (its
        # owner's to note).
        self.unheld: str | None = None
        # Packed units read back lately (``read_back``), by copy; (copy,
        # packed size) of each, oldest first; the sum of those sizes.
        self._recent: dict[int, Data] = {}
        self._recent_order: collections.deque[tuple[int, int]] = collections.deque()
        self._recent_bytes = 0

    def close(self) -> None:
        """Lets the units go and closes the spool; a second call does nothing."""
        self._opened = _nothing
        self._recent, self._recent_bytes = {}, 0
        self._recent_order.clear()
        spool, self.spool = self.spool, None
        self.window, self.window_ids, self.window_keys, self._bytes = [], {}, {}, 0
        self.window_unit_ids, self.window_key_of, self.window_loose = [], [], {}
        self._packed, self.unpacked_bytes = 0, 0
        if spool is not None:
            spool.close()

    def _open(self) -> None:
        self.spool = _StoreDatabase()  # type: ignore[assignment]
        self.copies = 0
        self.spooled_ids = bytearray(MARK_BYTES)
        self.spilled_keys = bytearray(MARK_BYTES)
        self._dumps = spool_pickler()
        self._opened()

    def put(self, unit_id: str, unit: Data, key: Hashable, loose: Hashable, place: int) -> int:
        """Holds ``unit``, read at ``place`` in the stream, as the copy of that
        number, under ``key`` and ``loose``; gives its copy. A copy is always
        the place its unit was read at, those never put left out: a unit put
        after later ones (given back by the record that took it straight
        from the stream) goes to its own place, so that a place names one
        unit however the store was filled. A place put before holds its
        unit already."""
        if self.spool is None:
            self._open()
        # Every copy of a repeated id is kept; a lookup by id alone gets the first, as it does in stream order.
        copy = self.copies + 1
        if place < copy:
            return self._put_back(unit_id, unit, key, loose, place)
        if place > copy:
            # Units never put before it: numbers of no copy.
            if self.window:
                skipped = place - copy
                self.window.extend(itertools.repeat(None, skipped))
                self.window_unit_ids.extend(itertools.repeat(None, skipped))
                self.window_key_of.extend(itertools.repeat(None, skipped))
                self._bytes += skipped * _WINDOW_SKIPPED_BYTES
            else:
                self.window_base = place
            copy = place
        self.copies = copy
        self._count += 1
        if loose is not None and loose != key:
            self.loose_rows += 1
        else:
            loose = None
        self.unheld = None
        # Held as it was read: packed only where the window fills (``_make_room``).
        self.window.append(unit)
        self.window_unit_ids.append(unit_id)
        self.window_key_of.append(key)
        if loose is not None:
            self.window_loose[copy] = loose
        # ``_add_copy``, its common case (a first copy) without a call.
        if self.window_ids.setdefault(unit_id, copy) is not copy:
            _add_copy(self.window_ids, unit_id, copy)
        window_keys = self.window_keys
        if key is not None and window_keys.setdefault(key, copy) is not copy:
            _add_copy(window_keys, key, copy)
        if loose is not None:
            _add_copy(window_keys, loose, copy)
        chars = _WINDOW_KEY_BASE + len(key if type(key) is str else unit_id)
        if not self._count % _WINDOW_SAMPLE or not self._measured_chars:
            objects = _held_bytes(unit)
            self._measured_bytes += objects
            self._measured_chars += chars
        else:
            objects = chars * self._measured_bytes // self._measured_chars
        held = objects + _entry_bytes(unit_id, key, loose)
        self._bytes += held
        self.unpacked_bytes += held
        if self._bytes >= WINDOW_BYTES or self.unpacked_bytes >= WINDOW_BYTES // 4:
            self._make_room()
        return copy

    def _put_back(self, unit_id: str, unit: Data, key: Hashable, loose: Hashable, place: int) -> int:
        """``put`` of a place before the last one put: into the window's gap
        for it, or, before the window, into the database at once."""
        if loose is not None and loose == key:
            loose = None
        base = self.window_base
        if place >= base:
            at = place - base
            if self.window_unit_ids[at] is not None:
                return place
            self.window[at] = unit
            self.window_unit_ids[at] = unit_id
            self.window_key_of[at] = key
            if loose is not None:
                self.window_loose[place] = loose
                self.loose_rows += 1
            _insert_copy(self.window_ids, unit_id, place)
            if key is not None:
                _insert_copy(self.window_keys, key, place)
            if loose is not None:
                _insert_copy(self.window_keys, loose, place)
            if at < self._packed:
                # Among the packed ones: packed as they are.
                data = self.window[at] = self._dumps(unit)  # type: ignore[misc]
                self._bytes += sys.getsizeof(data) + _entry_bytes(unit_id, key, loose)
            else:
                held = _held_bytes(unit) + _entry_bytes(unit_id, key, loose)
                self._bytes += held
                self.unpacked_bytes += held
            self._count += 1
            self.unheld = None
            return place
        mask = MARK_BYTES - 1
        key_hash = None if key is None else hash(key)
        loose_hash = None if loose is None else hash(loose)
        written = self.spool.connection.execute(  # type: ignore[union-attr]
            "INSERT OR IGNORE INTO units (copy, id, unit, key, loose) VALUES (?, ?, ?, ?, ?)",
            (place, unit_id, self._dumps(unit), key_hash, loose_hash)).rowcount  # type: ignore[misc]
        if written:
            self.spooled_ids[hash(unit_id) & mask] = 1  # type: ignore[index]
            if key_hash is not None:
                self.spilled_keys[key_hash & mask] = 1  # type: ignore[index]
            if loose_hash is not None:
                self.spilled_keys[loose_hash & mask] = 1  # type: ignore[index]
                self.loose_rows += 1
            self._count += 1
            self.unheld = None
        return place

    def first_of_id(self, unit_id: str) -> tuple[int, Data] | None:
        """(copy, unit) of the first copy of ``unit_id``, or None."""
        if self.spool is None or self.unheld == unit_id:
            return None
        row = None
        if self.spooled_ids[hash(unit_id) & (MARK_BYTES - 1)]:
            row = self.spool.connection.execute(
                "SELECT copy, unit FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)
            ).fetchone()
        if row is None:
            copies = self.window_ids.get(unit_id)
            if copies is None:
                return None
            first = copies if type(copies) is int else copies[0]
            return first, unpickled(self.window[first - self.window_base])  # type: ignore[arg-type]
        return row[0], unpickled(row[1])

    def units_of_id(self, unit_id: str) -> Iterator[Data]:
        """Every copy of ``unit_id``, in order."""
        if self.spool is None:
            return
        rows = self.spool.connection.execute(
            "SELECT unit FROM units WHERE id = ? ORDER BY copy", (unit_id,)
        ).fetchall() if self.spooled_ids[hash(unit_id) & (MARK_BYTES - 1)] else []
        for row in rows:
            yield unpickled(row[0])
        window, base = self.window, self.window_base
        for copy in _copies(self.window_ids.get(unit_id, ())):
            yield unpickled(window[copy - base])  # type: ignore[arg-type]

    def copies_under(self, key: Hashable, hashed: int, start: int,
                     descending: bool, second: bool) -> Iterator[tuple[int, str, bytes, bool]]:
        """(copy, id, held bytes or unit, whether held in memory) of each
        copy under the label ``key`` (of hash ``hashed``; ``second``: as a
        second key too) from copy ``start`` on, in order or against it,
        read from the database only as far as they are asked for; a unit
        of the database is of the label's hash, its label to be compared."""
        window, base, unit_ids = self.window, self.window_base, self.window_unit_ids
        held = _copies(self.window_keys.get(key, ()))
        first = bisect.bisect_left(held, start) if start else 0
        places = range(len(held) - 1, first - 1, -1) if descending else range(first, len(held))
        # Held under this very key: no check of a hash's collision.
        in_memory = ((held[place], unit_ids[held[place] - base], window[held[place] - base], True)
                     for place in places)
        spilled: Iterator[tuple] = iter(())
        if self.spilled_keys[hashed & (MARK_BYTES - 1)]:
            spilled = ((*row, False) for row in rows_of_hash(
                self.spool.connection, hashed, second and bool(self.loose_rows), start,  # type: ignore[union-attr]
                descending))
        # The units in memory were read after every one in the database.
        if descending:
            yield from in_memory
            yield from spilled
        else:
            yield from spilled
            yield from in_memory

    def read_back(self, copy: int, data: Data | bytes) -> Data:
        """The unit of ``copy`` as ``copies_under`` gave it (``data``): one
        packed is unpacked, and kept as an object among the units read back
        most lately (``_READ_BACK_UNITS``, up to ``_READ_BACK_BYTES`` of
        their packed bytes), so that the several walks a record makes over
        the units of one key (what they say, their languages, their
        references) unpack each once, as units held in memory are not
        unpacked at all: one unpacked for each walk made a stream read past
        the window's budget pay for every unit it held twice or more."""
        if type(data) is not bytes:
            return data  # type: ignore[return-value]
        recent = self._recent
        unit = recent.get(copy)
        if unit is None:
            unit = recent[copy] = unpickled(data)
            order = self._recent_order
            order.append((copy, len(data)))
            self._recent_bytes += len(data)
            while len(order) > _READ_BACK_UNITS or self._recent_bytes > _READ_BACK_BYTES:
                gone, size = order.popleft()
                self._recent_bytes -= size
                del recent[gone]
        return unit

    def _make_room(self) -> None:
        """Packs the window's units held as objects; writes the window to the
        spool's database where the packed units alone fill three quarters of it."""
        window = self.window
        if self._packed < len(window):
            dumps = self._dumps
            packed = self._bytes - self.unpacked_bytes
            unit_ids, keys, looses, base = self.window_unit_ids, self.window_key_of, self.window_loose, \
                self.window_base
            for place in range(self._packed, len(window)):
                if unit_ids[place] is None:
                    continue  # the number of a unit never put
                data = window[place] = dumps(window[place])  # type: ignore[misc,arg-type]
                packed += sys.getsizeof(data) + _entry_bytes(unit_ids[place], keys[place],  # type: ignore[arg-type]
                                                             looses.get(place + base))
            self._packed = len(window)
            self.unpacked_bytes = 0
            self._bytes = packed
            if packed < WINDOW_BYTES - WINDOW_BYTES // 4:
                return
        self.spill()

    def rows_of_copies(self, first: int, last: int) -> Iterator[tuple]:
        """(copy, id, packed unit, key hash, second key hash) of each unit
        held from copy ``first`` to ``last``, in order: the database's rows
        as they stand, then the window's units packed."""
        if self.spool is not None and first < self.window_base:
            yield from self.spool.connection.execute(
                "SELECT copy, id, unit, key, loose FROM units WHERE copy BETWEEN ? AND ? ORDER BY copy",
                (first, min(last, self.window_base - 1)))
        yield from self._window_rows(first, last)

    def _window_rows(self, first: int, last: int) -> Iterator[tuple]:
        """``rows_of_copies`` of the window's units alone."""
        base = self.window_base
        start, stop = max(first - base, 0), min(last - base + 1, len(self.window))
        if start >= stop:
            return
        looses, dumps = self.window_loose, self._dumps
        # Slices, not ``islice``: a record asks for many short runs of a long window.
        for copy, unit_id, data, key in zip(itertools.count(base + start), self.window_unit_ids[start:stop],
                                            self.window[start:stop], self.window_key_of[start:stop]):
            if unit_id is None:
                continue  # the number of a unit never put
            loose = looses.get(copy)
            yield copy, unit_id, data if type(data) is bytes else dumps(data), \
                None if key is None else hash(key), None if loose is None else hash(loose)  # type: ignore[misc]

    def spill(self) -> None:
        """Writes the units waiting in memory to the spool's database at once."""
        ids = self.spooled_ids
        keys = self.spilled_keys
        mask = MARK_BYTES - 1

        def rows() -> Iterator[tuple]:
            for row in self._window_rows(self.window_base, self.copies):
                ids[hash(row[1]) & mask] = 1  # type: ignore[index]
                if row[3] is not None:
                    keys[row[3] & mask] = 1  # type: ignore[index]
                if row[4] is not None:
                    keys[row[4] & mask] = 1  # type: ignore[index]
                yield row

        self.spool.connection.executemany(  # type: ignore[union-attr]
            "INSERT INTO units (copy, id, unit, key, loose) VALUES (?, ?, ?, ?, ?)", rows())
        self.window = []
        self.window_unit_ids = []
        self.window_key_of = []
        self.window_loose = {}
        self.window_base = self.copies + 1
        self.window_ids = {}
        self.window_keys = {}
        self._bytes = 0
        self._packed = 0
        self.unpacked_bytes = 0


def first_unit_of_id(spool: SqliteSpool, unit_id: str) -> tuple[int, Data] | None:
    """(place, unit) of the first unit of ``unit_id`` in a spool of units
    (a store's database, a record's), or None."""
    row = spool.connection.execute(
        "SELECT copy, unit FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
    return None if row is None else (row[0], unpickled(row[1]))


def holds_key(spool: SqliteSpool, key_hash: int) -> bool:
    """Whether a spool of units holds one whose text key has the hash ``key_hash``."""
    return spool.connection.execute("SELECT 1 FROM units WHERE key = ? LIMIT 1", (key_hash,)).fetchone() is not None
