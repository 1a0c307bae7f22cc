"""A translation that came through a catalogue, regenerated into an HTML page,
an office document, an IDML package or a table: each inline code goes back
where the translator left its token, a placeholder the original holds as
text comes back as that text, and a unit whose codes the catalogue kept no
trace of is left as it was and named in the warning."""

from __future__ import annotations

import logging
import zipfile

import openpyxl
import polib
import pytest

import tesra
from tesra.parse.write import regen
from tests.idml.conftest import csr, psr, story, write_package
from tests.office.conftest import runtime_package  # noqa: F401  (the stand-in office worker)
from tests.office.packages import A, W, a_paragraph, docx, pptx, slide, w_paragraph
from tests.regen.routes import regenerate

PLACEHOLDERS = "Send %s to {name} now"
# The translator moves the placeholders, and a code where it has one.
TRANSLATIONS = {
    "Send %s to {name} now": "À {name}, envoyez %s maintenant",
    "Send {TESRA_P1} to {TESRA_P2} now": "À {TESRA_P2}, envoyez {TESRA_P1} maintenant",
    "Send it now": "Envoyez-le maintenant",
    "Send {TESRA_P1}it{TESRA_P2} now": "{TESRA_P1}Envoyez{TESRA_P2}-le maintenant",
    "Plain": "Simple",
}
PLACED = "À {name}, envoyez %s maintenant"


def _html(path):
    path.write_text(f"<html><body><p>{PLACEHOLDERS}</p><p>Send <b>it</b> now</p><p>Plain</p></body></html>")


def _idml(path):
    write_package(path, {"u1": story(
        psr(csr(PLACEHOLDERS)) + psr(csr("Send "), csr("it", "CharacterStyle/b"), csr(" now")) + psr(csr("Plain")))})


def _docx(path):
    path.write_bytes(docx(w_paragraph(PLACEHOLDERS) + w_paragraph("Plain")))


def _pptx(path):
    path.write_bytes(pptx([slide(a_paragraph(PLACEHOLDERS) + a_paragraph("Plain"))]))


def _csv(path):
    path.write_text(f'source,target\n"{PLACEHOLDERS}",\nPlain,\n', encoding="utf-8")


def _xlsx(path):
    book = openpyxl.Workbook()
    for row in (["source", "target"], [PLACEHOLDERS, None], ["Plain", None]):
        book.active.append(row)
    book.save(path)


def _member(name):
    def read(path):
        with zipfile.ZipFile(path) as archive:
            return archive.read(name).decode("utf-8")
    return read


def _cells(path):
    return "\n".join(str(cell.value) for row in openpyxl.load_workbook(path).active.iter_rows() for cell in row)


# format: (make the original, read what was written, whether it holds a bold
# code, what the bold translation is written as)
FORMATS = {
    "html": (_html, lambda path: path.read_text(encoding="utf-8"), "<b>Envoyez</b>-le maintenant"),
    "idml": (_idml, _member("Stories/Story_u1.xml"),
             '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/b"><Content>Envoyez</Content>'),
    "docx": (_docx, _member("word/document.xml"), None),
    "pptx": (_pptx, _member("ppt/slides/slide1.xml"), None),
    "csv": (_csv, lambda path: path.read_text(encoding="utf-8"), None),
    "xlsx": (_xlsx, _cells, None),
}
BOLD_UNIT = {"html": "'html:p:1'", "idml": "'Story_u1:p1'"}
OPTIONS = {"csv": {"target_locale": "fr"}, "xlsx": {"target_locale": "fr"}, "docx": {"target_locale": "fr"},
           "pptx": {"target_locale": "fr"}}
CASES = [(name, route) for name in FORMATS for route in ("whole", "streamed", "async")] + [
    (name, "worker") for name in ("docx", "pptx")]


@pytest.mark.parametrize("resolve", [True, False], ids=["default", "tokens"])
@pytest.mark.parametrize(("name", "route"), CASES)
def test_a_translation_through_a_catalogue_comes_back_into_the_document(request, tmp_path, caplog, name, route,
                                                                         resolve):
    make, written, bold = FORMATS[name]
    if route == "worker":
        request.getfixturevalue("runtime_package")
    original = tmp_path / f"original.{name}"
    make(original)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, name)(str(original), "en", "fr"), str(catalogue),
                   resolve_placeholders=resolve)
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = TRANSLATIONS[entry.msgid]
    po.save(str(catalogue))
    text = written(_regenerated(caplog, name, catalogue, original, route))
    warnings = [record.getMessage() for record in caplog.records]
    assert PLACED in text and "Simple" in text, text
    assert "TESRA" not in text
    assert not [message for message in warnings if "another source" in message or "other text" in message]
    untraced = [message for message in warnings if "no trace" in message]
    if bold is None:
        assert not untraced
    elif resolve:
        # The default catalogue shows nothing of the bold code: its unit is left, and named.
        assert bold not in text and "Envoyez-le" not in text
        assert len(untraced) == 1 and "1 unit(s)" in untraced[0] and BOLD_UNIT[name] in untraced[0]
    else:
        assert bold in text, text
        assert not untraced


