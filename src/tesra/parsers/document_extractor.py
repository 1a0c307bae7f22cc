"""What the document readers share: projected extraction, blocking and asynchronous.

A reader of a localisable document (HTML, IDML) yields raw (unit id,
``Data``) pairs from ``_extract``; ``extract`` hands them through the
read-time projection in the reader's own tag syntax, with the faults of the
libraries it drives told as ``ValueError`` naming the file, and
``extract_async`` runs the same on a worker thread.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, TYPE_CHECKING, TypeAlias

from tesra.core.arguments import check_projection_options
from tesra.core.checks import check_optional_str, check_str
from tesra.data.structure import Data
from tesra.core.errors import translated_errors
from tesra.parsers.projection import project_items
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["DocumentExtractor", "ExtractItem"]

ExtractItem: TypeAlias = tuple[str, Data]


class DocumentExtractor:
    """Base of the document readers; subclasses give ``_extract``, the
    syntax of their inline codes and the label that names their input."""

    _native_syntax: TagSyntax

    def _init_header(self, source_locale: object, target_locale: object, extensions: dict[str, str]) -> None:
        """The document header every reader starts from: the caller's locales
        (checked), no languages, origin or timestamp, and ``extensions``."""
        self.source_locale = check_str(source_locale)
        self.target_locale = check_optional_str(target_locale)
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = extensions

    def _source_label(self) -> str:
        raise NotImplementedError

    def _extract(self) -> Iterator[ExtractItem]:
        raise NotImplementedError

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
        """The units, projected as asked; nothing is read before the first request."""
        check_projection_options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)
        return project_items(
            translated_errors(self._extract(), self._source_label()),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=self._native_syntax,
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
        """The units as an asynchronous iterator, read on a worker thread once iterated."""
        check_projection_options(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)
        options = dict(
            include_tags=include_tags, tag_syntax=tag_syntax, unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders, inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        from tesra.parsers.async_bridge import AsyncExtractionBridge  # the event loop's modules, when needed

        return AsyncExtractionBridge(lambda: self.extract(**options))
