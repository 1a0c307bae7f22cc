from __future__ import annotations

import sys
import types

import pytest

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType

NASTY = 'q"uote b\\ack \t\r\n \x00 \x1b \x7f é \U0001f600 \u2028 }]'


def rich_unit() -> Data:
    """A unit with every field set, and texts that stress escaping."""
    tie = TieData(NASTY, TieType.PLACEHOLDER_STANDALONE, {"a": NASTY}, NASTY, -5, 7, "p", "n", "<x/>")
    return Data(
        NASTY,
        "",
        {
            "fr": TargetData(
                "Bonjour " + NASTY,
                TranslationStatus.REVIEWED,
                TargetTags({"t": TieData("1", TieType.B_OPEN)}, [TextPart("a"), CodePart("t")]),
                Plural("one", 1, PluralCategory.ONE, {"k": "v"}),
                Meta(usage_count=-1, extensions={"m": NASTY}),
                [Comment("fr note", None, Origin(), None, {})],
                {"x": "y"},
            ),
            "": TargetData(),
        },
        Plural(NASTY, -2, PluralCategory.GENERIC, {}),
        Tags({"s": tie}, {}, [TextPart(NASTY), CodePart("s")], []),
        Meta(-(2**63), "lu", "fu", "cr", "up", 2**63 - 1, 0, {"e": ""}),
        TranslationStatus.APPROVED,
        [
            Comment(NASTY, "ts", Origin("sys", "proj", "me", {"o": NASTY}), "ck", {"c": "1"}),
            Comment("", None, None, None, {}),
        ],
        AdjacentContext("u0", NASTY, "", {"p": "q"}),
        AdjacentContext(),
        {NASTY: NASTY, "empty": ""},
    )


def sample_units() -> dict:
    return {
        "plain": Data("Hello"),
        "rich": rich_unit(),
        "empty records": Data("", None, {}, None, Tags(), Meta(), TranslationStatus.NEW),
        NASTY: Data("x", "y"),
    }


HEADER = dict(
    source_locale="en-US",
    target_locale="fr",
    target_locales=("fr", "de"),
    format_version="0.2",
    export_origin="origin",
    export_timestamp="2024-01-01T00:00:00Z",
    source_language="en",
    target_language="fr",
    target_languages=("fr", "de"),
    extensions={"input_format": "xliff", "xliff_version": "2.0"},
)


def base_document(units=None, **header) -> BaseStructure:
    fields = {**HEADER, **header}
    return BaseStructure(data=sample_units() if units is None else units, **fields)


def streaming_document(units, **header) -> StreamingStructure:
    return StreamingStructure(items=iter(units), **{**HEADER, **header})


def header_of(document) -> dict:
    return {name: getattr(document, name) for name in HEADER}


@pytest.fixture
def preparation(monkeypatch):
    """Export preparation that hands units through and records its calls."""
    calls = []

    def prepare_export_data(data, *, resolve_placeholders):
        calls.append(resolve_placeholders)
        return data

    def prepare_export_document(document, *, resolve_placeholders, refused_as_text=False):
        items = document.data.items() if type(document) is BaseStructure else document.items

        def prepared():
            for unit_id, data in items:
                yield unit_id, prepare_export_data(data, resolve_placeholders=resolve_placeholders)

        return StreamingStructure(
            document.source_locale, document.target_locale, prepared(), document.target_locales,
            document.format_version, document.export_origin, document.export_timestamp,
            document.source_language, document.target_language, document.target_languages,
            dict(document.extensions),
        )

    module = types.ModuleType("tesra.export_projection")
    module.prepare_export_data = prepare_export_data
    module.prepare_export_document = prepare_export_document
    monkeypatch.setitem(sys.modules, "tesra.export_projection", module)
    return calls
