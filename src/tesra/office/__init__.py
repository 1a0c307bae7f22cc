"""DOCX and PPTX documents: import, streaming, export, through the outside worker or in process."""

from __future__ import annotations

from tesra.office.backend import (
    export_docx,
    export_docx_async,
    export_pptx,
    export_pptx_async,
    import_docx,
    import_docx_async,
    import_pptx,
    import_pptx_async,
    stream_docx,
    stream_pptx,
)
from tesra.office.errors import (
    OfficeCancelledError,
    OfficeError,
    OfficePackageError,
    OfficeProtocolError,
    OfficeProtocolVersionError,
    OfficeReinsertionError,
    OfficeRuntimeUnavailable,
    OfficeTimeoutError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
    OfficeWorkerError,
    OfficeWorkerRefusal,
)
from tesra.office.models import (
    DocumentSink,
    DocumentSource,
    OfficeExportResult,
    OfficeRuntimeInfo,
    OfficeWarning,
)
from tesra.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
    TagMismatchPolicy,
)

__all__ = [
    "DocumentSink", "DocumentSource", "ExtraTranslationPolicy", "MissingTranslationPolicy",
    "OfficeCancelledError", "OfficeError", "OfficeExportOptions", "OfficeExportResult",
    "OfficeImportOptions", "OfficePackageError", "OfficeProtocolError",
    "OfficeProtocolVersionError", "OfficeReinsertionError", "OfficeRuntimeInfo",
    "OfficeRuntimeUnavailable", "OfficeTimeoutError", "OfficeUnsupportedPackageError",
    "OfficeValidationError", "OfficeValidationMode", "OfficeWarning", "OfficeWorkerError",
    "OfficeWorkerRefusal",
    "TagMismatchPolicy", "export_docx", "export_docx_async", "export_pptx",
    "export_pptx_async", "import_docx", "import_docx_async", "import_pptx",
    "import_pptx_async", "stream_docx", "stream_pptx",
]
