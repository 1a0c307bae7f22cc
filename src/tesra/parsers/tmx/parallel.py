"""TMX extraction with the projection of batches spread over worker threads.

The file is read on the calling thread; batches of raw units, bounded by a
unit count and an estimate of their memory, are projected on a thread pool,
and the results come back in submission order, so the output is exactly
the serial one. A short sample decides, when the worker count is
automatic, whether a pool pays off at all.
"""

from __future__ import annotations

import os
from collections import deque
from collections.abc import Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Protocol, TypeAlias

from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from tesra.data.tag_types import TieData
from tesra.parsers.projection import project_items
from tesra.parsers.tmx.extraction import (
    TmxExtractor,
    check_projection_switches,
    complete_plural_root,
)
from tesra.parsers.tmx.models import TmxParseMode
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy
from tesra.data.targets import close_iterator as _close_iterator

__all__ = ["TmxParallelOptions", "ParallelExtractItem", "extract_tmx_parallel"]

ParallelExtractItem: TypeAlias = tuple[str, Data]

_MAX_WORKERS = 64
_THREAD_NAME_PREFIX = "tesra-tmx-project"
_AUTO_SAMPLE_UNITS = 16
_AUTO_MIN_WORK_PER_UNIT = 1024
_TAG_WORK_WEIGHT = 32


@dataclass(frozen=True, slots=True)
class TmxParallelOptions:
    """Pool and batch settings of the parallel TMX extraction."""

    workers: int = 0
    batch_units: int = 5000
    batch_bytes: int = 16777216
    max_pending_batches: int = 2

    def resolved_workers(self) -> int:
        if self.workers > 0:
            return self.workers
        count = os.cpu_count() or 1
        return max(1, min(count, 4))

    def validate(self) -> None:
        for name in ("workers", "batch_units", "batch_bytes", "max_pending_batches"):
            value = getattr(self, name)
            if type(value) is not int:
                raise expected_type_error("int", value)
        if self.workers < 0:
            raise ValueError("workers must be zero (automatic) or positive")
        if self.workers > _MAX_WORKERS:
            raise ValueError(f"workers must not exceed {_MAX_WORKERS}")
        if self.batch_units < 1:
            raise ValueError("batch_units must be at least 1")
        if self.batch_bytes < 1024:
            raise ValueError("batch_bytes must be at least 1024")
        if self.max_pending_batches < 1:
            raise ValueError("max_pending_batches must be at least 1")


@dataclass(frozen=True, slots=True)
class _ProjectionOptions:
    include_tags: bool
    tag_syntax: TagSyntax
    unsupported_tags: UnsupportedTagPolicy
    runtime_placeholders: bool
    inline_placeholders: bool
    placeholder_syntaxes: tuple | None


class _ClosableIterator(Protocol):
    def __next__(self) -> ParallelExtractItem: ...
    def close(self) -> None: ...


# --- size estimation and batching ---------------------------------------------


def _string_bytes(*values: str | None) -> int:
    total = 0
    for value in values:
        if value is None:
            continue
        if type(value) is not str:
            raise expected_type_error("str or None", value)
        total += value.__sizeof__()
    return total


def _mapping_string_bytes(values: Any) -> int:
    total = 0
    for key, value in values.items():
        if type(key) is not str:
            raise expected_type_error("str", key)
        if type(value) is not str:
            raise expected_type_error("str", value)
        total += key.__sizeof__() + value.__sizeof__()
    return total


def _parts_bytes(parts: list) -> int:
    total = parts.__sizeof__()
    for part in parts:
        kind = type(part)
        if kind is TextPart:
            total += part.__sizeof__() + _string_bytes(part.value)
        elif kind is CodePart:
            total += part.__sizeof__() + _string_bytes(part.ref)
        else:
            raise expected_type_error("TextPart or CodePart", part)
    return total


