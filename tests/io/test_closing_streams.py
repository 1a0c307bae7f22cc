"""A mapped stream closes its source however it ends."""

from __future__ import annotations

import gc

import pytest

from tesra.core.streams import closing_map


class Source:
    """Three items, failing at ``fail_at`` if given; counts its closes."""

    def __init__(self, fail_at: int | None = None) -> None:
        self.read = 0
        self.closed = 0
        self.fail_at = fail_at

    def __iter__(self):
        return self

    def close(self) -> None:
        self.closed += 1

    def __next__(self) -> int:
        if self.closed:
            raise AssertionError("read after close")
        if self.read == self.fail_at:
            raise ValueError("source failed")
        if self.read == 3:
            raise StopIteration
        self.read += 1
        return self.read


def _double(item: int) -> int:
    return item * 2


def _failing_at_two(item: int) -> int:
    if item == 2:
        raise ValueError("item failed")
    return item


def test_maps_lazily_and_closes_when_exhausted():
    source = Source()
    stream = closing_map(source, _double)
    assert source.read == 0  # nothing is read before the stream is
    assert list(stream) == [2, 4, 6]
    assert source.closed == 1


@pytest.mark.parametrize(
    ("fail_at", "each", "taken"),
    [
        (1, _double, [2]),  # the source fails on its second item
        (None, _failing_at_two, [1]),  # the mapping fails on the second item
    ],
    ids=["source-fails", "mapping-fails"],
)
def test_closes_when_an_item_fails(fail_at, each, taken):
    source = Source(fail_at)
    stream = closing_map(source, each)
    got = []
    with pytest.raises(ValueError):
        for item in stream:
            got.append(item)
    assert got == taken
    assert source.closed == 1


@pytest.mark.parametrize("closed", [True, False], ids=["closed", "collected"])
def test_closes_when_given_up_midway(closed):
    source = Source()
    stream = closing_map(source, _double)
    assert next(stream) == 2
    if closed:
        stream.close()
        assert source.closed == 1
    del stream  # a dropped stream is closed when collected
    gc.collect()
    assert (source.read, source.closed) == (1, 1)


def test_a_source_without_close_is_fine():
    assert list(closing_map([1, 2], _double)) == [2, 4]
