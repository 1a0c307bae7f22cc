"""The worker client against the stand-in worker: frames, runtime, lifecycle, faults."""

from __future__ import annotations

import asyncio
import io
import json
import os
import re
import time
import uuid
import zipfile

import pytest

from tesra.office import (
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeProtocolError,
    OfficeProtocolVersionError,
    OfficeReinsertionError,
    OfficeRuntimeUnavailable,
    OfficeTimeoutError,
    OfficeWorkerError,
    export_docx,
    import_docx,
    stream_docx,
)
from tesra.office import process, runtime
from tesra.office.protocol import (
    HEADER,
    FrameType,
    ProtocolFrame,
    decode_frame,
    encode_frame,
)
from tests.office.conftest import write_executable
from tests.office.packages import docx, w_paragraph

RID = uuid.UUID(int=7)
FRAME = encode_frame(ProtocolFrame(FrameType.UNIT, RID, {"a": "é"}))


def _header(magic=b"TES1", major=1, length=0) -> bytes:
    return HEADER.pack(magic, major, 0, 17, 1, RID.bytes, length)


@pytest.mark.parametrize("data, limit, message", [
    (FRAME[:31], 100, "Office protocol frame is truncated"),
    (_header(magic=b"XXXX", major=2), 100, "Invalid Office protocol frame magic"),
    (_header(major=2), 100, "Unsupported Office protocol major version: 2"),
    (_header(length=11) + b"{}", 10, "Office protocol frame exceeds max_frame_bytes"),
    (FRAME + b" ", 100, "Office protocol payload length mismatch"),
    (FRAME[:-1], 100, "Office protocol payload length mismatch"),
    (_header(length=2) + b"[]", 100, "Office protocol payload must be an object"),
])
def test_frame_decoding_refusals(data, limit, message):
    with pytest.raises(OfficeProtocolError, match=f"^{message}$"):
        decode_frame(data, limit)


def test_frame_round_trip_and_encoding():
    frame = ProtocolFrame(99, RID, {"nested": {"list": [1, "é"]}}, required=False, minor=7)
    data = encode_frame(frame)
    assert data[HEADER.size:] == '{"nested":{"list":[1,"é"]}}'.encode()
    assert decode_frame(data) == frame
    assert decode_frame(_header(length=2) + b"{}").required is True
    exact = ProtocolFrame(1, RID, {"k": "x" * 2})  # {"k":"xx"} is 10 bytes
    assert len(encode_frame(exact, 10)) == 42
    with pytest.raises(OfficeProtocolError, match="exceeds max_frame_bytes"):
        encode_frame(ProtocolFrame(1, RID, {"k": "x" * 3}), 10)


@pytest.mark.parametrize("metadata, outcome", [
    ({"protocol_major": "1", "protocol_minor": 9, "worker_version": 5}, ("5", 1, 9)),
    ({"protocol_major": 1.0}, "Office runtime protocol 0.0 is incompatible with client protocol 1.0"),
    ({}, "Office runtime protocol 0.0 is incompatible with client protocol 1.0"),
    ([1], "Office runtime metadata must be a JSON object"),
])
def test_runtime_metadata(runtime_package, metadata, outcome):
    (runtime_package / "runtime.json").write_text(json.dumps(metadata))
    if isinstance(outcome, tuple):
        info = runtime.load_runtime_info()
        assert (info.worker_version, info.protocol_major, info.protocol_minor) == outcome
        return
    error = OfficeRuntimeUnavailable if "JSON object" in outcome else OfficeProtocolVersionError
    with pytest.raises(error, match=f"^{outcome}$"):
        runtime.load_runtime_info()


def test_runtime_without_a_worker_build_falls_back(runtime_package, monkeypatch):
    # The runtime package's code is installed but no worker build is: the
    # in-process engine does the work and documents say so.
    (runtime_package / "runtime.json").unlink()
    assert runtime.load_runtime_info() is runtime.PYTHON_FALLBACK_RUNTIME
    # An executable whose digest no metadata names is not run unverified.
    assert not runtime.worker_available()
    document = import_docx(docx(w_paragraph("Hi")), progress=False)
    assert document.extensions["office.worker_version"] == "python-fallback"
    assert runtime_package.started == []
    (runtime_package / "bin" / "tesra-office").unlink()
    assert not runtime.worker_available()
    monkeypatch.setenv("TESRA_OFFICE_WORKER", str(runtime_package / "missing"))
    assert not runtime.worker_available()
    monkeypatch.setenv("TESRA_OFFICE_WORKER", str(runtime_package))
    assert runtime.worker_available()


