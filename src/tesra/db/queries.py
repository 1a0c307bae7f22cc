"""The statements the translation memory runs on its stored rows.

Parameters are positional ``%s`` marks bound in order; a literal percent sign
is "%%". Result columns carry the names of the record fields they fill.
Unit ids leave the server as text and come back as text lists cast to uuid[].

Every statement that compares a placeholder signature compares its hash
first, the indexed expression, and then the text itself, so a hash collision
never yields a row.
"""

from __future__ import annotations

from tesra.db.serialization import RESERVED_EXTENSION_KEYS

__all__ = [
    "ICE_MATCH_QUERY",
    "MATCH_QUERY",
    "FUZZY_MATCH_QUERY",
    "DELETE_DUPLICATE_STAGED_UNITS_QUERY",
    "UPSERT_UNITS_QUERY",
    "INSERT_NEW_UNITS_QUERY",
    "UPDATE_EXISTING_UNTRANSLATED_QUERY",
    "DELETE_MAPPED_STAGED_UNITS_QUERY",
    "DELETE_MAPPED_CHILDREN_QUERY",
    "INSERT_TAGS_QUERY",
    "INSERT_PARTS_QUERY",
    "INSERT_COMMENTS_QUERY",
    "COUNT_MAPPED_UNITS_QUERY",
    "FETCH_UNIT_BY_KEY_QUERY",
    "FETCH_UNITS_QUERY",
    "FETCH_UNITS_BY_SOURCE_QUERY",
    "FETCH_UNITS_BY_SOURCE_TARGETS_QUERY",
    "FETCH_TAGS_FOR_UNITS_QUERY",
    "FETCH_PARTS_FOR_UNITS_QUERY",
    "FETCH_COMMENTS_FOR_UNITS_QUERY",
    "FETCH_TAG_SIGNATURES_QUERY",
]

# Columns of a match page: the fields of a match candidate row, in order.
_MATCH_COLUMNS = """
        tu.id::text AS id,
        tu.unit_key,
        tu.source_text,
        tu.target_text,
        tu.status,
        tu.previous_source,
        tu.next_source,
        tu.source_match_text,
        tu.placeholder_signature,"""

_MATCH_PAGING_COLUMNS = """
        tu.usage_count AS page_usage_count,
        tu.updated_at AS page_updated_at"""

# Same match text and same placeholder signature: the key of
# idx_tu_match_exact, then the texts themselves.
_SAME_MATCH_KEY = """
        md5(tu.source_match_text) = p.source_match_hash
        AND tu.source_match_text = p.source_match_text
        AND md5(tu.placeholder_signature) = p.signature_hash
        AND tu.placeholder_signature = p.placeholder_signature
        AND tu.source_locale = p.source_locale
        AND tu.target_locale = p.target_locale
        AND tu.target_text IS NOT NULL"""

_EXACT_ORDER = """
SELECT c.*
FROM candidates AS c, input AS p
WHERE p.after_id IS NULL
   OR (c.page_usage_count, c.page_updated_at, c.id::uuid)
      < (p.after_usage_count, p.after_updated_at, p.after_id)
ORDER BY c.page_usage_count DESC, c.page_updated_at DESC, c.id::uuid DESC
LIMIT (SELECT page_size FROM input);
"""

ICE_MATCH_QUERY = (
    """
WITH input AS (
    SELECT
        %s::text AS source_match_text,
        md5(%s::text) AS source_match_hash,
        %s::text AS placeholder_signature,
        %s::text AS source_locale,
        %s::text AS target_locale,
        %s::text AS previous_source,
        %s::text AS next_source,
        %s::integer AS after_usage_count,
        %s::timestamptz AS after_updated_at,
        %s::uuid AS after_id,
        %s::integer AS page_size
),
params AS (
    SELECT
        input.*,
        md5(input.placeholder_signature) AS signature_hash,
        md5(input.source_match_text || '|' || lower(input.previous_source)
            || '|' || lower(input.next_source)) AS match_context_hash
    FROM input
),
candidates AS (
    SELECT"""
    + _MATCH_COLUMNS
    + """
        1.0::float AS score,
        'ice'::text AS kind,"""
    + _MATCH_PAGING_COLUMNS
    + """
    FROM translation_units AS tu
    JOIN params AS p ON"""
    + _SAME_MATCH_KEY
    + """
        AND md5(tu.source_match_text || '|' || lower(tu.previous_source)
                || '|' || lower(tu.next_source)) = p.match_context_hash
        AND lower(tu.previous_source) = lower(p.previous_source)
        AND lower(tu.next_source) = lower(p.next_source)
)"""
    + _EXACT_ORDER
)

