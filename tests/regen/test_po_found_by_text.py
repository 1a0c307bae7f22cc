"""A catalogue entry finds its translation whatever ids another tool gave it.

``po2xliff`` numbers its units, ``po2tmx`` writes no ``tuid``, ``po2csv``
keeps a location column, and the library's XLIFF of a streamed catalogue
names its units ``po-0``, ``po-1``, ...: none of these ids names an entry
of the catalogue, so each entry finds the translation of its context and
message, and a translation that carries no context (another tool's) by its
message alone, only where every such translation of the message says the
same: else the entry is left and named. Only translations of the
catalogue's own language are written. Each runs whole, streamed and
asynchronously, and the catalogue written passes ``msgfmt -c``.
"""

from __future__ import annotations

import asyncio
import logging
import re
import shutil
import subprocess

import pytest

import tesra
from tesra.exporters.regen.po_entry_names import EntryName
from tesra.parse.write import regen
from tests.po.catalogue_check import compiled_catalogue, msgfmt_check

HEADER = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n')
# (entry lines before msgstr, its translations by form)
ENTRIES = [
    ('#: src/a.c:1\nmsgid "Save"', ["Enregistrer"]),
    ('msgctxt "menu"\nmsgid "Open"', ["Ouvrir"]),
    # one text in two contexts: each its own translation, in the order the tool kept them
    ('msgctxt "window"\nmsgid "Close"', ["Fermer la fenêtre"]),
    ('msgctxt "tab"\nmsgid "Close"', ["Fermer l'onglet"]),
    ('#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"', ["%d fichier", "%d fichiers"]),
    ('msgid "Quit"', ["Quitter"]),
]


def _catalogue(translated: bool) -> str:
    blocks = [HEADER]
    for lines, forms in ENTRIES:
        if len(forms) == 1:
            blocks.append(f'{lines}\nmsgstr "{forms[0] if translated else ""}"\n')
        else:
            blocks.append(lines + "".join(f'\nmsgstr[{n}] "{form if translated else ""}"'
                                          for n, form in enumerate(forms)) + "\n")
    return "\n".join(blocks)


def _tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def _converted(tool, translated, tmp_path, suffix, *options):
    """The translated catalogue as ``tool`` converts it."""
    out = tmp_path / f"tool{suffix}"
    subprocess.run([_tool(tool), *options, str(translated), str(out)], check=True, capture_output=True)
    return str(out)


def _po2xliff(translated, tmp_path, streamed):
    return (tesra.stream.file if streamed else tesra.parse.file)(_converted("po2xliff", translated, tmp_path, ".xlf"))


def _po2tmx(translated, tmp_path, streamed):
    out = _converted("po2tmx", translated, tmp_path, ".tmx", "-l", "fr")
    return (tesra.stream.tmx if streamed else tesra.parse.tmx)(out, "en", "fr")


def _po2csv(translated, tmp_path, streamed):
    return (tesra.stream.file if streamed else tesra.parse.file)(_converted("po2csv", translated, tmp_path, ".csv"))


def _own_xliff_of_a_stream(translated, tmp_path, streamed):
    out = tmp_path / "own.xlf"
    tesra.write.xliff(tesra.stream.file(str(translated)), str(out))
    assert 'id="po-0"' in out.read_text(encoding="utf-8")
    return (tesra.stream.file if streamed else tesra.parse.file)(str(out))


# (reader of the tool's file, whether the tool keeps a plural's further forms)
TOOLS = {"po2xliff": (_po2xliff, True), "po2tmx": (_po2tmx, False), "po2csv": (_po2csv, False),
         "own-xliff-of-a-stream": (_own_xliff_of_a_stream, True)}


def _regenerated(document, original, output, route, caplog, **options):
    """The catalogue regenerated on ``route``, and the warnings given."""
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tesra"):
        if route == "async":
            asyncio.run(regen.po_async(document, str(original), str(output), **options))
        else:
            regen.po(document, str(original), str(output), **options)
    return output.read_text(encoding="utf-8"), [record.getMessage() for record in caplog.records]


