"""Documents regenerated from a streamed XLIFF of one and of two target languages.

An HTML page, a CSV table and an XLSX workbook of N units each, and their
translation as an XLIFF 1.2 file of one ``file`` element (German) and of
two (German and French, the same ids). Each original is regenerated from
the file read whole, streamed from its path and streamed from a generator,
interleaved, best of N. A stream of one language must cost what it did
before a stream of several was joined (its header settled, nothing read
ahead); a stream of two pays one pass over its units, which it needs to
give each unit every language.

    python bench/bench_regen_languages.py [--units 10000] [--rounds 5] [--formats html,csv,xlsx] [--languages 1,2]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import openpyxl  # noqa: E402

import tesra  # noqa: E402
from _common import interleaved_best  # noqa: E402
from tesra.data.structure import StreamingStructure  # noqa: E402
from tesra.parse.write import regen  # noqa: E402

WORDS = ("Open", "the", "file", "menu", "and", "choose", "Save", "as", "to", "keep", "a", "copy")


def _sentence(n: int) -> str:
    return " ".join(WORDS[(n + k) % len(WORDS)] for k in range(6 + n % 7)) + f" {n}."


def write_original(kind: str, path: pathlib.Path, count: int) -> None:
    if kind == "html":
        path.write_text("<html><body>" + "".join(f"<p>{_sentence(n)}</p>" for n in range(count))
                        + "</body></html>\n", encoding="utf-8")
    elif kind == "csv":
        path.write_text("id,en,fr,de\n" + "".join(f"u{n},{_sentence(n)},,\n" for n in range(count)),
                        encoding="utf-8")
    else:
        book = openpyxl.Workbook(write_only=True)
        sheet = book.create_sheet()
        sheet.append(["id", "en", "fr", "de"])
        for n in range(count):
            sheet.append([f"u{n}", _sentence(n), None, None])
        book.save(path)


def write_translation(kind: str, original: pathlib.Path, path: pathlib.Path, languages: list[str]) -> None:
    units = [(unit_id, unit.source) for unit_id, unit in getattr(tesra.stream, kind if kind != "html" else "file")(
        str(original), *(("en", "de") if kind != "html" else ())).items]
    with path.open("w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                  'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n')
        for language in languages:
            out.write(f'<file original="x" datatype="plaintext" source-language="en" '
                      f'target-language="{language}"><body>\n')
            for unit_id, source in units:
                out.write(f'<trans-unit id="{unit_id}"><source>{source}</source>'
                          f'<target state="translated">{language} {source}</target></trans-unit>\n')
            out.write("</body></file>\n")
        out.write("</xliff>\n")


def _document(route: str, given: pathlib.Path, header, locale: str) -> object:
    """The translation read whole, streamed from its path, or streamed from a
    generator of its units with the whole file's header (``header``)."""
    if route == "whole":
        document = tesra.parse.file(str(given))
    elif route == "path":
        document = tesra.stream.file(str(given))
    else:
        document = StreamingStructure(header.source_locale, header.target_locale,
                                      (item for item in tesra.stream.file(str(given)).items),
                                      target_locales=header.target_locales, extensions=dict(header.extensions))
    # A page takes no locale: the document's own is the one written.
    document.target_locale = locale
    return document


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--formats", default="html,csv,xlsx")
    parser.add_argument("--languages", default="1,2", help="the counts of languages to run, of 1 and 2")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        work = pathlib.Path(directory)
        for kind in arguments.formats.split(","):
            original = work / f"original.{kind}"
            write_original(kind, original, arguments.units)
            runs = {}
            for languages in (["de", "fr"][:int(count)] for count in arguments.languages.split(",")):
                given = work / f"given-{len(languages)}.xlf"
                write_translation(kind, original, given, languages)
                header = tesra.parse.file(str(given))
                header.data = {}
                # Of two, the second file's language: the first is the stream's header's.
                locale = languages[-1]
                options = {} if kind == "html" else {"target_locale": locale}
                for route in ("whole", "path", "generator"):
                    def run(route=route, given=given, header=header, locale=locale, options=options, kind=kind,
                            original=original):
                        getattr(regen, kind)(_document(route, given, header, locale), str(original),
                                             str(work / f"out.{kind}"), **options)
                    runs[f"{kind} {len(languages)} language(s) {route}"] = run
            for name, seconds in interleaved_best(runs, arguments.rounds).items():
                print(f"{name}: {seconds * 1000:.0f} ms")


if __name__ == "__main__":
    main()
