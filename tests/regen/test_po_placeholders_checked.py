"""A catalogue entry of a format gettext checks (``c-format``,
``python-format``, ``qt-format``, ``java-format``, ``sh-format`` and every
other language's that ``msgfmt -c`` reads) takes a translation only where
``msgfmt -c`` would take it: a translation that drops or adds a placeholder
leaves its entry as it was, named, and the rest of the catalogue is written.
A plural form is checked as gettext checks it: against ``msgid_plural``,
exactly where the catalogue's rule sends many counts to it, loosely (it may
leave the number out) where it sends one or a few."""

from __future__ import annotations

import os
import random
import re
import shutil
import subprocess

import polib
import pytest

import tesra
from tesra.parse.write import regen
from tests.po.catalogue_check import msgfmt_check
from tests.regen.routes import Told, reader, regenerate

ROUTES = ["whole", "streamed", "async"]


def _regen_po(route, translated, original, output):
    """``original`` regenerated into ``output`` from ``translated`` read by
    ``route``; the warnings told."""
    with Told() as told:
        regenerate("po", reader(translated)(route), original, output, route)
    return told.messages

RULES = {
    "fr": "nplurals=2; plural=(n > 1);",
    "ru": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "ga": "nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;",
    "ja": "nplurals=1; plural=0;",
    "cs": "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;",
}

FILLS, LEAVES = True, False

