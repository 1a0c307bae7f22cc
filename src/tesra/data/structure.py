"""The document model: units, their parts and the document containers."""

from __future__ import annotations

from collections.abc import Generator, Iterable, Iterator
from contextlib import contextmanager
from enum import unique
from types import GeneratorType
from typing import Any, TypeAlias

from tesra.compat import StrEnum
from tesra.core.checks import check_bool, check_str, check_tuple
from tesra.core.records import FRESH, compile_now, expand_mapping, record
from tesra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from tesra.data.operations import operations

__all__ = [
    "TranslationStatus",
    "PluralCategory",
    "Plural",
    "Meta",
    "Origin",
    "Comment",
    "TextPart",
    "CodePart",
    "SegmentPart",
    "Tags",
    "TargetTags",
    "TargetData",
    "AdjacentContext",
    "Data",
    "BaseStructure",
    "StreamingStructure",
    "ConversionStats",
    "StringMode",
    "DictField",
    "TranslationRow",
    "DEFAULT_DICT_FIELDS",
]


@unique
class TranslationStatus(StrEnum):
    """Workflow status of a unit or target; positions are native codes."""

    NEW = "new"
    DRAFT = "draft"
    TRANSLATED = "translated"
    REVIEWED = "reviewed"
    APPROVED = "approved"
    REJECTED = "rejected"
    UNKNOWN = "unknown"


@unique
class PluralCategory(StrEnum):
    """Plural category of a form; positions are native codes."""

    GENERIC = "generic"
    ZERO = "zero"
    ONE = "one"
    TWO = "two"
    FEW = "few"
    MANY = "many"
    OTHER = "other"


@record
class Plural:
    """Which plural form a unit or target is."""

    variant: str
    count: int | None = None
    category: PluralCategory | None = None
    extensions: dict = FRESH


@record
class Meta:
    """Usage and length metadata of a unit or target; times as given."""

    usage_count: int | None = None
    last_used: str | None = None
    first_used: str | None = None
    created: str | None = None
    updated: str | None = None
    max_length: int | None = None
    min_length: int | None = None
    extensions: dict = FRESH


@record
class Origin:
    """Where a comment came from."""

    system: str | None = None
    project: str | None = None
    creator_id: str | None = None
    extensions: dict = FRESH


@record
class Comment:
    """One note attached to a unit or target."""

    context: str
    timestamp: str | None = None
    origin: Origin | None = None
    context_key: str | None = None
    extensions: dict = FRESH


def _one_comment(compact: tuple, comment: type = Comment, origin: type = Origin) -> list:
    """The comments list a comment's compact form stands for: one comment,
    (context, timestamp, creator id[, project[, system[, extensions]]]),
    with an origin only when one of creator id, project and system is not
    None, and its extensions (if any) as a mapping's compact form."""
    context, timestamp, creator_id, project, system = compact[:5] + (None,) * (5 - len(compact[:5]))
    made = None
    if creator_id is not None or project is not None or system is not None:
        made = origin(system, project, creator_id)
    if len(compact) > 5:
        return [comment(context, timestamp, made, None, expand_mapping(compact[5]))]
    return [comment(context, timestamp, made)]


# A read keeps the one comment most units carry (a translation memory's
# author, date and project; a catalogue comment's kind) in this form until
# the list is first read.
_COMMENT_FORMS = {"comments": ("comment", _one_comment)}


@record
class TextPart:
    """A run of plain text in a segment."""

    value: str


@record
class CodePart:
    """An inline code in a segment, by its id in the accompanying tag map."""

    ref: str


SegmentPart: TypeAlias = TextPart | CodePart


@record
class Tags:
    """Inline markup of a unit's source and of its legacy target."""

    source_tag_map: dict = FRESH
    target_tag_map: dict = FRESH
    source_parts: list = FRESH
    target_parts: list = FRESH


@record
class TargetTags:
    """Inline markup of one per-locale target."""

    tag_map: dict = FRESH
    parts: list = FRESH


@record
class TargetData:
    """The translation of a unit into one locale."""

    text: str | None = None
    status: TranslationStatus = TranslationStatus.UNKNOWN
    tags: TargetTags | None = None
    plural: Plural | None = None
    meta: Meta = FRESH
    comments: list = FRESH
    extensions: dict = FRESH

    _compact_forms_ = _COMMENT_FORMS


@record
class AdjacentContext:
    """The unit before or after a unit, kept for matching in context."""

    unit_id: str | None = None
    source: str | None = None
    target: str | None = None
    extensions: dict = FRESH


