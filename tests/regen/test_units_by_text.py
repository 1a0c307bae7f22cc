"""A translation is written only over the source text its unit was read from.

An original merged with a newer template, sorted, or reordered by another
tool keeps its records but not their places, and an id made from a
record's place (a catalogue entry with a context, a TMX unit without a
``tuid``) then names another record's unit; a newer extraction keeps its
ids while their sources change. Every record takes the translation of the
unit read from its own text (a catalogue entry: its context and message),
and a record of a text the document lacks is left as it is and told in one
warning. Each case runs over a whole document (spliced by the engine), a
stream (spliced by the host) and the asynchronous form.
"""

from __future__ import annotations

import logging
import re
import subprocess

import polib
import pytest

import tesra
from tesra.parse.write import regen
from tests.conftest import check_xml
from tests.regen.routes import regenerate

ROUTES = ["whole", "streamed", "async"]

HEADER = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: br\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n')
CATALOGUE = HEADER + """\
msgctxt "abbrev. month"
msgid "Jan."
msgstr ""

msgctxt "abbrev. month"
msgid "Mar."
msgstr ""

msgctxt "menu"
msgid "Open"
msgstr ""

msgctxt "verb"
msgid "Open"
msgstr ""

msgid "Close"
msgstr ""

msgctxt "files"
msgid "One file"
msgid_plural "Many files"
msgstr[0] ""
msgstr[1] ""
"""
# A newer template: an entry added before the others, one dropped, one moved.
TEMPLATE = HEADER + """\
msgctxt "abbrev. month"
msgid "Feb."
msgstr ""

msgctxt "abbrev. month"
msgid "Jan."
msgstr ""

msgctxt "abbrev. month"
msgid "Mar."
msgstr ""

msgctxt "verb"
msgid "Open"
msgstr ""

msgctxt "files"
msgid "One file"
msgid_plural "Many files"
msgstr[0] ""
msgstr[1] ""

msgid "Close"
msgstr ""
"""


def _document(kind, path, route, tmp_path, **options):
    """The original of ``path`` read and translated: each translation names
    the text it translates. A stream reads the translated document back."""
    document = getattr(tesra.parse, kind)(str(path), **options)
    for unit in document.data.values():
        extensions = unit.extensions
        unit.target = f"{extensions.get('po_msgctxt')}|{extensions.get('po_msgid', unit.source)}"
        if extensions.get("gettext_index") not in (None, "0"):
            unit.target += " (plural)"
    if route != "streamed":
        return document
    translated = tmp_path / f"translated.{kind}"
    getattr(tesra.write, kind)(document, str(translated))
    return getattr(tesra.stream, kind)(str(translated), **options)


def _changed_warnings(caplog):
    return [record.getMessage() for record in caplog.records if "another source text" in record.getMessage()]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("tool", ["msgmerge", "msgcat"])
def test_catalogue_through_gettext_tools_keeps_each_entry_s_translation(tmp_path, caplog, route, tool):
    original = tmp_path / "br.po"
    original.write_text(CATALOGUE, encoding="utf-8")
    reordered = tmp_path / "reordered.po"
    if tool == "msgmerge":
        template = tmp_path / "new.pot"
        template.write_text(TEMPLATE, encoding="utf-8")
        command = ["msgmerge", "--quiet", "--no-fuzzy-matching", str(original), str(template), "-o", str(reordered)]
    else:
        command = ["msgcat", "--sort-output", str(original), "-o", str(reordered)]
    subprocess.run(command, check=True)
    document = _document("po", original, route, tmp_path)
    output = tmp_path / "out.po"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate("po", document, reordered, output, route)
    subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(output)], check=True)
    back = tesra.parse.po(str(output))
    written = {(u.extensions.get("po_msgctxt"), u.extensions["po_msgid"], u.extensions.get("gettext_index")): u.target
               for u in back.data.values()}
    for (context, message, form), target in written.items():
        if message == "Feb.":
            assert target is None  # an entry the document has no unit of
        else:
            assert target == f"{context}|{message}" + (" (plural)" if form not in (None, "0") else "")
    warnings = _changed_warnings(caplog)
    if tool == "msgmerge":
        # The new entry stands where the document's first entry stood.
        assert len(warnings) == 1 and "1 entries" in warnings[0] and "('Feb.' in context 'abbrev. month')" in warnings[0]
    else:
        assert not warnings


def _tmx(path, units):
    body = "".join(
        "<tu>" + f'<tuv xml:lang="en"><seg>{source}</seg></tuv>'
        + ("" if target is None else f'<tuv xml:lang="fr"><seg>{target}</seg></tuv>') + "</tu>\n"
        for source, target in units)
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
        'segtype="sentence" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>\n'
        f"{body}</body></tmx>\n", encoding="utf-8")


def _xliff(path, units):
    body = "".join(
        f'<trans-unit id="{number}"><source>{source}</source><target>{target or ""}</target></trans-unit>\n'
        for number, (source, target) in enumerate(units, 1))
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="a" source-language="en" target-language="fr" datatype="plaintext"><body>\n'
        f"{body}</body></file></xliff>\n", encoding="utf-8")


CODES = {"tmx": 'Save <bpt i="1">&lt;b&gt;</bpt>all<ept i="1">&lt;/b&gt;</ept>',
         # The same codes, their markup spelt otherwise.
         "tmx-respelt": "Save <bpt i='1' >&lt;b&gt;</bpt>all<ept  i='1'>&lt;/b&gt;</ept>",
         "xliff": 'Save <g id="1">all</g>', "xliff-respelt": "Save <g  id='1' >all</g>"}


# TMX: units without tuid, known by their place, in another order, one new.
# XLIFF: ids given by place (1, 2, 3 ...) while the sources moved.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", ["tmx", "xliff"])
def test_reordered_interchange_file_takes_each_unit_s_translation(tmp_path, caplog, route, kind):
    write = _tmx if kind == "tmx" else _xliff
    original = tmp_path / f"original.{kind}"
    units = [("Apple", "old"), ("Close", "old"), ("Save &amp; quit", "old"), (CODES[kind], "old")]
    write(original, units + ([("Gone", "old")] if kind == "xliff" else []))
    reordered = tmp_path / f"reordered.{kind}"
    write(reordered, [("Close", ""), ("New", ""), (CODES[f"{kind}-respelt"], ""), ("Save &amp; quit", ""),
                      ("Apple", "")])
    options = {"target_language": "fr"} if kind == "tmx" else {}
    document = _document(kind, original, route, tmp_path, **options)
    output = tmp_path / f"out.{kind}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate(kind, document, reordered, output, route, target_locale="fr")
    back = getattr(tesra.parse, kind)(str(output), **options)
    assert [(unit.source, unit.target or None) for unit in back.data.values()] == [
        ("Close", "None|Close"), ("New", None), ("Save {TESRA_P1}all{TESRA_P2}", "None|Save {TESRA_P1}all{TESRA_P2}"),
        ("Save & quit", "None|Save & quit"), ("Apple", "None|Apple")]
    [warning] = _changed_warnings(caplog)
    assert "1 unit(s)" in warning and ("'auto_1'" if kind == "tmx" else "'2'") in warning


