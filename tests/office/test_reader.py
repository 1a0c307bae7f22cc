"""The in-process reader: package checks, part selection and units of DOCX and PPTX."""

from __future__ import annotations

import io
import os
import re
import zipfile

import pytest

from tesra.office import (
    OfficeExportOptions,
    OfficeImportOptions,
    OfficePackageError,
    OfficeUnsupportedPackageError,
    export_docx,
    import_docx,
    import_pptx,
    stream_docx,
)
from tesra.data.structure import BaseStructure, Data
from tesra.office import backend
from tests.office.packages import (
    DECL,
    DOCX_MAIN,
    PPTX_MAIN,
    REL_DOC,
    W,
    a_paragraph,
    content_types,
    relationships,
    docx,
    word_document,
    pptx,
    slide,
    w_paragraph,
    zip_bytes,
)


def _units(document):
    return {unit_id: unit.source for unit_id, unit in document.data.items()}


def _archive(entries: list[tuple[str, bytes]], *, compression=zipfile.ZIP_STORED) -> zipfile.ZipFile:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            archive.writestr(info, data)
    return zipfile.ZipFile(io.BytesIO(buffer.getvalue()))


CT = (backend.CONTENT_TYPES, content_types({}).encode())


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("entries, options, message", [
    ([CT, ("a", b"x"), ("b", b"y")], OfficeImportOptions(max_zip_entries=2),
     "Office package has too many ZIP entries"),
    ([CT, ("/abs.xml", b"")], OfficeImportOptions(), "Unsafe Office ZIP entry name: '/abs.xml'"),
    ([CT, ("word/../x.xml", b"")], OfficeImportOptions(), "Unsafe Office ZIP entry name: 'word/../x.xml'"),
    ([CT, ("word/", b"")], OfficeImportOptions(), "Unsafe Office ZIP entry name: 'word/'"),
    ([CT, ("a\\b", b"")], OfficeImportOptions(), "Unsafe Office ZIP entry name: 'a\\\\\\\\b'"),
    ([CT, ("a", b""), ("a", b"")], OfficeImportOptions(), "Duplicate Office ZIP entry: a"),
    ([CT, ("a", b"x" * 100)], OfficeImportOptions(max_uncompressed_bytes=100),
     "Office package exceeds max_uncompressed_bytes"),
    ([CT, ("word/vbaProject.BIN", b"")], OfficeImportOptions(),
     "Macro-enabled Office packages are not supported"),
    ([("x.xml", b"")], OfficeImportOptions(), r"Office package is missing \[Content_Types\].xml"),
])
def test_preflight_refusals(entries, options, message):
    with pytest.raises(OfficePackageError, match=f"^{message}$"):
        backend._preflight_zip(_archive(entries), options)


def test_preflight_limits_are_inclusive_and_ratio_refused():
    entries = [CT, ("a", b"x"), ("A", b"y")]  # names differing only in case are distinct
    size = len(CT[1]) + 2
    names = backend._preflight_zip(
        _archive(entries), OfficeImportOptions(max_zip_entries=3, max_uncompressed_bytes=size))
    assert names == {backend.CONTENT_TYPES, "a", "A"}
    bomb = _archive([CT, ("big", b"\0" * 200000)], compression=zipfile.ZIP_DEFLATED)
    with pytest.raises(OfficePackageError, match="^Suspicious compression ratio in Office ZIP entry: big$"):
        backend._preflight_zip(bomb, OfficeImportOptions())


def test_encrypted_entry_is_refused_before_missing_content_types():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("x.xml", b"data")
    raw = bytearray(buffer.getvalue())
    # Set the encryption bit in the local header and the central directory.
    raw[6] |= 1
    central = raw.rfind(b"PK\x01\x02")
    raw[central + 8] |= 1
    with pytest.raises(OfficeUnsupportedPackageError, match="^Encrypted Office packages are not supported$"):
        backend._preflight_zip(zipfile.ZipFile(io.BytesIO(bytes(raw))), OfficeImportOptions())


