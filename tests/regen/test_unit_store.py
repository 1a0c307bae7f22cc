"""The store of a stream's units: each packed as it is spooled and read back as it was."""

from __future__ import annotations

import pytest

from tesra.data.structure import Data, Plural, PluralCategory
from tesra.exporters.regen.unit_store import spool_pickler, unpickled

_PICKLED = 0x80


def _compact_extensions(unit):
    """The unit's plural form holding its extensions in the compact form a reader gives."""
    Plural._tesra_slot_readers_["extensions"].__self__.__set__(unit.plural, (("gettext_index",), "1"))
    return unit


@pytest.mark.parametrize(("unit", "plain"), [
    (Data(source="Open", target="Ouvrir"), True),
    (Data(source="%d file", target="%d fichiers", plural=Plural("%d files", category=PluralCategory.OTHER)), True),
    (_compact_extensions(Data(source="%d file", plural=Plural("%d files", 2, PluralCategory.FEW))), True),
    (Data(source="%d file", plural=Plural("%d files", extensions={"gettext_index": "1"})), True),
    # Extensions of other values than text: pickled.
    (Data(source="%d file", plural=Plural("%d files", extensions={"gettext_index": 1})), False),
], ids=["plain", "plural", "plural-compact-extensions", "plural-extensions", "plural-other-extensions"])
def test_a_unit_is_packed_as_plain_values_where_it_holds_only_them_and_read_back_as_it_was(unit, plain):
    packed = spool_pickler()(unit)
    assert (packed[0] != _PICKLED) == plain
    back = unpickled(packed)
    assert back == unit
    assert back.plural == unit.plural and type(back.plural) is type(unit.plural)
    if unit.plural is not None:
        assert type(back.plural.category) is type(unit.plural.category)


def _record_rows(record, store):
    spool = record.finish(store)
    try:
        rows = spool.connection.execute("SELECT copy, id, unit, key, loose FROM units ORDER BY copy").fetchall()
        return [(copy, unit_id, unpickled(unit), key, loose) for copy, unit_id, unit, key, loose in rows]
    finally:
        spool.close()


@pytest.mark.parametrize("runs_in_memory", [8192, 1], ids=["runs-in-memory", "runs-written"])
def test_a_record_takes_the_units_the_store_holds_from_it_as_if_it_had_packed_them(monkeypatch, runs_in_memory):
    from tesra.exporters.regen import unit_store
    from tesra.exporters.regen.unit_store import UnitRecord, UnitStore

    monkeypatch.setattr(unit_store, "_HELD_RUNS", runs_in_memory)
    monkeypatch.setattr(unit_store, "_RECORD_BATCH", 4)  # several batches, each with its runs

    units = [(f"u{n}", Data(source=f"Text {n % 4}", target=f"Texte {n}")) for n in range(1, 13)]
    keys = (lambda unit: unit.source, lambda unit: unit.source.upper())
    packed, record, store = UnitRecord(*keys), UnitRecord(*keys), UnitStore(lambda: None)
    try:
        for place, (unit_id, unit) in enumerate(units, 1):
            packed.add((unit_id, unit))
            record.add((unit_id, unit))
            if place in (2, 9):
                continue  # taken straight from the stream: the record packs it
            record.held(unit, store.put(unit_id, unit, unit.source, unit.source.upper(), place))
            if place == 3:
                # Unit 2 given back out of turn: the store's later copies run one ahead of the stream.
                record.held(units[1][1], store.put(*units[1], units[1][1].source, units[1][1].source.upper(), 2))
            if place == 6:
                store.spill()  # the first ones are in the store's database, the later in its window
        assert not store.in_order
        assert _record_rows(record, store) == _record_rows(packed, store)
        assert record.marks == packed.marks and record.text_marks == packed.text_marks
    finally:
        for each in (packed, record, store):
            each.close()
