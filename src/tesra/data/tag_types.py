"""Inline code kinds and the record of one inline code."""

from __future__ import annotations

from enum import unique

from tesra.compat import StrEnum
from tesra.core.records import FRESH, record

__all__ = ["MAX_INLINE_CODES", "TagSyntax", "TieType", "TieData", "UnsupportedTagPolicy"]

# The most inline codes one unit's segment may carry: the placeholder
# projection every unit passes through holds no more. Readers count codes
# while a segment is read, so that one with a million inline elements is
# refused before it is built (the engine's TMX and XLIFF reader keeps the
# same bound).
MAX_INLINE_CODES = 4096


# The two tag enumerations are published by ``tesra.types.content``, under
# whose name they go in messages and pickles; they live here so that the
# argument checks of every call load without the whole content model.


@unique
class TagSyntax(StrEnum):
    """The tag syntax of inline markup."""
    __module__ = "tesra.types.content"

    NATIVE = "native"
    HTML = "html"
    XLIFF_12 = "xliff-1.2"
    XLIFF_20 = "xliff-2.0"
    XLIFF_21 = "xliff-2.1"
    TMX_14 = "tmx-1.4"
    IDML = "idml"
    DOCX = "docx"
    PPTX = "pptx"


@unique
class UnsupportedTagPolicy(StrEnum):
    """What a renderer does with a code the destination cannot express."""
    __module__ = "tesra.types.content"

    ERROR = "error"
    PLACEHOLDER = "placeholder"
    DROP = "drop"


@unique
class TieType(StrEnum):
    """Kind of an inline code: element name, a full stop and its role.

    Member order is significant: the native engine codes a kind as its
    position in this class.
    """

    A_OPEN = "a.open"
    A_CLOSE = "a.close"
    ABBR_OPEN = "abbr.open"
    ABBR_CLOSE = "abbr.close"
    B_OPEN = "b.open"
    B_CLOSE = "b.close"
    BDI_OPEN = "bdi.open"
    BDI_CLOSE = "bdi.close"
    BDO_OPEN = "bdo.open"
    BDO_CLOSE = "bdo.close"
    BR = "br.standalone"
    CITE_OPEN = "cite.open"
    CITE_CLOSE = "cite.close"
    CODE_OPEN = "code.open"
    CODE_CLOSE = "code.close"
    DATA_OPEN = "data.open"
    DATA_CLOSE = "data.close"
    DFN_OPEN = "dfn.open"
    DFN_CLOSE = "dfn.close"
    EM_OPEN = "em.open"
    EM_CLOSE = "em.close"
    I_OPEN = "i.open"
    I_CLOSE = "i.close"
    IMG = "img.standalone"
    KBD_OPEN = "kbd.open"
    KBD_CLOSE = "kbd.close"
    MARK_OPEN = "mark.open"
    MARK_CLOSE = "mark.close"
    Q_OPEN = "q.open"
    Q_CLOSE = "q.close"
    RP_OPEN = "rp.open"
    RP_CLOSE = "rp.close"
    RT_OPEN = "rt.open"
    RT_CLOSE = "rt.close"
    RUBY_OPEN = "ruby.open"
    RUBY_CLOSE = "ruby.close"
    S_OPEN = "s.open"
    S_CLOSE = "s.close"
    SAMP_OPEN = "samp.open"
    SAMP_CLOSE = "samp.close"
    SMALL_OPEN = "small.open"
    SMALL_CLOSE = "small.close"
    SPAN_OPEN = "span.open"
    SPAN_CLOSE = "span.close"
    STRONG_OPEN = "strong.open"
    STRONG_CLOSE = "strong.close"
    SUB_OPEN = "sub.open"
    SUB_CLOSE = "sub.close"
    SUP_OPEN = "sup.open"
    SUP_CLOSE = "sup.close"
    TIME_OPEN = "time.open"
    TIME_CLOSE = "time.close"
    U_OPEN = "u.open"
    U_CLOSE = "u.close"
    VAR_OPEN = "var.open"
    VAR_CLOSE = "var.close"
    WBR = "wbr.standalone"
    CUSTOM_OPEN = "custom.open"
    CUSTOM_CLOSE = "custom.close"
    CUSTOM_STANDALONE = "custom.standalone"
    PLACEHOLDER_STANDALONE = "placeholder.standalone"


@record
class TieData:
    """One inline code of a tag map, described independently of any syntax."""

    id: str
    type: TieType
    attributes: dict = FRESH
    attribute_data: str = ""
    position: int = 0
    order: int = 0
    pair_id: str | None = None
    original_name: str | None = None
    original_text: str | None = None
