"""The CSV and XLSX import routes: blocking, streaming, asynchronous, per target.

Each route turns its keywords into one ``TabularImportOptions`` (an invalid
value fails before the file is touched), builds the format's extractor and
drives it with the shared collection and streaming helpers of
``tesra._routes.common``. The XLSX family is the CSV family with ``sheet_name`` and
``sheet_index`` after ``comment_column``. The import dispatcher binds these
routes under their own names.
"""

from __future__ import annotations

import importlib
import inspect
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from tesra._routes import common
from tesra.core.checks import check_bool, check_str, expected_type_error, type_label
from tesra.core.collector import release_in_steps
from tesra.core.forwarding import checked
from tesra.core.streams import naming_stream
from tesra.core.write_arguments import WRITE_CHECKS
from tesra.data.structure import BaseStructure, Data
from tesra.io.atomic import raise_if_cancelled, until_cancelled
from tesra.parsers.csv.extraction import CsvExtractor
from tesra.parsers.xlsx.extraction import XlsxExtractor
from tesra.tabular import build_import_options, parse_base_lang
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "import_csv", "stream_csv", "import_csv_async", "import_csv_targets",
    "import_xlsx", "stream_xlsx", "import_xlsx_async", "import_xlsx_targets",
    "convert_csv_to_xliff", "convert_xlsx_to_xliff",
]


def _exact(cls: type) -> Any:
    label = type_label(cls)

    def check(value: Any) -> None:
        if type(value) is not cls:
            raise expected_type_error(label, value)

    return check


def _mapping_or_none(value: Any) -> None:
    if value is not None and not isinstance(value, Mapping):
        raise expected_type_error("mapping or None", value)


_ROUTE_CHECKS = {
    **WRITE_CHECKS,
    "filepath": check_str,
    "source_path": check_str,
    "target_path": check_str,
    "progress": check_bool,
    "target_columns": _mapping_or_none,
    "include_tags": check_bool,
    "tag_syntax": _exact(TagSyntax),
    "unsupported_tags": _exact(UnsupportedTagPolicy),
    "runtime_placeholders": check_bool,
    "inline_placeholders": check_bool,
}

_TABLE_KEYWORDS = (
    ("header_mode", "auto"), ("include_header_as_data", False), ("source_column", "auto"),
    ("target_column", "auto"), ("target_columns", None), ("id_column", "auto"),
    ("status_column", "auto"), ("comment_column", "auto"),
)
_SHEET_KEYWORDS = (("sheet_name", ""), ("sheet_index", 0))
_TAIL_KEYWORDS = (("preserve_extra_columns", True), ("strict_language_headers", True))
_PROJECTION = (
    ("include_tags", False), ("tag_syntax", TagSyntax.NATIVE),
    ("unsupported_tags", UnsupportedTagPolicy.ERROR), ("runtime_placeholders", True),
    ("inline_placeholders", True), ("placeholder_syntaxes", None),
)
_PROJECTION_NAMES = tuple(name for name, _ in _PROJECTION)


def _signature(workbook: bool, progress: bool, targets: bool) -> inspect.Signature:
    p = inspect.Parameter
    parameters = [
        p("filepath", p.POSITIONAL_OR_KEYWORD),
        p("source_locale", p.POSITIONAL_OR_KEYWORD, default=""),
    ]
    if not targets:
        parameters.append(p("target_locale", p.POSITIONAL_OR_KEYWORD, default=None))
    keywords: list[tuple[str, Any]] = [("progress", True)] if progress else []
    keywords += [kw for kw in _TABLE_KEYWORDS if not (targets and kw[0] == "target_column")]
    if workbook:
        keywords += list(_SHEET_KEYWORDS)
    keywords += list(_TAIL_KEYWORDS) + list(_PROJECTION)
    parameters += [p(name, p.KEYWORD_ONLY, default=default) for name, default in keywords]
    return inspect.Signature(parameters)


def _options(values: Mapping[str, Any]) -> Any:
    names = [name for name, _ in _TABLE_KEYWORDS + _SHEET_KEYWORDS + _TAIL_KEYWORDS]
    return build_import_options(**{name: values[name] for name in names if name in values})


def _projection(values: Mapping[str, Any]) -> dict[str, Any]:
    return {name: values[name] for name in _PROJECTION_NAMES}


def _build_structure(extractor: Any, parsed_data: dict) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _build_structure_for_target(extractor: Any, target_locale: str, parsed_data: dict) -> BaseStructure:
    language = parse_base_lang(target_locale)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=target_locale,
        data=parsed_data,
        target_locales=(target_locale,),
        source_language=extractor.source_language,
        target_language=language,
        target_languages=(language,),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=dict(extractor.extensions),
    )


