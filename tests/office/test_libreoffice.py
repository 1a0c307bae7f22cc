"""Packages written by another program read, translated, written back and opened again.

LibreOffice (headless) makes a DOCX from an HTML page and re-saves a PPTX
built here; tesra translates both, and LibreOffice must open what tesra
wrote (converting it to PDF).
"""

from __future__ import annotations

import shutil
import subprocess

import pytest

from tesra.office import export_docx, export_pptx, import_docx, import_pptx
from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph
from tests.office.test_export import NESTED_BODY

SOFFICE = shutil.which("soffice")
pytestmark = pytest.mark.skipif(SOFFICE is None, reason="LibreOffice (soffice) is not installed")


def _soffice(tmp_path, *arguments: str) -> None:
    profile = (tmp_path / "profile").as_uri()
    subprocess.run(
        [SOFFICE, "--headless", "--norestore", f"-env:UserInstallation={profile}", *arguments],
        check=True, capture_output=True, timeout=180,
    )


def test_libreoffice_packages_round_trip(tmp_path):
    made, written = tmp_path / "made", tmp_path / "written"
    (tmp_path / "page.html").write_text(
        "<html><body><p>Hello <b>bold</b> world</p><p>Second paragraph</p>"
        "<p>Line one<br>line two</p><table><tr><td>Cell A</td><td>Cell B</td></tr></table>"
        "<p><a href='https://example.org/'>Link</a> after</p></body></html>")
    (tmp_path / "built.pptx").write_bytes(pptx([slide(a_paragraph("Slide text") + a_paragraph("More"))]))
    _soffice(tmp_path, "--convert-to", "docx:MS Word 2007 XML", "--outdir", str(made),
             str(tmp_path / "page.html"))
    _soffice(tmp_path, "--convert-to", "pptx:Impress MS PowerPoint 2007 XML", "--outdir", str(made),
             str(tmp_path / "built.pptx"))

    document = import_docx(made / "page.docx", progress=False)
    assert [u.source for u in document.data.values()] == [
        "Hello bold world", "Second paragraph", "Line one\nline two", "Cell A", "Cell B",
        "Link after"]
    presentation = import_pptx(made / "built.pptx", progress=False)
    assert {"Slide text", "More"} <= {u.source for u in presentation.data.values()}
    for unit in (*document.data.values(), *presentation.data.values()):
        unit.target = "«" + unit.source + "»"
    export_docx(document, written / "page.docx")
    export_pptx(presentation, written / "built.pptx")

    for path, reader, original in ((written / "page.docx", import_docx, document),
                                   (written / "built.pptx", import_pptx, presentation)):
        again = reader(path, progress=False)
        assert {i: u.source for i, u in again.data.items()} == {
            i: u.target for i, u in original.data.items()}
    # A package built here with a text box and alternative text, and both
    # packages LibreOffice wrote, with paragraphs that gain tabs and lines,
    # must open too and read back as written.
    nested = docx(NESTED_BODY)
    for name, source, reader, writer in (
            ("nested.docx", nested, import_docx, export_docx),
            ("breaks.docx", (made / "page.docx").read_bytes(), import_docx, export_docx),
            ("lines.pptx", (made / "built.pptx").read_bytes(), import_pptx, export_pptx)):
        document = reader(source, progress=False)
        for unit in document.data.values():
            unit.target = unit.source.replace("\n", "\t") + "\tSpalte\nzweite Zeile"
        writer(document, written / name, **{"source_" + name[-4:]: source})
        again = reader(written / name, progress=False)
        assert {i: u.source for i, u in again.data.items()} == {
            i: u.target for i, u in document.data.items()}
    _soffice(tmp_path, "--convert-to", "pdf", "--outdir", str(tmp_path / "pdf"),
             *(str(written / name) for name in ("page.docx", "built.pptx", "nested.docx", "breaks.docx")),
             str(written / "lines.pptx"))
    for name in ("page.pdf", "built.pdf", "nested.pdf", "breaks.pdf", "lines.pdf"):
        assert (tmp_path / "pdf" / name).read_bytes().startswith(b"%PDF")


def test_libreoffice_shows_a_translated_text_box_from_either_copy(tmp_path):
    import io
    import re
    import zipfile

    from tests.office.packages import docx_text_box

    source = docx_text_box(w_paragraph("Box one") + w_paragraph("Box two"))
    document = import_docx(source, progress=False)
    for unit in document.data.values():
        unit.target = unit.source.upper() + "!"
    export_docx(document, tmp_path / "choice.docx", source_docx=source)
    # The same package as an application without the drawing's markup sees it.
    buffer = io.BytesIO()
    with zipfile.ZipFile(tmp_path / "choice.docx") as written, \
            zipfile.ZipFile(buffer, "w") as fallback:
        for info in written.infolist():
            data = written.read(info)
            if info.filename == "word/document.xml":
                data = re.sub(rb"<mc:Choice .*?</mc:Choice>", b"", data, flags=re.S)
            fallback.writestr(info, data)
    (tmp_path / "fallback.docx").write_bytes(buffer.getvalue())
    _soffice(tmp_path, "--convert-to", "html", "--outdir", str(tmp_path / "html"),
             str(tmp_path / "choice.docx"), str(tmp_path / "fallback.docx"))
    for name in ("choice", "fallback"):
        page = (tmp_path / "html" / f"{name}.html").read_text(errors="replace")
        assert "BOX ONE!" in page and "BOX TWO!" in page, name
        assert "Box one" not in page and "Box two" not in page, name
