"""A document held in memory and the same document streamed are written to
the same bytes: the first by the engine's catalogue (unless it leaves the
document to the host), the second by the host writer through its spool."""

from __future__ import annotations

import json

import polib
import pytest

from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from tesra import _tesra_native as native
from tesra.exporters import po
from tesra.exporters.po import export_po

from .catalogue_check import compiled_catalogue, msgfmt_check

T = TranslationStatus.TRANSLATED


def _plural(source, target, variant, category=None, **extensions):
    return Data(source=source, target=target, status=T, plural=Plural(variant=variant, category=category),
                extensions=extensions)


_LONG_WORDS = " ".join(f"word{n}" for n in range(60))
_LONG_UNBROKEN = "x" * 200
_MULTIBYTE = "Größe ändern — 文字列の長さを変更します " * 6

DOCUMENTS = {
    "plain": {
        "Save": Data(source="Save", target="Speichern", status=T),
        "Open": Data(source="Open", target="Öffnen", status=TranslationStatus.DRAFT),
        "empty": Data(source="Nothing yet", target=None),
        "blank": Data(source="Blank", target=""),
    },
    "plurals with gaps": {
        "f[0]": _plural("1 file", "1 Datei", "%d files", PluralCategory.ONE),
        "other": Data(source="Between", target="Dazwischen", status=T),
        "f[1]": _plural("%d files", "%d Dateien", "%d files", PluralCategory.OTHER),
        "g[2]": _plural("a", "c", "as", gettext_index="2"),
        "g[0]": _plural("a", "a0", "as", gettext_index="0"),
        "h[5]": _plural("b", "b5", "bs"),
        "lone[3]": _plural("q", "q3", ""),
    },
    "contexts and taken keys": {
        "menu\x04Open": Data(source="Open", target="Öffnen (Menü)", status=T),
        "Open": Data(source="Open", target="Öffnen", status=T),
        "open-2": Data(source="Open", target="Aufmachen", status=T),
        "open-3": Data(source="Open", target="Aufmachen", status=T, extensions={"po_msgctxt": "open-2"}),
        "ctx": Data(source="Close", target="Schließen", status=T, extensions={"po_msgctxt": "dialog"}),
        "key": Data(source="Quit", target="Beenden", status=T, comments=[Comment(context="c", context_key="app")]),
        "header-clash": Data(source="", target="leer", status=T),
    },
    "comments flags references previous obsolete": {
        "a": Data(
            source="Alpha", target="Alfa", status=TranslationStatus.DRAFT,
            comments=[
                Comment(context="translator says\r\nhi", extensions={"po_comment_kind": "translator"}),
                Comment(context="extracted one"),
                Comment(context="extracted\rtwo"),
            ],
            extensions={
                "flags": "c-format, no-wrap\npython-format, fuzzy",
                "references": "src/a.c:12, src/b.c:3,src/with space.c, noline",
                "po_previous": 'msgctxt "old"\nmsgid "Alfa "\n"old"',
            },
        ),
        "gone": Data(source="Gone", target="Weg", status=T,
                     extensions={"po_obsolete": "true", "references": "x.c:1"}),
        "gone-plural[0]": _plural("one gone", "einer weg", "many gone", PluralCategory.ONE, obsolete="yes"),
        "gone-plural[1]": _plural("many gone", "viele weg", "many gone", PluralCategory.OTHER, obsolete="yes"),
    },
    "comments flags references": {
        "a": Data(
            source="Alpha", target="Alfa", status=TranslationStatus.DRAFT,
            comments=[
                Comment(context="", extensions={"po_comment_kind": "translator"}),
                Comment(context="translator says\r\nhi", extensions={"po_comment_kind": "translator"}),
                Comment(context="extracted one"),
                Comment(context="extracted\rtwo"),
            ],
            extensions={
                "flags": "c-format, no-wrap\npython-format, fuzzy,\u2003range: 0..5 ",
                "references": "src/a.c:12, src/b.c:3,src/with space.c, noline,\u00a0x:1:2\r\ny",
                "po_obsolete": "no",
            },
        ),
        "b": Data(source="Beta", target="Beta", status=T, extensions={"flags": ",, fuzzy", "references": " , "}),
    },
    "previous fields spelt every way": {
        "p1": Data(source="New", target="Neu", status=TranslationStatus.DRAFT, extensions={
            "po_previous": ' msgctxt  "ctx"\r\n\tmsgid "Ol\\x64 \\101\\7\\u00e9\\U0001F600 \\q"\n"more"\n\n'
                           '"and more " \nmsgid_plural "Olds"\nmsgid\t"skipped"\n"' + "long " * 20 + '"',
        }),
        "p2": Data(source="Other", target="Andere", status=T, extensions={"po_previous": 'msgid "a"\nmsgid "b"'}),
        "p3": Data(source="Stray", target="Streu", status=T, extensions={"po_previous": '"no keyword yet"'}),
    },
    "folded by polib": {
        "long comment": Data(source="c", target="c", status=T, comments=[Comment(context="note " * 30)]),
        "long translator comment": Data(
            source="t", target="t", status=T,
            comments=[Comment(context="tab\there " * 12, extensions={"po_comment_kind": "translator"})],
        ),
        "long references": Data(source="r", target="r", status=T,
                                extensions={"references": ", ".join(f"src/file-{n}.c:{n}" for n in range(12))}),
        "hyphens": Data(source="well-known self-evident re-entry -- dash " * 5,
                        target="wohl-bekannte Selbst-Verständlichkeit -- Strich " * 5, status=T),
    },
    "long lines escapes and control characters": {
        "words": Data(source=_LONG_WORDS, target=_LONG_WORDS.upper(), status=T),
        "unbroken": Data(source=_LONG_UNBROKEN, target=_LONG_UNBROKEN, status=T),
        "multibyte": Data(source=_MULTIBYTE, target=_MULTIBYTE[::-1], status=T),
        "escapes": Data(source='Tab\there "quoted" back\\slash', target='\a\b\f\v\r ok', status=T),
        "lines": Data(source="line one\nline two\n" + _LONG_WORDS + "\n", target="eins\nzwei\n", status=T),
        "id with\nnewline": Data(source="Newline id", target="Zeile", status=T),
    },
    "past the readers' line limit": {
        "unbroken": Data(source="u", target="\u00e9" * 300_001 + '\\"q' + "x" * 800_000 + "\x01", status=T),
        "words": Data(source="w", target="word " * 250_000, status=T, comments=[Comment(context="c " * 200_000)]),
        "obsolete": Data(source="o", target="y" * 1_100_000, status=T, extensions={"po_obsolete": "true"}),
    },
}


