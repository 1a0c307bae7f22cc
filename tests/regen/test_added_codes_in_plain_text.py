"""A translation from an XLIFF or a TMX that holds a code element its source
lacks, regenerated into a file whose text holds no element where the unit
was read (a JSON value, an HTML paragraph of plain text): the file has no
place for the code, so the unit is left as it was and named, never written
without it. A translation without code elements (text that merely looks
like a placeholder among it) is written as before, and so is one whose only
element marks a span of its text (a term, a comment): its text is whole."""

from __future__ import annotations

import json
import logging

import pytest

import tesra
from tesra.parse.write import regen
from tests.regen.routes import regenerate

SOURCE = "Copy {{file}} now"
PLAIN, PLAIN_TRANSLATED = "Plain words", "Mots simples"
ADDED = "holds a code its source lacks"


def _xliff(unit_id, target, version="1.2"):
    if version == "2.0":
        return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" '
                'xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="fr"><file id="f">\n'
                f'<unit id="{unit_id}"><segment><source>{SOURCE}</source><target>{target}</target></segment></unit>\n'
                f'<unit id="{unit_id[:-1]}1"><segment><source>{PLAIN}</source><target>{PLAIN_TRANSLATED}</target>'
                '</segment></unit>\n</file></xliff>\n')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f" source-language="en" '
            'target-language="fr" datatype="plaintext"><body>\n'
            f'<trans-unit id="{unit_id}"><source>{SOURCE}</source><target>{target}</target></trans-unit>\n'
            f'<trans-unit id="{unit_id[:-1]}1"><source>{PLAIN}</source><target>{PLAIN_TRANSLATED}</target>'
            '</trans-unit>\n</body></file></xliff>\n')


def _tmx(unit_id, target):
    def tu(tuid, source, translated):
        return (f'<tu tuid="{tuid}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
                f'<tuv xml:lang="fr"><seg>{translated}</seg></tuv></tu>\n')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="x" '
            'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" srclang="en" '
            'datatype="plaintext"/>\n<body>\n' + tu(unit_id, SOURCE, target)
            + tu(unit_id[:-1] + "1", PLAIN, PLAIN_TRANSLATED) + "</body></tmx>\n")


# The carrying file's kind and the target it holds; what the unit reads
# once written (LEFT: as it was, and named).
LEFT = None
TARGETS = [
    pytest.param("xliff", 'Copier <ph id="9">%x</ph>{{file}}', LEFT, id="xliff-ph"),
    pytest.param("xliff", 'Copier<x id="9"/> {{file}}', LEFT, id="xliff-x"),
    pytest.param("xliff", 'Copier <g id="9">vite</g> {{file}}', LEFT, id="xliff-g"),
    pytest.param("xliff", 'Copier <bpt id="9">&lt;b&gt;</bpt>vite<ept id="9">&lt;/b&gt;</ept> {{file}}', LEFT,
                 id="xliff-bpt-ept"),
    pytest.param("xliff", 'Copier <bx id="9"/>vite<ex id="9"/> {{file}}', LEFT, id="xliff-bx-ex"),
    pytest.param("xliff2", 'Copier <pc id="9">vite</pc> {{file}}', LEFT, id="xliff2-pc"),
    pytest.param("xliff2", 'Copier <ph id="9"/> {{file}}', LEFT, id="xliff2-ph"),
    pytest.param("tmx", 'Copier <ph x="9">%x</ph> {{file}}', LEFT, id="tmx-ph"),
    pytest.param("tmx", 'Copier <bpt i="1" x="9">&lt;b&gt;</bpt>vite<ept i="1">&lt;/b&gt;</ept> {{file}}', LEFT,
                 id="tmx-bpt-ept"),
    pytest.param("tmx", 'Copier <ph>%x</ph> {{file}}', LEFT, id="tmx-ph-unnamed"),
    pytest.param("tmx", 'Copier <it pos="begin">&lt;b&gt;</it>{{file}}', LEFT, id="tmx-it"),
    pytest.param("tmx", 'Copier <ph x="9">%x</ph> <hi type="x">{{file}}</hi>', LEFT, id="tmx-ph-beside-a-marker"),
    # No code element, or only a marker of a span of the text (a term, a
    # comment, a highlight): written, the text whole.
    pytest.param("xliff", "Copier {{file}} maintenant", "Copier {{file}} maintenant", id="no-code"),
    pytest.param("tmx", "Copier {{file}} {{extra}} %x", "Copier {{file}} {{extra}} %x", id="placeholders-as-text"),
    pytest.param("xliff", 'Copier <mrk mtype="x-term">{{file}}</mrk>', "Copier {{file}}", id="xliff-mrk"),
    pytest.param("xliff2", 'Copier <mrk id="m1" type="term">{{file}}</mrk>', "Copier {{file}}", id="xliff2-mrk"),
    pytest.param("xliff2", 'Copier <sm id="m1" type="comment" value="v"/>{{file}}<em startRef="m1"/>',
                 "Copier {{file}}", id="xliff2-sm-em"),
    pytest.param("tmx", 'Copier <hi type="x">{{file}}</hi>', "Copier {{file}}", id="tmx-hi"),
]


