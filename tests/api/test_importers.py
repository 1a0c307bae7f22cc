"""The import dispatcher and its shared helpers: dispatch, collection and merging, native routes."""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
from pathlib import Path

import pytest

from tesra import importers
from tesra._routes import common
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData, UnitMap
from tesra.format_detection import TesraInputFormat
from tesra.types.content import TagSyntax, UnsupportedTagPolicy

from .conftest import unit

DEFAULTS = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": True,
    "inline_placeholders": True,
    "placeholder_syntaxes": None,
}


# --- dispatch ----------------------------------------------------------------


@pytest.mark.parametrize("detected, name", importers._DISPATCH)
@pytest.mark.parametrize(
    "entry, prefix, suffix",
    [
        (importers.import_file, "import_", ""),
        (importers.stream_file, "stream_", ""),
        (importers.import_file_async, "import_", "_async"),
    ],
)
def test_each_format_reaches_its_route_with_only_the_common_options(
    monkeypatch, detected, name, entry, prefix, suffix
):
    calls = []
    monkeypatch.setattr(importers, "_refuse_special_file", lambda path: None)  # no file behind the name
    monkeypatch.setattr(importers, "detect_format", lambda path: detected)
    monkeypatch.setattr(
        importers, f"{prefix}{name}{suffix}",
        lambda path, **kw: calls.append((path, kw)) or "routed", raising=False,
    )
    assert entry("some/file", include_tags=True) == "routed"
    assert calls == [("some/file", {**DEFAULTS, "include_tags": True})]


def test_reading_a_po_file_loads_its_own_route_only(tmp_path):
    # Each format's route loads with its first file: the others cost a
    # small catalogue's first read a fair share of its time.
    path = tmp_path / "de.po"
    path.write_text('msgid "a"\nmsgstr "b"\n', encoding="utf-8")
    others = ["tesra._routes.tmx", "tesra._routes.xliff", "tesra._routes.office", "tesra._routes.tabular",
              "tesra._routes.documents", "tesra._routes.json_i18n", "tesra.office", "tesra.parsers.xliff.extraction",
              "tesra.parsers.tmx.extraction"]
    script = (
        "import sys, tesra\n"
        f"document = tesra.Tesra.parse({str(path)!r}).document\n"
        "print(document.data['a'].target, 'tesra._routes.po' in sys.modules)\n"
        f"print(*[name for name in {others!r} if name in sys.modules])\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split("\n")[:2] == ["b True", ""]


def test_reading_a_native_text_file_loads_no_interchange_reader(native_file, small_document):
    # A whole read's start is a user's wait on every small file.
    path = native_file(small_document)
    others = ["tesra.parsers.interchange", "tesra._routes.tmx", "tesra._routes.xliff", "tesra._routes.po",
              "tesra.parsers.tmx.extraction", "tesra.parsers.xliff.extraction"]
    script = (
        "import sys, tesra.parse\n"
        f"print(len(tesra.parse.tesra({path!r}, progress=False).data))\n"
        f"print(*[name for name in {others!r} if name in sys.modules])\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split("\n")[:2] == ["3", ""]


def test_tesra_json_never_goes_to_json_i18n(monkeypatch, tmp_path):
    path = tmp_path / "doc.json"
    path.write_text('{"source_locale": "en", "data": {"u": {"source": "x"}}}', encoding="utf-8")
    monkeypatch.setattr(importers, "import_json_i18n", lambda *a, **k: pytest.fail("json_i18n"),
                        raising=False)
    document = importers.import_file(str(path))
    assert list(document.data) == ["u"]


@pytest.mark.parametrize("entry", [importers.import_file, importers.stream_file,
                                   importers.import_file_async])
def test_entry_points_refuse_path_objects_and_fail_detection_at_the_call(entry, tmp_path):
    unknown = tmp_path / "notes.bin"
    unknown.write_bytes(b"\x00\x01\x02 nothing known")
    with pytest.raises(TypeError, match="str object expected"):
        entry(unknown)
    with pytest.raises(ValueError, match="Could not detect input format"):
        entry(str(unknown))


def test_a_format_without_a_reader_yet_says_so(monkeypatch):
    monkeypatch.setattr(importers, "_refuse_special_file", lambda path: None)
    monkeypatch.setattr(importers, "detect_format", lambda path: TesraInputFormat.IDML)
    monkeypatch.delattr(importers, "import_idml", raising=False)
    monkeypatch.setitem(sys.modules, "tesra._routes.documents", None)  # a build without its module
    with pytest.raises(NotImplementedError, match="idml"):
        importers.import_file("x.idml")


def test_an_unknown_detected_value_is_unsupported(monkeypatch):
    monkeypatch.setattr(importers, "_refuse_special_file", lambda path: None)
    monkeypatch.setattr(importers, "detect_format", lambda path: "nothing")
    with pytest.raises(ValueError, match="^Unsupported input format: x.y$"):
        importers.import_file("x.y")


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"include_tags": 1}, "bool"),
        ({"tag_syntax": "html"}, "tesra.types.content.TagSyntax"),
        ({"unsupported_tags": "drop"}, "tesra.types.content.UnsupportedTagPolicy"),
        ({"runtime_placeholders": None}, "bool"),
        ({"inline_placeholders": 0}, "bool"),
        ({"progress": "yes"}, "bool"),
        ({"progress": None}, "bool"),
    ],
)
@pytest.mark.parametrize("route", [importers.import_tesra, importers.import_tesra_json])
def test_route_options_are_checked_before_the_file_is_opened(route, options, expected):
    with pytest.raises(TypeError, match=f"^{expected} object expected"):
        route("/does/not/exist.tesra", **options)


