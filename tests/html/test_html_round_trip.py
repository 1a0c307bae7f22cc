"""Real-world shaped pages read, translated, written and read again: every
translation in place under the same id, and the written page parses cleanly."""

from __future__ import annotations

import io
import os
import pathlib
import re

import pytest
from lxml import etree

from tesra import parse
from tesra.parsers.html import HtmlExtractor

PAGES = pathlib.Path(__file__).parent / "pages"


def _page(tmp_path, name: str, encoding: str) -> str:
    path = tmp_path / f"{encoding}-{name}"
    path.write_bytes((PAGES / name).read_text(encoding="utf-8").encode(encoding))
    return str(path)


@pytest.mark.parametrize(
    "name, encoding",
    # The blog page declares windows-1252 in a http-equiv meta element: its
    # bytes in that encoding and, with the declaration lying, in UTF-8.
    [("blog.html", "windows-1252"), ("blog.html", "utf-8"), ("fragment.html", "utf-8"), ("xhtml.html", "utf-8")],
)
def test_translations_come_back_in_place(name, encoding, tmp_path):
    source = _page(tmp_path, name, encoding)
    document = parse.html(source, "en", "de", progress=False)
    assert len(document.data) > 2
    for unit in document.data.values():
        unit.target = f"«{unit.source}»"
    output = str(tmp_path / "out.html")
    parse.write.html(document, output, source)
    again = parse.html(output, progress=False)
    assert list(again.data) == list(document.data)
    assert {k: u.source for k, u in again.data.items()} == {k: u.target for k, u in document.data.items()}
    parser = etree.HTMLParser(recover=True, no_network=True)
    etree.parse(output, parser)
    assert list(parser.error_log) == []
    written = pathlib.Path(output).read_text(encoding="utf-8")
    assert written.count("<!DOCTYPE html>") == written.count("<!DOCTYPE") == 1
    assert 'lang="de"' in written


class _ShortReads(io.BytesIO):
    """A byte stream that never gives more than ``step`` bytes a read."""

    def __init__(self, data: bytes, step: int) -> None:
        super().__init__(data)
        self.step = step

    def read(self, size: int | None = -1) -> bytes:
        return super().read(self.step if size is None or size < 0 else min(size, self.step))


def units_per_read_size(page: str, sizes: list[int]) -> list:
    """The page's units (id and source) read through reads of each size."""
    data = (PAGES / page).read_bytes()
    return [[(k, u.source) for k, u in HtmlExtractor(_ShortReads(data, size))._extract()] for size in sizes]


def written_per_padding(page: str, folder: str, paddings: list[int]) -> list:
    """The page behind a leading comment of each length, read, translated
    and written: its units and the written page without the comment."""
    results = []
    for padding in paddings:
        comment = f"<!--{'x' * padding}-->"
        source, output = f"{folder}/{padding}.html", f"{folder}/{padding}.out.html"
        pathlib.Path(source).write_bytes(comment.encode() + (PAGES / page).read_bytes())
        document = parse.html(source, "en", "de", progress=False)
        for unit in document.data.values():
            unit.target = f"«{unit.source}»"
        parse.write.html(document, output, source)
        written = pathlib.Path(output).read_text(encoding="utf-8").replace(comment, "", 1)
        results.append([[(k, u.source) for k, u in document.data.items()], written])
    return results


def test_a_page_reads_and_writes_the_same_wherever_its_reads_end(heap_checked, tmp_path):
    # The parser runs ahead of its events: at an element's end the text after
    # it may still be growing, split between two reads. This page crashed
    # the reader (a corrupted heap) for most of the places its reads ended.
    by_size = heap_checked(units_per_read_size, "manual.html", [1, 61, 509, 2048, 4093, 32768])
    assert len(by_size[0]) > 20
    assert all(units == by_size[0] for units in by_size)
    by_padding = heap_checked(written_per_padding, "manual.html", str(tmp_path), [0, 13, 101, 257, 400])
    assert all(result == by_padding[0] for result in by_padding)
    assert [unit_id for unit_id, _ in by_padding[0][0]] == [unit_id for unit_id, _ in by_size[0]]


def test_an_image_inside_a_translated_block_keeps_its_own_translation(tmp_path):
    source = tmp_path / "page.html"
    source.write_text("<body><p>See <b>the</b> <img src='c.png' alt='cup'> and <img src='d.png'> here</p></body>")
    document = parse.html(str(source), "en", "de", progress=False)
    assert list(document.data) == ["html:p:0", "html:img.alt:1"]
    document.data["html:p:0"].target = document.data["html:p:0"].source.replace("See", "Siehe")
    document.data["html:img.alt:1"].target = "Tasse"
    output = tmp_path / "out.html"
    parse.write.html(document, str(output), str(source))
    written = output.read_text(encoding="utf-8")
    assert re.findall(r"<img [^>]*>", written) == ['<img src="c.png" alt="Tasse">', '<img src="d.png">']
    assert "Siehe <b>" in written or "Siehe <strong>" in written
    assert [u.source for u in parse.html(str(output), progress=False).data.values()] == [
        document.data["html:p:0"].target, "Tasse",
    ]



