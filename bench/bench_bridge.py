"""Rate of the native document-model bridge against a host-side copy.

Reads host units into native records and builds host units back from them
(the path every native reader and writer takes at its boundary), through the
module's private batch queue: push() reads one unit, read_batch() builds a
whole batch with one class lookup. The baseline makes the same equal new
units on the host through the records' checked constructors, field by field,
as host code that copies or builds units must. Both sides keep each batch
until the next, as a batch reader's caller does. Prints both rates and their
ratio.
"""

from __future__ import annotations

import dataclasses
import time

from tesra import _tesra_native as native
from tesra.data.structure import (
    CodePart,
    Comment,
    Data,
    Meta,
    TargetData,
    TargetTags,
    Tags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType

UNITS = 20_000
BATCH = 1_000
ROUNDS = 3


def make_unit(i: int) -> Data:
    tie = TieData(f"b{i}", TieType.B_OPEN, {"class": "x"}, "", 5, 0)
    parts = [TextPart(f"Hello {i} "), CodePart(f"b{i}"), TextPart("world")]
    target = TargetData(
        f"Hallo {i}", TranslationStatus.TRANSLATED, TargetTags({f"b{i}": tie}, parts),
        None, Meta(), [], {},
    )
    return Data(
        f"Hello {i} world", None, {"de": target}, None,
        Tags({f"b{i}": tie}, {}, parts, []), Meta(usage_count=i),
        TranslationStatus.TRANSLATED, [Comment("note", None, None, None, {"k": "v"})],
        None, None, {"domain": "ui"},
    )


def bridge(units: list[tuple[str, Data]]) -> float:
    start = time.perf_counter()
    kept = []
    for first in range(0, len(units), BATCH):
        queue = native._UnitQueue()
        for unit_id, data in units[first:first + BATCH]:
            queue.push(unit_id, data)
        kept = queue.read_batch()
    del kept
    return time.perf_counter() - start


FIELDS: dict[type, tuple[str, ...] | None] = {}  # field names of each record class; None: no record


def rebuilt(value):
    """An equal new value, every record made by calling its class."""
    cls = type(value)
    try:
        names = FIELDS[cls]
    except KeyError:
        names = FIELDS[cls] = (
            tuple(f.name for f in dataclasses.fields(cls)) if dataclasses.is_dataclass(cls) else None
        )
    if names is not None:
        return cls(*[rebuilt(getattr(value, name)) for name in names])
    if cls is dict:
        return {k: rebuilt(v) for k, v in value.items()}
    if cls is list:
        return [rebuilt(v) for v in value]
    return value


def host_copy(units: list[tuple[str, Data]]) -> float:
    start = time.perf_counter()
    kept = []
    for first in range(0, len(units), BATCH):
        kept = [(unit_id, rebuilt(data)) for unit_id, data in units[first:first + BATCH]]
    del kept
    return time.perf_counter() - start


def main() -> None:
    units = [(f"u{i}", make_unit(i)) for i in range(UNITS)]
    queue = native._UnitQueue()
    queue.push(*units[0])
    assert queue.read_batch() == units[:1]
    native_seconds = min(bridge(units) for _ in range(ROUNDS))
    assert [(u, rebuilt(d)) for u, d in units[:1]] == units[:1]
    copy_seconds = min(host_copy(units) for _ in range(ROUNDS))
    print(f"native read + build:             {UNITS / native_seconds:,.0f} units/s")
    print(f"host copy, checked constructors: {UNITS / copy_seconds:,.0f} units/s")
    print(f"ratio native / host copy: {copy_seconds / native_seconds:.2f}x")


if __name__ == "__main__":
    main()
