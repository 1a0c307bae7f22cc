"""The engine's TMX and XLIFF writers against the host writers they stand in
for: on every shape below both roads must give the same bytes, the same log
messages and the same errors (and no file on an error)."""

from __future__ import annotations

import logging
import os
import re
import threading

import pytest

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    TargetData,
    TargetTags,
    Tags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.export_projection import prepare_export_document
from tesra.exporters import tmx as tmx_module
from tesra.exporters import xliff as xliff_module
from tests.conftest import check_xml

S = TranslationStatus
T = TieType


class Text(str):
    """A str subclass: the writers check exact types in places."""


def code(id_, type_, order=0, pair_id=None, name=None, text=None, **attributes):
    return TieData(id=id_, type=type_, attributes=attributes, order=order, pair_id=pair_id,
                   original_name=name, original_text=text)


def subs(tie, attribute_data):
    tie.attribute_data = attribute_data
    return tie


def tagged(source, source_parts, source_map, target=None, target_parts=(), target_map=None, **fields):
    tags = Tags(source_tag_map=source_map, target_tag_map=target_map or {}, source_parts=list(source_parts),
                target_parts=list(target_parts))
    return Data(source=source, target=target, tags=tags, **fields)


def target_entry(text, status=S.UNKNOWN, parts=None, tag_map=None):
    tags = None if parts is None else TargetTags(tag_map=tag_map or {}, parts=list(parts))
    return TargetData(text=text, status=status, tags=tags)


B = code("b1", T.B_OPEN, order=0, pair_id="p1")
B_END = code("b2", T.B_CLOSE, order=2, pair_id="p1")
BR = code("br", T.BR, order=1)

