"""The in-process export: translations written back into a copy of the package."""

from __future__ import annotations

import io
import os
import re
import threading
import zipfile

import pytest

from tesra.data.structure import BaseStructure, Data, TargetData
from tesra.data.targets import select_target
from tesra.io.atomic import AsyncExportCancelled
from tesra.office import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeReinsertionError,
    export_docx,
    export_pptx,
    import_docx,
    import_pptx,
    stream_docx,
)
from tesra.office import backend
from tests.office.packages import (
    A, DECL, P, W, a_paragraph, docx, docx_text_box, pptx, slide, w_paragraph,
)

NESTED_BODY = (
    '<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>'
    '<w:r><w:rPr><w:b/></w:rPr><w:t>Outer </w:t></w:r><w:r><w:t>text</w:t></w:r>'
    "<w:r><w:txbxContent>" + w_paragraph("Inner") + "</w:txbxContent></w:r></w:p>"
    "<w:p/>"
    '<w:p><w:r><w:drawing><wp:inline><wp:docPr id="1" name="Picture" descr="A cat"/></wp:inline></w:drawing></w:r></w:p>'
)


def _translated(document, suffix=" [de]"):
    for unit in document.data.values():
        unit.target = unit.source.upper() + suffix
    return document


def _named(output) -> str:
    """The start of a refusal of writing ``output`` from a source given as bytes, as a pattern."""
    return re.escape(f"{str(output)!r}: ")


def _sources(data: bytes, reader=import_docx):
    return {unit_id: unit.source for unit_id, unit in reader(data, progress=False).data.items()}


def test_docx_round_trip_keeps_ids_and_formatting(tmp_path):
    source = docx(NESTED_BODY)
    document = _translated(import_docx(source, progress=False), suffix="\t[de]\n")
    out = tmp_path / "out.docx"
    result = export_docx(document, out, source_docx=source)
    assert result.units_written == 3 and result.output_path == out
    # The bold run and the plain one became one: told.
    assert [warning.code for warning in result.warnings] == ["office.formatting_flattened"]
    assert result.output_bytes == out.stat().st_size
    assert result.source_fingerprint == document.extensions["office.source_fingerprint"]
    # Each text once: the outer paragraph does not swallow the text box, and
    # the tab stop of its properties is no tab character.
    assert _sources(out.read_bytes()) == {
        "docx:body:p/0": "OUTER TEXT\t[de]\n", "docx:body:p/1": "INNER\t[de]\n",
        "docx:body:alt/2": "A CAT\t[de]\n",
    } == {unit_id: unit.target for unit_id, unit in document.data.items()}
    xml = zipfile.ZipFile(out).read("word/document.xml").decode()
    assert "<w:b/>" in xml and 'w:pos="720"' in xml and xml.count("INNER") == 1


def test_untranslated_package_is_copied_entry_for_entry(tmp_path):
    source = docx(w_paragraph("Hello"), word__styles_xml=DECL + f'<w:styles xmlns:w="{W}"/>')
    document = import_docx(source, progress=False)
    out = tmp_path / "out.docx"
    result = export_docx(document, out, source_docx=source)
    assert result.units_written == 0
    before, after = zipfile.ZipFile(io.BytesIO(source)), zipfile.ZipFile(out)
    assert [i.filename for i in before.infolist()] == [i.filename for i in after.infolist()]
    for info in before.infolist():
        assert after.read(info.filename) == before.read(info.filename)


