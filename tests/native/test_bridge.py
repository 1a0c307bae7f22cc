"""The document-model bridge of the native engine: host objects read into
native records and built back, driven through the module's private hooks."""

import copy
import dataclasses
import gc
import os
import pickle
import re
import sys
import threading
from types import SimpleNamespace as NS

import pytest

from tesra import _tesra_native as native
from tesra.core.records import stored


def full_unit(m):
    tie = m.TieData(
        "1", m.TieType.B_OPEN, {"class": "x", "id": "y"}, "xmlns:a='b'", 3, 1, "p1", "bpt", "<b>"
    )
    close = m.TieData("2", m.TieType.B_CLOSE)
    origin = m.Origin("sys", None, "me", {"o": "1"})
    comment = m.Comment("note", "2024-01-01", origin, "key", {"po_comment_kind": "translator"})
    target = m.TargetData(
        "Hallo\x00Welt",
        m.TranslationStatus.REVIEWED,
        m.TargetTags({"1": tie}, [m.TextPart("Ha"), m.CodePart("1")]),
        m.Plural("1", -3, m.PluralCategory.ONE, {"gettext_index": "1"}),
        m.Meta(usage_count=0, updated="now", extensions={"m": "v"}),
        [comment],
        {"t": "x"},
    )
    return m.Data(
        "Hello",
        "",
        {"de": target, "fr": m.TargetData()},
        m.Plural("0"),
        m.Tags({"1": tie, "2": close}, {}, [m.CodePart("1"), m.TextPart("Hello"), m.CodePart("2")], []),
        m.Meta(1, "a", "b", "c", "d", 10, 2, {"b": "1", "a": "2"}),
        m.TranslationStatus.TRANSLATED,
        [comment, m.Comment("second")],
        m.AdjacentContext("u0", "prev", None, {}),
        m.AdjacentContext(None, None, "next", {"n": "1"}),
        {"domain": "ui", "input_format": "tmx"},
    )


def test_full_unit_round_trips_to_an_equal_new_object(model):
    unit = full_unit(model)
    built = native._roundtrip_data(unit)
    assert built == unit
    assert built is not unit
    assert type(built) is model.Data
    assert built.target == "" and built.targets["fr"].text is None
    assert built.targets["de"].text == "Hallo\x00Welt"
    assert list(built.meta.extensions) == ["b", "a"]
    assert type(built.targets["de"].tags.tag_map["1"].type) is model.TieType
    assert built.targets["de"].plural.category is model.PluralCategory.ONE


def test_builders_pass_every_argument_by_position(model, monkeypatch):
    calls = []

    def recorder(name, cls):
        def build(*args, **kwargs):
            calls.append((name, len(args), kwargs))
            return cls(*args, **kwargs)

        return build

    for name in ("Data", "Meta", "Plural", "TargetData", "Comment", "Origin", "AdjacentContext", "Tags", "TargetTags"):
        monkeypatch.setattr(model.structure, name, recorder(name, getattr(model, name)))
    monkeypatch.setattr(model.tag_types, "TieData", recorder("TieData", model.TieData))
    native._roundtrip_data(full_unit(model))
    arity = {"Data": 11, "TargetData": 7, "Meta": 8, "Plural": 4, "Tags": 4, "TargetTags": 2,
             "TieData": 9, "Comment": 5, "Origin": 4, "AdjacentContext": 4}
    assert {name for name, _, _ in calls} == set(arity)
    for name, count, kwargs in calls:
        assert (count, kwargs) == (arity[name], {}), name


def test_minimal_unit_gets_explicit_empty_values(model):
    built = native._roundtrip_data(model.Data("src", status=model.TranslationStatus.NEW))
    assert built == model.Data("src", None, {}, None, None, model.Meta(), model.TranslationStatus.NEW,
                               [], None, None, {})


