"""The XLIFF extractor: native records, unit elements, plurals and the header."""

from __future__ import annotations

import asyncio

import pytest
from lxml import etree

import tesra
from tesra.data.structure import Comment, TranslationStatus
from tesra.parsers.interchange import try_native_materialize
from tesra.parsers.xliff import XliffExtractor
from tesra.parsers.xliff.extraction import XliffFileContext
from tesra.types.content import TagSyntax

S = TranslationStatus
NS12 = "urn:oasis:names:tc:xliff:document:1.2"
NS20 = "urn:oasis:names:tc:xliff:document:2.0"


def xliff12(body: str, header: str = "", target_language: str | None = "de") -> str:
    target = f' target-language="{target_language}"' if target_language else ""
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS12}">'
        f'<file original="f.po" source-language="en"{target} datatype="po">'
        f"{header}<body>{body}</body></file></xliff>"
    )


def units(path: str, **options) -> dict:
    return dict(XliffExtractor(path).extract(**options))


def record(unit_id="u", source="s", target=None, pairs=(), status="unknown", ext=None, xml=None,
           complex_=False):
    return (complex_, unit_id, source, target, list(pairs), status,
            {"resource": "r", "resource_index": "0", **(ext or {})}, xml)


# --- native record mapping --------------------------------------------------


@pytest.mark.parametrize(
    "status, expected",
    [("approved", S.APPROVED), ("draft", S.DRAFT), ("final", S.UNKNOWN), ("Approved", S.UNKNOWN)],
)
def test_native_status_names(status, expected):
    extractor = XliffExtractor("x.xlf")
    _, data = extractor._native_record(
        record(pairs=[("de", "a"), ("fr", "b")], status=status)
    )
    assert data.status is expected
    assert [(k, t.text, t.status) for k, t in data.targets.items()] == [
        ("de", "a", expected), ("fr", "b", expected)
    ]


def test_native_notes_in_numeric_order_and_removed():
    note = "__tesra_native_xliff_unit_note."
    ext = {note + "10": "ten", note + "2": "two", note + "1": "one"}
    _, data = XliffExtractor("x.xlf")._native_record(record(ext=ext))
    assert [c.context for c in data.comments] == ["one", "two", "ten"]
    assert not any(k.startswith(note) for k in data.extensions)


@pytest.mark.parametrize(
    "bad, error",
    [
        (record(pairs=[("de",)]), TypeError),
        (record(ext={"__tesra_native_xliff_unit_note.x": "n"}), ValueError),
        (record(complex_=True), ValueError),  # complex without XML
        (record(complex_=True, xml=b"<tesra-fragment><other/></tesra-fragment>"), ValueError),
        (record(complex_=True, xml=b"<tesra-fragment><trans-unit>"),
         "^invalid XML in 'x.xlf', unit 'u': Premature end of data in tag trans-unit"),
    ],
)
def test_native_record_refusals(bad, error):
    extractor = XliffExtractor("x.xlf")
    if isinstance(error, str):
        with pytest.raises(ValueError, match=error) as info:
            extractor._native_record(bad)
        assert type(info.value) is ValueError
        return
    with pytest.raises(error):
        extractor._native_record(bad)


def _form(unit_id, source, index):
    """A unit with plural data of its own (a gettext index), as a plural form has."""
    return record(unit_id, source, ext={"gettext_index": index})


def test_native_gettext_plural_forms_link_to_their_root():
    extractor = XliffExtractor("x.xlf")
    _, first = extractor._native_record(_form("m[0]", "file", "0"))
    assert first.plural.variant == ""
    assert first.extensions["po_msgid"] == "file"
    assert "po_msgid_plural" not in first.extensions
    _, second = extractor._native_record(_form("m[1]", "files", "1"))
    assert (second.plural.variant, second.plural.extensions) == ("files", {"gettext_index": "1"})
    assert first.plural.variant == "files" and first.extensions["po_msgid_plural"] == "files"
    assert {k: second.extensions[k] for k in ("po_msgid", "gettext_index", "po_entry_index")} == {
        "po_msgid": "file", "gettext_index": "1", "po_entry_index": "m"
    }
    # A later form leaves a filled variant alone; "[0]" starts a new root.
    extractor._native_record(_form("m[2]", "filez", "2"))
    assert first.plural.variant == "files"
    _, again = extractor._native_record(_form("m[0]", "dog", "0"))
    assert extractor._gettext_plural_roots["m"][0] == "dog" and again.plural.variant == ""


