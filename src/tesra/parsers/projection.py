"""What every reader's units go through on their way to the caller.

Readers keep inline codes in their own tag syntax and leave placeholders as
they stand. The caller of an import chooses whether placeholders become
tokens (runtime and inline ones separately, optionally only some syntaxes)
and whether inline tags are written into the texts in a tag syntax; this
module applies those choices unit by unit and closes the reader behind the
stream on every way out.
"""

from __future__ import annotations

import copy
from collections.abc import Generator, Iterable, Iterator
from typing import Any, Protocol

from tesra.core.checks import expected_type_error
from tesra.data.structure import Data, Tags, TargetData, TargetTags, TextPart, UnitMap
from tesra.data.targets import ExtractItem, check_extract_item, close_iterator
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "project_items", "batch_projection", "project_data", "native_projector", "project_marked_items",
    "MarkedBatchProjection", "Unprojected",
]


class _Closable(Protocol):
    def close(self) -> None: ...


def _check_bool(value: object) -> None:
    if type(value) is not bool:
        raise expected_type_error("bool", value)


def _check_data(value: object) -> None:
    if type(value) is not Data:
        raise expected_type_error("tesra.data.structure.Data", value)


def _check_tag_options(tag_syntax: object, native_syntax: object, unsupported_tags: object) -> None:
    if type(tag_syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", tag_syntax)
    if type(native_syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", native_syntax)
    if type(unsupported_tags) is not UnsupportedTagPolicy:
        raise expected_type_error("tesra.types.content.UnsupportedTagPolicy", unsupported_tags)


def _check_stream_options(
    include_tags: object, tag_syntax: object, native_syntax: object, unsupported_tags: object,
    runtime_placeholders: object, inline_placeholders: object,
) -> None:
    _check_bool(include_tags)
    _check_tag_options(tag_syntax, native_syntax, unsupported_tags)
    _check_bool(runtime_placeholders)
    _check_bool(inline_placeholders)


def _project_placeholders(
    data: Data, *, runtime_placeholders: bool, inline_placeholders: bool, placeholder_syntaxes: Any
) -> Data:
    _check_data(data)
    _check_bool(runtime_placeholders)
    _check_bool(inline_placeholders)
    if not runtime_placeholders and not inline_placeholders:
        return data
    flags = data.extensions.get("flags")
    if flags is not None and not isinstance(flags, str):
        raise expected_type_error("str or None", flags)
    from tesra.placeholders import project_data  # the public placeholder module, on first use

    return project_data(
        data,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        syntaxes=placeholder_syntaxes,
        gettext_flags=(flags,) if flags else None,
    )


def _plain_parts(text: str) -> list:
    return [TextPart(text)] if text else []


def _render(
    text: str, parts: list, tag_map: dict, tag_syntax: TagSyntax, native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
) -> str:
    # The inline-content model loads with the first unit whose tags are written into its text.
    from tesra.types.content import render_segment, segment_from_legacy

    segment = segment_from_legacy(text, parts, tag_map, syntax=native_syntax)
    return render_segment(segment, tag_syntax, native_syntax=native_syntax, unsupported_tags=unsupported_tags)


def _project_data_in_place(
    projected: Data, *, tag_syntax: TagSyntax, native_syntax: TagSyntax, unsupported_tags: UnsupportedTagPolicy
) -> Data:
    """Write the unit's inline codes into its texts, in ``tag_syntax``.

    Once a text carries its markup, its parts and tag map no longer describe
    it: they are replaced by the rendered text as one run and an empty map,
    so the unit still validates, exports and projects again.
    """
    _check_data(projected)
    _check_tag_options(tag_syntax, native_syntax, unsupported_tags)
    options = (tag_syntax, native_syntax, unsupported_tags)
    tags = projected.tags
    if tags is not None:
        if type(tags) is not Tags:
            raise expected_type_error("tesra.data.structure.Tags or None", tags)
        source = _render(projected.source, tags.source_parts, tags.source_tag_map, *options)
        target = projected.target
        if target is not None:
            target = _render(target, tags.target_parts, tags.target_tag_map, *options)
        projected.source = source
        tags.source_parts = _plain_parts(source)
        tags.source_tag_map = {}
        if target is not None:
            projected.target = target
            tags.target_parts = _plain_parts(target)
            tags.target_tag_map = {}
    for entry in projected.targets.values():
        if type(entry) is not TargetData:
            raise expected_type_error("tesra.data.structure.TargetData", entry)
        entry_tags = entry.tags
        if entry.text is None or entry_tags is None:
            continue
        if type(entry_tags) is not TargetTags:
            raise expected_type_error("tesra.data.structure.TargetTags or None", entry_tags)
        text = _render(entry.text, entry_tags.parts, entry_tags.tag_map, *options)
        entry.text = text
        entry_tags.parts = _plain_parts(text)
        entry_tags.tag_map = {}
    return projected


def _has_target_tags(data: Data) -> bool:
    _check_data(data)
    for entry in data.targets.values():
        if type(entry) is not TargetData:
            raise expected_type_error("tesra.data.structure.TargetData", entry)
        if entry.tags is not None:
            return True
    return False


def project_data(
    data: Data,
    *,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable | None = None,
) -> Data:
    """One unit projected and with its tags rendered; the given unit is never changed."""
    _check_data(data)
    _check_tag_options(tag_syntax, native_syntax, unsupported_tags)
    projected = _project_placeholders(
        data,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    if projected is data:
        projected = copy.deepcopy(data)
    return _project_data_in_place(
        projected, tag_syntax=tag_syntax, native_syntax=native_syntax, unsupported_tags=unsupported_tags
    )


def _pass_through(source: Iterator) -> Generator:
    try:
        return (yield from source)
    finally:
        close_iterator(source)


def _syntax_values(syntaxes: Any) -> tuple[str, ...] | None:
    """The syntax names to hand the engine (see ``tesra.placeholders``); the
    public placeholder module loads only when syntaxes are named."""
    if syntaxes is None:
        return None
    from tesra.placeholders import _syntax_values as values

    return values(syntaxes)


class _ItemProjection:
    """What a projecting stream does to each of its items.

    Its placeholder step gives what ``_project_placeholders`` gives, more
    cheaply: the options and the document-model classes are prepared once
    for the stream, in a native projector made by the first unit (the engine
    checks the syntax names there, as it always did; the syntax list is read
    only then, once for the stream). After the first unit, the stream asks
    the projector first whether an item is one that projection would hand
    back equal to itself (no inline tags anywhere, no text in which a
    placeholder can start) and passes such an item on as it is, instead of
    reading its unit into the engine and building it again, which is most
    of what projecting it costs.
    """

    __slots__ = ("include_tags", "render", "runtime", "inline", "syntaxes", "projector")

    def __init__(
        self,
        include_tags: bool,
        tag_syntax: TagSyntax,
        native_syntax: TagSyntax,
        unsupported_tags: UnsupportedTagPolicy,
        runtime_placeholders: bool,
        inline_placeholders: bool,
        placeholder_syntaxes: Any,
    ) -> None:
        _check_stream_options(include_tags, tag_syntax, native_syntax, unsupported_tags,
                              runtime_placeholders, inline_placeholders)
        self.include_tags = include_tags
        self.render = {"tag_syntax": tag_syntax, "native_syntax": native_syntax,
                       "unsupported_tags": unsupported_tags}
        self.runtime = runtime_placeholders
        self.inline = inline_placeholders
        self.syntaxes = placeholder_syntaxes
        self.projector: Any = None  # made by the first unit projected

    def __call__(self, item: object) -> ExtractItem:
        unit_id, unit = check_extract_item(item)
        projected = self.placeholders(unit)
        if self.include_tags and (projected.tags is not None or _has_target_tags(projected)):
            _project_data_in_place(projected, **self.render)
        return unit_id, projected

    def placeholders(self, unit: Data) -> Data:
        if not self.runtime and not self.inline:
            return unit
        projector = self.projector
        flags = unit.extensions.get("flags")
        if flags is not None and not isinstance(flags, str):
            raise expected_type_error("str or None", flags)
        if projector is None:
            from tesra._tesra_native import _UnitProjector

            projector = self.projector = _UnitProjector(self.runtime, self.inline, _syntax_values(self.syntaxes))
        projected = projector.project(unit)
        if type(projected) is not Data:
            raise expected_type_error("tesra.data.structure.Data", projected)
        return projected


def _projecting(source: Iterator, *arguments: Any) -> Iterator[ExtractItem]:
    try:
        project = _ItemProjection(*arguments)
        passes = None  # the projector's check, once the first unit has made it
        for item in source:
            if passes is not None and passes(item):
                yield item
                continue
            yield project(item)
            if passes is None and project.projector is not None:
                passes = project.projector.passes
    finally:
        close_iterator(source)


def _project_stream(items: Iterable, *arguments: Any) -> Generator:
    source = iter(items)
    include_tags, runtime_placeholders, inline_placeholders = arguments[0], arguments[4], arguments[5]
    if not include_tags and not runtime_placeholders and not inline_placeholders:
        return (yield from _pass_through(source))
    yield from _projecting(source, *arguments)


def project_items(
    items: Iterable[ExtractItem],
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable | None = None,
) -> Iterator[ExtractItem]:
    """A lazy stream of the items, projected as asked; closes ``items`` when it ends."""
    _check_stream_options(include_tags, tag_syntax, native_syntax, unsupported_tags,
                          runtime_placeholders, inline_placeholders)
    return _project_stream(
        items,
        include_tags,
        tag_syntax,
        native_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def batch_projection(
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable | None = None,
) -> Any:
    """The projection of ``project_items`` for a reader that hands its units
    over in whole lists: a function from such a list to the list of its
    projected items, or None when nothing is projected (the lists go on as
    they are). A unit the projection would leave equal goes on itself."""
    _check_stream_options(include_tags, tag_syntax, native_syntax, unsupported_tags,
                          runtime_placeholders, inline_placeholders)
    if not include_tags and not runtime_placeholders and not inline_placeholders:
        return None
    project = _ItemProjection(include_tags, tag_syntax, native_syntax, unsupported_tags,
                              runtime_placeholders, inline_placeholders, placeholder_syntaxes)

    def project_batch(batch: list) -> list:
        projector = project.projector
        if projector is None:
            # The first unit makes the projector (and reads the syntaxes);
            # without placeholder steps there is none and every unit is rendered.
            out: list = []
            for position, item in enumerate(batch):
                out.append(project(item))
                if project.projector is not None:
                    return out + project_batch(batch[position + 1:])
            return out
        passes = projector.passes
        return [item if passes(item) else project(item) for item in batch]

    return project_batch


def native_projector(runtime_placeholders: bool, inline_placeholders: bool, placeholder_syntaxes: Any) -> Any:
    """A native projector for a reader that projects its units' placeholders
    while it builds them, so that each unit is built once; or None, leaving
    the whole projection to the stream.

    None when no placeholder is projected, when the syntaxes are an iterable
    that reading would use up (the stream reads them once, at its first
    unit), and when the options are refused: the stream's projection then
    refuses them at its first unit, as it always did.
    """
    if not runtime_placeholders and not inline_placeholders:
        return None
    if placeholder_syntaxes is not None and type(placeholder_syntaxes) not in (tuple, list):
        return None
    from tesra._tesra_native import _UnitProjector

    try:
        return _UnitProjector(runtime_placeholders, inline_placeholders, _syntax_values(placeholder_syntaxes))
    except (TypeError, ValueError):
        return None


class Unprojected:
    """An item of a marked stream (``project_marked_items``) whose
    placeholders the reader did not project."""

    __slots__ = ("item",)

    def __init__(self, item: ExtractItem) -> None:
        self.item = item


def _tags_only(project: _ItemProjection) -> _ItemProjection:
    """The tag rendering of ``project`` alone, its placeholder steps off: for
    units whose placeholders were projected while they were read."""
    return _ItemProjection(project.include_tags, **project.render, runtime_placeholders=False,
                           inline_placeholders=False, placeholder_syntaxes=None)


def _marked(source: Iterator, project: _ItemProjection) -> Generator:
    try:
        render = _tags_only(project) if project.include_tags else None
        for item in source:
            if type(item) is Unprojected:
                yield project(item.item)
            elif render is not None:
                yield render(item)
            else:
                yield item
    finally:
        close_iterator(source)


def project_marked_items(items: Iterable[Any], **options: Any) -> Iterator[ExtractItem]:
    """``project_items`` for a reader that projected the placeholders of its
    units with a ``native_projector`` of the same options as it built them;
    takes the options of ``project_items``, all of them, by keyword.

    An item it did not project comes wrapped in ``Unprojected`` and is
    projected in full here (a unit the reader read on the host, or one whose
    projection failed, so that it fails here, at its place in the stream);
    any other only has its tags rendered, when asked.
    """
    return _marked(iter(items), _ItemProjection(**options))


class MarkedBatchProjection:
    """``batch_projection`` for a reader that hands its units over in whole
    lists and projected their placeholders with a ``native_projector`` of
    the same options as it built them; takes the options of
    ``batch_projection``, all of them, by keyword.

    A unit whose projection failed comes as (unit id, unit, None) and is
    projected in full here, so that it fails at its place in the stream; any
    other only has its tags rendered, when asked. A list with neither goes
    on as it is. When a unit fails, the call gives the units before it and
    keeps the failure in ``fault``, for the caller to raise once it has
    handed them on.
    """

    __slots__ = ("project", "render", "fault")

    def __init__(self, **options: Any) -> None:
        self.project = _ItemProjection(**options)
        self.render = _tags_only(self.project) if self.project.include_tags else None
        self.fault: Exception | None = None

    def __call__(self, batch: list) -> list:
        render = self.render
        if render is None and 3 not in map(len, batch):
            return batch
        out: list = []
        for item in batch:
            try:
                if len(item) == 3:
                    out.append(self.project(item[:2]))
                else:
                    out.append(item if render is None else render(item))
            except Exception as exc:
                self.fault = exc
                break
        return out


def _project_unit_map(units: dict, **options: Any) -> UnitMap:
    """A new mapping of what ``project_items`` yields for ``units.items()``.

    Takes the options of ``project_items``, all of them, by keyword.
    """
    projected = UnitMap()
    if type(units) is dict or type(units) is UnitMap:
        dict.update(projected, units)  # the same pairs in order; projected ones replaced below
        _project_into(units, projected, **options)
    else:
        _project_into(units, projected, fresh=True, **options)
    return projected


def _project_in_place(units: dict, **options: Any) -> None:
    """Replace each unit of ``units`` by what ``project_items`` yields for it.

    Each projection takes its unit's place at once, so a unit that projection
    replaces is let go and a large document is never held twice.
    """
    _project_into(units, units, **options)


def _finish_in_place(units: dict, unprojected: Iterable, **options: Any) -> None:
    """``_project_in_place`` for units whose placeholders were projected as
    they were read, but for those of the ``unprojected`` ids: those are
    projected in full, the others only have their tags rendered, when asked;
    in the order of ``units``, so that the first failure is the one a full
    projection would meet.
    """
    pending = set(unprojected)
    project = _ItemProjection(**options)
    if not project.include_tags and not pending:
        return
    render = _tags_only(project)
    store = dict.__setitem__
    for item in units.items():
        store(units, *(project(item) if item[0] in pending else render(item)))


def _project_into(units: dict, into: dict, *, fresh: bool = False, **options: Any) -> None:
    """Store in ``into`` what ``project_items`` yields for ``units.items()``.

    ``into`` holds the pairs of ``units`` already (it may be ``units``
    itself), unless ``fresh``: then every pair is stored. The units of a
    document read into memory are all there at once: after the first, one
    native pass picks out the units that projection would change; only those
    go through the item projection, and only their entries are replaced.
    """
    project = _ItemProjection(**options)
    store = dict.__setitem__
    if not project.include_tags and not project.runtime and not project.inline:
        if fresh:
            for unit_id, unit in units.items():
                store(into, unit_id, unit)
        return
    walk_natively = not fresh and (type(units) is dict or type(units) is UnitMap)
    done = 0
    for item in units.items():
        store(into, *project(item))
        done += 1
        if walk_natively and project.projector is not None:
            project.projector.project_units(units, into, project, done)
            return
