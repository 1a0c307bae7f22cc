"""The client of the outside office worker ``tesra-office``.

One worker process is kept per host process and lent to one request at a
time under a process-wide lock. Its standard input and output carry frames
only, read and written by one I/O thread so that the requesting thread can
wait with deadlines (startup, idle, total) and notice cancellation; its
standard error is drained into a bounded tail for error messages. Any
failure inside a request ends the worker; the next request starts a fresh
one.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import contextlib
import dataclasses
import os
import queue
import signal
import subprocess
import threading
import time
import uuid
import zipfile
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

from tesra.core.checks import check_optional_str, check_str, expected_type_error
from tesra.core.locale_tags import locale_entry
from tesra.core.streams import closing_map
from tesra.data.structure import Data
from tesra.io.atomic import AsyncExportCancelled, raise_if_cancelled
from tesra.office.errors import (
    OfficeProtocolError,
    OfficeReinsertionError,
    OfficeTimeoutError,
    OfficeWorkerError,
    OfficeWorkerRefusal,
)
from tesra.office.models import OfficeExportResult, OfficeWarning
from tesra.office.options import WORKER_IMPORT_FIELDS, OfficeExportOptions, OfficeImportOptions
from tesra.office.spool import _validate_translation_limits
from tesra.office.protocol import (
    HEADER,
    FrameType,
    ProtocolFrame,
    check_header,
    data_to_unit_payload,
    decode_frame,
    encode_frame,
    unit_payload_to_data,
)
from tesra.office.extract import _check_pair, _ClosableIterator, _close_iterator  # noqa: F401
from tesra.office.package import _open_package
from tesra.office.runtime import (
    executable_path,
    load_runtime_info,
    validate_executable_digest,
    worker_available,
)

__all__ = [
    "WorkerDiagnostics", "worker_available", "run_worker_command", "extract_with_worker",
    "extract_with_worker_iter", "reinsert_with_worker",
]

_DIAGNOSTIC_TAIL_BYTES = 65536
_DIAGNOSTIC_READ_BYTES = 8192
_CANCELLATION_POLL_SECONDS = 0.05
_CLIENT = "tesra-python"
_CLIENT_VERSION = "0.5.3"


# --- pipe I/O and termination ---------------------------------------------------------


def _write_frame(process: Any, frame: ProtocolFrame, max_frame_bytes: int) -> None:
    if process.stdin is None:
        raise OfficeWorkerError("Office worker stdin is unavailable")
    data = memoryview(encode_frame(frame, max_frame_bytes))
    while data:
        taken = process.stdin.write(data)
        if taken is None or taken <= 0:
            raise OfficeWorkerError("Office worker stdin ended unexpectedly")
        data = data[taken:]
    process.stdin.flush()


def _read_exact(process: Any, stderr_drainer: Any, length: int) -> bytes:
    if process.stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    chunks: list[bytes] = []
    remaining = length
    while remaining > 0:
        chunk = process.stdout.read(remaining)
        if not chunk:
            tail = stderr_drainer.text(wait_for_eof=True)
            raise OfficeWorkerError(f"Office worker ended unexpectedly: {tail}")
        chunks.append(chunk)
        remaining -= len(chunk)
    return chunks[0] if len(chunks) == 1 else b"".join(chunks)


def _read_frame(process: Any, stderr_drainer: Any, max_frame_bytes: int) -> ProtocolFrame:
    return _read_sized_frame(process, stderr_drainer, max_frame_bytes)[0]


def _read_sized_frame(process: Any, stderr_drainer: Any, max_frame_bytes: int
                      ) -> tuple[ProtocolFrame, int]:
    """The next frame and its size in bytes, header included."""
    if process.stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    header = _read_exact(process, stderr_drainer, HEADER.size)
    # The header is checked before its payload is read: a frame announcing
    # more than max_frame_bytes (up to 4 GiB) is refused without reading it.
    length = check_header(header, max_frame_bytes)
    data = header + _read_exact(process, stderr_drainer, length)
    try:
        return decode_frame(data, max_frame_bytes), len(data)
    except OfficeProtocolError:
        raise
    except ValueError:  # not UTF-8, or not JSON
        raise OfficeProtocolError("Office protocol payload is not valid JSON") from None


def _signal(process: Any, signal_number: int) -> None:
    with contextlib.suppress(ProcessLookupError):
        process.send_signal(signal_number)


def _terminate_worker(process: Any) -> None:
    if process.poll() is not None:
        return
    _signal(process, signal.SIGTERM)
    try:
        process.wait(timeout=2)
    except subprocess.TimeoutExpired:
        _signal(process, signal.SIGKILL)
        process.wait(timeout=2)


# --- session ----------------------------------------------------------------------------


class _BoundedByteTail:
    """The last ``max_bytes`` bytes written to it, safe across two threads."""

    def __init__(self, max_bytes: int = _DIAGNOSTIC_TAIL_BYTES) -> None:
        if max_bytes <= 0:
            raise ValueError("max_bytes must be positive")
        self._max_bytes = max_bytes
        self._chunks: collections.deque[bytes] = collections.deque()
        self._size = 0
        self._lock = threading.Lock()

    def append(self, data: bytes) -> None:
        if not data:
            return
        with self._lock:
            if len(data) >= self._max_bytes:
                self._chunks.clear()
                self._chunks.append(data[-self._max_bytes:])
                self._size = self._max_bytes
                return
            self._chunks.append(data)
            self._size += len(data)
            overflow = self._size - self._max_bytes
            while overflow > 0:
                oldest = self._chunks.popleft()
                if len(oldest) <= overflow:
                    self._size -= len(oldest)
                    overflow -= len(oldest)
                    continue
                self._chunks.appendleft(oldest[overflow:])
                self._size -= overflow
                break

    def text(self) -> str:
        with self._lock:
            data = b"".join(self._chunks)
        return data.decode("utf-8", "replace")


class _StderrDrainer:
    """Reads a worker's standard error to its end, keeping the tail."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream
        self._tail = _BoundedByteTail()
        self._reader_thread = threading.Thread(
            target=self._run, name="tesra-office-stderr", daemon=True)
        self._reader_thread.start()

    def text(self, *, wait_for_eof: bool = False) -> str:
        if wait_for_eof:
            self._reader_thread.join(0.25)
        return self._tail.text()

    def finish(self) -> None:
        self._reader_thread.join(1.0)
        with contextlib.suppress(OSError):
            self._stream.close()
        if self._reader_thread.is_alive():
            self._reader_thread.join()

    def _run(self) -> None:
        try:
            while True:
                chunk = self._stream.read1(_DIAGNOSTIC_READ_BYTES) if hasattr(
                    self._stream, "read1") else self._stream.read(_DIAGNOSTIC_READ_BYTES)
                if not chunk:
                    return
                self._tail.append(chunk)
        except (OSError, ValueError):
            return


