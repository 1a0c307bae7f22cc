import hashlib
import json

import pytest

from tesra._data import cldr_plural_rules as tables

CATEGORY_ORDER = ("zero", "one", "two", "few", "many")


def canonical_digest(table):
    text = json.dumps(table, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def test_module_names_and_version():
    public = [name for name in vars(tables) if not name.startswith("__")]
    assert public == ["CLDR_VERSION", "CARDINAL_SOURCE_SHA256", "ORDINAL_SOURCE_SHA256", "CARDINAL_RULES", "ORDINAL_RULES"]
    assert tables.CLDR_VERSION == "48.2"


@pytest.mark.parametrize(
    ("table", "digest", "keys", "empty", "distinct"),
    [
        (tables.CARDINAL_RULES, tables.CARDINAL_SOURCE_SHA256, 227, 35, 40),
        (tables.ORDINAL_RULES, tables.ORDINAL_SOURCE_SHA256, 110, 68, 25),
    ],
)
def test_table_shape_counts_and_digest(table, digest, keys, empty, distinct):
    assert type(table) is dict
    assert len(table) == keys
    assert sum(1 for rules in table.values() if not rules) == empty
    assert len(set(table.values())) == distinct
    assert list(table) == sorted(table)
    assert canonical_digest(table) == digest
    for key, rules in table.items():
        assert key == key.lower() and key.count("-") <= 1
        assert type(rules) is tuple
        categories = [category for category, _ in rules]
        assert categories == sorted(categories, key=CATEGORY_ORDER.index)
        assert len(set(categories)) == len(categories)
        for category, condition in rules:
            assert type(category) is str and type(condition) is str
            assert condition == condition.strip() and "  " not in condition


def test_cross_table_facts():
    cardinal, ordinal = tables.CARDINAL_RULES, tables.ORDINAL_RULES
    assert set(ordinal) <= set(cardinal)
    assert len(set(cardinal) - set(ordinal)) == 117
    assert max(len(condition) for t in (cardinal, ordinal) for rules in t.values() for _, condition in rules) == 121
    assert cardinal["root"] == ordinal["root"] == ()
    assert cardinal["ja"] == cardinal["zh"] == cardinal["lkt"] == ordinal["ja"] == ordinal["zh"] == ()
    assert "lkt" not in ordinal and "ak" not in ordinal and "pt-pt" not in ordinal
    assert cardinal["pt"][0] == ("one", "i = 0..1") and cardinal["pt-pt"][0] == ("one", "i = 1 and v = 0")
    assert cardinal["pt"][1] == cardinal["pt-pt"][1]
    assert ordinal["pt"] == ()
    assert cardinal["kok-latn"] == cardinal["kok"] and ordinal["kok-latn"] == ordinal["kok"]
    assert ordinal["kk"] == (("many", "n % 10 = 6 or n % 10 = 9 or n % 10 = 0 and n != 0"),)
    assert [c for c, _ in ordinal["be"]] == [c for c, _ in ordinal["tk"]] == [c for c, _ in ordinal["uk"]] == ["few"]
    assert ordinal["it"] == (("many", "n = 11,8,80,800"),)
