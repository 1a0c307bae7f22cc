"""Keys of a JSON original found for translations whose id names none of them.

A catalogue another tool wrote from the original (``json2po``) names each
key by a location (``#: .a.save``, ``#: .list[0]``) and gives its entries
ids of its own (their ``msgid``, a context's number), so a translation's id
names no key of the original. Such a translation is found by the key its
location names, as the tool spells it: each member ``.name``, each array
item ``[n]``, the whole quoted as a URL's query (a space ``+``, a ``%`` and
other marks ``%XX``); else, for a member of the original (a unit: not one in
an array), by its source text, the original's string. Several keys of one
text each take it; two translations of a location or of a text that differ
leave the key as it was, as does one the document lacks.

A location may name several keys (``a`` → ``b.c`` and ``a.b`` → ``c`` are
both ``.a.b.c``): there an entry is the key's whose text is its ``msgid``.
Keys of one location that share their text too cannot be told apart, and
need not be: the entry fits each of them, and each takes it. A key of such
a location that is left is named by its place among the keys of the
location as the reader numbers them (``a.b.c``, ``a.b.c#2``).

Whether a translation's id names a key is known only once the whole
original was walked: a first pass writes the output from the units found
by their ids, noting the units it used; where it met a key found only so,
a second pass writes it again with the units it did not use.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Callable, Iterable
from urllib.parse import unquote_plus

from tesra.data.structure import Data
from tesra.exporters.regen.code_traces import placeholders_marked

__all__ = [
    "LOCATED_TEXT", "LOCATION", "TEXT", "KeyFinder", "is_candidate", "key_location", "resolved_texts",
    "shared_locations", "unit_locations",
]

# A unit read from a JSON original carries its key path here: it names its
# key, and is found by it alone.
_JSON_PATH = "json_path"
_REFERENCES = "references"


def unit_locations(unit: Data) -> tuple[str, ...]:
    """The key paths the unit's catalogue entry names in its references, as
    the tool spelt them before quoting (``.a.save``); a file's reference
    (``src/a.c:1``) is none."""
    raw = unit.extensions.get(_REFERENCES)
    if not raw:
        return ()
    found = []
    # The readers join an entry's references with ", "; the tool quotes the
    # white space of a key, so none holds it.
    for reference in raw.split(", "):
        for part in reference.split():
            if part[:1] in ".[":
                found.append(unquote_plus(part))
    return tuple(found)


def key_location(path: tuple[str, ...], items: tuple[tuple[int, int], ...]) -> str:
    """A key's location as the tool names it: ``path``'s member names, each
    ``(place, index)`` of ``items`` an array item at that place of it."""
    parts = []
    start = 0
    for place, index in items:
        parts.extend("." + name for name in path[start:place])
        parts.append(f"[{index}]")
        start = place
    parts.extend("." + name for name in path[start:])
    return "".join(parts)


def is_candidate(unit: Data) -> bool:
    """Whether the unit may be found by location or text: one read from JSON
    names its key exactly."""
    return not unit.extensions.get(_JSON_PATH)


# What a key is found by: the location its catalogue entry names, its text;
# and, where a location names several keys, the location and the entry's
# text together (a ``(location, text)`` pair).
LOCATION = 0
TEXT = 1
LOCATED_TEXT = 2


def resolved_texts(texts: Iterable[str | None]) -> tuple[str, ...] | None:
    """What the texts of a key's units give: None when there is none, the
    one text, or () when two differ."""
    found = set(texts)
    found.discard(None)
    if not found:
        return None
    return (found.pop(),) if len(found) == 1 else ()


def shared_locations(met: Iterable[tuple[int, int, str]]) -> dict[int, int]:
    """Of the keys met at locations that units name, as ``(number, slot,
    location)`` in the order they were met, those whose location names more
    than one key in its slot: each one's place among them (1 for the
    first), by its number."""
    met = list(met)
    keys = Counter((slot, location) for _, slot, location in met)
    places: Counter = Counter()
    shared = {}
    for number, slot, location in met:
        if keys[slot, location] > 1:
            places[slot, location] += 1
            shared[number] = places[slot, location]
    return shared


class KeyFinder:
    """Whether each unit was used by its own key (``hits``, by its number in
    the document), and the search of a key's unit by location or text.

    ``holds(kind, key)`` tells whether any unit may be found by that key;
    ``resolved(kind, key, slot)``, in the second pass, what the units no key
    took by its id give for a locale slot (``resolved_texts``). The first
    pass hands each string key to ``meet(number, slot, location)``, which
    keeps those at a location that units name; in the second,
    ``shared(number)`` tells that key's place among the keys of its
    location, None when the location names no other."""

    __slots__ = ("hits", "needed", "finding", "met", "suffix", "tokened", "_holds", "_resolved", "_meet", "_shared")

    def __init__(self, holds: Callable[[int, object], bool],
                 resolved: Callable[[int, object, int], tuple[str, ...] | None],
                 meet: Callable[[int, int, str], None],
                 shared: Callable[[int], int | None]) -> None:
        self.hits = bytearray()
        # The first pass met a key that only a unit found so may fill.
        self.needed = False
        # The second pass: units are found.
        self.finding = False
        # The string keys met in this pass: each pass meets them in one order.
        self.met = 0
        # What the name of the key last looked up takes after its path: its
        # place among the keys of a location shared ("#2"), else "".
        self.suffix = ""
        # Whether a unit may be found by its text with its placeholders as
        # tokens (a catalogue written with tokens): a key's text is then
        # looked for with its placeholders marked (``placeholders_marked``).
        self.tokened = False
        self._holds = holds
        self._resolved = resolved
        self._meet = meet
        self._shared = shared

    def begin_pass(self, finding: bool) -> None:
        self.finding = finding
        self.met = 0

    def text(self, location: str, value: str, source: str | None, slot: int, filled: bool) -> str | None:
        """The text for a string key, ``value``, that no unit named by its id
        gave one (``filled`` says one did): of the units of its location,
        else (``source``: a unit of the original) of its text, that no key
        took by its id; None when there is none or two such units differ."""
        self.met += 1
        self.suffix = ""
        if not self.finding:
            self._meet(self.met, slot, location)
            if not (filled or self.needed) and (
                    self._holds(LOCATION, location) or source is not None and self._holds(TEXT, source)
                    or self.tokened and source is not None and self._holds(TEXT, placeholders_marked(source))):
                self.needed = True
            return None
        if filled:
            return None
        place = self._shared(self.met)
        if place is None:
            found = self._resolved(LOCATION, location, slot)
        else:
            if place > 1:
                self.suffix = f"#{place}"
            found = self._resolved(LOCATED_TEXT, (location, value), slot)
        if found is not None:
            return found[0] if found else None
        if source is None:
            return None
        found = self._resolved(TEXT, source, slot)
        if found is None and self.tokened:
            marked = placeholders_marked(source)
            if marked != source:
                found = self._resolved(TEXT, marked, slot)
        return found[0] if found else None
