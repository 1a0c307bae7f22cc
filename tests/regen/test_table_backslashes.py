"""A catalogue's translations from a CSV table keep the backslashes they mean.

A tool converting a catalogue to CSV writes each backslash twice (cells
quoted, a ``location`` column); its rows, set against the catalogue, say so.
A table that holds a lone backslash, or whose rows fit the catalogue as they
stand, is read as it stands.
"""

from __future__ import annotations

import asyncio
import shutil
import subprocess

import pytest

import tesra
from tesra.parse.write import regen
from tesra.placeholders import resolve_data

HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'


def catalogue(*entries: tuple[str, str]) -> str:
    """A catalogue of (msgid, msgstr) as they stand in the file (escaped)."""
    return HEADER + "".join(f'msgid "{msgid}"\nmsgstr "{msgstr}"\n\n' for msgid, msgstr in entries)


def table(*rows: tuple[str, str]) -> str:
    """A CSV table of (source, target) cells as the converting tool writes them."""
    return '"location","source","target"\r\n' + "".join(
        f'"a.py:{number}","{source}","{target}"\r\n' for number, (source, target) in enumerate(rows, 1))


CASES = {
    # A message holding a backslash fits its entry only halved: every row is halved.
    "doubled-message": (
        catalogue((r"Use \\d %d times", ""), ("Plain", ""), (r"Two \\\\ marks", "")),
        table((r"Use \\d %d times", r"Utilisez \\d %d fois"), ("Plain", r"Simple \\n"),
              (r"Two \\\\ marks", r"Deux \\\\ marques")),
        [r"Utilisez \d %d fois", r"Simple \n", r"Deux \\ marques"],
    ),
    # No message holds one: a translation the entry holds already, doubled,
    # says so (a quoted name, as some catalogues spell it); the changed one
    # of the same table is halved with it.
    "doubled-own-translation": (
        catalogue(("Added %(object)s.", r"Ajout de \\\"%(object)s\\\"."), ("Deleted", "")),
        table(("Added %(object)s.", r'Ajout de \\""%(object)s\\"".'), ("Deleted", r"Supprim\\é")),
        [r'Ajout de \"%(object)s\".', r"Supprim\é"],
    ),
    # The library's own table: a backslash is written once.
    "lone-backslash": (
        catalogue((r"Use \\d", ""), (r"Two \\\\ marks", "")),
        table((r"Use \d", r"Utilisez \d"), (r"Two \\ marks", r"Deux \\ marques")),
        [r"Utilisez \d", r"Deux \\ marques"],
    ),
    # Two backslashes that are two: the message fits its entry as it stands.
    "pairs-as-they-stand": (
        catalogue((r"Two \\\\ marks", ""), ("Plain", "")),
        table((r"Two \\ marks", r"Deux \\ marques"), ("Plain", r"Simple \\n")),
        [r"Deux \\ marques", r"Simple \\n"],
    ),
    # One row says doubled, another says not: read as it stands.
    "rows-disagree": (
        catalogue((r"Use \\d", ""), (r"Two \\\\ marks", "")),
        table((r"Use \\d", r"Utilisez \\d"), (r"Two \\ marks", r"Deux \\ marques")),
        [None, r"Deux \\ marques"],
    ),
    # One row's message says doubled, another's own translation says not
    # (it is its entry's only as it stands): read as it stands.
    "translation-disagrees": (
        catalogue((r"Use \\d", ""), ("Quote", r"Zitat \\\\ zwei")),
        table((r"Use \\d", r"Utilisez \\d"), ("Quote", r"Zitat \\ zwei")),
        [None, r"Zitat \\ zwei"],
    ),
    # Backslashes only in translations the catalogue does not hold yet: nothing tells.
    "nothing-tells": (
        catalogue(("Added %(object)s.", ""),),
        table(("Added %(object)s.", r'Ajout de \\""%(object)s\\"".'),),
        [r'Ajout de \\"%(object)s\\".'],
    ),
}


def regenerated(tmp_path, po_text: str, csv_text: str, route: str) -> list[str | None]:
    original = tmp_path / "fr.po"
    original.write_text(po_text, encoding="utf-8")
    translations = tmp_path / "fr.csv"
    translations.write_bytes(csv_text.encode("utf-8"))
    output = tmp_path / "out.po"
    document = tesra.stream.file(str(translations)) if route == "streamed" else tesra.parse.file(str(translations))
    if route == "async":
        asyncio.run(regen.po_async(document, str(original), str(output)))
    else:
        regen.po(document, str(original), str(output))
    if shutil.which("msgfmt"):
        subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(output)], check=True)
    return [resolve_data(unit).target or None for unit in tesra.parse.file(str(output)).data.values()]


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_table_gives_each_entry_the_backslashes_its_rows_mean(tmp_path, case, route):
    po_text, csv_text, expected = CASES[case]
    assert regenerated(tmp_path, po_text, csv_text, route) == expected


@pytest.mark.skipif(shutil.which("po2csv") is None, reason="needs the converting tool")
@pytest.mark.parametrize("route", ["whole", "streamed"])
def test_a_catalogue_through_the_converting_tool_comes_back_as_it_was(tmp_path, route):
    po_text = catalogue((r"Use \\d", r"Utilisez \\d"), (r"Say \\\"hi\\\"", r"Dites \\\"salut\\\""),
                        ("Plain", r"Simple \\\\ double"), ("Tab\\t", "Tab\\t"))
    original = tmp_path / "fr.po"
    original.write_text(po_text, encoding="utf-8")
    subprocess.run(["po2csv", str(original), str(tmp_path / "fr.csv")], check=True, capture_output=True)
    output = tmp_path / "out.po"
    read = tesra.stream.file if route == "streamed" else tesra.parse.file
    regen.po(read(str(tmp_path / "fr.csv")), str(original), str(output))
    assert output.read_text(encoding="utf-8") == po_text
