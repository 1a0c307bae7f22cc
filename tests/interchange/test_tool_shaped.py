"""The engine's TMX and XLIFF conversions write the very bytes the host
writes from a stream of the same file, on files shaped as translation tools
write them (inline codes, properties, notes, context groups, unit
attributes) and on small files that hold each such thing alone."""

from __future__ import annotations

import importlib

import pytest

import tesra
import tesra.exporters
import tesra.write
from tesra import _tesra_native as native
from tesra._routes.tmx import convert_tmx_on_host
from tesra.parsers.interchange import NativeInterchangeItems

UNITS = 40


def host_conversion(source: str, target: str, input_format: str, output: str, target_language: str | None) -> None:
    """The host's road: the file streamed into the host writer of ``output``."""
    if input_format == "tmx":
        convert_tmx_on_host(source, target, output, None, target_language, 0.0)
    else:
        assert target_language is None  # an XLIFF stream takes no language
        getattr(tesra.exporters, f"export_{output}")(tesra.stream.xliff(source), target)


def both_roads(tmp_path, source, input_format, output, target_language=None):
    """The engine's output and the host's, as bytes; None for the engine's
    when it declines."""
    engine, host = tmp_path / f"engine.{output}", tmp_path / f"host.{output}"
    count = native.convert_interchange(str(source), str(engine), input_format, output, None, target_language)
    host_conversion(str(source), str(host), input_format, output, target_language)
    return (engine.read_bytes() if count is not None else None), host.read_bytes(), count


DIRECTIONS = [("tmx", "xliff", None), ("tmx", "xliff", "de-DE"), ("tmx", "xliff", "de"), ("tmx", "tmx", None),
              ("tmx", "tmx", "de-DE"), ("xliff", "xliff", None), ("xliff", "tmx", None)]


@pytest.mark.parametrize("input_format, output, target_language", DIRECTIONS)
def test_tool_shaped_files_convert_to_the_host_bytes(write, tool_shaped, tmp_path, xmllint, input_format, output,
                                                     target_language):
    make = tool_shaped.tmx_text if input_format == "tmx" else tool_shaped.xliff_text
    source = write(f"tool.{input_format}", make(UNITS))
    engine, host, count = both_roads(tmp_path, source, input_format, output, target_language)
    assert count == UNITS
    assert engine == host
    xmllint(tmp_path / f"engine.{output}")


# Longer than the units the engine reads ahead of its writing.
LONG = 3_000


@pytest.mark.parametrize("input_format, output", [("tmx", "xliff"), ("tmx", "tmx"), ("xliff", "xliff"),
                                                  ("xliff", "tmx")])
def test_long_files_convert_to_the_host_bytes_in_order(write, tool_shaped, tmp_path, input_format, output):
    make = tool_shaped.tmx_text if input_format == "tmx" else tool_shaped.xliff_text
    engine, host, count = both_roads(tmp_path, write(f"long.{input_format}", make(LONG)), input_format, output)
    assert count == LONG
    assert engine == host


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_a_fault_or_a_decline_deep_in_a_long_file_leaves_no_output(write, tool_shaped, tmp_path, output):
    body = tool_shaped.xliff_text(LONG)
    broken = write("broken.xlf", body.replace("</body></file></xliff>", "<trans-unit id='x'><source>a</trans-unit>"))
    target = tmp_path / f"out.{output}"
    with pytest.raises(ValueError, match="does not match start tag"):
        native.convert_interchange(str(broken), str(target), "xliff", output)
    assert not target.exists()
    # A second file of another target language: its units would be merged.
    second = body.replace("</file></xliff>", '</file><file original="b" source-language="en-US"'
                          ' target-language="fr-FR" datatype="plaintext"><body><trans-unit id="t0"><source>a'
                          "</source><target>b</target></trans-unit></body></file></xliff>")
    assert native.convert_interchange(str(write("two.xlf", second)), str(target), "xliff", output) is None
    assert not target.exists()


