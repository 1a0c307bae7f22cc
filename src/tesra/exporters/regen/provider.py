"""The units a regeneration puts in place, looked up by the id of each record: which unit a record gets.

The look-up is made of four parts, each with one job. The index
(``unit_index``) finds a translation's units by their id and keys: a whole
document's in one pass, a stream's as its units are read ahead. The choice
(``unit_choice``) decides among the units that fit a record, the same for a
whole read and a stream: the first that no record took, else the last
again. The store (``unit_store``) holds the units a stream has read ahead,
each at the place it was read at, and knows nothing of keys. And the one
set of units taken: a whole document's by id, a stream's by place (a byte
each), however each was handed out. What this module adds is *when*: a
stream asks its index and store only as far as it has read, and reads
ahead (or its record, or the stream again) until the candidates a
question needs are known; so a stream and a whole read differ in when they
ask, not in what they take.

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
first such question; a stream is read ahead into the store, its index
noting each unit's keys (under their hashes once on disk), so that the
lookup stays on disk however large the stream, and a unit's key is
compared before the unit is read back. The units read ahead most lately
wait in memory, as read or packed, up to a fixed size, and go to the
spool's database together: a stream whose records come in another order
finds most of its units without writing or reading them back. A
look-up that reads far ahead without finding its key has the keys of the
whole stream marked, the stream read again for them alone: a key no unit
has (a source whose codes every translation lost) is then answered without
reading ahead, and the units behind keep coming straight from the stream.
A text whose units are all taken finds the last one again, as a whole document does: a stream read from a file is read
once more from its start for it, since the units taken in order were
never spooled. The store holds each unit at its place in the stream, so once the
stream is used up it answers such questions itself, for every text that
none of the units taken straight from the stream has (their keys are
marked where the rewrite asks for it). A stream that cannot be read again (a table's, a
generator's) is recorded in a spool of its own as it is read instead,
where the rewrite asks for it (``recorded``, a ``Recording``): its questions of the whole
document are answered from the record, the stream still read once. A unit
its own record took that no other record can ask about (``settled``) is
left out of the record: a stream in its original's order records nothing.
A stream's unit handed out by its text or through a key's units is taken
for both questions alike, as a whole document's one set of taken units.
"""

from __future__ import annotations

import collections
import contextlib
from collections.abc import Callable, Hashable, Iterator
from typing import TYPE_CHECKING, Any

from tesra.core.checks import check_optional_str, expected_type_error
from tesra.core.collector import collector_paused
from tesra.core.errors import TextRefused, named_error
from tesra.core.locale_tags import language_key, locale_choice, locale_tag_extends
from tesra.core.untranslated import RELATED_DIFFER
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TranslationStatus
from tesra.data.targets import check_extract_item, close_iterator
from tesra.export_projection import prepare_export_data, unit_preparer
from tesra.placeholders import _export_preparer
from tesra.exporters.regen.unit_choice import first_untaken
from tesra.exporters.regen.unit_index import (
    KEY_TABLES, KEYED_VIEW, MARK_BYTES, StreamKeys, WholeIndex, holds_key, key_marked, rows_of_hash,
    stream_key_marks, whole_under,
)
from tesra.exporters.regen.unit_store import (
    UNIT_TABLES, WINDOW_BYTES, Recording, StoreDatabase, UnitRecord, UnitStore, first_unit_of_id, recorded_when,
    unpickled,
)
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

# At most this many keys keep where their first copy not taken may be.
_KEY_STARTS = 1 << 14
# At most this many units taken straight from a stream before anything is
# spooled wait to have their keys marked (``_leave_out``).
_LEFT_WAITING = 1024
# The places past those read that ``_taken`` grows by, each marking a unit
# not taken: it grows once in so many.
_TAKEN_AHEAD = 4096
# At most this many units ``get_kept`` handed out keep their prepared form.
_KEPT_PREPARED = 64
# At most this many units ``get_kept`` keeps aside (a group's forms are
# fewer): past them, those kept are spooled, so a caller that never asks
# for them by id holds no more.
_AHEAD_MOST = 64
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
_MARK_AT = WINDOW_BYTES // 8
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
    # The engine's step of ``prepare`` asked first, as ``prepare`` asks it:
    # a unit it prepares (most) takes one call of Python's, not two.
    engine = _export_preparer(True)

    def prepared(unit: Data) -> Data:
        try:
            found = engine(unit)
            return prepare(unit) if found is None else found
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
    # Asked for every target a file writes: the tag itself costs one look-up.
    target = targets.get(locale)
    if target is not None:
        return target
    return locale_choice(targets, locale, extending)[0]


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


