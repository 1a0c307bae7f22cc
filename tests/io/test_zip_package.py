"""ZIP packages: members inflated in bounded steps, only stored and deflate."""

from __future__ import annotations

import io
import struct
import tracemalloc
import zipfile

import pytest

from tesra.io.zip_package import (
    INFLATE_STEP, BoundedZipFile, PackageLimits, check_entry_count, open_member, preflight_package,
)


def lying_package(data, declared, method=zipfile.ZIP_DEFLATED):
    """A one-member package ("m.xml") whose headers claim ``declared`` bytes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        archive.writestr("m.xml", data)
    raw = bytearray(buffer.getvalue())
    for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = raw.find(signature)
        raw[at + offset:at + offset + 4] = struct.pack("<I", declared)
    return io.BytesIO(bytes(raw))


def test_a_member_larger_than_declared_is_never_inflated_whole():
    package = lying_package(b"\0" * 20_000_000, 1000)
    tracemalloc.start()
    try:
        with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32"):
            BoundedZipFile(package, "T").read("m.xml")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 * INFLATE_STEP


@pytest.mark.parametrize("method", [zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_other_methods_are_refused_before_inflating(method):
    package = lying_package(b"\0" * 1_000_000, 100, method)
    message = rf"T ZIP entry uses an unsupported compression method \({method};"
    with pytest.raises(ValueError, match=message):
        BoundedZipFile(package, "T").read("m.xml")
    with zipfile.ZipFile(package) as archive, pytest.raises(ValueError, match=message):
        open_member(archive, "m.xml", "T")


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_reads_in_any_pieces_give_the_member(method):
    data = bytes(range(256)) * 1000
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        archive.writestr("m.xml", data)
    with BoundedZipFile(buffer, "T") as archive:
        assert archive.read("m.xml") == data
        with archive.open("m.xml") as member:
            pieces = [member.read(1), member.read1(7), member.read(INFLATE_STEP * 2)]
            target = bytearray(10)
            pieces.append(bytes(target[: member.readinto(target)]))
            pieces.append(member.read())
            assert b"".join(pieces) == data and member.read(5) == b""
        with pytest.raises(ValueError, match="open for reading only"):
            archive.open("m.xml", "w")


# --- the directory guard ----------------------------------------------------

LIMITS = PackageLimits(
    max_entries=5, max_compressed_bytes=1 << 30, max_uncompressed_bytes=1 << 30,
    max_member_bytes=1 << 30, max_compression_ratio=100.0, max_member_name_bytes=64,
)


def package_of(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


@pytest.mark.parametrize("extra, refused", [(0, False), (1, True)])
def test_compression_ratio_limit_is_inclusive(tmp_path, extra, refused):
    """A member declaring exactly the ratio passes; one byte more is refused."""
    raw = bytearray(package_of({"m.xml": b"\0" * 100_000}))
    for signature, offset in ((b"PK\x03\x04", 18), (b"PK\x01\x02", 20)):
        at = raw.find(signature)
        compressed = struct.unpack_from("<I", raw, at + offset)[0]
        raw[at + offset + 4:at + offset + 8] = struct.pack(
            "<I", int(compressed * LIMITS.max_compression_ratio) + extra)
    path = tmp_path / "p.zip"
    path.write_bytes(bytes(raw))
    if refused:
        with pytest.raises(ValueError, match="^suspicious compression ratio in T ZIP entry: m.xml$"):
            preflight_package(path, "T", LIMITS)
    else:
        preflight_package(path, "T", LIMITS)


def bare_directory(count, declared, zip64_declared=None):
    """An archive of ``count`` directory records (no member data) whose end
    record declares ``declared`` entries, with a ZIP64 end record declaring
    ``zip64_declared`` when given."""
    record = struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0) + b"a"
    directory = record * count
    tail = b""
    if zip64_declared is not None:
        tail += struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, zip64_declared,
                            zip64_declared, len(directory), 0)
        tail += struct.pack("<4sLQL", b"PK\x06\x07", 0, len(directory), 1)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, min(declared, 0xFFFF), min(declared, 0xFFFF),
                      min(len(directory), 0xFFFFFFFF), 0, 0)
    return io.BytesIO(directory + tail + end)


@pytest.mark.parametrize(
    "count, declared, zip64_declared, refused",
    [
        (5, 5, None, False),            # at the limit
        (6, 6, None, True),             # one past it, honestly declared
        (6, 1, None, True),             # a count that lies low
        (2, 6, None, True),             # a count that lies high
        (200_000, 3, None, True),       # a huge directory behind a small count
        (2, 0xFFFF, 10**12, True),      # a ZIP64 count
        (5, 0xFFFF, 5, False),
    ],
)
def test_entry_count_is_checked_before_the_directory_is_read(count, declared, zip64_declared, refused):
    package = bare_directory(count, declared, zip64_declared)
    if refused:
        with pytest.raises(ValueError, match="^T package has more than 5 ZIP entries$"):
            check_entry_count(package, 5, "T")
    else:
        check_entry_count(package, 5, "T")
    assert package.tell() == 0


def test_a_lying_count_costs_no_more_than_the_limit():
    package = bare_directory(1_000_000, 1)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="more than 1000 ZIP entries"):
            BoundedZipFile(package, "T", max_entries=1000)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 << 20


def test_real_packages_pass_the_directory_guard():
    entries = {f"e{n}.xml": b"<a/>" * n for n in range(5)}
    with BoundedZipFile(io.BytesIO(package_of(entries)), "T", max_entries=5) as archive:
        assert archive.namelist() == list(entries)
    with pytest.raises(ValueError, match="^T package has more than 4 ZIP entries$"):
        BoundedZipFile(io.BytesIO(package_of(entries)), "T", max_entries=4)


def test_zip64_directories_written_by_the_zip_writer_are_counted():
    """Past 65535 entries the ZIP writer adds ZIP64 end records."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for n in range(70_000):
            archive.writestr(f"{n}", b"")
    assert buffer.getvalue().find(b"PK\x06\x06") > 0
    check_entry_count(buffer, 70_000, "T")
    with pytest.raises(ValueError, match="^T package has more than 69999 ZIP entries$"):
        check_entry_count(buffer, 69_999, "T")
    raw = bytearray(buffer.getvalue())
    at = raw.find(b"PK\x06\x06")
    raw[at + 24:at + 40] = struct.pack("<2Q", 1, 1)  # a ZIP64 count that lies
    with pytest.raises(ValueError, match="^T package has more than 69999 ZIP entries$"):
        check_entry_count(io.BytesIO(bytes(raw)), 69_999, "T")


