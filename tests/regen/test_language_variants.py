"""A language names one variant: a regeneration writes a translation into
the one variant (TMX ``tuv``, table column) a reader of that language reads,
never into every variant whose tag extends it, nor into a variant of
another language."""

import json

import openpyxl
import pytest
from lxml import etree

from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tests.regen.routes import ROUTES as EVERY_ROUTE
from tests.regen.routes import as_generator, by_every_route, regenerate

ROUTES = ["whole", "streamed", "async"]
NEW = "Novo"


def _document(route, targets, target_locale, locales=None):
    # Two units, so that a whole document's second record is the engine's.
    units = {unit_id: Data(source=source, targets={k: TargetData(text=NEW) for k in targets})
             for unit_id, source in (("u1", "Save"), ("u2", "Open"))}
    locales = tuple(locales or targets)
    if route == "streamed":
        return StreamingStructure("en", target_locale, iter(units.items()), target_locales=locales)
    return BaseStructure("en", target_locale, units, target_locales=locales)


def _regenerate(kind, route, document, original, output, target_locale):
    regenerate(kind, document, original, output, route, target_locale=target_locale)


def _memory(langs, encoding):
    tuvs = lambda source: "".join(f'<tuv xml:lang="{lang}"><seg>old {lang}</seg></tuv>' for lang in langs)  # noqa: E731
    body = "".join(f'<tu tuid="{unit_id}"><tuv xml:lang="en"><seg>{source}</seg></tuv>{tuvs(source)}</tu>'
                   for unit_id, source in (("u1", "Save"), ("u2", "Open")))
    return (f'<?xml version="1.0" encoding="{encoding}"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
            'segtype="sentence" adminlang="en" o-tmf="x" creationtool="x" creationtoolversion="1"/>'
            f'<body>{body}</body></tmx>\n').encode(encoding)


# (the tu's target variants, the locale asked for or None, the document's
# translations, the variants written to)
VARIANT_CASES = {
    # as po2tmx writes a catalogue of each: the exact variant, wherever it stands
    "pt of pt, pt_BR": (["pt", "pt_BR"], "pt", ["pt"], {"pt"}),
    "pt of pt_BR, pt": (["pt_BR", "pt"], "pt", ["pt"], {"pt"}),
    "zh of zh-Hant, zh, zh-Hans": (["zh-Hant", "zh", "zh-Hans"], "zh", ["zh"], {"zh"}),
    # without the tag itself, the variant the reader reads: the last that extends it
    "zh of zh-Hant, zh-Hans": (["zh-Hant", "zh-Hans"], "zh", ["zh"], {"zh-Hans"}),
    "zh-Hant of zh-Hant-TW": (["zh-Hans", "zh-Hant-TW"], "zh-Hant", ["zh-Hant"], {"zh-Hant-TW"}),
    # letter case and separator aside, the same locale
    "pt-BR of PT-br, pt": (["PT-br", "pt"], "pt-BR", ["pt-BR"], {"PT-br"}),
    # of two variants of one language, the reader reads the last
    "pt of pt, PT": (["pt", "PT"], "pt", ["pt"], {"PT"}),
    # a code running on past the one asked for is another language
    "fi of fil-PH, fi": (["fil-PH", "fi"], "fi", ["fi"], {"fi"}),
    "fi of fil-PH": (["fil-PH"], "fi", ["fi"], set()),
    # each variant its own language: a translation of a tag that extends it
    # has a variant of its own
    "none asked, pt-BR of pt, pt_BR": (["pt", "pt_BR"], None, ["pt-BR"], {"pt_BR"}),
    "none asked, zh-Hans of zh, zh-Hans": (["zh", "zh-Hans"], None, ["zh-Hans"], {"zh-Hans"}),
    # ... and one whose record has no variant of its own language goes to
    # the variant it extends, as a catalogue of that language takes it
    "none asked, de-DE of de": (["de"], None, ["de-DE"], {"de"}),
    "none asked, sr-Latn-RS of sr-Latn": (["sr-Latn"], None, ["sr-Latn-RS"], {"sr-Latn"}),
    "none asked, ca-ES-valencia of ca-valencia": (["ca-valencia"], None, ["ca-ES-valencia"], {"ca-valencia"}),
    "none asked, de-DE of fr, de": (["fr", "de"], None, ["de-DE"], {"de"}),
    # a generic translation never goes into a regional variant
    "none asked, de of de-DE": (["de-DE"], None, ["de"], set()),
    "ca-valencia of ca-ES-valencia": (["ca-ES-valencia"], "ca-valencia", ["ca-valencia"], {"ca-ES-valencia"}),
}


