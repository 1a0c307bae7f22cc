"""Documents written as XLIFF 1.2.

Units stream from the lazily prepared document straight into lxml's
incremental writer inside an atomic output: one unit is in memory at a time,
and the file appears under its name only when it is complete. A document
without a selected target locale is split per locale (on disk for a stream)
and gives one ``file`` element per locale. The exporter writes its own
layout: a line break and two spaces per depth before each element that
begins a line.

Trans-unit ids are unique and non-empty within each ``file`` element: the
"unit_id" extension, else the document's unit id, else "tu-" and the unit's
position; a repeat gets "#" and a number (see ``tesra.io.unique_ids``).
"""

from __future__ import annotations

import itertools
from collections.abc import Callable, Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any, Protocol, Union

from lxml import etree

from tesra.core.checks import expected_type_error, path_text
from tesra.core.forwarding import checked, checked_coroutine
from tesra.core.write_arguments import WRITE_CHECKS
from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData
from tesra.data.targets import StreamingTargetSplit, check_extract_item, close_iterator, split_targets
from tesra.export_projection import prepare_export_document
from tesra.exporters._segments import XmlWriter, chosen_parts, report_missing_code
from tesra.exporters._segments import indent as _indent
from tesra.exporters._segments import is_close as _is_close
from tesra.exporters._segments import is_open as _is_open
from tesra.io.atomic import AsyncExportCancelled, atomic_output_path, raise_if_cancelled, run_cancellable_export
from tesra.io.unique_ids import UniqueIds
from tesra.tabular import iter_items

__all__ = [
    "XLIFF_NS", "export_xliff", "export_xliff_async", "export_xliff_from_json",
    "export_xliff_from_json_async", "export_xliff_targets", "export_xliff_targets_async",
]

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
NSMAP = {None: XLIFF_NS}
Structure = Union[BaseStructure, StreamingStructure]

_XML_SPACE = "xml:space"  # written under its reserved prefix, never a generated one
_DEFAULT_RESOURCE = "tesra"
_DEFAULT_DATATYPE = "plaintext"
_ID_SPOOL_PREFIX = "tesra-xliff-ids-"
# Ids held in memory per file element before they move to a disk spool.
_ID_MEMORY_COUNT = 65536
_ID_MEMORY_BYTES = 8388608

_XLIFF = f"{{{XLIFF_NS}}}xliff"
_FILE = f"{{{XLIFF_NS}}}file"
_BODY = f"{{{XLIFF_NS}}}body"
_TRANS_UNIT = f"{{{XLIFF_NS}}}trans-unit"
_NOTE = f"{{{XLIFF_NS}}}note"

_STATES = {
    TranslationStatus.APPROVED: "final",
    TranslationStatus.REVIEWED: "needs-review-l10n",
    TranslationStatus.TRANSLATED: "translated",
    TranslationStatus.NEW: "new",
    TranslationStatus.DRAFT: "needs-translation",
    TranslationStatus.REJECTED: "needs-translation",
}

_STRUCTURE_LABEL = "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"


class _Closable(Protocol):
    def close(self) -> None: ...


_iter_items = iter_items
_close_iterator = close_iterator


def _text_extension(unit: Data, key: str, default: str) -> str:
    value = unit.extensions.get(key)
    if value is None:
        return default
    if not isinstance(value, str):
        raise expected_type_error("str", value)
    return value


# -- segments and inline codes -------------------------------------------------------


def _build_code(code: TieData, *, qualified: bool = True) -> etree._Element:
    """The empty ``bx``, ``ex`` or ``x`` element for one inline code."""
    name = "bx" if _is_open(code.type) else "ex" if _is_close(code.type) else "x"
    element = etree.Element(f"{{{XLIFF_NS}}}{name}" if qualified else name)
    element.set("id", code.id)
    if code.pair_id is not None:
        element.set("rid", code.pair_id)
    return element


