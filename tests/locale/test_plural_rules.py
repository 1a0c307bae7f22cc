import decimal
import gettext
import os
import shutil
import subprocess
import threading
from decimal import Decimal

import pytest

from tesra._data.cldr_plural_rules import CARDINAL_RULES
from tesra.data.structure import PluralCategory
from tesra.messages import gettext_plural, plural_rules
from tesra.messages.plural_rules import (
    DecimalQuantity,
    PluralType,
    _decimal_literal,
    _gettext_categories,
    _locale_rules,
    _parse_relation,
    _parse_rule,
    _Range,
    _raw_locale_rules,
    _Relation,
    _Rule,
    gettext_category_indexes,
    gettext_plural_forms,
    plural_category,
)

C = PluralCategory
ORDINAL = PluralType.ORDINAL

# --- operands ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("argument", "value", "i", "v", "w", "f", "t", "e"),
    [
        (5, "5", 5, 0, 0, 0, 0, 0),
        (-3, "3", 3, 0, 0, 0, 0, 0),
        (1.0, "1.0", 1, 1, 0, 0, 0, 0),
        (1.5, "1.5", 1, 1, 1, 5, 5, 0),
        (1e-7, "1E-7", 0, 0, 0, 0, 0, -7),
        (1.5e16, "1.5E+16", 15 * 10**15, 1, 1, 5, 5, 16),
        (Decimal("1.50"), "1.50", 1, 2, 1, 50, 5, 0),
        (Decimal("1E+3"), "1E+3", 1000, 0, 0, 0, 0, 3),
        (Decimal("0.0000001"), "1E-7", 0, 0, 0, 0, 0, -7),
        (Decimal("-0"), "0", 0, 0, 0, 0, 0, 0),
        ("1.20050e3", "1200.50", 1200, 5, 4, 20050, 2005, 3),
        ("1.5E-3", "0.0015", 0, 1, 1, 5, 5, -3),
        ("-0.0", "0.0", 0, 1, 0, 0, 0, 0),
        ("+1.5", "1.5", 1, 1, 1, 5, 5, 0),
        ("007", "7", 7, 0, 0, 0, 0, 0),
        ("0.00", "0.00", 0, 2, 0, 0, 0, 0),
        (10**28 + 9, str(10**28 + 9), 10**28 + 9, 0, 0, 0, 0, 0),
        ("1" + "0" * 40 + ".25", "1" + "0" * 40 + ".25", 10**40, 2, 2, 25, 25, 0),
    ],
)
def test_operands(argument, value, i, v, w, f, t, e):
    quantity = DecimalQuantity.from_value(argument)
    assert str(quantity.value) == value
    assert (quantity.i, quantity.v, quantity.w, quantity.f, quantity.t, quantity.c, quantity.e) == (i, v, w, f, t, 0, e)


def test_operand_lookup_and_record_identity():
    quantity = DecimalQuantity.from_value("1.20050e3")
    assert quantity.operand("n") == Decimal("1200.50") and quantity.operand("f") == 20050
    assert quantity.operand("c") == 0 and type(quantity.operand("c")) is Decimal
    with pytest.raises(ValueError, match=r"^Unknown CLDR plural operand 'N'$"):
        quantity.operand("N")
    with pytest.raises(TypeError):
        quantity.operand(1)
    five = DecimalQuantity.from_value(5)
    assert five == DecimalQuantity.from_value(5) and hash(five) == hash(DecimalQuantity.from_value(5))
    assert five != DecimalQuantity.from_value(5.0)
    assert repr(five) == "DecimalQuantity(value=Decimal('5'), i=5, v=0, w=0, f=0, t=0, c=0, e=0)"
    with pytest.raises(AttributeError):
        five.i = 6  # type: ignore[misc]
    assert DecimalQuantity(value="x", i=-1, v=0, w=0, f=0, t=0).value == "x"


