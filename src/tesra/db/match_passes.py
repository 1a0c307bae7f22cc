"""The match passes of a translation memory: in-context, exact and fuzzy
candidates read page by page, scored, and kept by a bounded collector.

``MatchOperations`` holds the work behind ``TranslationMemory.match`` and
``match_batch``; the handle (``tesra.db.operations``) inherits it.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable
from datetime import datetime
from typing import Any

from psycopg.rows import class_row
from tqdm import tqdm

from tesra.core.checks import expected_type_error
from tesra.core.logger import logger
from tesra.core.records import record
from tesra.data.structure import Tags
from tesra.db.pools import WriterReaderPool
from tesra.db.locales import canonical_locale, query_text
from tesra.db.matching import (
    TagSignature,
    _result_order,
    match_key,
    rows_to_match_results,
    tag_rows_signature,
    tags_signature_from_tags,
)
from tesra.db.models import MatchInput
from tesra.db.queries import FETCH_TAG_SIGNATURES_QUERY, FUZZY_MATCH_QUERY, ICE_MATCH_QUERY, MATCH_QUERY
from tesra.types.match import MatchResult

__all__ = ["MatchOperations"]

_DEFAULT_MATCH_LIMIT = 5
_DEFAULT_MATCH_THRESHOLD = 0.5


@record
class _MatchCandidateRow:
    """A match candidate row with the keys its page was ordered by."""

    id: str
    unit_key: str
    source_text: str
    target_text: str
    status: str
    previous_source: str
    next_source: str
    score: float
    kind: str
    source_match_text: str = ""
    placeholder_signature: str = ""
    page_usage_count: int = 0
    page_updated_at: datetime | None = None


def _candidate_match_limit(limit: int) -> int:
    return limit + min(max(3 * limit, 16), 1000)


def _match_page_size(limit: int) -> int:
    return min(_candidate_match_limit(limit), 512)


class _BoundedMatchResults:
    """The results of one lookup: up to ``limit`` applicable ones, and a
    bounded fallback of the others for the places left over."""

    __slots__ = ("_limit", "_fallback_limit", "_safe", "_fallback")

    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._fallback_limit = _candidate_match_limit(limit)
        self._safe: list[MatchResult] = []
        self._fallback: list[MatchResult] = []

    @property
    def full(self) -> bool:
        return len(self._safe) >= self._limit

    def add(self, results: Iterable[MatchResult]) -> None:
        for result in results:
            if result.can_apply:
                if len(self._safe) < self._limit:
                    self._safe.append(result)
            elif len(self._fallback) < self._fallback_limit:
                self._fallback.append(result)

    def finish(self) -> list[MatchResult]:
        ordered = sorted(self._safe + self._fallback, key=_result_order, reverse=True)
        return ordered[: self._limit]


def _check_threshold(value: object) -> float:
    if type(value) is bool or not isinstance(value, int | float):
        raise expected_type_error("float", value)
    return float(value)


def _check_match_bounds(limit: int, threshold: float) -> None:
    if limit < 1:
        raise ValueError("limit must be at least 1")
    # Written so that NaN fails too.
    if not 0.0 <= threshold <= 1.0:
        raise ValueError("threshold must be between 0.0 and 1.0")


def _required_match_value(item: dict, key: str) -> str:
    value = item.get(key)
    if type(value) is str or isinstance(value, str):
        return value
    raise ValueError(f"match input is missing '{key}'")


def _optional_match_value(item: dict, key: str) -> str:
    value = item.get(key, "")
    if type(value) is str or isinstance(value, str):
        return value
    raise TypeError(f"match input {key!r}: " + str(expected_type_error("str", value)))


_SET_TRIGRAM_THRESHOLD = "SELECT set_config('pg_trgm.similarity_threshold', %s, true)"


def _match_input(item: dict) -> tuple[str, str, str, str, str]:
    return (
        query_text(_required_match_value(item, "source"), "match input 'source'"),
        canonical_locale(query_text(_required_match_value(item, "source_locale"), "match input 'source_locale'")),
        canonical_locale(query_text(_required_match_value(item, "target_locale"), "match input 'target_locale'")),
        query_text(_optional_match_value(item, "previous_source"), "match input 'previous_source'"),
        query_text(_optional_match_value(item, "next_source"), "match input 'next_source'"),
    )


class MatchOperations:
    """The match passes, as methods of the memory handle."""

    __slots__ = ()

    _pools: WriterReaderPool
    _pipeline: bool

    async def _match(
        self,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str,
        next_source: str,
        limit: int,
        threshold: float,
        source_tags: Tags | None,
        tag_signature: TagSignature | None,
        require_tags: bool,
    ) -> list[MatchResult]:
        _check_match_bounds(limit, threshold)
        if tag_signature:
            signature = tag_signature
        elif source_tags is not None:
            signature = tags_signature_from_tags(source_tags)
        else:
            signature = ()
        require_context = bool(previous_source) or bool(next_source)
        logger.debug(
            "Matching source_locale=%s target_locale=%s limit=%d threshold=%.2f",
            source_locale,
            target_locale,
            limit,
            threshold,
        )
        async with self._pools.reader.connection() as conn:
            results = await self._match_results_on_connection(
                conn, source, source_locale, target_locale, previous_source, next_source, limit,
                threshold, require_context, require_tags, signature,
            )
        logger.debug("Match returned %d results", len(results))
        return results

    async def _match_results_on_connection(
        self,
        conn: Any,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str,
        next_source: str,
        limit: int,
        threshold: float,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> list[MatchResult]:
        match_text, signature = match_key(source)
        page_size = _match_page_size(limit)
        retained = _BoundedMatchResults(limit)
        async with conn.cursor() as cur:
            await cur.execute(_SET_TRIGRAM_THRESHOLD, (repr(float(threshold)),))
        scan = (
            conn, retained, page_size, source, source_locale, previous_source, next_source,
            require_context, require_tags, source_tag_signature,
        )
        if require_context:
            await self._scan_exact_match_pages(
                conn,
                (match_text, match_text, signature, source_locale, target_locale, previous_source, next_source),
                ICE_MATCH_QUERY,
                *scan[1:],
            )
        if not retained.full:
            await self._scan_exact_match_pages(
                conn,
                (
                    match_text, match_text, signature, source_locale, target_locale,
                    previous_source, next_source, require_context,
                ),
                MATCH_QUERY,
                *scan[1:],
            )
        after: tuple[Any, ...] = (None, None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(
                conn,
                FUZZY_MATCH_QUERY,
                (match_text, match_text, signature, source_locale, target_locale, threshold, *after, page_size),
            )
            if not rows:
                break
            await self._retain_match_page(conn, retained, rows, *scan[3:])
            if retained.full or len(rows) < page_size:
                break
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database fuzzy-match page is missing its ordering timestamp")
            after = (last.score, last.page_usage_count, last.page_updated_at, last.id)
        return retained.finish()

    async def _scan_exact_match_pages(
        self,
        conn: Any,
        query_params: tuple[Any, ...],
        query: str,
        retained: _BoundedMatchResults,
        page_size: int,
        source: str,
        source_locale: str,
        previous_source: str,
        next_source: str,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> None:
        after: tuple[Any, ...] = (None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(conn, query, (*query_params, *after, page_size))
            if not rows:
                return
            await self._retain_match_page(
                conn, retained, rows, source, source_locale, previous_source, next_source,
                require_context, require_tags, source_tag_signature,
            )
            if retained.full or len(rows) < page_size:
                return
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database exact-match page is missing its ordering timestamp")
            after = (last.page_usage_count, last.page_updated_at, last.id)

    async def _fetch_match_page(self, conn: Any, query: str, params: tuple[Any, ...]) -> list[_MatchCandidateRow]:
        async with conn.cursor(row_factory=class_row(_MatchCandidateRow)) as cur:
            await cur.execute(query, params, prepare=True)
            return await cur.fetchall()

    async def _retain_match_page(
        self,
        conn: Any,
        retained: _BoundedMatchResults,
        rows: list[_MatchCandidateRow],
        source: str,
        source_locale: str,
        previous_source: str,
        next_source: str,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> None:
        if require_tags:
            candidate_signatures = await self._candidate_tag_signatures_on_connection(rows, source_locale, conn)
        else:
            candidate_signatures = {}
        retained.add(
            rows_to_match_results(
                rows, source, previous_source, next_source, require_context, require_tags,
                source_tag_signature, candidate_signatures,
            )
        )

    async def _candidate_tag_signatures(self, rows: Iterable[Any], source_locale: str) -> dict[str, TagSignature]:
        async with self._pools.reader.connection() as conn:
            return await self._candidate_tag_signatures_on_connection(rows, source_locale, conn)

    async def _candidate_tag_signatures_on_connection(
        self, rows: Iterable[Any], source_locale: str, conn: Any
    ) -> dict[str, TagSignature]:
        pairs: dict[str, list[tuple[str, str]]] = {}
        for row in rows:
            pairs.setdefault(row.id, [])
        async with conn.cursor() as cur:
            await cur.execute(FETCH_TAG_SIGNATURES_QUERY, (list(pairs), source_locale))
            for unit_id, tag_type, pair_id in await cur.fetchall():
                pairs.setdefault(str(unit_id), []).append((str(tag_type), str(pair_id)))
        return {unit_id: tag_rows_signature(found) for unit_id, found in pairs.items()}

    async def _match_batch(
        self, inputs: Iterable[MatchInput], limit: int, threshold: float, progress: bool
    ) -> list[list[MatchResult]]:
        _check_match_bounds(limit, threshold)
        results: list[list[MatchResult]] = []
        input_iterator = iter(inputs)
        hinted_total = operator.length_hint(input_iterator)
        total = hinted_total if hinted_total > 0 else None
        logger.debug("Running batch match%s", f" for {hinted_total} queries" if total else "")
        if not self._pipeline:
            with tqdm(input_iterator, total=total, desc="Matching", unit="queries", disable=not progress) as bar:
                for item in bar:
                    if not isinstance(item, dict):
                        raise expected_type_error("dict", item)
                    results.append(await self._match_from_input(item, limit, threshold))
            return results
        async with self._pools.reader.connection() as conn, conn.pipeline():
            with tqdm(input_iterator, total=total, desc="Matching", unit="queries", disable=not progress) as bar:
                for item in bar:
                    if not isinstance(item, dict):
                        raise expected_type_error("dict", item)
                    results.append(await self._match_from_input_on_connection(conn, item, limit, threshold))
        return results

    async def _match_from_input(self, item: dict, limit: int, threshold: float) -> list[MatchResult]:
        source, source_locale, target_locale, previous_source, next_source = _match_input(item)
        return await self._match(
            source, source_locale, target_locale, previous_source, next_source, limit, threshold, None, None, False
        )

    async def _match_from_input_on_connection(
        self, conn: Any, item: dict, limit: int, threshold: float
    ) -> list[MatchResult]:
        source, source_locale, target_locale, previous_source, next_source = _match_input(item)
        return await self._match_results_on_connection(
            conn, source, source_locale, target_locale, previous_source, next_source, limit, threshold,
            bool(previous_source) or bool(next_source), False, (),
        )
