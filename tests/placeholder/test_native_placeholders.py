"""The placeholder functions of the native module, as the host sees them."""

import copy
import inspect
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tesra import _tesra_native as native
from tesra.data.structure import CodePart, Data, Tags, TargetData, TextPart
from tesra.data.tag_types import TieData, TieType

OPTIONS = (
    "syntaxes=None, gettext_flags=None, auto_detect=True, max_input_bytes=None, "
    "max_occurrences=None, max_placeholder_bytes=None, max_nesting=None)"
)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("detect_placeholders", "detect_placeholders(text, " + OPTIONS),
        ("project_placeholders", "project_placeholders(text, " + OPTIONS),
        ("canonicalize_placeholders", "canonicalize_placeholders(text, " + OPTIONS),
        (
            "reform_placeholders",
            "reform_placeholders(candidate_source, candidate_target, query_source, " + OPTIONS,
        ),
        (
            "project_data_placeholders",
            "project_data_placeholders(data, runtime_placeholders=True, "
            "inline_placeholders=True, project_targets=True, " + OPTIONS,
        ),
        ("resolve_data_placeholders", "resolve_data_placeholders(data)"),
        ("literalize_data_placeholders", "literalize_data_placeholders(data)"),
    ],
)
def test_text_signatures(name, signature):
    function = getattr(native, name)
    assert name + str(inspect.signature(function)) == signature


def test_registration_order():
    names = [n for n in vars(native) if "placeholders" in n]
    assert names == [
        "detect_placeholders",
        "project_placeholders",
        "project_data_placeholders",
        "resolve_data_placeholders",
        "literalize_data_placeholders",
        "canonicalize_placeholders",
        "reform_placeholders",
    ]


def test_detect_tuple_layout():
    found = native.detect_placeholders("Hello %s, you have %1 new {count} items")
    assert found == [
        ("c-printf", "value", "string", "@0", 6, 8, None, None, "%s"),
        ("qt-arg", "value", "any", "1", 19, 21, 20, 21, "%1"),
        ("python-brace", "value", "any", "count", 26, 33, 27, 32, "{count}"),
    ]
    assert native.detect_placeholders("") == []
    # Offsets count UTF-8 bytes, not characters.
    assert native.detect_placeholders("é {n}", ["python-brace"])[0][4:6] == (3, 6)


def test_canonical_and_reform_layouts():
    assert native.canonicalize_placeholders("no placeholder") == ("no placeholder", "v1|")
    assert native.reform_placeholders(
        "{name} has {count}", "{count} and {name}", "{user} has {n}", ["python-brace"]
    ) == ("{n} and {user}", True, "v1|brace:0:value:any;brace:1:value:any")


def test_project_builds_document_model_objects():
    text, tag_map, parts, prefix = native.project_placeholders("Hello %s", syntaxes=["c"])
    assert (text, prefix) == ("Hello {TESRA_P1}", "TESRA")
    assert parts == [TextPart("Hello "), CodePart("tesra-ph-1")]
    entry = tag_map["tesra-ph-1"]
    assert isinstance(entry, TieData)
    assert entry.type is TieType.PLACEHOLDER_STANDALONE
    assert entry.original_text == "%s" and entry.position == 6
    assert entry.attributes["tesra.placeholder.token"] == "{TESRA_P1}"


class Text(str):
    pass


@pytest.mark.parametrize("text", ["plain words é", Text("plain words é"), "", Text("")])
def test_text_without_placeholders_comes_back_as_plain_str(text):
    projected, tag_map, parts, prefix = native.project_placeholders(text)
    canonical, signature = native.canonicalize_placeholders(text)
    for result in (projected, canonical):
        assert type(result) is str and result == text
    assert (tag_map, prefix, signature) == ({}, "TESRA", "v1|")
    assert parts == ([TextPart(text)] if text else [])
    assert all(type(part.value) is str for part in parts)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"auto_detect": None}, TypeError, "auto_detect"),
        ({"auto_detect": 1}, TypeError, "auto_detect"),
        ({"syntaxes": "c-printf"}, TypeError, "syntaxes"),
        ({"gettext_flags": "c-format"}, TypeError, "gettext_flags"),
        ({"syntaxes": ["c", 3]}, TypeError, "syntaxes"),
        ({"max_nesting": -1}, OverflowError, None),
        ({"max_occurrences": 1.5}, TypeError, "max_occurrences"),
        ({"max_nesting": 0}, ValueError, "max_nesting must be greater than zero"),
        (
            {"syntaxes": [" Python Brace "], "max_nesting": 0},
            ValueError,
            "unknown placeholder syntax  Python Brace ",
        ),
        ({"max_input_bytes": 3}, ValueError, "placeholder input is 4 bytes; limit is 3"),
    ],
)
def test_option_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        native.detect_placeholders("a %s", **kwargs)
    if message is not None:
        assert message in str(raised.value)


