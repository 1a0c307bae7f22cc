"""Which form of a translation's plural group stands at each form of a
catalogue entry.

A plural form is the counts its file's rule sends to it. Both rules are
evaluated on the same sample counts (0 to 1000 and a few large ones, as
gettext evaluates them), and each form of the original takes the
translation's form for the counts the original sends to it. Where those
counts reach one form of the translation, that one; where they reach
several (the original's rule joins what the translation's tells apart),
the one for most of them, except that a form serving 1 (alone or beside 0)
takes the translation's form for 1, told; a form no count reaches keeps the
translation's form of its number. The translation's counts come from its
file's declared rule; else from the CLDR category each of its forms names;
else, of as many forms as the original's, from the original's rule; else,
of as many as its language's CLDR rule, from that rule. The map is worked
out once per pair of rules (``form_map``), not per entry.
"""

from __future__ import annotations

import functools
from collections import Counter
from dataclasses import dataclass

from tesra.data.structure import Data, PluralCategory

__all__ = [
    "FormCounts", "FormMap", "form_map", "is_plural_form", "language_counts", "named_counts", "rule_counts",
    "some_form_unheld", "unruled_counts",
]

# A count no form of a translation takes (its group names no form of the count's category).
NO_FORM = 255
# gettext's rule for a catalogue that declares none.
GETTEXT_DEFAULT = "nplurals=2; plural=(n != 1);"


@dataclass(frozen=True, slots=True)
class FormCounts:
    """The form a file's rule sends each sample count to (``NO_FORM``: none
    of its forms), and its count of forms."""

    forms: int
    selected: bytes


@dataclass(frozen=True, slots=True)
class FormMap:
    """The translation's form each form of the original takes (None: the
    translation has none for its counts), the original's forms whose counts
    reach several forms of the translation, those no count reaches (they
    keep the translation's form of their number), by form, the categories
    of the counts the translation has no form for, and, by form, the
    translation's forms it may take, best first (a group that lacks its
    pick takes the next it holds)."""

    picks: tuple[int | None, ...]
    merged: tuple[int, ...]
    unreached: tuple[int, ...]
    missing: tuple[tuple[str, ...], ...]
    ranked: tuple[tuple[int, ...], ...]

    @property
    def identity(self) -> bool:
        """Whether every form takes the translation's form of its number."""
        return not self.merged and not any(self.missing) and all(pick == n for n, pick in enumerate(self.picks))


def _native():
    from tesra import _tesra_native

    return _tesra_native


@functools.cache
def sample_counts() -> tuple[int, ...]:
    """The counts two rules are compared on."""
    return tuple(_native()._po_form_sample_counts())


@functools.lru_cache(maxsize=64)
def rule_counts(plural_forms: str) -> FormCounts | None:
    """``plural_forms`` (a Plural-Forms value) on the sample counts; None for
    a rule gettext cannot read, or that sends a count past its forms."""
    if not plural_forms.strip() or not plural_forms.isascii():
        return None
    found = _native()._po_rule_on_counts(plural_forms)
    return None if found is None else FormCounts(found[0], found[1])


@functools.lru_cache(maxsize=64)
def language_counts(locale: str | None) -> tuple[FormCounts, tuple[PluralCategory, ...]] | None:
    """The CLDR rule of ``locale``'s language (its forms in CLDR's order) on
    the sample counts, with the category of each form; None for a language
    CLDR does not know."""
    if not locale or not locale.strip().isascii():
        return None
    found = _native()._po_language_rule_on_counts(locale.strip())
    if found is None:
        return None
    return FormCounts(found[0], found[1]), tuple(PluralCategory(name) for name in found[2])


def is_plural_form(unit: Data | None) -> bool:
    """Whether ``unit`` is a plural form: its group may be placed by counts."""
    return unit is not None and unit.plural is not None