class _TimedOperationExpired(Exception):
    pass


@dataclasses.dataclass(frozen=True, slots=True)
class _OperationCall:
    operation: Any
    result: queue.Queue


class _OperationRunner:
    """The one thread that reads and writes a worker's standard input and output."""

    def __init__(self) -> None:
        self._requests: queue.Queue = queue.Queue()
        self._closed = False
        self._worker_thread = threading.Thread(target=self._run, name="tesra-office-io",
                                               daemon=True)
        self._worker_thread.start()

    def execute(self, operation: Any, timeout: float, cancellation: Any = None) -> Any:
        if self._closed:
            raise OfficeWorkerError("Office worker I/O runner is closed")
        raise_if_cancelled(cancellation)
        result: queue.Queue = queue.Queue(1)
        self._requests.put(_OperationCall(operation, result))
        deadline = time.monotonic() + timeout
        while True:
            raise_if_cancelled(cancellation)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise _TimedOperationExpired
            try:
                ok, value = result.get(timeout=min(_CANCELLATION_POLL_SECONDS, remaining))
            except queue.Empty:
                continue
            if ok:
                return value
            raise value

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        self._requests.put(None)
        self._worker_thread.join()

    def _run(self) -> None:
        while True:
            call = self._requests.get()
            if call is None:
                return
            try:
                value = call.operation()
            except BaseException as exc:  # delivered to the waiting caller
                call.result.put((False, exc))
            else:
                call.result.put((True, value))


