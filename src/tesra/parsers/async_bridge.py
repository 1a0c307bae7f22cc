"""Blocking extractors served as asynchronous iterators on the event loop.

A producer pulls from the blocking source on a worker thread of the loop's
default executor, one window of batches at a time, and hands the batches to
the loop through a bounded queue; the consumer serves the items one by one.
At most one window is read ahead of the consumer, and windows never overlap,
so the source is advanced by one thread at a time.

The bridge's stop event is the only signal from the loop to the worker
thread: closing the bridge, or releasing it, sets it, and the producer tests
it before each item (or batch) it pulls and while it waits to hand one over.
The running window holds the bridge only weakly, so an abandoned bridge is
released and stops its window.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import threading
import weakref
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, Generic, Protocol, TypeVar

from tesra.core.checks import expected_type_error

__all__ = ["AsyncExtractionBatch", "AsyncExtractionBridge"]

T = TypeVar("T")

# How long the producer waits for a hand-over before it tests the stop event
# (and whether the loop still runs) again.
_PUT_POLL_SECONDS = 0.05


@dataclass(slots=True)
class AsyncExtractionBatch(Generic[T]):
    """One queue entry: items, the source's error, its end, or a window's end."""

    items: list[T] | None = None
    error: BaseException | None = None
    done: bool = False
    window_done: bool = False


class _Closable(Protocol):
    def close(self) -> None: ...


def _check_size(value: object, message: str) -> int:
    if type(value) is bool or not isinstance(value, int):
        raise expected_type_error("int", value)
    if value < 1:
        raise ValueError(message)
    return value


def _no_items() -> Iterator[Any]:
    return iter(())


class AsyncExtractionBridge(Generic[T]):
    """An asynchronous iterator (and asynchronous context) over a blocking source."""

    def __init__(
        self,
        iterator_factory: Callable[[], Iterator[T]],
        maxsize: int = 4,
        batch_size: int = 128,
    ) -> None:
        maxsize = _check_size(maxsize, "maxsize must be at least 1")
        batch_size = _check_size(batch_size, "batch_size must be at least 1")
        self._stop = threading.Event()
        self._iterator_factory = iterator_factory
        self._iterator: Iterator[T] | None = None
        self._batch_iterator_factory: Callable[[], Iterator[list[T]]] | None = None
        self._batch_iterator: Iterator[list[T]] | None = None
        self._queue: asyncio.Queue[AsyncExtractionBatch[T]] = asyncio.Queue(maxsize)
        self._window_batches = max(maxsize - 1, 1)
        self._batch_size = batch_size
        self._current_batch: list[T] = []
        self._batch_index = 0
        self._pending_error: BaseException | None = None
        self._done_after_batch = False
        self._producer: asyncio.Task[None] | None = None
        self._close_task: asyncio.Task[None] | None = None
        self._closed = False
        # The current window's marker was taken: it will put nothing more.
        self._window_marked = False
        # Tasks suspended in __anext__ on the queue, woken when the bridge closes.
        self._waiting = 0

    @classmethod
    def from_batches(
        cls, batch_iterator_factory: Callable[[], Iterator[list[T]]], maxsize: int = 4
    ) -> AsyncExtractionBridge[T]:
        """A bridge over a source of ready-made item lists, passed on unchanged."""
        bridge = cls(_no_items, maxsize)
        bridge._batch_iterator_factory = batch_iterator_factory
        return bridge

    def wrap_items(self, wrap: Callable[[Iterator[Any]], Iterator[Any]]) -> None:
        """Read the source through ``wrap`` of it (of its lists, for a bridge
        over ready-made lists); before the first step only."""
        if self._batch_iterator_factory is not None:
            batches = self._batch_iterator_factory
            self._batch_iterator_factory = lambda: wrap(batches())
        else:
            items = self._iterator_factory
            self._iterator_factory = lambda: wrap(items())

    # --- consumer side ----------------------------------------------------

    def __aiter__(self) -> AsyncExtractionBridge[T]:
        return self

    async def __anext__(self) -> T:
        if self._closed:
            raise StopAsyncIteration
        while True:
            batch = self._current_batch
            index = self._batch_index
            if index < len(batch):
                self._batch_index = index + 1
                return batch[index]
            if self._pending_error is not None:
                error = self._pending_error
                self._pending_error = None
                await self.aclose()
                try:
                    raise error
                finally:
                    # Held by this frame, which its traceback holds: a cycle
                    # that would keep the batch read until a full collection.
                    del error
            if self._done_after_batch:
                await self.aclose()
                raise StopAsyncIteration
            if self._queue.empty():
                await self._settle_marked_window()
                self._ensure_prefetch()
            entry = await self._next_entry()
            if entry.window_done:
                producer = self._producer
                if producer is not None:
                    self._window_marked = True
                    await asyncio.shield(producer)
                    if self._producer is producer:
                        self._producer = None
                continue
            items = entry.items
            if items:
                self._current_batch = items
                self._batch_index = 0
                self._pending_error = entry.error
                self._done_after_batch = entry.done
                continue
            if entry.error is not None:
                await self.aclose()
                try:
                    raise entry.error
                finally:
                    del entry  # holding what it raises (as above)
            if entry.done:
                await self.aclose()
                raise StopAsyncIteration

    async def _settle_marked_window(self) -> None:
        """Wait out a window whose marker was already taken.

        Such a window puts nothing more, but while its task is unfinished no
        new window may start; waiting on the empty queue then would wait for
        good (the case of a cancellation during the wait after the marker).
        """
        producer = self._producer
        if producer is None or not self._window_marked or producer.done():
            return
        await asyncio.shield(producer)
        if self._producer is producer:
            self._producer = None

    async def _next_entry(self) -> AsyncExtractionBatch[T]:
        self._waiting += 1
        try:
            entry = await self._queue.get()
        finally:
            self._waiting -= 1
        if self._closed:
            # Closed by another task while this one waited: whatever was
            # still handed over is dropped with the rest of the source, and
            # the iteration ends once the close has finished.
            self._release_waiters()
            await self.aclose()
            raise StopAsyncIteration
        return entry

    def _ensure_prefetch(self) -> None:
        if self._closed or self._stop.is_set():
            return
        if self._pending_error is not None or self._done_after_batch:
            return
        producer = self._producer
        if producer is not None:
            if not producer.done():
                return
            self._producer = None
        if not self._queue.empty():
            return
        self._start(self._window_batches)

    def _start(self, max_batches: int) -> None:
        loop = asyncio.get_running_loop()
        routine = functools.partial(
            _produce_window, weakref.ref(self), self._stop, self._queue, loop, max_batches
        )
        self._window_marked = False
        self._producer = loop.create_task(_run_window(loop, self._queue, routine))

    # --- closing ----------------------------------------------------------

    async def aclose(self) -> None:
        """Stop the producer, wait for it and close the source; shielded from
        the caller's cancellation. A failed close fails again at every call."""
        if self._close_task is None:
            self._closed = True
            self._stop.set()
            self._close_task = asyncio.get_running_loop().create_task(self._close())
        await asyncio.shield(self._close_task)

    async def _close(self) -> None:
        try:
            producer = self._producer
            if producer is not None:
                # Waiting this way neither raises the window's failure nor
                # cancels the window when this task is cancelled.
                await asyncio.wait((producer,))
            self._producer = None
            await asyncio.get_running_loop().run_in_executor(None, self._close_iterator)
        finally:
            self._current_batch = []
            self._batch_index = 0
            self._pending_error = None
            self._done_after_batch = True
            self._release_waiters()

    def _release_waiters(self) -> None:
        """Drop what is queued, then wake each task still waiting for an entry."""
        queue = self._queue
        while True:
            try:
                queue.get_nowait()
            except asyncio.QueueEmpty:
                break
        for _ in range(min(self._waiting, queue.maxsize)):
            queue.put_nowait(AsyncExtractionBatch(done=True))

    def _close_iterator(self) -> None:
        iterator, self._iterator = self._iterator, None
        batch_iterator, self._batch_iterator = self._batch_iterator, None
        try:
            _close_if_closable(iterator)
        finally:
            _close_if_closable(batch_iterator)

    async def __aenter__(self) -> AsyncExtractionBridge[T]:
        return self

    async def __aexit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        await self.aclose()

    def __del__(self) -> None:
        stop = getattr(self, "_stop", None)
        if stop is not None:
            stop.set()


