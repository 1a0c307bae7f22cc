"""Units mapped to the column names and records of a written table."""

from __future__ import annotations

import pytest

from tesra import tabular as t
from tesra.data.structure import BaseStructure, Comment, Data, TargetData, TranslationStatus


def doc(source="en", target=None, targets=()):
    return BaseStructure(source_locale=source, target_locale=target, data={}, target_locales=tuple(targets))


def opts(**kwargs):
    return t.build_export_options(**kwargs)


@pytest.mark.parametrize(
    "document, options, expected",
    [
        (doc(), {}, ["id", "source", "status", "comment"]),
        (doc(target="fr"), {}, ["id", "source", "target", "status", "comment"]),
        (doc(target="fr"), {"header_style": "locale"}, ["id", "en", "fr", "status", "comment"]),
        (doc(targets=("fr",)), {"header_style": "locale"}, ["id", "en", "target", "status", "comment"]),
        (doc(targets=("fr", "de")), {}, ["id", "source", "target_fr", "target_de", "status", "comment"]),
        (doc(targets=("fr", "de")), {"header_style": "locale"}, ["id", "en", "fr", "de", "status", "comment"]),
        (doc(targets=("fr", "de")), {"target_column_name": "T"}, ["id", "source", "T", "status", "comment"]),
        (doc(target="fr"), {"source_column_name": "S"}, ["id", "S", "target", "status", "comment"]),
        (doc(source=""), {"header_style": "locale"}, ["id", "source", "status", "comment"]),
        (doc(target="fr"), {"include_id": False, "include_target": False, "include_status": False,
                            "include_comment": False}, ["source"]),
        (doc(), {"column_order": ("comment", "id", "comment", "zz")}, ["comment", "id", "comment", "zz"]),
        # Locales spelled like a role word never take a role's column name.
        (doc(source="id", target="fr"), {"header_style": "locale"}, ["id", "source", "fr", "status", "comment"]),
        (doc(target="id"), {"header_style": "locale"}, ["id", "en", "target", "status", "comment"]),
        (doc(targets=("id", "fr")), {"header_style": "locale"}, ["id", "en", "target_id", "fr", "status", "comment"]),
    ],
)
def test_export_fieldnames(document, options, expected):
    assert t.export_fieldnames(document, opts(**options)) == expected


def record(document, unit, **options):
    o = opts(**options)
    return t.export_record(document, "u1", unit, t.export_fieldnames(document, o), o)


def test_record_cells():
    unit = Data(
        source="Hello", target="Bonjour", status=TranslationStatus.TRANSLATED,
        comments=[Comment(context="a"), Comment(context=""), Comment(context="b")],
    )
    assert record(doc(target="fr"), unit) == {
        "id": "u1", "source": "Hello", "target": "Bonjour", "status": "translated", "comment": "a; b",
    }
    assert record(doc(), Data(source="x"), column_order=("target", "status")) == {"target": "", "status": ""}


def test_multi_target_records():
    unit = Data(
        source="Hello", target="legacy",
        targets={
            "fr": TargetData(text="Salut", status=TranslationStatus.UNKNOWN),
            "de": TargetData(text="Hallo", status=TranslationStatus.TRANSLATED),
        },
    )
    document = doc(targets=("fr", "de", "es"))
    got = record(document, unit, column_order=("target_fr", "target_de", "target_es", "fr", "status"))
    # A locale without an entry falls back on the legacy target (its locale unknown).
    assert got == {"target_fr": "Salut", "target_de": "Hallo", "target_es": "legacy", "fr": "Salut",
                   "status": "translated"}
    plain = Data(source="x", targets={"fr": TargetData(text="y")})
    assert record(doc(targets=("fr", "de")), plain)["status"] == ""


def test_a_locale_named_like_the_id_column_does_not_clobber_the_id():
    unit = Data(source="Halo", targets={"id": TargetData(text="Halo!")}, status=TranslationStatus.NEW)
    for document in (doc(target="id"), doc(targets=("id", "fr"))):
        got = record(document, unit)
        assert got["id"] == "u1"
        assert "Halo!" in got.values()
    source_id = doc(source="id", target="en")
    got = record(source_id, Data(source="Halo", target="Hello"), header_style="locale")
    assert got == {"id": "u1", "source": "Halo", "en": "Hello", "status": "", "comment": ""}


def test_source_column_named_status_holds_the_status():
    got = record(doc(), Data(source="x", status=TranslationStatus.NEW), source_column_name="status")
    assert got == {"id": "u1", "status": "new", "comment": ""}


@pytest.mark.parametrize(
    "call",
    [
        lambda: t.export_fieldnames({}, opts()),
        lambda: t.export_fieldnames(doc(), {}),
        lambda: t.export_record(doc(), 1, Data(source="x"), ["id"], opts()),
        lambda: t.export_record(doc(), "a", Data(source="x", comments=["c"]), ["id"], opts()),
    ],
)
def test_mapping_type_errors(call):
    with pytest.raises(TypeError):
        call()
