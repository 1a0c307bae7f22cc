"""convert_interchange from PO: every PO detail written as TMX or XLIFF."""

import os

import pytest

from tesra import _tesra_native as native

PO = r'''# header comment
msgid ""
msgstr ""
"Language: de\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# translator note
#. developer note
#. tesra-unit-id-v1:6b31
#: src/a.c:12 src/b.c
#, fuzzy, c-format
#| msgid "Old"
msgctxt "menu"
msgid "File <&>"
msgstr "Datei"

msgid "One file"
msgid_plural "%d files"
msgstr[0] ""
msgstr[1] "%d Dateien"

#~ msgid "gone"
#~ msgstr "weg"

msgid "Empty"
msgstr ""
'''


@pytest.fixture
def po_file(write):
    return write("de.po", PO)


def test_po_to_tmx(po_file, tmp_path, xmllint):
    target = tmp_path / "out.tmx"
    assert native.convert_interchange(str(po_file), str(target), "po", "tmx") == 4
    xmllint(target)
    text = target.read_text()
    assert text.count("\n") == 1
    assert ('<header creationtool="tesra" creationtoolversion="0.5.3" segtype="sentence" o-tmf="tesra-gettext"'
            ' adminlang="und" srclang="und" datatype="text">') in text
    assert '<prop type="x-po-metadata-json">{&quot;Language&quot;:&quot;de&quot;,' in text
    assert '<prop type="x-po-header-translator-comments">header comment</prop>' in text
    assert ('<tu tuid="po-0"><prop type="x-tesra-unit-id">k1</prop><prop type="x-po-msgid">File &lt;&amp;&gt;</prop>'
            '<prop type="x-po-msgctxt">menu</prop><prop type="x-po-flags">fuzzy, c-format</prop>'
            '<prop type="x-po-references">src/a.c:12 src/b.c</prop>'
            '<prop type="x-po-translator-comment">translator note</prop>'
            '<prop type="x-po-extracted-comment">developer note</prop><prop type="x-po-previous">msgid &quot;Old&quot;</prop>'
            '<tuv xml:lang="und"><seg>File &lt;&amp;&gt;</seg></tuv><tuv xml:lang="de"><seg>Datei</seg></tuv>'
            '<note>translator note</note><note>developer note</note></tu>') in text
    # Plural: index 0 has no target (empty form), index 1 does; the obsolete entry leaves no gap.
    assert '<tu tuid="po-1[0]">' in text and '<tu tuid="po-1[1]">' in text
    assert '<prop type="x-po-entry-index">1</prop>' in text
    assert '<tu tuid="po-2">' in text


def test_po_to_xliff(po_file, tmp_path, xmllint):
    target = tmp_path / "out.xlf"
    assert native.convert_interchange(str(po_file), str(target), "po", "xliff", source_language="en") == 4
    xmllint(target)
    text = target.read_text()
    # The file's name only: its full path stays on the machine that wrote it.
    assert f'<file original="{po_file.name}" datatype="gettext" source-language="en" target-language="de">' in text
    assert '<prop-group name="tesra-gettext-header">' in text
    assert ('<trans-unit id="po-0" xml:space="preserve"><source>File &lt;&amp;&gt;</source>'
            '<target state="needs-translation">Datei</target>'
            '<context-group name="tesra-gettext" purpose="information">'
            '<context context-type="x-po-msgid">File &lt;&amp;&gt;</context>'
            '<context context-type="x-tesra-unit-id">k1</context>') in text
    assert '<group id="po-1" restype="x-gettext-plurals"><trans-unit id="po-1[0]" xml:space="preserve">' in text
    assert '<note from="po-translator">translator note</note><note from="developer">developer note</note>' in text


def test_header_only_po(write, tmp_path):
    source = write("h.po", 'msgid ""\nmsgstr ""\n')
    target = tmp_path / "h.tmx"
    assert native.convert_interchange(str(source), str(target), "po", "tmx") == 0
    assert target.read_text().endswith("<header creationtool=\"tesra\" creationtoolversion=\"0.5.3\" "
                                       "segtype=\"sentence\" o-tmf=\"tesra-gettext\" adminlang=\"und\" "
                                       "srclang=\"und\" datatype=\"text\"></header><body></body></tmx>\n")


def test_target_as_source_mode(po_file, tmp_path):
    target = tmp_path / "t.xlf"
    assert native.convert_interchange(str(po_file), str(target), "po", "xliff", mode="target_as_source") == 4
    text = target.read_text()
    assert "<source>Datei</source>" in text and "<target" not in text
    assert "<source>Empty</source>" in text


def test_forbidden_characters(write, tmp_path):
    source = write("c.po", '# bad \x01\nmsgid ""\nmsgstr ""\n')
    target = tmp_path / "c.tmx"
    with pytest.raises(ValueError, match="PO header comment contains U\\+0001, which is not permitted in XML 1.0"):
        native.convert_interchange(str(source), str(target), "po", "tmx")
    assert not target.exists()
    source = write("d.po", 'msgid "ok"\nmsgstr ""\n\nmsgid "b\\x01"\nmsgstr ""\n'.replace("\\x01", "\x01"))
    with pytest.raises(ValueError, match="PO msgid contains U\\+0001"):
        native.convert_interchange(str(source), str(target), "po", "tmx")
    assert not target.exists() and sorted(os.listdir(tmp_path)) == ["c.po", "d.po"]


def test_po_mode_error(po_file, tmp_path):
    with pytest.raises(ValueError, match="PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got \"x\""):
        native.convert_interchange(str(po_file), str(tmp_path / "x"), "po", "tmx", mode="x")


@pytest.mark.parametrize(
    "entry, present, absent",
    [
        ('msgid "a"\nmsgid_plural "as"\nmsgstr[0] ""\nmsgstr[1] "x"\nmsgstr[2] "y"\n',
         ['<tu tuid="po-0[0]">', '<tu tuid="po-0[1]">', '<tu tuid="po-0[2]">'], ['<seg></seg>']),
        ('msgctxt ""\nmsgid "a"\nmsgstr "b"\n', ['<prop type="x-po-msgctxt"></prop>'], []),
        ('#, Fuzzy\nmsgid "a"\nmsgstr "b"\n', ['<prop type="x-po-flags">Fuzzy</prop>'], []),
        ('#. tesra-unit-id-v1:6b31\n#. tesra-unit-id-v1:6b32\nmsgid "a"\nmsgstr ""\n',
         ['<prop type="x-tesra-unit-id">k1</prop>'], ["k2", "<note>"]),
    ],
    ids=["plural-forms", "empty-context", "capital-fuzzy", "unit-id-markers"],
)
def test_entry_shapes(write, tmp_path, entry, present, absent):
    source = write("e.po", 'msgid ""\nmsgstr "Language: de\\n"\n\n' + entry)
    target = tmp_path / "e.tmx"
    native.convert_interchange(str(source), str(target), "po", "tmx")
    text = target.read_text()
    for piece in present:
        assert piece in text
    for piece in absent:
        assert piece not in text
