"""Streaming a translation memory: the units of a locale pair read batch by
batch over a named server-side cursor on one reader connection."""

from __future__ import annotations

import asyncio
import weakref
from collections import deque
from collections.abc import Coroutine
from typing import Any, Protocol, TypeVar

from psycopg.rows import class_row

from tesra.data.structure import Data
from tesra.db.models import UnitFetchRow
from tesra.db.pools import WriterReaderPool
from tesra.db.queries import FETCH_UNITS_QUERY
from tesra.db.serialization import deserialize_unit

__all__ = ["TranslationMemoryStream"]

_T = TypeVar("_T")
_T_co = TypeVar("_T_co", covariant=True)


class _AsyncContext(Protocol[_T_co]):
    """An object usable in ``async with`` that gives a ``_T_co``."""

    async def __aenter__(self) -> _T_co: ...

    async def __aexit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> Any: ...


_STREAM_CURSOR = "tesra_stream"


class _UnitCursor(Protocol):
    async def execute(self, query: str, params: tuple[str, str]) -> Any: ...

    def __aiter__(self) -> _UnitCursor: ...

    async def __anext__(self) -> UnitFetchRow: ...


class _UnitConnection(Protocol):
    def cursor(self, *, name: str, row_factory: Any) -> _AsyncContext[_UnitCursor]: ...


class _Memory(Protocol):
    """What a stream takes of the ``TranslationMemory`` that opened it."""

    _pools: WriterReaderPool

    async def _on_own_loop(self, coro: Coroutine[Any, Any, _T]) -> _T: ...

    async def _children_for_units(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any = None
    ) -> list[Any]: ...


async def _release_stream(cursor_context: Any, connection_context: Any) -> None:
    try:
        if cursor_context is not None:
            await cursor_context.__aexit__(None, None, None)
    finally:
        if connection_context is not None:
            await connection_context.__aexit__(None, None, None)


def _release_dropped_stream(loop: asyncio.AbstractEventLoop, cursor_context: Any, connection_context: Any) -> None:
    """Give back what a stream that was dropped unclosed still holds: its
    cursor, its transaction and its reader connection."""
    if loop.is_closed():
        return
    try:
        loop.call_soon_threadsafe(
            lambda: loop.create_task(_release_stream(cursor_context, connection_context))
        )
    except RuntimeError:  # the loop closed meanwhile
        pass


class TranslationMemoryStream:
    """The stored units of one locale pair, as (unit key, ``Data``) pairs,
    read in batches over a server-side cursor on one reader connection."""

    __slots__ = (
        "_memory",
        "_source_locale",
        "_target_locale",
        "_include_tags",
        "_batch_size",
        "_connection_context",
        "_connection",
        "_cursor_context",
        "_cursor",
        "_pending",
        "_closed",
        "_finalizer",
        "__weakref__",
    )

    def __init__(
        self,
        memory: _Memory,
        *,
        source_locale: str,
        target_locale: str,
        include_tags: bool,
        batch_size: int,
    ) -> None:
        self._memory = memory
        self._source_locale = source_locale
        self._target_locale = target_locale
        self._include_tags = include_tags
        self._batch_size = batch_size
        self._connection_context: Any = None
        self._connection: Any = None
        self._cursor_context: Any = None
        self._cursor: Any = None
        self._pending: deque[tuple[str, Data]] = deque()
        self._closed = False
        self._finalizer: weakref.finalize | None = None

    def __aiter__(self) -> TranslationMemoryStream:
        return self

    async def __aenter__(self) -> TranslationMemoryStream:
        return self

    async def __aexit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        await self.aclose()

    async def __anext__(self) -> tuple[str, Data]:
        if self._closed:
            raise StopAsyncIteration
        if self._pending:
            return self._pending.popleft()
        return await self._memory._on_own_loop(self._next_batch())

    async def aclose(self) -> None:
        if self._closed:
            return
        self._closed = True
        if self._finalizer is not None:
            self._finalizer.detach()
            self._finalizer = None
        cursor_context, connection_context = self._cursor_context, self._connection_context
        self._cursor_context = self._connection_context = None
        self._connection = self._cursor = None
        if cursor_context is not None or connection_context is not None:
            await self._memory._on_own_loop(_release_stream(cursor_context, connection_context))

    async def _initialize(self) -> None:
        if self._cursor is not None:
            return
        connection_context = self._memory._pools.reader.connection()
        self._connection_context = connection_context
        try:
            self._connection = await connection_context.__aenter__()
        except BaseException:
            self._connection_context = None  # nothing was taken
            raise
        self._watch(None, connection_context)
        cursor_context = self._connection.cursor(name=_STREAM_CURSOR, row_factory=class_row(UnitFetchRow))
        self._cursor_context = cursor_context
        self._cursor = await cursor_context.__aenter__()
        self._watch(cursor_context, connection_context)
        await self._cursor.execute(FETCH_UNITS_QUERY, (self._source_locale, self._target_locale))

    def _watch(self, cursor_context: Any, connection_context: Any) -> None:
        """Release what the stream holds if it is dropped without a close."""
        if self._finalizer is not None:
            self._finalizer.detach()
        self._finalizer = weakref.finalize(
            self, _release_dropped_stream, asyncio.get_running_loop(), cursor_context, connection_context
        )
        self._finalizer.atexit = False

    async def _next_batch(self) -> tuple[str, Data]:
        while True:
            if self._closed:
                raise StopAsyncIteration
            if self._pending:
                return self._pending.popleft()
            await self._initialize()
            cursor, connection = self._cursor, self._connection
            if cursor is None or connection is None:
                raise StopAsyncIteration
            rows: list[UnitFetchRow] = []
            while len(rows) < self._batch_size:
                try:
                    rows.append(await cursor.__anext__())
                except StopAsyncIteration:
                    break
            if not rows:
                await self.aclose()
                raise StopAsyncIteration
            children = await self._memory._children_for_units(rows, self._include_tags, connection)
            self._pending.clear()
            for child in children:
                self._pending.append(deserialize_unit(child))
