"""Which variant of a unit a read takes, by its language, and what a
target's own props keep: alike in the engine and on the host road, and
told where a unit holds one language twice."""

import logging

import pytest

import tesra
from tesra.parsers.tmx.header import TmxHeaderParser

SAVE = '<tuv xml:lang="en"><seg>Save</seg></tuv>'
UNLABELLED = object()


VARIANTS = pytest.mark.parametrize(
    "tu, source, targets, repeated",
    [
        # a variant that names no language is the source only without one
        # in it; beside one, it is not read, and told
        (f'{SAVE}<tuv><seg>Sichern</seg></tuv>', "Save", {}, UNLABELLED),
        (f'<tuv><seg>Sichern</seg></tuv>{SAVE}', "Save", {}, UNLABELLED),
        ('<tuv><seg>Sichern</seg></tuv><tuv xml:lang="de"><seg>Speichern</seg></tuv>', "Sichern",
         {"de": "Speichern"}, None),
        # one language twice, however it is spelt: the last is read, and told
        (f'{SAVE}<tuv xml:lang="fr-FR"><seg>Bonjour</seg></tuv><tuv xml:lang="fr-fr"><seg>Salut</seg></tuv>',
         "Save", {"fr-FR": "Salut"}, "fr-FR"),
        (f'{SAVE}<tuv xml:lang="fr-FR"><seg>Bonjour</seg></tuv><tuv xml:lang="fr-FR"><seg>Salut <ph/></seg></tuv>',
         "Save", {"fr-FR": "Salut {TESRA_P1}"}, "fr-FR"),
        (f'{SAVE}<tuv xml:lang="EN"><seg>Store</seg></tuv><tuv xml:lang="de"><seg>Sichern</seg></tuv>',
         "Store", {"de": "Sichern"}, "en"),
        # variants of one language with other regions are no repeat
        (f'{SAVE}<tuv xml:lang="fr-FR"><seg>Sauver</seg></tuv><tuv xml:lang="fr-CA"><seg>Sauvegarder</seg></tuv>',
         "Save", {"fr-FR": "Sauver", "fr-CA": "Sauvegarder"}, None),
    ],
    ids=["unlabelled-after", "unlabelled-before", "unlabelled-only", "target-twice", "target-twice-codes",
         "source-twice", "regions"],
)


def told(path, repeated):
    """The warnings of a read of unit "u" that leaves out what ``repeated`` says."""
    if repeated is None:
        return []
    if repeated is UNLABELLED:
        return [f"TMX {path!r}: 1 unit(s) hold a variant that names no language beside one in the"
                " source language; the variant that names no language is not read (first units: 'u')"]
    return [f"TMX {path!r}: 1 unit(s) hold more than one variant in a language; the last is read"
            f" (first units: 'u' ({repeated}))"]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


@VARIANTS
def test_variants_are_read_by_language(write_tmx, hosted_import_tmx, caplog, tu, source, targets, repeated):
    path = write_tmx(f'<tu tuid="u">{tu}</tu>', header='<header srclang="en"/>')
    for read in (lambda: tesra.parse.file(path), lambda: hosted_import_tmx(path, progress=False)):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            unit = read().data["u"]
        assert unit.source == source
        assert {locale: entry.text for locale, entry in unit.targets.items()} == targets
        assert warnings_of(caplog) == told(path, repeated)


@VARIANTS
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_conversions_tell_the_variants_they_leave_out(write_tmx, tmp_path, caplog, monkeypatch, output, tu,
                                                      source, targets, repeated):
    from tesra.parsers import interchange

    path = write_tmx(f'<tu tuid="u">{tu}</tu><tu tuid="v">{SAVE}</tu>', header='<header srclang="en"/>')
    convert = getattr(tesra.convert, f"tmx_to_{output}")
    engine = interchange._native_module()
    for declined in (False, True):  # the engine's conversion, and the host's when it declines
        caplog.clear()
        if declined:
            monkeypatch.setattr(interchange, "_native_module", lambda: _Declining(engine))
        with caplog.at_level(logging.WARNING, logger="tesra"):
            stats = convert(path, str(tmp_path / f"out.{output}"))
        assert stats.units_written == 2
        assert warnings_of(caplog) == told(path, repeated)


