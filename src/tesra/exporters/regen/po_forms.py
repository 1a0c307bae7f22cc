"""Which unit of a translation's plural group stands at each form of a
catalogue entry.

A group whose forms name their plural category (a hand-made group, one read
from a file that lists its forms by category) need not number them as the
catalogue's rule does: the forms are placed as ``write.po`` places them, by
an explicit gettext index first, then by category as the catalogue's own
rule numbers the categories, and only then by the number in their id.
"""

from __future__ import annotations

import functools
from collections.abc import Callable

from tesra.core.errors import TextRefused
from tesra.core.po_keys import GETTEXT_INDEX
from tesra.data.structure import Data, PluralCategory

__all__ = ["category_places", "placed_by_category", "placed_forms"]

# The counts whose categories and forms tell where the catalogue's rule puts
# each category: enough to reach every category integers reach.
_SAMPLES = (*range(201), 1000, 10000, 100000, 1000000, 2000000, 10000000)


@functools.lru_cache(maxsize=32)
def category_places(language: str | None, plural_forms: str) -> dict[PluralCategory, int] | None:
    """The form of a catalogue of ``language`` that each plural category
    takes, by the catalogue's rule (``plural_forms``, its Plural-Forms
    value; empty: the language's usual rule). A category whose counts the
    rule sends to more than one form has no place. None where the language
    is unknown, or the rule unreadable: then only ids place forms."""
    # The rules load with the first group placed by category, not with every catalogue.
    from tesra.messages.gettext_plural import GettextPluralError, parse_gettext_plural_forms
    from tesra.messages.plural_rules import gettext_category_indexes, known_plural_forms, plural_category

    if not language or not language.isascii() or known_plural_forms(language) is None:
        return None
    if not plural_forms.strip():
        return dict(gettext_category_indexes(language))
    try:
        rule = parse_gettext_plural_forms(plural_forms)
        forms: dict[PluralCategory, set[int]] = {}
        for count in _SAMPLES:
            forms.setdefault(plural_category(language, count), set()).add(rule.index(count))
    except (GettextPluralError, ValueError):
        return None
    return {category: next(iter(held)) for category, held in forms.items() if len(held) == 1}


def _explicit_index(unit: Data) -> int | None:
    from tesra.exporters.po import _explicit_gettext_index

    try:
        return _explicit_gettext_index("", unit)
    except TextRefused:
        return None


def placed_by_category(unit: Data | None) -> bool:
    """Whether ``unit`` is a plural form its category alone places (no
    explicit gettext index): its group's forms may stand otherwise than
    their ids' numbers say."""
    return unit is not None and unit.plural is not None and unit.plural.category is not None and \
        GETTEXT_INDEX not in unit.plural.extensions and GETTEXT_INDEX not in unit.extensions


def placed_forms(get: Callable[[str], Data | None], first_id: str, count: int,
                 places: dict[PluralCategory, int]) -> list[str | None] | None:
    """The id of the unit that stands at each of an entry's ``count`` forms
    (None: no form of the group stands there), the group's first form being
    ``first_id`` and its others ``<base>[n]`` (``get`` reads a unit by id);
    None where every form stands at its id's number."""
    base = first_id[:-3] if first_id.endswith("[0]") else first_id
    ids = [first_id, *(f"{base}[{form}]" for form in range(1, count))]
    placed: dict[int, str] = {}
    other: str | None = None  # the form of the category "other"
    moved = False
    for number, unit_id in enumerate(ids):
        unit = get(unit_id)
        if unit is None:
            continue
        index = _explicit_index(unit)
        if index is None and unit.plural is not None and unit.plural.category is not None:
            if unit.plural.category == PluralCategory.OTHER and other is None:
                other = unit_id
            index = places.get(unit.plural.category)
            if index is None:
                moved = True  # a category the catalogue has no form of its own for
                continue
        if index is None:
            index = number
        moved = moved or index != number
        placed.setdefault(index, unit_id)
    if not moved:
        return None
    # A form no category of the group places takes its "other" form, as
    # write.po fills it: CLDR gives "other" every count no other category takes.
    return [placed.get(form, other) for form in range(count)]
