"""The XLIFF 1.2 writer: frame and layout, trans-units, inline codes, target
selection, resource groups, atomic output and the async and JSON entries."""

from __future__ import annotations

import asyncio
import io
import logging
import threading

import pytest
from lxml import etree

from tesra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TargetTags,
    Tags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType
from tesra.exporters import _native_layout as native_layout
from tesra.exporters import xliff as xliff_module
from tesra.io.unique_ids import UniqueIds
from tesra.exporters.xliff import (
    XLIFF_NS,
    _export_xliff,
    export_xliff,
    export_xliff_async,
    export_xliff_from_json,
    export_xliff_from_json_async,
    export_xliff_targets,
    export_xliff_targets_async,
)
from tests.conftest import check_xml

S = TranslationStatus
NS = {"x": XLIFF_NS}


# Every written file must be well-formed to an outside parser, and valid
# for the format's schema.
xmllint = check_xml


def doc(units, *, target_locale="de", streaming=False, **header) -> BaseStructure | StreamingStructure:
    fields = dict(source_locale="en", target_locale=target_locale, **header)
    if streaming:
        return StreamingStructure(items=iter(list(units.items())), **fields)
    return BaseStructure(data=dict(units), **fields)


def written(tmp_path, document, name="out.xlf", *, schema=True, **options) -> str:
    path = tmp_path / name
    export_xliff(document, path, **options)
    xmllint(path, schema=schema)
    return path.read_text(encoding="utf-8")


def compact(text: str) -> str:
    """The file without the layout whitespace and the declaration, for comparisons."""
    lines = [line.strip() for line in text.splitlines()[1:]]
    return "".join(lines).replace(f' xmlns="{XLIFF_NS}"', "")


def trans_units(text: str) -> list[str]:
    body = compact(text)
    pieces = body.split("<trans-unit")[1:]
    return ["<trans-unit" + piece.split("</trans-unit>")[0] + "</trans-unit>" for piece in pieces]


def files(text: str) -> list[etree._Element]:
    return etree.fromstring(text.encode()).findall("x:file", NS)


def tie(code_id, tie_type, pair_id=None, order=0, **attributes) -> TieData:
    return TieData(
        id=code_id, type=tie_type, attributes=attributes, order=order, pair_id=pair_id,
        original_name=None, original_text=None,
    )


@pytest.fixture
def no_leftover_spools(tmp_path_factory, monkeypatch):
    """The target split's and the id index's temporary directories are gone afterwards."""
    spools = tmp_path_factory.mktemp("spools")
    monkeypatch.setenv("TMPDIR", str(spools))
    yield
    assert list(spools.iterdir()) == []


# --- frame and layout -----------------------------------------------------------


def test_one_unit_file_layout(tmp_path):
    text = written(tmp_path, doc({"u1": Data(source="Hello", target="Hallo", status=S.TRANSLATED)}))
    assert text == (
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        f'<xliff xmlns="{XLIFF_NS}" version="1.2">\n'
        '  <file original="tesra" datatype="plaintext" source-language="en" target-language="de">\n'
        "    <header/>\n"
        "    <body>\n"
        '      <trans-unit id="u1" xml:space="preserve" approved="yes">\n'
        "        <source>Hello</source>\n"
        '        <target state="translated">Hallo</target>\n'
        "      </trans-unit>\n"
        "    </body>\n"
        "  </file>\n"
        "</xliff>\n"
    )
    header = files(text)[0].find("x:header", NS)
    assert header is not None  # in the XLIFF namespace through the default declaration


@pytest.mark.parametrize("group_by_resource", [False, True])
def test_empty_document_has_one_empty_file(tmp_path, group_by_resource):
    text = written(tmp_path, doc({}), group_by_resource=group_by_resource)
    assert compact(text) == (
        '<xliff version="1.2"><file original="tesra" datatype="plaintext" source-language="en" '
        'target-language="de"><header/><body></body></file></xliff>'
    )
    assert text.endswith("</xliff>\n") and not text.endswith("\n\n")


# --- trans-units ----------------------------------------------------------------


def notes(*contexts):
    return [Comment(context=c) for c in contexts]


@pytest.mark.parametrize(
    "unit, target_locale, expected",
    [
        pytest.param(
            Data(source="s", extensions={"unit_id": "orig", "space": "preserve"}), "de",
            '<trans-unit id="orig" xml:space="preserve"><source>s</source></trans-unit>',
            id="unit-id-and-space",
        ),
        pytest.param(
            Data(source="s", extensions={"unit_id": "1", "segment_id": "s2"}), "de",
            '<trans-unit id="1:s2" xml:space="preserve"><source>s</source></trans-unit>', id="segment-of-a-unit",
        ),
        pytest.param(
            Data(source="s", extensions={"unit_id": "", "segment_id": "s2"}), "de",
            '<trans-unit id="s2" xml:space="preserve"><source>s</source></trans-unit>', id="segment-of-no-unit-id",
        ),
        pytest.param(
            Data(source="", extensions={"space": ""}), "de",
            '<trans-unit id="k" xml:space="preserve"><source></source></trans-unit>', id="empty-space-preserves",
        ),
        pytest.param(
            Data(source=" s ", extensions={"space": "default"}), "de",
            '<trans-unit id="k" xml:space="default"><source> s </source></trans-unit>', id="own-space-kept",
        ),
        pytest.param(
            Data(source="s", target="legacy", targets={"de": TargetData(text="Ziel", status=S.APPROVED)}),
            "de", '<trans-unit id="k" xml:space="preserve" approved="yes"><source>s</source><target state="final">Ziel</target></trans-unit>',
            id="selected-locale",
        ),
        pytest.param(
            Data(source="s", targets={"fr": TargetData(text="cible", status=S.NEW)}), "de",
            '<trans-unit id="k" xml:space="preserve"><source>s</source><target state="new">cible</target></trans-unit>',
            id="single-entry-any-locale",
        ),
        pytest.param(
            Data(source="s", targets={"fr": TargetData(text="a"), "it": TargetData(text="b")}), "de",
            '<trans-unit id="k" xml:space="preserve"><source>s</source></trans-unit>', id="two-other-entries",
        ),
        pytest.param(
            Data(source="s", target="alt", status=S.DRAFT, targets={"fr": TargetData(text="f")}), "de",
            '<trans-unit id="k" xml:space="preserve" approved="no"><source>s</source><target state="needs-review-translation">alt</target></trans-unit>',
            id="legacy-target-kept",
        ),
        pytest.param(
            Data(source="s", target="alt", targets={"de": TargetData(text=None, status=S.APPROVED)}), "de",
            '<trans-unit id="k" xml:space="preserve"><source>s</source></trans-unit>', id="selected-text-none",
        ),
        pytest.param(
            Data(source="s", status=S.REVIEWED, targets={"de": TargetData(text="")}), "de",
            '<trans-unit id="k" xml:space="preserve" approved="yes"><source>s</source><target state="signed-off"></target></trans-unit>',
            id="unknown-takes-unit-status",
        ),
        pytest.param(
            Data(source="s", target="t"), None,
            '<trans-unit id="k" xml:space="preserve"><source>s</source><target>t</target></trans-unit>', id="no-locale-no-state",
        ),
        pytest.param(
            Data(source="s", comments=notes("first", "", "a < b")), "de",
            '<trans-unit id="k" xml:space="preserve"><source>s</source><note>first</note><note>a &lt; b</note></trans-unit>',
            id="notes",
        ),
        pytest.param(
            Data(source="s", target="t", plural=None, extensions={"resource": "r", "other": "x"}), "de",
            '<trans-unit id="k" xml:space="preserve"><source>s</source><target>t</target></trans-unit>', id="other-extensions-unwritten",
        ),
    ],
)
def test_trans_unit(tmp_path, unit, target_locale, expected):
    document = doc({"k": unit}, target_locale=target_locale, target_locales=("de",) if target_locale else ())
    assert trans_units(written(tmp_path, document)) == [expected]


