"""Connecting to a translation-memory database: the writer and reader pools,
their checks, and the rules around connection strings.

No connection string reaches the log except through ``_sanitize_uri``, which
masks every parameter that the client library itself treats as a secret.
"""

from __future__ import annotations

import asyncio
import math
from collections.abc import Callable
from typing import Any, TypeAlias

from psycopg import AsyncConnection, pq
from psycopg.conninfo import conninfo_to_dict, make_conninfo
from psycopg_pool import AsyncConnectionPool

from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.core.logger import logger
from tesra.db.pools import WriterReaderPool
from tesra.db.runner import LoopThread, refuse_in_running_loop

__all__ = [
    "Connection",
    "PasswordFactory",
    "WriterReaderPool",
    "connect",
    "connect_sync",
]

PasswordFactory: TypeAlias = Callable[[], str]
Connection: TypeAlias = AsyncConnection[tuple[Any, ...]]

WRITER_POOL_NAME = "tesra-writer"
READER_POOL_NAME = "tesra-reader"
_PIPELINE_MIN_VERSION = 14
_INVALID_CONNINFO = "<invalid connection info>"
_MASK = "***"


_secret_keywords: frozenset[str] | None = None


def _secret_parameters() -> frozenset[str]:
    """The connection parameters the client library marks as secret."""
    global _secret_keywords
    if _secret_keywords is None:
        secret = {"password"}
        for option in pq.Conninfo.get_defaults():
            if option.dispchar == b"*":
                secret.add(option.keyword.decode())
        _secret_keywords = frozenset(secret)
    return _secret_keywords


def _sanitize_uri(uri: str) -> str:
    """The loggable keyword/value form of a connection string, secrets masked."""
    try:
        params = conninfo_to_dict(uri)
    except Exception:
        return _INVALID_CONNINFO
    secret = _secret_parameters()
    for key in params:
        if key in secret:
            params[key] = _MASK
    return make_conninfo("", **params)


def _resolve_password_factory(
    password: str | None, password_factory: PasswordFactory | None
) -> PasswordFactory | None:
    if password is not None and password_factory is not None:
        raise ValueError("Pass either password or password_factory, not both")
    if password is None:
        return password_factory
    return lambda: password


def _connection_info(uri: str, password_factory: PasswordFactory | None, ssl: bool) -> str:
    """The connection string handed to a pool: the password merged in, and
    TLS required unless the string states an ``sslmode`` of its own."""
    info = uri
    if password_factory is not None:
        password = password_factory()
        if type(password) is not str and not isinstance(password, str):
            raise expected_type_error("str", password)
        info = make_conninfo(info, password=password)
    if ssl and "sslmode" not in conninfo_to_dict(info):
        info = make_conninfo(info, sslmode="require")
    return info


async def _create_pool(
    uri: str,
    *,
    pool_size: int,
    min_size: int,
    password_factory: PasswordFactory | None,
    ssl: bool,
    name: str,
    timeout: float,
) -> AsyncConnectionPool:
    conninfo = _connection_info(uri, password_factory, ssl)
    try:
        await _first_connection(conninfo, timeout)
    except Exception as error:
        raise _pool_error(name, error, conninfo) from _chained(error, conninfo)
    pool = AsyncConnectionPool(
        conninfo, min_size=min_size, max_size=pool_size, open=False, name=name, timeout=timeout
    )
    try:
        await pool.open()
    except Exception as error:
        await pool.close()
        raise _pool_error(name, error, conninfo) from _chained(error, conninfo)
    return pool


async def _first_connection(conninfo: str, timeout: float) -> None:
    """One connection made and closed before the pool opens.

    A pool retries a failing connection in the background until its time-out
    and then reports only that it timed out; the server's own answer ("password
    authentication failed", "database ... does not exist", "Connection
    refused") is lost. This one attempt gives that answer at once.
    """
    try:
        connection = await asyncio.wait_for(AsyncConnection.connect(conninfo), timeout)
    except TimeoutError:
        raise TimeoutError(f"no connection within {timeout:g} seconds") from None
    await connection.close()


def _secrets(conninfo: str) -> list[str]:
    try:
        params = conninfo_to_dict(conninfo)
    except Exception:
        return []
    secret = _secret_parameters()
    return [str(value) for key, value in params.items() if key in secret and value]


def _masked(text: str, conninfo: str) -> str:
    """``text`` with every secret of ``conninfo`` replaced by the mask."""
    for value in sorted(_secrets(conninfo), key=len, reverse=True):
        text = text.replace(value, _MASK)
    return text


def _chained(error: BaseException, conninfo: str) -> BaseException | None:
    """The error to chain: none when its text would show a secret."""
    text = str(error)
    return error if _masked(text, conninfo) == text else None


def _pool_error(name: str, error: BaseException, conninfo: str) -> ConnectionError:
    text = _masked(str(error) or type(error).__name__, conninfo)
    return ConnectionError(
        f"Failed to open connection pool '{name}'. Check that the database is reachable "
        f"and credentials are valid. Original error: {text}"
    )


def _health_check(pool: Any, name: str):
    """A coroutine that runs one query on a connection of ``pool``."""
    check_str(name)
    return _run_health_check(pool, name)


