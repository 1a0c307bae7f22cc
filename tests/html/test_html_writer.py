"""Writing HTML: translations in place of the reader's units, outputs, the minimal document."""

from __future__ import annotations

import asyncio
import copy
import logging
import os
import threading

import pytest
from lxml import etree

from tesra.core.checks import shown
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TextPart
from tesra.exporters import html as html_writer
from tesra.exporters.html import (
    _escape,
    _escape_text,
    _extract_tag_from_id,
    _HtmlExportSpool,
    _KIND_BLOCK_DIRECT,
    _KIND_BLOCK_INLINE,
    _KIND_BLOCK_TEXT,
    _KIND_IMAGE,
    _KIND_META,
    _CancellationAwareReader,
    export_html,
    export_html_async,
)
from tesra.io.atomic import AsyncExportCancelled
from tesra.parsers.html import HtmlExtractor


def read_units(path) -> list:
    return list(HtmlExtractor(str(path))._extract())


def document(units, target_locale="de", target_locales=()) -> BaseStructure:
    return BaseStructure(
        source_locale="en", target_locale=target_locale, data=dict(units), target_locales=target_locales
    )


def write_source(tmp_path, html: str, name: str = "source.html") -> str:
    path = tmp_path / name
    path.write_text(html, encoding="utf-8")
    return str(path)


def marked(units) -> list:
    """Every unit translated to its own id in brackets."""
    out = []
    for unit_id, unit in units:
        unit = copy.deepcopy(unit)
        unit.target = f"[{unit_id}]"
        if unit.tags is not None:
            # The codes stay, so the images inside a block keep their place.
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
            codes = [part for part in unit.tags.source_parts if type(part) is not TextPart]
            unit.tags.target_parts = [TextPart(value=unit.target), *codes]
        out.append((unit_id, unit))
    return out


TRICKY = [
    "<html><head><title>T</title><meta name='description' content='D'></head>"
    "<body><blockquote>Q<p>P</p></blockquote><img alt='I'><p>X<img alt='J'></p></body></html>",
    "<p>a<wbr>b <b>c</b> d</p><p>after</p>",
    "<p>one <b>two</b><!-- note --> three</p><p>one<!-- c --> two</p><p>x<?pi y?> z</p>",
    "<ul><li>Intro<ul><li>Inner</li></ul>tail</li></ul><table><tr><td>cell<p>para</p></td></tr></table>",
    "<div>loose <span>text</span><p>Hello <a href='/x'>here</a> now<br>please</p></div>",
    "<p>unclosed<p>second<li>item<td>cell",
    "<body><li>a<b><p>in</p></b>z</li><p>after</p><img alt='free'></body>",
    "<p>a <bdi>hidden</bdi> b <font>f</font></p><h2>Head <em>line</em></h2>",
    "<title>T</title><meta name='keywords' content='K'><p>x</p>",
]


@pytest.mark.parametrize("html", TRICKY)
def test_translations_land_under_the_same_ids(tmp_path, html):
    source = write_source(tmp_path, html)
    units = read_units(source)
    assert units
    output = tmp_path / "out.html"
    export_html(document(marked(units)), output, source)
    again = read_units(output)
    assert [unit_id for unit_id, _ in again] == [unit_id for unit_id, _ in units]
    for (unit_id, unit), (_, original) in zip(again, units):
        # An image inside a block is written by the block's translation, with
        # the attributes its inline code carries.
        expected = {f"[{unit_id}]", original.source} if "img.alt" in unit_id else {f"[{unit_id}]"}
        assert unit.source in expected


def test_inline_translations_keep_their_codes(tmp_path):
    source = write_source(tmp_path, "<p>Hello <b>world</b> and <a href='/x'>link</a>.</p>")
    (unit_id, unit), = read_units(source)
    unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    unit.tags.target_parts = [
        TextPart(value=part.value.replace("Hello", "Hallo").replace("world", "Welt")) if type(part) is TextPart
        else part for part in unit.tags.source_parts
    ]
    unit.target = "".join(p.value for p in unit.tags.target_parts if type(p) is TextPart)
    export_html(document([(unit_id, unit)]), tmp_path / "out.html", source)
    text = (tmp_path / "out.html").read_text(encoding="utf-8")
    assert "Hallo " in text and "Welt" in text and 'href="/x"' in text and "world" not in text
    (_, back), = read_units(tmp_path / "out.html")
    assert back.source == "Hallo Welt and link." and len(back.tags.source_tag_map) == 4


