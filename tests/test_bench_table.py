"""The speed table names only measurements it can run: a wrong name would
surface only minutes into a benchmark run."""

import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[1] / "bench"


@pytest.fixture(scope="module")
def table():
    sys.path.insert(0, str(BENCH))
    try:
        import table

        yield table
    finally:
        sys.path.remove(str(BENCH))


@pytest.mark.parametrize("large, tm", [(False, False), (True, True)])
def test_every_measurement_has_a_route_and_an_input(table, large, tm, tmp_path):
    names = {key[0] for key in table.wanted(table.rows(1000, large, tm), 1000)}
    paths = table.table_runs.files(str(tmp_path), 1000)
    written_by_rows = {"out-written.tmx", "out-written.xlf", "out-tool-written.tmx", "out-tool-written.xlf"}
    for name in names:
        route, _, key = name.partition("|")
        assert route in table.table_runs.ROUTES, name
        assert not key or key in paths or key in written_by_rows, name


def test_both_measures_of_a_row_are_judged_on_their_own_runs(table):
    judge = table.at_most(2)
    row = table.Row("r", "write.tmx|rich.tmx", "xmllint|out-written.tmx", "c", "<= 2x", judge)
    runs = {("write.tmx|rich.tmx", 10, "work"): [{"seconds": 3.0}, {"seconds": 1.0}],
            ("xmllint|out-written.tmx", 10, "work"): [{"seconds": 1.0}, {"seconds": 1.0}],
            ("write.tmx|rich.tmx", 10, "whole"): [{"seconds": 5.0}, {"seconds": 4.0}],
            ("xmllint|out-written.tmx", 10, "whole"): [{"seconds": 1.0}, {"seconds": 1.0}]}
    work = table.table_line(row, "work", 10, runs, {})
    whole = table.table_line(row, "whole", 10, runs, {})
    assert work[3:7] == ("1-3", "1", "1.00x", "1-3") and work[-1] == "met"
    assert whole[3:7] == ("4-5", "1", "4.00x", "4-5") and whole[-1] == "MISSED"
