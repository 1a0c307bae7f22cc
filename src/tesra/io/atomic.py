"""Output files that appear whole or not at all, and cooperative cancellation.

Every writer of the package writes through ``atomic_output_path``: the bytes
go to a private temporary sibling of the target ("." + target name + "." +
writer pid + "-" + random part + ".tmp", 0600, locked while it is written),
which is flushed, synced and renamed over the target only when the writer
has finished. A writer that fails, is cancelled or is abandoned leaves the
target exactly as it was and no temporary behind; one killed outright leaves
a temporary that the next write of the same target removes (see
``io.temporaries``). The native engine's writers follow the same rules and
names.

Only a regular file is replaced: a directory at the target is
IsADirectoryError, a FIFO, device or socket OSError "not a regular file",
and neither is opened. A symbolic link is judged by what it points to and is
itself replaced by the new file, never written through.

Cancellation is a thread-safe event (anything with an ``is_set`` method
answering a bool). Blocking writers test it with ``raise_if_cancelled``
between units; ``run_cancellable_export`` runs such a writer on a worker
thread for asynchronous callers and turns a cancelled await into a set event.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat
import tempfile
import threading
from collections.abc import Awaitable, Callable, Iterable, Iterator
from typing import IO, TYPE_CHECKING, Any, TypeVar

from tesra.core.checks import expected_type_error, path_text
from tesra.core.errors import encode_error, hold_unit, unit_in_hand
from tesra.io.inputs import FILE_BUFFER_BYTES
from tesra.io.temporaries import PrivateDirectory, SpoolError, lock_descriptor, owner_pid_part, remove_stale_files

if TYPE_CHECKING:
    import asyncio  # the event loop's modules load with the first coroutine only

__all__ = [
    "AsyncExportCancelled",
    "AtomicOutput",
    "atomic_output_path",
    "await_to_the_end",
    "commit_staged_outputs",
    "staged_outputs",
    "is_cancelled",
    "naming_output",
    "raise_if_cancelled",
    "run_cancellable_export",
    "run_in_worker",
    "until_cancelled",
]

T = TypeVar("T")

# "." + name + "." + pid (up to 10 digits) + "-" + the random part tempfile
# adds (8 characters) + ".tmp". The name is cut for the longest pid, so that
# every writer (the native engine's too) cuts a given name the same way.
_TEMP_SUFFIX = ".tmp"
_TEMP_OVERHEAD_BYTES = 1 + 1 + 10 + 1 + 8 + len(_TEMP_SUFFIX)
_DEFAULT_NAME_MAX = 255
_PERMISSION_BITS = 0o777


class AsyncExportCancelled(Exception):
    """An export stopped because its cancellation event was set."""


def is_cancelled(cancellation: Any) -> bool:
    """Whether ``cancellation`` (an event or None) is set.

    ``None`` never cancels. The event's ``is_set`` must answer a bool: any
    other answer is a programming error, reported as a TypeError.
    """
    if cancellation is None:
        return False
    answer = cancellation.is_set()
    if answer is True or answer is False:
        return answer
    raise expected_type_error("bool", answer)


def raise_if_cancelled(cancellation: Any) -> None:
    """Raise ``AsyncExportCancelled`` when ``cancellation`` is set."""
    if cancellation is not None and is_cancelled(cancellation):
        raise AsyncExportCancelled


# Items passed between two tests of a cancellation: a test is a few calls,
# as much as a small item costs to make, so testing at every item of a large
# table would slow the whole run; a stop that waits this many items more
# comes no later to the eye.
CANCEL_TEST_ITEMS = 256


def until_cancelled(items: Iterable[T], cancellation: Any) -> Iterator[T]:
    """``items`` with ``cancellation`` tested before the first and then before
    every ``CANCEL_TEST_ITEMS``-th (``AsyncExportCancelled``), for a writer
    that takes no event of its own; closing it closes ``items``."""
    iterator = iter(items)
    try:
        for count, item in enumerate(iterator):
            if not count % CANCEL_TEST_ITEMS:
                raise_if_cancelled(cancellation)
            yield item
    finally:
        close = getattr(iterator, "close", None)
        if close is not None:
            close()


def _name_max(directory: str) -> int:
    try:
        return os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        return _DEFAULT_NAME_MAX


def _temp_prefix(name: str, name_max: int) -> str:
    """"." + ``name`` + ".", with ``name`` shortened so the temporary fits.

    A target whose own name is close to the file-system limit must stay
    writable, so the temporary keeps only as much of the name as fits, cut
    on a UTF-8 character boundary.
    """
    budget = max(name_max - _TEMP_OVERHEAD_BYTES, 0)
    encoded = os.fsencode(name)
    if len(encoded) > budget:
        cut = budget
        while cut > 0 and encoded[cut] & 0xC0 == 0x80:
            cut -= 1
        name = os.fsdecode(encoded[:cut])
    return "." + name + "."


def _current_umask() -> int:
    """The process's file-creation mask, read without changing it.

    ``os.umask`` can only be read by setting it, which races with other
    threads creating files; the kernel also reports it in /proc.
    """
    try:
        with open("/proc/self/status", encoding="ascii", errors="replace") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o077  # unknown: stay private


def _existing_target_mode(path: str) -> int | None:
    """Permission bits of the file ``path`` names now, or None if there is none.

    Only regular files are replaced: renaming over a device, pipe or socket
    would swap a system node for a plain file.
    """
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(info.st_mode):
        return stat.S_IMODE(info.st_mode) & _PERMISSION_BITS
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
    raise OSError(errno.EINVAL, "not a regular file", path)


def _open_existing(path: str, flags: int) -> int:
    """Open the temporary just created: never create, never follow a link."""
    flags &= ~(os.O_CREAT | os.O_EXCL)
    return os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC)


def _sync_directory(directory: str) -> None:
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(directory, flags)
    except OSError:
        return  # this platform cannot open directories for syncing
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _naming_target(error: OSError, path: str) -> OSError:
    """``error`` naming ``path`` when it names no file (a write or a sync of
    the temporary failing: "File too large", "No space left on device") or
    names a spool of the writer's; ``error`` itself otherwise."""
    if type(error) is SpoolError:
        return OSError(error.errno, error.strerror, path)
    if error.filename is not None or error.errno is None:
        return error
    return OSError(error.errno, error.strerror, path)


