"""A plural form is the counts its own catalogue's rule sends to it:
regen.po moves a translation's forms onto an original numbered under
another Plural-Forms rule by those counts, on every route, straight from a
catalogue and through XLIFF, and gettext's check takes what it writes."""

from __future__ import annotations

import asyncio
import logging
import subprocess

import pytest

import tesra
from tesra.data.structure import StreamingStructure

regen = tesra.parse.write.regen

FR_TWO = "nplurals=2; plural=(n > 1);"
FR_THREE = "nplurals=3; plural=(n == 0 || n == 1) ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2;"
SL_CLDR = "nplurals=4; plural=(n%100==1 ? 0 : n%100==2 ? 1 : n%100==3 || n%100==4 ? 2 : 3);"
SL_OTHER_FIRST = "nplurals=4; plural=(n%100==1 ? 1 : n%100==2 ? 2 : n%100==3 || n%100==4 ? 3 : 0);"
GA_FIVE = "nplurals=5; plural=n==1 ? 0 : n==2 ? 1 : (n>2 && n<7) ? 2 :(n>6 && n<11) ? 3 : 4;"
GA_THREE = "nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;"
AR_CLDR = "nplurals=6; plural=n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5;"
AR_ONE_FIRST = "nplurals=6; plural=n==1 ? 0 : n==0 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5;"
LT_THREE = "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : 2);"
# A fourth form no whole count reaches.
LT_FOUR = ("nplurals=4; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : "
           "n%10==0 || (n%100>10 && n%100<20) ? 2 : 3);")
RU_THREE = ("nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);")
RU_FOUR = ("nplurals=4; plural=(n % 10 == 1 && n % 100 != 11 ? 0 : n % 10 >= 2 && n % 10 <= 4 && "
           "(n % 100 < 12 || n % 100 > 14) ? 1 : n % 10 == 0 || (n % 10 >= 5 && n % 10 <= 9) || "
           "(n % 100 >= 11 && n % 100 <= 14)? 2 : 3);")
PL_THREE = "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"
PL_TWO = "nplurals=2; plural=(n != 1);"
EN_TWO = "nplurals=2; plural=(n != 1);"
HE_FOUR = ("nplurals=4; plural=(n == 1 && n % 1 == 0) ? 0 : (n == 2 && n % 1 == 0) ? 1: "
           "(n % 10 == 0 && n % 1 == 0 && n > 10) ? 2 : 3;")
# "other" spread over two forms: neither is "other" alone.
EN_SPLIT = "nplurals=3; plural=(n==1 ? 0 : n<10 ? 1 : 2);"

ROUTES = ("whole", "streamed-path", "streamed-generator", "async")
MERGED = "for most of those counts"
VIAS = ("po", "xliff")

