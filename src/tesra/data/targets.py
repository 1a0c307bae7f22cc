"""A unit's translation for one locale, and documents cut into one per locale.

A unit carries its translations in two places: the per-locale mapping
``targets`` and the legacy single-target fields (``target``, the unit's
``status`` and the target half of its ``tags``), which belong to the
document's legacy target locale. The functions here find the translation of
one locale, clone a unit narrowed to it, and split whole documents, held in
memory or streamed through private native text spools.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Protocol, TypeAlias

from tesra.core.checks import check_bool, check_str, check_tuple, expected_type_error
from tesra.core.locale_tags import locale_entry, locale_tag_matches, primary_language_subtag
from tesra.core.note_keys import mark_target_note
from tesra.core.streams import close_iterator, closing_map
from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData

if TYPE_CHECKING:
    from tesra.io.temporaries import PrivateDirectory

__all__ = [
    "ExtractItem",
    "check_extract_item",
    "close_iterator",
    "iter_items",
    "StreamingTargetSplit",
    "base_language",
    "get_target",
    "has_targets",
    "select_target",
    "selected_target",
    "split_targets",
    "target_status",
    "target_text",
    "unit_for_target",
]

ExtractItem: TypeAlias = tuple[str, Data]

_MAX_SPLIT_TARGET_LOCALES = 256
_MAX_DIRECT_SPLIT_TARGET_LOCALES = 32
_SPOOL_BATCH_SIZE = 256
_SPLIT_DIRECTORY_PREFIX = "tesra-target-split-"

_UNKNOWN = TranslationStatus.UNKNOWN


# ---------------------------------------------------------------------------
# Argument checks


def _check_data(value: object) -> Data:
    if type(value) is not Data:
        raise expected_type_error("tesra.data.structure.Data", value)
    return value  # type: ignore[return-value]


def _check_optional_str(value: object) -> str | None:
    if value is None or isinstance(value, str):
        return value  # type: ignore[return-value]
    raise expected_type_error("str or None", value)


def _check_entry(value: object) -> TargetData | None:
    if value is None or type(value) is TargetData:
        return value  # type: ignore[return-value]
    raise expected_type_error("tesra.data.structure.TargetData or None", value)


def iter_items(document: BaseStructure | StreamingStructure) -> Iterable[ExtractItem]:
    """The (unit id, unit) pairs of either kind of document."""
    if type(document) is BaseStructure:
        return document.data.items()
    if type(document) is StreamingStructure:
        return document.items
    raise expected_type_error(
        "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]", document
    )


def check_extract_item(item: object) -> ExtractItem:
    """``item`` itself when it is a (unit id, ``Data``) pair; a TypeError otherwise."""
    if type(item) is tuple and len(item) == 2 and type(item[0]) is str and type(item[1]) is Data:
        return item  # type: ignore[return-value]
    raise expected_type_error("tuple[str, tesra.data.structure.Data]", item)


def _check_instance(value: object, cls: type, label: str) -> Any:
    if type(value) is not cls:
        raise expected_type_error(label, value)
    return value


# ---------------------------------------------------------------------------
# Target selection


def has_targets(data: Data) -> bool:
    """Whether the unit has any translation (an empty legacy text counts)."""
    _check_data(data)
    return bool(data.targets) or data.target is not None


def get_target(data: Data, locale: str) -> TargetData | None:
    """The unit's entry under exactly ``locale``; the legacy fields are not read."""
    _check_data(data)
    check_str(locale)
    return _check_entry(data.targets.get(locale))


def selected_target(data: Data, locale: str | None) -> TargetData | None:
    """The translation chosen for ``locale``.

    With a locale: its entry, or None. Without one: the only entry when there
    is exactly one, else the legacy target as a new entry (None without one).
    """
    _check_data(data)
    _check_optional_str(locale)
    targets = data.targets
    if locale is not None:
        return _check_entry(locale_entry(targets, locale))
    if len(targets) == 1:
        return _check_entry(next(iter(targets.values())))
    if data.target is None:
        return None
    return TargetData(text=data.target, status=data.status)


