"""Language tags as every reader, writer and route compares and stores them.

Tags are case-insensitive and other tools write them in every spelling
(``EN-US``, ``en_us``, ``fr-fr``): two tags name the same locale when they
are equal but for letter case and the "_"/"-" separator. A document keeps the
canonical spelling: "_" read as "-", the first subtag lower case, later
two-letter subtags upper case, four-letter ones title case, the rest as
written (``de_de`` gives ``de-DE``, ``zh_hant_tw`` gives ``zh-Hant-TW``).
A language asked for stands for the tags that extend it by whole subtags,
as language ranges match tags (``zh-Hant`` finds ``zh-Hant-TW``, never
``zh-Hantx``), after the tag itself. The native engine applies the same rules.

Catalogues name their language as gettext and the C library name locales,
with a modifier after "@" (``sr@latin``, ``ca_ES@valencia``). A document
keeps that spelling, so that a catalogue is written back as it was, but it is
no language tag: TMX and XLIFF get its language tag (``bcp47_locale_tag``),
and every comparison takes both spellings for one locale.

A tag from another tool may be no well-formed tag at all (``fr_FR.UTF-8``,
``en--US``, ``en-x``): what files are given is the tag it makes once the
codeset, empty subtags and a bare singleton are dropped, and a language that
makes none is refused. Locales are compared as languages: by that tag, and
with the script a language is written in where the tag names none, as CLDR's
likely subtags give it (``zh-TW`` is ``zh-Hant-TW``, ``sr`` is ``sr-Cyrl``
and not ``sr-Latn``): a script tells languages apart only where it is not
implied (``language_key``). A subtag or a whole tag the language subtag
registry names otherwise is its preferred value (``iw`` is ``he``,
``i-klingon`` is ``tlh``, ``zh-yue`` is ``yue``); grandfathered tags
(``i-default``) and private-use ones (``x-klingon``) are well-formed tags.

One function ranks how well a tag answers a language asked for
(``locale_match_rank``): the spelling asked for, then the same tag spelt
otherwise, then the same language with its script implied, then a tag that
extends it. A look-up among several translations (``locale_choice``) takes
the best; where only related ones answer and they differ, it takes none and
says so, rather than the first or last.
"""

from __future__ import annotations

import functools
import re
import string
from collections.abc import Mapping
from typing import TypeVar

from tesra._data.cldr_likely_scripts import LIKELY_SCRIPTS
from tesra._data.iana_preferred_tags import (
    EXTLANG_PREFIXES, GRANDFATHERED_TAGS, PREFERRED_LANGUAGES, PREFERRED_REGIONS, PREFERRED_TAGS,
)
from tesra.core.checks import shown

__all__ = [
    "UNDETERMINED_LOCALE", "locale_or_undetermined", "bcp47_locale_tag", "comparable_locale_tag", "is_well_formed_tag", "catalogue_locale_tag", "canonical_locale_tag", "canonical_tag_case", "canonical_subtag", "same_locale_tag", "language_key", "locale_tag_extends", "locale_match_rank", "locale_tag_matches", "primary_language_subtag", "locale_entry",
    "locale_choice", "locale_keys", "preferred_locale_tag", "RANK_SPELLING", "RANK_TAG", "RANK_LANGUAGE",
    "RANK_EXTENDS",
]

_V = TypeVar("_V")

# Letter case in tags is ASCII case: a non-ASCII letter is no tag letter and
# stays as written (the Kelvin sign is no "k").
_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)
_UPPER = str.maketrans(string.ascii_lowercase, string.ascii_uppercase)
_SEPARATORS = re.compile(r"([-_])")


# Written where a file needs a language and the document names none (a PO
# catalogue read without a source language): undetermined.
UNDETERMINED_LOCALE = "und"


def locale_or_undetermined(tag: str | None) -> str:
    return tag or UNDETERMINED_LOCALE


def canonical_subtag(subtag: str) -> str:
    """A subtag after the first in canonical case (``fr`` gives ``FR``)."""
    if len(subtag) == 2 and subtag.isascii() and subtag.isalpha():
        return subtag.translate(_UPPER)
    if len(subtag) == 4 and subtag.isascii() and subtag.isalpha():
        return subtag[0].translate(_UPPER) + subtag[1:].translate(_LOWER)
    return subtag


