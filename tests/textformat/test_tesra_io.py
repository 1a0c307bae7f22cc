"""TesraReader and TesraWriter as the host sees them."""

from __future__ import annotations

import errno
import gc
import inspect
import os
import subprocess
import sys
import threading

import pytest

from tesra import _tesra_native as native
from tesra.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType

HEADER = dict(
    source_locale="en",
    target_locale=None,
    target_locales=(),
    format_version="0.1",
    export_origin="",
    export_timestamp="",
    source_language=None,
    target_language=None,
    target_languages=(),
    extensions={},
)
MAGIC_AND_DOCUMENT = '@tesra 1\ndocument {\n  source_locale = "en"\n}\n'


def writer(path, **header):
    return native.TesraWriter(str(path), **{**HEADER, **header})


def unit_block(unit_id, body='  source = "s"\n'):
    return f'unit "{unit_id}" {{\n{body}}}\n'


@pytest.fixture
def document(tmp_path):
    """Writes a native text file from unit blocks and returns its path."""

    def make(*blocks, header=MAGIC_AND_DOCUMENT):
        path = tmp_path / "doc.tesra"
        path.write_text(header + "".join(blocks), encoding="utf-8")
        return str(path)

    return make


NASTY = 'q"uote b\\ack \t\r\n \x00 \x1b \x7f é \U0001f600 \u2028'


def maximal_unit():
    tie = TieData(
        NASTY,
        TieType("placeholder.standalone"),
        {"a": NASTY, "": ""},
        NASTY,
        -5,
        7,
        "p",
        "n",
        "<x/>",
    )
    return Data(
        NASTY,
        "",
        {
            "fr": TargetData(
                "Bonjour " + NASTY,
                TranslationStatus.REVIEWED,
                TargetTags({"t": TieData("1", TieType("b.open"))}, [TextPart("a"), CodePart("t")]),
                Plural("one", 1, PluralCategory.ONE, {"k": "v"}),
                Meta(usage_count=-1, extensions={"m": NASTY}),
                [Comment("fr note", None, Origin(), None, {})],
                {"x": "y"},
            ),
            "": TargetData(),
        },
        Plural(NASTY, -2, PluralCategory.GENERIC, {}),
        Tags({"s": tie}, {}, [TextPart(NASTY), CodePart("s")], []),
        Meta(-9223372036854775808, "lu", "fu", "cr", "up", 9223372036854775807, 0, {"e": ""}),
        TranslationStatus.APPROVED,
        [
            Comment(NASTY, "ts", Origin("sys", "proj", "me", {"o": NASTY}), "ck", {"c": "1"}),
            Comment("", None, None, None, {}),
        ],
        AdjacentContext("u0", NASTY, "", {"p": "q"}),
        AdjacentContext(),
        {NASTY: NASTY, "empty": ""},
    )


def test_maximal_round_trip(tmp_path):
    path = tmp_path / "max.tesra"
    header = dict(
        source_locale="en-US",
        target_locale="",
        target_locales=("fr", "", "fr"),
        format_version="",
        export_origin=NASTY,
        export_timestamp="2024-01-01T00:00:00Z",
        source_language="en",
        target_language=NASTY,
        target_languages=["fr"],
        extensions={NASTY: NASTY, "b": ""},
    )
    units = [(NASTY, maximal_unit()), ("plain", Data("")), ("", Data("x", None))]
    w = writer(path, **header)
    for unit_id, data in units:
        w.write(unit_id, data)
    w.close()
    assert w.closed

    r = native.TesraReader(str(path))
    assert r.read_batch() == units
    assert r.read_batch() == []
    for name, value in header.items():
        got = getattr(r, name)
        assert got == (list(value) if isinstance(value, tuple) else value), name
    assert r.target_locales is not r.target_locales
    assert r.extensions is not r.extensions


def test_reader_batches_and_end_of_input(document):
    r = native.TesraReader(document(*(unit_block(f"u{i}") for i in range(600))))
    assert [len(r.read_batch()) for _ in range(5)] == [256, 256, 88, 0, 0]
    assert not r.closed
    r.close()
    assert r.close() is None and r.closed
    assert r.source_locale == "en" and r.format_version == "0.1" and r.target_locale is None