def target_text(data: Data, locale: str | None, *, legacy_locale: str | None = None) -> str | None:
    """The unit's text for ``locale``, falling back to the legacy target.

    ``legacy_locale`` is the locale the legacy target belongs to (the
    document's legacy target locale) when the caller knows it: the legacy
    text then stands in only for that locale, so a multi-locale export never
    writes one language's text into another language's slot. Left at None
    (unknown, as in a single-target document) the legacy text stands in for
    any locale without an entry of its own.
    """
    selected = selected_target(data, locale)
    if selected is not None:
        return selected.text
    if locale is not None and legacy_locale is not None:
        check_str(legacy_locale)
        if not locale_tag_matches(legacy_locale, locale):
            return None
    return data.target


def target_status(data: Data, locale: str | None) -> TranslationStatus:
    """The status for ``locale``: the selected entry's, else the unit's."""
    selected = selected_target(data, locale)
    return data.status if selected is None else selected.status


def _extend_unique(target: list[str], values: Iterable[str]) -> None:
    if type(target) is not list:
        raise expected_type_error("list", target)
    for value in values:
        if value and value not in target:
            target.append(value)


def _unique_locales(values: Iterable[str]) -> tuple[str, ...]:
    # A dictionary keeps first occurrences in order and tests membership in
    # constant time, also for the 256-locale worst case.
    return tuple(dict.fromkeys(value for value in values if value))


def _legacy_target_locale(target_locale: str | None, target_locales: tuple) -> str | None:
    _check_optional_str(target_locale)
    check_tuple(target_locales)
    if target_locale is not None:
        return target_locale
    unique = _unique_locales(target_locales)
    return unique[0] if len(unique) == 1 else None


def base_language(locale: str) -> str:
    """The language of a locale code: before the first "-" or "_", lower-cased."""
    check_str(locale)
    return primary_language_subtag(locale)


_base_language = base_language


# ---------------------------------------------------------------------------
# Cloning a unit for one target


def _clone_plural(value: Plural | None) -> Plural | None:
    if value is None:
        return None
    _check_instance(value, Plural, "tesra.data.structure.Plural or None")
    return Plural(
        variant=value.variant, count=value.count, category=value.category, extensions=dict(value.extensions)
    )


def _clone_meta(value: Meta) -> Meta:
    _check_instance(value, Meta, "tesra.data.structure.Meta")
    return Meta(
        usage_count=value.usage_count,
        last_used=value.last_used,
        first_used=value.first_used,
        created=value.created,
        updated=value.updated,
        max_length=value.max_length,
        min_length=value.min_length,
        extensions=dict(value.extensions),
    )


def _merge_meta(base: Meta, target: Meta) -> Meta:
    _check_instance(base, Meta, "tesra.data.structure.Meta")
    _check_instance(target, Meta, "tesra.data.structure.Meta")
    extensions = dict(base.extensions)
    extensions.update(target.extensions)

    def pick(mine: Any, theirs: Any) -> Any:
        return mine if theirs is None else theirs

    return Meta(
        usage_count=pick(base.usage_count, target.usage_count),
        last_used=pick(base.last_used, target.last_used),
        first_used=pick(base.first_used, target.first_used),
        created=pick(base.created, target.created),
        updated=pick(base.updated, target.updated),
        max_length=pick(base.max_length, target.max_length),
        min_length=pick(base.min_length, target.min_length),
        extensions=extensions,
    )


def _clone_origin(value: Origin | None) -> Origin | None:
    if value is None:
        return None
    _check_instance(value, Origin, "tesra.data.structure.Origin or None")
    return Origin(
        system=value.system, project=value.project, creator_id=value.creator_id, extensions=dict(value.extensions)
    )


