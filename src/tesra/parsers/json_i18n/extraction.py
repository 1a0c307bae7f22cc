"""The JSON i18n extractor: one unit per string leaf of a key/value catalogue.

A source file is either one catalogue (alone, or with one target file per
locale) or a multilingual file whose top-level members are locale roots. The
layout is chosen when extraction starts, from the number of locale roots.
Target texts are matched to source keys through an on-disk key index, so the
catalogues are never held in memory.
"""

from __future__ import annotations

import json
import os
import unicodedata
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from tesra.core.arguments import check_projection_options
from tesra.core.checks import check_optional_str, check_str
from tesra.core.locale_tags import locale_tag_extends
from tesra.data.structure import Data, Meta, TargetData, TranslationStatus
from tesra.parsers.async_bridge import AsyncExtractionBridge
from tesra.parsers.interchange import ExtractItem
from tesra.parsers.json_i18n._locales import canonical_locale, normalize_language_header, parse_base_lang
from tesra.parsers.json_i18n.index import _JsonI18nIndex
from tesra.parsers.json_i18n.streaming import KeyPath, LocaleRoot, inspect_locale_roots
from tesra.parsers.projection import project_items
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = ["JsonI18nExtractor", "ExtractItem", "json_path_text"]

_INPUT_FORMAT = "json_i18n"
_NAME_PUNCTUATION = frozenset("_-")


def json_path_text(path: Iterable[str]) -> str:
    """A key path as the one-line JSON array kept in the "json_path" extension."""
    return json.dumps(list(path), ensure_ascii=False)


def _status(text: str | None) -> TranslationStatus:
    return TranslationStatus.TRANSLATED if text else TranslationStatus.NEW


def _is_alphanumeric(char: str) -> bool:
    return char.isalpha() or unicodedata.numeric(char, None) is not None


