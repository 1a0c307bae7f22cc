"""Office packages as the reader sees them: staging, checks, parts and XML.

A DOCX or PPTX package comes from outside and may be hostile. It is staged
as a file and fingerprinted under the compressed-size bound, its ZIP
directory is checked before anything is inflated, its kind is read from the
content types, and the parts that carry text are selected (following the
presentation's relationships for PPTX). Every XML part is read under a byte
bound and parsed without entities, network or recovery.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import posixpath
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any, NamedTuple

from lxml import etree

from tesra.core.checks import expected_type_error
from tesra.io.atomic import raise_if_cancelled
from tesra.io.inputs import open_regular_file
from tesra.io.temporaries import PrivateDirectory
from tesra.io.zip_package import READABLE_METHODS, BoundedZipFile, check_entry_count
from tesra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from tesra.office.options import OfficeImportOptions

__all__ = [
    "CONTENT_TYPES", "DOCX_MAIN_TYPES", "PPTX_MAIN_TYPES", "WORD_NS", "DRAWING_NS",
    "PRESENTATION_NS", "PACKAGE_RELATIONSHIPS_NS", "OFFICE_RELATIONSHIPS_NS", "XML_SPACE",
    "_COPY_BUFFER_BYTES", "_SourceFile", "_materialize_source", "_sha256_file",
    "_normalize_part_name", "_is_vba_project_part", "_is_macro_content_type", "_preflight_zip",
    "_detect_ooxml_format", "_read_member_bounded", "_read_office_xml", "_parse_xml",
    "_local_name", "_open_package", "_docx_parts", "_docx_container", "_pptx_parts",
    "_presentation_slide_parts", "_visible_pptx_slides", "_read_relationships",
    "_related_pptx_parts", "_matching_pptx_parts", "_extend_distinct",
    "_resolve_relationship_target", "_relationship_part", "_pptx_numeric_part_key",
    "_slide_number", "_is_hidden_slide", "_pptx_container", "_pptx_area",
    "_pptx_area_enabled", "_is_pptx_comment_part", "_is_pptx_metadata_part", "check_options",
]

CONTENT_TYPES = "[Content_Types].xml"
_MACRO_PACKAGE_ERROR = "Macro-enabled Office packages are not supported"
DOCX_MAIN_TYPES = frozenset(
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"}
)
PPTX_MAIN_TYPES = frozenset(
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"}
)
WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
PRESENTATION_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
PACKAGE_RELATIONSHIPS_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE_RELATIONSHIPS_NS = (
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
)
XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"

_COPY_BUFFER_BYTES = 1048576

_PRESENTATION = "ppt/presentation.xml"
_PRESENTATION_RELS = "ppt/_rels/presentation.xml.rels"
_RELATIONSHIP_TAG = f"{{{PACKAGE_RELATIONSHIPS_NS}}}Relationship"
_SLIDE_ID_TAG = f"{{{PRESENTATION_NS}}}sldId"
_SLIDE_ID_REL = f"{{{OFFICE_RELATIONSHIPS_NS}}}id"
_HIDDEN_VALUES = frozenset({"0", "false", "no", "off"})


def check_options(options: object) -> OfficeImportOptions:
    if isinstance(options, OfficeImportOptions):
        return options
    raise expected_type_error("tesra.office.options.OfficeImportOptions", options)


def _check_str(value: object) -> str:
    if isinstance(value, str):
        return value
    raise expected_type_error("str", value)


def _check_names(names: object) -> set:
    if isinstance(names, (set, frozenset)):
        return names  # type: ignore[return-value]
    raise expected_type_error("set", names)


# --- source staging ----------------------------------------------------------


class _SourceFile(NamedTuple):
    """A package on disk for the length of one scope, with its fingerprint."""

    path: Path
    fingerprint: str
    cleanup: Path | None = None


def _too_large() -> OfficePackageError:
    return OfficePackageError("Office source exceeds max_compressed_bytes")


def _sha256_file(path: Path, limit: int, cancellation: Any) -> str:
    digest = hashlib.sha256()
    total = 0
    # A pipe or device would block or read without end: regular files only.
    with open_regular_file(path) as handle:
        while True:
            raise_if_cancelled(cancellation)
            chunk = handle.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            total += len(chunk)
            if total > limit:
                raise _too_large()
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


@contextlib.contextmanager
def _staged(source: Any, suffix: str, options: OfficeImportOptions, cancellation: Any
            ) -> Iterator[_SourceFile]:
    raise_if_cancelled(cancellation)
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        yield _SourceFile(path, _sha256_file(path, options.max_compressed_bytes, cancellation))
        return
    # A private directory named after this process: what a killed run
    # leaves behind is removed by the next one.
    directory = PrivateDirectory("tesra-office-source-")
    try:
        digest = hashlib.sha256()
        staged = Path(directory.name) / ("source" + suffix)  # type: ignore[operator]
        with open(staged, "xb") as handle:
            if type(source) is bytes:
                if len(source) > options.max_compressed_bytes:
                    raise _too_large()
                digest.update(source)
                handle.write(source)
            else:
                written = 0
                while True:
                    raise_if_cancelled(cancellation)
                    chunk = source.read(_COPY_BUFFER_BYTES)
                    if not isinstance(chunk, bytes):
                        raise expected_type_error("bytes", chunk)
                    if not chunk:
                        break
                    written += len(chunk)
                    if written > options.max_compressed_bytes:
                        raise _too_large()
                    digest.update(chunk)
                    handle.write(chunk)
        raise_if_cancelled(cancellation)
        yield _SourceFile(staged, "sha256:" + digest.hexdigest(), staged)
    finally:
        directory.cleanup()


def _materialize_source(source: Any, suffix: str, options: OfficeImportOptions,
                        cancellation: Any = None) -> contextlib.AbstractContextManager:
    """The source as a file with its fingerprint, for the length of a ``with`` block.

    A path is used where it lies; bytes and streams are copied into a private
    temporary file (removed when the block ends) under the size bound.
    """
    _check_str(suffix)
    check_options(options)
    return _staged(source, suffix, options, cancellation)


# --- preflight and kind ---------------------------------------------------------


def _normalize_part_name(name: str) -> str:
    _check_str(name)
    if name.startswith("/") or "\\" in name or "\x00" in name:
        return ""
    normal = posixpath.normpath(name) if name else ""
    if normal in ("", ".", "..") or normal.startswith("../"):
        return ""
    return normal


def _is_vba_project_part(name: str) -> bool:
    return _check_str(name).rsplit("/", 1)[-1].casefold() == "vbaproject.bin"


def _is_macro_content_type(content_type: str) -> bool:
    folded = _check_str(content_type).casefold()
    return "macroenabled" in folded or "vbaproject" in folded


def _preflight_zip(zf: zipfile.ZipFile, options: OfficeImportOptions) -> set[str]:
    """The entry names of a package whose directory passes every check.

    Decides from the central directory alone, so a hostile archive is
    refused before anything is inflated.
    """
    check_options(options)
    infos = zf.infolist()
    if len(infos) > options.max_zip_entries:
        raise OfficePackageError("Office package has too many ZIP entries")
    names: set[str] = set()
    compressed = uncompressed = 0
    for info in infos:
        name = info.filename
        if _normalize_part_name(name) != name:
            raise OfficePackageError(f"Unsafe Office ZIP entry name: {name!r}")
        if name in names:
            raise OfficePackageError(f"Duplicate Office ZIP entry: {name}")
        names.add(name)
        compressed += info.compress_size
        uncompressed += info.file_size
        if compressed > options.max_compressed_bytes:
            raise OfficePackageError("Office package exceeds max_compressed_bytes")
        if uncompressed > options.max_uncompressed_bytes:
            raise OfficePackageError("Office package exceeds max_uncompressed_bytes")
        if info.compress_size and info.file_size / info.compress_size > options.max_compression_ratio:
            raise OfficePackageError(f"Suspicious compression ratio in Office ZIP entry: {name}")
        if info.flag_bits & 0x1:
            raise OfficeUnsupportedPackageError("Encrypted Office packages are not supported")
        if _is_vba_project_part(name):
            raise OfficeUnsupportedPackageError(_MACRO_PACKAGE_ERROR)
        # Other methods (bzip2, LZMA) cannot be inflated in bounded steps, so a
        # member could not even be copied safely: refuse them up front.
        if info.compress_type not in READABLE_METHODS:
            raise OfficeUnsupportedPackageError(
                f"Unsupported compression method in Office ZIP entry: {name}")
    declared = _declared_entry_count(zf)
    if declared is not None and declared != len(infos):
        # A damaged directory record (a comment length, say) swallows the
        # records after it: the parts they name would silently be missing.
        raise OfficePackageError(
            f"Office ZIP directory lists {len(infos)} entries where its end record "
            f"declares {declared}")
    if CONTENT_TYPES not in names:
        raise OfficePackageError("Office package is missing [Content_Types].xml")
    return names


def _declared_entry_count(zf: zipfile.ZipFile) -> int | None:
    """The entry count of the package's end record, or None if it cannot be read."""
    handle = getattr(zf, "fp", None)
    find = getattr(zipfile, "_EndRecData", None)
    if handle is None or find is None:
        return None
    try:
        position = handle.tell()
        try:
            record = find(handle)
        finally:
            handle.seek(position)
    except (OSError, ValueError, EOFError, zipfile.BadZipFile):
        return None
    if not record:
        return None
    count = record[4]  # total entries (from the ZIP64 record where there is one)
    return count if type(count) is int else None


