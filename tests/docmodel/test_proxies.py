import sys
import types

import pytest

import tesra.exporters.xliff  # noqa: F401 -- loaded before its engine module is stubbed
import tesra.parse.write
from tesra.data.proxies import ExportProxy, RegenProxy
from tesra.data.structure import BaseStructure, Data, StreamingStructure

WRITE = ["csv", "docx", "html", "idml", "json", "json_i18n", "tesra", "po", "pptx", "tmx", "xliff", "xlsx"]
REGEN = ["csv", "xlsx", "xliff", "tmx", "po", "json", "json_i18n", "html", "idml", "docx", "pptx"]


def consume(document, *args, **kwargs):
    if type(document) is StreamingStructure:
        for _ in document.items:
            pass
    return "result"


@pytest.fixture
def write_api(stub_module):
    return stub_module("tesra.parse.write", **{name: consume for name in WRITE})


@pytest.fixture
def regen_api(stub_module):
    return stub_module("tesra.parse.write.regen", **{name: consume for name in REGEN})


@pytest.fixture
def native(stub_module):
    def make(result):
        return stub_module("tesra.parsers.interchange", try_native_base_po_interchange_export=result)
    return make


def base():
    return BaseStructure("en", "de", {"u1": Data("s")})


def read_from_po():
    return BaseStructure("", "de", {"u1": Data("s")}, extensions={"input_format": "po"})


def streamed():
    def items():
        yield "u1", Data("s")
    return StreamingStructure("en", "de", items())


def test_properties_make_fresh_proxies():
    doc = base()
    first, second = doc.export, doc.export
    assert type(first) is ExportProxy and first is not second
    assert first._document is doc and second._document is doc
    assert type(doc.regen) is RegenProxy and doc.regen is not doc.regen
    with pytest.raises(AttributeError):
        doc.export = None


@pytest.mark.parametrize("proxy", [ExportProxy, RegenProxy])
def test_proxy_requires_a_document(proxy):
    with pytest.raises(TypeError) as info:
        proxy(Data("s"))
    assert str(info.value) == (
        "union[tesra.data.structure.BaseStructure, tesra.data.structure.StreamingStructure]"
        " object expected; got Data"
    )
    with pytest.raises(TypeError):
        type("Sub", (proxy,), {})


def test_export_defaults_are_forwarded(write_api):
    doc = base()
    assert doc.export.csv("out.csv") is None
    assert write_api.calls[-1] == ("csv", (doc, "out.csv"), {
        "header_style": "generic", "write_header": True, "source_column_name": "",
        "target_column_name": "", "include_id": True, "include_status": True,
        "include_comment": True, "include_target": True, "column_order": (),
        "resolve_placeholders": True})
    assert doc.export.docx("out.docx") == "result"
    assert write_api.calls[-1] == ("docx", (doc, "out.docx", None),
                                   {"target_locale": None, "options": None, "resolve_placeholders": True})
    doc.export.json("out.json")
    assert write_api.calls[-1] == ("json", (doc, "out.json", True), {"resolve_placeholders": True})
    with pytest.raises(TypeError):
        doc.export.idml("out.idml")


def test_regen_defaults_are_forwarded(regen_api):
    doc = base()
    doc.regen.json_i18n("in.json", "out.json")
    assert regen_api.calls[-1] == ("json_i18n", (doc, "in.json", "out.json"),
                                   {"target_locale": None, "indent": 2, "resolve_placeholders": True})
    doc.regen.xlsx("in.xlsx", "out.xlsx")
    _, _, kwargs = regen_api.calls[-1]
    assert (kwargs["sheet_name"], kwargs["sheet_index"]) == ("", 0)
    assert list(kwargs)[9:12] == ["comment_column", "sheet_name", "sheet_index"]
    assert doc.regen.pptx("in.pptx", "out.pptx") == "result"
    assert doc.regen.docx("in.docx", "out.docx") == "result"
    with pytest.raises(TypeError):
        doc.regen.docx("in.docx", "out.docx", options=None)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.export.csv("o", write_header="yes"), "bool object expected; got str"),
        (lambda d: d.export.xlsx("o", column_order=["a"]), "tuple object expected; got list"),
        (lambda d: d.export.docx("o", target_locale=5), "str or None object expected; got int"),
        (lambda d: d.export.json("o", nested=1), "bool object expected; got int"),
        (lambda d: d.export.xliff("o", group_by_resource=None), "bool object expected; got NoneType"),
        (lambda d: d.regen.csv("i", "o", target_columns=[]), "dict or None object expected; got list"),
        (lambda d: d.regen.xlsx("i", "o", sheet_index="0"), "int object expected; got str"),
        (lambda d: d.regen.json("i", "o", indent=None), "int object expected; got NoneType"),
    ],
)
def test_bad_argument_types_write_nothing(write_api, regen_api, native, call, message):
    bridge = native(None)
    doc = streamed()
    with pytest.raises(TypeError) as info:
        call(doc)
    assert str(info.value) == message
    assert write_api.calls == regen_api.calls == bridge.calls == []
    doc.export.po("o")  # the stream is still unread
    assert write_api.calls


