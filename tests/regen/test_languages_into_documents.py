"""An XLIFF of a ``file`` element per target language, regenerated into a
document that is not a translation file (a page, a table, a package): each
route gives the regenerator every language of each unit, as a whole read
joins them, so that it decides by the whole file's languages. Whole,
streamed from a path, streamed from a generator and async write the same
bytes and tell the same warnings; a page or a package of no language asked
for is refused (it has one language and the file holds two), a table fills
the column of each language, never only the first file's."""

from __future__ import annotations

import asyncio
import io
import json
import logging
import zipfile

import openpyxl
import pytest

import tesra
from tesra.data.structure import StreamingStructure
from tesra.parse.write import regen
from tests.idml.conftest import csr, psr, story, write_package
from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph

ROUTES = ["whole", "streamed-path", "streamed-generator", "async"]
SOURCES = ("Save", "Open")


def _book(path):
    book = openpyxl.Workbook()
    for row in (["id", "en", "fr", "de"], ["u1", "Save", None, None], ["u2", "Open", None, None]):
        book.active.append(row)
    book.save(path)


def _parts(path):
    """The members of a package that hold its text, each as its bytes stand."""
    with zipfile.ZipFile(path) as package:
        return {name: package.read(name) for name in sorted(package.namelist())
                if name.startswith(("Stories/", "word/document", "ppt/slides/"))}


def _cells(path):
    return [list(row) for row in openpyxl.load_workbook(path).active.iter_rows(values_only=True)]


# Each regenerator: its file's suffix, how its original is written, and what
# of its output is compared (a package's zip dates aside).
ORIGINALS = {
    "html": ("html", lambda path: path.write_text("<html><body><p>Save</p><p>Open</p></body></html>\n"),
             lambda path: path.read_bytes()),
    "csv": ("csv", lambda path: path.write_text("id,en,fr,de\nu1,Save,,\nu2,Open,,\n"),
            lambda path: path.read_bytes()),
    "xlsx": ("xlsx", _book, lambda path: (_cells(path), _parts(path))),
    "idml": ("idml", lambda path: write_package(path, {"u1": story(psr(csr("Save")) + psr(csr("Open")))}), _parts),
    "json_i18n": ("json", lambda path: path.write_text(json.dumps({"u1": "Save", "u2": "Open"})),
                  lambda path: path.read_bytes()),
    "docx": ("docx", lambda path: path.write_bytes(docx(w_paragraph("Save") + w_paragraph("Open"))), _parts),
    "pptx": ("pptx", lambda path: path.write_bytes(pptx([slide(a_paragraph("Save") + a_paragraph("Open"))])),
             _parts),
}


def _translation(tmp_path, kind, original, languages):
    """An XLIFF 1.2 of a ``file`` per language of ``languages``, each
    translating the original's units under the ids its reader gives them."""
    if kind == "json_i18n":
        ids = ["u1", "u2"]
    else:
        ids = list(getattr(tesra.parse, kind)(str(original), "en", "fr").data)
    assert len(ids) == 2
    files = "".join(
        f'<file original="x" datatype="plaintext" source-language="en" target-language="{language}"><body>'
        + "".join(f'<trans-unit id="{unit_id}"><source>{source}</source>'
                  f'<target state="translated">{language} {source}</target></trans-unit>'
                  for unit_id, source in zip(ids, SOURCES))
        + "</body></file>" for language in languages)
    given = tmp_path / "given.xlf"
    given.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                     f'xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>\n', encoding="utf-8")
    return given


def _document(route, given, target_locale):
    """The translation as ``route`` reads it; of ``target_locale`` where a
    regenerator takes the locale from the document."""
    if route == "whole":
        document = tesra.parse.file(str(given))
    elif route != "streamed-generator":
        document = tesra.stream.file(str(given))
    else:
        # A program's own stream of the file's units, each language's copies
        # apart, with the header a whole read tells: it cannot be read again.
        whole = tesra.parse.file(str(given))
        document = StreamingStructure(whole.source_locale, whole.target_locale,
                                      (item for item in tesra.stream.file(str(given)).items),
                                      target_locales=whole.target_locales, extensions=dict(whole.extensions))
    if target_locale is not None:
        document.target_locale = target_locale
    return document


