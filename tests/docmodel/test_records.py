import copy
import inspect
import dataclasses
import pickle
import sys
import threading

import pytest

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    ConversionStats,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.core.records import FRESH, field_reader, record, stored
from typing import Any  # noqa: F401 - named by an annotation test

from tesra.data.tag_types import TieData, TieType

FIELDS = {
    Plural: ["variant", "count", "category", "extensions"],
    Meta: ["usage_count", "last_used", "first_used", "created", "updated", "max_length",
           "min_length", "extensions"],
    Origin: ["system", "project", "creator_id", "extensions"],
    Comment: ["context", "timestamp", "origin", "context_key", "extensions"],
    TextPart: ["value"],
    CodePart: ["ref"],
    Tags: ["source_tag_map", "target_tag_map", "source_parts", "target_parts"],
    TargetTags: ["tag_map", "parts"],
    TargetData: ["text", "status", "tags", "plural", "meta", "comments", "extensions"],
    AdjacentContext: ["unit_id", "source", "target", "extensions"],
    Data: ["source", "target", "targets", "plural", "tags", "meta", "status", "comments",
           "previous_context", "next_context", "extensions"],
    ConversionStats: ["units_read", "units_written", "input_bytes", "output_bytes", "seconds"],
    TieData: ["id", "type", "attributes", "attribute_data", "position", "order", "pair_id",
              "original_name", "original_text"],
    BaseStructure: ["source_locale", "target_locale", "data", "target_locales", "format_version",
                    "export_origin", "export_timestamp", "source_language", "target_language",
                    "target_languages", "extensions"],
    StreamingStructure: ["source_locale", "target_locale", "items", "target_locales",
                         "format_version", "export_origin", "export_timestamp",
                         "source_language", "target_language", "target_languages", "extensions"],
}


def full_unit() -> Data:
    tie = TieData("1", TieType.B_OPEN, {"class": "x"}, "xmlns:a='u'", 3, 1, "p1", "bpt", "<b>")
    target = TargetData(
        "Salut", TranslationStatus.TRANSLATED, TargetTags({"1": tie}, [CodePart("1"), TextPart("Salut")]),
        Plural("1", 2, PluralCategory.FEW), Meta(1, "t"), [Comment("c", origin=Origin("sys"))], {"k": "v"},
    )
    return Data(
        "Hello", "Bonjour", {"fr": target}, None, Tags({"1": tie}, {}, [TextPart("Hello")], []),
        Meta(max_length=10), TranslationStatus.REVIEWED, [Comment("note", "2024", None, "key")],
        AdjacentContext("u0", "before"), None, {"domain": "ui"},
    )


@pytest.mark.parametrize("cls", list(FIELDS), ids=lambda c: c.__name__)
def test_dataclass_fields_in_order_and_final(cls):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == FIELDS[cls]
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_data_defaults_are_fresh_and_complete():
    a, b = Data("x"), Data("x")
    assert (a.target, a.plural, a.tags, a.previous_context, a.next_context) == (None,) * 5
    assert a.status is TranslationStatus.UNKNOWN and a.meta == Meta()
    assert a.targets is not b.targets and a.comments is not b.comments
    assert a.meta is not b.meta and a.extensions is not b.extensions
    a.targets["fr"] = TargetData("y")
    assert b.targets == {}
    assert a != b
    assert Data("x") == Data("x")
    b.comments.append(Comment("c"))
    assert Data("x") != b
    t = TargetData()
    assert t.text is None and t.status is TranslationStatus.UNKNOWN and t.meta == Meta()
    assert TargetData().meta is not TargetData().meta


