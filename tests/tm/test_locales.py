"""One locale, however it is spelled: loads, lookups and the rewrite of
memories stored with other spellings."""

import contextlib

import pytest

import tesra.db.locales as locales
from tesra.core.locale_tags import canonical_locale_tag, canonical_tag_case
from tesra.data.structure import AdjacentContext, BaseStructure, Comment, Data
from tesra.database import connect_sync
from tesra.db.schema import CURRENT_VERSION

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


@pytest.mark.parametrize(
    ("written", "stored"),
    [
        ("sr@latin", "sr-Latn"),
        ("SR_rs@Latin", "sr-Latn-RS"),
        ("ca_ES.UTF-8@valencia", "ca-ES-valencia"),
        ("sr-latn", "sr-Latn"),
        ("sr_@latin", "sr-Latn"),
        ("sr_RS_x@latin", "sr-Latn-RS"),
        # another tool's tag that is not well formed: the tag it makes
        ("fr_FR.UTF-8", "fr-FR"),
        ("en_US_", "en-US"),
        ("en--US", "en-US"),
        ("en-x", "en"),
        ("en-US-u", "en-US"),
    ],
)
def test_stored_spelling_of_a_locale_with_a_modifier(written, stored):
    assert locales.canonical_locale(written) == stored


@pytest.mark.parametrize("locale", ["@latin", "@", "en US", "en-a-bbb-a-ccc"])
def test_a_locale_that_makes_no_language_tag_is_neither_stored_nor_looked_up(database, memory, locale):
    """Stored as given, it would match nothing a file names: the load is
    refused naming the unit and the language, and so is a lookup."""
    load(memory, "en", "de", ("kept", Data("Save", target="Sichern")))
    for source, target in (("en", locale), (locale, "en")):
        with pytest.raises(ValueError, match="makes no valid language tag") as refused:
            load(memory, source, target, ("k", Data("Open", target="Otvori")))
        assert repr(locale) in str(refused.value)
        with pytest.raises(ValueError, match="makes no valid language tag"):
            translations(memory, "Save", source, target)
    with database.owner() as conn:
        assert conn.execute("SELECT unit_key, target_locale FROM translation_units").fetchall() == [("kept", "de")]


@contextlib.contextmanager
def stored_the_old_way(database, partitioned, rule, version):
    """A memory whose loads store locales by an earlier release's ``rule``,
    marked as of that release's schema ``version`` once the block is done."""
    handle = connect_sync(database.uri, password=database.password, pool_size=2, min_size=0)
    try:
        handle.setup_sync(partitioned=partitioned)
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(locales, "_canonical", rule)
            yield handle
        with database.owner() as conn:
            conn.execute("UPDATE _tesra_meta SET value = %s WHERE key = 'schema_version'", (version,))
    except BaseException:
        handle.close_sync()
        raise


@pytest.fixture(params=[True, False], ids=["partitioned", "flat"])
def old_memory(request, database):
    """A memory written the way earlier releases stored locales (letter case
    made canonical, separators as written), then marked as of version 2."""
    with stored_the_old_way(database, request.param, canonical_tag_case, "2") as handle:
        twin = ("twin", Data("Save", target="Sichern", comments=[Comment("underscore")]))
        load(handle, "en_us", "de_de", twin, ("only", Data("Close", target="Schließen")))
        load(handle, "EN-us", "de_de", ("twin", Data("Save", target="Sichern", comments=[Comment("hyphen")])))
        load(handle, "en-US", "de-DE", ("twin", Data("Save", target="Sichern", comments=[Comment("canonical")])))
        load(handle, "en-US", "de-DE", ("kept", Data("Print", target="Drucken")))
        load(handle, "fr", "en_gb", ("fr", Data("Ouvrir", target="Open")))
    try:
        with database.owner() as conn:
            stored = conn.execute("SELECT DISTINCT source_locale, target_locale FROM translation_units").fetchall()
        assert set(stored) == {("en_US", "de_DE"), ("en-US", "de_DE"), ("en-US", "de-DE"), ("fr", "en_GB")}
        yield handle, request.param
    finally:
        handle.close_sync()


def test_a_memory_with_old_spellings_is_rewritten(database, old_memory):
    handle, partitioned = old_memory
    handle.setup_sync(partitioned=partitioned)
    with database.owner() as conn:
        assert conn.execute("SELECT value FROM _tesra_meta WHERE key = 'schema_version'").fetchone() == (str(CURRENT_VERSION),)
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


CATALOGUE = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: sr@latin\\n"

msgid "Open the file"
msgstr "Otvori datoteku"

msgctxt "menu"
msgid "Save the file"
msgstr "Sačuvaj datoteku"
"""

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t"
 adminlang="en" srclang="en" datatype="plaintext"/><body>
<tu tuid="close"><tuv xml:lang="en"><seg>Close the file</seg></tuv><tuv xml:lang="sr-Latn"><seg>Zatvori datoteku</seg></tuv></tu>
</body></tmx>
"""

SERBIAN = ["sr@latin", "sr-Latn", "SR_latn", "sr@Latn"]


