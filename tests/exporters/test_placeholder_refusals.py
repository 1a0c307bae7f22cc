"""A translation whose placeholder tokens do not match its source's is
refused by every writer, on every road, as "'<output>', unit '<id>': <the
placeholder engine's account>", and no output is left behind. Written
literally (``resolve_placeholders=False``) the same tokens are plain text."""

from __future__ import annotations

import asyncio
import zipfile

import pytest

from tesra import parse, write
from tesra.data.structure import StreamingStructure, TargetData
from tesra.exporters import tmx as tmx_module
from tesra.exporters import xliff as xliff_module
from tesra.parse.write import async_ as write_async, regen
from tests.idml.conftest import csr, psr, story, write_package

PAGE = "<html><body><p>Hello {name}, you have {count} files</p></body></html>"

FAULTS = {
    "dropped": ("Hallo {TESRA_P2}", "translated target is missing projected placeholder token {TESRA_P1}"),
    "repeated": (
        "Hallo {TESRA_P1} {TESRA_P1} {TESRA_P2}", "translated target repeats projected placeholder token {TESRA_P1}"
    ),
    "foreign": (
        "Hallo {TESRA_P1} {TESRA_P2} {TESRA_P3}",
        "translated target contains unknown projected placeholder token {TESRA_P3}",
    ),
}

WRITERS = {
    "tmx": ("tmx", lambda doc, out, page: write.tmx(doc, out)),
    "xliff": ("xlf", lambda doc, out, page: write.xliff(doc, out)),
    "po": ("po", lambda doc, out, page: write.po(doc, out)),
    "csv": ("csv", lambda doc, out, page: write.csv(doc, out)),
    "xlsx": ("xlsx", lambda doc, out, page: write.xlsx(doc, out)),
    "json_i18n": ("json", lambda doc, out, page: write.json_i18n(doc, out)),
    "tesra": ("tesra", lambda doc, out, page: write.tesra(doc, out)),
    "html": ("html", lambda doc, out, page: write.html(doc, out, page)),
}

# The TMX and XLIFF writers hand a document to the engine first; the host
# road is the one they take when the engine declines it.
ROADS = [("tmx", "engine"), ("tmx", "host"), ("xliff", "engine"), ("xliff", "host")] + [
    (name, "host") for name in WRITERS if name not in ("tmx", "xliff")
]


def faulty_document(tmp_path, target: str, *, streamed: bool = False):
    """The page read back, its one unit translated in code to ``target``
    (a bare text, as a translation set by hand is): (document, unit id, page)."""
    page = tmp_path / "in.html"
    page.write_text(PAGE, encoding="utf-8")
    document = parse.html(str(page), progress=False)
    ((unit_id, unit),) = document.data.items()
    assert unit.source == "Hello {TESRA_P1}, you have {TESRA_P2} files"
    unit.target = target
    unit.tags.target_parts, unit.tags.target_tag_map = [], {}
    if streamed:
        document = StreamingStructure(
            items=iter(document.data.items()), source_locale=document.source_locale, target_locale="de"
        )
    return document, unit_id, page


def decline_engine(monkeypatch):
    for module in (tmx_module, xliff_module):
        monkeypatch.setattr(module, "engine_export", lambda *args, **kwargs: False)


def assert_refused(call, out, unit_id, message, tmp_path):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == f"'{out}', unit '{unit_id}': {message}"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.html"]


@pytest.mark.parametrize("streamed", [False, True], ids=["in-memory", "streamed"])
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize(("writer", "road"), ROADS)
def test_a_token_fault_names_the_output_and_the_unit(tmp_path, monkeypatch, writer, road, fault, streamed):
    if road == "host" and writer in ("tmx", "xliff"):
        decline_engine(monkeypatch)
    target, message = FAULTS[fault]
    document, unit_id, page = faulty_document(tmp_path, target, streamed=streamed)
    suffix, export = WRITERS[writer]
    out = tmp_path / f"out.{suffix}"
    assert_refused(lambda: export(document, str(out), str(page)), out, unit_id, message, tmp_path)


