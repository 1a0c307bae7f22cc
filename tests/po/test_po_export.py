"""PO catalogue export: output forms, plural regrouping, header, entries."""

from __future__ import annotations

import asyncio
import glob
import os
import threading

import polib
import pytest

from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TranslationStatus,
)
from tesra import parse
from tesra.exporters import po
from tesra.exporters.po import export_po, export_po_async
from tesra.parsers.po import PoExtractor
from tesra.io.temporaries import temporary_directory

from .catalogue_check import Countdown, msgfmt_check


def check_catalogue(path) -> polib.POFile:
    """The file passes the gettext compiler's checks; returns it parsed."""
    msgfmt_check(path)
    return polib.pofile(str(path))


def doc(data, *, target_locale="de", target_locales=(), **kwargs) -> BaseStructure:
    return BaseStructure(
        source_locale="en", target_locale=target_locale, data=dict(data), target_locales=target_locales, **kwargs
    )


def plural(source, target, variant, category=None, **extensions) -> Data:
    return Data(
        source=source,
        target=target,
        status=TranslationStatus.TRANSLATED,
        plural=Plural(variant=variant, category=category),
        extensions=extensions,
    )


def test_single_file_with_entries_and_header(tmp_path):
    out = tmp_path / "out"  # no suffix: still one catalogue when a locale is selected
    document = doc(
        {
            "Save": Data(source="Save", target="Speichern", status=TranslationStatus.TRANSLATED),
            "Open": Data(
                source="Open",
                target="Offnen",
                status=TranslationStatus.DRAFT,
                extensions={"flags": "c-format, fuzzy, ,no-wrap ", "references": "src/a.c:10, README"},
                comments=[Comment(context="note", extensions={"po_comment_kind": "translator"})],
            ),
        },
        export_origin="tesra-test",
    )
    export_po(document, out)
    catalogue = check_catalogue(out)
    assert catalogue.metadata["Language"] == "de"
    assert catalogue.metadata["X-Generator"] == "tesra-test"
    assert catalogue.metadata["Plural-Forms"].startswith("nplurals=2")
    first, second = catalogue
    assert (first.msgid, first.msgstr, first.comment) == ("Save", "Speichern", "")
    assert second.flags == ["fuzzy", "c-format", "no-wrap"]
    assert second.occurrences == [("src/a.c", "10"), ("README", "")]
    assert second.tcomment == "note"


def test_empty_document_holds_only_the_header(tmp_path):
    out = tmp_path / "empty.po"
    export_po(doc({}), out)
    catalogue = check_catalogue(out)
    assert len(catalogue) == 0 and catalogue.metadata["Language"] == "de"


def test_plural_variants_regroup_wherever_they_stand(tmp_path):
    out = tmp_path / "p.po"
    document = doc(
        {
            "file[0]": plural("file", "Datei", "files", PluralCategory.ONE),
            "other": Data(source="other", target="andere", status=TranslationStatus.TRANSLATED),
            "file[1]": plural("files", "Dateien", "files", PluralCategory.OTHER),
        }
    )
    export_po(document, out)
    entries = list(check_catalogue(out))
    assert [entry.msgid for entry in entries] == ["file", "other"]
    assert entries[0].msgid_plural == "files"
    assert entries[0].msgstr_plural == {0: "Datei", 1: "Dateien"}


def test_opening_variant_lands_at_its_own_index(tmp_path):
    # The variant met first is the "other" form: it belongs at index 1, not 0.
    out = tmp_path / "p.po"
    document = doc(
        {
            "n[1]": plural("n", "Dateien", "files", PluralCategory.OTHER),
            "n[0]": plural("n", "Datei", "files", PluralCategory.ONE),
        }
    )
    export_po(document, out)
    (entry,) = check_catalogue(out)
    assert entry.msgstr_plural == {0: "Datei", 1: "Dateien"}