# "step[0]": an id that merely ends in "[n]", on a unit with no plural data of its own.
@pytest.mark.parametrize("unit_id", ["a[b]", "a[]", "a[1", "plain", "step[0]", "step[1]"])
def test_native_ids_that_are_no_plural(unit_id):
    _, data = XliffExtractor("x.xlf")._native_record(record(unit_id))
    assert data.plural is None and "po_msgid" not in data.extensions


def test_native_plural_keeps_existing_extension_values():
    _, data = XliffExtractor("x.xlf")._native_record(
        record("m[3]", "x", ext={"po_msgid": "kept", "gettext_index": "9"})
    )
    assert data.extensions["po_msgid"] == "kept" and data.extensions["gettext_index"] == "9"
    assert data.plural.variant == "x"


def test_complex_v2_record_adds_native_notes_and_extensions():
    extractor = XliffExtractor("x.xlf")
    extractor.version = "2.0"
    xml = (
        f'<tesra-fragment xmlns="{NS20}"><segment id="s1" state="reviewed">'
        "<source>a</source><target>b</target></segment></tesra-fragment>"
    ).encode()
    unit_id, data = extractor._native_record(
        record("id-from-reader", pairs=[("de", "b")], xml=xml, complex_=True,
               ext={"__tesra_native_xliff_unit_note.0": "n", "resource": "override"})
    )
    assert unit_id == "id-from-reader"
    assert data.status is S.REVIEWED and data.targets["de"].text == "b"
    assert data.comments == [Comment(context="n")]
    assert data.extensions["resource"] == "override" and data.extensions["segment_id"] == "s1"


def test_complex_record_without_pairs_uses_document_target_locale():
    extractor = XliffExtractor("x.xlf")
    extractor.target_locale = "fr"
    xml = f'<tesra-fragment xmlns="{NS12}"><trans-unit id="x"><source>a</source><target>b</target></trans-unit></tesra-fragment>'
    _, data = extractor._native_record(record(xml=xml.encode(), complex_=True))
    assert list(data.targets) == ["fr"] and data.target is None


# --- unit elements ----------------------------------------------------------


def parse_unit(xml: str, index: int = 0, target_locale: str | None = "de", extractor=None):
    extractor = extractor or XliffExtractor("x.xlf")
    element = etree.fromstring(xml)
    context = XliffFileContext(index, "r", "en", target_locale, "")
    return extractor._parse_unit(element, context)


@pytest.mark.parametrize(
    "target, expected",
    [
        ("", S.NEW),
        ('<target state="needs-review-l10n">t</target>', S.DRAFT),
        ('<target state="signed-off">t</target>', S.REVIEWED),
        ('<target state="FINAL">t</target>', S.APPROVED),
        ('<target state=" final">t</target>', S.UNKNOWN),
        # not yet done: a draft
        ('<target state="needs-l10n">t</target>', S.DRAFT),
        ('<target state="needs-translation">t</target>', S.DRAFT),
        ('<target state="needs-translation"></target>', S.NEW),
        ("<target>t</target>", S.UNKNOWN),
    ],
)
def test_status_of_12_target_states(target, expected):
    _, data = parse_unit(f'<trans-unit id="u"><source>s</source>{target}</trans-unit>')
    assert data.status is expected


@pytest.mark.parametrize(
    "state, expected",
    [(None, S.NEW), ("initial", S.NEW), ("reviewed", S.REVIEWED), ("Final", S.APPROVED),
     ("bogus", S.UNKNOWN)],
)
def test_status_of_2x_segment_states(state, expected):
    attr = f' state="{state}"' if state else ""
    segment = etree.fromstring(f'<segment{attr}><source>s</source></segment>')
    assert XliffExtractor._v2_status(segment) is expected


