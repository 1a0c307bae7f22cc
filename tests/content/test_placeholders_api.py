"""The host placeholder API: argument checks, the calls it makes, the records it returns."""

import dataclasses
import sys
import types

import pytest

import tesra.placeholders as ph
from tesra.data.structure import Data, Tags, TextPart
from tesra.placeholders import (
    CanonicalPlaceholderText,
    PlaceholderOccurrence,
    PlaceholderProjection,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    ReformedTarget,
)

OCCURRENCE = ("c-printf", "value", "string", "@0", 0, 2, None, None, "%s")


@pytest.fixture
def fake_native(monkeypatch):
    """Replaces the native module; records each call and answers from ``results``."""
    calls = []
    results = {
        "detect_placeholders": [OCCURRENCE],
        "project_placeholders": ("{p_P0}", {}, [], "p"),
        "canonicalize_placeholders": ("{0}", "v1|s:0:value:string"),
        "reform_placeholders": ("t", True, "v1|"),
        "project_data_placeholders": Data(source="x"),
        "resolve_data_placeholders": Data(source="r"),
        "literalize_data_placeholders": Data(source="l"),
    }
    module = types.ModuleType("tesra._tesra_native")
    for name in results:
        def function(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return results[_name]
        setattr(module, name, function)
    monkeypatch.setitem(sys.modules, "tesra._tesra_native", module)
    return types.SimpleNamespace(calls=calls, results=results)


def test_public_names():
    assert ph.__all__ == [
        "CanonicalPlaceholderText", "PlaceholderOccurrence", "PlaceholderProjection", "PlaceholderRole",
        "PlaceholderSyntax", "PlaceholderValueType", "ReformedTarget", "canonicalize", "detect",
        "literalize_data", "project", "project_data", "reform", "resolve_data",
    ]
    assert len(PlaceholderSyntax) == 45 and list(PlaceholderSyntax)[-1] == "ycp"
    assert [m.value for m in PlaceholderRole] == ["value", "width", "precision", "selector", "markup"]
    assert len(PlaceholderValueType) == 10


def test_calls_pass_everything_by_position(fake_native):
    ph.detect("t", [PlaceholderSyntax.PYTHON_BRACE, "c-printf"], ["c-format"], auto_detect=False,
              max_occurrences=0)
    ph.project("t", [])
    ph.canonicalize("t")
    ph.reform("a", "b", "c", None, None, max_nesting=3)
    ph.project_data(Data(source="s"), inline_placeholders=False, syntaxes=("qt-arg",), gettext_flags=("f",))
    ph.resolve_data(Data(source="s"))
    options = (None, None, True, None, None, None, None)
    assert [(name, args[1:], kwargs) for name, args, kwargs in fake_native.calls] == [
        ("detect_placeholders", (("python-brace", "c-printf"), ["c-format"], False, None, 0, None, None), {}),
        ("project_placeholders", ((), None, True, None, None, None, None), {}),
        ("canonicalize_placeholders", options, {}),
        ("reform_placeholders", ("b", "c") + options[:6] + (3,), {}),
        ("project_data_placeholders", (True, False, True, ("qt-arg",), ("f",), True, None, None, None, None), {}),
        ("resolve_data_placeholders", (), {}),
    ]


def test_results_become_records(fake_native):
    (found,) = ph.detect("%s")
    assert found == PlaceholderOccurrence(
        PlaceholderSyntax.C_PRINTF, PlaceholderRole.VALUE, PlaceholderValueType.STRING, "@0", 0, 2, None, None, "%s"
    )
    assert type(found.syntax) is PlaceholderSyntax
    assert ph.project("x") == PlaceholderProjection("{p_P0}", {}, [], "p")
    assert ph.canonicalize("x") == CanonicalPlaceholderText("{0}", "v1|s:0:value:string")
    assert ph.reform("a", "b", "c") == ReformedTarget("t", True, "v1|")
    assert ph.literalize_data(Data(source="s")).source == "l"


@pytest.mark.parametrize(
    "name, bad",
    [
        ("detect_placeholders", [("c-printf", "value")]),
        ("detect_placeholders", [("nope",) + OCCURRENCE[1:]]),
        ("detect_placeholders", ()),
        ("project_placeholders", ("t", {}, [])),
        ("canonicalize_placeholders", ("t", None)),
        ("reform_placeholders", ("t", 1, "s")),
        ("resolve_data_placeholders", "not data"),
    ],
)
def test_bad_result_shapes_are_type_errors(fake_native, name, bad):
    fake_native.results[name] = bad
    call = {
        "detect_placeholders": lambda: ph.detect("t"),
        "project_placeholders": lambda: ph.project("t"),
        "canonicalize_placeholders": lambda: ph.canonicalize("t"),
        "reform_placeholders": lambda: ph.reform("a", "b", "c"),
        "resolve_data_placeholders": lambda: ph.resolve_data(Data(source="s")),
    }[name]
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ph.detect(b"t"), "str object expected; got bytes"),
        (lambda: ph.reform("a", None, "c"), "str object expected; got NoneType"),
        (lambda: ph.detect("t", auto_detect=1), "bool object expected; got int"),
        (lambda: ph.project("t", max_input_bytes=1.5), "int or None object expected; got float"),
        (lambda: ph.canonicalize("t", max_nesting=True), "int or None object expected; got bool"),
        (lambda: ph.detect("t", [1]), "tesra.placeholders.PlaceholderSyntax or str object expected; got int"),
        (lambda: ph.resolve_data("s"), "tesra.data.structure.Data object expected; got str"),
        (lambda: ph.literalize_data(None), "tesra.data.structure.Data object expected; got NoneType"),
        (lambda: ph.project_data(Data(source="s"), project_targets=0), "bool object expected; got int"),
        (lambda: ph.project_data(Data(source="s"), syntaxes=[2.0]),
         "tesra.placeholders.PlaceholderSyntax or str object expected; got float"),
    ],
)
def test_argument_checks_come_before_the_engine(fake_native, call, message):
    with pytest.raises(TypeError, match="^" + message + "$"):
        call()
    assert fake_native.calls == []


