"""CSV originals regenerated with a document's translations, and the target
columns that CSV and XLSX regeneration share.

The original is streamed record by record and written back with only its
target cells changed. Each record finds its unit under the id the CSV reader
gave it: the records come from the reader's own record source, the layout
is resolved from the first record by the reader's rule, and the rows are
numbered by the reader's own numbering. A translation put into a cell
carries the same formula guard the CSV writer gives it, so the file reads
back with exactly the translation.
"""

from __future__ import annotations

import io
from collections.abc import Sequence
from typing import Any

from tesra.core.checks import path_text, shown
from tesra.core.errors import encode_error, naming_file
from tesra.core.locale_tags import RANK_LANGUAGE, locale_match_rank, locale_tag_extends
from tesra.core.untranslated import UNCARRIED, CodesUntraced, OtherSource, Untranslated
from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.exporters.regen.code_traces import may_hold_tokens, spelt_placeholders, spelt_source, unspelt_reason
from tesra.exporters.regen.provider import (
    UnitProvider, collector_paused_for, legacy_target_locale, translated_elsewhere, unit_replacement,
)
from tesra.io.atomic import atomic_output_path, raise_if_cancelled
from tesra.io.inputs import first_line_end
from tesra.parsers.csv.extraction import CsvExtractor, csv_cell_texts, iter_csv_records
from tesra.tabular import (
    CsvRecordWriter, ResolvedTabularLayout, TabularImportOptions, build_import_options, guard_csv_cell,
    normalize_language_header, resolve_tabular_layout, unit_id_for_row,
)

__all__ = [
    "TableLookup", "import_options", "regen_csv_file", "report_no_target_column", "table_layout",
    "target_columns_for_layout",
]

Structure = BaseStructure | StreamingStructure
# How far a repeated id is followed ("x#2", "x#3" …) to find the unit made
# for this row's source.
_MAX_REPEATED_ID_SUFFIX = 1000
_BATCH_RECORDS = 1024


def _base_language(locale: str) -> str:
    return locale.replace("_", "-").split("-", 1)[0].lower()


def find_target_column(layout: ResolvedTabularLayout, locale: str) -> int:
    """The column of ``locale`` in the layout (matched in any case), or -1."""
    targets = layout.target_columns
    wanted = normalize_language_header(locale) or locale
    if wanted in targets:
        return targets[wanted]
    # Of the columns of its language, the one spelt as asked first (sr-Cyrl
    # before sr for sr_Cyrl).
    best, found = RANK_LANGUAGE - 1, -1
    for name, column in targets.items():
        rank = locale_match_rank(name, wanted) if name else 0
        if rank > best:
            best, found = rank, column
    if found >= 0:
        return found
    # As the reader matches it: the one column whose locale extends it, else
    # the one of its language.
    extending = [column for name, column in targets.items() if locale_tag_extends(name, wanted)]
    if len(extending) == 1:
        return extending[0]
    base = _base_language(wanted)
    matches = [column for name, column in targets.items() if name and _base_language(name) == base]
    if len(matches) == 1:
        return matches[0]
    return targets.get("", -1)


def target_columns_for_layout(
    document: Structure, layout: ResolvedTabularLayout, requested_locale: str | None
) -> list[tuple[str | None, int, bool]]:
    """The (locale or None, column, extending) a regeneration writes, in
    layout order: ``extending`` where the locale is one asked for, which a
    translation whose tag extends it answers; a column's own locale takes
    only its own translations."""
    if requested_locale is not None:
        column = find_target_column(layout, requested_locale)
        return [] if column < 0 else [(requested_locale, column, True)]
    if document.target_locale is not None:
        column = find_target_column(layout, document.target_locale)
        if column >= 0:
            return [(document.target_locale, column, True)]
    return [(locale or None, column, False) for locale, column in layout.target_columns.items()]


