"""A TMX file's header and languages, and the locale rules of the TMX reader.

The caller's requested languages win over the file's; the file fills in
what was not requested, from the ``header`` and, while a language is still
missing, from the variants of the first units.
"""

from __future__ import annotations

from typing import Any

from tesra.core.checks import check_bool, check_optional_str, check_str
from tesra.core.errors import library_errors
from tesra.core.locale_tags import canonical_locale_tag, canonical_subtag, primary_language_subtag
from tesra.core.logger import logger
from tesra.parsers.tmx.header import TmxHeaderParser
from tesra.parsers.tmx.xml_utils import (
    clear_element,
    element_children,
    iterparse_safe,
    local_name,
)

__all__ = ["TmxParser", "base_lang", "parse_locale_string"]

_XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def base_lang(lang: str) -> str:
    """The primary language subtag, lower case ("" for "")."""
    return primary_language_subtag(lang)


def parse_locale_string(lang_string: str) -> tuple[str, str]:
    """(primary language, canonical locale) of a language tag."""
    if not lang_string:
        raise ValueError("Cannot parse empty language string")
    return primary_language_subtag(lang_string), canonical_locale_tag(lang_string)


def _xml_lang(element: Any) -> str:
    return element.get(_XML_LANG) or element.get("lang") or ""


class TmxParser:
    """Header fields and language reconciliation of one TMX file."""

    def __init__(
        self,
        tmx_file_path: str,
        source_language: str | None = None,
        target_language: str | None = None,
        domain: str | None = None,
        parse_header: bool = True,
    ) -> None:
        self.filepath = check_str(tmx_file_path)
        check_optional_str(source_language)
        check_optional_str(target_language)
        check_optional_str(domain)
        check_bool(parse_header)
        self.domain = domain or ""
        self.native_source = source_language or ""
        self.native_target = target_language or ""
        self._requested_target_language = target_language is not None
        self.source_language: str | None = None
        self.source_locale: str | None = None
        self.target_language: str | None = None
        self.target_locale: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, str] = {}
        self.header_parser = TmxHeaderParser()
        self._parse_header = parse_header
        self._header_initialized = not parse_header
        if not parse_header:
            self._validate_and_set_languages()
        self.native_source_base = base_lang(self.native_source)
        self.native_target_base = base_lang(self.native_target)
        self._lang_base_cache: dict[str, str] = {}
        self._locale_cache: dict[str, str] = {}

    # --- reading the header from the file ---------------------------------

    def _initialize_from_file(self) -> None:
        if self._header_initialized:
            return
        events = iterparse_safe(self.filepath, ("end",), ("{*}header", "{*}tu"))
        with library_errors(self.filepath):
            for _event, element in events:
                if local_name(element.tag) == "header":
                    self.initialize_from_header_element(element)
                else:
                    self.initialize_from_tu_element(element)
                clear_element(element)
                if self.native_source and self.native_target:
                    return

    def initialize_from_header_element(self, element: Any) -> None:
        if self._header_initialized:
            return
        header = self.header_parser.parse(element)
        self.export_origin = header.origin
        self.export_timestamp = header.timestamp
        self.extensions.update(header.extensions)
        if self.native_source:
            if header.srclang and not self._compare_base_lang(self.native_source, header.srclang):
                logger.warning(
                    f"Provided source '{self.native_source}' mismatches header '{header.srclang}'"
                )
        else:
            self.native_source = header.srclang
        if self.native_target:
            if header.tgtlang and not self._compare_base_lang(self.native_target, header.tgtlang):
                logger.warning(
                    f"Provided target '{self.native_target}' mismatches header '{header.tgtlang}'"
                )
        else:
            self.native_target = header.tgtlang
        if self.native_source and self.native_target:
            self._finalize_header_initialization()

    def initialize_from_tu_element(self, element: Any) -> None:
        if self._header_initialized:
            return
        self._initialize_missing_languages_from_tu(element)
        if self.native_source and self.native_target:
            self._finalize_header_initialization()

    def _finalize_header_initialization(self) -> None:
        self._header_initialized = True
        self._validate_and_set_languages()
        self.native_source_base = base_lang(self.native_source)
        self.native_target_base = base_lang(self.native_target)
        self._lang_base_cache.clear()
        self._locale_cache.clear()

    def _initialize_missing_languages_from_tu(self, element: Any) -> None:
        languages = [lang for lang in map(self._get_xml_lang, element_children(element, "tuv")) if lang]
        if not self.native_source and languages:
            self.native_source = languages[0]
        if self.native_target:
            return
        self.native_target = next(
            (lang for lang in languages if not self._compare_base_lang(lang, self.native_source)), ""
        )

    def _validate_and_set_languages(self) -> None:
        if self.native_source:
            self.source_language, self.source_locale = parse_locale_string(self.native_source)
        if not self.native_target:
            return
        self.target_language, self.target_locale = parse_locale_string(self.native_target)
        self.target_locales = (self.target_locale,)
        self.target_languages = (self.target_language,)

    # --- locale rules -------------------------------------------------------

    def _compare_base_lang(self, lang1: str, lang2: str) -> bool:
        if not lang1 or not lang2:
            return False
        return base_lang(lang1) == base_lang(lang2)

    def _base_lang(self, lang: str) -> str:
        return base_lang(check_str(lang))

    def _cached_base_lang(self, lang: str) -> str:
        cached = self._lang_base_cache.get(lang)
        if cached is None:
            cached = self._lang_base_cache[lang] = base_lang(lang)
        return cached

    def _parse_locale_string(self, lang_string: str) -> tuple[str, str]:
        return parse_locale_string(check_str(lang_string))

    def _canonical_locale(self, lang_string: str) -> str:
        cached = self._locale_cache.get(lang_string)
        if cached is None:
            cached = self._locale_cache[lang_string] = parse_locale_string(lang_string)[1]
        return cached

    def _canonicalize_subtag(self, subtag: str) -> str:
        return canonical_subtag(check_str(subtag))

    def _get_xml_lang(self, element: Any) -> str:
        return _xml_lang(element)