# --- collection and merging -------------------------------------------------


def test_repeated_ids_merge_into_the_first_unit():
    first = Data("Hello", targets={"fr": TargetData("Bonjour")}, extensions={"k": "1", "a": "x"})
    second = Data("", "legacy", targets={"fr": TargetData("Salut"), "de": TargetData("Hallo")},
                  comments=["c"], extensions={"k": "2"})
    collected = common._collect_items(
        iter([("u", first), ("v", unit("other")), ("u", second)]), "x", False
    )
    assert list(collected) == ["u", "v"]
    merged = collected["u"]
    assert merged is first
    assert merged.source == "Hello"
    assert {k: t.text for k, t in merged.targets.items()} == {"fr": "Salut", "de": "Hallo"}
    assert merged.target == "legacy"
    assert merged.comments == ["c"]
    assert merged.extensions == {"k": "2", "a": "x"}


@pytest.mark.parametrize(
    "existing, incoming, expected_source",
    [
        (Data(""), Data("filled"), "filled"),
        (Data("kept"), Data(""), "kept"),
        (Data("same"), Data("same", "t"), "same"),
    ],
)
def test_merge_takes_a_source_only_where_there_was_none(existing, incoming, expected_source):
    collected = common._collect_items([("u", existing), ("u", incoming)], "x", False)
    assert list(collected) == ["u"] and collected["u"].source == expected_source


def test_a_repeated_id_with_another_source_is_kept_apart(monkeypatch):
    # The second unit's translation was made for another text: it must not
    # be paired with the first unit's source.
    from tesra.core.logger import logger

    warnings = []
    monkeypatch.setattr(logger, "warning", lambda *args: warnings.append(args[0] % args[1:]))
    pairs = [("u", Data("Open", "Ouvrir")), ("u", Data("Close", "Fermer")),
             ("u", Data("Quit", "Quitter")), ("u#2", Data("Stray"))]
    collected = common._collect_items(pairs, "x", False)
    assert warnings[0] == "unit id 'u' repeated with another source; the later unit is kept as 'u#2'"
    assert len(warnings) == 3
    assert {k: (v.source, v.target) for k, v in collected.items()} == {
        "u": ("Open", "Ouvrir"),
        "u#2": ("Close", "Fermer"),
        "u#3": ("Quit", "Quitter"),
        "u#2#2": ("Stray", None),  # the file's own "u#2" met the id taken above
    }
    with pytest.raises(ValueError, match="different sources"):
        common._merge_data(Data("Open"), Data("Close"))


