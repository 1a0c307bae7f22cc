"""The TMX ``header`` element as a ``HeaderData`` record."""

from __future__ import annotations

from typing import Any

from tesra.core.tmx_keys import add_header_note, add_property, normalize_key
from tesra.parsers.tmx.models import HeaderData
from tesra.parsers.tmx.xml_utils import element_children, local_name

__all__ = ["TmxHeaderParser", "normalize_key"]


def _attribute(element: Any, name: str) -> str:
    value = element.get(name)
    return value if value else ""


class TmxHeaderParser:
    """Reads a ``header`` element; keeps no state."""

    __slots__ = ()

    def parse(self, element: Any) -> HeaderData:
        tool = _attribute(element, "creationtool") or "unknown_origin"
        version = _attribute(element, "creationtoolversion")
        origin = f"{tool} {version}".strip()
        timestamp = _attribute(element, "creationdate")
        extensions: dict[str, str] = {"input_format": "tmx"}
        self._add_if_present(extensions, "admin_locale", element.get("adminlang"))
        self._add_if_present(extensions, "data_type", element.get("datatype"))
        self._add_if_present(extensions, "segmentation", element.get("segtype"))
        self._add_if_present(extensions, "translation_memory_format", element.get("o-tmf"))
        self._add_if_present(extensions, "tool_name", tool)
        self._add_if_present(extensions, "tool_version", version)
        srclang = _attribute(element, "srclang")
        if srclang == "*all*":
            srclang = ""
        tgtlang = _attribute(element, "tgtlang")
        notes = 1  # the number the header's note keys go on from
        for child in element_children(element):
            name = local_name(child.tag)
            if not name:  # a comment or processing instruction
                continue
            if name == "prop":
                notes = add_property(extensions, child.get("type"), child.text or "", notes)
            elif name == "note":
                if child.text:
                    notes = add_header_note(extensions, child.text, notes)
            elif child.text and not any(local_name(c.tag) for c in child):
                # An element of elements (ude and its maps) is no text to keep.
                extensions["property." + self._normalize_key(name)] = child.text
        return HeaderData(origin, timestamp, srclang, tgtlang, extensions)

    def _add_if_present(self, extensions: dict[str, str], key: str, value: str | None) -> None:
        if isinstance(value, str) and value:
            extensions[key] = value

    def _normalize_key(self, value: str) -> str:
        return normalize_key(value)