def _open_package(path: Any, file_format: str, options: OfficeImportOptions) -> zipfile.ZipFile:
    """The package at ``path`` for reading: members inflate in bounded steps,
    and only stored and deflate members are read. A package of more than
    ``options.max_zip_entries`` directory records is refused before its
    directory is read, so a hostile directory costs no memory."""
    try:
        if hasattr(path, "read"):
            check_entry_count(path, options.max_zip_entries, "Office")
        else:
            with open_regular_file(path) as handle:
                check_entry_count(handle, options.max_zip_entries, "Office")
    except ValueError:
        raise OfficePackageError("Office package has too many ZIP entries") from None
    return BoundedZipFile(path, file_format.upper())


def _read_member_bounded(zf: zipfile.ZipFile, part: str, options: OfficeImportOptions) -> bytes:
    """The decompressed bytes of one entry, refused past ``max_unit_bytes``."""
    with zf.open(part) as member:
        data = member.read(options.max_unit_bytes + 1)
    if len(data) > options.max_unit_bytes:
        raise OfficePackageError(f"Office XML part exceeds max_unit_bytes: {part}")
    return data


def _detect_ooxml_format(zf: zipfile.ZipFile, names: set[str], options: OfficeImportOptions) -> str:
    """"docx", "pptx", "xlsx" or "idml", from the content types and entry names."""
    _check_names(names)
    check_options(options)
    root = _parse_xml(_read_member_bounded(zf, CONTENT_TYPES, options), CONTENT_TYPES)
    overrides: dict[str, str] = {}
    for child in root:
        if not isinstance(child.tag, str):
            continue  # comments and processing instructions declare nothing
        kind = _local_name(child.tag)
        if kind not in ("Default", "Override"):
            continue
        content_type = child.get("ContentType") or ""
        if _is_macro_content_type(content_type):
            raise OfficeUnsupportedPackageError(_MACRO_PACKAGE_ERROR)
        if kind == "Override":
            overrides[(child.get("PartName") or "").lstrip("/")] = content_type
    declared = set(overrides.values())
    if declared & DOCX_MAIN_TYPES or "word/document.xml" in names:
        return "docx"
    if declared & PPTX_MAIN_TYPES or _PRESENTATION in names:
        return "pptx"
    if "xl/workbook.xml" in names:
        return "xlsx"
    if any(name.startswith("Stories/") for name in names):
        return "idml"
    raise OfficeUnsupportedPackageError("Unsupported OOXML package type")