def test_lookalike_objects_and_string_values_read_like_records(model):
    unit = NS(
        source="s", target=None, targets={}, plural=NS(category="many", variant="v", count=True, extensions={}),
        tags=NS(source_tag_map={"t": NS(id="t", type="a.open", attributes={}, attribute_data="",
                                         position=-5, order=2, pair_id=None, original_name=None,
                                         original_text=None)},
                target_tag_map={}, source_parts=(p for p in [NS(value="v", ref="both")]),
                target_parts=[NS(ref="t")]),
        meta=NS(usage_count=None, last_used=None, first_used=None, created=None, updated=None,
                max_length=None, min_length=None, extensions={}),
        status="approved", comments=(NS(context="c", timestamp=None, origin=None, context_key=None,
                                        extensions={}),),
        previous_context=None, next_context=None, extensions={})
    built = native._roundtrip_data(unit)
    assert built.status is model.TranslationStatus.APPROVED
    assert built.plural.count == 1 and built.plural.category is model.PluralCategory.MANY
    assert built.tags.source_tag_map["t"].type is model.TieType.A_OPEN
    assert built.tags.source_tag_map["t"].position == -5
    assert built.tags.source_parts == [model.TextPart("v")]
    assert built.tags.target_parts == [model.CodePart("t")]
    assert built.comments == [model.Comment("c")]


def lookalike(**overrides):
    meta = NS(usage_count=None, last_used=None, first_used=None, created=None, updated=None,
              max_length=None, min_length=None, extensions={})
    tie = NS(id="1", type="b.open", attributes={}, attribute_data="", position=0, order=0,
             pair_id=None, original_name=None, original_text=None)
    target = NS(text="t", status="draft", tags=NS(tag_map={"1": tie}, parts=[NS(value="x")]),
                plural=None, meta=meta, comments=[], extensions={})
    unit = NS(source="s", target=None, targets={"de": target},
              plural=NS(category=None, variant="0", count=None, extensions={}),
              tags=NS(source_tag_map={"1": tie}, target_tag_map={}, source_parts=[], target_parts=[]),
              meta=meta, status="new", comments=[], previous_context=None, next_context=None,
              extensions={})
    for path, value in overrides.items():
        owner = unit
        *parents, last = path.split("__")
        for name in parents:
            owner = owner[name] if isinstance(owner, dict) else getattr(owner, name)
        if value is DELETE:
            delattr(owner, last)
        else:
            setattr(owner, last, value)
    return unit


DELETE = object()


class GrowsTargets:
    """A target whose `text` adds an entry to the targets dict being read."""

    def __init__(self, targets):
        self._targets = targets
        for name, value in vars(lookalike().targets["de"]).items():
            if name != "text":
                setattr(self, name, value)

    @property
    def text(self):
        self._targets["zz"] = self
        return None


@pytest.mark.parametrize(
    ("overrides", "kind", "message"),
    [
        ({"source": 1}, TypeError, "'int' object is not an instance of 'str'"),
        ({"source": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"source": "\ud800"}, UnicodeEncodeError, None),
        ({"targets": None}, ValueError, "targets must be a dict"),
        ({"targets": None, "status": "bad"}, ValueError, "targets must be a dict"),
        ({"targets": {1: None}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"status": "Translated"}, ValueError, 'invalid translation status: "Translated"'),
        ({"status": 'a"b\\\t\n\x01\x00'}, ValueError,
         'invalid translation status: "a\\"b\\\\\\t\\n\\u{1}\\0"'),
        ({"status": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"extensions": {"k": None}}, TypeError, "'None' is not an instance of 'str'"),
        ({"extensions": [("k", "v")]}, ValueError, "extensions must be a dict"),
        ({"previous_context": DELETE}, AttributeError, "previous_context"),
        ({"meta": None}, AttributeError, "usage_count"),
        ({"meta__usage_count": 2**63}, OverflowError, None),
        ({"meta__max_length": 1.5}, TypeError, None),
        ({"meta__min_length": "3"}, TypeError, None),
        ({"plural__category": "several"}, ValueError, 'invalid plural category: "several"'),
        ({"plural__variant": None}, TypeError, "'None' is not an instance of 'str'"),
        ({"tags__source_tag_map": None}, ValueError, "source_tag_map must be a dict"),
        ({"tags__target_tag_map": []}, ValueError, "target_tag_map must be a dict"),
        ({"tags__source_tag_map__1__type": "A.OPEN"}, ValueError, 'invalid tie type: "A.OPEN"'),
        ({"tags__source_tag_map__1__position": None}, TypeError, None),
        ({"tags__source_tag_map__1__order": None}, TypeError, None),
        ({"tags__source_tag_map__1__attributes": None}, ValueError, "attributes must be a dict"),
        ({"tags__source_parts": [{"value": "x"}]}, ValueError, "segment part must be a TextPart or CodePart"),
        ({"tags__target_parts": 3}, TypeError, None),
        ({"targets__de__tags__tag_map": None}, ValueError, "tag_map must be a dict"),
        ({"targets__de__status": "DRAFT"}, ValueError, 'invalid translation status: "DRAFT"'),
        ({"comments": 5}, TypeError, None),
        ({"comments": "ab"}, AttributeError, "context"),
        ({"comments": [NS(context=b"x")]}, TypeError, "'bytes' object is not an instance of 'str'"),
    ],
)
def test_reading_errors(model, overrides, kind, message):
    unit = lookalike(**overrides)
    with pytest.raises(kind) as info:
        native._roundtrip_data(unit)
    if message is not None:
        assert type(info.value) is kind
        assert message in str(info.value)


