"""A table converted from a catalogue by a tool that wrote each backslash twice.

One tool that converts a catalogue to CSV writes every backslash of a
message and its translation as two (``Use \\\\d`` for ``Use \\d``), and no
CSV reader halves them again: taken as it stands, such a table gives the
catalogue translations with twice their backslashes. A table of this
library, like any other CSV, holds a backslash as itself.

Which of the two a table is, its rows tell against the catalogue it
translates. Its backslashes stand only in pairs (a lone one is a table's
own); and a row whose message is an entry's only with its backslashes
halved, or whose translation is its entry's own translation only so, says
they are doubled, while one that is an entry's (or its translation) only as
it stands says they are not. A table some row says doubles them and none
says does not is read with every backslash pair as one; any other table is
read as it stands. A table whose backslashes stand only in translations
its catalogue does not hold yet tells nothing, and is read as it stands.

Only a row holding a backslash reads two ways: a stream gives the others
as they come and those last, held in an on-disk spool until every row has
told how to read them (a regeneration takes a stream's units in any order).
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import re
import struct
from collections.abc import Iterable, Iterator
from typing import IO, Any

from tesra.data.structure import BaseStructure, Data, StreamingStructure, Tags, TextPart
from tesra.data.targets import check_extract_item, close_iterator
from tesra.io.atomic import raise_if_cancelled

__all__ = ["backslashes_as_meant"]

# A run of backslashes of odd length: a table that holds one doubles none.
_ODD_RUN = re.compile(r"(?<!\\)(?:\\\\)*\\(?!\\)")
_LENGTH = struct.Struct("<I")


def _halved(text: str) -> str:
    return text.replace("\\\\", "\\")


def _texts(unit: Data) -> tuple[str, list[str]]:
    """A row's message and its translations, with its placeholders as text."""
    from tesra.placeholders import resolve_data

    resolved = resolve_data(unit) if unit.tags is not None else unit
    translations = [] if resolved.target is None else [resolved.target]
    translations += [target.text for target in resolved.targets.values() if target.text is not None]
    return resolved.source, translations


class _Rows:
    """What a table's rows say of its backslashes against ``catalogue``, row by row."""

    __slots__ = ("_catalogue", "_entries", "_odd", "_doubled", "_plain")

    def __init__(self, catalogue: str) -> None:
        self._catalogue = catalogue
        self._entries: dict[str, set[str]] | None = None
        self._odd = False  # a lone backslash: the table doubles none
        self._doubled = self._plain = False  # a row said they are doubled; one said they are not

    @property
    def doubled(self) -> bool:
        return self._doubled and not self._plain and not self._odd

    def note(self, unit: Data) -> None:
        if self._odd or not _holds_backslash(unit):
            return
        source, translations = _texts(unit)
        if any(_ODD_RUN.search(text) for text in (source, *translations)):
            self._odd = True
            return
        if self._entries is None:
            self._entries = _catalogue_texts(self._catalogue)
        entries = self._entries
        owner = source
        halved = _halved(source)
        if halved != source:
            as_is, as_halved = source in entries, halved in entries
            self._doubled |= as_halved and not as_is
            self._plain |= as_is and not as_halved
            owner = halved if as_halved and not as_is else source if as_is and not as_halved else ""
        own = entries.get(owner, ())
        for text in translations:
            halved = _halved(text)
            if halved != text:
                self._doubled |= halved in own and text not in own
                self._plain |= text in own and halved not in own


def _holds_backslash(unit: Data) -> bool:
    return "\\" in unit.source or (unit.target is not None and "\\" in unit.target) or any(
        target.text is not None and "\\" in target.text for target in unit.targets.values())


