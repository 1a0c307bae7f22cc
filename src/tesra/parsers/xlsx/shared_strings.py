"""A workbook's shared-string table, held in memory while it is small and
spooled to disk past that.

Cells of type "s" hold an index into the shared-string part
("xl/sharedStrings.xml"), a member that can run to hundreds of megabytes of
XML and, compressed, to a few kilobytes for millions of empty strings.
``_SharedStringStore`` parses it once, as a stream, on the first lookup. The
first entries stay in a list in memory, up to ``_MEMORY_ENTRIES`` entries and
about ``_MEMORY_BYTES`` of text, as an ordinary workbook's whole table does:
cells look up early entries (the texts of status and note columns) again and
again, out of order, and a list answers them at once. The entries past that
bound go to a throw-away SQLite table keyed by position, which answers
lookups through a small least-recently-used cache. A table of more than
``_MAX_SHARED_STRINGS`` entries is refused before it is parsed. The member
is read in bounded steps, and cancellation is tested on every read. Reading and
regeneration both look their cells up here. A worksheet that needs no shared
string never pays for the parse. An index that is negative or past the table
gives a ``MissingSharedString`` in place of a text, which the reader refuses
naming the cell. The spool's directory goes when the store closes, on every
path: success, failure, cancellation.
"""

from __future__ import annotations

import re
import sys
import zipfile
from collections import OrderedDict
from typing import Any

from lxml import etree

from tesra.core.records import value_record
from tesra.io.sqlite_spool import SqliteSpool
from tesra.io.zip_package import LimitedMemberReader, open_member
from tesra.parsers.tmx.xml_utils import clear_element

__all__ = ["MissingSharedString", "_SharedStringStore"]

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"

_SHARED_STRING_CACHE_ENTRIES = 256
# The entries held in memory before the rest of the table spills to the
# spool: at most this many, of about this many bytes (list slots included).
_MEMORY_ENTRIES = 1000000
_MEMORY_BYTES = 16777216
_SLOT_BYTES = 8
_MAX_SHARED_STRINGS = 10000000
_MAX_SHARED_STRINGS_XML_BYTES = 536870912
_MAX_CELL_CHARACTERS = 32767
_INSERT_BATCH_ROWS = 1000

_LABEL = "XLSX sharedStrings.xml"
_SI = "{%s}si" % SHEET_NS
_T = "{%s}t" % SHEET_NS
_R = "{%s}r" % SHEET_NS
_SCHEMA = ("CREATE TABLE strings (position INTEGER PRIMARY KEY, value TEXT NOT NULL)",)
_INSERT = "INSERT INTO strings(position, value) VALUES (?, ?)"
_SELECT_AHEAD = "SELECT position, value FROM strings WHERE position >= ? AND position < ?"
_READ_AHEAD = 32
_SCAN_BYTES = 1 << 20
# The longest tag start ("<" and a prefixed name) carried from one scanned
# chunk to the next.
_CARRIED_TAG_BYTES = 256
# The shortest entry a table can hold: "<si/>".
_SHORTEST_STRING_BYTES = 5
_PREFIXED_STRING_TAG = re.compile(rb"<[^\s<>/:!?]+:si[\s/>]")


def _validate_cell_text(value: str, label: str) -> None:
    if len(value) > _MAX_CELL_CHARACTERS:
        raise ValueError(f"{label} exceeds Excel's {_MAX_CELL_CHARACTERS}-character limit")


@value_record
class MissingSharedString:
    """What a lookup gives for an index the table does not hold."""

    index: int


def _is_string_text(element: Any) -> bool:
    """Whether a ``t`` is the string's text: the plain ``t`` of an ``si`` or
    the ``t`` of one of its runs, not a phonetic guide's (``rPh``), which is
    a reading aid shown above the text, not part of it."""
    parent = element.getparent()
    if parent is None:
        return False
    if parent.tag == _SI:
        return True
    if parent.tag != _R:
        return False
    grandparent = parent.getparent()
    return grandparent is not None and grandparent.tag == _SI


