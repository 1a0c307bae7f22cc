"""The reading functions of ``tesra.parse``, ``tesra.stream`` and
``tesra.parse.async_``, made from one table.

Each has one shape: check the format's own arguments, then ``progress`` where
the namespace has it, then the six projection options, and hand them
unchanged to the format's import route (``tesra.importers``, loaded by the
first call). A row of ``READERS`` gives a format's leading parameters, how
they are checked, its route and its documentation in each namespace;
``NAMESPACES`` gives what a namespace adds: the route's affixes, ``progress``
and the return annotation.
"""

from __future__ import annotations

import importlib
import inspect
from collections.abc import Callable, Mapping
from typing import Any, NamedTuple

from tesra._routes.deferred import route
from tesra.core.arguments import check_document_arguments, projection_options
from tesra.core.checks import check_bool, check_str
from tesra.core.errors import naming_source
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy
from tesra.parsers.po.modes import PoImportMode
from tesra.parsers.tmx.models import TmxParseMode

__all__ = ["READERS", "NAMESPACES", "reading_functions"]

Arguments = Mapping[str, Any]

_PROJECTION = (
    ("include_tags", "bool", False),
    ("tag_syntax", "_TagSyntax", TagSyntax.NATIVE),
    ("unsupported_tags", "_UnsupportedTagPolicy", UnsupportedTagPolicy.ERROR),
    ("runtime_placeholders", "bool", True),
    ("inline_placeholders", "bool", True),
    ("placeholder_syntaxes", "_Any", None),
)
_PROJECTION_NAMES = tuple(name for name, _annotation, _default in _PROJECTION)


def _check_progress(arguments: Arguments) -> None:
    if "progress" in arguments:
        check_bool(arguments["progress"])


def _path_options(arguments: Arguments, projection: tuple) -> dict:
    check_str(arguments["filepath"])
    _check_progress(arguments)
    return projection_options(*projection)


def _tmx_options(arguments: Arguments, projection: tuple) -> dict:
    options = route("tmx").check_tmx_arguments(
        arguments["filepath"], arguments["source_language"], arguments["target_language"],
        arguments["domain"], arguments["mode"], projection,
    )
    _check_progress(arguments)
    return options


def _po_options(arguments: Arguments, projection: tuple) -> dict:
    options = route("po").check_po_arguments(
        arguments["filepath"], arguments["source_locale"], arguments["target_locale"],
        arguments["mode"], projection,
    )
    _check_progress(arguments)
    return options


def _document_options(arguments: Arguments, projection: tuple) -> dict:
    target_file = (arguments["target_filepath"],) if "target_filepath" in arguments else ()
    options = check_document_arguments(
        arguments["filepath"], arguments["source_locale"], arguments["target_locale"], projection,
        *target_file,
    )
    _check_progress(arguments)
    return options


# A leading parameter: name, annotation, default; the keyword-only ones are
# passed on by name, the others by position.
_FILE = (("filepath", "str", inspect.Parameter.empty),)
_TMX = (
    *_FILE, ("source_language", "str | None", None), ("target_language", "str | None", None),
    ("domain", "str | None", None), ("mode", "_TmxParseMode", TmxParseMode.FULL),
)
_LOCALES = (*_FILE, ("source_locale", "str", ""), ("target_locale", "str | None", None))
_PO_MODE = (("mode", "_PoImportMode | str", PoImportMode.AUTO),)
_JSON_I18N = (*_LOCALES, ("target_filepath", "str | None", None), ("target_filepaths", "_Any", None))


class Reader(NamedTuple):
    """One format: its parameters, their check, and its text in each namespace."""

    leading: tuple
    keywords: tuple
    options: Callable[[Arguments, tuple], dict]
    progress: bool
    docs: tuple[str, str, str]


class Namespace(NamedTuple):
    """What a namespace adds to every format's function."""

    route: str
    progress: bool
    returns: str
    doc: int
    aliases: Mapping[str, str]


