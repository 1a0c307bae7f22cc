"""Reading a gettext catalogue: the native PO reader beside gettext's own C
tools and the Python PO readers.

Writes one catalogue of N entries (a header with Plural-Forms, then entries
with references, flags, comments, a context every tenth entry and a plural
entry every fifth) and reads it with:

- the native engine into unit records only (no host objects),
- ``PoReader.read_batch`` into host ``Data`` objects, and ``materialize_po``,
- ``msgfmt -o /dev/null`` and ``msgcat -o /dev/null`` (gettext's C reader),
- polib's ``pofile`` and Babel's ``read_po`` (skipped when not installed).

Prints entries/s and MB/s of each and the ratios the engine aims for:
records at least as fast as msgfmt reads the file, and at least 2x polib.
N is 100,000 by default; pass another as the first argument or in
TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time

from _common import units_count
from tesra import _tesra_native as native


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


def best_of(runs: int, fn) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    n = units_count(100_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-po-") as tmp:
        path = os.path.join(tmp, "de.po")
        write_catalogue(path, n)
        size_mb = os.path.getsize(path) / 1e6
        results: dict[str, float] = {}

        results["native records"] = best_of(3, lambda: native._po_read_records(path))

        def read_batches():
            reader = native.PoReader(path)
            while reader.read_batch(4096):
                pass

        results["PoReader (Data)"] = best_of(3, read_batches)
        results["materialize_po"] = best_of(3, lambda: native.materialize_po(path))
        for tool in ("msgfmt", "msgcat"):
            if shutil.which(tool):
                results[tool] = best_of(3, lambda tool=tool: subprocess.run(
                    [tool, "-o", os.devnull, path], check=True))
        try:
            import polib
            results["polib"] = best_of(1, lambda: polib.pofile(path))
        except ImportError:
            print("polib not installed: skipped")
        try:
            from babel.messages.pofile import read_po
            def babel():
                with open(path, "rb") as f:
                    read_po(f)
            results["babel read_po"] = best_of(1, babel)
        except ImportError:
            print("Babel not installed: skipped")

        print(f"{n} entries, {size_mb:.1f} MB")
        for name, seconds in results.items():
            print(f"  {name:18s} {seconds:8.3f} s  {n / seconds:12,.0f} entries/s  {size_mb / seconds:8.1f} MB/s")
        native_s = results["native records"]
        for name in ("msgfmt", "msgcat", "polib", "babel read_po"):
            if name in results:
                print(f"  native records vs {name}: {results[name] / native_s:.2f}x faster")
        if "polib" in results:
            print(f"  PoReader (Data) vs polib: {results['polib'] / results['PoReader (Data)']:.2f}x faster")


if __name__ == "__main__":
    main()
