"""Connecting: options, connection strings, server checks (fake pools)."""

import asyncio
import contextlib
import logging
import socket
import time

import pytest

from tesra.db import connection
from tesra.db.connection import (
    WriterReaderPool,
    _connection_info,
    _health_check,
    _pg_major_version,
    _sanitize_uri,
    connect,
    connect_sync,
)
from tesra.db.operations import TranslationMemory


class FakeCursor:
    def __init__(self, pool):
        self.pool = pool

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False

    async def execute(self, query, params=None):
        self.pool.queries.append(query)
        if self.pool.fail_query:
            raise OSError("server went away")

    async def fetchone(self):
        return None if self.pool.version is None else (self.pool.version,)


class FakeConnection:
    def __init__(self, pool):
        self.pool = pool

    def cursor(self):
        return FakeCursor(self.pool)


class FakePool:
    """Stands in for the connection pool; records what connect does to it."""

    created: list = []
    versions: dict = {}
    failing_queries: set = set()

    def __init__(self, conninfo, **options):
        self.conninfo = conninfo
        self.options = options
        self.queries = []
        self.closed = 0
        self.version = FakePool.versions.get(options["name"], "150004")
        self.fail_query = options["name"] in FakePool.failing_queries
        FakePool.created.append(self)

    async def open(self):
        pass

    async def close(self):
        self.closed += 1

    @contextlib.asynccontextmanager
    async def connection(self):
        yield FakeConnection(self)


@pytest.fixture
def pools(monkeypatch):
    FakePool.created = []
    FakePool.versions = {}
    FakePool.failing_queries = set()
    monkeypatch.setattr(connection, "AsyncConnectionPool", FakePool)
    monkeypatch.setattr(connection, "_first_connection", first_connection)
    return FakePool


async def first_connection(conninfo, timeout):
    """Stands in for the connection tried before a pool opens: it succeeds."""


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"pool_size": 0}, ValueError, "pool_size must be at least 1"),
        ({"min_size": -1}, ValueError, "min_size cannot be negative"),
        ({"timeout": 0}, ValueError, "timeout must be greater than 0"),
        ({"timeout": float("nan")}, ValueError, "timeout must be greater than 0"),
        ({"password": "a", "password_factory": lambda: "b"}, ValueError, "Pass either password"),
        ({"ssl": 1}, TypeError, "bool object expected"),
        ({"pipeline": 0}, TypeError, "bool object expected"),
        ({"pool_size": "4"}, TypeError, "int object expected"),
        ({"pool_size": True}, TypeError, "int object expected"),
        ({"reader_uri": b"x"}, TypeError, "str or None object expected"),
        ({"timeout": "30"}, TypeError, "float object expected"),
    ],
)
def test_options_are_checked_before_anything_opens(pools, caplog, options, error, message):
    coro = connect("dbname=x", **options)  # nothing checked until it runs
    with caplog.at_level(logging.INFO, "tesra"), pytest.raises(error, match=message):
        run(coro)
    assert pools.created == [] and caplog.records == []


def test_defaults_open_one_checked_pool(pools, caplog):
    async def scenario():
        memory = await connect("dbname=tm")
        await memory.close()
        return memory

    with caplog.at_level(logging.INFO, "tesra"):
        memory = run(scenario())
    (pool,) = pools.created
    assert pool.options == {"min_size": 2, "max_size": 4, "open": False, "name": "tesra-writer", "timeout": 30.0}
    assert pool.conninfo == "dbname=tm"
    assert pool.queries == ["SELECT 1", "SHOW server_version_num"]
    assert memory._pools.reader is memory._pools.writer and memory._pipeline is True
    assert [r.getMessage() for r in caplog.records] == [
        "Connecting to database at dbname=tm (pool_size=4, min_size=2, ssl=False)",
        "PostgreSQL 15 detected; pipeline mode enabled.",
        "Database connection established successfully.",
        "Closing database connection pools",
    ]
    assert pool.closed == 1


