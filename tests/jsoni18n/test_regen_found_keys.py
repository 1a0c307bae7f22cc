"""A JSON original regenerated from a catalogue another tool wrote of it.

``json2po`` names each key by a location (``#: .a.save``, ``#: .list[0]``)
and gives its entries ids of their own (the ``msgid``, a context's number),
none of them a key of the original. Each key finds the translation its
location names, else one of its text; two translations of one text that
differ, or none at all, leave the key as it was, told in the warning. The
output is compared, parsed and in member order, with the original whose
strings were translated as expected; whole, streamed and async agree.
"""

from __future__ import annotations

import asyncio
import json
import logging
import shutil
import subprocess

import polib
import pytest

import tesra
from tesra import _tesra_native as native
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.parse.write import regen
from tesra.parsers.po import PoExtractor

# Nested members, an array (with an object in it), keys holding a dot, a
# space, quoting marks and nothing; one text under two keys. (The tool
# takes strings alone.)
ORIGINAL = {
    "a": {"save": "Save", "open": "Open"},
    "list": ["One", "Two", {"x": "Three"}],
    "k.dot": "Dotted",
    "x": {"y.z": {"w": "Deep"}},
    "sp ace": "Space",
    'q"u%o+te#': "Quote",
    "br[0]": "Bracket",
    "e": {"": "Empty key"},
    "b": {"save": "Save"},
    "gone": "Missing",
}


def _tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def _translated(text):
    return f"«{text}»"


def _expected(value, left=()):
    if isinstance(value, dict):
        return {key: _expected(item, left) for key, item in value.items()}
    if isinstance(value, list):
        return [_expected(item, left) for item in value]
    if isinstance(value, str) and value not in left:
        return _translated(value)
    return value


def _of_message(entry):
    return _translated(entry.msgid)


def _catalogue(tmp_path, *options, translate=_of_message, locations=True, keys=ORIGINAL):
    """The original as ``json2po`` writes it, translated (an entry
    ``translate`` gives None stays untranslated), without the entry of
    "Missing"."""
    original = tmp_path / "en.json"
    original.write_text(json.dumps(keys, ensure_ascii=False, indent=1), encoding="utf-8")
    template = tmp_path / "en.pot"
    subprocess.run([_tool("json2po"), *options, "-i", str(original), "-o", str(template)],
                   check=True, capture_output=True)
    catalogue = polib.pofile(str(template))
    assert len(catalogue) > 1, "json2po wrote no catalogue"
    catalogue.metadata["Language"] = "de"
    for entry in list(catalogue):
        if entry.msgid == "Missing":
            catalogue.remove(entry)
            continue
        entry.msgstr = translate(entry) or ""
        if not locations:
            entry.occurrences = []
    path = tmp_path / "de.po"
    catalogue.save(str(path))
    return original, path


def _regenerated(document, original, output, route, caplog):
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.json_i18n_async(document, str(original), str(output)))
        else:
            regen.json_i18n(document, str(original), str(output))
    return json.loads(output.read_text(encoding="utf-8"))


def _warned(caplog):
    return [record.getMessage() for record in caplog.records if record.name == "tesra"]


ROUTES = pytest.mark.parametrize("route", ["whole", "streamed", "async"])


def _read(path, route):
    return (tesra.stream.po if route == "streamed" else tesra.parse.po)(str(path))


def _same(got, expected):
    assert json.dumps(got, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False)


@ROUTES
@pytest.mark.parametrize("options", [(), ("--duplicates=merge",)], ids=["context", "merged"])
def test_each_key_takes_the_translation_its_location_names(tmp_path, caplog, route, options):
    """The tool's entries of one text are kept apart by a context (or merged
    into one entry of two locations); a key holding a dot, an array's item
    and a quoted key each find their own."""
    original, catalogue = _catalogue(tmp_path, *options)
    got = _regenerated(_read(catalogue, route), original, tmp_path / "out.json", route, caplog)
    _same(got, _expected(ORIGINAL, left={"Missing"}))
    [warning] = _warned(caplog)
    assert "1 unit(s)" in warning and "'gone'" in warning


