"""Regenerating JSON i18n catalogues: re-emission, replacements, multilingual roots."""

from __future__ import annotations

import asyncio
import json
import threading

import pytest

from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.exporters.json_i18n_regen import (
    _encode_path,
    _MemoryIndex,
    _ReplacementIndex,
    regenerate_json_i18n,
    regenerate_json_i18n_async,
)
from tesra.parsers.json_i18n import JsonI18nExtractor


def unit(source="s", target=None, path=None, **targets):
    return Data(
        source=source,
        target=target,
        targets={loc.replace("_", "-"): TargetData(text=t) for loc, t in targets.items()},
        extensions={} if path is None else {"json_path": json.dumps(path)},
    )


def doc(units, target_locale=None, target_locales=(), source_locale="en"):
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale, data=dict(units), target_locales=target_locales
    )



@pytest.fixture
def run(tmp_path):
    def run(source: str, document, **options) -> str:
        original = tmp_path / "original.json"
        original.write_bytes(source.encode("utf-8"))
        regenerate_json_i18n(document, original, tmp_path / "out.json", **options)
        return (tmp_path / "out.json").read_bytes().decode("utf-8")

    return run


SOURCE = '{ "a" : "\\u00e9x", "n": 1.0E+2, "l": [true, null, "x", ["y"]], "e": {}, "o": {"b": "B"}, "a": "2"}'


@pytest.mark.parametrize(
    "indent, expected",
    [
        (2, '{\n  "a": "\\u00e9x",\n  "n": 1.0E+2,\n  "l": [\n    true,\n    null,\n    "x",\n    [\n      "y"\n'
            '    ]\n  ],\n  "e": {},\n  "o": {\n    "b": "B"\n  },\n  "a": "2"\n}\n'),
        (0, '{\n"a": "\\u00e9x",\n"n": 1.0E+2,\n"l": [\ntrue,\nnull,\n"x",\n[\n"y"\n]\n],\n"e": {},\n"o": {\n"b": "B"\n},\n'
            '"a": "2"\n}\n'),
        (-4, "same as 0"),
    ],
)
@pytest.mark.parametrize("bom", ["", "\ufeff"], ids=["plain", "byte-order-mark"])
def test_untouched_tokens_are_kept(run, indent, expected, bom):
    # A byte order mark the original opens with, it keeps.
    got = run(bom + SOURCE, doc([]), indent=indent)
    if expected == "same as 0":
        expected = run(SOURCE, doc([]), indent=0)
    assert got == bom + expected


def test_replacements(run):
    units = [
        ("a", unit(de="neu \"é\"\n\x01")),  # both members named a get it
        ("l", unit(de="L")),  # every string in the array, nested arrays too
        ("o.b", unit(de="")),  # an empty text replaces with an empty string
        ("missing.key", unit(de="x")),
    ]
    got = json.loads(run(SOURCE, doc(units, "de")))
    assert got["a"] == 'neu "é"\n\x01'
    assert got["l"] == [True, None, "L", ["L"]] and got["o"] == {"b": ""}
    raw = run(SOURCE, doc(units, "de"))
    assert '"a": "neu \\"é\\"\\n\\u0001"' in raw and raw.count('"a": "neu') == 2


def test_later_unit_decides_and_json_path_wins(run):
    source = '{"a.b": "flat", "a": {"b": "nested"}}'
    units = [
        ("x", unit(path=["a.b"], de="FLAT")),
        ("a.b", unit(de="NESTED", fr="fr")),
        ("a.b#2", unit(path=["a", "b"], fr="only fr")),
    ]
    assert json.loads(run(source, doc(units, "de"))) == {"a.b": "FLAT", "a": {"b": "nested"}}
    # with no locale at all: the only target, else the legacy target
    units = [("k", unit(target="legacy", de="D", fr="F")), ("j", unit(fr="F"))]
    assert json.loads(run('{"k": "1", "j": "2"}', doc(units, None, ("de", "fr")))) == {"k": "legacy", "j": "F"}


@pytest.mark.parametrize("index_type", [_ReplacementIndex, _MemoryIndex])
def test_path_keys_and_limits(index_type):
    assert _encode_path(("a", "b")) == '["a","b"]' and _encode_path(()) == "[]"
    assert _encode_path(('q"\n\x01é',)) == '["q\\"\\n\\u0001é"]'
    _encode_path(("k",) * 256)
    with pytest.raises(ValueError, match="256-level"):
        _encode_path(("k",) * 257)
    with index_type(("de",), True) as index:
        index.add("x", unit(de="1"))
        index.add("x", unit(fr="2"))  # the later unit empties the de slot
        assert index.replacement(("x",), "de", "s") is None
        with pytest.raises(ValueError):
            index.add("x", Data(source="s", extensions={"json_path": "[bad"}))
        for fallback in ("", "{}", '["a", 1]'):
            index.add("a.b", Data(source="s", target="T", extensions={"json_path": fallback}))
            assert index.replacement(("a", "b"), "de", "s") == "T"


