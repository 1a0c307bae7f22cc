"""The PO import routes over the native engine."""

from __future__ import annotations

import asyncio

import pytest

from tesra.data.structure import BaseStructure, StreamingStructure
from tesra.data.structure import TranslationStatus as S
from tesra._routes import po as routes
from tesra.parsers.po.extraction import PoImportMode
from tesra.types.content import TagSyntax

CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"X-Generator: hand\\n"\n\n'
    'msgid "Hello <b>you</b>"\nmsgstr "Hallo <b>du</b>"\n\n'
    'msgid "Bye"\nmsgstr ""\n'
)


def write(tmp_path, content, name="de.po"):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("mode", [PoImportMode.GETTEXT, "msgid_as_source", "auto"])
def test_import_po_with_progress(tmp_path, mode):
    document = routes.import_po(write(tmp_path, CATALOGUE), "en", mode=mode)
    assert type(document) is BaseStructure
    assert (document.target_locale, document.export_origin, document.format_version) == ("de", "hand", "0.1")
    assert {k: (u.source, u.target) for k, u in document.data.items()} == {
        "Hello <b>you</b>": ("Hello <b>you</b>", "Hallo <b>du</b>"),
        "Bye": ("Bye", None),
    }
    assert document.extensions["po_import_mode"] == "gettext"


def test_routes_project_as_html(tmp_path, monkeypatch):
    seen = []
    real = routes.project_items

    def spy(items, **options):
        seen.append((options["native_syntax"], options["tag_syntax"], options["include_tags"]))
        return real(items, **options)

    monkeypatch.setattr(routes, "project_items", spy)
    path = write(tmp_path, CATALOGUE)
    routes.import_po(path, include_tags=True, tag_syntax=TagSyntax.XLIFF_12)
    list(routes.stream_po(path, include_tags=True, tag_syntax=TagSyntax.XLIFF_12).items)
    assert set(seen) == {(TagSyntax.HTML, TagSyntax.XLIFF_12, True)}


def test_import_po_without_progress(tmp_path):
    document = routes.import_po(write(tmp_path, CATALOGUE), "en", progress=False)
    assert list(document.data) == ["Hello <b>you</b>", "Bye"]


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda p: routes.import_po(p, mode="GETTEXT"), ValueError),
        (lambda p: routes.import_po(p, mode=3), TypeError),
        (lambda p: routes.import_po(p, None), TypeError),
        (lambda p: routes.import_po(p, progress=1), TypeError),
        (lambda p: routes.stream_po(p, "en", 1), TypeError),
        (lambda p: routes.import_po_async(p, mode="bogus"), ValueError),
        (lambda p: routes.import_po(p + ".missing"), FileNotFoundError),
        (lambda p: routes.stream_po(p + ".missing"), FileNotFoundError),
    ],
)
def test_route_errors(tmp_path, call, error):
    with pytest.raises(error):
        call(write(tmp_path, CATALOGUE))


class _Bar:
    """A progress display that records what it is told."""

    made: list[_Bar] = []

    def __init__(self, **options):
        self.count, self.closed = 0, False
        _Bar.made.append(self)

    def update(self, n):
        self.count += n

    def close(self):
        self.closed = True


def _many_entries(n):
    return "".join(f'#, c-format\nmsgid "%d item {i}"\nmsgstr "%d Ding {i}"\n\n' for i in range(n))


def test_progress_follows_the_one_native_road(tmp_path, monkeypatch):
    """With or without a display, the same units; the display counts them all."""
    monkeypatch.setattr(routes, "tqdm", _Bar)
    _Bar.made.clear()
    path = write(tmp_path, CATALOGUE + "\n" + _many_entries(3000))
    shown = routes.import_po(path, "en")
    quiet = routes.import_po(path, "en", progress=False)
    assert [bar.__dict__ for bar in _Bar.made] == [{"count": 3002, "closed": True}]
    assert len(shown.data) == 3002 and repr(shown.data) == repr(quiet.data)
    assert shown.data["%d item 7"].source == "{TESRA_P1} item 7"


def test_progress_display_closed_on_a_broken_catalogue(tmp_path, monkeypatch):
    monkeypatch.setattr(routes, "tqdm", _Bar)
    _Bar.made.clear()
    path = write(tmp_path, _many_entries(3000) + 'msgid "broken\n')
    with pytest.raises(ValueError):
        routes.import_po(path)
    assert [bar.closed for bar in _Bar.made] == [True]
    with pytest.raises(FileNotFoundError):
        routes.import_po(path + ".missing")
    assert len(_Bar.made) == 1  # none for a file that cannot be opened


def test_stream_po(tmp_path):
    document = routes.stream_po(write(tmp_path, CATALOGUE), "en")
    assert type(document) is StreamingStructure and document.target_locale == "de"
    assert [unit_id for unit_id, _ in document.items] == ["Hello <b>you</b>", "Bye"]


async def _drain(bridge):
    return [item async for item in bridge]


