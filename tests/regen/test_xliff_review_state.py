"""A translation's review state reaches every XLIFF file it is written into.

``regen.xliff`` writes the state of each translation on the marks other
tools read (XLIFF 1.2 ``approved`` and the target's ``state``, XLIFF 2 the
segment's ``state``), and a file's own marks decide a unit's state on
reading, over the catalogue flags it carries; ``write.po`` never writes a
translation that is not done as an active entry.
"""

from __future__ import annotations

import asyncio
import shutil
import subprocess

import polib
import pytest

import tesra
from tesra.data.structure import TranslationStatus as S
from tesra.parse.write import regen
from tests.conftest import check_xml

NS12 = "urn:oasis:names:tc:xliff:document:1.2"
NS20 = "urn:oasis:names:tc:xliff:document:2.0"


def xliff12(units: str) -> str:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{NS12}">'
            f'<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>\n'
            f"{units}\n</body></file></xliff>\n")


def xliff2(units: str) -> str:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="2.0" xmlns="{NS20}" srcLang="en" '
            f'trgLang="de"><file id="f">\n{units}\n</file></xliff>\n')


def _translate(unit, translation):
    """Gives the unit the translation's text and state, wherever it holds one."""
    text, status = translation
    for target in unit.targets.values():
        target.text, target.status = text, status
    if not unit.targets:
        unit.target = text
    unit.status = status


ROUTES = ["whole", "streamed", "async"]

# (original unit, the document's translation and state, the unit's marks
# written, the state read back)
CASES12 = [
    pytest.param('<trans-unit id="u" approved="yes"><source>s</source><target state="translated">t</target>'
                 "</trans-unit>", ("draft", S.DRAFT),
                 '<trans-unit id="u" approved="no"><source>s</source>'
                 '<target state="needs-review-translation">draft</target>', S.DRAFT, id="draft-over-approved"),
    pytest.param('<trans-unit id="u" approved="no"><source>s</source>'
                 '<target state="needs-review-translation">t</target></trans-unit>', ("t", S.REVIEWED),
                 '<trans-unit id="u" approved="yes"><source>s</source><target state="signed-off">t</target>',
                 S.REVIEWED, id="reviewed-same-text"),
    pytest.param('<trans-unit id="u"><source>s</source></trans-unit>', ("neu", S.TRANSLATED),
                 '<trans-unit id="u" approved="yes"><source>s</source><target state="translated">neu</target>',
                 S.TRANSLATED, id="new-target"),
    pytest.param("<trans-unit id='u' approved='yes'><source>s</source><target state='final'>t</target>"
                 "</trans-unit>", ("neu", S.NEW),
                 "<trans-unit id='u' approved='yes'><source>s</source><target state='final'>neu</target>",
                 S.APPROVED, id="new-state-keeps-marks"),
    pytest.param('<trans-unit id="u"><source>s</source><target state="translated">t</target></trans-unit>',
                 ("no", S.REJECTED),
                 '<trans-unit id="u" approved="no"><source>s</source><target state="needs-translation">no</target>',
                 S.DRAFT, id="rejected"),
    # A target written new goes after the seg-source, where the schema puts it.
    pytest.param('<trans-unit id="u"><source>a. b.</source>\n  <seg-source><mrk mtype="seg" mid="1">a.</mrk> '
                 '<mrk mtype="seg" mid="2">b.</mrk></seg-source>\n  <note>n</note></trans-unit>',
                 ("x. y.", S.TRANSLATED),
                 '</seg-source><target state="translated">x. y.</target>\n  <note>n</note>', S.TRANSLATED,
                 id="after-seg-source"),
]


def _regenerated(tmp_path, route, text, translation):
    """The output of regen.xliff over the file ``text``, its unit "u" given
    the translation's text and state, and that unit read back."""
    path = tmp_path / "a.xlf"
    path.write_text(text, encoding="utf-8")
    document = tesra.parse.xliff(str(path))
    _translate(document.data["u"], translation)
    if route == "streamed":
        document = _with(tesra.stream.xliff(str(path)), translation)
    out = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(path), str(out)))
    else:
        regen.xliff(document, str(path), str(out))
    return out, tesra.parse.xliff(str(out)).data["u"]


def _with(stream, translation):
    """The streamed document with the unit's translation and state set."""
    from tesra.data.structure import StreamingStructure

    def items():
        for unit_id, unit in stream.items:
            if unit_id == "u":
                _translate(unit, translation)
            yield unit_id, unit

    return StreamingStructure(source_locale=stream.source_locale, target_locale=stream.target_locale,
                              target_locales=tuple(stream.target_locales or ("de",)), items=items())


