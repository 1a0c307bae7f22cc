"""Records that carry translation-memory rows between the document model and
the database: staged insert rows, fetched rows, match candidates, a batch
match query and the result of a load."""

from __future__ import annotations

from typing import NotRequired, TypeAlias, TypedDict, Union

from tesra.core.records import FRESH, record

__all__ = [
    "JsonScalar",
    "JsonValue",
    "JsonDict",
    "UnitInsertRow",
    "TagInsertRow",
    "PartInsertRow",
    "CommentInsertRow",
    "SerializedUnit",
    "UnitFetchRow",
    "TagFetchRow",
    "PartFetchRow",
    "CommentFetchRow",
    "UnitWithChildren",
    "MatchRow",
    "MatchInput",
    "LoadStats",
]

JsonScalar: TypeAlias = str | int | float | bool | None
JsonValue: TypeAlias = Union[JsonScalar, list["JsonValue"], dict[str, "JsonValue"]]
JsonDict: TypeAlias = dict[str, JsonValue]


@record
class UnitInsertRow:
    """One staged unit row; its children carry the same ``load_id``."""

    load_id: str
    id: str
    unit_key: str
    source_text: str
    target_text: str | None
    source_locale: str
    target_locale: str
    status: str
    previous_source: str
    next_source: str
    project: str
    domain: str
    usage_count: int
    plural_variant: str
    plural_count: int | None
    plural_category: str
    extensions: JsonDict = FRESH
    # A row that is not yet indexed: the reindex picks it up.
    source_match_text: str = ""
    placeholder_signature: str = ""
    placeholder_index_version: int = 0


@record
class TagInsertRow:
    load_id: str
    source_locale: str
    tag_id: str
    tag_type: str
    position: int
    tag_order: int
    attribute_data: str
    pair_id: str
    original_name: str
    original_text: str
    attributes: JsonDict
    is_source: bool


@record
class PartInsertRow:
    load_id: str
    source_locale: str
    is_source: bool
    position: int
    part_type: str
    value: str


@record
class CommentInsertRow:
    load_id: str
    source_locale: str
    context: str
    timestamp: str
    context_key: str
    system: str
    project: str
    creator_id: str
    extensions: JsonDict


@record
class SerializedUnit:
    """The rows of one unit for one locale pair."""

    unit: UnitInsertRow
    tags: list[TagInsertRow]
    parts: list[PartInsertRow]
    comments: list[CommentInsertRow]


@record
class UnitFetchRow:
    id: str
    unit_key: str
    source_text: str
    target_text: str | None
    source_locale: str
    target_locale: str
    status: str
    previous_source: str
    next_source: str
    usage_count: int
    plural_variant: str
    plural_count: int | None
    plural_category: str
    extensions: JsonDict
    project: str = ""
    domain: str = ""


@record
class TagFetchRow:
    unit_id: str
    source_locale: str
    tag_id: str
    tag_type: str
    position: int
    tag_order: int
    attribute_data: str
    pair_id: str
    original_name: str
    original_text: str
    attributes: JsonDict
    is_source: bool


@record
class PartFetchRow:
    unit_id: str
    source_locale: str
    is_source: bool
    position: int
    part_type: str
    value: str


@record
class CommentFetchRow:
    unit_id: str
    source_locale: str
    context: str
    timestamp: str
    context_key: str
    system: str
    project: str
    creator_id: str
    extensions: JsonDict


@record
class UnitWithChildren:
    """A stored unit row with its child rows, in the order they were fetched."""

    unit: UnitFetchRow
    tags: list[TagFetchRow]
    parts: list[PartFetchRow]
    comments: list[CommentFetchRow]


@record
class MatchRow:
    """One candidate found by a match statement."""

    id: str
    unit_key: str
    source_text: str
    target_text: str
    status: str
    previous_source: str
    next_source: str
    score: float
    kind: str
    source_match_text: str = ""
    placeholder_signature: str = ""


class MatchInput(TypedDict):
    """One query of a batch match; missing context counts as empty."""

    source: str
    source_locale: str
    target_locale: str
    previous_source: NotRequired[str]
    next_source: NotRequired[str]


@record
class LoadStats:
    """What a bulk load took in and wrote, and how long it took."""

    units_read: int
    units_written: int
    seconds: float
