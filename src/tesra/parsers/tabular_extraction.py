"""The frame shared by the table readers: header fields, passes, projection.

A reader supplies ``_rows`` (a lazy iterator of rows, each a list of cell
texts, that owns and closes its file) and ``_format_label``; everything from
the first row to units is done here, once for every table format.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import Any, ClassVar, TYPE_CHECKING, TypeAlias

from tesra.core.checks import check_optional_str, check_str, expected_type_error, shown, type_label
from tesra.core.errors import naming_file
from tesra.data.structure import Data
from tesra.parsers.projection import project_items
from tesra.tabular import (
    ResolvedTabularLayout,
    TabularImportOptions,
    ensure_single_target,
    infer_locales_from_filename,
    iter_table_rows,
    make_tabular_data,
    parse_base_lang,
    resolve_tabular_layout,
    unread_target_columns,
)
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["ExtractItem", "TargetExtractRow", "TabularExtractor"]

ExtractItem: TypeAlias = tuple[str, Data]
TargetExtractRow: TypeAlias = dict[str, ExtractItem]


class TabularExtractor:
    """A table file read into units through one resolved layout."""

    _format_label: ClassVar[str] = ""
    # Whether a data row with no text at all gives no unit. Such rows still
    # take their index, so the ids of the rows after a gap do not move.
    _skips_rows_without_text: ClassVar[bool] = False

    def __init__(
        self,
        filepath: str,
        source_locale: str = "",
        target_locale: str | None = None,
        options: TabularImportOptions | None = None,
    ) -> None:
        check_str(filepath)
        check_str(source_locale)
        check_optional_str(target_locale)
        if options is None:
            options = TabularImportOptions()
        elif type(options) is not TabularImportOptions:
            raise expected_type_error(f"{type_label(TabularImportOptions)} or None", options)
        self.filepath = filepath
        self.options = options
        self._requested_target_locale = target_locale
        if source_locale:
            self.source_locale = source_locale
            self.target_locale = target_locale
        else:
            inferred_source, inferred_target = infer_locales_from_filename(filepath)
            self.source_locale = inferred_source
            self.target_locale = target_locale if target_locale else inferred_target
        self.source_language = parse_base_lang(self.source_locale) if self.source_locale else None
        self.target_language = parse_base_lang(self.target_locale) if self.target_locale else None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, str] = {"input_format": self._format_label}
        self.layout: ResolvedTabularLayout | None = None

    # -- the row source (per format) ---------------------------------------

    def _rows(self) -> Iterator[list]:
        raise NotImplementedError

    @classmethod
    def iter_rows(
        cls, first: list, rest: Iterable, layout: ResolvedTabularLayout,
        text_of: Callable[[object], list] | None = None,
    ) -> Iterator[tuple[int | None, object, list]]:
        """Every row from the first with the index its unit is named by (None: no unit).

        The one numbering of this format's rows, for the reader and for
        regeneration alike (``tabular.iter_table_rows``).
        """
        return iter_table_rows(
            first, rest, layout, skip_rows_without_text=cls._skips_rows_without_text, text_of=text_of
        )

    # -- passes --------------------------------------------------------------

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Iterator[ExtractItem]:
        """The table's units, projected; nothing is read before the first item."""
        # Cell text carries inline markup as HTML.
        return project_items(
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units as an asynchronous iterator, read on a worker thread.

        The options are checked now; the file is opened on the worker thread
        when the first item is asked for.
        """
        items = self.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

        return AsyncExtractionBridge(lambda: items)

    def _start(self) -> tuple[Iterator[list], list, ResolvedTabularLayout] | None:
        """Open the rows, take the first one and resolve the layout from it."""
        rows = self._rows()
        try:
            first = next(rows, None)
            if first is None:
                rows.close()
                return None
            with naming_file(self.filepath):
                layout = resolve_tabular_layout(
                    first, len(first), self.options, self.source_locale, self.target_locale,
                    self._format_label,
                )
            unread = unread_target_columns(first, layout, self.options, self.target_locale)
            if unread:
                self._warn_unread_target_columns(unread)
        except BaseException:
            rows.close()
            raise
        return rows, first, layout

    def _warn_unread_target_columns(self, cells: list[str]) -> None:
        from tesra.core.logger import logger  # the logging machinery loads with the first warning

        asked = f" (asked for {shown(self.target_locale)})" if self.target_locale else ""
        logger.warning(
            "%s %s: the target columns %s name no locale the reader can match%s;"
            " no translation is read from them",
            self._format_label.upper(), shown(self.filepath), ", ".join(map(shown, cells)), asked,
        )

    def _extract(self) -> Iterator[ExtractItem]:
        started = self._start()
        if started is None:
            return
        rows, first, layout = started
        try:
            unit_target = ensure_single_target(layout, self._requested_target_locale)
            self._update_layout(layout, unit_target)
            label = self._format_label
            for index, row, _ in self.iter_rows(first, rows, layout):
                if index is not None:
                    yield make_tabular_data(row, index, layout, label, unit_target)
        finally:
            rows.close()

    def extract_target_rows(self) -> Iterator[TargetExtractRow]:
        """One mapping per data row: target locale -> that locale's unit."""
        started = self._start()
        if started is None:
            return
        rows, first, layout = started
        try:
            self._update_layout(layout, layout.target_locale)
            label = self._format_label
            locales = tuple(layout.target_columns)
            for index, row, _ in self.iter_rows(first, rows, layout):
                if index is None:
                    continue
                yield {
                    locale: make_tabular_data(row, index, layout, label, locale)
                    for locale in locales
                }
        finally:
            rows.close()

    def extract_targets(self) -> dict[str, dict[str, Data]]:
        """Every target locale's units by unit id (a later row replaces an earlier one)."""
        result: dict[str, dict[str, Data]] = {}
        for row in self.extract_target_rows():
            for locale, (unit_id, unit) in row.items():
                result.setdefault(locale, {})[unit_id] = unit
        if self.layout is not None:
            for locale in self.layout.target_columns:
                result.setdefault(locale, {})
        return result

    def _update_layout(self, layout: ResolvedTabularLayout, target_locale: str | None) -> None:
        if type(layout) is not ResolvedTabularLayout:
            raise expected_type_error(type_label(ResolvedTabularLayout), layout)
        check_optional_str(target_locale)
        self.layout = layout
        self.source_locale = layout.source_locale
        self.target_locale = target_locale
        self.target_locales = (target_locale,) if target_locale else tuple(layout.target_locales)
        self.source_language = layout.source_language
        self.target_language = parse_base_lang(target_locale) if target_locale else None
        self.target_languages = (
            (parse_base_lang(target_locale),) if target_locale else tuple(layout.target_languages)
        )

