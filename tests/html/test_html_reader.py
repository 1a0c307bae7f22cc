"""Reading HTML: which elements become units, their order, ids and inline codes."""

from __future__ import annotations

import asyncio
import glob
import io
import os
import subprocess
import sys
import threading

import pytest

from tesra import importers
from tesra.data.structure import BaseStructure, CodePart, TextPart, TranslationStatus
from tesra.parsers.html import HtmlExtractor
from tesra.io.temporaries import temporary_directory


def raw_units(source) -> list:
    return list(HtmlExtractor(source)._extract())


def ids_and_sources(html: str) -> list[tuple[str, str]]:
    return [(unit_id, unit.source) for unit_id, unit in raw_units(io.BytesIO(html.encode()))]


def parts_of(unit) -> list:
    return [("text", p.value) if type(p) is TextPart else ("code", p.ref) for p in unit.tags.source_parts]


ORDER_DOCUMENT = (
    "<html><head><title>T</title><meta name='description' content='D'></head><body>"
    "<blockquote>Q<p>P</p></blockquote><img alt='I'><p>X<img alt='J'></p></body></html>"
)


def test_units_come_in_head_then_document_order_with_running_ids():
    assert ids_and_sources(ORDER_DOCUMENT) == [
        ("html:meta.description:0", "D"),
        ("html:title:1", "T"),
        ("html:blockquote:2", "Q"),
        ("html:p:3", "P"),
        ("html:img.alt:4", "I"),
        ("html:p:5", "X"),
        ("html:img.alt:6", "J"),
    ]


@pytest.mark.parametrize(
    "html, expected",
    [
        # A block without text takes no index, but the units nested in it are released.
        ("<body><p> <img alt='A'></p><p>B</p></body>", [("html:img.alt:0", "A"), ("html:p:1", "B")]),
        # Outside the head a title is an outermost body block and a meta gives nothing.
        (
            "<html><body><title>T</title><meta name='description' content='D'><p>x</p></body></html>",
            [("html:title:0", "T"), ("html:p:1", "x")],
        ),
        # Head metadata come first even when the parser implies the head.
        (
            "<title>T</title><meta name='description' content='D'><p>x</p>",
            [("html:meta.description:0", "D"), ("html:title:1", "T"), ("html:p:2", "x")],
        ),
        # A nested block, through an inline element, waits for its outermost block.
        ("<body><li>a<b><p>in</p></b>z</li><p>after</p></body>", None),
        # Meta names are matched exactly after lower-casing; blank content gives nothing.
        (
            "<html><head><meta name='Description' content=' d '><meta name=' description' content='x'>"
            "<meta name='keywords' content='  '></head></html>",
            [("html:meta.description:0", "d")],
        ),
        ("<body><img alt='   '><img alt=' Logo '></body>", [("html:img.alt:0", "Logo")]),
        ("<body><div>loose</div></body>", []),
        ("", None),
    ],
)
def test_unit_selection_and_numbering(html, expected):
    if html == "":
        with pytest.raises(Exception):
            ids_and_sources(html)
        return
    got = ids_and_sources(html)
    if expected is None:
        assert [unit_id for unit_id, _ in got] == ["html:li:0", "html:p:1", "html:p:2"]
        assert got[0][1].startswith("a") and "in" not in got[0][1]
        return
    assert got == expected


def test_inline_codes_follow_the_element_structure():
    (unit_id, unit), = raw_units(io.BytesIO(b"<p>Hello <a href='/x'>here</a> now<br>please \n</p>"))
    assert unit_id == "html:p:0"
    assert unit.source == "Hello here nowplease"
    assert parts_of(unit) == [
        ("text", "Hello "), ("code", "t0"), ("text", "here"), ("code", "t1"), ("text", " now"),
        ("code", "t2"), ("text", "please"),
    ]
    codes = unit.tags.source_tag_map
    assert (codes["t0"].type.value, codes["t0"].attributes, codes["t0"].pair_id) == ("a.open", {"href": "/x"}, "pair0")
    assert (codes["t1"].type.value, codes["t1"].attributes, codes["t1"].pair_id) == ("a.close", {}, "pair0")
    assert (codes["t2"].type.value, codes["t2"].pair_id, codes["t2"].position) == ("br.standalone", None, 2)
    assert unit.status is TranslationStatus.UNKNOWN and unit.target is None