def _check_target_pair(pair: object) -> tuple[str, Data]:
    if type(pair) is tuple and len(pair) == 2 and isinstance(pair[0], str) and type(pair[1]) is Data:
        return pair  # type: ignore[return-value]
    raise expected_type_error("tuple[str, tesra.data.structure.Data]", pair)


def _collect_target_rows(rows: Iterable[Mapping], desc: str, progress: bool) -> dict[str, dict[str, Data]]:
    """Every row's units gathered by locale; a repeated id is merged into the first."""
    result: dict[str, dict[str, Data]] = {}
    iterator = iter(rows)
    bar = None
    try:
        source: Iterable = iterator
        if progress:
            from tqdm import tqdm

            bar = tqdm(iterator, desc=desc, unit="units")
            source = bar
        for row in source:
            if not isinstance(row, Mapping):
                raise expected_type_error("mapping", row)
            for locale, pair in row.items():
                check_str(locale)
                unit_id, unit = _check_target_pair(pair)
                units = result.setdefault(locale, {})
                stored = units.get(unit_id)
                if stored is None:
                    units[unit_id] = unit
                else:
                    common._merge_data(stored, unit)
    finally:
        if bar is not None:
            bar.close()
        common._close_iterator(iterator)
    return result


def _import(extractor_class: type, desc: str, values: Mapping[str, Any], cancellation: Any = None) -> BaseStructure:
    options = _options(values)
    extractor = extractor_class(values["filepath"], values["source_locale"], values["target_locale"], options)
    items = extractor.extract(**_projection(values))
    if cancellation is not None:
        items = until_cancelled(items, cancellation)
    data = common._collect_items(items, desc, values["progress"])
    return _build_structure(extractor, data)


def _stream(extractor_class: type, desc: str, values: Mapping[str, Any]) -> Any:
    options = _options(values)
    extractor = extractor_class(values["filepath"], values["source_locale"], values["target_locale"], options)
    items = common._prime_items(extractor.extract(**_projection(values)))
    return naming_stream(common._streaming_structure(_build_structure(extractor, {}), items), values["filepath"])


def _import_async(extractor_class: type, desc: str, values: Mapping[str, Any]) -> Any:
    options = _options(values)
    extractor = extractor_class(values["filepath"], values["source_locale"], values["target_locale"], options)
    return naming_stream(extractor.extract_async(**_projection(values)), values["filepath"])


def _import_targets(extractor_class: type, desc: str, values: Mapping[str, Any]) -> dict[str, BaseStructure]:
    options = _options(values)
    extractor = extractor_class(values["filepath"], values["source_locale"], None, options)
    rows = _collect_target_rows(extractor.extract_target_rows(), desc, values["progress"])
    projection = _projection(values)
    result: dict[str, BaseStructure] = {}
    for locale in extractor.target_locales:
        units = common._project_data_dict(
            rows.get(locale, {}), native_syntax=TagSyntax.HTML, **projection
        )
        result[locale] = _build_structure_for_target(extractor, locale, units)
    return result


def _route(name: str, run: Any, extractor_class: type, desc: str, workbook: bool, progress: bool,
           targets: bool, doc: str) -> Any:
    signature = _signature(workbook, progress, targets)

    def route(*args: Any, **kwargs: Any) -> Any:
        values = dict(signature.bind(*args, **kwargs).arguments)
        values.setdefault("target_locale", None)
        return run(extractor_class, desc, values)

    route.__signature__ = signature  # type: ignore[attr-defined]
    route.__name__ = route.__qualname__ = name
    route.__doc__ = doc
    route.__module__ = __name__
    return checked(_ROUTE_CHECKS)(route)


def _family(word: str, extractor_class: type, desc: str, workbook: bool) -> dict[str, Any]:
    return {
        f"import_{word}": _route(
            f"import_{word}", _import, extractor_class, desc, workbook, True, False,
            "The whole table as a document (progress shown unless progress=False).",
        ),
        f"stream_{word}": _route(
            f"stream_{word}", _stream, extractor_class, desc, workbook, False, False,
            "The table as a stream of units; its first row is read now.",
        ),
        f"import_{word}_async": _route(
            f"import_{word}_async", _import_async, extractor_class, desc, workbook, False, False,
            "The table's units as an asynchronous iterator, read on a worker thread.",
        ),
        f"import_{word}_targets": _route(
            f"import_{word}_targets", _import_targets, extractor_class, desc, workbook, True, True,
            "One single-target document per target-language column of the table.",
        ),
    }


globals().update(_family("csv", CsvExtractor, "Parsing CSV", False))
globals().update(_family("xlsx", XlsxExtractor, "Parsing XLSX", True))


# --- tables converted to XLIFF ---------------------------------------------------


