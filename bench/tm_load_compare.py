"""The translation memory's bulk load, compared before and after a change.

Loads a fixed set of units into a fresh memory (in small batches, twice over
so that repeats update stored rows, with exact repeats, case variants,
untranslated repeats, placeholders, inline tags, comments and contexts),
then prints one JSON document: every stored row and its children, keyed by
unit key rather than by the random row ids, and the results of a fixed set
of queries (exact, in-context, fuzzy, with and without placeholders).

    tm_load_compare.py [--before OLD_LOAD_PY [OLD_QUERIES_PY]] > out.json

``--before`` runs the load of another version of ``tesra/db/load.py`` (for
example ``git show main:src/tesra/db/load.py > /tmp/load_before.py``) in
place of the installed one, with the statements of another version of
``tesra/db/queries.py`` when one is given; comparing the two outputs with
``cmp`` shows whether a change to the load altered what is stored or
matched.
"""

from __future__ import annotations

import importlib.util
import json
import logging
import sys

from bench_tm_load import MemoryServer

from tesra.data.structure import AdjacentContext, CodePart, Comment, Data, StreamingStructure, Tags, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.db.operations import TranslationMemory


def _units(round_: int):
    tie = TieData("1", TieType("b.open"), {"class": "x"}, "<b>", 5, 0, None, "b", "<b>")
    for i in range(1500):
        kind = i % 6
        if kind == 0:
            source, target = f"Copy {i % 40} files to %s", f"Kopiere {i % 40} Dateien nach %s"
        elif kind == 1:
            source, target = f"Hello {{name}}, you have {i % 30} messages", f"Hallo {{name}}, {i % 30} Nachrichten"
        elif kind == 2:
            source, target = f"The quick brown fox number {i % 200} jumps", f"Der schnelle Fuchs {i % 200} springt"
        elif kind == 3:
            source, target = f"THE QUICK BROWN FOX NUMBER {i % 200} JUMPS", f"Der schnelle Fuchs {i % 200} springt"
        elif kind == 4:
            source, target = f"Untranslated line {i % 50}", None
        else:
            source, target = f"Save the document {i} before closing", f"Speichern Sie das Dokument {i} ({round_})"
        data = Data(source, target=target,
                    previous_context=AdjacentContext(unit_id=f"u{i - 1}", source=f"Step {i % 3}"))
        if i % 7 == 3:
            data.comments = [Comment(f"reviewed in round {round_}"), Comment(f"note {i}")]
        if i % 11 == 5:
            data.tags = Tags({"1": tie}, {}, [TextPart("Copy "), CodePart("1")], [])
        yield f"unit-{i}", data


QUERIES = [
    # (source, previous_source, threshold)
    ("Copy 3 files to %s", "", 0.5),
    ("Copy 3 files to %d", "", 0.5),
    ("Copy 3 files to %s", "Step 0", 0.5),
    ("Hello {user}, you have 4 messages", "", 0.5),
    ("Hello {name}, you have 4 messages", "Step 1", 0.5),
    ("The quick brown fox number 17 jumps", "", 0.5),
    ("the quick brown fox number 17 jumps", "Step 2", 0.5),
    ("The quick brown fox number 17 leaps", "", 0.3),
    ("Untranslated line 7", "", 0.5),
    ("Save the document 11 before closing", "", 0.5),
    ("Save the document 11 before closing it", "", 0.4),
    ("Save a document before closing", "", 0.3),
]


def _module(name: str, path: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _use_load(path: str, queries_path: str | None = None) -> None:
    if queries_path is None:
        module = _module("tesra_load_before", path)
    else:
        # The old load imports its statements by the installed module's name.
        installed = sys.modules["tesra.db.queries"]
        sys.modules["tesra.db.queries"] = _module("tesra_queries_before", queries_path)
        try:
            module = _module("tesra_load_before", path)
        finally:
            sys.modules["tesra.db.queries"] = installed
    for name in ("_load", "_flush_batch", "_copy_span", "_create_temp_tables", "_ensure_partition",
                 "_ensure_partition_on"):
        setattr(TranslationMemory, name, getattr(module.LoadOperations, name))


_ROWS = """
SELECT unit_key, source_text, target_text, source_locale, target_locale, status, previous_source,
       next_source, usage_count, plural_variant, plural_count, plural_category, extensions::text,
       source_match_text, placeholder_signature, placeholder_index_version, source_hash, target_hash,
       context_hash,
       (SELECT json_agg(t ORDER BY t.is_source, t.tag_id)::text FROM (
            SELECT tag_id, tag_type, position, tag_order, attribute_data, pair_id, original_name,
                   original_text, attributes, is_source
            FROM unit_tags WHERE unit_id = tu.id AND source_locale = tu.source_locale) t),
       (SELECT json_agg(p ORDER BY p.is_source, p.position)::text FROM (
            SELECT is_source, position, part_type, value
            FROM segment_parts WHERE unit_id = tu.id AND source_locale = tu.source_locale) p),
       (SELECT json_agg(c ORDER BY c.position)::text FROM (
            SELECT context, timestamp, context_key, system, project, creator_id, extensions, position
            FROM unit_comments WHERE unit_id = tu.id AND source_locale = tu.source_locale) c)
FROM translation_units tu
ORDER BY unit_key, source_hash, target_hash NULLS FIRST, context_hash
"""


def main() -> None:
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--before":
        _use_load(*sys.argv[2:])
    logging.getLogger("tesra").setLevel(logging.WARNING)
    with MemoryServer() as served:
        memory = served.memory
        stats = []
        for round_ in range(2):
            loaded = memory.load_sync(StreamingStructure("en", "de", _units(round_)), batch_size=97,
                                      progress=False)
            stats.append((loaded.units_read, loaded.units_written))
        with served.superuser() as conn:
            rows = [list(row) for row in conn.execute(_ROWS).fetchall()]
        matches = []
        for source, previous, threshold in QUERIES:
            found = memory.match_sync(source=source, source_locale="en", target_locale="de",
                                      previous_source=previous, threshold=threshold, limit=5000)
            # Ties come back in the order of random row ids: sorted here.
            matches.append([source, previous, sorted(
                [m.unit_id, round(m.score, 6), m.kind, m.source_equal, m.tags_equal, m.previous_equal,
                 m.next_equal, m.translation, m.placeholders_reformed, m.can_apply]
                for m in found
            )])
    json.dump({"loads": stats, "rows": rows, "matches": matches}, sys.stdout, indent=1, ensure_ascii=False,
              default=str)
    print()


if __name__ == "__main__":
    main()