def test_nested_inline_pairs_number_codes_in_order():
    (_, unit), = raw_units(io.BytesIO(b"<p><b>x <i>y</i></b></p>"))
    codes = unit.tags.source_tag_map
    assert [(c, codes[c].type.value, codes[c].pair_id) for c in codes] == [
        ("t0", "b.open", "pair0"), ("t1", "i.open", "pair1"), ("t2", "i.close", "pair1"), ("t3", "b.close", "pair0"),
    ]
    assert unit.source == "x y"


@pytest.mark.parametrize(
    "html, source",
    [
        # The parser makes wbr hold the text after it: that text is still the block's.
        ("<p>a<wbr>b <b>c</b> d</p>", "ab c d"),
        # A comment or processing instruction is skipped; the text after it is kept.
        ("<p>one <b>two</b><!-- note --> three</p>", "one two three"),
        ("<p>one<!-- note --> two</p>", "one two"),
        ("<p>one <b>two</b><?pi data?> three</p>", "one two three"),
        # The text of a non-inline child never reaches the unit; its tail does.
        ("<p>a <bdi>hidden</bdi> b</p>", "a  b"),
        (" <p><b> Bold</b> text</p>", "Bold text"),
    ],
)
def test_block_text_around_void_elements_comments_and_foreign_children(html, source):
    (_, unit), = raw_units(io.BytesIO(html.encode()))
    assert unit.source == source


def test_blocks_cut_by_the_parser_s_reads_are_read_whole():
    """The page goes to the parser a piece at a time: blocks, codes and the
    text between them that straddle two pieces lose nothing."""
    page = "<body>" + "<div class='x'>skip <i>me</i></div><p>one <b>two</b> three<!--c--> four</p>" * 20_000
    units = raw_units(io.BytesIO(page.encode()))
    assert len(units) == 20_000
    assert {unit.source for _, unit in units} == {"one two three four"}
    assert {len(unit.tags.source_tag_map) for _, unit in units} == {2}


class _Unseekable(io.RawIOBase):
    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        return self._data.read(size)


# A flag attribute reads as its own name, written bare or empty; any other
# attribute written bare reads as empty.
@pytest.mark.parametrize("page", [
    b"<p>a <b disabled title>b</b> <i checked=''>c</i> <img src=x ISMAP></p>",
    # A long page first: the attributes stand past the first reads.
    b"<div class='pad'> y</div>" * 40_000 + b"<p>a <b disabled title>b</b> <i checked=''>c</i> <img src=x ISMAP></p>",
    b"<p>a <b title='b>c' disabled>b</b> <i\nchecked\n/>c</i> <img src='x'/ismap  \n ></p>",
    "\ufeff<p>a <b disabled title>b</b> <i checked=''>c</i> <img src=x ISMAP></p>".encode("utf-16"),
], ids=["short", "long", "spelt-otherwise", "utf-16"])
@pytest.mark.parametrize("wrap", [io.BytesIO, _Unseekable], ids=["seekable", "unseekable"])
def test_a_flag_attribute_reads_as_its_name(page, wrap):
    (_, unit), = raw_units(wrap(page))
    attributes = [code.attributes for code in unit.tags.source_tag_map.values() if code.attributes]
    assert attributes[0]["disabled"] == "disabled" and attributes[0]["title"] in ("", "b>c")
    assert attributes[1] == {"checked": "checked"} and attributes[2]["ismap"] == "ismap"


