"""A workbook's shared-string table, spooled to disk instead of held in memory.

Cells of type "s" hold an index into "xl/sharedStrings.xml", a member that
can run to hundreds of megabytes. ``_SharedStringStore`` parses it once, as a
stream, on the first lookup, into a throw-away SQLite table keyed by
position, and answers lookups from that table through a small
least-recently-used cache. A worksheet that needs no shared string never
pays for the parse. The spool's directory goes when the store closes, on
every path: success, failure, cancellation.
"""

from __future__ import annotations

import zipfile
from collections import OrderedDict
from typing import Any

from lxml import etree

from tesra.io.atomic import raise_if_cancelled
from tesra.io.sqlite_spool import SqliteSpool
from tesra.io.zip_package import LimitedMemberReader, open_member
from tesra.parsers.tmx.xml_utils import clear_element

__all__ = ["SHEET_NS", "SHARED_STRINGS_MEMBER", "_SharedStringStore", "_validate_cell_text"]

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
SHARED_STRINGS_MEMBER = "xl/sharedStrings.xml"

_SHARED_STRING_CACHE_ENTRIES = 256
_MAX_SHARED_STRINGS = 10000000
_MAX_SHARED_STRINGS_XML_BYTES = 536870912
_MAX_CELL_CHARACTERS = 32767
_INSERT_BATCH_ROWS = 1000

_LABEL = "XLSX sharedStrings.xml"
_SI = "{%s}si" % SHEET_NS
_T = "{%s}t" % SHEET_NS
_SCHEMA = ("CREATE TABLE strings (position INTEGER PRIMARY KEY, value TEXT NOT NULL)",)
_INSERT = "INSERT INTO strings(position, value) VALUES (?, ?)"
_SELECT_AHEAD = "SELECT position, value FROM strings WHERE position >= ? AND position < ? ORDER BY position"
_READ_AHEAD = 32


def _validate_cell_text(value: str, label: str) -> None:
    if len(value) > _MAX_CELL_CHARACTERS:
        raise ValueError(f"{label} exceeds Excel's {_MAX_CELL_CHARACTERS}-character limit")


def _inside_string(element: Any) -> bool:
    parent = element.getparent()
    while parent is not None:
        if parent.tag == _SI:
            return True
        parent = parent.getparent()
    return False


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
        self._loaded = False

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
        if spool is not None:
            spool.close()

    def get(self, index: int) -> str:
        if index < 0:
            return ""
        if not self._loaded:
            self._load()
        cache = self._cache
        text = cache.get(index)
        if text is not None:
            cache.move_to_end(index)
            return text
        if self._cursor is None or index >= _MAX_SHARED_STRINGS:
            return ""  # the table holds no position that high
        # Cells mostly name their strings in table order: a miss reads the
        # strings just after it too, in one query, so that the next cells
        # find theirs in the cache.
        rows = self._cursor.execute(_SELECT_AHEAD, (index, index + _READ_AHEAD)).fetchall()
        if not rows or rows[0][0] != index:
            return ""
        for position, value in reversed(rows):
            cache[position] = value
            cache.move_to_end(position)
        while len(cache) > _SHARED_STRING_CACHE_ENTRIES:
            cache.popitem(last=False)
        return rows[0][1]

    # The workbook reader looks shared strings up by subscript.
    __getitem__ = get

    def _load(self) -> None:
        if self._loaded:
            return
        self._loaded = True
        if self._info is None:
            return
        self._spool = SqliteSpool("tesra-xlsx-regen-", "shared-strings.sqlite3", _SCHEMA, cache_kib=2048)
        self._connection = self._spool.connection
        self._cursor = self._connection.cursor()
        try:
            self._fill(self._connection, self._info)
        except BaseException:
            self.close()
            raise

    def _fill(self, connection: Any, info: zipfile.ZipInfo) -> None:
        limit = min(info.file_size, _MAX_SHARED_STRINGS_XML_BYTES)
        insert = connection.executemany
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
                    if text and _inside_string(element):
                        length += len(text)
                        if length > _MAX_CELL_CHARACTERS:
                            _validate_cell_text(text + "".join(pieces), "XLSX shared string")
                        pieces.append(text)
                elif tag == _SI:
                    raise_if_cancelled(self._cancellation)
                    if position >= _MAX_SHARED_STRINGS:
                        raise ValueError(f"{_LABEL} has more than {_MAX_SHARED_STRINGS} entries")
                    batch.append((position, "".join(pieces)))
                    pieces = []
                    length = 0
                    position += 1
                    if len(batch) == _INSERT_BATCH_ROWS:
                        insert(_INSERT, batch)
                        batch = []
                clear_element(element)
            del events
            if reader.bytes_read != info.file_size:
                raise ValueError(f"{_LABEL} size does not match its directory record")
        if batch:
            insert(_INSERT, batch)
        connection.commit()