# Units every writer takes the same way on both roads (no fallback needed).
PLAIN_UNITS = {
    "plain": Data("Open the file", "Öffne die Datei", status=S.TRANSLATED),
    "escaped": Data('a & b < c > d "q" \'s\'\r\n\tend', "x\r&y", status=S.APPROVED),
    "empty": Data("", ""),
    "no target": Data("only source"),
    "meta": Data("m", "n", meta=Meta(created="20240101T000000Z", updated="20240202T000000Z", usage_count=7,
                                     extensions={"change_id": "bob"}), status=S.REVIEWED),
    "zero count": Data("z", meta=Meta(usage_count=0, created="", extensions={"change_id": ""})),
    "comments": Data("c", "d", status=S.DRAFT, comments=[
        Comment("first & <note>"), Comment(""),
        Comment("with origin", origin=Origin(system="sys", project="proj", creator_id="ann")),
        Comment("second origin", origin=Origin(system="other", creator_id="")),
    ]),
    "contexts": Data("ctx", previous_context=AdjacentContext(unit_id="p", source="ps", target=""),
                     next_context=AdjacentContext(source="ns\n", target="nt"), status=S.REJECTED),
    "extensions": Data("e", extensions={"property.domain": "d & \"q\"", "property.empty": "", "property.": "x",
                                         "other": "kept out", "space": "default"}),
    "property types": Data("p", extensions={"property.x_file": "f", "property_type.x_file": "x-File & \"F\"",
                                            "property.plain": "p", "property_type.other": "unused"}),
    "last used": Data("l", meta=Meta(last_used="20240303T000000Z", usage_count=1)),
    "variant metadata": Data("v", targets={"de": TargetData(
        "d", comments=[Comment("checked & <ok>"), Comment("")],
        extensions={"property.x_rev": "R", "property_type.x_rev": "x-Rev", "property.e": "", "other": "o"})}),
    "own id": Data("o", extensions={"unit_id": "own \"id\"\t"}),
    "empty own id": Data("o2", extensions={"unit_id": ""}),
    "segment": Data("s", extensions={"unit_id": "u", "segment_id": "s1"}),
    "u#2": Data("numbered repeat", extensions={"unit_id": "u"}),
    "unit attributes": Data("a", "b", status=S.APPROVED, extensions={
        "xliff_resname": 'a & "b"\t', "xliff_restype": "", "xliff_translate": "no", "xliff_approved": "yes"}),
    "": Data("empty key", status=S.NEW),
    "targets": Data("t", "legacy", targets={
        "fr": target_entry("fr text", S.APPROVED), "DE": target_entry("de entry"),
        "it": target_entry(None, S.NEW), "": target_entry("no locale"),
    }),
    "inline": tagged("a b c", [TextPart("a "), CodePart("b1"), TextPart("b"), CodePart("b2"), TextPart(" c"),
                               CodePart("br")], {"b1": B, "b2": B_END, "br": BR},
                     "x y", [TextPart("x "), CodePart("br"), TextPart("y")], {"br": BR}),
    "tmx codes": tagged("1 2", [
        CodePart("bpt"), TextPart("1"), CodePart("ept"), TextPart(" "), CodePart("ph"), TextPart("2"),
        CodePart("it"), CodePart("ut"), CodePart("x"),
    ], {
        "bpt": code("c1", T.B_OPEN, 3, "pp", "bpt", "<b>", i="9", type="bold"),
        "ept": code("c2", T.B_CLOSE, 4, "pp", "ept", "</b>", i="9"),
        "ph": code("c3", T.BR, 5, None, "ph", None, x="1", assoc="p"),
        "it": code("c4", T.I_OPEN, 6, None, "it", "<i>", pos="begin", i="0"),
        "ut": code("c5", T.CUSTOM_STANDALONE, 7, None, "ut", ""),
        "x": code("c6", T.CUSTOM_OPEN, 8, "q", "x"),
        "unused": code("c7", T.SPAN_OPEN, 1, "first"),
    }),
    "containers": tagged("in hi sub", [
        CodePart("h1"), TextPart("in "), CodePart("h2"), CodePart("e1"), CodePart("e2"), TextPart("hi "),
        CodePart("s1"), TextPart(""), CodePart("s2"), CodePart("s3"), TextPart("sub"), CodePart("s4"),
    ], {
        "h1": code("h", T.B_OPEN, 0, "ph", "hi", None, type="bold"),
        "h2": code("hh", T.I_OPEN, 1, None, "hi"),
        "e1": code("hh", T.I_CLOSE, 2, None, "hi"),
        "e2": code("h", T.B_CLOSE, 3, "ph", "hi"),
        "s1": code("s", T.SPAN_OPEN, 4, "ps", "sub"),
        "s2": code("s", T.SPAN_CLOSE, 5, "ps", "sub"),
        "s3": code("t", T.SPAN_OPEN, 6, "", "sub"),
        "s4": code("t", T.SPAN_CLOSE, 7, "", "sub"),
    }),
    "pair numbers": tagged("abc", [
        CodePart("a"), TextPart("a"), CodePart("b"), TextPart("b"), CodePart("c"), TextPart("c"), CodePart("d"),
        CodePart("e"),
    ], {
        "a": code("a", T.BR, 0, None, "ph", None, i="0"),
        "b": code("b", T.B_OPEN, 1, "B"),
        "c": code("c", T.B_CLOSE, 2, "B"),
        "d": code("d", T.IMG, 1, None, "it", None, i="1"),
        "e": code("e", T.WBR, 0, None, "ph", None, i="0"),
    }),
    "read i that does not pair": tagged("ab", [CodePart("a"), TextPart("a"), CodePart("b"), TextPart("b")], {
        "a": code("a", T.B_OPEN, 0, "p", "bpt", "<b>", i="2"),
        "b": code("b", T.B_CLOSE, 1, "p", "ept", "</b>", i="3"),
    }),
    "parts only text": tagged("spelled otherwise", [TextPart("not the text")], {}),
    "empty parts": tagged("", [TextPart("")], {}),
    "target tags": Data("s", targets={"de": target_entry("d ", S.TRANSLATED, [TextPart("d "), CodePart("br")],
                                                       {"br": BR})}),
    "unicode": Data("ünïcödé \U0001f600 \u2028 \x7f \x85", "\ufeff"),
    "po data": Data("p", "q", extensions={
        "po_msgid": "p", "po_msgctxt": "c & <x>", "po_msgid_plural": "ps", "gettext_index": "0",
        "po_entry_index": "7", "flags": "fuzzy, c-format", "references": "a.c:1",
        "po_previous": 'msgid "old"\nmsgctxt "c"'}),
    "po data empty": Data("p", extensions={"flags": "", "po_previous": ""}),
    # A unit's one translation, its notes after the unit's, marked as its.
    "notes of the translation": Data("n", "t", comments=[
        Comment("own"), Comment("on target", extensions={"annotates": "target"}),
        Comment("by a translator", extensions={"po_comment_kind": "translator", "annotates": "target"})]),
    "translator note of a target": Data("v", targets={"de": TargetData(
        "d", comments=[Comment("mine", extensions={"po_comment_kind": "translator"})])}),
    "note kinds": Data("n", comments=[
        Comment("by a translator", extensions={"po_comment_kind": "translator"}),
        Comment("extracted", extensions={"po_comment_kind": "extracted"}), Comment("plain")]),
    "code kinds": tagged("a b c", [
        CodePart("g"), TextPart("a"), CodePart("g/"), TextPart(" b "), CodePart("x"), CodePart("s"), TextPart("c"),
        CodePart("s/"),
    ], {
        "g": code("1", T.B_OPEN, 0, "g1", "g", None, id="1", ctype="bold"),
        "g/": code("1", T.B_CLOSE, 1, "g1", "g", None, id="1", ctype="bold"),
        "x": code("2", T.IMG, 2, None, "x", None, id="2", ctype="image"),
        "s": code("3", T.SPAN_OPEN, 3, "g3", "g", None, id="3", ctype="strong"),
        "s/": code("3", T.SPAN_CLOSE, 4, "g3", "g", None, id="3"),
    }),
    # Markers keep their type; one that does not nest with the others, or
    # has no type, is a pair of codes like any other.
    "markers": tagged("keep term as is", [
        TextPart("keep "), CodePart("m"), TextPart("term "), CodePart("t"), TextPart("as"), CodePart("t/"),
        CodePart("m/"), TextPart(" is"), CodePart("u"), CodePart("u/"),
    ], {
        "m": code("m", T.CUSTOM_OPEN, 0, "pm", "mrk", None, mtype="protected", mid="1", comment='"a" & b'),
        "m/": code("m", T.CUSTOM_CLOSE, 3, "pm", "mrk", None, mtype="protected", mid="1"),
        "t": code("t", T.CUSTOM_OPEN, 1, "pt", "x:mrk", None, mtype="term", ts="x", other="dropped"),
        "t/": code("t", T.CUSTOM_CLOSE, 2, "pt", "x:mrk", None, mtype="term"),
        "u": code("u", T.CUSTOM_OPEN, 4, "pu", "mrk", None, type="term"),
        "u/": code("u", T.CUSTOM_CLOSE, 5, "pu", "mrk", None),
    }),
    # A code's content with the sub elements it held, each with the
    # attributes its format gives one, after a table of namespaces.
    "subs in codes": tagged("ab", [CodePart("b"), TextPart("a"), CodePart("e"), CodePart("p"), TextPart("b")], {
        "b": subs(code("b", T.CUSTOM_OPEN, 0, "p", "bpt", '<a title="Über & x" alt="">', i="1"),
                  "tesra:xml-namespaces\nq=urn:q\ntesra:sub-elements 27 10,18,type,x-t%20q,ctype,c%2C,xid,1 25,25"),
        "e": subs(code("e", T.CUSTOM_CLOSE, 1, "p", "ept", "</a>", i="1"), "tesra:sub-elements 4 0,4"),
        "p": subs(code("p", T.CUSTOM_STANDALONE, 2, None, "ph", "\U0001F600x", x="2"),
                  "tesra:sub-elements 2 1,2,datatype,%C3%A9"),
    }),
    "markers out of order": tagged("ab", [
        CodePart("m"), TextPart("a"), CodePart("t"), CodePart("m/"), TextPart("b"), CodePart("t/"),
    ], {
        "m": code("m", T.CUSTOM_OPEN, 0, "pm", "mrk", None, mtype="protected"),
        "m/": code("m", T.CUSTOM_CLOSE, 2, "pm", "mrk", None, mtype="protected"),
        "t": code("t", T.CUSTOM_OPEN, 1, "pt", "mrk", None, mtype="term"),
        "t/": code("t", T.CUSTOM_CLOSE, 3, "pt", "mrk", None, mtype="term"),
    }),
}

