"""The host's PO entry stream: entry grammar, string literals, header fields, limits."""

from __future__ import annotations

import pytest

from tesra.parsers.po import stream
from tesra.parsers.po.stream import PoEntryRecord, decode_po_string, iter_po_entries, metadata_from_header


def entries(tmp_path, content: str | bytes) -> list[PoEntryRecord]:
    path = tmp_path / "in.po"
    if isinstance(content, str):
        content = content.encode("utf-8")
    path.write_bytes(content)
    return list(iter_po_entries(path))


def fails(tmp_path, content, message):
    with pytest.raises(ValueError, match=message):
        entries(tmp_path, content)


@pytest.mark.parametrize(
    "content",
    ["", "\n\n  \t\n", "# only a comment\n#. and another\n\n#, fuzzy\n"],
)
def test_no_entries(tmp_path, content):
    assert entries(tmp_path, content) == []


def test_full_entry(tmp_path):
    [header, entry] = entries(
        tmp_path,
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"X-Generator: hand\\n"\n\n'
        "# translator one\n#\n#. extracted\n#: lib/a.txt:12 b.txt x:y:\n#, fuzzy,, c-format ,\n"
        '#| msgid "old"\nmsgctxt "ctx"\nmsgid "a"\n"b"\nmsgid_plural "as"\n'
        'msgstr[00] "x"\n"y"\nmsgstr[1] "z"\n# after msgstr\n',
    )
    assert header.msgid == "" and header.msgstr == "Language: de\nX-Generator: hand\n"
    assert entry == PoEntryRecord(
        msgctxt="ctx",
        msgid="ab",
        msgid_plural="as",
        msgstr_plural={0: "xy", 1: "z"},
        flags=["fuzzy", "c-format"],
        comment="extracted",
        tcomment="translator one\n\nafter msgstr",
        comment_lines=["extracted"],
        tcomment_lines=["translator one", "", "after msgstr"],
        occurrences=[("lib/a.txt", "12"), ("b.txt", ""), ("x:y", "")],
        previous=['msgid "old"'],
    )


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        # No blank line: a msgid after a msgstr starts the next message.
        ('msgid "a1"\nmsgstr "b1"\nmsgid "a2"\nmsgstr "b2"\n', [("a1", "b1"), ("a2", "b2")]),
        # Whitespace-only and CR-only lines separate entries.
        ('msgid "a"\nmsgstr "1"\n \t\nmsgid "b"\nmsgstr "2"\n\r\r\nmsgid "c"\nmsgstr "3"', [("a", "1"), ("b", "2"), ("c", "3")]),
        # CR LF line ends; a lone CR ends a line too.
        ('msgid "a"\r\nmsgstr "x"\r"y"\r\n\r\nmsgid "b"\r\nmsgstr ""\r\n', [("a", "xy"), ("b", "")]),
        # A byte order mark before the first line is dropped.
        ('\ufeffmsgid "a"\nmsgstr "b"\n', [("a", "b")]),
        # A continuation extends the last keyword's field across comments.
        ('msgid "a1"\n# note\n"a2"\nmsgstr ""\n', [("a1a2", "")]),
    ],
)
def test_entry_grammar(tmp_path, content, expected):
    assert [(e.msgid, e.msgstr) for e in entries(tmp_path, content)] == expected


def test_cr_lf_split_across_reads_is_one_line_end(tmp_path):
    first = "#" + "c" * (stream._READ_SIZE - 2) + "\r"
    assert len(first) == stream._READ_SIZE
    [entry] = entries(tmp_path, first + '\nmsgid "a"\nmsgstr ""\n')
    assert len(entry.tcomment_lines) == 1 and entry.msgid == "a"


@pytest.mark.parametrize("read_size", [5, 64, 65536])
def test_lines_read_in_any_cut(tmp_path, monkeypatch, read_size):
    """Lines are the same however the reads cut the file: multi-byte
    characters, escapes and a last line without a line end."""
    monkeypatch.setattr(stream, "_READ_SIZE", read_size)
    text = "".join(f'#. é {i}\nmsgid "ü{i}\\"x\\\\"\nmsgstr "€"\n\n' for i in range(20)) + 'msgid "z"\nmsgstr "é"'
    got = entries(tmp_path, text)
    assert [(e.comment, e.msgid, e.msgstr) for e in got] == [
        (f"é {i}", f'ü{i}"x\\', "€") for i in range(20)
    ] + [("", "z", "é")]


