"""Which entry of a message takes which of its translations that carry no context.

Tools that drop an entry's ``msgctxt`` keep its ``#:`` references: as a
``po-reference`` context group (read as the unit's ``references``) or as a
table's location column. Where the entries of one message each have
references of their own, a unit carrying exactly those references is that
entry's, whatever the other units say; the units no entry claims so are
shared among the other entries only where they all say the same and are at
least as many as those entries. A unit is left only where everything it
carries still leaves candidates that differ.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Hashable, Iterable
from typing import Any, NamedTuple

from tesra.core import po_keys as keys
from tesra.core.records import entries_reader
from tesra.data.structure import Data

__all__ = ["Candidate", "Shares", "catalogue_references", "share_out", "unit_references"]

# A table's column of references, as a tool converting a catalogue heads it.
_LOCATION_COLUMN = "location"

References = frozenset[str]


class Candidate(NamedTuple):
    """A unit of the message: where ``units_under`` gives it, its handle and
    id, the references it carries and what it says (its text and state)."""

    place: int
    handle: Hashable
    unit_id: str
    references: References
    said: Any


class Shares(NamedTuple):
    """The candidates of each entry that its own references pick out (None:
    they say different things), and those left to every other entry (None:
    they differ, or are fewer than those entries). ``starts`` (by context)
    and ``rest_start``: where the candidates not yet taken of each list may
    start, for the choice among them."""

    picked: dict[str | None, list[Candidate] | None]
    rest: list[Candidate] | None
    starts: dict[str | None, list[int]]
    rest_start: list[int]


def _references(raw: str | None) -> References:
    # Gettext separates references by blanks, the readers join them with ", ".
    return frozenset(part.rstrip(",") for part in raw.split()) - {""} if raw else frozenset()


# A unit's references and location column, and the entry a catalogue's unit
# was read from, read without making its extensions.
_carried = entries_reader(Data, "extensions", (keys.REFERENCES, _LOCATION_COLUMN))
_entry = entries_reader(Data, "extensions", (keys.PO_MSGCTXT, keys.PO_MSGID, "gettext_index", keys.REFERENCES))


def unit_references(unit: Data) -> References:
    """The source references a unit carries: a catalogue entry's, an XLIFF's
    ``po-reference`` group's, or a table's location column's."""
    references, location = _carried(unit)
    return _references(references or location)


def catalogue_references(path: str) -> dict[str, dict[str | None, References]]:
    """By message, the references of each of its entries (by context) in the
    catalogue at ``path``, read as its reader reads it (in its own charset)."""
    # The reader's modules, loaded where references are asked for.
    from tesra.parsers.interchange import iter_native_po_records, open_native_po_reader

    found: dict[str, dict[str | None, References]] = {}
    for _, unit in iter_native_po_records(open_native_po_reader(path)):
        msgctxt, msgid, index, references = _entry(unit)
        if msgid is not None and index in (None, "0"):  # a plural's first form names its entry
            found.setdefault(msgid, {})[msgctxt] = _references(references)
    return found


def _agree(candidates: Iterable[Candidate]) -> bool:
    return len({candidate.said for candidate in candidates}) <= 1


def share_out(candidates: list[Candidate], entries: dict[str | None, References], count: int) -> Shares:
    """``Shares`` of the ``candidates`` among the ``count`` entries of their
    message, ``entries`` the references of each entry by its context.
    References shared by two entries, or carried by no candidate, pick out
    nothing."""
    carried: dict[References, list[Candidate]] = {}
    for candidate in candidates:
        if candidate.references:
            carried.setdefault(candidate.references, []).append(candidate)
    shared = Counter(references for references in entries.values() if references)
    picked: dict[str | None, list[Candidate] | None] = {}
    for context, references in entries.items():
        own = carried.get(references) if references and shared[references] == 1 else None
        if own is not None:
            picked[context] = own if _agree(own) else None
    claimed = {entries[context] for context in picked}
    rest = [candidate for candidate in candidates if candidate.references not in claimed]
    said = {candidate.said for candidate in rest}
    fewer = said != {None} and len(rest) < count - len(picked)
    return Shares(picked, None if len(said) > 1 or fewer else rest, {context: [0] for context in picked}, [0])
