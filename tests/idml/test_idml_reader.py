"""Reading IDML packages: package checks, story order, paragraph numbering and ranges."""

from __future__ import annotations

import io
import re
import os
import zipfile

import pytest

from tesra import importers
from tesra.data.structure import TextPart
from tesra.parsers.idml import IdmlExtractor
from tesra.parsers.idml import extraction
from tesra.parsers.idml.extraction import _BoundedStoryReader, story_name
from tests.idml.conftest import csr, psr, story, write_package

REAL_PACKAGE = "/usr/lib/python3/dist-packages/translate/convert/test.idml"


def units(path) -> list:
    return list(IdmlExtractor(path)._extract())


def test_paragraphs_with_text_are_numbered_per_story_in_entry_name_order(package):
    path = package({
        "u9": story(psr(csr("nine"))),
        "u10": story(psr(csr("  ")) + psr(csr("a")) + psr() + psr(csr("b"))),
    })
    assert [(unit_id, unit.source) for unit_id, unit in units(path)] == [
        ("Story_u10:p0", "a"), ("Story_u10:p1", "b"), ("Story_u9:p0", "nine"),
    ]
    unit = units(path)[0][1]
    assert unit.extensions == {"story": "Stories/Story_u10.xml", "input_format": "idml"} and unit.tags is None


def test_styled_ranges_become_code_pairs_and_keep_their_texts(package):
    path = package({"s": story(
        psr(csr("", "CharacterStyle/Bold"), csr("Hello", "CharacterStyle/Bold"), csr(" there"))
        + psr(csr("x", "CharacterStyle/$ID/[No character style]"), csr(" y "))
        + psr(csr("only", "CharacterStyle/Bold"))
    )})
    (first_id, first), (_, plain), (_, single) = units(path)
    assert first.source == "Hello there"
    parts = [(type(p).__name__, getattr(p, "value", None) or p.ref) for p in first.tags.source_parts]
    assert parts == [("CodePart", "t0"), ("TextPart", "Hello"), ("CodePart", "t1"), ("TextPart", " there")]
    codes = first.tags.source_tag_map
    assert (codes["t0"].type.value, codes["t0"].attributes, codes["t0"].pair_id) == (
        "custom.open", {"style": "CharacterStyle/Bold"}, "pair0"
    )
    assert (codes["t1"].type.value, codes["t1"].position, codes["t1"].pair_id) == ("custom.close", 1, "pair0")
    assert (plain.source, plain.tags) == ("x y", None)
    assert (single.source, single.tags) == ("only", None)



@pytest.mark.parametrize(
    "ranges",
    [
        # The paragraph's closing break, white space around it, a range of white space alone.
        (csr("The "), csr("red", "CharacterStyle/B"), csr(" car", inner="<Br/>")),
        (csr("  The "), csr("red", "CharacterStyle/B"), csr(" car  ")),
        (csr(None, inner="<Br/>"), csr(" "), csr("The "), csr("red", "CharacterStyle/B"), csr(" car"), csr(" ")),
    ],
)
def test_the_parts_of_a_styled_paragraph_reproduce_its_trimmed_source(ranges, package):
    # Parts that held the white space the source leaves out lost the unit's
    # codes wherever they are projected: every paragraph ending in a break.
    path = package({"s": story(psr(*ranges))})
    (_, unit), = units(path)
    assert "".join(p.value for p in unit.tags.source_parts if type(p) is TextPart) == unit.source == "The red car"
    (_, projected), = importers.import_idml(path, "en", "de", progress=False).data.items()
    assert projected.source == "The {TESRA_P1}red{TESRA_P2} car"
    (_, marked), = importers.import_idml(path, "en", "de", progress=False, include_tags=True).data.items()
    assert marked.source == 'The <CharacterStyleRange style="CharacterStyle/B">red</CharacterStyleRange> car'

def test_nested_paragraphs_end_first_and_their_text_stays_their_own(package):
    table = "<Table><Cell>" + psr(csr("inner")) + "</Cell></Table>"
    path = package({"n": story(psr(csr("outer", inner=table), csr(" end")) + psr(csr("next")))})
    assert [(unit_id, unit.source) for unit_id, unit in units(path)] == [
        ("Story_n:p0", "inner"), ("Story_n:p1", "outer end"), ("Story_n:p2", "next"),
    ]


@pytest.mark.parametrize(
    "body, expected",
    [
        (psr(csr(None, inner="<Br/>")), []),
        (psr(csr("a"), csr(None, inner="<Br/>"), csr("b")), ["a\nb"]),
        (psr("<CharacterStyleRange><Content>before<?ACE 7?>after</Content></CharacterStyleRange>"), ["before"]),
        (psr(csr("\u00a0\n\u00a0")), []),
    ],
)
def test_range_text_rules(package, body, expected):
    assert [unit.source for _, unit in units(package({"t": story(body)}))] == expected


def test_languages_are_filled_when_reading_starts(package):
    path = package({"x": story(psr(csr("a")))})
    extractor = IdmlExtractor(path, "de_AT", "fr-CA")
    assert extractor.source_language is None
    list(extractor.extract())
    assert (extractor.source_language, extractor.target_language) == ("de", "fr")
    with pytest.raises(TypeError):
        IdmlExtractor(path, None)