@pytest.mark.parametrize(
    "source, error, message",
    [
        ("", ValueError, "Expected JSON object at translation root"),
        ("[]", ValueError, "Expected JSON object at translation root"),
        ('{"a": "x",}', ValueError, "Expected a JSON object member name"),
        ('{"a": "x"} x', ValueError, "Extra data after the top-level JSON object"),
        ('{"a":', ValueError, "Expected a JSON value"),
        ('{"a": [1,]}', ValueError, None),
        ("{" + '"k": {' * 256 + '"s": 1' + "}" * 257, ValueError, "256-level safety limit"),
    ],
)
def test_bad_sources_write_nothing(tmp_path, run, source, error, message, spools):
    before = spools()
    with pytest.raises(error, match=message):
        run(source, doc([("a", unit(de="x"))], "de"))
    assert not (tmp_path / "out.json").exists() and spools() == before


def test_depth_256_is_accepted(run):
    source = '{"k": ' * 255 + '{"s": "v", "e": {}}' + "}" * 255
    path = ["k"] * 255 + ["s"]
    out = run(source, doc([("x", unit(path=path, de="V"))], "de"), indent=0)
    assert '"s": "V"' in out


@pytest.mark.parametrize(
    "options, message",
    [
        ({"indent": 33}, "JSON indentation exceeds the 32-space safety limit"),
        ({"indent": None}, "int object expected"),
        ({"target_locale": 3}, "object expected"),
    ],
)
def test_argument_errors(run, options, message):
    with pytest.raises((ValueError, TypeError), match=message):
        run("{}", doc([]), **options)


def test_locale_limits(run):
    with pytest.raises(ValueError, match="at most 256 target locales"):
        run("{}", doc([], None, ("de",) * 257))
    with pytest.raises(ValueError, match="1024-character"):
        run("{}", doc([], "d" * 1025))


MULTI = '{"version": 3, "en": {"t": "Hello", "m": {"o": "Open"}}, "de_DE": {"t": "Alt"}, "it": "todo"}'


def test_multilingual_rewrite_and_clones(run):
    units = [
        ("t", unit("Hello", path=["t"], **{"de-DE": "Hallo", "fr": "Bonjour", "it": "Ciao"})),
        ("m.o", unit("Open", path=["m", "o"], fr="Ouvrir")),
    ]
    out = run(MULTI, doc(units, None, ("de-DE", "fr", "it")))
    got = json.loads(out)
    assert list(got) == ["version", "en", "de_DE", "it", "fr"]
    assert got["en"] == {"t": "Hello", "m": {"o": "Open"}}
    assert got["de_DE"] == {"t": "Hallo"}
    assert got["it"] == {"t": "Ciao", "m": {"o": "Open"}}  # the string placeholder became a clone
    assert got["fr"] == {"t": "Bonjour", "m": {"o": "Ouvrir"}}
    assert out.endswith("}\n") and not out.endswith("\n\n")


def test_multilingual_repeats_and_source_as_target(run):
    source = '{"en": {"t": "1"}, "de": {"t": "old"}, "de": {"t": "old2"}, "en": {"t": "2"}}'
    got = run(source, doc([("t", unit(de="neu", en="EN"))], None, ("de", "en")))
    assert json.loads(got, object_pairs_hook=list) == [
        ("en", [("t", "1")]), ("de", [("t", "old")]), ("de", [("t", "neu")]), ("en", [("t", "EN")])
    ]


def test_source_member_not_an_object_is_single_root(run):
    got = json.loads(run('{"en": "x", "de": {"t": "a"}}', doc([("de.t", unit(de="B"))], "de")))
    assert got == {"en": "x", "de": {"t": "B"}}


def test_explicit_target_without_root_is_an_error(tmp_path, run):
    units = [("t", unit(fr="Bonjour"))]
    with pytest.raises(ValueError, match="'fr' has no root in the multilingual JSON source"):
        run('{"en": {"t": "Hello"}, "de": {"t": "Hallo"}}', doc(units, None, ("de",)), target_locale="fr")
    assert not (tmp_path / "out.json").exists()
    # a plain catalogue with one locale-named member still regenerates
    got = json.loads(run('{"en": {"t": "Hello"}}', doc([("en.t", unit(fr="Bonjour"))]), target_locale="fr"))
    assert got == {"en": {"t": "Bonjour"}}


