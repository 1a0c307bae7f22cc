"""Reading JSON i18n catalogues: leaves, locale roots, unique keys, layouts."""

from __future__ import annotations

import asyncio
import json

import pytest

from tesra.data.structure import TranslationStatus
from tesra.parsers.json_i18n import JsonI18nExtractor
from tesra.parsers.json_i18n.index import _JsonI18nIndex
from tesra.parsers.json_i18n.streaming import (
    LocaleRoot,
    inspect_locale_roots,
    iter_selected_root_leaves,
    iter_string_leaves,
)


@pytest.fixture
def write(tmp_path):
    def write(name: str, content, raw: bool = False) -> str:
        path = tmp_path / name
        if raw:
            path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return str(path)

    return write


def leaves(path):
    return [(list(p), t) for p, t in iter_string_leaves(path)]


def units(extractor, **options):
    return list(extractor.extract(**options))



# -- string leaves ---------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"a": {"b": "x"}, "d": "y"}', [(["a", "b"], "x"), (["d"], "y")]),
        ("{}", []),
        ('{"a": {}}', []),
        ('{"a": ["x", {"b": "y"}], "n": 1, "t": true, "z": null}', []),
        ('{"a": "x", "a": "y"}', [(["a"], "x"), (["a"], "y")]),
        ('{"": "e", "a.b": "d"}', [([""], "e"), (["a.b"], "d")]),
        ('\ufeff{"a": "\\u00e9\\ud83d\\ude00"}', [(["a"], "é😀")]),
    ],
)
def test_leaf_table(write, text, expected):
    assert leaves(write("c.json", text)) == expected


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("", ValueError, "Expected JSON object at translation root"),
        ("  \n", ValueError, "Expected JSON object at translation root"),
        ("[]", ValueError, "Expected JSON object at translation root"),
        ('{"a": "x",}', ValueError, "Expected a JSON object member name at character offset 10"),
        ('{"a": "x" "b"}', ValueError, "Expected ',' or '}' in JSON object at character offset 10"),
        ('{"a": "x"', ValueError, "Unexpected end of JSON input"),
        ('{"a": tru}', ValueError, "Invalid JSON literal"),
        ('{"a": "\\ud800"}', ValueError, "Unpaired surrogate escape in JSON string"),
        ('{"\\udc00": "x"}', ValueError, "Unpaired surrogate escape in JSON string"),
    ],
)
def test_malformed_files(write, text, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        leaves(write("bad.json", text))


def test_faults_after_earlier_leaves_and_bad_utf8(write):
    stream = iter_string_leaves(write("x.json", '{"a": "x"} {}'))
    assert next(stream) == (("a",), "x")
    with pytest.raises(ValueError, match="Extra data after the top-level JSON object"):
        next(stream)
    with pytest.raises(ValueError, match="b.json': not valid UTF-8 text \\(invalid start byte 0xff\\)$") as info:
        leaves(write("b.json", b'{"a": "\xff"}', raw=True))
    assert type(info.value) is ValueError


def _nested(levels: int, inner: str) -> str:
    return '{"k": ' * (levels - 1) + "{" + inner + "}" + "}" * (levels - 1)


def test_depth_limit_256_and_257(write):
    deep = leaves(write("ok.json", _nested(256, '"s": "v", "e": []')))
    assert deep == [(["k"] * 255 + ["s"], "v")]
    text = _nested(257, '"s": "v"')
    with pytest.raises(ValueError, match="JSON nesting exceeds the 256-level safety limit") as info:
        leaves(write("deep.json", text))
    innermost = text.index('{"s"')
    assert str(info.value).endswith(f"offset {innermost}")
    with pytest.raises(ValueError, match="256-level"):
        leaves(write("arr.json", _nested(256, '"s": ["x"]')))


# -- locale roots --------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"en": {"a": "A"}, "fr": {"a": "B"}, "meta": {"x": "y"}}', [("en", "en", 1), ("fr", "fr", 1)]),
        ('{"fr": {"a": "1"}, "de": "x", "fr": {"a": "2"}}', [("fr", "fr", 2)]),
        ('{"EN": {"a": "1"}, "fr": {}, "en": {"a": "2"}}', [("en", "en", 1), ("fr", "fr", 1)]),
        ('{"en": {"a": "1"}, "EN": {"a": "2"}, "en": {"a": "3"}}', [("en", "EN", 1)]),
        ('{"de": {}, "de": 1}', []),
        ('{"en_us": {}}', [("en-US", "en_us", 1)]),
        ("{}", []),
    ],
)
def test_locale_roots(write, text, expected):
    assert inspect_locale_roots(write("m.json", text)) == tuple(LocaleRoot(*e) for e in expected)