def test_kinds_recorded_by_the_indexing_pass(tmp_path):
    source = write_source(
        tmp_path,
        "<html><head><meta name='description' content='d'></head><body><p>text</p><p>a <b>b</b></p>"
        "<td>cell<p>nested</p></td><img alt='i'><p>c<!-- x --></p></body></html>",
    )
    with _HtmlExportSpool(None) as spool:
        assert spool.index_source(source)
        rows = spool._connection.execute("SELECT unit_id, kind FROM mappings ORDER BY ordinal").fetchall()
    assert rows == [
        ("html:meta.description:0", _KIND_META), ("html:p:1", _KIND_BLOCK_TEXT), ("html:p:2", _KIND_BLOCK_INLINE),
        ("html:td:3", _KIND_BLOCK_DIRECT), ("html:p:4", _KIND_BLOCK_TEXT), ("html:img.alt:5", _KIND_IMAGE),
        ("html:p:6", _KIND_BLOCK_DIRECT),
    ]


def test_the_output_declares_utf8_the_doctype_and_the_target_language(tmp_path):
    source_bytes = (
        '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN"><html lang="en"><head>'
        '<meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1"><title>Caf\xe9</title>'
        "</head><body><p>x</p></body></html>"
    ).encode("latin-1")
    source = tmp_path / "latin.html"
    source.write_bytes(source_bytes)
    units = read_units(source)
    assert units[0][1].source == "Caf\u00e9"
    export_html(document(marked(units), target_locale="de"), tmp_path / "out.html", str(source))
    text = (tmp_path / "out.html").read_text(encoding="utf-8")
    assert text.startswith('<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>')
    assert text.count("charset") == 1 and text.count("<!DOCTYPE") == 1


@pytest.mark.parametrize(
    "source, declared",
    [
        ("<html><head><meta charset='windows-1252'><title>t</title></head><body><p>x</p></body></html>",
         '<head><meta charset="utf-8"><title>'),
        ("<head><META HTTP-EQUIV='content-type' CONTENT='text/html; charset=utf-8'></head><p>x</p>",
         '<head><meta charset="utf-8"></head>'),
        ("<title>t</title><p>x</p><meta charset='utf-8'>", '<head><meta charset="utf-8"><title>'),
        ("<body><p>x</p></body>", '<head><meta charset="utf-8"></head><body>'),
    ],
)
def test_the_output_declares_its_encoding_once_first_in_its_head(tmp_path, source, declared):
    path = write_source(tmp_path, source)
    export_html(document(marked(read_units(path))), tmp_path / "out.html", path)
    text = (tmp_path / "out.html").read_text()
    assert declared in text and text.lower().count("charset") == 1


def test_escaping_of_text_attributes_and_raw_text(tmp_path):
    assert _escape('<a & "b" \'c\'>') == "&lt;a &amp; &quot;b&quot; 'c'&gt;"
    assert _escape_text('<"&>') == '&lt;"&amp;&gt;'
    source = write_source(
        tmp_path,
        "<p>x</p><img alt='a'><script>if (a < b && c) {}</script><!--a--b--><!--end--->",
    )
    units = read_units(source)
    units[0][1].target = '<script>"x" & y</script>'
    units[1][1].target = 'say "hi" <now>'
    export_html(document(units), tmp_path / "out.html", source)
    text = (tmp_path / "out.html").read_text()
    assert "<p>&lt;script&gt;&quot;x&quot; &amp; y&lt;/script&gt;</p>" in text
    assert 'alt="say &quot;hi&quot; &lt;now&gt;"' in text
    assert "<script>if (a < b && c) {}</script>" in text
    assert "<!--a- -b-->" in text and "<!--end- -->" in text


