"""TMX and XLIFF files converted to PO catalogues by the native engine."""

from __future__ import annotations

import os

import polib
import pytest

from tesra import _tesra_native as native
from tesra import parse, stream, write
from tesra.messages.plural_rules import (
    default_plural_forms,
    gettext_category_indexes,
    gettext_plural_forms,
    plural_category,
)

from .catalogue_check import compiled_catalogue, msgfmt_check

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t"
 adminlang="en" srclang="en" datatype="text">
<prop type="x-po-metadata-json">{"Project-Id-Version":"demo","Content-Type":"text/html",\
"Plural-Forms":"nplurals=2; plural=(n != 1);"}</prop>
<prop type="x-po-header-flags">fuzzy</prop>
<prop type="x-po-header-translator-comments">first
</prop>
</header><body>
<tu tuid="po-0[0]"><prop type="x-po-msgid">one file</prop><prop type="x-po-msgid-plural">some files</prop>
<prop type="x-po-plural-index">0</prop><prop type="x-po-entry-index">0</prop>
<prop type="x-po-references">a.c:1, b.c</prop><prop type="x-po-flags">c-format</prop>
<tuv xml:lang="en"><seg>one file</seg></tuv><tuv xml:lang="de"><seg>eine Datei</seg></tuv>
<note>a &amp; note</note></tu>
<tu tuid="po-0[1]"><prop type="x-po-plural-index">1</prop><prop type="x-po-entry-index">0</prop>
<tuv xml:lang="en"><seg>some files</seg></tuv><tuv xml:lang="de"><seg>Dateien</seg></tuv></tu>
<tu tuid="po-0[2]"><prop type="x-po-plural-index">2</prop><prop type="x-po-entry-index">0</prop>
<tuv xml:lang="en"><seg>x</seg></tuv><tuv xml:lang="de"><seg>y</seg></tuv></tu>
<tu tuid="ctx"><prop type="x-tesra-unit-id">a/b</prop><prop type="x-po-msgctxt">menu</prop>
<tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="de"><seg>Öffnen</seg></tuv></tu>
<tu tuid="plain"><prop type="x-po-status">x</prop><tuv xml:lang="en"><seg>Bye</seg></tuv>
<tuv xml:lang="de"><seg>Tschüss</seg></tuv></tu>
</body></tmx>
"""

EXPECTED = (
    "# first\n# \n#, fuzzy\n"
    'msgid ""\nmsgstr ""\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n'
    '"Project-Id-Version: demo\\n"\n'
    '"Content-Transfer-Encoding: 8bit\\n"\n'
    "{language}\n"
    "#. a & note\n#: a.c:1 b.c\n#, c-format\n"
    'msgid "one file"\nmsgid_plural "some files"\nmsgstr[0] "eine Datei"\nmsgstr[1] "Dateien"\n\n'
    "#. tesra_unit_id_v1:612f62\n"
    'msgctxt "menu"\nmsgid "Open"\nmsgstr "Öffnen"\n\n'
    'msgid "Bye"\nmsgstr "Tschüss"\n\n'
)


# The header (metadata, comments, flags) is kept; a file whose header names
# no target language still has one in its units.
@pytest.mark.parametrize("languages", [(), ("en", "de")])
def test_tmx_to_po(tmp_path, languages):
    language = '"Language: de\\n"\n'
    source = tmp_path / "in.tmx"
    source.write_text(TMX, encoding="utf-8")
    target = tmp_path / "out.po"
    assert native.convert_interchange(str(source), str(target), "tmx", "po", *languages) == 3
    assert target.read_text(encoding="utf-8") == EXPECTED.format(language=language)
    msgfmt_check(target)
    units = native.materialize_po(str(target)).data
    assert list(units) == ["one file", "one file[1]", "a/b", "Bye"]


XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">
<file original="x.po" datatype="po" source-language="en" target-language="de"><header>
<prop-group name="tesra-gettext-header"><prop prop-type="x-po-header-flags">fuzzy</prop></prop-group>
</header><body>
<trans-unit id="hdr" restype="x-gettext-domain-header"><source>h</source>
<target>Language: de
Plural-Forms: nplurals=2; plural=(n != 1);
</target></trans-unit>
<group id="po-0" restype="x-gettext-plurals">
<trans-unit id="item[0]"><source>apple</source><target state="needs-translation">Apfel</target></trans-unit>
<trans-unit id="item[1]"><source>apples</source><target>Äpfel</target></trans-unit>
<trans-unit id="item[2]"><source>appless</source><target>Äpfelchen</target></trans-unit>
</group>
<trans-unit id="note"><source>Save</source><target>Sichern</target>
<context-group name="tesra-gettext" purpose="information"><context context-type="x-po-msgctxt">file</context>
</context-group><note from="po-translator">keep short</note><note from="developer">toolbar</note></trans-unit>
</body></file></xliff>
"""


