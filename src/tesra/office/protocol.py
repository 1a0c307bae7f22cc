"""Frames of the office worker protocol, and the units they carry.

A frame is a 32-byte big-endian header ("TES1", major, minor, type, flags,
request id, payload length) followed by a compact UTF-8 JSON object. The
functions here do no I/O.
"""

from __future__ import annotations

import dataclasses
import json
import struct
import uuid
from collections.abc import Mapping
from typing import Any

from tesra.core.checks import expected_type_error
from tesra.core.locale_tags import locale_entry
from tesra.data.structure import Data, Tags, TargetData, TargetTags, TextPart, TranslationStatus
from tesra.office.errors import OfficeProtocolError
from tesra.office.runtime import PROTOCOL_MAJOR, PROTOCOL_MINOR

__all__ = [
    "MAGIC", "HEADER", "FrameType", "ProtocolFrame", "encode_frame", "decode_frame",
    "check_header", "data_to_unit_payload", "unit_payload_to_data", "target_tags_from_data",
]

MAGIC = b"TES1"
HEADER = struct.Struct(">4sHHHH16sI")
_DEFAULT_MAX_FRAME_BYTES = 16777216


class FrameType:
    HELLO = 1
    READY = 2
    EXTRACT_REQUEST = 3
    REINSERT_REQUEST = 4
    TRANSLATION_UNIT = 5
    TRANSLATION_END = 6
    CANCEL = 7
    DOCUMENT_START = 16
    UNIT = 17
    WARNING = 18
    PROGRESS = 19
    RESULT = 20
    ERROR = 21
    DONE = 22


@dataclasses.dataclass(frozen=True, slots=True)
class ProtocolFrame:
    frame_type: int
    request_id: uuid.UUID
    payload: dict
    required: bool = True
    major: int = PROTOCOL_MAJOR
    minor: int = PROTOCOL_MINOR


def _too_large() -> OfficeProtocolError:
    return OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")


def encode_frame(frame: ProtocolFrame, max_frame_bytes: int = _DEFAULT_MAX_FRAME_BYTES) -> bytes:
    if not isinstance(frame, ProtocolFrame):
        raise expected_type_error("tesra.office.protocol.ProtocolFrame", frame)
    if type(max_frame_bytes) is not int:
        raise expected_type_error("int", max_frame_bytes)
    payload = json.dumps(frame.payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    if len(payload) > max_frame_bytes:
        raise _too_large()
    header = HEADER.pack(MAGIC, frame.major, frame.minor, frame.frame_type,
                         1 if frame.required else 0, frame.request_id.bytes, len(payload))
    return header + payload


def check_header(header: bytes, max_frame_bytes: int) -> int:
    """The payload length a frame header announces, after its checks.

    A reader calls this before it reads the payload, so that a frame that
    announces more than ``max_frame_bytes`` (up to 4 GiB) is refused before
    anything of it is read or held.
    """
    if len(header) < HEADER.size:
        raise OfficeProtocolError("Office protocol frame is truncated")
    magic, major, _minor, _type, _flags, _rid, length = HEADER.unpack_from(header)
    if magic != MAGIC:
        raise OfficeProtocolError("Invalid Office protocol frame magic")
    if major != PROTOCOL_MAJOR:
        raise OfficeProtocolError(f"Unsupported Office protocol major version: {major}")
    if length > max_frame_bytes:
        raise _too_large()
    return length


def decode_frame(data: bytes, max_frame_bytes: int = _DEFAULT_MAX_FRAME_BYTES) -> ProtocolFrame:
    if not isinstance(data, bytes):
        raise expected_type_error("bytes", data)
    length = check_header(data, max_frame_bytes)
    _magic, major, minor, frame_type, flags, request_id, _length = HEADER.unpack_from(data)
    payload = data[HEADER.size:]
    if len(payload) != length:
        raise OfficeProtocolError("Office protocol payload length mismatch")
    value = json.loads(payload.decode("utf-8"))
    if not isinstance(value, dict):
        raise OfficeProtocolError("Office protocol payload must be an object")
    return ProtocolFrame(frame_type, uuid.UUID(bytes=request_id), value, bool(flags & 1),
                         major, minor)


# --- unit payloads ------------------------------------------------------------------


def _locale_target(data: Data, target_locale: str | None) -> TargetData | None:
    """The unit's translation under ``target_locale`` however the locale is spelt (``locale_entry``), or None."""
    if isinstance(target_locale, str) and target_locale and data.targets:
        return locale_entry(data.targets, target_locale)
    return None


def _chosen_target(data: Data, target_locale: str | None) -> str | None:
    target = _locale_target(data, target_locale)
    return data.target if target is None else target.text


def data_to_unit_payload(unit_id: str, data: Data, target_locale: str | None = None) -> dict:
    if not isinstance(unit_id, str):
        raise expected_type_error("str", unit_id)
    if not isinstance(data, Data):
        raise expected_type_error("tesra.data.structure.Data", data)
    if target_locale is not None and not isinstance(target_locale, str):
        raise expected_type_error("str or None", target_locale)
    return {
        "required": {"unit_id": unit_id, "source": data.source,
                     "target": _chosen_target(data, target_locale) or ""},
        "optional": {"target_locale": target_locale, "extensions": data.extensions},
    }


def _text(value: Any) -> str:
    """A JSON value where text is expected: numbers as their decimal text,
    other non-strings as their JSON text."""
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def unit_payload_to_data(payload: Mapping) -> tuple[str, Data]:
    if not isinstance(payload, Mapping):
        raise expected_type_error("Mapping", payload)
    required = payload.get("required")
    optional = payload.get("optional", {})
    if not isinstance(required, Mapping):
        raise OfficeProtocolError("Office unit payload is missing required fields")
    if not isinstance(optional, Mapping):
        optional = {}
    unit_id = _text(required.get("unit_id", ""))
    source = _text(required.get("source", ""))
    target = required.get("target")
    status = _text(required.get("status", TranslationStatus.UNKNOWN.value))
    raw = optional.get("extensions")
    extensions = ({_text(k): _text(v) for k, v in raw.items()} if isinstance(raw, Mapping) else {})
    tags = Tags(source_parts=[TextPart(source)]) if source else None
    return unit_id, Data(source=source, target=None if target is None else _text(target),
                         tags=tags, status=TranslationStatus(status), extensions=extensions)


def target_tags_from_data(data: Data, target_locale: str | None) -> TargetTags | None:
    target = _locale_target(data, target_locale)
    if target is not None:
        return target.tags
    if data.tags is None or not data.tags.target_parts:
        return None
    return TargetTags(data.tags.target_tag_map, data.tags.target_parts)
