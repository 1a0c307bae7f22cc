"""A streamed document goes to one writer: a second write or regeneration of
the same stream is refused, never written as an empty or untranslated file."""

from __future__ import annotations

import asyncio

import pytest

import tesra.exporters as exporters
from tesra import stream
from tesra.parse import write

PO = 'msgid ""\nmsgstr "Language: fr\\n"\n\nmsgid "a"\nmsgstr "b"\n'


def _async(function):
    return lambda *args: asyncio.run(function(*args))


WRITERS = [
    pytest.param(lambda s, src, out: write.po(s, out), id="write.po"),
    pytest.param(lambda s, src, out: write.tmx(s, out), id="write.tmx"),
    pytest.param(lambda s, src, out: write.csv(s, out), id="write.csv"),
    pytest.param(lambda s, src, out: exporters.write.xliff(s, out), id="exporters.write.xliff"),
    pytest.param(lambda s, src, out: write.regen.po(s, src, out), id="regen.po"),
    pytest.param(lambda s, src, out: _async(write.async_.po)(s, out), id="async.po"),
    pytest.param(lambda s, src, out: _async(write.regen.po_async)(s, src, out), id="regen.po_async"),
]


@pytest.mark.parametrize("writer", WRITERS)
def test_a_second_writer_of_one_stream_is_refused(tmp_path, writer):
    source = tmp_path / "in.po"
    source.write_text(PO, encoding="utf-8")
    document = stream.po(str(source))
    writer(document, str(source), str(tmp_path / "first"))
    with pytest.raises(RuntimeError, match="only once"):
        writer(document, str(source), str(tmp_path / "second"))
    assert not (tmp_path / "second").exists()


def test_a_writer_refused_on_its_options_leaves_the_stream_for_the_next(tmp_path):
    source = tmp_path / "in.po"
    source.write_text(PO, encoding="utf-8")
    document = stream.po(str(source))
    with pytest.raises(TypeError):
        write.po(document, str(tmp_path / "x.po"), resolve_placeholders="yes")
    write.po(document, str(tmp_path / "out.po"))
    assert 'msgstr "b"' in (tmp_path / "out.po").read_text(encoding="utf-8")
