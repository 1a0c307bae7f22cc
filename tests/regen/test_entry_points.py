"""The regeneration entry points: argument checks, defaults, asynchronous forms, cancellation."""

from __future__ import annotations

import asyncio
import logging
import threading

import polib
import pytest

import tesra
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.exporters import regen as entries
from tesra.parse.write import regen


def document(units=(), target_locale="fr"):
    return BaseStructure(source_locale="en", target_locale=target_locale, data=dict(units))


def test_defaults_reach_the_worker(monkeypatch):
    seen = {}
    module = __import__("tesra.exporters.regen.tables", fromlist=["x"])
    monkeypatch.setattr(module, "regen_csv_file", lambda *a, **k: seen.update(k))
    regen.csv(document(), "in.csv", "out.csv")
    assert seen == {
        "document": seen["document"], "original_filepath": "in.csv", "output_path": "out.csv",
        "target_locale": None, "source_locale": "", "header_mode": "auto",
        "include_header_as_data": False, "source_column": "auto", "target_column": "auto",
        "target_columns": None, "id_column": "auto", "status_column": "auto",
        "comment_column": "auto", "preserve_extra_columns": True,
        "strict_language_headers": True, "resolve_placeholders": True, "cancellation": None,
    }


@pytest.mark.parametrize("call", [
    lambda: entries.regen_po({}, "a", "b"),
    lambda: entries.regen_po(document(), "a", "b", target_locale=1),
    lambda: entries.regen_xlsx(document(), "a", "b", sheet_index="0"),
    lambda: entries.regen_docx(document(), "a", "b", options=None),
    lambda: entries.regen_tmx_async({}, "a", "b"),
    lambda: entries.regen_json_i18n(document(), "a", "b", indent=None),
])
def test_wrong_arguments_raise_at_the_call(call):
    with pytest.raises(TypeError):
        call()


def test_async_entries_resolve_to_none(tmp_path):
    original = tmp_path / "a.po"
    original.write_text('msgid "a"\nmsgstr ""\n')
    output = tmp_path / "b.po"
    coroutine = entries.regen_po_async(document({"a": Data(source="a", target="A")}), str(original), str(output))
    assert not output.exists()  # nothing happens before it is awaited
    assert asyncio.run(coroutine) is None
    assert output.read_text() == 'msgid "a"\nmsgstr "A"\n'


_CANCELLED_UNITS = 200


def _cancelled_original(path, kind):
    """An original of ``kind`` with ``_CANCELLED_UNITS`` texts s0, s1, ..."""
    from tests.idml.conftest import csr, psr, story, write_package
    from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph

    texts = [f"s{n}" for n in range(_CANCELLED_UNITS)]
    if kind == "idml":
        write_package(path, {f"u{n}": story(psr(csr(text)), self_id=f"u{n}") for n, text in enumerate(texts)})
    elif kind == "xlsx":
        table = tesra.parse.file(str(_cancelled_original(path.with_suffix(".csv"), "csv")))
        tesra.parse.write.xlsx(table, str(path))
    else:
        path.write_bytes({
            "csv": lambda: ("en,fr\n" + "".join(f"{text},\n" for text in texts)).encode(),
            "po": lambda: ('msgid ""\nmsgstr ""\n"Language: fr\\n"\n\n'
                           + "".join(f'msgid "{text}"\nmsgstr ""\n\n' for text in texts)).encode(),
            "tmx": lambda: ('<tmx version="1.4"><header srclang="en"/><body>' + "".join(
                f'<tu><tuv xml:lang="en"><seg>{text}</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>'
                for text in texts) + "</body></tmx>").encode(),
            "xliff": lambda: ('<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file '
                              'source-language="en" target-language="fr" datatype="x" original="o"><body>' + "".join(
                                  f'<trans-unit id="{text}"><source>{text}</source></trans-unit>' for text in texts)
                              + "</body></file></xliff>").encode(),
            "json_i18n": lambda: __import__("json").dumps({text: text for text in texts}).encode(),
            "html": lambda: ("<html><body>" + "".join(f"<p>{text}</p>" for text in texts) + "</body></html>").encode(),
            "docx": lambda: docx("".join(w_paragraph(text) for text in texts)),
            "pptx": lambda: pptx([slide(a_paragraph(text)) for text in texts]),
        }[kind]())
    return path


