"""Both PO readers (the host's entry stream and the native engine) read the
same catalogues to the same units, and refuse the same faults with the same
file and line. Where the gettext compiler refuses a catalogue, so do they."""

from __future__ import annotations

import re

import pytest

from tesra import _tesra_native as native
from tesra import parse, stream
from tesra.data.structure import BaseStructure, Data
from tesra.parsers.po import PoExtractor

from .catalogue_check import msgfmt_check
from .test_po_native import CATALOGUE


def host_units(path):
    items = PoExtractor(str(path)).extract(runtime_placeholders=False, inline_placeholders=False)
    return [(uid, d.source, d.target) for uid, d in items]


def native_units(path):
    reader = native.PoReader(str(path))
    units = []
    while batch := reader.read_batch(64):
        units.extend((uid, d.source, d.target) for uid, d in batch)
    return units


READERS = pytest.mark.parametrize("read", [host_units, native_units], ids=["host", "native"])


def regenerated(path):
    document = BaseStructure(source_locale="en", target_locale="de", data={"a": Data(source="a", target="x")})
    parse.write.regen.po(document, str(path), str(path.with_name("out.po")))


# Regeneration reads the original as the readers do, and refuses it alike.
REFUSERS = pytest.mark.parametrize(
    "read", [host_units, native_units, regenerated], ids=["host", "native", "regeneration"]
)


def write(tmp_path, content):
    path = tmp_path / "in.po"
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return path


# Every keyword alone on its line (msgfmt -c takes it), an obsolete one too.
KEYWORDS_ALONE = (
    'msgid ""\nmsgstr\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
    'msgctxt\n"c"\nmsgid\n"a"\nmsgid_plural \n\n"as"\nmsgstr[0]\n"b" "1"\n"2"\nmsgstr[1]\n"bs"\n\n'
    'msgid "x"\nmsgstr\n"y"\n\n#~ msgid "o"\n#~ msgstr\n#~ "p"\n'
)


@READERS
@pytest.mark.parametrize(
    ("content", "expected"),
    [
        # White space after a closing quote, as hand-edited files have it.
        ('msgid "a" \nmsgstr "x"\t\n', [("a", "a", "x")]),
        # A lone CR ends a line, in a file of them or mixed with LF and CR LF.
        ('msgid "a"\rmsgstr "x"\r\rmsgid "b"\rmsgstr "y"\r', [("a", "a", "x"), ("b", "b", "y")]),
        ('msgid "a"\r\nmsgstr "x"\r\n\rmsgid "b"\nmsgstr "y"', [("a", "a", "x"), ("b", "b", "y")]),
        # Messages without a blank line between them stay apart.
        ('msgid "a"\nmsgstr "x"\n# note\nmsgid "b"\nmsgstr "y"\n', [("a", "a", "x"), ("b", "b", "y")]),
        # Blank lines inside a message are space; the context is kept.
        ('msgctxt "c"\n\nmsgid "a"\n\nmsgstr "x"\n', [("po-0", "a", "x")]),
        # Numeric escapes are the bytes of UTF-8 text; literals on one line join.
        ('msgid "caf\\303\\251" "!"\nmsgstr "\\xc3\\xa9"\n', [("café!", "café!", "é")]),
        # An empty msgid with a context is a message, not the header.
        ('msgctxt "k"\nmsgid ""\nmsgstr "e"\n\nmsgid ""\nmsgstr ""\n', [("po-0", "", "e")]),
        # A lone CR inside a string is text (as Windows editors leave it),
        # whatever the file's line ends; outside one it still ends a line.
        ('msgid "a\rb"\nmsgstr "x\ry"\n', [("a\rb", "a\rb", "x\ry")]),
        ('msgid ""\n"a\r" "b\\"\r"\r\nmsgstr "\rx\r"\r\n\r\nmsgid "c"\r\nmsgstr "d"\r\n',
         [("a\rb\"\r", "a\rb\"\r", "\rx\r"), ("c", "c", "d")]),
        ('# say "hi\rmsgid "a\rb"\rmsgstr "x"\r\r#~ msgid "o\rld"\r#~ msgstr "y"\rmsgid "c"\rmsgstr "d\r"\r',
         [("a\rb", "a\rb", "x"), ("c", "c", "d\r")]),
        # A keyword alone on its line: its string starts on the next one,
        # after blank lines if any, as compilers read it.
        (KEYWORDS_ALONE, [("po-0", "a", "b12"), ("po-0[1]", "as", "bs"), ("x", "x", "y")]),
    ],
    ids=["trailing-blanks", "cr-only", "mixed-line-ends", "no-blank-line", "blank-inside", "byte-escapes",
         "empty-msgid-with-context", "cr-in-strings", "cr-in-strings-cr-lf-file", "cr-in-strings-cr-only-file",
         "keywords-alone"],
)
def test_accepted(tmp_path, read, content, expected):
    assert read(write(tmp_path, content)) == expected