def canonical_locale_tag(tag: str) -> str:
    """The canonical spelling of ``tag`` (``EN_us`` gives ``en-US``)."""
    first, *rest = tag.replace("_", "-").split("-")
    return "-".join([first.translate(_LOWER), *map(canonical_subtag, rest)])


def catalogue_locale_tag(tag: str) -> str:
    """A catalogue's language as a document keeps it: canonical, but a locale
    with a modifier as written (``sr_RS@latin``), for it is written back as
    it was and has no other gettext spelling."""
    return tag if "@" in tag else canonical_locale_tag(tag)


def canonical_tag_case(tag: str) -> str:
    """``tag`` with its subtags in canonical case and its separators as
    written (``EN_us`` gives ``en_US``): for stores whose keys were written
    with either separator and must stay distinct by it."""
    pieces = _SEPARATORS.split(tag)
    pieces[0] = pieces[0].translate(_LOWER)
    pieces[2::2] = map(canonical_subtag, pieces[2::2])
    return "".join(pieces)


# The subtags a locale modifier stands for, where the language subtag
# registry has them: (language, script, variant, extension), each None when
# the modifier leaves it. Any other modifier is kept as private use.
_MODIFIER_SUBTAGS: dict[str, tuple[str | None, str | None, str | None, str | None]] = {
    "latin": (None, "Latn", None, None),
    "latn": (None, "Latn", None, None),  # older catalogues' sr@Latn
    "cyrillic": (None, "Cyrl", None, None),
    "devanagari": (None, "Deva", None, None),
    "shaw": (None, "Shaw", None, None),
    "iqtelif": (None, "Latn", None, None),  # Tatar's Latin alphabet
    "valencia": (None, None, "valencia", None),
    "ijekavian": (None, None, "ijekavsk", None),
    "ijekavianlatin": (None, "Latn", "ijekavsk", None),
    "saaho": ("ssy", None, None, None),  # Saho, a language of its own
    "euro": (None, None, None, "u-cu-eur"),  # the currency, as a locale extension
}
_NOT_ALNUM = re.compile(r"[^0-9A-Za-z]+")
_SUBTAG_MAX = 8


def _private_subtags(modifier: str) -> list[str]:
    """A modifier as private-use subtags: its runs of ASCII letters and
    digits, lower case, in pieces of at most eight."""
    pieces = []
    for run in _NOT_ALNUM.split(modifier.translate(_LOWER)):
        pieces.extend(run[i:i + _SUBTAG_MAX] for i in range(0, len(run), _SUBTAG_MAX))
    return pieces


# A language tag as it must be formed: language (and extended languages),
# script, region, variants, extensions, private use; the tags built here are
# ASCII and checked in lower case.
_WELL_FORMED = re.compile(
    r"(?:[a-z]{2,3}(?:-[a-z]{3}){0,3}|[a-z]{5,8})"
    r"(?:-[a-z]{4})?"
    r"(?:-(?:[a-z]{2}|[0-9]{3}))?"
    r"(?:-(?:[0-9a-z]{5,8}|[0-9][0-9a-z]{3}))*"
    r"(?:-[0-9a-wyz](?:-[0-9a-z]{2,8})+)*"
    r"(?:-x(?:-[0-9a-z]{1,8})+)?"
)
_VARIANT = re.compile(r"[0-9a-z]{5,8}|[0-9][0-9a-z]{3}")
# A tag of private use alone (``x-klingon``), and the grandfathered tags,
# whose subtags follow no rule (``i-default``, ``en-GB-oed``).
_PRIVATE_USE = re.compile(r"x(?:-[0-9a-z]{1,8})+")
_GRANDFATHERED = frozenset(tag.translate(_LOWER) for tag in GRANDFATHERED_TAGS)


def is_well_formed_tag(tag: str) -> bool:
    """Whether ``tag`` is a language tag as files must carry it: formed by
    the rules of its subtags, no variant and no extension named twice; or a
    tag of private use alone, or a grandfathered one."""
    return _formed_by_rule(tag) or _private_or_grandfathered(tag)


