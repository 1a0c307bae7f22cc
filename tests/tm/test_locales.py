"""One locale, however it is spelled: loads, lookups and the rewrite of
memories stored with other spellings."""

import pytest

import tesra.db.locales as locales
from tesra.core.locale_tags import canonical_tag_case
from tesra.data.structure import BaseStructure, Comment, Data
from tesra.database import connect_sync

SPELLINGS = ["en_us", "EN-us", "en-US"]


def load(memory, source, target, *units):
    document = BaseStructure(source, target, {key: data for key, data in units})
    return memory.load_sync(document, progress=False)


def translations(memory, source, source_locale, target_locale):
    return sorted(r.translation for r in memory.match_sync(source=source, source_locale=source_locale, target_locale=target_locale))


def partitions(database):
    with database.owner() as conn:
        return sorted(
            (row[0], row[1])
            for row in conn.execute(
                "SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i "
                "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'translation_units'::regclass"
            )
        )


@pytest.mark.parametrize("loaded_as", SPELLINGS)
def test_every_spelling_finds_every_other(database, memory, loaded_as):
    load(memory, loaded_as, "de_de", ("k", Data("Open the file", target="Datei öffnen")))
    for asked_as in SPELLINGS:
        for target in ("de_de", "DE-de", "de-DE"):
            assert translations(memory, "Open the file", asked_as, target) == ["Datei öffnen"], (asked_as, target)
    with database.owner() as conn:
        assert conn.execute("SELECT source_locale, target_locale FROM translation_units").fetchall() == [("en-US", "de-DE")]
    assert [bound for _, bound in partitions(database)] == ["DEFAULT", "FOR VALUES IN ('en-US')"]


def test_spellings_share_one_unit(database, memory):
    for spelling in SPELLINGS:
        load(memory, spelling, "de", ("k", Data("Save", target="Sichern")))
    with database.owner() as conn:
        assert conn.execute("SELECT source_locale, usage_count FROM translation_units").fetchall() == [("en-US", 2)]


@pytest.fixture(params=[True, False], ids=["partitioned", "flat"])
def old_memory(request, database, monkeypatch):
    """A memory written the way earlier releases stored locales (letter case
    made canonical, separators as written), then marked as of version 2."""
    handle = connect_sync(database.uri, password=database.password, pool_size=2, min_size=0)
    try:
        handle.setup_sync(partitioned=request.param)
        with monkeypatch.context() as patch:
            patch.setattr(locales, "_canonical", canonical_tag_case)
            twin = ("twin", Data("Save", target="Sichern", comments=[Comment("underscore")]))
            load(handle, "en_us", "de_de", twin, ("only", Data("Close", target="Schließen")))
            load(handle, "EN-us", "de_de", ("twin", Data("Save", target="Sichern", comments=[Comment("hyphen")])))
            load(handle, "en-US", "de-DE", ("twin", Data("Save", target="Sichern", comments=[Comment("canonical")])))
            load(handle, "en-US", "de-DE", ("kept", Data("Print", target="Drucken")))
            load(handle, "fr", "en_gb", ("fr", Data("Ouvrir", target="Open")))
        with database.owner() as conn:
            conn.execute("UPDATE _tesra_meta SET value = '2' WHERE key = 'schema_version'")
            stored = conn.execute("SELECT DISTINCT source_locale, target_locale FROM translation_units").fetchall()
        assert set(stored) == {("en_US", "de_DE"), ("en-US", "de_DE"), ("en-US", "de-DE"), ("fr", "en_GB")}
        yield handle, request.param
    finally:
        handle.close_sync()


def test_a_memory_with_old_spellings_is_rewritten(database, old_memory):
    handle, partitioned = old_memory
    handle.setup_sync(partitioned=partitioned)
    with database.owner() as conn:
        assert conn.execute("SELECT value FROM _tesra_meta WHERE key = 'schema_version'").fetchone() == ("3",)
        units = conn.execute(
            "SELECT unit_key, source_locale, target_locale, usage_count FROM translation_units ORDER BY unit_key"
        ).fetchall()
        comments = conn.execute(
            "SELECT c.context FROM unit_comments c JOIN translation_units t "
            "ON t.id = c.unit_id AND t.source_locale = c.source_locale WHERE t.unit_key = 'twin' ORDER BY c.position"
        ).fetchall()
        orphans = conn.execute(
            "SELECT count(*) FROM unit_comments c WHERE NOT EXISTS "
            "(SELECT 1 FROM translation_units t WHERE t.id = c.unit_id AND t.source_locale = c.source_locale)"
        ).fetchone()
        foreign_keys = conn.execute(
            "SELECT count(*) FROM pg_constraint WHERE contype = 'f' AND conparentid = 0 "
            "AND confrelid = 'translation_units'::regclass"
        ).fetchone()
        meta = dict(conn.execute("SELECT key, value FROM _tesra_meta WHERE key LIKE 'partition:%'").fetchall())
    # The three spellings of the twin became one unit, which kept every comment.
    assert units == [
        ("fr", "fr", "en-GB", 0),
        ("kept", "en-US", "de-DE", 0),
        ("only", "en-US", "de-DE", 0),
        ("twin", "en-US", "de-DE", 0),
    ]
    assert sorted(c for (c,) in comments) == ["canonical", "hyphen", "underscore"]
    assert comments[0] == ("canonical",)  # the last updated unit's own comment comes first
    assert orphans == (0,) and foreign_keys == (3,)
    for spelling in SPELLINGS:
        assert translations(handle, "Save", spelling, "de_DE") == ["Sichern"]
        assert translations(handle, "Close", spelling, "de-de") == ["Schließen"]
    assert translations(handle, "Ouvrir", "fr", "en-gb") == ["Open"]
    if partitioned:
        assert [bound for _, bound in partitions(database)] == [
            "DEFAULT", "FOR VALUES IN ('en-US')", "FOR VALUES IN ('fr')"
        ]
        assert sorted(meta) == ["partition:en-US", "partition:fr"]
    # A second setup finds nothing left to do, and new loads join the rewritten rows.
    handle.setup_sync(partitioned=partitioned)
    load(handle, "en_US", "de_de", ("only", Data("Close", target="Schließen")))
    with database.owner() as conn:
        assert conn.execute("SELECT count(*), max(usage_count) FROM translation_units WHERE unit_key = 'only'").fetchone() == (1, 1)


def test_a_failed_rewrite_changes_nothing(database, old_memory, monkeypatch):
    handle, partitioned = old_memory
    before = partitions(database)
    import tesra.db.locale_migration as migration

    monkeypatch.setattr(migration, "_REWRITE", migration._REWRITE + "SELECT 1/0;")
    with pytest.raises(Exception, match="division by zero"):
        handle.setup_sync(partitioned=partitioned)
    with database.owner() as conn:
        assert conn.execute("SELECT value FROM _tesra_meta WHERE key = 'schema_version'").fetchone() == ("2",)
        assert conn.execute("SELECT count(*) FROM translation_units").fetchone() == (6,)
    assert partitions(database) == before
