"""The host PO extractor: modes, header, unit ids, singular and plural units."""

from __future__ import annotations

import asyncio
import glob
import json

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import PluralCategory as C
from tesra.data.structure import TranslationStatus as S
from tesra.parsers.po import PoExtractor, extraction
from tesra.parsers.po.extraction import PoImportMode, _PoIdIndex, normalize_po_import_mode
from tesra.io.temporaries import temporary_directory

from .test_po_native import CATALOGUE

HEADER = 'msgid ""\nmsgstr ""\n"Language: {lang}\\n"\n"Plural-Forms: {forms}\\n"\n\n'
TWO_FORMS = "nplurals=2; plural=(n != 1);"
RUSSIAN = "(n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14) ? 1 : 2)"
POLISH = "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"


def write(tmp_path, content, name="in.po"):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    return str(path)


def read(path, *args, **kwargs):
    extractor = PoExtractor(path, *args, **kwargs)
    return extractor, dict(extractor.extract())


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("auto", PoImportMode.AUTO),
        (PoImportMode.GETTEXT, PoImportMode.GETTEXT),
        ("msgid_as_source", PoImportMode.GETTEXT),
        (PoImportMode.MSGID_AS_SOURCE, PoImportMode.GETTEXT),
        ("msgid_as_id", PoImportMode.TARGET_AS_SOURCE),
        ("source", PoImportMode.SOURCE),
    ],
)
def test_normalize_mode(value, expected):
    assert normalize_po_import_mode(value) is expected


def test_normalize_mode_errors():
    with pytest.raises(ValueError, match="GETTEXT"):
        normalize_po_import_mode("GETTEXT")
    with pytest.raises(TypeError):
        normalize_po_import_mode(1)


@pytest.mark.parametrize(
    ("name", "mode", "expected"),
    [
        ("messages.POT", PoImportMode.AUTO, PoImportMode.SOURCE),
        ("messages.po", PoImportMode.AUTO, PoImportMode.GETTEXT),
        ("x.po", PoImportMode.MSGID_AS_SOURCE, PoImportMode.GETTEXT),
        ("x.po", PoImportMode.MSGID_AS_ID, PoImportMode.TARGET_AS_SOURCE),
    ],
)
def test_constructor_resolves_modes(name, mode, expected):
    assert PoExtractor(name, mode=mode).mode is expected


def test_alias_mode_reads_targets(tmp_path):
    path = write(tmp_path, 'msgid "a"\nmsgstr "b"\n')
    _, units = read(path, mode=PoImportMode.MSGID_AS_SOURCE)
    assert (units["a"].target, units["a"].status) == ("b", S.TRANSLATED)


