"""The tabular model shared by the CSV and XLSX readers, writers and regeneration.

A table is read through one ``ResolvedTabularLayout``, resolved from its
first row and the caller's options; every data row then becomes one unit
(``make_tabular_data``). Writers map units back to rows with
``export_fieldnames`` and ``export_record``.

Two rules here must hold for every component that meets a table, or ids
shift between a read and a rewrite of the same file:

* ``cell_text``: how a spreadsheet cell value becomes text;
* ``iter_data_rows`` and ``unit_id_for_row``: which rows are data rows, how
  they are numbered and which unit id each one gets.
"""

from __future__ import annotations

import bisect
import csv
import functools
import io
import re
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TypeAlias

from tesra._data.cldr_plural_rules import CARDINAL_RULES, ORDINAL_RULES
from tesra.compat import StrEnum
from tesra.core.checks import (
    check_bool,
    check_optional_str,
    check_str,
    expected_type_error,
    shown,
    shown_int,
    type_label,
)
from tesra.core.locale_tags import locale_tag_extends
from tesra.core.records import value_record
from tesra.data.lang_codes import Language
from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from tesra.data.targets import iter_items, target_status, target_text

__all__ = [
    "HeaderMode",
    "ColumnSelectorMode",
    "ExportHeaderStyle",
    "ColumnSelector",
    "TabularImportOptions",
    "TabularExportOptions",
    "ResolvedTabularLayout",
    "Structure",
    "build_import_options",
    "build_export_options",
    "selector_from_user",
    "column_letters",
    "column_reference_to_index",
    "normalize_language_header",
    "parse_base_lang",
    "infer_locales_from_filename",
    "parse_status",
    "resolve_tabular_layout",
    "make_tabular_data",
    "ensure_single_target",
    "iter_items",
    "decode_cell_escapes",
    "encode_cell_escapes",
    "iter_data_rows",
    "iter_table_rows",
    "unit_id_for_row",
    "cell_text",
    "guard_csv_cell",
    "unguard_csv_cell",
    "export_fieldnames",
    "export_record",
    "record_builder",
]


class HeaderMode(StrEnum):
    AUTO = "auto"
    PRESENT = "present"
    ABSENT = "absent"


class ColumnSelectorMode(StrEnum):
    AUTO = "auto"
    NAME = "name"
    INDEX = "index"
    ABSENT = "absent"


class ExportHeaderStyle(StrEnum):
    GENERIC = "generic"
    LOCALE = "locale"


# ---------------------------------------------------------------------------
# Records


def _checked(value: object, kind: object, label: str) -> None:
    """Raise the package's type error unless ``value`` is of ``kind``.

    ``kind`` is a class (enumerations and this module's records exactly,
    ``bool`` exactly, ``int`` without ``bool``, others by ``isinstance``), a
    (class, None) pair for an optional field, or ``Mapping`` for any mapping.
    """
    optional = isinstance(kind, tuple)
    cls = kind[0] if optional else kind
    if value is None and optional:
        return
    if cls is bool:
        ok = type(value) is bool
    elif cls is int:
        ok = isinstance(value, int) and type(value) is not bool
    elif isinstance(cls, type) and (issubclass(cls, StrEnum) or cls.__module__ == __name__):
        ok = type(value) is cls
    else:
        ok = isinstance(value, cls)  # type: ignore[arg-type]
    if not ok:
        raise expected_type_error(label, value)


def _checked_record(cls: type) -> type:
    """A frozen value record whose fields are type-checked on construction."""
    checks = cls.__dict__["_kinds_"]
    del cls._kinds_
    labels = {}
    for name, kind in checks:
        if isinstance(kind, tuple):
            labels[name] = f"{type_label(kind[0])} or None"
        elif kind is Mapping:
            labels[name] = "mapping"
        else:
            labels[name] = type_label(kind)

    def __post_init__(self) -> None:
        for name, kind in checks:
            _checked(getattr(self, name), kind, labels[name])

    cls.__post_init__ = __post_init__
    return value_record(cls)


@_checked_record
class ColumnSelector:
    """One column choice: automatic, by header name, by position or none."""

    mode: ColumnSelectorMode = ColumnSelectorMode.AUTO
    name: str = ""
    index: int = -1

    _kinds_ = (("mode", ColumnSelectorMode), ("name", str), ("index", int))

    @classmethod
    def auto(cls) -> ColumnSelector:
        return cls()

    @classmethod
    def name_selector(cls, name: str) -> ColumnSelector:
        return cls(ColumnSelectorMode.NAME, name, -1)

    @classmethod
    def index_selector(cls, index: int) -> ColumnSelector:
        return cls(ColumnSelectorMode.INDEX, "", index)

    @classmethod
    def absent(cls) -> ColumnSelector:
        return cls(ColumnSelectorMode.ABSENT, "", -1)


import dataclasses as _dc  # noqa: E402  (field factories of the records below)


@_checked_record
class TabularImportOptions:
    """How a table is read."""

    header_mode: HeaderMode = HeaderMode.AUTO
    include_header_as_data: bool = False
    source_column: ColumnSelector = _dc.field(default_factory=ColumnSelector)
    target_columns: Mapping = _dc.field(default_factory=dict)
    id_column: ColumnSelector = _dc.field(default_factory=ColumnSelector)
    status_column: ColumnSelector = _dc.field(default_factory=ColumnSelector)
    comment_column: ColumnSelector = _dc.field(default_factory=ColumnSelector)
    sheet_name: str = ""
    sheet_index: int = 0
    preserve_extra_columns: bool = True
    strict_language_headers: bool = True

    _kinds_ = (
        ("header_mode", HeaderMode), ("include_header_as_data", bool),
        ("source_column", ColumnSelector), ("target_columns", Mapping),
        ("id_column", ColumnSelector), ("status_column", ColumnSelector),
        ("comment_column", ColumnSelector), ("sheet_name", str), ("sheet_index", int),
        ("preserve_extra_columns", bool), ("strict_language_headers", bool),
    )


