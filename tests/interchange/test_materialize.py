"""materialize_interchange: whole documents as a BaseStructure, and the
declines that hand a document to the host reader."""

import pytest

from tesra import _tesra_native as native
from tesra.types import TranslationStatus


def test_tmx_document(tmx_file):
    doc = native.materialize_interchange(str(tmx_file), "tmx", domain="law")
    # a rich unit, read in the engine; its status word "final" is kept for the TMX writer
    assert doc.data["1"].extensions == {"unit_id": "1", "domain": "law", "property_value.x-status": "final"}
    doc = native.materialize_interchange(str(tmx_file), "tmx", domain="law", mode="text_status")
    assert list(doc.data) == ["1", "auto_0", "1#2"]
    assert doc.format_version == "0.1"
    assert doc.source_locale == "en-US"
    assert doc.target_locales == ("de",)
    first = doc.data["1"]
    assert first.status == TranslationStatus.APPROVED
    assert first.target is None
    assert first.targets["de"].text == "Hallo"
    assert first.targets["de"].status == TranslationStatus.UNKNOWN
    assert first.extensions == {"unit_id": "1", "domain": "law"}
    second = doc.data["auto_0"]
    assert second.targets["de"].text is None
    assert second.extensions["unit_id"] == ""


def test_xliff_document(xliff_file):
    doc = native.materialize_interchange(str(xliff_file), "xliff")
    assert doc.target_locale == "fr"
    assert doc.data["a"].target == "Un"
    assert doc.data["a"].status == TranslationStatus.TRANSLATED
    assert doc.data["b"].target == ""
    assert doc.data["a"].extensions["data_type"] == "html"
    assert doc.extensions["xliff_version"] == "1.2"


def test_empty_document_and_empty_domain(write):
    doc = native.materialize_interchange(str(write("e.tmx", "<tmx><body/></tmx>")), "tmx", domain="")
    assert doc.data == {}
    assert doc.source_locale == ""


def test_declines(write, xliff_file):
    plain = "".join(f"<tu><tuv xml:lang='en'><seg>{i}</seg></tuv></tu>" for i in range(1000))
    # PO data in properties is read across units by the host reader alone
    po = "<tu><prop type='x-po-msgid'>a</prop><tuv xml:lang='en'><seg>a</seg></tuv></tu>"
    late = write("late.tmx", f"<tmx><body>{plain}{po}</body></tmx>")
    assert native.materialize_interchange(str(late), "tmx") is None
    assert native.materialize_interchange(str(xliff_file), "xliff", target_language="de") is None


def test_malformed_file_raises_after_converted_batches(write):
    plain = "".join(f"<tu><tuv xml:lang='en'><seg>{i}</seg></tuv></tu>" for i in range(600))
    path = write("bad.tmx", f"<tmx><body>{plain}<tu></body></tmx>")
    with pytest.raises(ValueError, match="^invalid XML: end tag"):
        native.materialize_interchange(str(path), "tmx")


def test_progress_reports_each_batch_once_the_file_is_open(write):
    plain = "".join(f"<tu tuid='{i}'><tuv xml:lang='en'><seg>{i}</seg></tuv></tu>" for i in range(2500))
    path = str(write("many.tmx", f"<tmx><header srclang='en'/><body>{plain}</body></tmx>"))
    counts = []
    doc = native.materialize_interchange(path, "tmx", progress=counts.append)
    assert len(doc.data) == 2500
    assert counts[0] == 0 and len(counts) > 2 and sum(counts) == 2500
    counts.clear()
    with pytest.raises(OSError):
        native.materialize_interchange(path + ".missing", "tmx", progress=counts.append)
    assert counts == []
    with pytest.raises(TypeError, match="^progress must be callable or None, not int$"):
        native.materialize_interchange(path, "tmx", progress=1)
