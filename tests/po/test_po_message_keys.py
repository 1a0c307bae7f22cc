"""Every catalogue the package writes keeps one message per (msgctxt, msgid),
as compilers demand: a message whose key is taken gets its unit id as its
context, both translations survive, and the catalogue reads back under the
same unit ids on both readers."""

from __future__ import annotations

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import BaseStructure, Comment, Data, Plural
from tesra.exporters.po import export_po
from tesra.parse import write
from tesra.parsers.po import PoExtractor

from .catalogue_check import msgfmt_check
from .test_po_readers_agree import host_units, native_units

# (unit id, source, translation): three messages share a msgid, one has the
# header's empty msgid.
SINGULAR = [("open-1", "Open", "Öffnen"), ("open-2", "Open", "Aufmachen"), ("Open", "Open", "Offen"),
            ("blank", "", "leer"), ("save", "Save", "Sichern")]


def plural(source, target, variant, index):
    return Data(source=source, target=target, plural=Plural(variant=variant, extensions={"gettext_index": index}))


def document():
    data = {uid: Data(source=source, target=target) for uid, source, target in SINGULAR}
    for base in ("f", "g"):
        data[base] = plural("file", f"{base} Datei", "files", "0")
        data[f"{base}[1]"] = plural("files", f"{base} Dateien", "files", "1")
    return BaseStructure(
        "en", "de", data, ("de",),
        extensions={"po_metadata_json": '{"Plural-Forms": "nplurals=2; plural=(n != 1);"}'},
    )


EXPECTED = [(uid, source, target) for uid, source, target in SINGULAR] + [
    (uid, source, f"{uid[0]} {word}")
    for uid, source, word in (("f", "file", "Datei"), ("f[1]", "files", "Dateien"),
                              ("g", "file", "Datei"), ("g[1]", "files", "Dateien"))
]


WRITERS = pytest.mark.parametrize(
    "export",
    [
        lambda doc, path: export_po(doc, path),
        lambda doc, path: write.po(doc, str(path)),
        lambda doc, path: native.export_base_po(doc, str(path)),
    ],
    ids=["host", "write.po", "native"],
)


@WRITERS
def test_writers_keep_every_message(tmp_path, export):
    out = tmp_path / "out.po"
    export(document(), out)
    msgfmt_check(out)
    text = out.read_text(encoding="utf-8")
    assert 'msgctxt "open-2"\nmsgid "Open"\nmsgstr "Aufmachen"' in text
    assert 'msgctxt "blank"\nmsgid ""\nmsgstr "leer"' in text
    assert 'msgctxt "g"\nmsgid "file"\nmsgid_plural "files"' in text
    assert host_units(out) == native_units(out) == EXPECTED


@WRITERS
def test_writers_fill_missing_plural_forms(tmp_path, export):
    """Compilers take forms in index order only: a form the document lacks is
    written empty."""
    doc = BaseStructure(
        "en", "de", {"f": plural("file", "Datei", "files", "0"), "f[2]": plural("files", "Dateien", "files", "2")},
        ("de",), extensions={"po_metadata_json": '{"Plural-Forms": "nplurals=3; plural=(n==1 ? 0 : n==2 ? 1 : 2);"}'},
    )
    out = tmp_path / "out.po"
    export(doc, out)
    msgfmt_check(out)
    assert 'msgstr[0] "Datei"\nmsgstr[1] ""\nmsgstr[2] "Dateien"\n' in out.read_text(encoding="utf-8")
    assert host_units(out) == native_units(out) == [
        ("f", "file", "Datei"), ("f[1]", "files", None), ("f[2]", "files", "Dateien")]