@pytest.mark.parametrize("road", ["engine", "host"])
@pytest.mark.parametrize("writer", ["tmx", "xliff"])
def test_the_coroutine_writers_name_the_output_and_the_unit(tmp_path, monkeypatch, writer, road):
    if road == "host":
        decline_engine(monkeypatch)
    target, message = FAULTS["repeated"]
    document, unit_id, _ = faulty_document(tmp_path, target)
    out = tmp_path / f"out.{writer}"
    coroutine = getattr(write_async, writer)
    assert_refused(lambda: asyncio.run(coroutine(document, str(out))), out, unit_id, message, tmp_path)


def test_a_locale_split_names_the_folder(tmp_path):
    """Several target locales are written as one page per locale into a
    folder: the folder is the output named."""
    target, message = FAULTS["foreign"]
    document, unit_id, page = faulty_document(tmp_path, target)
    ((_, unit),) = document.data.items()
    unit.target = None
    unit.targets = {locale: TargetData(text=target) for locale in ("de", "fr")}
    document = StreamingStructure(
        items=iter(document.data.items()), source_locale="en", target_locale=None, target_locales=("de", "fr")
    )
    out = tmp_path / "pages"
    assert_refused(lambda: write.html(document, str(out), str(page)), out, unit_id, message, tmp_path)


# An original written from the page's units, read back and translated in code.
# A catalogue and an XLIFF whose source holds its placeholders as text take a
# named placeholder repeated as the translator's text (a format its flags have
# gettext check would decide), never refusing the file for one unit: only the
# JSON writer refuses.
@pytest.mark.parametrize(("writer", "suffix"), [("xliff", "xlf"), ("po", "po"), ("json_i18n", "json")])
def test_a_regeneration_names_the_output_and_the_unit(tmp_path, writer, suffix):
    document, _, _ = faulty_document(tmp_path, "Hallo {TESRA_P1} {TESRA_P2}")
    original = tmp_path / f"in.{suffix}"
    getattr(write, writer)(document, str(original))
    document = getattr(parse, writer)(str(original), progress=False)
    ((unit_id, unit),) = document.data.items()
    target, message = FAULTS["repeated"]
    unit.target = target
    unit.tags.target_parts, unit.tags.target_tag_map = [], {}
    for entry in unit.targets.values():
        entry.text, entry.tags = target, None
    out = tmp_path / f"out.{suffix}"
    if writer in ("po", "xliff"):
        getattr(regen, writer)(document, str(original), str(out))
        written = 'msgstr "Hallo {name} {name} {count}"' if writer == "po" else "<target>Hallo {name} {name} {count}<"
        assert written in out.read_text(encoding="utf-8")
        return
    with pytest.raises(ValueError) as caught:
        getattr(regen, writer)(document, str(original), str(out))
    assert str(caught.value) == f"'{out}', unit '{unit_id}': {message}"
    assert not out.exists()


def literal_html(tmp_path, target):
    document, _, page = faulty_document(tmp_path, target)
    out = tmp_path / "out.html"
    write.html(document, str(out), str(page), resolve_placeholders=False)
    return out.read_text(encoding="utf-8")


def literal_idml(tmp_path, target):
    original = write_package(tmp_path / "in.idml", {"u1": story(psr(csr("Hello %s, you have %d files")))})
    document = parse.idml(original, progress=False)
    ((_, unit),) = document.data.items()
    unit.target = target
    unit.tags.target_parts, unit.tags.target_tag_map = [], {}
    out = tmp_path / "out.idml"
    write.idml(document, str(out), original, resolve_placeholders=False)
    with zipfile.ZipFile(out) as package:
        return package.read("Stories/Story_u1.xml").decode("utf-8")


# The regenerating writers resolve a unit's source to find it in the
# original; a translation written as literal text has no part in that.
@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("written", [literal_html, literal_idml], ids=["html", "idml"])
def test_tokens_written_literally_are_plain_text(tmp_path, written, fault):
    target, _ = FAULTS[fault]
    assert target in written(tmp_path, target)