def test_xliff_to_po_with_domain_header(tmp_path):
    source = tmp_path / "in.xlf"
    source.write_text(XLIFF, encoding="utf-8")
    target = tmp_path / "out.po"
    assert native.convert_interchange(str(source), str(target), "xliff", "po") == 2
    text = target.read_text(encoding="utf-8")
    msgfmt_check(target)
    assert text.startswith('#, fuzzy\nmsgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2;')
    assert 'msgid "apple"\nmsgid_plural "apples"\nmsgstr[0] "Apfel"\nmsgstr[1] "Äpfel"\n\n' in text
    assert "Äpfelchen" not in text
    assert '# keep short\n#. toolbar\nmsgctxt "file"\nmsgid "Save"\nmsgstr "Sichern"\n' in text


def test_failures(tmp_path):
    bad_json = tmp_path / "bad.tmx"
    bad_json.write_text(TMX.replace('{"Project-Id-Version"', '{"Project-Id-Version":1,"x"'), encoding="utf-8")
    target = tmp_path / "out.po"
    with pytest.raises(ValueError, match="^invalid PO metadata JSON: "):
        native.convert_interchange(str(bad_json), str(target), "tmx", "po")
    assert not target.exists()

    # A unit with two targets and no target language fails part-way: the
    # entries already written go with the temporary, nothing is left.
    two = tmp_path / "two.tmx"
    two.write_text(TMX.replace('<tuv xml:lang="de"><seg>Tschüss</seg></tuv>',
                               '<tuv xml:lang="de"><seg>Tschüss</seg></tuv><tuv xml:lang="fr"><seg>Salut</seg></tuv>'),
                   encoding="utf-8")
    with pytest.raises(ValueError, match='translation unit "plain" has multiple targets'):
        native.convert_interchange(str(two), str(target), "tmx", "po")
    assert not target.exists() and not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    assert native.convert_interchange(str(two), str(target), "tmx", "po", None, "FR") == 3
    msgfmt_check(target)
    assert 'msgstr "Salut"' in target.read_text(encoding="utf-8")

    with pytest.raises(ValueError, match="format_name must be 'tmx' or 'xliff', got \"csv\""):
        native.convert_interchange(str(two), str(target), "csv", "po")
    with pytest.raises(ValueError, match="mode must be 'full', 'text', or 'text_status'"):
        native.convert_interchange(str(two), str(target), "tmx", "po", mode="all")
    broken = tmp_path / "broken.tmx"
    broken.write_text("<tmx><body></tmx>")
    with pytest.raises(ValueError, match="^invalid XML: "):
        native.convert_interchange(str(broken), str(tmp_path / "b.po"), "tmx", "po")
    with pytest.raises(FileNotFoundError):
        native.convert_interchange(str(tmp_path / "none.tmx"), str(tmp_path / "c.po"), "tmx", "po")


PLURAL_UNITS = [("file[0]", "one file", "eine Datei"), ("file[1]", "%d files", "%d Dateien"),
                ("save", "Save", "Sichern"), ("day[0]", "a day", "ein Tag"), ("day[1]", "days", "Tage"),
                ("day[2]", "days", "Tage!")]


