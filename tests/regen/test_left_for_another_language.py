"""A unit the document translates only into other languages than the one an
original is written in is left as it was, and told for that reason, not as
one without a translation: on every regenerator that looks up by language
and on every route (whole, where the engine splices all but the first
record, streamed and async)."""

import asyncio
import json
import logging
import zipfile

import openpyxl
import pytest

import tesra
from tesra.parse.write import regen
from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph

ROUTES = ["whole", "streamed", "async"]

_TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
             'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="en" '
             'datatype="plaintext"/><body>')


def _tmx(units):
    """A memory of ``units``: (tuid, source, [(language, text), ...])."""
    return _TMX_HEAD + "".join(
        f'<tu tuid="{unit_id}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
        + "".join(f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>' for lang, text in variants) + "</tu>"
        for unit_id, source, variants in units) + "</body></tmx>\n"


def _xliff(language, units):
    """An XLIFF 1.2 of ``language`` of ``units``: (id, source, target or None)."""
    body = "".join(f'<trans-unit id="{unit_id}"><source>{source}</source>'
                   + (f'<target state="translated">{target}</target>' if target else "") + "</trans-unit>"
                   for unit_id, source, target in units)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="plaintext" '
            f'source-language="en" target-language="{language}"><body>{body}</body></file></xliff>\n')


def _xliff2(units):
    body = "".join(f'<unit id="{unit_id}"><segment><source>{source}</source></segment></unit>'
                   for unit_id, source in units)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" '
            f'version="2.0" srcLang="en" trgLang="fr"><file id="f">{body}</file></xliff>\n')


def _xlsx(path, rows):
    book = openpyxl.Workbook()
    for row in rows:
        book.active.append(row)
    book.save(path)


def _written_text(kind, path):
    """The text of an output, as far as its translations go."""
    if kind == "xlsx":
        rows = openpyxl.load_workbook(path).active.iter_rows(values_only=True)
        return "\n".join(",".join(cell or "" for cell in row) for row in rows)
    if kind in ("docx", "pptx"):
        with zipfile.ZipFile(path) as package:
            return "".join(package.read(name).decode("utf-8") for name in package.namelist()
                           if name.endswith(".xml"))
    return path.read_text(encoding="utf-8")


_UNITS = (("u0", "Open"), ("u1", "Save"))
_PO = ('msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
       'msgid "Open"\nmsgstr ""\n\nmsgid "Save"\nmsgstr ""\n')

# Each French original, by regenerator: its file's suffix, how it is
# written, the locale asked for (a file that names no language of its own),
# the ids the document must give its units (an office package's units are
# known by their place alone) and the ids they are told by. u0 comes first,
# so that on the whole route the engine splices u1.
_OWN_IDS = {"u0": "u0", "u1": "u1"}
ORIGINALS = {
    "xliff": ("xlf", lambda path: path.write_text(_xliff("fr", [(i, s, None) for i, s in _UNITS])), None,
              _OWN_IDS, {}),
    "xliff-2": ("xlf", lambda path: path.write_text(_xliff2(_UNITS)), None, _OWN_IDS, {}),
    "tmx": ("tmx", lambda path: path.write_text(_tmx([(i, s, [("fr", "vieux")]) for i, s in _UNITS])), None,
            _OWN_IDS, {}),
    "po": ("po", lambda path: path.write_text(_PO), None, _OWN_IDS, {"u0": "Open", "u1": "Save"}),
    "json_i18n": ("json", lambda path: path.write_text(json.dumps(dict(_UNITS))), "fr", _OWN_IDS, {}),
    "csv": ("csv", lambda path: path.write_text("id,en,fr\nu0,Open,\nu1,Save,\n"), "fr", _OWN_IDS, {}),
    "xlsx": ("xlsx", lambda path: _xlsx(path, [["id", "en", "fr"], ["u0", "Open", None], ["u1", "Save", None]]),
             "fr", _OWN_IDS, {}),
    "docx": ("docx", lambda path: path.write_bytes(docx(w_paragraph("Open") + w_paragraph("Save"))), "fr",
             {"u0": "docx:body:p/0", "u1": "docx:body:p/1"}, {}),
    "pptx": ("pptx", lambda path: path.write_bytes(pptx([slide(a_paragraph("Open") + a_paragraph("Save"))])), "fr",
             {"u0": "pptx:slide/1:p/0", "u1": "pptx:slide/1:p/1"}, {}),
}

