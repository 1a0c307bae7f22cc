"""A page with inline markup translated through XLIFF or TMX and regenerated:
the translation's codes become the page's own elements again, wherever the
translator put them; codes the page does not have are refused."""

from __future__ import annotations

import asyncio
import logging
import re

import pytest
from lxml import etree

import tesra

PAGE = (
    '<!DOCTYPE html><html lang="en"><head><title>Help</title></head><body>'
    '<p>Click <b>Save</b> now, <a href="/help?x=1&amp;y=2">read this</a><br>then <i><b>go</b></i>.</p>'
    "</body></html>"
)
UNIT = "html:p:1"

# XLIFF codes as the page's XLIFF names them: t0/t1 the bold pair, t2/t3 the
# link, t4 the line break, t5/t8 the italic pair around the bold pair t6/t7.
B, EB = '<bx id="t0" rid="pair0"/>', '<ex id="t1" rid="pair0"/>'
A, EA = '<bx id="t2" rid="pair1"/>', '<ex id="t3" rid="pair1"/>'
BR = '<x id="t4"/>'
I, II, EII, EI = '<bx id="t5" rid="pair2"/>', '<bx id="t6" rid="pair3"/>', '<ex id="t7" rid="pair3"/>', '<ex id="t8" rid="pair2"/>'
LINK = '<a href="/help?x=1&amp;y=2">'

WRITTEN = [
    pytest.param(
        f"Cliquez {B}Enregistrer{EB} maintenant, {A}lisez ceci{EA}{BR}puis {I}{II}allez{EII}{EI}.",
        f"Cliquez <b>Enregistrer</b> maintenant, {LINK}lisez ceci</a><br>puis <i><b>allez</b></i>.",
        id="in-place",
    ),
    pytest.param(
        f"{A}Lisez ceci{EA}{BR}{I}{II}Allez{EII}{EI} et cliquez {B}Enregistrer{EB}.",
        f"{LINK}Lisez ceci</a><br><i><b>Allez</b></i> et cliquez <b>Enregistrer</b>.",
        id="moved",
    ),
    pytest.param(
        f"Cliquez Enregistrer, {A}lisez{EA} puis {I}allez{EI}.",
        f"Cliquez Enregistrer, {LINK}lisez</a> puis <i>allez</i>.",
        id="dropped",
    ),
    pytest.param(
        '<g id="t0">Enregistrer</g> &lt;script&gt;alert(1)&lt;/script&gt; &amp; <g id="t2">plus</g>',
        f"<b>Enregistrer</b> &lt;script&gt;alert(1)&lt;/script&gt; &amp; {LINK}plus</a>",
        id="g-and-markup-as-text",
    ),
]

LEFT = [
    pytest.param(f"Cliquez {B}ici{EB}<x id=\"t99\"/>", "'x' (id 't99') is not one of the source's codes", id="foreign"),
    pytest.param(f"Cliquez{BR} et{BR}", "'x' (id 't4') stands in it more than once", id="twice"),
    pytest.param(f"Cliquez {B}ici.", "do not pair up", id="left-open"),
    pytest.param(f"{I}{II}croisé{EI}{EII}", "do not pair up", id="crossed"),
]


def _paragraph(path) -> str:
    return re.search(r"<p>(.*)</p>", path.read_text(encoding="utf-8")).group(1)


def _regen_by(route, translation, page, output):
    """``page`` regenerated into ``output`` from the file ``translation``, whole, streamed or awaited."""
    if route == "async":
        asyncio.run(tesra.parse.write.regen.html_async(tesra.parse.file(str(translation)), str(page), str(output)))
    else:
        read = tesra.stream.file if route == "streamed" else tesra.parse.file
        tesra.parse.write.regen.html(read(str(translation)), str(page), str(output))