@dataclasses.dataclass(slots=True)
class _WorkerSession:
    process: Any
    runner: _OperationRunner
    stderr_drainer: _StderrDrainer
    identity: tuple[Path, str]
    owner_pid: int
    total_deadline: float
    startup_deadline: float
    idle_timeout_seconds: float
    # Bytes of the frames read so far; requests take differences of it.
    bytes_read: int = 0

    def configure_request(self, options: OfficeImportOptions, started: float) -> None:
        if not isinstance(options, OfficeImportOptions):
            raise expected_type_error("tesra.office.options.OfficeImportOptions", options)
        self.total_deadline = started + options.timeout_seconds
        self.idle_timeout_seconds = options.idle_timeout_seconds

    def write_frame(self, frame: ProtocolFrame, max_frame_bytes: int, *, startup: bool = False,
                    cancellation: Any = None) -> None:
        self._execute(lambda: _write_frame(self.process, frame, max_frame_bytes),
                      startup=startup, cancellation=cancellation)

    def read_frame(self, max_frame_bytes: int, *, startup: bool = False,
                   cancellation: Any = None) -> ProtocolFrame:
        def operation() -> ProtocolFrame:
            frame, size = _read_sized_frame(self.process, self.stderr_drainer, max_frame_bytes)
            self.bytes_read += size
            return frame

        return self._execute(operation, startup=startup, cancellation=cancellation)

    def close(self) -> None:
        try:
            try:
                if self.process.stdin is not None:
                    self.process.stdin.close()
                self.process.wait(timeout=1.0)
            except (OSError, subprocess.TimeoutExpired):
                _terminate_worker(self.process)
        finally:
            self.stderr_drainer.finish()
            self.runner.close()

    def terminate(self) -> None:
        try:
            _terminate_worker(self.process)
        finally:
            self.stderr_drainer.finish()
            self.runner.close()

    def detach_after_fork(self) -> None:
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                with contextlib.suppress(OSError):
                    stream.close()

    def _execute(self, operation: Any, *, startup: bool, cancellation: Any) -> Any:
        window, label = self._timeout_window(startup=startup)
        try:
            return self.runner.execute(operation, window, cancellation)
        except _TimedOperationExpired:
            self.terminate()
            raise OfficeTimeoutError(f"Office worker {label} timeout") from None

    def _timeout_window(self, *, startup: bool) -> tuple[float, str]:
        now = time.monotonic()
        total = self.total_deadline - now
        if startup:
            window, label = self.startup_deadline - now, "startup"
        else:
            window, label = self.idle_timeout_seconds, "idle"
        if window >= total:
            window, label = total, "total"
        if window <= 0:
            self.terminate()
            raise OfficeTimeoutError(f"Office worker {label} timeout")
        return window, label


# --- persistent worker ------------------------------------------------------------------

_WORKER_LOCK = threading.Lock()
_PERSISTENT_WORKER: _WorkerSession | None = None
# The thread that drives the request holding the worker lock: the caller of a
# blocking request, or the thread that last advanced a lazy extraction. A
# second request from that thread would wait for itself forever, so it is
# refused instead.
_LOCK_HOLDER: int | None = None


def _worker_identity() -> tuple[Path, str]:
    info = load_runtime_info()
    return Path(executable_path()).resolve(), info.sha256


def _hello_frame(request_id: uuid.UUID) -> ProtocolFrame:
    return ProtocolFrame(FrameType.HELLO, request_id, {
        "required": {"client": _CLIENT, "client_version": _CLIENT_VERSION,
                     "protocol_major": 1, "protocol_minor": 0},
        "optional": {"debug": False},
    })


