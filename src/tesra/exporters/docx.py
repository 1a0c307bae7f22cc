"""DOCX export: the document's translations put into a copy of its package."""

from tesra.exporters._office import office_exporters

__all__ = ["export_docx", "export_docx_async"]

export_docx, export_docx_async = office_exporters("docx")