@pytest.mark.parametrize("route", ["parse", "stream"])
def test_a_catalogue_with_a_modifier_and_a_language_tag_are_one_memory(database, memory, tmp_path, route):
    import asyncio

    import tesra

    (tmp_path / "sr.po").write_text(CATALOGUE, encoding="utf-8")
    (tmp_path / "sr.tmx").write_text(TMX, encoding="utf-8")
    reader = getattr(tesra, route)
    memory.load_sync(reader.po(str(tmp_path / "sr.po"), "en"), progress=False)
    memory.load_sync(reader.tmx(str(tmp_path / "sr.tmx")), progress=False)
    with database.owner() as conn:
        assert set(conn.execute("SELECT DISTINCT target_locale FROM translation_units").fetchall()) == {("sr-Latn",)}
    for target in SERBIAN:
        assert translations(memory, "Open the file", "en", target) == ["Otvori datoteku"], target
        assert translations(memory, "Close the file", "en", target) == ["Zatvori datoteku"], target
        fuzzy = memory.match_sync(source="Open the files", source_locale="en", target_locale=target, threshold=0.3)
        assert (fuzzy[0].kind, fuzzy[0].translation) == ("fuzzy", "Otvori datoteku"), target
        (batch,) = memory.match_batch_sync(
            [{"source": "Open the file", "source_locale": "en", "target_locale": target}], progress=False
        )
        assert [r.translation for r in batch] == ["Otvori datoteku"]
        exported = memory.to_document_sync(source_locale="en", target_locale=target)
        assert exported.target_locale == "sr-Latn" and len(exported.data) == 3
        assert memory.to_multilingual_document_sync(source_locale="en", target_locales=[target]).target_locales == (
            "sr-Latn",
        )

    async def asynchronously():
        return await memory.match(source="Close the file", source_locale="en", target_locale="sr@latin")

    assert [r.translation for r in asyncio.run(asynchronously())] == ["Zatvori datoteku"]


def test_a_catalogue_with_a_modifier_matches_in_context(memory):
    before = AdjacentContext(source="Open the file")
    load(memory, "en", "sr@latin", ("b", Data("Save", target="Sačuvaj", previous_context=before)))
    load(memory, "en", "sr-Latn", ("c", Data("Save", target="Snimi")))
    for target in ("sr-Latn", "sr@latin", "sr_latn"):
        found = memory.match_sync(source="Save", source_locale="en", target_locale=target, previous_source="Open the file")
        assert [(r.kind, r.translation) for r in found] == [("ice", "Sačuvaj"), ("exact", "Snimi")], target
        assert memory.unit_sync("b", target_locale=target).target == "Sačuvaj"


@pytest.mark.parametrize("partitioned", [True, False], ids=["partitioned", "flat"])
@pytest.mark.parametrize("version", ["2", "3"])
def test_a_memory_with_modifier_spellings_is_rewritten(database, partitioned, version):
    """Releases before stored a catalogue's locale with its modifier."""
    with stored_the_old_way(database, partitioned, canonical_locale_tag, version) as handle:
        twin = ("twin", Data("Save", target="Sačuvaj", comments=[Comment("catalogue")]))
        load(handle, "en", "sr@latin", twin, ("po", Data("Open", target="Otvori")))
        load(handle, "en", "sr-Latn", ("twin", Data("Save", target="Sačuvaj", comments=[Comment("tmx")])))
        load(handle, "sr_RS@latin", "en", ("back", Data("Zatvori", target="Close")))
        # A locale that makes no language tag, as these releases stored it.
        load(handle, "en", "@latin", ("bare", Data("Print", target="Štampaj")))
    try:
        with database.owner() as conn:
            stored = conn.execute("SELECT DISTINCT source_locale, target_locale FROM translation_units").fetchall()
        assert set(stored) == {("en", "sr@latin"), ("en", "sr-Latn"), ("sr-RS@latin", "en"), ("en", "@latin")}
        handle.setup_sync(partitioned=partitioned)
        with database.owner() as conn:
            assert conn.execute("SELECT value FROM _tesra_meta WHERE key = 'schema_version'").fetchone() == (
                str(CURRENT_VERSION),
            )
            units = conn.execute(
                "SELECT unit_key, source_locale, target_locale FROM translation_units ORDER BY unit_key"
            ).fetchall()
            comments = conn.execute(
                "SELECT c.context FROM unit_comments c JOIN translation_units t "
                "ON t.id = c.unit_id AND t.source_locale = c.source_locale ORDER BY c.position"
            ).fetchall()
        assert units == [
            ("back", "sr-Latn-RS", "en"), ("bare", "en", "@latin"), ("po", "en", "sr-Latn"), ("twin", "en", "sr-Latn")
        ]
        assert comments == [("tmx",), ("catalogue",)]
        if partitioned:
            assert [bound for _, bound in partitions(database)] == [
                "DEFAULT", "FOR VALUES IN ('en')", "FOR VALUES IN ('sr-Latn-RS')"
            ]
        for spelling in ("sr@latin", "sr-Latn"):
            assert translations(handle, "Save", "en", spelling) == ["Sačuvaj"]
            assert translations(handle, "Open", "en", spelling) == ["Otvori"]
        for spelling in ("sr_RS@latin", "sr-Latn-RS"):
            assert translations(handle, "Zatvori", spelling, "en") == ["Close"]
        handle.setup_sync(partitioned=partitioned)
        load(handle, "en", "sr@latin", ("po", Data("Open", target="Otvori")))
        with database.owner() as conn:
            assert conn.execute("SELECT count(*), max(usage_count) FROM translation_units WHERE unit_key = 'po'").fetchone() == (1, 1)
    finally:
        handle.close_sync()