def _private_or_grandfathered(tag: str) -> bool:
    folded = tag.translate(_LOWER)
    return tag.isascii() and (folded in _GRANDFATHERED or _PRIVATE_USE.fullmatch(folded) is not None)


def _formed_by_rule(tag: str) -> bool:
    if not tag.isascii():
        return False
    folded = tag.translate(_LOWER)
    if _WELL_FORMED.fullmatch(folded) is None:
        return False
    subtags = folded.split("-")
    head = subtags[: next((i for i, each in enumerate(subtags) if len(each) == 1), len(subtags))]
    variants = [each for each in head[1:] if _VARIANT.fullmatch(each)]
    singletons = [each for each in subtags if len(each) == 1]
    if "x" in singletons:  # what follows private use is its own
        singletons = singletons[: singletons.index("x")]
    return len(set(variants)) == len(variants) and len(set(singletons)) == len(singletons)


def _extensions(tail: list[str]) -> list[list[str]]:
    """Extension and private-use subtags as groups, each its singleton and
    what follows it; a singleton with nothing after it names nothing and is
    dropped."""
    groups: list[list[str]] = []
    for subtag in tail:
        if len(subtag) == 1 and not (groups and groups[-1][0] == "x"):
            groups.append([subtag])
        else:
            groups[-1].append(subtag)
    return [group for group in groups if len(group) > 1]


def _add_extension(groups: list[list[str]], extension: str) -> None:
    """``extension`` (``u-cu-eur``) among the groups: a key of an extension
    the tag has already merged into it, where the tag does not set that key
    itself, before the first key after it in order; else a group of its own
    before private use."""
    singleton, key, *values = extension.split("-")
    for group in groups:
        if group[0] != singleton:
            continue
        keys = [index for index, subtag in enumerate(group) if index and len(subtag) == 2]
        if any(group[index] == key for index in keys):
            return
        at = next((index for index in keys if group[index] > key), len(group))
        group[at:at] = [key, *values]
        return
    at = next((index for index, group in enumerate(groups) if group[0] == "x"), len(groups))
    groups.insert(at, [singleton, key, *values])


def _modifier_tag(tag: str) -> str | None:
    """The language tag of a locale written with a modifier, or of a tag not
    well formed as it is (its codeset, empty subtags and bare singletons
    dropped), None where it makes none (``bcp47_locale_tag``)."""
    head, _, modifier = tag.partition("@")
    language, *main = head.partition(".")[0].replace("_", "-").split("-")
    main = [subtag for subtag in main if subtag]  # "sr_@latin" names no region
    tail: list[str] = []
    for index, subtag in enumerate(main):
        if len(subtag) == 1 and subtag.isascii() and subtag.isalnum():  # extensions and private use come last
            main, tail = main[:index], [each.translate(_LOWER) for each in main[index:]]
            break
    main = [canonical_subtag(subtag) for subtag in main]
    groups = _extensions(tail)
    replacement = _MODIFIER_SUBTAGS.get(modifier.translate(_LOWER))
    if replacement is None:
        private = _private_subtags(modifier)
        if private:
            if groups and groups[-1][0] == "x":
                groups[-1].extend(private)
            else:
                groups.append(["x", *private])
    else:
        new_language, script, variant, extension = replacement
        language = new_language or language
        if script and not (main and len(main[0]) == 4 and main[0].isascii() and main[0].isalpha()):
            main.insert(0, script)
        if variant and variant not in (each.translate(_LOWER) for each in main):
            main.append(variant)
        if extension:
            _add_extension(groups, extension)
    built = "-".join([language.translate(_LOWER), *main, *(subtag for group in groups for subtag in group)])
    # A modifier makes a tag by the rules only: none gives a private-use
    # or grandfathered tag its script or variant.
    if _formed_by_rule(built) or (not modifier and _private_or_grandfathered(built)):
        return built
    return None


# The control characters XML 1.0 cannot hold.
_XML_REFUSED = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f]")