@pytest.mark.parametrize("kind", ["csv", "xlsx", "po", "tmx", "xliff", "json_i18n", "html", "idml", "docx", "pptx"])
def test_a_cancelled_regeneration_stops_at_once_and_leaves_the_output_alone(tmp_path, spools, kind):
    original = _cancelled_original(tmp_path / f"a.{kind.replace('_i18n', '')}", kind)
    units = [(unit_id, Data(source=unit.source, target="t")) for unit_id, unit in tesra.parse.file(str(original)).data.items()]
    assert len(units) == _CANCELLED_UNITS
    output = tmp_path / f"b{original.suffix}"
    output.write_bytes(b"earlier")
    before = sorted(p.name for p in tmp_path.iterdir())
    taken = []
    waiting, cancelled = threading.Event(), threading.Event()

    def items():
        for unit in units:
            taken.append(unit)
            if len(taken) == 2:
                # The regeneration is busy with its stream when it is cancelled.
                waiting.set()
                cancelled.wait(30)
            yield unit

    doc = StreamingStructure(source_locale="en", target_locale="fr", target_locales=("fr",), items=items())

    async def main():
        task = asyncio.ensure_future(getattr(regen, f"{kind}_async")(doc, str(original), str(output)))
        while not waiting.is_set():
            assert not task.done()
            await asyncio.sleep(0.001)
        task.cancel()
        await asyncio.sleep(0.01)  # the cancellation reaches the regeneration
        cancelled.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    # The rest of the stream is not read to find out about the cancellation.
    assert len(taken) < _CANCELLED_UNITS // 2
    assert output.read_bytes() == b"earlier"
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert spools() == []


def test_office_entries_return_the_export_result(tmp_path):
    from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph
    from tesra.office.models import OfficeExportResult

    for kind, data in (("docx", docx(w_paragraph("Hello"))), ("pptx", pptx([slide(a_paragraph("Hello"))]))):
        original = tmp_path / f"a.{kind}"
        original.write_bytes(data)
        doc = tesra.parse.file(str(original))
        for unit in doc.data.values():
            unit.target = "Bonjour"
        blocking = getattr(entries, f"regen_{kind}")(doc, str(original), str(tmp_path / f"b.{kind}"))
        awaited = asyncio.run(getattr(entries, f"regen_{kind}_async")(doc, str(original), str(tmp_path / f"c.{kind}")))
        assert type(blocking) is OfficeExportResult and type(awaited) is OfficeExportResult
        assert blocking.units_written == awaited.units_written == 1


def test_unavailable_writer_is_named(monkeypatch):
    import importlib

    real = importlib.import_module

    def missing(name, *args):
        if name == "tesra.exporters.idml":
            raise ModuleNotFoundError(name)
        return real(name, *args)

    monkeypatch.setattr(importlib, "import_module", missing)
    with pytest.raises(RuntimeError, match="IDML regeneration is unavailable"):
        entries.regen_idml(document(), "a.idml", "b.idml")


def test_json_regeneration_and_document_proxy(tmp_path):
    original = tmp_path / "en.json"
    original.write_text('{"a": "A", "b": {"c": "C"}}')
    doc = tesra.parse.file(str(original))
    doc.data["a"].target = "x"
    doc.regen.json(str(original), str(tmp_path / "out.json"), target_locale="fr")
    assert (tmp_path / "out.json").read_text() == '{\n  "a": "x",\n  "b": {\n    "c": "C"\n  }\n}\n'


@pytest.mark.parametrize("kind,content", [
    ("xliff", b'<xliff version="1.2"><file target-language="fr"><body><trans-unit id="a"><source>x</sourc></trans-unit></body></file></xliff>'),
    ("tmx", b'<tmx version="1.4"><body><tu><tuv xml:lang="en"><seg>x</tuv></tu></body></tmx>'),
    ("po", b'msgid "a\nmsgstr ""\n'),
    ("csv", b"\xff\xfe,a\n"),
    ("xlsx", b"PK\x03\x04 no package"),
    ("xliff", None),
    ("po", None),
    ("xlsx", None),
])
def test_unreadable_originals_are_refused_naming_the_file(tmp_path, kind, content):
    original = tmp_path / f"bad.{kind}"
    if content is None:
        import os

        os.mkfifo(original)  # a reader must refuse it, never wait on it
        expected = OSError
    else:
        original.write_bytes(content)
        expected = ValueError
    with pytest.raises(expected, match="bad"):
        getattr(regen, kind)(document({"a": Data(source="x", target="y")}), str(original), str(tmp_path / "out"))
    assert sorted(p.name for p in tmp_path.iterdir()) == [original.name]


