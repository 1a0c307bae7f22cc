"""Rows of documents and files, and raw strings in the file's own markup."""

import types

import pytest

from tesra.data import dict_projection as dp
from tesra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from tesra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Origin,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.types.content import TagIntegrityError

TS = TranslationStatus
ROW = (DictField.TARGET_LOCALE, DictField.TARGET_LANGUAGE, DictField.TARGET, DictField.STATUS)


def rows(units, target_locale=None, *, fields=ROW, strings=StringMode.SANITIZED, extensions=None, **kw):
    document = StreamingStructure("en-US", target_locale, iter(units.items()), extensions=extensions or {})
    return list(dp.iter_structure_rows(document, fields=fields, strings=strings, **kw))


def as_tuples(found):
    return [tuple(row.values()) for row in found]


LEGACY_AND_ENTRIES = {"u": Data(source="s", target="leg", status=TS.NEW,
                                targets={"fr": TargetData(text="fr-entry"),
                                         "de": TargetData(text="de", status=TS.TRANSLATED)})}


@pytest.mark.parametrize(
    "units, target_locale, request_language, expected",
    [
        (LEGACY_AND_ENTRIES, "fr", "", [("fr", "fr", "leg", "new"), ("de", "de", "de", "translated")]),
        (LEGACY_AND_ENTRIES, "fr", "de", [("de", "de", "de", "translated")]),
        (LEGACY_AND_ENTRIES, "fr", "fr-CA", []),
        ({"u": Data(source="s", target="leg", targets={"de": TargetData(text="d")})}, None, "de",
         [("de", "de", "leg", "unknown"), ("de", "de", "d", "unknown")]),
        ({"u": Data(source="s", target="leg")}, None, "", [("", "", "leg", "unknown")]),
        ({"u": Data(source="s")}, None, "", [("", "", "", "unknown")]),
        ({"u": Data(source="s")}, None, "de", []),
        ({"u": Data(source="s", targets={"it": TargetData(text="i")})}, None, "de", []),
        ({"u": Data(source="s", targets={"pt_BR": TargetData(text="p")})}, None, "PT", [("pt_BR", "pt", "p", "unknown")]),
        ({"u": Data(source="s", targets={"en_us": TargetData(text="e")})}, None, "EN-US", [("en_us", "en", "e", "unknown")]),
        ({"u": Data(source="s", targets={"eng": TargetData(text="e")})}, None, "en", []),
    ],
)
def test_row_selection(units, target_locale, request_language, expected):
    assert as_tuples(rows(units, target_locale, target_language=request_language)) == expected


def test_columns():
    unit = Data(source="s", target="t", status=TS.NEW,
                extensions={"domain": "", "property.domain": "pd", "resource": "r", "project": ""},
                comments=[Comment(context="c", origin=Origin(project="from-comment"))],
                targets={"de": TargetData(text="d", status=TS.TRANSLATED, extensions={"project": "p-de"})})
    all_fields = tuple(DictField)
    (legacy, de) = rows({"u1": unit}, "fr", fields=all_fields, source_language="EN_gb")
    assert legacy == {"source_language": "en", "target_language": "fr", "source": "s", "target": "t",
                      "domain": "", "unit_id": "u1", "source_locale": "en-US", "target_locale": "fr",
                      "status": "new", "resource": "r", "project": "from-comment"}
    assert (de["status"], de["project"], de["target"]) == ("translated", "p-de", "d")
    (row,) = rows({"u": Data(source="s", target="t")}, "fr", fields=(DictField.DOMAIN, DictField.SOURCE_LANGUAGE),
                  domain="given")
    assert row == {"domain": "given", "source_language": "en"}
    document = StreamingStructure("en-US", None, iter([("u", Data(source="s"))]), source_language="eng")
    (row,) = dp.iter_structure_rows(document, fields=DEFAULT_DICT_FIELDS, strings=StringMode.SANITIZED)
    assert row == {"source_language": "eng", "target_language": "", "source": "s", "target": "", "domain": ""}
    assert rows({"u": Data(source="s")}, fields=()) == [{}]


