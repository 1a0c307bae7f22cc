import importlib.util
import pathlib
import types

import psycopg
import pytest

_spec = importlib.util.spec_from_file_location(
    "tesra_tests_pgserver", pathlib.Path(__file__).with_name("pgserver.py")
)
pgserver = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pgserver)


@pytest.fixture(scope="session")
def pg_server():
    """A private PostgreSQL server for the whole session, stopped at its end."""
    server = pgserver.PrivateServer()
    try:
        yield server.start()
    finally:
        server.stop()


@pytest.fixture
def database(pg_server):
    """A fresh database owned by the test role: its uri (no password), password."""
    name = pg_server.create_database()
    try:
        yield types.SimpleNamespace(
            name=name,
            uri=pg_server.uri(name),
            password=pgserver.OWNER_PASSWORD,
            server=pg_server,
            superuser=lambda: pg_server.superuser(name),
            owner=lambda: psycopg.connect(pg_server.uri(name), password=pgserver.OWNER_PASSWORD, autocommit=True),
        )
    finally:
        pg_server.drop_database(name)


@pytest.fixture
def memory(database):
    """A memory on the fresh database, set up with the default layout."""
    from tesra.database import connect_sync

    handle = connect_sync(database.uri, password=database.password, pool_size=2, min_size=0)
    try:
        handle.setup_sync()
        yield handle
    finally:
        handle.close_sync()
