"""A language is one language however a file spells it: every look-up of a
translation for a language (a catalogue's ``Language``, a memory's ``tuv``,
a ``file`` of a multi-file XLIFF, a table's column) takes the one in the
exact language before a related one, reads aliases, modifiers and implied
scripts as the language they name, and leaves a unit, named, where only
related ones answer and they differ."""

import asyncio
import logging
import subprocess

import pytest
from lxml import etree

import tesra
from tesra.data.structure import BaseStructure, Data, TargetData
from tesra.parse.write import regen

ROUTES = ["whole", "streamed", "async"]
SCHEMAS = "/work/shared/schemas"


def _read(route, path):
    return tesra.parse.file(str(path)) if route == "whole" else tesra.stream.file(str(path))


def _regen_po(route, document, original, output, target_locale=None):
    if route == "async":
        asyncio.run(regen.po_async(document, str(original), str(output), target_locale=target_locale))
    else:
        regen.po(document, str(original), str(output), target_locale=target_locale)


def _memory(path, langs, srclang="en", same_text=False, source_last=False):
    """A memory of one unit: its source and a tuv of each of ``langs``."""
    tuvs = "".join(f'<tuv xml:lang="{lang}"><seg>{"same" if same_text else "text " + lang}</seg></tuv>'
                   for lang in langs)
    source = f'<tuv xml:lang="{srclang}"><seg>Save</seg></tuv>'
    path.write_text(
        f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="{srclang}" datatype="plaintext" '
        'segtype="sentence" adminlang="en" o-tmf="x" creationtool="x" creationtoolversion="1"/>'
        f'<body><tu tuid="t1">{tuvs + source if source_last else source + tuvs}</tu></body></tmx>\n',
        encoding="utf-8")
    return path


def _catalogue(path, language, msgstr='msgstr ""'):
    path.write_text('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
                    f'"Language: {language}\\n"\n\nmsgid "Save"\n{msgstr}\n', encoding="utf-8")
    return path


def _filled(tmp_path, route, given, language, caplog, target_locale=None):
    """What ``regen.po`` writes into a catalogue of ``language`` from the
    document read from ``given``, and the warnings it gives."""
    original = _catalogue(tmp_path / "original.po", language)
    output = tmp_path / f"{route}.po"
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regen_po(route, _read(route, given), original, output, target_locale)
    msgstr = output.read_text(encoding="utf-8").rsplit("msgstr ", 1)[1].strip().strip('"')
    return msgstr, [record.getMessage() for record in caplog.records]


