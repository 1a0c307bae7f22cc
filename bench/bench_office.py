"""DOCX read and written back in process: units/s of the import, the stream
and the export, and the peak of traced memory while streaming.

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

from tesra.office import OfficeImportOptions, export_docx, import_docx, stream_docx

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
        for name, seconds in results.items():
            print(f"{name:16s} {seconds:8.3f} s  {n / seconds:12,.0f} units/s")
        print(f"stream_docx traced peak: {peak / 1048576:.1f} MiB for a {os.path.getsize(source) / 1048576:.1f} MiB package")


if __name__ == "__main__":
    main()