def test_the_same_object_twice_is_stored_once():
    shared = Data("x", comments=["c"])
    collected = common._collect_items([("u", shared), ("u", shared)], "x", False)
    assert collected["u"].comments == ["c"]


def xliff_unit(locale: str, segment: str = "", source: str = "Hi") -> Data:
    extensions = {"resource": "f.xlf", "resource_index": "0", "unit_id": "1"}
    if segment:
        extensions["segment_id"] = segment
    return Data(source, targets={locale: TargetData(locale)}, extensions=extensions)


def test_xliff_units_split_by_locale_merge_under_the_first_id():
    pairs = [("x1", xliff_unit("fr")), ("x2", xliff_unit("de")), ("x3", xliff_unit("fr", "s2"))]
    collected = common._collect_items(pairs, "x", False)
    assert list(collected) == ["x1", "x3"]
    assert list(collected["x1"].targets) == ["fr", "de"]
    plain = common._collect_items(pairs, "x", False, merge_xliff=False)
    assert list(plain) == ["x1", "x2", "x3"]


COLLECTED_PAIRS = {
    "new ids": lambda: [("a", Data("1")), ("b", Data("2")), ("c", Data("3"))],
    "repeated id": lambda: [("u", Data("Hello", targets={"fr": TargetData("Bonjour")})), ("v", Data("v")),
                            ("u", Data("", "legacy", targets={"de": TargetData("Hallo")}))],
    "repeated id, other source": lambda: [("u", Data("Open")), ("u", Data("Close")), ("u#2", Data("Stray"))],
    "xliff units split by locale": lambda: [("x1", xliff_unit("fr")), ("y", Data("y")),
                                            ("x2", xliff_unit("de")), ("x3", xliff_unit("fr", "s2"))],
    "extensions without a merge": lambda: [("a", Data("1", extensions={"k": "v"})), ("b", Data("2"))],
}


@pytest.mark.parametrize("size", [1, 2, 3, 64])
@pytest.mark.parametrize("case", COLLECTED_PAIRS)
def test_batches_are_collected_as_single_pairs(case, size):
    pairs = COLLECTED_PAIRS[case]()
    batches = [pairs[i:i + size] for i in range(0, len(pairs), size)]
    expected = common._collect_items(COLLECTED_PAIRS[case](), "x", False)
    collected = common._collect_batches(iter(batches), "x", False)
    assert type(collected) is UnitMap
    assert list(collected.items()) == list(expected.items())


@pytest.mark.parametrize(
    "extensions, identity",
    [
        ({"unit_id": "1", "resource_index": 0}, ("", "1", "S")),
        ({"unit_id": "1", "segment_id": "s", "resource": "r", "resource_index": 0}, ("r", "1:s", "S")),
        ({"unit_id": "1"}, None),
        ({"unit_id": "", "resource_index": 0}, None),
    ],
)
def test_xliff_merge_identity(extensions, identity):
    assert common._xliff_merge_identity(Data("S", extensions=extensions)) == identity


@pytest.mark.parametrize(
    "existing, incoming, mergeable",
    [
        (Data("s"), Data("s"), False),
        (Data("s", "t", targets={"fr": TargetData("a")}), Data("s", targets={"de": TargetData("b")}), False),
        (Data("s", targets={"fr": TargetData("a")}), Data("s", targets={"fr": TargetData("b")}), False),
        (Data("s", targets={"fr": TargetData("a")}), Data("s", targets={"de": TargetData("b")}), True),
    ],
)
def test_xliff_target_merge_test(existing, incoming, mergeable):
    assert common._can_merge_xliff_targets(existing, incoming) is mergeable


