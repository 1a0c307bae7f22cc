"""Import, translate, regenerate, import again: the translations come back under the same ids.

Every original here is written the way other tools write them (ids left
out or repeated, language codes in any case, CR LF line ends, UTF-16 with
a byte-order mark), and every format is regenerated from a whole document
and from a streamed one.
"""

from __future__ import annotations

import logging
import re
import shutil
import subprocess

import openpyxl
import pytest

from tests.idml.conftest import csr, psr, story, write_package
from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph

import tesra
from tesra.data.structure import BaseStructure, StreamingStructure, TargetData
from tesra.parse.write import regen

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file source-language="en" target-language="FR" datatype="plaintext" original="a.txt">
    <body>
      <trans-unit><source>No id one</source></trans-unit>
      <trans-unit><source>No id two</source></trans-unit>
      <trans-unit id="a"><source>First a</source><target state="new">old</target></trans-unit>
      <trans-unit id="a"><source>Second a</source></trans-unit>
      <trans-unit id="b" approved="no">
        <source>Bold <g id="1">word</g></source>
        <note>kept</note>
      </trans-unit>
    </body>
  </file>
</xliff>
"""

XLIFF_SPLIT = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file source-language="en" target-language="fr" datatype="plaintext" original="a.txt"><body>
    <trans-unit id="k"><source>Key</source></trans-unit>
    <trans-unit id="m"><source>Other</source></trans-unit>
  </body></file>
  <file source-language="en" target-language="de" datatype="plaintext" original="a.txt"><body>
    <trans-unit id="k"><source>Key</source></trans-unit>
    <trans-unit id="m"><source>Other</source></trans-unit>
  </body></file>
</xliff>
"""

XLIFF2 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" trgLang="fr-FR">
  <file id="f1">
    <unit id="u1">
      <segment id="s1"><source>One.</source></segment>
      <ignorable><source> </source></ignorable>
      <segment id="s2"><source>Two.</source><target>old</target></segment>
    </unit>
    <group id="g"><unit id="u2"><segment><source>In a group</source></segment></unit></group>
    <unit id="u2"><segment><source>Repeated id</source></segment></unit>
  </file>
  <file id="f2"><unit id="u1"><segment><source>Other file</source></segment></unit></file>
</xliff>
"""

TMX = """<?xml version="1.0" encoding="UTF-16"?>
<tmx version="1.4">
  <header srclang="en" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>
  <body>
    <tu><tuv xml:lang="EN"><seg>No id</seg></tuv><tuv xml:lang="de-de"><seg>alt</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>
    <tu tuid=""><tuv xml:lang="en"><seg>Empty id</seg></tuv><tuv xml:lang="FR"><seg>vieux</seg></tuv><tuv xml:lang="DE_de"><seg/></tuv></tu>
    <tu tuid="x"><tuv xml:lang="en"><seg>X one</seg></tuv><tuv lang="de-DE"><seg>x1</seg></tuv><tuv xml:lang="Fr"><seg/></tuv></tu>
    <tu tuid="x"><tuv xml:lang="en"><seg>X two</seg></tuv><tuv xml:lang="fr"><seg>x2 <ph x="1">{0}</ph></seg></tuv><tuv xml:lang="de-DE"><seg/></tuv></tu>
  </body>
</tmx>
"""

PO = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: fr\\n"
"Plural-Forms: nplurals=2; plural=(n > 1);\\n"

#: src/a.c:1
#, fuzzy
msgid "Open"
msgstr ""

msgctxt "menu"
msgid "Open"
msgstr "old"

#. tesra-unit-id-v1:6d792d6964
msgid "Marked"
msgstr ""

msgid ""
"Two "
"lines"
msgstr ""

msgid "file"
msgid_plural "files"
msgstr[0] ""
msgstr[1] ""

#~ msgid "Gone"
#~ msgstr "Parti"
"""

CSV = "id,en,fr,DE\r\nk1,Hello,,\r\n,No id,,\r\nk1,Repeated id,,\r\n'=x,Guarded id,,\r\n"