def test_entry_index_does_not_merge_different_messages(tmp_path):
    # Two catalogues read into one document both number their entries from 0.
    out = tmp_path / "p.po"
    document = doc(
        {
            "a[0]": plural("a", "A1", "as", PluralCategory.ONE, po_entry_index="0", po_msgid="a"),
            "a[1]": plural("as", "A2", "as", PluralCategory.OTHER, po_entry_index="0", po_msgid="a"),
            "b[0]": plural("b", "B1", "bs", PluralCategory.ONE, po_entry_index="0", po_msgid="b"),
            "b[1]": plural("bs", "B2", "bs", PluralCategory.OTHER, po_entry_index="0", po_msgid="b"),
        }
    )
    export_po(document, out)
    entries = list(check_catalogue(out))
    assert [(e.msgid, e.msgstr_plural) for e in entries] == [
        ("a", {0: "A1", 1: "A2"}),
        ("b", {0: "B1", 1: "B2"}),
    ]


def test_header_precedence_and_header_units(tmp_path):
    out = tmp_path / "h.po"
    document = doc(
        {
            "one": Data(source="one", target="eins", status=TranslationStatus.TRANSLATED),
            "hdr": Data(
                source="",
                target="Language: fr\nno colon here\nX-Custom:   spaced  \nPlural-Forms: nplurals=2; plural=(n > 1);\n",
                extensions={"xliff_restype": "x-gettext-domain-header"},
            ),
        },
        extensions={"po_metadata_json": '{"Project-Id-Version": "p 1", "Count": 3}'},
        export_origin="ignored",
    )
    export_po(document, out)
    catalogue = check_catalogue(out)
    assert [entry.msgid for entry in catalogue] == ["one"]
    metadata = catalogue.metadata
    assert metadata["Language"] == "fr" and metadata["X-Custom"] == "spaced"
    assert metadata["Project-Id-Version"] == "p 1"
    assert "Count" not in metadata and "X-Generator" not in metadata
    assert metadata["Plural-Forms"] == "nplurals=2; plural=(n > 1);"


@pytest.mark.parametrize("at", [0, 255, 256, 599])
def test_header_unit_anywhere_in_a_large_catalogue(tmp_path, at):
    # The engine takes the units in batches: a header unit is found in any
    # of them, and the entries keep the document's order around it.
    ids = [f"u{i}" for i in range(599)]
    data = {unit_id: Data(source=f"text {unit_id}", target=f"Text {unit_id}") for unit_id in ids}
    items = list(data.items())
    header = Data(source="", target="X-Custom: found\n", extensions={"xliff_restype": "x-gettext-domain-header"})
    items.insert(at, ("hdr", header))
    out = tmp_path / "h.po"
    export_po(doc(dict(items)), out)
    catalogue = check_catalogue(out)
    assert [entry.msgid for entry in catalogue] == [f"text {unit_id}" for unit_id in ids]
    assert catalogue.metadata["X-Custom"] == "found"


def test_header_state_order():
    state = po._HeaderState.from_document(doc({}, export_origin="gen"))
    assert list(state.metadata) == ["Content-Type", "Content-Transfer-Encoding", "Language", "Plural-Forms", "X-Generator"]
    assert state.preserve_gettext_indexes is False
    state = po._HeaderState.from_document(
        doc({}, extensions={"po_metadata_json": '{"Project-Id-Version": "x", "Plural-Forms": "nplurals=1; plural=0;"}'})
    )
    assert list(state.metadata)[:2] == ["Project-Id-Version", "Plural-Forms"]
    assert state.preserve_gettext_indexes is True


@pytest.mark.parametrize(
    ("unit_id", "unit", "marker"),
    [
        ("Save", Data(source="Save"), None),
        ("Save", Data(source="Save", comments=[Comment(context="c", context_key="menu")]), "53617665"),
        ("k", Data(source="Save", extensions={"po_msgid": "Save"}), None),
        ("k", Data(source="Save", extensions={"po_msgid": "Save", "tesra_unit_id": "a"}), "61"),
    ],
)
def test_unit_id_marker(unit_id, unit, marker):
    entry = po._build_entry(unit_id, unit, target_locale="de")
    lines = [line for line in entry.comment.split("\n") if line.startswith("tesra_unit_id_v1:")]
    assert lines == ([] if marker is None else ["tesra_unit_id_v1:" + marker])