# (language, flag, msgid, msgid_plural or None, the translation's forms, whether it is written)
CASES = {
    "ru-one-form-holds-the-plural-s-number": (
        "ru", "c-format", "One file in %s", "%d files in %s", ["%d файл в %s", "%d файла в %s", "%d файлов в %s"],
        FILLS),
    "ru-one-form-many-counts-take-drops-it": (
        "ru", "c-format", "One file in %s", "%d files in %s", ["файл в %s", "%d файла в %s", "%d файлов в %s"],
        LEAVES),
    "fr-form-for-one-count-drops-the-number": (
        "fr", "c-format", "One file", "%d files", ["un fichier", "%d fichiers"], FILLS),
    "fr-dropped-number-shifts-the-string": (
        "fr", "c-format", "One file in %s", "%d files in %s", ["un fichier dans %s", "%d fichiers dans %s"], LEAVES),
    "fr-numbered-form-skips-the-first-argument": (
        "fr", "c-format", "One file in %2$s", "%1$d files in %2$s", ["un fichier dans %2$s", "%1$d fichiers dans %2$s"],
        LEAVES),
    "fr-many-counts-form-drops-the-number": (
        "fr", "c-format", "One file", "%d files", ["un fichier", "des fichiers"], LEAVES),
    "ga-form-for-two-drops-the-number": (
        "ga", "c-format", "One file", "%d files", ["comhad", "dhá chomhad", "%d comhad"], FILLS),
    "ja-only-form-drops-the-number": ("ja", "c-format", "One file", "%d files", ["ファイル"], LEAVES),
    "ja-only-form-keeps-it-glued": ("ja", "c-format", "One file", "%d files", ["%d個のファイル"], FILLS),
    "ja-only-form-takes-a-placeholder-of-neither": ("ja", "c-format", "One file", "%d files", ["%s個のファイル"], LEAVES),
    "brace-form-for-one-count-holds-the-plural-s-name": (
        "fr", "python-brace-format", "One file in {folder}", "{n} files in {folder}",
        ["{folder} : {n} fichier", "{folder} : {n} fichiers"], FILLS),
    "python-tuple-form-for-one-count-drops-it": (
        "fr", "python-format", "One file", "%d files", ["un fichier", "%d fichiers"], LEAVES),
    "python-mapping-form-for-one-count-drops-it": (
        "fr", "python-format", "One file", "%(n)d files", ["un fichier", "%(n)d fichiers"], FILLS),
    "python-mapping-form-for-one-count-keeps-another": (
        "cs", "python-format", "%(count)s %(name)s was changed.", "%(count)s %(name)s were changed.",
        ["Položka %(name)s byla změněna.", "%(count)s položky %(name)s byly změněny.",
         "%(count)s položek %(name)s bylo změněno."], FILLS),
    "python-mapping-key-changes-type": ("fr", "python-format", "%(n)s files", None, ["%(n)d fichiers"], LEAVES),
    "brace-form-for-one-count-drops-it": (
        "fr", "python-brace-format", "One file", "{n} files", ["un fichier", "{n} fichiers"], FILLS),
    "brace-many-counts-form-drops-it": (
        "fr", "python-brace-format", "{n} file", "{n} files", ["{n} fichier", "des fichiers"], LEAVES),
    "ru-range-of-few-counts-form-0-drops-it": (
        "ru", "c-format, range: 0..4", "One file", "%d files", ["файл", "%d файла", "%d файлов"], FILLS),
    "singular-adds-a-placeholder": ("fr", "c-format", "Copy %s", None, ["Copier %s vers %s"], LEAVES),
    "singular-reordered-by-number": ("fr", "c-format", "Copy %1$s to %2$d", None, ["Vers %2$d, copier %1$s"], FILLS),
    "singular-changes-a-type": ("fr", "c-format", "%d files", None, ["%s fichiers"], LEAVES),
    "message-no-format-string-is-not-checked": ("fr", "c-format", "Done: 100%", None, ["Fini : tout"], FILLS),
    "qt-drops-an-argument": ("fr", "qt-format", "%1 of %2", None, ["%1 seulement"], LEAVES),
    "qt-reordered": ("fr", "qt-format", "%1 of %2", None, ["%2 : %1"], FILLS),
    "qt-plural-form-for-one-count-drops-n": (
        "fr", "qt-plural-format", "%n file", "%n files", ["un fichier", "%n fichiers"], FILLS),
    "qt-plural-drops-n": ("fr", "qt-plural-format", "%n files", None, ["des fichiers"], LEAVES),
    "javascript-changes-a-type": ("fr", "javascript-format", "%d of %s", None, ["%s de %d"], LEAVES),
    "javascript-form-for-one-count-drops-the-number": (
        "fr", "javascript-format", "One file", "%d files", ["un fichier", "%d fichiers"], FILLS),
    "java-drops-an-argument": ("fr", "java-format", "{0} of {1}", None, ["{1} seulement"], LEAVES),
    "csharp-highest-kept": ("fr", "csharp-format", "{0} of {1}", None, ["{1} : {0}"], FILLS),
    "sh-drops-a-variable": ("fr", "sh-format", "Copy $src to $dst", None, ["Copier vers $dst"], LEAVES),
    "php-adds-an-argument": ("fr", "php-format", "Copy %s", None, ["Copier %s vers %s"], LEAVES),
    "perl-brace-drops-a-name": ("fr", "perl-brace-format", "Copy {file} to {dir}", None, ["Copier {file}"], LEAVES),
    "lua-form-for-one-count-drops-the-number": (
        "ru", "lua-format", "One file", "%d files", ["файл", "%d файла", "%d файлов"], LEAVES),
    "kde-skips-two-numbers": ("fr", "kde-format", "%1, %2 and %3", None, ["%3 seulement"], LEAVES),
    "kde-form-for-one-count-drops-one": (
        "fr", "kde-format", "One file in %2", "%1 files in %2", ["un fichier dans %2", "%1 fichiers dans %2"], FILLS),
    "kde-form-for-one-count-drops-two": (
        "fr", "kde-format", "One file in %2", "%1 files in %2", ["un fichier", "%1 fichiers dans %2"], LEAVES),
    "kde-number-from-zero-is-text": ("fr", "kde-format", "%1 files", None, ["%01 fichiers"], LEAVES),
    "ruby-hash-drops-a-name": ("fr", "ruby-format", "%{n} in %<dir>s", None, ["%{n} fichiers"], LEAVES),
    "ruby-hash-form-for-one-count-drops-it": (
        "fr", "ruby-format", "One file", "%<n>d files", ["un fichier", "%<n>d fichiers"], FILLS),
    "ruby-list-form-for-one-count-drops-it": (
        "fr", "ruby-format", "One file", "%d files", ["un fichier", "%d fichiers"], LEAVES),
    "lisp-reordered": ("fr", "lisp-format", "~a has ~d files", None, ["~d fichiers dans ~a"], LEAVES),
    "lisp-same-arguments": ("fr", "lisp-format", "~a: ~d files~%", None, ["~a : ~d fichiers~%"], FILLS),
    "scheme-form-for-one-count-drops-the-number": (
        "fr", "scheme-format", "One file", "~d files", ["un fichier", "~d fichiers"], LEAVES),
    "kuit-markup-unclosed": ("fr", "kde-kuit-format", "<filename>%1</filename> saved", None,
                             ["<filename>%1 enregistré"], LEAVES),
    "kuit-markup-kept": ("fr", "kde-kuit-format", "<filename>%1</filename> saved", None,
                         ["<filename>%1</filename> enregistré"], FILLS),
    "gcc-form-for-one-count-drops-the-number": (
        "fr", "gcc-internal-format", "One file in %qs", "%d files in %qs", ["un fichier dans %2$qs",
                                                                           "%d fichiers dans %qs"], FILLS),
    "gcc-drops-the-error-s-text": ("fr", "gcc-internal-format", "cannot open %s: %m", None, ["ouverture de %s"],
                                   LEAVES),
    "gfc-location-changes-type": ("fr", "gfc-internal-format", "Error at %L", None, ["Erreur à %s"], LEAVES),
}


