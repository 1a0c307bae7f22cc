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

    from _common import pg_server_module
    from bench_tm_load import _units as load_units
    from bench_tm_load import copy_floor
    from bench_tm_match import _units as match_units
    from bench_tm_match import bare_latencies, match_latencies, workload

    from tesra.data.structure import StreamingStructure
    from tesra.database import connect_sync

    logging.getLogger("tesra").setLevel(logging.WARNING)

    def run() -> dict:
        pgserver = pg_server_module()
        server = pgserver.PrivateServer().start()
        try:
            name = server.create_database()
            memory = connect_sync(server.uri(name), password=pgserver.OWNER_PASSWORD, min_size=0)
            try:
                memory.setup_sync()
                floor_name = None
                if preload:
                    units = ((f"pre-{key}", data) for key, data in load_units(preload))
                    memory.load_sync(StreamingStructure("en", "de", units), progress=False)
                    # The memory as it stands once the server has caught up
                    # with the preload (vacuumed and analysed, as its own
                    # autovacuum would leave it), and a copy of it as the
                    # load finds it: the floor starts from the same state.
                    memory.close_sync()
                    with server.superuser(name) as conn:
                        conn.execute("VACUUM ANALYZE")
                    floor_name = name + "_floor"
                    with server.superuser() as conn:
                        conn.execute(f"CREATE DATABASE {floor_name} TEMPLATE {name} STRATEGY FILE_COPY")
                    memory = connect_sync(server.uri(name), password=pgserver.OWNER_PASSWORD, min_size=0)
                started = time.perf_counter()
                memory.load_sync(StreamingStructure("en", "de", load_units(n)), progress=False)
                seconds = time.perf_counter() - started
                result = {"seconds": seconds, "units": n}
                # The floor of the same rows, in the same run: a bare COPY
                # (and, into the empty memory, the index builds).
                with server.superuser(name) as conn:
                    conn.autocommit = True
                    where = "WHERE unit_key NOT LIKE 'pre-%'" if preload else ""
                    if floor_name is None:
                        result["floor_seconds"] = copy_floor(conn, where)["floor"]
                    else:
                        with server.superuser(floor_name) as into:
                            result["floor_seconds"] = copy_floor(conn, where, into)["floor"]
                if match:
                    words, queries = workload(n)
                    memory.load_sync(StreamingStructure("en", "de", match_units(n, 11, words)), progress=False)
                    with server.superuser(name) as conn:
                        conn.execute("VACUUM ANALYZE translation_units")
                    matched = match_latencies(memory, queries)
                    bare = bare_latencies(server.uri(name), pgserver.OWNER_PASSWORD, queries)
                    result["match_p50"] = statistics.median(matched)
                    result["bare_p50"] = statistics.median(bare)
            finally:
                memory.close_sync()
        finally:
            server.stop()
        return result

    return run