@pytest.mark.parametrize(
    "batch_size, error",
    [(0, ValueError), (16385, ValueError), (-1, OverflowError), ("1", TypeError), (1.0, TypeError), (None, TypeError)],
)
def test_batch_size_checked_first(document, batch_size, error):
    r = native.TesraReader(document())
    r.close()  # the range check comes before the closed check
    with pytest.raises(error) as info:
        r.read_batch(batch_size)
    if error is ValueError:
        assert str(info.value) == "batch_size must be between 1 and 16384"
    with pytest.raises(error):
        r.read_target_batch("fr", batch_size=batch_size)


def test_batch_size_upper_bound_accepted(document):
    r = native.TesraReader(document(unit_block("a")))
    assert len(r.read_batch(16384)) == 1
    assert len(r.read_batch(batch_size=16384)) == 0


BROKEN = unit_block("bad", '  source = "s"\n  sauce = "x"\n')


def test_error_after_units_is_deferred_to_next_call(document):
    blocks = [unit_block(f"u{i}") for i in range(4)] + [BROKEN] + [unit_block("u9")]
    r = native.TesraReader(document(*blocks))
    assert [uid for uid, _ in r.read_batch(10)] == ["u0", "u1", "u2", "u3"]
    assert not r.closed
    with pytest.raises(ValueError) as info:
        r.read_batch(10)
    assert str(info.value) == 'TSR010 at line 19, column 3: unknown field or block "sauce" in unit'
    assert r.closed
    with pytest.raises(RuntimeError, match="^Tesra reader is closed$"):
        r.read_batch()


def test_error_in_first_unit_raises_at_once(document):
    r = native.TesraReader(document(BROKEN, unit_block("u")))
    with pytest.raises(ValueError, match="^TSR010 at line 7"):
        r.read_batch()
    assert r.closed


def test_close_discards_deferred_error(document):
    r = native.TesraReader(document(unit_block("a"), BROKEN))
    assert len(r.read_batch()) == 1
    r.close()
    with pytest.raises(RuntimeError, match="closed"):
        r.read_batch()


def test_target_batch_with_every_unit_skipped_raises_the_error_at_once(document):
    # An empty list would read as the end of the input and hide the error.
    r = native.TesraReader(document(unit_block("a"), unit_block("b"), BROKEN))
    with pytest.raises(ValueError, match="TSR010"):
        r.read_target_batch("fr", include_missing=False)
    assert r.closed


def test_target_batch_projection(document):
    targets = (
        '  source = "s"\n  target = "legacy"\n  status = draft\n  extension "a" = "u"\n'
        '  extension "b" = "u"\n'
        '  target "de" {\n    text = "de"\n  }\n'
        '  target "fr" {\n    text = "fr"\n    status = reviewed\n'
        '    extension "a" = "t"\n    extension "c" = "t"\n  }\n'
    )
    blocks = [unit_block("both", targets), unit_block("none", '  source = "s"\n  target = "legacy"\n')]
    r = native.TesraReader(document(*blocks))
    (uid, data), = r.read_target_batch("fr", include_missing=False, batch_size=1)
    assert uid == "both"
    assert data.target == "fr" and data.targets == {}
    assert data.status is TranslationStatus.REVIEWED
    assert list(data.extensions.items()) == [("a", "t"), ("b", "u"), ("c", "t")]
    assert r.read_target_batch("fr", include_missing=False) == []  # skipped, not counted

    def project(locale, legacy, include):
        return native.TesraReader(document(*blocks)).read_target_batch(locale, legacy, include)

    units = dict(project("de", None, True))
    assert units["both"].target == "de" and units["both"].status is TranslationStatus.DRAFT
    assert units["none"].target is None
    assert dict(project("en", "en", False))["none"].target == "legacy"
    assert [uid for uid, _ in project("en", "de", False)] == []
    assert dict(project("en", "de", True))["none"].target is None


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "TSR005 at line 1, column 1: missing Tesra magic line"),
        ("@tesra 1\n", "TSR007 at line 2, column 1: missing document block"),
        ("@tesra 2\n", 'TSR006 at line 1, column 1: unsupported Tesra schema version "2"'),
        ("x" * 1048577, "TSR003 at line 1, column 1048577: line exceeds 1048576 bytes"),
        (
            '@tesra 1\rdocument {\r  source_locale = "en"\r}\r',
            "TSR005 at line 1, column 1: unsupported line ending: lines must end with LF or CR LF",
        ),
        (
            '@tesra 1\rdocument {\r  source_locale = "en"\r}\r' + 'unit "u" {\r  source = "s"\r}\r' * 40000,
            "TSR005 at line 1, column 1: unsupported line ending: lines must end with LF or CR LF",
        ),
        # A long value is shown clipped, with its length.
        (
            "@tesra " + "9" * 1000000 + "\n",
            f'TSR006 at line 1, column 1: unsupported Tesra schema version "{"9" * 200}"... (1000000 bytes)',
        ),
        (
            "@tesra 1\ndocument {\n  " + "x" * 1000 + " = 1\n",
            f'TSR010 at line 3, column 3: unknown field or block "{"x" * 200}"... (1000 bytes) in document',
        ),
    ],
)
def test_bad_header_fails_construction(tmp_path, content, message):
    path = tmp_path / "bad.tesra"
    path.write_text(content)
    with pytest.raises(ValueError) as info:
        native.TesraReader(str(path))
    assert info.value.args == (message,)