def _clone_comments(values: list) -> list:
    if type(values) is not list:
        raise expected_type_error("list", values)
    clones = []
    for comment in values:
        _check_instance(comment, Comment, "tesra.data.structure.Comment")
        clones.append(
            Comment(
                context=comment.context,
                timestamp=comment.timestamp,
                origin=_clone_origin(comment.origin),
                context_key=comment.context_key,
                extensions=dict(comment.extensions),
            )
        )
    return clones


def _clone_context(value: AdjacentContext | None) -> AdjacentContext | None:
    if value is None:
        return None
    _check_instance(value, AdjacentContext, "tesra.data.structure.AdjacentContext or None")
    return AdjacentContext(
        unit_id=value.unit_id, source=value.source, target=value.target, extensions=dict(value.extensions)
    )


def _clone_tag_map(values: Mapping) -> dict:
    clones = {}
    for key, tie in values.items():
        _check_instance(tie, TieData, "tesra.data.tag_types.TieData")
        clones[key] = TieData(
            id=tie.id,
            type=tie.type,
            attributes=dict(tie.attributes),
            attribute_data=tie.attribute_data,
            position=tie.position,
            order=tie.order,
            pair_id=tie.pair_id,
            original_name=tie.original_name,
            original_text=tie.original_text,
        )
    return clones


def _clone_parts(values: Iterable) -> list:
    clones = []
    for part in values:
        cls = type(part)
        if cls is TextPart:
            clones.append(TextPart(part.value))
        elif cls is CodePart:
            clones.append(CodePart(part.ref))
        else:
            raise expected_type_error("tesra.data.structure.TextPart or tesra.data.structure.CodePart", part)
    return clones


def _clone_tags(value: Tags | None) -> Tags | None:
    if value is None:
        return None
    _check_instance(value, Tags, "tesra.data.structure.Tags or None")
    return Tags(
        source_tag_map=_clone_tag_map(value.source_tag_map),
        target_tag_map=_clone_tag_map(value.target_tag_map),
        source_parts=_clone_parts(value.source_parts),
        target_parts=_clone_parts(value.target_parts),
    )


def _clone_target_tags(value: TargetTags | None) -> TargetTags | None:
    if value is None:
        return None
    _check_instance(value, TargetTags, "tesra.data.structure.TargetTags or None")
    return TargetTags(tag_map=_clone_tag_map(value.tag_map), parts=_clone_parts(value.parts))


def _set_target_tags(data: Data, value: TargetTags | None) -> None:
    _check_data(data)
    cloned = _clone_target_tags(value)
    if data.tags is None:
        if cloned is not None:
            data.tags = Tags(target_tag_map=cloned.tag_map, target_parts=cloned.parts)
        return
    if cloned is None:
        data.tags.target_tag_map = {}
        data.tags.target_parts = []
    else:
        data.tags.target_tag_map = cloned.tag_map
        data.tags.target_parts = cloned.parts


def _clear_target_tags(data: Data) -> None:
    _check_data(data)
    if data.tags is not None:
        data.tags.target_tag_map = {}
        data.tags.target_parts = []


def _clone_for_target(unit: Data, selected: TargetData | None, *, keep_legacy: bool) -> Data:
    """A copy of ``unit`` that carries only ``selected`` (or its legacy target)."""
    _check_data(unit)
    _check_entry(selected)
    check_bool(keep_legacy)
    clone = Data(
        source=unit.source,
        target=unit.target if keep_legacy else None,
        targets={},
        plural=_clone_plural(unit.plural),
        tags=_clone_tags(unit.tags),
        meta=_clone_meta(unit.meta),
        status=unit.status,
        comments=_clone_comments(unit.comments),
        previous_context=_clone_context(unit.previous_context),
        next_context=_clone_context(unit.next_context),
        extensions=dict(unit.extensions),
    )
    if selected is None:
        if not keep_legacy:
            _clear_target_tags(clone)
        return clone
    clone.target = selected.text
    if selected.status is not _UNKNOWN:
        clone.status = selected.status
    if selected.plural is not None:
        clone.plural = _clone_plural(selected.plural)
    clone.meta = _merge_meta(clone.meta, selected.meta)
    # The unit's own notes stay, the target's follow them, marked as the
    # translation's.
    if selected.comments:
        notes = _clone_comments(selected.comments)
        for note in notes:
            mark_target_note(note)
        clone.comments.extend(notes)
    clone.extensions.update(selected.extensions)
    _set_target_tags(clone, selected.tags)
    return clone