@pytest.mark.parametrize("parts, expected", [
    ({"word/document.xml": "<x/>", "ppt/presentation.xml": "<x/>"}, "docx"),
    ({"other.xml": "<x/>"}, "pptx"),  # the declared main type alone decides
    ({"xl/workbook.xml": "<x/>"}, "xlsx"),
    ({"Stories/a.xml": "<x/>"}, "idml"),
])
def test_kind_detection(parts, expected):
    overrides = {"other.xml": PPTX_MAIN} if expected == "pptx" else {}
    archive = zipfile.ZipFile(io.BytesIO(zip_bytes({"[Content_Types].xml": content_types(overrides), **parts})))
    names = backend._preflight_zip(archive, OfficeImportOptions())
    assert backend._detect_ooxml_format(archive, names, OfficeImportOptions()) == expected


def test_macro_content_type_and_unknown_kind_are_refused():
    macro = content_types({"word/document.xml": "application/vnd.ms-word.document.macroEnabled.main+xml"})
    for types, message in ((macro, "Macro-enabled Office packages are not supported"),
                           (content_types({}), "Unsupported OOXML package type")):
        archive = zipfile.ZipFile(io.BytesIO(zip_bytes({"[Content_Types].xml": types, "a.xml": "<a/>"})))
        names = backend._preflight_zip(archive, OfficeImportOptions())
        with pytest.raises(OfficeUnsupportedPackageError, match=f"^{message}$"):
            backend._detect_ooxml_format(archive, names, OfficeImportOptions())


def test_docx_units_ids_text_and_context():
    body = (
        w_paragraph("Hello ", "world") + "<w:p/>"
        + "<w:p><w:r><w:t>A</w:t><w:tab/><w:br/><w:t>B</w:t></w:r></w:p>"
        + "<w:p><w:r><w:tab/><w:br/></w:r></w:p>"
        + "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r></w:p>"
    )
    document = import_docx(docx(body), "en_US", "pt-BR", progress=False)
    assert _units(document) == {
        "docx:body:p/0": "Hello world", "docx:body:p/2": "A\t\nB", "docx:body:p/4": "kept",
    }
    first, second, last = document.data.values()
    assert first.previous_context is None and first.next_context.unit_id == "docx:body:p/2"
    assert second.previous_context.source == "Hello world" and last.next_context is None
    assert set(first.extensions) == {"input_format", "office.format", "office.part",
                                     "office.container", "office.source_fingerprint"}
    assert document.source_language == "en" and document.target_language == "pt"
    assert document.extensions["office.source_fingerprint"].startswith("sha256:")
    assert document.extensions["office.worker_version"] == "python-fallback"


def test_docx_nested_paragraph_and_tab_stops_are_read_once():
    # A paragraph whose properties define a tab stop, holding a text box
    # with a paragraph of its own.
    body = (
        '<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>'
        "<w:r><w:t>Outer</w:t></w:r>"
        "<w:r><w:txbxContent>" + w_paragraph("Inner") + "</w:txbxContent></w:r></w:p>"
    )
    assert _units(import_docx(docx(body), progress=False)) == {
        "docx:body:p/0": "Outer", "docx:body:p/1": "Inner",
    }