def test_digest_is_checked(runtime_package, tmp_path):
    executable = runtime_package / "bin" / "tesra-office"
    digest = json.loads((runtime_package / "runtime.json").read_text())["sha256"]
    runtime.validate_executable_digest(executable, digest.upper())
    with pytest.raises(OfficeRuntimeUnavailable, match="^Office worker executable digest mismatch$"):
        runtime.validate_executable_digest(executable, digest + "\n")
    runtime.validate_executable_digest(tmp_path / "missing", "")
    (runtime_package / "runtime.json").write_text(json.dumps({"protocol_major": 1, "sha256": "0" * 64}))
    with pytest.raises(OfficeRuntimeUnavailable, match="digest mismatch"):
        import_docx(docx(w_paragraph("Hi")), progress=False)
    assert runtime_package.started == []


def test_worker_serves_imports_and_exports_with_one_process(runtime_package, tmp_path):
    source = docx(w_paragraph("One") + w_paragraph("Two"))
    document = import_docx(source, "en", "de", progress=False)
    assert [u.source for u in document.data.values()] == ["One", "Two"]
    assert document.extensions["office.worker_version"] == "standin-1"
    assert document.extensions["office.source_fingerprint"] == "sha256:standin"
    # Whole or streamed, units from the worker carry their neighbours.
    assert document.data["docx:body:p/1"].previous_context.unit_id == "docx:body:p/0"
    assert document.data["docx:body:p/0"].next_context.source == "Two"
    first = process._persistent_worker_pid()
    streamed = stream_docx(source)
    items = list(streamed.items)
    assert items[1][1].previous_context.unit_id == "docx:body:p/0"
    assert items[0][1].extensions["office.source_fingerprint"] == "sha256:standin"
    for unit in document.data.values():
        unit.target = unit.source + " DE"
    result = export_docx(document, tmp_path / "out.docx", source_docx=source)
    assert process._persistent_worker_pid() == first and len(runtime_package.started) == 1
    assert result.units_written == 2 and [w.code for w in result.warnings] == ["standin"]
    assert result.warnings[0].extensions == {"a": "b"}
    assert result.source_fingerprint.startswith("sha256:")
    # A streamed document is always written in process.
    streamed = stream_docx(source)
    streamed.items = [(unit_id, unit) for unit_id, unit in streamed.items]
    export_docx(streamed, tmp_path / "streamed.docx", source_docx=source)
    assert len(runtime_package.started) == 1
    os.environ["TESRA_OFFICE_BACKEND"] = "PYTHON"
    try:
        again = import_docx(tmp_path / "out.docx", progress=False)
    finally:
        del os.environ["TESRA_OFFICE_BACKEND"]
    assert [u.source for u in again.data.values()] == ["One DE", "Two DE"]


def test_failed_and_dead_workers_are_replaced(runtime_package, monkeypatch):
    source = docx(w_paragraph("One") + w_paragraph("Two"))
    import_docx(source, progress=False)
    first = process._persistent_worker_pid()
    # A consumer that stops a lazy extraction halfway ends the worker.
    items = stream_docx(source).items
    next(items)
    items.close()
    assert process._persistent_worker_pid() is None
    assert runtime_package.started[0].poll() is not None
    import_docx(source, progress=False)
    second = process._persistent_worker_pid()
    assert second not in (None, first)
    runtime_package.started[-1].kill()
    runtime_package.started[-1].wait()
    import_docx(source, progress=False)  # the dead idle worker is replaced
    assert process._persistent_worker_pid() not in (None, second)


