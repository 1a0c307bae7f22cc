from __future__ import annotations

import pytest

from tesra.data.structure import BaseStructure, Data, TranslationStatus
from tesra.exporters.tesra import export_tesra


def unit(source: str, target: str | None = None, **fields) -> Data:
    return Data(source, target, **fields)


@pytest.fixture
def native_file(tmp_path):
    """Write a document as a native text file; returns its path as text."""

    def write(document: BaseStructure, name: str = "doc.tesra") -> str:
        path = tmp_path / name
        export_tesra(document, str(path))
        return str(path)

    return write


@pytest.fixture
def small_document() -> BaseStructure:
    return BaseStructure(
        "en",
        "fr",
        {
            "a": unit("Open the file", "Ouvrir le fichier", status=TranslationStatus.APPROVED),
            "b": unit("Close the file", "Fermer le fichier"),
            "c": unit("Delete everything"),
        },
        extensions={"input_format": "tmx"},
    )