def report_no_target_column(path: str, document: Structure, requested_locale: str | None) -> None:
    """Warn that the table has no column to write the document's translations into."""
    from tesra.core.logger import logger  # the logging machinery loads with the first warning

    locale = requested_locale or document.target_locale or ", ".join(document.target_locales or ())
    logger.warning(
        "%s: the table has no column for target locale %s, and no translation was written",
        shown(path), shown(locale) if locale else "(none given)",
    )


def import_options(values: dict[str, Any]) -> TabularImportOptions:
    """The import options the reader builds from the same arguments."""
    names = (
        "header_mode", "include_header_as_data", "source_column", "target_column", "target_columns",
        "id_column", "status_column", "comment_column", "sheet_name", "sheet_index",
        "preserve_extra_columns", "strict_language_headers",
    )
    return build_import_options(**{name: values[name] for name in names if name in values})


def table_layout(
    document: Structure, first: Sequence[str], options: TabularImportOptions, source_locale: str,
    target_locale: str | None, label: str, source_path: str,
) -> ResolvedTabularLayout:
    """The layout the reader resolved from the same first row (a header it
    refuses told with the original)."""
    with naming_file(source_path):
        return resolve_tabular_layout(
            list(first), len(first), options, source_locale or document.source_locale or "",
            target_locale if target_locale else document.target_locale, label,
        )


class TableLookup:
    """The replacements of one table row's unit, column by column.

    A row takes a translation only from a unit whose source is the row's
    source text: rows are found by id, and an id made from the row's
    position names another row's unit once a row was added, removed or
    moved in the original. Such a row is left as it is, and ``report``
    tells how many there were. A unit that came through a catalogue written
    with tokens holds the row's source with its placeholders as tokens: its
    translation's tokens are written as the row's placeholders, and a row
    whose translation holds a token of nothing of its source is left.
    """

    def __init__(self, document: Structure, provider: UnitProvider, layout: ResolvedTabularLayout,
                 columns: list[tuple[str | None, int, bool]], label: str, resolve_placeholders: bool,
                 carried: Any = None) -> None:
        self.document = document
        self.provider = provider
        self.layout = layout
        self.columns = columns
        self.label = label
        legacy = legacy_target_locale(document)
        # Several target columns: a legacy text of no known locale fills none of them.
        self.legacy = "" if legacy is None and len(columns) > 1 else legacy
        self.changed = OtherSource()
        self.untranslated = Untranslated()
        self.untraced = CodesUntraced()
        # Tokens asked to stay literal are written as they stand.
        self._spelt = resolve_placeholders
        # Whether the file can carry a text (None: any): a row whose
        # translation it cannot is left, and named.
        self._carried = carried

    def _unit(self, unit_id: str, text: Sequence[str], locale: str | None) -> Data | None:
        provider = self.provider
        unit = provider.get(unit_id, locale)
        source_column = self.layout.source_column
        source = text[source_column] if 0 <= source_column < len(text) else ""
        last = provider.last_source
        if unit is None or last == source or spelt_source(last, source):
            return unit
        # A repeated id whose row holds another source: in a stream, another
        # copy of the id; in a whole document, the copy kept as "id#n".
        copy = provider.find_copy(unit_id, source)
        if copy is not None:
            return copy
        for number in range(2, _MAX_REPEATED_ID_SUFFIX + 2):
            candidate = provider.get(f"{unit_id}#{number}", locale)
            if candidate is None:
                break
            if spelt_source(provider.last_source, source):
                return candidate
        self.changed.note(unit_id)
        return None

    def replacements(self, index: int, text: Sequence[str]) -> list[tuple[int, str]]:
        """(column, text) for each target column the row's unit translates."""
        unit_id = unit_id_for_row(text, self.layout, self.label, index)
        changed = self.changed.count
        unit = self._unit(unit_id, text, self.columns[0][0] or self.document.target_locale)
        if unit is None:
            if self.changed.count == changed:  # a row of another source is told on its own
                self.untranslated.note(unit_id)
            return []
        found = []
        source = None
        for locale, column, extending in self.columns:
            effective = locale or self.document.target_locale
            # The provider hands out checked units only.
            replacement = unit_replacement(unit, effective, self.legacy, extending or locale is None)
            if replacement is not None and self._spelt and may_hold_tokens(replacement):
                if source is None:
                    source_column = self.layout.source_column
                    source = text[source_column] if 0 <= source_column < len(text) else ""
                spelt = spelt_placeholders(replacement, source)
                if spelt is None:
                    # Never written as a literal token: the row is left, and named.
                    self.untraced.note(unit_id, unspelt_reason(replacement, source))
                    return []
                replacement = spelt
            if replacement is not None:
                if self._carried is not None and not self._carried(replacement):
                    self.untraced.note(unit_id, UNCARRIED)
                    return []
                found.append((column, replacement))
        if not found:
            # No column took a translation: any the unit holds is of another language.
            self.untranslated.note(unit_id, translated_elsewhere(unit))
        return found

    def report(self, path: str) -> None:
        """Warn of the rows left untranslated because their source is not their unit's, and of
        those whose unit the document lacks or does not translate."""
        self.untranslated.report(path)
        self.changed.report(path, what="row(s)")
        self.untraced.report(path)


