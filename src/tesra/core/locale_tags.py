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
implied (``language_key``).
"""

from __future__ import annotations

import functools
import re
import string
from collections.abc import Mapping
from typing import TypeVar

from tesra._data.cldr_likely_scripts import LIKELY_SCRIPTS
from tesra.core.checks import shown

__all__ = [
    "UNDETERMINED_LOCALE", "locale_or_undetermined", "bcp47_locale_tag", "comparable_locale_tag", "is_well_formed_tag", "catalogue_locale_tag", "canonical_locale_tag", "canonical_tag_case", "canonical_subtag", "same_locale_tag", "language_key", "locale_tag_extends", "locale_match_rank", "locale_tag_matches", "primary_language_subtag", "locale_entry",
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


def is_well_formed_tag(tag: str) -> bool:
    """Whether ``tag`` is a language tag as files must carry it: formed by
    the rules of its subtags, no variant and no extension named twice."""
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
    return built if is_well_formed_tag(built) else None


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


@functools.lru_cache(maxsize=1024)
def language_key(tag: str) -> str:
    """The form in which two tags of one language are equal: the language tag
    it makes, in lower case, with the script its language (or its language
    in its region) is written in where it names none (``zh_TW`` and
    ``zh-Hant-TW`` give ``zh-hant-tw``, ``sr@latin`` and ``sr_Latn`` give
    ``sr-latn``, ``sr`` gives ``sr-cyrl``, ``fr_FR.UTF-8`` gives ``fr-fr``)."""
    subtags = _folded(comparable_locale_tag(tag)).split("-")
    if len(subtags) > 1 and len(subtags[1]) == 4 and subtags[1].isalpha():
        return "-".join(subtags)
    script = LIKELY_SCRIPTS.get(f"{subtags[0]}-{subtags[1]}") if len(subtags) > 1 else None
    script = script or LIKELY_SCRIPTS.get(subtags[0])
    if script is not None:
        subtags.insert(1, script.translate(_LOWER))
    return "-".join(subtags)


def _one_language(a: str, b: str) -> bool:
    """Whether ``a`` and ``b`` may name one language: the same language
    subtag, or a modifier (which may name another language)."""
    return "@" in a or "@" in b or _folded(a).partition("-")[0] == _folded(b).partition("-")[0]


def same_locale_tag(a: str, b: str) -> bool:
    """Whether two tags name the same locale, letter case and separator aside,
    a locale's modifier as its language tag (``sr@latin`` is ``sr-Latn``)
    and the script a language is written in as implied where a tag names
    none (``zh_TW`` is ``zh-Hant-TW``; ``language_key``)."""
    if a == b or (len(a) == len(b) and _folded(a) == _folded(b)):
        return True
    return _one_language(a, b) and language_key(a) == language_key(b)


def locale_tag_extends(tag: str, wanted: str) -> bool:
    """Whether ``tag`` is ``wanted`` with more whole subtags after it, letter
    case, separator and implied scripts aside (``zh-Hant-TW`` extends
    ``zh_hant``; ``zh-Hantx`` does not; ``sr_RS@latin`` extends ``sr-Latn``;
    ``de-DE`` extends ``de``; ``zh-TW`` does not extend ``zh``, whose
    script is another)."""
    if not tag or not wanted or not _one_language(tag, wanted):
        return False
    tag, wanted = language_key(tag), language_key(wanted)
    size = len(wanted)
    return size < len(tag) - 1 and tag[size] == "-" and tag.startswith(wanted)


def locale_match_rank(tag: str, wanted: str) -> int:
    """How well ``tag`` answers a request for ``wanted``: 3 for the tag
    itself (letter case and separator aside), 2 for the same locale spelt
    otherwise (``zh-Hans`` for ``zh``), 1 for a tag that extends it, 0 for
    none: the exact language wins over its other spellings."""
    if tag == wanted or (len(tag) == len(wanted) and _folded(tag) == _folded(wanted)):
        return 3
    if same_locale_tag(tag, wanted):
        return 2
    return 1 if locale_tag_extends(tag, wanted) else 0


def locale_tag_matches(tag: str, wanted: str) -> bool:
    """Whether ``tag`` answers a request for ``wanted`` (``locale_match_rank``)."""
    return same_locale_tag(tag, wanted) or locale_tag_extends(tag, wanted)


def primary_language_subtag(tag: str) -> str:
    """The language subtag of ``tag`` in lower case, by full Unicode rules as
    the host's language fields have always been (``pt_BR`` gives ``pt``,
    ``sr@latin`` gives ``sr``)."""
    return tag.replace("_", "-").partition("-")[0].partition("@")[0].lower()


def locale_entry(entries: Mapping[str, _V], locale: str, extending: bool = True) -> _V | None:
    """The value of ``entries`` under ``locale``: the exact key first, else
    the first key naming the same locale in another spelling, else (with
    ``extending``: a locale asked for, not a variant's own) the last key that
    extends it (of a language's several regions the last in the document,
    as the readers take the last variant of a language); None without."""
    value = entries.get(locale)
    if value is not None or not entries:
        return value
    found = None
    for key, value in entries.items():
        if same_locale_tag(key, locale):
            return value
        if extending and locale_tag_extends(key, locale):
            found = value
    return found
