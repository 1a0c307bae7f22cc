"""The TMX functions of the public parse and stream modules, and dispatch."""

import asyncio

import pytest

from tesra import importers, parse, stream
from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.parsers.tmx.models import TmxParseMode
from tesra.parsers.tmx.parallel import TmxParallelOptions

BODY = (
    '<tu tuid="a"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv></tu>'
    '<tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv></tu>'
)


def _ids(items):
    return [unit_id for unit_id, _ in items]


def test_blocking_and_streamed_reads(write_tmx):
    path = write_tmx(BODY)
    for document in (
        parse.tmx(path, progress=False),
        parse.tmx(path, "en", "de", "web", TmxParseMode.TEXT),
        parse.tmx_parallel(path, options=TmxParallelOptions(workers=2)),
        parse.file(path),
        importers.import_file(path),
    ):
        assert type(document) is BaseStructure and list(document.data) == ["a", "b"]
    assert parse.tmx(path, domain="web").data["a"].extensions["domain"] == "web"
    for document in (stream.tmx(path), stream.tmx_parallel(path), stream.file(path)):
        assert type(document) is StreamingStructure and _ids(document.items) == ["a", "b"]


def test_asynchronous_reads(write_tmx):
    path = write_tmx(BODY)

    async def run():
        units = [unit_id async for unit_id, _ in parse.async_.tmx(path)]
        streamed = [unit_id async for unit_id, _ in stream.async_.tmx(path)]
        batches = [_ids(batch) async for batch in stream.async_.tmx_batches(path, batch_size=1)]
        return units, streamed, batches

    assert asyncio.run(run()) == (["a", "b"], ["a", "b"], [["a"], ["b"]])


def test_argument_kinds_are_checked_first(tmp_path):
    missing = str(tmp_path / "missing.tmx")
    for call in (
        lambda: parse.tmx(missing, mode="full"),
        lambda: parse.tmx(missing, progress=1),
        lambda: parse.tmx_parallel(missing, options={"workers": 2}),
        lambda: stream.tmx(missing, include_tags=1),
        lambda: stream.async_.tmx_batches(missing, None, None, None, TmxParseMode.FULL),
    ):
        with pytest.raises(TypeError):
            call()


def test_root_check_at_the_call(tmp_path):
    other = tmp_path / "a.xlf"
    other.write_text("<xliff/>")
    with pytest.raises(ValueError, match="Expected TMX XML root"):
        parse.async_.tmx(str(other))
    with pytest.raises(ValueError, match="Expected TMX XML root"):
        stream.async_.tmx_batches(str(other))