def unit_for_target(unit: Data, locale: str | None) -> Data:
    """``unit`` with the translation chosen for ``locale`` as its single target.

    With a locale, its entry of ``targets`` (``locale_entry``: the exact
    spelling first, else the same language spelt otherwise); without one,
    the only entry when there is exactly one. A unit without such an entry
    is returned as it is, so its legacy target (and target markup) stands.
    """
    _check_data(unit)
    _check_optional_str(locale)
    targets = unit.targets
    if locale is not None:
        entry = _check_entry(locale_entry(targets, locale))
    else:
        entry = _check_entry(next(iter(targets.values()))) if len(targets) == 1 else None
    if entry is None:
        return unit
    return _clone_for_target(unit, entry, keep_legacy=False)


def _decide(unit: Data, locale: str, legacy: str | None, include_missing: bool) -> Data | None:
    """The unit narrowed to ``locale``, or None when it is left out."""
    selected = _check_entry(locale_entry(unit.targets, locale))
    keep_legacy = unit.target is not None and legacy is not None and locale_tag_matches(legacy, locale)
    if selected is None and not keep_legacy and not include_missing:
        return None
    return _clone_for_target(unit, selected, keep_legacy=keep_legacy)


# ---------------------------------------------------------------------------
# In-memory split


def _validate_requested_locales(locales: tuple) -> None:
    check_tuple(locales)
    for locale in locales:
        check_str(locale)
        if not locale.strip():
            raise ValueError("target locales cannot contain an empty value")


def _validate_locale_count(locales: tuple | list) -> None:
    if len(locales) > _MAX_SPLIT_TARGET_LOCALES:
        raise ValueError(f"target split supports at most {_MAX_SPLIT_TARGET_LOCALES} locales")


def _document_target_locales(document: BaseStructure) -> tuple[str, ...]:
    _check_instance(document, BaseStructure, "tesra.data.structure.BaseStructure")
    locales: dict[str, None] = dict.fromkeys(value for value in document.target_locales if value)
    if document.target_locale:
        locales.setdefault(document.target_locale, None)
    for unit in document.data.values():
        for locale in _check_data(unit).targets:
            if locale:
                locales.setdefault(locale, None)
    return tuple(locales)


def _select_target(document: BaseStructure, locale: str, *, include_missing: bool) -> BaseStructure:
    _check_instance(document, BaseStructure, "tesra.data.structure.BaseStructure")
    check_str(locale)
    check_bool(include_missing)
    legacy = _legacy_target_locale(document.target_locale, document.target_locales)
    data = {}
    for unit_id, unit in document.data.items():
        check_str(unit_id)
        clone = _decide(_check_data(unit), locale, legacy, include_missing)
        if clone is not None:
            data[unit_id] = clone
    language = _base_language(locale)
    return BaseStructure(
        source_locale=document.source_locale,
        target_locale=locale,
        data=data,
        target_locales=(locale,),
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=language,
        target_languages=(language,),
        extensions=dict(document.extensions),
    )


def select_target(document: BaseStructure, locale: str) -> BaseStructure:
    """The document narrowed to one locale, every unit kept."""
    return _select_target(document, locale, include_missing=True)


