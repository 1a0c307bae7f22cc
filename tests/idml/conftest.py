"""Small IDML packages built for the tests."""

from __future__ import annotations

import zipfile

import pytest

STORY_HEAD = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging" DOMVersion="8.0">'
)


def story(body: str, self_id: str = "u1") -> str:
    return f'{STORY_HEAD}<Story Self="{self_id}">{body}</Story></idPkg:Story>'


def csr(text: str | None = None, style: str | None = None, inner: str = "") -> str:
    attribute = f' AppliedCharacterStyle="{style}"' if style is not None else ""
    content = f"<Content>{text}</Content>" if text is not None else ""
    return f"<CharacterStyleRange{attribute}>{content}{inner}</CharacterStyleRange>"


def psr(*ranges: str) -> str:
    return '<ParagraphStyleRange AppliedParagraphStyle="ParagraphStyle/p">' + "".join(ranges) + "</ParagraphStyleRange>"


def write_package(path, stories: dict[str, str], comment: bytes = b"", extra: dict[str, bytes] | None = None) -> str:
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(zipfile.ZipInfo("mimetype"), b"application/vnd.adobe.indesign-idml-package")
        archive.writestr("designmap.xml", b"<Document/>", compress_type=zipfile.ZIP_DEFLATED)
        for name, data in (extra or {}).items():
            archive.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)
        for name, xml in stories.items():
            archive.writestr(f"Stories/Story_{name}.xml", xml.encode("utf-8"), compress_type=zipfile.ZIP_DEFLATED)
        archive.comment = comment
    return str(path)


@pytest.fixture
def package(tmp_path):
    def make(stories: dict[str, str], name: str = "doc.idml", **options) -> str:
        return write_package(tmp_path / name, stories, **options)

    return make