# (language, the translation's rule and the word of each of its forms, the
# original's rule, what each of the original's forms must hold, and the
# warning's words: "" for none).
CASES = [
    # The second form joins "many" and "other": the one for most counts, told.
    pytest.param("fr", FR_THREE, ["one", "many", "other"], FR_TWO, ["one", "other"], MERGED, id="fr-3-onto-2"),
    pytest.param("fr", FR_TWO, ["one", "other"], FR_THREE, ["one", "other", "other"], "", id="fr-2-onto-3"),
    pytest.param("pt_BR", FR_THREE, ["one", "many", "other"], FR_TWO, ["one", "other"], MERGED,
                 id="pt_BR-3-onto-2"),
    pytest.param("sl", SL_CLDR, ["one", "two", "few", "other"], SL_OTHER_FIRST, ["other", "one", "two", "few"], "",
                 id="sl-cldr-onto-other-first"),
    pytest.param("sl", SL_OTHER_FIRST, ["other", "one", "two", "few"], SL_CLDR, ["one", "two", "few", "other"], "",
                 id="sl-other-first-onto-cldr"),
    pytest.param("sl", SL_OTHER_FIRST, ["other", "one", "two", "few"], SL_OTHER_FIRST,
                 ["other", "one", "two", "few"], "", id="sl-other-first-onto-itself"),
    pytest.param("ga", GA_FIVE, ["one", "two", "few", "many", "other"], GA_THREE, ["one", "two", "other"], MERGED,
                 id="ga-5-onto-3"),
    pytest.param("ga", GA_THREE, ["one", "two", "other"], GA_FIVE, ["one", "two", "other", "other", "other"], "",
                 id="ga-3-onto-5"),
    pytest.param("ar", AR_CLDR, ["zero", "one", "two", "few", "many", "other"], AR_ONE_FIRST,
                 ["one", "zero", "two", "few", "many", "other"], "", id="ar-cldr-onto-one-first"),
    pytest.param("lt", LT_THREE, ["one", "few", "other"], LT_FOUR, ["one", "few", "other", "other"], "",
                 id="lt-3-onto-4"),
    # The fourth form no count reaches takes the translation's last.
    pytest.param("ru", RU_THREE, ["one", "few", "many"], RU_FOUR, ["one", "few", "many", "many"], "",
                 id="ru-3-onto-4"),
    pytest.param("ru", RU_FOUR, ["one", "few", "many", "other"], RU_THREE, ["one", "few", "many"], "",
                 id="ru-4-onto-3"),
    # "few" and "many" share the original's second form and differ in the
    # translation: no one text is right for every count, so the one for
    # most of them (0 and 5 to 21 are "many"), told.
    pytest.param("pl", PL_THREE, ["one", "few", "many"], PL_TWO, ["one", "many"], MERGED, id="pl-3-onto-2"),
    # The translation's second form takes every count but 1: it fills both
    # of the original's forms for them.
    pytest.param("pl", PL_TWO, ["one", "more"], PL_THREE, ["one", "more", "more"], "", id="pl-2-onto-3"),
    # The counts of "other" spread over two forms of the translation: the
    # one for most of them, told.
    pytest.param("en", EN_SPLIT, ["one", "other", "more"], EN_TWO, ["one", "more"], MERGED, id="en-split-onto-2"),
    # 0 goes with 1 in the original, with the plural in the translation:
    # the singular slot takes the form for 1, never the plural, told.
    pytest.param("fr", EN_TWO, ["one", "other"], FR_TWO, ["one", "other"], MERGED, id="fr-not-one-onto-above-one"),
    # Arabic's six forms onto two: the one for most counts but 1, told.
    pytest.param("ar", AR_CLDR, ["zero", "one", "two", "few", "many", "other"], EN_TWO, ["one", "many"], MERGED,
                 id="ar-6-onto-2"),
    # One form for every count: the one for most of them, told.
    pytest.param("ja", EN_TWO, ["one", "other"], "nplurals=1; plural=0;", ["other"], MERGED, id="ja-2-onto-1"),
    pytest.param("en", EN_TWO, ["one", "other"], EN_SPLIT, ["one", "other", "other"], "", id="en-2-onto-split"),
    # A first form for 1, 21, 31... serves 1 among other counts, not alone:
    # the one for most of them, the plural, told.
    pytest.param("is", EN_TWO, ["one", "other"], "nplurals=2; plural=(n % 10 != 1 || n % 100 == 11);",
                 ["other", "other"], MERGED, id="is-2-onto-ends-in-one"),
    # A catalogue holding three of its rule's four forms: the second form's
    # counts go mostly to the fourth, which it lacks, so to the one of those
    # it holds for most of them, told.
    pytest.param("he", HE_FOUR, ["one", "two", "many"], EN_TWO, ["one", "many"], MERGED, id="he-3-of-4-onto-2"),
]


def _catalogue(path, language: str, rule: str, texts: list[str]) -> None:
    lines = [
        'msgid ""', 'msgstr ""', f'"Language: {language}\\n"', '"MIME-Version: 1.0\\n"',
        '"Content-Type: text/plain; charset=UTF-8\\n"', '"Content-Transfer-Encoding: 8bit\\n"',
        f'"Plural-Forms: {rule}\\n"', "", "#, c-format", 'msgid "%d file"', 'msgid_plural "%d files"',
        *(f'msgstr[{n}] "{text}"' for n, text in enumerate(texts)), "",
        'msgid "Open"', f'msgstr "{"Ouvrir" if any(texts) else ""}"',
    ]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def _written(path) -> tuple[list[str], bool]:
    text = path.read_text(encoding="utf-8")
    forms = [line.split(" ", 1)[1].strip('"') for line in text.splitlines() if line.startswith("msgstr[")]
    return forms, "#, fuzzy, c-format" in text


