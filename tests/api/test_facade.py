"""The document facade: construction, navigation, queries, matching, output."""

from __future__ import annotations

import glob
import inspect
import os

import pytest

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    Comment,
    Data,
    Meta,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TranslationStatus,
    UnitMap,
)
from tesra.data.tag_types import TieData, TieType
from tesra import logic
from tesra.logic import Tesra, _normalize_canonical_text, _ratio
from tesra.io.temporaries import temporary_directory

from .conftest import unit


def facade(units: dict, mapping=dict) -> Tesra:
    return Tesra(BaseStructure("en", "fr", mapping(units)))


# --- construction ---------------------------------------------------------


def test_only_a_base_structure_is_wrapped(small_document):
    stream = StreamingStructure("en", None, iter(()))
    for bad in (stream, {}, None):
        with pytest.raises(TypeError, match="^tesra.data.structure.BaseStructure object expected"):
            Tesra(bad)
        with pytest.raises(TypeError):
            Tesra.from_document(bad)
    wrapped = Tesra(small_document)
    with pytest.raises(TypeError):
        wrapped.document = stream
    assert wrapped.document is small_document
    with pytest.raises(AttributeError, match="'document' cannot be deleted"):
        del wrapped.document
    with pytest.raises(AttributeError):
        wrapped.extra = 1


def test_two_facades_share_the_document_not_their_caches(small_document):
    one, two = Tesra.from_document(small_document), Tesra.from_document(small_document)
    one.ids()
    assert two._ids is None
    small_document.data["d"] = unit("new")
    assert two.ids()[-1] == "d" and one.ids()[-1] == "d"


def test_parse_accepts_path_objects(native_file, small_document):
    from pathlib import Path

    path = native_file(small_document)
    assert Tesra.parse(Path(path)).document == Tesra.parse(path).document


def _payload_dirs() -> set[str]:
    return set(glob.glob(os.path.join(temporary_directory(), "tesra-parse-bytes-*")))


@pytest.mark.parametrize(
    "payload, message",
    [
        (b"", "Could not detect input format for empty byte input"),
        (b"   \n", "Could not detect input format for empty byte input"),
        (b"\x00\x01 plain", "Could not detect input format for byte input"),
    ],
)
def test_parse_bytes_refuses_undetectable_payloads_without_a_directory(payload, message):
    before = _payload_dirs()
    with pytest.raises(ValueError, match=message):
        Tesra.parse_bytes(payload)
    assert _payload_dirs() == before


def test_parse_bytes_reads_through_a_removed_temporary_file(native_file, small_document, tmp_path):
    payload = open(native_file(small_document), "rb").read()
    before = _payload_dirs()
    assert Tesra.parse_bytes(payload).ids() == ["a", "b", "c"]
    Tesra.parse(native_file(small_document)).output(tmp_path / "doc.json")
    json_doc = Tesra.parse_bytes((tmp_path / "doc.json").read_bytes())
    assert json_doc.ids() == ["a", "b", "c"]
    with pytest.raises(TypeError, match="^bytes object expected"):
        Tesra.parse_bytes(bytearray(payload))
    broken = payload.replace(b'unit "b"', b'unit "b" {{{')
    with pytest.raises(ValueError, match="TSR"):
        Tesra.parse_bytes(broken)
    assert _payload_dirs() == before


def test_parse_bytes_leaves_no_dead_source_path(monkeypatch):
    # Readers that record their input path would record the temporary
    # payload, removed on return; a later write would then fail on it.
    def fake_parse(cls, path, **options):
        document = BaseStructure("en", None, {}, extensions={
            "source_file": path, "source_html": path, "source_idml": "/kept/elsewhere.idml"})
        return cls(document)

    monkeypatch.setattr(Tesra, "parse", classmethod(fake_parse))
    document = Tesra.parse_bytes(b"<html><body><p>Hi</p></body></html>").document
    assert document.extensions == {"source_idml": "/kept/elsewhere.idml"}


