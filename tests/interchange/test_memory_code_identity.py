"""A memory's codes keep their meaning across its variants: TMX names a code
across the ``tuv``s of a ``tu`` by ``x`` and pairs a ``bpt`` with its
``ept`` by ``i`` within one ``tuv`` only, as tools number it per segment.
So a translation's codes are the source's by ``x`` where its content
agrees, else by their content, and in order where only their order tells
them apart; every writer and regenerator, host and engine, says the same."""

from __future__ import annotations

import asyncio
import re

import pytest

import tesra
from tesra.exporters import tmx as tmx_module
from tesra.exporters import xliff as xliff_module
from tesra.parse.write import regen
from tests.conftest import check_xml

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="x" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" \
srclang="en" datatype="plaintext"/>
<body>
<tu tuid="u0"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>
<tu tuid="u1"><tuv xml:lang="en"><seg>Plain</seg></tuv><tuv xml:lang="fr"><seg>Simple</seg></tuv></tu>
</body></tmx>
"""
XLIFF1 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="f" source-language="en" target-language="fr" datatype="plaintext"><body>
<trans-unit id="u0"><source>{source}</source></trans-unit>
<trans-unit id="u1"><source>Plain</source></trans-unit>
</body></file></xliff>
"""
XLIFF2 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr">
<file id="f">
<unit id="u0"><segment><source>{source}</source></segment></unit>
<unit id="u1"><segment><source>Plain</source></segment></unit>
</file></xliff>
"""

BOLD_ITALIC = ('<bpt i="1">&lt;b&gt;</bpt>Bold<ept i="1">&lt;/b&gt;</ept> and '
               '<bpt i="2">&lt;i&gt;</bpt>italic<ept i="2">&lt;/i&gt;</ept>')
COPY = 'Copy <ph x="1">%s</ph> to <ph x="2">%d</ph>'

# (source seg, target seg, the source code each target code is (by place),
# the target write.xliff writes)
CASES = {
    # Each tuv numbers its pairs from 1: only the content tells them apart.
    "pairs-swapped": (
        BOLD_ITALIC,
        '<bpt i="1">&lt;i&gt;</bpt>Italique<ept i="1">&lt;/i&gt;</ept> et '
        '<bpt i="2">&lt;b&gt;</bpt>gras<ept i="2">&lt;/b&gt;</ept>',
        (2, 3, 0, 1),
        '<bpt id="c2" rid="2">&lt;i&gt;</bpt>Italique<ept id="c3" rid="2">&lt;/i&gt;</ept> et '
        '<bpt id="c0" rid="1">&lt;b&gt;</bpt>gras<ept id="c1" rid="1">&lt;/b&gt;</ept>'),
    # Ends of one content: each is the end of its own start.
    "pair-ends-of-one-content": (
        '<bpt i="1">&lt;em&gt;</bpt>a<ept i="1">&lt;/&gt;</ept> <bpt i="2">&lt;tt&gt;</bpt>b<ept i="2">&lt;/&gt;</ept>',
        '<bpt i="1">&lt;tt&gt;</bpt>B<ept i="1">&lt;/&gt;</ept> <bpt i="2">&lt;em&gt;</bpt>A<ept i="2">&lt;/&gt;</ept>',
        (2, 3, 0, 1),
        '<bpt id="c2" rid="2">&lt;tt&gt;</bpt>B<ept id="c3" rid="2">&lt;/&gt;</ept> '
        '<bpt id="c0" rid="1">&lt;em&gt;</bpt>A<ept id="c1" rid="1">&lt;/&gt;</ept>'),
    # Empty pairs of one kind (a memory of a page's links) that number their
    # pairs across the variants: their i tells them apart.
    "empty-pairs-numbered-alike": (
        '<bpt i="1" type="link"/>here<ept i="1"/> or <bpt i="2" type="link"/>there<ept i="2"/>',
        '<bpt i="2" type="link"/>là<ept i="2"/> ou <bpt i="1" type="link"/>ici<ept i="1"/>', (2, 3, 0, 1),
        '<bx id="c2" rid="2" ctype="link"/>là<ex id="c3" rid="2"/> ou <bx id="c0" rid="1" ctype="link"/>ici'
        '<ex id="c1" rid="1"/>'),
    # An x its content contradicts: the content decides.
    "x-against-content": (COPY, 'Vers <ph x="1">%d</ph>, copier <ph x="2">%s</ph>', (1, 0),
                          'Vers <ph id="2">%d</ph>, copier <ph id="1">%s</ph>'),
    "x-against-order": (COPY, 'Vers <ph x="2">%d</ph>, copier <ph x="1">%s</ph>', (1, 0),
                        'Vers <ph id="2">%d</ph>, copier <ph id="1">%s</ph>'),
    "no-x": ('Copy <ph>%s</ph> to <ph>%d</ph>', 'Vers <ph>%d</ph>, copier <ph>%s</ph>', (1, 0),
             'Vers <ph id="c1">%d</ph>, copier <ph id="c0">%s</ph>'),
    # Codes of equal content without x: their order pairs them.
    "equal-contents": ('File <ph>%s</ph> in <ph>%s</ph>', 'Dans <ph>%s</ph>, fichier <ph>%s</ph>', (0, 1),
                       'Dans <ph id="c0">%s</ph>, fichier <ph id="c1">%s</ph>'),
    "equal-contents-by-x": ('File <ph x="1">%s</ph> in <ph x="2">%s</ph>',
                            'Dossier <ph x="2">%s</ph> : fichier <ph x="1">%s</ph>', (1, 0),
                            'Dossier <ph id="2">%s</ph> : fichier <ph id="1">%s</ph>'),
    # A content no source code holds (an image of the translation's own):
    # its x says which code it is.
    "x-of-a-changed-content": (
        '<ph x="1">&lt;img src="en.png"/&gt;</ph> Logo <ph x="2">%s</ph>',
        '<ph x="2">%s</ph> Logo <ph x="1">&lt;img src="fr.png"/&gt;</ph>', (1, 0),
        '<ph id="2">%s</ph> Logo <ph id="1">&lt;img src="fr.png"/&gt;</ph>'),
}

_CODE = re.compile(r"<(?:bpt|ept|ph)\b[^>]*/>|<(bpt|ept|ph)\b[^>]*>.*?</\1>")
_I_OR_X = re.compile(r' (?:i|x)="[^"]*"')


def _codes(seg):
    return [match[0] for match in _CODE.finditer(seg)]


def _placed(target, source, order, spell):
    """``target`` with its k-th code spelt ``spell(k, source code it is)``."""
    codes = iter(order)
    return _CODE.sub(lambda match: spell(match[0], next(codes)), target)


def _numbered_as(code, source_code):
    """A code's markup with the ``i`` or ``x`` of ``source_code`` for its own."""
    numbers = "".join(_I_OR_X.findall(source_code.partition(">")[0]))
    return re.sub(r"^<\w+", lambda match: match[0] + numbers, _I_OR_X.sub("", code))


