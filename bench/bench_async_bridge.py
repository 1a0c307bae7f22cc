"""The asynchronous extraction bridge against plain iteration.

Times, over N integers (first argument or TESRA_BENCH_UNITS, 1,000,000 by
default):

- plain: a blocking ``for`` loop over the source (the floor);
- async generator: an ``async for`` over a generator that only yields, the
  per-item cost of any asynchronous iterator on the loop;
- bridge: the item-mode bridge with its default sizes (batches of 128,
  windows of three), the shape the import routes use;
- bridge, batches: ``from_batches`` over lists of 256, the shape of the
  native readers.

Prints items per second for each and the bridge's cost against the async
generator.
"""

from __future__ import annotations

import asyncio
import time

from _common import units_count
from tesra.parsers.async_bridge import AsyncExtractionBridge


def best_of(rounds: int, fn) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    n = units_count(1000000)

    def plain() -> None:
        count = 0
        for _ in range(n):
            count += 1
        assert count == n

    async def drain(iterator) -> None:
        count = 0
        async for _ in iterator:
            count += 1
        assert count == n

    async def agen():
        for item in range(n):
            yield item

    def batches():
        for start in range(0, n, 256):
            yield list(range(start, min(start + 256, n)))

    timings = {
        "plain": best_of(3, plain),
        "async generator": best_of(3, lambda: asyncio.run(drain(agen()))),
        "bridge": best_of(3, lambda: asyncio.run(drain(AsyncExtractionBridge(lambda: iter(range(n)))))),
        "bridge, batches": best_of(
            3, lambda: asyncio.run(drain(AsyncExtractionBridge.from_batches(batches)))
        ),
    }
    for name, seconds in timings.items():
        print(f"{name:16s} {n / seconds:12,.0f} items/s  ({seconds:.3f} s)")
    base = timings["async generator"]
    for name in ("bridge", "bridge, batches"):
        print(f"{name} / async generator: {timings[name] / base:.2f}x the time")


if __name__ == "__main__":
    main()
