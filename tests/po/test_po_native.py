"""The native PO engine as the host sees it: PoReader, materialize_po and
export_base_po. Every catalogue written here is checked with msgfmt."""

from __future__ import annotations

import threading

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    TargetData,
    TranslationStatus,
)

from .catalogue_check import msgfmt_check

CATALOGUE = r'''# Translator note
msgid ""
msgstr ""
"Project-Id-Version: demo 1.0\n"
"Language: de\n"
"X-Generator: hand\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

#. shown on the toolbar
#: src/app.c:10 src/menu.c
#, c-format
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

# careful
#, fuzzy
msgctxt "menu"
msgid "Open"
msgstr "Öffnen"

msgid "Open"
msgstr ""

msgid "tab\there \"quoted\"\n"
msgstr "Tab\tda \"zitiert\"\n"
'''


@pytest.fixture
def catalogue(tmp_path):
    path = tmp_path / "de.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    msgfmt_check(path)
    return path


def read_all(reader, batch_size=256):
    units = []
    while batch := reader.read_batch(batch_size):
        units.extend(batch)
    return units


# ------------------------------------------------------------------ reading


def test_reader_streams_units_and_header(catalogue):
    reader = native.PoReader(str(catalogue))
    assert not reader.closed
    assert (reader.source_locale, reader.target_locale, reader.target_language) == (None, "de", "de")
    assert reader.target_locales == ["de"] and reader.export_origin == "hand"
    assert reader.extensions["po_import_mode"] == "gettext"
    assert reader.extensions["po_header_translator_comments"] == "Translator note"
    units = read_all(reader, 2)
    assert reader.closed and reader.read_batch() == []
    assert [uid for uid, _ in units] == ["%d file", "%d file[1]", "po-1", "Open", 'tab\there "quoted"\n']
    one, many = units[0][1], units[1][1]
    assert (one.source, one.target, many.source, many.target) == ("%d file", "%d Datei", "%d files", "%d Dateien")
    assert one.plural == Plural(variant="%d files", category=PluralCategory.ONE, extensions={"gettext_index": "0"})
    assert one.status is TranslationStatus.TRANSLATED
    assert one.extensions["references"] == "src/app.c:10, src/menu.c"
    assert [c.context for c in one.comments] == ["shown on the toolbar"]
    assert many.comments == []
    fuzzy = units[2][1]
    assert fuzzy.status is TranslationStatus.DRAFT and fuzzy.extensions["po_msgctxt"] == "menu"
    assert units[3][1].status is TranslationStatus.NEW and units[3][1].target is None
    assert units[4][1].target == 'Tab\tda "zitiert"\n'


def test_source_mode_and_materialize(catalogue):
    doc = native.materialize_po(str(catalogue), "en", "fr", "source")
    assert type(doc) is BaseStructure
    assert (doc.source_locale, doc.target_locale, doc.format_version) == ("en", None, "0.1")
    assert all(d.target is None and d.status is TranslationStatus.NEW for d in doc.data.values())
    assert list(doc.data) == ["%d file", "%d file[1]", "po-1", "Open", 'tab\there "quoted"\n']


def test_materialize_reports_progress_and_projects(tmp_path):
    path = tmp_path / "many.po"
    path.write_text("".join(f'msgid "%s and {i}"\nmsgstr "x"\n\n' for i in range(2500)))
    counts = []
    doc, unprojected = native.materialize_po(
        str(path), projector=native._UnitProjector(True, True, None), progress=counts.append
    )
    assert counts[0] == 0 and sum(counts) == len(doc.data) == 2500 and len(counts) > 2 and unprojected == []
    assert doc.data["%s and 3"].source == "{TESRA_P1} and 3"
    with pytest.raises(TypeError, match="progress must be callable"):
        native.materialize_po(str(path), progress=1)

    def stop(n):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        native.materialize_po(str(path), progress=stop)


def test_a_unit_whose_projection_fails_is_built_as_read_and_listed(tmp_path):
    path = tmp_path / "limit.po"
    crowded = "%s " * 4100  # more placeholders than projection takes
    path.write_text(
        'msgid "a %s"\nmsgstr "b %s"\n\n'
        f'# tr\n#. note\n#: f.c:1\n#, c-format\nmsgctxt "k"\nmsgid "{crowded}"\nmsgstr "y %s"\n\n'
        'msgid "c %d"\nmsgstr "d %d"\n'
    )
    doc, unprojected = native.materialize_po(str(path), projector=native._UnitProjector(True, True, None))
    assert unprojected == ["po-1"]
    assert [u.source for u in doc.data.values()] == ["a {TESRA_P1}", crowded, "c {TESRA_P1}"]
    kept = doc.data["po-1"]
    assert (kept.target, kept.tags) == ("y %s", None)
    assert [(c.context, c.extensions["po_comment_kind"]) for c in kept.comments] == [
        ("tr", "translator"), ("note", "extracted")]
    assert kept.extensions == {"po_msgid": crowded, "po_entry_index": "1", "po_msgctxt": "k",
                               "flags": "c-format", "references": "f.c:1"}


