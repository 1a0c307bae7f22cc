"""The unit provider: lookups over whole and streamed documents, and the text put in place."""

from __future__ import annotations

import pytest

from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TranslationStatus
from tesra.exporters.regen.provider import (
    UnitProvider, answers_locale, legacy_target_locale, replacement_and_status, replacement_for_unit,
    replacement_status, same_locale, unit_replacement,
)
from tesra.exporters.regen.unit_store import Recording


def base(data=None, **header):
    return BaseStructure(**{"source_locale": "en", "target_locale": None, "data": data or {}, **header})


def unit(source, target=None, **targets):
    return Data(source=source, target=target,
                targets={loc.replace("_", "-"): TargetData(text=t) for loc, t in targets.items()})


class Items:
    """A stream that records how far it was read and whether it was closed."""

    def __init__(self, pairs):
        self.pairs = list(pairs)
        self.read = 0
        self.closed = False

    def __iter__(self):
        return self

    def __next__(self):
        if self.read >= len(self.pairs):
            raise StopIteration
        self.read += 1
        return self.pairs[self.read - 1]

    def close(self):
        self.closed = True


def streamed(pairs):
    items = Items(pairs)
    return StreamingStructure(source_locale="en", target_locale=None, items=items), items


PAIRS = [(f"u{n}", unit(f"s{n}", f"t{n}")) for n in range(6)]


def test_whole_document_any_order_and_cache():
    document = base(dict(PAIRS))
    with UnitProvider(document, resolve_placeholders=True) as provider:
        assert [provider.get(i).target for i in ("u3", "u0", "u5")] == ["t3", "t0", "t5"]
        assert provider.get("missing") is None
        assert provider.get("u5") is document.data["u5"]  # untagged units are not copied
        assert provider.get("") is None  # a fresh id never hits the empty cache


def test_stream_in_order_reads_no_further_than_needed(spools):
    document, items = streamed(PAIRS)
    with UnitProvider(document, resolve_placeholders=True) as provider:
        assert provider.get("u0").target == "t0"
        assert provider.get("u0").target == "t0"  # served again without reading on
        assert items.read == 1
        assert provider.get("u1").target == "t1"
        assert items.read == 2 and spools() == []  # nothing spooled while in order
        assert provider.get("u3").target == "t3"  # u2 passed over waits in memory: no database yet
        assert items.read == 4 and spools() == []
        assert provider.get("u2").target == "t2"
    assert spools() == []
    assert items.closed


def test_units_read_ahead_past_the_window_wait_on_disk_until_the_provider_closes(spools, monkeypatch):
    from tesra.exporters.regen import unit_store

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", 1)
    document, items = streamed(PAIRS)
    with UnitProvider(document, resolve_placeholders=True) as provider:
        assert provider.get("u3").target == "t3"
        assert len(spools()) == 1
        assert [provider.get(i).target for i in ("u2", "u1", "u0")] == ["t2", "t1", "t0"]
    assert spools() == []


@pytest.mark.parametrize("asked", [
    ["u0", "missing", "u1", "u2", "u5"],       # an id the document lacks
    ["u2", "u0", "u1", "u3", "u4", "u5"],      # an id asked before its turn
    ["u1", "u1", "u5", "u2", "u3", "u4"],
])
def test_stream_miss_keeps_every_later_unit(asked, spools):
    document, items = streamed(PAIRS)
    with UnitProvider(document, resolve_placeholders=True) as provider:
        found = {unit_id: getattr(provider.get(unit_id), "target", None) for unit_id in asked}
    expected = {unit_id: (f"t{unit_id[1:]}" if unit_id != "missing" else None) for unit_id in asked}
    assert found == expected
    assert items.closed and spools() == []


def test_stream_repeated_id_serves_each_copy_in_turn(spools):
    document, _ = streamed([("a", unit("1", "x")), ("b", unit("2", "y")), ("a", unit("3", "z"))])
    with UnitProvider(document, resolve_placeholders=True) as provider:
        assert [provider.get(i).target for i in ("a", "b", "a")] == ["x", "y", "z"]