# (the memory's translations in order, its source language, the catalogue's
# language, the translation written or None: left and named)
MEMORY_CASES = {
    # the exact language wins over its spelling with a script implied, in either order
    "sr_Cyrl of sr, sr_Cyrl": (["sr", "sr_Cyrl"], "en", "sr_Cyrl", "sr_Cyrl"),
    "sr of sr, sr_Cyrl": (["sr", "sr_Cyrl"], "en", "sr", "sr"),
    "zh_TW of zh_Hant_TW, zh_TW": (["zh_Hant_TW", "zh_TW"], "en", "zh_TW", "zh_TW"),
    "zh_Hant_TW of zh_Hant_TW, zh_TW": (["zh_Hant_TW", "zh_TW"], "en", "zh_Hant_TW", "zh_Hant_TW"),
    "zh_CN of zh_Hans_CN, zh_CN": (["zh_Hans_CN", "zh_CN"], "en", "zh_CN", "zh_CN"),
    "uz of uz_Latn, uz": (["uz_Latn", "uz"], "en", "uz", "uz"),
    "uz_Latn of uz_Latn, uz": (["uz_Latn", "uz"], "en", "uz_Latn", "uz_Latn"),
    "pa_Guru of pa_Guru, pa": (["pa_Guru", "pa"], "en", "pa_Guru", "pa_Guru"),
    "az of az_Latn, az": (["az_Latn", "az"], "en", "az", "az"),
    "az_Latn of az_Latn, az": (["az_Latn", "az"], "en", "az_Latn", "az_Latn"),
    # a modifier is another spelling of a tag, below the tag itself
    "sr_Latn of sr_Latn, sr@latin": (["sr_Latn", "sr@latin"], "en", "sr_Latn", "sr_Latn"),
    "sr@latin of sr, sr@latin": (["sr", "sr@latin"], "en", "sr@latin", "sr@latin"),
    "sr@latin of sr, sr-Latn": (["sr", "sr-Latn"], "en", "sr@latin", "sr-Latn"),
    # the registry's aliases name one language
    "he of iw": (["iw"], "en", "he", "iw"),
    "id of in": (["in"], "en", "id", "in"),
    "tlh of i-klingon": (["i-klingon"], "en", "tlh", "i-klingon"),
    # another region of the source's language is a translation
    "en_GB of en, en-GB": (["en-GB"], "en", "en_GB", "en-GB"),
    "en_GB of en, en_GB": (["en_GB"], "en", "en_GB", "en_GB"),
    "en_AU of en, en-AU": (["en-AU"], "en", "en_AU", "en-AU"),
    "pt_BR of pt, pt-BR": (["pt-BR"], "pt", "pt_BR", "pt-BR"),
    # only related ones, that differ: left and named
    "de of de-AT, de-CH": (["de-AT", "de-CH"], "en", "de", None),
    # a region before a variant still extends the variant
    "ca@valencia of ca-ES-valencia": (["ca-ES-valencia"], "en", "ca@valencia", "ca-ES-valencia"),
    # private use
    "x-klingon of x-pseudo, x-klingon": (["x-pseudo", "x-klingon"], "en", "x-klingon", "x-klingon"),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("order", ["as-listed", "reversed"])
@pytest.mark.parametrize("case", list(MEMORY_CASES))
def test_a_memory_gives_a_catalogue_its_own_language(tmp_path, caplog, case, order, route):
    langs, srclang, language, expected = MEMORY_CASES[case]
    memory = _memory(tmp_path / "memory.tmx", langs[::-1] if order == "reversed" else langs, srclang)
    msgstr, messages = _filled(tmp_path, route, memory, language, caplog)
    if expected is None:
        assert msgstr == ""
        assert len(messages) == 1 and "several related languages" in messages[0] and "'Save'" in messages[0]
    else:
        assert (msgstr, messages) == (f"text {expected}", [])


@pytest.mark.parametrize("route", ROUTES)
def test_related_languages_that_agree_are_written(tmp_path, caplog, route):
    memory = _memory(tmp_path / "memory.tmx", ["de-AT", "de-CH"], same_text=True)
    assert _filled(tmp_path, route, memory, "de", caplog) == ("same", [])


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("source_last", [False, True], ids=["source-first", "source-last"])
@pytest.mark.parametrize("lang", ["en-GB", "en_GB", "EN-gb"])
def test_a_regional_variant_of_the_source_language_is_read_as_a_translation(tmp_path, caplog, route, lang,
                                                                            source_last):
    """Read with no language asked for and with the catalogue's, a memory
    of ``en`` keeps its ``en-GB`` tuv as the translation, wherever it
    stands, ``write.tmx`` keeps it, and ``regen.po`` fills the ``en_GB``
    catalogue from either."""
    memory = _memory(tmp_path / "memory.tmx", [lang], source_last=source_last)
    document = tesra.parse.file(str(memory))
    assert [(unit.source, {k: t.text for k, t in unit.targets.items()}) for unit in document.data.values()] == [
        ("Save", {"en-GB": f"text {lang}"})]
    written = tmp_path / "written.tmx"
    tesra.write.tmx(document, str(written))
    assert b'<tuv xml:lang="en-GB">' in written.read_bytes()
    for given, target_locale in ((memory, None), (memory, "en_GB"), (written, "en_GB")):
        assert _filled(tmp_path, route, given, "en_GB", caplog, target_locale) == (f"text {lang}", [])


@pytest.mark.parametrize("route", ["whole", "streamed"])
def test_a_region_of_the_source_language_is_the_source_where_the_unit_has_no_other(tmp_path, route):
    """A memory of ``en`` whose unit holds only ``en-US`` and ``fr``: its
    ``en-US`` text is the source, as a language asked for takes its regions."""
    memory = tmp_path / "memory.tmx"
    memory.write_text(_memory(memory, ["fr"]).read_text(encoding="utf-8").replace(
        '<tuv xml:lang="en"><seg>', '<tuv xml:lang="en-US"><seg>'), encoding="utf-8")
    document = _read(route, memory)
    units = list(document.data.items()) if route == "whole" else list(document.items)
    assert [(unit.source, {k: t.text for k, t in unit.targets.items()}) for _, unit in units] == [
        ("Save", {"fr": "text fr"})]


def _two_files(path, files, unit_id, apart=False):
    """An XLIFF of a ``file`` per language, each translating one unit;
    ``apart``: each ``file`` of its own ``original`` (a catalogue's per
    language), so that their units are not one unit but two of one text."""
    body = "".join(
        f'<file original="{lang + ".po" if apart else "x"}" datatype="plaintext" source-language="en" '
        f'target-language="{lang}"><body>'
        f'<trans-unit id="{unit_id}"><source>Save</source><target state="translated">text {lang}</target></trans-unit>'
        '</body></file>' for lang in files)
    path.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                    f'xmlns="urn:oasis:names:tc:xliff:document:1.2">{body}</xliff>\n', encoding="utf-8")
    return path


