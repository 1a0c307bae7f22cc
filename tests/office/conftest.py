"""The stand-in worker installed as the office runtime package, for the worker client's tests."""

from __future__ import annotations

import hashlib
import json
import os
import stat
import sys
import types
from pathlib import Path

import pytest

from tesra.office import process

STANDIN = Path(__file__).with_name("standin_worker.py")


def write_executable(path: Path, script: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


class RuntimeFolder(type(Path())):
    """The runtime package's folder, with the worker processes started meanwhile."""

    started: list


@pytest.fixture
def runtime_package(tmp_path, monkeypatch):
    """A runtime package whose executable is the stand-in worker; returns its folder.

    ``runtime.json`` names the executable's SHA-256. Tests may rewrite it.
    """
    folder = RuntimeFolder(tmp_path / "tesra_office_runtime")
    executable = write_executable(
        folder / "bin" / "tesra-office",
        f"#!/bin/sh\nexec {sys.executable} {STANDIN} \"$@\"\n",
    )
    (folder / "__init__.py").write_text("")
    (folder / "runtime.json").write_text(json.dumps({
        "worker_version": "standin-1", "protocol_major": 1, "protocol_minor": 0,
        "openxml_sdk_version": "none",
        "sha256": hashlib.sha256(executable.read_bytes()).hexdigest(),
    }))
    module = types.ModuleType("tesra_office_runtime")
    module.__file__ = str(folder / "__init__.py")
    module.executable_path = lambda: executable
    monkeypatch.setitem(sys.modules, "tesra_office_runtime", module)
    monkeypatch.delenv("TESRA_OFFICE_WORKER", raising=False)
    monkeypatch.delenv("TESRA_OFFICE_BACKEND", raising=False)
    monkeypatch.delenv("TESRA_STANDIN_MODE", raising=False)
    started: list = []
    popen = process.subprocess.Popen

    def recording_popen(*args, **kwargs):
        child = popen(*args, **kwargs)
        started.append(child)
        return child

    monkeypatch.setattr(process.subprocess, "Popen", recording_popen)
    folder.started = started  # type: ignore[attr-defined]
    yield folder
    process._shutdown_worker()
    for child in started:
        if child.poll() is None:
            child.kill()
            child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            if stream is not None:
                stream.close()


@pytest.fixture(autouse=True)
def no_leftover_worker():
    yield
    assert process._PERSISTENT_WORKER is None or process._PERSISTENT_WORKER.process.poll() is None