@pytest.mark.parametrize(
    "extensions, syntax",
    [
        ({}, TagSyntax.HTML),
        ({"input_format": "csv"}, TagSyntax.HTML),
        ({"input_format": "TMX"}, TagSyntax.HTML),
        ({"input_format": "tmx"}, TagSyntax.TMX_14),
        ({"input_format": "idml"}, TagSyntax.IDML),
        ({"input_format": "xliff"}, TagSyntax.XLIFF_12),
        ({"input_format": "xliff", "xliff_version": "2"}, TagSyntax.XLIFF_20),
        ({"input_format": "xliff", "xliff_version": "2.10"}, TagSyntax.XLIFF_21),
        ({"input_format": "xliff", "xliff_version": "3.0"}, TagSyntax.XLIFF_12),
    ],
)
def test_native_syntax_of_a_read_document(extensions, syntax):
    assert common._native_syntax_for_extensions(extensions) is syntax


def test_collection_closes_the_reader_and_the_bar_on_failure(monkeypatch):
    closed = []

    class Bar:
        def __init__(self, iterable, **kw):
            self.iterable = iterable
            closed.append(("bar opened", kw))

        def __iter__(self):
            return iter(self.iterable)

        def close(self):
            closed.append("bar")

    def reader():
        try:
            yield ("a", Data("x"))
            yield "not a pair"
        finally:
            closed.append("reader")

    monkeypatch.setattr(common, "tqdm", Bar)
    with pytest.raises(TypeError, match="tuple\\[str, tesra.data.structure.Data\\]"):
        common._collect_items(reader(), "Parsing Tesra", True)
    assert closed == [("bar opened", {"desc": "Parsing Tesra", "unit": "units"}), "bar", "reader"]


def test_collapse_single_target():
    with_target = Data("s", targets={"fr": TargetData("t", meta=Data("x").meta)})
    without = Data("s", "legacy", targets={"de": TargetData("d")})
    common._collapse_single_target({"a": with_target, "b": without}, "fr")
    assert (with_target.target, with_target.targets) == ("t", {})
    assert (without.target, without.targets, without.tags) == ("legacy", {}, None)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("fr", ("fr", "de"), "x"), None),
        (("fr", (), ""), "fr"),
        ((None, ("de",), "x"), "de"),
        ((None, (), "it"), "it"),
        ((None, (), ""), None),
    ],
)
def test_resolved_target_locale(args, expected):
    assert common._resolved_target_locale(*args) == expected


def test_primed_stream_and_counting_items():
    closed = []

    def source():
        try:
            yield ("a", Data("1"))
            yield ("b", Data("2"))
        finally:
            closed.append(True)

    primed = common._prime_items(source())
    assert [k for k, _ in primed] == ["a", "b"] and closed == [True]
    assert list(common._prime_items(iter(()))) == []
    counting = common._CountingItems(iter([("a", Data("1")), ("b", Data("2")), ("c", Data("3"))]))
    assert len(list(counting)) == 3 and counting.count == 3
    list(counting)
    assert counting.count == 3


def test_target_unit_as_target_copies_its_containers():
    source = Data("s", "t", comments=["c"], extensions={"k": "v"})
    target = common.target_unit_as_target(source)
    target.comments.append("more")
    target.extensions["k"] = "w"
    assert (target.text, source.comments, source.extensions) == ("t", ["c"], {"k": "v"})


# --- native routes ------------------------------------------------------------


def test_native_text_routes_keep_the_header_and_copy_extensions(native_file, small_document):
    small_document.target_locales = ("fr", "de")
    path = native_file(small_document)
    document = importers.import_tesra(path, progress=False)
    assert type(document) is BaseStructure
    assert (document.source_locale, document.target_locales) == ("en", ("fr", "de"))
    assert list(document.data) == ["a", "b", "c"]
    document.extensions["changed"] = "yes"
    stream = importers.stream_tesra(path)
    assert type(stream) is StreamingStructure and "changed" not in stream.extensions
    assert [k for k, _ in stream.items] == ["a", "b", "c"]


