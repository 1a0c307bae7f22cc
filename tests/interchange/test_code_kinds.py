"""A code's kind crosses between TMX and XLIFF in each format's own words.

TMX tells it in ``type``, XLIFF 1.2 in ``ctype``: a kind both formats list
goes across in the other's spelling (TMX ``ulined`` is XLIFF
``underlined``), one only TMX lists goes to XLIFF as an ``x-`` name and
comes back as it was, any other kind is carried as an ``x-`` name, and a
code whose kind nothing tells gets none (never a name of the model's own,
such as ``custom.open``). Every writer of a document or a stream, the
conversion and the regeneration write the same kinds.
"""

from __future__ import annotations

import asyncio
import re

import pytest
from lxml import etree

import tesra
from tesra.exporters.tmx import _export_tmx
from tesra.exporters.xliff import _export_xliff
from tesra.export_projection import prepare_export_document

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"

TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" creationtool="T"'
            ' creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="t"/><body>\n')

# TMX codes of every sort of kind, in source and translation.
TMX_SEGMENT = (
    '<bpt i="1" x="1" type="ulined">&lt;u&gt;</bpt>{0}<ept i="1">&lt;/u&gt;</ept> '
    '<bpt i="2" x="2" type="color">&lt;font&gt;</bpt>{0}<ept i="2">&lt;/font&gt;</ept> '
    '<ph x="3" type="fnote">&lt;f/&gt;</ph><ph x="4" type="lb">&lt;br/&gt;</ph> '
    '<hi type="verb" x="5">{0}</hi> <ph x="6">&lt;a title="<sub type="x-title">{0}</sub>"/&gt;</ph> '
    '<bpt i="3" x="7" type="x-mine">&lt;q&gt;</bpt>{0}<ept i="3">&lt;/q&gt;</ept>'
)
TMX_KINDS = (TMX_HEAD + '<tu tuid="k"><tuv xml:lang="en"><seg>' + TMX_SEGMENT.format("a") + "</seg></tuv>"
             '<tuv xml:lang="de"><seg>' + TMX_SEGMENT.format("b") + "</seg></tuv></tu>\n</body></tmx>\n")
# (element, ctype) of each code in XLIFF, then (element, type) back in TMX;
# a sub is listed after the code that holds it.
TMX_AS_XLIFF = [("bpt", "underlined"), ("ept", None), ("bpt", "x-color"), ("ept", None), ("ph", "x-fnote"),
                ("ph", "lb"), ("bx", "x-verb"), ("ex", None), ("ph", None), ("sub", "x-title"),
                ("bpt", "x-mine"), ("ept", None)]
TMX_BACK = [("bpt", "ulined"), ("ept", None), ("bpt", "color"), ("ept", None), ("ph", "fnote"), ("ph", "lb"),
            ("bpt", "x-verb"), ("ept", None), ("ph", None), ("sub", "x-title"), ("bpt", "x-mine"), ("ept", None)]

XLIFF_SEGMENT = (
    '<g id="1">{0}</g> <g id="2" ctype="underlined">{0}</g> <g id="3" ctype="bold">{0}</g> <x id="4"/>'
    '<x id="5" ctype="image"/> <bpt id="6" ctype="x-color">&lt;font&gt;</bpt>{0}<ept id="6">&lt;/font&gt;</ept> '
    '<ph id="7">&lt;a title="<sub ctype="x-title" xid="t1">{0}</sub>"/&gt;</ph>'
)
XLIFF_KINDS = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>\n'
    '<trans-unit id="k"><source>' + XLIFF_SEGMENT.format("a") + '</source><target state="translated">'
    + XLIFF_SEGMENT.format("b") + "</target></trans-unit>\n</body></file></xliff>\n"
)
XLIFF_AS_TMX = [("bpt", None), ("ept", None), ("bpt", "ulined"), ("ept", None), ("bpt", "bold"), ("ept", None),
                ("ph", None), ("ph", "image"), ("bpt", "color"), ("ept", None), ("ph", None), ("sub", "x-title")]
