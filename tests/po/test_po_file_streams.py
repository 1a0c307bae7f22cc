"""write.po of a document streamed from a TMX or XLIFF file: the engine reads
the file itself and writes the catalogue's entries, and the result is, byte
for byte, what the host writer makes of the same stream; whatever the engine
declines goes to the host writer, faults included."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

from tesra import _tesra_native as native
from tesra import stream, write
from tesra.parsers.tmx.models import TmxParseMode
from tesra.exporters import po
from tesra.parsers import interchange as bridge

from tests.interchange.test_inline_code_limit import PEAK_SCRIPT

from .catalogue_check import Countdown, msgfmt_check

_TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header {source}creationtool="t" '
    'creationtoolversion="1" datatype="plaintext" segtype="sentence" adminlang="en-US" o-tmf="t"/><body>\n'
)
_XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="app" source-language="en-US" {target}datatype="plaintext"><body>\n'
)
_LONG = (
    'A very long sentence that goes on and on — über Größe und Länge — until it has to be folded at '
    'seventy-eight columns, with "quotes", a back\\slash and a\ttab.\nAnd a second line.'
)


def _tu(tuid, source, *targets, extra="", attributes=""):
    tuid = "" if tuid is None else f' tuid="{tuid}"'
    variants = f'<tuv xml:lang="en-US"><seg>{source}</seg></tuv>'
    for lang, text in targets:
        variants += f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>'
    return f"<tu{tuid}{attributes}>{extra}{variants}</tu>\n"


def _unit(uid, source, target=None, extra="", state="translated"):
    target = "" if target is None else f'<target state="{state}">{target}</target>'
    return f'<trans-unit id="{uid}"><source>{source}</source>{target}{extra}</trans-unit>\n'


_TMX_UNITS = "".join((
    _tu("codes", 'Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> now <ph x="2">{0}</ph>',
        ("de-DE", 'Drücken Sie <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept> <ph x="2">{0}</ph>'),
        extra='<prop type="x-Project">p1</prop><note>checked by bob</note>',
        attributes=' creationdate="20240101T000000Z" creationid="ann" changeid="bob" usagecount="3"'),
    _tu("open-1", "Open", ("de-DE", "Öffnen")),
    _tu("open-2", "Open", ("de-DE", "Aufmachen"), extra='<prop type="x-Domain">menu</prop>'),
    _tu("open-2#2", "Open", ("de-DE", "Öffnen Sie")),
    _tu("Close", "Close", ("de-DE", "Schließen")),
    _tu("vars", "Hello {name}, you have %d new files in %s", ("de-DE", "Hallo {name}, Sie haben %d Dateien in %s")),
    _tu("long", _LONG, ("de-DE", "Ein sehr langer Satz, der bei achtundsiebzig Spalten umbrochen werden muss, "
                                  "damit er in eine Zeile passt."),
        extra="<note>first note</note><note>second\nnote</note>"),
    _tu(None, "No id at all", ("de-DE", "Gar keine Kennung")),
    _tu("untranslated", "Not yet translated"),
    _tu("empty-target", "Empty target", ("de-DE", "")),
    _tu("cr", "Line\r\nends&#13;kept", ("de-DE", "Zeilen\rende")),
))

_XLIFF_UNITS = "".join((
    _unit("codes", 'Press <g id="1">Save</g> now <x id="2"/>', 'Drücken Sie <g id="1">Speichern</g> <x id="2"/>',
          extra='<note>checked</note><note from="developer">from a developer</note>'),
    _unit("open-1", "Open", "Öffnen"),
    _unit("open-2", "Open", "Aufmachen", state="needs-translation",
          extra='<context-group purpose="location"><context context-type="sourcefile">src/menu.c</context>'
                '<context context-type="linenumber">12</context></context-group>'),
    _unit("Close", "Close", "Schließen", state="final"),
    _unit("vars", "Hello {name}, you have %d new files in %s", "Hallo {name}, Sie haben %d Dateien in %s"),
    _unit("long", _LONG, "Ein sehr langer Satz.", extra="<note>a\ntwo-line note</note>"),
    _unit("untranslated", "Not yet translated"),
    '<trans-unit id="ctx" resname="greeting"><source>Hi</source><target>Hallo</target><context-group name="x">'
    '<context context-type="x-po-msgctxt">greeting</context></context-group></trans-unit>\n',
))


def _tmx(units, source='srclang="en-US" '):
    return _TMX_HEAD.format(source=source) + units + "</body></tmx>\n"


def _xliff(units, target='target-language="de-DE" '):
    return _XLIFF_HEAD.format(target=target) + units + "</body></file></xliff>\n"


def _tool_shaped():
    path = Path(__file__).resolve().parents[2] / "bench" / "tool_shaped.py"
    spec = importlib.util.spec_from_file_location("tool_shaped", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_SHAPED = _tool_shaped()


def _xliff2(files: str) -> str:
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" '
            'xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en-US" trgLang="de-DE">' + files + "</xliff>\n")


def _noted_units(file_id: str, count: int = 150) -> str:
    units = []
    for n in range(count):
        notes = f'<notes><note>note of {n}</note><note category="x">{_LONG}</note></notes>' if n % 4 else ""
        segments = "".join(f'<segment id="s{s}"><source>Unit {n} part {s}</source>'
                           f'<target>Einheit {n} Teil {s}</target></segment>' for s in range(3))
        units.append(f'<unit id="u{n % 120}">{notes}{segments}</unit>')
    return f'<file id="{file_id}">' + "".join(units) + "</file>"

FILES = {
    "tmx": ("in.tmx", _tmx(_TMX_UNITS), {}),
    "tmx without a source language": ("in.tmx", _tmx(_TMX_UNITS, source=""), {}),
    "tmx of two target languages": (
        "in.tmx", _tmx(_TMX_UNITS + _tu("fr", "French too", ("de-DE", "Auch"), ("fr-FR", "Aussi"))), {}),
    "tmx with a requested target": (
        "in.tmx", _tmx(_TMX_UNITS + _tu("fr", "French too", ("de-DE", "Auch"), ("fr-FR", "Aussi"))),
        {"target_language": "fr-FR"}),
    "tmx read for its texts and status": ("in.tmx", _tmx(_TMX_UNITS), {"mode": TmxParseMode.TEXT_WITH_STATUS}),
    "tmx as tools write it": ("in.tmx", _SHAPED.tmx_text(60), {}),
    "xliff": ("in.xlf", _xliff(_XLIFF_UNITS), {}),
    "xliff without a target language": ("in.xlf", _xliff(_XLIFF_UNITS, target=""), {}),
    "xliff as tools write it": ("in.xlf", _SHAPED.xliff_text(60), {}),
    # Long enough for every builder thread to take batches of its own.
    "tmx as tools write it, 3,000 units": ("in.tmx", _SHAPED.tmx_text(3000), {}),
    "xliff as tools write it, 3,000 units": ("in.xlf", _SHAPED.xliff_text(3000), {}),
    "xliff of 3,000 units with ids given again": ("in.xlf", _xliff("".join(
        _unit("again", "Same", f"Gleich {n}") if n % 100 == 50 else _unit(f"u{n}", f"Unit {n}", f"Einheit {n}")
        for n in range(3000))), {}),
    # Segments that show their unit's notes are built where they are written.
    "xliff 2 of noted units, ids given again": ("in.xlf", _xliff2(_noted_units("a") + _noted_units("b")), {}),
    # The header settles on the first units' target locale; these end on
    # another header.
    "tmx whose first units have no translation": ("in.tmx", _tmx(
        "".join(_tu(f"n{n}", f"New {n}") for n in range(600))
        + "".join(_tu(f"u{n}", f"Unit {n}", ("de-DE", f"Einheit {n}")) for n in range(600))), {}),
    "tmx with a second target language far into it": ("in.tmx", _tmx(
        "".join(_tu(f"u{n}", f"Unit {n}", ("de-DE", f"Einheit {n}")) for n in range(600))
        + _tu("fr", "French", ("fr-FR", "Français"))), {}),
}


@pytest.fixture
def roads(tmp_path, monkeypatch):
    """write.po of a fresh stream of the file, by the engine's road and by the
    host's: (engine bytes, host bytes, whether the engine wrote its file)."""

    def run(name, content, **options):
        source = tmp_path / name
        source.write_bytes(content.encode("utf-8"))
        taken = []
        engine = po._export_file_stream

        def engine_road(*args):
            taken.append(engine(*args))
            # What the engine left beside its input, before the host writes.
            left.append(sorted(p.name for p in tmp_path.iterdir() if p != source))
            return taken[-1]

        left: list[list[str]] = []
        monkeypatch.setattr(po, "_export_file_stream", engine_road)
        # The reader's own arguments are the TMX stream's.
        opened = stream.tmx if {"target_language", "mode"} & set(options) else stream.file
        write.po(opened(str(source), **options), str(tmp_path / "engine.po"))
        with monkeypatch.context() as host:
            host.setattr(bridge, "native_file_source", lambda document: None)
            write.po(opened(str(source), **options), str(tmp_path / "host.po"))
        run.left = left[0]
        return (tmp_path / "engine.po").read_bytes(), (tmp_path / "host.po").read_bytes(), taken[0]

    return run


