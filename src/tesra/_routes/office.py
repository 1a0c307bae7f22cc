"""The DOCX and PPTX import routes, and the public read functions over them.

The routes check the caller's arguments and hand them, unchanged, to the
office backend's function of the same name: the engine choice, the progress
display, the unit ids, the header and the errors are the backend's. The
source is passed on unchecked: a path, the package's bytes or a stream.
"""

from __future__ import annotations

import functools
import importlib
from typing import Any

from tesra.core.arguments import projection_options
from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error
from tesra.core.streams import naming_stream
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "import_docx", "stream_docx", "import_docx_async",
    "import_pptx", "stream_pptx", "import_pptx_async",
    "public_office_function",
]


def _office() -> Any:
    return importlib.import_module("tesra.office")


def _checked(source_locale: object, target_locale: object, options: object,
             projection: tuple) -> dict[str, Any]:
    check_str(source_locale)
    check_optional_str(target_locale)
    if options is not None:
        cls = importlib.import_module("tesra.office.options").OfficeImportOptions
        if not isinstance(options, cls):
            raise expected_type_error("tesra.office.options.OfficeImportOptions or None", options)
    return projection_options(*projection)


def _routes(word: str) -> tuple[Any, Any, Any]:
    """The blocking, streaming and asynchronous routes of one office format."""

    def import_route(
        filepath: Any, source_locale: str = "", target_locale: str | None = None, *,
        options: Any = None, progress: bool = True, include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True, inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Any:
        common = _checked(source_locale, target_locale, options, (
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes))
        check_bool(progress)
        return getattr(_office(), f"import_{word}")(
            filepath, source_locale, target_locale, options=options, progress=progress, **common)

    def stream_route(
        filepath: Any, source_locale: str = "", target_locale: str | None = None, *,
        options: Any = None, progress: bool = False, include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True, inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Any:
        common = _checked(source_locale, target_locale, options, (
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes))
        check_bool(progress)
        return naming_stream(getattr(_office(), f"stream_{word}")(
            filepath, source_locale, target_locale, options=options, progress=progress, **common), filepath)

    def async_route(
        filepath: Any, source_locale: str = "", target_locale: str | None = None, *,
        options: Any = None, include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True, inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Any:
        common = _checked(source_locale, target_locale, options, (
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes))
        return naming_stream(getattr(_office(), f"import_{word}_async")(
            filepath, source_locale, target_locale, options=options, **common), filepath)

    upper = word.upper()
    for route, name, doc in (
        (import_route, f"import_{word}", f"A {upper} document read whole through the office backend."),
        (stream_route, f"stream_{word}", f"A {upper} document streamed through the office backend."),
        (async_route, f"import_{word}_async",
         f"An asynchronous iterator of the units of a {upper} document (not awaited)."),
    ):
        route.__name__ = route.__qualname__ = name
        route.__doc__ = doc
    return import_route, stream_route, async_route


import_docx, stream_docx, import_docx_async = _routes("docx")
import_pptx, stream_pptx, import_pptx_async = _routes("pptx")

_KINDS = {"read": "import_{}", "stream": "stream_{}", "async": "import_{}_async"}


def public_office_function(module: str, kind: str, word: str) -> Any:
    """The public ``docx`` or ``pptx`` function of a read module (``kind``: read, stream, async)."""
    name = _KINDS[kind].format(word)
    route = globals()[name]

    @functools.wraps(route)
    def public(*args: Any, **kwargs: Any) -> Any:
        return globals()[name](*args, **kwargs)

    public.__name__ = public.__qualname__ = word
    public.__module__ = module
    return public
