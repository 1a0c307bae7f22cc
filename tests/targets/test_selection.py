"""Target selection, the unit decision, cloning for one target and the in-memory split."""

import copy

import pytest

from tesra.data import targets as tg
from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType

TS = TranslationStatus


def unit(target=None, status=TS.TRANSLATED, **targets):
    return Data(source="s", target=target, status=status, targets=dict(targets))


def entry(text, status=TS.UNKNOWN, **kw):
    return TargetData(text=text, status=status, **kw)


# -- selection ----------------------------------------------------------------


def test_selection_queries():
    assert tg.has_targets(unit("")) and not tg.has_targets(unit())
    assert tg.has_targets(unit(de=entry(None)))
    one = unit("x", de=entry("d"))
    assert tg.selected_target(one, None) is one.targets["de"]
    two = unit("x", de=entry("d"), fr=entry("f"))
    made = tg.selected_target(two, None)
    assert (made.text, made.status, made.tags, made.comments) == ("x", TS.TRANSLATED, None, [])
    assert tg.selected_target(unit(None, de=entry("d"), fr=entry("f")), None) is None
    legacy_only = unit("x")
    assert tg.selected_target(legacy_only, "fr") is None
    assert tg.target_text(legacy_only, "fr") == "x"
    assert tg.target_status(legacy_only, "fr") is TS.TRANSLATED
    assert tg.target_status(unit("x", de=entry("d")), "de") is TS.UNKNOWN
    assert tg.target_text(unit("x", de=entry(None)), "de") is None
    assert tg.get_target(unit(**{"fr-FR": entry("f")}), "fr_FR") is None


def test_target_text_keeps_each_language_in_its_own_slot():
    u = unit("Hallo", fr=entry("Bonjour"))
    # Legacy locale known and different: no text for 'es', not the German text.
    assert tg.target_text(u, "es", legacy_locale="de") is None
    assert tg.target_text(u, "de", legacy_locale="de") == "Hallo"
    assert tg.target_text(u, "fr", legacy_locale="de") == "Bonjour"
    # Unknown legacy locale (single-target documents): the old fallback.
    assert tg.target_text(u, "es") == "Hallo"
    assert tg.target_text(unit("Hallo"), None, legacy_locale="de") == "Hallo"


