import pytest

import os
import xml.etree.ElementTree as ElementTree

import tesra
from tesra import _tesra_native as native
from tesra._data import iana_preferred_tags
from tesra.data.structure import BaseStructure, Data, TargetData
from tesra.core.locale_tags import (
    bcp47_locale_tag, canonical_locale_tag, is_well_formed_tag, locale_choice, locale_entry, locale_keys,
    locale_match_rank, primary_language_subtag, same_locale_tag,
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
    [("zh-Hant", "zh-Hant", 4), ("zh-Hant-TW", "zh-Hant", 1), ("zh_hant_tw", "ZH-hant", 1), ("zh-Hantx", "zh-Hant", 0),
     ("zh", "zh-Hant", 0), ("en-US", "en", 1), ("en", "", 0), ("EN_us", "en-US", 4),
     # the same language spelt otherwise: ranked below the tag itself
     ("zh-Hant-", "zh-Hant", 3), ("zh-Hans", "zh", 2), ("sr_RS@latin", "sr-Latn-RS", 3), ("zh-TW", "zh-Hant", 1),
     # a language code that runs on past the one asked for is another language
     ("fil-PH", "fi", 0), ("fil", "fi", 0), ("pt_BR", "pt", 1), ("PT-br", "pt", 1)],
)
def test_match_rank(tag, wanted, rank):
    assert locale_match_rank(tag, wanted) == rank


def test_locale_entry_takes_one_of_several_regions_only_where_they_agree():
    entries = {"zh-Hantx": 1, "zh-Hant-TW": 2, "zh-Hant-HK": 3, "zh-Hans": 4}
    assert locale_choice(entries, "zh-Hant") == (None, ("zh-Hant-TW", "zh-Hant-HK"))
    assert locale_entry(entries, "zh-Hant") is None
    assert locale_entry({**entries, "zh-Hant-HK": 2}, "zh-Hant") == 2
    assert locale_entry({**entries, "ZH_hant": 5}, "zh-Hant") == 5
    assert locale_entry(entries, "zh-Han") is None


# Spellings of one language (separators, case, modifiers, implied scripts,
# the registry's aliases, grandfathered and private-use tags) and how each
# answers a language asked for: the host's and the engine's rank alike.
SPELLINGS = [
    ("pt_BR", "pt-BR", 4), ("PT-br", "pt_BR", 4),
    ("sr@latin", "sr-Latn", 3), ("sr_Latn", "sr-Latn", 4), ("sr@latin", "sr", 0), ("sr_RS@latin", "sr-Latn", 1),
    ("sr", "sr_Cyrl", 2), ("zh_TW", "zh_Hant_TW", 2), ("zh_CN", "zh_Hans_CN", 2), ("uz", "uz_Latn", 2),
    ("pa", "pa_Guru", 2), ("az", "az_Latn", 2), ("zh_TW", "zh", 0), ("sr_Latn", "sr", 0),
    ("iw", "he", 3), ("in", "id", 3), ("ji", "yi", 3), ("i-klingon", "tlh", 3), ("iw_IL", "he-IL", 3),
    ("iw-IL", "he", 1), ("zh-yue-HK", "yue-HK", 3), ("no-bok", "nb", 3), ("de-DD", "de-DE", 3), ("mo", "ro", 3),
    ("i-default", "I-DEFAULT", 4), ("i-default", "en", 0),
    ("x-klingon", "X-Klingon", 4), ("x-klingon", "x-pseudo", 0), ("en-x-foo", "en", 1),
    ("en-GB", "en", 1), ("de-AT", "de-CH", 0), ("fil", "fi", 0),
    # a region stands before a variant: the tag still extends the variant asked for
    ("ca-ES-valencia", "ca-valencia", 1), ("ca_ES@valencia", "ca@valencia", 1), ("ca-ES-valencia", "ca@valencia", 1),
    ("de-CH-1901", "de-1901", 1), ("sr-Latn-RS", "sr@latin", 1), ("ca-valencia", "ca-ES", 0),
    ("de-1901", "de-CH-1901", 0), ("en-US-x-foo", "en-x-foo", 1),
    # nothing is left out past an extension or private use
    ("en-x-foo-bar", "en-x-bar", 0), ("en-a-bbb-x-foo", "en-x-foo", 0),
]


@pytest.mark.parametrize("tag, wanted, rank", SPELLINGS)
def test_one_language_however_spelt(tag, wanted, rank):
    assert locale_match_rank(tag, wanted) == rank
    assert same_locale_tag(tag, wanted) is (rank >= 2)
    assert native._locale_tag_forms(tag, wanted)[1:] == (rank >= 2, rank == 1, rank)


@pytest.mark.parametrize("tag", ["x-klingon", "x-pseudo", "i-klingon", "i-default", "en-GB-oed", "X-Pseudo"])
def test_private_use_and_grandfathered_tags_are_tags(tag):
    assert is_well_formed_tag(tag)
    assert bcp47_locale_tag(tag) == tag == native._locale_tag_forms(tag, tag)[0]


@pytest.mark.parametrize("tag", ["x", "x-", "i-other", "x-toolongsubtag"])
def test_other_tags_of_no_rule_are_not(tag):
    assert not is_well_formed_tag(tag)


