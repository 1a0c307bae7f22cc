"""TMX and XLIFF regeneration writes translations into the original's own bytes.

The output must hold what a rewrite of the parsed tree holds (the same
elements, attributes and text), and outside the rewritten targets the very
bytes of the original, whatever its encoding and line ends.
"""

from __future__ import annotations

import logging
import re

import pytest
from lxml import etree

import tesra
from tesra.data.structure import (
    BaseStructure, CodePart, Data, Tags, TargetData, TargetTags, TextPart,
)
from tesra.data.tag_types import TieData, TieType
from tesra.parse.write import regen
from tests.regen.routes import as_generator, by_every_route

UNITS = 40
TARGET = "de-DE"
# The translated content of each shape's target elements, and how the test
# finds those elements in the bytes.
SPOTS = {
    "tmx": re.compile(r'(<tuv xml:lang="de-DE"><seg>).*?(</seg>)', re.S),
    "xliff": re.compile(r'(<target state="translated">).*?(</target>)', re.S),
}


def translation(unit_id: str) -> str:
    number = int(unit_id.lstrip("ut"))
    extra = "\nsecond line" if number % 10 == 2 else ""
    return f"Übersetzt {unit_id} & <ok> \U0001f600{extra}"


def translated(kind, path):
    document = getattr(tesra.parse, kind)(str(path))
    for unit_id, unit in document.data.items():
        unit.target = translation(unit_id)
        unit.targets.clear()
        if unit.tags is not None:
            # Its own codes kept, its translation written as plain text
            # (inline codes have tests of their own).
            unit.tags = Tags(source_tag_map=unit.tags.source_tag_map, source_parts=unit.tags.source_parts)
    document.target_locale = TARGET
    return document


def rewritten_tree(kind, original_text):
    """The original parsed, its targets given the translations by hand."""
    root = etree.fromstring(original_text.encode("utf-8"))
    if kind == "tmx":
        for tu in root.iter("tu"):
            for tuv in tu.iter("tuv"):
                if tuv.get("{http://www.w3.org/XML/1998/namespace}lang") == TARGET:
                    seg = tuv.find("seg")
                    del seg[:]
                    seg.text = translation(tu.get("tuid"))
        return root
    ns = "{urn:oasis:names:tc:xliff:document:1.2}"
    for unit in root.iter(ns + "trans-unit"):
        target = unit.find(ns + "target")
        del target[:]
        target.text = translation(unit.get("id"))
    return root


def canonical(element):
    return etree.tostring(element, method="c14n")


@pytest.mark.parametrize("kind", ["tmx", "xliff"])
@pytest.mark.parametrize(("encoding", "line_end"), [("UTF-8", "\n"), ("UTF-8", "\r\n"), ("UTF-16", "\r\n")])
def test_output_is_the_rewritten_tree_and_the_original_bytes_elsewhere(
    tmp_path, tool_shaped, kind, encoding, line_end
):
    text = (tool_shaped.tmx_text if kind == "tmx" else tool_shaped.xliff_text)(UNITS)
    # A comment and an empty element outside the units, as tools leave them.
    text = text.replace("<body>", "<body><!-- kept -->", 1)
    text = text.replace("\n", line_end).replace('encoding="UTF-8"', f'encoding="{encoding}"')
    original = tmp_path / f"original.{kind}"
    original.write_bytes(text.encode(encoding.lower()))
    document = translated(kind, original)
    output = tmp_path / f"output.{kind}"
    getattr(regen, kind)(document, str(original), str(output))

    written = output.read_bytes().decode(encoding.lower())
    if encoding == "UTF-16":
        assert output.read_bytes()[:2] == original.read_bytes()[:2]
    plain = written.replace(f'encoding="{encoding}"', 'encoding="UTF-8"').lstrip("\ufeff")
    expected = text.replace(f'encoding="{encoding}"', 'encoding="UTF-8"').lstrip("\ufeff")
    assert canonical(etree.fromstring(plain.encode("utf-8"))) == canonical(rewritten_tree(kind, expected))
    spots = SPOTS[kind]
    assert len(spots.findall(written)) == UNITS
    assert spots.sub(r"\1\2", written) == spots.sub(r"\1\2", text)
    # Line breaks in a translation take the original's line end.
    assert ("second line" in written) and (f"&gt; \U0001f600{line_end}second line" in written)