def test_obsolete_entry_is_commented_out(tmp_path):
    out = tmp_path / "o.po"
    document = doc(
        {
            "live": Data(source="live", target="x", status=TranslationStatus.TRANSLATED),
            "gone": Data(
                source="gone",
                target="weg",
                status=TranslationStatus.TRANSLATED,
                comments=[Comment(context="old one", extensions={"po_comment_kind": "translator"})],
                extensions={"po_obsolete": " Yes "},
            ),
        }
    )
    export_po(document, out)
    text = out.read_text(encoding="utf-8")
    assert "# old one\n#~ msgid \"gone\"\n#~ msgstr \"weg\"\n" in text
    catalogue = check_catalogue(out)
    assert [e.msgid for e in catalogue.obsolete_entries()] == ["gone"]


@pytest.mark.parametrize(
    ("literal", "expected"),
    [(r'"a\tb"', "a\tb"), (r'"\1012"', "A2"), (r'"\8"', "8"), (r'"\x41"', "A"), (r'"\U0001F600"', "\U0001f600"), ('""', "")],
)
def test_decode_po_literal(literal, expected):
    assert po._decode_po_literal(literal) == expected


@pytest.mark.parametrize(
    ("literal", "message"),
    [(r'"\x4"', "hexadecimal escape: \\\\x4"), ('"abc\\"', "escape prefix"), ("abc", "string literal"), ('"', "string literal")],
)
def test_decode_po_literal_errors(literal, message):
    with pytest.raises(ValueError, match=message):
        po._decode_po_literal(literal)


@pytest.mark.parametrize(
    ("unit_id", "expected"),
    [("apple[007]", ("apple", 7)), ("a[1][2]", ("a[1]", 2)), ("[3]", ("", 3)), ("a[]", None), ("a[1] ", None), ("x\n[1]", None)],
)
def test_plural_suffix(unit_id, expected):
    assert po._plural_suffix(unit_id) == expected


def test_plural_index_errors():
    with pytest.raises(ValueError, match="must not exceed 4294967295"):
        po._plural_suffix("a[4294967296]")
    assert po._gettext_nplurals("plural=(n!=1); nplurals = 3") == 3
    assert po._gettext_nplurals("NPLURALS=2") is None


def test_entry_limits():
    entry = polib.POEntry(msgid="x" * 16777215, msgstr="y")
    po._validate_entry(entry)
    entry.msgstr = "yy"
    with pytest.raises(ValueError, match="16777216-byte rendering limit"):
        po._validate_entry(entry)


@pytest.mark.parametrize(
    ("target_locales", "name", "message"),
    [
        (("de", "fr"), "out.po", "needs a selected target locale"),
        (("de",), "out.po", "needs a selected target locale"),
        (("de", "a/b"), "out", "Unsafe target locale for PO output filename: 'a/b'"),
        (tuple(f"x{i}" for i in range(257)), "out", "at most 256 target locales"),
    ],
)
def test_fan_out_refusals_create_nothing(tmp_path, target_locales, name, message):
    with pytest.raises(ValueError, match=message) as info:
        export_po(doc({"a": Data(source="a")}, target_locale=None, target_locales=target_locales), tmp_path / name)
    if name == "out":  # a refused locale set names the folder it was for
        assert str(tmp_path / name) in str(info.value)
    assert os.listdir(tmp_path) == []


def test_fan_out_writes_one_catalogue_per_locale(tmp_path):
    from tesra.data.structure import TargetData

    unit = Data(
        source="a",
        targets={
            "de": TargetData(text="A-de", status=TranslationStatus.TRANSLATED),
            "fr": TargetData(text="A-fr", status=TranslationStatus.TRANSLATED),
        },
    )
    out = tmp_path / "deep" / "out"
    export_po(doc({"a": unit}, target_locale=None, target_locales=("de", "fr", "it")), out)
    assert sorted(os.listdir(out)) == ["de.po", "fr.po", "it.po"]
    assert [e.msgstr for e in check_catalogue(out / "it.po")] == [""]  # declared, not yet translated
    for locale in ("de", "fr"):
        catalogue = check_catalogue(out / f"{locale}.po")
        assert catalogue.metadata["Language"] == locale
        assert [e.msgstr for e in catalogue] == [f"A-{locale}"]


