"""The office error family: every failure of DOCX and PPTX work."""

from __future__ import annotations

__all__ = [
    "OfficeError",
    "OfficeRuntimeUnavailable",
    "OfficeProtocolError",
    "OfficeProtocolVersionError",
    "OfficeWorkerError",
    "OfficeWorkerRefusal",
    "OfficeTimeoutError",
    "OfficeCancelledError",
    "OfficePackageError",
    "OfficeUnsupportedPackageError",
    "OfficeValidationError",
    "OfficeReinsertionError",
]


class OfficeError(Exception):
    """Any failure of office work: the one class callers catch.

    ``path`` is the file it concerns once the message names it ("" for a
    package without one: given as bytes or a stream, or written to a sink);
    None while nobody has told yet which file it concerns.

    A failure of the worker or its process is also an ``OSError``; a
    refusal of the package or of the translations is also a ``ValueError``,
    so callers that know only the host's two kinds catch them too.
    """

    path: str | None = None


class OfficeRuntimeUnavailable(OfficeError, OSError):
    """The worker runtime cannot be used."""


class OfficeProtocolError(OfficeError, OSError):
    """The worker's frames or payloads break the protocol."""


class OfficeProtocolVersionError(OfficeProtocolError):
    """The installed runtime speaks another protocol major version."""


class OfficeWorkerError(OfficeError, OSError):
    """The worker process failed or reported a failure."""


class OfficeTimeoutError(OfficeError, OSError):
    """A deadline of worker work passed (not the host's ``TimeoutError``)."""


class OfficeCancelledError(OfficeError):
    """Cancelled office work (exported for callers; cancellation raises AsyncExportCancelled)."""


class OfficePackageError(OfficeError, ValueError):
    """The office package is unsafe, damaged or too large."""


class OfficeUnsupportedPackageError(OfficePackageError):
    """A well-formed package of a kind the system does not handle."""


class OfficeWorkerRefusal(OfficeWorkerError, ValueError):
    """The worker refused the request (an ERROR frame): most often the package
    it was given, so it is a ``ValueError`` as well as a worker error."""


class OfficeValidationError(OfficeError, ValueError):
    """A written package failed validation."""


class OfficeReinsertionError(OfficeError, ValueError):
    """Translations cannot be put back as asked."""