def _header_document(data) -> dict:
    return {
        "": Data(
            source="Project-Id-Version: demo 1.0\nReport-Msgid-Bugs-To: someone\nX-Custom: yes\n",
            comments=[Comment(context="Header translator note", extensions={"po_comment_kind": "translator"})],
            extensions={"xliff_restype": "x-gettext-domain-header", "flags": "fuzzy"},
        ),
        **data,
    }


def _structures(data, **header):
    memory = BaseStructure(source_locale="en", data=dict(data), **header)
    streamed = StreamingStructure(source_locale="en", items=list(data.items()), **header)
    return memory, streamed


_HEADERS = {
    "de": {"target_locale": "de", "export_origin": "demo tool"},
    "pl": {"target_locale": "pl"},
    "no locale": {"target_locale": None},
    "metadata": {
        "target_locale": "ja",
        "extensions": {
            "po_metadata_json": json.dumps({"Project-Id-Version": "x " * 50, "Plural-Forms": "nplurals=3; plural=0;"}),
            "po_header_translator_comments": "first\nsecond",
            "po_header_flags": "fuzzy",
            "po_header_extracted_comments": "made by hand",
        },
    },
}


@pytest.mark.parametrize("header", sorted(_HEADERS))
@pytest.mark.parametrize("name", sorted(DOCUMENTS))
@pytest.mark.parametrize("with_header_unit", [False, True])
def test_memory_and_streamed_documents_write_the_same_bytes(tmp_path, monkeypatch, name, header, with_header_unit):
    data = _header_document(DOCUMENTS[name]) if with_header_unit else DOCUMENTS[name]
    memory, streamed = _structures(data, **_HEADERS[header])
    host_roads = []
    host_writer = po._export_single
    monkeypatch.setattr(po, "_export_single", lambda *args: host_roads.append(args) or host_writer(*args))
    export_po(memory, tmp_path / "memory.po")
    assert not host_roads
    export_po(streamed, tmp_path / "streamed.po")
    written = (tmp_path / "memory.po").read_bytes()
    assert written == (tmp_path / "streamed.po").read_bytes()
    msgfmt_check(tmp_path / "memory.po")


