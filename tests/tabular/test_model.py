"""Column selectors, language headers, layout resolution and row mapping."""

from __future__ import annotations

import dataclasses
import threading

import pytest

from tesra import tabular as t
from tesra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)

AUTO = t.ColumnSelector.auto()
ABSENT = t.ColumnSelector.absent()
name = t.ColumnSelector.name_selector
index = t.ColumnSelector.index_selector


# --- selectors and option builders ----------------------------------------


@pytest.mark.parametrize(
    "value, allow_absent, expected",
    [
        ("", True, AUTO),
        ("   ", True, AUTO),
        (" AUTO ", True, AUTO),
        ("Auto", False, AUTO),
        ("none", True, ABSENT),
        ("OFF", True, ABSENT),
        ("False", True, ABSENT),
        ("absent", True, ABSENT),
        ("none", False, name("none")),
        ("b", True, index(1)),
        ("B", True, index(1)),
        ("AB", True, index(27)),
        ("ab", True, name("ab")),
        ("Ab", True, name("Ab")),
        ("ABCD", True, name("ABCD")),
        ("1", True, name("1")),
        ("fr", True, name("fr")),
        ("FR", True, index(173)),
        ("  My  Header ", True, name("My  Header")),
    ],
)
def test_selector_from_user(value, allow_absent, expected):
    assert t.selector_from_user(value, allow_absent=allow_absent) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("A", 0), ("Z", 25), ("AA", 26), ("AZ", 51), ("BA", 52), ("ZZ", 701), ("AAA", 702),
     ("xfd", 16383), (" b ", 1), ("ZZZ", 18277)],
)
def test_column_reference_to_index(value, expected):
    assert t.column_reference_to_index(value) == expected


@pytest.mark.parametrize("value", ["ABCD", "", "A1", "é"])
def test_column_reference_errors_quote_the_argument(value):
    with pytest.raises(ValueError) as caught:
        t.column_reference_to_index(value)
    assert str(caught.value) == (
        f"Column reference {value!r} must use spreadsheet letters such as A or AB"
    )


def test_default_options_and_fresh_defaults():
    built = t.build_import_options()
    assert built == t.TabularImportOptions()
    one, two = t.TabularImportOptions(), t.TabularImportOptions()
    assert one.target_columns is not two.target_columns
    assert len({id(one.source_column), id(one.id_column), id(one.status_column), id(one.comment_column)}) == 4
    exported = t.TabularExportOptions()
    assert exported.column_order == () and exported.header_style == "generic"
    with pytest.raises(dataclasses.FrozenInstanceError):
        one.sheet_index = 3  # type: ignore[misc]


@pytest.mark.parametrize(
    "kwargs, targets",
    [
        ({"target_column": "E"}, {"": index(4)}),
        ({"target_column": ""}, {"": AUTO}),
        ({"target_column": "auto"}, {}),
        ({"target_columns": {"fr": "E", "F": "de"}}, {"fr": index(4), "de": index(5)}),
        ({"target_columns": {}, "target_column": "C"}, {"": index(2)}),
        ({"target_columns": {"fr": "none"}}, {"fr": name("none")}),
    ],
)
def test_target_selectors(kwargs, targets):
    built = t.build_import_options(**kwargs)
    assert built.target_columns == targets
    assert list(built.target_columns) == list(targets)


@pytest.mark.parametrize(
    "call",
    [
        lambda: t.build_import_options(header_mode="PRESENT"),
        lambda: t.build_export_options(header_style="Locale"),
    ],
)
def test_enumeration_texts_are_case_sensitive(call):
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: t.build_import_options(include_header_as_data=1),
        lambda: t.build_import_options(sheet_index=True),
        lambda: t.build_import_options(source_column=None),
        lambda: t.build_import_options(target_columns={"fr": 3}),
        lambda: t.build_export_options(write_header=0),
        lambda: t.TabularImportOptions(header_mode="auto"),
        lambda: t.ColumnSelector.name_selector(3),
        lambda: t.ResolvedTabularLayout(True),
    ],
)
def test_wrong_kinds_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_members_are_accepted_as_texts():
    assert t.build_import_options(header_mode=t.HeaderMode.PRESENT).header_mode is t.HeaderMode.PRESENT
    assert t.build_export_options(header_style="locale").header_style is t.ExportHeaderStyle.LOCALE


