"""Matching: scoring, tag signatures and the bounded collector (no server),
then the match passes on a real server."""

import asyncio
import logging
import math

import pytest

from tesra.data.structure import AdjacentContext, Data, Tags, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.db import operations
from tesra.db.matching import rows_to_match_results, tag_rows_signature, tags_signature, tags_signature_from_tags
from tesra.db.operations import (
    _BoundedMatchResults,
    _candidate_match_limit,
    _match_page_size,
    _MatchCandidateRow,
)
from tesra.types.match import MatchResult


def tie(kind, order, pair=None):
    return TieData("x", TieType(kind), order=order, pair_id=pair)


def tags(*entries):
    return Tags(source_tag_map={tag_id: t for tag_id, t in entries}, target_tag_map={"t": tie("b.open", 0)})


def test_tag_signatures_of_memory_and_rows_agree():
    unit_tags = tags(("2", tie("b.close", 1, "")), ("1", tie("b.open", 1, "")), ("0", tie("i.open", 0, "p")))
    expected = (("i.open", "p"), ("b.open", None), ("b.close", None))
    assert tags_signature_from_tags(unit_tags) == expected
    # The rows as the statement returns them: by tag order, then tag id.
    assert tag_rows_signature([("i.open", "p"), ("b.open", ""), ("b.close", "")]) == expected
    assert tags_signature(Data("s")) == tags_signature(Data("s", tags=Tags())) == ()
    with pytest.raises(TypeError):
        tag_rows_signature([("b.open",)])


def row(unit_key="k", source="Open {name}", target="Öffne {name}", score=1.0, previous="", following="", **extra):
    return _MatchCandidateRow(
        id=extra.pop("id", "00000000-0000-0000-0000-000000000001"), unit_key=unit_key, source_text=source,
        target_text=target, status="translated", previous_source=previous, next_source=following,
        score=score, kind="exact", **extra,
    )


@pytest.mark.parametrize(
    ("context", "tags_required", "candidate", "kind", "score"),
    [
        (False, False, row(previous="other"), "exact", 1.0),
        (False, True, row(previous="other"), "ice", 1.0),
        (True, False, row(previous="  BEFORE\n"), "ice", 1.0),
        (True, False, row(previous="else"), "exact", 1.0),
        (True, False, row(source="Close {name}", score=0.6, previous="before"), "fuzzy", 0.6),
    ],
)
def test_scoring_kinds(context, tags_required, candidate, kind, score):
    (result,) = rows_to_match_results(
        [candidate], "Open {file}", "before" if context else "", "", context, tags_required, (), {}
    )
    assert (result.kind, result.score) == (kind, score)
    assert result.unit_id == "k" and result.can_apply


def test_scoring_reform_and_order():
    rows = [
        row("bad", target="Öffne {a} {b}", score=0.9),  # placeholders cannot be carried over
        row("low", source="Open {name} now", score=0.55),
        row("same"),
    ]
    results = rows_to_match_results(rows, "Open {file}", "", "", False, False, (), {})
    assert [r.unit_id for r in results] == ["same", "low", "bad"]
    same, low, bad = results
    assert (same.translation, same.placeholders_reformed, same.source_equal) == ("Öffne {file}", True, True)
    assert (bad.translation, bad.placeholders_reformed, bad.can_apply) == (None, False, False)
    tagged = rows_to_match_results([row()], "Open {file}", "", "", False, True, (("b.open", None),), {})
    assert (tagged[0].tags_equal, tagged[0].can_apply, tagged[0].kind) == (False, False, "exact")


def result(score, can_apply):
    return MatchResult("k", score, "fuzzy", False, True, True, True, "t" if can_apply else None, False, can_apply)


def test_bounded_results():
    collector = _BoundedMatchResults(5)
    safe = [result(s, True) for s in (0.6, 0.9, 0.7)]
    others = [result(0.5 + i / 100, False) for i in range(30)]
    collector.add(safe + others)
    assert not collector.full
    finished = collector.finish()
    assert finished == sorted(safe, key=lambda r: -r.score) + [others[20], others[19]]
    assert collector.finish() == finished
    one = _BoundedMatchResults(1)
    one.add([result(0.6, True), result(0.99, True), result(1.0, False)])
    assert one.full and one.finish() == [result(0.6, True)]