def _regenerated(tmp_path, caplog, kind, route, given, original, target_locale):
    """(what the output holds, or the error refusing it; the warnings told)."""
    suffix, _, read = ORIGINALS[kind]
    (tmp_path / route).mkdir()
    output = tmp_path / route / f"output.{suffix}"
    document = _document(route, given, None if kind in _TAKES_A_LOCALE else target_locale)
    options = {} if target_locale is None or kind not in _TAKES_A_LOCALE else {"target_locale": target_locale}
    caplog.clear()
    try:
        with caplog.at_level(logging.WARNING, logger="tesra"):
            if route == "async":
                asyncio.run(getattr(regen, f"{kind}_async")(document, str(original), str(output), **options))
            else:
                getattr(regen, kind)(document, str(original), str(output), **options)
    except (ValueError, OSError) as error:
        written = f"refused: {str(error).replace(str(tmp_path / route), '').replace(str(tmp_path), '')}"
    else:
        written = read(output)
    return written, [record.getMessage().replace(str(tmp_path / route), "") for record in caplog.records]


# (the languages of the translation's files, the locale asked for)
CASES = {
    "two-languages": (["de", "fr"], None),
    "two-languages-fr-asked": (["de", "fr"], "fr"),
    "one-language": (["de"], None),
}
# A page and an IDML package take no locale: the document's own decides.
_TAKES_A_LOCALE = {"csv", "xlsx", "json_i18n", "docx", "pptx"}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("kind", list(ORIGINALS))
def test_every_route_regenerates_a_document_as_the_whole_read_does(tmp_path, caplog, kind, case):
    languages, target_locale = CASES[case]
    suffix, make, _ = ORIGINALS[kind]
    original = tmp_path / f"original.{suffix}"
    make(original)
    given = _translation(tmp_path, kind, original, languages)
    told = {route: _regenerated(tmp_path, caplog, kind, route, given, original, target_locale) for route in ROUTES}
    for route in ROUTES[1:]:
        assert told[route] == told["whole"], route
    written, warnings = told["whole"]
    text = repr(written)
    if case == "one-language" or kind not in ("csv", "xlsx") and target_locale == "fr":
        expected = "de" if case == "one-language" else "fr"
        other = "fr" if expected == "de" else "de"
        assert f"{expected} Save" in text and f"{expected} Open" in text and f"{other} Save" not in text
    elif kind in ("csv", "xlsx"):
        # each language in its own column; asked for one, that one alone
        rows = _cells_of(kind, written)
        assert rows[1:] == [[unit_id, source, f"fr {source}", None if target_locale else f"de {source}"]
                            for unit_id, source in (("u1", "Save"), ("u2", "Open"))]
    elif kind == "json_i18n":
        # a catalogue of no language: no key is given a language it may not be
        assert "de Save" not in text and "fr Save" not in text
        assert len(warnings) == 1
    else:
        # one output of one language, the document holding two: refused
        assert written.startswith("refused") and "needs a selected target locale" in written, written


def _cells_of(kind, written):
    if kind == "xlsx":
        return [[cell for cell in row] for row in written[0]]
    rows = [line.split(",") for line in written.decode("utf-8").splitlines()]
    return [[cell or None for cell in row] for row in rows]


@pytest.mark.parametrize("asked", ["fr-FR", "FR_fr", "fr-fr"])
@pytest.mark.parametrize("kind", ["html", "idml", "json_i18n", "docx", "pptx"])
def test_the_language_asked_for_is_found_however_it_is_spelt(tmp_path, caplog, kind, asked):
    # A language is one language in any letter case and with either separator.
    suffix, make, _ = ORIGINALS[kind]
    original = tmp_path / f"original.{suffix}"
    make(original)
    given = _translation(tmp_path, kind, original, ["de", "fr-FR"])
    told = {route: _regenerated(tmp_path, caplog, kind, route, given, original, asked) for route in ROUTES}
    for route in ROUTES[1:]:
        assert told[route] == told["whole"], route
    text = repr(told["whole"][0])
    assert "fr-FR Save" in text and "fr-FR Open" in text and "de Save" not in text, text