# (the translations in their order, the language asked for, the one taken or
# None with the related ones that differ)
CHOICES = [
    ({"sr": "a", "sr_Cyrl": "b"}, "sr_Cyrl", "b"),
    ({"sr_Cyrl": "b", "sr": "a"}, "sr_Cyrl", "b"),
    ({"zh_Hant_TW": "b", "zh_TW": "a"}, "zh_TW", "a"),
    ({"zh_TW": "a", "zh_Hant_TW": "b"}, "zh_Hant_TW", "b"),
    ({"zh_Hans_CN": "b", "zh_CN": "a"}, "zh_CN", "a"),
    ({"uz_Latn": "b", "uz": "a"}, "uz", "a"),
    ({"pa": "a", "pa_Guru": "b"}, "pa_Guru", "b"),
    ({"az_Latn": "b", "az": "a"}, "az", "a"),
    ({"sr-Latn": "b", "sr@latin": "a"}, "sr_Latn", "b"),
    ({"sr": "a", "sr-Latn": "b"}, "sr@latin", "b"),
    ({"pt-PT": "a", "pt-BR": "b"}, "pt_BR", "b"),
    ({"he": "a"}, "iw", "a"),
    ({"de-AT": "a", "de-CH": "a"}, "de", "a"),
    ({"de-AT": "a", "de-CH": "b"}, "de", ("de-AT", "de-CH")),
    ({"fr-CA": "a", "fr-BE": "b"}, "fr", ("fr-CA", "fr-BE")),
    ({"sr@latin": "a", "sr@Latn": "b"}, "sr-Latn", ("sr@latin", "sr@Latn")),
]


@pytest.mark.parametrize("entries, wanted, expected", CHOICES)
def test_the_exact_language_wins_and_related_ones_that_differ_give_none(entries, wanted, expected):
    for order in (entries, dict(reversed(entries.items()))):
        value, differ = locale_choice(order, wanted)
        if type(expected) is tuple:
            assert value is None and sorted(differ) == sorted(expected)
        else:
            assert (value, differ) == (expected, ())


@pytest.mark.parametrize("entries, wanted, expected", CHOICES)
def test_the_keys_taken_for_a_record_s_languages_are_the_choice_s(entries, wanted, expected):
    # Every language of a record at once (one unknown): the key each takes
    # is the one the choice takes; where related ones differ, none.
    for order in (entries, dict(reversed(entries.items()))):
        keys = locale_keys(order, (wanted, "ko"))
        assert "ko" not in keys
        if wanted in keys:
            assert order[keys[wanted]] == locale_choice(order, wanted)[0] == expected
        else:
            assert type(expected) is tuple or len([key for key in order if locale_match_rank(key, wanted)]) > 1


@pytest.mark.parametrize("entries, wanted, expected", CHOICES)
def test_the_engine_chooses_among_related_tags_as_the_host_does(tmp_path, entries, wanted, expected):
    # A catalogue written from a whole document takes each unit's
    # translation by the engine's own choice: the same as the host's for
    # the same tags in either order, none where related ones differ.
    output = tmp_path / "out.po"
    for order in (entries, dict(reversed(entries.items()))):
        targets = {tag: TargetData(text=text) for tag, text in order.items()}
        host = locale_entry(targets, wanted)
        tesra.write.po(BaseStructure(source_locale="en", target_locale=wanted,
                                     data={"Save": Data(source="Save", targets=targets)}), str(output))
        written = output.read_text(encoding="utf-8")
        engine = written[written.index('msgid "Save"'):].split("msgstr ", 1)[1].splitlines()[0]
        assert engine == f'"{"" if host is None else host.text}"'
        assert engine == f'"{"" if type(expected) is tuple else expected}"'


def test_the_aliases_are_the_registry_s():
    """The tables are the registry's Preferred-Values, where the registry is installed."""
    path = "/usr/share/liblangtag/language-subtag-registry.xml"
    if not os.path.exists(path):
        pytest.skip("no language subtag registry installed")
    root = ElementTree.parse(path).getroot()
    if root.get("date") != iana_preferred_tags.REGISTRY_DATE:
        pytest.skip("another release of the registry")
    tags, languages, regions, extlangs, grandfathered = {}, {}, {}, {}, []
    for entry in root:
        preferred = entry.findtext("preferred-value")
        if entry.tag in ("grandfathered", "redundant"):
            if preferred:
                tags[entry.findtext("tag").lower()] = preferred
            if entry.tag == "grandfathered":
                grandfathered.append(entry.findtext("tag"))
        elif entry.tag == "language" and preferred:
            languages[entry.findtext("subtag")] = preferred
        elif entry.tag == "region" and preferred:
            regions[entry.findtext("subtag").lower()] = preferred
        elif entry.tag == "extlang":
            extlangs[entry.findtext("subtag")] = entry.findtext("prefix")
    assert iana_preferred_tags.PREFERRED_TAGS == tags
    assert iana_preferred_tags.PREFERRED_LANGUAGES == languages
    assert iana_preferred_tags.PREFERRED_REGIONS == regions
    assert iana_preferred_tags.EXTLANG_PREFIXES == extlangs
    assert tuple(iana_preferred_tags.GRANDFATHERED_TAGS) == tuple(grandfathered)


def test_the_engine_knows_every_alias_the_host_does():
    # The registry's preferred values are kept twice, for the host and for
    # the engine: a tag one of them takes for its preferred value and the
    # other does not would make whole and engine routes choose apart.
    from tesra._data.iana_preferred_tags import PREFERRED_LANGUAGES, PREFERRED_TAGS

    differ = [(tag, preferred) for table in (PREFERRED_TAGS, PREFERRED_LANGUAGES)
              for tag, preferred in table.items()
              if native._locale_tag_forms(tag, preferred)[1:] != (same_locale_tag(tag, preferred), False,
                                                                   locale_match_rank(tag, preferred))]
    assert differ == []