@functools.lru_cache(maxsize=256)
def bcp47_locale_tag(tag: str) -> str:
    """The language tag of a locale written with a modifier (``sr@latin``
    gives ``sr-Latn``, ``sr_RS.UTF-8@latin`` gives ``sr-Latn-RS``,
    ``ca_ES@valencia`` gives ``ca-ES-valencia``; a modifier without
    registered subtags is kept as private use: ``en@quot`` gives
    ``en-x-quot``; ``de-u-nu-latn@euro`` gives ``de-u-cu-eur-nu-latn``);
    a well-formed tag as it is. The codeset, empty subtags and a bare
    singleton are dropped (``fr_FR.UTF-8`` gives ``fr-FR``, ``en--US`` and
    ``en-US-u`` give ``en-US``, ``sr_@latin`` gives ``sr-Latn``);
    ``ValueError`` where no language tag is left (``@latin``, ``@``,
    ``en US``, a singleton named twice)."""
    if not tag or ("@" not in tag and (is_well_formed_tag(tag) or _XML_REFUSED.search(tag))):
        return tag  # a character no XML holds: the writer's own check tells it
    built = _modifier_tag(tag)
    if built is None:
        raise ValueError(f"the language {shown(tag)} makes no valid language tag")
    return built


def comparable_locale_tag(tag: str) -> str:
    """A tag as locales are compared: the language tag it makes
    (``bcp47_locale_tag``), or as written where it makes none."""
    if "@" not in tag and is_well_formed_tag(tag):
        return tag
    return _modifier_tag(tag) or tag


def _folded(tag: str) -> str:
    return tag.translate(_LOWER).replace("_", "-")


def _is_region(subtag: str) -> bool:
    return (len(subtag) == 2 and subtag.isalpha()) or (len(subtag) == 3 and subtag.isdigit())


@functools.lru_cache(maxsize=1024)
def preferred_locale_tag(tag: str) -> str:
    """The tag as languages are compared before implied scripts: the language
    tag it makes, lower case, with a grandfathered or redundant tag, an
    extended language, a deprecated language or region subtag as the
    registry prefers it (``iw_IL`` gives ``he-il``, ``i-klingon`` gives
    ``tlh``, ``zh-yue-HK`` gives ``yue-hk``, ``sr@latin`` gives ``sr-latn``)."""
    folded = _folded(comparable_locale_tag(tag))
    whole = PREFERRED_TAGS.get(folded)
    if whole is not None:
        return whole.translate(_LOWER)
    subtags = folded.split("-")
    if len(subtags) > 1 and EXTLANG_PREFIXES.get(subtags[1]) == subtags[0]:
        del subtags[0]
    subtags[0] = PREFERRED_LANGUAGES.get(subtags[0], subtags[0])
    at = 2 if len(subtags) > 2 and len(subtags[1]) == 4 and subtags[1].isalpha() else 1
    if len(subtags) > at and _is_region(subtags[at]):
        region = PREFERRED_REGIONS.get(subtags[at])
        if region is not None:
            subtags[at] = region.translate(_LOWER)
    return "-".join(subtags)


@functools.lru_cache(maxsize=1024)
def language_key(tag: str) -> str:
    """The form in which two tags of one language are equal: the preferred
    tag (``preferred_locale_tag``) with the script its language (or its
    language in its region) is written in where it names none (``zh_TW``
    and ``zh-Hant-TW`` give ``zh-hant-tw``, ``sr@latin`` and ``sr_Latn``
    give ``sr-latn``, ``sr`` gives ``sr-cyrl``, ``iw`` gives ``he``,
    ``fr_FR.UTF-8`` gives ``fr-fr``)."""
    subtags = preferred_locale_tag(tag).split("-")
    if len(subtags) > 1 and len(subtags[1]) == 4 and subtags[1].isalpha():
        return "-".join(subtags)
    script = LIKELY_SCRIPTS.get(f"{subtags[0]}-{subtags[1]}") if len(subtags) > 1 else None
    script = script or LIKELY_SCRIPTS.get(subtags[0])
    if script is not None:
        subtags.insert(1, script.translate(_LOWER))
    return "-".join(subtags)


@functools.lru_cache(maxsize=1024)
def _forms(tag: str) -> tuple[str, str, str]:
    """The spelling, the preferred tag and the language key of ``tag``."""
    return _folded(tag), preferred_locale_tag(tag), language_key(tag)


