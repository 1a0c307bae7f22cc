"""The document facade ``Tesra``: one in-memory document, its queries and output.

A ``Tesra`` wraps a ``BaseStructure`` by reference. It reads files through
the parse API, looks units up, walks them in document order, selects them by
predicate or key path, ranks them by similarity to a query (``fuzzy_find``)
and compares a query with one unit (``match``), and writes the document to a
file chosen by suffix or streams any input file to JSON lines.

Walking needs the position of each unit id, so the facade caches the id
order. The cache follows every edit of the document by the change count of
its unit mapping (``UnitMap``, what the import routes build), so a step
costs the same whatever the document's size. A document built in code with
a plain ``dict`` gets its mapping replaced by a ``UnitMap`` of the same
entries, in the same order, the first time the facade walks it; edits made
through ``document.data`` are seen as before. Other dict subclasses are kept
and compared id by id.
"""

from __future__ import annotations

import importlib
import os
import re
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

from tesra.core.arguments import projection_options
from tesra.core.checks import check_bool, check_optional_str, check_str, expected_type_error, path_text
from tesra.data.structure import BaseStructure, Data, TargetData, UnitMap
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from tesra.placeholders import CanonicalPlaceholderText
    from tesra.types.match import MatchResult

__all__ = ["Tesra", "MatchResult"]


def __getattr__(name: str) -> Any:
    # The match record loads with the first match, or when named here.
    if name == "MatchResult":
        from tesra.types.match import MatchResult

        return MatchResult
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

TesraT = TypeVar("TesraT", bound="Tesra")

_DOCUMENT_LABEL = "tesra.data.structure.BaseStructure"

# By detected format (its text): reading a file loads no payload probe.
_PAYLOAD_SUFFIXES = {
    "tesra": ".tesra",
    "tesra_json": ".json",
    "tmx": ".tmx",
    "xliff": ".xliff",
    "csv": ".csv",
    "xlsx": ".xlsx",
    "docx": ".docx",
    "pptx": ".pptx",
    "html": ".html",
    "po": ".po",
    "json_i18n": ".json",
    "idml": ".idml",
}

# Extension keys through which readers point back at the file they read.
_SOURCE_PATH_KEYS = ("source_file", "source_html", "source_idml", "source_docx", "source_pptx", "source_po")


def _check_document(document: object) -> BaseStructure:
    if type(document) is BaseStructure:
        return document  # type: ignore[return-value]
    raise expected_type_error(_DOCUMENT_LABEL, document)


def _drop_paths_inside(document: BaseStructure, directory: str) -> None:
    """Forget source paths that point into ``directory``, which is going away."""
    extensions = document.extensions
    prefix = os.path.join(os.path.realpath(directory), "")
    for key in _SOURCE_PATH_KEYS:
        value = extensions.get(key)
        if isinstance(value, str) and value:
            if os.path.realpath(value).startswith(prefix):
                del extensions[key]


# --- canonical match text -------------------------------------------------


def _normalize_text(text: str) -> str:
    """Case-folded, with every whitespace run made one space, trimmed."""
    return " ".join(text.casefold().split())


_GUARD_NUMBERS = re.compile("\ufdd0tesra([0-9]+)\ufdef")


def _normalize_canonical_text(text: str) -> str:
    """``_normalize_text`` that keeps the U+001F placeholder marks in place."""
    folded = text.casefold()
    # The first index whose guard the text does not hold, found in one pass
    # (testing guard after guard would be quadratic in a text full of them).
    taken = set(_GUARD_NUMBERS.findall(folded))
    index = 0
    while str(index) in taken:
        index += 1
    guard = f"\ufdd0TESRA{index}\ufdef"
    normalized = _normalize_text(text.replace("\x1f", guard))
    return normalized.replace(guard.casefold(), "\x1f")


def _canonical_match_text(text: str) -> CanonicalPlaceholderText:
    from tesra.placeholders import CanonicalPlaceholderText, canonicalize

    canonical = canonicalize(text)
    return CanonicalPlaceholderText(_normalize_canonical_text(canonical.text), canonical.signature)