@_checked_record
class TabularExportOptions:
    """How a table is written."""

    header_style: ExportHeaderStyle = ExportHeaderStyle.GENERIC
    write_header: bool = True
    source_column_name: str = ""
    target_column_name: str = ""
    include_id: bool = True
    include_status: bool = True
    include_comment: bool = True
    include_target: bool = True
    column_order: tuple = ()

    _kinds_ = (
        ("header_style", ExportHeaderStyle), ("write_header", bool),
        ("source_column_name", str), ("target_column_name", str), ("include_id", bool),
        ("include_status", bool), ("include_comment", bool), ("include_target", bool),
        ("column_order", tuple),
    )


@_checked_record
class ResolvedTabularLayout:
    """Where each role of one table lies; positions are zero-based, -1 = none."""

    has_header: bool
    include_header_as_data: bool
    source_column: int
    target_columns: Mapping
    id_column: int
    status_column: int
    comment_column: int
    extra_columns: Mapping
    source_locale: str
    target_locale: str | None
    target_locales: tuple
    source_language: str | None
    target_language: str | None
    target_languages: tuple

    _kinds_ = (
        ("has_header", bool), ("include_header_as_data", bool), ("source_column", int),
        ("target_columns", Mapping), ("id_column", int), ("status_column", int),
        ("comment_column", int), ("extra_columns", Mapping), ("source_locale", str),
        ("target_locale", (str, None)), ("target_locales", tuple),
        ("source_language", (str, None)), ("target_language", (str, None)),
        ("target_languages", tuple),
    )


Structure: TypeAlias = BaseStructure | StreamingStructure
_STRUCTURE_LABEL = (
    "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"
)

_METADATA_ALIASES: dict[str, str] = {word: word for word in ("id", "source", "target", "status", "comment")}
_LANGUAGE_HEADER_RE = re.compile(r"^[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{2,8})*$")
_COLUMN_LETTER_RE = re.compile(r"^[A-Za-z]+$")
# The languages a header may name: the language table's codes and every
# language the plural rules know (three-letter codes such as "dsb", "ast" and
# "kab" among them, and codes such as "in" and "yi"), so that a column the
# writers head with a locale reads back.
_TABLE_LANGUAGE_CODES: frozenset[str] = frozenset(member.name.rstrip("_").lower() for member in Language)
_LANGUAGE_CODES: frozenset[str] = _TABLE_LANGUAGE_CODES | frozenset(
    key.split("-", 1)[0] for key in (*CARDINAL_RULES, *ORDINAL_RULES)
)
_STATUS_BY_VALUE: dict[str, TranslationStatus] = {member.value: member for member in TranslationStatus}


# ---------------------------------------------------------------------------
# Small checks


def _integer(value: object) -> int:
    if isinstance(value, int) and type(value) is not bool:
        return value
    raise expected_type_error("int", value)


def _layout_arg(value: object) -> ResolvedTabularLayout:
    if type(value) is ResolvedTabularLayout:
        return value  # type: ignore[return-value]
    raise expected_type_error(type_label(ResolvedTabularLayout), value)


def _structure(value: object) -> Structure:
    if type(value) is BaseStructure or type(value) is StreamingStructure:
        return value  # type: ignore[return-value]
    raise expected_type_error(_STRUCTURE_LABEL, value)


def _export_options(value: object) -> TabularExportOptions:
    if type(value) is TabularExportOptions:
        return value  # type: ignore[return-value]
    raise expected_type_error(type_label(TabularExportOptions), value)


# ---------------------------------------------------------------------------
# Column selectors and option builders


def _looks_like_column_reference(value: str) -> bool:
    text = check_str(value).strip()
    if not _COLUMN_LETTER_RE.fullmatch(text) or not text.isascii():
        return False
    if len(text) == 1:
        return True
    if len(text) > 3:
        return False
    return text.isupper()


def column_reference_to_index(value: str) -> int:
    """The zero-based column of spreadsheet letters: A is 0, AA is 26."""
    text = check_str(value).strip().upper()
    if not _looks_like_column_reference(text):
        raise ValueError(
            f"Column reference {shown(value)} must use spreadsheet letters such as A or AB"
        )
    result = 0
    for letter in text:
        result = result * 26 + (ord(letter) - ord("A") + 1)
    return result - 1


def column_letters(index: int) -> str:
    """The spreadsheet letters of a zero-based column: 0 is A, 26 is AA."""
    letters = ""
    number = index + 1
    while number > 0:
        number, remainder = divmod(number - 1, 26)
        letters = chr(65 + remainder) + letters
    return letters


_ABSENT_WORDS = frozenset({"absent", "false", "none", "off"})


