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
from tesra.office.errors import *  # noqa: F401,F403
from tesra.office.errors import __all__ as _errors
from tesra.office.models import *  # noqa: F401,F403
from tesra.office.models import __all__ as _models
from tesra.office.options import *  # noqa: F401,F403
from tesra.office.options import __all__ as _options
from tesra.office.runtime import worker_available

__all__ = [
    "import_docx", "import_docx_async", "import_pptx", "import_pptx_async", "stream_docx",
    "stream_pptx", "export_docx", "export_docx_async", "export_pptx", "export_pptx_async",
    "worker_available", *_options, *_models, *_errors,
]
