"""Host side of the native interchange readers: record streams, the native item
source of streamed documents, and the native fast paths (engine faked)."""

from __future__ import annotations

import os
from pathlib import Path
from types import SimpleNamespace

import pytest

from tesra.data.structure import BaseStructure, Data, StreamingStructure
from tesra.parsers import interchange
from tesra.parsers.interchange import (
    NativeDocumentSnapshot,
    NativeInterchangeItems,
    attach_native_items,
    convert_native_path,
    iter_native_po_records,
    iter_native_records,
    open_native_reader,
    try_native_base_export,
    try_native_base_po_export,
    try_native_interchange_export,
    try_native_materialize,
    try_native_po_materialize,
)


class FakeReader:
    """A native reader over fixed batches; a batch that is an exception is raised."""

    def __init__(self, batches=(), *, close_error=None, **header):
        self.batches = list(batches)
        self.calls = []
        self.close_calls = 0
        self.close_error = close_error
        self.version = header.pop("version", "1.2")
        self.source_locale = "en"
        self.target_locale = "de"
        self.source_language = "en"
        self.target_language = "de"
        self.target_locales = ["de", "fr"]
        self.target_languages = ["de", "fr"]
        self.export_origin = "origin"
        self.export_timestamp = "2026-01-01"
        self.extensions = {"b": "2"}
        self.__dict__.update(header)

    @property
    def closed(self):
        return self.close_calls > 0

    def read_batch(self, batch_size):
        self.calls.append(batch_size)
        if batch_size > 16384:
            raise ValueError("batch_size must be between 1 and 16384")
        if not self.batches:
            return []
        batch = self.batches.pop(0)
        if isinstance(batch, BaseException):
            raise batch
        return batch

    def close(self):
        self.close_calls += 1
        if self.close_error is not None:
            raise self.close_error


def streaming(**header):
    fields = dict(source_locale="en", target_locale="de", items=iter([("u1", Data("a"))]))
    fields.update(header)
    return StreamingStructure(**fields)


# --- record streams ---------------------------------------------------------


@pytest.mark.parametrize("iterate", [iter_native_records, iter_native_po_records])
def test_records_are_streamed_a_batch_at_a_time_and_the_reader_closed(iterate):
    reader = FakeReader([["r1", "r2"], ["r3"]])
    records = iterate(reader, 2)
    assert reader.calls == []
    assert next(records) == "r1"
    assert reader.calls == [2]
    assert list(records) == ["r2", "r3"]
    assert reader.calls == [2, 2, 2] and reader.close_calls == 1


def test_empty_reader_yields_nothing_and_is_closed():
    reader = FakeReader()
    assert list(iter_native_records(reader)) == []
    assert reader.calls == [256] and reader.close_calls == 1


@pytest.mark.parametrize("batch_size", [0, -5])
def test_batch_size_below_one_leaves_the_reader_open(batch_size):
    reader = FakeReader([["r"]])
    records = iter_native_records(reader, batch_size)
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        next(records)
    assert reader.calls == [] and reader.close_calls == 0


def test_batch_size_type_is_checked_at_the_call():
    with pytest.raises(TypeError):
        iter_native_records(FakeReader(), "256")


def test_native_batch_limit_failure_closes_the_reader():
    reader = FakeReader([["r"]])
    with pytest.raises(ValueError, match="between 1 and 16384"):
        list(iter_native_records(reader, 16385))
    assert reader.close_calls == 1


def test_early_close_and_drop():
    reader = FakeReader([["r1", "r2"]])
    records = iter_native_records(reader)
    next(records)
    records.close()
    assert reader.closed and reader.close_calls == 1

    untouched = FakeReader([["r1"]])
    records = iter_native_records(untouched)
    del records
    assert untouched.calls == [] and not untouched.closed


def test_read_failure_comes_after_the_records_before_it():
    failure = ValueError("invalid XML: broken")
    reader = FakeReader([["r1"], failure])
    records = iter_native_records(reader)
    assert next(records) == "r1"
    with pytest.raises(ValueError) as info:
        next(records)
    assert info.value is failure and reader.close_calls == 1


def test_close_failure_replaces_the_read_failure():
    reader = FakeReader([ValueError("read")], close_error=OSError("close"))
    with pytest.raises(OSError, match="close"):
        list(iter_native_records(reader))