XLIFF2_SEGMENTS = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" trgLang="de"><file id="f">
<unit id="1"><segment id="s1"><source>One.</source></segment><segment id="s2"><source>Two.</source></segment></unit>
<unit id="2"><segment id="s1"><source>Three <pc id="1">b</pc></source></segment></unit>
<unit id="3"><segment><source>Four.</source></segment></unit>
<unit id="4"><segment><source>Five.</source></segment><segment><source>Six.</source></segment>
<segment id="s"><source>Seven.</source></segment><segment><source>Eight.</source></segment></unit>
</file></xliff>
"""
# A segment without an id is told from its unit's other such segments by
# its number among them.
SEGMENT_IDS = ["1:s1", "1:s2", "2:s1", "3", "4", "4#2", "4:s", "4#3"]


BOTH_ROADS = pytest.mark.parametrize("write", [
    lambda document, path: export_xliff(document, path),
    lambda document, path: _export_xliff(document, path, False, None),
], ids=["engine", "host"])


def rewritten(tmp_path, text, write):
    """The document read from ``text``, and the file ``write`` makes of it."""
    import tesra.parse

    original = tmp_path / "in.xlf"
    original.write_text(text, encoding="utf-8")
    document = tesra.parse.xliff(str(original))
    write(document, tmp_path / "out.xlf")
    xmllint(tmp_path / "out.xlf")
    return document, tmp_path / "out.xlf"


@BOTH_ROADS
def test_segments_keep_the_ids_they_were_read_under(tmp_path, write):
    import tesra

    document, output = rewritten(tmp_path, XLIFF2_SEGMENTS, write)
    assert list(document.data) == SEGMENT_IDS
    assert [key for key, _ in tesra.stream.xliff(str(tmp_path / "in.xlf")).items] == SEGMENT_IDS
    again = tesra.parse.xliff(str(output))
    assert list(again.data) == SEGMENT_IDS
    # Written again, each keeps its id; so does a numbered segment written
    # without those before it.
    write(again, tmp_path / "again.xlf")
    assert list(tesra.parse.xliff(str(tmp_path / "again.xlf")).data) == SEGMENT_IDS
    for key in ("1:s1", "1:s2", "2:s1", "3", "4", "4:s"):
        del document.data[key]
    write(document, tmp_path / "some.xlf")
    assert list(tesra.parse.xliff(str(tmp_path / "some.xlf")).data) == ["4#2", "4#3"]


UNIT_ATTRIBUTES = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a" source-language="en"
 target-language="de" datatype="plaintext"><body>
<trans-unit id="1" translate="no" resname="btn.ok" approved="yes" restype="x-button"><source>OK</source>
<target>OK</target></trans-unit>
<trans-unit id="2" resname="a&amp;b &quot;q&quot;"><source>C <g id="1">d</g></source></trans-unit>
</body></file></xliff>
"""


@BOTH_ROADS
def test_unit_attributes_are_written_back(tmp_path, write):
    import tesra.parse

    document, output = rewritten(tmp_path, UNIT_ATTRIBUTES, write)
    assert trans_units(output.read_text(encoding="utf-8")) == [
        '<trans-unit id="1" xml:space="preserve" resname="btn.ok" restype="x-button" translate="no" approved="yes">'
        '<source>OK</source><target state="final">OK</target></trans-unit>',
        '<trans-unit id="2" xml:space="preserve" resname="a&amp;b &quot;q&quot;">'
        '<source>C <bx id="c0" rid="p0"/>d<ex id="c1" rid="p0"/></source></trans-unit>',
    ]
    def carried(doc):
        return [(u.status, {k: v for k, v in u.extensions.items() if k.startswith("xliff_")})
                for u in doc.data.values()]

    assert carried(tesra.parse.xliff(str(output))) == carried(document)


