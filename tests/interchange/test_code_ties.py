"""A translation's codes stay tied to the source codes they stand for on
the way through TMX.

TMX ties a translation's code to a source code by its number alone (``i``
of a pair, ``x`` of any code). Whatever the codes' ids look like (the
library's own ``t0``, numbers beside a lone closing code, XLIFF 2 names),
a code a translator moved is written with the number of the source code it
stands for, on every writer, and comes back to XLIFF under that code's id.
"""

from __future__ import annotations

import asyncio

import pytest
from lxml import etree

import tesra
from tesra.export_projection import prepare_export_document
from tesra.exporters.tmx import _export_tmx

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
XLIFF1 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
          '<file original="p" source-language="en" target-language="fr" datatype="html"><body>'
          '<trans-unit id="u"><source>{}</source><target>{}</target></trans-unit></body></file></xliff>\n')
XLIFF2 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0"'
          ' srcLang="en" trgLang="fr"><file id="f"><unit id="u"><segment><source>{}</source><target>{}</target>'
          '</segment></unit></file></xliff>\n')

# (file, each source word with its pair -> the translation's word with the same pair)
MOVED = [
    pytest.param(XLIFF1.format('Read <bx id="t0" rid="pair0"/>bold<ex id="t1" rid="pair0"/> and <bx id="t2" rid="pair1"/>'
                               'link<ex id="t3" rid="pair1"/> now.',
                               'Lis <bx id="t2" rid="pair1"/>lien<ex id="t3" rid="pair1"/> et <bx id="t0" rid="pair0"/>'
                               'gras<ex id="t1" rid="pair0"/> maintenant.'),
                 {"bold": "gras", "link": "lien"}, id="the-librarys-own-ids"),
    pytest.param(XLIFF1.format('A <g id="1">bold</g> <g id="2">italic</g> end<ex id="9"/>.',
                               'B <g id="2">italique</g> <g id="1">gras</g> fin<ex id="9"/>.'),
                 {"bold": "gras", "italic": "italique"}, id="numeric-ids-beside-a-lone-close"),
    pytest.param(XLIFF2.format('A <pc id="a">bold</pc> <pc id="b">link</pc>.', 'B <pc id="b">lien</pc> <pc id="a">gras</pc>.'),
                 {"bold": "gras", "link": "lien"}, id="xliff2-names"),
]


def pair_words(segment, opening: tuple[str, ...], number: str) -> dict[str, str]:
    """Each pair's number (``number`` of its opening code) -> the word it opens."""
    words = {}
    for element in segment.iter():
        if etree.QName(element).localname in opening:
            text = element.text if etree.QName(element).localname == "g" else element.tail
            words[element.get(number)] = text.split()[0]
    return words


def ties(path, segments: tuple[str, str], opening: tuple[str, ...], number: str) -> dict[str, str]:
    """Each source word -> the translation's word under the same pair number."""
    root = etree.parse(str(path)).getroot()
    source, target = next(root.iter(segments[0])), list(root.iter(segments[1]))[-1]
    source_words, target_words = pair_words(source, opening, number), pair_words(target, opening, number)
    assert all(value.isdigit() for value in source_words) or number == "id"
    assert source_words.keys() == target_words.keys()
    return {word: target_words[key] for key, word in source_words.items()}



def _written_by_every_tmx_writer(source: str, tmp_path, xmllint) -> dict[str, bytes]:
    """The TMX each writer makes of ``source`` (``<route>.tmx`` in ``tmp_path``), by route."""
    written = {}
    for route, run in {
        "document": lambda path: tesra.write.tmx(tesra.parse.file(source), path),
        "stream": lambda path: tesra.write.tmx(tesra.stream.file(source), path),
        "async": lambda path: asyncio.run(tesra.async_.write.tmx(tesra.parse.file(source), path)),
        "host": lambda path: _export_tmx(prepare_export_document(tesra.parse.file(source), resolve_placeholders=True),
                                         path, None),
    }.items():
        path = tmp_path / f"{route}.tmx"
        run(str(path))
        xmllint(path)
        written[route] = path.read_bytes()
    return written