# --- language headers, file names, status words ---------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("en", "en"), (" EN ", "en"), ("en_us", "en-US"), ("zh-hant-tw", "zh-Hant-TW"),
        ("es-419", "es-419"), ("de-DE-1996", "de-DE-1996"), ("en-gb-oxendict", "en-GB-oxendict"),
        ("IS", "is"), ("\ufeffen", "en"), ("id", "id"),
        ("english", ""), ("source", ""), ("status", ""), ("en-", ""), ("e", ""), ("qq", ""),
        ("en US", ""), ("\ufeff en", ""),
        # Three-letter languages, with script and region.
        ("dsb", "dsb"), ("AST", "ast"), ("kab_dz", "kab-DZ"), ("yue-hant-hk", "yue-Hant-HK"), ("kok", "kok"),
        # Words tables head columns with are no languages.
        *((word, "") for word in (
            "key", "note", "fix", "ref", "tag", "url", "max", "min", "len", "msg", "txt", "doc", "src", "dst",
            "val", "num", "new", "old", "row", "col", "ctx", "app", "log", "err", "sum", "qty", "img", "seq",
            "pos", "idx", "yes", "all", "cat", "grp", "org", "loc", "ver", "rev", "bug", "pkg", "str", "uid",
            "raw", "out", "dev", "api", "var", "def", "dir", "ext", "tip", "day", "age", "sku", "tax", "fee",
            "mon", "tue", "wed", "thu", "fri", "sun", "jan", "dec", "use", "fmt", "web",
        )),
    ],
)
def test_normalize_language_header(value, expected):
    assert t.normalize_language_header(value) == expected


@pytest.mark.parametrize(
    "path, expected",
    [
        ("data/en-fr.csv", ("en", "fr")),
        ("en_US-fr_FR.xlsx", ("en-US", "fr-FR")),
        ("en-US-fr-FR.csv", ("en-US", "fr-FR")),
        ("en_US_fr_FR.csv", ("en-US", "fr-FR")),
        ("en-fr", ("en", "fr")),
        ("glossary.csv", ("", None)),
        ("en.fr.csv", ("", None)),
        ("archive.en-fr.csv", ("", None)),
        ("dir\\en-fr.csv", ("", None)),
        ("en-GB_fr.csv", ("", None)),
        ("en-US_fr-FR.csv", ("en-US", "fr-FR")),
    ],
)
def test_infer_locales_from_filename(path, expected):
    assert t.infer_locales_from_filename(path) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("", TranslationStatus.UNKNOWN), ("   ", TranslationStatus.UNKNOWN),
     ("done", TranslationStatus.UNKNOWN), ("Translated", TranslationStatus.TRANSLATED),
     ("  approved ", TranslationStatus.APPROVED)],
)
def test_parse_status(value, expected):
    assert t.parse_status(value) is expected


def test_status_cache_is_bounded_and_thread_safe():
    t._parse_status_cached.cache_clear()
    words = [f"word{n}" for n in range(70)] + ["Reviewed"]

    def work():
        for word in words:
            t.parse_status(word)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert t._parse_status_cached.cache_info().currsize == 64
    assert t.parse_status("Reviewed") is TranslationStatus.REVIEWED


def test_cell_text():
    import datetime

    assert [t.cell_text(v) for v in (None, "x", 1, 1.0, 1e16, True)] == ["", "x", "1", "1.0", "1e+16", "True"]
    assert t.cell_text(datetime.datetime(2024, 1, 31, 12, 30)) == "2024-01-31 12:30:00"
    assert t.cell_text(datetime.date(2024, 1, 31)) == "2024-01-31"


# --- layout resolution ------------------------------------------------------


def resolve(header, *, source="", target=None, width=None, label="csv", **options):
    return t.resolve_tabular_layout(
        header, len(header) if width is None else width, t.build_import_options(**options),
        source, target, label,
    )


