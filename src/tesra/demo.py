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


def _native_text_round_trip(document: BaseStructure) -> None:
    """Write the document as a native text file and read it back."""
    from tesra.io.temporaries import PrivateDirectory
    from pathlib import Path

    from tesra import _tesra_native

    with PrivateDirectory("tesra-demo-") as folder:
        path = Path(folder) / "sample.tesra"
        writer = _tesra_native.TesraWriter(
            str(path), document.source_locale, document.target_locale, document.target_locales,
            document.format_version, document.export_origin, document.export_timestamp,
            document.source_language, document.target_language, document.target_languages,
            document.extensions,
        )
        try:
            writer.write_many(document.data.items())
        except BaseException:
            writer.abort()
            raise
        writer.close()
        size = path.stat().st_size
        reader = _tesra_native.TesraReader(str(path))
        try:
            units = dict(reader.read_batch())
        finally:
            reader.close()
    same = units == document.data
    print(f"native text file: {size} bytes, {len(units)} units read back, "
          f"{'equal' if same else 'DIFFERENT'} to the document")


def _placeholders_and_plurals() -> None:
    from tesra import _tesra_native
    from tesra.messages import format_message, gettext_plural_forms, plural_category

    text = "{count} files, %s left"
    projected, _, _, _ = _tesra_native.project_placeholders(text)
    canonical, signature = _tesra_native.canonicalize_placeholders(text)
    print(f"placeholders: {text!r} -> {projected!r} (signature {signature})")
    print(f"plurals: ru 3 is {plural_category('ru', 3)}, 5 is {plural_category('ru', 5)}; "
          f"de Plural-Forms: {gettext_plural_forms('de')}")
    message = "{n, plural, one {# file} other {# files}}"
    print(f"message format: {message!r} with n=1 -> "
          f"{format_message(message, {'n': 1}, locale='en')!r}, n=7 -> "
          f"{format_message(message, {'n': 7}, locale='en')!r}")


def _bundled_sample(folder: str, name: str = "sample.tesra") -> str:
    """A sample file shipped with the package, as a file path."""
    from importlib import resources
    from pathlib import Path

    path = Path(folder) / name
    path.write_bytes(resources.files("tesra._data").joinpath(name).read_bytes())
    return str(path)


# The bundled interchange samples, as other tools write them.
_INTERCHANGE_SAMPLES = {
    "sample.tmx": "EN-US/FR-FR codes, CR LF line ends",
    "sample.xlf": "XLIFF 1.2, en-us/fr-fr codes",
    "sample.po": "Language: fr_FR",
}
_OUTPUT_SUFFIXES = {".tmx": ".tmx", ".xlf": ".xliff", ".po": ".po"}


def _translation_pairs(document: BaseStructure) -> list[tuple[str, str | None]]:
    pairs = []
    for unit in document.data.values():
        target = unit.target
        if target is None and len(unit.targets) == 1:
            target = next(iter(unit.targets.values())).text
        pairs.append((unit.source, target))
    return pairs


def _tool_verdict(path: str) -> str:
    """What msgfmt -c (catalogues) or xmllint (XML) says of a file, where installed."""
    import os
    import shutil
    import subprocess

    if path.endswith(".po"):
        tool, command = "msgfmt -c", ["msgfmt", "-c", "-o", os.devnull, path]
    else:
        tool, command = "xmllint", ["xmllint", "--noout", "--nonet", path]
    if shutil.which(command[0]) is None:
        return f"{tool} not installed"
    result = subprocess.run(command, capture_output=True, text=True)
    return f"passed {tool}" if result.returncode == 0 else f"FAILED {tool}: {result.stderr.strip()}"


def _interchange_tour(folder: str) -> None:
    """Read the bundled TMX, XLIFF and PO, convert each into the other two
    formats, and read every output back."""
    from pathlib import Path

    from tesra import Tesra

    for name, written_as in _INTERCHANGE_SAMPLES.items():
        source = _bundled_sample(folder, name)
        facade = Tesra.parse(source)
        document = facade.document
        pairs = _translation_pairs(document)
        print(f"{name} ({written_as}): {len(pairs)} units, "
              f"{document.source_locale or '(no source locale)'} -> {document.target_locale}")
        own = _OUTPUT_SUFFIXES[Path(name).suffix]
        for suffix in _OUTPUT_SUFFIXES.values():
            if suffix == own:
                continue
            output = str(Path(folder) / f"{Path(name).stem}-from-{own[1:]}{suffix}")
            facade.output(output)
            again = _translation_pairs(Tesra.parse(output).document)
            verdict = "same texts" if again == pairs else "DIFFERENT texts"
            print(f"  -> {Path(output).name}: {len(again)} units read back, {verdict}; "
                  f"{_tool_verdict(output)}")


