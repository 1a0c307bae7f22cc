"""A gettext locale with a modifier (``sr@latin``) is a language tag where a
file needs one (``sr-Latn`` in TMX and XLIFF), the same locale as that tag
wherever locales are compared, and the catalogue's own spelling where a
catalogue is written back."""

from __future__ import annotations

import asyncio
import logging
import re
from pathlib import Path

import pytest

import tesra
from tesra import _tesra_native as native
from tesra._data.cldr_likely_scripts import LIKELY_SCRIPTS
from tesra.core.locale_tags import bcp47_locale_tag, locale_tag_extends, same_locale_tag
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TranslationStatus
from tests.conftest import check_xml

from ..po.catalogue_check import compiled_catalogue, msgfmt_check



# The host's and the engine's rules side by side: (tag, language tag, a tag
# it is the same locale as, a tag it extends).
@pytest.mark.parametrize(
    "tag, bcp47, same, extends",
    [
        ("sr@latin", "sr-Latn", "SR_latn", ""),
        ("sr_RS@latin", "sr-Latn-RS", "sr-latn-rs", "sr-Latn"),
        ("sr_RS.UTF-8@latin", "sr-Latn-RS", "sr-Latn-RS", "sr-Latn"),
        ("SR@Latn", "sr-Latn", "sr-Latn", ""),
        ("uz_UZ@cyrillic", "uz-Cyrl-UZ", "uz-Cyrl-UZ", "uz-Cyrl"),
        ("sd_IN@devanagari", "sd-Deva-IN", "sd-Deva-IN", "sd-Deva"),
        ("tt_RU@iqtelif", "tt-Latn-RU", "tt-Latn-RU", "tt-Latn"),
        ("ca_ES@valencia", "ca-ES-valencia", "ca-es-VALENCIA", "ca-ES"),
        ("sr_ME@ijekavianlatin", "sr-Latn-ME-ijekavsk", "sr-Latn-ME-ijekavsk", "sr-Latn-ME"),
        ("aa_ER@saaho", "ssy-ER", "ssy-ER", "ssy"),
        ("de_DE@euro", "de-DE-u-cu-eur", "de-DE-u-cu-eur", "de-DE"),
        # no registered subtag: private use, in subtags of eight at the most
        ("en@quot", "en-x-quot", "en-x-quot", "en"),
        ("en@boldquot", "en-x-boldquot", "en-x-boldquot", "en"),
        ("de@Schweizerdeutsch", "de-x-schweize-rdeutsch", "de-x-schweize-rdeutsch", "de"),
        ("en-x-a@b.c", "en-x-a-b-c", "en-x-a-b-c", "en-x-a"),
        ("sr-Cyrl@latin", "sr-Cyrl", "sr", ""),  # a script already named stays
        ("sr@", "sr", "sr", ""),
        ("de-DE", "de-DE", "de_de", "de"),  # no modifier, well formed: as it is
        # no modifier, not well formed: the tag it makes
        ("de_DE", "de-DE", "de-de", "de"),
        ("fr_FR.UTF-8", "fr-FR", "fr-FR", "fr"),
        ("en_US_", "en-US", "en-US", "en"),
        ("en--US", "en-US", "en-US", "en"),
        ("en-x", "en", "en", ""),
        ("en-US-u", "en-US", "en-US", "en"),
        # empty subtags and a singleton with nothing after it name nothing
        ("sr_@latin", "sr-Latn", "sr-Latn", ""),
        ("sr_RS_x@latin", "sr-Latn-RS", "sr-Latn-RS", "sr-Latn"),
        ("sr__RS_a_@latin", "sr-Latn-RS", "sr-Latn-RS", ""),
        # the currency joins the tag's own locale extension, in key order
        ("de-u-nu-latn@euro", "de-u-cu-eur-nu-latn", "de-u-cu-eur-nu-latn", "de"),
        ("de-u-ca-gregory@euro", "de-u-ca-gregory-cu-eur", "de-u-ca-gregory-cu-eur", "de"),
        ("de-u-cu-chf@euro", "de-u-cu-chf", "de-u-cu-chf", "de"),  # the tag's own currency stays
        ("de-t-en-x-a@euro", "de-t-en-u-cu-eur-x-a", "de-t-en-u-cu-eur-x-a", "de"),
        ("ca_ES_Valencia@valencia", "ca-ES-Valencia", "ca-ES-valencia", "ca-ES"),  # one variant, any case
    ],
)
def test_modifier_tags_host_and_engine(tag, bcp47, same, extends):
    assert bcp47_locale_tag(tag) == bcp47
    assert same_locale_tag(tag, same) and same_locale_tag(same, tag)
    assert locale_tag_extends(tag, extends) is bool(extends)
    assert native._locale_tag_forms(tag, same)[:3] == (bcp47, True, False)
    assert native._locale_tag_forms(tag, extends)[:3] == (bcp47, False, bool(extends))


