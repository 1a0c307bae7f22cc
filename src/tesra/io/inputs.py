"""Input files opened for reading: regular files only.

A reader handed a FIFO would block until some writer appears (and ignore
Ctrl-C while it waits); a device or a directory is no document either. The
open itself never blocks, and the type test runs on the opened descriptor,
so a path swapped in between cannot slip through.
"""

from __future__ import annotations

import errno
import io
import os
import stat
from typing import IO

__all__ = [
    "FILE_BUFFER_BYTES", "check_regular_file", "first_line_end", "line_end_of", "open_regular_file",
    "starts_with_utf8_bom",
    "open_regular_text",
]

# The buffer of a file read or written by the host. Each read or write of
# the file lets the interpreter lock go, and a thread that lets it go often
# and briefly keeps a thread waiting for it (an event loop) out: a large
# buffer makes those moments few.
FILE_BUFFER_BYTES = 1 << 20

# How far into a file its first line end is looked for.
_LINE_END_HEAD_BYTES = 65536


def open_regular_file(path: str | os.PathLike) -> IO[bytes]:
    """``path`` opened for reading as bytes; anything but a regular file is an OSError."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", os.fsdecode(path))
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        handle = os.fdopen(fd, "rb", buffering=FILE_BUFFER_BYTES)
        # Named as opened, so errors about its content can say which file.
        handle.raw.name = os.fspath(path)
        return handle
    except BaseException:
        os.close(fd)
        raise


def check_regular_file(path: str | os.PathLike) -> None:
    """Refuse, as ``open_regular_file`` does, a path that is no regular file.

    For readers that open the path themselves (the native engine), so a FIFO
    or a device is refused before anything waits on it.
    """
    open_regular_file(path).close()


def open_regular_text(path: str | os.PathLike, encoding: str, newline: str | None = None) -> IO[str]:
    """``path`` opened for reading as text, refused as ``open_regular_file`` refuses."""
    raw = open_regular_file(path)
    try:
        text = io.TextIOWrapper(raw, encoding=encoding, newline=newline)
        # The text layer reads past the buffer in chunks of its own size.
        text._CHUNK_SIZE = FILE_BUFFER_BYTES  # type: ignore[attr-defined]
        return text
    except BaseException:
        raw.close()
        raise


def line_end_of(text: str, default: str = "\n") -> str:
    """The line end ``text``'s first line ends with: CR LF where its first line
    feed follows a carriage return, else LF; ``default`` where it holds none."""
    first = text.find("\n")
    if first < 0:
        return default
    return "\r\n" if first > 0 and text[first - 1] == "\r" else "\n"


def starts_with_utf8_bom(path: str | os.PathLike) -> bool:
    """Whether the file at ``path`` opens with UTF-8's byte order mark, which a
    regenerator that writes its own text puts back, as the original had it."""
    with open_regular_file(path) as handle:
        return handle.read(3) == b"\xef\xbb\xbf"


def first_line_end(path: str | os.PathLike, codec: str | None = None, default: str = "\n") -> str:
    """The line end of the first line of the file at ``path`` (read in ``codec``,
    UTF-8 where None), as ``line_end_of`` tells it from the file's first bytes.

    A regenerator writes its own lines with it, so an original of CR LF
    lines comes back with CR LF lines."""
    with open_regular_file(path) as handle:
        head = handle.read(_LINE_END_HEAD_BYTES)
    try:
        text = head.decode(codec or "utf-8", "replace")
    except LookupError:  # a name only the file's parser knows: its line ends are ASCII's
        text = head.decode("latin-1")
    return line_end_of(text, default)
