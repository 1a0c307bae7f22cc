"""A JSON catalogue (or a page of placeholders) regenerated from an XLIFF or
TMX that carries the original's placeholders as code elements: each code
comes back as what it stands for, in the translator's order, or the key is
left and named."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest

import tesra
from tesra.parse.write import regen

X1 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
      '<file original="o" source-language="en" target-language="fr" datatype="plaintext"><body>'
      '<trans-unit id="{id}"><source>{source}</source><target>{target}</target></trans-unit>'
      '<trans-unit id="{plain}"><source>Hello</source><target>Bonjour</target></trans-unit></body></file></xliff>')
X2 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" '
      'srcLang="en" trgLang="fr"><file id="f">'
      '<unit id="{id}"><segment><source>{source}</source><target>{target}</target></segment></unit>'
      '<unit id="{plain}"><segment><source>Hello</source><target>Bonjour</target></segment></unit></file></xliff>')
TMX = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" creationtoolversion="1" '
       'segtype="sentence" o-tmf="t" adminlang="en" srclang="en" datatype="plaintext"/><body>'
       '<tu tuid="{id}"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="fr"><seg>{target}</seg></tuv></tu>'
       '<tu tuid="{plain}"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="fr"><seg>Bonjour</seg></tuv></tu>'
       '</body></tmx>')

COPY = "Copy {{file}} to {{folder}}"
BOLD = "Press <b>here</b> now"
ADDED = "holds a code its source lacks"
UNTRACED = "holds no trace"

# (carrier, the original's text, the carried source and target, the text
# written; None: left as it was, the warning saying why).
SHAPES = {
    "xliff1-ph-reordered": (X1, COPY, 'Copy <ph id="1">{{file}}</ph> to <ph id="2">{{folder}}</ph>',
                            'Vers <ph id="2">{{folder}}</ph> copier <ph id="1">{{file}}</ph>',
                            "Vers {{folder}} copier {{file}}"),
    # A code of no content is what the original holds where the source has it.
    "xliff1-x-reordered": (X1, COPY, 'Copy <x id="1"/> to <x id="2"/>', 'Vers <x id="2"/> copier <x id="1"/>',
                           "Vers {{folder}} copier {{file}}"),
    "xliff1-bpt-ept-moved": (X1, BOLD, 'Press <bpt id="1">&lt;b&gt;</bpt>here<ept id="1">&lt;/b&gt;</ept> now',
                             '<bpt id="1">&lt;b&gt;</bpt>Appuyez<ept id="1">&lt;/b&gt;</ept> ici',
                             "<b>Appuyez</b> ici"),
    "xliff2-ph-reordered": (X2, COPY, 'Copy <ph id="1" dataRef="d1"/> to <ph id="2" dataRef="d2"/>',
                            'Vers <ph id="2" dataRef="d2"/> copier <ph id="1" dataRef="d1"/>',
                            "Vers {{folder}} copier {{file}}"),
    "xliff2-pc-moved": (X2, BOLD, 'Press <pc id="1">here</pc> now', '<pc id="1">Appuyez</pc> ici',
                        "<b>Appuyez</b> ici"),
    "tmx-ph-by-x": (TMX, COPY, 'Copy <ph x="1">{{file}}</ph> to <ph x="2">{{folder}}</ph>',
                    'Vers <ph x="2">{{folder}}</ph> copier <ph x="1">{{file}}</ph>',
                    "Vers {{folder}} copier {{file}}"),
    # The library's own XLIFF: the placeholders are text, the translator's
    # order is theirs, however often one stands.
    "own-reordered": (X1, COPY, COPY, "Vers {{folder}} copier {{file}}", "Vers {{folder}} copier {{file}}"),
    "own-doubled": (X1, COPY, COPY, "{{file}} : copier {{file}} vers {{folder}}",
                    "{{file}} : copier {{file}} vers {{folder}}"),
    "own-ph-only-in-target": (X1, COPY, COPY, 'Vers <ph id="1">{{folder}}</ph> copier {{file}}', None),
    "element-added": (X1, COPY, 'Copy <ph id="1">{{file}}</ph> to <ph id="2">{{folder}}</ph>',
                      'Vers <ph id="2">{{folder}}</ph> copier <ph id="1">{{file}}</ph> <ph id="3">{{x}}</ph>', None),
    "element-doubled": (X1, COPY, 'Copy <ph id="1">{{file}}</ph> to <ph id="2">{{folder}}</ph>',
                        'Vers <ph id="2">{{folder}}</ph> <ph id="1">{{file}}</ph> <ph id="1">{{file}}</ph>', None),
    # Two codes side by side: where one ends, nothing tells.
    "untold-side-by-side": (X1, "Copy {{a}}{{b}}", 'Copy <x id="1"/><x id="2"/>', 'Copier <x id="2"/><x id="1"/>',
                            None),
    # The original's text is not the source's: nothing tells what the codes hold.
    "untold-over-other-text": (X1, "Move {{file}} into {{folder}}", 'Copy <x id="1"/> to <x id="2"/>',
                               'Vers <x id="2"/> copier <x id="1"/>', None),
}
WHY = {"own-ph-only-in-target": ADDED, "element-added": ADDED, "element-doubled": ADDED,
       "untold-side-by-side": UNTRACED, "untold-over-other-text": UNTRACED}


def _carried(tmp_path, template, ids, source, target):
    kind = "tmx" if template is TMX else "xliff"
    path = tmp_path / f"fr.{kind}"
    path.write_text(template.format(id=ids[0], plain=ids[1], source=source, target=target), encoding="utf-8")
    return kind, path


def _read(kind, path, route):
    options = {"target_language": "fr"} if kind == "tmx" else {}
    return getattr(tesra.stream if route == "streamed" else tesra.parse, kind)(str(path), **options)


def _regenerate(fmt, document, original, output, route, **options):
    if route == "async":
        asyncio.run(getattr(regen, f"{fmt}_async")(document, str(original), str(output), **options))
    else:
        getattr(regen, fmt)(document, str(original), str(output), **options)


def _warnings(caplog):
    return [record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING]


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "tokens"])
@pytest.mark.parametrize("name", list(SHAPES))
def test_a_json_key_takes_each_code_as_what_it_stands_for_in_the_translator_s_order(
        tmp_path, caplog, name, resolve, route):
    template, value, source, target, written = SHAPES[name]
    original = tmp_path / "en.json"
    original.write_text(json.dumps({"k": value, "p": "Hello"}), encoding="utf-8")
    kind, carried = _carried(tmp_path, template, ("k", "p"), source, target)
    output = tmp_path / "fr.json"
    options = {"target_locale": "fr"} if kind == "tmx" else {}
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate("json_i18n", _read(kind, carried, route), original, output, route,
                    resolve_placeholders=resolve, **options)
    assert json.loads(output.read_text(encoding="utf-8")) == {"k": value if written is None else written,
                                                              "p": "Bonjour"}
    warnings = _warnings(caplog)
    if written is None:
        assert len(warnings) == 1 and "'k'" in warnings[0] and WHY[name] in warnings[0], warnings
    else:
        assert warnings == []


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "tokens"])
def test_each_language_of_an_xliff_of_several_takes_its_own_order(tmp_path, resolve, route):
    original = tmp_path / "en.json"
    original.write_text(json.dumps({"k": COPY}), encoding="utf-8")
    file = ('<file original="o" source-language="en" target-language="{}" datatype="plaintext"><body>'
            '<trans-unit id="k"><source>Copy <x id="1"/> to <ph id="2">{{{{folder}}}}</ph></source>'
            '<target>{}</target></trans-unit></body></file>')
    carried = tmp_path / "all.xliff"
    carried.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        + file.format("de", 'Nach <ph id="2">{{folder}}</ph> kopieren <x id="1"/>')
        + file.format("fr", '<x id="1"/> vers <ph id="2">{{folder}}</ph>') + "</xliff>", encoding="utf-8")
    for locale, written in (("de", "Nach {{folder}} kopieren {{file}}"), ("fr", "{{file}} vers {{folder}}")):
        output = tmp_path / f"{locale}.json"
        _regenerate("json_i18n", _read("xliff", carried, route), original, output, route,
                    resolve_placeholders=resolve, target_locale=locale)
        assert json.loads(output.read_text(encoding="utf-8")) == {"k": written}


# A page's paragraph of placeholders, carried as code elements.
PAGE = {
    "ph-reordered": ('Copy <ph id="1">{{file}}</ph> to <ph id="2">{{folder}}</ph>',
                     'Vers <ph id="2">{{folder}}</ph> copier <ph id="1">{{file}}</ph>',
                     "Vers {{folder}} copier {{file}}"),
    "tmx-ph-by-x": ('Copy <ph x="1">{{file}}</ph> to <ph x="2">{{folder}}</ph>',
                    'Vers <ph x="2">{{folder}}</ph> copier <ph x="1">{{file}}</ph>',
                    "Vers {{folder}} copier {{file}}"),
    "element-added": ('Copy <ph id="1">{{file}}</ph> to <ph id="2">{{folder}}</ph>',
                      'Vers <ph id="2">{{folder}}</ph> copier <ph id="1">{{file}}</ph> <ph id="3">{{x}}</ph>', None),
}


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "tokens"])
@pytest.mark.parametrize("name", list(PAGE))
def test_a_paragraph_of_placeholders_takes_each_code_as_the_page_spells_it(tmp_path, caplog, name, resolve, route):
    source, target, written = PAGE[name]
    original = tmp_path / "en.html"
    original.write_text(f"<html><body><p>{COPY}</p><p>Hello</p></body></html>", encoding="utf-8")
    kind, carried = _carried(tmp_path, TMX if name.startswith("tmx") else X1, ("html:p:0", "html:p:1"),
                             source, target)
    output = tmp_path / "fr.html"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate("html", _read(kind, carried, route), original, output, route, resolve_placeholders=resolve)
    page = output.read_text(encoding="utf-8")
    assert f"<p>{COPY if written is None else written}</p><p>Bonjour</p>" in page, page
    warnings = _warnings(caplog)
    if written is None:
        assert len(warnings) == 1 and "html:p:0" in warnings[0] and ADDED in warnings[0], warnings
    else:
        assert warnings == []