MATCH_QUERY = (
    """
WITH input AS (
    SELECT
        %s::text AS source_match_text,
        md5(%s::text) AS source_match_hash,
        %s::text AS placeholder_signature,
        %s::text AS source_locale,
        %s::text AS target_locale,
        %s::text AS previous_source,
        %s::text AS next_source,
        %s::boolean AS exclude_context,
        %s::integer AS after_usage_count,
        %s::timestamptz AS after_updated_at,
        %s::uuid AS after_id,
        %s::integer AS page_size
),
params AS (
    SELECT input.*, md5(input.placeholder_signature) AS signature_hash
    FROM input
),
candidates AS (
    SELECT"""
    + _MATCH_COLUMNS
    + """
        1.0::float AS score,
        'exact'::text AS kind,"""
    + _MATCH_PAGING_COLUMNS
    + """
    FROM translation_units AS tu
    JOIN params AS p ON"""
    + _SAME_MATCH_KEY
    + """
        AND (
            NOT p.exclude_context
            OR lower(tu.previous_source) <> lower(p.previous_source)
            OR lower(tu.next_source) <> lower(p.next_source)
        )
)"""
    + _EXACT_ORDER
)

FUZZY_MATCH_QUERY = (
    """
WITH input AS (
    SELECT
        %s::text AS source_match_text,
        md5(%s::text) AS source_match_hash,
        %s::text AS placeholder_signature,
        %s::text AS source_locale,
        %s::text AS target_locale,
        %s::float AS threshold,
        %s::float AS after_score,
        %s::integer AS after_usage_count,
        %s::timestamptz AS after_updated_at,
        %s::uuid AS after_id,
        %s::integer AS page_size
),
params AS (
    SELECT input.*, md5(input.placeholder_signature) AS signature_hash
    FROM input
),
candidates AS (
    SELECT"""
    + _MATCH_COLUMNS
    + """
        similarity(tu.source_match_text, p.source_match_text)::float AS score,
        'fuzzy'::text AS kind,"""
    + _MATCH_PAGING_COLUMNS
    + """
    FROM translation_units AS tu
    JOIN params AS p ON
        tu.source_match_text %% p.source_match_text
        AND md5(tu.placeholder_signature) = p.signature_hash
        AND tu.placeholder_signature = p.placeholder_signature
        AND tu.source_locale = p.source_locale
        AND tu.target_locale = p.target_locale
        AND tu.target_text IS NOT NULL
        AND NOT (
            md5(tu.source_match_text) = p.source_match_hash
            AND tu.source_match_text = p.source_match_text
        )
        AND similarity(tu.source_match_text, p.source_match_text) >= p.threshold
)
SELECT c.*
FROM candidates AS c, input AS p
WHERE p.after_id IS NULL
   OR (c.score, c.page_usage_count, c.page_updated_at, c.id::uuid)
      < (p.after_score, p.after_usage_count, p.after_updated_at, p.after_id)
ORDER BY c.score DESC, c.page_usage_count DESC, c.page_updated_at DESC, c.id::uuid DESC
LIMIT (SELECT page_size FROM input);
"""
)

# A reload replaces the serializer's reserved keys instead of merging them: a
# payload the new load no longer writes (a plural, a context, metadata) must
# not survive from the old one.
_RESERVED_ARRAY = "ARRAY[" + ", ".join(f"'{key}'" for key in RESERVED_EXTENSION_KEYS) + "]::text[]"

_STAGED_SOURCE_HASH = "md5(lower(staged.source_text))"
_STAGED_CONTEXT_HASH = (
    "md5(lower(staged.source_text) || '|' || lower(staged.previous_source)"
    " || '|' || lower(staged.next_source))"
)

# The server, not the client, decides which staged units are the same unit:
# its lower() is the one the stored hashes were made with. Of staged units
# that share a merge key, the first staged (COPY keeps the batch order in a
# freshly emptied table) stays; the others and their children drop out.
# Two units share the key's hashes exactly when they share the texts hashed
# (the context hash hashes the source with the joined context, which is
# compared joined): the texts themselves are compared, byte by byte, which
# spares hashing every staged unit.
DELETE_DUPLICATE_STAGED_UNITS_QUERY = """
DELETE FROM tmp_tesra_units
WHERE ctid IN (
    SELECT ranked.ctid
    FROM (
        SELECT
            staged.ctid,
            row_number() OVER (
                PARTITION BY
                    lower(staged.source_text) COLLATE "C",
                    staged.target_text COLLATE "C",
                    staged.source_locale COLLATE "C",
                    staged.target_locale COLLATE "C",
                    (lower(staged.previous_source) || '|' || lower(staged.next_source)) COLLATE "C"
                ORDER BY staged.ctid
            ) AS rank
        FROM tmp_tesra_units AS staged
    ) AS ranked
    WHERE ranked.rank > 1
);
"""

