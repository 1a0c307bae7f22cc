"""Peak memory of XLIFF 2 units whose notes every segment shows.

Writes files of U units, each with one 65,000-byte note and 1,000 segments
(every segment shows the note: the copies come to U x 65 MB), for U = 8 and
16, and runs each road in a fresh process: ``parse.xliff``, ``parse.file``,
the items of ``stream.xliff``, and ``write.tmx`` and ``write.po`` of
``stream.file`` (whose output legitimately repeats the note in each segment). Prints the peak
resident set (VmHWM) of each: it stays flat from one size to the next,
however many copies the segments show.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

ROADS = {
    "parse.xliff": "len(parse.xliff(path).data)",
    "parse.file": "len(parse.file(path).data)",
    "stream.xliff": "sum(1 for _ in stream.xliff(path).items)",
    "write.tmx of stream.file": "tesra.write.tmx(stream.file(path), path + '.out')",
    "write.po of stream.file": "tesra.write.po(stream.file(path), path + '.out')",
}
_RUN = """
import sys, tesra
from tesra import parse, stream
path = sys.argv[1]
{}
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")))
"""


def write_file(path: str, units: int, segments: int = 1000, note: int = 65_000) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0"?>\n<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0"'
                ' srcLang="en" trgLang="fr"><file id="f">')
        for u in range(units):
            f.write(f'<unit id="u{u}"><notes><note>{"n" * note}</note></notes>')
            f.write("".join(f'<segment id="s{s}"><source>a{s}</source></segment>' for s in range(segments)))
            f.write("</unit>")
        f.write("</file></xliff>\n")


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        for units in (8, 16):
            path = os.path.join(directory, f"notes{units}.xlf")
            write_file(path, units)
            size = os.path.getsize(path)
            for road, code in ROADS.items():
                peak = subprocess.run([sys.executable, "-c", _RUN.format(code), path], check=True,
                                      capture_output=True, text=True).stdout.strip()
                print(f"{units:3d} units ({size / 1e6:.1f} MB in, copies {units * 65} MB)  {road:26s}"
                      f" peak {int(peak) / 1024:7.1f} MiB")
                if os.path.exists(path + ".out"):
                    os.remove(path + ".out")


if __name__ == "__main__":
    main()