@record
class Data:
    """One translation unit. Its id is not a field: documents key units by id."""

    source: str
    target: str | None = None
    targets: dict = FRESH
    plural: Plural | None = None
    tags: Tags | None = None
    meta: Meta = FRESH
    status: TranslationStatus = TranslationStatus.UNKNOWN
    comments: list = FRESH
    previous_context: AdjacentContext | None = None
    next_context: AdjacentContext | None = None
    extensions: dict = FRESH

    _compact_forms_ = _COMMENT_FORMS


class UnitMap(dict):
    """The unit mapping of a document that counts changes to its key order.

    A plain ``dict`` in every other respect. ``order_version`` grows whenever
    a key is added or removed (which is all that can change the order of a
    dict); replacing the unit under an existing id leaves it alone. Caches of
    the unit order (the document facade's navigation) compare this counter
    instead of the whole key list. Changes made through the C API of ``dict``
    itself, bypassing these methods, are not counted.
    """

    order_version = 0

    def __setitem__(self, key, value) -> None:
        if key not in self:
            self.order_version += 1
        dict.__setitem__(self, key, value)

    def __delitem__(self, key) -> None:
        dict.__delitem__(self, key)
        self.order_version += 1

    def pop(self, *args):
        self.order_version += 1
        return dict.pop(self, *args)

    def popitem(self):
        self.order_version += 1
        return dict.popitem(self)

    def clear(self) -> None:
        self.order_version += 1
        dict.clear(self)

    def update(self, *args, **kwargs) -> None:
        self.order_version += 1
        dict.update(self, *args, **kwargs)

    def setdefault(self, key, default=None):
        if key not in self:
            self.order_version += 1
        return dict.setdefault(self, key, default)

    def __ior__(self, other):
        self.order_version += 1
        return dict.__ior__(self, other)


_object_setattr = object.__setattr__

_ALREADY_READ = (
    "the items of this StreamingStructure were already handed to an earlier reader "
    "(export, regeneration, to_dict or split_targets); a streamed document can be read "
    "only once: stream the input again, or import it as a BaseStructure to read it "
    "several times"
)


def _reader_state(document: StreamingStructure) -> tuple[object, bool] | None:
    """(items handed out, whether their reader is still running), or None."""
    state = getattr(document, "_reader", None)
    if state is None or state[0] is not document.items:
        return None  # never handed out, or the items were replaced since
    return state


def claim_stream(document: StreamingStructure) -> None:
    """Record that ``document.items`` is being handed to a reader.

    A one-shot iterator can serve one reader only; a second one would silently
    see no units (and, for an export, write an empty file), so handing the same
    iterator out again is an error. Inside a running reader (``handed_over``)
    the reader may go on through ``to_dict`` or ``split_targets``.
    Re-iterable items (lists, views) can be read any number of times.
    """
    items = document.items
    if not isinstance(items, Iterator):
        return
    state = _reader_state(document)
    if state is not None:
        if state[1]:
            return
        raise RuntimeError(_ALREADY_READ)
    _object_setattr(document, "_reader", (items, False))


@contextmanager
def handed_over(document: BaseStructure | StreamingStructure) -> Generator[None, None, None]:
    """Scope of one reader of ``document`` (an export or a regeneration).

    A streamed document is claimed for the reader (see ``claim_stream``). If
    the reader fails before taking a single unit from a generator, the claim
    is withdrawn, so a call that failed on its options can be retried.
    """
    if type(document) is not StreamingStructure or not isinstance(document.items, Iterator):
        yield
        return
    state = _reader_state(document)
    if state is not None and state[1]:
        yield  # a reader already running hands the document on
        return
    claim_stream(document)
    items = document.items
    _object_setattr(document, "_reader", (items, True))
    try:
        yield
    except BaseException:
        from inspect import GEN_CREATED, getgeneratorstate  # only a failed reader asks

        untouched = isinstance(items, GeneratorType) and getgeneratorstate(items) == GEN_CREATED
        _object_setattr(document, "_reader", None if untouched else (items, False))
        raise
    _object_setattr(document, "_reader", (items, False))


def _check_text_args(source_language: object, target_language: object, domain: object) -> None:
    check_str(source_language)
    check_str(target_language)
    check_str(domain)


def _check_split_args(target_locales: object, include_missing: object) -> None:
    check_tuple(target_locales)
    for locale in target_locales:  # type: ignore[attr-defined]
        check_str(locale)
    check_bool(include_missing)