def test_one_catalogue_per_locale_is_the_same_either_way(tmp_path):
    data = {
        "hello": Data(source="hello", targets={"de": TargetData(text="hallo"), "fr": TargetData(text="salut")}),
        "f[0]": Data(source="1 file", plural=Plural(variant="%d files", category=PluralCategory.ONE),
                     targets={"de": TargetData(text="1 Datei"), "fr": TargetData(text="1 fichier")}),
        "f[1]": Data(source="%d files", plural=Plural(variant="%d files", category=PluralCategory.OTHER),
                     targets={"de": TargetData(text="%d Dateien")}),
        "bare": Data(source="untranslated"),
    }
    memory, streamed = _structures(data, target_locale=None, target_locales=("de", "fr"))
    export_po(memory, tmp_path / "memory")
    export_po(streamed, tmp_path / "streamed")
    for name in ("de.po", "fr.po"):
        assert (tmp_path / "memory" / name).read_bytes() == (tmp_path / "streamed" / name).read_bytes()
        msgfmt_check(tmp_path / "memory" / name)


@pytest.mark.parametrize(
    "data, message",
    [
        ({"a": Data(source="x", extensions={"gettext_index": "nope"}, plural=Plural(variant="xs"))},
         "Invalid gettext plural index"),
        ({"a[0]": Data(source="x", plural=Plural(variant="xs" * 9_000_000))}, "rendering limit"),
        ({"a[" + "0" * 5000 + "1]": Data(source="x", plural=Plural(variant="xs"))}, "an integer of 5001 digits"),
        ({"a": Data(source="x", extensions={"flags": "f," * 70000})}, "65536-flag limit"),
        ({"a": Data(source="x", extensions={"po_previous": 'msgid "\\U00110000"'})}, "hexadecimal escape"),
        ({"a": Data(source="x", extensions={"po_previous": 'msgid "\\u12"'})}, "hexadecimal escape"),
        ({"a": Data(source="x", extensions={"po_previous": 'msgid "x\\"'})}, "ends with an escape prefix"),
        ({"a": Data(source="x", extensions={"po_previous": "msgid x"})}, "string literal: 'x'"),
    ],
)
def test_memory_road_refuses_what_the_disk_road_refuses(tmp_path, data, message):
    for document in _structures(data, target_locale="de"):
        with pytest.raises(ValueError, match=message):
            export_po(document, tmp_path / "out.po")
        assert not (tmp_path / "out.po").exists()


