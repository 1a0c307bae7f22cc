"""Catalogues through XLIFF as other gettext tools write and read it: review
states, plural groups, developer notes and source locations."""

from __future__ import annotations

import asyncio
import logging
import re
import shutil
import subprocess

import polib
import pytest

from tesra import _tesra_native as native
from tesra import parse, stream, write
from tesra.data.structure import BaseStructure, Data, Plural, PluralCategory, StreamingStructure, TranslationStatus

from .catalogue_check import compiled_catalogue, msgfmt_check
from tests.conftest import check_xml

NS = "urn:oasis:names:tc:xliff:document:1.2"


@pytest.fixture
def write_file(tmp_path):
    def _write(text: str) -> str:
        path = tmp_path / "in.xlf"
        path.write_text(text, encoding="utf-8")
        return str(path)

    return _write


def xliff(units: str, language: str = "de") -> str:
    return (f'<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2" xmlns="{NS}">'
            f'<file original="a.po" source-language="en" target-language="{language}" datatype="po"><body>'
            f"{units}</body></file></xliff>")


def _document_po(path: str, out: str) -> None:
    write.po(parse.xliff(path), out)


def _stream_po(path: str, out: str) -> None:
    write.po(stream.xliff(path), out)


def _engine_po(path: str, out: str) -> None:
    native.convert_interchange(path, out, "xliff", "po")


TO_PO = pytest.mark.parametrize("to_po", [_document_po, _stream_po, _engine_po],
                                ids=["document", "stream", "engine"])


def _entries(path) -> dict:
    return {entry.msgid: entry for entry in polib.pofile(str(path))}


# -- review states -------------------------------------------------------------------

# (unit attributes, target attributes, whether the entry is fuzzy): a
# translation not approved, or one whose state asks for review, is not to
# be compiled; an approved or plainly translated one is.
STATES = [
    ('approved="no"', 'state="needs-translation"', True),  # a fuzzy entry as other tools write it
    ('approved="no"', 'state="translated"', True),
    ("", 'state="needs-review-translation"', True),
    ("", 'state="needs-review-l10n"', True),
    ('approved="no"', 'state="needs-review-adaptation"', True),
    ('approved="yes"', 'state="translated"', False),
    ('approved="yes"', 'state="needs-review-translation"', False),
    ("", 'state="translated"', False),
    ("", "", False),
    # not yet done (the toolkit's markfuzzy() writes needs-translation alone)
    ("", 'state="needs-translation"', True),
    ("", 'state="new"', True),
    ("", 'state="needs-adaptation"', True),
    ("", 'state="needs-l10n"', True),
    ('approved="yes"', 'state="needs-translation"', False),
]


@TO_PO
@pytest.mark.parametrize("codes", [False, True], ids=["plain", "codes"])
@pytest.mark.parametrize(("unit", "target", "fuzzy"), STATES)
def test_unreviewed_translation_is_written_fuzzy(write_file, tmp_path, to_po, codes, unit, target, fuzzy):
    text = 'Öffne <g id="1">das</g>' if codes else "Öffnen"
    source = 'Open <g id="1">the</g>' if codes else "Open"
    path = write_file(xliff(
        f'<trans-unit id="u" {unit}><source>{source}</source><target {target}>{text}</target></trans-unit>'
        '<trans-unit id="v" approved="no"><source>Empty</source><target state="new"></target></trans-unit>'
    ))
    out = tmp_path / "out.po"
    to_po(path, str(out))
    msgfmt_check(out)
    entries = _entries(out)
    msgid = "Open the" if codes else "Open"
    assert entries[msgid].fuzzy is fuzzy
    assert not entries["Empty"].fuzzy  # nothing to review


# (the state of a unit's translation, its text, whether its entry is fuzzy):
# a translation not yet done is never written active once it holds text.
UNIT_STATES = [
    (TranslationStatus.DRAFT, "Öffnen", True),
    (TranslationStatus.NEW, "Öffnen", True),
    (TranslationStatus.REJECTED, "Öffnen", True),
    (TranslationStatus.TRANSLATED, "Öffnen", False),
    (TranslationStatus.NEW, "", False),
]


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("plural", [False, True], ids=["singular", "plural-form"])
@pytest.mark.parametrize(("status", "text", "fuzzy"), UNIT_STATES)
def test_a_unit_s_state_decides_its_entry_s_flag(tmp_path, streamed, plural, status, text, fuzzy):
    if plural:
        units = {"f[0]": Data(source="one file", target="eine Datei", status=TranslationStatus.TRANSLATED,
                              plural=Plural("f", category=PluralCategory.ONE)),
                 "f[1]": Data(source="files", target=text, status=status,
                              plural=Plural("f", category=PluralCategory.OTHER))}
    else:
        units = {"u": Data(source="one file", target=text, status=status)}
    if streamed:
        document = StreamingStructure(source_locale="en", target_locale="de", items=iter(units.items()))
    else:
        document = BaseStructure(source_locale="en", target_locale="de", data=units)
    out = tmp_path / "out.po"
    write.po(document, str(out))
    assert _entries(out)["one file"].fuzzy is fuzzy


