"""The TMX reader's element-level parts: locale rules, the header, unit
properties and notes, inline tags and units read from their elements."""

import logging

import pytest

from tesra.data.structure import TranslationStatus
from tesra.data.tag_types import TieType
from tesra.parsers.tmx.base import TmxParser
from tesra.parsers.tmx.extraction import TmxExtractor
from tesra.parsers.tmx.header import TmxHeaderParser
from tesra.parsers.tmx.models import TmxParseMode
from tesra.parsers.tmx.props import TmxProps
from tesra.parsers.tmx.tags import TmxTagParser


@pytest.mark.parametrize(
    "text, expected",
    [
        ("EN_us", ("en", "en-US")),
        ("zh_hant_tw", ("zh", "zh-Hant-TW")),
        ("sr-LATN", ("sr", "sr-Latn")),
        ("es-419", ("es", "es-419")),
        ("de-ch-1996", ("de", "de-CH-1996")),
        ("en-gb-oed", ("en", "en-GB-oed")),
        ("en-", ("en", "en-")),
        ("en-x-ab", ("en", "en-x-AB")),
    ],
)
def test_locale_parsing(text, expected):
    assert TmxParser("x.tmx")._parse_locale_string(text) == expected


def test_empty_locale_is_an_error():
    with pytest.raises(ValueError, match="Cannot parse empty language string"):
        TmxParser("x.tmx")._canonical_locale("")


def test_header_element(xml_element):
    header = TmxHeaderParser().parse(
        xml_element(
            '<header srclang="*all*" tgtlang="de" creationtoolversion="3" datatype="xml">'
            '<prop type="X-Project Name">P</prop><prop>bare</prop><!-- c --><note>N </note><ude/>'
            '<prop type="note">p</prop><note>M</note></header>'
        )
    )
    assert (header.origin, header.srclang, header.tgtlang) == ("unknown_origin 3", "", "de")
    # Every note is kept, each under the next free note key; a type its key
    # does not spell is kept beside it (always for a prop under a note key).
    assert header.extensions == {
        "input_format": "tmx",
        "data_type": "xml",
        "tool_name": "unknown_origin",
        "tool_version": "3",
        "property.x_project_name": "P",
        "property_type.x_project_name": "X-Project Name",
        "property.unknown": "bare",
        "property.note": "N ",
        "property.note#2": "p",
        "property_type.note#2": "note",
        "property.note#3": "M",
    }


def test_header_scan_fills_languages_from_units(write_tmx):
    path = write_tmx(
        '<tu><tuv xml:lang="en-US"><seg>a</seg></tuv><tuv xml:lang="en-GB"><seg>b</seg></tuv></tu>'
        '<tu><tuv lang="en-US"><seg>a</seg></tuv><tuv><seg>x</seg></tuv><tuv xml:lang="fr_fr"><seg>b</seg></tuv></tu>',
        header='<header srclang="*all*"/>',
    )
    parser = TmxParser(path)
    parser._initialize_from_file()
    assert (parser.source_locale, parser.target_locale, parser.target_locales) == ("en-US", "fr-FR", ("fr-FR",))


def test_header_mismatch_warns_and_keeps_the_request(write_tmx, caplog):
    path = write_tmx("", header='<header srclang="en-US" tgtlang="de"/>')
    with caplog.at_level(logging.WARNING, logger="tesra"):
        parser = TmxParser(path, "fr", "de-AT")
        parser._initialize_from_file()
    assert [r.getMessage() for r in caplog.records] == ["Provided source 'fr' mismatches header 'en-US'"]
    assert (parser.source_locale, parser.target_locale) == ("fr", "de-AT")


def test_parser_without_header_is_final_at_once():
    parser = TmxParser("missing.tmx", "en", "de-de", parse_header=False)
    parser._initialize_from_file()  # never opens the file
    assert (parser.target_locale, parser.target_locales) == ("de-DE", ("de-DE",))


# --- properties and notes -------------------------------------------------------


def test_unit_without_metadata(xml_element):
    for xml in ('<tu><tuv xml:lang="en"><seg>a</seg></tuv></tu>', '<tu creationid="me"/>'):
        parsed = TmxProps().parse_all(xml_element(xml))
        assert (parsed.comments, parsed.previous_context, parsed.status, parsed.extensions) == (
            [], None, TranslationStatus.UNKNOWN, {}
        )
        assert parsed.meta.usage_count is None and parsed.meta.extensions == {}


