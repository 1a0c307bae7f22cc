"""Writing JSON i18n catalogues: layouts, routing, the key tree, escaping, round trips."""

from __future__ import annotations

import asyncio
import json
import os
import threading
from unittest import mock

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.exporters import json_i18n_spool
from tesra.exporters.json_i18n import _write_flat_rows, export_json_i18n, export_json_i18n_async
from tesra.exporters.json_i18n_spool import JsonExportSpool, unit_path
from tesra.io.atomic import AsyncExportCancelled
from tesra.parsers.json_i18n import JsonI18nExtractor


def doc(units, target_locale=None, target_locales=(), streaming=False):
    if streaming:
        return StreamingStructure(
            source_locale="en", target_locale=target_locale, items=iter(units), target_locales=target_locales
        )
    return BaseStructure(source_locale="en", target_locale=target_locale, data=dict(units), target_locales=target_locales)


def unit(source, target=None, path=None, **targets):
    extensions = {} if path is None else {"json_path": json.dumps(path)}
    return Data(
        source=source,
        target=target,
        targets={loc.replace("_", "-"): TargetData(text=t) for loc, t in targets.items()},
        extensions=extensions,
    )



def read(path) -> str:
    with open(path, encoding="utf-8", newline="") as handle:
        return handle.read()


def test_layouts_flat_and_nested(tmp_path):
    units = [("menu.open", unit("Open")), ("menu.save", unit("Save")), ("title", unit("T"))]
    export_json_i18n(doc(units), tmp_path / "flat.json", nested=False)
    assert read(tmp_path / "flat.json") == '{\n  "menu.open": "Open",\n  "menu.save": "Save",\n  "title": "T"\n}\n'
    export_json_i18n(doc(units), tmp_path / "nested.json")
    assert read(tmp_path / "nested.json") == (
        '{\n  "menu": {\n    "open": "Open",\n    "save": "Save"\n  },\n  "title": "T"\n}\n'
    )
    for nested in (True, False):
        export_json_i18n(doc([]), tmp_path / "empty.json", nested)
        assert read(tmp_path / "empty.json") == "{}\n"


@pytest.mark.parametrize(
    "paths, expected",
    [
        ([["m", "x"], ["m", "y"]], {"m": {"x": "0", "y": "1"}}),
        ([["m", "y"], ["m", "x"]], {"m": {"y": "0", "x": "1"}}),
        ([["a"], ["b"], ["a"]], {"a": "2", "b": "1"}),
        ([["a"], ["a", "b"]], {"a": {"b": "1"}}),
        ([["a", "b"], ["a", "c"], ["z"], ["a"]], {"a": "3", "z": "2"}),
        ([["z"], ["a"]], {"z": "0", "a": "1"}),
        ([[f"k{i}"] for i in range(11)], {f"k{i}": str(i) for i in range(11)}),
        ([["K"], ["k"], ["é"], ["e\u0301"]], {"K": "0", "k": "1", "é": "2", "e\u0301": "3"}),
    ],
)
def test_key_tree(tmp_path, paths, expected):
    units = [(f"u{i}", unit(str(i), path=p)) for i, p in enumerate(paths)]
    export_json_i18n(doc(units), tmp_path / "out.json")
    written = read(tmp_path / "out.json")
    assert json.loads(written) == expected
    assert list(json.loads(written)) == list(expected)  # member order


def _merged(paths):
    """The key tree as the export promises it: later units win, members keep their first place."""
    root: dict = {}
    for index, path in enumerate(paths):
        node = root
        for name in path[:-1]:
            if not isinstance(node.get(name), dict):
                node[name] = {}
            node = node[name]
        node[path[-1]] = str(index)
    return root


@settings(max_examples=150, deadline=None)
@given(
    paths=st.lists(st.lists(st.sampled_from("abc"), min_size=1, max_size=4), max_size=40),
    batch=st.sampled_from([1, 2, 3, 7, 1024]),
)
def test_key_tree_across_batches(tmp_path_factory, paths, batch):
    # Units go to the spool in batches: a branch emptied or a value turned
    # into a branch in one batch must hold for what earlier batches wrote.
    out = tmp_path_factory.mktemp("tree") / "out.json"
    units = [(f"u{i}", unit(str(i), path=p)) for i, p in enumerate(paths)]
    with mock.patch.object(json_i18n_spool, "_BATCH_UNITS", batch):
        export_json_i18n(doc(units), out)
    assert json.dumps(json.loads(read(out))) == json.dumps(_merged(paths))