def _with_entry(path, name: str, data: bytes = b"x", **fields) -> str:
    with zipfile.ZipFile(path, "a") as archive:
        info = zipfile.ZipInfo(name)
        for key, value in fields.items():
            setattr(info, key, value)
        archive.writestr(info, data)
    return str(path)


@pytest.mark.parametrize(
    "name, fields, message",
    [
        ("a//b", {}, "unsafe IDML ZIP entry: 'a//b'"),
        ("../evil", {}, "unsafe IDML ZIP entry: '../evil'"),
        ("designmap.xml", {}, "duplicate IDML ZIP entry: designmap.xml"),
        ("link", {"external_attr": 0o120777 << 16}, "symbolic-link IDML ZIP entry is not supported: link"),
        ("x" * 4097, {}, "unsafe IDML ZIP entry: 'xxxx"),
    ],
)
def test_package_checks_refuse_unsafe_directories(package, name, fields, message):
    path = package({"a": story(psr(csr("a")))})
    with pytest.warns(UserWarning) if name == "designmap.xml" else _no_warning():
        _with_entry(path, name, **fields)
    with pytest.raises(ValueError, match="^" + re.escape(f"'{path}': {message}")):
        list(IdmlExtractor(path).extract())


class _no_warning:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_package_limits_are_inclusive(package, monkeypatch):
    path = package({"a": story(psr(csr("a")))})
    size = zipfile.ZipFile(path).getinfo("Stories/Story_a.xml").file_size
    monkeypatch.setattr(extraction, "_MAX_STORY_BYTES", size)
    assert len(units(path)) == 1
    monkeypatch.setattr(extraction, "_MAX_STORY_BYTES", size - 1)
    with pytest.raises(ValueError, match="IDML Story exceeds its decompression limit: Stories/Story_a.xml"):
        units(path)
    limits = extraction.IDML_LIMITS
    monkeypatch.setattr(extraction, "IDML_LIMITS", extraction.PackageLimits(
        max_entries=3, max_compressed_bytes=limits.max_compressed_bytes,
        max_uncompressed_bytes=limits.max_uncompressed_bytes, max_member_bytes=limits.max_member_bytes,
        max_compression_ratio=limits.max_compression_ratio, max_member_name_bytes=limits.max_member_name_bytes,
    ))
    with pytest.raises(ValueError, match="IDML package has more than 3 ZIP entries"):
        units(package({"a": story(""), "b": story("")}, name="many.idml"))


def test_bounded_story_reader():
    reader = _BoundedStoryReader(io.BytesIO(b"0123456789"), 10, "Stories/Story_a.xml")
    assert reader.read(0) == b""
    assert reader.read() == b"0123456789" and reader.read() == b""
    over = _BoundedStoryReader(io.BytesIO(b"0123456789A"), 10, "Stories/Story_a.xml")
    with pytest.raises(ValueError, match="IDML Story exceeds its decompression limit: Stories/Story_a.xml"):
        over.read()
    with pytest.raises(TypeError):
        _BoundedStoryReader(io.BytesIO(), 1.0, "x")
    assert story_name("Stories/Story_u1d8.xml") == "Story_u1d8" and story_name("Story_x") == "Story_x"


def test_bad_input_is_reported_naming_the_file(tmp_path, package):
    not_zip = tmp_path / "plain.idml"
    not_zip.write_bytes(b"not a zip")
    with pytest.raises(ValueError, match="plain.idml"):
        list(IdmlExtractor(str(not_zip)).extract())
    with pytest.raises(OSError):
        list(IdmlExtractor(str(tmp_path / "missing.idml")).extract())
    fifo = tmp_path / "fifo.idml"
    os.mkfifo(fifo)
    with pytest.raises(OSError):
        list(IdmlExtractor(str(fifo)).extract())
    broken = package({"a": story(psr(csr("fine"))), "b": story(psr(csr("x")))[:-20]}, name="broken.idml")
    items = IdmlExtractor(broken).extract()
    assert [next(items)[0], next(items)[0]] == ["Story_a:p0", "Story_b:p0"]
    with pytest.raises(ValueError, match="broken.idml"):
        next(items)


def test_routes_and_the_header(package):
    path = package({"a": story(psr(csr("a")) + psr(csr("b")))})
    document = importers.import_idml(path, "en", progress=False)
    assert list(document.data) == ["Story_a:p0", "Story_a:p1"]
    assert (document.source_language, document.target_locales) == ("en", ())
    assert document.extensions == {"input_format": "idml", "source_file": path, "source_idml": path}
    streamed = importers.stream_idml(path)
    assert [unit_id for unit_id, _ in streamed.items] == ["Story_a:p0", "Story_a:p1"]
    assert list(importers.import_file(path).data) == ["Story_a:p0", "Story_a:p1"]


@pytest.mark.skipif(not os.path.exists(REAL_PACKAGE), reason="translate-toolkit's sample IDML is not installed")
def test_a_real_package():
    document = importers.import_idml(REAL_PACKAGE, progress=False)
    assert len(document.data) >= 2
    assert all(":p" in unit_id and unit.source for unit_id, unit in document.data.items())
    assert any(unit.source == "THE HEADLINE HERE" for unit in document.data.values())
    assert all(type(p) is TextPart or p.ref for u in document.data.values() if u.tags for p in u.tags.source_parts)
