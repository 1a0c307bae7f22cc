"""The translation-memory handle: its pools and the event loop they live on,
argument checks, and the public operations.

The work behind the operations lives by concern in the modules beside this
one, whose methods the handle inherits: ``maintenance`` (schema setup and the
placeholder reindex), ``load`` (partitions, staging and the bulk load),
``match_passes`` (the match passes), ``export`` (units read back) and
``stream`` (``TranslationMemoryStream``). Their module-level names that the
rest of the package and its callers know from here are bound here too.
"""

from __future__ import annotations

import asyncio
from collections.abc import Coroutine, Iterable
from typing import Any, TypeVar

import psycopg

from tesra.core.checks import check_bool, check_str, expected_type_error, type_label
from tesra.core.logger import logger
from tesra.data.structure import BaseStructure, Data, StreamingStructure, Tags
from tesra.db.pools import WriterReaderPool
# The helpers of the concern modules keep their names here as well.
from tesra.db.export import (  # noqa: F401
    ExportOperations,
    _allocate_multilingual_key,
    _check_fetch_rows,
    _language_of,
    _multilingual_data,
    _source_tags,
    _target_tags,
)
from tesra.db.load import (  # noqa: F401
    _ANALYZE_TABLE,
    _COMMENTS,
    _COMPACT_JSON_ENCODER,
    _COPY_COMMENTS,
    _COPY_PARTS,
    _COPY_TAGS,
    _COPY_UNITS,
    _CREATE_PARTITION,
    _DEFAULT_LOAD_BATCH_BYTES,
    _DEFAULT_LOAD_BATCH_SIZE,
    _MERGE_STATEMENTS,
    _PARTS,
    _TABLE_ROWS,
    _TAGS,
    _TRUNCATE_STAGING,
    _UNITS,
    _UPSERT_PARTITION_META,
    LoadOperations,
    _analyze,
    _comment_row_bytes,
    _deduplicate_batch,
    _integer_bytes,
    _iter_load_batches,
    _json_bytes,
    _part_row_bytes,
    _serialized_unit_bytes,
    _StagedTable,
    _table_rows,
    _tag_row_bytes,
    _text_bytes,
    _unit_row_bytes,
)
from tesra.db.locales import canonical_locale, query_text
from tesra.db.maintenance import (  # noqa: F401
    _DEFAULT_REINDEX_BATCH_BYTES,
    _DEFAULT_REINDEX_BATCH_SIZE,
    _FETCH_PLACEHOLDER_REINDEX_BATCH,
    _FETCH_PLACEHOLDER_REINDEX_SOURCES,
    _MAX_REINDEX_SOURCE_BYTES,
    _SELECT_PARTITIONED,
    _SELECT_SCHEMA_VERSION,
    _UPDATE_PLACEHOLDER_REINDEX_BATCH,
    _UPSERT_NEW_SCHEMA_META,
    _UPSERT_SCHEMA_VERSION,
    SchemaOperations,
    _bounded_reindex_keys,
    _canonicalize_reindex_batch,
    _parse_version,
)
from tesra.db.match_passes import (  # noqa: F401
    _DEFAULT_MATCH_LIMIT,
    _DEFAULT_MATCH_THRESHOLD,
    _SET_TRIGRAM_THRESHOLD,
    MatchOperations,
    _BoundedMatchResults,
    _candidate_match_limit,
    _check_match_bounds,
    _check_threshold,
    _match_input,
    _match_page_size,
    _MatchCandidateRow,
)
from tesra.db.matching import TagSignature
from tesra.db.models import LoadStats, MatchInput
from tesra.db.runner import LoopThread, refuse_in_running_loop
from tesra.db.stream import TranslationMemoryStream, _AsyncContext  # noqa: F401
from tesra.types.match import MatchResult

__all__ = ["TranslationMemory", "TranslationMemoryStream"]

T = TypeVar("T")


def _check_count(value: object) -> int:
    if type(value) is bool or not isinstance(value, int):
        raise expected_type_error("int", value)
    return value


def _check_document(document: object) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise expected_type_error(
            f"{type_label(BaseStructure)} or {type_label(StreamingStructure)}", document
        )