def test_native_text_file_without_units(tmp_path):
    path = tmp_path / "empty.tesra"
    path.write_text('@tesra 1\ndocument {\n  source_locale = "de"\n}\n', encoding="utf-8")
    document = importers.import_tesra(str(path), progress=False)
    assert (document.source_locale, dict(document.data)) == ("de", {})
    assert list(importers.stream_tesra(str(path)).items) == []


def test_streaming_fails_at_the_call_and_async_at_the_first_step(tmp_path):
    missing = str(tmp_path / "missing.tesra")
    with pytest.raises(FileNotFoundError):
        importers.stream_tesra(missing)
    for route in (importers.import_tesra_async, importers.import_tesra_json_async):
        bridge = route(missing)  # nothing is opened yet

        async def first_step():
            async with bridge:
                return await bridge.__anext__()

        with pytest.raises(FileNotFoundError):
            asyncio.run(first_step())


def test_progress_bar_labels(monkeypatch, native_file, small_document, tmp_path):
    labels = []
    real = common.tqdm
    monkeypatch.setattr(common, "tqdm",
                        lambda it, **kw: labels.append(kw["desc"]) or real(it, disable=True))
    text = native_file(small_document)
    importers.import_tesra(text)
    json_path = tmp_path / "doc.json"
    from tesra.logic import Tesra

    Tesra(importers.import_tesra(text, progress=False)).output(json_path)
    importers.import_tesra_json(str(json_path))
    importers.import_tesra_json(str(json_path), progress=False)
    assert labels == ["Parsing Tesra", "Parsing Tesra JSON"]


@pytest.mark.parametrize("broken", [False, True], ids=["whole", "failing"])
def test_a_whole_read_parses_while_its_progress_bar_loads(monkeypatch, native_file, tmp_path, broken):
    from tesra.parsers.tesra import TesraExtractor

    events = []

    class Bar:
        def __init__(self, iterable, **kw):
            events.append(("bar", iterable, kw))

        def update(self, n):
            events.append(n)

        def close(self):
            events.append("closed")

    started = TesraExtractor.read_ahead
    monkeypatch.setattr(TesraExtractor, "read_ahead",
                        lambda self, *args: events.append("parsing") or started(self, *args))
    monkeypatch.setattr(common, "tqdm", Bar)
    document = BaseStructure("en", None, {f"u{i}": unit(f"s{i}", f"t{i}") for i in range(2500)})
    path = native_file(document)
    if broken:
        text = Path(path).read_text(encoding="utf-8")
        Path(path).write_text(text.replace('unit "u2100" {', 'unit "u2100" {\n  sauce = "x"'), encoding="utf-8")
        with pytest.raises(ValueError, match=f"^'{path}': TSR010 at line"):
            importers.import_tesra(path)
    else:
        assert importers.import_tesra(path).data == document.data
    counts = [1024, 1024, 52 if broken else 452]  # the units before a failure are handed over first
    assert events == ["parsing", ("bar", None, {"desc": "Parsing Tesra", "unit": "units"}), *counts, "closed"]


def test_native_text_to_json_and_back_is_equal(native_file, small_document, tmp_path):
    from tesra.logic import Tesra

    first = Tesra.parse(native_file(small_document))
    first.output(tmp_path / "doc.json")
    second = Tesra.parse(str(tmp_path / "doc.json"))
    assert second.document == first.document
    again = importers.stream_tesra_json(str(tmp_path / "doc.json"))
    assert again.extensions == {"input_format": "tmx"}
    assert [k for k, _ in again.items] == ["a", "b", "c"]


