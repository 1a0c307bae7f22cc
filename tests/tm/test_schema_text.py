"""The schema texts, partition names and match keys: no server needed."""

import hashlib

import pytest

import tesra.async_.database as async_database
import tesra.database as database
import tesra.database.schema as public_schema
from tesra.database.schema import _metadata_statement, _split_statements
from tesra.db import connection, operations, serialization
from tesra.db.matching import _normalize_canonical_text, match_key, normalize_text
from tesra.db.schema import MIGRATIONS, earlier_partition_name_for_locale, partition_name_for_locale


def test_public_names_are_the_home_objects():
    assert len(database.__all__) == 25 and database.__all__[0] == "DATABASE_SCHEMA_VERSION"
    assert database.__all__[-1] == "serialize_unit"
    assert database.connect is connection.connect
    assert database.connect_sync is connection.connect_sync
    assert database.TranslationMemory is operations.TranslationMemory
    assert database.TranslationMemoryStream is operations.TranslationMemoryStream
    assert database.serialize_unit is serialization.serialize_unit
    assert async_database.connect is database.connect
    assert async_database.__all__ == ["TranslationMemory", "connect"]
    assert public_schema.__all__ == ["DATABASE_SCHEMA_VERSION", "database_schema_statements"]
    assert database.DATABASE_SCHEMA_VERSION == 4
    assert list(MIGRATIONS) == [2, 3, 4]


@pytest.mark.parametrize(
    ("partitioned", "extensions", "count"), [(True, True, 22), (False, True, 21), (True, False, 20), (False, False, 19)]
)
def test_schema_statements(partitioned, extensions, count):
    statements = database.database_schema_statements(partitioned, include_extensions=extensions)
    assert len(statements) == count
    for statement in statements:
        assert statement == statement.strip() and statement.endswith(";") and not statement.endswith(";;")
    flag = "true" if partitioned else "false"
    assert statements[-1].startswith("INSERT") and f"('partitioned', '{flag}')" in statements[-1]
    assert any("tu_default" in s for s in statements) == partitioned
    if extensions:
        assert statements[0] == "CREATE EXTENSION IF NOT EXISTS pg_trgm;"
    else:
        assert statements[0].startswith("CREATE TABLE IF NOT EXISTS _tesra_meta")
    if partitioned and extensions:
        assert statements[4] == "CREATE TABLE IF NOT EXISTS tu_default PARTITION OF translation_units DEFAULT;"


def test_schema_statements_refuse_non_booleans():
    with pytest.raises(TypeError):
        database.database_schema_statements(1)
    with pytest.raises(TypeError):
        _metadata_statement(0)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", ()),
        (" ;\n ;; ", ()),
        ("SELECT 1; SELECT 2", ("SELECT 1;", "SELECT 2;")),
        ("SELECT ';'", ("SELECT ';", "';")),
    ],
)
def test_split_statements(text, expected):
    assert _split_statements(text) == expected


def test_metadata_statement_differs_only_in_the_layout():
    flat, partitioned = _metadata_statement(False), _metadata_statement(True)
    assert partitioned.startswith("\n    INSERT") and partitioned.endswith(";\n    ")
    assert flat.replace("'false'", "'true'") == partitioned


@pytest.mark.parametrize(
    ("locale", "name"),
    [
        ("en-US", "tu_en_us_cce16c45"),
        ("en-us", "tu_en_us_40d70447"),
        ("EN_us", "tu_en_us_8a11fa74"),
        ("pt_BR", "tu_pt_br_5008abdc"),
        ("de", "tu_de_5f02f088"),
        ("zh-Hant-TW", "tu_zh_hant_tw_d3439ae1"),
        ("es-419", "tu_es_419_5d32b44c"),
        ("ca-ES-valencia", "tu_ca_es_valencia_6a63cf55"),
        ("", "tu_empty_d41d8cd9"),
        ("__", "tu_empty_18f05aed"),
        ("ÄÖ", "tu_empty_de184223"),
        ("İstanbul", "tu_i_stanbul_ce941560"),
        ("\u212a", "tu_k_f7781178"),
        ("o'x", "tu_o_x_8f1caca7"),
        (" en ", "tu_en_58fc22d6"),
        (
            "x-very-long-private-use-locale-identifier-value",
            "tu_x_very_long_private_use_locale_ident_74f8e7b7",
        ),
        ("abcdefghijklmnopqrstuvwxyz012345678-z", "tu_abcdefghijklmnopqrstuvwxyz012345678__0c4b485d"),
    ],
)
def test_partition_names(locale, name):
    # The earlier 8-digit names stay readable (stored memories use them);
    # new partitions carry 16 digits of the same digest.
    assert earlier_partition_name_for_locale(locale) == name
    digest = hashlib.md5(locale.encode("utf-8", "surrogatepass")).hexdigest()
    current = partition_name_for_locale(locale)
    assert current == name[:-8] + digest[:16] and len(current) <= 56


@pytest.mark.parametrize(
    ("text", "normalized"),
    [
        ("  Hello\tWORLD \n", "hello world"),
        ("Straße", "strasse"),
        ("a\u3000b\u00a0c\u001ed\u001fe", "a b c d e"),
        ("a\u200bb", "a\u200bb"),
        (" \u2028\u0085 ", ""),
    ],
)
def test_normalize_text(text, normalized):
    assert normalize_text(text) == normalized


@pytest.mark.parametrize(
    ("text", "normalized"),
    [
        ("Plain  TEXT", "plain text"),
        ("\x1f", "\x1f"),
        ("\x1f\x1f", "\x1f\x1f"),
        ("a  \x1f  b", "a \x1f b"),
        ("  \x1fA", "\x1fa"),
        # Already normal but for the case; then whitespace other than single
        # spaces, and a character that is not printable but no whitespace.
        ("\x1fCopy %S \x1f\x1f FILES\x1f", "\x1fcopy %s \x1f\x1f files\x1f"),
        ("a\u00a0\x1f b", "a \x1f b"),
        ("a \x1f\t", "a \x1f"),
        ("a\u200b\x1f b", "a\u200b\x1f b"),
        # The sentinel itself in the text, in capitals: the counter moves on.
        ("\ufdd0TESRA0\ufdef \x1f", "\ufdd0tesra0\ufdef \x1f"),
    ],
)
def test_normalize_canonical_text_keeps_marks(text, normalized):
    assert _normalize_canonical_text(text) == normalized


@pytest.mark.parametrize(
    ("source", "key"),
    [
        ("", ("", "v1|")),
        ("  Hello\tWORLD \n", ("hello world", "v1|")),
        ("a\x1fb", ("a\x1f\x1fb", "v1|")),
        (
            "Delete  %d FILES?",
            ("delete \x1ftesra:printf:0:value:integer\x1f files?", "v1|printf:0:value:integer"),
        ),
    ],
)
def test_match_key(source, key):
    assert match_key(source) == key