def _validate_request(frame: ProtocolFrame, request_id: uuid.UUID) -> None:
    if frame.request_id != request_id:
        raise OfficeProtocolError("Office worker request ID mismatch")


def _expect_frame(session: _WorkerSession, frame_type: int, request_id: uuid.UUID,
                  max_frame_bytes: int, *, startup: bool = False,
                  cancellation: Any = None) -> ProtocolFrame:
    frame = session.read_frame(max_frame_bytes, startup=startup, cancellation=cancellation)
    _validate_request(frame, request_id)
    if frame.frame_type != frame_type:
        raise OfficeProtocolError(
            f"Expected Office worker frame {frame_type}, got {frame.frame_type}")
    return frame


def _start_worker(options: OfficeImportOptions, started: float, identity: tuple[Path, str],
                  cancellation: Any) -> _WorkerSession:
    path, digest = identity
    validate_executable_digest(path, digest)
    process = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, bufsize=0)
    if process.stderr is None:
        _terminate_worker(process)
        raise OfficeWorkerError("Office worker stderr is unavailable")
    try:
        runner = _OperationRunner()
        drainer = _StderrDrainer(process.stderr)
    except BaseException:
        _terminate_worker(process)
        raise
    session = _WorkerSession(
        process, runner, drainer, identity, os.getpid(), started + options.timeout_seconds,
        started + options.startup_timeout_seconds, options.idle_timeout_seconds)
    try:
        request_id = uuid.uuid4()
        session.write_frame(_hello_frame(request_id), options.max_frame_bytes, startup=True,
                            cancellation=cancellation)
        _expect_frame(session, FrameType.READY, request_id, options.max_frame_bytes,
                      startup=True, cancellation=cancellation)
    except BaseException:
        session.terminate()
        raise
    return session


def _discard_worker(session: _WorkerSession) -> None:
    global _PERSISTENT_WORKER
    if _PERSISTENT_WORKER is session:
        _PERSISTENT_WORKER = None
    session.terminate()


def _acquire(lock: threading.Lock, cancellation: Any) -> None:
    if _LOCK_HOLDER == threading.get_ident():
        raise OfficeWorkerError(
            "Office worker is already in use by this thread: finish or close the open office "
            "stream before starting another office operation")
    if cancellation is None:
        lock.acquire()
        return
    raise_if_cancelled(cancellation)
    while not lock.acquire(timeout=_CANCELLATION_POLL_SECONDS):
        raise_if_cancelled(cancellation)
    if cancellation.is_set():
        lock.release()
        raise AsyncExportCancelled


@contextlib.contextmanager
def _worker_request(options: OfficeImportOptions, cancellation: Any = None
                    ) -> Iterator[_WorkerSession]:
    global _PERSISTENT_WORKER, _LOCK_HOLDER
    if not isinstance(options, OfficeImportOptions):
        raise expected_type_error("tesra.office.options.OfficeImportOptions", options)
    lock = _WORKER_LOCK
    _acquire(lock, cancellation)
    _LOCK_HOLDER = threading.get_ident()
    session: _WorkerSession | None = None
    try:
        started = time.monotonic()
        identity = _worker_identity()
        held = _PERSISTENT_WORKER
        if held is not None and (held.owner_pid != os.getpid() or held.identity != identity
                                 or held.process.poll() is not None):
            _discard_worker(held)
            held = None
        if held is None:
            session = _start_worker(options, started, identity, cancellation)
            _PERSISTENT_WORKER = session
        else:
            session = held
            session.configure_request(options, started)
        yield session
    except BaseException:
        if session is not None and session.owner_pid == os.getpid():
            _discard_worker(session)
        raise
    finally:
        _LOCK_HOLDER = None
        lock.release()


def _shutdown_worker() -> None:
    global _PERSISTENT_WORKER
    if not _WORKER_LOCK.acquire(timeout=1.0):
        return
    try:
        session, _PERSISTENT_WORKER = _PERSISTENT_WORKER, None
        if session is not None:
            session.close()
    finally:
        _WORKER_LOCK.release()