@pytest.mark.parametrize(("batch", "first"), [(10, 2), (1, 1)])
def test_errors_come_after_the_units_read_before_them(tmp_path, batch, first):
    path = tmp_path / "bad.po"
    path.write_text('msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n\nmsgid "c\\xZ"\nmsgstr ""\n')
    reader = native.PoReader(str(path))
    got = reader.read_batch(batch)
    assert len(got) == first
    if first == 1:
        assert len(reader.read_batch(batch)) == 1
    with pytest.raises(ValueError, match=r"bad\.po:7: PO hexadecimal escape has no digits"):
        reader.read_batch(batch)
    with pytest.raises(RuntimeError, match="native PO reader is closed"):
        reader.read_batch(batch)
    with pytest.raises(ValueError, match="hexadecimal"):
        native.materialize_po(str(path))


def test_reader_arguments_and_lifecycle(tmp_path, catalogue):
    with pytest.raises(ValueError, match=r"got \"Gettext\""):
        native.PoReader(str(tmp_path / "missing.po"), mode="Gettext")
    with pytest.raises(FileNotFoundError):
        native.PoReader(str(tmp_path / "missing.po"))
    with pytest.raises(TypeError, match="^argument 'path'"):
        native.PoReader(catalogue)
    with pytest.raises(TypeError, match="^argument 'source_locale'"):
        native.materialize_po(str(catalogue), 1)
    reader = native.PoReader(str(catalogue))
    for bad in (0, 16385):
        with pytest.raises(ValueError, match="batch_size must be between 1 and 16384"):
            reader.read_batch(bad)
    assert len(reader.read_batch(16384)) == 5
    assert reader.close() is None and reader.close() is None
    assert reader.closed and reader.target_locale == "de"
    with pytest.raises(RuntimeError, match="native PO reader is closed"):
        reader.read_batch()

    empty = tmp_path / "empty.po"
    empty.write_bytes(b"")
    reader = native.PoReader(str(empty))
    assert reader.closed and reader.read_batch() == [] and reader.read_batch() == []
    assert reader.extensions == {"input_format": "po", "source_po": str(empty), "po_import_mode": "gettext"}


def test_one_call_at_a_time(tmp_path):
    path = tmp_path / "big.po"
    path.write_text("".join(f'msgid "m{i}"\nmsgstr "t{i}"\n\n' for i in range(200_000)))
    reader = native.PoReader(str(path))
    errors = []

    def other():
        try:
            for _ in range(2000):
                reader.read_batch(1)
        except RuntimeError as e:
            errors.append(str(e))

    thread = threading.Thread(target=other)
    thread.start()
    for _ in range(50):
        try:
            reader.read_batch(16384)
        except RuntimeError as e:
            errors.append(str(e))
    thread.join()
    reader.close()
    assert set(errors) <= {"Already borrowed"}


# ------------------------------------------------------------------ writing


def document(data, target_locale=None, target_locales=(), extensions=None, source_locale="en"):
    return BaseStructure(source_locale, target_locale, data, tuple(target_locales),
                         extensions=dict(extensions or {}))


def test_round_trip_keeps_the_catalogue(catalogue, tmp_path):
    doc = native.materialize_po(str(catalogue))
    out = tmp_path / "out.po"
    assert native.export_base_po(doc, str(out)) == 4
    msgfmt_check(out)
    again = native.materialize_po(str(out))
    assert list(again.data) == list(doc.data)
    for uid, unit in doc.data.items():
        other = again.data[uid]
        assert (other.source, other.target, other.status, other.plural) == (
            unit.source, unit.target, unit.status, unit.plural)
        assert other.comments == unit.comments
    text = out.read_text()
    assert '"Language: de\\n"' in text and "# Translator note\n" in text
    assert 'msgid "tab\\there \\"quoted\\"\\n"\n' in text


def test_units_from_elsewhere_and_locales(tmp_path):
    data = {
        "hello": Data(source="hello", targets={"de": TargetData(text="hallo"), "fr": TargetData(text="salut")}),
        "ctx\x04save": Data(source="save", target="sichern", status=TranslationStatus.DRAFT,
                            comments=[Comment(context="a note", extensions={"po_comment_kind": "translator"})]),
    }
    out = tmp_path / "x.po"
    assert native.export_base_po(document(data, None, ["de", "fr"]), str(out)) is None
    assert not out.exists()
    assert native.export_base_po(document(data, "fr", ["de", "fr"]), str(out)) == 2
    msgfmt_check(out)
    assert out.read_text().endswith(
        'msgid "hello"\nmsgstr "salut"\n\n'
        "# a note\n#. tesra_unit_id_v1:6374780473617665\n#, fuzzy\n"
        'msgctxt "ctx"\nmsgid "save"\nmsgstr "sichern"\n\n')
    # An id that is not XML text cannot travel in the marker: it reads back
    # under the entry's position.
    units = dict(read_all(native.PoReader(str(out))))
    assert units["po-1"].status is TranslationStatus.DRAFT and units["po-1"].source == "save"


