import unicodedata

import pytest

from tesra.compat import StrEnum
from tesra.data import lang_codes
from tesra.data.lang_codes import Language, Locale

ALIASES = {"dv": "div", "in_": "id", "iw": "he", "jw": "jv", "sl": "ls", "us": "en", "yi": "ji"}


def test_module_defines_only_the_two_tables():
    assert [name for name in vars(lang_codes) if not name.startswith("__")] == ["StrEnum", "Language", "Locale"]
    assert issubclass(Language, StrEnum) and issubclass(Locale, StrEnum)


@pytest.mark.parametrize(
    ("table", "names", "members", "first", "second", "last"),
    [
        (Language, 199, 192, ("aa", "Afar"), ("ab", "Abkhazian"), ("zu", "Zulu")),
        (Locale, 249, 249, ("af", "Afghanistan"), ("ax", "\u00c5land Islands"), ("zw", "Zimbabwe")),
    ],
)
def test_counts_and_order(table, names, members, first, second, last):
    listed = list(table)
    assert len(table.__members__) == names and len(listed) == len(table) == members
    assert [(m.name, m.value) for m in (listed[0], listed[1], listed[-1])] == [first, second, last]
    assert len({m.value for m in listed}) == members


def test_language_names_are_declared_alphabetically():
    assert list(Language.__members__) == sorted(Language.__members__)


@pytest.mark.parametrize(("alias", "first"), sorted(ALIASES.items()))
def test_language_aliases(alias, first):
    member = Language[alias]
    assert member is Language[first] is Language(member.value)
    assert member.name == first
    assert alias not in {m.name for m in Language}


@pytest.mark.parametrize(
    ("member", "value"),
    [
        (Language.ls, "Slovenian"),
        (Language.as_, "Assamese"),
        (Language.or_, "Oriya"),
        (Language.om, "(Afan)/Oromoor/Oriya"),
        (Language.nb, "Norwegian (Bokmal)"),
        (Language.af, "Afrikaans"),
        (Locale.af, "Afghanistan"),
        (Locale.in_, "India"),
        (Locale.is_, "Iceland"),
        (Locale.ci, "C\u00f4te d'Ivoire"),
        (Locale.cw, "Cura\u00e7ao"),
        (Locale.tr, "T\u00fcrkiye"),
        (Locale.cn, "China[c]"),
        (Locale.gb, "United Kingdom of Great Britain and Northern Ireland"),
    ],
)
def test_values(member, value):
    assert str(member) == value and member == value


def test_locale_texts_are_precomposed_and_brackets_counted():
    assert all(unicodedata.is_normalized("NFC", m.value) for m in Locale)
    assert sum(1 for m in Locale if m.value.endswith("]")) == 10
    assert all(m.value.isascii() for m in Language)
    assert all(len(m.name) == 2 or m.name.endswith("_") for m in Locale)


def test_base_language_codes_from_names():
    codes = {name.rstrip("_").lower() for name in Language.__members__}
    assert len(codes) == 199
    assert {"as", "in", "is", "or", "div", "dv", "iw", "kok", "ls", "us", "syr"} <= codes
    assert not any("_" in code for code in codes)