def test_normalizers():
    assert dp.normalize_fields(["target", DictField.SOURCE]) == (DictField.TARGET, DictField.SOURCE)
    assert dp.normalize_fields(()) == ()
    with pytest.raises(ValueError, match="^duplicate dictionary field: source$"):
        dp.normalize_fields(("source", "source"))
    with pytest.raises(ValueError, match="Source"):
        dp.normalize_fields(("Source",))
    with pytest.raises(TypeError):
        dp.normalize_fields((1,))
    assert dp.normalize_string_mode("raw") is StringMode.RAW
    with pytest.raises(ValueError):
        dp.normalize_string_mode("RAW")
    with pytest.raises(TypeError):
        dp.normalize_string_mode(None)
    with pytest.raises(TypeError):
        dp.iter_structure_rows(BaseStructure("en", None, {}), fields=(), strings=StringMode.RAW)
    with pytest.raises(TypeError):
        dp.iter_structure_rows(StreamingStructure("en", None, []), fields=[], strings=StringMode.RAW)


def test_base_structure_to_dict():
    document = BaseStructure("en", "de", {"u": Data(source="a & b", target="t")})
    assert document.to_dict(fields=("unit_id", "target"), strings="raw") == [{"unit_id": "u", "target": "t"}]


def test_rows_close_their_items(source_cls):
    items = source_cls([("a", Data(source="a")), ("b", Data(source="b"))])
    found = dp.iter_structure_rows(StreamingStructure("en", None, items), fields=(), strings=StringMode.RAW)
    next(found)
    found.close()
    assert items.closed == 1
    broken = source_cls([("a", Data(source="a")), ("b", 3)])
    with pytest.raises(TypeError):
        list(dp.iter_structure_rows(StreamingStructure("en", None, broken), fields=(), strings=StringMode.RAW))
    assert broken.closed == 1


# -- raw strings ---------------------------------------------------------------------

XLIFF_NS = "tesra:xml-namespaces\nx=urn:other\nxl=urn:oasis:names:tc:xliff:document:1.2\n"


def tie(kind, name, text=None, /, **attributes):
    data = attributes.pop("attribute_data", "")
    return TieData(id="c", type=kind, original_name=name, original_text=text, attributes=attributes,
                   attribute_data=data)


@pytest.mark.parametrize(
    "code, input_format, expected",
    [
        (tie(TieType.B_OPEN, "bpt", "<b>", i="1"), "tmx", '<bpt i="1">&lt;b&gt;</bpt>'),
        (tie(TieType.B_CLOSE, "ept", "</b>", i="1"), "tmx", '<ept i="1">&lt;/b&gt;</ept>'),
        (tie(TieType.B_OPEN, "hi", None, type="bold"), "tmx", '<hi type="bold">'),
        (tie(TieType.B_CLOSE, "hi", None, type="bold"), "tmx", "</hi>"),
        (tie(TieType.CUSTOM_OPEN, "g", None, id="1"), "xliff", '<g id="1">'),
        (tie(TieType.CUSTOM_CLOSE, "g"), "xliff", "</g>"),
        (tie(TieType.CUSTOM_STANDALONE, "ph", None, id="2"), "xliff", '<ph id="2"/>'),
        (tie(TieType.CUSTOM_STANDALONE, "ph", "%s", id="2"), "xliff", '<ph id="2">%s</ph>'),
        (tie(TieType.CUSTOM_OPEN, "x:ph", attribute_data=XLIFF_NS), "xliff", "<x:ph>"),
        (tie(TieType.CUSTOM_OPEN, "xl:ph", attribute_data=XLIFF_NS), "xliff", "<xl:ph/>"),
        (tie(TieType.CUSTOM_OPEN, "span"), "xliff", "<span>"),
        (tie(TieType.B_OPEN, "b", None, **{"class": "k"}), "html", '<b class="k">'),
        (tie(TieType.B_CLOSE, "b"), "html", "</b>"),
        (tie(TieType.BR, "br"), "html", "<br/>"),
        (tie(TieType.PLACEHOLDER_STANDALONE, None, "%1$s & x"), "po", "%1$s & x"),
        (tie(TieType.CUSTOM_OPEN, "mrk"), "", "<mrk>"),
        (tie(TieType.BR, "x", None, **{"{http://www.w3.org/XML/1998/namespace}lang": "de",
                                       "{urn:other}k": "v", "{urn:none}z": "w",
                                       "q": "\"'&", "tesra.placeholder.token": "{T}"},
             attribute_data=XLIFF_NS), "", '<x xml:lang="de" x:k="v" z="w" q="&quot;&#x27;&amp;"/>'),
    ],
)
def test_native_code_rendering(code, input_format, expected):
    assert dp._render_native_code(code, input_format) == expected


