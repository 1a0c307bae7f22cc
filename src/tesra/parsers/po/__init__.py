"""Reading gettext PO and POT catalogues on the host side."""

from tesra.parsers.po.extraction import PoExtractor

__all__ = ["PoExtractor"]
