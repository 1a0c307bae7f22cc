"""A plural group whose forms name their categories lands in a catalogue as
its rule numbers the categories, by every route, as write.po places it."""

from __future__ import annotations

import asyncio
import logging
import subprocess

import pytest

import tesra
from tesra.data.structure import BaseStructure, Data, Plural, PluralCategory, TargetData

regen = tesra.parse.write.regen

POLISH = "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"
# The same language, its forms numbered another way: the catalogue's rule decides.
POLISH_REORDERED = "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 2 : 1);"
FRENCH_THREE = "nplurals=3; plural=(n == 0 || n == 1) ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2;"
TEXTS = {"one": "Jeden plik", "few": "%d pliki", "many": "%d plików", "other": "%d pliku"}


def _catalogue(path, language: str, rule: str, forms: int, held: str = "") -> None:
    lines = [
        'msgid ""', 'msgstr ""', f'"Language: {language}\\n"', '"MIME-Version: 1.0\\n"',
        '"Content-Type: text/plain; charset=UTF-8\\n"', '"Content-Transfer-Encoding: 8bit\\n"',
        f'"Plural-Forms: {rule}\\n"', "", "#, c-format", 'msgid "One file"', 'msgid_plural "%d files"',
        *(f'msgstr[{n}] "{held}"' for n in range(forms)),
    ]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def _group(language: str, listed: list[str], indexes: dict[int, str] | None = None) -> BaseStructure:
    """A group of forms listed in ``listed``'s order, each naming its category."""
    data = {}
    for number, category in enumerate(listed):
        unit_id = "One file" if number == 0 else f"One file[{number}]"
        plural = Plural(variant="%d files", category=PluralCategory(category))
        if indexes and number in indexes:
            plural.extensions["gettext_index"] = indexes[number]
        data[unit_id] = Data(source="One file" if number == 0 else "%d files", plural=plural,
                             targets={language: TargetData(text=TEXTS[category])})
    return BaseStructure(data=data, source_locale="en", target_locale=language)


def _regenerated(tmp_path, document: BaseStructure, original, caplog) -> tuple[list[str], list[str]]:
    """The forms written, the same by every route, and the warnings."""
    translation = tmp_path / "translation.tesra"
    tesra.write.tesra(document, str(translation))
    written, told = {}, {}
    for route in ("whole", "streamed", "async"):
        output = tmp_path / f"{route}.po"
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tesra"):
            if route == "whole":
                regen.po(tesra.parse.file(str(translation)), str(original), str(output))
            elif route == "streamed":
                regen.po(tesra.stream.file(str(translation)), str(original), str(output))
            else:
                asyncio.run(regen.po_async(tesra.parse.file(str(translation)), str(original), str(output)))
        written[route] = output.read_text(encoding="utf-8")
        told[route] = sorted(record.getMessage() for record in caplog.records)
    assert written["streamed"] == written["whole"] == written["async"]
    assert told["streamed"] == told["whole"] == told["async"]
    subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(tmp_path / "whole.po")], check=True)
    forms = [line.split(" ", 1)[1] for line in written["whole"].splitlines() if line.startswith("msgstr[")]
    return [form.strip('"') for form in forms], told["whole"]


@pytest.mark.parametrize(("rule", "listed", "indexes", "expected"), [
    pytest.param(POLISH, ["one", "many", "few"], None, ["one", "few", "many"], id="listed-out-of-order"),
    pytest.param(POLISH_REORDERED, ["one", "few", "many"], None, ["one", "many", "few"],
                 id="catalogue-numbers-them-otherwise"),
    pytest.param(POLISH, ["one", "many", "few", "other"], None, ["one", "few", "many"], id="with-other"),
    pytest.param(POLISH, ["one", "other"], None, ["one", "other", "other"], id="other-fills-the-rest"),
    # An index numbers a form under the translation's rule, which need not
    # be the catalogue's: the category places it.
    pytest.param(POLISH, ["one", "many", "few"], {1: "1", 2: "2"}, ["one", "few", "many"],
                 id="category-wins-over-an-index"),
    pytest.param(POLISH, ["one", "few", "many"], None, ["one", "few", "many"], id="ids-agree"),
])
def test_a_group_lands_by_category(tmp_path, caplog, rule, listed, indexes, expected):
    original = tmp_path / "pl.po"
    _catalogue(original, "pl", rule, 3)
    document = _group("pl", listed, indexes)
    forms, told = _regenerated(tmp_path, document, original, caplog)
    assert forms == [TEXTS[category] for category in expected]
    assert told == []
    # write.po places the same group the same way.
    if rule == POLISH and indexes is None:
        tesra.write.po(document, str(tmp_path / "written.po"))
        written = (tmp_path / "written.po").read_text(encoding="utf-8")
        assert [line.split(" ", 1)[1].strip('"') for line in written.splitlines()
                if line.startswith("msgstr[")][:3] == forms


@pytest.mark.parametrize("held", ["", "%d anciens"])
def test_a_category_the_group_lacks_is_written_fuzzy_and_told(tmp_path, caplog, held):
    # A French catalogue of three forms, a group of "one" and "many" only:
    # nothing stands for the third form, "other", and no "other" fills it.
    original = tmp_path / "fr.po"
    _catalogue(original, "fr", FRENCH_THREE, 3, held)
    document = _group("fr", ["one", "many"])
    document.data["One file"].targets["fr"].text = "Un fichier"
    document.data["One file[1]"].targets["fr"].text = "%d de fichiers"
    forms, told = _regenerated(tmp_path, document, original, caplog)
    assert forms == ["Un fichier", "%d de fichiers", held]
    assert "#, fuzzy" in (tmp_path / "whole.po").read_text(encoding="utf-8")
    assert len(told) == 1 and "'One file' (no other form)" in told[0]


