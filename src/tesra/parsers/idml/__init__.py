"""Reader of IDML packages."""

from tesra.parsers.idml.extraction import IdmlExtractor

__all__ = ["IdmlExtractor"]