# A unit's targets as its slot holds them: None (or empty) for none, read without making them.
_targets_held = Data._tesra_slot_readers_["targets"]


def replacement_and_status(
    unit: Data, locale: str | None, legacy_allowed: bool
) -> tuple[str | None, TranslationStatus]:
    """``unit_replacement`` and ``replacement_status`` of a unit the caller
    has checked, at once, its target looked up once: asked of every unit a
    regeneration writes. ``legacy_allowed``: whether the document's legacy
    locale answers ``locale`` (``answers_locale``, the same for every unit)."""
    if _targets_held(unit):
        targets = unit.targets
        if locale is not None:
            target = targets.get(locale)
            if target is None:
                target = locale_choice(targets, locale, True)[0]
        else:
            target = next(iter(targets.values())) if len(targets) == 1 else None
        if target is not None:
            return target.text, target.status
    if locale is not None and not legacy_allowed:
        return None, unit.status
    return unit.target, unit.status


def stream_holds() -> tuple[UnitStore, StreamKeys]:
    """A stream's store of units read ahead and its index of their keys,
    sharing one database (made with the first unit held)."""
    database = StoreDatabase(UNIT_TABLES + KEY_TABLES + (KEYED_VIEW,))
    keys = StreamKeys(database)
    return UnitStore(database, keys.spill), keys


def hold_unit(store: UnitStore, keys: StreamKeys, unit_id: str, unit: Data, key: Hashable, loose: Hashable,
              place: int) -> None:
    """Holds ``unit``, read at ``place``: ``store`` holds it at that place,
    ``keys`` notes its id and keys there. A place held before keeps its unit."""
    if place > store.last:
        keys.add(place, unit_id, key, loose)
    elif store.holds(place):
        return
    else:
        keys.add_back(place, unit_id, key, loose, not keys.in_window(place))
    store.put(unit, place, keys.entry_bytes(unit_id, key, loose), len(key if type(key) is str else unit_id))


def plain_source(unit: Data) -> str:
    """The unit's source with its placeholders resolved: the text a reader read."""
    return prepare_export_data(unit, resolve_placeholders=True).source