# --- XML reading -------------------------------------------------------------------


_PARSER = etree.XMLParser(
    resolve_entities=False, no_network=True, huge_tree=False, recover=False,
    load_dtd=False, dtd_validation=False, remove_comments=False, remove_pis=False,
)


def _parse_xml(data: bytes, part: str) -> Any:
    _check_str(part)
    try:
        root = etree.fromstring(data, _PARSER)
    except etree.XMLSyntaxError:
        raise OfficePackageError(f"Malformed XML in Office part {part}") from None
    # Package parts may not declare a DTD; with entities left unexpanded,
    # the text behind an entity reference would silently go missing.
    if root.getroottree().docinfo.doctype:
        raise OfficePackageError(f"Office part declares a DTD: {part}")
    return root


def _read_office_xml(zf: zipfile.ZipFile, part: str, options: OfficeImportOptions) -> Any:
    _check_str(part)
    check_options(options)
    return _parse_xml(_read_member_bounded(zf, part, options), part)


def _local_name(tag: Any) -> str:
    if isinstance(tag, bytes):
        tag = tag.decode("utf-8")
    elif not isinstance(tag, str):
        raise expected_type_error("str", tag)
    return tag.split("}", 1)[1] if "}" in tag else tag


def _stem(part: str) -> str:
    name = part.rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[0] if "." in name else name


