"""What the blocking and the asynchronous quick conversions share: the
argument checks by parameter name, the defaults, and where the work is."""

from __future__ import annotations

import importlib
from typing import Any

from tesra.core.arguments import check_enum
from tesra.core.checks import check_bool, check_optional_str, check_str
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "CONVERSION_CHECKS", "DEFAULT_TAG_SYNTAX", "DEFAULT_UNSUPPORTED_TAGS", "JSON_CHECKS", "NAMES",
    "conversion_route", "exporter", "tmx_file_conversion",
]

# The conversions of both modules, in the order they publish them.
NAMES = [
    "csv_to_xliff", "tmx_from_json", "tmx_to_csv", "tmx_to_json", "tmx_to_tmx", "tmx_to_xliff",
    "xliff_from_json", "xlsx_to_xliff",
]

# tmx_to_json's enumeration defaults, bound once.
DEFAULT_TAG_SYNTAX = TagSyntax.NATIVE
DEFAULT_UNSUPPORTED_TAGS = UnsupportedTagPolicy.ERROR

_LANGUAGES = {"source_language": check_optional_str, "target_language": check_optional_str}

# tmx_to_json passes its source and output on unchecked: the JSONL writer
# takes path objects as well as text.
JSON_CHECKS: dict[str, Any] = {
    **_LANGUAGES,
    "include_tags": check_bool,
    "tag_syntax": lambda value: check_enum(value, TagSyntax),
    "unsupported_tags": lambda value: check_enum(value, UnsupportedTagPolicy),
    "runtime_placeholders": check_bool,
    "inline_placeholders": check_bool,
}

CONVERSION_CHECKS: dict[str, Any] = {
    "source": check_str,
    "target": check_str,
    **_LANGUAGES,
    "source_locale": check_str,
    "target_locale": check_optional_str,
    "progress": check_bool,
}


def conversion_route(name: str) -> Any:
    """A conversion of the import dispatcher, which is loaded by the first use."""
    return getattr(importlib.import_module("tesra.importers"), name)


def tmx_file_conversion() -> Any:
    """The TMX file conversion, the engine first; loaded by the first use
    without the import routes, which a file the engine converts never needs."""
    return importlib.import_module("tesra._routes.tmx_files").convert_tmx_file


def exporter(name: str) -> Any:
    """An exporter function, its module loaded by the first use."""
    return getattr(importlib.import_module("tesra.exporters"), name)