@pytest.mark.parametrize(
    "call",
    [
        lambda: PoExtractor(1),
        lambda: PoExtractor("a.po", None),
        lambda: PoExtractor("a.po", "en", 3),
        lambda: PoExtractor("a.po", mode="gettext"),
        lambda: PoExtractor("a.po").extract(include_tags=1),
        lambda: PoExtractor("a.po").extract_async(tag_syntax="html"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_header_step(tmp_path):
    path = write(
        tmp_path,
        '# translator\n#. extracted\n#, fuzzy\n#| msgid "old"\nmsgid ""\nmsgstr ""\n'
        '"Language: pt_BR\\n"\n"X-Generator: gen 1\\n"\n"Z: \\"q\\" \\t é\\n"\n\nmsgid "a"\nmsgstr "b"\n',
    )
    extractor, units = read(path, "en_US")
    assert list(units) == ["a"]
    # the catalogue's code in canonical form; its metadata as written
    assert (extractor.target_locale, extractor.target_language) == ("pt-BR", "pt")
    assert extractor.source_language == "en"
    assert extractor.export_origin == "gen 1"
    assert extractor.extensions == {
        "input_format": "po",
        "source_po": path,
        "po_metadata_json": '{"Language":"pt_BR","X-Generator":"gen 1","Z":"\\"q\\" \\t é"}',
        "po_header_translator_comments": "translator",
        "po_header_extracted_comments": "extracted",
        "po_header_flags": "fuzzy",
        "po_header_previous": 'msgid "old"',
    }
    extractor, _ = read(path, "en", mode=PoImportMode.SOURCE)
    assert extractor.target_locale is None


def test_header_without_header_entry(tmp_path):
    extractor, units = read(write(tmp_path, ""), "en", "de")
    assert units == {} and extractor.source_language is None and extractor.target_language is None
    extractor, _ = read(write(tmp_path, 'msgid "a"\nmsgstr ""\n'), "en", "de_AT")
    assert (extractor.source_language, extractor.target_language) == ("en", "de")
    assert "po_metadata_json" not in extractor.extensions and extractor.export_origin == ""


def test_unit_ids(tmp_path):
    path = write(
        tmp_path,
        'msgid ""\nmsgstr ""\n\nmsgid "a"\nmsgstr ""\n\nmsgid "a"\nmsgstr ""\n\n'
        '#~ msgid "gone"\n#~ msgstr ""\n\nmsgctxt "menu"\nmsgid "b"\nmsgstr ""\n\n'
        'msgctxt ""\nmsgid "c"\nmsgstr ""\n\nmsgid "bad\\001"\nmsgstr ""\n\n'
        'msgid "bad\ufffe"\nmsgstr ""\n\nmsgid ""\nmsgstr ""\n',
    )
    _, units = read(path)
    # an empty context is still a context; a second empty msgid is no unit
    assert list(units) == ["a", "a#2", "po-2", "po-3", "po-4", "po-5"]
    assert units["po-3"].extensions["po_msgctxt"] == ""
    assert units["po-2"].extensions["po_entry_index"] == "2"


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        # (source, target, status) of: translated, fuzzy with translation, untranslated
        (PoImportMode.GETTEXT, [("a", "A", S.TRANSLATED), ("b", "B", S.DRAFT), ("c", None, S.NEW)]),
        (PoImportMode.SOURCE, [("a", None, S.NEW), ("b", None, S.NEW), ("c", None, S.NEW)]),
        (PoImportMode.TARGET_AS_SOURCE, [("A", None, S.NEW), ("B", None, S.NEW), ("c", None, S.NEW)]),
    ],
)
def test_singular_modes(tmp_path, mode, expected):
    path = write(tmp_path, 'msgid "a"\nmsgstr "A"\n\n#, fuzzy\nmsgid "b"\nmsgstr "B"\n\nmsgid "c"\nmsgstr ""\n')
    _, units = read(path, mode=mode)
    assert [(u.source, u.target, u.status) for u in units.values()] == expected


def test_singular_fields(tmp_path):
    path = write(
        tmp_path,
        '# t1\n#. x1\n#: src/main.js:12 src/util.js\n#, fuzzy, c-format\n#| msgid "old"\n'
        'msgctxt "ctx"\nmsgid "a"\nmsgstr "b"\n',
    )
    _, units = read(path)
    unit = units["po-0"]
    assert unit.status is S.DRAFT and unit.plural is None
    assert unit.extensions == {
        "po_entry_index": "0",
        "po_msgid": "a",
        "po_msgctxt": "ctx",
        "references": "src/main.js:12, src/util.js",
        "flags": "c-format",
        "po_previous": 'msgid "old"',
    }
    assert [(c.context, c.context_key, c.extensions) for c in unit.comments] == [
        ("t1", None, {"po_comment_kind": "translator"}),
        ("x1", "ctx", {"po_comment_kind": "extracted"}),
    ]


# --- plurals ---------------------------------------------------------------------


def plural_units(tmp_path, body, lang="en", forms=TWO_FORMS, **kwargs):
    extractor, units = read(write(tmp_path, HEADER.format(lang=lang, forms=forms) + body), **kwargs)
    return extractor, units


def test_two_form_plural(tmp_path):
    _, units = plural_units(
        tmp_path,
        '# note\n#, c-format\nmsgid "apple"\nmsgid_plural "apples"\nmsgstr[0] "Apfel"\nmsgstr[1] ""\n',
    )
    base, variant = units["apple"], units["apple[1]"]
    assert (base.source, base.target, base.status) == ("apple", "Apfel", S.TRANSLATED)
    assert (variant.source, variant.target, variant.status) == ("apples", None, S.NEW)
    assert (base.plural.variant, base.plural.category, base.plural.extensions) == ("apples", C.ONE, {"gettext_index": "0"})
    assert (variant.plural.category, variant.plural.extensions) == (C.OTHER, {"gettext_index": "1"})
    assert [c.context for c in base.comments] == ["note"] and variant.comments == []
    assert variant.extensions == {**base.extensions, "gettext_index": "1"}
    assert base.extensions["po_msgid_plural"] == "apples" and variant.extensions["po_msgid"] == "apple"


def test_polish_categories(tmp_path):
    _, units = plural_units(
        tmp_path,
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "a"\nmsgstr[1] "b"\nmsgstr[2] "c"\nmsgstr[3] "d"\n',
        lang="pl",
        forms=POLISH,
    )
    assert {k: u.plural.category for k, u in units.items()} == {
        "f": C.ONE, "f[1]": C.FEW, "f[2]": C.MANY, "f[3]": None,
    }


def test_plural_without_rule_or_locale(tmp_path):
    body = 'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "a"\nmsgstr[1] "b"\n'
    extractor, units = read(write(tmp_path, body))
    assert [u.plural.category for u in units.values()] == [None, None]
    extractor, units = plural_units(tmp_path, body, mode=PoImportMode.SOURCE)
    assert [u.plural.category for u in units.values()] == [None, None]


def test_plural_id_clashes(tmp_path):
    _, units = plural_units(
        tmp_path,
        'msgid "apple[1]"\nmsgstr ""\n\nmsgid "apple"\nmsgid_plural "apples"\nmsgstr[0] ""\nmsgstr[1] "x"\n\n'
        'msgid "pear"\nmsgid_plural "pears"\nmsgstr[0] "a"\nmsgstr[1] ""\nmsgstr[2] "c"\n',
    )
    assert list(units) == ["apple[1]", "apple", "apple[1]#2", "pear", "pear[1]", "pear[2]"]
    assert (units["apple"].target, units["apple"].status) == (None, S.NEW)


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        (PoImportMode.SOURCE, [("f", None, S.NEW), ("fs", None, S.NEW)]),
        (PoImportMode.GETTEXT, [("f", "a", S.DRAFT), ("fs", "b", S.DRAFT)]),
        (PoImportMode.TARGET_AS_SOURCE, [("a", None, S.NEW), ("b", None, S.NEW)]),
    ],
)
def test_fuzzy_plural_modes(tmp_path, mode, expected):
    _, units = plural_units(
        tmp_path, '#, fuzzy\nmsgid "f"\nmsgid_plural "fs"\nmsgstr[0] "a"\nmsgstr[1] "b"\n', mode=mode
    )
    assert [(u.source, u.target, u.status) for u in units.values()] == expected


