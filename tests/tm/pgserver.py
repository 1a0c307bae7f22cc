"""A private PostgreSQL server for tests and benchmarks.

The cluster lives in a temporary directory, listens only on a Unix socket
there, uses the C.UTF-8 locale, and is stopped (and its directory removed)
on every exit of the process that started it. Run as root, the server runs
as the ``postgres`` user. Databases belong to a non-superuser owner that
logs in with a password.
"""

from __future__ import annotations

import atexit
import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import uuid

OWNER = "tesra_owner"
OWNER_PASSWORD = "tesra-test-" + uuid.uuid4().hex
PORT = 5432


def _bindir() -> str:
    found = shutil.which("pg_ctl")
    if found:
        return os.path.dirname(os.path.realpath(found))
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    if not candidates:
        raise RuntimeError(
            "PostgreSQL server programs (initdb, pg_ctl) not found; install the "
            "postgresql-15 and postgresql-contrib Debian packages (make sysdeps)"
        )
    return os.path.dirname(candidates[-1])


class PrivateServer:
    def __init__(self) -> None:
        self.bindir = _bindir()
        self.root = tempfile.mkdtemp(prefix="tesra-pg-")
        self.data = os.path.join(self.root, "data")
        self.socket_dir = self.root
        self._as_postgres = os.geteuid() == 0
        if self._as_postgres:
            account = pwd.getpwnam("postgres")
            os.chown(self.root, account.pw_uid, account.pw_gid)
        os.chmod(self.root, 0o700)
        self._started = False
        self._previous_handlers: dict[int, object] = {}

    def _run(self, *args: str) -> None:
        command = [os.path.join(self.bindir, args[0]), *args[1:]]
        if self._as_postgres:
            command = ["runuser", "-u", "postgres", "--", *command]
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"{args[0]} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")

    def start(self) -> PrivateServer:
        self._run(
            "initdb", "-D", self.data, "-U", "postgres", "--locale=C.UTF-8",
            "--encoding=UTF8", "--auth=trust", "--no-sync",
        )
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as hba:
            # Only the superuser gets in without a password, and only through
            # the socket in this private directory.
            hba.write("local all postgres trust\nlocal all all scram-sha-256\n")
        options = (
            f"-k {self.socket_dir} -p {PORT} -c listen_addresses='' -c fsync=off "
            "-c synchronous_commit=off -c full_page_writes=off -c max_connections=60"
        )
        self._started = True
        atexit.register(self.stop)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            self._previous_handlers[sig] = signal.signal(sig, self._on_signal)
        self._run("pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.root, "log"), "-w", "start")
        with self.superuser() as conn:
            conn.execute(f"CREATE ROLE {OWNER} LOGIN PASSWORD '{OWNER_PASSWORD}'")
        return self

    def _on_signal(self, signum, frame) -> None:
        self.stop()
        previous = self._previous_handlers.get(signum)
        signal.signal(signum, previous if callable(previous) else signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    def stop(self) -> None:
        if self._started:
            self._started = False
            try:
                self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
            except Exception:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def superuser(self, dbname: str = "postgres"):
        import psycopg

        return psycopg.connect(host=self.socket_dir, port=PORT, user="postgres", dbname=dbname, autocommit=True)

    def uri(self, dbname: str) -> str:
        """Connection string of the owner, without its password."""
        return f"host={self.socket_dir} port={PORT} user={OWNER} dbname={dbname}"

    def create_database(self, name: str | None = None) -> str:
        name = name or "tm_" + uuid.uuid4().hex[:12]
        with self.superuser() as conn:
            conn.execute(
                f"CREATE DATABASE {name} OWNER {OWNER} TEMPLATE template0 ENCODING 'UTF8' "
                "LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8'"
            )
        return name

    def drop_database(self, name: str) -> None:
        with self.superuser() as conn:
            conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