def test_reader_on_the_same_string_is_a_second_pool(pools):
    memory = run(connect("dbname=tm", reader_uri="dbname=tm", pool_size=1, min_size=5, pipeline=False))
    writer, reader = pools.created
    assert reader.options["name"] == "tesra-reader" and reader.options["min_size"] == 1
    assert writer.queries == reader.queries == ["SELECT 1"]  # no version query
    run(memory._pools.close())
    assert writer.closed == reader.closed == 1


def test_pipeline_gate_takes_the_older_server(pools, caplog):
    pools.versions = {"tesra-writer": "160002", "tesra-reader": "130011"}
    with caplog.at_level(logging.INFO, "tesra"), pytest.raises(RuntimeError) as raised:
        run(connect("dbname=tm", reader_uri="dbname=ro"))
    assert str(raised.value) == (
        "PostgreSQL 13 detected. Pipeline mode requires PostgreSQL 14+. "
        "Pass pipeline=False to connect without pipeline support."
    )
    assert [p.closed for p in pools.created] == [1, 1]
    assert caplog.records[-1].getMessage() == "Database connection failed for dbname=tm"
    assert caplog.records[-1].exc_info is not None


def test_failed_health_check_names_the_pool_and_closes_both(pools):
    pools.failing_queries = {"tesra-reader"}
    with pytest.raises(ConnectionError) as raised:
        run(connect("dbname=tm", reader_uri="dbname=ro"))
    assert str(raised.value).startswith("Database health check failed for 'reader'.")
    assert str(raised.value).endswith("Original error: server went away")
    assert isinstance(raised.value.__context__, OSError)
    assert [p.closed for p in pools.created] == [1, 1]


@pytest.mark.parametrize(("reported", "major"), [("140000", 14), ("139999", 13), ("90624", 9), (160004, 16)])
def test_major_version(pools, reported, major):
    pool = FakePool("", name="x")
    pool.version = reported
    assert run(_pg_major_version(pool)) == major


def test_version_query_without_a_row(pools):
    pool = FakePool("", name="x")
    pool.version = None
    with pytest.raises(RuntimeError, match="Could not determine PostgreSQL server version"):
        run(_pg_major_version(pool))


def test_health_check_refuses_a_non_text_name_at_the_call():
    with pytest.raises(TypeError):
        _health_check(object(), b"writer")


def test_password_factory_runs_once_per_pool(pools):
    calls = []

    def factory():
        calls.append(1)
        return "s3cret"

    async def scenario():
        async with await connect("dbname=tm", reader_uri="dbname=ro", password_factory=factory):
            pass

    run(scenario())
    assert len(calls) == 2
    assert all("password=s3cret" in p.conninfo for p in pools.created)
    assert [p.closed for p in pools.created] == [1, 1]


@pytest.mark.parametrize(
    ("uri", "password", "ssl", "expected"),
    [
        ("dbname=tm", None, False, "dbname=tm"),
        ("postgresql://u@h/tm", None, False, "postgresql://u@h/tm"),
        ("dbname=tm", "", False, "dbname=tm password=''"),
        ("dbname=tm password=old", "new one", False, "password='new one' dbname=tm"),
        ("dbname=tm", None, True, "dbname=tm sslmode=require"),
        ("dbname=tm sslmode=disable", None, True, "dbname=tm sslmode=disable"),
        # "sslmode=" inside a password is no sslmode.
        ("dbname=tm", "x sslmode=disable", True, "password='x sslmode=disable' dbname=tm sslmode=require"),
        ("postgresql://u@h/tm?sslmode=prefer", None, True, "postgresql://u@h/tm?sslmode=prefer"),
    ],
)
def test_connection_info(uri, password, ssl, expected):
    factory = None if password is None else (lambda: password)
    assert _connection_info(uri, factory, ssl) == expected