def assert_paragraph_left(page, output, caplog, problem):
    """The paragraph of ``output`` left as the ``page`` holds it and named
    with ``problem``; the title written."""
    assert _paragraph(output) == _paragraph(page) and "<title>Aide</title>" in output.read_text(encoding="utf-8")
    assert (f"1 unit(s) were left as they were: the inline codes of their translation cannot be written as the "
            f"original's ('{UNIT}': ") in caplog.text and problem in caplog.text, caplog.text


def _xliff(tmp_path, target: str) -> str:
    """The page's XLIFF as a translator sends it back: the paragraph's target
    as given, the title translated."""
    page = tmp_path / "page.html"
    page.write_text(PAGE, encoding="utf-8")
    tesra.write.xliff(tesra.parse.file(str(page)), str(tmp_path / "page.xlf"))
    text = (tmp_path / "page.xlf").read_text(encoding="utf-8")
    text = text.replace('source-language="en"', 'source-language="en" target-language="fr"')
    text = text.replace("<source>Help</source>", "<source>Help</source><target>Aide</target>")
    text = re.sub(r"(<source>Click .*</source>)", lambda found: f"{found.group(1)}<target>{target}</target>", text)
    (tmp_path / "page.fr.xlf").write_text(text, encoding="utf-8")
    return str(tmp_path / "page.fr.xlf")


@pytest.mark.parametrize("read", [tesra.parse.file, tesra.stream.file], ids=["whole", "streamed"])
@pytest.mark.parametrize("target, expected", WRITTEN)
def test_translated_codes_become_the_page_elements(target, expected, read, tmp_path):
    translated = read(_xliff(tmp_path, target))
    output = tmp_path / "page.fr.html"
    tesra.parse.write.regen.html(translated, str(tmp_path / "page.html"), str(output))
    assert _paragraph(output) == expected
    parser = etree.HTMLParser(recover=False, no_network=True)
    etree.parse(str(output), parser)
    assert list(parser.error_log) == []
    again = tesra.parse.html(str(output), progress=False)
    assert [unit.source for unit in again.data.values()][0] == "Aide"


# The translated XLIFF read and written again before the page is regenerated
# from it (to merge it, or change a state): its moved codes stay tied to the
# source's.
REWRITES = {
    "document": lambda path, out: tesra.write.xliff(tesra.parse.file(path), out),
    "stream": lambda path, out: tesra.write.xliff(tesra.stream.file(path), out),
    "grouped": lambda path, out: tesra.write.xliff(tesra.parse.file(path), out, group_by_resource=True),
    "tesra": lambda path, out: tesra.Tesra.parse(path).output(out),
}


@pytest.mark.parametrize("rewrite", REWRITES.values(), ids=REWRITES.keys())
@pytest.mark.parametrize("target, expected", [
    WRITTEN[1],
    pytest.param('<g id="t2">Lisez</g> puis <g id="t0">ici</g>.', f"{LINK}Lisez</a> puis <b>ici</b>.", id="moved-g"),
])
def test_moved_codes_stay_on_their_words_through_a_rewritten_xliff(target, expected, rewrite, tmp_path):
    rewritten = tmp_path / "rewritten.xlf"
    rewrite(_xliff(tmp_path, target), rewritten)
    output = tmp_path / "page.fr.html"
    tesra.parse.write.regen.html(tesra.parse.file(str(rewritten)), str(tmp_path / "page.html"), str(output))
    assert _paragraph(output) == expected


# Codes the page cannot hold where the paragraph stands (a code its source
# lacks, one twice, a pair left open or crossed): the paragraph is left as
# the page holds it and named with the reason, the rest of the page written.
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("target, problem", LEFT)
def test_codes_the_page_cannot_hold_leave_their_paragraph(target, problem, route, tmp_path, caplog):
    translation = _xliff(tmp_path, target)
    output = tmp_path / "page.fr.html"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regen_by(route, translation, tmp_path / "page.html", output)
    assert_paragraph_left(tmp_path / "page.html", output, caplog, problem)