def _cell_texts(record: list[str]) -> list[str]:
    """The texts of a record's cells: the record itself when no cell can carry
    a formula guard (its replacements are found before any cell changes)."""
    return csv_cell_texts(record) if "'" in "".join(record) else record


def regen_csv_file(
    document: Structure, original_filepath: object, output_path: object, *, target_locale: str | None,
    cancellation: Any, resolve_placeholders: bool, source_locale: str, **option_values: Any,
) -> None:
    source_path = path_text(original_filepath)
    options = import_options(option_values)
    # CR LF unless the original's first line ends in LF alone.
    line_end = first_line_end(source_path, default="\r\n")
    try:
        with collector_paused_for(document):
            _regen_csv(document, source_path, output_path, options, line_end, target_locale, cancellation,
                       resolve_placeholders, source_locale)
    except UnicodeEncodeError as error:
        raise encode_error(path_text(output_path), error) from None


def _regen_csv(
    document: Structure, source_path: str, output_path: object, options: TabularImportOptions,
    line_end: str, target_locale: str | None, cancellation: Any, resolve_placeholders: bool,
    source_locale: str,
) -> None:
    with atomic_output_path(
        output_path, "w", cancellation=cancellation, encoding="utf-8", newline=""
    ) as out, UnitProvider(document, resolve_placeholders=resolve_placeholders, cancellation=cancellation) as provider:
        records = iter_csv_records(source_path)
        try:
            raise_if_cancelled(cancellation)
            first = next(records, None)
            if first is None:
                return
            layout = table_layout(
                document, csv_cell_texts(first), options, source_locale, target_locale, "csv", source_path
            )
            columns = target_columns_for_layout(document, layout, target_locale)
            lookup = TableLookup(document, provider, layout, columns, "csv", resolve_placeholders)
            replacements = lookup.replacements
            # Records are formatted into memory and written a batch at a time.
            batch = io.StringIO()
            write_row = CsvRecordWriter(batch, line_end).writerow
            pending = 0
            for index, record, text in CsvExtractor.iter_rows(first, records, layout, _cell_texts):
                raise_if_cancelled(cancellation)
                if index is not None and columns:
                    for column, replacement in replacements(index, text):
                        while len(record) <= column:
                            record.append("")
                        record[column] = guard_csv_cell(replacement)
                write_row(record)
                pending += 1
                if pending == _BATCH_RECORDS:
                    out.write(batch.getvalue())
                    batch.seek(0)
                    batch.truncate()
                    pending = 0
            out.write(batch.getvalue())
            lookup.report(source_path)
            if not columns:
                report_no_target_column(source_path, document, target_locale)
        finally:
            records.close()