@pytest.mark.parametrize(("content", "translated"), MOVED)
def test_moved_codes_keep_their_ties_through_tmx(write, tmp_path, xmllint, content, translated):
    written = _written_by_every_tmx_writer(str(write("in.xlf", content)), tmp_path, xmllint)
    assert len(set(written.values())) == 1, written
    tmx = tmp_path / "document.tmx"
    assert ties(tmx, ("seg", "seg"), ("bpt",), "i") == translated
    # ... and back to XLIFF, under the ids of the source codes.
    xliff = tmp_path / "back.xlf"
    tesra.convert.tmx_to_xliff(str(tmx), str(xliff))
    xmllint(xliff)
    names = (f"{{{XLIFF_NS}}}source", f"{{{XLIFF_NS}}}target")
    assert ties(xliff, names, ("bx", "bpt", "g"), "id") == translated



def test_a_code_the_source_lacks_takes_the_same_fresh_number_on_every_writer(write, tmp_path, xmllint):
    """The translation adds a code before the one it shares with the source:
    the shared one takes the source's number, the new one a number no code
    was written with, alike on the engine and the host."""
    source = str(write("in.xlf", XLIFF1.format('A <x id="a"/> end', 'B <x id="b"/> <x id="a"/> fin')))
    written = _written_by_every_tmx_writer(source, tmp_path, xmllint)
    assert len(set(written.values())) == 1, written
    source_seg, target_seg = (etree.fromstring(seg) for seg in segs(tmp_path / "document.tmx"))
    (shared,) = (ph.get("x") for ph in source_seg.iter("ph"))
    added, tied = (ph.get("x") for ph in target_seg.iter("ph"))
    assert tied == shared and added not in (shared, "1")

# Codes XLIFF names by a word, which TMX cannot: each gets a number, the
# same in the source and the translation wherever the translator moved it.
WORD_NAMED = [
    pytest.param(XLIFF2.format('A <ph id="c1"/>one <ph id="extra"/>two <ph id="3"/>three',
                               'Z <ph id="extra"/>deux <ph id="3"/>trois <ph id="c1"/>un'), id="xliff2-ph"),
    pytest.param(XLIFF1.format('A <ph id="c1">&lt;br/&gt;</ph>one <it id="t" pos="open">&lt;i&gt;</it>two '
                               '<x id="1"/>three', 'Z <x id="1"/>trois <it id="t" pos="open">&lt;i&gt;</it>deux '
                               '<ph id="c1">&lt;br/&gt;</ph>un'), id="xliff1-ph-it"),
]


def numbered_words(segment) -> dict[str, str]:
    """Each code's ``x`` -> the word after it; every code has one, once."""
    words = {}
    for element in segment:
        assert element.get("x", "").isdigit() and element.get("x") not in words, etree.tostring(segment)
        words[element.get("x")] = (element.tail or "").split()[0]
    return words


@pytest.mark.parametrize("content", WORD_NAMED)
def test_codes_named_by_a_word_get_a_number_tied_on_every_writer(write, tmp_path, xmllint, content):
    written = _written_by_every_tmx_writer(str(write("in.xlf", content)), tmp_path, xmllint)
    assert len(set(written.values())) == 1, written
    source, target = (numbered_words(etree.fromstring(seg)) for seg in segs(tmp_path / "document.tmx"))
    assert {word: target[x] for x, word in source.items()} == {"one": "un", "two": "deux", "three": "trois"}
    # ... and back in XLIFF, each code named once, by its number.
    back = tmp_path / "back.xlf"
    tesra.convert.tmx_to_xliff(str(tmp_path / "document.tmx"), str(back))
    xmllint(back)
    root = etree.parse(str(back)).getroot()
    for name, numbers in (("source", source), ("target", target)):
        assert [code.get("id") for code in next(root.iter(f"{{{XLIFF_NS}}}{name}"))] == list(numbers)


def test_a_pair_that_closes_before_it_opens_is_refused_on_every_tmx_writer(write, tmp_path):
    source = str(write("in.xlf", XLIFF2.format('A <sc id="1"/>B<ec startRef="1"/> <ph id="3"/>',
                                               'A <ec startRef="1"/> B <ph id="3"/> <sc id="1"/>C')))
    for route, run in {
        "document": lambda path: tesra.write.tmx(tesra.parse.file(source), path),
        "stream": lambda path: tesra.write.tmx(tesra.stream.file(source), path),
        "async": lambda path: asyncio.run(tesra.async_.write.tmx(tesra.parse.file(source), path)),
    }.items():
        path = tmp_path / f"{route}.tmx"
        with pytest.raises(ValueError, match=rf"{route}\.tmx'?, unit 'u'.*closed before"):
            run(str(path))
        assert not path.exists()