@pytest.mark.parametrize(
    "extension, key, expected",
    [
        (None, "a..b", ("a", "", "b")),
        (None, "", ("",)),
        ('{"a": 1}', "x.y", ("x", "y")),
        ("3", "x", ("x",)),
        ('["a", 1]', "x.y", ("x", "y")),
        ('["a.b", "c"]', "x", ("a.b", "c")),
        ("[]", "x", ()),
    ],
)
def test_unit_path(extension, key, expected):
    data = Data(source="s", extensions={} if extension is None else {"json_path": extension})
    assert unit_path(key, data) == expected


@pytest.mark.parametrize(
    "extension, error, message",
    [
        ("[]", ValueError, "o.json', unit 'x': JSON i18n export paths must contain at least one component"),
        (json.dumps(["k"] * 257), ValueError, "o.json', unit 'x': JSON path exceeds the 256-level safety limit"),
        (5, TypeError, "object expected"),
        ("{bad", ValueError, "o.json', unit 'x': Expecting property name"),
    ],
)
def test_path_errors_leave_nothing(tmp_path, extension, error, message, spools):
    before = spools()
    with pytest.raises(error, match=message) as raised:
        export_json_i18n(doc([("x", Data(source="s", extensions={"json_path": extension}))]), tmp_path / "o.json")
    assert type(raised.value) is error
    assert not (tmp_path / "o.json").exists() and spools() == before


def test_escaping_and_chunks(tmp_path):
    texts = ['"\\/\b\f\n\r\t\x1b\x7f\u2028é😀', "a" * 65535 + "e\u0301" + "b" * 10, "x" * 65537]
    rows = [(str(i), t) for i, t in enumerate(texts)]
    _write_flat_rows(str(tmp_path / "c.json"), iter(rows), None)
    raw = (tmp_path / "c.json").read_bytes()
    assert b'"\\"\\\\/\\b\\f\\n\\r\\t\\u001b\x7f\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80"' in raw
    assert json.loads(raw) == dict(rows)
    with pytest.raises(ValueError, match="s.json': text cannot be encoded as UTF-8: U\\+D800") as info:
        _write_flat_rows(str(tmp_path / "s.json"), iter([("k", "\ud800")]), None)
    assert type(info.value) is ValueError
    assert not (tmp_path / "s.json").exists()


def test_unit_text_per_locale(tmp_path):
    units = [
        ("empty", unit("src", "legacy", de="")),
        ("none", unit("src", "legacy", de=None)),
        ("legacy", unit("src", "legacy")),
        ("source", unit("src")),
        ("own", unit("src", de="DE")),
    ]
    expected = {"empty": "src", "none": "src", "legacy": "legacy", "source": "src", "own": "DE"}
    for nested in (True, False):
        export_json_i18n(doc(units, target_locale="de"), tmp_path / "de.json", nested)
        assert json.loads(read(tmp_path / "de.json")) == expected
    # without any locale: the only target, else the legacy target, else the source
    export_json_i18n(doc([("a", unit("s", "L", fr="F")), ("b", unit("s", "L"))]), tmp_path / "n.json")
    assert json.loads(read(tmp_path / "n.json")) == {"a": "F", "b": "L"}


@pytest.mark.parametrize("streaming", [False, True])
def test_routing_to_files_per_locale(tmp_path, streaming):
    units = [("a.b", unit("S", de="D", fr="F"))]
    export_json_i18n(doc(units, None, ("de", "de", "fr"), streaming), tmp_path / "out" / "cat", nested=False)
    assert sorted(os.listdir(tmp_path / "out" / "cat")) == ["de.json", "fr.json"]
    assert json.loads(read(tmp_path / "out" / "cat" / "fr.json")) == {"a.b": "F"}
    export_json_i18n(doc(units, "fr", ("de", "es"), streaming), tmp_path / "one")
    assert json.loads(read(tmp_path / "one")) == {"a": {"b": "F"}}