# A unit with codes keeps its translation off a record whose source has
# the same words with its codes elsewhere, other words, or other codes; a
# record of the same source spelt otherwise takes it.
OTHER_CODED_SOURCES = {
    "tmx": ['Save all<bpt i="1">&lt;b&gt;</bpt><ept i="1">&lt;/b&gt;</ept>',
            '<bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> all',
            'Save <bpt i="1">&lt;b&gt;</bpt>ALL<ept i="1">&lt;/b&gt;</ept>',
            'Save <ph x="1">&lt;b&gt;</ph>all'],
    "xliff": ['Save all<g id="1"></g>', '<g id="1">Save</g> all', 'Save <g id="1">ALL</g>',
              'Save <x id="1"/>all', 'Save <g id="1">all<x id="2"/></g>'],
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", ["tmx", "xliff"])
def test_a_unit_with_codes_lands_only_on_its_own_source(tmp_path, caplog, route, kind):
    write = _tmx if kind == "tmx" else _xliff
    original = tmp_path / f"original.{kind}"
    # After a first record, which the host splices: the rest are the engine's.
    write(original, [("First", "old"), (CODES[kind], "old")])
    options = {"target_language": "fr"} if kind == "tmx" else {}
    changed, output = tmp_path / f"changed.{kind}", tmp_path / f"out.{kind}"
    for source in OTHER_CODED_SOURCES[kind] + [CODES[f"{kind}-respelt"]]:
        write(changed, [("First", ""), (source, "")])
        document = _document(kind, original, route, tmp_path, **options)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            regenerate(kind, document, changed, output, route, target_locale="fr")
        [_, back] = getattr(tesra.parse, kind)(str(output), **options).data.values()
        if source == CODES[f"{kind}-respelt"]:
            assert back.target == "None|Save {TESRA_P1}all{TESRA_P2}" and not _changed_warnings(caplog)
        else:
            assert not back.target and len(_changed_warnings(caplog)) == 1, source


def test_a_repeated_text_gives_each_of_its_records_a_unit_in_turn(tmp_path):
    original = tmp_path / "original.tmx"
    _tmx(original, [("Open", "a"), ("Open", "b"), ("Close", "c")])
    document = tesra.parse.tmx(str(original), target_language="fr")
    reordered = tmp_path / "reordered.tmx"
    _tmx(reordered, [("Close", ""), ("Open", ""), ("Open", "")])
    output = tmp_path / "out.tmx"
    regen.tmx(document, str(reordered), str(output), target_locale="fr")
    back = tesra.parse.tmx(str(output), target_language="fr")
    targets = [unit.target for unit in back.data.values()]
    assert targets[0] == "c" and sorted(targets[1:]) == ["a", "b"]


@pytest.mark.parametrize("route", ROUTES)
def test_a_tmx_unit_without_a_variant_of_the_language_is_told_untranslated(tmp_path, caplog, route):
    original = tmp_path / "original.tmx"
    _tmx(original, [(f"S{n}", f"T{n}" if n % 2 else None) for n in range(6)])
    document = (tesra.stream if route == "streamed" else tesra.parse).tmx(str(original), target_language="fr")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate("tmx", document, original, tmp_path / "out.tmx", route, target_locale="fr")
    [warning] = [record.getMessage() for record in caplog.records]
    assert "3 unit(s) had no translation" in warning and "'auto_0', 'auto_2', 'auto_4'" in warning


# -- one key of a unit's source, whatever the shape, encoding and route -----------------

HEADS = {
    "xliff": '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a" '
             'source-language="en" target-language="fr" datatype="plaintext"><body>\n{}</body></file></xliff>\n',
    "xliff2": '<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr">'
              '<file id="f">\n{}</file></xliff>\n',
    "tmx": '<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en" '
           'creationtool="t" creationtoolversion="1" o-tmf="t"/><body>\n{}</body></tmx>\n',
}
RECORDS = {
    "xliff": '<trans-unit id="{id}"><source>{source}</source><target></target></trans-unit>\n',
    "xliff2": '<unit id="{id}"><segment><source>{source}</source><target></target></segment></unit>\n',
    # Without a tuid: known by its place.
    "tmx": '<tu><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg></seg></tuv></tu>\n',
}
ENCODINGS = {"utf-8": "UTF-8", "utf-16": "UTF-16", "cp1252": "windows-1252"}


def _original(path, shape, sources, encoding="utf-8", ids=None):
    ids = ids or range(1, len(sources) + 1)
    body = "".join(RECORDS[shape].format(id=unit_id, source=source) for unit_id, source in zip(ids, sources))
    text = f'<?xml version="1.0" encoding="{ENCODINGS[encoding]}"?>\n' + HEADS[shape].format(body)
    path.write_bytes(text.encode(encoding))


def _kind(shape):
    return "tmx" if shape == "tmx" else "xliff"


def _landed(tmp_path, caplog, shape, route, sources, changed, encoding="utf-8", document=None, once=False):
    """Each record's translation after ``changed`` is regenerated from the
    document read from ``sources`` (each unit's translation: "#" and its
    place there), and the warnings. ``once``: the stream cannot be read again."""
    kind = _kind(shape)
    options = {"target_language": "fr"} if kind == "tmx" else {}
    original = tmp_path / f"original.{kind}"
    _original(original, shape, sources, encoding)
    if document is None:
        document = getattr(tesra.parse, kind)(str(original), **options)
        for place, unit in enumerate(document.data.values()):
            unit.target = f"#{place}"
    if route == "streamed":
        translated = tmp_path / f"translated.{kind}"
        getattr(tesra.write, kind)(document, str(translated))
        document = getattr(tesra.stream, kind)(str(translated), **options)
        if once:
            document.items = (item for item in list(document.items))
    regenerated = tmp_path / f"changed.{kind}"
    _original(regenerated, shape, changed, encoding)
    output = tmp_path / f"out.{kind}"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate(kind, document, regenerated, output, route, target_locale="fr")
    back = getattr(tesra.parse, kind)(str(output), **options)
    return [unit.target or None for unit in back.data.values()], [record.getMessage() for record in caplog.records]


PLAIN_AND_CODED = {
    "xliff": ('<g id="1">Source text</g>', "Source text"),
    "xliff2": ('<pc id="1">Source text</pc>', "Source text"),
    "tmx": ('<bpt i="1">&lt;b&gt;</bpt>Source text<ept i="1">&lt;/b&gt;</ept>', "Source text"),
}
CODE_CONTENT = {"xliff": 'Delete <ph id="1">{}</ph> now', "xliff2": 'Delete <pc id="1">{}</pc> now',
                "tmx": 'Delete <ph x="1">{}</ph> now'}
SAVE_FILE = {
    "xliff": ['<g id="1">Save</g> file', 'Save <g id="1">file</g>'],
    "xliff2": ['<pc id="1">Save</pc> file', 'Save <pc id="1">file</pc>'],
    "tmx": ['<bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> file',
            'Save <bpt i="1">&lt;b&gt;</bpt>file<ept i="1">&lt;/b&gt;</ept>'],
}
# The original's units, the regenerated file's records, and the unit each
# record gets (its place among the original's; None: none).
CASES = {
    # A unit with codes and one of the same words without them, swapped.
    "codes-swapped": (lambda s: PLAIN_AND_CODED[s], lambda s: PLAIN_AND_CODED[s][::-1], [1, 0]),
    # Codes holding content, once its content as text.
    "code-content": (lambda s: ['A <ph id="1">{1}</ph> b', "A {1} b"] if s != "tmx"
                     else ['A <ph x="1">{1}</ph> b', "A {1} b"],
                     lambda s: ["A {1} b", 'A <ph id="1">{1}</ph> b'] if s != "tmx"
                     else ["A {1} b", 'A <ph x="1">{1}</ph> b'], [1, 0]),
    # Escaped markup and references the source holds as text.
    "escaped": (lambda s: ["A &lt;b&gt; x", "B &amp;nbsp;", "C &amp;amp;", "D <!-- c -->&#233;"],
                lambda s: ["C &amp;amp;", "D &#xE9;", "A &lt;b&gt; x", "B &amp;nbsp;"], [2, 3, 0, 1]),
    # Renumbered: a unit dropped before the others, one added.
    "renumbered": (lambda s: ["Gone", "Apple", "Pear", "Plum"], lambda s: ["Apple", "Pear", "New", "Plum"],
                   [1, 2, None, 3]),
    # A text twice, taken in turn: each record its own unit.
    "repeated": (lambda s: ["Open", "Open", "Close", "Close"], lambda s: ["Close", "Close", "Open", "Open"],
                 [2, 3, 0, 1]),
    # A unit taken under its id is not taken again by its text.
    "taken-by-id": (lambda s: ["Open", "Open", "Close"], lambda s: ["Open", "Close", "Open"], [0, 2, 1]),
    # A text the original holds twice, its second id another text's.
    "duplicated": (lambda s: ["One", "Two"], lambda s: ["One", "One"], [0, 0]),
    # A text repeated past the document's units: each taken once, then the last again.
    "repeated-past-document": (lambda s: ["Open", "Open", "Close"], lambda s: ["Close", "Open", "Open", "Open"],
                               [2, 1, 0, 1]),
    # Two units that differ only in a code's content, swapped.
    "code-content-swapped": (lambda s: [CODE_CONTENT[s].format("{file}"), CODE_CONTENT[s].format("{folder}")],
                             lambda s: [CODE_CONTENT[s].format("{folder}"), CODE_CONTENT[s].format("{file}")],
                             [1, 0]),
    # A unit of codes whose translation was deleted: the plain unit of its
    # words keeps its own translation, and no other.
    "coded-deleted": (lambda s: ["Other", "Save file"], lambda s: [SAVE_FILE[s][0], "Save file"], [None, 1]),
    # Two units of codes whose translations lost them (the same words),
    # renumbered: neither takes the other's.
    "codes-lost-renumbered": (lambda s: ["X", "Y", "Save file", "Save file"], lambda s: SAVE_FILE[s],
                              [None, None]),
    # A text the document holds once beside its markup spelt as text: its
    # repeat takes its own translation again, not the markup's.
    "repeat-beside-markup": (lambda s: ["A", "&lt;b&gt;A&lt;/b&gt;"], lambda s: ["A", "A"], [0, 0]),
    # Ids shifted: the translation under a unit's id is another's of the
    # same words, markup spelt as text; each takes its own.
    "shifted-beside-markup": (lambda s: ["&lt;b&gt;A&lt;/b&gt;", PLAIN_AND_CODED[s][0].replace("Source text", "A")],
                              lambda s: [PLAIN_AND_CODED[s][0].replace("Source text", "A"), "&lt;b&gt;A&lt;/b&gt;"],
                              [1, 0]),
    # A unit of no source under the id of a unit of codes: left, not refused.
    "empty-source": (lambda s: [PLAIN_AND_CODED[s][0], "B"], lambda s: ["", "B"], [None, 1]),
    # Ids renumbered over a repeated text: the unit a record took by its
    # text (read on from a stream) is not taken again by its own record.
    "repeat-renumbered": (lambda s: ["Other", "Save the file", "Save the file"],
                          lambda s: ["Save the file", "Save the file", "Other"], [1, 2, 0]),
    # A unit under a record's id that another record claims by its source:
    # the other record's, though it fits the first by its words.
    "claimed-by-exact-key": (lambda s: ["Save file"], lambda s: [SAVE_FILE[s][0], "Save file"], [None, 0]),
}


# What the warning of a case's records left says, where not that they hold
# another source text than their unit.
LEFT_AS = {"codes-lost-renumbered": "say different things"}


def _targets(places):
    return [None if place is None else f"#{place}" for place in places]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("encoding", list(ENCODINGS))
@pytest.mark.parametrize("shape", list(HEADS))
@pytest.mark.parametrize("case", list(CASES))
def test_every_unit_lands_on_its_own_source(tmp_path, caplog, case, shape, encoding, route):
    sources, changed, expected = CASES[case]
    targets, warnings = _landed(tmp_path, caplog, shape, route, sources(shape), changed(shape), encoding)
    assert targets == _targets(expected)
    if None in expected:
        # The new record stands where another text's unit was read: told.
        [warning] = warnings
        assert f"{expected.count(None)} unit(s) " in warning
        assert LEFT_AS.get(case, "hold another source text") in warning
    else:
        assert not warnings


@pytest.mark.parametrize("kind", ["tmx", "xliff"])
@pytest.mark.parametrize("again", ["generator", "file-changed"])
def test_a_stream_that_cannot_be_read_again_tells_the_repeated_text(tmp_path, caplog, kind, again):
    # A repeated text whose units were all taken straight from the stream:
    # read again from the file's start where it can be, told otherwise.
    options = {"target_language": "fr"} if kind == "tmx" else {}
    original = tmp_path / f"original.{kind}"
    _original(original, "tmx" if kind == "tmx" else "xliff", ["One", "Two"])
    document = getattr(tesra.stream, kind)(str(original), **options)
    if again == "generator":
        document.items = (item for item in list(document.items))
    else:
        original.write_bytes(original.read_bytes() + b"\n")
    changed = tmp_path / f"changed.{kind}"
    _original(changed, "tmx" if kind == "tmx" else "xliff", ["One", "One"])
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate(kind, document, changed, tmp_path / f"out.{kind}", "streamed", target_locale="fr")
    [warning] = _changed_warnings(caplog)
    assert "1 unit(s) hold another source text" in warning


@pytest.mark.parametrize("route", ROUTES)
def test_a_memory_without_tuids_finds_each_xliff_unit_by_its_text(tmp_path, caplog, route):
    memory = tmp_path / "memory.tmx"
    _original(memory, "tmx", ["Pear", "Apple &amp; pie", PLAIN_AND_CODED["tmx"][1]])
    document = tesra.parse.tmx(str(memory), target_language="fr")
    for place, unit in enumerate(document.data.values()):
        unit.target = f"#{place}"
    targets, warnings = _landed(tmp_path, caplog, "xliff", route, [], ["Apple &amp; pie", "Source text", "Pear",
                                                                        "Other"], document=document)
    assert targets == ["#1", "#2", "#0", None]
    assert len(warnings) == 1 and "1 unit(s) had no translation" in warnings[0]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
def test_a_unit_found_by_text_without_a_translation_is_told_by_the_original_s_id(tmp_path, caplog, route, shape):
    # The memory's units are known by their place (auto_N); the original's
    # records by their own ids, which the warning names on every route.
    memory = tmp_path / "memory.tmx"
    memory.write_text(HEADS["tmx"].format(
        '<tu><tuv xml:lang="en"><seg>Apple</seg></tuv><tuv xml:lang="fr"><seg>Pomme</seg></tuv></tu>\n'
        '<tu><tuv xml:lang="en"><seg>Pear</seg></tuv></tu>\n'
        '<tu><tuv xml:lang="en"><seg>Plum</seg></tuv><tuv xml:lang="fr"><seg></seg></tuv></tu>\n'),
        encoding="utf-8")
    document = (tesra.stream if route == "streamed" else tesra.parse).tmx(str(memory), target_language="fr")
    original = tmp_path / f"original.{shape}"
    records = RECORDS[shape].replace("<tu>", '<tu tuid="{id}">')
    original.write_text(HEADS[shape].format("".join(
        records.format(id=unit_id, source=source)
        for unit_id, source in [("5", "Apple"), ("6", "Other"), ("7", "Pear"), ("8", "Plum")])), encoding="utf-8")
    output = tmp_path / f"out.{shape}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate(shape, document, original, output, route, target_locale="fr")
    [warning] = [record.getMessage() for record in caplog.records]
    assert "3 unit(s) had no translation" in warning and "'6', '7', '8')" in warning


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "tokens"])
def test_codes_lost_through_a_catalogue_still_find_their_unit(tmp_path, caplog, route, resolve):
    # XLIFF through gettext: the codes are written as their content, or as
    # their tokens; the units renumbered on the way back.
    sources = ['Text <ph id="1">{1}</ph> end', 'A <ph>abc</ph> b', 'F <ph id="2">&lt;fn>[$SF1$]&lt;/fn></ph>',
               'Save <g id="1">all</g> <x id="2"/>', "P &lt;b&gt; q"]
    original = tmp_path / "original.xliff"
    _original(original, "xliff", sources)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue), resolve_placeholders=resolve)
    # The translator keeps what the entry shows of each code.
    po = polib.pofile(str(catalogue))
    for place, entry in enumerate(po):
        entry.msgstr = f"#{place} {entry.msgid}"
    po.save(str(catalogue))
    document = tesra.parse.po(str(catalogue))
    targets, warnings = _landed(tmp_path, caplog, "xliff", route, sources, sources[::-1], document=document)
    # A `g` and an `x` leave no trace in a catalogue of their content, and a
    # word (`abc`) is no trace of its code: those units are left, and told
    # by their ids in the original regenerated.
    expected = ["#4", "#3", "#2", "#1", "#0"] if not resolve else ["#4", None, "#2", None, "#0"]
    assert [None if target is None else target.split()[0] for target in targets] == expected
    assert len(warnings) == (1 if resolve else 0) and all("('2', '4')" in warning for warning in warnings)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
