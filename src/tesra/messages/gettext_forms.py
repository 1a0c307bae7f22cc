"""The plural category of each form of a gettext catalogue, by its own rule.

A catalogue's ``Plural-Forms`` expression numbers its forms as its makers
chose (many Slovenian catalogues put "other" first): what a form means is
the category whose counts it takes. Each sample count gets its category
from the language's CLDR rule and its form from the catalogue's rule; a
form takes the category all its counts share, or "other" where it also
takes the counts of categories that have no form of their own (French
``plural=(n > 1)`` gives "many" and "other" one form). The engine works
it out, as it does for the catalogues it reads, and keeps the answers of
the rules met; here it is only put in the host's terms.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

from tesra import _tesra_native
from tesra.data.structure import PluralCategory

__all__ = ["FormCategories", "gettext_form_categories"]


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
def gettext_form_categories(locale: str, plural_forms: str = "") -> FormCategories | None:
    """The forms of a catalogue of ``locale`` under its ``Plural-Forms``
    value (empty: the language's own rule, forms in CLDR's order); None for a
    language CLDR does not know, or a rule gettext refuses or that sends a
    count past its forms."""
    if not locale.isascii():
        return None
    found = _tesra_native._po_form_categories(locale, plural_forms)
    if found is None:
        return None
    forms = tuple(None if name is None else PluralCategory(name) for name in found[0])
    held = tuple(frozenset(PluralCategory(name) for name in names) for names in found[1])
    spans: dict[PluralCategory, list[int]] = {}
    for form, categories in enumerate(held):
        for category in categories:
            spans.setdefault(category, []).append(form)
    places = {category: at[0] for category, at in spans.items() if len(at) == 1}
    return FormCategories(forms, held, places)
