"""A catalogue entry finds its translation whatever ids another tool gave it.

``po2xliff`` numbers its units, ``po2tmx`` writes no ``tuid``, ``po2csv``
keeps a location column, and the library's XLIFF of a streamed catalogue
names its units ``po-0``, ``po-1``, ...: none of these ids names an entry
of the catalogue, so each entry finds the translation of its context and
message, and a translation that carries no context (another tool's) by its
message alone. Each runs whole, streamed and asynchronously, and the
catalogue written passes ``msgfmt -c``.
"""

from __future__ import annotations

import asyncio
import logging
import shutil
import subprocess

import pytest

import tesra
from tesra.parse.write import regen
from tests.po.catalogue_check import compiled_catalogue, msgfmt_check

HEADER = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n')
# (entry lines before msgstr, its translations by form)
ENTRIES = [
    ('#: src/a.c:1\nmsgid "Save"', ["Enregistrer"]),
    ('msgctxt "menu"\nmsgid "Open"', ["Ouvrir"]),
    # one text in two contexts: each its own translation, in the order the tool kept them
    ('msgctxt "window"\nmsgid "Close"', ["Fermer la fenêtre"]),
    ('msgctxt "tab"\nmsgid "Close"', ["Fermer l'onglet"]),
    ('#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"', ["%d fichier", "%d fichiers"]),
    ('msgid "Quit"', ["Quitter"]),
]


def _catalogue(translated: bool) -> str:
    blocks = [HEADER]
    for lines, forms in ENTRIES:
        if len(forms) == 1:
            blocks.append(f'{lines}\nmsgstr "{forms[0] if translated else ""}"\n')
        else:
            blocks.append(lines + "".join(f'\nmsgstr[{n}] "{form if translated else ""}"'
                                          for n, form in enumerate(forms)) + "\n")
    return "\n".join(blocks)


def _tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def _converted(tool, translated, tmp_path, suffix, *options):
    """The translated catalogue as ``tool`` converts it."""
    out = tmp_path / f"tool{suffix}"
    subprocess.run([_tool(tool), *options, str(translated), str(out)], check=True, capture_output=True)
    return str(out)


def _po2xliff(translated, tmp_path, streamed):
    return (tesra.stream.file if streamed else tesra.parse.file)(_converted("po2xliff", translated, tmp_path, ".xlf"))


def _po2tmx(translated, tmp_path, streamed):
    out = _converted("po2tmx", translated, tmp_path, ".tmx", "-l", "fr")
    return (tesra.stream.tmx if streamed else tesra.parse.tmx)(out, "en", "fr")


def _po2csv(translated, tmp_path, streamed):
    return (tesra.stream.file if streamed else tesra.parse.file)(_converted("po2csv", translated, tmp_path, ".csv"))


def _own_xliff_of_a_stream(translated, tmp_path, streamed):
    out = tmp_path / "own.xlf"
    tesra.write.xliff(tesra.stream.file(str(translated)), str(out))
    assert 'id="po-0"' in out.read_text(encoding="utf-8")
    return (tesra.stream.file if streamed else tesra.parse.file)(str(out))


# (reader of the tool's file, whether the tool keeps a plural's further forms)
TOOLS = {"po2xliff": (_po2xliff, True), "po2tmx": (_po2tmx, False), "po2csv": (_po2csv, False),
         "own-xliff-of-a-stream": (_own_xliff_of_a_stream, True)}


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("tool", list(TOOLS))
def test_an_entry_finds_the_translation_another_tool_numbered(tmp_path, caplog, tool, route):
    original, translated, output = tmp_path / "fr.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_catalogue(False), encoding="utf-8")
    translated.write_text(_catalogue(True), encoding="utf-8")
    read, keeps_plural = TOOLS[tool]
    document = read(translated, tmp_path, route == "streamed")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.po_async(document, str(original), str(output)))
        else:
            regen.po(document, str(original), str(output))
    written = output.read_text(encoding="utf-8")
    if keeps_plural:
        assert written == _catalogue(True)
        assert not caplog.records
    else:
        # the tool kept a plural's first form alone: the entry is left whole
        # (a form left empty beside a translated one fails gettext's check), and told
        assert written == _catalogue(True).replace('msgstr[0] "%d fichier"\nmsgstr[1] "%d fichiers"',
                                                   'msgstr[0] ""\nmsgstr[1] ""')
        assert [record.getMessage().split(":")[0] for record in caplog.records] == [repr(str(original))]
    msgfmt_check(output)
    compiled = compiled_catalogue(output, tmp_path)
    if compiled is not None:
        assert compiled.pgettext("tab", "Close") == "Fermer l'onglet"
        assert compiled.pgettext("menu", "Open") == "Ouvrir" and compiled.gettext("Save") == "Enregistrer"


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_translation_with_a_context_never_fills_another_context(tmp_path, streamed):
    """A translation read from a catalogue carries its context: an entry of
    another context, or of none, is left as it is rather than take it."""
    original, output = tmp_path / "fr.po", tmp_path / "out.po"
    original.write_text(HEADER + '\nmsgctxt "tab"\nmsgid "Close"\nmsgstr ""\n\nmsgid "Close"\nmsgstr ""\n',
                        encoding="utf-8")
    other = tmp_path / "other.po"
    other.write_text(HEADER + '\nmsgctxt "window"\nmsgid "Close"\nmsgstr "Fermer la fenêtre"\n', encoding="utf-8")
    document = (tesra.stream.file if streamed else tesra.parse.file)(str(other))
    regen.po(document, str(original), str(output))
    assert output.read_text(encoding="utf-8") == original.read_text(encoding="utf-8")
