"""Which XLIFF units are one unit split by target language.

A file of several target languages holds each unit once per language, a
``file`` element each. Read whole, the copies are one unit holding every
language's translation: the first of its identity (resource, id, source)
takes each later one whose languages it does not hold yet.
"""

from __future__ import annotations

from tesra.core.checks import expected_type_error
from tesra.data.structure import Data

__all__ = ["can_merge_targets", "merge_data", "merge_identity", "sources_conflict", "text_extension"]


def text_extension(extensions: dict, key: str) -> str:
    value = extensions.get(key, "")
    if isinstance(value, str):
        return value
    raise expected_type_error("str", value)


def merge_identity(data: Data) -> tuple[str, str, str] | None:
    """(resource, unit id[:segment id], source) of an XLIFF unit, else None."""
    extensions = data.extensions
    unit_id = text_extension(extensions, "unit_id")
    if not unit_id or "resource_index" not in extensions:
        return None
    segment_id = text_extension(extensions, "segment_id")
    id_part = f"{unit_id}:{segment_id}" if segment_id else unit_id
    return (text_extension(extensions, "resource"), id_part, data.source)


def can_merge_targets(existing: Data, incoming: Data) -> bool:
    """Whether two units are one unit split by target locale."""
    if existing.target is not None or incoming.target is not None:
        return False
    if not existing.targets and not incoming.targets:
        return False
    return existing.targets.keys().isdisjoint(incoming.targets)


def sources_conflict(existing: Data, incoming: Data) -> bool:
    """Two units under one id that were made for different source texts."""
    return bool(existing.source) and bool(incoming.source) and existing.source != incoming.source


def merge_data(existing: Data, incoming: Data) -> None:
    """Merge ``incoming`` into ``existing`` in place (see the field rules).

    Units whose sources are both set and differ are refused: the incoming
    translations were made for another text and must not be paired with
    the existing source.
    """
    if sources_conflict(existing, incoming):
        raise ValueError(
            "cannot merge units with different sources: "
            f"{existing.source[:80]!r} and {incoming.source[:80]!r}"
        )
    if not existing.source and incoming.source:
        existing.source = incoming.source
    if incoming.targets:
        existing.targets.update(incoming.targets)
    if existing.target is None and incoming.target is not None:
        existing.target = incoming.target
    if existing.tags is None and incoming.tags is not None:
        existing.tags = incoming.tags
    if not existing.comments and incoming.comments:
        existing.comments = incoming.comments
    if incoming.extensions:
        existing.extensions.update(incoming.extensions)
