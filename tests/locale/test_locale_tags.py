import pytest

from tesra.core.locale_tags import canonical_locale_tag, locale_entry, primary_language_subtag, same_locale_tag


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
