"""A spool that runs out of room reports it as the file-system error it is."""

from __future__ import annotations

import errno

import pytest

from tesra.io.sqlite_spool import SqliteSpool


@pytest.mark.parametrize("write", [
    pytest.param(lambda c: c.execute("INSERT INTO t VALUES (?)", ("x" * 200_000,)), id="execute"),
    pytest.param(lambda c: c.executemany("INSERT INTO t VALUES (?)", [("x" * 50_000,)] * 8), id="executemany"),
])
def test_a_full_spool_is_an_oserror_naming_its_directory(write):
    spool = SqliteSpool("tesra-test-full-", "db.sqlite3", ["CREATE TABLE t (x)"], max_bytes=64 * 1024)
    try:
        with pytest.raises(OSError) as raised:
            write(spool.connection)
        assert raised.value.errno == errno.ENOSPC
        assert raised.value.filename == spool.directory
    finally:
        spool.close()


def test_other_database_errors_keep_their_type():
    spool = SqliteSpool("tesra-test-full-", "db.sqlite3", ["CREATE TABLE t (x)"])
    try:
        with pytest.raises(Exception) as raised:
            spool.connection.execute("SELECT nothing FROM nowhere")
        assert not isinstance(raised.value, OSError)
    finally:
        spool.close()