@pytest.mark.parametrize(
    "call",
    [
        lambda: tg.has_targets("x"),
        lambda: tg.get_target(unit(), None),
        lambda: tg.selected_target(unit(), 1),
        lambda: tg.selected_target(unit(de="not an entry"), "de"),
        lambda: tg._legacy_target_locale(None, ["de"]),
        lambda: tg._extend_unique(("a",), ["b"]),
        lambda: tg._clone_for_target(unit(), None, keep_legacy=1),
        lambda: tg.split_targets(BaseStructure("en", None, {}), ["de"]),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError, match="object expected; got"):
        call()


def test_locale_helpers():
    assert tg._unique_locales(["de", "", "de", " ", "fr"]) == ("de", " ", "fr")
    values = ["de"]
    tg._extend_unique(values, ["", "fr", "de"])
    assert values == ["de", "fr"]
    assert tg._legacy_target_locale(None, ("de", "", "de")) == "de"
    assert tg._legacy_target_locale(None, ("de", "fr")) is None
    assert tg._legacy_target_locale(None, ()) is None
    assert tg._legacy_target_locale("", ("de",)) == ""
    for locale, base in [("pt_BR", "pt"), ("zh-Hant-TW", "zh"), ("EN", "en"), ("-x", ""), ("", ""),
                         ("sr_Latn_RS", "sr"), ("İT", "i̇t")]:
        assert tg._base_language(locale) == base


# -- the unit decision ------------------------------------------------------------


@pytest.mark.parametrize(
    "has_entry, legacy_locale, include_missing, outcome",
    [
        (True, "de", True, "entry"),
        (True, "fr", False, "entry"),
        (False, "de", True, "legacy"),
        (False, "de", False, "legacy"),
        (False, "fr", True, "bare"),
        (False, "fr", False, "left out"),
        (False, None, True, "bare"),
        # a legacy locale that extends the one asked for by whole subtags
        (False, "de-DE", False, "legacy"),
        (False, "dex", False, "left out"),
    ],
)
def test_unit_decision(has_entry, legacy_locale, include_missing, outcome):
    tags = Tags(target_tag_map={"t": TieData(id="t", type=TieType.BR)}, target_parts=[CodePart("t")])
    u = Data(source="s", target="legacy", status=TS.DRAFT, tags=tags,
             targets={"de": entry("entry", TS.APPROVED)} if has_entry else {})
    document = BaseStructure("en", legacy_locale, {"u": u})
    result = tg._select_target(document, "de", include_missing=include_missing).data
    if outcome == "left out":
        assert result == {}
        return
    clone = result["u"]
    assert clone.targets == {}
    expected = {
        "entry": ("entry", TS.APPROVED, {}),
        "legacy": ("legacy", TS.DRAFT, {"t": tags.target_tag_map["t"]}),
        "bare": (None, TS.DRAFT, {}),
    }[outcome]
    assert (clone.target, clone.status, clone.tags.target_tag_map) == expected


# -- cloning --------------------------------------------------------------------


def rich_unit():
    return Data(
        source="s",
        target="x",
        status=TS.TRANSLATED,
        plural=Plural(variant="one", extensions={"p": 1}),
        tags=Tags(source_tag_map={"a": TieData(id="a", type=TieType.BR, attributes={"k": "v"})},
                  source_parts=[TextPart("s"), CodePart("a")],
                  target_tag_map={"b": TieData(id="b", type=TieType.BR)}, target_parts=[CodePart("b")]),
        meta=Meta(usage_count=3, last_used="2024-01-01", max_length=10, extensions={"m": 1}),
        comments=[Comment(context="c1", origin=Origin(project="p", extensions={"o": 1})), Comment(context="c2")],
        previous_context=AdjacentContext(unit_id="p", extensions={"x": 1}),
        next_context=AdjacentContext(unit_id="n"),
        extensions={"a": 1, "b": 2, "nested": [1]},
    )


def test_clone_merges_the_selected_entry():
    source = rich_unit()
    selected = entry(
        "sel", TS.DRAFT,
        meta=Meta(last_used="", max_length=0, extensions={"m": 2, "n": 3}),
        comments=[Comment(context="own")],
        extensions={"b": 3, "c": 4},
        tags=TargetTags(tag_map={"z": TieData(id="z", type=TieType.WBR)}, parts=[CodePart("z")]),
    )
    clone = tg._clone_for_target(source, selected, keep_legacy=False)
    assert (clone.target, clone.status) == ("sel", TS.DRAFT)
    assert clone.plural == source.plural and clone.plural is not source.plural
    m = clone.meta
    assert (m.usage_count, m.last_used, m.max_length, m.extensions) == (3, "", 0, {"m": 2, "n": 3})
    # The unit's notes stay its own; the target's follow them, marked as the
    # translation's (the entry's own are left as they were).
    assert [(c.context, c.extensions.get("annotates")) for c in clone.comments] == [
        ("c1", None), ("c2", None), ("own", "target")]
    assert selected.comments[0].extensions == {}
    assert list(clone.extensions.items()) == [("a", 1), ("b", 3), ("nested", [1]), ("c", 4)]
    assert list(clone.tags.target_tag_map) == ["z"] and clone.tags.source_parts == source.tags.source_parts
    # Unknown status and empty comments keep the unit's.
    kept = tg._clone_for_target(source, entry(None, TS.UNKNOWN), keep_legacy=True)
    assert (kept.target, kept.status, len(kept.comments)) == (None, TS.TRANSLATED, 2)
    assert kept.plural == source.plural and kept.tags.target_tag_map == {} and kept.tags.source_tag_map


def test_clone_without_selection():
    source = rich_unit()
    legacy = tg._clone_for_target(source, None, keep_legacy=True)
    assert (legacy.target, legacy.status) == ("x", TS.TRANSLATED)
    assert legacy.tags == source.tags and legacy.tags is not source.tags
    bare = tg._clone_for_target(source, None, keep_legacy=False)
    assert (bare.target, bare.status, bare.tags.target_tag_map, bare.tags.target_parts) == (
        None, TS.TRANSLATED, {}, [])
    assert bare.tags.source_tag_map == source.tags.source_tag_map
    no_tags = Data(source="s")
    with_entry_tags = tg._clone_for_target(no_tags, entry("t", tags=TargetTags(parts=[TextPart("t")])),
                                           keep_legacy=False)
    assert with_entry_tags.tags == Tags(target_parts=[TextPart("t")])
    assert tg._clone_for_target(no_tags, entry("t"), keep_legacy=False).tags is None


def test_clone_shares_nothing_mutable():
    source = rich_unit()
    before = copy.deepcopy(source)
    clone = tg._clone_for_target(source, entry("t", meta=Meta(extensions={"e": 1})), keep_legacy=False)
    clone.tags.source_tag_map["a"].attributes["k"] = "changed"
    clone.tags.source_parts.append(TextPart("more"))
    clone.comments[0].origin.extensions["o"] = 2
    clone.comments.append(Comment(context="new"))
    clone.meta.extensions["m"] = 9
    clone.plural.extensions["p"] = 9
    clone.previous_context.extensions["x"] = 9
    clone.extensions["a"] = 9
    assert source == before
    # Values nested inside extension mappings stay shared, as documented.
    assert clone.extensions["nested"] is source.extensions["nested"]


# -- in-memory split -------------------------------------------------------------


def document(**kw):
    data = {
        "u1": Data(source="one", target="legacy", targets={"it": entry("it1")}),
        "u2": Data(source="two", targets={"fr": entry("fr2", TS.REVIEWED)}),
    }
    return BaseStructure(**{"source_locale": "en", "target_locale": "de", "data": data,
                            "target_locales": ("fr",), "extensions": {"e": 1}, **kw})


def test_split_targets():
    doc = document()
    split = tg.split_targets(doc)
    assert list(split) == ["fr", "de", "it"]
    de = split["de"]
    assert (de.target_locale, de.target_locales, de.target_language, de.target_languages) == (
        "de", ("de",), "de", ("de",))
    assert [u.target for u in de.data.values()] == ["legacy", None]
    assert list(tg.split_targets(doc, ("it",), include_missing=False)["it"].data) == ["u1"]
    assert list(tg.split_targets(doc, ("de", "de", "fr"))) == ["de", "fr"]
    assert list(tg.split_targets(doc, (" de",))) == [" de"]
    pt = tg.split_targets(doc, ("pt_BR",))["pt_BR"]
    assert (pt.target_language, pt.target_languages) == ("pt", ("pt",))
    assert tg.split_targets(BaseStructure("en", None, {"u": Data(source="s")})) == {}
    pt.data["u1"].comments.append(Comment(context="x"))
    pt.extensions["e"] = 2
    assert doc.data["u1"].comments == [] and doc.extensions == {"e": 1}


def test_split_limits():
    doc = BaseStructure("en", None, {})
    with pytest.raises(ValueError, match="^target locales cannot contain an empty value$"):
        tg.split_targets(doc, ("de", " "))
    many = tuple(f"l{i}" for i in range(257))
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        tg.split_targets(doc, many)
    assert len(tg.split_targets(doc, many[:256])) == 256
    assert len(tg.split_targets(doc, many[:256] + many[:44])) == 256


def test_select_target_and_document_method():
    doc = document(target_locale="")
    assert tg.select_target(doc, "").data["u1"].target == "legacy"
    assert list(doc.split_targets(("fr",))) == ["fr"]


# -- a language asked for, on every route ------------------------------------------
# A unit holding only a variant whose tag extends the asked one by whole
# subtags gives that variant; one that merely starts with its letters does not.

ZH_TARGETS = {"zh-Hantx": "NO", "zh-Hant-TW": "Speichern"}


def _zh_document(streamed, target_locale="zh-Hant", target_locales=("zh-Hant",), unit_id="u1"):
    from tesra.data.structure import StreamingStructure

    units = {unit_id: Data(source="Save", targets={k: TargetData(text=v) for k, v in ZH_TARGETS.items()})}
    if streamed:
        return StreamingStructure("en", target_locale, iter(units.items()), target_locales=target_locales)
    return BaseStructure("en", target_locale, units, target_locales=target_locales)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("kind", ["po", "xliff", "csv", "json_i18n"])
def test_a_document_of_the_asked_language_writes_the_variant_that_extends_it(tmp_path, kind, streamed):
    import tesra

    out = tmp_path / f"out.{kind}"
    getattr(tesra.write, kind)(_zh_document(streamed), str(out))
    written = out.read_text(encoding="utf-8")
    assert "Speichern" in written and "NO" not in written


def test_the_split_for_the_asked_language_takes_the_variant_that_extends_it():
    (document,) = tg.split_targets(_zh_document(False, None, ()), ("zh-Hant",)).values()
    assert document.data["u1"].target == "Speichern"


ZH_ORIGINALS = {
    "po": 'msgid ""\nmsgstr ""\n"Language: zh_Hant_TW\\n"\n\nmsgid "Save"\nmsgstr ""\n',
    "xliff": ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
              '<file original="x" source-language="en" target-language="zh-Hant-TW" datatype="plaintext"><body>'
              '<trans-unit id="u1"><source>Save</source></trans-unit></body></file></xliff>\n'),
    "tmx": ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
            'segtype="sentence" adminlang="en" o-tmf="x" creationtool="x" creationtoolversion="1"/><body>'
            '<tu tuid="u1"><tuv xml:lang="en"><seg>Save</seg></tuv><tuv xml:lang="zh-Hant-TW"><seg>old</seg></tuv></tu>'
            '</body></tmx>\n'),
    "csv": "id,source,target_zh-Hantx,target_zh-Hant-TW\nu1,Save,,\n",
    "json_i18n": '{"u1": "Save"}',
}


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("kind", list(ZH_ORIGINALS))
def test_a_regeneration_for_the_asked_language_writes_the_variant_that_extends_it(tmp_path, kind, streamed):
    from tesra.parse.write import regen

    original = tmp_path / f"original.{kind}"
    original.write_text(ZH_ORIGINALS[kind], encoding="utf-8")
    out = tmp_path / f"out.{kind}"
    # a catalogue's entries are read under their msgid
    document = _zh_document(streamed, None, tuple(ZH_TARGETS), "Save" if kind == "po" else "u1")
    getattr(regen, kind)(document, str(original), str(out), target_locale="zh-Hant")
    written = out.read_text(encoding="utf-8")
    assert "Speichern" in written and "NO" not in written


