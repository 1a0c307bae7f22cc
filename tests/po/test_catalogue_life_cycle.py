"""A catalogue's life cycle through gettext's tools and translate-toolkit's.

The library writes a catalogue, ``msgmerge`` merges it with a newer
template, ``msgattrib`` takes out what is left to review, a translator
reviews part of it and the library puts the work back; the catalogue also
crosses XLIFF both ways (``po2xliff``/``xliff2po``). At every step a
reviewed entry is active and a draft fuzzy, as gettext compiles them, and
plural entries keep every form. A tool that is not installed skips its
step and those after it.
"""

from __future__ import annotations

import asyncio
import re
import shutil
import subprocess

import polib
import pytest

import tesra
from tesra.data.structure import TranslationStatus
from tesra.parse.write import regen
from tests.po.catalogue_check import compiled_catalogue, msgfmt_check


TEMPLATE = """\
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"

#: src/menu.c:1
msgid "Open"
msgstr ""

#: src/menu.c:2
msgid "Close"
msgstr ""

#: src/files.c:3
#, c-format
msgid "%d file"
msgid_plural "%d files"
msgstr[0] ""
msgstr[1] ""

#: src/days.c:4
#, c-format
msgid "%d day"
msgid_plural "%d days"
msgstr[0] ""
msgstr[1] ""

#: src/menu.c:5
msgid "Quit"
msgstr ""
"""

TRANSLATED = """\
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: fr\\n"
"Plural-Forms: nplurals=2; plural=(n > 1);\\n"

msgid "Open"
msgstr "Ouvrir"

#, fuzzy
msgid "Close"
msgstr "Fermer ?"

#, c-format
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d fichier"
msgstr[1] "%d fichiers"

#, fuzzy, c-format
msgid "%d day"
msgid_plural "%d days"
msgstr[0] "%d jour"
msgstr[1] "%d jours"
"""

# What each entry is at every step: fuzzy or not, and its translation.
BEFORE_REVIEW = {
    "Open": (False, "Ouvrir"),
    "Close": (True, "Fermer ?"),
    "%d file": (False, ("%d fichier", "%d fichiers")),
    "%d day": (True, ("%d jour", "%d jours")),
}
AFTER_REVIEW = {**BEFORE_REVIEW, "Close": (False, "Fermer")}


def _tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def _run(*command):
    subprocess.run([_tool(command[0]), *map(str, command[1:])], check=True, capture_output=True)


def _document(tmp_path):
    """The library's translation: reviewed entries and drafts, singular and
    plural, read from a translator's catalogue."""
    translated = tmp_path / "translated.po"
    translated.write_text(TRANSLATED, encoding="utf-8")
    return tesra.parse.po(str(translated), progress=False)


def _states(path, tmp_path, checked=True):
    """Each entry's fuzzy flag and translation; checked by gettext's compiler,
    which must run with the active entries and leave the fuzzy ones out
    (``checked``: and accept the catalogue under ``msgfmt -c``)."""
    if checked:
        msgfmt_check(path)
    states = {}
    for entry in polib.pofile(str(path)):
        if entry.obsolete:
            continue
        text = tuple(entry.msgstr_plural[n] for n in sorted(entry.msgstr_plural)) if entry.msgid_plural \
            else entry.msgstr
        states[entry.msgid] = (entry.fuzzy, text)
    compiled = compiled_catalogue(path, tmp_path)
    if compiled is not None:
        for message, (fuzzy, text) in states.items():
            if message in ("%d file", "%d day"):
                assert compiled.ngettext(message, message + "s", 1) == (message if fuzzy or not text[0] else text[0])
            elif text:
                assert compiled.gettext(message) == (message if fuzzy else text)
    return states


def _written(tmp_path):
    catalogue = tmp_path / "fr.po"
    tesra.write.po(_document(tmp_path), str(catalogue))
    return catalogue


def _merged(tmp_path):
    template = tmp_path / "new.pot"
    template.write_text(TEMPLATE, encoding="utf-8")
    merged = tmp_path / "merged.po"
    _run("msgmerge", "--quiet", "--no-fuzzy-matching", _written(tmp_path), template, "-o", merged)
    return merged


def _to_review(tmp_path):
    todo = tmp_path / "todo.po"
    _run("msgattrib", "--only-fuzzy", _merged(tmp_path), "-o", todo)
    return todo


def _reviewed(tmp_path):
    """The translator reviews "Close" in the drafts and leaves "%d day" a
    draft; the library puts the work back into the merged catalogue."""
    todo = _to_review(tmp_path)
    work = tesra.parse.po(str(todo), progress=False)
    close = work.data["Close"]
    close.target, close.status = "Fermer", TranslationStatus.REVIEWED
    done = tmp_path / "done.po"
    regen.po(work, str(tmp_path / "merged.po"), str(done))
    return done


def _through_toolkit_xliff(tmp_path):
    middle, back = tmp_path / "tool.xlf", tmp_path / "back.po"
    _run("po2xliff", _reviewed(tmp_path), middle)
    tesra.write.po(tesra.parse.xliff(str(middle)), str(back))
    return back


def _through_library_xliff(tmp_path):
    middle, back = tmp_path / "library.xlf", tmp_path / "tool.po"
    tesra.write.xliff(tesra.parse.po(str(_reviewed(tmp_path)), progress=False), str(middle))
    _run("xliff2po", middle, back)
    return back