def test_empty_and_prefixed_targets_and_a_legacy_encoding(tmp_path):
    original = (
        '<?xml version="1.0" encoding="ISO-8859-1"?>\n'
        '<x:xliff xmlns:x="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
        '<x:file source-language="en" target-language="fr" datatype="plaintext" original="caf\xe9">'
        "<x:body>\n"
        '  <x:trans-unit id="a"><x:source>A</x:source><x:target state=\'new\'/></x:trans-unit>\n'
        '  <x:trans-unit id="b">\n    <x:source>B</x:source>\n  </x:trans-unit>\n'
        '  <x:trans-unit id="c"/>\n'
        '  <x:trans-unit id="d"><x:source><x:g id="1">D</x:g></x:source></x:trans-unit>\n'
        "</x:body></x:file></x:xliff>\n"
    ).encode("latin-1")
    path = tmp_path / "original.xlf"
    path.write_bytes(original)
    # Unit "d" holds its source's prefixed code, a pair around its text.
    codes = {"1": TieData(id="1", type=TieType("b.open"), pair_id="1", original_name="g", attributes={"id": "1"}),
             "2": TieData(id="2", type=TieType("b.close"), pair_id="1", original_name="g")}
    document = BaseStructure(
        source_locale="en", target_locale="fr",
        data={"a": Data(source="A", target="€ 日本"), "b": Data(source="B", target="é"),
              "c": Data(source="", target="C"),
              "d": Data(source="D", tags=Tags(source_tag_map=codes,
                                              source_parts=[CodePart("1"), TextPart("D"), CodePart("2")]),
                        targets={"fr": TargetData(text="D!", tags=TargetTags(
                            tag_map=codes, parts=[CodePart("1"), TextPart("D!"), CodePart("2")]))})},
    )
    output = tmp_path / "output.xlf"
    regen.xliff(document, str(path), str(output))
    assert output.read_bytes() == original.replace(
        b"<x:target state='new'/>", b"<x:target state='new'>&#8364; &#26085;&#26412;</x:target>"
    ).replace(
        b"<x:source>B</x:source>\n", b"<x:source>B</x:source>\n    <x:target>\xe9</x:target>\n"
    ).replace(b'<x:trans-unit id="c"/>', b'<x:trans-unit id="c"><x:target>C</x:target></x:trans-unit>').replace(
        b"</x:source></x:trans-unit>", b'</x:source><x:target><x:g id="1">D!</x:g></x:target></x:trans-unit>')
    read = tesra.parse.xliff(str(output))
    assert [read.data[key].target for key in "ab"] == ["€ 日本", "é"]


@pytest.mark.parametrize(("kind", "text"), [
    ("tmx", '<tmx version="1.4"><header srclang="en"/><body><tu tuid="a"><tuv xml:lang="fr"><seg>x</seg>'),
    ("xliff", '<xliff version="1.2"><file source-language="en" target-language="fr" original="o" '
              'datatype="plaintext"><body><trans-unit id="a"><source>A</source></trans-unit></body></file>'),
])
def test_a_cut_original_leaves_no_output(tmp_path, kind, text):
    path = tmp_path / f"original.{kind}"
    path.write_text(text, encoding="utf-8")
    output = tmp_path / f"output.{kind}"
    output.write_text("before", encoding="utf-8")
    document = BaseStructure(source_locale="en", target_locale="fr", data={"a": Data(source="A", target="T")})
    with pytest.raises(ValueError, match=re.escape(str(path))):
        getattr(regen, kind)(document, str(path), str(output))
    assert output.read_text(encoding="utf-8") == "before"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, output.name])