def _left(messages, path, *ids, undecided=(), left_empty=()):
    """Whether ``messages`` are the warnings naming ``ids`` of ``path`` left
    untranslated, ``undecided``, left as their fitting translations differ,
    and ``left_empty``, plural forms a format check refuses empty."""
    def listed(ids):
        return ", ".join(repr(unit_id) for unit_id in ids[:5]) + (", ..." if len(ids) > 5 else "")
    expected = [f"{str(path)!r}: {len(ids)} unit(s) had no translation in the document and were "
                f"left as they were (first ids: {listed(ids)})"] if ids else []
    if undecided:
        expected.append(f"{str(path)!r}: {len(undecided)} unit(s) were left as they were: the document's "
                        "translations that fit their text say different things, or are fewer than the units "
                        f"they fit, and none names them ({listed(undecided)})")
    if left_empty:
        expected.append(f"{str(path)!r}: {len(left_empty)} plural form(s) were left as they were with their "
                        "entry: the translation leaves them empty beside translated forms, which gettext's "
                        f"check of the entry's format refuses ({listed(left_empty)})")
    return messages == expected


ROUTES = ["whole", "streamed", "async"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("tool", list(TOOLS))
def test_an_entry_finds_the_translation_another_tool_numbered(tmp_path, caplog, tool, route):
    original, translated, output = tmp_path / "fr.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_catalogue(False), encoding="utf-8")
    translated.write_text(_catalogue(True), encoding="utf-8")
    read, keeps_plural = TOOLS[tool]
    document = read(translated, tmp_path, route == "streamed")
    written, messages = _regenerated(document, original, output, route, caplog)
    expected = _catalogue(True)
    left, undecided = [], []
    if tool != "own-xliff-of-a-stream":
        # the tool dropped the contexts, and "Close" has two translations:
        # neither context's entry is guessed
        expected = expected.replace('"Fermer la fenêtre"', '""').replace('"Fermer l\'onglet"', '""')
        undecided = [EntryName("window", "Close", None), EntryName("tab", "Close", None)]
    if not keeps_plural:
        # the tool kept a plural's first form alone: the c-format entry is
        # left whole (an empty form beside a translated one fails gettext's
        # check), and its further form named by the catalogue's id
        expected = expected.replace('msgstr[0] "%d fichier"\nmsgstr[1] "%d fichiers"',
                                    'msgstr[0] ""\nmsgstr[1] ""')
        left.append("%d file[1]")
    assert written == expected
    assert _left(messages, original, *left, undecided=undecided)
    msgfmt_check(output)
    if expected == _catalogue(False):
        return
    compiled = compiled_catalogue(output, tmp_path)
    if compiled is not None:
        assert compiled.pgettext("menu", "Open") == "Ouvrir" and compiled.gettext("Save") == "Enregistrer"


# Without references: nothing but their text tells the entries of "March" apart.
MONTHS = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset={charset}\\n"\n"Language: de\\n"\n\n'
          'msgid "March"\nmsgstr "{0}"\n\n'
          '{flag0}msgctxt "abbrev. month"\nmsgid "March"\nmsgstr "{1}"\n\n'
          '{flag1}msgctxt "alt. month"\nmsgid "March"\nmsgstr "{2}"\n\n'
          'msgid "May"\nmsgstr "{3}"\n')


def _months(texts, charset="UTF-8", fuzzy=(False, False)):
    flags = {f"flag{n}": "#, fuzzy\n" if draft else "" for n, draft in enumerate(fuzzy)}
    return MONTHS.format(*texts, charset=charset, **flags)


def _reversed_tus(path):
    """The memory with its translation units in reverse order."""
    text = path.read_text(encoding="utf-8")
    head, _, rest = text.partition("<tu>")
    body, _, tail = ("<tu>" + rest).rpartition("</tu>")
    units = [unit + "</tu>" for unit in (body + "</tu>").split("</tu>")[:-1]]
    path.write_text(head + "".join(reversed(units)) + tail, encoding="utf-8")


def _months_through(tool, translated, tmp_path, streamed):
    """The translated catalogue through a tool that keeps no context."""
    if tool == "po2xliff":
        return _po2xliff(translated, tmp_path, streamed)
    out = _converted("po2tmx", translated, tmp_path, ".tmx", "-l", "de")
    if tool == "po2tmx-reversed":
        _reversed_tus(tmp_path / "tool.tmx")
    return (tesra.stream.tmx if streamed else tesra.parse.tmx)(out, "en", "de")


