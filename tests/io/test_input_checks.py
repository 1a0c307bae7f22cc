"""Inputs that are no regular file are refused at once, naming the file.

A reader that opened a FIFO before checking it would wait for a writer that
never comes; every read below runs on a thread with a deadline, and a read
still waiting is released by opening the FIFO's write end, so a regression
fails instead of hanging the suite.
"""

from __future__ import annotations

import asyncio
import errno
import os
import threading

import pytest

import tesra
from tesra.data.structure import BaseStructure, Data

DEADLINE_SECONDS = 20


def _document() -> BaseStructure:
    return BaseStructure(source_locale="en", target_locale="de", data={"a": Data(source="x", target="y")})


ROUTES = {
    "parse.tmx": lambda path, out: tesra.parse.tmx(path),
    "stream.tmx": lambda path, out: list(tesra.stream.tmx(path).items),
    "parse.xliff": lambda path, out: tesra.parse.xliff(path),
    "stream.xliff": lambda path, out: list(tesra.stream.xliff(path).items),
    "parse.json_i18n": lambda path, out: tesra.parse.json_i18n(path),
    "stream.json_i18n": lambda path, out: list(tesra.stream.json_i18n(path).items),
    "parse.file": lambda path, out: tesra.parse.file(path),
    "stream.file": lambda path, out: list(tesra.stream.file(path).items),
    "regen.json_i18n": lambda path, out: tesra.parse.write.regen.json_i18n(_document(), path, out),
    "stream.write_jsonl": lambda path, out: tesra.stream.write_jsonl(path, out),
    "convert.tmx_to_json": lambda path, out: tesra.convert.tmx_to_json(path, out),
    "async convert.tmx_to_json": lambda path, out: asyncio.run(tesra.quick_parse.async_.tmx_to_json(path, out)),
    "convert.tmx_to_csv": lambda path, out: tesra.convert.tmx_to_csv(path, out),
    "convert.tmx_to_tmx": lambda path, out: tesra.convert.tmx_to_tmx(path, out),
    "convert.tmx_to_xliff": lambda path, out: tesra.convert.tmx_to_xliff(path, out),
    "convert.csv_to_xliff": lambda path, out: tesra.convert.csv_to_xliff(path, out, progress=False),
    "convert.xlsx_to_xliff": lambda path, out: tesra.convert.xlsx_to_xliff(path, out, progress=False),
    "convert.xliff_from_json": lambda path, out: tesra.convert.xliff_from_json(path, out),
}


def _release(path: str) -> None:
    """Wake a reader blocked on the FIFO at ``path`` (its write end opened and closed)."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


def _run_with_deadline(call, path: str) -> BaseException | None:
    outcome: list[BaseException | None] = []

    def run() -> None:
        try:
            call()
            outcome.append(None)
        except BaseException as exc:  # handed to the test thread
            outcome.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(DEADLINE_SECONDS)
    if thread.is_alive():
        _release(path)
        thread.join(DEADLINE_SECONDS)
        pytest.fail(f"the read of {path} waited on its input")
    return outcome[0]


def _fifo(tmp_path, name: str = "pipe.json") -> str:
    path = str(tmp_path / name)
    os.mkfifo(path)
    return path


def _directory(tmp_path) -> str:
    path = str(tmp_path / "folder.json")
    os.mkdir(path)
    return path


INPUTS = {
    "fifo": _fifo,
    # A suffix that leaves the format to the content, which detection would
    # call undetectable.
    "fifo.tmx": lambda tmp_path: _fifo(tmp_path, "pipe.tmx"),
    "directory": _directory,
    "device": lambda tmp_path: os.devnull,
    # No suffix that names a format: detection would call it undetectable.
    "missing": lambda tmp_path: str(tmp_path / "missing.dat"),
}


@pytest.mark.parametrize("kind", sorted(INPUTS))
@pytest.mark.parametrize("route", sorted(ROUTES))
def test_inputs_that_are_no_regular_file_are_refused_at_once(tmp_path, route, kind):
    path = INPUTS[kind](tmp_path)
    out = str(tmp_path / "out.json")
    error = _run_with_deadline(lambda: ROUTES[route](path, out), path)
    assert isinstance(error, OSError), repr(error)
    assert error.filename == path or path in str(error)
    if kind == "missing":
        assert error.errno == errno.ENOENT
    elif kind != "directory":
        assert error.errno == errno.EINVAL
    assert not os.path.exists(out)