XLIFF_CASES = {
    "pt_BR of pt-PT, pt-BR": (["pt-PT", "pt-BR"], "pt_BR", "pt-BR"),
    "pt_BR of pt-BR, pt-PT": (["pt-BR", "pt-PT"], "pt_BR", "pt-BR"),
    "sr@latin of sr, sr-Latn": (["sr", "sr-Latn"], "sr@latin", "sr-Latn"),
    "sr_Latn of sr-Latn, sr": (["sr-Latn", "sr"], "sr_Latn", "sr-Latn"),
    "sr of sr-Latn, sr": (["sr-Latn", "sr"], "sr", "sr"),
    "he of de, iw": (["de", "iw"], "he", "iw"),
    "fr of fr-CA, fr-BE": (["fr-CA", "fr-BE"], "fr", None),
    "ca@valencia of ca-ES-valencia": (["ca-ES-valencia"], "ca@valencia", "ca-ES-valencia"),
    "sr@latin of sr-Latn-RS": (["sr-Latn-RS"], "sr@latin", "sr-Latn-RS"),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("unit_id, apart", [("Save", False), ("Save", True), ("1", False), ("1", True)],
                         ids=["the-original-s-id", "the-original-s-id-an-original-per-file", "another-tool-s-id",
                              "another-tool-s-id-an-original-per-file"])
@pytest.mark.parametrize("case", list(XLIFF_CASES))
def test_a_multi_file_xliff_gives_a_catalogue_its_own_language(tmp_path, caplog, case, unit_id, apart, route):
    """Whether its files' units are joined into one (one ``original``) or
    stay units of one text found by it (one each, as a tool writes a
    catalogue per language), the file of the exact language fills the
    catalogue; several related ones that differ leave it, and say so."""
    files, language, expected = XLIFF_CASES[case]
    given = _two_files(tmp_path / "given.xlf", files, unit_id, apart)
    msgstr, messages = _filled(tmp_path, route, given, language, caplog)
    if expected is None:
        assert msgstr == ""
        assert len(messages) == 1 and "several related languages" in messages[0] and "'Save'" in messages[0]
    else:
        assert (msgstr, messages) == (f"text {expected}", [])


def _validate(path, kind):
    schema = {"tmx": ["--dtdvalid", f"{SCHEMAS}/tmx14.dtd"],
              "xliff": ["--schema", f"{SCHEMAS}/xliff-core-1.2-transitional.xsd"]}[kind]
    done = subprocess.run(["xmllint", "--noout", *schema, str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("language", ["x-klingon", "x-pseudo", "i-klingon", "i-default", "X-Pseudo"])
def test_private_use_and_grandfathered_languages_are_written(tmp_path, language):
    original = _catalogue(tmp_path / "catalogue.po", language, 'msgstr "Qapla"')
    document = tesra.parse.file(str(original))
    for kind in ("xliff", "tmx"):
        output = tmp_path / f"out.{kind}"
        getattr(tesra.write, kind)(document, str(output))
        _validate(output, kind)
        root = etree.parse(str(output)).getroot()
        langs = {value.lower() for element in root.iter() for name, value in element.attrib.items()
                 if name in ("target-language", "{http://www.w3.org/XML/1998/namespace}lang")}
        assert language.lower() in langs
        assert tesra.parse.file(str(output)).data  # read back


def _spelt_twice(texts):
    return BaseStructure("en", None, {"u1": Data(source="Save", targets={
        locale: TargetData(text=text) for locale, text in texts.items()})})


def test_one_language_spelt_twice_is_one_tuv(tmp_path):
    output = tmp_path / "out.tmx"
    tesra.write.tmx(_spelt_twice({"sr@latin": "Sačuvaj", "sr-Latn": "Sačuvaj", "sr": "Сачувај"}), str(output))
    _validate(output, "tmx")
    tuvs = [(tuv.get("{http://www.w3.org/XML/1998/namespace}lang"), tuv.findtext("seg"))
            for tuv in etree.parse(str(output)).getroot().iter("tuv")]
    assert tuvs == [("en", "Save"), ("sr-Latn", "Sačuvaj"), ("sr", "Сачувај")]


@pytest.mark.parametrize("texts", [{"sr@latin": "Sačuvaj", "sr-Latn": "Snimi"}, {"iw": "שמור", "he": "שמירה"}])
def test_one_language_spelt_twice_with_two_texts_is_refused_and_named(tmp_path, texts):
    output = tmp_path / "out.tmx"
    first, second = texts
    with pytest.raises(ValueError, match=f"'u1'.*'{first}' and '{second}'"):
        tesra.write.tmx(_spelt_twice(texts), str(output))
    assert not output.exists()


# (the table's target columns, the locale asked for or None, the document's
# translations, the column written to or None)
TABLE_CASES = {
    "sr_Cyrl of sr, sr-Cyrl": (["sr", "sr-Cyrl"], "sr_Cyrl", ["sr_Cyrl"], "sr-Cyrl"),
    "zh_TW of zh-Hant-TW, zh-TW": (["zh-Hant-TW", "zh-TW"], "zh_TW", ["zh_TW"], "zh-TW"),
    "none asked, iw of he": (["de", "he"], None, ["iw"], "he"),
    "none asked, sr@latin of sr, sr-Latn": (["sr", "sr-Latn"], None, ["sr@latin"], "sr-Latn"),
    "he asked, iw of he": (["de", "he"], "he", ["iw"], "he"),
}


def _table(kind, path, rows):
    if kind == "csv":
        path.write_text("".join(",".join(row) + "\n" for row in rows), encoding="utf-8")
        return
    import openpyxl

    book = openpyxl.Workbook()
    for row in rows:
        book.active.append(row)
    book.save(path)


def _rows(kind, path):
    if kind == "csv":
        return [line.split(",") for line in path.read_text(encoding="utf-8").splitlines()]
    import openpyxl

    return [list(row) for row in openpyxl.load_workbook(path).active.iter_rows(values_only=True)]


@pytest.mark.parametrize("kind", ["csv", "xlsx"])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", list(TABLE_CASES))
def test_a_table_writes_the_column_of_the_language(tmp_path, case, route, kind):
    from tesra.data.structure import StreamingStructure

    columns, asked, translations, expected = TABLE_CASES[case]
    original = tmp_path / f"original.{kind}"
    _table(kind, original, [["id", "en", *columns], ["u1", "Save", *(f"old {c}" for c in columns)]])
    units = {"u1": Data(source="Save", targets={k: TargetData(text="new") for k in translations})}
    document = (StreamingStructure("en", None, iter(units.items()), target_locales=tuple(translations))
                if route == "streamed" else BaseStructure("en", None, units, target_locales=tuple(translations)))
    output = tmp_path / f"output.{kind}"
    if route == "async":
        asyncio.run(getattr(regen, f"{kind}_async")(document, str(original), str(output), target_locale=asked))
    else:
        getattr(regen, kind)(document, str(original), str(output), target_locale=asked)
    header, row = _rows(kind, output)
    assert [name for name, cell in zip(header, row) if cell == "new"] == [expected]
