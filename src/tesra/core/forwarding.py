"""Argument checks by parameter name, for the thin forwarding layers.

The write and regeneration APIs are many small functions with the same
parameters (``document``, ``resolve_placeholders``, the tabular keywords…).
Each checks its arguments by name, in parameter order, before anything is
imported, read or written. ``checked`` does that for a blocking function;
``checked_coroutine`` does it for a coroutine function at the call itself,
before any coroutine exists, while the host's introspection still reports a
coroutine function.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable, Mapping
from contextlib import AbstractContextManager, nullcontext
from typing import Any

__all__ = ["checked", "checked_coroutine", "forwarder", "async_forwarder"]

Checks = Mapping[str, Callable[[Any], object]]


def _binder(function: Callable[..., Any], checks: Checks) -> Callable[..., inspect.BoundArguments]:
    signature = inspect.signature(function)
    order = [(name, checks[name]) for name in signature.parameters if name in checks]

    def bind(*args: Any, **kwargs: Any) -> inspect.BoundArguments:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        arguments = bound.arguments
        for name, check in order:
            check(arguments[name])
        return bound

    return bind


def checked(checks: Checks) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Check the named parameters of a blocking function on every call."""

    def decorate(function: Callable[..., Any]) -> Callable[..., Any]:
        bind = _binder(function, checks)

        @functools.wraps(function)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            bound = bind(*args, **kwargs)
            return function(*bound.args, **bound.kwargs)

        return wrapper

    return decorate


class _EagerCoroutineFunction:
    """A coroutine function whose call checks its arguments first.

    It carries the wrapped coroutine function's code object and signature
    attributes, which is what the host's introspection reads to tell a
    coroutine function.
    """

    def __init__(self, function: Callable[..., Any], checks: Checks) -> None:
        self._function = function
        self._bind = _binder(function, checks)
        functools.update_wrapper(self, function)
        self.__code__ = function.__code__
        self.__defaults__ = function.__defaults__
        self.__kwdefaults__ = function.__kwdefaults__

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        bound = self._bind(*args, **kwargs)
        return self._function(*bound.args, **bound.kwargs)

    def __repr__(self) -> str:
        return f"<coroutine function {self.__qualname__}>"


def checked_coroutine(checks: Checks) -> Callable[[Callable[..., Any]], Any]:
    """Check the named parameters of a coroutine function when it is called."""

    def decorate(function: Callable[..., Any]) -> Any:
        if not inspect.iscoroutinefunction(function):
            raise TypeError("checked_coroutine wraps coroutine functions only")
        return _EagerCoroutineFunction(function, checks)

    return decorate


def _target(module: str, name: str) -> Callable[..., Any]:
    import importlib

    return getattr(importlib.import_module(module), name)


def _no_scope(_argument: Any) -> AbstractContextManager[Any]:
    return nullcontext()


def forwarder(
    module: str, name: str, checks: Checks, public_name: str | None = None,
    scope: Callable[[Any], AbstractContextManager[Any]] = _no_scope,
) -> Callable[[Callable[..., Any]], Any]:
    """A checked function with the stub's signature that calls ``module.name``.

    The target module is imported at the call, so a writer that is not built
    or not loaded yet costs nothing until it is used. ``scope`` is entered
    around the call with the first argument (a writer's document).
    """

    def decorate(stub: Callable[..., Any]) -> Any:
        def forward(*args: Any, **kwargs: Any) -> Any:
            with scope(args[0] if args else None):
                return _target(module, name)(*args, **kwargs)

        _adopt(forward, stub, public_name)
        return checked(checks)(forward)

    return decorate


def async_forwarder(
    module: str, name: str, checks: Checks, result: Callable[[Any], Any] | None = None,
    public_name: str | None = None,
    scope: Callable[[Any], AbstractContextManager[Any]] = _no_scope,
) -> Callable[[Callable[..., Any]], Any]:
    """As ``forwarder``, for a coroutine target; ``result`` checks what it gives."""

    def decorate(stub: Callable[..., Any]) -> Any:
        async def forward(*args: Any, **kwargs: Any) -> Any:
            with scope(args[0] if args else None):
                value = await _target(module, name)(*args, **kwargs)
            return None if result is None else result(value)

        _adopt(forward, stub, public_name)
        return checked_coroutine(checks)(forward)

    return decorate


def _adopt(forward: Callable[..., Any], stub: Callable[..., Any], public_name: str | None) -> None:
    """Give ``forward`` the stub's signature, documentation and a public name."""
    forward.__signature__ = inspect.signature(stub)  # type: ignore[attr-defined]
    forward.__doc__ = stub.__doc__
    forward.__name__ = forward.__qualname__ = public_name or stub.__name__