@pytest.mark.parametrize("encoding", ["UTF-8", "UTF-16"])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", list(VARIANT_CASES))
def test_tmx_writes_the_one_variant_of_the_language(tmp_path, case, route, encoding):
    langs, asked, translations, expected = VARIANT_CASES[case]
    original = tmp_path / "original.tmx"
    original.write_bytes(_memory(langs, encoding))
    output = tmp_path / "output.tmx"
    _regenerate("tmx", route, _document(route, translations, None), original, output, asked)
    for tu in etree.parse(str(output)).getroot().iter("tu"):
        tuvs = {tuv.get("{http://www.w3.org/XML/1998/namespace}lang"): tuv.findtext("seg") for tuv in tu.iter("tuv")}
        assert {lang for lang, text in tuvs.items() if text == NEW} == expected, tu.get("tuid")
        assert all(text == f"old {lang}" for lang, text in tuvs.items() if lang not in expected | {"en"})


# (the tu's target variants, the document's translations, what each variant
# then holds where it changed, a warning's words or None[, the language asked for])
LANGUAGE_CASES = {
    "a region into its language": (["de"], {"de-DE": "Neu"}, {"de": "Neu"}, None),
    "a language into a region": (["de-DE"], {"de": "Neu"}, {}, "no tuv of their language"),
    "other spellings": (["he", "zh-TW", "pt-BR"], {"iw": "A", "zh-Hant-TW": "B", "pt-br": "C"},
                        {"he": "A", "zh-TW": "B", "pt-BR": "C"}, None),
    "the spelling of the variant first": (["sr-Latn"], {"sr@latin": "A", "sr-Latn": "B"}, {"sr-Latn": "B"}, None),
    "two other spellings that differ": (["he"], {"iw": "A", "IW": "B"}, {}, "several related languages"),
    # only related ones, that differ: left, and told so as a catalogue tells it
    "two regions that differ into their language": (["de"], {"de-AT": "A", "de-CH": "B"}, {},
                                                    "several related languages"),
    "two regions that differ into the language asked for": (["de"], {"de-AT": "A", "de-CH": "B"}, {},
                                                            "several related languages", "de"),
}


@pytest.mark.parametrize("case", list(LANGUAGE_CASES))
def test_each_variant_takes_its_language_alike_on_every_route(tmp_path, case):
    """No language asked for (unless the case names one): each ``tuv``
    takes the translation of its language however it is spelt, and one
    whose tag extends its own where the unit has no ``tuv`` of that tag;
    only related ones that differ leave the unit, told as such; the
    engine's records (a whole document's after the first) decide as the
    host's, and every route writes and tells alike."""
    langs, translations, expected, told_words, *asked = LANGUAGE_CASES[case]
    original = tmp_path / "original.tmx"
    original.write_bytes(_memory(langs, "UTF-8"))
    held = {unit_id: Data(source=source, targets={k: TargetData(text=text) for k, text in translations.items()})
            for unit_id, source in (("u1", "Save"), ("u2", "Open"))}
    whole = BaseStructure("en", None, held, target_locales=tuple(translations))
    read = {"streamed": lambda: StreamingStructure("en", None, iter(held.items()), target_locales=tuple(translations)),
            "generator": lambda: as_generator(whole)}
    done = by_every_route("tmx", lambda route: read.get(route, lambda: whole)(), original, tmp_path,
                          routes=("whole-host", *EVERY_ROUTE), target_locale=asked[0] if asked else None)
    assert all(each == done["whole"] for each in done.values())
    output, told = done["whole"]
    for tu in etree.fromstring(output).iter("tu"):
        tuvs = {tuv.get("{http://www.w3.org/XML/1998/namespace}lang"): tuv.findtext("seg") for tuv in tu.iter("tuv")}
        assert {lang: text for lang, text in tuvs.items() if lang != "en" and text != f"old {lang}"} == expected
    assert (told == []) if told_words is None else (len(told) >= 1 and told_words in told[0] and "'u1'" in told[0])