class JsonI18nExtractor:
    """Reads JSON i18n catalogues into (unit id, unit) pairs, lazily."""

    def __init__(
        self,
        filepath: str,
        source_locale: str = "",
        target_locale: str | None = None,
        target_filepath: str | None = None,
        target_filepaths: Mapping[str, str] | Iterable[tuple[str, str]] | None = None,
    ) -> None:
        self.filepath = check_str(filepath)
        self.source_locale = canonical_locale(check_str(source_locale))
        target_locale = check_optional_str(target_locale)
        self.target_locale = None if target_locale is None else canonical_locale(target_locale)
        self.target_filepath = check_optional_str(target_filepath)
        # The root of a multilingual file read for the requested locale when
        # its tag extends it (zh-Hant-TW for zh-Hant).
        self._extending_root: str | None = None
        self.target_filepaths: dict[str, str] = dict(target_filepaths) if target_filepaths else {}
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.extensions: dict[str, str] = {"input_format": _INPUT_FORMAT}

    # -- extraction ------------------------------------------------------------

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
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    def _extract(self) -> Iterator[ExtractItem]:
        roots = inspect_locale_roots(self.filepath)
        if len(roots) >= 2:
            yield from self._extract_multilingual(roots)
        else:
            yield from self._extract_separate_files()

    def _extract_separate_files(self) -> Iterator[ExtractItem]:
        self._infer_locale()
        target_files: dict[str, str] = {}
        if self.target_filepath is not None:
            locale = self.target_locale or self._locale_from_filename(self.target_filepath) or ""
            target_files[locale] = self.target_filepath
        for locale, path in self.target_filepaths.items():
            target_files[canonical_locale(check_str(locale))] = check_str(path)
        self._set_target_locales(tuple(locale for locale in target_files if locale))
        with _JsonI18nIndex() as index:
            for locale, path in target_files.items():
                index.add_target_file(locale, path)
            for key, path, text in index.iter_source_file(self.filepath):
                yield key, self._make_data(text, path, index.targets_for(key), target_files)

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
        """The units as an asynchronous iterator; the whole run happens on worker threads."""
        options = dict(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        # Refuse wrong option types now rather than on the first awaited item.
        self.extract(**options).close()
        return AsyncExtractionBridge(lambda: self.extract(**options))

    def _extract_multilingual(self, locale_roots: tuple[LocaleRoot, ...]) -> Iterator[ExtractItem]:
        source_root = self._select_multilingual_source(locale_roots)
        self.source_locale = source_root.locale
        self.source_language = parse_base_lang(source_root.locale)
        target_roots = tuple(root for root in locale_roots if root.locale != source_root.locale)
        if self.target_locale is not None:
            target_roots = self._requested_roots(target_roots)
        self._set_target_locales(tuple(root.locale for root in target_roots))
        with _JsonI18nIndex() as index:
            index.add_multilingual_targets(self.filepath, target_roots)
            target_files = {root.locale: self.filepath for root in target_roots}
            for key, path, text in index.iter_multilingual_source(self.filepath, source_root):
                yield key, self._make_data(text, path, index.targets_for(key), target_files)

    def _requested_roots(self, roots: tuple[LocaleRoot, ...]) -> tuple[LocaleRoot, ...]:
        """The root of the requested locale, else the last whose tag extends it."""
        wanted = self.target_locale or ""
        exact = tuple(root for root in roots if root.locale == wanted)
        if exact:
            return exact
        extending = [root for root in roots if locale_tag_extends(root.locale, wanted)][-1:]
        self._extending_root = extending[0].locale if extending else None
        return tuple(extending)

    def _select_multilingual_source(self, roots: tuple[LocaleRoot, ...]) -> LocaleRoot:
        for root in roots:
            if root.locale == self.source_locale:
                return root
        name = self._locale_from_filename(self.filepath)
        if name is not None:
            for root in roots:
                if root.locale == name:
                    return root
        return roots[0]

    # -- units and locales -------------------------------------------------------

    def _make_data(
        self,
        source_value: str,
        path: KeyPath,
        found_targets: Mapping[str, str],
        target_files: Iterable[str],
    ) -> Data:
        targets: dict[str, TargetData] = {}
        legacy: str | None = None
        for locale in target_files:
            text = found_targets.get(locale)
            if self.target_locale is not None:
                if locale == self.target_locale or locale == self._extending_root:
                    legacy = text
            elif locale:
                targets[locale] = TargetData(text=text, status=_status(text))
        return Data(
            source=source_value,
            target=legacy,
            targets=targets,
            meta=Meta(),
            status=_status(legacy),
            extensions={"input_format": _INPUT_FORMAT, "json_path": json_path_text(path)},
        )

    def _infer_locale(self) -> None:
        if not self.source_locale:
            self.source_locale = self._locale_from_filename(self.filepath) or self.source_locale
        if self.source_locale:
            self.source_language = parse_base_lang(self.source_locale)
        if not self.target_locale and self.target_filepath:
            found = self._locale_from_filename(self.target_filepath)
            if found is not None:
                self.target_locale = found
        if self.target_locale:
            self.target_language = parse_base_lang(self.target_locale)

    @staticmethod
    def _locale_from_filename(filepath: str) -> str | None:
        """The locale a file name spells (pt_BR.json gives pt-BR), or None."""
        name = os.path.basename(filepath)
        dot = name.rfind(".")
        if dot <= 0 or dot == len(name) - 1 or name[dot:].lower() != ".json":
            return None
        stem = name[:dot]
        if not all(_is_alphanumeric(char) or char in _NAME_PUNCTUATION for char in stem):
            return None
        if len(stem) < 2 or not (stem[0].isalpha() and stem[1].isalpha()):
            return None
        return normalize_language_header(stem) or stem

    def _set_target_locales(self, locales: tuple[str, ...]) -> None:
        if self.target_locale is not None:
            self.target_locales = (self.target_locale,)
            self.target_language = parse_base_lang(self.target_locale)
            self.target_languages = (self.target_language,)
        else:
            self.target_locales = tuple(locales)
            self.target_languages = tuple(parse_base_lang(locale) for locale in locales)