XLIFF_BACK = [("bx", None), ("ex", None), ("bx", "underlined"), ("ex", None), ("bx", "bold"), ("ex", None),
              ("x", None), ("x", "image"), ("bpt", "x-color"), ("ept", None), ("ph", None), ("sub", "x-title")]


def kinds(path, segment: str) -> list[tuple[str, str | None]]:
    """(element, kind) of each code in the first ``segment`` element of the file (``seg`` of
    the source in TMX, ``source`` in XLIFF), in document order."""
    root = etree.parse(str(path)).getroot()
    first = next(root.iter(f"{{{XLIFF_NS}}}{segment}" if segment != "seg" else "seg"))
    kind = "type" if segment == "seg" else "ctype"
    return [(etree.QName(code).localname, code.get(kind)) for code in first.iter() if code is not first]


def target_kinds(path, segment: str) -> list[tuple[str, str | None]]:
    root = etree.parse(str(path)).getroot()
    found = list(root.iter("seg" if segment == "seg" else f"{{{XLIFF_NS}}}target"))[-1]
    kind = "type" if segment == "seg" else "ctype"
    return [(etree.QName(code).localname, code.get(kind)) for code in found.iter() if code is not found]


def written_alike(tmp_path, routes: dict, suffix: str, xmllint):
    """The file every route writes, checked to be the same bytes on each."""
    written = {}
    for name, write in routes.items():
        path = tmp_path / f"{name}{suffix}"
        write(str(path))
        xmllint(path)
        written[name] = path.read_bytes()
    assert written == dict.fromkeys(routes, written[next(iter(routes))])
    return tmp_path / f"{next(iter(routes))}{suffix}"


def test_tmx_kinds_go_to_xliff_and_come_back(write, tmp_path, xmllint):
    source = str(write("kinds.tmx", TMX_KINDS))
    xliff = written_alike(tmp_path, {
        "convert": lambda path: tesra.convert.tmx_to_xliff(source, path),
        "document": lambda path: tesra.write.xliff(tesra.parse.file(source), path),
        "stream": lambda path: tesra.write.xliff(tesra.stream.file(source), path),
        "async": lambda path: asyncio.run(tesra.async_.write.xliff(tesra.parse.file(source), path)),
        "host": lambda path: _export_xliff(prepare_export_document(tesra.parse.file(source), resolve_placeholders=True),
                                           path, False, None),
    }, ".xlf", xmllint)
    assert kinds(xliff, "source") == target_kinds(xliff, "target") == TMX_AS_XLIFF
    tmx = written_alike(tmp_path, {
        "back": lambda path: tesra.write.tmx(tesra.parse.file(str(xliff)), path),
        "back-stream": lambda path: tesra.write.tmx(tesra.stream.file(str(xliff)), path),
        "back-host": lambda path: _export_tmx(prepare_export_document(tesra.parse.file(str(xliff)),
                                                                      resolve_placeholders=True), path, None),
    }, ".tmx", xmllint)
    assert kinds(tmx, "seg") == target_kinds(tmx, "seg") == TMX_BACK


def test_xliff_kinds_go_to_tmx_and_come_back(write, tmp_path, xmllint):
    source = str(write("kinds.xlf", XLIFF_KINDS))
    tmx = written_alike(tmp_path, {
        "document": lambda path: tesra.write.tmx(tesra.parse.file(source), path),
        "stream": lambda path: tesra.write.tmx(tesra.stream.file(source), path),
        "export": lambda path: tesra.export.tmx(tesra.parse.file(source), path),
        "host": lambda path: _export_tmx(prepare_export_document(tesra.parse.file(source), resolve_placeholders=True),
                                         path, None),
    }, ".tmx", xmllint)
    assert kinds(tmx, "seg") == target_kinds(tmx, "seg") == XLIFF_AS_TMX
    # Regenerated into a TMX of the same source that held another translation.
    original = write("original.tmx", re.sub(r'(<tuv xml:lang="de"><seg>).*?(</seg>)', r"\1old\2",
                                            tmx.read_text(encoding="utf-8"), flags=re.S))
    tesra.parse.write.regen.tmx(tesra.parse.file(source), str(original), str(tmp_path / "regen.tmx"))
    assert target_kinds(tmp_path / "regen.tmx", "seg") == XLIFF_AS_TMX
    xliff = tmp_path / "back.xlf"
    tesra.convert.tmx_to_xliff(str(tmx), str(xliff))
    assert kinds(xliff, "source") == target_kinds(xliff, "target") == XLIFF_BACK


