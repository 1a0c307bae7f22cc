"""XLSX regeneration of a workbook with a large shared-string table.

The shared strings past a memory bound are spooled to disk on the first
lookup instead of held in memory. A workbook whose shared strings total about 200 MB (the first
argument, in MB), in few long strings and then in many short ones, is
regenerated beside a small workbook of the same shape,
each in a child process of its own: the peak memory of the large one must
stay within 100 MiB of the small one's, and its time within 2x of reading
the same workbook into units.

Then workbooks of a few hundred kilobytes whose tables hold 10,000,000 and
40,000,000 empty strings (past the limit, so refused) are read: both must be
refused in under a second, and the larger must cost no more time or memory
than the smaller. One of just under 10,000,000 is read, and its peak told
beside the refused one's.
"""

from __future__ import annotations

import json
import pathlib
import resource
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _common import best_child_run  # noqa: E402

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
TYPES = "application/vnd.openxmlformats-officedocument.spreadsheetml"
MEMBERS = {
    "[Content_Types].xml":
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/xl/workbook.xml" ContentType="{TYPES}.sheet.main+xml"/>'
        f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{TYPES}.worksheet+xml"/>'
        f'<Override PartName="/xl/sharedStrings.xml" ContentType="{TYPES}.sharedStrings+xml"/></Types>',
    "_rels/.rels":
        f'<Relationships xmlns="{PACKAGE_RELS}">'
        f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml":
        f'<workbook xmlns="{NS}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels":
        f'<Relationships xmlns="{PACKAGE_RELS}">'
        f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
        f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
}
ROWS = 100_000
CHUNK = 1000