def _mixed_units(target_locales):
    tags = TargetTags(
        tag_map={"1": TieData(id="1", type=TieType("b.open"), pair_id="1", original_name="g", attributes={"id": "1"}),
                 "2": TieData(id="2", type=TieType("b.close"), pair_id="1", original_name="g")},
        parts=[TextPart("T "), CodePart("1"), TextPart("b & c"), CodePart("2")],
    )
    units = {
        "a": Data(source="A", target="first"),
        "b": Data(source="B", target="x & <y> \r z\nnext \U0001f600"),
        "c": Data(source="C", targets={"fr": TargetData(text="tagged", tags=tags)}),
        "d": Data(source="D", targets={"FR": TargetData(text="by locale")}, target="legacy"),
        "e": Data(source="E"),
        "g": Data(source="G", target=""),
    }
    return BaseStructure(source_locale="en", target_locale=None if len(target_locales) > 1 else "fr",
                         data=units, target_locales=target_locales)


MIXED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
    + "".join(
        f'<file source-language="en" target-language="{language}" datatype="plaintext" original="o"><body>\n'
        '<trans-unit id="a"><source>A</source></trans-unit>\n'
        '<trans-unit id="b"><source>B</source><target state="new">old</target></trans-unit>\n'
        '<trans-unit id="c"><source>C</source><target/></trans-unit>\n'
        '<trans-unit id="d"><source>D</source></trans-unit>\n'
        '<trans-unit id="e"><source>E</source><target>kept</target></trans-unit>\n'
        '<trans-unit id="f"><source>F</source><target>not in the document</target></trans-unit>\n'
        '<trans-unit id="g"><source>G</source><target>emptied</target></trans-unit>\n'
        "</body></file>\n"
        for language in ("fr", "de")
    )
    + "</xliff>\n"
)


MIXED_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n'
    '<header creationtool="t" creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en"'
    ' srclang="en" o-tmf="t"/>\n<body>\n'
    + "".join(
        f'<tu tuid="{unit}"><tuv xml:lang="en"><seg>{unit.upper()}</seg></tuv>'
        f'<tuv xml:lang="fr"><seg>{old}</seg></tuv><tuv xml:lang="DE"><seg>alt</seg></tuv>'
        '<tuv xml:lang="fr-CA"><seg/></tuv></tu>\n'
        for unit, old in (("a", "x"), ("b", "old"), ("c", ""), ("d", "y"), ("e", "kept"), ("f", "not in the document"),
                          ("g", "emptied"))
    )
    + "</body>\n</tmx>\n"
)


@pytest.mark.parametrize("kind", ["xliff", "tmx"])
@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize(("target_locales", "options"), [
    (("fr",), {}),
    (("fr", "de"), {}),
    (("fr", "de"), {"target_locale": "FR"}),
])
def test_engine_splice_writes_what_the_host_splice_writes(tmp_path, monkeypatch, kind, line_end, target_locales,
                                                          options):
    # A whole document's records are spliced by the engine, which hands back
    # only units with tags or translations by locale; the bytes must be those
    # of the host's own splice of every record.
    from tesra.exporters.regen.xml_splice import Splice

    original = tmp_path / f"original.{kind}"
    original.write_bytes((MIXED if kind == "xliff" else MIXED_TMX).replace("\n", line_end).encode("utf-8"))
    document = _mixed_units(target_locales)
    engine = tmp_path / f"engine.{kind}"
    getattr(regen, kind)(document, str(original), str(engine), **options)
    monkeypatch.setattr(Splice, "hand_over", lambda self: None)
    host = tmp_path / f"host.{kind}"
    getattr(regen, kind)(document, str(original), str(host), **options)
    assert engine.read_bytes() == host.read_bytes()
    written = engine.read_bytes().decode("utf-8")
    assert written != original.read_text(encoding="utf-8")
    assert "not in the document" in written and "kept" in written
    # A legacy target goes only where the document's one locale is written.
    assert ("x &amp; &lt;y&gt; &#13; z" in written) == (len(target_locales) == 1)
    if kind == "tmx":
        # The source variant is never written over.
        assert '<tuv xml:lang="en"><seg>B</seg>' in written