def _quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _catalogue(language, flag, msgid, plural, forms, plain):
    """A catalogue of the entry under test and a plain entry after it."""
    header = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
              f'"Language: {language}\\n"\n"Plural-Forms: {RULES[language]}\\n"\n\n')
    entry = f"#, {flag}\nmsgid {_quoted(msgid)}\n"
    if plural is None:
        entry += f"msgstr {_quoted(forms[0])}\n"
    else:
        entry += f"msgid_plural {_quoted(plural)}\n" + "".join(
            f"msgstr[{index}] {_quoted(form)}\n" for index, form in enumerate(forms))
    return header + entry + f'\nmsgid "Plain"\nmsgstr {_quoted(plain)}\n'


@pytest.mark.parametrize("tokens", [False, True], ids=["translated", "through-tokens"])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(("language", "flag", "msgid", "plural", "forms", "fills"), list(CASES.values()),
                         ids=list(CASES))
def test_a_checked_format_s_entry_is_written_only_as_msgfmt_takes_it(
        tmp_path, language, flag, msgid, plural, forms, fills, route, tokens):
    # Through its catalogue of tokens too: a form that leaves a token out
    # (the number of a form for one count) is the translator's, and never
    # has the whole catalogue refused.
    original, translated, output = tmp_path / "original.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_catalogue(language, flag, msgid, plural, [""] * len(forms), ""), encoding="utf-8")
    translated.write_text(_catalogue(language, flag, msgid, plural, forms, "Simple"), encoding="utf-8")
    if tokens:
        tokened = tmp_path / "tokens.po"
        tesra.write.po(tesra.parse.po(str(translated)), str(tokened), resolve_placeholders=False)
        translated = tokened
    messages = _regen_po(route, translated, original, output)
    written = output.read_text(encoding="utf-8")
    msgfmt_check(output)
    if fills:
        assert written == _catalogue(language, flag, msgid, plural, forms, "Simple") and not messages
        return
    # Left as it was, named; the plain entry after it is written.
    assert written == _catalogue(language, flag, msgid, plural, [""] * len(forms), "Simple")
    told = [f"{str(original)!r}: 1 entries were left as they were: their translation drops, adds or "
            "changes a placeholder of the format their flags have gettext check (such as c-format), "
            f"which would have gettext refuse the whole catalogue ({msgid!r})"]
    # Through tokens, a placeholder only the translation holds has a token of
    # its own, which stands for nothing of the source: left for that.
    assert messages == told or tokens and len(messages) == 1 and "holds a code its source lacks" in messages[0]


@pytest.mark.parametrize("route", ROUTES)
def test_a_draft_that_drops_a_placeholder_is_written_fuzzy(tmp_path, route):
    """gettext checks no fuzzy entry: a draft translation makes its entry
    fuzzy, and is written as the translator left it."""
    original, translated, output = tmp_path / "original.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_catalogue("fr", "c-format", "%d files", None, [""], ""), encoding="utf-8")
    draft = _catalogue("fr", "c-format", "%d files", None, ["des fichiers"], "Simple")
    translated.write_text(draft.replace("#, c-format", "#, fuzzy, c-format"), encoding="utf-8")
    assert not _regen_po(route, translated, original, output)
    assert output.read_text(encoding="utf-8") == draft.replace("#, c-format", "#, fuzzy, c-format")
    msgfmt_check(output)