def test_reading_stops_when_a_dict_changes_under_it(model):
    unit = lookalike()
    unit.targets = {}
    unit.targets["de"] = GrowsTargets(unit.targets)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        native._roundtrip_data(unit)


def test_comments_length_hint_failure_is_unraisable_only(model, monkeypatch):
    class Comments:
        def __init__(self):
            self.items = iter([NS(context="a", timestamp=None, origin=None, context_key=None, extensions={})])

        def __iter__(self):
            return self

        def __next__(self):
            return next(self.items)

        def __length_hint__(self):
            raise LookupError("no hint")

    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: seen.append(info.exc_type))
    built = native._roundtrip_data(lookalike(comments=Comments()))
    assert [c.context for c in built.comments] == ["a"]
    assert seen == [LookupError]


def test_repeated_keys_keep_first_position_and_last_value(model):
    pairs = native._text_pairs_dict([("k", "1"), ("j", "x"), ("k", "2")])
    assert list(pairs.items()) == [("k", "2"), ("j", "x")]
    first = model.Data("a", targets={"de": model.TargetData("one"), "fr": model.TargetData("fr")})
    second = model.Data("b", targets={"de": model.TargetData("two")})
    merged = native._merge_targets(first, second)
    assert list(merged.targets) == ["de", "fr"]
    assert merged.targets["de"].text == "two"


def test_status_codes_map_in_order_and_out_of_range_is_refused(model):
    unit = model.Data("s")
    members = [native._build_with_status(unit, code).status for code in range(7)]
    assert members == list(model.TranslationStatus)
    for code in (7, 255):
        with pytest.raises(ValueError, match=f"invalid translation status code {code}"):
            native._build_with_status(unit, code)


def test_codec_tables_follow_host_enumeration_order(model):
    statuses, categories, tie_types = native._codec_tables()
    assert statuses == tuple(m.value for m in model.TranslationStatus)
    assert categories == tuple(m.value for m in model.PluralCategory)
    assert tie_types == tuple(m.value for m in model.TieType)


def test_meta_equality_is_field_and_order_exact(model):
    assert native._meta_is_empty(model.Meta())
    assert not native._meta_is_empty(model.Meta(usage_count=0))
    assert native._meta_equal(model.Meta(), model.Meta())
    assert not native._meta_equal(model.Meta(extensions={"a": "1", "b": "2"}),
                                  model.Meta(extensions={"b": "2", "a": "1"}))
    assert not native._meta_equal(model.Meta(created=""), model.Meta())


def test_document_header_round_trips(model):
    document = model.BaseStructure(
        "en", None, {"u1": full_unit(model), "u2": model.Data("x")}, ("de", "fr"), "0.2", "origin",
        "2024", "en", None, ("de",), {"input_format": "tesra"})
    rebuilt = native._rebuild_document(document)
    assert rebuilt == document
    assert type(rebuilt.target_locales) is tuple and list(rebuilt.data) == ["u1", "u2"]


