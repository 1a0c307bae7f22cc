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
position names another record's unit once the original was reordered. Each
question takes the next unit of the text that no record has taken (by its
id, ``take``, or by its text). A whole document is indexed by text on the
first such question; a stream is read ahead into the spool, where every
unit is kept under its text key's hash as well, so that the lookup stays on
disk however large the stream, and a unit's key is compared there before
the unit is read back. The units read ahead most lately wait in memory, in
the bytes the spool keeps them as and under their keys themselves, up to a
fixed size, and go to the spool's database together: a stream whose records come in another
order finds most of its units without writing or reading them back. A
look-up that reads far ahead without finding its key has the keys of the
whole stream marked, the stream read again for them alone: a key no unit
has (a source whose codes every translation lost) is then answered without
reading ahead, and the units behind keep coming straight from the stream.
A text whose units are all taken finds the last one again, as a whole document does: a stream read from a file is read
once more from its start for it, since the units taken in order were
never spooled. The spool numbers its units as the stream does, so once the
stream is used up it answers such questions itself, for every text that
none of the units taken straight from the stream has (their keys are
marked where the rewrite asks for it). A stream that cannot be read again (a table's, a
generator's) is recorded in a spool of its own as it is read instead,
where the rewrite asks for it (``recorded``): its questions of the whole
document are answered from the record, the stream still read once. A unit
its own record took that no other record can ask about (``settled``) is
left out of the record: a stream in its original's order records nothing.
A stream's unit handed out by its text or through a key's units is taken
for both questions alike, as a whole document's one set of taken units.
"""

from __future__ import annotations

import bisect
import collections
import contextlib
import heapq
import itertools
import marshal
import operator
import sys
from collections.abc import Callable, Hashable, Iterator
from typing import TYPE_CHECKING, Any

from tesra.core.checks import check_optional_str, expected_type_error
from tesra.core.collector import collector_paused
from tesra.core.errors import TextRefused, named_error
from tesra.core.locale_tags import language_key, locale_choice, locale_entry, locale_tag_extends
from tesra.core.untranslated import RELATED_DIFFER
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TranslationStatus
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
    "replacement_status",
    "same_locale",
    "answers_locale",
    "target_for",
    "tokens_kept",
    "unit_replacement",
]

_SPOOL_PREFIX = "tesra-regen-units-"
_SPOOL_CACHE_KIB = 16384
# A spooled id's mark in a byte table of this size (a power of two): an id
# whose byte is unmarked was never spooled, told without asking the spool.
_SPOOLED_ID_MARKS = 1 << 20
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
_WINDOW_BYTES = 128 << 20
_WINDOW_SAMPLE = 32
# An object held this often (``sys.getrefcount``, which counts the walk's own
# references as well) is shared by many and not reckoned to any one unit.
_SHARED_REFERENCES = 32
# At most this many keys keep where their first copy not taken may be.
_KEY_STARTS = 1 << 14
_WINDOW_INDEX_BYTES = 400
# What the window holds for the number of a unit never spooled, between two spooled ones.
_WINDOW_SKIPPED_BYTES = 24
# At most this many units taken straight from a stream before anything is
# spooled wait to have their keys marked (``_leave_out``).
_LEFT_WAITING = 1024
# The characters a unit's key is reckoned to add to what its objects hold besides.
_WINDOW_KEY_BASE = 256
# At most this many units spooled by ``get_kept`` keep their prepared form.
_KEPT_PREPARED = 64
# At most this many look-ups of a key's units keep their walk open (``next_of``).
_OPEN_WALKS = 64
# A look-up by text that reads this many units ahead pauses the cyclic
# collector for the rest of its read.
_PAUSE_AFTER = 1024
# A look-up by text whose read-ahead holds this many bytes of units in the
# window as objects without finding its key has the keys of the whole stream
# marked, where it can be read again (``_mark_stream``): a key none of its
# units has is then not read ahead for. Past it the read-ahead would soon
# pack its units, which costs more than reading the stream again for its keys;
# before it, reading ahead costs less.
_MARK_AT = _WINDOW_BYTES // 8
# The stream's keys are marked in a table of this many bits (4 MiB), three for
# each key: a key whose three bits are not all set is held by no unit. A key
# no unit has is taken for a marked one (and the rest of the stream read
# ahead for it, as before) about once in twenty million at twenty thousand
# units, once in twenty thousand at two hundred thousand. (A byte a hash,
# as the spool's marks, would do so once in thirty at twenty thousand.)
_KEY_MARK_BITS = 1 << 25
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


def locale_key(locale: str) -> str:
    """The form in which two spellings of one language compare equal (de_de,
    DE-de, de-DE; sr@latin, sr_Latn; zh_TW, zh-Hant-TW): ``language_key``."""
    return language_key(locale)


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


def tokens_kept(resolve_placeholders: bool) -> Callable[[Data], Data]:
    """The preparation of each unit of a regeneration: a translation that
    came through a catalogue of tokens and that its source's tokens do not
    resolve into its codes is kept with its tokens as text, so that the
    reading of tokens (``code_traces``) spells each as its placeholder, or
    leaves the unit, named, where one stands for nothing, rather than the
    whole file being refused. A token dropped or repeated is such a
    translation too: a plural's form may leave the number out, a named
    placeholder stand twice, and the format check decides."""
    prepare = unit_preparer(resolve_placeholders)
    if not resolve_placeholders:
        return prepare
    literal = unit_preparer(False)

    def prepared(unit: Data) -> Data:
        try:
            return prepare(unit)
        except ValueError:
            return literal(unit)

    return prepared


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
    """The unit's target for ``locale`` (``locale_entry``): the exact
    language first, else another spelling of it, else (``extending``: a
    locale asked for) one whose tag extends it; none where only related
    ones answer and they differ."""
    targets = unit.targets
    if not targets:
        return None
    return locale_entry(targets, locale, extending)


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


def translated_elsewhere(
    unit: Data | None, locale: str | None = None, legacy_locale: str | None = None
) -> bool | str:
    """Whether ``unit``, left without a translation where ``locale`` is
    written, holds one of another language: a translation under a locale
    that does not answer it, or its legacy text where that is of another
    locale (``legacy_locale``; "" for one of several). Without ``locale``,
    every language written took nothing, and any text it holds is of
    another. ``RELATED_DIFFER`` where it holds none of ``locale`` itself,
    only several of related ones that differ. Asked only of a unit left,
    so it costs nothing where a translation is found."""
    if unit is None:
        return False
    if locale is not None and unit.targets and locale_choice(unit.targets, locale)[1]:
        return RELATED_DIFFER
    for name, target in unit.targets.items():
        if target.text and (locale is None or not answers_locale(name, locale)):
            return True
    if not unit.target:
        return False
    if locale is None:
        return True
    return legacy_locale is not None and (not legacy_locale or not answers_locale(legacy_locale, locale))


def replacement_status(unit: Data, locale: str | None) -> TranslationStatus:
    """The state of the translation ``unit_replacement`` takes of a unit:
    its target for the locale (or its only one without a locale), else the
    unit's."""
    target = None
    if locale is not None:
        target = target_for(unit, locale)
    elif len(unit.targets) == 1:
        target = next(iter(unit.targets.values()))
    return unit.status if target is None else target.status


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


def _whole_under(data: dict, by_text: list | tuple, by_loose: list | tuple,
                 start: int) -> Iterator[tuple[int, Hashable, str, Data]]:
    """A whole document's ``units_under`` a key from the place ``start`` on:
    the ids of its text key (the list led by where its untaken start), then
    those of its second key, each reached by its place, never by walking
    the units before it (a message of thousands of contexts asks from
    every place in turn)."""
    texts = len(by_text) - 1 if by_text else 0
    for place in range(start, texts):
        unit_id = by_text[place + 1]
        yield place, unit_id, unit_id, data[unit_id]
    for place in range(max(start, texts), texts + len(by_loose)):
        unit_id = by_loose[place - texts]
        yield place, unit_id, unit_id, data[unit_id]


def _key_bits(hashed: int) -> tuple[int, int, int]:
    """The three bits of a key's hash in a table of ``_KEY_MARK_BITS``."""
    hashed &= 0xFFFFFFFFFFFFFFFF
    first, step = hashed & 0xFFFFFFFF, (hashed >> 32) | 1
    mask = _KEY_MARK_BITS - 1
    return first & mask, (first + step) & mask, (first + 2 * step) & mask


def _mark(marks: bytearray, hashed: int) -> None:
    for bit in _key_bits(hashed):
        marks[bit >> 3] |= 1 << (bit & 7)


def _marked(marks: bytearray, hashed: int) -> bool:
    """Whether each of the three bits of ``hashed`` is set (``_mark``)."""
    for bit in _key_bits(hashed):
        if not marks[bit >> 3] >> (bit & 7) & 1:
            return False
    return True


def _add_copy(copies: dict[Any, int | list[int]], key: Hashable, copy: int) -> None:
    """Notes ``copy`` under ``key`` in a window's index (``_copies``)."""
    held = copies.setdefault(key, copy)
    if held is not copy:
        if type(held) is int:
            copies[key] = [held, copy]
        else:
            held.append(copy)  # type: ignore[union-attr]


def _copies(held: int | list[int] | tuple) -> list[int] | tuple:
    """The copies a window's index holds under a key: one alone, or a list of them."""
    return (held,) if type(held) is int else held


def _first(row: tuple) -> Any:
    return row[0]


def _rows_of_hash(connection: Any, hashed: int, loose: bool, start: int,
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


def _unpickled(data: bytes | Data) -> Data:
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
# as its slots' values: a unit's list of one slot more holds them.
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


def _plain_bytes(unit: Data) -> bytes | None:
    """The unit's bytes as its slots' plain values and its state's, or None
    where a slot holds something else (a record other than its
    translations, a list, a dict)."""
    values = _slot_values(unit, _DATA_READS, _STATUS_SLOT)
    if values is None:
        return None
    targets = values[_TARGETS_SLOT]
    if targets is not None and type(targets) is tuple and targets and type(targets[0]) is tuple:
        targets = _plain_targets(targets)
        if targets is None:
            return None
        values[_TARGETS_SLOT] = None
        values.append(targets)
    if not _plain_values(values):
        return None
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
    unit = _new_object(Data)
    _drain(map(_call, _DATA_WRITES, _repeat(unit), values))
    return unit


_DATA_READS = tuple(Data._tesra_slot_readers_.values())  # type: ignore[attr-defined]
_DATA_WRITES = tuple(read.__self__.__set__ for read in _DATA_READS)
_STATUS_SLOT = list(Data._tesra_slot_readers_).index("status")  # type: ignore[attr-defined]
_TARGETS_SLOT = list(Data._tesra_slot_readers_).index("targets")  # type: ignore[attr-defined]
_DATA_SLOTS = len(_DATA_READS)
_TARGET_READS = tuple(TargetData._tesra_slot_readers_.values())  # type: ignore[attr-defined]
_TARGET_WRITES = tuple(read.__self__.__set__ for read in _TARGET_READS)
_TARGET_STATUS_SLOT = list(TargetData._tesra_slot_readers_).index("status")  # type: ignore[attr-defined]
_TARGET_STATUS_WRITE = _TARGET_WRITES[_TARGET_STATUS_SLOT]
_STATUSES = {status.value: status for status in TranslationStatus}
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


def _spool_pickler() -> Callable[[Data], bytes]:
    """The bytes a unit is spooled as: each record in it as its slots stand
    (lazy and compact forms kept as they are), read back by ``_unpickled``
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


def plain_source(unit: Data) -> str:
    """The unit's source with its placeholders resolved: the text a reader read."""
    return prepare_export_data(unit, resolve_placeholders=True).source


# A stream recorded as it is read keeps this many units as they were read
# before they are packed and written to its record's database together.
_RECORD_BATCH = 1024


class _UnitRecord:
    """Every unit of a stream in the stream's order, each under its keys'
    hashes, in a spool of its own: what a question of the whole document
    (``UnitProvider.units_under``) is answered from. Units are added as
    they are read and written a batch at a time; ``finish`` indexes them.
    ``marks``: a byte for each key hash (as ``_spilled_keys``)."""

    __slots__ = ("_spool", "_text_key", "_loose_key", "_dumps", "_batch", "_copies", "marks", "text_marks")

    def __init__(self, text_key: Callable[[Data], Hashable], loose_key: Callable[[Data], Hashable] | None) -> None:
        self._text_key = text_key
        self._loose_key = loose_key
        self._dumps = _spool_pickler()
        self._batch: list[list] = []
        self._copies = 0
        self.marks = bytearray(_SPOOLED_ID_MARKS)
        # The same of the text keys alone: a hash none has is asked of the second keys only.
        self.text_marks = bytearray(_SPOOLED_ID_MARKS)
        # Opened with the first unit to write: a stream whose every unit its
        # own record took writes none.
        self._spool: SqliteSpool | None = None

    def _opened(self) -> SqliteSpool:
        if self._spool is None:
            from tesra.io.sqlite_spool import SqliteSpool

            self._spool = SqliteSpool(
                _SPOOL_PREFIX, "again.sqlite3",
                ("CREATE TABLE units (copy INTEGER PRIMARY KEY, id TEXT NOT NULL, unit BLOB NOT NULL,"
                 " key INTEGER, loose INTEGER)",),
                cache_kib=_SPOOL_CACHE_KIB,
            )
        return self._spool

    def add(self, unit_id: str, unit: Data) -> None:
        batch = self._batch
        if len(batch) >= _RECORD_BATCH:
            self._write()
            batch = self._batch
        # A full batch is written before the next unit is added, so the unit
        # last read is still waiting here while its record decides on it.
        batch.append([unit_id, unit])

    def drop_last(self, unit: Data) -> None:
        """Leaves ``unit``, the unit last added, out of the record (its number
        kept): its own record took it, and no question of the whole document
        will be about it."""
        batch = self._batch
        if batch and batch[-1][1] is unit:
            batch[-1][1] = None

    def _write(self) -> None:
        batch, self._batch = self._batch, []
        rows = list(self._rows(batch))
        if rows:
            self._opened().connection.executemany("INSERT INTO units VALUES (?, ?, ?, ?, ?)", rows)

    def _rows(self, batch: list[list]) -> Iterator[tuple]:
        text_key, loose_key, dumps, marks, text_marks = \
            self._text_key, self._loose_key, self._dumps, self.marks, self.text_marks
        mask = _SPOOLED_ID_MARKS - 1
        copy = self._copies
        for unit_id, unit in batch:
            copy += 1
            if unit is None:
                continue  # taken by its own record, about which nothing is asked
            key = text_key(unit)
            loose = None if loose_key is None else loose_key(unit)
            if loose == key:
                loose = None
            if key is None and loose is None:
                continue  # found under no key: never asked for
            key_hash = loose_hash = None
            if key is not None:
                key_hash = hash(key)
                marks[key_hash & mask] = 1
                text_marks[key_hash & mask] = 1
            if loose is not None:
                loose_hash = hash(loose)
                marks[loose_hash & mask] = 1
            yield copy, unit_id, dumps(unit), key_hash, loose_hash
        self._copies = copy

    def finish(self) -> SqliteSpool:
        """The record's spool, every unit written and indexed (the caller's to close)."""
        self._write()
        connection = self._opened().connection
        connection.execute("CREATE INDEX units_by_key ON units (key)")
        connection.execute("CREATE INDEX units_by_loose ON units (loose) WHERE loose IS NOT NULL")
        connection.execute("CREATE INDEX units_by_id ON units (id)")
        return self._spool

    def close(self) -> None:
        self._batch = []
        spool, self._spool = self._spool, None
        if spool is not None:
            spool.close()


class UnitProvider:
    """Export-ready units by id over a whole or a streamed document (a scoped resource)."""

    __slots__ = (
        "_document", "_resolve_placeholders", "_items", "_last_id", "_last_unit", "_spool", "_copies",
        "_last_raw", "_last_source", "_prepare", "_cancellation", "_text_key", "_by_text", "last_unprepared",
        "_rest", "taken", "_last_copy", "_loose_key", "_dumps", "_unheld", "_taken_copies", "_loose_rows",
        "_spooled_ids", "_again", "_window", "_window_unit_ids", "_window_key_of", "_window_loose", "_window_ids",
        "_window_keys", "_spilled_keys", "_window_bytes", "_key_from", "_window_base", "_packed", "_unpacked_bytes",
        "_measured_bytes", "_measured_chars", "_walks", "_again_keys", "_again_text_keys",
        "_by_loose", "_text_hashes", "_again_taken", "_by_either", "_fresh", "_record", "_read", "_spooled_in_order",
        "_spool_whole", "_spooled_count", "_left_keys", "_left_out", "_left_unmarked", "_marks_left", "_left_waiting",
        "_stream_marks", "_raw_asked", "_record_if", "_kept",
    )

    def __init__(
        self, document: BaseStructure | StreamingStructure, *, resolve_placeholders: bool, cancellation: Any = None,
        text_key: Callable[[Data], Hashable] | None = None, loose_key: Callable[[Data], Hashable] | None = None,
        prepare: Callable[[Data], Data] | None = None, recorded: bool | Callable[[Data], bool] = False,
    ) -> None:
        if type(document) is not BaseStructure and type(document) is not StreamingStructure:
            raise expected_type_error(_DOCUMENT_LABEL, document)
        if type(resolve_placeholders) is not bool:
            raise expected_type_error("bool", resolve_placeholders)
        self._document = document
        self._resolve_placeholders = resolve_placeholders
        # The engine hands back, uncopied, a unit whose preparation would
        # give an equal one (tags without placeholder tokens among them).
        self._prepare = prepare or unit_preparer(resolve_placeholders)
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
        # Whether a look-up by text passed over that unit without spooling
        # it (its key held by no unit): not taken by its record, it is
        # spooled for the others then, as such a look-up would have.
        self._raw_asked = False
        self._last_source: Data | str = ""
        # Tested before each unit taken from a stream: a slow stream, or a
        # lookup reading far ahead, must not hold a cancelled run.
        self._cancellation = cancellation
        # What ``by_text`` finds a unit by (None: the unit is found by id
        # alone), and a whole document's ids by it, made when first asked.
        self._text_key = text_key
        self._dumps: Callable[[Data], bytes] | None = None
        # The ids and key hashes the spool's database holds: a byte each, by
        # hash; one unmarked was never written there, told without asking.
        self._spooled_ids = b""
        self._spilled_keys = b""
        # How to give back the unit ``by_text`` last handed out where it took
        # it then (``give_back``): ("whole", id, its key's ids, its place
        # there), ("copy", copy[, its key's hash]) or ("stream", id, unit);
        # None where it was taken before.
        self._fresh: tuple | None = None
        # The units spooled since the database was last written, in the
        # spool's order from the copy ``_window_base`` on: each unit (or its
        # spooled bytes), its id and its key side by side, and the loose keys
        # of those that have one by copy; and their copies by id and by key
        # (text or loose), a copy alone or, of a repeated one, a list of
        # them in the spool's order. (The window holds a hundred thousand
        # units and more: most have one copy of their id and key, and no
        # loose key.)
        self._window: list[Data | bytes] = []
        self._window_unit_ids: list[str] = []
        self._window_key_of: list[Hashable] = []
        self._window_loose: dict[int, Hashable] = {}
        self._window_base = 1
        self._window_ids: dict[str, int | list[int]] = {}
        self._window_keys: dict[Hashable, int | list[int]] = {}
        self._window_bytes = 0
        # How many of the window's units are packed: the first ones, those
        # after them held as objects as read; the bytes of those (of
        # ``_window_bytes``); the objects and key characters of the units
        # measured (``_held_bytes``).
        self._packed = 0
        self._unpacked_bytes = 0
        self._measured_bytes = 0
        self._measured_chars = 0
        # The cursors of ``next_of`` that keep their walk open, oldest first.
        self._walks: collections.deque[list] = collections.deque()
        # By a key's hash, the copy its first spooled unit not taken may be
        # at: every copy of that key before it is taken.
        self._key_from: dict[int, int] = {}
        # How many spooled units are found under a second key as well.
        self._loose_rows = 0
        # The id the spool was last found not to hold, until it grows.
        self._unheld: str | None = None
        # A second key a unit is found under as well, or None (``loose_key``).
        self._loose_key = loose_key
        self._by_text: dict[Hashable, list] | None = None
        # A whole document's ids by second key, and the hashes of its text keys.
        self._by_loose: dict[Hashable, list[str]] = {}
        self._text_hashes: set[int] = set()
        # The copies of a stream read again that a record took by a second key.
        self._again_taken: set[int] = set()
        # A whole document's ids by text key and second key alike, made when first asked.
        self._by_either: dict[Hashable, list] | None = None
        # A whole document's units taken by a record (by id or by text).
        self.taken: set[str] = set()
        # A spooled unit's copy taken by a record: a byte each, by copy;
        # copy 0 stands for a unit taken straight from the stream.
        self._taken_copies = bytearray(b"\1")
        # (id, copy) of the spooled unit last read back by its id.
        self._last_copy: tuple[str, int] | None = None
        # The unit last handed out, as the document holds it.
        self.last_unprepared: Data | None = None
        # The stream's units read again from its start, by key, once a
        # record asks for a text whose units are all taken (``_last_of_key``):
        # None until then, False when the stream cannot be read again.
        self._again: SqliteSpool | bool | None = None
        # The key hashes of the stream read again, a byte each, as ``_spilled_keys``.
        self._again_keys = b""
        # Those of its text keys alone, where it tells them apart (None: it does not).
        self._again_text_keys: bytearray | None = None
        # With ``recorded``, a stream that cannot be read again (a table's,
        # a generator's) is recorded as it is read, where its units are
        # looked up by text: a question of the whole document is then
        # answered from its record, the units read before it included, and
        # the stream is read once. It costs every unit a packing, so only a
        # rewrite that asks such questions of most records asks for it; one
        # that asks them of a stream of some kind only gives the test of it
        # (``recorded`` called with the stream's first unit), and a stream
        # of another kind is not recorded.
        self._record: _UnitRecord | None = None
        self._record_if: Callable[[Data], bool] | None = None
        if recorded and self._items is not None and text_key is not None and \
                getattr(document.items, "read_again", None) is None:
            if recorded is True:
                self._record = _UnitRecord(text_key, loose_key)
            else:
                self._record_if = recorded  # type: ignore[assignment]
                recorded = False
        # How many units the stream has given, and whether each was spooled
        # as it was read, in its order: a spool that then holds the whole
        # stream is the stream read again (``_again_spool``). How many
        # units are spooled.
        self._read = 0
        self._spooled_in_order = True
        self._spooled_count = 0
        # Whether a unit read was left out of the spool (taken straight from
        # the stream), and whether one was left out unmarked. With
        # ``recorded``, the hashes of the keys of each unit left out are
        # marked (a byte each, as ``_spilled_keys``): the spool then still
        # answers a question of the whole document by a key none of them
        # has, the stream read once.
        self._left_out = False
        self._left_unmarked = False
        # (A stream recorded answers from its record instead.)
        self._marks_left = recorded is True and self._record is None
        self._left_keys: bytearray | None = None
        # The units left out before anything was spooled, their keys made
        # once something is (a stream regenerated in its own order spools
        # none, and makes none); None once there were too many to wait.
        self._left_waiting: list[Data] | None = []
        # Whether the spool holds the whole stream (``_holds_whole_stream``), once told.
        self._spool_whole: bool | None = None
        # The hashes of the text keys and second keys of every unit of the
        # stream, three bits each (``_mark``), once a look-up by text read
        # far ahead (``_mark_stream``); False where they cannot be told.
        self._stream_marks: bytearray | bool | None = None
        # The units ``get_kept`` spooled lately, each with it prepared: read
        # back by their ids soon after, they are not prepared again.
        self._kept: dict[int, tuple[Data, Data]] = {}

    def __enter__(self) -> UnitProvider:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the stream and the spool; a second call does nothing."""
        items, self._items = self._items, None
        spool, self._spool = self._spool, None
        self._window, self._window_ids, self._window_keys, self._window_bytes = [], {}, {}, 0
        self._window_unit_ids, self._window_key_of, self._window_loose = [], [], {}
        self._packed, self._unpacked_bytes = 0, 0
        self._kept = {}
        walks, self._walks = self._walks, collections.deque()
        for cursor in walks:
            del cursor[1:]
        again, self._again = self._again, False
        record, self._record = self._record, None
        rest, self._rest = self._rest, iter(())
        try:
            close_iterator(rest)
            if items is not None:
                close_iterator(items)
        finally:
            try:
                if spool is not None:
                    spool.close()
            finally:
                try:
                    if again and again is not spool:
                        again.close()  # type: ignore[union-attr]
                finally:
                    if record is not None:
                        record.close()

    def _prepared(self, unit_id: str, unit: Data) -> Data:
        kept = self._kept.get(id(unit)) if self._kept else None
        if kept is not None and kept[0] is unit:
            prepared = kept[1]
        else:
            prepared = self._prepare_checked(unit_id, unit)
        self._last_id = unit_id
        self._last_unit = prepared
        self.last_unprepared = unit
        self._last_source = prepared.source if self._resolve_placeholders else unit
        return prepared

    def _prepare_checked(self, unit_id: str, unit: Data) -> Data:
        try:
            return self._prepare(unit)
        except ValueError as exc:
            # The regeneration tells it with its output (``refused_text_errors``).
            if isinstance(exc, (TextRefused, UnicodeError)):
                raise
            raise TextRefused(str(exc), unit_id) from exc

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

    def get_kept(self, unit_id: str, locale: str | None = None) -> Data | None:
        """``get``, the unit kept so that a later ``get`` of its id finds it
        again, though it came straight from a stream (it is spooled then).
        Asked only for the forms of a plural group placed otherwise than
        their ids' numbers, which are read before their turn."""
        found = self.get(unit_id, locale)
        passed = self._last_raw
        if found is not None and passed is not None and passed[0] == unit_id:
            self._last_raw = None
            try:
                self._spool_unit(*passed)
            except BaseException:
                self.close()
                raise
            kept = self._kept
            if len(kept) >= _KEPT_PREPARED:
                kept.clear()
            kept[id(passed[1])] = (passed[1], found)
        return found

    def get_again(self, unit_id: str, locale: str | None = None) -> Data | None:
        """``get``, and of a stream used up, the unit of ``unit_id`` even
        where a record took it straight from the stream before (never
        spooled): the stream read again from its start finds it, handed out
        as the last unit, so that the next ``get`` and ``take`` of that id
        are of it. Asked only by a later copy of a record that took its
        unit (a file split by target locale), so it costs the main routes
        nothing."""
        found = self.get(unit_id, locale)
        if found is not None or type(self._document) is not StreamingStructure or self._items is not None:
            return found
        try:
            if self._text_key is None:
                return None
            again = self._again_spool()
            if again is None or again is self._spool:
                return None  # a spool of the whole stream has no unit the look-up missed
            row = again.connection.execute(
                "SELECT unit FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
            if row is None:
                return None
            self._last_copy = None
            return self._prepared(unit_id, _unpickled(row[0]))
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

    def held_key(self, unit_id: str) -> tuple[int, int | None] | None:
        """The hashes of the text keys of a streamed document's unit of
        ``unit_id`` read ahead into the spool, told without reading the unit
        back; None for any other."""
        spool = self._spool
        if spool is None or self._text_key is None:
            return None
        held = None
        if self._spooled_ids[hash(unit_id) & (_SPOOLED_ID_MARKS - 1)]:
            held = spool.connection.execute(
                "SELECT key, loose FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
        if held is None:
            copies = self._window_ids.get(unit_id)
            if copies is not None:
                first = copies if type(copies) is int else copies[0]
                key, loose = self._window_key_of[first - self._window_base], self._window_loose.get(first)
                return None if key is None else hash(key), None if loose is None else hash(loose)
            self._unheld = unit_id  # not asked of the spool again until it grows
        return held

    def untaken(self, unit_id: str) -> bool:
        """Whether the unit of ``unit_id`` last handed out (or, of a whole
        document, any of that id) is taken by no record yet."""
        if type(self._document) is BaseStructure:
            return unit_id not in self.taken
        last = self._last_copy
        if last is None or last[0] != unit_id:
            return True  # straight from the stream
        return not self._taken_copies[last[1]]

    def take(self, unit_id: str) -> str:
        """Notes the unit of ``unit_id`` (the one last handed out, of a
        stream) taken by its own record; gives ``unit_id``."""
        if type(self._document) is BaseStructure:
            self.taken.add(unit_id)
            return unit_id
        passed = self._last_raw
        if passed is not None and passed[0] == unit_id:
            self._last_raw = None  # never spooled as one left for others
            self._leave_out(*passed)
        last = self._last_copy
        if last is not None and last[0] == unit_id and self._spool is not None:
            self._taken_copies[last[1]] = 1
        return unit_id

    def translated_twin(self, unit_id: str, accepts: Callable[[Data], bool]) -> str | None:
        """The id of a later unit of ``unit_id`` (a twin the reader
        numbered, ``id#2``, ``id#3`` ...: a file repeated in a memory) of the
        same text key, untaken, that ``accepts``, taken in place of the
        unit of ``unit_id`` a record just took, which is given back for the
        records after (a stream spools it; a look-up by text finds it
        again); else None, nothing changed. A stream is read ahead for the
        twins."""
        document = self._document
        text_key = self._text_key
        if text_key is None:
            return None
        try:
            if type(document) is BaseStructure:
                given = document.data.get(unit_id)
                if type(given) is not Data:
                    return None
                key = text_key(given)
                number = 2
                while type(twin := document.data.get(f"{unit_id}#{number}")) is Data:
                    twin_id = f"{unit_id}#{number}"
                    if twin_id not in self.taken and text_key(twin) == key and accepts(twin):
                        return self._exchange(unit_id, twin_id, key)
                    number += 1
                return None
            if self._last_id != unit_id:
                return None
            given = self.last_unprepared
            key = text_key(given)
            last = self._last_copy
            # Given back first, in the stream's order where it came straight from it.
            if last is not None and last[0] == unit_id:
                back = last[1]
            else:
                if self._last_raw is not None and self._last_raw[0] == unit_id:
                    self._last_raw = None  # spooled here, not again
                self._spool_unit(unit_id, given)
                back = self._copies
            self._taken_copies[back] = 0
            number = 2
            while self.get(twin_id := f"{unit_id}#{number}") is not None:
                twin = self.last_unprepared
                if self.untaken(twin_id) and text_key(twin) == key and accepts(twin):
                    return self.take(twin_id)
                if self._last_raw is not None and self._last_raw[0] == twin_id:
                    self._raw_asked = True  # left for the record it belongs to
                number += 1
            self._taken_copies[back] = 1
            self._prepared(unit_id, given)
            self._last_copy = (unit_id, back)
            return None
        except BaseException:
            self.close()
            raise

    def _exchange(self, unit_id: str, other_id: str, key: Hashable) -> str:
        """Of a whole document: the unit of ``unit_id`` given back (its
        record takes ``other_id``'s in its place), so that a look-up by text
        finds it again; gives ``other_id``, taken."""
        self.taken.discard(unit_id)
        self.taken.add(other_id)
        for index in (self._by_text, self._by_either):
            ids = None if index is None else index.get(key)
            if ids is not None:
                ids[0] = 1  # its untaken units are looked for from the first again
        return other_id

    @property
    def recording(self) -> bool:
        """Whether the stream is being recorded as it is read (``recorded``)."""
        return self._record is not None

    def settled(self) -> None:
        """Notes that the unit last handed out by its id is its record's own
        and that no question of the whole document will be about it (no
        other record can find it by its keys): a stream recorded as it is
        read (``recorded``) leaves it out of its record, the one cost of
        recording a stream that comes in its original's order."""
        passed, record = self._last_raw, self._record
        if passed is not None and record is not None:
            record.drop_last(passed[1])

    def by_text(self, key: Hashable, last_keys: tuple[Hashable, Hashable] | None = None,
                second: bool = False) -> tuple[str, Data] | None:
        """(id, prepared unit) of the document's next unit whose text key is
        ``key`` that no record has taken, else the last one of that key
        (so that a text repeated in the original finds its unit again), or
        None. The unit is then taken. ``last_keys``: the text and loose keys
        of the unit last handed out, where the caller has made them;
        ``second``: a unit whose second key is ``key`` is one of that key too.
        """
        text_key = self._text_key
        if text_key is None:
            return None
        document = self._document
        self._fresh = None
        try:
            if type(document) is BaseStructure:
                ids = (self._either_index(text_key) if second else self._whole_index(text_key)).get(key)
                if ids is None:
                    return None
                # ids[0]: where the units not yet taken start.
                taken = self.taken
                place = ids[0]
                while place < len(ids) and ids[place] in taken:
                    place += 1
                ids[0] = place
                unit_id = ids[place] if place < len(ids) else ids[-1]
                if unit_id not in taken:
                    self._fresh = ("whole", unit_id, ids, place)
                taken.add(unit_id)
                return unit_id, self._prepared(unit_id, document.data[unit_id])
            return self._stream_by_text(key, text_key, last_keys, second)
        except BaseException:
            self.close()
            raise

    def held_back(self) -> tuple | None:
        """How to give back the unit ``by_text`` last handed out (``give_back``),
        kept taken meanwhile, so that the next look-up passes it over; None
        where it was taken before."""
        fresh, self._fresh = self._fresh, None
        if fresh is None or fresh[0] == "whole":
            self._last_copy = None
        # else the copy handed out (copy 0: straight from the stream) stays
        # noted taken: its own id asked for next finds it taken, as a whole
        # document's.
        return fresh

    def give_back(self, fresh: tuple | None = None) -> None:
        """Leaves the unit ``by_text`` last handed out (or the one of
        ``fresh``, from ``held_back``) for the record it belongs to, as if not
        handed out, where it was taken then (a unit read straight from the
        stream goes to the spool, found by its id)."""
        if fresh is None:
            fresh = self.held_back()
        if fresh is None:
            return
        try:
            if fresh[0] == "whole":
                self.taken.discard(fresh[1])
                if len(fresh) > 2 and fresh[2][0] > fresh[3]:
                    fresh[2][0] = fresh[3]  # the untaken units of its key start there again
            elif fresh[0] == "copy":
                self._taken_copies[fresh[1]] = 0
                if self._last_copy is not None and self._last_copy[1] == fresh[1]:
                    self._last_copy = None
                if len(fresh) > 2 and self._key_from.get(fresh[2], 0) > fresh[1]:
                    self._key_from[fresh[2]] = fresh[1]  # its key's untaken copies start there again
            else:
                self._again_taken.discard(fresh[3])
                if self._last_copy == (fresh[1], 0):
                    self._last_copy = None
                self._spool_unit(fresh[1], fresh[2], place=fresh[3])
        except BaseException:
            self.close()
            raise

    def _whole_index(self, text_key: Callable[[Data], Hashable]) -> dict[Hashable, list]:
        """A whole document's ids by text key (each list led by where its
        untaken units start), made when first asked, with its ids by second
        key and the hashes of its text keys."""
        if self._by_text is None:
            self._by_text, self._by_loose = self._indexes(text_key)
            self._text_hashes = {hash(key) for key in self._by_text}
        return self._by_text

    def _either_index(self, text_key: Callable[[Data], Hashable]) -> dict[Hashable, list]:
        """``_whole_index`` with each unit under its second key as well, in
        the document's order."""
        if self._by_either is None:
            self._by_either = self._indexes(text_key, True)[0]
        return self._by_either

    def _indexes(self, text_key: Callable[[Data], Hashable],
                 either: bool = False) -> tuple[dict[Hashable, list], dict[Hashable, list]]:
        """A whole document's ids by text key, and by second key (``either``:
        both in the first)."""
        index: dict[Hashable, list] = {}
        by_loose: dict[Hashable, list] = {}
        loose_index = index if either else by_loose
        loose_key = self._loose_key
        for unit_id, unit in self._document.data.items():
            if type(unit) is Data:
                found = text_key(unit)
                if found is not None:
                    index.setdefault(found, [1]).append(unit_id)
                loose = None if loose_key is None else loose_key(unit)
                if loose is not None and loose != found:
                    loose_index.setdefault(loose, [1] if either else []).append(unit_id)
        return index, by_loose

    # -- a second key: every unit of the document, looked at at once ----------------------

    def _whole_text_key(self) -> Callable[[Data], Hashable] | None:
        text_key = self._text_key
        if text_key is not None and type(self._document) is BaseStructure:
            self._whole_index(text_key)
        return text_key

    def _again_spool(self) -> SqliteSpool | None:
        """A stream's units read again from its start (``_read_again``), or
        None when it cannot be read again."""
        if self._again is None:
            if self._holds_whole_stream() and not self._left_out:
                # Every unit is in the spool, in the stream's order: the
                # stream is read once and each unit packed once.
                if self._window:
                    self._spill()
                self._again, self._again_keys = self._spool, self._spilled_keys
            else:
                self._again = self._read_again(self._text_key)  # type: ignore[arg-type]
        return self._again or None  # type: ignore[return-value]

    def _holds_whole_stream(self) -> bool:
        """Whether the stream, one that could be read again, is used up and
        its spool holds each of its units as the copy of its number in the
        stream (none spooled out of turn), but those taken straight from it
        with their keys marked (``_spool_holds``): the stream read again, in
        its window and its database, for every key none of those has.
        Nothing is spooled after that."""
        whole = self._spool_whole
        if whole is not None:
            return whole
        if self._items is not None or type(self._document) is not StreamingStructure:
            return False  # told once the stream is used up
        whole = self._spool is not None and self._spooled_in_order and not self._left_unmarked
        if whole:
            read_again = getattr(self._document.items, "read_again", None)
            items = None if read_again is None else read_again()
            whole = items is not None
            if whole:
                close_iterator(items)
        self._spool_whole = whole
        return whole

    def _spool_holds(self, key: Hashable) -> bool:
        """Whether a spool that holds the whole stream but the units taken
        straight from it (``_holds_whole_stream``) holds every unit of
        ``key``: none of those has a key of its hash."""
        return not self._left_out or not self._left_keys[hash(key) & (_SPOOLED_ID_MARKS - 1)]  # type: ignore[index]

    def has_text(self, key_hash: int) -> bool | None:
        """Whether a unit of the document has a text key of this hash (None:
        a stream that cannot be read again, which cannot tell)."""
        if self._whole_text_key() is None:
            return False
        if type(self._document) is BaseStructure:
            return key_hash in self._text_hashes
        marks = self._stream_marks
        if marks and not _marked(marks, key_hash):  # type: ignore[arg-type]
            return False
        again = self._again_spool()
        if again is None:
            return None
        if not self._again_keys[key_hash & (_SPOOLED_ID_MARKS - 1)] or not self._again_text_marked(key_hash):
            return False
        return again.connection.execute("SELECT 1 FROM units WHERE key = ? LIMIT 1", (key_hash,)).fetchone() \
            is not None

    def text_key_of(self, unit_id: str) -> tuple[bool, Hashable]:
        """(whether the document has a unit of ``unit_id``, its text key);
        (True, None) where it cannot tell (a stream not to be read again)."""
        text_key = self._whole_text_key()
        if text_key is None:
            return True, None
        if type(self._document) is BaseStructure:
            unit = self._document.data.get(unit_id)
            return (True, text_key(unit)) if type(unit) is Data else (False, None)
        again = self._again_spool()
        if again is None:
            return True, None
        row = again.connection.execute(
            "SELECT unit FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)).fetchone()
        return (False, None) if row is None else (True, text_key(_unpickled(row[0])))

    def units_under(self, key: Hashable, start: int = 0) -> Iterator[tuple[int, Hashable, str, Data]] | None:
        """(place, handle, id, unit as the document holds it) of every unit
        whose text key or second key is ``key``, in the document's order,
        from the place ``start`` on, read as far as they are asked for (a
        stream's from its spool, never held together); None where a stream
        cannot be read again to tell."""
        text_key = self._whole_text_key()
        if text_key is None:
            return iter(())
        document = self._document
        if type(document) is BaseStructure:
            return _whole_under(document.data, self._by_text.get(key, ()),  # type: ignore[union-attr]
                                self._by_loose.get(key, ()), start)
        if self._held_by_none(key):
            return iter(())
        if self._again is None and self._holds_whole_stream() and self._spool_holds(key):
            return self._spooled_under(key, text_key, start)
        again = self._again_spool()
        if again is None:
            return None
        return self._again_under(again, key, text_key, start)

    def _spooled_under(self, key: Hashable, text_key: Callable[[Data], Hashable],
                       start: int) -> Iterator[tuple[int, Hashable, str, Data]]:
        """``_again_under`` of a spool that holds the whole stream, its window
        as it stands (units held as objects are not packed for it)."""
        loose_key = self._loose_key
        last = None
        for copy, unit_id, data, held in self._copies_of_key(key, hash(key), start, False, True):
            if copy == last:
                continue  # both of its keys of that hash
            last = copy
            unit = _unpickled(data)
            if held or text_key(unit) == key or loose_key is not None and loose_key(unit) == key:
                yield copy, copy, unit_id, unit

    def _again_under(self, again: SqliteSpool, key: Hashable, text_key: Callable[[Data], Hashable],
                     start: int) -> Iterator[tuple[int, Hashable, str, Data]]:
        loose_key = self._loose_key
        last = None
        hashed = hash(key)
        if not self._again_keys[hashed & (_SPOOLED_ID_MARKS - 1)]:
            return
        for copy, unit_id, data in _rows_of_hash(again.connection, hashed, True, start, False,
                                                 self._again_text_marked(hashed)):
            if copy == last:
                continue  # both of its keys of that hash
            last = copy
            unit = _unpickled(data)
            if text_key(unit) == key or loose_key is not None and loose_key(unit) == key:
                yield copy, copy, unit_id, unit

    def _again_text_marked(self, hashed: int) -> bool:
        """Whether a unit of the stream read again may have a text key of this hash."""
        marks = self._again_text_keys
        return marks is None or bool(marks[hashed & (_SPOOLED_ID_MARKS - 1)])

    def taken_handle(self, handle: Hashable) -> bool:
        """Whether the unit of ``handle`` (``units_under``) is taken."""
        if type(self._document) is BaseStructure:
            return handle in self.taken
        return self._stream_taken(handle)

    def _stream_taken(self, handle: Hashable) -> bool:
        """Whether the stream's unit at the place ``handle`` is taken, by a
        record that found it through ``units_under`` or by its text: while
        the spool numbers its copies as the stream does, a copy taken by
        its text is the place's unit taken, as a whole document's one set
        of taken units tells it."""
        if handle in self._again_taken:
            return True
        copies = self._taken_copies
        return self._spooled_in_order and self._spool is not None and handle < len(copies) \
            and bool(copies[handle])  # type: ignore[operator,index]

    def hand_out(self, handle: Hashable, unit_id: str, unit: Data) -> tuple[str, Data]:
        """(id, prepared unit) of the unit of ``handle``, noted taken."""
        try:
            if type(self._document) is BaseStructure:
                self.taken.add(unit_id)
            else:
                self._again_taken.add(handle)  # type: ignore[arg-type]
                if self._spooled_in_order and self._spool is not None and handle < len(self._taken_copies):
                    # The spool's copy of that place: not found by its text again.
                    self._taken_copies[handle] = 1  # type: ignore[index]
                self._last_copy = None
            return unit_id, self._prepared(unit_id, unit)
        except BaseException:
            self.close()
            raise

    def next_of(self, units: Callable[[int], Iterator[tuple[int, Hashable, str, Data]]],
                cursor: list) -> tuple[str, Data] | None:
        """(id, prepared unit) of the first unit of ``units(start)`` (as
        ``units_under`` gives them) from the place ``cursor[0]`` on that no
        record took, else the last one again, then taken; None where there
        is none. ``cursor`` keeps the place of the unit handed out: the
        units before it are all taken, and are not read again. The walk
        is kept open after it, in ``cursor[1:]`` (``_keep_walk``): the next
        question goes on from there without asking the spool again."""
        if len(cursor) > 1:
            walk, last = cursor[1], cursor[2]  # ``last``: handed out, taken
        else:
            walk, last = units(cursor[0]), None
        # ``taken_handle``, asked of each row without a call.
        if type(self._document) is BaseStructure:
            taken = self.taken
            for row in walk:
                last = row
                if row[1] not in taken:
                    break
            else:
                walk = None  # used up: a later question starts from the place again
        else:
            stream_taken = self._stream_taken
            for row in walk:
                last = row
                if not stream_taken(row[1]):
                    break
            else:
                walk = None
        if last is None:
            return None
        cursor[0] = last[0]
        self._keep_walk(cursor, walk, last)
        return self.hand_out(*last[1:])

    def _keep_walk(self, cursor: list, walk: Iterator[tuple] | None, last: tuple) -> None:
        """Keeps ``walk`` open in ``cursor`` after its row ``last``, for the
        most recent ``_OPEN_WALKS`` cursors only (each may hold a statement
        of the spool); the cursor of the oldest goes back to its place."""
        if walk is None:
            del cursor[1:]
            return
        opened = len(cursor) == 1
        cursor[1:] = (walk, last)
        if opened:
            walks = self._walks
            walks.append(cursor)
            if len(walks) > _OPEN_WALKS:
                del walks.popleft()[1:]

    def _stream_by_text(self, key: Hashable, text_key: Callable[[Data], Hashable],
                        last_keys: tuple[Hashable, Hashable] | None, second: bool) -> tuple[str, Data] | None:
        passed = self._last_raw
        if self._held_by_none(key):
            # No unit of the stream has the key (a source whose codes every
            # translation lost): nothing to read ahead for, nor to spool.
            self._raw_asked = passed is not None
            return None
        if passed is not None:
            # The unit taken for the record that asks belongs to another record.
            self._last_raw = None
            self._spool_unit(*passed, *(last_keys if last_keys and passed[1] is self.last_unprepared else ()))
        if self._spool is not None:
            found = self._spooled_of_key(key, text_key, 0, second)
            if found is not None:
                return found
        loose_key = self._loose_key
        with contextlib.ExitStack() as paused:
            for read, (found_id, unit) in enumerate(self._rest, 1):
                if read == _PAUSE_AFTER:
                    # A long read ahead: its units stay alive in the window,
                    # where the cyclic collector would walk them again and
                    # again as it grows, and find nothing to free.
                    paused.enter_context(collector_paused())
                found_key = text_key(unit)
                loose = None if loose_key is None else loose_key(unit)
                if key == found_key or second and key == loose:
                    # Taken as it is read: never spooled, so never taken again,
                    # nor by its own record, asked for it next (``untaken``).
                    self._last_copy = (found_id, 0)
                    self._fresh = ("stream", found_id, unit, self._read)
                    self._again_taken.add(self._read)  # its place, as ``units_under`` tells it
                    self._leave_out(found_id, unit, found_key, loose)
                    return found_id, self._prepared(found_id, unit)
                self._spool_unit(found_id, unit, found_key, loose)
                if self._unpacked_bytes >= _MARK_AT and self._stream_marks is None:
                    self._mark_stream(text_key)
                    if self._held_by_none(key):
                        return None
        return self._last_of_key(key, text_key, second)

    def _held_by_none(self, key: Hashable) -> bool:
        """Whether no unit of the stream, read or not, has ``key`` as its
        text key or second key, told by the stream's marks (``_mark_stream``)."""
        marks = self._stream_marks
        return bool(marks) and not _marked(marks, hash(key))  # type: ignore[arg-type]

    def _mark_stream(self, text_key: Callable[[Data], Hashable]) -> None:
        """Marks the hashes of the text key and second key of every unit of
        the stream, read again from its start and let go at once: a
        look-up by a key none of them has then reads nothing ahead, and
        the units behind it keep coming straight from the stream, unspooled
        (where every record's own unit holds its source without its codes,
        each record asks for a key no unit has). False where the stream
        cannot be read again, or a unit's key cannot be made (the look-up
        reads ahead as before, and meets it there)."""
        read_again = getattr(self._document.items, "read_again", None)
        items = None if read_again is None else read_again()
        self._stream_marks = False
        if items is None:
            return
        marks = bytearray(_KEY_MARK_BITS >> 3)
        loose_key = self._loose_key
        try:
            for item in items:
                raise_if_cancelled(self._cancellation)
                unit = check_extract_item(item)[1]
                found = text_key(unit)
                if found is not None:
                    _mark(marks, hash(found))
                if loose_key is not None:
                    loose = loose_key(unit)
                    if loose is not None:
                        _mark(marks, hash(loose))
        except (TypeError, ValueError):
            return
        finally:
            close_iterator(items)
        self._stream_marks = marks

    def _last_of_key(self, key: Hashable, text_key: Callable[[Data], Hashable],
                     second: bool) -> tuple[str, Data] | None:
        """The stream's last unit of ``key``, every one taken, as a whole
        document finds it: a unit taken straight from the stream was never
        spooled, so the stream is read once more from its start into a
        spool of its own, by key, for this and every later such record;
        a stream that cannot be read again answers from its own spool."""
        if self._again is None and self._holds_whole_stream() and self._spool_holds(key):
            # Every unit of the key in the spool is taken: the last of them.
            found = self._spooled_of_key(key, text_key, 1, second)
            self._last_copy = None
            return found
        again = self._again_spool()
        if again is None:
            return None if self._spool is None else self._spooled_of_key(key, text_key, 1, second)
        loose_key = self._loose_key if second else None
        hashed = hash(key)
        if not self._again_keys[hashed & (_SPOOLED_ID_MARKS - 1)]:
            return None  # no unit of the key's hash: not asked of the spool
        for _, unit_id, data in _rows_of_hash(again.connection, hashed, second, 0, True,
                                              self._again_text_marked(hashed)):
            unit = _unpickled(data)
            if text_key(unit) == key or loose_key is not None and loose_key(unit) == key:
                self._last_copy = None
                return unit_id, self._prepared(unit_id, unit)
        return None

    def _read_again(self, text_key: Callable[[Data], Hashable]) -> SqliteSpool | bool:
        """A spool of the stream's units read again from its start, each
        under its keys' hashes; False when the stream cannot be read again
        (a generator's, a file changed since). A stream recorded as it was
        read (``_record``) is read to its end instead, into its record."""
        record = self._record
        if record is not None:
            # The rest read into the spool, for the records that ask for it
            # by id, and into the record as it is read.
            for found_id, unit in self._rest:
                self._spool_unit(found_id, unit)
            self._record = None
            try:
                self._again_keys, self._again_text_keys = record.marks, record.text_marks
                return record.finish()
            except BaseException:
                record.close()
                raise
        read_again = getattr(self._document.items, "read_again", None)
        items = None if read_again is None else read_again()
        if items is None:
            return False
        record = _UnitRecord(text_key, self._loose_key)
        try:
            for item in items:
                raise_if_cancelled(self._cancellation)
                record.add(*check_extract_item(item))
            self._again_keys, self._again_text_keys = record.marks, record.text_marks
            return record.finish()
        except BaseException:
            record.close()
            raise
        finally:
            close_iterator(items)

    def _spooled_of_key(self, key: Hashable, text_key: Callable[[Data], Hashable],
                        taken: int, second: bool) -> tuple[str, Data] | None:
        """The first spooled unit of ``key`` not taken (``taken`` 0), then
        taken; the last one taken (1). Each copy of a key is passed over
        once: the copies before the first one not taken are not looked at
        again (``_key_from``), however often the key is asked for."""
        hashed = hash(key)
        held = self._window_keys.get(key)
        if not self._spilled_keys[hashed & (_SPOOLED_ID_MARKS - 1)]:
            if held is None:
                return None  # no unit of the key read ahead (the common question of a stream in another order)
            if type(held) is int and not taken and not self._taken_copies[held]:
                # The one copy of the key read ahead, waiting in memory and
                # not taken (the common answer of a stream in another order).
                place = held - self._window_base
                if second or self._window_key_of[place] == key:
                    unit_id, data = self._window_unit_ids[place], self._window[place]
                    self._taken_copies[held] = 1
                    self._fresh = ("copy", held)
                    self._last_copy = (unit_id, held)
                    return unit_id, self._prepared(unit_id, _unpickled(data))
        starts = self._key_from
        start = 0 if taken else starts.get(hashed, 0)
        copies = self._taken_copies
        loose_key = self._loose_key if second else None
        base, keys_of = self._window_base, self._window_key_of
        # Where the copies all taken end, while no copy of another key of
        # the same hash (or, without ``second``, of this key as a second
        # key only) was met.
        passed: int | None = start
        for copy, unit_id, data, held in self._copies_of_key(key, hashed, start, bool(taken), second):
            if copies[copy] != taken:
                if passed is not None:
                    passed = copy + 1
                continue
            if held:
                # Held under this very key (as its text key, or as its second key).
                if not second and keys_of[copy - base] != key:
                    passed = None
                    continue
                unit = _unpickled(data)
            else:
                unit = _unpickled(data)
                if text_key(unit) != key and (loose_key is None or loose_key(unit) != key):
                    passed = None
                    continue
            copies[copy] = 1
            if not taken:
                self._fresh = ("copy", copy, hashed)
            if not taken and passed is not None and passed > start:
                # A key of copies taken before this one (a text asked for
                # once is not noted).
                self._note_key_from(hashed, start, copy + 1)
            self._last_copy = (unit_id, copy)
            return unit_id, self._prepared(unit_id, unit)
        if not taken and passed is not None:
            self._note_key_from(hashed, start, passed)
        return None

    def _note_key_from(self, hashed: int, start: int, passed: int) -> None:
        """Notes that the copies of ``hashed`` before ``passed`` are all taken."""
        if passed > start:
            starts = self._key_from
            if len(starts) >= _KEY_STARTS:
                starts.clear()  # bounded: a key let go is looked through from its first copy again
            starts[hashed] = passed

    def _copies_of_key(self, key: Hashable, hashed: int, start: int,
                       descending: bool, second: bool) -> Iterator[tuple[int, str, bytes, bool]]:
        """(copy, id, spooled bytes, whether held in memory) of each spooled
        unit of ``key`` from copy ``start`` on, in the spool's order or
        against it, read from the database only as far as they are asked
        for; a unit of the database is of the key's hash, its key to be
        compared."""
        window, base, unit_ids = self._window, self._window_base, self._window_unit_ids
        held = _copies(self._window_keys.get(key, ()))
        first = bisect.bisect_left(held, start) if start else 0
        places = range(len(held) - 1, first - 1, -1) if descending else range(first, len(held))
        # Held under this very key: no check of a hash's collision.
        in_memory = ((held[place], unit_ids[held[place] - base], window[held[place] - base], True)
                     for place in places)
        spilled: Iterator[tuple] = iter(())
        if self._spilled_keys[hashed & (_SPOOLED_ID_MARKS - 1)]:
            spilled = ((*row, False) for row in _rows_of_hash(
                self._spool.connection, hashed, second and bool(self._loose_rows), start,  # type: ignore[union-attr]
                descending))
        # The units in memory were read after every one in the database.
        if descending:
            yield from in_memory
            yield from spilled
        else:
            yield from spilled
            yield from in_memory

    def _from_stream(self, unit_id: str) -> Data | None:
        passed = self._last_raw
        if passed is not None:
            self._last_raw = None
            if self._raw_asked:
                self._spool_unit(*passed)  # left by its record for the others
            else:
                self._leave_out(*passed)
        self._last_copy = None
        spooled = self._spooled(unit_id)
        if spooled is not None:
            return self._prepared(unit_id, spooled)
        for found_id, unit in self._rest:
            if found_id == unit_id:
                prepared = self._prepared(unit_id, unit)
                self._last_raw = (unit_id, unit)
                self._raw_asked = False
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
        record = self._record
        record_if, self._record_if = self._record_if, None
        for item in items:
            raise_if_cancelled(self._cancellation)
            self._read += 1
            pair = check_extract_item(item)
            if record_if is not None:
                if record_if(pair[1]):
                    record = self._record = _UnitRecord(self._text_key, self._loose_key)  # type: ignore[arg-type]
                record_if = None
            if record is not None:
                record.add(*pair)
            yield pair
        self._items = None
        close_iterator(items)

    def _spooled(self, unit_id: str) -> Data | None:
        if self._spool is None or self._unheld == unit_id:
            return None
        row = None
        if self._spooled_ids[hash(unit_id) & (_SPOOLED_ID_MARKS - 1)]:
            row = self._spool.connection.execute(
                "SELECT copy, unit FROM units WHERE id = ? ORDER BY copy LIMIT 1", (unit_id,)
            ).fetchone()
        if row is None:
            copies = self._window_ids.get(unit_id)
            if copies is None:
                return None
            first = copies if type(copies) is int else copies[0]
            self._last_copy = (unit_id, first)
            return _unpickled(self._window[first - self._window_base])
        self._last_copy = (unit_id, row[0])
        return _unpickled(row[1])

    def _spooled_copies(self, unit_id: str) -> Iterator[Data]:
        if self._spool is None:
            return
        rows = self._spool.connection.execute(
            "SELECT unit FROM units WHERE id = ? ORDER BY copy", (unit_id,)
        ).fetchall() if self._spooled_ids[hash(unit_id) & (_SPOOLED_ID_MARKS - 1)] else []
        for row in rows:
            yield _unpickled(row[0])
        window, base = self._window, self._window_base
        for copy in _copies(self._window_ids.get(unit_id, ())):
            yield _unpickled(window[copy - base])

    def _leave_out(self, unit_id: str, unit: Data, key: Hashable = None, loose: Hashable = None) -> None:
        """Notes ``unit``, read from the stream, left out of the spool
        (taken straight from it), its keys (``key`` and ``loose`` where the
        caller made them) marked where they are kept: at once, or, while
        nothing is spooled, once something is."""
        self._left_out = True
        if self._left_unmarked:
            return
        if not self._marks_left:
            self._left_unmarked = True
            return
        if key is None:
            if self._spool is None:
                waiting = self._left_waiting
                if waiting is not None and len(waiting) < _LEFT_WAITING:
                    waiting.append(unit)
                else:
                    self._left_waiting = None
                    self._left_unmarked = True
                return
            try:
                key = self._text_key(unit)  # type: ignore[misc]
                loose = None if self._loose_key is None else self._loose_key(unit)
            except ValueError:
                self._left_unmarked = True  # a key it has not: every question reads the stream again
                return
        self._mark_left(key, loose)

    def _mark_left(self, key: Hashable, loose: Hashable) -> None:
        marks = self._left_keys
        if marks is None:
            marks = self._left_keys = bytearray(_SPOOLED_ID_MARKS)
        mask = _SPOOLED_ID_MARKS - 1
        if key is not None:
            marks[hash(key) & mask] = 1
        if loose is not None:
            marks[hash(loose) & mask] = 1

    def _spool_unit(self, unit_id: str, unit: Data, key: Hashable = None, loose: Hashable = None,
                    place: int | None = None) -> None:
        """Spools ``unit``, read at ``place`` in the stream (the unit read
        last by default), as the copy of that number: the spool's copies
        are numbered as the stream's units, those never spooled (taken
        straight from it) left out, while units are spooled in the stream's
        order; one spooled out of turn takes the next number, and the spool
        is no longer in the stream's order."""
        if key is None and self._text_key is not None:
            key = self._text_key(unit)
            loose = None if self._loose_key is None else self._loose_key(unit)

        if self._spool is None:
            # Loaded by the first unit read ahead: a whole document, and a
            # stream read in its own order, never spool one.
            from tesra.io.sqlite_spool import SqliteSpool

            self._spool = SqliteSpool(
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
            self._copies = 0
            self._taken_copies = bytearray(b"\1")
            self._spooled_ids = bytearray(_SPOOLED_ID_MARKS)
            self._spilled_keys = bytearray(_SPOOLED_ID_MARKS)
            self._dumps = _spool_pickler()
            waiting, self._left_waiting = self._left_waiting, None
            for left in waiting or ():
                self._leave_out("", left)
        # Every copy of a repeated id is kept; a lookup by id alone gets the
        # first, as it does in stream order.
        if place is None:
            place = self._read
        copy = self._copies + 1
        if not self._spooled_in_order or place < copy:
            self._spooled_in_order = False
        elif place > copy:
            # Units taken straight from the stream before it: numbers of no copy.
            if self._window:
                skipped = place - copy
                self._window.extend(itertools.repeat(None, skipped))
                self._window_unit_ids.extend(itertools.repeat(None, skipped))  # type: ignore[arg-type]
                self._window_key_of.extend(itertools.repeat(None, skipped))
                self._window_bytes += skipped * _WINDOW_SKIPPED_BYTES
            else:
                self._window_base = place
            self._taken_copies.extend(bytes(place - copy))
            copy = place
        self._copies = copy
        self._spooled_count += 1
        self._taken_copies.append(0)
        if loose is not None and loose != key:
            self._loose_rows += 1
        else:
            loose = None
        self._unheld = None
        # Held as it was read: packed only where the window fills (``_make_room``).
        self._window.append(unit)
        self._window_unit_ids.append(unit_id)
        self._window_key_of.append(key)
        if loose is not None:
            self._window_loose[copy] = loose
        _add_copy(self._window_ids, unit_id, copy)
        window_keys = self._window_keys
        if key is not None:
            _add_copy(window_keys, key, copy)
        if loose is not None:
            _add_copy(window_keys, loose, copy)
        chars = _WINDOW_KEY_BASE + len(key if type(key) is str else unit_id)
        if not self._spooled_count % _WINDOW_SAMPLE or not self._measured_chars:
            objects = _held_bytes(unit)
            self._measured_bytes += objects
            self._measured_chars += chars
        else:
            objects = chars * self._measured_bytes // self._measured_chars
        held = objects + _entry_bytes(unit_id, key, loose)
        self._window_bytes += held
        self._unpacked_bytes += held
        if self._window_bytes >= _WINDOW_BYTES or self._unpacked_bytes >= _WINDOW_BYTES // 4:
            self._make_room()

    def _make_room(self) -> None:
        """Packs the window's units held as objects; writes the window to the
        spool's database where the packed units alone fill three quarters of it."""
        window = self._window
        if self._packed < len(window):
            dumps = self._dumps
            packed = self._window_bytes - self._unpacked_bytes
            unit_ids, keys, looses, base = self._window_unit_ids, self._window_key_of, self._window_loose, \
                self._window_base
            for place in range(self._packed, len(window)):
                if unit_ids[place] is None:
                    continue  # the number of a unit never spooled
                data = window[place] = dumps(window[place])  # type: ignore[misc]
                packed += sys.getsizeof(data) + _entry_bytes(unit_ids[place], keys[place], looses.get(place + base))
            self._packed = len(window)
            self._unpacked_bytes = 0
            self._window_bytes = packed
            if packed < _WINDOW_BYTES - _WINDOW_BYTES // 4:
                return
        self._spill()

    def _spill(self) -> None:
        """Writes the units waiting in memory to the spool's database at once."""
        window = self._window
        ids = self._spooled_ids
        keys = self._spilled_keys
        mask = _SPOOLED_ID_MARKS - 1
        dumps = self._dumps

        def rows() -> Iterator[tuple]:
            looses = self._window_loose
            for copy, unit_id, data, key in zip(itertools.count(self._window_base), self._window_unit_ids, window,
                                                self._window_key_of):
                if unit_id is None:
                    continue  # the number of a unit never spooled
                loose = looses.get(copy)
                if type(data) is not bytes:
                    data = dumps(data)  # type: ignore[misc]
                ids[hash(unit_id) & mask] = 1  # type: ignore[index]
                key_hash = loose_hash = None
                if key is not None:
                    key_hash = hash(key)
                    keys[key_hash & mask] = 1  # type: ignore[index]
                if loose is not None:
                    loose_hash = hash(loose)
                    keys[loose_hash & mask] = 1  # type: ignore[index]
                yield copy, unit_id, data, key_hash, loose_hash

        self._spool.connection.executemany(  # type: ignore[union-attr]
            "INSERT INTO units (copy, id, unit, key, loose) VALUES (?, ?, ?, ?, ?)", rows())
        self._window = []
        self._window_unit_ids = []
        self._window_key_of = []
        self._window_loose = {}
        self._window_base = self._copies + 1
        self._window_ids = {}
        self._window_keys = {}
        self._window_bytes = 0
        self._packed = 0
        self._unpacked_bytes = 0

