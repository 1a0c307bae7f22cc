"""What the import routes of every format share.

Collecting read pairs into a document (merging repeated ids and XLIFF units
split by target locale), projecting a materialised document in place,
priming and wrapping a stream, and the checks every route makes first. The
per-format route modules beside this one take these by import; the
dispatcher (``tesra.importers``) sits above them all.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable, Iterator
from typing import Any, TypeAlias

from tesra.core.arguments import projection_options
from tesra.core.checks import check_bool, check_str, expected_type_error, shown
from tesra.core.collector import collector_paused
from tesra.core.locale_tags import locale_entry
from tesra.data.structure import BaseStructure, CodePart, Data, StreamingStructure, Tags, TargetData, UnitMap
from tesra.data.targets import close_iterator as _close_iterator
from tesra.io.inputs import open_regular_file
from tesra.data.xliff_identity import (
    can_merge_targets as _can_merge_xliff_targets,
    merge_data as _merge_data,
    merge_identity as _xliff_merge_identity,
    sources_conflict as _sources_conflict,
    text_extension as _text_extension,
)
from tesra.parsers.projection import _finish_in_place, _project_in_place, _project_unit_map
from tesra.parsers.tmx.xml_root import read_root_name
from tesra.data.tag_types import TagSyntax

ExtractItem: TypeAlias = tuple[str, Data]
TmxBatch: TypeAlias = list[ExtractItem]

# PO entries read per native batch on the PO progress path.
_NATIVE_PO_BATCH_SIZE = 2048

_PAIR_LABEL = "tuple[str, tesra.data.structure.Data]"


def tqdm(*args: Any, **kwargs: Any) -> Any:
    """A progress display; the display library loads with the first one, so a
    read with progress off, or a stream, never loads it."""
    from tqdm import tqdm as display

    return display(*args, **kwargs)


# --- XLIFF unit identity and the tag syntax of a read document ------------


def _xliff_native_syntax(extensions: dict) -> TagSyntax:
    """The inline syntax of an XLIFF document, by its recorded version."""
    version = extensions.get("xliff_version", "1.2")
    if not isinstance(version, str):
        raise expected_type_error("str", version)
    if version.startswith("2.1"):
        return TagSyntax.XLIFF_21
    if version.startswith("2"):
        return TagSyntax.XLIFF_20
    return TagSyntax.XLIFF_12


_SYNTAX_BY_INPUT_FORMAT = {
    "tmx": TagSyntax.TMX_14,
    "idml": TagSyntax.IDML,
    "docx": TagSyntax.DOCX,
    "pptx": TagSyntax.PPTX,
}


def _native_syntax_for_extensions(extensions: dict) -> TagSyntax:
    """The syntax in which a read document carries its inline codes: that of
    the format it was first read from, HTML when none is recorded."""
    input_format = _text_extension(extensions, "input_format")
    if input_format == "xliff":
        return _xliff_native_syntax(extensions)
    return _SYNTAX_BY_INPUT_FORMAT.get(input_format, TagSyntax.HTML)


# --- collection and merging -----------------------------------------------


def _check_pair(pair: object) -> tuple[str, Data]:
    if type(pair) is tuple and len(pair) == 2:
        unit_id, unit = pair
        if type(unit_id) is str and type(unit) is Data:
            return pair  # type: ignore[return-value]
    raise expected_type_error(_PAIR_LABEL, pair)


def _free_id(collected: dict, unit_id: str, suffixes: dict[str, int]) -> str:
    """``unit_id`` + "#" + the first free number from 2 on."""
    number = suffixes.get(unit_id, 2)
    candidate = f"{unit_id}#{number}"
    while candidate in collected:
        number += 1
        candidate = f"{unit_id}#{number}"
    suffixes[unit_id] = number + 1
    return candidate


def _merge_into_recorded(collected: dict, recorded: list[str] | None, unit: Data) -> bool:
    """Merge an XLIFF unit into the first unit of its identity that takes it."""
    for candidate_id in recorded or ():
        candidate = collected[candidate_id]
        if _can_merge_xliff_targets(candidate, unit):
            _merge_data(candidate, unit)
            return True
    return False


# The readers' pause of the collector (one home for readers and writers).
_collector_paused = collector_paused


class _Collection:
    """A unit mapping being collected, with what merging needs to remember."""

    __slots__ = ("units", "identities", "suffixes", "merge_xliff")

    def __init__(self, merge_xliff: bool) -> None:
        self.units = UnitMap()
        self.identities: dict[tuple[str, str, str], list[str]] = {}
        self.suffixes: dict[str, int] = {}
        self.merge_xliff = merge_xliff

    def add_all(self, pairs: Iterable[ExtractItem]) -> None:
        """``add`` of each pair; a pair of a new id that no XLIFF merge
        concerns is stored straight away."""
        collected = self.units
        for unit_id, unit in pairs:
            if unit_id in collected or _may_merge(unit):
                self.add(unit_id, unit)
            else:
                _store(collected, unit_id, unit)

    def add(self, unit_id: str, unit: Data) -> None:
        """Store, merge or set apart one read pair (see ``_collect_items``)."""
        collected = self.units
        identity = None
        if self.merge_xliff and unit.extensions and "resource_index" in unit.extensions:
            identity = _xliff_merge_identity(unit)
            if identity is not None and _merge_into_recorded(
                collected, self.identities.get(identity), unit
            ):
                return
        stored_id = unit_id
        existing = collected.get(unit_id)
        if existing is None:
            _store(collected, unit_id, unit)
        elif existing is not unit:
            if _sources_conflict(existing, unit):
                stored_id = _free_id(collected, unit_id, self.suffixes)
                from tesra.core.logger import logger  # the logging machinery loads with the first warning

                logger.warning(
                    "unit id %r repeated with another source; the later unit is kept as %r",
                    unit_id[:200], stored_id[:200],
                )
                _store(collected, stored_id, unit)
            else:
                _merge_data(existing, unit)
        if identity is not None:
            self.identities.setdefault(identity, []).append(stored_id)


# Nobody caches the order of a mapping still being built.
_store = dict.__setitem__

# A unit's extensions as its slot holds them: None while the mapping is unmade,
# so that looking at a unit does not make one for every unit read.
_stored_extensions = Data._tesra_slot_readers_["extensions"]


def _may_merge(unit: Data) -> bool:
    """Whether the unit is an XLIFF unit (one with a "resource_index"
    extension), looked up in its extensions as the slot holds them: a
    compact form is the tuple of the keys followed by their values."""
    extensions = _stored_extensions(unit)
    if not extensions:
        return False
    return "resource_index" in (extensions[0] if type(extensions) is tuple else extensions)


def _collect_items(
    items: Iterable[ExtractItem], desc: str, progress: bool, *, merge_xliff: bool = True
) -> UnitMap:
    """The pairs of ``items`` as an insertion-ordered unit mapping.

    A repeated id is merged into the unit first stored under it; XLIFF units
    that are one unit split by target locale are merged into one. A repeated
    id whose source differs from the stored unit's is kept apart under the
    id with "#" and a number, so no translation is paired with a source it
    was not made for.
    """
    return _collect(iter(items), desc, progress, merge_xliff, batched=False)


def _collect_batches(batches: Iterable[list[ExtractItem]], desc: str, progress: bool) -> UnitMap:
    """``_collect_items`` of the pairs of ``batches``, lists of pairs the
    engine built (so of the right types); the progress moves on by whole
    lists."""
    return _collect(iter(batches), desc, progress, True, batched=True)


def _collect(iterator: Iterator, desc: str, progress: bool, merge_xliff: bool, *, batched: bool) -> UnitMap:
    collection = _Collection(merge_xliff)
    collected = collection.units
    bar = None
    with _collector_paused():
        try:
            if progress:
                bar = tqdm(None if batched else iterator, desc=desc, unit="units")
            if not batched:
                collection.add_all(map(_check_pair, iterator if bar is None else bar))
            else:
                for batch in iterator:
                    if not _stored_in_one(collected, batch):
                        collection.add_all(batch)
                    if bar is not None:
                        bar.update(len(batch))
        finally:
            try:
                if bar is not None:
                    bar.close()
            finally:
                _close_iterator(iterator)
    return collected


_first = operator.itemgetter(0)
_second = operator.itemgetter(1)


def _stored_in_one(collected: UnitMap, batch: list[ExtractItem]) -> bool:
    """Store a batch of new ids whose units no XLIFF merge concerns in one
    step, and say so; leave ``collected`` as it was and say not otherwise."""
    if any(map(_stored_extensions, map(_second, batch))):
        return False
    if not collected.keys().isdisjoint(map(_first, batch)):
        return False
    before = len(collected)
    dict.update(collected, batch)
    if len(collected) == before + len(batch):
        return True
    for unit_id in map(_first, batch):  # an id repeated within the batch
        dict.pop(collected, unit_id, None)
    return False


_store_slot = object.__setattr__


def _collapse_single_target(data: dict, locale: str) -> None:
    """Turn every unit's target for ``locale`` into its legacy single target.

    A unit's own fields take values of the target's fields of the same types,
    which were checked when the target was made: into a ``Data`` the most
    frequent ones are stored straight into their slots, as units are many."""
    for unit in data.values():
        store = _store_slot if type(unit) is Data else setattr
        targets = unit.targets
        # A file may spell the locale otherwise than its header did: never
        # drop a target for its letter case.
        target = locale_entry(targets, locale)
        if targets:
            store(unit, "targets", {})
        if target is None:
            continue
        store(unit, "target", target.text)
        store(unit, "status", target.status)
        if target.plural is not None:
            unit.plural = target.plural
        store(unit, "meta", target.meta)
        if target.comments:
            # The unit's own notes stay; its translation's (each marked so
            # by the reader) follow them.
            unit.comments = [*unit.comments, *target.comments]
        if target.extensions:
            unit.extensions.update(target.extensions)
        tags = unit.tags
        own = target.tags
        if tags is not None:
            if own is None:
                tags.target_tag_map = {}
                tags.target_parts = []
            else:
                tags.target_tag_map = own.tag_map
                tags.target_parts = own.parts
        elif own is not None and _holds_code(own.parts):
            # A source without codes does not make the target's codes (a
            # placeholder only the translation holds) any less its own. A
            # target of text alone (read inside segment markers, or its
            # codes rendered as text) gets no tags record: its parts would
            # only outlive a changed translation.
            unit.tags = Tags(target_tag_map=own.tag_map, target_parts=own.parts)


def _holds_code(parts: list) -> bool:
    return any(type(part) is CodePart for part in parts)


def _resolved_target_locale(
    target_locale: str | None, target_locales: tuple[str, ...], native_target: str
) -> str | None:
    """The one target locale of a document, or None when there is not one."""
    if len(target_locales) > 1:
        return None
    if target_locale is not None:
        return target_locale
    if len(target_locales) == 1:
        return target_locales[0]
    return native_target or None


def target_unit_as_target(unit: Data) -> TargetData:
    """A unit's legacy target and its fields as a per-locale target."""
    return TargetData(
        text=unit.target,
        status=unit.status,
        plural=unit.plural,
        meta=unit.meta,
        comments=list(unit.comments),
        extensions=dict(unit.extensions),
    )


