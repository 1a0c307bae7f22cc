"""convert_interchange from PO: every PO detail written as TMX or XLIFF;
and a catalogue written as TMX or XLIFF from its document or its stream
keeps every translation, every form and, in XLIFF, every unit id."""

import asyncio
import logging
import os
import re

import pytest

import tesra
from tesra import _tesra_native as native

PO = r'''# header comment
msgid ""
msgstr ""
"Language: de\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# translator note
#. developer note
#. tesra-unit-id-v1:6b31
#: src/a.c:12 src/b.c
#, fuzzy, c-format
#| msgid "Old"
msgctxt "menu"
msgid "File <&>"
msgstr "Datei"

msgid "One file"
msgid_plural "%d files"
msgstr[0] ""
msgstr[1] "%d Dateien"

#~ msgid "gone"
#~ msgstr "weg"

msgid "Empty"
msgstr ""
'''


@pytest.fixture
def po_file(write):
    return write("de.po", PO)


def test_po_to_tmx(po_file, tmp_path, xmllint):
    target = tmp_path / "out.tmx"
    assert native.convert_interchange(str(po_file), str(target), "po", "tmx") == 4
    xmllint(target)
    text = target.read_text()
    assert text.count("\n") == 1
    assert ('<header creationtool="tesra" creationtoolversion="0.5.3" segtype="sentence" o-tmf="tesra-gettext"'
            ' adminlang="und" srclang="und" datatype="text">') in text
    assert '<prop type="x-po-metadata-json">{&quot;Language&quot;:&quot;de&quot;,' in text
    assert '<prop type="x-po-header-translator-comments">header comment</prop>' in text
    assert ('<tu tuid="po-0"><prop type="x-tesra-unit-id">k1</prop><prop type="x-po-msgid">File &lt;&amp;&gt;</prop>'
            '<prop type="x-po-msgctxt">menu</prop><prop type="x-po-flags">fuzzy, c-format</prop>'
            '<prop type="x-po-references">src/a.c:12 src/b.c</prop>'
            '<prop type="x-po-translator-comment">translator note</prop>'
            '<prop type="x-po-extracted-comment">developer note</prop><prop type="x-po-previous">msgid &quot;Old&quot;</prop>'
            '<note>translator note</note><note>developer note</note>'
            '<tuv xml:lang="und"><seg>File &lt;&amp;&gt;</seg></tuv><tuv xml:lang="de"><seg>Datei</seg></tuv></tu>') in text
    # Plural: index 0 has no target (empty form), index 1 does; the obsolete entry leaves no gap.
    assert '<tu tuid="po-1[0]">' in text and '<tu tuid="po-1[1]">' in text
    assert '<prop type="x-po-entry-index">1</prop>' in text
    assert '<tu tuid="po-2">' in text


def test_po_to_xliff(po_file, tmp_path, xmllint):
    target = tmp_path / "out.xlf"
    assert native.convert_interchange(str(po_file), str(target), "po", "xliff", source_language="en") == 4
    xmllint(target)
    text = target.read_text()
    # The file's name only: its full path stays on the machine that wrote it.
    assert f'<file original="{po_file.name}" datatype="po" source-language="en" target-language="de">' in text
    assert '<prop-group name="tesra-gettext-header">' in text
    assert ('<trans-unit id="po-0" xml:space="preserve" approved="no"><source>File &lt;&amp;&gt;</source>'
            '<target state="needs-review-translation">Datei</target>'
            '<context-group name="tesra-gettext:po-0" purpose="information">'
            '<context context-type="x-po-msgid">File &lt;&amp;&gt;</context>'
            '<context context-type="x-tesra-unit-id">k1</context>') in text
    assert ('<group id="po-1" restype="x-gettext-plurals" approved="yes">'
            '<trans-unit id="po-1[0]" xml:space="preserve">') in text
    assert '<note from="po-translator">translator note</note><note from="developer">developer note</note>' in text


def test_header_only_po(write, tmp_path):
    source = write("h.po", 'msgid ""\nmsgstr ""\n')
    target = tmp_path / "h.tmx"
    assert native.convert_interchange(str(source), str(target), "po", "tmx") == 0
    assert target.read_text().endswith("<header creationtool=\"tesra\" creationtoolversion=\"0.5.3\" "
                                       "segtype=\"sentence\" o-tmf=\"tesra-gettext\" adminlang=\"und\" "
                                       "srclang=\"und\" datatype=\"text\"></header><body></body></tmx>\n")


