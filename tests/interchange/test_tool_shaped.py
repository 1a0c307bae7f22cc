"""Files shaped as translation tools write them (inline codes, properties,
notes, context groups) go through the engine, and the engine's road gives
what the host's road gives."""

from __future__ import annotations

import pytest

import tesra
import tesra.exporters
import tesra.write
from tesra import _tesra_native as native
from tesra._routes.tmx import convert_tmx_on_host

UNITS = 40


@pytest.fixture
def tool_tmx(write, tool_shaped):
    return write("tool.tmx", tool_shaped.tmx_text(UNITS))


@pytest.fixture
def tool_xliff(write, tool_shaped):
    return write("tool.xlf", tool_shaped.xliff_text(UNITS))


def test_tmx_with_inline_codes_converts_to_xliff_natively(tool_tmx, tmp_path, xmllint, same_xml):
    engine, host = tmp_path / "engine.xlf", tmp_path / "host.xlf"
    assert native.convert_interchange(str(tool_tmx), str(engine), "tmx", "xliff") == UNITS
    xmllint(engine)
    convert_tmx_on_host(str(tool_tmx), str(host), "xliff", None, None, 0.0)
    same_xml(engine, host)
    text = engine.read_text(encoding="utf-8")
    assert '<source>Press <bx id="c0" rid="p0"/>Save<ex id="c1" rid="p0"/> on panel 7 <x id="c2"/></source>' in text
    assert "<note>checked 5</note>" in text


def test_tmx_with_inline_codes_and_a_requested_target(tool_tmx, tmp_path, same_xml):
    engine, host = tmp_path / "engine.xlf", tmp_path / "host.xlf"
    assert native.convert_interchange(str(tool_tmx), str(engine), "tmx", "xliff", "en-US", "de-DE") == UNITS
    convert_tmx_on_host(str(tool_tmx), str(host), "xliff", "en-US", "de-DE", 0.0)
    same_xml(engine, host)


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_tool_shaped_xliff_converts_natively_as_the_host_writes_it(tool_xliff, tmp_path, same_xml, xmllint,
                                                                   output):
    engine, host = tmp_path / f"engine.{output}", tmp_path / f"host.{output}"
    assert native.convert_interchange(str(tool_xliff), str(engine), "xliff", output) == UNITS
    xmllint(engine)
    getattr(tesra.exporters, f"export_{output}")(tesra.stream.xliff(str(tool_xliff)), str(host))
    same_xml(engine, host)


def test_public_tmx_writer_of_an_xliff_stream_takes_the_engine(tool_xliff, tmp_path, monkeypatch, same_xml):
    host = tmp_path / "host.tmx"
    tesra.exporters.export_tmx(tesra.stream.file(str(tool_xliff)), str(host))

    def refuse(*args, **kwargs):
        raise AssertionError("the host writer was called")

    monkeypatch.setattr(tesra.exporters, "export_tmx", refuse)
    engine = tmp_path / "engine.tmx"
    tesra.write.tmx(tesra.stream.file(str(tool_xliff)), str(engine))
    same_xml(engine, host)
    text = engine.read_text(encoding="utf-8")
    assert "<note>checked 3</note>" in text and "context" not in text
    assert ('<seg>Press <bpt i="0" type="custom.open">&lt;tesra id=&quot;p0&quot;&gt;</bpt>Save'
            '<ept i="0">&lt;/tesra&gt;</ept> on panel 7 <ph x="2" type="custom.standalone">'
            '&lt;tesra id=&quot;c2&quot;/&gt;</ph></seg>') in text


def test_public_xliff_writer_of_a_tmx_stream_takes_the_engine(tool_tmx, tmp_path, monkeypatch, same_xml):
    def refuse(*args, **kwargs):
        raise AssertionError("the host writer was called")

    monkeypatch.setattr(tesra.exporters, "export_xliff", refuse)
    engine, host = tmp_path / "engine.xlf", tmp_path / "host.xlf"
    tesra.write.xliff(tesra.stream.file(str(tool_tmx)), str(engine))
    convert_tmx_on_host(str(tool_tmx), str(host), "xliff", None, None, 0.0)
    same_xml(engine, host)


def test_public_xliff_writer_falls_back_on_a_stream_being_read(tool_tmx, tmp_path):
    document = tesra.stream.file(str(tool_tmx))
    next(iter(document.items))
    out = tmp_path / "rest.xlf"
    tesra.write.xliff(document, str(out))
    assert out.read_text(encoding="utf-8").count("<trans-unit ") == UNITS - 1


XLIFF2 = (
    '<?xml version="1.0" encoding="UTF-8"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0"'
    ' srcLang="en" trgLang="de"><file id="f1"><unit id="u1"><notes><note>unit note</note></notes>'
    '<segment state="translated"><source>Press <pc id="1">Save</pc> now <ph id="2"/></source>'
    '<target>Drück <pc id="1">S</pc> jetzt <ph id="2"/></target></segment></unit>'
    '<unit id="u2"><segment><source>a <sc id="5"/>b<ec startRef="5"/></source></segment></unit></file></xliff>'
)


def test_xliff2_codes_and_notes_convert_to_xliff12_natively_but_not_to_tmx(write, tmp_path, same_xml):
    source = str(write("v2.xlf", XLIFF2))
    engine, host = tmp_path / "engine.xlf", tmp_path / "host.xlf"
    assert native.convert_interchange(source, str(engine), "xliff", "xliff") == 2
    tesra.exporters.export_xliff(tesra.stream.file(source), str(host))
    same_xml(engine, host)
    # Its codes are left to the host's TMX writer (a ph keeps attributes of its own there).
    assert native.convert_interchange(source, str(tmp_path / "v2.tmx"), "xliff", "tmx") is None