@contextlib.contextmanager
def naming_output(path: object) -> Iterator[None]:
    """An ``OSError`` of writing the output ``path`` (one that names no
    file, or a spool's) raised naming ``path``."""
    try:
        yield
    except OSError as error:
        named = _naming_target(error, path_text(path))
        if named is error:
            raise
        raise named from error


def _discard(stream: IO | None, temp_path: str | None, lock_fd: int | None) -> None:
    """Close and remove a temporary; errors here never hide the caller's error.

    The lock goes last, so no cleaner ever sees the file unlocked.
    """
    if stream is not None:
        try:
            stream.close()
        except Exception:
            pass
    if temp_path is not None:
        try:
            os.unlink(temp_path)
        except OSError:
            pass
    _release_lock(lock_fd)


def _release_lock(lock_fd: int | None) -> None:
    if lock_fd is not None:
        try:
            os.close(lock_fd)
        except OSError:
            pass


class AtomicOutput:
    """One output file written through a temporary sibling (a scoped block).

    Entering yields the open temporary stream; its ``name`` is the
    temporary's path, so a native writer can also write it by name. A normal
    exit commits (cancellation test, flush, fsync, close, cancellation test,
    rename over the target, directory fsync); an exit by an exception removes
    the temporary and lets the exception through. ``abandon`` drops the
    output without an error: the target stays as it was and the block exits
    quietly (for a writer that declined the work).

    A new target gets the permission bits an ordinary ``open`` would give it
    (0666 less the umask); a replaced target keeps the bits it had.
    ``durable=False`` skips both fsyncs, for throw-away files.
    """

    __slots__ = (
        "_path", "_mode", "_cancellation", "_encoding", "_newline", "_durable",
        "_stream", "_temp_path", "_lock_fd", "_state",
    )

    def __init__(
        self, path: object, mode: str = "wb", *, cancellation: Any = None,
        encoding: str | None = None, newline: str | None = None, durable: bool = True,
    ) -> None:
        self._path = path_text(path)
        if type(mode) is not str:
            raise expected_type_error("str", mode)
        if not any(flag in mode for flag in "wax+"):
            # A read-only "output" would replace the target with an empty file.
            raise ValueError(f"mode must open the output for writing; got {mode!r}")
        self._mode = mode
        self._cancellation = cancellation
        self._encoding = encoding
        self._newline = newline
        self._durable = durable
        self._stream: IO | None = None
        self._temp_path: str | None = None
        self._lock_fd: int | None = None
        self._state = "new"

    @property
    def path(self) -> str:
        """The target path (made absolute once the block is entered)."""
        return self._path

    @property
    def temp_path(self) -> str | None:
        """The temporary's path while the block is open, else None."""
        return self._temp_path

    def __enter__(self) -> IO:
        if self._state != "new":
            raise RuntimeError("an atomic output can be entered only once")
        self._state = "done"  # until the temporary is open
        hold_unit(None)
        path = self._path
        if not os.path.basename(path):
            raise IsADirectoryError(21, "Is a directory", path)
        directory, name = os.path.split(os.path.abspath(path))
        os.makedirs(directory, exist_ok=True)
        # Absolute from here on: a later change of working directory must not
        # move the rename somewhere else.
        path = self._path = os.path.join(directory, name)
        _existing_target_mode(path)
        prefix = _temp_prefix(name, _name_max(directory))
        remove_stale_files(directory, prefix, _TEMP_SUFFIX)
        # The descriptor mkstemp opens holds the lock until the temporary is
        # renamed or removed, whatever the writer does with its stream.
        lock_fd, temp_path = tempfile.mkstemp(
            suffix=_TEMP_SUFFIX, prefix=prefix + owner_pid_part(), dir=directory
        )
        try:
            lock_descriptor(lock_fd)
            # Reopened by name so the stream's ``name`` is the temporary's path.
            stream = open(
                temp_path, self._mode, encoding=self._encoding, newline=self._newline,
                opener=_open_existing, buffering=FILE_BUFFER_BYTES,
            )
        except BaseException:
            _discard(None, temp_path, lock_fd)
            raise
        self._state = "open"
        self._stream = stream
        self._temp_path = temp_path
        self._lock_fd = lock_fd
        return stream

    def abandon(self) -> None:
        """Give the output up: remove the temporary now, keep the target."""
        if self._state != "open":
            return
        self._state = "abandoned"
        _discard(self._stream, self._temp_path, self._lock_fd)
        self._stream = None
        self._temp_path = None
        self._lock_fd = None

    def __exit__(self, exc_type, exc, tb) -> bool:
        if self._state == "open":
            if exc_type is None:
                try:
                    self._commit()
                except OSError as error:
                    named = _naming_target(error, self._path)
                    if named is error:
                        raise
                    raise named from error
            else:
                self.abandon()
        self._state = "done"
        if exc_type is not None and issubclass(exc_type, UnicodeEncodeError):
            # A text no output can hold (a lone surrogate): say which output
            # and which unit, as the loop feeding the writer recorded it.
            raise encode_error(self._path, exc, unit_in_hand()) from exc
        if exc_type is not None and issubclass(exc_type, OSError):
            named = _naming_target(exc, self._path)
            if named is not exc:
                raise named from exc
        return False

    def _finish_file(self, fd: int, path: str) -> None:
        """Give the temporary its final permission bits and put it on disk."""
        mode = _existing_target_mode(path)
        if mode is None:
            mode = 0o666 & ~_current_umask()
        os.fchmod(fd, mode)
        if self._durable:
            os.fsync(fd)

    def _commit(self) -> None:
        stream, temp_path, path = self._stream, self._temp_path, self._path
        assert stream is not None and temp_path is not None
        try:
            raise_if_cancelled(self._cancellation)
            if stream.closed:
                # The writer closed the stream itself (some libraries do):
                # finish the file through a descriptor of our own.
                fd = os.open(temp_path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
                try:
                    self._finish_file(fd, path)
                finally:
                    os.close(fd)
            else:
                stream.flush()
                self._finish_file(stream.fileno(), path)
                stream.close()
            raise_if_cancelled(self._cancellation)
            os.replace(temp_path, path)
        except BaseException:
            self.abandon()
            raise
        _release_lock(self._lock_fd)
        self._state = "done"
        self._stream = None
        self._temp_path = None
        self._lock_fd = None
        if self._durable:
            _sync_directory(os.path.dirname(path))


def atomic_output_path(
    path: object, mode: str = "wb", *, cancellation: Any = None,
    encoding: str | None = None, newline: str | None = None, durable: bool = True,
) -> AtomicOutput:
    """A scoped output for ``path`` that replaces it only when complete.

    ``with atomic_output_path(path) as handle: ...`` writes ``handle``; see
    ``AtomicOutput`` for the exit rules and the abandon path.
    """
    return AtomicOutput(
        path, mode, cancellation=cancellation, encoding=encoding, newline=newline,
        durable=durable,
    )


@contextlib.contextmanager
def staged_outputs(directory: str, label: str) -> Iterator[str]:
    """A private staging directory beside the output directory ``directory``,
    for the files of one call that must appear together: write them there,
    then ``commit_staged_outputs``. The directory and whatever is left in it
    are removed on every exit (one a killed process left is removed by the
    next call with the same ``label``)."""
    directory = os.path.abspath(directory)
    parent = os.path.dirname(directory)
    os.makedirs(parent, exist_ok=True)
    staging = PrivateDirectory(f".{os.path.basename(directory)}.{label}-", parent)
    try:
        yield staging.name  # type: ignore[misc]
    finally:
        staging.cleanup()


def commit_staged_outputs(
    staging: str, directory: str, names: Iterable[str], cancellation: Any = None, *, public: bool = False
) -> None:
    """Move the staged files ``names`` into ``directory`` as one set: either
    every one replaces its target, or (on any failure or cancellation) every
    target is as it was before.

    A missing ``directory`` is the staging directory renamed into place. In
    an existing one each earlier file is set aside first and put back when
    a later one fails; a target that is not a regular file is refused
    before anything moves. With ``public``, a directory made so gets the
    permissions of any new directory (the staging directory is private)."""
    names = tuple(names)
    if not os.path.exists(directory):
        raise_if_cancelled(cancellation)
        if public:
            os.chmod(staging, 0o777 & ~_current_umask())
        os.rename(staging, directory)
        try:
            raise_if_cancelled(cancellation)
        except BaseException:
            shutil.rmtree(directory, ignore_errors=True)
            raise
        _sync_directory(os.path.dirname(os.path.abspath(directory)))
        return
    for name in names:
        target = os.path.join(directory, name)
        if os.path.islink(target) or (os.path.lexists(target) and not os.path.isfile(target)):
            raise OSError(errno.EEXIST, "output is not a regular file", target)
    backups = os.path.join(staging, ".backups")
    os.mkdir(backups)
    committed: list[tuple[str, str | None]] = []
    try:
        for index, name in enumerate(names):
            raise_if_cancelled(cancellation)
            staged, target = os.path.join(staging, name), os.path.join(directory, name)
            backup: str | None = None
            if os.path.lexists(target):
                backup = os.path.join(backups, str(index))
                os.rename(target, backup)
            try:
                os.rename(staged, target)
            except BaseException:
                if backup is not None:
                    os.rename(backup, target)
                raise
            committed.append((target, backup))
        raise_if_cancelled(cancellation)
    except BaseException:
        for target, backup in reversed(committed):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(target)
            if backup is not None:
                os.rename(backup, target)
        raise
    _sync_directory(directory)


async def _wait_until_done(task: asyncio.Future) -> None:
    """Wait for ``task`` to finish, absorbing any further cancellation."""
    import asyncio  # loaded by the running loop already
    while not task.done():
        try:
            await asyncio.shield(task)
        except asyncio.CancelledError:
            continue
        except BaseException:
            break
    if not task.cancelled():
        task.exception()  # retrieved, so an error left unraised is never logged


async def await_to_the_end(
    awaitable: Awaitable[T], *, on_cancel: Callable[[], object] | None = None, keep_result: bool = False
) -> T:
    """Await ``awaitable`` (a coroutine or future) without ever leaving it midway.

    When the awaiting task is cancelled, ``on_cancel`` is called (to ask the
    work to stop), the work is waited for (further cancellations of that
    wait are absorbed) and the cancellation is raised, so nothing is still
    running when the caller sees it. With ``keep_result``, work that ran to
    its end all the same (a writer past its commit: the output is in place)
    returns its result and the cancellation is withdrawn, so the caller is
    never told nothing happened beside a replaced file; otherwise the
    outcome is discarded.
    """
    import asyncio  # loaded by the running loop already

    current = asyncio.current_task()
    requests = current.cancelling() if current is not None else 0
    task = asyncio.ensure_future(awaitable)
    try:
        return await asyncio.shield(task)
    except asyncio.CancelledError:
        if on_cancel is not None:
            on_cancel()
        await _wait_until_done(task)
        if not keep_result or task.cancelled() or task.exception() is not None:
            raise
    # Suppressed, so the requests made during the wait are taken back (an
    # enclosing timeout then ends quietly with the result).
    if current is not None:
        while current.cancelling() > requests:
            current.uncancel()
    return task.result()


async def run_in_worker(
    function: Callable[..., T], *args: Any, on_cancel: Callable[[], object] | None = None,
    keep_result: bool = False,
) -> T:
    """Await ``function(*args)`` on a worker thread, never abandoning it midway
    (``on_cancel`` and ``keep_result`` as for ``await_to_the_end``)."""
    import asyncio  # loaded by the running loop already

    return await await_to_the_end(
        asyncio.to_thread(function, *args), on_cancel=on_cancel, keep_result=keep_result
    )


class _WatchedCancellation(threading.Event):
    """A cancellation event that remembers whether the work ever found it
    set: work that did stopped short, whatever it returned; work that never
    did ran to its end, its output in place."""

    heeded = False

    def is_set(self) -> bool:
        if super().is_set():
            self.heeded = True
            return True
        return False


async def run_cancellable_export(worker_fn: Callable[[threading.Event], T]) -> T:
    """Run ``worker_fn(event)`` on a worker thread; cancelling the await stops it.

    The worker's result is returned and its error raised unchanged. When the
    awaiting task is cancelled, the event is set and the worker is waited
    for: a worker that found the event set (and so stopped, with no output)
    ends in a fresh cancellation; one that finished without finding it set
    (the cancel came after its commit: the output is in place) returns its
    result.
    """
    import asyncio  # loaded by the running loop already

    cancellation = _WatchedCancellation()

    def work(event: threading.Event) -> T:
        result = worker_fn(event)
        if cancellation.heeded:
            raise AsyncExportCancelled
        return result

    try:
        return await run_in_worker(work, cancellation, on_cancel=cancellation.set, keep_result=True)
    except asyncio.CancelledError:
        raise asyncio.CancelledError() from None