# Units of one memory, each its translations and what its variants (he,
# zh-TW, de-DE) then hold where they changed: tags spelt otherwise repeat
# from unit to unit, but a unit of other tags answers otherwise.
MIXED_UNITS = [
    ({"iw": "A"}, {"he": "A"}),
    ({"iw": "A", "IW": "B"}, {}),  # two spellings that differ: left
    ({"iw": "A"}, {"he": "A"}),
    ({"he": "C", "iw": "D"}, {"he": "C"}),  # the tag itself first
    ({"zh-Hant-TW": "E", "de_DE": "F"}, {"zh-TW": "E", "de-DE": "F"}),
    ({"de_DE": "F", "de-DE": "G"}, {"de-DE": "G"}),
    ({"zh-Hant-TW": "E", "de_DE": "F"}, {"zh-TW": "E", "de-DE": "F"}),
]


def test_units_of_other_tags_in_one_memory_each_take_their_own(tmp_path):
    """The tags of a file are compared once, not once for each unit: a
    unit whose tags are another set still gets its own answer, on every
    route, the engine's records as the host's."""
    langs = ["he", "zh-TW", "de-DE"]
    body = "".join(
        f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Source {n}</seg></tuv>'
        + "".join(f'<tuv xml:lang="{lang}"><seg>old {lang}</seg></tuv>' for lang in langs) + "</tu>"
        for n in range(len(MIXED_UNITS)))
    original = tmp_path / "original.tmx"
    original.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
                        'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="x" '
                        f'creationtoolversion="1"/><body>{body}</body></tmx>\n', encoding="utf-8")
    held = {f"u{n}": Data(source=f"Source {n}", targets={k: TargetData(text=text) for k, text in translations.items()})
            for n, (translations, _) in enumerate(MIXED_UNITS)}
    tags = tuple(dict.fromkeys(tag for translations, _ in MIXED_UNITS for tag in translations))
    whole = BaseStructure("en", None, held, target_locales=tags)
    read = {"streamed": lambda: StreamingStructure("en", None, iter(held.items()), target_locales=tags),
            "generator": lambda: as_generator(whole)}
    done = by_every_route("tmx", lambda route: read.get(route, lambda: whole)(), original, tmp_path,
                          routes=("whole-host", *EVERY_ROUTE))
    assert all(each == done["whole"] for each in done.values())
    output, told = done["whole"]
    changed = [{tuv.get("{http://www.w3.org/XML/1998/namespace}lang"): tuv.findtext("seg") for tuv in tu.iter("tuv")
                if tuv.findtext("seg") != f"old {tuv.get('{http://www.w3.org/XML/1998/namespace}lang')}"
                and not tuv.findtext("seg").startswith("Source")} for tu in etree.fromstring(output).iter("tu")]
    assert changed == [expected for _, expected in MIXED_UNITS]
    assert len(told) == 1 and "several related languages" in told[0] and "'u1'" in told[0]


# (the table's target columns, the locale asked for or None, the document's
# translations, the columns written to)
TABLE_CASES = {
    "pt of pt, pt-BR": (["pt", "pt-BR"], "pt", ["pt"], {"pt"}),
    "pt of pt-BR": (["pt-BR"], "pt", ["pt"], {"pt-BR"}),
    # two columns extend it: neither is the language's
    "pt of pt-BR, pt-PT": (["pt-BR", "pt-PT"], "pt", ["pt"], set()),
    "fi of fil-PH": (["fil-PH"], "fi", ["fi"], set()),
    "none asked, pt-BR of pt, pt-BR": (["pt", "pt-BR"], None, ["pt-BR"], {"pt-BR"}),
}


def _table(kind, path, rows):
    if kind == "csv":
        path.write_text("".join(",".join(row) + "\n" for row in rows), encoding="utf-8")
    else:
        book = openpyxl.Workbook()
        for row in rows:
            book.active.append(row)
        book.save(path)