def test_many_units_are_told_once_per_kind(write_tmx, tmp_path, caplog):
    both = f'{SAVE}<tuv><seg>Sichern</seg></tuv><tuv xml:lang="de"><seg>A</seg></tuv><tuv xml:lang="de"><seg>B</seg></tuv>'
    path = write_tmx("".join(f'<tu tuid="u{n}">{both}</tu>' for n in range(7)), header='<header srclang="en"/>')
    reads = {
        "document": lambda: tesra.parse.file(path),
        "stream": lambda: list(tesra.stream.file(path).items),
        "conversion": lambda: tesra.convert.tmx_to_xliff(path, str(tmp_path / "out.xlf")),
    }
    for read in reads.values():
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            read()
        assert warnings_of(caplog) == [
            f"TMX {path!r}: 7 unit(s) hold more than one variant in a language; the last is read (first units:"
            " 'u0' (de), 'u1' (de), 'u2' (de), 'u3' (de), 'u4' (de), ...)",
            f"TMX {path!r}: 7 unit(s) hold a variant that names no language beside one in the source language;"
            " the variant that names no language is not read (first units: 'u0', 'u1', 'u2', 'u3', 'u4', ...)",
        ]


class _Declining:
    """The engine, declining every conversion."""

    def __init__(self, engine):
        self._engine = engine

    def __getattr__(self, name):
        return getattr(self._engine, name)

    @staticmethod
    def convert_interchange(*args, **kwargs):
        return None


def test_repeated_props_of_a_target_are_each_kept(write_tmx, hosted_import_tmx, tmp_path):
    tu = (
        f'<tu tuid="u">{SAVE}<tuv xml:lang="de"><prop type="x-A">one</prop><prop type="x-A">two</prop>'
        '<prop>u1</prop><prop>u2</prop><prop type="x-A">three</prop><seg>Sichern</seg></tuv></tu>'
    )
    path = write_tmx(tu, header='<header srclang="en"/>')
    document = tesra.parse.file(path)
    assert document.data == hosted_import_tmx(path, progress=False).data
    written = tmp_path / "out.tmx"
    tesra.write.tmx(document, str(written))
    props = [line.strip() for line in written.read_text(encoding="utf-8").splitlines() if "<prop" in line]
    assert props == [
        '<prop type="x-A">one</prop>', '<prop type="x-A">two</prop>', '<prop type="unknown">u1</prop>',
        '<prop type="unknown">u2</prop>', '<prop type="x-A">three</prop>',
    ]
    assert tesra.parse.file(str(written)).data["u"].targets["de"].extensions == (
        document.data["u"].targets["de"].extensions
    )


@pytest.mark.parametrize(
    "child, kept",
    [
        ('<ude name="MacRoman" base="Macintosh">\n  <map unicode="#xF8FF" code="#xF0" subst="[Apple]"/>\n</ude>', {}),
        ("<ude name='x'>text<map unicode='#xF8FF' code='#xF0'/></ude>", {}),
        ("<x-own>kept</x-own>", {"property.x_own": "kept"}),
    ],
    ids=["ude", "ude-with-text", "text-element"],
)
def test_header_elements_of_elements_make_no_props(write_tmx, xml_element, tmp_path, child, kept):
    header = f'<header srclang="en">{child}</header>'
    path = write_tmx(f'<tu tuid="u">{SAVE}</tu>', header=header)
    document = tesra.parse.file(path)
    for extensions in (document.extensions, TmxHeaderParser().parse(xml_element(header)).extensions):
        assert {k: v for k, v in extensions.items() if k.startswith("property")} == kept
    written = tmp_path / "out.tmx"
    tesra.write.tmx(document, str(written))
    assert "ude" not in written.read_text(encoding="utf-8")


def tuv(lang, text):
    return f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>'


