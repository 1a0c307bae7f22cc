"""Reading a gettext catalogue: the native PO reader beside gettext's own C
tools and the Python PO readers.

Writes one catalogue of N entries (a header with Plural-Forms, then entries
with references, flags, comments, a context every tenth entry and a plural
entry every fifth) and reads it with:

- the native engine into unit records only (no host objects),
- ``PoReader.read_batch`` into host ``Data`` objects, and ``materialize_po``,
- the public routes: ``parse.file`` (progress display on) and
  ``parse.po(..., progress=False)``,
- ``msgfmt -o /dev/null`` and ``msgcat -o /dev/null`` (gettext's C reader),
- polib's ``pofile`` and Babel's ``read_po`` (skipped when not installed).

The runs are interleaved, best of several rounds (the machine may be busy).
Prints entries/s and MB/s of each and the ratios aimed for: the public
routes at most the time of msgfmt reading the file, and at least 2x polib.
N is 100,000 by default; pass another as the first argument or in
TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import subprocess
import tempfile

from _common import interleaved_best, units_count
from tesra import _tesra_native as native
from tesra import parse

ROUNDS = 3


def write_catalogue(path: str, n: int) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write('msgid ""\nmsgstr ""\n"Project-Id-Version: bench\\n"\n"Language: de\\n"\n'
                '"Content-Type: text/plain; charset=UTF-8\\n"\n'
                '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n')
        for i in range(n):
            f.write(f"#. shown in panel {i % 97}\n#: src/module_{i % 50}.c:{i}\n")
            if i % 3 == 0:
                f.write("#, c-format\n")
            if i % 10 == 0:
                f.write(f'msgctxt "menu {i % 7}"\n')
            if i % 5 == 0:
                f.write(f'msgid "%d file in folder {i}"\nmsgid_plural "%d files in folder {i}"\n'
                        f'msgstr[0] "%d Datei im Ordner {i}"\nmsgstr[1] "%d Dateien im Ordner {i}"\n\n')
            else:
                f.write(f'msgid "Open the settings panel number {i}"\n'
                        f'msgstr "Öffne das Einstellungsfeld Nummer {i} \\"jetzt\\""\n\n')


def main() -> None:
    n = units_count(100_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-po-") as tmp:
        path = os.path.join(tmp, "de.po")
        write_catalogue(path, n)
        size_mb = os.path.getsize(path) / 1e6
        runs: dict[str, object] = {"native records": lambda: native._po_read_records(path)}

        def read_batches():
            reader = native.PoReader(path)
            while reader.read_batch(4096):
                pass

        def parse_file():
            with contextlib.redirect_stderr(io.StringIO()):  # the progress display
                parse.file(path)

        runs["PoReader (Data)"] = read_batches
        runs["materialize_po"] = lambda: native.materialize_po(path)
        runs["parse.file"] = parse_file
        runs["parse.po quiet"] = lambda: parse.po(path, progress=False)
        for tool in ("msgfmt", "msgcat"):
            if shutil.which(tool):
                runs[tool] = lambda tool=tool: subprocess.run([tool, "-o", os.devnull, path], check=True)
            else:
                print(f"{tool} not installed: skipped")
        try:
            import polib
            runs["polib"] = lambda: polib.pofile(path)
        except ImportError:
            print("polib not installed: skipped")
        try:
            from babel.messages.pofile import read_po
            def babel():
                with open(path, "rb") as f:
                    read_po(f)
            runs["babel read_po"] = babel
        except ImportError:
            print("Babel not installed: skipped")
        results = interleaved_best(runs, ROUNDS)

        print(f"{n} entries, {size_mb:.1f} MB, best of {ROUNDS} interleaved rounds")
        for name, seconds in results.items():
            print(f"  {name:18s} {seconds:8.3f} s  {n / seconds:12,.0f} entries/s  {size_mb / seconds:8.1f} MB/s")
        native_s = results["native records"]
        for name in ("msgfmt", "msgcat", "polib", "babel read_po"):
            if name in results:
                print(f"  native records vs {name}: {results[name] / native_s:.2f}x faster")
        for route in ("parse.file", "parse.po quiet"):
            if "msgfmt" in results:
                print(f"  {route} / msgfmt: {results[route] / results['msgfmt']:.2f}x the time (goal <= 1x)")
            if "polib" in results:
                print(f"  {route} vs polib: {results['polib'] / results[route]:.2f}x faster (goal >= 2x)")


if __name__ == "__main__":
    main()