def test_open_failures(tmp_path):
    missing = str(tmp_path / "missing.tesra")
    with pytest.raises(FileNotFoundError) as info:
        native.TesraReader(missing)
    assert info.value.errno == errno.ENOENT and info.value.filename == missing
    assert str(info.value).startswith("[Errno 2] No such file or directory (os error 2)")

    with pytest.raises(OSError) as info:
        native.TesraReader(str(tmp_path) + "\0x")
    assert info.value.args == ("file name contained an unexpected NUL byte",)
    assert info.value.filename is None

    # Only a regular file is read; a FIFO is refused without waiting for a writer.
    os.mkfifo(tmp_path / "pipe")
    for other in (str(tmp_path), str(tmp_path / "pipe"), "/dev/null"):
        with pytest.raises(OSError) as info:
            native.TesraReader(other)
        assert (info.value.errno, info.value.strerror, info.value.filename) == (
            errno.EINVAL, "not a regular file", other)


@pytest.mark.parametrize("path", [b"/tmp/x.tesra", pytest.param("pathlib", id="pathlib")])
def test_path_must_be_str(tmp_path, path):
    if path == "pathlib":
        path = tmp_path / "x.tesra"
    with pytest.raises(TypeError, match="path"):
        native.TesraReader(path)
    with pytest.raises(TypeError, match="path"):
        native.TesraWriter(path, **{k: v for k, v in HEADER.items()})
    assert not (tmp_path / "x.tesra").exists()


def test_writer_header_only_file(tmp_path):
    path = tmp_path / "h.tesra"
    w = writer(path)
    w.close()
    assert path.read_bytes() == MAGIC_AND_DOCUMENT.encode()


def test_duplicate_unit_id_aborts_and_removes(tmp_path):
    path = tmp_path / "d.tesra"
    w = writer(path)
    w.write('a"\\', Data("1"))
    with pytest.raises(ValueError) as info:
        w.write('a"\\', Data("2"))
    assert str(info.value) == 'duplicate key "a\\"\\\\" in document.units'
    assert w.closed and not path.exists()
    with pytest.raises(RuntimeError, match="^Tesra writer is aborted$"):
        w.write("b", Data("3"))


def test_bad_data_aborts_but_bad_unit_id_does_not(tmp_path):
    path = tmp_path / "d.tesra"
    w = writer(path)
    with pytest.raises(TypeError, match="unit_id"):
        w.write(1, Data("x"))
    assert not w.closed and len(os.listdir(tmp_path)) == 1  # its temporary
    with pytest.raises((AttributeError, TypeError, ValueError)):
        w.write("a", object())
    assert w.closed and os.listdir(tmp_path) == []


def test_line_too_long_aborts(tmp_path):
    path = tmp_path / "long.tesra"
    w = writer(path)
    with pytest.raises(ValueError, match=r"^canonical line is 1048583 bytes; maximum is 1048576 bytes$"):
        w.write("u", Data("x" * 1048570))
    assert w.closed and not path.exists()


