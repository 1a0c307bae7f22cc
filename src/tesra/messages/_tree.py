"""Iterative methods for immutable syntax-tree records.

The parsers admit trees far deeper than the interpreter's frame limit (a
plural rule of hundreds of "!", a message nested as deep as its caller
allows), so the methods that dataclasses generate, which recurse once per
level, are replaced by walks on explicit stacks: ``repr`` gives the same text
the generated method would, ``==`` and ``hash`` compare and hash the whole
tree, and ``pickle``, ``copy`` and ``deepcopy`` never descend either. A
record is read as its fields in order; tuples inside are walked as well;
every other value is a leaf.
"""

from __future__ import annotations

from dataclasses import fields
from typing import Any

__all__ = ["iterative_tree_methods"]


class _Text(str):
    """A piece of repr output waiting on the stack (never a leaf value)."""

    __slots__ = ()


def iterative_tree_methods(*classes: type) -> None:
    """Give each frozen dataclass of one tree the iterative methods."""
    names = {cls: tuple(field.name for field in fields(cls)) for cls in classes}
    shown = {cls: tuple(field.name for field in fields(cls) if field.repr) for cls in classes}

    def tree_repr(self: Any) -> str:
        out: list[str] = []
        stack: list[Any] = [self]
        while stack:
            item = stack.pop()
            kind = type(item)
            if kind is _Text:
                out.append(item)
            elif kind in shown:
                pending: list[Any] = [_Text(f"{kind.__qualname__}(")]
                for index, name in enumerate(shown[kind]):
                    pending.append(_Text(f"{', ' if index else ''}{name}="))
                    pending.append(getattr(item, name))
                pending.append(_Text(")"))
                stack.extend(reversed(pending))
            elif kind is tuple:
                pending = [_Text("(")]
                for index, element in enumerate(item):
                    if index:
                        pending.append(_Text(", "))
                    pending.append(element)
                pending.append(_Text(",)" if len(item) == 1 else ")"))
                stack.extend(reversed(pending))
            else:
                out.append(repr(item))
        return "".join(out)

    def tree_eq(self: Any, other: Any) -> Any:
        if type(other) is not type(self):
            return NotImplemented
        stack = [(self, other)]
        while stack:
            left, right = stack.pop()
            if left is right:
                continue
            kind = type(left)
            if kind in names:
                if type(right) is not kind:
                    return False
                stack.extend((getattr(left, name), getattr(right, name)) for name in names[kind])
            elif kind is tuple and type(right) is tuple:
                if len(left) != len(right):
                    return False
                stack.extend(zip(left, right))
            elif not left == right:
                return False
        return True

    def tree_hash(self: Any) -> int:
        # Post-order: each record or tuple hashes its children's hashes.
        hashes: list[int] = []
        stack: list[tuple[Any, bool]] = [(self, False)]
        while stack:
            item, children_done = stack.pop()
            kind = type(item)
            if kind in names:
                parts = [getattr(item, name) for name in names[kind]]
            elif kind is tuple:
                parts = list(item)
            else:
                hashes.append(hash(item))
                continue
            if children_done:
                count = len(parts)
                own = tuple(hashes[len(hashes) - count :]) if count else ()
                del hashes[len(hashes) - count :]
                hashes.append(hash((kind.__qualname__, own)))
            else:
                stack.append((item, True))
                stack.extend((part, False) for part in reversed(parts))
        return hashes[0]

    def tree_reduce(self: Any) -> tuple[Any, tuple[Any, ...]]:
        return _rebuild, (_flatten(self, names),)

    def same_object(self: Any, memo: Any = None) -> Any:
        return self  # immutable all the way down

    for cls in classes:
        cls.__repr__ = tree_repr  # type: ignore[method-assign]
        cls.__eq__ = tree_eq  # type: ignore[method-assign]
        cls.__hash__ = tree_hash  # type: ignore[method-assign]
        cls.__reduce__ = tree_reduce  # type: ignore[method-assign]
        cls.__copy__ = same_object  # type: ignore[attr-defined]
        cls.__deepcopy__ = same_object  # type: ignore[attr-defined]


# A flattened tree, in post-order: a leaf is ("v", value), a record is
# ("r", class, field count) after its fields, a tuple ("t", length) after its
# elements.
def _flatten(root: Any, names: dict[type, tuple[str, ...]]) -> list[tuple[Any, ...]]:
    entries: list[tuple[Any, ...]] = []
    stack: list[tuple[Any, bool]] = [(root, False)]
    while stack:
        item, children_done = stack.pop()
        kind = type(item)
        if kind in names:
            if children_done:
                entries.append(("r", kind, len(names[kind])))
            else:
                stack.append((item, True))
                stack.extend((getattr(item, name), False) for name in reversed(names[kind]))
        elif kind is tuple:
            if children_done:
                entries.append(("t", len(item)))
            else:
                stack.append((item, True))
                stack.extend((element, False) for element in reversed(item))
        else:
            entries.append(("v", item))
    return entries


def _rebuild(entries: list[tuple[Any, ...]]) -> Any:
    values: list[Any] = []
    for entry in entries:
        if entry[0] == "v":
            values.append(entry[1])
            continue
        count = entry[-1]
        parts = values[len(values) - count :] if count else []
        del values[len(values) - count :]
        values.append(entry[1](*parts) if entry[0] == "r" else tuple(parts))
    return values[0]