class TestClassLookup:
    def test_classes_are_looked_up_for_every_call(self, model, monkeypatch):
        made = []
        original = model.Comment
        monkeypatch.setattr(model.structure, "Comment", lambda *a: made.append(a) or original(*a))
        unit = model.Data("s", comments=[model.Comment("c")])
        native._roundtrip_data(unit)
        assert len(made) == 1
        monkeypatch.setattr(model.structure, "Comment", original)
        native._roundtrip_data(unit)
        assert len(made) == 1

    def test_missing_tag_types_module(self, model, monkeypatch):
        monkeypatch.setitem(__import__("sys").modules, "tesra.data.tag_types", None)
        with pytest.raises(ModuleNotFoundError):
            native._roundtrip_data(model.Data("no tags here"))

    def test_module_table_entry_is_the_module_used(self, model, monkeypatch):
        # Whatever object the module table holds under the name is read, as
        # the import machinery would hand it back; no earlier module is kept.
        made = []
        stand_in = NS(TieType=model.TieType,
                      TieData=lambda *a: made.append(a[0]) or model.TieData(*a))
        unit = model.Data("s", tags=model.Tags({"1": model.TieData("1", model.TieType.B_OPEN)}, {},
                                               [model.CodePart("1")], []))
        native._roundtrip_data(unit)
        with monkeypatch.context() as patch:
            patch.setitem(__import__("sys").modules, "tesra.data.tag_types", stand_in)
            native._roundtrip_data(unit)
        native._roundtrip_data(unit)
        assert made == ["1"]

    def test_status_class_is_read_as_the_host_reads_classes(self, model, monkeypatch):
        # A metaclass __getattr__ supplies what the class lacks; a metaclass
        # __getattribute__ decides every read before it.
        real = model.TranslationStatus
        asked = []

        class Fallback(type):
            def __getattr__(cls, name):
                asked.append(name)
                if name == "REJECTED":
                    return real.REJECTED
                raise AttributeError(name)

        class Remapping(Fallback):
            def __getattribute__(cls, name):
                return real.APPROVED if name == "DRAFT" else type.__getattribute__(cls, name)

        members = {m.name: m for m in real if m.name != "REJECTED"}
        unit = model.Data("s")
        status = "TranslationStatus"
        monkeypatch.setattr(model.structure, status, Fallback("S", (), members))
        assert native._build_with_status(unit, 5).status is real.REJECTED
        assert asked == ["REJECTED"]
        del members["NEW"]
        monkeypatch.setattr(model.structure, status, Fallback("S", (), members))
        with pytest.raises(AttributeError, match="NEW"):
            native._build_with_status(unit, 5)
        members["NEW"] = real.NEW
        monkeypatch.setattr(model.structure, status, Remapping("S", (), members))
        assert [native._build_with_status(unit, code).status for code in (1, 5)] == [
            real.APPROVED, real.REJECTED]

    def test_first_missing_name_in_lookup_order_is_reported(self, model, monkeypatch):
        # Status members are read before the later classes: with both
        # missing, the member names the error.
        statuses = NS(**{m.name: m for m in model.TranslationStatus if m.name != "APPROVED"})
        monkeypatch.setattr(model.structure, "TranslationStatus", statuses)
        monkeypatch.delattr(model.structure, "TextPart")
        with pytest.raises(AttributeError, match="APPROVED"):
            native._roundtrip_data(model.Data("s"))

    def test_missing_status_member(self, model, monkeypatch):
        statuses = NS(**{m.name: m for m in model.TranslationStatus if m.name != "REJECTED"})
        unit = model.Data("s")
        monkeypatch.setattr(model.structure, "TranslationStatus", statuses)
        with pytest.raises(AttributeError, match="REJECTED"):
            native._roundtrip_data(unit)


class TestBatchQueue:
    def units(self, model, count=3):
        return [(f"u{i}", model.Data(f"s{i}", comments=[model.Comment(f"c{i}")])) for i in range(count)]

    def test_a_failed_build_keeps_the_whole_batch_for_the_next_call(self, model, monkeypatch):
        queue = native._UnitQueue()
        units = self.units(model)
        for unit_id, data in units:
            queue.push(unit_id, data)
        original = model.Comment

        def failing(context, *rest):
            if context == "c1":
                raise ValueError("comment refused")
            return original(context, *rest)

        monkeypatch.setattr(model.structure, "Comment", failing)
        with pytest.raises(ValueError, match="comment refused"):
            queue.read_batch()
        assert queue.pending == 3
        monkeypatch.setattr(model.structure, "Comment", original)
        assert queue.read_batch() == units
        assert queue.pending == 0
        assert queue.read_batch() == []

    def test_a_failed_class_lookup_keeps_the_batch(self, model, monkeypatch):
        queue = native._UnitQueue()
        units = self.units(model, 2)
        for unit_id, data in units:
            queue.push(unit_id, data)
        with monkeypatch.context() as patch:
            patch.delattr(model.tag_types, "TieData")
            with pytest.raises(AttributeError):
                queue.read_batch()
        assert queue.read_batch() == units

    def test_one_call_at_a_time(self, model):
        queue = native._UnitQueue()
        read_fd, write_fd = os.pipe()
        worker = threading.Thread(target=queue.hold, args=(read_fd,))
        worker.start()
        try:
            for _ in range(2000):
                try:
                    queue.pending
                except RuntimeError as error:
                    assert str(error) == "Already mutably borrowed"
                    break
                threading.Event().wait(0.001)
            else:
                pytest.fail("the holding call never started")
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                queue.read_batch()
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                queue.push("u", model.Data("s"))
        finally:
            os.write(write_fd, b"x")
            worker.join()
            os.close(read_fd)
            os.close(write_fd)
        assert queue.pending == 0
        queue.push("u", model.Data("s"))
        assert queue.pending == 1


