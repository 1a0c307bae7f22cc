"""Native TMX and XLIFF reading beside the C parsing floor.

Writes a TMX and an XLIFF 1.2 file of N units (first argument or
TESRA_BENCH_UNITS, 100,000 by default) and times, each in a fresh child
process so that peak memory is its own:

- native Reader: ``read_batch`` until empty, every record built as a host
  tuple (the shape the extractors take);
- native materialize: ``materialize_interchange`` into one BaseStructure;
- xmllint --stream: the C parser's streaming pass without a tree (the floor);
- lxml iterparse: a bare loop over end events, clearing elements.

The TMX file is also read with CR LF line ends, which the reader normalises.

Prints units/s, MB/s and peak RSS for each, and the native Reader's time as
a multiple of xmllint's (the aim is within 2x).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile

from _common import units_count

CHILD = r"""
import json, resource, sys, time
kind, fmt, path = sys.argv[1:4]
from tesra import _tesra_native as native
from lxml import etree
import subprocess
start = time.perf_counter()
count = 0
if kind == "xmllint":
    subprocess.run(["xmllint", "--stream", "--noout", path], check=True)
elif kind == "reader":
    reader = native.Reader(path, fmt)
    while batch := reader.read_batch(1024):
        count += len(batch)
    reader.close()
elif kind == "materialize":
    count = len(native.materialize_interchange(path, fmt).data)
elif kind == "lxml":
    for _event, element in etree.iterparse(path, events=("end",), resolve_entities=False, no_network=True):
        count += 1
        element.clear()
elapsed = time.perf_counter() - start
who = resource.RUSAGE_CHILDREN if kind == "xmllint" else resource.RUSAGE_SELF
print(json.dumps({"seconds": elapsed, "count": count, "rss_kib": resource.getrusage(who).ru_maxrss}))
"""


def write_files(directory: str, n: int) -> dict[str, str]:
    tmx = os.path.join(directory, "bench.tmx")
    with open(tmx, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" '
                  'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
                  'adminlang="en" o-tmf="x"/><body>\n')
        for i in range(n):
            out.write(f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>Source sentence number {i} with a few '
                      f'words &amp; an entity.</seg></tuv><tuv xml:lang="de"><seg>Zielsatz Nummer {i} mit '
                      f'einigen Wörtern.</seg></tuv></tu>\n')
        out.write("</body></tmx>\n")
    xlf = os.path.join(directory, "bench.xlf")
    with open(xlf, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2" '
                  'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="bench" '
                  'source-language="en" target-language="de" datatype="plaintext"><header/><body>\n')
        for i in range(n):
            out.write(f'<trans-unit id="u{i}"><source>Source sentence number {i} with a few words '
                      f'&amp; an entity.</source><target state="translated">Zielsatz Nummer {i} mit '
                      f'einigen Wörtern.</target></trans-unit>\n')
        out.write("</body></file></xliff>\n")
    # The same TMX as a file saved on Windows: every line end a CR LF, which
    # the reader turns into LF as it goes.
    crlf = os.path.join(directory, "bench-crlf.tmx")
    with open(tmx, "rb") as source, open(crlf, "wb") as out:
        for line in source:
            out.write(line.replace(b"\n", b"\r\n"))
    return {"tmx": tmx, "xliff": xlf, "tmx (CR LF)": crlf}


def run_child(kind: str, fmt: str, path: str) -> dict:
    fmt = fmt.split()[0]
    result = subprocess.run([sys.executable, "-c", CHILD, kind, fmt, path], capture_output=True, text=True,
                            check=True)
    return json.loads(result.stdout)


def best(fn, rounds: int = 3) -> dict:
    results = [fn() for _ in range(rounds)]
    return min(results, key=lambda r: r["seconds"])


def main() -> None:
    n = units_count(100000)
    have_xmllint = shutil.which("xmllint") is not None
    with tempfile.TemporaryDirectory(prefix="tesra-bench-") as directory:
        files = write_files(directory, n)
        for fmt, path in files.items():
            size_mb = os.path.getsize(path) / 1e6
            print(f"{fmt}: {n} units, {size_mb:.1f} MB")
            rows = {}
            for kind in ("reader", "materialize", "lxml"):
                rows[kind] = best(lambda: run_child(kind, fmt, path))
            if have_xmllint:
                rows["xmllint --stream"] = best(lambda: run_child("xmllint", fmt, path))
            for kind, r in rows.items():
                s = r["seconds"]
                print(f"  {kind:18s} {s * 1000:8.1f} ms  {n / s:12,.0f} units/s  {size_mb / s:8.1f} MB/s"
                      f"  peak RSS {r['rss_kib'] / 1024:7.1f} MiB")
            if have_xmllint:
                ratio = rows["reader"]["seconds"] / rows["xmllint --stream"]["seconds"]
                print(f"  native Reader / xmllint --stream: {ratio:.2f}x (aim: within 2x)")


if __name__ == "__main__":
    main()