def test_inline_code_attributes_are_sanitised(tmp_path):
    source = write_source(tmp_path, "<p>go <a href='javascript:alert(1)' onclick='x()'>here</a></p>")
    (unit_id, unit), = read_units(source)
    unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    unit.tags.target_parts = list(unit.tags.source_parts)
    unit.target = "go here"
    export_html(document([(unit_id, unit)]), tmp_path / "out.html", source)
    text = (tmp_path / "out.html").read_text()
    assert "javascript:" not in text and "onclick" not in text


def test_minimal_document_without_a_source(tmp_path):
    units = [
        ("html:meta.description:0", Data(source="d", target='D "q"', extensions={"meta_name": "description"})),
        ("html:h2:1", Data(source="h", target="H <1>")),
        ("html:img.alt:2", Data(source="alt")),
        ("x:script", Data(source="alert(1)")),
        ("plain", Data(source="p")),
    ]
    export_html(document(units, target_locale="de"), tmp_path / "min.html")
    assert (tmp_path / "min.html").read_text() == (
        '<!DOCTYPE html>\n<html lang="de">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="description" content="D &quot;q&quot;">\n</head>\n<body>\n'
        "<h2>H &lt;1&gt;</h2>\n<p>alert(1)</p>\n<p>p</p>\n</body>\n</html>"
    )
    empty = write_source(tmp_path, "", "empty.html")
    export_html(document(units, target_locale="de"), tmp_path / "from-empty.html", empty)
    assert (tmp_path / "from-empty.html").read_text() == (tmp_path / "min.html").read_text()


