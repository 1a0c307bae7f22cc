"""HTML that libxml2 reads only in part: refused with an error naming the file,
never taken as a shorter document, by the reader and by the writer."""

from __future__ import annotations

import glob
import os

import pytest

from tesra import parse
from tesra.data.structure import BaseStructure, Data
from tesra.exporters.html import export_html

NESTED = "<html><body>" + "<div>" * 300 + "<p>deep</p>" + "</div>" * 300 + "<p>after</p></body></html>"
NESTED_INLINE = "<p>" + "<b>" * 300 + "x" + "</b>" * 300 + "</p><p>after</p>"
LONG_TEXT = "<p>" + "x" * 10_000_001 + "</p><p>after</p>"
LONG_ATTRIBUTE = '<p title="' + "x" * 10_000_001 + '">t</p><p>after</p>'
# Over a hundred recovered faults first: the parser stops logging ordinary
# ones, but still reports the one that ends the parse.
MANY_FAULTS_THEN_NESTED = "<meta charset=utf-8>" + "<p>x</y></p>" * 150 + NESTED

LOSSY = pytest.mark.parametrize(
    "html", [NESTED, NESTED_INLINE, LONG_TEXT, LONG_ATTRIBUTE, MANY_FAULTS_THEN_NESTED],
    ids=["nested", "nested-inline", "long-text", "long-attribute", "many-faults-then-nested"],
)


@LOSSY
def test_the_reader_refuses_a_document_it_could_read_only_in_part(html, tmp_path):
    path = tmp_path / "page.html"
    path.write_text(html, encoding="utf-8")
    with pytest.raises(ValueError, match=r"page\.html': HTML exceeds the parser's limits"):
        parse.html(str(path), progress=False)


@LOSSY
def test_the_writer_refuses_such_a_source_and_leaves_no_output(html, tmp_path):
    source = tmp_path / "page.html"
    source.write_text(html, encoding="utf-8")
    output = tmp_path / "out.html"
    output.write_text("earlier", encoding="utf-8")
    document = BaseStructure(source_locale="en", target_locale="de", data={"html:p:0": Data(source="after", target="danach")})
    with pytest.raises(ValueError, match="page.html"):
        export_html(document, str(output), str(source))
    assert output.read_text(encoding="utf-8") == "earlier"
    assert glob.glob(os.path.join(tmp_path, ".out.html.*")) == []


def test_nesting_within_the_limit_is_read_whole(tmp_path):
    path = tmp_path / "page.html"
    path.write_text("<body>" + "<div>" * 200 + "<p>deep</p>" + "</div>" * 200 + "<p>after</p></body>", encoding="utf-8")
    assert [unit.source for unit in parse.html(str(path), progress=False).data.values()] == ["deep", "after"]


def _units_of(path) -> list[str]:
    return [unit.source for unit in parse.html(str(path), progress=False).data.values()]


DEEP_BLOCKS = "<blockquote>" * 300 + "x"


def test_blocks_nested_past_the_depth_limit_are_refused_by_every_entry(tmp_path):
    from tesra import stream, write

    path = tmp_path / "page.html"
    path.write_text(DEEP_BLOCKS, encoding="utf-8")
    message = r"page\.html': HTML exceeds the parser's limits.*Excessive depth"
    with pytest.raises(ValueError, match=message):
        parse.html(str(path), progress=False)
    with pytest.raises(ValueError, match=message):
        list(stream.html(str(path)).items)
    with pytest.raises(ValueError, match=message):
        parse.file(str(path))
    document = BaseStructure(source_locale="en", target_locale="de", data={"html:p:0": Data(source="x", target="y")})
    with pytest.raises(ValueError, match=message):
        write.html(document, str(tmp_path / "out.html"), source_html=str(path))


def _many_attributes(count: int) -> str:
    return "<p " + " ".join(f"a{i}=x" for i in range(count)) + ">text</p>"


def _many_codes(count: int) -> str:
    return "<p>" + "<b>x</b>" * count + "</p>"


@pytest.mark.parametrize(
    "html, message",
    [
        (_many_attributes(1024), None),
        (_many_attributes(1025), r"an element \(p\) has more than 1024 attributes"),
        (_many_attributes(200_000), r"an element \(p\) has more than 1024 attributes"),
        (_many_codes(2048), None),
        (_many_codes(2049), "a p element holds more than 4096 inline codes"),
        (_many_codes(200_000), "a p element holds more than 4096 inline codes"),
        # Inline elements past a nested block are that block's codes, not the outer one's.
        ("<li>" + "<b>x</b>" * 1500 + "<p>" + "<i>y</i>" * 1500 + "</p>" + "<b>z</b>" * 500 + "</li>", None),
    ],
    ids=["1024-attributes", "1025-attributes", "200k-attributes", "4096-codes", "4098-codes", "400k-codes", "nested"],
)
def test_attributes_and_inline_codes_are_bounded_while_reading(tmp_path, html, message):
    path = tmp_path / "page.html"
    path.write_text(html, encoding="utf-8")
    if message is None:
        document = parse.html(str(path), "en", "de", progress=False)
        for unit in document.data.values():
            unit.target = unit.source
        export_html(document, str(tmp_path / "out.html"), str(path))
        return
    document = BaseStructure(source_locale="en", target_locale="de", data={"html:p:0": Data(source="x", target="y")})
    with pytest.raises(ValueError, match=rf"page\.html': {message}"):
        _units_of(path)
    with pytest.raises(ValueError, match=rf"page\.html': {message}"):
        export_html(document, str(tmp_path / "out.html"), str(path))
    assert os.listdir(tmp_path) == ["page.html"]
