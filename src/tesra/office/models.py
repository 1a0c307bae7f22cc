"""Records that office operations return or carry."""

from __future__ import annotations

import dataclasses
import os
from typing import IO, Any, Union

from tesra.core.checks import expected_type_error

__all__ = [
    "OfficeWarning",
    "OfficeExportResult",
    "OfficeRuntimeInfo",
    "DocumentSource",
    "DocumentSink",
]

# A source package: a path, the package's bytes, or a readable binary stream.
DocumentSource = Union[str, "os.PathLike[str]", bytes, IO[bytes]]
# An output: a path or a writable binary stream.
DocumentSink = Union[str, "os.PathLike[str]", IO[bytes]]

_ANY = object()


def _check(record: object, kinds: dict[str, Any]) -> None:
    for name, kind in kinds.items():
        value = getattr(record, name)
        if kind is _ANY:
            continue
        if kind == "optional_str":
            if value is None or isinstance(value, str):
                continue
            raise expected_type_error("str or None", value)
        if not isinstance(value, kind):
            raise expected_type_error(kind.__name__, value)


@dataclasses.dataclass(frozen=True, slots=True)
class OfficeWarning:
    """One non-fatal finding of an import or export."""

    code: str
    message: str
    unit_id: str | None = None
    part: str | None = None
    extensions: dict = dataclasses.field(default_factory=dict)

    def __post_init__(self) -> None:
        _check(self, {"code": str, "message": str, "unit_id": "optional_str",
                      "part": "optional_str", "extensions": dict})


@dataclasses.dataclass(frozen=True, slots=True)
class OfficeExportResult:
    """What every office export returns."""

    output_path: Any
    units_written: int
    warnings: tuple = ()
    source_fingerprint: str = ""
    output_bytes: int = 0

    def __post_init__(self) -> None:
        _check(self, {"output_path": _ANY, "units_written": int, "warnings": tuple,
                      "source_fingerprint": str, "output_bytes": int})


@dataclasses.dataclass(frozen=True, slots=True)
class OfficeRuntimeInfo:
    """Metadata of the office worker runtime (or of the in-process engine)."""

    worker_version: str
    protocol_major: int
    protocol_minor: int
    rid: str = ""
    build_commit: str = ""
    openxml_sdk_version: str = ""
    sha256: str = ""

    def __post_init__(self) -> None:
        _check(self, {"worker_version": str, "protocol_major": int, "protocol_minor": int,
                      "rid": str, "build_commit": str, "openxml_sdk_version": str,
                      "sha256": str})