@pytest.mark.parametrize("marks, flags, expected, kept", [
    ("", "c-format, fuzzy", S.DRAFT, "c-format, fuzzy"),
    ('approved="no"', "fuzzy", S.DRAFT, "fuzzy"),
    ("", "Fuzzy", S.UNKNOWN, "Fuzzy"),
    # The unit's own marks decide where they say it is done: a reviewer
    # approved it, leaving the catalogue's flags as they were.
    ('approved="yes"', "fuzzy, c-format", S.APPROVED, "c-format"),
    ('state="translated"', "c-format, fuzzy", S.TRANSLATED, "c-format"),
    ('approved="yes" state="signed-off"', "fuzzy", S.REVIEWED, None),
    ('approved="yes" state="needs-review-translation"', "fuzzy", S.APPROVED, None),
])
def test_fuzzy_flag_makes_unit_and_its_target_draft_unless_its_marks_say_done(marks, flags, expected, kept):
    approved = " ".join(mark for mark in marks.split() if mark.startswith("approved"))
    state = " ".join(mark for mark in marks.split() if mark.startswith("state"))
    _, data = parse_unit(
        f'<trans-unit id="u" {approved}><source>s</source><target {state}>t</target>'
        f'<context-group><context context-type="x-po-flags">{flags}</context></context-group>'
        "</trans-unit>"
    )
    assert data.status is expected
    assert data.targets["de"].status is data.status
    assert data.extensions.get("flags") == kept


def test_unit_without_id_contexts_and_notes():
    unit_id, data = parse_unit(
        '<trans-unit xml:space="default"><source>s</source>'
        '<context-group><context context-type="x-po-previous">A</context>'
        '<context context-type="x-po-previous">B</context>'
        '<context context-type="x-po-msgid">one</context><context context-type="x-po-msgid">two</context>'
        "</context-group>"
        '<note from="po-translator"> hi </note><note from="x">dev</note></trans-unit>',
        index=2,
    )
    assert unit_id == "2"
    assert data.extensions["unit_id"] == "" and data.extensions["space"] == "default"
    assert data.extensions["po_previous"] == "A\nB" and data.extensions["po_msgid"] == "two"
    assert [(c.context, c.extensions["po_comment_kind"]) for c in data.comments] == [
        ("hi", "translator"), ("dev", "extracted")
    ]


def test_target_locale_decides_between_targets_and_legacy_target():
    _, with_locale = parse_unit('<trans-unit id="u"><source>s</source><target>t</target></trans-unit>')
    _, without = parse_unit(
        '<trans-unit id="u"><source>s</source><target>t</target></trans-unit>', target_locale=None
    )
    assert (with_locale.target, list(with_locale.targets)) == (None, ["de"])
    assert (without.target, without.targets) == ("t", {})


def test_inline_codes_in_source_only():
    _, data = parse_unit(
        '<trans-unit id="u"><source>a <x id="1"/>b</source><target>t</target></trans-unit>'
    )
    assert list(data.tags.source_tag_map) == ["c0"]
    assert data.tags.target_tag_map == {} and data.tags.target_parts == []
    assert data.targets["de"].tags is None


def test_comments_and_pis_inside_a_unit_are_skipped():
    _, data = parse_unit(
        '<trans-unit id="u"><!-- c --><?pi x?><source>a<!-- note -->b<?pi y?>c</source>'
        '<context-group><!-- k --><context context-type="x-po-flags">fuzzy</context></context-group>'
        "<target>t</target></trans-unit>"
    )
    assert data.source == "abc" and data.status is S.DRAFT


def test_v2_segment_ids():
    extractor = XliffExtractor("x.xlf")
    extractor.version = "2.0"
    context = XliffFileContext(3, "r", "en", "de", "")
    doc = etree.fromstring(
        f'<file xmlns="{NS20}"><unit id="u1"><segment id="s1"><source>a</source></segment>'
        '<segment><source>b</source></segment></unit>'
        '<unit><segment id="s2"><source>c</source></segment></unit></file>'
    )
    segments = doc.findall(f".//{{{NS20}}}segment")
    ids = [extractor._parse_v2_segment(s, context) for s in segments]
    assert [unit_id for unit_id, _ in ids] == ["u1:s1", "u1", "s2"]
    first = ids[0][1]
    assert first.extensions["unit_id"] == "u1" and first.extensions["segment_id"] == "s1"
    assert first.extensions["xliff_version"] == "2.0" and first.status is S.NEW
    assert "segment_id" not in ids[1][1].extensions