_SAME_UNTRANSLATED_UNIT = f"""
    staged.target_text IS NULL
    AND target.target_hash IS NULL
    AND target.target_text IS NULL
    AND target.unit_key = staged.unit_key
    AND target.source_locale = staged.source_locale
    AND target.target_locale = staged.target_locale
    AND target.source_hash = {_STAGED_SOURCE_HASH}
    AND target.context_hash = {_STAGED_CONTEXT_HASH}"""

# The merge records which stored row each staged unit became from what the
# writing statements return, never by looking the rows up again: a lookup
# join against the stored table grows with the table, every batch.

# An untranslated unit that comes again updates its stored twins in place;
# the staged unit is mapped to one of them.
UPDATE_EXISTING_UNTRANSLATED_QUERY = f"""
WITH updated AS (
    UPDATE translation_units AS target
    SET
        status = staged.status,
        source_match_text = staged.source_match_text,
        placeholder_signature = staged.placeholder_signature,
        placeholder_index_version = staged.placeholder_index_version,
        previous_source = staged.previous_source,
        next_source = staged.next_source,
        project = staged.project,
        domain = staged.domain,
        plural_variant = staged.plural_variant,
        plural_count = staged.plural_count,
        plural_category = staged.plural_category,
        usage_count = GREATEST(target.usage_count, staged.usage_count) + 1,
        updated_at = now(),
        extensions = (target.extensions - {_RESERVED_ARRAY}) || staged.extensions
    FROM tmp_tesra_units AS staged
    WHERE{_SAME_UNTRANSLATED_UNIT}
    RETURNING staged.load_id, target.id, target.source_locale
)
INSERT INTO tmp_tesra_unit_map (load_id, unit_id, source_locale)
SELECT DISTINCT ON (updated.load_id) updated.load_id, updated.id, updated.source_locale
FROM updated
ORDER BY updated.load_id, updated.id
ON CONFLICT (load_id) DO UPDATE SET
    unit_id = EXCLUDED.unit_id,
    source_locale = EXCLUDED.source_locale;
"""

DELETE_MAPPED_STAGED_UNITS_QUERY = """
DELETE FROM tmp_tesra_units staged
USING tmp_tesra_unit_map map
WHERE staged.load_id = map.load_id;
"""

# Every other staged unit is inserted under its own id, or updates the stored
# row with its merge key; either way the row comes back and is mapped. An
# inserted row comes back under its staged id. An updated row keeps its
# stored id but comes back with the staged unit's texts and locales, which
# the update has just written: after the batch's deduplication no two staged
# units share them, so they name their staged unit exactly, and the mapping
# joins on them as they are (hashing the staged texts again, as the stored
# key does, cost a tenth of the statement).
_INSERT_STAGED_UNITS = """
WITH upserted AS (
    INSERT INTO translation_units (
        id, unit_key, source_text, source_match_text, placeholder_signature,
        placeholder_index_version, target_text, source_locale, target_locale, status,
        previous_source, next_source, project, domain, usage_count, plural_variant,
        plural_count, plural_category, extensions
    )
    SELECT
        id, unit_key, source_text, source_match_text, placeholder_signature,
        placeholder_index_version, target_text, source_locale, target_locale, status,
        previous_source, next_source, project, domain, usage_count, plural_variant,
        plural_count, plural_category, extensions
    FROM tmp_tesra_units"""
_MAPPED = """
ON CONFLICT (load_id) DO UPDATE SET
    unit_id = EXCLUDED.unit_id,
    source_locale = EXCLUDED.source_locale;
"""
_MAPPED_BY_ID = """
SELECT staged.load_id, upserted.id, upserted.source_locale
FROM tmp_tesra_units AS staged
JOIN upserted
    ON upserted.id = staged.id
    AND upserted.source_locale = staged.source_locale"""
