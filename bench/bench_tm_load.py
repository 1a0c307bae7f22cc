"""Bulk load into the translation memory on a private PostgreSQL server.

Streams N units (default 1,000,000) into a fresh, partitioned memory in one
load and reports:

* the load rate in units per second;
* the cost of one batch (5000 units) at the start and at the end of the load:
  a flat batch cost means the merge does not slow down as the table grows;
* the client's resident memory after the first tenth of the load and at its
  end: flat memory means the load holds one batch at a time, not the document.

Every tenth unit carries a comment and every tenth inline tags, so all four
staging tables are used.

With ``--floor`` it then measures, on the server alone, what no load of the
same rows can beat: the loaded unit rows inserted again by one
``INSERT ... SELECT`` from a table holding them, into the emptied table with
all its indexes kept up to date row by row, and into the emptied table with
only its keys, every other index built afterwards (each in a transaction
rolled back after it); and the same insert with all indexes cut into
``PARALLEL`` disjoint parts inserted at once over as many connections, each
in a transaction of its own (what splitting a load over several connections
could reach at best, its all-or-nothing aside).
"""

from __future__ import annotations

import logging
import statistics
import sys
import threading
import time

from _common import pg_server_module, units_count

from tesra.data.structure import AdjacentContext, CodePart, Comment, Data, StreamingStructure, Tags, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.database import connect_sync
from tesra.db.operations import TranslationMemory

PARALLEL = 4


def _rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def _units(count: int):
    tie = TieData("1", TieType("b.open"), {"class": "x"}, "<b>", 5, 0, None, "b", "<b>")
    for i in range(count):
        data = Data(
            f"Copy {i} files to %s before {i % 97} minutes",
            target=f"Kopiere {i} Dateien nach %s vor {i % 97} Minuten",
            previous_context=AdjacentContext(unit_id=f"u{i - 1}", source=f"Step {i - 1}"),
        )
        if i % 10 == 3:
            data.comments = [Comment(f"reviewed in round {i % 7}")]
        if i % 10 == 7:
            data.tags = Tags({"1": tie}, {}, [TextPart("Copy "), CodePart("1")], [])
        yield f"unit-{i}", data


_COLUMNS = (
    "unit_key, source_text, source_match_text, placeholder_signature, placeholder_index_version, "
    "target_text, source_locale, target_locale, status, previous_source, next_source, project, domain, "
    "usage_count, plural_variant, plural_count, plural_category, extensions"
)
# The indexes that do not back a key: those a load could build once.
_PLAIN_INDEXES = """
SELECT i.indexname, i.indexdef FROM pg_indexes AS i
WHERE i.tablename = 'translation_units'
  AND NOT EXISTS (SELECT 1 FROM pg_constraint AS c WHERE c.conname = i.indexname)
"""


def floors(conn, server_connect) -> dict[str, float]:
    """Seconds of the bare inserts (see the module's text); ``conn`` is a
    superuser's connection in autocommit mode to the loaded database, and
    ``server_connect`` opens another one."""
    conn.execute(f"CREATE UNLOGGED TABLE bench_saved AS SELECT {_COLUMNS} FROM translation_units")
    insert = f"INSERT INTO translation_units ({_COLUMNS}) SELECT {_COLUMNS} FROM bench_saved"
    results = {}
    for name in ("all indexes, row by row", "keys only, indexes built after"):
        conn.execute("BEGIN")
        try:
            conn.execute("TRUNCATE translation_units CASCADE")
            plain = conn.execute(_PLAIN_INDEXES).fetchall()
            if name.startswith("keys"):
                for index, _ in plain:
                    conn.execute(f"DROP INDEX {index}")
            started = time.perf_counter()
            conn.execute(insert)
            inserted = time.perf_counter() - started
            if name.startswith("keys"):
                for _, definition in plain:
                    conn.execute(definition.replace(" ON ONLY ", " ON ", 1))
            results[name] = time.perf_counter() - started
            if name.startswith("keys"):
                results["keys only, the insert alone"] = inserted
        finally:
            conn.execute("ROLLBACK")
    conn.execute("TRUNCATE translation_units CASCADE")
    parts = [server_connect() for _ in range(PARALLEL)]
    try:
        def insert_part(index: int) -> None:
            with parts[index].transaction():
                parts[index].execute(insert + f" WHERE part = {index}")

        conn.execute("ALTER TABLE bench_saved ADD COLUMN part int")
        conn.execute(f"UPDATE bench_saved SET part = abs(hashtext(source_text)) % {PARALLEL}")
        threads = [threading.Thread(target=insert_part, args=(i,)) for i in range(PARALLEL)]
        started = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        results[f"all indexes, {PARALLEL} connections at once"] = time.perf_counter() - started
    finally:
        for part in parts:
            part.close()
    conn.execute("DROP TABLE bench_saved")
    return results


def main() -> None:
    floor = "--floor" in sys.argv
    if floor:
        sys.argv.remove("--floor")
    count = units_count(1_000_000)
    logging.getLogger("tesra").setLevel(logging.WARNING)
    batches: list[tuple[float, float]] = []  # (seconds, rss after the batch)
    flush = TranslationMemory._flush_batch

    async def timed_flush(self, conn, batch):
        started = time.perf_counter()
        written = await flush(self, conn, batch)
        batches.append((time.perf_counter() - started, _rss_mib()))
        return written

    TranslationMemory._flush_batch = timed_flush
    pgserver = pg_server_module()
    server = pgserver.PrivateServer().start()
    try:
        name = server.create_database()
        memory = connect_sync(server.uri(name), password=pgserver.OWNER_PASSWORD, min_size=0)
        try:
            memory.setup_sync()
            started = time.perf_counter()
            stats = memory.load_sync(StreamingStructure("en", "de", _units(count)), progress=False)
            elapsed = time.perf_counter() - started
        finally:
            memory.close_sync()
        if floor:
            with server.superuser(name) as conn:
                conn.autocommit = True
                bare = floors(conn, lambda: server.superuser(name))
    finally:
        server.stop()

    tenth = max(len(batches) // 10, 1)
    first = statistics.median(s for s, _ in batches[:tenth])
    last = statistics.median(s for s, _ in batches[-tenth:])
    early_rss, final_rss = batches[tenth - 1][1], max(r for _, r in batches)
    print(f"units loaded           {stats.units_read:>12,d} ({stats.units_written:,d} written, {len(batches)} batches)")
    print(f"load rate              {stats.units_read / elapsed:>12,.0f} units/s ({elapsed:.1f} s)")
    print(f"batch cost, first 10%  {first * 1000:>12.1f} ms (median)")
    print(f"batch cost, last 10%   {last * 1000:>12.1f} ms (median)")
    print(f"batch cost last/first  {last / first:>12.2f}")
    print(f"client RSS at 10%      {early_rss:>12.1f} MiB")
    print(f"client RSS peak        {final_rss:>12.1f} MiB")
    print(f"RSS peak / RSS at 10%  {final_rss / early_rss:>12.2f}")
    if floor:
        for name, seconds in bare.items():
            print(f"floor: bare INSERT ... SELECT, {name}: {seconds:.2f} s "
                  f"({stats.units_written / seconds:,.0f} units/s)")

if __name__ == "__main__":
    main()
