"""A catalogue's plural forms are named by its own Plural-Forms rule, not by
their position: both readers (the host's and the engine's) give each form
the category whose counts it takes, and write.xliff's groups carry forms
that land by those categories."""

from __future__ import annotations

import pytest

from tesra import _tesra_native as native
from tesra.parsers.po import PoExtractor

from .engine_plural_table import TABLE, engine_table

FR_THREE = "nplurals=3; plural=(n == 0 || n == 1) ? 0 : n != 0 && n % 1000000 == 0 ? 1 : 2;"
SL_OTHER_FIRST = "nplurals=4; plural=(n%100==1 ? 1 : n%100==2 ? 2 : n%100==3 || n%100==4 ? 3 : 0);"

# (Language, Plural-Forms, forms held by the entry, the category of each).
CASES = [
    pytest.param("fr", "nplurals=2; plural=(n > 1);", 2, ["one", "other"], id="fr-2"),
    pytest.param("pt_BR", "nplurals=2; plural=(n > 1);", 2, ["one", "other"], id="pt_BR-2"),
    pytest.param("fr", FR_THREE, 3, ["one", "many", "other"], id="fr-3"),
    pytest.param("sl", SL_OTHER_FIRST, 4, ["other", "one", "two", "few"], id="sl-other-first"),
    pytest.param("sl", "nplurals=4; plural=(n%100==1 ? 0 : n%100==2 ? 1 : n%100==3 || n%100==4 ? 2 : 3);", 4,
                 ["one", "two", "few", "other"], id="sl-cldr"),
    pytest.param("ga", "nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;", 3, ["one", "two", "other"], id="ga-3"),
    pytest.param("ar", "nplurals=6; plural=n==1 ? 0 : n==0 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : "
                 "n%100>=11 ? 4 : 5;", 6, ["one", "zero", "two", "few", "many", "other"], id="ar-one-first"),
    pytest.param("pl", "nplurals=2; plural=(n != 1);", 2, ["one", None], id="pl-2-joins-few-and-many"),
    pytest.param("en", "nplurals=3; plural=(n==1 ? 0 : n<10 ? 1 : 2);", 3, ["one", None, None],
                 id="en-other-over-two-forms"),
    # No rule declared: the language's, for an entry of all its forms.
    pytest.param("ru", None, 3, ["one", "few", "many"], id="ru-undeclared"),
    pytest.param("ru", None, 2, ["one", None], id="ru-undeclared-short"),
    pytest.param("xx", "nplurals=2; plural=(n != 1);", 2, [None, None], id="unknown-language"),
]


def _catalogue(path, language, rule, forms):
    header = [f'"Language: {language}\\n"', '"Content-Type: text/plain; charset=UTF-8\\n"']
    if rule is not None:
        header.append(f'"Plural-Forms: {rule}\\n"')
    lines = ['msgid ""', 'msgstr ""', *header, "", 'msgid "%d file"', 'msgid_plural "%d files"',
             *(f'msgstr[{n}] "f{n}"' for n in range(forms))]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def _host(path):
    return [unit.plural.category for _, unit in PoExtractor(str(path)).extract(runtime_placeholders=False, inline_placeholders=False)]


def _native(path):
    reader = native.PoReader(str(path))
    units = []
    while batch := reader.read_batch(64):
        units.extend(unit.plural.category for _, unit in batch)
    return units


@pytest.mark.parametrize(("language", "rule", "forms", "expected"), CASES)
@pytest.mark.parametrize("read", [_host, _native], ids=["host", "native"])
def test_forms_are_named_by_their_own_rule(tmp_path, read, language, rule, forms, expected):
    path = tmp_path / "c.po"
    _catalogue(path, language, rule, forms)
    assert [None if category is None else str(category) for category in read(path)] == expected


def test_the_engine_table_is_the_hosts_cldr_data():
    # The engine names forms by the same CLDR rules as the host.
    assert TABLE.read_text(encoding="utf-8") == engine_table(), "run tests/po/engine_plural_table.py"