def test_pptx_round_trip_paragraphs_comments_properties_and_alt_text(tmp_path):
    comments = (DECL + f'<p:cmLst xmlns:p="{P}"><p:cm authorId="0"><p:text>Check this</p:text></p:cm>'
                '<p:cm authorId="0"><p:text>  </p:text></p:cm></p:cmLst>')
    core = (DECL + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Deck</dc:title></cp:coreProperties>')
    source = pptx([slide(a_paragraph("Title") + a_paragraph("Body"), descr="Logo")],
                  ppt__comments__comment1_xml=comments, docProps__core_xml=core)
    document = import_pptx(source, progress=False)
    ids = list(document.data)
    document.data["pptx:slide/1:p/1"].target = "Line one\nLine two"
    for unit_id in ids[:1] + ids[2:]:
        document.data[unit_id].target = document.data[unit_id].source + " DE"
    out = tmp_path / "out.pptx"
    result = export_pptx(document, out, source_pptx=source)
    assert result.units_written == len(ids) == 5
    again = _sources(out.read_bytes(), import_pptx)
    # Every id comes back unchanged, alternative text included, though a
    # paragraph before it gained a line.
    assert list(again) == ids
    assert again["pptx:slide/1:p/1"] == "Line one\nLine two"
    assert again["pptx:metadata/core:property/title/1"] == "Deck DE"
    assert "Check this DE" in again.values() and "Logo DE" in again.values()
    xml = zipfile.ZipFile(out).read("ppt/slides/slide1.xml").decode()
    assert xml.count('b="1"') == 3  # the template run's properties on every new run


@pytest.mark.parametrize("policy, expected", [
    (MissingTranslationPolicy.PRESERVE, []),
    (MissingTranslationPolicy.WARN, ["office.missing_translation"]),
])
def test_missing_translation_policies(tmp_path, policy, expected):
    source = docx(w_paragraph("One") + w_paragraph("   ") + w_paragraph("Two"))
    document = import_docx(source, progress=False)
    document.data["docx:body:p/0"].target = "Eins"
    options = OfficeExportOptions(missing_translation_policy=policy)
    result = export_docx(document, tmp_path / "o.docx", source_docx=source, options=options)
    assert [w.code for w in result.warnings] == expected
    if expected:
        assert result.warnings[0].unit_id == "docx:body:p/2"
        assert result.warnings[0].part == "word/document.xml"
    with pytest.raises(OfficeReinsertionError, match=f"^{_named(tmp_path / 'e.docx')}Missing translation for docx:body:p/2$"):
        export_docx(document, tmp_path / "e.docx", source_docx=source, options=OfficeExportOptions(
            missing_translation_policy=MissingTranslationPolicy.ERROR))
    assert not (tmp_path / "e.docx").exists()


def test_extra_translations_and_limits(tmp_path):
    source = docx(w_paragraph("One" + " " * 1000))
    part_bytes = len(zipfile.ZipFile(io.BytesIO(source)).read("word/document.xml"))
    document = _translated(import_docx(source, progress=False))
    for n in range(3):
        document.data[f"nowhere/{n}"] = Data(source="x", target="y")
    result = export_docx(document, tmp_path / "o.docx", source_docx=source)
    assert result.warnings[-1].code == "office.extra_translation"
    assert result.warnings[-1].message == "3 supplied translation unit(s) did not match source document"
    out = tmp_path / "e.docx"
    out.write_bytes(b"old")
    for options, message in (
        (OfficeExportOptions(extra_translation_policy=ExtraTranslationPolicy.ERROR),
         "3 supplied translation unit"),
        (OfficeExportOptions(max_translation_units=0), "max_translation_units must be at least 1"),
        (OfficeExportOptions(max_translation_units=2), r"Office translations exceed max_translation_units \(2\)"),
        (OfficeExportOptions(max_text_unit_chars=1000), "Office translation exceeds max_text_unit_chars"),
        (OfficeExportOptions(max_unit_bytes=part_bytes + 30), "Office rewritten XML part exceeds max_unit_bytes: word/document.xml"),
    ):
        with pytest.raises(OfficeReinsertionError, match=f"^{_named(out)}{message}"):
            export_docx(document, out, source_docx=source, options=options)
        assert out.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["e.docx", "o.docx"]


@pytest.mark.parametrize("text, message", [
    ("bell\x07", "A translation holds characters that XML cannot carry, in Office part word/document.xml$"),
    ("lone \ud800", "Office translation is not valid Unicode text: 'docx:body:p/0'$"),
])
def test_translations_xml_cannot_carry_are_refused(tmp_path, text, message):
    document = import_docx(docx(w_paragraph("One")), progress=False)
    document.data["docx:body:p/0"].target = text
    out = tmp_path / "o.docx"
    out.write_bytes(b"old")
    with pytest.raises(OfficeReinsertionError, match=f"^{_named(out)}{message}"):
        export_docx(document, out, source_docx=docx(w_paragraph("One")))
    assert out.read_bytes() == b"old" and os.listdir(tmp_path) == ["o.docx"]


def test_spool_rules():
    options = OfficeExportOptions()
    units = [("a", Data(source="s", target="t", targets={"de": TargetData(text=None)})),
             ("b", Data(source="s", target="legacy")), ("c", Data(source="s", target="")),
             ("a", Data(source="s", target="again"))]
    spool = backend._TranslationSpool(iter(units), "de", options, None)
    try:
        assert spool.lookup("a") == "again" and spool.lookup("b") == "legacy"
        assert spool.consume("c") == "" and spool.extra_count() == 2
        assert spool.consume("c") == "" and spool.extra_count() == 2
        assert spool.lookup("zzz") is None
    finally:
        spool.close()
    spool.close()


def test_sink_output_and_failing_sink():
    source = docx(w_paragraph("One"))
    document = _translated(import_docx(source, progress=False))

    class Trickle:
        def __init__(self, limit):
            self.data, self.limit = bytearray(), limit

        def write(self, chunk):
            taken = bytes(chunk[: self.limit])
            self.data += taken
            return len(taken)

    sink = Trickle(1000)
    result = export_docx(document, sink, source_docx=source)
    assert result.output_path is None and result.output_bytes == len(sink.data)
    assert _sources(bytes(sink.data)) == {"docx:body:p/0": "ONE [de]"}
    with pytest.raises(OfficeReinsertionError, match="^Office output sink stopped accepting data$"):
        export_docx(document, Trickle(0), source_docx=source)


def test_source_resolution_and_refused_outputs(tmp_path):
    source_path = tmp_path / "in.docx"
    source_path.write_bytes(docx(w_paragraph("One")))
    document = _translated(import_docx(source_path, progress=False))
    # Without a source, the document's recorded source file is used.
    export_docx(document, tmp_path / "o.docx", source_docx=b"")
    document.extensions.pop("source_file")
    with pytest.raises(OfficeReinsertionError, match=r"^DOCX export requires source_docx or document.extensions\['source_file'\]$"):
        export_docx(document, tmp_path / "x.docx")
    (tmp_path / "dir.docx").mkdir()
    with pytest.raises(IsADirectoryError):
        export_docx(document, tmp_path / "dir.docx", source_docx=source_path)
    # Output over its own source: read whole before the replacement.
    export_docx(document, source_path, source_docx=source_path)
    assert _sources(source_path.read_bytes()) == {"docx:body:p/0": "ONE [de]"}


def test_output_is_synced_through_the_atomic_output(tmp_path, monkeypatch):
    synced = []
    real = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(fd), real(fd)))
    source = docx(w_paragraph("One"))
    export_docx(_translated(import_docx(source, progress=False)), tmp_path / "o.docx", source_docx=source)
    assert len(synced) >= 2  # the file and its directory


