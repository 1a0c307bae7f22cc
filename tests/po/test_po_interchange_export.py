"""Documents read from PO written as TMX or XLIFF with their PO data, and
read back into PO through the TMX/XLIFF conversion."""

from __future__ import annotations

import copy
import re

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import BaseStructure, Data

from .catalogue_check import msgfmt_check
from .test_po_native import CATALOGUE
from tests.conftest import check_xml


xmllint_check = check_xml


@pytest.fixture
def po_document(tmp_path):
    path = tmp_path / "de.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    return native.materialize_po(str(path), "en")


# The PO data survive the trip through TMX or XLIFF: the catalogue that comes
# back is the one the PO writer makes of the same document.
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_round_trip_through_interchange(tmp_path, po_document, fmt):
    middle = tmp_path / f"mid.{fmt}"
    assert native.export_base_po_interchange(po_document, str(middle), fmt) == 5
    xmllint_check(middle)
    direct = tmp_path / "direct.po"
    native.export_base_po(po_document, str(direct))
    msgfmt_check(direct)
    back = tmp_path / "back.po"
    assert native.convert_interchange(str(middle), str(back), fmt, "po") == 4
    msgfmt_check(back)
    assert native.materialize_po(str(back)).data == native.materialize_po(str(direct)).data


def test_declines_and_checks(tmp_path, po_document):
    out = tmp_path / "x.tmx"
    plain = BaseStructure("en", "de", {"a": Data(source="a")}, ("de",))
    with pytest.raises(ValueError, match="format_name must be 'tmx' or 'xliff', got \"TMX\""):
        native.export_base_po_interchange(plain, str(out), "TMX")
    assert native.export_base_po_interchange(plain, str(out), "tmx") is None
    plain.extensions = {"input_format": "xliff"}
    assert native.export_base_po_interchange(plain, str(out), "tmx") is None
    po_document.target_locale = None
    po_document.target_locales = ("de", "fr")
    assert native.export_base_po_interchange(po_document, str(out), "tmx") is None
    assert not out.exists()


# Each unit is written as `prepare` gives it back; None from it declines the
# document before the file is made.
def test_units_written_as_prepared(tmp_path, po_document):
    def prepare(unit_id, unit):
        seen.append(unit_id)
        if unit_id == decline_at:
            return None
        prepared = copy.copy(unit)
        if unit.target is not None:
            prepared.target = f"prepared {unit_id}"
        return prepared

    seen, decline_at = [], None
    out = tmp_path / "x.tmx"
    assert native.export_base_po_interchange(po_document, str(out), "tmx", None, prepare) == 5
    assert seen == list(po_document.data)
    written = out.read_text(encoding="utf-8")
    assert written.count("<seg>prepared ") == 4 and "<seg>Öffnen</seg>" not in written
    out.unlink()
    seen, decline_at = [], "po-1"
    assert native.export_base_po_interchange(po_document, str(out), "tmx", None, prepare) is None
    assert seen == list(po_document.data)[:3] and not out.exists()


@pytest.mark.parametrize(
    ("extensions", "message"),
    [
        ({"po_metadata_json": '{"X":"a\\u0001"}'}, "PO metadata value contains U+0001"),
        ({"po_header_flags": "fuzzy\b"}, "PO header comment contains U+0008"),
        ({"po_import_mode": "nope"}, "PO mode must be"),
    ],
)
def test_bad_texts_fail_before_the_file_is_made(tmp_path, extensions, message):
    doc = BaseStructure("en", "de", {"a": Data(source="a")}, ("de",),
                        extensions={"input_format": "po", **extensions})
    out = tmp_path / "x.tmx"
    with pytest.raises(ValueError, match=re.escape(message)):
        native.export_base_po_interchange(doc, str(out), "tmx")
    assert not out.exists()


def test_modes_and_layout(tmp_path):
    data = {
        "one": Data(source="one", target="eins"),
        "header": Data(source="", target="Language: de",
                       extensions={"xliff_restype": "x-gettext-domain-header"}),
    }
    doc = BaseStructure("", "de", data, ("de",), extensions={"input_format": "po"})
    out = tmp_path / "x.tmx"
    assert native.export_base_po_interchange(doc, str(out), "tmx") == 2
    text = out.read_text(encoding="utf-8")
    assert text.count("\n") == 1 and text.endswith("</tmx>\n")
    assert '<tuv xml:lang="und"><seg>one</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv>' in text
    doc.extensions["po_import_mode"] = "source"
    assert native.export_base_po_interchange(doc, str(out), "tmx") == 2
    assert "eins" not in out.read_text(encoding="utf-8")


# Written into the temporary sibling of an atomic output, the XLIFF names the
# final file, not the temporary one.
def test_xliff_original_names_the_final_file(tmp_path, po_document):
    temporary = tmp_path / ".messages.xlf.3f9a2c.tmp"
    native.export_base_po_interchange(po_document, str(temporary), "xliff")
    assert 'original="messages.xlf"' in temporary.read_text(encoding="utf-8")