# --- gettext plural groups --------------------------------------------------


def test_plural_group_members():
    extractor = XliffExtractor("x.xlf")
    group = etree.fromstring(
        '<group id="g" restype="x-gettext-plurals">'
        '<context-group><context context-type="x-po-autocomment">auto</context></context-group>'
        "<note>group note</note>"
        '<trans-unit id="g[0]"><source>file</source></trans-unit>'
        '<trans-unit id="g[1]"><source>file<ph>s</ph></source></trans-unit></group>'
    )
    context = XliffFileContext(0, "r", "en", "de", "")
    _, first = extractor._parse_unit(group[2], context)
    assert (first.plural.variant, first.extensions.get("po_msgid_plural")) == ("", None)
    assert [c.context for c in first.comments] == ["auto", "group note"]
    _, second = extractor._parse_unit(group[3], context)
    assert second.plural.variant == "files" and second.comments == []
    assert first.plural.variant == "files" and first.extensions["po_msgid_plural"] == "files"
    assert (second.extensions["po_msgid"], second.extensions["po_entry_index"]) == ("file", "g")


def test_plural_standalone_and_unnumbered_group_member():
    extractor = XliffExtractor("x.xlf")
    _, lone = parse_unit(
        '<trans-unit id="m[2]"><source>x</source><context-group>'
        '<context context-type="x-po-msgid-plural">xs</context></context-group></trans-unit>', extractor=extractor
    )
    assert lone.plural.variant == "xs" and lone.extensions["gettext_index"] == "2"
    # no plural data of its own: the id's "[2]" makes no plural form
    _, step = parse_unit('<trans-unit id="step[2]"><source>x</source></trans-unit>', extractor=extractor)
    assert step.plural is None and "gettext_index" not in step.extensions
    group = etree.fromstring(
        '<group id="g" restype="x-gettext-plurals"><trans-unit id="plain"><source>y</source>'
        "</trans-unit></group>"
    )
    _, member = extractor._parse_unit(group[0], XliffFileContext(0, "r", "en", "de", ""))
    assert member.extensions["gettext_index"] == "0" and member.extensions["po_entry_index"] == "g"
    _, none = parse_unit('<trans-unit id="a[b]"><source>x</source></trans-unit>')
    assert none.plural is None and "po_msgid" not in none.extensions


def test_plurals_on_both_roads_share_roots(write):
    path = write(xliff12(
        '<trans-unit id="m[0]"><source>file</source><context-group>'
        '<context context-type="x-po-plural-index">0</context></context-group></trans-unit>'
        '<trans-unit id="m[1]"><source>files</source><note>complex</note><context-group>'
        '<context context-type="x-po-plural-index">1</context></context-group></trans-unit>'
    ))
    data = units(path)
    assert data["m[0]"].plural.variant == "files" and data["m[1]"].plural.variant == "files"


# --- the extractor over files ----------------------------------------------


def test_missing_target_or_state_is_new_on_both_roads(write):
    data = units(write(xliff12(
        '<trans-unit id="simple"><source>a</source></trans-unit>'
        '<trans-unit id="complex"><source>b</source><note>n</note></trans-unit>'
    )))
    assert data["simple"].status is S.NEW and data["complex"].status is S.NEW
    data = units(write(
        f'<xliff version="2.0" xmlns="{NS20}" srcLang="en" trgLang="de"><file id="f">'
        '<unit id="simple"><segment><source>a</source><target>b</target></segment></unit>'
        '<unit id="complex"><segment><source>a <ph id="1"/></source></segment></unit>'
        "</file></xliff>",
        "b.xlf",
    ))
    # A translation of a segment naming no state is of no known state.
    assert [unit.status for unit in data.values()] == [S.UNKNOWN, S.NEW]


def test_native_materialisation_agrees_on_missing_target(write):
    path = write(xliff12('<trans-unit id="u"><source>a</source></trans-unit>'))
    document = try_native_materialize(path, "xliff")
    assert document.data["u"].status is S.NEW is units(path)["u"].status