def test_cancelled_export_leaves_nothing(tmp_path):
    source = docx(w_paragraph("One"))
    event = threading.Event()
    event.set()
    with pytest.raises(AsyncExportCancelled):
        backend._BACKEND.reinsert(_translated(import_docx(source, progress=False)),
                                  tmp_path / "o.docx", "docx", source, _cancellation=event)
    assert os.listdir(tmp_path) == []


def _two_locales(source: bytes) -> BaseStructure:
    document = import_docx(source, progress=False)
    for unit in document.data.values():
        unit.targets = {"de": TargetData(text="Hallo"), "fr": TargetData(text="Bonjour")}
    document.target_locales = ("de", "fr")
    return document


def test_several_target_locales_commit_together(tmp_path):
    source = docx(w_paragraph("Hello"))
    document = _two_locales(source)
    with pytest.raises(OfficeReinsertionError, match=f"^{_named(tmp_path / 'out.docx')}DOCX export needs a selected"):
        export_docx(document, tmp_path / "out.docx", source_docx=source)
    out = tmp_path / "out"
    mask = os.umask(0o027)
    try:
        result = export_docx(document, out, source_docx=source)
    finally:
        os.umask(mask)
    assert sorted(os.listdir(out)) == ["de.docx", "fr.docx"]
    assert out.stat().st_mode & 0o777 == 0o750  # the umask's, like any other folder
    assert result.units_written == 2
    assert result.output_bytes == sum(f.stat().st_size for f in out.iterdir())
    assert _sources((out / "fr.docx").read_bytes()) == {"docx:body:p/0": "Bonjour"}
    # Into an existing directory: unrelated files stay; a failure part way
    # leaves every target file as it was.
    (out / "notes.txt").write_text("keep")
    (out / "de.docx").write_bytes(b"old de")
    document.data["docx:body:p/0"].targets["fr"] = TargetData(text="x" * 50)
    with pytest.raises(OfficeReinsertionError):
        export_docx(document, out, source_docx=source,
                    options=OfficeExportOptions(max_text_unit_chars=10))
    assert (out / "de.docx").read_bytes() == b"old de"
    assert sorted(os.listdir(tmp_path)) == ["out"]
    document.data["docx:body:p/0"].targets["fr"] = TargetData(text="Salut")
    export_docx(document, out, source_docx=source)
    assert sorted(os.listdir(out)) == ["de.docx", "fr.docx", "notes.txt"]
    assert _sources((out / "de.docx").read_bytes()) == {"docx:body:p/0": "Hallo"}