GENITIVE = ["März", "Mär", "Märzens", "Mai"]
# The entries of "March" in a context, as the warnings name them.
ABBREV, ALT = EntryName("abbrev. month", "March", None), EntryName("alt. month", "March", None)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("charset", ["UTF-8", "ISO-8859-15"])
@pytest.mark.parametrize("tool", ["po2xliff", "po2tmx", "po2tmx-reversed"])
@pytest.mark.parametrize("case", [
    # (the translations of the three entries of "March", their fuzzy flags, the entries filled)
    ("differ", GENITIVE, (False, False), (False, False, False)),
    ("agree", ["März", "März", "März", "Mai"], (False, False), (True, True, True)),
    ("agree-but-one-draft", ["März", "März", "März", "Mai"], (True, False), (False, False, False)),
    # a tool merged the entries of one message, or dropped one: fewer
    # translations than entries
    ("one-of-three", ["März", "", "", "Mai"], (False, False), (False, False, False)),
])
def test_an_entry_takes_a_translation_without_context_only_where_all_agree(tmp_path, caplog, case, tool,
                                                                          charset, route):
    name, texts, fuzzy, filled = case
    # (a memory holds no draft: two translations of three entries, which
    # is whose cannot be told)
    original, translated, output = tmp_path / "de.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_bytes(_months(["", "", "", ""], charset).encode(charset))
    translated.write_text(_months(texts, fuzzy=fuzzy), encoding="utf-8")
    document = _months_through(tool, translated, tmp_path, route == "streamed")
    written, messages = _regenerated(document, original, output, route, caplog)
    expected = [text if fill else "" for text, fill in zip(texts, filled)] + ["Mai"]
    fuzzy_kept = tuple(draft and fill for draft, fill in zip(fuzzy, filled[1:]))
    if tool != "po2xliff":
        fuzzy_kept = (False, False)  # a memory keeps no state
    assert written == _months(expected, fuzzy=fuzzy_kept)
    left = [unit_id for unit_id, fill in zip(["March", ABBREV, ALT], filled) if not fill]
    assert _left(messages, original, undecided=left)
    msgfmt_check(output)


DATES = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset={charset}\\n"\n"Language: de\\n"\n\n'
         '#: utils/dates.py:{0}\nmsgid "May"\nmsgstr "{3}"\n\n'
         '#: utils/dates.py:{1}\nmsgctxt "abbrev. month"\nmsgid "May"\nmsgstr "{4}"\n\n'
         '#: utils/dates.py:{2}\nmsgctxt "alt. month"\nmsgid "May"\nmsgstr "{5}"\n')
MAY = ("Mai", "Mai.", "Maien")
OWN = (29, 57, 71)
UNFILLED = ("", "", "")
MAY_ABBREV, MAY_ALT = EntryName("abbrev. month", "May", None), EntryName("alt. month", "May", None)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("charset", ["UTF-8", "ISO-8859-15"])
@pytest.mark.parametrize("tool", ["po2xliff", "po2csv"])
@pytest.mark.parametrize("case", [
    # (the catalogue's lines, the translated catalogue's lines and texts,
    # the texts written, the ids left without a translation, those left undecided)
    ("own-references", OWN, OWN, MAY, MAY, [], []),
    ("one-not-translated", OWN, OWN, ("Mai", "", "Maien"), ("Mai", "", "Maien"), [MAY_ABBREV], []),
    # two entries at one place: their references pick out only the third
    ("two-at-one-place", (29, 57, 57), (29, 57, 57), MAY, ("Mai", "", ""), [], [MAY_ABBREV, MAY_ALT]),
    # two units at the one place of one entry, saying different things:
    # that entry cannot tell which is its, nor can the entry they leave
    ("two-differ-at-one-reference", OWN, (29, 57, 57), MAY, ("Mai", "", ""), [], [MAY_ABBREV, MAY_ALT]),
    # two entries at one place, a unit of it and one of a place no entry
    # has, saying different things: the place shared picks out neither
    ("two-share-a-reference-one-unit-moved", (29, 57, 57), OWN, MAY, ("Mai", "", ""), [],
     [MAY_ABBREV, MAY_ALT]),
    # a newer template moved one entry: the one unit no other entry claims is its
    ("one-moved", (29, 57, 72), OWN, MAY, MAY, [], []),
    # references no unit carries tell nothing
    ("all-moved", (30, 58, 72), OWN, MAY, UNFILLED, [], ["May", MAY_ABBREV, MAY_ALT]),
], ids=lambda case: case[0] if isinstance(case, tuple) else case)
def test_an_entry_takes_the_translation_its_references_pick_out(tmp_path, caplog, case, tool, charset, route):
    """A tool that drops the contexts keeps each entry's references (an
    XLIFF's ``po-reference`` group, a table's location column): an entry
    whose references are its own takes the one unit carrying them."""
    _, lines, translated_lines, texts, written_texts, left, undecided = case
    original, translated, output = tmp_path / "de.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_bytes(DATES.format(*lines, *UNFILLED, charset=charset).encode(charset))
    translated.write_text(DATES.format(*translated_lines, *texts, charset="UTF-8"), encoding="utf-8")
    document = TOOLS[tool][0](translated, tmp_path, route == "streamed")
    written, messages = _regenerated(document, original, output, route, caplog)
    if tool == "po2xliff":
        # an empty target is the empty text the entry holds: nothing to tell
        left = []
    assert written == DATES.format(*lines, *written_texts, charset="UTF-8")
    assert _left(messages, original, *left, undecided=undecided)
    msgfmt_check(output)