@pytest.mark.parametrize(
    ("unit_id", "index", "problem"),
    [
        ("a", "nope", "Invalid gettext plural index: 'nope'"),
        # ASCII digits only: no sign, no blanks, no digits of other scripts
        ("a", "-1", "Invalid gettext plural index: '-1'"),
        ("a", " 1", "Invalid gettext plural index: ' 1'"),
        ("a", "\u0661", "Invalid gettext plural index: '\u0661'"),
        ("a", "4294967296", "Gettext plural index must be between 0 and 4294967295, got 4294967296"),
        # the index a plural variant's id ends in
        ("a[99999999999999999999]", None,
         "Gettext plural index must not exceed 4294967295, got 99999999999999999999"),
    ],
)
def test_an_invalid_gettext_index_names_the_file_and_the_unit(tmp_path, unit_id, index, problem):
    extensions = {} if index is None else {"gettext_index": index}
    data = {"ok": Data(source="ok"), unit_id: Data(source="x", extensions=extensions, plural=Plural(variant="xs"))}
    target = tmp_path / "out.po"
    for document in _structures(data, target_locale="de"):
        with pytest.raises(ValueError) as info:
            export_po(document, target)
        assert type(info.value) is ValueError
        assert str(info.value) == f"{str(target)!r}, unit {unit_id!r}: {problem}"
        assert not target.exists()


def test_two_forms_at_one_gettext_index_are_refused_naming_the_file_and_the_unit(tmp_path):
    # The later form would replace the earlier one's translation.
    data = {
        "f[0]": _plural("file", "Datei", "files", gettext_index="0"),
        "f[1]": _plural("files", "Dateien", "files", gettext_index="1"),
        "f[2]": _plural("files", "Dateien!", "files", gettext_index="1"),
    }
    target = tmp_path / "out.po"
    for document in _structures(data, target_locale="de"):
        with pytest.raises(ValueError) as info:
            export_po(document, target)
        assert str(info.value) == (
            f"{str(target)!r}, unit 'f[2]': Gettext plural index 1 is given to another form of the same entry"
        )
        assert not target.exists()


# A line break in a header value (a tool's name, a field of the input)
# would start fields of its own, another charset among them: every run of
# them is written as a space, and the header keeps its own fields.
@pytest.mark.parametrize("line_break", ["\n", "\r\n", "\u2028"], ids=["LF", "CRLF", "LS"])
@pytest.mark.parametrize("field", ["origin", "metadata"])
def test_a_header_value_keeps_its_line_breaks_in_its_field(tmp_path, line_break, field):
    forged = f"Foo{line_break}Content-Type: text/plain; charset=ISO-8859-1{line_break}Language: xx"
    if field == "origin":
        header, key = {"export_origin": forged}, "X-Generator"
    else:
        header, key = {"extensions": {"po_metadata_json": json.dumps({f"X-{line_break}Note": forged})}}, "X- Note"
    data = {"hello": Data(source="Hello", target="D\u00e9j\u00e0 vu", status=T)}
    for road, document in zip(("memory", "stream"), _structures(data, target_locale="fr", **header)):
        out = tmp_path / f"{road}.po"
        export_po(document, out)
        msgfmt_check(out)
        catalogue = polib.pofile(str(out))
        assert catalogue.metadata[key] == "Foo Content-Type: text/plain; charset=ISO-8859-1 Language: xx"
        assert (catalogue.metadata["Content-Type"], catalogue.metadata["Language"]) == (
            "text/plain; charset=UTF-8", "fr")
        translations = compiled_catalogue(out, tmp_path)
        if translations is not None:
            assert translations.gettext("Hello") == "D\u00e9j\u00e0 vu"


@pytest.mark.parametrize(
    "data",
    [
        {"ok": Data(source="ok"), "bad": Data(source="two \ud800 halves", target="zwei")},
        {"f[0]": _plural("one", "eins", "many"), "f[1]": _plural("many", "vi\udc00ele", "many")},
        {"f[0]": _plural("one", "eins", "ma\ud800ny"), "f[1]": _plural("many", "viele", "many")},
        {"p": Data(source="p", extensions={"po_previous": 'msgid "half \\ud800"'})},
    ],
    ids=["singular", "plural target", "plural source", "previous field"],
)
def test_an_unwritable_text_is_told_alike_on_both_roads(tmp_path, data):
    messages = []
    for document in _structures(data, target_locale="de"):
        with pytest.raises(ValueError) as info:
            export_po(document, tmp_path / "out.po")
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert list(tmp_path.iterdir()) == []


