"""Small DOCX and PPTX packages built in the tests, part by part."""

from __future__ import annotations

import io
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"
WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
DOCX_MAIN = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
PPTX_MAIN = "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"
REL_DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"


def content_types(overrides: dict[str, str]) -> str:
    body = "".join(
        f'<Override PartName="/{name}" ContentType="{kind}"/>' for name, kind in overrides.items()
    )
    return (
        DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>' + body + "</Types>"
    )


def relationships(*rels: tuple[str, str, str]) -> str:
    body = "".join(f'<Relationship Id="{i}" Type="{t}" Target="{target}"/>' for i, t, target in rels)
    return DECL + f'<Relationships xmlns="{PR}">' + body + "</Relationships>"


def _named(parts: dict[str, str]) -> dict[str, str]:
    """Keyword names to part names: "__" is "/" and a final "_xml" is ".xml"."""
    return {name.replace("__", "/")[:-4] + ".xml": xml for name, xml in parts.items()}


def zip_bytes(parts: dict[str, str | bytes], *, compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data in parts.items():
            archive.writestr(name, data.encode("utf-8") if isinstance(data, str) else data)
    return buffer.getvalue()


def w_paragraph(*runs: str) -> str:
    return "<w:p>" + "".join(f"<w:r><w:t xml:space=\"preserve\">{run}</w:t></w:r>" for run in runs) + "</w:p>"


def word_document(body: str) -> str:
    return DECL + f'<w:document xmlns:w="{W}" xmlns:wp="{WP}" xmlns:r="{R}"><w:body>{body}</w:body></w:document>'


def docx(body: str, **extra_parts: str) -> bytes:
    """A DOCX package whose body is ``body``; ``extra_parts`` maps names (see ``_named``) to XML."""
    parts: dict[str, str | bytes] = {
        "[Content_Types].xml": content_types({"word/document.xml": DOCX_MAIN}),
        "_rels/.rels": relationships(("rId1", REL_DOC, "word/document.xml")),
        "word/document.xml": word_document(body),
    }
    parts.update(_named(extra_parts))
    return zip_bytes(parts)


SLIDE_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide"
NOTES_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide"


def a_paragraph(*runs: str) -> str:
    return "<a:p>" + "".join(f"<a:r><a:rPr lang=\"en-US\" b=\"1\"/><a:t>{run}</a:t></a:r>" for run in runs) + "</a:p>"


def slide(body: str, *, show: str | None = None, descr: str | None = None) -> str:
    attribute = f' show="{show}"' if show is not None else ""
    picture = (f'<p:pic><p:nvPicPr><p:cNvPr id="4" name="Picture" descr="{descr}"/></p:nvPicPr></p:pic>'
               if descr else "")
    return (
        DECL + f'<p:sld xmlns:p="{P}" xmlns:a="{A}" xmlns:r="{R}"{attribute}><p:cSld><p:spTree>'
        f'<p:sp><p:txBody><a:bodyPr/>{body}</p:txBody></p:sp>{picture}'
        "</p:spTree></p:cSld></p:sld>"
    )


def pptx(slides: list[str], *, order: list[int] | None = None, **extra_parts: str) -> bytes:
    """A PPTX package with ``slides`` as slide1..n, listed in ``order`` (1-based)."""
    order = order or list(range(1, len(slides) + 1))
    overrides = {"ppt/presentation.xml": PPTX_MAIN}
    parts: dict[str, str | bytes] = {
        "_rels/.rels": relationships(("rId1", REL_DOC, "ppt/presentation.xml")),
        "ppt/presentation.xml": (
            DECL + f'<p:presentation xmlns:p="{P}" xmlns:r="{R}"><p:sldIdLst>'
            + "".join(f'<p:sldId id="{255 + n}" r:id="rId{n}"/>' for n in order)
            + "</p:sldIdLst></p:presentation>"
        ),
        "ppt/_rels/presentation.xml.rels": relationships(
            *((f"rId{n}", SLIDE_REL, f"slides/slide{n}.xml") for n in range(1, len(slides) + 1))
        ),
    }
    for number, xml in enumerate(slides, 1):
        parts[f"ppt/slides/slide{number}.xml"] = xml
        overrides[f"ppt/slides/slide{number}.xml"] = (
            "application/vnd.openxmlformats-officedocument.presentationml.slide+xml")
    parts.update(_named(extra_parts))
    parts["[Content_Types].xml"] = content_types(overrides)
    return zip_bytes(dict(sorted(parts.items(), key=lambda item: item[0] != "[Content_Types].xml")))


MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"
WPS = "http://schemas.microsoft.com/office/word/2010/wordprocessingShape"
VML = "urn:schemas-microsoft-com:vml"


def w_text_box(choice: str, fallback: str) -> str:
    """A run holding a text box as a word processor writes it: the drawing
    (``choice``, its paragraphs) and the VML copy for older readers (``fallback``)."""
    return (
        f'<w:r><mc:AlternateContent xmlns:mc="{MC}" xmlns:wps="{WPS}" xmlns:v="{VML}" xmlns:a="{A}">'
        '<mc:Choice Requires="wps"><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">'
        '<wp:extent cx="1828800" cy="914400"/><wp:docPr id="1" name="Text Box 1"/>'
        '<a:graphic><a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">'
        '<wps:wsp><wps:cNvSpPr txBox="1"/><wps:spPr><a:xfrm><a:off x="0" y="0"/>'
        '<a:ext cx="1828800" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></wps:spPr>'
        f'<wps:txbx><w:txbxContent>{choice}</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp>'
        '</a:graphicData></a:graphic></wp:inline></w:drawing></mc:Choice>'
        '<mc:Fallback><w:pict><v:shape id="Text Box 1" type="#_x0000_t202" style="width:144pt;height:72pt">'
        f'<v:textbox><w:txbxContent>{fallback}</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback>'
        "</mc:AlternateContent></w:r>"
    )


def docx_text_box(choice: str, fallback: str | None = None) -> bytes:
    """A DOCX with a paragraph "Anchor" holding a text box, then "After"."""
    return docx(
        '<w:p><w:r><w:t xml:space="preserve">Anchor </w:t></w:r>'
        + w_text_box(choice, choice if fallback is None else fallback) + "</w:p>"
        + w_paragraph("After"))