def same_locale_tag(a: str, b: str) -> bool:
    """Whether two tags name the same language, letter case and separator
    aside, a locale's modifier as its language tag (``sr@latin`` is
    ``sr-Latn``), aliases as their preferred values (``iw`` is ``he``) and
    the script a language is written in as implied where a tag names none
    (``zh_TW`` is ``zh-Hant-TW``; ``language_key``)."""
    return a == b or _forms(a)[2] == _forms(b)[2]


def locale_tag_extends(tag: str, wanted: str) -> bool:
    """Whether ``tag`` is ``wanted`` with more whole subtags after it, letter
    case, separator, aliases and implied scripts aside (``zh-Hant-TW``
    extends ``zh_hant``; ``zh-Hantx`` does not; ``sr_RS@latin`` extends
    ``sr-Latn``; ``de-DE`` extends ``de``; ``zh-TW`` does not extend
    ``zh``, whose script is another; ``ca-ES-valencia`` extends
    ``ca@valencia``, a region standing before the variant)."""
    return bool(tag) and bool(wanted) and locale_match_rank(tag, wanted) == 1


# How well a tag answers a language asked for (``locale_match_rank``).
RANK_SPELLING = 4
RANK_TAG = 3
RANK_LANGUAGE = 2
RANK_EXTENDS = 1


def locale_match_rank(tag: str, wanted: str) -> int:
    """How well ``tag`` answers a request for ``wanted``: 4 for the tag
    itself (letter case and separator aside), 3 for the same tag spelt
    otherwise (``sr@latin`` for ``sr-Latn``, ``iw`` for ``he``), 2 for the
    same language with the script it is written in implied (``sr`` for
    ``sr-Cyrl``, ``zh-TW`` for ``zh-Hant-TW``), 1 for a tag that extends it
    (``de-AT`` for ``de``), 0 for none: the exact language wins over its
    other spellings and its relatives."""
    if tag == wanted:
        return RANK_SPELLING
    # The tags of a file repeat unit after unit: each pair is ranked once.
    rank = _RANKED.get((tag, wanted))
    if rank is None:
        if len(_RANKED) >= _RANKED_PAIRS:
            _RANKED.clear()
        rank = _RANKED[tag, wanted] = _rank(tag, wanted)
    return rank


# The pairs of tags whose rank is kept at once.
_RANKED_PAIRS = 4096
_RANKED: dict[tuple[str, str], int] = {}


def _rank(tag: str, wanted: str) -> int:
    if not tag or not wanted:
        return 0
    have, asked = _forms(tag), _forms(wanted)
    if have[0] == asked[0]:
        return RANK_SPELLING
    if have[1] == asked[1]:
        return RANK_TAG
    key, wanted_key = have[2], asked[2]
    if key == wanted_key:
        return RANK_LANGUAGE
    return RANK_EXTENDS if _key_extends(key, wanted_key) else 0


def _key_extends(key: str, wanted_key: str) -> bool:
    """Whether the language key ``key`` holds every subtag of ``wanted_key``
    in order, and more: the subtags the language asked for leaves out may
    stand between its own, as a region stands before a variant
    (``ca-latn-es-valencia`` extends ``ca-latn-valencia``), but never an
    extension or private use, and after one of those nothing is left out."""
    size = len(wanted_key)
    if size < len(key) - 1 and key[size] == "-" and key.startswith(wanted_key):
        return True  # the common case: more subtags after the whole tag asked for
    have, asked = key.split("-"), wanted_key.split("-")
    if len(have) <= len(asked) or have[0] != asked[0]:
        return False
    at = 1
    skipping = True
    for subtag in asked[1:]:
        while at < len(have) and have[at] != subtag:
            if not skipping or len(have[at]) == 1:
                return False
            at += 1
        if at == len(have):
            return False
        skipping = skipping and len(subtag) > 1
        at += 1
    return True


def locale_tag_matches(tag: str, wanted: str) -> bool:
    """Whether ``tag`` answers a request for ``wanted`` (``locale_match_rank``)."""
    return locale_match_rank(tag, wanted) > 0


