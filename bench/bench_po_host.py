"""Reading a gettext catalogue with the host reader (``PoExtractor``) beside
the native ``PoReader`` and polib, and the PO import route with progress.

Uses the catalogue of ``bench_po`` (N entries; a context every tenth, a
plural entry every fifth). The runs are interleaved, best of several rounds.
Prints entries/s of each and the host reader's time as a multiple of the
native reader's, of polib's and of msgfmt's. N is 100,000 by default; pass
another as the first argument or in TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import subprocess
import tempfile

from _common import interleaved_best, units_count
from bench_po import write_catalogue

from tesra import _tesra_native as native
from tesra._routes import po as po_routes
from tesra.parsers.po import PoExtractor


def main() -> None:
    n = units_count(100_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-po-host-") as tmp:
        path = os.path.join(tmp, "de.po")
        write_catalogue(path, n)
        runs: dict[str, object] = {"PoExtractor": lambda: sum(1 for _ in PoExtractor(path).extract())}

        def native_batches():
            reader = native.PoReader(path)
            while reader.read_batch(2048):
                pass

        def route():
            with contextlib.redirect_stderr(io.StringIO()):
                po_routes.import_po(path)

        runs["native PoReader"] = native_batches
        runs["import_po (progress)"] = route
        try:
            import polib
            runs["polib.pofile"] = lambda: polib.pofile(path)
        except ImportError:
            print("polib not installed: skipped")
        if shutil.which("msgfmt"):
            runs["msgfmt"] = lambda: subprocess.run(["msgfmt", "-o", os.devnull, path], check=True)
        else:
            print("msgfmt not installed: skipped")
        results = interleaved_best(runs, 3)
        for name, seconds in results.items():
            print(f"{name:24s} {seconds:8.3f} s  {n / seconds:12,.0f} entries/s")
        host = results["PoExtractor"]
        print(f"PoExtractor / native PoReader: {host / results['native PoReader']:.2f}x the time")
        for name in ("polib.pofile", "msgfmt"):
            if name in results:
                print(f"PoExtractor / {name}: {host / results[name]:.2f}x the time")


if __name__ == "__main__":
    main()