def test_close_and_abort_are_final(tmp_path):
    path = tmp_path / "c.tesra"
    w = writer(path)
    w.write("a", Data("x"))
    assert w.close() is None and w.close() is None
    assert w.abort() is None and path.exists()
    with pytest.raises(RuntimeError, match="^Tesra writer is closed$"):
        w.write("b", Data("y"))


def test_abort_removes_and_tolerates_a_vanished_file(tmp_path):
    path = tmp_path / "a.tesra"
    w = writer(path)
    w.write("a", Data("x"))
    w.abort()
    assert w.closed and os.listdir(tmp_path) == []

    w = writer(path)
    for name in os.listdir(tmp_path):
        os.unlink(tmp_path / name)
    assert w.abort() is None


def _file_at(path):
    path.write_bytes(b"someone else's")


def _symlink_at(path):
    other = path.with_name("other.txt")
    other.write_bytes(b"someone else's")
    path.symlink_to(other)


def _directory_at(path):
    path.mkdir()


@pytest.mark.parametrize("put", [_file_at, _symlink_at, _directory_at])
@pytest.mark.parametrize("end", ["abort", "failed write", "release"])
def test_an_unfinished_writer_touches_nothing_at_its_path(tmp_path, put, end):
    # What appears at the path while the writer works is not the writer's.
    path = tmp_path / "out.tesra"
    w = writer(path)
    w.write("a", Data("x"))
    put(path)
    before = os.lstat(path)
    if end == "abort":
        assert w.abort() is None
    elif end == "failed write":
        with pytest.raises(ValueError, match="duplicate key"):
            w.write("a", Data("again"))
    else:
        del w
        gc.collect()
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode, after.st_size) == (before.st_ino, before.st_mode, before.st_size)
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


def test_writer_replaces_an_existing_file_only_when_closed(tmp_path):
    path = tmp_path / "old.tesra"
    path.write_bytes(b"x" * 10000)
    w = writer(path)
    w.close()
    assert path.read_bytes() == MAGIC_AND_DOCUMENT.encode()

    path.write_bytes(b"x" * 10000)
    w = writer(path)
    w.write("a", Data("x"))
    assert path.read_bytes() == b"x" * 10000
    w.abort()
    assert path.read_bytes() == b"x" * 10000 and os.listdir(tmp_path) == ["old.tesra"]


def test_release_without_close_removes_the_file(tmp_path):
    path = tmp_path / "r.tesra"
    w = writer(path)
    w.write("a", Data("x"))
    del w
    gc.collect()
    assert not path.exists()


def test_writer_create_failures(tmp_path):
    # Missing parents are made, as every output of the package makes them.
    writer(tmp_path / "no" / "x.tesra").close()
    assert (tmp_path / "no" / "x.tesra").is_file()

    parent = tmp_path / "file"
    parent.write_text("")
    with pytest.raises(FileExistsError) as info:
        writer(parent / "x.tesra")
    assert info.value.filename == str(parent)

    with pytest.raises(OSError, match="^file name contained an unexpected NUL byte$"):
        writer(str(tmp_path / "x") + "\0")


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not bind root")
def test_writer_in_read_only_directory(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    with pytest.raises(PermissionError):
        writer(locked / "x.tesra")


@pytest.mark.parametrize(
    "override, name",
    [
        ({"target_locales": "fr"}, "target_locales"),
        ({"target_languages": "fr"}, "target_languages"),
        ({"target_locale": 1}, "target_locale"),
        ({"format_version": None}, "format_version"),
    ],
)
def test_writer_argument_types(tmp_path, override, name):
    path = tmp_path / "t.tesra"
    with pytest.raises(TypeError, match=name):
        writer(path, **override)
    assert not path.exists()


def test_writer_bad_extensions_touch_nothing(tmp_path):
    path = tmp_path / "e.tesra"
    with pytest.raises((TypeError, ValueError)):
        writer(path, extensions={"k": 1})
    with pytest.raises((TypeError, ValueError)):
        writer(path, extensions=[("k", "v")])
    assert not path.exists()


def test_writer_holds_itself_exclusively(tmp_path):
    path = tmp_path / "busy.tesra"
    w = writer(path)

    class Sneaky:
        def __getattr__(self, name):
            return w.closed  # a getter while write() holds the writer

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        w.write("a", Sneaky())
    assert w.closed and not path.exists()


def test_text_signatures():
    assert str(inspect.signature(native.TesraReader)) == "(path, projector=None, *, spool=False)"
    assert str(inspect.signature(native.TesraReader.read_target_batch)) == (
        "(self, locale, legacy_locale=None, include_missing=True, batch_size=Ellipsis)"
    )
    assert str(inspect.signature(native.TesraWriter.write)) == "(self, unit_id, data)"
    assert native.TesraWriter.__module__ == "tesra._tesra_native"
    assert list(inspect.signature(native.TesraWriter).parameters) == [
        "path", "source_locale", "target_locale", "target_locales", "format_version",
        "export_origin", "export_timestamp", "source_language", "target_language",
        "target_languages", "extensions", "durable", "spool",
    ]


def test_missing_temporary_directory_is_named_not_blamed_on_the_input(tmp_path, monkeypatch):
    # Past 16,384 ids the unit-id registry moves to a temporary file.
    count = 16385
    path = tmp_path / "many.tesra"
    path.write_text(MAGIC_AND_DOCUMENT + "".join(unit_block(str(i)) for i in range(count)))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "gone"))
    expected = (
        f"unit ID registry could not create its temporary file in {tmp_path / 'gone'}: "
        "No such file or directory (os error 2)"
    )
    reader = native.TesraReader(str(path))
    with pytest.raises(OSError) as info:
        while reader.read_batch(16384):
            pass
    assert info.value.args[0].endswith(": " + expected)

    w = writer(tmp_path / "out.tesra")
    with pytest.raises(FileNotFoundError) as info:
        for i in range(count):
            w.write(str(i), Data("s"))
    assert info.value.args[:2] == (errno.ENOENT, expected) and not (tmp_path / "out.tesra").exists()


