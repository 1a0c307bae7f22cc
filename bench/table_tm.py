"""The translation-memory rows of the bench table: a private server, a
load beside its floor, and the fuzzy matches beside their bare query."""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable


def load_run(n: int, preload: int, match: bool) -> Callable[[], dict]:
    """Loads ``n`` units into a memory holding ``preload`` units (loaded
    before the clock) and measures the floor of the same rows; with
    ``match``, then times fuzzy matches beside their bare query."""
    import logging

    from bench_tm_load import MemoryServer, copy_floor
    from bench_tm_load import _units as load_units
    from bench_tm_match import _units as match_units
    from bench_tm_match import bare_latencies, match_latencies, workload

    from tesra.data.structure import StreamingStructure

    logging.getLogger("tesra").setLevel(logging.WARNING)

    def run() -> dict:
        with MemoryServer() as served:
            floor_name = None
            if preload:
                units = ((f"pre-{key}", data) for key, data in load_units(preload))
                served.memory.load_sync(StreamingStructure("en", "de", units), progress=False)
                # The memory as it stands once the server has caught up
                # with the preload (vacuumed and analysed, as its own
                # autovacuum would leave it), and a copy of it as the
                # load finds it: the floor starts from the same state.
                served.close()
                with served.superuser() as conn:
                    conn.execute("VACUUM ANALYZE")
                floor_name = served.name + "_floor"
                with served.superuser("postgres") as conn:
                    conn.execute(f"CREATE DATABASE {floor_name} TEMPLATE {served.name} STRATEGY FILE_COPY")
                served.reconnect()
            started = time.perf_counter()
            served.memory.load_sync(StreamingStructure("en", "de", load_units(n)), progress=False)
            seconds = time.perf_counter() - started
            result = {"seconds": seconds, "units": n}
            # The floor of the same rows, in the same run: a bare COPY
            # (and, into the empty memory, the index builds).
            with served.superuser() as conn:
                conn.autocommit = True
                where = "WHERE unit_key NOT LIKE 'pre-%'" if preload else ""
                if floor_name is None:
                    result["floor_seconds"] = copy_floor(conn, where)["floor"]
                else:
                    with served.superuser(floor_name) as into:
                        floor = copy_floor(conn, where, into)
                    result["floor_seconds"] = floor["floor"]
                    result["copy_seconds"] = floor["copy"]
            if match:
                words, queries = workload(n)
                served.memory.load_sync(StreamingStructure("en", "de", match_units(n, 11, words)), progress=False)
                with served.superuser() as conn:
                    conn.execute("VACUUM ANALYZE translation_units")
                matched = match_latencies(served.memory, queries)
                bare = bare_latencies(served.uri(), served.pgserver.OWNER_PASSWORD, queries)
                result["match_p50"] = statistics.median(matched)
                result["bare_p50"] = statistics.median(bare)
        return result

    return run
