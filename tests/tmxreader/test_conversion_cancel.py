"""A cancelled asynchronous conversion stops its work before the await
returns: the target keeps what it held, no temporary stays beside it, and
nothing replaces it later (``asyncio.run`` waits for the loop's worker
threads, so a conversion still running would land before it returns)."""

from __future__ import annotations

import asyncio
import csv
import threading
from pathlib import Path

import pytest

import tesra
from tesra._routes.tabular import CANCELLABLE_CONVERSIONS
from tesra.data.structure import BaseStructure, Data
from tesra.io.atomic import CANCEL_TEST_ITEMS, AsyncExportCancelled
from tesra.parsers.tabular_extraction import TabularExtractor

from ..exporters.test_async_streams import cancel_once_writing, held_once_writing, temporaries, tmx  # noqa: F401

UNITS = 60_000


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> dict[str, str]:
    directory = tmp_path_factory.mktemp("inputs")
    paths = {name: str(directory / name) for name in ("in.tmx", "in.csv", "in.json", "in.xlsx")}
    Path(paths["in.tmx"]).write_text(tmx(UNITS), encoding="utf-8")
    with open(paths["in.csv"], "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["id", "source", "target"])
        writer.writerows([f"u{n}", f"one {n}", f"eins {n}"] for n in range(UNITS))
    document = BaseStructure(
        data={f"u{n}": Data(source=f"one {n}", target=f"eins {n}") for n in range(UNITS)},
        source_locale="en", target_locale="de",
    )
    tesra.Tesra(document).output(paths["in.json"])
    tesra.write.xlsx(document, paths["in.xlsx"])
    return paths


convert = tesra.async_.convert
CONVERSIONS = {
    "tmx_to_xliff": lambda paths, target: convert.tmx_to_xliff(paths["in.tmx"], target),
    "tmx_to_tmx": lambda paths, target: convert.tmx_to_tmx(paths["in.tmx"], target),
    # The host's CSV writer, after the engine has found the target language.
    "tmx_to_csv": lambda paths, target: convert.tmx_to_csv(paths["in.tmx"], target),
    "tmx_to_csv named": lambda paths, target: convert.tmx_to_csv(paths["in.tmx"], target, target_language="de"),
    "tmx_from_json": lambda paths, target: convert.tmx_from_json(paths["in.json"], target),
    "xliff_from_json": lambda paths, target: convert.xliff_from_json(paths["in.json"], target),
    "csv_to_xliff": lambda paths, target: convert.csv_to_xliff(
        paths["in.csv"], target, source_locale="en", target_locale="de", progress=False),
    "xlsx_to_xliff": lambda paths, target: convert.xlsx_to_xliff(
        paths["in.xlsx"], target, source_locale="en", target_locale="de", progress=False),
}


@pytest.mark.parametrize("name", list(CONVERSIONS))
def test_a_cancelled_conversion_leaves_the_target_as_it_was(inputs, tmp_path, held_once_writing, name):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    asyncio.run(cancel_once_writing(CONVERSIONS[name](inputs, str(target)), tmp_path))
    assert target.read_bytes() == b"old"
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("name", ["tmx_to_xliff", "tmx_to_csv"])
def test_an_uncancelled_conversion_still_writes(inputs, tmp_path, name):
    stats = asyncio.run(CONVERSIONS[name](inputs, str(tmp_path / "out")))
    assert stats.units_written == UNITS
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("name, source", [("convert_csv_to_xliff", "in.csv"), ("convert_xlsx_to_xliff", "in.xlsx")])
def test_a_table_conversion_stops_while_the_table_is_read(inputs, tmp_path, monkeypatch, name, source):
    cancellation = threading.Event()
    pulled = 0
    extract = TabularExtractor.extract

    def cancelled_at_the_tenth_row(self, **options):
        nonlocal pulled
        for item in extract(self, **options):
            pulled += 1
            if pulled == 10:
                cancellation.set()
            yield item

    monkeypatch.setattr(TabularExtractor, "extract", cancelled_at_the_tenth_row)
    with pytest.raises(AsyncExportCancelled):
        CANCELLABLE_CONVERSIONS[name](
            cancellation, inputs[source], str(tmp_path / "out.xlf"), source_locale="en", target_locale="de",
            progress=False,
        )
    # The cancel is tested every so many rows, not at each: the read stops
    # at the next test, long before the end of the table.
    assert 10 < pulled <= CANCEL_TEST_ITEMS + 1 < UNITS and list(tmp_path.iterdir()) == []