@pytest.mark.parametrize(("limit", "candidates", "page"), [(1, 17, 17), (5, 21, 21), (6, 24, 24), (128, 512, 512), (1000, 2000, 512)])
def test_sizing(limit, candidates, page):
    assert (_candidate_match_limit(limit), _match_page_size(limit)) == (candidates, page)


# --- on the server -----------------------------------------------------------


def load(memory, *units, source="en", target="de"):
    from tesra.data.structure import BaseStructure

    return memory.load_sync(BaseStructure(source, target, dict(units)), progress=False)


def test_passes(memory):
    load(
        memory,
        ("ctx", Data("Save the file", target="Datei speichern (ctx)", previous_context=AdjacentContext(source="Edit"))),
        ("plain", Data("Save the file", target="Datei speichern")),
        ("near", Data("Save the files", target="Dateien speichern")),
        ("far", Data("Completely different", target="Ganz anders")),
        ("open", Data("Open {name}", target="Öffne {name}")),
    )
    results = memory.match_sync(source="save the FILE", source_locale="en", target_locale="de", previous_source="edit")
    assert [(r.unit_id, r.kind) for r in results] == [("ctx", "ice"), ("plain", "exact"), ("near", "fuzzy")]
    assert results[2].score < 1.0
    results = memory.match_sync(source="Save the file", source_locale="en", target_locale="de")
    assert {(r.unit_id, r.kind) for r in results} == {("ctx", "exact"), ("plain", "exact"), ("near", "fuzzy")}
    (reformed,) = memory.match_sync(source="Open {path}", source_locale="en", target_locale="de", threshold=1.0)
    assert (reformed.translation, reformed.placeholders_reformed) == ("Öffne {path}", True)
    assert memory.match_sync(source="Save the file", source_locale="en", target_locale="fr") == []


def test_paging_over_ties_loses_and_repeats_nothing(memory, monkeypatch):
    load(memory, *[(f"u{i}", Data("Same source", target=f"Ziel {i}")) for i in range(60)])
    pages = []
    fetch = operations.TranslationMemory._fetch_match_page

    async def recording(self, conn, query, params):
        rows = await fetch(self, conn, query, params)
        pages.append(rows)
        return rows

    monkeypatch.setattr(operations.TranslationMemory, "_fetch_match_page", recording)
    # Tags are required and differ: nothing applies, so every page is read.
    results = memory.match_sync(
        source="Same source", source_locale="en", target_locale="de", limit=1,
        tag_signature=(("b.open", None),), require_tags=True,
    )
    seen = [r.id for page in pages for r in page]
    assert [len(p) for p in pages] == [17, 17, 17, 9, 0] and len(set(seen)) == 60
    assert len(results) == 1 and not results[0].can_apply


def test_tags_match_their_stored_copy(memory):
    unit_tags = tags(("b", tie("b.open", 1, "")), ("a", tie("b.close", 1, "")))
    unit_tags.source_parts = [TextPart("Bold")]
    load(memory, ("t", Data("Bold text", target="Fetter Text", tags=unit_tags)))
    (found,) = memory.match_sync(
        source="Bold text", source_locale="en", target_locale="de", source_tags=unit_tags, require_tags=True
    )
    assert (found.kind, found.tags_equal, found.can_apply) == ("ice", True, True)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"limit": 0, "threshold": 2.0}, "^limit must be at least 1$"),
        ({"threshold": -0.01}, "^threshold must be between 0.0 and 1.0$"),
        ({"threshold": float("nan")}, "^threshold must be between 0.0 and 1.0$"),
    ],
)
def test_match_bounds(memory, options, message):
    with pytest.raises(ValueError, match=message):
        memory.match_sync(source="s", source_locale="en", target_locale="de", **options)
    with pytest.raises(ValueError, match=message):
        memory.match_batch_sync([], **options)


def test_match_argument_types(memory):
    with pytest.raises(TypeError):
        memory.match(source="s", source_locale="en", target_locale="de", previous_source=None)
    with pytest.raises(TypeError):
        memory.match_batch([], threshold="0.5")