@REFUSERS
@pytest.mark.parametrize(
    ("content", "line", "message"),
    [
        ('msgid "a"b"\nmsgstr ""\n', 1, "invalid PO string literal"),
        ('msgid "a\\q"\nmsgstr ""\n', 1, "invalid PO escape"),
        ('msgid "\\u00e9"\nmsgstr ""\n', 1, "invalid PO escape"),
        ('msgid "a"\nmsgstr "\\777"\n', 2, "PO escape is not one byte"),
        ('msgid "\\351"\nmsgstr ""\n', 1, "PO escapes do not form valid UTF-8"),
        ('msgid "a"\nmsgid "b"\nmsgstr "x"\n', 1, "PO message has no msgstr"),
        ('msgid "a"\nmsgstr "x"\nmsgstr "y"\n', 3, "PO msgstr repeated in one message"),
        ('msgctxt "a"\nmsgctxt "b"\nmsgid "a"\nmsgstr ""\n', 2, "PO msgctxt repeated in one message"),
        ('msgid "a"\nmsgctxt "b"\nmsgstr ""\n', 2, "PO msgctxt after msgid"),
        ('msgid "a"\nmsgstr[0] "x"\n', 2, r"PO msgstr\[0\] without msgid_plural"),
        ('msgid "a"\nmsgid_plural "b"\nmsgstr "x"\n', 3, "PO msgstr without an index after msgid_plural"),
        ('msgid "a"\nmsgid_plural "b"\nmsgstr[0] "x"\nmsgstr[0] "y"\n', 4, r"PO msgstr\[0\] repeated"),
        ('msgid "a"\nmsgid_plural "b"\nmsgstr[1] "x"\n', 3, r"PO msgstr\[1\] out of order; msgstr\[0\] expected"),
        ('msgstr "x"\n', 1, "PO msgstr before msgid"),
        # Cut files: a message without its msgstr, a context without a message.
        ('msgid "a"\nmsgstr ""\n\n# c\nmsgid "b"\n', 5, "PO message has no msgstr"),
        ('msgid "a"\nmsgstr ""\n\nmsgctxt "c"\n\n', 4, "PO msgctxt has no msgid"),
        ('msgid "a"\nmsgstr ""\n\nmsgid "b', 4, "invalid PO string literal"),
        ('"x"\n', 1, "PO continuation appears before a field"),
        ('msgid "a"\nbogus\n', 2, "unsupported PO syntax"),
        (b'msgid "a"\nmsgstr "\xff"\n', 2, "PO input is not valid UTF-8"),
        # A CR inside a string starts no line; one outside does.
        ('msgid "a\rb"\rmsgstr "x\ry"\rbogus\r', 3, "unsupported PO syntax"),
        # A keyword alone on its line needs its string before anything else.
        ('msgid "a"\nmsgstr\nmsgid "b"\nmsgstr ""\n', 2, "PO msgstr has no string"),
        ('msgid "a"\nmsgid_plural "b"\nmsgstr[0]\n# c\n"x"\n', 3, r"PO msgstr\[0\] has no string"),
        ('msgid "a"\nmsgstr ""\n\nmsgid\n\n', 4, "PO msgid has no string"),
    ],
)
def test_refused_with_file_and_line(tmp_path, read, content, line, message):
    with pytest.raises(ValueError, match=rf"in\.po:{line}: (?i:{message})"):
        read(write(tmp_path, content))