def _reset_worker_after_fork() -> None:
    global _PERSISTENT_WORKER, _WORKER_LOCK, _LOCK_HOLDER
    session, _PERSISTENT_WORKER = _PERSISTENT_WORKER, None
    _WORKER_LOCK = threading.Lock()
    _LOCK_HOLDER = None
    if session is not None:
        session.detach_after_fork()


def _persistent_worker_pid() -> int | None:
    lock = _WORKER_LOCK
    _acquire(lock, None)
    try:
        session = _PERSISTENT_WORKER
        if session is None or session.owner_pid != os.getpid() or session.process.poll() is not None:
            return None
        return session.process.pid
    finally:
        lock.release()


atexit.register(_shutdown_worker)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_worker_after_fork)


# --- payload readers -----------------------------------------------------------------


def _options_payload(options: OfficeImportOptions) -> dict:
    if not isinstance(options, OfficeImportOptions):
        raise expected_type_error("tesra.office.options.OfficeImportOptions", options)
    payload = {name: getattr(options, name) for name in WORKER_IMPORT_FIELDS}
    if isinstance(options, OfficeExportOptions):
        payload["max_translation_units"] = options.max_translation_units
        payload["max_translation_bytes"] = options.max_translation_bytes
        payload["missing_translation_policy"] = options.missing_translation_policy.value
        payload["extra_translation_policy"] = options.extra_translation_policy.value
    return payload


def _required(payload: Mapping) -> Mapping:
    required = payload.get("required")
    if not isinstance(required, Mapping):
        raise OfficeProtocolError("Office worker frame is missing required object")
    return required


def _optional_string(values: Mapping, key: str) -> str | None:
    value = values.get(key)
    if value is None or isinstance(value, str):
        return value
    raise OfficeProtocolError(f"Office worker optional field is not a string: {key}")


def _warning_from_payload(payload: Mapping) -> OfficeWarning:
    required = _required(payload)
    code, message = required.get("code"), required.get("message")
    if not isinstance(code, str) or not isinstance(message, str):
        raise OfficeProtocolError("Office worker warning is missing code or message")
    optional = payload.get("optional")
    if optional is None:
        optional = {}
    if not isinstance(optional, Mapping):
        raise OfficeProtocolError("Office worker warning optional value is not an object")
    raw = optional.get("extensions")
    extensions: dict[str, str] = {}
    if raw is not None:
        if not isinstance(raw, Mapping):
            raise OfficeProtocolError("Office worker warning extensions value is not an object")
        for key, value in raw.items():
            if not isinstance(key, str) or not isinstance(value, str):
                raise OfficeProtocolError("Office worker warning extension is not a string pair")
            extensions[key] = value
    return OfficeWarning(code, message, _optional_string(optional, "unit_id"),
                         _optional_string(optional, "part"), extensions)


def _error_message(payload: Mapping) -> str:
    required = payload.get("required")
    if isinstance(required, Mapping) and isinstance(required.get("message"), str):
        return required["message"]
    return "Office worker error"


def _int_value(value: Any) -> int:
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return int(value)
    return 0


def _unexpected(frame: ProtocolFrame) -> OfficeProtocolError:
    return OfficeProtocolError(f"Unexpected Office worker frame: {frame.frame_type}")


# Every unit or warning a worker sends is about some markup of the package,
# and no paragraph's markup is shorter than _MIN_UNIT_MARKUP bytes, while a
# frame repeats its unit's id and extensions at most a few hundred bytes
# long. A reply that outgrows these bounds comes from a runaway worker and
# would otherwise be kept until the total deadline.
_MIN_UNIT_MARKUP = 16
_REPLY_BYTES_PER_PACKAGE_BYTE = 16
_REPLY_SLACK_FRAMES = 64


