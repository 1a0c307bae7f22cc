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

import asyncio
import logging
import subprocess

import pytest

import tesra
from tesra.parse.write import regen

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


def _regenerate(kind, document, original, output, route, **options):
    if route == "async":
        asyncio.run(getattr(regen, f"{kind}_async")(document, str(original), str(output), **options))
    else:
        getattr(regen, kind)(document, str(original), str(output), **options)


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
        _regenerate("po", document, reordered, output, route)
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
        assert len(warnings) == 1 and "1 entries" in warnings[0] and "'po-0'" in warnings[0]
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
        _regenerate(kind, document, reordered, output, route, target_locale="fr")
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
            _regenerate(kind, document, changed, output, route, target_locale="fr")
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
        _regenerate("tmx", document, original, tmp_path / "out.tmx", route, target_locale="fr")
    [warning] = [record.getMessage() for record in caplog.records]
    assert "3 unit(s) had no translation" in warning and "'auto_0', 'auto_2', 'auto_4'" in warning


# The quick scan of a record's source tells its text as the parser does,
# or leaves the markup to the parser.
@pytest.mark.parametrize("markup", [
    'Open <bpt i="1">&lt;b&gt;</bpt>file<ept i="1">&lt;/b&gt;</ept> now &amp; then',
    'A <ph x="1">&lt;br/&gt;</ph> B <hi type="x">bold <ph/></hi> C',
    'A <bpt i="1">x<sub>inner &amp; s</sub>y</bpt>B<ept i="1"/>',
    'plain &amp; &#233; &#xE9; text',
    'A <g id="1">B <x id="2"/> C</g> <bx id="3"/>D<ex id="4" rid="3"/>',
    'A <it pos="begin">&lt;i&gt;</it>B <mrk mid="1">C</mrk>',
    'A <g id="1">B',  # a pair that does not close
    'A <bpt i="1"></g></bpt>',  # content that does not nest
    'x > y', 'A <!-- c --> B', 'A &copy; B', 'A\r\nB',
])
@pytest.mark.parametrize("shape", ["tmx", "xliff"])
def test_the_quick_scan_of_a_source_agrees_with_the_parser(markup, shape, monkeypatch):
    from tesra.exporters.regen import interchange

    scanned = interchange._scanned_text_keys(markup)
    monkeypatch.setattr(interchange, "_scanned_text_keys", lambda markup: None)
    parsed = interchange._quick_text_keys(markup, shape, "")
    assert scanned is None or scanned == parsed