def test_docx_parts_order_containers_and_alt_text():
    footer = DECL + f'<w:ftr xmlns:w="{W}">' + w_paragraph("Foot") + "</w:ftr>"
    header = DECL + f'<w:hdr xmlns:w="{W}">' + w_paragraph("Head") + "</w:hdr>"
    body = w_paragraph("Body") + '<w:p><w:r><w:drawing><x title="Photo"/><y descr="  " title="Skipped"/></w:drawing></w:r></w:p>'
    names = {"word/document.xml", "word/header10.xml", "word/header2.xml", "word/footer.xml",
             "word/comments.xml", "word/endnotes.xml", "[Content_Types].xml"}
    assert backend._docx_parts(names, OfficeImportOptions()) == [
        "word/document.xml", "word/footer.xml", "word/header10.xml", "word/header2.xml",
        "word/comments.xml", "word/endnotes.xml",
    ]
    assert backend._docx_parts(names, OfficeImportOptions(
        include_headers_footers=False, include_comments=False)) == ["word/document.xml", "word/endnotes.xml"]
    assert [backend._docx_container(n) for n in ("word/header1.xml", "word/footer.xml", "word/footnotes.xml")] == [
        "header/1", "footer/default", "footnotes"]
    # The alternative-text number is the paragraph units made (1) plus the
    # element's number among those carrying a description or title (0).
    units = _units(import_docx(docx(body, word__footer_xml=footer), progress=False))
    assert units == {"docx:body:p/0": "Body", "docx:body:alt/1": "Photo",
                     "docx:footer/default:p/0": "Foot"}
    assert "docx:body:alt/1" not in _units(import_docx(
        docx(body), options=OfficeImportOptions(include_alt_text=False), progress=False))


def test_docx_limits():
    options = OfficeImportOptions(max_text_unit_chars=5)
    assert _units(import_docx(docx(w_paragraph("12345")), options=options, progress=False))
    with pytest.raises(OfficePackageError, match="^DOCX text unit exceeds max_text_unit_chars$"):
        import_docx(docx(w_paragraph("123456")), options=options, progress=False)
    with pytest.raises(OfficePackageError, match="^Office XML part exceeds max_unit_bytes: word/document.xml$"):
        import_docx(docx(w_paragraph("x" * 2000)), options=OfficeImportOptions(max_unit_bytes=1000),
                    progress=False)
    with pytest.raises(OfficePackageError, match="^Malformed XML in Office part word/document.xml$"):
        import_docx(docx("<w:p>"), progress=False)
    with pytest.raises(OfficeUnsupportedPackageError, match="^Expected DOCX package, detected PPTX$"):
        import_docx(pptx([slide(a_paragraph("x"))]), progress=False)


def test_parts_with_a_dtd_are_refused(tmp_path):
    # Entities are never expanded; a part that declares them is refused
    # rather than read with the text behind its references missing.
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET")
    for doctype in (f'<!DOCTYPE d [<!ENTITY x SYSTEM "file://{secret}">]>',
                    '<!DOCTYPE d [<!ENTITY x "inner">]>'):
        xml = (f'<?xml version="1.0"?>{doctype}<w:document xmlns:w="{W}"><w:body><w:p><w:r>'
               '<w:t>a&x;b</w:t></w:r></w:p></w:body></w:document>')
        data = zip_bytes({"[Content_Types].xml": content_types({"word/document.xml": DOCX_MAIN}),
                          "word/document.xml": xml})
        with pytest.raises(OfficePackageError, match="^Office part declares a DTD: word/document.xml$"):
            import_docx(data, progress=False)


def test_same_fingerprint_from_path_bytes_and_stream(tmp_path):
    data = docx(w_paragraph("x"))
    path = tmp_path / "a.docx"
    path.write_bytes(data)
    prints = {import_docx(source, progress=False).extensions["office.source_fingerprint"]
              for source in (path, data, io.BytesIO(data))}
    assert len(prints) == 1
    assert import_docx(str(path), progress=False).extensions["source_file"] == str(path)


def test_staged_copy_is_bounded_and_removed(tmp_path, monkeypatch):
    import subprocess
    import sys

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    # What a killed run left behind (its process is gone) goes first.
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True).stdout.strip()
    (tmp_path / f"tesra-office-source-{dead}-abcd1234").mkdir()
    (tmp_path / f"tesra-office-source-{dead}-abcd1234" / "source.docx").write_bytes(b"old")
    options = OfficeImportOptions(max_compressed_bytes=10)
    with backend._materialize_source(b"x" * 10, ".docx", options) as staged:
        assert staged.path.name.endswith(".docx") and staged.path.exists()
    assert not staged.path.exists()
    with pytest.raises(OfficePackageError, match="^Office source exceeds max_compressed_bytes$"):
        with backend._materialize_source(io.BytesIO(b"x" * 11), ".docx", options):
            pass
    assert list(tmp_path.iterdir()) == []


