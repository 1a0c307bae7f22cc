"""The collector's pause over a whole read or write: what it moves into the
oldest generation is still collected, in a process that pauses many times,
without full collections where nothing grew; and a regeneration leaves no
reference cycles that grow with its document."""

from __future__ import annotations

import gc
import json
import subprocess
import sys

import pytest

import tesra
from tesra.parse.write import regen


def _child(script: str) -> dict:
    """The figures a fresh process prints as JSON (tracked objects depend on
    everything else the test process holds)."""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=300)
    return json.loads(done.stdout.strip().splitlines()[-1])


PAUSES = """
import gc, json, sys
from tesra.core.collector import collector_paused
{setup}
def tracked():
    return len(gc.get_objects())
start = tracked()
seen = []
for _ in range({pauses}):
    with collector_paused():
{body}
    {after}
    if {measure}:
        seen.append(tracked())
print(json.dumps({{"start": start, "seen": seen, "full": gc.get_stats()[2]["collections"] - fulls}}))
"""


def _pauses(body: str, pauses: int = 60, setup: str = "", after: str = "pass", measure: bool = False) -> dict:
    """Figures of ``pauses`` pauses running ``body`` (and ``after`` each):
    tracked objects at the start and (``measure``) after each pause, and
    full collections."""
    setup += '\ngc.collect()\nfulls = gc.get_stats()[2]["collections"]'
    return _child(PAUSES.format(setup=setup, pauses=pauses, body=body, after=after, measure=measure))


def test_cycles_made_and_dropped_under_pauses_are_collected():
    # 60 x 20,000 cycles the collector's own rule never counts: 1.2 million
    # objects kept until some full collection, without the pause's count.
    figures = _pauses("        for _ in range(20_000):\n            cycle = []\n            cycle.append(cycle)\n"
                      "        del cycle", measure=True)
    start, seen = figures["start"], figures["seen"]
    assert max(seen) < 2 * start + 2 * 20_000, (start, seen)


@pytest.mark.parametrize("body, after, at_most", [
    # A large document read at every pause, dropped after it: nothing survives.
    ("        document = [[n] for n in range(200_000)]", "del document", 0),
    # What each pause keeps doubles the process: a document held is
    # walked for nothing, so at most once for each doubling.
    ("        kept.append([[n] for n in range(20_000)])", "pass", 1),
], ids=["read-and-dropped", "kept-growing"])
def test_a_process_of_millions_of_objects_is_not_collected_at_every_few_pauses(body, after, at_most):
    figures = _pauses(body, pauses=50, setup="alive = [[n] for n in range(1_000_000)]\nkept = []", after=after)
    assert figures["full"] <= at_most, figures


def test_one_large_document_read_starts_no_collection_of_its_own():
    figures = _pauses("        kept.append([[n] for n in range(1_000_000)])", pauses=1, setup="kept = []")
    assert figures["full"] == 0, figures


def _xliff(count: int) -> str:
    units = "".join(
        f'<trans-unit id="u{n}"><source>Press <g id="1">key {n}</g> now<x id="2"/> or <ph id="3">{{{n}}}</ph>'
        '</source></trans-unit>'
        if n % 5 == 0 else f'<trans-unit id="u{n}"><source>Line number {n}</source></trans-unit>'
        for n in range(count))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a.txt" source-language="en" '
            f'target-language="fr" datatype="plaintext"><body>{units}</body></file></xliff>\n')


def _tmx(count: int) -> str:
    units = "".join(
        f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Press <bpt i="1">&lt;b&gt;</bpt>key {n}<ept i="1">&lt;/b&gt;'
        f'</ept> now</seg></tuv><tuv xml:lang="fr"><seg>old</seg></tuv></tu>'
        if n % 5 == 0 else
        f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Line number {n}</seg></tuv>'
        f'<tuv xml:lang="fr"><seg>old</seg></tuv></tu>'
        for n in range(count))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="x" '
            'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" srclang="en" '
            f'datatype="plaintext"/><body>{units}</body></tmx>\n')


def _json(count: int) -> str:
    return json.dumps({f"key{n}": f"Hello {{name}}, line {n}" for n in range(count)})


# Each regenerator's original, by its file's suffix.
ORIGINALS = {"xliff": (".xlf", _xliff), "tmx": (".tmx", _tmx), "json_i18n": (".json", _json)}