# Pieces of format strings of each checked format, valid and not: a message
# and its forms are drawn from them.
PIECES = {
    "c-format": ["%d", "%s", "%u", "%ld", "%1$d", "%2$s", "%1$s", "%2$d", "%*d", "%%", "%m", "%5.2f", "%c", "%y",
                 "%", " x ", "%Lf", "%hhd", "%3$d", "%<PRId64>", "%@", "%i", "%1$*2$d", "%lc", "%zd"],
    "objc-format": ["%d", "%s", "%@", "%1$@", "%2$@", "%%", " x "],
    "python-format": ["%s", "%d", "%(a)s", "%(b)d", "%(a)d", "%r", "%%", "%*d", "%(a)%", "%", " x ", "%.2f", "%c",
                      "%(a)r", "%(x(y))s"],
    "python-brace-format": ["{a}", "{b}", "{0}", "{1}", "{}", "{{", "}}", "}", "{a.b}", "{a[0]}", "{a:>5}",
                            "{a:{b}}", "{a!r}", "{", " x ", "{a:{}}", "{b:d}"],
}


# The same for the other languages' formats gettext checks.
OTHER_PIECES = {
    "javascript-format": ["%s", "%d", "%x", "%j", "%f", "%c", "%1$s", "%2$d", "%%", "%5.2f", "%-5s", "%i", " x ",
                          "%"],
    "qt-format": ["%1", "%2", "%3", "%L1", "%10", "%%", "%0", "%", " x ", "%1%2"],
    "qt-plural-format": ["%n", "%Ln", "%1", "%%n", " x ", "%"],
    "kde-format": ["%1", "%2", "%3", "%4", "%10", " x ", "%", "%01", "0"],
    "java-format": ["{0}", "{1}", "{2}", "{0,number}", "{1,date}", "{0,number,#}", "'{0}'", "''", " x ", "{",
                    "{0,choice,0#a|1#b}"],
    "java-printf-format": ["%s", "%d", "%b", "%c", "%f", "%n", "%%", "%1$s", "%2$d", "%x", "%-5s", " x ", "%"],
    "csharp-format": ["{0}", "{1}", "{2}", "{0,5}", "{1:N2}", "{{", "}}", " x ", "{"],
    "php-format": ["%s", "%d", "%u", "%f", "%e", "%c", "%b", "%1$s", "%2$d", "%%", "%'x5d", "%-5s", " x ", "%"],
    "perl-format": ["%s", "%d", "%i", "%u", "%f", "%1$s", "%2$d", "%*d", "%vd", "%%", "%ld", " x ", "%"],
    "perl-brace-format": ["{a}", "{b}", "{a_1}", "{0}", "{a.b}", "{", "}", " x "],
    "sh-format": ["$a", "$b", "${a}", "${b}", "$1", "$$", "${", "$", " x "],
    "lua-format": ["%s", "%d", "%i", "%f", "%g", "%q", "%c", "%%", "%05d", "%.3s", " x ", "%"],
    "boost-format": ["%s", "%d", "%f", "%1$s", "%2$d", "%%", "%5s", "%x", " x ", "%", "%1%", "%2%", "%|1$|",
                     "%|2$+5d|", "%|s|", "%|1$s", "%|1%|", "%01%", "%t", "%n", "%*d", "%1$*2$d", "%1$c"],
    "elisp-format": ["%s", "%S", "%d", "%x", "%c", "%f", "%1$s", "%2$d", "%*d", "%%", " x ", "%"],
    "librep-format": ["%s", "%S", "%d", "%x", "%c", "%1$s", "%2$d", "%%", " x ", "%"],
    "smalltalk-format": ["%1", "%2", "%3", "%%", "%10", " x ", "%"],
    "tcl-format": ["%s", "%d", "%i", "%u", "%x", "%f", "%c", "%1$s", "%2$d", "%*d", "%%", "%ld", " x ", "%"],
    "awk-format": ["%s", "%d", "%i", "%u", "%x", "%f", "%e", "%c", "%1$s", "%2$d", "%*d", "%%", " x ", "%"],
    "ycp-format": ["%1", "%2", "%3", "%%", "%10", " x ", "%"],
    "object-pascal-format": ["%s", "%d", "%u", "%x", "%f", "%0:s", "%1:d", "%*d", "%-5s", "%%", "%S", "%n", " x ", "%"],
    "ruby-format": ["%s", "%d", "%f", "%x", "%c", "%p", "%1$s", "%2$d", "%3$f", "%<a>s", "%<a>d", "%<b>f", "%{a}",
                    "%{b}", "%*d", "%-5s", "%.2f", "%5.1$s", "%%", " x ", "%"],
    "lisp-format": ["~a", "~s", "~d", "~x", "~f", "~c", "~%", "~~", "~*", "~5d", "~:d", "~@p", "~:p", "~v,'0d",
                    "~[", "~;", "~]", "~{~a~}", "~(", "~)", "~?", "~,,'.:d", "~'", "~y", "~5c", " x ", "~"],
    "scheme-format": ["~a", "~s", "~d", "~x", "~f", "~c", "~%", "~~", "~*", "~5d", "~@p", "~:p", "~y", "~i",
                      "~k", "~!", "~<", "~[", "~;", "~]", "~{~a~}", "~3c", "~'", " x ", "~"],
    "kde-kuit-format": ["%1", "%2", "%3", "<b>", "</b>", "<filename>%1</filename>", "<b>%2</b>", "&amp;", "&",
                        "<", "<br/>", "<a href='x'>", "</a>", "<!-- c -->", " x ", "%10"],
    "gcc-internal-format": ["%d", "%i", "%s", "%qs", "%u", "%lu", "%ld", "%wd", "%c", "%D", "%qE", "%T", "%H",
                            "%m", "%<", "%>", "%.*s", "%1$s", "%2$d", "%3$D", "%%", " x ", "%", "%lld", "%+#D"],
    "gfc-internal-format": ["%d", "%i", "%s", "%u", "%ld", "%lu", "%c", "%L", "%C", "%1$s", "%2$d", "%%", " x ",
                            "%"],
}


