"""``regen.tmx`` of a memory of ten target languages, its translations' tags
spelt as the memory spells them and spelt otherwise.

A memory of N units, each a ``tu`` of an English source and ten target
``tuv``s, regenerated with no language asked for (each ``tuv`` takes the
translation of its own language) from a document whose translations are
keyed by the memory's own tags, and from one whose tags name the same
languages spelt otherwise (``iw`` for ``he``, ``zh-Hant-TW`` for
``zh-TW``, ``sr_RS@latin`` for ``sr-Latn-RS``, ``pt-br`` for ``pt-BR``,
case and separators). Whole (the engine splices the records) and streamed
(a generator of the units), interleaved, best of R. A file compares each
pair of tags once: the per-unit cost of the tags spelt otherwise is meant
to stay near that of the tags spelt alike.

    python bench/bench_regen_tmx_languages.py [--units 50000] [--rounds 3] [--routes whole,streamed]
    python bench/bench_regen_tmx_languages.py --once whole otherwise   # one run (or "setup": none), for callgrind
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _common import interleaved_best  # noqa: E402
from tesra.data.structure import BaseStructure, Data, StreamingStructure, TargetData  # noqa: E402
from tesra.parse.write import regen  # noqa: E402

# The memory's tags, and the same languages as another tool spells them.
AS_WRITTEN = ("de-DE", "fr-FR", "he", "zh-TW", "sr-Latn-RS", "pt-BR", "ja", "es-ES", "it-IT", "nl-NL")
OTHERWISE = ("de_DE", "FR-fr", "iw", "zh-Hant-TW", "sr_RS@latin", "pt-br", "JA", "es_es", "it_IT", "nl_nl")


def write_memory(path: pathlib.Path, count: int) -> None:
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
                  'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="x" '
                  'creationtoolversion="1"/><body>\n')
        for n in range(count):
            tuvs = "".join(f'<tuv xml:lang="{lang}"><seg>old {lang} {n}</seg></tuv>' for lang in AS_WRITTEN)
            out.write(f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Source {n}</seg></tuv>{tuvs}</tu>\n')
        out.write("</body></tmx>\n")


def units(count: int, tags: tuple[str, ...]) -> dict[str, Data]:
    return {f"u{n}": Data(source=f"Source {n}", targets={tag: TargetData(text=f"new {tag} {n}") for tag in tags})
            for n in range(count)}


def document(route: str, held: dict[str, Data], tags: tuple[str, ...]) -> object:
    if route == "whole":
        return BaseStructure("en", None, held, target_locales=tags)
    return StreamingStructure("en", None, iter(held.items()), target_locales=tags)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--routes", default="whole,streamed")
    parser.add_argument("--once", nargs=2, metavar=("ROUTE", "SPELLING"))
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-tmx-languages-"))
    memory = folder / "memory.tmx"
    write_memory(memory, args.units)
    spellings = {"alike": AS_WRITTEN, "otherwise": OTHERWISE}
    held = {name: units(args.units, tags) for name, tags in spellings.items()}
    output = folder / "out.tmx"

    def run(route: str, spelling: str):
        return lambda: regen.tmx(document(route, held[spelling], spellings[spelling]), str(memory), str(output))

    if args.once:
        # One run and its wall time; "setup" runs nothing past the setup,
        # so that instruction counts of the two can be told apart.
        small = folder / "small.tmx"
        write_memory(small, 1)
        tags = spellings.get(args.once[1], AS_WRITTEN)
        # The modules a regeneration loads, loaded before it is timed.
        regen.tmx(document(args.once[0], units(1, tags), tags), str(small), str(output))
        if args.once[1] != "setup":
            start = time.perf_counter()
            run(*args.once)()
            print(f"{time.perf_counter() - start:.3f}")
        return
    routes = args.routes.split(",")
    best = interleaved_best({f"{route} {spelling}": run(route, spelling) for route in routes for spelling in spellings},
                            args.rounds)
    written = args.units * len(AS_WRITTEN)
    for route in routes:
        alike, otherwise = best[f"{route} alike"], best[f"{route} otherwise"]
        print(f"{route:9s} alike {alike:7.3f}s ({alike / written * 1e6:.2f} us/target)  "
              f"otherwise {otherwise:7.3f}s ({otherwise / written * 1e6:.2f} us/target)  "
              f"otherwise/alike {otherwise / alike:.2f}x")


if __name__ == "__main__":
    main()