def _document(path, route):
    if route == "streamed-path":
        return tesra.stream.file(str(path))
    document = tesra.parse.file(str(path))
    if route == "streamed-generator":
        # A stream made by hand, carrying the header of the file it was read from.
        return StreamingStructure(document.source_locale, document.target_locale, iter(list(document.data.items())),
                                  extensions=dict(document.extensions))
    return document


def _regenerated(tmp_path, caplog, translation, original):
    """Each route and the catalogue it regenerated from ``translation``,
    its warnings in ``caplog`` while the caller looks at it."""
    for route in ROUTES:
        output = tmp_path / f"{route}.po"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            if route == "async":
                asyncio.run(regen.po_async(_document(translation, route), str(original), str(output)))
            else:
                regen.po(_document(translation, route), str(original), str(output))
        yield route, output


@pytest.mark.parametrize("via", VIAS)
@pytest.mark.parametrize(("language", "rule", "words", "original_rule", "expected", "told"), CASES)
def test_forms_move_by_counts(tmp_path, caplog, via, language, rule, words, original_rule, expected, told):
    translation = tmp_path / "translation.po"
    _catalogue(translation, language, rule, [f"%d {word}" for word in words])
    if via == "xliff":
        tesra.write.xliff(tesra.parse.file(str(translation)), str(tmp_path / "translation.xlf"))
        translation = tmp_path / "translation.xlf"
    original = tmp_path / "original.po"
    _catalogue(original, language, original_rule, [""] * int(original_rule.split(";")[0].split("=")[1]))
    written, warnings = {}, {}
    for route, output in _regenerated(tmp_path, caplog, translation, original):
        written[route] = output.read_bytes()
        warnings[route] = [record.getMessage() for record in caplog.records]
        subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(output)], check=True)
    assert len(set(written.values())) == 1, "every route writes the same catalogue"
    assert all(told == warnings["whole"] for told in warnings.values())
    forms, fuzzy = _written(tmp_path / "whole.po")
    assert forms == ["" if word is None else f"%d {word}" for word in expected]
    assert fuzzy == (None in expected)
    if told:
        assert len(warnings["whole"]) == 1 and told in warnings["whole"][0]
    else:
        assert warnings["whole"] == []


# Rules catalogues use whose order is not the one the language's usual rule
# gives its categories: Latvian with its "zero" form first, Welsh of four
# forms, Slovenian with "other" first.
LV_ZERO_FIRST = "nplurals=3; plural=(n%10==0 || (n%100>=11 && n%100<=19) ? 0 : n%10==1 && n%100!=11 ? 1 : 2);"
CY_FOUR = "nplurals=4; plural=(n==1) ? 0 : (n==2) ? 1 : (n != 8 && n != 11) ? 2 : 3;"


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("language", "rule"), [("lv", LV_ZERO_FIRST), ("cy", CY_FOUR), ("sl", SL_OTHER_FIRST)])
def test_another_tools_xliff_of_no_rule_keeps_each_form_at_its_number(tmp_path, caplog, language, rule, route):
    # Another tool's XLIFF of a catalogue carries its forms by number and no
    # Plural-Forms: they are the catalogue's own, whatever the language's
    # usual rule orders.
    count = int(rule.split(";")[0].split("=")[1])
    texts = [f"%d form{n}" for n in range(count)]
    catalogue = tmp_path / "translated.po"
    _catalogue(catalogue, language, rule, texts)
    translation = tmp_path / "translation.xlf"
    subprocess.run(["po2xliff", "--progress=none", str(catalogue), str(translation)], check=True,
                   capture_output=True)
    original = tmp_path / "original.po"
    _catalogue(original, language, rule, [""] * count)
    output = tmp_path / "out.po"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.po_async(_document(translation, route), str(original), str(output)))
        else:
            regen.po(_document(translation, route), str(original), str(output))
    assert _written(output) == (texts, False)
    assert caplog.records == []