def _w_runs(*runs: tuple[str, str]) -> str:
    """A paragraph of runs, each (its properties' content, its text); a
    properties content starting "link" puts the run in a hyperlink."""
    body = ""
    for properties, text in runs:
        run = f'<w:r><w:rPr>{properties.removeprefix("link")}</w:rPr><w:t xml:space="preserve">{text}</w:t></w:r>'
        body += f'<w:hyperlink r:id="rId9">{run}</w:hyperlink>' if properties.startswith("link") else run
    return f"<w:p>{body}</w:p>"


def _a_runs(*runs: tuple[str, str]) -> str:
    return "<a:p>" + "".join(f"<a:r><a:rPr {properties}/><a:t>{text}</a:t></a:r>" for properties, text in runs) + "</a:p>"


# Paragraphs whose runs differ in formatting (the first three: bold in
# plain, a hyperlink, the third left as it was), then runs that differ in
# their language alone, and runs of one formatting.
FLATTENED = {
    "docx": (docx, import_docx, export_docx, _w_runs, [
        [("", "Click "), ("<w:b/>", "Save"), ("", " now")],
        [("", "See "), ("link<w:rStyle w:val='Hyperlink'/>", "the site")],
        [("<w:i/>", "Kept "), ("", "as it is")],
        [("<w:lang w:val='en-US'/>", "Spelt "), ("<w:lang w:val='en-GB'/><w:noProof/>", "colour")],
        [("<w:b/>", "All "), ("<w:b/>", "bold")],
    ]),
    "pptx": (lambda body: pptx([slide(body)]), import_pptx, export_pptx, _a_runs, [
        [('lang="en-US"', "Click "), ('lang="en-US" b="1"', "Save"), ('lang="en-US"', " now")],
        [('lang="en-US"', "See "), ('lang="en-US" u="sng"', "the site")],
        [('i="1"', "Kept "), ("", "as it is")],
        [('lang="en-US" dirty="0"', "Spelt "), ('lang="en-GB" err="1"', "colour")],
        [('b="1"', "All "), ('b="1"', "bold")],
    ]),
}


