// Registration functions of the module's members, one per binding file.
// module.cpp calls them in the module's fixed member order; a binding file
// that adds members declares its function here and module.cpp calls it in
// its slot.
#pragma once

#include <pybind11/pybind11.h>

namespace tesra::bindings {

// Reader, the streaming TMX/XLIFF reader (interchange.cpp).
void register_interchange_reader(pybind11::module_& m);
// convert_interchange, export_base_interchange, export_stream_interchange.
void register_interchange_functions(pybind11::module_& m);
// materialize_interchange.
void register_materialize_interchange(pybind11::module_& m);

// TesraReader and TesraWriter, the native text format (tesra_io.cpp).
void register_tesra_io(pybind11::module_& m);

// The seven placeholder functions (placeholder.cpp).
void register_placeholder_functions(pybind11::module_& m);

// The private shortcut of the stream projection (placeholder.cpp).
void register_placeholder_private(pybind11::module_& m);

// The private TMX/XLIFF writer in the document writers' layout (interchange_layout.cpp).
void register_interchange_layout(pybind11::module_& m);

// The private unit preparer of the export preparation (export_preparation.cpp).
void register_export_preparation(pybind11::module_& m);

// PoReader (po.cpp).
void register_po_reader(pybind11::module_& m);
// materialize_po, export_base_po, export_base_po_interchange (po.cpp, po_export.cpp).
void register_po_functions(pybind11::module_& m);

// Private benchmark hook of the PO engine (po.cpp).
void register_po_bench_hooks(pybind11::module_& m);
// class _PoCatalogue (write.po's entries), _render_po_catalogue_entry
// (po_export.cpp; private).
void register_po_catalogue(pybind11::module_& m);

// class _RegenScanner, the places of a TMX/XLIFF regeneration (regen_scan.cpp; private).
void register_regen_scanner(pybind11::module_& m);

// _pack_unit, _unpack_unit: a read-ahead unit as bytes and back (unit_packing.cpp; private).
void register_unit_packing(pybind11::module_& m);

// Private test hooks of the document-model bridge (bridge_test_hooks.cpp).
void register_bridge_test_hooks(pybind11::module_& m);

}  // namespace tesra::bindings