@pytest.mark.parametrize(
    ("uri", "logged"),
    [
        ("dbname=tm password=hunter2", "password=*** dbname=tm"),
        ("postgresql://me:hunter2@db/tm", "user=me password=*** dbname=tm host=db"),
        ("dbname=tm sslpassword=keypass sslkey=/k", "dbname=tm sslkey=/k sslpassword=***"),
        ("host='unterminated", "<invalid connection info>"),
    ],
)
def test_sanitized_connection_strings(uri, logged):
    assert _sanitize_uri(uri) == logged


def test_no_secret_reaches_the_log(pools, caplog):
    uri = "postgresql://me:pw-in-uri@db/tm?sslpassword=key-secret"
    async def scenario():
        memory = await connect(uri, reader_uri=uri, password="pw-given", ssl=True)
        await memory.close()

    with caplog.at_level(logging.DEBUG, "tesra"):
        run(scenario())
    text = "\n".join(r.getMessage() for r in caplog.records)
    for secret in ("pw-in-uri", "key-secret", "pw-given"):
        assert secret not in text
    assert "password=***" in text and "sslpassword=***" in text


def test_handle_construction_checks_its_arguments():
    pools = WriterReaderPool(writer=object(), reader=object())
    with pytest.raises(TypeError):
        TranslationMemory(pools, 1)
    with pytest.raises(TypeError):
        TranslationMemory(object(), True)
    memory = TranslationMemory(pools, True)
    assert memory._partitioned is True
    with pytest.raises(TypeError):
        memory.setup(0)
    with pytest.raises(TypeError):
        memory._ensure_partition(None, 5)


def test_partition_is_not_ensured_on_a_flat_memory():
    memory = TranslationMemory(WriterReaderPool(writer=None, reader=None), True)
    memory._partitioned = False
    run(memory._ensure_partition(None, "en"))  # no statement: the connection is never touched


def test_close_twice_and_close_sync_inside_a_loop(pools, caplog):
    async def scenario():
        memory = await connect("dbname=tm")
        with pytest.raises(RuntimeError, match="running event loop"):
            memory.close_sync()
        assert pools.created[0].closed == 0
        with caplog.at_level(logging.INFO, "tesra"):
            await memory.close()
            await memory.close()

    run(scenario())
    assert [r.getMessage() for r in caplog.records] == ["Closing database connection pools"] * 2
    assert pools.created[0].closed == 2


def test_a_secret_in_a_failure_text_is_masked(pools, monkeypatch):
    async def failing(conninfo, timeout):
        raise OSError("could not use password=s3cret-value here")

    monkeypatch.setattr(connection, "_first_connection", failing)
    with pytest.raises(ConnectionError) as raised:
        run(connect("dbname=tm", password="s3cret-value"))
    assert str(raised.value).endswith("Original error: could not use password=*** here")
    assert raised.value.__cause__ is None and FakePool.created == []


# --- on the server -----------------------------------------------------------


@pytest.mark.parametrize("min_size", [0, 2])
@pytest.mark.parametrize(
    ("dbname", "password", "reason"),
    [
        (None, "wrong-" + "p" * 12, 'password authentication failed for user "tesra_owner"'),
        ("no_such_memory", None, 'database "no_such_memory" does not exist'),
    ],
)
def test_a_refused_connection_reports_the_server_s_reason_at_once(database, min_size, dbname, password, reason):
    uri = database.uri if dbname is None else database.server.uri(dbname)
    secret = password or database.password
    started = time.monotonic()
    with pytest.raises(ConnectionError, match="^Failed to open connection pool 'tesra-writer'") as raised:
        connect_sync(uri, password=secret, min_size=min_size, timeout=30)
    assert time.monotonic() - started < 10
    assert reason in str(raised.value) and secret not in str(raised.value)


def test_a_server_that_never_answers_is_reported_as_such():
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        started = time.monotonic()
        with pytest.raises(ConnectionError, match="Original error: no connection within 0.5 seconds$"):
            run(connect(f"host=127.0.0.1 port={port} dbname=tm", timeout=0.5, min_size=0))
    assert time.monotonic() - started < 5
