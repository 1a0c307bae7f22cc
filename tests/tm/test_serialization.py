"""Units to rows and back, the document walk, and load batching."""

import uuid

import pytest

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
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
from tesra.data.tag_types import TieData, TieType
from tesra.database.serialization import __all__ as serialization_names
from tesra.db.models import (
    CommentFetchRow,
    PartFetchRow,
    SerializedUnit,
    TagFetchRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)
from tesra.db.load import _COMMENTS, _PARTS, _TAGS, _UNIT_FIELDS, _UNITS, _StagedUnit
from tesra.db.operations import (
    _deduplicate_batch,
    _iter_load_batches,
    _json_bytes,
    _serialized_unit_bytes,
    _text_bytes,
    _integer_bytes,
    _unit_row_bytes,
)
from tesra.db.serialization import (
    META_KEY,
    PLURAL_PRESENT_KEY,
    TAG_ORIGINAL_TEXT_PRESENCE_KEY,
    _json_bool,
    _json_int,
    _json_str,
    _new_id,
    deserialize_unit,
    iter_serialized_units,
    serialize_unit,
)


def fetched(serialized: SerializedUnit) -> UnitWithChildren:
    """What the lookup statements give back for rows as they were staged."""
    unit = serialized.unit
    row = UnitFetchRow(
        unit.id, unit.unit_key, unit.source_text, unit.target_text, unit.source_locale,
        unit.target_locale, unit.status, unit.previous_source, unit.next_source,
        unit.usage_count, unit.plural_variant, unit.plural_count, unit.plural_category,
        unit.extensions, unit.project, unit.domain,
    )
    tags = sorted(serialized.tags, key=lambda t: (not t.is_source, t.tag_order, t.tag_id))
    return UnitWithChildren(
        row,
        [TagFetchRow(unit.id, *[getattr(t, f) for f in TagFetchRow.__match_args__[1:]]) for t in tags],
        [PartFetchRow(unit.id, *[getattr(p, f) for f in PartFetchRow.__match_args__[1:]]) for p in serialized.parts],
        [CommentFetchRow(unit.id, *[getattr(c, f) for f in CommentFetchRow.__match_args__[1:]]) for c in serialized.comments],
    )


def rich_unit() -> Data:
    tie = TieData("1", TieType("a.open"), {"href": "x"}, "raw", 3, 1, "p1", "a", "")
    return Data(
        "Hello <a>{name}</a>",
        target="Hallo",
        plural=Plural("Hellos", 2, PluralCategory.FEW, {"gettext_index": "1"}),
        tags=Tags({"1": tie}, {}, [TextPart("Hello "), CodePart("1")], [TextPart("Hallo")]),
        meta=Meta(usage_count=0, last_used="2024", max_length=40, extensions={"k": "v"}),
        status=TranslationStatus.REVIEWED,
        comments=[
            Comment("first", "t1", Origin("sys", "proj", None), "ck", {"e": "1"}),
            Comment("second"),
        ],
        previous_context=AdjacentContext("u0", "Before", "Vorher", {"x": "y"}),
        next_context=AdjacentContext(unit_id="u2"),
        extensions={"custom": "1"},
    )


def test_round_trip_keeps_the_unit():
    key, data = deserialize_unit(fetched(serialize_unit("u1", rich_unit(), "en", "de")))
    expected = rich_unit()
    expected.comments[0].origin = Origin("sys", "proj", None)
    expected.next_context.source = None
    expected.extensions["project"] = "proj"  # from the first comment's origin
    assert key == "u1"
    assert data == expected