@pytest.mark.parametrize(
    ("argument", "error", "message"),
    [
        ("abc", ValueError, "Invalid plural number 'abc'"),
        ("", ValueError, "Invalid plural number ''"),
        (True, ValueError, "Invalid plural number True"),
        ("1.2c3", ValueError, "Invalid plural number '1.2c3'"),
        ([1], ValueError, "Invalid plural number [1]"),
        ("sNaN", ValueError, "Plural number must be finite; got 'sNaN'"),
        (" 1.5", ValueError, "Invalid plural number ' 1.5'"),
        ("1_000.5", ValueError, "Invalid plural number '1_000.5'"),
        ("NaN", ValueError, "Plural number must be finite; got 'NaN'"),
        (float("nan"), ValueError, "Plural number must be finite; got 'nan'"),
        ("Infinity", ValueError, "Plural number must be finite; got 'Infinity'"),
        ("-inf", ValueError, "Plural number must be finite; got '-inf'"),
        (float("-inf"), ValueError, "Plural number must be finite; got '-inf'"),
        (Decimal("sNaN"), ValueError, "Plural number must be finite; got 'sNaN'"),
        ("1e1000000", ValueError, "Plural number exceeds 4300 digits"),
        (pytest.param(10**5000, ValueError, "Plural number exceeds 4300 digits", id="long-int")),
        ("1e5000", ValueError, "Plural number exceeds 4300 digits"),
        ("0." + "1" * 5000, ValueError, "Plural number exceeds 4300 digits"),
    ],
)
def test_operand_errors(argument, error, message):
    with pytest.raises(error) as raised:
        DecimalQuantity.from_value(argument)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    ("value", "literal"),
    [("5", "5"), ("5.00", "5"), ("5E+0", "5"), ("5E+1", "50"), ("-0", "0"), ("0.50", "0.50"), ("1.5E-3", "0.0015"), ("-2.5", "-2.5")],
)
def test_decimal_literal(value, literal):
    assert _decimal_literal(Decimal(value)) == literal


# --- the condition language --------------------------------------------------


def rel(operand, modulus, negated, *ranges):
    return _Relation(operand, modulus, negated, tuple(_Range(Decimal(a), Decimal(b)) for a, b in ranges))


def test_parse_rule_structure():
    assert _parse_rule("n % 10 = 3..4,9 and n % 100 != 10..19,70..79,90..99") == _Rule(
        ((rel("n", 10, False, (3, 4), (9, 9)), rel("n", 100, True, (10, 19), (70, 79), (90, 99))),)
    )
    assert _parse_rule("i = 0 or n = 1") == _Rule(((rel("i", None, False, (0, 0)),), (rel("n", None, False, (1, 1)),)))
    shape = [len(a) for a in _parse_rule("e = 0 and i != 0 and i % 1000000 = 0 and v = 0 or e != 0..5").alternatives]
    assert shape == [4, 1]
    assert _parse_relation("n=1") == _parse_relation(" n = 1 ") == rel("n", None, False, (1, 1))
    assert _parse_relation("i%0=1").modulus == 0
    assert _parse_relation("n = 0.5..1.5").ranges == (_Range(Decimal("0.5"), Decimal("1.5")),)


@pytest.mark.parametrize("text", ["n mod 10 = 1", "n is 1", "n in 1..3", "n within 1..3", "N = 1", "", "x = 1", "n"])
def test_unsupported_relations(text):
    with pytest.raises(ValueError) as raised:
        _parse_relation(text)
    assert str(raised.value) == f"Unsupported CLDR 48.2 plural relation: {text!r}"


@pytest.mark.parametrize("text", ["n = 1..2..3", "n = 1,,2", "n == 1", "n = a"])
def test_unreadable_bounds_are_decimal_errors(text):
    with pytest.raises(decimal.InvalidOperation):
        _parse_relation(text)


@pytest.mark.parametrize(
    ("condition", "message"),
    [
        ("", "Unsupported CLDR 48.2 plural relation: ''"),
        ("n = 1 or ", "Unsupported CLDR 48.2 plural relation: ''"),
        ("n = 1 OR n = 2", None),
        ("n = 1 and\tn = 2", None),
    ],
)
def test_rule_separators_are_exact(condition, message):
    with pytest.raises((ValueError, decimal.InvalidOperation)) as raised:
        _parse_rule(condition)
    if message is not None:
        assert str(raised.value) == message


def test_record_checks_and_evaluation_details():
    with pytest.raises(TypeError):
        _Relation("n", None, 0, ())
    with pytest.raises(TypeError):
        _Relation("n", "10", False, ())
    with pytest.raises(TypeError):
        _Rule([])
    with pytest.raises(TypeError):
        _parse_rule(b"n = 1")
    assert not _Rule(()).matches(DecimalQuantity.from_value(1))
    assert _Rule(((),)).matches(DecimalQuantity.from_value(1))
    with pytest.raises(TypeError):
        _Rule(((),)).matches(5)
    quantity = DecimalQuantity.from_value(Decimal("13.5"))
    assert _parse_relation("n % 10 = 3..4").matches(quantity)
    assert _parse_rule("e != 0..5").matches(DecimalQuantity.from_value("1e6"))
    assert not _parse_rule("e != 0..5").matches(DecimalQuantity.from_value("1e5"))