# A modifier with no language before it, or a language no tag can hold.
REFUSED = ["@latin", "@", "@euro", "_RS@latin", "x-a@latin", "s@latin", "1a@latin", "sr-ŝ@latin", "sr-Latin1234@latin",
           "en US", "en-a-bbb-a-ccc"]


@pytest.mark.parametrize("tag", REFUSED)
def test_a_locale_that_makes_no_language_tag_is_refused_host_and_engine(tag):
    """Refused by both, naming the language; compared as written, never
    as a tag of another locale."""
    for make in (bcp47_locale_tag, lambda each: native._locale_tag_forms(each, each)):
        with pytest.raises(ValueError, match="makes no valid language tag") as refused:
            make(tag)
        assert tag in str(refused.value)
    assert same_locale_tag(tag, tag.replace("-", "_")) and not same_locale_tag(tag, "sr-Latn")
    assert not locale_tag_extends("sr-Latn-RS", tag)


# Tags compared as languages, host and engine alike: (a tag, another, whether
# they are one language, whether the first extends the second). A tag naming
# no script names the one its language (in its region) is written in.
@pytest.mark.parametrize("a, b, same, extends", [
    ("sr_Latn", "sr@latin", True, False),
    ("sr-Latn-RS", "sr_Latn", False, True),
    ("sr_RS@latin", "sr_Latn", False, True),
    ("zh-Hans-CN", "zh_Hans", False, True),
    ("zh-Hant-TW", "zh_TW", True, False),
    ("zh-Hans-CN", "zh_CN", True, False),
    ("sr-Cyrl", "sr", True, False),
    ("sr-Cyrl-RS", "sr_RS", True, False),
    ("sr-Latn-ME", "sr-ME", True, False),  # a region writing the language in another script
    ("yue", "yue-Hant", True, False),
    ("en-Latn-US", "en_US", True, False),
    ("fr-FR", "fr_FR.UTF-8", True, False),
    ("de-DE", "de", False, True),
    ("zh-TW", "zh", False, False),  # Traditional Chinese is no region of Simplified
    ("zh-HK", "zh-Hans", False, False),
    ("sr-Latn", "sr", False, False),
    ("sr", "sr-Latn", False, False),
    ("pt-PT", "pt-BR", False, False),
    ("aa_ER@saaho", "ssy", False, True),  # a modifier naming another language
])
def test_tags_are_compared_as_languages_host_and_engine(a, b, same, extends):
    assert same_locale_tag(a, b) is same and same_locale_tag(b, a) is same
    assert locale_tag_extends(a, b) is extends
    assert native._locale_tag_forms(a, b)[1:3] == (same, extends)
    assert native._locale_tag_forms(b, a)[1] is same


def test_every_likely_script_is_the_engine_s_too():
    """The host's table of implied scripts and the engine's say the same:
    each language (and region) is one language with its script named, and
    not with another."""
    for key, script in LIKELY_SCRIPTS.items():
        language, _, region = key.partition("-")
        named = "-".join(filter(None, [language, script, region.upper()]))
        other = "-".join(filter(None, [language, "Zzzz", region.upper()]))
        for tag, same in ((named, True), (other, False)):
            assert same_locale_tag(key, tag) is same, (key, tag)
            assert native._locale_tag_forms(key, tag)[1] is same, (key, tag)


def test_the_likely_scripts_are_cldr_s():
    """The table is CLDR's likely script of every language it has locales
    of in more than one script, and of every region writing one in another."""
    babel_core = pytest.importorskip("babel.core")
    localedata = pytest.importorskip("babel.localedata")
    likely = babel_core.get_global("likely_subtags")
    scripted = {name.split("_")[0] for name in localedata.locale_identifiers()
                if any(len(part) == 4 and part.isalpha() for part in name.split("_")[1:])}
    expected = {}
    for language in scripted:
        own = expected[language] = likely[language].split("_")[1]
        for key, value in likely.items():
            parts = key.split("_")
            if parts[0] == language and len(parts) == 2 and not (len(parts[1]) == 4 and parts[1].isalpha()):
                if value.split("_")[1] != own:
                    expected[f"{language}-{parts[1].lower()}"] = value.split("_")[1]
    assert LIKELY_SCRIPTS == expected


