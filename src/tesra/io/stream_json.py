"""The JSON line format: one JSON object per unit, streamed from any input.

Each line is a JSON object holding the unit id under "unit_id", then the
selected fields of the unit (``TesraJsonContext``), in the unit's field
order, each in full form (every member of a nested record, defaults
included; see ``tesra.io.json`` for the values)::

    {"unit_id": "u1", "source": "Hello", "target": "Bonjour"}

Units flow from the input to the output in batches of 256 lines; the output
is a temporary sibling that replaces the target only when every line is
written, so a failed or cancelled conversion leaves no output file.
"""

from __future__ import annotations

import importlib
import threading
from collections.abc import Iterable
from enum import unique
from pathlib import Path
from typing import Any

from tesra.compat import StrEnum
from tesra.core.checks import check_bool, expected_type_error, path_text
from tesra.core.collector import collector_paused
from tesra.data.structure import Data
from tesra.io.atomic import await_to_the_end, run_in_worker
from tesra.io.inputs import check_regular_file
from tesra.data.tag_types import TagSyntax, UnsupportedTagPolicy

__all__ = ["DEFAULT_JSON_CONTEXT", "TesraJsonContext", "write_tesra_json_stream"]

_BATCH_LINES = 256

# Characters that JSON leaves unescaped but that many line splitters treat
# as line ends; escaped, every record stays on one line for any reader.
_LINE_SEPARATORS = (
    ("\u2028".encode(), b"\\u2028"),
    ("\u2029".encode(), b"\\u2029"),
    ("\x85".encode(), b"\\u0085"),
)
_PAIR_LABEL = "tuple[str, tesra.data.structure.Data]"


@unique
class TesraJsonContext(StrEnum):
    """The unit fields a JSON line can carry besides its unit id."""

    SOURCE = "source"
    TARGET = "target"
    PLURAL = "plural"
    TAGS = "tags"
    META = "meta"
    STATUS = "status"
    COMMENTS = "comments"
    PREVIOUS_CONTEXT = "previous_context"
    NEXT_CONTEXT = "next_context"
    EXTENSIONS = "extensions"


DEFAULT_JSON_CONTEXT: tuple[TesraJsonContext, ...] = (
    TesraJsonContext.SOURCE,
    TesraJsonContext.TARGET,
)

_MEMBER_ORDER = {member: index for index, member in enumerate(TesraJsonContext)}


def normalize_context(context: Iterable[TesraJsonContext | str] | None) -> tuple[str, ...]:
    """The selected field names, once each, in the unit's field order."""
    if context is None:
        context = DEFAULT_JSON_CONTEXT
    elif isinstance(context, str):
        # A single field name would otherwise be read letter by letter.
        raise expected_type_error("collection of TesraJsonContext", context)
    selected = set()
    for item in context:
        if type(item) is TesraJsonContext:
            selected.add(item)
        elif isinstance(item, str):
            selected.add(TesraJsonContext(item))
        else:
            raise expected_type_error("TesraJsonContext or str", item)
    return tuple(member.value for member in sorted(selected, key=_MEMBER_ORDER.__getitem__))


def encode_lines(pairs: list, fields: tuple[str, ...], chosen: Any = None) -> bytes:
    """The JSON lines of a batch of (unit id, ``Data``) pairs; ``chosen``,
    when given, gives the target of a unit that holds its translations by
    language only."""
    from tesra.io.json import dump_bytes, unit_field

    lines = []
    for pair in pairs:
        if type(pair) is not tuple or len(pair) != 2:
            raise expected_type_error(_PAIR_LABEL, pair)
        unit_id, data = pair
        if type(unit_id) is not str or type(data) is not Data:
            raise expected_type_error(_PAIR_LABEL, pair)
        record: dict[str, Any] = {"unit_id": unit_id}
        for name in fields:
            record[name] = unit_field(data, name)
        if chosen is not None and record["target"] is None:
            record["target"] = chosen(data)
        line = dump_bytes(record)
        if b"\xe2\x80" in line or b"\xc2\x85" in line:
            for raw, escaped in _LINE_SEPARATORS:
                line = line.replace(raw, escaped)
        lines.append(line)
    lines.append(b"")
    return b"\n".join(lines)


def output_file(filepath: Path, output: Path) -> Path:
    """``output`` itself when it has a suffix, else the input's stem + ".jsonl" in it."""
    if output.suffix:
        return output
    return output / (filepath.stem + ".jsonl")


def _open_units(source: str, detected: Any, detection: Any, languages: tuple, options: dict):
    """The asynchronous unit iterator of the input, and the extractor to close."""
    if detected == detection.TesraInputFormat.TMX:
        extraction = importlib.import_module("tesra.parsers.tmx.extraction")
        extractor = extraction.TmxExtractor(source, *languages)
        try:
            return extractor.extract_async(**options), extractor
        except BaseException:
            extractor.close()
            raise
    importers = importlib.import_module("tesra.importers")
    return importers.import_file_async(source, **options), None