@pytest.mark.parametrize("streamed", [False, True])
def test_failure_leaves_existing_file_and_no_spool(tmp_path, streamed):
    out = tmp_path / "keep.po"
    out.write_text("before", encoding="utf-8")
    spools = set(glob.glob(os.path.join(temporary_directory(), "tesra-po-export-*")))
    bad = Data(source="x", extensions={"flags": 5})
    document = doc({"ok": Data(source="ok"), "bad": bad})
    if streamed:  # the road that spools to disk
        document = StreamingStructure(source_locale="en", target_locale="de", items=list(document.data.items()))
    with pytest.raises(TypeError):
        export_po(document, out)
    assert out.read_text(encoding="utf-8") == "before"
    # None of its own; stale ones of killed runs may have been cleaned meanwhile.
    assert set(glob.glob(os.path.join(temporary_directory(), "tesra-po-export-*"))) <= spools


# A form at or past the header's nplurals is kept, whichever rule sets the
# count (the locale's, or the document's own header) and whichever road
# writes it (the engine's catalogue for a document in memory, the spool for
# a stream): the count is widened to the longest entry, the rule kept.
# A form at the count itself (German's two forms and msgstr[2]) widens it too.
@pytest.mark.parametrize("streamed", [False, True], ids=["in-memory", "streamed"])
@pytest.mark.parametrize(
    ("extensions", "forms", "rule"),
    [({}, 4, "nplurals=4; plural=(n != 1);"),
     ({"po_metadata_json": '{"Plural-Forms": "plural=0; nplurals=1;"}'}, 4, "plural=0; nplurals=4;"),
     ({}, 3, "nplurals=3; plural=(n != 1);"),
     ({"po_metadata_json": '{"Plural-Forms": "nplurals=2; plural=(n != 1);"}'}, 3, "nplurals=3; plural=(n != 1);")],
    ids=["locale-rule", "own-rule", "locale-rule-at-the-count", "own-rule-at-the-count"],
)
def test_forms_past_nplurals_are_kept(tmp_path, streamed, extensions, forms, rule):
    units = {
        f"f[{k}]": plural("file" if k == 0 else "files", f"Datei {k}", "files", gettext_index=str(k))
        for k in range(forms)
    }
    units["other"] = plural("dir", "Ordner", "dirs", gettext_index="0")
    document = doc(units, extensions=extensions)
    if streamed:
        document = StreamingStructure(
            items=iter(units.items()), source_locale="en", target_locale="de", extensions=extensions
        )
    out = tmp_path / "out.po"
    export_po(document, out)
    files, dirs = check_catalogue(out)
    assert files.msgstr_plural == {k: f"Datei {k}" for k in range(forms)}
    # every entry has the forms the header declares
    assert dirs.msgstr_plural == {0: "Ordner", **{k: "" for k in range(1, forms)}}
    assert f'"Plural-Forms: {rule}\\n"' in out.read_text(encoding="utf-8")


@pytest.mark.parametrize("streamed", [False, True], ids=["in-memory", "streamed"])
def test_unresolvable_placeholder_names_the_catalogue(tmp_path, streamed):
    source = tmp_path / "in.po"
    source.write_text('msgid "%s files"\nmsgstr "%s Dateien"\n', encoding="utf-8")
    document = parse.po(str(source), progress=False)
    (unit,) = document.data.values()
    unit.target += " {TESRA_P2}"  # a placeholder its source does not have
    if streamed:
        document = StreamingStructure(items=iter(document.data.items()), source_locale="en", target_locale="de")
    out = tmp_path / "out.po"
    with pytest.raises(ValueError, match=r"^'.*out\.po', unit '%s files': .* unknown projected placeholder token "
                                         r"\{TESRA_P2\}$"):
        export_po(document, out)
    assert not out.exists()


# No form to hold a plural translation, or more forms than gettext counts
# (a count of thousands of digits among them): refused, naming the file.
@pytest.mark.parametrize(("count", "problem"), [
    ("0", "declares nplurals=0"),
    ("4294967296", "declares more plural forms in Plural-Forms than gettext counts"),
    ("9" * 5000, "declares more plural forms in Plural-Forms than gettext counts"),
])
def test_header_without_plural_forms_is_refused(tmp_path, count, problem):
    out = tmp_path / "n.po"
    document = doc(
        {"f": plural("file", "Datei", "files", gettext_index="0"), "f[1]": plural("files", "Dateien", "files")},
        extensions={"po_metadata_json": '{"Plural-Forms": "nplurals=%s; plural=0;"}' % count},
    )
    with pytest.raises(ValueError, match=r"^'.*n\.po': PO header " + problem):
        export_po(document, out)
    assert not out.exists()