# restype values of an older XLIFF: 1.2 takes those of its list and its own
# ("x-" and a name) as they stand, any other with "x-" before it.
OLDER_RESTYPES = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.0"><file original="a" source-language="en" target-language="de" datatype="winres"><body>
<trans-unit id="1" restype="versionstring"><source>1.0</source><target>1.0</target></trans-unit>
<trans-unit id="2" restype="menuentry"><source>Open <g id="1">file</g></source></trans-unit>
<trans-unit id="3" restype="caption"><source>Hi</source></trans-unit>
<trans-unit id="4" restype="x-button"><source>OK</source></trans-unit>
<trans-unit id="5" restype="menu  entry"><source>Go</source></trans-unit>
</body></file></xliff>
"""


@BOTH_ROADS
def test_an_older_files_restype_is_written_as_12_allows(tmp_path, write):
    import tesra.parse

    document, output = rewritten(tmp_path, OLDER_RESTYPES, write)
    xmllint(output)
    assert [unit.split(">")[0].split("restype=")[1] for unit in trans_units(output.read_text(encoding="utf-8"))] == [
        '"x-versionstring"', '"x-menuentry"', '"caption"', '"x-button"', '"x-menu_entry"']
    def restypes(units):
        return [unit.extensions["xliff_restype"] for _, unit in units]

    assert restypes(document.data.items()) == ["versionstring", "menuentry", "caption", "x-button", "menu  entry"]
    # The 1.2 file read back gives its values as it holds them.
    written = ["x-versionstring", "x-menuentry", "caption", "x-button", "x-menu_entry"]
    assert restypes(tesra.parse.xliff(str(output)).data.items()) == written
    assert restypes(tesra.stream.xliff(str(output)).items) == written


@pytest.mark.parametrize(
    "unit",
    [Data(source="Fish", target="Fisch & Pommes <b>"),
     Data(source="Fish", targets={"de": TargetData(text="Fisch & Pommes <b>")})],
    ids=["legacy", "entry"],
)
def test_plain_target_text_is_escaped(tmp_path, unit):
    # A unit without inline codes is written as one string: its target must
    # be escaped there too, or the file is not well-formed.
    import tesra.parse

    text = written(tmp_path, doc({"k": unit}))
    assert "<target>Fisch &amp; Pommes &lt;b&gt;</target>" in text
    for progress in (False, True):
        read = tesra.parse.xliff(str(tmp_path / "out.xlf"), progress=progress).data["k"]
        assert (read.source, read.target) == ("Fish", "Fisch & Pommes <b>")


@pytest.mark.parametrize(
    "status, state",
    [(S.APPROVED, "final"), (S.REVIEWED, "signed-off"), (S.TRANSLATED, "translated"),
     (S.NEW, "new"), (S.DRAFT, "needs-review-translation"), (S.REJECTED, "needs-translation"), (S.UNKNOWN, None)],
)
def test_target_states(status, state):
    assert xliff_module._target_attributes(status) == (None if state is None else {"state": state})


def test_trans_unit_ids_are_unique_and_non_empty_per_file(tmp_path):
    units = {
        "k1": Data(source="1", extensions={"unit_id": "a"}),
        "k2": Data(source="2", extensions={"unit_id": "a"}),
        "k3": Data(source="3", extensions={"unit_id": ""}),
        "k4": Data(source="4", extensions={"unit_id": "a#2"}),
        "": Data(source="5"),
        "k6": Data(source="6", extensions={"unit_id": "k3"}),
    }
    document = doc(units, target_locale=None)
    document.target_locales = ("de", "fr")
    text = written(tmp_path, document)
    for file in files(text):  # the same ids again in every file element
        ids = [tu.get("id") for tu in file.iterfind("x:body/x:trans-unit", NS)]
        assert ids == ["a", "a#2", "k3", "a#2#2", "tu-5", "k3#2"]


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed-spills", "in-memory-keeps-its-ids"])
def test_trans_unit_ids_stay_unique_beyond_the_memory_bound(tmp_path, monkeypatch, no_leftover_spools, streaming):
    monkeypatch.setattr(xliff_module, "_ID_MEMORY_COUNT", 2)
    spills = []
    monkeypatch.setattr(UniqueIds, "_spill", lambda self, spill=UniqueIds._spill: spills.append(1) or spill(self))
    units = {f"k{n}": Data(source=str(n), extensions={"unit_id": "x" if n % 2 else f"y{n}"}) for n in range(8)}
    expected = ["y0", "x", "y2", "x#2", "y4", "x#3", "y6", "x#4"]
    # Grouping by resource takes the host's own id index.
    text = written(tmp_path, doc(units, streaming=streaming), group_by_resource=True)
    assert [tu.split('"')[1] for tu in trans_units(text)] == expected
    # A document held in memory already holds its ids: they never go to disk.
    assert bool(spills) is streaming
    # The engine keeps an index of its own.
    text = written(tmp_path, doc(units, streaming=streaming), name="engine.xlf")
    assert [tu.split('"')[1] for tu in trans_units(text)] == expected


@pytest.mark.parametrize(
    "unit, message",
    [
        (Data(source="s", extensions={"unit_id": 5}), "str"),
        (Data(source="s", extensions={"space": 1}), "str or None"),
        (Data(source="s", comments=["note"]), "Comment"),
        (Data(source="s", extensions={"resource": 1}), "str"),
        (Data(source="s", extensions={"data_type": 1}), "str"),
    ],
)
def test_unit_field_type_errors_leave_no_file(tmp_path, unit, message):
    path = tmp_path / "out.xlf"
    with pytest.raises(TypeError, match=message):
        export_xliff(doc({"k": unit}), path, group_by_resource=True)
    assert list(tmp_path.iterdir()) == []


# --- inline codes ---------------------------------------------------------------


TAG_MAP = {
    "1": tie("1", TieType.B_OPEN, "p"),
    "2": tie("2", TieType.B_CLOSE, "p"),
    "3": tie("3", TieType.BR),
    "4": tie("4", TieType.CUSTOM_STANDALONE, "q"),
}
PARTS = [
    TextPart("a "), CodePart("1"), TextPart("bold"), CodePart("2"), CodePart("3"),
    CodePart("4"), TextPart(" <end>"),
]


def tagged_unit() -> Data:
    return Data(
        source="a bold <end>", target="x bold <end>",
        tags=Tags(source_tag_map=TAG_MAP, source_parts=PARTS, target_tag_map={}, target_parts=[]),
    )


def test_inline_codes(tmp_path):
    [unit] = trans_units(written(tmp_path, doc({"k": tagged_unit()})))
    assert unit == (
        '<trans-unit id="k" xml:space="preserve"><source>a <bx id="1" rid="p"/>bold<ex id="2" rid="p"/><x id="3"/>'
        '<x id="4" rid="q"/> &lt;end&gt;</source><target>x bold &lt;end&gt;</target></trans-unit>'
    )


CODES_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x"
 creationtool="x" creationtoolversion="1"/><body>
<tu tuid="t"><tuv xml:lang="en"><seg>a <bpt i="1" type="bold">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept>\
<ph x="2" type="fnote">&lt;f/&gt;</ph> <it pos="begin" type="italic">&lt;i&gt;</it>c <hi type="x-u">d</hi><ph x="3"/>\
</seg></tuv><tuv xml:lang="de"><seg>A <bpt i="1" type="bold">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>
</body></tmx>
"""


