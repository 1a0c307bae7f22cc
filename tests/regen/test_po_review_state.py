"""A regenerated catalogue entry is fuzzy or active as its translation is.

gettext compiles active entries and leaves fuzzy ones out, so an entry
takes the state of the translation written into it, as gettext's tools
mark an entry reviewed: a reviewed translation clears ``fuzzy`` (and the
``#|`` previous lines with it), a draft sets it, first on the flags line or
on a line of its own before the previous lines and keywords. Every other
byte of the entry is kept, its msgstr lines too when the translation is the
one it holds. Each case runs whole (spliced by the engine, with legacy
targets and with targets by locale, which the host gives it), streamed
(spliced by the host) and asynchronously.
"""

from __future__ import annotations

import asyncio

import pytest

import tesra
from tesra.data.structure import StreamingStructure, TargetData, TranslationStatus
from tesra.parse.write import regen
from tests.po.catalogue_check import compiled_catalogue, msgfmt_check

DRAFT, TRANSLATED, REVIEWED, APPROVED = (TranslationStatus.DRAFT, TranslationStatus.TRANSLATED,
                                         TranslationStatus.REVIEWED, TranslationStatus.APPROVED)

HEADER = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n')

# (entry as the original holds it, translation and state per form, entry as regenerated)
ENTRIES = [
    ('#. a note\n#: src/a.c:1\n#, fuzzy, c-format\n#| msgid "Old %d"\nmsgid "Reviewed %d"\nmsgstr "vieux %d"\n',
     [("Revu %d", REVIEWED)],
     '#. a note\n#: src/a.c:1\n#, c-format\nmsgid "Reviewed %d"\nmsgstr "Revu %d"\n'),
    ('#, fuzzy\n#| msgctxt "old"\n#| msgid ""\n#| "Gone"\nmsgctxt "new"\nmsgid "Approved"\nmsgstr "devine"\n',
     [("Approuvé", APPROVED)],
     'msgctxt "new"\nmsgid "Approved"\nmsgstr "Approuvé"\n'),
    # reviewed as it stood: only the flag and the previous lines go
    ('# keep\n#, fuzzy\n#| msgid "Same"\nmsgid "Same text"\nmsgstr ""\n"Même "\n"texte"\n',
     [("Même texte", TRANSLATED)],
     '# keep\nmsgid "Same text"\nmsgstr ""\n"Même "\n"texte"\n'),
    ('#: src/b.c:2\nmsgid "Draft over active"\nmsgstr "Actif"\n',
     [("Brouillon", DRAFT)],
     '#: src/b.c:2\n#, fuzzy\nmsgid "Draft over active"\nmsgstr "Brouillon"\n'),
    ('#, c-format\nmsgid "Draft %s"\nmsgstr "%s"\n',
     [("%s brouillon", DRAFT)],
     '#, fuzzy, c-format\nmsgid "Draft %s"\nmsgstr "%s brouillon"\n'),
    ('#| msgid "Earlier"\nmsgid "Draft with previous"\nmsgstr ""\n',
     [("Ébauche", DRAFT)],
     '#, fuzzy\n#| msgid "Earlier"\nmsgid "Draft with previous"\nmsgstr "Ébauche"\n'),
    # states as the catalogue has them, and wrapped lines: byte for byte
    ('#, fuzzy\n#| msgid "Kept"\nmsgid "Draft kept"\nmsgstr "brouillon"\n',
     [("brouillon", DRAFT)],
     None),
    ('msgid "Unchanged"\nmsgstr ""\n"Inchangé "\n"sur deux lignes"\n',
     [("Inchangé sur deux lignes", TRANSLATED)],
     None),
    # an entry the document does not translate keeps its state
    ('#, fuzzy\n#| msgid "Old"\nmsgid "Untranslated"\nmsgstr "x"\n',
     [(None, REVIEWED)],
     None),
    # a plural is fuzzy when any form is a draft
    ('#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d fichier"\nmsgstr[1] "%d fichiers"\n',
     [("%d fichier", TRANSLATED), ("%d fichiers", DRAFT)],
     '#, fuzzy, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d fichier"\n'
     'msgstr[1] "%d fichiers"\n'),
    ('#, fuzzy\nmsgid "%d day"\nmsgid_plural "%d days"\nmsgstr[0] ""\nmsgstr[1] ""\n',
     [("%d jour", TRANSLATED), ("%d jours", REVIEWED)],
     'msgid "%d day"\nmsgid_plural "%d days"\nmsgstr[0] "%d jour"\nmsgstr[1] "%d jours"\n'),
]
ROUTES = ["whole", "by-locale", "streamed", "async"]


def _catalogue(line_end):
    return (HEADER + "\n".join(original for original, _, _ in ENTRIES)).replace("\n", line_end)


def _expected(line_end):
    return (HEADER + "\n".join(original if written is None else written
                               for original, _, written in ENTRIES)).replace("\n", line_end)


def _translated(path, route):
    """The catalogue read, each form given its translation and state."""
    document = tesra.parse.po(str(path), progress=False)
    units = list(document.data.values())
    forms = [form for _, translations, _ in ENTRIES for form in translations]
    assert len(units) == len(forms)
    for unit, (text, status) in zip(units, forms):
        if route == "by-locale":
            unit.target = None
            unit.targets = {} if text is None else {"fr": TargetData(text=text, status=status)}
        else:
            unit.target, unit.status = text, status
    if route == "streamed":
        return StreamingStructure("en", "fr", iter(list(document.data.items())))
    return document


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["lf", "crlf"])
@pytest.mark.parametrize("route", ROUTES)
def test_an_entry_takes_its_translation_s_state(tmp_path, route, line_end):
    original, output = tmp_path / "fr.po", tmp_path / "out.po"
    original.write_bytes(_catalogue(line_end).encode("utf-8"))
    document = _translated(original, route)
    if route == "async":
        asyncio.run(regen.po_async(document, str(original), str(output)))
    else:
        regen.po(document, str(original), str(output))
    assert output.read_bytes().decode("utf-8") == _expected(line_end)
    msgfmt_check(output)
    compiled = compiled_catalogue(output, tmp_path)
    if compiled is not None:
        # gettext runs with the reviewed translations and leaves the drafts out
        assert compiled.gettext("Reviewed %d") == "Revu %d" and compiled.gettext("Same text") == "Même texte"
        assert compiled.gettext("Draft over active") == "Draft over active"
        assert compiled.ngettext("%d file", "%d files", 2) == "%d files"
        assert compiled.ngettext("%d day", "%d days", 2) == "%d jours"
