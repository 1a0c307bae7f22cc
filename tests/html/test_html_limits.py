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