# The page edited since its XLIFF was made: the paragraph whose text is no
# longer the one its unit was read from is left as the page now holds it and
# named; the rest of the page is written.
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_a_page_edited_since_its_xliff_leaves_the_edited_paragraph(route, tmp_path, caplog):
    translation = _xliff(tmp_path, WRITTEN[0].values[0])
    page = tmp_path / "page.html"
    page.write_text(PAGE.replace("Click", "Press"), encoding="utf-8")
    output = tmp_path / "page.fr.html"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regen_by(route, translation, page, output)
    assert _paragraph(output) == _paragraph(page) and "<title>Aide</title>" in output.read_text(encoding="utf-8")
    assert (f"1 element(s) hold another source text than their unit ('{UNIT}'): the original is not the file "
            "the document was read from, and their translations were not written") in caplog.text, caplog.text


# Another tool's XLIFF of the page, made from the library's: the codes, of
# no content, renumbered, an ``x`` (XLIFF 2: a ``ph``) for each end of a pair.
# Where every code of its source stands where the page's does, each is the
# page's code there; else the paragraph is left as it was and named, and the
# rest of the page written.
SOURCE = f"Click {B}Save{EB} now, {A}read this{EA}{BR}then {I}{II}go{EII}{EI}."
PAGE_PARAGRAPH = re.search(r"<p>(.*)</p>", PAGE).group(1)
LEFT = None


def _unpaired(markup, version=1):
    element = "x" if version == 1 else "ph"
    return re.sub(r'<(?:bx|ex|x) id="t(\d)"(?: rid="pair\d")?/>',
                  lambda code: f'<{element} id="{int(code[1]) + 1}"/>', markup)


