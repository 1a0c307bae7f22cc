"""``document.export.tmx``/``.xliff``, ``write.tmx``/``.xliff`` and their
asynchronous forms of the same in-memory document are one road: the same
bytes on every shape, and a document read from PO keeps its PO data with
its placeholders resolved."""

from __future__ import annotations

import asyncio

import pytest

import tesra.export
import tesra.exporters
import tesra.parse
import tesra.write
from tesra.data.structure import BaseStructure, Comment, Data, TranslationStatus
from tesra.placeholders import project_data

from ..po.test_po_native import CATALOGUE
from tests.conftest import check_xml

from .test_engine_layout import FALLBACK_UNITS, PLAIN_UNITS, target_entry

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


# Every road a document is written as TMX or XLIFF by, blocking and awaited.
ROADS = {
    "write": lambda document, fmt, path: getattr(tesra.write, fmt)(document, str(path)),
    "export": lambda document, fmt, path: getattr(document.export, fmt)(str(path)),
    "export namespace": lambda document, fmt, path: getattr(tesra.export, fmt)(document, str(path)),
    "exporters": lambda document, fmt, path: getattr(tesra.exporters.write, fmt)(document, str(path)),
    "async write": lambda document, fmt, path: asyncio.run(
        getattr(tesra.parse.write.async_, fmt)(document, str(path))),
    "async export": lambda document, fmt, path: asyncio.run(getattr(tesra.export.async_, fmt)(document, str(path))),
    "async exporters": lambda document, fmt, path: asyncio.run(
        getattr(tesra.exporters.async_, fmt)(document, str(path))),
}


def on_every_road(tmp_path, document, fmt):
    """The files each road writes, once all are the same."""
    outputs = {name: written(tmp_path, name, lambda path: road(document, fmt, path)) for name, road in ROADS.items()}
    assert {name: output for name, output in outputs.items() if output != outputs["write"]} == {}
    return outputs["write"]


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_every_road_gives_the_same_bytes(tmp_path, fmt, name):
    output = on_every_road(tmp_path, DOCUMENTS[name](), fmt)
    assert output
    for relative in output:
        # The table's codes come in every shape, some with values the XLIFF
        # schema refuses, written as given.
        check_xml(tmp_path / "write" / relative, schema=name != "table" or fmt == "tmx")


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
    on_every_road(tmp_path, document, fmt)
    out = tmp_path / "write" / "out"
    text = out.read_text(encoding="utf-8")
    check_xml(out)
    assert "TESRA_P" not in text
    assert "%d Datei" in text and "%d Dateien" in text
    assert "x-po-msgid" in text and "x-po-references" in text and "x-po-msgctxt" in text
