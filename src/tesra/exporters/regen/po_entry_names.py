"""Catalogue entries named in a regeneration's warnings as gettext names them.

The reader gives an entry without a context its message as its id, and
names every other entry by its place (``po-3``, its further plural forms
``po-3[1]``): an id no one reading the warning can find in the catalogue.
Such an entry is named by its message and its context instead, as the
catalogue spells them; the catalogue is read again for the few entries a
warning shows, only when one does.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from typing import TYPE_CHECKING

from tesra.core.checks import shown

if TYPE_CHECKING:
    from tesra.core.untranslated import _Noted

__all__ = ["EntryName", "entries_named"]

# An id the reader made of an entry's place (and a form's index).
_PLACED = re.compile(r"po-[0-9]+(?:#[0-9]+)?(?:\[[0-9]+\])?")


class EntryName:
    """An entry (or one of its plural forms) as a warning shows it: its
    message, with the form's index, and its context where it has one."""

    __slots__ = ("msgctxt", "msgid", "form")

    def __init__(self, msgctxt: str | None, msgid: str, form: str | None) -> None:
        self.msgctxt = msgctxt
        self.msgid = msgid
        self.form = form

    def __repr__(self) -> str:
        message = shown(self.msgid if self.form in (None, "0") else f"{self.msgid}[{self.form}]")
        return message if self.msgctxt is None else f"{message} in context {shown(self.msgctxt)}"

    def __eq__(self, other: object) -> bool:
        return type(other) is EntryName and (self.msgctxt, self.msgid, self.form) == \
            (other.msgctxt, other.msgid, other.form)

    def __hash__(self) -> int:
        return hash((self.msgctxt, self.msgid, self.form))


def entries_named(source_path: str, records: Iterable[_Noted]) -> None:
    """Each id the catalogue at ``source_path``'s reader made of an entry's
    place, among the first ids of ``records``, shown as its ``EntryName``."""
    records = [record for each in records for record in each.records()]
    wanted = {noted for record in records for noted in _ids(record) if _PLACED.fullmatch(noted)}
    if not wanted:
        return
    from tesra.parsers.po.extraction import PoExtractor  # read again only for a warning that shows such an id

    names: dict[str, EntryName] = {}
    items = PoExtractor(source_path).extract()
    try:
        for unit_id, unit in items:
            if unit_id in wanted:
                extensions = unit.extensions
                msgid = extensions.get("po_msgid")
                if msgid is not None:
                    names[unit_id] = EntryName(extensions.get("po_msgctxt"), msgid, extensions.get("gettext_index"))
                if len(names) == len(wanted):
                    break
    except (OSError, ValueError):
        pass  # the catalogue changed since it was regenerated: the ids found so far are named
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()
    for record in records:
        record.renamed(lambda unit_id: names.get(unit_id, unit_id) if type(unit_id) is str else unit_id)


def _ids(record: _Noted) -> Iterable[str]:
    for noted in record.first:
        noted = noted[0] if type(noted) is tuple else noted
        if type(noted) is str:
            yield noted