# --- a directory asking for a later ZIP version -----------------------------


def _later_version(data: bytes) -> bytes:
    """``data`` with its first directory record asking for version 6.4 to extract."""
    raw = bytearray(data)
    raw[raw.find(b"PK\x01\x02") + 6] = 64
    return bytes(raw)


def _workbook_bytes() -> bytes:
    import openpyxl

    book = openpyxl.Workbook()
    book.active.append(["en"])
    book.active.append(["Hello"])
    buffer = io.BytesIO()
    book.save(buffer)
    return buffer.getvalue()


def _idml_bytes() -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("mimetype", b"application/vnd.adobe.indesign-idml-package")
        archive.writestr("designmap.xml", b"<Document/>")
    return buffer.getvalue()


def _office_bytes(kind: str) -> bytes:
    from tests.office.packages import a_paragraph, docx, pptx, slide, w_paragraph

    return docx(w_paragraph("Hello")) if kind == "docx" else pptx([slide(a_paragraph("Hello"))])


_PACKAGES = {"xlsx": _workbook_bytes, "docx": lambda: _office_bytes("docx"),
             "pptx": lambda: _office_bytes("pptx"), "idml": _idml_bytes}


def _regenerated(kind: str, good: str, path: str) -> None:
    import tesra
    from tesra.parse.write import regen

    getattr(regen, kind)(tesra.parse.file(good), path, path + ".out")


@pytest.mark.parametrize("kind, route", [
    ("xlsx", lambda tesra, path: tesra.parse.xlsx(path, progress=False)),
    ("xlsx", lambda tesra, path: list(tesra.stream.xlsx(path).items)),
    ("xlsx", lambda tesra, path: tesra.convert.xlsx_to_xliff(path, path + ".xlf")),
    ("xlsx", "regen"),
    ("docx", lambda tesra, path: tesra.parse.docx(path)),
    ("docx", "regen"),
    ("pptx", lambda tesra, path: tesra.parse.pptx(path)),
    ("idml", lambda tesra, path: tesra.parse.idml(path)),
    ("idml", "regen"),
    *((kind, lambda tesra, path: tesra.parse.file(path)) for kind in ("xlsx", "docx", "pptx", "idml")),
])
def test_a_later_zip_version_is_refused_naming_the_file_on_every_road(tmp_path, kind, route):
    import tesra

    data = _PACKAGES[kind]()
    good, path = tmp_path / f"good.{kind}", tmp_path / f"later.{kind}"
    good.write_bytes(data)
    path.write_bytes(_later_version(data))
    with pytest.raises(ValueError, match=r"later\.%s.*later ZIP version than can be read \(zip file version 6\.4\)" % kind):
        if route == "regen":
            _regenerated(kind, str(good), str(path))
        else:
            route(tesra, str(path))
    assert not (tmp_path / f"later.{kind}.out").exists()
