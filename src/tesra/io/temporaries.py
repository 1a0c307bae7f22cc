"""Private temporaries that a later run can recognise and clean up.

Every temporary the package names in the file system carries the pid of the
process that made it, and that process holds an exclusive ``flock`` on it
for as long as it lives:

- output temporaries: "." + target name + "." + pid + "-" + 8 random
  characters + ".tmp", beside the target (the native engine names its own
  the same way);
- spool directories: a ``tesra-`` prefix of their kind, then pid + "-" + 8
  random characters, in the temporary directory.

The temporary directory is ``$TMPDIR`` when it is set and not empty, else
/tmp: the native engine's rule, read afresh at each use. It is never
swapped for another (as the standard library's own choice would, silently):
one that is missing, not a directory or not writable is an ``OSError``
naming it.

A process killed with SIGKILL leaves them behind. Making a new one first
removes the stale ones of the same name pattern: those whose pid is no
longer alive, that belong to this user and whose lock is free (a live
process of another pid namespace sharing the directory still holds its
lock). Nothing of another pattern is ever touched.
"""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import stat
import tempfile
from typing import IO, Any

from tesra.core.errors import SpoolError
from tesra.io.inputs import FILE_BUFFER_BYTES

__all__ = [
    "PrivateDirectory",
    "SpoolError",
    "lock_descriptor",
    "owner_pid_part",
    "remove_stale_files",
    "remove_stale_directories",
    "temporary_directory",
    "temporary_file",
]

# pid + "-" + the 8 characters tempfile draws from [a-z0-9_].
_OWNER_PATTERN = re.compile(r"([1-9][0-9]{0,9})-[a-z0-9_]{8}")


def temporary_directory() -> str:
    """The directory the package's temporaries go to (see the module's doc)."""
    # Absolute, so that a spool made in a relative one stays where it is
    # when the working directory changes.
    return os.path.abspath(os.environ.get("TMPDIR") or "/tmp")


def _unusable(directory: str, error: OSError) -> OSError:
    return OSError(error.errno, f"temporary directory is not usable ({error.strerror})", directory)


def temporary_file(mode: str = "w+b", **options: Any) -> IO:
    """A new file without a name in the temporary directory, gone once closed
    (``options``: those of ``open``; the host's large buffer by default)."""
    directory = temporary_directory()
    options.setdefault("buffering", FILE_BUFFER_BYTES)
    try:
        return tempfile.TemporaryFile(mode, dir=directory, **options)
    except OSError as error:
        raise _unusable(directory, error) from None


def owner_pid_part() -> str:
    """The part of a temporary's name that identifies this process."""
    return f"{os.getpid()}-"


def lock_descriptor(fd: int) -> None:
    """Take the lock that marks ``fd``'s file as in use (where locks exist)."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        pass  # a file system without locks: the pid alone protects it


def _stale_owner(middle: str) -> bool:
    """Whether ``middle`` (pid-random) names a process that is gone."""
    match = _OWNER_PATTERN.fullmatch(middle)
    if match is None:
        return False
    pid = int(match.group(1))
    if pid == os.getpid() or pid > 0x7FFFFFFF:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False  # alive, someone else's
    return False


def _take_if_free(fd: int) -> bool:
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    return True


def _candidates(directory: str, prefix: str, suffix: str):
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    for entry in entries:
        if not entry.startswith(prefix) or not entry.endswith(suffix):
            continue
        middle = entry[len(prefix): len(entry) - len(suffix)]
        if _stale_owner(middle):
            yield entry


def remove_stale_files(directory: str, prefix: str, suffix: str) -> None:
    """Remove the files ``prefix`` + pid-random + ``suffix`` of dead processes."""
    for entry in _candidates(directory, prefix, suffix):
        path = os.path.join(directory, entry)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            opened = os.fstat(fd)
            if not stat.S_ISREG(opened.st_mode) or opened.st_uid != os.geteuid():
                continue
            if not _take_if_free(fd):
                continue
            named = os.lstat(path)
            if (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino):
                os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)


def remove_stale_directories(directory: str, prefix: str) -> None:
    """Remove the directories ``prefix`` + pid-random of dead processes."""
    for entry in _candidates(directory, prefix, ""):
        path = os.path.join(directory, entry)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if os.fstat(fd).st_uid == os.geteuid() and _take_if_free(fd):
                shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(fd)


class PrivateDirectory:
    """A new private directory (0700) in ``parent`` (the temporary directory by default).

    Its name is ``prefix`` + pid + "-" + random part; stale directories of
    the same prefix are removed first. ``cleanup`` (or leaving the ``with``
    block) removes it with everything in it; it is idempotent.
    """

    __slots__ = ("name", "_lock_fd")

    def __init__(self, prefix: str, parent: str | None = None) -> None:
        in_temporary = parent is None
        parent = temporary_directory() if parent is None else parent
        remove_stale_directories(parent, prefix)
        try:
            self.name: str | None = tempfile.mkdtemp(prefix=prefix + owner_pid_part(), dir=parent)
        except OSError as error:
            if in_temporary:
                raise _unusable(parent, error) from None
            raise
        self._lock_fd: int | None = None
        try:
            self._lock_fd = os.open(self.name, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            lock_descriptor(self._lock_fd)
        except BaseException:
            self.cleanup()
            raise

    def __enter__(self) -> str:
        if self.name is None:
            raise ValueError("temporary directory is removed")
        return self.name

    def __exit__(self, exc_type, exc, tb) -> None:
        self.cleanup()

    def cleanup(self) -> None:
        """Remove the directory; errors of the removal are raised after the lock is dropped."""
        name, self.name = self.name, None
        lock_fd, self._lock_fd = self._lock_fd, None
        try:
            if name is not None:
                try:
                    shutil.rmtree(name)
                except FileNotFoundError:
                    pass
        finally:
            if lock_fd is not None:
                os.close(lock_fd)