# Units the engine hands back to the host writer: the host's own log
# messages or its XML library's judgement decide them.
FALLBACK_UNITS = {
    "lost codes": tagged("changed", [TextPart("old "), CodePart("br")], {"br": BR}),
    "missing code": tagged("a", [TextPart("a"), CodePart("gone")], {}),
    "odd attribute": tagged("a", [CodePart("c"), TextPart("a")],
                            {"c": code("c", T.BR, 0, None, "ph", None, **{"é": "1"})}),
}

# Units a writer may refuse: both roads write them, or fail, alike.
EDGE_UNITS = {
    "control": Data("bad \x01 char"),
    "ffff": Data("x", "bad \uffff"),
    "note control": Data("x", comments=[Comment("\x0b")]),
    "surrogate": Data("two \ud800 halves"),
    "not nested": tagged("x", [CodePart("a"), CodePart("b"), TextPart("x"), CodePart("c"), CodePart("d")], {
        "a": code("a", T.B_OPEN, 0, "A", "hi"), "b": code("b", T.I_OPEN, 1, "B", "hi"),
        "c": code("c", T.B_CLOSE, 2, "A", "hi"), "d": code("d", T.I_CLOSE, 3, "B", "hi")}),
    "not closed": tagged("x", [CodePart("a"), TextPart("x")], {"a": code("a", T.B_OPEN, 0, "A", "sub")}),
    "change id not text": Data("x", meta=Meta(extensions={"change_id": 5})),
    "subclass text": Data(Text("sub"), extensions={"unit_id": Text("subclass id")}),
    "None extension": Data("n", extensions={"note": None}),
    "subclass space": Data("n", extensions={"space": Text("default")}),
    "int space": Data("n", extensions={"space": 1}),
    "int unit id": Data("n", extensions={"unit_id": 1}),
    "subclass code id": tagged("a", [TextPart("a"), CodePart("c")], {"c": code(Text("c"), T.BR, 0, Text("p"))}),
    "unit id \ud800": Data("the key is the id, and has no UTF-8"),
    "unit id \ud800 and int space": Data("n", extensions={"space": 1}),
    # Sub elements recorded for another content, or spelt wrong: the content is its text.
    "sub past the content": tagged("a", [CodePart("c"), TextPart("a")], {
        "c": subs(code("c", T.BR, 0, None, "ph", "<br>"), "tesra:sub-elements 4 1,5")}),
    "sub of another length": tagged("a", [CodePart("c"), TextPart("a")], {
        "c": subs(code("c", T.BR, 0, None, "ph", "<br/>"), "tesra:sub-elements 4 1,2")}),
    "sub badly escaped": tagged("a", [CodePart("c"), TextPart("a")], {
        "c": subs(code("c", T.BR, 0, None, "ph", "<br>"), "tesra:sub-elements 4 1,2,type,%E")}),
    "sub with an odd name": tagged("a", [CodePart("c"), TextPart("a")], {
        "c": subs(code("c", T.BR, 0, None, "ph", "<br>"), "tesra:sub-elements 4 1,2,type,x,x%3Ay,z")}),
    "odd name": tagged("a", [CodePart("c"), TextPart("a")], {"c": code("c", T.BR, 0, None, "ph", None, **{"a:b": "1"})}),
}


def document(units, *, streaming, target_locale="de", **header):
    fields = dict(source_locale="en", target_locale=target_locale, **header)
    if streaming:
        return StreamingStructure(items=iter(list(units.items())), **fields)
    return BaseStructure(data=dict(units), **fields)


HOST = {
    "tmx": lambda doc, path: tmx_module._export_tmx(prepare_export_document(doc, resolve_placeholders=True), path, None),
    "xliff": lambda doc, path: xliff_module._export_xliff(
        prepare_export_document(doc, resolve_placeholders=True), path, False, None),
}
ENGINE = {"tmx": tmx_module.export_tmx, "xliff": xliff_module.export_xliff}


def both_roads(tmp_path, caplog, fmt, make_document):
    """(bytes or error, log messages) of the host road and of the engine road."""
    outcomes = []
    for road, write in (("host", HOST[fmt]), ("engine", ENGINE[fmt])):
        directory = tmp_path / road
        directory.mkdir()
        path = directory / f"out.{fmt}"
        caplog.clear()
        try:
            write(make_document(), str(path))
            result = path.read_bytes()
        except (TypeError, ValueError) as exc:
            result = (type(exc), str(exc).replace(f"{road}/", ""))
            assert list(directory.iterdir()) == []
        outcomes.append((result, [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]))
    return outcomes


def xmllint(path) -> None:
    """Well-formed to an outside parser: for files that keep an original's
    own shape, valid for the schema or not (a regeneration's)."""
    check_xml(path, schema=False)


@pytest.mark.parametrize("streaming", [False, True], ids=["document", "stream"])
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_the_engine_writes_what_the_host_writes(tmp_path, caplog, monkeypatch, fmt, streaming):
    module = tmx_module if fmt == "tmx" else xliff_module
    handed_back = []
    capture = module.captured_markup
    monkeypatch.setattr(module, "captured_markup", lambda *a: handed_back.append(1) or capture(*a))
    units = {**PLAIN_UNITS, **FALLBACK_UNITS}
    host, engine = both_roads(tmp_path, caplog, fmt, lambda: document(units, streaming=streaming))
    assert engine == host
    # Only those units reach the host (XLIFF writes no code attributes, and
    # TMX only its own, so neither has an odd name to judge).
    assert len(handed_back) == 2
    assert isinstance(engine[0], bytes)
    # The units' codes come in every shape, some with values the XLIFF schema
    # refuses (a `rid` left empty), written as given.
    check_xml(tmp_path / "engine" / f"out.{fmt}", schema=fmt == "tmx")
    # The host's warnings for the codes it could not write come through.
    assert len(engine[1]) == 2


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("name", list(EDGE_UNITS))
def test_the_engine_refuses_what_the_host_refuses(tmp_path, caplog, fmt, name):
    units = {"before": Data("fine"), name: EDGE_UNITS[name], "after": Data("fine")}
    host, engine = both_roads(tmp_path, caplog, fmt, lambda: document(units, streaming=False))
    assert engine == host



