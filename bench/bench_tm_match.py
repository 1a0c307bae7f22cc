"""Fuzzy match latency on a translation memory of N units (default 1,000,000).

Loads N generated sentences (a few thousand words, 5 to 12 per sentence) into
a fresh memory on a private PostgreSQL server, then looks up Q sources that
differ from a stored sentence by one word, twice:

* through ``TranslationMemory.match`` (exact and fuzzy passes, paging,
  scoring and placeholder reform);
* as the bare trigram page query that the fuzzy pass sends, run through
  psycopg on its own connection with the same threshold.

Prints p50 and p95 of both and their ratio.
"""

from __future__ import annotations

import logging
import random
import statistics
import time

import psycopg
from _common import units_count
from bench_tm_load import MemoryServer

from tesra.data.structure import Data, StreamingStructure
from tesra.db.matching import match_key
from tesra.db.queries import FUZZY_MATCH_QUERY

QUERIES = 200
THRESHOLD = 0.5



def _vocabulary(rng: random.Random, size: int = 4000) -> list[str]:
    letters = "abcdefghijklmnopqrstuvwxyz"
    return ["".join(rng.choice(letters) for _ in range(rng.randint(3, 10))) for _ in range(size)]


def _sentence(rng: random.Random, words: list[str]) -> str:
    return " ".join(rng.choice(words) for _ in range(rng.randint(5, 12)))


def _units(count: int, seed: int, words: list[str]):
    rng = random.Random(seed)
    for i in range(count):
        source = _sentence(rng, words)
        yield f"u{i}", Data(source.capitalize(), target=source.upper())


def _percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(int(fraction * len(ordered)), len(ordered) - 1)]


def workload(count: int) -> tuple[list[str], list[str]]:
    """The vocabulary of the stored sentences and the queries: stored
    sentences with one word replaced."""
    rng = random.Random(7)
    words = _vocabulary(rng)
    picked = sorted(rng.sample(range(count), min(QUERIES, count)))
    stored = {}
    for i, (_, data) in enumerate(_units(count, 11, words)):
        if picked and i == picked[0]:
            stored[i] = data.source
            picked.pop(0)
            if not picked:
                break
    queries = []
    for source in stored.values():
        tokens = source.split()
        tokens[rng.randrange(len(tokens))] = rng.choice(words)
        queries.append(" ".join(tokens))
    return words, queries


def match_latencies(memory, queries: list[str]) -> list[float]:
    """Seconds of each ``match`` call, after ten warming calls."""
    for query in queries[:10]:
        memory.match_sync(source=query, source_locale="en", target_locale="de", threshold=THRESHOLD)
    matched = []
    for query in queries:
        t = time.perf_counter()
        memory.match_sync(source=query, source_locale="en", target_locale="de", threshold=THRESHOLD)
        matched.append(time.perf_counter() - t)
    return matched


def bare_latencies(uri: str, password: str, queries: list[str]) -> list[float]:
    """Seconds of the bare trigram page query the fuzzy pass sends, per query."""
    bare = []
    with psycopg.connect(uri, password=password) as conn:
        for round_ in (0, 1):
            for query in queries if round_ else queries[:10]:
                text, signature = match_key(query)
                t = time.perf_counter()
                with conn.transaction():
                    conn.execute("SELECT set_config('pg_trgm.similarity_threshold', %s, true)", (str(THRESHOLD),))
                    conn.execute(
                        FUZZY_MATCH_QUERY,
                        (text, text, signature, "en", "de", THRESHOLD, None, None, None, None, 21),
                        prepare=True,
                    ).fetchall()
                if round_:
                    bare.append(time.perf_counter() - t)
    return bare


def main() -> None:
    count = units_count(1_000_000)
    logging.getLogger("tesra").setLevel(logging.WARNING)
    words, queries = workload(count)
    with MemoryServer(min_size=1) as served:
        started = time.perf_counter()
        served.memory.load_sync(StreamingStructure("en", "de", _units(count, 11, words)), progress=False)
        loaded = time.perf_counter() - started
        with served.superuser() as conn:
            conn.execute("VACUUM ANALYZE translation_units")
        matched = match_latencies(served.memory, queries)
        served.close()
        bare = bare_latencies(served.uri(), served.pgserver.OWNER_PASSWORD, queries)

    m50, m95 = statistics.median(matched), _percentile(matched, 0.95)
    b50, b95 = statistics.median(bare), _percentile(bare, 0.95)
    print(f"memory size            {count:>12,d} units (loaded in {loaded:.0f} s)")
    print(f"match, p50 / p95       {m50 * 1000:>8.2f} / {m95 * 1000:.2f} ms")
    print(f"bare query, p50 / p95  {b50 * 1000:>8.2f} / {b95 * 1000:.2f} ms")
    print(f"match / bare, p50      {m50 / b50:>8.2f}")
    print(f"match / bare, p95      {m95 / b95:>8.2f}")


if __name__ == "__main__":
    main()