def test_target_as_source_mode(po_file, tmp_path):
    target = tmp_path / "t.xlf"
    assert native.convert_interchange(str(po_file), str(target), "po", "xliff", mode="target_as_source") == 4
    text = target.read_text()
    assert "<source>Datei</source>" in text and "<target" not in text
    assert "<source>Empty</source>" in text


def test_forbidden_characters(write, tmp_path):
    source = write("c.po", '# bad \x01\nmsgid ""\nmsgstr ""\n')
    target = tmp_path / "c.tmx"
    with pytest.raises(ValueError, match="PO header comment contains U\\+0001, which is not permitted in XML 1.0"):
        native.convert_interchange(str(source), str(target), "po", "tmx")
    assert not target.exists()
    source = write("d.po", 'msgid "ok"\nmsgstr ""\n\nmsgid "b\\x01"\nmsgstr ""\n'.replace("\\x01", "\x01"))
    with pytest.raises(ValueError, match="PO msgid contains U\\+0001"):
        native.convert_interchange(str(source), str(target), "po", "tmx")
    assert not target.exists() and sorted(os.listdir(tmp_path)) == ["c.po", "d.po"]


def test_po_mode_error(po_file, tmp_path):
    with pytest.raises(ValueError, match="PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got \"x\""):
        native.convert_interchange(str(po_file), str(tmp_path / "x"), "po", "tmx", mode="x")


@pytest.mark.parametrize(
    "entry, present, absent",
    [
        ('msgid "a"\nmsgid_plural "as"\nmsgstr[0] ""\nmsgstr[1] "x"\nmsgstr[2] "y"\n',
         ['<tu tuid="po-0[0]">', '<tu tuid="po-0[1]">', '<tu tuid="po-0[2]">'], ['<seg></seg>']),
        ('msgctxt ""\nmsgid "a"\nmsgstr "b"\n', ['<prop type="x-po-msgctxt"></prop>'], []),
        ('#, Fuzzy\nmsgid "a"\nmsgstr "b"\n', ['<prop type="x-po-flags">Fuzzy</prop>'], []),
        ('#. tesra-unit-id-v1:6b31\n#. tesra-unit-id-v1:6b32\nmsgid "a"\nmsgstr ""\n',
         ['<prop type="x-tesra-unit-id">k1</prop>'], ["k2", "<note>"]),
    ],
    ids=["plural-forms", "empty-context", "capital-fuzzy", "unit-id-markers"],
)
def test_entry_shapes(write, tmp_path, entry, present, absent):
    source = write("e.po", 'msgid ""\nmsgstr "Language: de\\n"\n\n' + entry)
    target = tmp_path / "e.tmx"
    native.convert_interchange(str(source), str(target), "po", "tmx")
    text = target.read_text()
    for piece in present:
        assert piece in text
    for piece in absent:
        assert piece not in text


# A catalogue written as TMX or XLIFF: from the document read, or its stream
# (converted by the engine from the file).
ROADS = {
    "document": lambda source, fmt, target, **read: getattr(tesra.write, fmt)(
        tesra.parse.po(str(source), progress=False, **read), str(target)),
    "stream": lambda source, fmt, target, **read: getattr(tesra.write, fmt)(
        tesra.stream.po(str(source), **read), str(target)),
}
on_every_road = pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
in_both_formats = pytest.mark.parametrize("fmt", ["tmx", "xliff"])


def translations(path):
    """Each unit's source and translation, as a TMX or XLIFF file reads back
    (a TMX unit's translation under the file's target language)."""
    document = tesra.parse.file(str(path))
    return [(unit.source, unit.target if unit.target is not None
             else getattr(unit.targets.get(document.target_locale), "text", None))
            for unit in document.data.values()]


@on_every_road
@in_both_formats
def test_every_form_is_kept_past_the_declared_count(write, tmp_path, road, fmt, xmllint):
    # msgfmt -c refuses a form past nplurals, but it is the translator's work.
    source = write("de.po", 'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
                   'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\nmsgstr[2] "Dateien!"\n')
    target = tmp_path / f"out.{fmt}"
    road(source, fmt, target)
    xmllint(target)
    assert translations(target) == [("file", "Datei"), ("files", "Dateien"), ("files", "Dateien!")]


NO_LANGUAGE = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "Bye"\nmsgstr "Tschüss"\n'