# --- DOCX parts ----------------------------------------------------------------------


def _docx_parts(names: set[str], options: OfficeImportOptions) -> list[str]:
    _check_names(names)
    check_options(options)
    parts = ["word/document.xml"]
    if options.include_headers_footers:
        parts += sorted(
            name for name in names
            if (name.startswith("word/header") or name.startswith("word/footer"))
            and name.endswith(".xml")
        )
    if options.include_comments and "word/comments.xml" in names:
        parts.append("word/comments.xml")
    for name in ("word/footnotes.xml", "word/endnotes.xml"):
        if name in names:
            parts.append(name)
    return parts


def _docx_container(part: str) -> str:
    _check_str(part)
    if part == "word/document.xml":
        return "body"
    stem = _stem(part)
    for kind in ("header", "footer"):
        if part.startswith("word/" + kind):
            rest = stem[len(kind):] if stem.startswith(kind) else stem
            return f"{kind}/{rest or 'default'}"
    if part == "word/comments.xml":
        return "comment"
    return stem


# --- PPTX parts ----------------------------------------------------------------------


def _relationship_part(source_part: str) -> str:
    folder, _, name = _check_str(source_part).rpartition("/")
    return f"{folder}/_rels/{name}.rels" if folder else f"_rels/{name}.rels"


def _resolve_relationship_target(source_part: str, target: str) -> str:
    _check_str(source_part)
    _check_str(target)
    if target.startswith("/"):
        return target.lstrip("/")
    folder = source_part.rpartition("/")[0]
    resolved = posixpath.normpath(f"{folder}/{target}" if folder else target)
    if resolved == ".." or resolved.startswith("../"):
        raise OfficePackageError(f"Relationship target escapes package: {target}")
    return resolved


def _relationships(root: Any) -> Iterator[tuple[str, str, str, str]]:
    """(id, type, target, mode) of every relationship element, in document order."""
    for element in root.iter(_RELATIONSHIP_TAG):
        yield (element.get("Id") or "", element.get("Type") or "",
               element.get("Target") or "", element.get("TargetMode") or "")


def _read_relationships(zf: zipfile.ZipFile, part: str, options: OfficeImportOptions) -> dict[str, str]:
    mapping: dict[str, str] = {}
    for rel_id, _type, target, mode in _relationships(_read_office_xml(zf, part, options)):
        if rel_id and target and mode != "External":
            mapping[rel_id] = target
    return mapping