def _catalogue_texts(path: str) -> dict[str, set[str]]:
    """Each message (a plural's each form) of the catalogue and the translations
    its entries hold, where either holds a backslash: what a row holding
    backslashes may be set against."""
    from tesra.parsers.interchange import iter_native_po_records, open_native_po_reader

    found: dict[str, set[str]] = {}
    for _, unit in iter_native_po_records(open_native_po_reader(path)):
        target = unit.target or ""
        if "\\" in unit.source or "\\" in target:
            found.setdefault(unit.source, set()).add(target)
    return found


def _parts(parts: list | None) -> list | None:
    return None if parts is None else [
        TextPart(value=_halved(part.value)) if type(part) is TextPart else part for part in parts]


def _halved_unit(unit: Data) -> Data:
    """The unit with every backslash pair of its texts one backslash."""
    if not _holds_backslash(unit):
        return unit
    from tesra.placeholders import resolve_data

    halved = copy.copy(resolve_data(unit) if unit.tags is not None else unit)
    halved.source = _halved(halved.source)
    if halved.target is not None:
        halved.target = _halved(halved.target)
    tags = halved.tags
    if tags is not None:
        halved.tags = Tags(source_tag_map=tags.source_tag_map, target_tag_map=tags.target_tag_map,
                           source_parts=_parts(tags.source_parts), target_parts=_parts(tags.target_parts))
    targets = {}
    for locale, target in halved.targets.items():
        target = copy.copy(target)
        if target.text is not None:
            target.text = _halved(target.text)
        targets[locale] = target
    halved.targets = targets
    return halved


def _is_table(document: Any) -> bool:
    return document.extensions.get("input_format") == "csv"


@contextlib.contextmanager
def backslashes_as_meant(document: Any, catalogue: str, cancellation: Any = None) -> Iterator[Any]:
    """``document`` itself, or, for a document read from a CSV table whose rows
    say its backslashes were doubled for ``catalogue``, the same document
    with every backslash pair of its texts one, while the ``with`` block lasts."""
    if type(document) is BaseStructure and _is_table(document):
        rows = _Rows(catalogue)
        for unit in document.data.values():
            rows.note(unit)
        if not rows.doubled:
            yield document
            return
        yield dataclasses.replace(
            document, data={unit_id: _halved_unit(unit) for unit_id, unit in document.data.items()})
    elif type(document) is StreamingStructure and _is_table(document):
        items = _backslashes_last(document.items, _Rows(catalogue), cancellation)
        try:
            yield dataclasses.replace(document, items=items)
        finally:
            items.close()
    else:
        yield document


def _backslashes_last(items: Iterable, rows: _Rows, cancellation: Any) -> Iterator[tuple[str, Data]]:
    """A stream's rows, those holding no backslash as they come (both readings
    are one for them); those holding one held back in an on-disk spool and
    given last, once every row has told how to read them."""
    from tesra.exporters.regen.unit_store import spool_pickler, unpickled
    from tesra.io.temporaries import temporary_file

    spool: IO[bytes] | None = None
    iterator = iter(items)
    try:
        for item in iterator:
            raise_if_cancelled(cancellation)
            unit_id, unit = check_extract_item(item)
            if not _holds_backslash(unit):
                yield unit_id, unit
                continue
            rows.note(unit)
            if spool is None:
                spool, pickled = temporary_file("w+b"), spool_pickler()
            for data in (unit_id.encode("utf-8", "surrogatepass"), pickled(unit)):
                spool.write(_LENGTH.pack(len(data)))
                spool.write(data)
        close_iterator(iterator)
        if spool is None:
            return
        halve = rows.doubled
        spool.seek(0)
        while head := spool.read(_LENGTH.size):
            raise_if_cancelled(cancellation)
            unit_id = spool.read(_LENGTH.unpack(head)[0]).decode("utf-8", "surrogatepass")
            unit = unpickled(spool.read(_LENGTH.unpack(spool.read(_LENGTH.size))[0]))
            yield unit_id, _halved_unit(unit) if halve else unit
    finally:
        close_iterator(iterator)
        if spool is not None:
            spool.close()