IN_CONTEXTS = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
               '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
               '#: a.py:3\nmsgctxt "files"\nmsgid "%d file"\nmsgid_plural "%d files"\n'
               'msgstr[0] "{0}"\nmsgstr[1] "{1}"\n\n'
               '#: a.py:4\nmsgctxt "menu"\nmsgid "Open"\nmsgstr "{2}"\n\n'
               '#: a.py:5\n#, c-format\nmsgctxt "dirs"\nmsgid "%d dir"\nmsgid_plural "%d dirs"\n'
               'msgstr[0] "{3}"\nmsgstr[1] "{4}"\n')


@pytest.mark.parametrize("route", ROUTES)
def test_a_plural_in_a_context_is_filled_as_a_singular_is(tmp_path, caplog, route):
    """``po2xliff`` writes a plural as a group without its context: the
    catalogue's one entry of the message takes it, as a singular in a
    context does; a checked format's plural with an empty form is left,
    told for that reason."""
    original, translated, output = tmp_path / "de.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(IN_CONTEXTS.format(*[""] * 5), encoding="utf-8")
    translated.write_text(IN_CONTEXTS.format("%d Datei", "%d Dateien", "Öffnen", "%d Ordner", ""),
                          encoding="utf-8")
    document = _po2xliff(translated, tmp_path, route == "streamed")
    written, messages = _regenerated(document, original, output, route, caplog)
    assert written == IN_CONTEXTS.format("%d Datei", "%d Dateien", "Öffnen", "", "")
    assert _left(messages, original, left_empty=[EntryName("dirs", "%d dir", "1")])
    msgfmt_check(output)


TWICE_PLURAL = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
                '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n{}\n{}')
FILES_ENTRY = ('#: a.py:3\nmsgctxt "files"\nmsgid "%d file"\nmsgid_plural "%d files"\n'
               'msgstr[0] "{}"\nmsgstr[1] "{}"\n')
BARE_ENTRY = '#: b.py:9\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "{}"\nmsgstr[1] "{}"\n'


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("order", ["context-first", "context-last"])
def test_a_plural_in_a_context_and_without_takes_the_forms_its_references_pick_out(tmp_path, caplog, order,
                                                                                  route):
    """One plural message in a context and without one, each its own
    ``#:`` line: ``po2xliff`` keeps neither context, and writes the two
    alike but for their references. The entry without a context never
    takes the forms the one in context took, whichever comes first."""
    def catalogue(context_forms, bare_forms):
        entries = [FILES_ENTRY.format(*context_forms), BARE_ENTRY.format(*bare_forms)]
        return TWICE_PLURAL.format(*(entries if order == "context-first" else entries[::-1]))

    original, translated, output = tmp_path / "de.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(catalogue(("", ""), ("", "")), encoding="utf-8")
    forms = (("%d Datei (Liste)", "%d Dateien (Liste)"), ("%d Datei", "%d Dateien"))
    translated.write_text(catalogue(*forms), encoding="utf-8")
    document = _po2xliff(translated, tmp_path, route == "streamed")
    written, messages = _regenerated(document, original, output, route, caplog)
    assert written == catalogue(*forms)
    assert messages == []
    msgfmt_check(output)


_TU = re.compile(r"<tu\b.*?</tu>", flags=re.S)
# A form of the message under another plural message (an older entry's), in German.
OTHER_PLURAL_FORM = ('<tu><prop type="x-po-msgid">%d file</prop><prop type="x-po-msgid-plural">%d documents</prop>'
                     '<prop type="x-po-plural-index">1</prop><tuv xml:lang="und"><seg>%d documents</seg></tuv>'
                     '<tuv xml:lang="de"><seg>%d Dokumente</seg></tuv></tu>')


