"""Throughput of the projection every reader's units go through.

A stream of (unit id, unit) pairs goes through ``project_items`` with its
default options (placeholders projected, no tag rendering), once with units
whose texts hold placeholders and once with plain units, beside the same
stream passed through unprojected (all switches off): the floor the stream
itself costs. Units are drawn in turn from a pool of distinct units, so a
large run stays small in memory; the default projection never changes the
units it is given. A document read into memory is projected as a whole, as
the whole-file imports do it (``tesra._routes.common._project_data_dict``, with the
cyclic collector paused): that is timed on a mapping of the pool's units.
Each figure is the best of ROUNDS passes.
"""

from __future__ import annotations

import itertools
import random
import time

from _common import units_count

from tesra.data.structure import Data, TargetData, TranslationStatus
from tesra._routes.common import _project_data_dict
from tesra.parsers.projection import project_items
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

POOL_SIZE = 10_000
ROUNDS = 3
SEED = 20240602
WORDS = "file folder open save close cancel delete settings account user message item page error".split()
PLACEHOLDERS = ["%s", "%d", "%1$s", "{name}", "{count}", "{0}", "%(user)s"]
SYNTAX = {"tag_syntax": TagSyntax.NATIVE, "native_syntax": TagSyntax.NATIVE,
          "unsupported_tags": UnsupportedTagPolicy.ERROR}


def sentence(rng: random.Random, placeholder: bool) -> str:
    words = [rng.choice(WORDS) for _ in range(rng.randint(3, 9))]
    if placeholder:
        words.insert(rng.randrange(len(words) + 1), rng.choice(PLACEHOLDERS))
    return " ".join(words).capitalize()


def pool(rng: random.Random, placeholder: bool) -> list[Data]:
    units = []
    for _ in range(POOL_SIZE):
        source = sentence(rng, placeholder)
        units.append(Data(
            source=source,
            target=source.upper(),
            status=TranslationStatus.TRANSLATED,
            targets={"de": TargetData(text=source[::-1])},
        ))
    return units


def items(units: list[Data], count: int):
    return zip((f"u{i}" for i in range(count)), itertools.islice(itertools.cycle(units), count))


def timed(label: str, count: int, run) -> float:
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _item in run():
            pass
        best = min(best, time.perf_counter() - start)
    print(f"{label:<52} {count / best:>12,.0f} units/s  ({best:.2f} s)")
    return best


def main() -> None:
    count = units_count(1_000_000)
    rng = random.Random(SEED)
    plain, with_placeholders = pool(rng, False), pool(rng, True)
    print(f"{count:,} units per pass, pool of {POOL_SIZE:,} distinct units, best of {ROUNDS}")
    results = {}
    for name, units in (("with placeholders", with_placeholders), ("without placeholders", plain)):
        floor = timed(f"unprojected stream ({name})", count, lambda: project_items(
            items(units, count), include_tags=False, runtime_placeholders=False, inline_placeholders=False,
            **SYNTAX))
        projected = timed(f"project_items, default options ({name})", count, lambda: project_items(
            items(units, count), include_tags=False, **SYNTAX))
        results[name] = (floor, projected)
        document = {f"u{i}": unit for i, unit in enumerate(units)}
        best = float("inf")
        for _ in range(ROUNDS):
            start = time.perf_counter()
            _project_data_dict(document, include_tags=False, runtime_placeholders=True, inline_placeholders=True,
                               placeholder_syntaxes=None, **SYNTAX)
            best = min(best, time.perf_counter() - start)
        print(f"{'document in memory, default options (' + name + ')':<52} {len(document) / best:>12,.0f} units/s"
              f"  ({best:.3f} s for {len(document):,})")
    for name, (floor, projected) in results.items():
        print(f"ratio projected / unprojected ({name}): {projected / floor:.1f}x the time "
              f"({count / projected:,.0f} vs {count / floor:,.0f} units/s)")


if __name__ == "__main__":
    main()