def test_streaming_document_and_cancellation(tmp_path, spools):
    original = tmp_path / "o.json"
    original.write_text('{"a": "1"}', encoding="utf-8")
    closed = []

    def items():
        try:
            yield "a", unit(de="A")
        finally:
            closed.append(True)

    document = StreamingStructure(source_locale="en", target_locale="de", items=items())
    asyncio.run(regenerate_json_i18n_async(document, original, tmp_path / "out.json"))
    assert json.loads((tmp_path / "out.json").read_text()) == {"a": "A"} and closed == [True]

    started, release = threading.Event(), threading.Event()

    def slow():
        yield "a", unit(de="A")
        started.set()
        release.wait(5)
        yield "b", unit(de="B")

    async def cancel():
        task = asyncio.ensure_future(regenerate_json_i18n_async(
            StreamingStructure(source_locale="en", target_locale="de", items=slow()), original, tmp_path / "c.json"
        ))
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 5)
        task.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    before = spools()
    asyncio.run(cancel())
    assert not (tmp_path / "c.json").exists() and spools() == before


def test_read_then_regenerate_round_trip(tmp_path):
    original = tmp_path / "app.json"
    original.write_text(
        '{"en": {"a.b": "dot", "a": {"b": "x\\u00e9"}, "n": 2}, "fr": {"a": {"b": "alt"}}}', encoding="utf-8"
    )
    extractor = JsonI18nExtractor(str(original))
    units = {key: u for key, u in extractor.extract(runtime_placeholders=False, inline_placeholders=False)}
    for u in units.values():
        u.targets["de"] = TargetData(text=u.source.upper())
    document = BaseStructure(source_locale=extractor.source_locale, target_locale=None, data=units,
                             target_locales=("de",))
    regenerate_json_i18n(document, original, tmp_path / "out.json")
    again = JsonI18nExtractor(str(tmp_path / "out.json"), target_locale="de")
    assert [(k, u.source, u.target) for k, u in again.extract()] == [("a.b", "dot", "DOT"), ("a.b#2", "xé", "XÉ")]


@pytest.mark.parametrize(
    "document",
    [
        doc([("a", unit("x", target="bad\ud800"))], target_locale="de"),
        doc([("a", unit("x", de="bad\udc00", fr="ok"))], target_locales=("de", "fr")),
    ],
    ids=["legacy-target", "locale-target"],
)
@pytest.mark.parametrize("writer", ["regen", "export"])
def test_a_lone_surrogate_names_the_output_and_the_unit(tmp_path, document, writer):
    from tesra.exporters.json_i18n import export_json_i18n

    original = tmp_path / "original.json"
    original.write_text('{"a": "x", "b": {"c": "y"}}', encoding="utf-8")
    output = str(tmp_path / "out.json")
    code = "U+D800" if document.data["a"].target else "U+DC00"
    with pytest.raises(ValueError) as info:
        if writer == "regen":
            regenerate_json_i18n(document, str(original), output, target_locale="de")
        else:
            document.target_locale = "de"
            export_json_i18n(document, output)
    assert type(info.value) is ValueError
    assert str(info.value) == f"{output!r}, unit 'a': text cannot be encoded as UTF-8: {code} (surrogates not allowed)"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["original.json"]


def test_a_whole_document_is_regenerated_with_the_collector_paused_from_the_first_step(tmp_path, monkeypatch):
    """A full collection started on the worker walks every document the
    process holds and stalls the event loop awaiting it: none may start
    during the run, the scan of the original included; the collector runs
    again afterwards."""
    import gc

    from tesra.exporters import json_i18n_regen

    original = tmp_path / "app.json"
    original.write_text('{"a": "x"}', encoding="utf-8")
    enabled = []
    inspect = json_i18n_regen._inspect_root

    def watched(*args, **kwargs):
        enabled.append(gc.isenabled())
        return inspect(*args, **kwargs)

    monkeypatch.setattr(json_i18n_regen, "_inspect_root", watched)
    assert gc.isenabled()
    asyncio.run(regenerate_json_i18n_async(doc({"a": unit(de="A")}, target_locale="de"), original, tmp_path / "out.json"))
    assert enabled == [False] and gc.isenabled()
    assert json.loads((tmp_path / "out.json").read_text()) == {"a": "A"}
