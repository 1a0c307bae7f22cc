"""The store of a stream's units: each packed as it is spooled and read back as it was."""

from __future__ import annotations

import pytest

from tesra._tesra_native import _pack_unit, _unpack_unit
from tesra.data.structure import Data, Meta, Plural, PluralCategory, TargetData, TranslationStatus
from tesra.exporters.regen.unit_store import _plain_bytes, _plain_unit, spool_pickler, unpickled

# The first byte of a packed unit names the packer that took it.
_PACKERS = {0x01: "engine", 0x80: "pickle"}


def _with_slot(record, name, value):
    """The record with ``value`` stored straight in the slot of field ``name``,
    as a reader stores a compact form or a look a made field."""
    type(record)._tesra_slot_readers_[name].__self__.__set__(record, value)
    return record


def _raw(value):
    """A value as its slots stand, through records, tuples and dicts: a lazy
    field not made stays None, a compact form a tuple."""
    readers = getattr(type(value), "_tesra_slot_readers_", None)
    if readers is not None:
        return type(value), tuple(_raw(read(value)) for read in readers.values())
    if type(value) is tuple:
        return tuple(map(_raw, value))
    if type(value) is dict:
        return {key: _raw(item) for key, item in value.items()}
    return type(value), value


def _raw_as_spooled(unit, packer):
    """The unit's slots as its read back is to hold them: translations that a
    look made a mapping back in their compact form, except when pickled."""
    cls, slots = _raw(unit)
    targets = Data._tesra_slot_readers_["targets"](unit)
    if packer != "pickle" and type(targets) is dict and targets:
        at = list(Data._tesra_slot_readers_).index("targets")
        slots = (*slots[:at], _raw((tuple(targets), *targets.values())), *slots[at + 1:])
    return cls, slots


class _Text(str):
    pass


@pytest.mark.parametrize(("unit", "packer"), [
    (Data(source="Open", target="Ouvrir"), "engine"),
    (Data(source="Open", target="Ouvrir", status=TranslationStatus.APPROVED, comments=[]), "engine"),
    (Data(source="%d file", target="%d fichiers", plural=Plural("%d files", category=PluralCategory.OTHER)), "engine"),
    (Data(source="%d file", plural=_with_slot(Plural("%d files", 2, PluralCategory.FEW), "extensions",
                                              (("gettext_index",), "1"))), "engine"),
    (Data(source="%d file", plural=Plural("%d files", -3, extensions={"gettext_index": "1"})), "engine"),
    # Translations a look made into a mapping: packed in their compact form all the same.
    (Data(source="Open", targets={"fr": TargetData(text="Ouvrir"),
                                  "de": TargetData(text="Öffnen", status=TranslationStatus.TRANSLATED)}), "engine"),
    (_with_slot(Data(source="Open"), "targets", (("fr", "ja"), TargetData(text="Ouvrir"),
                                                 TargetData(text="開く", extensions={"state": "final"}))), "engine"),
    (Data(source="Open", targets={}), "engine"),
    (Data(source="Open 😀", extensions={"unit_id": "u1", "note": ""}), "engine"),
    (_with_slot(Data(source="Open"), "extensions", (("unit_id",), "u1")), "engine"),
    # What the engine leaves to the host: a subclass of str, a lone
    # surrogate, a translation holding more than text, a made record.
    (Data(source=_Text("Open")), "pickle"),
    (Data(source="Open \ud800"), "plain"),
    (Data(source="Open", targets={"fr": TargetData(text="Ouvrir", comments=[])}), "plain"),
    (_with_slot(Data(source="Open"), "meta", Meta(usage_count=2)), "pickle"),
    # Extensions of other values than text: pickled.
    (Data(source="%d file", plural=Plural("%d files", extensions={"gettext_index": 1})), "pickle"),
], ids=["no-targets", "status-and-comments-made", "plural", "plural-compact-extensions", "plural-extensions",
        "targets-as-a-mapping", "targets-compact", "targets-made-empty", "extensions", "extensions-compact",
        "str-subclass", "lone-surrogate", "target-comments-made", "meta", "plural-other-extensions"])
def test_a_unit_is_packed_by_the_first_packer_that_takes_it_and_read_back_as_it_was(unit, packer):
    expected = _raw_as_spooled(unit, packer)  # before any look makes a lazy field
    packed = spool_pickler()(unit)
    assert _PACKERS.get(packed[0], "plain") == packer
    back = unpickled(packed)
    assert _raw(back) == expected
    if packer == "engine" and (plain := _plain_bytes(unit)) is not None:
        assert _raw(back) == _raw(_plain_unit(plain))  # as the host's own plain round trip gives it
    assert back == unit
    assert back.plural == unit.plural and type(back.plural) is type(unit.plural)
    if unit.plural is not None:
        assert type(back.plural.category) is type(unit.plural.category)


def _packed_by_the_engine():
    unit = Data(source="Öffnen", targets={"fr": TargetData(text="Ouvrir", status=TranslationStatus.TRANSLATED)},
                plural=Plural("%d files", 2, PluralCategory.FEW), extensions={"unit_id": "u1"})
    return _pack_unit(unit)