def _conversion_signature(workbook: bool) -> inspect.Signature:
    p = inspect.Parameter
    keywords: list[tuple[str, Any]] = [("source_locale", ""), ("target_locale", None)]
    keywords += list(_TABLE_KEYWORDS)
    if workbook:
        keywords += list(_SHEET_KEYWORDS)
    keywords += list(_TAIL_KEYWORDS) + [("progress", True)]
    return inspect.Signature(
        [p("source_path", p.POSITIONAL_OR_KEYWORD), p("target_path", p.POSITIONAL_OR_KEYWORD)]
        + [p(name, p.KEYWORD_ONLY, default=default) for name, default in keywords]
    )


def _write_xliff(document: BaseStructure, target_path: str, cancellation: Any) -> None:
    """One XLIFF file: a ``file`` element per target locale when the document
    has several and no single one, else the document as it stands. A set
    ``cancellation`` event stops the writer with no file."""
    exporters = importlib.import_module("tesra.exporters")
    xliff = importlib.import_module("tesra.exporters.xliff")
    if document.target_locale is None and document.target_locales:
        from tesra.data.targets import split_targets

        documents = split_targets(document)
        try:
            if cancellation is None:
                exporters.export_xliff_targets(documents, target_path)
            else:
                xliff.export_xliff_targets_cancellable(documents, target_path, False, True, cancellation)
        finally:
            for split in documents.values():
                release_in_steps(split.data)
    elif cancellation is None:
        exporters.export_xliff(document, target_path)
    else:
        xliff.export_xliff_cancellable(document, target_path, False, True, cancellation)


# The conversions with the cancellation event first: the coroutine forms
# run them on a worker thread.
CANCELLABLE_CONVERSIONS: dict[str, Callable[..., None]] = {}


def _converter(name: str, extractor_class: type, desc: str, workbook: bool, doc: str) -> Any:
    signature = _conversion_signature(workbook)

    def run(cancellation: Any, *args: Any, **kwargs: Any) -> None:
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        values = bound.arguments
        # Read as the import route reads (its projection defaults), the
        # cancellation tested at every unit: a large table takes most of the run.
        reading = {**dict(_PROJECTION), **values, "filepath": values["source_path"]}
        document = _import(extractor_class, desc, reading, cancellation)
        try:
            raise_if_cancelled(cancellation)
            _write_xliff(document, values["target_path"], cancellation)
        finally:
            release_in_steps(document.data)

    def convert(*args: Any, **kwargs: Any) -> None:
        run(None, *args, **kwargs)

    CANCELLABLE_CONVERSIONS[name] = run

    convert.__signature__ = signature  # type: ignore[attr-defined]
    convert.__name__ = convert.__qualname__ = name
    convert.__doc__ = doc
    convert.__module__ = __name__
    return checked(_ROUTE_CHECKS)(convert)


convert_csv_to_xliff = _converter(
    "convert_csv_to_xliff", CsvExtractor, "Parsing CSV", False,
    "A CSV table written as one XLIFF file (the whole table is read first).",
)
convert_xlsx_to_xliff = _converter(
    "convert_xlsx_to_xliff", XlsxExtractor, "Parsing XLSX", True,
    "One sheet of an XLSX workbook written as one XLIFF file (the whole sheet is read first).",
)


def _public(route_name: str, public_name: str) -> Any:
    """The public read function of a route: the same parameters and checks,
    the route looked up in this module at the call."""
    from tesra.core.forwarding import forwarder

    made = forwarder(__name__, route_name, _ROUTE_CHECKS, public_name)(globals()[route_name])
    made.__doc__ = globals()[route_name].__doc__
    return made


# The CSV and XLSX functions of the public read modules, by module.
PUBLIC_FUNCTIONS: dict[str, dict[str, Any]] = {
    "tesra.parse": {
        "csv": _public("import_csv", "csv"),
        "csv_targets": _public("import_csv_targets", "csv_targets"),
        "xlsx": _public("import_xlsx", "xlsx"),
        "xlsx_targets": _public("import_xlsx_targets", "xlsx_targets"),
    },
    "tesra.parse.async_": {
        "csv": _public("import_csv_async", "csv"),
        "xlsx": _public("import_xlsx_async", "xlsx"),
    },
    "tesra.stream": {
        "csv": _public("stream_csv", "csv"),
        "xlsx": _public("stream_xlsx", "xlsx"),
    },
    "tesra.stream.async_": {
        "csv": _public("import_csv_async", "csv"),
        "xlsx": _public("import_xlsx_async", "xlsx"),
    },
}


def public_function(module: str, name: str) -> Any:
    """The CSV or XLSX function ``name`` of the public read module ``module``."""
    function = PUBLIC_FUNCTIONS[module][name]
    function.__module__ = module
    return function
