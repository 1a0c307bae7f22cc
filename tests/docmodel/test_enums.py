from enum import Enum

import pytest

from tesra.compat import StrEnum
from tesra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from tesra.data.structure import PluralCategory, TranslationStatus
from tesra.data.tag_types import TieType

# Member order is the native code: position -> value must never drift.
ORDERS = {
    TranslationStatus: ["new", "draft", "translated", "reviewed", "approved", "rejected", "unknown"],
    PluralCategory: ["generic", "zero", "one", "two", "few", "many", "other"],
    StringMode: ["sanitized", "raw"],
    DictField: [
        "source_language", "target_language", "source", "target", "domain", "unit_id",
        "source_locale", "target_locale", "status", "resource", "project",
    ],
}


@pytest.mark.parametrize("enum_cls", list(ORDERS), ids=lambda c: c.__name__)
def test_member_order_and_values(enum_cls):
    assert [m.value for m in enum_cls] == ORDERS[enum_cls]
    for member in enum_cls:
        assert member.name == member.value.upper()
        assert str(member) == member.value and f"{member}" == member.value
        assert member == member.value
        assert enum_cls(member.value) is member and enum_cls(member) is member
        assert enum_cls[member.name] is member


@pytest.mark.parametrize(
    "enum_cls, bad",
    [(StringMode, "RAW"), (StringMode, "Raw"), (TranslationStatus, "NEW"),
     (TranslationStatus, " new"), (TieType, "br.open"), (TieType, "BR"), (TieType, "img")],
)
def test_lookup_by_value_is_exact(enum_cls, bad):
    with pytest.raises(ValueError):
        enum_cls(bad)


def test_lookup_by_unknown_name():
    with pytest.raises(KeyError):
        TranslationStatus["new"]


def test_default_dict_fields():
    assert DEFAULT_DICT_FIELDS == (
        DictField.SOURCE_LANGUAGE, DictField.TARGET_LANGUAGE, DictField.SOURCE,
        DictField.TARGET, DictField.DOMAIN,
    )
    assert isinstance(DEFAULT_DICT_FIELDS, tuple)
    assert DictField.UNIT_ID not in DEFAULT_DICT_FIELDS


def test_tie_type_positions():
    members = list(TieType)
    assert len(members) == 61
    assert (members[10], members[23], members[56]) == (TieType.BR, TieType.IMG, TieType.WBR)
    assert TieType.BR.value == "br.standalone"
    assert members[57:] == [TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE,
                            TieType.CUSTOM_STANDALONE, TieType.PLACEHOLDER_STANDALONE]
    elements = [m.value.split(".")[0] for m in members[:57]]
    assert elements == sorted(elements)
    for m in members:
        element, role = m.value.split(".")
        if element in ("br", "img", "wbr"):
            assert role == "standalone" and m.name == element.upper()
        elif element not in ("custom", "placeholder"):
            assert role in ("open", "close") and m.name == f"{element.upper()}_{role.upper()}"


def test_str_conversion_rejects_non_text_value():
    class Odd(StrEnum):
        def __new__(cls, value):
            member = str.__new__(cls, str(value))
            member._value_ = value
            return member

        ONE = 1

    assert isinstance(Odd.ONE, Enum)
    with pytest.raises(TypeError):
        str(Odd.ONE)