def test_selected_locale_takes_its_translation_from_targets(tmp_path):
    source = write_source(tmp_path, "<p>Hello</p>")
    units = [("html:p:0", Data(source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")}))]
    export_html(document(units, target_locale="fr", target_locales=("de", "fr")), tmp_path / "out.html", source)
    assert read_units(tmp_path / "out.html")[0][1].source == "Salut"
    export_html(document(units, target_locale=None), tmp_path / "min.html")
    assert "<p>Hello</p>" in (tmp_path / "min.html").read_text()


def test_one_file_per_locale_including_locales_found_only_in_units(tmp_path):
    source = write_source(tmp_path, "<p>Hello</p>")
    units = [("html:p:0", Data(source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")}))]
    out = tmp_path / "site"
    export_html(document(units, target_locale=None, target_locales=("de",)), out, source)
    assert sorted(os.listdir(out)) == ["index.de.html", "index.fr.html"]
    assert read_units(out / "index.fr.html")[0][1].source == "Salut"
    bad = [("html:p:0", Data(source="Hello", targets={"de": TargetData(text="a"), "x/y": TargetData(text="b")}))]
    with pytest.raises(ValueError, match="Unsafe target locale for HTML filename: 'x/y'"):
        export_html(document(bad, target_locale=None, target_locales=("de",)), tmp_path / "bad", source)
    assert not (tmp_path / "bad").exists()


@pytest.mark.parametrize(
    "locales, path, message",
    [
        (("de",), "out.html", "HTML export needs a selected target locale for a single output path"),
        (tuple(f"l{i % 200}" for i in range(257)), "out", "HTML export supports at most 256 target locales"),
        (("de", "DE"), "out", "Target locales produce colliding HTML filenames"),
    ],
)
def test_per_locale_output_errors(tmp_path, locales, path, message):
    with pytest.raises(ValueError, match=message) as info:
        export_html(document([], target_locale=None, target_locales=locales), tmp_path / path)
    if path == "out":  # a refused locale set names the folder it was for
        assert str(tmp_path / path) in str(info.value)
    assert not (tmp_path / path).exists()


def test_a_source_changed_between_the_passes_fails_and_keeps_the_old_output(tmp_path, monkeypatch):
    source = write_source(tmp_path, "<p>Hello</p>")
    output = tmp_path / "out.html"
    output.write_text("old")
    real_add_units = _HtmlExportSpool.add_units

    def touching_add_units(self, doc):
        real_add_units(self, doc)
        os.utime(source, ns=(1, 1))

    monkeypatch.setattr(_HtmlExportSpool, "add_units", touching_add_units)
    with pytest.raises(RuntimeError, match="source HTML changed while it was being exported"):
        export_html(document(marked(read_units(source))), output, source)
    assert output.read_text() == "old"


def test_a_reordered_source_is_detected_by_the_serializer(tmp_path, monkeypatch):
    source = write_source(tmp_path, "<p>Hello</p><h2>Title</h2>")
    units = marked(read_units(source))
    real_index = _HtmlExportSpool.index_source

    def index_then_edit(self, path):
        found = real_index(self, path)
        with open(path, "w") as handle:
            handle.write("<h2>Title</h2><p>Hello</p>")
        return found

    monkeypatch.setattr(_HtmlExportSpool, "index_source", index_then_edit)
    monkeypatch.setattr(html_writer, "_source_fingerprint", lambda path: (0, 0, 0, 0, 0))
    with pytest.raises(RuntimeError, match="HTML source changed between indexing and serialization"):
        export_html(document(units), tmp_path / "out.html", source)
    assert not (tmp_path / "out.html").exists()


def test_the_source_itself_can_be_the_output_and_special_files_are_refused(tmp_path):
    source = write_source(tmp_path, "<p>Hello</p>")
    export_html(document(marked(read_units(source))), source, source)
    assert read_units(source)[0][1].source == "[html:p:0]"
    fifo = tmp_path / "fifo.html"
    os.mkfifo(fifo)
    with pytest.raises(OSError):
        export_html(document([]), tmp_path / "out.html", str(fifo))


def test_cancellation_stops_before_any_output(tmp_path):
    source = write_source(tmp_path, "<p>Hello</p>")
    event = threading.Event()
    event.set()
    with pytest.raises(AsyncExportCancelled):
        html_writer._export_html(
            document(marked(read_units(source))), tmp_path / "out.html", source,
            resolve_placeholders=True, cancellation=event,
        )
    assert not (tmp_path / "out.html").exists()
    asyncio.run(export_html_async(document(marked(read_units(source))), tmp_path / "async.html", source))
    assert read_units(tmp_path / "async.html")[0][1].source == "[html:p:0]"


def test_shared_definitions():
    assert _extract_tag_from_id("plain") == "p" and _extract_tag_from_id("html:h2:3") == "h2"

    class Source:
        def __init__(self):
            self.sizes = []

        def read(self, size):
            self.sizes.append(size)
            return b""

    source = Source()
    reader = _CancellationAwareReader(source, None)
    reader.read(10 * 1048576)
    reader.read(-1)
    assert source.sizes == [1048576, 1048576]
    with pytest.raises(TypeError):
        export_html({}, "x.html")


def test_streamed_documents_are_written_too(tmp_path):
    source = write_source(tmp_path, "<p>a</p><p>b</p>")
    units = marked(read_units(source))
    streamed = StreamingStructure(source_locale="en", target_locale="de", items=iter(units))
    export_html(streamed, tmp_path / "out.html", source)
    assert [u.source for _, u in read_units(tmp_path / "out.html")] == ["[html:p:0]", "[html:p:1]"]


# -- a translation goes only over the text it translates -------------------------------


# A block whose text is not the one its unit was read from (a block added
# before it, or edited) is left as the page holds it and named; the rest
# of the page is written.
ONE = "translated first block"


@pytest.mark.parametrize(
    "original, left, expected",
    [
        ("<p>New first</p><p>One</p><h2>Two</h2>", "'html:p:0'", ["New first", "One {x}", "Two"]),
        ("<p>One</p><h2>Two, edited</h2>", "'html:h2:1'", [ONE, "Two, edited"]),
        ("<p>One</p><h2>Two</h2>", None, [ONE, "TWO"]),
    ],
    ids=["block-added-at-top", "block-edited", "unchanged"],
)
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
def test_translations_are_written_only_over_their_own_source_text(tmp_path, caplog, original, left, expected,
                                                                  resolve):
    from tesra import parse

    # Read as users read it: inline codes and "{x}" become placeholders.
    read_from = write_source(tmp_path, "<p>One <b>{x}</b></p><h2>Two</h2>", "read.html")
    source = write_source(tmp_path, original.replace("One", "One <b>{x}</b>"))
    read = parse.html(read_from, progress=False)
    for unit in read.data.values():
        unit.target = unit.source.upper()
    read.target_locale = "de"
    output = tmp_path / "out.html"
    output.write_text("earlier")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        export_html(read, output, source, resolve_placeholders=resolve)
    one = "ONE {x}" if resolve else "ONE {TESRA_P1}{TESRA_P2}{TESRA_P3}"
    assert [unit.source for _, unit in read_units(output)] == [one if text == ONE else text for text in expected]
    told = [record.getMessage() for record in caplog.records if "another source text" in record.getMessage()]
    assert told == ([] if left is None else [
        f"{shown(str(source))}: 1 element(s) hold another source text than their unit ({left}): the original is not "
        "the file the document was read from, and their translations were not written"])


def test_a_document_read_with_inline_markup_is_written_back_as_markup(tmp_path, caplog):
    from tesra import parse

    source = write_source(tmp_path, "<p>Hello <b>bold</b> &amp; <a href='/x'>link</a>.</p>")
    read = parse.html(source, include_tags=True, progress=False)
    (unit_id, unit), = read.data.items()
    assert unit.source == 'Hello <strong>bold</strong> &amp; <a href="/x">link</a>.'
    # The translation's own markup (a script, a tag the source has not) stays text.
    unit.target = 'Salut <a href="/x">lien</a> &amp; <strong>gras</strong> <script>x()</script><em>!</em> 1 &lt; 2'
    output = tmp_path / "out.html"
    export_html(document([(unit_id, unit)]), output, source)
    body = output.read_text().partition("<body>")[2]
    assert body == (
        '<p>Salut <a href="/x">lien</a> &amp; <b>gras</b> &lt;script&gt;x()&lt;/script&gt;&lt;em&gt;!&lt;/em&gt; '
        "1 &lt; 2</p></body></html>"
    )
    # Markup that does not pair up: the block is left as the page holds it, and named.
    unit.target = "Salut <strong>gras"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        export_html(document([(unit_id, unit)]), output, source)
    assert output.read_text().partition("<body>")[2] == '<p>Hello <b>bold</b> &amp; <a href="/x">link</a>.</p></body></html>'
    assert ("1 unit(s) were left as they were: the inline codes of their translation cannot be written as the "
            "original's ('html:p:0': the translation's inline markup does not pair up as the source's does)"
            ) in caplog.text


def test_a_document_read_with_inline_markup_makes_a_minimal_document_of_markup(tmp_path):
    from tesra import parse

    source = write_source(tmp_path, "<p>Hello <b>bold</b> &amp; <a href='/x'>link</a>.</p><p>1 &lt; 2</p>")
    read = parse.html(source, include_tags=True, progress=False)
    (unit_id, unit), (plain_id, plain) = read.data.items()
    unit.target = 'Salut <a href="/x">lien</a> &amp; <strong>gras</strong> <script>x()</script><em>!</em> 1 &lt; 2'
    plain.target = "1 < 2 <b>"  # read without codes: its text is text
    output = tmp_path / "min.html"
    export_html(document([(unit_id, unit), (plain_id, plain)]), output)
    assert output.read_text().partition("<body>\n")[2] == (
        '<p>Salut <a href="/x">lien</a> &amp; <strong>gras</strong> &lt;script&gt;x()&lt;/script&gt;'
        "&lt;em&gt;!&lt;/em&gt; 1 &lt; 2</p>\n<p>1 &lt; 2 &lt;b&gt;</p>\n</body>\n</html>"
    )
    unit.target = None  # the source itself, as markup
    export_html(document([(unit_id, unit)]), output)
    assert '<p>Hello <strong>bold</strong> &amp; <a href="/x">link</a>.</p>' in output.read_text()
    unit.target = "Salut </strong>gras<strong>"
    with pytest.raises(ValueError, match=r"min\.html', unit 'html:p:0': the translation's inline markup does not pair up"):
        export_html(document([(unit_id, unit)]), output)


@pytest.mark.parametrize("element", ["xmp", "iframe", "noembed", "noframes", "script", "style"])
def test_raw_text_elements_come_out_as_they_came_in(tmp_path, element):
    raw = f"<{element}>a &lt; b &amp;amp; <i>c</i> &gt;</{element}>"
    source = write_source(tmp_path, f"<html><body><p>One</p>{raw}</body></html>")
    export_html(document(marked(read_units(source))), tmp_path / "out.html", source)
    assert raw in (tmp_path / "out.html").read_text()


def test_plaintext_runs_to_the_end_unchanged(tmp_path):
    source = write_source(tmp_path, "<p>One</p><plaintext>a &lt; <b>b</b> &amp;")
    export_html(document(marked(read_units(source))), tmp_path / "out.html", source)
    written = (tmp_path / "out.html").read_text()
    assert written.endswith("<p>[html:p:0]</p><plaintext>a &lt; <b>b</b> &amp;")
    assert etree.HTML(written).find(".//plaintext").text == "a &lt; <b>b</b> &amp;"


def test_a_lone_surrogate_is_refused_naming_the_output_and_the_unit(tmp_path):
    source = write_source(tmp_path, "<p>One</p><p>Two</p>")
    units = [("html:p:0", Data(source="One", target="Eins")), ("html:p:1", Data(source="Two", target="Zwei\ud800"))]
    for path, original in ((tmp_path / "out.html", source), (tmp_path / "minimal.html", None)):
        with pytest.raises(ValueError, match=rf"{path.name}', unit 'html:p:1': text cannot be encoded as UTF-8: U\+D800"):
            export_html(document(units), path, original)
        assert not path.exists()


def test_the_files_of_all_locales_are_committed_together(tmp_path, monkeypatch):
    source = write_source(tmp_path, "<p>Hello</p>")
    out = tmp_path / "site"
    out.mkdir()
    (out / "index.de.html").write_text("old de")
    (out / "index.fr.html").write_text("old fr")
    good = Data(source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")})
    failing = Data(source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut\ud800")})
    real_single = html_writer._export_html_single

    def second_locale_fails(document, path, *args):
        real_single(document, path, *args)
        if path.endswith("index.fr.html"):
            raise OSError("disk full")

    with monkeypatch.context() as patch:
        patch.setattr(html_writer, "_export_html_single", second_locale_fails)
        with pytest.raises(OSError, match="disk full"):
            export_html(document([("html:p:0", good)], target_locale=None, target_locales=("de", "fr")), out, source)
    with pytest.raises(ValueError, match="unit 'html:p:0'"):
        export_html(document([("html:p:0", failing)], target_locale=None, target_locales=("de", "fr")), out, source)
    assert (out / "index.de.html").read_text() == "old de" and (out / "index.fr.html").read_text() == "old fr"
    assert sorted(os.listdir(tmp_path)) == ["site", "source.html"] and sorted(os.listdir(out)) == [
        "index.de.html", "index.fr.html"]
    export_html(document([("html:p:0", good)], target_locale=None, target_locales=("de", "fr")), out, source)
    assert [read_units(out / name)[0][1].source for name in ("index.de.html", "index.fr.html")] == ["Hallo", "Salut"]
    assert sorted(os.listdir(tmp_path)) == ["site", "source.html"]


def test_a_new_locale_directory_gets_the_permissions_of_any_new_directory(tmp_path):
    source = write_source(tmp_path, "<p>Hello</p>")
    units = [("html:p:0", Data(source="Hello", targets={"de": TargetData(text="Hallo")}))]
    export_html(document(units, target_locale=None, target_locales=("de",)), tmp_path / "site", source)
    umask = os.umask(0)
    os.umask(umask)
    assert (tmp_path / "site").stat().st_mode & 0o777 == 0o777 & ~umask