@pytest.mark.parametrize("order", [(0, 1, 2, 3), (3, 2, 1, 0), (2, 0, 3, 1)])
def test_find_copy_serves_the_copy_of_a_repeated_id_with_the_wanted_source(order, spools):
    copies = [("a", unit("one", "1")), ("b", unit("b", "B")), ("a", unit("two", "2")), ("a", unit("three", "3"))]
    document, items = streamed([copies[n] for n in order])
    with UnitProvider(document, resolve_placeholders=True) as provider:
        found = []
        for source in ("one", "two", "three", "one"):
            first = provider.get("a")
            if first.source != source:
                first = provider.find_copy("a", source)
            assert provider.last_source == source
            found.append(first.target)
        assert found == ["1", "2", "3", "1"]
        assert provider.find_copy("a", "four") is None
        assert provider.get("b").target == "B"
    assert items.closed and spools() == []
    with UnitProvider(base({"a": unit("one", "1")}), resolve_placeholders=True) as provider:
        assert provider.find_copy("a", "one") is None


FORMS = [("a[0]", unit("s0", "t0")), ("a[1]", unit("s1", "t1")), ("a[2]", unit("s2", "t2")),
         ("b", unit("s3", "t3")), ("c", unit("s4", "t4"))]


@pytest.mark.parametrize("kept,asked,spooled", [
    # A plural's forms looked at before it is written, then written: as if read in order.
    (["a[0]", "a[1]"], ["a[0]", "a[1]"], []),
    # Placed otherwise than their numbers, one form written twice.
    (["a[0]", "a[1]"], ["a[1]", "a[0]", "a[1]"], []),
    # A form looked at twice before the group is written.
    (["a[0]", "a[1]", "a[0]"], ["a[0]", "a[1]"], []),
    # A form looked at but not written waits for its id.
    (["a[0]", "a[1]", "a[2]"], ["a[0]", "a[1]"], ["a[2]"]),
    # A form passed over to reach another: the units wait in the stream's order.
    (["a[0]", "a[2]"], ["a[0]", "a[2]"], ["a[0]", "a[1]"]),
])
def test_units_looked_at_before_their_turn_are_spooled_only_where_not_handed_out(kept, asked, spooled,
                                                                                monkeypatch, spools):
    from tesra.exporters.regen import provider as module

    put, puts = module.UnitProvider._hold, []

    def counted(self, unit_id, *args):
        puts.append(unit_id)
        return put(self, unit_id, *args)

    monkeypatch.setattr(module.UnitProvider, "_hold", counted)
    targets = {unit_id: data.target for unit_id, data in FORMS}
    ids = [unit_id for unit_id, _ in FORMS]
    document, items = streamed(FORMS)
    with UnitProvider(document, resolve_placeholders=True, text_key=lambda unit: unit.source,
                      recorded=Recording()) as provider:
        assert [provider.get_kept(unit_id).target for unit_id in kept] == [targets[i] for i in kept]
        assert [provider.get(unit_id).target for unit_id in asked] == [targets[i] for i in asked]
        # The next entry's unit, read on from the stream.
        following = max(ids.index(unit_id) for unit_id in kept) + 1
        assert provider.get(ids[following]).target == targets[ids[following]] and items.read == following + 1
        assert puts == spooled
        # Each form not written is still found by its id; the others were let go as read.
        assert [getattr(provider.get(unit_id), "target", None) for unit_id in kept] == \
            [targets[i] if i in spooled else None for i in kept]


def test_units_kept_aside_and_never_asked_for_go_to_the_store_past_a_few(monkeypatch, spools):
    from tesra.exporters.regen import provider as module

    put, puts = module.UnitProvider._hold, []

    def counted(self, unit_id, *args):
        puts.append(unit_id)
        return put(self, unit_id, *args)

    monkeypatch.setattr(module.UnitProvider, "_hold", counted)
    monkeypatch.setattr(module, "_AHEAD_MOST", 4)
    document, _ = streamed(PAIRS)
    with UnitProvider(document, resolve_placeholders=True) as provider:
        assert [provider.get_kept(unit_id).target for unit_id, _ in PAIRS] == [f"t{n}" for n in range(6)]
        assert puts == ["u0", "u1", "u2", "u3"]
        assert [provider.get(unit_id).target for unit_id, _ in reversed(PAIRS)] == [f"t{n}" for n in range(5, -1, -1)]