def write_xlsx(path):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.append(["id", "en", "fr"])
    sheet.append(["k1", "Hello", None])
    sheet["B4"] = "After a gap"
    sheet["A5"] = 7
    sheet["B5"] = "Number id"
    sheet["A6"] = None
    sheet["B6"] = "Last"
    sheet.append(["k1", "Repeated id", None])
    workbook.save(path)


def write_bytes(data):
    def write(path):
        path.write_bytes(data)
    return write


def write_idml(path):
    write_package(path, {"u1": story(psr(csr("Hello")) + psr(csr("Two")))})


def write_text(text, encoding="utf-8", newline="\n"):
    def write(path):
        data = text.replace("\n", newline).encode(encoding)
        path.write_bytes(data)
    return write


XLIFF_PLURAL = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file source-language="en" target-language="fr" datatype="po" original="x"><body>
    <group id="g1" restype="x-gettext-plurals">
      <trans-unit id="file[0]"><source>file</source></trans-unit>
      <trans-unit id="file[1]"><source>files</source></trans-unit>
    </group>
    <trans-unit id="z"><source>Z</source></trans-unit>
  </body></file>
</xliff>
"""

TMX_BILINGUAL = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
<header srclang="en-US" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>
<body>
<tu tuid="1"><tuv lang="EN-us"><seg>One</seg></tuv><tuv lang="DE"><seg>Eins</seg></tuv></tu>
<tu tuid="1"><tuv lang="en-US"><seg>Two</seg></tuv><tuv lang="de"><seg>Zwei</seg></tuv></tu>
<tu><tuv lang="en-US"><seg>Three</seg></tuv><tuv lang="de"><seg/></tuv></tu>
</body>
</tmx>
"""

ORIGINALS = {
    "xliff-crlf": ("xliff", "a.xlf", write_text(XLIFF, newline="\r\n")),
    "xliff-split": ("xliff", "b.xlf", write_text(XLIFF_SPLIT)),
    "xliff2-crlf": ("xliff", "d.xlf", write_text(XLIFF2, newline="\r\n")),
    "tmx-utf16": ("tmx", "a.tmx", write_text(TMX, "utf-16")),
    "tmx-bilingual-crlf": ("tmx", "c.tmx", write_text(TMX_BILINGUAL, newline="\r\n")),
    "xliff-plural": ("xliff", "c.xlf", write_text(XLIFF_PLURAL)),
    "po-crlf": ("po", "a.po", write_text(PO, newline="\r\n")),
    "csv": ("csv", "a.csv", write_text(CSV, newline="\n")),
    "xlsx": ("xlsx", "a.xlsx", write_xlsx),
    "json": ("json_i18n", "en.json", write_text('{"a": {"b": "Hello"}, "c": "World"}')),
    "html": ("html", "a.html", write_text(
        "<!DOCTYPE html>\r\n<html><head><title>Title</title></head>\r\n<body><p>Hello</p><p>Two</p></body></html>\r\n"
    )),
    "docx": ("docx", "a.docx", write_bytes(docx(w_paragraph("Hello ", "world") + w_paragraph("Two")))),
    "pptx": ("pptx", "a.pptx", write_bytes(pptx([slide(a_paragraph("Hello") + a_paragraph("Two"))]))),
    "idml": ("idml", "a.idml", write_idml),
}

# Formats of one language: regenerated, their texts are the translations.
MONOLINGUAL = {"json_i18n", "html", "docx", "pptx", "idml"}


def translation(locale, position, fmt=""):
    if fmt in MONOLINGUAL - {"json_i18n"}:
        return f"{locale} {position} & \"q\" <i>"  # text as a document carries it
    # Texts that test the writers: a formula start, markup characters, a line break.
    return f"={locale}[{position}]&\"q'\nend"


def locales_of(document):
    return tuple(document.target_locales) or ((document.target_locale,) if document.target_locale else ("fr",))


def translate(position, unit, locales, fmt):
    for locale in locales:
        unit.targets[locale] = TargetData(text=translation(locale, position, fmt))
    if len(locales) == 1:
        unit.target = translation(locales[0], position, fmt)
        unit.targets.clear()
    return unit


