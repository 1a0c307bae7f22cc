"""The streaming XML record rewrite: fidelity outside records, limits, failures."""

from __future__ import annotations

import subprocess
import threading

import pytest

from tesra.exporters.regen import xml_rewrite
from tesra.exporters.regen.xml_rewrite import stream_xml_rewrite
from tesra.io.atomic import AsyncExportCancelled

ORIGINAL = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    "<!-- before -->\n"
    '<root xmlns="urn:a" xmlns:p="urn:p" p:x="1">\n'
    "  <head  a='1'>text &amp; more<p:child xml:lang=\"de\"/>tail</head>\n"
    "  <body>\n"
    '    <rec id="1"><p:rec>inner</p:rec><!-- c --></rec>\n'
    '    <p:rec id="2">two</p:rec>\n'
    "  </body>\n"
    "</root>\n"
    "<!-- after --><?pi data?>\n"
)


def rewrite(tmp_path, text, record, callback=lambda element: None, encoding="utf-8", **options):
    source = tmp_path / "in.xml"
    source.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    output = tmp_path / "out.xml"
    stream_xml_rewrite(source, output, record_name=record, rewrite_record=callback, **options)
    return output


def test_outside_records_is_carried_over(tmp_path):
    seen = []

    def callback(element):
        seen.append(element.get("id"))
        element.set("done", "yes")

    output = rewrite(tmp_path, ORIGINAL, "rec", callback)
    text = output.read_text("utf-8")
    assert seen == ["1", "2"]  # a record inside a record belongs to the outer one
    assert text.startswith('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<!-- before -->\n')
    assert "<head a=\"1\">text &amp; more<p:child xml:lang=\"de\"></p:child>tail</head>" in text
    assert '<rec id="1" done="yes"><p:rec>inner</p:rec><!-- c --></rec>\n    <p:rec id="2" done="yes">' in text
    assert text.endswith("</root>\n<!-- after -->\n<?pi data?>\n")
    assert text.count("xmlns=") == 1 and text.count("xmlns:p=") == 1
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


@pytest.mark.parametrize("encoding,bom", [
    ("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff"), ("utf-8", b"\xef\xbb\xbf"),
])
def test_encoding_bom_and_crlf_are_kept(tmp_path, encoding, bom):
    text = ORIGINAL.replace('encoding="UTF-8"', 'encoding="UTF-16"' if "16" in encoding else 'encoding="UTF-8"')
    text = text.replace("\n", "\r\n")

    def callback(element):
        element.text = "línea\nñ"

    output = rewrite(tmp_path, bom + text.encode(encoding), "rec", callback)
    data = output.read_bytes()
    assert data.startswith(bom)
    decoded = data[len(bom):].decode(encoding)
    assert decoded.startswith(text.split("\r\n", 1)[0] + "\r\n")
    assert "\n" not in decoded.replace("\r\n", "")
    assert "línea\r\nñ" in decoded
    subprocess.run(["xmllint", "--noout", str(output)], check=True)


def test_legacy_encoding_gets_character_references(tmp_path):
    text = '<?xml version="1.0" encoding="ISO-8859-1"?>\n<r><rec>é</rec></r>\n'

    def callback(element):
        element.text = "é 日"

    output = rewrite(tmp_path, text, "rec", callback, encoding="latin-1")
    assert output.read_bytes() == (
        b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<r><rec>\xe9 &#26085;</rec></r>\n'
    )


@pytest.mark.parametrize("text,message", [
    ("<r><rec>", "invalid XML in"),
    ("<r/><r/>", "invalid XML in"),
    ("", "invalid XML in"),
])
def test_malformed_input_leaves_no_output(tmp_path, text, message):
    with pytest.raises(ValueError, match=message):
        rewrite(tmp_path, text, "rec")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xml"]


def test_record_limits(tmp_path, monkeypatch):
    monkeypatch.setattr(xml_rewrite, "_MAX_XML_RECORD_ELEMENTS", 3)
    rewrite(tmp_path, "<r><rec><a/><b/></rec></r>", "rec")
    with pytest.raises(ValueError, match="^XML record has more than 3 elements$"):
        rewrite(tmp_path, "<r><rec><a/><b/><c/></rec></r>", "rec")
    monkeypatch.setattr(xml_rewrite, "_MAX_XML_RECORD_CHARACTERS", 5)
    rewrite(tmp_path, "<r><rec>12345</rec></r>", "rec")
    with pytest.raises(ValueError, match="^XML record exceeds its regeneration text limit$"):
        rewrite(tmp_path, "<r><rec>123456</rec></r>", "rec")


def test_epilog_limit(tmp_path, monkeypatch):
    monkeypatch.setattr(xml_rewrite, "_MAX_XML_EPILOG_BYTES", 15)
    rewrite(tmp_path, "<r/><!--12345678-->", "rec")
    with pytest.raises(ValueError, match="epilog exceeds"):
        rewrite(tmp_path, "<r/><!--123456789-->", "rec")


def test_same_file_and_cancellation(tmp_path):
    source = tmp_path / "same.xml"
    source.write_text("<r><rec>a</rec></r>")
    stream_xml_rewrite(source, source, record_name="rec", rewrite_record=lambda e: setattr(e, "text", "b"))
    assert source.read_text() == "<r><rec>b</rec></r>\n"
    event = threading.Event()
    event.set()
    with pytest.raises(AsyncExportCancelled):
        stream_xml_rewrite(source, source, record_name="rec", rewrite_record=print, cancellation=event)
    assert source.read_text() == "<r><rec>b</rec></r>\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["same.xml"]


def test_entities_are_not_expanded(tmp_path):
    text = '<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r><rec>&e;</rec></r>'
    output = rewrite(tmp_path, text, "rec")
    assert "root:" not in output.read_text()


@pytest.mark.parametrize("inner", [
    "x" * 10_000_001,  # one text node beyond the XML library's default limit
    "<a>" * 300 + "deep" + "</a>" * 300,  # deeper than its default depth limit
], ids=["long-text", "deep"])
def test_files_the_readers_take_are_rewritten(tmp_path, inner):
    output = rewrite(tmp_path, f"<r><rec>{inner}</rec></r>", "rec")
    assert output.read_text("utf-8").rstrip("\n") == f"<r><rec>{inner}</rec></r>"


def test_record_declares_only_what_its_own_parent_lacks(tmp_path):
    # Sections in different namespace scopes, records alternating between
    # them: what one parent declares must not be dropped under another.
    sections = (
        '<s xmlns:p="urn:p"><rec n="1"><p:x/></rec></s>'
        '<s xmlns:p="urn:q"><rec n="2"><p:x/></rec><rec xmlns:p="urn:r" n="3"><p:x/></rec></s>'
        '<s><rec n="4" xmlns:p="urn:p"><p:x/></rec></s>'
    )
    text = f'<root xmlns="urn:a">{sections * 2}</root>'
    output = rewrite(tmp_path, text, "rec")
    written = output.read_text("utf-8")
    assert written.count('<rec n="1"><p:x/></rec>') == 2
    assert written.count('<rec n="2"><p:x/></rec>') == 2
    assert written.count('<rec xmlns:p="urn:r" n="3"><p:x/></rec>') == 2
    assert written.count('<rec xmlns:p="urn:p" n="4"><p:x/></rec>') == 2
    subprocess.run(["xmllint", "--noout", str(output)], check=True)
