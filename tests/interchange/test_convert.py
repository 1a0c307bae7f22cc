"""convert_interchange between TMX and XLIFF: conversion, the validated byte
copy, declines and argument errors."""

import os

import pytest

from tesra import _tesra_native as native

PLAIN_TMX = (
    "<?xml version='1.0'?><tmx version='1.4'><header srclang='en-US' tgtlang='de' creationtool='T'/><body>"
    "<tu tuid='a'><tuv xml:lang='en-US'><seg>One &amp; &lt;two&gt;</seg></tuv><tuv xml:lang='de'><seg>Eins</seg></tuv></tu>"
    "<tu tuid='a'><tuv xml:lang='en-US'><seg>Again</seg></tuv></tu>"
    "<tu><tuv xml:lang='en-US'><seg>Three</seg></tuv><tuv xml:lang='de'><seg></seg></tuv></tu>"
    "</body></tmx>"
)


@pytest.fixture
def plain_tmx(write):
    return write("plain.tmx", PLAIN_TMX)


def test_tmx_to_xliff_is_valid_and_reads_back(plain_tmx, tmp_path, xmllint):
    target = tmp_path / "out.xlf"
    assert native.convert_interchange(str(plain_tmx), str(target), "tmx", "xliff") == 3
    xmllint(target)
    text = target.read_text()
    assert text.endswith("</xliff>\n")
    assert 'datatype="plaintext"' in text and 'target-language="de"' in text
    # Ids are present and unique even where the file repeats or lacks a tuid.
    assert '<trans-unit id="a" xml:space="preserve">' in text and '<trans-unit id="a#2" xml:space="preserve">' in text
    assert '<trans-unit id="auto_0" xml:space="preserve">' in text
    doc = native.materialize_interchange(str(target), "xliff")
    assert [u.source for u in doc.data.values()] == ["One & <two>", "Again", "Three"]
    assert doc.data["a"].target == "Eins"


def test_tmx_to_tmx_conversion_keeps_header_and_is_well_formed(plain_tmx, tmp_path, xmllint):
    target = tmp_path / "out.tmx"
    assert native.convert_interchange(str(plain_tmx), str(target), "tmx", "tmx", mode="text") == 3
    xmllint(target)
    text = target.read_text()
    assert 'creationtool="T"' in text
    assert "<seg></seg>" not in text  # empty TMX targets are skipped


def test_xliff_to_tmx(xliff_file, tmp_path, xmllint):
    target = tmp_path / "out.tmx"
    assert native.convert_interchange(str(xliff_file), str(target), "xliff", "tmx") == 2
    xmllint(target)
    # An empty XLIFF target is a translation, if empty.
    assert '<tuv xml:lang="fr">\n        <seg></seg>' in target.read_text()


def test_copy_if_same(plain_tmx, tmp_path):
    target = tmp_path / "copy.tmx"
    assert native.convert_interchange(str(plain_tmx), str(target), "tmx", "tmx", copy_if_same=True) == 3
    assert target.read_bytes() == plain_tmx.read_bytes()
    # Matching languages after normalisation still copy; others convert.
    assert native.convert_interchange(str(plain_tmx), str(target), "tmx", "tmx", "en_us", "DE", copy_if_same=True) == 3
    assert target.read_bytes() == plain_tmx.read_bytes()
    assert native.convert_interchange(str(plain_tmx), str(target), "tmx", "tmx", "en_us", "fr", copy_if_same=True) == 3
    assert target.read_bytes() != plain_tmx.read_bytes()


def test_copy_validates_strictly(write, tmp_path):
    source = write("c.tmx", "<!--\x01--><tmx><header srclang='en'/><body/></tmx>")
    target = tmp_path / "never.tmx"
    with pytest.raises(ValueError, match="XML comment contains character U\\+0001"):
        native.convert_interchange(str(source), str(target), "tmx", "tmx", copy_if_same=True)
    assert not target.exists()


@pytest.mark.parametrize(
    "doc, args",
    [
        ("<tmx><header srclang='en'/><body><tu><tuv xml:lang='en'><seg>a</seg></tuv><tuv xml:lang='de'><seg>b</seg>"
         "</tuv><tuv xml:lang='fr'><seg>c</seg></tuv></tu></body></tmx>", ("tmx", "xliff")),
        ("<xliff version='1.2'><file source-language='en' target-language='de'><body/></file><file"
         " source-language='en' target-language='fr'><body><trans-unit id='a'><source>a</source></trans-unit></body>"
         "</file></xliff>", ("xliff", "tmx")),
    ],
    ids=["several-targets-to-xliff", "several-targets-from-xliff"],
)
def test_declines(write, tmp_path, doc, args):
    source = write("d.src", doc)
    assert native.convert_interchange(str(source), str(tmp_path / "d.out"), *args) is None
    assert not (tmp_path / "d.out").exists()


def test_po_to_po_and_format_errors(tmp_path):
    target = tmp_path / "t.po"
    assert native.convert_interchange("missing", str(target), "po", "po", mode="nonsense") is None
    assert not target.exists()
    with pytest.raises(ValueError, match='got "PO"'):
        native.convert_interchange("s", "t", "PO", "tmx")
    with pytest.raises(ValueError, match='got "json"'):
        native.convert_interchange("s", "t", "po", "json")
    with pytest.raises(ValueError, match="^mode must be"):
        native.convert_interchange("s", "t", "tmx", "xliff", mode="x")
    with pytest.raises(TypeError, match="copy_if_same"):
        native.convert_interchange("s", "t", "tmx", "xliff", copy_if_same=1)


def test_missing_source_never_creates_target(tmp_path):
    target = tmp_path / "t.xlf"
    with pytest.raises(FileNotFoundError):
        native.convert_interchange(str(tmp_path / "none.tmx"), str(target), "tmx", "xliff", "en", "de")
    assert not target.exists()


NO_TGTLANG = (
    '<tmx version="1.4"><header srclang="en" creationtool="t" creationtoolversion="1" datatype="plaintext"'
    ' segtype="sentence" adminlang="en" o-tmf="x"/><body>'
    '<tu tuid="0"><tuv xml:lang="en"><seg>alone</seg></tuv></tu>'
    '<tu tuid="1"><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="FR-fr"><seg>b</seg></tuv></tu>'
    "</body></tmx>"
)


@pytest.mark.parametrize("road", ["stream", "parse", "native"])
def test_po_from_a_tmx_without_tgtlang_names_the_language_of_its_targets(write, tmp_path, road):
    import tesra

    source = str(write("in.tmx", NO_TGTLANG))
    out = tmp_path / "out.po"
    if road == "native":
        native.convert_interchange(source, str(out), "tmx", "po")
    else:
        getattr(tesra, road).file(source).export.po(str(out))
    assert '"Language: fr-FR\\n"' in out.read_text(encoding="utf-8")