TMX_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="{src}" creationtool="T"'
            ' creationtoolversion="2" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x"'
            ' creationdate="20200101T000000Z">{props}</header><body>\n')
XLIFF_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
              'xmlns="urn:oasis:names:tc:xliff:document:1.2">')


def tmx(body: str, src: str = "en", props: str = "") -> str:
    return TMX_HEAD.format(src=src, props=props) + body + "</body></tmx>\n"


def xliff(body: str, file_attributes: str = 'source-language="en" target-language="fr"') -> str:
    return f'{XLIFF_HEAD}<file original="a.c" datatype="c" {file_attributes}><body>{body}</body></file></xliff>\n'


# Each file holds one thing the engine once left to the host.
SMALL = {
    "tmx-codes-and-containers.tmx": tmx(
        '<tu tuid="r1"><tuv xml:lang="en"><seg>A <bpt i="1" x="1" type="bold">&lt;b&gt;</bpt>bold'
        '<ept i="1">&lt;/b&gt;</ept> <it pos="begin" x="3">&lt;i&gt;</it>x <ph x="4" type="image">&lt;img/&gt;</ph>'
        ' <hi x="5" type="u">under<sub>sub</sub></hi> <ut>u</ut></seg></tuv><tuv xml:lang="de"><seg>B <bpt i="1">'
        '&lt;b&gt;</bpt>fett<ept i="1">&lt;/b&gt;</ept> <ph/> <hi>leer</hi><hi/></seg></tuv></tu>'),
    "tmx-metadata-and-origin.tmx": tmx(
        '<tu tuid="r1" creationdate="20240101T000000Z" creationid="ann" changedate="20240301T120000Z"'
        ' changeid="bob" usagecount="7" lastusagedate="20240401T000000Z"><prop type="x-Project">proj</prop>'
        '<prop type="x-System">sys</prop><prop type="x-status">approved</prop><prop type="x-context">ctx</prop>'
        '<prop type="x-previous-id">r0</prop><prop type="x-next-source-text">next</prop>'
        '<prop type="Custom Type">c&amp;v</prop><prop type="x-note">prop note</prop><note>  spaced  </note>'
        '<tuv xml:lang="en"><seg>one</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv></tu>'
        '<tu tuid="r2" usagecount="abc"><prop type="x-status">draft</prop><tuv xml:lang="en"><seg>a\r\nb\t"q"'
        " 'a' &gt;</seg></tuv><tuv xml:lang=\"de\"><seg></seg></tuv></tu>"),
    "tmx-ids-and-languages.tmx": tmx(
        '<tu tuid="a"><tuv xml:lang="en"><seg>1</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv>'
        '<tuv xml:lang="de"><seg>EINS</seg></tuv></tu><tu tuid="a"><tuv xml:lang="en"><seg>2</seg></tuv></tu>'
        '<tu><tuv xml:lang="en"><seg>3</seg></tuv></tu><tu tuid="a#2"><tuv xml:lang="en"><seg>4</seg></tuv></tu>'
        '<tu tuid="auto_0"><tuv xml:lang="en"><seg>5</seg></tuv><tuv xml:lang="de"><seg>f</seg></tuv></tu>'),
    "tmx-header-properties.tmx": tmx(
        '<tu tuid="a"><tuv xml:lang="en"><seg>1</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv></tu>',
        props='<prop type="z-last">Z</prop><prop type="a-first">A &amp; B</prop><note>header note</note>'),
    "tmx-source-named-by-units.tmx": tmx(
        '<tu tuid="a"><tuv xml:lang="en-GB"><seg>1</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv></tu>'
        '<tu tuid="b"><tuv xml:lang="de"><seg>zwei</seg></tuv><tuv xml:lang="en-GB"><seg>2</seg></tuv></tu>',
        src="*all*"),
    "tmx-without-srclang.tmx": tmx(
        '<tu tuid="a"><tuv xml:lang="en"><seg>1</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv></tu>'
        '<tu tuid="b"><tuv xml:lang="en"><seg>2</seg><prop type="x">p</prop></tuv></tu>').replace(' srclang="en"', ""),
    "tmx-no-language-anywhere.tmx": tmx(
        '<tu tuid="a"><tuv><seg>1</seg></tuv></tu><tu tuid="b"><tuv><seg>2</seg></tuv></tu>').replace(
        ' srclang="en"', ""),
    "xliff-codes-notes-contexts.xlf": xliff(
        '<trans-unit id="1" resname="r"><source>Hi <g id="1" ctype="bold">there</g> <x id="2"/> <bx id="3"/>b'
        '<ex id="3"/> <bpt id="4">&lt;b&gt;</bpt>B<ept id="4">&lt;/b&gt;</ept> <ph id="5">{0}</ph>'
        ' <it id="6" pos="open">&lt;i&gt;</it> <mrk mtype="term">t</mrk></source><target'
        ' state="needs-review-translation">Salut <g id="1">la</g> <x id="2"/></target><note from="developer">'
        ' dev note </note><note from="po-translator">tr</note><context-group purpose="location"><context'
        ' context-type="sourcefile">a.c</context></context-group><context-group name="po"><context'
        ' context-type="x-po-flags">fuzzy, c-format</context></context-group></trans-unit>'
        '<trans-unit id="2" xml:space="default"><source>two</source></trans-unit>'
        '<trans-unit id="1"><source>same id</source><target state="final">x</target></trans-unit>'
        '<trans-unit id="3"><source>x</source><target/></trans-unit>'
        '<group id="g"><trans-unit id="4"><source>grouped</source><target state="signed-off">g</target>'
        '</trans-unit></group><trans-unit id="5"><source>notes</source><target>n</target><note'
        ' from="po-translator"> a &amp; b </note><note/><context-group><context context-type="x-po-flags">fuzzy'
        '</context><context context-type="x-po-previous">p</context><context context-type="linenumber">3</context>'
        '</context-group></trans-unit>'),
    "xliff-without-target-language.xlf": xliff(
        '<trans-unit id="1"><source>one</source><target>eins</target></trans-unit>'
        '<trans-unit id="2"><source>two</source><note>n</note></trans-unit>', 'source-language="en"'),
    "xliff2-codes-and-notes.xlf": (
        '<?xml version="1.0" encoding="UTF-8"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0"'
        ' version="2.0" srcLang="en" trgLang="de"><file id="f1"><unit id="u1"><notes><note>unit note</note>'
        '</notes><segment state="translated"><source>Press <pc id="1">Save</pc> now <ph id="2"/></source>'
        '<target>Drück <pc id="1">S</pc> jetzt <ph id="2"/></target></segment></unit><unit id="u2"><segment>'
        '<source>a <sc id="5"/>b<ec startRef="5"/></source></segment></unit></file></xliff>'),
}