class TestReadAhead:
    """The next batch is parsed while the host builds the current one; what
    each call returns and raises stays that of a reader parsing on demand."""

    @staticmethod
    def units(count, error_at=None):
        blocks = []
        for i in range(count):
            if i == error_at:
                blocks.append(BROKEN)
            elif i % 3 == 0:
                blocks.append(unit_block(f"u{i}", f'  source = "s{i}"\n  target "fr" {{\n    text = "fr{i}"\n  }}\n'))
            else:
                blocks.append(unit_block(f"u{i}", f'  source = "s{i}"\n'))
        return blocks

    def test_mixed_calls_see_the_units_in_order(self, document):
        r = native.TesraReader(document(*self.units(60)))
        raw = iter(range(60))
        calls = [("all", 3), ("fr", 5), ("all", 7), ("fr", 2), ("all", 1), ("fr", 4), ("all", 16384)]
        for kind, size in calls:
            if kind == "all":
                expected = [i for _, i in zip(range(size), raw)]
                got = r.read_batch(size)
                assert [uid for uid, _ in got] == [f"u{i}" for i in expected]
                assert [bool(d.targets) for _, d in got] == [i % 3 == 0 for i in expected]
            else:
                expected = []
                for i in raw:
                    if i % 3 == 0:
                        expected.append(i)
                        if len(expected) == size:
                            break
                got = r.read_target_batch("fr", include_missing=False, batch_size=size)
                assert [(uid, d.target, d.targets) for uid, d in got] == [
                    (f"u{i}", f"fr{i}", {}) for i in expected
                ]
        assert r.read_batch() == [] and r.read_target_batch("fr") == []

    @pytest.mark.parametrize("ahead", [None, 1, 64], ids=["on demand", "started", "started deep"])
    @pytest.mark.parametrize("error_at, size", [(5, 2), (4, 2), (3, 10), (0, 3), (9, 3), (6, 3)])
    def test_a_failure_surfaces_where_parsing_on_demand_meets_it(self, document, error_at, size, ahead):
        r = native.TesraReader(document(*self.units(12, error_at)))
        if ahead is not None:
            r.read_ahead(size, ahead)  # parses up to the failure before any read
        start = 0
        while start + size <= error_at:  # whole batches before the bad unit
            assert [u for u, _ in r.read_batch(size)] == [f"u{i}" for i in range(start, start + size)]
            start += size
        if start < error_at:  # the units before it, then the error on the next call
            assert [u for u, _ in r.read_batch(size)] == [f"u{i}" for i in range(start, error_at)]
            assert not r.closed
        with pytest.raises(ValueError, match="^TSR010 "):
            r.read_batch(size)
        assert r.closed

    @pytest.mark.parametrize(
        "ids, broken, delivered, error",
        [
            (["a", "b", "a", "c"], None, ["a", "b"], "TSR009 .*duplicate unit id"),
            # A repeated id counts before an error in that unit's own body...
            (["a", "b", "a"], 2, ["a", "b"], "TSR009 .*duplicate unit id"),
            # ...and after an error in an earlier unit.
            (["a", "b", "a"], 1, ["a"], "TSR010 "),
            ([f"u{i}" for i in range(40)] + ["u35"], None, [f"u{i}" for i in range(40)], "TSR009 "),
            ([f"u{i}" for i in range(40)], 37, [f"u{i}" for i in range(37)], "TSR010 "),
        ],
    )
    def test_the_first_failure_in_file_order_is_reported(self, document, ids, broken, delivered, error):
        blocks = [BROKEN.replace('"bad"', f'"{uid}"') if i == broken else unit_block(uid)
                  for i, uid in enumerate(ids)]
        r = native.TesraReader(document(*blocks))
        got = []
        with pytest.raises(ValueError, match=f"^{error}"):
            while batch := r.read_batch(7):
                got += [uid for uid, _ in batch]
        assert got == delivered and r.closed

    def test_parsing_started_before_the_first_read_hands_out_every_unit(self, document, tmp_path):
        r = native.TesraReader(document(*self.units(3000)))
        r.read_ahead(100, 64)  # more than a read would keep parsed ahead
        units = {}
        steps = []
        while (step := r.read_into(units, 256)) is not None:
            steps.append(step[0])
        assert steps == [256] * 11 + [184] and list(units) == [f"u{i}" for i in range(3000)]
        assert units["u3"].targets["fr"].text == "fr3" and r.read_ahead(1, 1) is None  # nothing left

    @pytest.mark.parametrize(
        "args, error, message",
        [
            ((0, 1), ValueError, "batch_size must be between 1 and 16384"),
            ((1, 0), ValueError, "batches must be between 1 and 64"),
            ((1, 65), ValueError, "batches must be between 1 and 64"),
            ((1, -1), OverflowError, None),
            ((1, "2"), TypeError, None),
        ],
    )
    def test_read_ahead_checks_its_arguments(self, document, args, error, message):
        r = native.TesraReader(document(unit_block("a")))
        with pytest.raises(error) as info:
            r.read_ahead(*args)
        if message:
            assert str(info.value) == message
        assert [uid for uid, _ in r.read_batch()] == ["a"]
        r.close()
        with pytest.raises(RuntimeError, match="^Tesra reader is closed$"):
            r.read_ahead(1, 1)

    def test_close_and_release_while_parsing_ahead(self, tmp_path):
        path = str(tmp_path / "big.tesra")
        w = writer(path)
        for i in range(20000):
            w.write(f"u{i}", Data(f"s{i}", None, {"fr": TargetData(f"t{i}")}))
        w.close()
        r = native.TesraReader(path)
        assert len(r.read_batch(4000)) == 4000  # the next 4000 are being parsed now
        r.close()
        assert r.closed and r.source_locale == "en"
        with pytest.raises(RuntimeError, match="closed"):
            r.read_batch()
        r = native.TesraReader(path)
        r.read_batch(4000)
        del r
        gc.collect()
        r = native.TesraReader(path)
        r.read_ahead(1000, 16)  # closed before its first read
        r.close()
        assert r.closed
        r = native.TesraReader(path)
        count = 0
        while batch := r.read_batch(3000):
            assert batch[0][0] == f"u{count}"
            count += len(batch)
        assert count == 20000