def _plural_tmx(header_props: str = "") -> str:
    units = "".join(f'<tu tuid="{i}"><tuv xml:lang="en"><seg>{s}</seg></tuv><tuv xml:lang="de"><seg>{t}</seg></tuv></tu>'
                    for i, s, t in PLURAL_UNITS)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
            'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="en" datatype="text">'
            f"{header_props}</header><body>{units}</body></tmx>\n")


def _plural_xliff() -> str:
    units = "".join(f'<trans-unit id="{i}"><source>{s}</source><target>{t}</target></trans-unit>'
                    for i, s, t in PLURAL_UNITS)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" '
            'version="1.2"><file original="x.po" datatype="po" source-language="en" target-language="de">'
            f"<body>{units}</body></file></xliff>\n")


PLURAL_PO = (
    'msgid ""\nmsgstr ""\n{fields}"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Content-Transfer-Encoding: 8bit\\n"\n{language}{rule}\n'
    'msgid "one file"\nmsgid_plural "%d files"\nmsgstr[0] "eine Datei"\nmsgstr[1] "%d Dateien"\n{padding}\n'
    'msgid "Save"\nmsgstr "Sichern"\n\n'
    'msgid "a day"\nmsgid_plural "days"\nmsgstr[0] "ein Tag"\nmsgstr[1] "Tage"\n{third}\n'
)
_GERMAN = '"Language: de\\n"\n'
_GERMAN_RULE = '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n'
_DEFAULT_RULE = '"Plural-Forms: nplurals=3; plural=(n == 1 ? 0 : 2);\\n"\n'
_THIRD = 'msgstr[2] "Tage!"\n'


# Plural entries under a header without a plural rule get the rule of the
# catalogue's language (forms past it left out); with no language known, the
# default rule (as many forms as the longest entry) and every entry that
# many forms. A header with its own rule keeps it, entries padded to it.
@pytest.mark.parametrize(
    ("name", "text", "expected"),
    [
        ("in.xlf", _plural_xliff(), PLURAL_PO.format(
            fields="", language=_GERMAN, rule=_GERMAN_RULE, padding="", third="")),
        ("in.tmx", _plural_tmx(), PLURAL_PO.format(
            fields="", language=_GERMAN, rule=_GERMAN_RULE, padding="", third="")),
        ("in.xlf", _plural_xliff().replace(' target-language="de"', ""), PLURAL_PO.format(
            fields="", language="", rule=_DEFAULT_RULE, padding='msgstr[2] ""\n', third=_THIRD)),
        ("in.tmx", _plural_tmx('<prop type="x-po-metadata-json">{"Plural-Forms":"nplurals=3; plural=(n == 2 ? 1 : n != 1 ? 2 : 0);"}</prop>'),
         PLURAL_PO.format(fields='"Plural-Forms: nplurals=3; plural=(n == 2 ? 1 : n != 1 ? 2 : 0);\\n"\n', language=_GERMAN, rule="",
                          padding='msgstr[2] ""\n', third=_THIRD)),
    ],
)
def test_plural_entries_get_a_plural_rule(tmp_path, name, text, expected):
    source = tmp_path / name
    source.write_text(text, encoding="utf-8")
    target = tmp_path / "out.po"
    kind = "xliff" if name.endswith(".xlf") else "tmx"
    assert native.convert_interchange(str(source), str(target), kind, "po") == 3
    assert target.read_text(encoding="utf-8") == expected
    assert sorted(os.listdir(tmp_path)) == sorted([name, "out.po"])
    msgfmt_check(target)
    # The same entries read back; added forms are untranslated.
    units = native.materialize_po(str(target)).data
    read = {(unit.source, unit.target) for unit in units.values() if unit.target}
    kept = {(s, t) for _, s, t in PLURAL_UNITS if _THIRD in expected or t != "Tage!"}
    assert read == kept


# -- the plural rule of the catalogue's language, on every road ---------------------