def _other_tools_xliff(tmp_path, source, target, version):
    path = tmp_path / "other.xlf"
    if version == 1:
        path.write_text(
            '<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
            '<file original="page.html" source-language="en" target-language="fr" datatype="html"><body>'
            '<trans-unit id="html:title:0"><source>Help</source><target>Aide</target></trans-unit>'
            f'<trans-unit id="{UNIT}"><source>{source}</source><target>{target}</target></trans-unit>'
            "</body></file></xliff>", encoding="utf-8")
    else:
        path.write_text(
            '<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" '
            'trgLang="fr"><file id="f"><unit id="html:title:0"><segment><source>Help</source><target>Aide</target>'
            f"</segment></unit><unit id=\"{UNIT}\"><segment><source>{source}</source><target>{target}</target>"
            "</segment></unit></file></xliff>", encoding="utf-8")
    return path


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("source, target, expected", [
    pytest.param(SOURCE, WRITTEN[0].values[0], WRITTEN[0].values[1], id="x-for-each-end"),
    pytest.param(SOURCE, WRITTEN[1].values[0], WRITTEN[1].values[1], id="x-for-each-end-moved"),
    # A pair written as one code: fewer codes than the page holds there.
    pytest.param(SOURCE.replace(f"{B}Save{EB}", f"{B}Save"), WRITTEN[0].values[0].replace(EB, ""), LEFT,
                 id="a-pair-as-one-code"),
    # A code standing elsewhere in the text than the page's.
    pytest.param(SOURCE.replace(f"{B}Save", f"Save{B}"), WRITTEN[0].values[0], LEFT, id="a-code-elsewhere"),
    # Put back as the page's codes, the bold pair's ends would cross.
    pytest.param(SOURCE, WRITTEN[0].values[0].replace(f"{B}Enregistrer{EB}", f"{EB}Enregistrer{B}"), LEFT,
                 id="ends-crossed"),
])
def test_another_tools_codes_of_no_content_are_the_page_s_by_their_places(
        tmp_path, caplog, route, version, source, target, expected):
    page = tmp_path / "page.html"
    page.write_text(PAGE, encoding="utf-8")
    other = _other_tools_xliff(tmp_path, _unpaired(source, version), _unpaired(target, version), version)
    output = tmp_path / "page.fr.html"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(tesra.parse.write.regen.html_async(tesra.parse.file(str(other)), str(page), str(output)))
        else:
            read = tesra.stream.file if route == "streamed" else tesra.parse.file
            tesra.parse.write.regen.html(read(str(other)), str(page), str(output))
    assert "<title>Aide</title>" in output.read_text(encoding="utf-8")
    told = [message for message in (record.getMessage() for record in caplog.records)
            if "stand for none of the original's" in message]
    if expected is LEFT:
        assert _paragraph(output) == PAGE_PARAGRAPH
        assert len(told) == 1 and f"'{UNIT}'" in told[0], told
    else:
        assert _paragraph(output) == expected
        assert not told


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("target", [
    pytest.param("<ph/>Cliquez <ph/>Enregistrer<ph/> maintenant, <ph/>lisez ceci<ph/><ph/>puis <ph/><ph/>allez<ph/>"
                 "<ph/>.", id="in-place"),
    pytest.param("<ph/>Lisez ceci<ph/><ph/>puis <ph/><ph/>allez<ph/><ph/>, cliquez <ph/>Enregistrer<ph/>.",
                 id="moved"),
])
def test_a_memory_s_codes_of_no_content_named_by_nothing_leave_their_paragraph(tmp_path, caplog, route, target):
    """A memory of another tool with a ``ph`` of no content for each code of
    the page: only their order would tell the translator's apart, which is
    no answer where pairs were moved (the link would take the page's bold)."""
    page = tmp_path / "page.html"
    page.write_text(PAGE, encoding="utf-8")
    source = "Click <ph/>Save<ph/> now, <ph/>read this<ph/><ph/>then <ph/><ph/>go<ph/><ph/>."
    memory = tmp_path / "page.tmx"
    memory.write_text(
        '<?xml version="1.0"?><tmx version="1.4"><header creationtool="x" creationtoolversion="1" '
        'segtype="sentence" o-tmf="x" adminlang="en" srclang="en" datatype="html"/><body>'
        '<tu tuid="html:title:0"><tuv xml:lang="en"><seg>Help</seg></tuv>'
        '<tuv xml:lang="fr"><seg>Aide</seg></tuv></tu>'
        f'<tu tuid="{UNIT}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>'
        "</body></tmx>", encoding="utf-8")
    output = tmp_path / "page.fr.html"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(tesra.parse.write.regen.html_async(tesra.parse.tmx(str(memory), target_language="fr"),
                                                           str(page), str(output)))
        else:
            read = tesra.stream.tmx if route == "streamed" else tesra.parse.tmx
            tesra.parse.write.regen.html(read(str(memory), target_language="fr"), str(page), str(output))
    assert "<title>Aide</title>" in output.read_text(encoding="utf-8")
    assert _paragraph(output) == PAGE_PARAGRAPH
    told = [message for message in (record.getMessage() for record in caplog.records)
            if "stand for none of the original's" in message]
    assert len(told) == 1 and f"'{UNIT}'" in told[0], told


def test_tokens_set_in_code_are_the_codes_of_the_source(tmp_path):
    """A target set in code with the unit's tokens, moved about."""
    translated = tesra.parse.file(_xliff(tmp_path, "x"))
    unit = translated.data[UNIT]
    unit.target = (
        "{TESRA_P3}Lisez{TESRA_P4}{TESRA_P5}{TESRA_P6}{TESRA_P7}puis{TESRA_P8}{TESRA_P9} cliquez {TESRA_P1}ici{TESRA_P2}."
    )
    output = tmp_path / "page.fr.html"
    tesra.parse.write.regen.html(translated, str(tmp_path / "page.html"), str(output))
    assert _paragraph(output) == f"{LINK}Lisez</a><br><i><b>puis</b></i> cliquez <b>ici</b>."


TMX_TARGET = (
    '<bpt i="1">&lt;a&gt;</bpt>Lisez<ept i="1">&lt;/a&gt;</ept><ph x="4">&lt;br&gt;</ph>'
    ' puis cliquez <bpt i="0">&lt;b&gt;</bpt>ici<ept i="0">&lt;/b&gt;</ept>.'
)