# --- navigation -----------------------------------------------------------------


@pytest.mark.parametrize("mapping", [dict, UnitMap])
def test_navigation_follows_edits(mapping):
    t = facade({"a": unit("1"), "b": unit("2"), "c": unit("3")}, mapping)
    assert t.next("a")[0] == "b" and t.previous("a") is None and t.next("c") is None
    assert t.next("zz") is None and t.previous("zz") is None
    data = t.document.data
    data["d"] = unit("4")
    assert t.next("c")[0] == "d"
    del data["b"]
    data["b"] = unit("2 again")
    assert t.ids() == ["a", "c", "d", "b"]
    assert t.next("d") == ("b", data["b"]) and t.previous("c")[0] == "a"
    replaced = unit("replaced")
    data["c"] = replaced
    assert t.next("a") == ("c", replaced)
    t.document = BaseStructure("en", None, mapping({"b": unit("x"), "a": unit("y")}))
    assert t.next("b")[0] == "a"
    ids = t.ids()
    ids.append("junk")
    assert t.ids() == ["b", "a"]


class _WalkedMap(UnitMap):
    walks = 0

    def __iter__(self):
        type(self).walks += 1
        return super().__iter__()


@pytest.mark.parametrize("mapping", [dict, _WalkedMap])
def test_walking_costs_no_comparison_per_step(mapping, monkeypatch):
    # A plain dict built in code is adopted into a counting mapping once.
    monkeypatch.setattr(logic, "UnitMap", _WalkedMap)
    units = {f"u{i}": unit(str(i)) for i in range(50)}
    t = facade(units, mapping)
    t.ids()
    assert type(t.document.data) is _WalkedMap and t.document.data == units
    assert list(t.document.data) == list(units)
    before = _WalkedMap.walks
    step, seen = ("u0", None), []
    while step is not None:
        seen.append(step[0])
        step = t.next(step[0])
    assert len(seen) == 50 and _WalkedMap.walks == before
    t.document.data["u10"] = unit("replaced")  # same id: the order stands
    assert t.next("u9")[0] == "u10" and _WalkedMap.walks == before
    t.document.data.pop("u10")
    assert t.next("u9")[0] == "u11"


def test_lookups():
    t = facade({"a": unit("1", targets={"de": TargetData("eins")})})
    assert t.unit("a").source == "1" and t.target("a", "de").text == "eins"
    assert t.target("a", "it") is None
    copy = t.targets("a")
    copy["it"] = TargetData("uno")
    assert list(t.unit("a").targets) == ["de"]
    with pytest.raises(KeyError, match="zz"):
        t.unit("zz")
    with pytest.raises(TypeError, match="^str object expected"):
        t.next(1)


def test_filter_plurals_and_size_changes():
    t = facade({"a": unit("1", plural=Plural("1")), "b": unit("2"), "c": unit("3", plural=Plural("2"))})
    assert [k for k, _ in t.plurals()] == ["a", "c"]
    assert t.filter(lambda unit_id, data: data.plural is None) == ["b"]
    with pytest.raises(TypeError, match="^bool object expected"):
        t.filter(lambda unit_id, data: 1)
    walk = t.plurals()
    next(walk)
    t.document.data["d"] = unit("4")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        next(walk)


@pytest.fixture
def query_units():
    return facade({
        "a": unit("One", status=TranslationStatus.APPROVED, meta=Meta(max_length=10),
                  comments=[Comment("menu"), Comment("button")],
                  targets={"de": TargetData("Eins", TranslationStatus.REVIEWED)},
                  extensions={"k": "v"}),
        "b": unit("Two", comments=[Comment("button")]),
        "c": unit("None"),
    })


