import pytest

from tesra.core.locale_tags import (
    canonical_locale_tag, locale_entry, locale_match_rank, primary_language_subtag, same_locale_tag,
)


@pytest.mark.parametrize(
    "tag, canonical",
    [("EN", "en"), ("EN_us", "en-US"), ("fr-fr", "fr-FR"), ("zh_hant_tw", "zh-Hant-TW"), ("sr-LATN", "sr-Latn"),
     ("es-419", "es-419"), ("en_gb_oxendict", "en-GB-oxendict"), ("", ""), ("\u212ao", "\u212ao")],
)
def test_canonical_spelling(tag, canonical):
    assert canonical_locale_tag(tag) == canonical
    assert same_locale_tag(tag, canonical)


@pytest.mark.parametrize(
    "a, b, same",
    [("en-US", "EN_us", True), ("DE", "de", True), ("en", "en-US", False), ("fr-FR", "fr-CA", False),
     ("\u212a", "k", False)],
)
def test_same_locale_ignores_case_and_separator_only(a, b, same):
    assert same_locale_tag(a, b) is same


def test_locale_entry_prefers_the_exact_key():
    entries = {"de": 1, "FR-fr": 2, "fr-FR": 3}
    assert locale_entry(entries, "fr-FR") == 3
    assert locale_entry(entries, "fr_fr") == 2
    assert locale_entry(entries, "it") is None
    assert primary_language_subtag("PT_br") == "pt"
    assert primary_language_subtag("\u0130T") == "i\u0307t"


# A tag asked for stands for the tags that extend it by whole subtags.
@pytest.mark.parametrize(
    "tag, wanted, rank",
    [("zh-Hant", "zh-Hant", 3), ("zh-Hant-TW", "zh-Hant", 1), ("zh_hant_tw", "ZH-hant", 1), ("zh-Hantx", "zh-Hant", 0),
     ("zh", "zh-Hant", 0), ("en-US", "en", 1), ("en", "", 0), ("EN_us", "en-US", 3),
     # the same language spelt otherwise: ranked below the tag itself
     ("zh-Hant-", "zh-Hant", 2), ("zh-Hans", "zh", 2), ("sr_RS@latin", "sr-Latn-RS", 2), ("zh-TW", "zh-Hant", 1),
     # a language code that runs on past the one asked for is another language
     ("fil-PH", "fi", 0), ("fil", "fi", 0), ("pt_BR", "pt", 1), ("PT-br", "pt", 1)],
)
def test_match_rank(tag, wanted, rank):
    assert locale_match_rank(tag, wanted) == rank


def test_locale_entry_takes_the_last_extending_key_after_the_locale_itself():
    entries = {"zh-Hantx": 1, "zh-Hant-TW": 2, "zh-Hant-HK": 3, "zh-Hans": 4}
    assert locale_entry(entries, "zh-Hant") == 3
    assert locale_entry({**entries, "ZH_hant": 5}, "zh-Hant") == 5
    assert locale_entry(entries, "zh-Han") is None
