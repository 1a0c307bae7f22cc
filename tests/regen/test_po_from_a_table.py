"""A catalogue regenerated from the table another tool made of it.

``po2csv`` writes each entry as a row of location (its ``#:`` references),
source and target, drops ``msgctxt`` and splits a plural into a row per
form. Read whole, streamed (a table's stream is read once: what a look-up
compares is kept as it goes) or asynchronously, as CSV or as a workbook of
the same rows, the catalogue written is the same file with the same
warnings, and ``msgfmt -c`` accepts it.
"""

from __future__ import annotations

import asyncio
import csv
import logging

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import tesra
from tesra.exporters.regen.po_entry_names import EntryName
from tesra.parse.write import regen
from tests.po.catalogue_check import msgfmt_check
from tests.regen.test_po_found_by_text import _converted, _left

openpyxl = pytest.importorskip("openpyxl")

HEADER = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n')
# (entry lines before msgstr, its translations by form): "May" in three
# contexts told apart by their references alone, "Close" in two contexts
# at one place (nothing tells them apart), plurals with and without a
# checked format.
ENTRIES = [
    ('#: app/views.py:10\nmsgid "Save"', ["Enregistrer"]),
    ('#: utils/dates.py:29\nmsgid "May"', ["mai"]),
    ('#: utils/dates.py:57\nmsgctxt "abbrev. month"\nmsgid "May"', ["mai."]),
    ('#: utils/dates.py:71\nmsgctxt "alt. month"\nmsgid "May"', ["Mai"]),
    ('#: app/menu.py:4\nmsgctxt "menu"\nmsgid "Open"', ["Ouvrir"]),
    ('#: app/menu.py:8\nmsgctxt "window"\nmsgid "Close"', ["Fermer la fenêtre"]),
    ('#: app/menu.py:8\nmsgctxt "tab"\nmsgid "Close"', ["Fermer l'onglet"]),
    ('#: app/files.py:3\n#, python-format\nmsgid "%(count)d file"\nmsgid_plural "%(count)d files"',
     ["%(count)d fichier", "%(count)d fichiers"]),
    ('#: app/files.py:9\nmsgid "one folder"\nmsgid_plural "some folders"', ["un dossier", "des dossiers"]),
    ('#: app/views.py:12\nmsgid "Quit"', ["Quitter"]),
]
# What the catalogue gets: every entry its text or its references tell,
# the "Close" pair left (differing, at one place), and the plurals left
# whole (the table keeps one row of the message per form, and the further
# form's row is another text).
FILLED = {"Save": "Enregistrer", "May": "mai", "abbrev. month": "mai.", "alt. month": "Mai", "menu": "Ouvrir",
          "Quit": "Quitter"}
LEFT = ["%(count)d file[1]", "one folder[1]"]
UNDECIDED = [EntryName("window", "Close", None), EntryName("tab", "Close", None)]


def _catalogue(filled: dict[str, str]) -> str:
    blocks = [HEADER]
    for lines, forms in ENTRIES:
        name = lines.split('msgctxt "')[1].split('"')[0] if "msgctxt" in lines else lines.split('msgid "')[1][:-1]
        if len(forms) == 1:
            blocks.append(f'{lines}\nmsgstr "{filled.get(name, "")}"\n')
        else:
            blocks.append(lines + "".join(f'\nmsgstr[{n}] ""' for n in range(len(forms))) + "\n")
    return "\n".join(blocks)


def _translated() -> str:
    blocks = [HEADER]
    for lines, forms in ENTRIES:
        if len(forms) == 1:
            blocks.append(f'{lines}\nmsgstr "{forms[0]}"\n')
        else:
            blocks.append(lines + "".join(f'\nmsgstr[{n}] "{form}"' for n, form in enumerate(forms)) + "\n")
    return "\n".join(blocks)


def _table(tmp_path, kind: str, order: str) -> str:
    """The translated catalogue through ``po2csv``, its rows in the
    catalogue's order or reversed, as CSV or as a workbook of those rows."""
    translated = tmp_path / "translated.po"
    translated.write_text(_translated(), encoding="utf-8")
    converted = _converted("po2csv", translated, tmp_path, ".csv")
    with open(converted, encoding="utf-8", newline="") as stream:
        head, *rows = [row for row in csv.reader(stream) if row]
    assert ["utils/dates.py:57", "May", "mai."] in rows and ["app/files.py:3", "%(count)d files",
                                                          "%(count)d fichiers"] in rows
    if order == "reversed":
        rows.reverse()
    if kind == "csv":
        path = tmp_path / "table.csv"
        with open(path, "w", encoding="utf-8", newline="") as stream:
            csv.writer(stream).writerows([head, *rows])
    else:
        path = tmp_path / "table.xlsx"
        workbook = openpyxl.Workbook()
        for row in [head, *rows]:
            workbook.active.append(row)
        workbook.save(path)
    return str(path)


def _document(path: str, kind: str, route: str):
    if route == "streamed-file":
        return tesra.stream.file(path)
    read = getattr(tesra.stream if route.startswith("streamed") else tesra.parse, kind)
    return read(path, source_locale="en", target_locale="fr")