class UnitProvider:
    """Export-ready units by id over a whole or a streamed document (a scoped resource)."""

    __slots__ = (
        "_document", "_resolve_placeholders", "_items", "_last_id", "_last_unit", "_store", "_keys", "_whole",
        "_last_raw", "_last_source", "_prepare", "_cancellation", "_text_key", "last_unprepared",
        "_rest", "taken", "_last_place", "_loose_key", "_taken", "_again", "_key_from", "_walks",
        "_again_keys", "_again_text_keys", "_fresh",
        "_record", "_read", "_spool_whole", "_left_keys", "_left_out", "_left_unmarked", "_marks_left",
        "_left_waiting", "_stream_marks", "_raw_asked", "_record_if", "_kept", "_raw_place", "_ahead", "_keeping",
        "twin_seen",
    )

    def __init__(
        self, document: BaseStructure | StreamingStructure, *, resolve_placeholders: bool, cancellation: Any = None,
        text_key: Callable[[Data], Hashable] | None = None, loose_key: Callable[[Data], Hashable] | None = None,
        prepare: Callable[[Data], Data] | None = None, recorded: Recording | None = None,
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
        # The units read ahead (the spool), held by their places in the
        # stream (``_store``), and their ids and keys by those places
        # (``_keys``): in memory, then in one database, made with the first unit.
        self._store, self._keys = stream_holds()
        self._store.opened = self._store_opened
        # The unit last taken straight from the stream, unspooled, until
        # another is taken: a search for another copy of its id spools it.
        self._last_raw: tuple[str, Data] | None = None
        # Its place in the stream.
        self._raw_place = 0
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
        # How to give back the unit ``by_text`` last handed out where it took
        # it then (``give_back``): ("whole", id, its key's ids, its place
        # there), ("copy", copy[, its key's hash]) or ("stream", id, unit);
        # None where it was taken before.
        self._fresh: tuple | None = None
        # The cursors of ``next_of`` that keep their walk open, oldest first.
        self._walks: collections.deque[list] = collections.deque()
        # By a key's hash, the copy its first spooled unit not taken may be
        # at: every copy of that key before it is taken.
        self._key_from: dict[int, int] = {}
        # A second key a unit is found under as well, or None (``loose_key``).
        self._loose_key = loose_key
        # A whole document's ids by its keys, made when first asked.
        self._whole: WholeIndex | None = None
        # A whole document's units taken by a record (by id or by text).
        self.taken: set[str] = set()
        # A stream's units taken by a record, a byte each by their places in
        # the stream, however each was handed out (straight from the stream,
        # from the spool, from the stream read again): a whole document's
        # one set of taken units. The store holds each unit at its place,
        # so a place names one unit wherever it is held. Grown where a
        # place is marked or a look-up reads the spool (``_taken_now``): a
        # place past its end is not taken.
        self._taken = bytearray(1)
        # (id, place) of the stream's unit last handed out, where it is known.
        self._last_place: tuple[str, int] | None = None
        # The unit last handed out, as the document holds it.
        self.last_unprepared: Data | None = None
        # The stream's units read again from its start, by key, once a
        # record asks for a text whose units are all taken (``_last_of_key``):
        # None until then, False when the stream cannot be read again.
        self._again: SqliteSpool | bool | None = None
        # The key hashes of the stream read again, a byte each, as the store's ``spilled_keys``.
        self._again_keys = b""
        # Those of its text keys alone, where it tells them apart (None: it does not).
        self._again_text_keys: bytearray | None = None
        # Under ``recorded`` (``recorded_when``), a stream that cannot be
        # read again (a table's, a generator's) is recorded as it is read,
        # where its units are looked up by text: a question of the whole
        # document is then answered from its record, the units read before
        # it included, and the stream is read once. It costs every unit a
        # packing, so only a rewrite that asks such questions of most
        # records asks for it always; one that asks them of a stream of some
        # kind only gives the test of it, told by the stream's first unit.
        self._record: UnitRecord | None = None
        self._record_if: Callable[[Data], bool] | None = None
        when = recorded_when(document.items, recorded) \
            if self._items is not None and text_key is not None else False
        if when is True:
            self._record = UnitRecord(text_key, loose_key)  # type: ignore[arg-type]
        elif when:
            self._record_if = when  # type: ignore[assignment]
        # How many units the stream has given: a spool that holds each at
        # its place once the stream is used up is the stream read again
        # (``_again_spool``).
        self._read = 0
        # Whether a unit read was left out of the spool (taken straight from
        # the stream), and whether one was left out unmarked. Recorded
        # ``always``, the hashes of the keys of each unit left out are
        # marked (a byte each, as the store's ``spilled_keys``): the spool then still
        # answers a question of the whole document by a key none of them
        # has, the stream read once.
        self._left_out = False
        self._left_unmarked = False
        # (A stream recorded answers from its record instead.)
        self._marks_left = recorded is not None and recorded.always and self._record is None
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
        # The units ``get_kept`` handed out lately, each with it prepared:
        # read back by their ids soon after, they are not prepared again.
        self._kept: dict[int, tuple[Data, Data]] = {}
        # The units ``get_kept`` took straight from the stream, by id, each
        # [unit, its place, whether handed out by its id since, it prepared]: asked for
        # next by their ids (a plural's forms, looked at before they are
        # written), they are handed out from here as if taken straight from
        # the stream. Once another unit is asked for, or anything is
        # spooled or looked up, those never handed out are spooled at their
        # places, and the others are let go as every unit taken straight
        # from the stream is: a stream in its original's order spools none.
        self._ahead: dict[str, list] = {}
        # Whether ``get_kept`` is reading the forms of one group.
        self._keeping = False
        # Told (id, unit) of each unit of a stream whose id holds "#" or ":"
        # (where a reader puts an id it met before), as the stream passes it.
        self.twin_seen: Callable[[str, Data], None] | None = None

    def __enter__(self) -> UnitProvider:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Release the stream and the spool; a second call does nothing."""
        items, self._items = self._items, None
        store = self._store
        spool = store.spool
        self._kept = {}
        self._ahead = {}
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
                self._keys.close()
                store.close()
            finally:
                try:
                    if again and again is not spool:
                        again.close()  # type: ignore[union-attr]
                finally:
                    if record is not None:
                        record.close()

    def _prepared(self, unit_id: str, unit: Data, prepared: Data | None = None) -> Data:
        kept = self._kept.get(id(unit)) if self._kept and prepared is None else None
        if kept is not None and kept[0] is unit:
            prepared = kept[1]
        elif prepared is None:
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

    def get_kept(self, unit_id: str, locale: str | None = None) -> Data | None:
        """``get``, the unit kept so that a later ``get`` of its id finds it
        again, though it came straight from a stream (kept aside until
        then, ``_ahead``), without handing it out. Asked only for the forms
        of a plural group placed otherwise than their ids' numbers, which
        are read before their turn."""
        self._keeping = True
        try:
            found = self.get(unit_id, locale)
        finally:
            self._keeping = False
        if found is None:
            return None
        passed = self._last_raw
        if passed is not None and passed[0] == unit_id:
            held = self._ahead.get(unit_id)
            if held is None or held[0] is not passed[1]:
                # Kept aside, not spooled, with it prepared: asked for next
                # by its id, it is handed out from there.
                self._last_raw = None
                if len(self._ahead) >= _AHEAD_MOST:
                    self._settle_ahead()
                self._ahead[unit_id] = [passed[1], self._raw_place, False, found]
            elif held[2]:
                return found
            else:
                self._last_raw = None  # looked at again: still aside, not yet taken from the stream
            # Only looked at: the next ``get`` of its id hands it out.
            self._last_id = ""
            return found
        unit = self.last_unprepared
        if unit is not found:
            # Prepared once: the same unit read again by its id (held as it
            # was read, in the window) is not prepared again.
            kept = self._kept
            if len(kept) >= _KEPT_PREPARED:
                kept.clear()
            kept[id(unit)] = (unit, found)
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
            if again is None or again is self._store.spool:
                return None  # a spool of the whole stream has no unit the look-up missed
            found = first_unit_of_id(again, unit_id)
            if found is None:
                return None
            self._last_place = (unit_id, found[0])
            return self._prepared(unit_id, found[1])
        except BaseException:
            self.close()
            raise

    def prepared_alone(self, unit: Data) -> Data:
        """``unit`` prepared as a unit handed out is, without handing it out."""
        return self._prepare(unit)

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
                self._spool_unit(*passed, place=self._raw_place)
            if self._ahead:
                self._settle_ahead()
            for raw in self._units_of_id(unit_id):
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
        if self._ahead:
            self._settle_ahead()
        if self._store.spool is None or self._text_key is None:
            return None
        return self._keys.held_key(unit_id)

    def untaken(self, unit_id: str) -> bool:
        """Whether the unit of ``unit_id`` last handed out (or, of a whole
        document, any of that id) is taken by no record yet."""
        if type(self._document) is BaseStructure:
            return unit_id not in self.taken
        last = self._last_place
        if last is None or last[0] != unit_id:
            return True
        taken = self._taken
        return last[1] >= len(taken) or not taken[last[1]]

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
            self._mark_taken(self._raw_place)
            if self._last_place == (unit_id, self._raw_place):
                return unit_id
        last = self._last_place
        if last is not None and last[0] == unit_id:
            self._mark_taken(last[1])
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
            last = self._last_place
            # Given back at its place: spooled there where the store does not hold it yet.
            place = None if last is None or last[0] != unit_id else last[1]
            if self._last_raw is not None and self._last_raw[0] == unit_id:
                self._last_raw = None  # spooled here, not again
                place = self._raw_place
            back = self._spool_unit(unit_id, given, place=place)
            self._mark_taken(back, 0)
            number = 2
            while self.get(twin_id := f"{unit_id}#{number}") is not None:
                twin = self.last_unprepared
                if self.untaken(twin_id) and text_key(twin) == key and accepts(twin):
                    return self.take(twin_id)
                if self._last_raw is not None and self._last_raw[0] == twin_id:
                    self._raw_asked = True  # left for the record it belongs to
                number += 1
            self._mark_taken(back)
            self._prepared(unit_id, given)
            self._last_place = (unit_id, back)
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
        for index in () if self._whole is None else self._whole.indexes():
            ids = index.get(key)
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
                whole = self._whole_index(text_key)
                ids = (whole.by_either if second else whole.by_text).get(key)
                if ids is None:
                    return None
                # ids[0]: where the units not yet taken start.
                taken = self.taken
                place, fresh = first_untaken(range(ids[0], len(ids)), lambda at: ids[at] in taken)
                ids[0] = place if fresh else len(ids)
                unit_id = ids[-1 if place is None else place]
                if fresh:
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
        if fresh is not None and fresh[0] == "whole":
            self._last_place = None
        # else the unit handed out (straight from the stream or spooled), fresh
        # or taken before, stays noted taken: its own id asked for next
        # finds it taken, as a whole document's.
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
                self._mark_taken(fresh[1], 0)
                if self._last_place is not None and self._last_place[1] == fresh[1]:
                    self._last_place = None
                if len(fresh) > 2 and self._key_from.get(fresh[2], 0) > fresh[1]:
                    self._key_from[fresh[2]] = fresh[1]  # its key's untaken copies start there again
            else:
                self._mark_taken(fresh[3], 0)
                if self._last_place == (fresh[1], fresh[3]):
                    self._last_place = None
                self._spool_unit(fresh[1], fresh[2], place=fresh[3])
        except BaseException:
            self.close()
            raise

    def _whole_index(self, text_key: Callable[[Data], Hashable]) -> WholeIndex:
        """A whole document's index, made when first asked."""
        if self._whole is None:
            self._whole = WholeIndex(self._document.data, text_key, self._loose_key)
        return self._whole

    # -- a second key: every unit of the document, looked at at once ----------------------

    def _whole_text_key(self) -> Callable[[Data], Hashable] | None:
        text_key = self._text_key
        if text_key is not None and type(self._document) is BaseStructure:
            self._whole_index(text_key)
        return text_key

    def _again_spool(self) -> SqliteSpool | None:
        """A stream's units read again from its start (``_read_again``), or
        None when it cannot be read again."""
        if self._ahead:
            self._settle_ahead()
        if self._again is None:
            if self._holds_whole_stream() and not self._left_out:
                # Every unit is in the spool, in the stream's order: the
                # stream is read once and each unit packed once.
                store = self._store
                if store.window:
                    store.spill()
                self._again, self._again_keys = store.spool, self._keys.spilled_keys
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
        whole = self._store.spool is not None and not self._left_unmarked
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
        return not self._left_out or not self._left_keys[hash(key) & (MARK_BYTES - 1)]  # type: ignore[index]

    def has_text(self, key_hash: int) -> bool | None:
        """Whether a unit of the document has a text key of this hash (None:
        a stream that cannot be read again, which cannot tell)."""
        if self._whole_text_key() is None:
            return False
        if type(self._document) is BaseStructure:
            return key_hash in self._whole.text_hashes  # type: ignore[union-attr]
        marks = self._stream_marks
        if marks and not key_marked(marks, key_hash):  # type: ignore[arg-type]
            return False
        again = self._again_spool()
        if again is None:
            return None
        if not self._again_keys[key_hash & (MARK_BYTES - 1)] or not self._again_text_marked(key_hash):
            return False
        return holds_key(again.connection, key_hash, "keyed")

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
        found = first_unit_of_id(again, unit_id)
        return (False, None) if found is None else (True, text_key(found[1]))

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
            whole = self._whole
            return whole_under(document.data, whole.by_text.get(key, ()),  # type: ignore[union-attr]
                               whole.by_loose.get(key, ()), start)
        if self._held_by_none(key):
            return iter(())
        if self._ahead:
            self._settle_ahead()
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
        store = self._store
        read_back, held_at = store.read_back, store.held  # each walk of a key's units unpacks them once
        for copy, unit_id, held, data in self._keys.under(key, hash(key), start, False, True):
            if copy == last:
                continue  # both of its keys of that hash
            last = copy
            unit = read_back(copy, held_at(copy) if data is None else data)  # type: ignore[arg-type]
            if held or text_key(unit) == key or loose_key is not None and loose_key(unit) == key:
                yield copy, copy, unit_id, unit

    def _again_under(self, again: SqliteSpool, key: Hashable, text_key: Callable[[Data], Hashable],
                     start: int) -> Iterator[tuple[int, Hashable, str, Data]]:
        loose_key = self._loose_key
        last = None
        hashed = hash(key)
        if not self._again_keys[hashed & (MARK_BYTES - 1)]:
            return
        for copy, unit_id, data in rows_of_hash(again.connection, hashed, True, start, False,
                                                 self._again_text_marked(hashed), "keyed"):
            if copy == last:
                continue  # both of its keys of that hash
            last = copy
            unit = unpickled(data)
            if text_key(unit) == key or loose_key is not None and loose_key(unit) == key:
                yield copy, copy, unit_id, unit

    def _again_text_marked(self, hashed: int) -> bool:
        """Whether a unit of the stream read again may have a text key of this hash."""
        marks = self._again_text_keys
        return marks is None or bool(marks[hashed & (MARK_BYTES - 1)])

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
        taken = self._taken
        return handle < len(taken) and bool(taken[handle])  # type: ignore[operator,index]

    def hand_out(self, handle: Hashable, unit_id: str, unit: Data) -> tuple[str, Data]:
        """(id, prepared unit) of the unit of ``handle``, noted taken."""
        try:
            if type(self._document) is BaseStructure:
                self.taken.add(unit_id)
            else:
                self._mark_taken(handle)  # type: ignore[arg-type]
                # Its own record, asking for it next by its id, finds it
                # taken, as a whole document's.
                self._last_place = (unit_id, handle)  # type: ignore[assignment]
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
        if type(self._document) is BaseStructure:
            taken = self.taken
            row, fresh = first_untaken(walk, lambda row: row[1] in taken)
        else:
            stream_taken = self._stream_taken
            row, fresh = first_untaken(walk, lambda row: stream_taken(row[1]))
        if not fresh:
            walk = None  # used up: a later question starts from the place again
        if row is not None:
            last = row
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
            self._spool_unit(*passed, *(last_keys if last_keys and passed[1] is self.last_unprepared else ()),
                             place=self._raw_place)
        if self._ahead:
            self._settle_ahead()
        store = self._store
        if store.spool is not None:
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
                    self._last_place = (found_id, self._read)
                    self._fresh = ("stream", found_id, unit, self._read)
                    self._mark_taken(self._read)
                    self._leave_out(found_id, unit, found_key, loose)
                    return found_id, self._prepared(found_id, unit)
                self._hold(found_id, unit, found_key, loose, self._read)
                if self._record is not None:
                    self._record.held(unit)
                if store.unpacked_bytes >= _MARK_AT and self._stream_marks is None:
                    self._mark_stream(text_key, key, second)
                    if self._held_by_none(key):
                        return None
        return self._last_of_key(key, text_key, second)

    def _held_by_none(self, key: Hashable) -> bool:
        """Whether no unit of the stream, read or not, has ``key`` as its
        text key or second key, told by the stream's marks (``_mark_stream``)."""
        marks = self._stream_marks
        return bool(marks) and not key_marked(marks, hash(key))  # type: ignore[arg-type]

    def _mark_stream(self, text_key: Callable[[Data], Hashable], key: Hashable, second: bool) -> None:
        """Marks the hashes of the text key and second key of every unit of
        the stream, read again from its start and let go at once: a
        look-up by a key none of them has then reads nothing ahead, and
        the units behind it keep coming straight from the stream, unspooled
        (where every record's own unit holds its source without its codes,
        each record asks for a key no unit has). Given up, and False, as
        soon as a unit has ``key``, the key the look-up that asks reads
        ahead for: a stream in another order than its original reads ahead
        far and finds its keys, and marks would tell it nothing (it reads
        again only up to that unit). False as well where the stream cannot
        be read again, or a unit's key cannot be made (the look-up reads
        ahead as before, and meets it there)."""
        read_again = getattr(self._document.items, "read_again", None)
        items = None if read_again is None else read_again()
        self._stream_marks = False
        if items is None:
            return
        marks = stream_key_marks(items, text_key, self._loose_key, self._cancellation, key, second)
        if marks is not None:
            self._stream_marks = marks

    def _last_of_key(self, key: Hashable, text_key: Callable[[Data], Hashable],
                     second: bool) -> tuple[str, Data] | None:
        """The stream's last unit of ``key``, every one taken, as a whole
        document finds it: a unit taken straight from the stream was never
        spooled, so the stream is read once more from its start into a
        spool of its own, by key, for this and every later such record;
        a stream that cannot be read again answers from its own spool."""
        if self._again is None and self._holds_whole_stream() and self._spool_holds(key):
            # Every unit of the key in the spool is taken: the last of them,
            # noted by its copy, so that its own id asked for next finds it
            # taken, as a whole document's.
            return self._spooled_of_key(key, text_key, 1, second)
        again = self._again_spool()
        if again is None:
            return None if self._store.spool is None else self._spooled_of_key(key, text_key, 1, second)
        loose_key = self._loose_key if second else None
        hashed = hash(key)
        if not self._again_keys[hashed & (MARK_BYTES - 1)]:
            return None  # no unit of the key's hash: not asked of the spool
        for copy, unit_id, data in rows_of_hash(again.connection, hashed, second, 0, True,
                                                 self._again_text_marked(hashed), "keyed"):
            unit = unpickled(data)
            if text_key(unit) == key or loose_key is not None and loose_key(unit) == key:
                found = unit_id, self._prepared(unit_id, unit)
                # Its own id asked for next finds it taken, as a whole document's.
                self._mark_taken(copy)
                self._last_place = (unit_id, copy)
                return found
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
                return record.finish(self._store, self._keys)
            except BaseException:
                record.close()
                raise
        read_again = getattr(self._document.items, "read_again", None)
        items = None if read_again is None else read_again()
        if items is None:
            return False
        record = UnitRecord(text_key, self._loose_key)
        try:
            for item in items:
                raise_if_cancelled(self._cancellation)
                record.add(check_extract_item(item))
            self._again_keys, self._again_text_keys = record.marks, record.text_marks
            return record.finish(self._store, self._keys)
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
        store, keys = self._store, self._keys
        hashed = hash(key)
        held = keys.keys.get(key)
        spilled = keys.spilled_keys[hashed & (MARK_BYTES - 1)]
        if not spilled and held is None:
            return None  # no unit of the key read ahead (the common question of a stream in another order)
        copies = self._taken
        if len(copies) <= store.last:
            copies = self._taken_now()
        if not spilled and type(held) is int and not taken and not copies[held]:
            # The one copy of the key read ahead, waiting in memory and
            # not taken (the common answer of a stream in another order).
            if second or keys.key_at(held) == key:
                unit_id, data = keys.id_at(held), store.held(held)
                copies[held] = 1
                self._fresh = ("copy", held)
                self._last_place = (unit_id, held)
                return unit_id, self._prepared(unit_id, unpickled(data))  # type: ignore[arg-type]
        starts = self._key_from
        start = 0 if taken else starts.get(hashed, 0)
        loose_key = self._loose_key if second else None
        # Where the copies all taken end, while no copy of another key of
        # the same hash (or, without ``second``, of this key as a second
        # key only) was met.
        passed: int | None = start
        for copy, unit_id, held, data in keys.under(key, hashed, start, bool(taken), second):
            if copies[copy] != taken:
                if passed is not None:
                    passed = copy + 1
                continue
            if held:
                # Held under this very key (as its text key, or as its second key).
                if not second and keys.key_at(copy) != key:
                    passed = None
                    continue
                unit = store.unit_at(copy)
            else:
                unit = unpickled(data)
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
            self._last_place = (unit_id, copy)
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

    def _from_stream(self, unit_id: str) -> Data | None:
        passed = self._last_raw
        if passed is not None:
            self._last_raw = None
            if self._raw_asked:
                self._spool_unit(*passed, place=self._raw_place)  # left by its record for the others
            elif self._left_unmarked:
                self._left_out = True  # ``_leave_out``, with nothing more to mark
            else:
                self._leave_out(*passed)
        self._last_place = None
        place = None if self._store.spool is None else self._keys.first_of_id(unit_id)
        if place is not None:
            self._last_place = (unit_id, place)
            return self._prepared(unit_id, self._store.unit_at(place))
        if self._ahead:
            held = self._ahead.get(unit_id)
            if held is not None:
                if not self._keeping:
                    held[2] = True
                self._last_raw = (unit_id, held[0])
                self._raw_place = held[1]
                self._last_place = (unit_id, held[1])
                self._raw_asked = False
                return self._prepared(unit_id, held[0], held[3])
            if not self._keeping:
                self._settle_ahead()
        for pair in self._rest:
            if pair[0] == unit_id:
                prepared = self._prepared(unit_id, pair[1])
                self._last_raw = pair  # (id, unit), as the stream gave it
                self._raw_place = place = self._read
                self._last_place = (unit_id, place)
                self._raw_asked = False
                return prepared
            found_id, unit = pair
            if self._ahead:
                self._settle_ahead()  # spooled before the units read after them
            # ``_spool_unit``, without its call for each unit read ahead.
            text_key, loose_key = self._text_key, self._loose_key
            if text_key is None:
                self._hold(found_id, unit, None, None, self._read)
            else:
                self._hold(found_id, unit, text_key(unit), None if loose_key is None else loose_key(unit),
                           self._read)
                if self._record is not None:
                    self._record.held(unit)
        return None

    def _stream_rest(self) -> Iterator[tuple[str, Data]]:
        """The units the stream has not yet given, each checked, the
        cancellation tested before each; once it is used up, the stream is
        released (the units it held wait in the spool)."""
        items = self._items
        if items is None:
            return
        add = None if self._record is None else self._record.add
        record_if, self._record_if = self._record_if, None
        cancellation = self._cancellation
        twin_seen = self.twin_seen
        for item in items:
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            self._read += 1
            # (``check_extract_item``, its common case written out: a test of every unit.)
            if type(item) is tuple and len(item) == 2 and type(item[0]) is str and type(item[1]) is Data:
                pair = item
            else:
                pair = check_extract_item(item)
            if twin_seen is not None and ("#" in pair[0] or ":" in pair[0]):
                twin_seen(*pair)
            if record_if is not None:
                if record_if(pair[1]):
                    self._record = UnitRecord(self._text_key, self._loose_key)  # type: ignore[arg-type]
                    add = self._record.add
                record_if = None
            if add is not None:
                add(pair)
            yield pair
        self._items = None
        close_iterator(items)

    def read_to_end(self) -> None:
        """Reads the rest of a stream once nothing more is asked of it,
        keeping nothing (neither spooled nor recorded): each unit passes
        ``twin_seen``. A whole document has no rest."""
        items = self._items
        if items is None:
            return
        twin_seen, cancellation = self.twin_seen, self._cancellation
        try:
            for item in items:
                if cancellation is not None:
                    raise_if_cancelled(cancellation)
                pair = check_extract_item(item)
                if twin_seen is not None and ("#" in pair[0] or ":" in pair[0]):
                    twin_seen(*pair)
        except BaseException:
            self.close()
            raise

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
            if self._store.spool is None:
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
            marks = self._left_keys = bytearray(MARK_BYTES)
        mask = MARK_BYTES - 1
        if key is not None:
            marks[hash(key) & mask] = 1
        if loose is not None:
            marks[hash(loose) & mask] = 1

    def _spool_unit(self, unit_id: str, unit: Data, key: Hashable = None, loose: Hashable = None,
                    place: int | None = None) -> int:
        """Spools ``unit``, read at ``place`` in the stream (the unit read
        last by default), as the copy of that number (``UnitStore.put``),
        under its keys (made here where the caller has not); gives its copy."""
        if self._ahead:
            held = self._ahead.get(unit_id)
            if held is not None and held[0] is unit:
                held[2] = False  # spooled at its place, with those kept aside
                return self._settle_ahead(unit)  # type: ignore[return-value]
            self._settle_ahead()
        if key is None and self._text_key is not None:
            key = self._text_key(unit)
            loose = None if self._loose_key is None else self._loose_key(unit)
        copy = self._hold(unit_id, unit, key, loose, self._read if place is None else place)
        if self._record is not None:
            self._record.held(unit)
        return copy

    def _hold(self, unit_id: str, unit: Data, key: Hashable, loose: Hashable, place: int) -> int:
        """``hold_unit`` in this stream's store and index; gives ``place``."""
        hold_unit(self._store, self._keys, unit_id, unit, key, loose, place)
        return place

    def _units_of_id(self, unit_id: str) -> Iterator[Data]:
        """Every unit held of ``unit_id``, in the stream's order."""
        if self._store.spool is None:
            return
        unit_at = self._store.unit_at
        for place in list(self._keys.places_of_id(unit_id)):
            yield unit_at(place)

    def _settle_ahead(self, unit: Data | None = None) -> int | None:
        """Spools the units ``get_kept`` kept aside that were not handed out
        by their ids since, at their places, and lets the others go (each
        was left as a unit taken straight from the stream, or is the one
        last handed out, left when the next one is); gives the copy of
        ``unit``, one of them, where it is spooled."""
        ahead, self._ahead = self._ahead, {}
        copy = None
        for unit_id, (held, place, handed, _) in ahead.items():
            if not handed:
                spooled = self._spool_unit(unit_id, held, place=place)
                if held is unit:
                    copy = spooled
        return copy

    def _store_opened(self) -> None:
        """The units left out before anything was spooled have their keys marked now."""
        waiting, self._left_waiting = self._left_waiting, None
        for left in waiting or ():
            self._leave_out("", left)

    def _taken_now(self) -> bytearray:
        """``_taken`` with a byte for every place the store has put a unit
        at, and some to spare for those it puts next."""
        taken = self._taken
        missing = self._store.last + 1 - len(taken)
        if missing > 0:
            taken.extend(bytes(missing + _TAKEN_AHEAD))
        return taken

    def _mark_taken(self, place: int, taken: int = 1) -> None:
        """Notes the stream's unit at ``place`` taken (``taken`` 0: given back)."""
        marks = self._taken
        if place >= len(marks):
            if not taken:
                return
            marks.extend(bytes(place + 1 - len(marks) + _TAKEN_AHEAD))
        marks[place] = taken
