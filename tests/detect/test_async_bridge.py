"""The asynchronous extraction bridge: read-ahead, errors, closing, cancellation."""

from __future__ import annotations

import asyncio
import gc
import threading
import time

import pytest

from tesra.parsers import async_bridge
from tesra.parsers.async_bridge import AsyncExtractionBridge

TIMEOUT = 10


class CountingSource:
    """An item source that counts what was pulled and records its close."""

    def __init__(self, total=None, *, fail_after=None, gate_at=None, delay=0.0):
        self.total = total
        self.fail_after = fail_after
        self.gate_at = gate_at
        self.gate = threading.Event()
        self.delay = delay
        self.pulled = 0
        self.closed = threading.Event()
        self.factory_calls = 0

    def factory(self):
        self.factory_calls += 1
        return self._items()

    def _items(self):
        try:
            index = 0
            while self.total is None or index < self.total:
                if index == self.fail_after:
                    raise KeyError("source failed")
                if index == self.gate_at:
                    self.gate.wait(TIMEOUT)
                if self.delay:
                    time.sleep(self.delay)
                self.pulled += 1
                yield index
                index += 1
        finally:
            self.closed.set()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"maxsize": 0}, ValueError, "maxsize must be at least 1"),
        ({"batch_size": 0}, ValueError, "batch_size must be at least 1"),
        ({"maxsize": -3, "batch_size": 0}, ValueError, "maxsize must be at least 1"),
        ({"maxsize": "4"}, TypeError, None),
        ({"batch_size": 2.0}, TypeError, None),
        ({"maxsize": True}, TypeError, None),
    ],
)
def test_construction_checks(kwargs, error, message):
    with pytest.raises(error) as info:
        AsyncExtractionBridge(lambda: iter(()), **kwargs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize(
    ("total", "maxsize", "batch_size", "windows"),
    [(1000, 4, 128, 3), (128, 4, 128, 1), (0, 4, 128, 1), (1000, 1, 128, 8), (50, 2, 7, 8)],
)
def test_reads_at_most_one_window_ahead(total, maxsize, batch_size, windows):
    source = CountingSource(total)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, maxsize=maxsize, batch_size=batch_size)
        starts = []
        original = bridge._start
        bridge._start = lambda n: (starts.append(n), original(n))[1]
        await asyncio.sleep(0.01)
        assert source.factory_calls == 0 and source.pulled == 0
        ahead = max(maxsize - 1, 1) * batch_size
        received = []
        async for item in bridge:
            received.append(item)
            if len(received) % 50 == 0:
                await asyncio.sleep(0.001)
            assert source.pulled - len(received) <= ahead
        assert received == list(range(total))
        assert len(starts) == windows
        assert source.closed.is_set()
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()

    run(main())


def test_error_after_items():
    source = CountingSource(fail_after=5)

    async def main():
        bridge = AsyncExtractionBridge(source.factory)
        received = [await bridge.__anext__() for _ in range(5)]
        with pytest.raises(KeyError) as info:
            await bridge.__anext__()
        assert source.closed.is_set()
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()
        return received, info.value

    received, error = run(main())
    assert received == [0, 1, 2, 3, 4]
    assert error.args == ("source failed",)


def test_factory_failure_reaches_the_first_call():
    failure = OSError("cannot open")

    def factory():
        raise failure

    async def main():
        bridge = AsyncExtractionBridge(factory)
        with pytest.raises(OSError) as info:
            await bridge.__anext__()
        assert info.value is failure
        assert bridge._closed

    run(main())


def test_batch_mode():
    closed = threading.Event()

    def batches():
        try:
            yield []
            yield [1, 2]
            yield []
            yield [3]
        finally:
            closed.set()

    async def main():
        bridge = AsyncExtractionBridge.from_batches(batches, maxsize=2)
        assert [item async for item in bridge] == [1, 2, 3]
        assert closed.is_set()

        bad = AsyncExtractionBridge.from_batches(lambda: iter([[1], (2, 3)]))
        assert await bad.__anext__() == 1
        with pytest.raises(TypeError):
            await bad.__anext__()

    run(main())