@pytest.mark.parametrize("route", ["whole", "streamed-generator"])
def test_a_form_of_no_category_from_a_document_of_no_rule_stands_at_its_number(tmp_path, caplog, route):
    # A document kept from before its forms' categories were read (French's
    # second form named none), handed over without its catalogue's header.
    translation = tmp_path / "translation.po"
    _catalogue(translation, "fr", FR_TWO, ["%d un", "%d plusieurs"])
    document = tesra.parse.file(str(translation))
    for unit in document.data.values():
        if unit.plural is not None and unit.plural.category != "one":
            unit.plural.category = None
    items = list(document.data.items())
    if route == "whole":
        document.extensions.clear()
    else:
        document = StreamingStructure(document.source_locale, document.target_locale, iter(items))
    original = tmp_path / "original.po"
    _catalogue(original, "fr", FR_TWO, ["", ""])
    output = tmp_path / "out.po"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regen.po(document, str(original), str(output))
    assert _written(output) == (["%d un", "%d plusieurs"], False)
    assert caplog.records == []


@pytest.mark.parametrize("way", ["po", "po-tokens", "xliff"])
def test_forms_past_the_header_s_count_come_back_at_their_places(tmp_path, caplog, way):
    # A catalogue holding three forms under "nplurals=2; plural=(n != 1);",
    # written out (write.po widens its count to the forms it holds, one rule)
    # and regenerated back: no count reaches the third form, which keeps
    # its number, and the first keeps the singular.
    texts = ["%d ficheiro", "%d ficheiros", "%d de ficheiros"]
    catalogue = tmp_path / "pt.po"
    _catalogue(catalogue, "pt", EN_TWO, texts)
    original = tmp_path / "original.po"
    _catalogue(original, "pt", EN_TWO, [""] * 3)
    translation = tmp_path / ("translation.xlf" if way == "xliff" else "translation.po")
    document = tesra.parse.file(str(catalogue))
    if way == "xliff":
        tesra.write.xliff(document, str(translation))
    else:
        tesra.write.po(document, str(translation), resolve_placeholders=way == "po")
    for route, output in _regenerated(tmp_path, caplog, translation, original):
        assert _written(output) == (texts, False), route
        assert caplog.records == []


@pytest.mark.parametrize(("rule", "words", "original_rule", "expected"), [
    pytest.param(SL_OTHER_FIRST, ["other", "one", "two", "few"], SL_OTHER_FIRST, ["other", "one", "two", "few"],
                 id="one-rule"),
    pytest.param(FR_THREE, ["one", "many", "other"], FR_TWO, ["one", "other"], id="three-onto-two"),
])
def test_a_stream_of_no_rule_asks_for_each_form_once(tmp_path, caplog, monkeypatch, rule, words, original_rule,
                                                     expected):
    # A generator without its catalogue's header: each group's forms tell
    # their counts by the categories they name. Looking at them to place
    # them must not read them a second time to write them.
    from tesra.exporters.regen.provider import UnitProvider

    language = "sl" if rule == SL_OTHER_FIRST else "fr"
    translation = tmp_path / "translation.po"
    _catalogue(translation, language, rule, [f"%d {word}" for word in words])
    original = tmp_path / "original.po"
    _catalogue(original, language, original_rule, [""] * int(original_rule.split(";")[0].split("=")[1]))
    document = tesra.parse.file(str(translation))
    stream = StreamingStructure(document.source_locale, document.target_locale, iter(list(document.data.items())))
    asked: list[str] = []
    get = UnitProvider.get

    def counted(self, unit_id, locale=None):
        if not asked or asked[-1] != unit_id:  # asked again at once: answered without a read
            asked.append(unit_id)
        return get(self, unit_id, locale)

    monkeypatch.setattr(UnitProvider, "get", counted)
    output = tmp_path / "out.po"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regen.po(stream, str(original), str(output))
    assert _written(output)[0] == [f"%d {word}" for word in expected]
    forms = [unit_id for unit_id in asked if unit_id.startswith("%d file")]
    assert len(forms) == len(set(forms)), "no form is read again"
    assert {"%d file", *(f"%d file[{n}]" for n in range(1, len(words)))} <= set(forms)