@pytest.mark.parametrize("convert", [
    lambda source, path: __import__("tesra").convert.tmx_to_xliff(str(source), str(path)),
    lambda source, path: export_xliff(__import__("tesra").parse.tmx(str(source)), path),
    lambda source, path: _export_xliff(__import__("tesra").parse.tmx(str(source)), path, False, None),
], ids=["convert", "engine", "host"])
def test_codes_keep_their_native_content(tmp_path, convert):
    import tesra.parse

    source = tmp_path / "in.tmx"
    source.write_text(CODES_TMX, encoding="utf-8")
    convert(source, tmp_path / "out.xlf")
    xmllint(tmp_path / "out.xlf")
    # Codes that hold native content carry it and their kind; a container
    # and a code without content are empty codes of its kind. A code's x is
    # its id, a pair's i its rid.
    assert trans_units((tmp_path / "out.xlf").read_text(encoding="utf-8"))[0] == (
        '<trans-unit id="t" xml:space="preserve"><source>a <bpt id="c0" rid="1" ctype="bold">&lt;b&gt;</bpt>b'
        '<ept id="c1" rid="1">&lt;/b&gt;</ept><ph id="2" ctype="x-fnote">&lt;f/&gt;</ph> '
        '<it id="c3" pos="open" ctype="italic">&lt;i&gt;</it>c <bx id="c4" rid="p1" ctype="x-u"/>d<ex id="c5" rid="p1"/>'
        '<x id="3"/></source><target>A <bpt id="c0" rid="1" ctype="bold">&lt;b&gt;</bpt>B'
        '<ept id="c1" rid="1">&lt;/b&gt;</ept></target></trans-unit>'
    )
    tags = next(iter(tesra.parse.xliff(str(tmp_path / "out.xlf")).data.values())).tags
    assert [(code.original_name, code.original_text, code.attributes.get("ctype"))
            for code in tags.source_tag_map.values()] == [
        ("bpt", "<b>", "bold"), ("ept", "</b>", None), ("ph", "<f/>", "x-fnote"), ("it", "<i>", "italic"),
        ("bx", None, "x-u"), ("ex", None, None), ("x", None, None),
    ]


def test_placeholder_code_spells_its_token_but_is_written_as_x():
    code = tie("5", TieType.PLACEHOLDER_STANDALONE, **{"tesra.placeholder.token": "{n}"})
    output = io.BytesIO()
    with etree.xmlfile(output, encoding="UTF-8") as xf:
        with xf.element(f"{{{XLIFF_NS}}}r", nsmap={None: XLIFF_NS}):
            items = xliff_module._segment_items("n={n}", [TextPart("n="), CodePart("5")], {"5": code}, None)
            xliff_module._write_segment(xf, "source", items)
    assert output.getvalue().decode() == f'<r xmlns="{XLIFF_NS}"><source>n=<x id="5"/></source></r>'


def test_qualified_code_elements():
    element = xliff_module._build_code(tie("7", TieType.I_OPEN, "p"), "p")
    assert (element.tag, dict(element.attrib)) == (f"{{{XLIFF_NS}}}bx", {"id": "7", "rid": "p"})


def test_target_codes_come_from_the_selected_target(tmp_path):
    target_tags = TargetTags(tag_map={"1": tie("1", TieType.BR)}, parts=[TextPart("a"), CodePart("1")])
    unit = Data(source="s", targets={"de": TargetData(text="a", tags=target_tags)})
    assert trans_units(written(tmp_path, doc({"k": unit})))[0].endswith('<target>a<x id="1"/></target></trans-unit>')


@pytest.mark.parametrize(
    "parts, tag_map, expected_log",
    [
        ([TextPart("edited"), CodePart("1")], {"1": tie("1", TieType.BR)}, "no longer spell"),
        ([TextPart("s"), CodePart("9")], {}, "missing from the tag map"),
    ],
)
def test_dropped_markup_is_reported(tmp_path, caplog, parts, tag_map, expected_log):
    unit = Data(source="s", tags=Tags(source_tag_map=tag_map, source_parts=parts))
    with caplog.at_level(logging.WARNING):
        [written_unit] = trans_units(written(tmp_path, doc({"k": unit})))
    assert written_unit == '<trans-unit id="k" xml:space="preserve"><source>s</source></trans-unit>'
    assert expected_log in caplog.text and "'k'" in caplog.text


# --- target selection per file --------------------------------------------------


def multi_target_units():
    return {
        "u1": Data(source="one", targets={"de": TargetData(text="eins"), "fr": TargetData(text="un")}),
        "u2": Data(source="two", targets={"fr": TargetData(text="deux", status=S.APPROVED)}),
    }


@pytest.mark.parametrize("streaming", [False, True])
def test_one_file_per_target_locale(tmp_path, streaming, no_leftover_spools):
    text = written(tmp_path, doc(multi_target_units(), target_locale=None, streaming=streaming))
    by_file = [(f.get("target-language"), trans_units(etree.tostring(f).decode())) for f in files(text)]
    assert [locale for locale, _ in by_file] == ["de", "fr"]
    assert by_file[0][1] == [
        '<trans-unit id="u1" xml:space="preserve"><source>one</source><target>eins</target></trans-unit>',
        '<trans-unit id="u2" xml:space="preserve"><source>two</source></trans-unit>',
    ]
    assert by_file[1][1][1] == '<trans-unit id="u2" xml:space="preserve" approved="yes"><source>two</source><target state="final">deux</target></trans-unit>'


@pytest.mark.parametrize("streaming", [False, True])
def test_no_target_locale_anywhere_gives_one_file(tmp_path, streaming):
    text = written(tmp_path, doc({"u": Data(source="s", target="t")}, target_locale=None, streaming=streaming))
    [file] = files(text)
    assert file.get("target-language") is None
    assert trans_units(text) == ['<trans-unit id="u" xml:space="preserve"><source>s</source><target>t</target></trans-unit>']


