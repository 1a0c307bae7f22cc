"""A small end-to-end run of the library on sample data (``make demo``)."""

from __future__ import annotations

from tesra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from tesra.data.tag_types import TieData, TieType


def sample_document() -> BaseStructure:
    """Three units in English with French and German targets."""
    bold_open = TieData("1", TieType.B_OPEN, position=5, order=0, pair_id="b1", original_text="<b>")
    bold_close = TieData("2", TieType.B_CLOSE, position=9, order=1, pair_id="b1", original_text="</b>")
    units = {
        "greeting": Data(
            "Hello world",
            targets={
                "fr": TargetData("Bonjour le monde", TranslationStatus.APPROVED),
                "de": TargetData("Hallo Welt", TranslationStatus.TRANSLATED),
            },
            meta=Meta(usage_count=12, max_length=40),
            status=TranslationStatus.APPROVED,
            comments=[Comment("Shown on the start page")],
        ),
        "save": Data(
            "Click Save now",
            targets={
                "fr": TargetData(
                    "Cliquez sur Enregistrer",
                    TranslationStatus.DRAFT,
                    TargetTags(
                        {"1": bold_open, "2": bold_close},
                        [TextPart("Cliquez sur "), CodePart("1"), TextPart("Enregistrer"), CodePart("2")],
                    ),
                )
            },
            tags=Tags(
                {"1": bold_open, "2": bold_close},
                source_parts=[TextPart("Click "), CodePart("1"), TextPart("Save"), CodePart("2"),
                              TextPart(" now")],
            ),
            status=TranslationStatus.DRAFT,
            previous_context=AdjacentContext("greeting", "Hello world"),
        ),
        "files": Data(
            "{count} files",
            targets={"de": TargetData("{count} Dateien", TranslationStatus.REVIEWED,
                                      plural=Plural("1", category=PluralCategory.OTHER))},
            plural=Plural("1", category=PluralCategory.OTHER),
            previous_context=AdjacentContext("save", "Click Save now"),
        ),
    }
    return BaseStructure("en", None, units, ("fr", "de"), extensions={"input_format": "demo"})


def _render_parts(parts: list, tag_map: dict) -> str:
    rendered = []
    for part in parts:
        if type(part) is TextPart:
            rendered.append(part.value)
        else:
            tie = tag_map.get(part.ref)
            rendered.append(f"[{tie.type}]" if tie is not None else f"[{part.ref}]")
    return "".join(rendered)


def main() -> None:
    from tesra import _tesra_native

    print(f"tesra native engine {_tesra_native.backend_version()}")
    document = sample_document()
    print(f"document {document.source_locale} -> {', '.join(document.target_locales)}: "
          f"{len(document.data)} units (format {document.format_version})")
    for unit_id, unit in document.data.items():
        print(f"- {unit_id} [{unit.status}] {unit.source!r}")
        if unit.tags is not None and unit.tags.source_parts:
            print(f"    markup: {_render_parts(unit.tags.source_parts, unit.tags.source_tag_map)}")
        for locale, target in unit.targets.items():
            line = f"    {locale} [{target.status}] {target.text!r}"
            if target.plural is not None:
                line += f" (plural {target.plural.category})"
            print(line)
        for comment in unit.comments:
            print(f"    note: {comment.context}")


if __name__ == "__main__":
    main()
