"""ZIP packages: members inflated in bounded steps, only stored and deflate."""

from __future__ import annotations

import io
import struct
import tracemalloc
import zipfile

import pytest

from tesra.io.zip_package import INFLATE_STEP, BoundedZipFile, open_member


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
