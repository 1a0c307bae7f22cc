"""The text form of translation-memory match keys.

Loading, matching and the placeholder reindex all compute a source's key
here, so stored keys and query keys always come out alike.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any, TypeAlias

from tesra.core.checks import check_bool, check_str, expected_type_error, type_label
from tesra.data.structure import Data, Tags
from tesra.types.match import MatchResult

__all__ = [
    "PLACEHOLDER_INDEX_VERSION",
    "TagSignature",
    "canonical_match_text",
    "match_key",
    "normalize_text",
    "rows_to_match_results",
    "tag_rows_signature",
    "tags_signature",
    "tags_signature_from_tags",
]

# Version of the match-key rules; rows stamped below it are stale.
PLACEHOLDER_INDEX_VERSION = 1

_MARK = "\x1f"
_native_canonicalize: Any = None


def normalize_text(value: str) -> str:
    """Case-folded text with every run of whitespace turned into one space.

    Whitespace is what the host's ``str.split`` splits at: exactly the 29
    code points U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0,
    U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
    """
    check_str(value)
    return " ".join(value.casefold().split())


_SENTINEL = "\ufdd0tesra0\ufdef"


def _normalize_canonical_text(value: str) -> str:
    """``normalize_text`` that keeps the U+001F marks of canonical text."""
    check_str(value)
    folded = value.casefold()
    if _MARK not in folded:
        return " ".join(folded.split())
    # Most texts are already normal: their only whitespace, the marks aside,
    # is single spaces between words (every other whitespace character is
    # one that ``isprintable`` refuses).
    if "  " not in folded and folded[:1] != " " and folded[-1:] != " " and folded.replace(_MARK, "").isprintable():
        return folded
    # The marks are whitespace to ``split``: they are hidden behind a
    # sentinel that the text does not hold. Case folding maps each code
    # point on its own and leaves the marks as they are, so the marks of the
    # folded text are those of the text. The sentinel holds no whitespace,
    # so splitting and joining neither create nor break an occurrence of it.
    sentinel = _SENTINEL
    counter = 0
    while sentinel in folded:
        counter += 1
        sentinel = f"\ufdd0tesra{counter}\ufdef"
    return " ".join(folded.replace(_MARK, sentinel).split()).replace(sentinel, _MARK)


def _canonicalize(value: str) -> tuple[str, str]:
    global _native_canonicalize
    if _native_canonicalize is None:
        from tesra._tesra_native import canonicalize_placeholders

        _native_canonicalize = canonicalize_placeholders
    return _native_canonicalize(value)


def match_key(value: str) -> tuple[str, str]:
    """(match text, placeholder signature) of a source text."""
    text, signature = _canonicalize(value)
    return _normalize_canonical_text(text), signature


def canonical_match_text(value: str):
    """The match key of a text as a ``CanonicalPlaceholderText``.

    The placeholders are canonicalised with the default options, then the
    canonical text is case-folded and its whitespace collapsed.
    """
    check_str(value)
    from tesra.placeholders import CanonicalPlaceholderText

    return CanonicalPlaceholderText(*match_key(value))


# --- tag signatures ----------------------------------------------------------

# The source inline tags of a unit as matching compares them: one (tag type,
# pair id) pair per tag, by tag order and then tag id. An empty pair id is no
# pair id. The stored form reads the same rows back in the same order, so a
# unit and its stored copy always have equal signatures.
TagSignature: TypeAlias = tuple[tuple[str, str | None], ...]


def tags_signature_from_tags(tags: Tags) -> TagSignature:
    if type(tags) is not Tags:
        raise expected_type_error(type_label(Tags), tags)
    ordered = sorted(tags.source_tag_map.items(), key=lambda item: (item[1].order, item[0]))
    return tuple((tie.type.value, tie.pair_id or None) for _, tie in ordered)


def tags_signature(unit: Data) -> TagSignature:
    if type(unit) is not Data:
        raise expected_type_error(type_label(Data), unit)
    return () if unit.tags is None else tags_signature_from_tags(unit.tags)


def tag_rows_signature(rows: list[tuple[str, str]]) -> TagSignature:
    """The signature of stored source tag rows, given in tag order."""
    signature = []
    for row in rows:
        if type(row) is not tuple or len(row) != 2 or not isinstance(row[0], str) or not isinstance(row[1], str):
            raise TypeError("tag rows must be (tag type, pair id) pairs of str")
        signature.append((row[0], row[1] or None))
    return tuple(signature)


# --- candidate scoring -------------------------------------------------------

_reform: Any = None


def _reformed_translation(candidate_source: str, candidate_target: str, query_source: str) -> tuple[str | None, bool]:
    """The candidate's target with its placeholders made to fit the query;
    (None, False) when they cannot be carried over."""
    global _reform
    if _reform is None:
        from tesra.placeholders import reform

        _reform = reform
    try:
        reformed = _reform(candidate_source, candidate_target, query_source)
    except ValueError:
        return None, False
    return reformed.text, reformed.changed


def rows_to_match_results(
    rows: Iterable[Any],
    source: str,
    previous_source: str,
    next_source: str,
    require_context: bool,
    require_tags: bool,
    source_tag_signature: TagSignature,
    candidate_tag_signatures: Mapping[str, TagSignature],
) -> list[MatchResult]:
    """Scored results of one page of candidates, applicable ones first, then
    by score; equal ones keep the order of the rows."""
    check_str(source)
    check_str(previous_source)
    check_str(next_source)
    check_bool(require_context)
    check_bool(require_tags)
    if type(source_tag_signature) is not tuple:
        raise expected_type_error("tuple", source_tag_signature)
    if not isinstance(candidate_tag_signatures, Mapping):
        raise expected_type_error("Mapping", candidate_tag_signatures)
    query_key = match_key(source)
    previous_key = normalize_text(previous_source)
    next_key = normalize_text(next_source)
    results = []
    for row in rows:
        if row.source_match_text and row.placeholder_signature:
            candidate_key = (row.source_match_text, row.placeholder_signature)
        else:
            candidate_key = match_key(row.source_text)
        source_equal = candidate_key == query_key
        if require_context:
            previous_equal = normalize_text(row.previous_source) == previous_key
            next_equal = normalize_text(row.next_source) == next_key
        else:
            previous_equal = next_equal = True
        if require_tags:
            signature = candidate_tag_signatures.get(row.id, ())
            if type(signature) is not tuple:
                raise expected_type_error("tuple", signature)
            tags_equal = signature == source_tag_signature
        else:
            tags_equal = True
        if source_equal and previous_equal and next_equal and tags_equal and (require_context or require_tags):
            kind, score = "ice", 1.0
        else:
            kind, score = ("exact" if source_equal else "fuzzy"), row.score
        translation, reformed = _reformed_translation(row.source_text, row.target_text, source)
        results.append(
            MatchResult(
                row.unit_key,
                score,
                kind,
                source_equal,
                tags_equal,
                previous_equal,
                next_equal,
                translation,
                reformed,
                translation is not None and tags_equal,
            )
        )
    results.sort(key=_result_order, reverse=True)
    return results


def _result_order(result: MatchResult) -> tuple[bool, float]:
    return result.can_apply, result.score