def _tie_map_bytes(tag_map: Any) -> int:
    total = tag_map.__sizeof__()
    for key, tie in tag_map.items():
        if type(tie) is not TieData:
            raise expected_type_error("tesra.data.tag_types.TieData", tie)
        total += tie.__sizeof__() + _string_bytes(
            key, tie.id, tie.attribute_data, tie.pair_id, tie.original_name, tie.original_text
        )
        total += tie.attributes.__sizeof__() + _mapping_string_bytes(tie.attributes)
    return total


def _tags_bytes(tags: Tags) -> int:
    return (
        tags.__sizeof__()
        + _tie_map_bytes(tags.source_tag_map)
        + _tie_map_bytes(tags.target_tag_map)
        + _parts_bytes(tags.source_parts)
        + _parts_bytes(tags.target_parts)
    )


def _target_tags_bytes(tags: TargetTags) -> int:
    return tags.__sizeof__() + _tie_map_bytes(tags.tag_map) + _parts_bytes(tags.parts)


def _extensions_bytes(extensions: dict) -> int:
    return extensions.__sizeof__() + _mapping_string_bytes(extensions)


def _estimated_item_bytes(item: Any) -> int:
    if type(item) is not tuple or len(item) != 2 or type(item[0]) is not str or type(item[1]) is not Data:
        raise expected_type_error("tuple[str, tesra.data.structure.Data]", item)
    unit_id, unit = item
    total = unit.__sizeof__() + _string_bytes(unit_id, unit.source, unit.target)
    total += _extensions_bytes(unit.extensions)
    total += unit.targets.__sizeof__()
    for locale, target in unit.targets.items():
        if type(target) is not TargetData:
            raise expected_type_error("tesra.data.structure.TargetData", target)
        total += target.__sizeof__() + _string_bytes(locale, target.text)
        total += _extensions_bytes(target.extensions)
        if target.tags is not None:
            total += _target_tags_bytes(target.tags)
    if unit.tags is not None:
        total += _tags_bytes(unit.tags)
    plural = unit.plural
    if plural is not None:
        total += plural.__sizeof__() + _string_bytes(plural.variant)
        total += _extensions_bytes(plural.extensions)
    total += unit.comments.__sizeof__()
    for comment in unit.comments:
        if type(comment) is not Comment:
            raise expected_type_error("tesra.data.structure.Comment", comment)
        total += comment.__sizeof__() + _string_bytes(
            comment.context, comment.timestamp, comment.context_key
        )
        total += _extensions_bytes(comment.extensions)
    for context in (unit.previous_context, unit.next_context):
        if context is None:
            continue
        if type(context) is not AdjacentContext:
            raise expected_type_error("tesra.data.structure.AdjacentContext or None", context)
        total += context.__sizeof__() + _string_bytes(context.unit_id, context.source, context.target)
        total += _extensions_bytes(context.extensions)
    return max(total, 1)


def _iter_batches(items: Iterator[Any], options: Any) -> Iterator[list[ParallelExtractItem]]:
    batch_units = options.batch_units
    batch_bytes = options.batch_bytes
    batch: list[ParallelExtractItem] = []
    retained = 0
    for item in items:
        size = _estimated_item_bytes(item)
        if batch and retained + size > batch_bytes:
            yield batch
            batch, retained = [], 0
        batch.append(item)
        retained += size
        if len(batch) >= batch_units or retained >= batch_bytes:
            yield batch
            batch, retained = [], 0
    if batch:
        yield batch


# --- projection and the decision for a pool -------------------------------------


def _project_stream(items: Iterable[ParallelExtractItem], options: _ProjectionOptions) -> Iterator[ParallelExtractItem]:
    return project_items(
        items,
        include_tags=options.include_tags,
        tag_syntax=options.tag_syntax,
        native_syntax=TagSyntax.TMX_14,
        unsupported_tags=options.unsupported_tags,
        runtime_placeholders=options.runtime_placeholders,
        inline_placeholders=options.inline_placeholders,
        placeholder_syntaxes=options.placeholder_syntaxes,
    )


def _project_batch(batch: list[ParallelExtractItem], options: _ProjectionOptions) -> list[ParallelExtractItem]:
    return list(_project_stream(iter(batch), options))


