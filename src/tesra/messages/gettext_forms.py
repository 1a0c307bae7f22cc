"""The plural category of each form of a gettext catalogue, by its own rule.

A catalogue's ``Plural-Forms`` expression numbers its forms as its makers
chose (many Slovenian catalogues put "other" first): what a form means is
the category whose counts it takes. Each sample count gets its category
from the language's CLDR rule and its form from the catalogue's rule; a
form takes the category all its counts share, or "other" where it also
takes the counts of categories that have no form of their own (French
``plural=(n > 1)`` gives "many" and "other" one form). The engine reads
catalogues the same way, on the same counts (po/plural_forms.cpp).
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

from tesra.data.structure import PluralCategory
from tesra.messages.gettext_plural import GettextPluralError, parse_gettext_plural_forms
from tesra._data.cldr_plural_rules import CARDINAL_RULES
from tesra.messages import _count_conditions
from tesra.messages.plural_rules import PluralType, _parse_rule, _raw_locale_rules

__all__ = ["SAMPLE_COUNTS", "FormCategories", "gettext_form_categories"]

# Counts enough to reach every category whole counts reach (French, Spanish
# and Italian "many" only at millions).
SAMPLE_COUNTS = (*range(201), 1000, 10000, 100000, 1000000, 2000000, 10000000)


_CLDR_ORDER = (PluralCategory.ZERO, PluralCategory.ONE, PluralCategory.TWO, PluralCategory.FEW, PluralCategory.MANY,
               PluralCategory.OTHER)


@dataclass(frozen=True, slots=True)
class FormCategories:
    """What each form of one catalogue's rule holds.

    ``forms``: the category of each form, None for one whose counts no one
    category has to itself (a rule that splits a category over two forms or
    joins two categories without "other") or that no count reaches.
    ``held``: the categories whose counts each form takes (empty: no count
    reaches it). ``places``: the one form that takes every count of a
    category, for each category that has one."""

    forms: tuple[PluralCategory | None, ...]
    held: tuple[frozenset[PluralCategory], ...]
    places: dict[PluralCategory, int]

    @property
    def whole(self) -> bool:
        """Whether every form a count reaches has a category of its own."""
        return all(category is not None or not held for category, held in zip(self.forms, self.held))


@functools.lru_cache(maxsize=64)
def _sample_categories(locale: str) -> tuple[PluralCategory, ...] | None:
    """The CLDR category of each sample count in ``locale`` (None: a language
    CLDR does not know), by its rule written for whole counts as a gettext
    expression, which evaluates them fast."""
    rules = _raw_locale_rules(locale, PluralType.CARDINAL)
    if not rules and not _known(locale):
        return None
    categories = [PluralCategory(category) for category, _ in rules] + [PluralCategory.OTHER]
    conditions = [_parse_rule(condition).count_condition() for _, condition in rules]
    rule = parse_gettext_plural_forms(
        f"nplurals={len(categories)}; plural={_count_conditions.plural_expression(conditions)};")
    return tuple(categories[rule.index(count)] for count in SAMPLE_COUNTS)


def _known(locale: str) -> bool:
    candidate = locale.replace("_", "-").lower()
    while candidate:
        if candidate in CARDINAL_RULES:
            return True
        candidate = candidate.rpartition("-")[0]
    return False


@functools.lru_cache(maxsize=64)
def gettext_form_categories(locale: str, plural_forms: str = "") -> FormCategories | None:
    """The forms of a catalogue of ``locale`` under its ``Plural-Forms``
    value (empty: the language's own rule, forms in CLDR's order); None for a
    language CLDR does not know, or a rule gettext refuses or that sends a
    count past its forms."""
    samples = _sample_categories(locale) if locale.isascii() else None
    if samples is None:
        return None
    try:
        if plural_forms.strip():
            rule = parse_gettext_plural_forms(plural_forms)
            selected = [rule.index(count) for count in SAMPLE_COUNTS]
        else:
            # The language's own rule: its categories in CLDR's order.
            order = [category for category in _CLDR_ORDER if category in samples]
            rule_forms = {category: form for form, category in enumerate(order)}
            selected = [rule_forms[category] for category in samples]
    except GettextPluralError:
        return None
    held: list[set[PluralCategory]] = [set() for _ in range(max(selected) + 1 if not plural_forms.strip()
                                                              else rule.nplurals)]
    spans: dict[PluralCategory, set[int]] = {}
    for form, category in zip(selected, samples):
        held[form].add(category)
        spans.setdefault(category, set()).add(form)
    forms: list[PluralCategory | None] = []
    for form, categories in enumerate(held):
        own = [category for category in categories if spans[category] == {form}]
        if len(categories) == 1 and own:
            forms.append(own[0])
        elif PluralCategory.OTHER in own:
            forms.append(PluralCategory.OTHER)
        else:
            forms.append(None)
    places = {category: next(iter(at)) for category, at in spans.items() if len(at) == 1}
    return FormCategories(tuple(forms), tuple(frozenset(categories) for categories in held), places)