@pytest.mark.parametrize(
    ("lang", "forms", "expected"),
    [
        ("de", TWO_FORMS, [C.ONE, C.OTHER]),
        # each form is the category whose counts the catalogue's own rule
        # sends to it: none where its counts are not one category's alone
        ("de", "nplurals=3; plural=n%3;", [None, None, None]),
        ("fr", "nplurals=2; plural=(n > 1);", [C.ONE, C.OTHER]),
        # more forms than the language's, of a rule that selects just the
        # language's: those are numbered as the language does, the rest never
        # selected; a rule selecting fewer, failing for a count or refused
        # knows the first form only
        ("ru", f"nplurals=4; plural={RUSSIAN};", [C.ONE, C.FEW, C.MANY, None]),
        ("de", "nplurals=3; plural=(n != 1);", [C.ONE, C.OTHER, None]),
        ("ru", "nplurals=4; plural=(n != 1);", [None, None, None, None]),
        ("ru", "nplurals=4; plural=(n == 1 ? 0 : n % 0);", [C.ONE, None, None, None]),
        ("ru", "nplurals=4; plural=(n == 1 ? 0 : 4);", [C.ONE, None, None, None]),
        ("ru", f"nplurals=4; plural={RUSSIAN}", [C.ONE, None, None, None]),
        # no declared count: the language's rule where the entry has at least
        # its forms (a form past them has none), else the first form only
        ("ru", None, [C.ONE, C.FEW, C.MANY]),
        ("ru", None, [C.ONE, C.FEW, C.MANY, None]),
        ("de", None, [C.ONE, C.OTHER, None]),
        ("ru", None, [C.ONE, None]),
        ("fr", None, [C.ONE, None]),
        ("pt_BR", "nplurals = +3; plural=0;", [C.ONE, C.MANY, C.OTHER]),
        ("Fr-CA", "nplurals=x; nplurals=3", [C.ONE, C.MANY, C.OTHER]),
        ("\u212ao", None, [None, None]),
        ("xx", TWO_FORMS, [None, None]),
    ],
)
def test_plural_categories_by_language(tmp_path, lang, forms, expected):
    header = f'msgid ""\nmsgstr ""\n"Language: {lang}\\n"\n' + (f'"Plural-Forms: {forms}\\n"\n' if forms else "") + "\n"
    indexes = "".join(f'msgstr[{n}] ""\n' for n in range(len(expected)))
    path = write(tmp_path, header + f'msgid "f"\nmsgid_plural "fs"\n{indexes}')
    _, units = read(path)
    assert [u.plural.category for u in units.values()] == expected
    assert [u.plural.category for _, u in native.PoReader(path).read_batch(64)] == expected