def _memory(tmp_path, name):
    source, target, _, _ = CASES[name]
    path = tmp_path / "memory.tmx"
    path.write_text(TMX.format(source=source, target=target), encoding="utf-8")
    return path


def _segments(path, element):
    return re.findall(rf"<{element}\b[^>]*>(.*?)</{element}>", path.read_text(encoding="utf-8"), re.S)


@pytest.fixture(params=["engine", "host"])
def road(request, monkeypatch):
    if request.param == "host":
        for module in (xliff_module, tmx_module):
            monkeypatch.setattr(module, "engine_export", lambda *args, **kwargs: False)
    return request.param


@pytest.mark.parametrize("name", list(CASES))
def test_write_xliff_names_a_memory_s_codes_as_the_source_codes_they_are(tmp_path, road, name):
    output = tmp_path / "out.xlf"
    tesra.write.xliff(tesra.parse.tmx(str(_memory(tmp_path, name)), target_language="fr"), str(output))
    check_xml(output)
    assert _segments(output, "target")[0] == CASES[name][3]


@pytest.mark.parametrize("name", list(CASES))
def test_write_tmx_numbers_a_memory_s_codes_as_the_source_codes_they_are(tmp_path, road, name):
    source, target, order, _ = CASES[name]
    output = tmp_path / "out.tmx"
    tesra.write.tmx(tesra.parse.tmx(str(_memory(tmp_path, name)), target_language="fr"), str(output))
    check_xml(output)
    sources = _codes(source)
    # Each code keeps its content, under the source code's i or x.
    expected = _placed(target, source, order, lambda code, k: _numbered_as(code, sources[k]))
    assert _segments(output, "seg")[1] == expected


def _xliff_code(version, code, k):
    """The XLIFF element standing for a memory's code ``code``, k-th of its
    source (version "1-ph": XLIFF 1.2 holding a standalone code's content in a
    ph, as the memory does)."""
    kind = code[1:4]
    if version == "1-ph" and code.startswith("<ph"):
        return re.sub(r"^<ph[^>]*?(/?)>", rf'<ph id="{k + 1}"\1>', code)
    if version != 2:
        return {"bpt": f'<g id="{k + 1}">', "ept": "</g>"}.get(kind, f'<x id="{k + 1}"/>')
    return {"bpt": f'<pc id="{k + 1}">', "ept": "</pc>"}.get(kind, f'<ph id="{k + 1}"/>')


# A memory's code without x is no code of the original's own, even where the
# original has an element of its name (XLIFF's ph requires the id the memory's
# lacks): it is the original's code its content names.
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("version", [1, "1-ph", 2])
@pytest.mark.parametrize("name", list(CASES))
def test_regen_xliff_from_a_memory_puts_each_code_where_the_translator_did(tmp_path, route, version, name):
    source, target, order, _ = CASES[name]
    memory = _memory(tmp_path, name)
    original = tmp_path / "original.xlf"
    sources = _codes(source)
    original_source = _placed(source, source, range(len(sources)), lambda code, k: _xliff_code(version, code, k))
    original.write_text((XLIFF2 if version == 2 else XLIFF1).format(source=original_source), encoding="utf-8")
    output = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(tesra.parse.tmx(str(memory), target_language="fr"), str(original), str(output)))
    else:
        reader = tesra.stream if route == "streamed" else tesra.parse
        regen.xliff(reader.tmx(str(memory), target_language="fr"), str(original), str(output))
    check_xml(output)
    expected = _placed(target, source, order, lambda code, k: _xliff_code(version, sources[k], k))
    assert _segments(output, "target") == [expected, "Simple"]


@pytest.mark.parametrize("name", list(CASES))
def test_a_memory_through_write_xliff_comes_back_into_it_with_its_codes_in_place(tmp_path, road, name):
    source, target, order, _ = CASES[name]
    translation = tmp_path / "translation.xlf"
    tesra.write.xliff(tesra.parse.tmx(str(_memory(tmp_path, name)), target_language="fr"), str(translation))
    original = tmp_path / "original.tmx"
    original.write_text(TMX.format(source=source, target="").replace("<seg>Simple</seg>", "<seg/>"),
                        encoding="utf-8")
    output = tmp_path / "out.tmx"
    regen.tmx(tesra.parse.xliff(str(translation)), str(original), str(output), target_locale="fr")
    check_xml(output)
    sources = _codes(source)
    assert _segments(output, "seg")[1] == _placed(target, source, order, lambda code, k: sources[k])
