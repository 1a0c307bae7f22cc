"""export_base_interchange and export_stream_interchange: host documents
written natively, and the declines that leave them to the host exporters."""

import os
import types

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import (
    AdjacentContext, BaseStructure, Comment, Data, Meta, Plural, Tags, TargetData, TextPart, TranslationStatus,
)


def document(data, target_locale="de", target_locales=("de",), extensions=None, source_locale="en"):
    return BaseStructure(source_locale, target_locale, data, target_locales=target_locales,
                         extensions=extensions or {})


def export(doc, tmp_path, fmt, stream=False):
    path = tmp_path / f"out.{fmt}"
    fn = native.export_stream_interchange if stream else native.export_base_interchange
    return fn(doc, str(path), fmt), path


def test_tmx_and_xliff_base_export(tmp_path, xmllint):
    data = {
        "u1": Data(source="Hello", target="Hallo", status=TranslationStatus.TRANSLATED),
        "u2": Data(source="a & b", extensions={"unit_id": ""}),
    }
    count, path = export(document(data), tmp_path, "tmx")
    assert count == 2
    xmllint(path)
    text = path.read_text()
    assert '<tu tuid="u1"><prop type="x-status">translated</prop>' in text
    assert "<tu><tuv" in text  # empty unit_id: no tuid
    count, path = export(document(data), tmp_path, "xliff")
    xmllint(path)
    text = path.read_text()
    assert ('<trans-unit id="u1" xml:space="preserve" approved="yes"><source>Hello</source>'
            '<target state="translated">Hallo</target>') in text
    assert '<trans-unit id="u2" xml:space="preserve">' in text  # never an empty id
    assert 'datatype="plaintext"' in text


def test_xliff_target_entry_selection(tmp_path):
    data = {"u": Data(source="s", status=TranslationStatus.REVIEWED,
                      targets={"de-DE": TargetData(text="t"), "fr": TargetData(text="f")})}
    count, path = export(document(data, "de-DE", ("de-DE",)), tmp_path, "xliff")
    assert count == 1
    assert '<target state="signed-off">t</target>' in path.read_text()


@pytest.mark.parametrize(
    "unit, fmt",
    [
        (Data(source="s", comments=[Comment(context="c")]), "tmx"),
        (Data(source="s", extensions={"property.note": "n"}), "tmx"),
        (Data(source="s", previous_context=AdjacentContext(source="p")), "tmx"),
        (Data(source="\x01"), "xliff"),
        # A note on the translation is written as one by the layout writers only.
        (Data(source="s", target="t", comments=[Comment(context="c", extensions={"annotates": "target"})]),
         "xliff"),
    ],
    ids=["comment", "property-extension", "tmx-context", "control-character", "note-on-the-translation"],
)
def test_base_export_declines_part_way_leaving_nothing(tmp_path, unit, fmt):
    data = {"ok": Data(source="fine"), "bad": unit}
    count, path = export(document(data), tmp_path, fmt)
    assert count is None
    assert not path.exists() and os.listdir(path.parent) == []


def test_xliff_keeps_notes_as_the_host_writer_does(tmp_path, same_xml):
    """Comments become notes (empty ones dropped); metadata, properties and
    neighbours have no place in a trans-unit, on either road."""
    from tesra import exporters

    unit = Data(source="s", target="t", status=TranslationStatus.APPROVED,
                comments=[Comment(context="first & <one>"), Comment(context=""), Comment(context="second")],
                meta=Meta(usage_count=3), extensions={"property.x-domain": "ui"},
                next_context=AdjacentContext(source="n"))
    doc = document({"u": unit})
    count, path = export(doc, tmp_path, "xliff")
    assert count == 1
    host = tmp_path / "host.xliff"
    exporters.export_xliff(doc, str(host))
    same_xml(path, host)
    assert "<note>first &amp; &lt;one&gt;</note><note>second</note>" in path.read_text()


def test_xliff_context_is_dropped_and_plain_tags_accepted(tmp_path):
    unit = Data(source="ab", previous_context=AdjacentContext(source="p"),
                tags=Tags(source_tag_map={}, target_tag_map={}, source_parts=[TextPart("a"), TextPart("b")],
                          target_parts=[]))
    count, _ = export(document({"u": unit}), tmp_path, "xliff")
    assert count == 1


@pytest.mark.parametrize(
    "kwargs",
    [dict(source_locale=""), dict(target_locales=("de", "fr"), target_locale=None), dict(target_locale=None, target_locales=())],
    ids=["no-source", "two-targets", "xliff-no-target"],
)
def test_header_declines_create_no_file(tmp_path, kwargs):
    count, path = export(document({"u": Data(source="s")}, **kwargs), tmp_path, "xliff")
    assert count is None and not path.exists()


def test_errors(tmp_path):
    with pytest.raises(ValueError, match='got "TMX"'):
        native.export_base_interchange(object(), str(tmp_path / "x"), "TMX")
    doc = document({"u": Data(source="s", target="t")}, target_locale=None, target_locales=())
    with pytest.raises(ValueError, match="TMX export requires a locale for the selected target"):
        native.export_base_interchange(doc, str(tmp_path / "x"), "tmx")
    with pytest.raises(TypeError):
        native.export_base_interchange(document({1: Data(source="s")}), str(tmp_path / "x"), "tmx")
    bad = office([])
    bad.data = []
    with pytest.raises(ValueError, match="BaseStructure.data must be a dict"):
        native.export_base_interchange(bad, str(tmp_path / "x"), "tmx")


def office(items, input_format="docx"):
    return types.SimpleNamespace(
        source_locale="en", format_version="0.1", target_locale=None, source_language="en", target_language=None,
        target_locales=(), target_languages=(), export_origin="", export_timestamp="",
        extensions={"input_format": input_format}, items=iter(items))


def test_stream_export(tmp_path, xmllint):
    items = [("p1", Data(source="One", extensions={"data_type": "x-docx"})), ("p2", Data(source="Two"))]
    count, path = export(office(items), tmp_path, "xliff", stream=True)
    assert count == 2
    xmllint(path)
    text = path.read_text()
    assert 'datatype="x-docx"' in text and "target-language" not in text
    count, path = export(office([]), tmp_path, "xliff", stream=True)
    assert count == 0
    assert export(office(items), tmp_path, "tmx", stream=True)[0] is None
    assert export(office(items, "csv"), tmp_path, "xliff", stream=True)[0] is None


def test_stream_export_errors(tmp_path):
    with pytest.raises(ValueError, match=r"Office stream items must be \(unit_id, Data\) tuples"):
        export(office([["p1", Data(source="One")]]), tmp_path, "xliff", stream=True)
    assert not (tmp_path / "out.xliff").exists()
    with pytest.raises(ValueError, match='Office unit "p2" contains a character not permitted in XML 1.0'):
        export(office([("p1", Data(source="a")), ("p2", Data(source="\x02"))]), tmp_path, "xliff", stream=True)
    with pytest.raises(ValueError, match='Office unit "p1" cannot be represented'):
        export(office([("p1", Data(source="a", plural=Plural(variant="0")))]), tmp_path, "xliff", stream=True)
