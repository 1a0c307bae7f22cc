"""A stream written as TMX, XLIFF or PO gives the same bytes blocking and
awaited (a PO stream with its catalogue's data), and a cancel arriving
while the engine writes leaves the target as it was and no temporary."""

from __future__ import annotations

import asyncio
import threading
import time
from pathlib import Path

import pytest

import tesra
import tesra.exporters
from tesra.exporters._native_layout import source_export
from tesra.io import atomic
from tesra.io.atomic import AsyncExportCancelled

from ..po.test_po_native import CATALOGUE

SUFFIX = {"tmx": ".tmx", "xliff": ".xlf", "po": ".po"}


def catalogue(entries: int) -> str:
    head = ('msgid ""\nmsgstr ""\n"Language: de\\n"\n'
            '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n')
    body = "".join(
        f'#: src/a.c:{n}\n#, c-format\nmsgctxt "c{n}"\nmsgid "%d file {n}"\nmsgid_plural "%d files {n}"\n'
        f'msgstr[0] "%d Datei {n}"\nmsgstr[1] "%d Dateien {n}"\n\n' if n % 3 == 0 else
        f'#. note {n}\nmsgid "text {n} & <b>"\nmsgstr "Text {n} & <b>"\n\n'
        for n in range(entries)
    )
    return head + body


def tmx(units: int) -> str:
    body = "".join(
        f'<tu tuid="t{n}"><tuv xml:lang="en"><seg>one {n} &amp; two</seg></tuv>'
        f'<tuv xml:lang="de"><seg>eins {n}</seg></tuv></tu>\n' for n in range(units)
    )
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
            'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="en" datatype="plaintext"/>'
            f'<body>\n{body}</body></tmx>\n')


def xliff(units: int) -> str:
    body = "".join(
        f'<trans-unit id="u{n}"><source>one {n} &lt;b&gt;</source><target state="translated">eins {n}</target>'
        f'</trans-unit>\n' for n in range(units)
    )
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
            f'<file original="a.txt" source-language="en" target-language="de" datatype="plaintext"><body>\n{body}'
            '</body></file></xliff>\n')


SOURCES = {
    "po": ("in.po", lambda units: CATALOGUE if units is None else catalogue(units)),
    "tmx": ("in.tmx", lambda units: tmx(3 if units is None else units)),
    "xliff": ("in.xlf", lambda units: xliff(3 if units is None else units)),
}


def put(tmp_path: Path, source: str, units: int | None = None) -> str:
    name, make = SOURCES[source]
    path = tmp_path / name
    path.write_text(make(units), encoding="utf-8")
    return str(path)


