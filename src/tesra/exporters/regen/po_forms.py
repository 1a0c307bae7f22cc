"""Which unit of a translation's plural group stands at each form of a
catalogue entry.

A plural form is its category under its own file's rule: each form of the
original means the categories whose counts its ``Plural-Forms`` rule sends
there (``gettext_form_categories``); each unit of the translation, the
category it names (its reader read it under the translation's own rule, or
the group was made by category). So each form of the original takes the
translation's form of its category, whatever their numbers; a category the
translation has no form for takes its "other" form, as ``write.po`` fills
it. Where neither is there, the form keeps the catalogue's text and the
entry is written fuzzy, told; where the original's rule gives a form
several categories whose translations differ and none of its own, the
form keeps its number, told. A group whose forms name no category, or an
original whose language or rule is unknown, is placed by its ids' numbers.
"""

from __future__ import annotations

import functools
from collections.abc import Callable
from dataclasses import dataclass, field

from tesra.core.po_keys import GETTEXT_INDEX
from tesra.data.structure import Data, PluralCategory

__all__ = ["Placed", "catalogue_forms", "is_plural_form", "placed_forms"]

# The most forms a gettext rule has: how far a group is looked through for
# a form its first numbers lack.
_MOST_FORMS = 32


@functools.lru_cache(maxsize=32)
def catalogue_forms(language: str | None, plural_forms: str) -> object | None:
    """What each form of a catalogue of ``language`` holds under its rule
    (``plural_forms``, its Plural-Forms value; empty: the language's usual
    rule), a ``FormCategories``; None where the language is unknown, or the
    rule unreadable: then only ids place forms."""
    if not language:
        return None
    # The rules load with the first plural placed, not with every catalogue.
    from tesra.messages.gettext_forms import gettext_form_categories

    return gettext_form_categories(language, plural_forms)


def is_plural_form(unit: Data | None) -> bool:
    """Whether ``unit`` is a plural form: its group may be placed by category (``placed_forms``)."""
    return unit is not None and unit.plural is not None


def _index_of(unit: Data, number: int) -> int:
    """The form number a unit has in its own catalogue: its gettext index, else its id's."""
    for extensions in (unit.plural.extensions, unit.extensions):  # type: ignore[union-attr]
        index = extensions.get(GETTEXT_INDEX)
        if type(index) is str and index.isascii() and index.isdigit() and len(index) < 4:
            return int(index)
    return number


@dataclass(slots=True)
class Placed:
    """The unit id at each form of an entry (None: the translation has no
    form for that form's categories), the categories so missing, and the
    forms placed by their number for want of a category of their own."""

    ids: list[str | None]
    missing: list[str] = field(default_factory=list)
    by_number: list[int] = field(default_factory=list)