@pytest.mark.parametrize(
    "name, message",
    [
        ("c\x00x", "unknown placeholder syntax c\x00x"),
        ("x" * 1048576, "unknown placeholder syntax " + "x" * 200 + "... (1048576 bytes)"),
        ("é" * 150, "unknown placeholder syntax " + "é" * 100 + "... (300 bytes)"),
    ],
)
def test_unknown_syntax_names_are_shown_whole_or_clipped(name, message):
    with pytest.raises(ValueError) as raised:
        native.detect_placeholders("a %s", syntaxes=[name])
    assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "call",
    [
        lambda: native.detect_placeholders(b"%s"),
        lambda: native.canonicalize_placeholders(None),
        lambda: native.reform_placeholders("a"),
        lambda: native.reform_placeholders("a", "b", 3),
        lambda: native.project_placeholders("a", unknown=1),
        lambda: native.project_data_placeholders(Data(source="x"), runtime_placeholders=1),
        lambda: native.resolve_data_placeholders(),
    ],
)
def test_argument_kinds(call):
    with pytest.raises(TypeError):
        call()


def test_lone_surrogate_is_refused():
    with pytest.raises(UnicodeEncodeError):
        native.detect_placeholders("a \ud800 %s")


def projected_unit():
    return Data(
        source="Hi %s now",
        target="Salut %s",
        targets={"de": TargetData(text="Hallo %d")},
        tags=Tags(
            source_parts=[TextPart("Hi %s "), CodePart("b1"), TextPart("now"), CodePart("b2")],
            source_tag_map={
                "b1": TieData(id="b1", type=TieType.B_OPEN, attributes={}, attribute_data="",
                              position=3, order=0, pair_id="p", original_name="b",
                              original_text="<b>"),
                "b2": TieData(id="b2", type=TieType.B_CLOSE, attributes={}, attribute_data="",
                              position=6, order=1, pair_id="p", original_name="b",
                              original_text="</b>"),
            },
        ),
    )


def test_data_functions_return_new_objects_and_leave_input_alone():
    unit = projected_unit()
    before = copy.deepcopy(unit)
    projected = native.project_data_placeholders(unit, True, True, True, ["c-printf"])
    assert unit == before
    assert projected is not unit
    assert projected.source == "Hi {TESRA_P1} {TESRA_P2}now{TESRA_P3}"
    assert projected.targets["de"].text == "Hallo {TESRA_P1}"

    snapshot = copy.deepcopy(projected)
    resolved = native.resolve_data_placeholders(projected)
    literal = native.literalize_data_placeholders(projected)
    assert projected == snapshot  # keeps its tokens
    assert resolved.source == "Hi %s now"
    assert resolved.tags.source_parts == unit.tags.source_parts
    assert resolved.targets["de"].text == "Hallo %d"
    assert literal.source == projected.source
    assert literal.tags.source_parts == [TextPart("Hi {TESRA_P1} {TESRA_P2}now{TESRA_P3}")]
    assert literal.tags.source_tag_map == {}


def test_translated_tokens_resolve_and_errors_are_value_errors():
    projected = native.project_data_placeholders(Data(source="Hello %s"))
    projected.targets["fr"] = TargetData(text="Bonjour {TESRA_P1}")
    resolved = native.resolve_data_placeholders(projected)
    assert resolved.targets["fr"].text == "Bonjour %s"
    assert resolved.targets["fr"].tags.parts == [TextPart("Bonjour %s")]

    projected.targets["fr"] = TargetData(text="{TESRA_P1}{TESRA_P1}")
    with pytest.raises(ValueError, match="repeats projected placeholder token {TESRA_P1}"):
        native.resolve_data_placeholders(projected)


def test_engine_runs_without_the_interpreter_lock():
    # Many threads at once must agree with a single-threaded run.
    text = ("word " * 200 + "%s {a} ") * 1000
    expected = native.canonicalize_placeholders(text)
    results = []

    def work():
        results.append(native.canonicalize_placeholders(text))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


PIECES = st.sampled_from(
    ["%s", "%1$d", "{0}", "{name}", "{{x}}", "${v}", "%%", "{", "}", "%", "{TESRA_P1}",
     " ", "é", "word", "\x1f", "{n, plural, one {#} other {#}}"]
)


@settings(max_examples=200, deadline=None)
@given(st.lists(PIECES, max_size=12).map("".join))
def test_projection_round_trips_through_the_host(text):
    unit = Data(source=text, target=text, targets={"fr": TargetData(text=text)})
    projected = native.project_data_placeholders(unit)
    assert native.project_data_placeholders(projected) == projected
    resolved = native.resolve_data_placeholders(projected)
    assert (resolved.source, resolved.target, resolved.targets["fr"].text) == (text, text, text)
    encoded = text.encode()
    for occ in native.detect_placeholders(text):
        assert encoded[occ[4]:occ[5]].decode() == occ[8]