def _package_bytes(path: Any, file_format: str, options: OfficeImportOptions) -> int:
    """The inflated size of the package at ``path`` from its directory,
    within ``max_uncompressed_bytes`` (0 when it cannot be read)."""
    try:
        with _open_package(path, file_format, options) as archive:
            total = sum(info.file_size for info in archive.infolist())
    except (OSError, ValueError, EOFError, zipfile.BadZipFile):
        return 0
    return min(total, options.max_uncompressed_bytes)


@dataclasses.dataclass(slots=True)
class _ReplyBudget:
    """The bounds of what one request may receive: unit and warning frames,
    and bytes of frames in all."""

    session: _WorkerSession
    frames: int
    max_bytes: int
    start: int
    taken: int = 0

    @classmethod
    def for_package(cls, session: _WorkerSession, path: Any, file_format: str,
                    options: OfficeImportOptions) -> _ReplyBudget:
        size = _package_bytes(path, file_format, options)
        return cls(session, size // _MIN_UNIT_MARKUP + _REPLY_SLACK_FRAMES,
                   size * _REPLY_BYTES_PER_PACKAGE_BYTE + options.max_frame_bytes,
                   session.bytes_read)

    def check(self, frame: ProtocolFrame) -> None:
        if frame.frame_type in (FrameType.UNIT, FrameType.WARNING):
            self.taken += 1
            if self.taken > self.frames:
                raise OfficeProtocolError(
                    f"Office worker sent more than {self.frames} units and warnings, "
                    "more than its package can hold")
        if self.session.bytes_read - self.start > self.max_bytes:
            raise OfficeProtocolError(
                f"Office worker sent more than {self.max_bytes} bytes, "
                "more than its package can hold")


# --- extraction ----------------------------------------------------------------------


def _check_extract_arguments(file_format: object, source_locale: object, target_locale: object,
                             options: object) -> None:
    check_str(file_format)
    check_str(source_locale)
    check_optional_str(target_locale)
    if not isinstance(options, OfficeImportOptions):
        raise expected_type_error("tesra.office.options.OfficeImportOptions", options)


def _extract_frames(source_path: Any, file_format: str, source_locale: str,
                    target_locale: str | None, options: OfficeImportOptions
                    ) -> Iterator[ProtocolFrame]:
    """The DOCUMENT_START and UNIT frames of one extraction, under the worker lock."""
    request_id = uuid.uuid4()
    with _worker_request(options) as session:
        session.write_frame(ProtocolFrame(FrameType.EXTRACT_REQUEST, request_id, {"required": {
            "format": file_format, "source_path": os.fspath(source_path)
            if isinstance(source_path, os.PathLike) else str(source_path),
            "source_locale": source_locale, "target_locale": target_locale,
            "options": _options_payload(options),
        }}), options.max_frame_bytes)
        budget = _ReplyBudget.for_package(session, source_path, file_format, options)
        while True:
            frame = session.read_frame(options.max_frame_bytes)
            _validate_request(frame, request_id)
            budget.check(frame)
            kind = frame.frame_type
            if kind in (FrameType.DOCUMENT_START, FrameType.UNIT):
                yield frame
                _claim_worker()
            elif kind == FrameType.WARNING:
                _warning_from_payload(frame.payload)
            elif kind == FrameType.DONE:
                return
            elif kind == FrameType.ERROR:
                raise OfficeWorkerRefusal(_error_message(frame.payload))
            else:
                raise _unexpected(frame)


def _claim_worker() -> None:
    global _LOCK_HOLDER
    _LOCK_HOLDER = threading.get_ident()


def _migratory(items: Iterator[tuple[str, Data]]) -> Iterator[tuple[str, Data]]:
    """A lazy extraction that thread-pool workers take turns advancing.

    No thread owns it between items, so none is refused for holding it.
    """
    return closing_map(items, _released)


def _released(item: tuple[str, Data]) -> tuple[str, Data]:
    """``item``, with the extraction's lock given up if this thread holds it."""
    global _LOCK_HOLDER
    if _LOCK_HOLDER == threading.get_ident():
        _LOCK_HOLDER = None
    return item


