"""What a PO writer writes, the PO readers read: a string longer than the
readers' line limit goes on in continuation lines on every writing road
(a whole document, a stream, async, a regeneration, the engine's XLIFF
conversion), and an entry past the readers' other bounds is refused,
naming the file and the unit."""

from __future__ import annotations

import asyncio

import pytest

import tesra
from tesra import parse
from tesra.data.structure import BaseStructure, Comment, Data, StreamingStructure
from tesra.parsers.interchange import convert_native_path

from .catalogue_check import msgfmt_check

LINE_LIMIT = 1048576
# No space to fold at, characters of two bytes, escapes at a cut and an octal one.
LONG = "\u00e9" * 300_001 + '\\"q\n' + "x" * 700_000 + "\x01\x7f" + "y" * 80_000


def _document(unit: Data) -> BaseStructure:
    return BaseStructure(source_locale="en", target_locale="fr", data={"u1": unit, "u2": Data(source="b", target="c")})


def _streamed(unit: Data) -> StreamingStructure:
    return StreamingStructure(source_locale="en", target_locale="fr", items=iter(_document(unit).data.items()))


def _write_whole(unit, path):
    tesra.write.po(_document(unit), str(path))


def _write_streamed(unit, path):
    tesra.write.po(_streamed(unit), str(path))


def _write_async(unit, path):
    asyncio.run(tesra.async_.write.po(_document(unit), str(path)))


def _regen(streamed):
    def write(unit, path):
        original = path.with_suffix(".orig.po")
        original.write_text('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                            'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr "c"\n', encoding="utf-8")
        document = parse.file(str(original))
        for value in document.data.values():
            if value.source == "a":
                value.target, value.comments = unit.target, unit.comments
        if streamed:
            document = StreamingStructure(source_locale="en", target_locale="fr", items=iter(document.data.items()))
        tesra.parse.write.regen.po(document, str(original), str(path))
    return write


def _convert_xliff(unit, path):
    notes = "".join(f"<note>{comment.context}</note>" for comment in unit.comments)
    target = unit.target.replace("&", "&amp;").replace("<", "&lt;").replace("\x01", "").replace("\x7f", "")
    unit.target = target.replace("&amp;", "&").replace("&lt;", "<")  # what the file holds
    source = path.with_suffix(".xlf")
    source.write_text('<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
                      '<file original="f" source-language="en" target-language="fr" datatype="po"><body>'
                      f'<trans-unit id="u1"><source>a</source><target>{target}</target>{notes}</trans-unit>'
                      "</body></file></xliff>", encoding="utf-8")
    convert_native_path(str(source), str(path), "xliff", "po")


ROADS = {
    "whole": _write_whole, "streamed": _write_streamed, "async": _write_async,
    "regen whole": _regen(False), "regen streamed": _regen(True), "xliff conversion": _convert_xliff,
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_translation_past_the_line_limit_is_written_in_lines_the_readers_take(road, tmp_path):
    unit = Data(source="a", target=LONG)
    path = tmp_path / "out.po"
    ROADS[road](unit, path)
    assert max(len(line.rstrip(b"\n")) for line in path.read_bytes().splitlines()) <= LINE_LIMIT
    msgfmt_check(path)
    for read in (parse.file, lambda p: tesra.Tesra.parse(p).document):
        (target,) = [value.target for value in read(str(path)).data.values() if value.source == "a"]
        assert target == unit.target


@pytest.mark.parametrize("road", ["whole", "streamed", "async", "xliff conversion"])
@pytest.mark.parametrize(
    "comment,problem",
    [
        ("line\n" * 70_000, "PO entry of 700.. lines exceeds the 65536-line limit"),
        ("c" * 1_100_000, "PO line of 110.... bytes exceeds the 1048576-byte line limit"),
    ],
    ids=["lines", "line"],
)
def test_an_entry_past_the_readers_bounds_is_refused_naming_file_and_unit(road, comment, problem, tmp_path):
    path = tmp_path / "out.po"
    with pytest.raises(ValueError, match=problem) as refused:
        ROADS[road](Data(source="a", target="b", comments=[Comment(context=comment)]), path)
    told = str(refused.value)
    assert "unit 'u1'" in told and ("out.po" in told or road == "xliff conversion" and "out.xlf" in told)
    assert not path.exists()


@pytest.mark.parametrize("road", ["regen whole", "regen streamed"])
def test_a_regenerated_translation_past_the_readers_bounds_is_refused(road, tmp_path):
    # The unit is the original's, whose id is its msgid.
    with pytest.raises(ValueError, match="out.po', unit 'a': PO entry of 70001 lines exceeds the 65536-line limit"):
        ROADS[road](Data(source="a", target="line\n" * 70_000), tmp_path / "out.po")
    assert not (tmp_path / "out.po").exists()


def test_a_header_past_the_readers_bounds_is_refused_naming_the_file(tmp_path):
    source = tmp_path / "in.xlf"
    comments = "line\n" * 70_000
    source.write_text('<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
                      '<file original="f" source-language="en" target-language="fr" datatype="po"><header>'
                      f'<prop-group><prop prop-type="x-po-header-translator-comments">{comments}</prop></prop-group>'
                      '</header><body><trans-unit id="u1"><source>a</source><target>b</target></trans-unit>'
                      "</body></file></xliff>", encoding="utf-8")
    with pytest.raises(ValueError, match=r"in.xlf': PO entry of 7000. lines exceeds the 65536-line limit"):
        convert_native_path(str(source), str(tmp_path / "out.po"), "xliff", "po")
    assert not (tmp_path / "out.po").exists()