async def write_tesra_json_stream(
    filepath, output, context=None, *, source_language: str | None = None,
    target_language: str | None = None, include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True, inline_placeholders: bool = True,
    placeholder_syntaxes=None,
) -> Path:
    """Write the units of the file ``filepath`` as JSON lines; return the path written.

    ``output`` is the file to write when it has a suffix, else a directory
    that receives the input's name without its suffix plus ".jsonl". A TMX
    input is read with the TMX reader and the two languages; any other input
    through the asynchronous import route (the languages are then unused).
    """
    fields = normalize_context(context)
    for flag in (include_tags, runtime_placeholders, inline_placeholders):
        check_bool(flag)
    source = path_text(filepath)
    target = output_file(Path(source), Path(path_text(output)))
    if type(tag_syntax) is not TagSyntax:
        raise expected_type_error("tesra.types.content.TagSyntax", tag_syntax)
    if type(unsupported_tags) is not UnsupportedTagPolicy:
        raise expected_type_error("tesra.types.content.UnsupportedTagPolicy", unsupported_tags)
    options: dict[str, Any] = {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }

    detection = importlib.import_module("tesra.format_detection")
    detected = await run_in_worker(_detected_format, detection, source)
    units, extractor = _open_units(
        source, detected, detection, (source_language, target_language), options
    )
    chosen = None
    if extractor is not None and target_language is None and "target" in fields:
        chosen = _OneTargetLanguage(source, source_language)
    try:
        # Lines are made and dropped by the million, none in a cycle: left
        # running, the collector would walk the whole process again and
        # again, each time holding the interpreter lock from every thread.
        with collector_paused():
            await _write_units(units, target, fields, chosen)
    finally:
        try:
            aclose = getattr(units, "aclose", None)
            if aclose is not None:
                # The reader must have stopped before its extractor closes.
                # A cancel that lands meanwhile, past the output's commit,
                # is withdrawn: the file written is the call's result.
                await await_to_the_end(aclose(), keep_result=True)
        finally:
            if extractor is not None:
                extractor.close()
    return target


def _detected_format(detection: Any, source: str) -> Any:
    # A missing file, a FIFO or a directory is its OSError, as on every
    # other route; detection would only call it undetectable.
    check_regular_file(source)
    return detection.detect_format(source)


class _OneTargetLanguage:
    """A TMX file read without a target language holds its translations by
    language only: its one target language gives every unit's target; a
    second refuses the file, naming the languages and ``target_language``
    (a line holds one target)."""

    __slots__ = ("_source", "_source_language", "_locale")

    def __init__(self, source: str, source_language: str | None) -> None:
        self._source = source
        self._source_language = source_language
        self._locale: str | None = None

    def __call__(self, unit: Data) -> str | None:
        """The unit's translation in the file's one target language."""
        targets = unit.targets
        if not targets:
            return None
        for locale in targets:
            if locale != self._locale:
                if self._locale is not None:
                    self._refuse(locale)
                self._locale = locale
        return targets[self._locale].text

    def _refuse(self, other: str) -> None:
        # The whole file's languages, as the table conversion names them.
        importlib.import_module("tesra._routes.tmx").only_target_language(self._source, self._source_language)
        from tesra.core.errors import content_error

        raise content_error(
            self._source,
            f"TMX file has several target languages ({self._locale}, {other}); choose one with target_language",
        )


async def _write_units(units: Any, target: Path, fields: tuple[str, ...], chosen: Any = None) -> None:
    from tesra.io.atomic import atomic_output_path

    # Set when the await is cancelled, so a commit in progress stops before
    # its rename and no output appears.
    cancellation = threading.Event()
    output = atomic_output_path(target, "wb", cancellation=cancellation)
    try:
        handle = await run_in_worker(output.__enter__)
        batch: list = []
        async for pair in units:
            batch.append(pair)
            if len(batch) == _BATCH_LINES:
                await run_in_worker(_write_batch, handle, batch, fields, chosen)
                batch = []
        if batch:
            await run_in_worker(_write_batch, handle, batch, fields, chosen)
        # A cancel that lands after the rename leaves the new file: the await
        # then ends as the write did.
        await run_in_worker(output.__exit__, None, None, None, on_cancel=cancellation.set, keep_result=True)
    except BaseException as error:
        # The temporary goes; a failed write (a full disk) is told naming the output.
        await run_in_worker(output.__exit__, type(error), error, error.__traceback__)
        raise


def _write_batch(handle: Any, batch: list, fields: tuple[str, ...], chosen: Any = None) -> None:
    handle.write(encode_lines(batch, fields, chosen))
