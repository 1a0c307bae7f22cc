"""The DOCX and PPTX import routes and public read functions hand over to the backend."""

from __future__ import annotations

import pytest

from tesra import importers, parse, stream
from tesra.office import OfficeExportOptions
from tests.office.packages import docx, w_paragraph


def test_routes_pass_their_arguments_on(monkeypatch):
    calls = []
    import tesra.office as office

    for name in ("import_docx", "stream_docx", "import_pptx_async"):
        monkeypatch.setattr(office, name, lambda *a, _n=name, **k: calls.append((_n, a, k)))
    source = object()  # any source goes through unchecked
    importers.import_docx(source, options=OfficeExportOptions())
    importers.stream_docx(source, "en")
    importers.import_pptx_async("missing.pptx")
    assert [(n, k.get("progress")) for n, _a, k in calls] == [
        ("import_docx", True), ("stream_docx", False), ("import_pptx_async", None)]
    assert calls[0][1][0] is source


@pytest.mark.parametrize("call", [
    lambda: importers.import_docx("x.docx", 5),
    lambda: importers.stream_docx("x.docx", target_locale=1),
    lambda: importers.import_pptx("x.pptx", options="fast"),
    lambda: importers.import_docx("x.docx", progress=1),
    lambda: importers.import_docx_async("x.docx", progress=False),
])
def test_routes_refuse_wrong_types(call):
    with pytest.raises(TypeError):
        call()


def test_public_functions_and_dispatch(tmp_path):
    path = tmp_path / "a.docx"
    path.write_bytes(docx(w_paragraph("Hello")))
    assert list(parse.docx(str(path), progress=False).data) == ["docx:body:p/0"]
    assert [unit_id for unit_id, _ in stream.docx(path).items] == ["docx:body:p/0"]
    assert list(parse.file(str(path)).data) == ["docx:body:p/0"]
