"""Every Python example of the README and of its pages in ``docs/`` runs, against the small files it names.

Each fenced ``python`` block runs in a fresh working directory holding the
sample files; the translation-memory example runs against the private
PostgreSQL server of the memory's tests (skipped alone when that server
cannot start). What a block prints is checked where the page promises it,
and every page's links lead to a page and a heading that exist.
"""

from __future__ import annotations

import contextlib
import io
import re
from importlib import resources
from pathlib import Path

import pytest

from tesra.demo import minimal_docx
from tests.tm.conftest import database, pg_server  # noqa: F401  (the memory example's server)

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]

_FENCE = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
_HEADING = re.compile(r"^## (.+)$", re.MULTILINE)
_ANY_HEADING = re.compile(r"^#+ (.+)$", re.MULTILINE)
_LINK = re.compile(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)")

PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Welcome</title></head>
<body><h1>Opening hours</h1>
<p>Open <b>every day</b>: see <a href="map.html">the map</a>.</p></body></html>
"""


def _blocks(page: Path) -> list[tuple[str, str]]:
    text = page.read_text(encoding="utf-8")
    headings = [(match.start(), match.group(1)) for match in _HEADING.finditer(text)]
    blocks = []
    for number, match in enumerate(_FENCE.finditer(text), 1):
        heading = next((title for start, title in reversed(headings) if start < match.start()), "top")
        blocks.append((f"{page.relative_to(ROOT)}:{number}-{heading}", match.group(1)))
    return blocks


BLOCKS = [block for page in PAGES for block in _blocks(page)]

# What a block prints, where the README says what it does: the block is
# the one whose code holds the key.
PRINTS = {
    "for-translator.xlf": ["3 units, en-US -> fr-FR", "Bon retour"],
    'document = tesra.parse.file("messages.tmx")': ["en-US -> fr-FR", "welcome: 'Welcome back' -> 'Bon retour'"],
    'Tesra.parse("messages.tesra")': ["app.save_all fuzzy 0.81 Enregistrer toutes les modifications"],
    "tmx_to_xliff": ["3 3 ", "3 units in table.xlf"],
    "letter.docx": ["2 units written", "['Cher client,', 'Votre commande est partie.']"],
    "page.html": [
        '<html lang="fr"><head><meta charset="utf-8"><title>Bienvenue</title>', "<h1>Heures d'ouverture</h1>",
        '<p>Voir <a href="map.html">le plan</a> : ouvert <b>tous les jours</b>.</p>',
    ],
    "tesra.stream.file": ["3 units", "Welcome back -> Bon retour"],
    "regen.tmx": ["fr-FR None Bon retour", "Content de vous revoir"],
    "connect_sync": ["3 units stored", "Bon retour"],
    "async for": ["3 units"],
    "broken.tmx": ["bad content: 'broken.tmx'", "file system:", "missing.tmx"],
    "tokens.po": ['msgid "Press %s now"', 'msgid "Go home now"', 'msgstr "Valeur {b} de {a}"',
                  'msgid "Go {TESRA_P1}home{TESRA_P2} now"', 'msgstr "Valeur {TESRA_P2} de {TESRA_P1}"'],
}

JOBS = ["Read a file", "Convert", "Translate a document", "Stream", "translation memory",
        "Asynchronous", "Errors"]


def test_the_readme_has_an_example_for_every_job():
    headings = " ".join(name for name, _ in _blocks(README))
    for job in JOBS:
        assert job in headings, job
    for key in PRINTS:
        assert sum(key in code for _, code in BLOCKS) == 1, key


def _anchors(page: Path) -> set[str]:
    """The anchors a page's headings give, spelt as the hosting sites spell them."""
    text = _FENCE.sub("", page.read_text(encoding="utf-8"))
    return {re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-") for title in _ANY_HEADING.findall(text)}


def test_every_page_is_linked_and_every_link_leads_somewhere():
    readme = README.read_text(encoding="utf-8")
    assert len(PAGES) > 1
    for page in PAGES[1:]:
        assert f"](docs/{page.name}" in readme, page.name
    for page in PAGES:
        for target, anchor in _LINK.findall(page.read_text(encoding="utf-8")):
            if "://" in target:
                continue
            linked = (page.parent / target).resolve() if target else page
            assert linked.is_file(), (page.name, target)
            if anchor:
                assert anchor in _anchors(linked), (page.name, target, anchor)


@pytest.fixture
def samples(tmp_path, monkeypatch):
    """A working directory with the files the examples name."""
    data = resources.files("tesra._data")
    for bundled, name in [("sample.tmx", "messages.tmx"), ("sample.xlf", "app.xlf"),
                          ("sample.tesra", "messages.tesra")]:
        (tmp_path / name).write_bytes(data.joinpath(bundled).read_bytes())
    minimal_docx(str(tmp_path / "letter.docx"), ["Dear customer,", "Your order has shipped."])
    (tmp_path / "page.html").write_text(PAGE, encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def memory_server(request, monkeypatch):
    """The memory's private server, given to the example through the environment."""
    try:
        database = request.getfixturevalue("database")
    except Exception as error:  # no PostgreSQL binaries, or the server would not start
        pytest.skip(f"no private PostgreSQL server: {error}")
    monkeypatch.setenv("TESRA_DATABASE", database.uri)
    monkeypatch.setenv("TESRA_DATABASE_PASSWORD", database.password)


@pytest.mark.parametrize("name,code", BLOCKS, ids=[name for name, _ in BLOCKS])
def test_readme_example_runs(name, code, samples, request):
    if "TESRA_DATABASE" in code:
        request.getfixturevalue("memory_server")
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        exec(compile(code, f"example {name}", "exec"), {"__name__": "__readme__"})
    printed = output.getvalue()
    for key, expected in PRINTS.items():
        if key in code:
            for text in expected:
                assert text in printed, (text, printed)


def test_what_it_does_not_do_holds(samples):
    """The README's limits, checked: when one goes away, the README must say so."""
    import tesra

    text = README.read_text(encoding="utf-8")
    assert "XLIFF is written as 1.2 only" in text
    tesra.write.xliff(tesra.parse.file("app.xlf"), "again.xlf")
    assert 'version="1.2"' in samples.joinpath("again.xlf").read_text(encoding="utf-8")


WRITER_LIMITS = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file original="a.txt" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="a"><source>One.</source><seg-source><mrk mtype="seg" mid="1">One.</mrk></seg-source>
<target state="needs-translation">Eins.</target><alt-trans><target>Alt</target></alt-trans></trans-unit>
</body></file>
<file original="b.txt" source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="a"><source>Other</source></trans-unit>
</body></file></xliff>
"""


def test_what_the_writers_do_not_carry_holds(samples):
    """The writers' limits the README names, checked one by one."""
    import json

    import tesra
    from tesra.data.structure import TranslationStatus

    samples.joinpath("two.xlf").write_text(WRITER_LIMITS, encoding="utf-8")
    document = tesra.parse.file("two.xlf")
    assert document.data["a"].status is TranslationStatus.DRAFT and len(TranslationStatus) == 7
    tesra.write.xliff(document, "one.xlf")
    tesra.write.xliff(document, "grouped.xlf", group_by_resource=True)
    one = samples.joinpath("one.xlf").read_text(encoding="utf-8")
    assert one.count("<file ") == 1 and 'id="a#2"' in one
    assert "seg-source" not in one and "alt-trans" not in one
    assert samples.joinpath("grouped.xlf").read_text(encoding="utf-8").count("<file ") == 2

    samples.joinpath("old.po").write_text(
        'msgid ""\nmsgstr ""\n"Language: fr\\n"\n\nmsgid "a"\nmsgstr "b"\n\n#~ msgid "Gone"\n#~ msgstr "Parti"\n',
        encoding="utf-8")
    catalogue = tesra.parse.file("old.po")
    assert list(catalogue.data) == ["a"]
    tesra.parse.write.regen.po(catalogue, "old.po", "regenerated.po")
    tesra.write.po(catalogue, "written.po")
    assert "#~ msgid" in samples.joinpath("regenerated.po").read_text(encoding="utf-8")
    assert "#~" not in samples.joinpath("written.po").read_text(encoding="utf-8")

    samples.joinpath("bold.xlf").write_text(
        WRITER_LIMITS.replace("<source>Other</source>", '<source>Bold <g id="1">word</g></source>'), encoding="utf-8")
    tagged = tesra.parse.xliff("bold.xlf", include_tags=True)
    assert "<bpt " in tagged.data["1:a"].source
    tesra.write.xliff(tagged, "tagged.xlf")
    assert "Bold &lt;bpt " in samples.joinpath("tagged.xlf").read_text(encoding="utf-8")

    samples.joinpath("en.json").write_text(json.dumps({"title": "Hello", "items": ["One"]}), encoding="utf-8")
    strings = tesra.parse.file("en.json")
    assert list(strings.data) == ["title"]
    strings.data["title"].target = "Bonjour"
    tesra.parse.write.regen.json_i18n(strings, "en.json", "fr.json")
    assert json.loads(samples.joinpath("fr.json").read_text(encoding="utf-8")) == {"title": "Bonjour", "items": ["One"]}
