"""The TMX ``header`` element as a ``HeaderData`` record."""

from __future__ import annotations

from typing import Any

from tesra.parsers.tmx.models import HeaderData
from tesra.parsers.tmx.xml_utils import element_children, local_name

__all__ = ["TmxHeaderParser", "normalize_key"]


def normalize_key(value: str) -> str:
    """A property type or element name as an extension key suffix."""
    return value.lower().replace(" ", "_").replace("-", "_")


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
        for child in element_children(element):
            name = local_name(child.tag)
            if not name:  # a comment or processing instruction
                continue
            if name == "prop":
                key = "property." + self._normalize_key(child.get("type") or "unknown")
                extensions[key] = child.text or ""
            elif child.text:
                extensions["property." + self._normalize_key(name)] = child.text
        return HeaderData(origin, timestamp, srclang, tgtlang, extensions)

    def _add_if_present(self, extensions: dict[str, str], key: str, value: str | None) -> None:
        if isinstance(value, str) and value:
            extensions[key] = value

    def _normalize_key(self, value: str) -> str:
        return normalize_key(value)
