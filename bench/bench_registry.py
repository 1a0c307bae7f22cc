"""Cost per id of the unit-id registry, in memory and on disk, measured directly.

Every unit the native reader parses and every unit the writer renders is
registered in a ``UnitIdRegistry``: an in-memory hash table up to 16,384 ids,
then a disk table (a slot file behind a bounded page cache and a key file,
both temporary). This registers distinct ids ("unit-00000000", ...) timed
inside the engine (no host calls between ids) and prints the time per id:

- memory mode and disk mode side by side, each over registries of 16,384
  ids (the most the memory mode ever holds), as many as make up N ids;
- disk mode over one registry of N ids, growth of its table included, and
  how far that run raised the process's peak resident set (it should stay
  near the slot cache's size, whatever N).

N is 1,000,000 by default; pass a smaller one as the first argument or in
TESRA_BENCH_UNITS for a quick run. Each figure is the best of ROUNDS runs.
"""

from __future__ import annotations

import resource

from _common import units_count
from tesra import _tesra_native as native

ROUNDS = 3
IN_MEMORY = 16384  # the registry's in-memory entry limit


def main() -> None:
    n = units_count(1000000)
    registries = max(1, n // IN_MEMORY)

    def per_id(count: int, disk: bool, repeat: int) -> float:
        best = min(sum(native._time_unit_id_registry(count, disk) for _ in range(repeat))
                   for _ in range(ROUNDS))
        return best / (count * repeat)

    def peak_mib() -> float:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    memory = per_id(IN_MEMORY, False, registries)
    disk_small = per_id(IN_MEMORY, True, registries)
    before = peak_mib()
    disk_large = per_id(n, True, 1)
    raised = peak_mib() - before
    print(f"memory mode, {registries} x {IN_MEMORY:,} ids  {memory * 1e9:8.0f} ns/id")
    print(f"disk mode,   {registries} x {IN_MEMORY:,} ids  {disk_small * 1e9:8.0f} ns/id"
          f"   ({disk_small / memory:.2f}x memory mode)")
    print(f"disk mode,   1 x {n:,} ids  {disk_large * 1e9:8.0f} ns/id"
          f"   (peak resident set raised by {raised:.1f} MiB)")


if __name__ == "__main__":
    main()