def _project_data_dict(data: dict, **options: Any) -> UnitMap:
    """A new mapping of the same ids, each unit projected; takes the options
    of ``project_items``, all of them, by keyword."""
    with _collector_paused():
        return _project_unit_map(data, **options)


def _project_materialized(
    document: BaseStructure, *, unprojected: Iterable | None = None, **options: Any
) -> BaseStructure:
    """``document`` with its units replaced by their projection.

    Each projection takes its unit's place at once, so the unit read is let
    go and a large document is never held twice. With ``unprojected``, the
    reader projected the placeholders of every unit but those of these ids
    as it built them (see ``tesra.parsers.projection._finish_in_place``).
    """
    data = document.data
    if not isinstance(data, dict):
        raise expected_type_error("dict", data)
    with _collector_paused():
        if unprojected is None:
            _project_in_place(data, **options)
        else:
            _finish_in_place(data, unprojected, **options)
    document.data = data if type(data) is UnitMap else UnitMap(data)
    return document


def _prepend_item(first: ExtractItem, items: Iterator[ExtractItem]) -> Iterator[ExtractItem]:
    try:
        yield first
        yield from items
    finally:
        _close_iterator(items)


def _prime_items(items: Iterator[ExtractItem]) -> Iterator[ExtractItem]:
    """Read the first pair now; hand it out again first."""
    try:
        first = next(items)
    except StopIteration:
        return iter(())
    return _prepend_item(_check_pair(first), items)