class ChangeIdKey:
    """A metadata key that a lookup of "change_id" compares with: its
    __eq__ runs ``action``, host code in the middle of a write."""

    def __init__(self, action):
        self.action = action

    def __hash__(self):
        return hash("change_id")

    def __eq__(self, other):
        self.action()
        return False


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_host_code_run_while_a_unit_is_read_matches(tmp_path, caplog, fmt):
    # The hook replaces the unit's source, and its memory is reused at once.
    kept = []

    def make():
        unit = Data("".join(["abc"] * 30), "t")

        def replace_source():
            unit.source = "".join(["Z"] * 90)
            kept.append("".join(["Q"] * 90))

        unit.meta.extensions[ChangeIdKey(replace_source)] = "x"
        return document({"a": unit, "b": Data("fine")}, streaming=False)

    host, engine = both_roads(tmp_path, caplog, fmt, make)
    assert engine == host and b"Q" not in engine[0]


def test_a_document_whose_keys_change_during_the_write_fails_on_both_roads(tmp_path):
    # The hook swaps a written unit for a new one: the dict keeps its size,
    # not its keys.
    def make():
        doc = BaseStructure(source_locale="en", target_locale="de",
                            data={"first": Data("f"), "hook": Data("h"), "last": Data("l")})

        def swap():
            if "first" in doc.data:
                del doc.data["first"]
                doc.data["added"] = Data("added")

        doc.data["hook"].meta.extensions[ChangeIdKey(swap)] = "x"
        return doc

    for road, write in (("host", HOST["tmx"]), ("engine", ENGINE["tmx"])):
        with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
            write(make(), str(tmp_path / f"{road}.tmx"))
    assert list(tmp_path.iterdir()) == []


HEADERS = {
    "defaults": dict(),
    "no source locale": dict(source_locale=""),
    "no target locale": dict(target_locale=None),
    "timestamp and extensions": dict(export_timestamp="2024 & <now>", extensions={
        "tool_name": "", "tool_version": "9", "segmentation": "para", "translation_memory_format": "tm",
        "admin_locale": "fr", "data_type": "html", "property.owner": "me & you", "property.none": "",
        "property.": "empty type"}),
    "notes and property types": dict(extensions={
        "property.txt::file": "a", "property_type.txt::file": "Txt::File", "property.note": "first & <n>",
        "property.note#2": "a prop", "property_type.note#2": "note", "property.note#3": "second"}),
    "odd header value": dict(extensions={"tool_name": Text("sub")}),
    "control in header": dict(extensions={"property.bad": "\x02"}),
    "control in locale": dict(source_locale="e\x03n"),
}


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("name", list(HEADERS))
@pytest.mark.parametrize("units", [{}, {"u": Data("u", "v", extensions={"data_type": "html"})}], ids=["empty", "one"])
def test_headers_and_frames_match(tmp_path, caplog, fmt, name, units):
    header = {"source_locale": "en", "target_locale": "de", **HEADERS[name]}

    def make():
        return BaseStructure(data=dict(units), **header)

    host, engine = both_roads(tmp_path, caplog, fmt, make)
    assert engine == host


@pytest.mark.parametrize("units", [
    {"a": Data("a", targets={"": target_entry("only")})},
    {"a": Data("a", targets={"x": target_entry("one"), "y": target_entry("two")})},
    {"a": Data("a", "legacy")},
], ids=["unnamed locale", "two locales", "legacy only"])
def test_xliff_without_target_locale_matches(tmp_path, caplog, units):
    host, engine = both_roads(tmp_path, caplog, "xliff", lambda: document(units, streaming=False, target_locale=None))
    assert engine == host


def test_xliff_ids_and_datatype_match(tmp_path, caplog):
    units = {
        "a": Data("1", extensions={"data_type": Text("sub typed"), "unit_id": "x"}),
        "b": Data("2", extensions={"unit_id": "x"}),
        "x#2": Data("3"),
        "c": Data("4", extensions={"unit_id": Text("x")}),  # the host registers it
        "": Data("5"),
        "d": Data("6", extensions={"unit_id": None, "space": ""}),
    }
    host, engine = both_roads(tmp_path, caplog, "xliff", lambda: document(units, streaming=True))
    assert engine == host
    assert b'datatype="sub typed"' in engine[0] and b'id="x#3"' in engine[0] and b'id="tu-5"' in engine[0]


