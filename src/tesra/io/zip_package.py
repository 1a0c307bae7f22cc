"""ZIP packages from untrusted hands: the directory checked, the members inflated in bounded steps.

Office packages (XLSX today; DOCX, PPTX and IDML read the same way) are ZIP
archives whose directory may lie. Two guards apply to every package:

* ``preflight_package`` reads only the ZIP directory and refuses a package
  that breaks a limit (entry count, entry names, duplicates, encryption,
  symbolic links, compression methods, declared sizes and ratios) before any
  member is inflated;
* ``BoundedZipFile`` is the archive the readers then open: a member is
  inflated in steps of at most ``INFLATE_STEP`` bytes, never past its
  declared size, whatever the caller asks for in one read.

Only stored and deflate members are read. The other methods (bzip2, LZMA)
inflate a whole read in one call, whatever size the directory claims, so a
few kilobytes of input can ask for gigabytes of memory; no office package
uses them.
"""

from __future__ import annotations

import errno
import io
import os
import stat
import struct
import zipfile
from collections.abc import Callable
from typing import IO, Any

from tesra.core.checks import shown
from tesra.core.records import value_record
from tesra.io.atomic import raise_if_cancelled
from tesra.io.inputs import open_regular_file

__all__ = [
    "INFLATE_STEP",
    "READABLE_METHODS",
    "PackageLimits",
    "BoundedZipFile",
    "LimitedMemberReader",
    "check_entry_count",
    "check_member_name",
    "copy_member_as_stored",
    "member_info_copy",
    "open_member",
    "preflight_package",
]

# Stored and deflate: the two methods whose inflation can be bounded per step.
READABLE_METHODS = frozenset({zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED})
# The most bytes one step of a member read may inflate.
INFLATE_STEP = 64 * 1024


@value_record
class PackageLimits:
    """The directory limits of one package kind; every limit is inclusive."""

    max_entries: int
    max_compressed_bytes: int
    max_uncompressed_bytes: int
    max_member_bytes: int
    max_compression_ratio: float
    max_member_name_bytes: int


def check_member_name(name: str, label: str, max_name_bytes: int) -> None:
    """Refuse an entry name that could escape a directory or is not a plain path.

    A trailing "/" (a directory entry) is allowed; an empty, "." or ".." part,
    a leading "/", a backslash, a NUL, a drive letter or a name longer than
    ``max_name_bytes`` in UTF-8 is not.
    """
    candidate = name[:-1] if name.endswith("/") else name
    parts = candidate.split("/")
    unsafe = (
        not candidate
        or len(name.encode("utf-8", "surrogatepass")) > max_name_bytes
        or name.startswith("/")
        or "\\" in name
        or "\x00" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in parts)
    )
    if unsafe:
        raise ValueError(f"unsafe {label} ZIP entry: {shown(name)}")


def preflight_package(
    package: str | os.PathLike | IO[bytes], label: str, limits: PackageLimits,
    member_check: Callable[[zipfile.ZipInfo], None] | None = None,
) -> None:
    """Refuse a package whose ZIP directory breaks a limit; reads no member data.

    ``package`` is a path (only a regular file is opened) or a binary file
    open for reading. ``label`` names the package kind in the messages
    ("XLSX"); ``member_check`` runs the kind's own size rules on each entry
    after the common ones. Raises ``ValueError`` for a broken limit and
    ``zipfile.BadZipFile`` for a file that is not a ZIP archive (the caller
    names the file).
    """
    if hasattr(package, "read"):
        _preflight_open_package(package, label, limits, member_check)  # type: ignore[arg-type]
        return
    with open_regular_file(package) as handle:  # type: ignore[arg-type]
        _preflight_open_package(handle, label, limits, member_check)


def _preflight_open_package(
    handle: IO[bytes], label: str, limits: PackageLimits,
    member_check: Callable[[zipfile.ZipInfo], None] | None,
) -> None:
    if os.fstat(handle.fileno()).st_size > limits.max_compressed_bytes:
        raise ValueError(f"{label} package exceeds its compressed size limit")
    check_entry_count(handle, limits.max_entries, label)
    handle.seek(0)
    with BoundedZipFile(handle, label) as archive:
        infos = archive.infolist()
        if len(infos) > limits.max_entries:
            raise ValueError(f"{label} package has more than {limits.max_entries} ZIP entries")
        seen: set[str] = set()
        compressed_total = 0
        uncompressed_total = 0
        for info in infos:
            name = info.filename
            check_member_name(name, label, limits.max_member_name_bytes)
            if name in seen:
                raise ValueError(f"duplicate {label} ZIP entry: {name}")
            seen.add(name)
            if info.flag_bits & 0x1:
                raise ValueError(f"encrypted {label} ZIP entries are not supported")
            if stat.S_IFMT(info.external_attr >> 16) == stat.S_IFLNK:
                raise ValueError(f"symbolic-link {label} ZIP entry is not supported: {name}")
            _check_method(info, label)
            size = info.file_size
            compressed = info.compress_size
            if size > limits.max_member_bytes:
                raise ValueError(f"{label} ZIP entry exceeds its size limit: {name}")
            if member_check is not None:
                member_check(info)
            compressed_total += compressed
            uncompressed_total += size
            if compressed_total > limits.max_compressed_bytes:
                raise ValueError(f"{label} package exceeds its compressed size limit")
            if uncompressed_total > limits.max_uncompressed_bytes:
                raise ValueError(f"{label} package exceeds its decompression limit")
            if size and (compressed == 0 or size / compressed > limits.max_compression_ratio):
                raise ValueError(f"suspicious compression ratio in {label} ZIP entry: {name}")


