"""What a read document leaves to the cyclic collector.

The engine keeps small mappings and a unit's one comment as tuples (compact
forms). One that holds only texts can never be part of a reference cycle,
so it is built untracked, by the interpreter's own rule for tuples: every
collection, the one at exit included, then skips it. One that holds records
stays tracked, or a cycle through them could never be collected."""

from __future__ import annotations

import gc
import weakref

import pytest

import tesra.parse
import tesra.write
from tesra import _tesra_native as native
from tesra.core.records import stored


def may_be_tracked(item: object) -> bool:
    """The interpreter's test of whether a tuple item keeps its tuple tracked."""
    return gc.is_tracked(item) if type(item) is tuple else type(item).__flags__ & (1 << 14) != 0


def slot_tuples(record: object, seen: set[int]):
    """Every tuple held in the slots of ``record`` and the records below it,
    as the slots hold them (no lazy field made, no form expanded)."""
    if id(record) in seen:
        return
    seen.add(id(record))
    readers = getattr(type(record), "_tesra_slot_readers_", None)
    if readers is None:
        return
    for read in readers.values():
        try:
            value = read(record)
        except AttributeError:
            continue
        yield from _values(value, seen)


def _values(value: object, seen: set[int]):
    if type(value) is tuple:
        yield value
        for item in value:
            yield from _values(item, seen)
    elif type(value) is list:
        for item in value:
            yield from _values(item, seen)
    elif type(value) is dict:
        for item in value.values():
            yield from _values(item, seen)
    else:
        yield from slot_tuples(value, seen)


def check_forms(document) -> tuple[int, int]:
    """Asserts each form is tracked exactly when the rule keeps it; gives
    how many are untracked and how many tracked."""
    seen: set[int] = set()
    untracked = tracked = 0
    for unit in document.data.values():
        for form in slot_tuples(unit, seen):
            keeps = any(may_be_tracked(item) for item in form)
            assert gc.is_tracked(form) is keeps, form
            untracked += not keeps
            tracked += keeps
    return untracked, tracked


PO = r'''msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

#. A comment for translators
#: src/main.c:10
#, c-format
msgctxt "menu"
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

# translator's note
#: src/main.c:20 src/other.c:3
msgid "Open <b>settings</b>"
msgstr "Einstellungen <b>öffnen</b>"

msgid "Plain"
msgstr "Schlicht"
'''


def read_tmx(tmp_path, tool_shaped):
    path = tmp_path / "tool.tmx"
    path.write_text(tool_shaped.tmx_text(30), encoding="utf-8")
    return tesra.parse.file(str(path))


def read_xliff(tmp_path, tool_shaped):
    path = tmp_path / "tool.xlf"
    path.write_text(tool_shaped.xliff_text(30), encoding="utf-8")
    return tesra.parse.file(str(path))


def read_po(tmp_path, tool_shaped):
    path = tmp_path / "de.po"
    path.write_text(PO, encoding="utf-8")
    return tesra.parse.file(str(path))


def read_text_format(tmp_path, tool_shaped):
    path = tmp_path / "doc.tesra"
    tesra.write.tesra(read_tmx(tmp_path, tool_shaped), str(path))
    return tesra.parse.tesra(str(path))


@pytest.mark.parametrize("read", [read_tmx, read_xliff, read_po, read_text_format])
def test_a_read_leaves_text_forms_untracked_and_record_forms_tracked(tmp_path, tool_shaped, read):
    document = read(tmp_path, tool_shaped)
    untracked, tracked = check_forms(document)
    assert untracked > 0  # the read made forms of texts: the check above saw them
    # The forms still read as the values they stand for, and take changes.
    unit = next(iter(document.data.values()))
    before = dict(stored(unit, "extensions", {}))
    unit.extensions["added"] = ["a list"]
    assert unit.extensions == {**before, "added": ["a list"]}
    assert gc.is_tracked(unit.extensions)


class Marker:
    """A weakly referable end of a test cycle."""


def test_a_cycle_through_forms_is_collected(model):
    # Forms of texts (extensions, meta extensions, the comment) untracked;
    # the targets form holds records, so a cycle through it must be found.
    unit = model.Data(
        "s",
        targets={"de": model.TargetData("t", extensions={"a": "1"})},
        meta=model.Meta(extensions={"change_id": "x"}),
        extensions={"unit_id": "u1"},
        comments=[model.Comment("n", "2024", model.Origin(creator_id="me"))],
    )
    built = native._roundtrip_data(unit)
    readers = type(built)._tesra_slot_readers_
    targets, extensions, comments = (readers[n](built) for n in ("targets", "extensions", "comments"))
    assert all(type(form) is tuple for form in (targets, extensions, comments))
    assert gc.is_tracked(targets)
    assert not gc.is_tracked(extensions) and not gc.is_tracked(extensions[0])
    assert not gc.is_tracked(comments)
    assert not gc.is_tracked(type(built.meta)._tesra_slot_readers_["extensions"](built.meta))
    # unit -> targets form -> target -> its extensions -> marker -> unit,
    # the form left as it is (stored() reads it without expanding it).
    marker = Marker()
    marker.unit = built
    stored(built, "targets")["de"].extensions["back"] = marker
    assert type(readers["targets"](built)) is tuple
    gone = weakref.ref(marker)
    del built, marker, targets
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("comment, compact", [
    ({"context": "a"}, True),
    ({"context": "a", "extensions": {"po_comment_kind": "extracted"}}, True),
    ({"context": "a", "timestamp": "t", "origin": ("sys", "p", "me"), "extensions": {"k": "v", "j": "w"}}, True),
    ({"context": "a", "origin": (None, None, "me"), "extensions": {"k": "v"}}, True),
    ({"context": "a", "extensions": {str(i): "v" for i in range(9)}}, False),
    ({"context": "a", "context_key": "k", "extensions": {"k": "v"}}, False),
    ({"context": "a", "origin": ("sys", None, "me", {"o": "1"})}, False),
])
def test_one_comment_is_kept_as_a_form_of_texts(model, comment, compact):
    # A unit's one comment, its few extensions included, costs the
    # collector nothing until it is read; each reader sees the comment.
    made = model.Comment(**{k: model.Origin(*v) if k == "origin" else v for k, v in comment.items()})
    built = native._roundtrip_data(model.Data("s", comments=[made]))
    form = type(built)._tesra_slot_readers_["comments"](built)
    assert (type(form) is tuple) is compact
    assert not compact or not gc.is_tracked(form)
    assert native._roundtrip_data(built) == built  # the engine reads the form
    assert stored(built, "comments") == [made] and repr(built.comments) == repr([made])