def selector_from_user(value: str, *, allow_absent: bool = True) -> ColumnSelector:
    """A selector from a caller's text: auto, an absent word, letters or a name."""
    text = check_str(value).strip()
    check_bool(allow_absent)
    lowered = text.lower()
    if not text or lowered == "auto":
        return ColumnSelector.auto()
    if allow_absent and lowered in _ABSENT_WORDS:
        return ColumnSelector.absent()
    if _looks_like_column_reference(text):
        return ColumnSelector.index_selector(column_reference_to_index(text))
    return ColumnSelector.name_selector(text)


def _target_selectors_from_user(
    target_column: str, target_columns: Mapping[str, str] | None
) -> dict[str, ColumnSelector]:
    check_str(target_column)
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise expected_type_error("mapping or None", target_columns)
    if target_columns:
        selectors: dict[str, ColumnSelector] = {}
        for key, value in target_columns.items():
            check_str(key)
            check_str(value)
            if _looks_like_column_reference(key):
                selectors[value] = selector_from_user(key, allow_absent=False)
            else:
                selectors[key] = selector_from_user(value, allow_absent=False)
        return selectors
    if target_column.strip().lower() == "auto":
        return {}
    return {"": selector_from_user(target_column, allow_absent=False)}


def build_import_options(
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
) -> TabularImportOptions:
    """Import options from the keyword texts of the public read functions."""
    mode = HeaderMode(check_str(header_mode))
    source = selector_from_user(source_column, allow_absent=False)
    targets = _target_selectors_from_user(target_column, target_columns)
    id_selector = selector_from_user(id_column)
    status_selector = selector_from_user(status_column)
    comment_selector = selector_from_user(comment_column)
    return TabularImportOptions(
        mode, include_header_as_data, source, targets, id_selector, status_selector,
        comment_selector, sheet_name, sheet_index, preserve_extra_columns,
        strict_language_headers,
    )


def build_export_options(
    *,
    header_style: str = "generic",
    write_header: bool = True,
    source_column_name: str = "",
    target_column_name: str = "",
    include_id: bool = True,
    include_status: bool = True,
    include_comment: bool = True,
    include_target: bool = True,
    column_order: Iterable[str] = (),
) -> TabularExportOptions:
    """Export options from the keyword values of the writers."""
    style = ExportHeaderStyle(check_str(header_style))
    return TabularExportOptions(
        style, write_header, source_column_name, target_column_name, include_id,
        include_status, include_comment, include_target, tuple(column_order),
    )


# ---------------------------------------------------------------------------
# Language headers, file-name locales, status words


def normalize_language_header(value: str) -> str:
    """The canonical locale a header names (en_us gives en-US), or ""."""
    text = check_str(value).strip().lstrip("\ufeff")
    if not _LANGUAGE_HEADER_RE.fullmatch(text):
        return ""
    parts = text.replace("_", "-").split("-")
    language = parts[0].lower()
    if language not in _LANGUAGE_CODES:
        return ""
    out = [language]
    for part in parts[1:]:
        if len(part) == 4 and part.isalpha():
            out.append(part[0].upper() + part[1:].lower())
        elif len(part) == 2 and part.isalpha():
            out.append(part.upper())
        elif len(part) == 3 and part.isdigit():
            out.append(part)
        else:
            out.append(part.lower())
    return "-".join(out)


def parse_base_lang(locale: str) -> str:
    """The lower-case language part of a locale (EN_us gives en)."""
    return check_str(locale).replace("_", "-").split("-", 1)[0].lower()


def _filename_locale_pair(source: str, target: str) -> tuple[str, str | None]:
    source_locale = normalize_language_header(source)
    target_locale = normalize_language_header(check_str(target))
    if source_locale and target_locale:
        return source_locale, target_locale
    return "", None


def infer_locales_from_filename(filepath: str) -> tuple[str, str | None]:
    """The (source, target) locales a file name such as en-fr.csv names."""
    name = check_str(filepath).rsplit("/", 1)[-1]
    stem = name.rsplit(".", 1)[0] if "." in name else name
    for separator in ("-", "_"):
        if separator in stem:
            parts = stem.split(separator)
            if len(parts) == 2:
                return _filename_locale_pair(parts[0], parts[1])
            if len(parts) == 4:
                return _filename_locale_pair(
                    separator.join(parts[:2]), separator.join(parts[2:])
                )
    return "", None


def _parse_status_cached(value: str) -> TranslationStatus:
    text = check_str(value).strip().lower()
    if not text:
        return TranslationStatus.UNKNOWN
    return _STATUS_BY_VALUE.get(text, TranslationStatus.UNKNOWN)


# Status words repeat on every row: one classification per distinct cell text.
_parse_status_cached = functools.lru_cache(maxsize=64)(_parse_status_cached)


def parse_status(value: str) -> TranslationStatus:
    """The status a table cell names; anything unrecognised is UNKNOWN."""
    if value == "" and type(value) is str:
        return TranslationStatus.UNKNOWN
    return _parse_status_cached(check_str(value))


# ---------------------------------------------------------------------------
# Cell text and data rows: one rule for every reader and rewriter of tables


# A spreadsheet cell's text carries the characters XML cannot hold as
# "_xHHHH_" escapes, and a literal "_xHHHH_" as "_x005F_xHHHH_"; readers
# decode them as spreadsheet programs do, writers of cell text encode them.
_CELL_ESCAPE_RE = re.compile(r"_x([0-9A-Fa-f]{4})_")
_CELL_ESCAPED_UNDERSCORE_RE = re.compile(r"_(?=x[0-9A-Fa-f]{4}_)")
_SURROGATE_RE = re.compile("[\ud800-\udfff]")
_SURROGATE_PAIR_RE = re.compile("[\ud800-\udbff][\udc00-\udfff]")


