"""The units of an original that a regeneration found no translation for.

Every regenerating writer notes here each unit of the original it leaves as
it was for want of a translation in the document, and tells them once, at
the end, in one warning on the ``tesra`` logger: the count and the first
ids. A noted unit costs a counter; a translated one costs nothing.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable

from tesra.core.checks import shown

__all__ = ["ADDED", "BROKEN", "UNCARRIED", "UNWRITABLE", "CodesAdded", "CodesUnmatched", "CodesUntraced",
           "CodesUnwritable", "FormLeftEmpty",
           "FormsByLanguageOrder", "FormsLeftOut", "FormsMerged", "FormsUnplaced",
           "IdTwice", "OTHER_CODES", "noted_records", "OtherLanguage", "OtherSource", "RELATED_DIFFER", "RelatedDiffer",
           "PlaceholdersChanged", "SourceCodesOther",
           "TextUncarried", "TokensBroken", "UNTRACED", "Undecided", "Untranslated"]

# Why a translation that came through a file keeping no codes was left: a
# code of its source has no trace in it; it holds a code (a token) its
# source lacks; it holds a token broken on the way. Why any translation was
# left: it holds a character the original's format cannot carry.
UNTRACED = "untraced"
ADDED = "added"
BROKEN = "broken"
# Why a translation that came through a file keeping codes (XLIFF, TMX) was
# left: its source's codes are not the original's there.
OTHER_CODES = "other codes"
# Why a translation was left: it holds a character the file cannot carry.
UNCARRIED = "uncarried"
# Why a unit was left: the document has no translation in the language
# written, only several of related ones (other regions, other spellings)
# that differ, and taking one would be taking the order of a file.
RELATED_DIFFER = "related languages differ"
# Why a translation was left: its inline codes cannot be written as the
# original's (each unit's own reason is told beside its id).
UNWRITABLE = "unwritable"


class _Noted:
    """The count and the first ids of units noted for one reason."""

    __slots__ = ("count", "first")

    SHOWN = 5

    def __init__(self) -> None:
        self.count = 0
        self.first: list[str] = []

    def note(self, unit_id: str) -> None:
        """One more unit noted."""
        self.count += 1
        if len(self.first) < self.SHOWN:
            self.first.append(unit_id)

    def merge(self, other: _Noted | None) -> None:
        """The units ``other`` noted (none: nothing), as if noted here after those already noted."""
        if other is None:
            return
        self.count += other.count
        self.first.extend(other.first[: self.SHOWN - len(self.first)])

    def listed(self) -> str:
        """The first ids, shown, and "..." after them where there are more."""
        listed = ", ".join(shown(unit_id) for unit_id in self.first)
        return listed + ", ..." if self.count > len(self.first) else listed

    def forget(self, unit_id: str) -> None:
        """``unit_id`` noted no more, where it is among the first ids."""
        for place, noted in enumerate(self.first):
            if (noted if type(noted) is not tuple else noted[0]) == unit_id:
                del self.first[place]
                self.count -= 1
                return

    def records(self) -> tuple[_Noted, ...]:
        """This record and those it tells apart, each naming its own units."""
        return (self,)

    def renamed(self, name: Callable[[str], object]) -> None:
        """Each first id shown as ``name`` gives it (a unit's own name in
        place of an id made for it)."""
        self.first = [name(noted) if type(noted) is not tuple else (name(noted[0]), *noted[1:])
                      for noted in self.first]


def noted_records(values: Iterable[object]) -> list[_Noted]:
    """The records of units noted among ``values``, in their order."""
    return [value for value in values if isinstance(value, _Noted)]


class Untranslated(_Noted):
    """The count and the first ids of the original's units left untranslated.

    A unit the document translates, but only into other languages than the
    one written, is noted with ``other_language`` and told apart
    (``OtherLanguage``): made when the first such unit is noted; so is one
    it translates only into related languages that differ
    (``other_language`` is ``RELATED_DIFFER``; ``RelatedDiffer``)."""

    __slots__ = ("other_language", "related")

    def __init__(self) -> None:
        super().__init__()
        self.other_language: OtherLanguage | None = None
        self.related: RelatedDiffer | None = None

    def note(self, unit_id: str, other_language: bool | str = False) -> None:
        """One more unit without a translation (``other_language``: of the
        language written; the document has one of another, or
        ``RELATED_DIFFER``: several of related ones that differ)."""
        if not other_language:
            super().note(unit_id)
            return
        if other_language is RELATED_DIFFER:
            if self.related is None:
                self.related = RelatedDiffer()
            self.related.note(unit_id)
            return
        if self.other_language is None:
            self.other_language = OtherLanguage()
        self.other_language.note(unit_id)

    def merge(self, other: _Noted | None) -> None:
        super().merge(other)
        if type(other) is Untranslated and other.other_language is not None:
            if self.other_language is None:
                self.other_language = OtherLanguage()
            self.other_language.merge(other.other_language)
        if type(other) is Untranslated and other.related is not None:
            if self.related is None:
                self.related = RelatedDiffer()
            self.related.merge(other.related)

    def records(self) -> tuple[_Noted, ...]:
        return (self, *(record for record in (self.other_language, self.related) if record is not None))

    def report(self, path: str, *, none_found: bool = False) -> None:
        """The warnings of a regeneration of ``path``: that none of its
        units is one of the document's (``none_found``), else how many of
        them had no translation, and how many had one of another language
        only. Nothing when every unit had one."""
        if none_found or self.count:
            from tesra.core.logger import logger  # the logging machinery loads with the first warning

            if none_found:
                logger.warning(
                    "%s: none of its units has the id of a unit of the document, and no translation was written: "
                    "the document was not read from this file, or its units were renamed on the way",
                    shown(path),
                )
            else:
                logger.warning(
                    "%s: %d unit(s) had no translation in the document and were left as they were (first ids: %s)",
                    shown(path), self.count, self.listed(),
                )
        if self.other_language is not None:
            self.other_language.report(path)
        if self.related is not None:
            self.related.report(path)


class OtherSource(_Noted):
    """The count and the first ids of the original's records left as they
    were because no unit of the document was read from their source text
    (the original is not the file the document was read from, or its
    records were reordered, added or changed)."""

    __slots__ = ()

    def report(self, path: str, *, what: str = "record(s)") -> None:  # type: ignore[override]
        """The one warning of these records of ``path`` (``what``: how they are named); nothing when none."""
        if not self.count:
            return
        from tesra.core.logger import logger  # the logging machinery loads with the first warning

        listed = self.listed()
        logger.warning(
            "%s: %d %s hold another source text than their unit (%s): the original is not the file "
            "the document was read from, and their translations were not written",
            shown(path), self.count, what, listed,
        )


class _Left(_Noted):
    """Units left as they were for a reason its ``MESSAGE`` tells (the
    path, the count, then the first ids)."""

    __slots__ = ()

    MESSAGE = ""

    def report(self, path: str) -> None:  # type: ignore[override]
        """The one warning of these units of ``path``; nothing when none."""
        if not self.count:
            return
        from tesra.core.logger import logger  # the logging machinery loads with the first warning

        logger.warning(self.MESSAGE, shown(path), self.count, self.listed())


class CodesAdded(_Left):
    """The count and the first ids of the original's units left as they were
    because their translation holds a code that their source lacks, or holds
    one more often than their source does: come through a file that keeps
    no inline codes, a token of one (written, a literal token); come through
    one that does (XLIFF, TMX), a code element where the original's text
    has no place for one (written, the code would be lost)."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: their translation holds a code its source lacks (a token "
               "that stands for no code or placeholder of the source, or for one already placed; or an inline code "
               "element where the original's text holds none), which would be written as a literal token or lost "
               "(%s)")