def test_aclose_mid_window_stops_the_producer_and_closes_the_source():
    source = CountingSource(delay=0.002)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=10)
        assert await bridge.__anext__() == 0
        await bridge.aclose()
        assert source.closed.is_set()
        assert bridge._producer is None
        pulled = source.pulled
        await asyncio.sleep(0.05)
        assert source.pulled == pulled < 30
        with pytest.raises(StopAsyncIteration):
            await bridge.__anext__()
        assert bridge._queue.empty()
        await bridge.aclose()

    run(main())


def test_async_context_closes_and_keeps_the_error():
    source = CountingSource(100)

    async def main():
        with pytest.raises(RuntimeError, match="consumer"):
            async with AsyncExtractionBridge(source.factory) as bridge:
                await bridge.__anext__()
                raise RuntimeError("consumer")
        assert source.closed.is_set()

    run(main())


def test_failing_close_fails_every_later_close():
    class Items:
        def __iter__(self):
            return self

        def __next__(self):
            raise StopIteration

        def close(self):
            raise OSError("close failed")

    async def main():
        bridge = AsyncExtractionBridge(Items)
        with pytest.raises(OSError, match="close failed"):
            await bridge.__anext__()
        with pytest.raises(OSError, match="close failed"):
            await bridge.aclose()

    run(main())


def test_cancelling_a_waiting_anext_loses_and_repeats_nothing():
    source = CountingSource(300, gate_at=130)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=64)
        received = [await bridge.__anext__() for _ in range(128)]
        waiting = asyncio.ensure_future(bridge.__anext__())
        await asyncio.sleep(0.05)
        assert not waiting.done()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        source.gate.set()
        received += [item async for item in bridge]
        return received

    assert run(main()) == list(range(300))


def test_cancel_while_waiting_for_a_finished_window_does_not_hang(monkeypatch):
    """The marker is taken, then the consumer is cancelled while the window's
    task is still finishing; the next call must not wait on an empty queue."""
    source = CountingSource(20)
    hold = threading.Event()
    original_put = async_bridge._put

    def put(stop, queue, loop, entry):
        accepted = original_put(stop, queue, loop, entry)
        if entry.window_done:
            hold.wait(TIMEOUT)
        return accepted

    monkeypatch.setattr(async_bridge, "_put", put)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, maxsize=2, batch_size=4)
        received = [await bridge.__anext__() for _ in range(4)]
        waiting = asyncio.ensure_future(bridge.__anext__())
        await asyncio.sleep(0.05)
        assert bridge._window_marked and not bridge._producer.done()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        asyncio.get_running_loop().call_later(0.05, hold.set)
        received.append(await asyncio.wait_for(bridge.__anext__(), 5))
        hold.set()
        received += [item async for item in bridge]
        return received

    assert run(main()) == list(range(20))


def test_close_from_another_task_wakes_a_waiting_anext():
    source = CountingSource(100, gate_at=3)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=2)
        assert [await bridge.__anext__() for _ in range(2)] == [0, 1]
        waiting = asyncio.ensure_future(bridge.__anext__())
        await asyncio.sleep(0.05)
        assert not waiting.done()
        asyncio.get_running_loop().call_later(0.05, source.gate.set)
        await bridge.aclose()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 5)
        assert source.closed.is_set()

    run(main())


def test_release_stops_a_running_window():
    source = CountingSource(delay=0.01)

    async def main():
        bridge = AsyncExtractionBridge(source.factory, batch_size=10)
        assert await bridge.__anext__() == 0
        stop = bridge._stop
        del bridge
        gc.collect()
        assert stop.is_set()
        await asyncio.get_running_loop().run_in_executor(None, source.closed.wait, 5)
        assert source.closed.is_set()
        assert source.pulled < 30

    run(main())