def test_cancelled_async_export_leaves_no_file(tmp_path):
    out = tmp_path / "c.po"
    started = threading.Event()
    release = threading.Event()

    def units():
        yield "a", Data(source="a")
        started.set()
        release.wait(10)
        for index in range(1000):
            yield f"u{index}", Data(source=f"u{index}")

    document = StreamingStructure(source_locale="en", target_locale="de", items=units())

    async def run():
        task = asyncio.ensure_future(export_po_async(document, out))
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 10)
        task.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert not out.exists()


def test_async_export_writes(tmp_path):
    out = tmp_path / "a.po"
    asyncio.run(export_po_async(doc({"Save": Data(source="Save", target="S")}), out))
    assert [e.msgstr for e in check_catalogue(out)] == ["S"]


def test_round_trip_through_the_reader(tmp_path):
    source = tmp_path / "in.po"
    source.write_text(
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n'
        '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
        "# translator note\n#. extracted\n#: src/a.c:3\n#, fuzzy, c-format\n#| msgid \"Olde\"\n"
        'msgctxt "menu"\nmsgid "Open %s"\nmsgstr "Offnen %s"\n\n'
        'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n\n'
        '#~ msgid "old"\n#~ msgstr "alt"\n',
        encoding="utf-8",
    )

    def read(path):
        extractor = PoExtractor(str(path), "en", "de")
        data = dict(extractor.extract())
        return BaseStructure(
            source_locale="en", target_locale="de", data=data, extensions=dict(extractor.extensions)
        )

    first = tmp_path / "first.po"
    export_po(read(source), first)
    second = tmp_path / "second.po"
    export_po(read(first), second)
    original = check_catalogue(source)
    for path in (first, second):
        catalogue = check_catalogue(path)
        assert [(e.msgctxt, e.msgid, e.msgstr, e.msgstr_plural, e.flags, e.occurrences, e.obsolete) for e in catalogue] == [
            (e.msgctxt, e.msgid, e.msgstr, e.msgstr_plural, e.flags, e.occurrences, e.obsolete)
            for e in original
            if not e.obsolete  # the reader leaves obsolete entries out
        ]
        assert catalogue[0].previous_msgid == "Olde"
        assert catalogue.metadata["Plural-Forms"] == "nplurals=2; plural=(n != 1);"


def test_in_memory_export_cancelled_at_any_check_leaves_no_file(tmp_path):
    from tesra.exporters import po

    document = doc({f"u{index}": Data(source=f"u{index}", target=f"v{index}") for index in range(5000)})
    out = tmp_path / "c.po"
    complete = Countdown(10**9)
    po._export_po(document, out, complete, resolve_placeholders=True)
    checks = 10**9 - complete.checks
    out.unlink()
    assert checks > 8  # the engine checks while it reads and while it writes
    for allowed in range(checks):
        po._export_po(document, out, Countdown(allowed), resolve_placeholders=True)
        assert list(tmp_path.iterdir()) == []


def test_a_write_that_fails_midway_leaves_the_target_as_it_was(tmp_path):
    # The file size limit stops the write of the entries part way through
    # (a full disk does the same), in a process of its own.
    import errno
    import subprocess
    import sys

    out = tmp_path / "out.po"
    out.write_bytes(b"earlier\n")
    child = (
        "import resource, signal, sys\n"
        "from tesra.data.structure import BaseStructure, Data\n"
        "from tesra.exporters.po import export_po\n"
        "data = {f'u{i}': Data(source=f'unit {i} ' * 8, target='t') for i in range(20000)}\n"
        "document = BaseStructure(source_locale='en', target_locale='de', data=data)\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n"
        "try:\n"
        "    export_po(document, sys.argv[1])\n"
        "except OSError as error:\n"
        "    print(error.filename, error.strerror)\n"
    )
    result = subprocess.run([sys.executable, "-c", child, str(out)], capture_output=True, text=True, timeout=120)
    assert result.stdout == f"{out} {os.strerror(errno.EFBIG)}\n", result.stderr
    assert out.read_bytes() == b"earlier\n"
    assert list(tmp_path.iterdir()) == [out]