def _units_of(frames: Iterator[ProtocolFrame]) -> Iterator[tuple[str, Data]]:
    try:
        for frame in frames:
            if frame.frame_type == FrameType.UNIT:
                yield unit_payload_to_data(frame.payload)
    finally:
        frames.close()  # type: ignore[attr-defined]


def extract_with_worker_iter(source_path: Any, file_format: str, source_locale: str,
                             target_locale: str | None, options: OfficeImportOptions
                             ) -> Iterator[tuple[str, Data]]:
    """Units of a package as the worker's frames arrive; the worker is held until the end or close."""
    _check_extract_arguments(file_format, source_locale, target_locale, options)
    return _units_of(_extract_frames(source_path, file_format, source_locale, target_locale,
                                     options))


def extract_with_worker(source_path: Any, file_format: str, source_locale: str,
                        target_locale: str | None, options: OfficeImportOptions
                        ) -> tuple[str, list[tuple[str, Data]]]:
    _check_extract_arguments(file_format, source_locale, target_locale, options)
    fingerprint = ""
    units: list[tuple[str, Data]] = []
    frames = _extract_frames(source_path, file_format, source_locale, target_locale, options)
    try:
        for frame in frames:
            if frame.frame_type == FrameType.DOCUMENT_START:
                fingerprint = str(_required(frame.payload).get("source_fingerprint", ""))
            else:
                units.append(unit_payload_to_data(frame.payload))
    finally:
        frames.close()
    return fingerprint, units


# --- reinsertion ---------------------------------------------------------------------


def _translation_text(data: Data, target_locale: str | None) -> str:
    text = data.target
    target = locale_entry(data.targets, target_locale) if target_locale and data.targets else None
    if target is not None:
        text = target.text
    return text if isinstance(text, str) and text else ""


def _translation_size(unit_id: str, source: str, target: str) -> int:
    return len(unit_id.encode("utf-8")) + len(source.encode("utf-8")) + len(target.encode("utf-8"))


def _reinsert_with_worker_items(source_path: Any, output_path: Any, file_format: str,
                                items: Iterator, target_locale: str | None,
                                options: OfficeExportOptions, cancellation: Any
                                ) -> OfficeExportResult:
    request_id = uuid.uuid4()
    limit = options.max_frame_bytes
    with _worker_request(options, cancellation) as session:
        def send(frame_type: int, payload: dict) -> None:
            session.write_frame(ProtocolFrame(frame_type, request_id, payload), limit,
                                cancellation=cancellation)

        send(FrameType.REINSERT_REQUEST, {"required": {
            "format": file_format, "source_path": str(os.fspath(source_path))
            if isinstance(source_path, os.PathLike) else str(source_path),
            "output_path": str(os.fspath(output_path))
            if isinstance(output_path, os.PathLike) else str(output_path),
            "target_locale": target_locale, "options": _options_payload(options),
        }})
        size = 0
        for number, item in enumerate(items, 1):
            unit_id, data = _check_pair(item)
            raise_if_cancelled(cancellation)
            if number > options.max_translation_units:
                raise OfficeReinsertionError(
                    f"Office translations exceed max_translation_units ({options.max_translation_units})")
            text = _translation_text(data, target_locale)
            if len(text) > options.max_text_unit_chars:
                raise OfficeReinsertionError("Office translation exceeds max_text_unit_chars")
            size += _translation_size(unit_id, data.source, text)
            if size > options.max_translation_bytes:
                raise OfficeReinsertionError(
                    f"Office translations exceed max_translation_bytes ({options.max_translation_bytes})")
            send(FrameType.TRANSLATION_UNIT, data_to_unit_payload(unit_id, data, target_locale))
        raise_if_cancelled(cancellation)
        send(FrameType.TRANSLATION_END, {"required": {}})
        warnings: list[OfficeWarning] = []
        result: OfficeExportResult | None = None
        budget = _ReplyBudget.for_package(session, source_path, file_format, options)
        while True:
            frame = session.read_frame(limit, cancellation=cancellation)
            _validate_request(frame, request_id)
            budget.check(frame)
            kind = frame.frame_type
            if kind == FrameType.RESULT:
                required = _required(frame.payload)
                result = OfficeExportResult(
                    output_path=output_path,
                    units_written=_int_value(required.get("units_written", 0)),
                    source_fingerprint=str(required.get("source_fingerprint", "")),
                    output_bytes=_int_value(required.get("output_bytes", 0)),
                )
            elif kind == FrameType.WARNING:
                warnings.append(_warning_from_payload(frame.payload))
            elif kind == FrameType.DONE:
                if result is None:
                    raise OfficeProtocolError(
                        "Office worker completed reinsertion without a result frame")
                return dataclasses.replace(result, warnings=tuple(warnings))
            elif kind == FrameType.ERROR:
                raise OfficeWorkerRefusal(_error_message(frame.payload))
            else:
                raise _unexpected(frame)


