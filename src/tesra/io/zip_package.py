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
import zipfile
from collections.abc import Callable
from typing import IO, Any

from tesra.core.checks import shown
from tesra.core.records import value_record
from tesra.io.inputs import open_regular_file

__all__ = [
    "INFLATE_STEP",
    "READABLE_METHODS",
    "PackageLimits",
    "BoundedZipFile",
    "check_member_name",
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
    handle.seek(0)
    with zipfile.ZipFile(handle) as archive:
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

    def read(self, size: int | None = -1) -> bytes:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        wanted = -1 if size is None or size < 0 else size
        chunks: list[bytes] = []
        while wanted:
            data = self._step(INFLATE_STEP if wanted < 0 else wanted)
            if not data:
                break
            chunks.append(data)
            if wanted > 0:
                wanted -= len(data)
        return b"".join(chunks)

    def read1(self, size: int = -1) -> bytes:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return self._step(INFLATE_STEP if size is None or size < 0 else size)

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


class BoundedZipFile(zipfile.ZipFile):
    """A ZIP archive opened for reading whose members all read through ``open_member``.

    Hand it to a library that reads members by ``open`` or ``read``: every
    member is then inflated in bounded steps, and only stored and deflate
    members are read at all.
    """

    def __init__(self, file: Any, label: str) -> None:
        super().__init__(file, "r")
        self._label = label

    def open(self, name: Any, mode: str = "r", pwd: Any = None, *, force_zip64: bool = False) -> Any:
        if mode != "r":
            raise ValueError(f"{self._label} package is open for reading only")
        if pwd is not None:
            raise ValueError(f"encrypted {self._label} ZIP entries are not supported")
        return open_member(self, name, self._label)