def test_keyword_and_positional_construction_agree():
    assert Data("s", "t", status=TranslationStatus.NEW) == Data(
        source="s", target="t", status=TranslationStatus.NEW
    )
    with pytest.raises(TypeError):
        Data()
    with pytest.raises(TypeError):
        Data("s", bogus=1)
    with pytest.raises(TypeError):
        ConversionStats(1, 2, 3, 4)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Data(1), "str object expected; got int"),
        (lambda: Data("s", target=b"t"), "str or None object expected; got bytes"),
        (lambda: Data("s", status="translated"), "tesra.data.structure.TranslationStatus object expected; got str"),
        (lambda: Data("s", meta=None), "tesra.data.structure.Meta object expected; got NoneType"),
        (lambda: Data("s", targets=[]), "dict object expected; got list"),
        (lambda: Data("s", comments=()), "list object expected; got tuple"),
        (lambda: Data("s", tags=TargetTags()), "tesra.data.structure.Tags or None object expected; got TargetTags"),
        (lambda: Plural("0", category="few"), "tesra.data.structure.PluralCategory or None object expected; got str"),
        (lambda: Meta(usage_count="3"), "int or None object expected; got str"),
        (lambda: TieData("1", "b.open"), "tesra.data.tag_types.TieType object expected; got str"),
        (lambda: TieData("1", TieType.BR, attribute_data=None), "str object expected; got NoneType"),
        (lambda: TieData("1", TieType.BR, position=1.0), "int object expected; got float"),
        (lambda: ConversionStats(1, 1, 1, 1, "3"), "float object expected; got str"),
        (lambda: BaseStructure("en", None, {}, ["de"]), "tuple object expected; got list"),
    ],
)
def test_constructor_type_errors(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == message


def test_assignment_is_checked_and_keeps_old_value():
    unit = Data("s")
    with pytest.raises(TypeError, match="TranslationStatus object expected; got str"):
        unit.status = "new"
    assert unit.status is TranslationStatus.UNKNOWN
    with pytest.raises(TypeError):
        unit.meta = None
    unit.tags = None
    unit.status = TranslationStatus.APPROVED
    assert unit.status is TranslationStatus.APPROVED
    with pytest.raises(AttributeError):
        unit.unit_id = "x"
    with pytest.raises(AttributeError, match="^'Data' object attribute 'status' cannot be deleted$"):
        del unit.status
    with pytest.raises(AttributeError):
        unit.__class__ = TargetData


def test_float_field_converts_numbers_only():
    stats = ConversionStats(1, 2, 3, 4, 3)
    assert type(stats.seconds) is float and stats.seconds == 3.0
    stats.seconds = True
    assert stats.seconds == 1.0 and type(stats.seconds) is float


def test_subclasses_of_builtin_types_are_accepted():
    class Text(str):
        pass

    assert Data(Text("s")).source == "s"
    assert Data(TranslationStatus.NEW).source == "new"  # members are text


def test_tie_data_defaults_and_equality():
    tie = TieData("1", TieType.BR)
    assert (tie.attributes, tie.attribute_data, tie.position, tie.order) == ({}, "", 0, 0)
    assert (tie.pair_id, tie.original_name, tie.original_text) == (None, None, None)
    other = TieData("1", TieType.BR)
    assert tie == other
    other.order = 1
    assert tie != other


def test_record_never_equals_other_class():
    assert TextPart("x") != CodePart("x")
    assert Origin() != AdjacentContext()
    assert TextPart("x") != "x"


def test_repr_lists_fields_in_order():
    assert repr(Plural("0")) == "Plural(variant='0', count=None, category=None, extensions={})"


@pytest.mark.parametrize(
    "clone",
    [copy.deepcopy, lambda u: pickle.loads(pickle.dumps(u)), lambda u: pickle.loads(pickle.dumps(u, 0))],
    ids=["deepcopy", "pickle", "pickle-protocol-0"],
)
def test_deep_copies_are_equal_and_share_nothing(clone):
    unit = full_unit()
    twin = clone(unit)
    assert twin == unit
    assert twin.targets is not unit.targets
    assert twin.targets["fr"].tags.tag_map["1"] is not unit.targets["fr"].tags.tag_map["1"]
    assert twin.meta is not unit.meta and twin.comments[0] is not unit.comments[0]
    assert twin.status is TranslationStatus.REVIEWED  # enum members stay singletons


def test_fresh_defaults_are_made_on_first_read_and_kept():
    unit = Data("s")
    assert unit == Data("s", None, {}, None, None, Meta(), TranslationStatus.UNKNOWN, [], None, None, {})
    unit.comments.append(Comment("c"))
    unit.meta.extensions["k"] = "v"
    assert unit.comments == [Comment("c")] and unit.meta.extensions == {"k": "v"}
    assert unit.targets is unit.targets and unit != Data("s")
    # Copies of a record whose defaults were never read are equal and lazy too.
    for clone in (copy.copy, copy.deepcopy, lambda u: pickle.loads(pickle.dumps(u))):
        assert clone(Data("s")) == Data("s")
    twin = copy.copy(unit)
    assert twin.meta is unit.meta and twin.extensions is unit.extensions


def _compact_unit():
    unit = Data("s")
    object.__setattr__(unit, "extensions", (("unit_id",), "7"))  # as a reader's builder stores them
    object.__setattr__(unit, "comments", ("n", "t", "me"))
    return unit


@pytest.mark.parametrize("made", [lambda: Data("s"), _compact_unit], ids=["fresh", "compact"])
def test_fresh_default_first_read_from_many_threads_gives_one_object(made):
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        units = [made() for _ in range(300)]
        before = [(len(unit.comments), len(unit.extensions)) for unit in map(copy.deepcopy, units)]
        barrier = threading.Barrier(8)

        def add(mark):
            barrier.wait()
            for unit in units:
                unit.comments.append(mark)
                unit.meta.extensions[str(mark)] = "v"
                unit.extensions[str(mark)] = "v"

        threads = [threading.Thread(target=add, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    for unit, (comments, extensions) in zip(units, before):
        assert sorted(unit.comments[comments:]) == list(range(8)) and len(unit.meta.extensions) == 8
        assert len(unit.comments) == comments + 8 and len(unit.extensions) == extensions + 8


# (field, compact form put into the slot, the value it stands for)
COMPACT = [
    ("extensions", (("unit_id", "k"), "7", "v"), {"unit_id": "7", "k": "v"}),
    ("comments", ("", "2024", "me"), [Comment("", "2024", Origin(creator_id="me"))]),
    ("comments", ("n", None, None, "p"), [Comment("n", None, Origin(project="p"))]),
    ("comments", ("n", "t", None), [Comment("n", "t")]),
]


@pytest.mark.parametrize("name, form, value", COMPACT)
def test_compact_forms_stand_for_their_value(name, form, value):
    def compact():
        unit = Data("s")
        object.__setattr__(unit, name, form)  # as a reader's builder stores it
        return unit

    expected = Data("s", **{name: copy.deepcopy(value)})
    unit = compact()
    assert unit == expected and repr(unit) == repr(expected)
    for clone in (copy.deepcopy, lambda u: pickle.loads(pickle.dumps(u))):
        assert clone(unit) == expected
    assert stored(unit, name) == value and field_reader(Data, name)(unit) == value
    assert type(Data._tesra_slot_readers_[name](unit)) is tuple  # looking made nothing
    first = getattr(unit, name)
    assert first == value and getattr(unit, name) is first  # the first read keeps what it made
    with pytest.raises(TypeError):
        setattr(compact(), name, form)  # a tuple is never a value of the field


def test_compact_form_only_for_lazy_fields():
    with pytest.raises(TypeError, match="no lazy field"):
        @record
        class Odd:
            items: list | None = None
            _compact_forms_ = {"items": ("comment", list)}


def test_shallow_copy_shares_values():
    unit = full_unit()
    twin = copy.copy(unit)
    assert twin == unit and twin is not unit and twin.targets is unit.targets


def test_restored_state_is_type_checked():
    unit = Data("s")
    state = unit.__getstate__()
    assert list(state) == FIELDS[Data]
    rebuild, args, good_state = unit.__reduce_ex__(2)
    empty = rebuild(*args)
    # Unset fields are left out; a lazy field stands for its empty value.
    assert empty.__getstate__() == {"targets": {}, "meta": Meta(), "comments": [], "extensions": {}}
    with pytest.raises(TypeError, match="dict object expected; got list"):
        empty.__setstate__({**good_state, "targets": []})
    with pytest.raises(AttributeError):
        empty.__setstate__({"unit_id": "x"})
    empty.__setstate__(good_state)
    assert empty == unit


def test_dataclass_tools_walk_records():
    unit = full_unit()
    as_dict = dataclasses.asdict(unit)
    assert list(as_dict) == FIELDS[Data]
    assert as_dict["targets"]["fr"]["tags"]["tag_map"]["1"]["type"] is TieType.B_OPEN
    assert as_dict["meta"]["max_length"] == 10
    changed = dataclasses.replace(unit, status=TranslationStatus.NEW)
    assert changed.status is TranslationStatus.NEW and changed.source == "Hello"
    with pytest.raises(TypeError):
        dataclasses.replace(unit, status="new")



def _new_record_class():
    # A class of its own per test: its methods are compiled on first use.
    @record
    class Entry:
        """A record first used by the test."""

        name: str
        count: int | None = None
        extensions: dict = FRESH

    return Entry


def _unchecked(cls, name):
    # A record made without any of the class's own methods, as a restore does.
    entry = object.__new__(cls)
    for field, value in (("name", name), ("count", None), ("extensions", None)):
        object.__setattr__(entry, field, value)
    return entry


@pytest.mark.parametrize("first_use", [
    lambda cls: cls("a", 1),
    lambda cls: str(inspect.signature(cls)),
    lambda cls: dataclasses.fields(cls),
    lambda cls: _unchecked(cls, "a").__setstate__({"count": 1}),
    lambda cls: _unchecked(cls, "a") == _unchecked(cls, "a"),
    lambda cls: repr(_unchecked(cls, "a")),
    lambda cls: copy.deepcopy(_unchecked(cls, "a")),
], ids=["call", "signature", "fields", "restore", "eq", "repr", "deepcopy"])
def test_a_record_class_behaves_alike_whatever_is_used_first(first_use):
    cls = _new_record_class()
    first_use(cls)
    assert str(inspect.signature(cls)) == "(name, count=None, extensions=<factory>)"
    entry = cls("a", 2)
    assert repr(entry) == "Entry(name='a', count=2, extensions={})"
    assert entry == cls("a", 2, {}) and entry != cls("a") and _unchecked(cls, "a") == cls("a")
    assert [f.name for f in dataclasses.fields(entry)] == ["name", "count", "extensions"]
    with pytest.raises(TypeError, match="str object expected; got int"):
        cls(1)
    with pytest.raises(TypeError, match="int or None object expected; got str"):
        entry.count = "3"
    with pytest.raises(AttributeError):
        entry.other = 1
    entry.count = 5
    assert entry.count == 5 and entry.extensions == {}


def test_a_restore_checks_values_when_it_is_the_first_use():
    cls = _new_record_class()
    entry = _unchecked(cls, "a")
    with pytest.raises(TypeError, match="int or None object expected; got str"):
        entry.__setstate__({"count": "1"})
    assert entry.count is None


def test_a_record_class_first_used_from_many_threads_at_once():
    cls = _new_record_class()
    barrier = threading.Barrier(8)
    made, failures = [], []

    def use(i):
        barrier.wait()
        try:
            entry = cls(str(i), i)
            assert entry == cls(str(i), i) and repr(entry).startswith("Entry(")
            made.append(entry)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=use, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [] and sorted(entry.count for entry in made) == list(range(8))


JsonAlias = dict[str, "JsonAlias | int"]


@pytest.mark.parametrize("annotation, plain", [
    ("str", True), ("int | None", True), ("None | TieType", True), ("Any", True), ("Any | None", True),
    ("dict[str, int]", False), ("JsonAlias", False), ("Missing", False), ("int|None", True),
])
def test_annotations_found_without_compiling_match_the_general_evaluation(annotation, plain):
    import typing

    from tesra.core import records

    holder = type("Holder", (), {"__annotations__": {"field": annotation}, "__module__": __name__})
    found = records._plain_hints(holder)
    assert (found is not None) == plain
    if plain:
        assert found == typing.get_type_hints(holder, globalns={**globals(), "Any": typing.Any})