TMX = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" creationtool="T"'
       ' creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="t"/><body>\n'
       '<tu tuid="a"><tuv xml:lang="en"><seg>A <bpt i="1" x="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept> '
       '<bpt i="2" x="5">&lt;i&gt;</bpt>c<ept i="2">&lt;/i&gt;</ept> <ph x="3">&lt;br/&gt;</ph></seg></tuv>'
       '<tuv xml:lang="de"><seg>D <ph x="3">&lt;br/&gt;</ph> <bpt i="2" x="5">&lt;i&gt;</bpt>C<ept i="2">&lt;/i&gt;</ept> '
       '<bpt i="1" x="1">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>\n</body></tmx>\n')


def segs(path) -> list[bytes]:
    return [etree.tostring(seg, with_tail=False) for seg in etree.parse(str(path)).getroot().iter("seg")]


@pytest.mark.parametrize("host", [False, True], ids=["engine", "host"])
def test_tmx_through_xliff_keeps_x_and_i(write, tmp_path, xmllint, host):
    """Each XLIFF code carries its TMX ``x`` as its id and its pair's ``i``
    as its ``rid``, so the way back writes them again."""
    from tesra.exporters.xliff import _export_xliff

    source = str(write("in.tmx", TMX))
    xliff, back = tmp_path / "mid.xlf", tmp_path / "back.tmx"
    if host:
        prepared = prepare_export_document(tesra.parse.file(source), resolve_placeholders=True)
        _export_xliff(prepared, str(xliff), False, None)
        _export_tmx(prepare_export_document(tesra.parse.file(str(xliff)), resolve_placeholders=True), str(back), None)
    else:
        tesra.convert.tmx_to_xliff(source, str(xliff))
        tesra.write.tmx(tesra.stream.file(str(xliff)), str(back))
    xmllint(xliff)
    assert segs(back) == segs(source)


# Isolated codes with and without content, and a container: the number each
# carries stays on its word through XLIFF.
ISOLATED = ('A <it pos="begin" x="4">&lt;i&gt;</it>one <hi x="7" type="bold">two</hi> <it pos="end" x="6"/>three '
            '<it pos="end" x="9">&lt;/u&gt;</it>four')
ISOLATED_MOVED = ('D <hi x="7" type="bold">zwei</hi> <it pos="end" x="9">&lt;/u&gt;</it>vier '
                  '<it pos="begin" x="4">&lt;i&gt;</it>eins <it pos="end" x="6"/>drei')


def numbers_on_words(segment) -> dict[str, str]:
    """Each ``x`` in the segment -> the word it stands before (a container's: the first it holds)."""
    return {element.get("x"): ((element.text if element.tag == "hi" else element.tail) or "").split()[0]
            for element in segment.iter() if element.get("x")}


@pytest.mark.parametrize("host", [False, True], ids=["engine", "host"])
def test_tmx_through_xliff_keeps_x_on_isolated_codes_and_containers(write, tmp_path, xmllint, host):
    from tesra.exporters.xliff import _export_xliff

    source = str(write("in.tmx", _tmx(ISOLATED, ISOLATED_MOVED)))
    xliff, back = tmp_path / "mid.xlf", tmp_path / "back.tmx"
    if host:
        _export_xliff(prepare_export_document(tesra.parse.file(source), resolve_placeholders=True), str(xliff),
                      False, None)
        _export_tmx(prepare_export_document(tesra.parse.file(str(xliff)), resolve_placeholders=True), str(back), None)
    else:
        tesra.convert.tmx_to_xliff(source, str(xliff))
        tesra.write.tmx(tesra.stream.file(str(xliff)), str(back))
    xmllint(xliff)
    xmllint(back)
    written = [numbers_on_words(etree.fromstring(seg)) for seg in segs(back)]
    assert written == [numbers_on_words(etree.fromstring(seg)) for seg in segs(source)]
    assert written[0] == {"4": "one", "7": "two", "6": "three", "9": "four"}