def _close_if_closable(iterator: object) -> None:
    close = getattr(iterator, "close", None)
    if close is not None:
        close()


# --- producer side (worker thread) ------------------------------------------


async def _run_window(
    loop: asyncio.AbstractEventLoop,
    queue: asyncio.Queue[Any],
    routine: Callable[[], None],
) -> None:
    try:
        await loop.run_in_executor(None, routine)
    except asyncio.CancelledError:
        raise
    except BaseException as exc:
        # The window never ran (an executor that was shut down, say): hand
        # the failure to the consumer, who would otherwise wait for entries
        # that never come.
        try:
            queue.put_nowait(AsyncExtractionBatch(error=exc))
        except asyncio.QueueFull:
            pass


def _put(
    stop: threading.Event,
    queue: asyncio.Queue[Any],
    loop: asyncio.AbstractEventLoop,
    entry: AsyncExtractionBatch[Any],
) -> bool:
    """Hand one entry to the loop; false when the hand-over was given up."""
    if stop.is_set():
        return False
    put = queue.put(entry)
    try:
        future = asyncio.run_coroutine_threadsafe(put, loop)
    except RuntimeError:
        put.close()
        return False
    while True:
        try:
            future.result(_PUT_POLL_SECONDS)
            return True
        except concurrent.futures.TimeoutError:
            # A loop that stopped will never run the put: give up as on stop.
            if stop.is_set() or loop.is_closed() or not loop.is_running():
                future.cancel()
                return False
        except concurrent.futures.CancelledError:
            return False