def _sample_items(items: Iterator[ParallelExtractItem], options: TmxParallelOptions) -> list[ParallelExtractItem]:
    limit = min(_AUTO_SAMPLE_UNITS, options.batch_units)
    sample: list[ParallelExtractItem] = []
    retained = 0
    while len(sample) < limit and retained < options.batch_bytes:
        item = next(items, None)
        if item is None:
            break
        sample.append(item)
        retained += _estimated_item_bytes(item)
    return sample


def _projection_work(item: ParallelExtractItem, options: _ProjectionOptions) -> int:
    if not (options.runtime_placeholders or options.inline_placeholders or options.include_tags):
        return 0
    unit = item[1]
    work = len(unit.source)
    if unit.target is not None:
        work += len(unit.target)
    for target in unit.targets.values():
        if target.text is not None:
            work += len(target.text)
    if options.inline_placeholders or options.include_tags:
        tags = unit.tags
        if tags is not None:
            work += _TAG_WORK_WEIGHT * (
                len(tags.source_tag_map)
                + len(tags.target_tag_map)
                + len(tags.source_parts)
                + len(tags.target_parts)
            )
        for target in unit.targets.values():
            if target.tags is not None:
                work += _TAG_WORK_WEIGHT * (len(target.tags.tag_map) + len(target.tags.parts))
    return work


def _sample_warrants_parallelism(sample: list[ParallelExtractItem], options: _ProjectionOptions) -> bool:
    if not sample:
        return False
    work = sum(_projection_work(item, options) for item in sample)
    return work >= _AUTO_MIN_WORK_PER_UNIT * len(sample)


# --- plural forms completed after their first form was read ---------------------


class _DeferredCompletions:
    """Holds back what a later plural form writes into an earlier unit until
    that unit has been handed out, as the serial reading order has it.

    Serially, a unit is projected and handed to the consumer before the next
    unit is read; read ahead, the next unit would change the earlier one while
    a worker projects it. Every change is made on the calling thread.

    An in-flight plural is known by its object, held here until its unit is
    handed out: an address alone could be taken by a new plural once the
    first one is freed, and that plural would then be taken for in flight.
    """

    __slots__ = ("_in_flight", "_waiting")

    def __init__(self) -> None:
        # id -> the plural itself, which keeps that id from being reused.
        self._in_flight: dict[int, Plural] = {}
        self._waiting: dict[int, list[tuple[Plural, dict, str]]] = {}

    def read(self, items: Iterator[ParallelExtractItem]) -> Iterator[ParallelExtractItem]:
        try:
            for item in items:
                plural = item[1].plural if type(item) is tuple and len(item) == 2 and type(item[1]) is Data else None
                if plural is not None:
                    self._in_flight[id(plural)] = plural
                yield item
        finally:
            _close_iterator(items)

    def complete(self, plural: Plural, extensions: dict, variant: str) -> None:
        key = id(plural)
        if self._in_flight.get(key) is plural:
            self._waiting.setdefault(key, []).append((plural, extensions, variant))
        else:
            _apply_completion(plural, extensions, variant)

    def handed_out(self, raw_plural: Plural | None) -> None:
        if raw_plural is None:
            return
        key = id(raw_plural)
        if self._in_flight.get(key) is not raw_plural:
            return
        del self._in_flight[key]
        for plural, extensions, variant in self._waiting.pop(key, ()):
            _apply_completion(plural, extensions, variant)


_apply_completion = complete_plural_root


def _raw_plural(item: ParallelExtractItem) -> Plural | None:
    return item[1].plural


# --- the run ----------------------------------------------------------------------