ORIGINALS = {
    "csv": ("a.csv", b"id,en,fr\nk,Hello,\n"),
    "po": ("a.po", b'msgid ""\nmsgstr ""\n"Language: fr\\n"\n\nmsgid "Hello"\nmsgstr ""\n'),
    "xliff": ("a.xlf", b'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file source-language="en" target-language="fr" datatype="x" original="o"><body><trans-unit id="k"><source>Hello <g id="1">you</g></source></trans-unit></body></file></xliff>'),
    "tmx": ("a.tmx", b'<tmx version="1.4"><header srclang="en"/><body><tu tuid="k"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu></body></tmx>'),
}


@pytest.mark.parametrize("kind", sorted(ORIGINALS))
@pytest.mark.parametrize("text", ["a\ud800b", "a\x01b"], ids=["lone-surrogate", "control"])
def test_texts_a_format_cannot_carry_are_refused_naming_the_file(tmp_path, kind, text):
    name, content = ORIGINALS[kind]
    original = tmp_path / name
    original.write_bytes(content)
    doc = tesra.parse.file(str(original))
    for unit in doc.data.values():
        unit.target = text
        unit.targets.clear()
    output = tmp_path / ("out-" + name)
    if kind in ("csv", "po") and text == "a\x01b":
        # Quoted (CSV) or escaped (PO): written, and read back as it was.
        getattr(regen, kind)(doc, str(original), str(output))
        assert [unit.target for unit in tesra.parse.file(str(output)).data.values()] == [text]
        return
    if kind == "tmx" or kind == "xliff" and text == "a\x01b":
        # One unit's translation: that unit is left and named, not the file
        # refused. (A lone surrogate, which only a caller's text holds, is
        # met by the XLIFF preparation first.)
        getattr(regen, kind)(doc, str(original), str(output))
        assert output.read_bytes() == content
        return
    with pytest.raises(ValueError, match=f"/(out-)?{name}'"):
        getattr(regen, kind)(doc, str(original), str(output))
    assert not output.exists()


# A translation a translator's tool gave a control character (a vertical tab
# pasted from a word processor): an XML original leaves that unit, named,
# and writes the rest, on every route, past the first batch of records too.
@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("kind", ["xliff", "tmx"])
def test_a_translation_xml_cannot_carry_leaves_its_unit(tmp_path, caplog, kind, route):
    count = 700
    sources = [f"Text {n}" for n in range(count)]
    original = tmp_path / f"original.{kind}"
    if kind == "xliff":
        original.write_text('<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="o" '
                            'source-language="en" target-language="fr" datatype="x"><body>' + "".join(
                                f'<trans-unit id="u{n}"><source>{text}</source></trans-unit>'
                                for n, text in enumerate(sources)) + "</body></file></xliff>", encoding="utf-8")
        options = {}
    else:
        original.write_text('<tmx version="1.4"><header srclang="en"/><body>' + "".join(
            f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>{text}</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>'
            for n, text in enumerate(sources))
            + "</body></tmx>", encoding="utf-8")
        options = {"target_language": "fr"}
    catalogue = tmp_path / "catalogue.po"
    tesra.write.po(getattr(tesra.parse, kind)(str(original), **options), str(catalogue))
    po = polib.pofile(str(catalogue))
    left = {"Text 3": "Texte\x0b 3", "Text 600": "Texte 600\x01"}
    for entry in po:
        entry.msgstr = left.get(entry.msgid, entry.msgid.replace("Text", "Texte"))
    po.save(str(catalogue))
    output = tmp_path / f"out.{kind}"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(getattr(regen, f"{kind}_async")(tesra.parse.po(str(catalogue)), str(original), str(output)))
        else:
            read = tesra.stream.po if route == "streamed" else tesra.parse.po
            getattr(regen, kind)(read(str(catalogue)), str(original), str(output))
    written = output.read_text(encoding="utf-8")
    assert ">Texte 599<" in written and ">Texte 601<" in written and ">Text 3<" in written
    assert ">Texte 3<" not in written and "Texte 600" not in written and "\x01" not in written and "\x0b" not in written
    (told,) = [record.getMessage() for record in caplog.records]
    assert "2 unit(s)" in told and "a character the file cannot carry" in told and "'u3', 'u600'" in told
