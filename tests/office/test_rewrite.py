"""Part rewrites, growth bounds and the bounded serialisation, on small trees."""

from __future__ import annotations

import pytest
from lxml import etree

from tesra.office import OfficeReinsertionError
from tesra.office import backend
from tests.office.packages import A, W

XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"


def _tree(xml: str, ns: str, prefix: str):
    return etree.fromstring(f'<{prefix}:root xmlns:{prefix}="{ns}">{xml}</{prefix}:root>')


def _shape(paragraph) -> list[str]:
    """Child elements as local name, with the text of ``t`` and the ``b``/``i`` flags of ``rPr``."""
    shape = []
    for child in paragraph:
        name = etree.QName(child).localname
        if name == "r":
            props = child.find(f"{{{A}}}rPr")
            flags = "".join(k for k in ("b", "i") if props is not None and props.get(k))
            shape.append(f"r[{flags}]:{child.findtext(f'{{{A}}}t')}")
        else:
            shape.append(name)
    return shape


@pytest.mark.parametrize("body, text, expected", [
    ('<a:pPr/><a:r><a:rPr b="1"/><a:t>Bold</a:t></a:r><a:r><a:rPr i="1"/><a:t>It</a:t></a:r><a:endParaRPr/>',
     "One\nTwo", ["pPr", "r[b]:One", "br", "r[b]:Two", "endParaRPr"]),
    ('<a:r><a:t>Page </a:t></a:r><a:fld type="slidenum"><a:t>3</a:t></a:fld><a:r><a:t> end</a:t></a:r>',
     "Seite", ["r[]:Seite", "fld"]),
    ('<a:pPr/><a:endParaRPr/>', "New", ["pPr", "r[]:New", "endParaRPr"]),
    ('<a:pPr/>', "Last", ["pPr", "r[]:Last"]),
    ('<a:r><a:t>x</a:t></a:r>', "a\r\nb\n", ["r[]:a\r", "br", "r[]:b", "br", "r[]:"]),
    # Runs below a wrapper are read too, so they are emptied, not kept.
    ('<a:r><a:t>Before </a:t></a:r><mc:AlternateContent xmlns:mc="urn:mc"><mc:Choice><a:r><a:t>m</a:t>'
     '</a:r><a:br/></mc:Choice><mc:Fallback><a:r><a:t>m</a:t></a:r></mc:Fallback></mc:AlternateContent>',
     "Neu", ["r[]:Neu", "AlternateContent"]),
])
def test_pptx_paragraph_replacement(body, text, expected):
    paragraph = _tree(f"<a:p>{body}</a:p>", A, "a")[0]
    backend._replace_pptx_paragraph(paragraph, text)
    assert _shape(paragraph) == expected
    assert backend._pptx_paragraph_text(paragraph) == text
    assert all(t.get(XML_SPACE) == "preserve" for t in paragraph.iterfind(f"{{{A}}}r/{{{A}}}t"))


def test_docx_paragraph_replacement_keeps_runs_and_reads_back_exactly():
    root = _tree('<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello</w:t><w:tab/><w:t>big</w:t></w:r>'
                 '<w:r><w:rPr><w:i/></w:rPr><w:t>world</w:t><w:br w:type="page"/><w:t>!</w:t></w:r>'
                 '</w:p><w:p><m/></w:p>', W, "w")
    first, empty = root
    assert backend._docx_paragraph_text(first) == "Hello\tbigworld\n!"
    backend._replace_docx_paragraph(first, "X\tY\nZ\tW")
    # The tabs and breaks of the translation are elements (the page break
    # reused), so the paragraph reads back as the translation.
    assert backend._docx_paragraph_text(first) == "X\tY\nZ\tW"
    assert [etree.QName(n).localname for n in first[0]] == ["rPr", "t", "tab", "t", "br", "t", "tab", "t", "t"]
    assert first[0].find(f"{{{W}}}br").get(f"{{{W}}}type") == "page"
    assert [t.text for t in first.iter(f"{{{W}}}t")] == ["X", "Y", "Z", "W", "", "", ""]
    assert len(first.findall(f"{{{W}}}r/{{{W}}}rPr")) == 2
    backend._replace_docx_paragraph(first, "plain")
    assert backend._docx_paragraph_text(first) == "plain" and first.find(f".//{{{W}}}tab") is None
    backend._replace_docx_paragraph(empty, "New")
    assert etree.QName(empty[-1]).localname == "r" and empty[-1][0].text == "New"


class _Spool:
    def __init__(self, translations: dict[str, str]) -> None:
        self.translations = translations

    def lookup(self, unit_id: str):
        return self.translations.get(unit_id)


def test_growth_bounds():
    root = _tree('<w:p><w:r><w:t>0123456789</w:t></w:r></w:p><w:p/>', W, "w")
    spool = _Spool({"docx:body:p/0": "a<b", "docx:body:p/1": "a<b"})
    assert list(backend._docx_rewrite_growth(root, "word/document.xml", spool, None)) == [60, 262]
    spool = _Spool({"docx:body:p/0": "a\tb"})  # each tab or break may add an element and a text node
    assert list(backend._docx_rewrite_growth(root, "word/document.xml", spool, None)) == [3 + 64 + 256 - 10]
    assert backend._xml_escaped_upper_bytes("a<b") == backend._xml_escaped_upper_bytes("a<b", attribute=True) == 6
    assert backend._xml_escaped_upper_bytes('"\n\n') == 3
    assert backend._xml_escaped_upper_bytes('"\n\n', attribute=True) == 16
    assert backend._xml_escaped_upper_bytes("é") == 2
    assert backend._utf8_text_bytes("aé€😀") == 10


def test_bounded_writer_and_serialisation():
    writer = backend._BoundedXmlWriter(10, "part", retain=False)
    assert writer.write(b"x" * 6) == 6 and writer.write(b"x" * 4) == 4
    with pytest.raises(OfficeReinsertionError, match="^Office rewritten XML part exceeds max_unit_bytes: part$"):
        writer.write(b"x")
    assert writer.bytes_written == 10
    with pytest.raises(OfficeReinsertionError, match="not configured to retain output"):
        writer.value()
    root = etree.fromstring("<a>" + "x" * 5000 + "</a>")
    data = backend._serialize_xml_bounded(root, 10000, "p")
    assert data.startswith(b"<?xml") and backend._serialized_xml_size(root, 10000, "p") == len(data)
    with pytest.raises(OfficeReinsertionError, match="exceeds max_unit_bytes: p$"):
        backend._serialized_xml_size(root, len(data) - 1, "p")
