"""A unit id a catalogue carries survives the tools a catalogue goes through.

A JSON catalogue's keys cross a PO file as id markers. Tools that load and
save a catalogue re-wrap comment lines (polib at 78 columns, breaking after
hyphens) or keep them (msgcat, translate-toolkit); the marker must come
back whole from each, long ids with spaces and non-ASCII text too, so that
the translated catalogue regenerates every key. A marker as catalogues
were written before still reads, broken by polib too.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess

import polib
import pytest

import tesra
from tesra.parse.write import regen

KEYS = {
    "settings": {
        "a key with spaces that runs well past the width of one comment line, written as hex": "Open",
        "clé ünïcode — avec espaces, bien plus longue qu’une ligne de commentaire": "Close",
    },
    "short": "Save",
}

TOOLKIT_ROUND_TRIP = r"""
import sys
from translate.storage import po
store = po.pofile.parsefile(sys.argv[1])
with open(sys.argv[2], "wb") as out:
    out.write(bytes(store))
"""


def _polib(catalogue, out):
    entries = polib.pofile(str(catalogue))
    entries.save(str(out))


def _msgcat(catalogue, out):
    tool = shutil.which("msgcat")
    if tool is None:
        pytest.skip("msgcat is not installed")
    subprocess.run([tool, "--width=40", str(catalogue), "-o", str(out)], check=True)


def _toolkit(catalogue, out):
    python = "/usr/bin/python3"
    if not os.path.exists(python) or subprocess.run([python, "-c", "import translate"]).returncode != 0:
        pytest.skip("translate-toolkit (python3-translate) is not installed")
    subprocess.run([python, "-c", TOOLKIT_ROUND_TRIP, str(catalogue), str(out)], check=True)


# A catalogue written now, and one as the library wrote it before (its
# marker hyphenated, which polib breaks after the hyphens and the readers
# join again).
@pytest.mark.parametrize("written", ["now", "before"])
@pytest.mark.parametrize("tool", [_polib, _msgcat, _toolkit], ids=["polib", "msgcat", "toolkit"])
def test_a_key_s_id_survives_the_tools(tmp_path, tool, written):
    original, catalogue, passed, output = (tmp_path / name for name in ("en.json", "fr.po", "tool.po", "fr.json"))
    original.write_text(json.dumps(KEYS, ensure_ascii=False), encoding="utf-8")
    document = tesra.parse.json_i18n(str(original), "en", "fr", progress=False)
    for unit in document.data.values():
        unit.target = unit.source + " (fr)"
    tesra.write.po(document, str(catalogue))
    if written == "before":
        catalogue.write_text(catalogue.read_text(encoding="utf-8").replace("#. tesra_unit_id_v1:", "#. tesra-unit-id-v1:"),
                             encoding="utf-8")
    tool(catalogue, passed)
    if tool is _polib and written == "before":
        assert "#. tesra-unit-\n#. id-v1:" in passed.read_text(encoding="utf-8")
    regen.json_i18n(tesra.parse.po(str(passed), progress=False), str(original), str(output), target_locale="fr")
    assert json.loads(output.read_text(encoding="utf-8")) == {
        "settings": {key: text + " (fr)" for key, text in KEYS["settings"].items()}, "short": "Save (fr)"}


def test_a_marker_written_before_still_reads(tmp_path):
    path = tmp_path / "old.po"
    path.write_text('#. tesra-unit-id-v1:' + "clé a".encode().hex() + '\nmsgid "Open"\nmsgstr "Ouvrir"\n\n'
                    '#. tesra_unit_id_v1:' + "clé b".encode().hex() + '\nmsgid "Close"\nmsgstr "Fermer"\n\n'
                    # broken by polib after a hyphen, and comments that merely look so
                    '#. tesra-unit-\n#. id-v1:' + "clé c".encode().hex() + '\nmsgid "Save"\nmsgstr "Garder"\n\n'
                    # and after two hyphens
                    '#. tesra-\n#. unit-\n#. id-v1:' + "clé d".encode().hex() + '\nmsgid "Help"\nmsgstr "Aide"\n\n'
                    '#. tesra-\n#. unit\n#. tesra-unit-\n#. id-v2:61\nmsgid "Quit"\nmsgstr "Quitter"\n',
                    encoding="utf-8")
    from tesra.parsers.po import PoExtractor

    ids = ["clé a", "clé b", "clé c", "clé d", "Quit"]
    document = tesra.parse.po(str(path), progress=False)
    assert list(document.data) == ids
    assert [comment.context for comment in document.data["Quit"].comments] == ["tesra-", "unit", "tesra-unit-",
                                                                                "id-v2:61"]
    assert [unit_id for unit_id, _ in PoExtractor(str(path)).extract()] == ids


# Two catalogues written from JSON files that share a text, joined by
# msgcat: one entry naming both keys, each by its marker.
SHARED = {"one": {"menu": {"save": "Save"}, "open": "Open"}, "two": {"dialog": {"save": "Save"}, "quit": "Quit"}}


@pytest.mark.parametrize("route", ["whole", "streamed", "async", "host"])
def test_an_entry_naming_two_units_fills_each(tmp_path, route):
    tool = shutil.which("msgcat")
    if tool is None:
        pytest.skip("msgcat is not installed")
    for name, keys in SHARED.items():
        (tmp_path / f"{name}.json").write_text(json.dumps(keys), encoding="utf-8")
        document = tesra.parse.json_i18n(str(tmp_path / f"{name}.json"), "en", "fr", progress=False)
        for unit in document.data.values():
            unit.target = unit.source + " (fr)"
        tesra.write.po(document, str(tmp_path / f"{name}.po"))
    joined = tmp_path / "joined.po"
    subprocess.run([tool, str(tmp_path / "one.po"), str(tmp_path / "two.po"), "-o", str(joined)], check=True)
    assert joined.read_text(encoding="utf-8").count('msgid "Save"') == 1
    ids = ["menu.save", "dialog.save", "open", "quit"]
    if route == "host":
        from tesra.parsers.po import PoExtractor

        units = list(PoExtractor(str(joined)).extract())
        assert [unit_id for unit_id, _ in units] == ids
        assert not any(comment.context.startswith("tesra_unit_id_v1:") for _, unit in units for comment in unit.comments)
        return
    for name, keys in SHARED.items():
        output = tmp_path / f"{name}.fr.json"
        if route == "async":
            import asyncio

            asyncio.run(regen.json_i18n_async(tesra.parse.po(str(joined), progress=False), str(tmp_path / f"{name}.json"),
                                              str(output), target_locale="fr"))
        else:
            document = tesra.stream.po(str(joined)) if route == "streamed" else tesra.parse.po(str(joined), progress=False)
            if route == "whole":
                assert list(document.data) == ids
            regen.json_i18n(document, str(tmp_path / f"{name}.json"), str(output), target_locale="fr")
        translated = json.loads(output.read_text(encoding="utf-8"))
        assert translated == {key: ({inner: text + " (fr)" for inner, text in value.items()}
                                    if isinstance(value, dict) else value + " (fr)") for key, value in keys.items()}