def test_write_takes_its_arguments_by_position_or_keyword(tmp_path):
    w = writer(tmp_path / "out.tesra")
    w.write("a", Data("s"))
    w.write(data=Data("s"), unit_id="b")
    w.write("c", data=Data("s"))
    for args, kwargs in [((), {}), (("d",), {}), (("d", Data("s"), 1), {}),
                         (("d",), {"unit_id": "e"}), (("d",), {"date": Data("s")})]:
        with pytest.raises(TypeError, match=r"^write\(\) "):
            w.write(*args, **kwargs)
    assert not w.closed
    w.close()
    r = native.TesraReader(str(tmp_path / "out.tesra"))
    assert [uid for uid, _ in r.read_batch()] == ["a", "b", "c"]


def _varied_units(n):
    """Units of changing shapes: every field set in one unit and unset in
    the next, so that a value kept from an earlier unit would show."""
    shapes = [
        maximal_unit,
        lambda: Data("plain"),
        lambda: Data("two", None, {"de": TargetData("x"), "fr": TargetData(None, TranslationStatus.NEW)}),
        lambda: Data("meta", "t", {}, None, None, Meta(created="c", extensions={"k": "v"})),
        lambda: Data("long " + "y" * 70000, None, {"de": TargetData(meta=Meta(updated="u"))}),
    ]
    return [(f"u{i}", shapes[i % len(shapes)]()) for i in range(n)]


