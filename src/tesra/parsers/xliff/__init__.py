"""XLIFF 1.2 and 2.x reading."""

from tesra.parsers.xliff.extraction import XliffExtractor

__all__ = ["XliffExtractor"]