@pytest.mark.parametrize(
    "locales, target, path, message",
    [
        (("de", "fr"), None, "out/release.old", "needs a target locale or directory output"),
        (("de", "DE"), None, "out", "Target locales produce colliding JSON filenames in '.*/out'$"),
        (("de", "x/y"), None, "out", "Unsafe target locale for JSON filename in '.*/out': 'x/y'$"),
        (("de",) * 257, None, "out", "at most 256 target locales"),
    ],
)
def test_routing_errors(tmp_path, locales, target, path, message):
    with pytest.raises(ValueError, match=message):
        export_json_i18n(doc([("a", unit("s"))], target, locales), tmp_path / path)
    assert not os.listdir(tmp_path)


def test_argument_checks(tmp_path):
    with pytest.raises(TypeError, match="object expected; got dict"):
        export_json_i18n({}, tmp_path / "x.json")
    with pytest.raises(TypeError, match="bool object expected"):
        export_json_i18n(doc([]), tmp_path / "x.json", nested=1)
    with pytest.raises(TypeError, match="object expected; got tuple"):
        export_json_i18n(doc([("a", "b")], streaming=True), tmp_path / "x.json", nested=False)


def test_streaming_items_are_closed_on_failure(tmp_path):
    closed = []

    def items():
        try:
            yield "a", unit("1")
            yield "b", Data(source="2", extensions={"json_path": "[]"})
            yield "c", unit("3")
        finally:
            closed.append(True)

    with pytest.raises(ValueError):
        export_json_i18n(StreamingStructure(source_locale="en", target_locale=None, items=items()), tmp_path / "x")
    assert closed == [True]


def test_spool_checks_and_cleanup(spools):
    before = spools()
    with pytest.raises(TypeError):
        JsonExportSpool(nested=True, target_locales=["de"])
    with JsonExportSpool(nested=True, target_locales=("de",)) as spool:
        with pytest.raises(TypeError, match="TargetData"):
            spool.add("k", Data(source="s", targets={"de": "text"}))
    assert spools() == before


def test_async_export_and_cancellation(tmp_path, spools):
    units = [(f"k{i}", unit(str(i), de="D", fr="F", es="E")) for i in range(3)]
    asyncio.run(export_json_i18n_async(doc(units, None, ("de", "fr", "es")), tmp_path / "all"))
    assert sorted(os.listdir(tmp_path / "all")) == ["de.json", "es.json", "fr.json"]

    started, release = threading.Event(), threading.Event()

    def slow_items():
        yield "a", unit("1")
        started.set()
        release.wait(5)
        yield "b", unit("2")

    async def cancel_while_spooling():
        task = asyncio.ensure_future(
            export_json_i18n_async(StreamingStructure(source_locale="en", target_locale=None, items=slow_items()),
                                   tmp_path / "cancelled.json")
        )
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 5)
        task.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    before = spools()
    asyncio.run(cancel_while_spooling())
    assert not (tmp_path / "cancelled.json").exists() and spools() == before
    with pytest.raises(AsyncExportCancelled):
        cancelled = threading.Event()
        cancelled.set()
        from tesra.exporters.json_i18n import _export_json_i18n

        _export_json_i18n(doc(units, None, ("de", "fr")), str(tmp_path / "dir"), True, cancelled)
    assert not (tmp_path / "dir").exists()


def test_read_export_read_round_trip(tmp_path):
    source = tmp_path / "en.json"
    source.write_text(
        json.dumps({"a.b": "dot", "a": {"b": "nested", "c": "x\n\"y\""}, "t": "1", "dup": {"": "e"}, "n": 3}),
        encoding="utf-8",
    )
    (tmp_path / "de.json").write_text(json.dumps({"a": {"c": "DE"}, "t": "Eins"}), encoding="utf-8")

    def read_units(path, **kwargs):
        extractor = JsonI18nExtractor(str(path), **kwargs)
        return extractor, list(extractor.extract(runtime_placeholders=False, inline_placeholders=False))

    extractor, first = read_units(source, target_filepaths={"de": str(tmp_path / "de.json")})
    document = BaseStructure(
        source_locale=extractor.source_locale, target_locale=None, data=dict(first),
        target_locales=extractor.target_locales,
    )
    export_json_i18n(document, tmp_path / "out" / "de.json")
    _, again = read_units(tmp_path / "out" / "de.json")
    translated = {key: (u.targets["de"].text or u.source) for key, u in first}
    assert [(key, u.source, u.extensions["json_path"]) for key, u in again] == [
        (key, translated[key], u.extensions["json_path"]) for key, u in first
    ]