@functools.lru_cache(maxsize=256)
def named_counts(locale: str | None, named: tuple[PluralCategory | bool | None, ...],
                 original: FormCounts, own_only: bool = False) -> FormCounts | None:
    """The counts of a group whose forms name the CLDR categories ``named``
    (None: a form that names none; False: a form the group lacks): each count goes to the form of its
    category under ``locale``'s CLDR rule, else to the form naming "other"
    (as write.po fills a category with no form), else to a form naming
    none that stands at the number the original's rule gives the count;
    a category two forms name goes to neither (``own_only``: each count
    only to the form of its category). None where the language is not
    known to CLDR."""
    language = language_counts(locale)
    if language is None:
        return None
    counts, categories = language
    at: dict[PluralCategory, int] = {}
    twice: set[PluralCategory] = set()
    for number, category in enumerate(named):
        if not category:
            continue
        if category in at:
            twice.add(category)
        at[category] = number
    for category in twice:
        del at[category]
    other = at.get(PluralCategory.OTHER, NO_FORM)
    unnamed = {number for number, category in enumerate(named) if category is None}
    selected = bytearray(len(counts.selected))
    for index, form in enumerate(counts.selected):
        category = categories[form]
        if category in at:
            selected[index] = at[category]
        elif category in twice or own_only:
            selected[index] = NO_FORM
        elif original.selected[index] in unnamed:
            selected[index] = original.selected[index]
        else:
            selected[index] = other
    return FormCounts(len(named), bytes(selected))


@functools.lru_cache(maxsize=256)
def some_form_unheld(original: FormCounts, own: FormCounts, count: int) -> bool:
    """Whether a form of the original's ``count`` that some count reaches
    takes none of its counts from a form of their own category (``own``,
    ``named_counts`` with ``own_only``): a further form of the group could
    hold them."""
    reached = [False] * count
    held = [False] * count
    for form, taken in zip(original.selected, own.selected):
        if form < count:
            reached[form] = True
            held[form] = held[form] or taken != NO_FORM
    return any(at and not kept for at, kept in zip(reached, held))


def unruled_counts(locale: str | None, size: int, original: FormCounts) -> tuple[FormCounts | None, bool]:
    """The counts of a group of ``size`` forms that names no category, from
    a file that declares no rule: the original's where it has as many forms
    (a catalogue's forms kept by number), else its language's CLDR rule's
    where that has as many (True: so taken, told); (None, False) where
    neither numbers them."""
    if size == original.forms:
        return original, False
    language = language_counts(locale)
    if language is not None and language[0].forms == size:
        return language[0], True
    return None, False


@functools.lru_cache(maxsize=256)
def form_map(original: FormCounts, translation: FormCounts, count: int, locale: str | None = None) -> FormMap:
    """Which translation form each of an entry's ``count`` forms takes
    (``FormMap``), by the counts each rule sends to each form (``locale``:
    the language whose categories name the counts a translation has no form
    for)."""
    samples = sample_counts()
    by_form: list[list[int]] = [[] for _ in range(count)]
    for index, form in enumerate(original.selected):
        if form < count:
            by_form[form].append(index)
    picks: list[int | None] = []
    merged: list[int] = []
    unreached: list[int] = []
    missing: list[tuple[str, ...]] = []
    ranked: list[tuple[int, ...]] = []
    one = samples.index(1)
    for number, indexes in enumerate(by_form):
        if not indexes:
            picks.append(number)
            unreached.append(number)
            missing.append(())
            ranked.append((number,))
            continue
        taken = Counter(translation.selected[index] for index in indexes)
        if NO_FORM in taken:
            picks.append(None)
            missing.append(_categories_of(locale, [index for index in indexes
                                                   if translation.selected[index] == NO_FORM]))
            ranked.append(())
            continue
        missing.append(())
        if len(taken) == 1:
            picks.append(next(iter(taken)))
            ranked.append((picks[-1],))  # type: ignore[arg-type]
            continue
        merged.append(number)
        if one in indexes and all(samples[index] <= 1 for index in indexes):
            # A form for 1 (beside 0 at most) never shows another count's text.
            picks.append(translation.selected[one])
            ranked.append((translation.selected[one],))
        else:
            # By how many of the counts each serves; the lower form first where as many.
            order = tuple(sorted(taken, key=lambda form: (-taken[form], form)))
            picks.append(order[0])
            ranked.append(order)
    return FormMap(tuple(picks), tuple(merged), tuple(unreached), tuple(missing), tuple(ranked))


def _categories_of(locale: str | None, indexes: list[int]) -> tuple[str, ...]:
    """The CLDR categories of the sample counts at ``indexes``, in CLDR's order."""
    language = language_counts(locale)
    if language is None:
        return ("other",)
    counts, categories = language
    held = {counts.selected[index] for index in indexes}
    return tuple(categories[form].value for form in sorted(held))
