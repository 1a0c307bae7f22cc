"""A regenerated file ends its lines as its original does, whichever tool wrote it.

Every regenerator, on every route: an original of LF lines comes back with
LF lines and one of CR LF lines with CR LF lines, the lines a translation
adds included. A file of mixed line ends keeps them where its lines are the
original's own (PO, XLIFF, TMX); CSV, JSON and HTML, whose lines are all
written anew, end every line as the original's first line ends.
"""

from __future__ import annotations

import asyncio
import re

import pytest

import tesra
from tesra.data.structure import StreamingStructure, TargetData
from tesra.parse.write import regen

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file source-language="en" target-language="fr" datatype="plaintext" original="a.txt">
    <body>
      <trans-unit id="a"><source>Hello</source></trans-unit>
      <trans-unit id="b"><source>World</source></trans-unit>
    </body>
  </file>
</xliff>
"""

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header srclang="en" adminlang="en" segtype="sentence" datatype="plaintext" o-tmf="x" creationtool="x" creationtoolversion="1"/>
  <body>
    <tu tuid="a"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>
    <tu tuid="b"><tuv xml:lang="en"><seg>World</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>
  </body>
</tmx>
"""

PO = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: fr\\n"

msgid "Hello"
msgstr ""

msgid "World"
msgstr ""
"""

CSV = """id,en,fr
a,Hello,
b,World,
"""

JSON = """{
  "a": "Hello",
  "b": {
    "c": "World"
  }
}
"""

HTML = """<!DOCTYPE html>
<html>
<head>
<title>Hello</title>
</head>
<body>
<p>World
wide</p>
</body>
</html>
"""

# Each format: its original, the file's suffix, whether its lines are the
# original's own (spliced) or all written anew.
FORMATS = {
    "xliff": (XLIFF, "xlf", True),
    "tmx": (TMX, "tmx", True),
    "po": (PO, "po", True),
    "csv": (CSV, "csv", False),
    "json_i18n": (JSON, "json", False),
    "html": (HTML, "html", False),
}

# How the original's lines end: every line alike, or each line by turns.
ENDINGS = {
    "lf": ("\n",),
    "crlf": ("\r\n",),
    "mixed-crlf-first": ("\r\n", "\n", "\n"),
    "mixed-lf-first": ("\n", "\r\n"),
}

# A translation holding a line break, where the format writes it as a line
# of the file (a JSON string escapes it, a CSV cell holds it as data).
BROKEN = {"xliff", "tmx", "po", "html"}


def with_endings(text: str, endings: tuple[str, ...]) -> str:
    lines = text.split("\n")
    return "".join(line + endings[number % len(endings)] for number, line in enumerate(lines[:-1])) + lines[-1]


def line_ends(data: bytes) -> list[bytes]:
    return re.findall(rb"\r\n|\n", data)


def translation(fmt: str, position: int, source: str, one_line: bool) -> str:
    """A translation; the second of a file holds its line break as CR LF."""
    text = f"{source.upper()} {position}"
    return text if one_line or fmt not in BROKEN else text.replace(" ", "\r\nnext " if position else "\nnext ", 1)


def translate(fmt: str, position: int, unit, locale: str, one_line: bool):
    text = translation(fmt, position, unit.source, one_line)
    if fmt == "tmx":
        unit.targets[locale] = TargetData(text=text)
    else:
        unit.target = text
    return unit


def document_for(fmt: str, path, route: str, one_line: bool):
    locale = "fr"
    if route == "streamed":
        source = tesra.stream.file(str(path))
        items = ((unit_id, translate(fmt, position, unit, locale, one_line))
                 for position, (unit_id, unit) in enumerate(source.items))
        return StreamingStructure(source_locale=source.source_locale, target_locale=source.target_locale,
                                  target_locales=source.target_locales, items=items)
    document = tesra.parse.file(str(path))
    if route == "through-xliff":
        # The translations carried back by the engine's reading of an XLIFF file.
        tesra.write.xliff(document, str(path) + ".xlf")
        document = tesra.parse.xliff(str(path) + ".xlf")
        document.target_locale = locale
        for position, unit in enumerate(document.data.values()):
            unit.target = translation(fmt, position, unit.source, one_line)
        return document
    for position, unit in enumerate(document.data.values()):
        translate(fmt, position, unit, locale, one_line)
    if fmt in ("json_i18n", "html"):
        document.target_locale = locale
    return document


def texts_of(fmt: str, path) -> list[str | None]:
    """The translations a regenerated file holds (a document of one language: its texts)."""
    document = tesra.parse.file(str(path))
    if fmt in ("json_i18n", "html"):
        return [unit.source for unit in document.data.values()]
    if fmt == "tmx":
        return [unit.targets["fr"].text for unit in document.data.values()]
    return [unit.target for unit in document.data.values()]


@pytest.mark.parametrize("route", ["whole", "streamed", "async", "through-xliff"])
@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_a_regenerated_file_ends_its_lines_as_its_original(tmp_path, fmt, ending, route):
    text, suffix, spliced = FORMATS[fmt]
    endings = ENDINGS[ending]
    mixed = len(endings) > 1
    original = tmp_path / f"original.{suffix}"
    original.write_bytes(with_endings(text, endings).encode("utf-8"))
    # Where the original's lines are kept by turns, the translation adds none.
    document = document_for(fmt, original, route, one_line=mixed)
    output = tmp_path / f"out.{suffix}"
    if route == "async":
        asyncio.run(getattr(regen, fmt + "_async")(document, str(original), str(output)))
    else:
        getattr(regen, fmt)(document, str(original), str(output))
    written = output.read_bytes()
    sources = [unit.source for unit in tesra.parse.file(str(original)).data.values()]
    expected = [translation(fmt, position, source, mixed) for position, source in enumerate(sources)]
    if fmt == "html":
        expected = [text.replace("\r\n", "\n") for text in expected]  # a page's line end is a line feed
    assert texts_of(fmt, output) == expected
    ends = line_ends(written)
    if mixed and spliced:
        assert ends == line_ends(original.read_bytes())
    else:
        assert set(ends) == {endings[0].encode()}
    if fmt in BROKEN and not mixed:
        # The lines a translation adds end as the others do.
        assert len(ends) > len(line_ends(original.read_bytes()))