CASES2 = [
    pytest.param('<unit id="u"><segment state="final"><source>s</source><target>t</target></segment></unit>',
                 ("draft", S.DRAFT), '<segment state="initial"><source>s</source><target>draft</target>', S.DRAFT,
                 id="draft-over-final"),
    pytest.param('<unit id="u"><segment state="initial"><source>s</source><target>t</target></segment></unit>',
                 ("t", S.REVIEWED), '<segment state="reviewed"><source>s</source><target>t</target>', S.REVIEWED,
                 id="reviewed-over-initial"),
    pytest.param('<unit id="u"><segment><source>s</source></segment></unit>', ("neu", S.APPROVED),
                 '<segment state="final"><source>s</source><target>neu</target>', S.APPROVED, id="new-target"),
    pytest.param('<unit id="u"><segment state="final"><source>s</source><target>t</target></segment></unit>',
                 ("no", S.REJECTED), '<segment state="initial"><source>s</source><target>no</target>', S.DRAFT,
                 id="rejected-over-final"),
    # A subState refines the state it stands beside: it goes with it,
    # wherever it stands in the tag.
    pytest.param('<unit id="u"><segment state="final" subState="acme:legal"><source>s</source><target>t</target>'
                 "</segment></unit>", ("draft", S.DRAFT), '<segment state="initial"><source>s</source>', S.DRAFT,
                 id="sub-state-after"),
    pytest.param('<unit id="u"><segment subState="acme:legal" canResegment="no" state="final"><source>s</source>'
                 "<target>t</target></segment></unit>", ("neu", S.TRANSLATED),
                 '<segment canResegment="no" state="translated"><source>s</source>', S.TRANSLATED, id="sub-state-before"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("wrap, original, translation, written, read", [
    *(pytest.param(xliff12, *case.values, id=f"xliff12-{case.id}") for case in CASES12),
    *(pytest.param(xliff2, *case.values, id=f"xliff2-{case.id}") for case in CASES2),
])
def test_regenerated_xliff_takes_the_translations_state(tmp_path, route, wrap, original, translation, written,
                                                         read):
    out, back = _regenerated(tmp_path, route, wrap(original), translation)
    assert written in out.read_text(encoding="utf-8")
    assert back.status is read
    check_xml(out)


@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize("segment, status", [
    ('<segment state="initial"><source>s</source><target>t</target></segment>', S.DRAFT),
    ('<segment state="initial"><source>s</source><target/></segment>', S.NEW),
    ('<segment><source>s</source><target>t</target></segment>', S.UNKNOWN),
])
def test_an_xliff2_translation_in_the_initial_state_is_a_draft(tmp_path, route, segment, status):
    path = tmp_path / "a.xlf"
    path.write_text(xliff2(f'<unit id="u">{segment}</unit><unit id="c"><segment state="initial"><source>a '
                           f'<ph id="1"/></source><target>b <ph id="1"/></target></segment></unit>'),
                    encoding="utf-8")
    units = dict(tesra.parse.xliff(str(path)).data.items() if route == "whole" else tesra.stream.xliff(str(path)).items)
    assert units["u"].status is status
    assert units["c"].status is S.DRAFT


APPROVED_BY_REVIEWER = xliff12(
    '<trans-unit id="Close" approved="yes"><source>Close</source><target state="translated">Fermer</target>'
    '<context-group name="tesra-gettext" purpose="information"><context context-type="x-po-msgid">Close</context>'
    '<context context-type="x-po-flags">fuzzy, c-format</context></context-group></trans-unit>'
    '<trans-unit id="Open"><source>Open <g id="1">now</g></source><target state="translated">Ouvrir <g id="1">'
    'maintenant</g></target><context-group name="tesra-gettext" purpose="information">'
    '<context context-type="x-po-flags">fuzzy</context></context-group></trans-unit>'
)


@pytest.mark.parametrize("route", ["whole", "streamed"])
def test_a_reviewers_approval_decides_over_the_fuzzy_flag(tmp_path, route):
    path = tmp_path / "a.xlf"
    path.write_text(APPROVED_BY_REVIEWER, encoding="utf-8")
    document = tesra.parse.xliff(str(path)) if route == "whole" else tesra.stream.xliff(str(path))
    catalogue = tmp_path / "out.po"
    tesra.write.po(document, str(catalogue))
    text = catalogue.read_text(encoding="utf-8")
    assert "fuzzy" not in text and "#, c-format" in text
    units = dict(tesra.parse.xliff(str(path)).data.items() if route == "whole" else tesra.stream.xliff(str(path)).items)
    assert [units[key].status for key in ("Close", "Open")] == [S.TRANSLATED, S.TRANSLATED]


@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize("status, fuzzy", [(S.NEW, True), (S.REJECTED, True), (S.DRAFT, True),
                                           (S.TRANSLATED, False), (S.UNKNOWN, False)])
def test_a_translation_not_done_is_never_written_active(tmp_path, route, status, fuzzy):
    from tesra.data.structure import BaseStructure, Data, TargetData

    document = BaseStructure(source_locale="en", target_locale="de", data={
        "a": Data(source="a", targets={"de": TargetData(text="b", status=status)}, status=status),
        "e": Data(source="e", targets={"de": TargetData(text="", status=status)}, status=status),
    })
    catalogue = tmp_path / "out.po"
    if route == "streamed":
        path = tmp_path / "a.xlf"
        tesra.write.xliff(document, str(path))
        # Read back, the file's marks give the state written.
        document = tesra.stream.xliff(str(path))
    tesra.write.po(document, str(catalogue))
    entries = catalogue.read_text(encoding="utf-8").split("\n\n")
    assert ("#, fuzzy" in next(e for e in entries if 'msgid "a"' in e)) is fuzzy
    # An empty translation is fuzzy only as a draft.
    assert ("fuzzy" in next(e for e in entries if 'msgid "e"' in e)) is (status is S.DRAFT)


# Start tags whose attributes stand on lines of their own, in a file of CR LF
# lines: the marks are found there as in a file of LF lines.
CRLF_CASES = [
    pytest.param(xliff12('<trans-unit id="u"\n  approved="yes"><source>s</source><target\n  state="translated"'
                         '\n  xml:lang="de">t</target></trans-unit>'), ("draft", S.DRAFT),
                 '<trans-unit id="u"\r\n  approved="no"><source>s</source><target\r\n  '
                 'state="needs-review-translation"\r\n  xml:lang="de">draft</target>', S.DRAFT, id="xliff12-draft"),
    pytest.param(xliff12('<trans-unit\n  id="u"\n  translate="yes"><source>s</source><target>t</target>'
                         '</trans-unit>'), ("t", S.REVIEWED),
                 '<trans-unit\r\n  id="u"\r\n  translate="yes" approved="yes"><source>s</source>'
                 '<target state="signed-off">t</target>', S.REVIEWED, id="xliff12-added"),
    pytest.param(xliff2('<unit id="u"><segment\n  canResegment="no"\n  state="final"><source>s</source><target>t</target>'
                        '</segment></unit>'), ("draft", S.DRAFT),
                 '<segment\r\n  canResegment="no"\r\n  state="initial"><source>s</source><target>draft</target>', S.DRAFT,
                 id="xliff2-draft"),
    pytest.param(xliff2('<unit id="u"><segment\n  state="final"\n  subState="acme:legal"><source>s</source>'
                        '<target>t</target></segment></unit>'), ("draft", S.DRAFT),
                 '<segment\r\n  state="initial"><source>s</source><target>draft</target>', S.DRAFT,
                 id="xliff2-sub-state"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("original, translation, written, read", CRLF_CASES)
def test_marks_on_lines_of_their_own_in_crlf(tmp_path, route, original, translation, written, read):
    out, back = _regenerated(tmp_path, route, original.replace("\n", "\r\n"), translation)
    assert written in out.read_bytes().decode("utf-8")
    assert back.status is read


def _form(group, index, approved, state, text):
    return (f'<trans-unit id="{group}[{index}]" approved="{approved}"><source>{group}</source>'
            f'<target state="{state}">{text}</target></trans-unit>')


# A plural group first (its forms spliced before the engine takes over in a
# whole document), a unit, and a group the engine splices.
PLURALS = xliff12(
    '<group id="f" restype="x-gettext-plurals" approved="yes">'
    + _form("f", 0, "yes", "translated", "f0") + _form("f", 1, "yes", "translated", "f1") + "</group>\n"
    + _form("o", 0, "yes", "translated", "o").replace('id="o[0]"', 'id="o"') + "\n"
    + '<group id="d" restype="x-gettext-plurals">'
    + _form("d", 0, "no", "needs-review-translation", "d0") + _form("d", 1, "no", "needs-review-translation", "d1")
    + "</group>"
)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("states, groups", [
    # Every form of each group changes state: the group's mark follows.
    ({"f": (S.DRAFT, S.DRAFT), "d": (S.REVIEWED, S.APPROVED)}, ('approved="no"', 'approved="yes"')),
    # One draft form makes its group a draft, also one left a draft.
    ({"f": (S.TRANSLATED, S.DRAFT), "d": (S.REVIEWED, S.NEW)}, ('approved="no"', 'approved="no"')),
    # So does a rejected one.
    ({"f": (S.TRANSLATED, S.REJECTED), "d": (S.REVIEWED, S.APPROVED)}, ('approved="no"', 'approved="yes"')),
    # Forms whose state stays leave the group's mark as it is.
    ({"f": (S.TRANSLATED, S.TRANSLATED), "d": (S.DRAFT, S.NEW)}, ('approved="yes"', None)),
])
def test_a_plural_groups_approval_follows_its_forms(tmp_path, route, states, groups):
    path = tmp_path / "a.xlf"
    path.write_text(PLURALS, encoding="utf-8")

    def translated(unit_id, unit):
        group, _, index = unit_id.partition("[")
        if group in states:
            _translate(unit, (f"{unit_id}!", states[group][int(index[0])]))
        return unit_id, unit

    if route == "streamed":
        stream = tesra.stream.xliff(str(path))
        from tesra.data.structure import StreamingStructure
        document = StreamingStructure(source_locale="en", target_locale="de", target_locales=("de",),
                                      items=(translated(*item) for item in stream.items))
    else:
        document = tesra.parse.xliff(str(path))
        for unit_id, unit in document.data.items():
            translated(unit_id, unit)
    out = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(path), str(out)))
    else:
        regen.xliff(document, str(path), str(out))
    text = out.read_text(encoding="utf-8")
    for group, approval in zip(("f", "d"), groups):
        head = text[text.index(f'<group id="{group}"'):].split(">", 1)[0]
        if approval is None:
            assert head == '<group id="d" restype="x-gettext-plurals"'
        else:
            assert approval in head
    if shutil.which("xliff2po"):
        subprocess.run(["xliff2po", str(out), str(tmp_path / "out.po")], check=True, capture_output=True)
        fuzzy = {entry.msgid: entry.fuzzy for entry in polib.pofile(str(tmp_path / "out.po"))}
        assert fuzzy["f"] is (groups[0] == 'approved="no"')
    check_xml(out)


# A catalogue tells only whether a translation is done: one left as it was
# keeps the reviewer's marks of the original, one edited or made done there
# takes the catalogue's word. (original unit "u", the edit in the catalogue,
# the unit as written)
THROUGH_CATALOGUE = [
    pytest.param(xliff12, '<trans-unit id="u"><source>s</source><target state="signed-off">t</target></trans-unit>',
                 None, '<trans-unit id="u"><source>s</source><target state="signed-off">t</target>',
                 id="xliff12-signed-off"),
    pytest.param(xliff12, "<trans-unit id='u'><source>s</source><target state='final'>t</target></trans-unit>",
                 None, "<trans-unit id='u'><source>s</source><target state='final'>t</target>", id="xliff12-final"),
    pytest.param(xliff12, '<trans-unit id="u" approved="yes"><source>s <g id="1">b</g></source>'
                 '<target state="signed-off">t <g id="1">b</g></target></trans-unit>', None,
                 '<trans-unit id="u" approved="yes"><source>s <g id="1">b</g></source>'
                 '<target state="signed-off">t <g id="1">b</g></target>', id="xliff12-signed-off-coded"),
    pytest.param(xliff12, '<trans-unit id="u"><source>s</source><target state="signed-off">t</target></trans-unit>',
                 "neu", '<trans-unit id="u" approved="yes"><source>s</source><target state="translated">neu</target>',
                 id="xliff12-edited"),
    pytest.param(xliff12, '<trans-unit id="u" approved="no"><source>s</source>'
                 '<target state="needs-review-translation">t</target></trans-unit>', "t",
                 '<trans-unit id="u" approved="yes"><source>s</source><target state="translated">t</target>',
                 id="xliff12-draft-made-done"),
    # A state word of the file's own, which a catalogue cannot carry.
    pytest.param(xliff12, '<trans-unit id="u"><source>s</source><target state="x-custom">t</target></trans-unit>',
                 None, '<trans-unit id="u"><source>s</source><target state="x-custom">t</target>',
                 id="xliff12-x-state"),
    pytest.param(xliff12, '<trans-unit id="u"><source>s <ph id="1">%d</ph></source>'
                 '<target state="x-checked">t <ph id="1">%d</ph></target></trans-unit>', None,
                 '<trans-unit id="u"><source>s <ph id="1">%d</ph></source>'
                 '<target state="x-checked">t <ph id="1">%d</ph></target>', id="xliff12-x-state-coded"),
    pytest.param(xliff12, '<trans-unit id="u"><source>s</source><target state="x-custom">t</target></trans-unit>',
                 "neu", '<trans-unit id="u" approved="yes"><source>s</source><target state="translated">neu</target>',
                 id="xliff12-x-state-edited"),
    pytest.param(xliff2, '<unit id="u"><segment state="final"><source>s</source><target>t</target></segment></unit>',
                 None, '<segment state="final"><source>s</source><target>t</target>', id="xliff2-final"),
    pytest.param(xliff2, '<unit id="u"><segment state="reviewed" subState="acme:legal"><source>s</source>'
                 '<target>t</target></segment></unit>', None,
                 '<segment state="reviewed" subState="acme:legal"><source>s</source><target>t</target>',
                 id="xliff2-sub-state"),
    pytest.param(xliff2, '<unit id="u"><segment state="reviewed"><source>s <ph id="1"/></source>'
                 '<target>t <ph id="1"/></target></segment></unit>', None,
                 '<segment state="reviewed"><source>s <ph id="1"/></source><target>t <ph id="1"/></target>',
                 id="xliff2-reviewed-coded"),
    pytest.param(xliff2, '<unit id="u"><segment state="reviewed"><source>s</source><target>t</target></segment>'
                 "</unit>", "neu", '<segment state="translated"><source>s</source><target>neu</target>',
                 id="xliff2-edited"),
    pytest.param(xliff2, '<unit id="u"><segment state="reviewed" subState="acme:legal"><source>s</source>'
                 "<target>t</target></segment></unit>", "neu",
                 '<segment state="translated"><source>s</source><target>neu</target>', id="xliff2-sub-state-edited"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("wrap, unit, edit, written", THROUGH_CATALOGUE)
def test_a_catalogue_left_as_it_was_keeps_the_reviewers_marks(tmp_path, route, wrap, unit, edit, written):
    lead = ('<trans-unit id="a"><source>a</source></trans-unit>' if wrap is xliff12
            else '<unit id="a"><segment><source>a</source></segment></unit>')
    path = tmp_path / "a.xlf"
    path.write_text(wrap(lead + "\n" + unit), encoding="utf-8")
    catalogue = tmp_path / "a.po"
    tesra.write.po(tesra.parse.xliff(str(path)), str(catalogue), resolve_placeholders=False)
    po = polib.pofile(str(catalogue))
    for entry in po:
        if entry.msgid.startswith("s") and edit is not None:
            entry.msgstr = edit
            entry.flags = [flag for flag in entry.flags if flag != "fuzzy"]
    po.save(str(catalogue))
    document = tesra.stream.po(str(catalogue)) if route == "streamed" else tesra.parse.po(str(catalogue))
    out = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(path), str(out)))
    else:
        regen.xliff(document, str(path), str(out))
    assert written in out.read_text(encoding="utf-8")
    check_xml(out)


# Reviewed and approved targets: one whose codes the catalogue shows by
# their content, one in a state of the file's own, and a plural group's forms.
REVIEWED = xliff12(
    '<trans-unit id="a"><source>Plain</source></trans-unit>\n'
    '<trans-unit id="b"><source>Press <ph id="1">%s</ph> now</source><target state="final">Appuyez <ph id="1">%s'
    '</ph> maintenant</target></trans-unit>\n'
    '<trans-unit id="c"><source>Checked</source><target state="x-checked">Vérifié</target></trans-unit>\n'
    '<group id="g" restype="x-gettext-plurals">\n'
    + _form("g", 0, "yes", "signed-off", "fichier") + "\n" + _form("g", 1, "yes", "signed-off", "fichiers")
    + "\n</group>"
)


@pytest.mark.parametrize("route", ROUTES)
def test_a_reviewed_file_through_an_untouched_catalogue_comes_back_as_it_was(tmp_path, route):
    path = tmp_path / "a.xlf"
    path.write_text(REVIEWED, encoding="utf-8")
    catalogue = tmp_path / "a.po"
    tesra.write.po(tesra.parse.xliff(str(path)), str(catalogue))
    document = tesra.stream.po(str(catalogue)) if route == "streamed" else tesra.parse.po(str(catalogue))
    out = tmp_path / "out.xlf"
    if route == "async":
        asyncio.run(regen.xliff_async(document, str(path), str(out)))
    else:
        regen.xliff(document, str(path), str(out))
    assert out.read_text(encoding="utf-8") == REVIEWED