# Each document, of the ids of u0 and u1: its file, what it translates u0
# into French with (None: nothing), and the units left for want of a French
# translation, by why.
DOCUMENTS = {
    # a memory whose u1 has no tuv of French, only a German one
    "memory-without-the-language": ("tmx", lambda u0, u1: _tmx(
        [(u0, "Open", [("fr", "Ouvrir"), ("de", "Öffnen")]), (u1, "Save", [("de", "Sichern")])]),
        "Ouvrir", {"other": ["u1"]}),
    # an XLIFF of German under the units' own ids
    "translation-of-another-language": ("xlf", lambda u0, u1: _xliff(
        "de", [(u0, "Open", "Öffnen"), (u1, "Save", "Sichern")]), None, {"other": ["u0", "u1"]}),
    # u1 translated into no language at all: told as before
    "no-translation": ("xlf", lambda u0, u1: _xliff("fr", [(u0, "Open", "Ouvrir"), (u1, "Save", None)]),
                       "Ouvrir", {"none": ["u1"]}),
}


def _told(path, left, ids):
    """The warnings of the units ``left`` of ``path``, by why."""
    messages = []
    for why, unit_ids in left.items():
        listed = ", ".join(repr(ids[unit_id]) for unit_id in unit_ids)
        if why == "none":
            messages.append(f"{str(path)!r}: {len(unit_ids)} unit(s) had no translation in the document and were "
                            f"left as they were (first ids: {listed})")
        else:
            messages.append(f"{str(path)!r}: {len(unit_ids)} unit(s) were left as they were: the document "
                            f"translates them only into other languages than the one written ({listed})")
    return messages


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("document", list(DOCUMENTS))
@pytest.mark.parametrize("kind", list(ORIGINALS))
def test_a_unit_translated_only_into_other_languages_is_left_and_told_so(tmp_path, caplog, kind, document, route):
    suffix, make, target_locale, ids, told_ids = ORIGINALS[kind]
    original, output = tmp_path / f"original.{suffix}", tmp_path / f"output.{suffix}"
    make(original)
    given_suffix, given_text, written, left = DOCUMENTS[document]
    given = tmp_path / f"given.{given_suffix}"
    given.write_text(given_text(ids["u0"], ids["u1"]), encoding="utf-8")
    doc = (tesra.stream.file if route == "streamed" else tesra.parse.file)(str(given))
    options = {} if target_locale is None else {"target_locale": target_locale}
    regenerator = "xliff" if kind == "xliff-2" else kind
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(getattr(regen, f"{regenerator}_async")(doc, str(original), str(output), **options))
        else:
            getattr(regen, regenerator)(doc, str(original), str(output), **options)
    text = _written_text(kind, output)
    # never another language's text in a French file
    assert "Sichern" not in text and "Öffnen" not in text
    assert ("Ouvrir" in text) == (written is not None)
    told = [record.getMessage() for record in caplog.records if "were left as they were" in record.getMessage()]
    assert told == _told(original, left, {**ids, **told_ids})


# A plural entry of one form whose translation is of another language only:
# told so on every route, never as a form its translator left empty ("no
# translation").
_PLURAL_PO = ('msgid ""\nmsgstr ""\n"Language: {language}\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
              '"Plural-Forms: {rule}\\n"\n\nmsgid "entry"\nmsgid_plural "entries"\n{forms}')


@pytest.mark.parametrize("language, rule, forms", [
    ("zh_CN", "nplurals=1; plural=0;", 1),
    ("ja", "nplurals=1; plural=0;", 1),
], ids=["zh_CN", "ja"])
@pytest.mark.parametrize("given", [
    ("xlf", _xliff("de", [("entry", "entry", "Eintrag")])),
    ("tmx", _tmx([("entry", "entry", [("de", "Eintrag")])])),
], ids=["xliff", "tmx"])
def test_a_plural_entry_translated_only_into_other_languages_is_told_so_on_every_route(
        tmp_path, language, rule, forms, given):
    from tests.regen.routes import by_every_route, reader

    original = tmp_path / "original.po"
    original.write_text(_PLURAL_PO.format(language=language, rule=rule,
                                          forms="".join(f'msgstr[{n}] ""\n' for n in range(forms))),
                        encoding="utf-8")
    translation = tmp_path / f"given.{given[0]}"
    translation.write_text(given[1], encoding="utf-8")
    (tmp_path / "out").mkdir()
    done = by_every_route("po", reader(translation), original, tmp_path / "out")
    expected = _told(original, {"other": ["entry"]}, {"entry": "entry"})
    assert {route: told for route, (_, told) in done.items()} == {route: expected for route in done}
    assert len({written for written, _ in done.values()}) == 1
