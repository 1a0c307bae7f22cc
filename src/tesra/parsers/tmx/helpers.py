"""Tables shared by the TMX reader's modules."""

from __future__ import annotations

from types import MappingProxyType

from tesra.data.tag_types import TieType

__all__ = ["TMX_TAG_MAP"]

# The kind of each atomic TMX inline element; ``it`` is refined by its ``pos``.
TMX_TAG_MAP = MappingProxyType(
    {
        "bpt": TieType.CUSTOM_OPEN,
        "ept": TieType.CUSTOM_CLOSE,
        "ph": TieType.CUSTOM_STANDALONE,
        "it": TieType.CUSTOM_STANDALONE,
        "ut": TieType.CUSTOM_STANDALONE,
        "x": TieType.CUSTOM_STANDALONE,
    }
)