def test_resolve_placeholders_off_matches(tmp_path, caplog):
    from tesra.placeholders import project_data

    unit = project_data(Data("Hello {name} and %s", "Hallo {name} und %s"))
    for fmt in ("tmx", "xliff"):
        outputs = []
        for road in ("host", "engine"):
            path = tmp_path / f"{road}.{fmt}"
            doc = BaseStructure(source_locale="en", target_locale="de", data={"u": unit})
            if road == "host":
                prepared = prepare_export_document(doc, resolve_placeholders=False)
                (tmx_module._export_tmx(prepared, str(path), None) if fmt == "tmx"
                 else xliff_module._export_xliff(prepared, str(path), False, None))
            else:
                ENGINE[fmt](doc, str(path), resolve_placeholders=False)
            outputs.append(path.read_bytes())
        assert outputs[0] == outputs[1]


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_a_failed_engine_export_leaves_the_target_as_it_was(tmp_path, fmt):
    target = tmp_path / f"out.{fmt}"
    target.write_bytes(b"before")
    units = {"a": Data("fine"), "b": Data("bad \x01")}
    with pytest.raises(ValueError, match="unit 'b': text holds a character XML 1.0 does not allow"):
        ENGINE[fmt](document(units, streaming=False), str(target))
    assert target.read_bytes() == b"before"
    assert [p.name for p in tmp_path.iterdir()] == [target.name]
    (tmp_path / "dir").mkdir()
    with pytest.raises(OSError, match="dir"):
        ENGINE[fmt](document({"a": Data("fine")}, streaming=False), str(tmp_path / "dir"))


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("name", ["nul\0byte", "surrogate \udcff", "directory"])
def test_odd_target_paths_fail_or_write_as_the_host_does(tmp_path, fmt, name):
    outcomes = []
    for road in ("host", "engine"):
        path = f"{tmp_path}/{road}-{name}"
        if name == "directory":
            os.mkdir(path)
        try:
            (HOST if road == "host" else ENGINE)[fmt](document({"a": Data("x")}, streaming=False), path)
            outcomes.append(open(path.encode("utf-8", "surrogateescape"), "rb").read())
        except (OSError, ValueError) as exc:
            outcomes.append((type(exc), str(exc).replace(road, "")))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_a_cancelled_engine_export_stops_and_leaves_no_file(tmp_path, fmt):
    from tesra.exporters._native_layout import engine_export
    from tesra.io.atomic import AsyncExportCancelled

    token = threading.Event()
    pulled = []

    def units():
        for n in range(5000):
            pulled.append(n)
            if n == 2:
                token.set()
            yield f"u{n}", Data(f"s{n}")

    doc = StreamingStructure(source_locale="en", target_locale="de", items=units())
    render = tmx_module._engine_render(doc) if fmt == "tmx" else xliff_module._engine_render("de")
    with pytest.raises(AsyncExportCancelled):
        engine_export(doc, tmp_path / "out", fmt, True, render, xliff_module._engine_datatype, cancellation=token)
    # Tested every few hundred units, not at each: stopped at the next test.
    assert 3 < len(pulled) < 1000 and list(tmp_path.iterdir()) == []



@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_an_interrupt_stops_the_engine_export_and_leaves_no_file(tmp_path, fmt):
    import _thread
    import signal

    # A run started in the background inherits SIGINT ignored, and a
    # simulated Ctrl-C is then dropped: the test uses the interpreter's own handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    from tesra._tesra_native import _write_interchange_layout
    from tesra.placeholders import _export_preparer

    doc = BaseStructure(source_locale="en", target_locale="de", data={f"u{n}": Data(f"s{n}") for n in range(10000)})
    # A Ctrl-C while the engine writes plain units, which run no host code
    # (the interrupt is only flagged: nothing in Python looks at it).
    try:
        with pytest.raises(KeyboardInterrupt):
            _write_interchange_layout(doc, doc.data, str(tmp_path / "out"), fmt, _export_preparer(True), None, None,
                                      _thread.interrupt_main)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert list(tmp_path.iterdir()) == []


_TOOL_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" datatype="plaintext" segtype="sentence"
 adminlang="en-US" srclang="en-US" o-tmf="t"/><body>
<tu tuid="1" creationdate="20200101T000000Z" creationid="ann" changedate="20200102T000000Z" changeid="bob"
 usagecount="3" lastusagedate="20200103T000000Z"><prop type="x-Project">P</prop>
 <tuv xml:lang="en-US"><seg>One</seg></tuv><tuv xml:lang="de-DE"><seg>Eins</seg></tuv></tu>
<tu tuid="2" creationid="ann"><note>n</note>
 <tuv xml:lang="en-US"><seg>A <ph x="1">{0}</ph> b</seg></tuv><tuv xml:lang="de-DE"><seg>A <ph x="1">{0}</ph> b</seg></tuv></tu>