@pytest.mark.parametrize("mode, error, kind, message", [
    ("no-ready", OfficeTimeoutError, OSError, "Office worker startup timeout$"),
    ("wrong-id", OfficeProtocolError, OSError, "Office worker request ID mismatch$"),
    ("error-ready", OfficeProtocolError, OSError, "Expected Office worker frame 2, got 21$"),
    ("stray-output", OfficeProtocolError, OSError, "Invalid Office protocol frame magic$"),
    ("early-exit", OfficeWorkerError, OSError,
     "Office worker ended unexpectedly: standin refuses to start\n$"),
    ("error", OfficeWorkerError, ValueError, "bad package$"),
    ("progress", OfficeProtocolError, OSError, "Unexpected Office worker frame: 19$"),
    ("die-after-unit", OfficeWorkerError, OSError, "Office worker ended unexpectedly: standin died\n$"),
    ("oversize", OfficeProtocolError, OSError, "Office protocol frame exceeds max_frame_bytes$"),
    ("bad-json", OfficeProtocolError, OSError, "Office protocol payload is not valid JSON$"),
    ("unit-flood", OfficeProtocolError, OSError, "Office worker sent more than \\d+ units and warnings, more than its package can hold$"),
])
def test_worker_faults_leave_no_process_behind(runtime_package, monkeypatch, tmp_path, mode, error,
                                               kind, message):
    monkeypatch.setenv("TESRA_STANDIN_MODE", mode)
    source = tmp_path / "in.docx"
    source.write_bytes(docx(w_paragraph("One")))
    # A stray line of text is read as a header and refused at once, like a
    # header announcing a 4 GiB payload: neither waits for the payload (nor
    # for the total deadline).
    options = OfficeImportOptions(startup_timeout_seconds=1.0 if mode == "no-ready" else 60.0,
                                  timeout_seconds=120.0)
    started = time.monotonic()
    with pytest.raises(error, match=f"^{re.escape(repr(str(source)))}: " + message) as caught:
        import_docx(source, options=options, progress=False)
    assert isinstance(caught.value, kind) and caught.value.path == str(source)
    assert time.monotonic() - started < 60
    assert process._persistent_worker_pid() is None
    assert all(child.poll() is not None for child in runtime_package.started)


def test_runaway_warnings_end_an_export(runtime_package, monkeypatch, tmp_path):
    source = tmp_path / "in.docx"
    source.write_bytes(docx(w_paragraph("One")))
    monkeypatch.setenv("TESRA_STANDIN_MODE", "warning-flood")  # read as the worker starts
    document = import_docx(source, progress=False)
    document.data["docx:body:p/0"].target = "Eins"
    written_as = f"{str(source)!r} written as {str(tmp_path / 'out.docx')!r}"
    with pytest.raises(OfficeProtocolError, match=f"^{re.escape(written_as)}: .*more than its "
                       "package can hold$"):
        export_docx(document, tmp_path / "out.docx")
    assert not (tmp_path / "out.docx").exists()
    assert all(child.poll() is not None for child in runtime_package.started)


def test_second_worker_operation_on_the_same_thread_is_refused(runtime_package):
    source = docx(w_paragraph("One") + w_paragraph("Two"))
    items = stream_docx(source).items
    assert next(items)[0] == "docx:body:p/0"
    with pytest.raises(OfficeWorkerError, match="already in use by this thread"):
        import_docx(source, progress=False)
    with pytest.raises(OfficeWorkerError, match="already in use by this thread"):
        process._persistent_worker_pid()
    assert next(items)[0] == "docx:body:p/1"  # the open stream still works
    items.close()


def test_reinsertion_limits_and_missing_result(runtime_package, tmp_path, monkeypatch):
    from tesra.data.structure import Data

    source = tmp_path / "in.docx"
    source.write_bytes(docx(w_paragraph("One")))

    def units():
        yield ("docx:body:p/0", Data(source="One", target="Eins"))
        yield ("docx:body:p/1", Data(source="Two", target="Zwei"))

    generator = units()
    with pytest.raises(OfficeReinsertionError, match=r"^Office translations exceed max_translation_units \(1\)$"):
        process.reinsert_with_worker(source, tmp_path / "o.docx", "docx", generator, None,
                                     OfficeExportOptions(max_translation_units=1))
    assert generator.gi_frame is None  # closed
    with pytest.raises(OfficeReinsertionError, match="^max_translation_bytes must be at least 1$"):
        process.reinsert_with_worker(source, tmp_path / "o.docx", "docx", units(), None,
                                     OfficeExportOptions(max_translation_bytes=0))
    monkeypatch.setenv("TESRA_STANDIN_MODE", "no-result")
    with pytest.raises(OfficeProtocolError, match="without a result frame"):
        process.reinsert_with_worker(source, tmp_path / "o.docx", "docx", {}, None,
                                     OfficeExportOptions())


