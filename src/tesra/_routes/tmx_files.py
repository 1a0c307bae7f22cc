"""File-to-file conversions of TMX files, the engine first.

``convert.tmx_to_xliff`` and its siblings load this module alone: a file the
engine converts needs nothing more, and loading the import routes would cost
a fair share of a whole conversion; the dispatcher binds the checked
conversions here as its own. A file the engine declines (it has
written nothing then) goes to the host road of ``tesra._routes.tmx``, loaded
at that point.
"""

from __future__ import annotations

import importlib
import os
import time
from functools import partial
from typing import Any

from tesra.core.checks import check_optional_str, check_str
from tesra.data.structure import ConversionStats
from tesra.io.atomic import raise_if_cancelled
from tesra.parsers.interchange import convert_native_path

__all__ = ["convert_tmx_file", "convert_tmx_to_tmx", "convert_tmx_to_xliff", "convert_tmx_to_csv"]


def convert_tmx_file(
    source_path: str,
    target_path: str,
    output_format: str,
    source_language: str | None,
    target_language: str | None,
    cancellation: Any = None,
) -> ConversionStats:
    """``source_path`` written to ``target_path`` as "tmx", "xliff" or
    "csv" (the engine writes no CSV); the arguments are checked already.
    A set ``cancellation`` event stops the work (``AsyncExportCancelled``)
    with no output written."""
    start = time.perf_counter()
    if output_format != "csv":
        # Taken first: the output may replace the input.
        input_bytes = os.path.getsize(source_path)
        count = convert_native_path(
            source_path, target_path, "tmx", output_format,
            source_language=source_language, target_language=target_language,
            check=None if cancellation is None else partial(raise_if_cancelled, cancellation),
        )
        if count is not None:
            return ConversionStats(
                units_read=count,
                units_written=count,
                input_bytes=input_bytes,
                output_bytes=os.path.getsize(target_path),
                seconds=time.perf_counter() - start,
            )
    host = importlib.import_module("tesra._routes.tmx")
    return host.convert_tmx_on_host(
        source_path, target_path, output_format, source_language, target_language, start, cancellation
    )


def _check_conversion(source_path: object, target_path: object, source_language: object,
                      target_language: object) -> None:
    check_str(source_path)
    check_str(target_path)
    check_optional_str(source_language)
    check_optional_str(target_language)


def convert_tmx_to_tmx(
    source_path: str, target_path: str, *, source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """A TMX file rewritten as TMX: natively when the engine accepts it."""
    _check_conversion(source_path, target_path, source_language, target_language)
    return convert_tmx_file(source_path, target_path, "tmx", source_language, target_language)


def convert_tmx_to_xliff(
    source_path: str, target_path: str, *, source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """A TMX file as XLIFF 1.2: natively when the engine accepts it."""
    _check_conversion(source_path, target_path, source_language, target_language)
    return convert_tmx_file(source_path, target_path, "xliff", source_language, target_language)


def convert_tmx_to_csv(
    source_path: str, target_path: str, *, source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """A TMX file as CSV, through the host's CSV writer."""
    _check_conversion(source_path, target_path, source_language, target_language)
    return convert_tmx_file(source_path, target_path, "csv", source_language, target_language)