def test_batch_with_and_without_pipeline(memory, caplog):
    load(memory, ("a", Data("Print the page", target="Seite drucken")), ("b", Data("Print pages", target="Seiten drucken")))
    inputs = [
        {"source": "Print the page", "source_locale": "en", "target_locale": "de"},
        {"source": "Nothing alike", "source_locale": "en", "target_locale": "de"},
        {"source": "Print pages", "source_locale": "en", "target_locale": "de", "next_source": "x"},
    ]
    with caplog.at_level(logging.DEBUG, "tesra"):
        piped = memory.match_batch_sync(inputs, progress=False)
    assert "Running batch match for 3 queries" in [r.getMessage() for r in caplog.records]
    memory._pipeline = False
    plain = memory.match_batch_sync(iter(inputs), progress=False)
    assert piped == plain and piped[1] == []
    assert piped[0][0].unit_id == "a" and piped[2][0].unit_id == "b"
    with pytest.raises(ValueError, match="^match input is missing 'source'$"):
        memory.match_batch_sync([{"source": None, "target_locale": "de"}], progress=False)
    with pytest.raises(TypeError):
        memory.match_batch_sync([inputs[0], "not a dict"], progress=False)


def test_match_from_another_event_loop(memory):
    load(memory, ("a", Data("Hello", target="Hallo")))

    async def elsewhere():
        return await memory.match(source="Hello", source_locale="en", target_locale="de")

    assert [r.translation for r in asyncio.run(elsewhere())] == ["Hallo"]


def test_a_candidate_exactly_at_the_threshold_is_kept(memory):
    load(memory, ("near", Data("Save the files", target="Dateien speichern")))
    (found,) = memory.match_sync(source="Save the file", source_locale="en", target_locale="de", threshold=0.0)
    assert found.kind == "fuzzy" and 0.0 < found.score < 1.0
    at = memory.match_sync(source="Save the file", source_locale="en", target_locale="de", threshold=found.score)
    assert [r.unit_id for r in at] == ["near"]
    above = math.nextafter(found.score, 1.0)
    assert memory.match_sync(source="Save the file", source_locale="en", target_locale="de", threshold=above) == []


def test_locales_match_in_any_letter_case(memory):
    load(memory, ("a", Data("Open the file", target="Ouvrir le fichier")), source="EN-us", target="fr-fr")
    for source_locale, target_locale in [("en-US", "fr-FR"), ("EN-US", "FR-fr"), ("en-us", "fr-fr")]:
        (found,) = memory.match_sync(source="Open the file", source_locale=source_locale, target_locale=target_locale)
        assert found.translation == "Ouvrir le fichier"
    (batch,) = memory.match_batch_sync(
        [{"source": "Open the file", "source_locale": "En-Us", "target_locale": "FR-FR"}], progress=False
    )
    assert [r.unit_id for r in batch] == ["a"]
    assert memory.unit_sync("a", source_locale="EN-US", target_locale="FR-fr").target == "Ouvrir le fichier"
    document = memory.to_document_sync(source_locale="en-us", target_locale="FR-FR")
    assert (document.source_locale, document.target_locale, list(document.data)) == ("en-US", "fr-FR", ["a"])
    multilingual = memory.to_multilingual_document_sync(source_locale="EN-US", target_locales=["fr-fr"])
    assert multilingual.target_locales == ("fr-FR",)


@pytest.mark.parametrize("bad", ["\x00", "en\x00", "\ud800"])
def test_texts_the_server_cannot_hold_are_value_errors(memory, bad):
    lookups = [
        lambda: memory.match_sync(source=bad, source_locale="en", target_locale="de"),
        lambda: memory.match_sync(source="s", source_locale=bad, target_locale="de"),
        lambda: memory.match_sync(source="s", source_locale="en", target_locale=bad),
        lambda: memory.match_sync(source="s", source_locale="en", target_locale="de", previous_source=bad),
        lambda: memory.match_batch_sync([{"source": "s", "source_locale": bad, "target_locale": "de"}], progress=False),
        lambda: memory.unit_sync(bad),
        lambda: memory.unit_sync("k", target_locale=bad),
        lambda: memory.to_document_sync(source_locale=bad, target_locale="de"),
        lambda: memory.to_multilingual_document_sync(source_locale="en", target_locales=[bad]),
        lambda: memory.stream(source_locale="en", target_locale=bad),
    ]
    for lookup in lookups:
        with pytest.raises(ValueError, match="U\\+0000|lone surrogate"):
            lookup()


def test_values_the_server_refuses_are_value_errors(memory):
    too_many = Data("Counted", target="Gezählt")
    too_many.meta.usage_count = 2**40  # beyond the column's integer range
    with pytest.raises(ValueError, match="^the translation memory refused a value: .*out of range"):
        load(memory, ("k", too_many))