def test_a_unit_whose_codes_left_no_trace_is_told_by_the_original_s_id(tmp_path, caplog, route, shape):
    # The catalogue names the units by their ids when it was written; the
    # original renumbered since: the warning names the original's units.
    sources = ['Save <g id="1">all</g> now', "Plain"] if shape == "xliff" else [
        'Save <ph x="1"/>all now', "Plain"]
    records = RECORDS[shape].replace("<tu>", '<tu tuid="{id}">')
    options = {"target_language": "fr"} if shape == "tmx" else {}
    first, newer = tmp_path / f"first.{shape}", tmp_path / f"newer.{shape}"
    for path, ids in ((first, ["1", "2"]), (newer, ["n1", "n2"])):
        path.write_text(HEADS[shape].format("".join(records.format(id=unit_id, source=source)
                                                    for unit_id, source in zip(ids, sources))), encoding="utf-8")
    document = getattr(tesra.parse, shape)(str(first), **options)
    for unit in document.data.values():
        unit.target = "T " + unit.source
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(document, str(catalogue))
    document = (tesra.stream if route == "streamed" else tesra.parse).po(str(catalogue))
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate(shape, document, newer, tmp_path / f"out.{shape}", route, target_locale="fr")
    [warning] = [record.getMessage() for record in caplog.records]
    assert "1 unit(s) were left" in warning and "('n1')" in warning


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("resolve, ids", [(True, "kept"), (False, "kept"), (False, "renumbered")])
def test_an_entry_dropped_from_a_catalogue_takes_no_other_unit_s_translation(tmp_path, caplog, route, resolve, ids):
    # Units equal once their codes are taken out, carried through gettext;
    # the translator drops the plain units' entries. The catalogue's entry
    # of a unit with codes is that unit's (its id tells where it is kept,
    # its tokens where they are), never the plain unit's. (Renumbered and
    # without tokens, an entry is the plain unit's text as much as the other's.)
    sources = ['<g id="1">Save</g> file', 'Delete <ph id="1">%s</ph>', "Save file", "Delete %s"]
    original = tmp_path / "original.xliff"
    _original(original, "xliff", sources)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue), resolve_placeholders=resolve)
    po = polib.pofile(str(catalogue))
    for place, entry in enumerate(list(po)):
        entry.flags = []
        entry.msgstr = f"#{place} {entry.msgid}"
        if place >= 2:
            po.remove(entry)
    po.save(str(catalogue))
    document = (tesra.stream if route == "streamed" else tesra.parse).po(str(catalogue))
    newer = tmp_path / "newer.xliff"
    _original(newer, "xliff", sources, ids=None if ids == "kept" else [f"n{n}" for n in range(4)])
    output = tmp_path / "out.xliff"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate("xliff", document, newer, output, route)
    written = output.read_text(encoding="utf-8")
    targets = [re.search(r"<target[^>]*>(.*)</target>", line) for line in written.splitlines() if "<source>" in line]
    warnings = " ".join(record.getMessage() for record in caplog.records)
    # The plain units are left and told; the units of codes take their own
    # translation where the catalogue kept a trace of their codes.
    assert [found[1] or None for found in targets] == [
        None if resolve else '#0 <g id="1">Save</g> file', '#1 Delete <ph id="1">%s</ph>', None, None]
    assert "2 unit(s) had no translation" in warnings and ("('1')" in warnings) == resolve


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
@pytest.mark.parametrize("pair", ["coded-and-plain", "two-coded"])
def test_markup_written_into_a_unit_s_text_finds_it_under_a_moved_id(tmp_path, caplog, pair, shape, route):
    # Codes written into the text as a reader of tags as text gives them:
    # TMX's by their content, XLIFF's as their elements.
    sources = [PLAIN_AND_CODED[shape][0], "Plain"] if pair == "coded-and-plain" else [
        PLAIN_AND_CODED[shape][0].replace("Source text", words) for words in ("Open the file", "Close the door")]
    original = tmp_path / f"original.{shape}"
    _original(original, shape, sources)
    options = {"target_language": "fr"} if shape == "tmx" else {}
    document = getattr(tesra.parse, shape)(str(original), include_tags=True, **options)
    assert "<" in next(iter(document.data.values())).source
    for place, unit in enumerate(document.data.values()):
        unit.target = f"#{place}"
    targets, warnings = _landed(tmp_path, caplog, shape, route, sources, sources[::-1], document=document)
    # Markup in a unit's text is text (written to a file on the way, or
    # not): a translation without it would lose the codes, and its unit is
    # left and told, on every route alike.
    expected = ["#1", None] if pair == "coded-and-plain" else [None, None]
    assert targets == expected and len(warnings) == 1 and "no trace" in warnings[0]
    assert f"{expected.count(None)} unit(s)" in warnings[0]


