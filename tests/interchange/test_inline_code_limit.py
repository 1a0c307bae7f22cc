"""A TMX or XLIFF segment holds at most 4096 inline codes, counted as the
codes the readers make of it (a container counts two, what a single code
holds counts none), on every road, and refused at the first code past the
bound: whatever follows it in the file is never read. A unit is bounded too:
in its markup, and (XLIFF 2) in the copies of its notes that its segments
carry."""

from __future__ import annotations

import asyncio

import pytest

import tesra
from tesra import parse, stream
from tesra.data.tag_types import MAX_INLINE_CODES

TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext"'
            ' segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/><body>\n')
XLIFF12_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:'
                'document:1.2"><file original="a" source-language="en" target-language="fr" datatype="plaintext">'
                '<body>\n')
XLIFF2_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:'
               'document:2.0" srcLang="en" trgLang="fr"><file id="f">\n')
# What follows the codes of a refused segment: malformed, so a reader that
# went on past the first code over the bound would report it instead.
BROKEN = "</wrong>"


def tmx(segment: str, tail: str | None = None) -> str:
    unit = f'<tu tuid="u1"><tuv xml:lang="en"><seg>{segment}'
    if tail is not None:
        return TMX_HEAD + unit + tail
    return TMX_HEAD + unit + '</seg></tuv><tuv xml:lang="fr"><seg>b</seg></tuv></tu>\n</body></tmx>\n'


def xliff12(segment: str, tail: str | None = None) -> str:
    unit = f'<trans-unit id="u1"><source>{segment}'
    if tail is not None:
        return XLIFF12_HEAD + unit + tail
    return XLIFF12_HEAD + unit + "</source><target>b</target></trans-unit>\n</body></file></xliff>\n"


def xliff2(segment: str, tail: str | None = None) -> str:
    unit = f'<unit id="u1"><segment><source>{segment}'
    if tail is not None:
        return XLIFF2_HEAD + unit + tail
    return XLIFF2_HEAD + unit + "</source><target>b</target></segment></unit>\n</file></xliff>\n"


# (file maker, suffix, single code, container, content that is no code)
FORMATS = {
    "tmx": (tmx, "tmx", "<ph/>", "<hi>x</hi>", "<ph>x<sub>s</sub><sub/></ph>"),
    "xliff-1.2": (xliff12, "xlf", '<x id="1"/>', '<g id="1">x</g>', '<ph id="1">x<sub>s</sub><sub/></ph>'),
    "xliff-2": (xliff2, "xlf", '<ph id="1"/>', '<pc id="1">x</pc>', '<ph id="1">x<sub>s</sub></ph>'),
}
# Kinds decided by content: an XLIFF element of another namespace holding
# text is a container, an empty one a single code.
FOREIGN = '<f:ph xmlns:f="urn:f">x</f:ph>'
FOREIGN_EMPTY = '<f:ph xmlns:f="urn:f"/>'