READERS: dict[str, Reader] = {
    "file": Reader(_FILE, (), _path_options, False, (
        "The whole document of a file of any supported format (progress shown).",
        "A file of any supported format as a stream.",
        "The units of a file of any supported format; the format is detected now.",
    )),
    "tesra": Reader(_FILE, (), _path_options, True, (
        "A native text file read whole.",
        "A native text file as a stream.",
        "The units of a native text file.",
    )),
    "tesra_json": Reader(_FILE, (), _path_options, True, (
        "A native JSON document read whole.",
        "A native JSON document as a stream.",
        "The units of a native JSON document.",
    )),
    "xliff": Reader(_FILE, (), _path_options, True, (
        "An XLIFF 1.2 or 2.x file read whole; units split by target locale are merged.",
        "An XLIFF file as a stream; its header is read now.",
        "The units of an XLIFF file; the root element is checked now.",
    )),
    "tmx": Reader(_TMX, (), _tmx_options, True, (
        "A TMX file read whole; with ``progress`` off the engine may read it at once.",
        "A TMX file as a stream; the header is read now, the units as they are iterated.",
        "The units of a TMX file as an asynchronous iterator; the root is checked now.",
    )),
    "po": Reader(_LOCALES, _PO_MODE, _po_options, True, (
        "A gettext catalogue read whole; ``mode`` may be given as its text.",
        "A gettext catalogue as a stream; the file is opened by this call.",
        "The units of a gettext catalogue; a text that names no mode fails now.",
    )),
    "html": Reader(_LOCALES, (), _document_options, True, (
        "An HTML document read whole.",
        "An HTML document as a stream; the file is read up to its first unit by this call.",
        "The units of an HTML document; nothing is read before the first step.",
    )),
    "idml": Reader(_LOCALES, (), _document_options, True, (
        "An IDML package read whole.",
        "An IDML package as a stream; the package is opened by this call.",
        "The units of an IDML package; nothing is read before the first step.",
    )),
    "json_i18n": Reader(_JSON_I18N, (), _document_options, True, (
        "A JSON i18n catalogue (with its target files, or multilingual) read whole.",
        "A JSON i18n catalogue as a stream; the file is opened by this call.",
        "The units of a JSON i18n catalogue; nothing is read before the first step.",
    )),
}

NAMESPACES: dict[str, Namespace] = {
    "tesra.parse": Namespace("import_{}", True, "_BaseStructure", 0, {"_TmxParseMode": "TmxParseMode"}),
    "tesra.stream": Namespace("stream_{}", False, "_StreamingStructure", 1, {}),
    "tesra.parse.async_": Namespace("import_{}_async", False, "", 2, {}),
}


def _signature(reader: Reader, namespace: Namespace) -> inspect.Signature:
    def parameter(name: str, annotation: str, default: Any, kind: Any) -> inspect.Parameter:
        annotation = namespace.aliases.get(annotation, annotation)
        return inspect.Parameter(name, kind, default=default, annotation=annotation)

    positional = inspect.Parameter.POSITIONAL_OR_KEYWORD
    keyword = inspect.Parameter.KEYWORD_ONLY
    progress = (("progress", "bool", True),) if reader.progress and namespace.progress else ()
    return inspect.Signature(
        [
            *(parameter(*row, positional) for row in reader.leading),
            *(parameter(*row, keyword) for row in (*reader.keywords, *progress, *_PROJECTION)),
        ],
        return_annotation=namespace.returns or inspect.Signature.empty,
    )


def _reading_function(name: str, reader: Reader, namespace_name: str) -> Callable[..., Any]:
    namespace = NAMESPACES[namespace_name]
    signature = _signature(reader, namespace)
    route_name = namespace.route.format(name)
    # The whole-document routes tell a fault found after the reader with the
    # file too; ``import_file`` does so itself, around its reader only, as
    # detection's refusal names the file already.
    naming = namespace_name == "tesra.parse" and route_name != "import_file"
    positional = tuple(row[0] for row in reader.leading)
    keywords = tuple(
        parameter for parameter in signature.parameters
        if parameter not in positional and parameter not in _PROJECTION_NAMES
    )

    def read(arguments: dict[str, Any]) -> Any:
        options = reader.options(arguments, tuple(arguments[key] for key in _PROJECTION_NAMES))
        routes = importlib.import_module("tesra.importers")
        call = getattr(routes, route_name)
        if not naming:
            return call(
                *(arguments[key] for key in positional), **{key: arguments[key] for key in keywords}, **options,
            )
        with naming_source(arguments[positional[0]]):
            return call(
                *(arguments[key] for key in positional), **{key: arguments[key] for key in keywords}, **options,
            )

    return _compiled(name, signature, read, reader.docs[namespace.doc], namespace_name)


def _compiled(
    name: str, signature: inspect.Signature, read: Callable[[dict[str, Any]], Any], doc: str, module: str,
) -> Callable[..., Any]:
    """A plain function with ``signature`` that hands its arguments to ``read``:
    a call binds them as any function's does, at no cost of its own."""
    scope: dict[str, Any] = {"_read": read}
    text = []
    for index, parameter in enumerate(signature.parameters.values()):
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY and "*" not in text:
            text.append("*")
        if parameter.default is inspect.Parameter.empty:
            text.append(parameter.name)
        else:
            scope[f"_default{index}"] = parameter.default
            text.append(f"{parameter.name}=_default{index}")
    source = f"def {name}({', '.join(text)}):\n    return _read(locals())\n"
    exec(compile(source, f"<reading function {module}.{name}>", "exec"), scope)
    function = scope[name]
    function.__annotations__ = {
        parameter.name: parameter.annotation for parameter in signature.parameters.values()
    }
    if signature.return_annotation is not inspect.Signature.empty:
        function.__annotations__["return"] = signature.return_annotation
    function.__doc__ = doc
    function.__module__ = module
    return function


def reading_functions(namespace_name: str) -> dict[str, Callable[..., Any]]:
    """Every format's reading function of the namespace, by name."""
    return {name: _reading_function(name, reader, namespace_name) for name, reader in READERS.items()}
