import sys
import types

import pytest


class Recorder:
    """Stands in for a module that later subsystems provide; records calls."""

    def __init__(self, monkeypatch, name, **functions):
        self.calls = []
        module = types.ModuleType(name)
        for fname, result in functions.items():
            setattr(module, fname, self._recording(fname, result))
        monkeypatch.setitem(sys.modules, name, module)
        self.module = module

    def _recording(self, fname, result):
        def function(*args, **kwargs):
            self.calls.append((fname, args, kwargs))
            return result(*args, **kwargs) if callable(result) else result

        return function

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def stub_module(monkeypatch):
    def make(name, **functions):
        return Recorder(monkeypatch, name, **functions)

    return make