def _regenerated(caplog, name, catalogue, original, route):
    """The output of ``original`` regenerated from ``catalogue`` by ``route``."""
    document = tesra.stream.po(str(catalogue)) if route == "streamed" else tesra.parse.po(str(catalogue))
    output = original.with_name(f"out.{name}")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate(name, document, original, output, route)
    return output


# Two code pairs, their tokens edited by the translator: (format, the
# translation of "Use {TESRA_P1}one{TESRA_P2} and {TESRA_P3}two{TESRA_P4} ok",
# what is written, or None where the unit is left and named).
PAIRS = {
    "html": "<html><body><p>Use <i>one</i> and <b>two</b> ok</p></body></html>",
    "idml": story(psr(csr("Use "), csr("one", "CharacterStyle/i"), csr(" and "), csr("two", "CharacterStyle/b"),
                      csr(" ok"))),
}


@pytest.mark.parametrize(("name", "translation", "expected"), [
    ("html", "Prenez {TESRA_P3}deux{TESRA_P4} et {TESRA_P1}un{TESRA_P2}", "<p>Prenez <b>deux</b> et <i>un</i></p>"),
    ("html", "Prenez un et deux", None),  # the codes dropped
    ("html", "Prenez {TESRA_P1}un{TESRA_P2} et {TESRA_P3}deux{TESRA_P9}", None),  # a token of nothing
    ("html", "Prenez {TESRA_P2}un{TESRA_P1} et {TESRA_P3}deux{TESRA_P4}", None),  # a pair reversed
    ("idml", "Prenez {TESRA_P1}un{TESRA_P2} et {TESRA_P3}deux{TESRA_P4}",
     '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/i"><Content>un</Content>'),
    ("idml", "Prenez un et deux", None),
    ("idml", "Prenez {TESRA_P1}un{TESRA_P2} et {TESRA_P3}deux{TESRA_P9}", None),
], ids=["html-swapped", "html-dropped", "html-stray", "html-reversed", "idml-kept", "idml-dropped", "idml-stray"])
def test_codes_edited_in_a_catalogue_are_placed_by_their_tokens_or_the_unit_is_left(tmp_path, caplog, name,
                                                                                    translation, expected):
    original = tmp_path / f"original.{name}"
    if name == "html":
        original.write_text(PAIRS[name])
    else:
        write_package(original, {"u1": PAIRS[name]})
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, name)(str(original), "en", "fr"), str(catalogue), resolve_placeholders=False)
    po = polib.pofile(str(catalogue))
    (entry,) = po
    assert entry.msgid == "Use {TESRA_P1}one{TESRA_P2} and {TESRA_P3}two{TESRA_P4} ok"
    entry.msgstr = translation
    po.save(str(catalogue))
    output = tmp_path / f"out.{name}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        getattr(regen, name)(tesra.parse.po(str(catalogue)), str(original), str(output))
    text = FORMATS[name][1](output)
    left = [record.getMessage() for record in caplog.records if "left as they were" in record.getMessage()]
    assert "TESRA" not in text
    if expected is None:
        assert "Prenez" not in text and "Use" in text
    else:
        assert expected in text, text
    assert len(left) == (expected is None)


@pytest.mark.parametrize("name", ["csv", "docx"])
def test_a_token_of_nothing_in_a_table_or_an_office_document_leaves_its_unit(tmp_path, caplog, name):
    make, written, _ = FORMATS[name]
    original = tmp_path / f"original.{name}"
    make(original)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, name)(str(original), "en", "fr"), str(catalogue), resolve_placeholders=False)
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = TRANSLATIONS[entry.msgid].replace("{TESRA_P1}", "{TESRA_P3}")
    po.save(str(catalogue))
    output = tmp_path / f"out.{name}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        result = getattr(regen, name)(tesra.parse.po(str(catalogue)), str(original), str(output), **OPTIONS[name])
    text = written(output)
    assert "TESRA" not in text and "envoyez" not in text and "Simple" in text
    told = [record.getMessage() for record in caplog.records if "a code its source lacks" in record.getMessage()]
    if result is not None:  # an office document tells it in its result
        told = [warning.message for warning in result.warnings if warning.code == "office.token_untraced"]
    assert len(told) == 1