class TranslationMemory(SchemaOperations, LoadOperations, MatchOperations, ExportOperations):
    """A translation memory: its pools, the pipeline flag and the layout.

    The pools belong to the event loop that opened them. Coroutines awaited
    on another loop, and the blocking ``_sync`` methods, are run on that loop
    (a handle from ``connect_sync`` keeps one in a thread of its own).
    """

    __slots__ = ("_pools", "_pipeline", "_partitioned", "_loop", "_loop_thread")

    def __init__(self, pools: WriterReaderPool, pipeline: bool) -> None:
        if type(pools) is not WriterReaderPool:
            raise expected_type_error(type_label(WriterReaderPool), pools)
        check_bool(pipeline)
        self._pools = pools
        self._pipeline = pipeline
        self._partitioned = True
        self._loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread: LoopThread | None = None

    # -- the loop the pools live on --

    def _bind_loop(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop

    def _own_loop(self, runner: LoopThread) -> None:
        self._loop = runner.loop
        self._loop_thread = runner

    def _release_loop(self) -> None:
        runner = self._loop_thread
        self._loop = None
        self._loop_thread = None
        if runner is not None:
            runner.stop()

    async def _on_own_loop(self, coro: Coroutine[Any, Any, T]) -> T:
        loop = self._loop
        if loop is None or loop is asyncio.get_running_loop():
            return await _values_checked(coro)
        if loop.is_running():
            return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(_values_checked(coro), loop))
        coro.close()
        raise RuntimeError(_DEAD_LOOP)

    def _run_sync(self, coro: Coroutine[Any, Any, T], name: str) -> T:
        refuse_in_running_loop(coro, name)
        runner = self._loop_thread
        if runner is not None:
            return runner.run(_values_checked(coro))
        loop = self._loop
        if loop is None:
            return asyncio.run(_values_checked(coro))
        if loop.is_running():
            future = asyncio.run_coroutine_threadsafe(_values_checked(coro), loop)
            return future.result()
        coro.close()
        raise RuntimeError(_DEAD_LOOP)

    # -- lifecycle --

    async def __aenter__(self) -> TranslationMemory:
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        await self.close()

    def setup(self, partitioned: bool = True) -> Coroutine[Any, Any, None]:
        """Create the schema, or check and migrate an existing one."""
        check_bool(partitioned)
        return self._on_own_loop(self._setup(partitioned))

    def setup_sync(self, partitioned: bool = True) -> None:
        check_bool(partitioned)
        self._run_sync(self._setup(partitioned), "setup_sync")

    def reindex_placeholders(
        self, *, batch_size: int = _DEFAULT_REINDEX_BATCH_SIZE, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> Coroutine[Any, Any, int]:
        """Recompute the stale match keys in bounded batches; gives how many."""
        _check_count(batch_size)
        _check_count(max_batch_bytes)
        return self._on_own_loop(self._reindex_placeholders(batch_size, max_batch_bytes))

    def reindex_placeholders_sync(
        self, *, batch_size: int = _DEFAULT_REINDEX_BATCH_SIZE, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> int:
        _check_count(batch_size)
        _check_count(max_batch_bytes)
        return self._run_sync(
            self._reindex_placeholders(batch_size, max_batch_bytes), "reindex_placeholders_sync"
        )

    def load(
        self,
        document: BaseStructure | StreamingStructure,
        *,
        batch_size: int = _DEFAULT_LOAD_BATCH_SIZE,
        max_batch_bytes: int = _DEFAULT_LOAD_BATCH_BYTES,
        project: str = "",
        domain: str = "",
        progress: bool = True,
    ) -> Coroutine[Any, Any, LoadStats]:
        """Load a document's units in batches, in one transaction."""
        _check_load_args(document, batch_size, max_batch_bytes, project, domain, progress)
        return self._on_own_loop(
            self._load(document, batch_size, max_batch_bytes, project, domain, progress)
        )

    def load_sync(
        self,
        document: BaseStructure | StreamingStructure,
        *,
        batch_size: int = _DEFAULT_LOAD_BATCH_SIZE,
        max_batch_bytes: int = _DEFAULT_LOAD_BATCH_BYTES,
        project: str = "",
        domain: str = "",
        progress: bool = True,
    ) -> LoadStats:
        _check_load_args(document, batch_size, max_batch_bytes, project, domain, progress)
        return self._run_sync(
            self._load(document, batch_size, max_batch_bytes, project, domain, progress), "load_sync"
        )

    # -- matching --

    def match(
        self,
        *,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str = "",
        next_source: str = "",
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        source_tags: Tags | None = None,
        tag_signature: TagSignature | None = None,
        require_tags: bool = False,
    ) -> Coroutine[Any, Any, list[MatchResult]]:
        """Up to ``limit`` scored matches of one source: in-context, exact,
        then fuzzy (trigram similarity of at least ``threshold``)."""
        return self._on_own_loop(
            self._checked_match(
                source, source_locale, target_locale, previous_source, next_source, limit, threshold,
                source_tags, tag_signature, require_tags,
            )
        )

    def match_sync(
        self,
        *,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str = "",
        next_source: str = "",
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        source_tags: Tags | None = None,
        tag_signature: TagSignature | None = None,
        require_tags: bool = False,
    ) -> list[MatchResult]:
        return self._run_sync(
            self._checked_match(
                source, source_locale, target_locale, previous_source, next_source, limit, threshold,
                source_tags, tag_signature, require_tags,
            ),
            "match_sync",
        )

    def _checked_match(self, *args: Any) -> Coroutine[Any, Any, list[MatchResult]]:
        """The lookup's coroutine, its arguments' types checked at the call."""
        args = _check_match_args(*args)
        return self._match(*args)

    def match_batch(
        self,
        inputs: Iterable[MatchInput],
        *,
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        progress: bool = True,
    ) -> Coroutine[Any, Any, list[list[MatchResult]]]:
        """One result list per input, in input order; on one pipelined
        connection when the memory was connected with pipeline mode."""
        threshold = _check_batch_args(limit, threshold, progress)
        return self._on_own_loop(self._match_batch(inputs, limit, threshold, progress))

    def match_batch_sync(
        self,
        inputs: Iterable[MatchInput],
        *,
        limit: int = _DEFAULT_MATCH_LIMIT,
        threshold: float = _DEFAULT_MATCH_THRESHOLD,
        progress: bool = True,
    ) -> list[list[MatchResult]]:
        threshold = _check_batch_args(limit, threshold, progress)
        return self._run_sync(self._match_batch(inputs, limit, threshold, progress), "match_batch_sync")

    # -- reading units back --

    def unit(
        self, unit_key: str, *, source_locale: str = "", target_locale: str = "", include_tags: bool = True
    ) -> Coroutine[Any, Any, Data]:
        """The newest stored unit of a key (an empty locale matches any)."""
        unit_key, source_locale, target_locale = _check_unit_args(unit_key, source_locale, target_locale, include_tags)
        return self._on_own_loop(self._unit(unit_key, source_locale, target_locale, include_tags))

    def unit_sync(
        self, unit_key: str, *, source_locale: str = "", target_locale: str = "", include_tags: bool = True
    ) -> Data:
        unit_key, source_locale, target_locale = _check_unit_args(unit_key, source_locale, target_locale, include_tags)
        return self._run_sync(self._unit(unit_key, source_locale, target_locale, include_tags), "unit_sync")

    def to_document(
        self, *, source_locale: str, target_locale: str, include_tags: bool = True
    ) -> Coroutine[Any, Any, BaseStructure]:
        """Every stored unit of a locale pair, as one document."""
        _, source_locale, target_locale = _check_unit_args("", source_locale, target_locale, include_tags)
        return self._on_own_loop(self._to_document(source_locale, target_locale, include_tags))

    def to_document_sync(self, *, source_locale: str, target_locale: str, include_tags: bool = True) -> BaseStructure:
        _, source_locale, target_locale = _check_unit_args("", source_locale, target_locale, include_tags)
        return self._run_sync(self._to_document(source_locale, target_locale, include_tags), "to_document_sync")

    def to_multilingual_document(
        self, *, source_locale: str, target_locales: Iterable[str] = (), include_tags: bool = True
    ) -> Coroutine[Any, Any, BaseStructure]:
        """Every stored unit of a source locale (or of some target locales),
        the rows of one unit merged into one unit with a target per locale."""
        _, source_locale, _ = _check_unit_args("", source_locale, "", include_tags)
        return self._on_own_loop(self._to_multilingual_document(source_locale, target_locales, include_tags))

    def to_multilingual_document_sync(
        self, *, source_locale: str, target_locales: Iterable[str] = (), include_tags: bool = True
    ) -> BaseStructure:
        _, source_locale, _ = _check_unit_args("", source_locale, "", include_tags)
        return self._run_sync(
            self._to_multilingual_document(source_locale, target_locales, include_tags),
            "to_multilingual_document_sync",
        )

    def stream(
        self, *, source_locale: str, target_locale: str, include_tags: bool = True, batch_size: int = 1000
    ) -> TranslationMemoryStream:
        """The stored units of a locale pair, read batch by batch."""
        _, source_locale, target_locale = _check_unit_args("", source_locale, target_locale, include_tags)
        _check_count(batch_size)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        return TranslationMemoryStream(
            self,
            source_locale=source_locale,
            target_locale=target_locale,
            include_tags=include_tags,
            batch_size=batch_size,
        )

    async def close(self) -> None:
        """Close the pools; the handle cannot be reopened."""
        try:
            await self._on_own_loop(self._close())
        finally:
            if self._loop_thread is not None:
                self._release_loop()

    def close_sync(self) -> None:
        coro = self._close()
        # Refused inside a running loop, the handle stays usable: its loop
        # thread is stopped only once a close has run on it.
        refuse_in_running_loop(coro, "close_sync")
        try:
            self._run_sync(coro, "close_sync")
        finally:
            if self._loop_thread is not None:
                self._release_loop()

    async def _close(self) -> None:
        logger.info("Closing database connection pools")
        await self._pools.close()


async def _values_checked(coro: Coroutine[Any, Any, T]) -> T:
    """``coro``'s result; a value the server refuses (a number out of range,
    text it cannot hold) is the caller's bad content: a ``ValueError``."""
    try:
        return await coro
    except psycopg.DataError as error:
        raise ValueError(f"the translation memory refused a value: {error}") from error


_DEAD_LOOP = (
    "this translation memory was opened on an event loop that is no longer running; "
    "open it with connect_sync() for blocking use, or use it on the loop that opened it"
)


def _check_load_args(
    document: object, batch_size: object, max_batch_bytes: object, project: object, domain: object, progress: object
) -> None:
    _check_document(document)
    _check_count(batch_size)
    _check_count(max_batch_bytes)
    check_str(project)
    check_str(domain)
    check_bool(progress)


def _check_match_args(
    source: object,
    source_locale: object,
    target_locale: object,
    previous_source: object,
    next_source: object,
    limit: object,
    threshold: object,
    source_tags: object,
    tag_signature: object,
    require_tags: object,
) -> tuple[Any, ...]:
    """The arguments of a lookup: the locales in their stored spelling, the
    threshold as a float."""
    for text in (source, source_locale, target_locale, previous_source, next_source):
        check_str(text)
    source = query_text(source, "source")
    source_locale = canonical_locale(query_text(source_locale, "source_locale"))
    target_locale = canonical_locale(query_text(target_locale, "target_locale"))
    previous_source = query_text(previous_source, "previous_source")
    next_source = query_text(next_source, "next_source")
    _check_count(limit)
    threshold = _check_threshold(threshold)
    if source_tags is not None and type(source_tags) is not Tags:
        raise expected_type_error(f"{type_label(Tags)} or None", source_tags)
    if tag_signature is not None and type(tag_signature) is not tuple:
        raise expected_type_error("tuple or None", tag_signature)
    check_bool(require_tags)
    return (
        source, source_locale, target_locale, previous_source, next_source, limit, threshold,
        source_tags, tag_signature, require_tags,
    )


def _check_batch_args(limit: object, threshold: object, progress: object) -> float:
    _check_count(limit)
    threshold = _check_threshold(threshold)
    check_bool(progress)
    return threshold


def _check_unit_args(
    unit_key: object, source_locale: object, target_locale: object, include_tags: object
) -> tuple[str, str, str]:
    """The key and the locales of a read, the locales in their stored spelling."""
    check_str(unit_key)
    check_str(source_locale)
    check_str(target_locale)
    check_bool(include_tags)
    return (
        query_text(unit_key, "unit_key"),
        canonical_locale(query_text(source_locale, "source_locale")),
        canonical_locale(query_text(target_locale, "target_locale")),
    )