def _write_segment(
    xf: XmlWriter, name: str, text: str, parts: list, tag_map: Mapping[str, Any],
    attributes: Mapping[str, str] | None = None, *, unit_id: str | None = None,
) -> None:
    """One ``source`` or ``target`` element with its text and inline codes."""
    tag = f"{{{XLIFF_NS}}}{name}"
    if not parts:  # the common case: plain text
        with xf.element(tag, attributes or {}):
            xf.write(text)
        return
    parts, tag_map = chosen_parts(text, parts, tag_map, unit_id=unit_id)
    with xf.element(tag, attributes or {}):
        for part in parts:
            if type(part) is TextPart:
                xf.write(part.value)
                continue
            code = tag_map.get(part.ref)
            if code is None:
                report_missing_code(part.ref, unit_id=unit_id)
                continue
            if type(code) is not TieData:
                raise expected_type_error("tesra.data.structure.TieData", code)
            # No namespace of its own: the file's default namespace claims it.
            xf.write(_build_code(code, qualified=False))


# -- trans-units ---------------------------------------------------------------------


def _target_attributes(status: TranslationStatus) -> dict[str, str] | None:
    if not isinstance(status, TranslationStatus):
        raise expected_type_error("tesra.data.structure.TranslationStatus", status)
    state = _STATES.get(status)
    return None if state is None else {"state": state}


def _target_entry(value: object) -> TargetData:
    if type(value) is not TargetData:
        raise expected_type_error("tesra.data.structure.TargetData", value)
    return value  # type: ignore[return-value]


def _chosen_target(unit: Data, target_locale: str | None) -> tuple[str | None, TranslationStatus, list, Mapping]:
    """The target text a trans-unit shows in a file for ``target_locale``,
    with its status, parts and tag map."""
    tags = unit.tags
    text, status = unit.target, unit.status
    parts = tags.target_parts if tags is not None else []
    tag_map = tags.target_tag_map if tags is not None else {}
    selected = None
    if target_locale is not None:
        entry = unit.targets.get(target_locale)
        if entry is not None:
            selected = _target_entry(entry)
    if selected is None and text is None and len(unit.targets) == 1:
        selected = _target_entry(next(iter(unit.targets.values())))
    if selected is not None:
        text = selected.text
        if selected.status is not TranslationStatus.UNKNOWN:
            status = selected.status
        if selected.tags is not None:
            parts, tag_map = selected.tags.parts, selected.tags.tag_map
        else:
            parts, tag_map = [], {}
    return text, status, parts, tag_map


def _file_ids() -> UniqueIds:
    return UniqueIds(_ID_SPOOL_PREFIX, memory_count=_ID_MEMORY_COUNT, memory_bytes=_ID_MEMORY_BYTES)


def _trans_unit_id(unit_id: str, unit: Data, ids: UniqueIds | None, position: int) -> str:
    preferred = _text_extension(unit, "unit_id", "") or unit_id or f"tu-{position}"
    return preferred if ids is None else ids.unique(preferred)


def _write_trans_unit(
    xf: XmlWriter, unit_id: str, unit: Data, target_locale: str | None,
    *, ids: UniqueIds | None = None, position: int = 1,
) -> None:
    """One ``trans-unit``; ``ids`` keeps its id unique within the ``file``."""
    attributes = {"id": _trans_unit_id(unit_id, unit, ids, position)}
    space = unit.extensions.get("space")
    if space is not None and not isinstance(space, str):
        raise expected_type_error("str or None", space)
    if space:
        attributes[_XML_SPACE] = space
    tags = unit.tags
    _indent(xf, 3)
    with xf.element(_TRANS_UNIT, attributes):
        _indent(xf, 4)
        _write_segment(
            xf, "source", unit.source,
            tags.source_parts if tags is not None else [],
            tags.source_tag_map if tags is not None else {},
            unit_id=unit_id,
        )
        text, status, parts, tag_map = _chosen_target(unit, target_locale)
        if text is not None:
            _indent(xf, 4)
            _write_segment(xf, "target", text, parts, tag_map, _target_attributes(status), unit_id=unit_id)
        for comment in unit.comments:
            if type(comment) is not Comment:
                raise expected_type_error("tesra.data.structure.Comment", comment)
            if comment.context:
                _indent(xf, 4)
                with xf.element(_NOTE):
                    xf.write(comment.context)
        _indent(xf, 3)


# -- file elements -------------------------------------------------------------------


def _resource_key(item: object) -> str:
    _, unit = check_extract_item(item)
    return _text_extension(unit, "resource", _DEFAULT_RESOURCE)


def _iter_resource_groups(items: Iterable) -> Iterator[tuple[str, Iterator]]:
    """Consecutive runs of units with one "resource" extension, lazily."""
    return itertools.groupby(items, key=_resource_key)