@pytest.mark.parametrize("a, b", [("sr@latin", "sr-Cyrl"), ("sr@latin", "sr"), ("sr@latin", "sr@cyrillic"),
                                  ("sr_RS@latin", "sr-RS"), ("ca@valencia", "ca")])
def test_other_locales_stay_apart(a, b):
    assert not same_locale_tag(a, b)
    assert native._locale_tag_forms(a, b)[1] is False


CATALOGUE = r'''msgid ""
msgstr ""
"Language: {language}\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\n"

msgid "Hello"
msgstr ""

msgid "Goodbye"
msgstr "Zbogom"
'''

# A memory of two languages: the catalogue's language names the one it takes.
MEMORY = '''<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en"
 srclang="en" datatype="text"/><body>
<tu tuid="Hello"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="sr-Latn"><seg>Zdravo</seg></tuv>
<tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>
<tu tuid="Goodbye"><tuv xml:lang="en"><seg>Goodbye</seg></tuv><tuv xml:lang="sr-Latn"><seg>Doviđenja</seg></tuv>
<tuv xml:lang="de"><seg>Tschüss</seg></tuv></tu>
</body></tmx>
'''


@pytest.fixture(params=["sr@latin", "sr_RS@latin"])
def catalogue(request, tmp_path):
    path = tmp_path / "sr.po"
    path.write_text(CATALOGUE.replace("{language}", request.param), encoding="utf-8")
    return path, request.param


def _languages(path: Path) -> set[str]:
    text = path.read_text(encoding="utf-8")
    return set(re.findall(r'(?:xml:lang|srclang|adminlang|source-language|target-language)="([^"]*)"', text))


def _write_routes(po_path: Path, language: str):
    """Each writer of a catalogue's document: (name, fmt, a call writing it)."""
    hand_made = {"Goodbye": Data(source="Goodbye", target="Zbogom", status=TranslationStatus.TRANSLATED)}
    for fmt in ("tmx", "xliff"):
        writer = getattr(tesra.write, fmt)
        yield f"{fmt} document", fmt, lambda out, w=writer: w(tesra.parse.po(str(po_path)), str(out))
        yield f"{fmt} stream", fmt, lambda out, w=writer: w(tesra.stream.file(str(po_path)), str(out))
        yield f"{fmt} async", fmt, lambda out, f=fmt: asyncio.run(
            getattr(tesra.async_.write, f)(tesra.parse.po(str(po_path)), str(out)))
        yield f"{fmt} built", fmt, lambda out, w=writer: w(
            BaseStructure(source_locale="en", target_locale=language, data=dict(hand_made)), str(out))
        yield f"{fmt} built stream", fmt, lambda out, w=writer: w(
            StreamingStructure(source_locale="en", target_locale=language, items=list(hand_made.items())), str(out))
        yield f"{fmt} converted", fmt, lambda out, f=fmt: native.convert_interchange(
            str(po_path), str(out), "po", f, source_language="en")


@pytest.mark.parametrize("language, expected", [
    ("sr@latin", "sr-Latn"),
    ("sr_RS@latin", "sr-Latn-RS"),
    ("sr_@latin", "sr-Latn"),
    ("sr_RS_x@latin", "sr-Latn-RS"),
    ("de-u-nu-latn@euro", "de-u-cu-eur-nu-latn"),
    # a language without a modifier, as another tool spells it
    ("fr_FR.UTF-8", "fr-FR"),
    ("en_US_", "en-US"),
    ("en--US", "en-US"),
    ("en-US-u", "en-US"),
])
def test_every_tmx_and_xliff_writer_writes_the_language_tag(tmp_path, language, expected):
    po_path = tmp_path / "catalogue.po"
    po_path.write_text(CATALOGUE.replace("{language}", language), encoding="utf-8")
    for name, fmt, write in _write_routes(po_path, language):
        out = tmp_path / f"{name.replace(' ', '-')}.{fmt}"
        write(out)
        languages = _languages(out)
        assert expected in languages and languages <= {expected, "en", "und"}, (name, languages)
        check_xml(out)


