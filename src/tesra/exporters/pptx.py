"""PPTX export: the document's translations put into a copy of its package."""

from tesra.exporters._office import office_exporters

__all__ = ["export_pptx", "export_pptx_async"]

export_pptx, export_pptx_async = office_exporters("pptx")