def test_context_and_plural_order(tmp_path):
    [plain, empty_ctx, plural] = entries(
        tmp_path,
        'msgid "a"\nmsgstr ""\n\nmsgctxt ""\nmsgid "b"\nmsgstr ""\n\n'
        'msgid "c"\nmsgid_plural "cs"\nmsgstr[0] "zero"\nmsgstr[1] "one"\n',
    )
    assert plain.msgctxt is None and empty_ctx.msgctxt == ""
    assert list(plural.msgstr_plural.items()) == [(0, "zero"), (1, "one")]


def test_obsolete(tmp_path):
    [a, b] = entries(
        tmp_path,
        '#~ msgid "x"\n#~ msgstr "y"\n\n#~\n#~ #, fuzzy\nmsgid "z"\nmsgstr ""\n',
    )
    assert (a.obsolete, a.msgid, a.msgstr) == (1, "x", "y")
    assert (b.obsolete, b.msgid, b.flags) == (1, "z", ["fuzzy"])
    # The remainder is not tested for a second marker.
    [c] = entries(tmp_path, '#~ #~ x\nmsgid "z"\nmsgstr ""\n')
    assert (c.obsolete, c.tcomment_lines) == (1, ["~ x"])


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ('"a"\nmsgid "b"\n', "PO continuation appears before a field"),
        (' "a"\n', "PO continuation appears before a field"),
        ("msgid\n", "in\\.po:1: PO msgid has no string"),
        ('msgid "a"\nmsgstr[-1] "b"\n', "Unsupported PO syntax"),
        ('msgid "a"\nmsgstr[4294967296] "b"\n', "Unsupported PO syntax"),
        ('msgid "a"\nmsgstr[0] b\n', "Unsupported PO syntax"),
        ("msgid \n\n", "in\\.po:1: PO msgid has no string"),
        ('#\x1c msgid "a"\n\x1c"b"\n', "Unsupported PO syntax"),
        ('msgid "a"\nmsgstr ""\n\n\ufeffmsgid "b"\n', "Unsupported PO syntax: '\\\\ufeffmsgid"),
        (b'msgid "\xff"\n', r"in\.po:1: PO input is not valid UTF-8"),
        ('msgid "a"\nmsgid_plural "b"\nmsgstr[' + "1" * 5000 + '] ""\n', "Invalid gettext plural index"),
    ],
)
def test_syntax_errors(tmp_path, content, message):
    fails(tmp_path, content, message)


def test_lenient_lines(tmp_path):
    [entry] = entries(
        tmp_path,
        '#~| msgid "dropped with its obsolete entry"\n\n'
        '#  kept \n#.\x1cx\nmsgid\t"a"\n  "b" \t\nmsgid_plural\u3000"as"\nmsgstr[+0]"x"\nmsgstr[1]  "y"\n',
    )
    assert (entry.msgid, entry.msgid_plural, entry.msgstr_plural) == ("ab", "as", {0: "x", 1: "y"})
    assert (entry.tcomment_lines, entry.comment_lines) == (["kept "], ["\x1cx"])


def test_records_before_a_failure_are_delivered(tmp_path):
    path = tmp_path / "in.po"
    path.write_text('msgid "a"\nmsgstr ""\n\nbogus\n', encoding="utf-8")
    it = iter_po_entries(path)
    assert next(it).msgid == "a"
    with pytest.raises(ValueError, match="Unsupported PO syntax: 'bogus'"):
        next(it)
    assert list(it) == []


def test_long_lines_are_clipped_in_messages(tmp_path):
    with pytest.raises(ValueError) as caught:
        entries(tmp_path, "x" * 100000 + "\n")
    assert len(str(caught.value)) < 400


@pytest.mark.parametrize(
    ("literal", "expected"),
    [
        ('""', ""),
        ('"a" \t', "a"),
        ('"a" "b"\u3000"c"', "abc"),
        (r'"\a\b\f\n\r\t\v\\\""', "\a\b\f\n\r\t\v\\\""),
        (r'"\101\1010\0x"', "AA0\x00x"),
        (r'"\x41\x42"', "AB"),
        # Numeric escapes are bytes of the UTF-8 text.
        (r'"\303\251"', "\u00e9"),
        (r'"\xc3\xA9\n\xe2\x82\xac"', "\u00e9\n\u20ac"),
        (r'"\x0000000041"', "A"),
        # An escaped backslash never starts another escape.
        (r'"\\\"n\\n\n\\\\"', '\\"n\\n\n\\\\'),
        (r'"\\\\\t" ', "\\\\\t"),
    ],
)
def test_literals(literal, expected):
    assert decode_po_string(literal) == expected


