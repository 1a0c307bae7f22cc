"""A catalogue written as XLIFF 1.2 or TMX is valid for the format's schema
on every writer, and the files written before in the old layout (every
unit's context group under one name, TMX notes after the variants) read as
they did."""

from __future__ import annotations

import asyncio
import re

import pytest
from lxml import etree

import tesra
from tesra import _tesra_native as native
from tesra import parse, stream, write
from tesra.parse.write import regen
from tests.conftest import check_xml
from tests.exporters.test_engine_layout import HOST

# Header comments and flags, translator and extracted comments, references,
# flags, a previous msgid, contexts, a unit-id marker and plurals.
CATALOGUE = r'''# Header comment
#. header note
#, fuzzy
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Language: de\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# translator note
#. extracted one
#. extracted two
#: src/a.c:10 src/b.c:20
#, c-format, fuzzy
#| msgid "Old file %s"
msgid "File %s"
msgstr "Datei %s"

#. tesra-unit-id-v1:6b31
msgctxt "menu"
msgid "Open"
msgstr "Öffnen"

msgctxt "verb"
msgid "Open"
msgstr "Öffne"

#. counts the files
#, c-format
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

msgid "Untranslated"
msgstr ""
'''


def _general(document):
    """The document as a writer sees one not read from PO: the PO data go
    by its units' extensions alone."""
    del document.extensions["input_format"]
    return document


def _regenerated(fmt, path, out):
    """The catalogue regenerated over its own file in the format."""
    original = out.with_name(f"original.{fmt}")
    getattr(write, fmt)(parse.po(str(path), progress=False), str(original))
    getattr(regen, fmt)(parse.po(str(path), progress=False), str(original), str(out))


ROUTES = {
    "document": lambda fmt, path, out: getattr(write, fmt)(parse.po(str(path), progress=False), str(out)),
    "stream": lambda fmt, path, out: getattr(write, fmt)(stream.po(str(path)), str(out)),
    "async": lambda fmt, path, out: asyncio.run(
        getattr(tesra.async_.write, fmt)(parse.po(str(path), progress=False), str(out))),
    "async stream": lambda fmt, path, out: asyncio.run(getattr(tesra.async_.write, fmt)(stream.po(str(path)), str(out))),
    "host": lambda fmt, path, out: HOST[fmt](parse.po(str(path), progress=False), str(out)),
    "engine layout": lambda fmt, path, out: getattr(write, fmt)(_general(parse.po(str(path), progress=False)), str(out)),
    "conversion": lambda fmt, path, out: native.convert_interchange(str(path), str(out), "po", fmt),
    "through xliff": lambda fmt, path, out: getattr(write, fmt)(
        parse.xliff(str(_written(path, out, "xliff")), progress=False), str(out)),
    "converted from tmx": lambda fmt, path, out: getattr(tesra.convert, f"tmx_to_{fmt}")(
        str(_written(path, out, "tmx")), str(out)),
    "regenerated": _regenerated,
}


def _written(path, out, fmt):
    """The catalogue written as `fmt`, beside `out`."""
    middle = out.with_name(f"middle.{fmt}")
    getattr(write, fmt)(parse.po(str(path), progress=False), str(middle))
    return middle


@pytest.fixture
def catalogue(tmp_path):
    path = tmp_path / "de.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    return path


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("fmt", ["xliff", "tmx"])
def test_a_catalogue_is_written_valid_for_the_schema(tmp_path, catalogue, fmt, route):
    out = tmp_path / f"out.{fmt}"
    ROUTES[route](fmt, catalogue, out)
    check_xml(out)
    text = out.read_text(encoding="utf-8")
    if fmt == "xliff":  # every unit's PO data, each group under a name of its own
        names = re.findall(r'<context-group name="([^"]*)"', text)
        assert len(names) == text.count("<trans-unit") == 6
        assert len(set(names)) == len(names) and all(name.startswith("tesra-gettext:") for name in names)
    else:  # the comments kept as notes (where the DTD has them, checked above)
        notes = [note.text for note in etree.fromstring(out.read_bytes()).iter("note")]
        assert set(notes) == {"translator note", "extracted one", "extracted two", "counts the files"}


def _old_layout(fmt, path):
    """The file as the writers wrote it before: every PO context group named
    "tesra-gettext", a TMX unit's notes after its variants."""
    if fmt == "xliff":
        old = re.sub(r'<context-group name="tesra-gettext:[^"]*"', '<context-group name="tesra-gettext"',
                     path.read_text(encoding="utf-8"))
        assert old.count('name="tesra-gettext"') == 6
        return old.encode("utf-8")
    root = etree.fromstring(path.read_bytes())
    for tu in root.iter("tu"):
        tu.extend(tu.findall("note"))  # moved to the end
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8")


def _po_of(read, fmt, path, out):
    write.po(read(fmt, path), str(out))
    return out.read_bytes()


READS = {
    "document": lambda fmt, path: getattr(parse, fmt)(str(path), progress=False),
    "stream": lambda fmt, path: getattr(stream, fmt)(str(path)),
}


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("fmt", ["xliff", "tmx"])
def test_a_file_in_the_old_layout_reads_as_before(tmp_path, catalogue, fmt, read):
    new = tmp_path / f"new.{fmt}"
    getattr(write, fmt)(parse.po(str(catalogue), progress=False), str(new))
    old = tmp_path / f"old.{fmt}"
    old.write_bytes(_old_layout(fmt, new))
    assert old.read_bytes() != new.read_bytes()
    if read == "document":
        assert parse.file(str(old)).data == parse.file(str(new)).data
    assert _po_of(READS[read], fmt, old, tmp_path / "old.po") == _po_of(READS[read], fmt, new, tmp_path / "new.po")