def test_async_native_routes_yield_every_unit(native_file, small_document, tmp_path):
    from tesra.logic import Tesra

    path = native_file(small_document)
    Tesra.parse(path).output(tmp_path / "doc.json")

    async def collect(bridge):
        return [unit_id async for unit_id, _ in bridge]

    assert asyncio.run(collect(importers.import_tesra_async(path))) == ["a", "b", "c"]
    json_ids = asyncio.run(collect(importers.import_tesra_json_async(str(tmp_path / "doc.json"))))
    assert json_ids == ["a", "b", "c"]


def test_collection_pauses_the_cyclic_collector_and_restores_it():
    import gc

    seen = []

    def reader(fail):
        seen.append(gc.isenabled())
        yield ("a", Data("x"))
        if fail:
            raise OSError("disk")

    assert gc.isenabled()
    common._collect_items(reader(False), "x", False)
    with pytest.raises(OSError):
        common._collect_items(reader(True), "x", False)
    assert seen == [False, False] and gc.isenabled()
    gc.disable()
    try:
        common._collect_items(reader(False), "x", False)
        assert not gc.isenabled()  # a host that switched it off keeps it off
    finally:
        gc.enable()


def test_resumed_collector_keeps_what_a_caller_froze_and_frees_cycles_later():
    import gc
    import weakref

    class Node:
        pass

    def reader():
        yield ("a", Data("x"))

    common._collect_items(reader(), "x", False)
    assert gc.get_freeze_count() == 0  # nothing stays frozen
    cycle = Node()
    cycle.self = cycle
    gone = weakref.ref(cycle)
    del cycle
    common._collect_items(reader(), "x", False)
    gc.collect()
    assert gone() is None  # a cycle made before the read is still collected
    kept = [Node()]
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        common._collect_items(reader(), "x", False)
        assert gc.get_freeze_count() == frozen and gc.isenabled()
    finally:
        gc.unfreeze()
    del kept


CODED_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="x" creationtoolversion="1" segtype="sentence" o-tmf="x"
 adminlang="en" srclang="en" datatype="plaintext"/><body>