@pytest.mark.parametrize("case", FILES)
def test_the_engine_writes_the_host_catalogue(roads, tmp_path, case):
    name, content, options = FILES[case]
    engine, host, taken = roads(name, content, **options)
    assert taken
    assert engine == host
    msgfmt_check(tmp_path / "engine.po")


_PO_XLIFF = _xliff(
    '<trans-unit id="h" restype="x-gettext-domain-header"><source>Project-Id-Version: x\n'
    "Plural-Forms: nplurals=2; plural=(n != 1);\n</source></trans-unit>\n"
    '<group id="po-1" restype="x-gettext-plurals">'
    '<trans-unit id="po-1[0]"><source>a file</source><target>eine Datei</target></trans-unit>'
    '<trans-unit id="po-1[1]"><source>%d files</source><target>%d Dateien</target></trans-unit></group>\n'
    + _unit("s", "Save", "Speichern")
)


@pytest.mark.parametrize(
    ("name", "content", "options"),
    [
        pytest.param("in.xlf", _PO_XLIFF, {}, id="gettext header and plural forms"),
        pytest.param("in.tmx", _tmx(_TMX_UNITS), {"include_tags": True}, id="units read with their tags"),
        pytest.param(
            "in.tmx", _tmx(_tu("p", "Prop", ("de-DE", "P"), extra='<prop type="x-po-msgid">Prop</prop>')), {},
            id="PO data in properties",
        ),
        pytest.param(
            "in.xlf", _SHAPED.xliff_text(3000).replace("</body>", _PO_XLIFF.split("<body>\n")[1].split("</body>")[0]
                                                       + "</body>"), {},
            id="a plural group far into a long file",
        ),
    ],
)
def test_what_the_engine_declines_goes_to_the_host(roads, name, content, options):
    engine, host, taken = roads(name, content, **options)
    assert not taken
    assert roads.left == []  # neither the output nor a temporary of it
    assert engine == host