@pytest.mark.parametrize(
    "tu, wanted, source, target",
    [
        # the asked locale itself wins over another region, before or after it
        (SAVE + tuv("fr", "Sauver") + tuv("fr-CA", "Sauvegarder"), "fr", "Save", "Sauver"),
        (SAVE + tuv("fr-CA", "Sauvegarder") + tuv("FR", "Sauver"), "fr", "Save", "Sauver"),
        (SAVE + tuv("de", "Speichern") + tuv("de-CH", "Sichern"), "DE", "Save", "Speichern"),
        # without it, another region: the last, on every road
        (SAVE + tuv("fr-CA", "Sauvegarder") + tuv("fr-BE", "Sauver"), "fr", "Save", "Sauver"),
        # a region asked is matched alone
        (SAVE + tuv("fr-CA", "Sauvegarder") + tuv("fr", "Sauver"), "fr-CA", "Save", "Sauvegarder"),
        # so is the source language
        (tuv("en", "Color") + tuv("en-GB", "Colour") + tuv("fr", "Couleur"), "fr", "Color", "Couleur"),
        # a region of the source language asked as the target is the translation, before or after the source
        (tuv("en", "Color") + tuv("en-AU", "Colour"), "en-AU", "Color", "Colour"),
        (tuv("en_au", "Colour") + tuv("en", "Color"), "en-AU", "Color", "Colour"),
        # a script asked takes its regions, by whole subtags, in any spelling
        (SAVE + tuv("zh-Hant-TW", "Sauver") + tuv("zh-Hantx", "Sichern"), "zh-Hant", "Save", "Sauver"),
        (SAVE + tuv("zh-Hant-TW", "Sauvegarder") + tuv("zh_hant_hk", "Sauver") + tuv("zh-Hans-CN", "Sichern"),
         "ZH_hant", "Save", "Sauver"),
    ],
    ids=["exact-first", "exact-last", "de-CH", "regions-only", "region-asked", "source", "source-region-asked",
         "source-region-asked-first", "script-asked",
         "script-asked-regions"],
)
def test_the_asked_locale_wins_over_another_region(write_tmx, hosted_import_tmx, xml_element, tmp_path,
                                                   monkeypatch, tu, wanted, source, target):
    import asyncio

    from tesra.parsers import interchange
    from tesra.parsers.tmx.extraction import TmxExtractor

    path = write_tmx(f'<tu tuid="u">{tu}</tu>', header='<header srclang="en"/>')

    async def read_async():
        return {unit_id: unit async for unit_id, unit in tesra.async_.parse.tmx(path, "en", wanted)}

    units = [
        tesra.parse.tmx(path, "en", wanted, progress=False).data["u"],
        hosted_import_tmx(path, source_language="en", target_language=wanted, progress=False).data["u"],
        dict(tesra.stream.tmx(path, "en", wanted).items)["u"],
        asyncio.run(read_async())["u"],
        TmxExtractor(path, "en", wanted).extract_element(xml_element(f'<tu tuid="u">{tu}</tu>'))[1],
    ]
    assert [(unit.source, unit.target) for unit in units] == [(source, target)] * len(units)

    texts = [source, target, *(text for text in ("Sauvegarder", "Sauver", "Sichern", "Colour") if text != target)]
    outputs = []
    for name, suffix in (("tmx_to_xliff", "xlf"), ("tmx_to_csv", "csv"), ("tmx_to_json", "jsonl")):
        out = tmp_path / f"out.{suffix}"
        getattr(tesra.convert, name)(path, str(out), target_language=wanted)
        outputs.append(out)
    outputs.append(tmp_path / "async.xlf")
    asyncio.run(tesra.async_.convert.tmx_to_xliff(path, str(outputs[-1]), target_language=wanted))
    engine = interchange._native_module()
    monkeypatch.setattr(interchange, "_native_module", lambda: _Declining(engine))
    outputs.append(tmp_path / "hosted.xlf")
    tesra.convert.tmx_to_xliff(path, str(outputs[-1]), target_language=wanted)
    for out in outputs:
        written = out.read_text(encoding="utf-8")
        assert [text in written for text in texts] == [True, True] + [False] * (len(texts) - 2), out.name