@WRITERS
def test_writers_keep_line_ends_out_of_comment_lines(tmp_path, export):
    """A CR (alone or before LF) in a comment, flag or reference would end its
    line in the written file: comments break into lines there, flags and
    references are separated there."""
    kind = {"po_comment_kind": "translator"}
    doc = BaseStructure(
        "en", "de",
        {"a": Data(source="a", target="x", comments=[Comment(context="one\rtwo\r\nthree", extensions=kind)],
                   extensions={"flags": "c-format, we\nird", "references": "a.c:1, x\ry.c"})},
        ("de",), extensions={"po_header_translator_comments": "h1\rh2", "po_header_flags": "fuzzy\rx"},
    )
    out = tmp_path / "out.po"
    export(doc, out)
    msgfmt_check(out)
    for unit in (dict(PoExtractor(str(out)).extract())["a"], native.materialize_po(str(out)).data["a"]):
        assert [c.context for c in unit.comments] == ["one", "two", "three"]
        assert (unit.extensions["flags"], unit.extensions["references"]) == ("c-format, we, ird", "a.c:1, x, y.c")


TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t"
 adminlang="en" srclang="en" datatype="text">HEADER</header><body>
UNITS</body></tmx>
"""
TMX_UNIT = '<tu tuid="{0}"><tuv xml:lang="en"><seg>{1}</seg></tuv><tuv xml:lang="de"><seg>{2}</seg></tuv></tu>\n'

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">
<file original="x" datatype="plaintext" source-language="en" target-language="de"><header>HEADER</header><body>
UNITS</body></file></xliff>
"""
XLIFF_UNIT = '<trans-unit id="{0}"><source>{1}</source><target>{2}</target></trans-unit>\n'


CONVERSIONS = pytest.mark.parametrize(
    ("name", "template", "unit", "prop"),
    [("tmx", TMX, TMX_UNIT, "type"), ("xliff", XLIFF, XLIFF_UNIT, "prop-type")],
)


def interchange_file(tmp_path, name, template, unit, units, header=""):
    source = tmp_path / f"in.{name}"
    text = template.replace("HEADER", header).replace("UNITS", "".join(unit.format(*u) for u in units))
    source.write_text(text, encoding="utf-8")
    return source


@CONVERSIONS
def test_conversions_keep_every_message(tmp_path, name, template, unit, prop):
    units = [("u1", "Open", "Öffnen"), ("u2", "Open", "Aufmachen"), ("u3", "Open", "Offen"),
             ("blank", "", "leer"), ("save", "Save", "Sichern")]
    source = interchange_file(tmp_path, name, template, unit, units)
    out = tmp_path / "out.po"
    assert native.convert_interchange(str(source), str(out), name, "po", "en", "de") == len(units)
    msgfmt_check(out)
    # The entries that needed a context read back under their unit ids; the
    # others under their msgid, as every converted entry does.
    assert host_units(out) == native_units(out) == [("Open", "Open", "Öffnen")] + units[1:4] + [
        ("Save", "Save", "Sichern")]


@CONVERSIONS
def test_conversion_refuses_a_header_without_plural_forms(tmp_path, name, template, unit, prop):
    header = f'<prop {prop}="x-po-metadata-json">{{"Plural-Forms": "nplurals=0; plural=0;"}}</prop>'
    source = interchange_file(tmp_path, name, template, unit, [("a", "a", "b")], header)
    with pytest.raises(ValueError, match="declares nplurals=0"):
        native.convert_interchange(str(source), str(tmp_path / "out.po"), name, "po")


@CONVERSIONS
def test_conversions_keep_every_message_past_the_keys_memory(tmp_path, name, template, unit, prop):
    """Enough units that both the unit ids and the message keys leave memory
    for their disk tables, with ids and msgids repeated throughout."""
    count = 20000
    units = [(f"id{i % 15000}", f"text {i % 9000}", f"Text {i}") for i in range(count)]
    source = interchange_file(tmp_path, name, template, unit, units)
    out = tmp_path / "out.po"
    assert native.convert_interchange(str(source), str(out), name, "po", "en", "de") == count
    msgfmt_check(out)
    read = native_units(out)
    assert len({uid for uid, _, _ in read}) == count
    assert sorted(target for _, _, target in read) == sorted(target for _, _, target in units)