ODD = "a\x00b\x01\x1f\x7f \U0001f600\U00010348 \u2028 é"  # control and astral characters


def odd_unit(m):
    """A unit that uses every field kind, with awkward text everywhere."""
    tie = m.TieData(ODD, m.TieType.PLACEHOLDER_STANDALONE, {ODD: ODD}, ODD, -1, 2**62, ODD, ODD, ODD)
    origin = m.Origin(ODD, ODD, ODD, {ODD: ODD})
    comments = [m.Comment(ODD, ODD, origin, ODD, {ODD: ODD}), m.Comment("")]
    plural = m.Plural(ODD, -(2**63), m.PluralCategory.MANY, {ODD: ODD})
    meta = m.Meta(2**63 - 1, ODD, ODD, ODD, ODD, 0, -5, {ODD: ODD})
    target = m.TargetData(
        ODD, m.TranslationStatus.REJECTED, m.TargetTags({ODD: tie}, [m.TextPart(ODD), m.CodePart(ODD)]),
        plural, meta, comments, {ODD: ODD},
    )
    return m.Data(
        ODD, ODD, {ODD: target, "fr": m.TargetData()}, plural,
        m.Tags({ODD: tie}, {"2": tie}, [m.CodePart(ODD)], [m.TextPart(ODD)]), meta,
        m.TranslationStatus.APPROVED, comments, m.AdjacentContext(ODD, ODD, ODD, {ODD: ODD}),
        m.AdjacentContext(), {ODD: ODD},
    )


def shape(value, path="unit"):
    """Every value reachable from a record, as (path, type, id) triples."""
    out = [(path, type(value), id(value))]
    if dataclasses.is_dataclass(value):
        for f in dataclasses.fields(value):
            out += shape(getattr(value, f.name), f"{path}.{f.name}")
    elif isinstance(value, dict):
        for k, v in value.items():
            out += shape(k, f"{path}[key {k!r}]") + shape(v, f"{path}[{k!r}]")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            out += shape(v, f"{path}[{i}]")
    return out