# End-of-central-directory records: the classic one, the ZIP64 locator that
# may stand just before it, and the ZIP64 record the locator points to.
_END = struct.Struct("<4s4H2LH")
_END_SIGNATURE = b"PK\x05\x06"
_END_SEARCH_BYTES = _END.size + 0xFFFF
_LOCATOR = struct.Struct("<4sLQL")
_LOCATOR_SIGNATURE = b"PK\x06\x07"
_END64 = struct.Struct("<4sQ2H2L4Q")
_END64_SIGNATURE = b"PK\x06\x06"
_RECORD_SIGNATURE = b"PK\x01\x02"
_RECORD_BYTES = 46
_DIRECTORY_WINDOW = 1 << 20


def _directory_extent(handle: IO[bytes]) -> tuple[int, int, int] | None:
    """(declared entry count, directory start, directory size) from the end
    records, located the way the ZIP reader locates them; None when there is
    no end record (the ZIP reader then reports the file)."""
    handle.seek(0, os.SEEK_END)
    file_size = handle.tell()
    tail_start = max(0, file_size - _END_SEARCH_BYTES)
    handle.seek(tail_start)
    tail = handle.read()
    found = tail.rfind(_END_SIGNATURE)
    if found < 0 or found + _END.size > len(tail):
        return None
    end_at = tail_start + found
    entries, size = _END.unpack_from(tail, found)[4:6]
    start = end_at - size
    if end_at >= _LOCATOR.size:
        handle.seek(end_at - _LOCATOR.size)
        locator = handle.read(_LOCATOR.size)
        if len(locator) == _LOCATOR.size and locator[:4] == _LOCATOR_SIGNATURE \
                and end_at >= _LOCATOR.size + _END64.size:
            # Like the ZIP reader, the ZIP64 record is taken from just before
            # its locator, not from the offset the locator gives.
            handle.seek(end_at - _LOCATOR.size - _END64.size)
            record = handle.read(_END64.size)
            if len(record) == _END64.size and record[:4] == _END64_SIGNATURE:
                fields = _END64.unpack(record)
                entries, size = fields[7], fields[8]
                start = end_at - _LOCATOR.size - _END64.size - size
    return entries, start, size


def check_entry_count(
    handle: IO[bytes], max_entries: int, label: str,
    message: str | None = None,
) -> None:
    """Refuse an archive with more than ``max_entries`` directory records
    before the ZIP reader builds a record object for each of them.

    The count the end record declares is refused first; then the directory
    itself is walked record header by record header, without decoding names,
    and the walk stops at the first record past the limit, so a count that
    lies costs no more than one at the limit. ``message`` replaces the
    default "<label> package has more than N ZIP entries". An archive
    without a readable directory passes: the ZIP reader reports it.
    """
    refusal = message or f"{label} package has more than {max_entries} ZIP entries"
    position = handle.tell()
    try:
        extent = _directory_extent(handle)
        if extent is None:
            return
        declared, start, size = extent
        if declared > max_entries:
            raise ValueError(refusal)
        if start < 0:
            return
        end = start + size
        at = start
        count = 0
        window = b""
        window_start = start
        while at < end:
            offset = at - window_start
            if offset + _RECORD_BYTES > len(window):
                handle.seek(at)
                window = handle.read(min(_DIRECTORY_WINDOW, end - at))
                window_start = at
                offset = 0
                if len(window) < _RECORD_BYTES:
                    return
            if window[offset:offset + 4] != _RECORD_SIGNATURE:
                return
            count += 1
            if count > max_entries:
                raise ValueError(refusal)
            name_bytes, extra_bytes, comment_bytes = struct.unpack_from("<3H", window, offset + 28)
            at += _RECORD_BYTES + name_bytes + extra_bytes + comment_bytes
    finally:
        handle.seek(position)