def test_modulus_zero_passes_the_decimal_error_through():
    with pytest.raises(decimal.InvalidOperation):
        _parse_relation("n % 0 = 1").matches(DecimalQuantity.from_value(5))


@pytest.mark.parametrize(
    ("locale", "value", "category"),
    [
        ("ru", 10**29, "many"),
        ("ru", 10**29 + 1, "one"),
        ("ru", 10**4299 + 2, "few"),
        ("ru", str(10**4299 + 2), "few"),
        ("ru", str(10**40 + 1) + ".0", "other"),
        ("ar", 10**30 + 3, "few"),
        ("ar", 10**30 + 11, "many"),
        ("ar", "1" + "0" * 4299 + "." + "0" * 4299 + "1", "other"),
        ("en", 10**4299 + 1, "other"),
    ],
    ids=lambda value: value if isinstance(value, str) and len(value) < 50 else None,
)
def test_categories_are_exact_up_to_the_digit_limit(locale, value, category):
    # The caller's decimal context must not matter either.
    with decimal.localcontext(prec=5):
        assert plural_category(locale, value) == category
    assert plural_category(locale, value) == category


@pytest.mark.parametrize(
    ("locale", "key"),
    [("zh-Hant-TW", "zh"), ("pt_PT", "pt-pt"), ("pt-PT", "pt-pt"), ("PT-pt", "pt-pt"), ("pt-BR", "pt"), ("PT", "pt"), ("en_US", "en")],
)
def test_locale_fallback(locale, key):
    assert _raw_locale_rules(locale, PluralType.CARDINAL) is CARDINAL_RULES[key]


def test_locale_rules_are_cached_per_text_and_share_parsed_conditions():
    first = _locale_rules("pt_BR", PluralType.CARDINAL)
    assert _locale_rules("pt_BR", PluralType.CARDINAL) is first
    assert _locale_rules("pt-br", PluralType.CARDINAL) == first
    assert _locale_rules("it", PluralType.CARDINAL)[1][1] is _locale_rules("fr", PluralType.CARDINAL)[1][1]
    assert _raw_locale_rules("pt-BR", ORDINAL) == () and _raw_locale_rules("root", ORDINAL) == ()
    # A locale text far longer than any identifier is looked up, not kept.
    english = _locale_rules("en", ORDINAL)
    size = plural_rules._locale_rules_cached.cache_info().currsize
    assert _locale_rules("en-" + "x" * 100_000, ORDINAL) == english
    assert plural_rules._locale_rules_cached.cache_info().currsize == size


@pytest.mark.parametrize(
    ("locale", "value", "plural_type", "category"),
    [
        ("en", 1, PluralType.CARDINAL, C.ONE),
        ("en", 0, PluralType.CARDINAL, C.OTHER),
        ("en", 2, PluralType.CARDINAL, C.OTHER),
        ("en", "1.0", PluralType.CARDINAL, C.OTHER),
        ("en", 1, ORDINAL, C.ONE),
        ("en", 21, ORDINAL, C.ONE),
        ("en", 101, ORDINAL, C.ONE),
        ("en", 22, ORDINAL, C.TWO),
        ("en", 23, ORDINAL, C.FEW),
        ("en", 11, ORDINAL, C.OTHER),
        ("en", 12, ORDINAL, C.OTHER),
        ("en", 13, ORDINAL, C.OTHER),
        ("ar", 0, PluralType.CARDINAL, C.ZERO),
        ("ar", 103, PluralType.CARDINAL, C.FEW),
        ("ar", 111, PluralType.CARDINAL, C.MANY),
        ("ar", Decimal("3.5"), PluralType.CARDINAL, C.FEW),
        ("pt", 0, PluralType.CARDINAL, C.ONE),
        ("pt-PT", 0, PluralType.CARDINAL, C.OTHER),
        ("pt_PT", 1, PluralType.CARDINAL, C.ONE),
        ("pt-BR", 1, ORDINAL, C.OTHER),
        ("fr", 1000000, PluralType.CARDINAL, C.MANY),
        ("fr", "1e6", PluralType.CARDINAL, C.MANY),
        ("fr", "1.5", PluralType.CARDINAL, C.ONE),
        ("ru", 21, PluralType.CARDINAL, C.ONE),
        ("ru", 1.5, PluralType.CARDINAL, C.OTHER),
        ("cs", Decimal("1.5"), PluralType.CARDINAL, C.MANY),
        ("kw", 1000, PluralType.CARDINAL, C.TWO),
        ("ja", 1, PluralType.CARDINAL, C.OTHER),
        ("root", 1, PluralType.CARDINAL, C.OTHER),
        ("xx", 1, PluralType.CARDINAL, C.OTHER),
        ("xx-YY", 1, PluralType.CARDINAL, C.OTHER),
        ("", 1, PluralType.CARDINAL, C.OTHER),
    ],
)
def test_plural_category(locale, value, plural_type, category):
    assert plural_category(locale, value, plural_type) is category


