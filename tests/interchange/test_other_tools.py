"""Files as other tools write them, read and converted on every public road.

CAT tools and converters write language codes in any case (EN-US, fr-fr),
CR LF line ends, UTF-16 with a byte-order mark, ``xml:space`` on or off. Each
fixture below holds the same units; every road must give exactly those, in
canonical locales, and every conversion must read back the same. What tesra
writes must also read back in Debian's translate-toolkit with the same texts,
white space included.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess

import pytest

import tesra
from tesra import parse, quick_parse, stream, write
from tesra.data.structure import BaseStructure, Data, TargetData

UNITS = [("Hello", "Bonjour"), (" Two  spaces ", " Deux  espaces "), ("Tab\there <&>", "Tab\tici <&>")]
MULTILINE = [("line 1\nline 2", "ligne 1\nligne 2")]


def _xliff12(source: str, target: str, space: bool, units=UNITS, eol: str = "\n") -> str:
    attribute = ' xml:space="preserve"' if space else ""
    body = "".join(
        f'<trans-unit id="u{n}"{attribute}>{eol}<source>{_escape(s)}</source>{eol}'
        f'<target state="translated">{_escape(t)}</target>{eol}</trans-unit>{eol}'
        for n, (s, t) in enumerate(units)
    )
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>{eol}'
        f'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">{eol}'
        f'<file original="app" source-language="{source}" target-language="{target}" datatype="plaintext">'
        f"{eol}<body>{eol}{body}</body>{eol}</file>{eol}</xliff>{eol}"
    )


def _xliff20(source: str, target: str) -> str:
    body = "".join(
        f'<unit id="u{n}"><segment><source>{_escape(s)}</source><target>{_escape(t)}</target></segment></unit>\n'
        for n, (s, t) in enumerate(UNITS)
    )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="{source}" '
        f'trgLang="{target}">\n<file id="f1">\n{body}</file>\n</xliff>\n'
    )


def _tmx(source: str, target: str, units=UNITS, eol: str = "\n") -> str:
    body = "".join(
        f'<tu tuid="u{n}">{eol}<tuv xml:lang="{source}"><seg>{_escape(s)}</seg></tuv>{eol}'
        f'<tuv xml:lang="{target}"><seg>{_escape(t)}</seg></tuv>{eol}</tu>{eol}'
        for n, (s, t) in enumerate(units)
    )
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>{eol}<tmx version="1.4">{eol}'
        f'<header creationtool="Tool" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
        f'adminlang="EN-US" srclang="{source}" o-tmf="tool"/>{eol}<body>{eol}{body}</body>{eol}</tmx>{eol}'
    )


def _po(language: str, eol: str = "\n", trailing: str = "") -> str:
    entries = "".join(
        f'msgid "{_po_text(s)}"{trailing}{eol}msgstr "{_po_text(t)}"{trailing}{eol}{eol}'
        for s, t in UNITS
    )
    return (
        f'msgid ""{eol}msgstr ""{eol}"Content-Type: text/plain; charset=UTF-8\\n"{eol}'
        f'"Language: {language}\\n"{eol}{eol}{entries}'
    )


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _po_text(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace('"', '\\"')


def _utf16(text: str, codec: str) -> bytes:
    text = text.replace('encoding="UTF-8"', 'encoding="UTF-16"')
    bom = b"\xff\xfe" if codec == "utf-16-le" else b"\xfe\xff"
    return bom + text.encode(codec)


# name, file content, the source locale the document names, the units
FILES = [
    pytest.param("upper.xlf", _xliff12("EN-US", "FR-FR", space=True), "en-US", UNITS, id="xliff12-upper-space"),
    pytest.param("lower.xlf", _xliff12("en-us", "fr-fr", space=False), "en-US", UNITS, id="xliff12-lower"),
    pytest.param("under.xlf", _xliff12("en_US", "fr_fr", space=True), "en-US", UNITS, id="xliff12-underscore"),
    pytest.param("crlf.xlf", _xliff12("EN-US", "FR-FR", False, eol="\r\n"), "en-US", UNITS, id="xliff12-crlf"),
    pytest.param("upper2.xlf", _xliff20("EN-US", "FR-FR"), "en-US", UNITS, id="xliff20-upper"),
    pytest.param("be.xlf", _utf16(_xliff12("EN-US", "FR-FR", True), "utf-16-be"), "en-US", UNITS,
                 id="xliff12-utf16be"),
    pytest.param("upper.tmx", _tmx("EN-US", "FR-FR"), "en-US", UNITS, id="tmx-upper"),
    pytest.param("lower.tmx", _tmx("en-us", "fr-fr"), "en-US", UNITS, id="tmx-lower"),
    pytest.param("le.tmx", _utf16(_tmx("EN-US", "FR-FR"), "utf-16-le"), "en-US", UNITS, id="tmx-utf16le"),
    pytest.param("be.tmx", _utf16(_tmx("en-us", "FR-fr"), "utf-16-be"), "en-US", UNITS, id="tmx-utf16be"),
    pytest.param("crlf.tmx", _tmx("EN-US", "FR-FR", eol="\r\n"), "en-US", UNITS, id="tmx-crlf"),
    pytest.param("lines.tmx", _tmx("EN-US", "FR-FR", MULTILINE, eol="\r\n").replace("line 1\n", "line 1\r\n"),
                 "en-US", MULTILINE, id="tmx-crlf-in-text"),
    pytest.param("upper.po", _po("FR_fr"), "", UNITS, id="po-upper"),
    pytest.param("crlf.po", _po("fr-FR", eol="\r\n"), "", UNITS, id="po-crlf"),
    pytest.param("blanks.po", _po("fr_FR", trailing=" \t"), "", UNITS, id="po-trailing-blanks"),
]


def _units(document, locale: str = "fr-FR") -> list[tuple[str, str | None]]:
    """(source, French target) of each unit, whatever road made the document."""
    pairs = document.data.items() if hasattr(document, "data") else document.items
    out = []
    for _, unit in pairs:
        assert set(unit.targets) <= {locale}, unit.targets
        target = unit.targets[locale].text if unit.targets else unit.target
        out.append((unit.source, target))
    return out


def _check_document(document, source_locale: str, units) -> None:
    assert _units(document) == units
    assert document.source_locale == source_locale
    assert document.target_locale in ("fr-FR", None)
    assert document.target_locale or not document.target_locales or document.target_locales == ("fr-FR",)


@pytest.fixture
def fixture_file(tmp_path):
    def make(name: str, content: str | bytes):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return path

    return make


def _whole_without_progress(path):
    suffix = path.suffix
    if suffix == ".tmx":
        return parse.tmx(str(path), progress=False)
    if suffix == ".po":
        return parse.po(str(path), progress=False)
    return parse.xliff(str(path), progress=False)


READ_ROADS = [
    pytest.param(lambda p: parse.file(str(p)), id="parse.file"),
    pytest.param(lambda p: stream.file(str(p)), id="stream.file"),
    pytest.param(lambda p: tesra.Tesra.parse(p).document, id="Tesra.parse"),
    pytest.param(_whole_without_progress, id="engine-whole"),
]


@pytest.mark.parametrize("read", READ_ROADS)
@pytest.mark.parametrize("name, content, source_locale, units", FILES)
def test_every_road_reads_the_same_units(fixture_file, read, name, content, source_locale, units):
    document = read(fixture_file(name, content))
    _check_document(document, source_locale, units)
    assert document.target_locale == "fr-FR" or document.target_locales in ((), ("fr-FR",))


@pytest.mark.parametrize("name, content, source_locale, units", FILES)
def test_the_asynchronous_road_reads_the_same_units(fixture_file, name, content, source_locale, units):
    import asyncio
    from types import SimpleNamespace

    from tesra.parse import async_

    async def collect(path):
        return [item async for item in async_.file(str(path))]

    items = asyncio.run(collect(fixture_file(name, content)))
    assert _units(SimpleNamespace(items=items)) == units


def _tool_check(path) -> None:
    """msgfmt -c for a catalogue, xmllint for XML; each where it is installed."""
    if path.suffix == ".po":
        tool = shutil.which("msgfmt")
        command = [tool, "-c", "-o", os.devnull, str(path)]
    else:
        tool = shutil.which("xmllint")
        command = [tool, "--noout", "--nonet", str(path)]
    if tool is not None:
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr


def tesra_output(src, out):
    tesra.Tesra.parse(src).output(out)


def stream_export(src, out):
    getattr(stream.file(str(src)).export, out.suffix[1:])(out)


def document_export(src, out):
    getattr(parse.file(str(src)).export, out.suffix[1:])(out)


CONVERSIONS = [tesra_output, stream_export, document_export]


@pytest.mark.parametrize("suffix", [".xliff", ".tmx", ".po"])
@pytest.mark.parametrize("convert", CONVERSIONS)
@pytest.mark.parametrize("name, content, source_locale, units", FILES)
def test_conversions_read_back_the_same_units(
    fixture_file, tmp_path, convert, suffix, name, content, source_locale, units
):
    source = fixture_file(name, content)
    out = tmp_path / f"out{suffix}"
    convert(source, out)
    _tool_check(out)
    back = parse.file(str(out))
    assert _units(back) == units
    # A TMX names its target language only in its units: every road finds it.
    assert back.target_locale == "fr-FR"


@pytest.mark.parametrize("convert", ["tmx_to_xliff", "tmx_to_tmx"])
@pytest.mark.parametrize("languages", [(None, None), ("en-us", "FR-FR"), ("EN", "fr")])
@pytest.mark.parametrize("name, content, source_locale, units", [f for f in FILES if f.id.startswith("tmx")])
def test_quick_tmx_conversions(fixture_file, tmp_path, convert, languages, name, content, source_locale, units):
    source = fixture_file(name, content)
    out = tmp_path / ("out.xlf" if convert == "tmx_to_xliff" else "out.tmx")
    stats = getattr(quick_parse, convert)(str(source), str(out), source_language=languages[0],
                                          target_language=languages[1])
    assert stats.units_written == len(units)
    _tool_check(out)
    # a requested language without a region is the language the output names
    assert _units(parse.file(str(out)), "fr" if languages[1] == "fr" else "fr-FR") == units


def test_utf16_without_byte_order_mark_is_refused_as_such(fixture_file):
    path = fixture_file("plain.tmx", _tmx("en", "fr").replace('encoding="UTF-8"', 'encoding="UTF-16"')
                        .encode("utf-16-le"))
    with pytest.raises(ValueError, match="UTF-16 XML without a byte-order mark is not supported"):
        parse.file(str(path))


@pytest.mark.parametrize("suffix", [".xliff", ".tmx", ".po"])
@pytest.mark.parametrize("document_locale, key", [("FR-FR", "fr-FR"), ("fr-FR", "fr_fr"), ("fr-fr", "FR-FR")])
@pytest.mark.parametrize("road", ["write", "engine"])
def test_writers_find_a_target_spelled_otherwise(tmp_path, suffix, document_locale, key, road):
    document = BaseStructure(
        "en", document_locale, {"u": Data(source="Hello", targets={key: TargetData(text="Bonjour")})},
        (document_locale,),
    )
    out = tmp_path / f"out{suffix}"
    if road == "write":
        getattr(write, suffix[1:])(document, out)
    else:
        getattr(document.export, suffix[1:])(out)
    assert "Bonjour" in out.read_text(encoding="utf-8")
    _tool_check(out)


def test_a_document_without_source_language_writes_und(fixture_file, tmp_path):
    document = parse.file(str(fixture_file("in.po", _po("de"))))
    for suffix, marker in ((".xliff", 'source-language="und"'), (".tmx", 'xml:lang="und"')):
        out = tmp_path / f"out{suffix}"
        tesra.Tesra(document).output(out)
        assert marker in out.read_text(encoding="utf-8")
        back = parse.file(str(out))
        assert back.source_locale == "und" and _units(back, "de") == UNITS


# --- what tesra writes, read by translate-toolkit --------------------------------------

TRICKY = [
    ("lead", " leading", " en tête"),
    ("trail", "trailing ", "en fin "),
    ("runs", "two  spaces   three", "deux  espaces   trois"),
    ("tab", "a\tb", "a\tb"),
    ("lines", "one\ntwo", "un\ndeux"),
    ("markup", "<b> & </b>", "<b> & </b>"),
    ("blank", "   ", "   "),
]

TOOLKIT_READER = r"""
import json, sys
from translate.storage import factory
store = factory.getobject(sys.argv[1])
print(json.dumps([[str(u.source), str(u.target)] for u in store.units if not u.isheader()]))
"""


def _toolkit_units(path) -> list[list[str]]:
    python = "/usr/bin/python3"
    if not os.path.exists(python):
        pytest.skip("Debian's python3 is not installed")
    probe = subprocess.run([python, "-c", "import translate"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("translate-toolkit (python3-translate) is not installed")
    result = subprocess.run([python, "-c", TOOLKIT_READER, str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def _tricky_document(streamed: bool):
    header = {"source_locale": "en-US", "target_locale": "fr-FR", "target_locales": ("fr-FR",)}
    units = {key: Data(source=s, targets={"fr-FR": TargetData(text=t)}) for key, s, t in TRICKY}
    if streamed:
        from tesra.data.structure import StreamingStructure

        return StreamingStructure(items=iter(units.items()), **header)
    return BaseStructure(data=units, **header)


WRITERS = [
    pytest.param(lambda path: write.xliff(_tricky_document(False), path), ".xlf", id="write.xliff"),
    pytest.param(lambda path: write.tmx(_tricky_document(False), path), ".tmx", id="write.tmx"),
    pytest.param(lambda path: _tricky_document(False).export.xliff(path), ".xlf", id="engine-xliff"),
    pytest.param(lambda path: _tricky_document(False).export.tmx(path), ".tmx", id="engine-tmx"),
    pytest.param(lambda path: _tricky_document(True).export.xliff(path), ".xlf", id="engine-stream-xliff"),
    pytest.param(lambda path: _tricky_document(True).export.tmx(path), ".tmx", id="engine-stream-tmx"),
]


@pytest.mark.parametrize("writer, suffix", WRITERS)
def test_translate_toolkit_reads_what_tesra_writes(tmp_path, writer, suffix):
    path = tmp_path / f"out{suffix}"
    writer(path)
    expected = [[s, t] for _, s, t in TRICKY]
    assert _toolkit_units(path) == expected
    # ... and tesra itself reads the same file back unchanged
    assert [list(pair) for pair in _units(parse.file(str(path)))] == expected


def test_translate_toolkit_reads_the_engine_conversions(fixture_file, tmp_path):
    tmx = fixture_file("in.tmx", _tmx("EN-US", "FR-FR"))
    for convert, suffix in (("tmx_to_xliff", ".xlf"), ("tmx_to_tmx", ".tmx")):
        out = tmp_path / f"quick{suffix}"
        getattr(quick_parse, convert)(str(tmx), str(out))
        assert _toolkit_units(out) == [list(pair) for pair in UNITS], convert


# What the XLIFF writers keep of a unit: codes with their native content,
# the attributes that decide what a translator does, a segment's own id.
KEPT_XLIFF = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>'
    '<trans-unit id="1" resname="k" translate="no" approved="yes"><source>a <bpt id="1" ctype="bold">&lt;b&gt;'
    '</bpt>b<ept id="1">&lt;/b&gt;</ept> <ph id="2">&lt;br/&gt;</ph></source><target>A <bpt id="1">&lt;b&gt;'
    '</bpt>B<ept id="1">&lt;/b&gt;</ept> <ph id="2">&lt;br/&gt;</ph></target></trans-unit></body></file></xliff>\n'
)


def test_translate_toolkit_reads_the_codes_and_attributes_kept(fixture_file, tmp_path):
    document = parse.xliff(str(fixture_file("in.xlf", KEPT_XLIFF)))
    write.xliff(document, str(tmp_path / "out.xlf"))
    assert _toolkit_units(tmp_path / "out.xlf") == [["a <b>b</b> <br/>", "A <b>B</b> <br/>"]]


# What the XLIFF writers carry back of what the reader takes: a code's kind,
# a translator's note, the PO contexts of any file and a plural group's id.
CARRIED_XLIFF = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="a" source-language="en" target-language="de" datatype="c"><body>'
    '<trans-unit id="1"><source>a <g id="1" ctype="bold">b</g> <x id="2" ctype="image"/></source>'
    '<target>A <g id="1" ctype="bold">B</g> <x id="2" ctype="image"/></target><note from="po-translator">mine</note>'
    '<note from="developer">theirs</note><context-group name="po"><context context-type="x-po-flags">fuzzy, c-format'
    '</context><context context-type="x-po-previous">msgid "a"</context><context context-type="x-po-previous">'
    'msgctxt "b"</context></context-group></trans-unit>'
    '<group id="g1" restype="x-gettext-plurals"><trans-unit id="file[0]"><source>file</source><target>Datei</target>'
    '</trans-unit><trans-unit id="file[1]"><source>files</source><target>Dateien</target></trans-unit></group>'
    '</body></file></xliff>\n'
)
XLIFF_ROADS = {
    "engine": lambda src, out: write.xliff(parse.file(str(src)), str(out)),
    "host": lambda src, out: write.xliff(parse.file(str(src)), str(out), group_by_resource=True),
    "stream": lambda src, out: write.xliff(stream.file(str(src)), str(out)),
}


def _carried(document):
    def kinds(tag_map):  # of the codes that open or stand alone: an ``ex`` has no kind
        return sorted(str(tie.attributes.get("ctype")) for tie in tag_map.values()
                      if not tie.type.value.endswith(".close"))

    return [(unit.source, unit.target, kinds(unit.tags.source_tag_map) if unit.tags else None,
             kinds(unit.tags.target_tag_map) if unit.tags else None,
             [(c.context, c.extensions.get("po_comment_kind")) for c in unit.comments],
             {key: unit.extensions.get(key) for key in ("flags", "po_previous", "po_entry_index", "gettext_index")},
             unit.plural)
            for unit in document.data.values()]


@pytest.mark.parametrize("road", XLIFF_ROADS.values(), ids=XLIFF_ROADS.keys())
def test_xliff_written_back_carries_what_its_reader_takes(fixture_file, tmp_path, road):
    source = fixture_file("in.xlf", CARRIED_XLIFF)
    out = tmp_path / "out.xlf"
    road(source, out)
    _tool_check(out)
    before, after = parse.file(str(source)), parse.file(str(out))
    assert _carried(after) == _carried(before)
    assert _carried(after)[0][2] == ["bold", "image"]
    assert _toolkit_units(out) == [["a b ", "A B "], ["file", "Datei"], ["files", "Dateien"]]