def split_targets(
    document: BaseStructure, target_locales: tuple[str, ...] = (), *, include_missing: bool = True
) -> dict[str, BaseStructure]:
    """One document per requested locale (every locale the document knows when empty)."""
    _check_instance(document, BaseStructure, "tesra.data.structure.BaseStructure")
    _validate_requested_locales(target_locales)
    check_bool(include_missing)
    locales = _unique_locales(target_locales or _document_target_locales(document))
    _validate_locale_count(locales)
    return {
        locale: _select_target(document, locale, include_missing=include_missing) for locale in locales
    }


# ---------------------------------------------------------------------------
# Streaming split


class _ClosableIterator(Protocol):
    def close(self) -> None: ...


class _SplitLifetime:
    """Whether a split's spool still exists; shared with its item streams."""

    __slots__ = ("active",)

    def __init__(self) -> None:
        self.active = False


def _raise_if_cancelled(cancellation: Any) -> None:
    if cancellation is not None:
        from tesra.io.atomic import raise_if_cancelled

        raise_if_cancelled(cancellation)


def _streaming_metadata(
    document: StreamingStructure,
    target_locale: str | None,
    items: Iterable[ExtractItem],
    target_locales: tuple,
) -> StreamingStructure:
    _check_instance(document, StreamingStructure, "tesra.data.structure.StreamingStructure")
    _check_optional_str(target_locale)
    language = None if target_locale is None else _base_language(target_locale)
    return StreamingStructure(
        source_locale=document.source_locale,
        target_locale=target_locale,
        items=items,
        target_locales=target_locales,
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=language,
        target_languages=() if language is None else (language,),
        extensions=dict(document.extensions),
    )


def _open_writer(path: str, header: StreamingStructure) -> Any:
    from tesra._tesra_native import TesraWriter

    return TesraWriter(
        path,
        header.source_locale,
        header.target_locale,
        header.target_locales,
        header.format_version,
        header.export_origin,
        header.export_timestamp,
        header.source_language,
        header.target_language,
        header.target_languages,
        header.extensions,
        durable=False,
        spool=True,  # a unit's texts may be of any length here
    )


def _abort_writers(writers: Iterable[Any]) -> None:
    for writer in writers:
        try:
            writer.abort()
        except Exception:  # the error that stopped the spool is the one to report
            pass


def _spool_document(document: StreamingStructure, path: str, cancellation: Any) -> None:
    """Write ``document`` to one spool file.

    Spool files live and die with their private directory, so they are never
    synced; a failure aborts the writer (which removes the unfinished file).
    """
    items = iter(document.items)
    writer = None
    try:
        writer = _open_writer(path, document)
        for item in items:
            _raise_if_cancelled(cancellation)
            unit_id, unit = check_extract_item(item)
            writer.write(unit_id, unit)
        _raise_if_cancelled(cancellation)
        writer.close()
    except BaseException:
        if writer is not None:
            _abort_writers((writer,))
        raise
    finally:
        close_iterator(items)


def _discovering_items(
    items: Iterable[ExtractItem], locales: list[str], cancellation: Any
) -> Iterator[ExtractItem]:
    if type(locales) is not list:
        raise expected_type_error("list", locales)

    def discovered(item: object) -> ExtractItem:
        _raise_if_cancelled(cancellation)
        check_extract_item(item)
        _extend_unique(locales, item[1].targets)  # type: ignore[index]
        _validate_locale_count(locales)
        return item  # type: ignore[return-value]

    return closing_map(items, discovered)


def _spool_items(reader: Any, read_batch: Any, cancellation: Any = None) -> Iterator[ExtractItem]:
    """The units a native spool reader gives batch by batch (``read_batch``);
    the reader is closed when the iteration ends, fails or is abandoned."""
    try:
        while True:
            _raise_if_cancelled(cancellation)
            batch = read_batch()
            if type(batch) is not list:
                raise expected_type_error("list", batch)
            if not batch:
                return
            yield from batch
    finally:
        reader.close()


def _read_spool(path: str) -> Iterator[ExtractItem]:
    """The units of a spool file in file order."""
    from tesra._tesra_native import TesraReader

    reader = TesraReader(path, spool=True)
    return _spool_items(reader, lambda: reader.read_batch(_SPOOL_BATCH_SIZE))


