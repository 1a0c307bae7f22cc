"""Entries whose id the translation holds twice, with translations that differ.

A memory or an XLIFF holding one id twice (two memories joined end to end,
a ``trans-unit`` repeated) is read as one unit under the id and the others
under ids their reader made of it (``id#2`` in a memory, ``0:id`` in an
XLIFF), each keeping the file's own id. An entry of that id cannot tell
which of them is its own where they say different things, as an entry
cannot where several units of other ids fit its text: it is left as it
was, and named.

A regeneration writes each entry as its turn comes, and a stream may give
a twin long after its entry was written: so every route writes first, and
the twins it met (a whole document's, told by their ids at once; a
stream's, noted as the stream passes them, the stream read to its end)
are compared afterwards with what each entry of their id holds. An entry
a twin contradicts is put back as the catalogue held it. A document
without twins costs a test of each id.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

from tesra.core.records import entries_reader
from tesra.core.untranslated import IdTwice
from tesra.data.structure import Data

__all__ = ["ELSEWHERE", "Twins", "is_twin", "put_back", "whole_twins"]

# A unit's own id as its file gave it (where its reader kept it).
_own_id = entries_reader(Data, "extensions", ("unit_id",))
# The context and message of the entry a unit was read from, where it was.
_entry_of = entries_reader(Data, "extensions", ("po_msgctxt", "po_msgid"))
# What twins of one id that disagree among themselves are noted as.
_DISAGREE = object()
# An id no twin was noted of.
_UNSAID = object()
# What a copy says that translates its id only into other languages than
# the one written (a file of another language beside the catalogue's, under
# the same ids), or into one another copy's answers better: no copy of the
# entry's unit (chosen among them by language), it contradicts nothing.
ELSEWHERE = object()


def is_twin(unit_id: str, unit: Data) -> str | None:
    """The file's own id of ``unit`` where its reader gave it another
    (the id held twice, this copy renamed), else None."""
    if "#" not in unit_id and ":" not in unit_id:
        return None  # the common case, told without reading the unit
    own = _own_id(unit)[0]
    return own if type(own) is str and own and own != unit_id else None


class Twins:
    """By the file's own id, what its renamed copies say: the text and the
    state of the first (None: it has no translation), or that they
    disagree; and the entry they are of (``of_entry``). ``left``: the
    entries put back for them."""

    __slots__ = ("said", "_say", "left", "_entries")

    def __init__(self, say: Callable[[Data], tuple[str, bool | None] | None]) -> None:
        self.said: dict[str, Any] = {}
        self._say = say
        self.left = IdTwice()
        # By own id, the (context, message) of the first copy's entry, or
        # (False, its source) where it was read from none.
        self._entries: dict[str, tuple] = {}

    def note(self, unit_id: str, unit: Data) -> None:
        """Notes ``unit``, read under ``unit_id``, where it is a twin."""
        own = is_twin(unit_id, unit)
        if own is None:
            return
        said = self._say(unit)
        if said is ELSEWHERE:
            return
        held = self.said.get(own, _UNSAID)
        if held is _UNSAID:
            self.said[own] = said
            msgctxt, msgid = _entry_of(unit)
            self._entries[own] = (msgctxt, msgid) if msgid is not None else (False, unit.source)
        elif held is not _DISAGREE and held != said:
            self.said[own] = _DISAGREE

    def close(self) -> None:
        """Lets go of what the twins said and of the rewrite that told it
        (which holds these twins): only ``left`` is kept."""
        self._say = None  # type: ignore[assignment]
        self.said = {}
        self._entries = {}

    def of_entry(self, unit_id: str, msgctxt: str | None, msgid: str) -> bool:
        """Whether the twins of ``unit_id`` are of the entry of ``msgctxt``
        and ``msgid`` (the id of a catalogue's entry may name another
        entry's unit in a catalogue changed since)."""
        held = self._entries.get(unit_id)
        if held is None:
            return False
        return held[1] == msgid and (held[0] is False or held[0] == msgctxt)

    def contradicts(self, unit_id: str, text: str | None, fuzzy: bool, written: bool) -> bool:
        """Whether a twin of ``unit_id`` says otherwise than its entry, as
        written, holds (``text``, and whether it is fuzzy; ``written``:
        whether the unit of the id changed the entry). A twin without a
        translation beside a unit that wrote one says otherwise too, as
        a unit of other ids without one beside those that fit a text."""
        said = self.said.get(unit_id, _UNSAID)
        if said is _UNSAID:
            return False
        if said is _DISAGREE:
            return True
        if said is None:
            return written
        return said[0] != text or said[1] is not None and said[1] != fuzzy


def whole_twins(data: dict, twins: Twins) -> Twins:
    """``twins`` of a whole document's units, each of an id its document
    holds under the file's own id as well."""
    joined = "\x00".join(data)  # one pass in the engine tells a document without any
    if "#" not in joined and ":" not in joined:
        return twins
    for unit_id in data:
        if "#" in unit_id or ":" in unit_id:
            unit = data[unit_id]
            if type(unit) is Data and (own := is_twin(unit_id, unit)) is not None and own in data:
                twins.note(unit_id, unit)
    return twins


def _entries(scanner: Any, batch: int) -> Iterator[tuple]:
    while entries := scanner.next_entries(batch):
        yield from entries


def put_back(source_path: str, out: Any, twins: Twins, scanner_of: Callable[[str], Any], batch: int,
             forget: Callable[[str], None]) -> None:
    """The entries of the output ``out`` (written from the original at
    ``source_path``) that a twin contradicts put back as the original holds
    them (its bytes: a catalogue is read only where they are UTF-8, as the
    output's), each noted in ``twins.left`` by its id and told to
    ``forget`` (where it was noted without a translation).
    ``scanner_of(path)``: a new scanner of a catalogue."""
    if not twins.said:
        return
    out.flush()
    edits = []
    originals, written = _entries(scanner_of(source_path), batch), _entries(scanner_of(out.name), batch)
    with open(source_path, "rb") as source:
        for original, entry in zip(originals, written):
            forms = entry[1]
            if original[0] or forms is None or entry[2] or len(entry[3]) != 1 or len(original[3]) != 1:
                continue  # a plural's forms are told by their own ids
            first = forms.get(0)
            if first is None or first not in twins.said or not twins.of_entry(first, entry[4], entry[5]):
                continue
            spot, held = entry[3][0], original[3][0]
            written = spot[6] != held[6] or entry[6] != original[6]
            if not twins.contradicts(first, spot[6], entry[6], written):
                continue
            twins.left.note(first)
            forget(first)
            if not written:
                continue  # the entry holds what the catalogue held
            if held[6] is None:
                edits.append((spot[2], spot[3], b""))
            else:
                source.seek(held[2])
                edits.append((spot[2], spot[3], source.read(held[3] - held[2])))
            if entry[6] != original[6]:
                edits.append((entry[7], entry[8], entry[9].encode("utf-8")))
    if edits:
        _edited(out, sorted(edits))


def _edited(out: Any, edits: list[tuple[int, int, bytes]]) -> None:
    """``out`` with each (start, end, bytes) edit made, in one pass over a copy."""
    import os  # the file machinery loads with the first entry put back
    import shutil
    import tempfile

    with tempfile.TemporaryFile(dir=os.path.dirname(os.path.abspath(out.name))) as copy:
        with open(out.name, "rb") as written:
            position = 0
            for start, end, data in edits:
                copy.write(written.read(start - position))
                written.seek(end)
                position = end
                copy.write(data)
            shutil.copyfileobj(written, copy)
        copy.seek(0)
        out.seek(0)
        out.truncate()
        shutil.copyfileobj(copy, out)