@pytest.mark.parametrize(
    "key_path, value, expected",
    [
        ("source", "Two", ["b"]),
        ("status", TranslationStatus.APPROVED, ["a"]),
        ("status", "unknown", ["b", "c"]),
        ("targets.de.status", "reviewed", ["a"]),
        ("targets.fr.text", "Eins", []),
        ("comments.context", "button", ["a", "b"]),
        ("meta.max_length", 10, ["a"]),
        ("meta.min_length", None, []),
        ("extensions.k", "v", ["a"]),
        ("", "One", []),
        ("source.", "One", []),
    ],
)
def test_where_key_paths(query_units, key_path, value, expected):
    assert query_units.where(key_path, value) == expected


# --- fuzzy find and match ---------------------------------------------------------


@pytest.mark.parametrize(
    "query, unit_text, expected",
    [
        ("x" * 250 + "y", "y" + "x" * 250, 2 / 502),
        ("x" * 150 + "y", "y" + "x" * 150, 300 / 302),
        ("", "", 1.0),
        ("abc", "abc", 1.0),
    ],
)
def test_similarity_ratio(query, unit_text, expected):
    assert _ratio(query, unit_text) == pytest.approx(expected)


def test_canonical_normalisation_keeps_marks_and_a_guard_clash():
    assert _normalize_canonical_text("  A\x1f1\x1f \t B ") == "a\x1f1\x1f b"
    clash = "X \ufdd0TESRA0\ufdef\x1fY\x1f"
    assert _normalize_canonical_text(clash) == "x \ufdd0tesra0\ufdef\x1fy\x1f"
    # Every guard up to 2999 taken, and a near miss with a leading zero.
    crowded = "".join(f"\ufdd0tesra{i}\ufdef" for i in range(3000)) + "\ufdd0tesra03001\ufdef"
    assert _normalize_canonical_text(crowded + " \x1f A") == crowded + " \x1f a"


def test_fuzzy_find_ranks_exact_then_applicable_then_score():
    t = facade({
        "exact-no-target": unit("save  THE file"),
        "near": unit("Save the files", "Enregistrer les fichiers"),
        "exact": unit("Save the file", "Enregistrer le fichier"),
        "far": unit("Open a window", "Ouvrir"),
        "near-no-target": unit("Save the file now"),
    })
    results = t.fuzzy_find("Save the file", limit=4)
    assert [(r.unit_id, r.kind) for r in results] == [
        ("exact", "exact"), ("near", "fuzzy"), ("exact-no-target", "exact"),
        ("near-no-target", "fuzzy"),
    ]
    assert results[0].score == 1.0 and results[0].can_apply
    assert not results[2].can_apply and results[2].translation is None
    assert [r.unit_id for r in t.fuzzy_find("Save the file", threshold=1.0)] == [
        "exact", "exact-no-target"]


def test_fuzzy_find_stops_at_enough_applicable_exact_matches(monkeypatch):
    t = facade({**{f"e{i}": unit("Same text", f"t{i}") for i in range(12)}, "other": unit("Same")})
    import tesra.logic as logic

    monkeypatch.setattr(logic, "_ratio", lambda *a: pytest.fail("no fuzzy search"))
    assert [r.unit_id for r in t.fuzzy_find("same TEXT")] == [f"e{i}" for i in range(10)]


def test_fuzzy_find_arguments_and_empty_query():
    t = facade({"a": unit("Alpha", "A"), "b": unit("Beta", "B")})
    with pytest.raises(ValueError, match="limit must be at least 1"):
        t.fuzzy_find("x", limit=0, threshold=2.0)
    for threshold in (-0.1, 1.5):
        with pytest.raises(ValueError, match=r"threshold must be between 0.0 and 1.0"):
            t.fuzzy_find("x", threshold=threshold)
    with pytest.raises(TypeError):
        t.fuzzy_find("x", limit=True)
    assert [r.score for r in t.fuzzy_find("")] == [0.0, 0.0]
    assert facade({}).fuzzy_find("x") == []


@pytest.mark.parametrize("name", ["previous_source", "next_source"])
def test_match_context_takes_text_or_none(name):
    t = facade({"a": unit("Alpha", "A")})
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        t.match("Alpha", "a", **{name: 1})


