"""JSON regeneration from a catalogue whose ids name no key of the original.

A catalogue another tool wrote of a JSON original names each key by a
location (``#: .g12.save``) and gives its entries ids of its own, so every
key is found by its location in a second pass; one key in fifty shares its
location with another key (``s.a`` → ``b`` and ``s`` → ``a.b``), told apart
by the entry's text. For N keys and 2N, whole and streamed, best of R: the
time at 2N over the time at N shows whether the look-ups stay linear (goal:
about 2x).

    python bench/bench_regen_json_found.py [--units 20000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import tempfile
import time

from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from tesra.parse.write import regen


def _shapes(keys: int) -> tuple[dict, list[tuple[str, str]]]:
    """The original, and the (location, text) of each of its keys."""
    original: dict = {}
    located = []
    for n in range(keys // 2):
        if n % 25 == 0:
            original[f"s{n}"] = {"a.b": f"X {n}"}
            original[f"s{n}.a"] = {"b": f"Y {n}"}
            located += [(f".s{n}.a.b", f"X {n}"), (f".s{n}.a.b", f"Y {n}")]
        else:
            original[f"g{n}"] = {"save": f"Save {n}", "open": f"Open {n}"}
            located += [(f".g{n}.save", f"Save {n}"), (f".g{n}.open", f"Open {n}")]
    return original, located


def _units(located: list[tuple[str, str]]):
    for number, (location, text) in enumerate(located):
        yield f"po-{number}", Data(text, targets={"de": TargetData(f"«{text}»")}, extensions={"references": location})


def _timed(keys: int, whole: bool, rounds: int, folder: pathlib.Path) -> float:
    original, located = _shapes(keys)
    source = folder / f"en-{keys}.json"
    source.write_text(json.dumps(original, indent=1), encoding="utf-8")
    best = float("inf")
    for _ in range(rounds):
        if whole:
            document = BaseStructure("en", "de", dict(_units(located)))
        else:
            document = StreamingStructure(source_locale="en", target_locale="de", items=_units(located))
        start = time.perf_counter()
        regen.json_i18n(document, str(source), str(folder / "out.json"))
        best = min(best, time.perf_counter() - start)
    written = json.loads((folder / "out.json").read_text(encoding="utf-8"))
    assert written["g1"]["save"] == "«Save 1»", "nothing was found"
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    logging.disable(logging.WARNING)
    with tempfile.TemporaryDirectory() as folder:
        for whole in (True, False):
            small = _timed(arguments.units, whole, arguments.rounds, pathlib.Path(folder))
            large = _timed(2 * arguments.units, whole, arguments.rounds, pathlib.Path(folder))
            route = "whole" if whole else "streamed"
            print(f"{route:9} {arguments.units:>7} keys {small:7.3f} s  {2 * arguments.units:>7} keys {large:7.3f} s"
                  f"  ratio {large / small:.2f}")


if __name__ == "__main__":
    main()