@pytest.mark.parametrize(("unit", "target", "fuzzy"), STATES)
def test_unreviewed_status_on_every_read_route(write_file, unit, target, fuzzy):
    path = write_file(xliff(f'<trans-unit id="u" {unit}><source>Open</source><target {target}>Ö</target>'
                            "</trans-unit>"))

    async def read_async():
        return [data async for _, data in parse.async_.xliff(path)]

    units = [parse.xliff(path).data["u"], next(iter(stream.xliff(path).items))[1], asyncio.run(read_async())[0]]
    for data in units:
        assert (data.status is TranslationStatus.DRAFT) is fuzzy


def test_review_states_survive_the_library_xliff(tmp_path):
    """A draft is written as a state that reads back as a draft, so it stays
    fuzzy through XLIFF."""
    source = tmp_path / "in.po"
    source.write_text('msgid ""\nmsgstr "Language: de\\n"\n\n#, fuzzy\nmsgid "Open"\nmsgstr "Öffnen"\n\n'
                      'msgid "Close"\nmsgstr "Schließen"\n', encoding="utf-8")
    middle, out = tmp_path / "mid.xlf", tmp_path / "out.po"
    write.xliff(parse.po(str(source)), str(middle))
    back = parse.xliff(str(middle))
    assert back.data["Open"].status is TranslationStatus.DRAFT
    write.po(back, str(out))
    entries = _entries(out)
    assert entries["Open"].fuzzy and not entries["Close"].fuzzy


# A catalogue's review states through each XLIFF writer: other tools read a
# translation without approved="yes" as fuzzy, and a plural's state from its
# group.
STATES_CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
    'msgid "Open"\nmsgstr "Öffnen"\n\n'
    '#, fuzzy\nmsgid "Close"\nmsgstr "Schließen"\n\n'
    'msgid "Empty"\nmsgstr ""\n\n'
    '#, fuzzy\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] "%d Dateien"\n\n'
    'msgid "%d day"\nmsgid_plural "%d days"\nmsgstr[0] "%d Tag"\nmsgstr[1] "%d Tage"\n'
)
FUZZY = {"Open": False, "Close": True, "Empty": False, "%d file": True, "%d day": False}


def _xliff_async(po, xlf):
    from tesra import export

    asyncio.run(export.async_.xliff(parse.po(po), xlf))


@pytest.mark.parametrize("to_xliff", [
    lambda po, xlf: write.xliff(parse.po(po), xlf),
    lambda po, xlf: write.xliff(stream.po(po), xlf),
    _xliff_async,
    lambda po, xlf: native.convert_interchange(po, xlf, "po", "xliff"),
], ids=["document", "stream", "async", "engine"])
def test_review_states_reach_other_tools_through_xliff(tmp_path, to_xliff):
    source, middle, back = tmp_path / "in.po", tmp_path / "mid.xlf", tmp_path / "back.po"
    source.write_text(STATES_CATALOGUE, encoding="utf-8")
    to_xliff(str(source), str(middle))
    text = middle.read_text(encoding="utf-8")
    assert re.search(r'<trans-unit id="[^"]*"[^>]* approved="yes"[^>]*>\s*<source>Open<', text)
    assert re.search(r'<trans-unit id="[^"]*"[^>]* approved="no"[^>]*>\s*<source>Close<', text)
    subprocess.run([_tool("xliff2po"), str(middle), str(back)], check=True, capture_output=True)
    entries = _entries(back)
    assert {msgid: entries[msgid].fuzzy for msgid in FUZZY} == FUZZY
    assert entries["%d day"].msgstr_plural == {0: "%d Tag", 1: "%d Tage"}
    # and the library reads its own file back with the same states
    again = tmp_path / "again.po"
    write.po(parse.xliff(str(middle)), str(again))
    msgfmt_check(again)
    assert {msgid: entry.fuzzy for msgid, entry in _entries(again).items()} == FUZZY


# A fuzzy plural as the toolkit writes it: its first form approved, a later
# one not; the group, read by the toolkit, says which.
DRAFT_LATER_FORM = xliff(
    '<group id="f" restype="x-gettext-plurals">'
    '<trans-unit id="f[0]" approved="yes"><source>a file</source><target state="translated">eine Datei</target>'
    '</trans-unit>'
    '<trans-unit id="f[1]" approved="no"><source>files</source><target state="needs-translation">Dateien</target>'
    "</trans-unit></group>"
)


@TO_PO
def test_a_plural_with_one_draft_form_is_fuzzy(write_file, tmp_path, to_po):
    out = tmp_path / "out.po"
    to_po(write_file(DRAFT_LATER_FORM), str(out))
    msgfmt_check(out)
    entry = _entries(out)["a file"]
    assert entry.fuzzy and entry.msgstr_plural == {0: "eine Datei", 1: "Dateien"}


REVIEWED_UNIT = ('<trans-unit id="r" approved="yes"><source>Keep</source><target state="signed-off">Behalten</target>'
                 "</trans-unit>")

# -- plural groups ---------------------------------------------------------------------

GROUP_WITHOUT_ID = xliff(
    '<group restype="x-gettext-plurals">'
    '<trans-unit id="f[0]"><source>a file</source><target>eine Datei</target></trans-unit>'
    '<trans-unit id="f[1]"><source>files</source><target>Dateien</target></trans-unit>'
    '<trans-unit id="f[2]"><source>files</source><target>Dateien2</target></trans-unit>'
    "</group>", "pl"
)


