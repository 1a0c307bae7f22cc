"""CLDR plural rules: operands, the condition language, categories and gettext headers.

``plural_category`` gives the CLDR plural category of a number for a locale:
the number becomes its plural operands (:class:`DecimalQuantity`), the
locale's stored conditions are parsed once and cached, and the first stored
category whose condition holds wins ("other" when none does).

``gettext_plural_forms`` and ``gettext_category_indexes`` turn a locale's
cardinal rules into what a PO catalogue needs: a ``Plural-Forms`` header over
the integer count n and the category of each plural form index.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Mapping
from dataclasses import dataclass
from decimal import MAX_EMAX, MIN_EMIN, Context, Decimal, InvalidOperation
from typing import Any

from tesra._data.cldr_plural_rules import CARDINAL_RULES, CLDR_VERSION, ORDINAL_RULES
from tesra.compat import StrEnum
from tesra.core.checks import check_int, check_str, expected_type_error, shown
from tesra.data.structure import PluralCategory
from tesra.messages import _count_conditions
from tesra.messages._cache import text_lru_cache

__all__ = [
    "CLDR_VERSION",
    "DecimalQuantity",
    "PluralType",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "plural_category",
]

# --- plural operands ---------------------------------------------------------

# Digits beyond this bound make the conversions between decimal numbers,
# integers and texts cost quadratic time (the host refuses integer texts that
# long as well), so longer integer parts, fractions and exponents are refused.
_MAXIMUM_DIGITS = 4300
_MAXIMUM_BITS = 14286  # no integer of up to 4300 digits is longer
_TOO_MANY_DIGITS = f"Plural number exceeds {_MAXIMUM_DIGITS} digits"

# Every number the digit bound admits is computed exactly, whatever decimal
# context the caller has set: an operand has at most 4300 integer and 4300
# fraction digits, so a remainder never needs more precision than this.
_EXACT = Context(prec=2 * _MAXIMUM_DIGITS + 16, Emax=MAX_EMAX, Emin=MIN_EMIN)

# The number syntax of decimal arithmetic (sign, digits with an optional point,
# optional exponent, or a special value).  The host's own conversion also
# takes surrounding blanks, underscores and digits of other scripts; those
# would be counted as fraction digits, so such texts are refused here.
_NUMBER_TEXT = re.compile(
    r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf(?:inity)?|s?nan[0-9]*)",
    re.IGNORECASE,
)


@dataclass(frozen=True, slots=True)
class DecimalQuantity:
    """The CLDR plural operands of one number.

    ``value`` is n, the absolute value; ``i`` its integer digits; ``v``/``w``
    the number of visible fraction digits with/without trailing zeros and
    ``f``/``t`` those digits as an integer; ``c`` the compact exponent (never
    set from a number); ``e`` the exponent written in scientific notation.
    The fraction operands follow the digits as written before the exponent.
    """

    value: Decimal
    i: int
    v: int
    w: int
    f: int
    t: int
    c: int = 0
    e: int = 0

    @classmethod
    def from_value(cls, value: Any) -> DecimalQuantity:
        if type(value) is int:
            # Integers have no fraction and no exponent; only the rounding of
            # the absolute value to the context precision applies.
            if value.bit_length() > _MAXIMUM_BITS:
                raise ValueError(_TOO_MANY_DIGITS)
            number = Decimal(abs(value))
            _check_integer_digits(number)
            return cls(number, abs(value), 0, 0, 0, 0)
        text = _number_text(value)
        if _NUMBER_TEXT.fullmatch(text) is None:
            raise ValueError(f"Invalid plural number {shown(value)}")
        try:
            number = Decimal(text).copy_abs()
        except InvalidOperation:
            raise ValueError(f"Invalid plural number {shown(value)}") from None
        if not number.is_finite():
            raise ValueError(f"Plural number must be finite; got {shown(text)}")
        mantissa, marker, exponent_text = text.lower().partition("e")
        fraction = mantissa.partition(".")[2]
        if len(fraction) > _MAXIMUM_DIGITS or len(exponent_text) > _MAXIMUM_DIGITS:
            raise ValueError(_TOO_MANY_DIGITS)
        _check_integer_digits(number)
        stripped = fraction.rstrip("0")
        return cls(
            number,
            int(number),
            len(fraction),
            len(stripped),
            int(fraction) if fraction else 0,
            int(stripped) if stripped else 0,
            e=int(exponent_text) if marker else 0,
        )

    def operand(self, name: str) -> Decimal:
        """The operand named by one of the letters n, i, v, w, f, t, c, e."""
        if not isinstance(name, str):
            raise expected_type_error("str", name)
        if name == "n":
            return self.value
        if name in _INTEGER_OPERANDS:
            return Decimal(getattr(self, name))
        raise ValueError(f"Unknown CLDR plural operand {shown(name)}")


_INTEGER_OPERANDS = frozenset("ivwftce")


def _within_digit_limit(number: Decimal) -> bool:
    """Whether a decimal number is finite, with at most 4300 integer digits
    and at most 4300 digits after the point: the numbers computed exactly."""
    return number.is_finite() and number.adjusted() < _MAXIMUM_DIGITS and number.as_tuple().exponent >= -_MAXIMUM_DIGITS


def _check_integer_digits(number: Decimal) -> None:
    if number.is_finite() and number.adjusted() >= _MAXIMUM_DIGITS:
        raise ValueError(_TOO_MANY_DIGITS)


def _number_text(value: Any) -> str:
    if isinstance(value, str):
        return str.__str__(value)
    if type(value) is float:
        return repr(value)
    return str(value)


def _decimal_literal(value: Decimal) -> str:
    """A decimal number as a literal: integral values without point or exponent,
    others in fixed-point notation with every digit of the coefficient;
    special values as their decimal texts."""
    if not value.is_finite():
        return str(value)
    if value.as_tuple().exponent < -_MAXIMUM_DIGITS:
        raise ValueError(f"Decimal number exceeds {_MAXIMUM_DIGITS} fraction digits")
    if value == value.to_integral_value():
        if value.is_finite() and value.adjusted() >= _MAXIMUM_DIGITS:
            raise ValueError(f"Decimal number exceeds {_MAXIMUM_DIGITS} integer digits")
        return str(int(value))
    return format(value, "f")


# --- the condition language --------------------------------------------------


class PluralType(StrEnum):
    CARDINAL = "cardinal"
    ORDINAL = "ordinal"


def _check_plural_type(plural_type: object) -> None:
    if type(plural_type) is not PluralType:
        raise expected_type_error("tesra.messages.plural_rules.PluralType", plural_type)


@dataclass(frozen=True, slots=True)
class _Range:
    start: Any
    end: Any


@dataclass(frozen=True, slots=True)
class _Relation:
    operand: str
    modulus: int | None
    negated: bool
    ranges: tuple[_Range, ...]

    def __post_init__(self) -> None:
        if not isinstance(self.operand, str):
            raise expected_type_error("str", self.operand)
        if self.modulus is not None and (not isinstance(self.modulus, int) or type(self.modulus) is bool):
            raise expected_type_error("int or None", self.modulus)
        if type(self.negated) is not bool:
            raise expected_type_error("bool", self.negated)
        if type(self.ranges) is not tuple:
            raise expected_type_error("tuple", self.ranges)

    def matches(self, quantity: DecimalQuantity) -> bool:
        if type(quantity) is not DecimalQuantity:
            raise expected_type_error("tesra.messages.plural_rules.DecimalQuantity", quantity)
        return self._holds(quantity)

    def _holds(self, quantity: DecimalQuantity) -> bool:
        name = self.operand
        if name == "n":
            value = quantity.value
        elif name in _INTEGER_OPERANDS:
            value = Decimal(getattr(quantity, name))
        else:
            value = quantity.operand(name)
        if self.modulus is not None:
            value = _EXACT.remainder(value, self.modulus)
        for bounds in self.ranges:
            # The range test, inlined on this hot path: start <= value, and
            # only then value <= end.
            if bounds.start <= value <= bounds.end:
                return not self.negated
        return self.negated

    def count_condition(self) -> _count_conditions.Condition:
        """This relation for an integer count n: i is n, and every other
        operand (v, w, f, t, c, e) is 0, so its relation is a constant."""
        bounds = [(bounds.start, bounds.end) for bounds in self.ranges]
        if self.operand in ("i", "n"):
            return _count_conditions.term_test(self.modulus, bounds, self.negated)
        return any(low <= 0 <= high for low, high in bounds) is not self.negated

    def gettext_expression(self) -> str:
        """This relation over the integer count n, as a gettext plural expression."""
        return _count_conditions.expression(self.count_condition())


@dataclass(frozen=True, slots=True)
class _Rule:
    alternatives: tuple[tuple[_Relation, ...], ...]

    def __post_init__(self) -> None:
        if type(self.alternatives) is not tuple:
            raise expected_type_error("tuple", self.alternatives)

    def matches(self, quantity: DecimalQuantity) -> bool:
        if type(quantity) is not DecimalQuantity:
            raise expected_type_error("tesra.messages.plural_rules.DecimalQuantity", quantity)
        for relations in self.alternatives:
            for relation in relations:
                if not relation._holds(quantity):
                    break
            else:
                return True
        return False

    def count_condition(self) -> _count_conditions.Condition:
        """This rule for an integer count n, simplified."""
        return _count_conditions.any_of(
            _count_conditions.all_of(relation.count_condition() for relation in relations)
            for relations in self.alternatives
        )

    def gettext_expression(self) -> str:
        """This rule over the integer count n, as a gettext plural expression."""
        return _count_conditions.expression(self.count_condition())


_RELATION = re.compile(r"([nivwftce])(?:\s*%\s*(\d+))?\s*(!=|=)\s*(.+)")


def _parse_relation(expression: str) -> _Relation:
    check_str(expression)
    found = _RELATION.fullmatch(expression.strip())
    if found is None:
        raise ValueError(f"Unsupported CLDR {CLDR_VERSION} plural relation: {shown(expression)}")
    operand, modulus, operator, range_list = found.groups()
    ranges = []
    for item in range_list.split(","):
        start, separator, end = item.strip().partition("..")
        low = Decimal(start)
        ranges.append(_Range(low, Decimal(end) if separator else low))
    return _Relation(operand, int(modulus) if modulus is not None else None, operator == "!=", tuple(ranges))


def _parse_rule(expression: str) -> _Rule:
    """Parse a condition: " or " binds loosest, then " and "; results are cached."""
    check_str(expression)
    return _parse_rule_cached(expression)


@functools.lru_cache(maxsize=1024)
def _parse_rule_cached(expression: str) -> _Rule:
    return _Rule(
        tuple(
            tuple(_parse_relation(relation) for relation in alternative.split(" and "))
            for alternative in expression.split(" or ")
        )
    )


def _raw_locale_rules(locale: str, plural_type: PluralType) -> tuple[tuple[str, str], ...]:
    """The stored (category, condition) pairs of the longest matching locale key.

    Subtags are dropped from the end until a key matches; an entry without
    rules still ends the walk.  There is no fallback to "root".
    """
    check_str(locale)
    _check_plural_type(plural_type)
    table: Mapping[str, tuple[tuple[str, str], ...]] = (
        CARDINAL_RULES if plural_type is PluralType.CARDINAL else ORDINAL_RULES
    )
    candidate = locale.replace("_", "-").lower()
    while candidate:
        rules = table.get(candidate)
        if rules is not None:
            return rules
        candidate = candidate.rpartition("-")[0]
    return ()


def _locale_rules(locale: str, plural_type: PluralType) -> tuple[tuple[str, _Rule], ...]:
    check_str(locale)
    _check_plural_type(plural_type)
    return _locale_rules_cached(locale, plural_type)


# Locale texts come from callers and catalogue headers; an absurdly long one
# is looked up every time rather than kept.
@text_lru_cache(maxsize=512, max_chars=256)
def _locale_rules_cached(locale: str, plural_type: PluralType) -> tuple[tuple[str, _Rule], ...]:
    return tuple((category, _parse_rule(condition)) for category, condition in _raw_locale_rules(locale, plural_type))


def plural_category(locale: str, value: Any, plural_type: PluralType = PluralType.CARDINAL) -> PluralCategory:
    """The CLDR plural category of value for locale (never GENERIC)."""
    check_str(locale)
    _check_plural_type(plural_type)
    quantity = DecimalQuantity.from_value(value)
    for category, rule in _locale_rules_cached(locale, plural_type):
        if rule.matches(quantity):
            member = _CATEGORIES.get(category)
            return member if member is not None else PluralCategory(category)
    return PluralCategory.OTHER


_CATEGORIES = {member.value: member for member in PluralCategory}


# --- gettext Plural-Forms ----------------------------------------------------

# Integers whose categories decide which categories integers can reach. The
# large ones come early: the search stops once every category is reached,
# and some categories only millions reach (French, Spanish, Italian and
# Portuguese "many").
_SAMPLE_INTEGERS = (*range(11), 10000, 100000, 1000000, 2000000, 10000000, *range(11, 2001))


def _gettext_categories(locale: str, raw_rules: tuple[tuple[str, str], ...]) -> list[str]:
    """The categories that sample integers reach, in stored order, "other" last."""
    check_str(locale)
    if type(raw_rules) is not tuple:
        raise expected_type_error("tuple", raw_rules)
    for pair in raw_rules:
        if type(pair) is not tuple or len(pair) != 2 or not isinstance(pair[0], str) or not isinstance(pair[1], str):
            raise expected_type_error("(str, str) pair", pair)
    # Members hash and compare as their category texts. Once every category
    # the rules name has been reached, later samples cannot change the
    # answer: most locales are decided by their first few integers.
    possible = {pair[0] for pair in raw_rules} | {PluralCategory.OTHER.value}
    reached = set()
    for sample in _SAMPLE_INTEGERS:
        reached.add(plural_category(locale, sample))
        if len(reached) == len(possible) and possible.issubset(reached):
            break
    categories = []
    for pair in raw_rules:
        if pair[0] in reached:
            categories.append(pair[0])
    if PluralCategory.OTHER in reached:
        categories.append(PluralCategory.OTHER.value)
    return categories or [PluralCategory.OTHER.value]


def gettext_category_indexes(locale: str) -> dict[PluralCategory, int]:
    """The gettext plural form index of each category that integers reach."""
    check_str(locale)
    categories = _gettext_categories(locale, _raw_locale_rules(locale, PluralType.CARDINAL))
    return {PluralCategory(category): index for index, category in enumerate(categories)}


def gettext_plural_forms(locale: str) -> str:
    """The Plural-Forms header of locale, derived from its cardinal rules."""
    check_str(locale)
    raw_rules = _raw_locale_rules(locale, PluralType.CARDINAL)
    categories = _gettext_categories(locale, raw_rules)
    conditions = dict(raw_rules)
    # The last form is what no earlier condition picks: it is never tested.
    tested = [_parse_rule(conditions[category]).count_condition() for category in categories[:-1]]
    return f"nplurals={len(categories)}; plural={_count_conditions.plural_expression(tested)};"


def known_plural_forms(locale: str) -> str | None:
    """``gettext_plural_forms`` of a locale the CLDR tables hold (by the
    lookup of ``plural_category``); None for one they do not, whose rule is
    unknown rather than one form for every count."""
    check_str(locale)
    candidate = locale.replace("_", "-").lower()
    while candidate:
        if candidate in CARDINAL_RULES:
            return gettext_plural_forms(locale)
        candidate = candidate.rpartition("-")[0]
    return None


def default_plural_forms(forms: int) -> str:
    """The Plural-Forms header of a catalogue whose locale has no known rule
    and whose plural entries have at most ``forms`` forms: gettext's default
    ``nplurals=2; plural=(n != 1);`` up to two forms; beyond that the same
    reading, a count of 1 on form 0 (the singular of nearly every language)
    and every other count on the last form."""
    check_int(forms)
    if forms <= 2:
        return "nplurals=2; plural=(n != 1);"
    return f"nplurals={forms}; plural=(n == 1 ? 0 : {forms - 1});"
