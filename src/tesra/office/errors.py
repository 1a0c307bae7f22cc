"""The office error family: every failure of DOCX and PPTX work."""

from __future__ import annotations

__all__ = [
    "OfficeError",
    "OfficeRuntimeUnavailable",
    "OfficeProtocolError",
    "OfficeProtocolVersionError",
    "OfficeWorkerError",
    "OfficeTimeoutError",
    "OfficeCancelledError",
    "OfficePackageError",
    "OfficeUnsupportedPackageError",
    "OfficeValidationError",
    "OfficeReinsertionError",
]


class OfficeError(Exception):
    """Any failure of office work: the one class callers catch."""


class OfficeRuntimeUnavailable(OfficeError):
    """The worker runtime cannot be used."""


class OfficeProtocolError(OfficeError):
    """The worker's frames or payloads break the protocol."""


class OfficeProtocolVersionError(OfficeProtocolError):
    """The installed runtime speaks another protocol major version."""


class OfficeWorkerError(OfficeError):
    """The worker process failed or reported a failure."""


class OfficeTimeoutError(OfficeError):
    """A deadline of worker work passed."""


class OfficeCancelledError(OfficeError):
    """Cancelled office work (exported for callers; cancellation raises AsyncExportCancelled)."""


class OfficePackageError(OfficeError, ValueError):
    """The office package is unsafe, damaged or too large.

    ``path`` is the file it concerns once the message names it ("" for a
    package without one: given as bytes or a stream, or written to a sink);
    None while nobody has told yet which package it concerns."""

    path: str | None = None


class OfficeUnsupportedPackageError(OfficePackageError):
    """A well-formed package of a kind the system does not handle."""


class OfficeValidationError(OfficeError, ValueError):
    """A written package failed validation."""


class OfficeReinsertionError(OfficeError, ValueError):
    """Translations cannot be put back as asked."""
