"""The warnings of a catalogue's regeneration name its entries as gettext does.

The reader numbers an entry with a context (``po-1``) for want of an id: a
warning names it by its message and its context instead, as it names an
entry without a context by its message, and a plural's further form by
its message and index; on every route.
"""

from __future__ import annotations

import tesra
from tests.regen.routes import ROUTES, by_every_route, reader

CATALOGUE = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
             '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
             'msgid "Save"\nmsgstr "{0}"\n\n'
             'msgctxt "menu"\nmsgid "Quit"\nmsgstr "{1}"\n\n'
             '#, c-format\nmsgctxt "dirs"\nmsgid "%d dir"\nmsgid_plural "%d dirs"\nmsgstr[0] "{2}"\nmsgstr[1] "{3}"\n\n'
             'msgctxt "menu"\nmsgid "Open"\nmsgstr "{4}"\n')


def test_entries_are_named_by_their_message_and_context(tmp_path):
    original, translated = tmp_path / "de.po", tmp_path / "translated.po"
    original.write_text(CATALOGUE.format(*[""] * 5), encoding="utf-8")
    translated.write_text(CATALOGUE.format("", "", "%d Ordner", "", "Öffnen"), encoding="utf-8")

    read = reader(translated, stream=tesra.stream.po, parse=tesra.parse.po)
    done = by_every_route("po", read, original, tmp_path, routes=(*ROUTES, "whole-host"))
    told = sorted([
        f"'{original}': 2 unit(s) had no translation in the document and were left as they were "
        "(first ids: 'Save', 'Quit' in context 'menu')",
        f"'{original}': 1 plural form(s) were left as they were with their entry: the translation leaves them "
        "empty beside translated forms, which gettext's check of the entry's format refuses "
        "('%d dir[1]' in context 'dirs')",
    ])
    expected = CATALOGUE.format("", "", "", "", "Öffnen").encode()
    assert done == {route: (expected, told) for route in done}