_REFUSED = [
    ({"ok": Data(source="ok"), "bad": Data(source="a\x00b", target="x")}, "bad", "msgid contains U+0000"),
    ({"a": Data(source="a", target="x\x04y")}, "a", "msgstr contains U+0004"),
    ({"a": Data(source="a", target="x", extensions={"po_msgctxt": "c\x04"})}, "a", "msgctxt contains U+0004"),
    ({"f[0]": _plural("one", "eins", "many"), "f[1]": _plural("many", "vi\x00ele", "many")}, "f[1]",
     "msgstr contains U+0000"),
    ({"f[0]": _plural("one", "eins", "ma\x04ny"), "f[1]": _plural("many", "viele", "ma\x04ny")}, "f[0]",
     "msgid_plural contains U+0004"),
    ({"a": Data(source="a", comments=[Comment(context="note\x00")])}, "a", "extracted comment contains U+0000"),
    ({"a": Data(source="a", extensions={"references": "a.c:1, b\x00.c"})}, "a", "reference contains U+0000"),
    ({"a": Data(source="a", extensions={"po_previous": 'msgid "old\\004"'})}, "a",
     "previous msgid contains U+0004"),
    ({"": Data(source="X-A: b\x04\n", extensions={"xliff_restype": "x-gettext-domain-header"})}, None,
     "header field contains U+0004"),
]


@pytest.mark.parametrize("data, unit_id, problem", _REFUSED)
def test_a_text_no_catalogue_carries_is_refused_alike_on_both_roads(tmp_path, data, unit_id, problem):
    # msgfmt cuts a text at a NUL and refuses U+0004, the context separator
    # of compiled catalogues: such a catalogue is not written at all.
    where = repr(str(tmp_path / "out.po")) + ("" if unit_id is None else f", unit {unit_id!r}")
    for document in _structures(data, target_locale="de"):
        with pytest.raises(ValueError) as info:
            export_po(document, tmp_path / "out.po")
        assert str(info.value) == f"{where}: PO {problem}, which a PO catalogue cannot carry"
        assert type(info.value) is ValueError
        assert list(tmp_path.iterdir()) == []


def test_a_catalogue_per_locale_names_its_own_file(tmp_path):
    data = {"a": Data(source="a", targets={"de": TargetData(text="gut"), "fr": TargetData(text="ma\x00l")})}
    for document in _structures(data, target_locale=None, target_locales=("de", "fr")):
        with pytest.raises(ValueError, match=r"fr\.po', unit 'a': PO msgstr contains U\+0000"):
            export_po(document, tmp_path / "out")


def test_comments_flags_and_references_may_hold_the_context_separator(tmp_path):
    data = {"a": Data(source="a", target="b", comments=[Comment(context="note\x04")],
                      extensions={"flags": "x\x04", "references": "f\x04.c:1"})}
    memory, streamed = _structures(data, target_locale="de")
    export_po(memory, tmp_path / "memory.po")
    export_po(streamed, tmp_path / "streamed.po")
    assert (tmp_path / "memory.po").read_bytes() == (tmp_path / "streamed.po").read_bytes()
    assert "#. note\x04\n" in (tmp_path / "memory.po").read_text()
    msgfmt_check(tmp_path / "memory.po")


def _random_text(rng, length):
    alphabet = "ab cd-\\\"\t\b\vé文\n\r\x85\u2028_.!'"
    weights = [20, 20, 10, 20, 20, 3, 3, 3, 2, 2, 0.02, 3, 3, 0.02, 0.01, 0.01, 0.01, 2, 2, 1, 1]
    return "".join(rng.choices(alphabet, weights, k=length))