@pytest.mark.parametrize("language", ["@latin", "@", "en US", "en-a-bbb-a-ccc"])
def test_every_tmx_and_xliff_writer_refuses_a_locale_that_makes_no_tag(tmp_path, language):
    """Refused naming the language and the file: the output, or the
    catalogue a stream is converted from; no output is left."""
    po_path = tmp_path / "catalogue.po"
    po_path.write_text(CATALOGUE.replace("{language}", language), encoding="utf-8")
    for name, fmt, write in _write_routes(po_path, language):
        out = tmp_path / f"{name.replace(' ', '-')}.{fmt}"
        with pytest.raises(ValueError) as refused:
            write(out)
        message = str(refused.value)
        # named as the document keeps it (a catalogue's language in canonical case)
        assert language.lower() in message.lower() and "makes no valid language tag" in message, (name, message)
        if name != f"{fmt} converted":  # the engine's own call: its host names the file
            named = po_path if name == f"{fmt} stream" else out
            assert message.startswith(f"{str(named)!r}: "), (name, message)
        assert not out.exists(), name
    assert sorted(path.name for path in tmp_path.iterdir()) == ["catalogue.po"]


def test_catalogue_takes_a_memory_of_its_language_tag(catalogue, tmp_path, caplog):
    po_path, language = catalogue
    memory_path = tmp_path / "memory.tmx"
    memory_path.write_text(MEMORY.replace("sr-Latn", bcp47_locale_tag(language)), encoding="utf-8")
    memory = tesra.parse.file(str(memory_path))
    assert memory.target_locale is None  # the catalogue's language chooses
    outputs = {
        "document": lambda out: tesra.parse.write.regen.po(memory, str(po_path), str(out)),
        "async": lambda out: asyncio.run(tesra.parse.write.regen.po_async(memory, str(po_path), str(out))),
        "asked": lambda out: tesra.parse.write.regen.po(memory, str(po_path), str(out), target_locale=language),
    }
    for name, regenerate in outputs.items():
        out = tmp_path / f"{name}.po"
        with caplog.at_level(logging.WARNING, logger="tesra"):
            regenerate(out)
        assert not caplog.records, (name, caplog.text)
        text = out.read_text(encoding="utf-8")
        assert f'"Language: {language}\\n"' in text
        assert 'msgstr "Zdravo"' in text and 'msgstr "Doviđenja"' in text, name
        msgfmt_check(out)
        compiled = compiled_catalogue(out, tmp_path)
        if compiled is not None:
            assert compiled.gettext("Hello") == "Zdravo"
    # Written back, the catalogue keeps its own spelling; as TMX, the tag.
    document = tesra.parse.po(str(out))
    assert document.target_locale == language and document.target_language == "sr"
    tesra.write.po(document, str(tmp_path / "back.po"))
    assert f'"Language: {language}\\n"' in (tmp_path / "back.po").read_text(encoding="utf-8")
    tesra.write.tmx(document, str(tmp_path / "back.tmx"))
    assert bcp47_locale_tag(language) in _languages(tmp_path / "back.tmx")


def test_a_memory_asked_for_in_either_spelling(tmp_path):
    """Readers, conversions and regenerations choosing a language take the
    variant of the tag for the locale with the modifier, and the other way round."""
    memory_path = tmp_path / "memory.tmx"
    memory_path.write_text(MEMORY, encoding="utf-8")
    for read in (tesra.parse.tmx, tesra.stream.tmx):
        document = read(str(memory_path), target_language="sr@latin")
        units = dict(document.items if isinstance(document, StreamingStructure) else document.data.items())
        assert units["Hello"].target == "Zdravo", read
    tesra.convert.tmx_to_xliff(str(memory_path), str(tmp_path / "m.xlf"), target_language="sr@latin")
    text = (tmp_path / "m.xlf").read_text(encoding="utf-8")
    assert 'target-language="sr-Latn"' in text and "Zdravo" in text and "Hallo" not in text

    # A catalogue's translations written into a TMX of sr-Latn variants.
    original = tmp_path / "original.tmx"
    original.write_text(MEMORY.replace("Zdravo", "old").replace("Doviđenja", "old"), encoding="utf-8")
    translated = BaseStructure(source_locale="en", target_locale="sr@latin", data={
        "Hello": Data(source="Hello", target="Zdravo", status=TranslationStatus.TRANSLATED),
        "Goodbye": Data(source="Goodbye", target="Doviđenja", status=TranslationStatus.TRANSLATED),
    })
    tesra.parse.write.regen.tmx(translated, str(original), str(tmp_path / "new.tmx"))
    text = (tmp_path / "new.tmx").read_text(encoding="utf-8")
    assert "Zdravo" in text and "Doviđenja" in text and "old" not in text and "Hallo" in text
