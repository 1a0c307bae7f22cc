"""Reader of JSON i18n catalogues."""

from tesra.parsers.json_i18n.extraction import JsonI18nExtractor

__all__ = ["JsonI18nExtractor"]
