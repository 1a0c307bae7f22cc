"""A unit larger than the engine's conversion holds back, or longer than a
line of the native text format, is written alike on every road: the
conversion, the whole document, the stream and their async forms give the
same bytes, which read back as the unit."""

from __future__ import annotations

import asyncio

import pytest

import tesra

# No target language in the header: the conversion holds units back until
# one names it, and a large one makes it leave the file to the host, whose
# split spools the stream.
LARGE_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext"'
    ' segtype="sentence" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>\n'
    '<tu tuid="big"><tuv xml:lang="en"><seg>{text}</seg></tuv><tuv xml:lang="fr"><seg>{text}!</seg></tuv></tu>\n'
    '<tu tuid="small"><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="fr"><seg>b</seg></tuv></tu>\n'
    "</body></tmx>\n"
)

def _large(tmp_path, length):
    source = tmp_path / "large.tmx"
    source.write_text(LARGE_TMX.format(text="\u00e9x" * (length // 2)), encoding="utf-8")
    return source


ROADS = {
    "convert": lambda source, out, fmt: getattr(tesra.convert, f"tmx_to_{fmt}")(source, out),
    "async convert": lambda source, out, fmt: asyncio.run(getattr(tesra.async_.convert, f"tmx_to_{fmt}")(source, out)),
    "whole": lambda source, out, fmt: getattr(tesra.write, fmt)(tesra.parse.file(source), out),
    "stream": lambda source, out, fmt: getattr(tesra.write, fmt)(tesra.stream.file(source), out),
    "async stream": lambda source, out, fmt: asyncio.run(getattr(tesra.async_.write, fmt)(tesra.stream.file(source), out)),
}


@pytest.mark.parametrize("fmt", ["xliff", "tmx"])
@pytest.mark.parametrize("length", [1_100_000, 5_000_000], ids=["past a line", "past the held bytes"])
def test_a_large_unit_is_written_alike_on_every_road(tmp_path, fmt, length):
    source = _large(tmp_path, length)
    text = "\u00e9x" * (length // 2)
    written = {}
    for road, write in ROADS.items():
        out = tmp_path / f"{road}.{fmt}"
        write(str(source), str(out), fmt)
        written[road] = out.read_bytes()
    assert len(set(written.values())) == 1, [road for road in written if written[road] != written["whole"]]
    read = tesra.parse.file(str(tmp_path / f"convert.{fmt}"))
    big = read.data["big"]
    assert big.source == text and (big.target or big.targets["fr"].text) == text + "!"


def test_the_native_format_refuses_a_line_past_its_limit_naming_file_and_unit(tmp_path):
    document = tesra.parse.file(str(_large(tmp_path, 1_100_000)))
    with pytest.raises(ValueError, match=r"large.tesra', unit 'big': canonical line is \d+ bytes; maximum is 1048576"):
        tesra.write.tesra(document, str(tmp_path / "large.tesra"))
    assert not (tmp_path / "large.tesra").exists()
