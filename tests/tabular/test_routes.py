"""The CSV and XLSX import routes."""

from __future__ import annotations

import asyncio

import pytest

import tesra.parse
import tesra.stream
from tesra._routes import tabular as routes
from tesra.data.structure import BaseStructure, StreamingStructure

TABLE = "id,en,fr,de,status\nk,Hello,Bonjour,Hallo,translated\nj,Bye,Salut,,\n"


def test_blocking_and_streaming(write_csv):
    path = write_csv(TABLE)
    whole = routes.import_csv(path, progress=False)
    assert type(whole) is BaseStructure and list(whole.data) == ["k", "j"]
    assert whole.source_locale == "en" and whole.target_locales == ("fr", "de")
    assert whole.extensions == {"input_format": "csv"}
    single = routes.import_csv(path, "en", "fr", progress=False)
    assert single.target_locale == "fr" and single.data["k"].target == "Bonjour"
    stream = routes.stream_csv(path, target_locale="de")
    assert type(stream) is StreamingStructure and stream.target_locale == "de"
    assert [(u, d.target) for u, d in stream.items] == [("k", "Hallo"), ("j", None)]


def test_lone_target_column_keeps_translations(write_csv):
    document = routes.import_csv(write_csv("source,target\nHello,Bonjour\n"), progress=False)
    assert document.data["csv:0"].target == "Bonjour"


def test_targets_route(write_csv):
    documents = routes.import_csv_targets(write_csv(TABLE), progress=False)
    assert list(documents) == ["fr", "de"]
    de = documents["de"]
    assert (de.target_locale, de.target_locales, de.target_language) == ("de", ("de",), "de")
    assert de.data["k"].target == "Hallo" and de.data["j"].target is None
    assert documents["fr"].extensions is not documents["de"].extensions


def test_async_route(write_csv):
    async def run():
        return [item async for item in routes.import_csv_async(write_csv(TABLE), target_locale="fr")]

    assert [u for u, _ in asyncio.run(run())] == ["k", "j"]


def test_xlsx_routes(write_xlsx):
    path = write_xlsx({"A": [["source"], ["no"]], "B": [["source", "fr"], ["Hi", "Salut"]]})
    document = routes.import_xlsx(path, sheet_name="B", progress=False)
    assert document.target_locale == "fr" and document.data["xlsx:0"].target == "Salut"
    assert routes.import_xlsx_targets(path, sheet_index=1, progress=False)["fr"].data["xlsx:0"].target == "Salut"


@pytest.mark.parametrize(
    "call",
    [
        lambda p: routes.import_csv(__import__("pathlib").Path(p)),
        lambda p: routes.import_csv(p, progress=1),
        lambda p: routes.stream_csv(p, target_columns=["fr"]),
        lambda p: routes.import_csv_async(p, tag_syntax="html"),
        lambda p: routes.import_xlsx(p, sheet_index="0"),
        lambda p: routes.import_csv_targets(p, target_column="B"),
    ],
)
def test_route_argument_checks(write_csv, call):
    with pytest.raises(TypeError):
        call(write_csv(TABLE))


def test_invalid_options_fail_before_the_file_is_opened(tmp_path):
    with pytest.raises(ValueError):
        routes.import_csv(str(tmp_path / "missing.csv"), header_mode="sometimes")


def test_public_functions_and_dispatch(write_csv, write_xlsx):
    path = write_csv(TABLE)
    assert tesra.parse.file(path).data["k"].targets["fr"].text == "Bonjour"
    assert tesra.parse.csv(path, "en", "de", progress=False).data["k"].target == "Hallo"
    assert list(tesra.parse.csv_targets(path, progress=False)) == ["fr", "de"]
    assert [u for u, _ in tesra.stream.csv(path).items] == ["k", "j"]
    book = write_xlsx({"S": [["source", "fr"], ["Hi", "Salut"]]})
    assert [u for u, _ in tesra.stream.file(book).items] == ["xlsx:0"]

    async def run():
        return [item async for item in tesra.parse.async_.xlsx(book)]

    assert asyncio.run(run())[0][1].target == "Salut"
    with pytest.raises(TypeError):
        tesra.stream.async_.csv(path, target_columns=["fr"])


