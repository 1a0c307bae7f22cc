"""The schema version and the statements that provision a translation-memory
database, for callers that create it with tools of their own."""

from __future__ import annotations

from tesra.core.checks import check_bool
from tesra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CURRENT_VERSION,
    schema_for_partitioning,
)

__all__ = ["DATABASE_SCHEMA_VERSION", "database_schema_statements"]

DATABASE_SCHEMA_VERSION: int = CURRENT_VERSION


def _split_statements(sql: str) -> tuple[str, ...]:
    """Single statements of a DDL text, each ending in one ";".

    Every semicolon ends a statement: the texts this serves hold none inside
    a literal, identifier or comment.
    """
    return tuple(piece.strip() + ";" for piece in sql.split(";") if piece.strip())


def _metadata_statement(partitioned: bool) -> str:
    check_bool(partitioned)
    return (
        "\n    INSERT INTO _tesra_meta (key, value) VALUES\n"
        f"        ('schema_version', '{DATABASE_SCHEMA_VERSION}'),\n"
        "        ('created_at', now()::text),\n"
        f"        ('partitioned', '{'true' if partitioned else 'false'}')\n"
        "    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;\n"
        "    "
    )


def database_schema_statements(
    partitioned: bool = True, include_extensions: bool = True
) -> tuple[str, ...]:
    """The schema of a new database (version ``DATABASE_SCHEMA_VERSION``) as
    single statements, ready to be run one by one."""
    check_bool(partitioned)
    check_bool(include_extensions)
    texts = [CREATE_EXTENSIONS] if include_extensions else []
    texts += [CREATE_META_TABLE, schema_for_partitioning(partitioned), _metadata_statement(partitioned)]
    return tuple(statement for text in texts for statement in _split_statements(text))