def _check_method(info: zipfile.ZipInfo, label: str) -> None:
    if info.compress_type not in READABLE_METHODS:
        raise ValueError(
            f"{label} ZIP entry uses an unsupported compression method "
            f"({info.compress_type}; only stored and deflate are read): {info.filename}"
        )


class _BoundedMember(io.BufferedIOBase):
    """One member's bytes, inflated at most ``INFLATE_STEP`` bytes per step.

    The underlying member already stops at its declared size; the count here
    keeps that bound even if it did not.
    """

    def __init__(self, member: IO[bytes], info: zipfile.ZipInfo, label: str) -> None:
        super().__init__()
        self._member = member
        self._left = info.file_size
        self._name = info.filename
        self._label = label
        # Bytes inflated and not yet read. A reader that asks for a little at
        # a time gets it from here: inflating lets the interpreter lock go,
        # and doing so for every small read keeps a thread waiting for the
        # lock (an event loop) out.
        self._held = b""
        self._at = 0

    def readable(self) -> bool:
        return True

    def _step(self, size: int) -> bytes:
        data = self._member.read(min(size, INFLATE_STEP))
        self._left -= len(data)
        if self._left < 0:
            raise ValueError(
                f"{self._label} ZIP entry inflates past its declared size: {self._name}"
            )
        return data

    def _next(self, size: int) -> bytes:
        """Up to ``size`` bytes (``size`` > 0): held ones first, else a whole step."""
        if self._at >= len(self._held):
            # An offset, not a slice of the rest: a reader of one byte at a
            # time (readline) would copy the step again for every byte.
            self._held = self._step(INFLATE_STEP)
            self._at = 0
        data = self._held[self._at:self._at + size]
        self._at += len(data)
        return data

    def read(self, size: int | None = -1) -> bytes:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        wanted = -1 if size is None or size < 0 else size
        chunks: list[bytes] = []
        while wanted:
            data = self._next(INFLATE_STEP if wanted < 0 else wanted)
            if not data:
                break
            chunks.append(data)
            if wanted > 0:
                wanted -= len(data)
        return b"".join(chunks)

    def read1(self, size: int = -1) -> bytes:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return self._next(INFLATE_STEP if size is None or size < 0 else size) if size != 0 else b""

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        data = self.read(len(view))
        view[: len(data)] = data
        return len(data)

    def close(self) -> None:
        if not self.closed:
            try:
                self._member.close()
            finally:
                super().close()


class LimitedMemberReader:
    """A member stream read at most ``limit`` bytes, with cancellation tested
    on every read; ``bytes_read`` counts what it delivered. Reading past the
    limit raises "<label> exceeds its decompression limit"."""

    def __init__(self, stream: IO[bytes], limit: int, label: str, cancellation: Any) -> None:
        self._stream = stream
        self._limit = limit
        self.label = label
        self._cancellation = cancellation
        self.bytes_read = 0

    def read(self, size: int | None = -1) -> bytes:
        raise_if_cancelled(self._cancellation)
        allowance = self._limit - self.bytes_read + 1
        request = allowance if size is None or size < 0 or size > allowance else size
        data = self._stream.read(max(request, 0))
        self.bytes_read += len(data)
        if self.bytes_read > self._limit:
            raise ValueError(f"{self.label} exceeds its decompression limit")
        return data


def open_member(
    archive: zipfile.ZipFile, member: str | zipfile.ZipInfo, label: str
) -> _BoundedMember:
    """A member of ``archive`` for reading, inflated in bounded steps.

    A member of a method other than stored or deflate is refused with a
    ``ValueError`` before anything is inflated.
    """
    info = member if isinstance(member, zipfile.ZipInfo) else archive.getinfo(member)
    _check_method(info, label)
    try:
        opened = zipfile.ZipFile.open(archive, info, "r")
    except OSError as exc:
        if exc.errno != errno.EINVAL:
            raise
        # A directory record whose header offset lies before the start of
        # the file: damaged content, not a failing file system.
        raise zipfile.BadZipFile(
            f"ZIP entry {info.filename!r} points outside the archive") from None
    return _BoundedMember(opened, info, label)


def _check_file_entry_count(file: Any, max_entries: int, label: str) -> None:
    if hasattr(file, "read"):
        check_entry_count(file, max_entries, label)
        return
    with open_regular_file(file) as handle:
        check_entry_count(handle, max_entries, label)