def test_serialized_rows():
    first = serialize_unit("u1", rich_unit(), "en", "de", project="P", domain="D")
    second = serialize_unit("u1", rich_unit(), "en", "de", project="P", domain="D")
    unit = first.unit
    assert first.unit.load_id != second.unit.load_id and first.unit.id != second.unit.id
    for text in (unit.load_id, unit.id):
        assert uuid.UUID(text).version == 4 and str(uuid.UUID(text)) == text
    # Every variant digit a random UUID may have, and no other.
    drawn = [uuid.UUID(_new_id()) for _ in range(400)]
    assert {u.variant for u in drawn} == {uuid.RFC_4122} and {str(u)[19] for u in drawn} == set("89ab")
    assert {r.load_id for r in first.tags + first.parts + first.comments} == {unit.load_id} == {unit.id}
    assert (unit.project, unit.domain, unit.usage_count, unit.plural_category) == ("P", "D", 0, "few")
    assert (unit.previous_source, unit.next_source, unit.placeholder_index_version) == ("Before", "", 1)
    assert unit.extensions[META_KEY] == {"usage_count": 0, "last_used": "2024", "max_length": 40, "extensions": {"k": "v"}}
    assert unit.extensions[PLURAL_PRESENT_KEY] is True
    assert unit.extensions["_tesra_next_context"] == {"unit_id": "u2"}
    assert unit.extensions[TAG_ORIGINAL_TEXT_PRESENCE_KEY] == {"source": ["1"]}
    assert [(p.is_source, p.position, p.part_type, p.value) for p in first.parts] == [
        (True, 0, "text", "Hello "), (True, 1, "code", "1"), (False, 0, "text", "Hallo"),
    ]
    assert [(c.system, c.project, c.creator_id) for c in first.comments] == [("sys", "proj", ""), ("", "", "")]


@pytest.mark.parametrize(
    ("data", "check"),
    [
        (Data("s"), lambda u: u.extensions == {} and u.plural_count is None and u.target_text is None),
        (Data("s", plural=Plural("")), lambda u: u.extensions == {PLURAL_PRESENT_KEY: True}),
        (Data("s", meta=Meta(usage_count=0)), lambda u: u.extensions == {META_KEY: {"usage_count": 0}}),
        (Data("s", extensions={"_tesra_meta": "mine"}), lambda u: u.extensions == {"_tesra_meta": "mine"}),
        (
            Data("s", comments=[Comment("a"), Comment("b", origin=Origin(project="second"))]),
            lambda u: u.project == "second",
        ),
        (Data("s", extensions={"project": "own"}), lambda u: u.project == "own"),
    ],
)
def test_serialize_edge_cases(data, check):
    assert check(serialize_unit("k", data, "en", "").unit)


@pytest.mark.parametrize(
    ("data", "error"),
    [
        (Data("s", extensions={"n": 5}), TypeError),
        (Data("s", extensions={"project": 5}), TypeError),
        (Data("s", tags=Tags(source_parts=["text"])), TypeError),
        (Data("nul\x00inside"), ValueError),
        (Data("s", target="lone \ud800"), ValueError),
        (Data("s", comments=[Comment("c", extensions={"k": "\x00"})]), ValueError),
    ],
)
def test_serialize_refuses(data, error):
    with pytest.raises(error, match="'unit-7'"):
        serialize_unit("unit-7", data, "en", "de")


def test_unstorable_text_names_the_unit_and_the_field():
    with pytest.raises(ValueError) as raised:
        serialize_unit("menu.title", Data("ok", target="bad\x00"), "en", "de")
    assert str(raised.value) == (
        "translation-memory unit 'menu.title' cannot be stored: its target text holds U+0000, "
        "which the database cannot store"
    )


def test_walk_gives_one_row_set_per_target():
    unit = Data(
        "s",
        status=TranslationStatus.DRAFT,
        comments=[Comment("unit")],
        tags=Tags({}, {"t": TieData("t", TieType("b.open"))}, [TextPart("s")], [TextPart("old")]),
        meta=Meta(usage_count=4, created="c"),
        extensions={"a": "unit", "b": "unit"},
        targets={
            "de": TargetData("de text", comments=[Comment("de")], meta=Meta(usage_count=0), extensions={"b": "de"}),
            "fr": TargetData(None, TranslationStatus.NEW, tags=TargetTags(parts=[TextPart("fr")])),
        },
    )
    rows = list(iter_serialized_units(BaseStructure("en", "xx", {"u": unit})))
    de, fr = rows
    assert (de.unit.target_locale, de.unit.target_text, de.unit.status) == ("de", "de text", "draft")
    assert (fr.unit.target_locale, fr.unit.target_text, fr.unit.status) == ("fr", None, "new")
    assert [c.context for c in de.comments] == ["de"] and [c.context for c in fr.comments] == ["unit"]
    assert de.unit.usage_count == 0 and de.unit.extensions[META_KEY] == {"usage_count": 0, "created": "c"}
    assert de.unit.extensions["b"] == "de" and de.unit.extensions["a"] == "unit"
    assert de.tags == [] and [p.value for p in de.parts] == ["s"]  # unit-level target side is not used
    assert [p.value for p in fr.parts] == ["s", "fr"]