class TestSlotBuild:
    """Units of the package's own record classes are built without calling
    their constructors; nothing about the result may tell."""

    def test_built_unit_is_equal_and_of_the_same_shape(self, model):
        unit = odd_unit(model)
        built = native._roundtrip_data(unit)
        assert built == unit
        assert [(p, t) for p, t, _ in shape(built)] == [(p, t) for p, t, _ in shape(unit)]
        # Every container is fresh: none shared with the original, none twice.
        containers = [i for _, t, i in shape(built) if t in (dict, list)]
        assert len(set(containers)) == len(containers)
        assert not set(containers) & {i for _, t, i in shape(unit) if t in (dict, list)}
        for clone in (copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))):
            assert clone(built) == built
        assert repr(built) == repr(unit)

    def test_empty_values_are_made_on_first_read_and_kept(self, model):
        built = native._roundtrip_data(model.Data("s", targets={"fr": model.TargetData("t")}))
        target = built.targets["fr"]
        lazy = [(built, "meta"), (built, "comments"), (built, "extensions"), (target, "meta"),
                (target, "comments"), (target, "extensions")]
        assert all(stored(record, name) is None for record, name in lazy)  # nothing made yet
        built.comments.append(model.Comment("c"))
        built.meta.updated = "now"
        target.extensions["k"] = "v"
        assert built.comments == [model.Comment("c")] and built.meta.updated == "now"
        assert built.targets["fr"].extensions == {"k": "v"} and built.meta is built.meta
        assert native._roundtrip_data(built) == built

    def test_small_mappings_stay_compact_until_read(self, model):
        # One- to four-entry mappings are kept in a compact form until the
        # first attribute read; nothing else may tell them from dicts.
        unit = model.Data(
            "s",
            targets={"fr": model.TargetData("t", extensions={"a": "1"}, comments=[model.Comment("n")]),
                     "de": model.TargetData("u")},
            meta=model.Meta(extensions={"change_id": "x", "usage_count_raw": "3"}),
            extensions={"unit_id": "u1"},
            tags=model.Tags({"1": model.TieData("1", model.TieType.B_OPEN, {"x": "1"})}),
            comments=[model.Comment("", "2024", model.Origin(creator_id="me"))],
        )
        built = native._roundtrip_data(unit)
        tie = type(built.tags)._tesra_slot_readers_["source_tag_map"](built.tags)[1]  # (keys, tie)
        raw = [(built, "targets"), (built, "extensions"), (built.meta, "extensions"),
               (tie, "attributes"), (built.tags, "source_tag_map"), (built, "comments")]
        compact = [type(r)._tesra_slot_readers_[name](r) for r, name in raw]
        assert all(type(value) is tuple for value in compact)
        # Readers that only look keep the form: the engine's, stored(), equality, copies.
        assert native._roundtrip_data(built) == unit
        assert stored(built, "targets") == unit.targets and stored(built.meta, "extensions") == unit.meta.extensions
        for clone in (copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))):
            assert clone(built) == unit
        assert repr(built) == repr(unit)
        assert [type(r)._tesra_slot_readers_[name](r) for r, name in raw] == compact
        # A shallow copy shares the dicts, so it makes them first.
        assert copy.copy(built) == unit and copy.copy(built).extensions is built.extensions
        # The first read makes and keeps the dict, open to changes.
        built.extensions["x"] = 1
        built.meta.extensions.pop("change_id")
        assert built.extensions == {"unit_id": "u1", "x": 1} and built.extensions is built.extensions
        assert built.meta.extensions == {"usage_count_raw": "3"}
        assert list(built.targets) == ["fr", "de"] and built.targets["fr"].extensions == {"a": "1"}
        assert built.targets["fr"].comments == [model.Comment("n")]
        built.comments[0].origin.project = "p"
        assert built.comments[0].origin == model.Origin(None, "p", "me")

    @pytest.mark.parametrize("targets, extensions, passes", [
        ({"fr": "plain"}, {"unit_id": "u1"}, True),
        ({"fr": "plain", "de": None}, {"flags": "fuzzy", "unit_id": "u1"}, True),
        ({"fr": "plain", "de": "{0} files"}, {}, False),  # a placeholder to project
        ({"fr": "%d files"}, {"flags": "c-format"}, False),
    ])
    def test_projection_check_reads_compact_mappings_as_they_are(self, model, targets, extensions, passes):
        # The check that lets a unit through the placeholder projection
        # unchanged decides on a compact form as on its dict, and leaves the
        # form compact: a read that projects nothing makes no dict per unit.
        unit = model.Data("s", targets={k: model.TargetData(v) for k, v in targets.items()},
                          extensions=dict(extensions))
        built = native._roundtrip_data(unit)
        readers = type(built)._tesra_slot_readers_
        projector = native._UnitProjector(True, True, None)
        assert projector.passes(("u1", built)) is passes
        assert type(readers["targets"](built)) is tuple
        assert extensions == {} or type(readers["extensions"](built)) is tuple
        assert projector.passes(("u1", unit)) is passes  # the same answer on dicts

    @pytest.mark.parametrize("comments", [
        [],
        [{"context": "a"}, {"context": "b"}],
        [{"context": "a", "context_key": "k"}],
        [{"context": "a", "extensions": {"k": "v"}}],
        [{"context": "a", "origin": ("sys", None, "me")}],
        [{"context": "a", "origin": (None, None, None)}],
        [{"context": "a", "origin": (None, "p", None)}],
        [{"context": "a", "origin": ("sys", "p", "me", {"k": "v"})}],
        [{"context": "a", "timestamp": "t", "origin": (None, None, "me")}],
    ])
    def test_comments_of_any_shape_read_back_equal(self, model, comments):
        made = [model.Comment(**{k: model.Origin(*v) if k == "origin" else v for k, v in c.items()})
                for c in comments]
        unit = model.Data("s", comments=made, targets={"de": model.TargetData("t", comments=list(made))})
        built = native._roundtrip_data(unit)
        assert native._roundtrip_data(built) == unit
        assert stored(built, "comments", []) == made and built.targets["de"].comments == made

    @pytest.mark.parametrize("extensions", [{}, {str(i): "v" for i in range(9)}, {str(i): "v" for i in range(8)}])
    def test_mappings_of_any_size_read_back_equal(self, model, extensions):
        built = native._roundtrip_data(model.Data("s", extensions=dict(extensions)))
        assert stored(built, "extensions", {}) == extensions and built.extensions == extensions

    def test_no_record_constructor_runs(self, model):
        unit = odd_unit(model)
        constructors = []

        def profile(frame, event, arg):
            if event == "call" and frame.f_code.co_filename.startswith("<record "):
                constructors.append(frame.f_code.co_filename)

        sys.setprofile(profile)
        try:
            native._roundtrip_data(unit)
        finally:
            sys.setprofile(None)
        assert constructors == []

    def test_assignment_stays_checked(self, model):
        built = native._roundtrip_data(odd_unit(model))
        with pytest.raises(TypeError, match="^str object expected; got int$"):
            built.source = 1
        with pytest.raises(TypeError, match="^int or None object expected; got str$"):
            built.targets[ODD].meta.usage_count = "1"
        with pytest.raises(TypeError, match="TranslationStatus object expected; got str$"):
            built.status = "new"
        with pytest.raises(AttributeError):
            built.unknown = 1
        built.target = None
        assert built.target is None

    def test_a_replacement_decides_as_the_constructors_did(self, model, monkeypatch):
        # A plain class in place of Plural: Data no longer qualifies and its
        # constructor refuses the replacement's objects, as it always did.
        class Loose:
            def __init__(self, *args):
                self.args = args

        monkeypatch.setattr(model.structure, "Plural", Loose)
        with pytest.raises(TypeError, match="^tesra.data.structure.Plural or None object expected; got Loose$"):
            native._roundtrip_data(model.Data("s", plural=model.Plural("0")))
        assert native._roundtrip_data(model.Data("s")) == model.Data("s")
        monkeypatch.undo()

        # A factory of genuine objects in place of Meta is called for each
        # meta, by position, and what it returns is accepted.
        calls = []

        def meta(*args, **kwargs):
            calls.append((len(args), kwargs))
            return model.Meta(*args)

        monkeypatch.setattr(model.structure, "Meta", meta)
        unit = model.Data("s", targets={"fr": model.TargetData("t")})
        assert native._roundtrip_data(unit) == unit
        assert calls == [(8, {}), (8, {})]