def test_open_native_reader_passes_arguments_in_order(monkeypatch):
    seen = []
    reader = SimpleNamespace(version="1.4")
    fake = SimpleNamespace(Reader=lambda *args: seen.append(args) or reader)
    monkeypatch.setattr(interchange, "_native_module", lambda: fake)
    assert open_native_reader("a.tmx", "tmx", "en", None, "text").version == "1.4"
    assert seen == [("a.tmx", "tmx", "en", None, "text")]
    with pytest.raises(TypeError):
        open_native_reader(Path("a.tmx"), "tmx")
    with pytest.raises(TypeError):
        open_native_reader("a.tmx", "tmx", target_language=5)
    assert len(seen) == 1


def test_po_reader_metadata_refills_the_documents_own_mapping():
    document = streaming(extensions={"a": "1"})
    mapping = document.extensions
    interchange._apply_po_reader_metadata(document, FakeReader())
    assert document.target_locales == ("de", "fr")
    assert document.target_languages == ("de", "fr")
    assert document.extensions is mapping and mapping == {"b": "2"}
    assert document.export_origin == "origin"


# --- snapshot and native item source -----------------------------------------


def test_snapshot_ignores_extension_order_only():
    document = streaming(extensions={"a": "1", "b": "2"})
    snapshot = NativeDocumentSnapshot.from_document(document)
    document.extensions.pop("a")
    document.extensions["a"] = "1"
    assert snapshot.matches(document)
    document.extensions["a"] = "changed"
    assert not snapshot.matches(document)
    with pytest.raises(AttributeError):
        snapshot.source_locale = "fr"