def test_full_properties(xml_element):
    parsed = TmxProps().parse_all(
        xml_element(
            '<tu changedate="D" creationid="me" creationdate="" usagecount="12" changeid="c" lastusagedate="">'
            '<note>first</note><!-- x --><prop type="x-note"> second </prop><note>third</note>'
            '<prop type="x-project">Pr</prop><prop type="x-context">ctx</prop>'
            '<prop type="X-Foo Bar">1</prop><prop type="x-foo-bar">2</prop><prop>u</prop>'
            '<prop type="x-domain">dom</prop>'
            '<prop type="x-previous-source">s1</prop><prop type="x-previous-source-text">s2</prop>'
            '<prop type="x-next-id"></prop></tu>'
        )
    )
    assert [c.context for c in parsed.comments] == ["first", "second", "third"]
    assert [c.extensions for c in parsed.comments] == [{}, {"property_type": "x-note"}, {}]
    assert {(c.timestamp, c.context_key, c.origin.creator_id, c.origin.project) for c in parsed.comments} == {
        ("D", "ctx", "me", "Pr")
    }
    assert list(parsed.extensions.items()) == [
        ("property.x_foo_bar", "2"), ("property_type.x_foo_bar", "x-foo-bar"), ("property.unknown", "u"),
        ("domain", "dom"), ("property_type.x-context", "x-context"),
    ]
    meta = parsed.meta
    assert (meta.usage_count, meta.created, meta.updated, meta.last_used) == (12, None, "D", "")
    assert meta.extensions == {"change_id": "c", "usage_count_raw": "12"}
    assert (parsed.previous_context.source, parsed.previous_context.unit_id) == ("s2", None)
    assert parsed.next_context is None


def test_context_key_alone_gives_an_empty_comment_without_origin(xml_element):
    parsed = TmxProps().parse_all(xml_element('<tu><prop type="x-key">k</prop></tu>'))
    [comment] = parsed.comments
    assert (comment.context, comment.context_key, comment.origin) == ("", "k", None)


@pytest.mark.parametrize(
    "props, status",
    [
        (["x-status:draft", "status:approved"], TranslationStatus.APPROVED),
        (["status:approved", "status:nonsense"], TranslationStatus.APPROVED),
        (["X-Status: Translated "], TranslationStatus.TRANSLATED),
        (["x-review-status:signed-off"], TranslationStatus.APPROVED),
        (["x-status:not-approved"], TranslationStatus.DRAFT),
        (["status-x:approved"], TranslationStatus.UNKNOWN),
    ],
)
def test_status_words(xml_element, props, status):
    children = "".join(f'<prop type="{p.split(":")[0]}">{p.split(":", 1)[1]}</prop>' for p in props)
    unit = xml_element(f"<tu>{children}</tu>")
    assert TmxProps().parse_all(unit).status is status
    assert TmxProps().parse_status(unit) is status


@pytest.mark.parametrize("raw, count", [("12", 12), ("12a", None), ("١٢", 12), ("9" * 40, None)])
def test_usage_count(xml_element, raw, count):
    meta = TmxProps().parse_meta(xml_element(f'<tu usagecount="{raw}"/>'))
    assert (meta.usage_count, meta.extensions["usage_count_raw"]) == (count, raw)


def test_props_check_their_arguments():
    with pytest.raises(TypeError):
        TmxProps().is_status_prop(1)
    with pytest.raises(TypeError):
        TmxProps().status_from_values(("approved",))


# --- inline tags -----------------------------------------------------------------


def _codes(tag_map):
    return [(t.id, t.type, t.position, t.order, t.pair_id, t.original_text) for t in tag_map.values()]


def _parse_seg(xml_element, xml):
    return TmxTagParser().parse_fast(xml_element(f"<seg>{xml}</seg>"))


def test_plain_segments_have_no_markup(xml_element):
    assert _parse_seg(xml_element, "Hello") == ("Hello", None, None)
    assert _parse_seg(xml_element, "") == ("", None, None)


