"""XML files whose first element comes after a hostile prolog: one comment,
or a document type whose internal subset is a long run of entity
declarations. Format detection and the TMX routes' root check pass over the
prolog in pieces; each is run at two sizes, in a child process of its own so
that its peak memory is its own. The time should grow with the input (about
4x for 4x) and the peak memory stay the same.

Then the routes over a TMX and an XLIFF file behind such a prolog (a run of
markup declarations, a processing instruction; the XLIFF in UTF-16 too):
read, regenerated, and written as XLIFF from a stream. Their peak memory too
should stay the same at 4x the prolog.

    python bench/bench_xml_prolog.py [SMALL_MB]
"""

from __future__ import annotations

import sys

from _common import MEASURE, best_child_run

CHILD = MEASURE + r"""
import os, sys, tempfile
from tesra._routes.common import validate_xml_root
from tesra.format_detection import detect_format
shape, size = sys.argv[1], int(sys.argv[2])
piece = b"<licence> > " * 8192 if shape == "comment" else b'<!ENTITY e "]>">\n' * 6000
with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "late.xml")
    with open(path, "wb") as handle:
        handle.write(b"<!--" if shape == "comment" else b"<!DOCTYPE tmx [")
        for _ in range(size // len(piece)):
            handle.write(piece)
        handle.write(b"-->" if shape == "comment" else b"]>")
        handle.write(b"<tmx/>")
    def run():
        assert detect_format(path) == "tmx"
        validate_xml_root(path, "tmx")
    measure(run)
"""

ROUTE = MEASURE + r"""
import os, sys, tempfile
import tesra
shape, size, suffix, encoding, route = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
# Declarations of names of their own, as a real subset holds: each is kept
# by a reader that builds the document type.
line = '<!ENTITY e{}x{} "]>"><!ELEMENT e{}x{} (#PCDATA)>\n'
piece = "licence " * 8192
head, tail = ("<!DOCTYPE r [", "]>") if shape == "declarations" else ("<?licence ", "?>")
body = (
    '<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x"'
    ' creationtool="b" creationtoolversion="1"/><body><tu tuid="u"><tuv xml:lang="en"><seg>a</seg></tuv>'
    '<tuv xml:lang="de"><seg>b</seg></tuv></tu></body></tmx>'
    if suffix == "tmx" else
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f" source-language="en"'
    ' target-language="de" datatype="plaintext"><body><trans-unit id="u"><source>a</source><target>b</target>'
    '</trans-unit></body></file></xliff>'
)
with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "late." + suffix)
    with open(path, "w", encoding=encoding) as handle:
        handle.write(f'<?xml version="1.0" encoding="{encoding.upper()}"?>\n{head}')
        written, k = 0, 0
        while written < size:
            if shape == "declarations":
                piece = "".join(line.format(k, j, k, j) for j in range(2048))
            written += handle.write(piece)
            k += 1
        handle.write(f"{tail}\n{body}\n")
    small = os.path.join(directory, "small." + suffix)
    with open(small, "w", encoding="utf-8") as handle:
        handle.write(body)
    out = os.path.join(directory, "out." + suffix)
    document = tesra.parse.file(small)

    def run():
        if route == "read":
            tesra.parse.file(path)
        elif route == "regen":
            getattr(tesra.parse.write.regen, "tmx" if suffix == "tmx" else "xliff")(document, path, out)
        else:
            tesra.write.xliff(tesra.stream.file(path), out + ".xlf")
    measure(run)
"""
ROUTE_FILES = (("declarations", "tmx", "utf-8"), ("declarations", "xlf", "utf-8"), ("declarations", "xlf", "utf-16"),
               ("pi", "tmx", "utf-8"), ("pi", "xlf", "utf-8"))


def main() -> None:
    small = int(float(sys.argv[1]) * 1e6) if len(sys.argv) > 1 else 32_000_000
    sizes = (small, 4 * small)
    print(f"{'prolog':8s} {'bytes':>13s} {'outcome':>8s} {'seconds':>9s} {'peak growth':>12s}  time ratio")
    for shape in ("comment", "doctype"):
        runs = [best_child_run("-c", [CHILD, shape, str(size)], rounds=2) for size in sizes]
        for size, run in zip(sizes, runs):
            ratio = "" if run is runs[0] else f"{run['seconds'] / runs[0]['seconds']:.1f}x for 4x"
            print(f"{shape:8s} {size:>13,d} {run['outcome']:>8s} {run['seconds']:>9.3f}"
                  f" {run['grown_kib'] / 1024:>9.1f} MiB  {ratio}")
    print(f"\n{'prolog':12s} {'file':5s} {'route':6s} {'bytes':>13s} {'outcome':>8s} {'seconds':>9s}"
          f" {'peak growth':>12s}")
    for shape, suffix, encoding in ROUTE_FILES:
        for route in ("read", "regen", "write"):
            for size in sizes:
                run = best_child_run("-c", [ROUTE, shape, str(size), suffix, encoding, route], rounds=1)
                print(f"{shape:12s} {suffix + (' 16' if encoding == 'utf-16' else ''):5s} {route:6s} {size:>13,d}"
                      f" {run['outcome']:>8s} {run['seconds']:>9.3f} {run['grown_kib'] / 1024:>9.1f} MiB")


if __name__ == "__main__":
    main()