# A placeholder past the projection's byte limit is refused with the file.
@pytest.mark.parametrize(
    "read",
    [
        lambda path: routes.import_po(path, progress=False),
        lambda path: list(routes.stream_po(path).items),
        lambda path: asyncio.run(_drain(routes.import_po_async(path))),
    ],
    ids=["import", "stream", "async"],
)
def test_placeholder_limit_names_the_file(tmp_path, read):
    placeholder = "{" + "a" * 65536 + "}"
    path = write(tmp_path, f'msgid "ok"\nmsgstr "gut"\n\nmsgid "x {placeholder}"\nmsgstr "y {placeholder}"\n')
    with pytest.raises(ValueError, match=r"^'.*de\.po': placeholder at byte 2 exceeds the 65536-byte limit$"):
        read(path)


def test_import_po_async(tmp_path):
    bridge = routes.import_po_async(write(tmp_path, CATALOGUE), mode="source")

    async def collect():
        return [(k, u.target) async for k, u in bridge]

    assert asyncio.run(collect()) == [("Hello <b>you</b>", None), ("Bye", None)]


SOURCE = (
    'msgctxt "menu"\nmsgid "Open"\nmsgstr ""\n\n'
    'msgctxt "menu"\nmsgid "Close"\nmsgstr ""\n\n'
    'msgid "plain"\nmsgstr ""\n\n'
    'msgctxt "n"\nmsgid "file"\nmsgid_plural "files"\nmsgstr[0] ""\nmsgstr[1] ""\n'
)
# The German catalogue lacks "Open", so every later context entry sits one
# position earlier than in the source, and adds an entry of its own.
GERMAN = (
    'msgctxt "menu"\nmsgid "Close"\nmsgstr "Schließen"\n\n'
    'msgid "plain"\nmsgstr "schlicht"\n\n'
    'msgctxt "n"\nmsgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n\n'
    'msgctxt "menu"\nmsgid "Extra"\nmsgstr "Mehr"\n'
)
FRENCH = 'msgctxt "menu"\nmsgid "Open"\nmsgstr "Ouvrir"\n\n#, fuzzy\nmsgid "plain"\nmsgstr "simple"\n'


@pytest.mark.parametrize("progress", [True, False])
def test_import_po_targets(tmp_path, progress):
    document = routes.import_po_targets(
        write(tmp_path, SOURCE, "src.pot"),
        {"de_DE": write(tmp_path, GERMAN), "fr": write(tmp_path, FRENCH, "fr.po")},
        "en",
        progress=progress,
    )
    texts = {
        unit.source: {locale: (t.text, t.status) for locale, t in unit.targets.items()}
        for unit in document.data.values()
    }
    assert texts == {
        "Open": {"fr": ("Ouvrir", S.TRANSLATED)},
        "Close": {"de_DE": ("Schließen", S.TRANSLATED)},
        "plain": {"de_DE": ("schlicht", S.TRANSLATED), "fr": ("simple", S.DRAFT)},
        "file": {"de_DE": ("Datei", S.TRANSLATED)},
        "files": {"de_DE": ("Dateien", S.TRANSLATED)},
        "Extra": {"de_DE": ("Mehr", S.TRANSLATED)},
    }
    assert len(document.data) == len(set(document.data)) == 6
    assert (document.target_locale, document.target_language) == (None, None)
    assert (document.target_locales, document.target_languages) == (("de_DE", "fr"), ("de", "fr"))


def test_import_po_targets_checks_items(tmp_path):
    with pytest.raises(TypeError):
        routes.import_po_targets(write(tmp_path, SOURCE, "src.pot"), {"de": 3})
    with pytest.raises(TypeError):
        routes.import_po_targets(write(tmp_path, SOURCE, "src.pot"), [("de", "de.po")])


def test_header_only_catalogue_and_no_targets(tmp_path):
    path = write(tmp_path, 'msgid ""\nmsgstr ""\n"Language: de\\n"\n')
    assert routes.import_po(path).data == {}
    assert list(routes.stream_po(path).items) == []
    document = routes.import_po_targets(path, {})
    assert (document.target_locale, document.target_locales, document.target_languages) == (None, (), ())


def test_public_forwarders(tmp_path):
    import importlib

    parse = importlib.import_module("tesra.parse")
    stream = importlib.import_module("tesra.stream")
    importers = importlib.import_module("tesra.importers")
    path = write(tmp_path, CATALOGUE)
    assert list(parse.po(path, "en", mode="gettext", progress=False).data) == ["Hello <b>you</b>", "Bye"]
    assert [k for k, _ in stream.po(path, mode=PoImportMode.SOURCE).items] == ["Hello <b>you</b>", "Bye"]
    assert list(importers.import_file(path).data) == ["Hello <b>you</b>", "Bye"]
    merged = parse.po_targets(path, {"fr": path}, "en", progress=False)
    assert merged.data["Bye"].targets["fr"].text is None
    with pytest.raises(ValueError):
        parse.async_.po(path, mode="GETTEXT")
    with pytest.raises(TypeError):
        stream.async_.po(path, mode=1)
    with pytest.raises(TypeError):
        parse.po(path, target_locale=3)

    async def collect():
        return [k async for k, _ in stream.async_.po(path)]

    assert asyncio.run(collect()) == ["Hello <b>you</b>", "Bye"]
