"""DOCX read and written back in process: units/s of the import, the stream
and the export, and the peak of traced memory while streaming; and the
import of a PPTX of N/10 slides whose slide list names each slide ten times
(the worst shape for the slide order, which must stay linear), then that
deck written back with its first paragraph translated into N/10 lines.

The package holds N body paragraphs of two runs (50,000 by default, which
keeps the body part under the default 8 MiB part limit) plus one picture
with alternative text. Pass another N as the first argument or in
TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import contextlib
import io
import os
import tempfile
import tracemalloc
import zipfile

from _common import best_of, units_count

from tesra.office import OfficeImportOptions, export_docx, export_pptx, import_docx, import_pptx, stream_docx

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
TYPES = (
    '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'
)


def write_package(path: str, n: int) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", TYPES)
        with archive.open("word/document.xml", "w") as part:
            part.write(f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}"><w:body>'.encode())
            for i in range(n):
                part.write(f"<w:p><w:r><w:t>Paragraph {i} </w:t></w:r><w:r><w:t>of the body</w:t></w:r></w:p>".encode())
            part.write(b'<w:p><w:r><w:drawing><pic descr="A picture"/></w:drawing></w:r></w:p></w:body></w:document>')


P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"


def write_presentation(path: str, slides: int, repeats: int) -> None:
    rels = "".join(
        f'<Relationship Id="rId{k}" Type="{R}/slide" Target="slides/slide{k}.xml"/>'
        for k in range(1, slides + 1))
    order = "".join(f'<p:sldId id="{256 + k}" r:id="rId{k % slides + 1}"/>'
                    for k in range(slides * repeats))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", TYPES.replace(
            "/word/document.xml", "/ppt/presentation.xml").replace(
            "wordprocessingml.document", "presentationml.presentation"))
        archive.writestr("ppt/presentation.xml", f'<p:presentation xmlns:p="{P}" xmlns:r="{R}">'
                         f"<p:sldIdLst>{order}</p:sldIdLst></p:presentation>")
        archive.writestr("ppt/_rels/presentation.xml.rels", f'<Relationships xmlns="{PR}">{rels}</Relationships>')
        for k in range(1, slides + 1):
            archive.writestr(f"ppt/slides/slide{k}.xml", (
                f'<p:sld xmlns:p="{P}" xmlns:a="{A}"><p:cSld><p:spTree><p:sp><p:txBody>'
                f"<a:p><a:r><a:t>Slide {k}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>"))


def main() -> None:
    n = units_count(50_000)
    os.environ["TESRA_OFFICE_BACKEND"] = "python"
    options = OfficeImportOptions(max_unit_bytes=64 * 1024 * 1024)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-office-") as tmp:
        source = os.path.join(tmp, "in.docx")
        write_package(source, n)
        results: dict[str, float] = {}
        document = None

        def whole():
            nonlocal document
            document = import_docx(source, options=options, progress=False)

        results["import_docx"] = best_of(3, whole)
        results["stream_docx"] = best_of(3, lambda: sum(1 for _ in stream_docx(source, options=options).items))
        for unit in document.data.values():
            unit.target = unit.source.upper()
        out = os.path.join(tmp, "out.docx")
        from tesra.office import OfficeExportOptions
        export_options = OfficeExportOptions(max_unit_bytes=64 * 1024 * 1024)
        with contextlib.redirect_stderr(io.StringIO()):
            results["export_docx"] = best_of(3, lambda: export_docx(document, out, options=export_options))
        tracemalloc.start()
        for _ in stream_docx(source, options=options).items:
            pass
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        slides = max(1, min(n // 10, 9000))
        deck = os.path.join(tmp, "deck.pptx")
        write_presentation(deck, slides, 10)
        results["import_pptx"] = best_of(3, lambda: import_pptx(deck, progress=False))
        presentation = import_pptx(deck, progress=False)
        next(iter(presentation.data.values())).target = "line\n" * slides
        results["export_pptx"] = best_of(3, lambda: export_pptx(
            presentation, os.path.join(tmp, "deck.out.pptx"),
            options=OfficeExportOptions(max_compression_ratio=1e6)))
        for name, seconds in results.items():
            if name == "import_pptx":
                print(f"{name:16s} {seconds:8.3f} s  {slides / seconds:12,.0f} slides/s ({slides} slides, listed 10 times)")
                continue
            if name == "export_pptx":
                print(f"{name:16s} {seconds:8.3f} s  {slides / seconds:12,.0f} lines/s (one paragraph of {slides} lines)")
                continue
            print(f"{name:16s} {seconds:8.3f} s  {n / seconds:12,.0f} units/s")
        print(f"stream_docx traced peak: {peak / 1048576:.1f} MiB for a {os.path.getsize(source) / 1048576:.1f} MiB package")


if __name__ == "__main__":
    main()