def _tokens(text: str) -> set[str]:
    return set(text.split())


def _ratio(query: str, unit: str) -> float:
    """Ratcliff/Obershelp similarity, with the popular-element rule on ``unit``."""
    import difflib

    return difflib.SequenceMatcher(None, query, unit).ratio()


def _tags_signature(data: Data) -> tuple:
    tags = data.tags
    if tags is None:
        return ()
    ties = sorted(tags.source_tag_map.values(), key=lambda tie: tie.order)
    return tuple((str(tie.type), tie.pair_id) for tie in ties)


def _context_text(context: Any) -> str | None:
    if context is None:
        return None
    return context.source


def _reformed_translation(
    candidate_source: str, candidate_target: str | None, query_source: str
) -> tuple[str | None, bool]:
    if candidate_target is None:
        return None, False
    from tesra.placeholders import reform

    try:
        reformed = reform(candidate_source, candidate_target, query_source)
    except ValueError:
        return None, False
    return reformed.text, reformed.changed


# --- key paths --------------------------------------------------------------


def _record_fields(value: object) -> frozenset[str] | None:
    layout = getattr(type(value), "__tesra_layout__", None)
    if layout is None:
        return None
    return frozenset(entry[0] for entry in layout)


def _values_at_path(root: Any, path: list[str]) -> list[str]:
    """The text forms of the values found at ``path`` from ``root``.

    Lists fan out without taking a segment; mappings are entered by key and
    records by field name; anything else ends the path with no value.
    """
    if not path:
        return [] if root is None else [str(root)]
    if isinstance(root, list):
        found: list[str] = []
        for element in root:
            found.extend(_values_at_path(element, path))
        return found
    head, rest = path[0], path[1:]
    if isinstance(root, dict):
        if head not in root:
            return []
        return _values_at_path(root[head], rest)
    fields = _record_fields(root)
    if fields is not None and head in fields:
        return _values_at_path(getattr(root, head), rest)
    return []


