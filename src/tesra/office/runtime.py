"""The worker runtime: protocol version, metadata, executable and its digest.

The runtime package ``tesra_office_runtime`` may be absent, or present
without a worker build (its code ships with the package, its executable and
``runtime.json`` do not). Both cases mean "no worker": the metadata reads as
the in-process record and the office code works in process.
"""

from __future__ import annotations

import hashlib
import importlib
import json
import os
from pathlib import Path
from typing import Any

from tesra.office.errors import OfficeProtocolVersionError, OfficeRuntimeUnavailable
from tesra.office.models import OfficeRuntimeInfo

__all__ = [
    "PROTOCOL_MAJOR", "PROTOCOL_MINOR", "PYTHON_FALLBACK_RUNTIME", "RUNTIME_PACKAGE",
    "load_runtime_info", "executable_path", "validate_executable_digest",
]

PROTOCOL_MAJOR = 1
PROTOCOL_MINOR = 0
PYTHON_FALLBACK_RUNTIME = OfficeRuntimeInfo("python-fallback", 1, 0)
RUNTIME_PACKAGE = "tesra_office_runtime"
_DIGEST_CHUNK = 1048576
_TEXT_KEYS = ("worker_version", "rid", "build_commit", "openxml_sdk_version", "sha256")


def _runtime_package() -> Any | None:
    try:
        return importlib.import_module(RUNTIME_PACKAGE)
    except ModuleNotFoundError as exc:
        if exc.name != RUNTIME_PACKAGE:
            raise
        return None


def _package_folder(package: str) -> Path:
    module = importlib.import_module(package)
    return Path(module.__file__).parent  # type: ignore[arg-type]


def _load_runtime_json(package: str) -> dict[str, Any]:
    try:
        text = (_package_folder(package) / "runtime.json").read_text(encoding="utf-8")
    except FileNotFoundError:
        raise OfficeRuntimeUnavailable("Office runtime metadata is missing") from None
    value = json.loads(text)
    if not isinstance(value, dict):
        raise OfficeRuntimeUnavailable("Office runtime metadata must be a JSON object")
    return {str(key): item for key, item in value.items()}


def _metadata_int(metadata: dict, key: str) -> int:
    value = metadata.get(key)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return int(value.strip())
    return 0


def _metadata_text(metadata: dict, key: str) -> str:
    value = metadata.get(key, "")
    return value if isinstance(value, str) else str(value)


def load_runtime_info() -> OfficeRuntimeInfo:
    """The runtime's metadata, read afresh; the in-process record without a worker build."""
    if _runtime_package() is None:
        return PYTHON_FALLBACK_RUNTIME
    if _runtime_metadata_missing():
        # The runtime's code without a worker build: nothing to report, and
        # the in-process engine does the work.
        return PYTHON_FALLBACK_RUNTIME
    metadata = _load_runtime_json(RUNTIME_PACKAGE)
    texts = {key: _metadata_text(metadata, key) for key in _TEXT_KEYS}
    info = OfficeRuntimeInfo(
        texts["worker_version"], _metadata_int(metadata, "protocol_major"),
        _metadata_int(metadata, "protocol_minor"), texts["rid"], texts["build_commit"],
        texts["openxml_sdk_version"], texts["sha256"],
    )
    if info.protocol_major != PROTOCOL_MAJOR:
        raise OfficeProtocolVersionError(
            f"Office runtime protocol {info.protocol_major}.{info.protocol_minor} is "
            f"incompatible with client protocol {PROTOCOL_MAJOR}.{PROTOCOL_MINOR}"
        )
    return info


def _executable_name() -> str:
    return "tesra-office.exe" if os.name == "nt" else "tesra-office"


def executable_path() -> Path | str:
    """The worker executable: ``TESRA_OFFICE_WORKER``, else the runtime package's."""
    configured = os.environ.get("TESRA_OFFICE_WORKER", "")
    if configured:
        if not os.path.lexists(configured):
            raise OfficeRuntimeUnavailable(f"Office worker executable not found: {configured}")
        return configured
    package = _runtime_package()
    if package is None:
        raise OfficeRuntimeUnavailable(
            "Install tesra-python[office] to use the external Office worker runtime."
        )
    locate = getattr(package, "executable_path", None)
    if locate is not None:
        return Path(locate())
    path = _package_folder(RUNTIME_PACKAGE) / "bin" / _executable_name()
    if not path.exists():
        raise OfficeRuntimeUnavailable(f"Office worker executable not found: {path}")
    return path


def validate_executable_digest(path: Any, expected_sha256: str) -> None:
    if not expected_sha256:
        return
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while chunk := handle.read(_DIGEST_CHUNK):
            digest.update(chunk)
    if digest.hexdigest().lower() != expected_sha256.lower():
        raise OfficeRuntimeUnavailable("Office worker executable digest mismatch")


def _runtime_metadata_missing() -> bool:
    """Whether the runtime package is installed without its ``runtime.json``."""
    return (_runtime_package() is not None
            and not (_package_folder(RUNTIME_PACKAGE) / "runtime.json").exists())


def worker_available() -> bool:
    """Whether a worker executable can be located and exists; starts nothing.

    The runtime package's own executable counts only with the metadata that
    names its digest: without it, it could not be verified before it runs.
    A worker named by ``TESRA_OFFICE_WORKER`` is the user's explicit choice.
    """
    try:
        if not os.environ.get("TESRA_OFFICE_WORKER", "") and _runtime_metadata_missing():
            return False
        return os.path.exists(executable_path())
    except Exception:
        return False