class TestCollector:
    @pytest.mark.parametrize("enabled", [True, False])
    def test_state_is_restored_after_a_batch(self, model, monkeypatch, enabled):
        seen = []
        original = model.Comment

        def comment(*args):
            seen.append(gc.isenabled())
            if args[0] == "bad":
                raise ValueError("refused")
            return original(*args)

        monkeypatch.setattr(model.structure, "Comment", comment)
        queue = native._UnitQueue()
        queue.push("a", model.Data("s", comments=[model.Comment("c")]))
        (gc.enable if enabled else gc.disable)()
        try:
            assert len(queue.read_batch()) == 1
            assert gc.isenabled() is enabled
            queue.push("b", model.Data("s", comments=[model.Comment("bad")]))
            with pytest.raises(ValueError, match="refused"):
                queue.read_batch()
            assert gc.isenabled() is enabled
        finally:
            gc.enable()
        assert seen == [False, False]  # paused while the batch is built


def test_a_record_with_an_empty_slot_fails_at_that_field(model):
    # Pickle restores a record from a blank; a field its state lacks stays unset.
    rebuild, args, state = model.Data("s").__reduce_ex__(2)
    partial = rebuild(*args)
    partial.__setstate__({k: v for k, v in state.items() if k != "status"})
    with pytest.raises(AttributeError, match="status"):
        native._roundtrip_data(partial)
    # A lazy field left unset stands for its empty value.
    partial.__setstate__({k: v for k, v in state.items() if k != "meta"})
    assert native._roundtrip_data(partial) == model.Data("s")