def test_indexes_follow_source_edits_but_not_target_edits():
    t = facade({"a": unit("Red apple", "Pomme rouge"), "b": unit("Green pear", "Poire")})
    assert t.fuzzy_find("green pear", limit=1)[0].unit_id == "b"
    index = t._source_index
    t.unit("a").target = "Pomme"
    assert t.fuzzy_find("red apple", limit=1)[0].translation == "Pomme"
    assert t._source_index is index
    t.unit("a").source = "Green pear"
    assert [r.unit_id for r in t.fuzzy_find("green pear", limit=2)] == ["a", "b"]


def test_match_reads_the_units_current_source():
    t = facade({"a": unit("Red apple", "Pomme rouge")})
    assert t.fuzzy_find("red apple")[0].kind == "exact"
    t.unit("a").source = "Blue sky"
    assert t.match("red apple", "a").kind == "fuzzy"
    t.document.data["new"] = unit("New unit", "Nouveau")
    assert t.match("new unit", "new").kind == "exact"  # not yet in any index
    with pytest.raises(KeyError):
        t.match("x", "missing")


def _tagged(source: str, **context) -> Data:
    tie = TieData("1", TieType.B_OPEN, order=0, pair_id="p")
    return unit(source, "cible", tags=Tags({"1": tie}), **context)


@pytest.mark.parametrize(
    "kwargs, kind, flags",
    [
        ({}, "exact", (True, True, True, True)),
        ({"require_context": True, "previous_source": " before ", "next_source": ""}, "ice",
         (True, True, True, True)),
        ({"require_context": True}, "exact", (True, False, False, True)),
        ({"require_tags": True, "tag_signature": (("b.open", "p"),)}, "ice", (True, True, True, True)),
        ({"require_tags": True}, "exact", (False, True, True, False)),
    ],
)
def test_match_in_context(kwargs, kind, flags):
    t = facade({"u": _tagged("Text", previous_context=AdjacentContext(source="Before"))})
    result = t.match("text", "u", **kwargs)
    assert result.kind == kind
    assert (result.tags_equal, result.previous_equal, result.next_equal, result.can_apply) == flags
    assert result.score == 1.0


def test_match_context_empty_on_both_sides():
    t = facade({"u": unit("Text", "T")})
    result = t.match("Text", "u", previous_source="", next_source="", require_context=True)
    assert result.kind == "ice"


# --- output -------------------------------------------------------------------------


def test_output_writes_native_json_for_unknown_suffixes(tmp_path, small_document):
    t = Tesra(small_document)
    for name in ("a/b/doc.JSON", "doc.txt", "noext"):
        path = tmp_path / name
        t.output(path)
        assert Tesra.parse(str(path) if path.suffix.lower() == ".json" else
                           str(_copy_as_json(path))).document == small_document


def _copy_as_json(path):
    target = path.with_name(path.name + ".json")
    target.write_bytes(path.read_bytes())
    return target


def test_output_idml_needs_a_source(tmp_path, small_document):
    small_document.extensions.update({"source_file": "", "source_idml": None})
    with pytest.raises(ValueError, match="Original IDML file path not found"):
        Tesra(small_document).output(tmp_path / "x" / "doc.idml")
    assert not (tmp_path / "x" / "doc.idml").exists()
    small_document.extensions["source_file"] = 5
    with pytest.raises(TypeError, match="str or None"):
        Tesra(small_document).output(tmp_path / "doc.idml")


def test_to_jsonl_forms(native_file, small_document, tmp_path):
    path = native_file(small_document, "a.tesra")
    written = Tesra.to_jsonl(path, tmp_path / "out")
    assert written == tmp_path / "out" / "a.jsonl"
    assert Tesra.to_json(path, tmp_path / "b.jsonl").read_bytes() == written.read_bytes()
    assert inspect.iscoroutinefunction(Tesra.to_jsonl_async)
    assert inspect.iscoroutinefunction(Tesra.to_json_async)