# Units that end where a nested block starts (or start where one ends), the
# code at that end holding white space inside it: kept by the white space
# between the code and the nested block. Units whose first text is white
# space alone, inside or between their first codes: kept by that white space.
NESTED_BESIDE_CODES = """<body><ul>
  <li><a href="/v">Other versions
    </a>
    <div class="picker"><p>Pick one</p></div>
  </li>
  <li>See <b>this
  </b>
  <ul><li>sub</li></ul></li>
  <li>
    <div class="icon">i</div><a href="/w">
      Read more</a> here</li>
  <li><a href="#toc">
  <span class="arrow"></span>
  Table of contents
  </a>

  <div>toc</div></li>
  <li><img src="i.png">
  <b>
  Bold</b> text</li>
</ul></body>"""


@pytest.mark.parametrize("translate", [lambda text: text, lambda text: text.replace("Other", "Autres").replace(
    "See", "Voir").replace("Read", "Lire").replace("Table", "Table des").replace("Bold", "Gras"),
    # The codes around the white space moved: it opens the unit.
    lambda text: text.replace(
        "{TESRA_P1}{TESRA_P2}\n  Bold{TESRA_P3} text", "{TESRA_P2}\n  Gras{TESRA_P3} text{TESRA_P1}"
    )],
    ids=["unchanged", "changed", "moved"])
def test_white_space_beside_a_nested_block_is_kept(translate, tmp_path):
    source = tmp_path / "page.html"
    source.write_text(NESTED_BESIDE_CODES)
    document = parse.html(str(source), "en", "fr", progress=False)
    assert document.data["html:li:0"].source == "{TESRA_P1}Other versions\n    {TESRA_P2}"
    for unit in document.data.values():
        unit.target = translate(unit.source)
    output = tmp_path / "out.html"
    parse.write.html(document, str(output), str(source))
    again = parse.html(str(output), progress=False)
    assert {k: _in_order(u.source) for k, u in again.data.items()} == {
        k: _in_order(u.target) for k, u in document.data.items()
    }


def _in_order(text: str) -> str:
    """The text with its tokens numbered in the order they stand, as a reader numbers them."""
    numbers = iter(range(1, 1000))
    return re.sub(r"\{TESRA_P\d+\}", lambda _: f"{{TESRA_P{next(numbers)}}}", text)


@pytest.mark.parametrize("with_source", [True, False])
def test_inline_elements_keep_their_names_and_unsafe_attributes_still_go(with_source, tmp_path):
    source = tmp_path / "page.html"
    source.write_text(
        "<body><p>A <a href='javascript:alert(1)' onclick='x()' style='color:red' title='say \"hi\" &amp; more'>link</a>"
        " <i>it</i> <span style='color:red' class='k'>s</span> <b @click='x'>v</b><br></p></body>"
    )
    document = parse.html(str(source), "en", "de", progress=False)
    (unit,) = document.data.values()
    unit.target = unit.source
    output = tmp_path / "out.html"
    parse.write.html(document, str(output), str(source) if with_source else None)
    written = output.read_text(encoding="utf-8")
    assert (
        '<p>A <a title="say &quot;hi&quot; &amp; more">link</a> <i>it</i> <span class="k">s</span> <b>v</b><br></p>'
        in written
    )


def test_a_page_written_over_its_own_source_or_through_a_link(tmp_path):
    source = tmp_path / "page.html"
    source.write_text("<body><p>one</p><p>two</p></body>", encoding="utf-8")
    document = parse.html(str(source), "en", "de", progress=False)
    for unit in document.data.values():
        unit.target = unit.source.upper()
    parse.write.html(document, str(source), str(source))
    assert [u.source for u in parse.html(str(source), progress=False).data.values()] == ["ONE", "TWO"]
    # A link at the output is replaced, never followed.
    original = tmp_path / "original.html"
    original.write_text("<body><p>one</p><p>two</p></body>", encoding="utf-8")
    link = tmp_path / "link.html"
    link.symlink_to(original)
    parse.write.html(document, str(link), str(original))
    assert not link.is_symlink() and original.read_text(encoding="utf-8") == "<body><p>one</p><p>two</p></body>"
    fifo = tmp_path / "fifo.html"
    os.mkfifo(fifo)
    for output, source_html in ((str(tmp_path / "x.html"), str(fifo)), (str(fifo), str(original))):
        with pytest.raises(OSError):
            parse.write.html(document, output, source_html)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo.html", "link.html", "original.html", "page.html"]