def _presentation_slide_parts(zf: zipfile.ZipFile, names: set[str], options: OfficeImportOptions
                              ) -> list[str]:
    _check_names(names)
    if _PRESENTATION not in names or _PRESENTATION_RELS not in names:
        return []
    mapping = _read_relationships(zf, _PRESENTATION_RELS, options)
    presentation = _read_office_xml(zf, _PRESENTATION, options)
    slides: list[str] = []
    seen: set[str] = set()  # a list of slide ids may repeat itself many times over
    for element in presentation.iter(_SLIDE_ID_TAG):
        rel_id = element.get(_SLIDE_ID_REL)
        if rel_id is None:
            continue
        target = mapping.get(rel_id)
        if target is None:
            continue
        resolved = _resolve_relationship_target(_PRESENTATION, target)
        if resolved not in names:
            # Listed and related, yet absent: the slide would silently vanish.
            raise OfficePackageError(f"PPTX slide {resolved} is missing from the package")
        if resolved not in seen:
            seen.add(resolved)
            slides.append(resolved)
    return slides


def _is_hidden_slide(root: Any, part: str) -> bool:
    if not _check_str(part).startswith("ppt/slides/slide"):
        return False
    show = root.get("show")
    return show is not None and show.strip().lower() in _HIDDEN_VALUES


def _visible_pptx_slides(zf: zipfile.ZipFile, slides: list[str], options: OfficeImportOptions
                         ) -> list[str]:
    if not isinstance(slides, list):
        raise expected_type_error("list", slides)
    return [slide for slide in slides
            if not _is_hidden_slide(_read_office_xml(zf, slide, options), slide)]


def _related_pptx_parts(zf: zipfile.ZipFile, names: set[str], source_parts: list[str],
                        relationship_suffix: str, options: OfficeImportOptions) -> list[str]:
    _check_names(names)
    result: list[str] = []
    seen: set[str] = set()
    for source in source_parts:
        rels = _relationship_part(source)
        if rels not in names:
            continue
        for _id, rel_type, target, mode in _relationships(_read_office_xml(zf, rels, options)):
            if not target or mode == "External" or not rel_type.endswith(relationship_suffix):
                continue
            resolved = _resolve_relationship_target(source, target)
            if resolved in names and resolved not in seen:
                seen.add(resolved)
                result.append(resolved)
    return result


def _slide_number(part: str) -> str:
    # Decimal digits only: other digit characters cannot be read as a number.
    return "".join(char for char in _stem(_check_str(part)) if char in "0123456789")


def _pptx_numeric_part_key(part: str) -> tuple[int, str]:
    number = _slide_number(part)
    return (int(number) if number else 0, part)


def _matching_pptx_parts(names: set[str], prefix: str, *, numeric: bool = False) -> list[str]:
    _check_names(names)
    found = [name for name in names
             if name.startswith(prefix) and name.endswith(".xml") and "/_rels/" not in name]
    return sorted(found, key=_pptx_numeric_part_key) if numeric else sorted(found)


def _extend_distinct(parts: list[str], candidates: list[str]) -> None:
    present = set(parts)
    for candidate in candidates:
        if candidate not in present:
            present.add(candidate)
            parts.append(candidate)