class BoundedZipFile(zipfile.ZipFile):
    """A ZIP archive opened for reading whose members all read through ``open_member``.

    Hand it to a library that reads members by ``open`` or ``read``: every
    member is then inflated in bounded steps, and only stored and deflate
    members are read at all. With ``max_entries`` an archive of more
    directory records is refused before its directory is read. A directory
    that asks for a later ZIP version than the reader knows raises
    ``zipfile.BadZipFile``, as any archive it cannot read (the caller names
    the file).
    """

    def __init__(self, file: Any, label: str, max_entries: int | None = None) -> None:
        if max_entries is not None:
            _check_file_entry_count(file, max_entries, label)
        try:
            super().__init__(file, "r")
        except NotImplementedError as error:
            # A directory record asking for a later version of the ZIP format
            # than the ZIP reader knows: an archive it cannot read.
            raise zipfile.BadZipFile(f"{label} package needs a later ZIP version than can be read ({error})") from None
        self._label = label

    def open(self, name: Any, mode: str = "r", pwd: Any = None, *, force_zip64: bool = False) -> Any:
        if mode != "r":
            raise ValueError(f"{self._label} package is open for reading only")
        if pwd is not None:
            raise ValueError(f"encrypted {self._label} ZIP entries are not supported")
        return open_member(self, name, self._label)


# A local file header: signature, versions, flags, method, time, date, CRC,
# sizes, then the lengths of the name and of the extra field.
_LOCAL_HEADER = struct.Struct("<4s5HL2L2H")
_LOCAL_SIGNATURE = b"PK\x03\x04"
_DATA_DESCRIPTOR_FLAG = 0x08
_ZIP64_EXTRA = 0x0001
_COPY_STEP = 1 << 20


def _without_zip64_extra(extra: bytes) -> bytes:
    """``extra`` less its ZIP64 record: the writer adds its own where the sizes need one."""
    kept = []
    position = 0
    while position + 4 <= len(extra):
        kind, size = struct.unpack_from("<HH", extra, position)
        end = position + 4 + size
        if kind != _ZIP64_EXTRA:
            kept.append(extra[position:end])
        position = end
    return b"".join(kept)


def member_info_copy(info: zipfile.ZipInfo) -> zipfile.ZipInfo:
    """A directory record for writing ``info``'s member into another archive:
    its name, time, method, comment, attributes and extra field (less the
    ZIP64 record, which the writer makes anew)."""
    copied = zipfile.ZipInfo(info.filename, info.date_time)
    copied.comment = info.comment
    copied.extra = _without_zip64_extra(info.extra)
    copied.internal_attr = info.internal_attr
    copied.external_attr = info.external_attr
    copied.create_system = info.create_system
    copied.compress_type = info.compress_type
    return copied


def copy_member_as_stored(
    source: IO[bytes], info: zipfile.ZipInfo, target: zipfile.ZipFile, cancellation: Any = None,
) -> None:
    """Copy a member of the archive open as ``source`` into ``target`` as its
    bytes stand: neither inflated nor deflated again, its CRC and sizes
    taken from the directory.

    A package rewritten for one changed part keeps every other member
    exactly, at the cost of reading it once. A local header that does not
    name the member raises ``zipfile.BadZipFile`` (the caller names the file).
    """
    source.seek(info.header_offset)
    header = source.read(_LOCAL_HEADER.size)
    if len(header) != _LOCAL_HEADER.size or header[:4] != _LOCAL_SIGNATURE:
        raise zipfile.BadZipFile(f"ZIP entry {info.filename!r} has no local header")
    fields = _LOCAL_HEADER.unpack(header)
    name = source.read(fields[-2])
    if name != info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437"):
        raise zipfile.BadZipFile(f"ZIP entry {info.filename!r} is named otherwise in its local header")
    source.seek(fields[-1], os.SEEK_CUR)
    copy = member_info_copy(info)
    copy.CRC = info.CRC
    copy.compress_size = info.compress_size
    copy.file_size = info.file_size
    # The sizes go into the local header: no data descriptor follows the data.
    copy.flag_bits = info.flag_bits & ~_DATA_DESCRIPTOR_FLAG & 0x0806
    zip64 = max(info.file_size, info.compress_size) > zipfile.ZIP64_LIMIT
    # What ZipFile.open(..., "w") does around a member, without compressing.
    target._writecheck(copy)  # type: ignore[attr-defined]
    target._didModify = True  # type: ignore[attr-defined]
    out = target.fp
    copy.header_offset = out.tell()  # type: ignore[union-attr]
    out.write(copy.FileHeader(zip64))  # type: ignore[union-attr]
    left = info.compress_size
    while left:
        raise_if_cancelled(cancellation)
        chunk = source.read(min(left, _COPY_STEP))
        if not chunk:
            raise zipfile.BadZipFile(f"ZIP entry {info.filename!r} is cut short")
        out.write(chunk)  # type: ignore[union-attr]
        left -= len(chunk)
    target.filelist.append(copy)
    target.NameToInfo[copy.filename] = copy
    target.start_dir = out.tell()  # type: ignore[union-attr,attr-defined]