def test_a_page_is_read_in_memory_that_does_not_grow_with_it(tmp_path):
    """A page of 16 MB outside every block, read and regenerated: the peak
    memory grows by a fraction of it (a parser fed the page whole keeps it
    twice over)."""
    script = r"""
import os, resource, sys
from tesra import parse
directory = sys.argv[1]
def page(name, count):
    path = os.path.join(directory, name)
    with open(path, "w") as handle:
        handle.write("<html><body><p>first</p>")
        for _ in range(count):
            handle.write(("<div>" + "x" * 1000 + "</div>") * 1000)
        handle.write("<p>last <b>one</b></p></body></html>")
    return path
def read_and_regenerate(path):
    document = parse.html(path, progress=False)
    for unit in document.data.values():
        unit.target = "T"
    parse.write.regen.html(document, path, os.path.join(directory, "out.html"))
read_and_regenerate(page("small.html", 1))
large = page("large.html", 16)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
read_and_regenerate(large)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, check=True)
    assert int(result.stdout.split()[-1]) < 8, result.stdout


def test_blocks_without_text_give_no_unit():
    assert ids_and_sources("<body><p><img src='x'></p><p><b> </b></p><p>   </p></body>") == []


@pytest.mark.parametrize(
    "lang, source_locale, target_locale, expected",
    [
        ("pt_BR", "", None, ("pt_BR", "pt", None)),
        ("pt_BR", "de-AT", "fr_CA", ("de-AT", "de", "fr")),
        (None, "", None, ("", None, None)),
    ],
)
def test_languages_from_the_root_element(lang, source_locale, target_locale, expected):
    attribute = f" lang='{lang}'" if lang else ""
    extractor = HtmlExtractor(io.BytesIO(f"<html{attribute}><p>x</p></html>".encode()), source_locale, target_locale)
    list(extractor.extract())
    assert (extractor.source_locale, extractor.source_language, extractor.target_language) == expected


def test_a_stream_is_recorded_as_such_and_a_path_as_itself(tmp_path):
    assert HtmlExtractor(io.BytesIO(b"")).extensions == {
        "input_format": "html", "source_file": "<stream>", "source_html": "<stream>",
    }
    path = str(tmp_path / "a.html")
    assert HtmlExtractor(path).extensions["source_html"] == path
    with pytest.raises(TypeError):
        HtmlExtractor(path, source_locale=None)


def _spool_directories() -> set[str]:
    return set(glob.glob(os.path.join(temporary_directory(), "tesra-html-import-*")))


def test_closing_early_removes_the_spool_and_a_new_pass_numbers_from_zero():
    before = _spool_directories()
    html = b"<html><head><title>A</title><title>B</title></head><body><p>c</p></body></html>"
    extractor = HtmlExtractor(io.BytesIO(html))
    items = extractor.extract()
    assert next(items)[0] == "html:title:0"
    items.close()
    assert _spool_directories() == before
    # The parser's thread stopped with the read.
    assert not any(thread.name == "tesra-html-parse" for thread in threading.enumerate())
    assert [unit_id for unit_id, _ in HtmlExtractor(io.BytesIO(html)).extract()][0] == "html:title:0"


_LONG_THEN = b"<body><p>first</p>" + b"<div class='pad'> y</div>" * 40_000


@pytest.mark.parametrize("page, stop", [
    (_LONG_THEN + b"<p>last</p>", "close"),
    (_LONG_THEN + b"<p>last</p>", "throw"),
    (_LONG_THEN + b"<p " + b" ".join(b"a%d=x" % i for i in range(1100)) + b">t</p>", "refused"),
    (_LONG_THEN + b"<p>" + b"<b>x</b>" * 3000 + b"</p>", "refused"),
    (_LONG_THEN + b"<div>" * 300 + b"<p>deep</p>", "refused"),
], ids=["closed", "thrown-into", "attributes", "inline-codes", "depth"])
def test_the_parser_s_thread_ends_however_the_read_ends(page, stop):
    """The read stops after its first unit, with the parser's thread midway
    through the page: closed, an exception thrown in, or a refusal met
    further on. No thread of the parser is left running."""
    items = HtmlExtractor(io.BytesIO(page)).extract()
    assert next(items)[0] == "html:p:0"
    if stop == "close":
        items.close()
    elif stop == "throw":
        with pytest.raises(KeyboardInterrupt):
            items.throw(KeyboardInterrupt())
    else:
        with pytest.raises(ValueError, match="<stream>"):
            list(items)
    assert not any(thread.name == "tesra-html-parse" for thread in threading.enumerate())


def test_asynchronous_extraction_gives_the_same_units(tmp_path):
    path = tmp_path / "a.html"
    path.write_text(ORDER_DOCUMENT, encoding="utf-8")

    async def collect():
        return [item async for item in HtmlExtractor(str(path)).extract_async()]

    assert [i for i, _ in asyncio.run(collect())] == [i for i, _ in HtmlExtractor(str(path)).extract()]


def test_routes_build_the_document_header(tmp_path):
    path = tmp_path / "a.html"
    path.write_text("<html lang='en'><body><p>Hi <b>you</b></p></body></html>", encoding="utf-8")
    document = importers.import_html(str(path), progress=False)
    assert list(document.data) == ["html:p:0"]
    assert (document.source_locale, document.source_language, document.target_locales) == ("en", "en", ())
    assert document.extensions["source_html"] == str(path)
    streamed = importers.stream_html(str(path), target_locale="de")
    assert streamed.target_language == "de"
    assert [unit_id for unit_id, _ in streamed.items] == ["html:p:0"]
    assert importers.import_file(str(path)).data.keys() == document.data.keys()
    with pytest.raises(TypeError):
        importers.import_html(path)
    with pytest.raises(OSError):
        importers.stream_html(str(tmp_path / "missing.html"))
    fifo = tmp_path / "fifo.html"
    os.mkfifo(fifo)
    with pytest.raises(OSError):
        importers.import_html(str(fifo), progress=False)


@pytest.mark.parametrize(
    "raw, expected",
    [
        (b'<meta charset="utf-16"><p>plain ascii</p>', "plain ascii"),
        (b"<meta charset='UTF-16LE'><p>caf\xc3\xa9</p>", "café"),
        (b'<meta http-equiv="Content-Type" content="text/html; charset=utf-16be"><p>caf\xc3\xa9</p>', "café"),
        (b'<!-- <meta charset="utf-16"> --><meta charset="utf-8"><p>caf\xc3\xa9</p>', "café"),
        (b'\xef\xbb\xbf<meta charset="windows-1252"><p>caf\xc3\xa9</p>', "café"),
        ('\ufeff<meta charset="utf-16"><p>café</p>'.encode("utf-16-le"), "café"),
        ('\ufeff<meta charset="utf-8"><p>café</p>'.encode("utf-16-be"), "café"),
        ('\ufeff<p>café</p>'.encode("utf-16-le"), "café"),
        (b'<meta charset="iso-8859-1"><p>caf\xe9</p>', "café"),
        (b'<meta charset="iso-8859-1"><meta charset="utf-8"><p>caf\xe9</p>', "café"),
    ],
    ids=["utf16-on-ascii", "utf16le-on-utf8", "utf16be-http-equiv", "commented-out", "utf8-bom-wins",
         "utf16le-bom", "utf16be-bom-wins", "utf16le-bom-only", "latin1-declared", "first-of-two-wins"],
)
def test_the_encoding_is_chosen_as_browsers_choose_it(tmp_path, raw, expected):
    from tesra.exporters.html import export_html

    path = tmp_path / "page.html"
    path.write_bytes(raw)
    (unit_id, unit), = HtmlExtractor(str(path))._extract()
    assert unit.source == expected
    unit.target = expected.upper()
    output = tmp_path / "out.html"
    export_html(BaseStructure(source_locale="en", target_locale="de", data={unit_id: unit}), output, str(path))
    assert f"<p>{expected.upper()}</p>" in output.read_text(encoding="utf-8")


_XHTML_DECLARATION = b'<?xml version="1.0" encoding="ISO-8859-1"?>\n'
_XHTML_DOCTYPE = b'<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "x.dtd">\n'


@pytest.mark.parametrize("route", ["parse.html", "stream.html", "parse.file", "regen.html"])
@pytest.mark.parametrize(
    "head, body",
    [
        (_XHTML_DECLARATION + _XHTML_DOCTYPE
         + b'<html xmlns="http://www.w3.org/1999/xhtml"><head>'
         b'<meta http-equiv="Content-Type" content="text/html; charset=ISO-8859-1" />', b"J\xf6rg V\xe9illard"),
        (_XHTML_DECLARATION + b"<html><head><title>t</title>", b"J\xf6rg V\xe9illard"),
        (b'<?xml version="1.0" encoding="UTF-8"?><html><head><meta charset="iso-8859-1">', b"J\xf6rg V\xe9illard"),
        (b'<?xml-stylesheet href="a.css"?><html><head><meta charset="iso-8859-1">', b"J\xf6rg V\xe9illard"),
    ],
    ids=["declaration-and-meta", "declaration-only", "meta-over-utf8-declaration", "stylesheet-pi"],
)
def test_a_page_after_an_xml_declaration_is_read_in_its_declared_encoding(tmp_path, route, head, body):
    from tesra import parse, stream
    from tesra.parse.write import regen

    path = tmp_path / "news.html"
    path.write_bytes(head + b"</head><body><p>Thanks to " + body + b".</p></body></html>\n")
    expected = "Thanks to Jörg Véillard."
    if route == "stream.html":
        sources = [unit.source for _, unit in stream.html(str(path)).items]
    elif route == "regen.html":
        document = parse.html(str(path))
        output = tmp_path / "out.html"
        regen.html(document, str(path), str(output))
        written = output.read_bytes()
        assert expected.encode() in written and b'charset="utf-8"' in written
        sources = [unit.source for unit in parse.html(str(output)).data.values()]
    else:
        sources = [unit.source for unit in (parse.html if route == "parse.html" else parse.file)(str(path)).data.values()]
    assert expected in sources
