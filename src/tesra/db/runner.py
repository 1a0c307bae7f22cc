"""An event loop of its own for blocking use of the translation memory.

A pool of asynchronous connections belongs to the event loop that opened it,
so blocking calls cannot each run on a fresh loop: a handle opened for
blocking use keeps one loop, running in a daemon thread, for its whole life,
and every blocking call hands its coroutine to that loop and waits.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Coroutine
from typing import Any, TypeVar

__all__ = ["LoopThread", "refuse_in_running_loop"]

T = TypeVar("T")


def refuse_in_running_loop(coro: Coroutine[Any, Any, Any], name: str) -> None:
    """Raise (and drop ``coro``) when the calling thread runs an event loop."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return
    coro.close()
    raise RuntimeError(
        f"{name}() cannot be called from a running event loop; await its coroutine form instead"
    )


class LoopThread:
    """One event loop running in a daemon thread until ``stop``."""

    def __init__(self, name: str = "tesra-tm-loop") -> None:
        self.loop = asyncio.new_event_loop()
        self._started = threading.Event()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()
        self._started.wait()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.call_soon(self._started.set)
        try:
            self.loop.run_forever()
        finally:
            try:
                pending = asyncio.all_tasks(self.loop)
                for task in pending:
                    task.cancel()
                if pending:
                    self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
                self.loop.run_until_complete(self.loop.shutdown_asyncgens())
                self.loop.run_until_complete(self.loop.shutdown_default_executor())
            finally:
                asyncio.set_event_loop(None)
                self.loop.close()

    def run(self, coro: Coroutine[Any, Any, T]) -> T:
        """Run ``coro`` on the loop and wait for its result in this thread.

        An interrupt while waiting cancels the coroutine and waits for it to
        unwind, so its transaction is rolled back before the interrupt goes on.
        """
        future = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return future.result()
        except BaseException:
            if not future.done():
                future.cancel()
                try:
                    future.result()
                except BaseException:
                    pass
            raise

    def stop(self) -> None:
        """Stop the loop; from another thread, also wait for it to end."""
        if self.loop.is_closed():
            return
        if threading.current_thread() is self._thread:
            self.loop.call_soon(self.loop.stop)
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join()