# The methods below hand their work to modules that build on this one: they
# find them through ``operations`` (the package root names them).


def _export_proxy(document):
    return operations("proxies").ExportProxy(document)


def _regen_proxy(document):
    return operations("proxies").RegenProxy(document)


@record
class BaseStructure:
    """A document held in memory: unit id -> ``Data`` in document order."""

    source_locale: str
    target_locale: str | None
    data: dict
    target_locales: tuple = ()
    format_version: str = "0.1"
    export_origin: str = ""
    export_timestamp: str = ""
    source_language: str | None = None
    target_language: str | None = None
    target_languages: tuple = ()
    extensions: dict = FRESH

    def to_dict(
        self,
        source_language: str = "",
        target_language: str = "",
        domain: str = "",
        *,
        fields: Iterable[DictField | str] = DEFAULT_DICT_FIELDS,
        strings: StringMode | str = StringMode.SANITIZED,
    ) -> list[TranslationRow]:
        """All rows of the document's projection, as a list."""
        _check_text_args(source_language, target_language, domain)
        view = StreamingStructure(
            self.source_locale,
            self.target_locale,
            self.data.items(),
            self.target_locales,
            self.format_version,
            self.export_origin,
            self.export_timestamp,
            self.source_language,
            self.target_language,
            self.target_languages,
            self.extensions,
        )
        projection = operations("projection")
        normalized_fields = projection.normalize_fields(fields)
        normalized_strings = projection.normalize_string_mode(strings)
        return list(
            projection.iter_structure_rows(
                view,
                source_language=source_language,
                target_language=target_language,
                domain=domain,
                fields=normalized_fields,
                strings=normalized_strings,
            )
        )

    def split_targets(
        self, target_locales: tuple[str, ...] = (), *, include_missing: bool = True
    ) -> dict[str, BaseStructure]:
        """A new document per requested target locale (all locales when empty)."""
        _check_split_args(target_locales, include_missing)
        targets = operations("targets")
        return targets.split_targets(self, target_locales, include_missing=include_missing)

    @property
    def export(self):
        """A new export proxy over this document."""
        return _export_proxy(self)

    @property
    def regen(self):
        """A new regeneration proxy over this document."""
        return _regen_proxy(self)


@record
class StreamingStructure:
    """A streamed document: ``items`` yields (unit id, ``Data``) pairs once."""

    source_locale: str
    target_locale: str | None
    items: Any
    target_locales: tuple = ()
    format_version: str = "0.1"
    export_origin: str = ""
    export_timestamp: str = ""
    source_language: str | None = None
    target_language: str | None = None
    target_languages: tuple = ()
    extensions: dict = FRESH

    # The one-shot items already handed to a reader (see claim_stream).
    _extra_slots_ = ("_reader",)

    def to_dict(
        self,
        source_language: str = "",
        target_language: str = "",
        domain: str = "",
        *,
        fields: Iterable[DictField | str] = DEFAULT_DICT_FIELDS,
        strings: StringMode | str = StringMode.SANITIZED,
    ) -> Iterator[TranslationRow]:
        """The rows of the document's projection, produced as items are read."""
        _check_text_args(source_language, target_language, domain)
        projection = operations("projection")
        normalized_fields = projection.normalize_fields(fields)
        normalized_strings = projection.normalize_string_mode(strings)
        claim_stream(self)
        return projection.iter_structure_rows(
            self,
            source_language=source_language,
            target_language=target_language,
            domain=domain,
            fields=normalized_fields,
            strings=normalized_strings,
        )

    def split_targets(self, target_locales: tuple[str, ...] = (), *, include_missing: bool = True):
        """An unentered per-locale split of the stream (a scoped resource)."""
        _check_split_args(target_locales, include_missing)
        targets = operations("targets")
        split = targets.StreamingTargetSplit(self, target_locales, include_missing=include_missing)
        claim_stream(self)
        return split

    @property
    def export(self):
        """A new export proxy over this document."""
        return _export_proxy(self)

    @property
    def regen(self):
        """A new regeneration proxy over this document."""
        return _regen_proxy(self)


# Every read builds one of these, a whole read at its very end, where the
# transient memory of compiling the class would add to the read's peak.
compile_now(BaseStructure, StreamingStructure)


@record
class ConversionStats:
    """What a file-to-file conversion reports."""

    units_read: int
    units_written: int
    input_bytes: int
    output_bytes: int
    seconds: float