# (header row, requested source and target, expected source, target and target locales)
LANGUAGE_CASES = [
    (["EN-US", "FR-FR"], "", None, "en-US", "fr-FR"),
    (["en-us", "fr-fr"], "", None, "en-US", "fr-FR"),
    (["EN", "DE"], "", None, "en", "de"),
    (["en_us", "fr_fr"], "", None, "en-US", "fr-FR"),
    (["en-US", "fr-FR"], "EN-US", "FR-FR", "en-US", "fr-FR"),
    (["EN-US", "FR-FR"], "en-us", "fr-fr", "en-US", "fr-FR"),
    (["ZH-HANT-TW", "EN"], "", None, "zh-Hant-TW", "en"),
    (["source", "FR-FR", "DE-DE"], "en", "fr-fr", "en", "fr-FR"),
]


@pytest.mark.parametrize("header, source, target, source_locale, target_locale", LANGUAGE_CASES)
@pytest.mark.parametrize("word", ["csv", "xlsx"])
def test_language_headers_match_requested_locales_in_any_case(
    write_csv, write_xlsx, word, header, source, target, source_locale, target_locale
):
    """Locale codes are matched whatever their case; the document keeps the canonical form."""
    rows = [header, ["Hello", "Bonjour", "Hallo"][: len(header)]]
    if word == "csv":
        path = write_csv("".join(",".join(row) + "\n" for row in rows))
    else:
        path = write_xlsx({"S": rows})
    document = getattr(routes, f"import_{word}")(path, source, target, progress=False)
    assert (document.source_locale, document.target_locale) == (source_locale, target_locale)
    assert document.data[f"{word}:0"].target == "Bonjour"
    documents = getattr(routes, f"import_{word}_targets")(path, source, progress=False)
    assert documents[target_locale].data[f"{word}:0"].target == "Bonjour"


@pytest.mark.parametrize("source, locales", [
    ("en", ("dsb",)), ("en", ("ast",)), ("en", ("kab",)), ("en", ("kab-DZ",)), ("en", ("sr-Latn",)),
    ("en", ("szl",)), ("en", ("sr@latin",)), ("en", ("de", "dsb", "hsb")),
    # A source language whose code is also a word.
    ("kab", ("fr",)), ("dsb", ("hsb", "de")),
], ids=lambda value: "+".join(value) if isinstance(value, tuple) else value)
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
@pytest.mark.parametrize("header_style", ["locale", "generic"])
def test_a_table_written_with_locale_headers_reads_back(tmp_path, kind, header_style, source, locales):
    """Whatever locale heads a column written by the table writers, a read
    with that locale finds it: three-letter codes, scripts and regions, and
    locales the language table does not know; bare ("de") or as the
    default header style writes several ("target_de")."""
    import tesra.write
    from tesra.data.structure import Data, TargetData

    if len(locales) == 1:
        units = {"k": Data(source="Hello", target="Translated")}
        written = BaseStructure(source_locale=source, target_locale=locales[0], data=units)
    else:
        units = {"k": Data(source="Hello", targets={locale: TargetData(text=f"T-{locale}") for locale in locales})}
        written = BaseStructure(source_locale=source, target_locale=None, target_locales=locales, data=units)
    path = str(tmp_path / f"t.{kind}")
    getattr(tesra.write, kind)(written, path, header_style=header_style)
    for locale in locales:
        back = getattr(tesra.parse, kind)(path, source, locale, progress=False)
        assert back.data["k"].target == ("Translated" if len(locales) == 1 else f"T-{locale}")
    if locales[0] != "szl" and "@" not in locales[0] and (header_style == "locale" or len(locales) > 1):
        # Known languages need no locale named: every column is found.
        back = getattr(tesra.parse, kind)(path, progress=False)
        assert back.target_locales == locales
        assert back.source_locale == (source if header_style == "locale" else "")


# Header words that are also language codes.
CODE_WORDS = ["sms", "doi", "div", "lag", "sat", "ses", "vec", "fil", "bal", "chr", "mas", "nah", "in"]


@pytest.mark.parametrize("word", CODE_WORDS)
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_a_header_word_that_is_also_a_language_code_is_an_ordinary_column(write_csv, write_xlsx, kind, word):
    """Unnamed, such a word beside other words or before the languages is
    a column of the table, not a language; named, it is its locale's column."""
    for header, row in (["key", word, "en"], ["k", "Word", "Hello"]), ([word, "en"], ["Word", "Hello"]):
        path = write_csv(f"{','.join(header)}\n{','.join(row)}\n") if kind == "csv" else write_xlsx(
            {"S": [header, row]})
        read = tesra.parse.file(path)
        (unit,) = read.data.values()
        assert (read.source_locale, read.target_locales) == ("en", ())
        assert (unit.source, unit.target, dict(unit.targets)) == ("Hello", None, {})
        named = getattr(tesra.parse, kind)(path, "en", word, progress=False)
        assert named.data[next(iter(named.data))].target == "Word"