def decode_cell_escapes(text: str) -> str:
    """The text of a spreadsheet cell as written in the file, its escapes decoded.

    An escape stands for a UTF-16 code unit, as in the programs that write
    them: the two halves of a surrogate pair, escaped one after the other,
    make one character; a half without its other half is no character and
    raises ``ValueError``.
    """
    if "_x" not in text:
        return text
    decoded = _CELL_ESCAPE_RE.sub(lambda found: chr(int(found.group(1), 16)), text)
    if _SURROGATE_RE.search(decoded) is None:
        return decoded
    joined = _SURROGATE_PAIR_RE.sub(
        lambda pair: pair.group(0).encode("utf-16-le", "surrogatepass").decode("utf-16-le"), decoded
    )
    lone = _SURROGATE_RE.search(joined)
    if lone is not None:
        raise ValueError(
            f"holds the escape _x{ord(lone.group(0)):04X}_, half of a UTF-16 surrogate pair, "
            "which stands for no character"
        )
    return joined


def encode_cell_escapes(text: str) -> str:
    """``text`` as a spreadsheet cell's text in the file: every underscore that
    would start an escape is itself escaped, overlapping ones too. (Characters
    XML cannot hold are refused before a cell is written.)"""
    if "_x" not in text:
        return text
    return _CELL_ESCAPED_UNDERSCORE_RE.sub("_x005F_", text)


def cell_text(value: object) -> str:
    """The text of a spreadsheet cell value: "" for an empty cell, else ``str``.

    No number format is applied; a date with a time keeps its space, as
    ``str`` of the value gives it.
    """
    if value is None:
        return ""
    if type(value) is str:
        return value  # type: ignore[return-value]
    return str(value)


def _cell(row: Sequence[str], index: int) -> str:
    """The cell at ``index``; "" for a negative position or one past the row."""
    if 0 <= index < len(row):
        value = row[index]
        if type(value) is str or isinstance(value, str):
            return value
        raise expected_type_error("str", value)
    return ""


def iter_data_rows(
    first: list, rest: Iterable[list], layout: ResolvedTabularLayout
) -> Iterator[tuple[int, list]]:
    """The data rows of a table with their zero-based indexes.

    ``first`` is the row the layout was resolved from and ``rest`` the rows
    after it. The first row is data unless it is a header that is not also
    data; data rows are numbered from 0 whether or not a header preceded.
    Closing this iterator closes ``rest``.
    """
    rows = rest if layout.has_header and not layout.include_header_as_data else _prepend(first, rest)
    return enumerate(rows)


def iter_table_rows(
    first: list, rest: Iterable, layout: ResolvedTabularLayout, *,
    skip_rows_without_text: bool = False, text_of: Callable[[object], list] | None = None,
) -> Iterator[tuple[int | None, object, list]]:
    """Every row of a table, from its first, as (data-row index or None, row, cell texts).

    The index is the one ``unit_id_for_row`` names the row's unit with; it is
    None for a row that gives no unit: a header that is not also data, and,
    with ``skip_rows_without_text``, a row without any text (which keeps its
    index all the same, so the ids after a gap do not move). ``text_of``
    gives the cell texts of a row when the rows are not their texts
    themselves (a rewriter that keeps the cells as written). Readers and
    rewriters of tables all number rows through here.
    """
    if text_of is None:
        text_of = _same_row
    header = layout.has_header and not layout.include_header_as_data
    index = 0
    for position, row in enumerate(_prepended(first, rest)):
        text = text_of(row)
        if position == 0 and header:
            yield None, row, text
            continue
        current = index
        index += 1
        if skip_rows_without_text and not any(text):
            yield None, row, text
        else:
            yield current, row, text


def _same_row(row: object) -> list:
    return row  # type: ignore[return-value]


def _prepend(first: list, rows: Iterable[list]) -> Iterator[list]:
    if type(first) is not list:
        raise expected_type_error("list", first)
    return _prepended(first, rows)


def _prepended(first: list, rows: Iterable[list]) -> Iterator[list]:
    yield first
    yield from rows


def unit_id_for_row(row: Sequence[str], layout: ResolvedTabularLayout, format_label: str, row_index: int) -> str:
    """The unit id of a data row: its id cell, else "<format>:<index>"."""
    unit_id = _cell(row, layout.id_column)
    if unit_id == "":
        return f"{format_label}:{row_index}"
    return unit_id


# ---------------------------------------------------------------------------
# Formula guard of CSV cells
#
# A spreadsheet opening a CSV file runs a cell that begins with "=", "+",
# "-", "@", a tab or a carriage return as a formula. The CSV writer guards
# such a cell with a leading apostrophe (which spreadsheets show as "text
# follows"), and the CSV reader takes that apostrophe off again. To keep the
# two exact inverses, a text that already begins with apostrophes followed by
# one of those characters is guarded too: the rule is "one apostrophe more
# before any run of apostrophes that ends in a formula character". A text
# that begins with an apostrophe followed by anything else ("'Tis") is
# written and read unchanged.

_FORMULA_START = frozenset("=+-@\t\r")
_GUARD_NEEDED_RE = re.compile(r"'*[=+\-@\t\r]")
_GUARDED_RE = re.compile(r"'+[=+\-@\t\r]")


def guard_csv_cell(text: str) -> str:
    """``text`` as a CSV cell that no spreadsheet runs as a formula."""
    if text and (text[0] in _FORMULA_START or (text[0] == "'" and _GUARD_NEEDED_RE.match(text))):
        return "'" + text
    return text


