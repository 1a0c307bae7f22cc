"""The public namespaces show their API only: ``dir()`` is ``__all__``,
every listed name resolves, and no imported helper is listed or left under
a public name. Run in a fresh interpreter, so names bound on first use are
listed before they are bound."""

from __future__ import annotations

import subprocess
import sys

import pytest

NAMESPACES = [
    "tesra.parse",
    "tesra.parse.async_",
    "tesra.parse.write",
    "tesra.parse.write.async_",
    "tesra.parse.write.regen",
    "tesra.stream",
    "tesra.stream.async_",
    "tesra.write",
    "tesra.convert",
    "tesra.export",
    "tesra.export.async_",
    "tesra.async_",
    "tesra.database",
    "tesra.async_.database",
    "tesra.types",
    "tesra.placeholders",
]

_CHECK = """
import importlib, sys, types, typing, collections.abc, __future__
name = sys.argv[1]
module = importlib.import_module(name)
public = sorted(module.__all__)
assert len(set(public)) == len(public), "a name listed twice"
assert dir(module) == public, ("before binding", sorted(set(dir(module)) ^ set(public)))
helper_modules = ("tesra.core", "tesra._api", "tesra._routes", "typing", "collections", "importlib")
for attribute in public:
    value = getattr(module, attribute)
    assert not isinstance(value, __future__._Feature), attribute
    for source in (typing, collections.abc, importlib):
        assert getattr(source, attribute, None) is not value, (attribute, source.__name__)
    if isinstance(value, (type, types.FunctionType, types.BuiltinFunctionType)):
        assert not value.__module__.startswith(helper_modules), (attribute, value.__module__)
    if isinstance(value, types.ModuleType):
        assert value.__name__.startswith("tesra."), (attribute, value.__name__)
assert dir(module) == public, "after binding"
# Submodules of the namespace itself are attributes by import; anything else
# under a public name must be listed.
stray = [n for n, v in vars(module).items() if not n.startswith("_") and n not in public
         and not (isinstance(v, types.ModuleType) and v.__name__ == name + "." + n)]
assert not stray, ("helpers under public names", stray)
"""


@pytest.mark.parametrize("name", NAMESPACES)
def test_namespace_shows_its_api_only(name):
    result = subprocess.run([sys.executable, "-c", _CHECK, name], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
