"""Construction rate of checked document-model records against plain classes.

Builds the same units twice: as checked records (a ``Data`` with one target in
``targets``, a ``Meta`` and ``Tags`` with a text/code part list and a tag map)
and as instances of plain ``__slots__`` classes with the same fields and no
checks. Prints both rates and their ratio.
"""

from __future__ import annotations

import time

from tesra.data.structure import (
    CodePart,
    Data,
    Meta,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType

UNITS = 20_000
ROUNDS = 25


_UNKNOWN = TranslationStatus.UNKNOWN


# The same fields and defaults as the records, with no checks at all.
class PMeta:
    __slots__ = ("usage_count", "last_used", "first_used", "created", "updated",
                 "max_length", "min_length", "extensions")

    def __init__(self, usage_count=None, last_used=None, first_used=None, created=None,
                 updated=None, max_length=None, min_length=None, extensions=None):
        self.usage_count = usage_count
        self.last_used = last_used
        self.first_used = first_used
        self.created = created
        self.updated = updated
        self.max_length = max_length
        self.min_length = min_length
        self.extensions = {} if extensions is None else extensions


class PTie:
    __slots__ = ("id", "type", "attributes", "attribute_data", "position", "order",
                 "pair_id", "original_name", "original_text")

    def __init__(self, id, type, attributes=None, attribute_data="", position=0, order=0,
                 pair_id=None, original_name=None, original_text=None):
        self.id = id
        self.type = type
        self.attributes = {} if attributes is None else attributes
        self.attribute_data = attribute_data
        self.position = position
        self.order = order
        self.pair_id = pair_id
        self.original_name = original_name
        self.original_text = original_text


class PText:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


class PCode:
    __slots__ = ("ref",)

    def __init__(self, ref):
        self.ref = ref


class PTags:
    __slots__ = ("source_tag_map", "target_tag_map", "source_parts", "target_parts")

    def __init__(self, source_tag_map=None, target_tag_map=None, source_parts=None,
                 target_parts=None):
        self.source_tag_map = {} if source_tag_map is None else source_tag_map
        self.target_tag_map = {} if target_tag_map is None else target_tag_map
        self.source_parts = [] if source_parts is None else source_parts
        self.target_parts = [] if target_parts is None else target_parts


class PTarget:
    __slots__ = ("text", "status", "tags", "plural", "meta", "comments", "extensions")

    def __init__(self, text=None, status=_UNKNOWN, tags=None, plural=None, meta=None,
                 comments=None, extensions=None):
        self.text = text
        self.status = status
        self.tags = tags
        self.plural = plural
        self.meta = PMeta() if meta is None else meta
        self.comments = [] if comments is None else comments
        self.extensions = {} if extensions is None else extensions


class PData:
    __slots__ = ("source", "target", "targets", "plural", "tags", "meta", "status",
                 "comments", "previous_context", "next_context", "extensions")

    def __init__(self, source, target=None, targets=None, plural=None, tags=None, meta=None,
                 status=_UNKNOWN, comments=None, previous_context=None, next_context=None,
                 extensions=None):
        self.source = source
        self.target = target
        self.targets = {} if targets is None else targets
        self.plural = plural
        self.tags = tags
        self.meta = PMeta() if meta is None else meta
        self.status = status
        self.comments = [] if comments is None else comments
        self.previous_context = previous_context
        self.next_context = next_context
        self.extensions = {} if extensions is None else extensions


def build(data_cls, target_cls, meta_cls, tags_cls, tie_cls, text_cls, code_cls) -> None:
    translated = TranslationStatus.TRANSLATED
    bold = TieType.B_OPEN
    for i in range(UNITS):
        tie = tie_cls("1", bold, {}, "", 6, 0)
        tags = tags_cls({"1": tie}, {}, [text_cls("Hello "), code_cls("1"), text_cls("world")])
        target = target_cls("Bonjour le monde", translated)
        data_cls(
            "Hello world",
            None,
            {"fr": target},
            None,
            tags,
            meta_cls(3, "2024-01-01"),
            translated,
        )


def _timed(classes) -> float:
    start = time.perf_counter()
    build(*classes)
    return time.perf_counter() - start


def main() -> None:
    checked_classes = (Data, TargetData, Meta, Tags, TieData, TextPart, CodePart)
    plain_classes = (PData, PTarget, PMeta, PTags, PTie, PText, PCode)
    # Interleaved rounds, best of each: other load on the machine slows single
    # rounds, never speeds them up.
    checked = plain = float("inf")
    for _ in range(ROUNDS):
        checked = min(checked, _timed(checked_classes))
        plain = min(plain, _timed(plain_classes))
    print(f"checked records: {UNITS / checked:,.0f} units/s")
    print(f"plain classes:   {UNITS / plain:,.0f} units/s")
    print(f"ratio (checked time / plain time): {checked / plain:.2f}x  (goal <= 2x)")


if __name__ == "__main__":
    main()