def _drawn_catalogue(rng, language, count, pieces_of=PIECES):
    """A catalogue of ``count`` entries of drawn flags, messages and forms;
    and each entry's msgid."""
    forms_count = int(RULES[language].split(";")[0].split("=")[1])
    entries, msgids = [], []
    for n in range(count):
        flag = rng.choice(list(pieces_of))
        pieces = pieces_of[flag]

        def drawn():
            return "".join(rng.choice(pieces) for _ in range(rng.randint(0, 3)))
        msgid = f"m{n} {drawn()}"
        if rng.random() < 0.3:
            # The counts a message is used for: a form few of them take is checked loosely.
            flag += f", range: {rng.randint(0, 3)}..{rng.randint(3, 30)}"
        if rng.random() < 0.5:
            plural = f"p{n} {drawn()}"
            forms = [f"t{n} {drawn()}" for _ in range(forms_count)]
        else:
            plural, forms = None, [f"t{n} {drawn()}"]
        entries.append((flag, msgid, plural, forms))
        msgids.append(msgid)
    return entries, msgids


def _entries_text(language, entries, translated):
    header = ('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
              f'"Language: {language}\\n"\n"Plural-Forms: {RULES[language]}\\n"\n')
    blocks = [header]
    for flag, msgid, plural, forms in entries:
        forms = forms if translated else [""] * len(forms)
        block = f"#, {flag}\nmsgid {_quoted(msgid)}\n"
        if plural is None:
            block += f"msgstr {_quoted(forms[0])}\n"
        else:
            block += f"msgid_plural {_quoted(plural)}\n" + "".join(
                f"msgstr[{index}] {_quoted(form)}\n" for index, form in enumerate(forms))
        blocks.append(block)
    return "\n".join(blocks)


def _refused_by_msgfmt(path, text):
    """The first line of each entry of ``text`` that ``msgfmt -c`` refuses."""
    result = subprocess.run([shutil.which("msgfmt"), "-c", "-o", os.devnull, str(path)], capture_output=True,
                            text=True)
    lines = {int(number) for number in re.findall(rf"{re.escape(path.name)}:(\d+): (?!warning)", result.stderr)}
    starts = [index + 1 for index, line in enumerate(text.split("\n")) if line.startswith("#, ")]
    return {max(start for start in starts if start <= line) for line in lines}, starts