@TO_PO
def test_plural_group_without_id_is_one_entry(write_file, tmp_path, to_po):
    out = tmp_path / "out.po"
    to_po(write_file(GROUP_WITHOUT_ID), str(out))
    [entry] = [e for e in polib.pofile(str(out))]
    assert (entry.msgctxt, entry.msgid, entry.msgid_plural) == (None, "a file", "files")
    assert entry.msgstr_plural == {0: "eine Datei", 1: "Dateien", 2: "Dateien2"}


CATALOGUE = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: de\\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\\n"

#. counts the files
#: src/a.c:12 src/b.c:3
#, c-format
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

#. a menu item
# keep it short
#: src/c.c:1
#, fuzzy
msgctxt "menu"
msgid "Open"
msgstr "Öffnen"

msgid "Close"
msgstr "Schließen"
"""


def _tool(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


@pytest.fixture
def catalogue(tmp_path):
    path = tmp_path / "in.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    return path


@pytest.mark.parametrize("to_xliff", [
    lambda po, xlf: write.xliff(parse.po(po), xlf),
    lambda po, xlf: write.xliff(stream.po(po), xlf),
], ids=["document", "stream"])
def test_catalogue_plural_is_a_group_other_tools_read(catalogue, tmp_path, to_xliff):
    middle, out = tmp_path / "mid.xlf", tmp_path / "out.po"
    to_xliff(str(catalogue), str(middle))
    text = middle.read_text(encoding="utf-8")
    assert 'restype="x-gettext-plurals"' in text
    assert 'id="%d file[0]"' in text or 'id="po-0[0]"' in text
    assert '<note from="developer">counts the files</note>' in text
    check_xml(middle)
    subprocess.run([_tool("xliff2po"), str(middle), str(out)], check=True, capture_output=True)
    entries = _entries(out)
    plural = entries["%d file"]
    assert plural.msgid_plural == "%d files"
    assert plural.msgstr_plural == {0: "%d Datei", 1: "%d Dateien"}
    assert "counts the files" in plural.comment  # a developer's comment, not a translator's
    assert not plural.tcomment
    # and the library reads its own output back as one plural entry
    again = tmp_path / "again.po"
    write.po(parse.xliff(str(middle)), str(again))
    msgfmt_check(again)
    entry = _entries(again)["%d file"]
    assert (entry.msgid_plural, entry.msgstr_plural) == ("%d files", {0: "%d Datei", 1: "%d Dateien"})
    # (and the line that brings the forms' ids, named by their index, back)
    comment, marker = entry.comment.splitlines()
    assert comment == "counts the files" and marker.startswith("tesra_unit_id_v1:")
    assert entries["Open"].fuzzy and _entries(again)["Open"].fuzzy


# -- what other tools write ------------------------------------------------------------


@TO_PO
def test_other_tools_catalogue_comes_back_whole(catalogue, tmp_path, to_po):
    middle, out = tmp_path / "mid.xlf", tmp_path / "out.po"
    subprocess.run([_tool("po2xliff"), str(catalogue), str(middle)], check=True, capture_output=True)
    to_po(str(middle), str(out))
    msgfmt_check(out)
    entries = _entries(out)
    plural = entries["%d file"]
    assert (plural.msgid_plural, plural.msgstr_plural) == ("%d files", {0: "%d Datei", 1: "%d Dateien"})
    # (beside the line that brings its units' ids back, as a singular's)
    assert not plural.fuzzy and plural.comment.splitlines()[0] == "counts the files"
    # the locations as the tool keeps them, the plural's in its group
    assert sorted(plural.occurrences) == [("src/a.c", "12"), ("src/b.c", "3")]
    opened = entries["Open"]
    assert opened.fuzzy and opened.msgstr == "Öffnen"
    assert opened.occurrences == [("src/c.c", "1")]
    assert "a menu item" in opened.comment.splitlines() and opened.tcomment == "keep it short"
    assert not entries["Close"].fuzzy


def _write_document(read, middle, out):
    write.xliff(read(middle), out)


def _write_async(read, middle, out):
    from tesra import export

    asyncio.run(export.async_.xliff(read(middle), out))


def _write_grouped(read, middle, out):
    # grouped by resource: the host's writer, for a file not read from a catalogue
    write.xliff(read(middle), out, group_by_resource=True)


@pytest.mark.parametrize("writer", [_write_document, _write_async], ids=["blocking", "async"])
@pytest.mark.parametrize("read", [parse.xliff, stream.xliff], ids=["document", "stream"])
def test_other_tools_plural_is_written_again_as_a_group(catalogue, tmp_path, read, writer):
    middle, out, back = tmp_path / "mid.xlf", tmp_path / "out.xlf", tmp_path / "back.po"
    subprocess.run([_tool("po2xliff"), str(catalogue), str(middle)], check=True, capture_output=True)
    writer(read, str(middle), str(out))
    text = out.read_text(encoding="utf-8")
    group = text[text.index("<group"): text.index("</group>")]
    assert re.findall(r'<(group|trans-unit) id="([^"]*)"', group) == [
        ("group", "3"), ("trans-unit", "3[0]"), ("trans-unit", "3[1]")]
    assert 'restype="x-gettext-plurals" approved="yes"' in group
    check_xml(out)
    subprocess.run([_tool("xliff2po"), str(out), str(back)], check=True, capture_output=True)
    plural = _entries(back)["%d file"]
    assert (plural.msgid_plural, plural.msgstr_plural, plural.fuzzy) == (
        "%d files", {0: "%d Datei", 1: "%d Dateien"}, False)
    again = tmp_path / "again.po"
    write.po(parse.xliff(str(out)), str(again))
    entry = _entries(again)["%d file"]
    assert (entry.msgid_plural, entry.msgstr_plural) == ("%d files", {0: "%d Datei", 1: "%d Dateien"})


def test_plural_outside_a_catalogue_is_written_as_a_group(tmp_path):
    out, back = tmp_path / "out.xlf", tmp_path / "back.po"
    document = BaseStructure(source_locale="en", target_locale="de", data={
        "hello": Data(source="Hello", target="Hallo"),
        "files[0]": Data(source="one file", target="eine Datei", plural=Plural("files", category=PluralCategory.ONE)),
        "files[1]": Data(source="files", target="Dateien", plural=Plural("files", category=PluralCategory.OTHER)),
        "bye": Data(source="Bye", target="Tschüss"),
    })
    write.xliff(document, str(out))
    text = out.read_text(encoding="utf-8")
    assert re.findall(r'<(group|trans-unit|/group)(?: id="([^"]*)")?', text) == [
        ("trans-unit", "hello"), ("group", "files"), ("trans-unit", "files[0]"), ("trans-unit", "files[1]"),
        ("/group", ""), ("trans-unit", "bye")]
    write.po(parse.xliff(str(out)), str(back))
    msgfmt_check(back)
    entries = _entries(back)
    assert (entries["one file"].msgid_plural, entries["one file"].msgstr_plural) == (
        "files", {0: "eine Datei", 1: "Dateien"})
    assert list(entries) == ["Hello", "one file", "Bye"]


# -- back into the catalogue ---------------------------------------------------------

PLURAL_CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    'msgid "%d day"\nmsgid_plural "%d days"\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
    'msgctxt "menu"\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] ""\nmsgstr[1] ""\n'
)


def _regen_whole(doc_path, original, out):
    from tesra.parse.write import regen
    regen.po(parse.xliff(doc_path), original, out)


def _regen_stream(doc_path, original, out):
    from tesra.parse.write import regen
    regen.po(stream.xliff(doc_path), original, out)


def _regen_async(doc_path, original, out):
    from tesra.parse.write import regen
    asyncio.run(regen.po_async(parse.xliff(doc_path), original, out))


# The library's XLIFF names a plural's first form with its index, as other
# tools do; regenerating the catalogue from it still fills every form.
@pytest.mark.parametrize("regenerate", [_regen_whole, _regen_stream, _regen_async],
                         ids=["whole", "stream", "async"])
def test_a_plural_translated_in_the_library_xliff_fills_every_form(tmp_path, regenerate):
    original = tmp_path / "de.po"
    original.write_text(PLURAL_CATALOGUE, encoding="utf-8")
    exported = tmp_path / "de.xlf"
    write.xliff(parse.po(str(original)), str(exported))
    text = exported.read_text(encoding="utf-8")
    assert 'id="po-1[0]"' in text
    counter = iter(range(100))
    text = re.sub(r"</source>", lambda _: f"</source><target>T{next(counter)}</target>", text)
    exported.write_text(text, encoding="utf-8")
    out = tmp_path / "out.po"
    regenerate(str(exported), str(original), str(out))
    entries = {(entry.msgctxt, entry.msgid): entry.msgstr_plural for entry in polib.pofile(str(out))}
    assert entries == {(None, "%d day"): {0: "T0", 1: "T1"}, ("menu", "%d file"): {0: "T2", 1: "T3"}}
    msgfmt_check(out)


@pytest.mark.parametrize("writer", [_write_document, _write_async, _write_grouped],
                         ids=["blocking", "async", "grouped"])
@pytest.mark.parametrize("read", [parse.xliff, stream.xliff], ids=["document", "stream"])
def test_a_plural_with_one_draft_form_is_written_a_draft_group(write_file, tmp_path, read, writer):
    out, back = tmp_path / "out.xlf", tmp_path / "back.po"
    writer(read, write_file(DRAFT_LATER_FORM.replace("</body>", REVIEWED_UNIT + "</body>")), str(out))
    text = out.read_text(encoding="utf-8")
    assert '<group id="f" restype="x-gettext-plurals" approved="no">' in text
    # each form, and a reviewed unit, approved as its own state says
    assert re.findall(r'<trans-unit id="([^"]*)"[^>]* approved="([^"]*)"', text) == [
        ("f[0]", "yes"), ("f[1]", "no"), ("r", "yes")]
    subprocess.run([_tool("xliff2po"), str(out), str(back)], check=True, capture_output=True)
    assert _entries(back)["a file"].fuzzy


# -- a plural's ids through the catalogue -----------------------------------------------

# A group whose forms keep ids of their own, as another tool writes it: its
# forms are one plural, in the group's order.
OWN_IDS = xliff(
    '<trans-unit id="7"><source>Open</source><target>Öffnen</target></trans-unit>'
    '<group id="o3" restype="x-gettext-plurals">'
    '<trans-unit id="8"><source>%d file</source><target>%d Datei</target></trans-unit>'
    '<trans-unit id="9"><source>%d files</source><target>%d Dateien</target></trans-unit>'
    "</group>"
    '<trans-unit id="10"><source>Close</source><target>Schließen</target></trans-unit>'
)


@TO_PO
def test_a_group_of_forms_with_ids_of_their_own_is_one_plural(write_file, tmp_path, to_po):
    out = tmp_path / "out.po"
    to_po(write_file(OWN_IDS), str(out))
    msgfmt_check(out)
    entries = _entries(out)
    assert list(entries) == ["Open", "%d file", "Close"]
    assert (entries["%d file"].msgid_plural, entries["%d file"].msgstr_plural) == (
        "%d files", {0: "%d Datei", 1: "%d Dateien"})


@pytest.mark.parametrize("writer", [_write_document, _write_async, _write_grouped],
                         ids=["blocking", "async", "grouped"])
@pytest.mark.parametrize("read", [parse.xliff, stream.xliff], ids=["document", "stream"])
def test_a_group_of_forms_with_ids_of_their_own_is_written_again_with_them(write_file, tmp_path, read, writer):
    out, back = tmp_path / "out.xlf", tmp_path / "back.po"
    writer(read, write_file(OWN_IDS), str(out))
    text = out.read_text(encoding="utf-8")
    assert re.findall(r'<(group|trans-unit|/group)(?: id="([^"]*)")?', text) == [
        ("trans-unit", "7"), ("group", "o3"), ("trans-unit", "8"), ("trans-unit", "9"), ("/group", ""),
        ("trans-unit", "10")]
    write.po(parse.xliff(str(out)), str(back))
    assert _entries(back)["%d file"].msgstr_plural == {0: "%d Datei", 1: "%d Dateien"}


def _regen_xliff_whole(document, original, out):
    from tesra.parse.write import regen
    regen.xliff(parse.po(document) if document.endswith(".po") else parse.xliff(document), original, out)


def _regen_xliff_stream(document, original, out):
    from tesra.parse.write import regen
    regen.xliff(stream.po(document) if document.endswith(".po") else stream.xliff(document), original, out)


def _regen_xliff_async(document, original, out):
    from tesra.parse.write import regen
    read = parse.po if document.endswith(".po") else parse.xliff
    asyncio.run(regen.xliff_async(read(document), original, out))


REGEN_XLIFF = pytest.mark.parametrize("regenerate", [_regen_xliff_whole, _regen_xliff_stream, _regen_xliff_async],
                                      ids=["whole", "stream", "async"])


def _targets(path) -> dict:
    """The translation of each trans-unit of an XLIFF file, by id."""
    from lxml import etree

    return {unit.get("id"): unit.findtext("{*}target") for unit in etree.parse(str(path)).iter("{*}trans-unit")}


# The library's XLIFF of the translated file keeps the forms' ids: the
# original is regenerated from it.
@REGEN_XLIFF
def test_a_group_of_forms_with_ids_of_their_own_is_regenerated_from_the_library_xliff(
        write_file, tmp_path, regenerate, caplog):
    original, translated, out = tmp_path / "original.xlf", tmp_path / "translated.xlf", tmp_path / "out.xlf"
    write.xliff(parse.xliff(write_file(OWN_IDS)), str(translated))
    original.write_text(re.sub(r"<target>[^<]*</target>", "", OWN_IDS), encoding="utf-8")
    regenerate(str(translated), str(original), str(out))
    assert _targets(out) == {"7": "Öffnen", "8": "%d Datei", "9": "%d Dateien", "10": "Schließen"}
    assert "left as they were" not in caplog.text


def _po_whole(xlf, po):
    write.po(parse.xliff(xlf), po)


def _po_stream(xlf, po):
    write.po(stream.xliff(xlf), po)


def _po_whole_host(xlf, po):
    from tesra.exporters import po as exporter

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(exporter, "_export_engine", lambda *args: False)
        write.po(parse.xliff(xlf), po)


def _po_stream_host(xlf, po):
    from tesra.parsers import interchange as bridge

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(bridge, "native_file_source", lambda document: None)
        write.po(stream.xliff(xlf), po)


# An XLIFF catalogue whose plurals go through a catalogue to a translator and
# back: every form of each plural lands on its own unit (a group as the
# toolkit writes it, its forms named by the group's id and their index, and
# a group whose forms keep ids of their own).
@REGEN_XLIFF
@pytest.mark.parametrize("to_po", [_po_whole, _po_stream, _po_whole_host, _po_stream_host],
                         ids=["document", "stream", "document-host", "stream-host"])
@pytest.mark.parametrize("shape", ["toolkit", "own-ids"])
def test_a_plural_of_an_xliff_catalogue_comes_back_through_a_catalogue(
        catalogue, tmp_path, shape, to_po, regenerate, caplog):
    original, middle, translated, out = (tmp_path / name for name in ("orig.xlf", "mid.po", "tr.po", "out.xlf"))
    if shape == "toolkit":
        subprocess.run([_tool("po2xliff"), str(catalogue), str(original)], check=True, capture_output=True)
    else:
        original.write_text(re.sub(r"<target>[^<]*</target>", "", OWN_IDS), encoding="utf-8")
    to_po(str(original), str(middle))
    msgfmt_check(middle)
    entries = polib.pofile(str(middle))
    for entry in entries:
        if entry.msgid_plural:
            entry.msgstr_plural = {0: "T " + entry.msgid, 1: "T " + entry.msgid_plural}
        else:
            entry.msgstr = "T " + entry.msgid
    entries.save(str(translated))
    regenerate(str(translated), str(original), str(out))
    written = {unit: text for unit, text in _targets(out).items() if "Content-Type" not in text}  # not the header
    assert written and all(text and text.startswith("T ") for text in written.values()), written
    assert not re.search(r"left as they were.*'(8|9|\d+\[\d\])'", caplog.text)


# -- an own-id group's ids through a catalogue ------------------------------------------


def _polib_saved(path: str) -> None:
    polib.pofile(path).save(path)


def _msgcat_joined(path: str) -> None:
    subprocess.run([_tool("msgcat"), "--width=40", "-o", path, path], check=True, capture_output=True)


def _group_section(path) -> list:
    text = path.read_text(encoding="utf-8")
    return re.findall(r'<(group|trans-unit) id="([^"]*)"', text[text.index("<group"): text.index("</group>")])


# A group whose forms keep ids of their own goes to a catalogue (every PO
# writer), through the tools that rewrite catalogues, and is written as XLIFF
# again under its own ids (the document's, the stream's file conversion, the
# host's writer grouped by resource).
@pytest.mark.parametrize("xliff_writer", ["engine", "grouped"])
@pytest.mark.parametrize("read", [parse.po, stream.po], ids=["document", "stream"])
@pytest.mark.parametrize("tool", [None, _polib_saved, _msgcat_joined], ids=["as-written", "polib", "msgcat"])
@pytest.mark.parametrize("to_po", [_po_whole, _po_stream, _po_whole_host, _po_stream_host, _engine_po],
                         ids=["document", "stream", "document-host", "stream-host", "engine"])
def test_a_group_of_forms_with_ids_of_their_own_keeps_them_through_a_catalogue(
        write_file, tmp_path, to_po, tool, read, xliff_writer):
    middle, out, back = tmp_path / "mid.po", tmp_path / "out.xlf", tmp_path / "back.po"
    to_po(write_file(OWN_IDS), str(middle))
    if tool is not None:
        tool(str(middle))
    msgfmt_check(middle)
    write.xliff(read(str(middle)), str(out), group_by_resource=xliff_writer == "grouped")
    assert _group_section(out) == [("group", "o3"), ("trans-unit", "8"), ("trans-unit", "9")]
    subprocess.run([_tool("xmllint"), "--noout", str(out)], check=True, capture_output=True)
    # and back to a catalogue the same
    write.po(parse.xliff(str(out)), str(back))
    assert _entries(back)["%d file"].msgstr_plural == {0: "%d Datei", 1: "%d Dateien"}
    assert ('#. tesra_unit_id_v1:38\n#. tesra_plural_group_v1:6f33\n#. tesra_unit_id_v1:39\nmsgid "%d file"'
            in back.read_text(encoding="utf-8"))


def _host_units(path: str) -> list:
    from tesra.parsers.po import PoExtractor

    return [(unit_id, unit) for unit_id, unit in PoExtractor(path, "en", "de").extract()]


def _engine_units(path: str) -> list:
    return list(parse.po(path).data.items())


# Each reader names each form by its own id, records it, and gives its group;
# a catalogue written before the group was carried reads as it did.
@pytest.mark.parametrize("units", [_host_units, _engine_units], ids=["host", "engine"])
@pytest.mark.parametrize("group_line, expected", [
    ("#. tesra_plural_group_v1:6f33\n", [("8", "8", "o3", []), ("9", "9", "o3", [])]),
    ("", [("8", "8", None, []), ("9", "8", None, [])]),
], ids=["group-carried", "written-before"])
def test_a_catalogue_names_each_own_id_form_and_its_group(tmp_path, units, group_line, expected):
    path = tmp_path / "in.po"
    path.write_text(
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
        f"#. a note\n#. tesra_unit_id_v1:38\n{group_line}#. tesra_unit_id_v1:39\n"
        'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] "%d Dateien"\n',
        encoding="utf-8")
    assert [(unit_id, unit.extensions.get("tesra_unit_id"), unit.extensions.get("plural_group"),
             [comment.context for comment in unit.comments if comment.context != "a note"])
            for unit_id, unit in units(str(path))] == expected


# An entry naming two units by its markers (msgcat of two catalogues that
# share a text) is written as XLIFF one unit each, as the readers give them.
@pytest.mark.parametrize("read", [parse.po, stream.po], ids=["document", "stream"])
def test_an_entry_naming_two_units_is_written_as_xliff_for_each(tmp_path, read):
    first, second, joined, out = (tmp_path / name for name in ("a.po", "b.po", "ab.po", "out.xlf"))
    header = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    first.write_text(header + '#. tesra_unit_id_v1:61\nmsgid "Save"\nmsgstr "Sichern"\n', encoding="utf-8")
    second.write_text(header + '#. tesra_unit_id_v1:62\nmsgid "Save"\nmsgstr "Sichern"\n\n'
                      'msgid "Open"\nmsgstr "Auf"\n', encoding="utf-8")
    subprocess.run([_tool("msgcat"), "-o", str(joined), str(first), str(second)], check=True,
                   capture_output=True)
    write.xliff(read(str(joined)), str(out))
    subprocess.run([_tool("xmllint"), "--noout", str(out)], check=True, capture_output=True)
    text = out.read_text(encoding="utf-8")
    units = re.findall(r'<trans-unit id="([^"]*)".*?<target[^>]*>([^<]*)</target>.*?</trans-unit>', text, re.S)
    assert len({unit_id for unit_id, _ in units}) == 3 and [target for _, target in units] == [
        "Sichern", "Sichern", "Auf"]
    assert re.findall(r'x-tesra-unit-id">([^<]*)', text) == ["a", "b"]


# -- a plural of fewer forms than its language's rule ------------------------------------


def _po_async(xlf, po):
    from tesra import export

    asyncio.run(export.async_.po(parse.xliff(xlf), po))


def _plural_group(*forms: str) -> str:
    return ('<group id="3" restype="x-gettext-plurals">' + "".join(
        f'<trans-unit id="3[{index}]"><source>{"%d file" if index == 0 else "%d files"}</source>'
        f"<target>{form}</target></trans-unit>" for index, form in enumerate(forms)) + "</group>")


def _gettext_header(rule: str) -> str:
    fields = f"Language: fr\nContent-Type: text/plain; charset=UTF-8\nPlural-Forms: {rule}\n"
    return (f'<trans-unit id="h" restype="x-gettext-domain-header"><source>{fields}</source>'
            f"<target>{fields}</target></trans-unit>")


# (language, the file's units, the header's rule written, the text each
# count gets): a group of two forms, as a catalogue of a two-form rule is
# written as XLIFF, is read by the rule the file carries; without one, the
# language's rule takes the first form for its "one" (not always its first
# form) and the last for every other category, never an empty form. A group
# of the rule's own forms is written as it stands.
FEWER_FORMS = [
    ("fr", _gettext_header("nplurals=2; plural=(n > 1);") + _plural_group("%d fichier", "%d fichiers"),
     "nplurals=2; plural=(n > 1);", {0: "%d fichier", 1: "%d fichier", 2: "%d fichiers", 1000000: "%d fichiers"}),
    ("fr", _plural_group("%d fichier", "%d fichiers"),
     "nplurals=3; plural=(n <= 1 ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2);",
     {0: "%d fichier", 1: "%d fichier", 2: "%d fichiers", 5: "%d fichiers", 1000000: "%d fichiers"}),
    ("ar", _plural_group("%d ملف", "%d ملفات"), None,
     {0: "%d ملفات", 1: "%d ملف", 2: "%d ملفات", 5: "%d ملفات", 11: "%d ملفات", 100: "%d ملفات"}),
    ("fr", _plural_group("%d fichier", "%d millions de fichiers", "%d fichiers"), None,
     {1: "%d fichier", 2: "%d fichiers", 1000000: "%d millions de fichiers"}),
]


@pytest.mark.parametrize("to_po", [_po_whole, _po_stream, _po_whole_host, _po_stream_host, _engine_po, _po_async],
                         ids=["document", "stream", "document-host", "stream-host", "engine", "async"])
@pytest.mark.parametrize(("language", "units", "rule", "counts"), FEWER_FORMS,
                         ids=["rule-carried", "language-rule", "one-not-first", "forms-of-the-rule"])
def test_a_plural_of_fewer_forms_than_its_language_gives_every_count_a_form(
        write_file, tmp_path, to_po, language, units, rule, counts):
    out = tmp_path / "out.po"
    to_po(write_file(xliff(units, language)), str(out))
    msgfmt_check(out)
    catalogue = polib.pofile(str(out))
    if rule is not None:
        assert catalogue.metadata["Plural-Forms"] == rule
    [entry] = [entry for entry in catalogue if entry.msgid_plural]
    assert all(entry.msgstr_plural.values()), entry.msgstr_plural
    compiled = compiled_catalogue(out, tmp_path)
    if compiled is not None:
        assert {count: compiled.ngettext("%d file", "%d files", count) for count in counts} == counts


# -- a plural placed by category that leaves a category out ---------------------------


def _tesra_plural(language: str, forms: dict[str, str]) -> str:
    """A document file whose plural forms are named by their category, in the order given."""
    units = "".join(
        f'unit "f[{index}]" {{\n  source = "{"%d file" if index == 0 else "%d files"}"\n'
        f'  target "{language}" {{\n    text = "{text}"\n'
        f'    plural {{\n      variant = "%d files"\n      category = {category}\n    }}\n  }}\n'
        f'  plural {{\n    variant = "%d files"\n    category = {category}\n  }}\n}}\n\n'
        for index, (category, text) in enumerate(forms.items()))
    return f'@tesra 1\ndocument {{\n  source_locale = "en"\n  target_locale = "{language}"\n}}\n\n{units}'


def _file_to_po(read, host: bool):
    def to_po(path: str, out: str) -> None:
        from tesra.exporters import po as exporter
        from tesra.parsers import interchange as bridge

        with pytest.MonkeyPatch.context() as patch:
            if host:
                patch.setattr(exporter, "_export_engine", lambda *args: False)
                patch.setattr(bridge, "native_file_source", lambda document: None)
            write.po(read(path), out)

    return to_po


def _file_po_async(path: str, out: str) -> None:
    from tesra import export

    asyncio.run(export.async_.po(parse.file(path), out))


FILE_TO_PO = {"document": _file_to_po(parse.file, False), "stream": _file_to_po(stream.file, False),
              "document-host": _file_to_po(parse.file, True), "stream-host": _file_to_po(stream.file, True),
              "async": _file_po_async, "engine": _engine_po}

# (the file, the text each count gets): a category the forms leave out takes
# the "other" form, never an empty one, whatever order the forms come in
# and whether or not the language's gettext rule has a form for "other"; a
# group numbered by the language's rule that leaves a number out does the
# same, as does the engine's conversion of the file.
LEFT_OUT = [
    pytest.param("a.tesra", _tesra_plural("fr", {"one": "%d fichier", "other": "%d fichiers"}),
                 {0: "%d fichier", 1: "%d fichier", 2: "%d fichiers", 1000000: "%d fichiers"}, id="fr-many"),
    pytest.param("a.tesra", _tesra_plural("ar", {"other": "%d ملفات", "one": "%d ملف"}),
                 {0: "%d ملفات", 1: "%d ملف", 2: "%d ملفات", 5: "%d ملفات", 11: "%d ملفات", 100: "%d ملفات"},
                 id="ar-all-but-one"),
    # Russian's rule of whole counts has no "other": the form named so
    # stands for the category left out without taking "many"'s place.
    pytest.param("a.tesra", _tesra_plural("ru", {"one": "%d файл", "many": "%d файлов", "other": "%d файла"}),
                 {1: "%d файл", 2: "%d файла", 5: "%d файлов", 11: "%d файлов", 21: "%d файл", 22: "%d файла"},
                 id="ru-few"),
    pytest.param("a.xlf", xliff(_plural_group("%d fichier", "%d fichiers").replace('id="3[1]"', 'id="3[2]"'), "fr"),
                 {1: "%d fichier", 2: "%d fichiers", 1000000: "%d fichiers"}, id="fr-numbered"),
]


@pytest.mark.parametrize(("name", "text", "counts", "to_po"), [
    pytest.param(*case.values, to_po, id=f"{case.id}-{route}")
    for case in LEFT_OUT for route, to_po in FILE_TO_PO.items()
    if route != "engine" or case.values[0].endswith(".xlf")
])
def test_a_plural_that_leaves_a_category_out_gives_it_the_other_form(tmp_path, name, text, counts, to_po):
    path, out = tmp_path / name, tmp_path / "out.po"
    path.write_text(text, encoding="utf-8")
    to_po(str(path), str(out))
    msgfmt_check(out)
    [entry] = [entry for entry in polib.pofile(str(out)) if entry.msgid_plural]
    assert all(entry.msgstr_plural.values()), entry.msgstr_plural
    compiled = compiled_catalogue(out, tmp_path)
    if compiled is not None:
        assert {count: compiled.ngettext("%d file", "%d files", count) for count in counts} == counts


def _engine_po_told(path: str, out: str) -> None:
    from tesra.parsers.interchange import convert_native_path

    convert_native_path(path, out, "xliff", "po")


# (the file, the forms written, the category told): a group with no form
# for a category of the catalogue's rule and none that fills it (no
# "other") is written with the forms it has, fuzzy (gettext then shows no
# count a mix of languages), and told; a group with no text stays as it is.
NOTHING_FILLS = [
    pytest.param("a.tesra", _tesra_plural("pl", {"one": "%d plik", "few": "%d pliki"}), ["%d plik", "%d pliki", ""],
                 "'f[0]' (no many form)", id="pl-one-few"),
    pytest.param("a.tesra", _tesra_plural("pl", {"few": "%d pliki", "one": "%d plik"}), ["%d plik", "%d pliki", ""],
                 "'f[0]' (no many form)", id="pl-few-first"),
    pytest.param("a.xlf", xliff(_plural_group("%d plik", "%d pliki").replace('id="3[1]"', 'id="3[2]"'), "pl"),
                 ["%d plik", "", "%d pliki"], "'3[0]' (no few form)", id="pl-numbered-gap"),
    pytest.param("a.tesra", _tesra_plural("pl", {"one": "", "few": ""}), ["", "", ""], None, id="pl-untranslated"),
]


@pytest.mark.parametrize(("name", "text", "forms", "told", "to_po"), [
    pytest.param(*case.values, to_po, id=f"{case.id}-{route}")
    for case in NOTHING_FILLS for route, to_po in {**FILE_TO_PO, "engine": _engine_po_told}.items()
    if route != "engine" or case.values[0].endswith(".xlf")
])
def test_a_plural_that_lacks_a_form_nothing_fills_is_written_fuzzy_and_told(
        tmp_path, caplog, name, text, forms, told, to_po):
    path, out = tmp_path / name, tmp_path / "out.po"
    path.write_text(text, encoding="utf-8")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        to_po(str(path), str(out))
    msgfmt_check(out)
    [entry] = [entry for entry in polib.pofile(str(out)) if entry.msgid_plural]
    assert [entry.msgstr_plural[index] for index in sorted(entry.msgstr_plural)] == forms
    assert entry.fuzzy == (told is not None)
    messages = [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING]
    if told is None:
        assert not messages
        return
    assert messages == [f"{str(out)!r}: 1 plural entries were written fuzzy with the forms they have: their "
                        "translation has no form for a plural category the catalogue's Plural-Forms needs, and no "
                        f"other form fills it ({told})"]
    # Fuzzy, none of its forms is used: every count shows the source text, never a mix.
    compiled = compiled_catalogue(out, tmp_path)
    if compiled is not None:
        assert {count: compiled.ngettext("%d file", "%d files", count) for count in (1, 2, 5)} == {
            1: "%d file", 2: "%d files", 5: "%d files"}