def test_plural_category_argument_checks():
    with pytest.raises(TypeError):
        plural_category("en", 1, "ordinal")
    with pytest.raises(TypeError):
        plural_category(None, 1)
    with pytest.raises(ValueError, match="Invalid plural number 'abc'"):
        plural_category("xx", "abc")
    assert plural_category("en", 2, plural_type=ORDINAL) is C.TWO


def test_concurrent_classification_agrees():
    expected = [plural_category(f"ru_{k}", k) for k in range(300)]
    results = {}

    def work(slot):
        results[slot] = [plural_category(f"ru_{k}", k) for k in range(300)]

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result == expected for result in results.values())


# --- gettext Plural-Forms ----------------------------------------------------

# The rules as gettext catalogues write them: the conditions that always hold
# for an integer count (v = 0, ...) are gone, i is n, and two forms are the
# test for the second.
EN = "nplurals=2; plural=(n != 1);"
RU = "nplurals=3; plural=(n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14) ? 1 : 2);"


@pytest.mark.parametrize(
    ("locale", "header"),
    [
        ("en", EN),
        ("en_US", EN),
        ("EN-gb", EN),
        ("de", EN),
        ("ja", "nplurals=1; plural=0;"),
        ("root", "nplurals=1; plural=0;"),
        ("xx", "nplurals=1; plural=0;"),
        ("", "nplurals=1; plural=0;"),
        ("hi", "nplurals=2; plural=(n > 1);"),  # i = 0 or n = 1
        ("is", "nplurals=2; plural=(n % 10 != 1 || n % 100 == 11);"),
        ("ru", RU),
        ("uk", RU),
        ("pl", "nplurals=3; plural=(n == 1 ? 0 : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14) ? 1 : 2);"),
        # The stored "many" (v != 0) no integer reaches.
        ("cs", "nplurals=3; plural=(n == 1 ? 0 : n >= 2 && n <= 4 ? 1 : 2);"),
        # "many" only millions reach.
        ("fr", "nplurals=3; plural=(n <= 1 ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2);"),
        ("es", "nplurals=3; plural=(n == 1 ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2);"),
        # "zero" keeps its place before "one".
        ("lv", "nplurals=3; plural=((n % 10 == 0 || (n % 100 >= 11 && n % 100 <= 19)) ? 0 : n % 10 == 1 && n % 100 != 11 ? 1 : 2);"),
        ("ar", "nplurals=6; plural=(n == 0 ? 0 : n == 1 ? 1 : n == 2 ? 2 : n % 100 >= 3 && n % 100 <= 10 ? 3 : n % 100 >= 11 ? 4 : 5);"),
        ("cy", "nplurals=6; plural=(n == 0 ? 0 : n == 1 ? 1 : n == 2 ? 2 : n == 3 ? 3 : n == 6 ? 4 : 5);"),
    ],
)
def test_plural_forms_headers(locale, header):
    assert gettext_plural_forms(locale) == header


@pytest.mark.parametrize(
    ("locale", "categories"),
    [
        ("ja", [C.OTHER]),
        ("en", [C.ONE, C.OTHER]),
        ("ru", [C.ONE, C.FEW, C.MANY]),
        ("cs", [C.ONE, C.FEW, C.OTHER]),
        ("fr", [C.ONE, C.MANY, C.OTHER]),
        ("lv", [C.ZERO, C.ONE, C.OTHER]),
        ("cy", [C.ZERO, C.ONE, C.TWO, C.FEW, C.MANY, C.OTHER]),
    ],
)
def test_category_indexes(locale, categories):
    indexes = gettext_category_indexes(locale)
    assert list(indexes.items()) == [(category, index) for index, category in enumerate(categories)]


def test_every_header_is_within_the_token_limit():
    longest = max(CARDINAL_RULES, key=lambda locale: len(gettext_plural_forms(locale)))
    header = gettext_plural_forms(longest)
    assert longest == "kw" and header.startswith("nplurals=6;")
    assert len(gettext_plural._tokenize(gettext_plural.parse_gettext_plural_forms(header).expression, 512)) < 512


