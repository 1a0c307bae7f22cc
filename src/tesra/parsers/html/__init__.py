"""Reader of HTML documents."""

from tesra.parsers.html.extraction import HtmlExtractor

__all__ = ["HtmlExtractor"]