def test_export_xliff_targets_order_and_locales(tmp_path):
    documents = {
        "fr": doc({"a": Data(source="a", targets={"fr": TargetData(text="fa")})}, target_locale="fr"),
        "xx": doc({"b": Data(source="b", target="t")}, target_locale="de"),
        "yy": doc({"c": Data(source="c")}, target_locale=None),
    }
    path = tmp_path / "out.xlf"
    export_xliff_targets(documents, path)
    xmllint(path)
    assert [f.get("target-language") for f in files(path.read_text())] == ["fr", "de", None]
    export_xliff_targets({}, path)
    assert compact(path.read_text()) == '<xliff version="1.2"></xliff>'


@pytest.mark.parametrize(
    "documents",
    [{"de": doc({}, streaming=True)}, {1: doc({})}, {"de": "document"}, [("de", doc({}))]],
)
def test_export_xliff_targets_pair_type_errors(tmp_path, documents):
    with pytest.raises(TypeError):
        export_xliff_targets(documents, tmp_path / "out.xlf")
    assert list(tmp_path.iterdir()) == []


# --- resource groups ------------------------------------------------------------


def test_group_by_resource(tmp_path):
    def unit(resource=None, data_type=None):
        extensions = {}
        if resource is not None:
            extensions["resource"] = resource
        if data_type is not None:
            extensions["data_type"] = data_type
        return Data(source="s", extensions=extensions)

    units = {
        "1": unit("A", "html"), "2": unit("A", "po"), "3": unit("B"), "4": unit("A", ""),
        "5": unit(), "6": unit("tesra", "xml"), "7": unit(""),
    }
    text = written(tmp_path, doc(units), group_by_resource=True)
    shape = [(f.get("original"), f.get("datatype"), len(f.findall("x:body/x:trans-unit", NS))) for f in files(text)]
    assert shape == [("A", "html", 2), ("B", "plaintext", 1), ("A", "plaintext", 1), ("tesra", "plaintext", 2),
                     ("tesra", "plaintext", 1)]
    assert [(f.get("original"), f.get("datatype")) for f in files(written(tmp_path, doc(units)))] == [
        ("tesra", "html")
    ]


# --- atomic output and cancellation ---------------------------------------------


def failing_items():
    yield "u1", Data(source="one")
    raise OSError("disk gone")


def control_character_items():
    yield "u1", Data(source="one")
    yield "u2", Data(source="bell \x07")


@pytest.mark.parametrize(
    "items, error, message",
    [(failing_items, OSError, "disk gone"),
     (control_character_items, ValueError, "unit 'u2': text holds a character XML 1.0 does not allow")],
)
def test_error_mid_stream_keeps_previous_file(tmp_path, items, error, message):
    path = tmp_path / "out.xlf"
    path.write_text("previous")
    with pytest.raises(error, match=message):
        export_xliff(StreamingStructure(source_locale="en", target_locale="de", items=items()), path)
    assert path.read_text() == "previous"
    assert [p.name for p in tmp_path.iterdir()] == ["out.xlf"]


@pytest.mark.parametrize("target_locale", ["de", None])
def test_cancellation_leaves_previous_file(tmp_path, target_locale, no_leftover_spools):
    path = tmp_path / "out.xlf"
    path.write_text("previous")
    event = threading.Event()

    def items():
        yield "u1", Data(source="one", targets={"de": TargetData(text="x")})
        event.set()
        yield "u2", Data(source="two")

    document = StreamingStructure(source_locale="en", target_locale=target_locale, items=items())
    assert _export_xliff(document, path, False, event) is None
    assert path.read_text() == "previous"
    assert [p.name for p in tmp_path.iterdir()] == ["out.xlf"]
    event.set()
    assert _export_xliff(doc({"u": Data(source="s")}), tmp_path / "new.xlf", True, event) is None
    assert not (tmp_path / "new.xlf").exists()


def test_items_are_closed_on_error(tmp_path):
    closed = []

    class Items:
        def __iter__(self):
            return self

        def __next__(self):
            return ("u", "not a unit")

        def close(self):
            closed.append(True)

    with pytest.raises(TypeError):
        xliff_module._export_xliff_single(
            StreamingStructure(source_locale="en", target_locale="de", items=Items()), tmp_path / "o.xlf", False, None
        )
    assert closed == [True]


# --- entry points ---------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda p: export_xliff("doc", p),
        lambda p: export_xliff(doc({}), p, group_by_resource=1),
        lambda p: export_xliff(doc({}), p, resolve_placeholders=None),
        lambda p: export_xliff_async("doc", p),
        lambda p: export_xliff_async(doc({}), p, group_by_resource="yes"),
        lambda p: export_xliff_targets_async({}, p, resolve_placeholders=0),
        lambda p: export_xliff_from_json_async("in.json", p, resolve_placeholders="no"),
    ],
)
def test_argument_type_errors_at_call_time(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path / "out.xlf")
    assert list(tmp_path.iterdir()) == []


def test_async_forms_write_what_the_blocking_ones_write(tmp_path):
    document = lambda: doc(multi_target_units(), target_locale=None)  # noqa: E731
    export_xliff(document(), tmp_path / "sync.xlf")
    asyncio.run(export_xliff_async(document(), tmp_path / "async.xlf"))
    assert (tmp_path / "async.xlf").read_bytes() == (tmp_path / "sync.xlf").read_bytes()
    export_xliff_targets({"de": doc(multi_target_units())}, tmp_path / "t.xlf")
    asyncio.run(export_xliff_targets_async({"de": doc(multi_target_units())}, tmp_path / "t-async.xlf"))
    assert (tmp_path / "t-async.xlf").read_bytes() == (tmp_path / "t.xlf").read_bytes()
    for path in tmp_path.iterdir():
        xmllint(path)


def test_resolve_placeholders_reaches_every_preparation(tmp_path, monkeypatch):
    seen = []
    prepare = xliff_module.prepare_export_document

    def spy(document, *, resolve_placeholders, **options):
        seen.append(resolve_placeholders)
        return prepare(document, resolve_placeholders=resolve_placeholders, **options)

    monkeypatch.setattr(xliff_module, "prepare_export_document", spy)
    # The engine's road prepares unit by unit.
    unit_preparer = native_layout.unit_preparer

    def unit_spy(resolve_placeholders):
        seen.append(resolve_placeholders)
        return unit_preparer(resolve_placeholders)

    monkeypatch.setattr(native_layout, "unit_preparer", unit_spy)
    documents = {"de": doc({}), "fr": doc({}, target_locale="fr")}
    export_xliff_targets(documents, tmp_path / "a.xlf", resolve_placeholders=False)
    asyncio.run(export_xliff_targets_async(documents, tmp_path / "b.xlf", resolve_placeholders=False))
    asyncio.run(export_xliff_async(doc({}), tmp_path / "c.xlf", resolve_placeholders=False))
    export_xliff_from_json(native_json(tmp_path, doc({})), tmp_path / "d.xlf", resolve_placeholders=False)
    assert seen == [False] * 6