def codes(single: str, container: str, count: int) -> str:
    """Markup of exactly ``count`` codes: containers, then single codes."""
    return container * (count // 2 - 1) + single * (count - 2 * (count // 2 - 1))


def _read_async(path):
    async def collect():
        return [pair async for pair in parse.async_.file(path)]

    return asyncio.run(collect())


def _regen(path, tmp_path):
    document = parse.file(str(path)) if path.suffix != ".tmx" else parse.tmx(str(path))
    regen = parse.write.regen.tmx if path.suffix == ".tmx" else parse.write.regen.xliff
    return regen(document, str(path), str(tmp_path / f"out{path.suffix}"))


ROADS = {
    "parse.format": lambda path, _: (parse.tmx if path.suffix == ".tmx" else parse.xliff)(str(path)),
    "parse.file": lambda path, _: parse.file(str(path)),
    "parse.native": lambda path, _: (parse.tmx if path.suffix == ".tmx" else parse.xliff)(str(path), progress=False),
    "stream.format": lambda path, _: list((stream.tmx if path.suffix == ".tmx" else stream.xliff)(str(path)).items),
    "stream.file": lambda path, _: list(stream.file(str(path)).items),
    "Tesra.parse": lambda path, _: tesra.Tesra.parse(str(path)),
    "async": lambda path, _: _read_async(str(path)),
    "write.tmx of a stream": lambda path, tmp_path: tesra.write.tmx(stream.file(str(path)), str(tmp_path / "o.tmx")),
    "write.xliff of a stream": lambda path, tmp_path: tesra.write.xliff(stream.file(str(path)),
                                                                         str(tmp_path / "o.xlf")),
}
TMX_ROADS = {
    "tmx_parallel": lambda path, _: parse.tmx_parallel(str(path)),
    "convert.tmx_to_xliff": lambda path, tmp_path: tesra.convert.tmx_to_xliff(str(path), str(tmp_path / "o.xlf")),
    "convert.tmx_to_tmx": lambda path, tmp_path: tesra.convert.tmx_to_tmx(str(path), str(tmp_path / "o.tmx")),
    "convert.tmx_to_csv": lambda path, tmp_path: tesra.convert.tmx_to_csv(str(path), str(tmp_path / "o.csv")),
    "convert.tmx_to_json": lambda path, tmp_path: tesra.convert.tmx_to_json(str(path), str(tmp_path / "o.jsonl")),
}


def road_cases():
    for fmt in FORMATS:
        for road in [*ROADS, *(TMX_ROADS if fmt == "tmx" else ())]:
            yield pytest.param(fmt, road, id=f"{fmt}-{road}")


def _run(road, path, tmp_path):
    return {**ROADS, **TMX_ROADS}[road](path, tmp_path)


@pytest.mark.parametrize("fmt, road", list(road_cases()))
def test_a_segment_past_the_bound_is_refused_at_its_first_code_over_it(write, tmp_path, fmt, road):
    make, suffix, single, container, _ = FORMATS[fmt]
    path = write(f"codes.{suffix}", make(codes(single, container, MAX_INLINE_CODES + 1), tail=BROKEN))
    with pytest.raises(ValueError) as info:
        _run(road, path, tmp_path)
    assert type(info.value) is ValueError
    assert str(info.value) == f"{str(path)!r}: a segment of unit 'u1' holds more than 4096 inline codes"
    assert not (tmp_path / "o.xlf").exists() and not (tmp_path / "o.tmx").exists()


@pytest.mark.parametrize("fmt", FORMATS)
def test_regeneration_over_such_an_original_is_refused(write, tmp_path, fmt):
    make, suffix, single, container, _ = FORMATS[fmt]
    path = write(f"codes.{suffix}", make(codes(single, container, MAX_INLINE_CODES + 1)))
    with pytest.raises(ValueError, match="holds more than 4096 inline codes"):
        _regen(path, tmp_path)
    assert not (tmp_path / f"out.{suffix}").exists()


def _source_codes(path):
    (unit,) = parse.file(str(path), runtime_placeholders=False, inline_placeholders=False).data.values()
    return len(unit.tags.source_tag_map)


SHAPES = ["single codes", "containers", "codes holding markup"]


@pytest.mark.parametrize(
    "fmt, shape",
    [(fmt, shape) for fmt in FORMATS for shape in SHAPES]
    + [("xliff-1.2", "other namespace"), ("xliff-2", "other namespace"), ("tmx", "a segment not read")],
)
def test_the_bound_counts_the_codes_the_readers_make(write, fmt, shape):
    """Exactly 4096 codes read, as many as the reader makes; one more is
    refused."""
    make, suffix, single, container, holder = FORMATS[fmt]
    body, last = {
        "single codes": (single * (MAX_INLINE_CODES - 2), container),
        "containers": (container * (MAX_INLINE_CODES // 2 - 1), single * 2),
        "codes holding markup": (holder * (MAX_INLINE_CODES - 2) + "t", container),
        "other namespace": (FOREIGN * (MAX_INLINE_CODES // 2 - 2) + FOREIGN_EMPTY * 2, container),
        "a segment not read": (single * (MAX_INLINE_CODES - 2), container),
    }[shape]
    if shape == "a segment not read":
        # A second segment of a variant: never read, still bounded.
        text = make("a").replace("<seg>b</seg></tuv>", f"<seg>b</seg><seg>{body + last}</seg></tuv>")
        accepted = write("ok.tmx", text)
        refused = write("over.tmx", text.replace(body + last, body + last + single))
        assert parse.file(str(accepted)).data["u1"].source == "a"
    else:
        accepted = write(f"ok.{suffix}", make(body + last))
        refused = write(f"over.{suffix}", make(body + last + single))
        assert _source_codes(accepted) == MAX_INLINE_CODES
    with pytest.raises(ValueError, match="holds more than 4096 inline codes"):
        parse.file(str(refused))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("road", ["parse.file", "stream.file", "write.xliff of a stream"])
def test_a_unit_of_too_much_markup_is_refused_where_it_passes_the_bound(write, tmp_path, fmt, road):
    """Markup that is no inline code (here, held by one) is bounded per unit."""
    make, suffix, single, _, _ = FORMATS[fmt]
    holder = single.replace("/>", ">")
    path = write(f"markup.{suffix}", make(holder + "<sub/>" * 65536, tail=BROKEN))
    with pytest.raises(ValueError) as info:
        _run(road, path, tmp_path)
    assert str(info.value) == (f"{str(path)!r}: unit 'u1' holds more than 65536 elements, comments and"
                               " processing instructions")


def _notes_unit(notes: int, segments: int, note: str = "n", tail: str | None = None) -> str:
    unit = '<unit id="u1"><notes>' + f"<note>{note}</note>" * notes + "</notes>"
    unit += '<segment id="s"><source>a</source></segment>' * segments
    return XLIFF2_HEAD + unit + (tail if tail is not None else "</unit>\n</file></xliff>\n")


NOTE_ROADS = [*ROADS, "write.po of a stream"]
NOTES_PAST = "unit 'u1' has notes that, copied into each of its segments, come to more than"


@pytest.mark.parametrize("road", NOTE_ROADS)
def test_an_xliff2_units_notes_are_copied_into_its_segments_within_a_bound(write, tmp_path, road):
    """Every segment of a unit carries the unit's notes: 256 notes in 256
    segments read, one segment more is refused where it starts, before its
    copies are made."""
    run = {**ROADS, "write.po of a stream": lambda path, tmp: tesra.write.po(stream.file(str(path)),
                                                                              str(tmp / "o.po"))}[road]
    run(write("ok.xlf", _notes_unit(256, 256)), tmp_path)
    path = write("notes.xlf", _notes_unit(256, 257, tail=BROKEN))
    refused = tmp_path / "refused"
    refused.mkdir()
    with pytest.raises(ValueError) as info:
        run(path, refused)
    assert type(info.value) is ValueError
    assert str(info.value) == f"{str(path)!r}: {NOTES_PAST} 65536 notes"
    assert list(refused.iterdir()) == []


@pytest.mark.parametrize("road", ["parse.file", "stream.file"])
def test_the_bytes_of_the_copied_notes_are_bounded_too(write, tmp_path, road):
    half = "n" * (32 << 20)
    path = write("large.xlf", _notes_unit(1, 3, note=half, tail=BROKEN))
    with pytest.raises(ValueError) as info:
        ROADS[road](path, tmp_path)
    assert str(info.value) == f"{str(path)!r}: {NOTES_PAST} 67108864 bytes"


def test_a_unit_of_several_notes_and_segments_gives_each_segment_its_notes(write, tmp_path):
    notes = "<note>first</note><note category=\"x\"> second </note><note/><note>third</note>"
    path = write("notes.xlf", XLIFF2_HEAD + f'<unit id="u1"><notes>{notes}</notes>'
                 '<segment id="s1"><source>a</source></segment><segment id="s2"><source>b</source>'
                 '<target>B</target></segment><segment><source>c</source></segment></unit>\n</file></xliff>\n')
    units = parse.file(str(path)).data
    assert list(units) == ["u1:s1", "u1:s2", "u1"]
    for unit in units.values():
        assert [c.context for c in unit.comments] == ["first", "second", "third"]
    tesra.write.tmx(stream.file(str(path)), str(tmp_path / "o.tmx"))
    assert (tmp_path / "o.tmx").read_text().count("<note>") == 9


@pytest.mark.parametrize("shape", ["notes", "bytes"])
def test_regeneration_over_an_original_past_the_note_bound_is_refused(write, tmp_path, shape):
    document = parse.file(str(write("ok.xlf", _notes_unit(1, 1))))
    original = _notes_unit(256, 257) if shape == "notes" else _notes_unit(1, 3, note="n" * (32 << 20))
    path = write("original.xlf", original)
    with pytest.raises(ValueError, match=NOTES_PAST):
        parse.write.regen.xliff(document, str(path), str(tmp_path / "out.xlf"))
    assert not (tmp_path / "out.xlf").exists()


SHARED_NOTE_ROADS = {
    "parse.xliff": lambda path: parse.xliff(str(path)).data.items(),
    "parse.file": lambda path: parse.file(str(path)).data.items(),
    "stream.xliff": lambda path: list(stream.xliff(str(path)).items),
    "async": lambda path: _read_async(str(path)),
}


@pytest.mark.parametrize("road", SHARED_NOTE_ROADS)
def test_a_units_notes_are_one_str_in_all_its_segments(write, road):
    """Each segment shows its unit's notes, yet a note costs its bytes once:
    its str is the same object in every segment (each segment's comments
    list is still its own)."""
    notes = "".join(f"<note>note {i} {'of some length ' * 8}</note>" for i in range(3))
    path = write("notes.xlf", _notes_unit(0, 0, tail=f"<notes>{notes}</notes>"
                 + "".join(f'<segment id="s{i}"><source>a</source></segment>' for i in range(40)) + '</unit><unit id="u2">'
                 + '<notes><note>another unit, another note of some length</note></notes>'
                 + '<segment><source>b</source></segment></unit>\n</file></xliff>\n'))
    units = dict(SHARED_NOTE_ROADS[road](path))
    segments = [unit for unit_id, unit in units.items() if unit_id.startswith("u1")]
    assert len(segments) == 40
    first = segments[0].comments
    assert [c.context for c in first] == [f"note {i} {'of some length ' * 8}".strip() for i in range(3)]
    for unit in segments:
        assert [c.context for c in unit.comments] == [c.context for c in first]
    # A stream's first unit makes its placeholder projector, which builds
    # that unit again: it and the units built by the reader share a str each.
    for i in range(3):
        strs = {id(unit.comments[i].context) for unit in segments}
        assert len(strs) == (1 if road.startswith("parse") else 2)
    assert len({id(unit.comments) for unit in segments}) == 40
    segments[1].comments.append(segments[1].comments[0])
    assert len(segments[2].comments) == 3
    assert [c.context for c in units["u2"].comments] == ["another unit, another note of some length"]


# How much the peak memory of a fresh process grows as the writer named by
# its third argument writes a stream of its first argument to its second.
PEAK_SCRIPT = """
import sys, tesra
from tesra import stream
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = peak()
getattr(tesra.write, sys.argv[3])(stream.file(sys.argv[1]), sys.argv[2])
print(peak() - before)
"""


def test_a_stream_of_many_noted_segments_written_to_tmx_holds_no_copies_of_the_notes(write, tmp_path):
    """The output repeats a unit's note in each of its segments (64 MB
    here): what the write holds does not grow with those copies."""
    note = "n" * 32_000
    unit = (f'<unit id="u{{}}"><notes><note>{note}</note></notes>'
            + "".join(f'<segment id="s{i}"><source>a</source></segment>' for i in range(1000)) + "</unit>")
    path = write("notes.xlf", XLIFF2_HEAD + "".join(unit.format(i) for i in range(2)) + "\n</file></xliff>\n")
    import subprocess
    import sys

    out = tmp_path / "o.tmx"
    grown = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path), str(out), "tmx"], check=True,
                           capture_output=True, text=True).stdout
    assert out.stat().st_size > 64_000_000
    assert int(grown) < 32 * 1024, f"the write grew by {int(grown) // 1024} MiB"