def _tmx(source: str, target: str) -> str:
    return TMX.split("<tu ")[0] + (f'<tu tuid="a"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
                                   f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>\n</body></tmx>\n')


def opened_words(segment) -> dict[str, tuple]:
    """Each word an opening code stands before -> the (id, rid) of that
    code and the id of the code that closes its pair."""
    codes = [(etree.QName(element).localname, element.get("id"), element.get("rid"), (element.tail or "").split())
             for element in segment]
    words = {}
    for name, code_id, rid, tail in codes:
        if name == "bx" or name == "bpt":
            close = next(c for n, c, r, _ in codes if n in ("ex", "ept") and r == rid)
            words[tail[0] if tail else "-"] = (code_id, rid, close)
    return words


# (TMX source, its translation, each source word -> the translation's word
# whose codes stand for the same source codes; a translation's word absent
# here is wrapped in codes the source lacks)
UNNUMBERED = [
    pytest.param('A <hi x="5" type="u">under<sub>sub</sub></hi> <bpt i="1" x="1">&lt;b&gt;</bpt>bold<ept i="1">'
                 '&lt;/b&gt;</ept>', '<hi>unter</hi><hi>neu</hi> <bpt i="1">&lt;b&gt;</bpt>fett<ept i="1">&lt;/b&gt;</ept>',
                 {"under": "unter", "bold": "fett"}, id="containers-beside-a-sub"),
]


@pytest.mark.parametrize("host", [False, True], ids=["engine", "host"])
@pytest.mark.parametrize(("source", "target", "tied"), UNNUMBERED)
def test_a_code_without_numbers_stays_on_its_own_source_code(write, tmp_path, xmllint, host, source, target, tied):
    """A translation's code TMX numbers nowhere is written to XLIFF under the
    names of the source code of its kind it stands for (a closing one: of
    its opening one's partner), or under names no source code has; through
    TMX again, the numbered pairs keep their numbers."""
    from tesra.exporters.xliff import _export_xliff

    xliff, back = tmp_path / "mid.xlf", tmp_path / "back.tmx"
    document = tesra.parse.file(str(write("in.tmx", _tmx(source, target))))
    if host:
        _export_xliff(prepare_export_document(document, resolve_placeholders=True), str(xliff), False, None)
    else:
        tesra.write.xliff(document, str(xliff))
    xmllint(xliff)
    root = etree.parse(str(xliff)).getroot()
    source_words = opened_words(next(root.iter(f"{{{XLIFF_NS}}}source")))
    target_words = opened_words(next(root.iter(f"{{{XLIFF_NS}}}target")))
    assert {word: target_words[tied[word]] for word in tied} == {word: source_words[word] for word in tied}
    names = {name for names in source_words.values() for name in names}
    assert all(not names & set(codes) for word, codes in target_words.items() if word not in tied.values())
    tesra.write.tmx(tesra.parse.file(str(xliff)), str(back))
    seg = list(etree.parse(str(back)).getroot().iter("seg"))
    source_pairs, target_pairs = pair_words(seg[0], ("bpt",), "i"), pair_words(seg[1], ("bpt",), "i")
    assert {word: target_pairs.get(i) for i, word in source_pairs.items() if word in tied} == tied
    assert all(i not in source_pairs for i, word in target_pairs.items() if word not in tied.values())


def _repeated_x_read(write):
    return tesra.parse.file(str(write("in.tmx", _tmx(
        'A <ph x="1">&lt;a/&gt;</ph> B <ph x="1">&lt;b/&gt;</ph> <bpt i="1" x="1">&lt;i&gt;</bpt>C<ept i="1">&lt;/i&gt;</ept>',
        '<bpt i="1" x="1">&lt;i&gt;</bpt>c<ept i="1">&lt;/i&gt;</ept> b <ph x="1">&lt;b/&gt;</ph> a <ph x="1">&lt;a/&gt;</ph>'))))


def _repeated_x_built(write):
    """Codes whose own ids are numbers: the second's is the ``x`` both carry."""
    from tesra.data.structure import BaseStructure, CodePart, Data, Tags, TextPart
    from tesra.data.tag_types import TieData, TieType

    def ph(code_id, order, text):
        return TieData(id=code_id, type=TieType.CUSTOM_STANDALONE, attributes={"x": "1"}, order=order,
                       original_name="ph", original_text=text)

    codes = {"c0": ph("c0", 0, "<a/>"), "1": ph("1", 1, "<b/>")}
    tags = Tags(source_parts=[TextPart("A "), CodePart("c0"), TextPart(" B "), CodePart("1")], source_tag_map=codes,
                target_parts=[TextPart("b "), CodePart("1"), TextPart(" a "), CodePart("c0")],
                target_tag_map=dict(codes))
    return BaseStructure(source_locale="en", target_locale="de", target_locales=("de",),
                         data={"u": Data(source="A  B ", target="b  a ", tags=tags)})


# A TMX segment that gives two codes one ``x``: XLIFF names each code once.
@pytest.mark.parametrize("made", [_repeated_x_read, _repeated_x_built], ids=["read", "numeric-own-ids"])
def test_an_x_repeated_in_a_segment_names_one_xliff_code(write, tmp_path, xmllint, made):
    from tesra.exporters.xliff import _export_xliff

    engine, host = tmp_path / "engine.xlf", tmp_path / "host.xlf"
    tesra.write.xliff(made(write), str(engine))
    _export_xliff(prepare_export_document(made(write), resolve_placeholders=True), str(host), False, None)
    assert engine.read_bytes() == host.read_bytes()
    xmllint(engine)
    root = etree.parse(str(engine)).getroot()
    ids = [[code.get("id") for code in next(root.iter(f"{{{XLIFF_NS}}}{name}"))] for name in ("source", "target")]
    assert all(len(set(names)) == len(names) for names in ids), ids
    assert sorted(ids[0]) == sorted(ids[1])


# A unit read from one file given the translation of another file's unit:
# its codes named as that file names them (TMX numbers beside XLIFF ids, or
# the other way round), each stands for the source code its value names.
TAKEN = [
    pytest.param(("in.xlf", XLIFF1.format('Read <g id="1">bold</g> and <g id="2">link</g> now.', "x")),
                 ("other.tmx", _tmx('Read <bpt i="1"/>bold<ept i="1"/> and <bpt i="2"/>link<ept i="2"/> now.',
                                    'Lis <bpt i="2"/>lien<ept i="2"/> et <bpt i="1"/>gras<ept i="1"/> maintenant.')),
                 id="xliff-unit-tmx-translation"),
    pytest.param(("in.tmx", _tmx('Read <bpt i="1"/>bold<ept i="1"/> and <bpt i="2"/>link<ept i="2"/> now.', "x")),
                 ("other.xlf", XLIFF1.format('Read <g id="1">bold</g> and <g id="2">link</g> now.',
                                             'Lis <g id="2">lien</g> et <g id="1">gras</g> maintenant.')),
                 id="tmx-unit-xliff-translation"),
]


def _given_translation(original: str, other: str, locale: str, streamed: bool):
    """The document of ``original`` whose one unit holds the translation of
    ``other``'s unit for ``locale``."""
    from tesra.data.structure import StreamingStructure, TargetData, TargetTags

    theirs = next(iter(tesra.parse.file(other).data.values()))
    given = next(iter(theirs.targets.values()), None) or TargetData(text=theirs.target, tags=TargetTags(
        tag_map=theirs.tags.target_tag_map, parts=theirs.tags.target_parts))
    if not streamed:
        document = tesra.parse.file(original)
        for unit in document.data.values():
            unit.target, unit.targets = None, {locale: given}
        return document
    source = tesra.stream.file(original)
    items = []
    for unit_id, unit in source.items:
        unit.target, unit.targets = None, {locale: given}
        items.append((unit_id, unit))
    return StreamingStructure(source_locale="en", target_locale=locale, target_locales=(locale,), items=iter(items))


@pytest.mark.parametrize(("original", "other"), TAKEN)
@pytest.mark.parametrize("route", ["document", "stream", "async", "host"])
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_a_translation_from_another_files_unit_stays_tied(write, tmp_path, xmllint, original, other, route, fmt):
    from tesra.exporters.xliff import _export_xliff

    original, other = str(write(*original)), str(write(*other))
    locale = "de" if original.endswith(".tmx") else "fr"
    document = _given_translation(original, other, locale, route == "stream")
    path = tmp_path / f"out.{fmt}"
    if route == "host":
        prepared = prepare_export_document(document, resolve_placeholders=True)
        if fmt == "tmx":
            _export_tmx(prepared, str(path), None)
        else:
            _export_xliff(prepared, str(path), False, None)
    elif route == "async":
        asyncio.run(getattr(tesra.async_.write, fmt)(document, str(path)))
    else:
        getattr(tesra.write, fmt)(document, str(path))
    xmllint(path)
    if fmt == "tmx":
        assert ties(path, ("seg", "seg"), ("bpt",), "i") == {"bold": "gras", "link": "lien"}
    else:
        names = (f"{{{XLIFF_NS}}}source", f"{{{XLIFF_NS}}}target")
        assert ties(path, names, ("bx", "bpt", "g"), "id") == {"bold": "gras", "link": "lien"}