def _write_file(
    xf: XmlWriter, document: Structure, resource_key: str, units: Iterable, cancellation: Any
) -> None:
    units = iter(units)
    raise_if_cancelled(cancellation)
    first = next(units, None)
    raise_if_cancelled(cancellation)
    datatype = _DEFAULT_DATATYPE
    if first is not None:
        check_extract_item(first)
        # An empty datatype is not a valid XLIFF value.
        datatype = _text_extension(first[1], "data_type", _DEFAULT_DATATYPE) or _DEFAULT_DATATYPE
    attributes = {
        "original": resource_key or _DEFAULT_RESOURCE,
        "datatype": datatype,
        "source-language": document.source_locale,
    }
    target_locale = document.target_locale
    if target_locale is not None:
        attributes["target-language"] = target_locale
    _indent(xf, 1)
    with xf.element(_FILE, attributes):
        _indent(xf, 2)
        xf.write(etree.Element("header"))
        _indent(xf, 2)
        with xf.element(_BODY), _file_ids() as ids:
            if first is not None:
                _write_trans_unit(xf, *first, target_locale, ids=ids, position=1)
                for position, item in enumerate(units, 2):
                    raise_if_cancelled(cancellation)
                    unit_id, unit = check_extract_item(item)
                    _write_trans_unit(xf, unit_id, unit, target_locale, ids=ids, position=position)
            raise_if_cancelled(cancellation)
            _indent(xf, 2)
        _indent(xf, 1)


def _write_resource_files(xf: XmlWriter, document: Structure, items: Iterable, cancellation: Any) -> None:
    written = False
    for key, group in _iter_resource_groups(items):
        raise_if_cancelled(cancellation)
        _write_file(xf, document, key, group, cancellation)
        written = True
    if not written:
        _write_file(xf, document, _DEFAULT_RESOURCE, (), cancellation)


# -- document frames -----------------------------------------------------------------


def _write_document(filepath: object, cancellation: Any, body: Callable[[XmlWriter], None]) -> None:
    """The XML declaration and the ``xliff`` root around what ``body`` writes,
    inside an atomic output; the root's end tag and a final line break close it."""
    path = Path(path_text(filepath))
    raise_if_cancelled(cancellation)
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        with etree.xmlfile(output, encoding="UTF-8") as xf:
            xf.write_declaration()
            with xf.element(_XLIFF, {"version": "1.2"}, nsmap=NSMAP):
                body(xf)
                raise_if_cancelled(cancellation)
                _indent(xf, 0)
        raise_if_cancelled(cancellation)
        output.write(b"\n")


def _export_xliff_single(
    document: Structure, filepath: object, group_by_resource: bool, cancellation: Any
) -> None:
    items = iter(_iter_items(document))
    try:
        def body(xf: XmlWriter) -> None:
            if group_by_resource:
                _write_resource_files(xf, document, items, cancellation)
            else:
                _write_file(xf, document, _DEFAULT_RESOURCE, items, cancellation)

        _write_document(filepath, cancellation, body)
    except AsyncExportCancelled:
        return
    finally:
        _close_iterator(items)


def _check_structure(value: object) -> Structure:
    if type(value) is not BaseStructure and type(value) is not StreamingStructure:
        raise expected_type_error(_STRUCTURE_LABEL, value)
    return value  # type: ignore[return-value]


def _check_locale_pair(item: object, document_check: Any) -> tuple[str, Any]:
    if type(item) is not tuple or len(item) != 2 or not isinstance(item[0], str):
        raise expected_type_error("tuple[str, document]", item)
    document_check(item[1])
    return item  # type: ignore[return-value]


def _mapping_items(documents: object) -> Iterable:
    items = getattr(documents, "items", None)
    if not callable(items):
        raise expected_type_error("mapping of target locale to document", documents)
    return items()


def _export_xliff_targets(
    documents: Mapping[str, Structure], filepath: object, group_by_resource: bool, cancellation: Any
) -> None:
    def body(xf: XmlWriter) -> None:
        for pair in _mapping_items(documents):
            _, document = _check_locale_pair(pair, _check_structure)
            raise_if_cancelled(cancellation)
            items = iter(_iter_items(document))
            try:
                if group_by_resource:
                    _write_resource_files(xf, document, items, cancellation)
                else:
                    _write_file(xf, document, _DEFAULT_RESOURCE, items, cancellation)
            finally:
                _close_iterator(items)

    try:
        _write_document(filepath, cancellation, body)
    except AsyncExportCancelled:
        return


