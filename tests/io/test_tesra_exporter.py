"""The native text-format exporter: atomic, cancellable, and exact."""

from __future__ import annotations

import asyncio
import os
import threading

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import Data, TargetData
from tesra.exporters.tesra import _export_tesra, export_tesra, export_tesra_async
from tesra.placeholders import literalize_data, project_data, resolve_data

from .conftest import HEADER, base_document, sample_units, streaming_document


def read_back(path):
    reader = native.TesraReader(str(path))
    units = []
    while batch := reader.read_batch():
        units.extend(batch)
    header = {name: getattr(reader, name) for name in HEADER}
    reader.close()
    for name in ("target_locales", "target_languages"):
        header[name] = tuple(header[name])
    return header, units


@pytest.mark.parametrize("streamed", [False, True])
def test_round_trip(tmp_path, streamed):
    path = tmp_path / "out" / "doc.tesra"
    document = streaming_document(sample_units().items()) if streamed else base_document()
    export_tesra(document, path, resolve_placeholders=False)
    assert read_back(path) == (HEADER, list(sample_units().items()))
    assert os.listdir(path.parent) == ["doc.tesra"]


def projected_units():
    """Units whose placeholders were made tokens, beside one without any."""
    return {
        "plain": Data("Plain text"),
        "tokens": project_data(Data("Hello {name} and %s")),
        "target": project_data(Data("Save", None, {"fr": TargetData("Enregistrer {n}")})),
    }


@pytest.mark.parametrize("resolve, prepare", [(True, resolve_data), (False, literalize_data)])
@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("asynchronous", [False, True])
def test_units_are_written_as_the_export_preparation_makes_them(tmp_path, resolve, prepare, streamed,
                                                                 asynchronous):
    path = tmp_path / "doc.tesra"
    units = projected_units()
    document = streaming_document(iter(units.items())) if streamed else base_document(units)
    if asynchronous:
        asyncio.run(export_tesra_async(document, path, resolve_placeholders=resolve))
    else:
        export_tesra(document, path, resolve_placeholders=resolve)
    expected = [(unit_id, prepare(unit)) for unit_id, unit in units.items()]
    assert read_back(path)[1] == expected
    assert units["tokens"].source == "Hello {TESRA_P1} and {TESRA_P2}"  # the document's units are kept


@pytest.mark.parametrize("streamed", [False, True])
def test_prepared_units_keep_their_order_and_ids_across_many_steps(tmp_path, streamed):
    # Units are checked and prepared a few thousand at a time: plain and
    # prepared units interleave over the steps' edges, and a unit refused
    # late is still told by its own id, with nothing written.
    path = tmp_path / "doc.tesra"
    kinds = list(projected_units().items())
    units = {f"u{i}-{name}": unit for i in range(1500) for name, unit in [kinds[i % 3]]}
    document = streaming_document(iter(units.items())) if streamed else base_document(units)
    export_tesra(document, path, resolve_placeholders=True)
    assert read_back(path)[1] == [(unit_id, resolve_data(unit)) for unit_id, unit in units.items()]
    refused = project_data(Data("Hello {name}", "Hallo"))
    refused.target = "Hallo {TESRA_P9}"  # a token its source does not hold
    units["u2100-refused"] = refused
    document = streaming_document(iter(units.items())) if streamed else base_document(units)
    with pytest.raises(ValueError, match=r"^'[^']*doc\.tesra', unit 'u2100-refused': "):
        export_tesra(document, tmp_path / "doc.tesra", resolve_placeholders=True)
    assert os.listdir(tmp_path) == ["doc.tesra"] and read_back(path)[1][0][0] == "u0-plain"


@pytest.mark.parametrize("resolve", [True, False])
def test_round_trip_with_the_real_export_preparation(tmp_path, resolve):
    path = tmp_path / "doc.tesra"
    export_tesra(base_document(), path, resolve_placeholders=resolve)
    assert read_back(path) == (HEADER, list(sample_units().items()))


def test_a_failing_unit_leaves_the_old_target(tmp_path):
    path = tmp_path / "doc.tesra"
    path.write_bytes(b"old")
    closed = []

    def units():
        try:
            yield "a", Data("x")
            yield "a", Data("duplicate id")
        finally:
            closed.append(True)

    with pytest.raises(ValueError, match="duplicate key"):
        _export_tesra(streaming_document(units()), path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["doc.tesra"]
    assert closed == [True]


@pytest.mark.parametrize(
    "unit_id, data",
    [("b\ud800", Data("y")), ("b", Data("y\udc00"))],
    ids=["in the id", "in the unit"],
)
def test_an_unwritable_text_names_the_file_and_the_unit(tmp_path, unit_id, data):
    path = tmp_path / "doc.tesra"
    units = [(f"u{i}", Data("x")) for i in range(700)] + [(unit_id, data)]
    with pytest.raises(ValueError) as info:
        _export_tesra(streaming_document(iter(units)), path)
    assert str(info.value).startswith(f"{str(path)!r}, unit {unit_id!r}: text cannot be encoded as UTF-8")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("cancel_after", [0, 1, 2])
def test_cancellation_returns_quietly_and_creates_nothing(tmp_path, cancel_after):
    event = threading.Event()

    def units():
        for index in range(2):
            if index == cancel_after:
                event.set()
            yield f"u{index}", Data("x")
        if cancel_after == 2:
            event.set()

    assert _export_tesra(streaming_document(units()), tmp_path / "doc.tesra", event) is None
    assert os.listdir(tmp_path) == []


def test_async_export_cancels(tmp_path):
    started = threading.Event()

    def slow_units():
        for index in range(10_000):
            started.set()
            threading.Event().wait(0.001)
            yield f"u{index}", Data("x")

    async def cancelled():
        target = tmp_path / "cancelled.tesra"
        task = asyncio.ensure_future(export_tesra_async(streaming_document(slow_units()), target))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return sorted(os.listdir(tmp_path))

    assert asyncio.run(cancelled()) == []


def test_preparation_errors_are_raised_before_writing(tmp_path, preparation):
    with pytest.raises(TypeError):
        asyncio.run(export_tesra_async(base_document(), tmp_path / "x.tesra", resolve_placeholders=1))
    assert os.listdir(tmp_path) == []