# --- unit-id index ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("proposals", "expected"),
    [
        (["a", "a", "a"], ["a", "a#2", "a#3"]),
        (["a#2", "a", "a"], ["a#2", "a", "a#3"]),
        (["a", "a", "a#2"], ["a", "a#2", "a#2#2"]),
        (["", ""], ["", "#2"]),
    ],
)
@pytest.mark.parametrize("spill_after", [None, 1])
def test_id_index(monkeypatch, proposals, expected, spill_after):
    if spill_after is not None:
        monkeypatch.setattr(extraction, "_PO_ID_MEMORY_COUNT", spill_after)
    with _PoIdIndex() as index:
        assert [index.unique(p) for p in proposals] == expected


def spill_dirs():
    return set(glob.glob(f"{temporary_directory()}/tesra-po-ids-*"))


@pytest.fixture
def own_tempdir(tmp_path, monkeypatch):
    # Spill directories are counted: other processes' must not be.
    directory = tmp_path / "temporaries"
    directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directory))


def test_id_index_spill_bounds(own_tempdir):
    before = spill_dirs()
    with _PoIdIndex() as index:
        for n in range(extraction._PO_ID_MEMORY_COUNT):
            index.unique(str(n))
        assert index._insert("0") is False  # a repeat never spills by itself
        assert index._connection is None
        index.unique("new")
        assert index._connection is not None and index._ids == {}
        assert [index.unique("0"), index.unique("0#2")] == ["0#2", "0#2#2"]
        assert len(spill_dirs() - before) == 1
    assert spill_dirs() == before
    with _PoIdIndex() as index:
        index.unique("x" * (extraction._PO_ID_MEMORY_BYTES - 1))
        index.unique("y")
        assert index._connection is None
        index.unique("z")
        assert index._connection is not None


def test_spill_removed_after_failed_extraction(tmp_path, monkeypatch, own_tempdir):
    monkeypatch.setattr(extraction, "_PO_ID_MEMORY_COUNT", 1)
    before = spill_dirs()
    path = write(tmp_path, 'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n\nbroken\n')
    with pytest.raises(ValueError, match="Unsupported PO syntax"):
        read(path)
    assert spill_dirs() == before
    items = PoExtractor(path).extract()
    next(items), next(items)
    assert len(spill_dirs() - before) == 1
    items.close()
    assert spill_dirs() == before


# --- agreement with the native engine ------------------------------------------


def test_extension_keys_agree_with_native_reader(tmp_path):
    path = write(tmp_path, CATALOGUE + '\n#| msgid "x"\n#~ msgid "old"\n#~ msgstr "alt"\n')
    _, host = read(path, "en")
    reader = native.PoReader(path, "en")
    try:
        engine = dict(item for batch in iter(lambda: reader.read_batch(64), []) for item in batch)
        engine_doc_keys = set(reader.extensions)
    finally:
        reader.close()
    assert list(host) == list(engine)
    for unit_id, unit in host.items():
        other = engine[unit_id]
        assert set(unit.extensions) == set(other.extensions), unit_id
        assert [c.extensions for c in unit.comments] == [c.extensions for c in other.comments]
        assert (unit.plural and unit.plural.extensions) == (other.plural and other.plural.extensions)
    extractor = PoExtractor(path, "en")
    list(extractor.extract())
    # The engine also records the import mode it read with.
    assert set(extractor.extensions) == engine_doc_keys - {"po_import_mode"}
    assert json.loads(extractor.extensions["po_metadata_json"])["Language"] == "de"