# A token where the original's unit holds no code or placeholder, or one
# broken on the way: (the entry, what the translator made of it, the words
# of the warning). The unit is left as it was and told; the rest is written.
TOKEN_FAULTS = {
    "in-a-plain-unit": ("Plain", "Simple {TESRA_P1}", "holds a code its source lacks"),
    "unclosed": (PLACEHOLDERS, "À {TESRA_P2, envoyez {TESRA_P1} maintenant", "holds a broken token"),
    "unopened": (PLACEHOLDERS, "À TESRA_P2}, envoyez {TESRA_P1} maintenant", "holds a broken token"),
    # A number no unit can reach, of more digits than an integer is read from.
    "number-of-thousands-of-digits": (PLACEHOLDERS, "À {TESRA_P2}, envoyez {TESRA_P%s} maintenant" % ("9" * 5000),
                                      "holds a broken token"),
}


# A page or story edited after its catalogue was written: the words of a
# unit changed, its codes stayed. The entry's translation fits the codes
# still, but it translates other words: nothing is written over them, and
# the file and the unit are named.
EDITED = {
    "html": ("<html><body><p>Hello <b>world</b></p><p>Plain</p></body></html>",
             "<html><body><p>Goodbye <b>world</b></p><p>Plain</p></body></html>", "'html:p:0'"),
    "idml": (story(psr(csr("Hello "), csr("world", "CharacterStyle/b")) + psr(csr("Plain"))),
             story(psr(csr("Goodbye "), csr("world", "CharacterStyle/b")) + psr(csr("Plain"))), "'Story_u1:p0'"),
}


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("fault", list(TOKEN_FAULTS))
@pytest.mark.parametrize("name", ["html", "idml", "csv", "xlsx"])
def test_a_token_of_nothing_or_a_broken_one_leaves_its_unit(tmp_path, caplog, name, fault, route):
    make, written, _ = FORMATS[name]
    original = tmp_path / f"original.{name}"
    make(original)
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, name)(str(original), "en", "fr"), str(catalogue), resolve_placeholders=False)
    entry_text, translation, words = TOKEN_FAULTS[fault]
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = TRANSLATIONS[entry.msgid]
        if entry.msgid == entry_text.replace("%s", "{TESRA_P1}").replace("{name}", "{TESRA_P2}"):
            entry.msgstr = translation
    po.save(str(catalogue))
    text = written(_regenerated(caplog, name, catalogue, original, route))
    assert "TESRA" not in text and entry_text in text
    assert ("Simple" in text) == (fault != "in-a-plain-unit") and (PLACED in text) == (fault == "in-a-plain-unit")
    (told,) = [record.getMessage() for record in caplog.records]
    assert words in told and "1 unit(s)" in told, told


# A token the translator strayed, misspelt or left unclosed in an office
# document's unit, of a text with placeholders or without, a paragraph or a
# presentation's properties: (the fault, the words of the warning).
OFFICE_FAULTS = {
    "stray": ("{TESRA_P7}", "holds a code its source lacks"),
    "misspelt": ("{tesra_p1}", "holds a broken token"),
    "unclosed": ("{TESRA_P1", "holds a broken token"),
}
PROPERTIES = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<cp:coreProperties xmlns:cp='
              '"http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
              'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Report on {topic}</dc:title>'
              '<dc:creator>Ann Lee</dc:creator></cp:coreProperties>')
OFFICE_TRANSLATIONS = {**TRANSLATIONS, "Report on {TESRA_P1}": "Rapport sur {TESRA_P1}", "Ann Lee": "Anne Lee"}
# where: (format, part, the unit with placeholders, the one without, as
# elements of that part's XML).
OFFICE_UNITS = {
    "docx-paragraph": ("docx", "word/document.xml", "{%s}p" % W, "{%s}p" % W),
    "pptx-paragraph": ("pptx", "ppt/slides/slide1.xml", "{%s}p" % A, "{%s}p" % A),
    "pptx-properties": ("pptx", "docProps/core.xml", "{http://purl.org/dc/elements/1.1/}title",
                        "{http://purl.org/dc/elements/1.1/}creator"),
}

# The catalogue's entry of the unit of each place with placeholders, and without.
FAULTY = {"docx-paragraph": ("Send {TESRA_P1} to {TESRA_P2} now", "Plain"),
          "pptx-paragraph": ("Send {TESRA_P1} to {TESRA_P2} now", "Plain"),
          "pptx-properties": ("Report on {TESRA_P1}", "Ann Lee")}


def _office_unit(path, where, placeholders):
    """The XML of the unit of an office package that ``OFFICE_UNITS`` names."""
    from lxml import etree

    _, part, with_placeholders, without = OFFICE_UNITS[where]
    with zipfile.ZipFile(path) as archive:
        root = etree.fromstring(archive.read(part))
    found = list(root.iter(with_placeholders if placeholders else without))
    return etree.tostring(found[0 if placeholders or with_placeholders != without else 1])