def test_paired_codes(xml_element):
    text, tag_map, parts = _parse_seg(xml_element, 'Click <bpt i="1">[b]</bpt>here<ept i="1">[/b]</ept> now')
    assert text == "Click here now"
    assert [getattr(p, "value", None) or p.ref for p in parts] == ["Click ", "c0", "here", "c1", " now"]
    assert _codes(tag_map) == [
        ("c0", TieType.CUSTOM_OPEN, 6, 0, "p0", "[b]"),
        ("c1", TieType.CUSTOM_CLOSE, 10, 1, "p0", "[/b]"),
    ]


def test_containers(xml_element):
    _, tag_map, _ = _parse_seg(xml_element, 'Hello <hi>wor<hi x="1">l</hi>d</hi><ph id="7"/><ph id="7"/><ph x="2"/>')
    assert _codes(tag_map) == [
        ("c0", TieType.CUSTOM_OPEN, 6, 0, "p0", None),
        ("c1", TieType.CUSTOM_OPEN, 9, 1, "p1", None),
        ("c2", TieType.CUSTOM_CLOSE, 10, 2, "p1", None),
        ("c3", TieType.CUSTOM_CLOSE, 11, 3, "p0", None),
        ("c4", TieType.CUSTOM_STANDALONE, 11, 4, "p2", None),
        ("c5", TieType.CUSTOM_STANDALONE, 11, 5, "p2", None),
        ("c6", TieType.CUSTOM_STANDALONE, 11, 6, None, None),
    ]


def test_code_kinds_and_names(xml_element):
    _, tag_map, _ = _parse_seg(
        xml_element,
        '<it pos="Begin"/><it pos="end"/><it/><foo>x<sub>y</sub></foo><t:ph t:a="1" b="2">P</t:ph>',
    )
    codes = list(tag_map.values())
    assert [c.type for c in codes] == [
        TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE, TieType.CUSTOM_STANDALONE,
        TieType.CUSTOM_STANDALONE, TieType.CUSTOM_STANDALONE,
    ]
    assert (codes[3].original_name, codes[3].original_text) == ("foo", "xy")  # a code holds its sub text too
    prefixed = codes[4]
    assert prefixed.original_name == "t:ph"
    assert prefixed.attributes == {"{urn:t}a": "1", "b": "2"}
    assert prefixed.attribute_data == "tesra:xml-namespaces\nt=urn:t"


def test_comments_and_instructions_in_a_segment_are_no_codes(xml_element):
    text, tag_map, parts = _parse_seg(xml_element, "Hal<!-- note -->lo <?pi x?>Welt<ph/>!")
    assert text == "Hallo Welt!"
    assert list(tag_map) == ["c0"] and tag_map["c0"].position == 10
    assert len(parts) == 5


# --- units read from their elements ----------------------------------------------


def _extractor(**kwargs):
    kwargs.setdefault("source_language", "en")
    return TmxExtractor("unused.tmx", **kwargs)


def test_unit_ids_and_languages(xml_element):
    extractor = _extractor()
    unit_id, unit = extractor.extract_element(
        xml_element(
            '<tu><tuv xml:lang="en-US"><seg>first</seg></tuv><tuv xml:lang="en-GB"><seg>second</seg></tuv>'
            '<!-- between --><tuv xml:lang="fr"><seg>fr</seg></tuv><tuv xml:lang="de"><seg/></tuv>'
            '<tuv><seg>nolang</seg></tuv><tuv xml:lang="it"/></tu>'
        )
    )
    assert unit_id == "auto_0" and unit.extensions == {"unit_id": ""}
    # Of the variants in the source language, the last; one that names no
    # language stands in only where none names the source language.
    assert unit.source == "second"
    assert {k: v.text for k, v in unit.targets.items()} == {"fr": "fr", "de": None}
    assert (tuple(extractor.target_locales), extractor.target_locale) == (("fr", "de"), None)
    assert extractor.extract_element(xml_element('<tu tuid=""/>'))[0] == "auto_1"


def test_region_less_source_matches_its_variants(xml_element):
    extractor = _extractor()
    extractor._sync_native_metadata(_Header(source_locale="en", source_language="en"))
    _, unit = extractor.extract_element(
        xml_element('<tu><tuv xml:lang="en-US"><seg>Hi</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo</seg></tuv></tu>')
    )
    assert unit.source == "Hi" and list(unit.targets) == ["de-DE"]