def unguard_csv_cell(cell: str) -> str:
    """The text of a CSV cell, with the guard ``guard_csv_cell`` added taken off."""
    if cell[:1] == "'" and _GUARDED_RE.match(cell):
        return cell[1:]
    return cell


class CsvRecordWriter:
    """CSV records ended by ``line_end``, minimal quoting, and every field
    that holds a carriage return or a line feed quoted.

    The csv module quotes only the characters of its own record end, so with
    LF records a bare CR would go out unquoted and start a new record for
    every reader that ends records at CR (whose first cell may then be a
    formula). The records are formatted with CR LF, which quotes both, and
    written with ``line_end``.
    """

    __slots__ = ("_stream", "_line_end", "_buffer", "_writer")

    def __init__(self, stream: io.TextIOBase, line_end: str = "\r\n") -> None:
        self._stream = stream
        self._line_end = line_end
        self._buffer = io.StringIO() if line_end != "\r\n" else None
        self._writer = csv.writer(stream if self._buffer is None else self._buffer, lineterminator="\r\n")

    def writerow(self, row: Iterable[str]) -> None:
        buffer = self._buffer
        if buffer is None:
            self._writer.writerow(row)
            return
        buffer.seek(0)
        buffer.truncate()
        self._writer.writerow(row)
        self._stream.write(buffer.getvalue()[:-2] + self._line_end)


# ---------------------------------------------------------------------------
# Layout resolution


def _normalize_header_cells(raw_header_cells: Sequence[str]) -> list[str]:
    cells = [check_str(cell).strip() for cell in raw_header_cells]
    if cells:
        cells[0] = cells[0].lstrip("\ufeff")
    return cells


def _metadata_columns(header_cells: Sequence[str]) -> dict[str, int]:
    columns: dict[str, int] = {}
    for position, cell in enumerate(header_cells):
        role = _METADATA_ALIASES.get(check_str(cell).strip().lower())
        if role is not None and role not in columns:
            columns[role] = position
    return columns


def _header_key(text: str) -> str:
    return text.strip().replace("_", "-").lower()


# The writers head the column of each of several target locales
# "target_<locale>" (the default header style): such a column is that
# locale's target and never the source. Matched on the header key, whose
# separators read as "-".
_TARGET_PREFIX = "target-"


def _header_locale(cell: str, key: str, named: Mapping[str, str]) -> str:
    return normalize_language_header(cell) or named.get(key, "")


def _language_columns(
    header_cells: Sequence[str], metadata_columns: Mapping[str, int], options: TabularImportOptions,
    named_locales: Iterable[str | None] = (),
) -> tuple[dict[str, int], frozenset[int]]:
    """The language columns of a header, and the positions among them that
    are target columns by name ("target_de"). A header that spells a locale
    the caller named is that locale's column even where the language table
    does not know it ("szl", "sr@latin"): the writers head columns with any
    locale. A bare code the caller did not name that is three letters long
    or not of the language table is a word as often as a language ("sms",
    "sat", "div", "in"): it is a language column only in a header of role
    words and languages alone, as the writers write it, and there after
    another language column or beside a role word."""
    taken = set(metadata_columns.values())
    named = {_header_key(locale): locale for locale in named_locales if locale}
    found: list[tuple[int, str, bool]] = []
    targets_by_name: set[int] = set()
    writers_header = True
    for position, cell in enumerate(header_cells):
        if position in taken:
            continue
        key = _header_key(cell)
        if key.startswith(_TARGET_PREFIX):
            prefix = len(_TARGET_PREFIX)
            locale = _header_locale(cell.strip()[prefix:], key[prefix:], named)
            if locale:
                found.append((position, locale, False))
                targets_by_name.add(position)
                continue
        locale = _header_locale(cell, key, named)
        if locale:
            word_too = key not in named and "-" not in key and (len(key) == 3 or key not in _TABLE_LANGUAGE_CODES)
            found.append((position, locale, word_too))
        elif key:
            writers_header = False
    columns: dict[str, int] = {}
    for position, locale, word_too in found:
        if word_too and not (writers_header and (metadata_columns or columns)):
            continue
        if locale in columns and options.strict_language_headers:
            raise ValueError(f"Duplicate language header {shown(locale)} is ambiguous")
        columns[locale] = position
    return columns, frozenset(targets_by_name)


def _has_header(
    header_mode: HeaderMode, metadata_columns: Mapping[str, int], language_columns: Mapping[str, int]
) -> bool:
    if header_mode is HeaderMode.PRESENT:
        return True
    if header_mode is HeaderMode.ABSENT:
        return False
    return bool(metadata_columns) or bool(language_columns)


def _role_word(role: str) -> str:
    return role[:1].upper() + role[1:]


def _resolve_selector(
    selector: ColumnSelector, has_header: bool, header_cells: Sequence[str], width: int,
    role: str, format_label: str,
) -> int:
    mode = selector.mode
    if mode is ColumnSelectorMode.INDEX:
        index = selector.index
        if 0 <= index < width:
            return index
        raise ValueError(
            f"{_role_word(role)} column index {shown_int(index)} is outside the {format_label} row width"
        )
    if mode is ColumnSelectorMode.NAME:
        if not has_header:
            raise ValueError(
                f"{_role_word(role)} column selector {shown(selector.name)} requires a header row"
            )
        wanted = selector.name.strip().lower()
        for position, cell in enumerate(header_cells):
            if cell.strip().lower() == wanted:
                return position
        raise ValueError(
            f"{_role_word(role)} column selector {shown(selector.name)} does not resolve"
        )
    return -1


