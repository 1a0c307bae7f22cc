"""TMX and XLIFF 1.2 files shaped as translation tools write them.

Shared by the benchmarks and the tests that hold the engine's roads against
the host's, so that both look at the same shapes:

- TMX: every ``tu`` carries dates, authors and a usage count; one unit in
  ten has inline codes (``bpt``/``ept`` and ``ph``), three in ten a property,
  one in ten a note; the header names no target language (the units do).
- XLIFF 1.2: one unit in ten has inline codes (``g`` and ``x``), three in
  ten a note, one in ten a location context group.
"""

from __future__ import annotations

from collections.abc import Iterator

TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
    'adminlang="en-US" o-tmf="bench" creationdate="20240101T000000Z"/><body>\n'
)
XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
    'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="app" source-language="en-US" '
    'target-language="de-DE" datatype="plaintext"><body>\n'
)


def tmx_units(n: int) -> Iterator[str]:
    for i in range(n):
        kind = i % 10
        head = (f'<tu tuid="u{i}" creationdate="20240101T000000Z" creationid="ann" '
                f'changedate="20240301T120000Z" changeid="bob" usagecount="{i % 9}">')
        extra = ""
        if kind in (0, 3, 6):
            extra += f'<prop type="x-Project">p{i % 3}</prop>'
        if kind == 5:
            extra += f"<note>checked {i}</note>"
        if kind == 7:
            source = (f'Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> on panel {i} '
                      f'<ph x="2">{{0}}</ph>')
            target = (f'Drücken Sie <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept> '
                      f'auf Feld {i} <ph x="2">{{0}}</ph>')
        else:
            source = f"Open the settings panel number {i} &amp; choose a language"
            target = f"Öffnen Sie das Einstellungsfeld Nummer {i} &amp; wählen Sie eine Sprache"
        yield (f'{head}{extra}<tuv xml:lang="en-US"><seg>{source}</seg></tuv>'
               f'<tuv xml:lang="de-DE"><seg>{target}</seg></tuv></tu>\n')


def xliff_units(n: int) -> Iterator[str]:
    for i in range(n):
        kind = i % 10
        if kind == 7:
            source = f'Press <g id="1">Save</g> on panel {i} <x id="2"/>'
            target = f'Drücken Sie <g id="1">Speichern</g> auf Feld {i} <x id="2"/>'
        else:
            source = f"Open the settings panel number {i} &amp; choose a language"
            target = f"Öffnen Sie das Einstellungsfeld Nummer {i} &amp; wählen Sie eine Sprache"
        extra = ""
        if kind in (0, 3, 6):
            extra += f"<note>checked {i}</note>"
        if kind == 5:
            extra += ('<context-group purpose="location"><context context-type="sourcefile">'
                      f'src/panel{i % 7}.c</context><context context-type="linenumber">{i}</context>'
                      "</context-group>")
        yield (f'<trans-unit id="t{i}"><source>{source}</source>'
               f'<target state="translated">{target}</target>{extra}</trans-unit>\n')


def tmx_text(n: int) -> str:
    return TMX_HEAD + "".join(tmx_units(n)) + "</body></tmx>\n"


def xliff_text(n: int) -> str:
    return XLIFF_HEAD + "".join(xliff_units(n)) + "</body></file></xliff>\n"


def _write(path: str, head: str, units: Iterator[str], tail: str) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(head)
        for unit in units:
            f.write(unit)
        f.write(tail)


def write_tmx(path: str, n: int) -> None:
    _write(path, TMX_HEAD, tmx_units(n), "</body></tmx>\n")


def write_xliff(path: str, n: int) -> None:
    _write(path, XLIFF_HEAD, xliff_units(n), "</body></file></xliff>\n")