class Tesra:
    """One in-memory document with navigation, queries, matching and output."""

    __slots__ = (
        "_document",
        "_ids",
        "_positions",
        "_source_index",
        "_normalized_sources",
        "_token_index",
        "_match_source_snapshot",
        # Which unit mapping and which of its change counts ``_ids`` describes.
        "_ids_data",
        "_ids_version",
    )

    def __init__(self, document: BaseStructure) -> None:
        self._document = _check_document(document)
        self._ids: list[str] | None = None
        self._positions: dict[str, int] | None = None
        self._source_index: dict[str, list[str]] | None = None
        self._normalized_sources: dict[str, str] | None = None
        self._token_index: dict[str, set[str]] | None = None
        self._match_source_snapshot: list[str] | None = None
        self._ids_data: object = None
        self._ids_version = -1

    @property
    def document(self) -> BaseStructure:
        return self._document

    @document.setter
    def document(self, document: BaseStructure) -> None:
        self._document = _check_document(document)

    @document.deleter
    def document(self) -> None:
        raise AttributeError("'Tesra' object attribute 'document' cannot be deleted")

    def __repr__(self) -> str:
        document = self._document
        return (f"Tesra({document.source_locale!r} -> {document.target_locales or document.target_locale!r}, "
                f"{len(document.data)} units)")

    # --- construction -------------------------------------------------------

    @classmethod
    def parse(
        cls: type[TesraT],
        filepath: str | os.PathLike[str],
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> TesraT:
        """The whole document of a file of any supported format."""
        options = projection_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes,
        )
        parse = importlib.import_module("tesra.parse")
        return cls(parse.file(path_text(filepath), **options))

    @classmethod
    def parse_bytes(
        cls: type[TesraT],
        data: bytes,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> TesraT:
        """The whole document of a payload of any supported format.

        The payload is written to a private temporary file, read through the
        file route and removed again. Source paths that a reader recorded in
        the document's extensions would point at that removed file, so they
        are dropped: a later write that needs the original file then says so
        instead of failing on a missing path.
        """
        if type(data) is not bytes:
            raise expected_type_error("bytes", data)
        options = projection_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes,
        )
        from tesra.format_detection import detect_format_from_bytes
        from tesra.io.temporaries import PrivateDirectory

        suffix = _PAYLOAD_SUFFIXES[str(detect_format_from_bytes(data))]
        with PrivateDirectory("tesra-parse-bytes-") as directory:
            path = os.path.join(directory, "payload" + suffix)
            with open(path, "xb") as handle:
                handle.write(data)
            facade = cls.parse(path, **options)
            _drop_paths_inside(facade.document, directory)
        return facade

    @classmethod
    def from_document(cls: type[TesraT], document: BaseStructure) -> TesraT:
        """A new facade over that very document (its own caches)."""
        return cls(document)

    # --- JSON lines -----------------------------------------------------------

    @classmethod
    def to_jsonl(
        cls,
        filepath: str | os.PathLike[str],
        output: str | os.PathLike[str],
        context: Iterable[Any] | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Path:
        """Stream the units of ``filepath`` to a JSON lines file; its path."""
        options = projection_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes,
        )
        import asyncio  # the event loop's modules cost a fair share of a small file's first read

        return asyncio.run(cls.to_jsonl_async(filepath, output, context, **options))

    @classmethod
    def to_json(cls, filepath, output, context=None, **options: Any) -> Path:
        """The same as ``to_jsonl``."""
        return cls.to_jsonl(filepath, output, context, **options)

    @classmethod
    async def to_jsonl_async(
        cls,
        filepath: str | os.PathLike[str],
        output: str | os.PathLike[str],
        context: Iterable[Any] | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Path:
        """Stream the units of ``filepath`` to a JSON lines file; its path.

        ``output`` is the file when it has a suffix, else the directory that
        receives the input's name without its suffix plus ".jsonl".
        """
        options = projection_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders,
            inline_placeholders, placeholder_syntaxes,
        )
        stream_json = importlib.import_module("tesra.io.stream_json")
        return await stream_json.write_tesra_json_stream(filepath, output, context, **options)

    @classmethod
    async def to_json_async(cls, filepath, output, context=None, **options: Any) -> Path:
        """The same as ``to_jsonl_async``."""
        return await cls.to_jsonl_async(filepath, output, context, **options)

    # --- output -----------------------------------------------------------------

    def output(self, filepath: str | os.PathLike[str], *, resolve_placeholders: bool = True) -> None:
        """Write the document to ``filepath`` in the format its suffix names.

        A suffix that names no format (or none) writes the native JSON
        document. Missing parent directories are created first.
        """
        check_bool(resolve_placeholders)
        path = Path(path_text(filepath))
        path.parent.mkdir(parents=True, exist_ok=True)
        suffix = path.suffix.lower()
        document = self._document
        if suffix == ".json":
            if self._extension_text("input_format") == "json_i18n":
                self._writer("json_i18n")(document, path, resolve_placeholders=resolve_placeholders)
            else:
                self._write_document_json(path, resolve_placeholders=resolve_placeholders)
            return
        simple = _SIMPLE_WRITERS.get(suffix)
        if simple is not None:
            self._writer(simple)(document, path, resolve_placeholders=resolve_placeholders)
            return
        if suffix in (".html", ".htm"):
            source = self._source_path("source_html")
            self._writer("html")(document, path, source, resolve_placeholders=resolve_placeholders)
            return
        if suffix == ".idml":
            source = self._source_path("source_idml")
            if not source:
                raise ValueError(
                    "Original IDML file path not found in document extensions. "
                    "Cannot export IDML without source IDML."
                )
            self._writer("idml")(document, path, source, resolve_placeholders=resolve_placeholders)
            return
        if suffix in (".docx", ".pptx"):
            name = suffix[1:]
            source = self._source_path("source_" + name)
            self._writer(name)(
                document, path, source, target_locale=None, options=None,
                resolve_placeholders=resolve_placeholders,
            )
            return
        self._write_document_json(path, resolve_placeholders=resolve_placeholders)

    @staticmethod
    def _writer(name: str) -> Callable[..., Any]:
        return getattr(importlib.import_module("tesra.parse.write"), name)

    def _extension_text(self, key: str) -> str | None:
        value = self._document.extensions.get(key)
        if value is None or isinstance(value, str):
            return value
        raise expected_type_error("str or None", value)

    def _source_path(self, second_key: str) -> str | None:
        first = self._extension_text("source_file")
        if first:
            return first
        return self._extension_text(second_key)

    @property
    def regen(self):
        """The regeneration proxy of the wrapped document (a new one each time)."""
        return self._document.regen

    def _write_document_json(self, path: str | os.PathLike[str], *, resolve_placeholders: bool) -> None:
        """Write the wrapped document as a native JSON document, atomically."""
        native_json = importlib.import_module("tesra.io.json")
        native_json.write_document_json(
            self._document, path, resolve_placeholders=resolve_placeholders
        )

    # --- lookups and walks ---------------------------------------------------

    def unit(self, unit_id: str) -> Data:
        check_str(unit_id)
        return self._document.data[unit_id]

    def target(self, unit_id: str, locale: str) -> TargetData | None:
        check_str(unit_id)
        check_str(locale)
        return self._document.data[unit_id].targets.get(locale)

    def targets(self, unit_id: str) -> dict[str, TargetData]:
        check_str(unit_id)
        return dict(self._document.data[unit_id].targets)

    def all(self) -> Iterator[tuple[str, Data]]:
        """Every (unit id, ``Data``) pair in document order, lazily."""
        yield from self._document.data.items()

    def ids(self) -> list[str]:
        return list(self._ordered_ids())

    def previous(self, unit_id: str) -> tuple[str, Data] | None:
        check_str(unit_id)
        positions = self._unit_positions()
        ids = self._ids
        index = positions.get(unit_id)
        if index is None or index == 0:
            return None
        neighbour = ids[index - 1]  # type: ignore[index]
        return neighbour, self._document.data[neighbour]

    def next(self, unit_id: str) -> tuple[str, Data] | None:
        check_str(unit_id)
        positions = self._unit_positions()
        ids = self._ids
        index = positions.get(unit_id)
        if index is None or index + 1 >= len(ids):  # type: ignore[arg-type]
            return None
        neighbour = ids[index + 1]  # type: ignore[index]
        return neighbour, self._document.data[neighbour]

    def plurals(self) -> Iterator[tuple[str, Data]]:
        """The units that are plural forms, in document order, lazily."""
        for unit_id, unit in self._document.data.items():
            if unit.plural is not None:
                yield unit_id, unit

    def filter(self, predicate: Callable[[str, Data], bool]) -> list[str]:
        """The ids, in document order, of the units the predicate accepts."""
        selected = []
        for unit_id, unit in self._document.data.items():
            verdict = predicate(unit_id, unit)
            if type(verdict) is not bool:
                raise expected_type_error("bool", verdict)
            if verdict:
                selected.append(unit_id)
        return selected

    def where(self, key_path: str, value: Any) -> list[str]:
        """The ids of the units whose value at the dotted ``key_path`` is ``value``.

        Both sides are compared as text: ``where("meta.max_length", 10)``,
        ``where("targets.de.status", "approved")``, ``where("comments.context", ...)``.
        """
        check_str(key_path)
        wanted = str(value)
        path = key_path.split(".")
        return [
            unit_id
            for unit_id, unit in self._document.data.items()
            if wanted in _values_at_path(unit, path)
        ]

    # --- id order cache ---------------------------------------------------------

    def _ordered_ids_are_current(self) -> bool:
        ids = self._ids
        if ids is None:
            return False
        data = self._document.data
        if (
            data is self._ids_data
            and isinstance(data, UnitMap)
            and data.order_version == self._ids_version
        ):
            return True
        if len(ids) != len(data) or ids != list(data):
            return False
        self._remember_order(data)
        return True

    def _remember_order(self, data: dict) -> None:
        self._ids_data = data
        self._ids_version = data.order_version if isinstance(data, UnitMap) else -1

    def _ordered_ids(self) -> list[str]:
        if self._ids is not None and self._ordered_ids_are_current():
            return self._ids
        self._invalidate_match_indexes()
        data = self._counted_data()
        self._ids = list(data)
        self._positions = None
        self._remember_order(data)
        return self._ids

    def _counted_data(self) -> dict:
        """The document's unit mapping, a change-counting one if it was a plain dict."""
        document = self._document
        data = document.data
        if type(data) is dict:
            data = document.data = UnitMap(data)
        return data

    def _unit_positions(self) -> dict[str, int]:
        ids = self._ordered_ids()
        if self._positions is None:
            self._positions = {unit_id: index for index, unit_id in enumerate(ids)}
        return self._positions

    # --- fuzzy find and matching -------------------------------------------

    def _invalidate_match_indexes(self) -> None:
        self._source_index = None
        self._normalized_sources = None
        self._token_index = None
        self._match_source_snapshot = None

    def _match_indexes_are_current(self) -> bool:
        ids = self._ids
        snapshot = self._match_source_snapshot
        if ids is None or snapshot is None:
            return False
        data = self._document.data
        if len(data) != len(ids) or len(snapshot) != len(ids):
            return False
        for (unit_id, unit), known_id, known_source in zip(data.items(), ids, snapshot):
            if unit_id != known_id or unit.source != known_source:
                return False
        return True

    def _match_indexes(self) -> tuple[dict, dict, dict]:
        if (
            self._source_index is not None
            and self._normalized_sources is not None
            and self._token_index is not None
            and self._match_indexes_are_current()
        ):
            return self._source_index, self._normalized_sources, self._token_index
        data = self._counted_data()
        ids: list[str] = []
        snapshot: list[str] = []
        normalized: dict[str, str] = {}
        source_index: dict[str, list[str]] = {}
        token_index: dict[str, set[str]] = {}
        for unit_id, unit in data.items():
            text = _canonical_match_text(unit.source).text
            ids.append(unit_id)
            snapshot.append(unit.source)
            normalized[unit_id] = text
            source_index.setdefault(text, []).append(unit_id)
            for token in _tokens(text):
                token_index.setdefault(token, set()).add(unit_id)
        self._ids = ids
        self._positions = None
        self._remember_order(data)
        self._source_index = source_index
        self._normalized_sources = normalized
        self._token_index = token_index
        self._match_source_snapshot = snapshot
        return source_index, normalized, token_index

    def _candidate_ids(
        self,
        normalized_source: CanonicalPlaceholderText,
        exclude: set[str],
        max_candidates: int,
        exclude_source: CanonicalPlaceholderText | None = None,
    ) -> list[str]:
        _, normalized, token_index = self._match_indexes()
        excluded_text = None if exclude_source is None else exclude_source.text
        counts: dict[str, int] = {}
        for token in _tokens(normalized_source.text):
            for unit_id in token_index.get(token, ()):
                if unit_id in exclude:
                    continue
                if excluded_text is not None and normalized[unit_id] == excluded_text:
                    continue
                counts[unit_id] = counts.get(unit_id, 0) + 1
        if not counts:
            fallback: list[str] = []
            for unit_id in self._document.data:
                if unit_id in exclude:
                    continue
                if excluded_text is not None and normalized[unit_id] == excluded_text:
                    continue
                fallback.append(unit_id)
                if len(fallback) >= max_candidates:
                    break
            return fallback
        ranked = sorted(counts, key=counts.__getitem__, reverse=True)
        return ranked[:max_candidates]

    def fuzzy_find(self, source: str, limit: int = 10, threshold: float = 0.0) -> list[MatchResult]:
        """The units whose source best matches ``source``, best first.

        Exact matches (equal up to letter case, whitespace and placeholder
        spelling) come first in document order; then units sharing words with
        the query, scored by similarity ratio and kept when at least
        ``threshold``. Units whose translation can be applied go before
        those without one.
        """
        check_str(source)
        if type(limit) is not int:
            raise expected_type_error("int", limit)
        if type(threshold) not in (int, float):
            raise expected_type_error("float", threshold)
        if limit < 1:
            raise ValueError("limit must be at least 1")
        if not 0.0 <= threshold <= 1.0:
            raise ValueError("threshold must be between 0.0 and 1.0")
        source_index, normalized, _ = self._match_indexes()
        query = _canonical_match_text(source)
        keep_bound = max(4 * limit, limit + 16)
        results: list[MatchResult] = []
        applicable = 0
        for unit_id in source_index.get(query.text, ()):
            result = self._match_against_unit(
                source, unit_id, query_match=query, unit_text=normalized[unit_id]
            )
            if result.can_apply:
                results.append(result)
                applicable += 1
                if applicable >= limit:
                    return [r for r in results if r.can_apply]
            elif len(results) < keep_bound:
                results.append(result)
        candidates = self._candidate_ids(query, set(), max(200 * limit, 1000), query)
        for unit_id in candidates:
            score = _ratio(query.text, normalized[unit_id])
            if score >= threshold:
                results.append(self._match_against_unit(
                    source, unit_id, query_match=query, score=score, unit_text=normalized[unit_id]
                ))
        results.sort(key=lambda r: (r.can_apply, r.score), reverse=True)
        return results[:limit]

    def match(
        self,
        source: str,
        target_unit_id: str,
        previous_source: str | None = None,
        next_source: str | None = None,
        tag_signature: tuple | None = None,
        require_context: bool = False,
        require_tags: bool = False,
    ) -> MatchResult:
        """Compare a query (and optionally its context and tags) with one unit.

        The unit is read as it is now: its current source, target and context.
        """
        return self._match_against_unit(
            source, target_unit_id, previous_source, next_source, tag_signature,
            require_context, require_tags,
        )

    def _match_against_unit(
        self,
        source: str,
        unit_id: str,
        previous_source: str | None = None,
        next_source: str | None = None,
        tag_signature: tuple | None = None,
        require_context: bool = False,
        require_tags: bool = False,
        query_match: CanonicalPlaceholderText | None = None,
        score: float | None = None,
        *,
        unit_text: str | None = None,
    ) -> MatchResult:
        check_str(source)
        check_str(unit_id)
        check_optional_str(previous_source)
        check_optional_str(next_source)
        if tag_signature is not None and type(tag_signature) is not tuple:
            raise expected_type_error("tuple or None", tag_signature)
        check_bool(require_context)
        check_bool(require_tags)
        unit = self._document.data[unit_id]
        query_text = (query_match or _canonical_match_text(source)).text
        if unit_text is None:
            # Canonicalised afresh (fuzzy_find hands in the text of its
            # just-refreshed index), so a match never reads an earlier source.
            unit_text = _canonical_match_text(unit.source).text
        source_equal = query_text == unit_text
        if score is None:
            score = 1.0 if source_equal else _ratio(query_text, unit_text)
        tags_equal = True
        if require_tags:
            tags_equal = tag_signature is not None and tag_signature == _tags_signature(unit)
        if require_context:
            previous_equal = previous_source is not None and _normalize_text(previous_source) == \
                _normalize_text(_context_text(unit.previous_context) or "")
            next_equal = next_source is not None and _normalize_text(next_source) == \
                _normalize_text(_context_text(unit.next_context) or "")
        else:
            previous_equal = next_equal = True
        in_context = (require_context or require_tags) and source_equal and tags_equal \
            and previous_equal and next_equal
        translation, reformed = _reformed_translation(unit.source, unit.target, source)
        if in_context:
            kind, score = "ice", 1.0
        else:
            kind = "exact" if source_equal else "fuzzy"
        from tesra.types.match import MatchResult

        return MatchResult(
            unit_id=unit_id,
            score=score,
            kind=kind,
            source_equal=source_equal,
            tags_equal=tags_equal,
            previous_equal=previous_equal,
            next_equal=next_equal,
            translation=translation,
            placeholders_reformed=reformed,
            can_apply=translation is not None and tags_equal,
        )


_SIMPLE_WRITERS = {
    ".tesra": "tesra",
    ".tmx": "tmx",
    ".xlf": "xliff",
    ".xliff": "xliff",
    ".csv": "csv",
    ".xlsx": "xlsx",
    ".po": "po",
    ".pot": "po",
}
