"""The DOCX and PPTX export entries: forwarders to the office backend.

The two formats differ only in their word ("docx", "pptx") and in the name
of the source parameter, so both modules are made here. The office package
is bound at the first call.
"""

from __future__ import annotations

import importlib
import inspect
from typing import Any

from tesra.core.forwarding import checked, checked_coroutine
from tesra.core.write_arguments import WRITE_CHECKS, check_office_result

__all__ = ["office_exporters"]


def _signature(source: str) -> inspect.Signature:
    p = inspect.Parameter
    return inspect.Signature([
        p("document", p.POSITIONAL_OR_KEYWORD),
        p("filepath", p.POSITIONAL_OR_KEYWORD),
        p(source, p.POSITIONAL_OR_KEYWORD, default=None),
        p("target_locale", p.KEYWORD_ONLY, default=None),
        p("options", p.KEYWORD_ONLY, default=None),
        p("resolve_placeholders", p.KEYWORD_ONLY, default=True),
    ])


def office_exporters(word: str) -> tuple[Any, Any]:
    """The blocking and asynchronous exporters of one office format."""
    source = f"source_{word}"
    name = f"export_{word}"

    def backend(suffix: str) -> Any:
        return getattr(importlib.import_module("tesra.office"), name + suffix)

    def export(document: Any, filepath: Any, *args: Any, **kwargs: Any) -> Any:
        arguments = _signature(source).bind(document, filepath, *args, **kwargs)
        arguments.apply_defaults()
        values = arguments.arguments
        return backend("")(
            values["document"], values["filepath"], **{
                source: values[source], "target_locale": values["target_locale"],
                "options": values["options"],
                "resolve_placeholders": values["resolve_placeholders"],
            }
        )

    async def export_async(document: Any, filepath: Any, *args: Any, **kwargs: Any) -> Any:
        arguments = _signature(source).bind(document, filepath, *args, **kwargs)
        arguments.apply_defaults()
        values = arguments.arguments
        result = await backend("_async")(
            values["document"], values["filepath"], **{
                source: values[source], "target_locale": values["target_locale"],
                "options": values["options"],
                "resolve_placeholders": values["resolve_placeholders"],
            }
        )
        return check_office_result(result)

    for function, suffix in ((export, ""), (export_async, "_async")):
        function.__signature__ = _signature(source)  # type: ignore[attr-defined]
        function.__name__ = function.__qualname__ = name + suffix
        function.__module__ = f"tesra.exporters.{word}"
        function.__doc__ = (
            f"Write the document into a copy of the {word.upper()} package ``{source}`` "
            "through the office backend; returns its OfficeExportResult."
        )
    return checked(WRITE_CHECKS)(export), checked_coroutine(WRITE_CHECKS)(export_async)