def test_requested_target(xml_element):
    extractor = _extractor(target_language="de")
    extractor._sync_native_metadata(_Header(source_locale="en", target_locale="de"))
    _, unit = extractor.extract_element(
        xml_element(
            '<tu><tuv xml:lang="en"><seg>Hi</seg></tuv><tuv xml:lang="fr"><seg>Salut</seg></tuv>'
            '<tuv xml:lang="de-AT"><seg>Servus</seg></tuv></tu>'
        )
    )
    assert (unit.target, unit.targets) == ("Servus", {})


UNIT = (
    '<tu tuid="t1" changedate="D"><prop type="x-status">translated</prop><prop type="x-po-flags">c-format, fuzzy</prop>'
    '<note>n</note><tuv xml:lang="en"><seg>Hi <ph x="1"/></seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>'
)


@pytest.mark.parametrize(
    "mode, comments, has_meta",
    [
        (TmxParseMode.FULL, ["n"], True),
        (TmxParseMode.TEXT_WITH_STATUS, [], False),
        (TmxParseMode.TEXT, [], False),
    ],
)
def test_modes(xml_element, mode, comments, has_meta):
    _, unit = _extractor(mode=mode, domain="web").extract_element(xml_element(UNIT))
    assert [c.context for c in unit.comments] == comments
    assert (unit.meta.updated == "D") is has_meta
    assert unit.status is TranslationStatus.DRAFT  # the PO fuzzy flag wins in every mode
    assert unit.extensions["flags"] == "c-format, fuzzy" and unit.extensions["domain"] == "web"
    assert [c.id for c in unit.tags.source_tag_map.values()] == ["c0"]
    assert (unit.tags.target_tag_map, unit.tags.target_parts) == ({}, [])


def test_status_words_in_text_with_status_mode(xml_element):
    _, unit = _extractor(mode=TmxParseMode.TEXT_WITH_STATUS).extract_element(
        xml_element('<tu><prop type="x-status">approved</prop><prop type="status">rejected</prop></tu>')
    )
    assert unit.status is TranslationStatus.REJECTED


# --- PO data carried in TMX --------------------------------------------------------


def _po_unit(tuid, props):
    children = "".join(f'<prop type="{t}">{v}</prop>' for t, v in props)
    return f'<tu tuid="{tuid}">{children}<tuv xml:lang="en"><seg>s</seg></tuv></tu>'


def test_po_plural_forms_form_groups(xml_element):
    extractor = _extractor(mode=TmxParseMode.TEXT)
    _, first = extractor.extract_element(
        xml_element(_po_unit("e[0]", [("x-po-msgid", "file"), ("x-po-plural-index", "0"),
                                      ("x-po-extracted-comment", "ex"), ("x-po-msgctxt", "ctx")]))
    )
    assert (first.plural.variant, first.plural.extensions) == ("", {"gettext_index": "0"})
    assert first.comments[0].context_key == "ctx"
    _, second = extractor.extract_element(
        xml_element(_po_unit("e[1]", [("x-po-msgid-plural", "files"), ("x-po-plural-index", "1")]))
    )
    assert second.extensions["po_msgid"] == "file" and second.extensions["po_entry_index"] == "e"
    # the later form completes the first form of its entry
    assert first.plural.variant == "files" and first.extensions["po_msgid_plural"] == "files"
    _, lone = extractor.extract_element(xml_element(_po_unit("z[2]", [("x-po-plural-index", "2")])))
    assert extractor._gettext_plural_roots["z"][1] is lone.plural


def test_po_singular_fields(xml_element):
    _, unit = _extractor().extract_element(
        xml_element(
            _po_unit("s", [("x-po-msgid", "m"), ("x-po-previous", "a"), ("x-po-previous", "b"),
                           ("x-po-extracted-comment", "ex"), ("x-po-flags", "Fuzzy")])
            .replace("<tuv", "<note>ex</note><tuv")
        )
    )
    assert unit.plural is None and unit.status is not TranslationStatus.DRAFT
    assert unit.extensions["po_previous"] == "a\nb"
    assert [(c.context, c.extensions, c.context_key) for c in unit.comments] == [
        ("ex", {"po_comment_kind": "extracted"}, None)
    ]


class _Header:
    """A stand-in for the native reader's header getters."""

    def __init__(self, **values):
        self.source_locale = values.get("source_locale")
        self.source_language = values.get("source_language")
        self.target_locale = values.get("target_locale")
        self.target_language = values.get("target_language")
        self.target_locales = [values["target_locale"]] if values.get("target_locale") else []
        self.target_languages = []
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {}