def test_walk_without_targets_uses_the_legacy_target_and_document_locale():
    (row,) = iter_serialized_units(BaseStructure("en", None, {"u": Data("s", target="t")}))
    assert (row.unit.target_locale, row.unit.target_text) == ("", "t")


@pytest.mark.parametrize("ending", ["exhausted", "closed", "bad item"])
def test_walk_closes_a_streamed_documents_iterator(ending):
    closed = []

    def items():
        try:
            yield "a", Data("a")
            yield ("b", "not a unit") if ending == "bad item" else ("b", Data("b"))
        finally:
            closed.append(True)

    walk = iter_serialized_units(StreamingStructure("en", "de", items()))
    next(walk)
    if ending == "closed":
        walk.close()
    elif ending == "bad item":
        with pytest.raises(TypeError):
            list(walk)
    else:
        assert len(list(walk)) == 1
    assert closed == [True]


def test_walk_checks_its_arguments_at_the_call():
    with pytest.raises(TypeError):
        iter_serialized_units({"u": Data("s")})
    with pytest.raises(TypeError):
        iter_serialized_units(BaseStructure("en", None, {}), project=None)


def test_public_serialization_names():
    assert len(serialization_names) == 16 and serialization_names[-1] == "serialize_unit"


def stored(**fields):
    base = dict(
        id="00000000-0000-0000-0000-000000000001", unit_key="k", source_text="s", target_text=None,
        source_locale="en", target_locale="de", status="unknown", previous_source="", next_source="",
        usage_count=0, plural_variant="", plural_count=None, plural_category="", extensions={},
    )
    base.update(fields)
    return UnitWithChildren(UnitFetchRow(**base), [], [], [])


@pytest.mark.parametrize(
    ("row", "check"),
    [
        (stored(), lambda d: (d.tags, d.plural, d.previous_context, d.meta.usage_count, d.extensions) == (None, None, None, None, {})),
        (stored(status="Translated"), lambda d: d.status is TranslationStatus.UNKNOWN),
        (stored(plural_category="dozen"), lambda d: d.plural == Plural("", None, None)),
        (stored(extensions={PLURAL_PRESENT_KEY: "TRUE"}), lambda d: d.plural == Plural("")),
        (stored(extensions={PLURAL_PRESENT_KEY: 1}), lambda d: d.plural is None),
        (stored(usage_count=7, extensions={META_KEY: {"usage_count": 3}}), lambda d: d.meta.usage_count == 7),
        (stored(extensions={META_KEY: {"usage_count": " 3 ", "max_length": 1.5}}), lambda d: (d.meta.usage_count, d.meta.max_length) == (3, None)),
        (stored(extensions={"_tesra_previous_context": {"unit_id": "p"}}), lambda d: d.previous_context == AdjacentContext("p")),
        (stored(extensions={"_tesra_previous_context": []}), lambda d: d.previous_context is None),
        (stored(extensions={"n": 5, META_KEY: "x"}, project="p"), lambda d: d.extensions == {"n": "5", "project": "p"}),
    ],
)
def test_deserialize_is_tolerant(row, check):
    assert check(deserialize_unit(row)[1])


def test_deserialize_refuses_a_non_integer_count_and_wrong_rows():
    with pytest.raises(ValueError):
        deserialize_unit(stored(usage_count=7, extensions={META_KEY: {"usage_count": "many"}}))
    with pytest.raises(TypeError):
        deserialize_unit(stored().unit)


@pytest.mark.parametrize(
    ("value", "text", "integer", "flag"),
    [(None, "", None, False), (True, "True", 1, True), (12, "12", 12, False), ("", "", None, False), ("-4", "-4", -4, False)],
)
def test_json_readers(value, text, integer, flag):
    assert (_json_str(value), _json_int(value), _json_bool(value)) == (text, integer, flag)


@pytest.mark.parametrize(
    ("value", "size"),
    [(None, 2), ("", 0), ("é", 2), ("€", 3), ("\U0001f600", 4)],
)
def test_text_estimate(value, size):
    assert _text_bytes(value) == size