class TokensBroken(_Left):
    """The count and the first ids of the original's units left as they were
    because their translation holds a token of a code or placeholder that
    was broken on the way (``{TESRA_P1`` unclosed, misspelt): it names no
    code for sure, and written it would be text where the code belongs."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: their translation holds a broken token of a code or "
               "placeholder (unclosed or misspelt, such as '{TESRA_P1'), which would be written as text in "
               "place of the code (%s)")


class SourceCodesOther(_Left):
    """The count and the first ids of the original's units left as they were
    because the codes of their translation, come through a file that keeps
    codes (XLIFF, TMX), stand for none of the original's for sure: their
    source, as that file holds it, has more or fewer codes than the
    original there, or codes of no content (another tool's) of another
    kind that are named by nothing, do not stand where the original's do,
    or put back as the original's would not pair up."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: the inline codes of their translation stand for none of the "
               "original's for sure (their source, as the translation's file holds it, has more or fewer codes than "
               "the original there, or codes of no content that are named by nothing, stand elsewhere or, put "
               "back, would not pair up) (%s)")


class TextUncarried(_Left):
    """The count and the first ids of the original's units left as they were
    because their translation holds a character the original's format
    cannot carry (a control character or a lone surrogate in XML; U+0000,
    where gettext cuts a text, or U+0004, which it refuses, in a PO
    catalogue): written, the whole file would be refused for one unit."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: their translation holds a character the file cannot carry "
               "(in XML a control character or a lone surrogate, which XML 1.0 does not allow; in a PO catalogue "
               "U+0000, where gettext cuts a text, or U+0004, which it refuses) (%s)")


class CodesUnwritable(_Left):
    """The count and the first ids, each with its own reason, of the
    original's units left as they were because the inline codes of their
    translation cannot be written as the original's: a code its source
    lacks, one standing twice, a pair left open, closed before it opens or
    crossing another where the format nests its pairs, a name in a
    namespace the original does not declare. Written, the file would not
    be well-formed or would not hold the original's codes; one unit's
    codes leave that unit only, never the whole file."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: the inline codes of their translation cannot be written as "
               "the original's (%s)")

    def note(self, unit_id: str, why: str = "") -> None:  # type: ignore[override]
        """One more unit left, ``why`` telling what is wrong with its codes."""
        self.count += 1
        if len(self.first) < self.SHOWN:
            self.first.append((unit_id, why))  # type: ignore[arg-type]

    def listed(self) -> str:
        listed = ", ".join(f"{shown(unit_id)}: {why}" if why else shown(unit_id) for unit_id, why in self.first)
        return listed + ", ..." if self.count > len(self.first) else listed