# One unit's translation XML cannot hold: that unit keeps its target, named;
# the file is written.
@pytest.mark.parametrize("kind", ["xliff", "tmx"])
def test_engine_splice_leaves_a_unit_of_a_character_xml_cannot_hold(tmp_path, caplog, kind):
    original = tmp_path / f"original.{kind}"
    original.write_text(MIXED if kind == "xliff" else MIXED_TMX, encoding="utf-8")
    output = tmp_path / f"output.{kind}"
    output.write_text("before", encoding="utf-8")
    document = _mixed_units(("fr",))
    document.data["e"].target = "bell \x07"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        getattr(regen, kind)(document, str(original), str(output))
    written = output.read_text(encoding="utf-8")
    assert "bell" not in written and ">kept<" in written
    (told,) = [record.getMessage() for record in caplog.records if "cannot carry" in record.getMessage()]
    assert str(original) in told and "('e')" in told


CR_TEXTS = ["lone\rcarriage return", "windows\r\nline end", "line\nfeed", "\r\n\r"]


@pytest.mark.parametrize("kind", ["xliff", "tmx"])
@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize("how", ["legacy", "by locale", "tags"])
def test_translations_read_back_with_their_carriage_returns(tmp_path, kind, line_end, how):
    # A literal CR reads back as a line feed: every road of the splice (the
    # engine's plain targets, the host's by locale and with inline codes)
    # writes CR as a reference, whatever the original's line end.
    original = tmp_path / f"original.{kind}"
    original.write_bytes((MIXED if kind == "xliff" else MIXED_TMX).replace("\n", line_end).encode("utf-8"))
    wanted = {unit_id: CR_TEXTS[n % len(CR_TEXTS)] for n, unit_id in enumerate("abcdefg")}
    data = {}
    for unit_id, text in wanted.items():
        if how == "legacy":
            data[unit_id] = Data(source=unit_id.upper(), target=text)
        elif how == "by locale":
            data[unit_id] = Data(source=unit_id.upper(), targets={"fr": TargetData(text=text)})
        else:
            tags = TargetTags(tag_map={}, parts=[TextPart(text)])
            data[unit_id] = Data(source=unit_id.upper(), targets={"fr": TargetData(text=text, tags=tags)})
    document = BaseStructure(source_locale="en", target_locale="fr", data=data)
    output = tmp_path / f"output.{kind}"
    getattr(regen, kind)(document, str(original), str(output))
    read = getattr(tesra.parse, kind)(str(output), progress=False)
    got = {}
    for unit_id, unit in read.data.items():
        target = unit.targets.get("fr")
        got[unit_id] = target.text if target is not None else unit.target
    first = {unit_id.split("#")[0]: text for unit_id, text in reversed(list(got.items()))}
    assert {unit_id: first[unit_id] for unit_id in wanted} == wanted


def _split_original(units: int) -> str:
    """An XLIFF split by target locale: the same units (every third without an
    id, some ids given twice) in a French and a German file."""
    def unit(n: int) -> str:
        id_attribute = "" if n % 3 == 2 else f' id="k{n % 997}"'
        return f'<trans-unit{id_attribute}><source>Key {n}</source><target>old</target></trans-unit>\n'

    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
        + "".join(
            f'<file source-language="en" target-language="{language}" datatype="plaintext" original="a.txt"><body>\n'
            + "".join(unit(n) for n in range(units))
            + "</body></file>\n"
            for language in ("fr", "de")
        )
        + "</xliff>\n"
    )