def reinsert_with_worker(source_path: Any, output_path: Any, file_format: str,
                         translations: Any, target_locale: str | None,
                         options: OfficeExportOptions, cancellation: Any = None
                         ) -> OfficeExportResult:
    """Have the worker write the translated copy of ``source_path`` into ``output_path``."""
    check_str(file_format)
    check_optional_str(target_locale)
    if not isinstance(options, OfficeExportOptions):
        raise expected_type_error("tesra.office.options.OfficeExportOptions", options)
    items = iter(translations.items()) if isinstance(translations, dict) else iter(translations)
    try:
        _validate_translation_limits(options)
        return _reinsert_with_worker_items(source_path, output_path, file_format, items,
                                           target_locale, options, cancellation)
    finally:
        _close_iterator(items)


# --- one-shot command ------------------------------------------------------------------


@dataclasses.dataclass(frozen=True, slots=True)
class WorkerDiagnostics:
    stderr: str = ""
    returncode: int | None = None


async def _drain_async_stream(stream: Any, tail: _BoundedByteTail) -> None:
    if stream is None:
        return
    try:
        while chunk := await stream.read(_DIAGNOSTIC_READ_BYTES):
            tail.append(chunk)
    except (OSError, ValueError):
        return


async def _stop_child(process: Any) -> None:
    with contextlib.suppress(ProcessLookupError):
        process.terminate()
    try:
        await asyncio.wait_for(process.wait(), 2.0)
    except asyncio.TimeoutError:
        with contextlib.suppress(ProcessLookupError):
            process.kill()
        await process.wait()


async def run_worker_command(args: tuple, timeout_seconds: float) -> WorkerDiagnostics:
    """Run the verified worker executable once with ``args``; its exit status and stderr tail."""
    if type(args) is not tuple:
        raise expected_type_error("tuple", args)
    info = load_runtime_info()
    path = executable_path()
    validate_executable_digest(path, info.sha256)
    process = await asyncio.create_subprocess_exec(
        str(path), *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, limit=_DIAGNOSTIC_READ_BYTES)
    out_tail, err_tail = _BoundedByteTail(1), _BoundedByteTail()
    drains = [asyncio.ensure_future(_drain_async_stream(process.stdout, out_tail)),
              asyncio.ensure_future(_drain_async_stream(process.stderr, err_tail))]
    try:
        if process.stdin is not None:
            process.stdin.close()
        try:
            await asyncio.wait_for(process.wait(), timeout_seconds)
        except asyncio.TimeoutError:
            await _stop_child(process)
            raise OfficeTimeoutError("Office worker timed out") from None
        except asyncio.CancelledError:
            # A cancelled command must not leave its child running.
            await asyncio.shield(_stop_child(process))
            raise
    finally:
        await asyncio.gather(*drains, return_exceptions=True)
    diagnostics = WorkerDiagnostics(err_tail.text(), process.returncode)
    if process.returncode not in (0, None):
        raise OfficeWorkerError(
            f"Office worker exited with status {process.returncode}: {diagnostics.stderr}")
    return diagnostics