def test_pptx_order_hidden_slides_and_areas():
    notes = (DECL + '<p:notes xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
             'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>'
             + a_paragraph("Say this") + "</p:txBody></p:sp></p:spTree></p:cSld></p:notes>")
    core = (DECL + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Deck</dc:title><cp:revision>3</cp:revision>'
            "</cp:coreProperties>")
    slides = [slide(a_paragraph("One") + a_paragraph(" ") + a_paragraph("Num") ),
              slide(a_paragraph("Two"), show="False", descr="Pic"),
              slide(a_paragraph("Three") + '<a:p><a:fld type="slidenum"><a:t>3</a:t></a:fld></a:p>')]
    data = pptx(slides, order=[3, 1, 2], ppt__notesSlides__notesSlide1_xml=notes, docProps__core_xml=core)
    units = _units(import_pptx(data, progress=False))
    assert list(units) == [
        "pptx:slide/3:p/0", "pptx:slide/1:p/0", "pptx:slide/1:p/2", "pptx:slide/2:p/0",
        "pptx:slide/2:alt/0/descr", "pptx:slide/1:notes:p/0", "pptx:metadata/core:property/title/1",
    ]
    hidden_off = _units(import_pptx(data, options=OfficeImportOptions(include_hidden_slides=False),
                                    progress=False))
    assert "pptx:slide/2:p/0" not in hidden_off and "pptx:slide/2:alt/0/descr" not in hidden_off
    alt_only = import_pptx(data, options=OfficeImportOptions(include_slides=False), progress=False)
    assert [u for u in alt_only.data if "slide/" in u and ":notes" not in u] == ["pptx:slide/2:alt/0/descr"]
    unit = import_pptx(data, progress=False).data["pptx:slide/1:notes:p/0"]
    assert unit.extensions["office.area"] == "speaker_notes" and unit.extensions["office.slide_number"] == "1"


def test_pptx_relationship_escape_and_selection_helpers():
    assert backend._resolve_relationship_target("ppt/slides/slide1.xml", "../../x.xml") == "x.xml"
    with pytest.raises(OfficePackageError, match=r"^Relationship target escapes package: \.\./\.\./\.\./x$"):
        backend._resolve_relationship_target("ppt/slides/slide1.xml", "../../../x")
    assert backend._resolve_relationship_target("ppt/slides/slide1.xml", "//ppt/a.xml") == "ppt/a.xml"
    names = {"ppt/slides/slide10.xml", "ppt/slides/slide2.xml", "ppt/slides/slide.xml",
             "ppt/slides/_rels/slide2.xml.rels"}
    assert backend._matching_pptx_parts(names, "ppt/slides/slide", numeric=True) == [
        "ppt/slides/slide.xml", "ppt/slides/slide2.xml", "ppt/slides/slide10.xml"]
    assert backend._relationship_part("ppt/presentation.xml") == "ppt/_rels/presentation.xml.rels"
    assert backend._pptx_container("ppt/slideLayouts/slideLayout1.xml") == "layout/slideLayout1"


def test_stream_is_lazy_and_closes_the_archive(monkeypatch):
    data = docx(w_paragraph("a") + w_paragraph("b"))
    document = stream_docx(data)
    assert "office.source_fingerprint" not in document.extensions
    items = document.items
    assert next(items)[0] == "docx:body:p/0"
    items.close()
    assert list(items) == []