@on_every_road
@pytest.mark.parametrize(
    ("fmt", "read", "expected"),
    [
        ("tmx", {"target_locale": "de"}, [("Bye", "Tschüss")]),
        ("xliff", {}, [("Bye", "Tschüss")]),
        # nothing to lose when the catalogue is read as sources only
        ("tmx", {"mode": "source"}, [("Bye", None)]),
    ],
    ids=["tmx-locale-given", "xliff", "tmx-sources"],
)
def test_a_catalogue_without_a_language(write, tmp_path, road, fmt, read, expected):
    source = write("c.po", NO_LANGUAGE)
    target = tmp_path / f"out.{fmt}"
    road(source, fmt, target, **read)
    assert translations(target) == expected


# Every way a catalogue read without a language reaches a TMX file.
TMX_ROUTES = {
    "document": lambda po, out: tesra.write.tmx(tesra.parse.po(po, progress=False), out),
    "file": lambda po, out: tesra.write.tmx(tesra.parse.file(po), out),
    "export-proxy": lambda po, out: tesra.parse.po(po, progress=False).export.tmx(out),
    "tesra": lambda po, out: tesra.Tesra.parse(po).output(out),
    "async": lambda po, out: asyncio.run(tesra.export.async_.tmx(tesra.parse.po(po, progress=False), out)),
    "stream": lambda po, out: tesra.write.tmx(tesra.stream.po(po), out),
    "stream-async": lambda po, out: asyncio.run(tesra.export.async_.tmx(tesra.stream.po(po), out)),
}


@pytest.mark.parametrize("route", TMX_ROUTES.values(), ids=TMX_ROUTES.keys())
def test_a_catalogue_without_a_language_is_refused_as_tmx_naming_it(write, tmp_path, route):
    # TMX holds a translation only under its language: refused, not dropped,
    # and the refusal says which catalogue to read again with a locale.
    source = write("c.po", NO_LANGUAGE)
    with pytest.raises(ValueError, match="names no target language .* target_locale") as caught:
        route(str(source), str(tmp_path / "out.tmx"))
    assert f"the catalogue {str(source)!r} names" in str(caught.value)
    assert sorted(os.listdir(tmp_path)) == ["c.po"]


def test_a_document_that_does_not_know_its_catalogue_names_the_output(write, tmp_path):
    # Read from bytes, the catalogue was a temporary file that is gone.
    document = tesra.Tesra.parse_bytes(write("c.po", NO_LANGUAGE).read_bytes())
    target = tmp_path / "out.tmx"
    with pytest.raises(ValueError) as caught:
        document.output(str(target))
    assert str(caught.value).startswith(f"{str(target)!r}: the catalogue names no target language")
    assert sorted(os.listdir(tmp_path)) == ["c.po"]


IDS = (
    'msgid ""\nmsgstr "Language: de\\n"\n\n'
    '#. tesra-unit-id-v1:' + "menu.open".encode().hex() + '\nmsgid "Open"\nmsgstr "Öffnen"\n\n'
    'msgid "Close"\nmsgstr "Schließen"\n\n'
    'msgctxt "verb"\nmsgid "Close"\nmsgstr "Schließen"\n\n'
    'msgctxt "again"\nmsgid "Close"\nmsgstr ""\n\n'
    '#. tesra-unit-id-v1:' + "menu.open".encode().hex() + '\nmsgid "Open!"\nmsgstr ""\n\n'
    'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n'
)


# The writers of a document, blocking and awaited.
WRITERS = {
    "blocking": lambda fmt, document, target, **options: getattr(tesra.write, fmt)(document, str(target), **options),
    "async": lambda fmt, document, target, **options: asyncio.run(
        getattr(tesra.export.async_, fmt)(document, str(target), **options)),
}
by_every_writer = pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())


