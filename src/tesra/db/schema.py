"""The translation-memory schema: DDL texts, versions, migrations, partition
names and the staging tables of a load.

Every CREATE carries IF NOT EXISTS and every metadata write is an upsert, so
each text can run against a database that already holds some of its objects.
No text holds a ";" other than the ends of its statements: callers may cut
them at every semicolon.

Long values never become b-tree keys: a b-tree entry must fit a third of a
page (about 2.7 kB), so a long translation or placeholder signature used as
a key would make the whole load fail. Targets are unique by their hash
(``target_hash``) and signatures are indexed by theirs.
"""

from __future__ import annotations

import hashlib
import re

from tesra.core.checks import check_bool, check_str

__all__ = [
    "CURRENT_VERSION",
    "CREATE_EXTENSIONS",
    "CREATE_META_TABLE",
    "SCHEMA_V2_PARTITIONED",
    "SCHEMA_V2_FLAT",
    "SCHEMA_V2_SHARED",
    "CREATE_TEMP_UNITS",
    "CREATE_TEMP_TAGS",
    "CREATE_TEMP_PARTS",
    "CREATE_TEMP_COMMENTS",
    "CREATE_TEMP_UNIT_MAP",
    "MIGRATION_V2",
    "MIGRATION_V3",
    "MIGRATION_V4",
    "LOCALE_MAP_TABLE",
    "LOCALE_REWRITE_VERSIONS",
    "CREATE_PLACEHOLDER_INDEXES",
    "MIGRATIONS",
    "schema_for_partitioning",
    "SCHEMA_CHANGE_LOCK",
    "partition_name_for_locale",
    "earlier_partition_name_for_locale",
]

CURRENT_VERSION = 4

CREATE_EXTENSIONS = """
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE EXTENSION IF NOT EXISTS pgcrypto;
"""

CREATE_META_TABLE = """
CREATE TABLE IF NOT EXISTS _tesra_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""

# The columns both layouts share, after the identity column.
_UNIT_COLUMNS = """
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL DEFAULT 1,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    previous_source TEXT NOT NULL DEFAULT '',
    next_source TEXT NOT NULL DEFAULT '',
    source_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(lower(source_text))) STORED,
    context_hash TEXT NOT NULL GENERATED ALWAYS AS (
        md5(lower(source_text) || '|' || lower(COALESCE(previous_source, ''))
            || '|' || lower(COALESCE(next_source, '')))
    ) STORED,
    target_hash TEXT GENERATED ALWAYS AS (md5(target_text)) STORED,
    project TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    plural_variant TEXT NOT NULL DEFAULT '',
    plural_count INTEGER,
    plural_category TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',"""

_DEDUP_CONSTRAINT = """
    CONSTRAINT uq_translation_units_dedup
        UNIQUE (source_hash, target_hash, source_locale, target_locale, context_hash)"""

SCHEMA_V2_PARTITIONED = (
    """
CREATE TABLE IF NOT EXISTS translation_units (
    id UUID NOT NULL DEFAULT gen_random_uuid(),"""
    + _UNIT_COLUMNS
    + """
    CONSTRAINT pk_translation_units PRIMARY KEY (id, source_locale),"""
    + _DEDUP_CONSTRAINT
    + """
) PARTITION BY LIST (source_locale);
CREATE TABLE IF NOT EXISTS tu_default PARTITION OF translation_units DEFAULT;
"""
)

SCHEMA_V2_FLAT = (
    """
CREATE TABLE IF NOT EXISTS translation_units (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),"""
    + _UNIT_COLUMNS
    + """
    CONSTRAINT uq_translation_units_identity UNIQUE (id, source_locale),"""
    + _DEDUP_CONSTRAINT
    + """
);
"""
)

_MATCH_SOURCE_TRGM_INDEX = """
CREATE INDEX IF NOT EXISTS idx_tu_match_source_trgm
    ON translation_units USING GIN (source_match_text gin_trgm_ops);"""
_MATCH_EXACT_INDEX = """
CREATE INDEX IF NOT EXISTS idx_tu_match_exact
    ON translation_units (
        md5(source_match_text), md5(placeholder_signature), source_locale, target_locale
    );"""
_MATCH_ICE_INDEX = """
CREATE INDEX IF NOT EXISTS idx_tu_match_ice
    ON translation_units (
        md5(source_match_text),
        md5(source_match_text || '|' || lower(previous_source) || '|' || lower(next_source)),
        md5(placeholder_signature),
        source_locale,
        target_locale
    );"""