def small_cases():
    for name in SMALL:
        input_format = "tmx" if name.endswith(".tmx") else "xliff"
        for direction in DIRECTIONS:
            if direction[0] == input_format and direction[2] in (None, "de"):
                yield pytest.param(name, *direction, id=f"{name}-{direction[1]}-{direction[2]}")


@pytest.mark.parametrize("name, input_format, output, target_language", list(small_cases()))
def test_what_the_engine_once_declined_converts_to_the_host_bytes(write, tmp_path, name, input_format, output,
                                                                   target_language):
    engine, host, count = both_roads(tmp_path, write(name, SMALL[name]), input_format, output, target_language)
    assert count is not None
    assert engine == host


@pytest.mark.parametrize(
    "name, source_language",
    [("tmx-without-srclang.tmx", b"en"), ("tmx-source-named-by-units.tmx", b"en-GB"),
     ("tmx-no-language-anywhere.tmx", b"und")],
)
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_a_header_without_a_source_takes_the_language_the_units_name(write, tmp_path, name, source_language,
                                                                      output):
    """On every road: the engine's conversion, the host's, a stream of the
    file written by the public writers, and the header of every read."""
    source = write(name, SMALL[name])
    engine, host, count = both_roads(tmp_path, source, "tmx", output)
    assert count is not None
    assert engine == host
    named = b'srclang="%s"' if output == "tmx" else b'source-language="%s"'
    assert named % source_language in engine
    assert (b'xml:lang="und"' in engine) == (output == "tmx" and source_language == b"und")
    stream = tesra.stream.tmx(str(source))
    assert stream.source_locale == ("" if source_language == b"und" else source_language.decode())
    for document in (tesra.parse.tmx(str(source)), tesra.parse.tmx_parallel(str(source)),
                     tesra.stream.tmx_parallel(str(source))):
        assert document.source_locale == stream.source_locale
    streamed = tmp_path / f"streamed.{output}"
    getattr(tesra.exporters, f"export_{output}")(stream, str(streamed))
    assert streamed.read_bytes() == engine