ROUTES = ["whole", "streamed", "streamed-file", "async", "streamed-async"]


@pytest.mark.parametrize("order", ["catalogue", "reversed"])
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_every_route_writes_the_same_catalogue_from_a_table(tmp_path, caplog, spools, kind, order):
    table = _table(tmp_path, kind, order)
    original = tmp_path / "fr.po"
    original.write_text(_catalogue({}), encoding="utf-8")
    expected = _catalogue(FILLED)
    for route in ROUTES:
        output = tmp_path / f"{route}.po"
        document = _document(table, kind, route)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            if route.endswith("async"):
                asyncio.run(regen.po_async(document, str(original), str(output)))
            else:
                regen.po(document, str(original), str(output))
        messages = [record.getMessage() for record in caplog.records]
        assert (route, output.read_text(encoding="utf-8")) == (route, expected)
        assert _left(messages, original, *LEFT, undecided=UNDECIDED), (route, messages)
        msgfmt_check(output)
    assert spools() == []


def test_a_stream_s_units_taken_by_id_still_count_where_a_message_is_weighed(tmp_path, caplog, spools):
    """The row under the id of the entry "Save" is taken as the stream is
    read, before the entry of "Save" in a context asks for every row of
    that message: both rows say the same, as many as its entries, so the
    second entry takes the other one on every route."""
    table = tmp_path / "table.csv"
    table.write_text("id,source,target\nSave,Save,Enregistrer\nq,Quit,Quitter\ns,Save,Enregistrer\n",
                     encoding="utf-8")
    original = tmp_path / "fr.po"
    original.write_text(HEADER + '\nmsgid "Save"\nmsgstr ""\n\nmsgid "Quit"\nmsgstr ""\n\n'
                        'msgctxt "toolbar"\nmsgid "Save"\nmsgstr ""\n', encoding="utf-8")
    expected = original.read_text(encoding="utf-8").replace('msgstr ""\n\nmsgid "Quit"\nmsgstr ""',
                                                             'msgstr "Enregistrer"\n\nmsgid "Quit"\nmsgstr "Quitter"')
    expected = expected[:-3] + '"Enregistrer"\n'
    for route in ROUTES:
        output = tmp_path / f"{route}.po"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            document = _document(str(table), "csv", route)
            if route.endswith("async"):
                asyncio.run(regen.po_async(document, str(original), str(output)))
            else:
                regen.po(document, str(original), str(output))
        assert (route, output.read_text(encoding="utf-8"), caplog.records) == (route, expected, [])
    assert spools() == []


@st.composite
def _catalogue_and_table(draw):
    """A catalogue of a few messages in contexts, with or without references,
    and the table of its translations another tool made: rows dropped,
    doubled with other text, their ids (unique) or none, in any order."""
    entries = draw(st.lists(st.tuples(st.sampled_from([None, "a", "b"]), st.sampled_from(["Save", "May", "Open"]),
                                      st.sampled_from(["", "x.py:1", "x.py:2", "x.py:3"])),
                            min_size=1, max_size=8, unique_by=lambda entry: entry[:2]))
    rows = []
    for number, (context, message, reference) in enumerate(entries):
        for _ in range(draw(st.integers(0, 2))):
            target = draw(st.sampled_from(["", message.upper(), f"{message} ({context})"]))
            row_id = draw(st.sampled_from(["", f"row{number}.{len(rows)}", message if context is None else ""]))
            rows.append([row_id, reference, message, target])
    rows = draw(st.permutations(rows))
    seen = set()
    for row in rows:  # a whole read keeps one unit of a repeated id
        if row[0] in seen:
            row[0] = ""
        seen.add(row[0] or None)
    return entries, rows


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(_catalogue_and_table())
def test_a_streamed_table_fills_what_a_whole_read_fills(tmp_path_factory, drawn):
    entries, rows = drawn
    work = tmp_path_factory.mktemp("drawn")
    original, table = work / "fr.po", work / "table.csv"
    original.write_text(HEADER + "".join(
        (f"\n#: {reference}\n" if reference else "\n") + (f'msgctxt "{context}"\n' if context else "")
        + f'msgid "{message}"\nmsgstr ""\n' for context, message, reference in entries), encoding="utf-8")
    with open(table, "w", encoding="utf-8", newline="") as stream:
        csv.writer(stream).writerows([["id", "location", "source", "target"], *rows])
    written = {}
    for route in ("whole", "streamed"):
        output = work / f"{route}.po"
        messages = []
        handler = logging.Handler()
        handler.emit = lambda record: messages.append(record.getMessage().replace(str(output), ""))
        logger = logging.getLogger("tesra")
        logger.addHandler(handler)
        try:
            regen.po(_document(str(table), "csv", route), str(original), str(output))
        finally:
            logger.removeHandler(handler)
        written[route] = output.read_text(encoding="utf-8"), messages
    assert written["streamed"] == written["whole"]