def test_selected_roots(write):
    path = write("m.json", '{"fr": {"a": "1"}, "de": "x", "fr": {"a": "2"}}')
    assert list(iter_selected_root_leaves(path, {("fr", 2): "fr"})) == [("fr", ("a",), "2")]
    assert list(iter_selected_root_leaves(path, {("xx", 1): "xx"})) == []
    stream = iter_selected_root_leaves(path, {("fr", 1): "f", ("de", 1): "d"})
    assert next(stream) == ("f", ("a",), "1")
    with pytest.raises(ValueError, match="Selected locale root is not a JSON object"):
        next(stream)


# -- key index -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "flat_keys, expected",
    [
        (["title"] * 3, ["title", "title#2", "title#3"]),
        (["title", "title", "title#2"], ["title", "title#2", "title#2#2"]),
        (["title", "title#2", "title"], ["title", "title#2", "title#3"]),
    ],
)
def test_unique_keys(flat_keys, expected):
    with _JsonI18nIndex() as index:
        assert [index._unique_key("source", key) for key in flat_keys] == expected
        assert index._unique_key("target:de", "title") == "title"


def test_index_matches_occurrences_and_is_removed(write, spools):
    before = spools()
    source = write("s.json", '{"a.b": "1", "a": {"b": "2"}, "t": "x", "t": "y"}')
    target = write("t.json", '{"t": "X", "a.b": "AB"}')
    with _JsonI18nIndex() as index:
        index.add_target_file("de", target)
        index.add_target_file("de", write("t2.json", '{"t": "X2"}'))
        found = [(key, index.targets_for(key)) for key, _, _ in index.iter_source_file(source)]
    assert found == [("a.b", {"de": "AB"}), ("a.b#2", {}), ("t", {"de": "X2"}), ("t#2", {})]
    assert spools() == before
    with pytest.raises(ValueError), _JsonI18nIndex() as index:
        index.add_target_file("de", write("bad.json", '{"a": "x" "b"}'))
    assert spools() == before


def test_shared_locale_roots_share_a_scope(write):
    path = write("m.json", '{"de": {"x": "1"}, "de": {"x": "2"}}')
    with _JsonI18nIndex() as index:
        index.add_multilingual_targets(path, (LocaleRoot("de", "de", 1), LocaleRoot("de", "de", 2)))
        assert index.targets_for("x") == {"de": "1"} and index.targets_for("x#2") == {"de": "2"}


# -- extractor ---------------------------------------------------------------------------------


def test_construction_defaults_and_argument_checks():
    extractor = JsonI18nExtractor("app.json", "en_us", "English", target_filepaths=[("pt_BR", "p.json")])
    assert (extractor.source_locale, extractor.target_locale) == ("en-US", "English")
    assert extractor.target_filepaths == {"pt_BR": "p.json"}
    plain = JsonI18nExtractor("app.json")
    assert (plain.source_locale, plain.target_locale, plain.target_filepaths) == ("", None, {})
    assert (plain.target_locales, plain.target_languages, plain.source_language) == ((), (), None)
    assert (plain.export_origin, plain.extensions) == ("", {"input_format": "json_i18n"})
    with pytest.raises(TypeError, match="str object expected; got PosixPath"):
        JsonI18nExtractor(__import__("pathlib").Path("a.json"))
    with pytest.raises(TypeError, match="object expected; got int"):
        JsonI18nExtractor("a.json", target_locale=3)
    with pytest.raises(TypeError, match="bool object expected; got str"):
        plain.extract(include_tags="yes")
    with pytest.raises(TypeError, match="TagSyntax object expected; got str"):
        plain.extract_async(tag_syntax="html")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("de.json", "de"), ("pt_BR.json", "pt-BR"), ("zh-hant-tw.json", "zh-Hant-TW"), ("es_419.json", "es-419"),
        ("EN.JSON", "en"), ("messages.json", "messages"), ("fr-translation.json", "fr-translation"),
        ("dir/de.json", "de"), ("app.de.json", None), ("de json.json", None), ("1de.json", None),
        ("d.json", None), ("de.yaml", None), (".json", None),
    ],
)
def test_locale_from_filename(name, expected):
    assert JsonI18nExtractor._locale_from_filename(name) == expected


def test_json_path_and_unit_fields(write):
    path = write("app.json", {"a.b": "1", "a": {"b": "2"}, "ü\n": "3", "n": 5})
    got = units(JsonI18nExtractor(path))
    assert [key for key, _ in got] == ["a.b", "a.b#2", "ü\n"]
    assert [unit.extensions["json_path"] for _, unit in got] == ['["a.b"]', '["a", "b"]', '["ü\\n"]']
    unit = got[0][1]
    assert (unit.source, unit.target, unit.targets, unit.status) == ("1", None, {}, TranslationStatus.NEW)
    assert list(unit.extensions) == ["input_format", "json_path"]