def test_project_data_takes_options_by_keyword_only(fake_native):
    with pytest.raises(TypeError):
        ph.project_data(Data(source="s"), ["c-printf"])


def test_missing_native_module_is_an_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "tesra._tesra_native", types.ModuleType("tesra._tesra_native"))
    with pytest.raises(ImportError):
        ph.detect("x")


def test_records_are_immutable_values():
    occurrence = PlaceholderOccurrence(
        PlaceholderSyntax.C_PRINTF, PlaceholderRole.VALUE, PlaceholderValueType.ANY, "k", 0, 1, None, None, "%"
    )
    with pytest.raises(AttributeError):
        occurrence.key = "other"
    with pytest.raises(AttributeError):
        del occurrence.key
    assert hash(occurrence) == hash(dataclasses.replace(occurrence))
    with pytest.raises(TypeError):
        hash(PlaceholderProjection("t", {}, [], "p"))


# -- against the engine ---------------------------------------------------------


def test_engine_round_trip():
    assert ph.detect("no placeholders here") == ()
    found = ph.detect("%s and {name}")
    assert [(o.syntax, o.key_start_byte) for o in found] == [
        (PlaceholderSyntax.C_PRINTF, None), (PlaceholderSyntax.PYTHON_BRACE, 8)
    ]
    unit = Data(source="Hello {name}", target="Bonjour {name}")
    projected = ph.project_data(unit)
    assert projected is not unit and unit.tags is None and "{name}" not in projected.source
    assert ph.resolve_data(projected).source == "Hello {name}"
    assert ph.literalize_data(projected).target == projected.target
    with pytest.raises(ValueError):
        ph.detect("x", max_occurrences=0)
    with pytest.raises(ValueError):
        ph.detect("x", ["no-such-syntax"])
    unchanged = Data(source="plain", tags=Tags(source_parts=[TextPart("plain")]))
    assert ph.resolve_data(unchanged).source == "plain"