@ROUTES
@pytest.mark.parametrize("other", ["b", "b c%"], ids=["plain", "quoted"])
def test_a_location_wins_over_the_text(tmp_path, caplog, route, other):
    """The two keys of "Save" take each its own translation by location, one
    the tool quotes (``.b+c%25.save``) as well."""
    def translate(entry):
        return "Speichern B" if entry.msgctxt == f".{other}.save" else _translated(entry.msgid)

    keys = {name: value for name, value in ORIGINAL.items() if name != "b"} | {other: {"save": "Save"}}
    original, catalogue = _catalogue(tmp_path, translate=translate, keys=keys)
    got = _regenerated(_read(catalogue, route), original, tmp_path / "out.json", route, caplog)
    expected = _expected(keys, left={"Missing"})
    expected[other]["save"] = "Speichern B"
    _same(got, expected)


# Two keys of each shape under one location: ``.a.b.c`` of two texts,
# ``.s.t.u`` of one (the tool writes a single entry of it).
SHARED = {"a": {"b.c": "X"}, "a.b": {"c": "Y"}, "s": {"t.u": "Same"}, "s.t": {"u": "Same"}, "k": "Kept"}


@ROUTES
@pytest.mark.parametrize(("translated", "left"), [
    ({"X", "Y", "Same", "Kept"}, []),
    ({"X", "Same", "Kept"}, ["a.b.c#2"]),
    ({"Y", "Same"}, ["a.b.c", "k"]),
], ids=["all", "first-of-two", "second-of-two"])
def test_keys_of_one_location_are_told_apart_by_their_text(tmp_path, caplog, route, translated, left):
    """Where a location names two keys, an entry is the key's whose text is
    its ``msgid``: one entry translated fills its key only. Two keys of one
    location and one text need no telling apart: the one entry fits both and
    both take it. A key left is named as the reader names it."""
    original, catalogue = _catalogue(
        tmp_path, translate=lambda entry: _translated(entry.msgid) if entry.msgid in translated else None,
        keys=SHARED)
    got = _regenerated(_read(catalogue, route), original, tmp_path / "out.json", route, caplog)
    _same(got, _expected(SHARED, left={"X", "Y", "Kept", "Same"} - translated))
    warned = _warned(caplog)
    if not left:
        assert not warned
        return
    [warning] = warned
    assert f"{len(left)} unit(s)" in warning
    assert warning.endswith("(first ids: " + ", ".join(f"'{name}'" for name in left) + ")")


@ROUTES
def test_the_second_key_of_a_shared_location_takes_the_entry_of_its_location_and_text(tmp_path, caplog, route):
    """Each text of a location two keys share stands elsewhere too, translated
    otherwise there: neither its location nor its text alone tells a key's
    entry, the two together do, for the second key as for the first."""
    keys = {"a": {"b.c": "X"}, "a.b": {"c": "Y"}, "x": "X", "y": "Y"}

    def translate(entry):
        shared = any(place == ".a.b.c" for place, _ in entry.occurrences)
        return f"{entry.msgid} {'geteilt' if shared else 'eigen'}"

    original, catalogue = _catalogue(tmp_path, translate=translate, keys=keys)
    got = _regenerated(_read(catalogue, route), original, tmp_path / "out.json", route, caplog)
    _same(got, {"a": {"b.c": "X geteilt"}, "a.b": {"c": "Y geteilt"}, "x": "X eigen", "y": "Y eigen"})
    assert not _warned(caplog)


@ROUTES
def test_keys_of_one_location_and_text_whose_entries_differ_are_left(tmp_path, caplog, route):
    """Two entries of one location and one text that say different things
    fit both keys alike: neither is written, both are named."""
    keys = {"s": {"t.u": "Same"}, "s.t": {"u": "Same"}}
    original = tmp_path / "en.json"
    original.write_text(json.dumps(keys), encoding="utf-8")
    units = {f"po-{number}": Data("Same", targets={"de": TargetData(text)}, extensions={"references": ".s.t.u"})
             for number, text in ((1, "Gleich"), (2, "Dasselbe"))}
    document = BaseStructure("en", "de", units)
    if route == "streamed":
        document = StreamingStructure(source_locale="en", target_locale="de", items=iter(units.items()))
    got = _regenerated(document, original, tmp_path / "out.json", route, caplog)
    _same(got, keys)
    [warning] = _warned(caplog)
    assert "2 unit(s)" in warning and warning.endswith("'s.t.u', 's.t.u#2')")