@pytest.mark.parametrize("route", ["whole", "streamed", "async", "worker"])
@pytest.mark.parametrize("placeholders", [True, False], ids=["placeholders", "plain"])
@pytest.mark.parametrize("where", list(OFFICE_UNITS))
@pytest.mark.parametrize("fault", list(OFFICE_FAULTS))
def test_a_stray_or_broken_token_leaves_an_office_unit_named(request, tmp_path, caplog, fault, where, placeholders,
                                                             route):
    name = OFFICE_UNITS[where][0]
    if route == "worker":
        request.getfixturevalue("runtime_package")
    original = tmp_path / f"original.{name}"
    if name == "docx":
        original.write_bytes(docx(w_paragraph(PLACEHOLDERS) + w_paragraph("Plain")))
    else:
        original.write_bytes(pptx([slide(a_paragraph(PLACEHOLDERS) + a_paragraph("Plain"))],
                                  docProps__core_xml=PROPERTIES))
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, name)(str(original), "en", "fr"), str(catalogue), resolve_placeholders=False)
    token, words = OFFICE_FAULTS[fault]
    faulty = FAULTY[where][not placeholders]
    po = polib.pofile(str(catalogue))
    for entry in po:
        entry.msgstr = OFFICE_TRANSLATIONS[entry.msgid] + (f" {token}" if entry.msgid == faulty else "")
    po.save(str(catalogue))
    document = tesra.stream.po(str(catalogue)) if route == "streamed" else tesra.parse.po(str(catalogue))
    output = tmp_path / f"out.{name}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        result = _regenerate(name, document, original, output, route)
    # The unit left exactly as it stands; every other written.
    assert _office_unit(output, where, placeholders) == _office_unit(original, where, placeholders)
    for other in OFFICE_UNITS:
        if OFFICE_UNITS[other][0] == name:
            for kind in (True, False):
                if (other, kind) != (where, placeholders):
                    assert _office_unit(output, other, kind) != _office_unit(original, other, kind), (other, kind)
    with zipfile.ZipFile(output) as archive:
        assert not any("TESRA" in archive.read(member).decode("utf-8", "replace").upper()
                       for member in archive.namelist())
    (told,) = [record.getMessage() for record in caplog.records]
    assert words in told and "1 unit(s)" in told and str(original) in told, told
    (unit_id,) = [warning.unit_id for warning in result.warnings if warning.code.startswith("office.token")]
    assert f"'{unit_id}'" in told


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("resolve", [True, False], ids=["default", "tokens"])
@pytest.mark.parametrize("name", list(EDITED))
def test_a_document_edited_since_its_catalogue_keeps_the_words_it_now_holds(tmp_path, caplog, name, resolve,
                                                                           route):
    extracted, edited, unit = EDITED[name]
    original = tmp_path / f"original.{name}"
    for markup in (extracted, edited):
        if name == "html":
            original.write_text(markup)
        else:
            write_package(original, {"u1": markup})
        if markup is extracted:
            catalogue = tmp_path / "catalogue.po"
            tesra.write.po(getattr(tesra.parse, name)(str(original), "en", "fr"), str(catalogue),
                           resolve_placeholders=resolve)
            po = polib.pofile(str(catalogue))
            for entry in po:
                entry.msgstr = {"Hello world": "Bonjour le monde", "Plain": "Simple"}.get(
                    entry.msgid, "Bonjour le {TESRA_P1}monde{TESRA_P2}")
            po.save(str(catalogue))
    document = tesra.stream.po(str(catalogue)) if route == "streamed" else tesra.parse.po(str(catalogue))
    output = tmp_path / f"out.{name}"
    if name == "html":
        # A page finds a catalogue's entry by its text where its id names
        # other words: the edited paragraph is left, and named.
        with caplog.at_level(logging.WARNING, logger="tesra"):
            _regenerate(name, document, original, output, route)
        text = FORMATS[name][1](output)
        assert "Goodbye <b>world</b>" in text and "Bonjour" not in text and "Simple" in text
        assert [record.getMessage() for record in caplog.records if unit in record.getMessage()]
        return
    with pytest.raises(ValueError, match="other text") as raised:
        _regenerate(name, document, original, output, route)
    assert str(original) in str(raised.value) and unit in str(raised.value)
    assert not output.exists()


def _regenerate(name, document, original, output, route):
    """``original`` regenerated from ``document`` into ``output`` by ``route``."""
    return regenerate(name, document, original, output, route, **OPTIONS.get(name, {}))