@pytest.mark.skipif(shutil.which("msgfmt") is None, reason="gettext's tools are not installed")
@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize("language", ["fr", "ru", "ga", "ja"])
def test_regen_po_writes_exactly_the_drawn_entries_msgfmt_takes(tmp_path, language, route):
    """Drawn messages and translations of every checked format: each entry
    ``msgfmt -c`` takes in the translated catalogue is written, each it
    refuses is left, and the output passes."""
    rng = random.Random(f"{language}-formats")
    entries, msgids = _drawn_catalogue(rng, language, 300)
    original, translated, output = tmp_path / "original.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_entries_text(language, entries, False), encoding="utf-8")
    text = _entries_text(language, entries, True)
    translated.write_text(text, encoding="utf-8")
    refused_starts, starts = _refused_by_msgfmt(translated, text)
    refused = {msgid for msgid, start in zip(msgids, starts, strict=True) if start in refused_starts}
    assert 0 < len(refused) < len(msgids)
    _regen_po(route, translated, original, output)
    msgfmt_check(output)
    written = {entry.msgid for entry in polib.pofile(str(output)) if entry.translated()}
    assert written == set(msgids) - refused


@pytest.mark.skipif(shutil.which("msgfmt") is None, reason="gettext's tools are not installed")
@pytest.mark.parametrize("route", ["whole", "streamed"])
@pytest.mark.parametrize("language", ["fr", "ru"])
@pytest.mark.parametrize("flag", list(OTHER_PIECES))
def test_each_other_format_s_drawn_entries_are_written_as_msgfmt_takes_them(tmp_path, flag, language, route):
    """Each other language's format, read as gettext reads it: drawn
    messages and translations, the entries ``msgfmt -c`` refuses left, the
    rest written."""
    rng = random.Random(f"{flag}-{language}")
    entries, msgids = _drawn_catalogue(rng, language, 200, {flag: OTHER_PIECES[flag]})
    original, translated, output = tmp_path / "original.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_entries_text(language, entries, False), encoding="utf-8")
    text = _entries_text(language, entries, True)
    translated.write_text(text, encoding="utf-8")
    refused_starts, starts = _refused_by_msgfmt(translated, text)
    refused = {msgid for msgid, start in zip(msgids, starts, strict=True) if start in refused_starts}
    assert 0 < len(refused) < len(msgids)
    _regen_po(route, translated, original, output)
    msgfmt_check(output)
    written = {entry.msgid for entry in polib.pofile(str(output)) if entry.translated()}
    assert sorted(written ^ (set(msgids) - refused)) == []


# Boost's format as gettext reads it: (msgid, msgid_plural or None, the
# translation's forms, whether it is written).
BOOST_CASES = {
    "numbered-reordered": ("%1% of %2%", None, ["%2% de %1%"], FILLS),
    "numbered-added": ("%1% of %2%", None, ["%1% de %2% %3%"], LEAVES),
    "numbered-dropped": ("%1% of %2%", None, ["%2% seulement"], LEAVES),
    "numbered-alone-dropped": ("%1% files", None, ["des fichiers"], LEAVES),
    "numbered-is-of-any-type": ("%1% files", None, ["%1$d fichiers"], LEAVES),
    "numbered-as-printf": ("%1% files", None, ["%1$s fichiers"], FILLS),
    "bars-without-conversion": ("%1% files", None, ["%|1$| fichiers"], FILLS),
    "bars-with-conversion": ("%1$s files", None, ["%|1$s| fichiers"], FILLS),
    "bars-with-flags-and-width": ("%1$s: %2$d", None, ["%|2$+5d| : %|1$s|"], FILLS),
    "bars-unclosed": ("%1$s files", None, ["%|1$s fichiers|"], LEAVES),
    "bars-around-a-numbered-percent": ("%1% files", None, ["%|1%| fichiers"], LEAVES),
    "number-from-zero": ("%1% files", None, ["%01% fichiers"], LEAVES),
    "percent-signs": ("%1% is 100%%", None, ["100 %% : %1%"], FILLS),
    "numbered-and-unnumbered": ("%1% of %2%", None, ["%1% de %s"], LEAVES),
    "unnumbered-reordered-by-number": ("%s of %d", None, ["%2$d : %1$s"], FILLS),
    "unnumbered-dropped": ("%s of %d", None, ["%s seulement"], LEAVES),
    "directives-of-no-argument": ("%d files%n", None, ["%t%d fichiers%Tx"], FILLS),
    "typed-use-gives-the-type": ("%1$d (%1$s) files", None, ["%1$d fichiers"], FILLS),
    "uses-of-two-types": ("%1$d files", None, ["%1$d fichiers (%1$c)"], LEAVES),
    "width-from-an-argument": ("%d %s", None, ["%*s"], FILLS),
    "message-no-format-string": ("%1% of %s", None, ["rien"], FILLS),
    "form-for-one-count-drops-the-number": (
        "One file in %2%", "%1% files in %2%", ["un fichier dans %2%", "%1% fichiers dans %2%"], FILLS),
    "many-counts-form-drops-the-number": (
        "One file in %2%", "%1% files in %2%", ["un fichier dans %2%", "des fichiers dans %2%"], LEAVES),
}