@by_every_writer
@pytest.mark.parametrize(
    ("fmt", "pattern", "plural_ids"),
    [
        # a plural entry's group under its first form's id, each form under its own
        # a plural's forms as other tools name them, by the group's id
        ("xliff", r'<(?:group|trans-unit) id="([^"]*)"', ["file", "file[0]", "file[1]"]),
        ("tmx", r'<tu tuid="([^"]*)"', ["file", "file[1]"]),
    ],
)
def test_a_catalogue_document_keeps_its_unit_ids(write, tmp_path, writer, fmt, pattern, plural_ids):
    source = write("ids.po", IDS)
    document = tesra.parse.po(str(source), progress=False)
    assert list(document.data) == ["menu.open", "Close", "po-2", "po-3", "menu.open#2", "file", "file[1]"]
    target = tmp_path / f"out.{fmt}"
    writer(fmt, document, target)
    ids = re.findall(pattern, target.read_text(encoding="utf-8"))
    assert ids == list(document.data)[:5] + plural_ids
    again = tesra.parse.file(str(target))
    assert list(again.data) == list(document.data)[:5] + plural_ids[-2:]
    assert [u.plural and u.plural.extensions for u in again.data.values()] == [
        u.plural and u.plural.extensions for u in document.data.values()]


@by_every_writer
@pytest.mark.parametrize("read", [tesra.parse.po, tesra.stream.po], ids=["document", "stream"])
def test_a_catalogue_grouped_by_resource_keeps_its_plurals(write, tmp_path, writer, read):
    # A catalogue is one resource: grouped or not, the same file, whose
    # plural entry comes back whole as PO.
    source = write("ids.po", IDS)
    (tmp_path / "grouped").mkdir()
    (tmp_path / "plain").mkdir()
    # one name: the file element names its file
    grouped, plain = tmp_path / "grouped" / "out.xlf", tmp_path / "plain" / "out.xlf"
    writer("xliff", read(str(source)), grouped, group_by_resource=True)
    writer("xliff", read(str(source)), plain)
    assert grouped.read_bytes() == plain.read_bytes()
    tesra.write.po(tesra.parse.xliff(str(grouped)), str(tmp_path / "back.po"))
    back = (tmp_path / "back.po").read_text(encoding="utf-8")
    assert 'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n' in back


XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="app" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="greeting"><source>Hello</source><target state="translated">Hallo</target><note>say hi</note></trans-unit>
<trans-unit id="menu.open"><source>Open</source></trans-unit>
<trans-unit id="42"><source>Hello</source></trans-unit>
</body></file></xliff>
"""


def test_xliff_through_po_comes_back_under_its_ids_and_regenerates(write, tmp_path, caplog):
    original = write("app.xlf", XLIFF)
    catalogue = tmp_path / "app.po"
    tesra.write.po(tesra.parse.xliff(str(original)), str(catalogue))
    # The translator's work, done in the catalogue.
    text = catalogue.read_text(encoding="utf-8")
    catalogue.write_text(text.replace('msgid "Open"\nmsgstr ""', 'msgid "Open"\nmsgstr "Öffnen"'), encoding="utf-8")
    tesra.write.xliff(tesra.parse.po(str(catalogue), progress=False), str(tmp_path / "back.xlf"))
    back = tesra.parse.xliff(str(tmp_path / "back.xlf"))
    assert list(back.data) == ["greeting", "menu.open", "42"]
    assert translations(tmp_path / "back.xlf") == [("Hello", "Hallo"), ("Open", "Öffnen"), ("Hello", None)]
    with caplog.at_level(logging.WARNING, logger="tesra"):
        tesra.parse.write.regen.xliff(back, str(original), str(tmp_path / "regen.xlf"))
    # Every unit is found; the one the catalogue left untranslated is told.
    assert [record.getMessage() for record in caplog.records] == [
        f"{str(original)!r}: 1 unit(s) had no translation in the document and were left as they were (first ids: '42')"
    ]
    assert translations(tmp_path / "regen.xlf") == [("Hello", "Hallo"), ("Open", "Öffnen"), ("Hello", None)]


@pytest.mark.parametrize("streamed", [False, True], ids=["document", "stream"])
def test_a_regeneration_that_finds_no_unit_says_so(write, tmp_path, caplog, streamed):
    original = write("app.xlf", XLIFF)
    # Renamed units of other texts: a unit renamed alone is found by its text.
    other = write("other.xlf", XLIFF.replace('id="', 'id="po-').replace("<source>", "<source>Not "))
    document = tesra.stream.xliff(str(other)) if streamed else tesra.parse.xliff(str(other))
    with caplog.at_level(logging.WARNING, logger="tesra"):
        tesra.parse.write.regen.xliff(document, str(original), str(tmp_path / "regen.xlf"))
    [record] = caplog.records
    assert "app.xlf" in record.getMessage() and "no translation was written" in record.getMessage()
    assert (tmp_path / "regen.xlf").read_bytes() == original.read_bytes()