def test_hostile_sources(tmp_path):
    fifo = tmp_path / "pipe.docx"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match="not a regular file"):
        import_docx(fifo, progress=False)
    with pytest.raises(FileNotFoundError):
        import_docx(tmp_path / "missing.docx", progress=False)
    (tmp_path / "text.docx").write_text("not a zip")
    with pytest.raises(OfficePackageError, match="^Damaged or invalid Office package .*text.docx: "):
        import_docx(tmp_path / "text.docx", progress=False)
    with pytest.raises(OfficePackageError, match="^Damaged or invalid Office package given as bytes: "):
        import_docx(b"PK\x03\x04 broken", progress=False)
    # A directory that places its entries before the start of the file is
    # damaged content, not an error of the file system.
    shifted = bytearray(docx(w_paragraph("Hi")))
    end = shifted.rfind(b"PK\x05\x06")
    shifted[end + 16:end + 20] = (int.from_bytes(shifted[end + 16:end + 20], "little") + 100000).to_bytes(4, "little")
    with pytest.raises(OfficePackageError, match="points outside the archive$"):
        import_docx(bytes(shifted), progress=False)
    deep = "<w:p>" + "<w:r>" * 300 + "</w:r>" * 300 + "</w:p>"
    with pytest.raises(OfficePackageError, match="^Malformed XML in Office part word/document.xml$"):
        import_docx(docx(deep), progress=False)


_IMPORT_REFUSALS = [
    (lambda path: import_docx(path, options=OfficeImportOptions(max_zip_entries=2), progress=False),
     docx(w_paragraph("x")), OfficePackageError, "Office package has too many ZIP entries"),
    (lambda path: list(stream_docx(path, options=OfficeImportOptions(max_text_unit_chars=3)).items),
     docx(w_paragraph("long")), OfficePackageError, "DOCX text unit exceeds max_text_unit_chars"),
    (lambda path: import_pptx(path, progress=False), pptx([slide("<a:p>")]), OfficePackageError,
     "Malformed XML in Office part ppt/slides/slide1.xml"),
    (lambda path: import_docx(path, progress=False), pptx([slide(a_paragraph("x"))]),
     OfficeUnsupportedPackageError, "Expected DOCX package, detected PPTX"),
    # Declared in the content types, absent from the package: not an empty document.
    (lambda path: import_docx(path, progress=False), zip_bytes({
        "[Content_Types].xml": content_types({"word/document.xml": DOCX_MAIN}),
        "_rels/.rels": relationships(("rId1", REL_DOC, "word/document.xml"))}),
     OfficePackageError, "DOCX package is missing its main part word/document.xml"),
    (lambda path: import_pptx(path, progress=False), zip_bytes({
        "[Content_Types].xml": content_types({"ppt/presentation.xml": PPTX_MAIN}),
        "ppt/slides/slide1.xml": slide(a_paragraph("x"))}),
     OfficePackageError, "PPTX package is missing its main part ppt/presentation.xml"),
]


@pytest.mark.parametrize("package, reader, text", [
    (docx(w_paragraph("Hello")), import_docx, "Hello"),
    (pptx([slide(a_paragraph("Hello"))]), import_pptx, "Hello"),
])
def test_single_byte_corruptions_never_read_as_another_document(tmp_path, package, reader, text):
    path = tmp_path / "in.office"
    for position in range(len(package)):
        damaged = bytearray(package)
        damaged[position] ^= 0xFF
        path.write_bytes(damaged)
        try:
            document = reader(path, progress=False)
        except ValueError as exc:
            assert str(path) in str(exc), (position, exc)
        else:
            assert [unit.source for unit in document.data.values()] == [text], position


@pytest.mark.parametrize("read, package, kind, message", _IMPORT_REFUSALS)
def test_a_refused_package_file_is_named(tmp_path, read, package, kind, message):
    # The checks run on a staged copy: the refusal names the caller's file.
    path = tmp_path / "in.docx"
    path.write_bytes(package)
    with pytest.raises(kind) as info:
        read(path)
    assert type(info.value) is kind
    assert str(info.value) == f"{str(path)!r}: {message}"
    assert info.value.path == str(path)