def _written_text(entry):
    """polib's text of the entry, its comments a line each; an obsolete one
    as the writer gives it: the live text with every line but comments
    behind "#~ "."""
    if not entry.obsolete:
        return po._render_folded(entry)
    entry.obsolete = False
    live = po._render_folded(entry)
    entry.obsolete = True
    return "\n".join(line if not line or line.startswith("#") else "#~ " + line for line in live.split("\n"))


def _engine_render(entry):
    fields = (entry.msgctxt, entry.msgid, entry.msgid_plural, entry.msgstr, entry.msgstr_plural,
              entry.comment, entry.tcomment, entry.occurrences, entry.flags, entry.previous_msgctxt,
              entry.previous_msgid, entry.previous_msgid_plural, entry.obsolete)
    return native._render_po_catalogue_entry(fields)


@pytest.mark.parametrize(
    "render, least, most",
    [(po._render_plain_entry, 1000, 3600), (_engine_render, 1500, 3900)],
    ids=["host plain entries", "engine"],
)
def test_entries_render_as_polib_renders_them(render, least, most):
    # Lengths cluster about the folding width, so both sides of every
    # boundary are drawn; half the entries are ASCII, where the engine
    # folds hyphenated words itself.
    import random

    import polib

    rng = random.Random(20261213)
    taken = 0
    for _ in range(4000):
        ascii_only = rng.random() < 0.5

        def text(length):
            drawn = _random_text(rng, length)
            return drawn.encode("ascii", "ignore").decode() if ascii_only else drawn

        lengths = [rng.choice((0, 1, 60, 62, 64, 66, 68, 70, 72, 74, 75, 76, 80, 150)) for _ in range(6)]
        entry = polib.POEntry(msgid=text(lengths[0]), msgstr=text(lengths[1]))
        if rng.random() < 0.3:
            entry.msgctxt = text(lengths[2])
        if rng.random() < 0.3:
            entry.msgid_plural = text(lengths[3])
            entry.msgstr_plural = {index: text(lengths[4]) for index in range(rng.randint(1, 3))}
        if rng.random() < 0.3:
            entry.comment = "\n".join(text(lengths[5]).replace("\n", "") for _ in range(2))
        if rng.random() < 0.3:
            entry.tcomment = text(lengths[4]).replace("\n", "")
        if rng.random() < 0.3:
            entry.flags = ["fuzzy", "c-format"][: rng.randint(1, 2)]
        if rng.random() < 0.3:
            entry.occurrences = [("src/a-b.c", "12"), ("x" * lengths[5], "")]
        if rng.random() < 0.1:
            entry.previous_msgid = text(lengths[2])
        if rng.random() < 0.05:
            entry.previous_msgctxt = text(lengths[3])
        if rng.random() < 0.05:
            entry.previous_msgid_plural = text(lengths[0])
        if rng.random() < 0.1:
            entry.obsolete = True
        rendered = render(entry)
        if rendered is not None:
            taken += 1
            assert rendered == _written_text(entry), entry
    assert least < taken < most  # the road was taken often enough to mean something


_LONG_NOTE = "A note that runs past the folding width of seventy-eight columns, with well-known hyphen-words in it"