def _facade_tour(folder: str) -> None:
    """Read the bundled sample, query it, write it as native JSON and JSONL."""
    from pathlib import Path

    from tesra import Tesra

    facade = Tesra.parse(_bundled_sample(folder))
    document = facade.document
    print(f"sample.tesra: {len(document.data)} units, {document.source_locale} -> "
          f"{document.target_locale}")
    for unit_id, unit in list(facade.all())[:3]:
        print(f"- {unit_id} [{unit.status}] {unit.source!r} -> {unit.target!r}")
    following = facade.next("app.save")
    print(f"after app.save comes {following[0] if following else None}; "
          f"approved: {facade.where('status', 'approved')}")
    query = "Save the changes"
    print(f"fuzzy find {query!r}:")
    for result in facade.fuzzy_find(query, limit=3):
        print(f"  {result.unit_id} {result.kind} {result.score:.2f} -> {result.translation!r}")
    as_json = Path(folder) / "sample.json"
    facade.output(as_json)
    again = Tesra.parse(str(as_json))
    lines = Tesra.to_jsonl(_bundled_sample(folder), Path(folder) / "sample.jsonl")
    count = len(lines.read_text(encoding="utf-8").splitlines())
    print(f"native JSON: {as_json.stat().st_size} bytes, read back "
          f"{'equal' if again.document == document else 'DIFFERENT'}; JSONL: {count} lines")


# The "translator" of the document tour: French for every source text.
_FRENCH = {
    "Dear customer,": "Cher client,",
    "Your order has shipped.": "Votre commande est partie.",
    "Welcome": "Bienvenue",
    "Opening hours": "Heures d'ouverture",
    "We are open every day.": "Nous sommes ouverts tous les jours.",
}

_WORD_MAIN = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
_WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
_OFFICE_DOCUMENT = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"


def minimal_docx(path: str, paragraphs: list[str]) -> None:
    """Write a minimal DOCX package (content types, one relationship, the
    main document) with one run per paragraph."""
    import zipfile
    from xml.sax.saxutils import escape

    body = "".join(
        f'<w:p><w:r><w:t xml:space="preserve">{escape(text)}</w:t></w:r></w:p>' for text in paragraphs
    )
    parts = {
        "[Content_Types].xml": (
            '<?xml version="1.0" encoding="UTF-8"?>'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            f'<Override PartName="/word/document.xml" ContentType="{_WORD_MAIN}"/></Types>'
        ),
        "_rels/.rels": (
            '<?xml version="1.0" encoding="UTF-8"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{_OFFICE_DOCUMENT}" Target="word/document.xml"/></Relationships>'
        ),
        "word/document.xml": (
            f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{_WORD_NS}">'
            f"<w:body>{body}</w:body></w:document>"
        ),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, xml in parts.items():
            archive.writestr(name, xml)


_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Welcome</title></head>
<body><h1>Opening hours</h1><p>We are open every day.</p></body></html>
"""


def _translate_through_xliff(original: str, regenerate) -> None:
    """Read an original, write it as XLIFF, fill the targets as a translator
    would, regenerate the original in French and read the result back."""
    from pathlib import Path

    import tesra

    path = Path(original)
    document = tesra.parse.file(original)
    if not document.source_locale:
        document.source_locale = "en"
    exchange = str(path.with_suffix(".xlf"))
    tesra.write.xliff(document, exchange)
    translated = tesra.parse.file(exchange)
    translated.target_locale = "fr"
    for unit in translated.data.values():
        unit.target = _FRENCH[unit.source]
    translated_exchange = str(path.with_name(path.stem + ".fr.xlf"))
    tesra.write.xliff(translated, translated_exchange)
    output = str(path.with_name(path.stem + ".fr" + path.suffix))
    regenerate(tesra.parse.file(translated_exchange), original, output)
    texts = [unit.source for unit in tesra.parse.file(output).data.values()]
    print(f"{path.name}: {len(document.data)} units -> {Path(exchange).name} -> "
          f"{Path(translated_exchange).name} -> {Path(output).name}: {' | '.join(texts)}")


def _document_tour(folder: str) -> None:
    """The main job on a small letter and web page made here."""
    from pathlib import Path

    import tesra

    regen = tesra.parse.write.regen
    letter = str(Path(folder) / "letter.docx")
    minimal_docx(letter, ["Dear customer,", "Your order has shipped."])
    _translate_through_xliff(letter, lambda doc, src, out: regen.docx(doc, src, out, target_locale="fr"))
    page = Path(folder) / "page.html"
    page.write_text(_PAGE, encoding="utf-8")
    _translate_through_xliff(str(page), regen.html)


def main() -> None:
    from tesra.io.temporaries import PrivateDirectory

    from tesra import _tesra_native

    print(f"tesra native engine {_tesra_native.backend_version()}")
    with PrivateDirectory("tesra-demo-") as folder:
        _interchange_tour(folder)
        _facade_tour(folder)
        _document_tour(folder)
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
    _native_text_round_trip(document)
    _placeholders_and_plurals()


if __name__ == "__main__":
    main()