class Harness:
    """A streamed document with a native item source and a faked conversion."""

    def __init__(self, monkeypatch, *, input_format="tmx", result=3, copy_if_same=True):
        self.source_closed = 0
        self.convert_calls = []
        self.result = result
        self.document = streaming(extensions={"input_format": input_format})
        monkeypatch.setattr(interchange, "convert_native_path", self._convert)
        attach_native_items(
            self.document,
            source_path="/data/source." + input_format,
            input_format=input_format,
            source_language="en",
            target_language=None,
            mode="full",
            copy_if_same=copy_if_same,
            close_source=self._close_source,
        )
        self.items = self.document.items

    def _close_source(self):
        self.source_closed += 1

    def _convert(self, *args, **kwargs):
        self.convert_calls.append((args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result(self) if callable(self.result) else self.result

    def export(self, output_format="tmx", **kwargs):
        return try_native_interchange_export(self.document, "/out/x", output_format, **kwargs)


def test_fresh_stream_converts_natively_and_releases_its_source(monkeypatch):
    h = Harness(monkeypatch)
    assert isinstance(h.items, NativeInterchangeItems)
    assert h.export("tmx") == 3
    args, kwargs = h.convert_calls[0]
    assert args == ("/data/source.tmx", "/out/x", "tmx", "tmx")
    assert kwargs == dict(source_language="en", target_language=None, mode="full", copy_if_same=True, check=None)
    assert h.source_closed == 1
    assert list(h.document.items) == []
    assert h.export("tmx") is None


def test_copy_if_same_only_for_the_same_format(monkeypatch):
    h = Harness(monkeypatch)
    h.export("xliff")
    assert h.convert_calls[0][1]["copy_if_same"] is False


@pytest.mark.parametrize(
    "change",
    [
        lambda h: next(h.document.items),
        lambda h: setattr(h.document, "source_locale", "fr"),
        lambda h: h.document.extensions.update(added="1"),
        lambda h: h.items.close(),
    ],
    ids=["unit-read", "locale-changed", "extension-added", "closed"],
)
def test_native_path_refused(monkeypatch, change):
    h = Harness(monkeypatch)
    change(h)
    assert h.export() is None
    assert h.convert_calls == []


def test_group_by_resource_leaves_the_items_alone(monkeypatch):
    h = Harness(monkeypatch)
    assert h.export(group_by_resource=True) is None
    assert h.convert_calls == [] and not h.items._closed


def test_declined_xliff_refreshes_the_header_and_stays_fresh(monkeypatch):
    h = Harness(monkeypatch, input_format="xliff", result=None)
    reader = FakeReader([["r"] * 3], version="2.1", source_locale=None, extensions={"k": "v"})
    monkeypatch.setattr(interchange, "open_native_reader", lambda *args: reader)
    mapping = h.document.extensions
    assert h.export("tmx") is None
    assert reader.calls == [256, 256] and reader.close_calls == 1
    assert h.document.source_locale == ""
    assert h.document.target_locales == ("de", "fr")
    assert h.document.extensions is mapping and mapping == {"k": "v", "xliff_version": "2.1"}
    assert not h.items._started and not h.items._closed and not h.items._exporting
    assert h.source_closed == 0
    assert h.export("tmx") is None
    assert len(h.convert_calls) == 1
    assert list(h.document.items) == [("u1", Data("a"))]


# The look for several target languages reads the file a piece at a time: a
# ``file`` start tag cut by the end of a piece (in its name, its attributes,
# its language's value), or one after a long comment, is still seen; one too
# long to follow may name several.
_LOOK = interchange._LOOK_BYTES


def _xliff_files(*languages, comment=0, second_at=None, attribute=""):
    """An XLIFF file of one ``file`` element per language, a comment of
    ``comment`` bytes after the first; ``second_at`` places the second's
    start tag at that offset instead."""
    first, *rest = [f'<file original="x"{attribute} target-language="{lang}"><body/></file>' for lang in languages]
    head = '<?xml version="1.0"?>\n<xliff version="1.2">' + first + "<!--"
    if second_at is not None:
        comment = second_at - len(head) - 3
    return (head + "x" * comment + "-->" + "".join(rest) + "</xliff>").encode()


@pytest.mark.parametrize("cut", [1, 3, 5, 6, 14, 20, 37, 39])
def test_several_target_languages_are_seen_across_a_pieces_end(cut, tmp_path):
    path = tmp_path / "two.xlf"
    path.write_bytes(_xliff_files("fr", "de", second_at=_LOOK - cut))
    assert path.read_bytes().index(b'<file original="x" target-language="de"') == _LOOK - cut
    assert interchange._may_name_several_targets(str(path))


@pytest.mark.parametrize(
    "content,several",
    [
        (_xliff_files("fr", "fr", comment=3 * _LOOK), False),
        (_xliff_files("fr", "de", comment=3 * _LOOK), True),
        (_xliff_files("fr", "fr", attribute=' note="' + "n" * (5 * _LOOK) + '"'), True),
        ('<xliff version="1.2"/>'.encode("utf-16"), True),
    ],
    ids=["one language", "two after a long comment", "a tag too long to follow", "utf-16"],
)
def test_several_target_languages_are_looked_for_in_bounded_pieces(content, several, tmp_path):
    path = tmp_path / "look.xlf"
    path.write_bytes(content)
    assert interchange._may_name_several_targets(str(path)) is several


def test_declined_po_refreshes_through_the_po_reader(monkeypatch):
    h = Harness(monkeypatch, input_format="po", result=None)
    opened = []
    reader = FakeReader(source_locale=None, extensions={"Language": "de"})
    monkeypatch.setattr(
        interchange, "open_native_po_reader", lambda *args: opened.append(args) or reader
    )
    assert h.export("xliff") is None
    assert opened == [("/data/source.po", "en", None, "full")]
    assert h.document.extensions == {"Language": "de"} and reader.closed
    assert h.document.source_locale == ""  # the PO engine says "no locale" with None


def test_failed_conversion_closes_the_item_source(monkeypatch):
    failure = OSError("disk full")
    h = Harness(monkeypatch, result=failure)
    with pytest.raises(OSError) as info:
        h.export()
    assert info.value is failure
    assert h.items._closed and not h.items._exporting and h.source_closed == 1


def test_failed_refresh_closes_the_item_source(monkeypatch):
    h = Harness(monkeypatch, result=None)
    reader = FakeReader([ValueError("invalid XML: x")])
    monkeypatch.setattr(interchange, "open_native_reader", lambda *args: reader)
    with pytest.raises(ValueError, match="invalid XML"):
        h.export()
    assert reader.closed and h.items._closed and h.source_closed == 1


def test_export_during_an_export_is_refused(monkeypatch):
    inner = []
    h = Harness(monkeypatch, result=lambda h: inner.append(h.export()) or 1)
    assert h.export() == 1
    assert inner == [None]


def test_item_errors_close_the_source_once(monkeypatch):
    def broken():
        yield "u1", Data("a")
        raise ValueError("bad unit")

    closed = []
    document = streaming(items=broken())
    attach_native_items(
        document, source_path="s", input_format="tmx", source_language=None,
        target_language=None, mode="full", copy_if_same=False,
        close_source=lambda: closed.append(1),
    )  # fmt: skip
    items = iter(document.items)
    assert next(items)[0] == "u1"
    with pytest.raises(ValueError, match="bad unit"):
        next(items)
    assert closed == [1]
    assert list(items) == []
    items.close()
    assert closed == [1]


class OfficeItems:
    def __init__(self, flag, result=7):
        self._tesra_native_office = flag
        self.result = result
        self.calls = []

    def __iter__(self):
        return iter(())

    def export(self, document, target_path, output_format):
        self.calls.append(output_format)
        return self.result


@pytest.mark.parametrize(("flag", "expected"), [(True, 7), (1, None), ("yes", None)])
def test_office_items_must_opt_in_with_true(flag, expected):
    items = OfficeItems(flag)
    document = streaming(items=items)
    assert try_native_interchange_export(document, "out.xlf", "xliff") == expected
    assert items.calls == (["xliff"] if expected else [])


def test_office_export_result_type_is_checked():
    document = streaming(items=OfficeItems(True, result="7"))
    with pytest.raises(TypeError):
        try_native_interchange_export(document, "out.xlf", "xliff")


def test_plain_items_have_no_native_path():
    assert try_native_interchange_export(streaming(), "out.tmx", "tmx") is None


# --- fast paths -----------------------------------------------------------------


class FakeEngine:
    """The engine's whole-file functions: record the call and return ``result``.

    The engine writes its outputs safely by itself; the host hands it the
    target path and checks what comes back.
    """

    def __init__(self, result=2):
        self.result = result
        self.by_function = {}
        self.calls = []

    def _write(self, name, args, target):
        self.calls.append((name, args))
        result = self.by_function.get(name, self.result)
        if isinstance(result, BaseException):
            raise result
        return result

    def convert_interchange(self, *args):
        return self._write("convert_interchange", args, args[1])

    def export_base_interchange(self, *args):
        return self._write("export_base_interchange", args, args[1])

    def export_base_po_interchange(self, *args):
        return self._write("export_base_po_interchange", args, args[1])

    def export_base_po(self, *args):
        return self._write("export_base_po", args, args[1])

    def materialize_interchange(self, *args):
        self.calls.append(("materialize_interchange", args))
        return self.result

    def materialize_po(self, *args, projector=None, progress=None):
        self.calls.append(("materialize_po", args))
        self.po_options = (projector, progress)
        return self.result


@pytest.fixture
def engine(monkeypatch):
    fake = FakeEngine()
    monkeypatch.setattr(interchange, "_native_module", lambda: fake)
    return fake


def base_document(**extensions):
    return BaseStructure(source_locale="en", target_locale="de", data={}, extensions=extensions)


EXPORTS = [
    ("convert", lambda target: convert_native_path("in.tmx", target, "tmx", "xliff")),
    ("base", lambda target: try_native_base_export(base_document(), target, "tmx")),
    ("base-po", lambda target: try_native_base_po_export(base_document(), target)),
]


@pytest.mark.parametrize(("name", "call"), EXPORTS, ids=[e[0] for e in EXPORTS])
@pytest.mark.parametrize(
    "result", [None, 2, OSError("engine failed"), "3", True], ids=["decline", "count", "error", "str", "bool"]
)
def test_export_hands_the_target_to_the_engine_and_checks_its_answer(tmp_path, engine, name, call, result):
    target = tmp_path / "sub" / "out.file"
    engine.result = result
    if result is None or type(result) is int:
        assert call(target) == result
    else:
        with pytest.raises(OSError if isinstance(result, OSError) else TypeError) as info:
            call(target)
        if isinstance(result, OSError):
            assert info.value is result
    assert engine.calls[-1][1][1] == str(target)


def test_convert_passes_the_source_as_text(tmp_path, engine):
    convert_native_path(Path("/data/in.tmx"), tmp_path / "o", "tmx", "po", mode="text", copy_if_same=True)
    [(name, args)] = engine.calls
    assert args[0] == "/data/in.tmx" and args[2:9] == ("tmx", "po", None, None, "text", True, None)
    assert callable(args[9])  # the warner of the TMX variants the engine leaves out


def test_grouped_export_declines_without_touching_anything(tmp_path, engine):
    target = tmp_path / "new-dir" / "out.xlf"
    assert try_native_base_export(base_document(), target, "xliff", group_by_resource=True) is None
    assert engine.calls == [] and not target.parent.exists()


def test_po_documents_go_to_the_po_aware_export_first(tmp_path, engine):
    document = base_document(input_format="po")
    assert try_native_base_export(document, tmp_path / "a.tmx", "tmx") == 2
    assert [c[0] for c in engine.calls] == ["export_base_po_interchange"]

    engine.calls.clear()
    engine.by_function["export_base_po_interchange"] = None
    engine.result = 5
    assert try_native_base_export(document, tmp_path / "b.tmx", "tmx") == 5
    assert [c[0] for c in engine.calls] == ["export_base_po_interchange", "export_base_interchange"]


def test_input_format_extension_must_be_text(tmp_path, engine):
    with pytest.raises(TypeError):
        try_native_base_export(base_document(input_format=3), tmp_path / "a.tmx", "tmx")


def test_argument_types_are_checked_before_the_engine(tmp_path, engine):
    for call in [
        lambda: convert_native_path("a", tmp_path / "b", "tmx", "tmx", copy_if_same=1),
        lambda: convert_native_path(b"a", tmp_path / "b", "tmx", "tmx"),
        lambda: try_native_base_export({"not": "a document"}, tmp_path / "b", "tmx"),
        lambda: try_native_materialize("a.tmx", "tmx", domain=1),
    ]:
        with pytest.raises(TypeError):
            call()
    assert engine.calls == [] and os.listdir(tmp_path) == []


def test_materialize(engine):
    document = base_document()
    engine.result = document
    assert try_native_materialize(Path("/d/a.xlf"), "xliff", mode="text") is document
    assert engine.calls[-1] == ("materialize_interchange", ("/d/a.xlf", "xliff", None, None, None, "text", None, None))
    # With a projector, the ids of the units it left unprojected come with the document.
    engine.result = (document, ["u1"])
    projector = object()
    shown = [].append
    assert try_native_materialize("a.tmx", "tmx", projector=projector, progress=shown) == (document, ["u1"])
    assert engine.calls[-1][1][-2:] == (projector, shown)
    engine.result = None
    assert try_native_materialize("a.tmx", "tmx") is None
    engine.result = {"a": 1}
    with pytest.raises(TypeError):
        try_native_materialize("a.tmx", "tmx")


def test_po_materialize_passes_an_empty_source_locale_as_none(engine):
    engine.result = base_document()
    try_native_po_materialize("a.po")
    try_native_po_materialize("a.po", source_locale="en", target_locale="de", mode="source")
    assert [c[1] for c in engine.calls] == [("a.po", None, None, "auto"), ("a.po", "en", "de", "source")]
    # With a projector, the ids of the units it left unprojected come with the document.
    projector, progress = object(), print
    engine.result = (base_document(), ["u1"])
    document, unprojected = try_native_po_materialize("a.po", projector=projector, progress=progress)
    assert type(document) is BaseStructure and unprojected == ["u1"]
    assert engine.po_options == (projector, progress)
    engine.result = None
    with pytest.raises(TypeError):
        try_native_po_materialize("a.po")


# A TMX names its languages in its variants alone: the look counts the
# languages of its variants and its header's source, a piece at a time.
def _tmx(*targets, spacing=0, attribute="xml:lang", admin="und", later_at=None):
    """A TMX of source ``en`` whose units hold ``targets`` in turn (the
    first unit's its first, each later one's the next), ``spacing`` bytes of
    comment between units; ``later_at``: the second target's attribute
    starts at that offset."""
    head = f'<?xml version="1.0"?>\n<tmx version="1.4"><header srclang="en" adminlang="{admin}"/><body>'

    def unit(language):
        return (f'<tu><tuv {attribute}="en"><seg>a</seg></tuv>'
                f'<tuv {attribute}="{language}"><seg>b</seg></tuv></tu>')
    first, *rest = [unit(language) for language in targets]
    if later_at is not None and rest:
        spacing = later_at - len(head) - len(first) - 7 - rest[0].rindex(attribute)
    gap = "<!--" + "x" * spacing + "-->"
    return (head + first + gap + gap.join(rest) + "</body></tmx>").encode()


@pytest.mark.parametrize(
    "content,source,several",
    [
        (_tmx("fr", "fr", "fr", spacing=_LOOK), None, False),
        (_tmx("fr", "de", spacing=2 * _LOOK), None, True),
        (_tmx("fr", "de", attribute="lang"), None, True),
        (_tmx("fr", "fr", admin="de"), None, False),
        (_tmx("fr", "fr"), "de", True),
        (_tmx("fr", "fr"), "en", False),
        ('<tmx version="1.4"/>'.encode("utf-16"), None, True),
    ],
    ids=["one language past a piece", "two after a long comment", "tmx 1.1", "an admin language passed over",
         "a source chosen outside the file", "the file's source chosen", "utf-16"],
)
def test_several_variant_languages_are_looked_for_in_bounded_pieces(content, source, several, tmp_path):
    path = tmp_path / "look.tmx"
    path.write_bytes(content)
    assert interchange._may_name_several_variant_targets(str(path), source) is several


@pytest.mark.parametrize("cut", [1, 5, 10, 14, 17, 200])
def test_a_variant_language_is_seen_across_a_pieces_end(cut, tmp_path):
    path = tmp_path / "two.tmx"
    path.write_bytes(_tmx("fr", "de", later_at=_LOOK - cut))
    assert path.read_bytes().index(b'xml:lang="de"') == _LOOK - cut
    assert interchange._may_name_several_variant_targets(str(path), None)