@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_a_table_of_several_targets_written_by_default_reads_back_on_every_route(tmp_path, caplog, kind):
    import logging

    import tesra
    from tesra.data.structure import Data, TargetData

    targets = {"de": TargetData(text="Hallo"), "fr": TargetData(text="Bonjour")}
    written = BaseStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"),
                            data={"k": Data(source="Hello", targets=targets)})
    path = str(tmp_path / f"t.{kind}")
    getattr(tesra.write, kind)(written, path)

    async def read_async():
        return [unit async for _, unit in getattr(tesra.async_.parse, kind)(path)]

    def texts(unit):
        return {locale: target.text for locale, target in unit.targets.items()}

    out = tmp_path / "t.xlf"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        assert texts(tesra.parse.file(path).data["k"]) == {"de": "Hallo", "fr": "Bonjour"}
        assert [texts(unit) for _, unit in tesra.stream.file(path).items] == [{"de": "Hallo", "fr": "Bonjour"}]
        assert [texts(unit) for unit in asyncio.run(read_async())] == [{"de": "Hallo", "fr": "Bonjour"}]
        assert getattr(tesra.parse, kind)(path, target_locale="de", progress=False).data["k"].target == "Hallo"
        getattr(tesra.convert, f"{kind}_to_xliff")(path, str(out), target_locale="fr", progress=False)
        # and a regeneration puts translations in those columns
        written.data["k"].targets["de"] = TargetData(text="Servus")
        getattr(tesra.export.regen, kind)(written, path, str(tmp_path / f"r.{kind}"))
    assert "Bonjour" in out.read_text(encoding="utf-8") and "Hallo" not in out.read_text(encoding="utf-8")
    assert texts(tesra.parse.file(str(tmp_path / f"r.{kind}")).data["k"]) == {"de": "Servus", "fr": "Bonjour"}
    assert not caplog.records


@pytest.mark.parametrize("header, target_locale, unread", [
    ("source,target_de,target_fr", "it", "'target_de', 'target_fr'"),
    ("source,target_de,target_x1", None, "'target_x1'"),
    ("source,target_de,target_x1", "de", None),
    # a locale the reader can match, left for the lone target column
    ("source,target,target_fr", None, None),
])
def test_target_columns_that_name_no_locale_to_match_are_told(write_csv, caplog, header, target_locale, unread):
    import logging

    path = write_csv(f"{header}\nHello,Hallo,Bonjour\n")
    with caplog.at_level(logging.WARNING, logger="tesra"):
        tesra.parse.csv(path, target_locale=target_locale, progress=False)
    told = [record.getMessage() for record in caplog.records]
    assert told == ([] if unread is None else [
        f"CSV {path!r}: the target columns {unread} name no locale the reader can match"
        + (f" (asked for {target_locale!r})" if target_locale else "") + "; no translation is read from them"
    ])


@pytest.mark.parametrize("header", ["source,target_de,target_DE", "source,target_de,target_de", "en,de,DE"])
@pytest.mark.parametrize("route", [
    lambda path, out: tesra.parse.csv(path, progress=False),
    lambda path, out: list(tesra.stream.csv(path).items),
    lambda path, out: tesra.convert.csv_to_xliff(path, out, progress=False),
    lambda path, out: tesra.export.regen.csv(
        tesra.data.structure.BaseStructure(source_locale="en", target_locale="de", data={}), path, out),
], ids=["parse", "stream", "convert", "regenerate"])
def test_a_language_given_two_columns_is_refused_naming_the_file(write_csv, tmp_path, header, route):
    path = write_csv(f"{header}\nHello,Hallo,Servus\n")
    with pytest.raises(ValueError) as info:
        route(path, str(tmp_path / "out"))
    assert type(info.value) is ValueError
    assert str(info.value) == f"{path!r}: Duplicate language header 'de' is ambiguous"
    assert not (tmp_path / "out").exists()