def test_header_and_po_header_scan(write):
    header = (
        '<header><prop-group name="x"><prop prop-type="x-po-header-flags">fuzzy</prop>'
        '<prop prop-type="x-po-metadata-json"/></prop-group></header>'
    )
    late = (
        '<file original="g" source-language="en" datatype="po"><header><prop-group>'
        '<prop prop-type="x-po-header-previous">no</prop></prop-group></header><body/></file>'
    )
    text = xliff12('<trans-unit id="u"><source>a</source></trans-unit>', header)
    text = text.replace("</xliff>", late + "</xliff>")
    extractor = XliffExtractor(write(text))
    assert list(extractor.extract()) and extractor.version == "1.2"
    ext = extractor.extensions
    assert ext["input_format"] == "xliff" and ext["xliff_version"] == "1.2"
    assert (ext["po_header_flags"], ext["po_metadata_json"]) == ("fuzzy", "")
    assert "po_header_previous" not in ext


@pytest.mark.parametrize(
    "prolog",
    ["", "<?licence {}?>", "<!--{}-->", '<!DOCTYPE xliff [<!ENTITY e "{}">]>', "\ufeff<!--{}-->"],
)
@pytest.mark.parametrize("encoding", ["UTF-8", "ISO-8859-1"])
# A declaration of any length the XML readers take (64 KiB) is read whole.
@pytest.mark.parametrize("declaration_padding", [0, 2048], ids=["short declaration", "2 KiB declaration"])
def test_po_header_scan_passes_over_the_prolog(write, prolog, encoding, declaration_padding):
    header = '<header><prop prop-type="x-po-header-flags">caf\xe9</prop></header>'
    text = xliff12('<trans-unit id="u"><source>a</source></trans-unit>', header)
    text = text.replace("UTF-8", encoding).replace(
        "?>\n", " " * declaration_padding + "?>\n" + prolog.format("x" * 200_000), 1
    )
    if prolog.startswith("\ufeff"):
        text = "\ufeff" + text.replace("\ufeff", "")
    path = write("")
    with open(path, "wb") as stream:
        stream.write(text.encode("utf-8" if prolog.startswith("\ufeff") else encoding.lower()))
    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    assert extractor.extensions["po_header_flags"] == "caf\xe9"


def test_po_header_after_first_unit_is_not_taken(write):
    # A header in a file element after the first unit's.
    text = xliff12('<trans-unit id="u"><source>a</source></trans-unit>')
    text = text.replace(
        "</xliff>",
        '<file original="g" source-language="en" datatype="po"><header><prop-group>'
        '<prop prop-type="x-po-header-flags">fuzzy</prop></prop-group></header><body/></file></xliff>',
    )
    extractor = XliffExtractor(write(text))
    extractor._initialize_from_file()
    assert "po_header_flags" not in extractor.extensions


def test_po_header_scan_does_not_expand_entities(tmp_path, write):
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET")
    extractor = XliffExtractor("x")
    extractor.filepath = write(
        f'<?xml version="1.0"?><!DOCTYPE xliff [<!ENTITY e SYSTEM "file://{secret}">]>'
        f'<xliff version="1.2" xmlns="{NS12}"><file original="f" source-language="en">'
        '<header><prop prop-type="x-po-header-flags">&e;</prop></header><body/></file></xliff>'
    )
    try:
        extractor._read_po_header_extensions()
    except (etree.XMLSyntaxError, ValueError):  # the scan passes over the prolog: "e" is unknown to it
        pass
    assert "SECRET" not in extractor.extensions.get("po_header_flags", "")


@pytest.mark.parametrize(
    "version, syntax",
    [("2.1", TagSyntax.XLIFF_21), ("2.0", TagSyntax.XLIFF_20), ("1.2", TagSyntax.XLIFF_12),
     ("1.1", TagSyntax.XLIFF_12), ("", TagSyntax.XLIFF_12)],
)
def test_native_syntax(version, syntax):
    extractor = XliffExtractor("x")
    extractor.version = version
    assert extractor._native_syntax() is syntax


