import pytest

from tesra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from tesra.data.structure import BaseStructure, Data, StreamingStructure


def rows_of(document, **_):
    for unit_id, unit in document.items:
        yield {"unit_id": unit_id, "source": unit.source}


@pytest.fixture
def projection(stub_module):
    return stub_module(
        "tesra.data.dict_projection",
        normalize_fields=lambda fields: tuple(DictField(f) for f in fields),
        normalize_string_mode=lambda strings: StringMode(strings),
        iter_structure_rows=rows_of,
    )


def document(n=2):
    return BaseStructure("en", "de", {f"u{i}": Data(f"s{i}") for i in range(n)},
                         ("de",), extensions={"input_format": "tmx"})


def units(n=2):
    for i in range(n):
        yield f"u{i}", Data(f"s{i}")


def test_empty_document_defaults():
    doc = BaseStructure("en", None, {})
    assert doc.format_version == "0.1" and doc.export_origin == "" and doc.target_locales == ()
    with pytest.raises(TypeError):
        BaseStructure("en", data={})  # target_locale has no default


def test_base_to_dict_projects_a_live_view(projection):
    doc = document()
    rows = doc.to_dict("en", fields=("unit_id", "source"), strings="raw")
    assert rows == [{"unit_id": "u0", "source": "s0"}, {"unit_id": "u1", "source": "s1"}]
    (_, _, fields_kw), (_, _, strings_kw), (_, (view,), kwargs) = [
        (n, a, k) for n, a, k in projection.calls
    ]
    assert type(view) is StreamingStructure
    assert view.extensions is doc.extensions and view.target_locales is doc.target_locales
    assert kwargs == {"source_language": "en", "target_language": "", "domain": "",
                      "fields": (DictField.UNIT_ID, DictField.SOURCE), "strings": StringMode.RAW}
    assert doc.to_dict("en", fields=("unit_id", "source"), strings="raw") == rows  # repeatable
    assert projection.names()[:2] == ["normalize_fields", "normalize_string_mode"]


def test_to_dict_defaults(projection):
    document().to_dict()
    _, args, _ = projection.calls[0]
    assert args == (DEFAULT_DICT_FIELDS,)
    assert projection.calls[1][1] == (StringMode.SANITIZED,)


@pytest.mark.parametrize("cls, items", [(BaseStructure, {}), (StreamingStructure, iter(()))])
@pytest.mark.parametrize("kwargs", [{"source_language": 1}, {"target_language": None}, {"domain": b""}])
def test_to_dict_text_arguments_checked_before_work(projection, cls, items, kwargs):
    with pytest.raises(TypeError, match="^str object expected"):
        cls("en", None, items).to_dict(**kwargs)
    assert projection.calls == []


def test_streaming_to_dict_is_lazy_and_reads_once(projection):
    read = []

    def source():
        read.append(True)
        yield from units()

    doc = StreamingStructure("en", None, source())
    rows = doc.to_dict()
    assert read == []  # nothing read before the first row
    assert [r["unit_id"] for r in rows] == ["u0", "u1"]
    with pytest.raises(RuntimeError, match="only once"):
        doc.to_dict()


def test_streaming_argument_errors_come_from_the_call(stub_module):
    def bad_fields(fields):
        raise ValueError("duplicate dictionary field: source")

    stub_module("tesra.data.dict_projection", normalize_fields=bad_fields,
                normalize_string_mode=None, iter_structure_rows=None)
    doc = StreamingStructure("en", None, units())
    with pytest.raises(ValueError, match="duplicate dictionary field: source"):
        doc.to_dict(fields=("source", "source"))


def test_reiterable_items_can_be_read_again(projection):
    doc = StreamingStructure("en", None, list(units()))
    assert list(doc.to_dict()) == list(doc.to_dict())


def test_new_items_can_be_read_after_replacing_consumed_ones(projection):
    doc = StreamingStructure("en", None, units())
    list(doc.to_dict())
    doc.items = units(1)
    assert len(list(doc.to_dict())) == 1


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((["de"],), {}, "tuple object expected; got list"),
        ((("de", 1),), {}, "str object expected; got int"),
        ((("de",),), {"include_missing": 1}, "bool object expected; got int"),
    ],
)
@pytest.mark.parametrize("streaming", [False, True])
def test_split_targets_argument_types(stub_module, args, kwargs, message, streaming):
    targets = stub_module("tesra.data.targets", split_targets={}, StreamingTargetSplit=object())
    doc = StreamingStructure("en", None, units()) if streaming else document()
    with pytest.raises(TypeError, match=message):
        doc.split_targets(*args, **kwargs)
    assert targets.calls == []


def test_split_targets_forwards(stub_module):
    targets = stub_module("tesra.data.targets", split_targets="mapping", StreamingTargetSplit="split")
    doc = document()
    assert doc.split_targets(("de", "de", "fr")) == "mapping"
    assert targets.calls[-1] == ("split_targets", (doc, ("de", "de", "fr")), {"include_missing": True})
    stream = StreamingStructure("en", None, units())
    assert stream.split_targets(include_missing=False) == "split"
    assert targets.calls[-1] == ("StreamingTargetSplit", (stream, ()), {"include_missing": False})
    with pytest.raises(RuntimeError):
        stream.split_targets()


def test_split_locale_errors_at_construction_leave_stream_unclaimed(stub_module):
    def reject(document, locales, include_missing):
        raise ValueError("target locales cannot contain an empty value")

    stub_module("tesra.data.targets", StreamingTargetSplit=reject)
    stream = StreamingStructure("en", None, units())
    with pytest.raises(ValueError, match="empty value"):
        stream.split_targets((" ",))
    stub_module("tesra.data.targets", StreamingTargetSplit="split")
    assert stream.split_targets(("de",)) == "split"
