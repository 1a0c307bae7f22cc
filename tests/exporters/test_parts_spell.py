"""Whether a segment's parts still spell its text: the engine tells for the
package's own records (a read's compact code attributes left unmade), the
content rules for anything else, and both agree."""

from __future__ import annotations

import pytest

import tesra.parse
from tesra._tesra_native import _parts_spell
from tesra.data.structure import CodePart, TextPart
from tesra.data.tag_types import TieData, TieType
from tesra.exporters._segments import chosen_parts
from tesra.types.content import legacy_parts_match_text

TOKEN = "{tp_P0}"


def token_code(token=TOKEN):
    return TieData(id="p", type=TieType.PLACEHOLDER_STANDALONE, attributes={"tesra.placeholder.token": token})


BR = TieData(id="1", type=TieType.BR)


@pytest.mark.parametrize(
    "text, parts, tag_map, expected",
    [
        ("ab", [TextPart("a"), CodePart("x"), TextPart("b")], {"x": BR}, True),
        ("ab", [TextPart("a"), CodePart("gone"), TextPart("b")], {}, True),  # a code the map lacks
        ("a b", [TextPart("a"), TextPart("b")], None, False),
        ("ab", [TextPart("a")], {}, False),  # text beyond the parts
        ("a", [TextPart("a"), TextPart("b")], {}, False),  # parts beyond the text
        ("ba", [TextPart("a"), TextPart("b")], {}, False),
        ("a", [TextPart(""), TextPart("a"), TextPart("")], {}, True),
        (f"n {TOKEN}", [TextPart("n "), CodePart("p")], {"p": token_code()}, True),
        (f"n {TOKEN}", [TextPart("n "), CodePart("p")], None, False),
        (f"n {TOKEN}", [TextPart("n "), CodePart("p")], {"p": token_code("{tp_P1}")}, False),
        ("n ", [TextPart("n "), CodePart("p")], {"p": token_code()}, False),
        ("é€𝄞", [TextPart("é"), TextPart("€𝄞")], {}, True),
    ],
)
def test_the_engine_and_the_content_rules_agree(text, parts, tag_map, expected):
    assert _parts_spell(text, parts, tag_map) is expected
    assert legacy_parts_match_text(text, parts, tag_map) is expected
    assert chosen_parts(text, parts, tag_map) == ((parts, tag_map) if expected else ([TextPart(text)], {}))


@pytest.mark.parametrize(
    "text, parts, tag_map",
    [
        ("a", ["a"], {}),
        ("ab", [TextPart("a"), CodePart("x"), TextPart("b")], {"x": "not a code"}),
        ("a", [TextPart("a"), CodePart("p")], {"p": TieData(id="p", type=TieType.BR, attributes={
            "tesra.placeholder.token": 1})}),
    ],
    ids=["not a part", "not a code", "a token not a text"],
)
def test_what_the_engine_does_not_read_is_refused_by_the_content_rules(text, parts, tag_map):
    assert _parts_spell(text, parts, tag_map) is None
    with pytest.raises(TypeError):
        chosen_parts(text, parts, tag_map)


def test_a_read_segment_is_told_without_making_its_codes_attributes(tmp_path):
    path = tmp_path / "codes.xlf"
    path.write_text(
        '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="b" source-language="en" target-language="de" datatype="plaintext"><body>'
        '<trans-unit id="u1"><source>A <g id="1">bold</g> <x id="2"/></source>'
        '<target>B <g id="1">fett</g> <x id="2"/></target></trans-unit></body></file></xliff>',
        encoding="utf-8",
    )
    unit = tesra.parse.xliff(str(path), progress=False).data["u1"]
    parts, tag_map = unit.tags.target_parts, unit.tags.target_tag_map
    kept = [type(code)._tesra_slot_readers_["attributes"](code) for code in tag_map.values()]
    assert all(type(form) is tuple for form in kept)  # as the read left them

    assert _parts_spell(unit.target, parts, tag_map) is True
    assert _parts_spell(unit.target.replace("fett", "kursiv"), parts, tag_map) is False
    assert [type(code)._tesra_slot_readers_["attributes"](code) for code in tag_map.values()] == kept
