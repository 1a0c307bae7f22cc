"""Throughput and memory of the HTML and IDML readers and writers.

Builds an HTML page of N paragraphs (each with a bold word, and an image
after it) and an IDML package of one story with N styled paragraphs, then
times: the HTML read (streamed), the HTML export against the source (two
passes), the HTML read of one block holding N/2 non-inline children, the
IDML read and the IDML export. Prints units/s and the peak
resident memory, which must stay flat as N grows: both formats stream.

N is 100,000 by default; pass another as the first argument or in
TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import os
import resource
import tempfile
import time
import zipfile

from _common import units_count
from tesra import importers
from tesra.data.structure import StreamingStructure
from tesra.exporters.html import export_html
from tesra.exporters.idml import export_idml


def _translated(document: StreamingStructure) -> StreamingStructure:
    def items():
        for unit_id, unit in document.items:
            unit.target = unit.source.upper()
            yield unit_id, unit

    return StreamingStructure(source_locale="en", target_locale="de", items=items())


def _timed(label: str, count: int, fn) -> None:
    start = time.perf_counter()
    fn()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(f"{label}: {count / seconds:,.0f} units/s ({seconds:.1f} s), peak RSS {peak} MiB")


def main() -> None:
    count = units_count(100_000)
    with tempfile.TemporaryDirectory() as directory:
        html = os.path.join(directory, "page.html")
        with open(html, "w", encoding="utf-8") as out:
            out.write("<html><head><title>Bench</title></head><body>")
            for i in range(count):
                out.write(f"<p>Paragraph {i} with a <b>bold</b> word.</p><img alt='picture {i}'>")
            out.write("</body></html>")
        _timed("HTML read", 2 * count, lambda: sum(1 for _ in importers.stream_html(html).items))
        _timed("HTML export", 2 * count, lambda: export_html(
            _translated(importers.stream_html(html)), os.path.join(directory, "out.html"), html
        ))
        # The worst shape for a block: one cell holding many non-inline
        # children, each followed by text that the cell's unit keeps. Time
        # must grow with N, not with its square.
        cell = os.path.join(directory, "cell.html")
        with open(cell, "w", encoding="utf-8") as out:
            out.write("<html><body><table><tr><td>")
            for i in range(count // 2):
                out.write(f"<div>inner</div>tail {i} ")
            out.write("</td></tr></table></body></html>")
        _timed("HTML read, one cell of N/2 children", count // 2, lambda: sum(1 for _ in importers.stream_html(cell).items))
        paragraph = (
            "<ParagraphStyleRange><CharacterStyleRange><Content>Paragraph {i} with a </Content>"
            "</CharacterStyleRange><CharacterStyleRange AppliedCharacterStyle='CharacterStyle/B'>"
            "<Content>bold</Content></CharacterStyleRange><CharacterStyleRange><Content> word.</Content>"
            "</CharacterStyleRange></ParagraphStyleRange>"
        )
        _idml_shape(directory, "IDML", paragraph, count, count)
        # Paragraphs whose objects (a text variable, a footnote) are codes the translation places.
        paragraph = (
            "<ParagraphStyleRange><CharacterStyleRange><Content>Page </Content><TextVariableInstance Self='v{i}'/>"
            "<Content> of {i}</Content><Footnote><ParagraphStyleRange><CharacterStyleRange><Content>note {i}"
            "</Content></CharacterStyleRange></ParagraphStyleRange></Footnote><Content>.</Content><Br/>"
            "</CharacterStyleRange></ParagraphStyleRange>"
        )
        _idml_shape(directory, "IDML, objects", paragraph, count // 2, count)


def _idml_shape(directory: str, label: str, paragraph: str, paragraphs: int, units: int) -> None:
    """Read and export a package of one story of ``paragraphs`` copies of ``paragraph`` ({i} its number)."""
    idml = os.path.join(directory, "doc.idml")
    body = "".join(paragraph.format(i=i) for i in range(paragraphs))
    with zipfile.ZipFile(idml, "w", zipfile.ZIP_DEFLATED) as package:
        package.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        package.writestr("Stories/Story_u1.xml", f"<?xml version='1.0'?><Story><Story>{body}</Story></Story>")
    _timed(f"{label} read", units, lambda: sum(1 for _ in importers.stream_idml(idml).items))
    _timed(f"{label} export", units, lambda: export_idml(
        _translated(importers.stream_idml(idml)), os.path.join(directory, "out.idml"), idml
    ))

if __name__ == "__main__":
    main()