@pytest.mark.parametrize(
    "name, text, input_format, output",
    [
        ("several target languages", tmx(
            '<tu tuid="a"><tuv xml:lang="en"><seg>1</seg></tuv><tuv xml:lang="de"><seg>eins</seg></tuv>'
            '<tuv xml:lang="fr"><seg>un</seg></tuv></tu>'), "tmx", "xliff"),
        ("PO data read across units", tmx(
            '<tu tuid="a"><prop type="x-po-msgctxt">m</prop><tuv xml:lang="en"><seg>1</seg></tuv></tu>'), "tmx", "tmx"),
        ("gettext plural group", xliff(
            '<group restype="x-gettext-plurals" id="p"><trans-unit id="p[0]"><source>one</source><target>j</target>'
            '</trans-unit><trans-unit id="p[1]"><source>many</source><target>m</target></trans-unit></group>'),
         "xliff", "tmx"),
    ],
)
def test_what_the_host_writes_otherwise_is_still_declined(write, tmp_path, name, text, input_format, output):
    """A file whose output is split by language, or whose units the host
    reads across units, goes to the host, and nothing is left behind."""
    source = write(f"in.{input_format}", text)
    assert native.convert_interchange(str(source), str(tmp_path / "out"), input_format, output) is None
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("input_format, output", [("xliff", "tmx"), ("xliff", "xliff"), ("tmx", "xliff"),
                                                  ("tmx", "tmx")])
def test_public_writers_of_a_stream_take_the_engine(write, tool_shaped, tmp_path, monkeypatch, input_format,
                                                    output):
    make = tool_shaped.tmx_text if input_format == "tmx" else tool_shaped.xliff_text
    source = str(write(f"tool.{input_format}", make(UNITS)))
    host = tmp_path / f"host.{output}"
    with monkeypatch.context() as declined:
        declined.setattr(NativeInterchangeItems, "export", lambda *args, **kwargs: None)
        getattr(tesra.exporters, f"export_{output}")(tesra.stream.file(source), str(host))

    def refuse(*args, **kwargs):
        raise AssertionError("the unit writer was called")

    monkeypatch.setattr(importlib.import_module(f"tesra.exporters.{output}"), "engine_export", refuse)
    engine, proxied = tmp_path / f"engine.{output}", tmp_path / f"proxied.{output}"
    getattr(tesra.write, output)(tesra.stream.file(source), str(engine))
    getattr(tesra.stream.file(source).export, output)(str(proxied))
    assert engine.read_bytes() == proxied.read_bytes() == host.read_bytes()


def test_public_xliff_writer_falls_back_on_a_stream_being_read(write, tool_shaped, tmp_path):
    document = tesra.stream.file(str(write("tool.tmx", tool_shaped.tmx_text(UNITS))))
    next(iter(document.items))
    out = tmp_path / "rest.xlf"
    tesra.write.xliff(document, str(out))
    assert out.read_text(encoding="utf-8").count("<trans-unit ") == UNITS - 1