def primary_language_subtag(tag: str) -> str:
    """The language subtag of ``tag`` in lower case, by full Unicode rules as
    the host's language fields have always been (``pt_BR`` gives ``pt``,
    ``sr@latin`` gives ``sr``)."""
    return tag.replace("_", "-").partition("-")[0].partition("@")[0].lower()


def _agree(a: object, b: object) -> bool:
    """Whether two translations say the same: their text (and plural forms)
    where they have one, else the values themselves."""
    if a is b:
        return True
    text = getattr(a, "text", _agree)
    if text is _agree:
        return a == b
    return text == getattr(b, "text", None) and getattr(a, "plural", None) == getattr(b, "plural", None)


def locale_choice(entries: Mapping[str, _V], locale: str, extending: bool = True) -> tuple[_V | None, tuple[str, ...]]:
    """The value of ``entries`` that answers ``locale`` best
    (``locale_match_rank``), and the keys of the related ones left because
    they differ. The exact key first; else the best rank, of keys spelt
    alike (letter case and separator aside) the first; else (with
    ``extending``: a locale asked for, not a variant's own) a key that
    extends it. Where several keys answer only as related languages
    (another spelling, another region) and say different things, none is
    taken and their keys are given, so that the unit is left and named
    rather than one of them written by the order of a file."""
    value = entries.get(locale)
    if value is not None or not entries:
        return value, ()
    # A file's units hold their translations under the same few tags, asked
    # for in the same few languages: each set of tags is ranked once for
    # each language, not once for each unit.
    asked = (locale, extending, *entries)
    keys = _ANSWERS.get(asked)
    if keys is None:
        keys = _answer(asked)
    if type(keys) is str:
        return entries[keys], ()
    if not keys:
        return None, ()
    found = entries[keys[0]]
    for key in keys[1:]:
        if not _agree(found, entries[key]):
            return None, keys
    return found, ()


# The sets of tags (with the language asked for) whose answer is kept at once.
_ANSWER_SETS = 4096
_ANSWERS: dict[tuple, str | tuple[str, ...]] = {}


def _answer(asked: tuple) -> str | tuple[str, ...]:
    """For ``asked`` (the language, whether a tag that extends it answers,
    the keys): the key that answers it best where that is one key or a
    spelling of the language, else the keys of the best rank (none: none
    answers), whose values decide."""
    locale, extending, *keys = asked
    least = RANK_EXTENDS if extending else RANK_LANGUAGE
    best = 0
    found: list[str] = []
    for key in keys:
        rank = locale_match_rank(key, locale)
        if rank < least or rank < best:
            continue
        if rank > best:
            best, found = rank, [key]
        elif best < RANK_SPELLING:
            found.append(key)
    answer: str | tuple[str, ...] = found[0] if len(found) == 1 else tuple(found)
    if len(_ANSWERS) >= _ANSWER_SETS:
        _ANSWERS.clear()
    _ANSWERS[asked] = answer
    return answer


def locale_keys(entries: Mapping[str, object], locales: tuple[str, ...], extending: bool = True) -> dict[str, str]:
    """By each of ``locales`` that one key of ``entries`` answers
    (``locale_choice``: the key itself, else the one key of the best rank,
    or the first spelling of it), that key; a locale that none answers, or
    several whose values decide, is left out. The translations of a unit
    for every language of a record at once, worked out once for each set
    of tags."""
    asked = (locales, extending, *entries)
    found = _KEYS.get(asked)
    if found is None:
        found = {}
        for locale in locales:
            if locale in entries:
                found[locale] = locale
                continue
            each = (locale, extending, *entries)
            answer = _ANSWERS.get(each) or _answer(each)
            if type(answer) is str:
                found[locale] = answer
        if len(_KEYS) >= _ANSWER_SETS:
            _KEYS.clear()
        _KEYS[asked] = found
    return found


_KEYS: dict[tuple, dict[str, str]] = {}


def locale_entry(entries: Mapping[str, _V], locale: str, extending: bool = True) -> _V | None:
    """The value of ``entries`` under ``locale`` (``locale_choice``): None
    without one, or where related ones differ."""
    value = entries.get(locale)
    if value is not None or not entries:
        return value
    return locale_choice(entries, locale, extending)[0]