_PLACEHOLDER_REINDEX_INDEX = """
CREATE INDEX IF NOT EXISTS idx_tu_placeholder_reindex
    ON translation_units (placeholder_index_version, source_locale, id)
    WHERE placeholder_index_version < 1;"""

SCHEMA_V2_SHARED = (
    """
CREATE INDEX IF NOT EXISTS idx_tu_source_trgm
    ON translation_units USING GIN (source_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_source_hash ON translation_units (source_hash);
CREATE INDEX IF NOT EXISTS idx_tu_ice ON translation_units (source_hash, context_hash);"""
    + _MATCH_SOURCE_TRGM_INDEX
    + _MATCH_EXACT_INDEX
    + _MATCH_ICE_INDEX
    + _PLACEHOLDER_REINDEX_INDEX
    + """
CREATE INDEX IF NOT EXISTS idx_tu_locale ON translation_units (source_locale, target_locale);
CREATE INDEX IF NOT EXISTS idx_tu_project ON translation_units (project) WHERE project != '';
CREATE INDEX IF NOT EXISTS idx_tu_domain ON translation_units (domain) WHERE domain != '';

CREATE TABLE IF NOT EXISTS unit_tags (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    tag_id TEXT NOT NULL,
    tag_type TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    tag_order INTEGER NOT NULL DEFAULT 0,
    attribute_data TEXT NOT NULL DEFAULT '',
    pair_id TEXT NOT NULL DEFAULT '',
    original_name TEXT NOT NULL DEFAULT '',
    original_text TEXT NOT NULL DEFAULT '',
    attributes JSONB NOT NULL DEFAULT '{}',
    is_source BOOLEAN NOT NULL,
    PRIMARY KEY (unit_id, source_locale, tag_id, is_source),
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS segment_parts (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (unit_id, source_locale, is_source, position),
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS unit_comments (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT '',
    context_key TEXT NOT NULL DEFAULT '',
    system TEXT NOT NULL DEFAULT '',
    project TEXT NOT NULL DEFAULT '',
    creator_id TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',
    position INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_unit_tags_unit ON unit_tags (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_segment_parts_unit ON segment_parts (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_unit_comments_unit ON unit_comments (unit_id, source_locale);
"""
)

# Staging tables of one load transaction: private to its connection, dropped
# at commit. ``position`` of a staged comment is its place in the unit's list.
CREATE_TEMP_UNITS = """
CREATE TEMP TABLE tmp_tesra_units (
    load_id UUID NOT NULL PRIMARY KEY,
    id UUID NOT NULL,
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL,
    status TEXT NOT NULL,
    previous_source TEXT NOT NULL,
    next_source TEXT NOT NULL,
    project TEXT NOT NULL,
    domain TEXT NOT NULL,
    usage_count INTEGER NOT NULL,
    plural_variant TEXT NOT NULL,
    plural_count INTEGER,
    plural_category TEXT NOT NULL,
    extensions JSONB NOT NULL
) ON COMMIT DROP"""

CREATE_TEMP_TAGS = """
CREATE TEMP TABLE tmp_tesra_tags (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    tag_id TEXT NOT NULL,
    tag_type TEXT NOT NULL,
    position INTEGER NOT NULL,
    tag_order INTEGER NOT NULL,
    attribute_data TEXT NOT NULL,
    pair_id TEXT NOT NULL,
    original_name TEXT NOT NULL,
    original_text TEXT NOT NULL,
    attributes JSONB NOT NULL,
    is_source BOOLEAN NOT NULL
) ON COMMIT DROP"""

CREATE_TEMP_PARTS = """
CREATE TEMP TABLE tmp_tesra_parts (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL
) ON COMMIT DROP"""

CREATE_TEMP_COMMENTS = """
CREATE TEMP TABLE tmp_tesra_comments (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    context_key TEXT NOT NULL,
    system TEXT NOT NULL,
    project TEXT NOT NULL,
    creator_id TEXT NOT NULL,
    extensions JSONB NOT NULL,
    position INTEGER NOT NULL
) ON COMMIT DROP"""

CREATE_TEMP_UNIT_MAP = """
CREATE TEMP TABLE tmp_tesra_unit_map (
    load_id UUID NOT NULL PRIMARY KEY,
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL
) ON COMMIT DROP"""

