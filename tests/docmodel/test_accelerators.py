import importlib
import sys
import types

import pytest

import tesra._accelerators as accel


@pytest.mark.parametrize("word, code", [
    ("approved", 1), ("signed-off", 1), ("final", 1), ("reviewed", 2), ("review", 2),
    ("translated", 3), ("complete", 3), ("new", 4), ("draft", 5), ("notapproved", 5),
    ("not-approved", 5), ("unapproved", 5), ("rejected", 6),
    ("", 0), ("Approved", 0), ("not approved", 0), (" new", 0), ("unknown", 0),
])
def test_plain_classifier(word, code):
    assert accel._status_code_plain(word) == code


def test_plain_classifier_rejects_non_text():
    with pytest.raises(TypeError, match="^str object expected; got bytes$"):
        accel._status_code_plain(b"new")


@pytest.fixture
def reload_accel(monkeypatch):
    """Reload the module under a patched environment; restore it afterwards."""
    def reload(env_value, compiler):
        if env_value is None:
            monkeypatch.delenv(accel._ACCELERATOR_ENV, raising=False)
        else:
            monkeypatch.setenv(accel._ACCELERATOR_ENV, env_value)
        monkeypatch.setitem(sys.modules, accel._COMPILER_MODULE, compiler)
        return importlib.reload(accel)

    yield reload
    monkeypatch.undo()
    importlib.reload(accel)


def fake_compiler():
    module = types.ModuleType("fake_jit")
    module.requests = []

    def njit(*, cache):
        module.requests.append(cache)

        def decorate(function):
            def compiled(value):
                return function(value)
            compiled.source = function
            return compiled
        return decorate

    module.njit = njit
    return module


@pytest.mark.parametrize("value", [None, "", "0", "off", " 1", "1 ", "no"])
def test_switch_off_uses_plain(reload_accel, value):
    compiler = fake_compiler()
    module = reload_accel(value, compiler)
    assert module.STATUS_CODE is module._status_code_plain
    assert compiler.requests == [] and module.accelerator_enabled() is False


@pytest.mark.parametrize("value", ["1", "on", "TRUE", "Yes"])
def test_switch_on_compiles_with_cache(reload_accel, value):
    compiler = fake_compiler()
    module = reload_accel(value, compiler)
    assert module.STATUS_CODE is not module._status_code_plain
    assert compiler.requests == [True]
    assert [module.STATUS_CODE(w) for w in ("final", "review", "complete", "new", "draft", "rejected", "x")] \
        == [1, 2, 3, 4, 5, 6, 0]


def test_missing_compiler_falls_back(reload_accel):
    module = reload_accel("1", None)  # None in sys.modules makes the import fail
    assert module.STATUS_CODE is module._status_code_plain
    assert module.accelerator_enabled() is True


def test_compiler_failure_propagates(reload_accel):
    broken = types.ModuleType("broken_jit")

    def njit(*, cache):
        raise RuntimeError("no LLVM")

    broken.njit = njit
    with pytest.raises(RuntimeError, match="no LLVM"):
        reload_accel("yes", broken)


def test_choice_is_made_once(monkeypatch):
    monkeypatch.setenv(accel._ACCELERATOR_ENV, "1")
    assert accel.accelerator_enabled() is True
    assert accel.STATUS_CODE is accel._status_code_plain