def _pptx_parts(zf: zipfile.ZipFile, names: set[str], options: OfficeImportOptions) -> list[str]:
    """The PPTX parts to read, in reading order, under the include switches."""
    _check_names(names)
    check_options(options)
    hidden_on = options.include_hidden_slides
    alt = options.include_alt_text
    slides = _presentation_slide_parts(zf, names, options)
    if not slides:
        slides = _matching_pptx_parts(names, "ppt/slides/slide", numeric=True)
    if not hidden_on:
        slides = _visible_pptx_slides(zf, slides, options)
    if hidden_on:
        notes = _matching_pptx_parts(names, "ppt/notesSlides/notesSlide", numeric=True)
    else:
        notes = _related_pptx_parts(zf, names, slides, "/notesSlide", options)
    layouts = _related_pptx_parts(zf, names, slides, "/slideLayout", options)
    if not layouts and hidden_on:
        layouts = _matching_pptx_parts(names, "ppt/slideLayouts/slideLayout")
    masters = _related_pptx_parts(zf, names, layouts, "/slideMaster", options)
    if not masters and hidden_on:
        masters = _matching_pptx_parts(names, "ppt/slideMasters/slideMaster")
    notes_masters = _related_pptx_parts(zf, names, notes, "/notesMaster", options)
    if not notes_masters and hidden_on:
        notes_masters = _matching_pptx_parts(names, "ppt/notesMasters/notesMaster")
    layout_content = options.include_master_layout_content
    result: list[str] = []
    if options.include_slides or alt:
        _extend_distinct(result, slides)
    if (options.include_speaker_notes and options.include_notes) or alt:
        _extend_distinct(result, notes)
    if (options.include_slide_layouts and layout_content) or alt:
        _extend_distinct(result, layouts)
    if (options.include_slide_masters and layout_content) or alt:
        _extend_distinct(result, masters)
    if options.include_notes_masters or alt:
        _extend_distinct(result, notes_masters)
    if options.include_handout_masters or alt:
        _extend_distinct(result, _matching_pptx_parts(names, "ppt/handoutMasters/handoutMaster"))
    for switch, prefix, suffix, numeric in (
        (options.include_comments, "ppt/comments/comment", "/comments", False),
        (options.include_charts, "ppt/charts/chart", "/chart", True),
        (options.include_diagrams, "ppt/diagrams/data", "/diagramData", True),
    ):
        if switch:
            _extend_distinct(result, _matching_pptx_parts(names, prefix, numeric=numeric)
                             if hidden_on else _related_pptx_parts(zf, names, slides, suffix, options))
    if options.include_document_metadata:
        _extend_distinct(result, _matching_pptx_parts(names, "docProps/core"))
        _extend_distinct(result, _matching_pptx_parts(names, "docProps/custom"))
    return result


_CONTAINERS = (
    ("ppt/slideLayouts/", "layout/"),
    ("ppt/slideMasters/", "master/"),
    ("ppt/notesMasters/", "notes-master/"),
    ("ppt/handoutMasters/", "handout-master/"),
    ("ppt/comments/", "comment/"),
    ("ppt/charts/", "chart/"),
    ("ppt/diagrams/", "diagram/"),
    ("docProps/", "metadata/"),
)


def _pptx_container(part: str) -> str:
    _check_str(part)
    if part.startswith("ppt/slides/slide"):
        return "slide/" + _slide_number(part)
    if part.startswith("ppt/notesSlides/notesSlide"):
        return "slide/" + _slide_number(part) + ":notes"
    for prefix, container in _CONTAINERS:
        if part.startswith(prefix):
            return container + _stem(part)
    return _stem(part)


def _is_pptx_comment_part(part: str) -> bool:
    return _check_str(part).startswith("ppt/comments/comment")


def _is_pptx_metadata_part(part: str) -> bool:
    return _check_str(part).startswith(("docProps/core", "docProps/custom"))


_AREAS = (
    ("ppt/slides/slide", "slides"),
    ("ppt/notesSlides/notesSlide", "speaker_notes"),
    ("ppt/slideMasters/slideMaster", "slide_masters"),
    ("ppt/slideLayouts/slideLayout", "slide_layouts"),
    ("ppt/notesMasters/notesMaster", "notes_masters"),
    ("ppt/handoutMasters/handoutMaster", "handout_masters"),
    ("ppt/comments/comment", "comments"),
    ("ppt/charts/chart", "charts"),
    ("ppt/diagrams/data", "diagrams"),
    ("docProps/core", "document_metadata"),
    ("docProps/custom", "document_metadata"),
)


def _pptx_area(part: str) -> str:
    _check_str(part)
    for prefix, area in _AREAS:
        if part.startswith(prefix):
            return area
    return ""


def _pptx_area_enabled(part: str, options: OfficeImportOptions) -> bool:
    check_options(options)
    area = _pptx_area(part)
    o = options
    return {
        "slides": o.include_slides,
        "speaker_notes": o.include_speaker_notes and o.include_notes,
        "slide_masters": o.include_slide_masters and o.include_master_layout_content,
        "slide_layouts": o.include_slide_layouts and o.include_master_layout_content,
        "notes_masters": o.include_notes_masters,
        "handout_masters": o.include_handout_masters,
        "comments": o.include_comments,
        "charts": o.include_charts,
        "diagrams": o.include_diagrams,
        "document_metadata": o.include_document_metadata,
    }.get(area, False)