@pytest.mark.parametrize("kind", sorted(FLATTENED))
@pytest.mark.parametrize("locales", [False, True], ids=["one output", "an output a locale"])
def test_paragraphs_written_in_their_first_runs_formatting_are_told(kind, locales, tmp_path, caplog):
    build, reader, writer, paragraph, shapes = FLATTENED[kind]
    source = build("".join(paragraph(*runs) for runs in shapes))
    document = reader(source, progress=False)
    kept = document.data[list(document.data)[2]]
    for unit in document.data.values():
        unit.target = unit.source if unit is kept else unit.source.upper()
    if locales:
        for unit in document.data.values():
            unit.targets = {"de": TargetData(text=unit.target), "fr": TargetData(text=unit.target)}
        document.target_locales = ("de", "fr")
    out = tmp_path / "out"
    with caplog.at_level("WARNING", logger="tesra"):
        result = writer(document, out if locales else out.with_suffix(f".{kind}"), **{f"source_{kind}": source})
    outputs = [out / f"de.{kind}", out / f"fr.{kind}"] if locales else [out.with_suffix(f".{kind}")]
    told = [f"{str(path)!r}: 2 paragraph(s) whose runs differ in formatting were written in the formatting "
            "of their first run" for path in outputs]
    assert [w.message for w in result.warnings if w.code == "office.formatting_flattened"] == told
    assert [r.getMessage() for r in caplog.records if "formatting" in r.getMessage()] == told
    for path in outputs:
        assert list(_sources(path.read_bytes(), reader).values()) == [u.target for u in document.data.values()]
        # The paragraph given its own text keeps its runs.
        part = "word/document.xml" if kind == "docx" else "ppt/slides/slide1.xml"
        assert zipfile.ZipFile(path).read(part).count(b"Kept </") == 1


_KILLED_EXPORT = """
import os, signal, sys
from tesra.office import backend, export_docx, import_docx
from tesra.data.structure import TargetData
source, out, step = sys.argv[1:]
document = import_docx(source, progress=False)
for unit in document.data.values():
    unit.targets = {"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")}
    unit.target = "Hallo"
document.target_locales = ("de", "fr") if step == "_commit_target_outputs" else ()
setattr(backend, step, lambda *args: os.kill(os.getpid(), signal.SIGKILL))
export_docx(document, out, source_docx=source)
"""


@pytest.mark.parametrize("step, output", [
    ("_validate_written_package", "out.docx"),
    ("_commit_target_outputs", "out"),
])
def test_killed_export_leaves_no_output_and_its_remains_are_removed(tmp_path, step, output):
    import subprocess
    import sys

    source = tmp_path / "source.docx"
    source.write_bytes(docx(w_paragraph("Hello")))
    killed = subprocess.run([sys.executable, "-c", _KILLED_EXPORT, str(source), str(tmp_path / output), step],
                            capture_output=True, timeout=120)
    assert killed.returncode == -9, killed.stderr
    remains = sorted(set(os.listdir(tmp_path)) - {"source.docx"})
    assert len(remains) == 1 and remains[0].startswith("." + output + ".")
    document = _two_locales(source.read_bytes())
    if output.endswith(".docx"):
        document = select_target(document, "de")
    export_docx(document, tmp_path / output, source_docx=source)
    assert sorted(os.listdir(tmp_path)) == sorted(["source.docx", output])