class TestQueuedWrites:
    """Units are read on the caller's thread into records used again, and
    rendered on the writer's own thread."""

    def test_write_and_write_many_write_the_units_given(self, tmp_path):
        units = _varied_units(3300)
        one, many = tmp_path / "one.tesra", tmp_path / "many.tesra"
        w = writer(one)
        for unit_id, data in units:
            w.write(unit_id, data)
        w.close()
        w = writer(many)
        w.write_many(iter(units))
        w.close()
        assert one.read_bytes() == many.read_bytes()
        r = native.TesraReader(str(many))
        got = []
        while batch := r.read_batch(1000):
            got.extend(batch)
        r.close()
        assert got == units

    @pytest.mark.parametrize(
        "bad, error, message",
        [
            (("u5", Data("again")), ValueError, '^duplicate key "u5" in document.units$'),
            (("bad", object()), (AttributeError, TypeError, ValueError), None),
            (("long", Data("x" * 1048570)), ValueError, "^canonical line is 1048583 bytes"),
            (("s", Data("\ud800")), UnicodeEncodeError, None),
        ],
    )
    def test_write_many_stops_at_the_unit_that_fails(self, tmp_path, bad, error, message):
        units = _varied_units(2400)
        units.insert(2300, bad)
        w = writer(tmp_path / "x.tesra")
        with pytest.raises(error, match=message):
            w.write_many(units)
        assert w.failed_unit == bad[0]
        assert w.closed and os.listdir(tmp_path) == []

    @pytest.mark.parametrize(
        "item, error, message",
        [
            (7, TypeError, "^cannot unpack non-iterable int object$"),
            (("a",), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
            (("a", Data("x"), 3), ValueError, r"^too many values to unpack \(expected 2\)$"),
            ((1, Data("x")), TypeError, "unit_id"),
        ],
    )
    def test_write_many_unpacks_items_as_a_loop_does(self, tmp_path, item, error, message):
        path = tmp_path / "x.tesra"
        w = writer(path)
        w.write_many([["first", Data("x")]])
        with pytest.raises(error, match=message):
            w.write_many([item])
        assert not w.closed  # nothing of the item was taken
        w.close()
        assert path.read_text(encoding="utf-8").endswith(unit_block("first", '  source = "x"\n'))

    def test_a_failing_iterator_leaves_the_writer_to_its_caller(self, tmp_path):
        units = _varied_units(2200)

        def items():
            yield from units
            raise LookupError("source gone")

        w = writer(tmp_path / "x.tesra")
        with pytest.raises(LookupError):
            w.write_many(items())
        assert not w.closed and w.failed_unit is None
        w.abort()
        assert os.listdir(tmp_path) == []

    def test_close_from_another_thread_waits_for_nothing_and_breaks_nothing(self, tmp_path):
        path = tmp_path / "x.tesra"
        units = _varied_units(3000)
        w = writer(path)
        paused, resume = threading.Event(), threading.Event()

        def items():
            for i, item in enumerate(units):
                if i == 2500:
                    paused.set()
                    resume.wait()
                yield item

        worker = threading.Thread(target=w.write_many, args=(items(),), daemon=True)
        worker.start()
        try:
            assert paused.wait(30)
            for call in (w.close, w.abort):
                with pytest.raises(RuntimeError, match="^Already borrowed$"):
                    call()
        finally:
            resume.set()
            worker.join(30)
        w.close()
        r = native.TesraReader(str(path))
        assert len(r.read_batch(16384)) == len(units)
        r.close()

    def test_an_io_failure_mid_stream_leaves_nothing(self, tmp_path):
        # A file size limit makes the writes of the output thread fail.
        code = f"""
import os, resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
from tesra import _tesra_native as native
from tesra.data.structure import Data
w = native.TesraWriter({str(tmp_path / "x.tesra")!r}, "en", None, (), "0.1", "", "", None, None, (), {{}})
try:
    w.write_many((f"u{{i}}", Data("text " * 20)) for i in range(100000))
    w.close()
except OSError as e:
    print(type(e).__name__, e.errno, w.closed, os.listdir({str(tmp_path)!r}))
"""
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert result.stdout.strip() == f"OSError {errno.EFBIG} True []", result.stderr


# A unit whose placeholder projection is refused: its tag map already holds projection metadata.
REFUSED = unit_block("refused", '  source = "x {y}"\n  tags {\n    source_tag "1" {\n      id = "1"\n'
                     '      type = a.open\n      attribute "tesra.placeholder.kind" = "bogus"\n    }\n'
                     '    source_parts {\n      text = "x {y}"\n      code = "1"\n    }\n  }\n')


def projector():
    return native._UnitProjector(True, True, None)


def test_reader_projects_and_marks_the_units_it_cannot_project(document):
    path = document(unit_block("a", '  source = "%d files"\n'), REFUSED, unit_block("c", '  source = "{n}"\n'), BROKEN)
    r = native.TesraReader(path, projector=projector())
    first, refused, third = r.read_batch()
    assert first[1].source == "{TESRA_P1} files" and first[1].tags.source_tag_map["tesra-ph-1"].original_text == "%d"
    assert len(refused) == 3 and refused[2] is None and refused[1].source == "x {y}"  # as read
    assert third[1].source == "{TESRA_P1}"
    with pytest.raises(ValueError, match="^TSR010"):  # a parse error after them still comes, once they are out
        r.read_batch()


@pytest.mark.parametrize("text", ["naïve café", "é %d ü", "日本 {0}", "ß ${name}", "ø \\\\n", "å ~1~", "%"])
def test_reader_projects_as_the_host_projector_does(document, text):
    quoted = text.replace("\\", "\\\\")
    path = document(unit_block("u", f'  source = "{quoted}"\n  target "fr" {{\n    text = "fr {quoted}"\n  }}\n'))
    [(_, read)] = native.TesraReader(path).read_batch()
    [(_, projected)] = native.TesraReader(path, projector=projector()).read_batch()
    assert read.source == text and projected == projector().project(read)


def test_reader_refuses_a_projector_it_cannot_use(document):
    with pytest.raises(TypeError, match="_UnitProjector"):
        native.TesraReader(document(), projector=object())
    shared = projector()
    r = native.TesraReader(document(unit_block("a")), projector=shared)
    with pytest.raises(RuntimeError, match="Already borrowed"):  # held for the read
        shared.project(Data("%d"))
    with pytest.raises(ValueError, match="read_target_batch reads no projected units"):
        r.read_target_batch("fr")
    r.close()
    assert shared.project(Data("%d")).source == "{TESRA_P1}"  # let go by close


def test_read_into_stores_units_up_to_the_first_the_host_collects(document):
    xliff = '  source = "s"\n  extension "resource_index" = "0"\n'
    translated = '  source = "s"\n  target = "t"\n  extension "resource_index" = "0"\n'
    r = native.TesraReader(document(unit_block("a"), unit_block("x", translated), unit_block("b", xliff),
                                    unit_block("c"), REFUSED), projector=projector())
    units = {"kept": Data("k")}
    count, rest = r.read_into(units, 2)
    assert (count, rest, list(units)) == (2, [], ["kept", "a", "x"])
    count, rest = r.read_into(units, 10)
    assert count == 3 and list(units) == ["kept", "a", "x"]
    assert [item[0] for item in rest] == ["b", "c", "refused"] and len(rest[2]) == 3
    assert r.read_into(units, 10) is None
    with pytest.raises(TypeError, match="needs a dict"):
        r.read_into([], 10)
