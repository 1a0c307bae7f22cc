import importlib.util
import sys
import types

import pytest


def _fake_cancellation_module():
    module = types.ModuleType("tesra.io.atomic")

    class AsyncExportCancelled(Exception):
        pass

    def raise_if_cancelled(cancellation):
        if cancellation is not None and cancellation.is_set():
            raise AsyncExportCancelled

    module.AsyncExportCancelled = AsyncExportCancelled
    module.raise_if_cancelled = raise_if_cancelled
    return module


def _present(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


@pytest.fixture
def late_bound(monkeypatch):
    """The cancellation the streaming split binds at run time: the installed
    module when it exists, a small fake otherwise."""
    if not _present("tesra.io.atomic"):
        monkeypatch.setitem(sys.modules, "tesra.io.atomic", _fake_cancellation_module())
    return sys.modules.get("tesra.io.atomic") or importlib.import_module("tesra.io.atomic")


class Source:
    """An item source that counts how often it was closed; can fail at one position."""

    def __init__(self, items, fail_at=None):
        self._items = list(items)
        self._fail_at = fail_at
        self._position = 0
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self._position == self._fail_at:
            raise OSError("reader failed")
        if self._position >= len(self._items):
            raise StopIteration
        self._position += 1
        return self._items[self._position - 1]

    def close(self):
        self.closed += 1


@pytest.fixture
def source_cls():
    return Source
