"""One id held twice by a translation, with two translations.

Two memories joined end to end hold each ``tuid`` twice, an XLIFF may hold
a ``trans-unit`` id twice (in one ``file``, or in a ``file`` repeated):
where the copies say different things, the catalogue's entry of that id
cannot tell which is its own, as where units of other ids fit its text,
and it is left as it was and named; so it is where one copy has a
translation and another none. Copies that agree fill it. Every route (whole,
spliced by the engine or by the host, streamed, a generator, async) gives
the same catalogue and the same warnings.
"""

from __future__ import annotations


import pytest

import tesra
from tests.po.catalogue_check import msgfmt_check
from tests.regen.routes import ROUTES, by_every_route, reader

CATALOGUE = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'
             'msgid "Open"\nmsgstr "{open}"\n\nmsgid "Close"\nmsgstr ""\n')
TWICE = "'{}': 1 unit(s) were left as they were: the document holds their id more than once, with " \
        "translations that say different things, and none is surely theirs ('Open')"


def _tmx(*units):
    """A memory of (tuid, source, French text or None) units."""
    tus = "".join(f'<tu tuid="{tuid}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
                  + ("" if text is None else f'<tuv xml:lang="fr"><seg>{text}</seg></tuv>') + "</tu>\n"
                  for tuid, source, text in units)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
            'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="en" '
            f'datatype="plaintext"/>\n<body>\n{tus}</body></tmx>\n')


def _xliff(*files):
    """An XLIFF of ``files``, each of (id, source, French text) units."""
    bodies = "".join(
        '<file original="fr.po" source-language="en" target-language="fr" datatype="po"><body>\n'
        + "".join(f'<trans-unit id="{unit_id}"><source>{source}</source><target>{text}</target></trans-unit>\n'
                  for unit_id, source, text in units)
        + "</body></file>\n" for units in files)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            f'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n{bodies}</xliff>\n')


CLOSE = ("Close", "Close", "Fermer")
MEMORY = [("Open", "Open", "Ouvrir"), CLOSE]


@pytest.mark.parametrize("case", [
    # (name, translation file, what "Open" gets, whether it is named)
    ("memories-joined", ".tmx", _tmx(*MEMORY, ("Open", "Open", "Ouvrez"), CLOSE), None, True),
    ("third-copy-differs", ".tmx", _tmx(*MEMORY, *MEMORY, ("Open", "Open", "Ouvrez")), None, True),
    ("unit-twice-in-a-file", ".xlf", _xliff([*MEMORY, ("Open", "Open", "Ouvrez")]), None, True),
    ("file-twice", ".xlf", _xliff(MEMORY, [("Open", "Open", "Ouvrez"), CLOSE]), None, True),
    # the first copy untranslated: which is the entry's still cannot be told
    ("first-copy-untranslated", ".tmx", _tmx(("Open", "Open", None), CLOSE, ("Open", "Open", "Ouvrez")),
     None, True),
    # a copy without a translation beside one with, as units of other ids
    ("later-copy-untranslated", ".tmx", _tmx(*MEMORY, ("Open", "Open", None)), None, True),
    ("copies-agree", ".tmx", _tmx(*MEMORY, *MEMORY), "Ouvrir", False),
    ("file-twice-agrees", ".xlf", _xliff(MEMORY, MEMORY), "Ouvrir", False),
], ids=lambda case: case[0])
@pytest.mark.parametrize("held", ["", "Ouvre"])
def test_an_id_held_twice_with_two_translations_is_left_and_named(tmp_path, case, held):
    _, suffix, content, opened, named = case
    translation = tmp_path / f"translation{suffix}"
    translation.write_text(content, encoding="utf-8")
    original = tmp_path / "fr.po"
    original.write_text(CATALOGUE.format(open=held), encoding="utf-8")
    done = by_every_route("po", reader(translation), original, tmp_path, routes=(*ROUTES, "whole-host"))
    expected = CATALOGUE.format(open=held if opened is None else opened) \
        .replace('"Close"\nmsgstr ""', '"Close"\nmsgstr "Fermer"')
    told = [TWICE.format(original)] if named else []
    assert done == {route: (expected.encode(), told) for route in done}
    msgfmt_check(tmp_path / "whole" / "out.po")


@pytest.mark.parametrize("languages", [("pt-BR", "pt-PT"), ("pt-PT", "pt-BR")], ids="-".join)
@pytest.mark.parametrize("shape", ["xliff-one-original", "xliff-an-original-each", "memories-joined"])
def test_a_copy_in_another_language_under_the_same_id_is_no_twin(tmp_path, shape, languages):
    # A file (or a memory joined end to end) of the catalogue's language and
    # one of a sibling language whose units keep the same ids, in either
    # order: the sibling's translates nothing into the catalogue's language,
    # whichever of them the id names.
    texts = {"pt-BR": "Abrir", "pt-PT": "Abra"}
    if shape == "memories-joined":
        translation = tmp_path / "translation.tmx"
        tus = "".join(f'<tu tuid="Open"><tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="{language}">'
                      f'<seg>{texts[language]}</seg></tuv></tu>\n' for language in languages)
        translation.write_text(_tmx().replace("<body>\n", f"<body>\n{tus}"), encoding="utf-8")
    else:
        originals = ("fr.po", "fr.po" if shape == "xliff-one-original" else "other.po")
        files = "".join(
            f'<file original="{original}" source-language="en" target-language="{language}" datatype="po"><body>\n'
            f'<trans-unit id="Open"><source>Open</source><target>{texts[language]}</target></trans-unit>\n'
            '</body></file>\n' for original, language in zip(originals, languages))
        translation = tmp_path / "translation.xlf"
        translation.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                               f'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n{files}</xliff>\n', encoding="utf-8")
    original = tmp_path / "pt_BR.po"
    catalogue = CATALOGUE.replace("Language: fr", "Language: pt_BR").replace('msgid "Close"\nmsgstr ""\n', "")
    original.write_text(catalogue.format(open=""), encoding="utf-8")
    done = by_every_route("po", reader(translation), original, tmp_path, routes=(*ROUTES, "whole-host"))
    expected = catalogue.format(open="Abrir").encode()
    assert done == {route: (expected, []) for route in done}