def _replaced(data, old, new):
    assert data.count(old) == 1
    return data.replace(old, new)


@pytest.mark.parametrize("damage", [
    lambda data: data[:1],
    lambda data: data[:4],
    lambda data: data[:len(data) // 2],
    lambda data: data[:-1],
    lambda data: data + b"\x00",
    lambda data: b"\x02" + data[1:],
    lambda data: _replaced(data, "Öffnen".encode(), b"\xff" * 8),  # not UTF-8
    lambda data: _replaced(data, b"\x05\x06", b"\x05\x63"),  # no such state
    lambda data: _replaced(data, b"\x09\x04", b"\x09\x63"),  # no such plural category
    lambda data: _replaced(data, b"\x05\x06", b"\x01\x06"),  # text where the state goes
], ids=["mark-only", "in-a-text", "halfway", "last-byte", "trailing-byte", "another-mark", "bad-text",
        "bad-state", "bad-category", "text-for-state"])
def test_bytes_the_engine_did_not_pack_are_refused_with_a_value_error(damage):
    with pytest.raises(ValueError):
        _unpack_unit(damage(_packed_by_the_engine()))


def _record_rows(record, store, keys):
    spool = record.finish(store, keys)
    try:
        rows = spool.connection.execute("SELECT copy, id, unit, key, loose FROM units ORDER BY copy").fetchall()
        return [(copy, unit_id, unpickled(unit), key, loose) for copy, unit_id, unit, key, loose in rows]
    finally:
        spool.close()


@pytest.mark.parametrize("runs_in_memory", [8192, 1], ids=["runs-in-memory", "runs-written"])
def test_a_record_takes_the_units_the_store_holds_from_it_as_if_it_had_packed_them(monkeypatch, runs_in_memory):
    from tesra.exporters.regen import unit_store
    from tesra.exporters.regen.provider import hold_unit, stream_holds
    from tesra.exporters.regen.unit_store import UnitRecord

    monkeypatch.setattr(unit_store, "_HELD_RUNS", runs_in_memory)
    monkeypatch.setattr(unit_store, "_RECORD_BATCH", 4)  # several batches, each with its runs

    units = [(f"u{n}", Data(source=f"Text {n % 4}", target=f"Texte {n}")) for n in range(1, 13)]
    keys = (lambda unit: unit.source, lambda unit: unit.source.upper())
    packed, record, (store, index) = UnitRecord(*keys), UnitRecord(*keys), stream_holds()

    def put(unit_id, unit, place):
        hold_unit(store, index, unit_id, unit, unit.source, unit.source.upper(), place)
        record.held(unit)

    try:
        for place, (unit_id, unit) in enumerate(units, 1):
            packed.add((unit_id, unit))
            record.add((unit_id, unit))
            if place in (2, 9):
                continue  # taken straight from the stream: the record packs it
            put(unit_id, unit, place)
            if place == 3:
                # Unit 2 given back after unit 3: held at its own place all the same.
                put(*units[1], 2)
            if place == 6:
                store.spill()  # the first ones are in the store's database, the later in its window
        assert [place for place, _ in store.packed_rows(1, 12)] == [place for place in range(1, 13) if place != 9]
        assert _record_rows(record, store, index) == _record_rows(packed, store, index)
        assert record.marks == packed.marks and record.text_marks == packed.text_marks
    finally:
        for each in (packed, record, index, store):
            each.close()


@pytest.mark.parametrize("held", ["as-read", "packed", "written"])
def test_a_unit_read_back_is_unpacked_once_while_recent_and_the_recent_stay_bounded(monkeypatch, held):
    from tesra.exporters.regen import unit_store
    from tesra.exporters.regen.provider import hold_unit, stream_holds

    monkeypatch.setattr(unit_store, "_READ_BACK_UNITS", 4)
    unpacked = []
    monkeypatch.setattr(unit_store, "unpickled", lambda data: unpacked.append(data) or unpickled(data))
    units = [Data(source=f"Text {n % 3}", target=f"Texte {n}") for n in range(12)]
    store, index = stream_holds()
    try:
        for place, unit in enumerate(units, 1):
            hold_unit(store, index, f"u{place}", unit, unit.source, None, place)
        if held == "packed":
            store._make_room()
        elif held == "written":
            store.spill()

        def walk(key):
            return [(place, store.read_back(place, store.held(place) if data is None else data))
                    for place, _, _, data in index.under(key, hash(key), 0, False, False)]

        first = walk("Text 1")
        assert [unit for _, unit in first] == units[1::3]
        again = walk("Text 1")
        assert [id(unit) for _, unit in again] == [id(unit) for _, unit in first]  # kept, not unpacked again
        assert len(unpacked) == (0 if held == "as-read" else 4)
        # Another key's walk pushes the oldest out; they come back as they were.
        assert [unit for _, unit in walk("Text 2")] == units[2::3]
        assert len(store._recent) <= 4 and len(store._recent_order) == len(store._recent)
        assert [unit for _, unit in walk("Text 1")] == units[1::3]
    finally:
        index.close()
        store.close()


def _told_apart_by_references(messages: int) -> tuple[str, str]:
    """A catalogue of messages each in 2 to 5 contexts, and its translation
    as a tool that keeps references but no context writes it (one
    translation for each context)."""
    entries = [(f"ctx {k}", f"Message {g}", f"Message {g} ({k})") for g in range(messages) for k in range(2 + g % 4)]
    catalogue = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n' + "".join(
        f'\n#: src/m.py:{n}\nmsgctxt "{context}"\nmsgid "{message}"\nmsgstr ""\n'
        for n, (context, message, _) in enumerate(entries))
    units = "".join(
        f'<trans-unit id="{n + 3}"><source>{message}</source><target state="translated">{text}</target>'
        '<context-group name="po-reference" purpose="location"><context context-type="sourcefile">src/m.py'
        f'</context><context context-type="linenumber">{n}</context></context-group></trans-unit>'
        for n, (_, message, text) in enumerate(entries))
    xliff = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
             'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="po" '
             f'source-language="en" target-language="fr"><body>{units}</body></file></xliff>\n')
    return catalogue, xliff