# As many as any language has: write.po keeps those past the language's
# rule, its count widened to them; the engine's file converter leaves them out.
_FORMS = 6


def _language_xliff(language: str | None) -> str:
    forms = "".join(f'<trans-unit id="file[{k}]"><source>{"%d file" if k == 0 else "%d files"}</source>'
                    f"<target>form {k}</target></trans-unit>" for k in range(_FORMS))
    attribute = f' target-language="{language}"' if language else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" '
            f'version="1.2"><file original="x.po" datatype="po" source-language="en"{attribute}><body>'
            f'<group id="po-0" restype="x-gettext-plurals">{forms}</group>'
            '<trans-unit id="save"><source>Save</source><target>Sichern</target></trans-unit>'
            "</body></file></xliff>\n")


def _language_tmx(language: str) -> str:
    # The source in another language than every target of the table.
    units = "".join(f'<tu tuid="file[{k}]"><tuv xml:lang="eo"><seg>{"%d file" if k == 0 else "%d files"}</seg></tuv>'
                    f'<tuv xml:lang="{language}"><seg>form {k}</seg></tuv></tu>' for k in range(_FORMS))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
            'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="eo" datatype="text">'
            f"</header><body>{units}</body></tmx>\n")


def _engine_road(source, target, kind):
    native.convert_interchange(str(source), str(target), kind, "po")


def _host_road(source, target, kind):
    assert kind == "xliff"
    write.po(parse.xliff(str(source), progress=False), str(target))


# A language the plural tables do not know ("tlh") has no known rule: it is
# written as a catalogue of no language is, every form kept.
@pytest.mark.parametrize("language", ["pl", "ru", "ar", "ja", "fr", "en", "pt_BR", "tlh", None])
@pytest.mark.parametrize(("kind", "road"), [("xliff", _engine_road), ("xliff", _host_road), ("tmx", _engine_road)])
def test_plural_rule_of_the_language(tmp_path, language, kind, road):
    if language is None and kind == "tmx":
        pytest.skip("a TMX variant always names its language")
    source = tmp_path / f"in.{kind}"
    source.write_text(_language_xliff(language) if kind == "xliff" else _language_tmx(language), encoding="utf-8")
    target = tmp_path / "out.po"
    road(source, target, kind)
    text = target.read_text(encoding="utf-8")
    if language in (None, "tlh"):
        rule = default_plural_forms(_FORMS)
        expected_form = {1: 0, 2: _FORMS - 1, 5: _FORMS - 1, 0: _FORMS - 1}
    else:
        rule = gettext_plural_forms(language)
        indexes = gettext_category_indexes(language)
        expected_form = {n: indexes[plural_category(language, n)] for n in (0, 1, 2, 5, 22, 112)}
    nplurals = int(rule.split(";")[0].removeprefix("nplurals="))
    if road is _host_road:
        rule, nplurals = f"nplurals={_FORMS};" + rule.partition(";")[2], _FORMS
    # The one rule, to the byte, on every road.
    assert f'"Plural-Forms: {rule}\\n"\n' in text
    assert f'msgstr[{nplurals - 1}] "form {nplurals - 1}"\n' in text
    assert f"msgstr[{nplurals}]" not in text
    msgfmt_check(target)
    catalogue = compiled_catalogue(target, tmp_path)
    if catalogue is not None:
        for n, form in expected_form.items():
            assert catalogue.ngettext("%d file", "%d files", n) == f"form {form}", n


# A plural entry whose msgid holds no placeholder while its msgid_plural
# does: the translation's placeholder is its own, and it stays a placeholder
# on every road from the catalogue to XLIFF and back.
_OWN_PLACEHOLDER_PO = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: ja\\n"\n'
    '"Plural-Forms: nplurals=1; plural=0;\\n"\n\n'
    '#, python-format\nmsgid "One file"\nmsgid_plural "%(count)s files"\nmsgstr[0] "%(count)s ファイル"\n'
)