LAYOUT_CASES = [
    # header, kwargs, (source column, targets, target_locale, target_locales)
    ([], {}, (0, {}, None, ())),
    (["source", "target"], {}, (0, {"": 1}, None, ())),
    ([" Source ", "TARGET"], {"target": "de_DE"}, (0, {"de-DE": 1}, "de-DE", ("de-DE",))),
    (["en", "fr"], {"target": "de"}, (0, {}, "de", ("de",))),
    (["en", "fr", "de"], {"source": "en"}, (0, {"fr": 1, "de": 2}, None, ("fr", "de"))),
    (["en-US", "en-GB", "fr"], {"source": "en"}, (0, {"en-GB": 1, "fr": 2}, None, ("en-GB", "fr"))),
    (["en", "fr"], {"source": "en", "target": "en-GB"}, (0, {"en-GB": 0}, "en-GB", ("en-GB",))),
    (["en", "fr", "fr", "de"], {"source": "en", "strict_language_headers": False},
     (0, {"fr": 2, "de": 3}, None, ("fr", "de"))),
    (["2023", "2024"], {}, (0, {}, None, ())),
    (["source", "target"], {"header_mode": "absent"}, (0, {}, None, ())),
    (["a", "b", "c"], {"target_column": "C"}, (0, {"": 2}, None, ())),
    (["a", "b", "c"], {"target_column": "C", "target": "fr"}, (0, {"fr": 2}, "fr", ("fr",))),
]


@pytest.mark.parametrize("header, kwargs, expected", LAYOUT_CASES)
def test_layout_cases(header, kwargs, expected):
    layout = resolve(header, **kwargs)
    got = (layout.source_column, dict(layout.target_columns), layout.target_locale, layout.target_locales)
    assert got == expected
    assert list(layout.target_columns) == list(expected[1])
    assert layout.target_languages == tuple(t.parse_base_lang(x) for x in layout.target_locales)


def test_layout_roles_extras_and_locales():
    layout = resolve(["\ufeffID", "en", "fr", " note ", "", "Status", "comment"], source="en", width=9)
    assert layout.has_header and layout.id_column == 0
    assert (layout.status_column, layout.comment_column) == (5, 6)
    assert dict(layout.extra_columns) == {"note": 3, "column_4": 4, "column_7": 7, "column_8": 8}
    assert layout.source_locale == "en" and layout.source_language == "en"
    no_header = resolve(["1", "2"], preserve_extra_columns=True)
    assert not no_header.has_header and no_header.extra_columns == {}
    assert (no_header.id_column, no_header.status_column) == (-1, -1)


def test_absent_source_selector_behaves_like_auto():
    options = t.TabularImportOptions(source_column=t.ColumnSelector.absent())
    layout = t.resolve_tabular_layout(["x", "source"], 2, options, "", None, "csv")
    assert layout.source_column == 1
    assert t.build_import_options(source_column="absent").source_column == name("absent")


def test_absent_header_still_takes_the_source_locale_from_the_source_column():
    layout = resolve(["fr", "en"], source="de", header_mode="absent")
    assert layout.source_column == 0 and layout.source_locale == "fr"


def test_empty_first_row():
    layout = resolve([], width=0)
    assert (layout.source_column, layout.has_header) == (0, False)
    with pytest.raises(ValueError, match="^XLSX header row is required but file is empty$"):
        resolve([], header_mode="present", label="xlsx")
    assert resolve(["", ""], header_mode="present").has_header


@pytest.mark.parametrize(
    "header, kwargs, message",
    [
        (["en", "fr", "fr"], {}, "Duplicate language header 'fr' is ambiguous"),
        (["a", "b"], {"source_column": "C"}, "Source column index 2 is outside the csv row width"),
        (["1", "2"], {"id_column": "key"}, "Id column selector 'key' requires a header row"),
        (["source", "x"], {"status_column": "state"}, "Status column selector 'state' does not resolve"),
        (["source", "x"], {"target_column": ""}, "Target column selector for '' does not resolve"),
        (["source", "x"], {"target_columns": {"fr": "nope"}}, "Target column selector 'nope' does not resolve"),
    ],
)
def test_layout_errors(header, kwargs, message):
    with pytest.raises(ValueError) as caught:
        resolve(header, **kwargs)
    assert str(caught.value) == message