def test_targets_async_rejects_streaming_values_when_awaited(tmp_path):
    coroutine = export_xliff_targets_async({"de": doc({}, streaming=True)}, tmp_path / "out.xlf")
    with pytest.raises(TypeError):
        asyncio.run(coroutine)
    assert list(tmp_path.iterdir()) == []


def test_cancelling_the_await_leaves_no_file(tmp_path):
    started, proceed = threading.Event(), threading.Event()
    path = tmp_path / "out.xlf"

    def items():
        yield "u1", Data(source="one")
        started.set()
        proceed.wait(10)
        yield "u2", Data(source="two")

    async def main():
        document = StreamingStructure(source_locale="en", target_locale="de", items=items())
        task = asyncio.ensure_future(export_xliff_async(document, path))
        await asyncio.to_thread(started.wait, 10)
        task.cancel()
        await asyncio.sleep(0)
        proceed.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert list(tmp_path.iterdir()) == []


def native_json(tmp_path, document):
    from tesra.io.json import write_document_json

    path = tmp_path / "in.json"
    write_document_json(document, path, resolve_placeholders=False)
    return path


def test_from_json_writes_like_export_xliff(tmp_path):
    units = {
        "a": Data(source="x", target="y", extensions={"resource": "A"}),
        "b": Data(source="z", extensions={"resource": "B"}),
    }
    source = native_json(tmp_path, doc(units))
    export_xliff(doc(units), tmp_path / "direct.xlf")
    export_xliff_from_json(source, tmp_path / "json.xlf")
    asyncio.run(export_xliff_from_json_async(str(source), tmp_path / "json-async.xlf"))
    expected = (tmp_path / "direct.xlf").read_bytes()
    assert len(files(expected.decode())) == 1  # never grouped by resource
    assert (tmp_path / "json.xlf").read_bytes() == expected
    assert (tmp_path / "json-async.xlf").read_bytes() == expected
    xmllint(tmp_path / "direct.xlf")


def test_from_json_missing_file(tmp_path):
    with pytest.raises(OSError):
        export_xliff_from_json(tmp_path / "missing.json", tmp_path / "out.xlf")
    coroutine = export_xliff_from_json_async(tmp_path / "missing.json", tmp_path / "out.xlf")
    with pytest.raises(OSError):
        asyncio.run(coroutine)
    assert not (tmp_path / "out.xlf").exists()


# --- read back ------------------------------------------------------------------


def round_trip_document() -> BaseStructure:
    return doc({
        "u1": Data(source="Hello", target="Hallo", status=S.APPROVED, comments=notes("greeting", "second"),
                   extensions={"unit_id": "u1"}),
        "u2": Data(source="Bye", targets={"de": TargetData(text="Tschüss", status=S.TRANSLATED)},
                   extensions={"space": "default"}),
        "u3": Data(source="  spaced <&> ", status=S.NEW, target=""),
        "u4": tagged_unit(),
        "u5": Data(source="Draft", target="Entwurf", status=S.DRAFT),
    })


def test_round_trip_through_the_reader(tmp_path):
    from tesra import parse

    path = tmp_path / "out.xlf"
    export_xliff(round_trip_document(), path)
    xmllint(path)
    back = parse.xliff(str(path), progress=False)
    assert back.source_locale == "en" and back.target_locale == "de"
    got = {
        unit.extensions.get("unit_id", key): (unit.target, unit.status, [c.context for c in unit.comments])
        for key, unit in back.data.items()
    }
    assert got == {
        "u1": ("Hallo", S.APPROVED, ["greeting", "second"]),
        "u2": ("Tschüss", S.TRANSLATED, []),
        "u3": ("", S.NEW, []),
        "u4": ("x bold <end>", S.UNKNOWN, []),
        "u5": ("Entwurf", S.DRAFT, []),  # a draft reads back as a draft
    }
    sources = [unit.source for unit in back.data.values()]
    assert sources[:3] + sources[4:] == ["Hello", "Bye", "  spaced <&> ", "Draft"]
    # a unit's own white-space rule comes back; the writers' "preserve" is no extension
    assert back.data["u2"].extensions["space"] == "default"
    assert "space" not in back.data["u3"].extensions
    tags = back.data["u4"].tags
    codes = [tags.source_tag_map[part.ref] for part in tags.source_parts if type(part) is CodePart]
    assert [(str(c.type).rsplit(".")[1], c.attributes["id"], c.attributes.get("rid")) for c in codes] == [
        ("open", "1", "p"), ("close", "2", "p"), ("standalone", "3", None), ("standalone", "4", "q"),
    ]
    assert codes[0].pair_id == codes[1].pair_id
    assert "".join(
        part.value if type(part) is TextPart else "" for part in tags.source_parts
    ) == "a bold <end>"


def test_facade_routes_xliff_suffix(tmp_path):
    from tesra.logic import Tesra

    path = tmp_path / "out.xliff"
    Tesra(doc({"u": Data(source="s", target="t")})).output(path)
    xmllint(path)
    assert trans_units(path.read_text()) == ['<trans-unit id="u" xml:space="preserve"><source>s</source><target>t</target></trans-unit>']


# --- trans-units rendered as one string against the writer's own -------------------

_AWKWARD_TEXTS = ["plain", "", "AT&T", "a & b < c > d", 'say "hi"', "tab\there", "two\nlines", "cr\rlf", "é€😀\x7f\x85", "]]>"]


class _Text(str):
    pass