def _export_xliff(document: Structure, filepath: object, group_by_resource: bool, cancellation: Any) -> None:
    """One ``file`` element per target locale when none is selected, else one document."""
    if type(document) is BaseStructure and document.target_locale is None:
        per_locale = split_targets(document)
        if per_locale:
            _export_xliff_targets(per_locale, filepath, group_by_resource, cancellation)
            return
    elif type(document) is StreamingStructure and document.target_locale is None:
        split = StreamingTargetSplit(document, _cancellation=cancellation)
        try:
            with split as per_locale:
                if per_locale:
                    _export_xliff_targets(per_locale, filepath, group_by_resource, cancellation)
                else:
                    _export_xliff_single(split._source_stream(), filepath, group_by_resource, cancellation)
        except AsyncExportCancelled:
            return
        return
    _export_xliff_single(document, filepath, group_by_resource, cancellation)


# -- entry points --------------------------------------------------------------------

# Documents mappings are checked pair by pair where they are read.
_CHECKS = {name: check for name, check in WRITE_CHECKS.items() if name != "documents"}


def _prepared_targets(documents: Mapping[str, BaseStructure], resolve_placeholders: bool) -> dict:
    prepared = {}
    for pair in _mapping_items(documents):
        locale, document = _check_locale_pair(pair, _check_base_structure)
        prepared[locale] = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    return prepared


def _check_base_structure(value: object) -> None:
    if type(value) is not BaseStructure:
        raise expected_type_error("tesra.data.structure.BaseStructure", value)


def _stream_json(source_json: object) -> StreamingStructure:
    from tesra.io.legacy_json_stream import stream_tesra_json

    return stream_tesra_json(source_json)


@checked(_CHECKS)
def export_xliff(
    document: Structure, filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """Write the document as XLIFF 1.2: one ``file`` element per target locale
    when none is selected, else one (or one per resource run with
    ``group_by_resource``)."""
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _export_xliff(prepared, filepath, group_by_resource, None)


@checked(_CHECKS)
def export_xliff_targets(
    documents: Mapping[str, BaseStructure], filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """Write one XLIFF 1.2 file holding the documents one after another, in
    the mapping's order; each gives its own ``file`` elements."""
    prepared = _prepared_targets(documents, resolve_placeholders)
    _export_xliff_targets(prepared, filepath, group_by_resource, None)


@checked_coroutine(_CHECKS)
async def export_xliff_async(
    document: Structure, filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """``export_xliff`` on a worker thread; cancelling the await stops it and leaves no file."""

    def work(cancellation: Any) -> None:
        prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
        _export_xliff(prepared, filepath, group_by_resource, cancellation)

    await run_cancellable_export(work)


@checked_coroutine(_CHECKS)
async def export_xliff_targets_async(
    documents: Mapping[str, BaseStructure], filepath: object, *, group_by_resource: bool = False,
    resolve_placeholders: bool = True,
) -> None:
    """``export_xliff_targets`` on a worker thread; cancelling the await stops it and leaves no file."""

    def work(cancellation: Any) -> None:
        _export_xliff_targets(
            _prepared_targets(documents, resolve_placeholders), filepath, group_by_resource, cancellation
        )

    await run_cancellable_export(work)


@checked(_CHECKS)
def export_xliff_from_json(source_json: object, target_xliff: object, *, resolve_placeholders: bool = True) -> None:
    """Convert a native JSON document file to XLIFF 1.2, reading its units as they are written."""
    export_xliff(_stream_json(source_json), target_xliff, resolve_placeholders=resolve_placeholders)


@checked_coroutine(_CHECKS)
async def export_xliff_from_json_async(
    source_json: object, target_xliff: object, *, resolve_placeholders: bool = True
) -> None:
    """``export_xliff_from_json`` on a worker thread; the file is opened there too."""

    def work(cancellation: Any) -> None:
        document = _stream_json(source_json)
        prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
        _export_xliff(prepared, target_xliff, False, cancellation)

    await run_cancellable_export(work)
