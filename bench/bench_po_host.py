"""Reading a gettext catalogue with the host reader (``PoExtractor``) beside
the native ``PoReader`` and polib, and the PO import route with progress.

Uses the catalogue of ``bench_po`` (N entries; a context every tenth, a
plural entry every fifth). Prints entries/s of each and the host reader's
time as a multiple of the native reader's and of polib's. N is 100,000 by
default; pass another as the first argument or in TESRA_BENCH_UNITS.
"""

from __future__ import annotations

import contextlib
import io
import os
import tempfile

from _common import best_of, units_count
from bench_po import write_catalogue

from tesra import _tesra_native as native
from tesra._routes import po as po_routes
from tesra.parsers.po import PoExtractor


def main() -> None:
    n = units_count(100_000)
    with tempfile.TemporaryDirectory(prefix="tesra-bench-po-host-") as tmp:
        path = os.path.join(tmp, "de.po")
        write_catalogue(path, n)
        results: dict[str, float] = {}
        results["PoExtractor"] = best_of(3, lambda: sum(1 for _ in PoExtractor(path).extract()))

        def native_batches():
            reader = native.PoReader(path)
            while reader.read_batch(2048):
                pass

        results["native PoReader"] = best_of(3, native_batches)

        def route():
            with contextlib.redirect_stderr(io.StringIO()):
                po_routes.import_po(path)

        results["import_po (progress)"] = best_of(3, route)
        try:
            import polib
        except ImportError:
            polib = None
        if polib is not None:
            results["polib.pofile"] = best_of(3, lambda: polib.pofile(path))
        for name, seconds in results.items():
            print(f"{name:24s} {seconds:8.3f} s  {n / seconds:12,.0f} entries/s")
        host = results["PoExtractor"]
        print(f"PoExtractor / native PoReader: {host / results['native PoReader']:.2f}x the time")
        if "polib.pofile" in results:
            print(f"PoExtractor / polib: {host / results['polib.pofile']:.2f}x the time")


if __name__ == "__main__":
    main()