_CONVERT = "; catalogues are read as UTF-8: convert it with msgconv --to-code=UTF-8)"


# A catalogue written in the charset its header declares is refused naming
# that charset and the way to convert it, wherever the bytes fail: past the
# header, or in the header before its Content-Type line.
@REFUSERS
@pytest.mark.parametrize(
    ("content", "note"),
    [
        (b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=windows-1252\\n"\n\nmsgid "a"\nmsgstr "D\xe9j\xe0"\n',
         " (the header declares charset windows-1252" + _CONVERT),
        (b'msgid ""\nmsgstr ""\n"Last-Translator: J\xe9r\xf4me\\n"\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n',
         " (the header declares charset ISO-8859-1" + _CONVERT),
        # Declared UTF-8, or a template's placeholder: the bytes are just broken.
        (b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "a"\nmsgstr "\xff"\n', ""),
        (b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=CHARSET\\n"\n\nmsgid "a"\nmsgstr "\xff"\n', ""),
    ],
    ids=["entry", "header", "utf-8", "placeholder"],
)
def test_a_catalogue_in_another_charset_is_refused_naming_it(tmp_path, read, content, note):
    with pytest.raises(ValueError) as info:
        read(write(tmp_path, content))
    message = str(info.value)
    assert "in.po" in message and ("not valid UTF-8" in message or "not UTF-8 text" in message)
    assert message.endswith(note) and message.count("msgconv") == (1 if note else 0)


_MESSAGE = 'msgid "a"\nmsgstr "x"\n'


@REFUSERS
@pytest.mark.parametrize(
    ("content", "line", "message"),
    [
        # Comment lines count as lines of their entry: 65,537 with its message.
        ("# c\n" * 65535 + _MESSAGE, 65537, "PO entry exceeds the 65536-line limit"),
        ("#. c\n" * 65535 + _MESSAGE, 65537, "PO entry exceeds the 65536-line limit"),
        ("#, " + ",".join(f"f{i}" for i in range(65537)) + "\n" + _MESSAGE, 1, "PO entry exceeds the 65536-flag limit"),
        ("#: " + " ".join(f"f:{i}" for i in range(65537)) + "\n" + _MESSAGE, 1,
         "PO entry exceeds the 65536-reference limit"),
    ],
    ids=["translator-comments", "extracted-comments", "flags", "references"],
)
def test_an_entry_past_its_limits_is_refused_alike(tmp_path, read, content, line, message):
    with pytest.raises(ValueError, match=rf"^{re.escape(str(tmp_path))}/in\.po:{line}: {message}$"):
        read(write(tmp_path, content))


@READERS
def test_an_entry_of_as_many_lines_as_allowed_is_read(tmp_path, read):
    content = "# c\n" * 65533 + "#, " + ",".join(f"f{i}" for i in range(65536)) + "\n" + _MESSAGE
    assert read(write(tmp_path, content)) == [("a", "a", "x")]


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r"], ids=["lf", "cr-lf", "cr"])
def test_cr_in_string_at_every_read_boundary(tmp_path, ending):
    """CRs inside a string, and the line ends near them, read alike wherever
    the readers' 64 KiB reads cut them."""
    before_cr = len('msgid "') + len('"' + ending) + len('msgstr "x')
    for shift in range(-14, 4):
        filler = "f" * (65536 - before_cr + shift)
        path = write(tmp_path, f'msgid "{filler}"{ending}msgstr "x\r\ry"{ending}{ending}'
                               f'msgid "a\r"{ending}msgstr "b"{ending}')
        expected = [(filler, filler, "x\r\ry"), ("a\r", "a\r", "b")]
        assert host_units(path) == native_units(path) == expected, shift


def test_every_cut_reads_alike_or_fails(tmp_path):
    """A catalogue cut at any byte reads the same on both readers: the same
    fault, or the units of the messages it still holds whole (the last one
    may lose the end of its translation, which no reader can tell)."""
    full = CATALOGUE.encode("utf-8")
    path = tmp_path / "in.po"
    path.write_bytes(full)
    whole = host_units(path)
    for cut in range(len(full)):
        path.write_bytes(full[:cut])
        outcomes = []
        for read in (host_units, native_units):
            try:
                outcomes.append(read(path))
            except ValueError as error:
                assert str(error).startswith(f"{path}:"), error
                outcomes.append(re.sub(r"^[^:]*:\d+: ", "", str(error)).lower())
        host, engine = outcomes
        if isinstance(host, list) and isinstance(engine, list):
            assert host == engine, cut
            if host:
                assert host[:-1] == whole[: len(host) - 1], cut
                assert host[-1][:2] == whole[len(host) - 1][:2], cut
        else:
            assert isinstance(host, str) and isinstance(engine, str), (cut, host, engine)


@pytest.mark.parametrize(
    "route",
    [
        lambda path: parse.po(path, progress=False),
        lambda path: parse.file(path),
        lambda path: list(stream.po(path).items),
        lambda path: parse.po_targets(path, {"fr": path}, progress=False),
        lambda path: list(PoExtractor(path).extract()),
    ],
    ids=["parse.po", "parse.file", "stream.po", "parse.po_targets", "PoExtractor"],
)
def test_public_routes_name_the_file_and_line(tmp_path, route):
    path = write(tmp_path, b'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "caf\xe9"\nmsgstr "x"\n')
    with pytest.raises(ValueError, match=r"in\.po:5: PO input is not valid UTF-8: invalid utf-8 sequence of 1 bytes"):
        route(str(path))


def plural_categories(read_items):
    return [(uid, d.plural.category if d.plural else None) for uid, d in read_items]


@pytest.mark.parametrize(
    "read",
    [
        lambda path: plural_categories(PoExtractor(str(path)).extract()),
        lambda path: plural_categories(parse.file(str(path)).data.items()),
    ],
    ids=["host", "native"],
)
@pytest.mark.parametrize(
    "field",
    ["Language: de\x1e", "Language: \x1cde\x1d", "Language\x1e: de"],
)
def test_a_header_field_reads_the_same_once_written(tmp_path, read, field):
    """A writer puts the line breaks U+001C..U+001E on one line as spaces;
    at a field's ends they are read as the white space they become, so the
    language that places plural forms holds across a write."""
    path = write(tmp_path, f'msgid ""\nmsgstr ""\n"{field}\\n"\n\nmsgid "one"\nmsgid_plural "many"\n'
                           'msgstr[0] "a"\nmsgstr[1] "b"\n')
    first = read(path)
    assert first[0][1] is not None
    out = tmp_path / "out.po"
    parse.write.po(parse.file(str(path)), str(out))
    assert read(out) == first


RUSSIAN_RULE = "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"


@pytest.mark.parametrize(
    "read",
    [
        lambda path: PoExtractor(str(path)),
        lambda path: parse.file(str(path)),
        lambda path: stream.po(str(path)),
    ],
    ids=["host", "whole", "streamed"],
)
def test_a_header_field_given_twice_counts_with_its_first_value(tmp_path, read):
    """The catalogue checker and the C runtime take the first of a field
    given twice; so do the readers, and a catalogue written from what they
    read says it, a Plural-Forms' count and rule from the same line."""
    path = write(tmp_path, 'msgid ""\nmsgstr ""\n"Language: ru\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
                           f'"Plural-Forms: {RUSSIAN_RULE}\\n"\n"Language: uk\\n"\n'
                           '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
                           'msgid "a"\nmsgstr "b"\n\n'
                           'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "f0"\nmsgstr[1] "f1"\nmsgstr[2] "f2"\n')
    document = read(path)
    if isinstance(document, PoExtractor):
        assert [uid for uid, _ in document.extract()] == ["a", "%d file", "%d file[1]", "%d file[2]"]
        assert document._plural_forms == RUSSIAN_RULE
    assert document.target_locale == "ru"
    if not isinstance(document, PoExtractor):
        out = tmp_path / "out.po"
        parse.write.po(document, str(out))
        written = out.read_text(encoding="utf-8")
        assert f'"Plural-Forms: {RUSSIAN_RULE}\\n"' in written and "(n != 1)" not in written
        assert '"Language: ru\\n"' in written and "Language: uk" not in written
        assert 'msgstr[2] "f2"' in written
        msgfmt_check(out)