def test_office_options_type_is_checked_late(write_api, regen_api, monkeypatch):
    options_module = types.ModuleType("tesra.office.options")

    class OfficeExportOptions:
        pass

    OfficeExportOptions.__module__ = "tesra.office.options"
    OfficeExportOptions.__qualname__ = "OfficeExportOptions"
    options_module.OfficeExportOptions = OfficeExportOptions
    monkeypatch.setitem(sys.modules, "tesra.office.options", options_module)
    doc = base()
    options = OfficeExportOptions()
    doc.export.pptx("o", options=options)
    assert write_api.calls[-1][2]["options"] is options
    with pytest.raises(TypeError, match="^tesra.office.options.OfficeExportOptions or None object expected; got dict$"):
        doc.regen.pptx("i", "o", options={})


def test_tmx_and_xliff_take_the_write_api(write_api, native):
    bridge = native(7)
    doc = read_from_po()
    doc.export.tmx("out.tmx")
    doc.export.xliff("out.xlf", group_by_resource=True)
    assert [(c[0], c[1][1], c[2]) for c in write_api.calls] == [
        ("tmx", "out.tmx", {"resolve_placeholders": True}),
        ("xliff", "out.xlf", {"group_by_resource": True, "resolve_placeholders": True})]
    assert bridge.calls == []


# A document read from PO is offered to the engine's export that keeps its PO
# data, with its units prepared, by the write API: document.export.X and
# write.X of it are one road.
ROADS = {"export": lambda doc, fmt, path, **options: getattr(doc.export, fmt)(path, **options),
         "write": lambda doc, fmt, path, **options: getattr(tesra.parse.write, fmt)(doc, path, **options)}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_po_document_taken_by_the_po_data_export(native, tmp_path, road, fmt):
    # The document goes as it is, each unit prepared as the engine reads it.
    units_given = []
    bridge = native(lambda written, *rest, prepare: units_given.append(
        {key: prepare(key, unit) for key, unit in written.data.items()}) or 7)
    doc = read_from_po()
    path = str(tmp_path / "out")
    assert road(doc, fmt, path) is None
    [(name, (written, given, given_fmt, check), kwargs)] = bridge.calls
    assert (name, given, given_fmt, check) == ("try_native_base_po_interchange_export", path, fmt, None)
    assert written is doc and units_given == [doc.data] and list(kwargs) == ["prepare"]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("make_doc", [base, read_from_po])
@pytest.mark.parametrize("fmt, options", [("tmx", {}), ("xliff", {"group_by_resource": True}),
                                          ("tmx", {"resolve_placeholders": False})])
def test_other_documents_take_the_exporter(native, tmp_path, road, make_doc, fmt, options):
    bridge = native(None)
    road(make_doc(), fmt, str(tmp_path / "out"), **options)
    assert (tmp_path / "out").exists()
    # Only a PO document with its placeholders resolved is offered (grouped
    # by resource too: a catalogue is one resource).
    offered = make_doc is read_from_po and options.get("resolve_placeholders", True)
    assert len(bridge.calls) == offered


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_native_errors_propagate_without_fallback(stub_module, tmp_path, road):
    def boom(*args, **kwargs):
        raise OSError("disk full")

    stub_module("tesra.parsers.interchange", try_native_base_po_interchange_export=boom)
    with pytest.raises(OSError, match="disk full"):
        road(read_from_po(), "tmx", str(tmp_path / "out.tmx"))
    assert not (tmp_path / "out.tmx").exists()


def test_second_export_of_a_stream_is_an_error(write_api, regen_api, native):
    native(None)
    doc = streamed()
    doc.export.tmx("first.tmx")
    with pytest.raises(RuntimeError, match="only once"):
        doc.export.tmx("second.tmx")
    with pytest.raises(RuntimeError, match="only once"):
        doc.regen.xliff("in.xlf", "out.xlf")
    assert [c[1][1] for c in write_api.calls] == ["first.tmx"]
    assert regen_api.calls == []


def test_failed_export_before_reading_can_be_retried(stub_module):
    def reject(document, filepath, **kwargs):
        raise ValueError("unknown header style")

    stub_module("tesra.parse.write", csv=reject)
    doc = streamed()
    with pytest.raises(ValueError):
        doc.export.csv("out.csv", header_style="bogus")
    api = stub_module("tesra.parse.write", csv=consume)
    doc.export.csv("out.csv")
    assert api.names() == ["csv"]


def test_export_of_in_memory_document_repeats(write_api):
    doc = base()
    doc.export.po("a.po")
    doc.export.po("b.po")
    assert len(write_api.calls) == 2


def test_writer_may_project_the_stream_it_was_handed(stub_module, native):
    native(None)
    seen = []

    def write_via_rows(document, filepath, **kwargs):
        seen.extend(document.to_dict())

    stub_module("tesra.data.dict_projection", normalize_fields=lambda f: f,
                normalize_string_mode=lambda s: s,
                iter_structure_rows=lambda document, **kw: (uid for uid, _ in document.items))
    stub_module("tesra.parse.write", csv=write_via_rows)
    doc = streamed()
    doc.export.csv("out.csv")
    assert seen == ["u1"]
    with pytest.raises(RuntimeError, match="only once"):
        doc.to_dict()