def temporaries(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


ROADS = {
    "write": lambda fmt, document, target: getattr(tesra.write, fmt)(document, target),
    "exporters": lambda fmt, document, target: getattr(tesra.exporters, f"export_{fmt}")(document, target),
    "async write": lambda fmt, document, target: asyncio.run(getattr(tesra.async_.write, fmt)(document, target)),
    "async export": lambda fmt, document, target: asyncio.run(getattr(tesra.async_.export, fmt)(document, target)),
    "async exporters": lambda fmt, document, target: asyncio.run(
        getattr(tesra.exporters, f"export_{fmt}_async")(document, target)),
}


@pytest.mark.parametrize("output", ["tmx", "xliff", "po"])
@pytest.mark.parametrize("source", list(SOURCES))
def test_a_stream_gives_the_same_bytes_blocking_and_awaited(tmp_path, source, output):
    path = put(tmp_path, source)
    written = {}
    for road, write in ROADS.items():
        target = tmp_path / f"{road}{SUFFIX[output]}"
        write(output, tesra.stream.file(path), str(target))
        written[road] = target.read_bytes()
    assert {road: data for road, data in written.items() if data != written["write"]} == {}
    if source == "po" and output != "po":
        # The catalogue's data, as the blocking conversion keeps it.
        text = written["write"].decode("utf-8")
        for kept in ("x-po-metadata-json", "x-po-flags", "x-po-msgctxt", "x-po-plural-index"):
            assert kept in text


class CancelAfter:
    """A cancellation that turns set at its ``tests``-th test."""

    def __init__(self, tests: int) -> None:
        self.asked = 0
        self.tests = tests

    def is_set(self) -> bool:
        self.asked += 1
        return self.asked >= self.tests


def po_document(path: str):
    return tesra.parse.po(path, progress=False)


# The engine's routes from a source: a stream's file converted, a document
# read from PO written with its catalogue's data.
ENGINE_ROUTES = [
    ("po", "tmx", tesra.stream.file), ("po", "xliff", tesra.stream.file),
    ("tmx", "xliff", tesra.stream.file), ("xliff", "tmx", tesra.stream.file),
    ("po", "tmx", po_document), ("po", "xliff", po_document),
]


@pytest.mark.parametrize(("source", "output", "read"), ENGINE_ROUTES,
                         ids=[f"{s}-{o}-{r.__name__}" for s, o, r in ENGINE_ROUTES])
def test_the_engine_stops_between_batches_and_leaves_no_file(tmp_path, source, output, read):
    path = put(tmp_path, source, 3000)
    target = tmp_path / f"out{SUFFIX[output]}"
    target.write_bytes(b"old")
    assert source_export(read(path), str(target), output, True, CancelAfter(10 ** 9))
    complete = target.read_bytes()
    asked = CancelAfter(10 ** 9)
    source_export(read(path), str(tmp_path / "again"), output, True, asked)
    assert asked.asked > 3  # tested between batches, not only before and after

    target.write_bytes(b"old")
    token = CancelAfter(3)
    with pytest.raises(AsyncExportCancelled):
        source_export(read(path), str(target), output, True, token)
    assert token.asked == 3
    assert target.read_bytes() == b"old" and temporaries(tmp_path) == []
    # Not set: the same file as the blocking writer's.
    blocking = tmp_path / "blocking" / target.name
    getattr(tesra.write, output)(read(path), str(blocking))
    assert blocking.read_bytes() == complete


@pytest.fixture
def held_once_writing(monkeypatch, tmp_path):
    """Make the cancellation land while the output is written: once its
    temporary exists, the worker's next look at the event waits for the
    cancel (a loaded machine could otherwise let the write commit between
    the temporary being seen and the cancel reaching the worker)."""
    class Held(atomic._WatchedCancellation):
        def is_set(self) -> bool:
            if not threading.Event.is_set(self) and temporaries(tmp_path):
                self.wait(60)
            return super().is_set()

    monkeypatch.setattr(atomic, "_WatchedCancellation", Held)


async def cancel_once_writing(write, directory: Path) -> None:
    """Await ``write``, cancelling it as soon as its temporary appears."""
    task = asyncio.create_task(write)
    deadline = time.monotonic() + 60
    while not temporaries(directory) and not task.done() and time.monotonic() < deadline:
        await asyncio.sleep(0.001)
    assert not task.done(), "the write ended before its temporary was seen"
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("read", [tesra.stream.file, po_document], ids=["stream", "document"])
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_cancelling_the_await_during_the_engines_write_leaves_no_file(tmp_path, held_once_writing, output, read):
    path = put(tmp_path, "po", 150_000)
    document = read(path)
    target = tmp_path / f"out{SUFFIX[output]}"
    target.write_bytes(b"old")
    asyncio.run(cancel_once_writing(getattr(tesra.async_.write, output)(document, str(target)), tmp_path))
    assert target.read_bytes() == b"old" and temporaries(tmp_path) == []


def test_a_check_that_is_not_callable_is_refused(tmp_path):
    from tesra._tesra_native import convert_interchange

    path = put(tmp_path, "po")
    with pytest.raises(TypeError, match="check"):
        convert_interchange(path, str(tmp_path / "out.tmx"), "po", "tmx", check=threading.Event())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po"]