class CodesUntraced(_Left):
    """The count and the first ids of the original's units left as they were
    because their translation, come through a file that keeps no inline
    codes (a catalogue), kept no trace of some code of their source: no
    token of it, and not its content where that cannot be mistaken. Units
    left for a code their translation adds (``CodesAdded``), a token it
    broke (``TokensBroken``) or codes of their source the original does not
    hold (``SourceCodesOther``) are noted here with that reason, and told
    apart; so are units of any translation holding a character the file
    cannot carry (``TextUncarried``) or codes that cannot be written as the
    original's (``CodesUnwritable``)."""

    __slots__ = ("added", "broken", "other_codes", "uncarried", "unwritable")

    MESSAGE = ("%s: %d unit(s) were left as they were: their translation holds no trace (a token, or content "
               "that cannot be mistaken) of inline codes of their source, such as a tag pair, a line break or a code "
               "holding a word or a number, which it would lose (%s)")

    def __init__(self) -> None:
        super().__init__()
        self.added = CodesAdded()
        self.broken = TokensBroken()
        self.other_codes = SourceCodesOther()
        self.uncarried = TextUncarried()
        self.unwritable = CodesUnwritable()

    def note(self, unit_id: str, why: str = UNTRACED, detail: str = "") -> None:
        """One more unit left, for the reason ``why`` (``UNTRACED``,
        ``ADDED``, ``BROKEN``, ``OTHER_CODES``, ``UNCARRIED`` or
        ``UNWRITABLE``, told with the unit's own ``detail``)."""
        if why == ADDED:
            self.added.note(unit_id)
        elif why == BROKEN:
            self.broken.note(unit_id)
        elif why == OTHER_CODES:
            self.other_codes.note(unit_id)
        elif why == UNCARRIED:
            self.uncarried.note(unit_id)
        elif why == UNWRITABLE:
            self.unwritable.note(unit_id, detail)
        else:
            super().note(unit_id)

    def merge(self, other: _Noted | None) -> None:
        super().merge(other)
        if type(other) is CodesUntraced:
            self.added.merge(other.added)
            self.broken.merge(other.broken)
            self.other_codes.merge(other.other_codes)
            self.uncarried.merge(other.uncarried)
            self.unwritable.merge(other.unwritable)

    def records(self) -> tuple[_Noted, ...]:
        return self, self.added, self.broken, self.other_codes, self.uncarried, self.unwritable

    def report(self, path: str) -> None:
        super().report(path)
        self.added.report(path)
        self.broken.report(path)
        self.other_codes.report(path)
        self.uncarried.report(path)
        self.unwritable.report(path)


class Undecided(_Left):
    """The count and the first ids of the original's units left as they were
    because the document's translations that fit them by their text (none
    under their id) say different things, and none is surely theirs."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: the document's translations that fit their text say "
               "different things, or are fewer than the units they fit, and none names them (%s)")


class IdTwice(_Left):
    """The count and the first ids of the original's units left as they
    were because the document holds their id more than once (two memories
    joined end to end, a unit repeated), with translations that say
    different things, and none is surely theirs."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: the document holds their id more than once, with "
               "translations that say different things, and none is surely theirs (%s)")