@pytest.mark.parametrize(
    ("to_xliff", "to_po"),
    [
        (lambda po, xlf: parse.file(po).export.xliff(xlf), lambda xlf, out: write.po(parse.file(xlf), out)),
        (lambda po, xlf: parse.file(po).export.xliff(xlf), lambda xlf, out: parse.xliff(xlf).export.po(out)),
        (lambda po, xlf: write.xliff(stream.file(po), xlf), lambda xlf, out: write.po(parse.file(xlf), out)),
        (lambda po, xlf: parse.file(po).export.xliff(xlf), lambda xlf, out: write.po(stream.file(xlf), out)),
        (lambda po, xlf: parse.file(po).export.xliff(xlf),
         lambda xlf, out: native.convert_interchange(xlf, out, "xliff", "po")),
    ],
    ids=["export-parse", "export-parse-xliff", "stream-parse", "export-stream", "export-engine"],
)
def test_translation_placeholder_survives_xliff_round_trip(tmp_path, to_xliff, to_po):
    source, middle, out = (str(tmp_path / name) for name in ("in.po", "mid.xlf", "out.po"))
    with open(source, "w", encoding="utf-8") as stream_out:
        stream_out.write(_OWN_PLACEHOLDER_PO)
    to_xliff(source, middle)
    to_po(middle, out)
    text = open(out, encoding="utf-8").read()
    assert 'msgstr[0] "%(count)s ファイル"\n' in text
    assert "TESRA" not in text
    msgfmt_check(out)


# -- which XLIFF units are plural forms ----------------------------------------------

_STEPS_XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2"><file original="f" datatype="plaintext"
 source-language="en" target-language="de"><body>
<trans-unit id="step[0]"><source>Open</source><target>Öffnen</target></trans-unit>
<trans-unit id="step[1]"><source>Edit</source><target>Bearbeiten</target></trans-unit>
<trans-unit id="step[2]"><source>Save <g id="1">now</g></source><target>Jetzt <g id="1">sichern</g></target></trans-unit>
<trans-unit id="step[3]"><source>Close</source><target>Schließen</target></trans-unit>
<group id="g" restype="x-gettext-plurals">
<trans-unit id="g[0]"><source>a file</source><target>eine Datei</target></trans-unit>
<trans-unit id="g[1]"><source>files</source><target>Dateien</target></trans-unit></group>
<trans-unit id="n[0]"><source>a dir</source><target>ein Ordner</target><context-group>
<context context-type="x-po-msgid-plural">dirs</context></context-group></trans-unit>
<trans-unit id="n[1]"><source>dirs</source><target>Ordner</target><context-group>
<context context-type="x-po-plural-index">1</context></context-group></trans-unit>
</body></file></xliff>
"""


# Units whose ids merely end in "[n]" (steps of a list) are units of their
# own; a member of a plural group, or a unit with plural data of its own,
# is a plural form.
@pytest.mark.parametrize("read", [parse.xliff, stream.xliff], ids=["document", "stream"])
def test_only_plural_forms_are_read_as_plurals(tmp_path, read):
    source = tmp_path / "in.xlf"
    source.write_text(_STEPS_XLIFF, encoding="utf-8")
    target = tmp_path / "out.po"
    write.po(read(str(source)), str(target))
    msgfmt_check(target)
    catalogue = compiled_catalogue(target, tmp_path)
    entries = [(e.msgid, e.msgid_plural, e.msgstr or e.msgstr_plural) for e in polib.pofile(str(target))]
    assert entries == [
        ("Open", "", "Öffnen"),
        ("Edit", "", "Bearbeiten"),
        ("Save now", "", "Jetzt sichern"),
        ("Close", "", "Schließen"),
        ("a file", "files", {0: "eine Datei", 1: "Dateien"}),
        ("a dir", "dirs", {0: "ein Ordner", 1: "Ordner"}),
    ]
    if catalogue is not None:
        assert catalogue.ngettext("a dir", "dirs", 3) == "Ordner"