def test_namespace_table():
    assert dp._xml_namespaces("tesra:xml-namespaces\na=1\r\nb=\n=c\nd\na=2\u2028e=3") == {"a": "2", "e": "3"}
    assert dp._xml_namespaces("a=1") == {}


def raw_unit(source="a & b", parts=None):
    ties = {"1": tie(TieType.BR, "x", None)}
    return Data(source=source, target="t & u",
                tags=Tags(source_tag_map=ties, source_parts=parts if parts is not None else
                          [TextPart("a "), CodePart("1"), TextPart("& b")]),
                targets={"de": TargetData(text="d <", tags=TargetTags(tag_map=ties, parts=[TextPart("d <")]))})


def test_raw_rows():
    fields = (DictField.SOURCE, DictField.TARGET)
    legacy, de = rows({"u": raw_unit()}, "fr", fields=fields, strings=StringMode.RAW)
    assert legacy == {"source": "a <x/>&amp; b", "target": "t & u"}
    assert de == {"source": "a <x/>&amp; b", "target": "d &lt;"}
    plain = rows({"u": Data(source="a & <b>")}, fields=fields, strings=StringMode.RAW)
    assert plain == [{"source": "a & <b>", "target": ""}]
    # Not requested, never rendered: stale parts cannot fail such a row.
    stale = raw_unit(source="edited")
    assert rows({"u": stale}, "fr", fields=(DictField.UNIT_ID,), strings=StringMode.RAW) == [{"unit_id": "u"}] * 2
    with pytest.raises(TagIntegrityError, match="^raw strings require current inline-code parts$"):
        rows({"u": stale}, "fr", fields=fields, strings=StringMode.RAW)
    dangling = Data(source="", tags=Tags(source_tag_map={"1": tie(TieType.BR, "x")}, source_parts=[CodePart("2")]))
    with pytest.raises(TagIntegrityError, match="^raw string contains dangling inline code '2'$"):
        rows({"u": dangling}, fields=fields, strings=StringMode.RAW)
    nameless = Data(source="", tags=Tags(source_tag_map={"1": tie(TieType.BR, None)}, source_parts=[CodePart("1")]))
    with pytest.raises(TagIntegrityError, match="^inline code 'c' has no native tag name$"):
        rows({"u": nameless}, fields=fields, strings=StringMode.RAW)


# -- files ----------------------------------------------------------------------------


@pytest.fixture
def fake_importers(monkeypatch, source_cls):
    """Format detection and streaming-route stand-ins that record the route call."""
    from tesra import importers

    calls = []
    items = source_cls([("u", Data(source="s", target="t")), ("v", Data(source="s2", target="t2"))])

    def importer(name):
        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return StreamingStructure("en", "de", items, extensions={"input_format": name})
        return call

    for name in ("tesra", "tesra_json", "tmx", "xliff", "csv", "xlsx", "docx", "pptx", "html", "po",
                 "json_i18n", "idml"):
        monkeypatch.setattr(importers, f"stream_{name}", importer(name), raising=False)
    monkeypatch.setattr(importers, "detect_format", lambda path: str(path).rsplit(".", 1)[1])
    monkeypatch.setattr(importers, "_refuse_special_file", lambda path: None)  # no file behind the names
    return types.SimpleNamespace(calls=calls, items=items, rows=importers.iter_file_rows)


OPTIONS = {"runtime_placeholders": True, "inline_placeholders": False, "placeholder_syntaxes": None}


@pytest.mark.parametrize(
    "path, call",
    [
        ("f.tmx", ("tmx", ("f.tmx",), {"source_language": "en", "target_language": None, "domain": None,
                                        **OPTIONS})),
        ("f.csv", ("csv", ("f.csv", "en", "de"), OPTIONS)),
        ("f.tesra", ("tesra", ("f.tesra",), OPTIONS)),
    ],
)
def test_file_rows(fake_importers, path, call):
    found = fake_importers.rows(path, "en", "de", "", (DictField.TARGET,), StringMode.SANITIZED,
                              inline_placeholders=False)
    assert fake_importers.calls == []
    assert next(found) == {"target": "t"}
    assert fake_importers.calls == [call]
    found.close()
    assert fake_importers.items.closed == 1


def test_file_rows_unknown_format(fake_importers):
    with pytest.raises(ValueError, match="^Unsupported input format for dictionary projection: odt$"):
        next(fake_importers.rows("f.odt", "", "", "", (), StringMode.RAW))