def build(path: pathlib.Path, string_bytes: int, columns: int) -> None:
    """A worksheet of ``ROWS`` data rows of ``columns`` shared-string cells
    (a header row first, every cell its own string, a target column left
    empty) whose shared strings total ``string_bytes``."""
    count = ROWS * columns
    length = max(1, string_bytes // count)
    letters = [chr(65 + n) for n in range(columns + 1)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, text in MEMBERS.items():
            archive.writestr(name, text)
        with archive.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(f'<worksheet xmlns="{NS}"><dimension ref="A1:{letters[-1]}{ROWS + 1}"/><sheetData>'.encode())
            header = "".join(f'<c r="{letters[c]}1" t="s"><v>{c}</v></c>' for c in range(columns + 1))
            sheet.write(f'<row r="1">{header}</row>'.encode())
            for start in range(0, ROWS, CHUNK):
                sheet.write("".join(
                    f'<row r="{n + 2}">'
                    + "".join(
                        f'<c r="{letters[c]}{n + 2}" t="s"><v>{columns + 1 + n * columns + c}</v></c>'
                        for c in range(columns)
                    )
                    + "</row>"
                    for n in range(start, start + CHUNK)
                ).encode())
            sheet.write(b"</sheetData></worksheet>")
        with archive.open("xl/sharedStrings.xml", "w", force_zip64=True) as strings:
            headers = ["en", *(f"note{c}" for c in range(1, columns)), "fr"]
            strings.write(f'<sst xmlns="{NS}">'.encode())
            strings.write("".join(f"<si><t>{text}</t></si>" for text in headers).encode())
            for start in range(0, count, CHUNK):
                strings.write("".join(
                    "<si><t>" + f"{n:08d} {('text %d ' % n) * (length // 8 + 1)}"[:length] + "</t></si>"
                    for n in range(start, min(count, start + CHUNK))
                ).encode())
            strings.write(b"</sst>")


def build_empty_strings(path: pathlib.Path, count: int) -> None:
    """A two-row sheet whose shared-string table holds ``count`` empty strings."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name, text in MEMBERS.items():
            archive.writestr(name, text)
        archive.writestr(
            "xl/worksheets/sheet1.xml",
            f'<worksheet xmlns="{NS}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row>'
            '<row r="2"><c r="A2" t="s"><v>1</v></c></row></sheetData></worksheet>',
        )
        with archive.open("xl/sharedStrings.xml", "w", force_zip64=True) as strings:
            strings.write(f'<sst xmlns="{NS}"><si><t>en</t></si><si><t>Hello</t></si>'.encode())
            block = b"<si/>" * 100_000
            for _ in range(count // 100_000):
                strings.write(block)
            strings.write(b"</sst>")


def child(mode: str, path: str) -> None:
    from tesra.data.structure import BaseStructure, Data
    from tesra.parse.write import regen
    from tesra.parsers.xlsx.extraction import XlsxExtractor

    document = BaseStructure(
        source_locale="en", target_locale="fr",
        data={f"xlsx:{n}": Data(source="s", target=f"t{n}") for n in range(0, ROWS, 100)},
    )
    start = time.perf_counter()
    if mode == "regen":
        regen.xlsx(document, path, path + ".out.xlsx")
    elif mode == "under":
        import tesra

        tesra.parse.xlsx(path, progress=False)
    elif mode == "refused":
        import tesra

        try:
            tesra.parse.xlsx(path, progress=False)
        except ValueError:
            pass
        else:
            raise SystemExit("the table past the limit was read")
    else:
        for _ in XlsxExtractor(path).extract(runtime_placeholders=False, inline_placeholders=False):
            pass
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak}))


def main() -> None:
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-"))
    script = str(pathlib.Path(__file__).resolve())
    # Few long strings (one a row), then many short ones (ten a row).
    for columns in (1, 10):
        large, small = work / "large.xlsx", work / "small.xlsx"
        build(large, megabytes * 1_000_000, columns)
        build(small, ROWS * columns * 8, columns)
        large_regen = best_child_run(script, ["child", "regen", str(large)], rounds=2)
        small_regen = best_child_run(script, ["child", "regen", str(small)], rounds=2)
        large_read = best_child_run(script, ["child", "read", str(large)], rounds=2)
        grown = (large_regen["peak"] - small_regen["peak"]) / 2**20
        print(
            f"XLSX regen, {megabytes} MB of shared strings in {ROWS * columns} strings "
            f"({columns} a row): {large_regen['seconds']:.2f} s, peak {large_regen['peak'] / 2**20:.0f} MiB; "
            f"small workbook peak {small_regen['peak'] / 2**20:.0f} MiB ({grown:+.0f} MiB, goal at most +100); "
            f"reading the same workbook {large_read['seconds']:.2f} s, peak {large_read['peak'] / 2**20:.0f} MiB; "
            f"ratio regen/read {large_regen['seconds'] / large_read['seconds']:.2f} (goal at most 2)"
        )
        large.unlink()
        small.unlink()
    refused = {}
    for count in (10_000_000, 40_000_000):
        path = work / f"empty-{count}.xlsx"
        build_empty_strings(path, count)
        refused[count] = best_child_run(script, ["child", "refused", str(path)], rounds=2)
        print(
            f"XLSX read, {path.stat().st_size // 1000} KB workbook of {count:,} empty shared strings: "
            f"refused in {refused[count]['seconds']:.2f} s (goal under 1), "
            f"peak {refused[count]['peak'] / 2**20:.0f} MiB"
        )
    path = work / "empty-under.xlsx"
    build_empty_strings(path, 9_900_000)
    under = best_child_run(script, ["child", "under", str(path)], rounds=2)
    print(
        f"XLSX read, {path.stat().st_size // 1000} KB workbook of 9,900,002 shared strings, under the limit: "
        f"read in {under['seconds']:.2f} s, peak {under['peak'] / 2**20:.0f} MiB "
        f"({(under['peak'] - refused[10_000_000]['peak']) / 2**20:+.0f} MiB over the refused table's; "
        "the entries past the memory bound go to the spool)"
    )
    small, large = refused[10_000_000], refused[40_000_000]
    print(
        f"XLSX read, 4x the empty shared strings: time x{large['seconds'] / small['seconds']:.2f}, "
        f"peak {(large['peak'] - small['peak']) / 2**20:+.0f} MiB (goal: no growth)"
    )
    for path in work.iterdir():
        path.unlink()
    work.rmdir()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