def _reordered(document, how):
    items = list(document.data.items())
    if how == "reversed":
        items.reverse()
    elif how == "extra units":
        # Units the original lacks, between those it has.
        items = [entry for n, entry in enumerate(items)
                 for entry in ([entry, (f"extra{n}", Data(source="x", target="x"))] if n % 5 == 0 else [entry])]
    elif how == "units missing":
        items = [entry for n, entry in enumerate(items) if n % 4 != 1]
    elif how == "shuffled":
        items = items[1::2] + items[::2]
    document.data = dict(items)
    return document


def _engine_as_host(regenerate, document, original, tmp_path, monkeypatch) -> str:
    """What the engine's splice writes, checked byte for byte against the host's."""
    from tesra.exporters.regen.xml_splice import Splice

    engine = tmp_path / ("engine" + original.suffix)
    regenerate(document, str(original), str(engine))
    monkeypatch.setattr(Splice, "hand_over", lambda self: None)
    host = tmp_path / ("host" + original.suffix)
    regenerate(document, str(original), str(host))
    assert engine.read_bytes() == host.read_bytes()
    return engine.read_text(encoding="utf-8")


@pytest.mark.parametrize("how", ["in order", "reversed", "extra units", "units missing", "shuffled"])
@pytest.mark.parametrize("locales", [("fr", "de"), ("fr",)])
def test_engine_splice_finds_units_in_any_order(tmp_path, monkeypatch, how, locales):
    # The engine walks the document in the original's order and finds each
    # copy of a split unit under its first copy's id; neither may change what
    # is written, whatever order the document holds its units in. Enough
    # units that the table of first copies grows several times.
    original = tmp_path / "split.xlf"
    original.write_text(_split_original(1500), encoding="utf-8")
    document = tesra.parse.xliff(str(original))
    for position, unit in enumerate(document.data.values()):
        unit.targets.clear()
        for locale in locales:
            unit.targets[locale] = TargetData(text=f"{locale} {position} & <b>")
    _reordered(document, how)
    written = _engine_as_host(regen.xliff, document, original, tmp_path, monkeypatch)
    if how != "units missing":
        # Every record got a translation, the German copies theirs too.
        assert written.count("old") == (0 if len(locales) > 1 else 1500)
        assert written.count(">de ") == (1500 if len(locales) > 1 else 0)


def _split_alike(units: int) -> str:
    """An XLIFF split by target locale whose units all read alike."""
    body = "".join(f'<trans-unit id="k{n}"><source>Same</source><target>old</target></trans-unit>\n'
                   for n in range(units))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
            + "".join(f'<file source-language="en" target-language="{language}" datatype="plaintext" original="a.txt">'
                      f"<body>\n{body}</body></file>\n" for language in ("fr", "de"))
            + "</xliff>\n")


def _split_document(tmp_path, units: int) -> tuple:
    """The original split by target locale whose units all read alike, and
    its document read whole, each unit translated into German alone."""
    original = tmp_path / "split.xlf"
    original.write_text(_split_alike(units), encoding="utf-8")
    document = tesra.parse.xliff(str(original))
    for position, unit in enumerate(document.data.values()):
        unit.targets.clear()
        unit.targets["de"] = TargetData(text=f"de {position}")
    return original, document


@pytest.mark.parametrize("units", [3, 700], ids=["first-batch", "past-it"])
def test_each_copy_of_a_split_unit_takes_its_own_translation_though_all_read_alike(tmp_path, monkeypatch, units):
    # A file split by target locale whose units all read alike: each later
    # copy is its first copy's unit, never another unit of the same text.
    original, document = _split_document(tmp_path, units)
    written = _engine_as_host(regen.xliff, document, original, tmp_path, monkeypatch)
    assert re.findall(r">(de \d+|old)<", written) == ["old"] * units + [f"de {n}" for n in range(units)]


def _read(translation, route):
    return (tesra.stream.file if route == "streamed" else tesra.parse.file)(str(translation))