def mixed_units() -> dict:
    """Units of every shape a trans-unit takes: plain and awkward texts in each
    position, inline codes (paired, lone, missing from the map), spaces,
    states, notes and per-locale targets."""
    codes = {"1": tie("1", TieType.I_OPEN, 'p"&'), "2": tie("2", TieType.I_CLOSE, 'p"&'), "3": tie("a\tb", TieType.BR)}
    parts = [TextPart("x<"), CodePart("1"), TextPart("&y"), CodePart("2"), CodePart("3"), CodePart("9")]
    units = {}
    for n, text in enumerate(_AWKWARD_TEXTS):
        units[f"plain {text}"] = Data(source=text, target=text or None, status=list(S)[n % len(S)])
        units[f"extension {n}"] = Data(
            # PO data too: their context group is named by the unit's id
            source="s", extensions={"unit_id": text, "space": "preserve" if n % 2 else text, "po_msgid": "s"},
            comments=[Comment(context=text), Comment(context="note")],
        )
        units[f"locales {n}"] = Data(source=text, targets={"de": TargetData(text=text, status=S.REVIEWED)})
    units["coded"] = Data(
        source="x<&y", target="x<&y",
        tags=Tags(source_tag_map=codes, source_parts=parts, target_tag_map=codes, target_parts=parts),
    )
    units["coded target"] = Data(
        source="s", targets={"de": TargetData(text="x<&y", tags=TargetTags(tag_map=codes, parts=parts))}
    )
    # A text of a str subclass is left to the writer itself, between units written as strings.
    units["subclass"] = Data(source=_Text("via the writer"), comments=[Comment(context=_Text("n"))])
    units["parts not spelling the text"] = Data(
        source="other", tags=Tags(source_tag_map=codes, source_parts=parts, target_tag_map={}, target_parts=[])
    )
    return units


@pytest.mark.parametrize("group_by_resource", [False, True])
@pytest.mark.parametrize("target_locale", ["de", None])
def test_trans_units_as_one_string_match_the_writer(tmp_path, monkeypatch, target_locale, group_by_resource):
    document = doc(mixed_units(), target_locale=target_locale)
    # Values the schema refuses (an xml:space of any word, a code's rid of
    # any text) are written as the units give them.
    fast = written(tmp_path, document, "fast.xlf", schema=False, group_by_resource=group_by_resource)
    monkeypatch.setattr(xliff_module, "_untagged_unit_markup", lambda *arguments: None)
    monkeypatch.setattr(xliff_module, "_unit_markup", lambda unit: None)
    general = written(tmp_path, document, "general.xlf", schema=False, group_by_resource=group_by_resource)
    assert fast == general
    assert fast.count("<trans-unit") == len(mixed_units())


# --- a translation's moved codes ----------------------------------------------------

# A translator's tool moves codes in the target, each keeping its id. Per
# case: the source, the target, and which source code (by position) each
# target code stands for.
MOVED_CODES = [
    pytest.param('Open <g id="1" ctype="bold">every day</g>: see <g id="2" ctype="link">the map</g>.',
                 'Voir <g id="2" ctype="link">le plan</g> : ouvert <g id="1" ctype="bold">tous les jours</g>.',
                 [2, 3, 0, 1], id="g"),
    pytest.param('A<ph id="1">&lt;br/&gt;</ph>B<x id="2"/>C', 'C<x id="2"/>B<ph id="1">&lt;br/&gt;</ph>A',
                 [1, 0], id="ph-x"),
    pytest.param('<bx id="1" rid="1"/>bold<ex id="2" rid="1"/> and <bx id="3" rid="2"/>link<ex id="4" rid="2"/>',
                 '<bx id="3" rid="2"/>lien<ex id="4" rid="2"/> et <bx id="1" rid="1"/>gras<ex id="2" rid="1"/>',
                 [2, 3, 0, 1], id="bx-ex"),
    pytest.param('x<it id="1" pos="open">&lt;b&gt;</it>y<it id="2" pos="close">&lt;/i&gt;</it>z',
                 'X<it id="2" pos="close">&lt;/i&gt;</it>Y<it id="1" pos="open">&lt;b&gt;</it>Z',
                 [1, 0], id="it"),
    pytest.param('<bpt id="1">&lt;b&gt;</bpt>b<ept id="1">&lt;/b&gt;</ept> <bpt id="2">&lt;i&gt;</bpt>i'
                 '<ept id="2">&lt;/i&gt;</ept><x id="3"/>',
                 '<x id="3"/><bpt id="2">&lt;i&gt;</bpt>I<ept id="2">&lt;/i&gt;</ept> <bpt id="1">&lt;b&gt;</bpt>B'
                 '<ept id="1">&lt;/b&gt;</ept>',
                 [4, 2, 3, 0, 1], id="bpt-ept"),
    pytest.param('Open <pc id="1">every day</pc>: see <sc id="2"/>the map<ec startRef="2"/><ph id="3"/>.',
                 'Voir <sc id="2"/>le plan<ec startRef="2"/><ph id="3"/> : ouvert <pc id="1">tous les jours</pc>.',
                 [2, 3, 4, 0, 1], id="xliff-2"),
]


def _tmx_host(document, out):
    from tesra.export_projection import prepare_export_document
    from tesra.exporters.tmx import _export_tmx

    _export_tmx(prepare_export_document(document, resolve_placeholders=True, refused_as_text=True), out, None)


def _async_xliff(document, out):
    asyncio.run(export_xliff_async(document, out))


# Each writer with the route it takes: a document the engine writes, the
# host's writer, a stream (converted from the file), the facade, the
# coroutine; and TMX, where ``x`` and ``i`` tie a variant's codes.
_MOVED_WRITERS = {
    "document": ("xlf", "parse", lambda document, out: __import__("tesra").write.xliff(document, out)),
    "host": ("xlf", "parse", lambda document, out: _export_xliff(document, out, False, None)),
    "stream": ("xlf", "stream", lambda document, out: __import__("tesra").write.xliff(document, out)),
    "stream-host": ("xlf", "stream", lambda document, out: _export_xliff(document, out, False, None)),
    "tesra": ("xlf", "parse", lambda document, out: __import__("tesra").Tesra(document).output(out)),
    "async": ("xlf", "parse", _async_xliff),
    "tmx": ("tmx", "parse", lambda document, out: __import__("tesra").write.tmx(document, out)),
    "tmx-host": ("tmx", "parse", _tmx_host),
    "tmx-stream": ("tmx", "stream", lambda document, out: __import__("tesra").write.tmx(document, out)),
}