def test_index_selector_may_reach_past_the_first_row_up_to_the_width():
    assert resolve(["a"], width=3, target_column="C").target_columns == {"": 2}


# --- rows to units ----------------------------------------------------------


def test_make_tabular_data_single_and_multi_target():
    layout = resolve(["id", "en", "fr", "de", "status", "comment", "note"], source="en")
    row = ["", " Hi ", "Salut", "", " Approved ", "  c  ", ""]
    unit_id, unit = t.make_tabular_data(row, 4, layout, "csv", None)
    assert unit_id == "csv:4" and unit.source == " Hi " and unit.target is None
    assert unit.targets == {
        "fr": TargetData(text="Salut", status=TranslationStatus.APPROVED),
        "de": TargetData(text=None, status=TranslationStatus.APPROVED),
    }
    assert unit.comments == [Comment(context="c")] and unit.extensions == {}
    unit_id, unit = t.make_tabular_data([" ", "x", "y"], 0, layout, "xlsx", "fr")
    assert unit_id == " " and unit.target == "y" and unit.targets == {}
    assert unit.status is TranslationStatus.UNKNOWN and unit.comments == []
    # Single-target lookup is exact: fr-FR is not the fr column.
    assert t.make_tabular_data(["", "x", "y"], 0, layout, "csv", "fr-FR")[1].target is None


def test_lone_target_header_keeps_its_translations():
    layout = resolve(["source", "target"])
    locale = t.ensure_single_target(layout, None)
    assert locale == ""
    assert t.make_tabular_data(["Hello", "Bonjour"], 0, layout, "csv", locale)[1].target == "Bonjour"
    # With a known locale the layout's own answer stands.
    fr = resolve(["source", "target"], target="fr")
    assert t.ensure_single_target(fr, "de") == "fr"


def test_cells_that_are_read_must_be_text():
    layout = resolve(["source", "other"], preserve_extra_columns=False)
    t.make_tabular_data(["x", 3], 0, layout, "csv", "")  # unread cell: anything
    with pytest.raises(TypeError):
        t.make_tabular_data([3, "x"], 0, layout, "csv", "")


def test_iter_data_rows_numbering():
    header = resolve(["source"])
    assert list(t.iter_data_rows(["source"], iter([["a"], ["b"]]), header)) == [(0, ["a"]), (1, ["b"])]
    as_data = resolve(["source"], include_header_as_data=True)
    assert [i for i, _ in t.iter_data_rows(["source"], iter([["a"]]), as_data)] == [0, 1]


def test_iter_items():
    document = BaseStructure(source_locale="en", target_locale=None, data={"a": Data(source="x")})
    assert list(t.iter_items(document)) == list(t.iter_items(document)) == [("a", document.data["a"])]
    stream = StreamingStructure(source_locale="en", target_locale=None, items=iter([("a", Data(source="x"))]))
    assert t.iter_items(stream) is stream.items
    with pytest.raises(TypeError):
        t.iter_items({})


def test_huge_index_is_clipped_in_the_message():
    options = t.TabularImportOptions(source_column=t.ColumnSelector.index_selector(10**3000))
    with pytest.raises(ValueError) as caught:
        t.resolve_tabular_layout(["a"], 1, options, "", None, "csv")
    assert len(str(caught.value)) < 100


def test_the_csv_formula_guard_is_undone_exactly_and_never_leaves_a_formula():
    """Every short text over the characters that matter: the reader's rule inverts the writer's."""
    import itertools

    from tesra.tabular import guard_csv_cell, unguard_csv_cell

    alphabet = ["'", "=", "-", "@", "\t", "\r", "+", "a"]
    for length in range(5):
        for letters in itertools.product(alphabet, repeat=length):
            text = "".join(letters)
            cell = guard_csv_cell(text)
            assert unguard_csv_cell(cell) == text
            assert cell[:1] not in ("=", "+", "-", "@", "\t", "\r")
            # Any cell read and written again comes back, guarded when it was a bare formula.
            assert guard_csv_cell(unguard_csv_cell(text)) in (text, "'" + text)