def _rows(kind, path):
    if kind == "csv":
        return [line.split(",") for line in path.read_text(encoding="utf-8").splitlines()]
    return [list(row) for row in openpyxl.load_workbook(path).active.iter_rows(values_only=True)]


@pytest.mark.parametrize("kind", ["csv", "xlsx"])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", list(TABLE_CASES))
def test_a_table_writes_the_one_column_of_the_language(tmp_path, case, route, kind):
    columns, asked, translations, expected = TABLE_CASES[case]
    original = tmp_path / f"original.{kind}"
    _table(kind, original, [["id", "en", *columns]] + [[unit_id, source, *(f"old {c}" for c in columns)]
                                                        for unit_id, source in (("u1", "Save"), ("u2", "Open"))])
    output = tmp_path / f"output.{kind}"
    _regenerate(kind, route, _document(route, translations, None), original, output, asked)
    header, *written = _rows(kind, output)
    assert len(written) == 2
    for row in written:
        cells = dict(zip(header, row))
        assert {column for column in columns if cells[column] == NEW} == expected


# (the roots of a catalogue of several languages, the locale asked for or
# None, the document's locales and translations, the roots written to)
JSON_CASES = {
    "pt of pt, pt-BR": (["pt", "pt-BR"], "pt", ["pt"], ["pt"], {"pt"}),
    # without a root of its own, the root the reader reads: the last that extends it
    "zh-Hant of zh-Hant-HK, zh-Hans, zh-Hant-TW": (["zh-Hant-HK", "zh-Hans", "zh-Hant-TW"], "zh-Hant", ["zh-Hant"],
                                                   ["zh-Hant"], {"zh-Hant-TW"}),
    "none asked, pt-BR of pt, pt-BR": (["pt", "pt-BR"], None, ["pt", "pt-BR"], ["pt-BR"], {"pt-BR"}),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", list(JSON_CASES))
def test_a_json_catalogue_writes_the_one_root_of_the_language(tmp_path, case, route):
    roots, asked, locales, translations, expected = JSON_CASES[case]
    sources = {"u1": "Save", "u2": "Open"}
    original = tmp_path / "original.json"
    original.write_text(json.dumps({"en": sources, **{root: {k: f"old {root}" for k in sources} for root in roots}}),
                        encoding="utf-8")
    output = tmp_path / "output.json"
    _regenerate("json_i18n", route, _document(route, translations, None, locales), original, output, asked)
    written = json.loads(output.read_text(encoding="utf-8"))
    assert list(written) == ["en", *roots]
    for unit_id in sources:
        assert {root for root in roots if written[root][unit_id] == NEW} == expected


def _xliff_of_languages(tmp_path, shape):
    """A memory of de and fr, and its translation as an XLIFF of a ``file``
    element per language (``shape``: a unit of the fr file dropped, or two
    of its units reordered)."""
    import re

    import tesra

    original = tmp_path / "memory.tmx"
    original.write_bytes(_memory(["de", "fr"], "UTF-8"))
    memory = tesra.parse.file(str(original))
    for unit_id, unit in memory.data.items():
        for locale, target in unit.targets.items():
            target.text = f"{locale} {unit.source}"
    given = tmp_path / "given.xlf"
    tesra.write.xliff(memory, str(given))
    text = given.read_text(encoding="utf-8")
    units = re.findall(r'\s*<trans-unit id="u\d".*?</trans-unit>', text, re.S)
    assert len(units) == 4
    if shape == "a-unit-missing-in-one-language":
        text = text.replace(units[2], "")  # u1 of the fr file
    elif shape == "a-language-reordered":
        text = text.replace(units[2] + units[3], units[3] + units[2])
    elif shape == "a-source-changed-in-one-language":
        text = text.replace(units[2], units[2].replace("<source>Save</source>", "<source>Save as</source>"))
    given.write_text(text, encoding="utf-8")
    return original, given


# An XLIFF of a memory of several languages holds a ``file`` element per
# target language: streamed, each unit is joined with its copies of the
# later files, as a whole read joins them, and every language is written.
@pytest.mark.parametrize("shape", ["every-unit", "a-unit-missing-in-one-language", "a-language-reordered",
                                   "a-text-the-memory-repeats"])
@pytest.mark.parametrize("target_locale", [None, "fr"])
@pytest.mark.parametrize("route", ROUTES)
def test_a_streamed_xliff_of_several_languages_gives_every_language(tmp_path, route, target_locale, shape, caplog):
    import re

    import tesra

    original, given = _xliff_of_languages(tmp_path, shape)
    if shape == "a-text-the-memory-repeats":
        # A third unit of u1's text: it takes u1's translation again, the
        # stream read once more from its start.
        memory = original.read_bytes()
        third = re.search(rb'<tu tuid="u1">.*?</tu>', memory)[0]
        original.write_bytes(memory.replace(b"</body>", third.replace(b'"u1"', b'"u3"') + b"</body>"))

    def regenerated(name, document, routed):
        output = tmp_path / name
        caplog.clear()
        _regenerate("tmx", routed, document, original, output, target_locale)
        return output.read_bytes(), [r.getMessage() for r in caplog.records
                                     if "were left as they were" in r.getMessage()]

    whole = regenerated("whole.tmx", tesra.parse.file(str(given)), "whole")
    assert regenerated("out.tmx", tesra.stream.file(str(given)) if route != "whole" else tesra.parse.file(str(given)),
                       route) == whole
    missing = shape == "a-unit-missing-in-one-language"
    segs = re.findall(rb'xml:lang="(\w+)"><seg>(.*?)</seg>', whole[0])
    saved = [(b"en", b"Save"), (b"de", b"de Save" if target_locale is None else b"old de"),
             (b"fr", b"old fr" if missing else b"fr Save")]
    assert segs == [*saved, (b"en", b"Open"), (b"de", b"de Open" if target_locale is None else b"old de"),
                    (b"fr", b"fr Open"), *(saved if shape == "a-text-the-memory-repeats" else ())]
    # a unit that got its de translation is not one left for want of fr
    assert bool(whole[1]) == (missing and target_locale == "fr")


def test_a_copy_of_another_source_in_a_later_language_file_is_not_joined(tmp_path, caplog):
    """Read whole, a unit of the fr file whose source changed is a unit of
    its own, not u1's fr translation; streamed, it is not joined either."""
    import tesra

    original, given = _xliff_of_languages(tmp_path, "a-source-changed-in-one-language")
    told = []
    for route in ROUTES:
        caplog.clear()
        output = tmp_path / f"{route}.tmx"
        _regenerate("tmx", route, (tesra.parse.file if route == "whole" else tesra.stream.file)(str(given)),
                    original, output, None)
        told.append((output.read_bytes(), [record.getMessage() for record in caplog.records]))
    assert told[1] == told[0] and told[2] == told[0]
    assert b"<seg>de Save</seg>" in told[0][0] and b"<seg>fr Save</seg>" not in told[0][0]


@pytest.mark.parametrize("shape", ["every-unit", "a-unit-missing-in-one-language"])
@pytest.mark.parametrize("langs", [["de"], ["fr"]])
def test_a_memory_lacking_a_language_of_the_xliff_tells_alike_on_every_route(tmp_path, langs, shape, caplog):
    """The translations of the language the memory lacks have no variant to
    go to: each is told once, by unit and locale, on every route; a unit is
    told left only where it got no translation at all."""
    import tesra

    original, given = _xliff_of_languages(tmp_path, shape)
    original.write_bytes(_memory(langs, "UTF-8"))
    told = []
    for route in ROUTES:
        caplog.clear()
        output = tmp_path / f"{route}.tmx"
        _regenerate("tmx", route, (tesra.parse.file if route == "whole" else tesra.stream.file)(str(given)),
                    original, output, None)
        told.append((output.read_bytes(), [record.getMessage().split(": ", 1)[1] for record in caplog.records]))
    assert told[1] == told[0] and told[2] == told[0]
    missing = shape == "a-unit-missing-in-one-language"
    other = "fr" if langs == ["de"] else "de"
    unwritten = [unit_id for unit_id in ("u1", "u2") if not (missing and other == "fr" and unit_id == "u1")]
    messages = told[0][1]
    assert messages[0].startswith(f"{len(unwritten)} translation(s) have no tuv of their language")
    assert messages[0].endswith(", ".join(f"'{unit_id}' ({other})" for unit_id in unwritten))
    # u1 of the fr file dropped: a memory of fr alone has no translation of
    # it, only the de one
    assert messages[1:] == (["1 unit(s) were left as they were: the document translates them only into other "
                             "languages than the one written ('u1')"] if missing and langs == ["fr"] else [])


def _two_language_files(tmp_path, unit_id):
    """A translation as an XLIFF of a ``file`` per language: de, then fr."""
    given = tmp_path / "given.xlf"
    files = "".join(
        f'<file original="x" datatype="plaintext" source-language="en" target-language="{lang}"><body>'
        f'<trans-unit id="{unit_id}"><source>Hello</source><target state="translated">{text}</target></trans-unit>'
        '</body></file>' for lang, text in (("de", "Hallo"), ("fr", "Bonjour")))
    given.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                     f'xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>\n', encoding="utf-8")
    return given


