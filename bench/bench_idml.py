"""IDML read and written back: time and peak memory of the worst story shapes, at two sizes.

Each run is a child process of its own, which reports its peak resident
memory, so the figures of one shape do not hide behind another's. Shapes:

* paragraphs: one story of N paragraphs (all inside the story's one
  ``Story`` element), streamed from the reader into the writer with every
  paragraph translated; memory must not grow with N, time must grow linearly;
* ranges: one paragraph of N/2 styled character ranges, refused for its
  inline codes on reading and on writing; memory must not grow with N;
* text: one paragraph holding N*500 bytes of text in 1 MB nodes, refused for its size on
  reading and on writing; memory must not grow with N.

Pass another N (200,000 by default) as the first argument or in TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import zipfile

from _common import units_count

HEAD = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging" DOMVersion="8.0">'
    '<Story Self="u1">'
)
TAIL = "</Story></idPkg:Story>"
CHUNK = 10000


def write_package(path: str, shape: str, n: int) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("designmap.xml", "<Document/>")
        with archive.open("Stories/Story_a.xml", "w") as story:
            story.write(HEAD.encode())
            if shape == "paragraphs":
                for start in range(0, n, CHUNK):
                    story.write("".join(
                        f"<ParagraphStyleRange><CharacterStyleRange><Content>paragraph {i}</Content>"
                        "</CharacterStyleRange></ParagraphStyleRange>"
                        for i in range(start, min(n, start + CHUNK))
                    ).encode())
            elif shape == "ranges":
                story.write(b"<ParagraphStyleRange>")
                for start in range(0, n // 2, CHUNK):
                    story.write("".join(
                        f'<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/B"><Content>r{i}</Content>'
                        "</CharacterStyleRange>"
                        for i in range(start, min(n // 2, start + CHUNK))
                    ).encode())
                story.write(b"</ParagraphStyleRange>")
            else:
                # Text nodes of 1 MB each, every one within the XML library's
                # node limit: the paragraph's own budget has to stop them.
                story.write(b"<ParagraphStyleRange><CharacterStyleRange>")
                for _ in range(n // 2000):
                    story.write(b"<Content>" + os.urandom(500000).hex().encode() + b"</Content>")
                story.write(b"</CharacterStyleRange></ParagraphStyleRange>")
            story.write(TAIL.encode())


def child(shape: str, direction: str, path: str, output: str) -> None:
    from tesra.data.structure import Data, StreamingStructure
    from tesra.exporters.idml import export_idml
    from tesra.importers import stream_idml

    start = time.perf_counter()
    outcome = "done"
    try:
        if direction == "read":
            count = sum(1 for _ in stream_idml(path).items)
        elif shape == "paragraphs":
            streamed = stream_idml(path, "en", "de")

            def translated():
                for unit_id, unit in streamed.items:
                    unit.target = unit.source.upper()
                    yield unit_id, unit

            export_idml(StreamingStructure(source_locale="en", target_locale="de", items=translated()), output, path)
            count = 0
        else:
            unit = Data(source="x", target="y", extensions={"story": "Stories/Story_a.xml"})
            export_idml(StreamingStructure(source_locale="en", target_locale="de", items=iter([("Story_a:p0", unit)])),
                        output, path)
            count = 0
    except ValueError as exc:
        outcome = "refused: " + str(exc).split(": ", 1)[-1][:70]
        count = 0
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "peak_mib": peak, "units": count, "outcome": outcome}))


def main() -> None:
    n = units_count(200000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-idml-") as tmp:
        for shape in ("paragraphs", "ranges", "text"):
            rows = []
            for size in (n, 2 * n):
                path = os.path.join(tmp, f"{shape}-{size}.idml")
                write_package(path, shape, size)
                for direction in ("read", "write"):
                    output = os.path.join(tmp, "out.idml")
                    result = subprocess.run(
                        [sys.executable, __file__, "--child", shape, direction, path, output],
                        capture_output=True, text=True,
                    )
                    if result.returncode != 0:
                        raise SystemExit(result.stderr[-2000:])
                    run = json.loads(result.stdout.strip().splitlines()[-1])
                    rows.append((size, direction, run, os.path.getsize(path)))
            for size, direction, run, file_size in rows:
                print(
                    f"{shape:<10} N={size:<9} {direction:<5} file {file_size / 1e6:7.2f} MB  "
                    f"{run['seconds']:7.2f} s  peak {run['peak_mib']:7.1f} MiB  {run['outcome']}"
                )
            for direction in ("read", "write"):
                small, large = (run for size, d, run, _ in rows if d == direction)
                print(
                    f"{shape:<10} {direction:<5} 2N/N: time {large['seconds'] / small['seconds']:.2f}x, "
                    f"peak memory {large['peak_mib'] / small['peak_mib']:.2f}x"
                )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
    else:
        main()
