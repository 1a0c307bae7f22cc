"""Regeneration: originals rewritten with their translations, beside reading them.

Each format's original of N units is read into a document, every unit is
translated, and the original is regenerated from the whole document and
from a streamed one; the time is set beside one read of the same file (the
rewrite reads the original and runs its reader beside it).
"""

from __future__ import annotations

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from _common import best_of, units_count  # noqa: E402

import tesra  # noqa: E402
from tesra.data.structure import StreamingStructure  # noqa: E402
from tesra.parse.write import regen  # noqa: E402

HEADER = '<?xml version="1.0" encoding="UTF-8"?>\n'


def originals(count: int) -> dict[str, str]:
    tmx = [HEADER, '<tmx version="1.4"><header srclang="en" adminlang="en" segtype="sentence" '
           'datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>\n<body>\n']
    xliff = [HEADER, '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">\n'
             '<file source-language="en" target-language="fr" datatype="plaintext" original="x"><body>\n']
    po = ['msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n\n']
    csv = ["id,en,fr\r\n"]
    for n in range(count):
        tmx.append(f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Hello world {n}</seg></tuv>'
                   f'<tuv xml:lang="fr"><seg>old</seg></tuv></tu>\n')
        xliff.append(f'<trans-unit id="u{n}"><source>Hello world {n}</source></trans-unit>\n')
        po.append(f'#: a.c:{n}\nmsgid "Hello world {n}"\nmsgstr ""\n\n')
        csv.append(f"u{n},Hello world {n},\r\n")
    tmx.append("</body></tmx>\n")
    xliff.append("</body></file></xliff>\n")
    return {"tmx": "".join(tmx), "xliff": "".join(xliff), "po": "".join(po), "csv": "".join(csv)}


def translated_stream(path: str) -> StreamingStructure:
    source = tesra.stream.file(path)

    def items():
        for unit_id, unit in source.items:
            unit.target = "Bonjour " + unit.source
            unit.targets.clear()
            yield unit_id, unit

    return StreamingStructure(
        source_locale=source.source_locale, target_locale="fr", target_locales=("fr",), items=items()
    )


def main() -> None:
    count = units_count(50_000)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tesra-bench-"))
    for kind, text in originals(count).items():
        original = work / f"original.{kind}"
        original.write_text(text, encoding="utf-8", newline="")
        document = tesra.parse.file(str(original))
        for unit in document.data.values():
            unit.target = "Bonjour " + unit.source
            unit.targets.clear()
        document.target_locale = "fr"
        output = str(work / f"out.{kind}")
        read = best_of(3, lambda: tesra.parse.file(str(original)))
        whole = best_of(3, lambda: getattr(regen, kind)(document, str(original), output))
        streamed = best_of(3, lambda: getattr(regen, kind)(translated_stream(str(original)), str(original), output))
        print(
            f"{kind} regeneration: {count} units; whole {whole:.3f} s ({count / whole:,.0f}/s), "
            f"streamed {streamed:.3f} s; one read {read:.3f} s; ratio {whole / read:.2f}"
        )


if __name__ == "__main__":
    main()