def extract_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    selected_target: bool = True,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable | None = None,
) -> Iterator[ParallelExtractItem]:
    """The file's units, projected, in file order; see the module text."""
    check_str(filepath)
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_optional_str(domain)
    if type(mode) is not TmxParseMode:
        raise expected_type_error("tesra.parsers.tmx.models.TmxParseMode", mode)
    if options is not None and type(options) is not TmxParallelOptions:
        raise expected_type_error("tesra.parsers.tmx.parallel.TmxParallelOptions or None", options)
    check_bool(selected_target)
    check_projection_switches(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    return _run(
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        options,
        selected_target,
        (include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes),
    )


def _run(
    filepath: str,
    source_language: str | None,
    target_language: str | None,
    domain: str | None,
    mode: TmxParseMode,
    options: TmxParallelOptions | None,
    selected_target: bool,
    projection: tuple,
) -> Iterator[ParallelExtractItem]:
    options = options if options is not None else TmxParallelOptions()
    options.validate()
    syntaxes = projection[5]
    projection_options = _ProjectionOptions(
        *projection[:5], tuple(syntaxes) if syntaxes is not None else None
    )
    parse_header = not source_language or not target_language
    extractor = TmxExtractor(
        filepath,
        source_language,
        target_language if selected_target else None,
        domain,
        parse_header,
        mode,
    )
    completions = _DeferredCompletions()
    extractor._plural_completion = completions.complete
    raw = extractor._extract()
    pending: deque[tuple[Future, list[Plural | None]]] = deque()
    pool: ThreadPoolExecutor | None = None
    try:
        workers = options.resolved_workers()
        if workers == 1 or options.max_pending_batches == 1:
            yield from _serial(raw, projection_options, completions)
            return
        ordered = completions.read(raw)
        sample = _sample_items(ordered, options)
        ordered = _chain(sample, ordered)
        if options.workers == 0 and not _sample_warrants_parallelism(sample, projection_options):
            yield from _serial(ordered, projection_options, completions)
            return
        pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix=_THREAD_NAME_PREFIX)
        for batch in _iter_batches(ordered, options):
            plurals = [_raw_plural(item) for item in batch]
            pending.append((pool.submit(_project_batch, batch, projection_options), plurals))
            if len(pending) >= options.max_pending_batches:
                yield from _take_oldest(pending, completions)
        while pending:
            yield from _take_oldest(pending, completions)
    finally:
        _cleanup(raw, extractor, pending, pool)


def _chain(sample: list[ParallelExtractItem], rest: Iterator[ParallelExtractItem]) -> Iterator[ParallelExtractItem]:
    try:
        yield from sample
        yield from rest
    finally:
        _close_iterator(rest)


def _serial(
    items: Iterator[ParallelExtractItem], options: _ProjectionOptions, completions: _DeferredCompletions
) -> Iterator[ParallelExtractItem]:
    # The raw unit behind each projected one: projection is one to one and
    # lazy, so it is the one read last.
    last: list[ParallelExtractItem | None] = [None]

    def remember(source: Iterator[ParallelExtractItem]) -> Iterator[ParallelExtractItem]:
        try:
            for item in source:
                last[0] = item
                yield item
        finally:
            _close_iterator(source)

    projected = _project_stream(remember(items), options)
    try:
        for pair in projected:
            raw = last[0]
            yield pair
            if raw is not None:
                completions.handed_out(_raw_plural(raw))
    finally:
        _close_iterator(projected)


def _take_oldest(
    pending: deque[tuple[Future, list[Plural | None]]], completions: _DeferredCompletions
) -> Iterator[ParallelExtractItem]:
    future, plurals = pending.popleft()
    result = future.result()
    for pair, plural in zip(result, plurals):
        yield pair
        completions.handed_out(plural)


def _cleanup(
    raw: Iterator[ParallelExtractItem],
    extractor: TmxExtractor,
    pending: deque[tuple[Future, list[Plural | None]]],
    pool: ThreadPoolExecutor | None,
) -> None:
    steps = [
        lambda: _close_iterator(raw),
        extractor.close,
        lambda: [future.cancel() for future, _ in pending],
        (lambda: pool.shutdown(wait=True, cancel_futures=True)) if pool is not None else None,
    ]
    error: BaseException | None = None
    for step in steps:
        if step is None:
            continue
        try:
            step()
        except BaseException as exc:  # every step runs; the last failure wins
            error = exc
    pending.clear()
    if error is not None:
        raise error
