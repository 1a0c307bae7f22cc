"""Units made ready for writing: projected placeholders resolved or made literal.

Every exporter passes its document through ``prepare_export_document``,
which streams the units and prepares each one as the writer pulls it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import TypeAlias

from tesra.core.checks import expected_type_error
from tesra.core.errors import TextRefused, hold_unit
from tesra.core.streams import closing_map
from tesra.data.structure import BaseStructure, Data, StreamingStructure, Tags
from tesra.data.targets import check_extract_item
from tesra.placeholders import _export_preparer, literalize_data, resolve_data

__all__ = [
    "item_preparer", "prepare_export_data", "prepare_export_document", "resolved_source",
    "unit_preparer",
]

Structure: TypeAlias = BaseStructure | StreamingStructure


def _check_bool(value: object) -> None:
    if type(value) is not bool:
        raise expected_type_error("bool", value)


def prepare_export_data(data: Data, *, resolve_placeholders: bool) -> Data:
    """The unit with its placeholder tokens resolved (or literalised).

    A unit without any tags has no tokens and is returned itself, uncopied.
    """
    if type(data) is not Data:
        raise expected_type_error("tesra.data.structure.Data", data)
    _check_bool(resolve_placeholders)
    return _prepare(data, resolve_data if resolve_placeholders else literalize_data)


def resolved_source(data: Data) -> str:
    """The unit's source with its placeholder tokens resolved. Its
    translations have no say: a target the resolution would refuse is no
    fault of the source (a writer that writes it literally never resolves it)."""
    if type(data) is not Data:
        raise expected_type_error("tesra.data.structure.Data", data)
    tags = data.tags
    if tags is None:
        return data.source
    source = Data(
        source=data.source, tags=Tags(source_tag_map=tags.source_tag_map, source_parts=tags.source_parts)
    )
    return _checked(resolve_data(source)).source


def _untagged(data: Data) -> bool:
    """Whether the unit carries no tags at all, and so no placeholder token."""
    if data.tags is not None:
        return False
    for entry in data.targets.values():
        if entry.tags is not None:
            return False
    return True


def _prepare(data: Data, prepare: Callable[[Data], Data]) -> Data:
    return data if _untagged(data) else _checked(prepare(data))


def _checked(prepared: object) -> Data:
    if type(prepared) is not Data:
        raise expected_type_error("tesra.data.structure.Data", prepared)
    return prepared  # type: ignore[return-value]


def _prepare_items(
    source_items: Iterable[tuple[str, Data]], *, resolve_placeholders: bool, refused_as_text: bool = False,
    before: Callable[[Data], Data] | None = None,
) -> Iterator[tuple[str, Data]]:
    _check_bool(resolve_placeholders)
    return _prepared(source_items, resolve_placeholders, refused_as_text, before)


def unit_preparer(resolve_placeholders: bool) -> Callable[[Data], Data]:
    """The preparation of one unit as ``prepare_export_document`` applies it."""
    _check_bool(resolve_placeholders)
    prepare = resolve_data if resolve_placeholders else literalize_data
    # The engine sees every unit straight from its objects; only a unit it
    # does not read itself takes the general road.
    engine_prepare = _export_preparer(resolve_placeholders)

    def prepare_unit(unit: Data) -> Data:
        prepared = engine_prepare(unit)
        if prepared is None:
            prepared = unit if _untagged(unit) else _checked(prepare(unit))
        return prepared

    return prepare_unit


def _prepared(
    source_items: Iterable[tuple[str, Data]], resolve_placeholders: bool, refused_as_text: bool = False,
    before: Callable[[Data], Data] | None = None,
) -> Iterator[tuple[str, Data]]:
    prepare_unit = unit_preparer(resolve_placeholders)

    def prepared(item: object) -> tuple[str, Data]:
        unit_id, unit = check_extract_item(item)
        # The writer takes this unit next: a text it cannot encode is this unit's.
        hold_unit(unit_id)
        try:
            prepared = prepare_unit(unit if before is None else before(unit))
        except ValueError as exc:
            # A text no output can encode is told by the writer's own file.
            if not refused_as_text or isinstance(exc, (TextRefused, UnicodeError)):
                raise
            raise TextRefused(str(exc), unit_id) from exc
        # A pair is immutable: an unchanged unit goes on in the pair it came in.
        return item if prepared is unit else (unit_id, prepared)  # type: ignore[return-value]

    return closing_map(source_items, prepared)


def prepare_export_document(
    document: Structure, *, resolve_placeholders: bool, refused_as_text: bool = False,
    before: Callable[[Data], Data] | None = None, read_again: bool = False,
) -> StreamingStructure:
    """A streamed view of ``document`` whose units are prepared as they are read.

    With ``refused_as_text`` a unit whose preparation is refused (a
    placeholder that cannot be resolved) raises ``TextRefused`` with its id,
    for a writer to tell with its file (``refused_text_errors``). ``before``
    is a writer's own step, given each unit as read. With ``read_again`` the
    view of a stream that can be read again from its start can be so too."""
    if type(document) is BaseStructure:
        items: Iterable = document.data.items()
    elif type(document) is StreamingStructure:
        items = document.items
    else:
        raise expected_type_error(
            "tesra.data.structure.BaseStructure or tesra.data.structure.StreamingStructure", document
        )
    _check_bool(resolve_placeholders)
    prepared = _prepare_items(items, resolve_placeholders=resolve_placeholders, refused_as_text=refused_as_text,
                              before=before)
    again = getattr(items, "read_again", None) if read_again else None
    if again is not None:
        prepared = _PreparedAgain(prepared, again, (resolve_placeholders, refused_as_text, before))
    return StreamingStructure(items=prepared, **_header(document))


class _PreparedAgain:
    """Prepared units of a stream that can be read again from its start, and
    so can they (a regeneration reads a stream of several languages once
    ahead to join each unit's languages)."""

    __slots__ = ("_items", "_again", "_preparation")

    def __init__(self, items: Iterator, again: Callable[[], Iterator | None], preparation: tuple) -> None:
        self._items = items
        self._again = again
        self._preparation = preparation

    def __iter__(self) -> _PreparedAgain:
        return self

    def __next__(self) -> tuple[str, Data]:
        return next(self._items)

    def read_again(self) -> Iterator | None:
        units = self._again()
        if units is None:
            return None
        resolve_placeholders, refused_as_text, before = self._preparation
        return _PreparedAgain(_prepared(units, resolve_placeholders, refused_as_text, before), self._again,
                              self._preparation)

    def close(self) -> None:
        self._items.close()


def item_preparer() -> Callable[[object, object], Data | None]:
    """The preparation of each (unit id, unit) of a document held in memory,
    for a writer that walks the whole document itself: the unit with its
    placeholder tokens resolved (itself when that leaves it as it is). None
    when its preparation is refused, or that is not a unit under a text id:
    the writer that reports it with its file takes the document instead."""
    prepare_unit = unit_preparer(True)

    def prepare(unit_id: object, unit: object) -> Data | None:
        if type(unit_id) is not str or type(unit) is not Data:
            return None
        try:
            return prepare_unit(unit)
        except ValueError:
            return None

    return prepare


def _header(document: Structure) -> dict:
    """A document's fields other than its units (its extensions copied)."""
    return {
        "source_locale": document.source_locale, "target_locale": document.target_locale,
        "target_locales": document.target_locales, "format_version": document.format_version,
        "export_origin": document.export_origin, "export_timestamp": document.export_timestamp,
        "source_language": document.source_language, "target_language": document.target_language,
        "target_languages": document.target_languages, "extensions": dict(document.extensions),
    }
