"""ZIP packages with a huge central directory behind an end record that lies.

A directory of N records whose end record claims one entry is refused at
the entry limit without the ZIP reader building a record for each entry:
the time and memory of the refusal must not grow with N. Two sizes are
timed, through the XLSX reader and through format detection, each in a
child process so that its peak memory is its own.
"""

from __future__ import annotations

import json
import pathlib
import resource
import struct
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _common import best_child_run  # noqa: E402

RECORD = struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 8, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0)


def build(path: pathlib.Path, records: int) -> None:
    """``records`` directory records (no member data) under an end record claiming one."""
    with open(path, "wb") as handle:
        size = 0
        for start in range(0, records, 100_000):
            chunk = b"".join(
                RECORD + b"e%06d" % (n % 1_000_000) for n in range(start, min(records, start + 100_000))
            )
            handle.write(chunk)
            size += len(chunk)
        handle.write(struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 1, 1, size, 0, 0))


def child(mode: str, path: str) -> None:
    import tesra
    from tesra.parsers.xlsx.extraction import XlsxExtractor

    start = time.perf_counter()
    try:
        if mode == "xlsx":
            list(XlsxExtractor(path).extract())
        else:
            tesra.parse.file(path)
    except ValueError as error:
        message = str(error)
    else:
        raise SystemExit("the package was not refused")
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak, "message": message}))


def main() -> None:
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-"))
    script = str(pathlib.Path(__file__).resolve())
    sizes = (1_000_000, 2_000_000)
    for mode, suffix in (("xlsx", ".xlsx"), ("parse.file", ".docx")):
        runs = []
        for records in sizes:
            path = work / f"d{records}{suffix}"
            build(path, records)
            runs.append((records, path.stat().st_size, best_child_run(script, ["child", mode, str(path)])))
            path.unlink()
        (n1, b1, r1), (n2, b2, r2) = runs
        print(
            f"{mode}, lying ZIP directory: {n1} records ({b1 / 1e6:.0f} MB) refused in {r1['seconds']:.3f} s, "
            f"peak {r1['peak'] / 2**20:.0f} MiB; {n2} records ({b2 / 1e6:.0f} MB) in {r2['seconds']:.3f} s, "
            f"peak {r2['peak'] / 2**20:.0f} MiB; time ratio {r2['seconds'] / r1['seconds']:.2f} and memory ratio "
            f"{r2['peak'] / r1['peak']:.2f} for twice the records (goal: about 1)"
        )
        print(f"  message: {r2['message']}")
    work.rmdir()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