<tu tuid="a"><tuv xml:lang="en"><seg>Hello <bpt i="1">&lt;b&gt;</bpt>{name}<ept i="1">&lt;/b&gt;</ept> and %s</seg></tuv>
<tuv xml:lang="fr"><seg>Bonjour <bpt i="1">&lt;b&gt;</bpt>{name}<ept i="1">&lt;/b&gt;</ept> et %s</seg></tuv></tu>
<tu tuid="b"><tuv xml:lang="en"><seg>Plain</seg></tuv><tuv xml:lang="fr"><seg>Simple {n}</seg></tuv></tu>
<tu tuid="c"><tuv xml:lang="en"><seg>Bare</seg></tuv></tu>
</body></tmx>
"""


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"runtime_placeholders": False, "inline_placeholders": False},
        {"include_tags": True},
        {"include_tags": True, "tag_syntax": TagSyntax.HTML, "runtime_placeholders": False},
        {"placeholder_syntaxes": ["python-brace"]},
    ],
    ids=["defaults", "nothing projected", "tags", "tags only", "one syntax"],
)
def test_native_text_routes_project_as_the_unit_stream_does(tmp_path, options):
    # The routes project whole batches; each unit must come out as the
    # projection of single units makes it.
    import tesra
    from tesra.parsers.projection import project_items
    from tesra.parsers.tesra import TesraExtractor

    tmx = tmp_path / "coded.tmx"
    tmx.write_text(CODED_TMX, encoding="utf-8")
    path = str(tmp_path / "coded.tesra")
    tesra.write.tesra(tesra.parse.tmx(str(tmx)), path)
    full = {"include_tags": False, "tag_syntax": TagSyntax.NATIVE,
            "unsupported_tags": UnsupportedTagPolicy.ERROR, **options}
    expected = list(project_items(TesraExtractor(path).extract(), native_syntax=TagSyntax.TMX_14, **full))
    assert list(importers.import_tesra(path, progress=False, **options).data.items()) == expected
    assert list(importers.stream_tesra(path, **options).items) == expected

    async def read_async():
        return [item async for item in importers.import_tesra_async(path, **options)]

    assert asyncio.run(read_async()) == expected


TMX_OF_ONE = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext" '
    'segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/><body>'
    '<tu tuid="1"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv></tu>'
    "</body></tmx>\n"
)


@pytest.mark.parametrize("read", [
    lambda path: __import__("tesra").parse.tmx(path, progress=False),
    lambda path: __import__("tesra").parse.tmx(path),
    lambda path: __import__("tesra").parse.file(path),
    lambda path: __import__("tesra").Tesra.parse(path),
], ids=["tmx", "tmx with progress", "file", "Tesra.parse"])
def test_a_fault_after_the_reader_names_the_file(read, tmp_path, monkeypatch):
    # A unit's projection fails after the reader has done its part: the
    # caller still learns which file it was.
    def refuse(*args, **kwargs):
        raise ValueError("placeholder input is 9 bytes; limit is 8")

    monkeypatch.setattr(common, "_project_materialized", refuse)
    monkeypatch.setattr(common, "_collect_items", refuse)
    path = tmp_path / "one.tmx"
    path.write_text(TMX_OF_ONE, encoding="utf-8")
    with pytest.raises(ValueError, match=r"one\.tmx.*placeholder input is 9 bytes; limit is 8"):
        read(str(path))


def _catalogue_entry(n: int) -> str:
    """A PO entry of a catalogue whose placeholders depend on its flags."""
    kind = n % 6
    if kind == 0:
        return f'#, c-format\nmsgid "%d files in {n}"\nmsgstr "%d Dateien in {n}"\n'
    if kind == 1:
        return f'#, python-brace-format\nmsgid "{{count}} items {n}"\nmsgstr "{{count}} Einträge {n}"\n'
    if kind == 2:
        return (f'#, c-format\nmsgid "one file {n}"\nmsgid_plural "%d files {n}"\n'
                f'msgstr[0] "eine Datei {n}"\nmsgstr[1] "%d Dateien {n}"\n')
    if kind == 3:
        return f'#, no-c-format\nmsgid "100% sure {n} %s"\nmsgstr ""\n'
    if kind == 4:
        return f'msgctxt "menu"\nmsgid "Plain entry {n}"\nmsgstr "Einfach {n}"\n'
    return f'msgid "Hello {{name}} and %s {n}"\nmsgstr "Hallo {{name}} und %s {n}"\n'


# A unit whose projection is refused: its tag map already holds projection metadata.
_REFUSED_UNIT = """unit "refused" {
  source = "see {x}"
  tags {
    source_tag "1" {
      id = "1"
      type = a.open
      attribute "tesra.placeholder.kind" = "bogus"
    }
    source_parts {
      text = "see "
      code = "1"
    }
  }
}

"""


@pytest.fixture(scope="module")
def placeholder_catalogues(tmp_path_factory):
    """A catalogue of 2,600 entries read without projection and kept in the
    native text format (so that its texts keep their raw placeholders, its
    units their gettext flags), plus the same with a refused unit after
    2,100 units: both across several of the reader's batches."""
    import tesra

    directory = tmp_path_factory.mktemp("catalogues")
    po = directory / "de.po"
    po.write_text('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
                  '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
                  + "\n".join(_catalogue_entry(n) for n in range(2600)), encoding="utf-8")
    clean = str(directory / "clean.tesra")
    tesra.write.tesra(tesra.parse.po(str(po), progress=False, runtime_placeholders=False,
                                     inline_placeholders=False), clean)
    text = Path(clean).read_text(encoding="utf-8")
    blocks = text.split("\n\nunit ")
    blocks.insert(2101, _REFUSED_UNIT.removeprefix("unit ").rstrip("\n"))
    refused = directory / "refused.tesra"
    refused.write_text("\n\nunit ".join(blocks), encoding="utf-8")
    return {"clean": clean, "refused": str(refused)}