@pytest.mark.skipif(shutil.which("msgfmt") is None, reason="gettext's tools are not installed")
@pytest.mark.parametrize("tokens", [False, True], ids=["translated", "through-tokens"])
@pytest.mark.parametrize("route", ROUTES)
def test_boost_format_entries_are_written_exactly_as_msgfmt_takes_them(tmp_path, route, tokens):
    """Every case in one catalogue: ``msgfmt -c`` refuses exactly the
    translations the table leaves, and regen.po writes the rest, in a
    catalogue ``msgfmt -c`` takes; through the catalogue of tokens too."""
    names = list(BOOST_CASES)
    # A msgid of each case's own, so that the catalogue holds each once.
    entries = [("boost-format", f"{name}: {msgid}", plural, forms)
               for name, (msgid, plural, forms, _) in BOOST_CASES.items()]
    original, translated, output = tmp_path / "original.po", tmp_path / "translated.po", tmp_path / "out.po"
    original.write_text(_entries_text("fr", entries, False), encoding="utf-8")
    text = _entries_text("fr", entries, True)
    translated.write_text(text, encoding="utf-8")
    refused_starts, starts = _refused_by_msgfmt(translated, text)
    left = {name for name, (*_, fills) in BOOST_CASES.items() if not fills}
    assert {name for name, start in zip(names, starts, strict=True) if start in refused_starts} == left
    if tokens:
        tokened = tmp_path / "tokens.po"
        tesra.write.po(tesra.parse.po(str(translated)), str(tokened), resolve_placeholders=False)
        translated = tokened
    told = " ".join(_regen_po(route, translated, original, output))
    msgfmt_check(output)
    written = {entry.msgid.split(":")[0] for entry in polib.pofile(str(output)) if entry.translated()}
    assert written == set(names) - left
    # Through tokens, a placeholder only the translation holds is told apart.
    assert tokens or f"{len(left)} entries were left as they were" in told


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("name", ["ja-only-form-keeps-it-glued", "ru-one-form-holds-the-plural-s-number",
                                  "python-mapping-form-for-one-count-keeps-another"])
def test_a_catalogue_of_tokens_keeps_each_plural_s_message(tmp_path, name, streamed):
    # A language of one form has no second form to bring the plural message:
    # the first one's is written, never the singular's in its place.
    language, flag, msgid, plural, forms, _ = CASES[name]
    translated, tokened = tmp_path / "translated.po", tmp_path / "tokens.po"
    translated.write_text(_catalogue(language, flag, msgid, plural, forms, "Simple"), encoding="utf-8")
    tesra.write.po((tesra.stream.file if streamed else tesra.parse.po)(str(translated)), str(tokened),
                   resolve_placeholders=False)
    [entry] = [entry for entry in polib.pofile(str(tokened)) if entry.msgid == msgid]
    assert entry.msgid_plural == plural