@pytest.mark.parametrize("window", [256 << 10, 16 << 10], ids=["packed", "written"])
def test_a_stream_read_past_its_window_unpacks_each_unit_once_however_often_its_key_is_walked(
        tmp_path, monkeypatch, window):
    """Entries told apart by references walk their message's units several
    times (what they say, their languages, their references): past the
    window's budget, each walk unpacking them again cost a stream several
    times what the same units held in memory did."""
    import tesra
    from tesra.exporters.regen import provider, unit_store
    from tesra.parse.write import regen

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", window)
    spilled = []
    spill = unit_store.UnitStore.spill
    monkeypatch.setattr(unit_store.UnitStore, "spill", lambda self, *older: spilled.append(1) or spill(self, *older))
    unpacked = []

    def counted(data):
        if type(data) is bytes:
            unpacked.append(1)
        return unpickled(data)

    monkeypatch.setattr(unit_store, "unpickled", counted)
    monkeypatch.setattr(provider, "unpickled", counted)
    catalogue, xliff = _told_apart_by_references(40)
    original, translation = tmp_path / "fr.po", tmp_path / "fr.xlf"
    original.write_text(catalogue, encoding="utf-8")
    translation.write_text(xliff, encoding="utf-8")
    regen.po(tesra.parse.file(str(translation)), str(original), str(tmp_path / "whole.po"))
    regen.po(tesra.stream.file(str(translation)), str(original), str(tmp_path / "streamed.po"))
    written = (tmp_path / "streamed.po").read_text(encoding="utf-8")
    assert written == (tmp_path / "whole.po").read_text(encoding="utf-8")
    assert 'msgctxt "ctx 3"\nmsgid "Message 3"\nmsgstr "Message 3 (3)"' in written
    units = xliff.count("<trans-unit ")
    assert bool(spilled) == (window < 64 << 10)
    assert 0 < len(unpacked) <= units


def test_a_window_that_fills_writes_its_older_half_and_every_unit_is_found_at_its_place(monkeypatch):
    """Where the window fills, its older units go to the database and the
    newer stay in memory: each id and key still finds every unit it was
    held under, in the stream's order, across both."""
    from tesra.exporters.regen import unit_store
    from tesra.exporters.regen.provider import hold_unit, stream_holds

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", 48 << 10)
    store, keys = stream_holds()
    try:
        units = {}
        for place in range(1, 121):
            # Ids and keys each held several times, some units with a second key.
            unit_id, key = f"id{place % 7}", f"Text {place % 5}"
            loose = f"loose {place % 3}" if place % 4 == 0 else None
            units[place] = (unit_id, key, loose, Data(source=f"{key} {place}" * 20, target=f"Texte {place}"))
            hold_unit(store, keys, unit_id, units[place][3], key, loose, place)
        # Some units in the database, the most recent ones still in memory.
        assert 1 < store.window_base <= 120 and keys.base == store.window_base
        for place, (unit_id, key, loose, unit) in units.items():
            assert store.unit_at(place) == unit
        for unit_id in {held[0] for held in units.values()}:
            expected = [place for place, held in units.items() if held[0] == unit_id]
            assert list(keys.places_of_id(unit_id)) == expected
            assert keys.first_of_id(unit_id) == expected[0]
        for key in {held[1] for held in units.values()} | {held[2] for held in units.values()} - {None}:
            expected = [place for place, held in units.items() if key in held[1:3]]
            found = [place for place, *_ in keys.under(key, hash(key), 0, False, True)]
            # A unit of the database comes by the key's hash: compared by its key as the look-up does.
            assert [place for place in found if key in units[place][1:3]] == expected
            assert [place for place, *_ in keys.under(key, hash(key), 0, True, True)
                    if key in units[place][1:3]] == expected[::-1]
    finally:
        store.close()
        keys.close()