def test_several_target_locales_refusals(tmp_path):
    source = docx(w_paragraph("Hello"))
    document = _two_locales(source)
    (tmp_path / "file").write_text("x")
    with pytest.raises(OfficeReinsertionError,
                       match=f"^{_named(tmp_path / 'file')}Multi-target Office output path must be a directory$"):
        export_docx(document, tmp_path / "file", source_docx=source)
    out = tmp_path / "out"
    (out / "de.docx").mkdir(parents=True)
    with pytest.raises(OfficeReinsertionError, match=f"^{_named(out)}Office target output is not a regular file: de.docx$"):
        export_docx(document, out, source_docx=source)
    document.target_locales = ("de", "DE")
    with pytest.raises(OfficeReinsertionError, match="colliding"):
        export_docx(document, tmp_path / "o2", source_docx=source)


def test_streamed_document_is_exported_in_process(tmp_path):
    source = docx(w_paragraph("One") + w_paragraph("Two"))
    document = stream_docx(source)

    def translated(items):
        for unit_id, unit in items:
            unit.target = unit.source + "!"
            yield unit_id, unit

    document.items = translated(document.items)
    export_docx(document, tmp_path / "o.docx", source_docx=source)
    assert _sources((tmp_path / "o.docx").read_bytes()) == {"docx:body:p/0": "One!", "docx:body:p/1": "Two!"}


def _paragraph_texts(data: bytes, kind: str) -> list[str]:
    """The text of each paragraph of the main story as stored, placeholders unprojected."""
    from lxml import etree

    from tesra.office.extract import A_P, W_P, _docx_paragraph_text, _pptx_paragraph_text

    part, tag, text = (("word/document.xml", W_P, _docx_paragraph_text) if kind == "docx"
                       else ("ppt/slides/slide1.xml", A_P, _pptx_paragraph_text))
    root = etree.fromstring(zipfile.ZipFile(io.BytesIO(data)).read(part))
    return [text(paragraph) for paragraph in root.iter(tag) if text(paragraph)]


_PARAGRAPHS = [w_paragraph("One"), w_paragraph("Two {name}"), w_paragraph("Three")]


@pytest.mark.parametrize("reader, writer, build, original, written, changed", [
    # the package the document was read from
    (import_docx, export_docx, lambda ps: docx("".join(ps)), _PARAGRAPHS,
     ["One!", "Two {name}!", "Three!"], []),
    # the same text in other bytes: another fingerprint, every text still in place
    (import_docx, export_docx, lambda ps: docx("".join(ps) + "<w:p/>"), _PARAGRAPHS,
     ["One!", "Two {name}!", "Three!"], []),
    # one paragraph added at the top: every unit now finds other text
    (import_docx, export_docx, lambda ps: docx("".join(ps)), [w_paragraph("New")] + _PARAGRAPHS,
     ["New", "One", "Two {name}", "Three"], ["p/0", "p/1", "p/2"]),
    # one paragraph edited
    (import_docx, export_docx, lambda ps: docx("".join(ps)),
     [_PARAGRAPHS[0], w_paragraph("Two edited"), _PARAGRAPHS[2]],
     ["One!", "Two edited", "Three!"], ["p/1"]),
    (import_pptx, export_pptx, lambda ps: pptx([slide("".join(ps))]),
     [a_paragraph("New"), a_paragraph("One"), a_paragraph("Two")],
     ["New", "One", "Two"], ["p/0", "p/1"]),
])
def test_translations_land_only_on_their_own_source_text(tmp_path, reader, writer, build,
                                                         original, written, changed):
    read_from = build(_PARAGRAPHS if reader is import_docx
                      else [a_paragraph("One"), a_paragraph("Two")])
    document = reader(read_from, progress=False)
    for unit in document.data.values():
        unit.target = unit.source + "!"
    path = tmp_path / "original.office"
    path.write_bytes(build(original))
    kind = "docx" if reader is import_docx else "pptx"
    out = tmp_path / f"out.{kind}"
    result = writer(document, out, **{f"source_{kind}": path})
    assert _paragraph_texts(out.read_bytes(), kind) == written
    assert [(w.code, w.unit_id) for w in result.warnings] == [
        ("office.source_changed", f"{kind}:{'body' if kind == 'docx' else 'slide/1'}:{unit}")
        for unit in changed]
    if changed:
        with pytest.raises(OfficeReinsertionError) as caught:
            writer(document, tmp_path / f"e.{kind}", **{f"source_{kind}": path},
                   options=OfficeExportOptions(
                       missing_translation_policy=MissingTranslationPolicy.ERROR))
        first = result.warnings[0].unit_id
        assert str(caught.value) == (f"{str(path)!r} written as {str(tmp_path / f'e.{kind}')!r}: Source text of "
                                     f"{first} differs from the original document; its translation was not written")
        assert not (tmp_path / f"e.{kind}").exists()