@pytest.mark.parametrize("units", [3, 700], ids=["few", "many"])
@pytest.mark.parametrize("order", ["in order", "reversed"])
@pytest.mark.parametrize("kind", ["po", "xliff", "tesra"])
def test_each_copy_of_a_split_unit_takes_its_own_translation_from_a_file_by_every_route(
        tmp_path, units, order, kind):
    # The same split original regenerated from a translation file read
    # whole, streamed and on a worker: a stream gives the units the first
    # copies took straight from it no second time, yet each later copy must
    # still find its own unit, not the last one of its text.
    original, document = _split_document(tmp_path, units)
    _reordered(document, order)
    if kind == "po":
        document.target_locale = "de"
    translation = tmp_path / f"translation.{kind}"
    getattr(tesra.write, kind)(document, str(translation))
    done = _told_by_every_route(translation, original, tmp_path)
    assert re.findall(r">(de \d+|old)<", done["whole"][0].decode()) == ["old"] * units + [
        f"de {n}" for n in range(units)]
    assert done["async"] == done["whole"]
    assert done["streamed"] == done["whole"]


def _told_by_every_route(translation, original, tmp_path):
    """The output and the sorted warnings of each route, whole's first."""
    return by_every_route("xliff", lambda route: _read(translation, route), original, tmp_path,
                          routes=("whole", "streamed", "async"))


@pytest.mark.parametrize(("languages", "translated"), [
    (("fr", "de"), ("de",)), (("fr", "de"), ("fr",)), (("fr", "de"), ()), (("fr", "de"), ("de", "fr")),
    (("fr", "de", "it"), ("de",)), (("fr", "de", "it"), ("it",)), (("fr", "de", "it"), ("de", "it")),
    (("fr", "de", "it"), ("fr", "it")),
])
def test_a_split_unit_left_is_told_alike_by_every_route(tmp_path, languages, translated):
    # A translation split by target locale as its original, each copy of a
    # unit translated or not (every other unit only into the languages after
    # the first listed): a stream gives each copy apart, yet a copy left is
    # told as a whole read of the copies merged tells it, by the same id.
    body = "".join(f'<trans-unit id="k{n}"><source>Same</source><target>old</target></trans-unit>\n'
                   for n in range(4))
    original = tmp_path / "split.xlf"
    original.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
        + "".join(f'<file source-language="en" target-language="{language}" datatype="plaintext" original="a">'
                  f"<body>\n{body}</body></file>\n" for language in languages)
        + "</xliff>\n", encoding="utf-8")
    document = tesra.parse.xliff(str(original))
    for position, unit in enumerate(document.data.values()):
        unit.targets.clear()
        for locale in translated:
            if position % 2 == 0 or locale != translated[0]:
                unit.targets[locale] = TargetData(text=f"{locale} {position}")
    translation = tmp_path / "translation.xliff"
    tesra.write.xliff(document, str(translation))
    done = _told_by_every_route(translation, original, tmp_path)
    assert any(done["whole"][1])
    assert done["streamed"] == done["whole"]
    assert done["async"] == done["whole"]


def test_a_translation_split_by_language_joins_no_copy_of_a_language_its_unit_has(tmp_path):
    # A translation split by target locale whose French file comes twice,
    # each time translated otherwise: a whole read joins the German copy
    # of each unit into its first French one and keeps the second French
    # one apart (its language is held already); a stream, read from its
    # file or from a program's generator, joins the same copies.
    def split(*files):
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
                + "".join(f'<file source-language="en" target-language="{language}" datatype="plaintext" '
                          'original="a.txt"><body>\n'
                          + "".join(f'<trans-unit id="k{n}"><source>Text {n}</source>'
                                    + (f"<target>{text} {n}</target>" if text else "") + "</trans-unit>\n"
                                    for n in range(3))
                          + "</body></file>\n" for language, text in files)
                + "</xliff>\n")

    original, translation = tmp_path / "split.xlf", tmp_path / "translation.xlf"
    original.write_text(split(("fr", None), ("fr", None), ("de", None)), encoding="utf-8")
    translation.write_text(split(("fr", "Texte"), ("fr", "Autre"), ("de", "Deutsch")), encoding="utf-8")

    def read(route):
        document = _read(translation, route)
        return as_generator(document) if route == "generator" else document

    done = by_every_route("xliff", read, original, tmp_path)
    assert re.findall(r"<target>([^<]*)<", done["whole"][0].decode()) == [
        f"{text} {n}" for text in ("Texte", "Autre", "Deutsch") for n in range(3)]
    for route in ("streamed", "generator", "async"):
        assert done[route] == done["whole"], route