def _memory_edited(text, edit):
    """The library's TMX of the catalogue with its units edited: each
    group's forms in the reverse order, a form of the entry without a
    context dropped, or a form of another plural message put first."""
    units = _TU.findall(text)
    first, last = text.index(units[0]), text.rindex("</tu>") + len("</tu>")
    if edit == "forms-reversed":
        units = units[::-1]
    elif edit == "form-missing":
        units = [unit for unit in units if not ("files</seg>" in unit and "x-po-msgctxt" not in unit)]
    elif edit == "other-plural-form-first":
        units.insert(0, OTHER_PLURAL_FORM)
    return text[:first] + "".join(units) + text[last:]


def _routed(path, route):
    """The memory read as ``route`` reads it; "generator": a program's own
    stream of its units, which cannot be read again."""
    from tesra.data.structure import StreamingStructure

    if route == "streamed":
        return tesra.stream.file(str(path))
    whole = tesra.parse.file(str(path))
    if route != "generator":
        return whole
    return StreamingStructure(whole.source_locale, whole.target_locale,
                              (item for item in tesra.stream.file(str(path)).items),
                              target_locales=whole.target_locales, extensions=dict(whole.extensions))


FILES_FORMS, BARE_FORMS = ("%d Datei (Liste)", "%d Dateien (Liste)"), ("%d Datei", "%d Dateien")


@pytest.mark.parametrize("route", [*ROUTES, "generator"])
@pytest.mark.parametrize(("edit", "bare_written", "left"), [
    ("kept", BARE_FORMS, []),
    ("forms-reversed", BARE_FORMS, []),
    ("other-plural-form-first", BARE_FORMS, []),
    # the form the memory lacks, as where its ids are kept: the c-format
    # entry is left whole rather than hold an empty form, and told
    ("form-missing", ("", ""), ["%d file[1]"]),
])
def test_a_plural_from_a_memory_without_ids_takes_the_forms_its_units_name(tmp_path, caplog, edit, bare_written,
                                                                           left, route):
    """The library's memory of a catalogue holding one plural message in a
    context and without one, its ``tuid``s removed (the reader numbers its
    units): each entry takes the forms that name its context, message,
    plural message and index, as it does from the memory with its ids,
    never another entry's nor another plural message's."""
    def catalogue(context_forms, bare_forms):
        return TWICE_PLURAL.format(FILES_ENTRY.format(*context_forms), BARE_ENTRY.format(*bare_forms))

    original, translated, output = tmp_path / "de.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(catalogue(("", ""), ("", "")), encoding="utf-8")
    translated.write_text(catalogue(FILES_FORMS, BARE_FORMS), encoding="utf-8")
    memory = tmp_path / "memory.tmx"
    tesra.write.tmx(tesra.parse.file(str(translated)), str(memory))
    with_ids = _memory_edited(memory.read_text(encoding="utf-8"), edit)
    assert 'tuid="po-0[1]"' in with_ids
    done = {}
    for kept in (True, False):
        memory.write_text(with_ids if kept else re.sub(r' tuid="[^"]*"', "", with_ids), encoding="utf-8")
        done[kept] = _regenerated(_routed(memory, route), original, output, route, caplog)
    assert done[False] == done[True]
    assert done[False][0] == catalogue(FILES_FORMS, bare_written)
    assert _left(done[False][1], original, *left)
    msgfmt_check(output)


@pytest.mark.parametrize("repeated", [True, False], ids=["message-repeated", "message-once"])
def test_a_stream_not_to_be_read_again_keeps_what_a_later_entry_asks_about(tmp_path, caplog, repeated):
    """A stream that cannot be read again gives each entry its own unit as
    it comes; one whose message another entry has (in a context) is still
    weighed for that entry, as a whole read weighs it."""
    from tesra.data.structure import StreamingStructure

    plural = 'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "{}"\nmsgstr[1] "{}"\n'
    other = 'msgctxt "list"\n' + plural.format("", "") if repeated else 'msgid "Close"\nmsgstr ""\n'
    original, translated, output = tmp_path / "fr.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(HEADER + "\n" + plural.format("", "") + "\n" + other, encoding="utf-8")
    translated.write_text(HEADER + "\n" + plural.format("%d fichier", "%d fichiers"), encoding="utf-8")
    done = []
    for streamed in (False, True):
        document = tesra.parse.po(str(translated), progress=False)
        if streamed:
            units = list(document.data.items())
            document = StreamingStructure(source_locale=document.source_locale, target_locale="fr",
                                          items=(unit for unit in units))
        done.append(_regenerated(document, original, output, "whole", caplog))
    assert done[1] == done[0]
    assert plural.format("%d fichier", "%d fichiers") in done[0][0] and len(done[0][1]) == 1