def _carry(tmp_path, kind, unit_id, target):
    if kind == "tmx":
        path = tmp_path / "carry.tmx"
        path.write_text(_tmx(unit_id, target), encoding="utf-8")
    else:
        path = tmp_path / "carry.xlf"
        path.write_text(_xliff(unit_id, target, "2.0" if kind == "xliff2" else "1.2"), encoding="utf-8")
    return path


def _read(path, route):
    options = {"target_language": "fr"} if path.suffix == ".tmx" else {}
    if route == "streamed":
        return getattr(tesra.stream, path.suffix.lstrip(".").replace("xlf", "xliff"))(str(path), **options)
    return getattr(tesra.parse, path.suffix.lstrip(".").replace("xlf", "xliff"))(str(path), progress=False,
                                                                                **options)


def _regenerate(fmt, document, original, output, route):
    regenerate(fmt, document, original, output, route, **({"target_locale": "fr"} if fmt == "json_i18n" else {}))


@pytest.mark.parametrize("route", ["whole", "streamed", "async"])
@pytest.mark.parametrize("fmt", ["json_i18n", "html"])
@pytest.mark.parametrize(("kind", "target", "expected"), TARGETS)
def test_a_code_only_the_translation_holds_leaves_its_unit(tmp_path, caplog, fmt, kind, target, expected, route):
    if fmt == "json_i18n":
        unit_id = "k0"
        original = tmp_path / "original.json"
        original.write_text(json.dumps({"k0": SOURCE, "k1": PLAIN}), encoding="utf-8")
    else:
        unit_id = "html:p:0"
        original = tmp_path / "original.html"
        original.write_text(f"<html><body><p>{SOURCE}</p><p>{PLAIN}</p></body></html>", encoding="utf-8")
    document = _read(_carry(tmp_path, kind, unit_id, target), route)
    output = tmp_path / ("out" + original.suffix)
    with caplog.at_level(logging.WARNING, logger="tesra"):
        _regenerate(fmt, document, original, output, route)
    if fmt == "json_i18n":
        values = json.loads(output.read_text(encoding="utf-8"))
        written, plain = values["k0"], values["k1"]
    else:
        written, plain = (text.split("</p>")[0] for text in output.read_text(encoding="utf-8").split("<p>")[1:])
    assert plain == PLAIN_TRANSLATED
    told = [record.getMessage() for record in caplog.records if ADDED in record.getMessage()]
    if expected is LEFT:
        assert written == SOURCE
        assert len(told) == 1 and repr(unit_id) in told[0] and "1 unit(s)" in told[0], told
    else:
        assert written == expected
        assert not told


def test_a_language_that_adds_a_code_leaves_only_its_own_root(tmp_path, caplog):
    """A catalogue of one root per language: the language whose translation
    adds a code keeps its root's value; the other is written."""
    original = tmp_path / "original.json"
    original.write_text(json.dumps({"en": {"k0": SOURCE}, "de": {"k0": SOURCE}, "fr": {"k0": SOURCE}}),
                        encoding="utf-8")
    carry = tmp_path / "carry.tmx"
    carry.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="x" creationtoolversion="1" '
        'segtype="sentence" o-tmf="x" adminlang="en" srclang="en" datatype="plaintext"/>\n<body>\n'
        f'<tu tuid="en.k0"><tuv xml:lang="en"><seg>{SOURCE}</seg></tuv>'
        '<tuv xml:lang="de"><seg>Kopiere <ph x="9">%x</ph>{{file}}</seg></tuv>'
        '<tuv xml:lang="fr"><seg>Copier {{file}}</seg></tuv></tu>\n</body></tmx>\n', encoding="utf-8")
    document = tesra.parse.file(str(carry))
    document.data["k0"] = document.data.pop("en.k0")
    output = tmp_path / "out.json"
    with caplog.at_level(logging.WARNING, logger="tesra"):
        regen.json_i18n(document, str(original), str(output))
    values = json.loads(output.read_text(encoding="utf-8"))
    assert values == {"en": {"k0": SOURCE}, "de": {"k0": SOURCE}, "fr": {"k0": "Copier {{file}}"}}
    assert any(ADDED in record.getMessage() for record in caplog.records)