AGREEMENT = r"""# header note
msgid ""
msgstr ""
"Language: de\n"
"no colon\r\n"
"X-Generator: hand\n"
"Language: fr\n"
"X-Generator: other\n"
"Note: a\fb\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# t
#. x
#: a.c:3 b.txt page.txt: D:\dir\p.c:7 a:b
#, c-format
#| msgid "old"
msgid "plain"
msgstr "schlicht"

#. empty context still marks the entry
msgctxt ""
msgid "plain"
msgstr ""

msgctxt "menu"
msgid "Open"
msgstr "Öffnen"

#, fuzzy
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

msgid "tail"
msgid_plural "tails"
msgstr[0] ""
msgstr[1] "Schwänze"

#. kept
#. tesra-unit-id-v1:6869
#. tesra-unit-id-v1:6869aa
msgid "recorded"
msgstr ""

#~| msgid "older"
#~ msgid "gone"
#~ msgstr "weg"

#  spaced 
#. tesra-unit-id-v1:686
#. TESRA-unit-id-v1:6869
#. tesra-unit-id-v1:6g
#. tesra-unit-id-v1:ff
msgid "ordinary"
msgstr ""
"""


def comparable(unit):
    plural = unit.plural and (unit.plural.variant, unit.plural.count, unit.plural.category, unit.plural.extensions)
    return {
        "source": unit.source,
        "target": unit.target,
        "status": unit.status,
        "plural": plural,
        "extensions": unit.extensions,
        "comments": [(c.context, c.context_key, c.extensions) for c in unit.comments],
    }


HEADER_FIELDS = ("source_locale", "target_locale", "source_language", "target_language", "export_origin")


@pytest.mark.parametrize(
    ("mode", "source", "target"),
    [
        ("gettext", "en", None),
        ("gettext", None, "fr"),
        ("gettext", "en", ""),
        ("source", "en", "fr"),
        ("target_as_source", None, "fr"),
    ],
)
def test_host_and_native_readers_agree(tmp_path, mode, source, target):
    path = write(tmp_path, AGREEMENT)
    extractor = PoExtractor(path, source or "", target, mode=PoImportMode(mode))
    # raw texts on both sides: the native document is not projected
    host = dict(extractor.extract(runtime_placeholders=False, inline_placeholders=False))
    engine = native.materialize_po(path, source, target, mode)
    assert list(host) == list(engine.data)
    for unit_id, unit in host.items():
        assert comparable(unit) == comparable(engine.data[unit_id]), unit_id
    reader = native.PoReader(path, source, target, mode)
    reader.close()
    for field in HEADER_FIELDS:
        assert getattr(extractor, field) == getattr(engine, field), field
        # the streaming reader has no source locale where the others have ""
        assert getattr(extractor, field) == (getattr(reader, field) or getattr(engine, field)), field
    assert extractor.extensions == {k: v for k, v in engine.extensions.items() if k != "po_import_mode"}


def test_agreement_catalogue_cases(tmp_path):
    _, units = read(write(tmp_path, AGREEMENT), "en")
    assert list(units) == ["plain", "po-1", "po-2", "%d file", "%d file[1]", "tail", "tail[1]", "hi", "ordinary"]
    # the first marker names the unit and leaves the comments; a later one is text
    assert units["hi"].extensions["tesra_unit_id"] == "hi"
    assert [c.context for c in units["hi"].comments] == ["kept", "tesra-unit-id-v1:6869aa"]
    assert len(units["ordinary"].comments) == 5 and "tesra_unit_id" not in units["ordinary"].extensions
    assert units["ordinary"].comments[0].context == "spaced "
    assert units["plain"].extensions["references"] == "a.c:3, b.txt, page.txt, D:\\dir\\p.c:7, a:b"
    assert units["po-1"].extensions["po_msgctxt"] == ""
    assert units["po-1"].comments[0].context_key == ""


def test_extract_async(tmp_path):
    path = write(tmp_path, 'msgid "a"\nmsgstr "b"\n\nmsgid "c"\nmsgstr ""\n')
    extractor = PoExtractor(path)

    async def collect():
        return [unit_id async for unit_id, _ in extractor.extract_async()]

    assert asyncio.run(collect()) == ["a", "c"]