@pytest.mark.parametrize("html", [False, True], ids=["document", "html"])
def test_no_kind_of_the_models_own_reaches_tmx(tmp_path, html):
    """A code of another format (an HTML element, an XLIFF code without
    ``ctype``) is written with TMX's kind or an ``x-`` name, or none."""
    if html:
        page = tmp_path / "p.html"
        page.write_text('<html><body><p>A <b>b</b> <strong>s</strong> <a href="x">l</a><br>'
                        '<img src="i.png"> <span class="c">c</span> <u>u</u></p></body></html>', encoding="utf-8")
        document = tesra.parse.file(str(page))
    else:
        page = tmp_path / "p.xlf"
        page.write_text(XLIFF_KINDS, encoding="utf-8")
        document = tesra.parse.file(str(page))
    tesra.write.tmx(document, str(tmp_path / "out.tmx"))
    types = [kind for _, kind in kinds(tmp_path / "out.tmx", "seg") if kind is not None]
    assert types and not [kind for kind in types if "." in kind]
    if html:
        assert types == ["bold", "x-strong", "link", "lb", "image", "x-span", "ulined"]


# XLIFF 2 tells a kind in subType and type: those TMX and XLIFF 1.2 list go
# across as theirs, any other as an "x-" name (TMX defines no "other").
XLIFF2_SEGMENT = ('<pc id="a" type="fmt" subType="xlf:b">{0}</pc><pc id="b" type="fmt" subType="xlf:i">{0}</pc>'
                  '<pc id="c" type="fmt" subType="xlf:u">{0}</pc><pc id="d" type="link">{0}</pc>'
                  '<pc id="e" type="fmt">{0}</pc><ph id="f" type="other"/><ph id="g" type="image"/>')
XLIFF2_KINDS = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0"'
                ' version="2.0" srcLang="en" trgLang="de"><file id="f"><unit id="k"><segment><source>'
                + XLIFF2_SEGMENT.format("a") + "</source><target>" + XLIFF2_SEGMENT.format("b")
                + "</target></segment></unit></file></xliff>\n")
XLIFF2_AS_TMX = [("bpt", "bold"), ("ept", None), ("bpt", "italic"), ("ept", None), ("bpt", "ulined"), ("ept", None),
                 ("bpt", "link"), ("ept", None), ("bpt", "x-fmt"), ("ept", None), ("ph", "x-other"), ("ph", "image")]
XLIFF2_AS_XLIFF = [("bx", "bold"), ("ex", None), ("bx", "italic"), ("ex", None), ("bx", "underlined"), ("ex", None),
                   ("bx", "link"), ("ex", None), ("bx", "x-fmt"), ("ex", None), ("x", "x-other"), ("x", "image")]


def test_xliff2_kinds_go_to_tmx_and_xliff(write, tmp_path, xmllint):
    source = str(write("kinds.xlf", XLIFF2_KINDS))
    tmx = written_alike(tmp_path, {
        "document": lambda path: tesra.write.tmx(tesra.parse.file(source), path),
        "stream": lambda path: tesra.write.tmx(tesra.stream.file(source), path),
        "host": lambda path: _export_tmx(prepare_export_document(tesra.parse.file(source), resolve_placeholders=True),
                                         path, None),
    }, ".tmx", xmllint)
    assert kinds(tmx, "seg") == target_kinds(tmx, "seg") == XLIFF2_AS_TMX
    xliff = written_alike(tmp_path, {
        "document": lambda path: tesra.write.xliff(tesra.parse.file(source), path),
        "host": lambda path: _export_xliff(prepare_export_document(tesra.parse.file(source), resolve_placeholders=True),
                                           path, False, None),
    }, ".xlf", xmllint)
    assert kinds(xliff, "source") == target_kinds(xliff, "target") == XLIFF2_AS_XLIFF