def test_comment_lines_are_written_whole(tmp_path):
    # gettext folds no comment: a folded unit-id marker would read back as
    # another id and two notes, and a folded note gains line breaks.
    from tesra import parse

    long_id = "menu/file/open-recent-documents-list"
    translator = {"po_comment_kind": "translator"}
    data = {
        long_id: Data(source="Open", target="Öffnen", status=T),
        "Note": Data(source="Note", target="Notiz", status=T,
                     comments=[Comment(context=_LONG_NOTE, extensions=translator), Comment(context=_LONG_NOTE + ".")]),
        "Gone": Data(source="Gone", target="Weg", status=T, comments=[Comment(context=_LONG_NOTE)],
                     extensions={"po_obsolete": "true"}),
    }
    header = {"po_header_translator_comments": _LONG_NOTE, "po_header_extracted_comments": _LONG_NOTE}
    for document in _structures(data, target_locale="de", extensions=header):
        path = tmp_path / f"{type(document).__name__}.po"
        export_po(document, path)
        text = path.read_text(encoding="utf-8")
        for line in (f"# {_LONG_NOTE}\n#. {_LONG_NOTE}\nmsgid \"\"", f"# {_LONG_NOTE}\n#. {_LONG_NOTE}.\nmsgid",
                     f"#. {_LONG_NOTE}\n#~ msgid", "#. tesra_unit_id_v1:" + long_id.encode().hex() + "\nmsgid"):
            assert line in text
        msgfmt_check(path)
        units = parse.po(str(path), progress=False).data
        assert list(units) == [long_id, "Note"]
        assert [c.context for c in units[long_id].comments] == []
        assert [c.context for c in units["Note"].comments] == [_LONG_NOTE, _LONG_NOTE + "."]
    assert (tmp_path / "BaseStructure.po").read_bytes() == (tmp_path / "StreamingStructure.po").read_bytes()


def _catalogue(language, forms):
    header = f'msgid ""\nmsgstr ""\n"Language: {language}\\n"\n\nmsgid "one"\nmsgstr "un"\n'
    if forms:
        header += '\nmsgid "%d file"\nmsgid_plural "%d files"\n' + "".join(
            f'msgstr[{n}] "%d f{n}"\n' for n in range(forms))
    return header


_FR_RULE = "nplurals=3; plural=(n <= 1 ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2);"
_RU_EXPRESSION = "(n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14) ? 1 : 2)"


@pytest.mark.parametrize(
    ("language", "forms", "rule"),
    [
        # a catalogue without the field is read by gettext's default rule
        ("fr", 2, "nplurals=2; plural=(n != 1);"),
        # entries that have the forms of their language's rule get that rule
        ("fr", 3, _FR_RULE),
        ("fr", 0, _FR_RULE),
        ("de", 2, "nplurals=2; plural=(n != 1);"),
        # entries with more forms than their language's rule: the rule picks
        # every form it has, and the count keeps the forms past them, which
        # read back without a category as they were read
        ("ru", 4, f"nplurals=4; plural={_RU_EXPRESSION};"),
        ("de", 3, "nplurals=3; plural=(n != 1);"),
    ],
)
def test_a_catalogue_without_plural_forms_keeps_the_forms_of_its_entries(tmp_path, language, forms, rule):
    from tesra import parse
    from tesra.parsers.po import PoExtractor

    original = tmp_path / "original.po"
    original.write_text(_catalogue(language, forms), encoding="utf-8")
    read = parse.po(str(original), progress=False)
    header = {"target_locale": read.target_locale, "extensions": read.extensions}
    for document in _structures(read.data, **header):
        path = tmp_path / f"{type(document).__name__}.po"
        export_po(document, path)
        assert f'"Plural-Forms: {rule}\\n"' in path.read_text(encoding="utf-8")
        msgfmt_check(path)
        again = parse.po(str(path), progress=False).data
        assert list(again) == list(read.data)
        expected = [(u.target, u.plural) for u in read.data.values()]
        if language == "fr" and forms == 2:
            # Read back by the rule written, gettext's default, which sends 0
            # (French "one") to the second form: the first has no category
            # of its own, the second is "other".
            expected[1:] = [(target, Plural(variant=plural.variant, category=category, extensions=plural.extensions))
                            for (target, plural), category in zip(expected[1:], (None, PluralCategory.OTHER))]
        assert [(u.target, u.plural) for u in again.values()] == expected
        assert [(u.target, u.plural) for _, u in PoExtractor(str(path)).extract()] == expected
    assert (tmp_path / "BaseStructure.po").read_bytes() == (tmp_path / "StreamingStructure.po").read_bytes()