def test_v2_file_with_notes(write):
    path = write(
        f'<xliff version="2.0" xmlns="{NS20}" srcLang="en" trgLang="de"><file id="f">'
        '<unit id="u1"><notes><note>hello</note></notes>'
        '<segment id="s1" state="translated"><source>a <pc id="1">b</pc></source>'
        '<target>A <pc id="1">B</pc></target></segment></unit></file></xliff>'
    )
    extractor = XliffExtractor(path)
    data = units(path, include_tags=True)
    (unit_id, unit), = data.items()
    assert unit.status is S.TRANSLATED and [c.context for c in unit.comments] == ["hello"]
    assert unit.extensions["segment_id"] == "s1"
    assert extractor._native_syntax() is TagSyntax.XLIFF_12  # not read yet


def test_extract_twice_close_and_abandon(write):
    path = write(xliff12("".join(
        f'<trans-unit id="u{i}"><source>a{i}</source></trans-unit>' for i in range(600)
    )))
    extractor = XliffExtractor(path)
    extractor.close()  # nothing open: nothing happens
    assert len(list(extractor.extract())) == 600
    assert len(list(extractor.extract())) == 600
    items = extractor.extract()
    next(items)
    assert extractor._native_reader.closed is False
    extractor.close()
    extractor.close()
    assert extractor._native_reader.closed is True


def test_header_only_file(write):
    extractor = XliffExtractor(write(xliff12("", target_language="de")))
    assert list(extractor.extract()) == []
    assert extractor.target_locales == ("de",) and extractor.source_locale == "en"


@pytest.mark.parametrize(
    "attribute, value",
    [("version", None), ("target_locales", ["de"]), ("extensions", []), ("filepath", 1)],
)
def test_typed_attributes(attribute, value):
    with pytest.raises(TypeError):
        setattr(XliffExtractor("x"), attribute, value)


@pytest.mark.parametrize("option", [{"include_tags": 1}, {"tag_syntax": "xliff-1.2"}])
def test_option_types_checked_before_reading(option):
    with pytest.raises(TypeError):
        XliffExtractor("/nonexistent.xlf").extract(**option)


def test_extract_async(write, tmp_path):
    path = write(xliff12('<trans-unit id="u"><source>a</source></trans-unit>'))

    async def collect(p):
        return [uid async for uid, _ in XliffExtractor(p).extract_async()]

    assert asyncio.run(collect(path)) == ["u"]
    bridge = XliffExtractor(str(tmp_path / "missing.xlf")).extract_async()

    async def first():
        async for _ in bridge:
            pass

    with pytest.raises(OSError):
        asyncio.run(first())


# --- notes on the translation -----------------------------------------------

TARGET_NOTES = ('<trans-unit id="1"><source>One</source><target>Eins</target><note annotates="target">checked'
                '</note><note>own</note><note from="po-translator" annotates="target">mine</note></trans-unit>')


def _notes(comments) -> list:
    return [(c.context, c.extensions.get("po_comment_kind"), c.extensions.get("annotates")) for c in comments]


def test_a_note_on_the_translation_is_the_targets(write):
    path = write(xliff12(TARGET_NOTES))
    # The unit as the file holds it: the notes on the translation are its target's.
    unit = units(path)["1"]
    assert _notes(unit.comments) == [("own", "extracted", None)]
    assert _notes(unit.targets["de"].comments) == [("checked", "extracted", "target"),
                                                   ("mine", "translator", "target")]
    # A document of one language holds the translation in the unit's fields,
    # and its notes after the unit's, on every road.
    expected = [("own", "extracted", None), ("checked", "extracted", "target"), ("mine", "translator", "target")]
    for include_tags in (False, True):
        assert _notes(tesra.parse.file(path, include_tags=include_tags).data["1"].comments) == expected


def test_a_unit_of_several_files_keeps_each_languages_notes(write):
    files = "".join(
        f'<file original="a" source-language="en" target-language="{lang}" datatype="plaintext"><body>'
        f'<trans-unit id="k"><source>Key</source><target>{text}</target><note>the key</note>'
        f'<note annotates="target">{note}</note></trans-unit></body></file>'
        for lang, text, note in (("fr", "Clé", "vérifié"), ("de", "Schlüssel", "geprüft")))
    path = write(f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS12}">{files}</xliff>')
    unit = tesra.parse.file(path).data["k"]
    assert [c.context for c in unit.comments] == ["the key"]
    assert {locale: [c.context for c in target.comments] for locale, target in unit.targets.items()} == {
        "fr": ["vérifié"], "de": ["geprüft"]}