class _LazyTesraItems:
    """The units of one spool file, read afresh on every iteration while the split is open."""

    __slots__ = ("_path", "_active", "_lifetime")

    def __init__(self, path: str, active: set, lifetime: _SplitLifetime) -> None:
        if type(active) is not set:
            raise expected_type_error("set", active)
        _check_instance(lifetime, _SplitLifetime, "tesra.data.targets._SplitLifetime")
        self._path = path
        self._active = active
        self._lifetime = lifetime

    def __iter__(self) -> Iterator[ExtractItem]:
        return self._iter_items()

    def _iter_items(self) -> Iterator[ExtractItem]:
        path = str(self._path)
        lifetime = self._lifetime
        if not lifetime.active:
            raise FileNotFoundError(path)
        extraction = _read_spool(path)
        self._active.add(extraction)
        try:
            while True:
                try:
                    item = next(extraction)
                except StopIteration:
                    item = None
                # A stream whose split closed under it was cut short: ending
                # quietly would pass a truncated document off as complete.
                if not lifetime.active:
                    raise RuntimeError(
                        "streaming target split was closed while its items were being read"
                    )
                if item is None:
                    return
                yield check_extract_item(item)
        finally:
            self._active.discard(extraction)
            extraction.close()


class _NativeTargetItems:
    """The units of the source spool, narrowed to one locale by the native reader."""

    __slots__ = ("_path", "_locale", "_legacy_locale", "_include_missing", "_cancellation")

    def __init__(
        self, path: str, locale: str, legacy_locale: str | None, include_missing: bool, cancellation: Any
    ) -> None:
        self._path = path
        self._locale = check_str(locale)
        self._legacy_locale = _check_optional_str(legacy_locale)
        self._include_missing = check_bool(include_missing)
        self._cancellation = cancellation

    def __iter__(self) -> Iterator[ExtractItem]:
        return self._iter_items()

    def _iter_items(self) -> Iterator[ExtractItem]:
        from tesra._tesra_native import TesraReader

        reader = TesraReader(str(self._path), spool=True)
        yield from _spool_items(reader, lambda: reader.read_target_batch(
            self._locale, self._legacy_locale, self._include_missing, _SPOOL_BATCH_SIZE
        ), self._cancellation)