def test_domain_header_unit_sets_the_header(tmp_path):
    header = Data(source="", target="Language: de\nPlural-Forms: nplurals=2; plural=(n != 1);\n",
                  extensions={"xliff_restype": "x-gettext-domain-header"})
    forms = {
        f"f[{i}]" if i else "f": Data(source="f" if i == 0 else "fs", target=f"F{i}",
                                       plural=Plural(variant="fs", extensions={"gettext_index": str(i)}))
        for i in range(3)
    }
    out = tmp_path / "h.po"
    assert native.export_base_po(document({"header": header, **forms}, "de"), str(out)) == 1
    msgfmt_check(out)
    text = out.read_text()
    assert "msgstr[1]" in text and "msgstr[2]" not in text
    assert '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"' in text


@pytest.mark.parametrize(
    ("change", "kind", "message"),
    [
        ({"extensions": []}, ValueError, "extensions must be a dict"),
        ({"data": []}, ValueError, "BaseStructure.data must be a dict"),
        ({"source_locale": None}, TypeError, "source_locale"),
        ({"target_locales": "de"}, TypeError, "target_locales"),
        ({"extensions": {"po_metadata_json": "{"}}, ValueError, "invalid po_metadata_json extension: "),
        # No form to hold a plural translation: refused, not written empty.
        ({"extensions": {"po_metadata_json": '{"Plural-Forms": "nplurals=0; plural=0;"}'}}, ValueError,
         "declares nplurals=0"),
        ({"data": {1: Data(source="x")}}, TypeError, "key"),
        # What a compiled catalogue cannot hold: a NUL ends a text, U+0004 joins a context to its msgid.
        ({"data": {"u": Data(source="a\x04b")}}, ValueError,
         '^unit "u": PO msgid contains U\\+0004, which a PO catalogue cannot carry$'),
        ({"extensions": {"po_header_translator_comments": "a\x00"}}, ValueError,
         "^PO header comment contains U\\+0000"),
    ],
)
def test_export_refuses_bad_documents_before_writing(tmp_path, change, kind, message):
    doc = document({"a": Data(source="a")}, "de")
    for name, value in change.items():
        object.__setattr__(doc, name, value)
    out = tmp_path / "x.po"
    with pytest.raises(kind, match=message):
        native.export_base_po(doc, str(out))
    assert not out.exists()


def test_export_arguments_and_os_errors(tmp_path):
    doc = document({}, None)
    with pytest.raises(TypeError, match="^argument 'target_path'"):
        native.export_base_po(doc, tmp_path / "x.po")
    with pytest.raises(ValueError, match="PO mode must be"):
        native.export_base_po(doc, str(tmp_path / "x.po"), "nope")
    with pytest.raises(IsADirectoryError) as info:
        native.export_base_po(doc, str(tmp_path))
    assert info.value.filename == str(tmp_path)
    with pytest.raises(OSError, match="unexpected NUL byte"):
        native.export_base_po(doc, str(tmp_path / "a\0b.po"))
    assert native.export_base_po(doc, str(tmp_path / "x.po")) == 0
    msgfmt_check(tmp_path / "x.po")
    assert (tmp_path / "x.po").read_text() == (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
        '"Content-Transfer-Encoding: 8bit\\n"\n\n')


PLURAL_WITHOUT_HEADER = (
    'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n\n'
    'msgid "one form"\nmsgid_plural "forms"\nmsgstr[0] "eine"\n\n'
    'msgid "plain"\nmsgstr "schlicht"\n'
)


@pytest.mark.parametrize("road", ["native", "host", "via-xliff", "stream-via-xliff"])
def test_plural_catalogue_without_plural_forms_gets_gettext_default(tmp_path, road):
    # Neither a locale nor a header tells the rule: the writers still give
    # the compiler a Plural-Forms header and every plural entry its forms.
    import tesra

    source = tmp_path / "in.po"
    source.write_text(PLURAL_WITHOUT_HEADER, encoding="utf-8")
    out = tmp_path / "out.po"
    if road == "native":
        assert native.export_base_po(native.materialize_po(str(source)), str(out)) == 3
    elif road == "host":
        tesra.parse.file(str(source)).export.po(str(out))
    else:
        tesra.parse.file(str(source)).export.xliff(str(tmp_path / "mid.xlf"))
        read = tesra.stream.file if road.startswith("stream") else tesra.parse.file
        read(str(tmp_path / "mid.xlf")).export.po(str(out))
    text = out.read_text(encoding="utf-8")
    assert '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"' in text
    assert 'msgstr[0] "eine"\nmsgstr[1] ""\n' in text
    msgfmt_check(out)
    units = {unit.source: unit for unit in tesra.parse.file(str(out)).data.values()}
    assert "Datei" in repr(units) and "Dateien" in repr(units) and "schlicht" in repr(units)