def test_a_stream_being_read_goes_to_the_host(tmp_path, monkeypatch):
    source = tmp_path / "in.tmx"
    source.write_text(_tmx(_TMX_UNITS), encoding="utf-8")
    document = stream.file(str(source))
    next(iter(document.items))
    monkeypatch.setattr(native, "_write_interchange_catalogue", lambda *args: pytest.fail("the engine read the file"))
    write.po(document, str(tmp_path / "out.po"))
    assert b'msgid "Open"' in (tmp_path / "out.po").read_bytes()


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        pytest.param(
            "in.tmx", _tmx(_TMX_UNITS + "".join(_tu(f"u{n}", f"Unit {n}", ("de-DE", f"Einheit {n}")) for n in range(600))
                           + "<tu><tuv></tu>\n"),
            "in.tmx", id="XML fault after batches of units",
        ),
        pytest.param("in.xlf", _xliff(_unit("bad", "Bell \x07", "Glocke")), "in.xlf", id="character XML refuses"),
        pytest.param(
            "in.xlf", _SHAPED.xliff_text(3000).replace("</body>", "<trans-unit id='x'><source>x</target></body>"),
            "in.xlf", id="XML fault far into a long file",
        ),
    ],
)
def test_faults_are_told_as_the_host_tells_them(roads, tmp_path, name, content, message):
    """The engine declines a file it cannot write whole; the host then tells
    the fault, naming the file (or the unit), and writes nothing."""
    source = tmp_path / name
    source.write_bytes(content.encode("utf-8"))
    errors = []
    for road in ("engine", "host"):
        with pytest.MonkeyPatch.context() as patch:
            if road == "host":
                patch.setattr(bridge, "native_file_source", lambda document: None)
            with pytest.raises(ValueError, match=message) as caught:
                write.po(stream.file(str(source)), str(tmp_path / f"{road}.po"))
            errors.append(str(caught.value))
        assert not (tmp_path / f"{road}.po").exists()
    assert errors[0] == errors[1]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_cancelled_at_any_check_leaves_no_file(tmp_path):
    """The engine checks the cancellation while it reads the file, the host
    after; a cancellation at any check leaves neither the target nor a
    temporary."""

    source = tmp_path / "in.tmx"
    source.write_text(_tmx("".join(_tu(f"u{n}", f"Unit {n}", ("de-DE", f"Einheit {n}")) for n in range(3000))),
                      encoding="utf-8")
    out = tmp_path / "out" / "c.po"
    out.parent.mkdir()
    complete = Countdown(10**9)
    po._export_po(stream.file(str(source)), out, complete, resolve_placeholders=True)
    checks = 10**9 - complete.checks
    out.unlink()
    assert checks > 3
    for allowed in range(checks):
        po._export_po(stream.file(str(source)), out, Countdown(allowed), resolve_placeholders=True)
        assert list(out.parent.iterdir()) == []


def test_a_stream_of_many_noted_segments_holds_no_copies_of_the_notes(tmp_path):
    """Each segment's entry shows its unit's note (64 MB of output here):
    what the write holds does not grow with those copies."""
    import subprocess
    import sys

    note = "n" * 32_000
    unit = (f'<unit id="u{{}}"><notes><note>{note}</note></notes>'
            + "".join(f'<segment id="s{i}"><source>a{i}</source></segment>' for i in range(1000)) + "</unit>")
    source = tmp_path / "notes.xlf"
    source.write_text(_xliff2('<file id="f">' + "".join(unit.format(i) for i in range(2)) + "</file>"))
    out = tmp_path / "o.po"
    grown = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(source), str(out), "po"], check=True,
                           capture_output=True, text=True).stdout
    assert out.stat().st_size > 64_000_000
    # Loading what writes takes some 20 MiB; the first batch of entries is
    # held until the header goes out. A copy per segment in flight took
    # hundreds of MiB.
    assert int(grown) < 64 * 1024, f"the write grew by {int(grown) // 1024} MiB"