UPSERT_UNITS_QUERY = (
    _INSERT_STAGED_UNITS
    + f"""
    ON CONFLICT ON CONSTRAINT uq_translation_units_dedup DO UPDATE SET
        unit_key = EXCLUDED.unit_key,
        source_text = EXCLUDED.source_text,
        source_match_text = EXCLUDED.source_match_text,
        placeholder_signature = EXCLUDED.placeholder_signature,
        placeholder_index_version = EXCLUDED.placeholder_index_version,
        target_text = EXCLUDED.target_text,
        status = EXCLUDED.status,
        previous_source = EXCLUDED.previous_source,
        next_source = EXCLUDED.next_source,
        project = EXCLUDED.project,
        domain = EXCLUDED.domain,
        plural_variant = EXCLUDED.plural_variant,
        plural_count = EXCLUDED.plural_count,
        plural_category = EXCLUDED.plural_category,
        usage_count = GREATEST(translation_units.usage_count, EXCLUDED.usage_count) + 1,
        updated_at = now(),
        extensions = (translation_units.extensions - {_RESERVED_ARRAY}) || EXCLUDED.extensions
    RETURNING id, source_locale, target_locale, source_text, target_text, previous_source, next_source
)
INSERT INTO tmp_tesra_unit_map (load_id, unit_id, source_locale)"""
    + _MAPPED_BY_ID
    + """
UNION ALL
SELECT staged.load_id, upserted.id, upserted.source_locale
FROM tmp_tesra_units AS staged
JOIN upserted
    ON upserted.source_text = staged.source_text
    AND upserted.target_text = staged.target_text
    AND upserted.source_locale = staged.source_locale
    AND upserted.target_locale = staged.target_locale
    AND upserted.previous_source = staged.previous_source
    AND upserted.next_source = staged.next_source
WHERE upserted.id <> staged.id"""
    + _MAPPED
)

# The same without the conflict handling, whose look into the key's index
# before each row costs a fifth of the insert: for a batch none of whose
# units has a stored twin it does the same, and one that has fails on the
# key.
INSERT_NEW_UNITS_QUERY = (
    _INSERT_STAGED_UNITS
    + """
    RETURNING id, source_locale
)
INSERT INTO tmp_tesra_unit_map (load_id, unit_id, source_locale)"""
    + _MAPPED_BY_ID
    + _MAPPED
)

# Only a unit that was stored before this batch can have stored children: a
# unit inserted under its staged id is new. Those are left out first, and
# the children of the others are found through each child table's index on
# their unit, by the array of their ids (an empty one finds none at once):
# a join left to the planner, which cannot know how many units the list
# holds, read and hashed the whole child table for every batch, a cost that
# grew with the memory. The three tables are cleared by one statement, which
# finds the stored units once.
_DELETE_CHILDREN_OF_STORED = """DELETE FROM {table} AS target
USING stored
WHERE target.unit_id = ANY (ARRAY(SELECT stored.unit_id FROM stored))
AND target.unit_id = stored.unit_id
AND target.source_locale = stored.source_locale"""
DELETE_MAPPED_CHILDREN_QUERY = f"""
WITH stored AS MATERIALIZED (
    SELECT map.unit_id, map.source_locale
    FROM tmp_tesra_unit_map AS map
    WHERE NOT EXISTS (
        SELECT 1 FROM tmp_tesra_units AS staged
        WHERE staged.load_id = map.load_id
        AND staged.id = map.unit_id
    )
),
tags AS ({_DELETE_CHILDREN_OF_STORED.format(table="unit_tags")}),
parts AS ({_DELETE_CHILDREN_OF_STORED.format(table="segment_parts")})
{_DELETE_CHILDREN_OF_STORED.format(table="unit_comments")};
"""

INSERT_TAGS_QUERY = """
INSERT INTO unit_tags (
    unit_id, source_locale, tag_id, tag_type, position, tag_order, attribute_data,
    pair_id, original_name, original_text, attributes, is_source
)
SELECT
    map.unit_id, tag.source_locale, tag.tag_id, tag.tag_type, tag.position,
    tag.tag_order, tag.attribute_data, tag.pair_id, tag.original_name,
    tag.original_text, tag.attributes, tag.is_source
FROM tmp_tesra_tags AS tag
JOIN tmp_tesra_unit_map map ON map.load_id = tag.load_id
ON CONFLICT (unit_id, source_locale, tag_id, is_source) DO UPDATE SET
    tag_type = EXCLUDED.tag_type,
    position = EXCLUDED.position,
    tag_order = EXCLUDED.tag_order,
    attribute_data = EXCLUDED.attribute_data,
    pair_id = EXCLUDED.pair_id,
    original_name = EXCLUDED.original_name,
    original_text = EXCLUDED.original_text,
    attributes = EXCLUDED.attributes;
"""