def _streaming_structure(metadata: BaseStructure, items: Iterator[ExtractItem]) -> StreamingStructure:
    return StreamingStructure(
        source_locale=metadata.source_locale,
        target_locale=metadata.target_locale,
        items=items,
        target_locales=metadata.target_locales,
        format_version=metadata.format_version,
        export_origin=metadata.export_origin,
        export_timestamp=metadata.export_timestamp,
        source_language=metadata.source_language,
        target_language=metadata.target_language,
        target_languages=metadata.target_languages,
        extensions=metadata.extensions,
    )


class _CountingItems:
    """Hands pairs on unchanged and counts them."""

    __slots__ = ("_items", "count")

    def __init__(self, items: Iterable[ExtractItem]) -> None:
        self._items = items
        self.count = 0

    def __iter__(self) -> Iterator[ExtractItem]:
        check = _check_pair
        for count, pair in enumerate(self._items, self.count + 1):
            check(pair)
            self.count = count
            yield pair


# --- argument checks ---------------------------------------------------------


# Passed for ``progress`` by the routes that have no such parameter.
_NO_PROGRESS = object()


def _check_route(filepath: object, progress: object, options: tuple) -> dict[str, Any]:
    check_str(filepath)
    if progress is not _NO_PROGRESS:
        check_bool(progress)
    return projection_options(*options)


def validate_xml_root(filepath: str, expected: str) -> None:
    """Refuse ``filepath`` unless its first element is ``expected`` (its
    bytes decoded from UTF-16 where a byte-order mark says so)."""
    check_str(filepath)
    check_str(expected)
    with open_regular_file(filepath) as handle:
        try:
            found = read_root_name(handle)
        except ValueError as exc:
            raise ValueError(f"{exc}: {shown(filepath)}") from None
    if found != expected:
        raise ValueError(
            f"Expected {expected.upper()} XML root in {shown(filepath)}, found {shown(found or 'unknown')}"
        )