</body></tmx>
"""


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_a_read_document_writes_as_its_made_twin_does(tmp_path, fmt):
    # A read keeps small mappings and plain comments compact; the writers
    # read them as they are (also those of a unit whose placeholder they
    # resolve), and the bytes match a twin whose are made.
    import copy

    import tesra

    source = tmp_path / "in.tmx"
    source.write_text(_TOOL_TMX, encoding="utf-8")
    document = tesra.Tesra.parse(str(source)).document
    unit, resolved = document.data["1"], document.data["2"]
    raw = [(unit, "targets"), (unit, "extensions"), (unit, "comments"), (unit.meta, "extensions"),
           (resolved, "targets"), (resolved, "comments"), (resolved.tags, "source_tag_map")]
    assert all(type(type(r)._tesra_slot_readers_[name](r)) is tuple for r, name in raw)
    twin = copy.deepcopy(document)
    getattr(document.export, fmt)(str(tmp_path / f"read.{fmt}"))
    getattr(twin.export, fmt)(str(tmp_path / f"twin.{fmt}"))
    assert (tmp_path / f"read.{fmt}").read_bytes() == (tmp_path / f"twin.{fmt}").read_bytes()
    # The engine writes it whole, from the slots: the document is left as it was.
    assert all(type(type(r)._tesra_slot_readers_[name](r)) is tuple for r, name in raw)


def projected_units():
    """Units whose placeholder tokens the engine resolves itself, beside
    codes, notes, properties, escapes and targets it keeps as they are."""
    from tesra.placeholders import project_data

    return {
        "plain": Data("no tokens", "keine"),
        "braces": project_data(Data("Hello {name} and %s", "Hallo {name} und %s", status=S.TRANSLATED,
                                    comments=[Comment("note & <n>")],
                                    extensions={"property.domain": "d", "unit_id": "own"})),
        "escaped": project_data(Data("a & {x} <b>\r\n", "\"{x}\" & <b>\r", status=S.REVIEWED)),
        "targets": project_data(Data("{0} of {1}", targets={
            "fr": target_entry("{1} sur {0}", S.APPROVED), "it": target_entry(None, S.NEW),
            "es": target_entry(""), "": target_entry("{0}/{1}")})),
        "source only": project_data(Data("%d files")),
        "codes and tokens": project_data(tagged(
            "a b {n}", [TextPart("a "), CodePart("b1"), TextPart("b"), CodePart("b2"), TextPart(" {n}")],
            {"b1": B, "b2": B_END}, "x {n}", [TextPart("x {n}")], {})),
        "unicode": project_data(Data("ünï {0} \U0001f600", "\U0001f600 {0} ß")),
    }


@pytest.mark.parametrize("streaming", [False, True], ids=["document", "stream"])
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_resolved_units_are_written_by_the_engine_as_the_host_writes_them(tmp_path, caplog, monkeypatch, fmt,
                                                                           streaming):
    module = tmx_module if fmt == "tmx" else xliff_module
    handed_back = []
    capture = module.captured_markup
    monkeypatch.setattr(module, "captured_markup", lambda *a: handed_back.append(1) or capture(*a))
    units = projected_units()
    assert "TESRA_P1" in units["codes and tokens"].source and units["targets"].targets["fr"].tags is not None
    host, engine = both_roads(tmp_path, caplog, fmt, lambda: document(units, streaming=streaming))
    assert engine == host
    assert isinstance(engine[0], bytes) and b"TESRA_P" not in engine[0] and b"Hallo {name} und %s" in engine[0]
    assert handed_back == []
    check_xml(tmp_path / "engine" / f"out.{fmt}")


# Codes read from XLIFF 1.2, written as TMX: each becomes a TMX element with
# TMX's own attributes only, the ones TMX requires included. An opening or
# closing code whose partner is not in the segment is TMX's isolated code. A
# pair is numbered by its XLIFF id, which ties it across the unit's variants.
XLIFF_BPT = code("c0", T.CUSTOM_OPEN, 0, "p0", "bpt", "<b>", id="1", ctype="bold")
XLIFF_EPT = code("c1", T.CUSTOM_CLOSE, 1, "p0", "ept", "</b>", id="1")
XLIFF_CODES = [
    pytest.param([XLIFF_BPT, XLIFF_EPT], '<bpt i="1" x="1" type="bold">&lt;b&gt;</bpt><ept i="1">&lt;/b&gt;</ept>',
                 id="bpt-ept"),
    pytest.param([XLIFF_BPT], '<it pos="begin" x="1" type="bold">&lt;b&gt;</it>', id="bpt-alone"),
    pytest.param([XLIFF_EPT], '<it pos="end" x="1">&lt;/b&gt;</it>', id="ept-alone"),
    pytest.param([code("s1", T.CUSTOM_OPEN, 0, "p1", "sub"), code("s2", T.CUSTOM_CLOSE, 1, "p2", "sub")],
                 '<it pos="begin" x="0"/><it pos="end" x="1"/>',
                 id="subs-of-two-pairs"),
    pytest.param([code("c0", T.CUSTOM_OPEN, 0, None, "bpt", "<b>", rid="r")],
                 '<it pos="begin" x="0">&lt;b&gt;</it>', id="bpt-without-pair"),
    pytest.param([code("c0", T.CUSTOM_STANDALONE, 0, None, "ph", "<br/>", id="a", ctype="lb", assoc="q")],
                 '<ph x="1" type="lb">&lt;br/&gt;</ph>', id="ph"),
    pytest.param([code("c0", T.CUSTOM_OPEN, 0, None, "it", "<i>", id="2", pos="open")],
                 '<it pos="begin" x="2">&lt;i&gt;</it>', id="it-open"),
    pytest.param([code("c0", T.CUSTOM_STANDALONE, 0, None, "it", "<i>", pos="open")],
                 '<ph x="0">&lt;tesra id="c0"/&gt;</ph>', id="it-standalone"),
    pytest.param([code("c0", T.CUSTOM_STANDALONE, 0, None, "ut", "{u}", id="x7", crc="1")], "<ut>{u}</ut>", id="ut"),
    # A kind in TMX's words: XLIFF's spelling of one both have, a kind only
    # TMX has back from its "x-" name, an HTML element's, and none unknown.
    pytest.param([code("o", T.CUSTOM_OPEN, 0, "g", "g", None, id="1", ctype="underlined"),
                  code("c", T.CUSTOM_CLOSE, 1, "g", "g", None, id="1")],
                 '<bpt i="1" x="1" type="ulined"/><ept i="1"/>', id="underlined"),
    pytest.param([code("c0", T.CUSTOM_OPEN, 0, None, "bpt", "<f>", id="1", ctype="x-color")],
                 '<it pos="begin" x="1" type="color">&lt;f&gt;</it>', id="tmx-only-kind"),
    pytest.param([code("s", T.STRONG_OPEN, 0, "s"), code("e", T.STRONG_CLOSE, 1, "s"), code("b", T.BR, 2),
                  code("x", T.CUSTOM_STANDALONE, 3, None, "x", None, id="4")],
                 '<bpt i="0" type="x-strong"/><ept i="0"/><ph x="2" type="lb"/><ph x="4"/>', id="html-and-unknown"),
    # A sub's kind goes with it; its reference to another unit has no place in TMX.
    pytest.param([subs(code("c0", T.CUSTOM_STANDALONE, 0, None, "ph", "<a t=T/>", id="1"),
                       "tesra:sub-elements 8 5,6,ctype,x-title,xid,t1")],
                 '<ph x="1">&lt;a t=<sub type="x-title">T</sub>/&gt;</ph>', id="sub-kind"),
]


@pytest.mark.parametrize(("ties", "written"), XLIFF_CODES)
def test_codes_of_other_formats_are_written_as_valid_tmx(tmp_path, caplog, ties, written):
    unit = tagged("a", [TextPart("a"), *(CodePart(tie.id) for tie in ties)], {tie.id: tie for tie in ties})
    (host, _), (engine, _) = both_roads(tmp_path, caplog, "tmx", lambda: document({"u": unit}, streaming=False))
    assert engine == host
    assert f"<seg>a{written}</seg>" in host.decode()
    check_xml(tmp_path / "engine" / "out.tmx")


def test_a_pair_that_closes_before_it_opens_is_refused_naming_the_output_and_the_unit(tmp_path, caplog):
    # Written apart, as two isolated codes, its halves would tie to no code of the source.
    ties = [XLIFF_EPT, XLIFF_BPT]
    unit = tagged("a", [TextPart("a"), *(CodePart(tie.id) for tie in ties)], {tie.id: tie for tie in ties})
    (host, _), (engine, _) = both_roads(tmp_path, caplog, "tmx", lambda: document({"u": unit}, streaming=False))
    assert engine == host
    assert host[0] is ValueError and "out.tmx" in host[1] and "unit 'u'" in host[1] and "closed before" in host[1]


def segment(*items):
    """(text, parts, tag map) of text runs and codes."""
    parts = [TextPart(item) if type(item) is str else CodePart(item.id) for item in items]
    return "".join(item for item in items if type(item) is str), parts, {
        item.id: item for item in items if type(item) is not str}


def tmx_code(id_, type_, order, pair_id=None, name="ph", text=None, **attributes):
    return code(id_, type_, order, pair_id, name, text, **attributes)


O, C, X = T.CUSTOM_OPEN, T.CUSTOM_CLOSE, T.CUSTOM_STANDALONE
# A translation's codes written to XLIFF under the ids and pairs of the
# source codes TMX names them as (x, then i), whatever their order; a code
# read from TMX is written under its x (its id) and i (its pair's rid), so
# that the way back reads them again.
MOVED_CODES = [
    pytest.param(segment(tmx_code("c0", X, 0, x="1"), "a", tmx_code("c1", X, 1, x="2")),
                 segment(tmx_code("c0", X, 0, x="2"), "A", tmx_code("c1", X, 1, x="1")),
                 '<x id="2"/>A<x id="1"/>', id="by-x"),
    pytest.param(segment(tmx_code("c0", O, 0, "p0", "bpt", i="1"), "a", tmx_code("c1", C, 1, "p0", "ept", i="1"),
                         tmx_code("c2", O, 2, "p1", "bpt", i="2"), "b", tmx_code("c3", C, 3, "p1", "ept", i="2")),
                 segment(tmx_code("c0", O, 0, "p0", "bpt", i="2"), "B", tmx_code("c1", C, 1, "p0", "ept", i="2"),
                         tmx_code("c2", O, 2, "p1", "bpt", i="1"), "A", tmx_code("c3", C, 3, "p1", "ept", i="1")),
                 '<bx id="c2" rid="2"/>B<ex id="c3" rid="2"/><bx id="c0" rid="1"/>A<ex id="c1" rid="1"/>',
                 id="pairs-by-i"),
    pytest.param(segment(tmx_code("c0", X, 0, x="1"), tmx_code("c1", O, 1, "p0", "bpt", i="1", x="5"), "a",
                         tmx_code("c2", C, 2, "p0", "ept", i="1")),
                 segment(tmx_code("c0", O, 0, "p0", "bpt", i="3", x="5"), "A", tmx_code("c1", C, 1, "p0", "ept", i="3"),
                         tmx_code("c2", X, 2, x="1")),
                 '<bx id="5" rid="1"/>A<ex id="c2" rid="1"/><x id="1"/>', id="ept-follows-its-bpt"),
    pytest.param(segment(tmx_code("c0", X, 0, x="1"), "a", tmx_code("c1", X, 1)),
                 segment(tmx_code("c0", X, 0), "A", tmx_code("c1", X, 1, x="1")),
                 '<x id="c1"/>A<x id="1"/>', id="unnamed-takes-the-unnamed"),
    pytest.param(segment(tmx_code("c0", X, 0, x="1")),
                 segment(tmx_code("c0", X, 0, x="9"), "A", tmx_code("c1", X, 1, x="1")),
                 '<x id="9"/>A<x id="1"/>', id="extra-code-takes-a-free-id"),
    pytest.param(segment(tmx_code("c0", O, 0, "p0", "bpt", i="1", x="1"), "a", tmx_code("c1", C, 1, "p0", "ept", i="1")),
                 segment(code("c0", O, 0, "p0"), "A", code("c1", C, 1, "p0"),
                         tmx_code("c2", O, 2, "p1", "bpt", i="1", x="1"), "B", tmx_code("c3", C, 3, "p1", "ept", i="1")),
                 '<bx id="c0" rid="p0"/>A<ex id="c2" rid="p0"/><bx id="1" rid="1"/>B<ex id="c1" rid="1"/>',
                 id="unnamed-pair-beside-a-named-one"),
    # A code nothing names stands for the source code nothing names, past
    # codes the source lacks, never under an id no source code has.
    pytest.param(segment(tmx_code("c0", X, 0, x="1"), "a", tmx_code("c1", X, 1)),
                 segment(tmx_code("c0", X, 0, x="1"), tmx_code("c1", X, 1, x="1"), "A", tmx_code("c2", X, 2)),
                 '<x id="1"/><x id="c0"/>A<x id="c1"/>', id="unnamed-after-a-repeated-code"),
    pytest.param(segment(tmx_code("c0", X, 0), "a", tmx_code("c1", X, 1, x="2")),
                 segment(tmx_code("c0", X, 0, x="2"), tmx_code("c1", X, 1, x="9"), "A", tmx_code("c2", X, 2)),
                 '<x id="2"/><x id="9"/>A<x id="c0"/>', id="unnamed-after-a-code-the-source-lacks"),
    # ... and, where every source code is named, the one of its kind no code
    # stands for: of its content first, then the first in order.
    pytest.param(segment(tmx_code("c0", X, 0, x="2", text="<br/>"), "a", tmx_code("c1", X, 1, x="5", text="<img/>")),
                 segment(tmx_code("c0", X, 0, text="<img/>"), "A", tmx_code("c1", X, 1, x="2", text="<br/>")),
                 '<ph id="5">&lt;img/&gt;</ph>A<ph id="2">&lt;br/&gt;</ph>', id="unnamed-beside-a-named-one"),
    pytest.param(segment(tmx_code("c0", X, 0, x="3", text="<br/>"), tmx_code("c1", X, 1, x="5", text="<img/>"),
                         tmx_code("c2", X, 2, x="7", text="<i/>"), "a"),
                 segment(tmx_code("c0", X, 0, x="7", text="<i/>"), tmx_code("c1", X, 1, text="<img/>"), "A",
                         tmx_code("c2", X, 2, text="<hr/>")),
                 '<ph id="7">&lt;i/&gt;</ph><ph id="5">&lt;img/&gt;</ph>A<ph id="3">&lt;hr/&gt;</ph>',
                 id="unnamed-by-content-then-order"),
]


@pytest.mark.parametrize(("source", "target", "written"), MOVED_CODES)
def test_a_translations_codes_take_the_ids_of_the_source_codes_they_stand_for(tmp_path, caplog, source, target,
                                                                               written):
    unit = tagged(*source, *target)
    (host, _), (engine, _) = both_roads(tmp_path, caplog, "xliff", lambda: document({"u": unit}, streaming=False))
    assert engine == host
    assert f"<target>{written}</target>" in host.decode()


# Codes with no content of their own (an XLIFF g, x, bx or ex, a sub
# directly inside a hi): each is an empty TMX code of its kind, and reads
# back as the same code.
EMPTY_CODES = [
    pytest.param([CodePart("o"), TextPart("b"), CodePart("c")],
                 {"o": code("o", T.CUSTOM_OPEN, 0, "p0", "g"), "c": code("c", T.CUSTOM_CLOSE, 1, "p0", "g")},
                 '<bpt i="0"/>b<ept i="0"/>', id="pair"),
    pytest.param([CodePart("x")], {"x": code("x", T.CUSTOM_STANDALONE, 0, None, "x")},
                 '<ph x="0"/>', id="standalone"),
    pytest.param([CodePart("o"), TextPart("b")], {"o": code("o", T.B_OPEN, 0, None, "bx")},
                 '<it pos="begin" x="0" type="bold"/>b', id="lone-open"),
    pytest.param([TextPart("b"), CodePart("c")], {"c": code("c", T.CUSTOM_CLOSE, 0, None, "ex")},
                 'b<it pos="end" x="0"/>', id="lone-close"),
    pytest.param([CodePart("h"), CodePart("s"), TextPart("b"), CodePart("t"), CodePart("i")],
                 {"h": code("h", T.CUSTOM_OPEN, 0, "p1", "hi"), "s": code("s", T.CUSTOM_OPEN, 1, "p2", "sub"),
                  "t": code("t", T.CUSTOM_CLOSE, 2, "p2", "sub"), "i": code("i", T.CUSTOM_CLOSE, 3, "p1", "hi")},
                 '<hi><bpt i="1"/>b<ept i="1"/></hi>', id="sub-in-hi"),
]


def code_view(parts, tag_map):
    """The codes of a segment in order: kind, pair (numbered as met), content."""
    pairs: dict = {}
    return [(str(tag_map[part.ref].type).rpartition(".")[2],
             tag_map[part.ref].pair_id and pairs.setdefault(tag_map[part.ref].pair_id, len(pairs)),
             tag_map[part.ref].original_text) for part in parts if type(part) is CodePart]


@pytest.mark.parametrize(("parts", "tag_map", "written"), EMPTY_CODES)
def test_codes_without_content_are_written_empty_and_read_back_the_same(tmp_path, caplog, parts, tag_map, written):
    import tesra

    text = "".join(part.value for part in parts if type(part) is TextPart)
    unit = tagged("a" + text, [TextPart("a"), *parts], tag_map)
    (host, _), (engine, _) = both_roads(tmp_path, caplog, "tmx", lambda: document({"u": unit}, streaming=False))
    assert engine == host
    assert f"<seg>a{written}</seg>" in host.decode()
    check_xml(tmp_path / "engine" / "out.tmx")
    (read,) = tesra.parse.tmx(str(tmp_path / "engine" / "out.tmx")).data.values()
    assert code_view(read.tags.source_parts, read.tags.source_tag_map) == code_view(unit.tags.source_parts, tag_map)


def _form(source, index=None, **extensions):
    plural_extensions = {} if index is None else {"gettext_index": index}
    return Data(source, source.upper(), plural=Plural("files", extensions=plural_extensions),
                status=S.TRANSLATED, extensions=extensions)


# Forms of plurals, as a catalogue names them (its index in the unit), as
# another tool does (an approved group), by their ids' "[n]" alone, and a
# unit with a plural but no form index, which no group holds.
PLURAL_UNITS = {
    "file": _form("file", gettext_index="0"),
    "file[1]": _form("files", gettext_index="1"),
    "between": Data("between", "dazwischen"),
    "3[0]": _form("one", xliff_approved="yes"),
    "3[1]": _form("more", "1", xliff_approved="yes"),
    "3[2]": _form("many", "2", xliff_approved="yes"),
    "f[0]": _form("f0"),
    "f[1]": _form("f1"),
    "g[0]": _form("g0"),  # another plural right after one
    "category": Data("c", "C", plural=Plural("c")),
    "h[0]": _form("h0", "0"),
    "h[1]": _form("h1", "1"),  # the last unit: its group closes before the body
}


@pytest.mark.parametrize("streaming", [False, True], ids=["document", "stream"])
def test_both_roads_write_plurals_in_groups(tmp_path, caplog, streaming):
    host, engine = both_roads(tmp_path, caplog, "xliff", lambda: document(PLURAL_UNITS, streaming=streaming))
    assert engine == host
    text = engine[0].decode("utf-8")
    assert re.findall(r'<(group|/group|trans-unit)(?: id="([^"]*)")?', text) == [
        ("group", "file"), ("trans-unit", "file[0]"), ("trans-unit", "file[1]"), ("/group", ""),
        ("trans-unit", "between"),
        ("group", "3"), ("trans-unit", "3[0]"), ("trans-unit", "3[1]"), ("trans-unit", "3[2]"), ("/group", ""),
        ("group", "f"), ("trans-unit", "f[0]"), ("trans-unit", "f[1]"), ("/group", ""),
        ("group", "g"), ("trans-unit", "g[0]"), ("/group", ""),
        ("trans-unit", "category"),
        ("group", "h"), ("trans-unit", "h[0]"), ("trans-unit", "h[1]"), ("/group", ""),
    ]
    assert '<group id="3" restype="x-gettext-plurals" approved="yes">' in text
    check_xml(tmp_path / "engine" / "out.xliff")
