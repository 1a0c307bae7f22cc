"""Inline markup of a TMX ``seg``: plain text, part list and tag map.

Every inline element becomes one code (atomic elements) or two codes
(``hi`` and ``sub``, opened and closed around their content). Comments and
processing instructions inside a segment are not codes: they are skipped
and the text after them is kept.
"""

from __future__ import annotations

from typing import Any

from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.parsers.tmx.helpers import TMX_TAG_MAP
from tesra.parsers.tmx.xml_utils import (
    INLINE_LEAF,
    INLINE_OPEN,
    INLINE_TEXT,
    code_attribute_data,
    code_content,
    local_name,
    qualified_name,
    walk_inline,
    xml_namespace_data,
)

__all__ = ["TmxTagParser"]

_CONTAINERS = frozenset({"hi", "sub"})


def _is_container(node: Any) -> bool:
    return local_name(node.tag) in _CONTAINERS


class TmxTagParser:
    """Reads the inline markup of segments; keeps no state between calls."""

    __slots__ = ()

    def parse_fast(self, element: Any) -> tuple[str, dict | None, list | None]:
        if len(element) == 0:
            return element.text or "", None, None
        return self.parse(element)

    def parse(self, element: Any) -> tuple[str, dict, list]:
        chunks: list[str] = []
        parts: list = []
        tag_map: dict[str, TieData] = {}
        pair_ids: dict = {}
        open_pairs: list[str] = []
        text_length = 0
        order = 0
        for event, node in walk_inline(element, _is_container):
            if event == INLINE_TEXT:
                chunks.append(node)
                parts.append(TextPart(node))
                text_length += len(node)
                continue
            if event == INLINE_LEAF:
                name = local_name(node.tag)
                if not name:
                    continue  # a comment or processing instruction: only its tail counts
                kind = self._tie_type(node, name)
                pair_id = self._normalize_pair_id(node.get("i") or node.get("id"), pair_ids)
                original_text = code_content(node)
            elif event == INLINE_OPEN:
                kind = TieType.CUSTOM_OPEN
                pair_id = self._container_pair_id(node, pair_ids)
                open_pairs.append(pair_id)
                original_text = None
            else:
                kind = TieType.CUSTOM_CLOSE
                pair_id = open_pairs.pop()
                original_text = None
            code_id = f"c{order}"
            tag_map[code_id] = self._code(
                node, code_id, kind, text_length, order, pair_id, original_text=original_text
            )
            parts.append(CodePart(code_id))
            order += 1
        return "".join(chunks), tag_map, parts

    def _tie_type(self, element: Any, tag_name: str) -> TieType:
        if tag_name == "it":
            pos = (element.get("pos") or "").lower()
            if pos == "begin":
                return TieType.CUSTOM_OPEN
            if pos == "end":
                return TieType.CUSTOM_CLOSE
        return TMX_TAG_MAP.get(tag_name, TieType.CUSTOM_STANDALONE)

    def _code(
        self,
        element: Any,
        code_id: str,
        tie_type: TieType,
        text_length: int,
        order: int,
        pair_id: str | None,
        *,
        original_text: str | None = None,
    ) -> TieData:
        attributes = dict(element.attrib)
        prefix = element.prefix
        namespaced = bool(prefix) or any(name[:1] == "{" for name in attributes)
        attribute_data = xml_namespace_data(element) if namespaced else ""
        if original_text:
            attribute_data = code_attribute_data(element, attribute_data)
        return TieData(
            id=code_id,
            type=tie_type,
            attributes=attributes,
            attribute_data=attribute_data,
            position=text_length,
            order=order,
            pair_id=pair_id,
            original_name=qualified_name(element) if prefix else local_name(element.tag),
            original_text=original_text or None,
        )

    def _container_pair_id(self, element: Any, pair_ids: dict) -> str:
        key = element.get("i") or element.get("id")
        if key is not None:
            return self._normalize_pair_id(key, pair_ids)  # type: ignore[return-value]
        number = len(pair_ids)
        pair_id = f"p{number}"
        pair_ids[f"__generated_{number}"] = pair_id
        return pair_id

    def _normalize_pair_id(self, source_pair_id: str | None, pair_ids: dict) -> str | None:
        if source_pair_id is None:
            return None
        pair_id = pair_ids.get(source_pair_id)
        if pair_id is None:
            pair_id = pair_ids[source_pair_id] = f"p{len(pair_ids)}"
        return pair_id
