"""Reading the native indented text format."""

from tesra.parsers.tesra.extraction import TesraExtractor

__all__ = ["TesraExtractor"]
