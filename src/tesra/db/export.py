"""Reading a translation memory back: a unit by its key, every unit of a
locale pair as one document, and the units of a source locale merged into
one multilingual document.

``ExportOperations`` holds the work behind ``TranslationMemory.unit``,
``to_document`` and ``to_multilingual_document`` (and the child-row fetch
that streams share); the handle (``tesra.db.operations``) inherits it.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Iterable
from typing import Any

from psycopg.rows import class_row

from tesra.core.checks import check_bool, check_str, expected_type_error, type_label
from tesra.data.structure import BaseStructure, Data, Tags, TargetData, TargetTags
from tesra.db.pools import WriterReaderPool
from tesra.db.locales import canonical_locale, query_text
from tesra.db.models import CommentFetchRow, PartFetchRow, TagFetchRow, UnitFetchRow, UnitWithChildren
from tesra.db.queries import (
    FETCH_COMMENTS_FOR_UNITS_QUERY,
    FETCH_PARTS_FOR_UNITS_QUERY,
    FETCH_TAGS_FOR_UNITS_QUERY,
    FETCH_UNIT_BY_KEY_QUERY,
    FETCH_UNITS_BY_SOURCE_QUERY,
    FETCH_UNITS_BY_SOURCE_TARGETS_QUERY,
    FETCH_UNITS_QUERY,
)
from tesra.db.serialization import deserialize_unit

__all__ = ["ExportOperations"]


def _source_tags(tags: Tags | None) -> Tags | None:
    if tags is None:
        return None
    return Tags(source_tag_map=dict(tags.source_tag_map), source_parts=list(tags.source_parts))


def _target_tags(tags: Tags | None) -> TargetTags | None:
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return None
    return TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts))


def _language_of(locale: str) -> str:
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _allocate_multilingual_key(
    unit_key: str, reserved_keys: set[str], used_keys: set[str], next_suffix: dict[str, int]
) -> str:
    if unit_key not in used_keys:
        used_keys.add(unit_key)
        return unit_key
    number = next_suffix.get(unit_key, 2)
    while True:
        candidate = f"{unit_key}#{number}"
        number += 1
        if candidate not in reserved_keys and candidate not in used_keys:
            next_suffix[unit_key] = number
            used_keys.add(candidate)
            return candidate


def _multilingual_data(children: list[UnitWithChildren], locales: list[str]) -> Data:
    _, first = deserialize_unit(children[0])
    unit = Data(
        first.source,
        previous_context=first.previous_context,
        next_context=first.next_context,
        tags=_source_tags(first.tags),
    )
    for child in children:
        _, row_unit = deserialize_unit(child)
        locale = child.unit.target_locale
        if not locale:
            unit.plural = row_unit.plural
            unit.meta = row_unit.meta
            unit.status = row_unit.status
            unit.comments = row_unit.comments
            unit.extensions = row_unit.extensions
            continue
        unit.targets[locale] = TargetData(
            row_unit.target,
            row_unit.status,
            _target_tags(row_unit.tags),
            row_unit.plural,
            row_unit.meta,
            row_unit.comments,
            row_unit.extensions,
        )
        if locale not in locales:
            locales.append(locale)
    return unit


def _check_fetch_rows(units: object) -> list[UnitFetchRow]:
    if type(units) is not list:
        raise expected_type_error("list", units)
    for unit in units:
        if type(unit) is not UnitFetchRow:
            raise expected_type_error(type_label(UnitFetchRow), unit)
    return units


class ExportOperations:
    """The reads of stored units, as methods of the memory handle."""

    __slots__ = ()

    _pools: WriterReaderPool

    async def _children_for_units(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any = None
    ) -> list[UnitWithChildren]:
        _check_fetch_rows(units)
        check_bool(include_tags)
        if not units:
            return []
        if connection is not None:
            return await self._children_for_units_on_connection(units, include_tags, connection)
        async with self._pools.reader.connection() as conn:
            return await self._children_for_units_on_connection(units, include_tags, conn)

    async def _children_for_units_on_connection(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any
    ) -> list[UnitWithChildren]:
        _check_fetch_rows(units)
        check_bool(include_tags)
        ids = [unit.id for unit in units]
        tags: dict[str, list[TagFetchRow]] = {unit_id: [] for unit_id in ids}
        parts: dict[str, list[PartFetchRow]] = {unit_id: [] for unit_id in ids}
        comments: dict[str, list[CommentFetchRow]] = {unit_id: [] for unit_id in ids}
        fetches = [(FETCH_COMMENTS_FOR_UNITS_QUERY, CommentFetchRow, comments)]
        if include_tags:
            fetches[:0] = [(FETCH_TAGS_FOR_UNITS_QUERY, TagFetchRow, tags), (FETCH_PARTS_FOR_UNITS_QUERY, PartFetchRow, parts)]
        for query, cls, grouped in fetches:
            async with connection.cursor(row_factory=class_row(cls)) as cur:
                await cur.execute(query, (ids,))
                for row in await cur.fetchall():
                    grouped[row.unit_id].append(row)
        return [UnitWithChildren(unit, tags[unit.id], parts[unit.id], comments[unit.id]) for unit in units]

    async def _fetch_units(self, query: str, params: tuple[Any, ...]) -> list[UnitFetchRow]:
        async with self._pools.reader.connection() as conn:
            async with conn.cursor(row_factory=class_row(UnitFetchRow)) as cur:
                await cur.execute(query, params)
                return await cur.fetchall()

    async def _unit(self, unit_key: str, source_locale: str, target_locale: str, include_tags: bool) -> Data:
        rows = await self._fetch_units(
            FETCH_UNIT_BY_KEY_QUERY, (unit_key, source_locale, source_locale, target_locale, target_locale)
        )
        if not rows:
            raise KeyError(unit_key)
        (children,) = await self._children_for_units(rows[:1], include_tags)
        return deserialize_unit(children)[1]

    async def _to_document(self, source_locale: str, target_locale: str, include_tags: bool) -> BaseStructure:
        rows = await self._fetch_units(FETCH_UNITS_QUERY, (source_locale, target_locale))
        data: dict[str, Data] = {}
        for children in await self._children_for_units(rows, include_tags):
            key, unit = deserialize_unit(children)
            data[key] = unit
        return BaseStructure(source_locale=source_locale, target_locale=target_locale or None, data=data)

    async def _to_multilingual_document(
        self, source_locale: str, target_locales: Iterable[str], include_tags: bool
    ) -> BaseStructure:
        requested = tuple(
            canonical_locale(query_text(check_str(locale), "target locale")) for locale in target_locales
        )
        if requested:
            rows = await self._fetch_units(FETCH_UNITS_BY_SOURCE_TARGETS_QUERY, (source_locale, list(requested)))
        else:
            rows = await self._fetch_units(FETCH_UNITS_BY_SOURCE_QUERY, (source_locale,))
        groups: dict[tuple[str, str, str, str], list[UnitWithChildren]] = {}
        for children in await self._children_for_units(rows, include_tags):
            row = children.unit
            groups.setdefault((row.unit_key, row.source_text, row.previous_source, row.next_source), []).append(children)
        reserved_keys = {row.unit_key for row in rows}
        used_keys: set[str] = set()
        next_suffix: dict[str, int] = {}
        locales: list[str] = []
        data: dict[str, Data] = {}
        for (unit_key, *_), group in groups.items():
            counts = Counter(children.unit.target_locale for children in group)
            chunks = [[children] for children in group] if max(counts.values()) > 1 else [group]
            for chunk in chunks:
                key = _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix)
                data[key] = _multilingual_data(chunk, locales)
        return BaseStructure(
            source_locale=source_locale,
            target_locale=None,
            data=data,
            target_locales=tuple(locales),
            target_languages=tuple(_language_of(locale) for locale in locales),
        )
