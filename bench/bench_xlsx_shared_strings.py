"""XLSX regeneration of a workbook with a large shared-string table.

The shared strings are spooled to disk on the first lookup instead of held
in memory. A workbook whose shared strings total about 200 MB (the first
argument, in MB) is regenerated beside a small workbook of the same shape,
each in a child process of its own: the peak memory of the large one must
stay within 100 MiB of the small one's, and its time within 2x of reading
the same workbook into units.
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


def build(path: pathlib.Path, string_bytes: int) -> None:
    """A worksheet of ``ROWS`` rows (header "en", "fr"; column A a shared
    string, column B empty) whose shared strings total ``string_bytes``."""
    length = max(1, string_bytes // ROWS)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, text in MEMBERS.items():
            archive.writestr(name, text)
        with archive.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(f'<worksheet xmlns="{NS}"><sheetData>'.encode())
            sheet.write(b'<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>')
            for start in range(0, ROWS, CHUNK):
                sheet.write("".join(
                    f'<row r="{n + 2}"><c r="A{n + 2}" t="s"><v>{n + 2}</v></c></row>'
                    for n in range(start, start + CHUNK)
                ).encode())
            sheet.write(b"</sheetData></worksheet>")
        with archive.open("xl/sharedStrings.xml", "w", force_zip64=True) as strings:
            strings.write(f'<sst xmlns="{NS}"><si><t>en</t></si><si><t>fr</t></si>'.encode())
            for start in range(0, ROWS, CHUNK):
                strings.write("".join(
                    f"<si><t>{n:08d} {('text %d ' % n) * (length // 8)}"[: length + 9] + "</t></si>"
                    for n in range(start, start + CHUNK)
                ).encode())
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
    else:
        for _ in XlsxExtractor(path).extract(runtime_placeholders=False, inline_placeholders=False):
            pass
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak}))


def main() -> None:
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-"))
    large, small = work / "large.xlsx", work / "small.xlsx"
    build(large, megabytes * 1_000_000)
    build(small, ROWS * 8)
    script = str(pathlib.Path(__file__).resolve())
    large_regen = best_child_run(script, ["child", "regen", str(large)], rounds=2)
    small_regen = best_child_run(script, ["child", "regen", str(small)], rounds=2)
    large_read = best_child_run(script, ["child", "read", str(large)], rounds=2)
    grown = (large_regen["peak"] - small_regen["peak"]) / 2**20
    print(
        f"XLSX regen, {megabytes} MB of shared strings: {large_regen['seconds']:.2f} s, "
        f"peak {large_regen['peak'] / 2**20:.0f} MiB; small workbook peak {small_regen['peak'] / 2**20:.0f} MiB "
        f"(+{grown:.0f} MiB, goal at most +100); reading the same workbook {large_read['seconds']:.2f} s, "
        f"peak {large_read['peak'] / 2**20:.0f} MiB; ratio regen/read {large_regen['seconds'] / large_read['seconds']:.2f} "
        f"(goal at most 2)"
    )
    for path in work.iterdir():
        path.unlink()
    work.rmdir()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