@pytest.mark.parametrize("target, expected", [
    (TMX_TARGET, f"{LINK}Lisez</a><br> puis cliquez <b>ici</b>."),
    (TMX_TARGET.replace('i="0"', 'i="7"'), "'bpt' (i '7') is not one of the source's codes"),
])
def test_through_tmx(target, expected, tmp_path, caplog):
    page = tmp_path / "page.html"
    page.write_text(PAGE, encoding="utf-8")
    tesra.write.tmx(tesra.parse.file(str(page)), str(tmp_path / "page.tmx"))
    text = (tmp_path / "page.tmx").read_text(encoding="utf-8")
    text = re.sub(r"(<seg>(Click .*|Help)</seg>\s*</tuv>)", lambda found: (
        f'{found.group(1)}<tuv xml:lang="fr"><seg>{target if found.group(2) != "Help" else "Aide"}</seg></tuv>'
    ), text)
    (tmp_path / "page.fr.tmx").write_text(text, encoding="utf-8")
    translated = tesra.parse.file(str(tmp_path / "page.fr.tmx"))
    translated.target_locale = "fr"
    output = tmp_path / "page.fr.html"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        tesra.parse.write.regen.html(translated, str(page), str(output))
    if expected.startswith("'"):
        assert_paragraph_left(page, output, caplog, expected)
        return
    assert _paragraph(output) == expected


def test_xliff_2_codes(tmp_path):
    """A translator's XLIFF 2 file: paired, started and ended codes."""
    page = tmp_path / "page.html"
    page.write_text(PAGE, encoding="utf-8")
    source = (
        'Click <pc id="1">Save</pc> now, <pc id="2">read this</pc><ph id="3"/>then '
        '<sc id="4"/><pc id="5">go</pc><ec startRef="4"/>.'
    )
    target = '<sc id="4"/><pc id="5">Allez</pc><ec startRef="4"/><ph id="3"/>et <pc id="1">ici</pc>.'
    (tmp_path / "page.xlf").write_text(
        '<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" '
        f'trgLang="fr"><file id="f"><unit id="{UNIT}"><segment><source>{source}</source><target>{target}</target>'
        "</segment></unit></file></xliff>",
        encoding="utf-8",
    )
    output = tmp_path / "page.fr.html"
    tesra.parse.write.regen.html(tesra.parse.file(str(tmp_path / "page.xlf")), str(page), str(output))
    assert _paragraph(output) == "<i><b>Allez</b></i><br>et <b>ici</b>."


def test_without_the_page_its_codes_have_no_elements(tmp_path):
    """Written as a page of its own, a unit with XLIFF codes has nothing to
    write them as: refused, naming the output and the unit."""
    translated = tesra.parse.file(_xliff(tmp_path, f"Cliquez {B}ici{EB}."))
    output = tmp_path / "own.html"
    with pytest.raises(ValueError, match=rf"own\.html', unit '{UNIT}': Inline code 'c0' \('bx'\) cannot be represented"):
        tesra.write.html(translated, str(output))
    assert not output.exists()


def test_an_image_code_moved_keeps_its_translated_alternative_text(tmp_path):
    page = tmp_path / "img.html"
    page.write_text("<body><p>See <b>the</b> <img src='c.png' alt='cup'> here</p></body>", encoding="utf-8")
    tesra.write.xliff(tesra.parse.file(str(page)), str(tmp_path / "img.xlf"))
    translated = tesra.parse.file(str(tmp_path / "img.xlf"))
    translated.target_locale = "fr"
    translated.data["html:p:0"].target = "{TESRA_P3} ici, voir {TESRA_P1}la{TESRA_P2}"
    translated.data["html:img.alt:1"].target = "tasse"
    output = tmp_path / "img.fr.html"
    tesra.parse.write.regen.html(translated, str(page), str(output))
    assert _paragraph(output) == '<img src="c.png" alt="tasse"> ici, voir <b>la</b>'