@pytest.mark.parametrize(("value", "size"), [(0, 1), (-15, 3), (None, 2)])
def test_integer_estimate(value, size):
    assert _integer_bytes(value) == size


@pytest.mark.parametrize(
    ("value", "size"), [({}, 2), ({"a": 1}, 7), ({"é": "ü"}, 11), ({"k": [1, 2], "n": None, "t": True}, 29)]
)
def test_json_estimate(value, size):
    assert _json_bytes(value) == size


def test_unit_row_estimate():
    row = UnitInsertRow("l", "i", "k", "s", None, "en", "de", "new", "", "", "", "", 1, "", None, "", {}, "m", "v1|", 1)
    assert _unit_row_bytes(row) == 28 + len("likensdenewmv1|")


def unit(key: str, source: str = "s", target: str | None = "t") -> SerializedUnit:
    return serialize_unit(key, Data(source, target=target), "en", "de")


def test_batches_by_count():
    units = [unit(str(i)) for i in range(12001)]
    sizes = [len(b) for b in _iter_load_batches(units, batch_size=5000, max_batch_bytes=10**9)]
    assert sizes == [5000, 5000, 2001]
    assert list(_iter_load_batches([], batch_size=1, max_batch_bytes=1)) == []


def test_batches_by_bytes():
    units = [unit(str(i)) for i in range(3)]
    size = _serialized_unit_bytes(units[0])
    assert [len(b) for b in _iter_load_batches(units, batch_size=10, max_batch_bytes=2 * size)] == [2, 1]
    assert [len(b) for b in _iter_load_batches(units, batch_size=10, max_batch_bytes=2 * size - 1)] == [1, 1, 1]
    assert [len(b) for b in _iter_load_batches(units, batch_size=10, max_batch_bytes=size)] == [1, 1, 1]


def test_a_unit_over_the_byte_bound_ends_the_batches():
    small, big = unit("a"), unit("menu.title", source="x" * 500)
    batches = _iter_load_batches([small, small, big], batch_size=1, max_batch_bytes=_serialized_unit_bytes(small))
    assert next(batches) == [small]
    with pytest.raises(ValueError, match=r"^translation-memory unit 'menu.title' requires \d+ serialized bytes; max_batch_bytes is \d+$"):
        list(batches)


@pytest.mark.parametrize(
    "data",
    [
        rich_unit(),
        Data("plain", target="schlicht"),
        Data("untranslated", plural=Plural("many", 3)),
        Data("Grüße ✓ \U0001F600", target="€", comments=[Comment("ü"), Comment("x", extensions={"é": "ß"})]),
        Data("tab\there", target="back\\slash \\N", comments=[Comment("line\nbreak\r")]),
        Data("s", target="\\N", extensions={"quote": '"', "ctl": "\x1f"}),
        Data("s", meta=Meta(usage_count=True)),
        Data("s", tags=Tags({"1": TieData("1", TieType("b.open"), {"k": "a\tb"}, "<b>\n")}, {}, [CodePart("1")], [])),
    ],
)
def test_staged_copy_text_is_the_rows_written_value_by_value(data):
    item = serialize_unit("k\tey", data, "en", "de")
    values = tuple(getattr(item.unit, name) for name in _UNIT_FIELDS)
    staged = _StagedUnit((values, item.tags, item.parts, item.comments))
    expected = [
        "".join(table.line(row, *extra) for row, extra in rows).encode()
        for table, rows in (
            (_UNITS, [(item.unit, ())]),
            (_TAGS, [(row, ()) for row in item.tags]),
            (_PARTS, [(row, ()) for row in item.parts]),
            (_COMMENTS, [(row, (position,)) for position, row in enumerate(item.comments)]),
        )
    ]
    assert [staged.unit, staged.tags, staged.parts, staged.comments] == expected
    assert staged.size == _serialized_unit_bytes(item)


def test_deduplicate_keeps_first_of_exact_repeats():
    first, repeat, other_case = unit("1"), unit("2"), unit("3", source="S")
    untranslated = [unit("4", target=None), unit("5", target=None)]
    assert _deduplicate_batch([first, repeat, other_case, *untranslated]) == [first, other_case, untranslated[0]]