def _story_texts(data: bytes, kind: str = "docx") -> tuple[list[str], list[str]]:
    """(texts read from choices and plain markup, texts of the fallback copies)."""
    from lxml import etree

    from tesra.office.extract import (
        A_P, MC_FALLBACK, W_P, _docx_paragraph_text, _in_fallback, _pptx_paragraph_text)

    part, tag, text = (("word/document.xml", W_P, _docx_paragraph_text) if kind == "docx"
                       else ("ppt/slides/slide1.xml", A_P, _pptx_paragraph_text))
    root = etree.fromstring(zipfile.ZipFile(io.BytesIO(data)).read(part))
    main = [text(p) for p in root.iter(tag) if not _in_fallback(p) and text(p)]
    copies = [text(p) for fallback in root.iter(MC_FALLBACK) for p in fallback.iter(tag)]
    return main, copies


@pytest.mark.parametrize("fallback, copies", [
    (None, ["BOX ONE!", "BOX TWO!"]),  # the same paragraphs: each takes its counterpart's
    # Not matched safely: the choice's translation spread over the fallback's paragraphs.
    (w_paragraph("Box one and two"), ["BOX ONE!\nBOX TWO!"]),
    (w_paragraph("x") + w_paragraph("y") + w_paragraph("z"), ["BOX ONE!", "BOX TWO!", ""]),
])
def test_docx_text_box_is_read_once_and_its_fallback_follows(tmp_path, fallback, copies):
    source = docx_text_box(w_paragraph("Box one") + w_paragraph("Box two"), fallback)
    document = import_docx(source, progress=False)
    assert [u.source for u in document.data.values()] == ["Anchor ", "Box one", "Box two", "After"]
    for unit in document.data.values():
        unit.target = unit.source.upper() + "!"
    out = tmp_path / "out.docx"
    result = export_docx(document, out, source_docx=source)
    assert result.units_written == 4 and result.warnings == ()
    main, written = _story_texts(out.read_bytes())
    assert main == ["ANCHOR !", "BOX ONE!", "BOX TWO!", "AFTER!"] and written == copies
    assert list(_sources(out.read_bytes()).values()) == main


def test_pptx_alternate_content_is_read_once_and_its_fallback_follows(tmp_path):
    from tests.office.packages import MC

    shape = (f"<p:sp><p:txBody><a:bodyPr/>{a_paragraph('Shape text')}</p:txBody></p:sp>"
             '<p:pic><p:nvPicPr><p:cNvPr id="5" name="P" descr="A dog"/></p:nvPicPr></p:pic>')
    body = (f'<mc:AlternateContent xmlns:mc="{MC}"><mc:Choice Requires="p14">{shape}</mc:Choice>'
            f"<mc:Fallback>{shape}</mc:Fallback></mc:AlternateContent>")
    source = pptx([slide(a_paragraph("Title")).replace("</p:spTree>", body + "</p:spTree>")])
    document = import_pptx(source, progress=False)
    assert [u.source for u in document.data.values()] == ["Title", "Shape text", "A dog"]
    for unit in document.data.values():
        unit.target = unit.source + " [de]"
    out = tmp_path / "out.pptx"
    export_pptx(document, out, source_pptx=source)
    assert _story_texts(out.read_bytes(), "pptx") == (
        ["Title [de]", "Shape text [de]"], ["Shape text [de]"])
    xml = zipfile.ZipFile(out).read("ppt/slides/slide1.xml").decode()
    assert xml.count('descr="A dog [de]"') == 2 and "A dog\"" not in xml