class ReadableItems(Items):
    """A stream that can be read again from its start, counting the units read so."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.again = []

    def read_again(self):
        self.again.append(Items(self.pairs))
        return self.again[-1]


TEXTS = [("u0", unit("a", "A0")), ("u1", unit("b", "B")), ("u2", unit("a", "A2")), ("u3", unit("a", "A4"))]


def _read_ahead(provider, how):
    """Reads the stream ahead to its end (for a text or an id none of its
    units has), a unit taken straight from it or spooled out of turn as
    ``how`` says."""
    if how == "given back":
        assert provider.by_text("a")[0] == "u0"  # taken as read, not spooled
        fresh = provider.held_back()
        assert provider.get("missing") is None
        provider.give_back(fresh)  # spooled after the units read since
        return
    taken = {"last taken": "u3", "other taken": "u1"}.get(how, "u0")
    assert provider.get(taken) is not None
    if how != "spooled":
        provider.take(taken)
    assert provider.by_text("missing") is None


@pytest.mark.parametrize("how,readable,recorded,texts,again", [
    ("spooled", True, False, ["A0", "A2", "A4", "A4"], False),  # every unit spooled in order: not read again
    ("first taken", True, False, ["A2", "A4", "A4", "A4"], True),  # a unit never spooled: read again for it
    ("last taken", True, False, ["A0", "A2", "A4", "A4"], True),
    ("other taken", True, False, ["A0", "A2", "A4", "A4"], True),
    ("given back", True, False, ["A0", "A2", "A4", "A4"], True),  # a unit given back goes to its own place
    ("spooled", False, False, None, False),                       # a stream that cannot be read again tells nothing
    # The keys of a unit never spooled marked: read again only for a key it has.
    ("first taken", True, True, ["A2", "A4", "A4", "A4"], True),
    ("last taken", True, True, ["A0", "A2", "A4", "A4"], True),
    ("other taken", True, True, ["A0", "A2", "A4", "A4"], False),
    ("given back", True, True, ["A0", "A2", "A4", "A4"], True),
])
def test_a_stream_read_ahead_whole_answers_as_read_again(how, readable, recorded, texts, again, spools):
    items = (ReadableItems if readable else Items)(TEXTS)
    document = StreamingStructure(source_locale="en", target_locale=None, items=items)
    with UnitProvider(document, resolve_placeholders=True, text_key=lambda found: found.source,
                      recorded=Recording() if recorded else None) as provider:
        _read_ahead(provider, how)
        found = provider.units_under("a")
        assert (None if found is None else [row[2] for row in found]) == (["u0", "u2", "u3"] if readable else None)
        if readable:
            # Each unit of the text not taken, then the last one again.
            assert [provider.by_text("a")[1].target for _ in texts] == texts
            # Read again only where a unit was once taken straight from the stream.
            assert sum(again.read for again in items.again) == (len(TEXTS) if again else 0)
    assert spools() == []


def test_stream_bad_item_closes_stream():
    document, items = streamed([("a", unit("1")), ("b", "not a unit")])
    provider = UnitProvider(document, resolve_placeholders=True)
    with pytest.raises(TypeError):
        provider.get("b")
    assert items.closed
    provider.close()
    provider.close()


def test_provider_argument_types():
    with pytest.raises(TypeError):
        UnitProvider({}, resolve_placeholders=True)
    with pytest.raises(TypeError):
        UnitProvider(base(), resolve_placeholders=1)
    with UnitProvider(base(), resolve_placeholders=True) as provider, pytest.raises(TypeError):
        provider.get(1)


@pytest.mark.parametrize("locale,legacy,expected", [
    ("fr", None, "FR"),
    ("FR", None, "FR"),           # a locale code in another case names the same target
    ("de", None, "legacy"),       # single-locale document: the legacy text stands in
    ("de", "de", "legacy"),
    ("de", "fr", None),           # never another locale's text in this locale's slot
    ("de", "", None),             # the legacy text belongs to no known locale
    (None, None, "FR"),           # one target and no locale: that target
])
def test_replacement_for_unit(locale, legacy, expected):
    assert replacement_for_unit(unit("s", "legacy", fr="FR"), locale, legacy) == expected


@pytest.mark.parametrize("locale", ["fr", "FR", "fr-CA", "de", "pt", None])
@pytest.mark.parametrize("legacy", [None, "de", "fr", ""])
@pytest.mark.parametrize("held", [
    unit("s", "legacy", fr="FR"),
    unit("s", "legacy", fr_CA="CA", fr_BE="BE"),   # related ones only, that differ
    unit("s", "legacy", fr_CA="CA"),
    unit("s", "legacy", fr="FR", de="DE"),
    unit("s", "legacy"),
    unit("s", None, pt_BR="BR"),
    Data(source="s", target="legacy", status=TranslationStatus.DRAFT,
         targets={"fr": TargetData(text="FR", status=TranslationStatus.APPROVED)}),
], ids=["one", "related-differ", "extending", "two", "none", "no-legacy", "states"])
def test_a_translation_and_its_state_told_at_once_are_those_told_apart(held, locale, legacy):
    """The catalogue's regeneration asks for both at once, with the legacy
    text's answer to the locale worked out once for the file: the same
    translation and state as every other route asks for one by one."""
    allowed = locale is None or legacy is None or answers_locale(legacy, locale)
    assert replacement_and_status(held, locale, allowed) == (
        unit_replacement(held, locale, legacy), replacement_status(held, locale))


def test_replacement_edge_cases():
    assert replacement_for_unit(None, "fr") is None
    assert replacement_for_unit(unit("s", "legacy", fr="a", de="b"), None) == "legacy"
    with pytest.raises(TypeError):
        replacement_for_unit("x", "fr")


def test_locale_helpers():
    assert same_locale("de_de", "DE-de") and same_locale("de-DE", "de-de")
    assert not same_locale("de", "de-DE") and not same_locale(None, "de")
    assert legacy_target_locale(base(None, target_locale="fr")) == "fr"
    assert legacy_target_locale(base(None, target_locales=("fr",))) == "fr"
    assert legacy_target_locale(base(None, target_locales=("fr", "de"))) == ""
    assert legacy_target_locale(base()) is None


@pytest.mark.parametrize("recorded", [True, False])
def test_a_stream_not_to_be_read_again_answers_for_every_unit_when_recorded(recorded, spools):
    # u0 is taken straight from the stream by its id before the question;
    # the record still holds it, in the stream's order, beside the rest.
    pairs = [("u0", unit("same", "a")), ("u1", unit("other", "b")), ("u2", unit("same", "c"))]
    document, items = streamed(pairs)
    with UnitProvider(document, resolve_placeholders=True, text_key=lambda data: data.source,
                      recorded=Recording() if recorded else None) as provider:
        assert provider.get("u0").target == "a"
        under = provider.units_under("same")
        if not recorded:
            assert under is None  # cannot tell
            return
        assert [(unit_id, data.target) for _, _, unit_id, data in under] == [("u0", "a"), ("u2", "c")]
        assert items.read == 3 and provider.has_text(hash("other")) and provider.get("u1").target == "b"
    assert spools() == []


def test_a_recorded_stream_that_fails_leaves_no_spool(spools):
    def failing():
        yield "u0", unit("same", "a")
        raise OSError("the table went away")

    document = StreamingStructure(source_locale="en", target_locale=None, items=failing())
    with pytest.raises(OSError, match="went away"):
        with UnitProvider(document, resolve_placeholders=True, text_key=lambda data: data.source,
                          recorded=Recording()) as provider:
            provider.units_under("same")
    assert spools() == []


def test_a_key_no_unit_has_is_read_ahead_for_no_further_once_the_stream_s_keys_are_marked(monkeypatch, spools):
    # A look-up by a text no unit has (a source whose codes every
    # translation lost) that reads far ahead (here: one unit) has the keys of the whole
    # stream marked from the stream read again, and stops: later look-ups
    # by such a text read nothing, so the units behind keep coming
    # straight from the stream. One passed over by its record (not taken)
    # waits for the others as if read ahead.
    from tesra.exporters.regen import provider as module

    monkeypatch.setattr(module, "_MARK_AT", 1)
    items = ReadableItems([(f"u{n}", unit(f"s{n}", f"t{n}")) for n in range(8)])
    document = StreamingStructure(source_locale="en", target_locale=None, items=items)
    with UnitProvider(document, resolve_placeholders=True, text_key=lambda found: found.source) as provider:
        assert provider.get("u0").target == "t0"
        assert provider.by_text("missing") is None
        assert items.read == 2 and [again.read for again in items.again] == [8]
        assert provider.get("u1").target == "t1"  # read ahead before the marks
        provider.take("u1")
        assert provider.get("u2").target == "t2"
        assert provider.by_text("missing") is None and items.read == 3  # nothing read ahead
        assert provider.get("u3").target == "t3"  # u2, passed over by its record, is spooled on the way
        assert provider.by_text("missing") is None and items.read == 4
        provider.take("u3")
        assert provider.by_text("s2")[0] == "u2" and items.read == 4
        assert provider.by_text("s4")[0] == "u4" and items.read == 5  # a key a unit has is read ahead for
        assert provider.units_under("missing") is not None and list(provider.units_under("missing")) == []
        assert provider.has_text(hash("missing")) is False
        assert [again.read for again in items.again] == [8]
    assert spools() == []


def test_every_key_of_a_stream_stays_marked_where_many_share_a_byte_of_the_table(monkeypatch, spools):
    # A table small enough that every byte holds the bits of many keys: a
    # key marked must never clear the bits another key set before it, or
    # its unit reads as held by none and is never found.
    from tesra.exporters.regen import provider as module, unit_index

    monkeypatch.setattr(module, "_MARK_AT", 1)
    monkeypatch.setattr(unit_index, "_KEY_MARK_BITS", 1 << 10)
    count = 300
    items = ReadableItems([(f"u{n}", unit(f"s{n}", f"t{n}")) for n in range(count)])
    document = StreamingStructure(source_locale="en", target_locale=None, items=items)
    with UnitProvider(document, resolve_placeholders=True, text_key=lambda found: found.source) as provider:
        assert provider.get("u0").target == "t0"
        provider.take("u0")
        provider.by_text("missing")  # marks the stream's keys, read again
        assert items.again[0].read == count  # (then read ahead, where the table takes "missing" for a key it holds)
        found = [provider.by_text(f"s{n}") for n in reversed(range(1, count))]
        assert [None if pair is None else pair[0] for pair in found] == [f"u{n}" for n in reversed(range(1, count))]
    assert spools() == []


@pytest.mark.parametrize("asked, read_again, marked", [
    ("s7", 8, False),        # held further on: read again only up to it, and never marked
    ("missing", 12, True),   # held by none: the whole stream's keys marked
])
def test_a_look_up_that_reads_far_ahead_marks_the_stream_only_where_its_key_is_held_by_none(
        asked, read_again, marked, monkeypatch, spools):
    from tesra.exporters.regen import provider as module

    monkeypatch.setattr(module, "_MARK_AT", 1)
    items = ReadableItems([(f"u{n}", unit(f"s{n}", f"t{n}")) for n in range(12)])
    document = StreamingStructure(source_locale="en", target_locale=None, items=items)
    with UnitProvider(document, resolve_placeholders=True, text_key=lambda found: found.source) as provider:
        found = provider.by_text(asked)
        assert (found is None) == marked
        assert [again.read for again in items.again] == [read_again]
        assert bool(provider._stream_marks) == marked
        # Every unit is found all the same, by its text or by its id.
        assert [provider.by_text(f"s{n}")[1].target for n in range(12) if f"s{n}" != asked] == \
            [f"t{n}" for n in range(12) if f"s{n}" != asked]
    assert spools() == []