class _SharedStringStore:
    """The shared strings of one open package, loaded on the first lookup."""

    def __init__(self, archive: zipfile.ZipFile, info: zipfile.ZipInfo | None, cancellation: Any) -> None:
        self._archive = archive
        self._info = info
        self._cancellation = cancellation
        self._spool: SqliteSpool | None = None
        self._connection: Any = None
        self._cursor: Any = None
        self._cache: OrderedDict[int, str] = OrderedDict()
        # The table's first entries; the rest, if any, are in the spool.
        self._memory: list[str] = []
        self._loaded = False
        self._count = 0

    @property
    def _directory(self) -> str | None:
        return None if self._spool is None else self._spool.directory

    def __enter__(self) -> _SharedStringStore:
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        self.close()

    def close(self) -> None:
        spool, self._spool = self._spool, None
        self._connection = None
        self._cursor = None
        self._cache.clear()
        self._memory = []
        if spool is not None:
            spool.close()

    def get(self, index: int) -> str | MissingSharedString:
        """The string at ``index``, or a ``MissingSharedString`` when the table has none there."""
        if 0 <= index < len(self._memory):
            return self._memory[index]
        cache = self._cache
        text = cache.get(index)
        if text is not None:
            cache.move_to_end(index)
            return text
        if index < 0:
            return MissingSharedString(index)
        if not self._loaded:
            self._load()
            if index < len(self._memory):
                return self._memory[index]
        if self._cursor is None or index >= self._count:
            return MissingSharedString(index)
        # Cells mostly name their strings in table order: a miss reads the
        # strings just after it too, in one query, so that the next cells
        # find theirs in the cache.
        end = min(index + _READ_AHEAD, self._count)
        found = dict(self._cursor.execute(_SELECT_AHEAD, (index, end)).fetchall())
        for position in range(end - 1, index - 1, -1):
            cache[position] = found.get(position, "")
            cache.move_to_end(position)
        while len(cache) > _SHARED_STRING_CACHE_ENTRIES:
            cache.popitem(last=False)
        return cache[index]

    # The workbook reader looks shared strings up by subscript.
    __getitem__ = get

    def _load(self) -> None:
        if self._loaded:
            return
        self._loaded = True
        if self._info is None:
            return
        self._refuse_too_many_strings(self._info)
        try:
            self._fill(self._info)
        except BaseException:
            self.close()
            raise

    def _open_spool(self) -> Any:
        """The spool the entries past the memory bound go to (made on the first)."""
        self._spool = SqliteSpool("tesra-xlsx-strings-", "shared-strings.sqlite3", _SCHEMA, cache_kib=2048)
        self._connection = self._spool.connection
        self._cursor = self._connection.cursor()
        return self._connection

    def _refuse_too_many_strings(self, info: zipfile.ZipInfo) -> None:
        """Refuse a table of more than ``_MAX_SHARED_STRINGS`` entries before it is parsed.

        A few kilobytes of deflate make millions of empty strings, which cost
        seconds to parse one by one; their start tags are counted in the
        inflated bytes instead, at the speed of inflation. The count is not
        below the parse's (every ``si`` start tag is counted, with or without
        a prefix; text that only looks like one counts too), so a table it
        passes does not reach the limit in the parse, which still counts
        exactly.
        """
        limit = min(info.file_size, _MAX_SHARED_STRINGS_XML_BYTES)
        if limit < _SHORTEST_STRING_BYTES * (_MAX_SHARED_STRINGS + 1):
            # Too short to hold that many (no more is read than its directory
            # record says): a workbook's usual table is inflated only once.
            return
        count = 0
        carried = b""
        with open_member(self._archive, info, "XLSX") as member:
            reader = LimitedMemberReader(member, limit, _LABEL, self._cancellation)
            while True:
                chunk = reader.read(_SCAN_BYTES)
                if not chunk:
                    break
                data = carried + chunk
                # A tag cut at the end of the chunk is counted with the next one.
                cut = data.rfind(b"<", max(0, len(data) - _CARRIED_TAG_BYTES))
                if cut < 0:
                    cut = len(data)
                count += data.count(b"<si", 0, cut)
                if b":si" in data:
                    count += len(_PREFIXED_STRING_TAG.findall(data, 0, cut))
                carried = data[cut:]
                if count > _MAX_SHARED_STRINGS:
                    break
            count += carried.count(b"<si") + len(_PREFIXED_STRING_TAG.findall(carried))
        if count > _MAX_SHARED_STRINGS:
            raise ValueError(f"{_LABEL} has more than {_MAX_SHARED_STRINGS} entries")

    def _fill(self, info: zipfile.ZipInfo) -> None:
        limit = min(info.file_size, _MAX_SHARED_STRINGS_XML_BYTES)
        memory = self._memory
        memory_bytes = 0
        connection: Any = None
        batch: list[tuple[int, str]] = []
        position = 0
        with open_member(self._archive, info, "XLSX") as member:
            reader = LimitedMemberReader(member, limit, _LABEL, self._cancellation)
            # Every element is released as soon as it ends, inside a string
            # too: a string of millions of runs holds one run at a time.
            events = etree.iterparse(
                reader, events=("end",), resolve_entities=False, load_dtd=False,
                no_network=True, huge_tree=False,
            )
            pieces: list[str] = []
            length = 0
            for _, element in events:
                tag = element.tag
                if tag == _T:
                    text = element.text
                    if text and _is_string_text(element):
                        length += len(text)
                        if length > _MAX_CELL_CHARACTERS:
                            _validate_cell_text(text + "".join(pieces), "XLSX shared string")
                        pieces.append(text)
                elif tag == _SI:
                    if position >= _MAX_SHARED_STRINGS:
                        raise ValueError(f"{_LABEL} has more than {_MAX_SHARED_STRINGS} entries")
                    value = "".join(pieces) if pieces else ""
                    if connection is None:
                        memory_bytes += _SLOT_BYTES + (sys.getsizeof(value) if value else 0)
                        if position < _MEMORY_ENTRIES and memory_bytes <= _MEMORY_BYTES:
                            memory.append(value)
                        else:
                            connection = self._open_spool()
                    # An empty string takes no row: a position of the spool
                    # without one holds the empty text.
                    if connection is not None and value:
                        batch.append((position, value))
                        if len(batch) == _INSERT_BATCH_ROWS:
                            connection.executemany(_INSERT, batch)
                            batch = []
                    pieces = []
                    length = 0
                    position += 1
                clear_element(element)
            del events
            if reader.bytes_read != info.file_size:
                raise ValueError(f"{_LABEL} size does not match its directory record")
        if batch:
            connection.executemany(_INSERT, batch)
        if connection is not None:
            connection.commit()
        self._count = position