def _regenerated_from_toolkit_xliff(tmp_path):
    middle, out = tmp_path / "tool.xlf", tmp_path / "out.po"
    done = _reviewed(tmp_path)
    _run("po2xliff", done, middle)
    regen.po(tesra.parse.xliff(str(middle)), str(done), str(out))
    return out


STEPS = [
    pytest.param(_written, BEFORE_REVIEW, id="write.po"),
    pytest.param(_merged, {**BEFORE_REVIEW, "Quit": (False, "")}, id="msgmerge"),
    pytest.param(_to_review, {key: BEFORE_REVIEW[key] for key in ("Close", "%d day")}, id="msgattrib"),
    pytest.param(_reviewed, {**AFTER_REVIEW, "Quit": (False, "")}, id="regen.po"),
    pytest.param(_through_toolkit_xliff, {**AFTER_REVIEW, "Quit": (False, "")}, id="po2xliff-write.po"),
    pytest.param(_through_library_xliff, {**AFTER_REVIEW, "Quit": (False, "")}, id="write.xliff-xliff2po"),
    pytest.param(_regenerated_from_toolkit_xliff, {**AFTER_REVIEW, "Quit": (False, "")}, id="po2xliff-regen.po"),
]


@pytest.mark.parametrize("step,expected", STEPS)
def test_each_entry_keeps_its_review_state_through_the_cycle(tmp_path, step, expected):
    # xliff2po writes a header of its own, without the catalogue's
    # Plural-Forms, which ``msgfmt -c`` refuses beside any plural entry.
    assert _states(step(tmp_path), tmp_path, checked=step is not _through_library_xliff) == expected


# A reviewer's edits in a CAT tool on the library's XLIFF of the reviewed
# catalogue: each unit's approved and its target's state, the catalogue's
# flags the library keeps in the unit ("fuzzy" among them) left as they are.
# The draft plural is approved, a reviewed entry and a reviewed plural are
# sent back for review.
CAT_EDITS = {
    "%d day[0]": ("yes", "translated"), "%d day[1]": ("yes", "translated"),
    "Open": (None, "needs-review-translation"),
    "%d file[0]": ("no", "needs-review-translation"), "%d file[1]": ("no", "needs-review-translation"),
}
AFTER_CAT = {
    **AFTER_REVIEW, "Quit": (False, ""),
    "%d day": (False, ("%d jour", "%d jours")),
    "Open": (True, "Ouvrir"),
    "%d file": (True, ("%d fichier", "%d fichiers")),
}


def _cat_edited(tmp_path):
    """The library's XLIFF of the reviewed catalogue (the original of
    regen.xliff) and the same file after the reviewer's edits."""
    library, edited = tmp_path / "library.xlf", tmp_path / "cat.xlf"
    tesra.write.xliff(tesra.parse.po(str(_reviewed(tmp_path)), progress=False), str(library))
    text = library.read_text(encoding="utf-8")
    for unit_id, (approved, state) in CAT_EDITS.items():
        start = text.index(f'<trans-unit id="{unit_id}"')
        end = text.index("</trans-unit>", start)
        unit = re.sub(r' approved="[a-z]*"', "" if approved is None else f' approved="{approved}"',
                      text[start:end], count=1)
        unit = re.sub(r'<target state="[a-z-]*"', f'<target state="{state}"', unit, count=1)
        # The draft approved keeps its "fuzzy" flag in the library's data.
        assert ("fuzzy" in unit) is unit_id.startswith("%d day")
        text = text[:start] + unit + text[end:]
    edited.write_text(text, encoding="utf-8")
    return library, edited


def _read(path, route):
    return tesra.parse.xliff(str(path)) if route == "whole" else tesra.stream.xliff(str(path))


def _regen_xliff(route, document, original, out):
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(original), str(out)))
    else:
        regen.xliff(document, str(original), str(out))


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
def test_a_reviewers_edits_in_a_cat_tool_hold_through_every_regeneration(tmp_path, route):
    library, edited = _cat_edited(tmp_path)
    # The reviewer's file as the library and translate-toolkit read it.
    for_po = tmp_path / "edited.po"
    tesra.write.po(_read(edited, route), str(for_po))
    assert _states(for_po, tmp_path) == AFTER_CAT
    # Put back into the library's XLIFF before the review, read both ways.
    regenerated = tmp_path / "regenerated.xlf"
    _regen_xliff(route, _read(edited, "whole" if route == "async" else route), library, regenerated)
    if shutil.which("xliff2po"):
        through_toolkit = tmp_path / "toolkit.po"
        _run("xliff2po", regenerated, through_toolkit)
        assert _states(through_toolkit, tmp_path, checked=False) == AFTER_CAT
    # And into the catalogue, from the regenerated XLIFF: regen.po, write.po.
    done, out = tmp_path / "done.po", tmp_path / "out.po"
    regen.po(_read(regenerated, route), str(done), str(out))
    assert _states(out, tmp_path) == AFTER_CAT
    written = tmp_path / "written.po"
    tesra.write.po(_read(regenerated, route), str(written))
    assert _states(written, tmp_path) == AFTER_CAT