def test_docx_later_choices_are_copies_and_a_lone_fallback_is_read(tmp_path):
    from tests.office.packages import MC

    paragraphs = w_paragraph("Box one") + w_paragraph("Box two")
    second = f'<mc:Choice Requires="w15"><w:txbxContent>{paragraphs}</w:txbxContent></mc:Choice>'
    lone = (f'<w:p><w:r><mc:AlternateContent xmlns:mc="{MC}"><mc:Fallback><w:txbxContent>'
            f'{w_paragraph("Only copy")}</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r></w:p>')
    source = docx_text_box(paragraphs)
    source = docx(zipfile.ZipFile(io.BytesIO(source)).read("word/document.xml").decode()
                  .split("<w:body>")[1].split("</w:body>")[0]
                  .replace("<mc:Fallback>", second + "<mc:Fallback>") + lone)
    document = import_docx(source, progress=False)
    assert [u.source for u in document.data.values()] == [
        "Anchor ", "Box one", "Box two", "After", "Only copy"]
    for unit in document.data.values():
        unit.target = unit.source.upper() + "!"
    out = tmp_path / "out.docx"
    export_docx(document, out, source_docx=source)
    main, copies = _story_texts(out.read_bytes())
    assert main == ["ANCHOR !", "BOX ONE!", "BOX TWO!", "AFTER!", "ONLY COPY!"]
    xml = zipfile.ZipFile(out).read("word/document.xml").decode()
    assert xml.count("BOX ONE!") == 3 and "Box one" not in xml


def _garbage_package(source_path, output, *arguments):
    output.write(b"not a package")
    return [], 0


@pytest.mark.parametrize(("kind", "target", "locales", "options", "damaged", "output", "message"), [
    ("control", "bell\x07", None, None, False, "a.docx",
     "A translation holds characters that XML cannot carry, in Office part word/document.xml"),
    ("long", "x" * 50, None, OfficeExportOptions(max_text_unit_chars=10), False, "a.docx",
     "Office translation exceeds max_text_unit_chars"),
    ("locale", "x", ("de", "../x"), None, False, "out", "Unsafe Office target locale filename: '../x'"),
    ("damaged", "x", None, None, True, "a.docx", "Output Office package is not a valid ZIP archive"),
])
def test_writer_refusals_name_the_output_and_the_source(
        tmp_path, monkeypatch, kind, target, locales, options, damaged, output, message):
    from tesra.office import OfficeError

    source = tmp_path / "in.docx"
    source.write_bytes(docx(w_paragraph("One")))
    document = import_docx(source, progress=False)
    document.data["docx:body:p/0"].target = target
    if locales:
        document.data["docx:body:p/0"].targets = {locale: TargetData(text=target) for locale in locales}
        document.target_locales = locales
    if damaged:
        monkeypatch.setattr(backend, "_rewrite_package", _garbage_package)
    with pytest.raises(OfficeError) as caught:
        export_docx(document, tmp_path / output, options=options)
    assert str(caught.value) == f"{str(source)!r} written as {str(tmp_path / output)!r}: {message}"
    assert isinstance(caught.value, ValueError) and caught.value.path == str(tmp_path / output)
    assert sorted(os.listdir(tmp_path)) == ["in.docx"]


def test_refusals_of_writing_to_a_sink_name_the_source(tmp_path, monkeypatch):
    source = tmp_path / "in.docx"
    source.write_bytes(docx(w_paragraph("One")))
    document = import_docx(source, progress=False)
    monkeypatch.setattr(backend, "_rewrite_package", _garbage_package)
    with pytest.raises(ValueError) as caught:
        export_docx(document, io.BytesIO())
    assert str(caught.value) == f"{str(source)!r}: Output Office package is not a valid ZIP archive"
