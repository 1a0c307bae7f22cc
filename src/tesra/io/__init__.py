"""Safe output and the package's own document files.

- ``tesra.io.atomic``: output files that appear whole or not at all, and the
  cooperative cancellation of blocking writers.
- ``tesra.io.filenames``: portable file names of per-locale outputs.
- ``tesra.io.temporaries``: private temporaries (output siblings, spool
  directories) named so that a later run removes those a killed one left.
- ``tesra.io.inputs``: input files opened for reading, regular files only.
- ``tesra.io.zip_package``: ZIP packages from untrusted hands, their
  directory checked and their members inflated in bounded steps.
- ``tesra.io.legacy_json_stream``: the incremental JSON reader and the
  streaming reader of native JSON documents.
- ``tesra.io.json``: the native JSON document layout and its writer.
- ``tesra.io.stream_json``: the JSONL line writer.

The names below are resolved on first access, so importing this package
loads none of its modules.
"""

from __future__ import annotations

from tesra.core.lazy import lazy_getattr as _lazy_getattr

_NAMES: dict[str, str] = {
    **dict.fromkeys(
        (
            "AsyncExportCancelled",
            "AtomicOutput",
            "atomic_output_path",
            "raise_if_cancelled",
            "run_cancellable_export",
        ),
        "tesra.io.atomic",
    ),
    **dict.fromkeys(
        (
            "FILENAME_COLLISION",
            "FILENAME_TOO_LONG",
            "LocaleFilenameError",
            "MAX_LOCALE_OUTPUTS",
            "RESERVED_LOCALE",
            "TOO_MANY_OUTPUTS",
            "UNSAFE_LOCALE",
            "locale_output_names",
        ),
        "tesra.io.filenames",
    ),
    "stream_tesra_json": "tesra.io.legacy_json_stream",
    "write_document_json": "tesra.io.json",
    **dict.fromkeys(
        ("DEFAULT_JSON_CONTEXT", "TesraJsonContext", "write_tesra_json_stream"),
        "tesra.io.stream_json",
    ),
}

__all__ = sorted(_NAMES)


__getattr__ = _lazy_getattr(__name__, _NAMES)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_NAMES))