@pytest.mark.parametrize("kind, content", [
    ("csv", "id,en,zh-Hantx,zh-Hant-TW\nu1,Save,NO,Speichern\n"),
    ("json_i18n", '{"en": {"u1": "Save"}, "zh-Hantx": {"u1": "NO"}, "zh-Hant-TW": {"u1": "Speichern"}}'),
])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_table_read_for_the_asked_language_takes_the_column_that_extends_it(tmp_path, kind, content, streamed):
    import tesra

    path = tmp_path / f"in.{'json' if kind == 'json_i18n' else kind}"
    path.write_text(content, encoding="utf-8")
    if streamed:
        units = dict(getattr(tesra.stream, kind)(str(path), "en", "zh-Hant").items)
    else:
        units = getattr(tesra.parse, kind)(str(path), "en", "zh-Hant", progress=False).data
    assert units["u1"].target == "Speichern"


# A table takes an extending column only when it is the only one: of two
# regions, neither is the language's.
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_table_read_for_a_language_two_columns_extend_takes_neither(tmp_path, streamed):
    import tesra

    path = tmp_path / "in.csv"
    path.write_text("id,en,pt-BR,pt-PT\nu1,Save,Salvar,Guardar\n", encoding="utf-8")
    if streamed:
        unit = dict(tesra.stream.csv(str(path), "en", "pt").items)["u1"]
    else:
        unit = tesra.parse.csv(str(path), "en", "pt", progress=False).data["u1"]
    assert unit.target is None and not unit.targets