def test_gettext_categories_arguments():
    with pytest.raises(TypeError):
        _gettext_categories("en", [("one", "i = 1 and v = 0")])
    with pytest.raises(TypeError):
        _gettext_categories("en", (("one", 1),))
    with pytest.raises(TypeError):
        gettext_plural_forms(None)
    # Candidates come from raw_rules, reached categories from the locale itself.
    assert _gettext_categories("en", (("few", "n = 3"), ("one", "n = 1"))) == ["one", "other"]


@pytest.mark.parametrize(
    ("condition", "expression"),
    [
        ("v = 0", "1"),  # always true of an integer count
        ("v != 0", "0"),
        ("e != 0..5", "0"),
        ("v % 10 != 2,3", "1"),
        ("i = 0,1", "n <= 1"),
        ("i = 0 or n = 1", "n <= 1"),
        ("n = 1 or t != 0 and i = 0,1", "n == 1"),
        ("n % 10 = 2..4 and n % 100 != 12..14", "n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)"),
        ("n % 100 = 0..99", "1"),
        ("n % 10 = 1 or n % 10 = 2..9", "n % 10 != 0"),
        ("n % 10 = 1 and n % 10 = 2", "0"),
        ("n = 0.5..1", "n == 1"),  # only the integers of a range count
        ("n = 0.5", "0"),
    ],
)
def test_rule_over_an_integer_count(condition, expression):
    assert _parse_rule(condition).gettext_expression() == expression


_SAMPLES = (*range(1001), 10000, 100000, 1000000, 1100000, 2000000, 10000000, 123456789)


@pytest.mark.parametrize("locale", sorted(CARDINAL_RULES))
def test_header_agrees_with_cldr_for_every_locale(locale):
    # The derived gettext expression must pick, for every sample count, the
    # form index of that count's CLDR category, read by this package's
    # parser and by the standard library's.
    header = gettext_plural_forms(locale)
    rule = gettext_plural.parse_gettext_plural_forms(header)
    c_rule = gettext.c2py(header.partition("plural=")[2].removesuffix(";"))
    indexes = gettext_category_indexes(locale)
    assert 1 <= rule.nplurals == len(indexes) <= 6
    for count in _SAMPLES:
        index = indexes[plural_category(locale, count)]
        assert rule.index(count) == c_rule(count) == index, count


@pytest.mark.skipif(shutil.which("msgfmt") is None, reason="gettext's tools are not installed")
def test_msgfmt_accepts_every_header(tmp_path):
    fields = (
        "Project-Id-Version: x\\n", "PO-Revision-Date: 2026-01-01 00:00+0000\\n", "Last-Translator: x\\n",
        "Language-Team: x\\n", "MIME-Version: 1.0\\n", "Content-Type: text/plain; charset=UTF-8\\n",
        "Content-Transfer-Encoding: 8bit\\n",
    )
    for locale in sorted(CARDINAL_RULES):
        header = gettext_plural_forms(locale)
        nplurals = len(gettext_category_indexes(locale))
        path = tmp_path / f"{locale}.po"
        path.write_text(
            'msgid ""\nmsgstr ""\n' + "".join(f'"{field}"\n' for field in fields)
            + f'"Language: {locale}\\n"\n"Plural-Forms: {header}\\n"\n\n'
            + 'msgid "file"\nmsgid_plural "files"\n' + "".join(f'msgstr[{k}] "f{k}"\n' for k in range(nplurals)),
            encoding="utf-8",
        )
        result = subprocess.run(["msgfmt", "-c", "-o", os.devnull, str(path)], capture_output=True, text=True)
        assert (result.returncode, result.stderr) == (0, ""), locale


@pytest.mark.parametrize(
    ("locale", "value", "category"),
    [
        ("ru", 2, "few"),  # i % 10 = 2..4: both ends belong to the range
        ("ru", 4, "few"),
        ("ru", 5, "many"),
        ("ru", 12, "many"),  # i % 100 != 12..14: so do the ends of an excluded range
        ("ru", 14, "many"),
        ("ru", 15, "many"),
        ("ru", 24, "few"),
        ("ar", 3, "few"),  # n % 100 = 3..10
        ("ar", 10, "few"),
        ("ar", 11, "many"),
        ("ar", "10.0", "few"),
        ("ar", "10.5", "other"),
    ],
)
def test_range_ends_are_inclusive(locale, value, category):
    assert plural_category(locale, value) == category