def test_a_written_package_over_the_limits_names_the_output(tmp_path):
    # The written copy is held to the package limits: the refusal is the
    # output's, not the source's.
    source = tmp_path / "source.docx"
    source.write_bytes(docx(w_paragraph("Hello")))
    with zipfile.ZipFile(source) as archive:
        limit = sum(info.file_size for info in archive.infolist()) + 10
    document = import_docx(source, progress=False)
    for unit in document.data.values():
        unit.target = "Hallo" * 100
    options = OfficeExportOptions(max_uncompressed_bytes=limit)
    message = "Office package exceeds max_uncompressed_bytes"
    with pytest.raises(OfficePackageError, match=f"^{str(tmp_path / 'out.docx')!r}: {message}$"):
        export_docx(document, tmp_path / "out.docx", source_docx=source, options=options)
    with pytest.raises(OfficePackageError, match=f"^{message}$"):
        export_docx(document, io.BytesIO(), source_docx=source, options=options)
    assert sorted(os.listdir(tmp_path)) == ["source.docx"]


def test_asynchronous_import_reads_on_the_bridge():
    import asyncio

    from tesra.office import import_docx_async

    async def collect():
        return [unit_id async for unit_id, _unit in import_docx_async(docx(w_paragraph("a")))]

    assert asyncio.run(collect()) == ["docx:body:p/0"]


def test_streamed_document_carries_native_office_items(tmp_path):
    from tesra.office.native import NativeOfficeItems
    from tesra.parse import write

    document = stream_docx(docx(w_paragraph("a") + w_paragraph("b")))
    items = document.items
    assert isinstance(items, NativeOfficeItems)
    assert items.export(document, tmp_path / "x.tmx", "tmx") is None  # declined, untouched
    write.xliff(document, str(tmp_path / "out.xlf"))
    assert (tmp_path / "out.xlf").read_text().count("<source>") == 2
    assert items.export(document, tmp_path / "again.xlf", "xliff") is None  # already read
    items.close()
    items.close()


def test_only_stored_and_deflated_members_are_accepted(tmp_path):
    # Other methods cannot be inflated in bounded steps: refused from the
    # directory, whether the member would be parsed or only copied.
    parts = {"[Content_Types].xml": content_types({"word/document.xml": DOCX_MAIN}),
             "word/document.xml": word_document(w_paragraph("Hi"))}
    bzip2 = zip_bytes(parts, compression=zipfile.ZIP_BZIP2)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, xml in parts.items():
            archive.writestr(name, xml)
        archive.writestr("word/media/image.bin", b"x" * 1000, compress_type=zipfile.ZIP_LZMA)
    for data, member in ((bzip2, r"\[Content_Types\].xml"), (buffer.getvalue(), "word/media/image.bin")):
        message = f"^Unsupported compression method in Office ZIP entry: {member}$"
        with pytest.raises(OfficeUnsupportedPackageError, match=message):
            import_docx(data, progress=False)
        with pytest.raises(OfficeUnsupportedPackageError, match=message):
            export_docx(BaseStructure("en", None, data={"docx:body:p/0": Data(source="Hi", target="Ho")}),
                        tmp_path / "out.docx", source_docx=data)
        assert not os.listdir(tmp_path)


def test_damaged_content_types_through_the_generic_reader_name_the_file(tmp_path):
    import tesra.parse

    package = bytearray(docx(w_paragraph("Hello")))
    # Corrupt the deflated [Content_Types].xml (the first entry) beyond its header.
    start = 30 + len("[Content_Types].xml")
    package[start:start + 8] = b"\xff" * 8
    path = tmp_path / "in.docx"
    path.write_bytes(bytes(package))
    with pytest.raises(ValueError, match=re.escape(str(path))):
        tesra.parse.file(str(path))


@pytest.mark.parametrize("entries", [2, 3])
def test_too_many_entries_are_refused_before_the_directory_is_read(tmp_path, monkeypatch, entries):
    from tesra.office import package

    path = tmp_path / "many.docx"
    path.write_bytes(docx(w_paragraph("x")))
    with zipfile.ZipFile(path) as archive:
        count = len(archive.infolist())
    monkeypatch.setattr(package, "BoundedZipFile", lambda *args, **kwargs: pytest.fail("directory read"))
    options = OfficeImportOptions(max_zip_entries=count - entries + 1)
    with pytest.raises(OfficePackageError, match="Office package has too many ZIP entries"):
        import_docx(str(path), options=options, progress=False)