MIGRATION_V2 = (
    """
-- Clients of the older version insert rows without naming the match-key
-- columns: the default 0 marks those rows stale, and the reindex fixes them.
ALTER TABLE translation_units
    ADD COLUMN IF NOT EXISTS source_match_text TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS placeholder_signature TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS placeholder_index_version SMALLINT NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS target_hash TEXT GENERATED ALWAYS AS (md5(target_text)) STORED;
ALTER TABLE translation_units DROP CONSTRAINT IF EXISTS uq_translation_units_dedup;
ALTER TABLE translation_units ADD"""
    + _DEDUP_CONSTRAINT
    + """;
ALTER TABLE unit_comments ADD COLUMN IF NOT EXISTS position INTEGER NOT NULL DEFAULT 0;"""
    + _PLACEHOLDER_REINDEX_INDEX
    + "\n"
)

CREATE_PLACEHOLDER_INDEXES = _MATCH_SOURCE_TRGM_INDEX + _MATCH_EXACT_INDEX + _MATCH_ICE_INDEX + "\n"

# Version 3 keeps each locale in its canonical spelling, and version 4 a
# gettext locale with a modifier as its language tag (``sr@latin`` as
# ``sr-Latn``). Each step holds the map of stored spellings to canonical
# ones, which setup then fills and applies once, however many of these
# versions it crosses (``tesra.db.locale_migration``): the canonical spelling
# is the package's own function, not a text the server could run.
LOCALE_MAP_TABLE = """
CREATE TEMP TABLE IF NOT EXISTS tmp_tesra_locale_map (
    old TEXT NOT NULL PRIMARY KEY,
    new TEXT NOT NULL
) ON COMMIT DROP;
"""
MIGRATION_V3 = LOCALE_MAP_TABLE
MIGRATION_V4 = LOCALE_MAP_TABLE
LOCALE_REWRITE_VERSIONS = frozenset({3, 4})

MIGRATIONS: dict[int, str] = {2: MIGRATION_V2, 3: MIGRATION_V3, 4: MIGRATION_V4}

# Setup and partition creation change the schema; run by several processes at
# once they would race on the catalogues (CREATE ... IF NOT EXISTS is not safe
# against a concurrent creator), so each such transaction first takes this
# transaction-scoped advisory lock ("tesra_tm" as a 64-bit key).
SCHEMA_CHANGE_LOCK = "SELECT pg_advisory_xact_lock(8387236830016157037)"

_PARTITION_SAFE_RE = re.compile("[^a-z0-9_]+")
_PARTITION_TEXT_LIMIT = 36
# "tu_" + 36 + "_" + 16 = 56 bytes, within PostgreSQL's 63-byte identifiers.
_PARTITION_DIGEST_DIGITS = 16
_EARLIER_PARTITION_DIGEST_DIGITS = 8


def schema_for_partitioning(partitioned: bool) -> str:
    """The DDL of the table layout, partitioned by source locale or flat."""
    check_bool(partitioned)
    layout = SCHEMA_V2_PARTITIONED if partitioned else SCHEMA_V2_FLAT
    return layout + SCHEMA_V2_SHARED


def partition_name_for_locale(source_locale: str) -> str:
    """The name of the partition that holds one source locale's units.

    A readable form of the locale plus a digest of its exact text, so that
    locales which read alike (en-US, en_us) still get tables of their own.
    The digest has 16 hexadecimal digits: with the 8 of earlier releases, two
    locales of the same readable form met on one name once in about 65,000
    such locales (or at will), and the second one's rows were left in the
    default partition. The name is still checked when its table is made.
    """
    return _partition_name(source_locale, _PARTITION_DIGEST_DIGITS)


def earlier_partition_name_for_locale(source_locale: str) -> str:
    """The partition name earlier releases gave ``source_locale``: their
    tables are used as they are, so stored memories keep working."""
    return _partition_name(source_locale, _EARLIER_PARTITION_DIGEST_DIGITS)


def _partition_name(source_locale: str, digits: int) -> str:
    check_str(source_locale)
    text = _PARTITION_SAFE_RE.sub("_", source_locale.lower()).strip("_")
    text = text[:_PARTITION_TEXT_LIMIT] if text else "empty"
    digest = hashlib.md5(
        source_locale.encode("utf-8", "surrogatepass"), usedforsecurity=False
    ).hexdigest()
    return f"tu_{text}_{digest[:digits]}"
