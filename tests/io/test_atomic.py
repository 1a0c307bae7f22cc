"""Atomic output files and cooperative cancellation."""

from __future__ import annotations

import asyncio
import os
import stat
import threading
import time

import pytest

from tesra.io.atomic import (
    AsyncExportCancelled,
    AtomicOutput,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)

OLD = b"old contents\n"


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp"))


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class FlipEvent:
    """Answers the given sequence of is_set results, then keeps the last."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def is_set(self):
        return self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]


@pytest.fixture
def target(tmp_path):
    path = tmp_path / "out.bin"
    path.write_bytes(OLD)
    os.chmod(path, 0o640)
    return path


def test_commit_writes_through_a_private_temporary_sibling(tmp_path):
    path = tmp_path / "a" / "b" / "out.txt"
    with atomic_output_path(path, "w", encoding="utf-8", newline="\n") as handle:
        temp = handle.name
        assert isinstance(temp, str)
        assert os.path.dirname(temp) == str(path.parent)
        name = os.path.basename(temp)
        assert name.startswith(f".out.txt.{os.getpid()}-") and name.endswith(".tmp")
        assert mode_of(temp) == 0o600
        assert not path.exists()
        handle.write("é\nline\n")
    assert path.read_bytes() == "é\nline\n".encode()
    assert leftovers(path.parent) == []
    umask = os.umask(0)
    os.umask(umask)
    assert mode_of(path) == 0o666 & ~umask


def test_replacing_keeps_the_targets_permission_bits(target):
    with atomic_output_path(target) as handle:
        handle.write(b"new")
    assert target.read_bytes() == b"new"
    assert mode_of(target) == 0o640


@pytest.mark.parametrize("existing", [True, False])
def test_exception_leaves_target_untouched(tmp_path, existing):
    path = tmp_path / "out.bin"
    if existing:
        path.write_bytes(OLD)
    error = RuntimeError("boom")
    with pytest.raises(RuntimeError) as raised:
        with atomic_output_path(path) as handle:
            handle.write(b"partial")
            raise error
    assert raised.value is error
    assert (path.read_bytes() == OLD) if existing else not path.exists()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "answers",
    [(True,), (False, True)],
    ids=["set before the flush", "set after the close"],
)
def test_cancellation_at_commit_leaves_target_untouched(target, answers):
    with pytest.raises(AsyncExportCancelled):
        with atomic_output_path(target, cancellation=FlipEvent(*answers)) as handle:
            handle.write(b"new")
    assert target.read_bytes() == OLD
    assert leftovers(target.parent) == []


def test_abandon_discards_quietly(target):
    output = atomic_output_path(target)
    with output as handle:
        handle.write(b"new")
        output.abandon()
        assert not os.path.exists(handle.name)
    assert target.read_bytes() == OLD
    assert leftovers(target.parent) == []


def test_a_writer_may_write_the_temporary_by_name_or_close_it(target):
    with atomic_output_path(target) as handle:
        with open(handle.name, "wb") as other:
            other.write(b"written by name")
    assert target.read_bytes() == b"written by name"
    with atomic_output_path(target) as handle:
        handle.write(b"closed early")
        handle.close()
    assert target.read_bytes() == b"closed early"
    assert mode_of(target) == 0o640


def test_a_name_near_the_limit_stays_writable(tmp_path):
    path = tmp_path / ("é" * 127)  # 254 bytes: the temporary name must be shortened
    with atomic_output_path(path) as handle:
        assert len(os.path.basename(handle.name).encode()) <= 255
        handle.write(b"x")
    assert path.read_bytes() == b"x"
    assert leftovers(tmp_path) == []


def test_the_file_is_complete_when_it_is_synced(target, monkeypatch):
    # fsync must see every byte the writer wrote: the stream is flushed first.
    synced = []
    real_fsync = os.fsync

    def fsync(fd):
        synced.append(os.fstat(fd).st_size)
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    with atomic_output_path(target) as handle:
        handle.write(b"complete")
    assert synced[0] == len(b"complete") and target.read_bytes() == b"complete"


@pytest.mark.parametrize(
    "mode, options", [("wb", {"encoding": "utf-8"}), ("r", {}), ("rb", {}), ("wz", {})]
)
def test_bad_open_arguments_leave_nothing(tmp_path, mode, options):
    with pytest.raises(ValueError):
        with atomic_output_path(tmp_path / "x", mode, **options):
            pass
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "event, outcome",
    [
        (None, None),
        (threading.Event(), None),
        (FlipEvent(True), AsyncExportCancelled),
        (FlipEvent(1), TypeError),
        (FlipEvent(None), TypeError),
    ],
)
def test_raise_if_cancelled(event, outcome):
    if outcome is None:
        assert raise_if_cancelled(event) is None
    else:
        with pytest.raises(outcome):
            raise_if_cancelled(event)


def test_cancellable_export_returns_and_raises_what_the_worker_does():
    assert asyncio.run(run_cancellable_export(lambda event: ("done", event.is_set()))) == (
        "done",
        False,
    )
    error = KeyError("inner")

    def failing(event):
        raise error

    with pytest.raises(KeyError) as raised:
        asyncio.run(run_cancellable_export(failing))
    assert raised.value is error


@pytest.mark.parametrize("cancels", [1, 3])
def test_cancellation_sets_the_event_and_waits_for_the_worker(cancels):
    started = threading.Event()
    finished = threading.Event()
    seen = []

    def worker(event):
        started.set()
        while not event.wait(0.01):
            pass
        time.sleep(0.05)  # still busy after the event: the await must wait
        seen.append(event.is_set())
        finished.set()
        raise AsyncExportCancelled

    async def main():
        task = asyncio.ensure_future(run_cancellable_export(worker))
        while not started.is_set():
            await asyncio.sleep(0.001)
        for _ in range(cancels):
            task.cancel()
            await asyncio.sleep(0.01)
        with pytest.raises(asyncio.CancelledError):
            await task
        return finished.is_set()

    assert asyncio.run(main()) is True
    assert seen == [True]


def _committing_worker(target, committed):
    """Writes ``target`` whole, then returns only once the await is cancelled:
    the cancel lands after the rename."""

    def worker(event):
        with atomic_output_path(target, cancellation=event) as handle:
            handle.write(b"new")
        committed.set()
        event.wait()
        return "written"

    return worker


@pytest.mark.parametrize("how", ["task", "timeout"])
def test_a_cancel_after_the_commit_reports_the_write(target, how):
    committed = threading.Event()
    worker = _committing_worker(target, committed)

    async def under_timeout(deadlines):
        async with asyncio.timeout(None) as deadline:
            deadlines.append(deadline)
            return await run_cancellable_export(worker)

    async def main():
        deadlines = []
        coroutine = run_cancellable_export(worker) if how == "task" else under_timeout(deadlines)
        task = asyncio.ensure_future(coroutine)
        while not committed.is_set():
            await asyncio.sleep(0.001)
        if how == "task":
            task.cancel()
        else:
            deadlines[0].reschedule(asyncio.get_running_loop().time())
        result = await task
        return result, task.cancelling()

    assert asyncio.run(main()) == ("written", 0)
    assert target.read_bytes() == b"new" and leftovers(target.parent) == []


_TMX = (
    '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence"'
    ' adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="x"/><body>'
    '<tu tuid="a"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>'
    "</body></tmx>"
)


@pytest.mark.parametrize(
    "route, suffix",
    [("convert.tmx_to_json", ".jsonl"), ("write.json_i18n", ".json"), ("write.po", ".po"), ("regen.tmx_async", ".tmx")],
)
def test_a_route_cancelled_after_its_commit_reports_the_write(tmp_path, monkeypatch, route, suffix):
    import tesra

    source = tmp_path / "in.tmx"
    source.write_text(_TMX, encoding="utf-8")
    document = tesra.parse.file(str(source))
    target = tmp_path / f"out{suffix}"
    target.write_bytes(OLD)
    committed = threading.Event()
    commit = AtomicOutput._commit

    def commit_then_hold(self):
        commit(self)
        committed.set()
        self._cancellation.wait()  # returns once the await is cancelled

    monkeypatch.setattr(AtomicOutput, "_commit", commit_then_hold)
    calls = {
        "convert.tmx_to_json": lambda: tesra.async_.convert.tmx_to_json(str(source), str(target)),
        "write.json_i18n": lambda: tesra.async_.write.json_i18n(document, str(target)),
        "write.po": lambda: tesra.async_.write.po(document, str(target)),
        "regen.tmx_async": lambda: tesra.parse.write.regen.tmx_async(document, str(source), str(target)),
    }

    async def main():
        task = asyncio.ensure_future(calls[route]())
        while not committed.is_set() and not task.done():
            await asyncio.sleep(0.001)
        task.cancel()
        await task  # no CancelledError: the new file is in place

    asyncio.run(main())
    assert target.read_bytes() != OLD and leftovers(tmp_path) == []


def test_a_cancel_landing_after_the_commit_while_the_reader_closes_reports_the_write(tmp_path, monkeypatch):
    """The JSON lines route closes its reader on the loop once its output is
    in place: a cancel that lands there is too late, and the await returns
    the file written. The close is held until the cancel has landed."""
    import tesra
    from tesra.parsers.async_bridge import AsyncExtractionBridge

    source = tmp_path / "in.tmx"
    source.write_text(_TMX, encoding="utf-8")
    target = tmp_path / "out.jsonl"
    target.write_bytes(OLD)
    committed = threading.Event()
    commit = AtomicOutput._commit

    def commit_and_tell(self):
        commit(self)
        committed.set()

    aclose = AsyncExtractionBridge.aclose
    holding = asyncio.Event()
    release = asyncio.Event()

    async def close_held_past_the_commit(self):
        if committed.is_set():
            holding.set()
            await release.wait()
        await aclose(self)

    monkeypatch.setattr(AtomicOutput, "_commit", commit_and_tell)
    monkeypatch.setattr(AsyncExtractionBridge, "aclose", close_held_past_the_commit)

    async def main():
        task = asyncio.ensure_future(tesra.async_.convert.tmx_to_json(str(source), str(target)))
        await holding.wait()
        task.cancel()
        await asyncio.sleep(0)
        release.set()
        return await task, task.cancelling()

    assert asyncio.run(main()) == (target, 0)
    assert target.read_bytes() != OLD and leftovers(tmp_path) == []


_TMX_TWO_LANGUAGES = _TMX.replace(
    '<tuv xml:lang="de"><seg>Hallo</seg></tuv>', '<tuv xml:lang="de"><seg>Hallo</seg></tuv><tuv xml:lang="fr"><seg>Salut</seg></tuv>'
)


@pytest.mark.parametrize("route", ["write.po", "write.json_i18n"])
def test_a_directory_run_cancelled_after_its_first_file_writes_them_all(tmp_path, monkeypatch, route):
    """One file per locale: once the first is in place, the cancel is too late
    for the run, which reports every file written, never a cancellation."""
    import tesra

    source = tmp_path / "in.tmx"
    source.write_text(_TMX_TWO_LANGUAGES, encoding="utf-8")
    document = tesra.parse.file(str(source))
    assert len(document.target_locales) == 2
    target = tmp_path / "out"
    committed = threading.Event()
    commit = AtomicOutput._commit

    def commit_then_hold(self):
        commit(self)
        if not committed.is_set():
            committed.set()
            self._cancellation.wait()  # returns once the await is cancelled

    monkeypatch.setattr(AtomicOutput, "_commit", commit_then_hold)

    async def main():
        task = asyncio.ensure_future(getattr(tesra.async_.write, route.partition(".")[2])(document, str(target)))
        while not committed.is_set() and not task.done():
            await asyncio.sleep(0.001)
        task.cancel()
        await task  # no CancelledError: a file is in place

    asyncio.run(main())
    assert len([name for name in os.listdir(target) if not name.startswith(".")]) == 2