def test_files_layout_with_inferred_locales(write):
    source = write("de.json", '{"title": "Titel", "title": "Titel 2", "body": "Text"}')
    fr = write("fr.json", {"title": "Titre", "body": ""})
    extractor = JsonI18nExtractor(source, target_filepath=fr, target_filepaths={"pt_br": write("p.json", {})})
    stream = extractor.extract()
    first = next(stream)
    assert (extractor.source_locale, extractor.source_language) == ("de", "de")
    assert (extractor.target_locale, extractor.target_language) == ("fr", "fr")
    assert extractor.target_locales == ("fr",)
    rest = list(stream)
    # target_locale inferred from the target file: single-target units
    assert first == ("title", first[1]) and first[1].target == "Titre"
    assert first[1].status == TranslationStatus.TRANSLATED
    assert [(k, u.target, u.status) for k, u in rest] == [
        ("title#2", None, TranslationStatus.NEW),
        ("body", "", TranslationStatus.NEW),
    ]


def test_files_layout_multi_target(write):
    source = write("app.json", {"t": "T"})
    extractor = JsonI18nExtractor(
        source, target_filepaths={"de_DE": write("1.json", {"t": "D"}), "de-AT": write("2.json", {})}
    )
    ((key, unit),) = units(extractor)
    assert extractor.target_locales == ("de-DE", "de-AT")
    assert extractor.target_languages == ("de", "de")
    assert extractor.target_language is None
    assert {loc: (t.text, t.status) for loc, t in unit.targets.items()} == {
        "de-DE": ("D", TranslationStatus.TRANSLATED),
        "de-AT": (None, TranslationStatus.NEW),
    }
    # an unnamed target file is read under the empty locale and gives nothing
    odd = JsonI18nExtractor(source, target_filepath=write("app.de.json", {"t": "x"}))
    ((_, unit),) = units(odd)
    assert (odd.target_locales, unit.targets, unit.target) == ((), {}, None)


def test_single_locale_root_is_an_ordinary_catalogue(write):
    extractor = JsonI18nExtractor(write("app.json", {"en": {"title": "Hi"}}))
    assert [key for key, _ in units(extractor)] == ["en.title"]


MULTI = {"en": {"title": "Hello", "menu": {"open": "Open"}}, "de": {"title": "Hallo"}, "fr": {}}


@pytest.mark.parametrize(
    "name, source_locale, target_locale, expected",
    [
        # (source locale, target locales, {unit id: target texts or legacy target})
        ("app.json", "", None, ("en", ("de", "fr"), {"title": {"de": "Hallo", "fr": None}})),
        ("app.json", "de", None, ("de", ("en", "fr"), {"title": {"en": "Hello", "fr": None}})),
        ("app.json", "it", None, ("en", ("de", "fr"), {"title": {"de": "Hallo", "fr": None}})),
        ("fr.json", "", None, ("fr", ("en", "de"), {})),
        ("app.json", "", "de", ("en", ("de",), {"title": "Hallo", "menu.open": None})),
        ("app.json", "", "it", ("en", ("it",), {"title": None})),
        ("app.json", "", "en", ("en", ("en",), {"title": None})),
        ("app.json", "", "", ("en", ("",), {"title": None})),
    ],
)
def test_multilingual_layout(write, name, source_locale, target_locale, expected):
    extractor = JsonI18nExtractor(write(name, MULTI), source_locale, target_locale, target_filepath="/nonexistent")
    got = dict(units(extractor))
    want_source, want_targets, want_units = expected
    assert (extractor.source_locale, extractor.target_locales) == (want_source, want_targets)
    for key, want in want_units.items():
        unit = got[key]
        if isinstance(want, dict):
            assert {loc: t.text for loc, t in unit.targets.items()} == want
            assert unit.target is None
        else:
            assert (unit.target, unit.targets) == (want, {})
    if got.get("menu.open"):
        assert got["menu.open"].extensions["json_path"] == '["menu", "open"]'


def test_multilingual_repeats_and_locale_spelling(write):
    path = write("m.json", '{"en_US": {"t": "1", "t": "2"}, "de": {"t": "D"}}')
    extractor = JsonI18nExtractor(path, "en_us")
    got = units(extractor)
    assert extractor.source_locale == "en-US"
    assert [(k, u.targets["de"].text) for k, u in got] == [("t", "D"), ("t#2", None)]


def test_runs_are_repeatable_and_closing_removes_the_index(write, spools):
    before = spools()
    path = write("app.json", {"a": "1", "b": "2"})
    extractor = JsonI18nExtractor(path)
    assert [k for k, _ in units(extractor)] == [k for k, _ in units(extractor)] == ["a", "b"]
    stream = extractor.extract()
    next(stream)
    assert len(spools()) == len(before) + 1
    stream.close()
    assert spools() == before


def test_async_extraction(write):
    path = write("app.json", MULTI)

    async def collect():
        async with JsonI18nExtractor(path, target_locale="de").extract_async() as items:
            return [(key, unit.target) async for key, unit in items]

    assert asyncio.run(collect()) == [("title", "Hallo"), ("menu.open", None)]