def moved_file(tmp_path, source: str, target: str) -> str:
    path = tmp_path / "moved.xlf"
    if "startRef" in source:
        path.write_text(
            '<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en"'
            f' trgLang="fr"><file id="f"><unit id="u"><segment><source>{source}</source><target>{target}</target>'
            "</segment></unit></file></xliff>", encoding="utf-8")
    else:
        path.write_text(
            f'<?xml version="1.0"?><xliff version="1.2" xmlns="{XLIFF_NS}"><file original="f" source-language="en"'
            f' target-language="fr" datatype="html"><body><trans-unit id="u"><source>{source}</source>'
            f"<target>{target}</target></trans-unit></body></file></xliff>", encoding="utf-8")
    return str(path)


def segment_codes(path) -> tuple[list, list]:
    """Each code of the first source and target: its element, id, pair and content."""
    tree = etree.parse(str(path))
    return tuple(
        [(etree.QName(code).localname, code.get("id"), code.get("rid"), code.text) for code in segment]
        for segment in (tree.find(f".//{{{XLIFF_NS}}}source"), tree.find(f".//{{{XLIFF_NS}}}target"))
    )


@pytest.mark.parametrize("suffix, read, write", _MOVED_WRITERS.values(), ids=_MOVED_WRITERS.keys())
@pytest.mark.parametrize("source, target, stands_for", MOVED_CODES)
def test_moved_codes_keep_the_ids_that_tie_them_to_the_source(tmp_path, suffix, read, write, source, target,
                                                              stands_for):
    import tesra

    path = moved_file(tmp_path, source, target)
    for name in ("out", "again"):  # written, then that file written again
        out = tmp_path / f"{name}.{suffix}"
        write(getattr(tesra, read).file(path), out)
        xmllint(out)
        path = str(out)
        if suffix == "tmx":  # each TMX code as XLIFF: under the id of the source code TMX ties it to
            tesra.write.xliff(tesra.parse.file(path), tmp_path / f"{name}.xlf")
        source_codes, target_codes = segment_codes(tmp_path / f"{name}.xlf")
        assert target_codes == [source_codes[position] for position in stands_for]


# Codes whose partner the segment does not hold: an XLIFF 2 isolated code, a
# 1.2 start or end code alone, a TMX pair's end alone; and pairs that share
# an id, whose rids the schema asks to be unique. (format, the unit's source
# and target content)
LONE_CODES = [
    pytest.param("xliff2", 'Text <ec id="1" isolated="yes"/> end', 'Txt <ec id="1" isolated="yes"/> E', id="ec"),
    pytest.param("xliff2", '<sc id="1" isolated="yes"/>start', '<sc id="1" isolated="yes"/>st', id="sc"),
    pytest.param("xliff12", 'Text <ex id="1"/> end', 'Txt <ex id="1"/> E', id="ex"),
    pytest.param("xliff12", '<bx id="2"/>start <x id="3"/>', '<bx id="2"/>st <x id="3"/>', id="bx"),
    pytest.param("xliff12", 'a<ept id="4">&lt;/b&gt;</ept> b', 'a<ept id="4">&lt;/b&gt;</ept> B', id="ept"),
    pytest.param("xliff12", 'a <bpt id="3">&lt;b&gt;</bpt>b <bx id="5"/>c<ex id="5"/>',
                 'A <bpt id="3">&lt;b&gt;</bpt>b <bx id="5"/>c<ex id="5"/>', id="bpt-beside-a-pair"),
    pytest.param("tmx", 'a<ept i="2">&lt;/b&gt;</ept> b', 'a<ept i="2">&lt;/b&gt;</ept> B', id="tmx-ept"),
    pytest.param("xliff12", '<bpt id="2">&lt;b&gt;</bpt>b<ept id="2">&lt;/b&gt;</ept> <bpt id="2">&lt;b&gt;</bpt>c'
                 '<ept id="2">&lt;/b&gt;</ept> <bx id="1"/>a <bx id="1"/>b<ex id="1"/> c<ex id="1"/>',
                 '<bx id="1"/>a <bx id="1"/>b<ex id="1"/> c<ex id="1"/> <bpt id="2">&lt;b&gt;</bpt>B<ept id="2">'
                 '&lt;/b&gt;</ept> <bpt id="2">&lt;b&gt;</bpt>C<ept id="2">&lt;/b&gt;</ept>', id="pairs-sharing-an-id"),
]


def lone_file(tmp_path, kind: str, source: str, target: str) -> str:
    path = tmp_path / "lone.xlf"
    if kind == "xliff2":
        path.write_text(
            '<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en"'
            f' trgLang="fr"><file id="f"><unit id="u"><segment><source>{source}</source><target>{target}</target>'
            "</segment></unit></file></xliff>", encoding="utf-8")
        return str(path)
    if kind == "tmx":
        path = tmp_path / "lone.tmx"
        path.write_text(
            '<?xml version="1.0"?><tmx version="1.4"><header creationtool="x" creationtoolversion="1" '
            'segtype="sentence" o-tmf="x" adminlang="en" srclang="en" datatype="plaintext"/><body><tu tuid="u">'
            f'<tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>'
            "</body></tmx>", encoding="utf-8")
        return str(path)
    return moved_file(tmp_path, source, target)


@pytest.mark.parametrize("suffix, read, write", _MOVED_WRITERS.values(), ids=_MOVED_WRITERS.keys())
@pytest.mark.parametrize("kind, source, target", LONE_CODES)
def test_a_code_without_its_partner_is_written_as_the_schema_allows(tmp_path, suffix, read, write, kind, source,
                                                                    target):
    import tesra

    path = lone_file(tmp_path, kind, source, target)
    for name in ("out", "again"):  # written, then that file written again
        out = tmp_path / f"{name}.{suffix}"
        write(getattr(tesra, read).file(path), out)
        xmllint(out)
        path = str(out)
        if suffix == "tmx":
            tesra.write.xliff(tesra.parse.file(path), tmp_path / f"{name}.xlf")
            xmllint(tmp_path / f"{name}.xlf")
    # A pair whose ends are both there keeps its rid.
    if "bx id=\"5\"" in source and suffix == "xlf":
        source_codes, _ = segment_codes(out)
        opening, closing = [code[2] for code in source_codes if code[0] in ("bx", "ex")]
        assert opening is not None and opening == closing