def _resolve_optional_column(
    selector: ColumnSelector, role: str, has_header: bool, header_cells: Sequence[str],
    metadata_columns: Mapping[str, int], width: int, format_label: str,
) -> int:
    if selector.mode is ColumnSelectorMode.AUTO:
        if not has_header:
            return -1
        return metadata_columns.get(role, -1)
    return _resolve_selector(selector, has_header, header_cells, width, role, format_label)


def _canonical_locale(locale: str) -> str:
    return normalize_language_header(locale) or locale


def _match_locale(locale: str, language_columns: Mapping[str, int]) -> int:
    if not locale:
        return -1
    canonical = _canonical_locale(locale)
    if canonical in language_columns:
        return language_columns[canonical]
    # Else the one column whose locale extends it (zh-Hant-TW for zh-Hant),
    # else the one of its language; two or more are no match.
    extending = [column for key, column in language_columns.items() if locale_tag_extends(key, canonical)]
    if len(extending) == 1:
        return extending[0]
    base = parse_base_lang(locale)
    matches = [column for key, column in language_columns.items() if parse_base_lang(key) == base]
    return matches[0] if len(matches) == 1 else -1


def _resolve_source_column(
    selector: ColumnSelector, has_header: bool, header_cells: Sequence[str],
    metadata_columns: Mapping[str, int], language_columns: Mapping[str, int],
    source_locale: str, width: int, format_label: str,
) -> int:
    column = _resolve_selector(selector, has_header, header_cells, width, "source", format_label)
    if column >= 0:
        return column
    if not has_header:
        return 0
    column = _match_locale(source_locale, language_columns)
    if column >= 0:
        return column
    if "source" in metadata_columns:
        return metadata_columns["source"]
    if language_columns:
        return next(iter(language_columns.values()))
    taken = set(metadata_columns.values())
    for position in range(width):
        if position not in taken:
            return position
    return 0


def _resolve_target_columns(
    selectors: Mapping[str, ColumnSelector], has_header: bool, header_cells: Sequence[str],
    metadata_columns: Mapping[str, int], language_columns: Mapping[str, int],
    source_column: int, target_locale: str | None, width: int, format_label: str,
) -> dict[str, int]:
    if selectors:
        targets: dict[str, int] = {}
        for locale, selector in selectors.items():
            effective = target_locale if locale == "" and target_locale is not None else locale
            key = normalize_language_header(effective) or effective
            column = _resolve_selector(selector, has_header, header_cells, width, "target", format_label)
            if column < 0:
                raise ValueError(f"Target column selector for {shown(effective)} does not resolve")
            targets[key] = column
        return targets
    if not has_header:
        return {}
    if target_locale is None:
        if "target" in metadata_columns:
            return {"": metadata_columns["target"]}
        return {
            locale: column for locale, column in language_columns.items() if column != source_column
        }
    column = _match_locale(target_locale, language_columns)
    if column >= 0:
        return {_canonical_locale(target_locale): column}
    if "target" in metadata_columns:
        return {_canonical_locale(target_locale): metadata_columns["target"]}
    return {}


def _resolve_source_locale(
    source_locale: str, source_column: int, language_columns: Mapping[str, int]
) -> str:
    for locale, column in language_columns.items():
        if column == source_column:
            return locale
    if source_locale:
        return _canonical_locale(source_locale)
    return ""


def _resolve_target_locale(target_locale: str | None, targets: Mapping[str, int]) -> str | None:
    if target_locale is not None:
        return _canonical_locale(target_locale)
    if len(targets) == 1:
        key = next(iter(targets))
        return key or None
    return None


def _resolve_target_locales(target_locale: str | None, targets: Mapping[str, int]) -> tuple[str, ...]:
    if target_locale is not None:
        return (_canonical_locale(target_locale),)
    return tuple(key for key in targets if key)


def _extra_columns(
    header_cells: Sequence[str], width: int, used_columns: set[int], preserve: bool
) -> dict[str, int]:
    if not preserve:
        return {}
    extras: dict[str, int] = {}
    for position in range(width):
        if position in used_columns:
            continue
        name = header_cells[position] if position < len(header_cells) else ""
        extras[name or f"column_{position}"] = position
    return extras