@pytest.mark.parametrize("language", ["fr", "ru", "ga", "ja"])
def test_regen_po_through_its_catalogue_of_tokens_writes_no_entry_otherwise_than_directly(tmp_path, language):
    """Drawn entries of every checked format, through the translated
    catalogue's own catalogue of tokens: each entry written is written as
    the translated catalogue gives it directly (a placeholder of any form
    spelt back as it stands, the plural message's own in a first form
    among them), never a literal token, and the output passes."""
    rng = random.Random(f"{language}-tokens")
    entries, msgids = _drawn_catalogue(rng, language, 300)
    original, translated = tmp_path / "original.po", tmp_path / "translated.po"
    original.write_text(_entries_text(language, entries, False), encoding="utf-8")
    translated.write_text(_entries_text(language, entries, True), encoding="utf-8")
    tokened = tmp_path / "tokens.po"
    tesra.write.po(tesra.parse.po(str(translated)), str(tokened), resolve_placeholders=False)
    outputs = {}
    for name, source in (("direct", translated), ("tokens", tokened)):
        outputs[name] = tmp_path / f"{name}.po"
        regen.po(tesra.parse.file(str(source)), str(original), str(outputs[name]))
        msgfmt_check(outputs[name])
    assert "TESRA" not in outputs["tokens"].read_text(encoding="utf-8")
    direct = {entry.msgid: entry for entry in polib.pofile(str(outputs["direct"])) if entry.translated()}
    through = {entry.msgid: entry for entry in polib.pofile(str(outputs["tokens"])) if entry.translated()}
    assert through and set(through) <= set(direct)
    for msgid, entry in through.items():
        assert (entry.msgstr, entry.msgstr_plural) == (direct[msgid].msgstr, direct[msgid].msgstr_plural)


# A translation using one placeholder of its source twice: (flag, msgid,
# msgstr, the msgstr as the catalogue of tokens writes it).
USED_TWICE = {
    "python-mapping-key": ("python-format", "%(field_name)s must be unique for %(lookup)s.",
                           "%(lookup)s の %(field_name)s は %(field_name)s で一意です。",
                           "{TESRA_P2} の {TESRA_P1} は {TESRA_P1} で一意です。"),
    "c-numbered": ("c-format", "Copy %1$s to %2$s", "%1$s を %2$s に (%1$s)", "{TESRA_P1} を {TESRA_P2} に ({TESRA_P1})"),
    "brace-name": ("python-brace-format", "Hello {name}", "{name} さん、{name}", "{TESRA_P1} さん、{TESRA_P1}"),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("written_from", ["parsed", "streamed"])
@pytest.mark.parametrize("name", list(USED_TWICE))
def test_a_placeholder_used_twice_keeps_one_token_through_a_catalogue_of_tokens(
        tmp_path, name, written_from, route):
    """One placeholder, one token, however often the translation uses it:
    the catalogue of tokens gives its second use the token of the first,
    and the catalogue regenerated from it holds the translation as
    written."""
    flag, msgid, msgstr, with_tokens = USED_TWICE[name]
    original, translated, tokened, output = (tmp_path / name for name in
                                             ("original.po", "translated.po", "tokens.po", "out.po"))
    original.write_text(_catalogue("ja", flag, msgid, None, [""], ""), encoding="utf-8")
    translated.write_text(_catalogue("ja", flag, msgid, None, [msgstr], "Simple"), encoding="utf-8")
    read = tesra.stream.file if written_from == "streamed" else tesra.parse.po
    tesra.write.po(read(str(translated)), str(tokened), resolve_placeholders=False)
    assert polib.pofile(str(tokened)).find(msgid).msgstr == with_tokens
    assert not _regen_po(route, tokened, original, output)
    assert output.read_text(encoding="utf-8") == _catalogue("ja", flag, msgid, None, [msgstr], "Simple")
    msgfmt_check(output)


@pytest.mark.parametrize("route", ROUTES)
def test_a_placeholder_of_the_next_argument_used_again_is_another_argument(tmp_path, route):
    # ``%s`` takes the next argument each time it is used: a second one is a
    # placeholder of its own, which its source lacks.
    original, translated, tokened, output = (tmp_path / name for name in
                                             ("original.po", "translated.po", "tokens.po", "out.po"))
    original.write_text(_catalogue("ja", "c-format", "Copy %s", None, [""], ""), encoding="utf-8")
    translated.write_text(_catalogue("ja", "c-format", "Copy %s", None, ["%s を %s に"], "Simple"), encoding="utf-8")
    tesra.write.po(tesra.parse.po(str(translated)), str(tokened), resolve_placeholders=False)
    assert polib.pofile(str(tokened)).find("Copy %s").msgstr == "{TESRA_P1} を {TESRA_P2} に"
    told = _regen_po(route, tokened, original, output)
    assert output.read_text(encoding="utf-8") == _catalogue("ja", "c-format", "Copy %s", None, [""], "Simple")
    assert len(told) == 1