class StreamingTargetSplit:
    """Cuts a streamed document into one streamed document per target locale.

    Entering spools the stream into a private temporary directory and returns
    an ordered mapping locale -> ``StreamingStructure``, whose items are read
    back lazily from the spool. They work only while the split is open:
    leaving the ``with`` block removes the directory.
    """

    def __init__(
        self,
        document: StreamingStructure,
        target_locales: tuple[str, ...] = (),
        *,
        include_missing: bool = True,
        _cancellation: Any = None,
    ) -> None:
        _check_instance(document, StreamingStructure, "tesra.data.structure.StreamingStructure")
        _validate_requested_locales(target_locales)
        check_bool(include_missing)
        self._document = document
        self._requested_locales = _unique_locales(target_locales)
        self._include_missing = include_missing
        self._cancellation = _cancellation
        self._temporary_directory: PrivateDirectory | None = None
        self._documents: dict[str, StreamingStructure] = {}
        self._source_document: StreamingStructure | None = None
        self._active_iterators: set[_ClosableIterator] = set()
        self._lifetime = _SplitLifetime()
        self._consumed = False
        _validate_locale_count(self._requested_locales)

    def __enter__(self) -> dict[str, StreamingStructure]:
        if self._temporary_directory is not None:
            raise RuntimeError("streaming target split is already open")
        if self._consumed:
            raise RuntimeError("streaming target split cannot be reused")
        self._consumed = True
        from tesra.io.temporaries import PrivateDirectory  # the split's spools only

        self._temporary_directory = PrivateDirectory(_SPLIT_DIRECTORY_PREFIX)
        self._lifetime.active = True
        try:
            self._documents = self._spool(self._temporary_directory.name)
        except BaseException:
            self.close()
            raise
        return self._documents

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        self.close()

    def close(self) -> None:
        """End every item stream and remove the spool directory."""
        self._lifetime.active = False
        active = list(self._active_iterators)
        self._active_iterators.clear()
        self._documents = {}
        self._source_document = None
        directory, self._temporary_directory = self._temporary_directory, None
        failure: BaseException | None = None
        for iterator in active:
            try:
                iterator.close()
            except BaseException as error:  # close the others, then report the first
                failure = failure or error
        if directory is not None:
            directory.cleanup()
        if failure is not None:
            raise failure

    def _source_stream(self) -> StreamingStructure:
        if self._source_document is None:
            raise RuntimeError("streaming target split has no spooled source")
        return self._source_document

    def _lazy(self, path: str, locale: str | None, target_locales: tuple) -> StreamingStructure:
        items = _LazyTesraItems(path, self._active_iterators, self._lifetime)
        return _streaming_metadata(self._document, locale, items, target_locales)

    def _spool(self, directory: str) -> dict[str, StreamingStructure]:
        if 1 <= len(self._requested_locales) <= _MAX_DIRECT_SPLIT_TARGET_LOCALES:
            return self._spool_requested(directory)
        document = self._document
        cancellation = self._cancellation
        locales = list(self._requested_locales)
        _extend_unique(locales, document.target_locales)
        if document.target_locale is not None:
            _extend_unique(locales, (document.target_locale,))
        source_path = os.path.join(directory, "source.tesra")
        source = _streaming_metadata(
            document,
            document.target_locale,
            _discovering_items(document.items, locales, cancellation),
            document.target_locales,
        )
        try:
            _raise_if_cancelled(cancellation)
            _spool_document(source, source_path, cancellation)
        except BaseException:
            # A stream stopped before its first unit was never started, so it
            # has not closed its reader itself.
            close_iterator(document.items)
            raise
        self._source_document = self._lazy(source_path, document.target_locale, document.target_locales)
        selected = self._requested_locales or tuple(locales)
        _validate_locale_count(selected)
        legacy = _legacy_target_locale(document.target_locale, document.target_locales)
        documents = {}
        for position, locale in enumerate(selected):
            path = os.path.join(directory, f"target-{position}.tesra")
            narrowed = _NativeTargetItems(source_path, locale, legacy, self._include_missing, cancellation)
            _raise_if_cancelled(cancellation)
            _spool_document(_streaming_metadata(document, locale, narrowed, (locale,)), path, cancellation)
            documents[locale] = self._lazy(path, locale, (locale,))
        return documents

    def _spool_requested(self, directory: str) -> dict[str, StreamingStructure]:
        document = self._document
        cancellation = self._cancellation
        include_missing = self._include_missing
        legacy = _legacy_target_locale(document.target_locale, document.target_locales)
        items = iter(document.items)
        writers: list[tuple[str, str, Any]] = []
        try:
            for position, locale in enumerate(self._requested_locales):
                path = os.path.join(directory, f"target-{position}.tesra")
                header = _streaming_metadata(document, locale, (), (locale,))
                writers.append((locale, path, _open_writer(path, header)))
            for item in items:
                _raise_if_cancelled(cancellation)
                unit_id, unit = check_extract_item(item)
                for locale, _path, writer in writers:
                    clone = _decide(unit, locale, legacy, include_missing)
                    if clone is not None:
                        writer.write(unit_id, clone)
            for _locale, _path, writer in writers:
                _raise_if_cancelled(cancellation)
                writer.close()
            _raise_if_cancelled(cancellation)
        except BaseException:
            _abort_writers(writer for _locale, _path, writer in writers)
            raise
        finally:
            close_iterator(items)
        return {locale: self._lazy(path, locale, (locale,)) for locale, path, _writer in writers}