def resolve_tabular_layout(
    raw_header_cells: Sequence[str],
    row_width: int,
    options: TabularImportOptions,
    source_locale: str,
    target_locale: str | None,
    format_label: str,
) -> ResolvedTabularLayout:
    """The layout of a table from its first row, the options and the locales."""
    _integer(row_width)
    if type(options) is not TabularImportOptions:
        raise expected_type_error(type_label(TabularImportOptions), options)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_str(format_label)
    header_cells = _normalize_header_cells(raw_header_cells)
    metadata = _metadata_columns(header_cells)
    languages, targets_by_name = _language_columns(
        header_cells, metadata, options, (source_locale, target_locale)
    )
    source_languages = {
        locale: column for locale, column in languages.items() if column not in targets_by_name
    } if targets_by_name else languages
    has_header = _has_header(options.header_mode, metadata, languages)
    if options.header_mode is HeaderMode.PRESENT and len(raw_header_cells) == 0:
        raise ValueError(f"{format_label.upper()} header row is required but file is empty")
    width = max(row_width, len(header_cells), 1)
    source = _resolve_source_column(
        options.source_column, has_header, header_cells, metadata, source_languages, source_locale,
        width, format_label,
    )
    targets = _resolve_target_columns(
        options.target_columns, has_header, header_cells, metadata, languages, source,
        target_locale, width, format_label,
    )
    resolved_source = _resolve_source_locale(source_locale, source, source_languages)
    resolved_target = _resolve_target_locale(target_locale, targets)
    resolved_targets = _resolve_target_locales(target_locale, targets)
    optional = [
        _resolve_optional_column(
            selector, role, has_header, header_cells, metadata, width, format_label
        )
        for selector, role in (
            (options.id_column, "id"),
            (options.status_column, "status"),
            (options.comment_column, "comment"),
        )
    ]
    used = {source, *optional, *targets.values()}
    extras = _extra_columns(
        header_cells, width, used, has_header and options.preserve_extra_columns
    )
    return ResolvedTabularLayout(
        has_header,
        options.include_header_as_data,
        source,
        targets,
        optional[0],
        optional[1],
        optional[2],
        extras,
        resolved_source,
        resolved_target,
        resolved_targets,
        parse_base_lang(resolved_source) if resolved_source else None,
        parse_base_lang(resolved_target) if resolved_target else None,
        tuple(parse_base_lang(locale) for locale in resolved_targets),
    )


def unread_target_columns(
    raw_header_cells: Sequence[str], layout: ResolvedTabularLayout, options: TabularImportOptions,
    target_locale: str | None,
) -> list[str]:
    """The header cells named as target columns ("target_…") that give no
    translation though the caller left them to the reader: with a target
    locale, all of them when none is read; without, those whose name after
    the prefix is no locale."""
    _layout_arg(layout)
    if not layout.has_header or options.target_columns:
        return []
    read = set(layout.target_columns.values())
    if target_locale is not None and read:
        return []
    prefix = len(_TARGET_PREFIX)
    return [
        cell for position, cell in enumerate(_normalize_header_cells(raw_header_cells))
        if position not in read and _header_key(cell).startswith(_TARGET_PREFIX)
        and (target_locale is not None or not normalize_language_header(cell[prefix:]))
    ]


# ---------------------------------------------------------------------------
# Rows to units


def ensure_single_target(layout: ResolvedTabularLayout, requested_target: str | None) -> str | None:
    """The target locale units are built with: one locale, or None for many.

    A table whose only target column is a bare "target" header (no locale
    known) is single-target too, under the empty locale, so its
    translations reach the units.
    """
    _layout_arg(layout)
    check_optional_str(requested_target)
    if layout.target_locale is None and len(layout.target_columns) == 1 and "" in layout.target_columns:
        return ""
    return layout.target_locale


def make_tabular_data(
    row: Sequence[str], row_index: int, layout: ResolvedTabularLayout, format_label: str,
    target_locale: str | None,
) -> tuple[str, Data]:
    """The (unit id, unit) of one data row."""
    _integer(row_index)
    _layout_arg(layout)
    check_str(format_label)
    check_optional_str(target_locale)
    unit_id = unit_id_for_row(row, layout, format_label, row_index)
    status_cell = _cell(row, layout.status_column)
    status = parse_status(status_cell) if status_cell else TranslationStatus.UNKNOWN
    target: str | None = None
    targets: dict[str, TargetData] = {}
    if target_locale is None:
        for locale, column in layout.target_columns.items():
            if locale == "":
                continue
            text = _cell(row, column)
            targets[locale] = TargetData(text=text or None, status=status)
    else:
        column = layout.target_columns.get(target_locale, -1)
        target = _cell(row, column) or None
    comment = _cell(row, layout.comment_column).strip()
    comments = [Comment(context=comment)] if comment else []
    extensions: dict[str, str] = {}
    for name, column in _extras_within(layout.extra_columns, len(row)):
        value = _cell(row, column)
        if value:
            extensions[name] = value
    source = _cell(row, layout.source_column)
    return unit_id, Data(
        source=source, target=target, targets=targets, status=status, comments=comments,
        extensions=extensions,
    )


# The extra columns of the few layouts in use, ordered by column, so that a
# short row under a very wide header costs its own length, not the header's.
_EXTRAS_CACHE: dict[int, tuple[Mapping, list[int], list[tuple[str, int]], bool]] = {}
_EXTRAS_CACHE_SIZE = 8


def _extras_within(extras: Mapping[str, int], width: int) -> list[tuple[str, int]] | Iterable:
    """The (name, column) extra columns that lie within a row of ``width`` cells."""
    if len(extras) <= width:
        return extras.items()
    cached = _EXTRAS_CACHE.get(id(extras))
    if cached is None or cached[0] is not extras:
        pairs = list(extras.items())
        ascending = all(pairs[n][1] < pairs[n + 1][1] for n in range(len(pairs) - 1))
        by_column = sorted(pairs, key=lambda pair: pair[1])
        cached = (extras, [column for _, column in by_column], by_column, ascending)
        if len(_EXTRAS_CACHE) >= _EXTRAS_CACHE_SIZE:
            _EXTRAS_CACHE.pop(next(iter(_EXTRAS_CACHE)))
        _EXTRAS_CACHE[id(extras)] = cached
    _, columns, by_column, ascending = cached
    within = by_column[: bisect.bisect_left(columns, max(width, 0))]
    if ascending:
        return within
    order = {name: position for position, name in enumerate(extras)}
    return sorted(within, key=lambda pair: order[pair[0]])


