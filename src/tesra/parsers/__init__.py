"""Readers of every input format, and the machinery they share.

Each format has its own sub-package; the asynchronous extraction bridge
(``async_bridge``) and the host side of the native interchange readers
(``interchange``) serve them all.

The extractor classes and the ``extractors`` namespace (one field per input
format) are resolved on first access, so importing the package loads no
reader.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from typing import Any

__all__ = [
    "ExtractorNamespace",
    "extractors",
    "TesraExtractor",
    "TmxExtractor",
    "XliffExtractor",
    "CsvExtractor",
    "XlsxExtractor",
    "HtmlExtractor",
    "PoExtractor",
    "JsonI18nExtractor",
    "IdmlExtractor",
]

# Input format -> (module, extractor class).
_EXTRACTORS: dict[str, tuple[str, str]] = {
    "tesra": ("tesra.parsers.tesra.extraction", "TesraExtractor"),
    "tmx": ("tesra.parsers.tmx.extraction", "TmxExtractor"),
    "xliff": ("tesra.parsers.xliff.extraction", "XliffExtractor"),
    "csv": ("tesra.parsers.csv.extraction", "CsvExtractor"),
    "xlsx": ("tesra.parsers.xlsx.extraction", "XlsxExtractor"),
    "html": ("tesra.parsers.html.extraction", "HtmlExtractor"),
    "po": ("tesra.parsers.po.extraction", "PoExtractor"),
    "json_i18n": ("tesra.parsers.json_i18n.extraction", "JsonI18nExtractor"),
    "idml": ("tesra.parsers.idml.extraction", "IdmlExtractor"),
}
_BY_CLASS = {cls: module for module, cls in _EXTRACTORS.values()}


@dataclass(frozen=True, slots=True)
class ExtractorNamespace:
    """The extractor class of each input format."""

    tesra: type
    tmx: type
    xliff: type
    csv: type
    xlsx: type
    html: type
    po: type
    json_i18n: type
    idml: type


def _extractor_class(name: str) -> type:
    cls = getattr(importlib.import_module(_BY_CLASS[name]), name)
    globals()[name] = cls
    return cls


def __getattr__(name: str) -> Any:
    if name in _BY_CLASS:
        return _extractor_class(name)
    if name == "extractors":
        namespace = ExtractorNamespace(
            **{field: _extractor_class(cls) for field, (_, cls) in _EXTRACTORS.items()}
        )
        globals()["extractors"] = namespace
        return namespace
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