@pytest.mark.parametrize(
    ("literal", "message"),
    [
        ('"', "Invalid PO string literal: '\"'"),
        ("a", "Invalid PO string literal"),
        (r'"a\"', "Invalid PO string literal"),
        ('"a"b"', "Invalid PO string literal"),
        ('"a\\', "PO string ends with an escape prefix"),
        (r'"\xG"', "PO hexadecimal escape has no digits"),
        (r'"\q"', r"Invalid PO escape: '\\\\q'"),
        (r'"\u00e9"', "Invalid PO escape"),
        (r'"\777"', r"PO escape is not one byte: '\\\\777'"),
        (r'"\x110000"', "PO escape is not one byte"),
        ('"\\x' + "f" * 100000 + '"', "PO escape is not one byte"),
        (r'"\351"', "PO escapes do not form valid UTF-8"),
    ],
)
def test_bad_literals(literal, message):
    with pytest.raises(ValueError, match=message):
        decode_po_string(literal)


def test_header_metadata():
    entry = PoEntryRecord(
        msgstr="Content-Type: text/plain; charset=UTF-8\r\nno colon here\nPlural-Forms:  a:b \n"
        "Content-Type: later\n: empty key\n"
    )
    assert list(metadata_from_header(entry).items()) == [
        ("Content-Type", "text/plain; charset=UTF-8"),
        ("Plural-Forms", "a:b"),
        ("", "empty key"),
    ]


# --- limits at N and N+1 -------------------------------------------------------


@pytest.mark.parametrize(("extra", "ok"), [(0, True), (1, False)])
def test_line_limit(tmp_path, extra, ok):
    limit = stream._MAX_PO_LINE_BYTES
    line = "# " + "x" * (limit - 2 + extra) + "\r\n"
    content = line + 'msgid "a"\nmsgstr ""\n'
    if ok:
        assert [e.tcomment_lines[0][-1] for e in entries(tmp_path, content)] == ["x"]
    else:
        fails(tmp_path, content, f"PO physical line exceeds the {limit}-byte content limit")


def test_bom_counts_against_the_line_limit(tmp_path):
    limit = stream._MAX_PO_LINE_BYTES
    fails(tmp_path, b"\xef\xbb\xbf# " + b"x" * (limit - 2) + b"\n", "content limit")


@pytest.mark.parametrize(("extra", "ok"), [(0, True), (1, False)])
def test_entry_line_limit(tmp_path, extra, ok):
    limit = stream._MAX_PO_ENTRY_LINES
    content = 'msgid "a"\nmsgstr ""\n' + "#\n" * (limit - 2 + extra)
    if ok:
        assert len(entries(tmp_path, content)[0].tcomment_lines) == limit - 2
    else:
        fails(tmp_path, content, "PO entry exceeds the 65536-line limit")


@pytest.mark.parametrize(("extra", "ok", "letter"), [(0, True, "x"), (1, False, "x"), (0, True, "é"), (2, False, "é")])
def test_entry_byte_limit(tmp_path, monkeypatch, extra, ok, letter):
    """Bytes are counted, not characters."""
    monkeypatch.setattr(stream, "_MAX_PO_ENTRY_BYTES", 64)
    head = 'msgid "a"\nmsgstr ""\n'  # 20 bytes
    size = len(letter.encode())
    content = head + "#" + letter * ((64 - len(head) - 2 + extra) // size) + "\n\nmsgid \"b\"\nmsgstr \"\"\n"
    if ok:
        assert [e.msgid for e in entries(tmp_path, content)] == ["a", "b"]
    else:
        fails(tmp_path, content, "PO entry exceeds the 64-byte raw-input limit")


@pytest.mark.parametrize(("extra", "ok"), [(0, True), (1, False)])
def test_repeated_field_limit(tmp_path, extra, ok):
    limit = stream._MAX_REPEATED_FIELDS
    content = "#, " + ",".join(["f"] * (limit + extra)) + '\nmsgid "a"\nmsgstr ""\n'
    if ok:
        assert len(entries(tmp_path, content)[0].flags) == limit
    else:
        fails(tmp_path, content, "PO entry exceeds the 65536-flag limit")


def test_file_closes_when_abandoned(tmp_path):
    path = tmp_path / "in.po"
    path.write_text('msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n', encoding="utf-8")
    it = iter_po_entries(path)
    next(it)
    it.close()
    with pytest.raises(FileNotFoundError):
        next(iter_po_entries(tmp_path / "missing.po"))
    with pytest.raises(TypeError):
        iter_po_entries(3)
