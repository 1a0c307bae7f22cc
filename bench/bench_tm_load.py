"""Bulk load into the translation memory on a private PostgreSQL server.

Streams N units (default 1,000,000) into a fresh, partitioned memory in one
load and reports:

* the load rate in units per second;
* the cost a unit of each merge or span copy at the start and at the end of
  the load: a flat cost means the load does not slow down as the table grows;
* the client's resident memory after the first tenth of the load and at its
  end: flat memory means the load holds one batch at a time, not the document;
* where the time before the index builds goes: the client's building of the
  batches (in its thread, beside the COPYs), the time the connection sat
  waiting for the next batch (before the first and between two), and when
  the last batch was sent. Waiting close to nothing and a COPY phase close
  to the building time mean the client's Python is what the load waits on.

Every tenth unit carries a comment and every tenth inline tags, so all four
staging tables are used.

The memory is empty when the load starts, so the load sets its secondary
indexes and the child tables' foreign keys aside and builds them once at its
end; the time of that build is reported.

With ``--floor`` it then measures, on the server alone, what no load of the
same rows can beat: the loaded rows copied in again by a bare COPY into the
emptied tables, the indexes and foreign keys built after it (the floor the
bench table holds each load against, ``copy_floor``). With ``--bare`` also
the loaded unit rows and their child rows inserted again
by ``INSERT ... SELECT`` from tables holding them, into the emptied tables
with all their indexes and foreign keys kept up to date row by row, and into
the emptied tables with only their keys, every other index built and every
foreign key validated afterwards, as the load into an empty memory does,
each build timed (each variant in a transaction rolled back after it); and
the units alone inserted with all indexes, cut into ``PARALLEL`` disjoint
parts inserted at once over as many connections, each in a transaction of
its own (what splitting a load over several connections could reach at
best, its all-or-nothing aside).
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
from tesra.db import index_deferral, load
from tesra.db.index_deferral import _BUILD_MEMORY_KB, _FOREIGN_KEYS, _PLAIN_INDEXES, _RAISE_BUILD_MEMORY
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
_CHILDREN = ("unit_tags", "segment_parts", "unit_comments")


def _set_aside(conn):
    """Drops the indexes and foreign keys a load into an empty memory builds
    at its end; what to build again."""
    conn.execute(_RAISE_BUILD_MEMORY, (f"{_BUILD_MEMORY_KB}kB", _BUILD_MEMORY_KB))
    plain = [(index, definition.replace(f"INDEX {quoted} ON ONLY ", f"INDEX {quoted} ON ", 1))
             for index, quoted, definition in conn.execute(_PLAIN_INDEXES).fetchall()]
    foreign_keys = conn.execute(_FOREIGN_KEYS).fetchall()
    for index, _ in plain:
        conn.execute(f"DROP INDEX {index}")
    for table, key, _ in foreign_keys:
        conn.execute(f"ALTER TABLE {table} DROP CONSTRAINT {key}")
    return plain, foreign_keys


def _build(conn, plain, foreign_keys, results: dict[str, float], indent: str = "") -> None:
    """Builds again what ``_set_aside`` dropped, each build timed."""
    for index, definition in plain:
        step = time.perf_counter()
        conn.execute(definition)
        results[f"{indent}index {index}"] = time.perf_counter() - step
    for table, key, definition in foreign_keys:
        step = time.perf_counter()
        conn.execute(f"ALTER TABLE {table} ADD CONSTRAINT {key} {definition}")
        results[f"{indent}foreign key {key}"] = time.perf_counter() - step


def floors(conn, server_connect) -> dict[str, float]:
    """Seconds of the bare inserts (see the module's text); ``conn`` is a
    superuser's connection in autocommit mode to the loaded database, and
    ``server_connect`` opens another one. The variant with the indexes built
    afterwards also gives the time of each build and of each foreign key's
    validation, under names starting with "  "."""
    conn.execute(f"CREATE UNLOGGED TABLE bench_saved AS SELECT id, {_COLUMNS} FROM translation_units")
    for child in _CHILDREN:
        conn.execute(f"CREATE UNLOGGED TABLE bench_saved_{child} AS SELECT * FROM {child}")
    insert = f"INSERT INTO translation_units (id, {_COLUMNS}) SELECT id, {_COLUMNS} FROM bench_saved"
    results = {}
    for name in ("all indexes, row by row", "keys only, indexes and foreign keys built after"):
        deferred = name.startswith("keys")
        conn.execute("BEGIN")
        try:
            conn.execute("TRUNCATE translation_units CASCADE")
            if deferred:
                plain, foreign_keys = _set_aside(conn)
            started = time.perf_counter()
            conn.execute(insert)
            for child in _CHILDREN:
                conn.execute(f"INSERT INTO {child} SELECT * FROM bench_saved_{child}")
            inserted = time.perf_counter() - started
            if deferred:
                results["keys only, the inserts alone"] = inserted
                _build(conn, plain, foreign_keys, results, "  ")
            results[name] = time.perf_counter() - started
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
        results[f"all indexes, units only, {PARALLEL} connections at once"] = time.perf_counter() - started
    finally:
        for part in parts:
            part.close()
    for table in ("bench_saved", *(f"bench_saved_{child}" for child in _CHILDREN)):
        conn.execute(f"DROP TABLE {table}")
    return results


class MemoryServer:
    """A private server with one database set up as a memory: ``memory`` is
    a blocking handle to it (``reconnect`` opens a new one); the server
    stops, the handle closed first, when the ``with`` block ends."""

    def __init__(self, min_size: int = 0) -> None:
        self._min_size = min_size
        self.pgserver = pg_server_module()
        self.server = self.pgserver.PrivateServer().start()
        self.memory = None
        try:
            self.name = self.server.create_database()
            self.reconnect()
            self.memory.setup_sync()
        except BaseException:
            self.server.stop()
            raise

    def uri(self, name: str | None = None) -> str:
        return self.server.uri(name or self.name)

    def reconnect(self) -> None:
        self.close()
        self.memory = connect_sync(self.uri(), password=self.pgserver.OWNER_PASSWORD, min_size=self._min_size)

    def close(self) -> None:
        if self.memory is not None:
            memory, self.memory = self.memory, None
            memory.close_sync()

    def superuser(self, name: str | None = None):
        """A superuser's connection to the memory's database, or to ``name``."""
        return self.server.superuser(name or self.name)

    def __enter__(self) -> MemoryServer:
        return self

    def __exit__(self, *exc) -> None:
        try:
            self.close()
        finally:
            self.server.stop()


def _copied_columns(statement: str) -> tuple[str, str]:
    """(table, column list) of one of the load's COPY statements."""
    table, columns = statement.removeprefix("COPY ").split(" (", 1)
    return table, columns.split(")", 1)[0]


# The tables and columns the load copies into, in its order: the floor
# sends the same columns and leaves the rest (the times of creation and
# update, a comment's own id) to the same defaults.
_COPIED = tuple(
    _copied_columns(statement)
    for statement in (load._COPY_STORED_UNITS, load._COPY_STORED_TAGS, load._COPY_STORED_PARTS,
                      load._COPY_STORED_COMMENTS)
)


def copy_floor(conn, where: str = "", into=None) -> dict[str, float]:
    """Seconds of a bare COPY of the loaded rows into the same schema, which
    no load of those rows can beat; ``conn`` is a superuser's connection in
    autocommit mode to the loaded database.

    The rows (those of the units ``where`` selects, with their children;
    all of them without it) are first read out as COPY text, the columns
    the load itself sends and no others. Then, in a transaction rolled back
    after it, they are deleted and copied in again by plain COPY, one
    statement a table: with ``where`` empty into the emptied tables with
    only their keys, every other index built and every foreign key
    validated afterwards (the builds are in the time), as a load into an
    empty memory does; with ``where`` into the tables as they are, every
    index kept up to date row by row, as a load into a memory holding rows
    does.

    ``into``, a superuser's connection in autocommit mode to a copy of the
    database taken just before the load, is where they are copied instead:
    the memory as the load found it, its indexes not yet grown by the
    load's rows, which the same rows copied in again where they were loaded
    would find ready. The rows of the same ids there (stored twins that the
    load replaced) are deleted first, inside the time: a COPY cannot put a
    row where its twin stands, and no load ends with both, so removing them
    is part of the least work that leaves the memory as the load leaves it.
    ``copy`` is the COPY alone, ``floor`` the delete and the COPY."""
    texts = {}
    for table, columns in _COPIED:
        if table == "translation_units":
            query = f"SELECT {columns} FROM translation_units {where}"
        else:
            selected = ", ".join(f"c.{column}" for column in columns.split(", "))
            query = (f"SELECT {selected} FROM {table} AS c JOIN translation_units AS t "
                     f"ON t.id = c.unit_id AND t.source_locale = c.source_locale {where}")
        texts[table] = (columns, _copy_out(conn, query))
    results = {}
    ids = None
    if into is not None:
        ids = [row[0] for row in conn.execute(f"SELECT id FROM translation_units {where}")]
        conn = into
    conn.execute("BEGIN")
    try:
        replaced = 0.0
        if ids is not None:
            step = time.perf_counter()
            conn.execute("DELETE FROM translation_units WHERE id = ANY(%s)", (ids,))
            replaced = time.perf_counter() - step
        elif where:
            conn.execute(f"DELETE FROM translation_units {where}")
        else:
            conn.execute("TRUNCATE translation_units CASCADE")
            plain, foreign_keys = _set_aside(conn)
        started = time.perf_counter()
        with conn.cursor() as cur:
            for table, (columns, text) in texts.items():
                with cur.copy(f"COPY {table} ({columns}) FROM STDIN") as copy:
                    copy.write(text)
        results["copy"] = time.perf_counter() - started
        if not where:
            _build(conn, plain, foreign_keys, results)
        results["floor"] = time.perf_counter() - started + replaced
        if ids is not None:
            results["twins deleted"] = replaced
    finally:
        conn.execute("ROLLBACK")
    return results


def _copy_out(conn, query: str) -> bytes:
    with conn.cursor() as cur, cur.copy(f"COPY ({query}) TO STDOUT") as copy:
        return b"".join(bytes(block) for block in copy)


def main() -> None:
    bare = "--bare" in sys.argv
    floor = bare or "--floor" in sys.argv
    for flag in ("--floor", "--bare"):
        if flag in sys.argv:
            sys.argv.remove(flag)
    count = units_count(1_000_000)
    logging.getLogger("tesra").setLevel(logging.WARNING)
    batches: list[tuple[float, float]] = []  # (seconds a unit, rss after the batch or span)
    flushes: list[tuple[float, float]] = []  # (start, end) of each merge or span copy
    flush, span = TranslationMemory._flush_batch, TranslationMemory._copy_span

    async def timed_flush(self, conn, batch):
        started = time.perf_counter()
        written = await flush(self, conn, batch)
        ended = time.perf_counter()
        flushes.append((started, ended))
        batches.append(((ended - started) / max(len(batch), 1), _rss_mib()))
        return written

    async def timed_span(self, conn, batch, built):
        started = time.perf_counter()
        written, following = await span(self, conn, batch, built)
        ended = time.perf_counter()
        flushes.append((started, ended))
        batches.append(((ended - started) / max(written, 1), _rss_mib()))
        return written, following

    TranslationMemory._flush_batch = timed_flush
    TranslationMemory._copy_span = timed_span
    built: list[float] = []
    build_next = load._LoadBatches._next

    def timed_build(self):
        started = time.perf_counter()
        try:
            return build_next(self)
        finally:
            built.append(time.perf_counter() - started)

    load._LoadBatches._next = timed_build
    rebuilt: list[float] = []
    rebuild = index_deferral.rebuild

    async def timed_rebuild(conn, deferred):
        started = time.perf_counter()
        await rebuild(conn, deferred)
        rebuilt.append(time.perf_counter() - started)

    load.rebuild = timed_rebuild
    with MemoryServer() as served:
        started = time.perf_counter()
        stats = served.memory.load_sync(StreamingStructure("en", "de", _units(count)), progress=False)
        elapsed = time.perf_counter() - started
        served.close()
        if floor:
            with served.superuser() as conn:
                conn.autocommit = True
                copied = copy_floor(conn)
                bare = floors(conn, served.superuser) if bare else {}

    tenth = max(len(batches) // 10, 1)
    first = statistics.median(s for s, _ in batches[:tenth])
    last = statistics.median(s for s, _ in batches[-tenth:])
    early_rss, final_rss = batches[tenth - 1][1], max(r for _, r in batches)
    print(f"units loaded           {stats.units_read:>12,d} ({stats.units_written:,d} written, "
          f"{len(built)} batches, {len(batches)} merges and span copies)")
    print(f"load rate              {stats.units_read / elapsed:>12,.0f} units/s ({elapsed:.1f} s)")
    if rebuilt:
        print(f"indexes built at the end {rebuilt[0]:>10.1f} s (the memory was empty)")
    print(f"cost a unit, first 10% {first * 1e6:>12.1f} us (median over merges and span copies)")
    print(f"cost a unit, last 10%  {last * 1e6:>12.1f} us")
    print(f"cost last/first        {last / first:>12.2f}")
    print(f"client RSS at 10%      {early_rss:>12.1f} MiB")
    print(f"client RSS peak        {final_rss:>12.1f} MiB")
    print(f"RSS peak / RSS at 10%  {final_rss / early_rss:>12.2f}")
    waited = flushes[0][0] - started + sum(b[0] - a[1] for a, b in zip(flushes, flushes[1:]))
    print(f"client building batches {sum(built):>11.2f} s")
    print(f"waiting for a batch    {waited:>12.2f} s (before the first, and between merges and spans)")
    print(f"last batch sent at     {flushes[-1][1] - started:>12.2f} s")
    if floor:
        print(f"floor: bare COPY and index builds: {copied['floor']:.2f} s "
              f"({stats.units_written / copied['floor']:,.0f} units/s; load at "
              f"{copied['floor'] / elapsed:.2f}x of it)")
        for name, seconds in copied.items():
            if name != "floor":
                print(f"floor:   {name}: {seconds:.2f} s")
        for name, seconds in bare.items():
            if name.startswith("  "):
                print(f"floor:   {name.strip()}: {seconds:.2f} s")
            else:
                print(f"floor: bare INSERT ... SELECT, {name}: {seconds:.2f} s "
                      f"({stats.units_written / seconds:,.0f} units/s)")

if __name__ == "__main__":
    main()