# ---------------------------------------------------------------------------
# Units to rows

# Column names a locale must never take: they name the row's own fields.
_RESERVED_COLUMN_NAMES = frozenset({"id", "source", "target", "status", "comment"})


def _locale_column_name(locale: str | None) -> str:
    """A locale as a column name, or "" when it cannot stand as one."""
    if not locale or locale.strip().lower() in _RESERVED_COLUMN_NAMES:
        return ""
    return locale


def _document_has_target(document: Structure) -> bool:
    _structure(document)
    return document.target_locale is not None or bool(document.target_locales)


def _document_target_locales(document: Structure) -> tuple[str, ...]:
    _structure(document)
    if document.target_locales:
        return tuple(document.target_locales)
    if document.target_locale is not None:
        return (document.target_locale,)
    return ()


def _source_export_name(document: Structure, options: TabularExportOptions) -> str:
    _structure(document)
    if options.source_column_name:
        return options.source_column_name
    if options.header_style is ExportHeaderStyle.LOCALE:
        name = _locale_column_name(document.source_locale)
        if name:
            return name
    return "source"


def _target_export_name(document: Structure, options: TabularExportOptions) -> str:
    _structure(document)
    if options.target_column_name:
        return options.target_column_name
    if options.header_style is ExportHeaderStyle.LOCALE:
        name = _locale_column_name(document.target_locale)
        if name:
            return name
    return "target"


def _target_export_name_for_locale(
    document: Structure, options: TabularExportOptions, locale: str
) -> str:
    check_str(locale)
    if len(_document_target_locales(document)) == 1:
        return _target_export_name(document, options)
    if options.header_style is ExportHeaderStyle.LOCALE:
        name = _locale_column_name(locale)
        if name:
            return name
    return f"target_{locale}"


def _target_export_names(document: Structure, options: TabularExportOptions) -> list[str]:
    locales = _document_target_locales(document)
    if len(locales) > 1 and not options.target_column_name:
        return [_target_export_name_for_locale(document, options, locale) for locale in locales]
    return [_target_export_name(document, options)]


def export_fieldnames(document: Structure, options: TabularExportOptions) -> list[str]:
    """The column names of a table written from ``document``, in order."""
    _structure(document)
    _export_options(options)
    if options.column_order:
        return list(options.column_order)
    names: list[str] = []
    if options.include_id:
        names.append("id")
    names.append(_source_export_name(document, options))
    if options.include_target and _document_has_target(document):
        names.extend(_target_export_names(document, options))
    if options.include_status:
        names.append("status")
    if options.include_comment:
        names.append("comment")
    return names


def _first_non_unknown_status(unit: Data) -> TranslationStatus:
    for locale in unit.targets:
        status = target_status(unit, locale)
        if status is not TranslationStatus.UNKNOWN:
            return status
    return TranslationStatus.UNKNOWN


def export_record(
    document: Structure, unit_id: str, unit: Data, fieldnames: Iterable[str],
    options: TabularExportOptions,
) -> dict[str, str]:
    """One row of ``unit``: column name -> cell text, keys exactly ``fieldnames``.

    Each target locale's text also stands under the bare locale name, for a
    ``column_order`` that names it, but never over the unit's own fields: a
    locale spelled like a role word ("id" is Indonesian) does not replace
    the id, source, status or comment cells.
    """
    return record_builder(document, fieldnames, options)(unit_id, unit)


def record_builder(
    document: Structure, fieldnames: Iterable[str], options: TabularExportOptions
) -> Callable[[str, Data], dict[str, str]]:
    """``export_record`` for one document, with the column names worked out once.

    The writers call the result once per unit.
    """
    _structure(document)
    _export_options(options)
    names = [check_str(name) for name in fieldnames]
    source_name = _source_export_name(document, options)
    target_name = _target_export_name(document, options)
    protected = {"id", "source", "status", "comment", source_name}
    locales = _document_target_locales(document)
    legacy_locale = document.target_locale if len(locales) > 1 else None
    per_locale = [
        (
            locale,
            _target_export_name_for_locale(document, options, locale),
            locale not in protected and locale.strip().lower() not in _RESERVED_COLUMN_NAMES,
        )
        for locale in locales
    ]
    status_from_targets = document.target_locale is None
    unknown = TranslationStatus.UNKNOWN

    def build(unit_id: str, unit: Data) -> dict[str, str]:
        check_str(unit_id)
        if type(unit) is not Data:
            raise expected_type_error("tesra.data.structure.Data", unit)
        source = unit.source
        legacy = unit.target or ""
        status = unit.status
        comment = "; ".join(
            context for context in map(_comment_context, unit.comments) if context
        )
        working: dict[str, str] = {"id": unit_id}
        working[source_name] = source
        working["source"] = source
        working[target_name] = legacy
        working["target"] = legacy
        working["status"] = "" if status is unknown else status.value
        working["comment"] = comment
        for locale, column, bare in per_locale:
            text = target_text(unit, locale, legacy_locale=legacy_locale) or ""
            working[column] = text
            if bare:
                working[locale] = text
        if status_from_targets and unit.targets:
            first = _first_non_unknown_status(unit)
            if first is not unknown:
                working["status"] = first.value
        return {name: working.get(name, "") for name in names}

    return build


def _comment_context(comment: object) -> str:
    if type(comment) is not Comment:
        raise expected_type_error("tesra.data.structure.Comment", comment)
    return comment.context