# Each route takes the language asked for, else the original's own (a
# catalogue's Language), never the first file's because it came first: a
# JSON file names no language, so without one asked for the key is left.
@pytest.mark.parametrize("kind, target_locale, expected", [
    ("json_i18n", None, None),
    ("json_i18n", "fr", "Bonjour"),
    ("json_i18n", "de", "Hallo"),
    ("po", None, "Bonjour"),
    ("po", "fr", "Bonjour"),
])
@pytest.mark.parametrize("unit_id", ["Hello", "7"], ids=["the-original-s-id", "another-tool-s-id"])
def test_a_streamed_xliff_of_several_languages_gives_each_regenerator_the_language_whole_does(
        tmp_path, caplog, kind, target_locale, expected, unit_id):
    import tesra

    given = _two_language_files(tmp_path, unit_id)
    original = tmp_path / ("original.json" if kind == "json_i18n" else "fr.po")
    if kind == "json_i18n":
        original.write_text('{"Hello": "Hello"}', encoding="utf-8")
    else:
        original.write_text('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n'
                            'msgid "Hello"\nmsgstr ""\n', encoding="utf-8")
    told = []
    for route in ROUTES:
        caplog.clear()
        output = tmp_path / f"{route}{original.suffix}"
        _regenerate(kind, route, (tesra.parse.file if route == "whole" else tesra.stream.file)(str(given)),
                    original, output, target_locale)
        told.append((output.read_text(encoding="utf-8"), [record.getMessage() for record in caplog.records]))
    assert told[1] == told[0] and told[2] == told[0]
    written, messages = told[0]
    if expected is None:
        assert '"Hello": "Hello"' in written if kind == "json_i18n" else written == original.read_text(encoding="utf-8")
        assert len(messages) == 1 and "'Hello'" in messages[0]
    else:
        assert f'"{expected}"' in written and not messages


# A memory holds each unit once, every language in it: a stream of it that
# cannot be read again is recorded only where the regeneration asks for its
# units again (a split original's later copies take their first copy's), and
# a stream of one language is never asked about.
@pytest.mark.parametrize(("locales", "again", "recorded"), [
    (("de", "fr"), True, True),
    (("de", "fr"), False, False),
    (("fr",), True, False),
])
def test_a_generator_of_a_memory_is_recorded_only_where_its_units_are_asked_for_again(locales, again, recorded):
    from tesra.exporters.regen.language_files import joined_languages
    from tesra.exporters.regen.unit_store import Recording

    units = [(unit_id, Data(source=source, targets={locale: TargetData(text=NEW) for locale in locales}))
             for unit_id, source in (("u1", "Save"), ("u2", "Open"))]
    document = StreamingStructure("en", None, iter(units), target_locales=locales,
                                  extensions={"input_format": "tmx"})
    asked = []
    recording = Recording(before=lambda: asked.append(True) or again)
    with joined_languages(document, copies=True, again=recording) as joined:
        assert asked == [True] * (len(locales) > 1)
        assert (joined is not document) == recorded
        if recorded:
            assert list(joined.items) == units
            assert list(joined.items.read_again()) == units