NATURALTIME = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: sr_Latn\\n"\n'
               '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && '
               '(n%100<10 || n%100>=20) ? 1 : 2);\\n"\n')
NATURALTIME_ENTRY = ('\n#. Translators: \'{context}\' strings will be included in \'%(delta)s ago\'\n'
                     '#: contrib/humanize/templatetags/humanize.py:{line}\n#, python-format\n'
                     'msgctxt "{context}"\nmsgid "%(num)d {unit}"\nmsgid_plural "%(num)d {unit}s"\n'
                     'msgstr[0] "{0}"\nmsgstr[1] "{1}"\nmsgstr[2] "{2}"\n')


def _naturaltime(translated: bool) -> str:
    """Django's humanize shape: each message as a plural of three forms in
    a past and a future context, each entry at its own line."""
    blocks = [NATURALTIME]
    for place, (context, unit) in enumerate((c, u) for c in ("naturaltime-past", "naturaltime-future")
                                            for u in ("year", "month", "week")):
        forms = [f"%(num)d {unit} {context[12:]} {n}" if translated else "" for n in range(3)]
        blocks.append(NATURALTIME_ENTRY.format(*forms, context=context, unit=unit, line=242 + 3 * place))
    return "".join(blocks)


@pytest.mark.parametrize("route", ROUTES)
def test_plurals_of_one_message_in_contexts_are_told_apart_by_their_references(tmp_path, caplog, route):
    """``po2xliff`` writes each plural as a group of its forms, without its
    context, carrying its entry's references: each entry takes the group of
    its own line, in whichever context."""
    original, translated, output = tmp_path / "sr_Latn.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_naturaltime(False), encoding="utf-8")
    translated.write_text(_naturaltime(True), encoding="utf-8")
    document = _po2xliff(translated, tmp_path, route == "streamed")
    written, messages = _regenerated(document, original, output, route, caplog)
    assert written == _naturaltime(True)
    assert not messages
    msgfmt_check(output)


CONTEXT_KEPT = {
    "catalogue": ("other.po", HEADER + '\nmsgctxt "window"\nmsgid "Close"\nmsgstr "Fermer la fenêtre"\n'),
    # another file keeping the context without the catalogue's message
    "xliff-context-alone": ("other.xlf", '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
                            'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="po" '
                            'source-language="en" target-language="fr"><body><trans-unit id="9"><source>Close'
                            '</source><target state="translated">Fermer la fenêtre</target><context-group '
                            'name="tesra-gettext:9" purpose="information"><context context-type="x-po-msgctxt">'
                            'window</context></context-group></trans-unit></body></file></xliff>\n'),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", list(CONTEXT_KEPT))
def test_a_translation_with_a_context_never_fills_another_context(tmp_path, caplog, kind, route):
    """A translation that carries its context is found by it: an entry of
    another context, or of none, is left as it is rather than take it."""
    original, output = tmp_path / "fr.po", tmp_path / "out.po"
    original.write_text(HEADER + '\nmsgctxt "tab"\nmsgid "Close"\nmsgstr ""\n\nmsgid "Close"\nmsgstr ""\n',
                        encoding="utf-8")
    name, text = CONTEXT_KEPT[kind]
    other = tmp_path / name
    other.write_text(text, encoding="utf-8")
    document = (tesra.stream.file if route == "streamed" else tesra.parse.file)(str(other))
    written, messages = _regenerated(document, original, output, route, caplog)
    assert written == original.read_text(encoding="utf-8")
    # each entry named by its message, and its context where it has one
    named = re.findall(r"'([^']*)'", " ".join(message.split(": ", 1)[1] for message in messages))
    assert sorted(named) == ["Close", "Close", "tab"]


def _language_po(language, text=""):
    return ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
            f'"Language: {language}\\n"\n\nmsgid "Save"\nmsgstr "{text}"\n')


def _language_xliff(language, text):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="po" '
            f'source-language="en" target-language="{language}"><body><trans-unit id="7"><source>Save</source>'
            f'<target state="translated">{text}</target></trans-unit></body></file></xliff>\n')