class CodesUnmatched(_Left):
    """The count and the first ids of a catalogue's entries written with
    tokens left as they were because their translation holds a code that
    is none of their source's codes: no token of the entry names it."""

    __slots__ = ()

    MESSAGE = ("%s: %d entries written with tokens were left as they were: their translation holds inline codes "
               "that are none of their source's, which no token of the entry names (%s)")


class FormLeftEmpty(_Left):
    """The count and the first ids of a catalogue's plural forms whose entry
    was left as it was because the translation leaves them empty beside
    translated forms, which gettext's check of the entry's format refuses."""

    __slots__ = ()

    MESSAGE = ("%s: %d plural form(s) were left as they were with their entry: the translation leaves them empty "
               "beside translated forms, which gettext's check of the entry's format refuses (%s)")


class FormsLeftOut(_Left):
    """The count and the first units (with the category) of a catalogue's
    plural entries written fuzzy because their translation has no form for
    a plural category the catalogue's rule needs, which no other form of
    theirs fills (a group named by category, Polish "one" and "few" with no
    "many" and no "other"). Written active, the empty form would show the
    source text for every count of that category beside the translated
    ones; fuzzy, gettext shows the source text for every count and the
    translator's forms are kept to finish."""

    __slots__ = ()

    MESSAGE = ("%s: %d plural entries were written fuzzy with the forms they have: their translation has no form "
               "for a plural category the catalogue's Plural-Forms needs, and no other form fills it (%s)")

    def note(self, unit_id: str, category: str = "") -> None:  # type: ignore[override]
        """One more entry, opened by ``unit_id``, that lacks a form of ``category``."""
        self.count += 1
        if len(self.first) < self.SHOWN:
            self.first.append((unit_id, category))  # type: ignore[arg-type]

    def listed(self) -> str:
        listed = ", ".join(f"{shown(unit_id)} (no {category!s} form)" for unit_id, category in self.first)
        return listed + ", ..." if self.count > len(self.first) else listed


class FormsMerged(_Left):
    """The count and the first ids of a catalogue's plural entries with a
    form whose counts the translation's rule gives to several of its forms
    (an Arabic translation onto a catalogue of two forms, French "many" and
    "other" in one form): no one of them is right for every count there, so
    it took the one for most of those counts, the one for 1 where it serves
    1 (alone or beside 0)."""

    __slots__ = ()

    MESSAGE = ("%s: %d plural entries have a form whose counts the translation's plural rule gives to several of its "
               "forms: it took the translation's form for most of those counts, or for 1 where it serves 1 "
               "(first ids: %s)")


class FormsByLanguageOrder(_Left):
    """The count and the first ids of a catalogue's plural entries whose
    translation states no plural rule and has another number of forms than
    the entry, as many as its language's CLDR rule: its forms were taken to
    stand in that rule's order."""

    __slots__ = ()

    MESSAGE = ("%s: %d plural entries took a translation that states no plural rule and has another number of forms "
               "than the catalogue's, taken to stand in its language's CLDR order (first ids: %s)")


class FormsUnplaced(_Left):
    """The count and the first ids of a catalogue's plural entries left as
    they were because their translation states no plural rule and has
    another number of forms than the entry and than its language's CLDR
    rule: nothing tells which count each form is for."""

    __slots__ = ()

    MESSAGE = ("%s: %d plural entries were left as they were: their translation states no plural rule and has "
               "another number of forms than the catalogue's and than its language's CLDR rule, so which count each "
               "form is for cannot be told (%s)")


class PlaceholdersChanged(_Left):
    """The count and the first ids of a catalogue's entries left as they
    were because their translation drops, adds or changes a placeholder of
    a format their flags have gettext check (``c-format``,
    ``python-format``...): gettext's check would refuse the whole
    catalogue for it."""

    __slots__ = ()

    MESSAGE = ("%s: %d entries were left as they were: their translation drops, adds or changes a placeholder of "
               "the format their flags have gettext check (such as c-format), which would have gettext refuse the "
               "whole catalogue (%s)")


class RelatedDiffer(_Left):
    """The count and the first ids of the original's units left as they were
    because the document has no translation of them in the language
    written, only several in related ones (``de-AT`` and ``de-CH`` for
    ``de``) that say different things."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: the document translates them into several related languages "
               "of the one written (other regions or spellings of it) that differ, and none into that language itself "
               "(%s)")


class OtherLanguage(_Left):
    """The count and the first ids of the original's units left as they were
    because the document translates them, but only into languages other
    than the one written (a memory's unit with no variant of it, a
    translation of another language under their id)."""

    __slots__ = ()

    MESSAGE = ("%s: %d unit(s) were left as they were: the document translates them only into other languages "
               "than the one written (%s)")
