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

A unit is packed by the engine where it has the common shape of a
reader's, else as its slots' plain values where it holds nothing else
(``marshal``), else pickled with each record as its slots stand; each is
read back by ``unpickled``.
"""

from __future__ import annotations

import collections
import itertools
import marshal
import operator
import sys
from collections.abc import Callable, Hashable, Iterator
from typing import TYPE_CHECKING, Any

from tesra._tesra_native import _pack_unit as _engine_pack
from tesra._tesra_native import _unpack_unit as _engine_unpack
from tesra.data.structure import Data, Plural, PluralCategory, TargetData, TranslationStatus
from tesra.exporters.regen.unit_index import MARK_BYTES, StreamKeys

if TYPE_CHECKING:
    from tesra.io.sqlite_spool import SqliteSpool

__all__ = [
    "WINDOW_BYTES",
    "Recording",
    "UnitRecord",
    "UnitStore",
    "recorded_when",
    "StoreDatabase",
    "UNIT_TABLES",
    "first_unit_of_id",
    "spool_pickler",
    "unpickled",
]

_SPOOL_PREFIX = "tesra-regen-units-"
_SPOOL_CACHE_KIB = 16384
# The units a store's database holds, by place.
UNIT_TABLES = ("CREATE TABLE units (copy INTEGER PRIMARY KEY, unit BLOB NOT NULL)",)
# The units read ahead most lately wait in memory, up to about this many
# bytes, and go to the spool's database together once it is reached. A unit
# waits as it was read until the window is full, or its units waiting as
# objects fill a quarter of it; then these are packed into the bytes the
# spool keeps them as (their objects hold two to three times as much), and
# only once the packed units fill three quarters of the window does its
# older half go to the database. A stream whose units are found before that packs none.
# A unit is reckoned by what it holds there, packed: its bytes
# (``sys.getsizeof``); as objects: its objects measured for one unit in
# ``_WINDOW_SAMPLE`` (``_held_bytes``) and reckoned for the others by the
# length of their key at the rate of those measured; and either way, what
# its owner holds beside it (its ids and keys in the index).
WINDOW_BYTES = 128 << 20
_WINDOW_SAMPLE = 32
# An object held this often (``sys.getrefcount``, which counts the walk's own
# references as well) is shared by many and not reckoned to any one unit.
_SHARED_REFERENCES = 32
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


def unpickled(data: bytes | Data) -> Data:
    if type(data) is Data:
        return data  # a unit of the window not packed
    mark = data[0]
    if mark == _ENGINE_MARK:
        return _engine_unpack(data)
    if mark != _PICKLE_MARK:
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
# The common shape of a reader's unit (text, a state, translations and
# extensions of text, a plain plural form) the engine packs itself, in
# bytes of its own that start with this mark, which neither a pickle nor a
# marshalled list starts with; for any other unit it gives None.
_ENGINE_MARK = 0x01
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
    if type(targets) is dict and targets:
        # Made a mapping by a look at them: kept in their compact form, which
        # reads back as the same mapping.
        targets = (tuple(targets), *targets.values())
    if targets is not None and type(targets) is tuple and targets and type(targets[0]) is tuple:
        targets = _plain_targets(targets)
        if targets is None:
            return None
        values[_TARGETS_SLOT] = None
        values.append(targets)
    if plural is not None:
        values[_PLURAL_SLOT] = plural
    try:
        # Marshal refuses a subclass of the types it writes (a string of
        # another class, a state): such a unit is pickled instead.
        return _marshal_dumps(values)
    except ValueError:
        return None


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
            packed = _engine_pack(unit)
            if packed is not None:
                return packed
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


# What a record's batch holds in place of a unit it leaves out (its own
# record took it), and of one the store holds: (id, None), (id, True), the
# id no longer asked for.
_DROPPED = ("", None)
_HELD = ("", True)


class UnitRecord:
    """Every unit of a stream in the stream's order, each under its keys'
    hashes, in a spool of its own: what a question of the whole document
    (the look-up's ``units_under``) is answered from. Units are added as
    they are read and written a batch at a time; ``finish`` indexes them.
    A unit the store holds as well (``held``) is not packed twice: the
    record notes it held (the record and the store number a unit alike, by
    its place in the stream), and ``finish`` copies it from there, so a stream read ahead to its end and never asked such a
    question packs each unit once, or not at all.
    ``marks``: a byte for each key hash (as ``UnitStore.spilled_keys``)."""

    __slots__ = ("_spool", "_text_key", "_loose_key", "_dumps", "_batch", "_copies", "marks", "text_marks",
                 "_in_store")

    def __init__(self, text_key: Callable[[Data], Hashable], loose_key: Callable[[Data], Hashable] | None) -> None:
        self._text_key = text_key
        self._loose_key = loose_key
        self._dumps = spool_pickler()
        self._batch: list[tuple] = []
        self._copies = 0
        self.marks = bytearray(MARK_BYTES)
        # The same of the text keys alone: a hash none has is asked of the second keys only.
        self.text_marks = bytearray(MARK_BYTES)
        # Opened with the first unit to write: a stream whose every unit its
        # own record took writes none.
        self._spool: SqliteSpool | None = None
        # Runs of the record's copies the store holds: [first, last], in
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
                 "CREATE TABLE held (first INTEGER PRIMARY KEY, last INTEGER NOT NULL)",
                 # Read as a store's database is, with its keys.
                 "CREATE VIEW keyed AS SELECT * FROM units"),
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
        # (The pair itself: a unit decided on takes the place of a pair of its own.)
        batch.append(pair)

    def drop_last(self, unit: Data) -> None:
        """Leaves ``unit``, the unit last added, out of the record (its number
        kept): its own record took it, and no question of the whole document
        will be about it."""
        batch = self._batch
        if batch and batch[-1][1] is unit:
            batch[-1] = _DROPPED

    def held(self, unit: Data) -> None:
        """Notes that ``unit``, the unit last added, is held by the store at
        its place: it is taken from there only if ``finish`` is asked."""
        batch = self._batch
        if batch and batch[-1][1] is unit:
            batch[-1] = _HELD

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
            self._opened().connection.executemany("INSERT INTO held VALUES (?, ?)", runs)

    def _rows(self, batch: list[tuple]) -> Iterator[tuple]:
        text_key, loose_key, dumps, marked = self._text_key, self._loose_key, self._dumps, self._marked
        copy = self._copies
        in_store = self._in_store
        for unit_id, unit in batch:
            copy += 1
            if unit is None:
                continue  # taken by its own record, about which nothing is asked
            if unit is True:
                run = in_store[-1] if in_store else None
                if run is not None and run[1] + 1 == copy:
                    run[1] = copy
                else:
                    in_store.append([copy, copy])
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

    def finish(self, store: UnitStore, keys: StreamKeys) -> SqliteSpool:
        """The record's spool, every unit written and indexed (the caller's
        to close), those the store holds (``held``) copied from ``store``."""
        self._write()
        self._write_runs()
        connection = self._opened().connection
        # (Read while the units are written: another table of the same database.)
        for first, last in connection.execute("SELECT first, last FROM held ORDER BY first"):
            connection.executemany("INSERT INTO units VALUES (?, ?, ?, ?, ?)",
                                   self._stored_rows(store, keys, first, last))
        connection.execute("CREATE INDEX units_by_key ON units (key)")
        connection.execute("CREATE INDEX units_by_loose ON units (loose) WHERE loose IS NOT NULL")
        connection.execute("CREATE INDEX units_by_id ON units (id)")
        return self._spool

    def _stored_rows(self, store: UnitStore, keys: StreamKeys, first: int, last: int) -> Iterator[tuple]:
        """The rows of the places ``first`` to ``last`` the store holds (its
        units as they stand, packed, with their keys as its index holds them)."""
        marked = self._marked
        units = store.packed_rows(first, last)
        for place, unit_id, key_hash, loose_hash in keys.rows(first, last):
            for at, data in units:
                if at == place:
                    break
            else:
                return
            if key_hash is not None or loose_hash is not None:
                yield place, unit_id, data, *marked(key_hash, loose_hash)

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


def _nothing(*_: object) -> None:
    pass


class StoreDatabase:
    """A store's spool database, of the tables its owner gives (the store's
    ``UNIT_TABLES`` and what it keeps beside them), made when it is first
    asked for: a stream whose units read ahead all stay in the window never
    makes one."""

    __slots__ = ("_spool", "_tables")

    def __init__(self, tables: tuple[str, ...]) -> None:
        self._spool: SqliteSpool | None = None
        self._tables = tables

    @property
    def connection(self) -> Any:
        spool = self._spool
        if spool is None:
            from tesra.io.sqlite_spool import SqliteSpool

            # The indexes of a large spool stay in memory, its units on disk.
            spool = self._spool = SqliteSpool(_SPOOL_PREFIX, "units.sqlite3", self._tables,
                                              cache_kib=_SPOOL_CACHE_KIB)
        return spool.connection

    def close(self) -> None:
        spool, self._spool = self._spool, None
        if spool is not None:
            spool.close()


class UnitStore:
    """The units of a stream read ahead, each held at the place it was read
    at in the stream: in the window in memory, then in the spool's database
    (``UNIT_TABLES``). The window's list runs from the place
    ``window_base`` on (None: the place of a unit never put). A unit put
    after later ones (given back by the record that took it straight from
    the stream) goes to its own place all the same, so a place names one
    unit however the store was filled. ``opened`` is called once the
    database is first to be used (by the first unit put), and let go on
    ``close``: a method of the store's owner is a cycle until then;
    ``spilled``, each time units of the window have gone to the database
    (with the last place gone: the window's older part, or all of it), for
    what the owner keeps beside the units in memory to follow."""

    __slots__ = (
        "spool", "last", "window", "window_base", "unpacked_bytes", "opened", "_database", "_spilled",
        "_dumps", "_count", "_bytes", "_packed", "_measured_bytes", "_measured_chars", "_recent",
        "_recent_order", "_recent_bytes", "_written", "_unpacked_beside",
    )

    def __init__(self, database: StoreDatabase, spilled: Callable[[int], None] = _nothing) -> None:
        self._database = database
        # Told once the database is first to be used (the owner's to set).
        self.opened: Callable[[], None] = _nothing
        self._spilled = spilled
        # The database once a unit is put: a whole document, and a stream
        # read in its own order, never spool one.
        self.spool: StoreDatabase | None = None
        self._dumps: Callable[[Data], bytes] | None = None
        # The place of the last unit put.
        self.last = 0
        # How many units are put.
        self._count = 0
        # Whether the database holds a unit.
        self._written = False
        # The window holds a hundred thousand units and more.
        self.window: list[Data | bytes | None] = []
        self.window_base = 1
        self._bytes = 0
        # How many of the window's units are packed: the first ones, those
        # after them held as objects as read; the bytes of those (of
        # ``_bytes``); the objects and characters of the units measured
        # (``_held_bytes``).
        self._packed = 0
        self.unpacked_bytes = 0
        # What the owner holds beside the units held as objects (of ``unpacked_bytes``).
        self._unpacked_beside = 0
        self._measured_bytes = 0
        self._measured_chars = 0
        # Packed units read back lately (``read_back``), by place; (place,
        # packed size) of each, oldest first; the sum of those sizes.
        self._recent: dict[int, Data] = {}
        self._recent_order: collections.deque[tuple[int, int]] = collections.deque()
        self._recent_bytes = 0

    def close(self) -> None:
        """Lets the units go and closes the database; a second call does nothing."""
        self.opened = self._spilled = _nothing
        self._recent, self._recent_bytes = {}, 0
        self._recent_order.clear()
        self.spool = None
        self.window, self._bytes = [], 0
        self._packed, self.unpacked_bytes = 0, 0
        self._database.close()

    def put(self, unit: Data, place: int, beside: int, chars: int) -> None:
        """Holds ``unit``, read at ``place`` in the stream. ``beside``: the
        bytes its owner holds for it in memory while it is in the window;
        ``chars``: the characters its key (or id) holds, by which the
        objects of a unit not measured are reckoned. A place put before
        keeps its unit."""
        if self.spool is None:
            self.spool = self._database
            self._dumps = spool_pickler()
            self.opened()
        if place <= self.last:
            self._put_back(unit, place, beside)
            return
        window = self.window
        if window:
            skipped = place - self.window_base - len(window)
            if skipped > 0:
                # Places of units never put, between two put ones.
                window.extend(itertools.repeat(None, skipped))
                self._bytes += skipped * _WINDOW_SKIPPED_BYTES
        else:
            self.window_base = place
        self.last = place
        self._count += 1
        # Held as it was read: packed only where the window fills (``_make_room``).
        window.append(unit)
        chars += _WINDOW_KEY_BASE
        if not self._count % _WINDOW_SAMPLE or not self._measured_chars:
            objects = _held_bytes(unit)
            self._measured_bytes += objects
            self._measured_chars += chars
        else:
            objects = chars * self._measured_bytes // self._measured_chars
        held = objects + beside
        self._bytes += held
        self.unpacked_bytes += held
        self._unpacked_beside += beside
        if self._bytes >= WINDOW_BYTES or self.unpacked_bytes >= WINDOW_BYTES // 4:
            self._make_room()

    def _put_back(self, unit: Data, place: int, beside: int) -> None:
        """``put`` of a place before the last one put: into the window's gap
        for it, or, before the window, into the database at once."""
        self._count += 1
        if place >= self.window_base:
            at = place - self.window_base
            if self.window[at] is not None:
                return
            if at < self._packed:
                # Among the packed ones: packed as they are.
                data = self.window[at] = self._dumps(unit)  # type: ignore[misc]
                self._bytes += sys.getsizeof(data) + beside
            else:
                self.window[at] = unit
                held = _held_bytes(unit) + beside
                self._bytes += held
                self.unpacked_bytes += held
                self._unpacked_beside += beside
            return
        self._database.connection.execute("INSERT OR IGNORE INTO units (copy, unit) VALUES (?, ?)",
                                          (place, self._dumps(unit)))  # type: ignore[misc]
        self._written = True

    def holds(self, place: int) -> bool:
        """Whether a unit is put at ``place``."""
        if place >= self.window_base:
            at = place - self.window_base
            return at < len(self.window) and self.window[at] is not None
        return self._written and self._database.connection.execute(
            "SELECT 1 FROM units WHERE copy = ?", (place,)).fetchone() is not None

    def held(self, place: int) -> Data | bytes | None:
        """The unit put at ``place`` as the store holds it (an object, or the
        bytes it is packed as: ``read_back``), or None."""
        if place >= self.window_base:
            at = place - self.window_base
            return self.window[at] if at < len(self.window) else None
        if not self._written:
            return None
        row = self._database.connection.execute("SELECT unit FROM units WHERE copy = ?", (place,)).fetchone()
        return None if row is None else row[0]

    def unit_at(self, place: int) -> Data:
        """The unit put at ``place`` (one the caller knows is put), unpacked."""
        return unpickled(self.held(place))  # type: ignore[arg-type]

    def read_back(self, place: int, data: Data | bytes) -> Data:
        """The unit of ``place`` as ``held`` gave it (``data``): one packed
        is unpacked, and kept as an object among the units read back most
        lately (``_READ_BACK_UNITS``, up to ``_READ_BACK_BYTES`` of their
        packed bytes), so that the several walks a record makes over the
        units of one key (what they say, their languages, their references)
        unpack each once, as units held in memory are not unpacked at all:
        one unpacked for each walk made a stream read past the window's
        budget pay for every unit it held twice or more."""
        if type(data) is not bytes:
            return data  # type: ignore[return-value]
        recent = self._recent
        unit = recent.get(place)
        if unit is None:
            unit = recent[place] = unpickled(data)
            order = self._recent_order
            order.append((place, len(data)))
            self._recent_bytes += len(data)
            while len(order) > _READ_BACK_UNITS or self._recent_bytes > _READ_BACK_BYTES:
                gone, size = order.popleft()
                self._recent_bytes -= size
                del recent[gone]
        return unit

    def _make_room(self) -> None:
        """Packs the window's units held as objects; where the packed units
        alone fill three quarters of the window, writes its older half to
        the database (the units read most lately stay: a stream read in
        another order than its original asks as often for any unit read
        ahead, and each one kept in memory is found without a query)."""
        window = self.window
        if self._packed < len(window):
            dumps = self._dumps
            # What is held beside each unit stays as it was reckoned.
            packed = self._bytes - self.unpacked_bytes + self._unpacked_beside
            for at in range(self._packed, len(window)):
                if window[at] is None:
                    continue  # the place of a unit never put
                data = window[at] = dumps(window[at])  # type: ignore[misc,arg-type]
                packed += sys.getsizeof(data)
            self._packed = len(window)
            self.unpacked_bytes = self._unpacked_beside = 0
            self._bytes = packed
            if packed < WINDOW_BYTES - WINDOW_BYTES // 4:
                return
        self.spill(self._older_half())

    def _older_half(self) -> tuple[int, int]:
        """(the last place, the bytes reckoned) of the window's older half by
        what its units hold packed: the window is packed whole when asked."""
        window = self.window
        size = sys.getsizeof
        sizes = [_WINDOW_SKIPPED_BYTES if data is None else size(data) for data in window]
        total = sum(sizes)
        held = 0
        for at, data_size in enumerate(sizes):
            held += data_size
            if held * 2 >= total:
                # What is held beside each unit, in proportion to its bytes.
                return self.window_base + at, held * self._bytes // max(total, 1)
        return self.last, self._bytes

    def packed_rows(self, first: int, last: int) -> Iterator[tuple[int, bytes]]:
        """(place, packed unit) of each unit put from ``first`` to ``last``,
        in order: the database's rows as they stand, then the window's units packed."""
        if self._written and first < self.window_base:
            yield from self._database.connection.execute(
                "SELECT copy, unit FROM units WHERE copy BETWEEN ? AND ? ORDER BY copy",
                (first, min(last, self.window_base - 1)))
        yield from self._window_rows(first, last)

    def _window_rows(self, first: int, last: int) -> Iterator[tuple[int, bytes]]:
        base = self.window_base
        start, stop = max(first - base, 0), min(last - base + 1, len(self.window))
        if start >= stop:
            return
        dumps = self._dumps
        # Slices, not ``islice``: a record asks for many short runs of a long window.
        for place, data in zip(itertools.count(base + start), self.window[start:stop]):
            if data is not None:
                yield place, data if type(data) is bytes else dumps(data)  # type: ignore[misc]

    def spill(self, older: tuple[int, int] | None = None) -> None:
        """Writes the units waiting in memory to the database at once; with
        ``older`` (the last place, its units' bytes reckoned), those up to
        that place alone, the window's older part, all packed."""
        last = self.last if older is None else older[0]
        self._database.connection.executemany(
            "INSERT INTO units (copy, unit) VALUES (?, ?)", self._window_rows(self.window_base, last))
        self._written = True
        self._spilled(last)
        if last < self.last:
            gone = last + 1 - self.window_base
            del self.window[:gone]
            self.window_base = last + 1
            self._packed -= gone
            self._bytes -= older[1]  # type: ignore[index]
            return
        self.window = []
        self.window_base = self.last + 1
        self._bytes = 0
        self._packed = 0
        self.unpacked_bytes = self._unpacked_beside = 0


def first_unit_of_id(spool: Any, unit_id: str) -> tuple[int, Data] | None:
    """(place, unit) of the first unit of ``unit_id`` in a spool of units
    read with their keys (``KEYED``: a store's database, a record's), or None."""
    row = spool.connection.execute(
        "SELECT copy, unit FROM keyed WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
    return None if row is None else (row[0], unpickled(row[1]))