def _language_tmx(language, text):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
            'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="en" datatype="text"/>'
            f'<body><tu><tuv xml:lang="en"><seg>Save</seg></tuv><tuv xml:lang="{language}"><seg>{text}</seg>'
            '</tuv></tu></body></tmx>\n')


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", [
    # (the catalogue's language, the translation's file, its language, whether it is written)
    ("fr", "po", "de", False),
    ("fr", "xlf", "de", False),
    ("fr", "tmx", "de", False),
    ("sr@latin", "xlf", "sr", False),
    ("sr", "xlf", "sr-Latn", False),
    ("sr", "tmx", "sr-Latn", False),
    ("de_DE", "xlf", "de-de", True),
    ("de-de", "po", "de_DE", True),
    ("sr@latin", "tmx", "sr-Latn", True),
    # one language in other spellings: the script its region implies, codesets
    ("sr_Latn", "tmx", "sr-Latn-RS", True),
    ("sr_Latn", "xlf", "sr_RS@latin", True),
    ("zh_Hans", "tmx", "zh-Hans-CN", True),
    ("zh_TW", "xlf", "zh-Hant-TW", True),
    ("zh_CN", "tmx", "zh-Hans-CN", True),
    ("sr", "tmx", "sr-Cyrl", True),
    ("fr_FR.UTF-8", "xlf", "fr-FR", True),
    ("zh", "tmx", "zh-TW", False),
    # a related language as a language asked for takes it: a region of the language, never the other way
    ("de", "xlf", "de-DE", True),
    ("de_DE", "xlf", "de", False),
], ids=lambda case: "-".join(map(str, case)) if isinstance(case, tuple) else case)
def test_only_a_translation_of_the_catalogue_s_own_language_is_written(tmp_path, caplog, case, route):
    language, kind, other, written_in = case
    original, translated, output = tmp_path / "cat.po", tmp_path / f"translated.{kind}", tmp_path / "out.po"
    original.write_text(_language_po(language), encoding="utf-8")
    make = {"po": _language_po, "xlf": _language_xliff, "tmx": _language_tmx}[kind]
    translated.write_text(make(other, "Übersetzt"), encoding="utf-8")
    read = tesra.stream.file if route == "streamed" else tesra.parse.file
    written, messages = _regenerated(read(str(translated)), original, output, route, caplog)
    if written_in:
        assert written == _language_po(language, "Übersetzt") and not messages
    else:
        # told as translated into another language only, not as untranslated
        assert written == _language_po(language) and messages == [
            f"{str(original)!r}: 1 unit(s) were left as they were: the document translates them only into other "
            "languages than the one written ('Save')"]
    # a locale asked for decides over the catalogue's own
    written, _ = _regenerated(read(str(translated)), original, output, route, caplog, target_locale=other)
    assert written == _language_po(language, "Übersetzt")


def _files_xliff(*languages):
    """An XLIFF of one ``<file>`` per language, each translating the same
    unit into it (the translation names its language)."""
    files = "".join(
        f'<file original="x" datatype="po" source-language="en" target-language="{language}"><body>'
        f'<trans-unit id="7"><source>Save</source><target state="translated">{language}</target></trans-unit>'
        '</body></file>' for language in languages)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            f'xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>\n')


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("case", [
    # (the catalogue's language, the languages of the files, the one it takes)
    ("pt_BR", ("pt-PT", "pt-BR"), "pt-BR"),
    ("sr@latin", ("sr", "sr-Latn"), "sr-Latn"),
    ("sr", ("sr-Latn", "sr"), "sr"),
    ("sr_Latn", ("sr-Latn-RS", "sr-Latn"), "sr-Latn"),
    ("de", ("de-DE", "de-AT"), None),  # of its regions that differ, none: left and named
    ("de", ("de-AT",), "de-AT"),  # a region, as a language asked for takes it
    ("fr", ("de", "fr-CA"), "fr-CA"),
], ids=lambda case: "-".join(map(str, case)) if isinstance(case, tuple) else case)
def test_the_catalogue_s_own_language_wins_over_a_related_one(tmp_path, caplog, case, route):
    language, languages, taken = case
    original, translated, output = tmp_path / "cat.po", tmp_path / "translated.xlf", tmp_path / "out.po"
    original.write_text(_language_po(language), encoding="utf-8")
    translated.write_text(_files_xliff(*languages), encoding="utf-8")
    read = tesra.stream.file if route == "streamed" else tesra.parse.file
    written, messages = _regenerated(read(str(translated)), original, output, route, caplog)
    if taken is None:
        assert written == _language_po(language)
        assert len(messages) == 1 and "several related languages" in messages[0] and "'Save'" in messages[0]
    else:
        assert written == _language_po(language, taken) and not messages