def test_idle_timeout_ends_the_worker(runtime_package, monkeypatch):
    monkeypatch.setenv("TESRA_STANDIN_MODE", "slow")
    with pytest.raises(OfficeTimeoutError, match="^Office worker idle timeout$"):
        import_docx(docx(w_paragraph("One")), progress=False,
                    options=OfficeImportOptions(idle_timeout_seconds=0.3, startup_timeout_seconds=60.0))
    assert all(child.poll() is not None for child in runtime_package.started)


def test_byte_tail():
    tail = process._BoundedByteTail(4)
    tail.append(b"pq")
    tail.append(b"rst")
    assert tail.text() == "qrst"
    tail.append(b"vwxyz")
    assert tail.text() == "wxyz"
    with pytest.raises(ValueError, match="^max_bytes must be positive$"):
        process._BoundedByteTail(0)
    tail = process._BoundedByteTail(2)
    tail.append("é".encode() + b"x")
    assert tail.text() == "\ufffdx"


def test_one_shot_command(tmp_path, monkeypatch):
    monkeypatch.setattr(runtime, "_runtime_package", lambda: None)
    script = write_executable(tmp_path / "worker",
                              "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' e >&2\n"
                              "[ \"$1\" = fail ] && { echo broken >&2; exit 3; }\n"
                              "[ \"$1\" = sleep ] && { echo $$ > \"$2\"; exec sleep 30; }\nexit 0\n")
    monkeypatch.setenv("TESRA_OFFICE_WORKER", str(script))
    result = asyncio.run(process.run_worker_command(("ok",), 10.0))
    assert result.returncode == 0 and result.stderr == "e" * 65536
    with pytest.raises(OfficeWorkerError) as failed:
        asyncio.run(process.run_worker_command(("fail",), 10.0))
    message = str(failed.value)
    assert message.startswith("Office worker exited with status 3: eee") and message.endswith("eebroken\n")
    with pytest.raises(TypeError):
        asyncio.run(process.run_worker_command(["ok"], 10.0))
    with pytest.raises(OfficeTimeoutError, match="^Office worker timed out$"):
        asyncio.run(process.run_worker_command(("sleep", str(tmp_path / "pid1")), 0.5))

    async def cancelled() -> None:
        task = asyncio.ensure_future(process.run_worker_command(("sleep", str(tmp_path / "pid2")), 30.0))
        while not (tmp_path / "pid2").exists() or not (tmp_path / "pid2").read_text():
            await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    pid = int((tmp_path / "pid2").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # a cancelled command leaves no child running


class _Ended:
    """A process, runner and drainer that have nothing left to do."""

    def poll(self):
        return 0

    def finish(self):
        pass

    def close(self):
        pass


@pytest.mark.parametrize("total_left, startup, expected", [
    (10.0, False, (10.0, "total")),
    (30.0, False, (30.0, "total")),
    (31.0, False, (30.0, "idle")),
    (31.0, True, (5.0, "startup")),
])
def test_timeout_windows(total_left, startup, expected):
    now = time.monotonic()
    ended = _Ended()
    session = process._WorkerSession(ended, ended, ended, ("p", ""), os.getpid(),
                                     now + total_left, now + 5.0, 30.0)
    window, label = session._timeout_window(startup=startup)
    assert label == expected[1] and abs(window - expected[0]) < 0.5
    session.startup_deadline = now - 1
    with pytest.raises(OfficeTimeoutError, match="^Office worker startup timeout$"):
        session._timeout_window(startup=True)
    later = now + 100
    session.configure_request(OfficeImportOptions(timeout_seconds=7, idle_timeout_seconds=2), later)
    assert session.total_deadline == later + 7 and session.startup_deadline == now - 1


def test_concurrent_asynchronous_imports_share_the_worker(runtime_package):
    from tesra.office import import_docx_async

    source = docx("".join(w_paragraph(f"P{n}") for n in range(300)))

    async def collect():
        return [unit_id async for unit_id, _ in import_docx_async(source)]

    async def both():
        # Two pool threads take turns advancing both extractions: neither may
        # be refused for having advanced the other one last.
        from concurrent.futures import ThreadPoolExecutor

        asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(2))
        return await asyncio.gather(collect(), collect())

    first, second = asyncio.run(both())
    assert len(first) == len(second) == 300