def _twins(translated: bool) -> str:
    body = "".join(f'<trans-unit id="k{n}"><source>Text {n}</source>'
                   + (f"<target>Texte {n}</target>" if translated else "") + "</trans-unit>\n" for n in range(4))
    return ('<file source-language="en" target-language="fr" datatype="plaintext" original="a.txt">'
            f"<body>\n{body}</body></file>\n")


@pytest.mark.parametrize("order", ["as-written", "reversed"])
def test_a_file_repeated_in_its_own_language_is_no_copy_of_the_first(tmp_path, order):
    # The same file twice, of one language, only the first translated (a
    # tool's test file has this shape), through the library's memory,
    # which writes the copies under the same tuids: each record of the
    # second file finds the memory's unit of its own, untranslated, and is
    # left; it never takes its first copy's translation as a later copy
    # of a file split by target locale does. The memory's units in another
    # order change nothing: which copy a translation goes to is the
    # original's to tell, not the memory's.
    original = tmp_path / "twins.xlf"
    original.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                        'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n' + _twins(True) + _twins(False)
                        + "</xliff>\n", encoding="utf-8")
    memory = tmp_path / "twins.tmx"
    tesra.write.tmx(tesra.parse.xliff(str(original)), str(memory))
    if order == "reversed":
        written = memory.read_text(encoding="utf-8")
        units = re.findall(r"<tu\b.*?</tu>\s*", written, re.S)
        head, tail = written.split(units[0], 1)[0], written.rsplit(units[-1], 1)[1]
        memory.write_text(head + "".join(reversed(units)) + tail, encoding="utf-8")

    def read(route):
        document = (tesra.stream.tmx if route == "streamed" else tesra.parse.tmx)(str(memory), "en", "fr")
        return as_generator(document) if route == "generator" else document

    done = by_every_route("xliff", read, original, tmp_path)
    written, told = done["whole"]
    assert re.findall(r"<target>([^<]*)<", written.decode()) == [f"Texte {n}" for n in range(4)]
    assert len(told) == 1 and "4 unit(s) had no translation" in told[0] and "'1:k0'" in told[0] \
        and "'k0'" not in told[0], told
    assert done["streamed"] == done["whole"]
    assert done["generator"] == done["whole"]
    assert done["async"] == done["whole"]


def test_a_file_repeated_in_its_own_language_takes_its_own_translation_by_every_route(tmp_path):
    # The same French file twice, translated as a file of its own whose
    # units have other ids ("j0"...): the second file's records find no
    # unit of their ids, and each takes the unit of its text not taken yet,
    # never its first copy's, as a later copy of a split file would; the
    # host splicing every record of a whole read decides as the engine does.
    def french(name, text=None):
        return _twins(text is not None).replace('id="k', f'id="{name}').replace("Texte", text or "Texte")

    head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n')
    original, translation = tmp_path / "twins.xlf", tmp_path / "translation.xlf"
    original.write_text(head + french("k") * 2 + "</xliff>\n", encoding="utf-8")
    translation.write_text(head + french("k", "Texte") + french("j", "Autre") + "</xliff>\n", encoding="utf-8")

    def read(route):
        document = (tesra.stream.file if route == "streamed" else tesra.parse.file)(str(translation))
        return as_generator(document) if route == "generator" else document

    done = by_every_route("xliff", read, original, tmp_path,
                          routes=("whole", "whole-host", "streamed", "generator", "async"))
    written, told = done["whole"]
    assert re.findall(r"<target>([^<]*)<", written.decode()) == [
        f"{text} {n}" for text in ("Texte", "Autre") for n in range(4)]
    assert told == []
    for route in ("whole-host", "streamed", "generator", "async"):
        assert done[route] == done["whole"], route