def _translated(kind: str, original, carrier: str, tmp_path):
    """A reading of the original's document, every translation changed, as
    the route takes it: read whole or streamed from the native file, or the
    catalogue written from it (read afresh each time, so that what a run
    holds in cycles is garbage once it ends)."""
    document = tesra.parse.file(str(original))
    document.target_locale = "fr"
    for unit in document.data.values():
        unit.target = "Neu " + unit.source
        for target in unit.targets.values():
            target.text = "Neu " + unit.source
    if carrier != "catalogue":
        path = tmp_path / f"{original.stem}.tesra"
        tesra.write.tesra(document, str(path))
        if carrier == "whole":
            return lambda: tesra.parse.tesra(str(path), progress=False)
        return lambda: tesra.stream.file(str(path))
    path = tmp_path / f"{original.stem}.po"
    tesra.write.po(document, str(path))
    return lambda: tesra.parse.po(str(path), progress=False)


def _garbage_of_one_run(kind: str, carrier: str, count: int, tmp_path) -> int:
    suffix, build = ORIGINALS[kind]
    original = tmp_path / f"original-{count}{suffix}"
    original.write_text(build(count), encoding="utf-8")
    translation = _translated(kind, original, carrier.partition("-")[0], tmp_path)
    if carrier == "catalogue-renumbered":
        # The original's ids changed since: units found by their text, and
        # those whose codes the catalogue lost by a second key.
        original.write_text(build(count).replace('id="u', 'id="v'), encoding="utf-8")
    regenerate = getattr(regen, kind)
    output = str(tmp_path / f"out-{count}{suffix}")
    regenerate(translation(), str(original), output)  # modules and caches of the route
    gc.collect()
    gc.disable()
    try:
        regenerate(translation(), str(original), output)
        return gc.collect()
    finally:
        gc.enable()


@pytest.mark.parametrize("carrier", ["whole", "streamed", "catalogue", "catalogue-renumbered"])
@pytest.mark.parametrize("kind", sorted(ORIGINALS))
def test_a_regeneration_leaves_no_cycles_that_grow_with_its_document(kind, carrier, tmp_path):
    # The lookup of records once held the whole translated document in a
    # cycle, a JSON catalogue's index its texts; what is left (the XML
    # library's parser stopped early) is the same at any size.
    small, large = tmp_path / "small", tmp_path / "large"
    small.mkdir()
    large.mkdir()
    assert _garbage_of_one_run(kind, carrier, 400, large) == _garbage_of_one_run(kind, carrier, 20, small)


def _garbage_of_a_refused_read(kind: str, route: str, count: int, tmp_path) -> int:
    suffix, build = ORIGINALS[kind]
    path = tmp_path / f"cut-{count}{suffix}"
    text = build(count)
    path.write_text(text[:-40], encoding="utf-8")  # cut short: refused at its end

    def read() -> None:
        with pytest.raises(ValueError):
            if route == "whole":
                tesra.parse.file(str(path))
            else:
                list(tesra.stream.file(str(path)).items)

    read()
    gc.collect()
    gc.disable()
    try:
        read()
        return gc.collect()
    finally:
        gc.enable()


@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize("kind", ["tmx", "xliff"])
def test_a_refused_read_leaves_no_cycles_that_grow_with_its_file(kind, route, tmp_path):
    # The error that names the file was held by the frame that raised it,
    # which its traceback holds: every frame of the read, and the units
    # they held, stayed until a full collection.
    assert _garbage_of_a_refused_read(kind, route, 400, tmp_path) == \
        _garbage_of_a_refused_read(kind, route, 20, tmp_path)


REGENERATIONS = """
import gc, json, os, pathlib
import tesra
from tesra.parse.write import regen
work = pathlib.Path({work!r})
original = str(work / "original.xliff")
document = tesra.parse.xliff(original, progress=False)
for unit in document.data.values():
    unit.target = "Neu " + unit.source
tesra.write.tesra(document, str(work / "t.tesra"))
del document
def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
figures = []
for run in range(50):
    regen.xliff(tesra.parse.tesra(str(work / "t.tesra"), progress=False), original, str(work / "out.xliff"))
    if run in (9, 49):
        figures.append((len(gc.get_objects()), rss()))
print(json.dumps({{"figures": figures}}))
"""


def test_regenerating_fifty_times_in_one_process_stays_flat(tmp_path):
    (tmp_path / "original.xliff").write_text(_xliff(300), encoding="utf-8")
    (tracked_10, rss_10), (tracked_50, rss_50) = _child(REGENERATIONS.format(work=str(tmp_path)))["figures"]
    # Each run held its 300 units (about 1,500 objects) in cycles before:
    # 60,000 more at the end. The parser's few left are collected in time.
    assert tracked_50 - tracked_10 < 10_000, (tracked_10, tracked_50)
    assert rss_50 - rss_10 < 8 * 2**20, (rss_10, rss_50)