@ROUTES
@pytest.mark.parametrize("differ", [False, True], ids=["one-text", "two-texts"])
def test_without_locations_a_member_is_found_by_its_text(tmp_path, caplog, route, differ):
    """Every member of one text takes it; two translations of it that differ
    leave both members, counted in the warning. An array's strings are no
    units of the original: no text finds them."""
    def translate(entry):
        if differ and entry.msgctxt == ".b.save":
            return "Sichern"
        return _translated(entry.msgid)

    original, catalogue = _catalogue(tmp_path, translate=translate, locations=False)
    got = _regenerated(_read(catalogue, route), original, tmp_path / "out.json", route, caplog)
    left = {"Missing", "One", "Two", "Three"} | ({"Save"} if differ else set())
    _same(got, _expected(ORIGINAL, left=left))
    [warning] = _warned(caplog)
    assert f"{4 if differ else 2} unit(s)" in warning


@ROUTES
def test_a_unit_its_key_took_by_id_is_not_found_by_text(tmp_path, caplog, route):
    """A translation whose id names a key fills that key only: another key of
    its text takes the one translation no key named."""
    original = tmp_path / "en.json"
    original.write_text('{"a": "Save", "b": "Save", "c": "Open"}', encoding="utf-8")
    units = {
        "a": Data("Save", targets={"de": TargetData("Speichern")}),
        "po-7": Data("Save", targets={"de": TargetData("Sichern")}),
        "c": Data("Open", targets={"de": TargetData("Öffnen")}),
    }
    document = BaseStructure("en", "de", units)
    if route == "streamed":
        document = StreamingStructure(source_locale="en", target_locale="de", items=iter(units.items()))
    got = _regenerated(document, original, tmp_path / "out.json", route, caplog)
    assert got == {"a": "Speichern", "b": "Sichern", "c": "Öffnen"}
    assert not _warned(caplog)


def test_both_readers_keep_the_locations(tmp_path):
    _, catalogue = _catalogue(tmp_path)
    host = PoExtractor(str(catalogue)).extract(runtime_placeholders=False, inline_placeholders=False)
    reader = native.PoReader(str(catalogue))
    engine = []
    while batch := reader.read_batch(64):
        engine.extend(batch)
    for units in (host, engine, list(tesra.stream.po(str(catalogue)).items)):
        references = {data.source: data.extensions.get("references") for _, data in units}
        assert references["Dotted"] == ".k.dot" and references["Two"] == ".list[1]"
        assert references["Quote"] == ".q%22u%25o%2Bte%23"


@ROUTES
def test_an_unpaired_surrogate_of_the_original_is_kept(tmp_path, caplog, route):
    """A string the original escapes as half a surrogate pair is looked for
    by its text like any other (the spooled index holds no such text) and
    is kept as written."""
    original = tmp_path / "en.json"
    original.write_text('{"a": "\\ud800x", "b": "Open"}', encoding="utf-8")
    units = {"po-1": Data("Open", targets={"de": TargetData("Auf")})}
    document = BaseStructure("en", "de", units)
    if route == "streamed":
        document = StreamingStructure(source_locale="en", target_locale="de", items=iter(units.items()))
    _regenerated(document, original, tmp_path / "out.json", route, caplog)
    assert (tmp_path / "out.json").read_text(encoding="utf-8") == '{\n  "a": "\\ud800x",\n  "b": "Auf"\n}\n'


@ROUTES
def test_a_key_whose_translation_holds_a_token_of_nothing_is_left_and_named(tmp_path, caplog, route):
    """A stray token is never written as text: its key is left and named as
    the one it is, an array's item too, and not as a key without a translation."""
    stray = {"Two", "Dotted", "Quote"}

    def translate(entry):
        return _translated(entry.msgid) + (" {TESRA_P1}" if entry.msgid in stray else "")

    original, catalogue = _catalogue(tmp_path, translate=translate)
    got = _regenerated(_read(catalogue, route), original, tmp_path / "out.json", route, caplog)
    _same(got, _expected(ORIGINAL, left={"Missing", *stray}))
    untranslated, untraced = _warned(caplog)
    assert "1 unit(s)" in untranslated and "'gone'" in untranslated
    assert "3 unit(s)" in untraced and "holds a code its source lacks" in untraced
    assert all(name in untraced for name in ("'list[1]'", "'k.dot'", "'q\"u%o+te#'")), untraced
