"""The DOCX and PPTX import routes, and the public read functions over them.

The routes check the caller's arguments and hand them, unchanged, to the
office backend's function of the same name: the engine choice, the progress
display, the unit ids, the header and the errors are the backend's. The
source is passed on unchecked: a path, the package's bytes or a stream.
"""

from __future__ import annotations

import importlib
from typing import Any

from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.core.arguments import projection_options
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "import_docx", "stream_docx", "import_docx_async",
    "import_pptx", "stream_pptx", "import_pptx_async",
    "public_office_function",
]


def _office() -> Any:
    return importlib.import_module("tesra.office")


def _check_options(options: object) -> None:
    if options is None:
        return
    cls = importlib.import_module("tesra.office.options").OfficeImportOptions
    if not isinstance(options, cls):
        raise expected_type_error("tesra.office.options.OfficeImportOptions or None", options)


def _checked(source_locale: object, target_locale: object, options: object,
             projection: tuple) -> dict[str, Any]:
    check_str(source_locale)
    check_optional_str(target_locale)
    _check_options(options)
    return projection_options(*projection)


def _route(name: str, *, progress_default: bool | None) -> Any:
    def route(
        filepath: Any,
        source_locale: str = "",
        target_locale: str | None = None,
        *,
        options: Any = None,
        progress: bool | None = progress_default,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Any:
        common = _checked(source_locale, target_locale, options, (
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes,
        ))
        extra: dict[str, Any] = {}
        if progress_default is not None:
            check_bool(progress)
            extra["progress"] = progress
        elif progress is not None:
            raise TypeError(f"{name}() got an unexpected keyword argument 'progress'")
        return getattr(_office(), name)(
            filepath, source_locale, target_locale, options=options, **extra, **common
        )

    route.__name__ = route.__qualname__ = name
    route.__doc__ = f"The office backend's {name}, with the caller's arguments checked."
    return route


import_docx = _route("import_docx", progress_default=True)
stream_docx = _route("stream_docx", progress_default=False)
import_docx_async = _route("import_docx_async", progress_default=None)
import_pptx = _route("import_pptx", progress_default=True)
stream_pptx = _route("stream_pptx", progress_default=False)
import_pptx_async = _route("import_pptx_async", progress_default=None)

_PUBLIC = {
    ("read", "docx"): import_docx, ("read", "pptx"): import_pptx,
    ("stream", "docx"): stream_docx, ("stream", "pptx"): stream_pptx,
    ("async", "docx"): import_docx_async, ("async", "pptx"): import_pptx_async,
}


def public_office_function(module: str, kind: str, word: str) -> Any:
    """The public ``docx`` or ``pptx`` function of a read module (``kind``: read, stream, async)."""
    route = _PUBLIC[(kind, word)]

    def public(*args: Any, **kwargs: Any) -> Any:
        return globals()[route.__name__](*args, **kwargs)

    public.__name__ = public.__qualname__ = word
    public.__module__ = module
    public.__doc__ = route.__doc__
    public.__wrapped__ = route  # type: ignore[attr-defined]
    return public