INSERT_PARTS_QUERY = """
INSERT INTO segment_parts (unit_id, source_locale, is_source, position, part_type, value)
SELECT map.unit_id, part.source_locale, part.is_source, part.position, part.part_type, part.value
FROM tmp_tesra_parts AS part
JOIN tmp_tesra_unit_map map ON map.load_id = part.load_id
ON CONFLICT (unit_id, source_locale, is_source, position) DO UPDATE SET
    part_type = EXCLUDED.part_type,
    value = EXCLUDED.value;
"""

INSERT_COMMENTS_QUERY = """
INSERT INTO unit_comments (
    unit_id, source_locale, context, timestamp, context_key, system, project,
    creator_id, extensions, position
)
SELECT
    map.unit_id, comment.source_locale, comment.context, comment.timestamp,
    comment.context_key, comment.system, comment.project, comment.creator_id,
    comment.extensions, comment.position
FROM tmp_tesra_comments AS comment
JOIN tmp_tesra_unit_map map ON map.load_id = comment.load_id;
"""

COUNT_MAPPED_UNITS_QUERY = "SELECT count(*)::int FROM tmp_tesra_unit_map;"

_UNIT_COLUMNS = """
SELECT
    id::text AS id,
    unit_key,
    source_text,
    target_text,
    source_locale,
    target_locale,
    status,
    previous_source,
    next_source,
    usage_count,
    plural_variant,
    plural_count,
    plural_category,
    extensions,
    project,
    domain
FROM translation_units"""

# Of the rows of one key the newest wins; a load stamps all its rows with one
# time, so among equally new rows a translated one wins, then the lowest id.
FETCH_UNIT_BY_KEY_QUERY = (
    _UNIT_COLUMNS
    + """
WHERE unit_key = %s
  AND (%s::text = '' OR source_locale = %s::text)
  AND (%s::text = '' OR target_locale = %s::text)
ORDER BY updated_at DESC, (target_text IS NULL), id
LIMIT 1;
"""
)

# A document keeps the last row of each key: the same one the lookup by key
# gives.
FETCH_UNITS_QUERY = (
    _UNIT_COLUMNS
    + """
WHERE source_locale = %s
  AND target_locale = %s
ORDER BY unit_key, updated_at, (target_text IS NOT NULL), id;
"""
)

_BY_SOURCE_ORDER = """
ORDER BY unit_key, source_text, previous_source, next_source, target_locale,
         target_text NULLS FIRST, id;
"""

FETCH_UNITS_BY_SOURCE_QUERY = _UNIT_COLUMNS + "\nWHERE source_locale = %s" + _BY_SOURCE_ORDER

FETCH_UNITS_BY_SOURCE_TARGETS_QUERY = (
    _UNIT_COLUMNS
    + """
WHERE source_locale = %s
  AND target_locale = ANY(%s::text[])"""
    + _BY_SOURCE_ORDER
)

# Tags come in tag order, then by tag id in code point order: the order in
# which a tag signature lists them, whatever the database's collation.
FETCH_TAGS_FOR_UNITS_QUERY = """
SELECT
    unit_id::text AS unit_id,
    source_locale,
    tag_id,
    tag_type,
    position,
    tag_order,
    attribute_data,
    pair_id,
    original_name,
    original_text,
    attributes,
    is_source
FROM unit_tags
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, is_source DESC, tag_order, tag_id COLLATE "C";
"""

FETCH_PARTS_FOR_UNITS_QUERY = """
SELECT
    unit_id::text AS unit_id,
    source_locale,
    is_source,
    position,
    part_type,
    value
FROM segment_parts
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, is_source DESC, position;
"""

# Comments come back in the order they were loaded in.
FETCH_COMMENTS_FOR_UNITS_QUERY = """
SELECT
    unit_id::text AS unit_id,
    source_locale,
    context,
    timestamp,
    context_key,
    system,
    project,
    creator_id,
    extensions
FROM unit_comments
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, position, id;
"""

FETCH_TAG_SIGNATURES_QUERY = """
SELECT unit_id::text, tag_type, pair_id
FROM unit_tags
WHERE unit_id = ANY(%s::uuid[])
  AND source_locale = %s
  AND is_source = true
ORDER BY unit_id, tag_order, tag_id COLLATE "C";
"""