async def _run_health_check(pool: Any, name: str) -> None:
    try:
        async with pool.connection() as conn, conn.cursor() as cur:
            await cur.execute("SELECT 1")
    except Exception as error:
        raise ConnectionError(
            f"Database health check failed for '{name}'. Verify the connection URI, "
            "credentials, network access, and that the database server is running. "
            f"Original error: {error}"
        )


async def _pg_major_version(pool: Any) -> int:
    async with pool.connection() as conn, conn.cursor() as cur:
        await cur.execute("SHOW server_version_num")
        row = await cur.fetchone()
    if row is None:
        raise RuntimeError("Could not determine PostgreSQL server version")
    return int(str(row[0]), 10) // 10000


def _check_size(value: object) -> int:
    if type(value) is bool or not isinstance(value, int):
        raise expected_type_error("int", value)
    return value


def _check_options(
    uri: object,
    reader_uri: object,
    pool_size: object,
    min_size: object,
    password: object,
    ssl: object,
    pipeline: object,
    timeout: object,
) -> float:
    check_str(uri)
    check_optional_str(reader_uri)
    _check_size(pool_size)
    _check_size(min_size)
    check_optional_str(password)
    check_bool(ssl)
    check_bool(pipeline)
    if type(timeout) is bool or not isinstance(timeout, int | float):
        raise expected_type_error("float", timeout)
    if pool_size < 1:  # type: ignore[operator]
        raise ValueError("pool_size must be at least 1")
    if min_size < 0:  # type: ignore[operator]
        raise ValueError("min_size cannot be negative")
    timeout = float(timeout)
    if not timeout > 0 or math.isnan(timeout):
        raise ValueError("timeout must be greater than 0")
    return timeout


async def connect(
    uri: str,
    *,
    reader_uri: str | None = None,
    pool_size: int = 4,
    min_size: int = 2,
    password: str | None = None,
    password_factory: PasswordFactory | None = None,
    ssl: bool = False,
    pipeline: bool = True,
    timeout: float = 30.0,
):
    """Open a translation memory: a writer pool and, with ``reader_uri``, a
    reader pool, both checked; gives a ``TranslationMemory`` that owns them."""
    from tesra.db.operations import TranslationMemory

    timeout = _check_options(uri, reader_uri, pool_size, min_size, password, ssl, pipeline, timeout)
    factory = _resolve_password_factory(password, password_factory)
    effective_min = min(min_size, pool_size)
    logger.info(
        "Connecting to database at %s (pool_size=%d, min_size=%d, ssl=%s)",
        _sanitize_uri(uri),
        pool_size,
        effective_min,
        ssl,
    )
    writer = await _create_pool(
        uri,
        pool_size=pool_size,
        min_size=effective_min,
        password_factory=factory,
        ssl=ssl,
        name=WRITER_POOL_NAME,
        timeout=timeout,
    )
    reader = writer
    try:
        if reader_uri is not None:
            logger.info("Connecting reader pool at %s", _sanitize_uri(reader_uri))
            reader = await _create_pool(
                reader_uri,
                pool_size=pool_size,
                min_size=effective_min,
                password_factory=factory,
                ssl=ssl,
                name=READER_POOL_NAME,
                timeout=timeout,
            )
        await _health_check(writer, "writer")
        if reader is not writer:
            await _health_check(reader, "reader")
        if pipeline:
            version = await _pg_major_version(writer)
            if reader is not writer:
                version = min(version, await _pg_major_version(reader))
            if version < _PIPELINE_MIN_VERSION:
                raise RuntimeError(
                    f"PostgreSQL {version} detected. Pipeline mode requires PostgreSQL 14+. "
                    "Pass pipeline=False to connect without pipeline support."
                )
            logger.info("PostgreSQL %d detected; pipeline mode enabled.", version)
        else:
            logger.info("Database pipeline mode disabled.")
        logger.info("Database connection established successfully.")
        memory = TranslationMemory(WriterReaderPool(writer=writer, reader=reader), pipeline)
        memory._bind_loop(asyncio.get_running_loop())
        return memory
    except BaseException:
        logger.exception("Database connection failed for %s", _sanitize_uri(uri))
        await writer.close()
        if reader is not writer:
            await reader.close()
        raise


def connect_sync(
    uri: str,
    *,
    reader_uri: str | None = None,
    pool_size: int = 4,
    min_size: int = 2,
    password: str | None = None,
    password_factory: PasswordFactory | None = None,
    ssl: bool = False,
    pipeline: bool = True,
    timeout: float = 30.0,
):
    """Blocking ``connect``. The handle keeps an event loop of its own, in a
    background thread, on which its pools live and its blocking calls run."""
    coro = connect(
        uri,
        reader_uri=reader_uri,
        pool_size=pool_size,
        min_size=min_size,
        password=password,
        password_factory=password_factory,
        ssl=ssl,
        pipeline=pipeline,
        timeout=timeout,
    )
    refuse_in_running_loop(coro, "connect_sync")
    runner = LoopThread()
    try:
        memory = runner.run(coro)
    except BaseException:
        runner.stop()
        raise
    memory._own_loop(runner)
    return memory