PLURAL = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: fr\\n"\n'
          '"Plural-Forms: nplurals=2; plural=(n > 1);\\n"\n\n{flags}msgid "one file"\nmsgid_plural "many files"\n'
          'msgstr[0] "{0}"\nmsgstr[1] "{1}"\n')


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("flag", ["", "python-format", "no-c-format"])
def test_a_translator_s_plural_with_an_empty_form_is_written_unless_its_format_is_checked(
        tmp_path, caplog, flag, route):
    """The translator fills the first form, leaves the other empty and
    clears the fuzzy flag: gettext's checks refuse that only where they
    compare a format, so only there is the entry left whole."""
    flags = "#, fuzzy" + (f", {flag}" if flag else "") + "\n"
    original, translated, output = tmp_path / "fr.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(PLURAL.format("un vieux", "des vieux", flags=flags), encoding="utf-8")
    reviewed = PLURAL.format("un fichier", "", flags=f"#, {flag}\n" if flag else "")
    translated.write_text(reviewed, encoding="utf-8")
    document = (tesra.stream.file if route == "streamed" else tesra.parse.file)(str(translated))
    written, messages = _regenerated(document, original, output, route, caplog)
    if flag == "python-format":
        assert written == PLURAL.format("un vieux", "des vieux", flags=flags)
        assert _left(messages, original, left_empty=["one file[1]"])
        return
    assert written == reviewed and not messages
    msgfmt_check(output)
    kept = subprocess.run([_tool("msgattrib"), "--translated", str(output)], check=True, capture_output=True,
                          text=True).stdout
    assert 'msgstr[0] "un fichier"' in kept


def _straight_then_contexts(messages, also_in_context):
    """A catalogue of plain entries, then messages in four contexts each (and
    the catalogue translated), and a translation that names each plain unit
    by its message (found by id as the stream gives it) after the
    context-less units of the message before it (read ahead past): the
    spool then lacks every plain unit."""
    def catalogue(translated):
        return HEADER + "".join(
            f'\nmsgid "Plain {g}"\nmsgstr "{f"Simple {g}" if translated else ""}"\n' for g in range(messages)
        ) + "".join(f'\nmsgctxt "ctx {k}"\nmsgid "Menu {g}"\nmsgstr "{f"Menu {g} traduit" if translated else ""}"\n'
                    for g in range(messages) for k in range(4)) + (
            f'\nmsgctxt "extra"\nmsgid "Plain {messages - 1}"\nmsgstr ""\n' if also_in_context else "")
    units = "".join(
        "".join(f'<trans-unit id="m{g}-{k}"><source>Menu {g}</source><target>Menu {g} traduit</target></trans-unit>'
                for k in range(4))
        + f'<trans-unit id="Plain {g}"><source>Plain {g}</source><target>Simple {g}</target></trans-unit>'
        for g in range(messages))
    xliff = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
             'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="x" datatype="po" '
             f'source-language="en" target-language="fr"><body>{units}</body></file></xliff>\n')
    return catalogue(False), xliff, catalogue(True)


@pytest.mark.parametrize("also_in_context", [False, True])
def test_entries_of_one_message_in_many_contexts_are_filled_from_a_stream_read_once(
        tmp_path, caplog, monkeypatch, also_in_context):
    # A small read-ahead window: the spool's database is written every few
    # units, between the units taken straight from the stream.
    from tesra.exporters.regen import provider, unit_store

    monkeypatch.setattr(unit_store, "WINDOW_BYTES", 4 << 10)
    # Counted for this test's own stream only: a regeneration another test
    # left to finish in its worker thread may read its own stream again.
    read_again, current = [], {}
    again = provider.UnitProvider._read_again
    monkeypatch.setattr(provider.UnitProvider, "_read_again", lambda self, *args: (
        self._document is current.get("document") and read_again.append(1)) or again(self, *args))
    catalogue, xliff, expected = _straight_then_contexts(40, also_in_context)
    original, translation, output = tmp_path / "fr.po", tmp_path / "fr.xlf", tmp_path / "out.po"
    original.write_text(catalogue, encoding="utf-8")
    translation.write_text(xliff, encoding="utf-8")
    written = {}
    for route in ROUTES:
        read_again.clear()
        document = tesra.parse.file(str(translation)) if route == "whole" else tesra.stream.file(str(translation))
        current["document"] = document
        written[route] = _regenerated(document, original, output, route, caplog)
        if route == "streamed" and not also_in_context:
            assert read_again == []  # no unit of a message in contexts was taken straight from it
    assert written["streamed"] == written["whole"] == written["async"]
    if not also_in_context:
        assert written["whole"] == (expected, [])