def read(path, fmt):
    document = tesra.parse.file(str(path))
    if fmt in MONOLINGUAL:
        # A document of one language: the translations are its texts now.
        return {unit_id: {"fr": unit.source} for unit_id, unit in document.data.items()}, document
    return {
        unit_id: {locale: text_for(unit, locale) for locale in locales_of(document)}
        for unit_id, unit in document.data.items()
    }, document


def text_for(unit, locale):
    for key, target in unit.targets.items():
        if key.lower() == locale.lower():
            return target.text
    return unit.target


@pytest.mark.parametrize("name", sorted(ORIGINALS))
@pytest.mark.parametrize("streamed", ["", "in order", "reversed"], ids=["whole", "streamed", "streamed-reversed"])
def test_round_trip(tmp_path, name, streamed):
    fmt, filename, write = ORIGINALS[name]
    original = tmp_path / filename
    write(original)
    before = original.read_bytes()
    document = tesra.parse.file(str(original))
    locales = locales_of(document)
    ids = list(document.data)
    if streamed:
        source = tesra.stream.file(str(original))
        items = (
            (unit_id, translate(position, unit, locales, fmt))
            for position, (unit_id, unit) in enumerate(source.items)
        )
        if streamed == "reversed":
            # A stream whose units come in another order than the original's records.
            items = iter(list(items)[::-1])
        document = StreamingStructure(
            source_locale=source.source_locale, target_locale=source.target_locale,
            target_locales=source.target_locales, items=items,
        )
    else:
        for position, unit in enumerate(document.data.values()):
            translate(position, unit, locales, fmt)
    output = tmp_path / ("out-" + filename)
    getattr(regen, fmt)(document, str(original), str(output))
    assert original.read_bytes() == before
    expected = {
        unit_id: {locale: translation(locale, position, fmt) for locale in locales}
        for position, unit_id in enumerate(ids)
    }
    if name == "xliff-split":
        # Translated, the two copies of a unit are one unit split by locale:
        # the reader folds them into the first copy's id.
        expected = {
            unit_id: {"fr": translation("fr", position), "de": translation("de", position + 2)}
            for position, unit_id in enumerate(ids[:2])
        }
    found, _ = read(output, fmt)
    assert list(found) == list(expected)
    assert found == expected
    if fmt == "po" and shutil.which("msgfmt"):
        subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(output)], check=True)
    if fmt in ("xliff", "tmx"):
        subprocess.run(["xmllint", "--noout", str(output)], check=True)


@pytest.mark.parametrize("name", sorted(ORIGINALS))
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_units_left_without_a_translation_are_told_once(tmp_path, caplog, name, streamed):
    # The last unit has no translation in the document, and the first too
    # where there are more than two (the first is the host's to splice, the
    # others of a whole document the engine's).
    fmt, filename, write = ORIGINALS[name]
    original = tmp_path / filename
    write(original)
    document = tesra.parse.file(str(original))
    locales = locales_of(document)
    if streamed:
        document = tesra.stream.file(str(original))
    units = list(document.items if streamed else document.data.items())
    left = {0, len(units) - 1} if len(units) > 2 else {len(units) - 1}
    for position, (_, unit) in enumerate(units):
        if position in left:
            unit.target = None
            unit.targets.clear()
        else:
            translate(position, unit, locales, fmt)
    if streamed:
        document = StreamingStructure(
            source_locale=document.source_locale, target_locale=document.target_locale,
            target_locales=document.target_locales, items=iter(units),
        )
    with caplog.at_level(logging.WARNING, logger="tesra"):
        getattr(regen, fmt)(document, str(original), str(tmp_path / ("out-" + filename)))
    told = [record.getMessage() for record in caplog.records
            if record.levelno == logging.WARNING and "had no translation" in record.getMessage()]
    # A table's row is told by the id it holds (a whole document keeps a repeated one as "k1#2").
    ids = [re.sub(r"#\d+$", "", unit_id) if fmt in ("csv", "xlsx") else unit_id for unit_id, _ in units]
    shown_ids = ", ".join(repr(ids[position]) for position in sorted(left))
    assert told == [
        f"{str(original)!r}: {len(left)} unit(s) had no translation in the document and were left as they were"
        f" (first ids: {shown_ids})"
    ]