MEMORY_OF_TWO = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="x" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" \
srclang="en" datatype="plaintext"/>
<body>
<tu tuid="t1"><tuv xml:lang="en"><seg><bpt i="1">&lt;b&gt;</bpt>Bold<ept i="1">&lt;/b&gt;</ept> text</seg></tuv>
<tuv xml:lang="de"><seg>{de}</seg></tuv><tuv xml:lang="fr"><seg>{fr}</seg></tuv></tu>
</body></tmx>
"""


@pytest.mark.parametrize("route", ROUTES)
def test_markup_one_language_lost_leaves_that_language_alone(tmp_path, caplog, route):
    # Read with its codes as markup in the text: German keeps the pair,
    # French lost it. German comes back with its codes, French is left.
    translated = tmp_path / "translated.tmx"
    translated.write_text(MEMORY_OF_TWO.format(
        de='<bpt i="1">&lt;b&gt;</bpt>Fett<ept i="1">&lt;/b&gt;</ept> Text', fr="Texte gras"), encoding="utf-8")
    original = tmp_path / "original.tmx"
    original.write_text(MEMORY_OF_TWO.format(de="Alt", fr="Vieux"), encoding="utf-8")
    document = (tesra.stream if route == "streamed" else tesra.parse).tmx(str(translated), include_tags=True)
    output = tmp_path / "out.tmx"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate("tmx", document, original, output, route)
    check_xml(output)
    written = output.read_text(encoding="utf-8")
    assert '<seg><bpt i="1">&lt;b&gt;</bpt>Fett<ept i="1">&lt;/b&gt;</ept> Text</seg>' in written, written
    assert "Vieux" in written and "Texte gras" not in written
    (told,) = [record.getMessage() for record in caplog.records]
    assert "no trace" in told and "'t1'" in told


# A translation that lost the ids of the original's units on the way (a
# catalogue renumbered, or whose id lines are gone; a memory of another
# tool): a record takes one by its text where that one fits, or every one
# that fits says the same thing, and the key that keeps the most of its
# source (its codes' kinds, their content) decides.
LINKS = {"xliff": '<bpt id="1">&lt;a href="{}"&gt;</bpt>MORE<ept id="1">&lt;/a&gt;</ept>',
         "tmx": '<bpt i="1">&lt;a href="{}"&gt;</bpt>MORE<ept i="1">&lt;/a&gt;</ept>'}
PRESS = {"xliff": 'Press <ph id="1">{}</ph> now', "tmx": 'Press <ph x="1">{}</ph> now'}
DELETE = {"xliff": 'Delete <ph id="1">%s</ph>', "tmx": 'Delete <ph x="1">%s</ph>'}
G_AS_BPT = '<bpt i="1">&lt;g&gt;</bpt>{}<ept i="1">&lt;/g&gt;</ept> {}'
X_CODE = {"xliff": '<x id="1"/>', "xliff2": '<ph id="1"/>'}
# Each case: its shapes, the original's sources, the document (a catalogue
# of them: ("po", codes as their content, its id lines), or a memory
# without tuids: ("tmx", (source, translation) ...)), the sources of the
# newer original (its ids all new), the translation each record gets (by
# its first word) and the warning (its words, its count).
THROUGH = {
    # Units that differ in a code's content only, told apart by it.
    "code-content-apart": (("xliff", "tmx"), lambda s: [PRESS[s].format("%s"), PRESS[s].format("%d")],
                           ("po", True, "kept"), lambda s: [PRESS[s].format("%d"), PRESS[s].format("%s")],
                           ["#1", "#0"], None),
    # A memory spelling a `g` as a pair of its own beside a plain copy of the words.
    "kind-beside-plain": (("xliff", "xliff2"), lambda s: [],
                          ("tmx", (G_AS_BPT.format("Save", "file"), "#k " + G_AS_BPT.format("Enregistrer", "fichier")),
                           ("Save file", "#p Enregistrer fichier")),
                          lambda s: [SAVE_FILE[s][0]], ["#k"], None),
    # The same beside a unit of the same words whose pair is another tag's:
    # the names the memory's codes spell tell whose it is.
    "kind-beside-other-kind": (("xliff",), lambda s: [],
                               ("tmx", (G_AS_BPT.format("Save", "file"),
                                        "#k " + G_AS_BPT.format("Enregistrer", "fichier"))),
                               lambda s: ['<bpt id="1">&lt;b&gt;</bpt>Save<ept id="1">&lt;/b&gt;</ept> file',
                                          SAVE_FILE[s][0]], [None, "#k"], ("had no translation", 1)),
    # Another code of the same words: the plain copy fits, but keeps no trace of it.
    "other-code-beside-kind": (("xliff", "xliff2"), lambda s: [],
                               ("tmx", (G_AS_BPT.format("Save", "file"), "#k " + G_AS_BPT.format("E", "f")),
                                ("Save file", "#p Enregistrer fichier")),
                               lambda s: ["Save file" + X_CODE[s]], [None], ("no trace", 1)),
    # A plain unit whose entry comes after the entry of a coded unit of its words.
    "plain-after-coded": (("xliff", "xliff2", "tmx"), lambda s: [SAVE_FILE[s][0], "Save file"],
                          ("po", False, "dropped"), lambda s: [SAVE_FILE[s][0], "Save file"], ["#0", "#1"], None),
    "plain-before-coded": (("xliff", "xliff2", "tmx"), lambda s: [SAVE_FILE[s][0], "Save file"],
                           ("po", False, "dropped"), lambda s: ["Save file", SAVE_FILE[s][0]], ["#1", "#0"], None),
    # Units of the same words, their codes' content apart, through tokens:
    # each entry names the next unit, and both say the same thing.
    "same-translation": (("xliff", "tmx"), lambda s: ["Intro", LINKS[s].format("x"), LINKS[s].format("y"), "End"],
                         ("po", False, "shifted"),
                         lambda s: ["Intro", LINKS[s].format("x"), LINKS[s].format("y"), "End"],
                         ["#0", "#same", "#same", "#3"], None),
    # The same through a catalogue showing the content: each its own.
    "content-shown-shifted": (("xliff", "tmx"),
                              lambda s: ["Intro", LINKS[s].format("x"), LINKS[s].format("y"), "End"],
                              ("po", True, "shifted"),
                              lambda s: ["Intro", LINKS[s].format("y"), LINKS[s].format("x"), "End"],
                              ["#0", "#2", "#1", "#3"], None),
    # The text with its code's content picks one of another tool's units
    # over one of the words alone.
    "content-beside-bare": (("xliff", "tmx"), lambda s: [],
                            ("tmx", ("Delete ", "#b Effacer "), ("Delete %s", "#a Supprimer %s")),
                            lambda s: [DELETE[s]], ["#a"], None),
    # Two of the same text that say different things: neither is sure.
    # (A TMX original's records are known by their place, as the memory's
    # units are: each takes the one of its place.)
    "content-twice-differing": (("xliff",), lambda s: [],
                                ("tmx", ("Delete %s", "#a Supprimer %s"), ("Delete %s", "#b Effacer %s")),
                                lambda s: [DELETE[s]], [None], ("say different things", 1)),
    # Two units, their codes lost, for two records of their words: which
    # is whose no key tells.
    "codes-lost-differing": (("xliff", "xliff2"), lambda s: [],
                             ("tmx", ("Save file", "#a E"), ("Save file", "#b F")),
                             lambda s: SAVE_FILE[s], [None, None], ("say different things", 2)),
}
# Through a catalogue of tokens whose id lines are kept, renumbered (each
# naming the next unit) or removed, into the original itself: each unit's
# tokened message tells it apart from a unit of the same words whose codes
# stand elsewhere, and an entry under a unit's id is its own only where that
# message is its source.
PH = {"xliff": '<ph id="1">%s</ph>', "tmx": '<ph x="1">%s</ph>'}
TOKENED = {
    "codes-elsewhere": (("xliff", "xliff2", "tmx"), lambda s: SAVE_FILE[s]),
    "codes-alone": (("xliff", "xliff2"), lambda s: [X_CODE[s], X_CODE[s] + X_CODE[s].replace('"1"', '"2"')]),
    # A placeholder held as text beside a code of the same content.
    "plain-beside-code": (("xliff", "tmx"), lambda s: ["Intro", f"Use %s or {PH[s]}", "End"]),
    # Placeholders held as text only: tokens in the catalogue, no code in the original.
    "placeholders-as-text": (("xliff", "xliff2", "tmx"), lambda s: ["Intro", "%s KB", "Copy %s to %d", "End"]),
    # One message several times (ordinals), each after the first written
    # under a context of its unit's id: the context tells them apart where
    # an id line names another of them.
    "one-message-in-contexts": (("xliff", "xliff2", "tmx"),
                                lambda s: ["Intro", "{}th", "{}th", "{}st", "{}th", "{}th", "End"]),
}
THROUGH.update({
    f"tokens-{name}-ids-{ids}": (shapes, sources, ("po", False, ids, "into-itself"), sources,
                                 [f"#{place}" for place in range(len(sources("xliff")))], None)
    for name, (shapes, sources) in TOKENED.items() for ids in ("kept", "shifted", "dropped")})
# Each entry naming the unit before it: the entry under a unit's id is a
# later context's, not yet taken. Without id lines, the entries in reverse:
# each context is found wherever it stands.
THROUGH.update({
    f"tokens-one-message-in-contexts-ids-{ids}": (
        *THROUGH["tokens-one-message-in-contexts-ids-shifted"][:2], ("po", False, ids, "into-itself"),
        *THROUGH["tokens-one-message-in-contexts-ids-shifted"][3:])
    for ids in ("shifted-back", "dropped-reversed")})
# Two placeholders in codes that one tokened message shows (``{count}``
# and ``%d`` as ``{TESRA_P1} files``), the second entry under a context of
# its unit's id: with the id lines gone, the context tells them apart.
THROUGH.update({
    f"tokens-placeholders-in-codes-one-message-ids-{ids}": (
        ("xliff", "tmx"), (sources := lambda s: ["Intro", PRESS[s].format("{count}"), PRESS[s].format("%d"), "End"]),
        ("po", False, ids, "into-itself"), sources, ["#0", "#1", "#2", "#3"], None)
    for ids in ("kept", "dropped", "dropped-reversed")})
WARNED = ("hold another source text", "had no translation", "no trace", "say different things", "none of its units")


def _through(tmp_path, shape, sources, spec, changed, encoding):
    """The document of ``spec`` (see ``THROUGH``), and the newer original."""
    kind = _kind(shape)
    newer_ids = [f"n{n}" for n in range(len(changed))]
    if spec[0] == "po":
        _, resolve, ids, *into = spec
        if into:
            newer_ids = None  # the original's own ids
        original = tmp_path / f"original.{kind}"
        _original(original, shape, sources, encoding)
        options = {"target_language": "fr"} if kind == "tmx" else {}
        catalogue = tmp_path / "catalogue.po"
        tesra.write.po(getattr(tesra.parse, kind)(str(original), **options), str(catalogue),
                       resolve_placeholders=resolve)
        po = polib.pofile(str(catalogue))
        for place, entry in enumerate(po):
            entry.msgstr = ("#same " if "MORE" in entry.msgid and not resolve else f"#{place} ") + entry.msgid
            entry.flags = []
        if ids.startswith("dropped"):
            for entry in po:
                entry.comment = ""
            if ids == "dropped-reversed":
                po[:] = po[::-1]
        elif ids.startswith("shifted"):
            comments = [entry.comment for entry in po]
            comments = comments[-1:] + comments[:-1] if ids == "shifted-back" else comments[1:] + comments[:1]
            for entry, comment in zip(po, comments):
                entry.comment = comment
        po.save(str(catalogue))
        document = catalogue
    else:
        document = tmp_path / "memory.tmx"
        _tmx(document, spec[1:])
    newer = tmp_path / f"newer.{kind}"
    _original(newer, shape, changed, encoding, ids=newer_ids)
    return document, newer


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("encoding", list(ENCODINGS))
@pytest.mark.parametrize("case, shape", [(case, shape) for case, (shapes, *_) in THROUGH.items() for shape in shapes])
def test_a_translation_without_ids_is_paired_only_where_one_fits(tmp_path, caplog, case, shape, encoding, route):
    _, sources, spec, changed, expected, warned = THROUGH[case]
    kind = _kind(shape)
    document, newer = _through(tmp_path, shape, sources(shape), spec, changed(shape), encoding)
    reader = tesra.stream if route == "streamed" else tesra.parse
    document = reader.po(str(document)) if spec[0] == "po" else reader.tmx(str(document), target_language="fr")
    output = tmp_path / f"out.{kind}"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate(kind, document, newer, output, route, target_locale="fr")
    options = {"target_language": "fr"} if kind == "tmx" else {}
    back = getattr(tesra.parse, kind)(str(output), **options)
    assert [unit.target.split()[0] if unit.target else None for unit in back.data.values()] == expected
    check_xml(output)
    warnings = [record.getMessage() for record in caplog.records]
    if warned is None:
        assert not warnings
    else:
        # One warning, of what happened, naming the newer original's records.
        [warning] = warnings
        words, count = warned
        assert [words in warning for words in WARNED] == [words == other for other in WARNED]
        assert f"{count} unit(s)" in warning and ("'auto_0'" if shape == "tmx" else "'n0'") in warning


@pytest.mark.parametrize("route", ROUTES)
def test_the_one_warning_counts_every_record_left(tmp_path, caplog, route):
    targets, warnings = _landed(tmp_path, caplog, "xliff", route, [f"S{n}" for n in range(8)],
                                [f"Other {n}" for n in range(7)] + ["S7"])
    assert targets == [None] * 7 + ["#7"]
    [warning] = warnings
    assert "7 unit(s) hold another source text" in warning and "'5', ..." in warning


@pytest.mark.parametrize("route", ROUTES)
def test_two_files_reusing_ids_each_take_their_own_unit(tmp_path, caplog, route):
    original = tmp_path / "original.xliff"
    files = "".join(
        f'<file original="{name}" source-language="en" target-language="fr" datatype="plaintext"><body>'
        + "".join(RECORDS["xliff"].format(id=n, source=f"{name} {n}") for n in (1, 2)) + "</body></file>\n"
        for name in ("a", "b"))
    original.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                        f'xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>\n', encoding="utf-8")
    document = tesra.parse.xliff(str(original))
    for unit in document.data.values():
        unit.target = "T:" + unit.source
    if route == "streamed":
        translated = tmp_path / "translated.xliff"
        tesra.write.xliff(document, str(translated))
        document = tesra.stream.xliff(str(translated))
    output = tmp_path / "out.xliff"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regenerate("xliff", document, original, output, route)
    assert [(unit.source, unit.target) for unit in tesra.parse.xliff(str(output)).data.values()] == [
        (f"{name} {n}", f"T:{name} {n}") for name in ("a", "b") for n in (1, 2)]
    assert not caplog.records


# The engine's key of a record's source and the host's agree: the engine
# tells only a unit the host's key finds.
KEYED = {
    "xliff": ['A <g id="1">B</g> C', 'A <g id="1">B</g>C', 'A <x id="1"/>B', 'A <bx id="1"/>B',
              'A <ph id="1">{1}</ph> B', 'A <ph id="1">{2}</ph> B', 'A <ph id="1">&lt;b&gt;</ph> B',
              'A <ph id="1">x<sub>y</sub></ph> B', "A {1} B", "A &lt;b&gt; B", "A B"],
    "tmx": ['A <bpt i="1">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept>',
            'A <bpt i="1">&lt;i&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept>', 'A <ph x="1">&lt;b&gt;</ph>B',
            'A <it pos="begin">&lt;b&gt;</it>B', 'A <hi>B</hi>', "A &lt;b&gt;B"],
}


@pytest.mark.parametrize("shape", list(KEYED))
def test_the_engines_key_of_a_source_is_the_hosts(tmp_path, shape):
    from tesra._tesra_native import _read_from_content
    from tesra.data.structure import Data
    from tesra.exporters.regen.interchange import content_keys, unit_text_key

    original = tmp_path / f"keyed.{shape}"
    _original(original, shape, KEYED[shape])
    options = {"target_language": "fr"} if shape == "tmx" else {}
    units = list(getattr(tesra.parse, shape)(str(original), **options).data.values())
    assert len(units) == len(KEYED[shape])
    for unit in units:
        for markup in KEYED[shape]:
            same = unit_text_key(unit) == content_keys(markup, shape if shape == "tmx" else "xliff1", "")[0]
            assert _read_from_content(unit, Data, markup) <= same, (unit.source, markup)
            if markup == KEYED[shape][units.index(unit)]:
                assert same, markup


@pytest.mark.parametrize("window", [1, 1600], ids=["every-unit-written", "some-written"])
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
@pytest.mark.parametrize("case", list(CASES))
def test_units_read_ahead_are_found_in_memory_and_once_written(tmp_path, caplog, monkeypatch, case, shape,
                                                              window):
    # The units read ahead wait in memory up to a cap, then go to the
    # spool's database: a look-up finds each, in the spool's order, in
    # either place or in both.
    from tesra.exporters.regen import unit_store

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", window)
    sources, changed, expected = CASES[case]
    targets, warnings = _landed(tmp_path, caplog, shape, "streamed", sources(shape), changed(shape))
    assert targets == _targets(expected)
    assert bool(warnings) == (None in expected)


# Copies of two texts, taken by their ids, by their text in another order,
# and past the copies the document holds (the last one again).
REPEATED = ["Open", "Close", "Open", "Open", "Close", "Open", "Open", "Open"]
REPEATED_CHANGED = ["Close", "Open", "Open", "Close", "Open", "Close", "Open", "Open", "Open", "Open", "Open",
                    "Close"]


@pytest.mark.parametrize("window", [1, 1600, 1 << 27], ids=["every-unit-written", "some-written", "in-memory"])
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
def test_copies_of_a_text_are_taken_in_turn_wherever_they_wait(tmp_path, caplog, monkeypatch, shape, window):
    # A stream gives each record of a repeated text the copy a whole
    # document gives it: the next one no record took, then the last again.
    from tesra.exporters.regen import unit_store

    whole, _ = _landed(tmp_path, caplog, shape, "whole", REPEATED, REPEATED_CHANGED)
    assert sorted(set(whole)) == _targets(sorted({0, 1, 2, 3, 4, 5, 6, 7}))
    monkeypatch.setattr(unit_store, "WINDOW_BYTES", window)
    assert _landed(tmp_path, caplog, shape, "streamed", REPEATED, REPEATED_CHANGED) == (whole, [])


@pytest.mark.parametrize("window", [1, 1 << 27], ids=["every-unit-written", "in-memory"])
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
def test_a_stream_read_once_gives_a_text_past_its_copies_the_last_one(tmp_path, caplog, monkeypatch, shape, window):
    # Every copy of a text read ahead, then taken: a stream that cannot be
    # read again finds the last of them where they wait, as a whole does.
    from tesra.exporters.regen import unit_store

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", window)
    sources, changed = ["Open", "Open", "Open", "Close"], ["Close", "Open", "Open", "Open", "Open"]
    whole = _landed(tmp_path, caplog, shape, "whole", sources, changed)
    assert whole == (_targets([3, 1, 2, 0, 2]), [])
    assert _landed(tmp_path, caplog, shape, "streamed", sources, changed, once=True) == whole


def _held_bytes(roots):
    """What the objects reachable from ``roots`` hold, each once (classes,
    modules and functions aside)."""
    import gc
    import sys
    import types

    seen, total, stack = set(), 0, list(roots)
    while stack:
        obj = stack.pop()
        if obj is None or id(obj) in seen or isinstance(obj, (type, types.ModuleType, types.FunctionType)):
            continue
        seen.add(id(obj))
        total += sys.getsizeof(obj)
        stack.extend(gc.get_referents(obj))
    return total


def test_the_read_ahead_window_holds_no_more_than_its_size(tmp_path, caplog, monkeypatch):
    # Units with properties, notes and codes hold several times what a
    # plain one does: the window is reckoned by what it holds of each, and
    # the units beyond it go to the spool's database, so that it stays
    # within its size however many units are read ahead, and holds about
    # its size before they do.
    from tesra.exporters.regen import provider, unit_store

    window = 64 << 10
    monkeypatch.setattr(unit_store, "WINDOW_BYTES", window)
    held = []
    hold = provider.UnitProvider._hold

    def measured(self, *args):
        place = hold(self, *args)
        store, keys = self._store, self._keys
        held.append((len(store.window), _held_bytes([store.window, keys.unit_ids, keys.key_of, keys.loose_of,
                                                     keys.ids, keys.keys])))
        return place

    monkeypatch.setattr(provider.UnitProvider, "_hold", measured)
    sources = [f'Press <bpt i="1">&lt;b&gt;</bpt>Save {n}<ept i="1">&lt;/b&gt;</ept> now' for n in range(300)]
    rich = RECORDS["tmx"].replace("<tu>", '<tu><prop type="x-origin">project {id}</prop><note>A note on {id} '
                                  'and where it is shown</note>').replace('"en">', '"en"><prop type="x-context">'
                                                                          'screen {id}</prop>')
    monkeypatch.setitem(RECORDS, "tmx", rich)
    changed = sources[::-1]
    targets, warnings = _landed(tmp_path, caplog, "tmx", "streamed", sources, changed)
    assert targets == _targets(range(299, -1, -1)) and not warnings
    # Written to the database time and again, in memory no more than the
    # window's size, and no sooner than it holds about that much.
    filled = [size for (count, size), (later, _) in zip(held, held[1:]) if later < count]
    assert len(held) >= 250 and len(filled) >= 5
    assert max(size for _, size in held) <= window * 1.25
    assert min(filled) >= window * 0.6


@pytest.mark.parametrize("kind", ["xliff", "po"])
def test_a_stream_of_one_text_repeated_is_not_held_for_the_records_that_look_it_up(tmp_path, monkeypatch, kind):
    # Records whose own key no translation holds look at every unit of a
    # second key: a record with a code at its words without it, a
    # catalogue's entries of a context at the message without one. Those
    # units are read from the spool as far as needed, never held together:
    # four times the units read leave the peak where it was.
    import tracemalloc

    from tesra.exporters.regen import unit_store

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", 64 << 10)
    if kind == "xliff":
        original = tmp_path / "original.xliff"
        _original(original, "xliff", ['Save file <ph id="1">%s</ph>'] * 3)
        source, target = "Save file %s", "Enregistrer le fichier %s"
    else:
        original = tmp_path / "original.po"
        original.write_text(HEADER + 'msgctxt "abbrev. month"\nmsgid "March"\nmsgstr ""\n\n'
                            'msgctxt "month"\nmsgid "March"\nmsgstr ""\n', encoding="utf-8")
        source, target = "March", "mars"
    peaks, outputs = [], []
    for count in (1500, 6000):
        memory = tmp_path / f"memory-{count}.tmx"
        _tmx(memory, [(source, target)] * count)
        output = tmp_path / f"out-{count}.{kind}"
        tracemalloc.start()
        try:
            getattr(regen, kind)(tesra.stream.tmx(str(memory), target_language="fr"), str(original), str(output),
                                 target_locale="fr")
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
        outputs.append(output.read_text(encoding="utf-8"))
    assert outputs[0] == outputs[1] and outputs[0].count(target.split(" %")[0]) == (3 if kind == "xliff" else 2)
    assert peaks[1] - peaks[0] < 1 << 20


@pytest.mark.parametrize("route", ["whole", "streamed"])
def test_records_past_the_units_their_text_fits_take_the_last_again(tmp_path, route):
    # Three records of a text with codes, two units of the memory fitting
    # it without them (saying the same thing): taken in turn, then the
    # last again, as the units of a repeated source text are.
    from tesra.exporters.regen.interchange import _SourceLookup, unit_loose_key, unit_text_key
    from tesra.exporters.regen.provider import UnitProvider

    memory = tmp_path / "memory.tmx"
    _tmx(memory, [("Other", "x"), ("Delete %s", "Supprimer %s"), ("Delete %s", "Supprimer %s")])
    original = tmp_path / "original.xliff"
    _original(original, "xliff", [DELETE["xliff"]] * 3, ids=["r1", "r2", "r3"])
    document = (tesra.stream if route == "streamed" else tesra.parse).tmx(str(memory), target_language="fr")
    with UnitProvider(document, resolve_placeholders=True, text_key=unit_text_key,
                      loose_key=unit_loose_key) as provider:
        lookup = _SourceLookup(provider, "xliff1", str(original))
        try:
            taken = [lookup.unit_id(record_id, "fr", lambda: DELETE["xliff"]) for record_id in ("r1", "r2", "r3")]
        finally:
            lookup.close()
    assert taken == ["auto_1", "auto_2", "auto_2"]


def test_copies_of_a_text_read_ahead_are_passed_over_once(tmp_path, monkeypatch):
    # The units of one text wait in memory, read ahead for a record found
    # at the stream's end; each later record of that text looks on from
    # the first copy no record took, so the copies looked at grow with
    # their count, not with its square (the output is the same either way).
    from tesra.exporters.regen import unit_index

    looked = []
    under = unit_index.StreamKeys.under

    def counted(self, *args):
        for copy in under(self, *args):
            looked.append(copy)
            yield copy

    monkeypatch.setattr(unit_index.StreamKeys, "under", counted)
    count = 400
    memory = tmp_path / "memory.tmx"
    _tmx(memory, [("Save the file", f"T{n}") for n in range(count)] + [("Last", "L")])
    original = tmp_path / "original.xliff"
    _original(original, "xliff", ["Last"] + ["Save the file"] * count, ids=[f"r{n}" for n in range(count + 1)])
    output = tmp_path / "out.xliff"
    regen.xliff(tesra.stream.tmx(str(memory), target_language="fr"), str(original), str(output), target_locale="fr")
    back = [unit.target for unit in tesra.parse.xliff(str(output)).data.values()]
    assert back == ["L"] + [f"T{n}" for n in range(count)]
    assert len(looked) <= 3 * count


@pytest.mark.parametrize("route", ["whole", "streamed"])
def test_the_entries_of_a_message_in_many_contexts_look_on_from_the_last_unit_taken(tmp_path, monkeypatch, route):
    # A catalogue of one message in every context, filled from a memory of
    # no context that says the same for each: every entry takes the next
    # unit of the message that no entry took, looking on from the one the
    # entry before took, so the units looked at grow with their count, not
    # with its square.
    from tesra.exporters.regen import provider, unit_index

    looked = [0]

    class Counted(list):
        def __iter__(self):
            for item in list.__iter__(self):
                looked[0] += 1
                yield item

        def __getitem__(self, place):
            looked[0] += 1
            return list.__getitem__(self, place)

    indexes, rows_of_hash = unit_index.WholeIndex._indexes, unit_index.rows_of_hash

    def counted_indexes(self, *args):
        return tuple({key: Counted(ids) for key, ids in index.items()} for index in indexes(self, *args))

    def counted_rows(*args):
        for row in rows_of_hash(*args):
            looked[0] += 1
            yield row

    monkeypatch.setattr(unit_index.WholeIndex, "_indexes", counted_indexes)
    monkeypatch.setattr(provider, "rows_of_hash", counted_rows)
    monkeypatch.setattr(unit_index, "rows_of_hash", counted_rows)
    count = 300
    original = tmp_path / "original.po"
    original.write_text(HEADER + "".join(f'\nmsgctxt "month {n}"\nmsgid "March"\nmsgstr ""\n' for n in range(count)),
                        encoding="utf-8")
    memory = tmp_path / "memory.tmx"
    _tmx(memory, [("March", "mars")] * count)
    output = tmp_path / "out.po"
    regenerate("po", (tesra.stream if route == "streamed" else tesra.parse).tmx(str(memory), target_language="fr"),
                original, output, route, target_locale="fr")
    assert [entry.msgstr for entry in polib.pofile(str(output))] == ["mars"] * count
    assert looked[0] <= 4 * count


@pytest.mark.parametrize("shape", ["tmx", "xliff"])
@pytest.mark.parametrize("window, packed", [(1 << 27, False), (1, True)], ids=["never-full", "every-unit-written"])
def test_units_read_ahead_are_packed_only_where_the_window_fills(tmp_path, caplog, monkeypatch, shape, window,
                                                                  packed):
    # Units read ahead for records in another order wait in memory as they
    # were read: a stream whose window never fills packs none of them into
    # the spool's bytes, and one that fills packs each at most once.
    from tesra.exporters.regen import unit_store

    packs = []
    spool_pickler = unit_store.spool_pickler

    def counted_pickler():
        dumps = spool_pickler()

        def counted(unit):
            packs.append(unit)
            return dumps(unit)

        return counted

    monkeypatch.setattr(unit_store, "spool_pickler", counted_pickler)
    monkeypatch.setattr(unit_store, "WINDOW_BYTES", window)
    sources = [f"Save file {n} now" for n in range(60)]
    targets, warnings = _landed(tmp_path, caplog, shape, "streamed", sources, sources[::-1])
    assert targets == _targets(range(59, -1, -1)) and not warnings
    assert (0 < len(packs) <= len(sources)) if packed else not packs