@pytest.mark.parametrize("waiting", [None, 3], ids=["all-wait", "few-wait"])
@pytest.mark.parametrize("kind", ["po", "tesra"])
def test_a_later_copy_finds_its_first_copy_in_a_stream_in_any_order(tmp_path, monkeypatch, kind, waiting):
    # A split original whose German file lists its copies in another order
    # than the French one, ids repeated in a file (each time for another
    # text, of eleven units alike) and some units without one, regenerated
    # from a translation that holds each unit once: a stream finds each
    # later copy's first copy by reading the original again, however few
    # of the records it passes may wait, never another unit of its text.
    from tesra.exporters.regen import interchange

    if waiting is not None:
        monkeypatch.setattr(interchange, "_FIRST_COPIES_WAITING", waiting)

    def unit(n: int) -> str:
        id_attribute = "" if n % 7 == 6 else f' id="k{n % 11}"'
        return f'<trans-unit{id_attribute}><source>Same {n // 11}</source><target>old</target></trans-unit>\n'

    order = {"fr": list(range(40)), "de": [n for half in (range(1, 40, 2), range(0, 40, 2)) for n in half][::-1]}
    original = tmp_path / "split.xlf"
    original.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
        + "".join(f'<file source-language="en" target-language="{language}" datatype="plaintext" original="a">'
                  f'<body>\n{"".join(unit(n) for n in numbers)}</body></file>\n' for language, numbers in order.items())
        + "</xliff>\n", encoding="utf-8")
    document = tesra.parse.xliff(str(original))
    for position, data in enumerate(document.data.values()):
        data.targets.clear()
        data.targets["de"] = TargetData(text=f"de {position}")
    document.target_locale = "de"
    translation = tmp_path / f"translation.{kind}"
    getattr(tesra.write, kind)(document, str(translation))
    done = _told_by_every_route(translation, original, tmp_path)
    written = done["whole"][0].decode()
    # Each German copy of an id took its first copy's unit, in the French order.
    german = written[written.index('target-language="de"'):]
    assert re.findall(r'<trans-unit id="k\d+"[^>]*><source>[^<]*</source><target[^>]*>([^<]*)<', german) == [
        f"de {n}" for n in order["de"] if n % 7 != 6]
    assert done["streamed"] == done["whole"]
    assert done["async"] == done["whole"]


@pytest.mark.parametrize("how", ["in order", "reversed", "extra units", "units missing"])
def test_engine_tmx_splice_finds_units_in_any_order(tmp_path, monkeypatch, how):
    original = tmp_path / "many.tmx"
    original.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" adminlang="en" '
        'segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/><body>\n'
        + "".join(f'<tu tuid="t{n % 700}"><tuv xml:lang="en"><seg>S{n}</seg></tuv><tuv xml:lang="fr"><seg>old</seg>'
                  f'</tuv><tuv xml:lang="fr-CA"><seg/></tuv></tu>\n' for n in range(1200))
        + "</body></tmx>\n", encoding="utf-8")
    document = tesra.parse.tmx(str(original))
    for position, unit in enumerate(document.data.values()):
        unit.targets.clear()
        unit.targets["fr"] = TargetData(text=f"fr {position}")
        unit.targets["fr-CA"] = TargetData(text=f"ca {position}")
    _reordered(document, how)
    written = _engine_as_host(regen.tmx, document, original, tmp_path, monkeypatch)
    if how != "units missing":
        assert written.count("ca ") == 1200