def test_a_category_named_by_two_forms_is_placed_at_neither(tmp_path, caplog):
    # Two forms of the group say "other" in different words: neither is the
    # translation's "other", which the catalogue's second form is left without.
    original = tmp_path / "pl.po"
    _catalogue(original, "pl", POLISH, 3)
    document = _group("pl", ["one", "few", "many"])
    document.data["One file[3]"] = Data(
        source="%d files", plural=Plural(variant="%d files", category=PluralCategory.OTHER),
        targets={"pl": TargetData(text="%d plików (a)")})
    document.data["One file[4]"] = Data(
        source="%d files", plural=Plural(variant="%d files", category=PluralCategory.OTHER),
        targets={"pl": TargetData(text="%d plików (b)")})
    document.data["One file[2]"].plural.category = PluralCategory.OTHER  # "many" missing
    forms, told = _regenerated(tmp_path, document, original, caplog)
    assert forms == [TEXTS["one"], TEXTS["few"], ""]
    assert len(told) == 1 and "(no many form)" in told[0]


FRENCH = "nplurals=2; plural=(n > 1);"


@pytest.mark.parametrize(("listed", "read_ahead"), [
    # "many" counts share the second form with "other", its own: the group's
    # "other" takes it, whatever a further form would say.
    (["one", "other"], False),
    # No "other": a further form of the group might hold it, so the stream is looked through.
    (["one", "many"], True),
])
def test_a_stream_is_read_ahead_for_a_form_only_where_one_could_change_the_entry(tmp_path, monkeypatch, listed,
                                                                                  read_ahead):
    from tesra.data.structure import StreamingStructure
    from tesra.exporters.regen import provider

    original = tmp_path / "fr.po"
    entries = [f'msgid "One file {n}"\nmsgid_plural "%d files {n}"\nmsgstr[0] ""\nmsgstr[1] ""\n' for n in range(40)]
    original.write_text('msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
                        f'"Plural-Forms: {FRENCH}\\n"\n\n' + "\n".join(entries), encoding="utf-8")
    data = {}
    for n in range(40):
        for number, category in enumerate(listed):
            data[f"One file {n}" + (f"[{number}]" if number else "")] = Data(
                source=f"One file {n}" if number == 0 else f"%d files {n}",
                plural=Plural(variant=f"%d files {n}", category=PluralCategory(category)),
                targets={"fr": TargetData(text=f"{category} {n}")})
    whole = BaseStructure(data=data, source_locale="en", target_locale="fr")
    regen.po(whole, str(original), str(tmp_path / "whole.po"))
    read = []

    def items():
        for item in data.items():
            read.append(item[0])
            yield item

    # How much of the stream was read once the second entry was asked for.
    read_by_then = []
    get = provider.UnitProvider.get

    def counted(self, unit_id, *args):
        if unit_id == "One file 1":
            read_by_then.append(len(read))
        return get(self, unit_id, *args)

    monkeypatch.setattr(provider.UnitProvider, "get", counted)
    stream = StreamingStructure(source_locale="en", target_locale="fr", items=items())
    regen.po(stream, str(original), str(tmp_path / "streamed.po"))
    assert (tmp_path / "streamed.po").read_bytes() == (tmp_path / "whole.po").read_bytes()
    assert (read_by_then[0] == len(data)) == read_ahead


def test_groups_of_a_stream_naming_their_categories_in_other_orders_each_land_by_them(tmp_path, caplog):
    # A stream without a rule of its own: groups named in the catalogue's
    # order stand at their numbers, each of the others is placed by its
    # categories, however the groups before it were placed.
    from tesra.data.structure import StreamingStructure

    orders = [["one", "few", "many"], ["one", "many", "few"], ["one", "few", "many"], ["many", "one", "few"],
              ["one", "many", "few"]]
    original = tmp_path / "pl.po"
    original.write_text(
        'msgid ""\nmsgstr ""\n"Language: pl\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
        f'"Plural-Forms: {POLISH}\\n"\n\n' + "\n".join(
            f'msgid "One file {n}"\nmsgid_plural "%d files {n}"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n'
            for n in range(len(orders))), encoding="utf-8")
    data = {}
    for n, listed in enumerate(orders):
        for number, category in enumerate(listed):
            data[f"One file {n}" + (f"[{number}]" if number else "")] = Data(
                source=f"One file {n}" if number == 0 else f"%d files {n}",
                plural=Plural(variant=f"%d files {n}", category=PluralCategory(category)),
                targets={"pl": TargetData(text=f"{category} {n}")})
    regen.po(BaseStructure(data=data, source_locale="en", target_locale="pl"), str(original),
             str(tmp_path / "whole.po"))
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regen.po(StreamingStructure(source_locale="en", target_locale="pl", items=iter(list(data.items()))),
                 str(original), str(tmp_path / "streamed.po"))
    assert caplog.records == []
    written = (tmp_path / "streamed.po").read_text(encoding="utf-8")
    assert written == (tmp_path / "whole.po").read_text(encoding="utf-8")
    forms = [line.split(" ", 1)[1].strip('"') for line in written.splitlines() if line.startswith("msgstr[")]
    assert forms == [f"{category} {n}" for n in range(len(orders)) for category in ("one", "few", "many")]
