"""``document.export.tmx``/``.xliff`` and ``write.tmx``/``.xliff`` of the same
in-memory document are one road: the same bytes on every shape, and a
document read from PO keeps its PO data with its placeholders resolved."""

from __future__ import annotations

import pytest

import tesra.parse
import tesra.write
from tesra.data.structure import BaseStructure, Comment, Data, TranslationStatus
from tesra.placeholders import project_data

from ..po.test_po_native import CATALOGUE
from .test_engine_layout import FALLBACK_UNITS, PLAIN_UNITS, target_entry, xmllint

S = TranslationStatus

PROJECTED = {
    "braces": project_data(Data("Hello {name}, you have %d files", "Hallo {name}, du hast %d Dateien",
                                status=S.TRANSLATED)),
    "escaped": project_data(Data("a & <b> {x}\r\n", "a & <b> {x}\r", comments=[Comment("note & <n>")])),
    "targets": project_data(Data("{0} of {1}", targets={"fr": target_entry("{0} sur {1}", S.APPROVED),
                                                        "it": target_entry("", S.NEW)})),
}

SEVERAL_TARGETS = {
    "a": Data("one", targets={"fr": target_entry("un"), "de": target_entry("eins", S.APPROVED),
                              "it": target_entry(None, S.NEW)}),
    "b": Data("empty", targets={"fr": target_entry(""), "de": target_entry("leer\r")}),
    "c": Data("x & y", extensions={"property.domain": "d", "unit_id": "own"}),
}

DOCUMENTS = {
    "table": lambda: BaseStructure("en", "de", {**PLAIN_UNITS, **FALLBACK_UNITS}, ("de",)),
    "projected": lambda: BaseStructure("en-US", "de-DE", dict(PROJECTED), ("de-DE", "fr", "it"),
                                       extensions={"property.project": "p & q", "data_type": "html"}),
    "several targets": lambda: BaseStructure("en", None, dict(SEVERAL_TARGETS), ("de", "fr", "it")),
    "empty": lambda: BaseStructure("en", "de", {}),
}


def written(tmp_path, name, write):
    out = tmp_path / name
    out.mkdir()
    write(out / "out")
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_export_and_write_give_the_same_bytes(tmp_path, fmt, name):
    make = DOCUMENTS[name]
    exported = written(tmp_path, "export", lambda path: getattr(make().export, fmt)(str(path)))
    direct = written(tmp_path, "write", lambda path: getattr(tesra.write, fmt)(make(), str(path)))
    assert exported == direct and exported
    for relative in exported:
        xmllint(tmp_path / "export" / relative)


def test_placeholders_are_resolved_on_both(tmp_path):
    document = DOCUMENTS["projected"]()
    for fmt in ("tmx", "xliff"):
        getattr(document.export, fmt)(str(tmp_path / f"out.{fmt}"))
        text = (tmp_path / f"out.{fmt}").read_text(encoding="utf-8")
        assert "TESRA_P" not in text and "%d Dateien" in text and "{0} of {1}" in text
    assert "{0} sur {1}" in (tmp_path / "out.tmx").read_text(encoding="utf-8")


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_a_document_read_from_po_keeps_its_po_data_with_placeholders_resolved(tmp_path, fmt):
    source = tmp_path / "de.po"
    source.write_text(CATALOGUE, encoding="utf-8")
    document = tesra.parse.po(str(source), progress=False)
    assert "TESRA_P" in next(iter(document.data.values())).target  # projected on reading
    exported = written(tmp_path, "export", lambda path: getattr(document.export, fmt)(str(path)))
    direct = written(tmp_path, "write", lambda path: getattr(tesra.write, fmt)(document, str(path)))
    assert exported == direct
    out = tmp_path / "write" / "out"
    text = out.read_text(encoding="utf-8")
    xmllint(out)
    assert "TESRA_P" not in text
    assert "%d Datei" in text and "%d Dateien" in text
    assert "x-po-msgid" in text and "x-po-references" in text and "x-po-msgctxt" in text