def _reference_items(path: str, options: dict) -> tuple[list, Exception | None]:
    """The projection of single units over a reader that projects nothing:
    what the native text routes must give, and the error they must meet."""
    from tesra.parsers.projection import project_items
    from tesra.parsers.tesra import TesraExtractor

    items: list = []
    try:
        for item in project_items(TesraExtractor(path).extract(), native_syntax=TagSyntax.NATIVE,
                                  **{**DEFAULTS, **options}):
            items.append(item)
    except ValueError as exc:
        return items, exc
    return items, None


@pytest.mark.parametrize("which", ["clean", "refused"])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"runtime_placeholders": False},
        {"inline_placeholders": False},
        {"include_tags": True},
        {"placeholder_syntaxes": ["c-printf"]},
        {"placeholder_syntaxes": ("python-brace", "c-printf")},
    ],
    ids=["defaults", "inline only", "runtime only", "tags rendered", "one syntax", "two syntaxes"],
)
def test_native_text_routes_project_placeholders_as_single_units_do(placeholder_catalogues, which, options):
    # The reader projects placeholders as it parses, ahead of the host; every
    # unit must come out as projecting it alone makes it, and a refused unit
    # must fail the read where projecting the units one by one fails.
    path = placeholder_catalogues[which]
    expected, error = _reference_items(path, options)
    assert (error is None) == (which == "clean")
    if error is None:
        assert list(importers.import_tesra(path, progress=False, **options).data.items()) == expected
        assert list(importers.stream_tesra(path, **options).items) == expected
    else:
        with pytest.raises(ValueError) as whole:
            importers.import_tesra(path, progress=False, **options)
        assert str(error) in str(whole.value)
        streamed: list = []
        with pytest.raises(ValueError) as stream_error:
            streamed.extend(importers.stream_tesra(path, **options).items)
        assert streamed == expected and str(error) in str(stream_error.value)

    async def read_async():
        got: list = []
        try:
            async for item in importers.import_tesra_async(path, **options):
                got.append(item)
        except ValueError as exc:
            return got, exc
        return got, None

    got, async_error = asyncio.run(read_async())
    assert got == expected
    assert (async_error is None) == (error is None)


def test_native_text_read_merges_xliff_units_as_the_collection_does(native_file):
    # The reader stores units straight into the document, but for XLIFF units
    # without a legacy target, which may be one unit split by locale: those
    # must merge as the host's collection merges them, in their places,
    # also when the unit they merge into was stored by the reader.
    from tesra.parsers.tesra import TesraExtractor

    def translated(locale, text, source):
        unit = xliff_unit(locale, source=source)
        unit.target = text
        return unit

    data = UnitMap()
    for n in range(1500):
        data[f"p{n}"] = Data(f"plain {n}", "simple", extensions={"k": "v"} if n % 3 else {})
        if n % 500 == 7:
            source = f"Hi {n}"
            data[f"x{n}fr"] = xliff_unit("fr", source=source)
            data[f"t{n}"] = translated("it", "Ciao", source)  # same identity, a legacy target: never merged
            data[f"x{n}de"] = xliff_unit("de", source=source)  # merges into x{n}fr
            data[f"x{n}fr2"] = xliff_unit("fr", source=source)  # the first takes no second fr: kept
    path = native_file(BaseStructure("en", None, data))
    expected = common._collect_items(TesraExtractor(path).extract(), "x", False)
    assert "x1007de" not in expected and list(expected["x1007fr"].targets) == ["fr", "de"]  # the case is met
    assert "t1007" in expected and "x1007fr2" in expected
    read = importers.import_tesra(path, progress=False, runtime_placeholders=False, inline_placeholders=False)
    assert list(read.data.items()) == list(expected.items())
    assert list(importers.import_tesra(path, progress=False).data.items()) == list(expected.items())