def placed_forms(get: Callable[[str], Data | None], first_id: str, count: int, forms: object,
                 own_rule: tuple[object, bool] | None = None,
                 form_id: Callable[[int], str] | None = None) -> Placed | None:
    """The units that stand at an entry's ``count`` forms (``forms``: the
    original's ``FormCategories``), its group's first form being
    ``first_id`` and its others ``<base>[n]``, or ``form_id(n)`` where the
    group's ids do not number its forms (``get`` reads a unit by id);
    None where every form stands at the id of its number. A unit that names no
    category is named by ``own_rule``, the translation's own forms and
    whether its file declares the rule (one that does not names the forms
    of a group of at least its count only, as a catalogue's reader does)."""
    if form_id is None:
        base = first_id[:-3] if first_id.endswith("[0]") else first_id

        def form_id(number: int) -> str:
            return f"{base}[{number}]"
    ids = [first_id, *(form_id(form) for form in range(1, count))]
    units = [get(unit_id) for unit_id in ids]
    if not any(is_plural_form(unit) for unit in units):
        return None
    declared = own_rule is not None and own_rule[1] and own_rule[0] is not None
    if not declared and count <= len(forms.held):  # type: ignore[attr-defined]
        # The common group: each form names the category of the original's
        # form of its number (a rule's forms have a category each, and hold
        # it). Each then stands at its number, and no form past them, nor
        # "other", could change that.
        named = [unit.plural.category if unit is not None and unit.plural is not None else None for unit in units]
        original = forms.forms  # type: ignore[attr-defined]
        if None not in named and all(category == form for category, form in zip(named, original)):
            return None

    def categories_held() -> tuple[dict[PluralCategory, str | None], set[int]]:
        """The unit id of each category the group names (None: named by
        two forms, which no one place holds), and the numbers of its forms
        whose categories are not known (its file's rule, not declared, is
        its language's, whose forms the group does not all have): they
        stand at their numbers, as before the group's rule was known."""
        own = None
        unknown: set[int] = set()
        # A group one of whose forms names a category was named by its reader
        # (a form it names none has none, but where its file declares its
        # rule: then the form was read before categories were known, and
        # the rule names it); only a group named by none is named by its
        # language's rule.
        if own_rule is not None and own_rule[0] is not None and (own_rule[1] or \
                not any(is_plural_form(unit) and unit.plural.category is not None for unit in units)):  # type: ignore[union-attr]
            own = own_rule[0].forms  # type: ignore[attr-defined]
            present = [number for number, unit in enumerate(units) if unit is not None]
            if not own_rule[1] and present and present[-1] + 1 < len(own):
                own = own[:1]
                unknown = set(present[1:])
        held: dict[PluralCategory, str | None] = {}
        for number, (unit_id, unit) in enumerate(zip(ids, units)):
            if not is_plural_form(unit):
                continue
            category = unit.plural.category  # type: ignore[union-attr]
            if category is None and own is not None:
                index = _index_of(unit, number)  # type: ignore[arg-type]
                category = own[index] if index < len(own) else None
            if category is not None:
                category = PluralCategory(category)
                held[category] = None if category in held else unit_id
        return held, unknown

    held, unknown = categories_held()
    if not held:
        return None

    def at_its_number(number: int) -> bool:
        """Whether the group's form of ``number`` names no category and its
        file declares no rule (a document read before categories were known,
        a stream made by hand): nothing tells it is not the form of that
        number, so it stands there where no category fills that form."""
        unit = units[number] if number < len(units) else None
        return not declared and is_plural_form(unit) and unit.plural.category is None  # type: ignore[union-attr]

    def more_forms_may_fill() -> bool:
        """Whether the group may have forms past the original's count that
        matter: its own rule declares more forms, or a category of the
        original's forms is not held where that form's own category is not
        held either (a form whose own category is held takes that form,
        whatever its other categories find). Asking for a form no group
        has costs a stream a read to its end, so only then."""
        if declared and len(own_rule[0].forms) > count:  # type: ignore[index, union-attr]
            return True
        for number in range(min(count, len(forms.held))):  # type: ignore[attr-defined]
            own = forms.forms[number]  # type: ignore[attr-defined]
            if own is not None and held.get(own) is not None:
                continue
            if not at_its_number(number) and any(category not in held for category in forms.held[number]):  # type: ignore[attr-defined]
                return True
        return False

    if units[-1] is not None and more_forms_may_fill():
        # A translation of more forms than the original's: every form is
        # looked at, so that a category two of them name is placed at neither.
        # A file that declares its rule names no category past its rule's
        # forms (its reader names none there): looking further would cost a
        # stream a read to its end for a form no group has.
        last = min(len(own_rule[0].forms), _MOST_FORMS) if declared else _MOST_FORMS  # type: ignore[index, union-attr]
        for number in range(count, last):
            unit_id = form_id(number)
            unit = get(unit_id)
            if unit is None:
                break
            ids.append(unit_id)
            units.append(unit)
        held, unknown = categories_held()
    other = held.get(PluralCategory.OTHER)

    def take(category: PluralCategory) -> str | None:
        return held[category] if held.get(category) is not None else other

    placed = Placed([])
    for number in range(count):
        within = number < len(forms.held)  # type: ignore[attr-defined]
        categories = forms.held[number] if within else frozenset()  # type: ignore[attr-defined]
        own = forms.forms[number] if within else None  # type: ignore[attr-defined]
        at_number = ids[number] if units[number] is not None else None
        if not categories:
            # No count reaches it (or it is past the rule's forms): never
            # shown, it keeps the translation's form of its number, else takes
            # the form of the counts no category claims, or the last.
            placed.ids.append(at_number or other or [i for i, u in zip(ids, units) if u is not None][-1])
            continue
        picks = {take(category) for category in categories}
        if None in picks and (number in unknown or at_its_number(number)):
            placed.ids.append(at_number)
        elif len(picks) == 1 and None not in picks:
            placed.ids.append(picks.pop())
        elif own is not None:
            pick = take(own)
            placed.ids.append(pick)
            if pick is None:
                placed.missing.append(own.value)
        elif None in picks:
            placed.ids.append(None)
            placed.missing.extend(sorted(category.value for category in categories if take(category) is None))
        else:
            placed.ids.append(at_number)
            placed.by_number.append(number)
    if not placed.missing and not placed.by_number and \
            all(pick == unit_id for pick, unit_id, unit in zip(placed.ids, ids, units) if unit is not None) and \
            all(unit is not None for unit in units[:count]):
        return None
    return placed