def _produce_window(
    bridge_ref: weakref.ReferenceType[AsyncExtractionBridge[Any]],
    stop: threading.Event,
    queue: asyncio.Queue[Any],
    loop: asyncio.AbstractEventLoop,
    max_batches: int,
) -> None:
    """One production window; every failure of the source goes into the queue."""
    bridge = bridge_ref()
    if bridge is None:
        return
    put = functools.partial(_put, stop, queue, loop)
    if bridge._batch_iterator_factory is not None:
        batches = _window_source(bridge, "_batch_iterator", bridge._batch_iterator_factory, put)
        del bridge
        if batches is not None:
            _produce_batches(batches, stop, put, max_batches)
        return
    items = _window_source(bridge, "_iterator", bridge._iterator_factory, put)
    batch_size = bridge._batch_size
    del bridge
    if items is not None:
        _produce_items(items, stop, put, max_batches, batch_size)


def _window_source(
    bridge: AsyncExtractionBridge[Any],
    field: str,
    factory: Callable[[], Iterator[Any]],
    put: Callable[[AsyncExtractionBatch[Any]], bool],
) -> Iterator[Any] | None:
    """The source kept in ``field``, created by the first window; None when
    the factory failed (its error is then in the queue)."""
    source = getattr(bridge, field)
    if source is None:
        try:
            source = iter(factory())
        except BaseException as exc:
            put(AsyncExtractionBatch(error=exc))
            return None
        setattr(bridge, field, source)
    return source


def _produce_batches(
    batches: Iterator[list[Any]],
    stop: threading.Event,
    put: Callable[[AsyncExtractionBatch[Any]], bool],
    max_batches: int,
) -> None:
    for _ in range(max_batches):
        if stop.is_set():
            return
        try:
            batch = next(batches)
        except StopIteration:
            put(AsyncExtractionBatch(done=True))
            return
        except BaseException as exc:
            put(AsyncExtractionBatch(error=exc))
            return
        if not isinstance(batch, list):
            put(AsyncExtractionBatch(error=expected_type_error("list", batch)))
            return
        if batch and not put(AsyncExtractionBatch(items=batch)):
            return
    put(AsyncExtractionBatch(window_done=True))


def _produce_items(
    items: Iterator[Any],
    stop: threading.Event,
    put: Callable[[AsyncExtractionBatch[Any]], bool],
    max_batches: int,
    batch_size: int,
) -> None:
    stopped = stop.is_set
    pull = items.__next__
    for _ in range(max_batches):
        batch: list[Any] = []
        append = batch.append
        try:
            for _ in range(batch_size):
                if stopped():
                    return
                append(pull())
        except StopIteration:
            put(AsyncExtractionBatch(items=batch, done=True))
            return
        except BaseException as exc:
            put(AsyncExtractionBatch(items=batch, error=exc))
            return
        if not put(AsyncExtractionBatch(items=batch)):
            return
    put(AsyncExtractionBatch(window_done=True))