def test_threads_share_one_worker_that_floods_stderr(runtime_package, monkeypatch):
    from concurrent.futures import ThreadPoolExecutor

    monkeypatch.setenv("TESRA_STANDIN_MODE", "flood")
    sources = [docx(w_paragraph(f"Thread {n}") + w_paragraph("Shared")) for n in range(4)]

    def read(n: int) -> list[str]:
        return [u.source for _ in range(3)
                for u in import_docx(sources[n], progress=False).data.values()]

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(read, range(4)))
    assert results == [[f"Thread {n}", "Shared"] * 3 for n in range(4)]
    assert len(runtime_package.started) == 1


def test_unit_payloads():
    from tesra.data.structure import Data, TargetData, TranslationStatus
    from tesra.office.protocol import data_to_unit_payload, unit_payload_to_data

    unit = Data(source="s", target="A", targets={"de": TargetData(text="B"), "fr": TargetData(text=None)},
                extensions={"k": "v"})
    chosen = {locale: data_to_unit_payload("u", unit, locale)["required"]["target"]
              for locale in ("de", "fr", "it", "", None)}
    assert chosen == {"de": "B", "fr": "", "it": "A", "": "A", None: "A"}
    assert data_to_unit_payload("u", unit)["optional"] == {"target_locale": None, "extensions": {"k": "v"}}
    unit_id, data = unit_payload_to_data({"required": {}, "optional": "ignored"})
    assert (unit_id, data.source, data.target, data.tags, data.status) == (
        "", "", None, None, TranslationStatus.UNKNOWN)
    unit_id, data = unit_payload_to_data({"required": {"unit_id": 7, "source": "x", "target": "",
                                                       "status": "approved"},
                                          "optional": {"extensions": {"n": 1}}})
    assert (unit_id, data.target, data.status, data.extensions) == ("7", "", TranslationStatus.APPROVED, {"n": "1"})
    assert data.tags.source_parts[0].value == "x"
    with pytest.raises(OfficeProtocolError, match="^Office unit payload is missing required fields$"):
        unit_payload_to_data({"required": []})
    with pytest.raises(ValueError):
        unit_payload_to_data({"required": {"status": "done"}})


def test_worker_regeneration_over_a_changed_original(runtime_package, tmp_path):
    from tesra.office import MissingTranslationPolicy, OfficeWorkerError

    document = import_docx(docx(w_paragraph("One") + w_paragraph("Two")), progress=False)
    for unit in document.data.values():
        unit.target = unit.source + "!"
    original = tmp_path / "in.docx"
    original.write_bytes(docx(w_paragraph("New") + w_paragraph("One") + w_paragraph("Two")))
    result = export_docx(document, tmp_path / "out.docx", source_docx=original)
    assert [(w.code, w.unit_id) for w in result.warnings if w.code != "standin"] == [
        ("office.source_changed", "docx:body:p/0"), ("office.source_changed", "docx:body:p/1")]
    options = OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.ERROR)
    with pytest.raises(OfficeWorkerError) as caught:
        export_docx(document, tmp_path / "e.docx", source_docx=original, options=options)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == (f"{str(original)!r} written as {str(tmp_path / 'e.docx')!r}: Source text "
                                 "of docx:body:p/0 differs from the original document; its translation was "
                                 "not written")


def test_worker_regeneration_tells_paragraphs_written_in_their_first_runs_formatting(runtime_package, tmp_path):
    source = docx('<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Bold </w:t></w:r><w:r><w:t>plain</w:t></w:r></w:p>')
    document = import_docx(source, progress=False)
    for unit in document.data.values():
        unit.target = "Fett normal"
    result = export_docx(document, tmp_path / "out.docx", source_docx=source)
    assert "standin" in [w.code for w in result.warnings]  # written by the worker
    assert [w.message for w in result.warnings if w.code == "office.formatting_flattened"] == [
        f"{str(tmp_path / 'out.docx')!r}: 1 paragraph(s) whose runs differ in formatting were written "
        "in the formatting of their first run"]
