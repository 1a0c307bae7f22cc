"""A catalogue whose id lines were moved, read by every route: the engine
splicing a whole document, the host splicing it record by record, a stream
from the catalogue's path and a program's generator of its entries each
hand every unit the entry the whole read's host chooses, unit by unit.

Each case is a shape where one route chose otherwise: an entry whose
context names another unit than its id line (the engine took it by its id
line alone); a record with codes whose id line names an entry of another
text read ahead (the stream compared its key and looked no further); an
entry a record took straight from the stream, asked for again through its
tokened message (the stream handed it out a second time)."""

from __future__ import annotations

import re

import pytest

import tesra
from tests.regen.routes import as_generator, by_every_route

ROUTES = ("whole", "whole-host", "streamed", "generator", "async")
HEADER = ('msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n')
DELETE = 'Delete <bpt id="1">&lt;b&gt;</bpt>all<ept id="1">&lt;/b&gt;</ept>'
OPEN_SD, OPEN_DS = ('Open <ph id="1">%s</ph> and <ph id="2">%d</ph>', 'Open <ph id="1">%d</ph> and <ph id="2">%s</ph>')
# As a catalogue of tokens writes them.
TOKENED, DELETED = "Open {TESRA_P1} and {TESRA_P2}", "Delete {TESRA_P1}all{TESRA_P2}"


def _id_line(unit_id):
    return f"#. tesra_unit_id_v1:{unit_id.encode().hex()}\n"


def _entry(message, translation, id_line=None, context=None):
    return ((_id_line(id_line) if id_line else "") + (f'msgctxt "{context}"\n' if context else "")
            + f'msgid "{message}"\nmsgstr "{translation}"\n\n')


# name -> (the original's sources, the catalogue's entries, what each unit is written with; None: left)
CASES = {
    # Twins translated apart, each id line naming the unit two on: the
    # context of the second twin's entry names it, not its id line's unit.
    "context-names-another-unit-than-the-id-line": (
        ["Plain words", "Copy here", "Copy here"],
        [("Plain words", "T0", "u2", None), ("Copy here", "T1", "u0", None), ("Copy here", "T2", "u1", "u2")],
        {"u0": "T0", "u1": "T1", "u2": "T2"}),
    # Id lines moved and most removed: the last unit's id line names an
    # entry of another text that an earlier record took by its text, and
    # the entry whose context names that unit is its own.
    "id-line-of-a-record-with-codes-names-another-text": (
        [OPEN_SD, OPEN_DS, DELETE, "  ", DELETE, 'Other words <ph id="1">%s</ph>', "Save file now", DELETE],
        [(TOKENED, "T0 {TESRA_P1} {TESRA_P2}", None, None), (TOKENED, "", None, "u1"),
         (DELETED, "T2 {TESRA_P1} {TESRA_P2}", "u3", None), ("  ", "", None, None),
         (DELETED, "T4 {TESRA_P1} {TESRA_P2}", None, "u4"), ("Other words {TESRA_P1}", "T5 {TESRA_P1}", None, None),
         ("Save file now", "T6", "u7", None), (DELETED, "T7 {TESRA_P1} {TESRA_P2}", None, "u7")],
        {"u0": "T0", "u1": None, "u2": "T2", "u3": None, "u4": "T4", "u5": "T5", "u6": "T6", "u7": "T7"}),
    # The first unit takes its entry by its id line straight from the
    # stream; the second, whose own entry is gone, must not be handed that
    # entry again by its tokened message.
    "entry-taken-by-its-id-is-not-handed-out-again": (
        ["Open %s and %d", OPEN_DS, "Open %s and %d", DELETE, " ", "Copy here"],
        [(TOKENED, "", "u0", None), (TOKENED, "", "u2", "u2"), (DELETED, "", "u3", None), (" ", " ", "u4", None),
         ("Copy here", "T5", "u5", None)],
        {"u0": None, "u1": None, "u2": None, "u3": None, "u4": "", "u5": "T5"}),
}


def _read(catalogue):
    def read(route):
        if route == "streamed":
            return tesra.stream.po(str(catalogue))
        whole = tesra.parse.po(str(catalogue), progress=False)
        if route == "generator":
            return as_generator(whole, tesra.stream.po(str(catalogue)).items, extensions=dict(whole.extensions))
        return whole
    return read


def _targets(written):
    """Each unit's target as written (its text, codes dropped), None where it has none."""
    units = re.findall(r'<trans-unit id="(u\d+)"[^>]*>(.*?)</trans-unit>', written.decode("utf-8"), flags=re.S)
    found = {}
    for unit_id, body in units:
        target = re.search(r"<target[^>]*>(.*?)</target>", body, flags=re.S)
        found[unit_id] = None if target is None else re.sub(r"<(ph|bpt|ept)\b.*?</\1>", "", target.group(1)).strip()
    return found


@pytest.mark.parametrize("case", list(CASES))
def test_every_route_hands_each_unit_the_entry_the_whole_read_chooses(tmp_path, case):
    sources, entries, expected = CASES[case]
    original = tmp_path / "original.xlf"
    original.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
        'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n<file original="f" source-language="en" '
        'target-language="fr" datatype="plaintext"><body>\n'
        + "".join(f'<trans-unit id="u{number}"><source>{source}</source></trans-unit>\n'
                  for number, source in enumerate(sources))
        + "</body></file></xliff>\n", encoding="utf-8")
    catalogue = tmp_path / "catalogue.po"
    catalogue.write_text(HEADER + "".join(_entry(*entry) for entry in entries), encoding="utf-8")
    (tmp_path / "out").mkdir()
    done = by_every_route("xliff", _read(catalogue), original, tmp_path / "out", routes=ROUTES)
    assert _targets(done["whole"][0]) == expected, done["whole"][1]
    for route in ROUTES[1:]:
        assert _targets(done[route][0]) == expected, route
        assert done[route] == done["whole"], route
